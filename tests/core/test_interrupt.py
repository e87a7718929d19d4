"""Ctrl-C during a long call: SIGINT ends the call with KeyboardInterrupt while
it runs (or while it waits for another thread's call), leaves nothing behind,
and the sampler's next call is correct; also for the package's own sampler,
which samples without the interpreter lock."""

import json
import select
import signal
import subprocess
import sys
import textwrap

import pytest

# Each long call defines build(), long_call(sampler) and small_call(sampler);
# small_call draws nothing, so an interrupted call's draws cannot change it.
LONG_CALLS = {
    # One hub of 2**21 timestamped neighbours, expanded by 2**20 seeds (one
    # batch each) through a window that holds none of them: two binary
    # searches per seed and nothing recorded, so the call is long but its
    # memory stays small.
    "many seeds, searches only": """
        degree, seeds = 2**21, 2**20
        key = "n__to__hub"
        colptr = {key: np.array([0, degree], dtype=np.int64)}
        row = {key: np.arange(degree, dtype=np.int64)}
        node_time = {"n": np.arange(degree, dtype=np.int64)}

        def build():
            return sorvane.NeighborSampler(["hub", "n"], [("n", "to", "hub")], colptr, row,
                                           node_time)

        def long_call(sampler):
            times = np.random.default_rng(0).integers(0, degree, seeds)
            window = {key: np.array([[-2**40, -2**39]], dtype=np.int64)}
            sampler.sample({}, window, "hub", np.zeros(seeds, dtype=np.int64), times)

        def small_call(sampler):
            return sampler.sample(
                {key: np.array([3], dtype=np.int64)}, {}, "hub",
                np.zeros(4, dtype=np.int64), np.array([5, 50, 500, 5000], dtype=np.int64))
        """,
    # Node 0 has 2**22 neighbours and node 1 three: one node's recording, or
    # its random draws and their recording, is the whole call.
    **{
        name: f"""
        degree, key = 2**22, "n__to__n"
        colptr = {{key: np.array([0, degree, degree + 3], dtype=np.int64)}}
        row = {{key: np.arange(degree + 3, dtype=np.int64)}}

        def build():
            return sorvane.NeighborSampler(["n"], [("n", "to", "n")], colptr, row, {{}})

        def long_call(sampler):
            sampler.sample({{key: np.array([{fanout}])}}, {{}}, "n", np.zeros(1, np.int64),
                           np.array([], np.int64))

        def small_call(sampler):
            return sampler.sample({{key: np.array([-1])}}, {{}}, "n", np.ones(2, np.int64),
                                  np.array([], np.int64))
        """
        for name, fanout in [("one node, all neighbours", -1), ("one node, half at random", 2**21)]
    },
    # 10**7 hops of a window that holds nobody: the seed expands once, then
    # every hop only reads its window row.
    "empty hops": """
        key = "n__to__n"
        colptr = {key: np.array([0, 10], dtype=np.int64)}
        row = {key: np.arange(10, dtype=np.int64)}
        node_time = {"n": np.arange(10, dtype=np.int64)}

        def build():
            return sorvane.NeighborSampler(["n"], [("n", "to", "n")], colptr, row, node_time)

        def long_call(sampler):
            window = {key: np.broadcast_to(np.array([[-10, 0]]), (10**7, 2))}
            sampler.sample({}, window, "n", np.zeros(1, np.int64), np.array([100]))

        def small_call(sampler):
            return sampler.sample({key: np.array([-1])}, {}, "n", np.zeros(1, np.int64),
                                  np.array([5]))
        """,
}

