"""Timestamps as the sampler takes them: int64 counts of one time unit since the Unix epoch.

A graph has one time unit, chosen when its database is made. A datetime64 column of any unit is
converted to it, rounding towards the past (so 12:00:00.9 is 12:00:00 in seconds); an integer
column is taken as already counting that unit. Seed times go through the same conversion
(``Graph.to_time``), so an event and a seed time that name the same instant compare equal.
"""

import dataclasses
from typing import TYPE_CHECKING, Any

import numpy as np

from .._errors import (
    InputError,
    iso_times_unreadable,
    seed_time_zone_mismatch,
    times_not_one_dimensional,
)

if TYPE_CHECKING:
    from .columns import Column

__all__ = [
    "TIME_UNITS",
    "check_time_unit",
    "datetime_zone",
    "finest_unit_kept",
    "parsed_times",
    "shown_dtype",
    "to_time",
]

# The datetime64 units of fixed length; months and years vary, so no int64 count can stand for
# them.
TIME_UNITS = ("D", "h", "m", "s", "ms", "us", "ns")
_INT64_MAX = np.iinfo(np.int64).max
# The length of each datetime64 unit of fixed length, in attoseconds (NumPy's finest), as Python
# integers: a factor between two units is exact, where NumPy's own can overflow int64 (a day in
# attoseconds) or is undefined (months and years, which are converted through days).
_ATTOSECONDS = {
    "W": 7 * 86_400 * 10**18,
    "D": 86_400 * 10**18,
    "h": 3_600 * 10**18,
    "m": 60 * 10**18,
    "s": 10**18,
    "ms": 10**15,
    "us": 10**12,
    "ns": 10**9,
    "ps": 10**6,
    "fs": 10**3,
    "as": 1,
}
# The most days a year or a month of the calendar has.
_MOST_DAYS = {"Y": 366, "M": 31}


def check_time_unit(unit: str) -> str:
    if unit not in TIME_UNITS:
        raise InputError(f"time unit {unit!r} is not one of {', '.join(TIME_UNITS)}")
    return unit


def shown_dtype(values: np.ndarray) -> np.dtype[Any]:
    """The dtype of ``values`` as a message names it: strings of variable width as the
    fixed-width unicode NumPy would give them ("<U7"), as they always read."""
    if values.dtype.kind == "T":
        return np.dtype(f"<U{max(int(np.strings.str_len(values).max(initial=0)), 1)}")
    return values.dtype


def _first(mask: np.ndarray) -> int:
    return int(np.argmax(mask))


def convert_times(values: np.ndarray, unit: str, where: str) -> np.ndarray:
    """``values`` (datetime64 of any unit, or integers) as a new or shared int64 array in
    ``unit``. ``where`` names the values in messages ("table 'tx', column 'ts'"). Raises
    ``ValueError`` for NaT, a value that does not fit int64 in ``unit``, or a dtype that cannot be
    ordered as times."""
    kind = values.dtype.kind
    if kind == "O" and values.size:
        values = _python_times(values, where)
        kind = values.dtype.kind
    if kind == "M":
        if values.size and np.isnat(values).any():
            i = _first(np.isnat(values))
            raise InputError(f"{where}: row {i} has no time (NaT); drop or fill it first")
        return _datetimes_in(values, unit, where)
    if kind == "i":
        return values.astype(np.int64, copy=False)
    if kind == "u":
        if values.size and values.max() > _INT64_MAX:
            i = _first(values > _INT64_MAX)
            raise InputError(f"{where}: row {i} = {values[i]} does not fit int64")
        return values.astype(np.int64)
    raise InputError(
        f"{where}: dtype {shown_dtype(values)} cannot be ordered as times; give datetime64 "
        "values or "
        f"integers that count {unit!r}"
    )


