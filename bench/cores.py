"""Which cores a benchmark runs on. The defaults come from the cores this process may run on
(its affinity, which ``taskset -c`` sets), so that no machine's core numbers are built in."""

import os


def allowed() -> list[int]:
    """The cores this process may run on, in ascending order."""
    return sorted(os.sched_getaffinity(0))


def last() -> int:
    """The default core for a benchmark pinned to one: the last one it may run on."""
    return allowed()[-1]


def others(cpu: int) -> list[int]:
    """The cores it may run on besides ``cpu`` (all of them when that leaves none)."""
    rest = [core for core in allowed() if core != cpu]
    return rest or allowed()


def parse(text: str) -> list[int]:
    """The cores named by ``"7-10"``, ``"3,4"`` or ``"1-2,6"``."""
    found: list[int] = []
    for part in text.split(","):
        first, _, last_ = part.partition("-")
        found += range(int(first), int(last_ or first) + 1)
    return found
