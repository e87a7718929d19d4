"""Where dataframes become NumPy arrays.

A table is a dataframe of any library that narwhals reads (pandas, polars, pyarrow among them),
read through narwhals alone, or a mapping of column names to 1-D NumPy arrays (or sequences),
which needs nothing but NumPy. Either way a column comes out as a ``Column``: its values as a
NumPy array, and the positions of its nulls (None, NaN, NaT), which the caller judges.

A dataframe's strings (and categoricals), and Python strings among nulls or other objects,
come out as NumPy's variable-width strings (``StringDType``), sorted and searched without a
Python call per row and each in its own length, where fixed-width unicode would give every row
the width of the longest; a mapping's array of strings (or a list of them without nulls, which
NumPy reads as one) stays as NumPy holds it. Key columns come out as ``Strings`` (UTF-8 bytes and
offsets). Integer columns with nulls keep their integer values (the nulls are filled with 0
and reported in the mask) instead of turning into floats.
"""

import dataclasses
import math
from collections.abc import Mapping
from dataclasses import dataclass
from decimal import Decimal
from typing import Any

import numpy as np

from .._errors import InputError, InputTypeError, MissingKeyError, two_dimensional_column
from .strings import Strings, from_arrow
from .vectors import block_of_array, block_of_series

__all__ = ["Column", "KeyColumn", "TableData", "read_table", "series_column", "string_nulls"]


@dataclass(frozen=True)
class Column:
    values: np.ndarray  # 1-D; at the positions of nulls a filler of the column's type
    nulls: np.ndarray | None  # boolean mask, None when the column has no null
    # Of a datetime column that had one (its values are UTC then): the time zone's name.
    time_zone: str | None = None
    # Whether the library held it as categories (pandas category, Arrow dictionary, polars
    # Categorical or Enum): numbers among them name categories rather than measure anything.
    categorical: bool = False
    # Whether ``values`` may be the caller's memory, which the caller can still change.
    shared: bool = False
    # Of a categorical column, the categories its library declares (a polars Enum's, a pandas
    # categorical's, an Arrow dictionary's), whether its rows hold them or not.
    categories: np.ndarray | None = None
    # The type its library gave it, as messages name it ("pandas str", "pyarrow large_string"),
    # where ``values``' dtype would say less; None for NumPy arrays, whose dtype it is.
    source_type: str | None = None

    def first_null(self) -> int | None:
        return None if self.nulls is None else int(np.argmax(self.nulls))


@dataclass(frozen=True)
class KeyColumn:
    values: np.ndarray | Strings  # at the positions of nulls, a filler
    nulls: np.ndarray | None
    shared: bool = False  # as in ``Column``

    def first_null(self) -> int | None:
        return None if self.nulls is None else int(np.argmax(self.nulls))


class TableData:
    """The columns of one table, read on demand."""

    def __init__(self, name: str, columns: list[str], num_rows: int) -> None:
        self.name = name
        self.columns = columns
        self.num_rows = num_rows

    def column(self, name: str) -> Column:
        raise NotImplementedError

    def key_column(self, name: str) -> KeyColumn:
        """A column of keys: strings as ``Strings`` (no fixed-width unicode), others as in
        ``column``."""
        raise NotImplementedError

    def block(self, name: str) -> np.ndarray | None:
        """A column that holds a vector per row as float32 ``(num_rows, d)``; None for a
        column of one value per row."""
        return None

    def require(self, column: str, role: str) -> None:
        if str(column) not in self.columns:
            raise MissingKeyError(
                f"table {self.name!r}: no column {column!r} for the {role}; its columns are "
                f"{', '.join(map(repr, self.columns))}"
            )


# Strings of a column as NumPy's variable-width strings: fixed-width unicode would give every
# row the width of the longest (one value of 1,000 characters: 4 kB a row).
_STRINGS = np.dtypes.StringDType()


