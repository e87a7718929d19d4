"""The cost of going from tables to a checked graph: sorvane_data's build against the recipe
it replaces, on the same tables.

    python bench/build.py                  # 1M users, 100k items, 10M transactions
    python bench/build.py --scale 0.1      # a tenth of that
    taskset -c CORE python bench/build.py  # one core, as bench/README.md reports it

The tables are the main benchmark graph's (bench/graph.py): users and items keyed by dense
integer ids, transactions referencing both, an int64 time (seconds) on every row. The
transactions come in time order, as an event log does; ``--shuffle`` permutes their rows, so
that the build must sort them by time.

- ``recipe``: what a user wrote before the package, with its lower-level functions: both
  directions of each foreign key with ``foreign_key_csc`` (the ids are the row positions, so no
  key mapping), then ``check_graph``. ``--recipe FILE`` takes the two functions from another
  file instead, such as the recipe as it was before the package
  (``git show 518b2ea:examples/csc.py > /tmp/csc_before.py``).
- ``arrays``: ``Database.build_graph`` on the tables as dicts of NumPy arrays: primary keys
  checked unique, foreign keys mapped through them, times checked, edges, the full check.
- ``pandas``, ``polars``: the same build on the tables as dataframes.

``--ids uuid`` keys users and items by UUID strings (36 characters) instead, and the
transactions reference them by those strings, as exported relational data often does;
``--ids short`` by ids such as "u0000001" (8 characters); ``--ids pairs`` by composite keys of
two columns, a short string and an integer (as flights reference the weather by airport and
hour), which the build encodes as one string per row. The string columns are NumPy unicode
for ``arrays``, the libraries' own string type for the frames. Each build with string ids is
then followed by ``index_of`` of 100k transaction user keys and ``key_of`` of 100k user nodes.
Several kinds at once (``--ids int,uuid``) run side by side, alternating with the rest, and a
last row sets each string-keyed build (without the lookups after it) against the same
library's build with integer ids. ``--json FILE`` appends each contender's stage times as one
JSON line, so that runs of two checkouts can be alternated and compared (``bench/README.md``).

Rounds alternate between the contenders; each prints min and median seconds per stage. Peak
memory is measured afterwards, one build per contender under tracemalloc (NumPy reports its
allocations there), above what the tables themselves hold.
"""

import argparse
import gc
import importlib.util
import json
import sys
import time
import tracemalloc
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import graph as G
import sorvane_data as sd

Stages = dict[str, float]


def recipe(tables: dict[str, dict[str, np.ndarray]], stages: Stages, functions: Any) -> None:
    users, items, tx = tables["users"], tables["items"], tables["transactions"]
    start = time.perf_counter()
    (user_cp, user_tx), (tx_cp_u, tx_user) = functions.foreign_key_csc(
        tx["user"], len(users["user_id"]), tx["time"]
    )
    (item_cp, item_tx), (tx_cp_i, tx_item) = functions.foreign_key_csc(
        tx["item"], len(items["item_id"]), tx["time"]
    )
    stages["edges"] = time.perf_counter() - start
    colptr = {
        G.USER_TRANSACTIONS: user_cp,
        G.TRANSACTION_USER: tx_cp_u,
        G.ITEM_TRANSACTIONS: item_cp,
        G.TRANSACTION_ITEM: tx_cp_i,
    }
    row = {
        G.USER_TRANSACTIONS: user_tx,
        G.TRANSACTION_USER: tx_user,
        G.ITEM_TRANSACTIONS: item_tx,
        G.TRANSACTION_ITEM: tx_item,
    }
    node_time = {"users": users["signup"], "items": items["listed"], "transactions": tx["time"]}
    start = time.perf_counter()
    functions.check_graph(G.EDGE_TYPES, colptr, row, node_time)
    stages["check"] = time.perf_counter() - start


def build(
    tables: dict, stages: Stages, lookups: np.ndarray | None = None, pairs: bool = False
) -> None:
    database = pair_database(tables) if pairs else G.relational_database(tables)
    graph = database.build_graph(progress=lambda stage, seconds: stages.__setitem__(stage, seconds))
    if lookups is not None:
        start = time.perf_counter()
        nodes = graph.index_of("users", lookups)
        stages["index_of (100k)"] = time.perf_counter() - start
        start = time.perf_counter()
        graph.key_of("users", nodes)
        stages["key_of (100k)"] = time.perf_counter() - start


