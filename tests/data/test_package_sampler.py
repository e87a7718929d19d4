"""The sampler a graph hands out (``Graph.sampler()``, the package's compiled module) returns
exactly what ``sorvane.NeighborSampler`` returns on the same graph, request and seed, errors
included: it reads the neighbours' times in edge order and skips identity ``colptr`` arrays,
which changes what it reads, never what it finds. And other threads run while it samples.

The number of examples defaults to a small budget; SORVANE_HYPOTHESIS_EXAMPLES runs more.
"""

import sys
import threading
import time

import numpy as np
import pytest
import sorvane
from helpers import PROPERTY, outcome
from hypothesis import given
from hypothesis import strategies as st

import sorvane_data as sd
from sorvane_data._native import Sampler


def outcomes(sampler, request, calls: int = 2) -> list:
    """Two calls: the second continues the first's random stream."""
    return [outcome(sampler, request) for _ in range(calls)]


@st.composite
def shops(draw):
    """A random shop built by the package: users and items with signup times, events that
    reference both (sometimes with nulls, dropped), in any order, with ties; and a request in
    one of the modes."""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    users, items = draw(st.integers(1, 30)), draw(st.integers(1, 10))
    events = draw(st.integers(0, 400))
    user_of = rng.integers(0, users, events).astype(object)
    drop = draw(st.booleans())
    if drop and events:
        user_of[rng.random(events) < 0.1] = None
    db = sd.Database(time_unit="s")
    db.add_table(
        "user",
        {"id": np.arange(users), "t": rng.integers(0, 50, users)},
        primary_key="id",
        time_column="t",
    )
    db.add_table("item", {"t": rng.integers(0, 50, items)}, time_column="t")
    db.add_table(
        "event",
        {
            "user": user_of,
            "item": rng.integers(0, items, events),
            "t": rng.integers(0, 100, events),
        },
        foreign_keys={"user": "user", "item": "item"},
        time_column="t",
    )
    graph = db.build_graph(dangling="drop" if drop else "raise")
    hops = draw(st.integers(0, 4))
    keys = [sd.edge_type_key(e) for e in graph.edge_types]
    mode = draw(st.sampled_from(["latest", "random", "window"]))
    num_neighbors, offsets = {}, {}
    for key in keys:
        if mode == "window" and draw(st.booleans()):
            lower = st.one_of(st.none(), st.integers(-60, 30))
            offsets[key] = np.array(
                [(draw(lower), draw(st.integers(-30, 60))) for _ in range(hops)], dtype=object
            ).reshape(hops, 2)
        else:
            fanouts = st.lists(st.integers(-1, 70), min_size=hops, max_size=hops)
            num_neighbors[key] = np.array(draw(fanouts), dtype=np.int64)
    seeds = rng.integers(0, users + draw(st.sampled_from([0, 0, 0, 2])), draw(st.integers(0, 300)))
    seed_time = rng.integers(0, 120, len(seeds)) if mode != "random" else np.zeros(0, np.int64)
    request = (num_neighbors, offsets, "user", seeds, seed_time)
    return graph, request, mode == "random", draw(st.sampled_from([123, 0, -1]))


@PROPERTY
@given(shops())
def test_a_built_graph_samples_as_neighbor_sampler_on_its_arrays(tmp_path_factory, shop):
    graph, request, untimed, seed = shop
    arrays = (graph.node_types, graph.edge_types, graph.colptr, graph.row)
    node_time = {} if untimed else graph.node_time
    expected = outcomes(sorvane.NeighborSampler(*arrays, node_time, seed=seed), request)
    assert outcomes(graph.sampler(seed, temporal=not untimed), request) == expected
    opened = graph.save(tmp_path_factory.mktemp("shop"))
    assert outcomes(opened.sampler(seed, temporal=not untimed), request) == expected


def test_a_build_stores_edge_times_where_nodes_have_several_neighbours(tmp_path):
    db = sd.Database(time_unit="s")
    db.add_table("user", {"id": [7, 8], "t": [5, 1]}, primary_key="id", time_column="t")
    db.add_table("item", {"t": [0]}, time_column="t")
    db.add_table(
        "event",
        {"user": [8, 7, 8], "item": [0, 0, 0], "t": [30, 10, 20]},
        foreign_keys={"user": "user", "item": "item"},
        time_column="t",
    )
    opened = db.build_graph().save(tmp_path / "g")
    # An event's one user or item needs no times of its own, and its colptr is the identity.
    assert {k: v.tolist() for k, v in opened.edge_time.items()} == {
        "event__user__user": [10, 20, 30],
        "event__item__item": [10, 20, 30],
    }
    assert opened.identity_colptr == ["user__rev_user__event", "item__rev_item__event"]
    opened.verify()


def test_verify_finds_edge_times_that_differ_from_the_graph(tmp_path):
    db = sd.Database(time_unit="s")
    db.add_table("user", {"id": [7], "t": [5]}, primary_key="id", time_column="t")
    db.add_table(
        "event", {"user": [7, 7], "t": [1, 2]}, foreign_keys={"user": "user"}, time_column="t"
    )
    graph = db.build_graph()
    graph.edge_time["event__user__user"] = np.array([1, 3])
    with pytest.raises(ValueError, match="event__user__user: edge_time is not the neighbours'"):
        graph.verify()


@pytest.mark.parametrize(
    ("colptr", "edge_time", "identity", "message"),
    [
        (
            [0, 2, 2],
            {"n__r__n": np.array([1])},
            [],
            "n__r__n: edge_time has 1 entries, expected 2.",
        ),
        ([0, 1, 2, 2], {}, ["n__r__n"], "n__r__n: an identity colptr has 4 entries, expected 3."),
    ],
)
def test_extras_of_the_wrong_length_are_refused(colptr, edge_time, identity, message):
    arrays = (
        ["n"],
        [("n", "r", "n")],
        {"n__r__n": np.array(colptr)},
        {"n__r__n": np.array([0, 1])},
    )
    with pytest.raises(ValueError) as raised:
        Sampler(*arrays, {"n": np.array([0, 1])}, edge_time, identity)
    assert str(raised.value) == message


@pytest.fixture
def slow_interpreter_switches():
    """Threads that hold the interpreter lock keep it for 1000 s: another thread runs only where
    the one that holds it lets go (a sleep, a wait, a call that releases it)."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    yield
    sys.setswitchinterval(interval)


@pytest.mark.parametrize("package", [False, True], ids=["NeighborSampler", "package"])
def test_other_threads_run_while_the_package_sampler_samples(slow_interpreter_switches, package):
    # One node with a million neighbours, all recorded: a call of some milliseconds.
    degree, key = 2**20, "n__to__n"
    arrays = (["n"], [("n", "to", "n")], {key: np.array([0, degree])}, {key: np.arange(degree)})
    sampler = Sampler(*arrays, {}, {}, []) if package else sorvane.NeighborSampler(*arrays, {})
    steps, stop = [0], threading.Event()

    def count() -> None:
        while not stop.is_set():
            steps[0] += 1
            time.sleep(0)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        during = []
        for _ in range(5):
            before = steps[0]
            sampler.sample(
                {key: np.array([-1])}, {}, "n", np.zeros(1, np.int64), np.zeros(0, np.int64)
            )
            during.append(steps[0] - before)
    finally:
        stop.set()
        counter.join()
    assert (max(during) > 0) == package
