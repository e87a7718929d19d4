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
from collections.abc import Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any

from .._errors import unsupported_table
from .._tables.columns import Column, KeyColumn, TableData, read_table

__all__ = ["BATCH_ROWS", "DeferredTable", "eager", "spark_staged", "table_data"]

# The rows of one batch that the build reads from a deferred table at a time.
BATCH_ROWS = 1 << 18

_GLOB = frozenset("*?[")


def table_data(name: str, data: Any, columns: Sequence[str]) -> TableData:
    """The table ``add_table`` keeps: a ``DeferredTable`` for a source that can be read again
    (a Parquet path or dataset, a lazy frame), read when a build needs its columns; the columns
    in memory for any other."""
    if isinstance(data, str | os.PathLike):
        return DeferredTable(name, _parquet(name, data), columns)
    if type(data).__module__.split(".")[0] == "pyarrow":
        import pyarrow.dataset as ds

        if isinstance(data, ds.Dataset):
            return DeferredTable(name, data, columns)
    if not isinstance(data, Mapping) and _lazy_frame(data) is not None:
        return DeferredTable(name, data, columns)
    return read_table(name, eager(name, data, columns))


def _lazy_frame(data: Any) -> Any:
    try:
        import narwhals as nw

        frame = nw.from_native(data)
    except ImportError, TypeError:
        return None
    return frame if isinstance(frame, nw.LazyFrame) else None


class DeferredTable(TableData):
    """A table whose rows stay where they are until a build reads them: whole (``column``,
    ``key_column``, as an eager table, of the named columns only) or in batches of rows in
    table order (``batches``), which the out-of-core build streams."""

    def __init__(self, name: str, source: Any, columns: Sequence[str]) -> None:
        self.source = source
        self.named = list(columns)
        frame = None if _is_dataset(source) else _lazy_frame(source)
        if frame is None:
            names, count = list(source.schema.names), int(source.count_rows())
        else:
            import narwhals as nw

            names = frame.collect_schema().names()
            count = int(frame.select(nw.len()).collect().item())
        super().__init__(name, [str(n) for n in names], count)
        self._read: TableData | None = None

    def _table(self) -> TableData:
        if self._read is None:
            self._read = read_table(self.name, eager(self.name, self.source, self.named))
        return self._read

    def column(self, name: str) -> Column:
        return self._table().column(name)

    def key_column(self, name: str) -> KeyColumn:
        return self._table().key_column(name)

    def batches(self, columns: Sequence[str]) -> Iterator[TableData]:
        """The rows in table order, ``BATCH_ROWS`` at a time, of ``columns`` (the first column
        when none is named, to count the rows)."""
        chosen = _projection(self.columns, columns)
        if _is_dataset(self.source):
            stream = self.source.to_batches(columns=chosen, **_bounded_scan(self.source))
        else:
            stream = _frame_batches(self.source, chosen)
        import pyarrow as pa

        empty = True
        for batch in stream:
            if batch.num_rows:
                empty = False
                yield read_table(self.name, pa.Table.from_batches([batch]))
        if empty:  # the columns, of no rows: a table without rows still has their types
            yield read_table(self.name, self.schema(chosen).empty_table())

    def schema(self, columns: Sequence[str]) -> Any:
        """The Arrow schema of ``columns``."""
        import pyarrow as pa

        if _is_dataset(self.source):
            full = self.source.schema
        else:
            frame = _lazy_frame(self.source)
            assert frame is not None
            full = frame.head(0).collect(backend="pyarrow").to_native().schema
        return pa.schema([full.field(c) for c in columns])


def spark_staged(data: TableData, directory: str) -> TableData:
    """``data`` as the out-of-core build reads it: a table in a Spark session written by Spark
    as Parquet files under ``directory`` (a new one) and read back from them batch by batch,
    so that the driver never holds the table whole; any other table as it is. The files hold
    the named columns only, and their row order is the frame's (one file per partition, in
    partition order)."""
    if not isinstance(data, DeferredTable) or _is_dataset(data.source):
        return data
    frame = _lazy_frame(data.source)
    assert frame is not None
    native = frame.select(_projection(data.columns, data.named)).to_native()
    if type(native).__module__.split(".")[0] != "pyspark":
        return data
    _write_spark_parquet(native, directory)
    # One file per partition, numbered in partition order with at least five digits.
    files = sorted(
        glob.glob(os.path.join(glob.escape(directory), "part-*.parquet")),
        key=lambda path: int(os.path.basename(path).split("-")[1]),
    )
    if not files:  # Spark wrote no file (a frame without rows): nothing to stream
        return data
    import pyarrow.dataset as ds

    return DeferredTable(data.name, ds.dataset(files, format="parquet"), data.named)


def _write_spark_parquet(frame: Any, directory: str) -> None:
    """``frame`` written by its Spark session as Parquet files in ``directory``; timestamps as
    microseconds of UTC, which Arrow reads as the instants Spark holds (Spark's default,
    INT96, reads as wall-clock times)."""
    conf = frame.sparkSession.conf
    setting = "spark.sql.parquet.outputTimestampType"
    before = conf.get(setting, None)
    conf.set(setting, "TIMESTAMP_MICROS")
    try:
        frame.write.mode("errorifexists").parquet(directory)
    finally:
        if before is None:
            conf.unset(setting)
        else:
            conf.set(setting, before)


def _bounded_scan(dataset: Any) -> dict[str, Any]:
    """Scan options that hold a few batches, not a file's worth: one batch and one file read
    ahead, and a Parquet file's column chunks read as its row groups come, not buffered whole
    up front."""
    import pyarrow.dataset as ds

    options: dict[str, Any] = {
        "batch_size": BATCH_ROWS,
        "batch_readahead": 1,
        "fragment_readahead": 1,
        "use_threads": False,
    }
    if isinstance(getattr(dataset, "format", None), ds.ParquetFileFormat):
        options["fragment_scan_options"] = ds.ParquetFragmentScanOptions(pre_buffer=False)
    return options


def _is_dataset(source: Any) -> bool:
    if type(source).__module__.split(".")[0] != "pyarrow":
        return False
    import pyarrow.dataset as ds

    return isinstance(source, ds.Dataset)


def _frame_batches(source: Any, columns: list[str]) -> Iterator[Any]:
    """A lazy frame's rows in batches: streamed by DuckDB, collected whole by other engines
    (the out-of-core build streams a Spark frame through ``spark_staged``)."""
    frame = _lazy_frame(source)
    assert frame is not None
    native = frame.select(columns).to_native()
    if type(native).__module__.split(".")[0] == "duckdb":
        yield from native.to_arrow_reader(BATCH_ROWS)
        return
    table = frame.select(columns).collect(backend="pyarrow").to_native()
    yield from table.to_batches(max_chunksize=BATCH_ROWS)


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
