"""Lazy and out-of-core sources of a table (Parquet paths and globs, pyarrow datasets and record
batch streams, polars LazyFrames, DuckDB relations, PySpark frames) give the graph that the same
tables in memory give, read only the columns the table's roles name, and an object that is no
table is refused naming its type and the call that converts it."""

import functools
import re
import shutil
from datetime import UTC, datetime

import numpy as np
import pytest

import sorvane_data as sd

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
ds = pytest.importorskip("pyarrow.dataset")


def shop_tables() -> dict:
    """Users keyed by strings, with a category that has a null and a zoned sign-up time; their
    purchases, with a null amount, a string channel with a null, and a column no role names
    (lists, which no graph array could hold)."""
    zoned = pa.timestamp("us", tz="UTC")
    users = pa.table(
        {
            "user_id": ["ann", "bo", "cy", "dee"],
            "signup": pa.array([datetime(2024, 1, d, tzinfo=UTC) for d in (1, 2, 3, 4)], zoned),
            "segment": pa.array(["gold", None, "basic", "gold"]).dictionary_encode(),
            "age": pa.array([31, None, 27, 50], pa.int64()),
        }
    )
    purchases = pa.table(
        {
            "user_id": ["ann", "cy", "ann", "dee", "cy", "ann"],
            "ts": pa.array(
                [
                    datetime(2024, 3, d, h, tzinfo=UTC)
                    for d, h in ((5, 1), (2, 8), (3, 0), (1, 9), (3, 0), (6, 2))
                ],
                zoned,
            ),
            "amount": pa.array([2.0, None, 3.5, 1.0, 5.0, 0.5]),
            "channel": pa.array(["web", "store", None, "web", "web", "store"]),
            "notes": pa.array([[1], [], [2, 3], [], [4], []], pa.list_(pa.int64())),
        }
    )
    return {"user": users, "purchase": purchases}


def build(user, purchase) -> sd.Graph:
    return database(user, purchase).build_graph()


def database(user, purchase) -> sd.Database:
    db = sd.Database(time_unit="s")
    db.add_table(
        "user", user, primary_key="user_id", time_column="signup", features=["segment", "age"]
    )
    db.add_table(
        "purchase",
        purchase,
        foreign_keys={"user_id": "user"},
        time_column="ts",
        features=["amount", "channel"],
    )
    return db


