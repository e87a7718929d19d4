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

from .batches.batch import Batch
from .batches.dataset import BatchDataset
from .batches.labels import Label
from .batches.seed_table import SeedTable, seed_table
from .graph.build import Database
from .graph.check import check_graph
from .graph.csc import edges_to_csc, foreign_key_csc
from .graph.directory import GraphFileError, open_graph
from .graph.graph import EdgeType, Graph, edge_type_key
from .tables.times import TIME_UNITS

open = open_graph

__all__ = [
    "TIME_UNITS",
    "Batch",
    "BatchDataset",
    "Database",
    "EdgeType",
    "Graph",
    "GraphFileError",
    "Label",
    "SeedTable",
    "check_graph",
    "edge_type_key",
    "edges_to_csc",
    "foreign_key_csc",
    "open",
    "open_graph",
    "seed_table",
]
