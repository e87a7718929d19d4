"""String keys as UTF-8 bytes and offsets, hashed and compared many at a time.

Fixed-width NumPy unicode spends 4 bytes per character of the longest key on every key (10M
UUIDs: 1.4 GB), sorts and searches by comparing those bytes, and cannot hold a key that ends
in "\\x00". ``Strings`` keeps the keys as Arrow does, one buffer of UTF-8 bytes and the offset
of each key in it (10M UUIDs: 440 MB), which an Arrow-backed column (pyarrow, polars, pandas'
string dtype) hands over without a copy. Keys are then hashed and compared eight bytes at a
time, in as many vectorised steps as the longest key has words: no Python call per key.
"""

from collections.abc import Iterator
from typing import Any

import numpy as np

from .. import _native
from .._errors import InputError
from .work import handles_signals, work_threads

__all__ = ["Strings", "WordBlock", "from_arrow", "from_numpy", "from_strings"]

_U64 = np.dtype("<u8")
_MULTIPLIER = np.uint64(0x9E3779B97F4A7C15)
_MIX = np.uint64(0xFF51AFD7ED558CCD)
_ALL = np.uint64(0xFFFFFFFFFFFFFFFF)
_BLOCK = 1 << 16  # strings hashed or compared at a time: their words stay in cache
_NO_BYTES = np.zeros(0, np.uint8)


