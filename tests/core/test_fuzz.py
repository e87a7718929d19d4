"""Fuzzing: random graphs and requests, malformed ones included, in every memory
layout the module accepts. Every call either returns a sound result or raises
the Python exception that its input calls for; nothing crashes.

The default budget keeps this inside a few seconds of `make test`; set
SORVANE_FUZZ_EXAMPLES to run more examples (e.g. ten times as many)."""

import itertools
import os
from collections import Counter
from dataclasses import dataclass, field

import numpy as np
import pytest
from builders import SIZE_MISMATCH, invalid_entity_table, sampler_from, window_without_timestamps
from helpers import (
    INT64_MAX,
    INT64_MIN,
    LAYOUTS,
    OFFSET_FORMS,
    as_lists,
    assert_sound,
    i64,
    memory_mapped,
)
from helpers import key as key_of
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from sorvane import NeighborSampler

EXAMPLES = int(os.environ.get("SORVANE_FUZZ_EXAMPLES", "60"))
FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

NODE_TYPES = ["a", "b"]
# "c" is not a node type: as a first element its nodes are recorded into a list
# that no result returns; as a third element the edge type cannot be expanded.
EDGE_TYPE_POOL = [
    ("a", "to", "b"),
    ("b", "to", "a"),
    ("a", "self", "a"),
    ("b", "self", "b"),
    ("c", "to", "a"),
    ("a", "to", "c"),
]
LAYOUTS_1D = [*LAYOUTS, "memory-mapped"]
# seed_node and seed_time must be NumPy arrays.
SEED_LAYOUTS = [layout for layout in LAYOUTS_1D if layout != "list"]
LAYOUTS_2D = list(OFFSET_FORMS)

extreme = st.sampled_from([INT64_MIN, INT64_MIN + 1, -(2**62), 2**62, INT64_MAX - 1, INT64_MAX])
small = st.integers(-4, 6)
int64s = st.one_of(small, small, extreme, st.integers(INT64_MIN, INT64_MAX))


@dataclass
class Graph:
    sizes: dict[str, int]
    edge_types: list[tuple[str, str, str]]
    colptr: dict[str, list[int]]
    row: dict[str, list[int]]
    node_time: dict[str, list[int]]
    layouts: dict[tuple[str, str], str]
    faults: set[str] = field(default_factory=set)
    ragged_colptr: bool = False  # NumPy cannot turn it into an array


@dataclass
class Request:
    num_neighbors: dict[str, list[int]]
    offsets: dict[str, list[tuple[int | None, int | None]]]
    fanout_layouts: dict[str, str]
    offsets_layouts: dict[str, str]
    entity_table: str
    seed_node: list[int]
    seed_time: list[int]
    seed_layouts: tuple[str, str]
    faults: set[str] = field(default_factory=set)
    # A value of the wrong kind: "seed list" (refused by the argument
    # conversion) or "ragged fan-out" (which NumPy cannot turn into an array).
    wrong_kind: str | None = None
    first_key: str = ""  # the key of the first edge type


GRAPH_FAULTS = [
    "colptr decreasing",
    "colptr negative",
    "colptr past the end",
    "colptr short",
    "colptr extreme",
    "row out of range",
]


def pick(draw, malformed: bool, rate: int) -> bool:
    """True about once in `rate` draws, and never for well-formed input."""
    return malformed and draw(st.integers(0, rate - 1)) == 0


