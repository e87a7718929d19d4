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


def _labels_assigned(ds) -> None:
    ds.label = np.ones(NUM_USERS, dtype=np.float32)


def _labels_changed_in_place(ds) -> None:
    ds.label[:] = 2


def _seeds_and_times_changed_in_place(ds) -> None:
    ds.seed_node[:] = ds.seed_node[::-1].copy()
    ds.seed_time[:] -= 86_400


@pytest.mark.torch
@pytest.mark.parametrize("context", ["fork", "spawn", "forkserver"])
def test_workers_see_the_seed_table_as_it_is_when_they_start(shop, context):
    pytest.importorskip("torch")
    ds = dataset(shop, label=np.arange(NUM_USERS) % 3)
    batches = loader(ds, context, batch_size=None, num_workers=1)
    assert [digest(b) for b in batches] == [digest(ds.batch(i)) for i in range(len(ds))]
    for change in (_labels_assigned, _labels_changed_in_place, _seeds_and_times_changed_in_place):
        change(ds)
        assert [digest(b) for b in batches] == [digest(ds.batch(i)) for i in range(len(ds))]


@pytest.mark.parametrize("name", ["seed_node", "seed_time"])
def test_the_seeds_and_their_times_cannot_be_assigned(shop, name):
    ds = dataset(shop)
    with pytest.raises(AttributeError, match=rf"BatchDataset.{name} cannot be assigned.*new "):
        setattr(ds, name, getattr(ds, name)[:4])


def test_assigned_labels_are_checked_as_given_ones(shop):
    ds = dataset(shop)
    with pytest.raises(ValueError, match=r"label: \(3,\) labels for 40 seeds"):
        ds.label = np.ones(3)
    with pytest.raises(TypeError, match="label: dtype <U1 cannot go into a batch"):
        ds.label = np.array(["a"] * NUM_USERS)
    ds.label = None
    assert ds.batch(0).label is None


def _train(ds, workers_context: str, results) -> None:
    """A training function in a process of its own: a loader whose workers persist, and
    set_epoch after each pass."""
    from torch.utils.data import DataLoader

    batches = DataLoader(
        ds,
        batch_size=None,
        num_workers=1,
        persistent_workers=True,
        multiprocessing_context=workers_context,
    )
    seen = []
    for epoch in range(3):
        got = list(batches)
        expected = [digest(ds.batch(i, epoch=epoch)) for i in range(len(ds))]
        seen.append(({b.epoch for b in got}, [digest(b) for b in got] == expected))
        ds.set_epoch(epoch + 1)
    results.put(seen)


@pytest.mark.torch
# A forked process cannot start workers through a forkserver its parent started (Python's
# forkserver waits for it as a child of its own): spawn stands for it there.
@pytest.mark.parametrize(
    ("trainer", "workers"),
    [("fork", "fork"), ("fork", "spawn"), ("spawn", "fork"), ("spawn", "forkserver")],
)
def test_set_epoch_in_a_training_process_of_its_own_reaches_its_workers(shop, trainer, workers):
    import multiprocessing

    pytest.importorskip("torch")
    ds = dataset(shop)
    context = multiprocessing.get_context(trainer)
    results = context.Queue()
    process = context.Process(target=_train, args=(ds, workers, results))
    process.start()
    seen = results.get(timeout=120)
    process.join()
    assert seen == [({0}, True), ({1}, True), ({2}, True)]
    assert ds.epoch == 0  # the training process's own epochs stay its own


class _ForksAsItSamples:
    """A dataset whose items each start a short-lived process, as a library's pool may do in a
    worker."""

    def __init__(self, ds) -> None:
        self.ds = ds

    def __len__(self) -> int:
        return len(self.ds)

    def __getitem__(self, i):
        import os
        import warnings

        with warnings.catch_warnings():
            # The worker has a thread of its queue's: Python warns of forking such a process.
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        return self.ds[i]


@pytest.mark.torch
@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_persistent_workers_that_start_processes_still_follow_set_epoch(shop, context):
    pytest.importorskip("torch")
    ds = dataset(shop)
    batches = loader(
        _ForksAsItSamples(ds), context, batch_size=None, num_workers=1, persistent_workers=True
    )
    for epoch in (0, 1, 2):
        ds.set_epoch(epoch)
        assert [digest(b) for b in batches] == [
            digest(ds.batch(i, epoch=epoch)) for i in range(len(ds))
        ]
