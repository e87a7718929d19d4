"""A sample request by edge type and hop, checked against the graph and turned into the arrays
that ``NeighborSampler.sample`` takes.

Everything a request can get wrong is found here, when the dataset is made, rather than as a
batch that quietly holds nothing: an edge type that no hop reaches from the seeds (named the
wrong way round, or at the wrong hop), a window on nodes without times, a bound that counts no
time. Which edge types a hop reaches follows the sampler's own rule: hop 0 expands the seeds,
and hop ``h + 1`` the node types that hop ``h`` recorded.
"""

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from .._errors import InputTypeError, RequestError
from .._tables.durations import duration_count
from .._types import EdgeType, edge_type_key

__all__ = ["Request", "make_request"]

Window = tuple[int | None, int]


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
        raise InputTypeError(
            f"{argument}: an edge type is a (neighbour type, relation, expanded type) tuple, "
            f"got {edge_type!r}"
        )
    if name not in known:
        raise RequestError(
            f"{argument}: the graph has no edge type {edge_type!r}; its edge types are "
            + ", ".join(map(str, known.values()))
        )
    return known[name]


def _hops(per_edge_type: Mapping[EdgeType, list[Any]], argument: str, num_hops: int | None) -> int:
    for edge_type, hops in per_edge_type.items():
        if num_hops is None:
            num_hops = len(hops)
        elif len(hops) != num_hops:
            raise RequestError(
                f"{argument} for {edge_type} lists {len(hops)} hops, but the request has "
                f"{num_hops} hops: give one entry per hop for every edge type"
            )
    return num_hops or 0


_INT64 = np.iinfo(np.int64)


def _int64(value: int, argument: str, edge_type: EdgeType) -> int:
    if not _INT64.min <= value <= _INT64.max:
        raise RequestError(
            f"{argument} for {edge_type}: {value} does not fit a 64-bit integer "
            f"({_INT64.min} to {_INT64.max})"
        )
    return value


def _fanouts(values: Any, edge_type: EdgeType) -> list[int]:
    array = np.asarray(values)
    if array.ndim != 1 or (array.size and array.dtype.kind not in "iu"):
        raise RequestError(
            f"num_neighbors for {edge_type} must be a list of integers, one per hop; got {values!r}"
        )
    return [_int64(int(v), "num_neighbors", edge_type) for v in array]


def _window(values: Any, edge_type: EdgeType, unit: str) -> list[Window]:
    try:
        pairs = [(low, high) for low, high in values]
    except TypeError, ValueError:
        raise RequestError(
            f"time_windows for {edge_type} must list one (lower, upper) pair of offsets per hop, "
            f"in the graph's time unit (lower may be None); got {values!r}"
        ) from None
    rows: list[Window] = []
    for hop, (low, high) in enumerate(pairs):
        where = f"time_windows for {edge_type} at hop {hop}:"
        lower = None if low is None else _bound(low, unit, f"{where} the lower bound")
        upper = _bound(high, unit, f"{where} the upper bound")
        for bound in (lower, upper):
            if bound is not None:
                _int64(bound, "time_windows", edge_type)
        rows.append((lower, upper))
    return rows


def _bound(value: Any, unit: str, where: str) -> int:
    try:
        return duration_count(value, unit, where)
    except TypeError as error:
        raise RequestError(
            f"{error}; a lower bound may be None (no lower bound), an upper bound may not"
        ) from None
    except ValueError as error:
        raise RequestError(str(error)) from None


def make_request(
    graph: Any,
    seed_type: str,
    num_neighbors: Mapping[Any, Any] | Sequence[int] | None,
    time_windows: Mapping[Any, Any] | None = None,
    num_hops: int | None = None,
    *,
    timed: bool = True,
) -> Request:
    """The request for seeds of ``seed_type`` in ``graph``, checked against it.

    ``num_neighbors`` maps an edge type (its tuple, or its ``"a__b__c"`` key) to one fan-out per
    hop; a plain list applies to every edge type not in ``time_windows``. ``time_windows`` maps
    an edge type to one ``(lower, upper)`` pair per hop, offsets from the seed time: integers
    in the graph's time unit or timedeltas that are a whole number of it (``lower`` may be
    None). An edge type named by neither samples nothing (fan-out 0 at every hop). The request
    has as many hops as its longest list, and a shorter list takes nothing at the hops it
    lacks (fan-out 0, window (0, 0)), as the sampler reads a short fan-out array; with
    ``num_hops`` every list must have that many entries. ``timed`` says whether the
    seeds have seed times, which a window needs.

    Raises ``RequestError`` (a ``ValueError``) for an edge type given a non-zero fan-out or a
    window at hops none of which reaches it from the seeds, for a request of one or more hops
    that reaches no edge type at all, and for a window on nodes without times.
    """
    edge_types = graph.edge_types
    known: dict[str, EdgeType] = {edge_type_key(e): (e[0], e[1], e[2]) for e in edge_types}
    windows = {
        _edge_type_name(e, known, "time_windows"): _window(v, e, graph.time_unit)
        for e, v in (time_windows or {}).items()
    }
    named = isinstance(num_neighbors, Mapping)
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
        raise RequestError(
            f"{sorted(both)[0]} is in both num_neighbors and time_windows: an edge type is "
            "sampled either by fan-out or by time window"
        )
    if num_hops is None:
        hops = max([*map(len, fanouts.values()), *map(len, windows.values())], default=0)
    else:
        hops = _hops(fanouts, "num_neighbors", num_hops)
        hops = _hops(windows, "time_windows", hops)
    # Shorter lists take nothing at the hops they lack, as the sampler reads a short fan-out
    # array; a window row (0, 0) holds no time.
    fanouts = {e: [*v, *[0] * (hops - len(v))] for e, v in fanouts.items()}
    windows = {e: [*v, *[(0, 0)] * (hops - len(v))] for e, v in windows.items()}
    _check_windows(graph, windows, timed)
    _check_reach(seed_type, list(known.values()), fanouts, windows, hops, named)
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


