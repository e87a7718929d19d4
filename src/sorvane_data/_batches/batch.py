"""One sampled batch: its arrays by field and type, and how it crosses a process boundary.

A batch sampled in a torch ``DataLoader`` worker lives in one of the worker's shared buffers
(``sharing``); it pickles as the buffer's description, and unpickling maps the arrays in the
receiver without a copy. Its copies are plain copies: ``copy.copy`` shares the arrays (and so
holds the buffer as the batch does), ``copy.deepcopy`` copies them out of it.
"""

import copy
import dataclasses
import warnings
from collections.abc import Iterable
from dataclasses import dataclass, field, fields
from typing import Any

from .._types import EdgeType
from . import sharing

__all__ = ["Batch", "EdgeType", "noted", "rebuilt", "received"]


@dataclass(eq=False)
class Batch:
    """One sampled batch. ``B`` seeds; ``N_t`` sampled nodes of node type ``t`` (the seeds first,
    in the entity type); ``E_e`` sampled edges of edge type ``e``; ``H`` hops.

    Attributes
    ----------
    epoch, index : the epoch and the batch's index in it (over all ranks).
    node_type : the seeds' node type.
    seed : int64 (B,), the seeds' rows in the seed table.
    seed_time : int64 (B,), the seed times in the graph's time unit (empty without times).
    label : (B, ...) the seeds' labels, or None.
    node : t -> int64 (N_t,), node indices within the type; ``node[node_type][:B]`` are the seeds.
    batch : t -> int64 (N_t,), the seed (0 .. B - 1) whose subgraph holds each node.
    time : t -> int64 (N_t,), the nodes' timestamps, for the node types that have them.
    x : t -> float32 (N_t, F_t), the nodes' features, for the node types that have them.
    code : t -> int64 (N_t, C_t), the nodes' category codes (0 for a null), for the node types
        with categorical columns; ``graph.code_names`` and ``graph.categories`` name them.
    age : t -> float32 (N_t, D_t), the seed time of the node's subgraph minus each of its
        dates (``graph.date_names``), then minus its own time, for the node types with dates
        or times, in the graph's time unit (NaN for a null date); none without seed times.
    key : t -> (N_t,), the nodes' primary keys, for the node types asked for.
    edge_index : e -> int64 (2, E_e), local indices: row 0 the neighbour (into ``node`` of
        ``e[0]``), row 1 the expanded node (into ``node`` of ``e[2]``).
    num_sampled_nodes : t -> int64 (H + 1,), the seeds, then the nodes new at each hop.
    num_sampled_edges : e -> int64 (H,), the edges recorded at each hop.
    inputs : t -> field -> list of str, the columns of ``x``, ``code`` and ``age`` by name, for
        the node types that have any (``Graph.inputs`` as this batch holds it).
    """

    epoch: int
    index: int
    node_type: str
    seed: Any
    seed_time: Any
    label: Any
    node: dict[str, Any] = field(default_factory=dict)
    batch: dict[str, Any] = field(default_factory=dict)
    time: dict[str, Any] = field(default_factory=dict)
    x: dict[str, Any] = field(default_factory=dict)
    code: dict[str, Any] = field(default_factory=dict)
    age: dict[str, Any] = field(default_factory=dict)
    key: dict[str, Any] = field(default_factory=dict)
    edge_index: dict[EdgeType, Any] = field(default_factory=dict)
    num_sampled_nodes: dict[str, Any] = field(default_factory=dict)
    num_sampled_edges: dict[EdgeType, Any] = field(default_factory=dict)
    inputs: dict[str, dict[str, list[str]]] = field(default_factory=dict)
    _block: Any = field(default=None, repr=False)
    # A worker's warning that the training process gives when the batch arrives.
    _note: str | None = field(default=None, repr=False)

    @property
    def num_seeds(self) -> int:
        return len(self.seed)

    def arrays(self) -> Iterable[tuple[tuple[str, Any], Any]]:
        """Every array of the batch as ``((field, key), array)``, key None for a plain field."""
        for name in _ARRAY_FIELDS:
            value = getattr(self, name)
            if value is None:
                continue
            if isinstance(value, dict):
                for key, array in value.items():
                    yield (name, key), array
            else:
                yield (name, None), value

    def to_torch(self) -> Batch:
        """The same batch with torch tensors in place of the NumPy arrays, sharing their memory
        (``torch.from_numpy``); arrays torch cannot hold (string keys) stay as they are."""
        from .tensors import tensor

        return rebuilt(self, ((path, tensor(array)) for path, array in self.arrays()))

    def pin_memory(self) -> Batch:
        """The batch as torch tensors in page-locked memory (copies), as
        ``DataLoader(pin_memory=True)`` asks of each batch, so that ``.to("cuda",
        non_blocking=True)`` overlaps the copy; arrays torch cannot hold (string keys) stay."""
        from .tensors import pinned

        return rebuilt(self, ((path, pinned(array)) for path, array in self.arrays()))

    def __copy__(self) -> Batch:
        # Defined, or copy would go through __reduce__, which hands the buffer over.
        return dataclasses.replace(self)

    def __deepcopy__(self, memo: dict[int, Any]) -> Batch:
        copied = rebuilt(self, ((path, copy.deepcopy(a, memo)) for path, a in self.arrays()))
        copied.inputs = copy.deepcopy(self.inputs, memo)
        return copied

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        if self._block is None:
            return self._by_value()
        block, placed = self._block
        # The arrays still in the batch as the buffer holds them go in it; one that a
        # collate_fn put in place of one goes as it is now, and one it took out not at all.
        slot_of = {id(view): slot for slot, (_, view) in enumerate(placed)}
        paths, inline = [], []
        for path, array in self.arrays():
            slot = slot_of.get(id(array))
            if slot is None or placed[slot][0] != path:
                slot = None
                inline.append(array)
            paths.append((path, slot))
        if len(inline) == len(paths) or not block.hand_over():
            return self._by_value()
        return received, (self.epoch, self.index, self.node_type, block, paths, inline, self.inputs)

    def _by_value(self) -> tuple[Any, tuple[Any, ...]]:
        fields = tuple(getattr(self, name) for name in _BY_VALUE)
        if self._note is not None:
            return noted, (self._note, *fields)
        return Batch, fields


