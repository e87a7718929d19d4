"""Ways to gather a batch's transaction rows (32 float32 features and the int64 time of every
sampled transaction) from the loader benchmark's graph, on the node indices of real batches.

The batches are those of ``bench/loader.py`` (1024 seed users, ``[15, 10, 5]`` latest-k), sampled
first; then each batch goes to one variant, the variants in turn, so every call meets rows it
has not read before, as a training loop does. Every variant's result is checked equal to
``np.take``'s. Thread CPU per batch, min / median.

    python bench/gathers.py --cpu CORE           # the graph of bench/loader.py at scale 1
    python bench/gathers.py --graph-dir DIR --batches 400
"""

import argparse
import os
import sys
import time
from collections.abc import Callable
from pathlib import Path

import loader
import numpy as np

Gather = Callable[[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray], None]


def take(x: np.ndarray, times: np.ndarray, rows: np.ndarray, out_x, out_t) -> None:
    np.take(x, rows, axis=0, out=out_x, mode="clip")
    np.take(times, rows, out=out_t, mode="clip")


def argsort_scatter(x, times, rows, out_x, out_t) -> None:
    order = np.argsort(rows, kind="stable")
    in_order = rows[order]
    out_x[order] = np.take(x, in_order, axis=0, mode="clip")
    out_t[order] = np.take(times, in_order, mode="clip")


def packed_sort_scatter(x, times, rows, out_x, out_t) -> None:
    # Row and position in one int64, one in-place sort instead of an argsort.
    bits = len(rows).bit_length()
    keys = (rows << bits) | np.arange(len(rows))
    keys.sort()
    order = keys & ((1 << bits) - 1)
    keys >>= bits
    out_x[order] = np.take(x, keys, axis=0, mode="clip")
    out_t[order] = np.take(times, keys, mode="clip")


def blocks(x, times, rows, out_x, out_t, size: int = 4096) -> None:
    # Features and times of one block of rows after the other, while its lines are near.
    for start in range(0, len(rows), size):
        end = min(start + size, len(rows))
        np.take(x, rows[start:end], axis=0, out=out_x[start:end], mode="clip")
        np.take(times, rows[start:end], out=out_t[start:end], mode="clip")


def pieces(width: int) -> Gather:
    """Each 128-byte row as 128 / ``width`` items of ``width`` bytes, for which NumPy's take has
    a copy of its own instead of a ``memmove`` per row."""

    def gather(x, times, rows, out_x, out_t) -> None:
        per_row = x.shape[1] * x.itemsize // width
        index = (rows[:, None] * per_row + np.arange(per_row)).reshape(-1)
        items = x.reshape(-1).view(f"V{width}")
        np.take(items, index, out=out_x.reshape(-1).view(f"V{width}"), mode="clip")
        np.take(times, rows, out=out_t, mode="clip")

    return gather


VARIANTS: dict[str, Gather] = {
    "np.take into the destination (as a batch does)": take,
    "argsort, gather in order, scatter back": argsort_scatter,
    "packed sort, gather in order, scatter back": packed_sort_scatter,
    "blocks of 4,096 rows, features then times": blocks,
    "rows as 32-byte items": pieces(32),
    "rows as 16-byte items": pieces(16),
}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--graph-dir", type=Path, default=loader.RESULTS / "loader-graph-scale1")
    parser.add_argument("--batches", type=int, default=240, help="batches, shared by variants")
    parser.add_argument("--cpu", type=int, default=-1, help="core to pin to; -1: none")
    args = parser.parse_args()
    if args.cpu >= 0:
        os.sched_setaffinity(0, {args.cpu})
    import sorvane_data as sd

    graph = sd.open(args.graph_dir)
    dataset = loader.make_dataset(graph, 1024)
    x, times = graph.features["transactions"], graph.node_time["transactions"]
    batches = []
    for i in range(args.batches):
        rows = np.arange(i * 1024, (i + 1) * 1024) % len(dataset.seed_node)
        result = graph.sampler(seed=i).sample(
            dataset.request.num_neighbors,
            dataset.request.sampling_time_offsets,
            "users",
            dataset.seed_node[rows],
            dataset.seed_time[rows],
        )
        batches.append(result[2]["transactions"])
    n = max(len(b) for b in batches)
    out_x, out_t = np.empty((n, x.shape[1]), x.dtype), np.empty(n, times.dtype)
    expected_x, expected_t = np.empty_like(out_x), np.empty_like(out_t)
    first = batches[0]
    take(x, times, first, expected_x[: len(first)], expected_t[: len(first)])
    for name, gather in VARIANTS.items():
        gather(x, times, first, out_x[: len(first)], out_t[: len(first)])
        if not (
            np.array_equal(out_x[: len(first)], expected_x[: len(first)])
            and np.array_equal(out_t[: len(first)], expected_t[: len(first)])
        ):
            print(f"{name}: DIFFERENT from np.take")
            return 1
    spent: dict[str, list[float]] = {name: [] for name in VARIANTS}
    names = list(VARIANTS)
    for i, rows in enumerate(batches[1:]):
        name = names[i % len(names)]
        start = time.thread_time()
        VARIANTS[name](x, times, rows, out_x[: len(rows)], out_t[: len(rows)])
        spent[name].append(time.thread_time() - start)
    distinct = np.mean([len(np.unique(b)) / len(b) for b in batches])
    print(
        f"{np.mean([len(b) for b in batches]):,.0f} sampled transactions per batch "
        f"({distinct:.3f} distinct per sampled); cores {sorted(os.sched_getaffinity(0))}\n"
    )
    print("| variant | ms per batch, min / median |\n|---|---|")
    for name, values in spent.items():
        ms = 1e3 * np.array(values)
        print(f"| {name} | {ms.min():.2f} / {np.median(ms):.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
