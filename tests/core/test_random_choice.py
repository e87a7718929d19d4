"""The random choice of fan-out edge types without timestamps: Floyd's algorithm on
the sampler's MT19937 stream, the take-all path, how the seed starts the stream,
the stream across calls, and what a failed call leaves of it."""

import re

import numpy as np
import pytest
import sorvane
from builders import UNSORTED
from helpers import (
    as_lists,
    build,
    expected_star_ids,
    i64,
    offsets,
    one_item,
    run,
    star_ids,
    star_sampler,
    two_users_one_item,
)
from model import MT19937, floyd

UB = "user__buys__item"


def chosen(sampler, k: int, seeds=(0,)) -> list[int]:
    return run(sampler, "item", list(seeds), fanout={UB: [k]}).nodes["user"]


@pytest.mark.parametrize(
    ("k", "n", "expected"),
    [
        (3, 10, [6, 1, 2]),
        (4, 6, [1, 3, 2, 0]),  # the second draw repeats 1, so j = 3 is taken
        (5, 8, [2, 4, 0, 5, 7]),  # the last draw repeats 4, so j = 7 is taken
    ],
)
def test_floyd_sequences_for_seed_123(k, n, expected):
    assert chosen(one_item(n), k) == expected


@pytest.mark.parametrize(
    ("row", "k", "expected"),
    [
        pytest.param(list(range(10)), -1, list(range(10)), id="ten-minus-one"),
        pytest.param(list(range(10)), -100, list(range(10)), id="ten-minus-100"),
        pytest.param(list(range(10)), 10, list(range(10)), id="ten-of-ten"),
        pytest.param(list(range(10)), 11, list(range(10)), id="ten-of-eleven"),
        pytest.param(list(range(10)), 2**62, list(range(10)), id="ten-of-2**62"),
        pytest.param([4, 2, 7], 0, [], id="unsorted-zero"),
        pytest.param([4, 2, 7], -1, [4, 2, 7], id="unsorted-minus-one"),
        pytest.param([4, 2, 7], -9, [4, 2, 7], id="unsorted-minus-nine"),
        pytest.param([4, 2, 7], 3, [4, 2, 7], id="unsorted-three-of-three"),
        pytest.param([4, 2, 7], 8, [4, 2, 7], id="unsorted-three-of-eight"),
    ],
)
def test_fanout_zero_takes_nothing_negative_or_large_takes_all_in_row_order_without_a_draw(
    row, k, expected
):
    # Item 0 has the buyers `row`, in that row order; item 1 the users 0 to 9.
    sampler = build(["user", "item"], {("user", "buys", "item"): [row, list(range(10))]})
    result = run(sampler, "item", [0], fanout={UB: [k]})
    assert result.nodes["user"] == expected
    assert result.edge_counts[UB] == [len(expected)]
    # The stream is untouched: the next choice is the first one seed 123 gives.
    assert run(sampler, "item", [1], fanout={UB: [3]}).nodes["user"] == [6, 1, 2]


def test_single_neighbour_with_fanout_zero_makes_no_draw():
    sampler = build(["user", "item"], {("user", "buys", "item"): [[0], list(range(10))]})
    result = run(sampler, "item", [0, 1], fanout={UB: [0]})
    assert result.nodes["user"] == []
    assert run(sampler, "item", [1], fanout={UB: [3]}).nodes["user"] == [6, 1, 2]


@pytest.mark.parametrize(
    ("n", "k"),
    [
        (99999, 1),
        (99999, 49999),
        (100000, 1),
        (100000, 50000),
        (100001, 99999),
    ],
)
def test_large_neighbourhoods_choose_exactly_as_floyd(n, k):
    expected = floyd(n, k, MT19937(123))
    assert len(set(expected)) == k
    assert chosen(one_item(n), k) == expected


def test_stream_continues_across_nodes_in_local_index_order():
    generator = MT19937(123)
    expected = [floyd(10, 3, generator) for _ in range(3)]
    result = run(one_item(10), "item", [0, 0, 0], fanout={UB: [3]})
    assert result.nodes["user"] == [u for batch in expected for u in batch]
    assert result.batches["user"] == [0, 0, 0, 1, 1, 1, 2, 2, 2]


# --- the seed and the stream across calls --------------------------------------------------------


