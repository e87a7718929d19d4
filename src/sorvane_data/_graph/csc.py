"""CSC arrays of a graph's edges, sorted by time.

A relational database becomes a sorvane graph with one node type per table. An event table
(purchases, visits, reviews: rows with a timestamp that reference other rows by foreign key) is a
node type of its own with its own timestamps, and each foreign-key column becomes two edge types:
entity -> its events and event -> its entity. Timestamps belong to nodes, and temporal sampling
compares a neighbour's timestamp with the seed time, so every neighbourhood must list its
neighbours in non-decreasing order of their timestamps.

- ``foreign_key_csc``: both directions of one foreign-key column.
- ``edges_to_csc``: the generic step underneath, any edge list grouped by destination and sorted
  by the source's timestamp.

``Database.build_graph`` builds on these, and ``check_graph`` (``check``) checks what they
made; they stay public for graphs that do not come from
tables. Only NumPy is needed.
"""

from typing import Any

import numpy as np

from .. import _native
from .._errors import InputError
from .._tables.work import handles_signals

__all__ = ["EventOrder", "edges_to_csc", "foreign_key_arrays", "foreign_key_csc"]

# Sorting packed int64 keys with np.sort is several times faster than np.argsort or np.lexsort of
# the same number of elements, so every ordering below is a sort of (major << bits | minor) keys
# whose low bits recover the permutation. Keys must stay non-negative: 63 bits.
_KEY_BITS = 63


def _bits(count: int) -> int:
    """Bits needed for the values 0 .. count - 1."""
    return max(int(count) - 1, 0).bit_length()


def _as_index(values: Any, name: str) -> np.ndarray:
    array = np.asarray(values)
    if array.ndim != 1:
        raise InputError(f"{name} must be one-dimensional, got shape {array.shape}")
    if array.size and not np.issubdtype(array.dtype, np.integer):
        raise InputError(f"{name} must hold integers, got dtype {array.dtype}")
    return np.ascontiguousarray(array, dtype=np.int64)


def _check_range(values: np.ndarray, bound: int, name: str, what: str) -> None:
    # min and max first: they stream, where a mask of the faults would be written and read again.
    if values.size == 0 or (values.min() >= 0 and values.max() < bound):
        return
    i = int(np.argmax((values < 0) | (values >= bound)))
    raise InputError(f"{name}[{i}] = {values[i]} is not a valid {what} index, in [0, {bound})")


def _order_by_time(time: np.ndarray, positions: np.ndarray | None = None) -> np.ndarray:
    """The node indices sorted by (time, node index). ``positions``, when given, holds
    0, 1, ..., at least ``len(time) - 1``: the node indices, not computed again."""
    n = len(time)
    if n == 0:
        return np.zeros(0, dtype=np.int64)
    index = np.arange(n, dtype=np.int64) if positions is None else positions[:n]
    index_bits = _bits(n)
    low, high = int(time.min()), int(time.max())
    if (high - low).bit_length() + index_bits <= _KEY_BITS:
        keys = time - low  # fits, so the int64 subtraction cannot overflow
    else:
        # Timestamps spread over too wide a range (nanoseconds over centuries, say): replace them
        # by their dense rank, which has the same order and fits in as many bits as there are nodes.
        keys = np.searchsorted(np.unique(time), time).astype(np.int64)
    if _bits(int(keys.max()) + 1) + index_bits > _KEY_BITS:  # some 2**31 nodes: no packed key fits
        return np.lexsort((index, keys))
    # In place: at tens of millions of entries every fresh temporary costs its page faults.
    keys <<= index_bits
    keys |= index
    keys.sort()
    keys &= (1 << index_bits) - 1
    order: np.ndarray = keys
    return order


def edges_to_csc(
    src: Any, dst: Any, num_dst: int, src_time: Any = None, num_src: int | None = None
) -> tuple[np.ndarray, np.ndarray]:
    """``colptr`` and ``row`` of the edges ``src[i] -> dst[i]``, grouped by destination.

    The destination is the expanded node: the neighbours of destination ``v`` are
    ``row[colptr[v]:colptr[v + 1]]``, source node indices. Each neighbourhood is sorted by the
    sources' timestamps ``src_time[src]`` (one timestamp per source node), ties by source index,
    so the result does not depend on the order of the edge list. Without ``src_time`` each
    neighbourhood is sorted by source index.

    ``num_dst`` is the number of destination nodes, including those without edges (they get an
    empty neighbourhood). ``num_src`` bounds the source indices; it defaults to
    ``len(src_time)``, or without timestamps to one more than the largest source index. Both
    results are C-contiguous int64 arrays, which the sampler reads in place. Raises
    ``ValueError`` for an index out of range or arrays of different lengths.
    """
    src = _as_index(src, "src")
    dst = _as_index(dst, "dst")
    if len(src) != len(dst):
        raise InputError(f"src and dst differ in length: {len(src)} and {len(dst)}")
    num_dst = int(num_dst)
    if num_dst < 0:
        raise InputError(f"num_dst must not be negative, got {num_dst}")
    if src_time is not None:
        src_time = _as_index(src_time, "src_time")
        if num_src is None:
            num_src = len(src_time)
        elif num_src != len(src_time):
            raise InputError(f"num_src = {num_src} but src_time has {len(src_time)} entries")
    elif num_src is None:
        num_src = int(src.max()) + 1 if len(src) else 0
    _check_range(src, num_src, "src", "source")
    _check_range(dst, num_dst, "dst", "destination")
    if src_time is None:
        return _group(src, dst, num_dst, num_src, None)
    order = _order_by_time(src_time)
    rank = np.empty(num_src, dtype=np.int64)
    rank[order] = np.arange(num_src, dtype=np.int64)
    return _group(rank[src], dst, num_dst, num_src, order)


