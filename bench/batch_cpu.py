"""A batch's thread CPU in one process, this build against another: the loader's workload
(``loader.py``: 1024 seed users, ``[15, 10, 5]`` latest-k, 32 float32 features per node) without
a DataLoader, ``dataset[epoch, i]`` timed by the thread's clock, fresh batches.

Both builds read the very same files: the reference gets a directory of hard links to this
build's graph files with a manifest that lists only the arrays it knows (a build before the
package's own sampler refuses a manifest with neighbour times in edge order), so the page cache
serves both from the same pages; whether it holds a file in huge folios changes a batch's CPU
more than most changes do. A reference that reads an older directory format than this build
writes builds the same graph itself instead (``--reference-graph-dir``): the same data, in files
and pages of its own. Each run is a fresh process, the builds alternating; min and median per
run.

    python bench/batch_cpu.py --reference-python /tmp/reference/.venv/bin/python
    python bench/batch_cpu.py --reference-python OLD --reference-graph-dir /tmp/old-graph
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import cores
import loader

HERE = Path(__file__).resolve()


def one_run(graph_dir: Path, epoch: int, batches: int) -> dict:
    graph = loader.build_graph(1.0, graph_dir)
    dataset = loader.make_dataset(graph, 1024, share=False)
    for i in range(5):
        dataset[0, i]  # the sampler made, the heap grown
    spent = []
    for i in range(batches):
        start = time.thread_time()
        dataset[epoch, i]
        spent.append(time.thread_time() - start)
    return {"min": min(spent), "median": statistics.median(spent)}


def linked_for_reference(graph_dir: Path, target: Path) -> Path:
    """``graph_dir`` again, its files hard-linked, under a manifest without the arrays that only
    this build's package stores."""
    from sorvane_data._graph.writer import sealed_text

    manifest = json.loads((graph_dir / "manifest.json").read_text())
    manifest["arrays"] = [e for e in manifest["arrays"] if e["kind"] != "edge_time"]
    for extra in ("identity_colptr", "crc32"):
        manifest.pop(extra, None)
    target.mkdir(parents=True, exist_ok=True)
    for entry in manifest["arrays"]:
        if not (target / entry["file"]).exists():
            os.link(graph_dir / entry["file"], target / entry["file"])
    (target / "manifest.json").write_bytes(sealed_text(manifest))
    return target


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reference-python", help="the interpreter of the other build's venv")
    parser.add_argument("--graph-dir", type=Path, default=loader.RESULTS / "loader-graph-scale1")
    parser.add_argument("--runs", type=int, default=4, help="runs per build")
    parser.add_argument("--batches", type=int, default=60, help="batches per run")
    parser.add_argument(
        "--cpu",
        type=int,
        default=cores.last(),
        help="core to pin to (default: the last one allowed)",
    )
    parser.add_argument(
        "--same-graph",
        action="store_true",
        help="the reference reads the graph directory itself (a build that knows its arrays)",
    )
    parser.add_argument(
        "--reference-graph-dir",
        type=Path,
        help="the reference builds the same graph itself there (a build that reads an older "
        "graph directory format than this one writes)",
    )
    parser.add_argument("--one", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(one_run(Path(args.one[0]), int(args.one[1]), int(args.one[2]))))
        return 0
    if not args.reference_python:
        parser.error("--reference-python is needed")
    loader.build_graph(1.0, args.graph_dir)
    if args.reference_graph_dir:
        linked = args.reference_graph_dir
    elif args.same_graph:
        linked = args.graph_dir
    else:
        linked = linked_for_reference(
            args.graph_dir, args.graph_dir.with_name("batch-cpu-reference")
        )
    builds = {
        "this build": (sys.executable, args.graph_dir),
        "reference": (args.reference_python, linked),
    }
    measured: dict[str, list[dict]] = {name: [] for name in builds}
    for run in range(args.runs):
        order = list(builds) if run % 2 == 0 else list(builds)[::-1]
        for name in order:
            python, directory = builds[name]
            command = ["taskset", "-c", str(args.cpu), python, str(HERE)]
            command += ["--one", str(directory), str(run + 1), str(args.batches)]
            out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
            measured[name].append(json.loads(out.strip().splitlines()[-1]))
    print(f"{'build':<12} {'ms per batch, min / median of the runs':>40}")
    for name, runs in measured.items():
        best = min(r["min"] for r in runs) * 1e3
        median = statistics.median(r["median"] for r in runs) * 1e3
        print(f"{name:<12} {best:>26.2f} / {median:.2f}")
    new, old = measured["this build"], measured["reference"]
    ratio_min = min(r["min"] for r in new) / min(r["min"] for r in old)
    ratio_median = statistics.median(r["median"] for r in new) / statistics.median(
        r["median"] for r in old
    )
    print(f"this build / reference: {ratio_min:.2f} / {ratio_median:.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
