"""Builders shared by the sampling tests: a sampler from neighbour lists, and a
sample call that takes plain lists and returns the six dictionaries by name."""

from collections.abc import Mapping, Sequence
from typing import NamedTuple

import numpy as np
import sorvane
from helpers import as_lists, csc, i64

EdgeType = tuple[str, str, str]


def key(edge_type: EdgeType) -> str:
    return "__".join(edge_type)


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
