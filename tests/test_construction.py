"""Building a sampler: node_time's forms, the order of construction's
failures, unusual type lists, the seed, and how the graph arrays are held
(kept alive, read in place, or read through a native contiguous copy)."""

import gc
import types

import numpy as np
import pytest
from helpers import as_lists, csc, i64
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


def build(arrays, seed=123) -> NeighborSampler:
    return NeighborSampler(
        NODE_TYPES,
        EDGE_TYPES,
        {BUYS: arrays["buys_colptr"], REV: arrays["rev_colptr"]},
        {BUYS: arrays["buys_row"], REV: arrays["rev_row"]},
        {"item": arrays["item_time"]},
        seed,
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


class StrAs:
    """A non-str key whose str() is the given text."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


# --- node_time --------------------------------------------------------------------------------


def is_temporal(sampler) -> bool:
    """Whether the sampler compares the lengths of seed_node and seed_time."""
    try:
        sampler.sample({BUYS: i64(0), REV: i64(0)}, {}, "user", i64(0), i64(1, 2))
    except RuntimeError as error:
        assert str(error) == "'seed_node' and 'seed_time' size mismatch."
        return True
    return False


def has_timestamps(sampler, node_type) -> bool:
    """Whether node_type has an entry of its own (a time window into it is not refused
    for want of timestamps; a too short array fails later and still counts)."""
    window, other = (BUYS, REV) if node_type == "item" else (REV, BUYS)
    missing = (
        f"'sampling_time_offsets' contains '{window}' but {node_type} "
        "is not included in 'node_time'."
    )
    try:
        sampler.sample({other: i64(0)}, {window: i64(0, 0).reshape(1, 2)}, "user", i64(0), i64(0))
    except RuntimeError as error:
        return str(error) != missing
    return True


def build_with_node_time(node_time) -> NeighborSampler:
    arrays = graph_arrays()
    return NeighborSampler(
        NODE_TYPES,
        EDGE_TYPES,
        {BUYS: arrays["buys_colptr"], REV: arrays["rev_colptr"]},
        {BUYS: arrays["buys_row"], REV: arrays["rev_row"]},
        node_time,
    )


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
            "Type 'item' in node_time must have dtype int64.",
            id="bad-node-time-first",
        ),
        pytest.param(
            {},
            {},
            {"shop": ITEM_TIME},
            RuntimeError,
            "Invalid type 'shop' found in node_time.",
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
            "Invalid type 'shop__sells__item' found in colptr.",
            id="unknown-colptr-key-before-row",
        ),
    ],
)
def test_construction_reports_the_first_failure(colptr, row, node_time, exception, message):
    with pytest.raises(exception) as error:
        NeighborSampler(NODE_TYPES, EDGE_TYPES, colptr, row, node_time)
    assert str(error.value) == message


# --- unusual type lists -----------------------------------------------------------------------


def test_without_edge_types_the_result_holds_the_seeds_alone():
    sampler = NeighborSampler(["user", "item"], [], {}, {}, {})
    result = as_lists(sampler.sample({}, {}, "user", i64(3, 1), i64()))
    assert result == [
        {},
        {},
        {"user": [3, 1], "item": []},
        {"user": [0, 1], "item": []},
        {"user": [2], "item": [0]},
        {},
    ]


def test_without_edge_types_graph_dictionaries_must_be_empty():
    with pytest.raises(RuntimeError) as error:
        NeighborSampler(["user"], [], {"user__x__user": i64(0)}, {}, {})
    assert str(error.value) == "Invalid type 'user__x__user' found in colptr."


def test_an_edge_type_listed_twice_is_stored_once_and_expanded_twice():
    colptr, row = csc([[1, 2], [], []])
    sampler = NeighborSampler(
        ["n"], [("n", "e", "n"), ("n", "e", "n")], {"n__e__n": colptr}, {"n__e__n": row}, {}
    )
    result = as_lists(sampler.sample({"n__e__n": i64(-1)}, {}, "n", i64(0), i64()))
    assert result == [
        {"n__e__n": [1, 2, 1, 2]},
        {"n__e__n": [0, 0, 0, 0]},
        {"n": [0, 1, 2]},
        {"n": [0, 0, 0]},
        {"n": [1, 2]},
        {"n__e__n": [2, 2]},
    ]


def test_edge_types_sharing_a_key_share_its_arrays():
    # (a__b, c, d) and (a, b__c, d) both have the key a__b__c__d.
    colptr, row = csc([[0, 1]])
    sampler = NeighborSampler(
        ["a__b", "a", "d"],
        [("a__b", "c", "d"), ("a", "b__c", "d")],
        {"a__b__c__d": colptr},
        {"a__b__c__d": row},
        {},
    )
    result = as_lists(sampler.sample({"a__b__c__d": i64(-1)}, {}, "d", i64(0), i64()))
    assert result[2] == {"a__b": [0, 1], "a": [0, 1], "d": [0]}
    assert result[0] == {"a__b__c__d": [0, 1, 0, 1]}
    assert result[5] == {"a__b__c__d": [2, 2]}


def test_a_node_type_listed_twice_is_accepted():
    colptr, row = csc([[1, 2], [], []])
    sampler = NeighborSampler(
        ["n", "n"], [("n", "e", "n")], {"n__e__n": colptr}, {"n__e__n": row}, {"n": i64(0, 0, 0)}
    )
    result = as_lists(sampler.sample({"n__e__n": i64(-1)}, {}, "n", i64(0), i64()))
    assert result[2] == {"n": [0, 1, 2]}


# --- the seed -----------------------------------------------------------------------------------

# Node 0 has the ten neighbours 1 to 10; choosing 3 of them makes 3 draws per seed.
STAR_COLPTR, STAR_ROW = csc([list(range(1, 11))] + [[]] * 10)


def star(seed) -> NeighborSampler:
    return NeighborSampler(
        ["n"], [("n", "to", "n")], {"n__to__n": STAR_COLPTR}, {"n__to__n": STAR_ROW}, {}, seed
    )


def star_ids(sampler, seeds) -> list[int]:
    result = sampler.sample({"n__to__n": i64(3)}, {}, "n", i64(*[0] * seeds), i64())
    return result[2]["n"].tolist()


@pytest.mark.parametrize("seed", [0, -1, 2147483647, -2147483648, 123])
def test_equal_seeds_repeat_and_successive_calls_continue_the_stream(seed):
    first, second = star(seed), star(seed)
    assert star_ids(first, 3) == star_ids(second, 3)
    assert star_ids(first, 3) == star_ids(second, 3)

    # One call of six seeds draws for batches 3 to 5 what a second call of
    # three seeds draws for its batches 0 to 2.
    continued = star(seed)
    calls = star_ids(continued, 3)[3:] + star_ids(continued, 3)[3:]
    assert calls == star_ids(star(seed), 6)[6:]
    assert calls[:9] != calls[9:]


def test_different_seeds_give_different_samples():
    assert star_ids(star(1), 3) != star_ids(star(2), 3)


def test_failed_sample_call_does_not_reseed():
    sampler = star(9)
    expected = star(9)
    star_ids(sampler, 3)
    star_ids(expected, 3)
    with pytest.raises(RuntimeError):
        sampler.sample({"n__to__n": i64(3)}, {}, "m", i64(0), i64())
    assert star_ids(sampler, 3) == star_ids(expected, 3)


# --- how the arrays are held --------------------------------------------------------------------


def strided(array):
    padded = np.full(2 * len(array), -(2**40), dtype=array.dtype)
    padded[::2] = array
    return padded[::2]


def reversed_view(array):
    return array[::-1].copy()[::-1]


def column(array):
    return np.stack([array, np.full_like(array, -(2**40))], axis=1)[:, 0]


def big_endian(array):
    return array.astype(">i8")


def big_endian_reversed(array):
    return reversed_view(big_endian(array))


def misaligned(array):
    raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(np.int64)
    view[:] = array
    return view


def read_only(array):
    copy = array.copy()
    copy.flags.writeable = False
    return copy


def as_list(array):
    return array.tolist()


LAYOUTS = [
    strided,
    reversed_view,
    column,
    big_endian,
    big_endian_reversed,
    misaligned,
    read_only,
    as_list,
]


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda layout: layout.__name__)
def test_every_layout_samples_like_native_contiguous_arrays(layout, reference):
    arrays = {name: layout(array) for name, array in graph_arrays().items()}
    assert both_requests(build(arrays)) == reference


def build_from_temporaries(layout) -> NeighborSampler:
    """A sampler whose arrays and dictionaries nobody else refers to."""
    arrays = {name: layout(array) for name, array in graph_arrays().items()}
    return build(arrays)


@pytest.mark.parametrize(
    "layout", [np.copy, as_list, strided, big_endian], ids=lambda layout: layout.__name__
)
def test_arrays_dropped_after_construction_stay_valid(layout, reference):
    sampler = build_from_temporaries(layout)
    gc.collect()
    # Fill freed memory with other data before sampling.
    clutter = [np.full(n, -7, dtype=np.int64) for n in (5, 6, 7, 8, 12, 16) for _ in range(200)]
    assert both_requests(sampler) == reference
    del clutter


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
        path = self.tmp_path / f"{name}.npy"
        np.save(path, array)
        mapped = np.load(path, mmap_mode="r")
        assert isinstance(mapped, np.memmap)
        assert not mapped.flags.writeable
        return mapped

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
