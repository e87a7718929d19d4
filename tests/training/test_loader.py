"""Batches through torch's DataLoader: the same for any worker count and start method, handed
over without copies, errors in the worker's traceback."""

import copy
import os
import re
import shutil
import tempfile
import time
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np
import pytest
from helpers import script_path
from shop_graph import dataset, digest, save_shop

torch = pytest.importorskip("torch")
from torch.utils.data import DataLoader  # noqa: E402

pytestmark = [
    pytest.mark.torch,
    # On a machine with fewer cores than workers torch advises against so many; the batches
    # must still be the same.
    pytest.mark.filterwarnings("ignore:This DataLoader will create:UserWarning"),
]


def loader(ds, workers: int, context: str = "spawn", **options) -> DataLoader:
    return DataLoader(
        ds,
        batch_size=None,
        num_workers=workers,
        multiprocessing_context=context if workers else None,
        **options,
    )


@pytest.fixture
def own_shm(monkeypatch) -> Iterator[str]:
    """A shared-memory directory of this test's own (in /dev/shm, so a tmpfs as usual), so that
    buffers of other processes on the machine never count as this test's leftovers."""
    directory = tempfile.mkdtemp(prefix=".sorvane-test-", dir="/dev/shm")
    monkeypatch.setenv("SORVANE_SHM_DIR", directory)
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


def our_buffers(directory: str) -> set[str]:
    """The buffers' files, also one hidden while it is made."""
    return {name for name in os.listdir(directory) if name.lstrip(".").startswith("sorvane-")}


@pytest.mark.parametrize("context", ["fork", "spawn"])
@pytest.mark.parametrize("workers", [0, 1, 2, 4])
def test_batches_are_the_same_for_any_worker_count(shop, own_shm, context, workers):
    ds = dataset(shop, batch_size=4)
    expected = [digest(ds.batch(i)) for i in range(len(ds))]
    before = our_buffers(own_shm)
    # Every batch held at once: no buffer may be written again while a batch in it is alive.
    held = list(loader(ds, workers, context))
    assert [digest(b) for b in held] == expected
    assert [digest(b.to_torch()) for b in held] == expected
    del held
    assert our_buffers(own_shm) <= before  # nothing left in shared memory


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


def test_an_abandoned_epoch_leaves_no_buffer(shop, own_shm):
    before = our_buffers(own_shm)
    for i, batch in enumerate(loader(dataset(shop, batch_size=2), 2)):
        del batch
        if i == 3:
            break
    assert our_buffers(own_shm) <= before


class _SlowToPickle:
    """Takes a while to pickle, as anything does on a busy machine."""

    def __reduce__(self):
        time.sleep(0.02)
        return _SlowToPickle, ()


class _Collate:
    """``transform`` of each batch, sent with a value slow to pickle before it: torch's queue
    pickles in a thread of its own, which then lags behind the worker, already sampling the
    next batch, as it does on a busy machine."""

    def __init__(self, transform: Callable[[Any], Any]) -> None:
        self.transform = transform

    def __call__(self, batch):
        return _SlowToPickle(), self.transform(batch)


def _views_of(batch):
    return {"x": batch.x["user"], "seed": batch.seed}


def _replaced(batch):
    batch.x["user"] = batch.x["user"] * 2
    del batch.key["user"]
    return batch


def _deep_copy_changed(batch):
    copied = copy.deepcopy(batch)
    copied.x["user"][:] = -1
    return batch


def _with_a_copy(batch):
    return batch, copy.copy(batch)


def _content(value):
    if isinstance(value, tuple):
        return tuple(map(_content, value))
    if isinstance(value, dict):
        return {name: np.asarray(array).tobytes() for name, array in value.items()}
    return digest(value)


@pytest.mark.parametrize("context", ["fork", "spawn"])
@pytest.mark.parametrize(
    "transform",
    [copy.copy, copy.deepcopy, _views_of, _replaced, _deep_copy_changed, _with_a_copy],
    ids=["copy", "deepcopy", "views", "replaced field", "changed deep copy", "batch and copy"],
)
def test_what_a_collate_fn_makes_of_a_batch_arrives_as_made(shop, context, transform):
    ds = dataset(shop, batch_size=2)
    expected = [_content(transform(ds.batch(i))) for i in range(len(ds))]
    collate = _Collate(transform)
    got = [_content(made) for _, made in loader(ds, 1, context, collate_fn=collate)]
    assert got == expected


