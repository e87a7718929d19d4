"""One array file of a graph directory: its header read (fast for the headers ``np.save``
writes), its dtype, shape and size checked against the manifest's entry, and its data mapped
read-only. Files are opened through one descriptor of the directory (``Directory``), so that a
directory swapped by a save meanwhile still yields the files of one graph."""

import errno
import math
import mmap
import os
import re
import stat
import tokenize
from pathlib import Path
from typing import Any, BinaryIO

import numpy as np

from .._errors import GraphFileError, npy_header_damaged

__all__ = ["MANIFEST", "Directory", "GraphFileError", "map_array", "read_header"]

MANIFEST = "manifest.json"
_ONLY_REGULAR = "a graph directory is read from its own regular files only"


class Directory:
    """A graph directory opened once: every file is read through one descriptor of it, so a
    directory swapped by a save while this is open still yields the files of one graph."""

    def __init__(self, directory: Path, what: str = "graph") -> None:
        self.path = directory
        try:
            self.fd = os.open(directory, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        except FileNotFoundError, NotADirectoryError:
            raise FileNotFoundError(f"no {what} directory {directory}") from None

    def open(self, name: str) -> BinaryIO:
        """The regular file ``name`` of the directory. A symbolic link (which could lead to any
        file of the machine) or a FIFO or device (which could block or never end) is refused,
        and opening one never waits: a graph is made of regular files only."""
        path = os.path.join(self.path, name)
        flags = os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_NOFOLLOW", 0)
        try:
            fd = os.open(name, flags, dir_fd=self.fd)
        except OSError as error:
            if os.path.islink(path) or error.errno == errno.ELOOP:
                raise GraphFileError(f"{path} is a symbolic link; {_ONLY_REGULAR}") from None
            raise
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            raise GraphFileError(f"{path} is not a regular file; {_ONLY_REGULAR}")
        os.set_blocking(fd, True)
        return open(fd, "rb")

    def replaced(self) -> bool:
        """Whether the path no longer names the directory opened (a save swapped it)."""
        try:
            return os.stat(self.path).st_ino != os.fstat(self.fd).st_ino
        except FileNotFoundError:
            return True

    def close(self) -> None:
        os.close(self.fd)


# np.save writes version 1.0 headers of exactly this form; any other goes through NumPy's
# parser, which evaluates the header as a Python literal and costs far more than the mapping.
_HEADER = re.compile(
    rb"\{'descr': '([^']+)', 'fortran_order': (False|True), 'shape': \(([0-9, ]*)\), \} *\n"
)


def read_header(handle: BinaryIO) -> tuple[np.dtype[Any], tuple[int, ...], bool, int]:
    """(dtype, shape, Fortran order, data offset) of an open .npy file; ValueError if it is
    none."""
    try:
        return _header(handle)
    except (SyntaxError, tokenize.TokenError, TypeError, OverflowError, UnicodeError) as error:
        # NumPy's parser reads the header as a Python literal: damage shows as any of these,
        # whose text speaks of Python's tokenizer, not of the file.
        raise ValueError(npy_header_damaged()) from error


def _header(handle: BinaryIO) -> tuple[np.dtype[Any], tuple[int, ...], bool, int]:
    prefix = handle.read(10)  # magic, version, header length
    if prefix[:8] == b"\x93NUMPY\x01\x00":
        length = int.from_bytes(prefix[8:10], "little")
        match = _HEADER.fullmatch(handle.read(length))
        if match:
            shape = tuple(int(n) for n in match[3].split(b",") if n.strip())
            return np.dtype(match[1].decode()), shape, match[2] == b"True", 10 + length
    handle.seek(0)
    return _parsed_header(handle)


def _parsed_header(handle: BinaryIO) -> tuple[np.dtype[Any], tuple[int, ...], bool, int]:
    version = np.lib.format.read_magic(handle)
    if version == (1, 0):
        shape, fortran, dtype = np.lib.format.read_array_header_1_0(handle)
    elif version == (2, 0):
        shape, fortran, dtype = np.lib.format.read_array_header_2_0(handle)
    else:
        raise ValueError(f"format version {version} is not written by np.save here")
    return dtype, tuple(shape), fortran, handle.tell()


def map_array(opened: Directory, entry: dict[str, Any]) -> np.ndarray:
    """The array of one manifest entry, mapped read-only after its header and size check."""
    file = entry["file"]
    if not isinstance(file, str) or os.path.basename(file) != file or file.startswith("."):
        manifest = os.path.join(opened.path, MANIFEST)
        raise GraphFileError(f"{manifest} names the file {file!r}, outside the graph")
    path = os.path.join(opened.path, file)
    dtype, shape = np.dtype(entry["dtype"]), tuple(int(n) for n in entry["shape"])
    if dtype.hasobject:
        raise GraphFileError(f"{path}: dtype {dtype} is not allowed in a graph directory")
    try:
        with opened.open(file) as handle:
            found_dtype, found_shape, fortran, offset = read_header(handle)
            size = os.fstat(handle.fileno()).st_size
            count = math.prod(shape)
            nbytes = dtype.itemsize * count
            if found_dtype != dtype or found_shape != shape or fortran:
                raise GraphFileError(
                    f"{path} holds {found_dtype} of shape {found_shape}, but the manifest says "
                    f"{dtype} of shape {shape}"
                )
            if size != offset + nbytes:
                state = "truncated" if size < offset + nbytes else "longer than its array"
                raise GraphFileError(f"{path} is {state}: {size} bytes, expected {offset + nbytes}")
            if nbytes == 0:
                empty = np.zeros(shape, dtype=dtype)
                empty.flags.writeable = False
                return empty
            mapped = mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ)
    except FileNotFoundError:
        raise FileNotFoundError(f"{path} is missing from the graph directory") from None
    except GraphFileError:
        raise
    except ValueError as error:
        raise GraphFileError(f"{path} is not a .npy file: {error}") from error
    # A read-only view of the mapping: it keeps the mapping open for as long as it lives.
    array = np.frombuffer(mapped, dtype=dtype, count=count, offset=offset)
    return array if len(shape) == 1 else array.reshape(shape)
