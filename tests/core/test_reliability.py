"""Lifetime, re-entry and leaks: the caller's arrays may be dropped or changed
after construction, results outlive their sampler, Python code that a call runs
may call back into the sampler or drop the graph, and repeated calls keep
memory and reference counts flat."""

import concurrent.futures
import contextlib
import functools
import gc
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import numpy as np
import pytest
from builders import sampler_from
from helpers import LAYOUTS, as_lists, assert_sound, i64
from sorvane import NeighborSampler

NODE_TYPES = ["a", "b"]
EDGE_TYPES = [("a", "to", "b"), ("b", "to", "a")]
# a__to__b expands b and finds a (no timestamps: random fan-out);
# b__to__a expands a and finds b (timestamps: time windows).
A_TO_B, B_TO_A = "a__to__b", "b__to__a"
SIZES = {"a": 300, "b": 400}
WINDOWS = [(None, 0), (-30, 0), (-60, 10)]


def graph_lists():
    """colptr, row and node_time as fresh plain lists, neighbourhoods in time order."""
    return tuple({name: a.tolist() for name, a in part.items()} for part in graph_data())


@functools.cache
def graph_data():
    rng = np.random.default_rng(1)
    node_time = {"b": rng.integers(0, 100, SIZES["b"]).tolist()}
    colptr, row = {}, {}
    for first, _, third in EDGE_TYPES:
        key = f"{first}__to__{third}"
        pointers, values = [0], []
        for _ in range(SIZES[third]):
            neighbours = rng.integers(0, SIZES[first], rng.integers(0, 12)).tolist()
            if first in node_time:
                neighbours.sort(key=lambda u: node_time[first][u])
            values += neighbours
            pointers.append(len(values))
        colptr[key], row[key] = pointers, values
    return tuple({k: np.array(v) for k, v in part.items()} for part in (colptr, row, node_time))


def as_arrays(lists: dict, layout: str = "contiguous") -> dict:
    """Arrays that the sampler can read in place, or ones it has to convert."""
    return {
        name: LAYOUTS[layout](np.array(values, dtype=np.int64)) for name, values in lists.items()
    }


def build(layout: str = "contiguous", seed: int = 5) -> NeighborSampler:
    return sampler_from(NODE_TYPES, EDGE_TYPES, *graph_lists(), seed=seed, layout=LAYOUTS[layout])


N_SEEDS = 64
SEEDS = np.random.default_rng(2).integers(0, SIZES["a"], N_SEEDS)


def request(fanouts=(-1, 3, 2), windows=WINDOWS):
    seeds = SEEDS.copy()
    return {
        "num_neighbors": {A_TO_B: i64(*fanouts)},
        "sampling_time_offsets": {B_TO_A: np.array(windows, dtype=object)},
        "entity_table": "a",
        "seed_node": seeds,
        "seed_time": np.full(len(seeds), 60, dtype=np.int64),
    }


def churn():
    """Frees what can be freed and fills the heap with fresh garbage, so that
    memory the sampler should not be using any more gets overwritten."""
    gc.collect()
    return [
        np.full(n, value, dtype=np.int64) for n in (8, 64, 300, 400, 3000) for value in (-1, 2**62)
    ] * 20


def outcome(call):
    """The result as lists, or the class of the exception raised."""
    try:
        return as_lists(call())
    except Exception as error:
        return type(error)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_graph_arrays_dropped_after_construction(layout):
    twin = build()
    sampler = build(layout)  # its dictionaries and arrays are gone once it returns
    junk = churn()
    for _ in range(2):
        assert as_lists(sampler.sample(**request())) == as_lists(twin.sample(**request()))
    del junk


def scramble(array):
    array[:] = np.random.default_rng(3).integers(-(2**63), 2**63 - 1, len(array), dtype=np.int64)


def reverse(array):
    array[:] = array[::-1].copy()