def _datetimes_in(values: np.ndarray, unit: str, where: str) -> np.ndarray:
    """A datetime64 array without NaT as int64 counts of ``unit``, rounded towards the past."""
    source, count = np.datetime_data(values.dtype)
    if source == "generic" or not values.size:
        return values.astype(f"datetime64[{unit}]", copy=False).view(np.int64)
    values = values.astype(values.dtype.newbyteorder("="), copy=False)
    raw = values.view(np.int64)
    if source in _MOST_DAYS:
        # Months and years start on a calendar day: counted in days first, where they fit.
        _check_fits(values, raw, _MOST_DAYS[source] * count, "D", where)
        values = values.astype("datetime64[D]")
        source, count, raw = "D", 1, values.view(np.int64)
    length, target = _ATTOSECONDS[source] * count, _ATTOSECONDS[unit]
    if length % target == 0:
        factor = length // target
        if factor == 1:
            return raw
        _check_fits(values, raw, factor, unit, where)
        return raw * factor
    if target % length == 0:
        divisor = target // length
        if divisor > _INT64_MAX:  # every value is less than one unit away from the epoch
            return np.where(raw < 0, -1, 0).astype(np.int64)
        return np.floor_divide(raw, divisor)
    # Units of odd multiples (datetime64[7ms] in seconds): NumPy's own conversion.
    return values.astype(f"datetime64[{unit}]").view(np.int64)


def _check_fits(values: np.ndarray, raw: np.ndarray, factor: int, unit: str, where: str) -> None:
    # Towards a finer unit the product can leave int64, which NumPy does not report.
    limit = _INT64_MAX // factor
    outside = (raw > limit) | (raw < -limit)
    if outside.any():
        i = _first(outside)
        raise InputError(
            f"{where}: row {i} = {values[i]} does not fit an int64 count of {unit!r}; "
            "choose a coarser time unit"
        )


