"""The out-of-core build: the graph ``build_graph`` makes, written straight into a directory,
with the joins and sorts that take a build's memory done by DuckDB (embedded, spilling to disk
beyond its ``memory_limit``).

Every table is read in batches of rows in table order (``DeferredTable.batches``; a table in
memory is one batch). Each batch's columns go through the converters ``build_graph`` uses
(times, features, categories, dates, keys, each composite key's parts encoded into one string
key), so every array is the one ``build_graph`` makes;
the converted batch is streamed into its array file (``GraphWriter``) and the columns the
edges need (row, time, keys) go into a DuckDB table, made by one statement that pulls the
batches as they are converted. The foreign keys then take ordered passes, each a join on the
primary keys: one per table in row order, the node each row references by each of its keys
(the reverse edges, and the references to no row), and one per key in (node, time, row) order,
the rows that reference each node (the forward edges, the neighbour order, whose per-node
counts give the ``colptr``). The results
are fetched in batches and streamed into their files, whose writes and checksums run on a
thread of their own (``WriteBehind``).

Python holds a few batches at a time, plus one int64 per node of the referenced table while a
``colptr`` is counted, and the vocabularies of categorical columns.
"""

import dataclasses
import functools
import itertools
import os
import tempfile
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from .._errors import (
    InputError,
    composite_key_kinds_differ,
    composite_key_parts_differ,
    dangling_reference,
)
from .._tables import composite
from .._tables.columns import TableData
from .._tables.encodings import category_codes, date_counts, encoded, inferred_kind
from .._tables.keys import Keys, key_array, kind_of
from .._tables.strings import Strings
from .._tables.times import TIME_UNITS, convert_times, finest_unit_kept, parsed_times
from .._types import edge_type_key
from . import sources
from .build import (
    _check_time_zones,
    _key_part,
    _note_zone,
    _numbers,
    _stacked,
    _wider_than_float32,
    warn_if_rounded,
)
from .graph_writer import GraphWriter
from .sources import DeferredTable
from .write_behind import Queued, WriteBehind

if TYPE_CHECKING:
    from .build import Database, _Table
    from .graph import Graph

__all__ = ["save_graph"]

_REVERSE = "rev_"


def save_graph(
    db: Database,
    directory: str | os.PathLike[str],
    *,
    dangling: Mapping[tuple[str, str], str],
    memory_limit: str | None,
    threads: int | None,
) -> Graph:
    import duckdb

    tables = list(db._tables.values())
    for table in tables:
        if table.text:
            raise InputError(
                f"table {table.name!r}: the out-of-core build does not embed text columns "
                f"({', '.join(map(repr, table.text))}); build with build_graph(), or embed the "
                "texts beforehand and give them as a vector column in features="
            )
    with tempfile.TemporaryDirectory(prefix="sorvane-build-") as spill:
        config: dict[str, Any] = {"temp_directory": spill, "preserve_insertion_order": False}
        if memory_limit is not None:
            config["memory_limit"] = memory_limit
        # The cores this process may run on, not the machine's: each thread of DuckDB's keeps
        # buffers of its own.
        config["threads"] = int(threads) if threads is not None else _cores()
        # A database file, not memory: the tables of edge columns are paged to disk beyond
        # the memory limit like any other of DuckDB's data.
        con = duckdb.connect(os.path.join(spill, "build.duckdb"), config=config)
        # No progress bar: DuckDB would draw it on the caller's stdout for a long query.
        con.execute("SET enable_progress_bar = false")
        try:
            tables = _staged(tables, spill)
            with GraphWriter(directory) as out:
                behind = WriteBehind()
                build = _Build(con, db.time_unit, out, behind, dangling, spill)
                try:
                    for table in tables:
                        build.node_arrays(table)
                    build.check_zones(tables)
                    edge_types = build.edges(tables)
                    for table in tables:
                        build.precise_features(table)
                    behind.finish()
                finally:
                    behind.close()
                    build.close()
                return out.seal(
                    time_unit=db.time_unit,
                    node_types=[t.name for t in tables],
                    edge_types=edge_types,
                    num_nodes={t.name: t.data.num_rows for t in tables},
                    feature_names=build.feature_names,
                    code_names=build.code_names,
                    date_names=build.date_names,
                    time_columns={t.name: t.time_column for t in tables if t.time_column},
                    dropped=build.dropped,
                    dropped_nulls=build.dropped_nulls,
                    zoned=None if not build.zones else any(build.zones.values()),
                    features64_names=build.features64_names,
                    identity_colptr=build.identity_colptr,
                    key_parts=build.key_parts,
                )
        finally:
            con.close()


