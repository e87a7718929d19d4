"""The sample request: its checks in their order and with their messages, the
number of hops, node indices out of range, and arrays in other layouts."""

import collections
import re

import numpy as np
import pytest
import sorvane
from builders import (
    SIZE_MISMATCH,
    in_both_dictionaries,
    invalid_entity_table,
    sample,
    window_not_n_by_2,
    window_without_timestamps,
)
from helpers import (
    INT64_MIN,
    LAYOUTS,
    UNUSUAL_LAYOUTS,
    as_lists,
    build,
    i64,
    offsets,
    run,
    two_users_one_item,
)

UB = "user__buys__item"
IU = "item__rev_buys__user"


@pytest.fixture
def untimed():
    return two_users_one_item()


@pytest.fixture
def timed():
    return two_users_one_item({"user": [10, 20], "item": [5]})


@pytest.fixture
def item_times_only():
    # Users have no timestamps, so buys cannot be sampled by window.
    return two_users_one_item({"item": [5]})


EMPTY = np.zeros((0, 2), dtype=np.int64)


BOTH = {UB: i64(1), IU: i64(1)}


@pytest.mark.parametrize(
    ("entity_table", "seeds", "seed_time", "error"),
    [
        # The entity table, compared byte for byte ...
        ("User", [0], [], invalid_entity_table("User")),
        ("users", [0], [], invalid_entity_table("users")),
        ("", [0], [], invalid_entity_table("")),
        # ... before the seed_time length.
        ("User", [0, 1], [5], invalid_entity_table("User")),
        ("user", [0, 1], [5], SIZE_MISMATCH),
        ("user", [0], [5, 6], SIZE_MISMATCH),
        ("user", [], [5], SIZE_MISMATCH),
    ],
)
def test_entity_table_and_seed_time_length(timed, entity_table, seeds, seed_time, error):
    with pytest.raises(RuntimeError) as raised:
        sample(timed, BOTH, {}, entity_table, seeds, seed_time)
    assert str(raised.value) == error


@pytest.mark.parametrize(
    ("num_neighbors", "time_offsets"),
    [({UB: i64(1)}, {UB: EMPTY}), ({}, {}), ({UB: i64(1)}, {UB: np.zeros((1, 3))})],
)
def test_seed_time_length_is_checked_before_the_edge_types(timed, num_neighbors, time_offsets):
    with pytest.raises(RuntimeError) as raised:
        sample(timed, num_neighbors, time_offsets, seed_node=[0, 1], seed_time=[5])
    assert str(raised.value) == SIZE_MISMATCH


Z31 = np.zeros((3, 1), dtype=np.int64)
Z33 = np.zeros((3, 3), dtype=np.int64)
Z03 = np.zeros((0, 3), dtype=np.int64)


@pytest.mark.parametrize(
    ("fixture", "num_neighbors", "time_offsets", "error"),
    [
        # Both dictionaries, even with empty arrays.
        ("timed", {UB: i64(), IU: i64(1)}, {UB: EMPTY}, in_both_dictionaries(UB)),
        ("untimed", {IU: i64(1), UB: i64(1)}, {IU: EMPTY}, in_both_dictionaries(IU)),
        # Edge types are taken in the order of edge_types, not of the dictionaries.
        ("untimed", {IU: i64(1), UB: i64(1)}, {IU: EMPTY, UB: EMPTY}, in_both_dictionaries(UB)),
        # No timestamps for the neighbour type, even with no rows, and before the shape.
        ("item_times_only", {IU: i64(1)}, {UB: EMPTY}, window_without_timestamps(UB, "user")),
        ("item_times_only", {IU: i64(1)}, {UB: Z31}, window_without_timestamps(UB, "user")),
        ("untimed", {UB: i64(1)}, {IU: offsets((0, 1))}, window_without_timestamps(IU, "item")),
        # The shape.
        ("timed", {IU: i64(1)}, {UB: Z31}, window_not_n_by_2(UB)),
        ("timed", {IU: i64(1)}, {UB: Z33}, window_not_n_by_2(UB)),
        ("timed", {IU: i64(1)}, {UB: Z03}, window_not_n_by_2(UB)),
        # The first failing edge type is the one reported.
        ("timed", {IU: i64(1)}, {UB: Z31, IU: EMPTY}, window_not_n_by_2(UB)),
        ("item_times_only", {}, {UB: EMPTY, IU: Z33}, window_without_timestamps(UB, "user")),
    ],
)
def test_edge_type_errors_in_order(request, fixture, num_neighbors, time_offsets, error):
    sampler = request.getfixturevalue(fixture)
    with pytest.raises(RuntimeError) as raised:
        sample(sampler, num_neighbors, time_offsets)
    assert str(raised.value) == error


