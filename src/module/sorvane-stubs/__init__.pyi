from collections.abc import Iterable, Sequence
from typing import overload

import numpy as np
import numpy.typing as npt
from _typeshed import SupportsKeysAndGetItem

_Int64Array = npt.NDArray[np.int64]
# A window row's lower bound may be None: only an object array or nested
# sequences can hold it.
_WindowArray = npt.NDArray[np.integer] | npt.NDArray[np.object_] | Sequence[Sequence[int | None]]
_Result = tuple[
    dict[str, _Int64Array],
    dict[str, _Int64Array],
    dict[str, _Int64Array],
    dict[str, _Int64Array],
    dict[str, _Int64Array],
    dict[str, _Int64Array],
]

class NeighborSampler:
    def __init__(
        self,
        node_types: Sequence[str],
        edge_types: Sequence[tuple[str, str, str]],
        colptr: dict[str, _Int64Array],
        row: dict[str, _Int64Array],
        node_time: SupportsKeysAndGetItem[str, _Int64Array] | Iterable[tuple[str, _Int64Array]],
        seed: int = 123,
    ) -> None:
        """Hold a heterogeneous graph in compressed sparse column form.

        Edge types are (neighbour type, relation, expanded type) triples, named
        in every dictionary by the key "first__second__third" (two different edge
        types may not share one). The neighbours of
        node v of the expanded type are row[key][colptr[key][v]:colptr[key][v + 1]],
        node indices of the neighbour type. node_time holds the timestamps of the
        node types that have them; {} makes a sampler without time. seed (a
        signed 32-bit integer) seeds one random stream for all later calls.
        """

    # dict is invariant in its values, so the union of all window kinds alone
    # would refuse a variable that holds one kind (dict[str, NDArray[np.int64]],
    # say), and a type parameter alone gives a literal no context (mypy then
    # takes nested lists that mix None and int for list[object]). The first
    # form takes literals, the second variables of any one kind; pyright,
    # checking this file, calls the second redundant, which it is not at a call.
    @overload
    def sample(
        self,
        num_neighbors: dict[str, _Int64Array],
        sampling_time_offsets: dict[str, _WindowArray],
        entity_table: str,
        seed_node: _Int64Array,
        seed_time: _Int64Array,
    ) -> _Result:
        """Draw one subgraph per seed, hop by hop.

        Each edge-type key is in exactly one dictionary: num_neighbors (entry h
        is the fan-out at hop h: the latest k not after the seed time where the
        neighbour type has timestamps, else k at random; 0 at missing entries)
        or sampling_time_offsets (row h is the window (seed_time + lower,
        seed_time + upper] of hop h; lower may be None). The number of hops is
        the longest array. An empty seed_time takes the entity table's own
        timestamps. Returns (rows, cols, node_ids, batches, node_counts,
        edge_counts); see help(NeighborSampler.sample) for their contents.
        """
    @overload
    def sample[Window: _WindowArray](  # pyright: ignore[reportOverlappingOverload]
        self,
        num_neighbors: dict[str, _Int64Array],
        sampling_time_offsets: dict[str, Window],
        entity_table: str,
        seed_node: _Int64Array,
        seed_time: _Int64Array,
    ) -> _Result: ...