def _staged(tables: list[_Table], spill: str) -> list[_Table]:
    """The tables, those in a Spark session written to Parquet under ``spill`` by Spark and
    read from there (``sources.spark_staged``)."""
    return [
        dataclasses.replace(t, data=sources.spark_staged(t.data, os.path.join(spill, f"spark{i}")))
        for i, t in enumerate(tables)
    ]


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity (macOS)
        return os.cpu_count() or 1


def _batches(data: TableData, columns: Sequence[str]) -> Iterator[tuple[int, TableData]]:
    """(first row, batch) of the table in row order."""
    chunks = data.batches(columns) if isinstance(data, DeferredTable) else iter([data])
    start = 0
    for chunk in chunks:
        yield start, chunk
        start += chunk.num_rows


class _Build:
    def __init__(
        self,
        con: Any,
        time_unit: str,
        out: GraphWriter,
        behind: WriteBehind,
        dangling: Mapping[tuple[str, str], str],
        spill: str,
    ) -> None:
        self.con, self.unit, self.out, self.dangling = con, time_unit, out, dangling
        self.behind = behind
        self.spill = spill
        self.feature_names: dict[str, list[str]] = {}
        self.code_names: dict[str, list[str]] = {}
        self.date_names: dict[str, list[str]] = {}
        self.dropped: dict[tuple[str, str], int] = {}
        self.dropped_nulls: dict[tuple[str, str], int] = {}
        # Per time column finer than the unit, the unit that keeps the batches read so far.
        self._rounded: dict[str, str] = {}
        self.zones: dict[str, str | None] = {}  # column -> its time zone, as build_graph notes
        self.identity_colptr: list[str] = []
        self.features64_names: dict[str, list[str]] = {}
        # Per table, its numeric features as float64 in a file of the spill directory, and
        # which of them float32 rounds: build_graph keeps those exact beside the features.
        self._wide: dict[str, _Float64Spill] = {}
        self._tables: dict[str, str] = {}  # table name -> its DuckDB table of edge columns
        self._kinds_seen: dict[tuple[str, str], str] = {}  # (table, key column) -> its kind
        # (table, composite key) -> the kind of each of its parts, None while only nulls seen.
        self._part_kinds: dict[tuple[str, str], list[str | None]] = {}
        # Per table with a composite primary key, (column, kind) of each part.
        self.key_parts: dict[str, list[composite.KeyPart]] = {}

    def close(self) -> None:
        """Closes the spill files that a build cut short left open."""
        for spill in self._wide.values():
            spill.close()

    def _begin(self, kind: str, name: str, dtype: Any, row_shape: Sequence[int] = ()) -> Queued:
        """``GraphWriter.begin``, its writes done behind the build."""
        return self.behind.begin(self.out.begin(kind, name, dtype, row_shape))

    def _write(self, kind: str, name: str, array: np.ndarray) -> None:
        out = self._begin(kind, name, array.dtype, array.shape[1:])
        out.append(array)
        out.seal()

    # --- one table's own arrays -----------------------------------------------------------
    def node_arrays(self, table: _Table) -> None:
        """Times, features, codes, dates and keys of ``table``, streamed batch by batch; the
        row, time and key columns the edges need go into DuckDB."""
        import pyarrow as pa

        inputs = [*table.features, *table.categorical, *table.dates]
        kinds = self._kinds(table)
        vocabularies = self._vocabularies(table, kinds)
        numbers = [c for c in inputs if kinds[c] == "features"]
        dated = [c for c in inputs if kinds[c] == "dates"]
        self.feature_names[table.name] = numbers
        if vocabularies:
            self.code_names[table.name] = list(vocabularies)
        if dated:
            self.date_names[table.name] = dated
        keys = [c for c in (table.primary_key, *table.foreign_keys) if c is not None]
        parts = [part for c in keys for part in table.key_parts.get(c, (c,))]
        named = list(
            dict.fromkeys(c for c in (table.time_column, *parts, *inputs) if c is not None)
        )
        writers = self._writers(table, len(numbers), len(vocabularies), len(dated))
        wide = self._wide_columns(table, numbers)
        edge_table = f"t{len(self._tables)}"
        self._tables[table.name] = edge_table

        def converted() -> Iterator[Any]:
            key_bytes = 0
            for start, batch in _batches(table.data, named):
                count = batch.num_rows
                columns: dict[str, Any] = {"__row": pa.array(np.arange(start, start + count))}
                if table.time_column is not None:
                    times = self._times(table, batch, start)
                    writers["node_time"].append(times)
                    columns["__t"] = pa.array(times)
                rounded = {c: _numbers(batch.column(c)) for c in numbers}
                writers["features"].append(_stacked(rounded, count, np.float32))
                if wide is not None:
                    self._note_wide(table, batch, rounded, start)
                if vocabularies:
                    writers["codes"].append(
                        _stacked(
                            {c: encoded(v, batch.column(c)) for c, v in vocabularies.items()},
                            count,
                            np.int64,
                        )
                    )
                if dated:
                    writers["dates"].append(
                        _stacked(
                            {c: self._dates(table, batch, c, start) for c in dated},
                            count,
                            np.int64,
                        )
                    )
                for i, column in enumerate(keys):
                    found, nulls = self._keys_of(table, batch, column, start)
                    if column == table.primary_key:
                        key_bytes = self._write_keys(table, found, nulls, writers, key_bytes, start)
                    columns[f"__k{i}"] = _arrow_keys(found, nulls)
                yield pa.record_batch(columns)

        self._load(edge_table, converted())
        for writer in writers.values():
            writer.seal()
        if table.time_column is not None:
            where = _w(table, table.time_column)
            # Here, engine.save_graph, Database.save_graph, the user.
            warn_if_rounded(where, self.unit, self._rounded.get(where), 4)
        for j, vocabulary in enumerate(vocabularies.values()):
            self._write("vocabulary", f"{table.name}.{j}", vocabulary)
        if table.primary_key in table.key_parts:
            found = self._part_kinds[(table.name, table.primary_key)]
            columns = table.key_parts[table.primary_key]
            self.key_parts[table.name] = [(c, str(k)) for c, k in zip(columns, found, strict=True)]
        if table.primary_key is not None:
            self._check_unique(table, edge_table)

    def _load(self, name: str, batches: Iterator[Any]) -> None:
        """The DuckDB table ``name`` of ``batches`` (record batches of one schema; one at
        least), made by one statement that pulls each batch as it goes: DuckDB writes the
        table once, where an INSERT per batch would log each batch and write it again when the
        database closes. What the batches raise is raised here, as they raised it."""
        import pyarrow as pa

        failed: list[Exception] = []

        def guarded() -> Iterator[Any]:
            try:
                yield from batches
            except Exception as error:  # raised below, not as DuckDB's error about the scan
                failed.append(error)

        stream = guarded()
        first = next(stream, None)
        if first is None:
            raise failed[0]
        reader = pa.RecordBatchReader.from_batches(first.schema, itertools.chain([first], stream))
        self.con.register("batch", reader)
        try:
            self.con.execute(f"CREATE TABLE {name} AS SELECT * FROM batch")
        except Exception:
            if failed:
                raise failed[0] from None
            raise
        finally:
            self.con.unregister("batch")
        if failed:
            raise failed[0]

    def check_zones(self, tables: list[_Table]) -> None:
        """Refuses a mix of zoned and naive datetime columns as build_graph does: its columns
        noted in its order (every table's time column, then each table's date columns), so
        that the error names the same two."""
        timed = [_w(t, t.time_column) for t in tables if t.time_column is not None]
        dated = [_w(t, c) for t in tables for c in self.date_names.get(t.name, [])]
        noted: dict[str, str | None] = {}
        for where in (*timed, *dated):
            if where in self.zones:
                noted[where] = self.zones[where]
                _check_time_zones(noted)

    def _wide_columns(self, table: _Table, numbers: list[str]) -> _Float64Spill | None:
        """A float64 file of ``numbers``' values, for the ones float32 may round."""
        if not numbers:
            return None
        path = os.path.join(self.spill, f"wide{len(self._wide)}.f8")
        self._wide[table.name] = _Float64Spill(path, numbers)
        return self._wide[table.name]

    def _note_wide(
        self, table: _Table, batch: TableData, rounded: dict[str, np.ndarray], start: int
    ) -> None:
        self._wide[table.name].append(batch, rounded)

    def precise_features(self, table: _Table) -> None:
        """The exact float64 columns of ``table`` that float32 rounds, streamed from the spill
        file in chunks."""
        if table.name not in self._wide:
            return
        spill = self._wide.pop(table.name)
        spill.close()
        if not spill.inexact.any():
            return
        chosen = np.flatnonzero(spill.inexact)
        self.features64_names[table.name] = [spill.numbers[j] for j in chosen]
        out = self._begin("features64", table.name, np.float64, (len(chosen),))
        for chunk in spill.chunks(sources.BATCH_ROWS):
            out.append(np.ascontiguousarray(chunk[:, chosen]))
        out.seal()

    def _kinds(self, table: _Table) -> dict[str, str]:
        """The input kind of each column: declared, or inferred from its first batch."""
        kinds = {c: "categorical" for c in table.categorical}
        kinds |= {c: "dates" for c in table.dates}
        if table.features:
            for _, batch in _batches(table.data, table.features):
                for column in table.features:
                    kinds[column] = inferred_kind(batch.column(column), _w(table, column))
                break
            else:
                kinds |= {c: "features" for c in table.features}
        return kinds

    def _vocabularies(self, table: _Table, kinds: dict[str, str]) -> dict[str, np.ndarray]:
        """The vocabulary of each categorical column: its distinct values over all batches."""
        columns = [c for c in (*table.features, *table.categorical) if kinds[c] == "categorical"]
        if not columns:
            return {}
        found: dict[str, list[np.ndarray]] = {c: [] for c in columns}
        for _, batch in _batches(table.data, columns):
            for column in columns:
                found[column].append(category_codes(batch.column(column), _w(table, column))[1])
        return {
            c: np.unique(np.concatenate(parts)) if parts else np.zeros(0)
            for c, parts in found.items()
        }

    def _writers(self, table: _Table, numbers: int, codes: int, dates: int) -> dict[str, Any]:
        name = table.name
        writers = {}
        if table.time_column is not None:
            writers["node_time"] = self._begin("node_time", name, np.int64)
        writers["features"] = self._begin("features", name, np.float32, (numbers,))
        if table.primary_key is not None:
            kind = self._key_kind(table)
            writers["keys"] = self._begin("keys", name, np.uint8 if kind else np.int64)
            if kind:
                writers["key_offsets"] = self._begin("key_offsets", name, np.int64)
        if codes:
            writers["codes"] = self._begin("codes", name, np.int64, (codes,))
        if dates:
            writers["dates"] = self._begin("dates", name, np.int64, (dates,))
        return writers

    def _key_kind(self, table: _Table) -> bool:
        """Whether the table's primary keys are strings."""
        assert table.primary_key is not None
        if table.primary_key in table.key_parts:
            return True  # encoded as one string each
        for _, batch in _batches(table.data, [table.primary_key]):
            column = batch.key_column(table.primary_key)
            return isinstance(key_array(column.values, None, _w(table, table.primary_key)), Strings)
        return False

    def _times(self, table: _Table, batch: TableData, start: int) -> np.ndarray:
        assert table.time_column is not None
        where = _w(table, table.time_column)
        read = batch.column(table.time_column)
        column = _at(start, lambda: parsed_times(read, where))
        if column.nulls is not None:
            row = start + int(np.argmax(column.nulls))
            raise InputError(f"{where}: row {row} has no time (null)")
        _note_zone(column, where, self.zones, check=False)
        kept = finest_unit_kept(column.values, self.unit)
        if kept is not None:  # warned once per column, in the unit every batch needs
            finest = self._rounded.get(where, kept)
            self._rounded[where] = max(kept, finest, key=TIME_UNITS.index)
        return np.ascontiguousarray(
            _at(start, lambda: convert_times(column.values, self.unit, where)), dtype=np.int64
        )

    def _dates(self, table: _Table, batch: TableData, column: str, start: int) -> np.ndarray:
        _note_zone(batch.column(column), _w(table, column), self.zones, check=False)
        return _at(start, lambda: date_counts(batch.column(column), self.unit, _w(table, column)))

    def _keys_of(
        self, table: _Table, batch: TableData, column: str, start: int
    ) -> tuple[Keys, np.ndarray | None]:
        """A key column of the batch as DuckDB compares it (int64, or strings; a composite key
        encoded as ``build_graph`` encodes it) and its nulls (None: none); the kind it holds
        is noted for the checks of the edges."""
        if column in table.key_parts:
            return self._composite_keys(table, batch, column, start)
        read = batch.key_column(column)
        keys: Keys = _at(start, lambda: key_array(read.values, read.nulls, _w(table, column)))
        if len(keys) and (read.nulls is None or not read.nulls.all()):
            # A column of nulls only holds no kind: each of its rows references nothing.
            self._kinds_seen.setdefault((table.name, column), kind_of(keys))
        return keys, read.nulls

    def _composite_keys(
        self, table: _Table, batch: TableData, column: str, start: int
    ) -> tuple[Keys, np.ndarray | None]:
        """A composite key of the batch, its parts encoded into one string each; null where
        any part is. A primary key's part holds no null."""
        columns = table.key_parts[column]
        view = dataclasses.replace(table, data=batch)  # the parts read as build_graph reads them
        parts = [_at(start, functools.partial(_key_part, view, part)) for part in columns]
        primary = column == table.primary_key
        kinds = self._part_kinds.setdefault((table.name, column), [None] * len(columns))
        nulls: np.ndarray | None = None
        for j, (part, (keys, part_nulls, kind)) in enumerate(zip(columns, parts, strict=True)):
            if primary and part_nulls is not None:
                row, count = start + int(np.argmax(part_nulls)), int(np.count_nonzero(part_nulls))
                raise InputError(
                    f"{_w(table, column)}: column {part!r}: row {row} has no primary key part "
                    f"(null); {count} rows have none"
                )
            if kinds[j] is None and (primary or (len(keys) and not _all(part_nulls))):
                # A part of nulls only holds no kind: each of its rows references nothing.
                kinds[j] = kind
            if part_nulls is not None:
                nulls = part_nulls.copy() if nulls is None else nulls | part_nulls
        encoded = composite.encode([k for k, _, _ in parts], [kind for _, _, kind in parts])
        return encoded, nulls

    def _write_keys(
        self,
        table: _Table,
        keys: Keys,
        nulls: np.ndarray | None,
        writers: dict[str, Any],
        key_bytes: int,
        start: int,
    ) -> int:
        assert table.primary_key is not None
        if nulls is not None:
            row = start + int(np.argmax(nulls))
            count = int(np.count_nonzero(nulls))
            raise InputError(
                f"{_w(table, table.primary_key)}: row {row} has no primary key (null); "
                f"{count} rows have none"
            )
        if isinstance(keys, Strings):
            offsets = np.asarray(keys.offsets, dtype=np.int64) + key_bytes
            writers["key_offsets"].append(offsets if start == 0 else offsets[1:])
            writers["keys"].append(np.asarray(keys.data, dtype=np.uint8))
            return int(offsets[-1])
        writers["keys"].append(np.asarray(keys, dtype=np.int64))
        return key_bytes

    def _check_unique(self, table: _Table, edge_table: str) -> None:
        assert table.primary_key is not None
        if self._one(f"SELECT 1 FROM {edge_table} GROUP BY __k0 HAVING count(*) > 1 LIMIT 1"):
            self._report_repeat(table, edge_table)

    def _report_repeat(self, table: _Table, edge_table: str) -> None:
        assert table.primary_key is not None
        # The first row in table order whose key an earlier row has, and that earlier row.
        found = self._one(
            f"SELECT __k0, min(__row), max(__row) FROM (SELECT __k0, __row, row_number() OVER "
            f"(PARTITION BY __k0 ORDER BY __row) AS n FROM {edge_table}) WHERE n <= 2 "
            "GROUP BY __k0 HAVING count(*) > 1 ORDER BY max(__row) LIMIT 1"
        )
        if found is not None:
            key, earlier, row = found
            if table.name in self.key_parts:
                key = self._as_tuple(key, self.key_parts[table.name])
            raise InputError(
                f"{_w(table, table.primary_key)}: duplicate key {key!r} in rows {earlier} and "
                f"{row}; a primary key must be unique"
            )

    # --- edges ------------------------------------------------------------------------------
    def edges(self, tables: list[_Table]) -> list[tuple[str, str, str]]:
        edge_types: list[tuple[str, str, str]] = []
        by_name = {t.name: t for t in tables}
        for table in tables:
            offset = 1 if table.primary_key is not None else 0
            references: list[_Reference] = []
            refused = None  # build_graph checks a key's kind after the earlier keys' references
            for i, (column, target) in enumerate(table.foreign_keys.items()):
                try:
                    self._check_kinds(table, by_name[target], column)
                except InputError as error:
                    refused = error
                    break
                references.append(
                    _Reference(
                        self._tables[table.name],
                        column,
                        by_name[target],
                        i + offset,
                        self._tables[target],
                    )
                )
            self._reverse(table, references)
            if refused is not None:
                raise refused
            for reference in references:
                forward = (table.name, reference.column, reference.target.name)
                self._forward(table, reference, forward)
                reverse = (reference.target.name, _REVERSE + reference.column, table.name)
                edge_types += [forward, reverse]
        return edge_types

    def _check_kinds(self, table: _Table, target: _Table, column: str) -> None:
        if column in table.key_parts or target.name in self.key_parts:
            self._check_part_kinds(table, target, column)
            return
        given = self._kinds_seen.get((table.name, column))
        wanted = (
            self._kinds_seen.get((target.name, target.primary_key), given)
            if target.primary_key is not None
            else "integers"
        )
        if given is not None and given != wanted:
            key_name = target.primary_key or "row positions"
            convert = "str" if wanted == "strings" else "int"
            raise InputError(
                f"{_w(table, column)} holds {given}, but the keys of table {target.name!r} "
                f"({key_name}) are {wanted}; convert one column to the other's kind (e.g. "
                f".astype({convert}))"
            )

    def _check_part_kinds(self, table: _Table, target: _Table, column: str) -> None:
        """Refuses a composite foreign key of another number of parts than the key it
        references, or with a part of another kind, as build_graph refuses them."""
        columns = table.key_parts.get(column, (column,))
        wanted = self.key_parts.get(target.name)
        if wanted is None or len(wanted) != len(columns):
            key_name = target.primary_key or "row positions"
            count = 1 if wanted is None else len(wanted)
            raise composite_key_parts_differ(
                _w(table, column), len(columns), target.name, key_name, count
            )
        given = self._part_kinds[(table.name, column)]
        for part, kind, (target_column, want) in zip(columns, given, wanted, strict=True):
            if kind is not None and kind != want:
                raise composite_key_kinds_differ(
                    _w(table, part), kind, target.name, target_column, want
                )

    def _reverse(self, table: _Table, references: list[_Reference]) -> None:
        """Per row, the node each foreign key references (none where dangling), from one pass
        over the table's rows in row order for all its keys, one sort however many keys, that
        also finds the dangling references: their count and the first of them, reported key
        by key as build_graph reports them."""
        if not references:
            return
        every = [
            _ReverseArrays(self, (r.target.name, _REVERSE + r.column, table.name))
            for r in references
        ]
        for batch in self._fetch(_in_row_order(references)):
            for j, arrays in enumerate(every):
                arrays.add(batch.column(j))
        sealed = [arrays.seal() for arrays in every]
        for reference, arrays, (first, count) in zip(references, every, sealed, strict=True):
            if not count:
                # Every row keeps its reference: the colptr is 0, 1, ..., len(row).
                self.identity_colptr.append(arrays.key)
                continue
            if self.dangling[table.name, reference.column] == "raise":
                self._report_dangling(table, reference, first, count)
            self.dropped[(table.name, reference.column)] = count
            (nulls,) = self._one(
                f"SELECT count(*) FROM {reference.source} WHERE {reference.key} IS NULL"
            )
            self.dropped_nulls[(table.name, reference.column)] = int(nulls)

    def _report_dangling(
        self, table: _Table, reference: _Reference, first: int, count: int
    ) -> None:
        (key,) = self._one(f"SELECT {reference.key} FROM {reference.source} WHERE __row = {first}")
        if key is not None and reference.target.name in self.key_parts:
            key = self._as_tuple(key, self.key_parts[reference.target.name])
        what = (
            "is null"
            if key is None
            else f"= {key!r} references no row of table {reference.target.name!r}"
        )
        # A composite key named as the dangling= mapping names it: by its tuple of columns.
        named = (table.name, table.key_parts.get(reference.column, reference.column))
        raise dangling_reference(_w(table, reference.column), first, what, count, named)

    def _forward(
        self, table: _Table, reference: _Reference, edge_type: tuple[str, str, str]
    ) -> None:
        """Per referenced node, the rows that reference it in (time, row) order, and its
        colptr counted from the same ordered pass."""
        key = edge_type_key(edge_type)
        counts = np.zeros(reference.target.data.num_rows + 1, dtype=np.int64)
        timed = table.time_column is not None
        rows = self._begin("row", key, np.int64)
        times = self._begin("edge_time", key, np.int64) if timed else None
        for batch in self._fetch(reference.in_node_order(timed)):
            nodes = batch.column(0).to_numpy()
            if len(nodes):
                # In node order: each run of one node is counted at once.
                starts = np.flatnonzero(np.diff(nodes, prepend=nodes[0] - 1))
                counts[nodes[starts] + 1] += np.diff(starts, append=len(nodes))
            rows.append(batch.column(1).to_numpy().astype(np.int64, copy=False))
            if times is not None:
                times.append(batch.column(2).to_numpy().astype(np.int64, copy=False))
        rows.seal()
        if times is not None:
            # The events' times in edge order, for the sampler's searches, where some node has
            # two events or more (build_graph keeps the same).
            if len(counts) > 1 and int(counts.max()) > 1:
                times.seal()
            else:
                times.discard()
        self._write("colptr", key, np.cumsum(counts, out=counts))

    @staticmethod
    def _as_tuple(encoded: str, parts: list[composite.KeyPart]) -> tuple[Any, ...]:
        """An encoded composite key as the tuple of its parts that build_graph names."""
        return composite.as_tuples(composite.decode(np.array([encoded]), parts), parts)[0]

    def _one(self, query: str) -> Any:
        """The first row of ``query``'s result, or None; the result is read to its end."""
        rows = self.con.execute(query).fetchall()
        return rows[0] if rows else None

    def _fetch(self, query: str) -> Iterator[Any]:
        yield from self.con.sql(query).to_arrow_reader(sources.BATCH_ROWS)


