"""Whether the order of an event table's rows changes the cost of a batch: the benchmark's
graph (``graph.relational_tables``) built from its transactions in time order, as it is, and
from the same transactions in a random order, which numbers them randomly.

The same seeds (users and seed times) go to both graphs; each round is a fresh batch, the two
graphs alternating, one process, one core. Timed per batch: the sampler's call (``latest-k
[15, 10, 5]``, the window request, random choice), and the gathers of the sampled transactions'
times and of 32 float32 features per transaction (``np.take`` into a kept destination, as a
batch does). Ties between equal timestamps may order a neighbourhood differently in the two
graphs, so the results are compared by their size (sampled edges per call), not exactly.

    python bench/layout.py --cpu CORE              # scale 1, about 2 minutes
    python bench/layout.py --scale 0.1 --rounds 10
"""

import argparse
import os
import sys
import time

import numpy as np
from workloads import WORKLOADS

import graph as G

FEATURES = 32
NAMES = ("latest-k [15, 10, 5]", "window 28 d / 2 h", "random [15, 10, 5]")


def build(tables: dict, order: np.ndarray | None):
    """The graph of ``tables``, its transactions taken in ``order`` (None: as they are)."""
    if order is not None:
        tables = dict(tables)
        tables["transactions"] = {k: v[order] for k, v in tables["transactions"].items()}
    return G.relational_database(tables).build_graph()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--cpu", type=int, default=-1, help="core to pin to; -1: none")
    args = parser.parse_args()
    if args.cpu >= 0:
        os.sched_setaffinity(0, {args.cpu})
    tables = G.relational_tables(args.scale)
    num_tx = len(tables["transactions"]["time"])
    shuffle = np.random.default_rng(5).permutation(num_tx)
    graphs = {"time order": build(tables, None), "random order": build(tables, shuffle)}
    # The same feature row per transaction in both graphs.
    features = np.random.default_rng(6).random((num_tx, FEATURES), dtype=np.float32)
    x = {"time order": features, "random order": features[shuffle]}
    del features
    workloads = [w for w in WORKLOADS if w.name in NAMES]
    rng = np.random.default_rng(11)
    num_users = len(tables["users"]["user_id"])
    lines = [
        f"{num_tx:,} transactions; ms per batch of 1024 users, min / median of {args.rounds} "
        "fresh batches, the two orders alternating:",
        "",
        "| workload | part | time order | random order | time / random order |",
        "|---|---|---|---|---|",
    ]
    for workload in workloads:
        samplers = {
            name: g.sampler(seed=123, temporal=workload.temporal) for name, g in graphs.items()
        }
        num_neighbors, offsets = workload.request()
        spent = {name: {"sample": [], "gathers": []} for name in graphs}
        edges = {name: [] for name in graphs}
        out_x = np.empty((0, FEATURES), np.float32)
        out_t = np.empty(0, np.int64)
        for round_ in range(args.rounds + 1):
            seeds = rng.integers(0, num_users, 1024)
            seed_time = rng.integers(G.YEAR // 4, G.YEAR, 1024)
            names = list(graphs)[round_ % 2 :] + list(graphs)[: round_ % 2]
            for name in names:
                start = time.thread_time()
                result = samplers[name].sample(
                    num_neighbors,
                    offsets,
                    "users",
                    seeds,
                    seed_time if workload.temporal else np.zeros(0, np.int64),
                )
                sampled = time.thread_time()
                nodes = result[2]["transactions"]
                if len(out_t) < len(nodes):
                    out_x = np.empty((2 * len(nodes), FEATURES), np.float32)
                    out_t = np.empty(2 * len(nodes), np.int64)
                gather_start = time.thread_time()
                np.take(x[name], nodes, axis=0, out=out_x[: len(nodes)], mode="clip")
                times = graphs[name].node_time["transactions"]
                np.take(times, nodes, out=out_t[: len(nodes)], mode="clip")
                gathered = time.thread_time()
                if round_:  # round 0 warms both up
                    spent[name]["sample"].append(sampled - start)
                    spent[name]["gathers"].append(gathered - gather_start)
                    edges[name].append(sum(int(c.sum()) for c in result[5].values()))
        for part in ("sample", "gathers"):
            cells, values = [], {}
            for name in graphs:
                v = np.array(spent[name][part]) * 1e3
                values[name] = (v.min(), np.median(v))
                cells.append(f"{v.min():.2f} / {np.median(v):.2f}")
            ratio = [values["time order"][i] / values["random order"][i] for i in (0, 1)]
            lines.append(
                f"| {workload.name} | {part} | {' | '.join(cells)} | "
                f"{ratio[0]:.2f} / {ratio[1]:.2f} |"
            )
        same = np.mean(np.array(edges["time order"]) == np.array(edges["random order"]))
        lines.append(
            f"| {workload.name} | sampled edges per call | {np.mean(edges['time order']):,.0f} "
            f"| {np.mean(edges['random order']):,.0f} | equal in {same:.0%} of the calls |"
        )
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