@pytest.mark.parametrize(
    ("part", "name", "change"),
    [
        ("colptr", A_TO_B, scramble),
        ("colptr", B_TO_A, reverse),
        ("row", A_TO_B, scramble),
        ("row", B_TO_A, scramble),
        ("node_time", "b", reverse),
        ("node_time", "b", scramble),
    ],
    ids=[
        "colptr-scrambled",
        "colptr-reversed",
        "row-scrambled",
        "row-windowed-scrambled",
        "times-reversed",
        "times-scrambled",
    ],
)
def test_graph_arrays_modified_after_construction(part, name, change):
    lists = dict(zip(("colptr", "row", "node_time"), graph_lists(), strict=True))
    arrays = {p: as_arrays(values) for p, values in lists.items()}
    sampler = sampler_from(NODE_TYPES, EDGE_TYPES, *arrays.values())
    # Draw-free, so that every call on the sampler can be compared with the first.
    deterministic = request(fanouts=(-1, -1, -1))
    before = as_lists(sampler.sample(**deterministic))

    target = arrays[part][name]
    original = target.copy()
    change(target)
    try:
        result = sampler.sample(**deterministic)
    except RuntimeError:
        pass  # an index or order the change broke, reported as such
    else:
        assert_sound(as_lists(result), NODE_TYPES, EDGE_TYPES, num_hops=3, n_seeds=N_SEEDS)

    # NumPy may refuse to resize an array that is in use; if it does resize,
    # the sampler must still not read the old memory.
    with contextlib.suppress(ValueError):
        target.resize(len(target) + 1000, refcheck=True)
    junk = churn()
    outcome(lambda: sampler.sample(**deterministic))
    del junk

    fresh = {p: as_arrays(values) for p, values in lists.items()}
    for dictionary, replacement in zip(arrays.values(), fresh.values(), strict=True):
        dictionary.clear()  # replacing or removing dict entries changes nothing
        dictionary.update(replacement)
    if len(target) == len(original):
        target[:] = original
        assert as_lists(sampler.sample(**deterministic)) == before


def test_results_outlive_their_sampler():
    sampler = build()
    first = sampler.sample(**request())
    second = sampler.sample(**request())
    expected_first, expected_second = as_lists(first), as_lists(second)
    del sampler
    junk = churn()
    assert as_lists(first) == expected_first and as_lists(second) == expected_second
    del junk
    # The two results share no memory: writing into one leaves the other as it was.
    for part in first:
        for array in part.values():
            array[:] = -5
    assert as_lists(second) == expected_second


# --- Python code run by a call ----------------------------------------------
#
# Each hook wraps one value of the request so that Python code runs while the
# module works on it; each action is what that code then does.


class HookError(Exception):
    pass


class Hooks:
    """The actions, bound to the objects that a call must not be upset by."""

    def __init__(self, holder: dict, other: NeighborSampler, action: str):
        self.holder = holder
        self.other = other
        self.action = action
        self.calls = 0
        self.inner = []

    def __call__(self):
        self.calls += 1
        if self.action == "re-enter":
            self.inner.append(outcome(lambda: self.holder["sampler"].sample(**request())))
        elif self.action == "other sampler":
            self.inner.append(outcome(lambda: self.other.sample(**request())))
        elif self.action == "drop graph":
            for dictionary in self.holder.get("graph", ()):
                dictionary.clear()
            self.holder.pop("graph", None)
            self.inner.append(churn())
        elif self.action == "re-initialise":
            # On a constructed instance __init__ does nothing, even mid-call.
            one = {"x__r__x": i64(0, 1)}
            graph = (["x"], [("x", "r", "x")], one, {"x__r__x": i64(0)}, {})
            self.inner.append(self.holder["sampler"].__init__(*graph))
        elif self.action == "drop sampler":
            self.holder.pop("sampler", None)
            gc.collect()
        elif self.action == "raise":
            raise HookError("raised by Python code inside sample")


class ConvertsWithHook:
    """A num_neighbors value that NumPy converts through __array__."""

    def __init__(self, values, hook):
        self.values, self.hook = values, hook

    def __array__(self, dtype=None, copy=None):
        self.hook()
        return np.array(self.values, dtype=np.int64)


class LooksUpWithHook(dict):
    """A num_neighbors dictionary whose item lookup runs Python code."""

    def __init__(self, items, hook):
        super().__init__(items)
        self.hook = hook

    def __getitem__(self, key):
        self.hook()
        return super().__getitem__(key)


