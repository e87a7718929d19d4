"""The graph directory: one ``.npy`` file per array and ``manifest.json``, opened by mapping.

The manifest names the node and edge types, the time unit, the node counts and feature names,
and for every array its file, dtype, shape and CRC-32. ``open_graph`` reads the manifest and
each file's header, and maps the data read-only: no element is read, so it takes tens of
microseconds per array whatever the graph's size. Every file must match the manifest's dtype
and shape and hold exactly as many bytes as that needs, so a missing, truncated or foreign file
is an error naming it, never a different graph. ``verify_checksums`` compares the content too.

A save writes the whole graph into a fresh sibling directory and then swaps it into place with
renames (``swap``): a reader opens the earlier graph or the new one, never files of one with the
manifest of the other; a save cut short leaves the earlier graph as it was (and a hidden sibling
that the next save removes); a process that has the earlier graph mapped keeps reading it. An
opened graph remembers its manifest, so ``verify`` compares with what it opened, and pickles
with the manifest's id, so a worker that reopens a directory saved over since is told so.
"""

import functools
import json
import os
import re
import secrets
import time
import zlib
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO

import numpy as np

from .._tables.strings import Strings
from .._types import edge_type_key
from . import swap
from .npy import MANIFEST, Directory, GraphFileError, map_array

if TYPE_CHECKING:
    # The graph module calls this one with its class; importing it here would close a cycle.
    from .graph import Graph

__all__ = ["MANIFEST", "GraphFileError", "open_graph", "reopen", "save_graph", "verify_checksums"]

FORMAT = "sorvane_data graph"
# 3: the manifest carries the CRC-32 of its own content ("crc32"); 2: string keys as UTF-8 bytes
# and offsets ("key_offsets"); 1 had them as fixed-width unicode.
VERSION = 3
READS = (1, 2, 3)
_UNSAFE = re.compile(r"[^A-Za-z0-9_.-]+")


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
        yield from _key_arrays(graph, node_type)
        if node_type in graph.codes:
            yield "codes", node_type, graph.codes[node_type]
            # Named by the type and the column's position: the type is all before the last dot.
            for j, vocabulary in enumerate(graph.categories[node_type].values()):
                yield "vocabulary", f"{node_type}.{j}", vocabulary
        if node_type in graph.dates:
            yield "dates", node_type, graph.dates[node_type]
        if node_type in graph.features64:
            yield "features64", node_type, graph.features64[node_type]


def _key_arrays(graph: Graph, node_type: str) -> Iterator[tuple[str, str, np.ndarray]]:
    """Integer keys as they are; string keys as their UTF-8 bytes and the offsets into them."""
    keys = graph.key_index(node_type).keys
    if isinstance(keys, Strings):
        yield "keys", node_type, keys.data
        yield "key_offsets", node_type, keys.offsets
    elif keys is not None:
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


def _save_array(file: BinaryIO, data: np.ndarray) -> None:
    np.save(file, data)


def _write(path: Path, write: Callable[[BinaryIO], Any]) -> None:
    with open(path, "wb") as file:
        write(file)
        file.flush()
        os.fsync(file.fileno())  # on disk before the rename that publishes it


def _check_replaceable(directory: Path) -> None:
    """``FileExistsError`` unless ``directory`` is missing, empty or holds a graph and nothing
    else."""
    if directory.exists() and not directory.is_dir():
        raise FileExistsError(f"{directory} is a file; save to a new or empty directory")
    try:
        entries = {p.name for p in directory.iterdir()}
    except FileNotFoundError:
        return  # missing, or for a moment between the renames of another save
    if not entries:
        return
    if MANIFEST not in entries:
        raise FileExistsError(
            f"{directory} is not empty and holds no graph; save to a new or empty directory"
        )
    try:
        # An edited manifest still names the files a save may replace.
        listed = {entry["file"] for entry in _read_manifest(directory, sealed=False)["arrays"]}
    except FileNotFoundError:
        return  # replaced meanwhile by another save, which checked it
    except ValueError, KeyError, TypeError:
        listed = set()
    others = {e for e in entries - listed - {MANIFEST} if not e.endswith(".tmp")}
    if others:
        raise FileExistsError(
            f"{directory} holds files of no graph ({', '.join(sorted(others)[:3])}); save to a "
            "new or empty directory"
        )