def test_reference_generator_gives_the_published_first_output():
    assert MT19937(5489)() == 3499211612


@pytest.mark.parametrize(
    ("seed", "pattern"),
    [
        pytest.param(123, 123, id="default"),
        pytest.param(0, 0, id="zero"),
        pytest.param(1, 1, id="one"),
        pytest.param(2**31 - 1, 2**31 - 1, id="int32-max"),
        pytest.param(-1, 2**32 - 1, id="minus-one"),
        pytest.param(-(2**31), 2**31, id="int32-min"),
    ],
)
def test_seed_is_the_standard_mt19937_seeding_of_its_32_bit_pattern(seed, pattern):
    # Within one call: three batches of the star, three draws each.
    assert star_ids(star_sampler(seed=seed)) == expected_star_ids(pattern)
    # Across two calls, on a large neighbourhood.
    generator = MT19937(pattern)
    expected = [floyd(1000, 4, generator) for _ in range(2)]
    sampler = one_item(1000, seed=seed)
    assert [chosen(sampler, 4), chosen(sampler, 4)] == expected


@pytest.mark.parametrize("seed", [0, -1, 2147483647, -2147483648, 123])
def test_equal_seeds_repeat_and_successive_calls_continue_the_stream(seed):
    first, second = star_sampler(seed), star_sampler(seed)
    assert star_ids(first) == star_ids(second)
    assert star_ids(first) == star_ids(second)

    # One call of six seeds draws for batches 3 to 5 what a second call of
    # three seeds draws for its batches 0 to 2.
    continued = star_sampler(seed)
    calls = star_ids(continued)[3:] + star_ids(continued)[3:]
    assert calls == star_ids(star_sampler(seed), seeds=6)[6:]
    assert calls[:9] != calls[9:]

    # The same against the reference stream, and a new sampler starts it again.
    generator = MT19937(seed)
    first_choice, second_choice = floyd(10, 3, generator), floyd(10, 3, generator)
    assert first_choice != second_choice
    sampler = one_item(10, seed=seed)
    assert [chosen(sampler, 3), chosen(sampler, 3)] == [first_choice, second_choice]
    assert chosen(one_item(10, seed=seed), 3) == first_choice


def test_different_seeds_give_different_samples():
    assert star_ids(star_sampler(1)) != star_ids(star_sampler(2))


# A failed call leaves nothing behind but the draws it made.

TAG = "tag__has__item"


def bought_and_tagged():
    """Items 0 and 1 were each bought by users 0 to 9 (no timestamps) and carry
    tags 0 to 2 (timestamps 1, 2, 3): buys is sampled at random, has by window."""
    return build(
        ["user", "item", "tag"],
        {
            ("user", "buys", "item"): [list(range(10))] * 2,
            ("tag", "has", "item"): [[0, 1, 2]] * 2,
        },
        node_time={"tag": [1, 2, 3]},
    )


def good_call(sampler):
    return run(
        sampler, "item", [0, 1], fanout={UB: [3]}, window={TAG: [(None, 10)]}, seed_time=[5, 5]
    )


GOOD_REQUEST = {
    "num_neighbors": {UB: i64(3)},
    "sampling_time_offsets": {TAG: offsets((None, 10))},
    "entity_table": "item",
    "seed_node": i64(0, 1),
    "seed_time": i64(5, 5),
}


@pytest.mark.parametrize(
    ("overrides", "error"),
    [
        pytest.param({"seed_node": [0, 1]}, TypeError, id="seed-node-list"),
        pytest.param({"num_neighbors": {"x": i64(1)}}, RuntimeError, id="unknown-fanout-key"),
        pytest.param(
            {"sampling_time_offsets": {"no__such__type": offsets()}},
            RuntimeError,
            id="unknown-offsets-key",
        ),
        pytest.param({"entity_table": "items"}, RuntimeError, id="entity-table"),
        pytest.param({"seed_time": i64(5)}, RuntimeError, id="seed-time-length"),
        pytest.param({"num_neighbors": {UB: i64(3), TAG: i64(1)}}, RuntimeError, id="in-both"),
        pytest.param(
            {"sampling_time_offsets": {TAG: np.zeros((1, 3))}}, RuntimeError, id="offsets-shape"
        ),
        pytest.param({"sampling_time_offsets": {}}, KeyError, id="in-neither"),
    ],
)
@pytest.mark.parametrize("calls_before", [0, 1], ids=["fresh", "after-a-call"])
def test_call_failing_before_the_hops_changes_nothing(overrides, error, calls_before):
    # After a call, a failure that reseeded the generator would show as well.
    sampler, reference = bought_and_tagged(), bought_and_tagged()
    for _ in range(calls_before):
        assert good_call(sampler) == good_call(reference)
    with pytest.raises(error):
        sampler.sample(**(GOOD_REQUEST | overrides))
    assert good_call(sampler) == good_call(reference)


