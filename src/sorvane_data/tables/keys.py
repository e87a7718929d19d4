"""Primary keys and node indices, both ways, many at a time.

The node index of a row is its position in its table. A table without a primary key is keyed by
that position; otherwise its keys (integers or strings) are kept in row order, and a lookup goes
through one of two structures, built on first use:

- dense integers (keys within a range at most about twice the number of rows, such as ids
  0 .. n - 1 or 1 .. n): a table from key - smallest key to node index, one gather per lookup;
- anything else: the keys sorted once, and a binary search per looked-up key.
"""

from typing import Any

import numpy as np

__all__ = ["KeyIndex", "key_array"]


def key_array(values: np.ndarray, nulls: np.ndarray | None, where: str) -> np.ndarray:
    """Keys as int64 or as fixed-width unicode; ``ValueError`` for any other dtype. Floats that
    hold whole numbers (an integer column with nulls, as pandas stores it) become int64; the
    values at ``nulls`` are not looked at."""
    kind = values.dtype.kind
    if kind == "f":
        whole = np.where(np.isnan(values), 0, values) if nulls is not None else values
        if whole.size and not (
            np.all(np.floor(whole) == whole) and np.all(np.abs(whole) < 2.0**63)
        ):
            i = int(np.argmax((np.floor(whole) != whole) | (np.abs(whole) >= 2.0**63)))
            raise ValueError(
                f"{where}: row {i} = {values[i]} is not a whole number; keys are "
                "integers or strings"
            )
        return whole.astype(np.int64)
    if kind == "i" or (
        kind == "u" and (values.size == 0 or values.max() <= np.iinfo(np.int64).max)
    ):
        return values.astype(np.int64, copy=False)
    if kind == "U":
        return values
    if kind == "b":
        return values.astype(np.int64)
    raise ValueError(
        f"{where}: keys of dtype {values.dtype} are not supported; give integers or strings"
    )


def _report_repeat(keys: np.ndarray, order: np.ndarray, repeats: np.ndarray, where: str) -> None:
    # The first row in table order that repeats a key; within a run of equal keys the stable
    # order keeps rows ascending, so its predecessor in the run is the row it repeats.
    at = repeats[np.argmin(order[repeats])]
    row, earlier = int(order[at]), int(order[at - 1])
    raise ValueError(
        f"{where}: duplicate key {keys[row].item()!r} in rows {earlier} and {row}; a primary key "
        "must be unique"
    )


def _dense_range(keys: np.ndarray) -> tuple[int, int] | None:
    if keys.dtype.kind != "i" or keys.size == 0:
        return None
    low, high = int(keys.min()), int(keys.max())
    return (low, high) if high - low < 2 * keys.size + 1024 else None


def _dense_table(keys: np.ndarray) -> np.ndarray | None:
    """The node index of each key - smallest key (-1: no such key) when the keys are dense and
    unique; None otherwise."""
    span = _dense_range(keys)
    if span is None:
        return None
    low, high = span
    table = np.full(high - low + 1, -1, dtype=np.int64)
    table[keys - low] = np.arange(keys.size, dtype=np.int64)
    if np.count_nonzero(table >= 0) != keys.size:
        return None  # a key repeats; the sorted path finds and reports it
    return table