def save_graph(graph: Graph, directory: str | os.PathLike[str]) -> None:
    """Writes ``graph`` to ``directory`` (created if missing, replaced whole if it holds a
    graph); see the module docstring."""
    directory = Path(os.path.abspath(directory))
    _check_replaceable(directory)
    if directory.is_dir() and (
        os.path.ismount(directory) or not os.access(directory.parent, os.W_OK)
    ):
        # A mount point (a container's volume) or a directory in one we may not write cannot
        # be swapped: its files are replaced one by one, the manifest last.
        _save_in_place(graph, directory)
        return
    directory.parent.mkdir(parents=True, exist_ok=True)
    staged = swap.staging(directory)
    try:
        manifest = _write_arrays(graph, staged)
        text = _sealed(manifest)
        _write(staged / MANIFEST, lambda f: f.write(text))
        swap.replace(staged, directory)
    except BaseException:
        swap.discard(staged)
        raise


def _save_in_place(graph: Graph, directory: Path) -> None:
    previous = {p.name for p in directory.iterdir()}
    staged = directory / f".saving-{os.getpid()}-{secrets.token_hex(4)}.tmp"
    staged.mkdir()
    try:
        manifest = _write_arrays(graph, staged)
        for entry in manifest["arrays"]:
            os.replace(staged / entry["file"], directory / entry["file"])
        text = _sealed(manifest)
        _write(staged / MANIFEST, lambda f: f.write(text))
        os.replace(staged / MANIFEST, directory / MANIFEST)
    finally:
        swap.discard(staged)
    for stale in previous - {entry["file"] for entry in manifest["arrays"]} - {MANIFEST}:
        path = directory / stale  # an earlier graph's file, or what a killed save left
        if path.is_dir():
            swap.discard(path)
        else:
            path.unlink(missing_ok=True)


def _write_arrays(graph: Graph, staged: Path) -> dict[str, Any]:
    entries = []
    counter: dict[str, int] = {}
    for kind, name, array in _arrays(graph):
        position = counter[kind] = counter.get(kind, -1) + 1
        file = _file_name(kind, position, name)
        data = np.ascontiguousarray(array)
        _write(staged / file, functools.partial(_save_array, data=data))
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
    return {
        "format": FORMAT,
        "version": VERSION,
        "id": secrets.token_hex(8),
        "time_unit": graph.time_unit,
        "zoned": graph.zoned,
        "node_types": graph.node_types,
        "edge_types": [list(e) for e in graph.edge_types],
        "num_nodes": graph.num_nodes,
        "feature_names": graph.feature_names,
        "code_names": graph.code_names,
        "date_names": graph.date_names,
        "features64_names": graph.features64_names,
        "time_columns": graph.time_columns,
        "text": graph.text,
        "dropped": [[table, column, count] for (table, column), count in graph.dropped.items()],
        "arrays": entries,
    }


def _manifest_checksum(manifest: dict[str, Any]) -> int:
    """The CRC-32 of the manifest's content but its own checksum, in one canonical form."""
    content = {key: value for key, value in manifest.items() if key != "crc32"}
    canonical = json.dumps(content, sort_keys=True, ensure_ascii=False, separators=(",", ":"))
    return zlib.crc32(canonical.encode())


def _sealed(manifest: dict[str, Any]) -> bytes:
    """The manifest's text, with the checksum of its content, so that an edited manifest (a
    changed time unit, or a dtype changed with its file) is refused like a changed file."""
    sealed = {**manifest, "crc32": _manifest_checksum(manifest)}
    return json.dumps(sealed, indent=1, ensure_ascii=False).encode()


