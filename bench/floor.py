"""Each hop of a `[15, 10, 5]` latest-k call against its memory floor, on fresh batches.

A hop's floor is the time its graph reads take when nothing else is done: the cache lines of
`colptr`, `row`, the neighbours' times and the times in edge order that the hop must read (the
expanded nodes' ranges, every probe of the halving search, the two ends the order check
compares, the row entries it records), less the lines an earlier hop of the call read already,
loaded as independent loads (`np.take` on one entry per line, in random order), so that
the core overlaps as many misses as it can. Which lines a hop reads is replayed from the call's
own result; the replay's edge counts are checked against the result's.

A hop's time is the difference of the calls cut to h and h + 1 hops on the same batch (of their
minima, and of their medians). Before every call and every floor the caches are brought to the
state a training loop's fresh batch meets: `--churn` calls on other batches of the same request
run first, so the lines every batch reads (popular nodes' ranges and first probes, the
sampler's own tables, the interpreter) are warm and this batch's own lines are cold. The
sampler is the package's (`sorvane_data._native.Sampler`, what `Graph.sampler()` hands out) on
the package-built graph of bench.py; run it with another build's interpreter for that build's
split (graph.py and workloads.py need NumPy and sorvane only, and the graph cache must exist).

    taskset -c CORE .venv/bin/python bench/floor.py
    taskset -c CORE REF_PYTHON bench/floor.py    # another build
    .venv/bin/python bench/floor.py --scale 0.05 --rounds 3         # a quick run
"""

import argparse
import statistics
import sys
import time

import numpy as np
import workloads as W

import graph as G

WORKLOAD = "latest-k [15, 10, 5]"
LINE = 64  # bytes per cache line


