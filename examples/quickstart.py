"""Quick start: temporal neighbourhood samples of a small shop, modelled the relational way.

The shop has three tables: users (with a sign-up time), items (with a listing time) and
purchases (user u bought item i at time t). Each table is a node type, and the purchases table
is a node type with its own timestamps: a purchase happens at its own time, which neither the
user's nor the item's timestamp can stand for. Each foreign-key column of purchases (its user, its
item) becomes two edge types, one per direction:

    purchase__made_by__user     expands users, finds their purchases (sorted by purchase time)
    user__made__purchase        expands purchases, finds the buyer (one each)
    purchase__of__item          expands items, finds their purchases (sorted by purchase time)
    item__bought_in__purchase   expands purchases, finds the item (one each)

The script

1. generates the tables with a fixed seed and builds both directions of both foreign keys with
   ``examples/csc.py``, then runs its full check of the arrays once;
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
import sorvane

from sorvane_data import check_graph, foreign_key_csc

DAY = 86_400  # timestamps are in seconds; the sampler never interprets the unit

NODE_TYPES = ["user", "item", "purchase"]
EDGE_TYPES = [
    ("purchase", "made_by", "user"),
    ("user", "made", "purchase"),
    ("purchase", "of", "item"),
    ("item", "bought_in", "purchase"),
]
USER_PURCHASES = "purchase__made_by__user"
BUYER = "user__made__purchase"
ITEM_PURCHASES = "purchase__of__item"
ITEM = "item__bought_in__purchase"


def make_tables(rng: np.random.Generator) -> dict[str, np.ndarray]:
    """Users, items and purchases over one year, with popular items and heavy buyers."""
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
    return {
        "user_time": signed_up.astype(np.int64),
        "item_time": listed.astype(np.int64),
        "purchase_user": buyer.astype(np.int64),  # foreign key: purchase -> user
        "purchase_item": item.astype(np.int64),  # foreign key: purchase -> item
        "purchase_time": bought.astype(np.int64),
    }


def build_graph(tables: dict[str, np.ndarray]) -> tuple[dict, dict, dict]:
    """colptr, row and node_time of the shop; every neighbourhood sorted by its nodes' times."""
    node_time = {
        "user": tables["user_time"],
        "item": tables["item_time"],
        "purchase": tables["purchase_time"],
    }
    colptr, row = {}, {}
    for fk, entity, to_events, to_entity in [
        ("purchase_user", "user", USER_PURCHASES, BUYER),
        ("purchase_item", "item", ITEM_PURCHASES, ITEM),
    ]:
        events, entity_of = foreign_key_csc(
            tables[fk], len(node_time[entity]), tables["purchase_time"]
        )
        colptr[to_events], row[to_events] = events
        colptr[to_entity], row[to_entity] = entity_of
    # Once per graph: the sampler itself only compares the two ends of each range it searches.
    check_graph(EDGE_TYPES, colptr, row, node_time)
    return colptr, row, node_time


def pick_seeds(rng: np.random.Generator, tables, count: int) -> tuple[np.ndarray, np.ndarray]:
    """`count` users who buy at least 4 times, each at a random time between its 3rd and its
    last purchase: by then it has a history, and a part of it lies in the future."""
    buyer, bought = tables["purchase_user"], tables["purchase_time"]
    candidates = np.flatnonzero(np.bincount(buyer, minlength=len(tables["user_time"])) >= 4)
    users = np.sort(rng.choice(candidates, count, replace=False))
    times = []
    for user in users:
        history = np.sort(bought[buyer == user])
        times.append(rng.integers(history[2], history[-1]))
    return users.astype(np.int64), np.array(times, dtype=np.int64)


def show(title: str, result: tuple[dict, ...], node_time, seed_time: np.ndarray) -> None:
    """Nodes per type and layer, edges per edge type and hop, and batch 0's purchases."""
    _, _, node_ids, batches, node_counts, edge_counts = result
    print(f"\n== {title}")
    print("nodes per layer (layer 0: the seeds, layer h + 1: first reached at hop h)")
    for node_type in NODE_TYPES:
        counts = node_counts[node_type].tolist()
        print(f"  {node_type:<26} {counts}  total {sum(counts)}")
    print("edges per hop")
    for edge_type in EDGE_TYPES:
        key = "__".join(edge_type)
        counts = edge_counts[key].tolist()
        print(f"  {key:<26} {counts}  total {sum(counts)}")
    days = np.sort(node_time["purchase"][node_ids["purchase"][batches["purchase"] == 0]]) // DAY
    print(f"batch 0 (seed time day {seed_time[0] // DAY}): purchases of days {days.tolist()}")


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
        print(f"  {node_type:<26} {later} of {sampled}")
    return all(later == 0 for _, later in counts.values())


def main() -> int:
    rng = np.random.default_rng(7)
    tables = make_tables(rng)
    colptr, row, node_time = build_graph(tables)
    print(
        f"tables: {len(tables['user_time'])} users, {len(tables['item_time'])} items, "
        f"{len(tables['purchase_time'])} purchases; graph checked: "
        f"{sum(len(r) for r in row.values())} entries, every neighbourhood sorted by time"
    )
    seed_node, seed_time = pick_seeds(rng, tables, 8)
    print("seeds (batch: user @ day):", end="")
    for batch, (user, t) in enumerate(zip(seed_node, seed_time, strict=True)):
        print(f"  {batch}: {user} @ {t // DAY}", end="")
    print()

    sampler = sorvane.NeighborSampler(NODE_TYPES, EDGE_TYPES, colptr, row, node_time, seed=123)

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
