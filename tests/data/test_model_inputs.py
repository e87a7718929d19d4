"""Model inputs beyond numbers: category codes with their vocabulary, dates as ages relative to
the seed time, booleans and nulls; in the graph, its directory, a batch and its tensors."""

import pickle
import re

import numpy as np
import pytest
from test_tables import LIBRARIES, frame

import sorvane_data as sd

DAY = 86_400


def pets_tables() -> dict[str, dict]:
    """Three owners and four pets, with every kind of input and a null in each:

    - owner "city" (strings, one null), "vip" (booleans), "score" (floats, one NaN);
    - pet "kind" (strings), "legs" (integers that name a category), "born" (dates, one NaT);
      pet 3 is born after the seed time 100 days, so its age is negative.
    """
    return {
        "owner": {
            "owner_id": ["o1", "o2", "o3"],
            "joined": np.array([0, 0, 0]),
            "city": ["Oslo", None, "Bergen"],
            "vip": [True, False, True],
            "score": [0.5, np.nan, 2.0],
        },
        "pet": {
            "owner_id": ["o1", "o1", "o3", "o2"],
            "seen": np.array([10, 20, 30, 40]) * DAY,
            "kind": ["dog", "cat", "dog", "newt"],
            "legs": [4, 4, 4, 0],
            "born": np.array([5, 50, "NaT", 120], dtype="datetime64[D]").astype("datetime64[s]"),
        },
    }


def pets(library: str = "arrays") -> sd.Graph:
    tables = pets_tables()
    db = sd.Database(time_unit="s")
    db.add_table(
        "owner",
        frame(tables["owner"], library),
        primary_key="owner_id",
        time_column="joined",
        features=["vip", "score"],
        categorical=["city"],
    )
    db.add_table(
        "pet",
        frame(tables["pet"], library),
        foreign_keys={"owner_id": "owner"},
        time_column="seen",
        categorical=["kind", "legs"],
        dates=["born"],
    )
    return db.build_graph()


@pytest.mark.parametrize("library", LIBRARIES)
def test_categories_become_codes_with_null_at_zero_and_a_sorted_vocabulary(library):
    graph = pets(library)
    assert graph.code_names == {"owner": ["city"], "pet": ["kind", "legs"]}
    assert graph.categories["owner"]["city"].tolist() == ["Bergen", "Oslo"]
    assert graph.codes["owner"].tolist() == [[2], [0], [1]]  # o2's city is null: code 0
    assert graph.categories["pet"]["kind"].tolist() == ["cat", "dog", "newt"]
    assert graph.categories["pet"]["legs"].tolist() == [0, 4]
    assert graph.codes["pet"].tolist() == [[2, 2], [1, 2], [2, 2], [3, 1]]
    assert graph.codes["pet"].dtype == np.int64 and graph.codes["pet"].flags.c_contiguous
    # Booleans are numbers (1.0 / 0.0) and a null number is NaN, as before.
    np.testing.assert_array_equal(graph.features["owner"], [[1, 0.5], [0, np.nan], [1, 2]])
    assert graph.date_names == {"pet": ["born"]}
    assert graph.dates["pet"][[0, 1, 3], 0].tolist() == [5 * DAY, 50 * DAY, 120 * DAY]
    assert graph.dates["pet"][2, 0] == np.iinfo(np.int64).min  # a null date


@pytest.mark.parametrize(
    ("values", "categories", "vocabulary"),
    [
        # Its declared categories, "green" too, which no row holds.
        (["red", None, "blue", "red"], ["red", "blue", "green"], ["blue", "green", "red"]),
        # Numbers stay numbers: sorted as text they would be "10" before "2" (or "10.0", since
        # the null turns pandas' integers into floats).
        ([10, None, 2, 10], None, [2, 10]),
        ([1.5, None, 0.5, 1.5], None, [0.5, 1.5]),
    ],
)
def test_a_pandas_categorical_keeps_its_values_and_nulls(values, categories, vocabulary):
    pd = pytest.importorskip("pandas")
    db = sd.Database()
    column = pd.Categorical(values, categories=categories)
    db.add_table("car", pd.DataFrame({"colour": column}), categorical=["colour"])
    graph = db.build_graph()
    assert graph.categories["car"]["colour"].tolist() == vocabulary
    red = vocabulary.index(values[0]) + 1
    assert graph.codes["car"][:, 0].tolist() == [red, 0, 1, red]


