"""One sampled batch: its arrays by field and type, and how it crosses a process boundary.

A batch sampled in a torch ``DataLoader`` worker lives in one of the worker's shared buffers
(``sharing``); it pickles as the buffer's description, and unpickling maps the arrays in the
receiver without a copy.
"""

from collections.abc import Iterable
from dataclasses import dataclass, field, fields
from typing import Any

from .._types import EdgeType
from . import sharing

__all__ = ["Batch", "EdgeType", "rebuilt", "received"]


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

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        if self._block is None:
            return Batch, tuple(getattr(self, f.name) for f in fields(self))
        block, paths = self._block
        shared = set(paths)
        inline = [(path, array) for path, array in self.arrays() if path not in shared]
        return received, (
            self.epoch,
            self.index,
            self.node_type,
            block,
            paths,
            inline,
            self.inputs,
        )


# The fields that hold arrays (one, or one per node or edge type), in their order.
_NOT_ARRAYS = ("epoch", "index", "node_type", "inputs", "_block")
_ARRAY_FIELDS = tuple(f.name for f in fields(Batch) if f.name not in _NOT_ARRAYS)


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
    paths: list[tuple[str, Any]],
    inline: list[tuple[tuple[str, Any], Any]],
    inputs: dict[str, dict[str, list[str]]] | None = None,
) -> Batch:
    template = Batch(epoch, index, node_type, None, None, None)
    template.inputs = inputs or {}
    return rebuilt(template, [*zip(paths, block.arrays(), strict=True), *inline])
