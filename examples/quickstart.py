"""Quick start: temporal and random neighbourhood samples of a small purchases graph.

The example generates a small relational dataset with a fixed seed: users with a sign-up time,
items with a listing time, and timestamped purchases (user u bought item i at time t, always after
both the sign-up and the listing). It then

1. turns the purchase list into the compressed sparse column arrays of both directions,
   ``user__buys__item`` (expands items, finds users) and ``item__rev_buys__user`` (expands users,
   finds items), each neighbourhood sorted by the neighbours' timestamps (``to_csc``);
2. draws a temporal sample: a handful of users as seeds, each at the time of one of its purchases;
   per hop the latest 4 items listed no later than the seed time, and every user who signed up in
   the 30 days up to the seed time;
3. draws a random fan-out sample from a sampler built without timestamps;

and prints, for both samples, the node and edge counts per hop and a few sampled edges with their
node ids and batches. Timestamps belong to nodes: a neighbour is eligible according to its own
timestamp, the one the neighbourhoods are sorted by.

Run it with ``make demo``.
"""

import numpy as np
import sorvane

DAY = 86_400  # timestamps are in seconds; the sampler never interprets the unit

NODE_TYPES = ["user", "item"]
EDGE_TYPES = [("user", "buys", "item"), ("item", "rev_buys", "user")]
BUYS = "user__buys__item"  # expands items, finds the users who bought them
REV_BUYS = "item__rev_buys__user"  # expands users, finds the items they bought


def to_csc(
    src: np.ndarray, dst: np.ndarray, num_dst: int, src_time: np.ndarray | None = None
) -> tuple[np.ndarray, np.ndarray]:
    """The ``colptr`` and ``row`` arrays of the edges ``src -> dst``.

    The edges are grouped by destination (the expanded node, which indexes ``colptr``); the
    neighbours of destination ``v`` are ``row[colptr[v]:colptr[v + 1]]``, source node indices.
    With ``src_time`` (one timestamp per source node) each group is sorted by the sources'
    timestamps, as temporal sampling requires; ties keep the input order. Both arrays are
    C-contiguous int64, so the sampler reads them in place.
    """
    src = np.asarray(src, dtype=np.int64)
    dst = np.asarray(dst, dtype=np.int64)
    time = np.zeros_like(src) if src_time is None else np.asarray(src_time, dtype=np.int64)[src]
    order = np.lexsort((time, dst))  # the last key is the primary one: by dst, then by time
    colptr = np.zeros(num_dst + 1, dtype=np.int64)
    np.cumsum(np.bincount(dst, minlength=num_dst), out=colptr[1:])
    return colptr, np.ascontiguousarray(src[order])


def make_dataset(rng: np.random.Generator) -> dict[str, np.ndarray]:
    """Users, items and purchases over one year, with a few popular items and heavy buyers."""
    num_users, num_items, num_purchases = 2_000, 800, 12_000
    year = 365 * DAY
    user_time = np.sort(rng.integers(0, year, num_users))  # sign-up times
    item_time = rng.integers(0, year, num_items)  # listing times
    # Zipf-like popularity on both sides.
    user_weight = 1.0 / np.arange(1, num_users + 1) ** 0.6
    item_weight = 1.0 / np.arange(1, num_items + 1) ** 0.9
    buyer = rng.choice(num_users, num_purchases, p=user_weight / user_weight.sum())
    item = rng.choice(num_items, num_purchases, p=item_weight / item_weight.sum())
    # A purchase happens after both the sign-up and the listing, at most 60 days later.
    start = np.maximum(user_time[buyer], item_time[item])
    purchase_time = start + rng.integers(0, 60 * DAY, num_purchases)
    return {
        "user_time": user_time.astype(np.int64),
        "item_time": item_time.astype(np.int64),
        "buyer": buyer.astype(np.int64),
        "item": item.astype(np.int64),
        "purchase_time": purchase_time.astype(np.int64),
    }


def build_graph(data: dict[str, np.ndarray]) -> tuple[dict, dict]:
    """colptr and row of both edge types; neighbourhoods sorted by the neighbours' times."""
    num_users, num_items = len(data["user_time"]), len(data["item_time"])
    colptr, row = {}, {}
    colptr[BUYS], row[BUYS] = to_csc(data["buyer"], data["item"], num_items, data["user_time"])
    colptr[REV_BUYS], row[REV_BUYS] = to_csc(
        data["item"], data["buyer"], num_users, data["item_time"]
    )
    return colptr, row


