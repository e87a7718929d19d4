"""How soon Ctrl-C ends a build: SIGINT sent at several moments of ``build_graph`` on the main
graph's tables (1M users, 100k items, 10M transactions), and the time until the build raises
``KeyboardInterrupt``, with the stage it was in.

    python bench/build_interrupt.py                       # string ids "u0000001", as frames
    python bench/build_interrupt.py --ids uuid --frames arrays,pandas
    taskset -c A,B python bench/build_interrupt.py --scale 0.1

Each build runs in a fresh child process, which makes its tables, says so, and starts the build
at once; the parent waits a given time, sends SIGINT and reads back when the child caught it
(both read the system's monotonic clock). The moments are spread over one uninterrupted build
of the same tables, timed first. A signal is handled between two Python-level steps, so the
delay is the longest single step the build was in: a NumPy sort, one block of key lookups.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import build as B
import graph as G

# The build's stages in the order they run (``build_graph(progress=...)`` names them).
STAGES = ["keys", "times", "foreign keys", "edges", "features", "check"]


def tables(scale: float, ids: str) -> dict:
    tables = G.relational_tables(scale)
    return tables if ids == "int" else B.keyed_by_strings(tables, ids)


def child(args: argparse.Namespace) -> int:
    # A process started in the background inherits SIGINT ignored; Ctrl-C is what is measured.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    keyed = tables(args.scale, args.ids)
    if args.frames != "arrays":
        keyed = B.as_frames(keyed, args.frames)
    database = G.relational_database(keyed)
    finished: list[str] = []
    print(json.dumps({"ready": time.monotonic()}), flush=True)
    start = time.monotonic()
    try:
        database.build_graph(progress=lambda stage, seconds: finished.append(stage))
    except KeyboardInterrupt:
        caught = time.monotonic()
        stage = STAGES[len(finished)] if len(finished) < len(STAGES) else "after the check"
        print(json.dumps({"caught": caught, "stage": stage}), flush=True)
        return 0
    print(json.dumps({"done": time.monotonic() - start}), flush=True)
    return 0


def run_child(args: argparse.Namespace, frames: str, delay: float | None) -> dict:
    command = [sys.executable, __file__, "--child", "--scale", str(args.scale)]
    command += ["--ids", args.ids, "--frames", frames]
    with subprocess.Popen(command, stdout=subprocess.PIPE, text=True) as process:
        assert process.stdout is not None
        json.loads(process.stdout.readline())  # ready: the build starts now
        sent = None
        if delay is not None:
            time.sleep(delay)
            sent = time.monotonic()
            os.kill(process.pid, signal.SIGINT)
        answer = json.loads(process.stdout.readline())
        process.wait()
    if sent is not None and "caught" in answer:
        answer["delay"] = answer["caught"] - sent
    return answer


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--ids", choices=["short", "uuid", "int"], default="short")
    parser.add_argument("--frames", default="arrays,pandas,polars")
    parser.add_argument("--moments", type=int, default=12, help="signals per contender")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args)
    print(f"{args.ids} ids, scale {args.scale}; delay from SIGINT to KeyboardInterrupt")
    print("| tables | build (s) | signals | delay max (s) | delay median (s) | slowest in stage |")
    print("|---|---|---|---|---|---|")
    for frames in args.frames.split(","):
        total = run_child(args, frames, None)["done"]
        moments = (np.arange(args.moments) + 0.5) / args.moments * total
        answers = [run_child(args, frames, float(moment)) for moment in moments]
        caught = [a for a in answers if "delay" in a]
        delays = [a["delay"] for a in caught]
        slowest = max(caught, key=lambda a: a["delay"])["stage"] if caught else ""
        print(
            f"| {frames} | {total:.2f} | {len(caught)} of {len(answers)} | "
            f"{max(delays, default=float('nan')):.2f} | "
            f"{float(np.median(delays)) if delays else float('nan'):.2f} | {slowest} |",
            flush=True,
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
