"""What a cold first batch reads: a fresh process opens a graph directory whose files were
evicted from the page cache (``posix_fadvise(POSIX_FADV_DONTNEED)``, no root needed) and
samples one batch, with the kernel's default read-ahead on the mapped files
(``madvise(MADV_NORMAL)``, what ``sd.open`` leaves) or with ``MADV_RANDOM`` on each mapping.
Prints the time of the first batch, or of the first ``--batches`` (open and sampler excluded),
and the bytes the process read from storage (``/proc/self/io``), min and median over rounds
that alternate the contenders, each in a fresh process.

    taskset -c 3,4 .venv/bin/python bench/cold_batch.py DIRECTORY --rounds 5

``DIRECTORY`` is a graph of the benchmark shop (``bench/out_of_core.py`` writes one under
``bench/results/graph-*``): users, items and events with two foreign keys. A batch is 512
users drawn at random, their latest 10 events, and each event's item.
"""

import argparse
import json
import statistics
import subprocess
import sys

CHILD = r"""
import json, mmap, os, sys, time
import numpy as np
import sorvane_data as sd

directory, advice = sys.argv[1], sys.argv[2]
for name in os.listdir(directory):
    fd = os.open(os.path.join(directory, name), os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)

def read_bytes():
    for line in open("/proc/self/io"):
        if line.startswith("read_bytes:"):
            return int(line.split()[1])

graph = sd.open(directory)
flag = {"normal": mmap.MADV_NORMAL, "random": mmap.MADV_RANDOM}[advice]
for array in graph.mapped.values():
    base = array.base
    while base is not None and not isinstance(base, mmap.mmap):
        base = base.obj if isinstance(base, memoryview) else getattr(base, "base", None)
    if isinstance(base, mmap.mmap):
        base.madvise(flag)
sampler = graph.sampler(seed=7)
keys = ["__".join(e) for e in graph.edge_types]
hops = {k: np.array([0, 0], dtype=np.int64) for k in keys}
hops["event__user_id__user"] = np.array([10, 0], dtype=np.int64)
hops["item__rev_item_id__event"] = np.array([0, 1], dtype=np.int64)
rng = np.random.default_rng(int(sys.argv[3]))
times = np.full(512, np.iinfo(np.int64).max // 2, dtype=np.int64)
before = read_bytes()
start = time.perf_counter()
for _ in range(int(sys.argv[4])):
    sampler.sample(hops, {}, "user", rng.integers(0, graph.num_nodes["user"], 512), times)
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "read": read_bytes() - before}))
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("directory")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--advice", action="append", choices=["normal", "random"])
    parser.add_argument("--batches", type=int, default=1, help="batches after the open, timed")
    arguments = parser.parse_args()
    contenders = arguments.advice or ["normal", "random"]
    found: dict[str, list[dict]] = {c: [] for c in contenders}
    for round_ in range(arguments.rounds):
        for contender in contenders:
            done = subprocess.run(
                [
                    sys.executable,
                    "-c",
                    CHILD,
                    arguments.directory,
                    contender,
                    str(round_),
                    str(arguments.batches),
                ],
                capture_output=True,
                text=True,
                check=True,
            )
            found[contender].append(json.loads(done.stdout.strip().splitlines()[-1]))
    print(f"{'advice':>10} {'ms min':>8} {'ms median':>10} {'MB read min':>12} {'MB median':>10}")
    for contender, results in found.items():
        seconds = [r["seconds"] * 1e3 for r in results]
        read = [r["read"] / 2**20 for r in results]
        print(
            f"{contender:>10} {min(seconds):>8.1f} {statistics.median(seconds):>10.1f} "
            f"{min(read):>12.1f} {statistics.median(read):>10.1f}"
        )


if __name__ == "__main__":
    main()
