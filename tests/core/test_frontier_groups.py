"""Frontiers wider than one group: nodes are expanded side by side in groups, and
a frontier of many groups, or one with a failing node in the middle of a group,
must give exactly what expanding one node at a time gives (the pure-Python model
in model.py): the same results, the same error for the first failing node, and the
same random draws consumed, which the call after a failed one shows. Groups whose
nodes have one neighbour each (an event's one entity) take a path of their own,
so every case runs with one neighbour per node too."""

import re

import numpy as np
import pytest
import sorvane
from builders import UNSORTED
from helpers import as_lists, csc, i64
from model import ModelSampler

N = 200  # nodes of type n; seed i is node i % N
DEGREE = 6
GHOST = N + 3  # a node index past every n array
# The group sizes of the expansion: the timed modes expand 128 nodes side by side,
# the random mode 32. The core check asserts the same sizes at compile time, so
# changing them fails there rather than leaving these tests inside one group.
GROUP_SIZE = {"window": 128, "latest": 128, "random": 32}
# Position 13 of the second group of seeds in the timed modes and of the fifth in
# the random mode.
BROKEN = GROUP_SIZE["window"] + 13
EARLIER = BROKEN - 5  # a node of the same group before BROKEN
M = 50  # nodes of type m, which have no timestamps
TO, PICK = "n__to__n", "m__pick__n"
NODE_TYPES = ["n", "m"]
# Every n node draws its m neighbours at random first, so a call consumes draws
# before the edge type under test runs.
EDGE_TYPES = [("m", "pick", "n"), ("n", "to", "n")]
SEED_TIME = 10 * N  # after every timestamp


