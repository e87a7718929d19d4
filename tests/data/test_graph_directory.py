"""The graph directory: save and open give the same graph, mapped read-only; an opened graph
pickles as its path; every damaged file is an error naming it; verify() finds changed content."""

import json
import multiprocessing
import os
import pickle
import re
import sys
import threading
import traceback
import zlib
from pathlib import Path

import numpy as np
import pytest
import sorvane
from helpers import as_lists, i64, script_path

import sorvane_data as sd


@pytest.fixture
def two_users_one_visit_each():
    """Users "a" and "b" (string keys), each with one visit; a feature per user."""
    db = sd.Database(time_unit="ms")
    users = {"id": np.array(["a", "b"]), "signup": np.array([5, 7]), "score": [0.5, 1.5]}
    db.add_table("user", users, primary_key="id", time_column="signup", features=["score"])
    db.add_table(
        "visit",
        {"user": ["b", "a"], "at": [20, 30]},
        foreign_keys={"user": "user"},
        time_column="at",
    )
    return db.build_graph()


@pytest.fixture
def saved(two_users_one_visit_each, tmp_path):
    directory = tmp_path / "graph"
    two_users_one_visit_each.save(directory)
    return directory


def manifest(directory: Path) -> dict:
    return json.loads((directory / "manifest.json").read_text())


def file_of(directory: Path, kind: str, name: str) -> Path:
    (entry,) = [e for e in manifest(directory)["arrays"] if (e["kind"], e["name"]) == (kind, name)]
    return directory / entry["file"]


def arrays(graph: sd.Graph) -> dict:
    parts = {
        "colptr": graph.colptr,
        "row": graph.row,
        "node_time": graph.node_time,
        "features": graph.features,
    }
    return {(kind, k): v.tolist() for kind, part in parts.items() for k, v in part.items()}


ROW = "visit__user__user"


def test_round_trip(two_users_one_visit_each, saved):
    graph = sd.open(saved)
    assert graph.path == str(saved)
    for attribute in (
        "node_types",
        "edge_types",
        "num_nodes",
        "feature_names",
        "time_unit",
        "dropped",
    ):
        assert getattr(graph, attribute) == getattr(two_users_one_visit_each, attribute)
    assert arrays(graph) == arrays(two_users_one_visit_each)
    graph.verify()
    assert graph.index_of("user", ["b"]).tolist() == [1]
    assert graph.key_of("user", [0]).tolist() == ["a"]
    assert graph.to_time(np.datetime64("1970-01-01T00:00:01")).tolist() == [1000]
    graph.verify()
    request = ({ROW: i64(1), "user__rev_user__visit": i64(0)}, {}, "user", i64(0, 1), i64(40, 40))
    assert as_lists(graph.sampler(seed=3).sample(*request)) == as_lists(
        two_users_one_visit_each.sampler(seed=3).sample(*request)
    )
    # Mapped, not read: the arrays are read-only views of the files, and show what the files
    # hold now.
    assert not graph.row[ROW].flags.writeable
    with open(file_of(saved, "row", ROW), "r+b") as file:
        file.seek(-8, 2)
        file.write(np.int64(7).tobytes())
    assert graph.row[ROW].tolist() == [1, 7]


def test_pickles_as_its_path(saved, two_users_one_visit_each):
    graph = sd.open(saved)
    data = pickle.dumps(graph)
    assert len(data) < 300  # the path and a reference to the function that reopens it
    again = pickle.loads(data)
    assert again.path == graph.path and arrays(again) == arrays(graph)
    with pytest.raises(TypeError, match=re.escape("a Graph in memory does not pickle; save it")):
        pickle.dumps(two_users_one_visit_each)


def test_save_replaces_an_earlier_graph_and_refuses_other_directories(saved, tmp_path):
    db = sd.Database()
    db.add_table("item", {"n": [1, 2, 3]})
    smaller = db.build_graph().save(saved)
    assert smaller.node_types == ["item"]
    listed = {e["file"] for e in manifest(saved)["arrays"]} | {"manifest.json"}
    assert {p.name for p in saved.iterdir()} == listed  # the earlier graph's files are gone
    other = tmp_path / "other"
    other.mkdir()
    (other / "notes.txt").write_text("mine")
    with pytest.raises(FileExistsError, match="is not empty and holds no graph"):
        db.build_graph().save(other)
    assert (other / "notes.txt").read_text() == "mine"


