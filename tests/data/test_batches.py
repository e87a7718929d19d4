"""Batches from a seed table: what a batch holds, epochs, rank shares and the errors."""

import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from shop_graph import DAY, NUM_USERS, dataset, digest, seed_times

import sorvane_data as sd
from sorvane_data._batches.distributed import shard

EDGE_TYPES = [
    ("transaction", "user_id", "user"),
    ("user", "rev_user_id", "transaction"),
    ("transaction", "item_id", "item"),
    ("item", "rev_item_id", "transaction"),
]


# A request of each mode: latest-k, a time window, random fan-outs (which draw).
REQUESTS = [
    pytest.param({}, id="latest-k"),
    pytest.param(
        dict(num_neighbors=None, time_windows={EDGE_TYPES[0]: [(-40 * DAY, 0)]}), id="window"
    ),
    pytest.param(dict(temporal=False, time=None), id="random"),
]


def epoch_digests(ds: sd.BatchDataset) -> list[str]:
    return [digest(ds[i]) for i in range(len(ds))]


def test_a_batch_holds_the_sample_of_its_seeds(shop):
    ds = dataset(shop)
    batch = ds[1]
    seeds = ds.seed_node[batch.seed]
    assert batch.num_seeds == 8
    np.testing.assert_array_equal(batch.node["user"][:8], seeds)
    np.testing.assert_array_equal(batch.batch["user"][:8], np.arange(8))
    np.testing.assert_array_equal(batch.label, (batch.seed % 2))
    np.testing.assert_array_equal(batch.seed_time, shop.to_time(seed_times(NUM_USERS))[batch.seed])
    np.testing.assert_array_equal(batch.key["user"], shop.key_of("user", batch.node["user"]))
    for node_type in shop.node_types:
        nodes = batch.node[node_type]
        np.testing.assert_array_equal(batch.x[node_type], shop.features[node_type][nodes])
        np.testing.assert_array_equal(batch.time[node_type], shop.node_time[node_type][nodes])
        # No sampled node is later than the seed time of its subgraph.
        assert (batch.time[node_type] <= batch.seed_time[batch.batch[node_type]]).all()
        assert batch.num_sampled_nodes[node_type].sum() == len(nodes)
    for edge_type in EDGE_TYPES:
        edges = batch.edge_index[edge_type]
        assert edges.shape == (2, batch.num_sampled_edges[edge_type].sum())
        neighbour, expanded = edge_type[0], edge_type[2]
        # Both ends of an edge lie in the same seed's subgraph.
        np.testing.assert_array_equal(
            batch.batch[neighbour][edges[0]], batch.batch[expanded][edges[1]]
        )
    assert sum(len(e[0]) for e in batch.edge_index.values()) > 0


def test_the_same_batch_is_sampled_by_any_dataset_with_the_same_arguments(shop):
    # The digest covers every array of the batch.
    first, second = dataset(shop), dataset(shop)
    second.batch(4)  # what a process sampled before does not matter
    assert digest(first.batch(3, epoch=2)) == digest(second.batch(3, epoch=2))
    assert digest(pickle.loads(pickle.dumps(first)).batch(3, epoch=2)) == digest(
        first.batch(3, epoch=2)
    )


@pytest.mark.parametrize("request_", REQUESTS)
def test_a_batch_does_not_depend_on_the_batches_sampled_before_it(shop, request_):
    # A process samples the batches of its share in any order, with whatever samplers it kept.
    walked = dataset(shop, **request_)
    seen = {i: digest(walked.batch(i)) for i in [*range(len(walked)), 2, 0]}
    for i in (0, 2, len(walked) - 1):
        assert digest(dataset(shop, **request_).batch(i)) == seen[i]


@pytest.mark.parametrize("request_", REQUESTS)
@pytest.mark.parametrize("threads", [1, 3, 8])
def test_batches_on_threads_are_the_batches_of_the_epoch_in_order(shop, request_, threads):
    ds = dataset(shop, batch_size=3, **request_)
    ds.set_epoch(2)
    expected = epoch_digests(ds)
    assert [
        digest(b) for b in dataset(shop, batch_size=3, **request_).batches(2, threads=threads)
    ] == expected
    assert [digest(b) for b in ds.batches(threads=threads)] == expected


def test_leaving_a_threaded_iteration_early_leaves_the_dataset_usable(shop):
    ds = dataset(shop, batch_size=3)
    batches = ds.batches(threads=4)
    first = [digest(next(batches)) for _ in range(2)]
    batches.close()
    assert first == epoch_digests(ds)[:2]
    assert [digest(b) for b in ds.batches(threads=2)] == epoch_digests(ds)


