"""The demo (examples/quickstart.py, `make demo`): it passes, and its future check can fail."""

import sys
from pathlib import Path

import numpy as np
import pytest
import sorvane

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import quickstart

from sorvane_data import edges_to_csc


def test_demo_passes_and_reports_its_counts(capsys):
    assert quickstart.main() == 0
    out = capsys.readouterr().out
    assert out.count("sampled nodes later than their batch's seed time (must be 0)") == 2
    assert "  purchase                     0 of " in out
    assert "no sample holds a node from after its seed time" in out


@pytest.fixture
def shop():
    rng = np.random.default_rng(7)
    tables = quickstart.make_tables(rng)
    graph = quickstart.build_graph(tables)
    users, times = quickstart.pick_seeds(rng, tables, 8)
    seed_node, seed_time = graph.index_of("user", users), graph.to_time(times)
    return graph, dict(graph.colptr), dict(graph.row), graph.node_time, seed_node, seed_time


# The shop's edge types, as the build names them.
EDGE_TYPES = [
    ("purchase", "user_id", "user"),
    ("user", "rev_user_id", "purchase"),
    ("purchase", "item_id", "item"),
    ("item", "rev_item_id", "purchase"),
]


def latest_purchases(colptr, row, node_time, seed_node, seed_time):
    sampler = sorvane.NeighborSampler(
        quickstart.NODE_TYPES,
        EDGE_TYPES,
        colptr,
        row,
        node_time,
    )
    fan_out = np.array([5, 0, 0], dtype=np.int64)
    none = np.zeros(3, dtype=np.int64)
    return sampler.sample(
        num_neighbors={
            quickstart.USER_PURCHASES: fan_out,
            quickstart.BUYER: none,
            quickstart.ITEM: none,
            quickstart.ITEM_PURCHASES: none,
        },
        sampling_time_offsets={},
        entity_table="user",
        seed_node=seed_node,
        seed_time=seed_time,
    )


def test_future_check_finds_purchases_of_a_graph_sorted_by_index(shop, capsys):
    graph, colptr, row, node_time, seed_node, seed_time = shop
    assert graph.edge_types == EDGE_TYPES
    result = latest_purchases(colptr, row, node_time, seed_node, seed_time)
    assert quickstart.count_future(result, node_time, seed_time)["purchase"][1] == 0
    # Each user's purchases by purchase index instead of by time: what a by-index sort gives.
    buyer = graph.row[quickstart.BUYER]  # each purchase's user
    by_index = edges_to_csc(np.arange(len(buyer)), buyer, graph.num_nodes["user"])
    colptr[quickstart.USER_PURCHASES], row[quickstart.USER_PURCHASES] = by_index
    # The sampler compares the first neighbour with the last one not after the seed time, and
    # raises when those two are out of order; seed the users, at their median purchase time,
    # whose disorder lies in between, which it cannot tell from a sorted neighbourhood.
    seeds, times = [], []
    for user in range(graph.num_nodes["user"]):
        t = node_time["purchase"][by_index[1][by_index[0][user] : by_index[0][user + 1]]]
        if len(t) < 4 or not np.any(np.diff(t) < 0):
            continue
        try:
            latest_purchases(
                colptr, row, node_time, np.array([user]), np.array([int(np.median(t))])
            )
        except RuntimeError:
            continue
        seeds.append(user)
        times.append(int(np.median(t)))
    seed_node, seed_time = np.array(seeds), np.array(times)
    assert len(seeds) >= 20
    result = latest_purchases(colptr, row, node_time, seed_node, seed_time)
    counts = quickstart.count_future(result, node_time, seed_time)
    sampled, later = counts["purchase"]
    assert 0 < later <= sampled
    assert not quickstart.report_future(counts)
    assert f"purchase                     {later} of {sampled}" in capsys.readouterr().out
