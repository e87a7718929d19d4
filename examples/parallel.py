"""Sampling on many cores: a spawn pool over memory-mapped graph arrays, reproducible per batch.

A sampler serves one call at a time and holds the interpreter lock throughout a call, so threads
do not sample in parallel; processes do. This example shows the pattern that scales and stays
reproducible:

- the graph is built from its tables with ``sorvane_data`` and saved once as a graph directory
  (``.npy`` files and a manifest); an opened graph pickles as its path alone, so every worker
  of a ``spawn`` pool receives the path and maps the files read-only: the pages live once in the
  page cache, shared by all workers, and no array is copied or pickled;
- every batch gets a sampler of its own, seeded from the run seed and the batch index
  (``sample_batch``). Construction reads no array element and costs microseconds, and the
  sample of batch ``i`` then depends on ``i`` alone, not on which worker took it or what that
  worker sampled before. The request below has a random fan-out edge type (items of a
  category, which have no timestamps), so this matters;
- a sampler cannot be pickled (it holds the caller's arrays, perhaps memory-mapped, and its
  random generator), so it is never sent to a worker: each worker builds its own.

``run_pool`` runs N batches on a pool of W workers and returns the results (or a digest of
each) and the time taken; ``run_in_process`` samples the same batches in this process. Run

    python examples/parallel.py                   # small graph, 1/2/4/8 workers, under a minute
    python examples/parallel.py --large           # 1,000,000 users and 10,000,000 purchases
    python examples/parallel.py --cores 8-14      # pin the workers to distinct cores

It prints batches/s per worker count and exits with status 1 if any pool result differs from
the in-process one.
"""

import argparse
import hashlib
import multiprocessing
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import sorvane_data as sd

DAY = 86_400
YEAR = 365 * DAY

# A shop: users and purchases have timestamps; the catalogue (items, categories) has none.
NODE_TYPES = ["user", "purchase", "item", "category"]
USER_PURCHASES = "purchase__user__user"  # expands users: their purchases, by time
BUYER = "user__rev_user__purchase"  # expands purchases: the buyer
ITEM_PURCHASES = "purchase__item__item"  # expands items: their purchases, by time
ITEM = "item__rev_item__purchase"  # expands purchases: the item
CATEGORY_ITEMS = "item__category__category"  # expands categories: their items, no time: random
CATEGORY = "category__rev_category__item"  # expands items: the category

# Per hop: 0 the seed users, 1 their purchases, 2 those purchases' items, 3 the items' categories
# and purchases. Fan-out arrays are indexed by hop for every edge type alike.
REQUEST = {
    USER_PURCHASES: [10, 0, 0, 0],  # latest 10 purchases per user
    BUYER: [0, 0, 0, 0],
    ITEM: [0, 1, 0, 0],
    ITEM_PURCHASES: [0, 0, 5, 0],  # latest 5 purchases per item, by anybody
    CATEGORY: [0, 0, 1, 0],
    CATEGORY_ITEMS: [0, 0, 0, 8],  # 8 items of each category, at random
}


