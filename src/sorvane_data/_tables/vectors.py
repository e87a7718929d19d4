"""Columns that hold a vector per row (a ready embedding): a 2-D NumPy array in a dict of
arrays, a fixed-size list (Arrow ``fixed_size_list``, polars ``Array``) or lists of one length
(Arrow and polars ``List``, a pandas column of arrays), each taken as one block of float32
feature columns ``name_0``, ``name_1``, ... A null row (a missing list) is a row of NaN, as a
null number is."""

from typing import Any

import numpy as np

from .._errors import InputError

__all__ = ["block_of_array", "block_of_series"]


def block_of_array(values: np.ndarray, where: str) -> np.ndarray:
    """A numeric 2-D array as float32 ``(num_rows, d)``."""
    if values.ndim != 2 or values.dtype.kind not in "biuf":
        raise InputError(
            f"{where}: a block of features must be a 2-D array of numbers, got shape "
            f"{values.shape} of dtype {values.dtype}"
        )
    return np.ascontiguousarray(values, dtype=np.float32)


def block_of_series(series: Any, where: str) -> np.ndarray | None:
    """A dataframe column of lists as float32 ``(num_rows, d)``; None when it holds no lists."""
    import narwhals as nw

    dtype = series.dtype
    if isinstance(dtype, nw.Array | nw.List):
        import pyarrow as pa

        arrow = pa.chunked_array(series.to_arrow()).combine_chunks()
        return _block_of_arrow(arrow, where)
    if dtype == nw.Object:
        values = series.to_numpy()
        present = [v for v in values[:1] if v is not None]
        if present and isinstance(present[0], np.ndarray | list | tuple):
            return _block_of_objects(values, where)
    return None


def _block_of_arrow(arrow: Any, where: str) -> np.ndarray:
    import pyarrow as pa

    nulls = arrow.is_null().to_numpy(zero_copy_only=False)
    lengths = arrow.value_lengths().fill_null(0).to_numpy(zero_copy_only=False)
    present = lengths[~nulls]
    dimension = int(present[0]) if len(present) else 0
    if (present != dimension).any():
        row = int(np.flatnonzero(~nulls)[np.argmax(present != dimension)])
        raise InputError(
            f"{where}: row {row} holds {int(lengths[row])} values, the first row {dimension}; "
            "a block of features needs lists of one length"
        )
    out = np.full((len(arrow), dimension), np.nan, dtype=np.float32)
    if pa.types.is_fixed_size_list(arrow.type):
        flat = arrow.filter(pa.compute.invert(arrow.is_null())).flatten()
    else:
        flat = arrow.flatten()  # the values of null lists are not among them
    numbers = flat.to_numpy(zero_copy_only=False)
    if numbers.dtype.kind not in "biuf":
        raise InputError(f"{where}: a block of features must hold numbers, got {flat.type}")
    out[~nulls] = numbers.reshape(-1, dimension).astype(np.float32)
    return out


def _block_of_objects(values: np.ndarray, where: str) -> np.ndarray:
    nulls = np.frompyfunc(lambda v: v is None, 1, 1)(values).astype(bool)
    try:
        rows = np.stack([np.asarray(v, dtype=np.float32) for v in values[~nulls]])
    except ValueError as error:
        raise InputError(
            f"{where}: a block of features needs arrays of one length of numbers ({error})"
        ) from error
    out = np.full((len(values), rows.shape[1] if rows.ndim == 2 else 0), np.nan, np.float32)
    out[~nulls] = rows
    return out


def block_columns(
    name: str, block: np.ndarray, columns: list[str], where: str
) -> dict[str, np.ndarray]:
    """The columns of a block of features by their names, ``name_0``, ``name_1``, ...; a name
    that a column of the table has already is refused, as two features would share it."""
    names = [f"{name}_{i}" for i in range(block.shape[1])]
    taken = set(names) & set(columns)
    if taken:
        raise InputError(
            f"{where}: its block of features is named {names[0]} .. {names[-1]}, but the table "
            f"has a column {sorted(taken)[0]!r} too; rename that column"
        )
    return {column: block[:, j] for j, column in enumerate(names)}
