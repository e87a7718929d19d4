"""The whole data path on a database as users have it: messy frames of pandas, polars and
pyarrow, built, saved, opened, labelled, split, sampled in batches and handed through torch's
DataLoader, every value checked against the original rows by key."""

import datetime
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest
from helpers import script_path

import sorvane_data as sd

LIBRARIES = ["pandas", "polars", "pyarrow"]
CUSTOMER = "Customer Accounts"
PRODUCT = "produkt ø"
ORDER = "orders.2024"
START = np.datetime64("2024-03-01T00:00:00", "s")
HORIZON = np.timedelta64(5, "D")
SEED_TIMES = START + np.array([6, 12, 18, 24, 30], dtype="m8[D]")
# The graph's datetimes have time zones, so its seed times need one too.
SEED_INSTANTS = [t.replace(tzinfo=datetime.UTC) for t in SEED_TIMES.tolist()]
TO_ORDERS = (ORDER, "customer ref", CUSTOMER)  # expands customers, finds their orders


def uuid(i: int) -> str:
    return f"{i:08x}-4b1c-9e2a-{i * 7919 % 65536:04x}-c0ffee{i:06d}"


@dataclass
class Messy:
    """The database's rows as plain Python values (what a brute force reads), and the graph
    built from its frames of one library, saved and opened."""

    library: str
    rows: dict[str, dict[str, list]]
    graph: sd.Graph
    seeds: sd.SeedTable


def messy_rows() -> dict[str, dict[str, list]]:
    """Customers with UUID keys, signed up in Oslo; products with integer keys; orders in UTC,
    out of time order, whose customer references hold nulls and a dangling key and whose
    product ids are floats (integers with nulls) with a dangling one. Order 0 is placed at
    customer 2's signup, the same instant in two zones."""
    rng = np.random.default_rng(7)
    n_customers, n_orders = 12, 90
    oslo = datetime.datetime(2024, 3, 1, 9, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))
    signup = [oslo + datetime.timedelta(days=int(d)) for d in rng.integers(0, 20, n_customers)]
    keys = [uuid(i) for i in range(n_customers)]
    at = [
        datetime.datetime(2024, 3, 1, tzinfo=datetime.UTC) + datetime.timedelta(seconds=int(s))
        for s in rng.integers(0, 40 * 86_400, n_orders)
    ]
    ref: list = [keys[i] for i in rng.integers(0, n_customers, n_orders)]
    ref[3] = ref[11] = None
    ref[10] = "no-such-customer"
    at[0], ref[0] = signup[2].astimezone(datetime.UTC), keys[2]
    product: list = [float(p) for p in rng.choice([100, 7, 42, 3, 55, 9], n_orders)]
    product[5], product[6] = None, 999.0
    return {
        CUSTOMER: {
            "Customer.ID": keys,
            "signup at": signup,
            "VIP": [[True, False, None][i % 3] for i in range(n_customers)],
            "crédit": [None if i % 4 == 1 else float(i) for i in range(n_customers)],
            "tier": [
                None if i % 6 == 5 else ["gold", "basic", "Ünlimited"][i % 3] for i in range(12)
            ],
            "shelf": [None if i % 7 == 6 else [10, 2, 33][i % 3] for i in range(n_customers)],
            "birthday": [
                None if i % 5 == 3 else datetime.date(1970 + i, 1 + i, 1 + i)
                for i in range(n_customers)
            ],
        },
        PRODUCT: {
            "sku": [100, 7, 42, 3, 55, 9],
            "released": [datetime.date(2023, month, 1) for month in range(1, 7)],
        },
        ORDER: {
            "customer ref": ref,
            "product__id": product,
            "at": at,
            "amount": [None if i % 9 == 4 else float(i) for i in range(n_orders)],
        },
    }


