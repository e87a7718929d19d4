"""Lengths of time as the sampler takes them: whole int64 counts of the graph's time unit.

A label's horizon and a time window's bounds are integers that count the graph's unit, or
timedeltas (NumPy's, Python's, pandas'), converted exactly: one that is not a whole number of
the unit is refused rather than rounded, since a window cut short by rounding would quietly
leave out the events at its edge.
"""

import datetime
from typing import Any

import numpy as np

from .._errors import InputError, InputTypeError

__all__ = ["duration_count"]


def duration_count(value: Any, unit: str, where: str) -> int:
    """``value`` as a whole number of ``unit``: an integer as it is, a timedelta converted.

    ``where`` names the value in messages ("Label: horizon"). Raises ``TypeError`` for a value
    that is neither (a float, a string, a bool), ``ValueError`` for a timedelta without a unit
    or a fixed length (months, years), NaT, or one that is not a whole number of ``unit``.
    """
    if hasattr(value, "to_timedelta64"):
        value = value.to_timedelta64()  # pandas' Timedelta, in ns: NumPy's own cast keeps us
    elif isinstance(value, datetime.timedelta):
        value = np.timedelta64(value)
    if isinstance(value, np.timedelta64):
        return _timedelta_count(value, unit, where)
    if isinstance(value, int | np.integer) and not isinstance(value, bool | np.bool_):
        return int(value)
    raise InputTypeError(
        f"{where} must be an integer count of the graph's time unit or a timedelta, got {value!r}"
    )


def _timedelta_count(value: np.timedelta64, unit: str, where: str) -> int:
    source, _ = np.datetime_data(value.dtype)
    if source == "generic":
        raise InputError(f"{where} {value!r} has no unit; give e.g. 7 days")
    if source in ("M", "Y"):
        # NumPy would take an average month or year; a window needs a fixed length.
        raise InputError(f"{where} {value} has no fixed length; give it in days or a finer unit")
    if np.isnat(value):
        raise InputError(f"{where} is NaT, which is no length of time")
    # Back in its own unit it must be the same: nothing was cut off (or wrapped around).
    converted = value.astype(f"m8[{unit}]")
    if converted.astype(value.dtype) != value:
        raise InputError(
            f"{where} {value} is not a whole number of the graph's time unit {unit!r}; give a "
            "multiple of it"
        )
    return int(converted.astype(np.int64))
