"""Temporal sampling: time windows relative to the seed time (bounds that
saturate at the int64 range included), the latest k neighbours not after it, the
two-end ordering check, where seed times come from, what happens without them,
and the window rows: their forms, conversion and rows missing for a hop."""

import re
from fractions import Fraction

import builders
import numpy as np
import pytest
from helpers import (
    INT64_MAX,
    INT64_MIN,
    OFFSET_FORMS,
    as_lists,
    build,
    i64,
    one_item,
    run,
    two_users_one_item,
)
from model import MT19937, floyd

UB = "user__buys__item"
IU = "item__rev_buys__user"
UNSORTED = f"^{re.escape(builders.UNSORTED)}$"
CAST_FAILURE = r"^Unable to cast Python instance"


@pytest.fixture
def sorted_purchases():
    # Item 0 was bought by users 0 to 5 at the times 2, 4, ..., 12.
    return one_item(user_time=[2, 4, 6, 8, 10, 12])


def window_users(sampler, rows, t):
    return run(sampler, "item", [0], window={UB: rows}, seed_time=[t]).nodes["user"]


def latest_users(sampler, k, t):
    return run(sampler, "item", [0], fanout={UB: [k]}, seed_time=[t]).nodes["user"]


@pytest.mark.parametrize(
    ("lower", "upper", "users"),
    [
        (0, 4, [3, 4]),  # (6, 10]: 6 excluded, 10 included
        (-4, 0, [1, 2]),  # (2, 6]: negative offsets
        (-10, 0, [0, 1, 2]),
        (None, 2, [0, 1, 2, 3]),  # no lower bound: everything up to 8
        (None, -5, []),
        (-1, 1, [2]),  # a window of one neighbour
        (-100, 100, [0, 1, 2, 3, 4, 5]),
        (10, 100, []),
        (-100, -10, []),
        (2, 2, []),  # lower == upper
        (4, 1, []),  # lower > upper
    ],
)
def test_window_bounds(sorted_purchases, lower, upper, users):
    assert window_users(sorted_purchases, [(lower, upper)], t=6) == users


@pytest.mark.parametrize(("lower", "upper"), [(2, 2), (4, 1), (INT64_MAX, INT64_MIN)])
def test_a_window_that_holds_nothing_reads_no_node(sorted_purchases, lower, upper):
    # Item 5 lies outside colptr: fan-out 0 never reads it, nor does a window
    # whose lower bound is not below its upper one, whatever the seed time.
    seeds, times = [5, 0], [6, INT64_MIN]
    empty = run(sorted_purchases, "item", seeds, window={UB: [(lower, upper)]}, seed_time=times)
    assert empty == run(sorted_purchases, "item", seeds, fanout={UB: [0]}, seed_time=times)


@pytest.mark.parametrize(
    ("k", "t", "users"),
    [
        (2, 6, [1, 2]),  # 6 == t is included; oldest first
        (1, 6, [2]),
        (3, 100, [3, 4, 5]),
        (10, 6, [0, 1, 2]),  # k larger than what is available
        (-1, 6, [0, 1, 2]),
        (-1, 1, []),
        (5, 1, []),
        (0, 100, []),
    ],
)
def test_latest_k(sorted_purchases, k, t, users):
    assert latest_users(sorted_purchases, k, t) == users


@pytest.mark.parametrize(
    ("request_", "t", "users"),
    [
        ({"window": (-1, 0)}, 6, [0]),  # (5, 6]: the upper bound is included
        ({"window": (0, 1)}, 6, []),  # (6, 7]: the lower bound is not
        ({"window": (None, 0)}, 6, [0]),
        ({"window": (None, -1)}, 6, []),
        ({"window": (-7, -1)}, 6, []),
        ({"window": (INT64_MIN, INT64_MAX)}, INT64_MAX, [0]),  # the upper bound saturates
        ({"window": (INT64_MIN, INT64_MAX)}, INT64_MIN, []),  # (min, -1]
        ({"k": 1}, 6, [0]),  # t itself is not after t
        ({"k": 3}, 5, []),
        ({"k": -1}, 6, [0]),
    ],
)
def test_a_single_neighbour_is_recorded_by_the_same_rules(request_, t, users):
    # An item bought once, by user 0 at time 6: a range of one neighbour, which
    # takes no search, only the comparison that a search of it would make.
    sampler = one_item(user_time=[6])
    if "window" in request_:
        assert window_users(sampler, [request_["window"]], t) == users
    else:
        assert latest_users(sampler, request_["k"], t) == users


# t + offset beyond the int64 range saturates.


