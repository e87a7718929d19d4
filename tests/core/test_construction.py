"""Building a sampler: node_time's forms, the order of construction's
failures, unusual type lists, and how the graph arrays are held (read in
place, or read through a native contiguous copy). Lifetime of the arrays is
tested with the other lifetime questions in test_reliability.py."""

import types

import numpy as np
import pytest
from builders import (
    SIZE_MISMATCH,
    not_int64,
    not_ndim,
    sampler_from,
    unknown_type,
    window_without_timestamps,
)
from helpers import LAYOUTS, UNUSUAL_LAYOUTS, StrAs, as_lists, csc, i64, memory_mapped
from model import MT19937, floyd
from sorvane import NeighborSampler

# Four users and six items. BUYS (key "item__buys__user") expands users and
# records items; REV ("user__rev__item") expands items and records users.
# Items carry timestamps, non-decreasing along every user's item list.
BUYS = "item__buys__user"
REV = "user__rev__item"
NODE_TYPES = ["user", "item"]
EDGE_TYPES = [("item", "buys", "user"), ("user", "rev", "item")]
USER_ITEMS = [[0, 1, 2, 3], [1, 3, 5], [0, 2, 4, 5], [3, 4]]
ITEM_USERS = [[0, 2], [0, 1], [0, 2], [0, 1, 3], [2, 3], [1, 2]]
ITEM_TIME = i64(10, 11, 12, 13, 14, 15)
USER_TIME = i64(0, 0, 0, 0)


def graph_arrays() -> dict[str, np.ndarray]:
    """Fresh copies of every array of the graph, by a name of its own."""
    buys_colptr, buys_row = csc(USER_ITEMS)
    rev_colptr, rev_row = csc(ITEM_USERS)
    return {
        "buys_colptr": buys_colptr,
        "buys_row": buys_row,
        "rev_colptr": rev_colptr,
        "rev_row": rev_row,
        "item_time": ITEM_TIME.copy(),
    }


def build(arrays, seed=123, **overrides) -> NeighborSampler:
    return sampler_from(
        NODE_TYPES,
        EDGE_TYPES,
        {BUYS: arrays["buys_colptr"], REV: arrays["rev_colptr"]},
        {BUYS: arrays["buys_row"], REV: arrays["rev_row"]},
        **({"node_time": {"item": arrays["item_time"]}, "seed": seed} | overrides),
    )


def random_request(sampler):
    """Both edge types at random (no seed times and users have none of their own)."""
    result = sampler.sample({BUYS: i64(2, 2), REV: i64(1, 2)}, {}, "user", i64(0, 1, 2, 0), i64())
    return as_lists(result)


def temporal_request(sampler):
    """BUYS in a time window over the item timestamps, REV at random."""
    result = sampler.sample(
        {REV: i64(2, 2)},
        {BUYS: i64(-2, 0, -3, 0).reshape(2, 2)},
        "user",
        i64(0, 1, 2, 3),
        i64(13, 15, 14, 14),
    )
    return as_lists(result)


def both_requests(sampler):
    return [random_request(sampler), temporal_request(sampler)]


@pytest.fixture(scope="module")
def reference():
    """What a sampler on native, contiguous, writable arrays gives."""
    return both_requests(build(graph_arrays()))


# --- node_time --------------------------------------------------------------------------------


def is_temporal(sampler) -> bool:
    """Whether the sampler compares the lengths of seed_node and seed_time."""
    try:
        sampler.sample({BUYS: i64(0), REV: i64(0)}, {}, "user", i64(0), i64(1, 2))
    except RuntimeError as error:
        assert str(error) == SIZE_MISMATCH
        return True
    return False


def has_timestamps(sampler, node_type) -> bool:
    """Whether node_type has an entry of its own (a time window into it is not refused
    for want of timestamps; a too short array fails later and still counts)."""
    window, other = (BUYS, REV) if node_type == "item" else (REV, BUYS)
    missing = window_without_timestamps(window, node_type)
    try:
        sampler.sample({other: i64(0)}, {window: i64(0, 0).reshape(1, 2)}, "user", i64(0), i64(0))
    except RuntimeError as error:
        return str(error) != missing
    return True


def build_with_node_time(node_time) -> NeighborSampler:
    return build(graph_arrays(), node_time=node_time)


class TimeDict(dict):
    pass