def _w(table: _Table, column: str) -> str:
    return table.where(column)


def _all(nulls: np.ndarray | None) -> bool:
    return nulls is not None and bool(nulls.all())


def _arrow_keys(keys: Keys, nulls: np.ndarray | None) -> Any:
    """Keys as an Arrow column: int64, or large strings; null at ``nulls``."""
    import pyarrow as pa

    mask = None if nulls is None else pa.array(nulls)
    if isinstance(keys, Strings):
        offsets = pa.py_buffer(np.ascontiguousarray(keys.offsets))
        data = pa.py_buffer(np.ascontiguousarray(keys.data))
        values = pa.LargeStringArray.from_buffers(len(keys), offsets, data)
        if mask is None:
            return values
        import pyarrow.compute as pc

        return pc.if_else(mask, pa.scalar(None, pa.large_string()), values)
    return pa.array(np.asarray(keys, dtype=np.int64), mask=mask)


def _at[T](start: int, convert: Callable[[], T]) -> T:
    """``convert()``; an error it raises names the batch's first row, since its own row numbers
    count from the batch's start."""
    try:
        result = convert()
    except InputError as error:
        if start:
            raise InputError(f"{error} (row numbers count from row {start})") from error
        raise
    return result


class _Float64Spill:
    """A table's numeric features as float64, appended batch by batch to a file of the spill
    directory and read back in chunks, and which of them float32 rounds. Written and read
    through the file, not mapped: its pages stay in the page cache, not in the build's memory,
    which then holds one batch of it whatever the table's length."""

    def __init__(self, path: str, numbers: list[str]) -> None:
        self.path, self.numbers = path, numbers
        self.inexact = np.zeros(len(numbers), dtype=bool)
        self._file: Any = open(path, "wb")  # noqa: SIM115 (closed by close)

    def append(self, batch: TableData, rounded: dict[str, np.ndarray]) -> None:
        values = np.empty((batch.num_rows, len(self.numbers)), dtype=np.float64)
        for j, name in enumerate(self.numbers):
            wide = _wider_than_float32(batch.column(name), rounded[name])
            if wide is not None:
                values[:, j] = wide
                self.inexact[j] = True
            else:
                values[:, j] = rounded[name]
        self._file.write(memoryview(values.reshape(-1)).cast("B"))

    def close(self) -> None:
        self._file.close()

    def chunks(self, rows: int) -> Iterator[np.ndarray]:
        """The values, ``rows`` rows at a time, in row order."""
        width = len(self.numbers)
        with open(self.path, "rb") as file:
            while len(chunk := np.fromfile(file, dtype=np.float64, count=rows * width)):
                yield chunk.reshape(-1, width)


