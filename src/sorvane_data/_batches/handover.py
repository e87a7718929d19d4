"""What a dataset hands its DataLoader workers without copying: the seed table and the epoch.

Both live in anonymous shared memory (a memfd; where there is none, a temporary file unlinked
as it is made), which has no name in any file system, so nothing is left behind whichever way
the processes end (Ctrl-C, SIGKILL, the OOM killer): the kernel frees it once the last process
that maps it is gone.

- ``MappedArrays``: the seed table's arrays, written once. A process started by spawn or
  forkserver receives the memory's file descriptor, passed beside the pickle as
  ``multiprocessing`` passes its own shared memory, and maps it read-only, so the pickle of a
  dataset does not grow with its seeds. (Spawn writes the pickle into a pipe that the new
  process reads only once it has imported the main module; a pickle larger than the pipe
  holds makes every worker's start wait for the one before it.) A later start reuses the
  memory only while it holds the arrays as they are then (``holds``). Pickled otherwise, the
  arrays go by value.
- ``EpochCell``: one int64, the current epoch, that forked and spawned workers map shared, so
  ``set_epoch`` in the training process reaches workers that persist across epochs. Only the
  process that made the memory writes it; another (a training function in a process of its
  own) takes memory of its own, holding the epoch as it is, when it sets an epoch or hands
  the cell to a new process: then its workers follow its ``set_epoch``, and the process it got
  the cell from never sees it. A DataLoader worker takes memory of its own only as it sets an
  epoch: one that starts a process of its own keeps following the training process.
"""

import mmap
import os
import sys
import tempfile
import weakref
from multiprocessing import context, reduction
from typing import Any

import numpy as np

__all__ = ["EpochCell", "MappedArrays", "in_torch_worker", "spawning"]

_ALIGN = 64
_NOT_SET = -1


def spawning() -> bool:
    """Whether this pickle is made for a process that spawn or forkserver is starting."""
    return context.get_spawning_popen() is not None


def in_torch_worker() -> bool:
    """Whether this process is a torch DataLoader worker."""
    data = sys.modules.get("torch.utils.data")
    return data is not None and data.get_worker_info() is not None


def _anonymous(size: int) -> int:
    try:
        fd = os.memfd_create("sorvane-handover", os.MFD_CLOEXEC)
    except AttributeError, OSError:
        # No memfd (another system, a sandbox that forbids it): a file unlinked as it is made.
        with tempfile.TemporaryFile() as file:
            fd = os.dup(file.fileno())
    try:
        os.ftruncate(fd, size)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _received(handle: Any) -> int:
    """The file descriptor that ``reduction.DupFd`` passed to this process."""
    fd: int = handle.detach()
    return fd


class MappedArrays:
    """Arrays (no object dtype) copied once into shared memory."""

    def __init__(self, arrays: list[np.ndarray]) -> None:
        self.layout: list[tuple[int, str, tuple[int, ...]]] = []
        offset = 0
        for array in arrays:
            self.layout.append((offset, array.dtype.str, array.shape))
            offset += -(-array.nbytes // _ALIGN) * _ALIGN
        self.size = max(offset, 1)
        self.fd = _anonymous(self.size)
        weakref.finalize(self, os.close, self.fd)
        # Kept mapped to compare against (the pages are the workers' own, not another copy).
        self._views = _views(mmap.mmap(self.fd, self.size), self.layout)
        for array, out in zip(arrays, self._views, strict=True):
            out[...] = array

    def holds(self, arrays: list[np.ndarray]) -> bool:
        """Whether the memory holds ``arrays`` as they are now: their owner may have replaced
        or changed them since it was written."""
        layout = [(array.dtype.str, array.shape) for array in arrays]
        if layout != [(dtype, shape) for _, dtype, shape in self.layout]:
            return False
        return all(
            np.array_equal(_bytes(held), _bytes(array))
            for held, array in zip(self._views, arrays, strict=True)
        )

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        if not spawning():
            raise TypeError("MappedArrays are handed only to processes being started")
        return _mapped_views, (reduction.DupFd(self.fd), self.layout, self.size)


def _bytes(array: np.ndarray) -> np.ndarray:
    # Compared as bytes: NaN labels are equal to themselves there.
    return np.ascontiguousarray(array).reshape(-1).view(np.uint8)


def _views(memory: Any, layout: list[tuple[int, str, tuple[int, ...]]]) -> list[np.ndarray]:
    return [
        np.frombuffer(
            memory, dtype=np.dtype(dtype), count=int(np.prod(shape)), offset=offset
        ).reshape(shape)
        for offset, dtype, shape in layout
    ]


def _mapped_views(
    handle: Any, layout: list[tuple[int, str, tuple[int, ...]]], size: int
) -> list[np.ndarray]:
    fd = _received(handle)
    try:
        memory = mmap.mmap(fd, size, access=mmap.ACCESS_READ)
    finally:
        os.close(fd)  # the mapping keeps the memory
    return _views(memory, layout)


class EpochCell:
    """The epoch that ``set_epoch`` set last (None: never), shared with the workers."""

    def __init__(self, epoch: int | None = None, *, fd: int | None = None, writer: int = 0) -> None:
        if fd is None:
            self._attach(_anonymous(8), os.getpid())
            self._value[0] = _NOT_SET if epoch is None else epoch
        else:
            self._attach(fd, writer)
        _cells.add(self)

    def _attach(self, fd: int, writer: int) -> None:
        self.fd = fd
        self._closes = weakref.finalize(self, os.close, fd)
        self._value = np.frombuffer(mmap.mmap(fd, 8), dtype=np.int64, count=1)
        self.writer = writer  # the process whose set_epoch the workers follow

    @property
    def epoch(self) -> int | None:
        value = int(self._value[0])  # one aligned 8-byte load: never half written
        return None if value == _NOT_SET else value

    def own(self) -> None:
        """Takes memory of this process's own, holding the epoch as it is, unless the cell's
        memory is this process's already."""
        if self.writer == os.getpid():
            return
        value = int(self._value[0])
        self._closes()
        self._attach(_anonymous(8), os.getpid())
        self._value[0] = value

    def set(self, epoch: int) -> None:
        """Holds ``epoch`` from now on, in memory of this process's own."""
        self.own()
        self._value[0] = epoch

    def hand_over(self) -> None:
        """As this process hands the cell to a new one: memory of its own first, so that its
        set_epoch reaches the new process, unless it is a DataLoader worker, which follows the
        training process's."""
        if not in_torch_worker():
            self.own()

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        if spawning():
            self.hand_over()
            return _attached, (reduction.DupFd(self.fd), self.writer)
        return EpochCell, (self.epoch,)


def _attached(handle: Any, writer: int) -> EpochCell:
    return EpochCell(fd=_received(handle), writer=writer)


# Every cell of this process, so that a fork hands over memory its set_epoch writes.
_cells: weakref.WeakSet[EpochCell] = weakref.WeakSet()


def _hand_over_cells_before_fork() -> None:
    for cell in list(_cells):
        cell.hand_over()


os.register_at_fork(before=_hand_over_cells_before_fork)
