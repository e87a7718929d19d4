"""Reliability measurements: how soon Ctrl-C ends a long call, how much slower node ids chosen to
collide are than random ones, what one huge call leaves behind, and what threads, odd window
offsets and empty windows do. Each case runs in a fresh process of the interpreter under test
(this build, and with --reference-python another build), in alternating rounds; nothing is
asserted, the table is for reading.

    .venv/bin/python bench/reliability.py [--reference-python PATH] [--rounds N] [--cpu N]
"""

import argparse
import json
import random
import signal
import statistics
import subprocess
import sys
import textwrap
import time

import cores

# What every case's code starts with: the module, NumPy, and the ids that collide in the node
# index of builds whose hash was a fixed multiply-xorshift (known to anyone, so invertible).
PRELUDE = textwrap.dedent(
    """
    import json, signal, sys, threading, time
    import numpy as np
    import sorvane

    M64 = 2**64 - 1
    C1, C2 = 0x9E3779B97F4A7C15, 0xD6E8FEB86659FD93

    def unmix(h):
        x = h ^ (h >> 32)
        x = (x * pow(C2, -1, 2**64)) & M64
        return x ^ (x >> 32)

    def as_int64(words):
        return np.array(words, dtype=np.uint64).view(np.int64)

    def colliding_neighbours(n):
        # Batch 0: every pair's hash has its low 32 bits zero, so one home slot for all.
        return as_int64([unmix(j << 32) for j in range(1, n + 1)])

    def colliding_seeds(n, table_rows):
        # Seed i is (batch i, v): per batch, the v < table_rows whose slot is lowest.
        v = np.arange(table_rows, dtype=np.uint64)
        chosen = np.empty(n, dtype=np.int64)
        with np.errstate(over="ignore"):
            for first in range(0, n, 256):
                i = np.arange(first, min(n, first + 256), dtype=np.uint64)[:, None]
                x = (i * np.uint64(C1)) ^ v
                x ^= x >> np.uint64(32)
                x *= np.uint64(C2)
                x ^= x >> np.uint64(32)
                chosen[first:first + len(i)] = np.argmin(x & np.uint64(0xFFFF), axis=1)
        return chosen

    def star(neighbours, times=None):
        key = "n__to__n"
        colptr = {key: np.array([0, len(neighbours)], dtype=np.int64)}
        node_time = {} if times is None else {"n": times}
        return sorvane.NeighborSampler(["n"], [("n", "to", "n")], colptr,
                                       {key: np.asarray(neighbours, dtype=np.int64)}, node_time)

    def fanout(k):
        return {"n__to__n": np.array([k], dtype=np.int64)}

    def timed(call, rounds=1):
        best = float("inf")
        for _ in range(rounds):
            start = time.perf_counter()
            call()
            best = min(best, time.perf_counter() - start)
        return best

    def rss():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4096

    NO_TIME = np.array([], dtype=np.int64)
    """
)

# Ctrl-C: each case builds its call, prints "ready" and runs it; the driver sends SIGINT at a
# random moment and the case reports when KeyboardInterrupt arrived (or that the call ended).
INTERRUPT = {
    "hub, 20M neighbours, fan-out -1": """
        sampler = star(np.arange(20_000_000))
        call = lambda: sampler.sample(fanout(-1), {}, "n", np.zeros(1, np.int64), NO_TIME)
        """,
    "hub, 20M neighbours, fan-out 10M": """
        sampler = star(np.arange(20_000_000))
        call = lambda: sampler.sample(fanout(10_000_000), {}, "n", np.zeros(1, np.int64), NO_TIME)
        """,
    "300k seeds, 60 neighbours each (index growth)": """
        seeds, degree = 300_000, 60
        key = "n__to__n"
        colptr = {key: np.arange(0, (seeds + 1) * degree, degree, dtype=np.int64)}
        row = {key: np.arange(seeds * degree, dtype=np.int64)}
        sampler = sorvane.NeighborSampler(["n"], [("n", "to", "n")], colptr, row, {})
        call = lambda: sampler.sample(fanout(-1), {}, "n", np.arange(seeds), NO_TIME)
        """,
    "10^7 hops of an empty window": """
        sampler = star(np.arange(10), np.arange(10))
        window = {"n__to__n": np.broadcast_to(np.array([[-10, 0]]), (10**7, 2))}
        # Neighbour times 0 to 9, seed time 100: the window (90, 100] holds nobody.
        call = lambda: sampler.sample({}, window, "n", np.zeros(1, np.int64), np.array([100]))
        """,
}
INTERRUPT_RUN = """
    # Python's own handler, even where the driver was started with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print("ready", flush=True)
    started = time.monotonic()
    try:
        call()
        print(json.dumps({"ended": time.monotonic(), "started": started}), flush=True)
    except KeyboardInterrupt:
        print(json.dumps({"interrupted": time.monotonic(), "started": started}), flush=True)
    """

