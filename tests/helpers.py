"""Small builders shared by the test modules."""

from collections.abc import Sequence

import numpy as np


def i64(*values: int) -> np.ndarray:
    """A 1-D int64 array of the given values (empty when none are given)."""
    return np.array(values, dtype=np.int64)


def csc(neighbours: Sequence[Sequence[int]]) -> tuple[np.ndarray, np.ndarray]:
    """(colptr, row) of an edge type whose expanded node v has the neighbours
    neighbours[v], in the given (row) order."""
    colptr = np.zeros(len(neighbours) + 1, dtype=np.int64)
    colptr[1:] = np.cumsum([len(n) for n in neighbours])
    row = np.array([u for n in neighbours for u in n], dtype=np.int64)
    return colptr, row


def as_lists(result: tuple[dict, ...]) -> list[dict[str, list[int]]]:
    """The six result dictionaries with every array turned into a list."""
    return [{key: value.tolist() for key, value in part.items()} for part in result]
