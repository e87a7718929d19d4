"""The graph directory: one ``.npy`` file per array and ``manifest.json``, opened by mapping.

The manifest names the node and edge types, the time unit, the node counts and feature names,
and for every array its file, dtype, shape and CRC-32. ``open_graph`` reads the manifest and
each file's header, and maps the data read-only: no element is read, so it takes tens of
microseconds per array whatever the graph's size. Every file must match the manifest's dtype
and shape and hold exactly as many bytes as that needs, so a missing, truncated or foreign file
is an error naming it, never a different graph. ``verify_checksums`` compares the content too.

Saving writes each file under a temporary name and renames it into place, and the manifest last:
a process that has the earlier graph mapped keeps reading the earlier files, and a directory
whose save was cut short has no manifest that names a half-written file.
"""

import json
import math
import mmap
import os
import re
import zlib
from collections.abc import Iterator
from pathlib import Path
from typing import Any, BinaryIO

import numpy as np

from .graph import Graph, edge_type_key

__all__ = ["MANIFEST", "open_graph", "save_graph", "verify_checksums"]

MANIFEST = "manifest.json"
FORMAT = "sorvane_data graph"
VERSION = 1
_UNSAFE = re.compile(r"[^A-Za-z0-9_.-]+")


class GraphFileError(ValueError):
    """A graph directory whose files do not match its manifest."""


def _file_name(kind: str, position: int, name: str) -> str:
    # Type names come from the caller's tables: the file name keeps a readable, harmless part of
    # the name and the position makes it unique.
    readable = _UNSAFE.sub("_", name)[:60].strip("._")
    return f"{kind}.{position}.{readable}.npy"


def _arrays(graph: Graph) -> Iterator[tuple[str, str, np.ndarray]]:
    """(kind, type name, array) of every array of the graph, in a fixed order."""
    for edge_type in graph.edge_types:
        key = edge_type_key(edge_type)
        yield "colptr", key, graph.colptr[key]
        yield "row", key, graph.row[key]
    for node_type in graph.node_types:
        if node_type in graph.node_time:
            yield "node_time", node_type, graph.node_time[node_type]
        yield "features", node_type, graph.features[node_type]
        keys = graph.keys(node_type)
        if keys is not None:
            yield "keys", node_type, keys


def _checksum(array: np.ndarray) -> int:
    """The CRC-32 of the array's bytes: it finds damaged or replaced content, at memory speed.
    It is no defence against a deliberate change, which could rewrite the manifest as well."""
    flat = array.reshape(-1).view(np.uint8) if array.size else np.zeros(0, np.uint8)
    step = 1 << 26
    crc = 0
    for start in range(0, len(flat), step):
        crc = zlib.crc32(memoryview(flat[start : start + step]), crc)
    return crc


def _write_replacing(path: Path, write: Any) -> None:
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        with open(temporary, "wb") as file:
            write(file)
        os.replace(temporary, path)
    finally:
        temporary.unlink(missing_ok=True)


def _previous_files(directory: Path) -> set[str]:
    """The files of an earlier graph in ``directory``; ``FileExistsError`` if it holds others."""
    entries = {p.name for p in directory.iterdir()}
    if not entries:
        return set()
    if MANIFEST not in entries:
        raise FileExistsError(
            f"{directory} is not empty and holds no graph; save to a new or empty directory"
        )
    try:
        listed = {entry["file"] for entry in _read_manifest(directory)["arrays"]}
    except ValueError, KeyError, TypeError:
        listed = set()
    others = {e for e in entries - listed - {MANIFEST} if not e.endswith(".tmp")}
    if others:
        raise FileExistsError(
            f"{directory} holds files of no graph ({', '.join(sorted(others)[:3])}); save to a "
            "new or empty directory"
        )
    return listed


