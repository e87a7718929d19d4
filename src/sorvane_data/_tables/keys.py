"""Primary keys and node indices, both ways, many at a time.

The node index of a row is its position in its table. A table without a primary key is keyed by
that position; otherwise its keys (integers or strings) are kept in row order, and a lookup goes
through one of three structures, built on first use:

- dense integers (keys within a range at most about twice the number of rows, such as ids
  0 .. n - 1 or 1 .. n): a table from key - smallest key to node index, one gather per lookup;
- other integers: the keys sorted once, and a binary search per looked-up key;
- strings (``Strings``, UTF-8 bytes and offsets, or a unicode array read in place): the
  compiled key table (``StringKeyTable``), a hash table of the keys that a column of strings
  is joined against on several threads, each found key's bytes compared with the looked-up
  key's, so the result is exact.

``_StringTable`` is the same lookup in vectorised NumPy (the hashes sorted once with a table of
where each run of leading bits starts; hashes that collide among the keys drawn again with
another seed): the reference that the compiled table's results are held to.
"""

from typing import Any

import numpy as np

from .. import _native
from .._errors import (
    InputError,
    InputTypeError,
    MissingKeyError,
    OutOfRangeError,
    composite_key_not_a_tuple,
)
from . import composite
from .columns import as_array, string_nulls
from .strings import Strings, WordBlock, from_numpy, from_strings
from .times import to_time
from .work import handles_signals, work_threads

__all__ = ["KeyIndex", "Keys", "StringKeyTable", "key_array", "python_value"]

Keys = np.ndarray | Strings


_INT64_MAX = np.iinfo(np.int64).max
# Floats hold every integer of smaller magnitude, and only some beyond it: there a float key may
# stand for any of several integers (2**53 + 1 reads as 2**53), so it names no key exactly.
_EXACT_FLOAT = 2.0**53


def key_array(values: np.ndarray | Strings, nulls: np.ndarray | None, where: str) -> Keys:
    """Keys as int64 or as ``Strings``; ``ValueError`` for any other dtype, and for any value
    that names no key exactly. Floats that hold whole numbers below 2**53 (an integer column
    with nulls, as pandas stores it) become int64; the values at ``nulls`` are not looked at."""
    if isinstance(values, Strings):
        return values
    kind = values.dtype.kind
    if kind == "f":
        return _float_keys(values, nulls, where)
    if kind == "i":
        return values.astype(np.int64, copy=False)
    if kind == "u":
        if values.size and values.max() > _INT64_MAX:
            i = int(np.argmax(values > _INT64_MAX))
            raise InputError(
                f"{where}: row {i} = {values[i]} does not fit int64; keys are int64 integers or "
                "strings (convert larger unsigned ids with .astype(str))"
            )
        return values.astype(np.int64, copy=False)
    if kind == "U":
        return Strings.of_unicode(values)
    if kind == "T":  # variable-width strings, as ``Graph.keys`` gives them
        return from_strings(values.astype(object), nulls)
    if kind == "O":
        return _object_keys(values, nulls, where)
    if kind == "b":
        return values.astype(np.int64)
    raise InputError(
        f"{where}: keys of dtype {values.dtype} are not supported; give integers or strings"
    )


def _float_keys(values: np.ndarray, nulls: np.ndarray | None, where: str) -> np.ndarray:
    whole = np.where(nulls, 0, values) if nulls is not None else values
    with np.errstate(invalid="ignore"):
        inexact = (np.floor(whole) != whole) | (np.abs(whole) >= _EXACT_FLOAT)
    if inexact.any():
        i = int(np.argmax(inexact))
        value = values[i]
        if np.floor(value) == value:
            raise InputError(
                f"{where}: row {i} = {value} is a float of 2**53 or more, which stands for "
                "several integers, so its key is not known; read the column as integers (pandas: "
                "dtype 'Int64' keeps nulls) or as strings"
            )
        raise InputError(
            f"{where}: row {i} = {value} is not a whole number; keys are integers or strings"
        )
    return whole.astype(np.int64)


_SEARCH_BLOCK = 1 << 20  # integer keys searched at a time, a short stretch between Ctrl-C checks