def test_type_names_stay_inside_the_directory(tmp_path):
    db = sd.Database()
    db.add_table("../../escape", {"x": [1, 2]}, features=["x"])
    directory = tmp_path / "inside" / "graph"
    opened = db.build_graph().save(directory)
    assert opened.features["../../escape"].tolist() == [[1.0], [2.0]]
    assert {p.parent for p in tmp_path.rglob("*.npy")} == {directory}


def truncate(path: Path) -> None:
    path.write_bytes(path.read_bytes()[:-8])


def append(path: Path) -> None:
    path.write_bytes(path.read_bytes() + b"\0" * 8)


def as_int32(path: Path) -> None:
    np.save(path, np.load(path).astype(np.int32))


def longer(path: Path) -> None:
    np.save(path, np.append(np.load(path), 0))


def not_npy(path: Path) -> None:
    path.write_bytes(b"not an array at all")


def link_to_environment(path: Path) -> None:
    path.unlink()
    path.symlink_to("/proc/self/environ")  # its bytes must not reach the error text


def fifo(path: Path) -> None:
    path.unlink()
    os.mkfifo(path)  # opening it would wait for a writer forever


def flipped_header_byte(path: Path) -> None:
    data = bytearray(path.read_bytes())
    data[20] ^= 0x40  # inside the dtype's quotes: NumPy's header parser fails on it
    path.write_bytes(bytes(data))


def bell_in_header(path: Path) -> None:
    data = bytearray(path.read_bytes())
    data[10] = 0x07  # a control character: Python's tokenizer names it, not the file
    path.write_bytes(bytes(data))


@pytest.mark.parametrize(
    ("damage", "error", "message"),
    [
        (Path.unlink, FileNotFoundError, "is missing from the graph directory"),
        (truncate, sd.GraphFileError, "is truncated: "),
        (append, sd.GraphFileError, "is longer than its array: "),
        (as_int32, sd.GraphFileError, "holds int32 of shape (2,), but the manifest says int64"),
        (
            longer,
            sd.GraphFileError,
            "holds int64 of shape (3,), but the manifest says int64 of shape (2,)",
        ),
        (not_npy, sd.GraphFileError, "is not a .npy file"),
        (link_to_environment, sd.GraphFileError, "is a symbolic link; a graph directory is read"),
        (fifo, sd.GraphFileError, "is not a regular file; a graph directory is read from its"),
        (flipped_header_byte, sd.GraphFileError, "is not a .npy file: its header is damaged"),
        (
            bell_in_header,
            sd.GraphFileError,
            "is not a .npy file: its header is damaged: it does not read as the dtype and shape "
            "np.save writes",
        ),
    ],
    ids=[
        "missing",
        "truncated",
        "longer",
        "dtype",
        "shape",
        "not .npy",
        "link",
        "fifo",
        "header",
        "control character in the header",
    ],
)
def test_damaged_file_is_named(saved, damage, error, message):
    path = file_of(saved, "row", ROW)
    damage(path)
    with pytest.raises(error, match=re.escape(str(path))) as raised:
        sd.open(saved)
    assert message in str(raised.value)
    assert "PATH=" not in str(raised.value) and "U+" not in str(raised.value)


def edit_manifest(directory: Path, change, resealed: bool = True) -> None:
    """Applies ``change`` to the manifest; ``resealed`` writes the checksum of the new content,
    as a tool that rewrites manifests on purpose would, so only the content's own checks fail."""
    data = manifest(directory)
    change(data)
    if resealed:
        content = {k: v for k, v in data.items() if k != "crc32"}
        canonical = json.dumps(content, sort_keys=True, ensure_ascii=False, separators=(",", ":"))
        data["crc32"] = zlib.crc32(canonical.encode())
    (directory / "manifest.json").write_text(json.dumps(data))


def count_of_users(data: dict) -> None:
    data["num_nodes"]["user"] = 3


def outside_file(data: dict) -> None:
    data["arrays"][0]["file"] = "../secret.npy"


def without_row(data: dict) -> None:
    data["arrays"] = [e for e in data["arrays"] if e["kind"] != "row" or e["name"] != ROW]


def time_unit_in_seconds(data: dict) -> None:
    data["time_unit"] = "s"  # saved in ms


EDITED = "differs from the checksum it was saved with: it was edited or damaged since"