def test_batches_need_a_thread(shop):
    with pytest.raises(ValueError, match="threads must be at least 1, got 0"):
        next(dataset(shop).batches(threads=0))


def test_set_epoch_changes_the_order(shop):
    ds = dataset(shop)
    epoch0 = [ds[i].seed for i in range(len(ds))]
    ds.set_epoch(1)
    assert ds.epoch == 1
    epoch1 = [ds[i].seed for i in range(len(ds))]
    assert not np.array_equal(np.concatenate(epoch0), np.concatenate(epoch1))
    assert not np.array_equal(np.concatenate(epoch0), np.arange(NUM_USERS))
    ds.set_epoch(0)
    for i, rows in enumerate(epoch0):
        np.testing.assert_array_equal(ds[i].seed, rows)


def test_set_epoch_changes_the_draws_of_the_same_seeds(shop):
    ds = dataset(shop, shuffle=False, temporal=False, time=None)  # random fan-outs
    first = ds[0].node["transaction"]
    ds.set_epoch(1)
    again = ds[0]
    np.testing.assert_array_equal(again.seed, np.arange(8))
    assert not np.array_equal(again.node["transaction"], first)
    assert len(again.seed_time) == 0


@pytest.mark.parametrize(
    ("batch_size", "drop_last", "sizes"),
    [(8, False, [8] * 5), (16, False, [16, 16, 8]), (16, True, [16, 16]), (64, False, [40])],
)
def test_an_epoch_takes_every_seed_once(shop, batch_size, drop_last, sizes):
    ds = dataset(shop, batch_size=batch_size, drop_last=drop_last)
    batches = [ds[i] for i in range(len(ds))]
    assert [b.num_seeds for b in batches] == sizes
    rows = np.concatenate([b.seed for b in batches])
    assert len(np.unique(rows)) == len(rows)
    if not drop_last:
        assert sorted(rows) == list(range(NUM_USERS))


@pytest.mark.parametrize(
    ("num_batches", "world_size", "uneven", "steps"),
    [
        (6, 2, "pad", 3),
        (7, 2, "pad", 4),
        (7, 3, "pad", 3),
        (7, 3, "drop", 2),
        (7, 3, "keep", None),
        (2, 4, "pad", 1),
        (0, 2, "pad", 0),
    ],
)
def test_rank_shares(num_batches, world_size, uneven, steps):
    shares = [shard(num_batches, r, world_size, uneven) for r in range(world_size)]
    union = np.concatenate(shares)
    if steps is not None:
        assert [len(s) for s in shares] == [steps] * world_size
    if uneven == "drop":
        assert sorted(union) == list(range(num_batches - num_batches % world_size))
    else:
        assert set(union) == set(range(num_batches))
    if uneven == "keep" or num_batches % world_size == 0:
        assert len(union) == num_batches  # disjoint


def test_ranks_share_the_single_process_epoch(shop):
    whole = dataset(shop, batch_size=6)  # 7 batches
    whole.set_epoch(3)
    expected = [digest(whole.batch(i)) for i in range(whole.num_batches)]
    got = []
    for rank in range(2):
        ds = dataset(shop, batch_size=6, rank=rank, world_size=2, uneven="keep")
        ds.set_epoch(3)
        got += epoch_digests(ds)
    assert sorted(got) == sorted(expected)


def test_time_windows_sample_inside_the_window(shop):
    window = 20 * 86_400
    ds = dataset(shop, num_neighbors=None, time_windows={EDGE_TYPES[0]: [(-window, 0)]})
    batch = ds[0]
    transactions = batch.time["transaction"]
    seed_time = batch.seed_time[batch.batch["transaction"]]
    assert len(transactions) > 0
    assert ((transactions > seed_time - window) & (transactions <= seed_time)).all()


