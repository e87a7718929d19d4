"""The hop loop: which nodes each hop expands, in which order, and the local
indices and batches that order gives."""

import pytest
from helpers import Sample, build, run

UB = "user__buys__item"
IU = "item__rev_buys__user"


@pytest.fixture
def two_users_two_items():
    # item 0 was bought by users 0 and 1, item 1 by user 1.
    return build(
        ["user", "item"],
        {
            ("user", "buys", "item"): [[0, 1], [1]],
            ("item", "rev_buys", "user"): [[0], [0, 1]],
        },
    )


def test_worked_example(two_users_two_items):
    result = run(two_users_two_items, "user", [0], fanout={UB: [-1, -1], IU: [-1, -1]})
    assert result == Sample(
        rows={UB: [0, 1], IU: [0]},
        cols={UB: [0, 0], IU: [0]},
        nodes={"user": [0, 1], "item": [0]},
        batches={"user": [0, 0], "item": [0]},
        node_counts={"user": [1, 0, 1], "item": [0, 1, 0]},
        edge_counts={UB: [0, 2], IU: [1, 0]},
    )


@pytest.fixture
def bought_and_liked():
    # Two edge types expand users. user 0 bought item 5 and liked item 7;
    # user 1 bought item 6 and liked item 5.
    return build(
        ["user", "item"],
        {
            ("item", "bought", "user"): [[5], [6]],
            ("item", "liked", "user"): [[7], [5]],
        },
    )


def test_edge_type_before_frontier_node(bought_and_liked):
    # Per hop: every frontier node of the first edge type, then the second
    # edge type. User 1's liked item 5 is new in batch 1, although batch 0
    # already holds item 5.
    result = run(
        bought_and_liked,
        "user",
        [0, 1],
        fanout={"item__bought__user": [-1], "item__liked__user": [-1]},
    )
    assert result.nodes["item"] == [5, 6, 7, 5]
    assert result.batches["item"] == [0, 1, 0, 1]
    assert result.rows == {"item__bought__user": [0, 1], "item__liked__user": [2, 3]}
    assert result.cols == {"item__bought__user": [0, 1], "item__liked__user": [0, 1]}


def test_neighbours_recorded_in_row_order():
    sampler = build(["user", "item"], {("item", "has", "user"): [[3, 1, 2, 0]]})
    result = run(sampler, "user", [0], fanout={"item__has__user": [-1]})
    assert result.nodes["item"] == [3, 1, 2, 0]
    assert result.rows["item__has__user"] == [0, 1, 2, 3]


@pytest.fixture
def follow_chain():
    # user v follows user v + 1.
    return build(["user"], {("user", "follows", "user"): [[1], [2], [3], []]})


@pytest.mark.parametrize(
    ("hops", "users", "node_counts", "edge_counts"),
    [
        (1, [0, 1], [1, 1], [1]),
        (2, [0, 1, 2], [1, 1, 1], [1, 1]),
        (4, [0, 1, 2, 3], [1, 1, 1, 1, 0], [1, 1, 1, 0]),
    ],
)
def test_edge_type_to_its_own_node_type_expands_at_next_hop(
    follow_chain, hops, users, node_counts, edge_counts
):
    result = run(follow_chain, "user", [0], fanout={"user__follows__user": [-1] * hops})
    assert result.nodes["user"] == users
    assert result.node_counts["user"] == node_counts
    assert result.edge_counts["user__follows__user"] == edge_counts


def test_later_edge_type_sees_the_hops_fixed_frontier():
    # follows records user 1 at hop 0; buys, later in the same hop, still
    # expands the seed alone, so user 1's item 1 is not reached.
    sampler = build(
        ["user", "item"],
        {
            ("user", "follows", "user"): [[1], []],
            ("item", "buys", "user"): [[0], [1]],
        },
    )
    result = run(
        sampler, "user", [0], fanout={"user__follows__user": [-1], "item__buys__user": [-1]}
    )
    assert result.nodes == {"user": [0, 1], "item": [0]}
    assert result.cols["item__buys__user"] == [0]