RUN_LONG_CALL = """
    def as_lists(result):
        return [{k: v.tolist() for k, v in part.items()} for part in result]

    sampler = build()
    state = {"interrupted": False}
    runs = []

    def handler(signum, frame):
        # A call made from here is refused only while the long call runs, so
        # a signal handled before or after it does not count. The third one
        # handled during the call ends it: it handles signals all along, not
        # only at its end.
        try:
            small_call(sampler)
        except RuntimeError as error:
            if "is running" not in str(error):
                raise
            runs.append(signum)
            if len(runs) == 3:
                raise KeyboardInterrupt from None

    signal.signal(signal.SIGINT, handler)
    print("ready", flush=True)
    try:
        long_call(sampler)
    except KeyboardInterrupt:
        state["interrupted"] = True
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    state["next_call_matches"] = as_lists(small_call(sampler)) == as_lists(small_call(build()))
    print(json.dumps(state), flush=True)
    """


# The package's sampler on the same arrays, with the neighbour times in edge order that a build
# stores: the long calls build it under the module's name.
PACKAGE_PRELUDE = """
    import types
    from sorvane_data._native import Sampler

    def package_sampler(node_types, edge_types, colptr, row, node_time):
        edge_time = {"__".join(e): node_time[e[0]][row["__".join(e)]]
                     for e in edge_types if e[0] in node_time}
        return Sampler(node_types, edge_types, colptr, row, node_time, edge_time, [])

    sorvane = types.SimpleNamespace(NeighborSampler=package_sampler)
    """


def long_call_child(case: str, sampler: str = "module") -> str:
    prelude = "import json, signal\nimport numpy as np\nimport sorvane\n"
    if sampler == "package":
        prelude += textwrap.dedent(PACKAGE_PRELUDE)
    return prelude + textwrap.dedent(LONG_CALLS[case]) + textwrap.dedent(RUN_LONG_CALL)


WAITING_CHILD = textwrap.dedent(
    """
    import json, signal, threading
    import numpy as np
    import sorvane

    key = "n__to__n"
    sampler = sorvane.NeighborSampler(
        ["n"], [("n", "to", "n")], {key: np.array([0, 1], dtype=np.int64)},
        {key: np.array([0], dtype=np.int64)}, {"n": np.array([0], dtype=np.int64)})
    inside, release = threading.Event(), threading.Event()

    class Upper:
        # The running call stays inside its window conversion until released.
        def __index__(self):
            inside.set()
            print("ready", flush=True)
            release.wait()
            return 0

    def call(upper):
        return sampler.sample({}, {key: np.array([[-1, upper]], dtype=object)}, "n",
                              np.zeros(1, dtype=np.int64), np.zeros(1, dtype=np.int64))

    state = {"interrupted": False, "waiting": False}

    def handler(signum, frame):
        # Only a signal that lands while the main thread waits counts, and
        # only once: a later one must not hit the code after the wait.
        if state.pop("waiting", False):
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, handler)
    worker_result = []
    worker = threading.Thread(target=lambda: worker_result.append(call(Upper())))
    worker.start()
    inside.wait()
    try:
        state["waiting"] = True
        call(0)  # waits for the worker's call, which cannot end by itself
    except KeyboardInterrupt:
        state["interrupted"] = True
    finally:
        state.pop("waiting", None)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    release.set()
    worker.join()
    state["worker_edges"] = worker_result[0][5][key].tolist()
    state["next_edges"] = call(0)[5][key].tolist()
    print(json.dumps(state), flush=True)
    """
)


def interrupt(child_code: str) -> dict:
    """Runs child_code, sends SIGINT every 10 ms from its "ready" line on until
    it reports, and returns its report."""
    with subprocess.Popen(
        [sys.executable, "-c", child_code], stdout=subprocess.PIPE, text=True, bufsize=1
    ) as child:
        try:
            assert child.stdout.readline().strip() == "ready"
            # Until the child reports: a SIGINT that lands before the call
            # starts is ignored there, so keep sending.
            while not select.select([child.stdout], [], [], 0.01)[0]:
                child.send_signal(signal.SIGINT)
            report = json.loads(child.stdout.readline())
            assert child.wait(timeout=120) == 0
        finally:
            child.kill()
    return report


