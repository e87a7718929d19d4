"""Primary and foreign keys of several columns: flights reference the weather of their airport
and hour by both columns, from pandas, polars and pyarrow tables; a null in any part is a null
key; lookups take and give tuples, also after a save; the out-of-core build refuses what
build_graph refuses, with the same messages."""

import re
from datetime import UTC, datetime
from zoneinfo import ZoneInfo

import numpy as np
import pandas as pd
import pytest

import sorvane_data as sd

pl = pytest.importorskip("polars")
pa = pytest.importorskip("pyarrow")

WEATHER = {"origin": ["EWR", "EWR", "JFK", "JFK"], "hour": [5, 6, 5, 6], "temp": [1.0, 2, 3, 4]}
# Flight 3 has a null hour, flight 4 an hour the weather does not hold.
FLIGHTS = {
    "flight_id": [100, 101, 102, 103, 104],
    "origin": ["JFK", "EWR", "JFK", "EWR", "JFK"],
    "hour": [6, 5, 6, None, 7],
    "dep": [10, 11, 12, 13, 14],
}
KEY = ("origin", "hour")
REFERENCES = ("weather", "rev_origin/hour", "flight")  # a flight's weather
DEPARTURES = ("flight", "origin/hour", "weather")  # an hour's flights


def frame(library: str, columns: dict):
    if library == "pandas":
        data = pd.DataFrame(columns)
        if "hour" in data and data["hour"].isna().any() and data["hour"].dtype.kind == "f":
            data["hour"] = data["hour"].astype("Int64")
        return data
    if library == "polars":
        return pl.DataFrame(columns)
    return pa.table(columns)


def flight_database(weather, flight) -> sd.Database:
    """Weather keyed by (origin, hour), flights that reference it by both, from any tables."""
    db = sd.Database()
    db.add_table("weather", weather, primary_key=KEY, features=["temp"])
    db.add_table(
        "flight", flight, primary_key="flight_id", foreign_keys={KEY: "weather"}, time_column="dep"
    )
    return db


def flights(library: str = "pandas", weather=WEATHER, flight=FLIGHTS, **build) -> sd.Graph:
    return flight_database(frame(library, weather), frame(library, flight)).build_graph(**build)


def built(db: sd.Database, out_of_core: bool, tmp_path, **options) -> sd.Graph:
    """The graph of ``db``, by build_graph or by the out-of-core build."""
    if not out_of_core:
        return db.build_graph(**options)
    pytest.importorskip("duckdb")
    return db.save_graph(tmp_path / "graph", **options)


BUILDS = pytest.mark.parametrize("out_of_core", [False, True], ids=["build_graph", "save_graph"])


def weather_of_each_flight(graph: sd.Graph) -> list:
    """The weather node each flight references, None for none."""
    key = "__".join(REFERENCES)
    colptr, row = graph.colptr[key], graph.row[key]
    return [int(row[colptr[i]]) if colptr[i + 1] > colptr[i] else None for i in range(5)]


@pytest.mark.parametrize("library", ["pandas", "polars", "pyarrow"])
def test_flights_reference_the_weather_of_their_airport_and_hour(library):
    graph = flights(library, dangling="drop")
    assert graph.edge_types == [DEPARTURES, REFERENCES]
    assert graph.edge_type("flight", "origin/hour") == DEPARTURES
    # (JFK, 6) is node 3, (EWR, 5) node 0; a null part and an unknown pair reference nothing.
    assert weather_of_each_flight(graph) == [3, 0, 3, None, None]
    assert graph.dropped == {("flight", "origin/hour"): 2}
    assert graph.dropped_nulls == {("flight", "origin/hour"): 1}
    assert graph.keys("weather") == [("EWR", 5), ("EWR", 6), ("JFK", 5), ("JFK", 6)]


@BUILDS
def test_dangling_is_decided_for_a_composite_foreign_key_by_its_columns(out_of_core, tmp_path):
    def build(dangling):
        db = flight_database(frame("pandas", WEATHER), frame("pandas", FLIGHTS))
        return built(db, out_of_core, tmp_path, dangling=dangling)

    graph = build({("flight", KEY): "drop"})
    assert graph.dropped == {("flight", "origin/hour"): 2}
    assert graph.dropped_nulls == {("flight", "origin/hour"): 1}
    with pytest.raises(ValueError, match=re.escape("row 3 is null (2 such rows)")):
        build({("flight", ("origin", "hour")): "raise"})


# Pairs that one string joined from their parts would confuse, and parts that hold the
# encoding's own characters.
LOOKALIKES = {
    "origin": ["ab", "a", "", "s1:x", "é:", "12"],
    "hour": ["c", "bc", "abc", "", "i1:", "3"],
}


