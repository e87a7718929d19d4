"""Labels that read only the future: what a seed's label counts, and its computation.

A ``Label`` describes a prediction task by an event table: "will the user buy within 7 days" is
``Label("purchase", "user_id", horizon=np.timedelta64(7, "D"))``, any purchase that references
the user. The label of a seed (entity ``e``, time ``t``) reads the events that reference ``e``
with a time in ``(t, t + horizon]``: an event at ``t`` itself is in the past (the sampler may
show it to the model), one at ``t + horizon`` is the last in the label. Which seeds there
are is the seed table's concern (``seed_table``).

The window of each seed is found in the entity's neighbourhood of the edge type
``(event table, foreign key, entity table)``, which the graph keeps in time order. Seeds on a
grid of times share few window ends, so one pass over the events counts, per entity, the events
up to each of them. Other seeds search: the neighbourhoods packed as (entity, time) keys are
sorted already, so two ``searchsorted`` calls over all seeds find every window, with no sort.
"""

from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._errors import (
    InputError,
    duration_beyond_int64,
    label_condition_column_unknown,
    label_condition_not_boolean,
    label_condition_refused,
    label_value_never_held,
)
from .._graph.graph import Graph
from .._tables.columns import series_column
from .._tables.durations import duration_count
from .._tables.keys import python_value
from .._types import edge_type_key

__all__ = ["AGGREGATES", "Label", "entity_edge_type", "horizon_count", "window_labels"]