def uuids(rng: np.random.Generator, count: int) -> np.ndarray:
    """``count`` random UUID strings (NumPy unicode), made without a Python call per string."""
    digits = np.frombuffer(b"0123456789abcdef", dtype=np.uint8)
    raw = rng.integers(0, 256, (count, 16), dtype=np.uint8)
    hexes = np.stack([digits[raw >> 4], digits[raw & 15]], axis=2).reshape(count, 32)
    text = np.full((count, 36), ord("-"), dtype=np.uint8)
    for start, end, at in ((0, 8, 0), (8, 12, 9), (12, 16, 14), (16, 20, 19), (20, 32, 24)):
        text[:, at : at + end - start] = hexes[:, start:end]
    return text.view("S36").reshape(count).astype("U36")


def short_ids(count: int, prefix: str) -> np.ndarray:
    """``prefix`` and seven digits per id (NumPy unicode), as many databases' string ids."""
    return np.char.add(prefix, np.char.zfill(np.arange(count).astype("U7"), 7))


def keyed_by_strings(tables: dict, kind: str = "uuid") -> dict:
    """The same tables with users and items keyed by strings: UUIDs, or short ids."""
    rng = np.random.default_rng(1)
    users, items, tx = tables["users"], tables["items"], tables["transactions"]
    num_users, num_items = len(users["user_id"]), len(items["item_id"])
    if kind == "uuid":
        user_ids, item_ids = uuids(rng, num_users), uuids(rng, num_items)
    else:
        user_ids, item_ids = short_ids(num_users, "u"), short_ids(num_items, "i")
    return {
        "users": {**users, "user_id": user_ids},
        "items": {**items, "item_id": item_ids},
        "transactions": {**tx, "user": user_ids[tx["user"]], "item": item_ids[tx["item"]]},
    }


