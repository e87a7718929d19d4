"""What the core tests share: one way to build a sampler from its arrays, one sample call
with defaults a test overrides by name, and the module's messages, written once.

The messages are the sampler's own texts; a test compares a raised error with them exactly,
so a change of wording shows in one place."""

from collections.abc import Callable, Mapping, Sequence

import numpy as np
from helpers import i64
from sorvane import NeighborSampler

# --- a sampler and a call ---------------------------------------------------------------------


def sampler_from(
    node_types: Sequence[str],
    edge_types: Sequence[tuple[str, str, str]],
    colptr: Mapping[str, object],
    row: Mapping[str, object],
    node_time: object = (),
    *,
    seed: int = 123,
    layout: Callable[[np.ndarray], object] | None = None,
    **overrides: object,
) -> NeighborSampler:
    """A sampler of these arrays, which pass as they are (node_time by default none: no
    pairs); with `layout`, the values of every array are made int64 and passed in that
    layout. `overrides` replace constructor arguments by name."""

    def laid_out(arrays):
        if layout is None:
            return arrays
        return {name: layout(np.array(values, dtype=np.int64)) for name, values in arrays.items()}

    arguments = {
        "node_types": list(node_types),
        "edge_types": list(edge_types),
        "colptr": laid_out(colptr),
        "row": laid_out(row),
        "node_time": laid_out(dict(node_time)) if layout else node_time,
        "seed": seed,
    }
    return NeighborSampler(**(arguments | overrides))


def sample(
    sampler,
    num_neighbors=None,
    sampling_time_offsets=None,
    entity_table: str = "user",
    seed_node: Sequence[int] | np.ndarray = (0,),
    seed_time: Sequence[int] | np.ndarray = (),
):
    """sampler.sample with every argument by default; seed lists become int64 arrays, arrays
    and other objects pass as they are."""

    def as_seeds(values):
        return i64(*values) if isinstance(values, (list, tuple)) else values

    return sampler.sample(
        {} if num_neighbors is None else num_neighbors,
        {} if sampling_time_offsets is None else sampling_time_offsets,
        entity_table,
        as_seeds(seed_node),
        as_seeds(seed_time),
    )


# --- the module's messages ----------------------------------------------------------------------

SIZE_MISMATCH = "'seed_node' and 'seed_time' size mismatch."
UNSORTED = "Found invalid non-sorted temporal neighborhood"


def unknown_type(key: str, name: str) -> str:
    return f"Invalid type '{key}' found in {name}."


def not_ndim(key: str, name: str, ndim: int = 1) -> str:
    return f"Type '{key}' in {name} is not {ndim}D."


def not_int64(key: str, name: str) -> str:
    return f"Type '{key}' in {name} must have dtype int64."


def invalid_entity_table(name: str) -> str:
    return f"Invalid entity table '{name}'."


def in_both_dictionaries(key: str) -> str:
    return (
        "'sampling_time_offsets' and 'num_neighbors' may not contain the same edge type. "
        f"'{key}' appears in both."
    )


def window_without_timestamps(key: str, node_type: str) -> str:
    return (
        f"'sampling_time_offsets' contains '{key}' but {node_type} is not included in 'node_time'."
    )


def window_not_n_by_2(key: str) -> str:
    return f"'sampling_time_offsets' at '{key}' does not have shape (N, 2)."