def _group(
    minor: np.ndarray, dst: np.ndarray, num_dst: int, num_minor: int, order: np.ndarray | None
) -> tuple[np.ndarray, np.ndarray]:
    """Sorts the edges by (dst, minor); row holds order[minor] (minor itself without order).
    The packed keys are the one array of the edges' length made here: they become ``row``."""
    colptr = np.zeros(num_dst + 1, dtype=np.int64)
    minor_bits = _bits(num_minor)
    if len(dst) == 0:
        return colptr, np.zeros(0, dtype=np.int64)
    # Counted on the edge list as it is: the sorted keys would need their destinations shifted
    # out into a fresh array first.
    np.cumsum(np.bincount(dst, minlength=num_dst), out=colptr[1:])
    if _bits(num_dst) + minor_bits > _KEY_BITS:
        keys = minor[np.lexsort((minor, dst))]
    else:
        keys = dst << minor_bits
        keys |= minor
        keys.sort()
        keys &= (1 << minor_bits) - 1
    if order is not None:
        # Gathered into the keys themselves: each entry is read before it is overwritten, and
        # only mode "raise" makes np.take buffer its output (every key is in range).
        np.take(order, keys, out=keys, mode="clip")
    return colptr, keys


def foreign_key_csc(
    fk: Any, num_entities: int, event_time: Any = None
) -> tuple[tuple[np.ndarray, np.ndarray], tuple[np.ndarray, np.ndarray]]:
    """Both edge directions of a foreign-key column of an event table.

    Event ``i`` (a row of the event table) references entity ``fk[i]``. Returns two
    ``(colptr, row)`` pairs:

    - entity -> its events: expands entities, finds events. ``colptr`` has ``num_entities + 1``
      entries; the events of each entity are sorted by ``event_time`` (one timestamp per event),
      ties by event index. An entity without events has an empty neighbourhood. Its edge type is
      ``(event type, relation, entity type)``.
    - event -> its entity: expands events, finds the entity, one per event. Its edge type is
      ``(entity type, relation, event type)``.

    Without ``event_time`` the events of each entity are in event-index order.
    """
    original = fk
    fk = _as_index(fk, "fk")
    num_events = len(fk)
    if event_time is not None and len(event_time) != num_events:
        raise InputError(f"fk has {num_events} entries but event_time has {len(event_time)}")
    num_entities = int(num_entities)
    if num_entities < 0:
        raise InputError(f"num_entities must not be negative, got {num_entities}")
    _check_range(fk, num_entities, "fk", "entity")
    if np.may_share_memory(fk, original):
        fk = fk.copy()  # it becomes the reverse edge type's row, which must not be the caller's
    times = None if event_time is None else _as_index(event_time, "event_time")
    return foreign_key_arrays(fk, num_entities, EventOrder(num_events, times))


class EventOrder:
    """The events of one table, in time order: computed once per table and shared by all its
    foreign keys.

    ``order`` lists the event indices by (time, index); it is None without times, or when the
    events are in time order already (an event log appended as it happened), which saves a sort
    and lets each foreign key walk its events in index order. ``positions`` is
    0, 1, ..., ``count``, made on first use: the events' indices wherever they are needed, and
    the one ``colptr`` of every reverse edge type that all the events have, since at tens of
    millions of events each fresh array costs its page faults."""

    def __init__(self, count: int, event_time: np.ndarray | None = None) -> None:
        self.count = count
        self.order: np.ndarray | None = None
        self._positions: np.ndarray | None = None
        if event_time is not None and count > 1 and not (event_time[1:] >= event_time[:-1]).all():
            self.order = _order_by_time(event_time, self.positions[:count])

    @property
    def positions(self) -> np.ndarray:
        if self._positions is None:
            self._positions = np.arange(self.count + 1, dtype=np.int64)
        return self._positions


def foreign_key_arrays(
    fk: np.ndarray, num_entities: int, events: EventOrder, keep: np.ndarray | None = None
) -> tuple[tuple[np.ndarray, np.ndarray], tuple[np.ndarray, np.ndarray]]:
    """``foreign_key_csc`` on checked input: ``fk`` is int64 and in range wherever ``keep`` (a
    boolean mask of the events that have an entity; all of them when None) is set. ``fk`` is
    handed over: without ``keep`` it becomes the reverse edge type's ``row`` as it is, so it
    must be an array of the build's own, not the caller's."""
    num_events = len(fk)
    entities = fk if keep is None else fk[keep]
    # Each event's key (its index, or its time rank) is its own, so sorting by (entity, key) is a
    # stable counting sort by entity over the events walked in key order: compiled, it is a few
    # passes over the events where the sort of packed keys compares them.
    mask = None if keep is None else np.ascontiguousarray(keep, dtype=bool)
    to_events: tuple[np.ndarray, np.ndarray] = _native.group_events(
        fk, mask, events.order, num_entities, handles_signals()
    )
    if keep is None:
        to_entity = (events.positions, fk)
    else:
        colptr = np.zeros(num_events + 1, dtype=np.int64)
        np.cumsum(keep, out=colptr[1:])
        to_entity = (colptr, entities)
    return to_events, to_entity
