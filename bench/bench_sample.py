"""Benchmarks of NeighborSampler: construction and sample() on synthetic graphs.

Every case runs one warm-up call, then times 20 calls (3 with ``--quick``) one by one with
``time.perf_counter``, cycling through pre-drawn seed batches so that consecutive calls do not
see the same seeds. The table reports the best and the median time per call, and the throughput
(seeds/s, sampled edges/s) at the median. Nothing is asserted: the numbers are for reading.

    python bench/bench_sample.py            # full run (about 25 s, 350 MB)
    python bench/bench_sample.py --quick    # small graphs, few repetitions: a smoke run

See bench/README.md for what each case measures.
"""

import argparse
import os
import platform
import statistics
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import sorvane

DAY = 86_400
YEAR = 365 * DAY
NODE_TYPES = ["user", "item"]
EDGE_TYPES = [("user", "buys", "item"), ("item", "rev_buys", "user")]
BUYS = "user__buys__item"  # expands items, finds users
REV_BUYS = "item__rev_buys__user"  # expands users, finds items
NO_TIME = np.array([], dtype=np.int64)


def to_csc(
    src: np.ndarray, dst: np.ndarray, num_dst: int, src_time: np.ndarray | None = None
) -> tuple[np.ndarray, np.ndarray]:
    """colptr and row of the edges src -> dst, grouped by dst, each group sorted by src time."""
    time_key = np.zeros_like(src) if src_time is None else src_time[src]
    order = np.lexsort((time_key, dst))
    colptr = np.zeros(num_dst + 1, dtype=np.int64)
    np.cumsum(np.bincount(dst, minlength=num_dst), out=colptr[1:])
    return colptr, np.ascontiguousarray(src[order], dtype=np.int64)


@dataclass
class Graph:
    """A bipartite user-item graph stored in both directions, with node timestamps."""

    num_users: int
    num_items: int
    colptr: dict[str, np.ndarray]
    row: dict[str, np.ndarray]
    node_time: dict[str, np.ndarray]

    @property
    def num_edges(self) -> int:
        return sum(len(r) for r in self.row.values())


def zipf_endpoints(rng: np.random.Generator, n: int, size: int, exponent: float) -> np.ndarray:
    """`size` node indices in [0, n) with P(i) ~ (i + 1) ** -exponent, in random order of ids."""
    weight = 1.0 / np.arange(1, n + 1, dtype=np.float64) ** exponent
    cdf = np.cumsum(weight)
    ranks = np.searchsorted(cdf, rng.random(size) * cdf[-1], side="right")
    ranks = np.minimum(ranks, n - 1)  # guards the float edge case at the top of the cdf
    return rng.permutation(n)[ranks].astype(np.int64)


def make_graph(rng: np.random.Generator, num_users: int, num_items: int, num_edges: int) -> Graph:
    """Power-law degrees on both sides (items more skewed than users), uniform node times."""
    buyer = zipf_endpoints(rng, num_users, num_edges, 0.5)
    item = zipf_endpoints(rng, num_items, num_edges, 0.9)
    user_time = rng.integers(0, YEAR, num_users, dtype=np.int64)
    item_time = rng.integers(0, YEAR, num_items, dtype=np.int64)
    colptr, row = {}, {}
    colptr[BUYS], row[BUYS] = to_csc(buyer, item, num_items, user_time)
    colptr[REV_BUYS], row[REV_BUYS] = to_csc(item, buyer, num_users, item_time)
    return Graph(num_users, num_items, colptr, row, {"user": user_time, "item": item_time})


def make_hub(num_leaves: int, rng: np.random.Generator) -> Graph:
    """One item bought by `num_leaves` distinct users, stored in both directions, no times."""
    users = rng.permutation(num_leaves).astype(np.int64)
    item = np.zeros(num_leaves, dtype=np.int64)
    colptr, row = {}, {}
    colptr[BUYS], row[BUYS] = to_csc(users, item, 1)
    colptr[REV_BUYS], row[REV_BUYS] = to_csc(item, users, num_leaves)
    return Graph(num_leaves, 1, colptr, row, {})


@dataclass
class Measurement:
    name: str
    seeds: int  # seeds per call (0: not a sample call)
    edges: int  # sampled edges per call (mean over the timed calls)
    times: list[float]  # seconds per call


