"""A sample request by edge type and hop, checked against the graph and turned into the arrays
that ``NeighborSampler.sample`` takes."""

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from .._types import EdgeType, edge_type_key

__all__ = ["Request", "make_request"]


class Request:
    """``num_neighbors`` and ``sampling_time_offsets`` for every edge type of a graph, and the
    number of hops."""

    def __init__(
        self, num_neighbors: dict[str, np.ndarray], offsets: dict[str, np.ndarray], num_hops: int
    ) -> None:
        self.num_neighbors = num_neighbors
        self.sampling_time_offsets = offsets
        self.num_hops = num_hops


def _edge_type_name(edge_type: Any, known: dict[str, EdgeType], argument: str) -> EdgeType:
    if isinstance(edge_type, str):
        name = edge_type
    elif isinstance(edge_type, tuple) and len(edge_type) == 3:
        name = edge_type_key([str(part) for part in edge_type])
    else:
        raise TypeError(
            f"{argument}: an edge type is a (neighbour type, relation, expanded type) tuple, "
            f"got {edge_type!r}"
        )
    if name not in known:
        raise ValueError(
            f"{argument}: the graph has no edge type {edge_type!r}; its edge types are "
            + ", ".join(map(str, known.values()))
        )
    return known[name]


def _hops(per_edge_type: Mapping[EdgeType, list[Any]], argument: str, num_hops: int | None) -> int:
    for edge_type, hops in per_edge_type.items():
        if num_hops is None:
            num_hops = len(hops)
        elif len(hops) != num_hops:
            raise ValueError(
                f"{argument} for {edge_type} lists {len(hops)} hops, but the request has "
                f"{num_hops} hops: give one entry per hop for every edge type"
            )
    return num_hops or 0


_INT64 = np.iinfo(np.int64)


def _int64(value: int, argument: str, edge_type: EdgeType) -> int:
    if not _INT64.min <= value <= _INT64.max:
        raise ValueError(
            f"{argument} for {edge_type}: {value} does not fit a 64-bit integer "
            f"({_INT64.min} to {_INT64.max})"
        )
    return value


def _fanouts(values: Any, edge_type: EdgeType) -> list[int]:
    array = np.asarray(values)
    if array.ndim != 1 or (array.size and array.dtype.kind not in "iu"):
        raise ValueError(
            f"num_neighbors for {edge_type} must be a list of integers, one per hop; got {values!r}"
        )
    return [_int64(int(v), "num_neighbors", edge_type) for v in array]


def _offset(value: Any) -> int:
    # Integers only, as the sampler takes them: a float or a string would be truncated or read
    # on a guess, and True is no offset.
    if isinstance(value, bool | np.bool_) or not isinstance(value, int | np.integer):
        raise TypeError(value)
    return int(value)


def _window(values: Any, edge_type: EdgeType) -> list[tuple[int | None, int]]:
    try:
        rows = [(None if low is None else _offset(low), _offset(high)) for low, high in values]
    except TypeError, ValueError:
        raise ValueError(
            f"time_windows for {edge_type} must list one (lower, upper) pair of integer offsets "
            f"per hop, in the graph's time unit (lower may be None); got {values!r}"
        ) from None
    for row in rows:
        for bound in row:
            if bound is not None:
                _int64(bound, "time_windows", edge_type)
    return rows


def make_request(
    edge_types: Sequence[EdgeType],
    num_neighbors: Mapping[Any, Any] | Sequence[int] | None,
    time_windows: Mapping[Any, Any] | None = None,
    num_hops: int | None = None,
) -> Request:
    """The request for a graph whose edge types are ``edge_types``.

    ``num_neighbors`` maps an edge type (its tuple, or its ``"a__b__c"`` key) to one fan-out per
    hop; a plain list applies to every edge type not in ``time_windows``. ``time_windows`` maps
    an edge type to one ``(lower, upper)`` pair per hop, offsets from the seed time in the
    graph's time unit. An edge type named by neither samples nothing (fan-out 0 at every hop).
    Every list has ``num_hops`` entries (by default, as many as the first one).
    """
    known: dict[str, EdgeType] = {edge_type_key(e): (e[0], e[1], e[2]) for e in edge_types}
    windows = {
        _edge_type_name(e, known, "time_windows"): _window(v, e)
        for e, v in (time_windows or {}).items()
    }
    if num_neighbors is None:
        fanouts = {}
    elif isinstance(num_neighbors, Mapping):
        fanouts = {
            _edge_type_name(e, known, "num_neighbors"): _fanouts(v, e)
            for e, v in num_neighbors.items()
        }
    else:
        every = _fanouts(num_neighbors, ("every edge type",) * 3)
        fanouts = {e: every for e in known.values() if e not in windows}
    both = set(fanouts) & set(windows)
    if both:
        raise ValueError(
            f"{sorted(both)[0]} is in both num_neighbors and time_windows: an edge type is "
            "sampled either by fan-out or by time window"
        )
    hops = _hops(fanouts, "num_neighbors", num_hops)
    hops = _hops(windows, "time_windows", hops if fanouts or num_hops is not None else None)
    request_fanouts, request_windows = {}, {}
    for key, edge_type in known.items():
        if edge_type in windows:
            rows = windows[edge_type]
            dtype = object if any(low is None for low, _ in rows) else np.int64
            request_windows[key] = np.array(rows, dtype=dtype).reshape(len(rows), 2)
        else:
            fanout = fanouts.get(edge_type, [0] * hops)
            request_fanouts[key] = np.array(fanout, dtype=np.int64)
    return Request(request_fanouts, request_windows, hops)