def test_node_recorded_at_a_hop_is_not_expanded_in_that_hop():
    # IU records items at hop 0; UB, listed after it, expands items but finds
    # its frontier empty at hop 0.
    sampler = build(
        ["user", "item"],
        {("item", "rev_buys", "user"): [[0]], ("user", "buys", "item"): [[1]]},
    )
    result = run(sampler, "user", [0], fanout={IU: [-1, -1], UB: [-1, -1]})
    assert result.edge_counts == {IU: [1, 0], UB: [0, 1]}
    assert result.nodes["user"] == [0, 1]


@pytest.fixture
def two_items_bought_by_user_5():
    # user 0 bought items 0 and 1; both were bought by user 5 (item 1 twice).
    return build(
        ["user", "item"],
        {
            ("item", "rev_buys", "user"): [[0, 1]] + [[]] * 5,
            ("user", "buys", "item"): [[5], [5, 5]],
        },
    )


def test_node_reached_twice_in_one_batch_is_one_node(two_items_bought_by_user_5):
    result = run(two_items_bought_by_user_5, "user", [0], fanout={IU: [-1, -1], UB: [-1, -1]})
    assert result.nodes["user"] == [0, 5]
    assert result.node_counts["user"] == [1, 0, 1]
    assert result.rows[UB] == [1, 1, 1]
    assert result.cols[UB] == [0, 1, 1]
    assert result.edge_counts[UB] == [0, 3]


def test_same_node_from_two_batches_is_two_nodes(two_items_bought_by_user_5):
    # Two seeds with the same node index are two sampled nodes, and so is
    # everything they reach.
    result = run(two_items_bought_by_user_5, "user", [0, 0], fanout={IU: [-1, -1], UB: [-1, -1]})
    assert result.nodes == {"user": [0, 0, 5, 5], "item": [0, 1, 0, 1]}
    assert result.batches == {"user": [0, 1, 0, 1], "item": [0, 0, 1, 1]}
    assert result.rows[IU] == [0, 1, 2, 3]
    assert result.cols[IU] == [0, 0, 1, 1]
    assert result.rows[UB] == [2, 2, 2, 3, 3, 3]
    assert result.cols[UB] == [0, 1, 1, 2, 3, 3]


def test_seed_reached_as_neighbour_keeps_its_local_index():
    # Seeds users 0 and 1 both bought item 0, which both bought. In batch 0
    # user 0 is the seed (local 0) and user 1 is new; in batch 1 the reverse.
    sampler = build(
        ["user", "item"],
        {
            ("item", "rev_buys", "user"): [[0], [0]],
            ("user", "buys", "item"): [[0, 1]],
        },
    )
    result = run(sampler, "user", [0, 1], fanout={IU: [-1, -1], UB: [-1, -1]})
    assert result.nodes["user"] == [0, 1, 1, 0]
    assert result.batches["user"] == [0, 1, 0, 1]
    assert result.rows[UB] == [0, 2, 3, 1]


def test_fanout_zero_at_one_hop_only(follow_chain):
    result = run(follow_chain, "user", [0], fanout={"user__follows__user": [-1, 0, -1]})
    assert result.node_counts["user"] == [1, 1, 0, 0]
    assert result.edge_counts["user__follows__user"] == [1, 0, 0]


@pytest.mark.parametrize("seeds", [[], [1], [1, 0, 1]])
def test_zero_hops_returns_the_seeds_alone(two_users_two_items, seeds):
    result = run(two_users_two_items, "user", seeds, fanout={UB: [], IU: []})
    assert result == Sample(
        rows={UB: [], IU: []},
        cols={UB: [], IU: []},
        nodes={"user": seeds, "item": []},
        batches={"user": list(range(len(seeds))), "item": []},
        node_counts={"user": [len(seeds)], "item": [0]},
        edge_counts={UB: [], IU: []},
    )


