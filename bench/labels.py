"""The cost of a labelled seed table: sorvane_data's ``seed_table`` against the recipe a user
wrote before it, on the main benchmark graph.

    python bench/labels.py                  # 1M users, 10M transactions, 10 prediction times
    python bench/labels.py --scale 0.1      # a tenth of that
    taskset -c CORE python bench/labels.py  # one core

The task: every user signed up by each of ``--times`` weekly prediction times in the second half
of the year, labelled "does the user make a transaction in the 7 days after it". Seeds whose
week passes the last transaction are left out.

- ``recipe``: what examples/train.py did by hand: per prediction time the users signed up by
  then, the transactions sorted once by a packed (user, time) key, two searches per seed.
- ``exists``, ``count``, ``sum``: ``seed_table`` with that aggregate (``sum`` of a float32
  amount per transaction), from the user -> transactions neighbourhoods of the graph.
- ``exists, shuffled``: the same seeds given one by one (``time=``) in a random order, which
  ``seed_table`` cannot count on a grid but searches for.

Rounds alternate between the contenders; each prints min and median seconds and the seeds per
second. The recipe's and ``exists``' labels are compared once: a mismatch exits with status 1.
"""

import argparse
import sys
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import graph as G
import sorvane_data as sd

WEEK = 7 * G.DAY


def recipe(tables: dict, times: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    users, tx = tables["users"], tables["transactions"]
    end = tx["time"].max()
    times = times[times + WEEK <= end]
    user = np.concatenate([users["user_id"][users["signup"] <= t] for t in times])
    at = np.concatenate([np.full(np.count_nonzero(users["signup"] <= t), t) for t in times])
    key = np.sort(tx["user"] * 10**12 + tx["time"])
    label = np.searchsorted(key, user * 10**12 + at + WEEK, "right") > np.searchsorted(
        key, user * 10**12 + at, "right"
    )
    return user, at, label.astype(np.float32)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--times", type=int, default=10)
    args = parser.parse_args()

    tables = G.relational_tables(args.scale)
    tx = tables["transactions"]
    tx["amount"] = np.random.default_rng(1).gamma(2.0, 20.0, len(tx["time"]))
    db = sd.Database(time_unit="s")
    db.add_table("users", tables["users"], primary_key="user_id", time_column="signup")
    db.add_table("items", tables["items"], primary_key="item_id", time_column="listed")
    db.add_table(
        "transactions",
        tx,
        foreign_keys={"user": "users", "item": "items"},
        time_column="time",
        features=["amount"],
    )
    graph = db.build_graph()
    times = G.YEAR // 2 + np.arange(args.times) * WEEK

    def labels(aggregate: str) -> Callable[[], int]:
        column = "amount" if aggregate == "sum" else None
        label = sd.Label("transactions", "user", WEEK, aggregate, column)
        return lambda: len(sd.seed_table(graph, label, times=times))

    user, at, label = recipe(tables, times)
    seeds = sd.seed_table(graph, sd.Label("transactions", "user", WEEK), times=times)
    # The same seeds one by one in no time order: their windows are searched for.
    shuffled = np.random.default_rng(2).permutation(len(seeds))
    node, when = seeds.index[shuffled], seeds.time[shuffled]
    contenders: dict[str, Callable[[], int]] = {
        "recipe": lambda: len(recipe(tables, times)[0]),
        **{aggregate: labels(aggregate) for aggregate in ("exists", "count", "sum")},
        "exists, shuffled": lambda: len(
            sd.seed_table(graph, sd.Label("transactions", "user", WEEK), index=node, time=when)
        ),
    }
    same = (
        np.array_equal(seeds.index, user)
        and np.array_equal(seeds.time, at)
        and np.array_equal(seeds.label, label)
    )
    print(
        f"{len(tables['users']['user_id']):,} users, {len(tx['time']):,} transactions, "
        f"{args.times} prediction times: {len(seeds):,} seeds, {seeds.label.mean():.1%} positive; "
        f"labels equal to the recipe's: {same}; {args.rounds} alternating rounds"
    )
    seconds: dict[str, list[float]] = {name: [] for name in contenders}
    for _ in range(args.rounds):
        for name, run in contenders.items():
            start = time.perf_counter()
            run()
            seconds[name].append(time.perf_counter() - start)
    reference = min(seconds["recipe"])
    print("| contender | seconds (min / median) | against the recipe (min) | seeds per second |")
    print("|---|---|---|---|")
    for name, values in seconds.items():
        print(
            f"| {name} | {min(values):.2f} / {float(np.median(values)):.2f} | "
            f"{min(values) / reference:.2f}x | {len(seeds) / min(values):,.0f} |"
        )
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
