"""Replacing a directory as a whole: its new content is written into a fresh sibling, then put
in its place by two renames, so that a reader sees the earlier content or the new, never a mix.

- ``staging(directory)``: a new, empty sibling ``.<name>.new-<token>``, locked (``flock``) for
  as long as this process writes it. Siblings that an earlier save left behind (cut short by a
  crash or a kill) hold no lock any more, and are removed.
- ``replace(staged, directory)``: the earlier directory, if any, is renamed aside to
  ``.<name>.old-<token>``, the staged one renamed into place, and the earlier one removed.
  Processes that mapped its files keep reading them: a mapping outlives the file's name.
- ``staging_inside(directory)``: the same inside a directory that cannot be renamed (a mount
  point), ``.saving-<pid>-<token>.tmp``, for a save that puts its files in place one by one.
- ``in_progress(directory)``: whether a sibling says a swap may be under way, so that an
  opener that found no directory, or a file gone from it, can look again instead of failing.

Between the two renames the directory does not exist for a moment; opening it then fails or
waits, as ``open_graph`` decides, and never reads half of either content.
"""

import contextlib
import errno
import os
import re
import secrets
import shutil
from collections.abc import Callable
from pathlib import Path

__all__ = ["LEFTOVER", "in_progress", "remove_unlocked", "replace", "staging", "staging_inside"]

try:
    import fcntl
except ImportError:  # no flock (Windows): leftovers of a killed save stay
    fcntl = None  # type: ignore[assignment]

_NEW, _OLD = "new", "old"
# What a save in place stages inside the directory; one killed midway leaves it behind.
LEFTOVER = re.compile(r"\.saving-[0-9]+-[0-9a-f]+\.tmp")
# Locks of the directories this process is writing, by path: released when they are in place.
_locks: dict[Path, int] = {}


def _sibling(directory: Path, kind: str) -> Path:
    return directory.with_name(f".{directory.name}.{kind}-{secrets.token_hex(6)}")


def _leftovers(directory: Path) -> list[Path]:
    if not directory.parent.is_dir():
        return []
    prefixes = (f".{directory.name}.{_NEW}-", f".{directory.name}.{_OLD}-")
    return [p for p in directory.parent.iterdir() if p.name.startswith(prefixes)]


def remove_unlocked(path: Path) -> None:
    """Removes ``path`` if no process holds its lock (its writer finished or died), holding the
    lock meanwhile so that nobody takes it up while it goes."""
    if fcntl is None:
        return
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        shutil.rmtree(path, ignore_errors=True)
    except OSError:
        return
    finally:
        os.close(fd)


def staging(directory: Path) -> Path:
    """A fresh, empty sibling of ``directory`` to write its new content into, locked by this
    process; removes the siblings of earlier saves that nobody holds any more."""
    for leftover in _leftovers(directory):
        if leftover.name.startswith(f".{directory.name}.{_NEW}-"):
            remove_unlocked(leftover)
    return _locked(lambda: _sibling(directory, _NEW))


def staging_inside(directory: Path) -> Path:
    """A fresh, empty, locked directory inside ``directory``, for a save that cannot swap it;
    removes those of earlier saves in place that nobody holds any more."""
    for entry in directory.iterdir():
        if LEFTOVER.fullmatch(entry.name):
            remove_unlocked(entry)
    return _locked(
        lambda: directory / f".saving-{os.getpid()}-{secrets.token_hex(6)}.tmp",
    )


def _locked(fresh: Callable[[], Path]) -> Path:
    """A new directory at ``fresh()``, locked by this process."""
    while True:
        staged = fresh()
        staged.mkdir(parents=False)
        if fcntl is None:
            return staged
        # Another save's sweep may take it for a leftover before it is locked: then it is gone
        # (or going, under that sweep's lock), and a fresh one is made.
        with contextlib.suppress(FileNotFoundError):
            fd = os.open(staged, os.O_RDONLY)
            fcntl.flock(fd, fcntl.LOCK_EX)
            if os.fstat(fd).st_nlink > 0 and _same(staged, fd):
                _locks[staged] = fd
                return staged
            os.close(fd)


def _same(path: Path, fd: int) -> bool:
    try:
        return os.stat(path).st_ino == os.fstat(fd).st_ino
    except FileNotFoundError:
        return False


def discard(staged: Path) -> None:
    """Removes a staged directory that will not be put in place."""
    _release(staged)
    shutil.rmtree(staged, ignore_errors=True)


def _release(staged: Path) -> None:
    fd = _locks.pop(staged, None)
    if fd is not None:
        os.close(fd)


def replace(staged: Path, directory: Path) -> None:
    """Puts ``staged`` in the place of ``directory`` (which may be missing or empty). Another
    save to the same path at the same time may put its directory in place between our two
    renames: then ours goes in place of that one, as if it had come a moment later."""
    _sync(staged)
    try:
        for _ in range(_ATTEMPTS):
            aside = _move_aside(directory)
            try:
                os.rename(staged, directory)
            except OSError as error:
                if error.errno not in (errno.ENOTEMPTY, errno.EEXIST):
                    if aside is not None:
                        with contextlib.suppress(OSError):
                            os.rename(aside, directory)
                    raise
                if aside is not None:
                    shutil.rmtree(aside, ignore_errors=True)  # the other save's graph is newer
                continue
            if aside is not None:
                shutil.rmtree(aside, ignore_errors=True)
            break
        else:
            raise FileExistsError(
                f"{directory} was replaced by other saves {_ATTEMPTS} times while this save "
                "put its graph in place; save again"
            )
    finally:
        _release(staged)
    _sync(directory.parent)


# Each attempt loses only to a save that put its graph in place meanwhile.
_ATTEMPTS = 100


def _move_aside(directory: Path) -> Path | None:
    """Renames ``directory`` to a fresh sibling and returns that; None if there was nothing to
    move (missing, or empty and removed)."""
    with contextlib.suppress(OSError):  # missing, or filled by another save meanwhile
        if not any(directory.iterdir()):
            directory.rmdir()
    aside = _sibling(directory, _OLD)
    try:
        os.rename(directory, aside)
    except FileNotFoundError:
        return None  # missing, or another save moved it aside first
    return aside


def in_progress(directory: Path) -> bool:
    return bool(_leftovers(directory))


def _sync(directory: Path) -> None:
    # A rename is durable once its directory is flushed; on a system that cannot open a
    # directory for that, the rename is still atomic for readers.
    with contextlib.suppress(OSError):
        fd = os.open(directory, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
