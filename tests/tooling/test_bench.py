"""The benchmark's NumPy rival (bench/numpy_rival.py) returns exactly sorvane's result, for
latest-k fan-outs, time windows and random choice.

The benchmark times the two against each other, so any difference would make the comparison
meaningless. Properties draw small random graphs, requests and seed sets; named cases pin what
the vectorised code does differently from a loop: de-duplication within a batch across edge
types and hops, duplicate seeds, fan-outs of 0, -1 and above every degree, seed times before or
after every neighbour, windows that are empty or open below, and neighbourhoods out of time
order, where only the sampler's own search gives its result; random choice draws the sampler's
very draws, call after call.
"""

import sys
from pathlib import Path

import numpy as np
import pytest
import sorvane
from helpers import offsets
from hypothesis import given, settings
from hypothesis import strategies as st

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
from numpy_rival import NumpyRival

# Two node types with an edge type inside "a", so a hop can meet the same (batch, node) pair
# from two edge types, and meet seeds again.
NODE_TYPES = ["a", "b"]
EDGE_TYPES = [("b", "ab", "a"), ("a", "aa", "a"), ("a", "ba", "b")]
KEYS = ["__".join(e) for e in EDGE_TYPES]


def random_graph(seed: int, num_a: int = 7, num_b: int = 5, max_degree: int = 6):
    """Random neighbourhoods (repeated neighbours allowed), each sorted by time; times have
    ties."""
    rng = np.random.default_rng(seed)
    times = {"a": rng.integers(0, 20, num_a), "b": rng.integers(0, 20, num_b)}
    size = {"a": num_a, "b": num_b}
    colptr, row = {}, {}
    for (first, _, third), key in zip(EDGE_TYPES, KEYS, strict=True):
        lists = []
        for _ in range(size[third]):
            neighbours = rng.integers(0, size[first], rng.integers(0, max_degree + 1))
            lists.append(neighbours[np.argsort(times[first][neighbours], kind="stable")])
        colptr[key] = np.concatenate([[0], np.cumsum([len(n) for n in lists])]).astype(np.int64)
        row[key] = np.concatenate([*lists, np.empty(0, dtype=np.int64)]).astype(np.int64)
    node_time = {t: v.astype(np.int64) for t, v in times.items()}
    return NODE_TYPES, EDGE_TYPES, colptr, row, node_time


@pytest.fixture(scope="module", params=[0, 64], ids=["searchsorted", "halving"])
def make_rival(request):
    """The rival with each of its searches: the keys' searchsorted on every edge type that has
    sorted keys, or the halving search on all of these small graphs."""
    return lambda *args, **kwargs: NumpyRival(*args, halving_upto=request.param, **kwargs)


def assert_same(expected, actual):
    assert len(actual) == 6
    for want, got in zip(expected, actual, strict=True):
        assert list(got) == list(want)
        for key in want:
            assert got[key].dtype == np.int64
            assert got[key].tolist() == want[key].tolist(), key


FANOUTS = [
    {"ab": [2, 1], "aa": [1, 2], "ba": [2, 2]},
    {"ab": [0, 3], "aa": [-1, 0], "ba": [3, 0]},
    {"ab": [-1, -1, -1], "aa": [-1, -1, -1], "ba": [-1, -1, -1]},
    {"ab": [50, 50, 50], "aa": [50, 50, 50], "ba": [50, 50, 50]},  # above every degree
    {"ab": [1], "aa": [3, 0, -1], "ba": [2, 1]},  # shorter arrays: 0 at the missing hops
    {"ab": [0], "aa": [0], "ba": [0]},
    {"ab": [], "aa": [], "ba": []},
]
# The named cases run on this graph; the properties below draw graphs of their own.
NAMED_GRAPH = 0
SEEDS = [
    ([0, 1, 2], [10, 15, 19]),
    ([3, 3, 0, 3], [5, 19, 19, 0]),  # duplicate seeds, each its own batch
    ([6], [-1]),  # before every timestamp: nothing to take
    ([4, 5, 1, 0, 2, 6, 3], [100] * 7),  # after every timestamp
    ([], []),
]