def read_table(name: str, data: Any) -> TableData:
    """The columns of ``data``: a mapping of 1-D arrays, or a dataframe that narwhals reads."""
    if isinstance(data, Mapping):
        return _ArrayTable(name, data)
    return _FrameTable(name, data)


def _null_mask(values: np.ndarray) -> np.ndarray | None:
    kind = values.dtype.kind
    if kind in "mM":
        mask = np.isnat(values)
    elif kind in "fc":
        mask = np.isnan(values)
    elif kind == "T":
        return string_nulls(values)
    elif kind == "O":
        try:
            # None, or a value unequal to itself (NaN), compared element by element inside NumPy.
            mask = np.equal(values, np.array(None)) | np.not_equal(values, values)
        except TypeError:
            # pandas' NA (as a string column's to_numpy() holds it) is neither equal nor unequal
            # to itself, and refuses to be a boolean: each value asked on its own.
            mask = np.frompyfunc(_is_null, 1, 1)(values).astype(bool)
    else:
        return None
    return mask if mask.any() else None


def string_nulls(values: np.ndarray) -> np.ndarray | None:
    """The missing entries of variable-width strings (``StringDType``) whose ``na_object`` is
    no string (None, NaN, pandas' NA), as a mask; None when none is missing. A string
    ``na_object`` is the text NumPy reads a missing entry as, so such an entry is that text."""
    na_object = getattr(values.dtype, "na_object", "")
    if isinstance(na_object, str):
        return None
    missing = np.array([na_object], dtype=values.dtype)
    # NaN and NA are unequal to themselves, found by isnan; None is equal to itself only.
    mask: np.ndarray = np.isnan(values) if np.isnan(missing)[0] else values == missing
    return mask if mask.any() else None


def _is_null(value: Any) -> bool:
    if value is None:
        return True
    unequal = value != value
    if isinstance(unequal, bool | np.bool_):
        return bool(unequal)
    return type(value).__name__ == "NAType"  # pandas' NA: its comparisons are NA


def as_array(values: Any) -> np.ndarray:
    """``values`` as a NumPy array, as ``np.asarray`` makes it, except that a sequence of
    strings that fixed-width unicode would change stays an object array: one with NaN among
    them (what pandas' ``.tolist()`` gives for a string column with nulls), which NumPy would
    write as the string "nan", or one with a string that ends in "\\x00", which it would cut."""
    array = np.asarray(values)
    if array.dtype.kind != "U" or isinstance(values, np.ndarray) or array.ndim != 1:
        return array
    objects = np.empty(len(array), dtype=object)
    objects[:] = list(values)
    changed = np.frompyfunc(
        lambda v: (
            (isinstance(v, float | np.floating) and math.isnan(v))
            or (isinstance(v, str) and v.endswith("\x00"))
        ),
        1,
        1,
    )
    return objects if changed(objects).astype(bool).any() else array


def _plain(values: np.ndarray, nulls: np.ndarray | None) -> np.ndarray:
    """Strings of an object array as variable-width strings, numbers as numbers; other dtypes
    as they are, but for the missing entries of variable-width strings, filled as nulls are."""
    if values.dtype.kind == "T" and nulls is not None:
        filled = values.copy()
        filled[nulls] = ""
        return filled.astype(_STRINGS)
    if values.dtype.kind != "O" or len(values) == 0:
        return values
    # Judged by every value, not by nulls or a prefix: a column of dates or numbers may begin
    # with many nulls, and one of strings may hold a date far down. A column of nulls alone
    # has no kind, and stays objects.
    present = values if nulls is None else values[~nulls]
    if not len(present):
        return values
    if not np.frompyfunc(lambda v: isinstance(v, str), 1, 1)(present).astype(bool).all():
        # Python numbers (as np.array([None, 1.5]) holds them) as the numbers they are, the
        # nulls filled as an integer column's are; anything else (dates) stays objects.
        if not len(present) or not isinstance(present[0], int | float | Decimal | np.number):
            return values
        if isinstance(present[0], Decimal):
            try:  # a database's NUMERIC, as pandas reads it
                numbers = present.astype(np.float64)
            except TypeError, ValueError:
                return values
        else:
            numbers = np.array(present.tolist())
        if numbers.dtype.kind not in "biuf" or numbers.ndim != 1:
            return values
        out = np.zeros(len(values), dtype=numbers.dtype)
        out[slice(None) if nulls is None else ~nulls] = numbers
        return out
    if nulls is not None:
        values = values.copy()
        values[nulls] = ""
    return values.astype(_STRINGS)