@pytest.mark.parametrize(
    ("node_types", "seeds", "expected"),
    [
        pytest.param(
            ["user"],
            [3, 3],
            Sample(
                rows={},
                cols={},
                nodes={"user": [3, 3]},
                batches={"user": [0, 1]},
                node_counts={"user": [2]},
                edge_counts={},
            ),
            id="one-node-type",
        ),
        pytest.param(
            ["user", "item"],
            [3, 1],
            Sample(
                rows={},
                cols={},
                nodes={"user": [3, 1], "item": []},
                batches={"user": [0, 1], "item": []},
                node_counts={"user": [2], "item": [0]},
                edge_counts={},
            ),
            id="two-node-types",
        ),
    ],
)
def test_sampler_without_edge_types_returns_the_seeds_alone(node_types, seeds, expected):
    assert run(build(node_types, {}), "user", seeds) == expected


def test_empty_seed_node_still_counts_every_hop(two_users_two_items):
    result = run(two_users_two_items, "user", [], fanout={UB: [-1, -1, -1], IU: [-1]})
    assert result.node_counts == {"user": [0, 0, 0, 0], "item": [0, 0, 0, 0]}
    assert result.edge_counts == {UB: [0, 0, 0], IU: [0, 0, 0]}
    assert result.nodes == {"user": [], "item": []}


@pytest.fixture
def users_with_unlisted_tags():
    # tag is not among node_types: user 0 has tags 4 and 7, user 1 has tag 4.
    return build(["user"], {("tag", "has", "user"): [[4, 7], [4]]})


def test_unlisted_neighbour_type_records_edges_but_is_never_returned(users_with_unlisted_tags):
    result = run(users_with_unlisted_tags, "user", [0, 1], fanout={"tag__has__user": [-1, -1]})
    assert result == Sample(
        rows={"tag__has__user": [0, 1, 2]},
        cols={"tag__has__user": [0, 0, 1]},
        nodes={"user": [0, 1]},
        batches={"user": [0, 1]},
        node_counts={"user": [2, 0, 0]},
        edge_counts={"tag__has__user": [3, 0]},
    )


@pytest.fixture
def item_to_unlisted_shop():
    # shop, the expanded type of item__sold_at__shop, is not among node_types.
    return build(
        ["user", "item"],
        {("item", "rev_buys", "user"): [[0]], ("item", "sold_at", "shop"): [[0]]},
    )


def test_unlisted_expanded_type_fails_at_hop_0(item_to_unlisted_shop):
    with pytest.raises(IndexError):
        run(item_to_unlisted_shop, "user", [0], fanout={IU: [-1], "item__sold_at__shop": [-1]})


def test_unlisted_expanded_type_is_harmless_without_hops(item_to_unlisted_shop):
    result = run(item_to_unlisted_shop, "user", [0], fanout={IU: [], "item__sold_at__shop": []})
    assert result.edge_counts == {IU: [], "item__sold_at__shop": []}
    assert result.nodes == {"user": [0], "item": []}


def test_unlisted_expanded_type_fails_even_when_listed_first():
    sampler = build(
        ["user", "item"],
        {("item", "sold_at", "shop"): [[0]], ("item", "rev_buys", "user"): [[0]]},
    )
    with pytest.raises(IndexError):
        run(sampler, "user", [0], fanout={IU: [-1], "item__sold_at__shop": [0]})


def test_expanded_type_known_only_as_a_neighbour_type_fails_at_hop_0():
    # ghost is found by ghost__x__user but is not among node_types, so
    # nothing can expand it.
    sampler = build(["user"], {("ghost", "x", "user"): [[0]], ("user", "y", "ghost"): [[0]]})
    with pytest.raises(IndexError):
        run(sampler, "user", [0], fanout={"ghost__x__user": [-1], "user__y__ghost": [-1]})
