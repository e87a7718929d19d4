"""Batches through torch's DataLoader: how many per second reach the training loop, by workers.

The workload: 1024 seed users per batch, ``[15, 10, 5]`` latest-k over every edge type of the
benchmark's graph shape (1,000,000 users, 100,000 items, 10,000,000 transactions at scale 1), 32
float32 features per node gathered for every node type; spawn workers over the graph directory,
a sampler per batch. The training loop only takes each batch (``to_torch()``) and drops it.

Contenders, each at 0 / 1 / 2 / 4 / 8 workers:

- ``shared``: ``BatchDataset`` as it is, which hands batches over in a ring of shared buffers;
- ``tensors``: the same batches turned into tensors in the worker (``share=False`` and
  ``to_torch()`` there), so torch's own per-tensor sharing hands them over;
- ``trivial``: a dataset whose items are ints, the DataLoader's own ceiling on this machine.

Alternating rounds (every contender and worker count once per round), best and median rates.
Every worker count's batches are checked equal to the same batches sampled in-process. Where
the time goes: CPU time and minor page faults per batch, of the training process and (summed) of
the workers, from ``getrusage`` (the workers' count once they have exited); in the workers, the
CPU of the sampler's calls, of the rest of each item (the gathers and the packing into the
shared buffer) and of the worker's loop around the items (its queues and pickling), each from
the thread's own clock.

``--reference-python PATH`` also measures a worker's CPU per batch of another build (its
interpreter and its ``sorvane_data``) against this one: one worker, each run a fresh process,
the two builds alternating, min and median. Both should read the same graph files (``--graph-dir``
a directory both can open; ``--reference-graph-dir`` otherwise): whether the page cache holds a
file in huge folios changes a batch's CPU more than most changes do.

    python bench/loader.py                        # scale 1, about 10 minutes with the build
    python bench/loader.py --scale 0.1 --rounds 2 # a quick run
    python bench/loader.py --workers 1 --contenders shared --rounds 0 --no-check \
        --cpu-rounds 8 --graph-dir DIR --reference-python REF_PYTHON
"""

import argparse
import hashlib
import json
import os
import platform
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

RESULTS = Path(__file__).resolve().parent / "results"
DAY = 86_400
YEAR = 365 * DAY
FEATURES = 32
FANOUT = [15, 10, 5]
LABELS = {"shared": "shared buffers", "tensors": "torch's tensor sharing"}


def build_graph(scale: float, directory: Path):
    """The benchmark's graph shape through the tables package, saved to ``directory`` once."""
    import sorvane_data as sd

    if (directory / "manifest.json").is_file():
        return sd.open(directory)
    rng = np.random.default_rng(2026)
    num_users = max(int(1_000_000 * scale), 10)
    num_items = max(int(100_000 * scale), 10)
    num_tx = max(int(10_000_000 * scale), 100)

    def features(n: int) -> dict[str, np.ndarray]:
        return {f"f{j}": rng.random(n, dtype=np.float32) for j in range(FEATURES)}

    tx_time = np.sort(rng.integers(30 * DAY, YEAR, num_tx, dtype=np.int64))
    db = sd.Database(time_unit="s")
    db.add_table(
        "users",
        {"signup": rng.integers(0, 30 * DAY, num_users), **features(num_users)},
        time_column="signup",
        features=[f"f{j}" for j in range(FEATURES)],
    )
    db.add_table(
        "items",
        {"listed": rng.integers(0, 30 * DAY, num_items), **features(num_items)},
        time_column="listed",
        features=[f"f{j}" for j in range(FEATURES)],
    )
    item_weight = np.cumsum(np.arange(1, num_items + 1, dtype=np.float64) ** -1.3)
    items = np.searchsorted(item_weight, rng.random(num_tx) * item_weight[-1], side="right")
    db.add_table(
        "transactions",
        {
            "user": rng.integers(0, num_users, num_tx),
            "item": rng.permutation(num_items)[np.minimum(items, num_items - 1)],
            "ts": tx_time,
            **features(num_tx),
        },
        foreign_keys={"user": "users", "item": "items"},
        time_column="ts",
        features=[f"f{j}" for j in range(FEATURES)],
    )
    graph = db.build_graph()
    del db
    return graph.save(directory)


