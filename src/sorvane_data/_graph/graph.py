"""The graph: the arrays a ``NeighborSampler`` takes, node features, and the key maps.

A ``Graph`` comes from ``Database.build_graph`` (arrays in memory) or from ``open`` (arrays
mapped read-only from a graph directory). Both offer the same attributes and methods; an opened
graph also knows its ``path`` and pickles as that path alone, so a worker process reopens the
directory instead of receiving the arrays.

The arrays are one ``GraphArrays`` (``arrays``), which the build makes and the directory reads
and writes; a graph wraps it, with the files an opened graph came from (``GraphFiles``), and
its attributes are views of it. Its keyword constructor takes the arrays as per-family dicts,
for a graph made by hand.
"""

import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from .._errors import (
    InputError,
    InputTypeError,
    MissingKeyError,
    NoSuchNodeTypeError,
    no_text_block,
    shared_identity_damaged,
)
from .._tables.columns import series_column
from .._tables.composite import as_tuples, decode
from .._tables.encodings import encoded
from .._tables.keys import KeyIndex, Keys
from .._tables.text import Encoder, embedded_like, serving_encoder
from .._tables.times import to_time
from .._types import EdgeType
from . import directory as files
from .arrays import GraphArrays, NodeInputs
from .check import checked_edge_times
from .edge_names import find_edge_type
from .identity import location as identity_location

if TYPE_CHECKING:
    from .._native import Sampler

__all__ = ["Graph", "open_graph", "reopen", "wrapped"]


def _key_index(keys: Keys | KeyIndex | None, num_nodes: int) -> KeyIndex:
    return keys if isinstance(keys, KeyIndex) else KeyIndex(keys, num_nodes)