def make_graph(
    num_users: int, num_items: int, num_purchases: int, num_categories: int, seed: int = 0
) -> sd.Graph:
    """A generated shop, built from its tables and checked in full."""
    rng = np.random.default_rng(seed)
    signed_up = rng.integers(0, YEAR, num_users, dtype=np.int64)
    # Zipf-like popularity of users and items, drawn through the inverse of the cumulative weight.
    user_weight = np.cumsum(1.0 / np.arange(1, num_users + 1) ** 0.6)
    item_weight = np.cumsum(1.0 / np.arange(1, num_items + 1) ** 0.9)
    buyer = np.searchsorted(user_weight, rng.random(num_purchases) * user_weight[-1])
    item = np.searchsorted(item_weight, rng.random(num_purchases) * item_weight[-1])
    buyer = np.minimum(buyer, num_users - 1).astype(np.int64)
    item = np.minimum(item, num_items - 1).astype(np.int64)
    bought = signed_up[buyer] + rng.integers(0, YEAR // 2, num_purchases, dtype=np.int64)
    category = rng.integers(0, num_categories, num_items, dtype=np.int64)

    # Tables keyed by row position; integer times count seconds.
    db = sd.Database(time_unit="s")
    db.add_table("user", {"signed_up": signed_up}, time_column="signed_up")
    db.add_table(
        "purchase",
        {"user": buyer, "item": item, "bought": bought},
        foreign_keys={"user": "user", "item": "item"},
        time_column="bought",
    )
    db.add_table("item", {"category": category}, foreign_keys={"category": "category"})
    db.add_table("category", {"id": np.arange(num_categories)})
    return db.build_graph()


def batch_seed(run_seed: int, batch_index: int) -> np.random.SeedSequence:
    """The seed of one batch: a function of the run seed and the batch index only."""
    return np.random.SeedSequence([run_seed, batch_index])


def sample_batch(
    graph: sd.Graph, run_seed: int, batch_index: int, batch_size: int
) -> tuple[dict, ...]:
    """The sample of one batch: its seeds, seed times and random draws depend only on
    (run_seed, batch_index), whichever process runs it and whatever it ran before."""
    seeds_rng, sampler_seed = batch_seed(run_seed, batch_index).spawn(2)
    rng = np.random.default_rng(seeds_rng)
    seed_node = rng.choice(graph.num_nodes["user"], batch_size, replace=False).astype(np.int64)
    seed_time = rng.integers(YEAR // 2, YEAR, batch_size, dtype=np.int64)
    # NeighborSampler takes a signed 32-bit seed.
    sampler = graph.sampler(seed=int(sampler_seed.generate_state(1)[0] >> 1))
    return sampler.sample(
        num_neighbors={key: np.array(hops, dtype=np.int64) for key, hops in REQUEST.items()},
        sampling_time_offsets={},
        entity_table="user",
        seed_node=seed_node,
        seed_time=seed_time,
    )


def digest(result: tuple[dict, ...]) -> str:
    """A SHA-256 of the six result dictionaries: keys, dtypes, shapes and contents."""
    h = hashlib.sha256()
    for part in result:
        for key in sorted(part):
            value = np.ascontiguousarray(part[key])
            h.update(f"{key}:{value.dtype.str}:{value.shape};".encode())
            h.update(value.data)
    return h.hexdigest()


def results_equal(a: tuple[dict, ...], b: tuple[dict, ...]) -> bool:
    return len(a) == len(b) and all(
        x.keys() == y.keys() and all(np.array_equal(x[k], y[k]) for k in x)
        for x, y in zip(a, b, strict=True)
    )


# --- the pool -------------------------------------------------------------------------------
# Worker state, set by the initializer in each spawned process.
_graph: sd.Graph | None = None
_job: tuple[int, int, bool] = (0, 0, False)


def _init_worker(graph, run_seed, batch_size, want_digest, cores, counter, ready):
    global _graph, _job
    if cores:
        with counter.get_lock():
            index = counter.value
            counter.value += 1
        os.sched_setaffinity(0, {cores[index % len(cores)]})
    _graph = graph  # arrived as its path, and reopened (mapped) when it was unpickled
    _job = (run_seed, batch_size, want_digest)
    ready.wait()  # every worker is up before the clock starts


def _run_batch(batch_index: int):
    run_seed, batch_size, want_digest = _job
    result = sample_batch(_graph, run_seed, batch_index, batch_size)
    return digest(result) if want_digest else result


def run_pool(
    directory: str | os.PathLike,
    num_batches: int,
    workers: int,
    run_seed: int = 0,
    batch_size: int = 256,
    want_digest: bool = False,
    cores: list[int] | None = None,
) -> tuple[list, float]:
    """Samples batches 0 .. num_batches - 1 of the graph saved in ``directory`` on a spawn pool
    of ``workers`` processes. Returns the results in batch order (their digests with
    ``want_digest``, which spares sending them back) and the seconds from the moment every worker
    had loaded the graph until the last result arrived. ``cores``: pin worker i to
    ``cores[i % len(cores)]``."""
    context = multiprocessing.get_context("spawn")
    ready = context.Barrier(workers + 1)
    counter = context.Value("i", 0)
    initargs = (sd.open(directory), run_seed, batch_size, want_digest, cores, counter, ready)
    with context.Pool(workers, initializer=_init_worker, initargs=initargs) as pool:
        ready.wait(timeout=120)
        start = time.perf_counter()
        # Small chunks keep the workers evenly loaded; which worker takes which batch does not
        # change any result.
        results = pool.map(_run_batch, range(num_batches), chunksize=4)
        seconds = time.perf_counter() - start
    return results, seconds


def run_in_process(
    directory: str | os.PathLike,
    num_batches: int,
    run_seed: int = 0,
    batch_size: int = 256,
    want_digest: bool = False,
) -> list:
    """The same batches as ``run_pool``, sampled one after another in this process."""
    graph = sd.open(directory)
    results = [sample_batch(graph, run_seed, i, batch_size) for i in range(num_batches)]
    return [digest(r) for r in results] if want_digest else results


def parse_cores(text: str) -> list[int]:
    cores = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cores.extend(range(int(low), int(high or low) + 1))
    return cores


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--large", action="store_true", help="1M users, 10M purchases")
    parser.add_argument("--workers", default="1,2,4,8", help="worker counts (default 1,2,4,8)")
    parser.add_argument("--batches", type=int, help="batches per run (default 1000; large 2000)")
    parser.add_argument("--batch-size", type=int, default=256)
    parser.add_argument("--cores", type=parse_cores, help="pin workers, e.g. 8-14 or 2,4,6")
    parser.add_argument("--rounds", type=int, default=2, help="alternating rounds (default 2)")
    parser.add_argument("--dir", help="keep the graph files here (default: a temporary folder)")
    args = parser.parse_args()
    worker_counts = [int(w) for w in args.workers.split(",")]
    if args.large:
        sizes, num_batches = (1_000_000, 200_000, 10_000_000, 2_000), args.batches or 2000
    else:
        sizes, num_batches = (20_000, 4_000, 100_000, 100), args.batches or 1000

    with tempfile.TemporaryDirectory() as scratch:
        directory = Path(args.dir or scratch)
        start = time.perf_counter()
        graph = make_graph(*sizes)
        graph.save(directory)
        entries = sum(len(r) for r in graph.row.values())
        print(
            f"graph: {sizes[0]:,} users, {sizes[1]:,} items, {sizes[2]:,} purchases, "
            f"{sizes[3]:,} categories; {entries:,} CSC entries, built, checked and saved in "
            f"{time.perf_counter() - start:.1f} s to {directory}"
        )
        del graph
        expected = run_in_process(
            directory, num_batches, batch_size=args.batch_size, want_digest=True
        )
        print(
            f"{num_batches} batches of {args.batch_size} seeds; cores {args.cores or 'unpinned'}; "
            f"{args.rounds} alternating rounds"
        )
        ok, rates = True, {workers: [] for workers in worker_counts}
        for _ in range(args.rounds):
            for workers in worker_counts:
                digests, seconds = run_pool(
                    directory,
                    num_batches,
                    workers,
                    batch_size=args.batch_size,
                    want_digest=True,
                    cores=args.cores,
                )
                rates[workers].append(num_batches / seconds)
                if digests != expected:
                    ok = False
                    print(f"{workers} workers: results DIFFER from the in-process ones")
    # The reference is the first count's best rate per worker (1 worker, by default).
    base = max(rates[worker_counts[0]]) / worker_counts[0]
    print(
        f"{'workers':>8} {'batches/s best':>15} {'median':>7} {'of linear: best':>16} {'median':>7}"
    )
    for workers, measured in rates.items():
        best, median = max(measured), float(np.median(measured))
        print(
            f"{workers:>8} {best:>15.0f} {median:>7.0f} {best / base / workers:>15.2f}x"
            f" {median / base / workers:>6.2f}x"
        )
    if ok:
        print("pool results equal to the in-process ones")
    if not ok:
        print("FAILED: pool results differ from the in-process ones", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
