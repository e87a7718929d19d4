"""From tables to a sorvane graph: a database of dataframes, the graph built from it, and the
graph directory that worker processes open by mapping.

    import sorvane_data as sd

    db = sd.Database(time_unit="s")
    db.add_table("user", users, primary_key="user_id", time_column="signup")
    db.add_table("transaction", transactions, foreign_keys={"user_id": "user"}, time_column="ts")
    graph = db.build_graph()
    sampler = graph.sampler(seed=0)

Only NumPy is needed to import it; a dataframe (pandas, polars, pyarrow) is read through
narwhals, imported when the first dataframe arrives.
"""

from ._batches.batch import Batch
from ._batches.dataset import BatchDataset, EpochSampler
from ._errors import (
    GraphFileError,
    InputError,
    InputTypeError,
    MissingKeyError,
    NoSuchNodeTypeError,
    OutOfRangeError,
    RequestError,
    SeedTimeWarning,
    SharedMemoryWarning,
    SorvaneDataError,
    TextColumnWarning,
    TimePrecisionWarning,
)
from ._graph.build import Database
from ._graph.check import check_graph
from ._graph.csc import edges_to_csc, foreign_key_csc
from ._graph.graph import Graph, open_graph
from ._graph.graph_writer import GraphWriter
from ._seeds.files import open_seeds
from ._seeds.labels import Label
from ._seeds.table import SeedTable, seed_table
from ._tables.text import DEFAULT_TEXT_MODEL, TextEncoder
from ._tables.times import TIME_UNITS
from ._types import EdgeType, edge_type_key

open = open_graph

__all__ = [
    "DEFAULT_TEXT_MODEL",
    "TIME_UNITS",
    "Batch",
    "BatchDataset",
    "Database",
    "EdgeType",
    "EpochSampler",
    "Graph",
    "GraphFileError",
    "GraphWriter",
    "InputError",
    "InputTypeError",
    "Label",
    "MissingKeyError",
    "NoSuchNodeTypeError",
    "OutOfRangeError",
    "RequestError",
    "SeedTable",
    "SeedTimeWarning",
    "SharedMemoryWarning",
    "SorvaneDataError",
    "TextColumnWarning",
    "TextEncoder",
    "TimePrecisionWarning",
    "check_graph",
    "edge_type_key",
    "edges_to_csc",
    "foreign_key_csc",
    "open",
    "open_graph",
    "open_seeds",
    "seed_table",
]
