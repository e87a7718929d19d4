"""Temporal sampling in vectorised NumPy: the rival sorvane has to beat.

It returns exactly the six dictionaries of ``NeighborSampler.sample`` for latest-k fan-outs and
time windows (every edge type's neighbour type has timestamps), and is written the way a strong
NumPy user would write it: every step works on a whole frontier at once, and what can be
prepared once per graph is prepared once, outside the calls.

- Search keys: each edge type's neighbourhoods, sorted by time, are one sorted array of
  ``node * span + time`` keys (built with the rival), so the cut of every
  frontier node at a bound is one ``np.searchsorted`` over the whole frontier: the seed time
  for latest-k, the two ends of a time window. Where the keys are not sorted (a neighbourhood
  out of time order) or do not fit in int64, an upper-bound binary search over all neighbour
  ranges of the frontier together takes their place; it gives the sampler's result on any
  input.
- Random choice (edge types whose neighbour type has no timestamps, or calls without seed
  times) draws what the sampler draws: ``RandomState(seed)`` seeds MT19937 as the sampler's
  generator is seeded, and ``randint(0, 2**32, dtype=np.uint32)`` hands out one raw 32-bit
  output per draw. Floyd's algorithm runs one step at a time over every node that draws (k
  draws each, in frontier order), so the Python loop is over the k steps, not over nodes.
- The chosen positions are gathered with ``np.repeat``/``np.cumsum`` instead of a Python loop.
- De-duplication within a batch sorts packed ``(batch, node, position)`` keys once per edge
  type and hop: the first entry of each run is the first occurrence, a binary search against
  the nodes already sampled finds those that keep their local index, and the new ones are
  numbered in the order the edges met them.
"""

import numpy as np

UNSORTED = "Found invalid non-sorted temporal neighborhood"


def upper_bound(
    row_time: np.ndarray, lo: np.ndarray, hi: np.ndarray, bound: np.ndarray
) -> np.ndarray:
    """Per range, the first position in [lo, hi) whose neighbour's time is > bound (or hi);
    row_time[p] is the time of the neighbour at position p."""
    result = lo.copy()
    count = hi - lo
    index = np.flatnonzero(count > 0)
    pos, count, bound = lo[index], count[index], bound[index]
    while index.size:
        half = count >> 1
        middle = pos + half
        below = row_time[middle] <= bound
        pos = np.where(below, middle + 1, pos)
        count = np.where(below, count - half - 1, half)
        open_ = count > 0
        if not open_.all():
            done = ~open_
            result[index[done]] = pos[done]
            index, pos, count, bound = index[open_], pos[open_], count[open_], bound[open_]
    return result


class SearchKeys:
    """One edge type's neighbourhoods as one sorted array of ``node * span + time`` keys.

    Node v's neighbours hold the keys ``v * span + (time - low)`` in row order; when every
    neighbourhood is sorted by time the whole array is sorted, and the first position of v's
    range whose time is > bound is one ``np.searchsorted`` for the key of (v, bound clamped to
    [low - 1, high]): a clamped bound of low - 1 stays above node v - 1's keys and one of high
    below node v + 1's, so the search never leaves v's range. ``build`` returns None where that
    does not hold (a neighbourhood out of order, or keys that do not fit in int64): the caller
    then takes the exact halving search, which is what the sampler does on any input."""

    def __init__(self, keys: np.ndarray, span: int, low: int, high: int) -> None:
        self.keys, self.span, self.low, self.high = keys, span, low, high

    @classmethod
    def build(cls, colptr: np.ndarray, row_time: np.ndarray) -> SearchKeys | None:
        if len(row_time) == 0:
            return None
        low, high = int(row_time.min()), int(row_time.max())
        span = high - low + 2
        num = len(colptr) - 1
        if low <= np.iinfo(np.int64).min or num * span >= 2**63:
            return None
        keys = np.repeat(np.arange(num, dtype=np.int64) * span - low, np.diff(colptr))
        keys += row_time
        if not (keys[1:] >= keys[:-1]).all():
            return None
        return cls(keys, span, low, high)

    def upper_bound(self, node: np.ndarray, bound: np.ndarray) -> np.ndarray:
        """Per node, the first position of its range whose neighbour's time is > bound."""
        needle = np.clip(bound, self.low - 1, self.high)
        needle -= self.low
        needle += node * self.span
        return np.searchsorted(self.keys, needle, side="right")