@pytest.mark.parametrize("fanout", FANOUTS)
@pytest.mark.parametrize(("seeds", "times"), SEEDS)
def test_numpy_latest_equals_sorvane(fanout, seeds, times, make_rival):
    args = random_graph(NAMED_GRAPH)
    num_neighbors = {key: np.array(fanout[key.split("__")[1]], dtype=np.int64) for key in KEYS}
    seed_node, seed_time = np.array(seeds, dtype=np.int64), np.array(times, dtype=np.int64)
    expected = sorvane.NeighborSampler(*args).sample(num_neighbors, {}, "a", seed_node, seed_time)
    actual = make_rival(*args).sample(num_neighbors, {}, "a", seed_node, seed_time)
    assert_same(expected, actual)


# Per edge type (by its middle name): window rows, or a list of fan-outs (latest-k).
WINDOW_REQUESTS = [
    {"ab": [(-5, 0), (-5, 0)], "aa": [(-10, 2), (None, 0)], "ba": [(-3, 3), (-20, 20)]},
    {"ab": [(None, 0)] * 3, "aa": [2, 2, 2], "ba": [(-8, 0)] * 3},
    {"ab": [3, -1], "aa": [(3, 3), (4, -2)], "ba": [(0, 100), (-100, -50)]},  # empty windows
    {"ab": [], "aa": [(-30, 30)] * 3, "ba": [(-1, 0), (-6, -2), (None, -3)]},
]


def window_call(request, seeds, times):
    num_neighbors, windows = {}, {}
    for key in KEYS:
        plan = request[key.split("__")[1]]
        if plan and isinstance(plan[0], tuple):
            windows[key] = offsets(*plan)
        else:
            num_neighbors[key] = np.array(plan, dtype=np.int64)
    return num_neighbors, windows, "a", np.array(seeds, np.int64), np.array(times, np.int64)


@pytest.mark.parametrize("request_", WINDOW_REQUESTS)
@pytest.mark.parametrize(("seeds", "times"), SEEDS)
def test_numpy_windows_equal_sorvane(request_, seeds, times, make_rival):
    args = random_graph(NAMED_GRAPH)
    call = window_call(request_, seeds, times)
    assert_same(sorvane.NeighborSampler(*args).sample(*call), make_rival(*args).sample(*call))


def test_seed_times_default_to_the_entity_timestamps(make_rival):
    args = random_graph(3)
    num_neighbors = {key: np.array([2, 2], dtype=np.int64) for key in KEYS}
    seeds, no_time = np.array([0, 4, 4], dtype=np.int64), np.empty(0, dtype=np.int64)
    expected = sorvane.NeighborSampler(*args).sample(num_neighbors, {}, "b", seeds, no_time)
    actual = make_rival(*args).sample(num_neighbors, {}, "b", seeds, no_time)
    assert_same(expected, actual)


@pytest.fixture
def unsorted_graph():
    """Node 0 of "a" lists its "b" neighbours newest first."""
    colptr = {KEYS[0]: np.array([0, 2], dtype=np.int64)}
    row = {KEYS[0]: np.array([1, 0], dtype=np.int64)}
    for key, size in ((KEYS[1], 1), (KEYS[2], 2)):
        colptr[key] = np.zeros(size + 1, dtype=np.int64)
        row[key] = np.empty(0, dtype=np.int64)
    node_time = {"a": np.array([0], dtype=np.int64), "b": np.array([1, 2], dtype=np.int64)}
    return NODE_TYPES, EDGE_TYPES, colptr, row, node_time


def test_unsorted_neighbourhood_raises_like_sorvane(unsorted_graph, make_rival):
    num_neighbors = {key: np.array([1], dtype=np.int64) for key in KEYS}
    call = (num_neighbors, {}, "a", np.array([0], dtype=np.int64), np.array([5], dtype=np.int64))
    with pytest.raises(RuntimeError, match="non-sorted temporal neighborhood"):
        sorvane.NeighborSampler(*unsorted_graph).sample(*call)
    with pytest.raises(RuntimeError, match="non-sorted temporal neighborhood"):
        make_rival(*unsorted_graph).sample(*call)