@pytest.mark.parametrize(
    ("overrides", "error", "message"),
    [
        (dict(num_neighbors={("user", "x", "item"): [1]}), ValueError, "no edge type"),
        (
            dict(num_neighbors={EDGE_TYPES[0]: [3, 2], EDGE_TYPES[1]: [1]}, num_hops=2),
            ValueError,
            "lists 1 hops, but the request has 2 hops",
        ),
        (dict(num_neighbors=[2], num_hops=3), ValueError, "lists 1 hops, but the request has 3"),
        (
            dict(num_neighbors={EDGE_TYPES[0]: [1]}, time_windows={EDGE_TYPES[0]: [(0, 1)]}),
            ValueError,
            "in both num_neighbors and time_windows",
        ),
        (dict(index=[0, 40], time=None), IndexError, "seed 40 at row 1 is not a node of 'user'"),
        (dict(index=[0.5], time=None), TypeError, "must be a 1-D array of integers"),
        (dict(keys=["u01", "nobody"], time=None), KeyError, "nobody"),
        (
            dict(time=np.linspace(0.0, 1.0, NUM_USERS)),
            ValueError,
            "dtype float64 cannot be ordered as times",
        ),
        (dict(time=seed_times(3)), ValueError, "3 seed times for 40 seeds"),
        (dict(label=[1, 0]), ValueError, "labels for 40 seeds"),
        (dict(batch_size=0), ValueError, "batch_size must be at least 1"),
        (dict(features=["nope"]), ValueError, "no node type 'nope'"),
        (dict(uneven="spread"), ValueError, "uneven must be one of pad, drop, keep"),
        (dict(rank=2, world_size=2), ValueError, "rank must be in [0, 2)"),
    ],
)
def test_bad_arguments_are_refused_when_the_dataset_is_made(shop, overrides, error, message):
    with pytest.raises(error, match=_literal(message)):
        dataset(shop, **overrides)


WINDOW = (-20 * DAY, 0)


@pytest.mark.parametrize(
    ("short", "padded"),
    [
        (
            {"num_neighbors": {EDGE_TYPES[0]: [3], EDGE_TYPES[1]: [0, 1]}},
            {"num_neighbors": {EDGE_TYPES[0]: [3, 0], EDGE_TYPES[1]: [0, 1]}},
        ),
        (
            {"num_neighbors": {EDGE_TYPES[1]: [0, 1]}, "time_windows": {EDGE_TYPES[0]: [WINDOW]}},
            {
                "num_neighbors": {EDGE_TYPES[1]: [0, 1]},
                "time_windows": {EDGE_TYPES[0]: [WINDOW, (0, 0)]},
            },
        ),
    ],
)
def test_a_list_of_fewer_hops_takes_nothing_at_the_hops_it_lacks(shop, short, padded):
    """As the sampler reads a short fan-out array: the request has as many hops as its longest
    list."""
    got, expected = dataset(shop, **short), dataset(shop, **padded)
    assert digest(got.batch(0)) == digest(expected.batch(0))
    assert len(got.batch(0).node["transaction"]) > 0


def _literal(text: str) -> str:
    import re

    return re.escape(text)


def test_a_distributed_epoch_must_be_set(shop):
    ds = dataset(shop, rank=1, world_size=2)
    with pytest.raises(RuntimeError, match=r"rank 1 of 2: set_epoch\(epoch\) was never called"):
        ds[0]
    ds.set_epoch(0)
    assert ds[0].num_seeds == 8


def test_a_changed_graph_directory_fails_at_the_first_batch_of_another_process(tmp_path):
    from shop_graph import save_shop

    graph = save_shop(tmp_path / "graph")
    # What a spawned worker receives: the graph's path and the arguments, not the arrays.
    (tmp_path / "dataset.pickle").write_bytes(pickle.dumps(dataset(graph)))
    victim = next((tmp_path / "graph").glob("*.npy"))
    np.save(victim, np.zeros(3, dtype=np.float32))
    script = textwrap.dedent(
        f"""
        import pickle
        dataset = pickle.loads(open({str(tmp_path / "dataset.pickle")!r}, "rb").read())
        print("unpickled")
        dataset[0]
        """
    )
    run = _python(script)
    assert run.returncode == 1
    assert run.stdout.strip() == "unpickled"
    assert "dataset[0]" in run.stderr
    assert victim.name in run.stderr.splitlines()[-1]


def _python(script: str) -> subprocess.CompletedProcess:
    tests = Path(__file__).parents[1]
    return subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, cwd=tests, check=False
    )


def test_the_package_imports_and_samples_without_torch(shop):
    script = textwrap.dedent(
        f"""
        import sys
        sys.modules["torch"] = None  # any import of torch fails
        import sorvane_data as sd
        ds = sd.BatchDataset(sd.open({str(shop.path)!r}), "user", batch_size=8,
                             num_neighbors=[2, 2])
        assert ds[0].num_seeds == 8
        try:
            ds[0].to_torch()
        except ImportError:
            print("no torch")
        """
    )
    run = _python(script)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "no torch"


