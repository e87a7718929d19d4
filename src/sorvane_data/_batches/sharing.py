"""Handing a batch from a worker process to the process that trains on it, without copying.

A worker keeps a ring of shared-memory buffers, made once and reused: it samples and gathers a
batch straight into a free buffer and sends only the buffer's name and the layout of the arrays
in it. The receiver maps each buffer once, wraps the arrays in place, and marks the buffer free
again when the last array of the batch is dropped. After the first batches no page is new on
either side, where a fresh segment per array (what pickling a tensor through a queue does) pays
its page faults, descriptor passing and unmapping again for every batch.

- A buffer starts with a header of one int64, its state: 0 free, 1 in use by the receiver (sent,
  and not yet dropped there). The worker sets 1 as it pickles the batch, and the receiver 0
  when the last array of the batch is gone there; each is an aligned 8-byte store with release
  order, read by a load with acquire order (``_StateWord``), so no lock is needed. The worker
  writes a buffer again only when its state is 0 and no array of its own (the batch, a copy
  of it, a view of one of its arrays) is left in the worker either: a
  copy that torch's queue pickles after the worker has moved on is still intact then. A batch
  leaves in its buffer once; pickled again (a copy beside it), it goes by value.
- The ring grows when every buffer is in use (a receiver that holds many batches) and replaces
  a free buffer that is too small, so a worker never waits for the receiver.
- Buffers are files in ``/dev/shm`` (or the directory that ``SORVANE_SHM_DIR`` names), reserved
  in full when made, so a full tmpfs is an error then, never a bus error at a write. When there
  is no room, ``allocate`` raises ``NoRoom`` and the caller sends the batch by value instead;
  so too when the worker may open no more files (``NoDescriptor``), and when the directory
  refuses the buffers' files (``Unusable``: /proc, a read-only mount, which the access check
  lets pass for root). A buffer costs the worker one file descriptor, its lock (the mappings
  keep none of their own), and the receiver none.
- No file outlives its use: the receiver unlinks a buffer as soon as it has mapped it; the
  worker unlinks what it made when it exits, also when SIGTERM ends it (as torch's DataLoader
  ends its workers), so a batch never received leaves no file. A process that cannot clean up
  (killed by SIGKILL or the OOM killer, or ended by ``os._exit``) leaves its files named by its
  pid, also the hidden one of a buffer it was making; the next ring made on the machine, and
  the receiver when it sees that worker gone and as it exits, remove the files of every such
  process. The receiver unmaps the buffers of an exited worker once no batch holds them: at
  the last batch's release, or when the loader that started the worker is dropped (the
  worker's process object is gone).
"""

import contextlib
import errno
import fcntl
import functools
import math
import mmap
import multiprocessing
import os
import platform
import secrets
import signal
import threading
import weakref
from collections.abc import Iterator
from dataclasses import dataclass, field
from multiprocessing import util
from typing import Any

import numpy as np

from .._errors import SharedMemoryWarning

__all__ = [
    "BufferRing",
    "NoDescriptor",
    "NoRoom",
    "SharedBlock",
    "SharedMemoryWarning",
    "Unusable",
    "shared_directory",
    "sharing_available",
]

DIRECTORY_VARIABLE = "SORVANE_SHM_DIR"
_PREFIX = "sorvane-"
_HEADER = 64  # bytes before the first array; the arrays start cache-line aligned
_ALIGN = 64
_FREE, _IN_USE = 0, 1
_MIN_CAPACITY = 1 << 20


class NoRoom(OSError):
    """The shared-memory file system has no room for a buffer of ``needed`` bytes."""

    needed = 0


class NoDescriptor(NoRoom):
    """This process (or the system) may open no more files, for a buffer's lock."""


class Unusable(OSError):
    """The directory refuses the buffers' files (a file system that is no place for them)."""


def shared_directory() -> str:
    """Where the buffers are made: ``$SORVANE_SHM_DIR``, by default ``/dev/shm``."""
    return os.environ.get(DIRECTORY_VARIABLE) or "/dev/shm"


def sharing_available() -> bool:
    """Whether this platform has the shared-memory file system the ring is made in."""
    directory = shared_directory()
    return os.path.isdir(directory) and os.access(directory, os.W_OK)