@pytest.mark.parametrize("library", ["pandas", "polars", "pyarrow"])
def test_keys_whose_joined_parts_look_alike_stay_distinct(library):
    db = sd.Database()
    db.add_table("pair", frame(library, LOOKALIKES), primary_key=KEY)
    graph = db.build_graph()
    pairs = list(zip(LOOKALIKES["origin"], LOOKALIKES["hour"], strict=True))
    assert graph.keys("pair") == pairs
    np.testing.assert_array_equal(graph.index_of("pair", pairs[::-1]), np.arange(6)[::-1])
    with pytest.raises(KeyError, match=re.escape("no node with key ('a', 'b') (position 0)")):
        graph.index_of("pair", [("a", "b")])


@pytest.mark.parametrize("reopen", [False, True])
def test_index_of_and_key_of_take_and_give_tuples(reopen, tmp_path):
    graph = flights(dangling="drop")
    if reopen:
        graph = graph.save(tmp_path / "g") or sd.open(tmp_path / "g")
    nodes = np.array([3, 0, 2])
    keys = graph.key_of("weather", nodes)
    assert keys == [("JFK", 6), ("EWR", 5), ("JFK", 5)]
    np.testing.assert_array_equal(graph.index_of("weather", keys), nodes)
    np.testing.assert_array_equal(graph.index_of("weather", ("EWR", 6)), [1])
    np.testing.assert_array_equal(graph.index_of("weather", [("JFK", np.int64(5))]), [2])
    assert weather_of_each_flight(graph) == [3, 0, 3, None, None]


@pytest.mark.parametrize(
    ("keys", "message"),
    [
        ([("JFK", 7)], "'weather' has no node with key ('JFK', 7) (position 0)"),
        ([("EWR", 5), (5, "EWR")], "'weather' has no node with key (5, 'EWR') (position 1)"),
        ([("EWR", "5")], "'weather' has no node with key ('EWR', '5') (position 0)"),
        ("EWR", "keyed by the columns ('origin', 'hour'); give each key as a tuple of 2"),
        ([("EWR", 5, 1)], "give each key as a tuple of 2 values (or a list of such tuples), got"),
    ],
)
def test_a_composite_key_no_node_has_is_named(keys, message):
    with pytest.raises(KeyError, match=re.escape(message)):
        flights(dangling="drop").index_of("weather", keys)


def test_batches_key_a_composite_node_type_by_its_encoded_keys():
    graph = flights(dangling="drop")
    ds = sd.BatchDataset(
        graph,
        "flight",
        batch_size=5,
        num_neighbors=[1],
        keys=[100, 101, 102, 103, 104],
        time=[20] * 5,
        keys_of=["weather"],
        shuffle=False,
    )
    batch = ds[0]
    nodes = batch.node["weather"]
    assert graph.key_of("weather", nodes) == [("JFK", 6), ("EWR", 5), ("JFK", 6)]
    assert batch.key["weather"].tolist() == ["s3:JFKi1:6", "s3:EWRi1:5", "s3:JFKi1:6"]


def weather_with(**changes) -> dict:
    return {**WEATHER, **changes}


def flights_with(**changes) -> dict:
    return {**FLIGHTS, **changes}


REFUSED = {
    "null primary key part": (
        dict(weather=weather_with(hour=[5, None, 5, 6])),
        ValueError,
        "table 'weather', columns ('origin', 'hour'): column 'hour': row 1 has no primary key "
        "part (null); 1 rows have none",
    ),
    "duplicate key": (
        dict(weather=weather_with(hour=[5, 6, 6, 6])),
        ValueError,
        "table 'weather', columns ('origin', 'hour'): duplicate key ('JFK', 6) in rows 2 and 3",
    ),
    "part of another kind": (
        dict(flight=flights_with(hour=["6", "5", "6", None, "7"])),
        ValueError,
        "table 'flight', column 'hour' holds strings, but its part of the key of table "
        "'weather', column 'hour', holds integers",
    ),
    "dangling pair": (
        dict(flight=flights_with(hour=[6, 5, 6, 5, 7])),
        ValueError,
        "table 'flight', columns ('origin', 'hour'): row 4 = ('JFK', 7) references no row of "
        "table 'weather' (1 such rows)",
    ),
    "null part": (
        dict(),
        ValueError,
        "table 'flight', columns ('origin', 'hour'): row 3 is null (2 such rows); fix the data "
        "or build with dangling='drop' (or dangling={('flight', ('origin', 'hour')): 'drop'} "
        "for this foreign key alone)",
    ),
}


