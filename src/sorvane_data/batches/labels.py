"""Seed tables: which entities at which prediction times, and labels that read only the future.

A ``Label`` describes a prediction task by an event table: "will the user buy within 7 days" is
``Label("purchase", "user_id", horizon=np.timedelta64(7, "D"))``, any purchase that references
the user. ``seed_table`` turns it into seeds, an entity and a prediction time each, and computes
every seed's label from the graph's own arrays. The rules that keep a label from leaking into
the inputs, or an input from leaking into a label:

- the label of a seed (entity ``e``, time ``t``) reads the events that reference ``e`` with a
  time in ``(t, t + horizon]``: an event at ``t`` itself is in the past (the sampler may show it
  to the model), one at ``t + horizon`` is the last in the label;
- a seed's entity exists at ``t``: when its table has a time (a sign-up), that time is not
  after ``t``;
- a seed whose window ends after the end of the data is censored: its label is not known yet,
  so it is left out (or, asked for, an error);
- ``SeedTable.split_by_time`` splits at given times so that every label window of a part ends
  before the next part's first seed time: no training label reads the validation period.

The label window of each seed is found in the entity's neighbourhood of the edge type
``(event table, foreign key, entity table)``, which the graph keeps in time order: the
neighbourhoods packed as (entity, time) keys are sorted already, so two ``searchsorted`` calls
over all seeds find every window, with no sort.
"""

import datetime
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np

from ..tables.times import to_time
from .seeds import seed_nodes

__all__ = ["AGGREGATES", "Label", "SeedTable", "seed_table", "unpacked"]

AGGREGATES = ("exists", "count", "sum", "mean", "min", "max")
_NEEDS_COLUMN = ("sum", "mean", "min", "max")


@dataclass(frozen=True)
class Label:
    """What a seed's label counts: the events of one table that reference the seed's entity in
    the ``horizon`` after the seed time.

    Parameters
    ----------
    events : str
        The event table (a node type with a time column), such as "purchase".
    foreign_key : str
        Its column that references the entity table, such as "user_id"; the entity table (the
        seeds' node type) is the table it references.
    horizon : int, numpy.timedelta64 or datetime.timedelta
        The length of the label window ``(t, t + horizon]``: an integer counts the graph's time
        unit; a timedelta (pandas' included) must be a whole number of that unit.
    aggregate : {"exists", "count", "sum", "mean", "min", "max"}, default "exists"
        "exists": 1.0 when the window holds an event, else 0.0 (float32, what a binary loss
        takes); "count": the number of events (int64); "sum", "mean", "min", "max": of
        ``column`` over the window's events (float32, accumulated in float64). Nulls of the
        column are left out; a window with no value gives 0 for "sum" and NaN for the others.
    column : str, optional
        A feature column of the event table, for the aggregates that need one.
    where : mapping of str to a value or a list of values, optional
        Only the events whose categorical columns hold one of these values count:
        ``{"category": ["books", "music"]}``. A value that the column never holds is an error
        (a misspelt category would otherwise give labels that are all 0).
    """

    events: str
    foreign_key: str
    horizon: Any
    aggregate: str = "exists"
    column: str | None = None
    where: Mapping[str, Any] | None = None

    def __post_init__(self) -> None:
        if self.aggregate not in AGGREGATES:
            raise ValueError(
                f"Label: aggregate must be one of {', '.join(AGGREGATES)}; got {self.aggregate!r}"
            )
        if (self.aggregate in _NEEDS_COLUMN) != (self.column is not None):
            need = "needs" if self.aggregate in _NEEDS_COLUMN else "takes no"
            raise ValueError(
                f"Label: aggregate {self.aggregate!r} {need} column (got column={self.column!r})"
            )


