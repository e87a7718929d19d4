"""A small shop saved as a graph directory, shared by the tests of batches and training loops."""

import numpy as np

import sorvane_data as sd

NUM_USERS, NUM_ITEMS, NUM_TX = 40, 12, 400
START = np.datetime64("2026-01-01T00:00:00", "s")
DAY = 86_400


def shop_tables(seed: int = 3) -> dict[str, dict[str, np.ndarray]]:
    rng = np.random.default_rng(seed)
    return {
        "user": {
            "user_id": np.array([f"u{i:02d}" for i in range(NUM_USERS)]),
            "signup": START + rng.integers(0, 10 * DAY, NUM_USERS).astype("m8[s]"),
            "age": rng.integers(18, 80, NUM_USERS).astype(np.float64),
            "score": rng.random(NUM_USERS),
            "plan": np.array(["free", "pro", "team", ""])[rng.integers(0, 4, NUM_USERS)],
            "birthday": np.datetime64("1990-01-01", "D")
            + rng.integers(0, 10_000, NUM_USERS).astype("timedelta64[D]"),
        },
        "item": {
            "signup": START + rng.integers(0, 10 * DAY, NUM_ITEMS).astype("m8[s]"),
            "price": rng.random(NUM_ITEMS) * 100,
            "shelf": rng.integers(1, 4, NUM_ITEMS),
        },
        "transaction": {
            "user_id": np.array([f"u{i:02d}" for i in rng.integers(0, NUM_USERS, NUM_TX)]),
            "item_id": rng.integers(0, NUM_ITEMS, NUM_TX),
            "ts": START + rng.integers(10 * DAY, 100 * DAY, NUM_TX).astype("m8[s]"),
            "amount": rng.random(NUM_TX),
        },
    }


def save_shop(directory) -> sd.Graph:
    tables = shop_tables()
    # Some users have no plan, and some no known birthday.
    tables["user"]["plan"] = np.where(tables["user"]["plan"] == "", None, tables["user"]["plan"])
    tables["user"]["birthday"][::7] = np.datetime64("NaT", "D")
    db = sd.Database(time_unit="s")
    db.add_table(
        "user",
        tables["user"],
        primary_key="user_id",
        time_column="signup",
        features=["age", "score"],
        categorical=["plan"],
        dates=["birthday"],
    )
    db.add_table(
        "item", tables["item"], time_column="signup", features=["price"], categorical=["shelf"]
    )
    db.add_table(
        "transaction",
        tables["transaction"],
        foreign_keys={"user_id": "user", "item_id": "item"},
        time_column="ts",
        features=["amount"],
    )
    return db.build_graph().save(directory)


def seed_times(count: int) -> np.ndarray:
    """Seed times after every signup and amid the transactions."""
    return START + np.linspace(40 * DAY, 90 * DAY, count).astype("timedelta64[s]")


def dataset(graph: sd.Graph, **overrides) -> sd.BatchDataset:
    arguments = dict(
        batch_size=8,
        num_neighbors=[3, 2, 2],
        time=seed_times(NUM_USERS),
        label=np.arange(NUM_USERS) % 2,
        keys_of=["user"],
        seed=5,
    )
    arguments.update(overrides)
    return sd.BatchDataset(graph, "user", **arguments)


def digest(batch: sd.Batch) -> str:
    """Every array of a batch (NumPy or torch), with its place, dtype and shape."""
    import hashlib

    h = hashlib.sha256(f"{batch.epoch}:{batch.index}:{batch.inputs}".encode())
    for path, array in batch.arrays():
        array = np.ascontiguousarray(np.asarray(array))
        h.update(f"{path}:{array.dtype.str}:{array.shape};".encode())
        h.update(array.tobytes())
    return h.hexdigest()
