"""Writing an array directory: ``.npy`` files streamed chunk by chunk, then a sealed manifest.

``DirectoryWriter(directory, layout)`` stages a fresh directory, ``begin(kind, name, dtype,
row_shape)`` starts one array file (an ``ArrayWriter``), ``append(chunk)`` adds rows to it in
order, and ``seal()`` finishes the file: its header gets the final shape and the manifest entry
the CRC-32 computed on the way. ``DirectoryWriter.seal(description)`` derives the content's id,
gives every file that id in its name, writes the manifest and publishes the directory:

- by swapping it into place (``swap``): a reader opens the earlier content or the new one;
- into a directory that cannot be renamed (a mount point, a directory whose parent we may not
  write), in place: the files go in beside the earlier ones under names that carry the new id,
  then the manifest replaces the earlier one in one rename, then the earlier files go. A reader
  holding either manifest finds exactly that manifest's files, or (once they went) none, never
  another graph's file under its name.

A writer never holds more than one chunk: an engine that produces an array in pieces streams it
to disk in bounded memory. Nothing is published before ``seal``; an error, or ``discard``,
leaves the earlier content as it was.
"""

import hashlib
import json
import os
import re
import zlib
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO, Self

import numpy as np

from . import swap
from .npy import MANIFEST

__all__ = ["ArrayWriter", "DirectoryWriter", "Layout", "content_id", "sealed_text"]


@dataclass(frozen=True)
class Layout:
    """One kind of array directory: the manifest's ``format`` name, the version written and the
    versions read."""

    format: str
    version: int
    reads: tuple[int, ...]
    what: str  # "graph", "seed table": how messages name the content


_UNSAFE = re.compile(r"[^A-Za-z0-9_.-]+")
# The files of a save that was cut short while putting them in place: "<kind>.<position>.
# <readable name>.<id>.npy", the one form of name beside the manifest a save may remove unlisted.
OWN_FILE = re.compile(r"[a-z_]+\.[0-9]+\.[A-Za-z0-9_.-]*\.[0-9a-f]{16}\.npy")
# A header of a fixed length, rewritten with the final shape at seal: np.save's own form, padded
# to a 64-byte boundary as np.save pads it.
_HEADER_BYTES = 128


def file_name(kind: str, position: int, name: str, graph_id: str) -> str:
    # Type names come from the caller's tables: the file name keeps a readable, harmless part of
    # the name, the position makes it unique and the id says whose file it is.
    readable = _UNSAFE.sub("_", name)[:60].strip("._")
    return f"{kind}.{position}.{readable}.{graph_id}.npy"


def checksum(data: np.ndarray, crc: int = 0) -> int:
    """The CRC-32 of the array's bytes continued from ``crc``: it finds damaged or replaced
    content, at memory speed. It is no defence against a deliberate change, which could rewrite
    the manifest as well."""
    flat = data.reshape(-1).view(np.uint8) if data.size else np.zeros(0, np.uint8)
    step = 1 << 26
    for start in range(0, len(flat), step):
        crc = zlib.crc32(memoryview(flat[start : start + step]), crc)
    return crc


def _header(dtype: np.dtype[Any], shape: tuple[int, ...]) -> bytes:
    text = f"{{'descr': {dtype.str!r}, 'fortran_order': False, 'shape': {shape!r}, }}"
    body = text.ljust(_HEADER_BYTES - 10 - 1) + "\n"
    if len(body) != _HEADER_BYTES - 10:
        raise ValueError(f"the .npy header of {dtype} {shape} does not fit {_HEADER_BYTES} bytes")
    return b"\x93NUMPY\x01\x00" + len(body).to_bytes(2, "little") + body.encode("latin1")


