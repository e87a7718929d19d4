"""The peak memory of building a graph whose string category holds one long value, against
another checkout of ``sorvane_data``: fixed-width unicode gives every row the width of the
longest value, variable-width strings give each its own.

The table: 400,000 rows of a categorical column of three short values and one of 1,000
characters, from pyarrow. Each run is a fresh process that measures the build's peak with
``tracemalloc`` (NumPy reports its arrays there); runs alternate between the checkouts.

    git archive HEAD~1 src/sorvane_data | tar -x -C /tmp/reference
    taskset -c CORE .venv/bin/python bench/strings_memory.py --reference-src /tmp/reference/src
"""

import argparse
import os
import subprocess
import sys
from pathlib import Path

HERE_SRC = Path(__file__).resolve().parents[1] / "src"
ROWS = 400_000

MEASURE = f"""
import tracemalloc
import numpy as np, pyarrow as pa, sorvane_data as sd
kinds = np.array(["dog", "cat", "newt"], dtype=object)[np.arange({ROWS}) % 3]
kinds[7] = "x" * 1000
table = pa.table({{"kind": pa.array(kinds.tolist())}})
tracemalloc.start()
db = sd.Database()
db.add_table("pet", table, features=["kind"])
db.build_graph()
print(tracemalloc.get_traced_memory()[1])
"""


def peak(src: Path) -> int:
    env = {**os.environ, "PYTHONPATH": str(src)}
    run = subprocess.run(
        [sys.executable, "-c", MEASURE], env=env, capture_output=True, text=True, check=True
    )
    return int(run.stdout.strip())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reference-src", type=Path, required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    here, reference = [], []
    for r in range(args.rounds):
        for src, into in ((HERE_SRC, here), (args.reference_src, reference))[:: 1 - 2 * (r % 2)]:
            into.append(peak(src))
    mib = 2**20
    print("| package | peak MiB (min / max of rounds) |\n|---|---|")
    print(f"| this checkout | {min(here) / mib:.1f} / {max(here) / mib:.1f} |")
    print(f"| reference | {min(reference) / mib:.1f} / {max(reference) / mib:.1f} |")
    print(f"\nratio this / reference: {min(here) / min(reference):.4f}")


if __name__ == "__main__":
    main()