# The fields that hold arrays (one, or one per node or edge type), in their order.
_NOT_ARRAYS = ("epoch", "index", "node_type", "inputs", "_block", "_note")
_ARRAY_FIELDS = tuple(f.name for f in fields(Batch) if f.name not in _NOT_ARRAYS)
# What a batch pickles as by value: every field but its buffer's and its note.
_BY_VALUE = tuple(f.name for f in fields(Batch) if f.name not in ("_block", "_note"))


def noted(note: str, *fields: Any) -> Batch:
    """A batch sent by value with a worker's warning: the warning is given here, in the
    process that receives it. Workers that meet the same fault send the same text, which
    Python's warning filters show once."""
    warnings.warn(note, sharing.SharedMemoryWarning, stacklevel=2)
    return Batch(*fields)


def rebuilt(template: Batch, arrays: Iterable[tuple[tuple[str, Any], Any]]) -> Batch:
    batch = Batch(template.epoch, template.index, template.node_type, None, None, None)
    batch.inputs = template.inputs
    for (name, key), array in arrays:
        if key is None:
            setattr(batch, name, array)
        else:
            getattr(batch, name)[key] = array
    return batch


def received(
    epoch: int,
    index: int,
    node_type: str,
    block: sharing.SharedBlock,
    paths: list[tuple[tuple[str, Any], int | None]],
    inline: list[Any],
    inputs: dict[str, dict[str, list[str]]] | None = None,
) -> Batch:
    """The batch a worker sent: per array in its order, its path and its slot in ``block``, or
    None for the next of the arrays sent ``inline``."""
    template = Batch(epoch, index, node_type, None, None, None)
    template.inputs = inputs or {}
    shared, sent = block.arrays(), iter(inline)
    return rebuilt(
        template,
        ((path, next(sent) if slot is None else shared[slot]) for path, slot in paths),
    )