class RowsWithHook(np.ndarray):
    """An offsets array whose indexing (by row, then by element) runs Python code."""

    hook = None

    def __getitem__(self, index):
        if self.hook is not None:
            self.hook()
        return super().__getitem__(index)


class OffsetWithHook:
    """One window offset that converts to an integer through __index__."""

    def __init__(self, value, hook):
        self.value, self.hook = value, hook

    def __index__(self):
        self.hook()
        return self.value


def hooked_request(where: str, hook) -> dict:
    arguments = request()
    if where == "array conversion":
        arguments["num_neighbors"] = {A_TO_B: ConvertsWithHook([-1, 3, 2], hook)}
    elif where == "dict lookup":
        arguments["num_neighbors"] = LooksUpWithHook({A_TO_B: i64(-1, 3, 2)}, hook)
    elif where == "row indexing":
        rows = np.array(WINDOWS, dtype=object).view(RowsWithHook)
        rows.hook = hook
        arguments["sampling_time_offsets"] = {B_TO_A: rows}
    elif where == "offset conversion":
        windows = [(lower, OffsetWithHook(upper, hook)) for lower, upper in WINDOWS]
        arguments["sampling_time_offsets"] = {B_TO_A: np.array(windows, dtype=object)}
    return arguments


WHERE = ["array conversion", "dict lookup", "row indexing", "offset conversion"]
ACTIONS = ["re-enter", "re-initialise", "other sampler", "drop graph", "drop sampler", "raise"]


def sampler_with_droppable_graph(holder: dict) -> None:
    """Puts a sampler and the only references to its graph into holder."""
    colptr, row, node_time = (as_arrays(lists) for lists in graph_lists())
    holder["sampler"] = NeighborSampler(NODE_TYPES, EDGE_TYPES, colptr, row, node_time, 5)
    holder["graph"] = (colptr, row, node_time)


@pytest.mark.parametrize("action", ACTIONS)
@pytest.mark.parametrize("where", WHERE)
def test_python_code_run_during_a_call(where, action):
    holder, twin_holder = {}, {}
    sampler_with_droppable_graph(holder)
    sampler_with_droppable_graph(twin_holder)
    sampler, twin = holder["sampler"], twin_holder["sampler"]
    other, other_twin = build(seed=9), build(seed=9)
    hook = Hooks(holder, other, action)
    # The twin runs the same hooked request, with Python code that does nothing
    # (or raises just the same), so the two results must be equal.
    twin_hook = Hooks({}, other_twin, "raise" if action == "raise" else "none")
    arguments, twin_arguments = hooked_request(where, hook), hooked_request(where, twin_hook)
    if action == "drop sampler":
        del sampler  # only the call itself keeps it alive now
        call = holder["sampler"].sample
    else:
        call = sampler.sample

    got = outcome(lambda: call(**arguments))
    assert hook.calls > 0, "the hook never ran"
    assert got == outcome(lambda: twin.sample(**twin_arguments))
    if action == "raise":
        # Python's exception comes through; converting an offset is the binding
        # layer's integer conversion, which reports its own failure instead.
        assert got is (RuntimeError if where == "offset conversion" else HookError)
    else:
        assert isinstance(got, list)
        assert_sound(got, NODE_TYPES, EDGE_TYPES, num_hops=3, n_seeds=N_SEEDS)
    if action == "re-enter":
        assert hook.inner and all(inner is RuntimeError for inner in hook.inner)
    if action == "other sampler":
        # Another sampler is not blocked by this one's call.
        expected = [as_lists(other_twin.sample(**request())) for _ in hook.inner]
        assert hook.inner == expected

    # The sampler serves the next call as a sampler that saw the same calls.
    sampler = call.__self__
    assert as_lists(sampler.sample(**request())) == as_lists(twin.sample(**request()))


def test_a_call_from_another_thread_waits_for_the_running_one():
    # Every offset conversion sleeps, so the interpreter hands the lock to
    # another thread in the middle of each call.
    sampler, twin = build(), build()
    windows = [
        (lower, OffsetWithHook(upper, lambda: time.sleep(0.001))) for lower, upper in WINDOWS
    ]
    arguments = request(fanouts=(-1, -1, -1)) | {
        "sampling_time_offsets": {B_TO_A: np.array(windows, dtype=object)}
    }
    expected = as_lists(twin.sample(**request(fanouts=(-1, -1, -1))))
    start = threading.Barrier(4)

    def calls():
        start.wait()
        return [outcome(lambda: sampler.sample(**arguments)) for _ in range(10)]

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        outcomes = [o for future in [pool.submit(calls) for _ in range(4)] for o in future.result()]
    assert outcomes == [expected] * 40