def _read_manifest(
    directory: Path, opened: Directory | None = None, *, sealed: bool = True
) -> dict[str, Any]:
    path = directory / MANIFEST
    try:
        if opened is None:
            opened = Directory(directory)
            try:
                text = _read(opened)
            finally:
                opened.close()
        else:
            text = _read(opened)
    except FileNotFoundError:
        if not directory.is_dir():
            raise FileNotFoundError(f"no graph directory {directory}") from None
        raise FileNotFoundError(f"{path} is missing: {directory} holds no saved graph") from None
    except IsADirectoryError:
        raise GraphFileError(f"{path} is not a graph manifest") from None
    try:
        manifest = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise GraphFileError(f"{path} is not a graph manifest: {error}") from error
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise GraphFileError(f"{path} is not a graph manifest")
    if manifest.get("version") not in READS:
        raise GraphFileError(
            f"{path} has version {manifest.get('version')!r}; this sorvane_data reads "
            + ", ".join(map(str, READS[:-1]))
            + f" and {READS[-1]}"
        )
    if (
        sealed
        and manifest["version"] >= 3
        and manifest.get("crc32") != _manifest_checksum(manifest)
    ):
        raise GraphFileError(
            f"{path} differs from the checksum it was saved with: it was edited or damaged "
            "since; save the graph again"
        )
    return manifest


def _read(opened: Directory) -> bytes:
    with opened.open(MANIFEST) as file:
        return file.read()


_SWAP_WAIT = 2.0


def open_graph(directory: str | os.PathLike[str], make: type[Graph]) -> Graph:
    """The graph saved in ``directory``, every array mapped read-only, made by ``make``."""
    directory = Path(directory)
    deadline = time.monotonic() + _SWAP_WAIT
    while True:
        try:
            return _open(directory, make)
        except _Replaced:
            # A file removed with the earlier graph after this opened it: the new graph is in
            # place already.
            if time.monotonic() > deadline:
                raise
        except FileNotFoundError:
            # Missing between the two renames of a save: the new graph is in place a moment
            # later.
            if time.monotonic() > deadline or not swap.in_progress(directory):
                raise
            time.sleep(0.005)


class _Replaced(FileNotFoundError):
    """A file of the directory opened vanished because a save replaced the directory."""


def reopen(directory: str, graph_id: str | None, make: type[Graph]) -> Graph:
    """The graph in ``directory``, which must be the one saved with ``graph_id`` (a pickled
    graph's): a worker must not sample another graph than its parent opened."""
    graph = open_graph(directory, make)
    if graph_id is not None and graph.graph_id != graph_id:
        raise GraphFileError(
            f"{directory} holds another graph than the one that was opened and pickled: it was "
            "saved over since; open it again (sorvane_data.open) and pass the new graph"
        )
    return graph