@st.composite
def graphs(draw, malformed: bool) -> Graph:
    sizes = {name: draw(st.integers(0 if malformed else 1, 5)) for name in [*NODE_TYPES, "c"]}
    pool = EDGE_TYPE_POOL if malformed else [e for e in EDGE_TYPE_POOL if e[2] in NODE_TYPES]
    edge_types = draw(st.lists(st.sampled_from(pool), min_size=1, max_size=4, unique=True))
    faults: set[str] = set()
    if any(third not in NODE_TYPES for _, _, third in edge_types):
        faults.add("unlisted expanded type")

    node_time: dict[str, list[int]] = {}
    for name in NODE_TYPES:
        if draw(st.booleans()):
            stamps = st.one_of(st.integers(-6, 6), st.integers(-6, 6), extreme)
            node_time[name] = draw(st.lists(stamps, min_size=sizes[name], max_size=sizes[name]))
            if sizes[name] and pick(draw, malformed, 6):
                node_time[name] = node_time[name][: draw(st.integers(0, sizes[name] - 1))]
                faults.add("timestamps too short")
    if node_time and pick(draw, malformed, 6):
        faults.add("unsorted timestamps")

    colptr: dict[str, list[int]] = {}
    row: dict[str, list[int]] = {}
    for first, relation, third in edge_types:
        key = key_of((first, relation, third))
        times = node_time.get(first, [])
        neighbourhoods = []
        for _ in range(sizes[third]):
            neighbours = draw(st.lists(st.integers(0, max(sizes[first] - 1, 0)), max_size=5))
            if not sizes[first]:
                neighbours = []
            if "unsorted timestamps" not in faults:
                # Neighbourhoods in time order, as sampling with timestamps requires.
                neighbours.sort(key=lambda u: times[u] if u < len(times) else 0)
            neighbourhoods.append(neighbours)
        pointers = list(itertools.accumulate((len(n) for n in neighbourhoods), initial=0))
        values = [u for n in neighbourhoods for u in n]
        fault = draw(st.sampled_from(GRAPH_FAULTS)) if pick(draw, malformed, 3) else None
        if fault == "colptr decreasing" and len(pointers) >= 2:
            i = draw(st.integers(0, len(pointers) - 2))
            pointers[i] = pointers[i + 1] + draw(st.integers(1, 3))
        elif fault == "colptr negative":
            pointers[draw(st.integers(0, len(pointers) - 1))] = -draw(st.integers(1, 3))
        elif fault == "colptr past the end":
            pointers[-1] = len(values) + draw(st.integers(1, 3))
        elif fault == "colptr short":
            pointers = pointers[: draw(st.integers(0, len(pointers) - 1))]
        elif fault == "colptr extreme":
            pointers[draw(st.integers(0, len(pointers) - 1))] = draw(extreme)
        elif fault == "row out of range" and values:
            bad = st.sampled_from([-1, sizes[first], sizes[first] + 7, INT64_MIN, INT64_MAX])
            values[draw(st.integers(0, len(values) - 1))] = draw(bad)
        if fault is not None:
            faults.add(fault)
        colptr[key], row[key] = pointers, values

    layouts = {
        (part, key): draw(st.sampled_from(LAYOUTS_1D))
        for key in colptr
        for part in ("colptr", "row")
    }
    layouts |= {("node_time", name): draw(st.sampled_from(LAYOUTS_1D)) for name in node_time}
    ragged = pick(draw, malformed, 20)
    return Graph(sizes, edge_types, colptr, row, node_time, layouts, faults, ragged)


