"""A database of tables, and the one build that turns it into a graph.

Every table becomes a node type whose node index is the row position. Each foreign-key column
of a table (the referencing table) that points at the rows of another (the referenced table)
becomes two edge types:

- ``(referencing, column, referenced)`` expands a referenced row and finds the rows that
  reference it, in time order of the referencing table (row order when it has no time column):
  a user's transactions;
- ``(referenced, "rev_" + column, referencing)`` expands a referencing row and finds the one row
  it references: a transaction's user.

The build checks every input once, naming the table, the column and the first bad value: a
primary key that repeats, a time that is missing or cannot be ordered, a reference to no row
(or, with ``dangling="drop"``, counts and drops such references), a feature of no kind that a
model takes. It then checks the arrays it built as one graph (``check_graph``), so that a sampler on
them can trust every neighbourhood to be in time order.
"""

import os
import sys
import time
import warnings
from collections.abc import Callable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np

from .._errors import (
    InputError,
    MissingKeyError,
    TimePrecisionWarning,
    composite_key_columns,
    composite_key_kinds_differ,
    composite_key_parts_differ,
    dangling_key_not_declared,
    dangling_not_a_policy,
    dangling_reference,
    time_precision_dropped,
    zoned_and_naive,
)
from .._tables import composite
from .._tables.columns import Column, KeyColumn, TableData
from .._tables.encodings import category_codes, date_counts, inferred_kind
from .._tables.keys import KeyIndex, Keys, key_array, kind_of, python_value
from .._tables.strings import Strings
from .._tables.text import Encoder, encoder_record, text_block, text_encoder_of, warn_if_text_like
from .._tables.times import (
    check_time_unit,
    convert_times,
    datetime_zone,
    finest_unit_kept,
    parsed_times,
    to_time,
)
from .._tables.vectors import block_columns
from .._types import EdgeType, edge_type_key
from . import sources
from .arrays import GraphArrays, NodeInputs
from .check import checked_edge_times
from .csc import EventOrder, foreign_key_arrays
from .graph import Graph, wrapped

__all__ = ["Dangling", "Database", "Progress"]

Progress = bool | Callable[[str, float], None]
# What a reference to no row does: one word for every foreign key, or one per (table, column),
# the others raising.
Dangling = Literal["raise", "drop"] | Mapping[tuple[str, str], Literal["raise", "drop"]]
_DANGLING = ("raise", "drop")
REVERSE_PREFIX = "rev_"


@dataclass(frozen=True)
class _Table:
    name: str
    data: TableData
    primary_key: str | None
    foreign_keys: dict[str, str]
    time_column: str | None
    features: list[str] = field(default_factory=list)
    categorical: list[str] = field(default_factory=list)
    dates: list[str] = field(default_factory=list)
    text: list[str] = field(default_factory=list)
    # The columns of each composite key, by the name it goes by ("origin/time_hour").
    key_parts: dict[str, tuple[str, ...]] = field(default_factory=dict)

    def where(self, column: str) -> str:
        if column in self.key_parts:
            return f"table {self.name!r}, columns {self.key_parts[column]!r}"
        return f"table {self.name!r}, column {column!r}"


class _Stages:
    """Times the stages of a build and reports each as it ends, when asked."""

    def __init__(self, progress: Progress) -> None:
        if progress is True:
            self.report: Callable[[str, float], None] | None = _print_stage
        elif callable(progress):
            self.report = progress
        else:
            self.report = None

    @contextmanager
    def __call__(self, stage: str) -> Iterator[None]:
        start = time.perf_counter()
        yield
        if self.report is not None:
            self.report(stage, time.perf_counter() - start)


def _print_stage(stage: str, seconds: float) -> None:
    print(f"build_graph: {stage:<12} {seconds:7.2f} s", file=sys.stderr, flush=True)


def _key_at(keys: Keys, row: int) -> Any:
    return python_value(
        (keys.take(np.array([row])) if isinstance(keys, Strings) else keys[[row]])[0]
    )