def test_to_torch_shares_memory_with_the_batch(shop):
    (batch,) = [b for i, b in enumerate(loader(dataset(shop), 1)) if i == 0]
    tensors = batch.to_torch()
    assert tensors.x["user"].dtype == torch.float32
    assert tensors.edge_index[("transaction", "user_id", "user")].dtype == torch.int64
    assert tensors.x["user"].shape == batch.x["user"].shape
    assert isinstance(tensors.key["user"], np.ndarray)  # string keys stay NumPy
    tensors.x["user"][0, 0] = -1.0
    assert batch.x["user"][0, 0] == -1.0
    # Each kind of model input in its dtype, named as in the graph, also across the worker.
    assert tensors.code["user"].dtype == torch.int64 and tensors.age["user"].dtype == torch.float32
    assert tensors.inputs["user"] == {
        "x": ["age", "score"],
        "code": ["plan"],
        "age": ["birthday", "signup"],
    }
    embedding = torch.nn.Embedding(len(shop.categories["user"]["plan"]) + 1, 2)  # + null
    assert embedding(tensors.code["user"][:, 0]).shape == (len(batch.node["user"]), 2)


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

    readme = (Path(__file__).parents[2] / "README.md").read_text()
    section = readme[readme.index("## Training with PyTorch") :]
    fence = "```python torch\n"
    block = section[section.index(fence) + len(fence) : section.index("\n```\n")]
    run = subprocess.run(
        [sys.executable, "-c", block], cwd=tmp_path, capture_output=True, text=True, check=False
    )
    assert run.returncode == 0, run.stderr[-3000:]


# A training script whose DataLoader workers find no room for their buffers: a warning that says
# what to do, and the batches arrive as they would in shared memory.
NO_ROOM_SCRIPT = """
import errno, os, sys, tempfile
sys.path[:0] = {tests!r}
from torch.utils.data import DataLoader
from shop_graph import dataset, digest, save_shop
import sorvane_data._batches.sharing as sharing

if {patched!r}:
    def no_room(fd, size):
        raise OSError(errno.ENOSPC, "No space left on device")
    sharing._reserve = no_room  # the forked workers inherit it
ds = dataset(save_shop(os.path.join(tempfile.mkdtemp(), "graph")), batch_size=4)
expected = [digest(ds.batch(i)) for i in range(len(ds))]
got = [digest(b) for b in DataLoader(ds, batch_size=None, num_workers=2,
                                      multiprocessing_context="fork")]
assert got == expected, "batches differ"
shm = os.environ["SORVANE_SHM_DIR"]
left = [n for n in os.listdir(shm) if n.startswith("sorvane-")] if os.path.isdir(shm) else []
assert not left, left
print("same batches")
"""