@st.composite
def requests(draw, graph: Graph, malformed: bool) -> Request:
    faults: set[str] = set()
    entity_table = draw(st.sampled_from(["a", "b", "c"] if malformed else ["a", "b"]))
    size = graph.sizes.get(entity_table, 0)
    seed_values = st.integers(0, max(size - 1, 0))
    if malformed:
        seed_values = st.one_of(seed_values, st.integers(-2, size + 2), extreme)
    seed_node = draw(st.lists(seed_values, min_size=0 if malformed else 1, max_size=5))
    if any(not 0 <= s < size for s in seed_node):
        faults.add("seed out of range")
    # Seed times equal to timestamps put neighbours on the window bounds.
    stamps = sorted({s for times in graph.node_time.values() for s in times})
    near = st.one_of(st.sampled_from(stamps), st.integers(-6, 6)) if stamps else st.integers(-6, 6)
    seed_times = st.one_of(near, near, near, st.integers(INT64_MIN, INT64_MAX), extreme)
    seed_time = draw(
        st.one_of(
            st.just([]),
            st.lists(seed_times, min_size=len(seed_node), max_size=len(seed_node)),
            st.lists(seed_times, max_size=6) if malformed or not graph.node_time else st.just([]),
        )
    )

    fanouts = st.one_of(small, small, st.sampled_from([INT64_MIN, -1, 2**40, INT64_MAX]))
    bound = st.one_of(st.integers(-3, 3), st.integers(-10, 10), extreme)
    upper = st.one_of(bound, st.none()) if malformed else bound
    # Well-formed requests give every windowed edge type a row for every hop.
    window_rows = draw(st.integers(0 if malformed else 1, 3))
    num_neighbors: dict[str, list[int]] = {}
    offsets: dict[str, list[tuple[int | None, int | None]]] = {}
    for first, relation, third in graph.edge_types:
        key = key_of((first, relation, third))
        modes = ["fan-out", "fan-out", "window", "window", "neither"] if malformed else ["fan-out"]
        if not malformed and first in graph.node_time:
            modes.append("window")
        mode = draw(st.sampled_from(modes))
        if mode == "fan-out":
            count = draw(st.integers(0, 3)) if malformed else window_rows
            num_neighbors[key] = draw(st.lists(fanouts, min_size=count, max_size=count))
        elif mode == "window":
            count = draw(st.integers(0, 3)) if malformed else window_rows
            rows = st.tuples(st.one_of(st.none(), bound), upper)
            offsets[key] = draw(st.lists(rows, min_size=count, max_size=count))
            if any(u is None for _, u in offsets[key]):
                faults.add("upper bound None")
    num_hops = hops_of(num_neighbors, offsets)
    if any(len(rows) < num_hops for rows in offsets.values()):
        faults.add("offsets short")
    return Request(
        num_neighbors=num_neighbors,
        offsets=offsets,
        fanout_layouts={key: draw(st.sampled_from(LAYOUTS_1D)) for key in num_neighbors},
        offsets_layouts={key: draw(st.sampled_from(LAYOUTS_2D)) for key in offsets},
        entity_table=entity_table,
        seed_node=seed_node,
        seed_time=seed_time,
        seed_layouts=(draw(st.sampled_from(SEED_LAYOUTS)), draw(st.sampled_from(SEED_LAYOUTS))),
        faults=faults,
        first_key=key_of(graph.edge_types[0]),
        wrong_kind=draw(st.sampled_from(["seed list", "ragged fan-out"]))
        if pick(draw, malformed, 10)
        else None,
    )


class Arrays:
    """Turns value lists into arrays of a named memory layout."""

    def __init__(self, directory):
        self.directory = directory
        self.files = itertools.count()

    def one_d(self, values: list[int], layout: str):
        data = np.array(values, dtype=np.int64)
        if layout == "memory-mapped":
            return memory_mapped(data, self.directory / f"array-{next(self.files)}.npy")
        return LAYOUTS[layout](data)

    @staticmethod
    def two_d(rows: list[tuple[int | None, int | None]], layout: str):
        if layout == "list" and rows:  # an empty list would not be 2-D
            return [list(pair) for pair in rows]
        if any(v is None for pair in rows for v in pair):
            return np.array(rows, dtype=object).reshape(len(rows), 2)
        data = np.array(rows, dtype=np.int64).reshape(len(rows), 2)
        return data if layout == "list" else OFFSET_FORMS[layout](data)


@pytest.fixture(scope="module")
def arrays(tmp_path_factory) -> Arrays:
    return Arrays(tmp_path_factory.mktemp("fuzz-memmap"))


def build(graph: Graph, arrays: Arrays) -> NeighborSampler:
    def each(part, values):
        return {name: arrays.one_d(v, graph.layouts[part, name]) for name, v in values.items()}

    colptr, row = each("colptr", graph.colptr), each("row", graph.row)
    if graph.ragged_colptr:
        colptr[key_of(graph.edge_types[0])] = [[0], [0, 0]]
    return sampler_from(
        NODE_TYPES, graph.edge_types, colptr, row, each("node_time", graph.node_time), seed=7
    )