@pytest.mark.parametrize(
    ("times", "t", "window", "users"),
    [
        ([INT64_MAX - 5, INT64_MAX], INT64_MAX - 10, (0, 100), [0, 1]),
        ([INT64_MIN, INT64_MIN + 1], INT64_MIN + 10, (-100, 0), [1]),
        ([INT64_MIN, 0, INT64_MAX], 5, (None, INT64_MAX), [0, 1, 2]),
        ([INT64_MIN, 0, INT64_MAX], -5, (INT64_MIN, INT64_MAX), [1]),
        ([INT64_MIN, 0, INT64_MAX], INT64_MAX, (-1, 1), [2]),
        ([INT64_MIN, 0, INT64_MAX], INT64_MIN, (None, -1), [0]),
    ],
)
def test_window_bound_saturates(times, t, window, users):
    assert window_users(one_item(user_time=times), [window], t) == users


def test_latest_k_on_repeated_timestamps():
    # Equal timestamps are all "not after t"; the latest k are the last k positions.
    sampler = one_item(user_time=[1, 5, 5, 5, 9])
    assert latest_users(sampler, 2, 5) == [2, 3]
    assert window_users(sampler, [(1, 5)], 0) == [1, 2, 3]


def test_window_rows_per_hop():
    # Hop h uses row h; every node uses the seed time of its batch.
    sampler = build(
        ["user", "item"],
        {("item", "buys", "user"): [[0, 1, 2]], ("user", "rev_buys", "item"): [[0], [0], [0]]},
        node_time={"user": [3], "item": [1, 5, 9]},
    )
    result = run(
        sampler,
        "user",
        [0],
        window={
            "item__buys__user": [(None, 0), (0, 0)],
            "user__rev_buys__item": [(0, 0), (None, 0)],
        },
        seed_time=[5],
    )
    assert result.nodes == {"user": [0], "item": [0, 1]}
    assert result.edge_counts == {"item__buys__user": [2, 0], "user__rev_buys__item": [0, 2]}
    assert result.rows["user__rev_buys__item"] == [0, 0]


@pytest.mark.parametrize(
    ("times", "t", "users"),
    [
        ([1, 9, 4, 6], 10, [0, 1, 2, 3]),  # only the two ends are compared
        ([3, 9, 4], 5, [0]),  # the search passes over 4
        ([1, 9, 0], 5, [0]),  # a window of one neighbour is never checked
        ([7, 3], 2, []),  # an empty window is never checked
    ],
)
def test_ordering_check_passes(times, t, users):
    assert latest_users(one_item(user_time=times), -1, t) == users


@pytest.mark.parametrize(
    ("times", "t"),
    [
        ([5, 3], 10),
        ([5, 3], 3),
        ([2, 9, 1], 100),
    ],
)
def test_ordering_check_fails(times, t):
    with pytest.raises(RuntimeError, match=UNSORTED):
        latest_users(one_item(user_time=times), -1, t)


@pytest.mark.parametrize("k", [1, 2, 5])
def test_ordering_check_looks_before_the_latest_k_cut(k):
    # The first neighbour (5) is later than the last one not after t (3),
    # however few of them k keeps.
    with pytest.raises(RuntimeError, match=UNSORTED):
        latest_users(one_item(user_time=[5, 4, 3, 8]), k, 6)


@pytest.mark.parametrize(
    ("rows", "outcome"),
    [
        ([(None, 10)], None),
        ([(0, 10)], None),
        ([(4, 10)], []),  # the lower search skips everything
        ([(None, 2)], []),
    ],
)
def test_ordering_check_in_windows(rows, outcome):
    sampler = one_item(user_time=[5, 3])
    if outcome is None:
        with pytest.raises(RuntimeError, match=UNSORTED):
            window_users(sampler, rows, 0)
    else:
        assert window_users(sampler, rows, 0) == outcome


def test_unsorted_neighbourhood_of_a_node_never_expanded_passes():
    # Item 1's neighbourhood is out of order, but only item 0 is a seed.
    sampler = build(
        ["user", "item"], {("user", "buys", "item"): [[0, 1], [1, 0]]}, node_time={"user": [1, 2]}
    )
    assert run(sampler, "item", [0], fanout={UB: [-1]}, seed_time=[9]).nodes["user"] == [0, 1]
    with pytest.raises(RuntimeError, match=UNSORTED):
        run(sampler, "item", [0, 1], fanout={UB: [-1]}, seed_time=[9, 9])


# Where the seed times come from.


@pytest.fixture
def timed_items():
    # Item 0 has the timestamp 6 and was bought at 2, 4, ..., 12.
    return one_item(user_time=[2, 4, 6, 8, 10, 12], item_time=[6, 100])


