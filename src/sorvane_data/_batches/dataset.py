"""Batches from a seed table: a map-style dataset whose item ``i`` is batch ``i`` of the epoch.

A batch's content is a function of ``(seed, epoch, batch index)`` and of the dataset's
arguments, nothing else (see ``epochs``): the same in-process, in any number of worker
processes started by fork or spawn, and on any number of ranks. Samplers are made in the process
that samples, so no process inherits another's random state: one per batch, seeded for it, when
the request draws at random, and one per thread when it draws nothing. In a torch
``DataLoader`` worker the batch is written straight into the worker's shared buffers
(``sharing``) and reaches the training process without a copy.
"""

import collections
import concurrent.futures
import contextlib
import os
import threading
import warnings
from collections.abc import Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from .._errors import InputError, NoSuchNodeTypeError, OutOfRangeError
from .._graph.graph import Graph, reopen
from .._tables.encodings import NULL_DATE
from .._types import edge_type_key
from . import distributed, epochs, rebatching, seeds, sharing
from .batch import Batch, rebuilt
from .gathers import check_node_indices
from .handover import EpochCell, MappedArrays, in_torch_worker, spawning
from .parts import Gathered, Part, ages, from_array, gather, stacked
from .requests import make_request
from .seed_table import SeedTable, unpacked

if TYPE_CHECKING:
    from .._native import Sampler

__all__ = ["BatchDataset", "EpochSampler"]


