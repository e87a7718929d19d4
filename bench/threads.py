"""Batches on threads of one process: ``BatchDataset.batches(threads=N)`` against one thread.

The loader's workload (``loader.py``: 1024 seed users per batch, ``[15, 10, 5]`` latest-k, 32
float32 features per node of every type) on its graph, in this process alone: no DataLoader, no
worker processes, no shared memory. Each round takes every thread count once, in an order that
rotates, each on batches of an epoch of its own (fresh batches: round r, count k, epoch
``r * 16 + k``). Before the timing, the batches of every thread count are checked equal to the
same batches taken one by one. Best and median batches/s over the rounds.

    python bench/threads.py                             # scale 1, the cores it may use
    python bench/threads.py --scale 0.1 --rounds 2      # a quick run
    python bench/threads.py --cores FIRST-LAST --threads 1,2,4
"""

import argparse
import itertools
import os
import statistics
import time
from pathlib import Path

import cores
import loader


def rate(dataset, epoch: int, threads: int, count: int) -> float:
    """Batches per second over the first ``count`` batches of ``epoch``."""
    batches = dataset.batches(epoch, threads=threads)
    start = time.perf_counter()
    for _ in itertools.islice(batches, count):
        pass
    seconds = time.perf_counter() - start
    batches.close()  # waits for the batches still in progress
    return count / seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--threads", default="1,2,4")
    parser.add_argument("--batches", type=int, default=120, help="batches per run")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cores", help="cores this process runs on (default: the allowed ones)")
    parser.add_argument("--graph-dir", type=Path, help="default: the loader's, bench/results")
    args = parser.parse_args()
    counts = [int(t) for t in args.threads.split(",")]
    os.sched_setaffinity(0, cores.parse(args.cores) if args.cores else cores.allowed())
    graph_dir = args.graph_dir or loader.RESULTS / f"loader-graph-scale{args.scale:g}"
    graph = loader.build_graph(args.scale, graph_dir)
    dataset = loader.make_dataset(graph, 1024, share=False)
    print(f"graph: {graph!r}; cores {sorted(os.sched_getaffinity(0))}")

    expected = [loader.digest(dataset[1, i]) for i in range(8)]
    for threads in counts:
        got = [loader.digest(b) for b in itertools.islice(dataset.batches(1, threads=threads), 8)]
        if got != expected:
            print(f"MISMATCH: {threads} threads give other batches than one by one")
            return 1
    print(f"results: every thread count gives the batches of one by one ({counts})")

    rates: dict[int, list[float]] = {k: [] for k in counts}
    rate(dataset, 2, max(counts), args.batches)  # warm-up: the graph's pages and the heap
    for r in range(args.rounds):
        for threads in counts[r % len(counts) :] + counts[: r % len(counts)]:
            rates[threads].append(rate(dataset, 16 * (r + 1) + threads, threads, args.batches))
    one = rates[counts[0]]
    print(f"{'threads':>8} {'batches/s (best / median)':>26} {'vs ' + str(counts[0]):>14}")
    for threads, measured in rates.items():
        best, median = max(measured), statistics.median(measured)
        ratio = f"{best / max(one):.2f} / {median / statistics.median(one):.2f}"
        print(f"{threads:>8} {best:>12.1f} / {median:>11.1f} {ratio:>14}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