@pytest.mark.parametrize("sampler", ["module", "package"])
@pytest.mark.parametrize("case", LONG_CALLS)
def test_sigint_ends_a_long_call_and_leaves_the_sampler_usable(case, sampler):
    report = interrupt(long_call_child(case, sampler))
    assert report == {"interrupted": True, "next_call_matches": True}


def test_sigint_ends_a_call_waiting_for_another_threads_call():
    assert interrupt(WAITING_CHILD) == {
        "interrupted": True,
        "worker_edges": [1],
        "next_edges": [1],
    }


# The package's compiled string keys: a long build of a key table, a long join of strings
# against it or a long encoding of composite keys, on one thread or several, ends with
# KeyboardInterrupt on Ctrl-C, and the table answers the next lookup. Keys are 8-byte unicode
# strings made from integers (two code units each), so that millions of them take no time to
# make.
# Each: the strings it reads, made before the call (a signal handled while NumPy makes them
# would not be the call's), and the call.
STRING_CALLS = {
    "join, one thread": ("np.arange(2**23) % 2**20", "table.lookup(strings, 1, True)"),
    "join, four threads": ("np.arange(2**24) % 2**20", "table.lookup(strings, 4, True)"),
    "key table, two threads": ("np.arange(2**23)", "_native.StringKeys(strings, 2, True)"),
    "composite keys, two threads": (
        "np.arange(2**23)",
        "_native.encode_composite_keys([('s', strings), ('i', np.arange(2**23))], 2, True)",
    ),
}

# A child that makes its inputs (SETUP), runs one long compiled CALL until the third SIGINT it
# handles ends it, then reports whether it was interrupted and what NEXT, a call after it, gives.
PACKAGE_CHILD = """
import json, signal
import numpy as np
from sorvane_data import _native

SETUP
handled = []

def handler(signum, frame):
    # Signals do not queue: a call that handled none while it ran would see one at its
    # end. The third one handled ends the call.
    handled.append(signum)
    if len(handled) == 3:
        raise KeyboardInterrupt

signal.signal(signal.SIGINT, handler)
state = {"interrupted": False}
print("ready", flush=True)
try:
    CALL
except KeyboardInterrupt:
    state["interrupted"] = True
signal.signal(signal.SIGINT, signal.SIG_IGN)
state["next"] = NEXT
print(json.dumps(state), flush=True)
"""


def package_child(setup: str, call: str, next_call: str) -> str:
    return (
        PACKAGE_CHILD.replace("SETUP", textwrap.dedent(setup))
        .replace("CALL", call)
        .replace("NEXT", next_call)
    )


STRING_SETUP = """
def column(numbers):
    return (numbers.astype("<u8") | 1 << 40).view("U2")

table = _native.StringKeys(column(np.arange(2**20)), 1, True)
strings = column(STRINGS)
"""


@pytest.mark.parametrize("call", STRING_CALLS)
def test_sigint_ends_a_long_string_key_call_and_leaves_the_table_usable(call):
    strings, code = STRING_CALLS[call]
    child = package_child(
        STRING_SETUP.replace("STRINGS", strings),
        code,
        "table.lookup(column(np.array([5, 2**20, 0])), 2, True).tolist()",
    )
    assert interrupt(child) == {"interrupted": True, "next": [5, -1, 0]}


GROUPING_SETUP = """
num_events, num_entities = 2**25, 2**20
fk = np.arange(num_events) % num_entities
order = np.random.default_rng(0).permutation(num_events)
"""


def test_sigint_ends_a_long_grouping_of_events():
    child = package_child(
        GROUPING_SETUP,
        "_native.group_events(fk, None, order, num_entities, True)",
        "[a.tolist() for a in _native.group_events(np.array([1, 0, 1]), None,"
        " np.array([2, 1, 0]), 2, True)]",
    )
    assert interrupt(child) == {"interrupted": True, "next": [[0, 1, 3], [1, 2, 0]]}
