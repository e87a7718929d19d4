"""The gathers of a batch: the package's compiled fill, one call for all of a batch's rows,
copies and ages, against ``np.take`` and the NumPy copies it stands in for; and the compiled
ages of the nodes' dates and own times against the NumPy chunks."""

import numpy as np
import pytest
from shop_graph import dataset, digest

import sorvane_data as sd
from sorvane_data import _native
from sorvane_data._batches import parts


def _takes_only(monkeypatch) -> None:
    """Every gather through ``np.take``, one part at a time, the copies and the ages in NumPy,
    as batches were built before."""
    monkeypatch.setattr(parts.Taken, "compiled", lambda self, out: False)
    monkeypatch.setattr(parts, "_compiled_ages", lambda *arrays: False)
    monkeypatch.setattr(parts, "_compiled_copy", lambda source, out: False)


def _vector_shop(directory=None) -> sd.Graph:
    """Integer keys (gathered into ``key``), a column of vectors and NaN among the features,
    no dates: the shop's inputs the other way round."""
    rng = np.random.default_rng(11)
    db = sd.Database(time_unit="s")
    amount = rng.random(60)
    amount[::5] = np.nan
    db.add_table(
        "buyer",
        {"id": np.arange(100, 120), "since": rng.integers(0, 50, 20), "emb": rng.random((20, 3))},
        primary_key="id",
        time_column="since",
        features=["emb"],
    )
    db.add_table(
        "order",
        {"buyer": rng.integers(100, 120, 60), "at": rng.integers(50, 500, 60), "amount": amount},
        foreign_keys={"buyer": "buyer"},
        time_column="at",
        features=["amount"],
    )
    graph = db.build_graph()
    return graph if directory is None else graph.save(directory)


@pytest.mark.parametrize("where", ["in memory", "saved"])
def test_batches_of_the_compiled_gathers_are_those_of_np_take(shop, tmp_path, monkeypatch, where):
    vectors = _vector_shop(tmp_path / "vectors" if where == "saved" else None)
    made = [
        dataset(shop),
        dataset(shop, keys_of=["user", "item"], time=None, temporal=False),
        sd.BatchDataset(
            vectors,
            "buyer",
            batch_size=6,
            num_neighbors=[4, 3],
            time=np.full(20, 600),
            keys_of=["buyer", "order"],
        ),
    ]
    compiled = [[digest(ds[i]) for i in range(len(ds))] for ds in made]
    _takes_only(monkeypatch)
    assert compiled == [[digest(ds[i]) for i in range(len(ds))] for ds in made]


@pytest.mark.parametrize("temporal", [True, False], ids=["ages", "no seed times"])
def test_a_batch_filled_into_fresh_memory_is_that_of_numpy(shop, monkeypatch, temporal):
    # As in a worker's shared buffer: every array fresh, so the sampler's results are copied.
    made = dataset(shop, keys_of=["user", "item"], **({} if temporal else {"time": None}))

    def fresh(index: int) -> list[bytes]:
        state = made._here()
        batch_parts = made._parts(state, made._contents(), 0, index)
        arrays = [np.full(p.shape, 7, p.dtype) for p in batch_parts]
        parts.fill_parts(batch_parts, arrays)
        return [a.tobytes() for a in arrays]

    compiled = [fresh(i) for i in range(len(made))]
    _takes_only(monkeypatch)
    assert compiled == [fresh(i) for i in range(len(made))]


def test_a_batch_holds_the_graph_rows_of_its_nodes(shop):
    batch = dataset(shop, keys_of=["user", "item"])[2]
    for node_type, nodes in batch.node.items():
        assert np.array_equal(batch.time[node_type], shop.node_time[node_type][nodes])
        if node_type in shop.features:
            expected = shop.features[node_type][nodes]
            assert np.array_equal(batch.x[node_type], expected, equal_nan=True)
        if node_type in shop.codes:
            assert np.array_equal(batch.code[node_type], shop.codes[node_type][nodes])


