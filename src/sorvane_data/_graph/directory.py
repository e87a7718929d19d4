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
that the next save removes); a process that has the earlier graph mapped keeps reading it. A
directory that cannot be renamed is saved into in place, where every file's name carries the
graph's id (``writer``); a symbolic link is followed, so the graph goes into its target. An
opened graph remembers its manifest, so ``verify`` compares with what it opened, and pickles
with the manifest's id, so a worker that reopens a directory saved over since with another
graph is told so. The id is a digest of the manifest's content (``content_id``): identical saves
of one graph, such as every rank of a run saving the graph it built, are the same graph.
"""

import json
import os
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .._tables.keys import KeyIndex
from .._tables.strings import Strings
from .._types import edge_type_key
from . import swap
from .arrays import COLUMN_FAMILIES, GraphArrays, NodeInputs
from .identity import identity
from .npy import MANIFEST, Directory, GraphFileError, map_array
from .writer import OWN_FILE, DirectoryWriter, Layout, checksum, manifest_checksum

__all__ = [
    "GRAPH",
    "KINDS",
    "MANIFEST",
    "GraphFileError",
    "GraphFiles",
    "arrays",
    "open_arrays",
    "open_graph",
    "reopen",
    "verify_checksums",
    "writer",
]

# 5: no colptr stored for the edge types listed in "identity_colptr" (the reader maps one
# shared identity for them), which an older reader would find missing; 4: arrays the build
# computes for labels and the sampler ("features64", "edge_time") and the manifest's "zoned",
# "features64_names" and "identity_colptr", which an older reader would call damaged; 3: the
# manifest carries the CRC-32 of its own content ("crc32"); 2: string keys as UTF-8 bytes and
# offsets ("key_offsets"); 1 had them as fixed-width unicode.
GRAPH = Layout(format="sorvane_data graph", version=5, reads=(1, 2, 3, 4, 5), what="graph")
FORMAT, VERSION, READS = GRAPH.format, GRAPH.version, GRAPH.reads
# The kinds of array a graph directory holds (docs/graph-directory.md describes each).
KINDS = (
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
    "edge_time",
)


@dataclass
class GraphFiles:
    """What an opened graph keeps of its directory: the path, the manifest it was read from
    (its checksums and its id), and its arrays as mapped, by the (kind, type name) of the
    manifest's entries."""

    path: str | None
    manifest: dict[str, Any] | None
    mapped: dict[tuple[str, str], np.ndarray] = field(default_factory=dict)


def arrays(graph: GraphArrays) -> Iterator[tuple[str, str, np.ndarray]]:
    """(kind, type name, array) of every array of the graph, in a fixed order."""
    identities = set(graph.identity_colptr)
    for edge_type in graph.edge_types:
        key = edge_type_key(edge_type)
        if key not in identities:  # the reader maps one shared identity for those
            yield "colptr", key, graph.colptr[key]
        yield "row", key, graph.row[key]
        if key in graph.edge_time:
            yield "edge_time", key, graph.edge_time[key]
    for node_type in graph.node_types:
        inputs = graph.nodes[node_type]
        if node_type in graph.node_time:
            yield "node_time", node_type, graph.node_time[node_type]
        if inputs.features is None:
            raise KeyError(node_type)  # every node type has a features array, maybe of 0 columns
        yield "features", node_type, inputs.features
        yield from _key_arrays(graph.keys[node_type], node_type)
        if inputs.codes is not None:
            yield "codes", node_type, inputs.codes
            # Named by the type and the column's position: the type is all before the last dot.
            for j, vocabulary in enumerate((inputs.vocabularies or {}).values()):
                yield "vocabulary", f"{node_type}.{j}", vocabulary
        if inputs.dates is not None:
            yield "dates", node_type, inputs.dates
        if inputs.features64 is not None:
            yield "features64", node_type, inputs.features64


def _key_arrays(index: KeyIndex, node_type: str) -> Iterator[tuple[str, str, np.ndarray]]:
    """Integer keys as they are; string keys as their UTF-8 bytes and the offsets into them."""
    keys = index.keys
    if isinstance(keys, Strings):
        yield "keys", node_type, keys.data
        yield "key_offsets", node_type, keys.offsets
    elif keys is not None:
        yield "keys", node_type, keys


