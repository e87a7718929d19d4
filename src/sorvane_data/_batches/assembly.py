"""One batch put together: the sample of its seeds, the rows of the sampled nodes gathered
from the graph's ``NodeInputs``, and the memory it goes into (a shared buffer in a torch
DataLoader worker, arrays of its own elsewhere). It takes what the dataset fixes as plain
values (``Contents``), so that it reads the same in any process."""

from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from .._graph.graph import Graph
from .._tables.encodings import NULL_DATE
from .._types import edge_type_key
from . import sharing
from .batch import Batch, rebuilt
from .gathers import check_sampled_nodes
from .parts import Gathered, Part, ages, copied, fill_parts, from_array, gather, stacked
from .process_state import ProcessState
from .requests import Request

if TYPE_CHECKING:
    from .._native import Sampler

__all__ = ["Contents", "by_value", "in_buffer", "request_draws", "sampled_parts"]


@dataclass(frozen=True)
class Contents:
    """What every batch of a dataset holds: the sample of ``request`` from seeds of
    ``node_type``, the model inputs of the node types ``features`` and the keys of those of
    ``keys_of``; ``timed`` when the seeds have seed times, ``temporal`` unless the dataset
    samples without times."""

    node_type: str
    request: Request
    features: tuple[str, ...]
    keys_of: tuple[str, ...]
    timed: bool
    temporal: bool


def request_draws(graph: Graph, contents: Contents) -> bool:
    """Whether a batch's sample makes random draws: a non-zero fan-out on an edge type sampled
    without times (its neighbours have none, or the seeds have no seed times) chooses at
    random; a fan-out on timed neighbours takes the latest, and a window takes all."""
    node_time = graph.node_time if contents.temporal else {}
    num_neighbors = contents.request.num_neighbors
    return any(
        np.any(fanouts != 0) and not (contents.timed and edge_type[0] in node_time)
        for edge_type in graph.edge_types
        if (fanouts := num_neighbors.get(edge_type_key(edge_type))) is not None
    )


def sampled_parts(
    graph: Graph,
    sampler: Sampler,
    contents: Contents,
    rows: np.ndarray,
    seed_node: np.ndarray,
    seed_time: np.ndarray,
    label: np.ndarray | None,
) -> list[Part]:
    """The parts of the batch of the seed table's ``rows`` (of seeds ``seed_node`` at
    ``seed_time``, and labels ``label`` of the whole table), sampled by ``sampler``."""
    (sampled_rows, sampled_cols, node, batch, node_counts, edge_counts) = sampler.sample(
        num_neighbors=contents.request.num_neighbors,
        sampling_time_offsets=contents.request.sampling_time_offsets,
        entity_table=contents.node_type,
        seed_node=seed_node,
        seed_time=seed_time,
    )
    parts = [copied(("seed", None), rows)]
    parts.append(from_array(("seed_time", None), seed_time if len(seed_time) else seed_time.copy()))
    if label is not None:
        parts.append(gather(("label", None), label, rows))
    gathered = (graph.node_time, contents.features, contents.keys_of)
    check_sampled_nodes(
        [
            (node_type, node[node_type], graph.num_nodes[node_type])
            for node_type in graph.node_types
            if any(node_type in of for of in gathered)
        ]
    )
    for node_type in graph.node_types:
        parts.append(from_array(("node", node_type), node[node_type]))
        parts.append(from_array(("batch", node_type), batch[node_type]))
        parts.append(from_array(("num_sampled_nodes", node_type), node_counts[node_type]))
        times = None
        if node_type in graph.node_time:
            # Left for the ages only when there are any: they take it back, and one left
            # in a kept part would hold the batch's buffer until the next batch.
            if node_type in contents.features and len(seed_time):
                times = Gathered()
            parts.append(
                gather(("time", node_type), graph.node_time[node_type], node[node_type], times)
            )
        if node_type in contents.features:
            parts.extend(
                _inputs(graph, node_type, node[node_type], batch[node_type], seed_time, times)
            )
        if node_type in contents.keys_of:
            parts.append(_keys(graph, node_type, node[node_type]))
    for edge_type in graph.edge_types:
        key = edge_type_key(edge_type)
        parts.append(stacked(("edge_index", edge_type), sampled_rows[key], sampled_cols[key]))
        parts.append(from_array(("num_sampled_edges", edge_type), edge_counts[key]))
    return parts