class Graph:
    """A heterogeneous temporal graph as ``sorvane.NeighborSampler`` takes it.

    Attributes
    ----------
    node_types : list of str
        One per table, in the order the tables were added.
    edge_types : list of (str, str, str)
        Two per foreign key, ``(referencing table, column, referenced table)`` (expands a
        referenced row, finds the rows that reference it, in time order) and
        ``(referenced table, "rev_" + column, referencing table)`` (expands a referencing row,
        finds the row it references).
    colptr, row : dict of str to int64 array
        Per edge-type key, the CSC arrays of that edge type.
    node_time : dict of str to int64 array
        Per node type with a time column, one time per node, counting ``time_unit``.
    num_nodes : dict of str to int
        The number of nodes (rows) of each node type.
    features : dict of str to float32 array
        Per node type, its feature columns as a C-contiguous ``(num_nodes, F)`` array
        (``F`` may be 0); ``feature_names`` lists the columns.
    codes : dict of str to int64 array
        Per node type with categorical columns, their codes as a C-contiguous ``(num_nodes, C)``
        array: 0 for a null, ``i + 1`` for the ``i``-th value of the column's vocabulary.
        ``code_names`` lists the columns.
    categories : dict of str to dict of str to array
        Per node type and categorical column, its vocabulary: the distinct values, sorted.
    dates : dict of str to int64 array
        Per node type with date columns, their values as a C-contiguous ``(num_nodes, D)``
        array counting ``time_unit``, ``NULL_DATE`` (the smallest int64) for a null.
        ``date_names`` lists the columns.
    time_columns : dict of str to str
        Per node type with times, the name of the column they came from.
    text : dict of str to dict of str to dict
        Per node type and text column (``add_table(..., text=[...])``), what embedded it:
        ``{"model": name or folder, "revision": commit or None, "dimension": d}``; its
        embedding is the ``d`` features ``column_0`` .. ``column_{d-1}``.
    features64 : dict of str to float64 array
        Per node type with feature columns that float32 does not hold exactly (int64 above
        2**24, most float64), those columns as they were, as a C-contiguous float64
        ``(num_nodes, P)`` array (NaN for a null), for labels to aggregate before rounding;
        ``features64_names`` lists the columns.
    inputs : dict of str to dict of str to list of str
        Per node type, the names of its model inputs by the ``Batch`` field that holds them:
        ``"x"`` (``feature_names``), ``"code"`` (``code_names``) and ``"age"`` (``date_names``,
        then the time column: the age of the node's own time), each present when not empty.
    time_unit : str
        The unit of every time: a datetime64 unit such as "s" or "ms".
    zoned : bool or None
        Whether the datetime columns it was built from had a time zone: True (their instants,
        kept in UTC), False (wall-clock times of no zone), None (none: integer times and
        calendar dates only, or a graph saved before this was recorded). Seed times of the
        other kind are refused (``to_time``).
    dropped : dict of (str, str) to int
        Per (table, foreign-key column), the rows whose reference was dropped (a build with
        ``dangling="drop"``, or with "drop" for that foreign key); empty otherwise.
    dropped_nulls : dict of (str, str) to int
        Per foreign key of ``dropped``, how many of its dropped references were nulls; the
        others held a key that no row of the referenced table has.
    edge_time : dict of str to int64 array
        Per edge-type key whose neighbour type has times and some node more than one neighbour,
        the neighbours' times in edge order: ``node_time[neighbour][row[key]]``, which the build
        computes when it checks the order. The sampler's time searches read them.
    identity_colptr : list of str
        The edge-type keys whose ``colptr`` is ``0, 1, ..., len(row)``: every node has one
        neighbour (a row's reference through a foreign key that every row holds), which the
        sampler then finds without reading ``colptr``.
    path : str or None
        The graph directory of an opened graph; None for a graph in memory.
    manifest : dict or None
        The manifest an opened graph was read from; None for a graph in memory.
    mapped : dict of (str, str) to array
        An opened graph's arrays as mapped from their files, by the (kind, type name) of their
        manifest entries; empty for a graph in memory.
    """

    def __init__(
        self,
        *,
        node_types: Sequence[str],
        edge_types: Sequence[EdgeType],
        colptr: Mapping[str, np.ndarray],
        row: Mapping[str, np.ndarray],
        node_time: Mapping[str, np.ndarray],
        num_nodes: Mapping[str, int],
        features: Mapping[str, np.ndarray],
        feature_names: Mapping[str, Sequence[str]],
        keys: Mapping[str, Keys | KeyIndex | None],
        time_unit: str,
        dropped: Mapping[tuple[str, str], int] | None = None,
        dropped_nulls: Mapping[tuple[str, str], int] | None = None,
        path: str | None = None,
        manifest: Mapping[str, Any] | None = None,
        codes: Mapping[str, np.ndarray] | None = None,
        categories: Mapping[str, Mapping[str, np.ndarray]] | None = None,
        dates: Mapping[str, np.ndarray] | None = None,
        date_names: Mapping[str, Sequence[str]] | None = None,
        time_columns: Mapping[str, str] | None = None,
        zoned: bool | None = None,
        features64: Mapping[str, np.ndarray] | None = None,
        features64_names: Mapping[str, Sequence[str]] | None = None,
        edge_time: Mapping[str, np.ndarray] | None = None,
        identity_colptr: Sequence[str] = (),
        text: Mapping[str, Mapping[str, Mapping[str, Any]]] | None = None,
        text_encoders: Mapping[str, Encoder] | None = None,
    ) -> None:
        node_types = list(node_types)
        num_nodes = {t: int(n) for t, n in num_nodes.items()}

        def listed(names: Mapping[str, Sequence[str]] | None, node_type: str) -> list[str] | None:
            found = (names or {}).get(node_type)
            return None if found is None else list(found)

        nodes = {
            t: NodeInputs(
                features=features.get(t),
                feature_names=listed(feature_names, t),
                codes=(codes or {}).get(t),
                vocabularies=None
                if categories is None or t not in categories
                else dict(categories[t]),
                dates=(dates or {}).get(t),
                date_names=listed(date_names, t),
                features64=(features64 or {}).get(t),
                features64_names=listed(features64_names, t),
                # A graph made from arrays names its times "time".
                time_column=(time_columns or {}).get(t, "time") if t in node_time else None,
                text=None
                if text is None or t not in text
                else {c: dict(r) for c, r in text[t].items()},
            )
            for t in node_types
        }
        arrays = GraphArrays(
            node_types=node_types,
            edge_types=[tuple(e) for e in edge_types],  # type: ignore[misc]
            colptr=dict(colptr),
            row=dict(row),
            node_time=dict(node_time),
            num_nodes=num_nodes,
            nodes=nodes,
            keys={t: _key_index(keys.get(t), num_nodes[t]) for t in node_types},
            time_unit=time_unit,
            # An opened graph's word is its manifest's.
            zoned=zoned if manifest is None else manifest.get("zoned"),
            dropped=dict(dropped or {}),
            dropped_nulls=dict(dropped_nulls or {}),
            edge_time=dict(edge_time or {}),
            identity_colptr=list(identity_colptr),
        )
        opened = None
        if path is not None or manifest is not None:
            opened = files.GraphFiles(path, None if manifest is None else dict(manifest))
        self._wrap(arrays, opened, text_encoders)

    def _wrap(
        self,
        arrays: GraphArrays,
        opened: files.GraphFiles | None,
        text_encoders: Mapping[str, Encoder] | None,
    ) -> None:
        self.arrays = arrays
        # The files an opened graph was read from; None in memory.
        self._opened = opened
        # The encoders that made the text blocks, kept by a graph in memory for ``embed``.
        self._text_encoders = dict(text_encoders or {})

    # --- the arrays, as the attributes above ------------------------------------------------
    @property
    def node_types(self) -> list[str]:
        return self.arrays.node_types

    @property
    def edge_types(self) -> list[EdgeType]:
        return self.arrays.edge_types

    @property
    def colptr(self) -> dict[str, np.ndarray]:
        return self.arrays.colptr

    @property
    def row(self) -> dict[str, np.ndarray]:
        return self.arrays.row

    @property
    def node_time(self) -> dict[str, np.ndarray]:
        return self.arrays.node_time

    @property
    def num_nodes(self) -> dict[str, int]:
        return self.arrays.num_nodes

    @property
    def edge_time(self) -> dict[str, np.ndarray]:
        return self.arrays.edge_time

    @edge_time.setter
    def edge_time(self, value: Mapping[str, np.ndarray]) -> None:
        self.arrays.edge_time = dict(value)

    @property
    def identity_colptr(self) -> list[str]:
        return self.arrays.identity_colptr

    @identity_colptr.setter
    def identity_colptr(self, value: Sequence[str]) -> None:
        self.arrays.identity_colptr = list(value)

    @property
    def time_unit(self) -> str:
        return self.arrays.time_unit

    @property
    def zoned(self) -> bool | None:
        return self.arrays.zoned

    @property
    def dropped(self) -> dict[tuple[str, str], int]:
        return self.arrays.dropped

    @property
    def dropped_nulls(self) -> dict[tuple[str, str], int]:
        return self.arrays.dropped_nulls

    @property
    def features(self) -> dict[str, np.ndarray]:
        return self.arrays.of_family("features")

    @property
    def feature_names(self) -> dict[str, list[str]]:
        return self.arrays.of_family("feature_names")

    @property
    def codes(self) -> dict[str, np.ndarray]:
        return self.arrays.of_family("codes")

    @property
    def categories(self) -> dict[str, dict[str, np.ndarray]]:
        return self.arrays.of_family("vocabularies")

    @property
    def code_names(self) -> dict[str, list[str]]:
        return self.arrays.of_family("code_names")

    @property
    def dates(self) -> dict[str, np.ndarray]:
        return self.arrays.of_family("dates")

    @property
    def date_names(self) -> dict[str, list[str]]:
        return self.arrays.of_family("date_names")

    @property
    def features64(self) -> dict[str, np.ndarray]:
        return self.arrays.of_family("features64")

    @property
    def features64_names(self) -> dict[str, list[str]]:
        return self.arrays.of_family("features64_names")

    @property
    def time_columns(self) -> dict[str, str]:
        return self.arrays.of_family("time_column")

    @property
    def text(self) -> dict[str, dict[str, dict[str, Any]]]:
        return self.arrays.of_family("text")

    @property
    def path(self) -> str | None:
        return None if self._opened is None else self._opened.path

    @property
    def manifest(self) -> dict[str, Any] | None:
        return None if self._opened is None else self._opened.manifest

    @property
    def mapped(self) -> dict[tuple[str, str], np.ndarray]:
        return {} if self._opened is None else self._opened.mapped

    def __repr__(self) -> str:
        nodes = ", ".join(f"{t}: {n:,}" for t, n in self.num_nodes.items())
        where = f", path={self.path!r}" if self.path else ""
        return f"Graph({nodes}; {len(self.edge_types)} edge types, unit {self.time_unit!r}{where})"

    @property
    def graph_id(self) -> str | None:
        """An opened graph's id, derived from its content: saves of identical graphs have one
        id, a graph that differs in any array or name another; None in memory."""
        return None if self.manifest is None else self.manifest.get("id")

    def __reduce__(self) -> tuple[Any, tuple[str, str | None]]:
        if self.path is None:
            raise InputTypeError(
                "a Graph in memory does not pickle; save it (graph.save(directory)) and pass "
                "the opened graph, which pickles as its directory"
            )
        return reopen, (self.path, self.graph_id)

    @property
    def inputs(self) -> dict[str, dict[str, list[str]]]:
        return {t: self.arrays.nodes[t].model_inputs() for t in self.node_types}

    def encode(self, node_type: str, column: str, values: Any) -> np.ndarray:
        """``values`` of a categorical ``column`` of ``node_type`` as the int64 codes the graph
        gives them: ``i + 1`` for the ``i``-th value of its vocabulary, 0 for a null and for a
        value the vocabulary lacks (one the graph never saw, such as a category new since the
        build). ``values``: one value, a sequence, an array or a dataframe column."""
        vocabulary = self.categories.get(node_type, {}).get(column)
        if vocabulary is None:
            names = self.code_names.get(node_type, [])
            raise MissingKeyError(
                f"{node_type!r} has no categorical column {column!r} (its categorical columns: "
                f"{', '.join(map(repr, names)) or 'none'})"
            )
        return encoded(vocabulary, series_column(values))

    def embed(
        self, node_type: str, column: str, texts: Any, *, encoder: Encoder | None = None
    ) -> np.ndarray:
        """float32 ``(len(texts), d)``: new ``texts`` of a text ``column`` of ``node_type`` (a
        request at serving time) embedded by the model that embedded the column at the build,
        at its recorded revision (or by ``encoder``); a null gives a row of NaN."""
        record = self.text.get(node_type, {}).get(column)
        if record is None:
            raise no_text_block(node_type, column, self.text.get(node_type, {}))
        if encoder is None:
            encoder = self._text_encoders.get(node_type) or serving_encoder(record)
            self._text_encoders[node_type] = encoder
        where = f"{node_type!r}, text column {column!r}"
        values = [texts] if isinstance(texts, str) else texts
        return embedded_like(series_column(values), encoder, record, where)

    def edge_type(self, neighbour: str, relation: str, expanded: str | None = None) -> EdgeType:
        """The edge type ``(neighbour, relation, expanded)`` as the graph names it, for a
        request: ``edge_type("flight", "tailnum")`` is the one that finds a plane's flights,
        ``edge_type("plane", "rev_tailnum")`` a flight's plane. ``KeyError`` naming the closest
        edge types for a name that none has."""
        return find_edge_type(self.edge_types, neighbour, relation, expanded)

    def keys(self, node_type: str) -> np.ndarray | list[tuple[Any, ...]] | None:
        """The primary keys of ``node_type`` in node order (int64, or unicode for string keys,
        made on each call; a list of tuples for a composite key); None when keyed by row
        position."""
        index = self.key_index(node_type)
        if index.parts is not None:
            return self.key_of(node_type, np.arange(index.num_nodes))
        return index.key_array()

    def key_index(self, node_type: str) -> KeyIndex:
        """The key map of ``node_type``: its keys as stored, and lookups both ways."""
        if node_type not in self.arrays.keys:
            raise NoSuchNodeTypeError.from_missing_and_available(
                "node_type", node_type, self.node_types
            )
        return self.arrays.keys[node_type]

    def to_time(self, values: Any) -> np.ndarray:
        """Datetimes (datetime64 of any unit, Python datetimes, ISO strings, a dataframe column)
        or integers as a 1-D int64 array in ``time_unit``: a seed time converted as the time
        columns were (datetimes round towards the past; integers count ``time_unit``).
        Datetimes with a time zone on a graph whose datetimes had none, and the reverse, are
        refused (``zoned``)."""
        return to_time(values, self.time_unit, self.zoned)

    def index_of(self, node_type: str, keys: Any) -> np.ndarray:
        """The node indices of primary ``keys`` of ``node_type`` (one key, or many at once);
        ``KeyError`` naming the first key that no node has. A composite key is a tuple of its
        parts in the order of ``primary_key``: ``index_of("weather", ("EWR", 1357002000))``,
        or a list of such tuples for many."""
        return self.key_index(node_type).index_of(keys, node_type)

    def key_of(self, node_type: str, indices: Any) -> np.ndarray | list[tuple[Any, ...]]:
        """The primary keys of node ``indices`` of ``node_type`` (the indices themselves for a
        table keyed by row position); for a composite key a list of tuples of its parts, in
        the order of ``primary_key`` (ints and strs), which ``index_of`` takes back."""
        index = self.key_index(node_type)
        keys = index.key_of(indices, node_type)
        if index.parts is None:
            return keys
        return as_tuples(decode(keys, index.parts), index.parts)

    def sampler(self, seed: int = 123, *, temporal: bool = True) -> Sampler:
        """A sampler on this graph's arrays (they are not copied): its ``sample`` returns what
        ``sorvane.NeighborSampler(graph.node_types, graph.edge_types, graph.colptr, graph.row,
        graph.node_time, seed).sample`` returns for the same request, errors included, and it
        reads ``edge_time`` and ``identity_colptr`` besides, which makes it faster.
        ``temporal=False`` leaves out the node times: every fan-out is then a random choice."""
        from .._native import Sampler

        return Sampler(
            self.node_types,
            self.edge_types,
            self.colptr,
            self.row,
            self.node_time if temporal else {},
            self.edge_time if temporal else {},
            self.identity_colptr,
            seed=seed,
        )

    def save(self, directory: str | os.PathLike[str]) -> Graph:
        """Writes the graph to ``directory``: one ``.npy`` file per array and ``manifest.json``.
        Returns the saved graph opened from there. The directory is replaced as a whole: a
        process that opens it meanwhile gets the earlier graph or this one, never a mix. A
        directory that holds anything but an earlier graph is refused (``FileExistsError``)."""
        from .graph_writer import save_graph  # which makes graphs of this class

        return save_graph(self, directory)

    def verify(self) -> None:
        """The full check of the graph's content; ``ValueError`` naming the first fault.

        For an opened graph every file is read and compared with the checksum saved in the
        manifest. Then the arrays are checked as one graph: the CSC structure of every edge type,
        every neighbour index in range, every neighbourhood in time order, one time, key,
        feature, code and date row per node, every code in its vocabulary, primary keys unique.
        """
        if self._opened is not None and self.path is not None:
            files.verify_checksums(self._opened)
            _check_shared_identities(self)
        edge_time = checked_edge_times(
            self.edge_types, self.colptr, self.row, self.node_time, self.num_nodes
        )
        _check_extras(self, edge_time)
        for node_type in self.node_types:
            count = self.num_nodes[node_type]
            times = self.node_time.get(node_type)
            if times is not None and len(times) != count:
                raise InputError(f"{node_type!r}: {len(times)} times for {count} nodes")
            if self.features[node_type].shape[0] != count:
                raise InputError(
                    f"{node_type!r}: {self.features[node_type].shape[0]} feature rows for "
                    f"{count} nodes"
                )
            for what, arrays in (
                ("code", self.codes),
                ("date", self.dates),
                ("float64 feature", self.features64),
            ):
                if node_type in arrays and arrays[node_type].shape[0] != count:
                    raise InputError(
                        f"{node_type!r}: {arrays[node_type].shape[0]} {what} rows for {count} nodes"
                    )
            for j, (column, vocabulary) in enumerate(self.categories.get(node_type, {}).items()):
                codes = self.codes[node_type][:, j]
                if codes.size and (codes.min() < 0 or codes.max() > len(vocabulary)):
                    raise InputError(
                        f"{node_type!r}, column {column!r}: a code outside 0 .. {len(vocabulary)}"
                    )
            keys = self.key_index(node_type).keys
            if keys is not None and len(keys) != count:
                raise InputError(f"{node_type!r}: {len(keys)} keys for {count} nodes")
            self.key_index(node_type).check_unique(f"{node_type!r}")