def test_codes_and_dates_survive_the_graph_directory(tmp_path):
    graph = pets()
    opened = graph.save(tmp_path / "pets")
    assert opened.code_names == graph.code_names and opened.date_names == graph.date_names
    for node_type in ("owner", "pet"):
        np.testing.assert_array_equal(opened.codes[node_type], graph.codes[node_type])
        for column, vocabulary in graph.categories[node_type].items():
            np.testing.assert_array_equal(opened.categories[node_type][column], vocabulary)
    np.testing.assert_array_equal(opened.dates["pet"], graph.dates["pet"])
    assert opened.inputs == graph.inputs and opened.time_columns == {
        "owner": "joined",
        "pet": "seen",
    }
    opened.verify()


@pytest.mark.parametrize(
    ("column", "values", "codes"),
    [
        # Unseen values share the null's code 0: an embedding learnt no row for them.
        ("kind", ["newt", "parrot", None, "cat"], [3, 0, 0, 1]),
        ("legs", [4, 3, 0], [2, 0, 1]),
        ("legs", 4, [2]),
    ],
)
def test_new_values_encode_against_the_saved_vocabulary(tmp_path, column, values, codes):
    opened = sd.open(pets().save(tmp_path / "pets").path)
    assert opened.encode("pet", column, values).tolist() == codes


@pytest.mark.parametrize(
    ("column", "values", "error", "message"),
    [
        (
            "born",
            ["dog"],
            KeyError,
            "'pet' has no categorical column 'born' (its categorical columns: 'kind', 'legs')",
        ),
        (
            "kind",
            [4],
            TypeError,
            "values of dtype int64 cannot be codes of a vocabulary of dtype <U4",
        ),
    ],
)
def test_encode_names_a_column_or_values_of_another_kind(column, values, error, message):
    with pytest.raises(error, match=re.escape(message)):
        pets().encode("pet", column, values)


# Ages are computed some rows at a time: with 3 the pets' ages come in two pieces.
@pytest.mark.parametrize("age_rows_at_a_time", [3, None])
def test_a_batch_holds_codes_and_ages_relative_to_the_seed_time(monkeypatch, age_rows_at_a_time):
    if age_rows_at_a_time is not None:
        monkeypatch.setattr("sorvane_data._batches.parts.AGE_CHUNK", age_rows_at_a_time)
    graph = pets()
    seed_time = 100 * DAY
    ds = sd.BatchDataset(
        graph,
        "owner",
        time=np.full(3, seed_time),
        batch_size=3,
        num_neighbors=[-1, 0],
        shuffle=False,
    )
    batch = ds.batch(0)
    np.testing.assert_array_equal(batch.code["owner"], graph.codes["owner"])
    pets_seen = batch.node["pet"]
    np.testing.assert_array_equal(batch.code["pet"], graph.codes["pet"][pets_seen])
    # Per pet the days between birth and the seed time, then those since it was seen.
    born = {0: 95.0, 1: 50.0, 2: np.nan, 3: -20.0}
    seen = {0: 90.0, 1: 80.0, 2: 70.0, 3: 60.0}
    expected = [[born[p], seen[p]] for p in pets_seen.tolist()]
    assert batch.age["pet"].dtype == np.float32 and batch.age["pet"].shape == (4, 2)
    np.testing.assert_array_equal(batch.age["pet"] / DAY, expected)
    np.testing.assert_array_equal(batch.age["owner"] / DAY, [[100.0]] * 3)  # joined at 0
    np.testing.assert_array_equal(batch.x["owner"], graph.features["owner"])
    assert "pet" not in batch.x  # the pets have codes and dates but no numbers
    assert (
        batch.inputs
        == graph.inputs
        == {
            "owner": {"x": ["vip", "score"], "code": ["city"], "age": ["joined"]},
            "pet": {"code": ["kind", "legs"], "age": ["born", "seen"]},
        }
    )
    assert pickle.loads(pickle.dumps(batch)).inputs == batch.inputs