def test_seed_time_from_the_entity_tables_timestamps(timed_items):
    result = run(timed_items, "item", [0], fanout={UB: [-1]})
    assert result.nodes["user"] == [0, 1, 2]


def test_seed_time_argument_takes_precedence(timed_items):
    result = run(timed_items, "item", [0], fanout={UB: [-1]}, seed_time=[9])
    assert result.nodes["user"] == [0, 1, 2, 3]


def test_each_batch_uses_its_own_seed_time(sorted_purchases):
    result = run(sorted_purchases, "item", [0, 0, 0], window={UB: [(-3, 0)]}, seed_time=[6, 12, 1])
    assert result.nodes["user"] == [1, 2, 4, 5]
    assert result.batches["user"] == [0, 0, 1, 1]


def test_later_hops_use_the_seed_time_not_the_nodes_own():
    # Item 1 (timestamp 3) is reached at hop 0; at hop 1 its buyers are cut
    # at the seed time 10, not at 3 and not at the seed user's own 5.
    sampler = build(
        ["user", "item"],
        {("item", "rev_buys", "user"): [[1]], ("user", "buys", "item"): [[], [0, 1, 2]]},
        node_time={"user": [5, 10, 50], "item": [0, 3]},
    )
    fanout = {"item__rev_buys__user": [-1, -1], UB: [-1, -1]}
    result = run(sampler, "user", [0], fanout=fanout, seed_time=[10])
    assert result.nodes["user"] == [0, 1]


@pytest.fixture
def timed_users_untimed_items():
    """Item 0 was bought by users 0 to 9, which have timestamps; items have none,
    and so, with an empty seed_time, a call has no seed times at all."""
    return one_item(user_time=range(10))


def test_without_seed_times_fanout_samples_at_random(timed_users_untimed_items):
    # With seed times, the latest 3 would be 7, 8, 9; without, Floyd's choice.
    result = run(timed_users_untimed_items, "item", [0], fanout={UB: [3]})
    assert result.nodes["user"] == [6, 1, 2]
    timed = run(timed_users_untimed_items, "item", [0], fanout={UB: [3]}, seed_time=[20])
    assert timed.nodes["user"] == [7, 8, 9]


def test_without_seed_times_windows_record_nothing(timed_users_untimed_items):
    result = run(timed_users_untimed_items, "item", [0, 0], window={UB: [(None, 100), (-100, 100)]})
    assert result.nodes == {"user": [], "item": [0, 0]}
    assert result.edge_counts == {UB: [0, 0]}


# The window rows: conversion of the offsets and missing rows.


@pytest.mark.parametrize(
    "rows",
    [
        *(pytest.param(form(np.array([[-9, 2]])), id=name) for name, form in OFFSET_FORMS.items()),
        pytest.param(np.array([[None, 2]], dtype=object), id="object-lower-none"),
        pytest.param([[None, 2]], id="list-lower-none"),
    ],
)
def test_offset_rows_in_other_forms(sorted_purchases, rows):
    result = sorted_purchases.sample({}, {UB: rows}, "item", i64(0), i64(6))
    assert result[2]["user"].tolist() == [0, 1, 2, 3]


@pytest.mark.parametrize(
    "rows",
    [
        pytest.param(np.array([[0.0, 4.0]]), id="float64"),
        pytest.param(np.array([[3, None]], dtype=object), id="upper-none"),
        pytest.param(np.array([[0, 2**63]], dtype=object), id="beyond-int64"),
        pytest.param(np.array([[0.5, 4]], dtype=object), id="float-lower"),
        pytest.param(np.array([[Fraction(-5, 2), 4]], dtype=object), id="fraction-lower"),
        pytest.param(np.array([[0, 4]], dtype=bool), id="bool"),
    ],
)
def test_unconvertible_offsets_fail_at_hop_0(sorted_purchases, rows):
    with pytest.raises(RuntimeError, match=CAST_FAILURE):
        sorted_purchases.sample({}, {UB: rows}, "item", i64(0), i64(6))


@pytest.mark.parametrize(
    "dtype", [np.float32, np.float16, np.longdouble, np.complex64, np.complex128]
)
def test_every_non_integer_offset_fails_as_float64_does(sorted_purchases, dtype):
    # Truncated, (-2.5, 0.9) at t = 8 would be (6, 8] and drop the user at 6.
    def failure(rows):
        with pytest.raises(RuntimeError) as error:
            sorted_purchases.sample({}, {UB: rows}, "item", i64(0), i64(8))
        return str(error.value)

    float64 = failure(np.array([[-2.5, 0.9]]))
    assert failure(np.array([[-2.5, 0.9]], dtype)) == float64.replace(
        "numpy.float64", f"numpy.{np.dtype(dtype).type.__name__}"
    )