@BUILDS
@pytest.mark.parametrize(("tables", "error", "message"), REFUSED.values(), ids=list(REFUSED))
def test_faults_of_composite_keys_name_the_table_and_columns(
    tables, error, message, out_of_core, tmp_path
):
    weather, flight = tables.get("weather", WEATHER), tables.get("flight", FLIGHTS)
    db = flight_database(frame("pandas", weather), frame("pandas", flight))
    with pytest.raises(error, match=re.escape(message)):
        built(db, out_of_core, tmp_path)


@BUILDS
@pytest.mark.parametrize(
    ("weather_key", "flight_key", "message"),
    [
        (KEY, "origin", "table 'flight', column 'origin' has 1 column(s), but the primary key "),
        ("origin", KEY, "table 'flight', columns ('origin', 'hour') has 2 column(s), but the "),
        (None, KEY, "the primary key of table 'weather' (row positions) has 1"),
    ],
    ids=["one column for two", "two columns for one", "two columns for row positions"],
)
def test_a_foreign_key_of_another_number_of_columns_is_refused(
    weather_key, flight_key, message, out_of_core, tmp_path
):
    db = sd.Database()
    db.add_table("weather", pd.DataFrame(WEATHER).iloc[::2], primary_key=weather_key)
    flight = pd.DataFrame({"origin": ["EWR"], "hour": [5]})
    db.add_table("flight", flight, foreign_keys={flight_key: "weather"})
    with pytest.raises(ValueError, match=re.escape(message)):
        built(db, out_of_core, tmp_path)


def hours(library: str, zone: str | None, *at: int | None):
    """Hours of 2013-01-01 (None: a null) in ``zone`` (None: naive), as a column of ``library``."""
    times = pd.Series(
        [None if h is None else pd.Timestamp(2013, 1, 1, h) for h in at], dtype="datetime64[us]"
    )
    if zone is not None:
        times = times.dt.tz_localize(zone)
    if library == "pandas":
        return times
    if library == "polars":
        return pl.from_pandas(times)
    return pa.array(times)


@pytest.mark.parametrize("library", ["pandas", "polars", "pyarrow"])
@pytest.mark.parametrize("zone", [None, "America/New_York"])
def test_datetimes_are_key_parts_zoned_or_not(library, zone):
    weather = {"origin": WEATHER["origin"], "hour": hours(library, zone, 5, 6, 5, 6)}
    flight = {**FLIGHTS, "hour": hours(library, zone, 6, 5, 6, None, 7)}
    if library == "pyarrow":
        weather, flight = pa.table(weather), pa.table(flight)
    elif library == "polars":
        weather, flight = pl.DataFrame(weather), pl.DataFrame(flight)
    else:
        weather, flight = pd.DataFrame(weather), pd.DataFrame(flight)
    db = sd.Database()
    db.add_table("weather", weather, primary_key=KEY)
    db.add_table("flight", flight, foreign_keys={KEY: "weather"}, time_column="dep")
    graph = db.build_graph(dangling="drop")
    assert weather_of_each_flight(graph) == [3, 0, 3, None, None]
    assert graph.dropped_nulls == {("flight", "origin/hour"): 1}
    six = datetime(2013, 1, 1, 6)
    if zone is not None:  # an instant, given back in UTC
        six = six.replace(tzinfo=ZoneInfo(zone)).astimezone(UTC)
    assert graph.key_of("weather", [3]) == [("JFK", six)]
    np.testing.assert_array_equal(graph.index_of("weather", [("EWR", six), ("JFK", six)]), [1, 3])


@BUILDS
def test_a_naive_time_part_against_a_zoned_one_is_refused_naming_both_columns(
    out_of_core, tmp_path
):
    db = sd.Database()
    db.add_table(
        "weather",
        pd.DataFrame({"origin": ["EWR"], "at": hours("pandas", "UTC", 5)}),
        primary_key=("origin", "at"),
    )
    db.add_table(
        "flight",
        pd.DataFrame({"origin": ["EWR"], "hour": hours("pandas", None, 5)}),
        foreign_keys={KEY: "weather"},
    )
    message = (
        "table 'flight', column 'hour' holds times, but its part of the key of table 'weather', "
        "column 'at', holds zoned times"
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        built(db, out_of_core, tmp_path)


@pytest.mark.parametrize("key", [("origin", "origin"), ("origin", 1.5), ()])
def test_a_composite_key_names_distinct_columns(key):
    with pytest.raises(ValueError, match="must be a column name or a tuple of distinct column"):
        sd.Database().add_table("weather", pd.DataFrame(WEATHER), primary_key=key)
