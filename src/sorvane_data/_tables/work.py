"""How the package's compiled passes over tables run: on how many threads, and whether the
calling thread handles Ctrl-C between their chunks."""

import os
import threading

__all__ = ["handles_signals", "work_threads"]

# Passes over a column are bound by memory: beyond a few threads they wait on it together.
_MAX_THREADS = 8


def work_threads() -> int:
    """The cores this process may run on (``taskset``, a container's CPU set), at most 8."""
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        cores = os.cpu_count() or 1
    return max(1, min(cores, _MAX_THREADS))


def handles_signals() -> bool:
    """Whether this is the main thread, the one the interpreter runs signal handlers on: a
    compiled pass checks for a Ctrl-C between its chunks only there."""
    return threading.current_thread() is threading.main_thread()
