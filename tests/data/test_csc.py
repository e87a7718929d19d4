"""The CSC builders of sorvane_data and its full check: the arrays they build, what the check
finds."""

import re

import numpy as np
import pytest
import sorvane
from helpers import i64

from sorvane_data import _native, check_graph, edges_to_csc, foreign_key_csc
from sorvane_data._graph import csc

BIG = 2**62  # timestamps this far apart do not fit a packed key next to a node index

# (src, dst, num_dst, src_time, expected colptr, expected row)
EDGE_CASES = {
    "sorted by the sources' times": (
        [0, 1, 2, 0], [1, 0, 1, 0], 2, [30, 10, 20], [0, 2, 4], [1, 0, 2, 0],
    ),
    "ties by source index, whatever the input order": (
        [3, 1, 2, 0], [0, 0, 0, 0], 1, [5, 5, 5, 1], [0, 4], [3, 0, 1, 2],
    ),
    "destinations without edges, in the middle and at the end": (
        [1, 0, 2], [2, 0, 2], 4, [3, 2, 1], [0, 1, 1, 3, 3], [0, 2, 1],
    ),
    "duplicate edges are kept": (
        [1, 1, 0], [0, 0, 0], 1, [0, 9], [0, 3], [0, 1, 1],
    ),
    "negative timestamps": (
        [0, 1, 2], [0, 0, 0], 1, [-5, -50, 7], [0, 3], [1, 0, 2],
    ),
    "timestamps too far apart for a packed key": (
        [0, 1, 2, 3], [0, 0, 0, 0], 1, [BIG, -BIG, 0, -BIG], [0, 4], [1, 3, 2, 0],
    ),
    "without timestamps: by source index": (
        [2, 0, 1, 2], [0, 1, 0, 1], 2, None, [0, 2, 4], [1, 2, 0, 2],
    ),
    "no edges": ([], [], 3, [1, 2], [0, 0, 0, 0], []),
    "no edges, no destinations": ([], [], 0, None, [0], []),
}  # fmt: skip


@pytest.mark.parametrize(
    ("src", "dst", "num_dst", "src_time", "colptr", "row"),
    list(EDGE_CASES.values()),
    ids=list(EDGE_CASES),
)
def test_edges_to_csc(src, dst, num_dst, src_time, colptr, row):
    got_colptr, got_row = edges_to_csc(i64(*src), i64(*dst), num_dst, src_time)
    assert got_colptr.tolist() == colptr
    assert got_row.tolist() == row
    for array in (got_colptr, got_row):
        assert array.dtype == np.int64 and array.flags.c_contiguous