def show(title: str, result: tuple[dict, ...], node_time: dict[str, np.ndarray] | None = None):
    """Counts per node type and hop, edge counts per hop and a few edges of each edge type."""
    rows, cols, node_ids, batches, node_counts, edge_counts = result
    print(f"\n== {title}")
    print("nodes per layer (layer 0: seeds, layer h + 1: first reached at hop h)")
    for node_type in NODE_TYPES:
        counts = node_counts[node_type].tolist()
        print(f"  {node_type:<5} {counts}  total {sum(counts)}")
    print("edges per hop")
    for first, relation, third in EDGE_TYPES:
        key = f"{first}__{relation}__{third}"
        counts = edge_counts[key].tolist()
        print(f"  {key:<21} {counts}  total {sum(counts)}")
    for first, relation, third in EDGE_TYPES:
        key = f"{first}__{relation}__{third}"
        if len(rows[key]) == 0:
            continue
        print(f"first edges of {key} (expanded {third} -> sampled {first}, batch = seed position)")
        for r, c in zip(rows[key][:4], cols[key][:4], strict=True):
            line = (
                f"  {third} {node_ids[third][c]:>4} -> {first} {node_ids[first][r]:>4}"
                f"   batch {batches[first][r]}"
            )
            if node_time is not None:
                line += f"   {first} time day {node_time[first][node_ids[first][r]] // DAY}"
            print(line)


def main() -> None:
    rng = np.random.default_rng(7)
    data = make_dataset(rng)
    colptr, row = build_graph(data)
    node_time = {"user": data["user_time"], "item": data["item_time"]}
    print(
        f"dataset: {len(data['user_time'])} users, {len(data['item_time'])} items, "
        f"{len(data['buyer'])} purchases; "
        f"max item degree {np.diff(colptr[BUYS]).max()}, "
        f"max user degree {np.diff(colptr[REV_BUYS]).max()}"
    )

    # Seeds: six users who bought something, each at the time of one of its purchases.
    purchases = rng.choice(len(data["buyer"]), 6, replace=False)
    seed_node = data["buyer"][purchases]
    seed_time = data["purchase_time"][purchases]
    print("seeds (batch: user @ day):", end="")
    for batch, (user, t) in enumerate(zip(seed_node, seed_time, strict=True)):
        print(f"  {batch}: {user} @ {t // DAY}", end="")
    print()

    # Temporal: three hops, user -> item -> user -> item. The latest 4 items per user; every
    # user who signed up in (t - 30 days, t]. A time-window edge type needs one row per hop,
    # also at hops where its frontier is empty (here hops 0 and 2, whose frontiers are users).
    sampler = sorvane.NeighborSampler(NODE_TYPES, EDGE_TYPES, colptr, row, node_time, seed=123)
    temporal = sampler.sample(
        num_neighbors={REV_BUYS: np.array([4, 4, 4], dtype=np.int64)},
        sampling_time_offsets={BUYS: np.array([[-30 * DAY, 0]] * 3, dtype=np.int64)},
        entity_table="user",
        seed_node=seed_node,
        seed_time=seed_time,
    )
    show("temporal sample: latest 4 items, users of the last 30 days", temporal, node_time)

    # Every sampled node is no later than its batch's seed time.
    _, _, node_ids, batches, _, _ = temporal
    for node_type in NODE_TYPES:
        times = node_time[node_type][node_ids[node_type]]
        ok = bool(np.all(times <= seed_time[batches[node_type]]))
        print(f"{node_type} timestamps <= seed time of their batch: {ok}")

    # Random: the same arrays without timestamps, 10 then 5 neighbours at random per node.
    static = sorvane.NeighborSampler(NODE_TYPES, EDGE_TYPES, colptr, row, {}, seed=123)
    fan_out = np.array([10, 5], dtype=np.int64)
    random = static.sample(
        num_neighbors={BUYS: fan_out, REV_BUYS: fan_out},
        sampling_time_offsets={},
        entity_table="user",
        seed_node=seed_node,
        seed_time=np.array([], dtype=np.int64),
    )
    show("random fan-out sample: [10, 5] per node, no timestamps", random)


if __name__ == "__main__":
    main()
