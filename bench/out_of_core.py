"""Peak memory and time of the two builds from Parquet files: ``build_graph().save(directory)``
(in memory) against ``save_graph(directory, memory_limit=...)`` (out of core, DuckDB).

    taskset -c A,B .venv/bin/python bench/out_of_core.py --events 1e6,1e7 --rounds 3
    taskset -c A,B .venv/bin/python bench/out_of_core.py --events 4e7 --rounds 1 --ids uuid

The tables are a synthetic shop written once per size under ``bench/results/shop-*``
(git-ignored): users = events / 10 (a sign-up time), items = events / 100 (a price), events
referencing both (an int64 time in seconds, in random order, and an amount). ``--ids uuid``
keys users and items by UUID strings, which the events reference. Each build runs in a fresh
process, the contenders alternating round by round; a build's peak memory is the process's
peak resident set (``VmHWM``) less what the interpreter and the imports held before it, and
both builds are checked to give one graph (the same id).
"""

import argparse
import json
import statistics
import subprocess
import sys
import uuid
from pathlib import Path

import numpy as np

RESULTS = Path(__file__).resolve().parent / "results"

CHILD = r"""
import json, sys, time, shutil
import duckdb, pyarrow.dataset, sorvane_data as sd

def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
base = hwm()
shop, out, how, limit = sys.argv[1:5]
start = time.perf_counter()
db = sd.Database(time_unit="s")
db.add_table("user", f"{shop}/user", primary_key="user_id", time_column="signup")
db.add_table("item", f"{shop}/item", primary_key="item_id", features=["price"])
db.add_table("event", f"{shop}/event", foreign_keys={"user_id": "user", "item_id": "item"},
             time_column="ts", features=["amount"])
if how == "memory":
    graph = db.build_graph().save(out)
else:
    graph = db.save_graph(out, memory_limit=limit)
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak": hwm() - base, "id": graph.graph_id}))
"""


def write_shop(events: int, ids: str, seed: int = 0) -> Path:
    import pyarrow as pa
    import pyarrow.parquet as pq

    directory = RESULTS / f"shop-{ids}-{events}"
    if (directory / "done").exists():
        return directory
    rng = np.random.default_rng(seed)
    users, items = max(events // 10, 1), max(events // 100, 1)

    def keys(count: int, prefix: str) -> pa.Array:
        if ids == "int":
            return pa.array(np.arange(count, dtype=np.int64) * 7 + 3)
        return pa.array([str(uuid.UUID(int=int(v))) for v in rng.integers(0, 2**63, count)])

    user_keys, item_keys = keys(users, "u"), keys(items, "i")
    for name in ("user", "item", "event"):
        (directory / name).mkdir(parents=True, exist_ok=True)
    signup = rng.integers(0, 10**6, users)
    pq.write_table(
        pa.table({"user_id": user_keys, "signup": signup}), directory / "user" / "part-0.parquet"
    )
    pq.write_table(
        pa.table({"item_id": item_keys, "price": rng.gamma(2.0, 10.0, items)}),
        directory / "item" / "part-0.parquet",
    )
    step = 1 << 23
    for part, first in enumerate(range(0, events, step)):
        count = min(step, events - first)
        user = rng.integers(0, users, count)
        table = pa.table(
            {
                "user_id": user_keys.take(pa.array(user)),
                "item_id": item_keys.take(pa.array(rng.integers(0, items, count))),
                "ts": signup[user] + rng.integers(0, 10**7, count),
                "amount": rng.gamma(2.0, 5.0, count),
            }
        )
        pq.write_table(table, directory / "event" / f"part-{part:03}.parquet")
    (directory / "done").write_text("")
    return directory


def run(shop: Path, how: str, limit: str) -> dict:
    out = RESULTS / f"graph-{how}"
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(shop), str(out), how, limit],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", default="1e6,1e7", help="comma-separated event counts")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--ids", choices=["int", "uuid"], default="int")
    parser.add_argument("--memory-limit", default="1GB", help="save_graph's memory_limit")
    parser.add_argument("--only", choices=["memory", "duckdb"], action="append")
    arguments = parser.parse_args()
    contenders = arguments.only or ["memory", "duckdb"]
    print(
        f"{'events':>12} {'build':>8} {'s min':>8} {'s median':>9} {'ns/event':>9} "
        f"{'peak MB':>8} {'B/event':>8}"
    )
    for events in (int(float(e)) for e in arguments.events.split(",")):
        shop = write_shop(events, arguments.ids)
        found: dict[str, list[dict]] = {c: [] for c in contenders}
        for _ in range(arguments.rounds):
            for contender in contenders:
                found[contender].append(run(shop, contender, arguments.memory_limit))
        if len({r["id"] for rs in found.values() for r in rs}) != 1:
            raise SystemExit(f"{events} events: the builds gave different graphs")
        for contender, results in found.items():
            seconds = [r["seconds"] for r in results]
            peak = max(r["peak"] for r in results)
            print(
                f"{events:>12,} {contender:>8} {min(seconds):>8.2f} "
                f"{statistics.median(seconds):>9.2f} {min(seconds) / events * 1e9:>9.0f} "
                f"{peak / 2**20:>8.0f} {peak / events:>8.0f}"
            )


if __name__ == "__main__":
    main()