@pytest.mark.parametrize(
    ("shm", "warning", "count"),
    [
        # No room: the workers send the warning with a batch, and the training process gives
        # it once for both, with the size a buffer needed (the smallest, 1 MB and a header).
        ("tiny tmpfs", "no room in {tiny} (0.5 MB in all) for a batch buffer of 1.1 MB", 1),
        ("fallocate fails", "no room in {tiny} (", 1),
        # A directory that is no place for buffers: each worker says so.
        ("missing directory", "SORVANE_SHM_DIR is '{tiny}', which is not a directory", 2),
        # Root may write any directory by its access check, /proc too, which makes no files.
        ("procfs", "SORVANE_SHM_DIR is '{tiny}', which is not a directory this process may", 2),
    ],
)
def test_a_small_shared_memory_sends_batches_by_value_with_a_warning(tmp_path, shm, warning, count):
    import shutil
    import subprocess
    import sys
    from pathlib import Path

    tiny = Path("/proc") if shm == "procfs" else tmp_path / "shm"
    if shm not in ("missing directory", "procfs"):
        tiny.mkdir()
    script = NO_ROOM_SCRIPT.format(tests=script_path(__file__), patched=shm == "fallocate fails")
    command = [sys.executable, "-c", script]
    if shm == "tiny tmpfs":
        # Docker gives /dev/shm 64 MB; 512 kB is too small for even one buffer here. A mount
        # namespace of our own needs no root.
        unshare = shutil.which("unshare")
        probe = [unshare or "unshare", "--user", "--map-root-user", "--mount", "true"]
        if unshare is None or subprocess.run(probe, capture_output=True).returncode != 0:
            pytest.skip("no user namespaces here to mount a small tmpfs in")
        mount = f'mount -t tmpfs -o size=512k tmpfs {tiny} && exec "$@"'
        command = [*probe[:-1], "sh", "-c", mount, "sh", *command]
    environment = {**os.environ, "SORVANE_SHM_DIR": str(tiny)}
    run = subprocess.run(command, capture_output=True, text=True, env=environment, check=False)
    assert run.returncode == 0, run.stderr[-3000:]
    assert "same batches" in run.stdout
    warnings = [line for line in run.stderr.splitlines() if "SharedMemoryWarning" in line]
    assert len(warnings) == count, run.stderr
    assert warning.format(tiny=tiny) in warnings[0] and "SORVANE_SHM_DIR" in warnings[0]
    if shm not in ("missing directory", "procfs"):
        assert "docker run --shm-size" in warnings[0]


# A training loop that holds every batch under a low limit of open files: the training process
# keeps no descriptor per batch, and its worker, which keeps one per buffer, sends the batches by
# value once at its limit, with one warning.
FEW_FILES_SCRIPT = """
import os, resource, sys, tempfile
sys.path[:0] = {tests!r}
import numpy as np
from torch.utils.data import DataLoader
from shop_graph import NUM_USERS, dataset, digest, save_shop

ds = dataset(save_shop(os.path.join(tempfile.mkdtemp(), "graph")), batch_size=1,
             index=np.arange(150) % NUM_USERS, time=None, label=None)
expected = [digest(ds.batch(i)) for i in range(len(ds))]
limit = len(os.listdir("/proc/self/fd")) + 40
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
held = list(DataLoader(ds, batch_size=None, num_workers=1, multiprocessing_context="fork"))
assert [digest(b) for b in held] == expected, "batches differ"
print("same batches")
"""


def test_a_worker_at_its_limit_of_open_files_sends_batches_by_value(tmp_path):
    import subprocess
    import sys

    script = FEW_FILES_SCRIPT.format(tests=script_path(__file__))
    environment = {**os.environ, "SORVANE_SHM_DIR": str(tmp_path)}
    run = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=environment
    )
    assert run.returncode == 0, run.stderr[-3000:]
    assert "same batches" in run.stdout
    warnings = [line for line in run.stderr.splitlines() if "SharedMemoryWarning" in line]
    assert len(warnings) == 1, run.stderr
    assert "may open no more files" in warnings[0] and "ulimit -n" in warnings[0]
    assert not our_buffers(str(tmp_path))


class _KilledAtBatch2:
    """A dataset whose worker is killed (SIGKILL, as the OOM killer does) at batch 2, once the
    batch is in a shared buffer."""

    def __init__(self, ds) -> None:
        self.ds = ds

    def __len__(self) -> int:
        return len(self.ds)

    def __getitem__(self, i):
        batch = self.ds[i]  # in a buffer of its own that nobody has mapped yet
        if i == 2:
            import signal

            os.kill(os.getpid(), signal.SIGKILL)
        return batch


def test_buffers_of_a_killed_worker_are_removed_by_the_next_workers(shop, tmp_path, monkeypatch):
    monkeypatch.setenv("SORVANE_SHM_DIR", str(tmp_path))
    ds = dataset(shop, batch_size=4)
    killed = DataLoader(
        _KilledAtBatch2(ds),
        batch_size=None,
        num_workers=1,
        multiprocessing_context="fork",
        prefetch_factor=1,
    )
    held = []  # so the worker makes a new buffer for batch 2
    with pytest.raises(RuntimeError, match=r"killed by signal|exited unexpectedly"):
        for batch in killed:
            held.append(batch)
    left = {p.name for p in tmp_path.iterdir()}
    assert left  # the killed worker could not unlink its buffers
    assert [digest(b) for b in loader(ds, 1, "spawn")] == [
        digest(ds.batch(i)) for i in range(len(ds))
    ]
    assert not left & {p.name for p in tmp_path.iterdir()}