class _Nodes:
    """The sampled nodes of one node type and their local indices.

    The (batch, node) pairs already sampled are kept as one sorted array of packed
    ``key << local_bits | local`` values, so a single binary search finds a pair and its local
    index. Pairs met for the first time wait in ``pending`` (keys and local indices, unpacked)
    and are packed and merged in only when a later lookup needs them: the last hop's new pairs,
    the bulk of the call, never are. The ids and batches of the nodes come in one chunk per
    lookup; a hop's frontier is the chunks of the hop before, the result all of them.
    """

    def __init__(self, num_nodes: int, num_batches: int) -> None:
        self.num_nodes = max(num_nodes, 1)
        key_bits = max(num_batches * self.num_nodes - 1, 1).bit_length()
        self.key_bits = key_bits
        self.local_bits = 63 - key_bits
        if self.local_bits < 20:
            raise ValueError("too many batches x nodes to pack a (batch, node) key in 63 bits")
        self.packed = np.empty(0, dtype=np.int64)
        self.pending: list[tuple[np.ndarray, np.ndarray]] = []
        self.ids: list[np.ndarray] = []
        self.batches: list[np.ndarray] = []
        self.size = 0

    def add_seeds(self, seeds: np.ndarray) -> None:
        batch = np.arange(len(seeds), dtype=np.int64)
        keys = batch * self.num_nodes + seeds  # already sorted: the batch dominates
        self.packed = (keys << self.local_bits) | batch
        self.ids.append(seeds.copy())
        self.batches.append(batch)
        self.size = len(seeds)

    def resolve(self, node: np.ndarray, batch: np.ndarray, scratch: _Scratch) -> np.ndarray:
        """The local index of every (batch, node) pair, numbering new pairs in order of first
        occurrence; new nodes are appended to this type's sampled nodes."""
        m = len(node)
        keys = batch * self.num_nodes  # the result's memory, in the end
        keys += node
        pos_bits = max(m - 1, 1).bit_length()
        if self.key_bits + pos_bits <= 63:
            # One np.sort of packed keys is much faster than a stable argsort, and the packed
            # position keeps equal keys in edge order.
            keys <<= pos_bits
            keys |= _iota(m)
            keys.sort()
            perm = np.bitwise_and(keys, (1 << pos_bits) - 1, out=scratch.get("perm", m))
            keys >>= pos_bits
            ordered = keys
        else:
            perm = np.argsort(keys, kind="stable")
            ordered = keys[perm]
        first = scratch.get("first", m, bool)
        first[0] = True
        np.not_equal(ordered[1:], ordered[:-1], out=first[1:])
        starts = np.flatnonzero(first)
        u = len(starts)
        # mode="clip" lets np.take write into `out` directly; these indices are in range.
        unique = np.take(ordered, starts, out=scratch.get("unique", u), mode="clip")
        first_pos = np.take(perm, starts, out=scratch.get("first_pos", u), mode="clip")

        if self.pending:
            packed = [(k << self.local_bits) | local for k, local in self.pending]
            self.packed = np.concatenate([self.packed, *packed])
            self.packed.sort()
            self.pending = []
        mask = (1 << self.local_bits) - 1
        local_unique = scratch.get("local_unique", u)
        if len(self.packed) == 0:
            new = None  # every pair is new
        elif len(self.packed) <= u:
            # Search the smaller sorted array in the larger one: fewer binary searches.
            local_unique.fill(-1)
            known = self.packed >> self.local_bits
            where = np.searchsorted(unique, known)
            np.minimum(where, u - 1, out=where)
            match = unique[where] == known
            local_unique[where[match]] = self.packed[match] & mask
            new = np.flatnonzero(local_unique < 0)
        else:
            where = np.searchsorted(self.packed, unique << self.local_bits)
            np.minimum(where, len(self.packed) - 1, out=where)
            hit = np.take(self.packed, where, out=scratch.get("hit", u), mode="clip")
            np.bitwise_and(hit, mask, out=local_unique)
            hit >>= self.local_bits
            new = np.flatnonzero(hit != unique)

        new_first = first_pos if new is None else first_pos[new]
        if new_first.size:
            # Marking the new pairs' first edges in edge order numbers them in the order the
            # edges met them: a running count, no second sort.
            is_new = scratch.get("is_new", m, bool)
            is_new.fill(False)
            is_new[new_first] = True
            rank = np.cumsum(is_new, out=scratch.get("rank", m))
            met = np.flatnonzero(is_new)
            numbered = rank[new_first]
            numbered += self.size - 1
            if new is None:
                local_unique[:] = numbered
            else:
                local_unique[new] = numbered
            if self.size + met.size >= 1 << self.local_bits:
                raise ValueError("too many sampled nodes to pack their local index")
            self.ids.append(node[met])
            self.batches.append(batch[met])
            self.size += met.size
            self.pending.append((unique.copy() if new is None else unique[new], numbered))

        # Every sorted entry takes the local index of its run; the sorted keys are spent, so
        # their memory takes the result, in edge order.
        run = np.cumsum(first, out=scratch.get("run", m))
        run -= 1
        local = ordered
        local[perm] = np.take(local_unique, run, out=scratch.get("spread", m), mode="clip")
        return local

    def chunks(self) -> int:
        return len(self.ids)

    def since(self, chunk: int) -> tuple[np.ndarray, np.ndarray]:
        """ids and batches of the nodes added from chunk number ``chunk`` on."""
        return _join(self.ids[chunk:]), _join(self.batches[chunk:])


