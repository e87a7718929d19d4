"""Keys of several columns, as one string key each.

A composite key (``primary_key=("origin", "time_hour")``) is encoded, row by row, as one
string: for each part in order a kind tag ("i" for an integer, "s" for a string), the length
of its text in characters, ":" and the text (the decimal integer, or the string itself). The
encoding is injective (each part's length says where it ends), so the single-key machinery
(the hash join, the directory's string keys) works on it unchanged; lookups encode their
tuples the same way and ``decode`` gives the parts back.
"""

from collections.abc import Sequence
from typing import Any

import numpy as np

from .strings import Strings, from_strings

__all__ = ["KeyPart", "as_tuples", "composite_name", "decode", "encode", "part_kind"]

KeyPart = tuple[str, str]
"""(column, kind) of one part of a composite key; kind is "integers" or "strings"."""

# Joins the columns of a composite key into the one name its foreign key's edge types carry,
# as an edge type's own names are joined when it is shown.
SEPARATOR = "/"
_TAGS = {"integers": "i", "strings": "s"}
_STRING = np.dtypes.StringDType()


def composite_name(columns: Sequence[str]) -> str:
    """The name a composite key goes by: its columns joined by "/"."""
    return SEPARATOR.join(columns)


def part_kind(keys: np.ndarray | Strings) -> str:
    """ "integers" or "strings"."""
    return "strings" if isinstance(keys, Strings) else "integers"


def _text(keys: np.ndarray | Strings) -> np.ndarray:
    if isinstance(keys, Strings):
        return keys.take(np.arange(len(keys)))
    return keys.astype(_STRING)


def encode(parts: Sequence[np.ndarray | Strings]) -> Strings:
    """One string key per row of the parts (int64 arrays or ``Strings`` of equal length)."""
    encoded = np.zeros(len(parts[0]) if parts else 0, dtype=_STRING)
    for keys in parts:
        text = _text(keys)
        lengths = np.strings.str_len(text).astype(_STRING)
        tag = np.array(_TAGS[part_kind(keys)], dtype=_STRING)
        encoded = encoded + tag + lengths + np.array(":", dtype=_STRING) + text
    return from_strings(encoded.astype(object), None)


def decode(encoded: np.ndarray, parts: Sequence[KeyPart]) -> list[np.ndarray]:
    """The parts of encoded keys (a string array): int64 for integer parts, strings (a
    variable-width string array) for string parts."""
    rest = np.asarray(encoded).astype(_STRING)
    colon = np.array(":", dtype=_STRING)
    out: list[np.ndarray] = []
    for _, kind in parts:
        head, _, rest = np.strings.partition(rest, colon)
        length = np.strings.slice(head, 1, None).astype(np.int64)
        text = np.strings.slice(rest, 0, length)
        rest = np.strings.slice(rest, length, None)
        out.append(text.astype(np.int64) if kind == "integers" else text)
    return out


def as_tuples(columns: Sequence[np.ndarray]) -> list[tuple[Any, ...]]:
    """Rows of per-part arrays as tuples of Python values."""
    return list(zip(*(column.tolist() for column in columns), strict=True))
