"""What several test modules share: array and graph builders, a sample call that
takes plain lists, the catalogues of unusual array layouts, the star graph that
shows the generator's stream, and the relations every result keeps.

The reference generator and choice (MT19937, floyd) live with the pure-Python
model in model.py."""

import os
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import NamedTuple

import numpy as np
import sorvane
from hypothesis import HealthCheck, settings
from model import INT64_MAX as INT64_MAX
from model import INT64_MIN as INT64_MIN
from model import MT19937, floyd

EdgeType = tuple[str, str, str]

# The property tests' examples: a small budget by default; SORVANE_HYPOTHESIS_EXAMPLES=5000 runs
# more. A loaded machine must not turn slow data generation into a failure.
EXAMPLES = int(os.environ.get("SORVANE_HYPOTHESIS_EXAMPLES", "150"))
PROPERTY = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


def i64(*values: int) -> np.ndarray:
    """A 1-D int64 array of the given values (empty when none are given)."""
    return np.array(values, dtype=np.int64)


def csc(neighbours: Sequence[Sequence[int]]) -> tuple[np.ndarray, np.ndarray]:
    """(colptr, row) of an edge type whose expanded node v has the neighbours
    neighbours[v], in the given (row) order."""
    colptr = np.zeros(len(neighbours) + 1, dtype=np.int64)
    colptr[1:] = np.cumsum([len(n) for n in neighbours])
    row = np.array([u for n in neighbours for u in n], dtype=np.int64)
    return colptr, row


def as_lists(result: tuple[dict, ...]) -> list[dict[str, list[int]]]:
    """The six result dictionaries with every array turned into a list."""
    return [{key: value.tolist() for key, value in part.items()} for part in result]


def outcome(sampler, request) -> tuple:
    """What a call returns (its keys and values), or the type and text of what it raises: two
    samplers that must agree, errors included, give equal outcomes."""
    try:
        result = sampler.sample(*request)
    except Exception as error:
        return type(error), str(error)
    return [list(part) for part in result], as_lists(result)


def key(edge_type: Sequence[str]) -> str:
    return "__".join(edge_type)