def frames(rows: dict[str, dict[str, list]], library: str) -> dict:
    """The rows as dataframes of ``library``, in the types each keeps such columns in. The Arrow
    tables are two chunks each, as a file read in parts gives, whose categoricals have a
    dictionary each."""
    pa = pytest.importorskip("pyarrow")
    zoned = {"signup at": "Europe/Oslo", "at": "UTC"}

    def arrow(columns: dict[str, list]):
        arrays = {}
        for column, values in columns.items():
            if column in zoned:
                arrays[column] = pa.array(values, pa.timestamp("us", tz=zoned[column]))
            elif column in ("customer ref", "tier", "shelf"):
                arrays[column] = pa.array(values).dictionary_encode()  # categoricals
            else:
                arrays[column] = pa.array(values)
        return pa.table(arrays)

    tables = {}
    for name, columns in rows.items():
        half = len(next(iter(columns.values()))) // 2
        parts = [
            {c: v[:half] for c, v in columns.items()},
            {c: v[half:] for c, v in columns.items()},
        ]
        tables[name] = pa.concat_tables([arrow(part) for part in parts])
    if library == "pyarrow":
        return tables
    if library == "polars":
        return {name: pytest.importorskip("polars").from_arrow(t) for name, t in tables.items()}
    pd = pytest.importorskip("pandas")
    out = {
        name: t.to_pandas(types_mapper={pa.bool_(): pd.BooleanDtype()}.get)
        for name, t in tables.items()
    }
    out[CUSTOMER]["birthday"] = pd.Series(rows[CUSTOMER]["birthday"], dtype=object)
    for frame in out.values():  # an index of labels, as a filtered and sorted frame keeps
        frame.index = np.arange(len(frame))[::-1] * 10 + 5
    assert out[ORDER]["product__id"].dtype == np.float64  # integer ids with nulls
    return out


def build(rows: dict[str, dict[str, list]], library: str, directory: Path) -> sd.Graph:
    tables = frames(rows, library)
    db = sd.Database(time_unit="s")
    db.add_table(
        ORDER,  # added first: its references come before the tables they reference
        tables[ORDER],
        foreign_keys={"customer ref": CUSTOMER, "product__id": PRODUCT},
        time_column="at",
        features=["amount"],
    )
    db.add_table(
        CUSTOMER,
        tables[CUSTOMER],
        primary_key="Customer.ID",
        time_column="signup at",
        features=["VIP", "crédit"],
        categorical=["tier", "shelf"],
        dates=["birthday"],
    )
    db.add_table(PRODUCT, tables[PRODUCT], primary_key="sku", dates=["released"])
    built = db.build_graph(dangling="drop")
    assert built.dropped == {(ORDER, "customer ref"): 3, (ORDER, "product__id"): 2}
    built.save(directory)
    return sd.open(directory)


SPEND = sd.Label(ORDER, "customer ref", HORIZON, "sum", "amount")


def messy_database(library: str, directory: Path) -> Messy:
    rows = messy_rows()
    graph = build(rows, library, directory)
    return Messy(library, rows, graph, sd.seed_table(graph, SPEND, times=SEED_INSTANTS))


@pytest.fixture(scope="module", params=LIBRARIES)
def messy(request, tmp_path_factory) -> Messy:
    return messy_database(request.param, tmp_path_factory.mktemp(request.param) / "a graph")


def seconds(value) -> int:
    """A zoned datetime, or a date from midnight UTC, in seconds since the epoch."""
    if not isinstance(value, datetime.datetime):
        value = datetime.datetime(value.year, value.month, value.day, tzinfo=datetime.UTC)
    return int(value.timestamp())


def brute_force(values: list, aggregate: str) -> float:
    """A label over the window's events, from their amounts (None for a null)."""
    present = [v for v in values if v is not None]
    if aggregate in ("exists", "count"):
        return float(bool(values)) if aggregate == "exists" else len(values)
    if aggregate == "sum":
        return sum(present)
    if not present:
        return np.nan
    return {"mean": np.mean, "min": min, "max": max}[aggregate](present)