def _open(directory: Path, make: type[Graph]) -> Graph:
    opened = Directory(directory)
    try:
        manifest = _read_manifest(directory, opened)
        parts: dict[str, dict[str, np.ndarray]] = {
            kind: {}
            for kind in (
                "colptr",
                "row",
                "node_time",
                "features",
                "keys",
                "key_offsets",
                "codes",
                "vocabulary",
                "dates",
                "features64",
            )
        }
        try:
            for entry in manifest["arrays"]:
                parts[entry["kind"]][entry["name"]] = map_array(opened, entry)
            node_types = [str(t) for t in manifest["node_types"]]
            edge_types = [(str(a), str(b), str(c)) for a, b, c in manifest["edge_types"]]
            num_nodes = {str(t): int(n) for t, n in manifest["num_nodes"].items()}
            graph = make(
                node_types=node_types,
                edge_types=edge_types,
                colptr=parts["colptr"],
                row=parts["row"],
                node_time=parts["node_time"],
                num_nodes=num_nodes,
                features=parts["features"],
                feature_names=manifest["feature_names"],
                keys=_keys(parts["keys"], parts["key_offsets"]),
                time_unit=str(manifest["time_unit"]),
                dropped={(t, c): int(n) for t, c, n in manifest["dropped"]},
                path=os.path.abspath(directory),
                manifest=manifest,
                codes=parts["codes"],
                categories=_categories(manifest, parts["vocabulary"], directory),
                dates=parts["dates"],
                date_names=manifest.get("date_names", {}),
                features64=parts["features64"],
                features64_names=manifest.get("features64_names", {}),
                time_columns=manifest.get("time_columns", {}),
                text=manifest.get("text", {}),
            )
        except (KeyError, TypeError, ValueError) as error:
            if isinstance(error, GraphFileError):
                raise
            raise GraphFileError(f"{directory / MANIFEST} is damaged: {error!r}") from error
    except FileNotFoundError as error:
        if opened.replaced():
            raise _Replaced(str(error)) from error
        raise
    finally:
        opened.close()
    _check_shapes(graph, parts["keys"], parts["key_offsets"], directory)
    graph.mapped = {(e["kind"], e["name"]): parts[e["kind"]][e["name"]] for e in manifest["arrays"]}
    return graph


def _categories(
    manifest: dict[str, Any], vocabularies: dict[str, np.ndarray], directory: Path
) -> dict[str, dict[str, np.ndarray]]:
    """Per node type and categorical column, its vocabulary; a directory saved before codes
    existed has none."""
    found: dict[str, dict[str, np.ndarray]] = {}
    for node_type, columns in manifest.get("code_names", {}).items():
        found[node_type] = {}
        for j, column in enumerate(columns):
            name = f"{node_type}.{j}"
            if name not in vocabularies:
                raise GraphFileError(
                    f"{directory / MANIFEST} lists no vocabulary for {node_type!r}, column "
                    f"{column!r}"
                )
            found[node_type][column] = vocabularies[name]
    return found


def _keys(keys: dict[str, np.ndarray], offsets: dict[str, np.ndarray]) -> dict[str, Any]:
    return {t: Strings(k, offsets[t]) if t in offsets else k for t, k in keys.items()}


def _check_shapes(
    graph: Graph, keys: dict[str, np.ndarray], offsets: dict[str, np.ndarray], directory: Path
) -> None:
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
        if node_type in offsets:
            expect("keys", node_type, keys, int(offsets[node_type][-1]) if count else None)
            expect("key_offsets", node_type, offsets, count + 1)
        elif node_type in keys:
            expect("keys", node_type, keys, count)
        for kind, arrays, names in (
            ("codes", graph.codes, graph.code_names),
            ("dates", graph.dates, graph.date_names),
            ("features64", graph.features64, graph.features64_names),
        ):
            if node_type in names:
                expect(kind, node_type, arrays, count)
                if arrays[node_type].shape[1:] != (len(names[node_type]),):
                    raise GraphFileError(
                        f"{where}: the {kind} array of {node_type!r} has shape "
                        f"{arrays[node_type].shape}, expected {len(names[node_type])} columns"
                    )
    for first, relation, third in graph.edge_types:
        key = edge_type_key((first, relation, third))
        expanded = graph.num_nodes.get(third)
        expect("colptr", key, graph.colptr, None if expanded is None else expanded + 1)
        expect("row", key, graph.row, None)


def verify_checksums(graph: Graph) -> None:
    """Reads every file of an opened graph and compares it with its manifest checksum."""
    assert graph.path is not None and graph.manifest is not None
    directory = Path(graph.path)
    # The arrays as mapped and the manifest they were opened with, whatever the directory
    # holds now.
    for entry in graph.manifest["arrays"]:
        stored = graph.mapped.get((entry["kind"], entry["name"]))
        if stored is None or _checksum(np.asarray(stored)) != entry["crc32"]:
            raise GraphFileError(
                f"{directory / entry['file']}: content differs from the checksum in the manifest"
            )