def ring(defects: dict[int, str] | None = None, *, timed: bool = True, degree: int = DEGREE):
    """The graph: n node v has the `degree` neighbours after it, in time order (the
    timestamp of n node u is u), and 8 m neighbours. `defects` breaks the
    neighbourhood of some n nodes:

    - "no timestamp": the neighbour probed first by every search lies past the
      timestamps;
    - "row out of range": every neighbour is GHOST, which has a timestamp but no
      colptr entry, so it fails when it is expanded at the next hop;
    - "unsorted": the neighbours in reverse time order;
    - "bad range": colptr[v + 1] below colptr[v].
    """
    defects = defects or {}
    to = []
    for v in range(N):
        neighbours = sorted((v + j) % N for j in range(1, degree + 1))
        match defects.get(v):
            case "no timestamp":
                neighbours[degree // 2] = GHOST
            case "row out of range":
                neighbours = [GHOST] * degree
            case "unsorted":
                neighbours.reverse()
        to.append(neighbours)
    pick = [[(3 * v + j) % M for j in range(8)] for v in range(N)]
    colptr, row = {}, {}
    colptr[PICK], row[PICK] = csc(pick)
    colptr[TO], row[TO] = csc(to)
    for v, defect in defects.items():
        if defect == "bad range":
            colptr[TO][v + 1] = colptr[TO][v] - 1
    timestamps = GHOST + 1 if "row out of range" in defects.values() else N
    node_time = {"n": np.arange(timestamps, dtype=np.int64)}
    return NODE_TYPES, EDGE_TYPES, colptr, row, node_time if timed else {}


# The edge type under test in each mode, two hops; `pick` takes 3 of 8 at random at
# hop 0 and nothing at hop 1, where GHOST fails the edge type under test instead.
MODES = {
    "window": ({PICK: i64(3, 0)}, {TO: np.array([(-10 * N, 0)] * 2, dtype=np.int64)}, True),
    "latest": ({PICK: i64(3, 0), TO: i64(4, 3)}, {}, True),
    "random": ({PICK: i64(3, 0), TO: i64(3, 2)}, {}, False),
}


def samplers(graph, seed=123):
    return sorvane.NeighborSampler(*graph, seed=seed), ModelSampler(*graph, seed=seed)


def call(sampler, mode: str, seeds: int):
    num_neighbors, offsets, timed = MODES[mode]
    seed_time = i64(*[SEED_TIME] * seeds) if timed else i64()
    return sampler.sample(num_neighbors, offsets, "n", i64(*np.arange(seeds) % N), seed_time)


def follow_up(sampler):
    """A call whose every choice is random: it shows the generator's position."""
    return as_lists(sampler.sample({PICK: i64(3), TO: i64(0)}, {}, "n", i64(*range(N)), i64()))


@pytest.mark.parametrize("mode", MODES)
def test_the_failing_nodes_sit_mid_group_past_the_first(mode):
    """What the failure cases below rely on: in every mode BROKEN lies inside a group
    that is not the first, with EARLIER before it in that group, and is a node of the
    ring seeded by a call of N seeds."""
    size = GROUP_SIZE[mode]
    assert BROKEN < N
    assert BROKEN // size >= 1
    assert 0 < EARLIER % size < BROKEN % size < size - 1
    assert EARLIER // size == BROKEN // size


@pytest.mark.parametrize("degree", [DEGREE, 1])
@pytest.mark.parametrize("seeds", [1, 31, 32, 33, 65, 127, 128, 129, 300])
@pytest.mark.parametrize("mode", MODES)
def test_many_groups_match_the_model(mode, seeds, degree):
    module, model = samplers(ring(timed=MODES[mode][2], degree=degree))
    for _ in range(2):
        assert as_lists(call(module, mode, seeds)) == as_lists(call(model, mode, seeds))
    assert follow_up(module) == follow_up(model)


def message(defect: str, degree: int) -> str:
    # The messages for the graphs that ring() builds.
    return {
        "no timestamp": f"Node index {GHOST} of type 'n' has no timestamp: its node_time array "
        f"has length {N}.",
        "row out of range": f"Node index {GHOST} is out of range for '{TO}': its colptr has "
        f"length {N + 1}, so node indices must lie in [0, {N}).",
        "unsorted": UNSORTED,
        "bad range": f"Invalid neighbour range [{BROKEN * degree}, {BROKEN * degree - 1}) of "
        f"node {BROKEN} in colptr of '{TO}' (row has length {N * degree}).",
    }[defect]


@pytest.mark.parametrize(
    ("mode", "defects", "raised"),
    [
        ("window", {BROKEN: "no timestamp"}, "no timestamp"),
        ("latest", {BROKEN: "no timestamp"}, "no timestamp"),
        ("window", {BROKEN: "row out of range"}, "row out of range"),
        ("latest", {BROKEN: "row out of range"}, "row out of range"),
        ("random", {BROKEN: "row out of range"}, "row out of range"),
        ("window", {BROKEN: "unsorted"}, "unsorted"),
        ("latest", {BROKEN: "unsorted"}, "unsorted"),
        ("window", {BROKEN: "bad range"}, "bad range"),
        ("latest", {BROKEN: "bad range"}, "bad range"),
        ("random", {BROKEN: "bad range"}, "bad range"),
        # Two failing nodes of one group: the search finds the later node's missing
        # timestamp before the end check finds the earlier node's order, yet the
        # earlier node's failure is the one raised, as one node at a time gives.
        ("window", {EARLIER: "unsorted", BROKEN: "no timestamp"}, "unsorted"),
        ("latest", {EARLIER: "unsorted", BROKEN: "no timestamp"}, "unsorted"),
    ],
)
@pytest.mark.parametrize("degree", [DEGREE, 1])
def test_a_failing_node_mid_group_fails_as_one_node_at_a_time(mode, defects, raised, degree):
    if degree == 1 and "unsorted" in defects.values():
        pytest.skip("one neighbour is never out of order")
    module, model = samplers(ring(defects, timed=MODES[mode][2], degree=degree))
    for _ in range(2):
        with pytest.raises(RuntimeError, match=f"^{re.escape(message(raised, degree))}$"):
            call(module, mode, N)
        with pytest.raises(RuntimeError):
            call(model, mode, N)
        # The failed call consumed exactly the draws made before its failing node.
        assert follow_up(module) == follow_up(model)
