"""The arrays of a batch before memory is chosen for them: each either exists already (a result
of the sampler) or is a shape, a dtype and a function that fills it, so a worker can gather
straight into a shared buffer and a process without workers into fresh arrays."""

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from .gathers import gather_rows

__all__ = ["Part", "ages", "from_array", "gather", "stacked"]


# One array of a batch, before memory is chosen for it: either an array that exists already
# (``source``), or a shape and dtype and a function that fills the array.
@dataclass
class Part:
    path: tuple[str, Any]
    shape: tuple[int, ...]
    dtype: Any
    fill: Callable[[np.ndarray], None] | None = None
    source: np.ndarray | None = None


def from_array(path: tuple[str, Any], array: np.ndarray) -> Part:
    return Part(path, array.shape, array.dtype, source=array)


def gather(path: tuple[str, Any], table: np.ndarray, rows: np.ndarray) -> Part:
    """The part ``table[rows]``, for rows checked to lie in the table (``check_node_indices``)."""

    def fill(out: np.ndarray) -> None:
        gather_rows(table, rows, out)

    return Part(path, (len(rows), *table.shape[1:]), table.dtype, fill)


def stacked(path: tuple[str, Any], first: np.ndarray, second: np.ndarray) -> Part:
    def fill(out: np.ndarray) -> None:
        out[0] = first
        out[1] = second

    return Part(path, (2, len(first)), np.int64, fill)


def ages(
    path: tuple[str, Any],
    tables: Sequence[np.ndarray],
    rows: np.ndarray,
    seed_time: np.ndarray,
    subgraph: np.ndarray,
    null: int,
) -> Part:
    """Per row of the int64 ``tables`` (each ``(M, D_k)``: dates, or a node type's times as one
    column), the seed time of its subgraph minus each value, as float32 ``(N, sum of D_k)``;
    NaN where a value is ``null``."""

    def fill(out: np.ndarray) -> None:
        seeds = seed_time[subgraph][:, None]
        start = 0
        for table in tables:
            picked = np.take(table, rows, axis=0)
            columns = out[:, start : start + table.shape[1]]
            missing = picked == null
            # The seed time in place of a null keeps the int64 difference from overflowing.
            np.subtract(seeds, np.where(missing, seeds, picked), out=columns, casting="unsafe")
            columns[missing] = np.nan
            start += table.shape[1]

    return Part(path, (len(rows), sum(t.shape[1] for t in tables)), np.float32, fill)