@pytest.mark.parametrize(
    ("node_time", "temporal", "timestamped"),
    [
        pytest.param({}, False, set(), id="empty"),
        pytest.param([], False, set(), id="empty-list"),
        pytest.param({"item": ITEM_TIME}, True, {"item"}, id="partial"),
        pytest.param({"user": USER_TIME, "item": ITEM_TIME}, True, {"user", "item"}, id="all"),
        pytest.param([("item", ITEM_TIME)], True, {"item"}, id="list-of-pairs"),
        pytest.param(types.MappingProxyType({"user": USER_TIME}), True, {"user"}, id="mapping"),
        pytest.param(TimeDict(item=ITEM_TIME), True, {"item"}, id="dict-subclass"),
        pytest.param({"item": np.zeros(0, np.float64)}, True, {"item"}, id="empty-array"),
        pytest.param({StrAs("item"): ITEM_TIME}, True, set(), id="key-by-str-only"),
    ],
)
def test_node_time_forms(node_time, temporal, timestamped):
    sampler = build_with_node_time(node_time)
    assert is_temporal(sampler) is temporal
    assert {t for t in NODE_TYPES if has_timestamps(sampler, t)} == timestamped


@pytest.mark.parametrize(
    "node_time",
    [
        pytest.param(None, id="none"),
        pytest.param(5, id="int"),
        pytest.param([("item",)], id="pair-too-short"),
        pytest.param("ab", id="str"),
        pytest.param([("item", ITEM_TIME, 1)], id="triple"),
    ],
)
def test_node_time_that_dict_refuses_raises_what_dict_raises(node_time):
    with pytest.raises(Exception) as expected:
        dict(node_time)
    with pytest.raises(expected.type) as error:
        build_with_node_time(node_time)
    assert str(error.value) == str(expected.value)


# --- order of construction's failures ---------------------------------------------------------

COMPLETE = graph_arrays()
COLPTR = {BUYS: COMPLETE["buys_colptr"], REV: COMPLETE["rev_colptr"]}
ROW = {BUYS: COMPLETE["buys_row"], REV: COMPLETE["rev_row"]}


@pytest.mark.parametrize(
    ("colptr", "row", "node_time", "exception", "message"),
    [
        pytest.param({REV: COLPTR[REV]}, ROW, {}, KeyError, repr(BUYS), id="colptr-lacks-first"),
        pytest.param({BUYS: COLPTR[BUYS]}, ROW, {}, KeyError, repr(REV), id="colptr-lacks-second"),
        pytest.param(COLPTR, {BUYS: ROW[BUYS]}, {}, KeyError, repr(REV), id="row-lacks-second"),
        pytest.param(
            {BUYS: COLPTR[BUYS]},
            {REV: ROW[REV]},
            {},
            KeyError,
            repr(BUYS),
            id="row-of-first-before-colptr-of-second",
        ),
        pytest.param({}, {}, {}, KeyError, repr(BUYS), id="both-empty"),
        pytest.param(
            {StrAs(BUYS): COLPTR[BUYS], REV: COLPTR[REV]},
            ROW,
            {},
            KeyError,
            repr(BUYS),
            id="key-by-str-only",
        ),
        pytest.param(
            {},
            {},
            {"item": np.array([1.5])},
            RuntimeError,
            not_int64("item", "node_time"),
            id="bad-node-time-first",
        ),
        pytest.param(
            {},
            {},
            {"shop": ITEM_TIME},
            RuntimeError,
            unknown_type("shop", "node_time"),
            id="unknown-node-time-first",
        ),
        pytest.param(
            {}, {}, None, TypeError, "'NoneType' object is not iterable", id="node-time-none-first"
        ),
        pytest.param(
            {**COLPTR, "shop__sells__item": COLPTR[BUYS]},
            {},
            {},
            RuntimeError,
            unknown_type("shop__sells__item", "colptr"),
            id="unknown-colptr-key-before-row",
        ),
        # Within the checks: dictionary by dictionary (colptr, row, node_time), and
        # within one dictionary entry by entry, each entry's checks in order.
        pytest.param(
            {"x": COLPTR[BUYS], BUYS: np.zeros((2, 1), np.int64)},
            ROW,
            {},
            RuntimeError,
            unknown_type("x", "colptr"),
            id="unknown-first",
        ),
        pytest.param(
            {BUYS: np.zeros((2, 1), np.int64), "x": COLPTR[BUYS]},
            ROW,
            {},
            RuntimeError,
            not_ndim(BUYS, "colptr"),
            id="ndim-first",
        ),
        pytest.param(
            {BUYS: np.array([0.5]), "x": COLPTR[BUYS]},
            ROW,
            {},
            RuntimeError,
            not_int64(BUYS, "colptr"),
            id="dtype-first",
        ),
        pytest.param(
            COLPTR,
            ROW,
            {"y": i64(1), "x": i64(1)},
            RuntimeError,
            unknown_type("y", "node_time"),
            id="two-unknown",
        ),
        pytest.param(
            {"x": COLPTR[BUYS]},
            {BUYS: np.zeros((2, 1), np.int64)},
            {},
            RuntimeError,
            unknown_type("x", "colptr"),
            id="colptr-before-row",
        ),
        pytest.param(
            COLPTR,
            {BUYS: np.array([0.5])},
            {"c": i64(1)},
            RuntimeError,
            not_int64(BUYS, "row"),
            id="row-before-node-time",
        ),
        pytest.param(
            {"x": COLPTR[BUYS]},
            {BUYS: [[0], [0, 1]]},
            {},
            RuntimeError,
            unknown_type("x", "colptr"),
            id="row-values-not-converted-yet",
        ),
    ],
)
def test_construction_reports_the_first_failure(colptr, row, node_time, exception, message):
    with pytest.raises(exception) as error:
        NeighborSampler(NODE_TYPES, EDGE_TYPES, colptr, row, node_time)
    assert str(error.value) == message