def test_a_batch_has_the_ages_of_the_node_types_asked_for_and_the_times_of_every_timed_one():
    graph = pets()
    ds = sd.BatchDataset(
        graph,
        "owner",
        time=np.full(3, 100 * DAY),
        batch_size=3,
        num_neighbors=[-1, 0],
        shuffle=False,
        features=["pet"],
    )
    batch = ds.batch(0)
    pets_seen = batch.node["pet"]
    assert sorted(batch.time) == ["owner", "pet"] and list(batch.age) == ["pet"]
    np.testing.assert_array_equal(batch.time["pet"], graph.node_time["pet"][pets_seen])
    born = {0: 95.0, 1: 50.0, 2: np.nan, 3: -20.0}
    expected = [[born[p], 100.0 - 10.0 * (p + 1)] for p in pets_seen.tolist()]
    np.testing.assert_array_equal(batch.age["pet"] / DAY, expected)


@pytest.mark.parametrize(
    "arguments",
    [
        {"temporal": False},
        {},  # seeds of a type without times, and no seed times given
    ],
)
def test_without_seed_times_a_batch_has_no_ages(arguments):
    db = sd.Database(time_unit="D")
    born = np.array(["2020-01-01", "NaT"], dtype="datetime64[D]")
    db.add_table(
        "pet", {"pet_id": np.array([1, 2]), "born": born}, primary_key="pet_id", features=["born"]
    )
    db.add_table(
        "visit",
        {"pet_id": np.array([1, 1, 2]), "day": np.array([3, 5, 9])},
        foreign_keys={"pet_id": "pet"},
        time_column="day",
        features=["day"],
    )
    graph = db.build_graph()
    batch = sd.BatchDataset(graph, "pet", batch_size=2, num_neighbors=[-1], **arguments).batch(0)
    assert batch.age == {} and batch.inputs == {"visit": {"x": ["day"]}}
    assert batch.x["visit"][:, 0].tolist() == [3.0, 5.0, 9.0]


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (
            {"features": ["tag"]},
            "table 'pet', column 'tag': a feature must hold numbers, booleans, strings, "
            "categories or dates, got dtype object (row 0 = 7, row 2 = 'b': a column holds one "
            "kind of value",
        ),
        ({"categorical": ["born"]}, "a categorical column must hold strings, integers"),
        (
            {"dates": ["kind"]},
            "table 'pet', column 'kind': a date column must hold dates or datetimes, got dtype "
            "<U4 (row 0 = 'dog'); convert it first (pandas: pd.to_datetime",
        ),
        (
            {"categorical": ["tag"]},
            "table 'pet', column 'tag': a categorical column must hold strings, integers or "
            "booleans, got dtype object (row 0 = 7, row 2 = 'b': a column holds one kind of "
            "value; convert it to one, e.g. .astype(str))",
        ),
        ({"features": ["legs"], "categorical": ["legs"]}, "listed in both features and categ"),
    ],
)
def test_a_column_of_the_wrong_kind_is_named(arguments, message):
    db = sd.Database()
    pet = pets_tables()["pet"]
    pet["tag"] = np.array([7, None, "b", 9], dtype=object)  # an id that is a number or text
    with pytest.raises(ValueError, match=re.escape(message)):
        db.add_table("pet", pet, **arguments)
        db.build_graph()


def test_a_zoned_date_beside_naive_times_is_refused():
    pd = pytest.importorskip("pandas")
    db = sd.Database()
    db.add_table(
        "pet",
        pd.DataFrame(
            {
                "seen": pd.to_datetime(["2024-01-02", "2024-01-03"]),
                "born": pd.to_datetime(["2020-01-01", "2021-01-01"]).tz_localize("Europe/Oslo"),
            }
        ),
        time_column="seen",
        dates=["born"],
    )
    with pytest.raises(ValueError, match="column 'born' has the time zone 'Europe/Oslo' but"):
        db.build_graph()


def _one_table(data, **inputs) -> sd.Graph:
    db = sd.Database(time_unit="D")
    db.add_table("pet", data, **inputs)
    return db.build_graph()


