"""The full check of a graph's arrays, O(edges), to run once before sampling: the sampler itself
only compares the two ends of each range it searches. Only NumPy is needed."""

from collections.abc import Mapping, Sequence

import numpy as np

from .._errors import InputError
from .._types import edge_type_key

__all__ = ["check_graph", "checked_edge_times"]


def _node_counts(
    node_time: Mapping[str, np.ndarray], num_nodes: Mapping[str, int] | None
) -> dict[str, int]:
    counts = {name: len(times) for name, times in node_time.items()}
    for name, count in (num_nodes or {}).items():
        if name in counts and counts[name] != count:
            raise InputError(
                f"num_nodes[{name!r}] = {count} but node_time[{name!r}] has {counts[name]} entries"
            )
        counts[name] = int(count)
    return counts


def check_graph(
    edge_types: Sequence[tuple[str, str, str]],
    colptr: Mapping[str, np.ndarray],
    row: Mapping[str, np.ndarray],
    node_time: Mapping[str, np.ndarray],
    num_nodes: Mapping[str, int] | None = None,
) -> None:
    """Checks a graph's arrays in full before it is sampled; raises ``ValueError`` on the first
    fault, naming the edge-type key and the node.

    Takes the arguments of ``NeighborSampler`` (``edge_types``, ``colptr``, ``row``,
    ``node_time``) and, optionally, ``num_nodes``: the node count of types without timestamps
    (types with timestamps have ``len(node_time[type])`` nodes). For every edge type
    ``(neighbour, relation, expanded)`` it checks that

    - ``colptr`` starts at 0, is non-decreasing and ends at ``len(row)``, and has one entry more
      than the expanded type has nodes, when that count is known;
    - every ``row`` value is a node of the neighbour type: non-negative, and below its node count
      when known (the length of its timestamps);
    - when the neighbour type has timestamps, every neighbourhood is non-decreasing in its
      neighbours' timestamps.

    This is what the sampler cannot afford per call: it compares only the two ends of each range
    it searches, so a neighbourhood sorted by node index (what ``scipy.sparse``'s
    ``sort_indices()`` gives) passes it and silently yields neighbours after the seed time, and it
    does not know node counts. The cost is O(edges); run it once per graph.
    """
    checked_edge_times(edge_types, colptr, row, node_time, num_nodes)


def checked_edge_times(
    edge_types: Sequence[tuple[str, str, str]],
    colptr: Mapping[str, np.ndarray],
    row: Mapping[str, np.ndarray],
    node_time: Mapping[str, np.ndarray],
    num_nodes: Mapping[str, int] | None = None,
) -> dict[str, np.ndarray]:
    """``check_graph``, returning what its order check computes: per edge-type key whose
    neighbour type has timestamps and some node more than one neighbour, the neighbours'
    timestamps in edge order (``node_time[neighbour][row[key]]``, int64, one per row entry)."""
    edge_times: dict[str, np.ndarray] = {}
    counts = _node_counts(node_time, num_nodes)
    for edge_type in edge_types:
        neighbour, _, expanded = edge_type
        key = edge_type_key(edge_type)
        if key not in colptr or key not in row:
            raise InputError(f"{key}: no {'colptr' if key not in colptr else 'row'} array")
        ptr = np.asarray(colptr[key])
        nbr = np.asarray(row[key])
        if ptr.ndim != 1 or nbr.ndim != 1:
            raise InputError(f"{key}: colptr and row must be one-dimensional")
        _check_colptr(key, ptr, len(nbr), counts.get(expanded))
        times = node_time.get(neighbour)
        _check_row(key, ptr, nbr, neighbour, counts.get(neighbour))
        if times is not None:
            in_edge_order = _check_sorted(key, ptr, nbr, np.asarray(times))
            if in_edge_order is not None:
                edge_times[key] = in_edge_order
    return edge_times


def _node_of(ptr: np.ndarray, position: int) -> int:
    """The expanded node whose neighbourhood holds row position ``position``."""
    return int(np.searchsorted(ptr, position, side="right")) - 1


def _check_colptr(key: str, ptr: np.ndarray, num_row: int, count: int | None) -> None:
    if len(ptr) == 0:
        raise InputError(f"{key}: colptr is empty; it needs one entry per node plus one")
    if count is not None and len(ptr) != count + 1:
        raise InputError(
            f"{key}: colptr has {len(ptr)} entries but the expanded type has {count} nodes "
            f"(expected {count + 1} entries)"
        )
    if ptr[0] != 0:
        raise InputError(f"{key}: colptr[0] = {ptr[0]}, expected 0")
    drops = ptr[1:] < ptr[:-1]
    if drops.any():
        v = int(np.argmax(drops))
        raise InputError(
            f"{key}: colptr decreases at node {v}: colptr[{v}] = {ptr[v]} > "
            f"colptr[{v + 1}] = {ptr[v + 1]}"
        )
    if ptr[-1] != num_row:
        raise InputError(f"{key}: colptr ends at {ptr[-1]} but row has {num_row} entries")


def _check_row(
    key: str, ptr: np.ndarray, nbr: np.ndarray, neighbour: str, count: int | None
) -> None:
    if len(nbr) == 0:
        return
    bad = nbr < 0 if count is None else (nbr < 0) | (nbr >= count)
    if bad.any():
        p = int(np.argmax(bad))
        bound = "a node index" if count is None else f"in [0, {count})"
        raise InputError(
            f"{key}: neighbourhood of node {_node_of(ptr, p)} holds row[{p}] = {nbr[p]}, "
            f"not {bound} of type {neighbour!r}"
        )


def _check_sorted(
    key: str, ptr: np.ndarray, nbr: np.ndarray, times: np.ndarray
) -> np.ndarray | None:
    """The neighbours' timestamps in edge order, checked; None when no node has two
    neighbours."""
    # A neighbourhood of one neighbour is in order: an event's one entity, say.
    if len(nbr) < 2 or np.diff(ptr).max() <= 1:
        return None
    t: np.ndarray = np.ascontiguousarray(times[nbr], dtype=np.int64)
    descents = t[1:] < t[:-1]  # descents[p]: row[p + 1] is earlier than row[p]
    # A descent across the boundary between two neighbourhoods is allowed. Empty neighbourhoods
    # repeat a boundary, and the ends 0 and len(row) are no pair at all.
    starts = ptr[1:-1]
    starts = starts[(starts > 0) & (starts < len(nbr))]
    descents[starts - 1] = False
    if descents.any():
        p = int(np.argmax(descents))
        raise InputError(
            f"{key}: neighbourhood of node {_node_of(ptr, p)} is not sorted by the neighbours' "
            f"timestamps: row[{p}] = {nbr[p]} (time {t[p]}) comes before "
            f"row[{p + 1}] = {nbr[p + 1]} (time {t[p + 1]})"
        )
    return t