@pytest.mark.parametrize("wide", [False, True], ids=["seconds", "wide timestamps"])
@pytest.mark.parametrize("seed", range(4))
def test_edges_to_csc_agrees_with_a_lexsort(seed, wide):
    rng = np.random.default_rng(seed)
    num_src, num_dst, num_edges = 40, 25, 300
    src = rng.integers(0, num_src, num_edges)
    dst = rng.integers(0, num_dst, num_edges)
    src_time = rng.integers(-4, 4, num_src) * (BIG // 4 if wide else 1)  # many ties
    colptr, row = edges_to_csc(src, dst, num_dst, src_time)
    order = np.lexsort((src, src_time[src], dst))  # by dst, then time, then source index
    assert row.tolist() == src[order].tolist()
    assert colptr.tolist() == [0, *np.cumsum(np.bincount(dst, minlength=num_dst)).tolist()]


def test_foreign_key_csc():
    # Events 0..4 reference entities 2, 0, 2, 2, 0; entities 1 and 3 have no events.
    fk = i64(2, 0, 2, 2, 0)
    event_time = i64(50, 10, 20, 20, 5)
    (to_events_colptr, to_events_row), (to_entity_colptr, to_entity_row) = foreign_key_csc(
        fk, 4, event_time
    )
    assert to_events_colptr.tolist() == [0, 2, 2, 5, 5]
    assert to_events_row.tolist() == [4, 1, 2, 3, 0]  # events 2 and 3 tie at 20: by event index
    assert to_entity_colptr.tolist() == [0, 1, 2, 3, 4, 5]
    assert to_entity_row.tolist() == [2, 0, 2, 2, 0]


def test_foreign_key_csc_edge_cases():
    (colptr, row), (back_colptr, back_row) = foreign_key_csc(i64(), 2, i64())
    assert (colptr.tolist(), row.tolist()) == ([0, 0, 0], [])
    assert (back_colptr.tolist(), back_row.tolist()) == ([0], [])
    (colptr, row), _ = foreign_key_csc(i64(1, 0, 1), 2)  # without timestamps: event order
    assert (colptr.tolist(), row.tolist()) == ([0, 1, 3], [1, 0, 2])


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (
            lambda: edges_to_csc(i64(0, 3), i64(0, 0), 1, i64(1, 2, 3)),
            "src[1] = 3 is not a valid source index, in [0, 3)",
        ),
        (lambda: edges_to_csc(i64(0, -1), i64(0, 0), 1), "src[1] = -1 is not"),
        (
            lambda: edges_to_csc(i64(0, 1), i64(0, 2), 2),
            "dst[1] = 2 is not a valid destination index",
        ),
        (lambda: edges_to_csc(i64(0), i64(0, 0), 1), "differ in length"),
        (lambda: edges_to_csc(np.array([0.5]), i64(0), 1), "must hold integers"),
        (lambda: foreign_key_csc(i64(0, 2), 2), "fk[1] = 2 is not a valid entity index, in [0, 2)"),
        (lambda: foreign_key_csc(i64(0, 1), 2, i64(5)), "event_time has 1"),
    ],
    ids=[
        "source past its timestamps",
        "negative source",
        "destination past num_dst",
        "lengths differ",
        "float indices",
        "foreign key past num_entities",
        "one timestamp missing",
    ],
)
def test_recipe_rejects_bad_input(call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call()


# A purchases graph built with the recipe: users 0..2, purchases 0..4 with their own timestamps.
EDGE_TYPES = [("purchase", "of_user", "user"), ("user", "made", "purchase")]
TO_PURCHASES = "purchase__of_user__user"  # expands users, finds their purchases
TO_USER = "user__made__purchase"  # expands purchases, finds the user


@pytest.fixture
def purchases():
    """colptr, row, node_time of the purchases graph: user 1 has no purchase."""
    buyer = i64(0, 2, 0, 2, 2)
    purchase_time = i64(40, 10, 20, 30, 5)
    (to_purchases, to_user) = foreign_key_csc(buyer, 3, purchase_time)
    colptr = {TO_PURCHASES: to_purchases[0], TO_USER: to_user[0]}
    row = {TO_PURCHASES: to_purchases[1], TO_USER: to_user[1]}
    return colptr, row, {"purchase": purchase_time, "user": i64(0, 0, 0)}


def test_check_passes_on_recipe_output(purchases):
    colptr, row, node_time = purchases
    assert row[TO_PURCHASES].tolist() == [2, 0, 4, 1, 3]
    check_graph(EDGE_TYPES, colptr, row, node_time)
    check_graph(EDGE_TYPES, colptr, row, {}, num_nodes={"user": 3, "purchase": 5})
    check_graph(EDGE_TYPES, colptr, row, {})  # nothing known: the structure alone


def test_check_finds_a_neighbourhood_sorted_by_node_index(purchases):
    colptr, row, node_time = purchases
    row[TO_PURCHASES] = i64(0, 2, 1, 3, 4)  # each user's purchases by index, not by time
    message = (
        f"{TO_PURCHASES}: neighbourhood of node 0 is not sorted by the neighbours' timestamps: "
        "row[0] = 0 (time 40) comes before row[1] = 2 (time 20)"
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        check_graph(EDGE_TYPES, colptr, row, node_time)
    # Only user 2 out of order (1, 3, 4 at times 10, 30, 5); the empty neighbourhood of user 1
    # between them must not hide or shift the boundary.
    row[TO_PURCHASES] = i64(2, 0, 1, 3, 4)
    with pytest.raises(ValueError, match=re.escape("neighbourhood of node 2 is not sorted")):
        check_graph(EDGE_TYPES, colptr, row, node_time)


def latest_four_before_25(colptr, row, node_time) -> list[int]:
    """The timestamps of the latest 4 purchases of user 0 not after time 25, as sampled."""
    sampler = sorvane.NeighborSampler(["user", "purchase"], EDGE_TYPES, colptr, row, node_time)
    result = sampler.sample(
        num_neighbors={TO_PURCHASES: i64(4), TO_USER: i64(0)},
        sampling_time_offsets={},
        entity_table="user",
        seed_node=i64(0),
        seed_time=i64(25),
    )
    return sorted(node_time["purchase"][result[2]["purchase"]].tolist())


def test_the_sampler_alone_misses_what_the_check_finds():
    # User 0's purchases in index order, at times 10, 30, 20, 22, 40: the ends are in order, so
    # the sampler's own test passes, and its binary search for time 25 lands past purchase 3. The
    # latest 4 then include purchase 1, bought at 30, after the seed time.
    colptr = {TO_PURCHASES: i64(0, 5), TO_USER: i64(0, 1, 2, 3, 4, 5)}
    row = {TO_PURCHASES: i64(0, 1, 2, 3, 4), TO_USER: i64(0, 0, 0, 0, 0)}
    node_time = {"purchase": i64(10, 30, 20, 22, 40), "user": i64(0)}
    assert 30 in latest_four_before_25(colptr, row, node_time)
    with pytest.raises(ValueError, match="neighbourhood of node 0 is not sorted"):
        check_graph(EDGE_TYPES, colptr, row, node_time)
    # Sorted by time, the same request takes the four purchases up to time 25 and no later one.
    colptr[TO_PURCHASES], row[TO_PURCHASES] = edges_to_csc(
        row[TO_PURCHASES], i64(0, 0, 0, 0, 0), 1, node_time["purchase"]
    )
    check_graph(EDGE_TYPES, colptr, row, node_time)
    assert latest_four_before_25(colptr, row, node_time) == [10, 20, 22]


@pytest.mark.parametrize(
    ("bad_colptr", "message"),
    [
        (i64(), "colptr is empty"),
        (i64(1, 2, 2, 5), "colptr[0] = 1, expected 0"),
        (i64(0, 3, 2, 5), "colptr decreases at node 1: colptr[1] = 3 > colptr[2] = 2"),
        (i64(0, 2, 2, 4), "colptr ends at 4 but row has 5 entries"),
        (i64(0, 2, 2, 6), "colptr ends at 6 but row has 5 entries"),
        (i64(0, 2, 5), "colptr has 3 entries but the expanded type has 3 nodes"),
    ],
    ids=["empty", "not starting at 0", "decreasing", "short of row", "past row", "too short"],
)
def test_check_finds_a_bad_colptr(purchases, bad_colptr, message):
    colptr, row, node_time = purchases
    colptr[TO_PURCHASES] = bad_colptr
    with pytest.raises(ValueError, match=re.escape(f"{TO_PURCHASES}: {message}")):
        check_graph(EDGE_TYPES, colptr, row, node_time)


@pytest.mark.parametrize(
    ("bad_row", "known", "message"),
    [
        (i64(2, 0, 4, 5, 3), "node_time", "node 2 holds row[3] = 5, not in [0, 5)"),
        (i64(2, 0, 4, 5, 3), "num_nodes", "node 2 holds row[3] = 5, not in [0, 5)"),
        (i64(-1, 0, 4, 1, 3), "node_time", "node 0 holds row[0] = -1, not in [0, 5)"),
        (i64(-1, 0, 4, 1, 3), "nothing", "node 0 holds row[0] = -1, not a node index"),
    ],
    ids=["past the timestamps", "past num_nodes", "negative", "negative, count unknown"],
)
def test_check_finds_an_out_of_range_row_value(purchases, bad_row, known, message):
    colptr, row, node_time = purchases
    row[TO_PURCHASES] = bad_row
    args = {
        "node_time": (node_time, None),
        "num_nodes": ({}, {"purchase": 5, "user": 3}),
        "nothing": ({}, None),
    }[known]
    with pytest.raises(ValueError, match=re.escape(f"{TO_PURCHASES}: neighbourhood of {message}")):
        check_graph(EDGE_TYPES, colptr, row, *args)


def test_check_rejects_inconsistent_arguments(purchases):
    colptr, row, node_time = purchases
    with pytest.raises(ValueError, match=re.escape("num_nodes['user'] = 4 but node_time")):
        check_graph(EDGE_TYPES, colptr, row, node_time, num_nodes={"user": 4})
    del row[TO_USER]
    with pytest.raises(ValueError, match=re.escape(f"{TO_USER}: no row array")):
        check_graph(EDGE_TYPES, colptr, row, node_time)


def numpy_grouping(fk, num_entities, event_time, keep):
    """The events of each entity by (time, index) as the packed-key sort groups them."""
    events = np.arange(len(fk), dtype=np.int64)
    if event_time is None:
        minor, order = events, None
    else:
        order = np.lexsort((events, event_time))
        minor = np.empty_like(events)
        minor[order] = events
    chosen = np.ones(len(fk), dtype=bool) if keep is None else keep
    return csc._group(minor[chosen], fk[chosen], num_entities, len(fk), order)


def grouping_case(seed, num_events, num_entities, times, masked):
    rng = np.random.default_rng(seed)
    fk = rng.integers(0, max(num_entities, 1), num_events)
    keep = rng.random(num_events) < 0.7 if masked else None
    if masked:
        fk[~keep] = -7  # a row without an entity holds no valid index
    event_time = {
        "none": None,
        "shuffled with ties": rng.integers(-3, 3, num_events),
        "in order": np.sort(rng.integers(0, 5, num_events)),
        "reversed": np.arange(num_events)[::-1] * 10**15,
    }[times]
    return fk, num_entities, event_time, keep


@pytest.mark.parametrize("masked", [False, True], ids=["every event", "keep mask"])
@pytest.mark.parametrize("times", ["none", "shuffled with ties", "in order", "reversed"])
@pytest.mark.parametrize(
    ("num_events", "num_entities"),
    [(0, 0), (0, 3), (1, 1), (1, 4), (300, 40), (300, 1000), (2000, 1), (30000, 9000),
     (3000, 20000)],
    ids=["no events or entities", "no events", "one event", "one event, empty entities",
         "many to few", "mostly empty entities", "one entity", "entities in blocks",
         "blocks mostly empty"],
)  # fmt: skip
def test_foreign_key_grouping_matches_the_sorted_one(num_events, num_entities, times, masked):
    fk, num_entities, event_time, keep = grouping_case(0, num_events, num_entities, times, masked)
    times_array = None if event_time is None else np.ascontiguousarray(event_time, dtype=np.int64)
    (colptr, row), _ = csc.foreign_key_arrays(
        fk.copy(), num_entities, csc.EventOrder(num_events, times_array), keep
    )
    expected_colptr, expected_row = numpy_grouping(fk, num_entities, times_array, keep)
    assert colptr.tolist() == expected_colptr.tolist()
    assert row.tolist() == expected_row.tolist()
    assert row.dtype == np.int64 and row.flags.c_contiguous


@pytest.mark.parametrize(
    ("fk", "keep", "order", "num_entities", "message"),
    [
        ([0, 3], None, None, 3, "fk[1] = 3 is not a valid entity index, in [0, 3)"),
        ([-1, 0], [True, True], None, 1, "fk[0] = -1 is not a valid entity index"),
        ([0, 1, 1], None, [0, 0, 2], 2, "order is not a permutation of the events (at 1)"),
        ([0, 0], [True, False], [1, 1], 1, "order is not a permutation of the events (at 2)"),
        ([0, 0], None, [0, 2], 1, "order is not a permutation of the events (at 1)"),
        (
            [0, 1],
            None,
            [1],
            2,
            "order must be a contiguous 1-D int64 array with one entry per event",
        ),
    ],
)
def test_compiled_grouping_rejects_what_would_write_outside_its_arrays(
    fk, keep, order, num_entities, message
):
    with pytest.raises(ValueError, match=re.escape(message)):
        _native.group_events(
            i64(*fk),
            None if keep is None else np.array(keep),
            None if order is None else i64(*order),
            num_entities,
            False,
        )