@pytest.mark.parametrize(
    ("change", "resealed", "message"),
    [
        (count_of_users, True, "the features array of 'user' has 2 entries, expected 3"),
        (outside_file, True, "names the file '../secret.npy', outside the graph"),
        (without_row, True, f"lists no row array for '{ROW}'"),
        (lambda data: data.update(version=99), True, "has version 99; this sorvane_data reads"),
        (lambda data: data.pop("time_unit"), True, "is damaged: KeyError('time_unit')"),
        (time_unit_in_seconds, False, EDITED),
        (count_of_users, False, EDITED),
    ],
    ids=[
        "node count",
        "file outside",
        "array missing",
        "version",
        "key missing",
        "time unit",
        "edited count",
    ],
)
def test_damaged_manifest_is_named(saved, change, resealed, message):
    edit_manifest(saved, change, resealed)
    with pytest.raises(sd.GraphFileError, match=re.escape(str(saved / "manifest.json"))) as raised:
        sd.open(saved)
    assert message in str(raised.value)


def test_a_file_and_its_manifest_entry_edited_together_are_refused(saved):
    # Same bytes, another dtype: the content's checksum still matches, the manifest's does not.
    path = file_of(saved, "node_time", "visit")
    np.save(path, np.load(path).view(np.uint64))

    def unsigned(data: dict) -> None:
        for entry in data["arrays"]:
            if entry["file"] == path.name:
                entry["dtype"] = "<u8"

    edit_manifest(saved, unsigned, resealed=False)
    with pytest.raises(sd.GraphFileError, match=re.escape(EDITED)):
        sd.open(saved).verify()


def test_no_manifest(saved, tmp_path):
    (saved / "manifest.json").write_text("{not json")
    with pytest.raises(sd.GraphFileError, match="is not a graph manifest"):
        sd.open(saved)
    (saved / "manifest.json").unlink()
    with pytest.raises(FileNotFoundError, match="holds no saved graph"):
        sd.open(saved)
    with pytest.raises(FileNotFoundError, match="no graph directory"):
        sd.open(tmp_path / "nowhere")


def test_verify_finds_changed_content(saved):
    path = file_of(saved, "node_time", "visit")
    data = bytearray(path.read_bytes())
    data[-8] ^= 1  # the last visit's time, 30 ms, becomes 31: the size and header stay right
    path.write_bytes(bytes(data))
    graph = sd.open(saved)
    with pytest.raises(sd.GraphFileError, match="content differs from the checksum"):
        graph.verify()


def test_verify_checks_the_graph_in_memory_too(two_users_one_visit_each):
    graph = two_users_one_visit_each
    graph.row[ROW] = i64(1, 7)
    with pytest.raises(ValueError, match=re.escape("holds row[1] = 7, not in [0, 2)")):
        graph.verify()


def visits_at(time: int) -> sd.Graph:
    """Two users with one visit each, all at ``time``: graphs of one shape, told apart by time."""
    db = sd.Database()
    db.add_table("user", {"id": [1, 2], "t": [time, time]}, primary_key="id", time_column="t")
    db.add_table(
        "visit", {"user": [2, 1], "t": [time, time]}, foreign_keys={"user": "user"}, time_column="t"
    )
    return db.build_graph()


def times_of(graph: sd.Graph) -> set[int]:
    return {int(t) for times in graph.node_time.values() for t in times}


def hidden_siblings(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.parent.iterdir() if p.name.startswith("."))


def test_saving_over_a_graph_replaces_it_whole_and_an_opened_graph_keeps_its_own(tmp_path):
    directory = tmp_path / "graph"
    first = visits_at(1).save(directory)
    second = visits_at(2).save(directory)
    assert times_of(first) == {1} and times_of(second) == {2}
    first.verify()  # against the manifest it was opened from
    assert times_of(sd.open(directory)) == {2}
    assert hidden_siblings(directory) == []
    with pytest.raises(sd.GraphFileError, match="it was saved over since"):
        pickle.loads(pickle.dumps(first))
    assert times_of(pickle.loads(pickle.dumps(second))) == {2}


