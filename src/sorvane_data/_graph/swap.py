"""Replacing a directory as a whole: its new content is written into a fresh sibling, then put
in its place by two renames, so that a reader sees the earlier content or the new, never a mix.

- ``staging(directory)``: a new, empty sibling ``.<name>.new-<token>``, locked (``flock``) for
  as long as this process writes it. Siblings that an earlier save left behind (cut short by a
  crash or a kill) hold no lock any more, and are removed.
- ``replace(staged, directory)``: the earlier directory, if any, is renamed aside to
  ``.<name>.old-<token>``, the staged one renamed into place, and the earlier one removed.
  Processes that mapped its files keep reading them: a mapping outlives the file's name.
- ``in_progress(directory)``: whether a sibling says a swap may be under way, so that an
  opener that found no directory, or a file gone from it, can look again instead of failing.

Between the two renames the directory does not exist for a moment; opening it then fails or
waits, as ``open_graph`` decides, and never reads half of either content.
"""

import contextlib
import os
import secrets
import shutil
from pathlib import Path

__all__ = ["in_progress", "replace", "staging"]

try:
    import fcntl
except ImportError:  # no flock (Windows): leftovers of a killed save stay
    fcntl = None  # type: ignore[assignment]

_NEW, _OLD = "new", "old"
# Locks of the directories this process is writing, by path: released when they are in place.
_locks: dict[Path, int] = {}


def _sibling(directory: Path, kind: str) -> Path:
    return directory.with_name(f".{directory.name}.{kind}-{secrets.token_hex(6)}")


def _leftovers(directory: Path) -> list[Path]:
    if not directory.parent.is_dir():
        return []
    prefixes = (f".{directory.name}.{_NEW}-", f".{directory.name}.{_OLD}-")
    return [p for p in directory.parent.iterdir() if p.name.startswith(prefixes)]


def _unlocked(path: Path) -> bool:
    """Whether no process holds the lock of ``path`` (its writer finished or died)."""
    if fcntl is None:
        return False
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return False
    finally:
        os.close(fd)
    return True


def staging(directory: Path) -> Path:
    """A fresh, empty sibling of ``directory`` to write its new content into, locked by this
    process; removes the siblings of earlier saves that nobody holds any more."""
    for leftover in _leftovers(directory):
        if leftover.name.startswith(f".{directory.name}.{_NEW}-") and _unlocked(leftover):
            shutil.rmtree(leftover, ignore_errors=True)
    staged = _sibling(directory, _NEW)
    staged.mkdir(parents=False)
    if fcntl is not None:
        fd = os.open(staged, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        _locks[staged] = fd
    return staged


def discard(staged: Path) -> None:
    """Removes a staged directory that will not be put in place."""
    _release(staged)
    shutil.rmtree(staged, ignore_errors=True)


def _release(staged: Path) -> None:
    fd = _locks.pop(staged, None)
    if fd is not None:
        os.close(fd)


def replace(staged: Path, directory: Path) -> None:
    """Puts ``staged`` in the place of ``directory`` (which may be missing or empty)."""
    _sync(staged)
    try:
        if directory.is_dir() and not any(directory.iterdir()):
            directory.rmdir()
        if not directory.exists():
            os.rename(staged, directory)
            return
        aside = _sibling(directory, _OLD)
        os.rename(directory, aside)
        try:
            os.rename(staged, directory)
        except BaseException:
            os.rename(aside, directory)
            raise
        shutil.rmtree(aside, ignore_errors=True)
    finally:
        _release(staged)
    _sync(directory.parent)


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
