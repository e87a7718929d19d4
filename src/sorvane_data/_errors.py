"""The exceptions and warnings this package defines, under one base class, so that
``except sd.SorvaneDataError`` catches any of them. Each also derives from the built-in exception
it always was, so code that catches that keeps working."""

__all__ = [
    "GraphFileError",
    "InputError",
    "InputTypeError",
    "MissingKeyError",
    "OutOfRangeError",
    "RequestError",
    "SeedTimeWarning",
    "SharedMemoryWarning",
    "SorvaneDataError",
]


class SorvaneDataError(Exception):
    """Base class of the errors raised by ``sorvane_data`` itself."""


class InputError(SorvaneDataError, ValueError):
    """A value the package cannot take as given: a table, a column, a key, a time, a seed, a
    label or an argument that is wrong in itself or against the graph."""


class InputTypeError(SorvaneDataError, TypeError):
    """A value of a kind the package does not take there."""


class MissingKeyError(SorvaneDataError, KeyError):
    """A key, node type, edge type, table or column that is not there."""


class OutOfRangeError(SorvaneDataError, IndexError):
    """A batch or node index outside its range."""


class GraphFileError(SorvaneDataError, ValueError):
    """A graph directory whose files do not match its manifest."""


class RequestError(InputError):
    """A sample request that cannot be sampled as given: an edge type it names that no hop
    reaches, a window that no time can fill, a bound that counts no time."""


class SharedMemoryWarning(RuntimeWarning):
    """Batches go by value because the shared-memory file system is too small."""


class SeedTimeWarning(UserWarning):
    """Seeds timed before their own node's time: the entity did not exist yet at its seed
    time, so the model would see it before it was made."""


# Sources add_table does not read, by the type's package and name: the call that converts one.
_CONVERSIONS = {
    "builtins.list": "pandas.DataFrame(rows) for rows as dicts, or a dict of columns",
    "builtins.generator": "pyarrow.RecordBatchReader.from_batches(schema, batches)",
    "numpy.ndarray": "{name: data[name] for name in data.dtype.names} for a structured array",
    "pandas.Series": "series.to_frame()",
    "polars.Series": "series.to_frame()",
    "pyarrow.ChunkedArray": "pyarrow.table({name: array})",
    "pyspark.RDD": "rdd.toDF()",
}


def unsupported_table(name: str, data: object) -> InputTypeError:
    """A table given as something ``add_table`` reads neither eagerly nor lazily."""
    kind = type(data)
    qualified = f"{kind.__module__.split('.')[0]}.{kind.__qualname__}"
    call = _CONVERSIONS.get(
        qualified, "pyarrow.table(data), or your library's call that makes a dataframe"
    )
    return InputTypeError(
        f"table {name!r}: {kind.__name__} is neither a dataframe nor a mapping of column names "
        "to arrays, nor a lazy source (a Parquet path or glob, a pyarrow dataset or "
        "RecordBatchReader, a polars LazyFrame, a DuckDB relation, a PySpark frame); convert it "
        f"with {call}"
    )