def _owned[K: np.ndarray | Strings](array: K, column: Column | KeyColumn) -> K:
    """``array``, copied when it may be the caller's memory: the graph must not change when the
    caller later edits its table. A conversion made here is not copied again."""
    if isinstance(array, Strings):
        array.owned()  # strings read in place from a unicode array get bytes of their own
        return array
    if (
        isinstance(array, np.ndarray)
        and column.shared
        and np.may_share_memory(array, column.values)
    ):
        return array.copy()
    return array


def _no_nulls(column: Column | KeyColumn, where: str, what: str) -> None:
    if column.nulls is not None:
        row, count = column.first_null(), int(np.count_nonzero(column.nulls))
        raise InputError(f"{where}: row {row} has no {what} (null); {count} rows have none")


def warn_if_rounded(where: str, unit: str, kept: str | None, calls: int) -> None:
    """Warns that a time column's times are finer than ``unit`` when they are (``kept``: the
    unit that would hold them), at the caller's line ``calls`` calls up from here."""
    if kept is not None:
        warnings.warn(time_precision_dropped(where, unit, kept), TimePrecisionWarning, calls + 1)


def _note_zone(
    column: Column, where: str, zones: dict[str, str | None], *, check: bool = True
) -> None:
    """Records the time zone of a column of datetimes in ``zones`` and refuses a mix of zoned
    and naive ones (``_check_time_zones``; ``check=False`` leaves that to the caller); calendar
    dates are in neither (``datetime_zone``)."""
    zone = datetime_zone(column.values, column.time_zone, column.nulls)
    if zone is None:
        return
    zones[where] = zone or None
    if check:
        _check_time_zones(zones)


def _check_time_zones(zones: dict[str, str | None]) -> None:
    """Refuses datetime columns with and without a time zone in one database: a zoned column
    names instants (kept in UTC), a naive one wall-clock times of an unknown zone, and a
    comparison of the two would be off by the zone's offset, unseen."""
    zoned = [where for where, zone in zones.items() if zone is not None]
    naive = [where for where, zone in zones.items() if zone is None]
    if zoned and naive:
        raise zoned_and_naive(zoned[0], str(zones[zoned[0]]), naive[0])


def _check_edge_type_keys(tables: list[_Table]) -> None:
    """Refuses two foreign keys whose edge types would get one key: the sampler's dictionaries
    are keyed by the three names joined with "__", so a name that holds "__" (or a column named
    like another's reverse) could otherwise make two edge types share one set of arrays."""
    seen: dict[str, tuple[EdgeType, str]] = {}
    for table in tables:
        for column, target in table.foreign_keys.items():
            for edge_type in (
                (table.name, column, target),
                (target, REVERSE_PREFIX + column, table.name),
            ):
                key = edge_type_key(edge_type)
                if key in seen:
                    other, where = seen[key]
                    raise InputError(
                        f"{table.where(column)} makes the edge type {edge_type}, and "
                        f"{where} makes {other}: both have the key {key!r} (the three names "
                        "joined by '__'); rename the table or the column"
                    )
                seen[key] = (edge_type, table.where(column))