def finest_unit_kept(values: np.ndarray, unit: str) -> str | None:
    """Of datetime64 ``values`` that ``unit`` would round (a time in milliseconds in a graph of
    seconds), the coarsest unit of ``TIME_UNITS`` that holds them all; None when ``unit``
    holds them, as it does every integer time (which counts it already)."""
    if values.dtype.kind != "M" or not values.size:
        return None
    source, count = np.datetime_data(values.dtype)
    if source in ("generic", *_MOST_DAYS) or _ATTOSECONDS[unit] <= _ATTOSECONDS[source] * count:
        return None
    raw = values.view(np.int64)
    length = _ATTOSECONDS[source] * count
    finer = [u for u in TIME_UNITS if _ATTOSECONDS[u] < _ATTOSECONDS[unit]]
    for candidate in (unit, *finer):
        step = _ATTOSECONDS[candidate]
        if step <= length or (step % length == 0 and not (raw % (step // length)).any()):
            return None if candidate == unit else candidate
    return finer[-1]


def parsed_times(column: Column, where: str) -> Column:
    """A time column of strings (read from CSV, an Arrow-backed pandas ``str`` column, Arrow's
    string and large_string) as datetime64 read as ISO 8601; any other column as it is.
    Times with a UTC offset ("Z", "+01:00") are instants, kept in UTC as a zoned column's
    are; a column may not mix them with times without one."""
    if column.values.dtype.kind not in "UT":
        return column
    # As messages name it: its library's type, or NumPy's dtype for a NumPy array.
    kind = column.source_type or f"NumPy {shown_dtype(column.values)}"
    text = column.values.astype(np.dtypes.StringDType(), copy=False)
    if column.nulls is not None and (~column.nulls).any():  # nulls read as any present time
        text = np.where(column.nulls, text[~column.nulls][0], text)
    length = np.strings.str_len(text)
    short = length < len("2020-01-31")
    if short.any():
        i = _first(short)
        raise iso_times_unreadable(where, kind, i, str(text[i]))
    utc = np.strings.endswith(text, "Z")
    clock = np.strings.slice(text, 10, None)  # the time of day, after the date
    sign = np.where(
        np.strings.find(clock, "+") >= 0,
        1,
        np.where(np.strings.find(clock, "-") >= 0, -1, 0),
    )
    offset = sign != 0
    zoned = utc | offset
    if zoned.any() and not zoned.all():
        i, naive = _first(zoned), _first(~zoned)
        raise InputError(
            f"{where}: row {i} = {str(text[i])!r} has a UTC offset but row {naive} = "
            f"{str(text[naive])!r} has none, so its instant is unknown; give every time an "
            "offset or none"
        )
    minutes = np.zeros(len(text), dtype=np.int64)
    if offset.any():
        # "+HH:MM" at the end, as ISO 8601 writes it and isoformat() gives it.
        tail = np.where(offset, np.strings.slice(text, length - 6, None), "+00:00")
        first = np.strings.slice(tail, 0, 1)
        well_formed = offset & ((first == "+") | (first == "-"))
        well_formed &= np.strings.slice(tail, 3, 4) == ":"
        if (offset & ~well_formed).any():
            i = _first(offset & ~well_formed)
            raise iso_times_unreadable(where, kind, i, str(text[i]))
        hours = np.strings.slice(tail, 1, 3)
        mins = np.strings.slice(tail, 4, 6)
        try:
            minutes = sign * (hours.astype(np.int64) * 60 + mins.astype(np.int64))
        except ValueError:
            i = _first(offset)
            raise iso_times_unreadable(where, kind, i, str(text[i])) from None
        text = np.where(offset, np.strings.slice(text, 0, length - 6), text)
    if utc.any():
        text = np.where(utc, np.strings.slice(text, 0, length - 1), text)
    times = _read_iso(text, where, kind)
    if offset.any():
        times = times - (minutes * 60).astype("timedelta64[s]")
    return dataclasses.replace(column, values=times, time_zone="UTC" if zoned.any() else None)


def _read_iso(text: np.ndarray, where: str, kind: str) -> np.ndarray:
    """Strings of dates and times without an offset as datetime64: dates alone in days, other
    times in microseconds, the finest unit of a time of 26 characters; longer ones (finer
    than microseconds) in the finest unit any of them needs, which NumPy reads more slowly.
    The first string that is none is found by halving, so only a failure costs more."""
    length = np.strings.str_len(text)
    if len(text) and int(length.max()) > len("2020-01-31T12:00:00.123456"):
        strings = text.astype(str)

        def read(part: slice) -> np.ndarray:
            return np.asarray(strings[part], dtype="datetime64")
    else:
        unit = "D" if (length == len("2020-01-31")).all() else "us"

        def read(part: slice) -> np.ndarray:
            return text[part].astype(f"datetime64[{unit}]")

    try:
        return read(slice(None))
    except ValueError:
        pass
    low, high = 0, len(text)
    while high - low > 1:
        middle = (low + high) // 2
        try:
            read(slice(low, middle))
            low = middle
        except ValueError:
            high = middle
    raise iso_times_unreadable(where, kind, low, str(text[low]))


def _python_times(values: np.ndarray, where: str) -> np.ndarray:
    """Python dates and datetimes (an object column, as pandas keeps ``datetime.date`` values)
    as datetime64; the values as they are when they are none."""
    import datetime

    first = values[0]
    if not isinstance(first, datetime.date):
        return values
    zoned = np.frompyfunc(lambda v: getattr(v, "tzinfo", None) is not None, 1, 1)(values)
    zoned = zoned.astype(bool)
    if zoned.any() and not zoned.all():
        naive = _first(~zoned)
        raise InputError(
            f"{where}: row {_first(zoned)} = {values[_first(zoned)]} has a time zone but row "
            f"{naive} = {values[naive]} has none, so its instant is unknown; give every value a "
            "time zone or none"
        )
    if zoned.any():
        # NumPy holds no time zone: the instant in UTC, as a zoned datetime64 column has it.
        utc = datetime.UTC
        values = np.frompyfunc(
            lambda v: v.astimezone(utc).replace(tzinfo=None) if v.tzinfo is not None else v, 1, 1
        )(values)
    try:
        return values.astype("datetime64")
    except (TypeError, ValueError) as error:
        raise InputError(f"{where}: cannot read {values[:3].tolist()} as times ({error})") from None


def datetime_zone(
    values: np.ndarray, time_zone: str | None, nulls: np.ndarray | None
) -> str | None:
    """Of a column's ``values`` (``time_zone``: the zone its library gave it), whether they are
    datetimes and which zone they have: their zone's name, ``""`` for datetimes without one,
    None for values that are no datetimes. Calendar dates (datetime64 of days or coarser, as
    dates come out of every library, or Python dates) are none: they have no time of day to be
    in a zone, and count from midnight UTC beside either kind."""
    if values.dtype.kind == "M":
        if np.datetime_data(values.dtype)[0] in ("D", "W", "M", "Y"):
            return None
        return time_zone or ""
    if values.dtype.kind != "O":
        return None
    # Python datetimes (pandas keeps those of several UTC offsets so): all zoned or all naive,
    # which the conversion checks, so the first tells.
    import datetime

    present = values if nulls is None else values[~nulls]
    if not len(present) or not isinstance(present[0], datetime.datetime):
        return None
    return "" if present[0].tzinfo is None else str(present[0].tzinfo)


def to_time(values: Any, unit: str, zoned: bool | None = None) -> np.ndarray:
    """Datetimes or integers (a NumPy array or scalar, a list, a dataframe column) as a 1-D int64
    array counting ``unit`` since the epoch, converted as a time column is. ``zoned`` says
    whether the graph's datetimes had a time zone (None: it had none of either kind, or it is
    not known); datetimes of the other kind are refused, since their instant on the graph's
    clock is unknown. Without a graph's word, a Python ``datetime`` without a time zone counts
    as UTC."""
    from .columns import series_column  # reads dataframe columns too

    column = series_column(values)
    where = "time values"
    if column.values.ndim != 1:
        raise times_not_one_dimensional(where, column.values.shape)
    if column.nulls is not None:
        raise InputError(f"{where}: entry {column.first_null()} has no time (null or NaT)")
    array, time_zone = column.values, column.time_zone
    if array.dtype.kind in "UT":
        _check_iso_times(values, array.astype(str), where)
        # As a time column of strings is read: with a UTC offset, instants in UTC.
        parsed = parsed_times(column, where)
        array, time_zone = parsed.values, parsed.time_zone
    zone = datetime_zone(array, time_zone, None)
    if zoned is not None and zone is not None and bool(zone) != zoned:
        raise seed_time_zone_mismatch(where, zone)
    return convert_times(array, unit, where)


def _check_iso_times(values: Any, array: np.ndarray, where: str) -> None:
    """Refuses seed times that are not strings in ISO 8601 of a whole date at least
    ("2020-01-31", "2020-01-31T12:00"): NumPy would read "100" as the year 100, and a number
    beside strings in a list as a string too."""
    if isinstance(values, list | tuple):
        is_str = np.frompyfunc(lambda value: isinstance(value, str), 1, 1)(
            np.array(values, dtype=object)
        ).astype(bool)
        if not is_str.all():
            i = _first(~is_str)
            raise InputError(
                f"{where}: entry {i} = {values[i]!r} is not a string, but entry {_first(is_str)} "
                "is; give times of one kind (datetimes, ISO strings, or integers)"
            )
    short = np.strings.str_len(array) < len("2020-01-31")
    if short.any():
        i = _first(short)
        raise InputError(
            f"{where}: entry {i} = {str(array[i])!r} is no date in ISO 8601 (such as "
            "'2020-01-31' or '2020-01-31T12:00:00'); give integer times as integers, not strings"
        )
