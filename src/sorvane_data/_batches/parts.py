"""The arrays of a batch before memory is chosen for them: each either exists already (a result
of the sampler) or is a shape, a dtype and a function that fills it, so a worker can gather
straight into a shared buffer and a process without workers into fresh arrays."""

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from .gathers import gather_rows

__all__ = ["Gathered", "Part", "ages", "from_array", "gather", "stacked"]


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


@dataclass
class Gathered:
    """Where a gather part's rows went, for a later part of the same batch computed from them
    (the parts are filled in order); emptied by that part, so it holds no batch memory."""

    array: np.ndarray | None = None


def gather(
    path: tuple[str, Any], table: np.ndarray, rows: np.ndarray, into: Gathered | None = None
) -> Part:
    """The part ``table[rows]``, for rows checked to lie in the table (``check_node_indices``);
    with ``into``, the filled array is left there for a later part."""

    def fill(out: np.ndarray) -> None:
        gather_rows(table, rows, out)
        if into is not None:
            into.array = out

    return Part(path, (len(rows), *table.shape[1:]), table.dtype, fill)


def stacked(path: tuple[str, Any], first: np.ndarray, second: np.ndarray) -> Part:
    def fill(out: np.ndarray) -> None:
        out[0] = first
        out[1] = second

    return Part(path, (2, len(first)), np.int64, fill)


# Rows of ages computed at a time: the temporaries of a chunk (a few of 8 bytes per row and
# column) stay small enough for malloc to reuse, where those of a whole batch would be fresh
# pages, each a fault, in every batch.
AGE_CHUNK = 8192


def ages(
    path: tuple[str, Any],
    dates: np.ndarray | None,
    times: Gathered | None,
    rows: np.ndarray,
    seed_time: np.ndarray,
    subgraph: np.ndarray,
    null: int,
) -> Part:
    """Per row of ``dates[rows]`` (int64, ``(M, D)``, ``null`` where missing), then of the
    node's own time (int64 ``(N,)``, never missing: the batch's ``time`` part, gathered before
    into ``times``), the seed time of its subgraph minus the value, as float32 ``(N, D + 1)``
    (without ``times``: ``(N, D)``); NaN for a missing date. ``rows`` are checked to lie in
    ``dates`` (``check_node_indices``) and ``subgraph`` in ``seed_time``, so the gathers take
    them without a second check (``mode="clip"``, several times faster than the default)."""
    width = (0 if dates is None else dates.shape[1]) + (times is not None)

    def fill(out: np.ndarray) -> None:
        own_time = None
        if times is not None:
            own_time, times.array = times.array, None
            if own_time is None:
                raise RuntimeError("a batch's ages were filled before the times they are of")
        for start in range(0, len(rows), AGE_CHUNK):
            chunk = slice(start, start + AGE_CHUNK)
            seeds = np.take(seed_time, subgraph[chunk], mode="clip")
            if dates is not None:
                _date_ages(out[chunk, : dates.shape[1]], dates, rows[chunk], seeds, null)
            if own_time is not None:
                # The difference in int64, exact, then rounded once into the float32 column.
                np.subtract(
                    seeds, own_time[chunk], out=out[chunk, -1], dtype=np.int64, casting="unsafe"
                )

    return Part(path, (len(rows), width), np.float32, fill)


def _date_ages(
    out: np.ndarray, dates: np.ndarray, rows: np.ndarray, seeds: np.ndarray, null: int
) -> None:
    picked = np.take(dates, rows, axis=0, mode="clip")
    missing = picked == null
    # The seed time in place of a null keeps the int64 difference from overflowing.
    column_seeds = seeds[:, None]
    np.subtract(column_seeds, np.where(missing, column_seeds, picked), out=picked)
    out[...] = picked
    out[missing] = np.nan