def test_a_save_cut_short_leaves_the_earlier_graph(tmp_path, monkeypatch):
    import sorvane_data._graph.writer as writer_module

    directory = tmp_path / "graph"
    visits_at(1).save(directory)
    calls = []

    def failing(array, crc=0):
        calls.append(1)
        if len(calls) == 3:
            raise OSError(28, "No space left on device")
        return zlib.crc32(array.tobytes(), crc)

    monkeypatch.setattr(writer_module, "checksum", failing)
    with pytest.raises(OSError, match="No space left"):
        visits_at(2).save(directory)
    monkeypatch.undo()
    graph = sd.open(directory)
    graph.verify()
    assert times_of(graph) == {1}
    assert hidden_siblings(directory) == []


@pytest.mark.parametrize("in_place", [False, True])
def test_a_save_killed_midway_leaves_the_earlier_graph_and_the_next_save_cleans_up(
    tmp_path, monkeypatch, in_place
):
    if in_place:
        monkeypatch.setattr(os.path, "ismount", lambda path: Path(path).name == "graph")
    directory = tmp_path / "graph"
    visits_at(1).save(directory)
    context = multiprocessing.get_context("fork")
    child = context.Process(target=killed_while_saving, args=(directory,))
    child.start()
    child.join()
    assert child.exitcode == 9
    if in_place:  # its half-written staging directory, inside the one it saves into
        (left,) = [p.name for p in directory.iterdir() if p.name.startswith(".")]
        assert left.startswith(".saving-")
    else:  # a hidden sibling
        assert len(hidden_siblings(directory)) == 1
    assert times_of(sd.open(directory)) == {1}
    visits_at(3).save(directory)
    assert times_of(sd.open(directory)) == {3}
    assert hidden_siblings(directory) == []
    listed = {e["file"] for e in manifest(directory)["arrays"]} | {"manifest.json"}
    assert {p.name for p in directory.iterdir()} == listed


def killed_while_saving(directory: Path) -> None:
    import sorvane_data._graph.writer as writer_module

    writer_module.checksum = lambda *args: os._exit(9)
    visits_at(2).save(directory)


def test_opening_while_another_thread_saves_gives_one_whole_graph(tmp_path):
    directory = tmp_path / "graph"
    graphs = [visits_at(1), visits_at(2)]
    graphs[0].save(directory)
    done = threading.Event()

    def save_alternately() -> None:
        for i in range(40):
            graphs[i % 2].save(directory)
        done.set()

    saver = threading.Thread(target=save_alternately)
    saver.start()
    seen = []
    while not seen or not done.is_set():
        graph = sd.open(directory)
        graph.verify()
        seen.append(times_of(graph))
    saver.join()
    assert all(times in ({1}, {2}) for times in seen)


def test_two_processes_saving_to_one_directory_both_succeed_and_one_graph_wins(tmp_path):
    directory = tmp_path / "graph"
    visits_at(0).save(directory)
    context = multiprocessing.get_context("fork")
    for _ in range(8):
        savers = [context.Process(target=save_quietly, args=(t, directory)) for t in (1, 2)]
        for saver in savers:
            saver.start()
        for saver in savers:
            saver.join()
        assert [saver.exitcode for saver in savers] == [0, 0]
        graph = sd.open(directory)
        graph.verify()
        assert times_of(graph) in ({1}, {2})
        assert hidden_siblings(directory) == []


def save_quietly(time: int, directory: Path) -> None:
    try:
        visits_at(time).save(directory)
    except BaseException:
        exit_telling_why()


def exit_telling_why() -> None:
    # A forked child that fails says why on its stderr, which pytest shows with the failure:
    # its exit code alone says nothing.
    traceback.print_exc(file=sys.stderr)
    sys.stderr.flush()
    os._exit(1)


SAVE_TWICE = """
import sys
sys.path[:0] = {tests!r}
from test_graph_directory import times_of, visits_at
import sorvane_data as sd
visits_at(1).save({directory!r})
print(sorted(times_of(visits_at(2).save({directory!r}))), sorted(times_of(sd.open({directory!r}))))
"""