# --- unusual type lists -----------------------------------------------------------------------


def test_without_edge_types_graph_dictionaries_must_be_empty():
    with pytest.raises(RuntimeError) as error:
        NeighborSampler(["user"], [], {"user__x__user": i64(0)}, {}, {})
    assert str(error.value) == unknown_type("user__x__user", "colptr")


IU = "item__rev_buys__user"
UB = "user__buys__item"
N_TO_N = "n__e__n"


def unusual(
    node_types,
    edge_types,
    arrays,
    num_neighbors,
    entity_table,
    seeds,
    expected,
    *,
    id,
    node_time=None,
):
    """A case: the graph (arrays maps each key to its colptr and row), a take-all
    call, and the whole result it gives."""
    colptr = {k: colptr for k, (colptr, _) in arrays.items()}
    row = {k: row for k, (_, row) in arrays.items()}
    graph = (node_types, edge_types, colptr, row, node_time or {})
    return pytest.param(graph, (num_neighbors, entity_table, seeds), expected, id=id)


@pytest.mark.parametrize(
    ("graph", "call", "expected"),
    [
        # An edge type listed twice is stored once and expanded twice per hop,
        # with two counts per hop; the second pass over the same frontier records
        # the edges again but no new node.
        unusual(
            ["n"],
            [("n", "e", "n"), ("n", "e", "n")],
            {N_TO_N: csc([[1, 2], [], []])},
            {N_TO_N: i64(-1)},
            "n",
            [0],
            [
                {N_TO_N: [1, 2, 1, 2]},
                {N_TO_N: [0, 0, 0, 0]},
                {"n": [0, 1, 2]},
                {"n": [0, 0, 0]},
                {"n": [1, 2]},
                {N_TO_N: [2, 2]},
            ],
            id="edge-type-twice-to-itself",
        ),
        unusual(
            ["user", "item"],
            [("item", "rev_buys", "user"), ("item", "rev_buys", "user")],
            {IU: (i64(0, 2), i64(3, 4))},
            {IU: i64(-1, -1)},
            "user",
            [0],
            [
                {IU: [0, 1, 0, 1]},
                {IU: [0, 0, 0, 0]},
                {"user": [0], "item": [3, 4]},
                {"user": [0], "item": [0, 0]},
                {"user": [1, 0, 0], "item": [0, 2, 0]},
                {IU: [2, 2, 0, 0]},
            ],
            id="edge-type-twice-two-hops",
        ),
        # A node type listed twice has one entry, and its frontier is updated twice
        # after each hop: the second update finds nothing new and empties the
        # frontier, so nodes first recorded at hop 1 are not expanded at hop 2.
        unusual(
            ["n", "n"],
            [("n", "e", "n")],
            {N_TO_N: csc([[1, 2], [], []])},
            {N_TO_N: i64(-1)},
            "n",
            [0],
            [
                {N_TO_N: [1, 2]},
                {N_TO_N: [0, 0]},
                {"n": [0, 1, 2]},
                {"n": [0, 0, 0]},
                {"n": [1, 2, 0]},
                {N_TO_N: [2]},
            ],
            node_time={"n": i64(0, 0, 0)},
            id="node-type-twice-with-timestamps",
        ),
        unusual(
            ["user", "item", "user"],
            [("item", "rev_buys", "user"), ("user", "buys", "item")],
            {IU: csc([[0], [1], [1]]), UB: csc([[1], [2]])},
            {IU: i64(-1, -1, -1), UB: i64(-1, -1, -1)},
            "user",
            [0],
            [
                {IU: [0], UB: [1]},
                {IU: [0], UB: [0]},
                {"user": [0, 1], "item": [0]},
                {"user": [0, 0], "item": [0]},
                {"user": [1, 0, 0, 1, 0, 0, 0], "item": [0, 1, 0, 0]},
                {IU: [1, 0, 0], UB: [0, 1, 0]},
            ],
            id="node-type-twice-three-hops",
        ),
        unusual(
            ["user", "user"],
            [("user", "follows", "user")],
            {"user__follows__user": csc([[1], [0]])},
            {"user__follows__user": i64(-1)},
            "user",
            [0, 1],
            [
                {"user__follows__user": [2, 3]},
                {"user__follows__user": [0, 1]},
                {"user": [0, 1, 1, 0]},
                {"user": [0, 1, 0, 1]},
                {"user": [2, 2, 0]},
                {"user__follows__user": [2]},
            ],
            id="node-type-twice-as-entity-table",
        ),
    ],
)
def test_unusual_type_lists(graph, call, expected):
    num_neighbors, entity_table, seeds = call
    result = NeighborSampler(*graph).sample(num_neighbors, {}, entity_table, i64(*seeds), i64())
    # Keys in order, each once.
    assert [list(part.items()) for part in as_lists(result)] == [
        list(part.items()) for part in expected
    ]