# Each prints a JSON object of named figures.
CASES = {
    "crafted ids": """
        out = {}
        for n in (65_536, 131_072):
            crafted = star(colliding_neighbours(n))
            spread = star(np.random.default_rng(0).integers(-2**62, 2**62, n))
            one = lambda s: s.sample(fanout(-1), {}, "n", np.zeros(1, np.int64), NO_TIME)
            out[f"hub of {n} ids: crafted ms"] = 1e3 * timed(lambda: one(crafted), 2)
            out[f"hub of {n} ids: random ms"] = 1e3 * timed(lambda: one(spread), 2)
        seeds = sorvane.NeighborSampler(["n"], [], {}, {}, {})
        crafted = colliding_seeds(32_768, 8_192)
        spread = np.random.default_rng(0).integers(0, 8_192, 32_768)
        place = lambda s: seeds.sample({}, {}, "n", s, NO_TIME)
        out["32,768 seeds: crafted ms"] = 1e3 * timed(lambda: place(crafted), 2)
        out["32,768 seeds: random ms"] = 1e3 * timed(lambda: place(spread), 2)
        print(json.dumps(out))
        """,
    "memory after a huge fan-out": """
        degree, key = 4_000_000, "n__to__n"
        colptr = {key: np.array([0, degree, degree + 10], dtype=np.int64)}
        sampler = sorvane.NeighborSampler(["n"], [("n", "to", "n")], colptr,
                                          {key: np.arange(degree + 10, dtype=np.int64)}, {})
        small = lambda: sampler.sample(fanout(5), {}, "n", np.ones(2, np.int64), NO_TIME)
        small()
        before = rss()
        sampler.sample(fanout(3_000_000), {}, "n", np.zeros(1, np.int64), NO_TIME)
        for _ in range(50):
            small()
        print(json.dumps({"RSS kept after 3M of 4M, MB": (rss() - before) / 2**20}))
        """,
    "small calls after a huge one": """
        degree, key = 4_000_000, "n__to__n"
        colptr = {key: np.array([0, degree, degree + 3], dtype=np.int64)}
        sampler = sorvane.NeighborSampler(["n"], [("n", "to", "n")], colptr,
                                          {key: np.arange(degree + 3, dtype=np.int64)}, {})
        small_seeds, huge_seeds = np.ones(1000, np.int64), np.ones(1000, np.int64)
        huge_seeds[0] = 0
        call = lambda seeds: sampler.sample(fanout(-1), {}, "n", seeds, NO_TIME)
        fresh = 1e6 * timed(lambda: call(small_seeds), 200)
        call(huge_seeds)
        after = 1e6 * timed(lambda: call(small_seeds), 200)
        print(json.dumps({"1,000 seeds, fresh us": fresh,
                          "1,000 seeds, after a huge call us": after}))
        """,
    "threads": """
        sampler = star(np.arange(50), np.arange(50))

        class Upper:
            def __index__(self):
                time.sleep(0.001)
                return 0

        # Three hops of an empty window, each converting its bound through a sleep.
        window = {"n__to__n": np.array([[-100, Upper()]] * 3, dtype=object)}
        errors = []

        def calls():
            for _ in range(10):
                try:
                    sampler.sample({}, window, "n", np.zeros(4, np.int64), np.full(4, -60))
                except RuntimeError as error:
                    errors.append(str(error))

        threads = [threading.Thread(target=calls) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(json.dumps({"errors of 40 calls, 4 threads": len(errors)}))
        """,
    "float32 offsets": """
        sampler = star(np.arange(6), np.array([2, 4, 6, 8, 10, 12]))
        window = {"n__to__n": np.array([[-2.5, 0.9]], np.float32)}
        try:
            got = sampler.sample({}, window, "n", np.zeros(1, np.int64), np.array([8]))
            print(json.dumps({"(-2.5, 0.9] at t = 8: nodes taken": len(got[2]["n"]) - 1}))
        except RuntimeError:
            print(json.dumps({"(-2.5, 0.9] at t = 8: nodes taken": "RuntimeError"}))
        """,
    "empty windows": """
        nodes, key = 200_000, "n__to__n"
        colptr = {key: np.arange(nodes + 1, dtype=np.int64)}
        sampler = sorvane.NeighborSampler(["n"], [("n", "to", "n")], colptr,
                                          {key: np.arange(nodes, dtype=np.int64)},
                                          {"n": np.arange(nodes, dtype=np.int64)})
        seeds, times = np.random.default_rng(0).permutation(nodes), np.full(nodes, nodes)
        off = {key: np.array([[0, 0]])}
        zero = lambda: sampler.sample(fanout(0), {}, "n", seeds, times)
        empty = lambda: sampler.sample({}, off, "n", seeds, times)
        out = {
            "200k frontier, fan-out 0 ms": 1e3 * timed(zero, 10),
            "200k frontier, window (0, 0] ms": 1e3 * timed(empty, 10),
        }
        print(json.dumps(out))
        """,
}


