"""Seed tables: which entities at which prediction times, each with its label.

``seed_table`` turns a ``Label`` into seeds, an entity and a prediction time each, and computes
every seed's label from the graph's own arrays (``labels``). Beside the label window, the rules
that keep a label from leaking into the inputs, or an input from leaking into a label:

- a seed's entity exists at ``t``: when its table has a time (a sign-up), that time is not
  after ``t``;
- a seed whose window ends after the end of the data is censored: its label is not known yet,
  so it is left out (or, asked for, an error);
- ``SeedTable.split_by_time`` splits at given times so that every label window of a part ends
  before the next part's first seed time: no training label reads the validation period.
"""

import os
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np

from .._errors import InputError, seeds_of_another_graph
from .._graph.graph import Graph
from .._tables.keys import python_value
from .._tables.times import to_time
from .checks import checked_labels, seed_nodes
from .labels import Label, entity_edge_type, horizon_count, window_labels

__all__ = ["SeedTable", "seed_table", "unpacked"]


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
        exist yet) and "censored" (a window that ends after the end of the data); and, when a
        time of a grid repeats (as given, or in ``time_unit``: hours on a graph of days),
        "repeated time", the seeds it would have given again; when a label is NaN (a mean of
        a window without values), "undefined label".
    zoned : bool or None
        The graph's ``zoned``: whether the start times of ``split_by_time`` must have a time
        zone (None: either kind).
    graph_id : str or None
        The id of the opened graph the table was made from (None: a graph in memory, or made
        from arrays): a dataset refuses the table with another graph.
    """

    node_type: str
    index: np.ndarray
    time: np.ndarray
    label: np.ndarray | None
    time_unit: str
    horizon: int = 0
    dropped: dict[str, int] = field(default_factory=dict)
    zoned: bool | None = None
    graph_id: str | None = None

    def __post_init__(self) -> None:
        self.index = np.ascontiguousarray(self.index, dtype=np.int64)
        self.time = np.ascontiguousarray(self.time, dtype=np.int64)
        if self.index.shape != self.time.shape or self.index.ndim != 1:
            raise InputError(
                f"SeedTable: {self.index.shape} node indices and {self.time.shape} times; give "
                "one time per seed, both 1-D"
            )
        if self.label is not None and len(self.label) != len(self.index):
            raise InputError(
                f"SeedTable: {len(self.label)} labels for {len(self.index)} seeds; give one per "
                "seed"
            )
        if self.label is not None:
            self.label = checked_labels(self.label, len(self.index))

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

    def save(self, directory: str | os.PathLike[str]) -> SeedTable:
        """Writes the table to ``directory`` (replaced whole, as ``Graph.save`` replaces a
        graph's) and returns it opened from there, its arrays mapped read-only. In a
        distributed run one rank computes and saves the table, the others open it
        (``sorvane_data.open_seeds``) after a barrier: its pages live once in the page cache."""
        from .files import open_seeds, save_seeds

        save_seeds(self, directory)
        return open_seeds(directory)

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
            self.zoned,
            self.graph_id,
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
            raise InputError("split_by_time: give the start time of at least one later part")
        bounds = np.concatenate([to_time(s, self.time_unit, self.zoned) for s in starts])
        if (np.diff(bounds) <= 0).any():
            raise InputError(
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


def unpacked(graph: Graph, seeds: SeedTable, given: dict[str, Any]) -> tuple[Any, ...]:
    """(node type, index, time, label) of a seed table handed to a dataset; ``given`` are the
    dataset's own seed arguments, which the table replaces."""
    named = [name for name, value in given.items() if value is not None]
    if named:
        raise InputError(
            f"a SeedTable holds the seeds, their times and labels; give no {', '.join(named)} "
            "with it"
        )
    if seeds.graph_id is not None and graph.graph_id not in (None, seeds.graph_id):
        raise seeds_of_another_graph(seeds.graph_id, graph)
    if seeds.time_unit != graph.time_unit:
        raise InputError(
            f"the seed table counts times in {seeds.time_unit!r}, the graph in "
            f"{graph.time_unit!r}; make the seed table from this graph"
        )
    return seeds.node_type, seeds.index, seeds.time, seeds.label


def seed_table(
    graph: Graph,
    label: Label,
    *,
    times: Any = None,
    time: Any = None,
    keys: Any = None,
    index: Any = None,
    end: Any = None,
    censored: Literal["drop", "raise"] = "drop",
    undefined: Literal["drop", "keep"] = "drop",
) -> SeedTable:
    """Seeds of the entity table that ``label`` references, each with its label.

    Give either ``times``, a grid of prediction times (every entity at every time: the seeds
    are ordered by time, then as the entities are given; a time that repeats, as given or in
    the graph's unit, gives its seeds once), or ``time``, one prediction time per
    entity of ``keys`` / ``index`` (or of every node, in order). Either way a seed whose entity
    does not exist yet at its time is left out, as is (``censored="drop"``) a seed whose label
    window ends after ``end``, and (``undefined="drop"``) a seed whose label is NaN;
    ``SeedTable.dropped`` counts each.

    Parameters
    ----------
    graph : sorvane_data.Graph
    label : Label
    times, time : datetimes or integers in the graph's time unit (converted by
        ``graph.to_time``); exactly one of the two.
    keys, index : the entities, as primary keys or node indices (at most one; neither: every
        node of the entity table).
    end : datetime or integer, optional
        The time up to which the label's events are complete; default: the latest time of the
        event table (not of any table: another table's later times, such as a late sign-up,
        say nothing of the events after the last one).
    censored : {"drop", "raise"}, default "drop"
        What a seed whose window ``(t, t + horizon]`` ends after ``end`` does: left out, or a
        ``ValueError`` naming the first such seed.
    undefined : {"drop", "keep"}, default "drop"
        What a seed whose label is undefined (NaN: a ``"mean"``, ``"min"`` or ``"max"`` of a
        window without values) does: left out and counted in ``dropped["undefined label"]``,
        or kept with its NaN.

    Returns
    -------
    SeedTable
    """
    if censored not in ("drop", "raise"):
        raise InputError(f"censored must be 'drop' or 'raise', got {censored!r}")
    if undefined not in ("drop", "keep"):
        raise InputError(f"undefined must be 'drop' or 'keep', got {undefined!r}")
    if (times is None) == (time is None):
        raise InputError(
            "give the prediction times either as times= (a grid: every entity at every time) or "
            "as time= (one per entity), not both or neither"
        )
    edge_type = entity_edge_type(graph, label)
    entity_type = edge_type[2]
    horizon = horizon_count(label.horizon, graph.time_unit)
    entities = seed_nodes(graph, entity_type, index, keys)
    repeated = 0
    if times is not None:
        given = graph.to_time(times)
        # Times that repeat, as given or once in the graph's unit (hours on a graph of days),
        # would give every entity the same seed twice: each is a seed once.
        grid = np.unique(given)
        repeated = (len(given) - len(grid)) * len(entities)
        node = np.tile(entities, len(grid))
        at = np.repeat(grid, len(entities))
    else:
        at = graph.to_time(time)
        if at.shape != entities.shape:
            raise InputError(
                f"time: {len(at)} times for {len(entities)} entities; give one time per entity, "
                "or a grid as times="
            )
        node = entities
    dropped = {"entity after seed time": 0, "censored": 0}
    if repeated:
        dropped["repeated time"] = repeated
    if entity_type in graph.node_time:
        exists = graph.node_time[entity_type][node] <= at
        dropped["entity after seed time"] = int(len(node) - np.count_nonzero(exists))
        node, at = node[exists], at[exists]
    last = _end(graph, label.events, end)
    # t + horizon > last, written so that it cannot overflow.
    late = at > last - horizon
    if late.any():
        if censored == "raise":
            i = int(np.argmax(late))
            key = python_value(graph.key_of(entity_type, node[i : i + 1])[0])
            raise InputError(
                f"the seed {entity_type!r} {key!r} at {_moment(int(at[i]), graph.time_unit)} is "
                f"censored: its label window ends at "
                f"{_moment(int(at[i]) + horizon, graph.time_unit)}, after the end of the data at "
                f"{_moment(last, graph.time_unit)} ({int(late.sum())} seeds are censored); "
                "choose earlier times, a later end= or censored='drop'"
            )
        dropped["censored"] = int(np.count_nonzero(late))
        node, at = node[~late], at[~late]
    values = window_labels(graph, edge_type, label, node, at, horizon)
    if undefined == "drop":
        node, at, values = without_undefined(node, at, values, dropped)
    return SeedTable(
        entity_type,
        node,
        at,
        values,
        graph.time_unit,
        horizon,
        dropped,
        zoned=graph.zoned,
        graph_id=graph.graph_id,
    )


def without_undefined(
    node: np.ndarray, at: np.ndarray, values: np.ndarray, dropped: dict[str, int]
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The seeds whose label is defined (not NaN); the others counted in ``dropped``."""
    if values.dtype.kind != "f":
        return node, at, values
    undefined = np.isnan(values).any(axis=tuple(range(1, values.ndim)))
    if not undefined.any():
        return node, at, values
    dropped["undefined label"] = int(np.count_nonzero(undefined))
    return node[~undefined], at[~undefined], values[~undefined]


def _moment(value: int, unit: str) -> str:
    return str(np.array(value, dtype=np.int64).astype(f"datetime64[{unit}]"))


def _end(graph: Graph, events: str, end: Any) -> int:
    """The time up to which the label's events are complete: ``end``, or the latest event's.
    Another table's later times (a sign-up after the last purchase) say nothing of whether
    the events after the last one are known yet."""
    if end is not None:
        return int(graph.to_time(end)[0])
    times = graph.node_time[events]
    if not len(times):
        raise InputError(
            f"table {events!r} has no events, so the end of its data is unknown; give end="
        )
    return int(times.max())