class Strings:
    """``n`` strings: string ``i`` is the UTF-8 ``data[offsets[i]:offsets[i + 1]]``.

    ``data`` is uint8, ``offsets`` int64 of ``n + 1`` entries from 0; both may be read-only
    views of another's buffers (an Arrow column, a mapped file).
    """

    def __init__(self, data: np.ndarray, offsets: np.ndarray) -> None:
        self._data: np.ndarray | None = data
        self._offsets: np.ndarray | None = offsets
        # What the strings are read from until their bytes are needed (``_convert``): a
        # unicode array, or an Arrow string-view array.
        self._unicode: np.ndarray | None = None
        self._views: Any = None
        self._words: np.ndarray | None = None
        self._lengths: np.ndarray | None = None
        self._all_words: np.ndarray | None = None

    @classmethod
    def of_unicode(cls, values: np.ndarray) -> Strings:
        """The strings of a 1-D NumPy unicode array, read in place: its UTF-8 bytes are made
        when first needed, and a join reads the array itself. ``values`` must not change while
        these are in use (``owned`` makes them independent of it)."""
        strings = cls(np.zeros(0, np.uint8), np.zeros(1, np.int64))
        strings._data = strings._offsets = None
        strings._unicode = np.ascontiguousarray(values, dtype=values.dtype.newbyteorder("="))
        return strings

    @classmethod
    def of_arrow_views(cls, array: Any) -> Strings:
        """The strings of a pyarrow string-view array without nulls (as polars hands its strings
        over), read in place: their bytes and offsets are made when first needed, and a join
        reads the views themselves."""
        strings = cls(np.zeros(0, np.uint8), np.zeros(1, np.int64))
        strings._data = strings._offsets = None
        strings._views = array
        return strings

    def owned(self) -> Strings:
        """These strings independent of memory the caller may change: the UTF-8 of a unicode
        array made now (Arrow's memory does not change)."""
        if self._unicode is not None:
            self._convert()
        return self

    def _convert(self) -> None:
        if self._data is not None:
            return
        if self._unicode is not None:
            self._data, self._offsets = utf8_of_unicode(self._unicode)
            self._unicode = None
        else:
            import pyarrow as pa

            converted, _ = from_arrow(self._views.cast(pa.large_string()))
            self._data, self._offsets = converted.data, converted.offsets
            self._views = None

    @property
    def data(self) -> np.ndarray:
        """The strings' UTF-8 bytes, uint8."""
        self._convert()
        assert self._data is not None
        return self._data

    @property
    def offsets(self) -> np.ndarray:
        """Where each string starts in ``data``, int64 ``(n + 1,)``."""
        self._convert()
        assert self._offsets is not None
        return self._offsets

    def native_column(
        self,
    ) -> tuple[np.ndarray, np.ndarray] | tuple[np.ndarray, list[np.ndarray]] | np.ndarray:
        """The strings as the package's compiled module reads them: (bytes, offsets), the
        unicode array they were made of, or (Arrow string views, their data buffers)."""
        if self._unicode is not None:
            return self._unicode
        if self._views is not None:
            views, *buffers = self._views.buffers()[1:]
            start = self._views.offset * 16
            return (
                np.frombuffer(views, np.uint8)[start : start + 16 * len(self._views)],
                [np.frombuffer(b, np.uint8) if b is not None else _NO_BYTES for b in buffers],
            )
        assert self._data is not None and self._offsets is not None
        return self._data, self._offsets

    def __len__(self) -> int:
        if self._offsets is not None:
            return len(self._offsets) - 1
        return len(self._unicode if self._unicode is not None else self._views)

    @property
    def lengths(self) -> np.ndarray:
        """The byte length of each string, int64 ``(n,)``."""
        if self._lengths is None:
            self._lengths = np.diff(self.offsets)
        return self._lengths

    @property
    def nbytes(self) -> int:
        return int(self.data.nbytes + self.offsets.nbytes)

    def words(self) -> np.ndarray:
        """Every 8 bytes of ``data`` from every byte position, as one little-endian uint64 per
        position: an unaligned, overlapping view of ``data`` padded by 8 zero bytes."""
        if self._words is None:
            padded = np.zeros(len(self.data) + 8, dtype=np.uint8)
            padded[: len(self.data)] = self.data
            self._words = np.ndarray((len(self.data) + 1,), _U64, padded, 0, (1,))
        return self._words

    def _matrix(self, rows: np.ndarray, columns: int) -> np.ndarray:
        """The first ``columns`` words of the strings at ``rows``, zero past each string's end:
        uint64 ``(len(rows), columns)``."""
        lengths = self.lengths[rows]
        count = len(rows)
        first = int(rows[0]) if count else 0
        if (
            count
            and int(rows[-1]) - first + 1 == count
            and (lengths == lengths[0]).all()
            and (rows[1:] > rows[:-1]).all()
        ):
            # Consecutive strings of one length (UUIDs, hashes, fixed-format ids): their bytes
            # are a block of rows already, padded here to whole words.
            width = int(lengths[0])
            start = int(self.offsets[first])
            block = np.zeros((count, columns * 8), dtype=np.uint8)
            block[:, :width] = self.data[start : start + count * width].reshape(count, width)
            return block.view(_U64)
        words = self.words()
        starts = self.offsets[:-1][rows]
        matrix = np.empty((count, columns), dtype=_U64)
        one_length = count > 0 and bool((lengths == lengths[0]).all())
        for k in range(columns):
            remaining = lengths[:1] if one_length else lengths
            remaining = remaining - 8 * k
            # The bytes of the word that belong to the string; none once it has ended.
            bits = (np.clip(remaining, 0, 7) * 8).astype(np.uint64)
            keep = np.where(remaining >= 8, _ALL, (np.uint64(1) << bits) - np.uint64(1))
            # A string that has ended reads its last word again, and keeps none of it.
            at = starts + 8 * k if one_length else np.minimum(starts + 8 * k, len(words) - 1)
            np.bitwise_and(words[at], keep, out=matrix[:, k])
        return matrix

    def keep_words(self) -> None:
        """Keeps the words of every string in a matrix, when no string is much longer than the
        rest: comparisons with these strings then gather a row each (one cache miss), not a
        word each. For keys that many lookups compare with."""
        if self._all_words is not None or len(self) == 0:
            return
        words = (self.lengths + 7) // 8
        columns = int(words.max())
        if columns <= max(4, 2 * int(words.mean())):
            self._all_words = self._matrix(np.arange(len(self), dtype=np.int64), columns)

    def word_rows(self, rows: np.ndarray) -> np.ndarray:
        """The kept words (``keep_words``) of the strings at ``rows``, uint64 ``(len(rows), W)``:
        each row gathered as one item, several times faster than NumPy's gather of 2-D rows."""
        assert self._all_words is not None
        matrix = self._all_words
        items = matrix.view(f"V{matrix.shape[1] * 8}").reshape(len(matrix))
        rows_words: np.ndarray = np.take(items, rows).view(_U64)
        return rows_words.reshape(len(rows), matrix.shape[1])

    def _blocks(self, rows: np.ndarray) -> Iterator[tuple[np.ndarray, np.ndarray]]:
        """(positions into ``rows``, words per string there), a block of strings at a time;
        the few much longer strings come in blocks of their own, so that a block's matrix
        stays about as large as its bytes."""
        words = (self.lengths[rows] + 7) // 8
        cap = max(4, 2 * int(words.mean()) if len(words) else 0)
        long = words > cap
        groups = [np.flatnonzero(~long), np.flatnonzero(long)] if long.any() else [None]
        for group in groups:
            count = len(rows) if group is None else len(group)
            step = _BLOCK if group is None or group is groups[0] else 1
            for start in range(0, count, step):
                positions = (
                    np.arange(start, min(start + step, count))
                    if group is None
                    else group[start : start + step]
                )
                yield positions, words[positions]

    def hashes(self, seed: int = 0) -> np.ndarray:
        """A 64-bit hash of each string (uint64, ``(n,)``); equal strings, equal hashes."""
        h = np.empty(len(self), dtype=np.uint64)
        for positions, block in self.blocks():
            h[positions] = block.hashes(seed)
        return h

    def blocks(self) -> Iterator[tuple[np.ndarray, WordBlock]]:
        """(row numbers, their words) a block of strings at a time."""
        rows = np.arange(len(self), dtype=np.int64)
        for positions, words in self._blocks(rows):
            columns = int(words.max()) if len(words) else 0
            yield (
                positions,
                WordBlock(self._matrix(positions, columns), self.lengths[positions], words),
            )

    def equal(self, rows: np.ndarray, other: Strings, other_rows: np.ndarray) -> np.ndarray:
        """Whether ``self[rows[i]] == other[other_rows[i]]``, for each ``i`` (bool)."""
        same: np.ndarray = self.lengths[rows] == other.lengths[other_rows]
        # Strings of equal length, padded alike: equal exactly when all their words are.
        pairs = np.flatnonzero(same)
        for positions, words in self._blocks(rows[pairs]):
            columns = int(words.max()) if len(words) else 0
            mine = self._matrix(rows[pairs[positions]], columns)
            theirs = (
                other.word_rows(other_rows[pairs[positions]])[:, :columns]
                if other._all_words is not None
                else other._matrix(other_rows[pairs[positions]], columns)
            )
            same[pairs[positions]] = (mine == theirs).all(axis=1)
        return same

    def take(self, rows: np.ndarray) -> np.ndarray:
        """The strings at ``rows`` as a NumPy array of variable width (``StringDType``): each
        string as it is, trailing "\\x00" too, in the memory its own length takes."""
        rows = np.asarray(rows, dtype=np.int64)
        if self._unicode is not None:
            # A unicode array holds no string that ends in "\x00": its own strings are these.
            own: np.ndarray = self._unicode[rows].astype(np.dtypes.StringDType())
            return own
        try:
            import pyarrow as pa
        except ImportError:
            return self.take_unicode(rows).astype(np.dtypes.StringDType())
        arrow = pa.LargeStringArray.from_buffers(
            len(self), pa.py_buffer(self.offsets), pa.py_buffer(self.data)
        )
        picked: np.ndarray = arrow.take(pa.array(rows)).to_numpy(zero_copy_only=False)
        return picked.astype(np.dtypes.StringDType())

    def take_unicode(self, rows: np.ndarray) -> np.ndarray:
        """The strings at ``rows`` as a fixed-width NumPy unicode array, as far as it can hold
        them (trailing "\\x00" do not survive)."""
        rows = np.asarray(rows, dtype=np.int64)
        lengths = self.lengths[rows]
        columns = (int(lengths.max()) + 7) // 8 if len(rows) else 0
        if columns == 0:
            return np.zeros(len(rows), dtype="<U1")
        if self._all_words is not None:
            words = self.word_rows(rows)[:, :columns]
        else:
            words = self._matrix(rows, columns)
        # The words, zero past each string's end, are its bytes padded as NumPy pads "S".
        raw = np.ascontiguousarray(words).view(f"S{8 * columns}").reshape(len(rows))
        if int(np.max(raw.view(np.uint8))) < 0x80:
            # ASCII: a character per byte, so the longest string's bytes give the width.
            ascii_only: np.ndarray = raw.astype(f"U{int(lengths.max())}")
            return ascii_only
        decoded: np.ndarray = np.char.decode(raw, "utf-8", "surrogatepass")
        return decoded


