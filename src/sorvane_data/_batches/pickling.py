"""How a dataset pickles: as its arguments and seed table, without the graph it opened from a
directory (the process that samples reopens it), without its per-process state, and, for a
worker being started by spawn, with the seed table mapped (``handover``) instead of copied
into the pickle."""

from collections.abc import Mapping
from typing import Any

from .handover import MappedArrays, spawning
from .process_state import ProcessState

__all__ = ["SEED_ARRAYS", "pickled", "unpickled"]

# The seed table's arrays, in the order a worker receives them mapped.
SEED_ARRAYS = ("_seed_node", "_seed_time", "_label")


def pickled(
    fields: Mapping[str, Any], mapped: MappedArrays | None
) -> tuple[dict[str, Any], MappedArrays | None]:
    """The state a dataset of ``fields`` pickles as, and the mapped seed table to keep: the
    one of an earlier start (``mapped``) while it holds the seed table as it is now."""
    state = dict(fields)
    state["_process_state"] = ProcessState(-1, None)
    state["_seed_memory"] = None
    if fields["_path"] is not None:
        state["_graph"] = None  # reopened from its path by the process that samples
    if spawning():
        # A worker being started maps the seed table instead of reading it from the pickle.
        names = SEED_ARRAYS if fields["_label"] is not None else SEED_ARRAYS[:2]
        arrays = [fields[name] for name in names]
        if mapped is None or not mapped.holds(arrays):
            mapped = MappedArrays(arrays)
        state["_seed_memory"] = mapped
        for name in names:
            state[name] = None
    return state, mapped


def unpickled(state: Mapping[str, Any]) -> dict[str, Any]:
    """The fields of the dataset that pickled as ``state``."""
    fields = dict(state)
    shared = fields.pop("_seed_memory", None)
    fields["_seed_memory"] = None
    if shared is not None:
        for name, array in zip(SEED_ARRAYS, shared, strict=False):
            fields[name] = array
    return fields