@pytest.mark.parametrize(
    "rows",
    [
        pytest.param(np.array([[0, 2]], dtype=dtype), id=np.dtype(dtype).name)
        for dtype in (np.int8, np.int16, np.uint8, np.uint64)
    ]
    + [
        pytest.param(np.array([[np.uint8(0), np.int16(2)]], dtype=object), id="numpy-scalars"),
        pytest.param([[False, 2]], id="python-bool"),
    ],
)
def test_integer_offsets_of_any_kind_convert(sorted_purchases, rows):
    assert window_users(sorted_purchases, rows, t=6) == [3]  # (6, 8]


def test_list_of_lists_is_indexed_as_given(sorted_purchases):
    # A list of lists is indexed by Python's own indexing, so the offset that
    # fails to convert is the caller's float, not a NumPy scalar made from it.
    with pytest.raises(
        RuntimeError, match=r"^Unable to cast Python instance of type <class 'float'>"
    ):
        sorted_purchases.sample({}, {UB: [[0, 4.5]]}, "item", i64(0), i64(6))


def test_unconvertible_offsets_fail_even_with_an_empty_frontier():
    # buys expands items, which no one reaches at hop 0.
    sampler = build(
        ["user", "item"],
        {("user", "buys", "item"): [[0]], ("user", "follows", "user"): [[0]]},
        node_time={"user": [1]},
    )
    with pytest.raises(RuntimeError, match=CAST_FAILURE):
        sampler.sample(
            {"user__follows__user": i64(-1)}, {UB: np.array([[0.0, 4.0]])}, "user", i64(0), i64(6)
        )


@pytest.fixture
def unreached_items():
    # Nothing ever expands items: users follow users, items are never reached.
    return build(
        ["user", "item"],
        {("user", "follows", "user"): [[0]], ("user", "buys", "item"): [[0]]},
        node_time={"user": [1]},
    )


@pytest.fixture
def reached_items():
    # rev_buys reaches item 0 at hop 0, and buys expands it from hop 1 on.
    return two_users_one_item({"user": [10, 20], "item": [5]})


@pytest.mark.parametrize(
    ("graph", "num_neighbors", "rows", "seed_time"),
    [
        *(
            pytest.param(
                "unreached_items",
                {"user__follows__user": i64(-1, -1, -1)},
                rows,
                i64(6),
                id=f"unreached-{rows}-of-3",
            )
            for rows in range(3)
        ),
        # Seed times from the users' own timestamps.
        pytest.param("reached_items", {IU: i64(-1, -1)}, 0, i64(), id="reached-0-of-2"),
        pytest.param("reached_items", {IU: i64(5, 5, 5)}, 2, i64(), id="reached-2-of-3"),
    ],
)
def test_fewer_window_rows_than_hops_fails_with_numpys_index_error(
    request, graph, num_neighbors, rows, seed_time
):
    # The first missing row fails, whether or not a node is there to expand.
    sampler = request.getfixturevalue(graph)
    window = np.zeros((rows, 2), dtype=np.int64)
    with pytest.raises(IndexError) as expected:
        window[rows]
    with pytest.raises(IndexError) as raised:
        sampler.sample(num_neighbors, {UB: window}, "user", i64(0), seed_time)
    assert str(raised.value) == str(expected.value)


def test_enough_window_rows_for_every_hop(unreached_items):
    result = unreached_items.sample(
        {"user__follows__user": i64(-1, -1, -1)},
        {UB: np.zeros((3, 2), dtype=np.int64)},
        "user",
        i64(0),
        i64(6),
    )
    assert as_lists(result)[5] == {"user__follows__user": [1, 0, 0], UB: [0, 0, 0]}


def test_temporal_sampling_makes_no_draw():
    """Latest-k and windows take whole ranges: a random choice after them is
    the generator's first."""

    def sampler():
        return build(
            ["user", "item", "tag"],
            {("user", "buys", "item"): [list(range(6))], ("tag", "has", "item"): [list(range(10))]},
            node_time={"user": [1, 2, 3, 4, 5, 6]},
        )

    used = sampler()
    run(used, "item", [0, 0], fanout={UB: [2], "tag__has__item": [0]}, seed_time=[4, 9])
    run(used, "item", [0], fanout={"tag__has__item": [0]}, window={UB: [(1, 5)]}, seed_time=[3])
    random_choice = {"tag__has__item": [3], UB: [-1]}
    after = run(used, "item", [0], fanout=random_choice, seed_time=[3])
    assert after == run(sampler(), "item", [0], fanout=random_choice, seed_time=[3])
    assert after.nodes["tag"] == floyd(10, 3, MT19937(123))