def time_calls(call: Callable[[int], int], repeat: int) -> tuple[list[float], int]:
    """Times call(i) for i in 0..repeat-1 after one warm-up; returns times and mean edge count."""
    call(repeat)  # warm-up: grows the sampler's reusable buffers
    times, edges = [], 0
    for i in range(repeat):
        start = time.perf_counter()
        edges += call(i)
        times.append(time.perf_counter() - start)
    return times, edges // repeat


def sample_case(
    name: str,
    sampler: sorvane.NeighborSampler,
    seed_batches: list[tuple[np.ndarray, np.ndarray]],
    num_neighbors: dict[str, np.ndarray],
    offsets: dict[str, np.ndarray],
    entity_table: str,
    repeat: int,
) -> Measurement:
    def call(i: int) -> int:
        seed_node, seed_time = seed_batches[i % len(seed_batches)]
        result = sampler.sample(num_neighbors, offsets, entity_table, seed_node, seed_time)
        return int(sum(counts.sum() for counts in result[5].values()))

    times, edges = time_calls(call, repeat)
    return Measurement(name, len(seed_batches[0][0]), edges, times)


def construction_case(name: str, graph: Graph, repeat: int, inner: int = 200) -> Measurement:
    """Seconds per construction, timed over `inner` constructions per repetition."""

    def build() -> None:
        sorvane.NeighborSampler(NODE_TYPES, EDGE_TYPES, graph.colptr, graph.row, graph.node_time)

    build()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(inner):
            build()
        times.append((time.perf_counter() - start) / inner)
    return Measurement(name, 0, 0, times)