@pytest.fixture
def shuffled_inside():
    """Node 0 of "a" lists "b" neighbours of times 0, 0, 1, 0: its ends pass the order check,
    and the search over its own range stops after two, where one search over all of the edge
    type's neighbourhoods would not. Node 1 is sorted."""
    colptr = {KEYS[0]: np.array([0, 4, 7], dtype=np.int64)}
    row = {KEYS[0]: np.array([0, 0, 1, 0, 0, 1, 2], dtype=np.int64)}
    for key, size in ((KEYS[1], 2), (KEYS[2], 3)):
        colptr[key] = np.zeros(size + 1, dtype=np.int64)
        row[key] = np.empty(0, dtype=np.int64)
    node_time = {"a": np.array([0, 0], dtype=np.int64), "b": np.array([0, 1, 2], dtype=np.int64)}
    return NODE_TYPES, EDGE_TYPES, colptr, row, node_time


# Windows, and latest-k (whose cut takes the same search when the keys are not sorted).
@pytest.mark.parametrize("plan", [[(None, 0)], [(-5, 0)], [(-1, 1)], [-1], [1], [3]])
def test_out_of_order_inside_gives_the_samplers_result(shuffled_inside, plan, make_rival):
    call = window_call({"ab": plan, "aa": [], "ba": []}, [0, 1], [0, 0])
    expected = sorvane.NeighborSampler(*shuffled_inside).sample(*call)
    assert_same(expected, make_rival(*shuffled_inside).sample(*call))


def test_unsorted_window_raises_like_sorvane(unsorted_graph, make_rival):
    call = window_call({"ab": [(-10, 10)], "aa": [1], "ba": [1]}, [0], [5])
    with pytest.raises(RuntimeError, match="non-sorted temporal neighborhood"):
        sorvane.NeighborSampler(*unsorted_graph).sample(*call)
    with pytest.raises(RuntimeError, match="non-sorted temporal neighborhood"):
        make_rival(*unsorted_graph).sample(*call)


RANDOM_FANOUTS = [
    {"ab": [2, 1], "aa": [1, 2], "ba": [2, 2]},
    {"ab": [5, 3], "aa": [-1, 4], "ba": [9, 0]},  # Floyd's steps meet chosen indices often
    {"ab": [12], "aa": [11], "ba": [13]},  # at and above every degree: no draw
    {"ab": [0, 1], "aa": [0, 0], "ba": [1, 0]},
]


@pytest.mark.parametrize("fanout", RANDOM_FANOUTS)
@pytest.mark.parametrize("seeds", [[0, 1, 2], [3, 3, 0, 3], [4, 5, 1, 0, 2, 6, 3]])
def test_numpy_random_choice_equals_sorvane(fanout, seeds, make_rival):
    graph_seed = NAMED_GRAPH
    node_types, edge_types, colptr, row, _ = random_graph(graph_seed, max_degree=12)
    args = (node_types, edge_types, colptr, row, {})
    num_neighbors = {key: np.array(fanout[key.split("__")[1]], dtype=np.int64) for key in KEYS}
    call = (num_neighbors, {}, "a", np.array(seeds, dtype=np.int64), np.empty(0, np.int64))
    sampler = sorvane.NeighborSampler(*args, seed=graph_seed)
    rival = make_rival(*args, seed=graph_seed)
    for _ in range(2):  # the second call continues the generator's stream
        assert_same(sampler.sample(*call), rival.sample(*call))


@pytest.mark.parametrize(
    "request_",
    [
        {"ab": [3, 2], "aa": [(-8, 0), (-4, 4)], "ba": [2, -1]},
        {"ab": [1, 5], "aa": [2, 2], "ba": [(-3, 3), (None, 0)]},
    ],
)
def test_random_choice_beside_temporal_edge_types_equals_sorvane(request_, make_rival):
    """Only "a" has timestamps: "ab" (which finds "b" nodes) is sampled without them (a random
    choice), the others take the latest or a window."""
    node_types, edge_types, colptr, row, node_time = random_graph(NAMED_GRAPH, max_degree=12)
    args = (node_types, edge_types, colptr, row, {"a": node_time["a"]})
    call = window_call(request_, [0, 1, 1], [9] * 3)
    assert_same(sorvane.NeighborSampler(*args).sample(*call), make_rival(*args).sample(*call))