def call(sampler: NeighborSampler, request: Request, arrays: Arrays):
    seed_layout, time_layout = request.seed_layouts
    num_neighbors = {
        k: arrays.one_d(v, request.fanout_layouts[k]) for k, v in request.num_neighbors.items()
    }
    seed_node = arrays.one_d(request.seed_node, seed_layout)
    if request.wrong_kind == "ragged fan-out":
        num_neighbors = num_neighbors | {request.first_key: [[1], [1, 2]]}
    elif request.wrong_kind == "seed list":
        seed_node = list(request.seed_node)
    return sampler.sample(
        num_neighbors,
        {k: arrays.two_d(v, request.offsets_layouts[k]) for k, v in request.offsets.items()},
        request.entity_table,
        seed_node,
        arrays.one_d(request.seed_time, time_layout),
    )


def error_before_hops(graph: Graph, request: Request):
    """The exception class and message part of the request checks that fail
    before any hop, in the order the module makes them; None when all pass."""
    if request.wrong_kind == "seed list":
        return TypeError, "incompatible function arguments"
    if request.wrong_kind == "ragged fan-out":
        return ValueError, "inhomogeneous"
    if request.entity_table not in NODE_TYPES:
        return RuntimeError, invalid_entity_table(request.entity_table)
    temporal = bool(graph.node_time)
    if temporal and request.seed_time and len(request.seed_time) != len(request.seed_node):
        return RuntimeError, SIZE_MISMATCH
    for edge_type in graph.edge_types:
        key = key_of(edge_type)
        if key in request.num_neighbors:
            continue
        if key not in request.offsets:
            return KeyError, key
        if edge_type[0] not in graph.node_time:
            return RuntimeError, window_without_timestamps(key, edge_type[0])
    return None


def hops_of(num_neighbors: dict, offsets: dict) -> int:
    return max(
        [len(v) for v in num_neighbors.values()] + [len(v) for v in offsets.values()], default=0
    )


def saturate(value: int) -> int:
    return min(max(value, INT64_MIN), INT64_MAX)


def check_relations(graph: Graph, request: Request, result, num_hops: int) -> None:
    """What every result keeps, whatever the graph holds."""
    for part in result:
        for array in part.values():
            assert array.dtype == np.int64 and array.ndim == 1
            assert array.flags.c_contiguous and array.flags.writeable
    rows, cols, ids, batches, node_counts, edge_counts = as_lists(result)
    keys = [key_of(e) for e in graph.edge_types]
    for part in (rows, cols, edge_counts):
        assert list(part) == keys
    for part in (ids, batches, node_counts):
        assert list(part) == NODE_TYPES

    n = len(request.seed_node)
    assert_sound(
        [rows, cols, ids, batches, node_counts, edge_counts],
        NODE_TYPES,
        graph.edge_types,
        num_hops,
        n,
    )
    for name in NODE_TYPES:
        pairs = list(zip(batches[name], ids[name], strict=True))
        assert len(set(pairs)) == len(pairs), "a node is listed twice within one batch"
        assert node_counts[name][0] == (n if name == request.entity_table else 0)
    entity = request.entity_table
    assert ids[entity][:n] == request.seed_node
    assert batches[entity][:n] == list(range(n))

    for first, relation, third in graph.edge_types:
        if first not in NODE_TYPES or third not in NODE_TYPES:
            continue
        key = key_of((first, relation, third))
        pointers, values = graph.colptr[key], graph.row[key]
        for r, c in zip(rows[key], cols[key], strict=True):
            # Every edge is an edge of the graph.
            v = ids[third][c]
            assert 0 <= v < len(pointers) - 1
            assert ids[first][r] in values[pointers[v] : pointers[v + 1]]


def layer_of(counts: list[int], local: int) -> int:
    """0 for the seeds, h + 1 for the nodes first recorded at hop h."""
    return next(i for i, end in enumerate(itertools.accumulate(counts)) if local < end)


