"""Writing a graph directory array by array: what ``Graph.save`` uses, and what an engine that
builds a graph elsewhere (DuckDB, Spark, a program of its own) uses to write one that
``sorvane_data.open`` takes as its own. docs/graph-directory.md describes the format."""

import os
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any, Self

import numpy as np

from .._errors import GraphFileError, InputError
from .._types import EdgeType
from . import directory as files
from .graph import Graph, open_graph
from .writer import ArrayWriter

__all__ = ["GraphWriter", "save_graph"]


class GraphWriter:
    """A graph directory written array by array, published whole by ``seal``.

    ``begin(kind, name, dtype, row_shape)`` starts an array file and returns its writer:
    ``append(chunk)`` adds rows in order (a chunk of shape ``(n, *row_shape)`` and the given
    dtype; no more than one chunk is held), ``seal()`` finishes it and computes nothing more
    (its CRC-32 grows as chunks come). ``write(kind, name, array)`` is the three at once.
    ``seal(...)`` takes what the manifest says besides the arrays, checks the directory as
    ``open`` would (every array present, with the length its node counts give), and then
    replaces ``directory`` whole, as ``Graph.save`` does: a reader opens the earlier graph or
    this one. It returns the graph opened from there; ``verify()`` checks the content in full.
    Used as a context manager, an error inside the block discards what was written.

    Parameters
    ----------
    directory : path
        Created if missing; replaced if it holds a graph; refused (``FileExistsError``) if it
        holds anything else.
    """

    def __init__(self, directory: str | os.PathLike[str]) -> None:
        self.directory = directory
        self._out = files.writer(directory)

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: object, error: object, trace: object) -> None:
        if error is not None:
            self.discard()

    def begin(self, kind: str, name: str, dtype: Any, row_shape: Sequence[int] = ()) -> ArrayWriter:
        """A writer for the array ``kind`` (one of ``KINDS``) of ``name`` (an edge-type key, a
        node type, or ``"<node type>.<j>"`` for the vocabulary of categorical column ``j``)."""
        return self._out.begin(_graph_kind(kind), name, dtype, tuple(row_shape))

    def write(self, kind: str, name: str, array: np.ndarray) -> None:
        """A whole array: ``begin``, one chunk, ``seal``."""
        self._out.write(_graph_kind(kind), name, array)

    def seal(
        self,
        *,
        time_unit: str,
        node_types: Sequence[str],
        edge_types: Sequence[EdgeType],
        num_nodes: Mapping[str, int],
        feature_names: Mapping[str, Sequence[str]] | None = None,
        code_names: Mapping[str, Sequence[str]] | None = None,
        date_names: Mapping[str, Sequence[str]] | None = None,
        time_columns: Mapping[str, str] | None = None,
        dropped: Mapping[tuple[str, str], int] | None = None,
        dropped_nulls: Mapping[tuple[str, str], int] | None = None,
        zoned: bool | None = None,
        features64_names: Mapping[str, Sequence[str]] | None = None,
        identity_colptr: Sequence[str] = (),
        text: Mapping[str, Mapping[str, Mapping[str, Any]]] | None = None,
        key_parts: Mapping[str, Sequence[tuple[str, str]]] | None = None,
    ) -> Graph:
        """Publishes the graph; see the class docstring. ``feature_names`` lists every node
        type's feature columns (an empty list for none); ``time_columns`` names the column of
        each node type with times (default "time")."""
        names = feature_names or {}
        description: dict[str, Any] = {
            "time_unit": str(time_unit),
            "node_types": [str(t) for t in node_types],
            "edge_types": [[str(part) for part in e] for e in edge_types],
            "num_nodes": {str(t): int(n) for t, n in num_nodes.items()},
            "feature_names": {str(t): [str(c) for c in names.get(t, [])] for t in node_types},
            "code_names": {str(t): [str(c) for c in v] for t, v in (code_names or {}).items()},
            "date_names": {str(t): [str(c) for c in v] for t, v in (date_names or {}).items()},
            "time_columns": {str(t): str(c) for t, c in (time_columns or {}).items()},
            "dropped": [[t, c, int(n)] for (t, c), n in (dropped or {}).items()],
            "zoned": zoned,
            "features64_names": {
                str(t): [str(c) for c in v] for t, v in (features64_names or {}).items()
            },
            "identity_colptr": [str(k) for k in identity_colptr],
            "text": {
                str(t): {str(c): dict(r) for c, r in v.items()} for t, v in (text or {}).items()
            },
        }
        if dropped_nulls:  # absent when nothing was dropped, so such a graph keeps its id
            description["dropped_nulls"] = [[t, c, int(n)] for (t, c), n in dropped_nulls.items()]
        if key_parts:  # absent without composite keys, so such a graph keeps its id
            description["key_parts"] = {
                str(t): [[str(c), str(k)] for c, k in parts] for t, parts in key_parts.items()
            }
        self._out.seal(description, check=self._check, order=_Order(description).key)
        return open_graph(self.directory)

    def _check(self, staged: Path) -> None:
        try:
            files.open_graph(staged)
        except GraphFileError as error:
            # Named as the directory the caller gave, not the hidden one it is written in.
            message = str(error).replace(str(staged), str(self._out.directory))
            raise GraphFileError(message) from None

    def discard(self) -> None:
        """Leaves ``directory`` as it was."""
        self._out.discard()


