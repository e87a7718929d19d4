"""Ctrl-C during a long call: SIGINT ends the call with KeyboardInterrupt while
it runs, leaves nothing behind, and the sampler's next call is correct."""

import json
import select
import signal
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(
    """
    import json, signal, sys
    import numpy as np
    import sorvane

    # One hub of 2**21 timestamped neighbours, expanded by 2**20 seeds (one
    # batch each) through an empty window: two binary searches per seed and
    # nothing recorded, so the call is long but its memory stays small.
    degree, seeds = 2**21, 2**20
    rng = np.random.default_rng(0)
    key = "n__to__hub"
    colptr = {key: np.array([0, degree], dtype=np.int64)}
    row = {key: np.arange(degree, dtype=np.int64)}
    node_time = {"n": np.arange(degree, dtype=np.int64)}

    def build():
        return sorvane.NeighborSampler(["hub", "n"], [("n", "to", "hub")], colptr, row, node_time)

    def small_call(sampler):
        return sampler.sample(
            {key: np.array([3], dtype=np.int64)}, {}, "hub",
            np.zeros(4, dtype=np.int64), np.array([5, 50, 500, 5000], dtype=np.int64))

    def as_lists(result):
        return [{k: v.tolist() for k, v in part.items()} for part in result]

    sampler = build()
    window = {key: np.array([[0, 0]], dtype=np.int64)}
    hubs, times = np.zeros(seeds, dtype=np.int64), rng.integers(0, degree, seeds)
    state = {"interrupted": False}

    def handler(signum, frame):
        # A call made from here is refused only while the long call runs; a
        # signal that comes before it is ignored (the parent sends another).
        try:
            small_call(sampler)
        except RuntimeError as error:
            if "is running" in str(error):
                raise KeyboardInterrupt from None
            raise

    signal.signal(signal.SIGINT, handler)
    print("ready", flush=True)
    try:
        sampler.sample({}, window, "hub", hubs, times)
    except KeyboardInterrupt:
        state["interrupted"] = True
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    state["next_call_matches"] = as_lists(small_call(sampler)) == as_lists(small_call(build()))
    print(json.dumps(state), flush=True)
    """
)


def test_sigint_ends_a_long_call_and_leaves_the_sampler_usable():
    with subprocess.Popen(
        [sys.executable, "-c", CHILD], stdout=subprocess.PIPE, text=True, bufsize=1
    ) as child:
        try:
            assert child.stdout.readline().strip() == "ready"
            # Until the child reports: a SIGINT that lands before the call
            # starts is ignored there, so keep sending.
            while not select.select([child.stdout], [], [], 0.05)[0]:
                child.send_signal(signal.SIGINT)
            report = json.loads(child.stdout.readline())
            assert child.wait(timeout=120) == 0
        finally:
            child.kill()
    assert report == {"interrupted": True, "next_call_matches": True}