class Reads:
    """The entries of the graph's arrays that one hop reads, by array."""

    def __init__(self) -> None:
        self.arrays: dict[str, np.ndarray] = {}
        self.entries: dict[str, list[np.ndarray]] = {}

    def add(self, name: str, array: np.ndarray, entries: np.ndarray) -> None:
        self.arrays[name] = array
        self.entries.setdefault(name, []).append(np.asarray(entries, dtype=np.int64))

    def lines(self, name: str) -> np.ndarray:
        """The distinct cache lines (address // LINE) read in array `name`."""
        array = self.arrays[name]
        entries = np.concatenate(self.entries[name])
        return np.unique((array.ctypes.data + entries * array.itemsize) // LINE)


def upper_bound_probes(
    begin: np.ndarray, end: np.ndarray, bound: np.ndarray, time_at
) -> tuple[np.ndarray, np.ndarray]:
    """The halving search of the sampler on every range at once: (the first position in
    [begin, end) whose time exceeds bound, every position probed)."""
    position, count = begin.copy(), end - begin
    probes = []
    active = count > 0
    while active.any():
        half = count[active] // 2
        probe = position[active] + half
        probes.append(probe)
        right = time_at(probe) <= bound[active]
        position[active] = np.where(right, probe + 1, position[active])
        count[active] = np.where(right, count[active] - half - 1, half)
        active = count > 0
    return position, np.concatenate(probes) if probes else np.empty(0, np.int64)


def probed_times(graph: G.Graph, key: str, first: str, reads: Reads):
    """The neighbour times at some positions of edge type `key`, the reads added to `reads`:
    its times in edge order where the graph stores them, else a row entry and its time."""
    row, times = np.asarray(graph.row[key]), np.asarray(graph.node_time[first])
    if key in graph.edge_time:
        edge_time = np.asarray(graph.edge_time[key])

        def in_edge_order(p: np.ndarray) -> np.ndarray:
            reads.add(f"edge_time {key}", edge_time, p)
            return edge_time[p]

        return in_edge_order

    def through_row(p: np.ndarray) -> np.ndarray:
        reads.add(f"row {key}", row, p)
        reads.add(f"time {first}", times, row[p])
        return times[row[p]]

    return through_row


def replay(graph: G.Graph, request: dict, result: tuple, seed_time: np.ndarray) -> list[Reads]:
    """The reads of every hop of the latest-k call that gave `result`."""
    node_ids, batches, node_counts, edge_counts = result[2], result[3], result[4], result[5]
    starts = {t: np.concatenate([[0], np.cumsum(c)]) for t, c in node_counts.items()}
    hops = []
    for h in range(len(next(iter(request.values())))):
        reads = Reads()
        for first, relation, third in graph.edge_types:
            key = "__".join((first, relation, third))
            fanout = int(request[key][h])
            s, e = starts[third][h], starts[third][h + 1]
            if fanout == 0 or s == e:
                continue
            nodes = node_ids[third][s:e]
            colptr, row = np.asarray(graph.colptr[key]), np.asarray(graph.row[key])
            if key in graph.identity_colptr:
                begin, end = nodes, nodes + 1
            else:
                reads.add(f"colptr {key}", colptr, np.concatenate([nodes, nodes + 1]))
                begin, end = colptr[nodes], colptr[nodes + 1]
            time_at = probed_times(graph, key, first, reads)
            bound = seed_time[batches[third][s:e]]
            end, _ = upper_bound_probes(begin, end, bound, time_at)
            ends = end - begin >= 2
            time_at(np.concatenate([begin[ends], end[ends] - 1]))
            if fanout > 0:
                begin = np.maximum(begin, end - fanout)
            taken = end - begin
            recorded = np.repeat(begin - np.cumsum(taken) + taken, taken) + np.arange(taken.sum())
            reads.add(f"row {key}", row, recorded)
            assert taken.sum() == edge_counts[key][h], f"replay of {key} at hop {h} differs"
        hops.append(reads)
    return hops


def floor_seconds(hops: list[Reads], rng: np.random.Generator, flush) -> list[float]:
    """Per hop, the time of its new lines loaded as independent loads, after the churn."""
    seen: dict[str, np.ndarray] = {}
    seconds = []
    for reads in hops:
        loads = []
        for name, array in reads.arrays.items():
            lines = np.setdiff1d(reads.lines(name), seen.get(name, np.empty(0, np.int64)))
            seen[name] = np.union1d(seen.get(name, np.empty(0, np.int64)), lines)
            base = array.ctypes.data
            entries = np.clip((lines * LINE - base + array.itemsize - 1) // array.itemsize, 0, None)
            loads.append((array, rng.permutation(entries)))
        flush()
        start = time.perf_counter()
        for array, entries in loads:
            np.take(array, entries)
        seconds.append(time.perf_counter() - start)
    return seconds


def line_counts(hops: list[Reads]) -> list[int]:
    seen: dict[str, np.ndarray] = {}
    counts = []
    for reads in hops:
        total = 0
        for name in reads.arrays:
            lines = np.setdiff1d(reads.lines(name), seen.get(name, np.empty(0, np.int64)))
            seen[name] = np.union1d(seen.get(name, np.empty(0, np.int64)), lines)
            total += len(lines)
        counts.append(total)
    return counts


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--churn", type=int, default=8, help="calls on other batches between")
    parser.add_argument("--cpu", type=int, default=-1, help="pin to this core (-1: leave as is)")
    args = parser.parse_args()
    if args.cpu >= 0:
        import os

        os.sched_setaffinity(0, {args.cpu})
    from sorvane_data._native import Sampler

    graph = G.load("relational", args.scale, mmap=True)
    sampler = Sampler(*graph.package_args(), seed=W.SEED)
    workload = W.BY_NAME[WORKLOAD]
    cuts = [W.BY_NAME[f"{WORKLOAD}, 1 hop"], W.BY_NAME[f"{WORKLOAD}, 2 hops"], workload]
    requests = [w.request()[0] for w in cuts]
    pool = 16 * args.churn  # batches of the churn, each used again long after
    nodes, times = W.make_seeds(workload, graph, args.rounds + 1 + pool)
    churned = iter(range(10**9))

    def flush() -> None:
        for _ in range(args.churn):
            b = args.rounds + 1 + next(churned) % pool
            sampler.sample(requests[-1], {}, workload.entity, nodes[b], times[b])

    rng = np.random.default_rng(0)
    calls: list[list[float]] = [[] for _ in cuts]
    floors: list[list[float]] = [[] for _ in cuts]
    lines: list[int] = []
    for r in range(args.rounds + 1):
        result = sampler.sample(requests[-1], {}, workload.entity, nodes[r], times[r])
        hops = replay(graph, requests[-1], result, times[r])
        for c, request in enumerate(requests):
            flush()
            start = time.perf_counter()
            sampler.sample(request, {}, workload.entity, nodes[r], times[r])
            seconds = time.perf_counter() - start
            if r > 0:  # round 0 warms up
                calls[c].append(seconds)
        floor = floor_seconds(hops, rng, flush)
        if r > 0:
            for h, seconds in enumerate(floor):
                floors[h].append(seconds)
            lines = line_counts(hops)
    call_floor = [sum(f) for f in zip(*floors, strict=True)]
    print(f"{WORKLOAD}, {workload.batch} seeds, scale {args.scale:g}, {args.rounds} rounds")
    print(f"{'':10} {'lines':>8} {'time ms':>15} {'floor ms':>15} {'time/floor':>13}")

    def stats(seconds: list[float]) -> tuple[float, float]:
        return min(seconds) * 1e3, statistics.median(seconds) * 1e3

    # A hop's minimum is the difference of the cut calls' minima, its median of their medians
    # (as the cut rows of bench.py --by-hop): round by round differences are noisier.
    cut = [stats(c) for c in calls]
    spent = [cut[0]] + [(cut[h][0] - cut[h - 1][0], cut[h][1] - cut[h - 1][1]) for h in (1, 2)]
    rows = [(f"hop {h}", lines[h], spent[h], stats(floors[h])) for h in range(3)]
    rows.append(("call", sum(lines), cut[2], stats(call_floor)))
    for name, count, (low, mid), (f_low, f_mid) in rows:
        print(
            f"{name:10} {count:8,} {low:7.3f} /{mid:6.3f} {f_low:7.3f} /{f_mid:6.3f}"
            f" {low / f_low:6.2f} /{mid / f_mid:5.2f}"
        )
    print("min / median; a hop's time is the difference of the cut calls, its floor its new lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
