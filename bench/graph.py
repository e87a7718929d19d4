"""The benchmark graphs: generated once per scale, cached as .npy files under bench/results/.

The main graph is a relational database built by sorvane_data from its tables: users and items
are entity tables, and every transaction is an event row with its own timestamp that references
one user and one item. Transaction ids are in time order. The build sorts every neighbourhood by
time and checks the graph in full.

Both the benchmark driver and the reference worker (another interpreter, another sorvane build)
load the same files, so both sides sample the very same arrays. Only the driver builds, so only
it needs sorvane_data; loading needs NumPy alone.
"""

import contextlib
import os
import shutil
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

DAY = 86_400
YEAR = 365 * DAY
RESULTS = Path(__file__).resolve().parent / "results"
FORMAT = 2  # bump when the generator changes, so old caches are not reused

NODE_TYPES = ["users", "items", "transactions"]
EDGE_TYPES = [
    ("transactions", "user", "users"),  # expands users, finds their transactions
    ("users", "rev_user", "transactions"),  # expands transactions, finds the user
    ("transactions", "item", "items"),
    ("items", "rev_item", "transactions"),
]
USER_TRANSACTIONS, TRANSACTION_USER, ITEM_TRANSACTIONS, TRANSACTION_ITEM = (
    "__".join(e) for e in EDGE_TYPES
)

# A two-type graph for the fixed cost of one call: its result is 6 dicts of 12 arrays.
SMALL_NODE_TYPES = ["user", "item"]
SMALL_EDGE_TYPES = [("user", "buys", "item"), ("item", "rev_buys", "user")]
BUYS, REV_BUYS = ("__".join(e) for e in SMALL_EDGE_TYPES)


@dataclass
class Graph:
    node_types: list[str]
    edge_types: list[tuple[str, str, str]]
    colptr: dict[str, np.ndarray]
    row: dict[str, np.ndarray]
    node_time: dict[str, np.ndarray]

    @property
    def num_entries(self) -> int:
        return sum(len(r) for r in self.row.values())

    # What a package build stores besides (sorvane_data's Graph.edge_time, identity_colptr).
    edge_time: dict[str, np.ndarray] = field(default_factory=dict)
    identity_colptr: list[str] = field(default_factory=list)

    def sampler_args(self, temporal: bool = True) -> tuple:
        times = self.node_time if temporal else {}
        return self.node_types, self.edge_types, self.colptr, self.row, times

    def package_args(self, temporal: bool = True) -> tuple:
        """The arguments of the package's sampler (sorvane_data._native.Sampler)."""
        edge_time = self.edge_time if temporal else {}
        return (*self.sampler_args(temporal), edge_time, self.identity_colptr)


def zipf_ranks(rng: np.random.Generator, n: int, size: int, exponent: float) -> np.ndarray:
    """`size` draws from [0, n) with P(i) ~ (i + 1) ** -exponent, on randomly permuted ids."""
    weight = np.arange(1, n + 1, dtype=np.float64) ** -exponent
    cdf = np.cumsum(weight)
    ranks = np.searchsorted(cdf, rng.random(size) * cdf[-1], side="right")
    np.minimum(ranks, n - 1, out=ranks)  # the float edge case at the top of the cdf
    return rng.permutation(n)[ranks].astype(np.int64)


def entity_time(
    rng: np.random.Generator, entity: np.ndarray, num: int, event_time: np.ndarray
) -> np.ndarray:
    """Sign-up/listing times: up to 30 days before the entity's first event (uniform over the
    year for an entity without events), so no entity appears after its own events."""
    times = rng.integers(0, YEAR, num, dtype=np.int64)
    first = np.full(num, np.iinfo(np.int64).max)
    np.minimum.at(first, entity, event_time)
    has = np.flatnonzero(np.bincount(entity, minlength=num) > 0)
    times[has] = np.maximum(first[has] - rng.integers(0, 30 * DAY, has.size, dtype=np.int64), 0)
    return times


def relational_tables(scale: float, seed: int = 2026) -> dict[str, dict[str, np.ndarray]]:
    """The tables of the main graph: users and items keyed by id, transactions referencing
    both, with a time on every row."""
    rng = np.random.default_rng(seed)
    num_users = max(int(1_000_000 * scale), 10)
    num_items = max(int(100_000 * scale), 10)
    num_tx = max(int(10_000_000 * scale), 100)
    tx_time = np.sort(rng.integers(0, YEAR, num_tx, dtype=np.int64))
    tx_user = rng.integers(0, num_users, num_tx, dtype=np.int64)
    tx_item = zipf_ranks(rng, num_items, num_tx, 1.3)
    return {
        "users": {
            "user_id": np.arange(num_users, dtype=np.int64),
            "signup": entity_time(rng, tx_user, num_users, tx_time),
        },
        "items": {
            "item_id": np.arange(num_items, dtype=np.int64),
            "listed": entity_time(rng, tx_item, num_items, tx_time),
        },
        "transactions": {"user": tx_user, "item": tx_item, "time": tx_time},
    }


def relational_database(tables: dict[str, dict[str, np.ndarray]], time_unit: str = "s"):
    """The main graph's tables as a sorvane_data database (integer times count seconds)."""
    import sorvane_data as sd

    db = sd.Database(time_unit=time_unit)
    db.add_table("users", tables["users"], primary_key="user_id", time_column="signup")
    db.add_table("items", tables["items"], primary_key="item_id", time_column="listed")
    db.add_table(
        "transactions",
        tables["transactions"],
        foreign_keys={"user": "users", "item": "items"},
        time_column="time",
    )
    return db


