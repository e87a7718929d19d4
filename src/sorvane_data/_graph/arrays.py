"""A graph's arrays as one value: the structure a sampler takes, and per node type its inputs.

The build makes a ``GraphArrays``, the directory writes it and reads it back, a ``Graph`` wraps
it, and a dataset gathers a batch's inputs from its ``NodeInputs``. Per node type every family
of columns (features, their float64 copies, category codes, dates) is one C-contiguous
``(num_nodes, columns)`` array beside the names of its columns; a family the node type does
not hold is None, as it is absent from the graph's per-family dicts.
"""

from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .._tables.keys import KeyIndex
from .._types import EdgeType

__all__ = ["COLUMN_FAMILIES", "GraphArrays", "NodeInputs"]

# The families of columns stored with their names, as (array, names): the array's kind in a
# graph directory is the field's name, and its names are the manifest's key of the other field.
COLUMN_FAMILIES = (
    ("features", "feature_names"),
    ("dates", "date_names"),
    ("features64", "features64_names"),
)


@dataclass
class NodeInputs:
    """One node type's columns: what a model takes of its nodes, and what labels read."""

    features: np.ndarray | None = None  # float32 (num_nodes, F); F may be 0
    feature_names: list[str] | None = None
    codes: np.ndarray | None = None  # int64 (num_nodes, C), the codes of ``vocabularies``
    # Per categorical column, in the order of the columns of ``codes``, its distinct values.
    vocabularies: dict[str, np.ndarray] | None = None
    dates: np.ndarray | None = None  # int64 (num_nodes, D) counting the time unit
    date_names: list[str] | None = None
    features64: np.ndarray | None = None  # float64 (num_nodes, P): the features float32 rounds
    features64_names: list[str] | None = None
    # The column the node type's times came from; None for a node type without times.
    time_column: str | None = None
    # Per text column, what embedded it: model, revision and dimension.
    text: dict[str, dict[str, Any]] | None = None

    @property
    def code_names(self) -> list[str] | None:
        return None if self.vocabularies is None else list(self.vocabularies)

    def families(self) -> Iterator[tuple[str, np.ndarray | None, list[str] | None]]:
        """(kind, array, column names) of every family stored with its names, codes included,
        in the order of the directory's kinds."""
        yield "features", self.features, self.feature_names
        yield "codes", self.codes, self.code_names
        for array, names in COLUMN_FAMILIES[1:]:
            yield array, getattr(self, array), getattr(self, names)

    def model_inputs(self) -> dict[str, list[str]]:
        """The names of the node type's model inputs by the ``Batch`` field that holds them:
        ``"x"`` (features), ``"code"`` (categorical columns) and ``"age"`` (dates, then the
        time column), each present when not empty."""
        ages = [*(self.date_names or [])]
        if self.time_column is not None:
            ages.append(self.time_column)
        kinds = {"x": self.feature_names or [], "code": self.code_names or [], "age": ages}
        return {kind: list(names) for kind, names in kinds.items() if names}


@dataclass
class GraphArrays:
    """A heterogeneous temporal graph's arrays (``Graph`` documents each)."""

    node_types: list[str]
    edge_types: list[EdgeType]
    colptr: dict[str, np.ndarray]
    row: dict[str, np.ndarray]
    node_time: dict[str, np.ndarray]
    num_nodes: dict[str, int]
    nodes: dict[str, NodeInputs]
    keys: dict[str, KeyIndex]
    time_unit: str
    zoned: bool | None = None
    dropped: dict[tuple[str, str], int] = field(default_factory=dict)
    dropped_nulls: dict[tuple[str, str], int] = field(default_factory=dict)
    edge_time: dict[str, np.ndarray] = field(default_factory=dict)
    identity_colptr: list[str] = field(default_factory=list)

    def of_family(self, name: str) -> dict[str, Any]:
        """Per node type that holds it, the field ``name`` of its ``NodeInputs``."""
        found = {t: getattr(inputs, name) for t, inputs in self.nodes.items()}
        return {t: value for t, value in found.items() if value is not None}