class _Reference:
    """The queries of one foreign key ``column``: the key ``__k<k>`` of each row of ``source``
    mapped to the row of ``target`` whose key equals it (in ``target``'s DuckDB table
    ``referenced``), or taken as a row position of ``target`` when it has no primary key; null
    where it references none."""

    def __init__(self, source: str, column: str, target: _Table, k: int, referenced: str) -> None:
        self.source, self.column, self.target, self.key = source, column, target, f"__k{k}"
        if target.primary_key is not None:
            # The referenced table's alias is the key's: one query may join several keys.
            self.node = f"r{k}.__row"
            self.join = f"LEFT JOIN {referenced} r{k} ON e.{self.key} = r{k}.__k0"
        else:
            last = target.data.num_rows - 1
            self.node = f"CASE WHEN e.{self.key} BETWEEN 0 AND {last} THEN e.{self.key} END"
            self.join = ""

    def in_node_order(self, timed: bool) -> str:
        """(node, row[, time]) of the rows that reference a node, in (node, time, row)
        order: the neighbour order."""
        time = ", e.__t" if timed else ""
        order = "1, 3, 2" if timed else "1, 2"
        return (
            f"SELECT {self.node}, e.__row{time} FROM {self.source} e {self.join} "
            f"WHERE {self.node} IS NOT NULL ORDER BY {order}"
        )