class SwapsLater:
    """A fan-out value whose conversion replaces another entry of the same dict."""

    def __init__(self, dictionary, key, replacement):
        self.dictionary, self.key, self.replacement = dictionary, key, replacement

    def __array__(self, dtype=None, copy=None):
        self.dictionary[self.key] = self.replacement
        return i64(-1, -1, -1)


@pytest.mark.parametrize(
    "replacement",
    [np.array([1.9]), np.array([[1], [1]]), np.array(["1"])],
    ids=["float", "2-d", "str"],
)
def test_a_request_changed_during_the_call_is_not_read_unchecked(replacement):
    # The entry for B_TO_A is replaced after it passed its checks: the call
    # must report the new value as invalid or keep using the checked one.
    sampler, twin = build(), build()
    arguments = request(fanouts=(-1, -1, -1))
    del arguments["sampling_time_offsets"][B_TO_A]
    checked = {A_TO_B: i64(-1, -1, -1), B_TO_A: i64(-1, -1, -1)}
    arguments["num_neighbors"] = dict(checked)
    arguments["num_neighbors"][A_TO_B] = SwapsLater(arguments["num_neighbors"], B_TO_A, replacement)
    expected = as_lists(twin.sample(**(arguments | {"num_neighbors": checked})))
    assert outcome(lambda: sampler.sample(**arguments)) in (RuntimeError, expected)


# --- Leaks --------------------------------------------------------------------


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def under_address_sanitizer() -> bool:
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def construct():
    build("strided")  # the converted copies belong to the sampler alone


def construct_failing():
    colptr, row, _ = graph_lists()
    row = as_arrays(row, "strided")
    del row[B_TO_A]  # colptr is converted before the missing row key is noticed
    with pytest.raises(KeyError):
        NeighborSampler(NODE_TYPES, EDGE_TYPES, as_arrays(colptr, "strided"), row, {})


SAMPLERS = {}


def shared(name: str, make=build) -> NeighborSampler:
    if name not in SAMPLERS:
        SAMPLERS[name] = make()
    return SAMPLERS[name]


def bad_graph() -> NeighborSampler:
    colptr, row, node_time = graph_lists()
    row[A_TO_B] = [10**9] * len(row[A_TO_B])  # node indices without a colptr entry
    return NeighborSampler(
        NODE_TYPES, EDGE_TYPES, as_arrays(colptr), as_arrays(row), as_arrays(node_time)
    )


def sample():
    shared("ok").sample(**request())


def sample_failing():
    # Fails at the last hop, once the per-call lists are long.
    sampler = shared("ok")
    with pytest.raises(IndexError):
        sampler.sample(**request(windows=WINDOWS[:2]))


def sample_failing_on_graph():
    with pytest.raises(RuntimeError):
        shared("bad", bad_graph).sample(**request(fanouts=(-1, -1, -1)))


def sample_re_entered():
    sampler = shared("ok")
    hook = Hooks({"sampler": sampler}, sampler, "re-enter")
    sampler.sample(**hooked_request("row indexing", hook))


SCENARIOS = [
    construct,
    construct_failing,
    sample,
    sample_failing,
    sample_failing_on_graph,
    sample_re_entered,
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda f: f.__name__)
def test_repeated_calls_keep_memory_flat(scenario):
    if under_address_sanitizer():
        pytest.skip("ASan keeps freed memory in quarantine, so RSS says nothing here")
    for _ in range(200):
        scenario()
    gc.collect()
    before = rss_bytes()
    for _ in range(2000):
        scenario()
    gc.collect()
    growth = rss_bytes() - before
    # A leak of one graph copy or one result per call would be hundreds of MB.
    assert growth < 24 * 2**20, f"RSS grew by {growth / 2**20:.1f} MiB"


