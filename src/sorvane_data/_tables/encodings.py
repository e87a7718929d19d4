"""Columns that are not numbers, as arrays a model can take: categories as integer codes, dates
as int64 counts of the graph's time unit.

- A categorical column (strings, pandas or polars categories, or integers and booleans that
  stand for categories) becomes int64 codes: code 0 is null, and code ``i + 1`` is the ``i``-th
  value of the column's vocabulary, its distinct values in sorted order. Sorted, the codes do
  not depend on the order of the rows; null at 0 keeps the codes of the values when a null
  appears or goes.
- A date or datetime column becomes int64 counts of the time unit since the epoch, converted
  as a time column is; a null becomes ``NULL_DATE``, the smallest int64, which no converted
  date can be (conversion keeps values inside the int64 range). A batch turns dates into ages
  relative to each node's seed time, so a model never sees an absolute date.
"""

import numpy as np

from .columns import Column
from .times import convert_times

__all__ = ["NULL_DATE", "category_codes", "date_counts"]

NULL_DATE = np.iinfo(np.int64).min


def category_codes(column: Column, where: str) -> tuple[np.ndarray, np.ndarray]:
    """(int64 codes, vocabulary) of a categorical column; ``where`` names it in messages.

    Returns
    -------
    codes : int64 (num_rows,)
        0 for a null, else 1 + the value's position in ``vocabulary``.
    vocabulary : (V,) array
        The distinct non-null values in sorted order, unicode for strings, int64 for integers
        and booleans, float64 for floats.
    """
    values = column.values
    kind = values.dtype.kind
    if kind not in "biufU":
        raise ValueError(
            f"{where}: a categorical column must hold strings, integers or booleans, got dtype "
            f"{values.dtype}{_first_values(column)}"
        )
    if kind in "biu":
        values = values.astype(np.int64)
    elif kind == "f":
        values = values.astype(np.float64)
    present = values if column.nulls is None else values[~column.nulls]
    vocabulary = np.unique(present)
    codes = np.searchsorted(vocabulary, values).astype(np.int64) + 1
    if column.nulls is not None:
        codes[column.nulls] = 0
    return codes, vocabulary


def date_counts(column: Column, unit: str, where: str) -> np.ndarray:
    """A date or datetime column (or integers that count ``unit``) as int64 counts of ``unit``,
    ``NULL_DATE`` at the nulls. ``ValueError`` for a dtype that is no date."""
    values = column.values
    # Objects are Python dates (pandas keeps ``datetime.date`` values so), read as times are.
    if values.dtype.kind not in "MiuO":
        raise ValueError(
            f"{where}: a date column must hold dates or datetimes, got dtype {values.dtype}"
            f"{_first_values(column)}; convert it first (pandas: pd.to_datetime, polars: "
            ".str.to_date() or .str.to_datetime())"
        )
    if column.nulls is not None:
        # Any valid date in place of a null, so that the conversion checks only real values.
        fill = values[~column.nulls][:1] if (~column.nulls).any() else np.zeros(1, values.dtype)
        values = np.where(column.nulls, fill, values)
    counts = np.array(convert_times(values, unit, where), dtype=np.int64)
    if column.nulls is not None:
        counts[column.nulls] = NULL_DATE
    return counts


def _first_values(column: Column) -> str:
    """For a message: the first value, and the first of another type than it (which a column
    of mixed objects has), with their rows."""
    values = column.values
    rows = np.arange(len(values)) if column.nulls is None else np.flatnonzero(~column.nulls)
    if not len(rows):
        return ""
    first = values[rows[0]]
    text = f" (row {rows[0]} = {_shown(first)}"
    if values.dtype.kind == "O":
        kind = type(first)
        other = np.frompyfunc(lambda v: type(v) is not kind, 1, 1)(values[rows]).astype(bool)
        if other.any():
            row = rows[int(np.argmax(other))]
            text += (
                f", row {row} = {_shown(values[row])}: a column holds one kind of value; "
                "convert it to one, e.g. .astype(str)"
            )
    return text + ")"


def _shown(value: object) -> str:
    return repr(value.item() if isinstance(value, np.generic) else value)