def test_a_mount_point_is_saved_into_in_place(tmp_path):
    # A container's volume: the directory itself cannot be renamed. A mount namespace of our
    # own needs no root.
    import shutil
    import subprocess
    import sys

    unshare = shutil.which("unshare")
    probe = [unshare or "unshare", "--user", "--map-root-user", "--mount", "true"]
    if unshare is None or subprocess.run(probe, capture_output=True).returncode != 0:
        pytest.skip("no user namespaces here to mount a directory in")
    volume = tmp_path / "volume"
    volume.mkdir()
    script = SAVE_TWICE.format(tests=script_path(__file__), directory=str(volume))
    mount = f'mount -t tmpfs tmpfs {volume} && exec "$@"'
    command = [*probe[:-1], "sh", "-c", mount, "sh", sys.executable, "-c", script]
    run = subprocess.run(command, capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["[2]", "[2]"]


def test_a_directory_of_the_first_version_with_unicode_keys_opens(saved, two_users_one_visit_each):
    # Version 1 kept string keys as one fixed-width unicode array.
    data = manifest(saved)
    entries = [e for e in data["arrays"] if e["kind"] != "key_offsets"]
    (keys,) = [e for e in entries if e["kind"] == "keys"]
    unicode_keys = np.array(["a", "b"])
    np.save(saved / keys["file"], unicode_keys)
    keys.update(dtype=unicode_keys.dtype.str, shape=[2], crc32=zlib.crc32(unicode_keys.tobytes()))
    data.update(version=1, arrays=entries)
    (saved / "manifest.json").write_text(json.dumps(data))
    graph = sd.open(saved)
    assert graph.index_of("user", ["b", "a"]).tolist() == [1, 0]
    assert graph.key_of("user", [1]).tolist() == ["b"]
    assert arrays(graph) == arrays(two_users_one_visit_each)
    graph.verify()


def test_ranks_saving_one_graph_to_one_path_all_open_it(tmp_path):
    # The script users write first: every rank builds the same graph and saves it to one
    # shared path, then its workers reopen the directory that whichever save came last left.
    directory = tmp_path / "graph"
    context = multiprocessing.get_context("fork")
    barrier = context.Barrier(4)
    ranks = [context.Process(target=save_then_reopen, args=(directory, barrier)) for _ in range(4)]
    for rank in ranks:
        rank.start()
    for rank in ranks:
        rank.join()
    assert [rank.exitcode for rank in ranks] == [0, 0, 0, 0]
    assert hidden_siblings(directory) == []


def save_then_reopen(directory: Path, barrier) -> None:
    try:
        graph = visits_at(1).save(directory)
        # Every save done: the directory holds the last one's files. The timeout ends the
        # others when one rank has failed, so the test fails rather than waits for ever.
        barrier.wait(timeout=120)
        again = pickle.loads(pickle.dumps(graph))
        again.verify()
        assert times_of(again) == {1}
    except BaseException:
        exit_telling_why()


def test_the_graph_id_is_its_content(tmp_path):
    ids = [
        visits_at(t).save(tmp_path / name).graph_id for t, name in ((1, "a"), (1, "b"), (2, "c"))
    ]
    assert ids[0] == ids[1] != ids[2]
    first = sd.open(tmp_path / "a")
    visits_at(1).save(tmp_path / "a")  # saved over by an identical graph: still the same graph
    assert times_of(pickle.loads(pickle.dumps(first))) == {1}


@pytest.fixture
def saved_in_place(monkeypatch):
    """Directories named "graph" are mount points (a container's volume), which cannot be
    renamed: saves go in place."""
    monkeypatch.setattr(os.path, "ismount", lambda path: Path(path).name == "graph")


def test_opens_during_a_save_in_place_read_one_whole_graph(tmp_path, saved_in_place, monkeypatch):
    directory = tmp_path / "graph"
    first = visits_at(1).save(directory)
    seen, reopened = [], []

    def open_now() -> None:
        graph = sd.open(directory)
        graph.verify()
        seen.append(times_of(graph))
        try:
            reopened.append(times_of(pickle.loads(pickle.dumps(first))))
        except sd.GraphFileError as error:
            assert "it was saved over since" in str(error)
            reopened.append("saved over")

    def hooked(original):
        def call(*args, **kwargs):
            result = original(*args, **kwargs)
            open_now()  # after every file a save in place moves in or removes
            return result

        return call

    monkeypatch.setattr(os, "replace", hooked(os.replace))
    monkeypatch.setattr(os, "unlink", hooked(os.unlink))
    visits_at(2).save(directory)
    monkeypatch.undo()
    assert (
        seen[0] == {1}
        and seen[-1] == {2}
        and set(map(frozenset, seen))
        == {
            frozenset({1}),
            frozenset({2}),
        }
    )
    assert reopened[0] == {1} and reopened[-1] == "saved over"
    assert {str(r) for r in reopened} == {"{1}", "saved over"}
    assert times_of(sd.open(directory)) == {2} and first.node_time  # the first still reads


@pytest.mark.parametrize("in_place", [False, True])
def test_a_users_tmp_file_stays_and_the_save_refuses_naming_it(tmp_path, monkeypatch, in_place):
    if in_place:
        monkeypatch.setattr(os.path, "ismount", lambda path: Path(path).name == "graph")
    directory = tmp_path / "graph"
    visits_at(1).save(directory)
    (directory / "notes.tmp").write_text("mine")
    with pytest.raises(FileExistsError, match=r"holds files of no graph \(notes\.tmp\)"):
        visits_at(2).save(directory)
    assert (directory / "notes.tmp").read_text() == "mine"
    assert times_of(sd.open(directory)) == {1}


@pytest.mark.parametrize("target_exists", [True, False])
def test_a_save_through_a_symbolic_link_goes_into_its_target(tmp_path, target_exists):
    target, link = tmp_path / "volume" / "graph", tmp_path / "graph"
    target.parent.mkdir()
    if target_exists:
        visits_at(1).save(target)
    link.symlink_to(target, target_is_directory=True)
    saved = visits_at(2).save(link)
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert times_of(saved) == times_of(sd.open(target)) == {2}
    assert hidden_siblings(link) == [] and hidden_siblings(target) == []


FORMAT_DOC = Path(__file__).resolve().parents[2] / "docs" / "graph-directory.md"


def test_the_format_document_says_how_ids_and_checksums_are_made(saved, tmp_path, monkeypatch):
    import hashlib

    (block,) = re.findall(r"^```python\n(.*?)^```$", FORMAT_DOC.read_text(), re.S | re.M)
    monkeypatch.chdir(tmp_path)
    exec(compile(block, str(FORMAT_DOC), "exec"), {})
    assert sd.open(tmp_path / "graph").num_nodes == {"user": 2, "visit": 2}

    data = manifest(saved)

    def canonical(obj) -> bytes:
        return json.dumps(obj, sort_keys=True, ensure_ascii=False, separators=(",", ":")).encode()

    without = {k: v for k, v in data.items() if k != "crc32"}
    assert zlib.crc32(canonical(without)) == data["crc32"]
    entries = [{k: v for k, v in e.items() if k != "file"} for e in data["arrays"]]
    content = {k: v for k, v in without.items() if k != "id"} | {"arrays": entries}
    assert hashlib.sha256(canonical(content)).hexdigest()[:16] == data["id"]
    for entry in data["arrays"]:
        array = np.load(saved / entry["file"])
        assert zlib.crc32(array.tobytes()) == entry["crc32"]
        assert entry["file"].endswith(f".{data['id']}.npy")


def test_a_graph_written_in_chunks_is_the_graph_saved_whole(two_users_one_visit_each, tmp_path):
    whole = two_users_one_visit_each.save(tmp_path / "whole")
    with sd.GraphWriter(tmp_path / "chunks") as out:
        # In reverse: the manifest lists the arrays in its own order, so the id is the same.
        for entry in reversed(manifest(tmp_path / "whole")["arrays"]):
            array = np.load(tmp_path / "whole" / entry["file"])
            writer = out.begin(entry["kind"], entry["name"], array.dtype, array.shape[1:])
            for start in range(0, max(len(array), 1), 1):  # one row per chunk, or none
                writer.append(array[start : start + 1])
            writer.seal()
        kept = (
            "time_unit",
            "node_types",
            "edge_types",
            "num_nodes",
            "feature_names",
            "time_columns",
            "zoned",
            "features64_names",
            "identity_colptr",
        )
        graph = out.seal(**{name: getattr(whole, name) for name in kept})
    graph.verify()
    assert graph.graph_id == whole.graph_id and arrays(graph) == arrays(whole)


def test_a_graph_writer_refuses_what_would_not_open_and_leaves_the_earlier_graph(tmp_path):
    directory = tmp_path / "graph"
    visits_at(1).save(directory)
    description = {
        "time_unit": "s",
        "node_types": ["user"],
        "edge_types": [],
        "num_nodes": {"user": 3},
    }
    out = sd.GraphWriter(directory)
    with pytest.raises(ValueError, match=r"is no kind of graph array; the kinds are colptr, row"):
        out.begin("weights", "user", np.float32)
    writer = out.begin("features", "user", np.float32, (2,))
    with pytest.raises(ValueError, match=r"a chunk of float64 \(3, 2\) for an array of float32"):
        writer.append(np.zeros((3, 2)))
    writer.append(np.zeros((2, 2), np.float32))  # two rows for three nodes
    writer.seal()
    with pytest.raises(
        sd.GraphFileError,
        match=re.escape(f"{directory}/manifest.json: the features array of 'user' has 2 entries"),
    ):
        out.seal(**description, feature_names={"user": ["a", "b"]})
    assert times_of(sd.open(directory)) == {1} and hidden_siblings(directory) == []
    unsealed = pytest.raises(RuntimeError, match=r"arrays begun and never sealed: features 'user'")
    with unsealed, sd.GraphWriter(directory) as out:
        out.begin("features", "user", np.float32)
        out.seal(**description)
    assert times_of(sd.open(directory)) == {1} and hidden_siblings(directory) == []


def test_identical_arrays_are_stored_once_and_open_as_each(tmp_path):
    # Users and shops of the same keys and features: one file of features, one of keys.
    db = sd.Database()
    db.add_table("user", {"id": [7, 8]}, primary_key="id", features=["id"])
    db.add_table("shop", {"id": [7, 8]}, primary_key="id", features=["id"])
    visits = {"user": [8, 7], "shop": [8, 8], "at": [5, 6]}
    db.add_table("visit", visits, foreign_keys={"user": "user", "shop": "shop"}, time_column="at")
    built = db.build_graph()
    graph = built.save(tmp_path / "graph")
    entries = {(e["kind"], e["name"]): e["file"] for e in manifest(tmp_path / "graph")["arrays"]}
    for kind in ("features", "keys"):
        assert entries[kind, "shop"] == entries[kind, "user"]
    assert {p.name for p in (tmp_path / "graph").iterdir()} == {*entries.values(), "manifest.json"}
    graph.verify()
    assert arrays(graph) == arrays(built)
    assert graph.features["shop"].tolist() == [[7.0], [8.0]]


@pytest.fixture
def visits_of_users_and_shops():
    """Two visits, each of a user and a shop: both reverse edge types have the colptr 0, 1, 2."""
    db = sd.Database()
    db.add_table("user", {"id": [7, 8]}, primary_key="id")
    db.add_table("shop", {"id": [1, 2, 3]}, primary_key="id")
    visits = {"user": [8, 7], "shop": [3, 3], "at": [5, 6]}
    db.add_table("visit", visits, foreign_keys={"user": "user", "shop": "shop"}, time_column="at")
    return db.build_graph()


IDENTITIES = ["user__rev_user__visit", "shop__rev_shop__visit"]


def test_identity_colptrs_are_not_stored_and_open_as_the_identity(
    visits_of_users_and_shops, tmp_path
):
    built = visits_of_users_and_shops
    assert built.identity_colptr == IDENTITIES
    graph = built.save(tmp_path / "graph")
    listed = {(e["kind"], e["name"]) for e in manifest(tmp_path / "graph")["arrays"]}
    assert listed.isdisjoint({("colptr", key) for key in IDENTITIES})
    assert ("colptr", "visit__user__user") in listed
    assert arrays(graph) == arrays(built)
    for key in IDENTITIES:
        assert graph.colptr[key].tolist() == [0, 1, 2]
        assert not graph.colptr[key].flags.writeable
    graph.verify()
    assert sd.open(tmp_path / "graph").graph_id == graph.graph_id


@pytest.mark.parametrize("edges", [2, 1 << 17], ids=["in memory", "mapped"])
def test_identity_colptrs_of_several_lengths_are_prefixes_of_one_identity(
    edges, tmp_path, monkeypatch
):
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))  # where the shared file goes
    db = sd.Database()
    db.add_table("user", {"id": np.arange(edges)}, primary_key="id")
    db.add_table("visit", {"user": np.arange(edges)[::-1]}, foreign_keys={"user": "user"})
    db.add_table("like", {"user": [1, 0, 1]}, foreign_keys={"user": "user"})
    graph = db.build_graph().save(tmp_path / "graph")
    assert graph.identity_colptr == ["user__rev_user__visit", "user__rev_user__like"]
    np.testing.assert_array_equal(graph.colptr["user__rev_user__visit"], np.arange(edges + 1))
    assert graph.colptr["user__rev_user__like"].tolist() == [0, 1, 2, 3]
    graph.verify()
    keys = ["__".join(edge_type) for edge_type in graph.edge_types]
    fanouts = {key: i64(int(key == "user__rev_user__like")) for key in keys}
    request = (fanouts, {}, "like", i64(2, 0), i64())
    copied = {key: np.array(colptr) for key, colptr in graph.colptr.items()}
    by_hand = sorvane.NeighborSampler(graph.node_types, graph.edge_types, copied, graph.row, {}, 1)
    sampled = as_lists(graph.sampler(seed=1).sample(*request))
    assert sampled == as_lists(by_hand.sample(*request))
    assert sampled[2]["user"] == [1, 1]


