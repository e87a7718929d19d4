"""A seed table saved once and opened by mapping, so that the ranks of a run share one copy.

``save_seeds`` writes the table as a directory of the same kind as a graph's (``.npy`` files
and a sealed manifest, replaced whole); ``open_seeds`` maps its arrays read-only. Every rank
that opens it reads the same file pages, which live once in the page cache, instead of each
computing the table with its own temporaries.
"""

import os
from typing import Any

import numpy as np

from .._errors import GraphFileError
from .._graph import directory as files
from .._graph.writer import Layout
from .table import SeedTable

__all__ = ["open_seeds", "save_seeds"]

SEEDS = Layout(format="sorvane_data seeds", version=1, reads=(1,), what="seed table")


def save_seeds(seeds: SeedTable, directory: str | os.PathLike[str]) -> None:
    with files.writer(directory, SEEDS) as out:
        out.write("index", "index", seeds.index)
        out.write("time", "time", seeds.time)
        if seeds.label is not None:
            out.write("label", "label", seeds.label)
        out.seal(
            {
                "node_type": seeds.node_type,
                "time_unit": seeds.time_unit,
                "horizon": seeds.horizon,
                "dropped": seeds.dropped,
                # Read back with defaults: a table saved before they were kept has neither.
                "zoned": seeds.zoned,
                "graph_id": seeds.graph_id,
            }
        )


def open_seeds(directory: str | os.PathLike[str]) -> SeedTable:
    """The seed table saved in ``directory`` (``SeedTable.save``), its arrays mapped read-only."""
    manifest, mapped = files.open_arrays(directory, SEEDS)
    arrays: dict[str, Any] = {e["kind"]: a for e, a in zip(manifest["arrays"], mapped, strict=True)}
    where = os.path.join(directory, files.MANIFEST)
    try:
        index, time = arrays["index"], arrays["time"]
        if index.dtype != np.int64 or time.dtype != np.int64:
            raise GraphFileError(f"{where}: seed indices and times must be int64")
        label = arrays.get("label")
        return SeedTable(
            str(manifest["node_type"]),
            index,
            time,
            label,
            str(manifest["time_unit"]),
            int(manifest["horizon"]),
            {str(k): int(n) for k, n in manifest["dropped"].items()},
            _optional(manifest.get("zoned"), bool),
            _optional(manifest.get("graph_id"), str),
        )
    except GraphFileError:
        raise
    except (KeyError, TypeError, ValueError, AttributeError) as error:
        raise GraphFileError(f"{where} is damaged: {error!r}") from error


def _optional[T](value: Any, kind: type[T]) -> T | None:
    """``value`` as ``kind``, or None; TypeError for a value of another kind (a damaged
    manifest)."""
    if value is None or isinstance(value, kind):
        return value
    raise TypeError(f"{value!r} is no {kind.__name__}")