def child(python: str, code: str, cpu: int) -> subprocess.Popen:
    command = [python, "-c", PRELUDE + textwrap.dedent(code)]
    if cpu >= 0:
        command = ["taskset", "-c", str(cpu), *command]
    return subprocess.Popen(command, stdout=subprocess.PIPE, text=True, bufsize=1)


def interrupt_latency(python: str, setup: str, cpu: int, rng: random.Random) -> float | None:
    """Seconds from SIGINT to KeyboardInterrupt; None when the call ended first."""
    with child(python, textwrap.dedent(setup) + textwrap.dedent(INTERRUPT_RUN), cpu) as proc:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(rng.uniform(0.05, 0.6))
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        report = json.loads(proc.stdout.readline())
        proc.wait()
    return report["interrupted"] - sent if "interrupted" in report else None


def figures(python: str, code: str, cpu: int) -> dict:
    with child(python, code, cpu) as proc:
        out, _ = proc.communicate()
    return json.loads(out.strip().splitlines()[-1])


def cell(values: list) -> str:
    numbers = [v for v in values if isinstance(v, int | float)]
    if not numbers:
        return " / ".join(sorted({str(v) for v in values}))
    if len(numbers) == 1:
        return f"{numbers[0]:.1f}"
    return f"{min(numbers):.1f} / {statistics.median(numbers):.1f} / {max(numbers):.1f}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reference-python", help="another build's interpreter")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument(
        "--cpu",
        type=int,
        default=cores.last(),
        help="core to pin to (default: the last one allowed); -1: unpinned",
    )
    args = parser.parse_args()
    builds = {"this build": sys.executable}
    if args.reference_python:
        builds = {"reference": args.reference_python, **builds}
    rng = random.Random(0)
    rows: dict[str, dict[str, list]] = {}
    for round_ in range(args.rounds):
        order = list(builds.items())
        if round_ % 2:
            order.reverse()
        for label, python in order:
            for name, setup in INTERRUPT.items():
                latency = interrupt_latency(python, setup, args.cpu, rng)
                value = "ended first" if latency is None else 1e3 * latency
                rows.setdefault(f"Ctrl-C latency ms: {name}", {}).setdefault(label, []).append(
                    value
                )
            for code in CASES.values():
                for figure, value in figures(python, code, args.cpu).items():
                    rows.setdefault(figure, {}).setdefault(label, []).append(value)
    labels = list(builds)
    print("| measure (min / median / max over rounds) | " + " | ".join(labels) + " |")
    print("|---|" + "---|" * len(labels))
    for figure, by_build in rows.items():
        print(f"| {figure} | " + " | ".join(cell(by_build.get(b, [])) for b in labels) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