@pytest.mark.parametrize(
    ("num_neighbors", "time_offsets", "missing"),
    [
        ({}, {}, UB),
        ({UB: i64(1)}, {}, IU),
        ({}, {UB: offsets((0, 1))}, IU),  # only after the earlier edge type passes
        ({IU: i64(1)}, {}, UB),
    ],
)
def test_edge_type_in_neither_dictionary_raises_key_error(
    timed, num_neighbors, time_offsets, missing
):
    with pytest.raises(KeyError) as raised:
        sample(timed, num_neighbors, time_offsets)
    assert raised.value.args == (missing,)


def test_a_defaultdict_of_windows_answers_for_the_edge_types_it_was_not_given(timed):
    # An edge type that num_neighbors does not name takes its window from
    # sampling_time_offsets' own look-up, so the default is used and no KeyError raised.
    window = offsets((-100, 0), (-100, 0))
    windows = collections.defaultdict(lambda: window)
    got = as_lists(sample(timed, {IU: i64(1, 1)}, windows, seed_time=[30]))
    assert got == as_lists(sample(timed, {IU: i64(1, 1)}, {UB: window}, seed_time=[30]))
    assert got[0][UB] == [0, 1]  # both buyers of item 0 are in the window at hop 1


@pytest.mark.parametrize(
    ("seeds", "seed_time"),
    [
        ([0, 1], []),  # empty: taken from the entity table's timestamps
        ([0, 1], [30, 40]),
        ([], []),
    ],
)
def test_seed_time_lengths_that_pass(timed, seeds, seed_time):
    result = sample(timed, {UB: i64(-1), IU: i64(-1)}, {}, seed_node=seeds, seed_time=seed_time)
    assert result[2]["user"].tolist() == seeds


@pytest.mark.parametrize("seed_time", [[5], [5, 6, 7], [1, 2, 3, 4, 5]])
def test_sampler_without_timestamps_ignores_seed_time_length(seed_time):
    # The item has 10 buyers; with fan-out 3 the choice is random either way.
    def sampler():
        return build(["user", "item"], {("user", "buys", "item"): [list(range(10))] * 3})

    given = run(sampler(), "item", [0, 1, 2], fanout={UB: [3]}, seed_time=seed_time)
    assert given == run(sampler(), "item", [0, 1, 2], fanout={UB: [3]})


@pytest.mark.parametrize(
    ("num_neighbors", "time_offsets", "hops"),
    [
        pytest.param({UB: i64(5, 5, 5), IU: i64(1)}, {}, 3, id="fanout-first"),
        pytest.param({UB: i64(1), IU: i64(5, 5, 5, 5)}, {}, 4, id="fanout-second"),
        pytest.param(
            {IU: i64(-1, -1, -1)}, {UB: np.zeros((3, 2), dtype=np.int64)}, 3, id="equal-lengths"
        ),
        pytest.param({IU: i64(-1)}, {UB: np.zeros((2, 2), dtype=np.int64)}, 2, id="window-rows"),
        pytest.param({IU: i64()}, {UB: EMPTY}, 0, id="empty"),
        pytest.param(
            {IU: np.array([], dtype=np.float64)}, {UB: np.zeros((0, 2))}, 0, id="empty-float"
        ),
    ],
)
def test_num_hops_is_the_longest_array(timed, num_neighbors, time_offsets, hops):
    # Window arrays with fewer rows than hops: test_temporal_window.py.
    result = as_lists(sample(timed, num_neighbors, time_offsets))
    assert {k: len(v) for k, v in result[5].items()} == {UB: hops, IU: hops}
    assert {k: len(v) for k, v in result[4].items()} == {"user": hops + 1, "item": hops + 1}


def test_short_fanout_array_records_nothing_at_the_missing_hops():
    # user 0 bought item 0, which users 1 and 2 also bought; each of them
    # bought another item.
    sampler = build(
        ["user", "item"],
        {
            ("item", "rev_buys", "user"): [[0], [1], [2]],
            ("user", "buys", "item"): [[0, 1, 2], [1], [2]],
        },
    )
    result = run(sampler, "user", [0], fanout={IU: [-1, -1, -1], UB: [-1]})
    assert result.edge_counts == {IU: [1, 0, 0], UB: [0, 0, 0]}
    assert result.nodes == {"user": [0], "item": [0]}
    longer = run(sampler, "user", [0], fanout={IU: [-1, -1, -1], UB: [-1, -1]})
    assert longer.edge_counts == {IU: [1, 0, 2], UB: [0, 3, 0]}


# Node indices out of range: a RuntimeError that names the edge-type key or the
# node type and the offending index.


def assert_names(error, name, index):
    message = str(error.value)
    assert f"'{name}'" in message
    assert re.search(rf"(?<![\d-]){re.escape(str(index))}(?!\d)", message), message


@pytest.mark.parametrize("seed", [2, 3, 1000, -1, INT64_MIN])
def test_seed_beyond_colptr(untimed, seed):
    # IU's colptr has length 3: users 0 and 1.
    with pytest.raises(RuntimeError) as raised:
        sample(untimed, {UB: i64(-1), IU: i64(-1)}, {}, seed_node=[0, seed])
    assert_names(raised, IU, seed)


