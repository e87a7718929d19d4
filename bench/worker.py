"""The reference side of the benchmark: run by another interpreter (another sorvane build).

The driver (bench/bench.py) starts it with ``--reference-python`` and sends one JSON request a
line on stdin; each reply is one JSON line on stdout. It times its own calls, so the pipe is
not in the measurement, and the driver alternates rounds between itself and this worker.
"""

import json
import sys

import sorvane
import workloads as W


def main() -> None:
    scale = float(sys.argv[1])
    runner = W.Runner(scale)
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
                    reply["edges"] = W.num_edges(result)
            elif op == "quit":
                break
            else:
                reply = {"error": f"unknown request {op!r}"}
        except Exception as error:  # reported to the driver, which stops the run
            reply = {"error": f"{type(error).__name__}: {error}"}
        out.write(json.dumps(reply) + "\n")
        out.flush()


if __name__ == "__main__":
    main()
