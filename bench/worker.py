"""One contender of the benchmark in a process of its own.

    python bench/worker.py SCALE [sorvane|package|numpy|numpy=PATH]

The driver (bench/bench.py) starts, for each workload, one worker for this build, one for the
package's own sampler (``package``: what ``Graph.sampler()`` hands out), one for the NumPy rival
(``numpy=PATH``: the ``NumpyRival`` of another file, e.g. an earlier version of the rival) and,
with ``--reference-python``, one under the reference interpreter (another sorvane build). It
sends one JSON request a line on stdin; each reply is one JSON line on
stdout. The worker times its own calls, so the pipe is not in the measurement; the driver
alternates the rounds.

The graph files are memory-mapped, so every worker reads the very same physical pages from
the page cache: a private copy in each process could land on huge pages in one and not in the
other, and that alone moves a build's times well beyond the differences measured here.
"""

import json
import runpy
import sys

import sorvane
import workloads as W


def main() -> None:
    scale = float(sys.argv[1])
    mode = sys.argv[2] if len(sys.argv) > 2 else "sorvane"
    if mode.startswith("numpy"):
        runner = W.Runner(scale, rival_class(mode.partition("=")[2]), mmap=True)
    elif mode == "package":
        from sorvane_data._native import Sampler

        runner = W.Runner(scale, lambda *a: Sampler(*a, seed=W.SEED), mmap=True, package=True)
    else:
        runner = W.Runner(scale, mmap=True)
    prepared: dict[str, W.Prepared] = {}
    out = sys.stdout
    sys.stdout = sys.stderr  # nothing but replies may reach the pipe
    for line in sys.stdin:
        request = json.loads(line)
        op = request["op"]
        try:
            if op == "hello":
                reply = {"sorvane": sorvane.__file__, "python": sys.version.split()[0]}
            elif op == "prepare":
                workload = W.BY_NAME[request["workload"]]
                seeds = W.load_seeds(request["seeds"])
                prepared[workload.name] = runner.prepare(workload, seeds)
                reply = {}
            elif op == "run":
                target = prepared[request["workload"]]
                seconds, result = target.run(request["round"])
                reply = {"seconds": seconds, "faults": target.faults}
                if result is not None and request.get("digest"):
                    reply["digest"] = W.digest(result)
                    reply["edges"] = target.edges
                del result  # every worker goes into its next call with the same heap
            elif op == "quit":
                break
            else:
                reply = {"error": f"unknown request {op!r}"}
        except Exception as error:  # reported to the driver, which stops the run
            reply = {"error": f"{type(error).__name__}: {error}"}
        out.write(json.dumps(reply) + "\n")
        out.flush()


def rival_class(path: str) -> type:
    """``NumpyRival`` of bench/numpy_rival.py, or of the file at ``path``."""
    if not path:
        import numpy_rival

        return numpy_rival.NumpyRival
    return runpy.run_path(path)["NumpyRival"]


if __name__ == "__main__":
    main()