# --- properties: random graphs, requests and seed sets ---------------------------------------

PROPERTY = settings(max_examples=150, deadline=None)
GRAPH_SEEDS = st.integers(0, 2**31 - 1)
# Fan-outs around the small degrees, and one above every degree.
FANOUT = st.integers(-1, 7) | st.just(50)
# Seed times among the timestamps (0 to 19), before and after every one.
SEED_TIME = st.integers(-1, 21) | st.just(100)
# Windows open below, empty (lower at or above upper) and reaching past every timestamp.
WINDOW_ROW = st.tuples(st.none() | st.integers(-25, 5), st.integers(-25, 25))
# Seeds of "a" (7 nodes), duplicates allowed, each with its seed time.
TIMED_SEEDS = st.lists(st.tuples(st.integers(0, 6), SEED_TIME), max_size=8)


@st.composite
def plans(draw, windowed=("ab", "aa", "ba"), fanout=FANOUT):
    """Per edge type (by its middle name): fan-outs for at most the number of hops, or, for
    the `windowed` names, perhaps a window row for every hop."""
    hops = draw(st.integers(0, 3))
    plan = {}
    for name in ("ab", "aa", "ba"):
        if name in windowed and draw(st.booleans()):
            plan[name] = draw(st.lists(WINDOW_ROW, min_size=hops, max_size=hops))
        else:
            plan[name] = draw(st.lists(fanout, max_size=hops))
    return plan


def timed_call(plan, pairs):
    return window_call(plan, [node for node, _ in pairs], [time for _, time in pairs])


@PROPERTY
@given(graph_seed=GRAPH_SEEDS, plan=plans(), pairs=TIMED_SEEDS)
def test_latest_and_windows_equal_sorvane_on_any_graph(graph_seed, plan, pairs, make_rival):
    args = random_graph(graph_seed)
    call = timed_call(plan, pairs)
    assert_same(sorvane.NeighborSampler(*args).sample(*call), make_rival(*args).sample(*call))


@PROPERTY
@given(
    graph_seed=GRAPH_SEEDS,
    plan=plans(windowed=(), fanout=st.integers(-1, 13)),
    seeds=st.lists(st.integers(0, 6), max_size=8),
)
def test_random_choice_equals_sorvane_on_any_graph(graph_seed, plan, seeds, make_rival):
    node_types, edge_types, colptr, row, _ = random_graph(graph_seed, max_degree=12)
    args = (node_types, edge_types, colptr, row, {})
    call = window_call(plan, seeds, [])
    sampler = sorvane.NeighborSampler(*args, seed=graph_seed)
    rival = make_rival(*args, seed=graph_seed)
    for _ in range(2):  # the second call continues the generator's stream
        assert_same(sampler.sample(*call), rival.sample(*call))


@PROPERTY
@given(
    graph_seed=GRAPH_SEEDS,
    plan=plans(windowed=("aa", "ba"), fanout=st.integers(-1, 13)),
    pairs=TIMED_SEEDS,
)
def test_random_choice_beside_temporal_equals_sorvane_on_any_graph(
    graph_seed, plan, pairs, make_rival
):
    """Only "a" has timestamps, so "ab" draws at random beside the latest and windows."""
    node_types, edge_types, colptr, row, node_time = random_graph(graph_seed, max_degree=12)
    args = (node_types, edge_types, colptr, row, {"a": node_time["a"]})
    call = timed_call(plan, pairs)
    sampler = sorvane.NeighborSampler(*args, seed=graph_seed)
    rival = make_rival(*args, seed=graph_seed)
    for _ in range(2):
        assert_same(sampler.sample(*call), rival.sample(*call))