def _check_shared_identities(graph: Graph) -> None:
    """The identity colptrs an opened directory does not store, mapped from the file this
    machine's processes share: damage there is named as such, not as a fault of the graph."""
    for key in graph.identity_colptr:
        if ("colptr", key) not in graph.mapped:
            colptr = np.asarray(graph.colptr[key])
            if not np.array_equal(colptr, np.arange(len(colptr))):
                raise shared_identity_damaged(key, identity_location())


def _check_extras(graph: Graph, edge_time: Mapping[str, np.ndarray]) -> None:
    """The stored neighbour times are what the graph's arrays give, and every identity
    ``colptr`` is one."""
    for key, stored in graph.edge_time.items():
        if key not in edge_time or not np.array_equal(stored, edge_time[key]):
            raise InputError(
                f"{key}: edge_time is not the neighbours' times in row order; build the graph again"
            )
    for key in graph.identity_colptr:
        colptr = np.asarray(graph.colptr[key])
        if len(colptr) != len(graph.row[key]) + 1 or not np.array_equal(
            colptr, np.arange(len(colptr))
        ):
            raise InputError(
                f"{key}: listed in identity_colptr, but colptr is not 0, 1, ..., len(row); "
                "build the graph again"
            )


def wrapped(
    arrays: GraphArrays,
    opened: files.GraphFiles | None = None,
    text_encoders: Mapping[str, Encoder] | None = None,
) -> Graph:
    """The graph of ``arrays``, opened from the files of ``opened`` (None: in memory)."""
    graph = Graph.__new__(Graph)
    graph._wrap(arrays, opened, text_encoders)
    return graph


def open_graph(directory: str | os.PathLike[str]) -> Graph:
    """The graph saved in ``directory`` (``Graph.save``), every array mapped read-only."""
    return wrapped(*files.open_graph(directory))


def reopen(directory: str, graph_id: str | None) -> Graph:
    """The graph in ``directory``, which must be the one saved with ``graph_id``; how an opened
    graph unpickles."""
    return wrapped(*files.reopen(directory, graph_id))