# Tables of each kind a batch gathers from, with rows that repeat and run backwards.
TABLES = [
    pytest.param(np.arange(40, dtype=np.float32).reshape(10, 4), id="float32 rows"),
    pytest.param(np.arange(10, dtype=np.int64) * -3, id="int64 times"),
    pytest.param(np.arange(30, dtype=np.int64).reshape(10, 3), id="int64 codes"),
    pytest.param(np.linspace(0, 1, 10).reshape(10, 1), id="float64"),
    pytest.param(np.array([f"k{i}" for i in range(10)]), id="unicode"),
    pytest.param(np.arange(10, dtype=np.uint8).reshape(10, 1, 1), id="bytes 3-D"),
    pytest.param(np.zeros((10, 0), np.float32), id="no columns"),
]
ROWS = [[9, 0, 0, 3, 9, 1], []]


@pytest.mark.parametrize("table", TABLES)
@pytest.mark.parametrize("rows", ROWS, ids=["rows", "no rows"])
def test_the_compiled_gather_copies_what_np_take_does(table, rows):
    rows = np.array(rows, np.int64)
    out = np.full((len(rows), *table.shape[1:]), table.flat[-1] if table.size else 0, table.dtype)
    _native.gather_rows([(table, rows, out), (table[::-1].copy(), rows, out[::-1].copy())])
    assert np.array_equal(out, np.take(table, rows, axis=0))


@pytest.mark.parametrize("row", [10, -1, np.iinfo(np.int64).min])
def test_the_compiled_gather_refuses_rows_outside_the_table(row):
    table = np.arange(10, dtype=np.int64)
    rows = np.array([2, row], np.int64)
    with pytest.raises(IndexError, match=rf"row {row} \(at 1\) is outside a table of 10 rows"):
        _native.gather_rows(
            [(table, np.array([1]), np.empty(1, np.int64)), (table, rows, np.empty(2, np.int64))]
        )


@pytest.mark.parametrize(
    ("table", "rows", "out", "message"),
    [
        (np.zeros((4, 2))[:, :1], [0], np.zeros((1, 1)), "C-contiguous"),
        (np.zeros((4, 2)), [0], np.zeros((1, 2), np.float32), "the table's dtype"),
        (np.zeros(4, object), [0], np.zeros(1, object), "not object"),
        (np.zeros((4, 2)), [0, 1], np.zeros((2, 3)), "shape"),
        (np.zeros(4), np.array([0], np.int32), np.zeros(1), "int64"),
    ],
    ids=["strided table", "other dtype", "objects", "other shape", "int32 rows"],
)
def test_the_compiled_gather_refuses_arrays_it_cannot_copy(table, rows, out, message):
    with pytest.raises(ValueError, match=message):
        _native.gather_rows(
            [(table, np.asarray(rows, np.int64) if isinstance(rows, list) else rows, out)]
        )


_EXTREMES = np.array([np.iinfo(np.int64).min, -1, 0, 1, 2**53 + 1, np.iinfo(np.int64).max])


def _own_time_ages(seed_time, subgraph, own_time, dates=None) -> np.ndarray:
    """The ages part filled as a batch fills it: after the gather of the nodes' times."""
    times = parts.Gathered()
    rows = np.arange(len(own_time))
    time_part = parts.gather(("time", "t"), own_time, rows, times)
    part = parts.ages(("age", "t"), dates, times, rows, seed_time, subgraph, null=-(2**63))
    arrays = [np.empty(time_part.shape, np.int64), np.full(part.shape, -7.0, np.float32)]
    parts.fill_parts([time_part, part], arrays)
    return arrays[1]