class Database:
    """Tables that reference each other by key, to become one graph.

    Parameters
    ----------
    time_unit : str, default "s"
        The unit of every time in the graph, a datetime64 unit: "D", "h", "m", "s", "ms", "us"
        or "ns". Datetime columns of any unit are converted to it (rounding towards the past);
        integer time columns are taken as counting it already.
    """

    def __init__(self, time_unit: str = "s") -> None:
        self.time_unit = check_time_unit(time_unit)
        self._tables: dict[str, _Table] = {}

    @property
    def tables(self) -> list[str]:
        return list(self._tables)

    def add_table(
        self,
        name: str,
        data: Any,
        *,
        primary_key: str | Sequence[str] | None = None,
        foreign_keys: Mapping[str | tuple[str, ...], str] | None = None,
        time_column: str | None = None,
        features: Sequence[str] = (),
        categorical: Sequence[str] = (),
        dates: Sequence[str] = (),
        text: Sequence[str] = (),
    ) -> None:
        """Adds a table; it becomes the node type ``name``, one node per row, in row order.

        Parameters
        ----------
        name : str
            The table's name, which is its node type.
        data : dataframe, mapping or lazy source
            A pandas, polars or pyarrow dataframe (anything narwhals reads), a mapping of
            column names to 1-D NumPy arrays of equal length, or a lazy source, of which only
            the columns named here are read: a Parquet file, directory or glob as a path, a
            pyarrow ``Dataset`` or ``RecordBatchReader``, a polars ``LazyFrame``, a DuckDB
            relation, a PySpark frame (anything narwhals reads lazily).
        primary_key : str, optional
            The column of unique keys (integers or strings) by which other tables reference
            this one. Without it a row is referenced by its position. A tuple of columns makes
            a composite key (``("origin", "time_hour")``): its parts are integers or strings, a
            row's key is the tuple of its values, and no part may be null.
        foreign_keys : mapping of str (or tuple of str) to str, optional
            Column -> the name of the table whose primary key (or row position) it holds. The
            referenced table may be added later, before the build. A tuple of columns
            references a composite key, part by part in its order; a null in any part
            references no row. Its edge types are named by the columns joined by "/"
            (``"origin/time_hour"``, ``"rev_origin/time_hour"``), as are its entries in
            ``Graph.dropped``.
        time_column : str, optional
            The time of each row: datetime64 of any unit, or integers in the database's unit.
        features : sequence of str
            The columns that become model inputs, each by the kind its values have: numbers
            and booleans become float32 features (``Graph.features``; a null becomes NaN);
            strings and categoricals (pandas ``category``, Arrow dictionaries, polars
            ``Categorical`` and ``Enum``, whatever their values) become category codes, as in
            ``categorical``; dates and datetimes become dates, as in ``dates``.
        categorical : sequence of str
            Columns of categories (strings, pandas or polars categoricals, or integers and
            booleans that name a category) that become int64 codes: 0 for a null, ``i + 1``
            for the ``i``-th value of the column's sorted vocabulary (``Graph.categories``).
            Needed only for numbers that name categories: other kinds are inferred.
        dates : sequence of str
            Date or datetime columns (other than the time column) that become int64 counts of
            the database's time unit, converted as time columns are; a batch gives them as
            ages relative to the seed time. Needed only for integers that count the unit.
        text : sequence of str
            Columns of text that become the embeddings a sentence encoder gives them (the
            build's ``text_encoder``), each a block of float32 features ``column_0``,
            ``column_1``, ...; a null becomes a row of NaN.
        """
        if not isinstance(name, str) or not name:
            raise InputError(f"a table name must be a non-empty string, got {name!r}")
        if name in self._tables:
            raise InputError(f"table {name!r} is already in the database")
        # Columns go by their labels as strings (pandas allows integer labels).
        key_parts: dict[str, tuple[str, ...]] = {}
        primary_key = _key_name(name, primary_key, "primary key", key_parts)
        time_column = None if time_column is None else str(time_column)
        foreign = {
            _key_name(name, column, f"foreign key to {target!r}", key_parts): target
            for column, target in (foreign_keys or {}).items()
        }
        inputs = {
            role: [columns] if isinstance(columns, str) else [str(c) for c in columns]
            for role, columns in (
                ("features", features),
                ("categorical", categorical),
                ("dates", dates),
                ("text", text),
            )
        }
        keys = [c for c in (primary_key, *foreign) if c is not None]
        named = [part for c in keys for part in key_parts.get(c, (c,))]
        named += [time_column] if time_column is not None else []
        named += [column for columns in inputs.values() for column in columns]
        table_data = sources.table_data(name, data, list(dict.fromkeys(named)))
        if primary_key is not None:
            for part in key_parts.get(primary_key, (primary_key,)):
                table_data.require(part, "primary key")
        for column, target in foreign.items():
            for part in key_parts.get(column, (column,)):
                table_data.require(part, f"foreign key to {target!r}")
        if time_column is not None:
            table_data.require(time_column, "time column")
        for role, columns in inputs.items():
            for column in columns:
                table_data.require(column, role)
        _check_one_role(name, inputs)
        self._tables[name] = _Table(
            name,
            table_data,
            primary_key,
            foreign,
            time_column,
            features=inputs["features"],
            categorical=inputs["categorical"],
            dates=inputs["dates"],
            text=inputs["text"],
            key_parts=key_parts,
        )

    def save_graph(
        self,
        directory: str | os.PathLike[str],
        *,
        dangling: Dangling = "raise",
        memory_limit: str | None = "1GB",
        threads: int | None = None,
    ) -> Graph:
        """Builds the graph out of core, straight into ``directory``, and returns it opened:
        the graph ``build_graph().save(directory)`` gives, array for array, built in bounded
        memory. DuckDB (``pip install duckdb``) maps the foreign keys to nodes and orders the
        neighbourhoods, spilling to a temporary directory beyond ``memory_limit``; the tables
        are read in batches of rows (Parquet paths and pyarrow datasets batch by batch, DuckDB
        relations as a stream, other lazy frames and tables in memory whole).

        Parameters
        ----------
        directory : path
            Replaced whole, as ``Graph.save`` replaces it.
        dangling : {"raise", "drop"} or mapping of (str, str) to {"raise", "drop"}
            As in ``build_graph``.
        memory_limit : str or None, default "1GB"
            DuckDB's memory limit, a size such as "1GB" (None: DuckDB's default, 80% of the
            machine's memory); the batch of rows being converted comes on top.
        threads : int, optional
            DuckDB's threads (default: one per core).
        """
        policies = self._dangling_policies(dangling)
        self._check_references()
        from . import engine

        return engine.save_graph(
            self, directory, dangling=policies, memory_limit=memory_limit, threads=threads
        )

    def to_time(self, values: Any) -> np.ndarray:
        """``values`` as int64 times in the database's unit, converted as time columns are."""
        return to_time(values, self.time_unit)

    def build_graph(
        self,
        *,
        dangling: Dangling = "raise",
        progress: Progress = False,
        text_encoder: Encoder | str | None = None,
    ) -> Graph:
        """Builds the graph of all tables, checked in full.

        Parameters
        ----------
        dangling : {"raise", "drop"} or mapping of (str, str) to {"raise", "drop"}, default "raise"
            What a foreign key that references no row (a key no row has, or a null) does:
            "raise" stops the build with a ``ValueError`` naming the table, the column and the
            first such value; "drop" leaves that row without the edge (the row stays a node)
            and counts the dropped references in ``Graph.dropped`` (nulls apart in
            ``Graph.dropped_nulls``). A mapping decides per foreign key, keyed by (table,
            column) as ``Graph.dropped`` is: ``{("flight", "tailnum"): "drop"}``; the foreign
            keys it does not name raise. A composite foreign key is named by its tuple of
            columns: ``{("flight", ("origin", "time_hour")): "drop"}``.
        progress : bool or callable, default False
            True prints each stage and its time to stderr as it ends; a callable is called as
            ``progress(stage, seconds)`` instead.
        text_encoder : TextEncoder, str or encoder, optional
            What embeds the ``text`` columns: a ``TextEncoder``, a sentence-transformers
            model's name or folder, or any object with ``encode(list of str) -> (n, d)
            array``; by default ``TextEncoder()`` (``DEFAULT_TEXT_MODEL``).

        Raises
        ------
        ValueError
            For the first bad value of any table, naming table, column and row.
        KeyError
            For a foreign key to a table that is not in the database.
        """
        tables = list(self._tables.values())
        policies = self._dangling_policies(dangling)
        self._check_references()
        stage = _Stages(progress)
        with stage("keys"):
            key_index = {t.name: self._key_index(t) for t in tables}
        with stage("times"):
            zones: dict[str, str | None] = {}
            node_time = {t.name: self._times(t, zones) for t in tables if t.time_column is not None}
        with stage("foreign keys"):
            references = {
                (t.name, column): self._references(t, column, key_index, policies[t.name, column])
                for t in tables
                for column in t.foreign_keys
            }
        with stage("edges"):
            edge_types, colptr, row, identity_colptr = self._edges(tables, node_time, references)
        encoder = text_encoder_of(text_encoder) if any(t.text for t in tables) else None
        with stage("features"):
            inputs = {t.name: self._inputs(t, zones, encoder) for t in tables}
        num_nodes = {t.name: t.data.num_rows for t in tables}
        with stage("check"):
            # The order check's neighbour times, kept: the sampler's searches read them.
            edge_time = checked_edge_times(edge_types, colptr, row, node_time, num_nodes)
        dropped = {
            name: int(len(fk) - np.count_nonzero(keep))
            for name, (fk, keep, _) in references.items()
            if keep is not None
        }
        dropped_nulls = {
            name: nulls for name, (_, keep, nulls) in references.items() if keep is not None
        }
        arrays = GraphArrays(
            node_types=[t.name for t in tables],
            edge_types=edge_types,
            colptr=colptr,
            row=row,
            node_time=node_time,
            num_nodes=num_nodes,
            nodes=inputs,
            keys=key_index,
            time_unit=self.time_unit,
            zoned=None if not zones else any(zone is not None for zone in zones.values()),
            dropped=dropped,
            dropped_nulls=dropped_nulls,
            edge_time=edge_time,
            identity_colptr=identity_colptr,
        )
        encoders = {name: encoder for name, i in inputs.items() if i.text and encoder}
        return wrapped(arrays, text_encoders=encoders)

    def _check_references(self) -> None:
        tables = list(self._tables.values())
        for table in tables:
            for column, target in table.foreign_keys.items():
                if target not in self._tables:
                    raise MissingKeyError(
                        f"{table.where(column)} references table {target!r}, which is not in the "
                        f"database (tables: {', '.join(map(repr, self._tables))})"
                    )
        _check_edge_type_keys(tables)

    def _dangling_policies(self, dangling: Any) -> dict[tuple[str, str], str]:
        """Per (table, foreign-key column), "raise" or "drop", as ``dangling`` decides."""
        declared = [(t.name, column) for t in self._tables.values() for column in t.foreign_keys]
        if isinstance(dangling, str) and dangling in _DANGLING:
            return dict.fromkeys(declared, dangling)
        if not isinstance(dangling, Mapping):
            raise dangling_not_a_policy(dangling)
        policies = dict.fromkeys(declared, "raise")
        for named, policy in dangling.items():
            foreign_key = named
            if isinstance(named, tuple) and len(named) == 2 and isinstance(named[1], tuple):
                foreign_key = (named[0], composite.composite_name(named[1]))
            if foreign_key not in policies:
                raise dangling_key_not_declared(foreign_key, declared)
            if not isinstance(policy, str) or policy not in _DANGLING:
                raise dangling_not_a_policy(policy, foreign_key)
            policies[foreign_key] = policy
        return policies

    @staticmethod
    def _key_index(table: _Table) -> KeyIndex:
        if table.primary_key is None:
            return KeyIndex(None, table.data.num_rows)
        where = table.where(table.primary_key)
        if table.primary_key in table.key_parts:
            columns = table.key_parts[table.primary_key]
            parts, kinds = [], []
            for part in columns:
                keys, nulls, kind = _key_part(table, part)
                if nulls is not None:
                    row, count = int(np.argmax(nulls)), int(np.count_nonzero(nulls))
                    raise InputError(
                        f"{where}: column {part!r}: row {row} has no primary key part (null); "
                        f"{count} rows have none"
                    )
                parts.append(keys)
                kinds.append(kind)
            index = KeyIndex(
                composite.encode(parts, kinds),
                table.data.num_rows,
                list(zip(columns, kinds, strict=True)),
            )
            index.check_unique(where)
            return index
        column = table.data.key_column(table.primary_key)
        _no_nulls(column, where, "primary key")
        keys = _owned(key_array(column.values, None, where), column)
        index = KeyIndex(keys, table.data.num_rows)
        index.check_unique(where)
        return index

    def _times(self, table: _Table, zones: dict[str, str | None]) -> np.ndarray:
        assert table.time_column is not None
        where = table.where(table.time_column)
        column = parsed_times(table.data.column(table.time_column), where)
        _no_nulls(column, where, "time")
        _note_zone(column, where, zones)
        kept = finest_unit_kept(column.values, self.time_unit)
        warn_if_rounded(where, self.time_unit, kept, 3)  # here, build_graph, the user
        times = np.ascontiguousarray(convert_times(column.values, self.time_unit, where))
        return _owned(times, column)

    def _references(
        self, table: _Table, column: str, key_index: dict[str, KeyIndex], dangling: str
    ) -> tuple[np.ndarray, np.ndarray | None, int]:
        """The referenced node index of each row (any value where not kept), the mask of the
        rows that keep their reference (None: all), and how many of those that do not are
        null."""
        target = table.foreign_keys[column]
        where = table.where(column)
        index = key_index[target]
        parts = table.key_parts.get(column)
        read: KeyColumn | None = None  # the caller's column, whose keys a lookup may return
        if parts is not None or index.parts is not None:
            keys, null_mask, key_at = self._composite_references(table, column, index)
        else:
            read = table.data.key_column(column)
            keys, null_mask = key_array(read.values, read.nulls, where), read.nulls
            _check_key_kind(where, keys, null_mask, index, target, self._tables[target])

            def key_at(row: int) -> Any:
                return _key_at(keys, row)

        found = index.lookup(keys)
        missing = found < 0
        if null_mask is not None:
            missing |= null_mask
        if not missing.any():
            # The edges take the node indices over as a row array: they must be the build's own.
            if read is not None and isinstance(read.values, np.ndarray):
                found = _owned(found, read)
            return found, None, 0
        if dangling == "raise":
            row = int(np.argmax(missing))
            count = int(np.count_nonzero(missing))
            what = (
                "is null"
                if null_mask is not None and null_mask[row]
                else f"= {key_at(row)!r} references no row of table {target!r}"
            )
            named = (table.name, table.key_parts.get(column, column))
            raise dangling_reference(where, row, what, count, named)
        found = np.where(missing, 0, found)  # found may be the caller's own column
        nulls = 0 if null_mask is None else int(np.count_nonzero(null_mask))
        return found, ~missing, nulls

    def _composite_references(
        self, table: _Table, column: str, index: KeyIndex
    ) -> tuple[Keys, np.ndarray | None, Callable[[int], Any]]:
        """A composite foreign key's encoded keys, its rows with a null in any part (None:
        none), and the tuple of a row's parts."""
        target = table.foreign_keys[column]
        columns = table.key_parts.get(column, (column,))
        key_name = self._tables[target].primary_key or "row positions"
        if index.parts is None or len(index.parts) != len(columns):
            count = 1 if index.parts is None else len(index.parts)
            raise composite_key_parts_differ(
                table.where(column), len(columns), target, key_name, count
            )
        parts: list[Keys] = []
        nulls: np.ndarray | None = None
        kinds = [kind for _, kind in index.parts]
        for part, (target_column, kind) in zip(columns, index.parts, strict=True):
            where = table.where(part)
            keys, part_nulls, given = _key_part(table, part)
            if len(keys) and given != kind and (part_nulls is None or not part_nulls.all()):
                raise composite_key_kinds_differ(where, given, target, target_column, kind)
            if given != kind:  # nulls only: any keys of the part's kind, never looked at
                filler = "" if kind == "strings" else 0
                keys = key_array(np.full(len(keys), filler), None, where)
            parts.append(keys)
            if part_nulls is not None:
                nulls = part_nulls.copy() if nulls is None else nulls | part_nulls
        key_parts = index.parts

        def key_at(row: int) -> Any:
            return composite.row_key(parts, key_parts, row)

        return composite.encode(parts, kinds), nulls, key_at

    @staticmethod
    def _edges(
        tables: list[_Table],
        node_time: dict[str, np.ndarray],
        references: dict[tuple[str, str], tuple[np.ndarray, np.ndarray | None, int]],
    ) -> tuple[list[EdgeType], dict[str, np.ndarray], dict[str, np.ndarray], list[str]]:
        """The edge types, their CSC arrays, and the keys whose colptr is 0, 1, ..., len(row):
        a foreign key that every row of its table holds."""
        edge_types: list[EdgeType] = []
        colptr: dict[str, np.ndarray] = {}
        row: dict[str, np.ndarray] = {}
        identity_colptr: list[str] = []
        for table in tables:
            if not table.foreign_keys:
                continue
            # One time order per table, shared by all its foreign keys.
            events = EventOrder(table.data.num_rows, node_time.get(table.name))
            for column, target in table.foreign_keys.items():
                fk, keep, _ = references[(table.name, column)]
                num_targets = next(t.data.num_rows for t in tables if t.name == target)
                to_rows, to_target = foreign_key_arrays(fk, num_targets, events, keep)
                if keep is None:
                    # One identity colptr for all the table's foreign keys: none may change it.
                    to_target[0].flags.writeable = False
                reverse = (target, REVERSE_PREFIX + column, table.name)
                for edge_type, arrays in (
                    ((table.name, column, target), to_rows),
                    (reverse, to_target),
                ):
                    key = edge_type_key(edge_type)
                    edge_types.append(edge_type)
                    colptr[key], row[key] = arrays
                if keep is None:
                    identity_colptr.append(edge_type_key(reverse))
        return edge_types, colptr, row, identity_colptr

    def _inputs(
        self, table: _Table, zones: dict[str, str | None], encoder: Encoder | None = None
    ) -> NodeInputs:
        """The table's model inputs: each column of ``features`` by the kind its values have,
        those of ``categorical`` and ``dates`` as declared. One column is read at a time."""
        numbers: dict[str, np.ndarray] = {}
        precise: dict[str, np.ndarray] = {}
        codes: dict[str, np.ndarray] = {}
        vocabularies: dict[str, np.ndarray] = {}
        dates: dict[str, np.ndarray] = {}
        listed = [
            *((name, None) for name in table.features),
            *((name, "categorical") for name in table.categorical),
            *((name, "dates") for name in table.dates),
        ]
        text: dict[str, dict[str, Any]] = {}
        for name, declared in listed:
            where = table.where(name)
            block = table.data.block(name) if declared is None else None
            if block is not None:
                numbers.update(block_columns(name, block, table.data.columns, where))
                continue
            column = table.data.column(name)
            kind = declared or inferred_kind(column, where)
            if declared is None and kind == "categorical":
                warn_if_text_like(column, where)
            if kind == "features":
                numbers[name] = _numbers(column)
                wide = _wider_than_float32(column, numbers[name])
                if wide is not None:
                    precise[name] = wide
            elif kind == "categorical":
                codes[name], vocabularies[name] = category_codes(column, where)
            else:
                # An age is a seed time minus a date: both must count from the same clock.
                _note_zone(column, where, zones)
                dates[name] = date_counts(column, self.time_unit, where)
        for name in table.text:
            assert encoder is not None
            where = table.where(name)
            block = text_block(table.data.column(name), encoder, where)
            numbers.update(block_columns(name, block, table.data.columns, where))
            text[name] = {**encoder_record(encoder), "dimension": block.shape[1]}
        count = table.data.num_rows
        return NodeInputs(
            features=_stacked(numbers, count, np.float32),
            feature_names=list(numbers),
            codes=_stacked(codes, count, np.int64) if codes else None,
            vocabularies=vocabularies or None,
            dates=_stacked(dates, count, np.int64) if dates else None,
            date_names=list(dates) or None,
            features64=_stacked(precise, count, np.float64) if precise else None,
            features64_names=list(precise) or None,
            time_column=table.time_column,
            text=text or None,
        )


