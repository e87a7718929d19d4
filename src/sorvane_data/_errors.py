"""The exceptions and warnings this package defines, under one base class, so that
``except sd.SorvaneDataError`` catches any of them. Each also derives from the built-in exception
it always was, so code that catches that keeps working."""

from collections.abc import Iterable, Sequence
from typing import Any

__all__ = [
    "GraphFileError",
    "InputError",
    "InputTypeError",
    "MissingKeyError",
    "NoSuchNodeTypeError",
    "OutOfRangeError",
    "RequestError",
    "SeedTimeWarning",
    "SharedMemoryWarning",
    "SorvaneDataError",
    "TextColumnWarning",
    "TimePrecisionWarning",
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


class NoSuchNodeTypeError(MissingKeyError, InputError):
    """A node type the graph does not have, wherever it is named. It is both a missing key and
    a value the package cannot take, since the places that name node types raised one or the
    other: code that catches either keeps working."""

    # The text as written, not quoted as a KeyError's.
    __str__ = Exception.__str__

    @classmethod
    def from_missing_and_available(
        cls, where: str, name: Any, available: Iterable[str]
    ) -> NoSuchNodeTypeError:
        names = ", ".join(map(repr, available))
        return cls(f"{where}: the graph has no node type {name!r}; its node types are {names}")


class SharedMemoryWarning(RuntimeWarning):
    """Batches go by value because the shared-memory file system is too small, or because a
    worker may open no more files for its buffers."""


class SeedTimeWarning(UserWarning):
    """Seeds timed before their own node's time: the entity did not exist yet at its seed
    time, so the model would see it before it was made."""


class TimePrecisionWarning(UserWarning):
    """A time column whose times are finer than the graph's time unit, which rounds them down:
    events just after a seed time would count as at it."""


class TextColumnWarning(UserWarning):
    """A string column listed in ``features`` whose values are nearly all distinct: a text,
    most likely, which as a category gives nearly every row a code of its own."""


# --- message factories: one per fault, so that each text is written once -----------------------


def label_value_never_held(table: str, column: str, value: Any, vocabulary: Any) -> InputError:
    """A ``Label(where=...)`` value that the categorical column never holds (``None``: a null,
    in a column without one); a misspelt category would otherwise give labels that are all 0."""
    shown = ", ".join(map(repr, vocabulary[:10].tolist())) + (
        ", ..." if len(vocabulary) > 10 else ""
    )
    what = "a null" if value is None else repr(value)
    return InputError(
        f"Label: table {table!r}, column {column!r} never holds {what}; its values are {shown}"
    )


_CONDITION_FORMS = (
    "a categorical column takes a value or a list of values, a numeric one a comparison "
    "such as ('>', 30) or a list of them such as [('>=', 10), ('<', 100)] (operators <, <=, >, "
    ">=, ==, !=), a boolean one True or False"
)


def label_condition_column_unknown(
    table: str, column: str, categorical: Iterable[str], numeric: Iterable[str]
) -> InputError:
    """A ``Label(where=...)`` column that is neither a categorical column nor a feature."""
    return InputError(
        f"Label: where names column {column!r}, which is neither a categorical column nor a "
        f"numeric feature of table {table!r} (categorical: "
        f"{', '.join(map(repr, categorical)) or 'none'}; numeric: "
        f"{', '.join(map(repr, numeric)) or 'none'}); add it with add_table(..., "
        "categorical=[...]) or features=[...]"
    )


def label_condition_refused(table: str, column: str, condition: Any) -> InputError:
    """A ``Label(where=...)`` condition on a numeric column that is no comparison."""
    return InputError(
        f"Label: where gives the numeric column {column!r} of table {table!r} the condition "
        f"{condition!r}, which is no comparison; {_CONDITION_FORMS}"
    )


def label_condition_not_boolean(table: str, column: str, value: Any) -> InputError:
    """``Label(where={column: True})`` on a numeric column that holds other values than 0, 1."""
    return InputError(
        f"Label: where gives column {column!r} of table {table!r} a boolean, but the column is "
        f"not boolean (it holds {value!r}); give a comparison such as ('>', 0) instead"
    )


def seed_time_zone_mismatch(where: str, zone: str) -> InputError:
    """Seed times with a time zone (``zone``) on a graph whose datetimes had none, or without
    one (``zone`` empty) on a graph whose datetimes had one: converted, they would be off by
    the zone's offset, unseen, as the build refuses it between two tables."""
    if zone:
        return InputError(
            f"{where} have the time zone {zone!r}, but the graph's datetimes have none, so which "
            "of its times they name is unknown; give times without a zone on the graph's clock "
            "(pandas: .dt.tz_convert(its zone).dt.tz_localize(None))"
        )
    return InputError(
        f"{where} have no time zone, but the graph's datetimes have one (kept as instants in "
        "UTC), so which instant they name is unknown; give them a time zone (pandas: "
        ".dt.tz_localize(zone), Python: datetime(..., tzinfo=zone))"
    )


def iso_times_unreadable(where: str, kind: str, row: int, value: str) -> InputError:
    """A time column of strings (``kind``: its library's type) with a value that is no
    ISO 8601 date or time."""
    return InputError(
        f"{where}: a column of {kind} is read as ISO 8601 times, but row {row} = {value!r} is "
        "none (such as '2020-01-31', '2020-01-31T12:00:00', '2020-01-31 12:00:00.250' or "
        "'2020-01-31T12:00:00+01:00'); parse it first (pandas.to_datetime(column, "
        "format=...)) or give integers that count the time unit"
    )


def time_precision_dropped(where: str, unit: str, kept: str) -> str:
    """The text of the warning for a time column finer than the graph's unit."""
    return (
        f"{where}: times finer than the time unit {unit!r} are rounded down to it, so an event "
        f"up to one {unit!r} after a seed time counts as at it; build with "
        f"Database(time_unit={kept!r}) to keep them"
    )


def duration_beyond_int64(where: str, value: int, unit: str) -> InputError:
    """A label's horizon that no int64 count of the unit holds."""
    return InputError(
        f"{where} {value} does not fit an int64 count of {unit!r} (at most {2**63 - 1}); give "
        "a length of time the graph's times can span"
    )


def times_not_one_dimensional(where: str, shape: tuple[int, ...]) -> InputError:
    """Times given as an array of more than one dimension (a grid as a matrix, say)."""
    return InputError(
        f"{where} must be one-dimensional (one time per seed or grid point), got shape {shape}; "
        "flatten them first (.ravel())"
    )


def npy_header_damaged() -> str:
    """The text of a .npy header that does not read as the dtype and shape np.save writes."""
    return "its header is damaged: it does not read as the dtype and shape np.save writes"


def zoned_and_naive(zoned: str, zone: str, naive: str) -> InputError:
    """Datetime columns with and without a time zone in one database."""
    return InputError(
        f"{zoned} has the time zone {zone!r} but {naive} has none; give every datetime column a "
        "time zone (pandas: .dt.tz_localize(zone), polars: .dt.replace_time_zone(zone)) or none"
    )


def seeds_of_another_graph(seeds_graph: str, graph: Any) -> InputError:
    """A seed table made from one graph, handed to a dataset of another."""
    return InputError(
        f"the seed table was made from graph {seeds_graph}, but this graph is {graph.graph_id} "
        f"({graph.path}); make the seed table from this graph (seed_table), or open the graph "
        "it was made from"
    )


def shared_identity_damaged(key: str, location: str) -> InputError:
    """The identity colptr that a directory does not store, mapped from the file this machine's
    processes share, holds something else."""
    return InputError(
        f"{key}: the identity colptr shared by this machine's processes ({location}) is "
        "damaged; delete that directory, which the next open writes again"
    )


def feature_of_nulls_alone(where: str) -> InputError:
    """A feature column of Python objects that are all null: no value tells its kind."""
    return InputError(
        f"{where}: every value is null, so no value tells whether the feature is a number, a "
        "category or a date; list it in categorical= or dates= (or give it a dtype), or leave "
        "it out"
    )


def dangling_reference(
    where: str, row: int, what: str, count: int, foreign_key: tuple[str, Any]
) -> InputError:
    """A foreign key that references no row (``what``: "is null" or the key and its table),
    in a build that raises for it."""
    return InputError(
        f"{where}: row {row} {what} ({count} such rows); fix the data or build with "
        f"dangling='drop' (or dangling={{{foreign_key!r}: 'drop'}} for this foreign key alone) "
        "to drop these references"
    )


def dangling_not_a_policy(value: Any, foreign_key: tuple[str, str] | None = None) -> InputError:
    """A ``dangling=`` that is neither "raise", "drop" nor a mapping of foreign keys to them."""
    if foreign_key is None:
        return InputError(
            "dangling must be 'raise' or 'drop', or a mapping of (table, column) to one of "
            f"them, got {value!r}"
        )
    return InputError(
        f"dangling for the foreign key {foreign_key!r} must be 'raise' or 'drop', got {value!r}"
    )


def dangling_key_not_declared(foreign_key: Any, declared: Iterable[tuple[str, str]]) -> InputError:
    """A ``dangling=`` mapping that names no foreign key of the database."""
    names = ", ".join(map(repr, declared)) or "none"
    return InputError(
        f"dangling names {foreign_key!r}, which is no foreign key of the database; its foreign "
        f"keys are (table, column) {names}"
    )


def uneven_not_one_of(uneven: object, choices: Iterable[str]) -> InputError:
    """A ``uneven=`` that names none of the ways to share an epoch's batches among ranks."""
    return InputError(f"uneven must be one of {', '.join(choices)}; got {uneven!r}")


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


def text_encoder_missing() -> InputTypeError:
    """A text column to embed without sentence-transformers installed."""
    return InputTypeError(
        "embedding text needs sentence-transformers, which is not installed: pip install "
        "sentence-transformers (the package's optional group 'text'), or pass an encoder of "
        "your own (text_encoder=, an object with encode(list of str) -> (n, d) array)"
    )


def two_dimensional_column(where: str, shape: tuple[int, ...]) -> InputError:
    """A 2-D array (a block of features) used where one value per row is needed."""
    return InputError(
        f"{where} is a 2-D array {shape}, a block of features: it can only be listed in "
        "features=; give a key, a time or a category as a 1-D array"
    )


def text_like_category(where: str, distinct: int, rows: int) -> str:
    """The text of the warning for a string feature whose values are nearly all distinct."""
    return (
        f"{where}: {distinct:,} distinct values in {rows:,} rows, taken as categories (nearly "
        "one code per row, which a model cannot learn from); if it is text, list it in text= "
        "to embed it, or leave it out"
    )


def shared_memory_too_small(directory: str, size: int | None, needed: int, why: str) -> str:
    """A worker found no room for a batch buffer: where, how large the file system is (None:
    unknown) and how many bytes the buffer needed."""
    held = "" if size is None else f" ({_megabytes(size)} in all)"
    return (
        f"sorvane_data: no room in {directory}{held} for a batch buffer of "
        f"{_megabytes(needed)} ({why}); the DataLoader workers now send such batches pickled "
        "through the queue, which is slower. Give the container more shared memory (docker "
        "run --shm-size=2g; each worker keeps a buffer of about this size per batch in "
        "flight), or set SORVANE_SHM_DIR to a larger tmpfs"
    )


def _megabytes(size: int) -> str:
    """``size`` bytes in MB, rounded up to a tenth."""
    return f"{-(-size * 10 // 2**20) / 10:.1f} MB"


def no_text_block(node_type: str, column: str, available: Iterable[str]) -> MissingKeyError:
    """``Graph.embed`` of a column that was not embedded at the build."""
    names = ", ".join(map(repr, available)) or "none"
    return MissingKeyError(
        f"{node_type!r} has no text column {column!r} (its text columns: {names})"
    )


def edge_type_not_found(
    named: tuple[str, ...], close: Iterable[tuple[str, str, str]], edge_types: Iterable[Any]
) -> MissingKeyError:
    """``Graph.edge_type`` of names that no edge type has; ``close``: the likeliest meant."""
    close = list(close)
    meant = f"did you mean {' or '.join(map(str, close))}? " if close else ""
    return MissingKeyError(
        f"the graph has no edge type {named}; {meant}its edge types are "
        + ", ".join(map(str, edge_types))
    )


def edge_type_ambiguous(
    named: tuple[str, ...], found: Iterable[tuple[str, str, str]]
) -> MissingKeyError:
    """``Graph.edge_type`` of two names that more than one edge type has."""
    return MissingKeyError(
        f"{named} names more than one edge type: {', '.join(map(str, found))}; name the "
        "expanded type too"
    )


def composite_key_columns(table: str, columns: Any, role: str) -> InputError:
    """A composite key named by something other than distinct column names."""
    return InputError(
        f"table {table!r}: the {role} {columns!r} must be a column name or a tuple of distinct "
        "column names"
    )


def composite_key_parts_differ(
    where: str, count: int, target: str, key_name: str, parts: int
) -> InputError:
    """A foreign key whose number of columns is not that of the primary key it references."""
    return InputError(
        f"{where} has {count} column(s), but the primary key of table {target!r} ({key_name}) "
        f"has {parts}; a foreign key names one column per part of the key it references"
    )


def composite_key_kinds_differ(
    where: str, given: str, target: str, column: str, kind: str
) -> InputError:
    """A part of a composite foreign key of another kind than the primary key's part."""
    convert = {
        "strings": ".astype(str)",
        "integers": ".astype(int)",
        "times": "pandas .dt.tz_localize(None) on the zoned one",
        "zoned times": "pandas .dt.tz_localize(its zone) on the naive one",
    }[kind]
    return InputError(
        f"{where} holds {given}, but its part of the key of table {target!r}, column "
        f"{column!r}, holds {kind}; convert one column to the other's kind (e.g. {convert})"
    )


def composite_key_not_a_tuple(node_type: str, columns: Sequence[str], key: Any) -> MissingKeyError:
    """A lookup of a composite key by something other than a tuple of its parts."""
    return MissingKeyError(
        f"{node_type!r} is keyed by the columns {tuple(columns)!r}; give each key as a tuple of "
        f"{len(columns)} values (or a list of such tuples), got {key!r}"
    )