def _check_replaceable(directory: Path, layout: Layout) -> None:
    """``FileExistsError`` unless ``directory`` is missing, empty or holds content of ``layout``
    (and what the package's own saves may leave) and nothing else."""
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
            f"{directory} is not empty and holds no {layout.what}; save to a new or empty directory"
        )
    try:
        # An edited manifest still names the files a save may replace, and files that a save
        # of this kind cut short left beside it may go too.
        manifest = _read_manifest(directory, layout=layout, sealed=False)
        ours = {entry["file"] for entry in manifest["arrays"]}
        ours |= {e for e in entries if OWN_FILE.fullmatch(e)}
    except FileNotFoundError:
        return  # replaced meanwhile by another save, which checked it
    except ValueError, KeyError, TypeError:
        ours = set()  # a damaged manifest, or another kind of content's
    others = {e for e in entries - ours - {MANIFEST} if not swap.LEFTOVER.fullmatch(e)}
    if others:
        raise FileExistsError(
            f"{directory} holds files of no {layout.what} ({', '.join(sorted(others)[:3])}); "
            "save to a new or empty directory"
        )


def writer(directory: str | os.PathLike[str], layout: Layout = GRAPH) -> DirectoryWriter:
    """A ``DirectoryWriter`` that replaces ``directory`` (created if missing, replaced whole if
    it holds content of ``layout``, refused if it holds anything else). A symbolic link is
    followed: the content goes into its target, which other processes may read through it."""
    target = Path(os.path.realpath(directory))
    _check_replaceable(target, layout)
    # A mount point (a container's volume) or a directory in one we may not write cannot be
    # renamed: its files are put in place one by one under new names, the manifest last.
    in_place = target.is_dir() and (
        os.path.ismount(target) or not os.access(target.parent, os.W_OK)
    )
    return DirectoryWriter(target, layout, in_place=in_place)


def _read_manifest(
    directory: Path,
    opened: Directory | None = None,
    *,
    layout: Layout = GRAPH,
    sealed: bool = True,
) -> dict[str, Any]:
    path = directory / MANIFEST
    what = layout.what
    try:
        if opened is None:
            opened = Directory(directory, what)
            try:
                text = _read(opened)
            finally:
                opened.close()
        else:
            text = _read(opened)
    except FileNotFoundError:
        if not directory.is_dir():
            raise FileNotFoundError(f"no {what} directory {directory}") from None
        raise FileNotFoundError(f"{path} is missing: {directory} holds no saved {what}") from None
    except IsADirectoryError:
        raise GraphFileError(f"{path} is not a {what} manifest") from None
    try:
        manifest = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise GraphFileError(f"{path} is not a {what} manifest: {error}") from error
    if not isinstance(manifest, dict) or manifest.get("format") != layout.format:
        raise GraphFileError(f"{path} is not a {what} manifest")
    reads = layout.reads
    if manifest.get("version") not in reads:
        versions = " and ".join([", ".join(map(str, reads[:-1])), str(reads[-1])][-len(reads) :])
        raise GraphFileError(
            f"{path} has version {manifest.get('version')!r}; this sorvane_data reads {versions}"
        )
    if (
        sealed
        and (layout != GRAPH or manifest["version"] >= 3)
        and manifest.get("crc32") != manifest_checksum(manifest)
    ):
        raise GraphFileError(
            f"{path} differs from the checksum it was saved with: it was edited or damaged "
            f"since; save the {what} again"
        )
    return manifest


def _read(opened: Directory) -> bytes:
    with opened.open(MANIFEST) as file:
        return file.read()


_SWAP_WAIT = 2.0


def open_arrays(
    directory: str | os.PathLike[str], layout: Layout
) -> tuple[dict[str, Any], list[np.ndarray]]:
    """The manifest of ``directory`` and its arrays in manifest order, mapped read-only: the
    files of one save, also while another save replaces the directory."""
    directory = Path(directory)
    deadline = time.monotonic() + _SWAP_WAIT
    while True:
        try:
            return _mapped(directory, layout)
        except _Replaced:
            # A file removed with the earlier content after this read its manifest: the new
            # content is in place already.
            if time.monotonic() > deadline:
                raise
        except FileNotFoundError:
            # Missing between the two renames of a save: the new content is in place a moment
            # later.
            if time.monotonic() > deadline or not swap.in_progress(directory):
                raise
            time.sleep(0.005)