def _dataframe(library: str, columns: dict):
    """``columns`` through pyarrow into ``library``, which keeps booleans and dates with
    nulls as the libraries read them from files."""
    pa = pytest.importorskip("pyarrow")
    table = pa.table(columns)
    if library == "pandas":
        pd = pytest.importorskip("pandas")
        return table.to_pandas(types_mapper={pa.bool_(): pd.BooleanDtype()}.get)
    if library == "polars":
        return pytest.importorskip("polars").from_arrow(table)
    return table


@pytest.mark.parametrize("library", ["pandas", "polars", "pyarrow"])
def test_boolean_and_decimal_features_with_nulls_are_numbers_and_nan(library):
    import decimal

    pa = pytest.importorskip("pyarrow")
    money = pa.array([decimal.Decimal("1.25"), None, decimal.Decimal("-3")], pa.decimal128(12, 2))
    data = _dataframe(library, {"vip": [True, None, False], "price": money})
    pets = _one_table(data, features=["vip", "price"])
    expected = [[1.0, 1.25], [np.nan, np.nan], [0.0, -3.0]]
    assert np.array_equal(pets.features["pet"], expected, equal_nan=True)


def test_python_dates_with_a_null_are_dates():
    pd = pytest.importorskip("pandas")
    import datetime

    born = pd.DataFrame({"born": [datetime.date(1970, 1, 3), None, datetime.date(1969, 12, 31)]})
    assert born["born"].dtype == object  # as pandas keeps them
    pets = _one_table(born, dates=["born"])
    assert pets.dates["pet"][:, 0].tolist() == [2, np.iinfo(np.int64).min, -1]


@pytest.mark.parametrize(
    ("library", "date_type"),
    [
        ("pandas", "date32"),
        ("polars", "date32"),
        ("pyarrow", "date32"),
        ("pyarrow", "date64"),
        ("pandas of Arrow dtypes", "date64"),  # polars reads a date64 as a datetime
    ],
)
@pytest.mark.parametrize("listed", ["dates", "features"])
def test_calendar_dates_sit_beside_zoned_times(library, date_type, listed):
    import datetime

    pa = pytest.importorskip("pyarrow")
    columns = {
        "seen": pa.array([DAY * 10**6, 2 * DAY * 10**6], pa.timestamp("us", tz="Europe/Oslo")),
        "born": pa.array([datetime.date(1970, 1, 1), None], getattr(pa, date_type)()),
    }
    if library == "pandas of Arrow dtypes":
        pd = pytest.importorskip("pandas")
        data = pa.table(columns).to_pandas(types_mapper=pd.ArrowDtype)
    else:
        data = _dataframe(library, columns)
    pets = _one_table(data, time_column="seen", **{listed: ["born"]})
    assert pets.node_time["pet"].tolist() == [1, 2]
    assert pets.dates["pet"][:, 0].tolist() == [0, np.iinfo(np.int64).min]


@pytest.mark.parametrize("library", ["arrays", "pandas"])
def test_object_columns_that_begin_with_many_nulls_keep_their_kind(library):
    import datetime

    # A column filled late ("cancelled on"), as Python objects: 70 nulls, then values.
    nulls = [None] * 70
    columns = {
        "cancelled": np.array([*nulls, datetime.date(1970, 1, 11), datetime.date(1970, 1, 2)]),
        "shelf": np.array([*nulls, 10, 2], dtype=object),
        "weight": np.array([*nulls, 1.5, 2], dtype=object),
    }
    data = columns if library == "arrays" else pytest.importorskip("pandas").DataFrame(columns)
    pets = _one_table(data, dates=["cancelled"], categorical=["shelf"], features=["weight"])
    assert pets.dates["pet"][70:, 0].tolist() == [10, 1]
    assert pets.categories["pet"]["shelf"].tolist() == [2, 10]  # numbers, not "10" before "2"
    assert pets.codes["pet"][68:, 0].tolist() == [0, 0, 2, 1]
    assert pets.features["pet"][69:, 0].tolist() == pytest.approx([np.nan, 1.5, 2.0], nan_ok=True)


