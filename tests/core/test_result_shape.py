"""The form of a result: six dictionaries of fresh 1-D int64 arrays, their keys
in the order of node_types and edge_types, and the relations between them."""

import numpy as np
import pytest
from helpers import as_lists, assert_sound, build, i64

NODE_TYPES = ["user", "item", "shop"]
NEIGHBOURS = {
    # user u bought items, item v was bought by users; shops sell items but
    # nothing expands shops, so shop and sells reach nothing from a user.
    ("item", "rev_buys", "user"): [[0, 1], [1, 2], [2]],
    ("user", "buys", "item"): [[0], [0, 1], [1, 2]],
    ("item", "sells", "shop"): [[0, 1, 2]],
    ("user", "follows", "user"): [[1, 2], [0], []],
}
KEYS = ["item__rev_buys__user", "user__buys__item", "item__sells__shop", "user__follows__user"]
EDGE_TYPE_POSITIONS = (0, 1, 5)
NODE_TYPE_POSITIONS = (2, 3, 4)


def shop_graph(node_types=NODE_TYPES, edge_types=None, node_time=None):
    neighbours = NEIGHBOURS if edge_types is None else {e: NEIGHBOURS[e] for e in edge_types}
    return build(node_types, neighbours, node_time)


def fanouts(*per_hop):
    return {k: i64(*per_hop) for k in KEYS}


SCENARIOS = {
    "take-all": (shop_graph, fanouts(-1, -1, -1), {}, i64(0, 2), i64()),
    "random": (shop_graph, fanouts(1, 2, 1), {}, i64(1, 1, 0), i64()),
    "zero-hops": (shop_graph, fanouts(), {}, i64(0, 1), i64()),
    "no-seeds": (shop_graph, fanouts(-1, -1), {}, i64(), i64()),
    "temporal": (
        lambda: shop_graph(node_time={"user": [1, 5, 9], "item": [2, 4, 8]}),
        {"user__buys__item": i64(1, 1, 1), "item__sells__shop": i64(-1)},
        {
            "item__rev_buys__user": np.array([[None, 0], [-5, 0], [-9, 9]], dtype=object),
            "user__follows__user": np.array([[-10, 0], [-3, 3], [0, 1]]),
        },
        i64(2, 0, 1),
        i64(9, 9, 5),
    ),
}


def draw(name):
    make, num_neighbors, time_offsets, seed_node, seed_time = SCENARIOS[name]
    return make().sample(num_neighbors, time_offsets, "user", seed_node, seed_time)


def hops_of(name):
    _, num_neighbors, time_offsets, _, _ = SCENARIOS[name]
    return max([len(v) for v in num_neighbors.values()] + [len(v) for v in time_offsets.values()])


@pytest.mark.parametrize("name", SCENARIOS)
def test_six_dictionaries_in_their_key_order(name):
    result = draw(name)
    assert type(result) is tuple
    assert len(result) == 6
    for position in EDGE_TYPE_POSITIONS:
        assert type(result[position]) is dict
        assert list(result[position]) == KEYS
    for position in NODE_TYPE_POSITIONS:
        assert type(result[position]) is dict
        assert list(result[position]) == NODE_TYPES


@pytest.mark.parametrize("name", SCENARIOS)
def test_every_value_is_a_fresh_writable_1d_int64_array(name):
    _, _, _, seed_node, _ = SCENARIOS[name]
    arrays = [array for part in draw(name) for array in part.values()]
    for array in arrays:
        assert type(array) is np.ndarray
        assert array.dtype == np.dtype(np.int64)
        assert array.dtype.isnative
        assert array.ndim == 1
        assert array.flags.c_contiguous
        assert array.flags.writeable
        assert not np.shares_memory(array, seed_node)
    for i, a in enumerate(arrays):
        for b in arrays[i + 1 :]:
            assert not np.shares_memory(a, b)


@pytest.mark.parametrize("name", SCENARIOS)
def test_relations_that_every_result_satisfies(name):
    _, _, _, seed_node, _ = SCENARIOS[name]
    assert_sound(as_lists(draw(name)), NODE_TYPES, list(NEIGHBOURS), hops_of(name), len(seed_node))