_IOTA = np.arange(1 << 16, dtype=np.int64)


def _iota(n: int) -> np.ndarray:
    """0, 1, ..., n - 1 as a view of one array kept between calls: no fresh pages per call."""
    global _IOTA
    if n > len(_IOTA):
        _IOTA = np.arange(max(n, 2 * len(_IOTA)), dtype=np.int64)
    return _IOTA[:n]


def _join(parts: list[np.ndarray]) -> np.ndarray:
    if len(parts) == 1:
        return parts[0]
    return np.concatenate(parts) if parts else np.empty(0, dtype=np.int64)


class NumpyRival:
    """``NeighborSampler`` over the same arguments, in NumPy: latest-k fan-outs and random
    choice (``num_neighbors``) and time windows (``sampling_time_offsets``).

    Random choice costs k * k comparisons per node (the chosen set is the node's row of a
    matrix), which suits the fan-outs of a request, not a choice of thousands.
    """

    def __init__(
        self, node_types, edge_types, colptr, row, node_time, seed=123, halving_upto=16
    ) -> None:
        self.generator = np.random.RandomState(seed)
        self.scratch = _Scratch()
        self.node_types = list(node_types)
        self.edge_types = [tuple(e) for e in edge_types]
        self.keys = ["__".join(e) for e in self.edge_types]
        self.colptr = {k: np.asarray(colptr[k], dtype=np.int64) for k in self.keys}
        self.row = {k: np.asarray(row[k], dtype=np.int64) for k in self.keys}
        self.node_time = {t: np.asarray(v, dtype=np.int64) for t, v in node_time.items()}
        # The neighbours' times in row order, gathered once per graph: every probe of a search
        # is then one load instead of two dependent ones. A strong user pays this memory (one
        # int64 per CSC entry) once, outside the timed calls.
        self.row_time = {
            k: self.node_time[first][self.row[k]]
            for k, (first, _, _) in zip(self.keys, self.edge_types, strict=True)
            if first in self.node_time
        }
        # As much again: the keys that make every cut one searchsorted call. Where no
        # neighbourhood holds more than `halving_upto` nodes (an event's one entity), a few
        # halving steps beat a binary search over all of the edge type's keys, whose top levels
        # are the only ones in the caches: there only the keys' verdict on the order is kept.
        self.search_keys: dict[str, SearchKeys | None] = {}
        self.sorted: dict[str, bool] = {}
        for k, row_time in self.row_time.items():
            keys = SearchKeys.build(self.colptr[k], row_time)
            self.sorted[k] = keys is not None
            degree = np.diff(self.colptr[k])
            halving = len(degree) == 0 or int(degree.max()) <= halving_upto
            self.search_keys[k] = None if halving else keys
        # Keys pack (batch, node); any bound above every node index that can be met will do.
        self.num_nodes = {}
        for t in self.node_types:
            sizes = [len(self.node_time[t])] if t in self.node_time else []
            for k, (first, _, third) in zip(self.keys, self.edge_types, strict=True):
                if third == t:
                    sizes.append(len(self.colptr[k]) - 1)
                if first == t and len(self.row[k]):
                    sizes.append(int(self.row[k].max()) + 1)
            self.num_nodes[t] = max(sizes, default=1)

    def sample(self, num_neighbors, sampling_time_offsets, entity_table, seed_node, seed_time):
        seeds = np.asarray(seed_node, dtype=np.int64)
        seed_time = np.asarray(seed_time, dtype=np.int64)
        if len(seed_time) == 0 and entity_table in self.node_time:
            seed_time = self.node_time[entity_table][seeds]
        if len(seed_time) and len(seed_time) != len(seeds):
            raise ValueError("seed_node and seed_time differ in length")
        # Per edge type, a fan-out list (latest-k) or the window rows, as the sampler reads them.
        plans = {
            k: np.asarray(num_neighbors[k], dtype=np.int64).tolist()
            if k in num_neighbors
            else _Windows(sampling_time_offsets[k])
            for k in self.keys
        }
        num_hops = max((len(p) for p in plans.values()), default=0)
        n = len(seeds)

        nodes = {t: _Nodes(self.num_nodes[t], n) for t in self.node_types}
        nodes[entity_table].add_seeds(seeds)
        # Per node type, the first chunk of its frontier and the local index it starts at.
        frontier = {t: (nodes[t].chunks(), 0) for t in self.node_types}
        frontier[entity_table] = (0, 0)
        node_counts = {t: [0] * (num_hops + 1) for t in self.node_types}
        node_counts[entity_table][0] = n
        edge_counts = {k: [0] * num_hops for k in self.keys}
        rows: dict[str, list[np.ndarray]] = {k: [] for k in self.keys}
        cols: dict[str, list[np.ndarray]] = {k: [] for k in self.keys}

        for hop in range(num_hops):
            # The frontier of each node type, with its seed times, once per hop.
            current = {}
            for t, (chunk, start) in frontier.items():
                ids, batches = nodes[t].since(chunk)
                current[t] = (start, ids, batches, None)
            for t in self.node_types:
                frontier[t] = (nodes[t].chunks(), nodes[t].size)
            for (first, _, third), key in zip(self.edge_types, self.keys, strict=True):
                plan = plans[key]
                step = plan.at(hop) if isinstance(plan, _Windows) else _fanout(plan, hop)
                start, ids, batches, bound = current[third]
                if step is None or len(ids) == 0:
                    continue
                if first not in self.node_time or len(seed_time) == 0:
                    # (A window without timestamps has no fan-out: it takes nothing.)
                    edges = None
                    if isinstance(step, int):
                        edges = self._choose(key, step, ids, start, batches, nodes[first])
                else:
                    if bound is None:
                        bound = seed_time[batches]
                        current[third] = (start, ids, batches, bound)
                    begin, end = self._ranges(key, step, ids, bound)
                    edges = self._record(key, begin, end, start, batches, nodes[first])
                if edges is not None:
                    rows[key].append(edges[0])
                    cols[key].append(edges[1])
                    edge_counts[key][hop] = len(edges[0])
            for t in self.node_types:
                node_counts[t][hop + 1] = nodes[t].size - frontier[t][1]

        sampled = {t: nodes[t].since(0) for t in self.node_types}
        return (
            {k: _join(rows[k]) for k in self.keys},
            {k: _join(cols[k]) for k in self.keys},
            {t: sampled[t][0] for t in self.node_types},
            {t: sampled[t][1] for t in self.node_types},
            {t: np.array(node_counts[t], dtype=np.int64) for t in self.node_types},
            {k: np.array(edge_counts[k], dtype=np.int64) for k in self.keys},
        )

    def _ranges(self, key, step, ids, bound) -> tuple[np.ndarray, np.ndarray]:
        """Per frontier node, the positions [begin, end) it records: its latest k (an int)
        not after the seed time, or its window (lower or None, upper) around the seed time."""
        keys = self.search_keys[key]
        lo = self.colptr[key][ids]
        if keys is None:
            hi = self.colptr[key][ids + 1]
            row_time = self.row_time[key]
            if isinstance(step, int):
                begin, end = lo, upper_bound(row_time, lo, hi, bound)
            else:
                lower, upper = step
                begin = lo if lower is None else upper_bound(row_time, lo, hi, bound + lower)
                end = upper_bound(row_time, begin, hi, bound + upper)
            # Like the sampler, compare only the two ends of each searched range, before the
            # cut. Sorted keys mean every neighbourhood is sorted: no end can fail there.
            if not self.sorted[key]:
                check = np.flatnonzero(end - begin >= 2)
                if check.size and (row_time[begin[check]] > row_time[end[check] - 1]).any():
                    raise RuntimeError(UNSORTED)
        elif isinstance(step, int):
            begin, end = lo, keys.upper_bound(ids, bound)
        else:
            lower, upper = step
            begin = lo if lower is None else keys.upper_bound(ids, bound + lower)
            end = np.maximum(keys.upper_bound(ids, bound + upper), begin)
        if isinstance(step, int) and step > 0:
            begin = np.maximum(begin, end - step)
        return begin, end

    def _choose(self, key, k, ids, start, batches, found: _Nodes):
        """Random choice of k of every frontier node's neighbours (all of them, in row order,
        where k < 0 or k >= the degree), drawing in frontier order."""
        lo, hi = self.colptr[key][ids], self.colptr[key][ids + 1]
        if k < 0:
            return self._record(key, lo, hi, start, batches, found)
        n = hi - lo
        count = np.minimum(n, k)
        position = _positions(lo, count, self.scratch)
        if position is None:
            return None
        draws = np.flatnonzero(k < n)
        if draws.size:
            # Row r of `picks` is the chosen set of the r-th node that draws, filled one Floyd
            # step at a time: k draws per node, node after node, as the sampler draws them.
            raw = self.generator.randint(0, 2**32, size=(draws.size, k), dtype=np.uint32)
            size = n[draws]
            picks = np.empty((draws.size, k), dtype=np.int64)
            for step in range(k):
                j = size - (k - step)
                t = raw[:, step] % (j + 1)
                if step:
                    t = np.where((picks[:, :step] == t[:, None]).any(axis=1), j, t)
                picks[:, step] = t
            first = np.cumsum(count)[draws] - k
            position[first[:, None] + _iota(k)] = picks + lo[draws, None]
        return self._edges(key, position, count, start, batches, found)

    def _record(self, key, begin, end, start, batches, found: _Nodes):
        count = end - begin
        position = _positions(begin, count, self.scratch)
        if position is None:
            return None
        return self._edges(key, position, count, start, batches, found)

    def _edges(self, key, position, count, start, batches, found: _Nodes):
        """The local indices of the neighbours at ``position`` and of their expanded nodes;
        ``count`` positions per frontier node."""
        total = len(position)
        scratch = self.scratch
        neighbour = np.take(
            self.row[key], position, out=scratch.get("neighbour", total), mode="clip"
        )
        expanded = np.repeat(np.arange(start, start + len(count), dtype=np.int64), count)
        index = np.subtract(expanded, start, out=scratch.get("index", total))
        edge_batch = np.take(batches, index, out=scratch.get("edge_batch", total), mode="clip")
        return found.resolve(neighbour, edge_batch, scratch), expanded


