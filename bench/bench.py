"""sorvane benchmark: sorvane against vectorised NumPy, and against another sorvane build.

    python bench/bench.py                      # full scale (make bench)
    python bench/bench.py --scale 0.05         # a quick run on a graph 1/20 the size
    python bench/bench.py --reference-python REF_PYTHON
    python bench/bench.py --old-rival /tmp/numpy_rival_before.py   # and an earlier rival

Every timed contender (this build, the NumPy rival, the reference build) runs in a worker
process of its own, started afresh for each workload, all pinned to one core; the rounds
alternate between them (the order rotates each round), and the table reports min and median.
After the table, the cost of a latest-k call per sampled edge and its peak memory as the batch
grows (this build and the reference build). Before any timing, the NumPy rival's
six dictionaries are compared with sorvane's on every workload it takes part in, and every
round's result digests are compared again; a mismatch ends the run with exit status 1. With a
reference build, a result that differs from it makes the run exit 1 after the table. Nothing is
asserted about speed. See bench/README.md.
"""

import argparse
import contextlib
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

import cores
import numpy as np
import numpy_rival
import sorvane
import workloads as W

import graph as G

HERE = Path(__file__).resolve().parent
# Large blocks from the heap instead of fresh mappings, and no trimming: memory freed by one
# call is reused by the next without page faults, for every process of the run.
STEADY_MALLOC = (
    "glibc.malloc.mmap_threshold=4294967296:glibc.malloc.trim_threshold=17179869184:"
    "glibc.malloc.top_pad=268435456"
)


@dataclass
class Row:
    workload: W.Workload
    edges: int = 0
    arrays: int = 0
    times: dict[str, list[float]] = field(default_factory=dict)  # contender -> s per call
    faults: dict[str, list[float]] = field(default_factory=dict)  # contender -> faults per call
    per_edge: dict[str, list[float]] = field(default_factory=dict)  # contender -> s per edge
    edges_per_call: dict[str, list[float]] = field(default_factory=dict)  # contender -> edges
    mismatches: dict[str, int] = field(default_factory=dict)


class Worker:
    """A contender in a process of its own: bench/worker.py under some interpreter.

    Each timed contender (this build, the NumPy rival, the reference build) gets its own
    process, so no contender's allocations change the heap, and with it the page faults,
    that another one sees."""

    def __init__(self, label: str, python: str, scale: float, mode: str = "sorvane") -> None:
        self.label = label
        self.process = subprocess.Popen(
            [python, str(HERE / "worker.py"), f"{scale:g}", mode],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            cwd=HERE.parent,
        )
        self.info = self.ask(op="hello")

    def ask(self, **request) -> dict:
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"the {self.label} worker exited")
        reply = json.loads(line)
        if "error" in reply:
            raise RuntimeError(f"{self.label} worker: {reply['error']}")
        return reply

    def close(self) -> None:
        self.process.stdin.write(json.dumps({"op": "quit"}) + "\n")
        self.process.stdin.flush()
        self.process.wait(timeout=60)


@contextlib.contextmanager
def workers_for(workload: W.Workload, args: argparse.Namespace) -> Iterator[dict[str, Worker]]:
    """Fresh workers for one workload: this build, the NumPy rival where it takes part, and the
    reference build. A process that ran other workloads first would bring a heap they shaped
    (glibc's mmap threshold rises with the blocks freed), and that decides whether a call's
    result lands on fresh pages: the window workload faults about a thousand pages per call in
    a process of its own and none after the latest-k workloads."""
    workers = {"sorvane": Worker("sorvane", sys.executable, args.scale)}
    try:
        if workload.kind != "construct":
            workers["package"] = Worker("package", sys.executable, args.scale, "package")
        if workload.numpy:
            workers["numpy"] = Worker("numpy", sys.executable, args.scale, "numpy")
            if args.old_rival and workload.temporal:  # an earlier rival may not draw
                mode = f"numpy={args.old_rival}"
                workers["old numpy"] = Worker("old numpy", sys.executable, args.scale, mode)
        if args.reference_python:
            mode = "package" if args.reference_package and workload.kind != "construct" else ""
            workers["reference"] = Worker(
                "reference", args.reference_python, args.scale, mode or "sorvane"
            )
        yield workers
    finally:
        for worker in workers.values():
            worker.close()  # frees its copies before the next workload, memory and scaling