# A buffer being made has a hidden name until its maker has locked it.
@pytest.mark.parametrize("prefix", ["", "."], ids=["made", "being made"])
def test_a_buffer_whose_maker_still_holds_it_is_kept(shop, tmp_path, monkeypatch, prefix):
    """A pid that is gone here may be a live process of another pid namespace sharing the
    directory (containers that share /dev/shm): its buffer goes only once nothing holds it."""
    import fcntl
    import subprocess
    import sys

    monkeypatch.setenv("SORVANE_SHM_DIR", str(tmp_path))
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()  # a pid no process here has
    held, abandoned = (tmp_path / f"{prefix}sorvane-{gone.pid}-{slot}-0000abcd" for slot in (0, 1))
    held.write_bytes(b"\0" * 4096)
    abandoned.write_bytes(b"\0" * 4096)
    with open(held, "rb") as maker:
        fcntl.flock(maker, fcntl.LOCK_SH)  # as its maker holds it while it lives
        ds = dataset(shop, batch_size=4)
        assert [digest(b) for b in loader(ds, 1, "spawn")] == [
            digest(ds.batch(i)) for i in range(len(ds))
        ]
        assert held.exists() and not abandoned.exists()


# Each scenario runs as a script of its own, its buffers in a directory of the test's; its
# workers write their pids down, so that the files they leave there or in /dev/shm after the
# script ends are what a user would find.
SCENARIO = """
import gc, os, signal, sys, tempfile
sys.path[:0] = {tests!r}
from torch.utils.data import DataLoader
from shop_graph import dataset, save_shop
import sorvane_data as sd

graph = save_shop(os.path.join(tempfile.mkdtemp(), "graph"))
ds = dataset(graph, batch_size=2)
shm = os.environ["SORVANE_SHM_DIR"]


class Failing:
    def __init__(self, ds, at, fail):
        self.ds, self.at, self.fail = ds, at, fail

    def __len__(self):
        return len(self.ds)

    def __getitem__(self, i):
        batch = self.ds[i]  # in a buffer of its own that nobody has mapped yet
        if i == self.at:
            self.fail()
        return batch


def cannot_pack():
    raise ValueError("a label it cannot pack")


def killed():
    os.kill(os.getpid(), signal.SIGKILL)


def note_worker(_):
    with open("workers", "a") as file:
        file.write(f"{{os.getpid()}}\\n")


def ours():
    pids = open("workers").read().split()
    names = [n for d in {{shm, "/dev/shm"}} for n in os.listdir(d)
             if n.lstrip(".").startswith("sorvane-")]
    return [n for n in names if n.split("-")[1] in pids]


def load(data, **options):
    return DataLoader(data, batch_size=None, num_workers=2, multiprocessing_context="fork",
                      worker_init_fn=note_worker, **options)


{body}
"""

FAILING = """
try:
    held = list(load(Failing(ds, {at}, {fail})))
except {error} as error:
    print(error)
"""
WORKER_RAISES = FAILING.format(at=6, fail="cannot_pack", error="ValueError")
KILLED_AT_FIRST_BATCH = FAILING.format(at=1, fail="killed", error="RuntimeError")

LIVE_ITERATOR_AT_EXIT = """
it = iter(load(ds))
next(it)
print("exits with a live iterator")
"""

CONVERTED_IN_THE_WORKER = """
most = 0
for batch in load(dataset(graph, batch_size=1), collate_fn=sd.Batch.to_torch):
    del batch
    most = max(most, len(ours()))
print("at most 4 files" if most <= 4 else f"{most} files")  # fewer when the workers lag
"""

UNMAPPED_AFTER_THE_EPOCH = """
loader = load(ds)
for batch in loader:
    pass
del batch, loader
gc.collect()
print(sum("/sorvane-" in line for line in open("/proc/self/maps")), "mapped")
"""

