from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

_Int64Array = npt.NDArray[np.int64]

class NeighborSampler:
    def __init__(
        self,
        node_types: Sequence[str],
        edge_types: Sequence[tuple[str, str, str]],
        colptr: dict[str, npt.ArrayLike],
        row: dict[str, npt.ArrayLike],
        node_time: Any,
        seed: int = 123,
    ) -> None: ...
    def sample(
        self,
        num_neighbors: dict[str, npt.ArrayLike],
        sampling_time_offsets: dict[str, npt.ArrayLike],
        entity_table: str,
        seed_node: np.ndarray,
        seed_time: np.ndarray,
    ) -> tuple[
        dict[str, _Int64Array],
        dict[str, _Int64Array],
        dict[str, _Int64Array],
        dict[str, _Int64Array],
        dict[str, _Int64Array],
        dict[str, _Int64Array],
    ]: ...