AGGREGATES = ("exists", "count", "sum", "mean", "min", "max")
_SMALL_TABLE = 1 << 16  # entries of a table of counts that costs little, however few seeds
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
    where : mapping of a column name to a condition, optional
        Only the events that meet every condition count. For a categorical column, one value
        or a list of values, one of which it must hold: ``{"category": ["books", "music"]}``;
        the values may come as an array or a dataframe column, and a null (``None``) among them
        selects the events without a value. A value that the column never holds is an error (a
        misspelt category would otherwise give labels that are all 0). For a numeric feature,
        a comparison ``(operator, number)`` with one of ``<``, ``<=``, ``>``, ``>=``, ``==``,
        ``!=``, or a list of them that must all hold: ``{"dep_delay": (">", 30)}``,
        ``{"amount": [(">=", 10), ("<", 100)]}``; for a boolean feature (a column computed
        beforehand), ``True`` or ``False``: ``{"late": True}``. A null meets no comparison.
    """

    events: str
    foreign_key: str
    horizon: Any
    aggregate: str = "exists"
    column: str | None = None
    where: Mapping[str, Any] | None = None

    def __post_init__(self) -> None:
        if self.aggregate not in AGGREGATES:
            raise InputError(
                f"Label: aggregate must be one of {', '.join(AGGREGATES)}; got {self.aggregate!r}"
            )
        if (self.aggregate in _NEEDS_COLUMN) != (self.column is not None):
            need = "needs" if self.aggregate in _NEEDS_COLUMN else "takes no"
            raise InputError(
                f"Label: aggregate {self.aggregate!r} {need} column (got column={self.column!r})"
            )


def window_labels(
    graph: Graph,
    edge_type: tuple[str, str, str],
    label: Label,
    node: np.ndarray,
    at: np.ndarray,
    horizon: int,
) -> np.ndarray:
    """``label``'s aggregate over the events in ``(at, at + horizon]`` of each entity ``node``;
    the events of an entity are its neighbours in ``edge_type``, in time order."""
    key = edge_type_key(edge_type)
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
            means: np.ndarray = np.where(seen > 0, total / seen, np.nan)
        return means.astype(np.float32)
    extreme = np.fmin if label.aggregate == "min" else np.fmax
    extremes: np.ndarray = _reduce(extreme, values, first, stop, np.nan)
    return extremes.astype(np.float32)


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

    Seeds on a grid share few bound values, so the positions of every entity at every value are
    counted in one pass over the events (``_counted_positions``). Otherwise the neighbourhoods,
    in entity order and each in time order, make (entity, time) packed into one int64 per
    position sorted already, and one ``searchsorted`` per bound array finds every seed's
    position. Times that span too much to pack beside the entity fall back to a binary search
    per seed within its neighbourhood.
    """
    ordered = event_time[row]
    if not len(ordered) or not len(node):
        return [colptr[node].astype(np.int64) for _ in bounds]
    entities = len(colptr) - 1
    # The counts take (entities, values + 1) int64: at most about what the positions found
    # take, or small anyway.
    values = _shared_values(bounds, (2 * len(node) + _SMALL_TABLE) // entities - 1)
    if values is not None:
        positions = _counted_positions(colptr, ordered, values)
        return [positions[node, np.searchsorted(values, bound)] for bound in bounds]
    earliest, latest = int(ordered.min()), int(ordered.max())
    # Packed times run from 1 (the earliest) to ``span``; a bound before the earliest packs
    # as 0, so an entity's key range never reaches the next entity's.
    span = latest - earliest + 1
    shift = span.bit_length()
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


def _shared_values(bounds: tuple[np.ndarray, ...], most: int) -> np.ndarray | None:
    """The distinct values of ``bounds``, sorted, when there are at most ``most`` and every
    bound array is in order (as a grid's seeds are); else None. Unordered bounds are not
    sorted to find out: that would cost more than the search it might save."""
    found = []
    for bound in bounds:
        if (bound[1:] < bound[:-1]).any():
            return None
        changes = np.flatnonzero(bound[1:] != bound[:-1])
        if len(changes) >= most:
            return None
        found.append(bound[np.concatenate([[0], changes + 1])])
    values = np.unique(np.concatenate(found))
    return values if len(values) <= most else None


def _counted_positions(colptr: np.ndarray, ordered: np.ndarray, values: np.ndarray) -> np.ndarray:
    """``(entities, len(values))``: per entity and value, the first position in the entity's
    neighbourhood whose event time (``ordered``, in neighbourhood order) is later than the
    value. Each event is counted once, under the first value not before it (a search among the
    few values), and a running sum per entity turns those counts into positions."""
    entities, k = len(colptr) - 1, len(values)
    owner = np.repeat(np.arange(entities, dtype=np.int64), np.diff(colptr))
    first_not_before = np.searchsorted(values, ordered, "left")
    counts = np.bincount(owner * (k + 1) + first_not_before, minlength=entities * (k + 1))
    positions = np.cumsum(counts.reshape(entities, k + 1)[:, :k], axis=1)
    positions += colptr[:-1, None]
    return positions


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


def entity_edge_type(graph: Graph, label: Label) -> tuple[str, str, str]:
    if label.events not in graph.node_types:
        raise InputError(
            f"Label: the graph has no table {label.events!r}; its tables are "
            + ", ".join(map(repr, graph.node_types))
        )
    if label.events not in graph.node_time:
        raise InputError(
            f"Label: table {label.events!r} has no time column, so no event of it falls in a "
            "window; give its time_column when adding it"
        )
    found = [e for e in graph.edge_types if e[0] == label.events and e[1] == label.foreign_key]
    if not found:
        # A foreign key's edge type has its reverse beside it; the table's own "rev_" edge
        # types are other tables' foreign keys to it, which no label can count by.
        edge_types = set(graph.edge_types)
        columns = sorted(
            e[1]
            for e in edge_types
            if e[0] == label.events and (e[2], "rev_" + e[1], e[0]) in edge_types
        )
        raise InputError(
            f"Label: table {label.events!r} has no foreign key {label.foreign_key!r}; its "
            f"foreign keys are {', '.join(map(repr, columns)) or 'none'}"
        )
    edge_type: tuple[str, str, str] = found[0]
    return edge_type


def _event_column(graph: Graph, table: str, column: str) -> np.ndarray:
    """The feature ``column`` of ``table`` as the table held it where float32 would round it
    (``Graph.features64``), else as its float32 feature, which is then exact."""
    wide = graph.features64_names.get(table, [])
    if column in wide:
        exact: np.ndarray = graph.features64[table][:, wide.index(column)]
        return exact
    names = graph.feature_names.get(table, [])
    if column not in names:
        raise InputError(
            f"Label: column {column!r} is not a feature of table {table!r} (features: "
            f"{', '.join(map(repr, names)) or 'none'}); add it with add_table(..., features=[...])"
        )
    values: np.ndarray = graph.features[table][:, names.index(column)]
    return values


def _selected(graph: Graph, table: str, where: Mapping[str, Any]) -> np.ndarray:
    """Per row of ``table``, whether it meets every condition of ``where``: a categorical
    column holding one of the values given, a numeric or boolean feature meeting its
    comparisons."""
    names = graph.code_names.get(table, [])
    # A column float32 rounds is a feature and also kept exact: named once.
    numeric = list(
        dict.fromkeys([*graph.feature_names.get(table, []), *graph.features64_names.get(table, [])])
    )
    selected = np.ones(graph.num_nodes[table], dtype=bool)
    for column, wanted in where.items():
        if column in names:
            selected &= _in_category(graph, table, column, wanted)
        elif column in numeric:
            selected &= _meets(_event_column(graph, table, column), table, column, wanted)
        else:
            raise label_condition_column_unknown(table, column, names, numeric)
    return selected


def _in_category(graph: Graph, table: str, column: str, wanted: Any) -> np.ndarray:
    """Per row, whether the categorical ``column`` holds one of the values ``wanted``."""
    names = graph.code_names[table]
    vocabulary = graph.categories[table][column]
    codes = graph.codes[table][:, names.index(column)]
    # A value, a list, an array or a dataframe column, read as a column is: strings as
    # unicode, numbers as numbers, and its nulls (which select the events without a value).
    given = series_column(wanted)
    values = given.values if given.nulls is None else given.values[~given.nulls]
    if len(vocabulary) and (values.dtype.kind in "UT") == (vocabulary.dtype.kind == "U"):
        at = np.searchsorted(vocabulary, values)
        found = vocabulary[np.minimum(at, len(vocabulary) - 1)] == values
    else:  # strings never match numbers, and nothing matches an all-null column
        at, found = np.zeros(len(values), dtype=np.int64), np.zeros(len(values), dtype=bool)
    if not found.all():
        missing = python_value(values[np.argmin(found)])
        raise label_value_never_held(table, column, missing, vocabulary)
    wanted_codes = at + 1
    if given.nulls is not None:
        if (codes != 0).all():
            raise label_value_never_held(table, column, None, vocabulary)
        wanted_codes = np.append(wanted_codes, 0)
    return np.isin(codes, wanted_codes)


def _meets(values: np.ndarray, table: str, column: str, wanted: Any) -> np.ndarray:
    """Per row, whether the numeric ``values`` (NaN at nulls) meet ``wanted``: ``True`` or
    ``False`` for a boolean column, one comparison ``(operator, number)`` or a list of them, all
    of which must hold. A null meets no condition, as a comparison with NaN holds for none."""
    if isinstance(wanted, bool | np.bool_):
        present = values[~np.isnan(values)]
        other = present[(present != 0) & (present != 1)]
        if len(other):
            raise label_condition_not_boolean(table, column, python_value(other[0]))
        chosen: np.ndarray = values == float(wanted)
        return chosen
    conditions = [wanted] if isinstance(wanted, tuple) else wanted
    if not isinstance(conditions, list) or not conditions:
        raise label_condition_refused(table, column, wanted)
    meets = np.ones(len(values), dtype=bool)
    for condition in conditions:
        if not (isinstance(condition, tuple) and len(condition) == 2):
            raise label_condition_refused(table, column, wanted)
        operator, bound = condition
        compare = _COMPARISONS.get(operator) if isinstance(operator, str) else None
        if compare is None or not _is_number(bound):
            raise label_condition_refused(table, column, wanted)
        with np.errstate(invalid="ignore"):
            meets &= compare(values, float(bound))
    return meets


def _unequal(values: np.ndarray, bound: float) -> np.ndarray:
    """``!=`` as the other comparisons are: false at a null."""
    unequal: np.ndarray = (values != bound) & ~np.isnan(values)
    return unequal


# A comparison's operator as written in a condition.
_COMPARISONS: dict[str, Callable[[np.ndarray, float], np.ndarray]] = {
    "<": np.less,
    "<=": np.less_equal,
    ">": np.greater,
    ">=": np.greater_equal,
    "==": np.equal,
    "!=": _unequal,
}


def _is_number(value: Any) -> bool:
    return isinstance(value, int | float | np.integer | np.floating) and not isinstance(
        value, bool | np.bool_
    )


def horizon_count(horizon: Any, unit: str) -> int:
    """The horizon as a positive whole number of ``unit``."""
    value = duration_count(horizon, unit, "Label: horizon")
    if value <= 0:
        raise InputError(f"Label: horizon must be positive, got {horizon!r}")
    if value > np.iinfo(np.int64).max:
        raise duration_beyond_int64("Label: horizon", value, unit)
    return value