def every_kind(library: str):
    """Three items, keyed out of order, with a column of every kind a model takes and a null
    (or NaN) in each, as ``library`` reads them from a file (through Arrow)."""
    import datetime

    pa = pytest.importorskip("pyarrow")
    columns = {
        "item_id": pa.array(["b", "a", "c"]),
        "price": pa.array([1.5, None, np.nan]),  # a null and a NaN
        "stock": pa.array([3, None, 7], pa.int64()),
        "fresh": pa.array([True, None, False]),
        "colour": pa.array(["red", None, "blue"]),
        "size": pa.array(["L", None, "S"]).dictionary_encode(),
        "shelf": pa.array([10, 2, 10]).dictionary_encode(),  # numbers that name categories
        "made": pa.array([datetime.date(1970, 1, 3), None, datetime.date(1969, 12, 31)]),
        "sold": pa.array([86_400_000, None, 0], pa.timestamp("ms")),
    }
    return _dataframe(library, columns)


EXPECTED = {  # per key: its numbers, its codes, its dates in days (None: null)
    "b": ([1.5, 3.0, 1.0], [2, 1, 2], [2, 1]),
    "a": ([np.nan] * 3, [0, 0, 1], [None, None]),
    "c": ([np.nan, 7.0, 0.0], [1, 2, 2], [-1, 0]),
}


@pytest.mark.parametrize("library", ["pandas", "polars", "pyarrow"])
def test_every_column_kind_is_inferred_from_the_features(library):
    data = every_kind(library)
    features = ["price", "stock", "fresh", "colour", "size", "shelf", "made", "sold"]
    declared = {}
    if library == "polars":
        pl = pytest.importorskip("polars")
        data = data.with_columns(pl.col("size").cast(pl.Enum(["S", "M", "L"])))
        # Polars has no categories of numbers (it reads Arrow's as Int64): they are declared.
        features.remove("shelf")
        declared = {"categorical": ["shelf"]}
    graph = _one_table(data, primary_key="item_id", features=features, **declared)
    assert graph.inputs == {
        "pet": {
            "x": ["price", "stock", "fresh"],
            "code": ["colour", "size", "shelf"],
            "age": ["made", "sold"],
        }
    }
    assert {c: v.tolist() for c, v in graph.categories["pet"].items()} == {
        "colour": ["blue", "red"],
        # The categories declared, sorted: the dictionary's (the values present), or the
        # Enum's, which holds "M" too.
        "size": ["L", "M", "S"] if library == "polars" else ["L", "S"],
        "shelf": [2, 10],
    }
    rows = graph.index_of("pet", list(EXPECTED))
    numbers, codes, dates = zip(*EXPECTED.values(), strict=True)
    if library == "polars":  # "S" after "M"
        codes = tuple([c[0], 3 if c[1] == 2 else c[1], c[2]] for c in codes)
    np.testing.assert_array_equal(graph.features["pet"][rows], np.array(numbers, np.float32))
    assert graph.codes["pet"][rows].tolist() == list(codes)
    null = np.iinfo(np.int64).min
    assert graph.dates["pet"][rows].tolist() == [
        [null if d is None else d for d in r] for r in dates
    ]


def _missing(name: str):
    """A null as users have it among strings: NaN (pandas' ``.tolist()`` of a string column),
    None, or pandas' NA (``.to_numpy()`` of its string dtype)."""
    if name == "pd.NA":
        return pytest.importorskip("pandas").NA
    return {"nan": np.nan, "None": None}[name]


@pytest.mark.parametrize("null", ["nan", "None", "pd.NA"])
@pytest.mark.parametrize("container", ["list", "object array"])
def test_a_null_among_strings_is_code_zero_not_a_category(null, container):
    values = ["dog", _missing(null), "cat"]
    kind = values if container == "list" else np.array(values, dtype=object)
    graph = _one_table({"kind": kind}, features=["kind"])
    assert graph.categories["pet"]["kind"].tolist() == ["cat", "dog"]
    assert graph.codes["pet"][:, 0].tolist() == [2, 0, 1]
    assert graph.encode("pet", "kind", ["cat", _missing(null)]).tolist() == [1, 0]