def _numbers(column: Column) -> np.ndarray:
    """A numeric or boolean column as float32, NaN at its nulls."""
    values = column.values.astype(np.float32)
    if column.nulls is not None:
        values[column.nulls] = np.nan
    return values


def _wider_than_float32(column: Column, rounded: np.ndarray) -> np.ndarray | None:
    """A numeric column as float64 (NaN at its nulls) when its float32 features (``rounded``)
    lost any of it; None when they hold every value exactly, as most features' do. Labels
    aggregate these: a sum of rounded values would carry each one's rounding."""
    values = column.values
    if values.dtype.kind == "b" or values.dtype.itemsize < 4 or values.dtype == np.float32:
        return None  # float32 holds every value of these
    with np.errstate(invalid="ignore"):
        same = rounded.astype(np.float64) == values
    if column.nulls is not None:
        same |= column.nulls
    same |= np.isnan(rounded) & (values != values)  # NaN stays NaN
    if same.all():
        return None
    wide = values.astype(np.float64)
    if column.nulls is not None:
        wide[column.nulls] = np.nan
    return wide


def _stacked(columns: Mapping[str, np.ndarray], count: int, dtype: Any) -> np.ndarray:
    out = np.empty((count, len(columns)), dtype=dtype)
    for j, values in enumerate(columns.values()):
        out[:, j] = values
    return out


