"""The benchmark workloads and the code that times one round of one of them.

This module runs in two interpreters: the driver's (bench/bench.py) and, for a comparison with
another sorvane build, the reference worker's (bench/worker.py). It needs only NumPy and
sorvane, so the reference venv needs nothing else. Every workload gets a fresh sampler with a
fixed seed and then the same calls in the same order in both interpreters, so even the random
workloads must give identical results on both builds.
"""

import dataclasses
import hashlib
import resource
import time
import zlib
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import sorvane

import graph as G

HOUR = 3600
SEED = 123  # the samplers' seed, and the NumPy rival's default one


@dataclass(frozen=True)
class Workload:
    name: str
    graph: str  # a name known to graph.load
    fanout: dict[str, list[int]] = field(default_factory=dict)
    window: dict[str, list[tuple[int, int]]] = field(default_factory=dict)
    temporal: bool = True  # False: a sampler built with node_time={} (random choice)
    entity: str = "users"
    batch: int = 1024
    numpy: bool = False  # also timed against the NumPy rival
    kind: str = "sample"  # "sample", "construct" or "fresh" (a new sampler for every call)
    inner: int = 1  # calls per timed round (for calls too short to time one by one)
    secondary: bool = False
    seeds_of: str = ""  # another workload whose batches this one takes (the hop cuts)

    def request(self) -> tuple[dict, dict]:
        num_neighbors = {k: np.array(v, dtype=np.int64) for k, v in self.fanout.items()}
        offsets = {k: np.array(v, dtype=np.int64) for k, v in self.window.items()}
        return num_neighbors, offsets


def _all(fanout: list[int]) -> dict[str, list[int]]:
    return {
        G.USER_TRANSACTIONS: fanout,
        G.TRANSACTION_USER: fanout,
        G.ITEM_TRANSACTIONS: fanout,
        G.TRANSACTION_ITEM: fanout,
    }


WORKLOADS = [
    Workload("latest-k [64, 64, 64]", "relational", _all([64, 64, 64]), numpy=True),
    Workload("latest-k [15, 10, 5]", "relational", _all([15, 10, 5]), numpy=True),
    Workload("random [15, 10, 5]", "relational", _all([15, 10, 5]), temporal=False, numpy=True),
    # Users' transactions of the last four weeks, then the items' transactions of the last two
    # hours (a popular item sells thousands a day); event -> entity edges take their one entity.
    Workload(
        "window 28 d / 2 h",
        "relational",
        {G.TRANSACTION_USER: [1, 1, 1], G.TRANSACTION_ITEM: [1, 1, 1]},
        {G.USER_TRANSACTIONS: [(-28 * G.DAY, 0)] * 3, G.ITEM_TRANSACTIONS: [(-2 * HOUR, 0)] * 3},
        numpy=True,
    ),
    # The fixed cost of a call: one seed, three hops, on a 2-type graph (12 result arrays).
    Workload(
        "1 seed, latest-k [15, 10, 5]",
        "tiny",
        {G.BUYS: [15, 10, 5], G.REV_BUYS: [15, 10, 5]},
        entity="user",
        batch=1,
        inner=200,
    ),
    # Secondary cases kept from the earlier benchmark: random choice in one huge neighbourhood
    # (a hash set for the chosen positions) and in a smaller one (a flag buffer), and the cost
    # of construction, which reads no array element whatever the graph size.
    Workload(
        "hub, k=15",
        "hub",
        {G.BUYS: [15], G.REV_BUYS: [0]},
        temporal=False,
        entity="item",
        secondary=True,
    ),
    Workload(
        "hub, k=1000",
        "hub",
        {G.BUYS: [1000], G.REV_BUYS: [0]},
        temporal=False,
        entity="item",
        secondary=True,
    ),
    Workload(
        "node deg 50k, k=15",
        "node50k",
        {G.BUYS: [15], G.REV_BUYS: [0]},
        temporal=False,
        entity="item",
        secondary=True,
    ),
    # A training loop whose request draws at random makes a new sampler per batch, seeded for
    # it: each call is a new sampler's first, construction included, on a batch of its own.
    Workload(
        "new sampler, latest-k [15, 10, 5]",
        "relational",
        _all([15, 10, 5]),
        kind="fresh",
        inner=4,
    ),
    Workload(
        "new sampler, random [15, 10, 5]",
        "relational",
        _all([15, 10, 5]),
        temporal=False,
        kind="fresh",
        inner=4,
    ),
    Workload("construct (relational)", "relational", kind="construct", inner=200, secondary=True),
    Workload("construct (tiny)", "tiny", kind="construct", inner=200, secondary=True),
]