def containers(shape: list[list[tuple[str, int]]]) -> tuple[dict, ...]:
    """Six dictionaries of fresh int64 arrays with the given keys and lengths."""
    return tuple({k: np.empty(n, dtype=np.int64) for k, n in part} for part in shape)


def mismatch(text: str) -> None:
    print(f"MISMATCH: {text}", flush=True)
    sys.exit(1)


def run_workload(
    workload: W.Workload, local: W.Runner, workers: dict[str, Worker], rounds: int
) -> Row:
    graph = local.graph(workload.graph)
    seeds = W.make_seeds(workload, graph, rounds + 1)
    seeds_file = W.save_seeds(local.scale, workload.name, seeds)
    row = Row(workload, mismatches={"reference": 0})

    # Before any timing, this process samples round 0 itself: the exact comparison of the
    # NumPy rival's six dictionaries with sorvane's, and the digest every worker must match.
    _, first = local.prepare(workload, seeds).run(0)
    expected = None
    if first is not None:
        expected = W.digest(first)
        row.edges = W.num_edges(first)
        row.arrays = sum(len(part) for part in first)
        if workload.numpy:
            rival = W.Runner(local.scale, numpy_rival.NumpyRival)
            rival.graphs = local.graphs
            if not W.same(first, rival.prepare(workload, seeds).run(0)[1]):
                mismatch(f"the NumPy rival differs from sorvane on {workload.name!r}")

    contenders = {}
    for name, worker in workers.items():
        if name in ("numpy", "old numpy") and not workload.numpy:
            continue
        worker.ask(op="prepare", workload=workload.name, seeds=str(seeds_file))

        def run(r: int, worker: Worker = worker) -> tuple[float, str | None, float, float]:
            reply = worker.ask(op="run", workload=workload.name, round=r, digest=True)
            return reply["seconds"], reply.get("digest"), reply["faults"], reply.get("edges", 0)

        contenders[name] = run
    if first is not None and workload.batch == 1:
        shape = [[(k, len(a)) for k, a in part.items()] for part in first]

        def make_containers(_: int) -> tuple[float, None, float, float]:
            start = time.perf_counter()
            for _ in range(workload.inner):
                containers(shape)
            return (time.perf_counter() - start) / workload.inner, None, 0.0, 0.0

        contenders["containers"] = make_containers

    # Round 0 warms every contender up; then the rounds alternate, the order rotating.
    names = list(contenders)
    for r in range(rounds + 1):
        order = names[r % len(names) :] + names[: r % len(names)]
        digests, edges = {}, {}
        for name in order:
            seconds, digest, faults, edges[name] = contenders[name](r)
            # The edges of every call of the round, not only the digested last one, must agree.
            digests[name] = (digest, edges[name]) if digest else None
            if r:
                row.times.setdefault(name, []).append(seconds)
                row.faults.setdefault(name, []).append(faults)
                if edges[name]:
                    row.per_edge.setdefault(name, []).append(seconds / edges[name])
                    row.edges_per_call.setdefault(name, []).append(edges[name])
        if r == 0 and expected is not None and digests["sorvane"][0] != expected:
            mismatch(f"the sorvane worker's first result differs on {workload.name!r}")
        for rival in ("package", "numpy", "old numpy"):
            if rival in digests and digests[rival] != digests["sorvane"]:
                mismatch(f"the {rival} rival differs from sorvane on {workload.name!r}, round {r}")
        if "reference" in digests and digests["reference"] != digests["sorvane"]:
            row.mismatches["reference"] += 1
    return row