class _ArrayTable(TableData):
    def __init__(self, name: str, data: Mapping[str, Any]) -> None:
        self._arrays = {str(column): as_array(values) for column, values in data.items()}
        if len(self._arrays) != len(data):
            raise InputError(f"table {name!r}: two columns have one name as strings; rename one")
        lengths = {column: a.shape[0] if a.ndim else -1 for column, a in self._arrays.items()}
        for column, array in self._arrays.items():
            if array.ndim != 1 and not (array.ndim == 2 and array.dtype.kind in "biuf"):
                raise InputError(
                    f"table {name!r}: column {column!r} must be one-dimensional, got shape "
                    f"{array.shape}"
                )
        if len(set(lengths.values())) > 1:
            raise InputError(f"table {name!r}: columns differ in length: {lengths}")
        super().__init__(name, list(self._arrays), next(iter(lengths.values()), 0))

    def column(self, name: str) -> Column:
        values = self._arrays[name]
        if values.ndim == 2:
            raise two_dimensional_column(f"table {self.name!r}, column {name!r}", values.shape)
        nulls = _null_mask(values)
        plain = _plain(values, nulls)
        return Column(plain, nulls, shared=np.may_share_memory(plain, values))

    def key_column(self, name: str) -> KeyColumn:
        values = self._arrays[name]
        if values.ndim == 2:
            raise two_dimensional_column(f"table {self.name!r}, column {name!r}", values.shape)
        return KeyColumn(values, _null_mask(values), shared=True)

    def block(self, name: str) -> np.ndarray | None:
        values = self._arrays[name]
        return (
            block_of_array(values, f"table {self.name!r}, column {name!r}")
            if values.ndim == 2
            else None
        )


class _FrameTable(TableData):
    def __init__(self, name: str, data: Any) -> None:
        try:
            import narwhals as nw
        except ImportError as error:
            raise InputTypeError(
                f"table {name!r}: a {type(data).__name__} is read through narwhals, which is not "
                "installed (pip install narwhals); or pass a dict of NumPy arrays"
            ) from error
        try:
            self._frame = nw.from_native(data, eager_only=True)
        except TypeError as error:
            raise InputTypeError(
                f"table {name!r}: {type(data).__name__} is neither a dataframe nor a mapping of "
                "column names to arrays"
            ) from error
        # A column is named by its label as a string, so that pandas' integer labels can be
        # named too; two labels with one string (0 and "0") could not be told apart.
        self._labels = {str(label): label for label in self._frame.columns}
        if len(self._labels) != len(self._frame.columns):
            labels = [str(label) for label in self._frame.columns]
            twice = next(label for label in labels if labels.count(label) > 1)
            raise InputError(
                f"table {name!r}: two columns are both named {twice!r}; rename one of them"
            )
        super().__init__(name, list(self._labels), len(self._frame))
        # Arrow and polars columns cannot be changed in place; pandas columns can.
        self._mutable = self._frame.implementation not in (
            nw.Implementation.PYARROW,
            nw.Implementation.POLARS,
        )

    def column(self, name: str) -> Column:
        column = _series_column(self._frame.get_column(self._labels[name]))
        # Whether pandas handed over its own memory is not told (a masked integer column gives
        # its data array as it is): any of its arrays may be.
        return dataclasses.replace(column, shared=True) if self._mutable else column

    def block(self, name: str) -> np.ndarray | None:
        series = self._frame.get_column(self._labels[name])
        return block_of_series(series, f"table {self.name!r}, column {name!r}")

    def key_column(self, name: str) -> KeyColumn:
        import narwhals as nw

        series = self._frame.get_column(self._labels[name])
        objects = _python_objects(series)
        strings = None if objects else _series_strings(series)
        if strings is not None:
            return KeyColumn(*strings)
        if _numeric_categories(series) or series.dtype == nw.Object or objects:
            # Category values, or Python objects as they are: a key column must not be
            # converted on a guess from its first values.
            nulls = series.is_null().to_numpy() if series.null_count() else None
            return KeyColumn(np.asarray(series.to_numpy()), nulls, self._mutable)
        column = self.column(name)
        return KeyColumn(column.values, column.nulls, column.shared)