def test_a_directory_of_version_4_with_stored_identity_colptrs_opens(
    visits_of_users_and_shops, tmp_path
):
    # Version 4 stored every colptr, the identities too.
    built = visits_of_users_and_shops
    directory = tmp_path / "graph"
    built.save(directory)
    data = manifest(directory)
    for key in IDENTITIES:
        stored = np.array([0, 1, 2], dtype=np.int64)
        np.save(directory / f"colptr.{key}.npy", stored)
        data["arrays"].append(
            {
                "kind": "colptr",
                "name": key,
                "file": f"colptr.{key}.npy",
                "dtype": "<i8",
                "shape": [3],
                "crc32": zlib.crc32(stored.tobytes()),
            }
        )
    data["version"] = 4
    data["crc32"] = manifest_crc32(data)
    (directory / "manifest.json").write_text(json.dumps(data))
    graph = sd.open(directory)
    assert graph.manifest["version"] == 4
    assert arrays(graph) == arrays(built)
    graph.verify()


def manifest_crc32(data: dict) -> int:
    """The manifest's checksum, as docs/graph-directory.md defines it."""
    content = {k: v for k, v in data.items() if k != "crc32"}
    text = json.dumps(content, sort_keys=True, ensure_ascii=False, separators=(",", ":"))
    return zlib.crc32(text.encode())