class BatchDataset:
    """Batches of ``batch_size`` seeds of ``node_type``, sampled from ``graph``.

    A map-style dataset for ``torch.utils.data.DataLoader(dataset, batch_size=None, ...)``:
    item ``i`` is this rank's ``i``-th batch of the current epoch, a ``Batch``.

    Parameters
    ----------
    graph : a ``sorvane_data.Graph``; opened from a directory (``sorvane_data.open``), it
        pickles as its path, and each process that samples reopens it there.
    node_type : the seeds' node type, or a ``SeedTable`` (``seed_table``), which gives the node
        type, the seeds, their times and their labels.
    index, keys : the seeds, as node indices or as primary keys (one of the two; neither: every
        node of the type, in order).
    time : the seed times, converted by ``graph.to_time`` as the time columns were (datetime64
        of any unit, datetimes, a dataframe column, or integers in the graph's time unit);
        default: the seeds' own timestamps, if the type has them.
    label : optional, one row per seed (first dimension the number of seeds).
    batch_size : seeds per batch; the last batch is smaller unless ``drop_last``.
    num_neighbors, time_windows, num_hops : the request per edge type and hop:
        ``num_neighbors={edge type: [fan-out per hop]}`` (or one list for every edge type),
        ``time_windows={edge type: [(lower, upper) per hop]}``, an edge type named by its
        tuple, its ``"a__b__c"`` key or ``graph.edge_type(table, column)``; a shorter list
        takes nothing at the hops it lacks (``num_hops``: every list has that many). Window
        bounds are integers in the graph's time unit or timedeltas. A request that cannot
        sample as given (an edge type that no hop reaches, a window on nodes without times)
        raises ``RequestError``.
    shuffle, seed : each epoch's order is a permutation drawn from ``(seed, epoch)``; each
        batch's sampler is seeded from ``(seed, epoch, batch index)``.
    features : node types whose model inputs go into the batch: features into ``Batch.x``,
        category codes into ``Batch.code``, dates and the node's own time as ages into
        ``Batch.age`` (default: every type that has any; ``Batch.inputs`` names them).
    keys_of : node types whose primary keys go into ``Batch.key``.
    rank, world_size, uneven : the share of this rank (default: from an initialised
        ``torch.distributed``, else the whole epoch); see ``sorvane_data._batches.distributed``.
    temporal : False samples without times: every fan-out is a random choice, and the
        seeds have no seed times.
    share : in a torch DataLoader worker, hand batches over in shared buffers (default).
    """

    def __init__(
        self,
        graph: Graph,
        node_type: str | SeedTable,
        *,
        batch_size: int,
        num_neighbors: Mapping[Any, Any] | Sequence[int] | None = None,
        time_windows: Mapping[Any, Any] | None = None,
        num_hops: int | None = None,
        index: Any = None,
        keys: Any = None,
        time: Any = None,
        label: Any = None,
        drop_last: bool = False,
        shuffle: bool = True,
        seed: int = 0,
        features: Sequence[str] | None = None,
        keys_of: Sequence[str] = (),
        rank: int | None = None,
        world_size: int | None = None,
        uneven: str = "pad",
        temporal: bool = True,
        share: bool = True,
    ) -> None:
        if isinstance(node_type, SeedTable):
            given = {"index": index, "keys": keys, "time": time, "label": label}
            node_type, index, time, label = unpacked(graph, node_type, given)
        if node_type not in graph.node_types:
            raise NoSuchNodeTypeError.from_missing_and_available(
                "node_type", node_type, graph.node_types
            )
        batch_size = int(batch_size)
        if batch_size < 1:
            raise InputError(f"batch_size must be at least 1, got {batch_size}")
        self.node_type = node_type
        self.batch_size = batch_size
        self.drop_last = bool(drop_last)
        self.shuffle = bool(shuffle)
        self.seed = epochs.non_negative("seed", seed)
        self.share = bool(share)
        self._seed_node = seeds.seed_nodes(graph, node_type, index, keys)
        self.temporal = bool(temporal)
        self._seed_time = (
            seeds.seed_times(graph, node_type, time, self._seed_node)
            if temporal
            else np.zeros(0, dtype=np.int64)
        )
        self.request = make_request(
            graph,
            node_type,
            num_neighbors,
            time_windows,
            num_hops,
            timed=self.temporal and (time is not None or node_type in graph.node_time),
        )
        self._label = seeds.labels(label, len(self._seed_node))
        with_features = [t for t in graph.node_types if graph.inputs[t]]
        self.features = seeds.node_types(
            graph, "features", with_features if features is None else features
        )
        for name in self.features:
            if name not in with_features:
                raise InputError(f"features: node type {name!r} has no features")
        self.keys_of = seeds.node_types(graph, "keys_of", keys_of)
        self.rank, self.world_size = distributed.rank_and_world_size(rank, world_size)
        self.uneven = distributed.checked_uneven(uneven)
        self._epoch_cell = EpochCell()
        self._seed_memory: MappedArrays | None = None
        self._graph = graph
        self._path = getattr(graph, "path", None)
        self._graph_id = getattr(graph, "graph_id", None)
        self._process_state = _ProcessState(os.getpid(), graph)

    # --- the seed table ---------------------------------------------------------------------
    # Workers see it as it is when they start, whichever way they start: a fork copies it, and
    # a spawned worker maps a copy made then (in place of one made for an earlier start, when
    # the table has changed since). Persistent workers start once.
    @property
    def seed_node(self) -> np.ndarray:
        """int64 (S,): the seeds' node indices, one per row of the seed table."""
        return self._seed_node

    @seed_node.setter
    def seed_node(self, value: Any) -> None:
        raise _fixed_seed_table("seed_node")

    @property
    def seed_time(self) -> np.ndarray:
        """int64 (S,): the seed times in the graph's time unit (empty without times)."""
        return self._seed_time

    @seed_time.setter
    def seed_time(self, value: Any) -> None:
        raise _fixed_seed_table("seed_time")

    @property
    def label(self) -> np.ndarray | None:
        """(S, ...): the seeds' labels, or None. Assigning new ones checks them as the
        dataset's ``label`` argument is checked."""
        return self._label

    @label.setter
    def label(self, label: Any) -> None:
        self._label = seeds.labels(label, len(self._seed_node))

    # --- epochs and shares ------------------------------------------------------------------
    def set_epoch(self, epoch: int) -> None:
        """Use the order and draws of ``epoch``, as ``DistributedSampler.set_epoch`` does. In a
        distributed run every rank calls it before every epoch.

        It reaches the DataLoader's workers, forked or spawned, also those that persist across
        epochs (``persistent_workers=True``): they read the epoch from memory they share with
        this process whenever they sample a batch, in whichever process the loader is made.
        Call it between epochs, not while a loader iterates: batches that workers sample after
        the call are of the new epoch."""
        self._epoch_cell.set(epochs.non_negative("epoch", epoch))

    @property
    def epoch(self) -> int:
        epoch = self._epoch_cell.epoch
        if epoch is None:
            if self.world_size > 1:
                raise RuntimeError(
                    f"rank {self.rank} of {self.world_size}: set_epoch(epoch) was never called. "
                    "In a distributed run every rank must call dataset.set_epoch(epoch) before "
                    "each epoch, or the ranks would repeat the same order every epoch"
                )
            return 0
        return epoch

    @property
    def num_batches(self) -> int:
        """Batches of a whole epoch, over all ranks."""
        return epochs.num_batches(len(self.seed_node), self.batch_size, self.drop_last)

    def __len__(self) -> int:
        return len(distributed.shard(self.num_batches, self.rank, self.world_size, self.uneven))

    def __getitem__(self, i: int | tuple[int, int]) -> Batch:
        """This rank's batch ``i`` of the current epoch, or with ``(epoch, i)`` (what
        ``epoch_sampler`` yields) of that epoch."""
        if isinstance(i, tuple):
            epoch, i = epochs.non_negative("epoch", i[0]), i[1]
        else:
            epoch = self.epoch
        share = distributed.shard(self.num_batches, self.rank, self.world_size, self.uneven)
        if not -len(share) <= i < len(share):
            raise OutOfRangeError(f"batch {i} out of range: this rank has {len(share)} batches")
        return self.batch(int(share[i]), epoch)

    def __getitems__(self, indices: list[int]) -> list[Batch]:
        """What a ``DataLoader`` asks for when it batches the items again (its ``batch_size``
        is not None): the batches, which its default collate then refuses with the hint to
        pass ``batch_size=None``."""
        rebatching.refuse_in_default_collate()
        return [self[i] for i in indices]

    def epoch_sampler(self) -> EpochSampler:
        """A sampler for ``DataLoader(dataset, sampler=dataset.epoch_sampler(), batch_size=None)``:
        it yields ``(epoch, i)`` with the epoch current when iteration starts, so the epoch
        travels with every index."""
        return EpochSampler(self)

    def batches(self, epoch: int | None = None, *, threads: int = 1) -> Iterator[Batch]:
        """This rank's batches of ``epoch`` (default: the current one), in order: the batches
        ``dataset[epoch, i]`` gives for ``i`` = 0, 1, ... ``len(dataset) - 1``.

        With ``threads`` > 1 that many threads of this process prepare the next batches while
        the caller uses one, at most ``2 * threads`` ahead: the sampler lets go of the
        interpreter while it samples, and the gathers while they copy, so the threads run side
        by side without worker processes, shared memory or pickling. Leaving the loop early
        waits for the batches in progress and drops them."""
        epoch = self.epoch if epoch is None else epochs.non_negative("epoch", epoch)
        threads = int(threads)
        if threads < 1:
            raise InputError(f"threads must be at least 1, got {threads}")
        count = len(self)
        if threads == 1:
            yield from (self[epoch, i] for i in range(count))
            return
        self._here().prepare_threads(self, epoch)
        with concurrent.futures.ThreadPoolExecutor(threads, "sorvane_data-batches") as pool:
            pending: collections.deque[concurrent.futures.Future[Batch]] = collections.deque()
            try:
                for i in range(count):
                    pending.append(pool.submit(self.__getitem__, (epoch, i)))
                    if len(pending) >= 2 * threads:
                        yield pending.popleft().result()
                while pending:
                    yield pending.popleft().result()
            finally:
                for future in pending:
                    future.cancel()

    # --- one batch --------------------------------------------------------------------------
    def batch(self, index: int, epoch: int | None = None) -> Batch:
        """Batch ``index`` of ``epoch`` (default: the current one), counted over all ranks."""
        epoch = self.epoch if epoch is None else epochs.non_negative("epoch", epoch)
        if not 0 <= index < self.num_batches:
            raise OutOfRangeError(f"batch {index} out of range: an epoch has {self.num_batches}")
        state = self._here()
        rows = epochs.batch_rows(state.order(self, epoch), self.batch_size, index)
        parts = self._sample(state.graph, epoch, index, rows)
        if self.share and in_torch_worker():
            if sharing.sharing_available():
                shared = self._shared(state, epoch, index, parts)
                if shared is not None:
                    return shared
            else:
                state.warn_unusable_directory()
        arrays = [(part.path, _materialized(part)) for part in parts]
        template = Batch(epoch, index, self.node_type, None, None, None)
        template.inputs = self._input_names(state.graph)
        return rebuilt(template, arrays)

    def _shared(
        self, state: _ProcessState, epoch: int, index: int, parts: list[Part]
    ) -> Batch | None:
        """The batch in a shared buffer; None when the file system has no room for one (the
        batch then goes by value, pickled through the DataLoader's queue)."""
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
        for part, out in zip(parts, arrays, strict=True):
            if part.fill is not None:
                part.fill(out)
            else:
                out[...] = part.source
        template = Batch(epoch, index, self.node_type, None, None, None)
        template.inputs = self._input_names(state.graph)
        batch = rebuilt(
            template,
            [
                *((p.path, a) for p, a in zip(parts, arrays, strict=True)),
                *((p.path, _materialized(p)) for p in inline),
            ],
        )
        batch._block = (block, [(p.path, a) for p, a in zip(parts, arrays, strict=True)])
        state.keep_until_next(parts)
        return batch

    def _request_draws(self, graph: Graph) -> bool:
        """Whether a batch's sample makes random draws: a non-zero fan-out on an edge type sampled
        without times (its neighbours have none, or the seeds have no seed times) chooses at
        random; a fan-out on timed neighbours takes the latest, and a window takes all."""
        timed = len(self.seed_time) > 0
        node_time = graph.node_time if self.temporal else {}
        return any(
            np.any(fanouts != 0) and not (timed and edge_type[0] in node_time)
            for edge_type in graph.edge_types
            if (fanouts := self.request.num_neighbors.get(edge_type_key(edge_type))) is not None
        )

    def _sample(self, graph: Graph, epoch: int, index: int, rows: np.ndarray) -> list[Part]:
        seed_node = self.seed_node[rows]
        seed_time = self.seed_time[rows] if len(self.seed_time) else self.seed_time
        sampler = self._here().sampler_for(self, graph, epoch, index)
        (sampled_rows, sampled_cols, node, batch, node_counts, edge_counts) = sampler.sample(
            num_neighbors=self.request.num_neighbors,
            sampling_time_offsets=self.request.sampling_time_offsets,
            entity_table=self.node_type,
            seed_node=seed_node,
            seed_time=seed_time,
        )
        parts = [Part(("seed", None), rows.shape, np.int64, lambda out: np.copyto(out, rows))]
        parts.append(
            from_array(("seed_time", None), seed_time if len(seed_time) else seed_time.copy())
        )
        if self.label is not None:
            parts.append(gather(("label", None), self.label, rows))
        for node_type in graph.node_types:
            parts.append(from_array(("node", node_type), node[node_type]))
            parts.append(from_array(("batch", node_type), batch[node_type]))
            parts.append(from_array(("num_sampled_nodes", node_type), node_counts[node_type]))
            gathered = (graph.node_time, self.features, self.keys_of)
            if any(node_type in of for of in gathered):
                check_node_indices(node_type, node[node_type], graph.num_nodes[node_type])
            times = None
            if node_type in graph.node_time:
                # Left for the ages only when there are any: they take it back, and one left
                # in a kept part would hold the batch's buffer until the next batch.
                if node_type in self.features and len(seed_time):
                    times = Gathered()
                parts.append(
                    gather(("time", node_type), graph.node_time[node_type], node[node_type], times)
                )
            if node_type in self.features:
                parts.extend(
                    self._inputs(
                        graph, node_type, node[node_type], batch[node_type], seed_time, times
                    )
                )
            if node_type in self.keys_of:
                parts.append(_keys(graph, node_type, node[node_type]))
        for edge_type in graph.edge_types:
            key = edge_type_key(edge_type)
            parts.append(stacked(("edge_index", edge_type), sampled_rows[key], sampled_cols[key]))
            parts.append(from_array(("num_sampled_edges", edge_type), edge_counts[key]))
        return parts

    def _inputs(
        self,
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
            parts.append(
                ages(("age", node_type), dates, times, nodes, seed_time, subgraph, NULL_DATE)
            )
        return parts

    def _input_names(self, graph: Graph) -> dict[str, dict[str, list[str]]]:
        """``Batch.inputs``: the names of the model inputs the batch holds."""
        names = {}
        every = graph.inputs
        for node_type in self.features:
            kinds = every[node_type]
            if not len(self.seed_time):
                kinds.pop("age", None)
            if kinds:
                names[node_type] = kinds
        return names

    # --- processes --------------------------------------------------------------------------
    def _here(self) -> _ProcessState:
        """This process's graph, order cache and buffers: made in the process that samples,
        never inherited through a fork."""
        if self._process_state.pid != os.getpid():
            self._process_state = _ProcessState(os.getpid(), self._reopened())
        return self._process_state

    def _reopened(self) -> Graph:
        if self._path is None:
            return self._graph
        return reopen(self._path, self._graph_id)

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state["_process_state"] = _ProcessState(-1, None)
        state["_seed_memory"] = None
        if self._path is not None:
            state["_graph"] = None  # reopened from its path by the process that samples
        if spawning():
            # A worker being started maps the seed table instead of reading it from the pickle.
            names = _SEED_ARRAYS if self._label is not None else _SEED_ARRAYS[:2]
            arrays = [getattr(self, name) for name in names]
            if self._seed_memory is None or not self._seed_memory.holds(arrays):
                self._seed_memory = MappedArrays(arrays)
            state["_seed_memory"] = self._seed_memory
            for name in names:
                state[name] = None
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        shared = state.pop("_seed_memory", None)
        self.__dict__.update(state)
        self._seed_memory = None
        if shared is not None:
            for name, array in zip(_SEED_ARRAYS, shared, strict=False):
                setattr(self, name, array)


# The seed table's arrays, in the order a worker receives them mapped.
_SEED_ARRAYS = ("_seed_node", "_seed_time", "_label")


def _fixed_seed_table(name: str) -> AttributeError:
    return AttributeError(
        f"BatchDataset.{name} cannot be assigned: the seeds and their times make the epochs' "
        "order and the sample request as the dataset was made. Make a new BatchDataset for "
        "other seeds (a SeedTable's select(rows) takes a subset); labels may be assigned"
    )


def _materialized(part: Part) -> np.ndarray:
    array = part.source if part.source is not None else np.empty(part.shape, part.dtype)
    if part.fill is not None:
        part.fill(array)
    return array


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


class EpochSampler:
    """This rank's items of the dataset's current epoch as ``(epoch, i)``."""

    def __init__(self, dataset: BatchDataset) -> None:
        self.dataset = dataset

    def __len__(self) -> int:
        return len(self.dataset)

    def __iter__(self) -> Iterator[tuple[int, int]]:
        epoch = self.dataset.epoch
        return ((epoch, i) for i in range(len(self.dataset)))


class _ProcessState:
    """What one process keeps between batches: the graph it opened, the order of the last epoch
    it sampled, and its shared buffers."""

    def __init__(self, pid: int, graph: Graph | None) -> None:
        self.pid = pid
        self._graph = graph
        self._order: tuple[int, np.ndarray] | None = None
        self._ring: sharing.BufferRing | None = None
        self._previous: list[Part] | None = None
        self._samplers: threading.local | None = None  # made at first use: it does not pickle
        self._draws: bool | None = None  # whether the dataset's request draws, once asked
        self._warned = False

    @property
    def graph(self) -> Graph:
        if self._graph is None:
            raise RuntimeError("a dataset's process state was used before its graph was opened")
        return self._graph

    def sampler_for(self, dataset: BatchDataset, graph: Graph, epoch: int, index: int) -> Sampler:
        """The sampler for batch ``index`` of ``epoch``. A request that draws makes a sampler
        of its own per batch, seeded for that batch, so that a batch is the same whichever
        process samples it and whatever it sampled before. One that draws nothing (every
        fan-out a latest-k, every window a time bound) gives the same batch from any sampler,
        so each thread keeps one: a new sampler's first call sizes its tables and lists and
        faults in fresh memory, which a kept sampler has done already."""
        if self._draws is None:
            self._draws = dataset._request_draws(graph)
        if self._draws:
            seed = epochs.sampler_seed(dataset.seed, epoch, index)
            return graph.sampler(seed=seed, temporal=dataset.temporal)
        if self._samplers is None:
            self._samplers = threading.local()
        sampler: Sampler | None = getattr(self._samplers, "kept", None)
        if sampler is None:
            seed = epochs.sampler_seed(dataset.seed, epoch, index)
            sampler = graph.sampler(seed=seed, temporal=dataset.temporal)
            self._samplers.kept = sampler
        return sampler

    def prepare_threads(self, dataset: BatchDataset, epoch: int) -> None:
        """What threads that sample for this process share, made before they start: the
        epoch's order and the place of each thread's kept sampler."""
        self.order(dataset, epoch)
        if self._samplers is None:
            self._samplers = threading.local()

    def keep_until_next(self, parts: list[Part]) -> None:
        # The sampler's result arrays, once copied into a buffer, would be freed at once; then
        # malloc gives the top of its heap back to the system and the next batch faults the
        # same pages in again (some 400 faults a batch here). Freed only after the next batch
        # has allocated its own, they are reused instead.
        self._previous = parts

    def order(self, dataset: BatchDataset, epoch: int) -> np.ndarray:
        if self._order is None or self._order[0] != epoch:
            rows = epochs.epoch_order(dataset.seed, epoch, len(dataset.seed_node), dataset.shuffle)
            self._order = (epoch, rows)
        return self._order[1]

    def warn_no_room(self, error: OSError) -> None:
        if self._warned:
            return
        self._warned = True
        if isinstance(error, sharing.NoDescriptor):
            self._warn_no_descriptor(error)
            return
        directory = sharing.shared_directory()
        with contextlib.suppress(OSError):
            stats = os.statvfs(directory)
            directory += f" ({stats.f_bavail * stats.f_frsize / 2**20:.0f} MB free)"
        warnings.warn(
            f"sorvane_data: no room in {directory} for a batch buffer ({error.strerror}); this "
            "DataLoader worker now sends its batches pickled through the queue, which is "
            "slower. Give the container more shared memory (docker run --shm-size=2g), or "
            f"set {sharing.DIRECTORY_VARIABLE} to a larger tmpfs",
            sharing.SharedMemoryWarning,
            stacklevel=2,
        )

    def _warn_no_descriptor(self, error: OSError) -> None:
        import resource

        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        warnings.warn(
            f"sorvane_data: this DataLoader worker may open no more files ({error.strerror}; "
            f"its limit is {limit}) for another batch buffer: it keeps one open per batch that "
            "the training process holds. It sends its batches pickled through the queue while "
            "it is at the limit, which is slower. Raise the limit (ulimit -n) or hold fewer "
            "batches at once",
            sharing.SharedMemoryWarning,
            stacklevel=3,
        )

    def warn_unusable_directory(self, error: OSError | None = None) -> None:
        """Once, when the directory the caller chose for the buffers cannot hold them: a typo
        there would otherwise only make the workers slower. Platforms without /dev/shm stay
        silent, but not one whose /dev/shm refuses the buffers' files (``error``)."""
        chosen = os.environ.get(sharing.DIRECTORY_VARIABLE)
        if self._warned or not (chosen or error):
            return
        self._warned = True
        why = "" if error is None else f" ({error.strerror}, making a batch buffer there)"
        if chosen:
            where = f"{sharing.DIRECTORY_VARIABLE} is {chosen!r}, which is"
            fix = "Point it at a tmpfs directory you may write, or unset it to use /dev/shm"
        else:
            where = f"{sharing.shared_directory()} is"
            fix = f"Set {sharing.DIRECTORY_VARIABLE} to a tmpfs directory you may write"
        warnings.warn(
            f"sorvane_data: {where} not a directory this process may write{why}; this "
            "DataLoader worker now sends its batches pickled through the queue, which is "
            f"slower. {fix}",
            sharing.SharedMemoryWarning,
            stacklevel=2,
        )

    def ring(self) -> sharing.BufferRing:
        if self._ring is None:
            self._ring = sharing.BufferRing()
        return self._ring