def _numeric_categories(series: Any) -> bool:
    """Whether ``series`` is a categorical of numbers (pandas, pyarrow dictionaries), whose keys
    are those numbers, not their strings."""
    import narwhals as nw

    if not isinstance(series.dtype, (nw.Categorical, nw.Enum)):
        return False
    return bool(series.drop_nulls().head(1).to_numpy().dtype.kind in "iuf")


def _series_strings(series: Any) -> tuple[Strings, np.ndarray | None] | None:
    """A string (or string categorical) column as ``Strings`` through Arrow, whose buffers are
    the strings already; None for other columns, or without pyarrow."""
    import narwhals as nw

    dtype = series.dtype
    if isinstance(dtype, (nw.Categorical, nw.Enum)):
        if _numeric_categories(series):
            return None
        series = series.cast(nw.String)
    elif dtype != nw.String:
        return None
    try:
        array = _polars_views(series)
        if array is None:
            array = series.to_arrow()
    except ImportError, ModuleNotFoundError:
        return None
    return from_arrow(array)


def _polars_views(series: Any) -> Any:
    """A polars string column as the Arrow string views polars holds (no copy), where its
    default Arrow form would copy every string into one buffer; None for other columns."""
    if not series.implementation.is_polars():
        return None
    import polars as pl

    try:
        return series.to_native().to_arrow(compat_level=pl.CompatLevel.newest())
    except TypeError, AttributeError:  # a polars before compatibility levels
        return None


def _series_column(series: Any) -> Column:
    import narwhals as nw

    dtype = series.dtype
    nulls = series.is_null().to_numpy() if series.null_count() else None
    if _python_objects(series):
        # Judged by its values (``_plain``), not by narwhals' guess from its first rows.
        values = _plain(np.asarray(series.to_numpy()), nulls)
        return Column(values, nulls, source_type=_library_type(series))
    if _numeric_categories(series):
        # Categories that are numbers are those numbers: as text, 10 and 2 would sort as "10"
        # before "2", and an integer category with a null would read "10.0".
        declared = _declared_categories(series)
        present = np.asarray(series.drop_nulls().to_numpy())
        decoded = _arrow_decoded(series)
        if decoded is not None:
            # NumPy cannot read an Arrow dictionary that holds no value (all null) itself.
            values = np.asarray(decoded.fill_null(0).to_numpy())
        else:
            values = np.asarray(series.to_numpy())
            if nulls is not None:
                values = np.where(nulls, present[:1] if len(present) else 0, values)
        return Column(values.astype(present.dtype), nulls, categorical=True, categories=declared)
    if dtype == nw.String or isinstance(dtype, (nw.Categorical, nw.Enum)):
        categorical = isinstance(dtype, (nw.Categorical, nw.Enum))
        declared = _declared_categories(series) if categorical else None
        values = series.cast(nw.String).fill_null("").to_numpy()
        return Column(
            np.asarray(values).astype(_STRINGS),
            nulls,
            categorical=categorical,
            categories=None if declared is None else declared.astype(str),
            source_type=_library_type(series),
        )
    if dtype == nw.Decimal:
        # Decimals (a database's NUMERIC) come out as Python objects; as floats they are numbers.
        series = series.cast(nw.Float64)
    if nulls is not None and dtype.is_numeric():
        series = series.fill_null(0)  # to_numpy would turn integers with nulls into floats
    elif nulls is not None and dtype == nw.Boolean:
        series = series.fill_null(False)  # and booleans with nulls into objects
    values = np.asarray(series.to_numpy())
    if dtype.is_integer() and values.dtype.kind not in "iu":
        values = values.astype(np.int64)
    elif (dtype == nw.Date or _arrow_date64(series)) and values.dtype.kind == "M":
        values = values.astype("datetime64[D]")  # a date64 comes out in milliseconds
    if nulls is None and values.dtype.kind in "fmM":
        nulls = _null_mask(values)  # NaN in a float column of a library that tells it from null
    zone = getattr(dtype, "time_zone", None) if dtype == nw.Datetime else None
    return Column(_plain(values, nulls), nulls, zone)


