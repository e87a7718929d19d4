"""How long DataLoader workers take to deliver an epoch's first batch, by seed-table size and
start method.

The workload: the loader benchmark's graph shape at ``--scale`` (0.05: 50,000 users, 5,000
items, 500,000 transactions, saved as a graph directory), a seed table of ``--seeds`` rows
(users at random times, with a float32 label each: 20 bytes a seed) and one of 64 rows, batches
of 1024 users over ``[15, 10, 5]`` latest-k. Each measurement is a fresh process that makes the
dataset and a ``DataLoader(..., num_workers=W, multiprocessing_context="spawn")`` and times
``next(iter(loader))``: the workers' start, their imports, their copy of the dataset and the
first batch. It does so twice, for two epochs without persistent workers, so the second is
what every later epoch pays (forkserver starts its server on the first only). Before that the
process runs a matrix product, so that torch has started its threads as in a training loop, and
it counts the warnings the loader drew (Python 3.14 warns of fork in a multi-threaded process).
``--contexts`` names the start methods (default: spawn alone); ``forkserver+preload`` is
forkserver whose server imports torch and sorvane_data once, before it forks the workers.

Contenders: the package as installed, and optionally another checkout of ``sorvane_data``
(``--before DIR``, a directory holding the ``sorvane_data`` package, put first on the path of
the measuring process and of its workers). Alternating rounds; best and median seconds.

    python bench/startup.py --before /tmp/old/src          # against an older package
    python bench/startup.py --workers 1,2 --rounds 2       # a quick run
    taskset -c 2-5 python bench/startup.py --contexts fork,forkserver,spawn --workers 2 --seeds 64
"""

import argparse
import json
import multiprocessing
import os
import re
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

RESULTS = Path(__file__).resolve().parent / "results"
BATCH_SIZE = 1024
FANOUT = [15, 10, 5]


def child(directory: str, workers: int, seeds: int, context: str) -> None:
    """One measurement, in a process of its own: prints the seconds to the first batch of two
    epochs and the warnings drawn."""
    import warnings

    import torch
    from torch.utils.data import DataLoader

    import sorvane_data as sd

    graph = sd.open(directory)
    users = graph.num_nodes["users"]
    rng = np.random.default_rng(3)
    year = 365 * 86_400
    dataset = sd.BatchDataset(
        graph,
        "users",
        batch_size=BATCH_SIZE,
        index=np.arange(seeds) % users,
        time=rng.integers(year // 4, year, seeds),
        label=rng.random(seeds, dtype=np.float32),
        num_neighbors=FANOUT,
        seed=1,
    )
    method: Any = context
    if context == "forkserver+preload":  # the server imports these once, every worker has them
        method = multiprocessing.get_context("forkserver")
        method.set_forkserver_preload(["torch", "sorvane_data"])
    loader = DataLoader(
        dataset, batch_size=None, num_workers=workers, multiprocessing_context=method
    )
    torch.ones(512, 512) @ torch.ones(512, 512)  # torch's threads start, as in training
    epochs = []
    with warnings.catch_warnings(record=True) as drawn:
        warnings.simplefilter("always")
        for _ in range(2):
            start = time.perf_counter()
            iterator = iter(loader)
            next(iterator)
            epochs.append(time.perf_counter() - start)
            del iterator
    print(json.dumps({"seconds": epochs, "warnings": [str(w.message) for w in drawn]}))


def measure(
    directory: Path, workers: int, seeds: int, before: str | None, context: str
) -> tuple[list[float], list[str]]:
    environment = dict(os.environ)
    if before is not None:
        environment["PYTHONPATH"] = os.pathsep.join(
            [before, *filter(None, [environment.get("PYTHONPATH")])]
        )
    command = [sys.executable, __file__, "--child", str(directory), str(workers), str(seeds)]
    run = subprocess.run(
        [*command, context], capture_output=True, text=True, env=environment, check=True
    )
    found = json.loads(run.stdout.strip().splitlines()[-1])
    # The same warning from another process differs in its pid only.
    drawn = [re.sub(r"pid=\d+", "pid=N", w) for w in found["warnings"]]
    return found["seconds"], drawn


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=0.05)
    parser.add_argument("--seeds", type=int, default=219_000)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--before", help="a directory holding another sorvane_data")
    parser.add_argument("--contexts", default="spawn", help="start methods, comma-separated")
    args = parser.parse_args()
    from loader import build_graph

    RESULTS.mkdir(exist_ok=True)
    directory = RESULTS / f"loader-graph-scale{args.scale:g}"
    build_graph(args.scale, directory)
    contenders = {"installed": None} | ({"before": args.before} if args.before else {})
    worker_counts = [int(w) for w in args.workers.split(",")]
    sizes = sorted({args.seeds, 64}, reverse=True)
    contexts = args.contexts.split(",")
    measured: dict[str, list[list[float]]] = {}
    warned: dict[str, list[str]] = {}
    for round_ in range(args.rounds):
        order = list(contenders) if round_ % 2 == 0 else list(contenders)[::-1]
        for name in order:
            for context in contexts if round_ % 2 == 0 else contexts[::-1]:
                for seeds in sizes:
                    for workers in worker_counts:
                        key = f"{name} {context} {seeds} {workers}"
                        seconds, drawn = measure(
                            directory, workers, seeds, contenders[name], context
                        )
                        measured.setdefault(key, []).append(seconds)
                        warned[key] = drawn
                        print(
                            f"round {round_} {name:>9} {context:>10} {seeds:>7} seeds "
                            f"{workers} workers: {seconds[0]:6.2f} s, then {seconds[1]:6.2f} s"
                            + (f"; {len(drawn)} warnings: {sorted(set(drawn))}" if drawn else ""),
                            flush=True,
                        )
    table = report(measured, warned, contenders, contexts, sizes, worker_counts)
    print(table)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    (RESULTS / f"startup-{stamp}.json").write_text(json.dumps(measured, indent=1))
    (RESULTS / f"startup-table-{stamp}.txt").write_text(table)
    return 0


def report(measured, warned, contenders, contexts, sizes, worker_counts) -> str:
    lines = [
        "| contender | start method | seeds | workers | first epoch s (best) | later epoch s "
        "(best) | median | warnings per run |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for name in contenders:
        for context in contexts:
            for seeds in sizes:
                for workers in worker_counts:
                    key = f"{name} {context} {seeds} {workers}"
                    first = [epochs[0] for epochs in measured[key]]
                    later = [epochs[1] for epochs in measured[key]]
                    lines.append(
                        f"| {name} | {context} | {seeds:,} | {workers} | {min(first):.2f} | "
                        f"{min(later):.2f} | {np.median(later):.2f} | {len(warned[key])} |"
                    )
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
        sys.exit(0)
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    sys.exit(main())
