"""The package's compiled module: a ``sorvane.NeighborSampler`` that also reads what the graph's
build stored for it. Private: ``Graph.sampler()`` makes one."""

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

class Sampler:
    def __init__(
        self,
        node_types: Sequence[str],
        edge_types: Sequence[tuple[str, str, str]],
        colptr: Mapping[str, np.ndarray],
        row: Mapping[str, np.ndarray],
        node_time: Mapping[str, np.ndarray],
        edge_time: Mapping[str, np.ndarray],
        identity_colptr: Sequence[str],
        seed: int = 123,
    ) -> None: ...
    def sample(
        self,
        num_neighbors: Mapping[str, Any],
        sampling_time_offsets: Mapping[str, Any],
        entity_table: str,
        seed_node: Any,
        seed_time: Any,
    ) -> tuple[
        dict[str, np.ndarray],
        dict[str, np.ndarray],
        dict[str, np.ndarray],
        dict[str, np.ndarray],
        dict[str, np.ndarray],
        dict[str, np.ndarray],
    ]: ...

# A column of strings: (UTF-8 bytes uint8, offsets int64 of n + 1), a 1-D native, C-contiguous
# NumPy unicode array, or (Arrow string views as uint8, 16 bytes each; their data buffers).
StringColumn = tuple[np.ndarray, np.ndarray] | tuple[np.ndarray, list[np.ndarray]] | np.ndarray

class StringKeys:
    def __init__(self, keys: StringColumn, threads: int, handles_signals: bool) -> None: ...
    def first_repeat(self) -> tuple[int, int] | None: ...
    def lookup(self, query: StringColumn, threads: int, handles_signals: bool) -> np.ndarray: ...

def utf8_of_unicode(
    values: np.ndarray, threads: int, handles_signals: bool
) -> tuple[np.ndarray, np.ndarray]: ...
def encode_composite_keys(
    parts: Sequence[tuple[str, np.ndarray | StringColumn]], threads: int, handles_signals: bool
) -> tuple[np.ndarray, np.ndarray]: ...
def gather_rows(gathers: Sequence[tuple[np.ndarray, np.ndarray, np.ndarray]]) -> None: ...
def own_time_ages(
    seed_time: np.ndarray, subgraph: np.ndarray, own_time: np.ndarray, out: np.ndarray
) -> None: ...
def first_rows_outside(checks: Sequence[tuple[np.ndarray, int]]) -> tuple[int, int] | None: ...
def fill_batch(
    gathers: Sequence[tuple[np.ndarray, np.ndarray, np.ndarray]],
    copies: Sequence[tuple[np.ndarray, np.ndarray]],
    ages: Sequence[
        tuple[
            np.ndarray,
            np.ndarray,
            np.ndarray | None,
            np.ndarray,
            int,
            np.ndarray | None,
            np.ndarray,
        ]
    ],
) -> None: ...
def group_events(
    fk: np.ndarray,
    keep: np.ndarray | None,
    order: np.ndarray | None,
    num_entities: int,
    handles_signals: bool,
) -> tuple[np.ndarray, np.ndarray]: ...