def _key_name(table: str, columns: Any, role: str, key_parts: dict[str, tuple[str, ...]]) -> Any:
    """The name a key goes by: its column, or its columns joined (recorded in ``key_parts``)
    for a composite key; None for none."""
    if columns is None or isinstance(columns, str):
        return columns
    if not isinstance(columns, tuple | list):
        return str(columns)  # a column label of another type (pandas allows integers)
    names = tuple(str(c) for c in columns)
    if not names or len(set(names)) != len(names) or not all(isinstance(c, str) for c in columns):
        raise composite_key_columns(table, columns, role)
    if len(names) == 1:
        return names[0]
    name = composite.composite_name(names)
    key_parts[name] = names
    return name


def _key_part(table: _Table, column: str) -> tuple[Keys, np.ndarray | None, str]:
    """One column of a composite key: its keys (times as int64 nanoseconds, UTC for zoned
    ones; any value at a null), its nulls (None: none) and its kind."""
    where = table.where(column)
    read = table.data.key_column(column)
    if not isinstance(read.values, np.ndarray) or read.values.dtype.kind != "M":
        keys = key_array(read.values, read.nulls, where)
        return keys, read.nulls, composite.part_kind(keys)
    times = table.data.column(column)
    zone = datetime_zone(times.values, times.time_zone, times.nulls)
    values = times.values
    if times.nulls is not None:
        values = values.copy()
        values[times.nulls] = np.datetime64(0, "ns")
    nanoseconds = convert_times(values, "ns", where)
    return nanoseconds, times.nulls, "zoned times" if zone else "times"


def _check_key_kind(
    where: str, keys: Keys, nulls: np.ndarray | None, index: KeyIndex, target: str, table: _Table
) -> None:
    """Refuses a foreign key of another kind than the keys it references; a column of nulls
    only holds no kind, and each of its rows references nothing."""
    given = kind_of(keys)
    if len(keys) and index.kind != given and (nulls is None or not nulls.all()):
        key_name = table.primary_key or "row positions"
        convert = "str" if index.kind == "strings" else "int"
        raise InputError(
            f"{where} holds {given}, but the keys of table {target!r} ({key_name}) are "
            f"{index.kind}; convert one column to the other's kind (e.g. .astype({convert}))"
        )


def _check_one_role(table: str, inputs: dict[str, list[str]]) -> None:
    """A column is a model input of one kind only."""
    seen: dict[str, str] = {}
    for role, columns in inputs.items():
        for column in columns:
            if seen.get(column, role) != role:
                raise InputError(
                    f"table {table!r}, column {column!r} is listed in both {seen[column]} and "
                    f"{role}; a column becomes one kind of model input"
                )
            seen[column] = role