# The cost as the batch grows: one `[15, 10, 5]` latest-k call over ever more seeds, whose
# per-call node index outgrows the caches. Small batches make several calls per round, each on
# a batch of its own (the same batch again would find its lines in the caches), so that a
# round lasts a few milliseconds.
CURVE_NAME = "latest-k [15, 10, 5]"
CURVE_BATCHES = (16, 256, 1024, 4096, 65_536, 262_144)
CURVE = [
    Workload(
        f"{CURVE_NAME}, {batch:,} seeds",
        "relational",
        _all([15, 10, 5]),
        batch=batch,
        inner=max(4096 // batch, 1),
    )
    for batch in CURVE_BATCHES
]


def _cut(workload: Workload, hops: int) -> Workload:
    return dataclasses.replace(
        workload,
        name=f"{workload.name}, {hops} hop{'s' if hops > 1 else ''}",
        fanout={k: v[:hops] for k, v in workload.fanout.items()},
        window={k: v[:hops] for k, v in workload.window.items()},
        seeds_of=workload.name,
    )


# Where a call's time goes by hop (`--by-hop`): the table's latest-k and window requests cut to
# their first one and two hops, on the very batches of the whole request, so that the
# difference between two cuts is the cost of one hop.
BY_HOP = [
    _cut(w, hops)
    for w in WORKLOADS
    if w.name in ("latest-k [15, 10, 5]", "window 28 d / 2 h")
    for hops in (1, 2)
]
BY_NAME = {w.name: w for w in WORKLOADS + CURVE + BY_HOP}


def make_seeds(workload: Workload, graph: G.Graph, rounds: int) -> tuple:
    """(rounds, inner * batch) seed nodes and times, the batches of a round's calls one after
    the other: uniform entities, times over the last three quarters of the year (hub cases:
    the hub, once per batch entry). Round r's seeds depend only on the workload's name (or
    that of the workload whose batches it takes) and r, so runs with different round counts
    share batches."""
    width = workload.inner * workload.batch
    if workload.kind == "construct":
        empty = np.zeros((rounds, 0), dtype=np.int64)
        return empty, empty
    if workload.graph in ("hub", "node50k"):
        nodes = np.zeros((rounds, width), dtype=np.int64)
        return nodes, np.zeros((rounds, 0), dtype=np.int64)
    colptr = graph.colptr[_expanding(graph, workload.entity)]
    if workload.batch == 1:
        # The busiest entity at the end of the year, so the one-seed call records edges.
        busiest = int(np.argmax(np.diff(colptr)))
        nodes = np.full((rounds, width), busiest, dtype=np.int64)
        return nodes, np.full((rounds, width), G.YEAR, dtype=np.int64)
    num = len(colptr) - 1
    nodes = np.empty((rounds, width), dtype=np.int64)
    times = np.empty((rounds, width), dtype=np.int64)
    for r in range(rounds):
        name = workload.seeds_of or workload.name
        rng = np.random.default_rng([zlib.crc32(name.encode()), r])
        nodes[r] = rng.integers(0, num, width, dtype=np.int64)
        times[r] = rng.integers(G.YEAR // 4, G.YEAR, width, dtype=np.int64)
    if not workload.temporal:
        times = np.zeros((rounds, 0), dtype=np.int64)
    return nodes, times


def _expanding(graph: G.Graph, node_type: str) -> str:
    return next("__".join(e) for e in graph.edge_types if e[2] == node_type)


def digest(result: tuple[dict, ...]) -> str:
    h = hashlib.sha1()
    for part in result:
        h.update(f"{list(part)}".encode())  # the keys in their order
        for key in part:
            value = np.ascontiguousarray(part[key])
            h.update(f"{value.dtype.str}{value.shape}".encode())
            h.update(value.data)
    return h.hexdigest()


def num_edges(result: tuple[dict, ...]) -> int:
    return int(sum(int(c.sum()) for c in result[5].values()))


def same(a: tuple[dict, ...], b: tuple[dict, ...]) -> bool:
    return all(
        x.keys() == y.keys()
        and all(
            x[k].dtype == y[k].dtype and x[k].shape == y[k].shape and np.array_equal(x[k], y[k])
            for k in x
        )
        for x, y in zip(a, b, strict=True)
    )


class Prepared:
    """One workload ready to run: call(round) times one round and returns its result."""

    def __init__(
        self,
        workload: Workload,
        graph: G.Graph,
        seeds: tuple[np.ndarray, np.ndarray],
        make,
        package: bool = False,
    ) -> None:
        self.workload = workload
        self.graph = graph
        self.nodes, self.times = seeds
        self.num_neighbors, self.offsets = workload.request()
        # The package's sampler takes the graph's stored extras besides its arrays.
        self.args = graph.package_args if package else graph.sampler_args
        fresh = workload.kind == "fresh"  # a sampler per call, made in run()
        self.target = make(*self.args(workload.temporal)) if make and not fresh else None
        self.make = make
        self.faults = 0.0
        self.edges = 0.0

    def run(self, round_: int, calls: int | None = None) -> tuple[float, tuple[dict, ...] | None]:
        """Seconds per call over the round's `inner` calls (or its first `calls`), each on a
        batch of its own, and the round's last result. The page faults and the sampled edges
        per call are left in `faults` and `edges`: on a virtual machine a fault can cost
        microseconds, so fresh memory touched by a call can weigh as much as its work."""
        w = self.workload
        calls = w.inner if calls is None else calls
        faults = minor_faults()
        if w.kind == "construct":
            args = self.graph.sampler_args(w.temporal)
            start = time.perf_counter()
            for _ in range(calls):
                sorvane.NeighborSampler(*args)
            seconds = (time.perf_counter() - start) / calls
            self.faults = (minor_faults() - faults) / calls
            return seconds, None
        nn, off, entity = self.num_neighbors, self.offsets, w.entity
        batches = [(self._batch(self.nodes, round_, i), self._batch(self.times, round_, i))
                   for i in range(calls)]  # fmt: skip
        counts = []  # only the edge counts outlive a call, so every call meets the same heap
        result = None
        if w.kind == "fresh":
            args = self.args(w.temporal)
        else:
            sample = self.target.sample
        start = time.perf_counter()
        for seeds, times in batches:
            if w.kind == "fresh":
                sample = self.make(*args).sample
            result = sample(nn, off, entity, seeds, times)
            counts.append(result[5])
        seconds = (time.perf_counter() - start) / calls
        self.faults = (minor_faults() - faults) / calls
        self.edges = sum(int(c.sum()) for part in counts for c in part.values()) / calls
        return seconds, result

    def _batch(self, seeds: np.ndarray, round_: int, call: int) -> np.ndarray:
        size = self.workload.batch if seeds.shape[1] else 0  # no seed times: every batch none
        return seeds[round_, call * size : (call + 1) * size]


def minor_faults() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


class Runner:
    """Loads each graph once and prepares workloads on it for one contender (a sampler class)."""

    def __init__(
        self, scale: float, make: Callable | None = None, mmap: bool = False, package: bool = False
    ) -> None:
        self.scale = scale
        self.mmap = mmap
        self.package = package  # make takes the package's sampler arguments
        self.make = make or (lambda *a: sorvane.NeighborSampler(*a, seed=SEED))
        self.graphs: dict[str, G.Graph] = {}

    def graph(self, name: str) -> G.Graph:
        if name not in self.graphs:
            self.graphs[name] = G.load(name, self.scale, self.mmap)
        return self.graphs[name]

    def prepare(self, workload: Workload, seeds) -> Prepared:
        return Prepared(workload, self.graph(workload.graph), seeds, self.make, self.package)


def seeds_path(scale: float, name: str) -> Path:
    safe = "".join(c if c.isalnum() else "_" for c in name)
    return G.RESULTS / f"seeds-scale{scale:g}" / f"{safe}.npz"


def save_seeds(scale: float, name: str, seeds: tuple[np.ndarray, np.ndarray]) -> Path:
    path = seeds_path(scale, name)
    path.parent.mkdir(parents=True, exist_ok=True)
    np.savez(path, nodes=seeds[0], times=seeds[1])
    return path


def load_seeds(path: str | Path) -> tuple[np.ndarray, np.ndarray]:
    with np.load(path) as data:
        return data["nodes"], data["times"]
