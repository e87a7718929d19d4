"""The in-process time of one batch with every kind of model input, against another checkout of
``sorvane_data``: what the ages (of dates and of every timed node's own time) and the category
codes add to ``BatchDataset.batch``.

The graph: 100,000 users (8 float32 features, a birthday), 10,000 items (8 features, a shelf
as a category), 1,000,000 transactions (an amount), all with times, saved once under
``bench/results/``. A batch: 1,024 seed users, ``[15, 10, 5]`` latest-k over every edge type,
a fresh batch per call. Each round runs both packages in fresh processes, alternating which
goes first; the table gives the best and the median per-batch time over the rounds and the
ratio of this checkout to the reference.

    git archive REF src/sorvane_data | tar -x -C /tmp/reference
    taskset -c CORE .venv/bin/python bench/inputs.py --reference-src /tmp/reference/src
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

RESULTS = Path(__file__).resolve().parent / "results"
HERE_SRC = Path(__file__).resolve().parents[1] / "src"
DAY = 86_400
NUM_USERS, NUM_ITEMS, NUM_TX = 100_000, 10_000, 1_000_000
BATCHES = 64


def build(directory: Path) -> None:
    import sorvane_data as sd

    rng = np.random.default_rng(7)

    db = sd.Database(time_unit="s")

    def entity(name: str, count: int, extra: dict[str, np.ndarray], **inputs: list[str]) -> None:
        """An entity table with a time, 8 float features and ``extra`` columns."""
        columns = {f"{name}_id": np.arange(count), "since": rng.integers(0, 30 * DAY, count)}
        columns |= {f"f{j}": rng.random(count, dtype=np.float32) for j in range(8)}
        db.add_table(
            name,
            columns | extra,
            primary_key=f"{name}_id",
            time_column="since",
            features=[f"f{j}" for j in range(8)],
            **inputs,
        )

    born = np.datetime64("1980-01-01", "s") + rng.integers(0, 10**9, NUM_USERS).astype(
        "timedelta64[s]"
    )
    entity("user", NUM_USERS, {"born": born}, dates=["born"])
    entity("item", NUM_ITEMS, {"shelf": rng.integers(0, 40, NUM_ITEMS)}, categorical=["shelf"])
    db.add_table(
        "tx",
        {
            "user_id": rng.integers(0, NUM_USERS, NUM_TX),
            "item_id": rng.integers(0, NUM_ITEMS, NUM_TX),
            "ts": np.sort(rng.integers(30 * DAY, 365 * DAY, NUM_TX)),
            "amount": rng.random(NUM_TX),
        },
        foreign_keys={"user_id": "user", "item_id": "item"},
        time_column="ts",
        features=["amount"],
    )
    db.build_graph().save(directory)


def one_round(directory: Path, seed: int) -> list[float]:
    """Per-batch seconds of one epoch of fresh batches, in this process's ``sorvane_data``."""
    import sorvane_data as sd

    graph = sd.open(directory)
    rng = np.random.default_rng(seed)
    count = 1024 * BATCHES
    dataset = sd.BatchDataset(
        graph,
        "user",
        index=rng.integers(0, NUM_USERS, count),
        time=np.full(count, 300 * DAY),
        batch_size=1024,
        num_neighbors=[15, 10, 5],
        seed=seed,
    )
    seconds = []
    for i in range(len(dataset)):
        start = time.perf_counter()
        dataset.batch(i)
        seconds.append(time.perf_counter() - start)
    return seconds


def run(src: Path, directory: Path, seed: int) -> list[float]:
    environment = dict(os.environ, PYTHONPATH=str(src))
    command = [sys.executable, __file__, "--one", str(directory), str(seed)]
    output = subprocess.run(command, env=environment, check=True, capture_output=True, text=True)
    return json.loads(output.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reference-src", type=Path, help="the src/ of the other checkout")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--one", nargs=2, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.one:
        print(json.dumps(one_round(Path(arguments.one[0]), int(arguments.one[1]))))
        return
    if arguments.reference_src is None:
        parser.error("--reference-src is required")
    directory = RESULTS / "inputs-graph"
    if not (directory / "manifest.json").is_file():
        build(directory)
    contenders = {"this checkout": HERE_SRC, "reference": arguments.reference_src}
    means: dict[str, list[float]] = {name: [] for name in contenders}
    for round_ in range(arguments.rounds):
        order = list(contenders) if round_ % 2 == 0 else list(reversed(contenders))
        for name in order:
            means[name].append(statistics.fmean(run(contenders[name], directory, round_)))
    print("| package | ms per batch (best / median of rounds) |")
    print("|---|---|")
    for name, values in means.items():
        print(f"| {name} | {min(values) * 1e3:.2f} / {statistics.median(values) * 1e3:.2f} |")
    here, other = means["this checkout"], means["reference"]
    print(
        f"\nratio this / reference: best {min(here) / min(other):.3f}, "
        f"median {statistics.median(here) / statistics.median(other):.3f}"
    )


if __name__ == "__main__":
    main()