# What each Python object of a key column is: a string, an integer, a float, or anything else.
_STRING, _INTEGER, _FLOAT, _OTHER = 0, 1, 2, 3


def _object_kind(value: Any) -> int:
    if isinstance(value, str):
        return _STRING
    if isinstance(value, bool | np.bool_):
        return _OTHER  # True == 1 in Python: a key of one kind must not match the other's
    if isinstance(value, int | np.integer):
        return _INTEGER
    if isinstance(value, float | np.floating):
        return _FLOAT
    return _OTHER


def _object_keys(values: np.ndarray, nulls: np.ndarray | None, where: str) -> Keys:
    """Python objects: all strings, or all numbers that are integers (a pandas column of dtype
    object), each value checked."""
    kinds = np.frompyfunc(_object_kind, 1, 1)(values).astype(np.int8)
    if nulls is not None:
        kinds[nulls] = -1
    present = np.flatnonzero(kinds >= 0)
    if not present.size:
        return np.zeros(len(values), dtype=np.int64)
    first = int(present[0])
    other = kinds == _OTHER
    if other.any():
        i = int(np.argmax(other))
        raise InputError(
            f"{where}: row {i} = {values[i]!r} ({type(values[i]).__name__}) is neither an "
            "integer nor a string; keys are integers or strings (convert the column with "
            ".astype(str) or to numbers first)"
        )
    strings = kinds == _STRING
    if kinds[first] == _STRING:
        # Not all strings: the conversion's own check names the first other value.
        return (
            from_strings(values, nulls)
            if strings[present].all()
            else from_numpy(values, nulls, where)
        )
    if strings.any():
        row = int(np.argmax(strings))
        raise InputError(
            f"{where}: row {row} = {values[row]!r} is a string, but the column holds numbers "
            "elsewhere; keys of one column are all integers or all strings (convert with "
            ".astype(str) or to numbers first)"
        )
    filled = values if nulls is None else np.where(nulls, 0, values)
    if (kinds == _FLOAT).any():
        return _float_keys(filled.astype(np.float64), nulls, where)
    try:
        return filled.astype(np.int64)
    except OverflowError:
        fits = np.frompyfunc(lambda v: -_INT64_MAX - 1 <= v <= _INT64_MAX, 1, 1)(filled)
        row = int(np.argmin(fits.astype(bool)))
        raise InputError(
            f"{where}: row {row} = {filled[row]!r} does not fit int64; keys are int64 integers or "
            "strings (convert larger ids with .astype(str))"
        ) from None


def _time_part(values: np.ndarray, zoned: bool, where: str) -> np.ndarray:
    """Datetimes looked up in a time part of a composite key, as its nanoseconds; datetimes
    of the other kind (zoned for a naive key, or naive for a zoned one) are refused."""
    try:
        return to_time(list(values), "ns", zoned)
    except ValueError as error:
        raise MissingKeyError(f"{where}: {error}") from None


def python_value(value: Any) -> Any:
    """An element of an array as the Python value it stands for (a ``StringDType`` array's is
    a ``str`` already), for a message."""
    return value.item() if isinstance(value, np.generic) else value


def kind_of(keys: Keys | None) -> str:
    """ "strings" or "integers" (row positions are integers too)."""
    return "strings" if isinstance(keys, Strings) else "integers"


def _report_repeat(key_at: Any, order: np.ndarray, repeats: np.ndarray, where: str) -> None:
    # The first row in table order that repeats a key; within a run of equal keys the stable
    # order keeps rows ascending, so its predecessor in the run is the row it repeats.
    at = repeats[np.argmin(order[repeats])]
    _duplicate_key(key_at, int(order[at]), int(order[at - 1]), where)