class StrAs:
    """A non-str key whose str() is the given text."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


# --- a sampler from neighbour lists, and a call that takes plain lists --------------------------


def build(
    node_types: Sequence[str],
    neighbours: Mapping[EdgeType, Sequence[Sequence[int]]],
    node_time: Mapping[str, Sequence[int]] | None = None,
    seed: int = 123,
    cls=sorvane.NeighborSampler,
):
    """A sampler whose edge types are the keys of `neighbours`, in that order;
    neighbours[edge_type][v] lists the neighbours of expanded node v in row order."""
    colptr, row = {}, {}
    for edge_type, lists in neighbours.items():
        colptr[key(edge_type)], row[key(edge_type)] = csc(lists)
    times = {name: i64(*values) for name, values in (node_time or {}).items()}
    return cls(list(node_types), list(neighbours), colptr, row, times, seed)


def offsets(*rows: tuple[int | None, int]) -> np.ndarray:
    """A (N, 2) window array; an object array when a lower bound is None."""
    if not rows:
        return np.zeros((0, 2), dtype=np.int64)
    if any(value is None for pair in rows for value in pair):
        return np.array(rows, dtype=object)
    return np.array(rows, dtype=np.int64)


class Sample(NamedTuple):
    rows: dict[str, list[int]]
    cols: dict[str, list[int]]
    nodes: dict[str, list[int]]
    batches: dict[str, list[int]]
    node_counts: dict[str, list[int]]
    edge_counts: dict[str, list[int]]


def request(
    fanout: Mapping[str, Sequence[int]] | None = None,
    window: Mapping[str, Sequence[tuple[int | None, int]]] | None = None,
) -> tuple[dict, dict]:
    """num_neighbors and sampling_time_offsets from plain lists."""
    num_neighbors = {k: i64(*values) for k, values in (fanout or {}).items()}
    time_offsets = {k: offsets(*rows) for k, rows in (window or {}).items()}
    return num_neighbors, time_offsets


def run(
    sampler,
    entity_table: str,
    seeds: Sequence[int],
    *,
    fanout: Mapping[str, Sequence[int]] | None = None,
    window: Mapping[str, Sequence[tuple[int | None, int]]] | None = None,
    seed_time: Sequence[int] = (),
) -> Sample:
    num_neighbors, time_offsets = request(fanout, window)
    result = sampler.sample(num_neighbors, time_offsets, entity_table, i64(*seeds), i64(*seed_time))
    return Sample(*as_lists(result))


# --- small purchase graphs --------------------------------------------------------------------


def one_item(
    n: int | None = None,
    *,
    user_time: Sequence[int] | None = None,
    item_time: Sequence[int] | None = None,
    seed: int = 123,
):
    """Item 0 was bought by users 0, 1, ..., n - 1, in that (row) order, so the users
    sampled for it are the positions chosen. With user_time, user u has the
    timestamp user_time[u] and n defaults to its length; item_time gives the
    items timestamps."""
    if n is None:
        n = len(user_time)
    node_time = {}
    if user_time is not None:
        node_time["user"] = list(user_time)
    if item_time is not None:
        node_time["item"] = list(item_time)
    return build(["user", "item"], {("user", "buys", "item"): [list(range(n))]}, node_time, seed)


def two_users_one_item(node_time: Mapping[str, Sequence[int]] | None = None):
    """Item 0 was bought by users 0 and 1: buys expands the item and finds both
    users, rev_buys expands either user and finds the item."""
    return build(
        ["user", "item"],
        {("user", "buys", "item"): [[0, 1]], ("item", "rev_buys", "user"): [[0], [0]]},
        node_time,
    )


# --- unusual layouts ------------------------------------------------------------------------------
#
# Each entry turns a 1-D int64 array into an equal sequence that the module has to
# read some other way. Padding holds values far outside every test graph, so that
# reading it instead of the data shows in the result.

PADDING = -(2**40)


def _strided(array: np.ndarray) -> np.ndarray:
    padded = np.full(2 * len(array), PADDING, dtype=array.dtype)
    padded[::2] = array
    return padded[::2]


def _reversed(array: np.ndarray) -> np.ndarray:
    return array[::-1].copy()[::-1]


def _column(array: np.ndarray) -> np.ndarray:
    return np.stack([array, np.full_like(array, PADDING)], axis=1)[:, 0]


def _big_endian(array: np.ndarray) -> np.ndarray:
    return array.astype(">i8")


def _misaligned(array: np.ndarray) -> np.ndarray:
    raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(np.int64)
    view[:] = array
    return view


def _read_only(array: np.ndarray) -> np.ndarray:
    copy = array.copy()
    copy.flags.writeable = False
    return copy


LAYOUTS: dict[str, Callable[[np.ndarray], object]] = {
    "contiguous": np.copy,
    "strided": _strided,
    "reversed": _reversed,
    "column": _column,
    "big-endian": _big_endian,
    "big-endian-reversed": lambda array: _reversed(_big_endian(array)),
    "misaligned": _misaligned,
    # The same 64-bit integers under another of NumPy's names (C long long).
    "longlong": lambda array: array.astype(np.longlong),
    "read-only": _read_only,
    "list": lambda array: array.tolist(),
}
# The layouts that differ from a native, contiguous, writable array.
UNUSUAL_LAYOUTS = [name for name in LAYOUTS if name != "contiguous"]


def memory_mapped(array: np.ndarray, path: Path) -> np.memmap:
    """A read-only memory map of a copy of `array` saved at `path` (which
    np.lib.format.open_memmap can reopen for writing)."""
    np.save(path, array)
    mapped = np.load(path, mmap_mode="r")
    assert isinstance(mapped, np.memmap) and not mapped.flags.writeable
    return mapped


def _int32(rows: np.ndarray) -> np.ndarray:
    """The offsets as int32 where they fit; values beyond that range stay int64, since a
    narrower dtype would change them."""
    narrow = rows.astype(np.int32)
    return narrow if np.array_equal(narrow, rows) else rows.copy()


# Each entry turns an (N, 2) int64 array of window offsets into an equal value of
# another form; offsets are converted one by one, so other integer dtypes pass.
OFFSET_FORMS: dict[str, Callable[[np.ndarray], object]] = {
    "contiguous": np.copy,
    "fortran": np.asfortranarray,
    "transposed": lambda rows: rows.T.copy().T,
    "strided": lambda rows: np.stack([rows, np.full_like(rows, PADDING)], axis=2).reshape(
        len(rows), 4
    )[:, ::2],
    "big-endian": _big_endian,
    "read-only": _read_only,
    "int32": _int32,
    "object": lambda rows: rows.astype(object),
    "list": lambda rows: rows.tolist(),
}


# --- the star ----------------------------------------------------------------------------------
#
# Node 0 of type "n" has the ten neighbours 1 to 10, every other node has none.
# Choosing 3 of the 10 makes three draws per seed, so the node ids of a sample
# show the generator's stream directly.

STAR_KEY = "n__to__n"
STAR_COLPTR, STAR_ROW = csc([list(range(1, 11))] + [[]] * 10)
STAR_FANOUT = 3


def star_arguments(seed=123) -> dict:
    return {
        "node_types": ["n"],
        "edge_types": [("n", "to", "n")],
        "colptr": {STAR_KEY: STAR_COLPTR},
        "row": {STAR_KEY: STAR_ROW},
        "node_time": {},
        "seed": seed,
    }


def star_sampler(seed=123, **overrides) -> sorvane.NeighborSampler:
    return sorvane.NeighborSampler(**(star_arguments(seed) | overrides))


def star_sample(sampler, entity_table="n", seeds: int = 3) -> list[dict[str, list[int]]]:
    """Node 0 as `seeds` seeds, each choosing STAR_FANOUT of its ten neighbours."""
    return as_lists(
        sampler.sample({STAR_KEY: i64(STAR_FANOUT)}, {}, entity_table, i64(*[0] * seeds), i64())
    )


def star_ids(sampler, seeds: int = 3) -> list[int]:
    return star_sample(sampler, seeds=seeds)[2]["n"]


def expected_star_ids(pattern: int, seeds: int = 3) -> list[int]:
    """star_ids of a fresh sampler whose generator is seeded with the 32-bit `pattern`."""
    generator = MT19937(pattern)
    chosen = [1 + c for _ in range(seeds) for c in floyd(len(STAR_ROW), STAR_FANOUT, generator)]
    return [0] * seeds + chosen


# --- the relations every result keeps ------------------------------------------------------------


def assert_sound(
    lists: Sequence[Mapping[str, Sequence[int]]],
    node_types: Sequence[str],
    edge_types: Sequence[EdgeType],
    num_hops: int,
    n_seeds: int,
) -> None:
    """The relations a result (as lists) keeps between its six dictionaries, whatever
    the graph holds. Edge types whose node types are not all listed record into lists
    that no result returns, so only their counts can be checked."""
    rows, cols, ids, batches, node_counts, edge_counts = lists
    for name in node_types:
        assert len(ids[name]) == len(batches[name]) == sum(node_counts[name])
        assert len(node_counts[name]) == num_hops + 1
        assert all(0 <= b < n_seeds for b in batches[name])
    for edge_type in edge_types:
        k = key(edge_type)
        assert len(rows[k]) == len(cols[k]) == sum(edge_counts[k])
        assert len(edge_counts[k]) == num_hops
        first, _, third = edge_type
        if first not in node_types or third not in node_types:
            continue
        assert all(0 <= r < len(ids[first]) for r in rows[k])
        assert all(0 <= c < len(ids[third]) for c in cols[k])
        # An edge joins two nodes of the same batch.
        assert [batches[first][r] for r in rows[k]] == [batches[third][c] for c in cols[k]]


def script_path(test_file: str) -> list[str]:
    """The ``sys.path`` entries a test's child script needs: the modules the test groups share
    (here) and the test's own group."""
    return [str(Path(__file__).resolve().parent), str(Path(test_file).resolve().parent)]