@pytest.fixture
def visits_of_many_users(tmp_path, monkeypatch):
    """A graph whose identity colptr is long enough to be mapped from the shared file, saved,
    with the temporary directory (where that file goes) moved into the test's own."""
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    users = 1 << 17
    db = sd.Database()
    db.add_table("user", {"id": np.arange(users)}, primary_key="id")
    db.add_table("visit", {"user": np.arange(users)[::-1]}, foreign_keys={"user": "user"})
    return db.build_graph().save(tmp_path / "graph")


def test_a_damaged_shared_identity_is_found_by_verify(visits_of_many_users, tmp_path):
    (shared,) = (tmp_path / "tmp").glob("sorvane-identity-*/identity-*.npy")
    with open(shared, "r+b") as file:
        file.seek(4096)
        file.write(b"\xff" * 8)
    graph = sd.open(tmp_path / "graph")
    message = "user__rev_user__visit: the identity colptr shared by this machine's processes ("
    with pytest.raises(ValueError, match=re.escape(message)):
        graph.verify()
    for directory in (tmp_path / "tmp").iterdir():
        for file in directory.iterdir():
            file.unlink()
        directory.rmdir()
    sd.open(tmp_path / "graph").verify()


@pytest.mark.parametrize("occupied", ["a file", "a link to another directory"])
def test_an_identity_that_cannot_be_shared_is_computed_in_memory(occupied, tmp_path, monkeypatch):
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    place = tmp_path / f"sorvane-identity-{os.getuid()}"
    if occupied == "a file":
        place.write_text("")
    else:
        (tmp_path / "elsewhere").mkdir()
        place.symlink_to(tmp_path / "elsewhere")
    db = sd.Database()
    db.add_table("user", {"id": np.arange(1 << 17)}, primary_key="id")
    db.add_table("visit", {"user": np.arange(1 << 17)}, foreign_keys={"user": "user"})
    graph = db.build_graph().save(tmp_path / "graph")
    np.testing.assert_array_equal(graph.colptr["user__rev_user__visit"], np.arange((1 << 17) + 1))
    graph.verify()
    assert list((tmp_path / "elsewhere").iterdir() if occupied != "a file" else []) == []
