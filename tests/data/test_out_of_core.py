"""The out-of-core build (Database.save_graph, DuckDB): the same tables give the graph that
build_graph gives, array for array, whatever the batches they are read in; its errors name the
table, column and row as build_graph's do."""

import re
from datetime import UTC, date, datetime

import numpy as np
import pytest
from test_composite_keys import FLIGHTS, KEY, WEATHER, flight_database, frame, hours
from test_lazy_sources import duckdb_relation, parquet_files, shop_tables

import sorvane_data as sd

pa = pytest.importorskip("pyarrow")
pytest.importorskip("duckdb")


def shop_with_items() -> dict:
    """The shop of the lazy-source tests, plus items keyed by sparse integers with a listing
    date (one null), that purchases reference (one of them an item that is not there), and
    reviews that reference purchases by row position."""
    tables = shop_tables()
    items = pa.table(
        {
            "item_id": pa.array([700, 12, 95], pa.int64()),
            "listed": pa.array([date(2023, 5, 1), None, date(2024, 2, 29)]),
            "price": [9.5, 20.0, 3.25],
        }
    )
    item = pa.array([12, 700, 12, 95, 999, 700], pa.int64())
    tables["purchase"] = tables["purchase"].append_column("item_id", item)
    reviews = pa.table(
        {
            "purchase": pa.array([5, 0, 3, 0], pa.int64()),
            "at": pa.array([datetime(2024, 3, 9, h, tzinfo=UTC) for h in (4, 1, 2, 1)]),
        }
    )
    return {**tables, "item": items, "review": reviews}


def database(tables: dict) -> sd.Database:
    db = sd.Database(time_unit="s")
    db.add_table(
        "user",
        tables["user"],
        primary_key="user_id",
        time_column="signup",
        features=["segment", "age"],
    )
    db.add_table("item", tables["item"], primary_key="item_id", features=["listed", "price"])
    db.add_table(
        "purchase",
        tables["purchase"],
        foreign_keys={"user_id": "user", "item_id": "item"},
        time_column="ts",
        features=["amount", "channel"],
    )
    db.add_table(
        "review", tables["review"], foreign_keys={"purchase": "purchase"}, time_column="at"
    )
    return db


@pytest.mark.parametrize("batch_rows", [1, 2, 1 << 20])
@pytest.mark.parametrize("source", ["memory", "parquet"])
def test_the_out_of_core_build_is_build_graph_array_for_array(
    source, batch_rows, tmp_path, monkeypatch
):
    import sorvane_data._graph.sources as sources_module

    monkeypatch.setattr(sources_module, "BATCH_ROWS", batch_rows)
    tables = shop_with_items()
    expected = database(tables).build_graph(dangling="drop").save(tmp_path / "in memory")
    if source == "parquet":
        (tmp_path / "files").mkdir()
        tables = {
            n: str(p / "*.parquet") for n, p in parquet_files(tables, tmp_path / "files", 3).items()
        }
    graph = database(tables).save_graph(
        tmp_path / "out of core", dangling="drop", memory_limit="100MB"
    )
    graph.verify()
    assert graph.graph_id == expected.graph_id
    assert graph.dropped == expected.dropped == {("purchase", "item_id"): 1}
    for name in ("colptr", "row", "node_time", "features", "codes", "dates"):
        part, want = getattr(graph, name), getattr(expected, name)
        assert part.keys() == want.keys()
        for key in part:
            np.testing.assert_array_equal(part[key], want[key])


@pytest.mark.parametrize(
    "change, message",
    [
        (
            {"purchase": {"item_id": [12, 700, 12, 95, 999, 700]}},
            "table 'purchase', column 'item_id': row 4 = 999 references no row of table 'item' "
            "(1 such rows); fix the data or build with dangling='drop'",
        ),
        (
            # Both keys dangle: the first key's rows are reported, as build_graph reports them.
            {
                "purchase": {
                    "user_id": ["ann", "cy", "zed", "dee", "cy", "ann"],
                    "item_id": [12, 700, 12, 95, 999, 700],
                }
            },
            "table 'purchase', column 'user_id': row 2 = 'zed' references no row of table "
            "'user' (1 such rows)",
        ),
        (
            {"item": {"item_id": [700, 12, 700]}},
            "table 'item', column 'item_id': duplicate key 700 in rows 0 and 2; a primary key "
            "must be unique",
        ),
    ],
    ids=["dangling", "two keys dangling", "duplicate key"],
)
def test_errors_name_table_column_and_row_as_build_graph_does(change, message, tmp_path):
    tables = shop_with_items()
    for name, columns in change.items():
        for column, values in columns.items():
            index = tables[name].schema.get_field_index(column)
            kind = tables[name].schema.field(column).type
            tables[name] = tables[name].set_column(index, column, pa.array(values, kind))
    for build in (
        lambda db: db.build_graph(),
        lambda db: db.save_graph(tmp_path / "graph"),
    ):
        with pytest.raises(ValueError, match=re.escape(message)):
            build(database(tables))
    assert not (tmp_path / "graph").exists()