# (a__b, x, c) and (a, b__x, c) both have the key a__b__x__c: one row array
# would be read as node indices of both neighbour types.
SHARED = "a__b__x__c"
SHARING = [("a__b", "x", "c"), ("a", "b__x", "c")]
SHARED_MESSAGE = (
    "Edge types ('a__b', 'x', 'c') and ('a', 'b__x', 'c') have the same key 'a__b__x__c', "
    "so no dictionary can tell them apart: rename one of them."
)


@pytest.mark.parametrize(
    ("edge_types", "message"),
    [
        (SHARING, SHARED_MESSAGE),
        # Named in the order of edge_types, the first colliding pair.
        (
            [("a", "b__x", "c"), ("c", "y", "a"), ("a__b", "x", "c")],
            "Edge types ('a', 'b__x', 'c') and ('a__b', 'x', 'c') have the same key "
            "'a__b__x__c', so no dictionary can tell them apart: rename one of them.",
        ),
        # A triple listed twice is one edge type; the other one still collides.
        ([SHARING[0], SHARING[0], SHARING[1]], SHARED_MESSAGE),
    ],
)
def test_edge_types_sharing_a_key_are_refused(edge_types, message):
    keys = {"__".join(edge_type) for edge_type in edge_types}
    colptr = {key: i64(0, 1) for key in keys}
    row = {key: i64(0) for key in keys}
    with pytest.raises(ValueError) as error:
        NeighborSampler(["a__b", "a", "c"], edge_types, colptr, row, {})
    assert str(error.value) == message


@pytest.mark.parametrize(
    ("colptr", "row", "node_time", "expected"),
    [
        ({"nope": i64(0)}, {}, {}, RuntimeError(unknown_type("nope", "colptr"))),
        (
            {SHARED: i64(0)},
            {SHARED: i64()},
            {"a": np.array([1.5])},
            RuntimeError(not_int64("a", "node_time")),
        ),
        ({}, {SHARED: i64()}, {}, KeyError(SHARED)),
    ],
    ids=["colptr-key", "node-time-dtype", "missing-key"],
)
def test_edge_types_sharing_a_key_are_checked_after_the_dictionaries(
    colptr, row, node_time, expected
):
    # Every error construction raised before the check keeps its place.
    with pytest.raises(type(expected)) as error:
        NeighborSampler(["a__b", "a", "c"], SHARING, colptr, row, node_time)
    assert repr(error.value) == repr(expected)