def _graph_kind(kind: str) -> str:
    """``kind`` when it is one of the directory's kinds of array."""
    if kind not in files.KINDS:
        raise InputError(
            f"{kind!r} is no kind of graph array; the kinds are {', '.join(files.KINDS)}"
        )
    return kind


class _Order:
    """The one order of a graph's arrays in its manifest, whatever order they were written in:
    per edge type its ``colptr`` and ``row``, then per node type its times, features, keys,
    codes, vocabularies, dates and exact float64 columns; an edge type's neighbour times come
    after its row. Identical graphs then have identical manifests and ids."""

    # The node types' kinds, in the order the kinds are listed.
    _NODE_KINDS = tuple(k for k in files.KINDS if k not in ("colptr", "row", "edge_time"))

    def __init__(self, description: dict[str, Any]) -> None:
        self.edges = {"__".join(e): i for i, e in enumerate(description["edge_types"])}
        self.nodes = {t: i for i, t in enumerate(description["node_types"])}

    def key(self, entry: dict[str, Any]) -> tuple[int, int, int, int]:
        kind, name = entry["kind"], entry["name"]
        if kind in ("colptr", "row"):
            return (0, self.edges.get(name, len(self.edges)), int(kind == "row"), 0)
        if kind == "edge_time":
            return (0, self.edges.get(name, len(self.edges)), 2, 0)
        column = 0
        if kind == "vocabulary":
            name, _, position = name.rpartition(".")
            column = int(position) if position.isdigit() else 0
        rank = self._NODE_KINDS.index(kind) if kind in self._NODE_KINDS else len(self._NODE_KINDS)
        return (1, self.nodes.get(name, len(self.nodes)), rank, column)


def save_graph(graph: Graph, directory: str | os.PathLike[str]) -> Graph:
    """Writes ``graph`` to ``directory`` through a ``GraphWriter`` and returns it opened."""
    with GraphWriter(directory) as out:
        for kind, name, array in files.arrays(graph.arrays):
            out.write(kind, name, array)
        return out.seal(
            time_unit=graph.time_unit,
            node_types=graph.node_types,
            edge_types=graph.edge_types,
            num_nodes=graph.num_nodes,
            feature_names=graph.feature_names,
            code_names=graph.code_names,
            date_names=graph.date_names,
            time_columns=graph.time_columns,
            dropped=graph.dropped,
            dropped_nulls=graph.dropped_nulls,
            zoned=graph.zoned,
            features64_names=graph.features64_names,
            identity_colptr=graph.identity_colptr,
            text=graph.text,
            key_parts={t: i.parts for t, i in graph.arrays.keys.items() if i.parts is not None},
        )
