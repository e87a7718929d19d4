"""What one process keeps between a dataset's batches: made in the process that samples (a
DataLoader worker, forked or spawned, or the training process), never inherited through a fork,
and told what it needs as plain values, not by the dataset."""

import contextlib
import os
import threading
import warnings
from collections.abc import Callable
from typing import TYPE_CHECKING

import numpy as np

from .._errors import shared_memory_too_small
from .._graph.graph import Graph
from . import epochs, sharing
from .parts import Part

if TYPE_CHECKING:
    from .._native import Sampler

__all__ = ["ProcessState"]


class ProcessState:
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
        # The no-room warning of a worker, for the training process to give (``take_note``).
        self._note: str | None = None

    @property
    def graph(self) -> Graph:
        if self._graph is None:
            raise RuntimeError("a dataset's process state was used before its graph was opened")
        return self._graph

    def sampler_for(
        self,
        graph: Graph,
        epoch: int,
        index: int,
        *,
        seed: int,
        temporal: bool,
        draws: Callable[[], bool],
    ) -> Sampler:
        """The sampler for batch ``index`` of ``epoch`` of a dataset of ``seed``; ``draws``
        says, when first asked, whether the dataset's request makes random draws. A request
        that draws makes a sampler of its own per batch, seeded for that batch, so that a batch
        is the same whichever process samples it and whatever it sampled before. One that
        draws nothing (every fan-out a latest-k, every window a time bound) gives the same
        batch from any sampler, so each thread keeps one: a new sampler's first call sizes its
        tables and lists and faults in fresh memory, which a kept sampler has done already."""
        if self._draws is None:
            self._draws = draws()
        if self._draws:
            return graph.sampler(seed=epochs.sampler_seed(seed, epoch, index), temporal=temporal)
        if self._samplers is None:
            self._samplers = threading.local()
        sampler: Sampler | None = getattr(self._samplers, "kept", None)
        if sampler is None:
            sampler = graph.sampler(seed=epochs.sampler_seed(seed, epoch, index), temporal=temporal)
            self._samplers.kept = sampler
        return sampler

    def prepare_threads(self, seed: int, epoch: int, count: int, shuffle: bool) -> None:
        """What threads that sample for this process share, made before they start: the
        epoch's order (as ``order``) and the place of each thread's kept sampler."""
        self.order(seed, epoch, count, shuffle)
        if self._samplers is None:
            self._samplers = threading.local()

    def keep_until_next(self, parts: list[Part]) -> None:
        # The sampler's result arrays, once copied into a buffer, would be freed at once; then
        # malloc gives the top of its heap back to the system and the next batch faults the
        # same pages in again (some 400 faults a batch here). Freed only after the next batch
        # has allocated its own, they are reused instead.
        self._previous = parts

    def order(self, seed: int, epoch: int, count: int, shuffle: bool) -> np.ndarray:
        """The order of ``epoch`` of ``count`` seeds (``epochs.epoch_order``), kept until the
        next epoch."""
        if self._order is None or self._order[0] != epoch:
            rows = epochs.epoch_order(seed, epoch, count, shuffle)
            self._order = (epoch, rows)
        return self._order[1]

    def warn_no_room(self, error: sharing.NoRoom) -> None:
        if self._warned:
            return
        self._warned = True
        if isinstance(error, sharing.NoDescriptor):
            self._warn_no_descriptor(error)
            return
        directory, size = sharing.shared_directory(), None
        with contextlib.suppress(OSError):
            stats = os.statvfs(directory)
            size = stats.f_blocks * stats.f_frsize
        # The text names no file nor process: the same from every worker, it is shown once.
        why = os.strerror(error.errno) if error.errno else str(error)
        self._note = shared_memory_too_small(directory, size, error.needed, why)

    def take_note(self) -> str | None:
        """The no-room warning not yet sent with a batch, once: a worker does not warn itself
        but sends the warning with its next batch, and the training process gives it, so that
        workers that all find no room make one warning, not one each."""
        note, self._note = self._note, None
        return note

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