@pytest.mark.parametrize("aggregate", ["exists", "count", "sum", "mean", "min", "max"])
def test_seeds_and_labels_equal_a_brute_force_over_the_rows_by_key(messy, aggregate):
    column = None if aggregate in ("exists", "count") else "amount"
    label = sd.Label(ORDER, "customer ref", HORIZON, aggregate, column)
    seeds = sd.seed_table(messy.graph, label, times=SEED_INSTANTS, undefined="keep")
    orders, customers = messy.rows[ORDER], messy.rows[CUSTOMER]
    horizon = int(HORIZON.astype("m8[s]").astype(int))
    end = max(map(seconds, orders["at"]))  # the end of the label's events
    # Every customer at every time once it exists, while its window ends within the data.
    expected_seeds = [
        (key, int(t))
        for t in SEED_TIMES.astype(int).tolist()
        for key, signup in zip(customers["Customer.ID"], customers["signup at"], strict=True)
        if seconds(signup) <= t and t + horizon <= end
    ]
    keys = messy.graph.key_of(CUSTOMER, seeds.index).tolist()
    assert list(zip(keys, seeds.time.tolist(), strict=True)) == expected_seeds
    expected = []
    for key, t in expected_seeds:
        window = [
            amount
            for ref, at, amount in zip(
                orders["customer ref"], orders["at"], orders["amount"], strict=True
            )
            if ref == key and t < seconds(at) <= t + horizon
        ]
        expected.append(brute_force(window, aggregate))
    assert seeds.label.tolist() == pytest.approx(expected, nan_ok=True)


def test_the_same_instant_in_two_zones_and_the_split_by_time(messy):
    # Order 0 at customer 2's signup, written in two zones, is one instant.
    at_signup = messy.graph.index_of(CUSTOMER, [uuid(2)])
    assert messy.graph.node_time[ORDER][0] == messy.graph.node_time[CUSTOMER][at_signup][0]

    def listed(seeds: sd.SeedTable) -> list[tuple]:
        keys = messy.graph.key_of(CUSTOMER, seeds.index).tolist()
        return list(zip(keys, seeds.time.tolist(), seeds.label.tolist(), strict=True))

    start = int(SEED_TIMES[3].astype(int))
    horizon = messy.seeds.horizon
    train, valid = messy.seeds.split_by_time(SEED_INSTANTS[3])
    every = listed(messy.seeds)
    assert listed(train) == [s for s in every if s[1] + horizon <= start]
    assert listed(valid) == [s for s in every if s[1] >= start]
    assert len(train) and len(valid)


