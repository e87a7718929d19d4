"""The identity ``colptr`` (0, 1, ..., n) of the edge types that a graph directory lists in
``identity_colptr`` and does not store: a read-only prefix of one array, mapped from a file
that the processes of a machine share.

A foreign key that every row of its table holds gives a reverse edge type whose every node has
one neighbour: its ``colptr`` is 8 bytes per row that say nothing. The directory leaves it out
and every process that opens it maps the same file of the identity instead (in a directory of
this user's own under the temporary directory, one file per power-of-two length, written
once): its pages are read only where something reads them (the package's sampler never does)
and are shared by every process of the machine, as a stored file's pages are. Where no such
file can be written, the identity is computed in memory.
"""

import contextlib
import os
import stat
import tempfile
from pathlib import Path

import numpy as np

from .npy import read_header

__all__ = ["identity", "location"]

_SMALLEST = 1 << 16  # elements; below this a file is not worth its mapping


def identity(length: int) -> np.ndarray:
    """The read-only int64 array ``0, 1, ..., length - 1``."""
    if length <= _SMALLEST:
        return _read_only(np.arange(length, dtype=np.int64))
    stored = 1 << (length - 1).bit_length()
    try:
        return _mapped(stored)[:length]
    except OSError, ValueError:  # ValueError: a header that does not read, a short file
        return _read_only(np.arange(length, dtype=np.int64))


def _read_only(array: np.ndarray) -> np.ndarray:
    array.flags.writeable = False
    return array


def location() -> str:
    """The directory of this user's identity files."""
    return os.path.join(tempfile.gettempdir(), f"sorvane-identity-{os.getuid()}")


def _directory() -> Path:
    """This user's own directory of identity files; OSError if the path holds anything
    another user could have put there."""
    path = Path(location())
    with contextlib.suppress(FileExistsError):
        path.mkdir(mode=0o700)
    found = os.lstat(path)
    if (
        not stat.S_ISDIR(found.st_mode)
        or found.st_uid != os.getuid()
        or found.st_mode & (stat.S_IWGRP | stat.S_IWOTH)
    ):
        raise PermissionError(f"{path} is not a directory of this user's own")
    return path


def _mapped(length: int) -> np.ndarray:
    path = _directory() / f"identity-{length}.npy"
    if not path.exists():
        _write(path, length)
    with open(path, "rb") as handle:
        dtype, shape, fortran, offset = read_header(handle)
    # A file of another length or kind is not used; its last element checks the content's end.
    if dtype != np.int64 or shape != (length,) or fortran:
        raise OSError(f"{path} is not the identity of {length} elements")
    array = np.memmap(path, dtype=np.int64, mode="r", offset=offset, shape=(length,))
    if int(array[-1]) != length - 1:
        raise OSError(f"{path} is not the identity of {length} elements")
    return array


def _write(path: Path, length: int) -> None:
    """The file, written under a name of its own and renamed into place: another process
    finds the whole file or none."""
    fd, staged = tempfile.mkstemp(dir=path.parent, suffix=".part")
    try:
        with os.fdopen(fd, "wb") as file:
            np.lib.format.write_array_header_1_0(
                file, {"descr": "<i8", "fortran_order": False, "shape": (length,)}
            )
            step = 1 << 22
            for start in range(0, length, step):
                file.write(np.arange(start, min(start + step, length), dtype=np.int64).data)
        os.replace(staged, path)
    except BaseException:
        os.unlink(staged)
        raise