def test_null_references_are_dropped_and_counted_as_build_graph_drops_them(tmp_path):
    tables = shop_with_items()
    user = pa.array(["ann", None, "ann", "dee", None, "ann"])
    tables["purchase"] = tables["purchase"].set_column(0, "user_id", user)
    expected = database(tables).build_graph(dangling="drop").save(tmp_path / "in memory")
    graph = database(tables).save_graph(tmp_path / "out of core", dangling="drop")
    assert graph.graph_id == expected.graph_id
    assert graph.dropped[("purchase", "user_id")] == 2
    with pytest.raises(
        ValueError, match=re.escape("column 'user_id': row 1 is null (2 such rows)")
    ):
        database(tables).save_graph(tmp_path / "refused")


@pytest.mark.parametrize("batch_rows", [2, 1 << 20])
def test_references_to_distinct_nodes_keep_no_neighbour_times_as_build_graph(
    batch_rows, tmp_path, monkeypatch
):
    import sorvane_data._graph.sources as sources_module

    monkeypatch.setattr(sources_module, "BATCH_ROWS", batch_rows)
    tables = shop_with_items()
    index = tables["review"].schema.get_field_index("purchase")
    one_each = pa.array([5, 0, 3, 1], pa.int64())  # no purchase has two reviews
    tables["review"] = tables["review"].set_column(index, "purchase", one_each)
    expected = database(tables).build_graph(dangling="drop").save(tmp_path / "in memory")
    graph = database(tables).save_graph(tmp_path / "out of core", dangling="drop")
    graph.verify()
    assert graph.graph_id == expected.graph_id
    assert graph.edge_time.keys() == expected.edge_time.keys()
    assert "review__purchase__purchase" not in graph.edge_time


def test_tables_without_rows_give_the_graph_build_graph_gives(tmp_path):
    tables = {name: table.slice(0, 0) for name, table in shop_with_items().items()}
    tables["user"] = shop_with_items()["user"]  # users without purchases
    expected = database(tables).build_graph().save(tmp_path / "in memory")
    (tmp_path / "files").mkdir()
    paths = {n: str(p) for n, p in parquet_files(tables, tmp_path / "files").items()}
    for source in (tables, paths):
        graph = database(source).save_graph(tmp_path / "out of core")
        assert graph.graph_id == expected.graph_id


def test_a_foreign_key_of_another_kind_than_its_primary_key_is_refused_naming_both(tmp_path):
    tables = shop_with_items()
    items = pa.array(["12", "700", "12", "95", "999", "700"])
    tables["purchase"] = tables["purchase"].set_column(5, "item_id", items)
    message = (
        "table 'purchase', column 'item_id' holds strings, but the keys of table 'item' "
        "(item_id) are integers; convert one column to the other's kind (e.g. .astype(int))"
    )
    for build in (lambda db: db.build_graph(), lambda db: db.save_graph(tmp_path / "graph")):
        with pytest.raises(ValueError, match=re.escape(message)):
            build(database(tables))


def test_a_dangling_reference_is_reported_before_a_later_key_of_another_kind(tmp_path):
    tables = shop_with_items()
    users = pa.array(["ann", "cy", "zed", "dee", "cy", "ann"])
    items = pa.array(["12", "700", "12", "95", "999", "700"])
    tables["purchase"] = tables["purchase"].set_column(0, "user_id", users)
    tables["purchase"] = tables["purchase"].set_column(5, "item_id", items)
    message = "table 'purchase', column 'user_id': row 2 = 'zed' references no row of table 'user'"
    for build in (lambda db: db.build_graph(), lambda db: db.save_graph(tmp_path / "graph")):
        with pytest.raises(ValueError, match=re.escape(message)):
            build(database(tables))