def parquet_files(tables: dict, directory, parts: int = 1) -> dict:
    """Each table written as ``parts`` Parquet files in a directory of its own."""
    paths = {}
    for name, table in tables.items():
        (directory / name).mkdir()
        step = -(-table.num_rows // parts)
        for i in range(parts):
            pq.write_table(table.slice(i * step, step), directory / name / f"part-{i}.parquet")
        paths[name] = directory / name
    return paths


def duckdb_relation(table):
    duckdb = pytest.importorskip("duckdb")
    return duckdb.connect().from_arrow(table)


class ArrowStream:
    """An object of another library that exports an Arrow stream and nothing else."""

    def __init__(self, table) -> None:
        self.table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self.table.__arrow_c_stream__(requested_schema)


SOURCES = {
    "parquet file": lambda tables, tmp: {
        n: p / "part-0.parquet" for n, p in parquet_files(tables, tmp).items()
    },
    "parquet glob": lambda tables, tmp: {
        n: str(p / "part-*.parquet") for n, p in parquet_files(tables, tmp, 3).items()
    },
    "parquet directory": lambda tables, tmp: {
        n: str(p) for n, p in parquet_files(tables, tmp, 2).items()
    },
    "pyarrow dataset": lambda tables, tmp: {
        n: ds.dataset(p, format="parquet") for n, p in parquet_files(tables, tmp, 2).items()
    },
    "pyarrow scanner": lambda tables, tmp: {
        n: ds.dataset(t).scanner(batch_size=2) for n, t in tables.items()
    },
    "record batch reader": lambda tables, tmp: {
        n: pa.RecordBatchReader.from_batches(t.schema, t.to_batches(max_chunksize=2))
        for n, t in tables.items()
    },
    "arrow stream": lambda tables, tmp: {n: ArrowStream(t) for n, t in tables.items()},
    "polars lazy": lambda tables, tmp: {
        n: pytest.importorskip("polars").from_arrow(t).lazy() for n, t in tables.items()
    },
    "duckdb relation": lambda tables, tmp: {n: duckdb_relation(t) for n, t in tables.items()},
}


@pytest.mark.parametrize("source", SOURCES)
def test_a_lazy_source_gives_the_graph_of_the_same_table_in_memory(source, tmp_path):
    tables = shop_tables()
    expected = build(**tables).save(tmp_path / "in memory")
    (tmp_path / "sources").mkdir()
    graph = build(**SOURCES[source](tables, tmp_path / "sources")).save(tmp_path / "lazy")
    # The id is a digest of every array's checksum, dtype and shape, and of every name.
    assert graph.graph_id == expected.graph_id
    assert vocabularies(graph) == vocabularies(expected)
    assert graph.key_of("user", [0, 3]).tolist() == ["ann", "dee"]


def vocabularies(graph: sd.Graph) -> dict:
    return {t: {c: v.tolist() for c, v in cs.items()} for t, cs in graph.categories.items()}


def test_only_the_columns_the_roles_name_are_read(tmp_path):
    duckdb = pytest.importorskip("duckdb")
    pl = pytest.importorskip("polars")
    tables = shop_tables()
    expected = build(**tables).save(tmp_path / "in memory")
    con = duckdb.connect()
    con.register("purchases", tables["purchase"])
    # A column that fails when computed: the engine never computes it.
    failing = con.sql("select *, error('read a column no role names') as broken from purchases")
    assert build(tables["user"], failing).save(tmp_path / "duckdb").graph_id == expected.graph_id
    broken = pl.col("amount").map_batches(lambda s: 1 / 0, return_dtype=pl.Float64)
    lazy = pl.from_arrow(tables["purchase"]).lazy().with_columns(broken.alias("broken"))
    assert build(tables["user"], lazy).save(tmp_path / "polars").graph_id == expected.graph_id


@pytest.mark.parametrize(
    "make",
    [
        lambda tmp: ds.dataset(tmp / "purchase", format="parquet"),
        lambda tmp: str(tmp / "purchase" / "*.parquet"),
        lambda tmp: duckdb_relation(shop_tables()["purchase"]),
        lambda tmp: pytest.importorskip("polars").from_arrow(shop_tables()["purchase"]).lazy(),
    ],
    ids=["dataset", "glob", "duckdb", "polars lazy"],
)
def test_a_missing_column_of_a_lazy_source_is_named_with_the_columns_there_are(make, tmp_path):
    parquet_files(shop_tables(), tmp_path)
    db = sd.Database()
    with pytest.raises(KeyError, match=re.escape("no column 'when' for the time column; its")):
        db.add_table("purchase", make(tmp_path), time_column="when")
    with pytest.raises(KeyError, match="its columns are 'user_id', 'ts', 'amount', 'channel'"):
        db.add_table("purchase", make(tmp_path), time_column="when")


def test_a_path_or_glob_that_names_no_file_is_an_error_naming_it(tmp_path):
    db = sd.Database()
    with pytest.raises(FileNotFoundError, match=r"table 'x': no file matches '.*/\*\.parquet'"):
        db.add_table("x", str(tmp_path / "*.parquet"))
    with pytest.raises(FileNotFoundError, match="table 'x': no Parquet file or directory"):
        db.add_table("x", tmp_path / "missing.parquet")


def rows():
    yield {"a": 1}


@pytest.mark.parametrize(
    "data, kind, call",
    [
        (object(), "object", "pyarrow.table(data), or your library's call"),
        ([{"a": 1}], "list", "pandas.DataFrame(rows)"),
        (rows(), "generator", "pyarrow.RecordBatchReader.from_batches(schema, batches)"),
        (np.zeros(2, [("a", "i8")]), "ndarray", "{name: data[name] for name in data.dtype"),
        (pa.chunked_array([[1]]), "ChunkedArray", "pyarrow.table({name: array})"),
        (pytest.importorskip("polars").Series([1]), "Series", "series.to_frame()"),
    ],
    ids=["object", "list of rows", "generator", "structured array", "arrow column", "series"],
)
def test_an_object_that_is_no_table_is_refused_naming_the_call_that_converts_it(data, kind, call):
    with pytest.raises(TypeError) as error:
        sd.Database().add_table("review", data)
    message = str(error.value)
    assert message.startswith(f"table 'review': {kind} is neither a dataframe nor a mapping")
    assert "a polars LazyFrame, a DuckDB relation" in message and f"with {call}" in message


@pytest.fixture(scope="module")
def spark():
    pytest.importorskip("pyspark")
    if shutil.which("java") is None:
        pytest.skip("PySpark needs a Java runtime")
    from pyspark.sql import SparkSession

    session = (
        SparkSession.builder.master("local[1]")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.ui.enabled", "false")
        .getOrCreate()
    )
    yield session
    session.stop()


def spark_tables() -> dict:
    """``shop_tables`` as Spark holds them: no categories (strings instead), no list column."""
    tables = shop_tables()
    tables["user"] = tables["user"].set_column(
        2, "segment", tables["user"]["segment"].cast(pa.string())
    )
    tables["purchase"] = tables["purchase"].drop_columns("notes")
    return tables


def test_a_pyspark_frame_gives_the_graph_of_the_same_table_in_memory(spark, tmp_path):
    tables = spark_tables()
    expected = build(**tables).save(tmp_path / "in memory")
    frames = {n: spark.createDataFrame(t) for n, t in tables.items()}
    assert build(**frames).save(tmp_path / "spark").graph_id == expected.graph_id


def test_a_pyspark_frame_streams_into_the_out_of_core_build_in_its_row_order(
    spark, tmp_path, monkeypatch
):
    # Each row a partition of its own, so that the files Spark writes (one per partition)
    # must be read in partition order; the zoned times must come back as the same instants.
    from pyspark.sql import DataFrame

    tables = spark_tables()
    expected = build(**tables).save(tmp_path / "in memory")
    frames = {}
    for name, table in tables.items():
        parts = [spark.createDataFrame(table.slice(i, 1)) for i in range(table.num_rows)]
        frames[name] = functools.reduce(DataFrame.union, parts)
    collected: list[int] = []
    session_frame = type(frames["user"])  # the session's own kind of DataFrame
    for method, rows in (("toArrow", lambda t: t.num_rows), ("toPandas", len), ("collect", len)):
        wrapped = getattr(session_frame, method)

        def counted(self, *args, _wrapped=wrapped, _rows=rows, **kwargs):
            result = _wrapped(self, *args, **kwargs)
            collected.append(_rows(result))
            return result

        monkeypatch.setattr(session_frame, method, counted)
    db = database(frames["user"], frames["purchase"])
    assert db.save_graph(tmp_path / "spark").graph_id == expected.graph_id
    assert max(collected, default=0) <= 1  # row counts and schemas only: no table collected