@dataclass(eq=False)
class SeedTable:
    """Seeds of one node type: a node index and a prediction time each, and their labels.

    ``BatchDataset(graph, seeds, ...)`` takes it as it is. Made by ``seed_table`` from a
    ``Label``, or directly from arrays.

    Attributes
    ----------
    node_type : str
        The seeds' node type.
    index : int64 (S,)
        The seeds' node indices.
    time : int64 (S,)
        The prediction times, in ``time_unit``.
    label : (S,) array or None
        The labels.
    time_unit : str
        The graph's time unit.
    horizon : int
        The label window's length in ``time_unit`` (0 for a table without a label window):
        ``split_by_time`` keeps every window inside its part.
    dropped : dict of str to int
        Candidate seeds left out, by reason: "entity after seed time" (an entity that did not
        exist yet) and "censored" (a window that ends after the end of the data).
    """

    node_type: str
    index: np.ndarray
    time: np.ndarray
    label: np.ndarray | None
    time_unit: str
    horizon: int = 0
    dropped: dict[str, int] = field(default_factory=dict)

    def __post_init__(self) -> None:
        self.index = np.ascontiguousarray(self.index, dtype=np.int64)
        self.time = np.ascontiguousarray(self.time, dtype=np.int64)
        if self.index.shape != self.time.shape or self.index.ndim != 1:
            raise ValueError(
                f"SeedTable: {self.index.shape} node indices and {self.time.shape} times; give "
                "one time per seed, both 1-D"
            )
        if self.label is not None and len(self.label) != len(self.index):
            raise ValueError(
                f"SeedTable: {len(self.label)} labels for {len(self.index)} seeds; give one per "
                "seed"
            )

    def __len__(self) -> int:
        return len(self.index)

    def __repr__(self) -> str:
        times = (
            f", times {self._show(self.time.min())} .. {self._show(self.time.max())}"
            if len(self)
            else ""
        )
        return f"SeedTable({len(self):,} seeds of {self.node_type!r}{times})"

    def _show(self, value: np.int64) -> str:
        return _moment(int(value), self.time_unit)

    def select(self, rows: Any) -> SeedTable:
        """The seeds at ``rows`` (indices or a boolean mask), with their labels."""
        return SeedTable(
            self.node_type,
            self.index[rows],
            self.time[rows],
            None if self.label is None else self.label[rows],
            self.time_unit,
            self.horizon,
            dict(self.dropped),
        )

    def split_by_time(self, *starts: Any) -> tuple[SeedTable, ...]:
        """Splits at the start times of the later parts: ``split_by_time(valid_start)`` gives
        (train, valid), ``split_by_time(valid_start, test_start)`` (train, valid, test).

        A seed at time ``t`` goes to the part whose period holds its whole label window:
        ``t`` not before the part's start (none for the first), and ``t + horizon`` not after
        and ``t`` before the next part's start (none for the last). So the training labels
        read only events up to the validation start, and the validation ones only events after
        it. A seed whose window straddles a start belongs to no part and is left out.

        Parameters
        ----------
        *starts : int or datetime
            Increasing times, converted as seed times are (integers count ``time_unit``).
        """
        if not starts:
            raise ValueError("split_by_time: give the start time of at least one later part")
        bounds = np.concatenate([to_time(s, self.time_unit) for s in starts])
        if (np.diff(bounds) <= 0).any():
            raise ValueError(
                f"split_by_time: the start times must increase, got {bounds.tolist()} "
                f"(in {self.time_unit!r})"
            )
        low = np.concatenate([[np.iinfo(np.int64).min], bounds])
        high = np.concatenate([bounds, [np.iinfo(np.int64).max]])
        # t + horizon <= high, written so that it cannot overflow near the int64 limits; and
        # t < high, so that seeds without a window (horizon 0) land in one part only.
        return tuple(
            self.select(
                np.flatnonzero(
                    (self.time >= lo) & (self.time < hi) & (self.time <= hi - self.horizon)
                )
            )
            for lo, hi in zip(low.tolist(), high.tolist(), strict=True)
        )


def unpacked(graph: Any, seeds: SeedTable, given: dict[str, Any]) -> tuple[Any, ...]:
    """(node type, index, time, label) of a seed table handed to a dataset; ``given`` are the
    dataset's own seed arguments, which the table replaces."""
    named = [name for name, value in given.items() if value is not None]
    if named:
        raise ValueError(
            f"a SeedTable holds the seeds, their times and labels; give no {', '.join(named)} "
            "with it"
        )
    if seeds.time_unit != graph.time_unit:
        raise ValueError(
            f"the seed table counts times in {seeds.time_unit!r}, the graph in "
            f"{graph.time_unit!r}; make the seed table from this graph"
        )
    return seeds.node_type, seeds.index, seeds.time, seeds.label


