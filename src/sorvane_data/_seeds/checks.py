"""The seed table of a dataset: the seeds' node indices (given or looked up by key), their seed
times converted as the graph's time columns were, their labels, and the node types named in the
dataset's arguments."""

import warnings
from collections.abc import Iterable
from typing import Any

import numpy as np

from .._errors import (
    InputError,
    InputTypeError,
    NoSuchNodeTypeError,
    OutOfRangeError,
    SeedTimeWarning,
)

__all__ = ["checked_labels", "node_types", "seed_nodes", "seed_times"]


def node_types(graph: Any, argument: str, names: Iterable[str]) -> tuple[str, ...]:
    names = tuple(names)
    for name in names:
        if name not in graph.node_types:
            raise NoSuchNodeTypeError.from_missing_and_available(argument, name, graph.node_types)
    return names


def seed_nodes(graph: Any, node_type: str, index: Any, keys: Any) -> np.ndarray:
    if index is not None and keys is not None:
        raise InputError("give the seeds as index or as keys, not both")
    count = int(graph.num_nodes[node_type])
    if keys is not None:
        return np.ascontiguousarray(graph.index_of(node_type, keys), dtype=np.int64)
    if index is None:
        return np.arange(count, dtype=np.int64)
    array = np.asarray(index)
    if array.ndim != 1 or (array.size and array.dtype.kind not in "iu"):
        raise InputTypeError(
            f"index: seed node indices must be a 1-D array of integers, got dtype {array.dtype} "
            f"and shape {array.shape}"
        )
    array = np.ascontiguousarray(array, dtype=np.int64)
    bad = (array < 0) | (array >= count)
    if bad.any():
        row = int(np.argmax(bad))
        raise OutOfRangeError(
            f"index: seed {array[row]} at row {row} is not a node of {node_type!r}, which has "
            f"node indices 0 to {count - 1}"
        )
    return array


def seed_times(graph: Any, node_type: str, time: Any, seed_node: np.ndarray) -> np.ndarray:
    if time is None:
        if node_type in graph.node_time:
            return np.ascontiguousarray(graph.node_time[node_type][seed_node], dtype=np.int64)
        return np.zeros(0, dtype=np.int64)
    # Converted as the graph's time columns were; a kind that is no time is refused there.
    times = np.ascontiguousarray(graph.to_time(time), dtype=np.int64)
    if times.shape != seed_node.shape:
        raise InputError(
            f"time: {len(times)} seed times for {len(seed_node)} seeds; give one time per seed"
        )
    if node_type in graph.node_time:
        _warn_of_seeds_before_their_node(graph, node_type, seed_node, times)
    return times


def _warn_of_seeds_before_their_node(
    graph: Any, node_type: str, seed_node: np.ndarray, times: np.ndarray
) -> None:
    own = graph.node_time[node_type][seed_node]
    early = times < own
    if early.any():
        row = int(np.argmax(early))
        warnings.warn(
            f"time: {int(early.sum())} of {len(times)} seeds are timed before their own "
            f"{node_type!r} node's time (the first at row {row}: node {int(seed_node[row])} "
            f"has time {int(own[row])}, its seed time is {int(times[row])}), so their entities "
            "did not exist yet; sd.seed_table keeps only the seeds whose entity exists",
            SeedTimeWarning,
            stacklevel=4,
        )


def checked_labels(label: Any, count: int) -> np.ndarray | None:
    if label is None:
        return None
    array = np.asarray(label)
    if array.ndim == 0 or len(array) != count:
        raise InputError(f"label: {array.shape[:1]} labels for {count} seeds; give one per seed")
    # A batch's labels go through shared memory and into a tensor: plain numbers of this
    # machine's byte order only, refused here rather than in a worker or in to_torch.
    if array.dtype.kind not in "biufc" or array.dtype.fields is not None:
        raise InputTypeError(
            f"label: dtype {array.dtype} cannot go into a batch; give labels as numbers or "
            "booleans (category codes for text, e.g. pandas' .cat.codes), one row per seed"
        )
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    return array