@pytest.mark.parametrize(
    ("colptr", "row", "node"),
    [
        pytest.param(i64(0, 2, 1), i64(0, 0), 1, id="decreasing"),
        pytest.param(i64(-1, 1, 1), i64(0, 0), 0, id="negative"),
        pytest.param(i64(0, 1, 3), i64(0, 0), 1, id="past-row-end"),
        pytest.param(i64(0, 1, 2**62), i64(0, 0), 1, id="far-past-row-end"),
    ],
)
def test_bad_colptr_range(colptr, row, node):
    sampler = sorvane.NeighborSampler(
        ["user", "item"], [("item", "rev_buys", "user")], {IU: colptr}, {IU: row}, {}
    )
    with pytest.raises(RuntimeError) as raised:
        sample(sampler, {IU: i64(-1)}, {}, seed_node=[1 - node, node])
    assert_names(raised, IU, node)


@pytest.mark.parametrize("mode", ["latest", "window"])
@pytest.mark.parametrize("neighbour", [2, 7, -1])
def test_row_value_without_timestamp(mode, neighbour):
    # Item 0 was bought by users 0, 1 and the user `neighbour`, which has no timestamp.
    sampler = build(
        ["user", "item"], {("user", "buys", "item"): [[0, 1, neighbour]]}, {"user": [1, 2]}
    )
    num_neighbors, time_offsets = (
        ({UB: i64(-1)}, {}) if mode == "latest" else ({}, {UB: offsets((None, 50))})
    )
    with pytest.raises(RuntimeError) as raised:
        sample(sampler, num_neighbors, time_offsets, "item", seed_node=[0], seed_time=[50])
    assert_names(raised, "user", neighbour)


@pytest.mark.parametrize("seed", [1, 5, -1])
def test_entity_seed_beyond_its_timestamps(seed):
    # Users 0 and 1 have colptr entries, but only user 0 has a timestamp.
    sampler = two_users_one_item({"user": [10]})
    with pytest.raises(RuntimeError) as raised:
        sample(sampler, {UB: i64(-1), IU: i64(-1)}, {}, seed_node=[0, seed])
    assert_names(raised, "user", seed)


def test_row_values_are_only_checked_where_they_are_used():
    # Item 0's buyer 9 lies beyond every user array. Recorded at the last hop
    # it is returned as it is; expanded at a further hop it is refused.
    sampler = build(
        ["user", "item"],
        {("item", "rev_buys", "user"): [[0]], ("user", "buys", "item"): [[9]]},
    )
    result = run(sampler, "user", [0], fanout={IU: [-1, -1], UB: [-1, -1]})
    assert result.nodes == {"user": [0, 9], "item": [0]}
    with pytest.raises(RuntimeError) as raised:
        run(sampler, "user", [0], fanout={IU: [-1, -1, -1], UB: [-1, -1, -1]})
    assert_names(raised, IU, 9)


@pytest.mark.parametrize("value", [-5, 2, 2**62, INT64_MIN])
def test_row_value_never_used_as_an_index_is_returned_as_it_is(value):
    sampler = build(["user", "item"], {("user", "buys", "item"): [[1, value, 0]]})
    result = run(sampler, "item", [0], fanout={UB: [-1]})
    assert result.nodes["user"] == [1, value, 0]


# num_neighbors, seed_node and seed_time in other layouts or byte order.


def layout_graph():
    # Items have timestamps, users do not: rev_buys samples the latest k,
    # buys samples at random.
    return build(
        ["user", "item"],
        {
            ("item", "rev_buys", "user"): [[0, 1, 2, 3], [1, 2, 3, 4], [0, 4]],
            ("user", "buys", "item"): [[0, 1, 2]] * 5,
        },
        {"item": [5, 10, 15, 20, 25]},
    )


@pytest.mark.parametrize(
    ("argument", "layout"),
    [
        (argument, layout)
        for layout in UNUSUAL_LAYOUTS
        for argument in ["num_neighbors", "seed_node", "seed_time"]
        # The seed arguments must be NumPy arrays (test_module.py).
        if layout != "list" or argument == "num_neighbors"
    ],
)
def test_arrays_in_other_layouts_behave_like_contiguous_native(argument, layout):
    arguments = {
        "num_neighbors": {IU: i64(2, 1), UB: i64(2, 1)},
        "sampling_time_offsets": {},
        "entity_table": "user",
        "seed_node": i64(2, 0, 1, 2),
        "seed_time": i64(12, 30, 21, 30),
    }
    expected = as_lists(layout_graph().sample(**arguments))
    transform = LAYOUTS[layout]
    if argument == "num_neighbors":
        arguments[argument] = {k: transform(v) for k, v in arguments[argument].items()}
    else:
        arguments[argument] = transform(arguments[argument])
    assert as_lists(layout_graph().sample(**arguments)) == expected