# A worker ended while it makes a buffer (its file still under its hidden name): by SIGTERM,
# as the DataLoader ends its workers, it removes the file itself; killed, the next workers do.
ENDED_MAKING_A_BUFFER = """
import sorvane_data._batches.sharing as sharing
reserve = sharing._reserve
def ended(fd, size):
    os.kill(os.getpid(), signal.{signal})
    reserve(fd, size)
sharing._reserve = ended  # the forked workers inherit it
try:
    list(load(ds))
except RuntimeError as error:
    print(error)
sharing._reserve = reserve
{then}
"""
TERMINATED_MAKING_A_BUFFER = ENDED_MAKING_A_BUFFER.format(signal="SIGTERM", then="")
KILLED_MAKING_A_BUFFER = ENDED_MAKING_A_BUFFER.format(signal="SIGKILL", then="list(load(ds))")

# The loop's variable holds the last batch after the loader is gone: its buffer stays mapped,
# and the other buffers of the exited workers do not.
LAST_BATCH_HELD = """
def mapped():
    return sum("/sorvane-" in line for line in open("/proc/self/maps"))

loader = load(dataset(graph, batch_size=1))
for batch in loader:
    pass
del loader
gc.collect()
held = mapped()
del batch
print(held, "then", mapped(), "mapped")
"""

REMOVED_FROM_OUTSIDE = """
for name in os.listdir(shm):
    os.unlink(os.path.join(shm, name))  # what a cleaner of /dev/shm might do
try:
    for batch in load(Failing(ds, 0, lambda: [os.unlink(os.path.join(shm, n))
                                               for n in os.listdir(shm)])):
        pass
except FileNotFoundError as error:
    print(error)
"""


@pytest.mark.parametrize(
    ("body", "output"),
    [
        (WORKER_RAISES, "ValueError: a label it cannot pack"),
        (LIVE_ITERATOR_AT_EXIT, "exits with a live iterator"),
        (KILLED_AT_FIRST_BATCH, "DataLoader worker (pid"),
        # Two workers, each with the buffers of the batches in flight: a bounded number.
        (CONVERTED_IN_THE_WORKER, "at most 4 files"),
        (UNMAPPED_AFTER_THE_EPOCH, "0 mapped"),
        (LAST_BATCH_HELD, "1 then 0 mapped"),
        (REMOVED_FROM_OUTSIDE, "was removed from {shm} before this process could map it"),
        (TERMINATED_MAKING_A_BUFFER, "exited unexpectedly"),
        (KILLED_MAKING_A_BUFFER, "exited unexpectedly"),
    ],
    ids=[
        "worker raises",
        "live iterator",
        "killed",
        "to_torch in worker",
        "unmapped",
        "last batch held",
        "removed",
        "terminated making a buffer",
        "killed making a buffer",
    ],
)
def test_no_buffer_outlives_its_use(tmp_path, body, output):
    import subprocess
    import sys

    shm = tmp_path / "shm"
    shm.mkdir()
    script = SCENARIO.format(tests=script_path(__file__), body=body)
    environment = {**os.environ, "SORVANE_SHM_DIR": str(shm)}
    run = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        env=environment,
        cwd=tmp_path,
    )
    assert output.format(shm=shm) in run.stdout, run.stderr[-3000:]
    assert "Traceback" not in run.stderr, run.stderr[-3000:]
    workers = (tmp_path / "workers").read_text().split()
    assert len(workers) >= 2
    names = [n for d in {str(shm), "/dev/shm"} for n in our_buffers(d)]
    assert [n for n in names if n.split("-")[1] in workers] == []


def test_pin_memory_gives_the_batch_as_pinned_tensors(shop, monkeypatch):
    # No accelerator here: a pinned tensor is a copy, as pin_memory makes one.
    monkeypatch.setattr(torch.Tensor, "pin_memory", lambda t: t.clone())
    (batch,) = [b for i, b in enumerate(loader(dataset(shop), 1)) if i == 0]
    pinned = batch.pin_memory()
    assert isinstance(pinned.x["user"], torch.Tensor)
    assert torch.equal(pinned.x["user"], torch.from_numpy(batch.x["user"]))
    assert isinstance(pinned.key["user"], np.ndarray)  # string keys stay NumPy