class _Replaced(FileNotFoundError):
    """A file of the directory opened vanished because a save replaced the directory, or (in
    place) the manifest and the files it lists."""


def _mapped(directory: Path, layout: Layout) -> tuple[dict[str, Any], list[np.ndarray]]:
    opened = Directory(directory, layout.what)
    try:
        manifest = _read_manifest(directory, opened, layout=layout)
        try:
            return manifest, [map_array(opened, entry) for entry in manifest["arrays"]]
        except (KeyError, TypeError) as error:
            raise GraphFileError(f"{directory / MANIFEST} is damaged: {error!r}") from error
        except FileNotFoundError as error:
            if opened.replaced() or _manifest_changed(opened, manifest):
                raise _Replaced(str(error)) from error
            raise
    finally:
        opened.close()


def _manifest_changed(opened: Directory, manifest: dict[str, Any]) -> bool:
    try:
        return bool(json.loads(_read(opened)).get("id") != manifest.get("id"))
    except OSError, ValueError, AttributeError:
        return True


def open_graph(directory: str | os.PathLike[str]) -> tuple[GraphArrays, GraphFiles]:
    """The arrays of the graph saved in ``directory``, every one mapped read-only, and the
    files they were read from."""
    manifest, mapped = open_arrays(directory, GRAPH)
    parts: dict[str, dict[str, np.ndarray]] = {kind: {} for kind in KINDS}
    where = Path(directory)
    try:
        for entry, array in zip(manifest["arrays"], mapped, strict=True):
            parts[entry["kind"]][entry["name"]] = array
        identity_colptr = [str(k) for k in manifest.get("identity_colptr", [])]
        _add_identities(parts["colptr"], parts["row"], identity_colptr)
        graph = _graph_arrays(manifest, parts, where)
    except (KeyError, TypeError, ValueError) as error:
        if isinstance(error, GraphFileError):
            raise
        raise GraphFileError(f"{where / MANIFEST} is damaged: {error!r}") from error
    _check_shapes(graph, parts["keys"], parts["key_offsets"], where)
    opened = GraphFiles(
        os.path.abspath(directory),
        manifest,
        {(e["kind"], e["name"]): parts[e["kind"]][e["name"]] for e in manifest["arrays"]},
    )
    return graph, opened


def _graph_arrays(
    manifest: dict[str, Any], parts: dict[str, dict[str, np.ndarray]], directory: Path
) -> GraphArrays:
    """The graph of a manifest and its arrays by kind and name; a directory saved before a
    family of columns existed has none of it."""
    node_types = [str(t) for t in manifest["node_types"]]
    num_nodes = {str(t): int(n) for t, n in manifest["num_nodes"].items()}
    categories = _categories(manifest, parts["vocabulary"], directory)
    time_columns = manifest.get("time_columns", {})
    text = manifest.get("text", {})

    def inputs(node_type: str) -> NodeInputs:
        columns: dict[str, Any] = {}
        for kind, names in COLUMN_FAMILIES:
            columns[kind] = parts[kind].get(node_type)
            listed = manifest.get(names, {}).get(node_type)
            columns[names] = None if listed is None else list(listed)
        return NodeInputs(
            **columns,
            codes=parts["codes"].get(node_type),
            vocabularies=categories.get(node_type),
            time_column=(
                str(time_columns.get(node_type, "time"))
                if node_type in parts["node_time"]
                else None
            ),
            text=text.get(node_type),
        )

    keys = _keys(parts["keys"], parts["key_offsets"])
    key_parts = {
        str(t): [(str(c), str(k)) for c, k in columns]
        for t, columns in manifest.get("key_parts", {}).items()
    }
    return GraphArrays(
        node_types=node_types,
        edge_types=[(str(a), str(b), str(c)) for a, b, c in manifest["edge_types"]],
        colptr=parts["colptr"],
        row=parts["row"],
        node_time=parts["node_time"],
        num_nodes=num_nodes,
        nodes={t: inputs(t) for t in node_types},
        keys={t: KeyIndex(keys.get(t), num_nodes[t], key_parts.get(t)) for t in node_types},
        time_unit=str(manifest["time_unit"]),
        zoned=manifest.get("zoned"),
        dropped={(t, c): int(n) for t, c, n in manifest["dropped"]},
        dropped_nulls={(t, c): int(n) for t, c, n in manifest.get("dropped_nulls", [])},
        # What the build computed for the sampler; a directory saved before has none.
        edge_time=parts["edge_time"],
        identity_colptr=[str(k) for k in manifest.get("identity_colptr", [])],
    )