def from_arrow(array: Any) -> tuple[Strings, np.ndarray | None]:
    """A pyarrow string array (any string type, chunked or not) as ``Strings`` without copying
    its bytes (string views without nulls read in place), and its null mask (None without
    nulls)."""
    import pyarrow as pa

    if isinstance(array, pa.ChunkedArray):
        array = array.combine_chunks() if array.num_chunks != 1 else array.chunk(0)
    if array.type == pa.string_view() and not array.null_count:
        return Strings.of_arrow_views(array), None
    if array.type != pa.large_string():
        array = array.cast(pa.large_string())
    nulls = array.is_null().to_numpy(zero_copy_only=False) if array.null_count else None
    _, offsets_buffer, data_buffer = array.buffers()
    offsets = np.frombuffer(offsets_buffer, np.int64, len(array) + 1, array.offset * 8)
    data = (
        np.frombuffer(data_buffer, np.uint8) if data_buffer is not None else np.zeros(0, np.uint8)
    )
    first, last = int(offsets[0]), int(offsets[-1])
    if first:
        offsets = offsets - first
    return Strings(data[first:last], offsets), nulls


def from_numpy(values: np.ndarray, nulls: np.ndarray | None, where: str) -> Strings:
    """A NumPy unicode array, or an object array of ``str`` (and nulls at ``nulls``), as
    ``Strings``; ``ValueError`` naming the first value that is not a string."""
    if values.dtype.kind == "U":
        return _from_unicode(values)
    is_str = np.frompyfunc(lambda value: type(value) is str, 1, 1)(values).astype(bool)
    if nulls is not None:
        is_str |= nulls
    if not is_str.all():
        row = int(np.argmin(is_str))
        value = values[row]
        raise InputError(
            f"{where}: row {row} = {value!r} is not a string ({type(value).__name__}), but the "
            "column holds strings elsewhere; keys of one column are all integers or all "
            "strings (convert with .astype(str) or to numbers first)"
        )
    return from_strings(values, nulls)


