"""Lazy and out-of-core sources of a table, read into a table in memory for the build.

``add_table`` takes, besides dataframes and mappings of arrays:

- a Parquet file, a directory of them, or a glob (``"events/*.parquet"``), as a path;
- a ``pyarrow.dataset.Dataset``, ``Scanner`` or ``RecordBatchReader``, and any object that
  exports an Arrow stream (``__arrow_c_stream__``);
- what narwhals reads lazily: a polars ``LazyFrame``, a DuckDB relation, a PySpark, Dask or
  Ibis frame.

Only the columns the table's roles name are read (the key, the foreign keys, the time column,
features, categories and dates): an engine projects them before it reads, and a stream of
record batches keeps only those columns of each batch. The build then holds what it holds for
an eager table of those columns.
"""

import glob
import os
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from .._errors import unsupported_table

__all__ = ["eager"]

_GLOB = frozenset("*?[")


def eager(name: str, data: Any, columns: Sequence[str]) -> Any:
    """``data`` as a table ``read_table`` takes: a mapping or an eager dataframe as it is; a
    lazy source read into memory, of ``columns`` only. When one of them is missing, no row is
    read: the table's columns without rows, whose check then names the columns there are."""
    if isinstance(data, Mapping):
        return data
    if isinstance(data, str | os.PathLike):
        return _arrow(_parquet(name, data), columns)
    module = type(data).__module__.split(".")[0]
    if module == "pyarrow":
        import pyarrow as pa
        import pyarrow.dataset as ds

        if isinstance(data, ds.Dataset | ds.Scanner | pa.RecordBatchReader):
            return _arrow(data, columns)
    try:
        import narwhals as nw
    except ImportError:
        return data  # read_table says that narwhals is needed
    try:
        frame = nw.from_native(data)
    except TypeError:
        if hasattr(data, "__arrow_c_stream__"):
            import pyarrow as pa

            try:  # a stream of tables, or of one column (a series), which is no table
                stream = pa.RecordBatchReader.from_stream(data)
            except pa.ArrowInvalid:
                raise unsupported_table(name, data) from None
            return _arrow(stream, columns)
        raise unsupported_table(name, data) from None
    if isinstance(frame, nw.LazyFrame):
        names = frame.collect_schema().names()
        if not _all_in(names, columns):
            return frame.head(0).collect().to_native()
        return frame.select(_projection(names, columns)).collect().to_native()
    return data


def _all_in(names: Sequence[str], columns: Sequence[str]) -> bool:
    return set(columns) <= set(names)


def _projection(names: Sequence[str], columns: Sequence[str]) -> list[str]:
    """``columns`` in the source's order; its first column when none is asked for, so that the
    rows are still counted."""
    wanted = set(columns)
    chosen = [n for n in names if n in wanted]
    return chosen or list(names[:1])


def _parquet(name: str, path: str | os.PathLike[str]) -> Any:
    import pyarrow.dataset as ds

    text = os.fspath(path)
    if _GLOB & set(text):
        files = sorted(glob.glob(text, recursive=True))
        if not files:
            raise FileNotFoundError(f"table {name!r}: no file matches {text!r}")
        return ds.dataset(files, format="parquet")
    if not Path(text).exists():
        raise FileNotFoundError(f"table {name!r}: no Parquet file or directory {text!r}")
    return ds.dataset(text, format="parquet")


def _arrow(source: Any, columns: Sequence[str]) -> Any:
    """A pyarrow Table of ``columns`` of a dataset, scanner or record-batch stream, read batch
    by batch."""
    import pyarrow as pa
    import pyarrow.dataset as ds

    if isinstance(source, ds.Scanner):
        source = source.to_reader()
    names = list(source.schema.names)
    if not _all_in(names, columns):
        return source.schema.empty_table()
    chosen = _projection(names, columns)
    if isinstance(source, ds.Dataset):
        return source.to_table(columns=chosen)
    schema = pa.schema([source.schema.field(n) for n in chosen])
    return pa.Table.from_batches((batch.select(chosen) for batch in source), schema=schema)