def _in_row_order(references: list[_Reference]) -> str:
    """The node each of ``references`` (keys of one table) references, per row in row order:
    a column per key."""
    nodes = ", ".join(r.node for r in references)
    joins = " ".join(r.join for r in references)
    return f"SELECT {nodes} FROM {references[0].source} e {joins} ORDER BY e.__row"


class _ReverseArrays:
    """The row and colptr of one reverse edge type, from the nodes its rows reference, in row
    order, batch by batch: the colptr is written from the first dangling row on (up to it, it
    is 0, 1, 2, ...); with none it is the identity, which the directory does not store."""

    def __init__(self, build: _Build, edge_type: tuple[str, str, str]) -> None:
        self.build, self.key = build, edge_type_key(edge_type)
        self.rows = build._begin("row", self.key, np.int64)
        self.colptr: Queued | None = None
        self.seen = self.kept = 0
        self.first = -1

    def add(self, nodes: Any) -> None:
        count = len(nodes)
        if nodes.null_count:
            keep = nodes.is_valid().to_numpy(zero_copy_only=False)
            if self.colptr is None:
                self.first = self.seen + int(np.argmin(keep))
                self.colptr = self.build._begin("colptr", self.key, np.int64)
                self.colptr.append(np.arange(self.seen + 1, dtype=np.int64))
            self.colptr.append(self.kept + np.cumsum(keep, dtype=np.int64))
            values = nodes.filter(keep).to_numpy()
        else:
            if self.colptr is not None:
                after = np.arange(self.kept + 1, self.kept + count + 1, dtype=np.int64)
                self.colptr.append(after)
            values = nodes.to_numpy()
        self.rows.append(values.astype(np.int64, copy=False))
        self.seen += count
        self.kept += len(values)

    def seal(self) -> tuple[int, int]:
        """(first dangling row, count of dangling rows), (-1, 0) for none."""
        self.rows.seal()
        if self.colptr is not None:  # none: the identity, which the directory leaves out
            self.colptr.seal()
        return self.first, self.seen - self.kept