def keyed_by_pairs(tables: dict) -> dict:
    """The same tables with users and items keyed by (region, number) pairs: one of 100 short
    strings and an integer."""
    regions = short_ids(100, "r")

    def pair(ids: np.ndarray, prefix: str) -> dict[str, np.ndarray]:
        return {f"{prefix}_region": regions[ids % 100], f"{prefix}_number": ids // 100}

    users, items, tx = tables["users"], tables["items"], tables["transactions"]
    return {
        "users": {"signup": users["signup"], **pair(users["user_id"], "user")},
        "items": {"listed": items["listed"], **pair(items["item_id"], "item")},
        "transactions": {
            "time": tx["time"],
            **pair(tx["user"], "user"),
            **pair(tx["item"], "item"),
        },
    }


def pair_database(tables: dict) -> sd.Database:
    """The main graph's database, its users and items keyed by pairs (``keyed_by_pairs``)."""
    user, item = ("user_region", "user_number"), ("item_region", "item_number")
    db = sd.Database(time_unit="s")
    db.add_table("users", tables["users"], primary_key=user, time_column="signup")
    db.add_table("items", tables["items"], primary_key=item, time_column="listed")
    db.add_table(
        "transactions",
        tables["transactions"],
        foreign_keys={user: "users", item: "items"},
        time_column="time",
    )
    return db


def as_frames(tables: dict, library: str) -> dict:
    if library == "pandas":
        import pandas as pd

        return {name: pd.DataFrame(columns) for name, columns in tables.items()}
    import polars as pl

    return {name: pl.DataFrame(columns) for name, columns in tables.items()}


def peak_bytes(run: Callable[[], None]) -> int:
    gc.collect()
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    run()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak - base


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--frames", default="pandas,polars", help="dataframe contenders")
    parser.add_argument("--recipe", type=Path, help="a file with the recipe's two functions")
    parser.add_argument("--shuffle", action="store_true", help="transactions not in time order")
    parser.add_argument(
        "--ids", default="int", help="key types: int, uuid, short, pairs, or a list"
    )
    parser.add_argument("--json", type=Path, help="append the stage times here, one line each")
    parser.add_argument("--no-memory", action="store_true", help="skip the peak memory builds")
    args = parser.parse_args()

    functions: Any = sd
    if args.recipe:
        module_spec = importlib.util.spec_from_file_location("recipe_functions", args.recipe)
        assert module_spec is not None and module_spec.loader is not None
        functions = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(functions)
    tables = G.relational_tables(args.scale)
    if args.shuffle:
        tx = tables["transactions"]
        permutation = np.random.default_rng(0).permutation(len(tx["time"]))
        tables["transactions"] = {name: values[permutation] for name, values in tx.items()}
    kinds = args.ids.split(",")
    contenders: dict[str, Callable[[Stages], None]] = {
        "recipe": lambda stages: recipe(tables, stages, functions)
    }
    against_int: dict[str, str] = {}  # a string-keyed contender -> its library's int one
    for kind in kinds:
        if kind not in ("int", "uuid", "short", "pairs"):
            parser.error(f"--ids: no key type {kind!r}")
        pairs = kind == "pairs"
        if kind in ("int", "pairs"):
            keyed = keyed_by_pairs(tables) if pairs else tables
            lookups = None
        else:
            keyed = keyed_by_strings(tables, kind)
            lookups = keyed["transactions"]["user"][:100_000]
        for library in ["arrays", *filter(None, args.frames.split(","))]:
            name = library if len(kinds) == 1 else f"{library} {kind}"
            inputs = keyed if library == "arrays" else as_frames(keyed, library)
            contenders[name] = lambda stages, t=inputs, k=lookups, p=pairs: build(t, stages, k, p)
            if kind != "int" and "int" in kinds:
                against_int[name] = f"{library} int"
    tx = tables["transactions"]
    print(
        f"{len(tables['users']['user_id']):,} users, {len(tables['items']['item_id']):,} items, "
        f"{len(tx['time']):,} transactions{' (shuffled)' if args.shuffle else ''}, "
        f"{', '.join(kinds)} ids; sorvane_data from {Path(sd.__file__).parent}; recipe from "
        f"{args.recipe or 'sorvane_data'}; {args.rounds} alternating rounds"
    )

    times: dict[str, list[Stages]] = {name: [] for name in contenders}
    for _ in range(args.rounds):
        for name, run in contenders.items():
            stages: Stages = {}
            start = time.perf_counter()
            run(stages)
            stages["total"] = time.perf_counter() - start
            times[name].append(stages)
            gc.collect()
    if args.json:
        with args.json.open("a") as out:
            for name, rounds in times.items():
                print(json.dumps({"contender": name, "rounds": rounds}), file=out)
    memory = {
        name: 0 if args.no_memory else peak_bytes(lambda run=run: run({}))
        for name, run in contenders.items()
    }

    # The build's stages in the order they run, then the recipe's own.
    builds_first = [*(n for n in contenders if n != "recipe"), "recipe"]
    stage_names = list(dict.fromkeys(stage for n in builds_first for stage in times[n][0]))
    stage_names.append(stage_names.pop(stage_names.index("total")))
    base = min(r["total"] for r in times["recipe"])
    print(f"| stage (s, min / median) | {' | '.join(contenders)} |")
    print(f"|---|{'---|' * len(contenders)}")
    for stage in stage_names:
        cells = []
        for name in contenders:
            values = [r[stage] for r in times[name] if stage in r]
            cells.append(f"{min(values):.2f} / {np.median(values):.2f}" if values else "")
        print(f"| {stage} | {' | '.join(cells)} |")
    ratios = [f"{min(r['total'] for r in times[name]) / base:.2f}x" for name in contenders]
    print(f"| total against the recipe (min) | {' | '.join(ratios)} |")
    if against_int:

        def total(name: str) -> float:
            # The build alone: the lookups after it are timed for string keys only.
            lookups = ("index_of (100k)", "key_of (100k)")
            return min(r["total"] - sum(r.get(s, 0.0) for s in lookups) for r in times[name])

        cells = [
            f"{total(n) / total(against_int[n]):.2f}x" if n in against_int else ""
            for n in contenders
        ]
        print(f"| build against integer ids (min) | {' | '.join(cells)} |")
    print(f"| peak memory (MB) | {' | '.join(f'{memory[n] / 1e6:,.0f}' for n in contenders)} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
