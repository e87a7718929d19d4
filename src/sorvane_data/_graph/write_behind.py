"""Array files written behind the build: the appends and seals of ``ArrayWriter``s done in
order on one thread of their own, so that a file's writes, its CRC-32 and its flush to disk
(which all release the GIL) overlap the engine's next query and the next batch's conversion.

``WriteBehind.begin`` wraps a writer; its ``append``, ``seal`` and ``discard`` are queued. At
most ``_WAITING`` chunks wait, so memory stays bounded by a few batches. An error on the thread
is raised by the next call that queues, and by ``finish``, which waits for every queued call.
"""

import queue
import threading
from collections.abc import Callable
from typing import Any

from .writer import ArrayWriter

__all__ = ["WriteBehind"]

_WAITING = 4


class WriteBehind:
    def __init__(self) -> None:
        self._queue: queue.Queue[Callable[[], object] | None] = queue.Queue(_WAITING)
        self._error: BaseException | None = None
        self._thread = threading.Thread(target=self._run, name="sorvane-write-behind")
        self._thread.start()

    def begin(self, writer: ArrayWriter) -> Queued:
        return Queued(writer, self)

    def call(self, action: Callable[[], object]) -> None:
        self._raise()
        self._queue.put(action)

    def finish(self) -> None:
        """Waits for every queued call; raises what one of them raised."""
        self._stop()
        self._raise()

    def close(self) -> None:
        """Stops after the calls queued so far, raising nothing: for a build that failed."""
        self._stop()

    def _stop(self) -> None:
        if self._thread.is_alive():
            self._queue.put(None)
            self._thread.join()

    def _run(self) -> None:
        while (action := self._queue.get()) is not None:
            if self._error is None:  # after an error, the rest is drained, not done
                try:
                    action()
                except BaseException as error:
                    self._error = error

    def _raise(self) -> None:
        if self._error is not None:
            raise self._error


class Queued:
    """An ``ArrayWriter`` whose calls go through a ``WriteBehind``."""

    def __init__(self, writer: ArrayWriter, behind: WriteBehind) -> None:
        self._writer, self._behind = writer, behind

    def append(self, chunk: Any) -> None:
        self._behind.call(lambda: self._writer.append(chunk))

    def seal(self) -> None:
        self._behind.call(self._writer.seal)

    def discard(self) -> None:
        self._behind.call(self._writer.discard)