@pytest.mark.parametrize(
    "zoned, message",
    [
        (
            {"user.signup"},
            "table 'user', column 'signup' has the time zone 'UTC' but table 'purchase', "
            "column 'ts' has none",
        ),
        (
            {"purchase.ts", "review.at"},
            "table 'purchase', column 'ts' has the time zone 'UTC' but table 'user', column "
            "'signup' has none",
        ),
        (
            {"user.seen"},
            "table 'user', column 'seen' has the time zone 'UTC' but table 'user', column "
            "'signup' has none",
        ),
    ],
    ids=["the users' time", "the events' times", "a date"],
)
def test_a_mix_of_zoned_and_naive_datetimes_is_refused_naming_what_build_graph_names(
    zoned, message, tmp_path
):
    # build_graph notes every table's time column before any table's dates: with the users'
    # time zoned, their naive date is not the naive column it names.
    tables = shop_with_items()
    seen = pa.array([datetime(2024, 2, d) for d in (1, 2, 3, 4)], pa.timestamp("us"))
    tables["user"] = tables["user"].append_column("seen", seen)
    for table, column in (
        ("user", "signup"),
        ("user", "seen"),
        ("purchase", "ts"),
        ("review", "at"),
    ):
        unit = pa.timestamp("us", tz="UTC") if f"{table}.{column}" in zoned else pa.timestamp("us")
        values = tables[table].column(column).cast(pa.timestamp("us")).cast(unit)
        index = tables[table].schema.get_field_index(column)
        tables[table] = tables[table].set_column(index, column, values)
    db = sd.Database(time_unit="s")
    db.add_table(
        "user", tables["user"], primary_key="user_id", time_column="signup", dates=["seen"]
    )
    db.add_table("item", tables["item"], primary_key="item_id", features=["price"])
    db.add_table(
        "purchase",
        tables["purchase"],
        foreign_keys={"user_id": "user", "item_id": "item"},
        time_column="ts",
    )
    db.add_table(
        "review", tables["review"], foreign_keys={"purchase": "purchase"}, time_column="at"
    )
    for build in (
        lambda: db.build_graph(dangling="drop"),
        lambda: db.save_graph(tmp_path / "graph", dangling="drop"),
    ):
        with pytest.raises(ValueError, match=re.escape(message)):
            build()


@pytest.mark.parametrize(
    "dangling",
    [{("purchase", "user_id"): "drop", ("purchase", "item_id"): "drop"}, "drop"],
    ids=["per foreign key", "all"],
)
def test_dangling_per_foreign_key_gives_the_graph_build_graph_gives(dangling, tmp_path):
    # user_id: two nulls and "zed", no user; item_id: 999, no item.
    tables = shop_with_items()
    user = pa.array(["ann", None, "ann", "zed", None, "ann"])
    tables["purchase"] = tables["purchase"].set_column(0, "user_id", user)
    expected = database(tables).build_graph(dangling=dangling).save(tmp_path / "in memory")
    graph = database(tables).save_graph(tmp_path / "out of core", dangling=dangling)
    assert graph.graph_id == expected.graph_id
    assert graph.dropped == expected.dropped
    assert graph.dropped == {("purchase", "user_id"): 3, ("purchase", "item_id"): 1}
    assert graph.dropped_nulls == expected.dropped_nulls
    assert graph.dropped_nulls == {("purchase", "user_id"): 2, ("purchase", "item_id"): 0}
    assert sd.open(tmp_path / "in memory").dropped_nulls == expected.dropped_nulls


def test_a_foreign_key_the_mapping_leaves_out_stays_strict_out_of_core(tmp_path):
    tables = shop_with_items()  # item 999 is no item
    user = pa.array(["ann", None, "ann", "bo", "bo", "ann"])
    tables["purchase"] = tables["purchase"].set_column(0, "user_id", user)
    with pytest.raises(ValueError, match=re.escape("column 'item_id': row 4 = 999 references")):
        database(tables).save_graph(tmp_path / "graph", dangling={("purchase", "user_id"): "drop"})
    assert not (tmp_path / "graph").exists()


@pytest.mark.parametrize("batch_rows", [1, 1 << 20])
def test_string_times_and_their_rounding_out_of_core_as_build_graph(
    batch_rows, tmp_path, monkeypatch
):
    import sorvane_data._graph.sources as sources_module

    monkeypatch.setattr(sources_module, "BATCH_ROWS", batch_rows)
    # Whole seconds first, so that one batch of a row at a time rounds only in its last.
    times = ["2024-03-01T09:15:00Z", "2024-03-01 10:15:01+01:00", "2024-03-01T09:15:02.5Z"]
    events = pa.table({"t": pa.array(times, pa.large_string())})

    def build(save):
        db = sd.Database(time_unit="s")
        db.add_table("event", events, time_column="t")
        message = "column 't': times finer than the time unit 's' are rounded down to it"
        with pytest.warns(sd.TimePrecisionWarning, match=re.escape(message)) as caught:
            graph = save(db)
        assert len(caught) == 1 and "Database(time_unit='ms')" in str(caught[0].message)
        assert caught[0].filename == __file__  # the line that builds
        return graph

    expected = build(lambda db: db.build_graph().save(tmp_path / "in memory"))
    graph = build(lambda db: db.save_graph(tmp_path / "out of core"))
    assert graph.graph_id == expected.graph_id
    assert (graph.node_time["event"] - 1709284500).tolist() == [0, 1, 2]
    assert graph.zoned is True


