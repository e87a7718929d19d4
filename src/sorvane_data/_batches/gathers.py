"""The rows of a node type's arrays (timestamps, features) for the sampled nodes of a batch,
gathered straight into the batch's memory.

The gathers read one random row per sampled node from arrays far larger than the caches (the
features of 10 million nodes are 1.3 GB), so they are bound by memory latency: ``np.take`` into
the destination, rows in the sampler's order, is the fastest NumPy has. Sorting the node
indices first for locality (then scattering back), fancy indexing into a temporary, blocks of
rows, and 128-byte rows viewed as one void item or as 16- or 32-byte items all measured slower
or the same on real batches (``bench/gathers.py``). A batch's gathers of plain arrays go through
the package's compiled gather instead (``parts.fill_parts``): as fast on one thread, and all of
them in one call without the interpreter lock (with the batch's copies and ages), where threads
that build batches side by side would wait for it between one ``np.take`` and the next.
"""

import numpy as np

from .. import _native
from .._errors import OutOfRangeError

__all__ = ["check_node_indices", "check_sampled_nodes", "gather_rows"]


def check_sampled_nodes(checks: list[tuple[str, np.ndarray, int]]) -> None:
    """``check_node_indices`` of each (node type, indices, number of nodes), in order: one scan
    of all of a batch's node indices without the interpreter lock, where one NumPy pass per node
    type lets go of it and takes it back each time."""
    if not all(
        indices.dtype == np.int64 and indices.flags.c_contiguous for _, indices, _ in checks
    ):
        for node_type, indices, num_nodes in checks:
            check_node_indices(node_type, indices, num_nodes)
        return
    found = _native.first_rows_outside([(indices, num_nodes) for _, indices, num_nodes in checks])
    if found is not None:
        check_node_indices(*checks[found[0]])


def check_node_indices(node_type: str, indices: np.ndarray, num_nodes: int) -> None:
    """Raises ``IndexError`` naming the first of ``indices`` (int64 (N,)) outside
    0 .. ``num_nodes`` - 1.

    A sampler without timestamps returns the graph's ``row`` entries as they are, so a damaged
    row array reaches the gathers; a clamped or wrapped row there would be a silently wrong
    batch."""
    # Seen as unsigned, a negative index is above every count: one pass and no temporary.
    if len(indices) == 0 or int(indices.view(np.uint64).max()) < num_nodes:
        return
    bad = (indices < 0) | (indices >= num_nodes)
    position = int(np.argmax(bad))
    raise OutOfRangeError(
        f"the sampler returned node index {indices[position]} of {node_type!r} (sampled node "
        f"{position}), which has node indices 0 to {num_nodes - 1}: a row array of the graph "
        "points outside this node type; check the graph's arrays with sorvane_data.check_graph"
    )


def gather_rows(table: np.ndarray, rows: np.ndarray, out: np.ndarray) -> None:
    """``out[i] = table[rows[i]]``: ``table`` of shape (M, ...), ``rows`` int64 (N,) already
    checked to lie in 0 .. M - 1 (``check_node_indices``), ``out`` of shape (N, ...).

    ``mode="clip"`` lets ``np.take`` write into ``out`` directly (the default mode buffers the
    whole result first); on checked rows it never changes one."""
    np.take(table, rows, axis=0, out=out, mode="clip")