def seed_table(
    graph: Any,
    label: Label,
    *,
    times: Any = None,
    time: Any = None,
    keys: Any = None,
    index: Any = None,
    end: Any = None,
    censored: Literal["drop", "raise"] = "drop",
) -> SeedTable:
    """Seeds of the entity table that ``label`` references, each with its label.

    Give either ``times``, a grid of prediction times (every entity at every time: the seeds
    are ordered by time, then by node index), or ``time``, one prediction time per entity of
    ``keys`` / ``index`` (or of every node, in order). Either way a seed whose entity does not
    exist yet at its time is left out, as is (``censored="drop"``) a seed whose label window
    ends after ``end``; ``SeedTable.dropped`` counts both.

    Parameters
    ----------
    graph : sorvane_data.Graph
    label : Label
    times, time : datetimes or integers in the graph's time unit (converted by
        ``graph.to_time``); exactly one of the two.
    keys, index : the entities, as primary keys or node indices (at most one; neither: every
        node of the entity table).
    end : datetime or integer, optional
        The time up to which the data are complete; default: the latest time in the graph.
    censored : {"drop", "raise"}, default "drop"
        What a seed whose window ``(t, t + horizon]`` ends after ``end`` does: left out, or a
        ``ValueError`` naming the first such seed.

    Returns
    -------
    SeedTable
    """
    if censored not in ("drop", "raise"):
        raise ValueError(f"censored must be 'drop' or 'raise', got {censored!r}")
    if (times is None) == (time is None):
        raise ValueError(
            "give the prediction times either as times= (a grid: every entity at every time) or "
            "as time= (one per entity), not both or neither"
        )
    edge_type = _foreign_key_edge(graph, label)
    entity_type = edge_type[2]
    horizon = _horizon(label.horizon, graph.time_unit)
    entities = seed_nodes(graph, entity_type, index, keys)
    if times is not None:
        grid = to_time(times, graph.time_unit)
        node = np.tile(entities, len(grid))
        at = np.repeat(grid, len(entities))
    else:
        at = to_time(time, graph.time_unit)
        if at.shape != entities.shape:
            raise ValueError(
                f"time: {len(at)} times for {len(entities)} entities; give one time per entity, "
                "or a grid as times="
            )
        node = entities
    dropped = {"entity after seed time": 0, "censored": 0}
    if entity_type in graph.node_time:
        exists = graph.node_time[entity_type][node] <= at
        dropped["entity after seed time"] = int(len(node) - np.count_nonzero(exists))
        node, at = node[exists], at[exists]
    last = _end(graph, end)
    # t + horizon > last, written so that it cannot overflow.
    late = at > last - horizon
    if late.any():
        if censored == "raise":
            i = int(np.argmax(late))
            key = graph.key_of(entity_type, node[i : i + 1])[0].item()
            raise ValueError(
                f"the seed {entity_type!r} {key!r} at {_moment(int(at[i]), graph.time_unit)} is "
                f"censored: its label window ends at "
                f"{_moment(int(at[i]) + horizon, graph.time_unit)}, after the end of the data at "
                f"{_moment(last, graph.time_unit)} ({int(late.sum())} seeds are censored); "
                "choose earlier times, a later end= or censored='drop'"
            )
        dropped["censored"] = int(np.count_nonzero(late))
        node, at = node[~late], at[~late]
    values = window_labels(graph, edge_type, label, node, at, horizon)
    return SeedTable(entity_type, node, at, values, graph.time_unit, horizon, dropped)


def window_labels(
    graph: Any,
    edge_type: tuple[str, str, str],
    label: Label,
    node: np.ndarray,
    at: np.ndarray,
    horizon: int,
) -> np.ndarray:
    """``label``'s aggregate over the events in ``(at, at + horizon]`` of each entity ``node``;
    the events of an entity are its neighbours in ``edge_type``, in time order."""
    key = "__".join(edge_type)
    colptr, row = graph.colptr[key], graph.row[key]
    event_time = graph.node_time[label.events]
    first, stop = _searches(colptr, row, event_time, node, at, at + horizon)
    selected = None if label.where is None else _selected(graph, label.events, label.where)[row]
    if selected is None:
        count: np.ndarray = stop - first
    else:
        # The selected events before each position, so that a window counts by a subtraction.
        before = np.concatenate([np.zeros(1, dtype=np.int64), np.cumsum(selected)])
        count = before[stop] - before[first]
    if label.aggregate == "exists":
        return (count > 0).astype(np.float32)
    if label.aggregate == "count":
        return count
    assert label.column is not None
    values = _event_column(graph, label.events, label.column)[row].astype(np.float64)
    if selected is not None:
        values[~selected] = np.nan  # left out as nulls are
    present = ~np.isnan(values)
    if label.aggregate in ("sum", "mean"):
        total = _reduce(np.add, np.where(present, values, 0.0), first, stop, 0.0)
        if label.aggregate == "sum":
            return total.astype(np.float32)
        seen = _reduce(np.add, present.astype(np.int64), first, stop, 0)
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(seen > 0, total / seen, np.nan).astype(np.float32)
    extreme = np.fmin if label.aggregate == "min" else np.fmax
    return _reduce(extreme, values, first, stop, np.nan).astype(np.float32)


