"""Batches through torch's DataLoader: the same for any worker count and start method, handed
over without copies, errors in the worker's traceback."""

import os
import re

import numpy as np
import pytest
from shop_graph import dataset, digest, save_shop

torch = pytest.importorskip("torch")
from torch.utils.data import DataLoader  # noqa: E402

pytestmark = pytest.mark.torch


def loader(ds, workers: int, context: str = "spawn", **options) -> DataLoader:
    return DataLoader(
        ds,
        batch_size=None,
        num_workers=workers,
        multiprocessing_context=context if workers else None,
        **options,
    )


def our_buffers() -> set[str]:
    return {name for name in os.listdir("/dev/shm") if name.startswith("sorvane-")}


@pytest.mark.parametrize("context", ["fork", "spawn"])
@pytest.mark.parametrize("workers", [0, 1, 2, 4])
# On a machine with fewer cores than workers torch advises against so many; the batches must
# still be the same.
@pytest.mark.filterwarnings("ignore:This DataLoader will create:UserWarning")
def test_batches_are_the_same_for_any_worker_count(shop, context, workers):
    ds = dataset(shop, batch_size=4)
    expected = [digest(ds.batch(i)) for i in range(len(ds))]
    before = our_buffers()
    # Every batch held at once: no buffer may be written again while a batch in it is alive.
    held = list(loader(ds, workers, context))
    assert [digest(b) for b in held] == expected
    assert [digest(b.to_torch()) for b in held] == expected
    del held
    assert our_buffers() <= before  # nothing left in /dev/shm


@pytest.mark.parametrize("persistent", [False, True])
def test_set_epoch_reaches_the_workers(shop, persistent):
    ds = dataset(shop)
    # Persistent workers keep the dataset they started with: the epoch comes with each index.
    options = dict(persistent_workers=True, sampler=ds.epoch_sampler()) if persistent else {}
    batches = loader(ds, 2, **options)
    for epoch in (0, 1, 0):
        ds.set_epoch(epoch)
        got = [digest(b) for b in batches]
        assert got == [digest(ds.batch(i, epoch=epoch)) for i in range(len(ds))]


def test_an_abandoned_epoch_leaves_no_buffer(shop):
    before = our_buffers()
    for i, batch in enumerate(loader(dataset(shop, batch_size=2), 2)):
        del batch
        if i == 3:
            break
    assert our_buffers() <= before


def test_to_torch_shares_memory_with_the_batch(shop):
    (batch,) = [b for i, b in enumerate(loader(dataset(shop), 1)) if i == 0]
    tensors = batch.to_torch()
    assert tensors.x["user"].dtype == torch.float32
    assert tensors.edge_index[("transaction", "user_id", "user")].dtype == torch.int64
    assert tensors.x["user"].shape == batch.x["user"].shape
    assert isinstance(tensors.key["user"], np.ndarray)  # string keys stay NumPy
    tensors.x["user"][0, 0] = -1.0
    assert batch.x["user"][0, 0] == -1.0


def _changed_directory(tmp_path):
    graph = save_shop(tmp_path / "graph")
    ds = dataset(graph)
    victim = next((tmp_path / "graph").glob("*.npy"))
    np.save(victim, np.zeros(3, dtype=np.float32))
    return ds, re.escape(victim.name)


def _epoch_never_set(tmp_path):
    return dataset(save_shop(tmp_path / "graph"), rank=0, world_size=2), "was never called"


@pytest.mark.parametrize("context", ["fork", "spawn"])
@pytest.mark.parametrize("case", [_changed_directory, _epoch_never_set])
def test_errors_come_at_the_first_batch_with_the_workers_traceback(tmp_path, case, context):
    ds, message = case(tmp_path)
    with pytest.raises(Exception, match=message) as caught:
        next(iter(loader(ds, 1, context)))
    assert "in DataLoader worker process 0" in str(caught.value)


def test_the_readme_training_loop_runs_as_shown(tmp_path):
    import subprocess
    import sys
    from pathlib import Path

    readme = (Path(__file__).parents[1] / "README.md").read_text()
    section = readme[readme.index("## Training with PyTorch") :]
    fence = "```python torch\n"
    block = section[section.index(fence) + len(fence) : section.index("\n```\n")]
    run = subprocess.run(
        [sys.executable, "-c", block], cwd=tmp_path, capture_output=True, text=True, check=False
    )
    assert run.returncode == 0, run.stderr[-3000:]