class ArrayWriter:
    """One ``.npy`` file written in chunks of rows: ``append`` them in order, then ``seal``."""

    def __init__(
        self,
        path: Path,
        kind: str,
        name: str,
        dtype: Any,
        row_shape: tuple[int, ...] = (),
        *,
        position: int = 0,
    ) -> None:
        self.path, self.kind, self.name, self.position = path, kind, name, position
        self.dtype = np.dtype(dtype)
        if self.dtype.hasobject or self.dtype.fields is not None:
            raise TypeError(f"{kind} {name!r}: dtype {self.dtype} cannot go into an array file")
        self.row_shape = tuple(int(n) for n in row_shape)
        self.rows = 0
        self.crc = 0
        self.entry: dict[str, Any] | None = None
        self.discarded = False
        self._file: BinaryIO | None = open(path, "wb")  # noqa: SIM115 (closed by seal or close)
        self._file.write(_header(self.dtype, (0, *self.row_shape)))

    def append(self, chunk: Any) -> None:
        """Adds the rows of ``chunk`` (shape ``(n, *row_shape)``, of the array's dtype)."""
        data = np.ascontiguousarray(chunk)
        if data.ndim == 0 or data.dtype != self.dtype or data.shape[1:] != self.row_shape:
            raise ValueError(
                f"{self.kind} {self.name!r}: a chunk of {data.dtype} {data.shape} for an array "
                f"of {self.dtype} rows of shape {self.row_shape}"
            )
        if self._file is None:
            raise RuntimeError(f"{self.kind} {self.name!r} is sealed; begin another array")
        self._file.write(memoryview(data.reshape(-1).view(np.uint8)))
        self.crc = checksum(data, self.crc)
        self.rows += len(data)

    def seal(self) -> dict[str, Any]:
        """Finishes the file (the header's final shape, flushed to disk) and returns its
        manifest entry."""
        if self._file is None:
            raise RuntimeError(f"{self.kind} {self.name!r} is sealed already")
        shape = (self.rows, *self.row_shape)
        self._file.seek(0)
        self._file.write(_header(self.dtype, shape))
        self._file.flush()
        os.fsync(self._file.fileno())  # on disk before the rename that publishes it
        self._file.close()
        self._file = None
        self.entry = {
            "kind": self.kind,
            "name": self.name,
            "file": self.path.name,
            "dtype": self.dtype.str,
            "shape": list(shape),
            "crc32": self.crc,
        }
        return self.entry

    def close(self) -> None:
        if self._file is not None:
            self._file.close()
            self._file = None

    def discard(self) -> None:
        """Leaves this array out of the directory: a writer that found only at its end that
        the array is not needed (an edge type's times where no node has two events)."""
        self.close()
        self.path.unlink(missing_ok=True)
        self.discarded = True


def _canonical(manifest: dict[str, Any], leave_out: tuple[str, ...]) -> bytes:
    content = {key: value for key, value in manifest.items() if key not in leave_out}
    text = json.dumps(content, sort_keys=True, ensure_ascii=False, separators=(",", ":"))
    return text.encode()


def manifest_checksum(manifest: dict[str, Any]) -> int:
    """The CRC-32 of the manifest's content but its own checksum, in one canonical form."""
    return zlib.crc32(_canonical(manifest, ("crc32",)))


def content_id(manifest: dict[str, Any]) -> str:
    """The content's id: a digest of what the manifest says of it (types, counts, names, and
    every array's kind, dtype, shape and CRC-32; file names, which carry the id, left out).
    Identical saves of one graph (every rank of a run saving the graph it built to one shared
    path) are the same graph; a graph that differs in any array or name has another id."""
    entries = [{k: v for k, v in e.items() if k != "file"} for e in manifest["arrays"]]
    content = {**manifest, "arrays": entries}
    return hashlib.sha256(_canonical(content, ("crc32", "id"))).hexdigest()[:16]


def sealed_text(manifest: dict[str, Any]) -> bytes:
    """The manifest's text with the checksum of its content, so that an edited manifest (a
    changed time unit, or a dtype changed with its file) is refused like a changed file."""
    sealed = {**manifest, "crc32": manifest_checksum(manifest)}
    return json.dumps(sealed, indent=1, ensure_ascii=False).encode()


def _same_bytes(first: Path, second: Path) -> bool:
    """Whether two files hold the same bytes, read a block at a time."""
    if first.stat().st_size != second.stat().st_size:
        return False
    with open(first, "rb") as one, open(second, "rb") as other:
        while True:
            block = one.read(1 << 24)
            if block != other.read(1 << 24):
                return False
            if not block:
                return True