class KeyIndex:
    """Key -> node index and back for one node type of ``num_nodes`` nodes. ``keys`` is None for a
    table keyed by row position."""

    def __init__(self, keys: np.ndarray | None, num_nodes: int) -> None:
        self.keys = keys
        self.num_nodes = num_nodes
        self._order: np.ndarray | None = None
        self._dense: tuple[int, np.ndarray] | None = None
        self._identity = keys is None
        self._built = keys is None

    def _build(self) -> None:
        assert self.keys is not None
        span = _dense_range(self.keys)
        table = None if span is None else _dense_table(self.keys)
        if span is not None and table is not None:
            self._dense = (span[0], table)
            # Keys 0 .. n - 1 in row order, as ids often are: each key is its node index.
            self._identity = span == (0, self.num_nodes - 1) and bool(
                (self.keys == np.arange(self.num_nodes)).all()
            )
        else:
            self._order = np.argsort(self.keys, kind="stable")
        self._built = True

    def check_unique(self, where: str) -> None:
        """Raises ``ValueError`` naming the first row whose key repeats an earlier row's key."""
        if not self._built:
            self._build()
        if self._order is None or self.keys is None:
            return  # position keys, or a dense table, which holds each key once
        ordered = self.keys[self._order]
        repeats = np.flatnonzero(ordered[1:] == ordered[:-1]) + 1
        if repeats.size:
            _report_repeat(self.keys, self._order, repeats, where)

    def lookup(self, keys: np.ndarray) -> np.ndarray:
        """The node index of each key, -1 where no node has it. ``keys`` is int64 or unicode. The
        result may be ``keys`` itself (keys that are node indices): do not write to it."""
        if not self._built:
            self._build()
        if self.keys is not None and (keys.dtype.kind == "U") != (self.keys.dtype.kind == "U"):
            return np.full(len(keys), -1, dtype=np.int64)
        if self._identity or self._dense is not None:
            if keys.dtype.kind != "i":
                return np.full(len(keys), -1, dtype=np.int64)
            low, table = (0, None) if self._identity else self._dense  # type: ignore[misc]
            high = low + (self.num_nodes if table is None else len(table)) - 1
            # min and max stream; masks of the keys inside would be written and read again.
            if keys.size and (keys.min() < low or keys.max() > high):
                inside = (keys >= low) & (keys <= high)
                found = np.full(len(keys), -1, dtype=np.int64)
                found[inside] = self._gather(keys[inside], low, table)
                return found
            return self._gather(keys, low, table)
        assert self._order is not None and self.keys is not None
        ordered = self.keys[self._order]
        at: np.ndarray = np.searchsorted(ordered, keys)
        hit: np.ndarray = at < len(ordered)
        at[~hit] = 0
        if len(ordered):
            hit &= ordered[at] == keys
        index: np.ndarray = np.where(hit, self._order[at], -1)
        return index

    @staticmethod
    def _gather(keys: np.ndarray, low: int, table: np.ndarray | None) -> np.ndarray:
        if table is None:
            return keys
        gathered: np.ndarray = table[keys - low] if low else table[keys]
        return gathered

    def index_of(self, keys: Any, node_type: str) -> np.ndarray:
        """Node indices of ``keys`` (an array, a sequence or a scalar), as a 1-D array;
        ``KeyError`` naming the first key that no node has."""
        array = np.atleast_1d(np.asarray(keys))
        if array.dtype.kind == "O" and all(isinstance(k, str) for k in array):
            array = array.astype(str)
        if array.dtype.kind not in "iuU" and array.size:
            raise KeyError(f"{node_type!r} has no key of dtype {array.dtype}")
        found = self.lookup(array.astype(np.int64) if array.dtype.kind == "u" else array)
        if (found < 0).any():
            i = int(np.argmax(found < 0))
            raise KeyError(f"{node_type!r} has no node with key {array[i].item()!r} (position {i})")
        return found

    def key_of(self, indices: Any, node_type: str) -> np.ndarray:
        """The keys of node ``indices``; ``IndexError`` for an index out of range."""
        array = np.atleast_1d(np.asarray(indices))
        if array.dtype.kind not in "iu" and array.size:
            raise TypeError(f"node indices of {node_type!r} must be integers, got {array.dtype}")
        array = array.astype(np.int64)
        bad = (array < 0) | (array >= self.num_nodes)
        if bad.any():
            i = int(np.argmax(bad))
            raise IndexError(
                f"{node_type!r} has {self.num_nodes} nodes; index {array[i]} (position {i}) is out "
                "of range"
            )
        return array if self.keys is None else self.keys[array]