def save_graph(graph: Graph, directory: str | os.PathLike[str]) -> None:
    """Writes ``graph`` to ``directory`` (created if missing); see the module docstring."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    previous = _previous_files(directory)
    entries = []
    counter: dict[str, int] = {}
    for kind, name, array in _arrays(graph):
        position = counter[kind] = counter.get(kind, -1) + 1
        file = _file_name(kind, position, name)
        data = np.ascontiguousarray(array)
        _write_replacing(directory / file, lambda f, data=data: np.save(f, data))
        entries.append(
            {
                "kind": kind,
                "name": name,
                "file": file,
                "dtype": data.dtype.str,
                "shape": list(data.shape),
                "crc32": _checksum(data),
            }
        )
    manifest = {
        "format": FORMAT,
        "version": VERSION,
        "time_unit": graph.time_unit,
        "node_types": graph.node_types,
        "edge_types": [list(e) for e in graph.edge_types],
        "num_nodes": graph.num_nodes,
        "feature_names": graph.feature_names,
        "dropped": [[table, column, count] for (table, column), count in graph.dropped.items()],
        "arrays": entries,
    }
    text = json.dumps(manifest, indent=1, ensure_ascii=False).encode()
    _write_replacing(directory / MANIFEST, lambda f: f.write(text))
    for stale in previous - {entry["file"] for entry in entries}:
        (directory / stale).unlink(missing_ok=True)


def _read_manifest(directory: Path) -> dict[str, Any]:
    path = directory / MANIFEST
    if not path.is_file():
        if not directory.is_dir():
            raise FileNotFoundError(f"no graph directory {directory}")
        raise FileNotFoundError(f"{path} is missing: {directory} holds no saved graph")
    try:
        manifest = json.loads(path.read_text(encoding="utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise GraphFileError(f"{path} is not a graph manifest: {error}") from error
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise GraphFileError(f"{path} is not a graph manifest")
    if manifest.get("version") != VERSION:
        raise GraphFileError(
            f"{path} has version {manifest.get('version')!r}; this sorvane_data reads {VERSION}"
        )
    return manifest


# np.save writes version 1.0 headers of exactly this form; any other goes through NumPy's
# parser, which evaluates the header as a Python literal and costs far more than the mapping.
_HEADER = re.compile(
    rb"\{'descr': '([^']+)', 'fortran_order': (False|True), 'shape': \(([0-9, ]*)\), \} *\n"
)


def _read_header(handle: BinaryIO) -> tuple[np.dtype[Any], tuple[int, ...], bool, int]:
    """(dtype, shape, Fortran order, data offset) of an open .npy file; ValueError if it is
    none."""
    prefix = handle.read(10)  # magic, version, header length
    if prefix[:8] == b"\x93NUMPY\x01\x00":
        length = int.from_bytes(prefix[8:10], "little")
        match = _HEADER.fullmatch(handle.read(length))
        if match:
            shape = tuple(int(n) for n in match[3].split(b",") if n.strip())
            return np.dtype(match[1].decode()), shape, match[2] == b"True", 10 + length
    handle.seek(0)
    version = np.lib.format.read_magic(handle)
    if version == (1, 0):
        shape, fortran, dtype = np.lib.format.read_array_header_1_0(handle)
    elif version == (2, 0):
        shape, fortran, dtype = np.lib.format.read_array_header_2_0(handle)
    else:
        raise ValueError(f"format version {version} is not written by np.save here")
    return dtype, tuple(shape), fortran, handle.tell()


def _map(directory: str, entry: dict[str, Any]) -> np.ndarray:
    """The array of one manifest entry, mapped read-only after its header and size check."""
    file = entry["file"]
    if not isinstance(file, str) or os.path.basename(file) != file or file.startswith("."):
        manifest = os.path.join(directory, MANIFEST)
        raise GraphFileError(f"{manifest} names the file {file!r}, outside the graph")
    path = os.path.join(directory, file)
    dtype, shape = np.dtype(entry["dtype"]), tuple(int(n) for n in entry["shape"])
    if dtype.hasobject:
        raise GraphFileError(f"{path}: dtype {dtype} is not allowed in a graph directory")
    try:
        with open(path, "rb") as handle:
            found_dtype, found_shape, fortran, offset = _read_header(handle)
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


def open_graph(directory: str | os.PathLike[str]) -> Graph:
    """The graph saved in ``directory``, every array mapped read-only."""
    directory = Path(directory)
    manifest = _read_manifest(directory)
    parts: dict[str, dict[str, np.ndarray]] = {
        kind: {} for kind in ("colptr", "row", "node_time", "features", "keys")
    }
    try:
        for entry in manifest["arrays"]:
            parts[entry["kind"]][entry["name"]] = _map(str(directory), entry)
        node_types = [str(t) for t in manifest["node_types"]]
        edge_types = [(str(a), str(b), str(c)) for a, b, c in manifest["edge_types"]]
        num_nodes = {str(t): int(n) for t, n in manifest["num_nodes"].items()}
        graph = Graph(
            node_types=node_types,
            edge_types=edge_types,
            colptr=parts["colptr"],
            row=parts["row"],
            node_time=parts["node_time"],
            num_nodes=num_nodes,
            features=parts["features"],
            feature_names=manifest["feature_names"],
            keys=parts["keys"],
            time_unit=str(manifest["time_unit"]),
            dropped={(t, c): int(n) for t, c, n in manifest["dropped"]},
            path=os.path.abspath(directory),
        )
    except (KeyError, TypeError, ValueError) as error:
        if isinstance(error, GraphFileError):
            raise
        raise GraphFileError(f"{directory / MANIFEST} is damaged: {error!r}") from error
    _check_shapes(graph, parts["keys"], directory)
    return graph


def _check_shapes(graph: Graph, keys: dict[str, np.ndarray], directory: Path) -> None:
    """Every array present, with the length its node counts give; reads no element."""
    where = directory / MANIFEST

    def expect(kind: str, name: str, parts: dict[str, np.ndarray], length: int | None) -> None:
        if name not in parts:
            raise GraphFileError(f"{where} lists no {kind} array for {name!r}")
        if length is not None and parts[name].shape[0] != length:
            raise GraphFileError(
                f"{where}: the {kind} array of {name!r} has {parts[name].shape[0]} entries, "
                f"expected {length}"
            )

    for node_type in graph.node_types:
        if node_type not in graph.num_nodes:
            raise GraphFileError(f"{where} gives no node count for {node_type!r}")
        count = graph.num_nodes[node_type]
        expect("features", node_type, graph.features, count)
        if node_type in graph.node_time:
            expect("node_time", node_type, graph.node_time, count)
        if node_type in keys:
            expect("keys", node_type, keys, count)
    for first, relation, third in graph.edge_types:
        key = edge_type_key((first, relation, third))
        expanded = graph.num_nodes.get(third)
        expect("colptr", key, graph.colptr, None if expanded is None else expanded + 1)
        expect("row", key, graph.row, None)


def verify_checksums(graph: Graph) -> None:
    """Reads every file of an opened graph and compares it with its manifest checksum."""
    assert graph.path is not None
    directory = Path(graph.path)
    manifest = _read_manifest(directory)
    parts = {
        "colptr": graph.colptr,
        "row": graph.row,
        "node_time": graph.node_time,
        "features": graph.features,
    }
    for entry in manifest["arrays"]:
        kind, name = entry["kind"], entry["name"]
        array = graph.keys(name) if kind == "keys" else parts[kind][name]
        if array is None or _checksum(np.asarray(array)) != entry["crc32"]:
            raise GraphFileError(
                f"{directory / entry['file']}: content differs from the checksum in the manifest"
            )
