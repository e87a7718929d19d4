"""The exceptions and warnings this package defines, under one base class, so that
``except sd.SorvaneDataError`` catches any of them. Each also derives from the built-in exception
it always was, so code that catches that keeps working."""

__all__ = [
    "GraphFileError",
    "InputError",
    "InputTypeError",
    "MissingKeyError",
    "OutOfRangeError",
    "RequestError",
    "SeedTimeWarning",
    "SharedMemoryWarning",
    "SorvaneDataError",
]


class SorvaneDataError(Exception):
    """Base class of the errors raised by ``sorvane_data`` itself."""


class InputError(SorvaneDataError, ValueError):
    """A value the package cannot take as given: a table, a column, a key, a time, a seed, a
    label or an argument that is wrong in itself or against the graph."""


class InputTypeError(SorvaneDataError, TypeError):
    """A value of a kind the package does not take there."""


class MissingKeyError(SorvaneDataError, KeyError):
    """A key, node type, edge type, table or column that is not there."""


class OutOfRangeError(SorvaneDataError, IndexError):
    """A batch or node index outside its range."""


class GraphFileError(SorvaneDataError, ValueError):
    """A graph directory whose files do not match its manifest."""


class RequestError(InputError):
    """A sample request that cannot be sampled as given: an edge type it names that no hop
    reaches, a window that no time can fill, a bound that counts no time."""


class SharedMemoryWarning(RuntimeWarning):
    """Batches go by value because the shared-memory file system is too small, or because a
    worker may open no more files for its buffers."""


class SeedTimeWarning(UserWarning):
    """Seeds timed before their own node's time: the entity did not exist yet at its seed
    time, so the model would see it before it was made."""
