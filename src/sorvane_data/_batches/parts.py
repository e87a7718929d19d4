"""The arrays of a batch before memory is chosen for them: each either exists already (a result
of the sampler) or is a shape, a dtype and a function that fills it, so a worker can gather
straight into a shared buffer and a process without workers into fresh arrays."""

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from .. import _native
from .gathers import gather_rows

__all__ = [
    "Aged",
    "Gathered",
    "Part",
    "Taken",
    "ages",
    "copied",
    "fill_parts",
    "from_array",
    "gather",
    "stacked",
]


# One array of a batch, before memory is chosen for it: either an array that exists already
# (``source``), or a shape and dtype and a function that fills the array; a gather also says
# what it takes (``taken``), a copy the arrays it copies (``copies``: one of the part's shape, or
# one per row) and ages what they are of (``aged``), so that a batch's fill runs in one call.
@dataclass
class Part:
    path: tuple[str, Any]
    shape: tuple[int, ...]
    dtype: Any
    fill: Callable[[np.ndarray], None] | None = None
    source: np.ndarray | None = None
    taken: Taken | None = None
    copies: tuple[np.ndarray, ...] | None = None
    aged: Aged | None = None


def from_array(path: tuple[str, Any], array: np.ndarray) -> Part:
    return Part(path, array.shape, array.dtype, source=array)


@dataclass
class Gathered:
    """Where a gather part's rows went, for a later part of the same batch computed from them
    (the parts are filled in order); emptied by that part, so it holds no batch memory."""

    array: np.ndarray | None = None


@dataclass(frozen=True)
class Taken:
    """What a gather part takes: ``table[rows]``, left in ``into`` when given."""

    table: np.ndarray
    rows: np.ndarray
    into: Gathered | None

    def compiled(self, out: np.ndarray) -> bool:
        """Whether the package's compiled gather copies these rows into ``out``: plain arrays
        in C order of one dtype and int64 rows (a memory map is one); anything else goes
        through ``np.take``."""
        table, rows = self.table, self.rows
        return (
            table.flags.c_contiguous
            and out.flags.c_contiguous
            and rows.flags.c_contiguous
            and rows.dtype == np.int64
            and table.dtype == out.dtype
            and not table.dtype.hasobject
        )

    def done(self, out: np.ndarray) -> None:
        if self.into is not None:
            self.into.array = out


def gather(
    path: tuple[str, Any], table: np.ndarray, rows: np.ndarray, into: Gathered | None = None
) -> Part:
    """The part ``table[rows]``, for rows checked to lie in the table (``check_node_indices``);
    with ``into``, the filled array is left there for a later part."""
    taken = Taken(table, rows, into)

    def fill(out: np.ndarray) -> None:
        gather_rows(table, rows, out)
        taken.done(out)

    return Part(path, (len(rows), *table.shape[1:]), table.dtype, fill, taken=taken)


def fill_parts(parts: list[Part], arrays: list[np.ndarray]) -> None:
    """Fills each part's array (a part with a ``source`` is copied) in the parts' order: what
    the package's module can take (gathers, copies, ages) all in one call, which lets go of the
    interpreter lock once for all of it, where a NumPy operation per array takes it back in
    between (a thread that waits for it then waits for every other thread's Python); the rest
    after it, in order."""
    gathers, copies, ages = [], [], []
    gathered: dict[int, np.ndarray] = {}
    done: set[int] = set()
    for part, out in zip(parts, arrays, strict=True):
        if part.taken is not None and part.taken.compiled(out):
            gathers.append((part.taken.table, part.taken.rows, out))
            if part.taken.into is not None:
                gathered[id(part.taken.into)] = out
        elif (pairs := _copied_pairs(part, out)) is not None:
            copies.extend(pairs)
        elif part.aged is not None and (entry := part.aged.compiled(out, gathered)) is not None:
            ages.append(entry)
        else:
            continue
        done.add(id(part))
    if done:
        _native.fill_batch(gathers, copies, ages)
    for part, out in zip(parts, arrays, strict=True):
        if id(part) in done:
            if part.taken is not None:
                part.taken.done(out)
            elif part.aged is not None and part.aged.times is not None:
                part.aged.times.array = None
            continue
        if part.fill is not None:
            part.fill(out)
        elif part.source is not out:
            out[...] = part.source


def _copied_pairs(part: Part, out: np.ndarray) -> list[tuple[np.ndarray, np.ndarray]] | None:
    """The (source, out) copies that fill ``out`` for ``part``, if the package's module can
    make them all: arrays of one dtype (not objects) in C order and of the same shape."""
    if part.copies is not None:
        pairs = (
            [(part.copies[0], out)]
            if len(part.copies) == 1
            else [(copy, out[k]) for k, copy in enumerate(part.copies)]
        )
    elif part.source is not None and part.source is not out:
        pairs = [(part.source, out)]
    else:
        return None
    if all(_compiled_copy(source, into) for source, into in pairs):
        return pairs
    return None


def _compiled_copy(source: np.ndarray, out: np.ndarray) -> bool:
    return (
        source.flags.c_contiguous
        and out.flags.c_contiguous
        and source.dtype == out.dtype
        and source.shape == out.shape
        and not source.dtype.hasobject
    )


