"""How long spawned DataLoader workers take to deliver their first batch, by seed-table size.

The workload: the loader benchmark's graph shape at ``--scale`` (0.05: 50,000 users, 5,000
items, 500,000 transactions, saved as a graph directory), a seed table of ``--seeds`` rows
(users at random times, with a float32 label each: 20 bytes a seed) and one of 64 rows, batches
of 1024 users over ``[15, 10, 5]`` latest-k. Each measurement is a fresh process that makes the
dataset and a ``DataLoader(..., num_workers=W, multiprocessing_context="spawn")`` and times
``next(iter(loader))``: the workers' start, their imports, their copy of the dataset and the
first batch.

Contenders: the package as installed, and optionally another checkout of ``sorvane_data``
(``--before DIR``, a directory holding the ``sorvane_data`` package, put first on the path of
the measuring process and of its workers). Alternating rounds; best and median seconds.

    python bench/startup.py --before /tmp/old/src          # against an older package
    python bench/startup.py --workers 1,2 --rounds 2       # a quick run
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

RESULTS = Path(__file__).resolve().parent / "results"
BATCH_SIZE = 1024
FANOUT = [15, 10, 5]


def child(directory: str, workers: int, seeds: int) -> None:
    """One measurement, in a process of its own: prints the seconds to the first batch."""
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
    loader = DataLoader(
        dataset, batch_size=None, num_workers=workers, multiprocessing_context="spawn"
    )
    start = time.perf_counter()
    iterator = iter(loader)
    next(iterator)
    seconds = time.perf_counter() - start
    del iterator
    print(json.dumps({"seconds": seconds}))


def measure(directory: Path, workers: int, seeds: int, before: str | None) -> float:
    environment = dict(os.environ)
    if before is not None:
        environment["PYTHONPATH"] = os.pathsep.join(
            [before, *filter(None, [environment.get("PYTHONPATH")])]
        )
    command = [sys.executable, __file__, "--child", str(directory), str(workers), str(seeds)]
    run = subprocess.run(command, capture_output=True, text=True, env=environment, check=True)
    seconds: float = json.loads(run.stdout.strip().splitlines()[-1])["seconds"]
    return seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=0.05)
    parser.add_argument("--seeds", type=int, default=219_000)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--before", help="a directory holding another sorvane_data")
    args = parser.parse_args()
    from loader import build_graph

    RESULTS.mkdir(exist_ok=True)
    directory = RESULTS / f"loader-graph-scale{args.scale:g}"
    build_graph(args.scale, directory)
    contenders = {"installed": None} | ({"before": args.before} if args.before else {})
    worker_counts = [int(w) for w in args.workers.split(",")]
    sizes = [args.seeds, 64]
    measured: dict[str, dict[str, list[float]]] = {}
    for round_ in range(args.rounds):
        order = list(contenders) if round_ % 2 == 0 else list(contenders)[::-1]
        for name in order:
            for seeds in sizes:
                for workers in worker_counts:
                    seconds = measure(directory, workers, seeds, contenders[name])
                    measured.setdefault(f"{name} {seeds} {workers}", []).append(seconds)
                    print(
                        f"round {round_} {name:>9} {seeds:>7} seeds {workers} workers: "
                        f"{seconds:6.2f} s",
                        flush=True,
                    )
    table = report(measured, contenders, sizes, worker_counts)
    print(table)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    (RESULTS / f"startup-{stamp}.json").write_text(json.dumps(measured, indent=1))
    (RESULTS / f"startup-table-{stamp}.txt").write_text(table)
    return 0


def report(measured, contenders, sizes, worker_counts) -> str:
    lines = [
        "| contender | seeds | workers | first batch s (best) | median |",
        "|---|---|---|---|---|",
    ]
    for name in contenders:
        for seeds in sizes:
            for workers in worker_counts:
                times = measured[f"{name} {seeds} {workers}"]
                lines.append(
                    f"| {name} | {seeds:,} | {workers} | {min(times):.2f} | "
                    f"{np.median(times):.2f} |"
                )
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        sys.exit(0)
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    sys.exit(main())