def check_counts(graph: Graph, request: Request, result, num_hops: int) -> None:
    """On a consistent graph with time-ordered neighbourhoods: how many edges
    each expanded node gets at its hop, and that temporal ones respect the
    seed time."""
    rows, cols, ids, batches, node_counts, edge_counts = as_lists(result)
    n = len(request.seed_node)
    entity = request.entity_table
    if request.seed_time and len(request.seed_time) == n:
        batch_times = request.seed_time
    elif not request.seed_time and entity in graph.node_time:
        batch_times = [graph.node_time[entity][s] for s in request.seed_node]
    else:
        batch_times = []

    for first, relation, third in graph.edge_types:
        key = key_of((first, relation, third))
        if first not in NODE_TYPES or third not in NODE_TYPES:
            continue
        pointers, values = graph.colptr[key], graph.row[key]
        with_time = first in graph.node_time and bool(batch_times)
        times = graph.node_time.get(first, [])
        starts = list(itertools.accumulate(edge_counts[key], initial=0))
        for hop in range(num_hops):
            segment = range(starts[hop], starts[hop + 1])
            got = Counter(cols[key][e] for e in segment)
            expanded = [c for c in range(len(ids[third])) if layer_of(node_counts[third], c) == hop]
            assert set(got) <= set(expanded), "an edge from a node not expanded at this hop"
            for c in expanded:
                v, t = ids[third][c], batch_times[batches[third][c]] if with_time else None
                neighbours = values[pointers[v] : pointers[v + 1]]
                if key in request.num_neighbors:
                    fanouts = request.num_neighbors[key]
                    k = fanouts[hop] if hop < len(fanouts) else 0
                    eligible = [u for u in neighbours if times[u] <= t] if with_time else neighbours
                    if k == 0:
                        eligible = []
                    elif with_time and k > 0:
                        eligible = eligible[max(len(eligible) - k, 0) :]
                    expected = len(eligible) if k < 0 else min(k, len(eligible))
                elif with_time:
                    lower, upper = request.offsets[key][hop]
                    low = INT64_MIN - 1 if lower is None else saturate(t + lower)
                    high = saturate(t + upper)
                    eligible = [u for u in neighbours if low < times[u] <= high]
                    expected = len(eligible)
                else:
                    eligible, expected = [], 0
                assert got[c] == expected, (key, hop, c)
                chosen = Counter(ids[first][rows[key][e]] for e in segment if cols[key][e] == c)
                if with_time:
                    assert chosen == Counter(eligible), (key, hop, c)
                else:
                    assert not chosen - Counter(neighbours), (key, hop, c)


@FUZZ
@given(data=st.data())
def test_sample_returns_a_sound_result_or_raises(data, arrays):
    malformed = data.draw(st.booleans(), label="malformed")
    graph = data.draw(graphs(malformed), label="graph")
    request = data.draw(requests(graph, malformed), label="request")
    if graph.ragged_colptr:
        with pytest.raises(ValueError, match="inhomogeneous"):
            build(graph, arrays)
        return
    sampler = build(graph, arrays)
    num_hops = max(
        [len(v) for v in request.num_neighbors.values()]
        + [len(v) for v in request.offsets.values()],
        default=0,
    )
    early = error_before_hops(graph, request)
    faults = graph.faults | request.faults

    for _ in range(2):  # a second call starts afresh on the same sampler
        try:
            result = call(sampler, request, arrays)
        except (RuntimeError, IndexError, KeyError, TypeError, ValueError) as error:
            event(f"raised {type(error).__name__}")
            if early is not None:
                kind, text = early
                assert type(error) is kind and text in str(error)
                continue
            assert faults, f"a consistent graph and request failed: {error!r}"
            allowed = {RuntimeError}
            if faults & {"offsets short", "unlisted expanded type"}:
                allowed.add(IndexError)
            assert type(error) in allowed, (error, faults)
            continue
        assert early is None, f"expected {early}, got a result"
        event("returned" + (" despite faults" if faults else " from consistent input"))
        check_relations(graph, request, result, num_hops)
        if not graph.faults and not request.faults:
            check_counts(graph, request, result, num_hops)

    # Whatever happened, the sampler serves the next call.
    empty = sampler.sample({key_of(e): i64() for e in graph.edge_types}, {}, "a", i64(), i64())
    assert all(v == [] or v == [0] for part in as_lists(empty) for v in part.values())
