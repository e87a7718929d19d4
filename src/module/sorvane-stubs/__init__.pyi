from collections.abc import Iterable, Sequence
from typing import overload

import numpy as np
import numpy.typing as npt
from _typeshed import SupportsKeysAndGetItem

_Int64Array = npt.NDArray[np.int64]
# A window row's lower bound may be None: only an object array or nested
# sequences can hold it.
_WindowArray = npt.NDArray[np.integer] | npt.NDArray[np.object_] | Sequence[Sequence[int | None]]
_Result = tuple[
    dict[str, _Int64Array],
    dict[str, _Int64Array],
    dict[str, _Int64Array],
    dict[str, _Int64Array],
    dict[str, _Int64Array],
    dict[str, _Int64Array],
]

# The methods' docstrings are also the texts that help() shows: the build compiles them into
# the module. Plain text, as help() prints it: no markup that only a renderer would remove.
# Kept short enough to read in a terminal; the README holds the full account of the errors.
class NeighborSampler:
    def __init__(
        self,
        node_types: Sequence[str],
        edge_types: Sequence[tuple[str, str, str]],
        colptr: dict[str, _Int64Array],
        row: dict[str, _Int64Array],
        node_time: SupportsKeysAndGetItem[str, _Int64Array] | Iterable[tuple[str, _Int64Array]],
        seed: int = 123,
    ) -> None:
        """Hold a heterogeneous graph in compressed sparse column form.

        Parameters
        ----------
        node_types : sequence of str
            The node types, e.g. ["user", "item"]: a list or a tuple (a set, a
            generator or a single str is refused). Names are compared byte for byte.
        edge_types : sequence of (str, str, str)
            The edge types as (neighbor type, relation, expanded type) triples.
            Every dictionary names an edge type by its key "first__second__third":
            ("user", "buys", "item") is "user__buys__item". The first element is
            the type of the nodes found in row; the third is the type expanded
            through colptr. Two different edge types may not share a key.
        colptr, row : dict of str to 1-D int64 array
            One entry per edge-type key in each. The neighbors of node v of the
            expanded type are row[colptr[v]:colptr[v + 1]], node indices of the
            neighbor type. Where the neighbor type has timestamps, the neighbors
            of each node must be listed in non-decreasing order of time.
        node_time : mapping of str to 1-D int64 array, or iterable of pairs
            Timestamps of the node types that have them (anything dict() accepts):
            node_time["user"][i] is the time of user i. A node type without an entry
            has no timestamps; {} makes a sampler without time.
        seed : int, default 123
            Seeds the random generator once (a signed 32-bit integer). Later calls
            continue one stream: a sampler built with the same arguments and given
            the same calls returns the same samples.

        Construction checks keys, shapes and dtypes and keeps a reference to every
        array; it reads no array element, so malformed values inside the arrays
        are reported by the sample that reaches them. Arrays that are C-contiguous,
        aligned, native int64 are read in place; any other is copied once, here.

        Raises
        ------
        TypeError
            An argument of the wrong kind (a set of node types, a list for colptr,
            a float seed or one outside the 32-bit range), before anything runs.
        RuntimeError
            A key that names no edge or node type ("Invalid type 'x' found in
            colptr."), an array that is not 1-D ("Type 'k' in row is not 1D."), a
            non-empty one that is not int64 ("Type 'k' in colptr must have dtype
            int64.").
        KeyError
            An edge-type key missing from colptr or row.
        ValueError
            Two different edge types with the same key, such as ("a__b", "x", "c")
            and ("a", "b__x", "c"), after every other check.

        """

    # dict is invariant in its values, so the union of all window kinds alone
    # would refuse a variable that holds one kind (dict[str, NDArray[np.int64]],
    # say), and a type parameter alone gives a literal no context (mypy then
    # takes nested lists that mix None and int for list[object]). The first
    # form takes literals, the second variables of any one kind; pyright,
    # checking this file, calls the second redundant, which it is not at a call.
    @overload
    def sample(
        self,
        num_neighbors: dict[str, _Int64Array],
        sampling_time_offsets: dict[str, _WindowArray],
        entity_table: str,
        seed_node: _Int64Array,
        seed_time: _Int64Array,
    ) -> _Result:
        """Draw one subgraph per seed, hop by hop.

        Parameters
        ----------
        num_neighbors : dict of str to 1-D int64 array
            The fan-out edge types. Entry h is the fan-out k of hop h: each node
            expanded at that hop takes up to k neighbors (0: none; a negative
            value: every eligible one); a shorter array means 0 at the missing
            hops. When the neighbor type has timestamps, they are the latest k not
            after the seed time (oldest first); without them (or when the call has
            no seed times), k chosen at random without replacement.
        sampling_time_offsets : dict of str to (N, 2) array
            The time-window edge types. Row h is the (lower, upper) pair of hop h:
            every neighbor whose timestamp lies in
            (seed_time + lower, seed_time + upper] is taken. lower may be None (no
            lower bound), so an object array or nested lists are accepted; every
            other bound must be an integer. The neighbor type needs timestamps.
        entity_table : str
            The node type of the seeds.
        seed_node : 1-D int64 numpy.ndarray
            The seeds, node indices of entity_table: seed i grows subgraph
            (batch) i.
        seed_time : 1-D int64 numpy.ndarray
            The time of each seed, or empty: the entity table's own timestamps are
            then used, and without those the call samples without time.

        Every edge-type key is named in exactly one of the two dictionaries. The
        number of hops is the longest of their arrays (entries of a fan-out array,
        rows of a window array). Hop 0 expands the seeds, hop h the nodes first
        reached at hop h - 1. Nodes are de-duplicated within a batch only.

        Returns
        -------
        (rows, cols, node_ids, batches, node_counts, edge_counts)
            Six dicts of new 1-D int64 arrays. Every node type and edge-type key
            has an entry, also when nothing was sampled for it.
            0 rows, by edge-type key: per sampled edge, the local index of the
              neighbor (a node of the first type).
            1 cols, by edge-type key: per sampled edge, the local index of the
              expanded node (a node of the third type).
            2 node_ids, by node type: per sampled node, in local-index order, its
              node index; the seeds first.
            3 batches, by node type: per sampled node, the seed (its position in
              seed_node) whose subgraph holds it.
            4 node_counts, by node type: entry 0 counts the seeds, entry h + 1 the
              nodes first reached at hop h.
            5 edge_counts, by edge-type key: the edges sampled at each hop.
            A local index is a position in that node type's node_ids and batches:
            edge e joins node_ids[first][rows[key][e]] to
            node_ids[third][cols[key][e]].

        Raises
        ------
        TypeError
            An argument of the wrong kind (a list for seed_node or seed_time, say),
            before anything runs.
        RuntimeError
            The sampler's own checks, naming the dictionary and key: an unknown
            key, a wrong shape or dtype, "Invalid entity table 'x'.", "'seed_node'
            and 'seed_time' size mismatch.", an edge type in both dictionaries, a
            window on a neighbor type without timestamps, a window array not of
            shape (N, 2); during the hops, a node index outside colptr, a colptr
            range outside row, a node without a timestamp, "Found invalid
            non-sorted temporal neighborhood". A window bound that is no integer (a
            float of any width, a complex, an upper bound of None) fails at its hop
            with "Unable to cast Python instance ...", never truncated.
        KeyError
            An edge-type key in neither dictionary.
        IndexError
            A window array with fewer rows than hops, at the first hop without a
            row; an edge type whose third element is not in node_types, at hop 0.

        KeyboardInterrupt
            Ctrl-C during a long call ends it within about 100 ms.

        A failed call leaves nothing behind and the sampler usable; only random
        draws already made stay consumed.

        """
    @overload
    def sample[Window: _WindowArray](  # pyright: ignore[reportOverlappingOverload]
        self,
        num_neighbors: dict[str, _Int64Array],
        sampling_time_offsets: dict[str, Window],
        entity_table: str,
        seed_node: _Int64Array,
        seed_time: _Int64Array,
    ) -> _Result: ...
