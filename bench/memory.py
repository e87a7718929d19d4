"""Peak extra memory of one sample call (a workload's first batch), in a process of its own.

    python bench/memory.py SCALE WORKLOAD SEEDS.npz [numpy|numpy=PATH]

After the graph is loaded and the sampler built, the peak resident set size is reset (writing
``5`` to /proc/self/clear_refs), one call runs, and the peak (VmHWM) minus the resident set size
before the call is the extra memory the call needed, its result included. Prints one JSON line.
"""

import json
import sys

import workloads as W
from worker import rival_class


def status(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def main() -> None:
    scale, name, seeds_file = float(sys.argv[1]), sys.argv[2], sys.argv[3]
    mode = sys.argv[4] if len(sys.argv) > 4 else "sorvane"
    workload = W.BY_NAME[name]
    runner = W.Runner(scale, rival_class(mode.partition("=")[2]) if mode != "sorvane" else None)
    prepared = runner.prepare(workload, W.load_seeds(seeds_file))
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    _, result = prepared.run(0, calls=1)
    peak = status("VmHWM")
    result_bytes = sum(a.nbytes for part in result for a in part.values())
    edges = W.num_edges(result)
    print(
        json.dumps({"extra": peak - before, "result": result_bytes, "rss": before, "edges": edges})
    )


if __name__ == "__main__":
    main()