def check_batch(messy: Messy, batch: sd.Batch) -> None:
    """Every sampled value against the original row it came from, found by its key."""
    graph, rows = messy.graph, messy.rows
    seed_time = np.asarray(batch.seed_time)
    for node_type, times in batch.time.items():
        times = np.asarray(times)
        assert (times <= seed_time[np.asarray(batch.batch[node_type])]).all(), node_type
    customers = rows[CUSTOMER]
    position = {key: i for i, key in enumerate(customers["Customer.ID"])}
    keys = np.asarray(batch.key[CUSTOMER]).tolist()
    node = np.asarray(batch.node[CUSTOMER])
    assert graph.index_of(CUSTOMER, keys).tolist() == node.tolist()
    row = [position[k] for k in keys]
    assert np.asarray(batch.time[CUSTOMER]).tolist() == [
        seconds(customers["signup at"][i]) for i in row
    ]
    assert (
        np.asarray(graph.key_of(CUSTOMER, messy.seeds.index[np.asarray(batch.seed)])).tolist()
        == keys[: len(seed_time)]
    )
    # Features: booleans as 1, 0, NaN; floats with NaN for nulls.
    expect = [
        [np.nan if customers[c][i] is None else float(customers[c][i]) for c in ("VIP", "crédit")]
        for i in row
    ]
    np.testing.assert_array_equal(np.asarray(batch.x[CUSTOMER]), np.array(expect, dtype=np.float32))
    # Codes: the vocabulary at code - 1, 0 for a null.
    codes = np.asarray(batch.code[CUSTOMER])
    for j, column in enumerate(graph.code_names[CUSTOMER]):
        vocabulary = graph.categories[CUSTOMER][column].tolist()
        got = [None if c == 0 else vocabulary[c - 1] for c in codes[:, j].tolist()]
        assert got == [customers[column][i] for i in row], column
    # Ages: seed time minus the date, NaN for a null.
    subgraph = np.asarray(batch.batch[CUSTOMER])
    born = [customers["birthday"][i] for i in row]
    expect_age = [
        np.nan if b is None else seed_time[s] - seconds(b)
        for b, s in zip(born, subgraph, strict=True)
    ]
    np.testing.assert_array_equal(
        np.asarray(batch.age[CUSTOMER])[:, 0], np.array(expect_age, np.float32)
    )
    # Orders have no primary key: their keys are their rows, and each sampled order of a
    # customer references that customer in the original rows.
    orders = np.asarray(batch.node[ORDER])
    assert np.asarray(batch.key[ORDER]).tolist() == orders.tolist()
    ordered_at = [seconds(rows[ORDER]["at"][o]) for o in orders.tolist()]
    assert np.asarray(batch.time[ORDER]).tolist() == ordered_at
    products = np.asarray(batch.node[PRODUCT])
    released = [seconds(rows[PRODUCT]["released"][p]) for p in products.tolist()]
    expect_age = seed_time[np.asarray(batch.batch[PRODUCT])] - np.array(released, dtype=np.int64)
    np.testing.assert_array_equal(np.asarray(batch.age[PRODUCT])[:, 0], expect_age.astype("f4"))
    edges = np.asarray(batch.edge_index[TO_ORDERS])
    refs = [rows[ORDER]["customer ref"][o] for o in orders[edges[0]].tolist()]
    assert refs == [keys[c] for c in edges[1].tolist()]
    assert len(edges[0])  # the customers have orders before their seed times
    edges = np.asarray(batch.edge_index[(ORDER, "product__id", PRODUCT)])
    skus = [rows[ORDER]["product__id"][o] for o in orders[edges[0]].tolist()]
    assert skus == [rows[PRODUCT]["sku"][p] for p in products[edges[1]].tolist()]
    np.testing.assert_array_equal(
        np.asarray(batch.label), messy.seeds.label[np.asarray(batch.seed)]
    )


def dataset(messy: Messy) -> sd.BatchDataset:
    return sd.BatchDataset(
        messy.graph,
        messy.seeds,
        batch_size=5,
        num_neighbors={
            TO_ORDERS: [4, 0, 2],
            (CUSTOMER, "rev_customer ref", ORDER): [0, 1, 0],
            (PRODUCT, "rev_product__id", ORDER): [0, 1, 0],
        },
        # Hop 2: every order of the products reached, in the three days up to the seed time.
        time_windows={(ORDER, "product__id", PRODUCT): [(0, 0), (0, 0), (-3 * 86_400, 0)]},
        keys_of=[CUSTOMER, ORDER],
        seed=3,
    )


def test_every_batch_maps_back_to_the_original_rows(messy):
    ds = dataset(messy)
    products = 0
    for epoch in (0, 1):
        for i in range(len(ds)):
            batch = ds.batch(i, epoch=epoch)
            check_batch(messy, batch)
            products += len(batch.node[PRODUCT])
    assert products  # the time windows of the last hop reach some


def digests(batches) -> list[str]:
    from shop_graph import digest

    return [digest(b) for b in batches]


def loader(ds: sd.BatchDataset, workers: int, context: str):
    from torch.utils.data import DataLoader

    context = context if workers else None
    return DataLoader(ds, batch_size=None, num_workers=workers, multiprocessing_context=context)