@pytest.fixture(scope="module")
def hub_of_four_million():
    """Node 0 has 4,000,000 neighbours and node 1 has 10; sampled one hop deep."""
    degree = 4_000_000
    colptr = {"n__to__n": i64(0, degree, degree + 10)}
    row = {"n__to__n": np.arange(degree + 10, dtype=np.int64)}
    return NeighborSampler(["n"], [("n", "to", "n")], colptr, row, {})


def test_a_huge_call_leaves_no_memory_behind(hub_of_four_million):
    if under_address_sanitizer():
        pytest.skip("ASan keeps freed memory in quarantine, so RSS says nothing here")
    sampler = hub_of_four_million

    def small_call():
        sampler.sample({"n__to__n": i64(5)}, {}, "n", i64(1, 1), i64())

    small_call()
    gc.collect()
    before = rss_bytes()
    # 3,000,000 random choices out of 4,000,000 candidates: the choice set
    # takes about 90 MB while the call runs.
    sampler.sample({"n__to__n": i64(3_000_000)}, {}, "n", i64(0), i64())
    for _ in range(3):
        small_call()
    gc.collect()
    growth = rss_bytes() - before
    assert growth < 16 * 2**20, f"RSS stayed {growth / 2**20:.1f} MiB higher"


SMALL_CALLS_UNDER_A_MEMORY_LIMIT = textwrap.dedent(
    """
    import resource
    import numpy as np
    import sorvane

    # Node 0 has 4,000,000 neighbours, node 1 has three.
    degree, key = 4_000_000, "n__to__n"
    colptr = {key: np.array([0, degree, degree + 3], dtype=np.int64)}
    row = {key: np.arange(degree + 3, dtype=np.int64)}
    sampler = sorvane.NeighborSampler(["n"], [("n", "to", "n")], colptr, row, {})

    def call(seeds):
        return sampler.sample({key: np.array([-1])}, {}, "n", np.array(seeds), np.array([], int))

    call([0] + [1] * 999)  # one huge call of 1,000 seeds
    call([1] * 1000)  # its like, small
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * 4096
    # Room for small calls, not for lists as long as the huge call's.
    resource.setrlimit(resource.RLIMIT_AS, (mapped + 48 * 2**20, resource.RLIM_INFINITY))
    for _ in range(5):
        assert call([1] * 1000)[5][key].tolist() == [3000]
    """
)


def test_small_calls_after_a_huge_one_need_no_more_memory_than_before():
    if under_address_sanitizer():
        pytest.skip("ASan maps its shadow memory up front: an address-space limit breaks it")
    child = subprocess.run(
        [sys.executable, "-c", SMALL_CALLS_UNDER_A_MEMORY_LIMIT], capture_output=True, text=True
    )
    assert child.returncode == 0, child.stderr


def test_calls_leave_reference_counts_as_they_were():
    colptr, row, node_time = (as_arrays(lists) for lists in graph_lists())
    good, bad = request(), request(windows=WINDOWS[:1])
    watched = [colptr, row, node_time, *colptr.values(), *row.values(), *node_time.values()]
    for arguments in (good, bad):
        watched += [arguments, *arguments.values()]
        for value in (arguments["num_neighbors"], arguments["sampling_time_offsets"]):
            watched += list(value.values())
    counts = [sys.getrefcount(obj) for obj in watched]

    for _ in range(50):
        sampler = NeighborSampler(NODE_TYPES, EDGE_TYPES, colptr, row, node_time)
        sampler.sample(**good)
        with pytest.raises(IndexError):
            sampler.sample(**bad)
        del sampler
    gc.collect()
    assert [sys.getrefcount(obj) for obj in watched] == counts


def test_nothing_keeps_the_arrays_alive_after_the_sampler():
    colptr, row, node_time = (as_arrays(lists) for lists in graph_lists())
    graph = [*colptr.values(), *row.values(), *node_time.values()]
    sampler = NeighborSampler(NODE_TYPES, EDGE_TYPES, colptr, row, node_time)
    result = sampler.sample(**request())
    refs = [weakref.ref(array) for array in graph]
    refs += [weakref.ref(array) for part in result for array in part.values()]
    del colptr, row, node_time, graph, sampler, result
    gc.collect()
    assert all(ref() is None for ref in refs)
