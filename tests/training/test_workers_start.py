"""The dataset as DataLoader workers receive it: the seed table beside the pickle rather than
in it, the epoch that set_epoch sets also in workers that persist, and a loader that batches
the batches again told what to do."""

import contextlib
import pickle

import numpy as np
import pytest
from shop_graph import NUM_USERS, dataset, digest, seed_times


@contextlib.contextmanager
def starting_a_process():
    """What spawn and forkserver set while they pickle a new process's arguments: a handle
    that passes file descriptors to the new process beside the pickle."""
    from multiprocessing import context, popen_spawn_posix

    class Starting:
        DupFd = popen_spawn_posix._DupFd

        def duplicate_for_child(self, fd: int) -> int:
            return fd

    context.set_spawning_popen(Starting())
    try:
        yield
    finally:
        context.set_spawning_popen(None)


def test_a_started_workers_pickle_does_not_grow_with_the_seed_table(shop):
    def pickle_sizes(count: int) -> tuple[int, int]:
        ds = dataset(
            shop,
            index=np.arange(count) % NUM_USERS,
            time=np.full(count, seed_times(1)[0]),
            label=np.ones(count, dtype=np.float32),
        )
        kept = len(pickle.dumps(ds))
        with starting_a_process():
            started = len(pickle.dumps(ds))
        return kept, started

    (small_kept, small_started), (large_kept, large_started) = map(pickle_sizes, (100, 100_000))
    assert large_kept - small_kept > 99_900 * 20  # pickled to keep, the seeds go by value
    assert abs(large_started - small_started) < 64  # to start a worker, they do not


def loader(ds, context: str | None, **options):
    from torch.utils.data import DataLoader

    workers = options.pop("num_workers", 0 if context is None else 2)
    return DataLoader(ds, num_workers=workers, multiprocessing_context=context, **options)


@pytest.mark.torch
@pytest.mark.parametrize("context", [None, "spawn"])
def test_a_loader_that_batches_again_says_to_pass_batch_size_none(shop, context):
    pytest.importorskip("torch")
    ds = dataset(shop)
    with pytest.raises(TypeError, match=r"batches the items again .*pass batch_size=None"):
        next(iter(loader(ds, context, num_workers=0 if context is None else 1)))
    # A collate function of the caller's own still receives the batches.
    first = next(iter(loader(ds, None, batch_size=2, collate_fn=list)))
    assert [digest(b) for b in first] == [digest(ds[0]), digest(ds[1])]


@pytest.mark.torch
@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_persistent_workers_follow_set_epoch_without_the_epoch_sampler(shop, context):
    pytest.importorskip("torch")
    ds = dataset(shop, label=np.arange(NUM_USERS) % 3)
    batches = loader(ds, context, batch_size=None, persistent_workers=True)
    for epoch in (0, 1, 0, 2):
        ds.set_epoch(epoch)
        expected = [ds.batch(i, epoch=epoch) for i in range(len(ds))]
        got = list(batches)
        assert [digest(b) for b in got] == [digest(b) for b in expected]
