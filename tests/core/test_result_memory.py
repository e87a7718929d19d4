"""The memory of past results: a long result list's array owns its block, and
the sampler writes a later call into that block once the array is gone. No
result may see another's values, whether it was dropped, written into, kept,
freed on another thread or outlived its sampler, and the memory kept for later
calls stays bounded."""

import functools
import gc
import queue
import threading

import numpy as np
import pytest
from helpers import as_lists
from sorvane import NeighborSampler
from test_reliability import churn, rss_bytes, under_address_sanitizer

ITEMS_OF_USER, USERS_OF_ITEM = "item__of__user", "user__of__item"
EDGE_TYPES = [("item", "of", "user"), ("user", "of", "item")]
N_USERS, N_ITEMS, PER_USER = 4000, 1500, 30
# Seeds per call: repeated sizes (a training loop) among larger and smaller ones.
CALL_SIZES = [300, 300, 300, 40, 40, 900, 900, 300, 300, 5, 900, 300, 300]


@functools.cache
def shop() -> tuple[dict, dict, dict]:
    """Users with 30 items each and items with about 80 users, neighbours in
    time order: calls of a few hundred seeds record lists of tens of thousands
    of entries, long enough for their arrays to own their memory."""
    rng = np.random.default_rng(11)
    time = {"user": rng.integers(0, 1000, N_USERS), "item": rng.integers(0, 1000, N_ITEMS)}
    items = rng.integers(0, N_ITEMS, (N_USERS, PER_USER))
    by_time = np.argsort(time["item"][items], axis=1, kind="stable")
    users = np.repeat(np.arange(N_USERS), PER_USER)
    by_item = np.lexsort((time["user"][users], items.ravel()))
    colptr = {
        ITEMS_OF_USER: np.arange(0, N_USERS * PER_USER + 1, PER_USER),
        USERS_OF_ITEM: np.concatenate(
            ([0], np.cumsum(np.bincount(items.ravel(), minlength=N_ITEMS)))
        ),
    }
    row = {
        ITEMS_OF_USER: np.take_along_axis(items, by_time, axis=1).ravel(),
        USERS_OF_ITEM: users[by_item],
    }
    return colptr, row, time


def shop_sampler(mode: str) -> NeighborSampler:
    colptr, row, time = shop()
    return NeighborSampler(
        ["user", "item"], EDGE_TYPES, colptr, row, time if mode == "window" else {}
    )


def shop_request(mode: str, seeds: int, call: int) -> dict:
    rng = np.random.default_rng(call)
    if mode == "window":
        # Object rows: every offset is read through Python, so other threads
        # run (and drop results) in the middle of the call.
        windows = np.array([(None, 0), (-30, 0), (-30, 0)], dtype=object)
        fanouts, offsets = {}, {ITEMS_OF_USER: windows, USERS_OF_ITEM: windows.copy()}
    else:
        fanouts = {ITEMS_OF_USER: np.array([10, 3]), USERS_OF_ITEM: np.array([5, 5])}
        offsets = {}
    return {
        "num_neighbors": fanouts,
        "sampling_time_offsets": offsets,
        "entity_table": "user",
        "seed_node": rng.integers(0, N_USERS, seeds),
        "seed_time": rng.integers(500, 1000, seeds),
    }


def scribble(result) -> None:
    for part in result:
        for array in part.values():
            array[:] = -7


MODES = ["random", "window"]


@pytest.mark.parametrize("mode", MODES)
def test_results_written_into_and_dropped_change_no_later_result(mode):
    sampler, twin = shop_sampler(mode), shop_sampler(mode)
    kept, twin_results = [], []  # the twin keeps every result: its memory is never reused
    for call, seeds in enumerate(CALL_SIZES):
        got = sampler.sample(**shop_request(mode, seeds, call))
        twin_results.append(twin.sample(**shop_request(mode, seeds, call)))
        assert as_lists(got) == as_lists(twin_results[-1]), f"call {call}"
        if call % 4 == 0:
            kept.append((got, as_lists(got)))
        else:
            scribble(got)
        del got
        gc.collect()
    assert max(len(a) for part in twin_results[0] for a in part.values()) > 10_000
    for got, values in kept:
        assert as_lists(got) == values


def test_results_outlive_their_sampler_after_it_reused_memory():
    sampler = shop_sampler("random")
    for call in range(3):
        sampler.sample(**shop_request("random", 300, call))  # dropped at once
    last = sampler.sample(**shop_request("random", 300, 3))
    expected = as_lists(last)
    del sampler
    junk = churn()
    assert as_lists(last) == expected
    scribble(last)
    del last, junk  # the block goes back to no sampler
    fresh = shop_sampler("random")
    assert as_lists(fresh.sample(**shop_request("random", 300, 0))) == as_lists(
        shop_sampler("random").sample(**shop_request("random", 300, 0))
    )


def test_results_freed_on_other_threads_while_the_sampler_samples():
    sampler, twin = shop_sampler("window"), shop_sampler("window")
    handed: queue.Queue = queue.Queue()

    def drop_what_arrives():
        while (result := handed.get()) is not None:
            scribble(result)
            del result

    droppers = [threading.Thread(target=drop_what_arrives) for _ in range(3)]
    for thread in droppers:
        thread.start()
    try:
        for call in range(2 * len(CALL_SIZES)):
            seeds = CALL_SIZES[call % len(CALL_SIZES)]
            got = sampler.sample(**shop_request("window", seeds, call))
            assert as_lists(got) == as_lists(twin.sample(**shop_request("window", seeds, call)))
            handed.put(got)
            del got
    finally:
        for _ in droppers:
            handed.put(None)
        for thread in droppers:
            thread.join()


def test_memory_stays_bounded_over_calls_of_varying_size():
    if under_address_sanitizer():
        pytest.skip("ASan keeps freed memory in quarantine, so RSS says nothing here")
    sampler = shop_sampler("random")
    alive: list = []  # the last two results stay alive, as a loop that prefetches keeps them

    def calls(count: int, start: int) -> None:
        for call in range(start, start + count):
            seeds = CALL_SIZES[call % len(CALL_SIZES)]
            alive.append(sampler.sample(**shop_request("random", seeds, call)))
            del alive[:-2]

    calls(2 * len(CALL_SIZES), 0)
    gc.collect()
    before = rss_bytes()
    calls(40 * len(CALL_SIZES), 2 * len(CALL_SIZES))
    gc.collect()
    growth = rss_bytes() - before
    # One 900-seed result is about 3 MB: a block kept per call would be over a GB.
    assert growth < 24 * 2**20, f"RSS grew by {growth / 2**20:.1f} MiB"