@pytest.mark.parametrize("with_dates", [False, True], ids=["times", "dates and times"])
def test_compiled_ages_are_the_numpy_ages_bit_for_bit(monkeypatch, with_dates):
    # Differences that leave int64 either way, ties of float32 rounding, and random ones.
    rng = np.random.default_rng(4)
    seed_time = np.concatenate([_EXTREMES, rng.integers(-(2**63), 2**63 - 1, 50)])
    own_time = np.concatenate([np.repeat(_EXTREMES, 6), rng.integers(-(2**63), 2**63 - 1, 300)])
    own_time = np.concatenate([own_time, seed_time[:6] - 2**40 - 2**16])
    subgraph = np.concatenate(
        [np.tile(np.arange(6), 6), rng.integers(0, len(seed_time), 300), np.arange(6)]
    )
    dates = None
    if with_dates:
        count = len(own_time)
        others = rng.integers(-(2**62), 2**62, count)
        dates = np.stack([own_time[::-1], others, np.resize(_EXTREMES[::-1], count)], axis=1)
        dates[::7, 1] = -(2**63)  # missing
    compiled = _own_time_ages(seed_time, subgraph, own_time, dates)
    _takes_only(monkeypatch)
    expected = _own_time_ages(seed_time, subgraph, own_time, dates)
    assert compiled.tobytes() == expected.tobytes()


def test_compiled_ages_refuse_a_subgraph_outside_the_seeds():
    seed_time, own_time = np.array([5, 6]), np.array([1, 2])
    with pytest.raises(IndexError, match=r"subgraph 2 \(at 1\) is not one of the 2 seeds"):
        _native.own_time_ages(seed_time, np.array([0, 2]), own_time, np.empty((2, 1), np.float32))


@pytest.mark.parametrize(
    ("copies", "ages", "error", "message"),
    [
        ([(np.zeros(3), np.zeros(4))], [], ValueError, "the source's shape"),
        ([(np.zeros(3), np.zeros(3, np.float32))], [], ValueError, "the source's dtype"),
        ([(np.zeros(6)[::2], np.zeros(3))], [], ValueError, "C-contiguous"),
        ([(np.zeros(3), np.zeros(3))[:1]], [], ValueError, r"not a \(source, out\) pair"),
        (
            [],
            [(np.array([5]), np.array([0, 0]), np.zeros((2, 1), np.int64), np.array([0, 2]))],
            IndexError,
            r"row 2 \(at 1\) is outside dates of 2 rows",
        ),
        (
            [],
            [(np.array([5]), np.array([0, 1]), np.zeros((2, 1), np.int64), np.array([0, 1]))],
            IndexError,
            r"subgraph 1 \(at 1\) is not one of the 1 seeds",
        ),
        (
            [],
            [(np.array([5]), np.array([0]), np.zeros((2, 1), np.int32), np.array([0]))],
            ValueError,
            "2-D int64",
        ),
    ],
    ids=["copy shape", "copy dtype", "strided copy", "pair", "date row", "subgraph", "int32 dates"],
)
def test_the_compiled_fill_refuses_what_it_cannot_compute(copies, ages, error, message):
    # Ages entries here: (seed_time, subgraph, dates, rows), no own time, one column per date.
    entries = [(*a, -1, None, np.empty((len(a[1]), 1), np.float32)) for a in ages]
    with pytest.raises(error, match=message):
        _native.fill_batch([], copies, entries)


@pytest.mark.parametrize(
    ("checks", "found"),
    [
        ([([0, 3, 1], 4), ([2], 3)], None),
        ([([0, 4, 9], 4), ([5], 3)], (0, 1)),
        ([([0, 1], 4), ([], 0), ([2, -1, 7], 3)], (2, 1)),
        ([([np.iinfo(np.int64).min], 10)], (0, 0)),
        ([], None),
    ],
    ids=["inside", "first check", "a later check", "int64 min", "no checks"],
)
def test_the_first_row_outside_its_count_is_found(checks, found):
    assert _native.first_rows_outside([(np.array(r, np.int64), n) for r, n in checks]) == found


def test_a_refused_fill_writes_nothing():
    table, out = np.arange(5, dtype=np.int64), np.full(2, -1, np.int64)
    copied = np.full(3, -1.0)
    with pytest.raises(IndexError, match=r"gather 1: row 5 \(at 0\)"):
        _native.fill_batch(
            [(table, np.array([1, 2]), out), (table, np.array([5, 0]), np.empty(2, np.int64))],
            [(np.ones(3), copied)],
            [],
        )
    assert out.tolist() == [-1, -1]
    assert copied.tolist() == [-1.0, -1.0, -1.0]
