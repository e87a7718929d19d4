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
import os
from collections.abc import Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from .._errors import InputError, NoSuchNodeTypeError, OutOfRangeError
from .._graph.graph import Graph, reopen
from .._seeds import checks
from .._seeds.table import SeedTable, unpacked
from . import assembly, distributed, epochs, pickling, rebatching, sharing
from .batch import Batch
from .handover import EpochCell, MappedArrays, in_torch_worker
from .parts import Part
from .process_state import ProcessState
from .requests import make_request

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
        self._seed_node = checks.seed_nodes(graph, node_type, index, keys)
        self.temporal = bool(temporal)
        self._seed_time = (
            checks.seed_times(graph, node_type, time, self._seed_node)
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
        self._label = checks.checked_labels(label, len(self._seed_node))
        with_features = [t for t in graph.node_types if graph.inputs[t]]
        self.features = checks.node_types(
            graph, "features", with_features if features is None else features
        )
        for name in self.features:
            if name not in with_features:
                raise InputError(f"features: node type {name!r} has no features")
        self.keys_of = checks.node_types(graph, "keys_of", keys_of)
        self.rank, self.world_size = distributed.rank_and_world_size(rank, world_size)
        self.uneven = distributed.checked_uneven(uneven)
        self._epoch_cell = EpochCell()
        self._seed_memory: MappedArrays | None = None
        self._graph = graph
        self._path = getattr(graph, "path", None)
        self._graph_id = getattr(graph, "graph_id", None)
        self._process_state = ProcessState(os.getpid(), graph)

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
        self._label = checks.checked_labels(label, len(self._seed_node))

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
        self._here().prepare_threads(self.seed, epoch, len(self.seed_node), self.shuffle)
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
        contents = self._contents()
        parts = self._parts(state, contents, epoch, index)
        if self.share and in_torch_worker():
            if sharing.sharing_available():
                shared = assembly.in_buffer(state, state.graph, contents, epoch, index, parts)
                if shared is not None:
                    return shared
            else:
                state.warn_unusable_directory()
            batch = assembly.by_value(state.graph, contents, epoch, index, parts)
            batch._note = state.take_note()
            return batch
        return assembly.by_value(state.graph, contents, epoch, index, parts)

    def _contents(self) -> assembly.Contents:
        return assembly.Contents(
            self.node_type,
            self.request,
            tuple(self.features),
            tuple(self.keys_of),
            timed=len(self.seed_time) > 0,
            temporal=self.temporal,
        )

    def _sampler(
        self, state: ProcessState, contents: assembly.Contents, epoch: int, index: int
    ) -> Sampler:
        graph = state.graph
        return state.sampler_for(
            graph,
            epoch,
            index,
            seed=self.seed,
            temporal=self.temporal,
            draws=lambda: assembly.request_draws(graph, contents),
        )

    def _parts(
        self, state: ProcessState, contents: assembly.Contents, epoch: int, index: int
    ) -> list[Part]:
        """The parts of batch ``index`` of ``epoch``, sampled in this process."""
        order = state.order(self.seed, epoch, len(self.seed_node), self.shuffle)
        rows = epochs.batch_rows(order, self.batch_size, index)
        seed_node = self.seed_node[rows]
        seed_time = self.seed_time[rows] if len(self.seed_time) else self.seed_time
        sampler = self._sampler(state, contents, epoch, index)
        return assembly.sampled_parts(
            state.graph, sampler, contents, rows, seed_node, seed_time, self.label
        )

    # --- processes --------------------------------------------------------------------------
    def _here(self) -> ProcessState:
        """This process's graph, order cache and buffers: made in the process that samples,
        never inherited through a fork."""
        if self._process_state.pid != os.getpid():
            self._process_state = ProcessState(os.getpid(), self._reopened())
        return self._process_state

    def _reopened(self) -> Graph:
        if self._path is None:
            return self._graph
        return reopen(self._path, self._graph_id)

    def __getstate__(self) -> dict[str, Any]:
        state, self._seed_memory = pickling.pickled(self.__dict__, self._seed_memory)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(pickling.unpickled(state))


def _fixed_seed_table(name: str) -> AttributeError:
    return AttributeError(
        f"BatchDataset.{name} cannot be assigned: the seeds and their times make the epochs' "
        "order and the sample request as the dataset was made. Make a new BatchDataset for "
        "other seeds (a SeedTable's select(rows) takes a subset); labels may be assigned"
    )


class EpochSampler:
    """This rank's items of the dataset's current epoch as ``(epoch, i)``."""

    def __init__(self, dataset: BatchDataset) -> None:
        self.dataset = dataset

    def __len__(self) -> int:
        return len(self.dataset)

    def __iter__(self) -> Iterator[tuple[int, int]]:
        epoch = self.dataset.epoch
        return ((epoch, i) for i in range(len(self.dataset)))