def _add_identities(
    colptr: dict[str, np.ndarray], row: dict[str, np.ndarray], keys: list[str]
) -> None:
    """The colptr ``0, 1, ..., len(row)`` of each identity key the directory does not store
    (every one from version 5 on), as prefixes of one shared mapping."""
    missing = [k for k in keys if k not in colptr and k in row]
    if not missing:
        return
    shared = identity(max(len(row[k]) for k in missing) + 1)
    for key in missing:
        colptr[key] = shared[: len(row[key]) + 1]


def reopen(directory: str, graph_id: str | None) -> tuple[GraphArrays, GraphFiles]:
    """The graph in ``directory``, which must be the one saved with ``graph_id`` (a pickled
    graph's): a worker must not sample another graph than its parent opened."""
    graph, opened = open_graph(directory)
    if graph_id is not None and (opened.manifest or {}).get("id") != graph_id:
        raise GraphFileError(
            f"{directory} holds another graph than the one that was opened and pickled: it was "
            "saved over since; open it again (sorvane_data.open) and pass the new graph"
        )
    return graph, opened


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
    graph: GraphArrays, keys: dict[str, np.ndarray], offsets: dict[str, np.ndarray], directory: Path
) -> None:
    """Every array present, with the length its node counts give; reads no element."""
    where = directory / MANIFEST

    def expect(kind: str, name: str, array: np.ndarray | None, length: int | None) -> None:
        if array is None:
            raise GraphFileError(f"{where} lists no {kind} array for {name!r}")
        if length is not None and array.shape[0] != length:
            raise GraphFileError(
                f"{where}: the {kind} array of {name!r} has {array.shape[0]} entries, "
                f"expected {length}"
            )

    for node_type in graph.node_types:
        if node_type not in graph.num_nodes:
            raise GraphFileError(f"{where} gives no node count for {node_type!r}")
        count = graph.num_nodes[node_type]
        inputs = graph.nodes[node_type]
        expect("features", node_type, inputs.features, count)
        if node_type in graph.node_time:
            expect("node_time", node_type, graph.node_time[node_type], count)
        if node_type in offsets:
            expect(
                "keys",
                node_type,
                keys.get(node_type),
                int(offsets[node_type][-1]) if count else None,
            )
            expect("key_offsets", node_type, offsets[node_type], count + 1)
        elif node_type in keys:
            expect("keys", node_type, keys[node_type], count)
        for kind, array, names in inputs.families():
            if kind == "features" or names is None:
                continue
            expect(kind, node_type, array, count)
            assert array is not None
            if array.shape[1:] != (len(names),):
                raise GraphFileError(
                    f"{where}: the {kind} array of {node_type!r} has shape "
                    f"{array.shape}, expected {len(names)} columns"
                )
    for first, relation, third in graph.edge_types:
        key = edge_type_key((first, relation, third))
        expanded = graph.num_nodes.get(third)
        expect("colptr", key, graph.colptr.get(key), None if expanded is None else expanded + 1)
        expect("row", key, graph.row.get(key), None)
        if key in graph.edge_time:
            expect("edge_time", key, graph.edge_time[key], graph.row[key].shape[0])
        if key in graph.identity_colptr:
            expect("colptr", key, graph.colptr[key], graph.row[key].shape[0] + 1)


def verify_checksums(opened: GraphFiles) -> None:
    """Reads every file of an opened graph and compares it with its manifest checksum."""
    assert opened.path is not None and opened.manifest is not None
    directory = Path(opened.path)
    # The arrays as mapped and the manifest they were opened with, whatever the directory
    # holds now.
    for entry in opened.manifest["arrays"]:
        stored = opened.mapped.get((entry["kind"], entry["name"]))
        if stored is None or checksum(np.asarray(stored)) != entry["crc32"]:
            raise GraphFileError(
                f"{directory / entry['file']}: content differs from the checksum in the manifest"
            )