@pytest.mark.parametrize(
    "convert",
    [
        lambda t: t.astype("datetime64[ms]"),
        lambda t: t.astype(np.int64),  # integers count the graph's unit, seconds
        lambda t: pd.Series(t),
    ],
    ids=["datetime64[ms]", "int64 seconds", "pandas"],
)
def test_seed_times_of_any_kind_are_converted_as_the_graph_is(shop, convert):
    times = seed_times(NUM_USERS)
    reference = dataset(shop, time=times)[0]
    batch = dataset(shop, time=convert(times))[0]
    np.testing.assert_array_equal(batch.seed_time, reference.seed_time)
    assert digest(batch) == digest(reference)


@pytest.fixture
def user_buys_item(request):
    """Two users with features, each buying one item of two; user 1's purchase points at the
    item index ``request.param``."""

    def graph(bad_item: int) -> sd.Graph:
        item = np.array([0, bad_item], dtype=np.int64)
        return sd.Graph(
            node_types=["user", "item"],
            edge_types=[("item", "buys", "user"), ("user", "rev_buys", "item")],
            colptr={
                "item__buys__user": np.array([0, 1, 2], dtype=np.int64),
                "user__rev_buys__item": np.zeros(3, dtype=np.int64),
            },
            row={"item__buys__user": item, "user__rev_buys__item": np.empty(0, dtype=np.int64)},
            node_time={},
            num_nodes={"user": 2, "item": 2},
            features={
                "user": np.arange(4, dtype=np.float32).reshape(2, 2),
                "item": np.arange(10, 16, dtype=np.float32).reshape(2, 3),
            },
            feature_names={"user": ["a", "b"], "item": ["c", "d", "e"]},
            keys={},
            time_unit="s",
        )

    return graph(request.param)


@pytest.mark.parametrize("user_buys_item", [1], indirect=True)
def test_features_are_the_rows_of_the_sampled_nodes(user_buys_item):
    batch = sd.BatchDataset(
        user_buys_item, "user", batch_size=2, num_neighbors=[1], shuffle=False, temporal=False
    ).batch(0)
    np.testing.assert_array_equal(batch.node["item"], [0, 1])
    np.testing.assert_array_equal(batch.x["item"], [[10, 11, 12], [13, 14, 15]])
    np.testing.assert_array_equal(batch.x["user"], [[0, 1], [2, 3]])


# Without timestamps the sampler hands the row array's entries back as they are: a feature row
# of an index outside the node type must be an error, never a clamped or wrapped row.
@pytest.mark.parametrize("user_buys_item", [2, 7, -1], indirect=True)
def test_a_sampled_node_outside_its_type_is_an_error(user_buys_item):
    bad = int(user_buys_item.row["item__buys__user"][1])
    dataset = sd.BatchDataset(
        user_buys_item, "user", batch_size=2, num_neighbors=[1], shuffle=False, temporal=False
    )
    message = (
        f"the sampler returned node index {bad} of 'item' (sampled node 1), which has node "
        "indices 0 to 1: a row array of the graph points outside this node type"
    )
    with pytest.raises(IndexError, match=_literal(message)):
        dataset.batch(0)


def graph_keyed_by(keys: np.ndarray | None) -> sd.Graph:
    """Four users (keyed by ``keys``, or by row position for None) and their purchases."""
    users: dict[str, object] = {"signup": np.arange(4)}
    if keys is not None:
        users["id"] = keys
    db = sd.Database(time_unit="s")
    db.add_table("users", users, primary_key="id" if keys is not None else None)
    key_of_user = np.arange(4) if keys is None else keys
    db.add_table(
        "purchases",
        {"user": key_of_user[[0, 1, 1, 2, 3, 3]], "ts": np.arange(10, 16)},
        foreign_keys={"user": "users"},
        time_column="ts",
    )
    return db.build_graph()


@pytest.mark.parametrize(
    "keys",
    [None, np.array([907, -3, 12, 2**40]), np.array(["b", "é", "a c", ""])],
    ids=["positions", "integers", "strings"],
)
def test_a_batch_holds_the_keys_of_its_nodes_of_every_key_kind(keys):
    graph = graph_keyed_by(keys)
    ds = sd.BatchDataset(graph, "purchases", batch_size=6, num_neighbors=[1, 1], keys_of=["users"])
    batch = ds[0]
    expected = np.asarray(graph.key_of("users", batch.node["users"]))
    assert len(batch.node["users"]) > 0
    # String keys go through shared memory as fixed-width unicode; key_of gives them of
    # variable width.
    strings = expected.dtype == np.dtypes.StringDType()
    assert batch.key["users"].dtype == (np.dtype("<U3") if strings else expected.dtype)
    assert batch.key["users"].tolist() == expected.tolist()
