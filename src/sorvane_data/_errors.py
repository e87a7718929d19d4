"""The exceptions and warnings this package defines, under one base class, so that
``except sd.SorvaneDataError`` catches any of them. Each also derives from the built-in exception
it always was, so code that catches that keeps working."""

__all__ = ["GraphFileError", "RequestError", "SharedMemoryWarning", "SorvaneDataError"]


class SorvaneDataError(Exception):
    """Base class of the errors raised by ``sorvane_data`` itself."""


class GraphFileError(SorvaneDataError, ValueError):
    """A graph directory whose files do not match its manifest."""


class RequestError(SorvaneDataError, ValueError):
    """A sample request that cannot be sampled as given: an edge type it names that no hop
    reaches, a window that no time can fill, a bound that counts no time."""


class SharedMemoryWarning(RuntimeWarning):
    """Batches go by value because the shared-memory file system is too small."""
