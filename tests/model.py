"""A compact pure-Python model of NeighborSampler.sample.

It follows the sampler step by step: the checks of a request in their order, the
seeds and their batches, the hop loop (hop, then edge type, then frontier node in
ascending local index), the temporal window with its exact halving search and its
two-end ordering check, Floyd's choice without replacement on an MT19937 stream
(one 32-bit output per draw, plain remainder), per-batch de-duplication and the six
result dictionaries. It is slow and simple on purpose: the property test compares
the module against it on small graphs.

The model assumes that the typed dictionaries and the seed arrays already pass the
dtype and dimension checks, and that every node index is in range; those checks are
tested against the module directly.
"""

from collections.abc import Sequence

import numpy as np

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
MASK32 = 0xFFFFFFFF


class MT19937:
    """The standard 32-bit Mersenne Twister with the standard seeding from one
    32-bit value (the seed's two's-complement pattern)."""

    N, M = 624, 397

    def __init__(self, seed: int) -> None:
        state = [seed & MASK32]
        for i in range(1, self.N):
            previous = state[-1]
            state.append((1812433253 * (previous ^ (previous >> 30)) + i) & MASK32)
        self.state = state
        self.index = self.N

    def _twist(self) -> None:
        state = self.state
        for i in range(self.N):
            y = (state[i] & 0x80000000) | (state[(i + 1) % self.N] & 0x7FFFFFFF)
            value = state[(i + self.M) % self.N] ^ (y >> 1)
            if y & 1:
                value ^= 0x9908B0DF
            state[i] = value
        self.index = 0

    def __call__(self) -> int:
        if self.index >= self.N:
            self._twist()
        y = self.state[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y


def floyd(n: int, k: int, generator: MT19937) -> list[int]:
    """The relative indices that choosing k of n candidates delivers, in order:
    all of them ascending when k < 0 or k >= n (no draw), else Floyd's algorithm
    with exactly k draws."""
    if k < 0 or k >= n:
        return list(range(max(n, 0)))
    chosen: set[int] = set()
    delivered = []
    for j in range(n - k, n):
        t = generator() % (j + 1)
        c = t if t not in chosen else j
        chosen.add(c)
        delivered.append(c)
    return delivered


def saturate(value: int) -> int:
    return min(max(value, INT64_MIN), INT64_MAX)


def to_int64(value: object) -> int:
    """An offset as the binding layer converts it: ints and objects with an index
    method; floats, None and values out of range fail."""
    if isinstance(value, float | np.floating) or not hasattr(type(value), "__index__"):
        raise RuntimeError(f"Unable to cast Python instance of type {type(value)}")
    number = value.__index__()
    if not INT64_MIN <= number <= INT64_MAX:
        raise RuntimeError(f"Unable to cast Python instance of type {type(value)}")
    return number


def edge_type_key(edge_type: Sequence[str]) -> str:
    first, second, third = edge_type
    return f"{first}__{second}__{third}"


class ModelSampler:
    def __init__(self, node_types, edge_types, colptr, row, node_time, seed=123):
        self.node_types = list(node_types)
        self.edge_types = [tuple(e) for e in edge_types]
        self.keys = [edge_type_key(e) for e in self.edge_types]
        node_time = dict(node_time)
        self.temporal = len(node_time) > 0
        self.colptr = {k: np.asarray(colptr[k]).astype(np.int64).tolist() for k in self.keys}
        self.row = {k: np.asarray(row[k]).astype(np.int64).tolist() for k in self.keys}
        self.node_time = {
            t: np.asarray(node_time[t]).astype(np.int64).tolist()
            for t in self.node_types
            if t in node_time
        }
        self.generator = MT19937(seed)

    # -- the request -------------------------------------------------------------

    def sample(self, num_neighbors, sampling_time_offsets, entity_table, seed_node, seed_time):
        seeds = np.asarray(seed_node).astype(np.int64).tolist()
        seed_times = np.asarray(seed_time).astype(np.int64).tolist()
        if entity_table not in self.node_types:
            raise RuntimeError(f"Invalid entity table '{entity_table}'.")
        if self.temporal and seed_times and len(seed_times) != len(seeds):
            raise RuntimeError("'seed_node' and 'seed_time' size mismatch.")

        plans = []
        num_hops = 0
        for (first, _, _), key in zip(self.edge_types, self.keys, strict=True):
            fan_out = key in num_neighbors
            if fan_out and key in sampling_time_offsets:
                raise RuntimeError(
                    "'sampling_time_offsets' and 'num_neighbors' may not contain the same "
                    f"edge type. '{key}' appears in both."
                )
            if fan_out:
                fanouts = np.asarray(num_neighbors[key])
                num_hops = max(num_hops, fanouts.size)
                plans.append((True, fanouts.astype(np.int64).tolist()))
                continue
            offsets = np.asarray(sampling_time_offsets[key])
            num_hops = max(num_hops, offsets.shape[0])
            if first not in self.node_time:
                raise RuntimeError(
                    f"'sampling_time_offsets' contains '{key}' but {first} is not included "
                    "in 'node_time'."
                )
            if offsets.shape[1] != 2:
                raise RuntimeError(
                    f"'sampling_time_offsets' at '{key}' does not have shape (N, 2)."
                )
            plans.append((False, offsets))

        call = _Call(self, plans, num_hops)
        call.place_seeds(entity_table, seeds, seed_times)
        call.run_hops()
        return call.result()


class _Call:
    """The per-call state of one sample call."""

    def __init__(self, sampler: ModelSampler, plans, num_hops: int) -> None:
        self.sampler = sampler
        self.plans = plans
        self.num_hops = num_hops
        self.node_counts = {t: [0] for t in sampler.node_types}
        self.batches = {t: [] for t in sampler.node_types}
        self.node_ids = {t: [] for t in sampler.node_types}
        self.edge_counts = {k: [0] for k in sampler.keys}
        self.cols = {k: [] for k in sampler.keys}
        self.rows = {k: [] for k in sampler.keys}
        self.sampled_nodes = {t: [] for t in sampler.node_types}
        self.node_index = {t: {} for t in sampler.node_types}
        self.frontier = {t: (0, 0) for t in sampler.node_types}
        self.batch_times: list[int] = []

    def place_seeds(self, entity_table: str, seeds: list[int], seed_times: list[int]) -> None:
        n = len(seeds)
        self.frontier[entity_table] = (0, n)
        for i, node in enumerate(seeds):
            self.sampled_nodes[entity_table].append((i, node))
            self.node_index[entity_table][(i, node)] = i
        if seed_times:
            # Only a sampler without timestamps gets here with unequal lengths,
            # and it never reads the batch times.
            self.batch_times = seed_times if len(seed_times) == n else []
        elif entity_table in self.sampler.node_time:
            times = self.sampler.node_time[entity_table]
            for node in seeds:
                if not 0 <= node < len(times):
                    raise RuntimeError(f"seed {node} of type '{entity_table}' has no timestamp")
                self.batch_times.append(times[node])
        self.node_counts[entity_table][0] = n
        for i, node in self.sampled_nodes[entity_table]:
            self.batches[entity_table].append(i)
            self.node_ids[entity_table].append(node)

    # -- the hop loop --------------------------------------------------------------

    def run_hops(self) -> None:
        sampler = self.sampler
        for hop in range(self.num_hops):
            for edge_type, key, (fan_out, values) in zip(
                sampler.edge_types, sampler.keys, self.plans, strict=True
            ):
                self.expand(edge_type, key, fan_out, values, hop)
            for node_type in sampler.node_types:
                _, end = self.frontier[node_type]
                size = len(self.sampled_nodes[node_type])
                self.frontier[node_type] = (end, size)
                self.node_counts[node_type].append(size - end)
                for batch, node in self.sampled_nodes[node_type][end:size]:
                    self.batches[node_type].append(batch)
                    self.node_ids[node_type].append(node)

    def expand(self, edge_type, key: str, fan_out: bool, values, hop: int) -> None:
        first, _, third = edge_type
        if third not in self.frontier:
            raise IndexError(f"node type '{third}' has no frontier")
        start, end = self.frontier[third]
        self.edge_counts[key].append(0)
        fanout, window = 0, []
        if fan_out:
            fanout = values[hop] if hop < len(values) else 0
        else:
            offsets_row = values[hop]
            lower, upper = offsets_row[0], offsets_row[1]
            if lower is not None:
                window.append(to_int64(lower))
            window.append(to_int64(upper))
        self.sampled_nodes.setdefault(first, [])
        self.node_index.setdefault(first, {})
        times = self.sampler.node_time.get(first)
        with_time = times is not None and bool(self.batch_times)
        if with_time and not fan_out and len(window) == 2 and window[0] >= window[1]:
            return  # a window that holds nothing reads no node, as a fan-out of 0 does
        for local in range(start, end):
            batch, node = self.sampled_nodes[third][local]
            context = (key, first, batch, local)
            if with_time:
                t = self.batch_times[batch]
                if fan_out:
                    self.sample_latest(context, node, fanout, t, times)
                else:
                    self.sample_time_window(context, node, window, t, times)
            elif fanout != 0:
                begin, stop = self.neighbour_range(key, node)
                if begin != stop:
                    self.choose(context, begin, stop, fanout)

    # -- neighbour ranges and the temporal window ------------------------------------

    def neighbour_range(self, key: str, node: int) -> tuple[int, int]:
        colptr, row = self.sampler.colptr[key], self.sampler.row[key]
        if not 0 <= node < len(colptr) - 1:
            raise RuntimeError(f"node {node} out of range for '{key}'")
        begin, end = colptr[node], colptr[node + 1]
        if not 0 <= begin <= end <= len(row):
            raise RuntimeError(f"bad neighbour range of node {node} in '{key}'")
        return begin, end

    def timestamp(self, key: str, times: list[int], position: int) -> int:
        node = self.sampler.row[key][position]
        if not 0 <= node < len(times):
            raise RuntimeError(f"node {node} has no timestamp")
        return times[node]

    def upper_bound(self, key: str, times: list[int], lo: int, hi: int, bound: int) -> int:
        position, count = lo, hi - lo
        while count > 0:
            half = count // 2
            middle = position + half
            if self.timestamp(key, times, middle) <= bound:
                position = middle + 1
                count -= half + 1
            else:
                count = half
        return position

    def check_ends(self, key: str, times: list[int], begin: int, end: int) -> None:
        if end - begin >= 2 and self.timestamp(key, times, begin) > self.timestamp(
            key, times, end - 1
        ):
            raise RuntimeError("Found invalid non-sorted temporal neighborhood")

    def sample_time_window(self, context, node: int, window: list[int], t: int, times) -> None:
        key = context[0]
        begin, end = self.neighbour_range(key, node)
        if begin == end:
            return
        if len(window) == 2:
            begin = self.upper_bound(key, times, begin, end, saturate(t + window[0]))
        end = self.upper_bound(key, times, begin, end, saturate(t + window[-1]))
        self.check_ends(key, times, begin, end)
        if begin != end:
            self.choose(context, begin, end, end - begin)

    def sample_latest(self, context, node: int, k: int, t: int, times) -> None:
        if k == 0:
            return
        key = context[0]
        begin, end = self.neighbour_range(key, node)
        if begin == end:
            return
        end = self.upper_bound(key, times, begin, end, t)
        self.check_ends(key, times, begin, end)
        if k > 0 and end - k > begin:
            begin = end - k
        if begin != end:
            self.choose(context, begin, end, k)

    # -- the random choice and the recording --------------------------------------

    def choose(self, context, begin: int, end: int, k: int) -> None:
        # Recording draws nothing, so choosing first and recording afterwards
        # gives the same order as recording each choice before the next draw.
        for relative in floyd(end - begin, k, self.sampler.generator):
            self.record(context, begin + relative)

    def record(self, context, position: int) -> None:
        key, neighbour_type, batch, expanded_local = context
        node = self.sampler.row[key][position]
        index = self.node_index[neighbour_type]
        local = index.get((batch, node))
        if local is None:
            local = len(self.sampled_nodes[neighbour_type])
            index[(batch, node)] = local
            self.sampled_nodes[neighbour_type].append((batch, node))
        self.edge_counts[key][-1] += 1
        self.rows[key].append(local)
        self.cols[key].append(expanded_local)

    # -- the result ------------------------------------------------------------------

    def result(self) -> tuple[dict, ...]:
        def array(values: list[int]) -> np.ndarray:
            return np.array(values, dtype=np.int64)

        node_types, keys = self.sampler.node_types, self.sampler.keys
        return (
            {k: array(self.rows[k]) for k in keys},
            {k: array(self.cols[k]) for k in keys},
            {t: array(self.node_ids[t]) for t in node_types},
            {t: array(self.batches[t]) for t in node_types},
            {t: array(self.node_counts[t]) for t in node_types},
            {k: array(self.edge_counts[k][1:]) for k in keys},
        )