def test_edge_type_listed_twice_draws_twice():
    edge_type = ("item", "rev_buys", "user")
    colptr, row = {IU: i64(0, 10)}, {IU: np.arange(10, dtype=np.int64)}
    sampler = NeighborSampler(["user", "item"], [edge_type, edge_type], colptr, row, {})
    result = as_lists(sampler.sample({IU: i64(2)}, {}, "user", i64(0), i64()))
    generator = MT19937(123)
    first, second = floyd(10, 2, generator), floyd(10, 2, generator)
    expected_items = first + [v for v in second if v not in first]
    assert result[2]["item"] == expected_items
    assert [result[2]["item"][local] for local in result[0][IU]] == first + second


# --- how the arrays are held --------------------------------------------------------------------


@pytest.mark.parametrize("layout", UNUSUAL_LAYOUTS)
def test_every_layout_samples_like_native_contiguous_arrays(layout, reference):
    arrays = {name: LAYOUTS[layout](array) for name, array in graph_arrays().items()}
    assert both_requests(build(arrays)) == reference


# Every change keeps the graph valid (neighbour indices in range, timestamps
# non-decreasing along each list) and changes what the requests give.
CHANGES = {
    "buys_row": lambda row: i64(0, 1, 2, 4, 1, 3, 5, 0, 2, 4, 5, 3, 5),
    "buys_colptr": lambda colptr: i64(0, 2, 7, 11, 13),
    "rev_row": lambda row: 3 - row,
    "item_time": lambda times: times + i64(0, 0, 1, 1, 2, 2),
}


class InPlaceStorage:
    """Hands the sampler `given` arrays and changes their data afterwards."""

    def __init__(self, kind, tmp_path):
        self.kind = kind
        self.tmp_path = tmp_path
        self.bases = {}

    def give(self, name, array):
        if self.kind == "writable":
            self.bases[name] = array
            return array
        if self.kind == "read-only-view":
            self.bases[name] = array
            view = array.view()
            view.flags.writeable = False
            return view
        return memory_mapped(array, self.tmp_path / f"{name}.npy")

    def change(self, name, values):
        if self.kind == "memory-mapped":
            writable = np.lib.format.open_memmap(self.tmp_path / f"{name}.npy", mode="r+")
            writable[:] = values
            writable.flush()
            del writable
        else:
            self.bases[name][:] = values


@pytest.mark.parametrize("changed", sorted(CHANGES))
@pytest.mark.parametrize("kind", ["writable", "read-only-view", "memory-mapped"])
def test_arrays_are_read_in_place(kind, changed, tmp_path, reference):
    storage = InPlaceStorage(kind, tmp_path)
    sampler = build({name: storage.give(name, array) for name, array in graph_arrays().items()})

    modified = graph_arrays()
    modified[changed] = CHANGES[changed](modified[changed])
    expected = both_requests(build(modified))
    assert expected != reference

    storage.change(changed, modified[changed])
    assert both_requests(sampler) == expected


@pytest.mark.parametrize(
    ("colptr", "row"),
    [
        pytest.param(i64(5, -3, 2**62), i64(), id="garbage-colptr"),
        pytest.param(i64(), i64(), id="empty-colptr"),
        pytest.param(i64(0, 3, 3), i64(2**62, -1), id="garbage-row"),
        pytest.param(np.zeros(0), np.zeros(0), id="empty-float-arrays"),
    ],
)
def test_construction_reads_no_element(colptr, row):
    sampler = NeighborSampler(["n"], [("n", "e", "n")], {"n__e__n": colptr}, {"n__e__n": row}, {})
    # A fan-out of 0 looks at no neighbour range.
    result = as_lists(sampler.sample({"n__e__n": i64(0)}, {}, "n", i64(0), i64()))
    assert result[2] == {"n": [0]}
    # Expanding node 0 meets the bad arrays, and the call fails cleanly.
    with pytest.raises(RuntimeError):
        sampler.sample({"n__e__n": i64(-1)}, {}, "n", i64(0), i64())