def seed_batches(
    rng: np.random.Generator, graph: Graph, batch: int, count: int, temporal: bool
) -> list[tuple[np.ndarray, np.ndarray]]:
    """`count` batches of distinct users; seed times in the last quarter of the year."""
    batches = []
    for _ in range(count):
        seeds = rng.choice(graph.num_users, batch, replace=False).astype(np.int64)
        times = rng.integers(3 * YEAR // 4, YEAR, batch, dtype=np.int64) if temporal else NO_TIME
        batches.append((seeds, times))
    return batches


def i64(*values: int) -> np.ndarray:
    return np.array(values, dtype=np.int64)


def run(quick: bool) -> list[Measurement]:
    rng = np.random.default_rng(2024)
    if quick:
        users, items, edges, hub_degree, repeat, batch = 20_000, 5_000, 200_000, 100_000, 3, 256
    else:
        users, items, edges, hub_degree, repeat, batch = (
            500_000,
            100_000,
            4_000_000,
            1_000_000,
            20,
            1024,
        )

    start = time.perf_counter()
    graph = make_graph(rng, users, items, edges)
    hub = make_hub(hub_degree, rng)
    small_hub = make_hub(50_000, rng)
    item_degree = np.diff(graph.colptr[BUYS])
    user_degree = np.diff(graph.colptr[REV_BUYS])
    print(
        f"graph: {users:,} users + {items:,} items, {graph.num_edges:,} CSC entries "
        f"({edges:,} purchases, both directions); item degree max {item_degree.max():,} "
        f"mean {item_degree.mean():.1f}; user degree max {user_degree.max():,} "
        f"mean {user_degree.mean():.1f}"
    )
    print(
        f"hub graphs: one item with {hub_degree:,} neighbours, one with 50,000; "
        f"all built in {time.perf_counter() - start:.1f} s\n"
    )

    static = sorvane.NeighborSampler(NODE_TYPES, EDGE_TYPES, graph.colptr, graph.row, {})
    temporal = sorvane.NeighborSampler(
        NODE_TYPES, EDGE_TYPES, graph.colptr, graph.row, graph.node_time
    )
    fresh = sorvane.NeighborSampler(NODE_TYPES, EDGE_TYPES, graph.colptr, graph.row, {})
    hub_sampler = sorvane.NeighborSampler(NODE_TYPES, EDGE_TYPES, hub.colptr, hub.row, {})
    small_hub_sampler = sorvane.NeighborSampler(
        NODE_TYPES, EDGE_TYPES, small_hub.colptr, small_hub.row, {}
    )
    plain = seed_batches(rng, graph, batch, repeat + 1, temporal=False)
    single = seed_batches(rng, graph, 1, repeat + 1, temporal=False)
    timed = seed_batches(rng, graph, batch, repeat + 1, temporal=True)
    fan_out = {REV_BUYS: i64(15, 10), BUYS: i64(15, 10)}
    hub_seeds = [(np.zeros(batch, dtype=np.int64), NO_TIME)]

    results = [
        sample_case(f"random [15, 10], batch {batch}", static, plain, fan_out, {}, "user", repeat),
        sample_case(
            "random [15, 10], batch 1, new sampler", fresh, single, fan_out, {}, "user", repeat
        ),
        # The same calls on the sampler that has just run the batch-1024 case: its per-call
        # node table keeps the size that case needed (see bench/README.md).
        sample_case(
            f"random [15, 10], batch 1, after {batch}", static, single, fan_out, {}, "user", repeat
        ),
        sample_case(
            f"latest-k [15, 10], batch {batch}", temporal, timed, fan_out, {}, "user", repeat
        ),
        sample_case(
            f"window 180d / 2d, batch {batch}",
            temporal,
            timed,
            {},
            {
                REV_BUYS: np.array([[-180 * DAY, 0], [-180 * DAY, 0]]),
                BUYS: np.array([[-2 * DAY, 0], [-2 * DAY, 0]]),
            },
            "user",
            repeat,
        ),
        sample_case(
            f"latest-k 15 + window 1d, batch {batch}",
            temporal,
            timed,
            {REV_BUYS: i64(15, 15)},
            {BUYS: np.array([[-DAY, 0], [-DAY, 0]])},
            "user",
            repeat,
        ),
        sample_case(
            f"hub deg {hub_degree:,}, k=15, batch {batch}",
            hub_sampler,
            hub_seeds,
            {BUYS: i64(15), REV_BUYS: i64(0)},
            {},
            "item",
            repeat,
        ),
        sample_case(
            f"hub deg {hub_degree:,}, k=1000, batch {batch}",
            hub_sampler,
            hub_seeds,
            {BUYS: i64(1000), REV_BUYS: i64(0)},
            {},
            "item",
            repeat,
        ),
        sample_case(
            f"node deg {50_000:,}, k=15, batch {batch}",
            small_hub_sampler,
            hub_seeds,
            {BUYS: i64(15), REV_BUYS: i64(0)},
            {},
            "item",
            repeat,
        ),
        construction_case(f"construct ({graph.num_edges:,} entries)", graph, repeat),
        construction_case(f"construct ({hub.num_edges:,} entries)", hub, repeat),
    ]
    tiny = make_graph(np.random.default_rng(1), 10, 10, 20)
    results.append(construction_case(f"construct ({tiny.num_edges} entries)", tiny, repeat))
    return results


def print_table(results: list[Measurement]) -> None:
    header = (
        f"{'case':<40} {'seeds/s':>10} {'edges/s':>10} {'edges/call':>11} "
        f"{'best ms':>9} {'median ms':>10}"
    )
    print(header)
    print("-" * len(header))
    for m in results:
        best, median = min(m.times), statistics.median(m.times)
        if m.seeds:
            seeds_s = f"{m.seeds / median:,.0f}"
            edges_s = f"{m.edges / median / 1e6:,.2f}M"
            edges = f"{m.edges:,}"
            best_s, median_s = f"{best * 1e3:.3f}", f"{median * 1e3:.3f}"
        else:  # construction: per construction, in microseconds
            seeds_s = edges_s = edges = "-"
            best_s, median_s = f"{best * 1e6:.1f} us", f"{median * 1e6:.1f} us"
        print(f"{m.name:<40} {seeds_s:>10} {edges_s:>10} {edges:>11} {best_s:>9} {median_s:>10}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small graphs, few repetitions")
    args = parser.parse_args()
    print(
        f"sorvane benchmark{' (quick)' if args.quick else ''}: Python {platform.python_version()}, "
        f"NumPy {np.__version__}, {os.cpu_count()} CPUs, {platform.machine()}"
    )
    results = run(args.quick)
    print_table(results)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
