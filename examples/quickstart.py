"""Quick start: temporal neighbourhood samples of a small shop, from its tables.

The shop has three tables: users (with a sign-up time), items (with a listing time) and
purchases (user u bought item i at time t), as pandas dataframes. ``sorvane_data`` turns them
into a graph: each table is a node type, and the purchases table is a node type with its own
timestamps, since a purchase happens at its own time, which neither the user's nor the item's
timestamp can stand for. Each foreign-key column of purchases (its user, its item) becomes two
edge types, one per direction:

    purchase__user_id__user          expands users, finds their purchases (by purchase time)
    user__rev_user_id__purchase      expands purchases, finds the buyer (one each)
    purchase__item_id__item          expands items, finds their purchases (by purchase time)
    item__rev_item_id__purchase      expands purchases, finds the item (one each)

The script

1. generates the tables with a fixed seed and builds the graph from them; the build checks
   every key, time and reference, and the arrays it makes, once;
2. takes users as seeds, each at a time of its own (say, the moment a prediction is made for it);
3. draws a latest-k sample (each user's latest 5 purchases, their items, then each item's latest
   3 purchases by anybody) and a time-window sample (each user's purchases of the last 30 days,
   their items, then each item's purchases of the last 7 days), and prints for both the nodes
   per type and layer and the edges per edge type and hop;
4. checks what a training loop must never see: a sampled node, above all a purchase, later than
   its batch's seed time. It prints the counts and exits with status 1 if any is found.

Run it with ``make demo``.
"""

import sys

import numpy as np
import pandas as pd

import sorvane_data as sd

DAY = 86_400  # the graph's times count seconds (Database(time_unit="s"))

NODE_TYPES = ["user", "item", "purchase"]
USER_PURCHASES = "purchase__user_id__user"
BUYER = "user__rev_user_id__purchase"
ITEM_PURCHASES = "purchase__item_id__item"
ITEM = "item__rev_item_id__purchase"
START = np.datetime64("2025-01-01T00:00:00", "s")


def make_tables(rng: np.random.Generator) -> dict[str, pd.DataFrame]:
    """Users, items and purchases over one year, with popular items and heavy buyers. Users and
    items have ids of their own; a purchase references them by id."""
    num_users, num_items, num_purchases = 1_000, 400, 5_000
    year = 365 * DAY
    signed_up = rng.integers(0, year, num_users)
    listed = rng.integers(0, year, num_items)
    # Zipf-like popularity on both sides.
    user_weight = 1.0 / np.arange(1, num_users + 1) ** 0.6
    item_weight = 1.0 / np.arange(1, num_items + 1) ** 0.9
    buyer = rng.choice(num_users, num_purchases, p=user_weight / user_weight.sum())
    item = rng.choice(num_items, num_purchases, p=item_weight / item_weight.sum())
    # A purchase happens after both the sign-up and the listing, at most 60 days later.
    bought = np.maximum(signed_up[buyer], listed[item]) + rng.integers(0, 60 * DAY, num_purchases)
    user_ids = np.array([f"u{n:04d}" for n in range(num_users)])
    item_ids = 10_000 + np.arange(num_items)
    return {
        "user": pd.DataFrame({"user_id": user_ids, "signed_up": START + signed_up.astype("m8[s]")}),
        "item": pd.DataFrame({"item_id": item_ids, "listed": START + listed.astype("m8[s]")}),
        "purchase": pd.DataFrame(
            {
                "user_id": user_ids[buyer],
                "item_id": item_ids[item],
                "bought": START + bought.astype("m8[s]"),
            }
        ),
    }


def build_graph(tables: dict[str, pd.DataFrame]) -> sd.Graph:
    """The shop's graph; every neighbourhood sorted by its nodes' times."""
    db = sd.Database(time_unit="s")
    db.add_table("user", tables["user"], primary_key="user_id", time_column="signed_up")
    db.add_table("item", tables["item"], primary_key="item_id", time_column="listed")
    db.add_table(
        "purchase",
        tables["purchase"],
        foreign_keys={"user_id": "user", "item_id": "item"},
        time_column="bought",
    )
    return db.build_graph()


def pick_seeds(
    rng: np.random.Generator, tables: dict[str, pd.DataFrame], count: int
) -> tuple[np.ndarray, np.ndarray]:
    """The ids of `count` users who buy at least 4 times, and for each a random datetime between
    its 3rd and its last purchase: by then it has a history, and a part of it lies in the
    future."""
    purchases = tables["purchase"]
    bought = purchases["bought"].to_numpy().astype("datetime64[s]")
    buyer = purchases["user_id"].to_numpy()
    counts = purchases["user_id"].value_counts()
    candidates = np.sort(counts.index[counts >= 4].to_numpy())
    users = np.sort(rng.choice(candidates, count, replace=False))
    times = []
    for user in users:
        history = np.sort(bought[buyer == user]).astype(np.int64)
        times.append(rng.integers(history[2], history[-1]))
    return users, np.array(times, dtype="datetime64[s]")


def day_of(seconds: np.ndarray | int) -> np.ndarray | int:
    """The day of the year, counted from START, of a time of the graph."""
    return (seconds - START.astype(np.int64)) // DAY