class _Scratch:
    """Work arrays kept between calls, by name. NumPy makes a fresh array per step, and glibc
    hands large freed ones back to the kernel, so that every call would fault its temporaries
    in again page by page; these are reused. No result is ever one of them."""

    def __init__(self) -> None:
        self.arrays: dict[str, np.ndarray] = {}

    def get(self, name: str, n: int, dtype: type = np.int64) -> np.ndarray:
        array = self.arrays.get(name)
        if array is None or len(array) < n:
            array = np.empty(max(n, 2 * len(array) if array is not None else n), dtype=dtype)
            self.arrays[name] = array
        return array[:n]


def _positions(begin: np.ndarray, count: np.ndarray, scratch: _Scratch) -> np.ndarray | None:
    """The positions begin[i] .. begin[i] + count[i] - 1 of every range, one after the other
    (in ``scratch``); None when there are none."""
    total = int(count.sum())
    if total == 0:
        return None
    ranges = np.flatnonzero(count)
    low, size = begin[ranges], count[ranges]
    # A running sum of steps of 1, with each range's first step jumping from the end of the
    # range before to its own beginning.
    jump = np.empty_like(low)
    jump[0] = low[0]
    np.subtract(low[1:], low[:-1] + size[:-1] - 1, out=jump[1:])
    position = scratch.get("position", total)
    position.fill(1)
    position[np.cumsum(size) - size] = jump
    np.cumsum(position, out=position)
    return position


def _fanout(fanouts: list[int], hop: int) -> int | None:
    """The hop's k, or None when the edge type records nothing at this hop."""
    k = fanouts[hop] if hop < len(fanouts) else 0
    return k or None


class _Windows:
    """An edge type's window offsets, one (lower, upper) row per hop, read as the sampler reads
    them: a lower offset of None means no lower bound."""

    def __init__(self, offsets) -> None:
        self.offsets = offsets

    def __len__(self) -> int:
        return len(self.offsets)

    def at(self, hop: int) -> tuple[int | None, int]:
        row = self.offsets[hop]
        lower = None if row[0] is None else int(row[0])
        return lower, int(row[1])
