"""A new sampler's first call sizes its lists and tables from the request before each hop; a
later call sizes them like the last one. Both must give exactly what a sampler that has
sampled before gives, whatever the request bounds or leaves open."""

import numpy as np
import pytest
from helpers import as_lists
from sorvane import NeighborSampler
from test_result_memory import EDGE_TYPES, ITEMS_OF_USER, N_USERS, USERS_OF_ITEM, shop

LATEST = {ITEMS_OF_USER: [10, 3], USERS_OF_ITEM: [5, 5]}
WHOLE = {ITEMS_OF_USER: [-1, -1], USERS_OF_ITEM: [-1]}
# Each case: whether the sampler has node times, fan-outs, windows, seed count.
CASES = {
    "latest-k": (True, LATEST, {}, 2000),
    "random": (False, LATEST, {}, 2000),
    "take every neighbour (-1)": (True, WHOLE, {}, 200),
    "fan-outs above every degree": (
        False,
        {ITEMS_OF_USER: [10**15], USERS_OF_ITEM: [2**62]},
        {},
        1000,
    ),
    "a hop of fan-out 0 between two": (
        True,
        {ITEMS_OF_USER: [0, 4, 7], USERS_OF_ITEM: [3, 0, 2]},
        {},
        3000,
    ),
    "windows": (
        True,
        {},
        {ITEMS_OF_USER: [(None, 0), (-30, 0)], USERS_OF_ITEM: [(-50, 0), (None, -5)]},
        300,
    ),
    "windows beside latest-k": (
        True,
        {ITEMS_OF_USER: [6, 6]},
        {USERS_OF_ITEM: [(-90, 0), (-90, 0)]},
        2000,
    ),
    "no seeds": (True, LATEST, {}, 0),
    "one seed": (False, LATEST, {}, 1),
    "more edges than a hop reserves": (
        False,
        {ITEMS_OF_USER: [30], USERS_OF_ITEM: [0]},
        {},
        40_000,
    ),
}


def sampler(timed: bool) -> NeighborSampler:
    colptr, row, time = shop()
    return NeighborSampler(["user", "item"], EDGE_TYPES, colptr, row, time if timed else {}, 7)


def sample(sampler: NeighborSampler, fanouts: dict, windows: dict, seeds: int, call: int):
    rng = np.random.default_rng(call)
    windows = {
        key: np.array(rows, dtype=object if any(lo is None for lo, _ in rows) else np.int64)
        for key, rows in windows.items()
    }
    return sampler.sample(
        {key: np.array(values, dtype=np.int64) for key, values in fanouts.items()},
        windows,
        "user",
        rng.integers(0, N_USERS, seeds),
        rng.integers(500, 1000, seeds),
    )


@pytest.mark.parametrize("case", CASES)
def test_a_first_call_equals_the_same_call_on_a_sampler_that_sampled_before(case):
    timed, fanouts, windows, seeds = CASES[case]
    first = as_lists(sample(sampler(timed), fanouts, windows, seeds, call=1))
    warmed = sampler(timed)
    # Calls that draw nothing (every neighbour taken) leave the random stream where it was,
    # and leave lists and tables sized for another request.
    for call, count in enumerate((2000, 5, 2000)):
        sample(warmed, WHOLE, {}, count, call=100 + call)
    assert as_lists(sample(warmed, fanouts, windows, seeds, call=1)) == first


@pytest.mark.parametrize("timed", [True, False])
def test_calls_after_a_first_one_of_another_size_continue_exactly(timed):
    new, warmed = sampler(timed), sampler(timed)
    sample(warmed, WHOLE, {}, 2000, call=0)
    for call, seeds in enumerate((300, 300, 5, 900, 300)):
        expected = as_lists(sample(warmed, LATEST, {}, seeds, call))
        assert as_lists(sample(new, LATEST, {}, seeds, call)) == expected, call