def _check_windows(graph: Any, windows: dict[EdgeType, list[Window]], timed: bool) -> None:
    for edge_type in windows:
        if edge_type[0] not in graph.node_time:
            raise RequestError(
                f"time_windows: {edge_type} finds {edge_type[0]!r} nodes, which have no times, "
                "so no window can hold one; sample it by fan-out in num_neighbors instead"
            )
    if windows and not timed:
        raise RequestError(
            "time_windows: the seeds have no seed times (temporal=False, or a seed type without "
            "times and no time= given), so no window can hold a node; give seed times, or "
            "sample by fan-out in num_neighbors"
        )


def _active(
    edge_type: EdgeType,
    hop: int,
    fanouts: dict[EdgeType, list[int]],
    windows: dict[EdgeType, list[Window]],
) -> bool:
    """Whether the request asks ``edge_type`` for neighbours at ``hop``."""
    if edge_type in windows:
        low, high = windows[edge_type][hop]
        return low is None or low < high  # (lower, upper] holds nothing when lower >= upper
    return edge_type in fanouts and fanouts[edge_type][hop] != 0


def _check_reach(
    seed_type: str,
    edge_types: list[EdgeType],
    fanouts: dict[EdgeType, list[int]],
    windows: dict[EdgeType, list[Window]],
    hops: int,
    named: bool,
) -> None:
    """Refuses an edge type named with neighbours at hops none of which expands its type, and a
    request that reaches no edge type at all. The one-list shorthand of fan-outs (``named``
    false) names no edge type, so only the whole request can miss with it."""
    # frontiers[h]: the node types whose nodes hop h expands (first recorded at hop h - 1).
    frontiers = [{seed_type}]
    reached = False
    for hop in range(hops):
        recorded = {
            e[0] for e in edge_types if e[2] in frontiers[hop] and _active(e, hop, fanouts, windows)
        }
        reached = reached or bool(recorded)
        frontiers.append(recorded)
    given = (("num_neighbors", fanouts if named else {}), ("time_windows", windows))
    for argument, edge_types_given in given:
        for edge_type in edge_types_given:
            asked = [h for h in range(hops) if _active(edge_type, h, fanouts, windows)]
            if asked and not any(edge_type[2] in frontiers[h] for h in asked):
                raise RequestError(_unreached(argument, edge_type, asked, frontiers, edge_types))
    if hops and not reached:
        raise RequestError(
            f"the request reaches no edge type from the seeds of {seed_type!r}: no edge type "
            f"that expands {seed_type!r} is given neighbours at hop 0 (an edge type is "
            "(neighbour type, relation, expanded type)); for the seeds alone, give "
            "num_neighbors=[]"
        )


def _unreached(
    argument: str,
    edge_type: EdgeType,
    asked: list[int],
    frontiers: list[set[str]],
    edge_types: list[EdgeType],
) -> str:
    neighbour, _, expanded = edge_type
    at = [h for h in range(len(frontiers) - 1) if expanded in frontiers[h]]
    message = (
        f"{argument}: {edge_type} expands {expanded!r} nodes (an edge type is (neighbour type, "
        f"relation, expanded type)), which the request reaches at {_hops_text(at)}, so it "
        f"samples nothing at {_hops_text(asked)}, where it is given neighbours"
    )
    reverse = _reverse(edge_type, edge_types)
    if reverse is not None:
        would = [h for h in asked if neighbour in frontiers[h]]
        message += (
            f"; its reverse {reverse} would be reached at {_hops_text(would)}"
            if would
            else f"; its reverse {reverse} would not be reached there either"
        )
    return message


def _reverse(edge_type: EdgeType, edge_types: list[EdgeType]) -> EdgeType | None:
    """The edge type that joins the same two node types the other way: the one of the
    relation's ``rev_`` twin if the graph has it, else the first such."""
    neighbour, relation, expanded = edge_type
    twin = relation[4:] if relation.startswith("rev_") else f"rev_{relation}"
    opposite = [e for e in edge_types if e[0] == expanded and e[2] == neighbour]
    return next((e for e in opposite if e[1] == twin), opposite[0] if opposite else None)


def _hops_text(hops: list[int]) -> str:
    if not hops:
        return "no hop"
    return ("hop " if len(hops) == 1 else "hops ") + ", ".join(map(str, hops))