def make_dataset(graph, batch_size: int, share: bool = True):
    import sorvane_data as sd

    users = graph.num_nodes["users"]
    rng = np.random.default_rng(7)
    return sd.BatchDataset(
        graph,
        "users",
        batch_size=batch_size,
        index=np.arange(users),
        time=rng.integers(YEAR // 4, YEAR, users),
        num_neighbors=FANOUT,
        seed=1,
        share=share,
    )


def _batch_dataset_type():
    import sorvane_data as sd

    return sd.BatchDataset


class TensorItems:
    """Batches as tensors made in the worker: torch's own sharing carries them over."""

    def __init__(self, dataset) -> None:
        self.dataset = dataset

    def __len__(self) -> int:
        return len(self.dataset)

    def __getitem__(self, i: int):
        return self.dataset[i].to_torch()


# What a worker's items spent, by the thread's clock; written with the worker's usage at exit.
_WORKER_CLOCK = {"items": 0, "item_s": 0.0, "sample_s": 0.0}


class _TimedSampler:
    def __init__(self, sampler) -> None:
        self._sampler = sampler

    def sample(self, *args, **kwargs):
        start = time.thread_time()
        try:
            return self._sampler.sample(*args, **kwargs)
        finally:
            _WORKER_CLOCK["sample_s"] += time.thread_time() - start


def _clock_the_sampler() -> None:
    """Wraps ``Graph.sampler`` in this process so that the samplers it makes time their calls."""
    import sorvane_data as sd

    made = sd.Graph.sampler
    if getattr(made, "clocked", False):
        return

    def sampler(self, *args, **kwargs):
        return _TimedSampler(made(self, *args, **kwargs))

    sampler.clocked = True
    sd.Graph.sampler = sampler


class TimedItems:
    """The dataset's batches as they are, each item's CPU and its sampler's counted by the
    thread's clock of the process that samples it."""

    def __init__(self, dataset) -> None:
        self.dataset = dataset

    def __len__(self) -> int:
        return len(self.dataset)

    def __getitem__(self, i: int):
        _clock_the_sampler()
        start = time.thread_time()
        batch = self.dataset[i]
        _WORKER_CLOCK["item_s"] += time.thread_time() - start
        _WORKER_CLOCK["items"] += 1
        return batch


class TrivialItems:
    def __init__(self, n: int) -> None:
        self.n = n

    def __len__(self) -> int:
        return self.n

    def __getitem__(self, i: int) -> int:
        return i


def digest(batch) -> str:
    h = hashlib.sha256()
    for path, array in batch.arrays():
        array = np.ascontiguousarray(np.asarray(array))
        h.update(f"{path}:{array.dtype.str}:{array.shape};".encode())
        h.update(array.tobytes())
    return h.hexdigest()


def _own_usage() -> tuple[float, int]:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime, usage.ru_minflt


class WorkerUsage:
    """A worker_init_fn that writes the worker's CPU time and minor faults when it starts work
    and when it exits, so a run counts the workers' steady state without their start-up."""

    def __init__(self, directory: str) -> None:
        self.directory = directory

    def __call__(self, worker_id: int) -> None:
        from multiprocessing import util

        path = Path(self.directory) / f"worker-{os.getpid()}.json"
        start = _own_usage()
        util.Finalize(None, _write_usage, args=(path, start), exitpriority=100)


def _write_usage(path: Path, start: tuple[float, int]) -> None:
    end = _own_usage()
    path.write_text(json.dumps([end[0] - start[0], end[1] - start[1], _WORKER_CLOCK]))


def run(dataset, workers: int, num_batches: int, skip: int) -> dict:
    """Iterates ``num_batches`` items; the rate counts those after the first ``skip`` (the
    workers' first batches), the usage covers the whole run but the workers' start-up."""
    import tempfile

    from torch.utils.data import DataLoader

    num_batches = min(num_batches, len(dataset))
    with tempfile.TemporaryDirectory() as scratch:
        loader = DataLoader(
            dataset,
            batch_size=None,
            shuffle=False,
            num_workers=workers,
            multiprocessing_context="spawn" if workers else None,
            worker_init_fn=WorkerUsage(scratch) if workers else None,
        )
        before = _own_usage()
        start = None
        convert = isinstance(dataset, _batch_dataset_type() | TimedItems)
        for count, item in enumerate(loader, start=1):
            if convert:
                item = item.to_torch()
            del item
            if count == skip:
                start = time.perf_counter()
            if count == num_batches:
                # Before the loop ends: leaving it drops the iterator, which joins the workers.
                seconds = time.perf_counter() - start
                main_cpu, main_faults = (b - a for a, b in zip(before, _own_usage(), strict=True))
                break
        del loader  # joins the workers, which write their usage as they exit
        workers_usage = [json.loads(p.read_text()) for p in Path(scratch).glob("worker-*.json")]
    # The workers may sample a few batches beyond the last one taken (their prefetch): the
    # split is per item they sampled (only for datasets that clock their items), the totals
    # per batch taken.
    items = sum(u[2]["items"] for u in workers_usage)
    worker_cpu = 1e3 * sum(u[0] for u in workers_usage)
    split = {"worker_sample_ms": np.nan, "worker_assembly_ms": np.nan, "worker_loop_ms": np.nan}
    if items:
        sample, item = (
            1e3 * sum(u[2][f"{key}_s"] for u in workers_usage) / items for key in ("sample", "item")
        )
        split = {
            "worker_sample_ms": sample,
            "worker_assembly_ms": item - sample,
            "worker_loop_ms": worker_cpu / items - item,
        }
    return {
        "rate": (num_batches - skip) / seconds,
        "main_cpu_ms": 1e3 * main_cpu / num_batches,
        "main_faults": main_faults / num_batches,
        "worker_cpu_ms": worker_cpu / num_batches,
        "worker_faults": sum(u[1] for u in workers_usage) / num_batches,
        **split,
    }


def check(dataset, workers: int, num_batches: int) -> bool:
    from torch.utils.data import DataLoader

    loader = DataLoader(
        dataset,
        batch_size=None,
        num_workers=workers,
        multiprocessing_context="spawn" if workers else None,
    )
    got = []
    for i, batch in enumerate(loader):
        got.append(digest(batch))
        if i + 1 == num_batches:
            break
    return got == [digest(dataset.batch(i)) for i in range(num_batches)]


def in_process_times(dataset, count: int) -> dict:
    """Per batch in one process: the sampling alone, and sampling with the gathers."""
    state = dataset._here()
    sample, whole = [], []
    for i in (j % (dataset.num_batches - 1) for j in range(count)):
        start = time.perf_counter()
        dataset.batch(i)
        whole.append(time.perf_counter() - start)
        start = time.perf_counter()
        sampler = dataset._sampler(state, dataset._contents(), 0, i)  # the one the batch used
        rows = np.arange(i * dataset.batch_size, (i + 1) * dataset.batch_size)
        sampler.sample(
            dataset.request.num_neighbors,
            dataset.request.sampling_time_offsets,
            "users",
            dataset.seed_node[rows],
            dataset.seed_time[rows],
        )
        sample.append(time.perf_counter() - start)
    return {"sample_ms": 1e3 * min(sample), "batch_ms": 1e3 * min(whole)}


def assembly_split(dataset, count: int) -> dict:
    """Per batch in one process, as a worker makes it (into a shared buffer): the sampler's
    call, the filling of the buffer (the gathers of rows of the graph's arrays, the ages and the
    sampler's arrays copied in: one compiled call) and the packing (the batch's parts made, a
    buffer taken), by the thread's clock; ms, min / median. Reads this package's private steps
    of a batch."""
    from sorvane_data._batches import assembly

    _clock_the_sampler()
    state = dataset._here()
    spent: dict[str, list[float]] = {"sample": [], "gathers": [], "packing": [], "batch": []}
    clock = {"gathers": 0.0}
    fill_parts = assembly.fill_parts

    def timed_fill(parts, arrays) -> None:
        start = time.thread_time()
        fill_parts(parts, arrays)
        clock["gathers"] += time.thread_time() - start

    assembly.fill_parts = timed_fill
    try:
        for i in range(count + 10):
            index = i % dataset.num_batches
            clock["gathers"] = 0.0
            sampled_before = _WORKER_CLOCK["sample_s"]
            start = time.thread_time()
            contents = dataset._contents()
            parts = dataset._parts(state, contents, 0, index)
            batch = assembly.in_buffer(state, state.graph, contents, 0, index, parts)
            whole = time.thread_time() - start
            del batch
            for buffer in state.ring()._buffers:  # what the receiver does when it drops a batch
                buffer.state.array[0] = 0
            if i < 10:
                continue
            sample = _WORKER_CLOCK["sample_s"] - sampled_before
            spent["sample"].append(sample)
            spent["gathers"].append(clock["gathers"])
            spent["packing"].append(whole - sample - clock["gathers"])
            spent["batch"].append(whole)
    finally:
        assembly.fill_parts = fill_parts
    return {k: f"{1e3 * min(v):.2f} / {1e3 * np.median(v):.2f}" for k, v in spent.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--workers", default="0,1,2,4,8")
    parser.add_argument("--batches", type=int, default=300, help="batches per run")
    parser.add_argument("--batch-size", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--contenders", default="shared,tensors,trivial")
    parser.add_argument("--no-check", action="store_true")
    parser.add_argument("--graph-dir", type=Path, help="default: under bench/results")
    parser.add_argument("--reference-python", help="also a worker's CPU against this build")
    parser.add_argument("--reference-graph-dir", type=Path, help="the reference build's graph")
    parser.add_argument("--cpu-rounds", type=int, default=6, help="runs per build, alternating")
    parser.add_argument("--one-worker-run", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    worker_counts = [int(w) for w in args.workers.split(",")]
    contenders = args.contenders.split(",")
    RESULTS.mkdir(exist_ok=True)
    graph_dir = args.graph_dir or RESULTS / f"loader-graph-scale{args.scale:g}"
    if args.one_worker_run:
        graph = build_graph(args.scale, graph_dir)
        result = run(TimedItems(make_dataset(graph, args.batch_size)), 1, args.batches, 10)
        print(json.dumps(result))
        return 0

    start = time.perf_counter()
    graph = build_graph(args.scale, graph_dir)
    print(f"graph: {graph!r}, ready in {time.perf_counter() - start:.1f} s")
    _clock_the_sampler()  # before the first batch: a dataset may keep the sampler it makes
    shared = make_dataset(graph, args.batch_size)
    _clock_the_sampler()  # before the first batch: a dataset may keep the sampler it makes
    nbytes = sum(np.asarray(a).nbytes for _, a in shared.batch(0).arrays())
    print(
        f"batch: {args.batch_size} seeds, {FANOUT} latest-k, {FEATURES} float32 features per "
        f"node, {nbytes / 2**20:.1f} MiB; cores {sorted(os.sched_getaffinity(0))}"
    )
    print("in-process, best of 20:", in_process_times(shared, 20))
    print("in-process, the batch's parts (ms, min / median of 100):", assembly_split(shared, 100))
    datasets = {
        "shared": TimedItems(shared),
        "tensors": TensorItems(make_dataset(graph, args.batch_size, share=False)),
        "trivial": TrivialItems(10**9),
    }
    if not args.no_check:
        for workers in worker_counts:
            ok = check(shared, workers, max(3 * workers, 6))
            print(f"check {workers} workers: {'equal to in-process' if ok else 'DIFFERENT'}")
            if not ok:
                return 1
    cpu_table = against_reference(args, graph_dir) if args.reference_python else ""
    print(cpu_table)

    measured: dict[str, dict[int, list[dict]]] = {
        c: {w: [] for w in worker_counts} for c in contenders
    }
    for round_ in range(args.rounds):
        for contender in (
            contenders[round_ % len(contenders) :] + contenders[: round_ % len(contenders)]
        ):
            for workers in worker_counts:
                num = args.batches if contender != "trivial" else 20 * args.batches
                skip = max(10, 3 * workers) if contender != "trivial" else 200
                result = run(datasets[contender], workers, num, skip)
                measured[contender][workers].append(result)
                print(f"round {round_} {contender:>8} {workers} workers: {result['rate']:8.0f}/s")
    table = report(measured, worker_counts) + ("\n" + cpu_table if cpu_table else "")
    print(table)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    (RESULTS / f"loader-{stamp}.json").write_text(
        json.dumps(
            {
                "args": {k: str(v) for k, v in vars(args).items()},
                "host": platform.node(),
                "measured": measured,
            },
            indent=1,
        )
    )
    (RESULTS / f"loader-table-{stamp}.txt").write_text(table)
    if args.rounds == 0:
        return 0
    plot(measured, worker_counts, RESULTS / f"loader-plot-{stamp}.png")
    if args.scale == 1.0:
        plot(measured, worker_counts, Path(__file__).resolve().parent / "loader.png")
    return 0


def one_worker_run(python: str, graph_dir: Path, args) -> dict:
    """One run of one worker in a fresh process of ``python`` (its own ``sorvane_data``)."""
    command = [python, __file__, "--one-worker-run", "--graph-dir", str(graph_dir)]
    command += ["--scale", str(args.scale), "--batches", str(args.batches)]
    command += ["--batch-size", str(args.batch_size)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def against_reference(args, graph_dir: Path) -> str:
    """A worker's CPU per batch, this build against the reference, in alternating runs."""
    builds = {
        "this build": (sys.executable, graph_dir),
        "reference": (args.reference_python, args.reference_graph_dir or graph_dir),
    }
    runs: dict[str, list[dict]] = {name: [] for name in builds}
    for round_ in range(args.cpu_rounds):
        for name in list(builds)[round_ % 2 :] + list(builds)[: round_ % 2]:
            runs[name].append(one_worker_run(*builds[name], args))
            print(f"cpu round {round_} {name:>10}: {runs[name][-1]['worker_cpu_ms']:.2f} ms")
    keys = {
        "worker_cpu_ms": "worker CPU",
        "worker_sample_ms": "sampling",
        "worker_assembly_ms": "gathers and packing",
        "worker_loop_ms": "worker loop",
    }
    lines = [
        f"A worker's CPU per batch (ms, min / median of {args.cpu_rounds} runs of "
        f"{args.batches} batches, 1 worker), this build against {args.reference_python}:",
        "",
        "| | " + " | ".join(keys.values()) + " |",
        "|---|" + "---|" * len(keys),
    ]
    for name, results in runs.items():
        cells = [
            f"{min(r[k] for r in results):.2f} / {np.median([r[k] for r in results]):.2f}"
            for k in keys
        ]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    ratios = []
    for k in keys:
        new = [r[k] for r in runs["this build"]]
        old = [r[k] for r in runs["reference"]]
        ratio = (min(new) / min(old), np.median(new) / np.median(old)) if min(old) > 0 else None
        ratios.append(f"{ratio[0]:.2f} / {ratio[1]:.2f}" if ratio else "-")
    lines.append("| this / reference | " + " | ".join(ratios) + " |")
    return "\n".join(lines) + "\n"


def report(measured, worker_counts) -> str:
    lines = [
        "| contender | workers | batches/s best | median | of 0 workers (median) "
        "| main ms CPU / faults per batch | workers ms CPU / faults per batch "
        "| workers: sampling / gathers and packing / loop, ms per batch |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for contender, by_workers in measured.items():
        if not by_workers[worker_counts[0]]:
            continue
        base = np.median([r["rate"] for r in by_workers[worker_counts[0]]])
        for workers, results in by_workers.items():
            rates = [r["rate"] for r in results]

            def med(key: str, results=results) -> float:
                return float(np.median([r[key] for r in results]))

            lines.append(
                f"| {contender} | {workers} | {max(rates):,.0f} | {np.median(rates):,.0f} | "
                f"{np.median(rates) / base:.2f}x | {med('main_cpu_ms'):.2f} / "
                f"{med('main_faults'):,.0f} | {med('worker_cpu_ms'):.2f} / "
                f"{med('worker_faults'):,.0f} | {med('worker_sample_ms'):.2f} / "
                f"{med('worker_assembly_ms'):.2f} / {med('worker_loop_ms'):.2f} |"
            )
    return "\n".join(lines) + "\n"


def plot(measured, worker_counts, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 4))
    for contender, by_workers in measured.items():
        if contender == "trivial":
            continue
        medians = [np.median([r["rate"] for r in by_workers[w]]) for w in worker_counts]
        best = [max(r["rate"] for r in by_workers[w]) for w in worker_counts]
        label = LABELS.get(contender, contender)
        ax.plot(worker_counts, medians, marker="o", label=f"{label}: median, best dotted")
        ax.plot(worker_counts, best, linestyle=":", color=ax.lines[-1].get_color())
    if "trivial" in measured:
        ceiling = [np.median([r["rate"] for r in measured["trivial"][w]]) for w in worker_counts]
        ax.plot(worker_counts, ceiling, color="grey", linestyle="--", label="trivial items")
    ax.set_yscale("log")
    ax.set_xlabel("DataLoader workers")
    ax.set_ylabel("batches per second")
    ax.set_xticks(worker_counts)
    ax.legend()
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=120)


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    sys.exit(main())