def copied(path: tuple[str, Any], source: np.ndarray) -> Part:
    """The part that is a copy of ``source`` (one the batch must not share)."""
    return Part(
        path, source.shape, source.dtype, lambda out: np.copyto(out, source), copies=(source,)
    )


def stacked(path: tuple[str, Any], first: np.ndarray, second: np.ndarray) -> Part:
    def fill(out: np.ndarray) -> None:
        out[0] = first
        out[1] = second

    return Part(path, (2, len(first)), np.int64, fill, copies=(first, second))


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
    aged = Aged(dates, times, rows, seed_time, subgraph, null)

    def fill(out: np.ndarray) -> None:
        own_time = None
        if times is not None:
            own_time, times.array = times.array, None
            if own_time is None:
                raise RuntimeError("a batch's ages were filled before the times they are of")
            if _compiled_ages(out, seed_time, subgraph, own_time):
                _native.own_time_ages(seed_time, subgraph, own_time, out)
                own_time = None
            if dates is None and own_time is None:
                return
        # Every chunk's seed times lie within the batch's.
        span = (int(seed_time.min()), int(seed_time.max())) if len(seed_time) else (0, 0)
        for start in range(0, len(rows), AGE_CHUNK):
            chunk = slice(start, start + AGE_CHUNK)
            seeds = np.take(seed_time, subgraph[chunk], mode="clip")
            if dates is not None:
                _date_ages(out[chunk, : dates.shape[1]], dates, rows[chunk], seeds, null, span)
            if own_time is not None:
                # The difference in int64, exact, then rounded once into the float32 column.
                np.subtract(
                    seeds, own_time[chunk], out=out[chunk, -1], dtype=np.int64, casting="unsafe"
                )
                _mend_wrapped(out[chunk, -1], seeds, own_time[chunk], span)

    return Part(path, (len(rows), width), np.float32, fill, aged=aged)


@dataclass(frozen=True)
class Aged:
    """What an ages part is of (``ages``)."""

    dates: np.ndarray | None
    times: Gathered | None
    rows: np.ndarray
    seed_time: np.ndarray
    subgraph: np.ndarray
    null: int

    def compiled(self, out: np.ndarray, gathered: dict[int, np.ndarray]) -> tuple[Any, ...] | None:
        """The entry of the package's compiled ages for ``out``, if it can compute them: dates
        in int64 and in C order, and the own times from a gather of the same call (in
        ``gathered``, by its ``Gathered``)."""
        own_time = None
        if self.times is not None:
            own_time = gathered.get(id(self.times))
            if own_time is None:
                return None
        dates = self.dates
        if dates is not None and not (dates.dtype == np.int64 and dates.flags.c_contiguous):
            return None
        values = [self.seed_time, self.subgraph, self.rows]
        if not _compiled_ages(out, *values, *(() if own_time is None else (own_time,))):
            return None
        return (self.seed_time, self.subgraph, dates, self.rows, self.null, own_time, out)


def _compiled_ages(out: np.ndarray, *values: np.ndarray) -> bool:
    """Whether the package's compiled ages write ``out`` from ``values`` (int64 in C order): the
    same values as the chunks here, without the interpreter lock and the temporaries."""
    return (
        out.flags.c_contiguous
        and out.dtype == np.float32
        and all(a.dtype == np.int64 and a.flags.c_contiguous for a in values)
    )


def _date_ages(
    out: np.ndarray,
    dates: np.ndarray,
    rows: np.ndarray,
    seeds: np.ndarray,
    null: int,
    span: tuple[int, int],
) -> None:
    picked = np.take(dates, rows, axis=0, mode="clip")
    missing = picked == null
    # The seed time in place of a null keeps the int64 difference from overflowing.
    column_seeds = seeds[:, None]
    filled = np.where(missing, column_seeds, picked)
    np.subtract(column_seeds, filled, out=picked)
    out[...] = picked
    _mend_wrapped(out, column_seeds, filled, span)
    out[missing] = np.nan


_INT64 = np.iinfo(np.int64)


def _mend_wrapped(
    out: np.ndarray, later: np.ndarray, earlier: np.ndarray, span: tuple[int, int]
) -> None:
    """Where ``later - earlier`` left int64 (and so wrapped around) in ``out``, its true value
    instead, rounded once. Ages of a long time in a fine unit do that: 1700 to 2026 is more
    nanoseconds than int64 holds. Most chunks cannot, as the extremes of ``earlier`` and the
    ``span`` of ``later`` (lowest, highest) tell."""
    if not out.size:
        return
    low, high = span
    if high - int(earlier.min()) <= _INT64.max and low - int(earlier.max()) >= _INT64.min:
        return
    wrapped = np.subtract(later, earlier, dtype=np.int64)
    # An overflow: operands of unlike signs and a result of the other sign than ``later``.
    overflow = ((later ^ earlier) & (later ^ wrapped)) < 0
    upward = overflow & (later >= 0)
    # The true difference lies within 2**64 of the wrapped one: as uint64 it is exact.
    out[upward] = wrapped[upward].view(np.uint64).astype(out.dtype)
    downward = overflow & (later < 0)
    out[downward] = -np.negative(wrapped[downward]).view(np.uint64).astype(out.dtype)