def flight_tables(hour: str, flight_hours=FLIGHTS["hour"]) -> dict:
    """The flights and weather of the composite-key tests, as dicts of columns: weather keyed by
    (origin, hour), the hour an integer or a zoned datetime; by default flight 3's hour is null
    and flight 4's (JFK, 7) is no weather's."""
    weather, flight = dict(WEATHER), {**FLIGHTS, "hour": flight_hours}
    if hour == "zoned time":
        weather["hour"] = hours("pandas", "America/New_York", *WEATHER["hour"])
        flight["hour"] = hours("pandas", "America/New_York", *flight_hours)
    return {"weather": weather, "flight": flight}


@pytest.mark.parametrize("batch_rows", [1, 1 << 20])
@pytest.mark.parametrize("hour", ["integer", "zoned time"])
@pytest.mark.parametrize("source", ["pandas", "parquet", "duckdb"])
def test_composite_keys_out_of_core_are_build_graph_array_for_array(
    source, hour, batch_rows, tmp_path, monkeypatch
):
    import pandas as pd

    import sorvane_data._graph.sources as sources_module

    monkeypatch.setattr(sources_module, "BATCH_ROWS", batch_rows)
    frames = {n: pd.DataFrame(frame("pandas", c)) for n, c in flight_tables(hour).items()}
    dangling = {("flight", KEY): "drop"}
    in_memory = flight_database(frames["weather"], frames["flight"]).build_graph(dangling=dangling)
    expected = in_memory.save(tmp_path / "in memory") or sd.open(tmp_path / "in memory")
    tables = {n: pa.Table.from_pandas(f, preserve_index=False) for n, f in frames.items()}
    if source == "pandas":
        tables = frames
    elif source == "duckdb":
        tables = {n: duckdb_relation(t) for n, t in tables.items()}
    else:
        (tmp_path / "files").mkdir()
        tables = {n: str(p) for n, p in parquet_files(tables, tmp_path / "files", 2).items()}
    graph = flight_database(tables["weather"], tables["flight"]).save_graph(
        tmp_path / "out of core", dangling=dangling
    )
    graph.verify()
    assert graph.graph_id == expected.graph_id
    assert graph.dropped == {("flight", "origin/hour"): 2}
    assert graph.dropped_nulls == {("flight", "origin/hour"): 1}
    assert graph.keys("weather") == expected.keys("weather")
    assert graph.keys("weather")[3][0] == "JFK"
    np.testing.assert_array_equal(graph.index_of("weather", expected.keys("weather")), range(4))
    for name in ("colptr", "row", "node_time", "features"):
        part, want = getattr(graph, name), getattr(expected, name)
        assert part.keys() == want.keys()
        for key in part:
            np.testing.assert_array_equal(part[key], want[key])


@pytest.mark.parametrize("hour", ["integer", "zoned time"])
def test_a_dangling_tuple_out_of_core_is_named_as_build_graph_names_it(hour, tmp_path, monkeypatch):
    import pandas as pd

    import sorvane_data._graph.sources as sources_module

    monkeypatch.setattr(sources_module, "BATCH_ROWS", 2)
    columns = flight_tables(hour, flight_hours=[6, 5, 6, 5, 7])  # only (JFK, 7) dangles
    frames = {n: pd.DataFrame(frame("pandas", c)) for n, c in columns.items()}
    relations = {
        n: duckdb_relation(pa.Table.from_pandas(f, preserve_index=False)) for n, f in frames.items()
    }
    messages = []
    for tables, build in (
        (frames, lambda db: db.build_graph()),
        (relations, lambda db: db.save_graph(tmp_path / "graph")),
    ):
        with pytest.raises(ValueError, match=re.escape("row 4 = ('JFK', ")) as caught:
            build(flight_database(tables["weather"], tables["flight"]))
        messages.append(str(caught.value))
    assert messages[1] == messages[0]
    assert not (tmp_path / "graph").exists()