@pytest.mark.parametrize(
    ("column", "inputs", "message"),
    [
        ("kind", {"features": ["kind"]}, None),
        ("born", {"dates": ["born"]}, None),
        ("ts", {"time_column": "ts"}, "table 'pet', column 'ts': row 1 has no time (null)"),
    ],
)
def test_pandas_na_in_an_object_column_is_a_null(column, inputs, message):
    pd = pytest.importorskip("pandas")
    values = {
        "kind": ["dog", pd.NA, "cat"],
        "born": [pd.Timestamp("2020-01-01"), pd.NA, pd.Timestamp("2021-01-01")],
        "ts": [pd.Timestamp("2020-01-01"), pd.NA, pd.Timestamp("2021-01-01")],
    }[column]
    data = {column: np.array(values, dtype=object)}
    if message is not None:
        with pytest.raises(ValueError, match=re.escape(message)):
            _one_table(data, **inputs)
        return
    graph = _one_table(data, **inputs)
    held = graph.codes["pet"] if column == "kind" else graph.dates["pet"]
    assert held[1, 0] == (0 if column == "kind" else np.iinfo(np.int64).min)


def test_pandas_na_in_seed_times_is_named():
    pd = pytest.importorskip("pandas")
    graph = _one_table({"x": [1.0]}, features=["x"])
    strings = pd.Series(["2020-01-01", None], dtype="string").to_numpy()
    for values in (strings, np.array([1, pd.NA], dtype=object)):
        with pytest.raises(ValueError, match=re.escape("entry 1 has no time (null or NaT)")):
            graph.to_time(values)


# The seeds before 2262 are timed before their own node, which the dataset warns of.
@pytest.mark.filterwarnings("ignore::sorvane_data.SeedTimeWarning")
@pytest.mark.parametrize(
    ("date", "seed", "days"),
    [
        ("1700-01-01", "2026-01-01", 119_069),  # more nanoseconds than int64 holds
        ("2262-01-01", "1678-01-01", -213_301),  # and as many before
        ("2020-01-01", "2026-01-01", 2_192),
    ],
)
def test_ages_of_dates_far_from_the_seed_time_are_right_in_nanoseconds(date, seed, days):
    db = sd.Database(time_unit="ns")
    db.add_table(
        "firm",
        {
            "founded": np.array([date, "NaT"], dtype="datetime64[D]"),
            "listed": np.array([date, date], dtype="datetime64[ns]"),
        },
        dates=["founded"],
        time_column="listed",
    )
    seed_time = np.array([seed, seed], dtype="datetime64[ns]")
    dataset = sd.BatchDataset(
        db.build_graph(), "firm", time=seed_time, batch_size=2, num_neighbors=[], shuffle=False
    )
    ages = dataset.batch(0).age["firm"] / np.float32(86_400e9)
    np.testing.assert_allclose(ages[0], [days, days], rtol=1e-6)
    assert np.isnan(ages[1, 0]) and ages[1, 1] == pytest.approx(days, rel=1e-6)


@pytest.mark.parametrize("leading", [99, 100, 150])
@pytest.mark.parametrize("library", ["arrays", "pandas"])
def test_a_feature_of_python_objects_has_the_kind_of_all_its_values(library, leading):
    import datetime

    nulls = [None] * leading
    columns = {
        "shipped": np.array([*nulls, datetime.date(1970, 1, 11)], dtype=object),
        "seen": np.array([*nulls, datetime.datetime(1970, 1, 2, 12)], dtype=object),
        "weight": np.array([*nulls, 1.5], dtype=object),
        "kind": np.array([*nulls, "dog"], dtype=object),
    }
    data = columns if library == "arrays" else pytest.importorskip("pandas").DataFrame(columns)
    pets = _one_table(data, features=list(columns))
    assert pets.inputs == {"pet": {"x": ["weight"], "code": ["kind"], "age": ["shipped", "seen"]}}
    assert pets.dates["pet"][-1].tolist() == [10, 1]  # days, the time of day rounded off
    assert pets.categories["pet"]["kind"].tolist() == ["dog"]


@pytest.mark.parametrize("library", ["arrays", "pandas"])
def test_strings_with_a_date_far_down_are_of_mixed_kinds(library):
    import datetime

    values = np.array([*(["dog"] * 80), datetime.date(2024, 3, 1)], dtype=object)
    data = {"kind": values}
    if library == "pandas":
        data = pytest.importorskip("pandas").DataFrame(data)
    with pytest.raises(ValueError, match=re.escape("row 80 = datetime.date(2024, 3, 1): a column")):
        _one_table(data, features=["kind"])