def remove_leftovers(directory: str, owner: int | None = None) -> None:
    """Unlinks the buffers of processes that are gone (of ``owner`` only, when given).

    A pid that this process cannot see may belong to a live process of another pid namespace
    (containers that share one /dev/shm), so a buffer goes only when no process holds the lock
    its maker takes for its lifetime."""
    with contextlib.suppress(OSError):
        names = [n for n in os.listdir(directory) if n.lstrip(".").startswith(_PREFIX)]
        for name in names:
            pid = _owner_of(name)
            if pid is None or (owner is not None and pid != owner) or _alive(pid):
                continue
            # Another user's file, or one that another sweep took first.
            with contextlib.suppress(OSError):
                _unlink_if_unlocked(os.path.join(directory, name))


def _unlink_if_unlocked(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # BlockingIOError: its maker lives
        os.unlink(path)
    finally:
        os.close(fd)


def _owner_of(name: str) -> int | None:
    field = name.lstrip(".")[len(_PREFIX) :].partition("-")[0]
    return int(field) if field.isdigit() else None


def _align(offset: int) -> int:
    return -(-offset // _ALIGN) * _ALIGN


@dataclass(frozen=True)
class SharedBlock:
    """The picklable description of one batch's arrays in a worker's buffer: which buffer and,
    per array, its offset, dtype and shape. Unpickling it maps the arrays in the receiver."""

    directory: str
    name: str
    owner: int  # the worker's pid
    slot: int
    capacity: int
    layout: tuple[tuple[int, str, tuple[int, ...]], ...]
    # In the worker, the buffer it describes (None in the receiver). Not pickled.
    buffer: _Buffer | None = field(default=None, compare=False, repr=False)

    def arrays(self) -> list[np.ndarray]:
        """The arrays, in layout order, as views of the buffer mapped in this process."""
        return _receiver().arrays(self)

    def hand_over(self) -> bool:
        """In the worker, as the batch is pickled: whether it may go in its buffer, which is
        then the receiver's to free. Only the first time: the receiver frees the buffer once,
        so a second pickle of the batch (a copy sent beside it) must go by value."""
        buffer = self.buffer
        if buffer is None or buffer.handed_over is self:
            return False
        buffer.handed_over = self
        buffer.state.array[0] = _IN_USE
        return True

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        # The fields as a plain tuple: a worker pickles one block per batch.
        return _received_block, (
            self.directory,
            self.name,
            self.owner,
            self.slot,
            self.capacity,
            self.layout,
        )


def _received_block(
    directory: str,
    name: str,
    owner: int,
    slot: int,
    capacity: int,
    layout: tuple[tuple[int, str, tuple[int, ...]], ...],
) -> SharedBlock:
    return SharedBlock(directory, name, owner, slot, capacity, layout)


class _Buffer:
    """One buffer of the ring, on the worker's side. ``making`` holds the paths of its file
    while it is made, for the ring to remove if the process ends meanwhile."""

    def __init__(self, directory: str, slot: int, capacity: int, making: list[str]) -> None:
        self.directory = directory
        self.slot = slot
        self.capacity = capacity
        for _ in range(_ATTEMPTS):
            self.name = f"{_PREFIX}{os.getpid()}-{slot}-{secrets.token_hex(4)}"
            made = _locked_file(directory, self.name, _HEADER + capacity, making)
            if made is not None:
                break
        else:
            raise Unusable(
                errno.ENOENT,
                "each buffer file made there was removed as it was made, by something outside "
                "sorvane_data",
                directory,
            )
        # The lock is held while the buffer lives: the kernel drops it however the process ends.
        self._lock, self.map = made
        self.state = _StateWord(self.map)
        self.lent = False  # whether arrays of this process still view the buffer
        self.handed_over: SharedBlock | None = None  # the last block sent in it

    def unlink(self) -> None:
        # The receiver unlinks a buffer as soon as it has mapped it.
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(self.directory, self.name))
        if self._lock >= 0:
            os.close(self._lock)
            self._lock = -1


# Tries at a buffer's file, each of which a sweep in another pid namespace may take.
_ATTEMPTS = 3


def _locked_file(
    directory: str, name: str, size: int, making: list[str]
) -> tuple[int, mmap.mmap] | None:
    """A file ``name`` of ``size`` reserved bytes, locked and mapped; None when a sweep took it
    before it was locked.

    Made under the hidden name first, locked, and only then given its own: so a sweep never
    sees a buffer of a live process unlocked under its name. It may see the hidden file in the
    instant before the lock, when the maker lives in another pid namespace (containers that
    share one /dev/shm) and looks gone: it then takes the file, which the maker sees."""
    path = os.path.join(directory, name)
    hidden = os.path.join(directory, "." + name)
    making[:] = [hidden, path]
    try:
        with _refusals_are_told(path):
            # A file system full of files has no room for one more (no inode left).
            fd = os.open(hidden, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            with _refusals_are_told(path, size):
                fcntl.flock(fd, fcntl.LOCK_SH)
                if os.fstat(fd).st_nlink == 0:
                    os.close(fd)
                    return None
                _reserve(fd, size)
                memory = mmap.mmap(fd, size, trackfd=False)
                os.rename(hidden, path)
        except BaseException:
            os.close(fd)
            raise
    except BaseException:
        _unlink_each(making)
        raise
    return fd, memory


def _unlink_each(paths: list[str]) -> None:
    for path in paths:
        # Gone already, or never made (a directory that refuses files).
        with contextlib.suppress(OSError):
            os.unlink(path)


@contextlib.contextmanager
def _refusals_are_told(path: str, size: int = 0) -> Iterator[None]:
    """Raises ``NoRoom`` for the errors of a file system without room, ``NoDescriptor`` for
    those of a process without a file descriptor to spare, and ``Unusable`` for any other, of
    a file system that refuses the buffer's file, its lock, its size or its mapping."""
    try:
        yield
    except OSError as error:
        if error.errno in (errno.EMFILE, errno.ENFILE):
            raise NoDescriptor(error.errno, f"{error.strerror}: {path}") from error
        if error.errno in (errno.ENOSPC, errno.ENOMEM, errno.EFBIG, errno.EDQUOT):
            no_room = NoRoom(error.errno, f"{error.strerror}: {path}")
            no_room.needed = size
            raise no_room from error
        raise Unusable(error.errno, error.strerror, path) from error


def _reserve(fd: int, size: int) -> None:
    # Every page of the file now, so that a full file system fails here and not as a bus error
    # at a write into the mapping.
    os.posix_fallocate(fd, 0, size)


class BufferRing:
    """The buffers of one worker process. Made lazily in the process that uses it: a ring seen
    in another process (inherited through a fork) starts empty there."""

    def __init__(self) -> None:
        self._owner = os.getpid()
        self._directory = shared_directory()
        self._buffers: list[_Buffer] = []
        self._making: list[str] = []  # the paths of a buffer being made
        remove_leftovers(self._directory)
        args = (self._buffers, self._making)
        util.Finalize(self, BufferRing._unlink_all, args=args, exitpriority=0)
        _unlink_on_termination(*args)

    @staticmethod
    def _unlink_all(buffers: list[_Buffer], making: list[str]) -> None:
        for buffer in buffers:
            buffer.unlink()
        _unlink_each(making)

    def allocate(
        self, shapes: list[tuple[tuple[int, ...], np.dtype]]
    ) -> tuple[SharedBlock, list[np.ndarray]]:
        """A free buffer holding one array per ``(shape, dtype)`` of ``shapes``; returns its
        description and the arrays (uninitialised views of the buffer, which is not written
        again while any of them lives). ``NoRoom`` when the file system has no room for a
        buffer that size."""
        layout, end = [], 0
        for shape, dtype in shapes:
            dtype = np.dtype(dtype)
            offset = _align(end)
            shape = tuple(map(int, shape))
            layout.append((offset, dtype.str, shape))
            end = offset + math.prod(shape) * dtype.itemsize
        buffer = self._free_buffer(end)
        block = SharedBlock(
            self._directory,
            buffer.name,
            self._owner,
            buffer.slot,
            buffer.capacity,
            tuple(layout),
            buffer,
        )
        return block, _views(_WorkerLease(buffer), block)

    def _free_buffer(self, nbytes: int) -> _Buffer:
        too_small = None
        for buffer in self._buffers:
            if not buffer.lent and _load_acquire(buffer.state) == _FREE:
                if buffer.capacity >= nbytes:
                    return buffer
                too_small = buffer
        # A quarter to spare, so batches that grow a little do not replace the buffer each time.
        capacity = mmap.PAGESIZE * -(-max(nbytes + nbytes // 4, _MIN_CAPACITY) // mmap.PAGESIZE)
        try:
            if too_small is None:
                buffer = _Buffer(self._directory, len(self._buffers), capacity, self._making)
                self._buffers.append(buffer)
            else:
                # Free means the receiver holds no view of it: dropping the old map is safe.
                too_small.unlink()
                buffer = _Buffer(self._directory, too_small.slot, capacity, self._making)
                self._buffers[too_small.slot] = buffer
        finally:
            self._making.clear()  # in the ring by now, or removed
        return buffer


def _unlink_on_termination(buffers: list[_Buffer], making: list[str]) -> None:
    """Unlinks the buffers when SIGTERM ends this process: torch's DataLoader ends its workers
    so (after a worker's error, at the interpreter's exit with an iterator alive), and its own
    handler exits at once, before any clean-up could run. Then the process ends as torch's
    handler ends it: at once, with status 0, which its parent takes for an orderly end."""
    if threading.current_thread() is not threading.main_thread():
        return  # only the main thread may set a handler; the other exits still clean up
    previous = signal.getsignal(signal.SIGTERM)

    def unlink_and_end(signum: int, frame: Any) -> None:
        BufferRing._unlink_all(buffers, making)
        if callable(previous):
            previous(signum, frame)
            return
        os._exit(0)

    signal.signal(signal.SIGTERM, unlink_and_end)


def _views(buffer: Any, block: SharedBlock) -> list[np.ndarray]:
    # One array over the whole buffer, sliced: every view holds it, and through it the buffer.
    whole = np.frombuffer(buffer, dtype=np.uint8, count=_HEADER + block.capacity)
    return [
        np.ndarray(shape, dtype, whole, _HEADER + offset) for offset, dtype, shape in block.layout
    ]


class _Mapping:
    """A worker's buffer mapped in the receiver, kept for as long as that worker's slot holds it,
    so later batches in the same buffer touch pages that are mapped already."""

    def __init__(self, block: SharedBlock) -> None:
        path = os.path.join(block.directory, block.name)
        try:
            fd = os.open(path, os.O_RDWR)
        except FileNotFoundError:
            raise FileNotFoundError(
                errno.ENOENT,
                f"the shared buffer of a batch was removed from {block.directory} before this "
                f"process could map it, by something outside sorvane_data (a cleaner of "
                f"{block.directory}?); the batch is lost. Keep other programs from removing "
                f"{_PREFIX}* files there, or set {DIRECTORY_VARIABLE} to a tmpfs directory of "
                "your own",
                path,
            ) from None
        try:
            # No descriptor kept for the mapping: a receiver may hold thousands of batches.
            self.map = mmap.mmap(fd, _HEADER + block.capacity, trackfd=False)
        finally:
            os.close(fd)
        os.unlink(path)  # mapped on both sides: the file's name is no longer needed
        self.name = block.name
        self.owner = block.owner
        self.state = _StateWord(self.map)
        self.leases = 0


class _Lease:
    """The buffer's memory as lent to one received batch. Every array of the batch, and every
    view or tensor made from one, holds the lease; when the last is gone the buffer is free."""

    def __init__(self, mapping: _Mapping, receiver: _Receiver) -> None:
        self._map = mapping.map
        mapping.leases += 1
        weakref.finalize(self, receiver.release, mapping)

    def __buffer__(self, flags: int) -> memoryview:
        return memoryview(self._map)


class _WorkerLease:
    """A buffer's memory as the worker's own arrays of one batch hold it: the batch, its copies
    and every view of its arrays. The worker writes the buffer again only once they are all gone
    (and the receiver, if the batch was sent in it, has dropped it too)."""

    def __init__(self, buffer: _Buffer) -> None:
        self._map = buffer.map
        buffer.lent = True
        weakref.finalize(self, _returned, buffer)

    def __buffer__(self, flags: int) -> memoryview:
        return memoryview(self._map)


def _returned(buffer: _Buffer) -> None:
    buffer.lent = False


class _StateWord:
    """A buffer's first 8 bytes, its state, as an array and at its address in this process (for
    the atomic library: numpy makes the address anew on every ``ctypes.data``)."""

    def __init__(self, memory: mmap.mmap) -> None:
        self.array = np.frombuffer(memory, dtype=np.int64, count=1)
        self.address = self.array.ctypes.data


# C11's memory orders as the atomic library numbers them.
_ACQUIRE, _RELEASE = 2, 3


@functools.cache
def _atomics() -> tuple[Any, Any] | None:
    """The atomic library's 8-byte store and load (GCC's libatomic, which ships with the
    compiler's runtime), or None where plain ones are enough or the library is missing.

    On x86-64 every aligned 8-byte load is an acquire and every store a release (the processor
    keeps loads and stores in order with later stores), so plain ones order the buffer as the
    atomic ones would, without a foreign call's cost at each batch."""
    import ctypes
    import ctypes.util

    if platform.machine().lower() in ("x86_64", "amd64"):
        return None

    try:
        library = ctypes.CDLL(ctypes.util.find_library("atomic") or "libatomic.so.1")
        store, load = library.__atomic_store_8, library.__atomic_load_8
    except OSError, AttributeError:
        return None
    store.argtypes, store.restype = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int], None
    load.argtypes, load.restype = [ctypes.c_void_p, ctypes.c_int], ctypes.c_uint64
    return store, load


def _store_release(state: _StateWord, value: int) -> None:
    """Stores ``value`` into the buffer's state word, ordered after every read of the buffer
    made before it: the worker may overwrite the buffer as soon as it sees the value. A plain
    store is enough on x86-64, which keeps a store after earlier loads, but not on weaker memory
    models (ARM), so there it is a release store of the atomic library, where that is there."""
    atomics = _atomics()
    if atomics is None:
        state.array[0] = value
    else:
        atomics[0](state.address, value, _RELEASE)


def _load_acquire(state: _StateWord) -> int:
    """The buffer's state word as the worker reads it before writing the buffer again: an
    acquire load, so that the worker's writes come after it."""
    atomics = _atomics()
    if atomics is None:
        return int(state.array[0])
    return int(atomics[1](state.address, _ACQUIRE))


class _Receiver:
    def __init__(self) -> None:
        self._pid = os.getpid()
        self._mappings: dict[tuple[int, int], _Mapping] = {}
        self._owners: set[int] = set()
        self._directories: set[str] = set()
        # At exit, once the workers are ended (multiprocessing ends daemonic ones after the
        # finalizers of priority 0 and up), the buffers of those that could not remove theirs.
        util.Finalize(self, _sweep, args=(self._directories,), exitpriority=-1)

    def arrays(self, block: SharedBlock) -> list[np.ndarray]:
        key = (block.owner, block.slot)
        mapping = self._mappings.get(key)
        if mapping is None or mapping.name != block.name:
            self._directories.add(block.directory)
            if block.owner not in self._owners:
                self._forget_exited_owners(block.directory)
                self._owners.add(block.owner)
                self._forget_with_its_process(block.owner)
            # A new name in a slot means the worker replaced the buffer, which it does only to a
            # free one: no array of ours still needs the old map, beyond those that hold it.
            mapping = self._mappings[key] = _Mapping(block)
        return _views(_Lease(mapping, self), block)

    def release(self, mapping: _Mapping) -> None:
        """The last array of a batch in ``mapping`` is gone: the buffer is free. A worker that
        has exited sends no more batches, so a buffer of its that no batch holds is unmapped."""
        _store_release(mapping.state, _FREE)
        mapping.leases -= 1
        if mapping.leases == 0 and not _alive(mapping.owner):
            # A copy first: a finalizer may run on any thread, amid another's insertion.
            for key, held in list(self._mappings.items()):
                if held.leases == 0 and not _alive(key[0]):
                    self._mappings.pop(key, None)

    def _forget_with_its_process(self, owner: int) -> None:
        """Once the worker's process object is gone (the loader that started it was dropped,
        after it joined the worker), unmaps the worker's buffers that no batch holds: no
        release may come to do it then."""
        for process in multiprocessing.active_children():
            if process.pid == owner:
                weakref.finalize(process, self._forget_unheld, owner)
                return

    def _forget_unheld(self, owner: int) -> None:
        # A copy first: a finalizer may run on any thread, amid another's insertion.
        for key, held in list(self._mappings.items()):
            if key[0] == owner and held.leases == 0:
                self._mappings.pop(key, None)

    def _forget_exited_owners(self, directory: str) -> None:
        for owner in list(self._owners):
            if not _alive(owner):
                self._owners.discard(owner)
                for key in [k for k in self._mappings if k[0] == owner]:
                    del self._mappings[key]
                remove_leftovers(directory, owner)  # a worker killed before it could


def _sweep(directories: set[str]) -> None:
    for directory in directories:
        remove_leftovers(directory)


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


_state: dict[str, _Receiver | None] = {"receiver": None}


def _receiver() -> _Receiver:
    receiver = _state["receiver"]
    if receiver is None or receiver._pid != os.getpid():
        receiver = _state["receiver"] = _Receiver()
    return receiver