def from_strings(values: np.ndarray, nulls: np.ndarray | None) -> Strings:
    """An object array of ``str`` (anything at ``nulls``) as ``Strings``, without a check."""
    if nulls is not None:
        values = np.where(nulls, "", values)
    try:
        import pyarrow as pa
    except ImportError:
        return _from_unicode(values.astype(str))
    return from_arrow(pa.array(values, type=pa.large_string()))[0]


def _from_unicode(values: np.ndarray) -> Strings:
    """UTF-8 of a fixed-width unicode array."""
    return Strings.of_unicode(values).owned()


def utf8_of_unicode(values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The UTF-8 bytes and int64 offsets of a 1-D native, C-contiguous unicode array's strings
    (NumPy's: each ends after its last non-zero code point); compiled, on the threads of
    ``work_threads``, and ended by Ctrl-C on the main thread."""
    data, offsets = _native.utf8_of_unicode(values, work_threads(), handles_signals())
    return data, offsets


class WordBlock:
    """Some strings as a matrix of their words (uint64, zero past each string's end), with
    their byte lengths and word counts: hashed and compared without reading their bytes
    again."""

    def __init__(self, matrix: np.ndarray, lengths: np.ndarray, words: np.ndarray) -> None:
        self.matrix = matrix
        self.lengths = lengths
        self.words = words

    def hashes(self, seed: int) -> np.ndarray:
        h = (self.lengths.astype(np.uint64) + np.uint64(seed)) * _MULTIPLIER
        columns = self.matrix.shape[1]
        uniform = bool((self.words == columns).all())
        with np.errstate(over="ignore"):
            for k in range(columns):
                # Only a string's own words, so that its hash does not depend on its block.
                mixed = (h ^ self.matrix[:, k]) * _MULTIPLIER
                mixed ^= mixed >> np.uint64(29)
                h = mixed if uniform else np.where(self.words > k, mixed, h)
            h ^= h >> np.uint64(33)
            h *= _MIX
            h ^= h >> np.uint64(33)
        return h

    def equal(self, positions: np.ndarray, other: Strings, rows: np.ndarray) -> np.ndarray:
        """Whether the strings at ``positions`` of the block equal ``other``'s at ``rows``."""
        same: np.ndarray = self.lengths[positions] == other.lengths[rows]
        columns = self.matrix.shape[1]
        if other._all_words is not None:
            theirs = other.word_rows(rows)  # whole rows: one gather each
            theirs = theirs[:, :columns] if theirs.shape[1] > columns else theirs
        else:
            theirs = other._matrix(rows, columns)
        # Lengths equal, so a string's words beyond the other's matrix are zero on both sides.
        mine = self.matrix if len(positions) == len(self.matrix) else self.matrix[positions]
        same &= (mine[:, : theirs.shape[1]] == theirs).all(axis=1)
        return same