@pytest.mark.parametrize("name", SCENARIOS)
def test_seeds_come_first(name):
    _, _, _, seed_node, _ = SCENARIOS[name]
    _, _, nodes, batches, node_counts, _ = as_lists(draw(name))
    n = len(seed_node)
    assert nodes["user"][:n] == seed_node.tolist()
    assert batches["user"][:n] == list(range(n))
    assert node_counts["user"][0] == n
    assert node_counts["item"][0] == node_counts["shop"][0] == 0


def test_types_nothing_reached_have_empty_lists_and_zero_counts():
    rows, cols, nodes, batches, node_counts, edge_counts = as_lists(draw("take-all"))
    assert nodes["shop"] == batches["shop"] == []
    assert node_counts["shop"] == [0, 0, 0, 0]
    assert rows["item__sells__shop"] == cols["item__sells__shop"] == []
    assert edge_counts["item__sells__shop"] == [0, 0, 0]
    empty = draw("take-all")[2]["shop"]
    assert empty.shape == (0,)
    assert empty.dtype == np.dtype(np.int64)


@pytest.mark.parametrize(
    ("node_types", "edge_types"),
    [
        (["shop", "item", "user"], None),
        (["item", "user", "shop"], list(reversed(NEIGHBOURS))),
        (["user", "item", "shop"], [("user", "follows", "user"), ("item", "sells", "shop")]),
    ],
)
def test_keys_follow_the_sampler_not_the_request(node_types, edge_types):
    sampler = shop_graph(node_types, edge_types)
    keys = ["__".join(e) for e in (edge_types or NEIGHBOURS)]
    # The request names the edge types in the opposite order.
    result = sampler.sample({k: i64(-1) for k in reversed(keys)}, {}, "user", i64(0), i64())
    assert [list(part) for part in result] == [keys, keys, node_types, node_types, node_types, keys]


def test_modifying_a_result_changes_nothing_later():
    untouched, modified = shop_graph(), shop_graph()
    request = (fanouts(2, 1), {}, "user", i64(0, 1), i64())
    first = modified.sample(*request)
    untouched.sample(*request)
    for part in first:
        for array in part.values():
            array[:] = -7
        part.clear()
    assert as_lists(modified.sample(*request)) == as_lists(untouched.sample(*request))


def test_two_calls_return_distinct_dictionaries_and_arrays():
    sampler = shop_graph()
    first = sampler.sample(fanouts(-1), {}, "user", i64(0), i64())
    second = sampler.sample(fanouts(-1), {}, "user", i64(0), i64())
    assert as_lists(first) == as_lists(second)
    for a, b in zip(first, second, strict=True):
        assert a is not b
        for k in a:
            assert not np.shares_memory(a[k], b[k])


def test_a_call_after_another_starts_afresh():
    sampler = shop_graph()
    sampler.sample(fanouts(-1, -1, -1), {}, "user", i64(0, 1, 2), i64())
    after = as_lists(sampler.sample(fanouts(-1), {}, "user", i64(2), i64()))
    assert after == as_lists(shop_graph().sample(fanouts(-1), {}, "user", i64(2), i64()))
    assert after[4] == {"user": [1, 0], "item": [0, 1], "shop": [0, 0]}
    assert after[5] == {k: [n] for k, n in zip(KEYS, [1, 0, 0, 0], strict=True)}


def test_every_call_of_a_long_run_starts_afresh():
    # A call whose nodes sit where a much earlier call left the same nodes, after
    # runs of shorter calls of every length up to a few hundred: each returns
    # what a fresh sampler returns.
    sampler = shop_graph()
    wide, narrow = i64(0, 0, 0, 0, 0, 2), i64(0)
    expected = as_lists(shop_graph().sample(fanouts(-1, -1, -1), {}, "user", wide, i64()))
    for shorter_calls in range(250, 262):
        assert as_lists(sampler.sample(fanouts(-1, -1, -1), {}, "user", wide, i64())) == expected
        for _ in range(shorter_calls):
            sampler.sample(fanouts(-1), {}, "user", narrow, i64())