def _inputs(
    graph: Graph,
    node_type: str,
    nodes: np.ndarray,
    subgraph: np.ndarray,
    seed_time: np.ndarray,
    times: Gathered | None,
) -> list[Part]:
    """The model inputs of the sampled ``nodes``: features, category codes and ages (of the
    nodes' own times from ``times``, where the batch's ``time`` part leaves them)."""
    parts = []
    columns = graph.arrays.nodes[node_type]
    if columns.features is not None and columns.features.shape[1]:
        parts.append(gather(("x", node_type), columns.features, nodes))
    if columns.codes is not None:
        parts.append(gather(("code", node_type), columns.codes, nodes))
    dates = columns.dates
    # Without seed times (temporal=False, or seeds without times) there is no age.
    if (dates is not None or times is not None) and len(seed_time):
        parts.append(ages(("age", node_type), dates, times, nodes, seed_time, subgraph, NULL_DATE))
    return parts


def _keys(graph: Graph, node_type: str, nodes: np.ndarray) -> Part:
    """The primary keys of the sampled ``nodes`` (checked to lie in the node type): integer keys
    gathered straight into the batch's memory, position keys the node indices themselves."""
    keys = graph.key_index(node_type).keys
    if keys is None:
        return from_array(("key", node_type), nodes)
    if isinstance(keys, np.ndarray):
        return gather(("key", node_type), keys, nodes)
    # Fixed-width unicode: a batch's arrays go through shared memory, which holds no pointers.
    return from_array(("key", node_type), keys.take_unicode(nodes))


def _template(graph: Graph, contents: Contents, epoch: int, index: int) -> Batch:
    """An empty batch that names the model inputs it holds (``Batch.inputs``)."""
    names = {}
    every = graph.inputs
    for node_type in contents.features:
        kinds = every[node_type]
        if not contents.timed:
            kinds.pop("age", None)
        if kinds:
            names[node_type] = kinds
    template = Batch(epoch, index, contents.node_type, None, None, None)
    template.inputs = names
    return template


def by_value(graph: Graph, contents: Contents, epoch: int, index: int, parts: list[Part]) -> Batch:
    """The batch in arrays of its own."""
    arrays = [_unfilled(part) for part in parts]
    fill_parts(parts, arrays)
    return rebuilt(
        _template(graph, contents, epoch, index),
        ((p.path, a) for p, a in zip(parts, arrays, strict=True)),
    )


def in_buffer(
    state: ProcessState,
    graph: Graph,
    contents: Contents,
    epoch: int,
    index: int,
    parts: list[Part],
) -> Batch | None:
    """The batch in a shared buffer of this process's ring; None when the file system has no
    room for one (the batch then goes by value, pickled through the DataLoader's queue)."""
    # Python objects (the keys of a node type keyed by objects) cannot live in a buffer:
    # they are pickled.
    inline: list[Part] = []
    if any(np.dtype(p.dtype).hasobject for p in parts):
        inline = [p for p in parts if np.dtype(p.dtype).hasobject]
        parts = [p for p in parts if not np.dtype(p.dtype).hasobject]
    try:
        block, arrays = state.ring().allocate([(p.shape, p.dtype) for p in parts])
    except sharing.NoRoom as error:
        state.warn_no_room(error)
        return None
    except sharing.Unusable as error:
        state.warn_unusable_directory(error)
        return None
    fill_parts(parts, arrays)
    batch = rebuilt(
        _template(graph, contents, epoch, index),
        [
            *((p.path, a) for p, a in zip(parts, arrays, strict=True)),
            *((p.path, _materialized(p)) for p in inline),
        ],
    )
    batch._block = (block, [(p.path, a) for p, a in zip(parts, arrays, strict=True)])
    state.keep_until_next(parts)
    return batch


def _unfilled(part: Part) -> np.ndarray:
    return part.source if part.source is not None else np.empty(part.shape, part.dtype)


def _materialized(part: Part) -> np.ndarray:
    array = _unfilled(part)
    if part.fill is not None:
        part.fill(array)
    return array