def _searches(
    colptr: np.ndarray,
    row: np.ndarray,
    event_time: np.ndarray,
    node: np.ndarray,
    *bounds: np.ndarray,
) -> list[np.ndarray]:
    """Per array of ``bounds`` and per seed, the first position in the seed entity's
    neighbourhood whose event is later than the bound: the events before it are those not after
    the bound.

    The neighbourhoods are in entity order and each in time order, so (entity, time) packed
    into one int64 per position is sorted already, and one ``searchsorted`` per bound array
    finds every seed's position. Times that span too much to pack beside the entity fall back
    to a binary search per seed within its neighbourhood.
    """
    ordered = event_time[row]
    if not len(ordered):
        return [colptr[node].astype(np.int64) for _ in bounds]
    earliest, latest = int(ordered.min()), int(ordered.max())
    # Packed times run from 1 (the earliest) to ``span``; a bound before the earliest packs
    # as 0, so an entity's key range never reaches the next entity's.
    span = latest - earliest + 1
    shift = span.bit_length()
    entities = len(colptr) - 1
    if entities.bit_length() + shift > 62:
        return [_halving_search(colptr, row, event_time, node, bound) for bound in bounds]
    owner = np.repeat(np.arange(entities, dtype=np.int64), np.diff(colptr))
    packed = (owner << shift) | (ordered - (earliest - 1))
    node_key = node.astype(np.int64) << shift
    return [
        np.searchsorted(
            packed, node_key | (np.clip(bound, earliest - 1, latest) - (earliest - 1)), "right"
        )
        for bound in bounds
    ]


def _halving_search(
    colptr: np.ndarray, row: np.ndarray, event_time: np.ndarray, node: np.ndarray, bound: Any
) -> np.ndarray:
    """``_searches`` for one bound array by a binary search per seed in its neighbourhood: one
    vectorised halving step per round over the seeds still searching, so at most
    log2(largest neighbourhood) + 1 rounds."""
    low: np.ndarray = colptr[node].astype(np.int64)
    high: np.ndarray = colptr[node + 1].astype(np.int64)
    bound = np.broadcast_to(np.asarray(bound, dtype=np.int64), low.shape)
    open_ = np.flatnonzero(low < high)
    while open_.size:
        lo, hi = low[open_], high[open_]
        middle = (lo + hi) // 2
        later = event_time[row[middle]] > bound[open_]
        high[open_] = np.where(later, middle, hi)
        low[open_] = np.where(later, lo, middle + 1)
        open_ = open_[low[open_] < high[open_]]
    return low


def _reduce(
    ufunc: np.ufunc, ordered: np.ndarray, first: np.ndarray, stop: np.ndarray, empty: Any
) -> np.ndarray:
    """``ufunc`` over ``ordered[first[i]:stop[i]]`` for every i, ``empty`` where that is empty."""
    if not len(first):
        return np.zeros(0, dtype=ordered.dtype)
    # reduceat reduces between consecutive indices; interleaving (first, stop) pairs makes the
    # even results the windows. A trailing element keeps stop == len(ordered) a valid index.
    padded = np.append(ordered, np.zeros(1, dtype=ordered.dtype))
    bounds = np.empty(2 * len(first), dtype=np.int64)
    bounds[0::2], bounds[1::2] = first, stop
    result = ufunc.reduceat(padded, bounds)[0::2].astype(np.result_type(ordered, type(empty)))
    result[first >= stop] = empty
    return result


