"""Keys of several columns, as one string key each.

A composite key (``primary_key=("origin", "time_hour")``) is encoded, row by row, as one
string: for each part in order a kind tag ("i" for an integer, "s" for a string, "t" for a
time), the length of its text in characters, ":" and the text (the decimal integer, the
string itself, or the time as a decimal count of nanoseconds since the epoch, UTC for zoned
datetimes). The
encoding is injective (each part's length says where it ends), so the single-key machinery
(the hash join, the directory's string keys) works on it unchanged; lookups encode their
tuples the same way and ``decode`` gives the parts back.
"""

from collections.abc import Sequence
from datetime import UTC
from typing import Any

import numpy as np

from .. import _native
from .strings import Strings
from .work import handles_signals, work_threads

__all__ = [
    "TIMES",
    "KeyPart",
    "as_tuples",
    "composite_name",
    "decode",
    "encode",
    "part_kind",
    "row_key",
]

KeyPart = tuple[str, str]
"""(column, kind) of one part of a composite key; kind is "integers", "strings", "times" or
"zoned times" (both int64 nanoseconds, UTC for zoned ones)."""

# Joins the columns of a composite key into the one name its foreign key's edge types carry,
# as an edge type's own names are joined when it is shown.
SEPARATOR = "/"
_TAGS = {"integers": "i", "strings": "s", "times": "t", "zoned times": "t"}
TIMES = ("times", "zoned times")
_STRING = np.dtypes.StringDType()


def composite_name(columns: Sequence[str]) -> str:
    """The name a composite key goes by: its columns joined by "/"."""
    return SEPARATOR.join(columns)


def part_kind(keys: np.ndarray | Strings) -> str:
    """ "integers" or "strings"."""
    return "strings" if isinstance(keys, Strings) else "integers"


def encode(parts: Sequence[np.ndarray | Strings], kinds: Sequence[str]) -> Strings:
    """One string key per row of the parts (int64 arrays or ``Strings`` of equal length), each
    of its kind; written in the package's compiled module, on the threads of ``work_threads``,
    and ended by Ctrl-C on the main thread."""
    columns = [
        (_TAGS[kind], keys.native_column() if isinstance(keys, Strings) else _integers(keys))
        for keys, kind in zip(parts, kinds, strict=True)
    ]
    data, offsets = _native.encode_composite_keys(columns, work_threads(), handles_signals())
    return Strings(data, offsets)


def _integers(keys: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(keys, dtype=np.int64)


def decode(encoded: np.ndarray, parts: Sequence[KeyPart]) -> list[np.ndarray]:
    """The parts of encoded keys (a string array): int64 for integer parts, strings (a
    variable-width string array) for string parts, datetime64[ns] for times."""
    rest = np.asarray(encoded).astype(_STRING)
    colon = np.array(":", dtype=_STRING)
    out: list[np.ndarray] = []
    for _, kind in parts:
        head, _, rest = np.strings.partition(rest, colon)
        length = np.strings.slice(head, 1, None).astype(np.int64)
        text = np.strings.slice(rest, 0, length)
        rest = np.strings.slice(rest, length, None)
        if kind == "integers":
            text = text.astype(np.int64)
        elif kind in TIMES:
            text = text.astype(np.int64).view("datetime64[ns]")
        out.append(text)
    return out


def _python_values(column: np.ndarray, kind: str) -> list[Any]:
    if kind not in TIMES:
        return list(column.tolist())
    # Python datetimes (to the microsecond), in UTC for a zoned key, as index_of takes them.
    times = column.astype("datetime64[us]").astype(object)
    if kind == "zoned times":
        times = np.frompyfunc(lambda t: t.replace(tzinfo=UTC), 1, 1)(times)
    return list(times)


def row_key(parts: Sequence[np.ndarray | Strings], key_parts: Sequence[KeyPart], row: int) -> Any:
    """The key of one row of the parts, as the tuple ``as_tuples`` gives."""
    rows = np.array([row])
    columns = [_rows_of(part, kind, rows) for part, (_, kind) in zip(parts, key_parts, strict=True)]
    return as_tuples(columns, key_parts)[0]


def _rows_of(part: np.ndarray | Strings, kind: str, rows: np.ndarray) -> np.ndarray:
    """Rows of a part as ``decode`` gives them."""
    if isinstance(part, Strings):
        return part.take(rows)
    picked: np.ndarray = part[rows]
    return picked.view("datetime64[ns]") if kind in TIMES else picked


def as_tuples(columns: Sequence[np.ndarray], parts: Sequence[KeyPart]) -> list[tuple[Any, ...]]:
    """Rows of per-part arrays as tuples of Python values."""
    values = [_python_values(c, kind) for c, (_, kind) in zip(columns, parts, strict=True)]
    return list(zip(*values, strict=True))