def show(title: str, result: tuple[dict, ...], node_time, seed_time: np.ndarray) -> None:
    """Nodes per type and layer, edges per edge type and hop, and batch 0's purchases."""
    _, _, node_ids, batches, node_counts, edge_counts = result
    print(f"\n== {title}")
    print("nodes per layer (layer 0: the seeds, layer h + 1: first reached at hop h)")
    for node_type in NODE_TYPES:
        counts = node_counts[node_type].tolist()
        print(f"  {node_type:<28} {counts}  total {sum(counts)}")
    print("edges per hop")
    for key, counts_of_key in edge_counts.items():
        counts = counts_of_key.tolist()
        print(f"  {key:<28} {counts}  total {sum(counts)}")
    days = day_of(np.sort(node_time["purchase"][node_ids["purchase"][batches["purchase"] == 0]]))
    print(f"batch 0 (seed time day {day_of(seed_time[0])}): purchases of days {days.tolist()}")


def count_future(
    result: tuple[dict, ...], node_time: dict[str, np.ndarray], seed_time: np.ndarray
) -> dict[str, tuple[int, int]]:
    """Per node type: (sampled nodes, those later than their batch's seed time).

    This check can fail: a purchase is sampled by its own timestamp, so a graph whose
    neighbourhoods are not sorted by purchase time, or a model of purchases as timeless
    user-item edges, shows up here as purchases after the seed time.
    """
    _, _, node_ids, batches, _, _ = result
    counts = {}
    for node_type, times in node_time.items():
        sampled = times[node_ids[node_type]]
        later = int(np.count_nonzero(sampled > seed_time[batches[node_type]]))
        counts[node_type] = (len(sampled), later)
    return counts


def report_future(counts: dict[str, tuple[int, int]]) -> bool:
    print("sampled nodes later than their batch's seed time (must be 0)")
    for node_type, (sampled, later) in counts.items():
        print(f"  {node_type:<28} {later} of {sampled}")
    return all(later == 0 for _, later in counts.values())


def main() -> int:
    rng = np.random.default_rng(7)
    tables = make_tables(rng)
    graph = build_graph(tables)
    print(
        f"tables: {len(tables['user'])} users, {len(tables['item'])} items, "
        f"{len(tables['purchase'])} purchases; graph built and checked: "
        f"{sum(len(r) for r in graph.row.values())} entries, every neighbourhood sorted by time"
    )
    users, times = pick_seeds(rng, tables, 8)
    # Keys and datetimes become node indices and the graph's int64 times.
    seed_node, seed_time = graph.index_of("user", users), graph.to_time(times)
    node_time = graph.node_time
    print("seeds (batch: user @ day):", end="")
    for batch, (user, t) in enumerate(zip(users, seed_time, strict=True)):
        print(f"  {batch}: {user} @ {day_of(t)}", end="")
    print()

    sampler = graph.sampler(seed=123)

    # Fan-out and window arrays are indexed by hop, for every edge type alike. Hop 0 expands the
    # seeds (users), hop 1 the purchases found at hop 0, hop 2 the items found at hop 1. An edge
    # type whose expanded type is not in a hop's frontier has nothing to do there, and a 0 says
    # so plainly. With timestamps a fan-out takes the latest k not after the seed time.
    latest = sampler.sample(
        num_neighbors={
            USER_PURCHASES: np.array([5, 0, 0], dtype=np.int64),  # latest 5 purchases per user
            BUYER: np.array([0, 0, 0], dtype=np.int64),  # the buyer is the seed: not needed
            ITEM: np.array([0, 1, 0], dtype=np.int64),  # each purchase's item
            ITEM_PURCHASES: np.array([0, 0, 3], dtype=np.int64),  # latest 3 purchases per item
        },
        sampling_time_offsets={},
        entity_table="user",
        seed_node=seed_node,
        seed_time=seed_time,
    )
    show(
        "latest-k: 5 purchases per user, their items, 3 purchases per item",
        latest,
        node_time,
        seed_time,
    )
    ok = report_future(count_future(latest, node_time, seed_time))

    # A window row (lower, upper) takes every neighbour with a timestamp in
    # (seed_time + lower, seed_time + upper]; a row whose lower bound is not below its upper
    # bound, such as (0, 0), switches the edge type off at that hop.
    off = [0, 0]
    window = sampler.sample(
        num_neighbors={
            BUYER: np.array([0, 1, 0], dtype=np.int64),  # each purchase's buyer (the seed)
            ITEM: np.array([0, 1, 0], dtype=np.int64),
        },
        sampling_time_offsets={
            USER_PURCHASES: np.array([[-30 * DAY, 0], off, off], dtype=np.int64),
            ITEM_PURCHASES: np.array([off, off, [-7 * DAY, 0]], dtype=np.int64),
        },
        entity_table="user",
        seed_node=seed_node,
        seed_time=seed_time,
    )
    show(
        "time window: purchases of the last 30 days, their items, the items' last 7 days",
        window,
        node_time,
        seed_time,
    )
    ok = report_future(count_future(window, node_time, seed_time)) and ok

    if not ok:
        print("FAILED: a sample holds nodes from after its seed time", file=sys.stderr)
        return 1
    print("\nno sample holds a node from after its seed time")
    return 0


if __name__ == "__main__":
    sys.exit(main())