def measure_memory(python: str, scale: float, name: str, seeds_file: Path, mode: str) -> dict:
    command = [python, str(HERE / "memory.py"), f"{scale:g}", name, str(seeds_file)]
    if mode != "sorvane":
        command.append(mode)
    # Peak memory is measured with the allocator as users have it, whatever --steady-malloc says.
    env = {k: v for k, v in os.environ.items() if k != "GLIBC_TUNABLES"}
    out = subprocess.run(
        command, check=True, capture_output=True, text=True, cwd=HERE.parent, env=env
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def scaling_table(scale: float, cores: list[int], batches: int) -> tuple[list[str], bool]:
    """batches/s and efficiency for 1, 2, 4, 8 spawn workers, with examples/parallel.py's pool
    over its own memory-mapped shop graph (its request mixes latest-k and random fan-outs)."""
    examples = HERE.parent / "examples"
    if not (examples / "parallel.py").exists():
        return ["scaling: examples/parallel.py is not on this branch; no scaling table"], True
    sys.path.insert(0, str(examples))
    import parallel

    sizes = [max(int(n * scale), 10) for n in (1_000_000, 200_000, 10_000_000, 2_000)]
    directory = G.RESULTS / f"parallel-graph-v{G.FORMAT}-scale{scale:g}"
    if not (directory / "manifest.json").exists():
        parallel.make_graph(*sizes).save(directory)
    batch_size = 1024
    expected = parallel.run_in_process(directory, batches, batch_size=batch_size, want_digest=True)
    lines = [
        f"scaling: examples/parallel.py, {sizes[0]:,} users, {sizes[2]:,} purchases, "
        f"{batches} batches of {batch_size} seeds, spawn workers pinned to cores {cores}",
        f"{'workers':>8} {'batches/s':>10} {'speed-up':>9} {'efficiency':>11}  results",
    ]
    base, ok = None, True
    for workers in (1, 2, 4, 8):
        digests, seconds = parallel.run_pool(
            directory, batches, workers, batch_size=batch_size, want_digest=True, cores=cores
        )
        rate = batches / seconds
        base = base or rate
        ok &= digests == expected
        same = "equal to in-process" if digests == expected else "DIFFER from in-process"
        speed_up = rate / base
        lines.append(
            f"{workers:>8} {rate:>10.1f} {speed_up:>8.2f}x {speed_up / workers:>10.2f}x  {same}"
        )
    return lines, ok


def fmt_pair(values: list[float] | None, unit: float, digits: int = 2) -> str:
    if not values:
        return "-"
    return f"{min(values) * unit:.{digits}f} / {statistics.median(values) * unit:.{digits}f}"


def ratio_pair(a: list[float] | None, b: list[float] | None) -> str:
    if not a or not b:
        return "-"
    return f"{min(a) / min(b):.2f} / {statistics.median(a) / statistics.median(b):.2f}"


def print_table(rows: list[Row], have_reference: bool, have_old: bool = False) -> list[str]:
    head = (
        f"{'workload':<30} {'edges/call':>10} {'sorvane ms':>17} {'ns/edge':>15} "
        f"{'NumPy ms':>17} {'ns/edge':>15} {'NumPy/sorvane':>13} "
        f"{'package ms':>17} {'NumPy/package':>13} {'sorvane/package':>15}"
    )
    if have_old:
        head += f" {'old NumPy ms':>17} {'old/sorvane':>13} {'NumPy/old':>13}"
    if have_reference:
        head += f" {'reference ms':>17} {'new/reference':>13} {'package/reference':>17}"
    lines = [head, "-" * len(head)]
    for row in rows:
        w, t = row.workload, row.times
        per_edge = 1e9 / row.edges if row.edges else None
        if w.kind == "construct":
            line = f"{w.name:<30} {'-':>10} {fmt_pair(t['sorvane'], 1e6, 1) + ' us':>17}"
            line += f" {'-':>15} {'-':>17} {'-':>15} {'-':>13} {'-':>17} {'-':>13} {'-':>15}"
        else:
            unit = 1e3
            digits = 3 if w.batch == 1 else 2
            line = f"{w.name:<30} {row.edges:>10,} {fmt_pair(t['sorvane'], unit, digits):>17}"
            line += f" {fmt_pair(t['sorvane'], per_edge, 1) if per_edge else '-':>15}"
            line += f" {fmt_pair(t.get('numpy'), unit):>17}"
            numpy_edge = fmt_pair(t.get("numpy"), per_edge, 1) if per_edge else "-"
            line += f" {numpy_edge:>15}"
            line += f" {ratio_pair(t.get('numpy'), t['sorvane']):>13}"
            line += f" {fmt_pair(t.get('package'), unit, digits):>17}"
            line += f" {ratio_pair(t.get('numpy'), t.get('package')):>13}"
            line += f" {ratio_pair(t['sorvane'], t.get('package')):>15}"
        if have_old:
            line += f" {fmt_pair(t.get('old numpy'), 1e3):>17}"
            line += f" {ratio_pair(t.get('old numpy'), t['sorvane']):>13}"
            line += f" {ratio_pair(t.get('numpy'), t.get('old numpy')):>13}"
        if have_reference:
            unit = 1e6 if w.kind == "construct" else 1e3
            suffix = " us" if w.kind == "construct" else ""
            digits = 3 if w.batch == 1 else 2
            line += f" {fmt_pair(t.get('reference'), unit, digits) + suffix:>17}"
            line += f" {ratio_pair(t['sorvane'], t.get('reference')):>13}"
            line += f" {ratio_pair(t.get('package'), t.get('reference')):>17}"
        lines.append(line)
    return lines


def faults_table(rows: list[Row]) -> list[str]:
    """Minor page faults per call (median): memory the call touched for the first time."""
    names = ("sorvane", "package", "numpy", "old numpy", "reference")
    sides = [s for s in names if any(s in r.faults for r in rows)]
    head = f"{'page faults per call (median)':<30}" + "".join(f" {s:>12}" for s in sides)
    lines = [head]
    for row in rows:
        if row.workload.kind == "construct":
            continue
        cells = [
            f"{statistics.median(row.faults[s]):>12,.0f}" if s in row.faults else f"{'-':>12}"
            for s in sides
        ]
        lines.append(f"{row.workload.name:<30} " + " ".join(cells))
    return lines


def curve_table(rows: list[Row], memory: dict[str, dict[str, dict]], rounds: int) -> list[str]:
    """ns per sampled edge (min / median over the rounds, each round's time over its own
    edges) and the peak extra memory of one call, per batch size."""
    sides = [s for s in ("sorvane", "reference") if s in rows[0].per_edge]
    base = next((r for r in rows if r.workload.batch == 1024), rows[0])
    base_min = min(base.per_edge["sorvane"])
    lines = [
        f"cost as the batch grows: {W.CURVE_NAME}, one core; "
        f"ns per sampled edge (min / median of {rounds} rounds) and peak extra memory of one "
        f"call, in a fresh process",
        f"{'seeds':>8} {'calls/round':>11} {'edges/call':>11}"
        + "".join(f" {s + ' ns/edge':>19}" for s in sides)
        + f" {'vs 1,024 seeds':>14}"
        + (f" {'new/reference':>13}" if "reference" in sides else "")
        + "".join(f" {s + ' peak MiB':>18}" for s in sides if s in memory)
        + (f" {'result MiB':>10} {'peak/result':>11}" if memory else ""),
    ]
    for row in rows:
        w, per_edge = row.workload, row.per_edge
        edges = statistics.median(row.edges_per_call["sorvane"])
        line = f"{w.batch:>8,} {w.inner:>11} {edges:>11,.0f}"
        line += "".join(f" {fmt_pair(per_edge.get(s), 1e9, 1):>19}" for s in sides)
        line += f" {min(per_edge['sorvane']) / base_min:>13.2f}x"
        if "reference" in sides:
            line += f" {ratio_pair(per_edge['sorvane'], per_edge['reference']):>13}"
        peaks = {s: memory[s][w.name] for s in sides if s in memory}
        line += "".join(f" {m['extra'] / 2**20:>18,.2f}" for m in peaks.values())
        if peaks:
            m = peaks["sorvane"]
            ratio = f"{m['extra'] / m['result']:.2f}x" if visible(m) else "-"
            line += f" {m['result'] / 2**20:>10,.2f} {ratio:>11}"
        lines.append(line)
    return lines


def curve_plot(rows: list[Row], memory: dict[str, dict[str, dict]], path: Path) -> bool:
    plt = pyplot()
    if plt is None:
        return False
    labels = {"sorvane": "sorvane", "reference": "sorvane, reference build"}
    sides = [s for s in labels if s in rows[0].per_edge]
    seeds = [r.workload.batch for r in rows]
    fig, (time_ax, memory_ax) = plt.subplots(1, 2, figsize=(11, 4.5))
    for i, side in enumerate(sides):
        best = [min(r.per_edge[side]) * 1e9 for r in rows]
        median = [statistics.median(r.per_edge[side]) * 1e9 for r in rows]
        time_ax.plot(seeds, best, "o-", color=f"C{i}", label=f"{labels[side]} (min)")
        time_ax.plot(seeds, median, "_", color="black", markersize=12,
                     label="median" if not i else None)  # fmt: skip
        for x, y in zip(seeds, best, strict=True):
            time_ax.annotate(f"{y:.0f}", (x, y), textcoords="offset points",
                             xytext=(0, 6 if i == 0 else -12), ha="center", fontsize=7,
                             color=f"C{i}")  # fmt: skip
        if side in memory:
            shown = [(r.workload.batch, memory[side][r.workload.name]) for r in rows]
            shown = [(x, m) for x, m in shown if visible(m)]
            memory_ax.plot([x for x, _ in shown], [per_edge(m, "extra") for _, m in shown], "o-",
                           color=f"C{i}", label=f"{labels[side]}: peak extra")  # fmt: skip
    if "sorvane" in memory:
        result = [per_edge(memory["sorvane"][r.workload.name], "result") for r in rows]
        memory_ax.plot(seeds, result, "k--", label="the result itself")
    time_ax.set_ylabel("ns per sampled edge (lower is faster)")
    memory_ax.set_ylabel("bytes per sampled edge, one call")
    for ax in (time_ax, memory_ax):
        ax.set_xscale("log", base=2)
        ax.set_xticks(seeds, [f"{n:,}" for n in seeds], fontsize=8)
        ax.set_xlabel("seeds per call")
        ax.set_ylim(bottom=0)
        ax.grid(alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle(f"{W.CURVE_NAME} as the batch grows, one core",
                 fontsize=10)  # fmt: skip
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def visible(measured: dict) -> bool:
    """Whether a call's memory shows in the resident set: a call whose result is below 1 MiB
    mostly reuses memory the process already holds, and its peak says little."""
    return measured["result"] >= 2**20


def per_edge(measured: dict, what: str) -> float:
    """Bytes per sampled edge of one measured call (memory.py's reply)."""
    return measured[what] / max(measured["edges"], 1)


def pyplot():
    """matplotlib's pyplot on a file-only backend, or None when it is missing."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("plot: matplotlib is not installed (pip install --group bench); no plot")
        return None
    return plt


def plot(rows: list[Row], path: Path, have_reference: bool, title: str) -> bool:
    plt = pyplot()
    if plt is None:
        return False
    shown = [r for r in rows if r.workload.kind == "sample" and r.edges and r.workload.batch > 1]
    sides = [("sorvane", "sorvane"), ("numpy", "NumPy (vectorised)")]
    if any("old numpy" in r.times for r in shown):
        sides.append(("old numpy", "NumPy, earlier rival"))
    if have_reference:
        sides.append(("reference", "sorvane, reference build"))
    fig, ax = plt.subplots(figsize=(10, 5.5))
    colours = {key: f"C{i}" for i, (key, _) in enumerate(sides)}
    x = np.arange(len(shown))
    width = 0.8 / len(sides)
    labelled = set()
    for j, r in enumerate(shown):
        present = [(key, label) for key, label in sides if key in r.times]
        for i, (key, label) in enumerate(present):
            where = j + (i - (len(present) - 1) / 2) * width  # the bars of a workload centred
            best = min(r.times[key]) * 1e9 / r.edges
            median = statistics.median(r.times[key]) * 1e9 / r.edges
            new = key not in labelled
            labelled.add(key)
            ax.bar(where, best, width, color=colours[key], label=f"{label} (min)" if new else None)
            ax.scatter(where, median, color="black", marker="_", s=120, zorder=3,
                       label="median" if not j and not i else None)  # fmt: skip
            ax.annotate(f"{best:.0f}", (where, best), ha="center", va="bottom", fontsize=8)
    ax.set_xticks(x, [f"{r.workload.name}\n{r.edges:,} edges" for r in shown], fontsize=8)
    ax.set_ylabel("ns per sampled edge (lower is faster)")
    ax.set_title(title, fontsize=10)
    ax.legend(fontsize=8)
    ax.grid(axis="y", alpha=0.3)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="graph size (1 = 10M events)")
    parser.add_argument("--rounds", type=int, default=40, help="timed rounds per workload")
    parser.add_argument(
        "--cpu", type=int, help="core to pin to (default: the last one allowed); -1: none"
    )
    parser.add_argument("--reference-python", help="interpreter of a venv with another build")
    parser.add_argument(
        "--old-rival",
        metavar="PATH",
        help="a file with another NumpyRival (e.g. an earlier bench/numpy_rival.py), also timed",
    )
    parser.add_argument("--no-secondary", action="store_true", help="skip the secondary cases")
    parser.add_argument(
        "--only",
        action="append",
        metavar="TEXT",
        help="run only the table's workloads whose name contains TEXT (repeatable)",
    )
    parser.add_argument(
        "--reference-package",
        action="store_true",
        help="the reference build samples with its package's sampler (package/reference then "
        "compares the two builds' package samplers)",
    )
    parser.add_argument("--no-memory", action="store_true", help="skip the memory measurement")
    parser.add_argument("--no-scaling", action="store_true", help="skip the scaling table")
    parser.add_argument(
        "--by-hop", action="store_true", help="also time the requests cut to 1 and 2 hops"
    )
    parser.add_argument("--no-curve", action="store_true", help="skip the cost as the batch grows")
    parser.add_argument(
        "--curve-rounds", type=int, default=10, help="timed rounds per batch size (default 10)"
    )
    parser.add_argument(
        "--scaling-cores",
        help="cores for the scaling workers, as 7-14 or 3,4 (default: the allowed ones but --cpu)",
    )
    parser.add_argument("--scaling-batches", type=int, default=320, help="batches per count")
    parser.add_argument(
        "--steady-malloc",
        action="store_true",
        help="rerun with glibc malloc keeping freed memory (fewer page faults; see README)",
    )
    args = parser.parse_args()
    # The workers start in the repository root; a relative path means the caller's.
    if args.reference_python:
        args.reference_python = os.path.abspath(args.reference_python)
    if args.old_rival:
        args.old_rival = os.path.abspath(args.old_rival)
    if args.steady_malloc and os.environ.get("GLIBC_TUNABLES") != STEADY_MALLOC:
        os.environ["GLIBC_TUNABLES"] = STEADY_MALLOC  # read by glibc at start-up only
        os.execv(sys.executable, [sys.executable, *sys.argv])

    if args.cpu is None:
        args.cpu = cores.last()
    scaling_cores = (
        cores.parse(args.scaling_cores) if args.scaling_cores else cores.others(args.cpu)
    )
    if args.cpu >= 0:
        os.sched_setaffinity(0, {args.cpu})  # inherited by the worker and memory processes
    pinned = f"pinned to CPU {args.cpu}" if args.cpu >= 0 else "not pinned"
    print(
        f"sorvane benchmark, scale {args.scale:g}: Python {platform.python_version()}, "
        f"NumPy {np.__version__}, {os.cpu_count()} CPUs, {pinned}, {args.rounds} rounds\n"
        f"malloc: {'GLIBC_TUNABLES=' + STEADY_MALLOC if args.steady_malloc else 'default'}\n"
        f"sorvane: {sorvane.__file__}",
        flush=True,
    )

    start = time.perf_counter()
    local = W.Runner(args.scale, mmap=True)  # the workers hold the timed copies
    relational = local.graph("relational")
    degree = {k: np.diff(c) for k, c in relational.colptr.items()}
    print(
        f"graph: {len(relational.node_time['users']):,} users, "
        f"{len(relational.node_time['items']):,} items, "
        f"{len(relational.node_time['transactions']):,} transactions, "
        f"{relational.num_entries:,} CSC entries; max transactions per item "
        f"{degree[G.ITEM_TRANSACTIONS].max():,}, per user {degree[G.USER_TRANSACTIONS].max():,}; "
        f"ready in {time.perf_counter() - start:.1f} s\n"
        f"hub cases: one item with {G.hub_degree(args.scale):,} neighbours, one with 50,000",
        flush=True,
    )

    if args.reference_python:
        reference = Worker("reference", args.reference_python, args.scale)
        reference.close()
        print(f"reference: {reference.info['sorvane']}", flush=True)
    have_reference = bool(args.reference_python)

    rows = []
    chosen = [
        w
        for w in W.WORKLOADS + (W.BY_HOP if args.by_hop else [])
        if not (args.no_secondary and w.secondary)
        and (not args.only or any(text in w.name for text in args.only))
    ]
    for workload in chosen:
        with workers_for(workload, args) as workers:
            rows.append(run_workload(workload, local, workers, args.rounds))
        print(f"  done: {workload.name}", file=sys.stderr, flush=True)
    curve = []
    if not args.no_curve:
        for workload in W.CURVE:
            with workers_for(workload, args) as workers:
                curve.append(run_workload(workload, local, workers, args.curve_rounds))
            print(f"  done: {workload.name}", file=sys.stderr, flush=True)

    lines = ["", *print_table(rows, have_reference, bool(args.old_rival))]
    by_name = {r.workload.name: r for r in rows}
    lines.append("")
    single = next((r for r in rows if r.workload.batch == 1), None)
    if single is not None:
        call_min, box_min = min(single.times["sorvane"]), min(single.times["containers"])
        lines.append(
            f"1-seed call: {call_min * 1e6:.1f} us (min) vs {box_min * 1e6:.1f} us to create its "
            f"6 result dicts of {single.arrays} arrays "
            f"from Python: {call_min / box_min:.1f}x"
        )
        if "reference" in single.times:
            ref_min = min(single.times["reference"])
            lines.append(f"  reference build: {ref_min * 1e6:.1f} us, {ref_min / box_min:.1f}x")

    memory = {}
    name = "latest-k [64, 64, 64]"
    if not args.no_memory and name in by_name:
        seeds_file = W.seeds_path(args.scale, name)
        sides = [("sorvane", sys.executable, "sorvane"), ("NumPy", sys.executable, "numpy")]
        if args.old_rival:
            sides.append(("old NumPy", sys.executable, f"numpy={args.old_rival}"))
        if args.reference_python:
            sides.append(("reference", args.reference_python, "sorvane"))
        for label, python, mode in sides:
            m = measure_memory(python, args.scale, name, seeds_file, mode)
            memory[label] = m
            lines.append(
                f"peak extra memory of one {name} call, {label}: {m['extra'] / 2**20:.1f} MiB "
                f"for a {m['result'] / 2**20:.1f} MiB result ({m['extra'] / m['result']:.1f}x)"
            )

    lines.append("")
    lines.extend(faults_table(rows))
    lines.append("")
    curve_memory: dict[str, dict[str, dict]] = {}
    if curve:
        builds = {"sorvane": sys.executable}
        if args.reference_python:
            builds["reference"] = args.reference_python
        if not args.no_memory:
            for side, python in builds.items():
                curve_memory[side] = {
                    r.workload.name: measure_memory(
                        python, args.scale, r.workload.name,
                        W.seeds_path(args.scale, r.workload.name), "sorvane",
                    )
                    for r in curve
                }  # fmt: skip
        lines.extend(curve_table(curve, curve_memory, args.curve_rounds))
        lines.append("")
    scaling_ok = True
    if not args.no_scaling:
        scaling, scaling_ok = scaling_table(args.scale, scaling_cores, args.scaling_batches)
        lines.extend(scaling)
    mismatched = {r.workload.name: r.mismatches["reference"] for r in rows + curve}
    mismatched = {k: v for k, v in mismatched.items() if v}
    if have_reference:
        if mismatched:
            lines.append(f"RESULTS DIFFER from the reference build (rounds): {mismatched}")
        else:
            lines.append("results: identical to the reference build on every round")
    rivals = "the NumPy rivals" if args.old_rival else "the NumPy rival"
    lines.append(f"results: {rivals} identical to sorvane on every round")
    failed = bool(mismatched) or not scaling_ok
    print("\n".join(lines), flush=True)

    G.RESULTS.mkdir(parents=True, exist_ok=True)
    tag = f"scale{args.scale:g}" + ("-steady" if args.steady_malloc else "")
    (G.RESULTS / f"table-{tag}.txt").write_text("\n".join(lines) + "\n")
    summary = {
        "scale": args.scale,
        "rounds": args.rounds,
        "cpu": args.cpu,
        "workloads": {
            name: {"edges": r.edges, "seconds": r.times, "faults": r.faults}
            for name, r in by_name.items()
        },
        "memory": memory,
        "curve": {
            r.workload.name: {
                "seeds": r.workload.batch,
                "calls_per_round": r.workload.inner,
                "edges_per_call": r.edges_per_call,
                "seconds": r.times,
                "seconds_per_edge": r.per_edge,
                "memory": {side: m[r.workload.name] for side, m in curve_memory.items()},
            }
            for r in curve
        },
        "reference_mismatches": mismatched,
    }
    (G.RESULTS / f"results-{tag}.json").write_text(json.dumps(summary, indent=1))
    title = (
        f"ns per sampled edge, {len(relational.node_time['transactions']):,} transactions, "
        f"1024 seeds, one core (bars: min of {args.rounds} rounds; ticks: median)"
    )
    png = G.RESULTS / f"plot-{tag}.png"
    if plot(rows, png, have_reference, title):
        print(f"plot: {png}")
        if args.scale == 1.0 and not args.steady_malloc:
            (HERE / "plot.png").write_bytes(png.read_bytes())
            print(f"plot: {HERE / 'plot.png'}")
    png = G.RESULTS / f"curve-{tag}.png"
    if curve and curve_plot(curve, curve_memory, png):
        print(f"plot: {png}")
        if args.scale == 1.0 and not args.steady_malloc:
            (HERE / "curve.png").write_bytes(png.read_bytes())
            print(f"plot: {HERE / 'curve.png'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