def make_relational(scale: float) -> Graph:
    built = relational_database(relational_tables(scale)).build_graph()
    assert built.edge_types == EDGE_TYPES
    return Graph(NODE_TYPES, EDGE_TYPES, built.colptr, built.row, built.node_time)


def make_bipartite(num_users: int, num_items: int, num_edges: int, seed: int) -> Graph:
    """A small user-item graph in both directions with node times (two node types)."""
    from sorvane_data import edges_to_csc

    rng = np.random.default_rng(seed)
    user = rng.integers(0, num_users, num_edges, dtype=np.int64)
    item = rng.integers(0, num_items, num_edges, dtype=np.int64)
    user_time = rng.integers(0, YEAR, num_users, dtype=np.int64)
    item_time = rng.integers(0, YEAR, num_items, dtype=np.int64)
    colptr, row = {}, {}
    colptr[BUYS], row[BUYS] = edges_to_csc(user, item, num_items, user_time)
    colptr[REV_BUYS], row[REV_BUYS] = edges_to_csc(item, user, num_users, item_time)
    times = {"user": user_time, "item": item_time}
    return Graph(SMALL_NODE_TYPES, SMALL_EDGE_TYPES, colptr, row, times)


def make_hub(num_leaves: int, seed: int) -> Graph:
    """One item bought by `num_leaves` distinct users, in both directions, no timestamps."""
    from sorvane_data import edges_to_csc

    users = np.random.default_rng(seed).permutation(num_leaves).astype(np.int64)
    item = np.zeros(num_leaves, dtype=np.int64)
    colptr, row = {}, {}
    colptr[BUYS], row[BUYS] = edges_to_csc(users, item, 1)
    colptr[REV_BUYS], row[REV_BUYS] = edges_to_csc(item, users, num_leaves)
    return Graph(SMALL_NODE_TYPES, SMALL_EDGE_TYPES, colptr, row, {})


def _save(graph: Graph, directory: Path) -> None:
    tmp = directory.with_name(directory.name + f".tmp{os.getpid()}")
    shutil.rmtree(tmp, ignore_errors=True)
    tmp.mkdir(parents=True)
    for kind, part in (("colptr", graph.colptr), ("row", graph.row), ("time", graph.node_time)):
        for name, array in part.items():
            np.save(tmp / f"{kind}.{name}.npy", array)
    shutil.rmtree(directory, ignore_errors=True)
    tmp.rename(directory)  # readers never see a half-written cache


def _load(directory: Path, node_types, edge_types, mmap: bool) -> Graph:
    mode = "r" if mmap else None
    parts: dict[str, dict[str, np.ndarray]] = {"colptr": {}, "row": {}, "time": {}}
    for path in directory.glob("*.npy"):
        kind, name, _ = path.name.split(".")
        if kind in parts:
            parts[kind][name] = np.load(path, mmap_mode=mode)
    graph = Graph(list(node_types), list(edge_types), parts["colptr"], parts["row"], parts["time"])
    _add_package_extras(graph, directory / "package", mmap)
    return graph


def _add_package_extras(graph: Graph, directory: Path, mmap: bool) -> None:
    """What sorvane_data's build stores for its sampler, made from the arrays as the build makes
    it (the neighbours' times in edge order where a node has several neighbours, the keys whose
    colptr is the identity), cached beside the graph and memory-mapped as the graph is."""
    if not directory.is_dir():
        tmp = directory.with_name(directory.name + f".tmp{os.getpid()}")
        shutil.rmtree(tmp, ignore_errors=True)
        tmp.mkdir()
        identity = []
        for first, relation, third in graph.edge_types:
            key = "__".join((first, relation, third))
            colptr, row = np.asarray(graph.colptr[key]), np.asarray(graph.row[key])
            if np.array_equal(colptr, np.arange(len(colptr))):
                identity.append(key)
            elif first in graph.node_time and len(row) > 1 and np.diff(colptr).max() > 1:
                np.save(tmp / f"edge_time.{key}.npy", np.asarray(graph.node_time[first])[row])
        (tmp / "identity_colptr").write_text("\n".join(identity))
        with contextlib.suppress(OSError):  # another process cached them first
            tmp.rename(directory)
        shutil.rmtree(tmp, ignore_errors=True)
    for path in directory.glob("edge_time.*.npy"):
        graph.edge_time[path.name.split(".")[1]] = np.load(path, mmap_mode="r" if mmap else None)
    graph.identity_colptr = (directory / "identity_colptr").read_text().split()


def graph_dir(name: str, scale: float) -> Path:
    return RESULTS / f"graph-v{FORMAT}-{name}-scale{scale:g}"


def load(name: str, scale: float, mmap: bool = False) -> Graph:
    """The named graph at `scale`, from the cache, generating it first when missing."""
    builders = {
        "relational": (NODE_TYPES, EDGE_TYPES, lambda: make_relational(scale)),
        "hub": (SMALL_NODE_TYPES, SMALL_EDGE_TYPES, lambda: make_hub(hub_degree(scale), 7)),
        "node50k": (SMALL_NODE_TYPES, SMALL_EDGE_TYPES, lambda: make_hub(50_000, 8)),
        "tiny": (SMALL_NODE_TYPES, SMALL_EDGE_TYPES, lambda: make_bipartite(10, 10, 20, 1)),
    }
    node_types, edge_types, build = builders[name]
    directory = graph_dir(name, scale)
    if not directory.is_dir():
        _save(build(), directory)
    return _load(directory, node_types, edge_types, mmap)


def hub_degree(scale: float) -> int:
    return max(int(1_000_000 * scale), 1000)