def _foreign_key_edge(graph: Any, label: Label) -> tuple[str, str, str]:
    if label.events not in graph.node_types:
        raise ValueError(
            f"Label: the graph has no table {label.events!r}; its tables are "
            + ", ".join(map(repr, graph.node_types))
        )
    if label.events not in graph.node_time:
        raise ValueError(
            f"Label: table {label.events!r} has no time column, so no event of it falls in a "
            "window; give its time_column when adding it"
        )
    found = [e for e in graph.edge_types if e[0] == label.events and e[1] == label.foreign_key]
    if not found:
        columns = sorted(
            e[1] for e in graph.edge_types if e[0] == label.events and e[2] != label.events
        )
        columns = [c for c in columns if not c.startswith("rev_")] or columns
        raise ValueError(
            f"Label: table {label.events!r} has no foreign key {label.foreign_key!r}; its "
            f"foreign keys are {', '.join(map(repr, columns)) or 'none'}"
        )
    edge_type: tuple[str, str, str] = found[0]
    return edge_type


def _event_column(graph: Any, table: str, column: str) -> np.ndarray:
    names = graph.feature_names.get(table, [])
    if column not in names:
        raise ValueError(
            f"Label: column {column!r} is not a feature of table {table!r} (features: "
            f"{', '.join(map(repr, names)) or 'none'}); add it with add_table(..., features=[...])"
        )
    values: np.ndarray = graph.features[table][:, names.index(column)]
    return values


def _selected(graph: Any, table: str, where: Mapping[str, Any]) -> np.ndarray:
    """Per row of ``table``, whether its categorical columns hold the values of ``where``."""
    names = graph.code_names.get(table, [])
    selected = np.ones(graph.num_nodes[table], dtype=bool)
    for column, wanted in where.items():
        if column not in names:
            raise ValueError(
                f"Label: where names column {column!r}, which is not a categorical column of "
                f"table {table!r} (categorical: {', '.join(map(repr, names)) or 'none'}); add "
                "it with add_table(..., categorical=[...])"
            )
        vocabulary = graph.categories[table][column]
        values = np.atleast_1d(np.asarray(wanted))
        if len(vocabulary) and (values.dtype.kind == "U") == (vocabulary.dtype.kind == "U"):
            at = np.searchsorted(vocabulary, values)
            found = vocabulary[np.minimum(at, len(vocabulary) - 1)] == values
        else:  # strings never match numbers, and nothing matches an all-null column
            at, found = np.zeros(len(values), dtype=np.int64), np.zeros(len(values), dtype=bool)
        if not found.all():
            missing = values[np.argmin(found)].item()
            raise ValueError(
                f"Label: table {table!r}, column {column!r} never holds {missing!r}; its values "
                f"are {', '.join(map(repr, vocabulary[:10].tolist()))}"
                + (", ..." if len(vocabulary) > 10 else "")
            )
        selected &= np.isin(graph.codes[table][:, names.index(column)], at + 1)
    return selected


def _horizon(horizon: Any, unit: str) -> int:
    """The horizon as a positive whole number of ``unit``."""
    if isinstance(horizon, datetime.timedelta):
        horizon = np.timedelta64(horizon)  # pandas' Timedelta is one, in ns
    if isinstance(horizon, np.timedelta64):
        source, _ = np.datetime_data(horizon.dtype)
        if source == "generic":
            raise ValueError(f"Label: horizon {horizon!r} has no unit; give e.g. 7 days")
        if source in ("M", "Y"):
            # NumPy would take an average month or year; a label window needs a fixed length.
            raise ValueError(
                f"Label: horizon {horizon} has no fixed length; give it in days or a finer unit"
            )
        # Back in its own unit it must be the same: nothing was cut off (or wrapped around).
        converted = horizon.astype(f"m8[{unit}]")
        if converted.astype(horizon.dtype) != horizon:
            raise ValueError(
                f"Label: horizon {horizon} is not a whole number of the graph's time unit "
                f"{unit!r}; give a multiple of it"
            )
        value = int(converted.astype(np.int64))
    elif isinstance(horizon, int | np.integer) and not isinstance(horizon, bool | np.bool_):
        value = int(horizon)
    else:
        raise TypeError(
            f"Label: horizon must be an integer count of the graph's time unit or a timedelta, "
            f"got {horizon!r}"
        )
    if value <= 0:
        raise ValueError(f"Label: horizon must be positive, got {horizon!r}")
    return value


def _moment(value: int, unit: str) -> str:
    return str(np.array(value, dtype=np.int64).astype(f"datetime64[{unit}]"))


def _end(graph: Any, end: Any) -> int:
    if end is not None:
        return int(to_time(end, graph.time_unit)[0])
    latest = [int(t.max()) for t in graph.node_time.values() if len(t)]
    if not latest:
        raise ValueError("the graph has no times, so the end of its data is unknown; give end=")
    return max(latest)