class DirectoryWriter:
    """A directory of ``layout`` written array by array into a staged directory and published
    whole by ``seal``; see the module docstring. As a context manager it discards what it staged
    when the block raises."""

    def __init__(self, directory: Path, layout: Layout, *, in_place: bool) -> None:
        self.directory, self.layout, self.in_place = directory, layout, in_place
        if in_place:
            self.staged = swap.staging_inside(directory)
        else:
            directory.parent.mkdir(parents=True, exist_ok=True)
            self.staged = swap.staging(directory)
        self._begun: list[ArrayWriter] = []  # in manifest order
        self._positions: dict[str, int] = {}

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: object, error: object, trace: object) -> None:
        if error is not None:
            self.discard()

    def begin(
        self, kind: str, name: str, dtype: Any, row_shape: tuple[int, ...] = ()
    ) -> ArrayWriter:
        """An ``ArrayWriter`` for the array ``kind`` of ``name``, entered in the manifest in the
        order the arrays were begun."""
        position = self._positions[kind] = self._positions.get(kind, -1) + 1
        path = self.staged / f"{kind}.{position}.part"
        writer = ArrayWriter(path, kind, name, dtype, row_shape, position=position)
        self._begun.append(writer)
        return writer

    def write(self, kind: str, name: str, array: np.ndarray) -> None:
        """A whole array: ``begin``, one chunk, ``seal``."""
        data = np.ascontiguousarray(array)
        writer = self.begin(kind, name, data.dtype, data.shape[1:])
        writer.append(data)
        writer.seal()

    def seal(
        self,
        description: dict[str, Any],
        check: Callable[[Path], None] | None = None,
        order: Callable[[dict[str, Any]], Any] | None = None,
    ) -> str:
        """Publishes the directory with ``description`` (the layout's own manifest fields) and
        its arrays, listed in the ``order`` their entries give (default: as begun); returns the
        content's id. ``check`` gets the staged directory, complete, before it is published:
        what it raises leaves the earlier content in place."""
        try:
            return self._seal(description, check, order)
        except BaseException:
            self.discard()
            raise

    def _seal(
        self,
        description: dict[str, Any],
        check: Callable[[Path], None] | None,
        order: Callable[[dict[str, Any]], Any] | None,
    ) -> str:
        self._begun = [w for w in self._begun if not w.discarded]
        unsealed = [f"{w.kind} {w.name!r}" for w in self._begun if w.entry is None]
        if unsealed:
            raise RuntimeError(f"arrays begun and never sealed: {', '.join(unsealed)}")
        if order is not None:
            self._begun.sort(key=lambda w: order(w.entry or {}))
        entries = [dict(w.entry or {}) for w in self._begun]
        manifest = {
            "format": self.layout.format,
            "version": self.layout.version,
            **description,
            "arrays": entries,
        }
        graph_id = content_id(manifest)
        stored: dict[tuple[str, tuple[int, ...], int], list[tuple[Path, str]]] = {}
        for writer, entry in zip(self._begun, entries, strict=True):
            same = stored.setdefault((entry["dtype"], tuple(entry["shape"]), entry["crc32"]), [])
            earlier = next((f for path, f in same if _same_bytes(path, writer.path)), None)
            if earlier is not None:
                # An array equal to an earlier one (the reverse edges of two foreign keys of
                # one table, each 0, 1, ..., E) is stored once; both entries name its file.
                entry["file"] = earlier
                writer.path.unlink()
                continue
            entry["file"] = file_name(writer.kind, writer.position, writer.name, graph_id)
            os.rename(writer.path, self.staged / entry["file"])
            same.append((self.staged / entry["file"], entry["file"]))
        with open(self.staged / MANIFEST, "wb") as file:
            file.write(sealed_text({**manifest, "id": graph_id}))
            file.flush()
            os.fsync(file.fileno())
        if check is not None:
            check(self.staged)
        if self.in_place:
            self._publish_in_place(entries)
        else:
            swap.replace(self.staged, self.directory)
        return graph_id

    def _publish_in_place(self, entries: list[dict[str, Any]]) -> None:
        earlier = {p.name for p in self.directory.iterdir()}
        try:
            for file in dict.fromkeys(entry["file"] for entry in entries):
                os.replace(self.staged / file, self.directory / file)
            # One rename switches the readers from the earlier files to these.
            os.replace(self.staged / MANIFEST, self.directory / MANIFEST)
        finally:
            swap.discard(self.staged)
        listed = {entry["file"] for entry in entries} | {MANIFEST}
        for stale in earlier - listed:
            path = self.directory / stale  # an earlier save's file, or what a killed save left
            if path.is_dir():
                swap.remove_unlocked(path)
            else:
                path.unlink(missing_ok=True)

    def discard(self) -> None:
        """Leaves the earlier content as it was and removes what was staged."""
        for writer in self._begun:
            writer.close()
        swap.discard(self.staged)