def _duplicate_key(key_at: Any, row: int, earlier: int, where: str) -> None:
    value = key_at(np.array([row]))
    key = value[0] if isinstance(value, list) else python_value(np.asarray(value)[0])
    raise InputError(
        f"{where}: duplicate key {key!r} in rows {earlier} and {row}; a primary key must be unique"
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


class StringKeyTable:
    """Node index by string key, compiled: a hash table of the keys, built on several threads
    and joined against a column of strings on several, without the interpreter lock; Ctrl-C on
    the main thread ends either between chunks of a few milliseconds."""

    def __init__(self, keys: Strings) -> None:
        self.keys = keys
        self._table = _native.StringKeys(keys.native_column(), work_threads(), handles_signals())

    @property
    def first_repeat(self) -> tuple[int, int] | None:
        """(row, earlier): the first row whose key an earlier row holds, and the first row
        that holds it; None when every key is unique."""
        repeat: tuple[int, int] | None = self._table.first_repeat()
        return repeat

    def lookup(self, query: Strings) -> np.ndarray:
        """The node index of each string of ``query``, -1 where no key is it (int64)."""
        found: np.ndarray = self._table.lookup(
            query.native_column(), work_threads(), handles_signals()
        )
        return found


class _StringTable:
    """Node index by string key: hashes sorted, and where each run of leading bits starts."""

    def __init__(self, keys: Strings) -> None:
        count = len(keys)
        for seed in range(8):
            hashes = keys.hashes(seed)
            order = np.argsort(hashes, kind="stable")
            ordered = hashes[order]
            same = np.flatnonzero(ordered[1:] == ordered[:-1])
            equal = keys.equal(order[same], keys, order[same + 1])
            if equal.all():
                break  # no two different keys share a hash: a hash names one key
        else:  # eight collisions in a row: not a hash's doing
            raise RuntimeError("string keys: no hash seed without collisions")
        keys.keep_words()
        self.keys, self.seed, self.order = keys, seed, order
        self.repeats = same + 1  # positions in ``ordered`` whose key repeats the one before
        # Each hash beside its node index, as one 16-byte item: a lookup gathers both at once
        # (one cache miss, and a 1-D gather, several times faster than one of 2-D rows).
        pairs = np.stack([ordered, order.astype(np.uint64)], axis=1)
        self.entries = pairs.view("V16").reshape(count)
        # About four buckets per key: most keys are alone in theirs, found by one gather.
        self.bits = max(int(4 * count).bit_length(), 1)
        leading = (ordered >> np.uint64(64 - self.bits)).astype(np.int64)
        starts = np.searchsorted(leading, np.arange((1 << self.bits) + 1))
        self.starts = starts.astype(np.int32) if count < 2**31 else starts

    def lookup(self, query: Strings) -> np.ndarray:
        # A block of queries at a time, each read once: hashed, found, and compared while its
        # words are in cache.
        found = np.full(len(query), -1, dtype=np.int64)
        for positions, block in query.blocks():
            found[positions] = self._find(block)
        return found

    def _find(self, block: WordBlock) -> np.ndarray:
        hashes = block.hashes(self.seed)
        bucket = (hashes >> np.uint64(64 - self.bits)).astype(np.int64)
        at = self.starts[bucket].astype(np.int64)
        end = self.starts[bucket + 1]
        found = np.full(len(hashes), -1, dtype=np.int64)
        # The keys of a bucket are in hash order; most buckets hold one key at most, and the
        # crowded few are walked a key at a time (a bucket holds a handful at most).
        look = np.flatnonzero(at < end)
        while look.size:
            entry = np.take(self.entries, at[look]).view(np.uint64).reshape(len(look), 2)
            same = entry[:, 0] == hashes[look]
            found[look[same]] = entry[same, 1].astype(np.int64)
            look = look[~same & (entry[:, 0] < hashes[look])]
            at[look] += 1
            look = look[at[look] < end[look]]
        positions = np.flatnonzero(found >= 0)
        match = block.equal(positions, self.keys, found[positions])
        found[positions[~match]] = -1
        return found


class KeyIndex:
    """Key -> node index and back for one node type of ``num_nodes`` nodes. ``keys`` is None for a
    table keyed by row position; string keys may come as ``Strings`` or as a unicode array.
    ``parts`` names the (column, kind) of each part of a composite key, whose keys are then
    the encoded strings of ``composite``; lookups take and give tuples of the parts."""

    def __init__(
        self, keys: Keys | None, num_nodes: int, parts: list[composite.KeyPart] | None = None
    ) -> None:
        self._keys = keys
        self.parts = parts
        self.num_nodes = num_nodes
        self._order: np.ndarray | None = None
        self._ordered: np.ndarray | None = None
        self._dense: tuple[int, np.ndarray] | None = None
        self._strings: StringKeyTable | None = None
        self._identity = keys is None
        self._built = keys is None

    @property
    def keys(self) -> Keys | None:
        """The keys in node order: int64, ``Strings``, or None for position keys."""
        if isinstance(self._keys, np.ndarray) and self._keys.dtype.kind == "U":
            # Unicode keys (a graph directory of version 1), converted when first needed, so
            # that opening it still reads no key.
            self._keys = from_numpy(self._keys, None, "keys")
        return self._keys

    @property
    def kind(self) -> str:
        return kind_of(self.keys)

    def _build(self) -> None:
        if isinstance(self.keys, Strings):
            self._strings = StringKeyTable(self.keys)
            self._built = True
            return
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
            self._ordered = self.keys[self._order]
        self._built = True

    def check_unique(self, where: str) -> None:
        """Raises ``ValueError`` naming the first row whose key repeats an earlier row's key."""
        if not self._built:
            self._build()
        if self._strings is not None:
            repeat = self._strings.first_repeat
            if repeat is not None:
                _duplicate_key(self._key_values, *repeat, where)
            return
        if self._order is None or self.keys is None:
            return  # position keys, or a dense table, which holds each key once
        assert isinstance(self.keys, np.ndarray)
        assert self._ordered is not None
        ordered = self._ordered
        repeats = np.flatnonzero(ordered[1:] == ordered[:-1]) + 1
        if repeats.size:
            _report_repeat(self.keys.__getitem__, self._order, repeats, where)

    def _key_values(self, rows: np.ndarray) -> np.ndarray | list[tuple[Any, ...]]:
        """The string keys of ``rows`` as they were given: tuples for a composite key."""
        assert isinstance(self.keys, Strings)
        taken = self.keys.take(rows)
        if self.parts is None:
            return taken
        return composite.as_tuples(composite.decode(taken, self.parts), self.parts)

    def lookup(self, keys: Keys) -> np.ndarray:
        """The node index of each key, -1 where no node has it. ``keys`` is int64 or
        ``Strings``. The result may be ``keys`` itself (keys that are node indices): do not
        write to it."""
        if not self._built:
            self._build()
        if kind_of(keys) != self.kind:
            return np.full(len(keys), -1, dtype=np.int64)
        if isinstance(keys, Strings):
            assert self._strings is not None
            return self._strings.lookup(keys)
        if self._identity or self._dense is not None:
            low, table = (0, None) if self._identity else self._dense  # type: ignore[misc]
            high = low + (self.num_nodes if table is None else len(table)) - 1
            # min and max stream; masks of the keys inside would be written and read again.
            if keys.size and (keys.min() < low or keys.max() > high):
                inside = (keys >= low) & (keys <= high)
                found = np.full(len(keys), -1, dtype=np.int64)
                found[inside] = self._gather(keys[inside], low, table)
                return found
            return self._gather(keys, low, table)
        assert self._order is not None and self._ordered is not None
        found = np.full(len(keys), -1, dtype=np.int64)
        if not self.num_nodes:
            return found
        # A block at a time: one search of 10M keys would hold off Ctrl-C for seconds.
        for start in range(0, len(keys), _SEARCH_BLOCK):
            block = keys[start : start + _SEARCH_BLOCK]
            at = np.minimum(np.searchsorted(self._ordered, block), self.num_nodes - 1)
            hit = self._ordered[at] == block
            found[start : start + len(block)][hit] = self._order[at[hit]]
        return found

    @staticmethod
    def _gather(keys: np.ndarray, low: int, table: np.ndarray | None) -> np.ndarray:
        if table is None:
            return keys
        gathered: np.ndarray = table[keys - low] if low else table[keys]
        return gathered

    def index_of(self, keys: Any, node_type: str) -> np.ndarray:
        """Node indices of ``keys`` (an array, a sequence or a scalar; for a composite key a
        tuple of its parts or a list of such tuples), as a 1-D array; ``KeyError`` naming the
        first key that no node has."""
        if self.parts is not None:
            return self._composite_index_of(keys, node_type)
        array = np.atleast_1d(as_array(keys))
        if array.dtype.kind == "T" and string_nulls(array) is not None:
            array = array.astype(object)  # its missing entries are None or NaN: no key's value
        # Floats of whole numbers too: pandas keeps a column of integer keys with nulls so, and
        # the build reads such foreign keys.
        if array.dtype.kind not in "iufUTO" and array.size:
            raise MissingKeyError(f"{node_type!r} has no key of dtype {array.dtype}")
        # Unsigned keys beyond int64 are no key of any node (keys are int64), not a wrap-around.
        beyond = array > _INT64_MAX if array.dtype.kind == "u" else None
        try:
            query = key_array(
                array if beyond is None else np.where(beyond, 0, array),
                None,
                f"keys of {node_type!r}",
            )
        except ValueError as error:
            raise MissingKeyError(str(error)) from None
        found = self.lookup(query)
        if beyond is not None and beyond.any():
            found = np.where(beyond, -1, found)
        if (found < 0).any():
            i = int(np.argmax(found < 0))
            key = python_value(array[i])
            raise MissingKeyError(f"{node_type!r} has no node with key {key!r} (position {i})")
        return found

    def _composite_index_of(self, keys: Any, node_type: str) -> np.ndarray:
        assert self.parts is not None
        columns = [column for column, _ in self.parts]
        one = isinstance(keys, tuple) and not any(isinstance(k, tuple) for k in keys)
        rows = [keys] if one else list(keys) if isinstance(keys, list | np.ndarray) else None
        if rows is None:
            raise composite_key_not_a_tuple(node_type, columns, keys)
        for row in rows:
            if not isinstance(row, tuple | list | np.ndarray) or len(row) != len(columns):
                raise composite_key_not_a_tuple(node_type, columns, row)
        table = np.empty((len(rows), len(columns)), dtype=object)
        table[:] = rows if rows else table
        found = np.full(len(rows), -1, dtype=np.int64)
        parts: list[Keys] = []
        matches = np.ones(len(rows), dtype=bool)
        for j, (column, kind) in enumerate(self.parts):
            values = table[:, j]
            where = f"keys of {node_type!r}, column {column!r}"
            if kind in composite.TIMES:
                parts.append(_time_part(values, kind == "zoned times", where))
                continue
            # A value of another kind than the part's names no key; the rest are looked up.
            kinds = np.frompyfunc(_object_kind, 1, 1)(values).astype(np.int8)
            right = kinds == (_STRING if kind == "strings" else _INTEGER)
            matches &= right
            filled = np.where(right, values, "" if kind == "strings" else 0)
            parts.append(key_array(filled, None, where))
        if len(rows):
            found = self.lookup(composite.encode(parts, [kind for _, kind in self.parts]))
            found[~matches] = -1
        if (found < 0).any():
            i = int(np.argmax(found < 0))
            key = tuple(python_value(v) for v in table[i])
            raise MissingKeyError(f"{node_type!r} has no node with key {key!r} (position {i})")
        return found

    def key_array(self) -> np.ndarray | None:
        """Every key in node order, as int64 or unicode; None for position keys (a composite
        key's encoded strings)."""
        if isinstance(self.keys, Strings):
            return self.keys.take(np.arange(self.num_nodes))
        return self.keys

    def key_of(self, indices: Any, node_type: str) -> np.ndarray:
        """The keys of node ``indices``; ``IndexError`` for an index out of range."""
        array = np.atleast_1d(np.asarray(indices))
        if array.dtype.kind not in "iu" and array.size:
            raise InputTypeError(
                f"node indices of {node_type!r} must be integers, got {array.dtype}"
            )
        array = array.astype(np.int64)
        bad = (array < 0) | (array >= self.num_nodes)
        if bad.any():
            i = int(np.argmax(bad))
            raise OutOfRangeError(
                f"{node_type!r} has {self.num_nodes} nodes; index {array[i]} (position {i}) is out "
                "of range"
            )
        if self.keys is None:
            return array
        if isinstance(self.keys, Strings):
            return self.keys.take(array)
        keys: np.ndarray = self.keys[array]
        return keys