def _library_type(series: Any) -> str:
    """The column's type as its library names it, after the library: "pandas str",
    "pyarrow large_string", "polars String"."""
    native = series.to_native()
    kind = getattr(native, "type", None)  # Arrow's; pandas and polars have a dtype
    if kind is None:
        kind = getattr(native, "dtype", series.dtype)
    return f"{series.implementation.name.lower()} {kind}"


def _python_objects(series: Any) -> bool:
    """Whether ``series`` is a pandas column of Python objects: narwhals names it a string
    column when its first hundred rows are null, whatever the values after them."""
    native_dtype = getattr(series.to_native(), "dtype", None)
    return isinstance(native_dtype, np.dtype) and native_dtype.kind == "O"


def _arrow_decoded(series: Any) -> Any:
    """An Arrow dictionary column as a column of its values (None for another column)."""
    import narwhals as nw

    native = series.to_native()
    arrow_type = getattr(native, "type", None)
    if arrow_type is None or not hasattr(arrow_type, "value_type"):
        return None
    return nw.from_native(native.cast(arrow_type.value_type), series_only=True)


def _declared_categories(series: Any) -> np.ndarray | None:
    """The categories a categorical column declares, in no order: a polars (or ordered pandas)
    Enum's, a pandas categorical's, an Arrow dictionary's (of every chunk); None for a polars
    Categorical, whose categories are those of every column of the process."""
    import narwhals as nw

    dtype = series.dtype
    if isinstance(dtype, nw.Enum):
        return np.asarray(list(dtype.categories))
    native = series.to_native()
    if series.implementation.is_pandas_like():
        categories = getattr(native.dtype, "categories", None)
        return None if categories is None else np.asarray(categories.to_numpy())
    arrow_type = getattr(native, "type", None)
    if arrow_type is not None and hasattr(arrow_type, "value_type"):  # Arrow
        import pyarrow as pa

        chunks = native.chunks if hasattr(native, "chunks") else [native]
        dictionaries = [chunk.dictionary for chunk in chunks]
        if not dictionaries:
            return None
        values: np.ndarray = pa.concat_arrays(dictionaries).to_numpy(zero_copy_only=False)
        return values
    return None


def _arrow_date64(series: Any) -> bool:
    """Whether ``series`` is an Arrow ``date64`` column, which narwhals does not name a date:
    calendar days, held as milliseconds."""
    return str(getattr(series.to_native(), "type", "")) == "date64[ms]"


def series_column(values: Any) -> Column:
    """A scalar, a sequence, an array or a dataframe column (any library that narwhals reads) as
    a ``Column``."""
    if not isinstance(values, np.ndarray | np.generic | list | tuple | int | float | str):
        # Only "not a series" falls through to NumPy: an error while reading a series is the
        # series' own and propagates.
        try:
            import narwhals as nw

            series = nw.from_native(values, series_only=True)
        except ImportError, TypeError:
            pass
        else:
            return _series_column(series)
    array = np.atleast_1d(as_array(values))
    nulls = _null_mask(array)
    return Column(_plain(array, nulls), nulls)