@pytest.mark.parametrize(
    "bad_window",
    [
        pytest.param(np.array([[0.0, 10.0]]), id="float-offsets"),
        pytest.param(np.array([[None, None]], dtype=object), id="upper-none"),
    ],
)
def test_call_failing_after_draws_keeps_only_the_draws(bad_window):
    # The failing call draws 3 + 3 for buys at hop 0, then fails on has at
    # hop 0. The reference sampler makes the same draws in a call that succeeds.
    failed, reference = bought_and_tagged(), bought_and_tagged()
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance"):
        failed.sample({UB: i64(3)}, {TAG: bad_window}, "item", i64(0, 1), i64(5, 5))
    good_call(reference)
    assert good_call(failed) == good_call(reference)


def test_unsorted_neighbourhood_failure_keeps_only_the_draws():
    def sampler():
        return build(
            ["user", "item", "tag"],
            {
                ("user", "buys", "item"): [list(range(10))],
                ("tag", "has", "item"): [[0, 1]],
            },
            node_time={"tag": [5, 3]},
        )

    failed, reference = sampler(), sampler()
    with pytest.raises(RuntimeError, match=f"^{re.escape(UNSORTED)}$"):
        run(failed, "item", [0], fanout={UB: [3]}, window={TAG: [(None, 10)]}, seed_time=[7])
    run(reference, "item", [0], fanout={UB: [3]}, window={TAG: [(None, -5)]}, seed_time=[7])
    after_failure = run(
        failed, "item", [0], fanout={UB: [3]}, window={TAG: [(None, -5)]}, seed_time=[7]
    )
    assert after_failure == run(
        reference, "item", [0], fanout={UB: [3]}, window={TAG: [(None, -5)]}, seed_time=[7]
    )
    generator = MT19937(123)
    floyd(10, 3, generator)
    assert after_failure.nodes["user"] == floyd(10, 3, generator)


def test_out_of_range_failure_leaves_no_state_behind():
    # Take-all draws nothing: what is left to see is the per-call state.
    failed, fresh = two_users_one_item(), two_users_one_item()
    take_all = {UB: i64(-1), "item__rev_buys__user": i64(-1)}
    with pytest.raises(RuntimeError):
        failed.sample(take_all, {}, "user", i64(0, 5), i64())
    assert as_lists(failed.sample(take_all, {}, "user", i64(1), i64())) == as_lists(
        fresh.sample(take_all, {}, "user", i64(1), i64())
    )


def test_same_arguments_and_seed_give_equal_samplers():
    def sampler():
        return sorvane.NeighborSampler(
            ["user", "item"],
            [("user", "buys", "item")],
            {UB: i64(0, 20, 40)},
            {UB: np.arange(40, dtype=np.int64) % 25},
            {},
        )

    a, b = sampler(), sampler()
    for seeds in ([0, 1, 1], [1], [0, 0, 0, 0]):
        assert run(a, "item", seeds, fanout={UB: [7]}) == run(b, "item", seeds, fanout={UB: [7]})


def test_choices_stay_exact_across_many_nodes_of_mixed_degrees():
    # Many collisions per node (8 of 9 or 10) and neighbourhoods on both sides
    # of the 100000 mark, one after the other: every node's choice starts clean.
    degrees = [10, 100000, 9, 100001, 10, 99999]
    sampler = build(["user", "item"], {("user", "buys", "item"): [list(range(d)) for d in degrees]})
    seeds = [0, 0, 1, 2, 0, 3, 4, 5, 0, 2, 2]
    generator = MT19937(123)
    expected = [floyd(degrees[item], 8, generator) for item in seeds]
    result = run(sampler, "item", seeds, fanout={UB: [8]})
    assert result.nodes["user"] == [user for choice in expected for user in choice]