def ours(directory: Path) -> set[str]:
    return {name for name in os.listdir(directory) if name.startswith("sorvane-")}


@pytest.mark.torch
@pytest.mark.parametrize(("workers", "context"), [(0, None), (2, "fork"), (2, "spawn")])
# On a machine with fewer cores than workers torch advises against so many; the batches must
# still be the same.
@pytest.mark.filterwarnings("ignore:This DataLoader will create:UserWarning")
def test_the_data_loader_gives_the_batches_of_the_dataset(messy, workers, context, tmp_path):
    pytest.importorskip("torch")
    shm = tmp_path / "shm"
    shm.mkdir()
    ds = dataset(messy)
    ds.set_epoch(1)
    expected = digests(ds.batch(i, epoch=1) for i in range(len(ds)))
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("SORVANE_SHM_DIR", str(shm))  # the workers' buffers, where we can see them
        held = list(loader(ds, workers, context))
        assert digests(held) == expected
        tensors = [b.to_torch() for b in held]
        for batch in tensors:
            check_batch(messy, batch)
        assert digests(tensors) == expected
        del held, tensors
    assert not ours(shm)


# A DataLoader whose workers find a shared-memory directory with no room for a buffer: the
# batches arrive pickled, the same, and nothing is left behind.
TINY_SHM_SCRIPT = """
import os, sys, tempfile
sys.path[:0] = {tests!r}
import test_end_to_end as e2e

messy = e2e.messy_database({library!r}, os.path.join(tempfile.mkdtemp(), "graph"))
ds = e2e.dataset(messy)
expected = e2e.digests(ds.batch(i) for i in range(len(ds)))
held = list(e2e.loader(ds, 2, {context!r}))
assert e2e.digests(held) == expected, "batches differ"
for batch in held:
    e2e.check_batch(messy, batch.to_torch())
del held
assert not e2e.ours(os.environ["SORVANE_SHM_DIR"]), "buffers left"
print("same batches")
"""


def tiny_tmpfs(directory: Path, options: str) -> list[str]:
    """A command prefix that runs a command with a tmpfs of ``options`` mounted on ``directory``,
    in a user and mount namespace of its own (no root needed); skips where there is none."""
    import shutil

    unshare = shutil.which("unshare")
    probe = [unshare or "unshare", "--user", "--map-root-user", "--mount", "true"]
    if unshare is None or subprocess.run(probe, capture_output=True).returncode != 0:
        pytest.skip("no user namespaces here to mount a small tmpfs in")
    mount = f'mount -t tmpfs -o {options} tmpfs {directory} && exec "$@"'
    return [*probe[:-1], "sh", "-c", mount, "sh"]


@pytest.mark.torch
@pytest.mark.parametrize(
    ("library", "context", "tmpfs"),
    [
        ("pandas", "fork", "size=8k"),  # room for no buffer
        ("polars", "spawn", "size=8k"),
        ("pyarrow", "fork", "size=1m,nr_inodes=1"),  # full: room for no file
    ],
)
def test_a_shared_memory_directory_without_room_sends_the_same_batches(
    library, context, tmpfs, tmp_path
):
    pytest.importorskip("torch")
    shm = tmp_path / "shm"
    shm.mkdir()
    script = TINY_SHM_SCRIPT.format(tests=script_path(__file__), library=library, context=context)
    command = [*tiny_tmpfs(shm, tmpfs), sys.executable, "-c", script]
    environment = {**os.environ, "SORVANE_SHM_DIR": str(shm)}
    run = subprocess.run(command, capture_output=True, text=True, env=environment, check=False)
    assert run.returncode == 0, run.stderr[-3000:]
    assert "same batches" in run.stdout
    assert "SharedMemoryWarning" in run.stderr and "SORVANE_SHM_DIR" in run.stderr
