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

A column listed as a feature without a kind gets the kind its values have (``inferred_kind``):
numbers and booleans are numeric features, strings and categoricals (of any value type) are
categories, dates and datetimes are dates.
"""

import datetime
from typing import Literal

import numpy as np

from .._errors import InputError, InputTypeError, feature_of_nulls_alone
from .columns import Column
from .times import convert_times, shown_dtype

__all__ = [
    "NULL_DATE",
    "InputKind",
    "category_codes",
    "date_counts",
    "encoded",
    "inferred_kind",
]

InputKind = Literal["features", "categorical", "dates"]

NULL_DATE = np.iinfo(np.int64).min


def inferred_kind(column: Column, where: str) -> InputKind:
    """The kind of model input that ``column`` holds, by its values' type; ``ValueError`` naming
    the first value for a column that is none of them (durations, lists, mixed objects)."""
    values = column.values
    kind = values.dtype.kind
    if column.categorical or kind in "UT":
        return "categorical"
    if kind == "O" and column.nulls is not None and column.nulls.all():
        raise feature_of_nulls_alone(where)
    if kind in "biuf":
        return "features"
    if kind == "M":
        return "dates"
    if kind == "O":
        # Python dates stay objects (pandas keeps ``datetime.date`` values so); every one of
        # them, or the column is of mixed kinds.
        present = values if column.nulls is None else values[~column.nulls]
        dates = np.frompyfunc(lambda v: isinstance(v, datetime.date), 1, 1)(present)
        if len(present) and dates.astype(bool).all():
            return "dates"
    raise InputError(
        f"{where}: a feature must hold numbers, booleans, strings, categories or dates, got "
        f"dtype {shown_dtype(values)}{_first_values(column)}; convert it to one of those (a "
        "duration to "
        "a number of its unit, a text to columns of its embedding) or leave it out"
    )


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
    values = _category_values(column, where)
    present = values if column.nulls is None else values[~column.nulls]
    if column.categories is not None and len(column.categories):
        # The declared categories too, whether any row holds them or not: the codes then stay
        # the same when a category appears or goes, and a label may select one none holds yet.
        declared = column.categories.astype(values.dtype if values.dtype.kind in "if" else str)
        present = np.concatenate([present, declared])
    vocabulary = np.unique(present)
    codes = np.searchsorted(vocabulary, values).astype(np.int64) + 1
    if column.nulls is not None:
        codes[column.nulls] = 0
    # A vocabulary is a few distinct values, kept (and saved) as fixed-width unicode; the
    # column's rows, which repeat them, stay of variable width until here.
    return codes, vocabulary.astype(str) if vocabulary.dtype.kind == "T" else vocabulary


def encoded(vocabulary: np.ndarray, column: Column) -> np.ndarray:
    """The int64 codes of ``column``'s values in ``vocabulary`` (sorted, as ``category_codes``
    made it): 0 for a null and for a value the vocabulary lacks."""
    values = _category_values(column, "values")
    strings = vocabulary.dtype.kind in "UT"
    if len(values) and strings != (values.dtype.kind in "UT"):
        raise InputTypeError(
            f"values of dtype {shown_dtype(values)} cannot be codes of a vocabulary of dtype "
            f"{vocabulary.dtype}{_first_values(column)}; give {'strings' if strings else 'numbers'}"
        )
    positions = np.searchsorted(vocabulary, values)
    known = positions < len(vocabulary)
    known[known] = vocabulary[positions[known]] == values[known]
    if column.nulls is not None:
        known &= ~column.nulls
    return np.where(known, positions + 1, 0).astype(np.int64)


def _category_values(column: Column, where: str) -> np.ndarray:
    """The values of a categorical column as its vocabulary holds them: unicode, int64 (also
    for booleans) or float64; ``ValueError`` for another dtype."""
    values = column.values
    kind = values.dtype.kind
    if kind == "O" and column.nulls is not None and column.nulls.all():
        return np.zeros(len(values), dtype="<U1")  # nulls alone: no category, every code 0
    if kind not in "biufUT":
        raise InputError(
            f"{where}: a categorical column must hold strings, integers or booleans, got dtype "
            f"{shown_dtype(values)}{_first_values(column)}"
        )
    if kind in "biu":
        return values.astype(np.int64)
    if kind == "f":
        return values.astype(np.float64)
    return values


def date_counts(column: Column, unit: str, where: str) -> np.ndarray:
    """A date or datetime column (or integers that count ``unit``) as int64 counts of ``unit``,
    ``NULL_DATE`` at the nulls. ``ValueError`` for a dtype that is no date."""
    values = column.values
    # Objects are Python dates (pandas keeps ``datetime.date`` values so), read as times are.
    if values.dtype.kind not in "MiuO":
        raise InputError(
            f"{where}: a date column must hold dates or datetimes, got dtype "
            f"{shown_dtype(values)}"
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