@pytest.mark.parametrize("library", ["arrays", "pandas"])
def test_a_feature_of_nulls_alone_is_refused_naming_it(library):
    data = {"note": np.array([None] * 120, dtype=object)}
    if library == "pandas":
        data = pytest.importorskip("pandas").DataFrame(data)
    with pytest.raises(ValueError, match="table 'pet', column 'note': every value is null"):
        _one_table(data, features=["note"])
    # Declared, it is a category without a value: every code 0.
    assert _one_table(data, categorical=["note"]).codes["pet"][:, 0].tolist() == [0] * 120


@pytest.mark.parametrize(
    "chunks",
    [[[None, None]], [[None, None], [1, 2]], [[3, None], [None, None]]],
    ids=["all null", "an all-null chunk first", "an all-null chunk last"],
)
def test_an_arrow_dictionary_of_integers_without_values_is_codes_of_nulls(chunks):
    pa = pytest.importorskip("pyarrow")
    column = pa.chunked_array([pa.array(c, pa.int64()).dictionary_encode() for c in chunks])
    pets = _one_table(pa.table({"shelf": column}), features=["shelf"])
    values = [v for c in chunks for v in c]
    vocabulary = sorted({v for v in values if v is not None})
    assert pets.categories["pet"]["shelf"].tolist() == vocabulary
    expected = [0 if v is None else vocabulary.index(v) + 1 for v in values]
    assert pets.codes["pet"][:, 0].tolist() == expected


@pytest.mark.parametrize("library", ["polars Enum", "pandas categorical", "Arrow dictionary"])
def test_declared_categories_stay_in_the_vocabulary(library):
    pages = ["home", "help", "home"]
    declared = ["home", "cart", "help"]
    columns = {"user": [1, 1, 1], "ts": [1, 2, 3]}
    if library == "polars Enum":
        pl = pytest.importorskip("polars")
        data = pl.DataFrame({**columns, "page": pl.Series(pages, dtype=pl.Enum(declared))})
    elif library == "pandas categorical":
        pd = pytest.importorskip("pandas")
        data = pd.DataFrame({**columns, "page": pd.Categorical(pages, categories=declared)})
    else:
        pa = pytest.importorskip("pyarrow")
        indices = pa.array([declared.index(p) for p in pages], pa.int32())
        page = pa.DictionaryArray.from_arrays(indices, pa.array(declared))
        data = pa.table({**columns, "page": page})
    db = sd.Database()
    db.add_table("user", {"id": [1]}, primary_key="id")
    db.add_table("visit", data, foreign_keys={"user": "user"}, time_column="ts", features=["page"])
    graph = db.build_graph()
    # Sorted, whether a row holds them or not: codes stay when a page appears or goes.
    assert graph.categories["visit"]["page"].tolist() == ["cart", "help", "home"]
    assert graph.codes["visit"][:, 0].tolist() == [3, 2, 3]
    assert graph.encode("visit", "page", ["cart"]).tolist() == [1]
    # A label may count a category no row holds yet.
    label = sd.Label("visit", "user", 5, "count", where={"page": "cart"})
    assert sd.seed_table(graph, label, time=[0], end=5).label.tolist() == [0]


@pytest.mark.parametrize("library", ["object array", "pandas", "polars", "pyarrow"])
def test_a_long_value_among_short_ones_is_a_category_like_the_rest(library):
    long = "x" * 1000
    kinds = ["dog", long, "cat", None, "dog"]
    if library == "object array":
        data = {"kind": np.array(kinds, dtype=object)}
    else:
        data = frame({"kind": kinds}, library)
    pets = _one_table(data, features=["kind"])
    assert pets.categories["pet"]["kind"].tolist() == ["cat", "dog", long]
    assert pets.codes["pet"][:, 0].tolist() == [2, 3, 1, 0, 2]
    assert pets.encode("pet", "kind", [long, "dog"]).tolist() == [3, 2]
