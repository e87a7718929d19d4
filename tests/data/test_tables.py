"""From tables to a graph (sorvane_data.Database): the same tables in every dataframe library
give the same arrays, times in every unit, every error naming table, column and first bad
value, the drop policy for dangling references, the key maps, and a sample equal to one on a
hand-built graph."""

import re

import numpy as np
import pytest
import sorvane
from helpers import as_lists, i64

import sorvane_data as sd

# A shop: users keyed by strings, items by sparse integers, purchases referencing both.
# Purchase 3 is the earliest and purchase 0 the latest; user "bo" buys nothing.
USERS = {
    "user_id": ["ann", "bo", "cy"],
    "signup": np.array(["2024-01-01", "2024-01-02", "2024-01-03"], dtype="datetime64[D]"),
    "age": [31, 45, 27],
}
ITEMS = {"item_id": [100, 205, 310], "price": [9.5, 20.0, 3.25]}
PURCHASES = {
    "user_id": ["ann", "cy", "ann", "cy", "ann"],
    "item_id": [205, 205, 100, 310, 205],
    "ts": np.array(
        [
            "2024-03-05T12:00:00",
            "2024-03-02T08:30:00",
            "2024-03-03T00:00:00",
            "2024-03-01T09:15:00",
            "2024-03-03T00:00:00",
        ],
        dtype="datetime64[s]",
    ),
    "amount": [2.0, 1.0, 3.0, 1.0, 5.0],
}
TABLES = {"user": USERS, "item": ITEMS, "purchase": PURCHASES}
LIBRARIES = ["arrays", "pandas", "polars", "pyarrow"]

USER_PURCHASES = "purchase__user_id__user"  # expands users, finds their purchases
PURCHASE_USER = "user__rev_user_id__purchase"  # expands purchases, finds the user
ITEM_PURCHASES = "purchase__item_id__item"
PURCHASE_ITEM = "item__rev_item_id__purchase"


def frame(columns: dict, library: str):
    """``columns`` as a table of ``library`` (a dict of NumPy arrays for "arrays")."""
    if library == "arrays":
        return {name: np.asarray(values) for name, values in columns.items()}
    if library == "pandas":
        return pytest.importorskip("pandas").DataFrame(columns)
    if library == "polars":
        # Polars keeps datetimes in ms, us or ns.
        as_ms = {
            n: v.astype("M8[ms]") if np.asarray(v).dtype.kind == "M" else v
            for n, v in columns.items()
        }
        return pytest.importorskip("polars").DataFrame(as_ms)
    return pytest.importorskip("pyarrow").table(columns)


def shop(library: str = "arrays", time_unit: str = "s", **changes: dict) -> sd.Database:
    """The shop's database in ``library``; ``changes`` replaces columns of a table by name."""
    tables = {name: {**columns, **changes.get(name, {})} for name, columns in TABLES.items()}
    db = sd.Database(time_unit=time_unit)
    db.add_table(
        "user",
        frame(tables["user"], library),
        primary_key="user_id",
        time_column="signup",
        features=["age"],
    )
    db.add_table("item", frame(tables["item"], library), primary_key="item_id", features=["price"])
    db.add_table(
        "purchase",
        frame(tables["purchase"], library),
        foreign_keys={"user_id": "user", "item_id": "item"},
        time_column="ts",
        features=["amount"],
    )
    return db


def arrays_of(graph: sd.Graph) -> dict[str, list]:
    parts = {"colptr": graph.colptr, "row": graph.row, "node_time": graph.node_time}
    flat = {f"{kind}.{k}": v.tolist() for kind, part in parts.items() for k, v in part.items()}
    flat.update({f"features.{k}": v.tolist() for k, v in graph.features.items()})
    return flat


def test_shop_graph():
    graph = shop().build_graph()
    assert graph.node_types == ["user", "item", "purchase"]
    assert graph.edge_types == [
        ("purchase", "user_id", "user"),
        ("user", "rev_user_id", "purchase"),
        ("purchase", "item_id", "item"),
        ("item", "rev_item_id", "purchase"),
    ]
    assert graph.num_nodes == {"user": 3, "item": 3, "purchase": 5}
    # Each user's purchases in time order; the tie at 2024-03-03 goes by row.
    assert graph.colptr[USER_PURCHASES].tolist() == [0, 3, 3, 5]
    assert graph.row[USER_PURCHASES].tolist() == [2, 4, 0, 3, 1]
    assert graph.colptr[PURCHASE_USER].tolist() == [0, 1, 2, 3, 4, 5]
    assert graph.row[PURCHASE_USER].tolist() == [0, 2, 0, 2, 0]
    assert graph.colptr[ITEM_PURCHASES].tolist() == [0, 1, 4, 5]
    assert graph.row[ITEM_PURCHASES].tolist() == [2, 1, 4, 0, 3]
    assert graph.row[PURCHASE_ITEM].tolist() == [1, 1, 0, 2, 1]
    assert graph.node_time["user"].tolist() == [1704067200, 1704153600, 1704240000]
    assert graph.node_time["purchase"][3] == 1709284500  # 2024-03-01T09:15:00
    assert "item" not in graph.node_time
    assert graph.features["item"].tolist() == [[9.5], [20.0], [3.25]]
    assert graph.feature_names == {"user": ["age"], "item": ["price"], "purchase": ["amount"]}
    for arrays in (graph.colptr, graph.row, graph.node_time):
        for array in arrays.values():
            assert array.dtype == np.int64 and array.flags.c_contiguous
    for features in graph.features.values():
        assert features.dtype == np.float32 and features.flags.c_contiguous


@pytest.mark.parametrize("library", LIBRARIES[1:])
def test_every_library_gives_the_same_arrays(library):
    assert arrays_of(shop(library).build_graph()) == arrays_of(shop().build_graph())


def test_categorical_and_time_zone_columns():
    pd = pytest.importorskip("pandas")
    users = pd.DataFrame(USERS)
    users["user_id"] = users["user_id"].astype("category")
    # The same instants in Paris (UTC+1 in winter) give the same times.
    users["signup"] = (pd.to_datetime(USERS["signup"]) + pd.Timedelta(hours=1)).tz_localize(
        "Europe/Paris"
    )
    db = sd.Database()
    db.add_table("user", users, primary_key="user_id", time_column="signup")
    graph = db.build_graph()
    assert graph.node_time["user"].tolist() == shop().build_graph().node_time["user"].tolist()
    assert graph.index_of("user", ["cy"]).tolist() == [2]


@pytest.mark.parametrize(
    ("column", "time_unit", "expected"),
    [
        (np.array(["1970-01-02T00:00:01.999"], dtype="datetime64[ms]"), "s", [86401]),
        (np.array(["1969-12-31T23:59:59.5"], dtype="datetime64[ms]"), "s", [-1]),  # the past
        (np.array(["1970-01-02"], dtype="datetime64[D]"), "ms", [86_400_000]),
        (np.array([1_500], dtype="datetime64[ns]"), "us", [1]),
        (np.array(["2024-03-01T09:15"], dtype="datetime64[m]"), "h", [474_801]),
        (np.array([17, -3], dtype=np.int32), "ms", [17, -3]),  # integers count the unit
        (np.array([5], dtype=np.uint16), "D", [5]),
    ],
    ids=["ms to s", "before 1970", "D to ms", "ns to us", "m to h", "int32", "uint16"],
)
@pytest.mark.filterwarnings("ignore::sorvane_data.TimePrecisionWarning")  # rounding on purpose
def test_time_units(column, time_unit, expected):
    db = sd.Database(time_unit=time_unit)
    db.add_table("event", {"t": column}, time_column="t")
    graph = db.build_graph()
    assert graph.node_time["event"].tolist() == expected
    assert graph.to_time(column).tolist() == expected  # seed times convert the same way


@pytest.mark.parametrize(
    "value",
    [
        np.datetime64("2024-03-01T09:15:00"),
        "2024-03-01T09:15:00",
        [np.datetime64("2024-03-01T09:15:00.250", "ms")],
        np.array(["2024-03-01T09:15"], dtype="datetime64[m]"),
        1709284500,
    ],
    ids=["datetime64", "ISO text", "list", "array", "integer"],
)
def test_to_time_forms(value):
    assert shop().build_graph().to_time(value).tolist() == [1709284500]


def test_to_time_of_dataframe_columns():
    graph = shop().build_graph()
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    times = pd.to_datetime(["2024-03-01T09:15:00"])
    assert graph.to_time(pd.Series(times)).tolist() == [1709284500]
    assert graph.to_time(pl.Series(times)).tolist() == [1709284500]
    with pytest.raises(ValueError, match=re.escape("entry 1 has no time (null or NaT)")):
        graph.to_time(pd.Series([times[0], None]))


def nat_at(row: int) -> np.ndarray:
    times = PURCHASES["ts"].copy()
    times[row] = np.datetime64("NaT", "s")
    return times


ERRORS = {
    "duplicate primary key": (
        {"user": {"user_id": ["ann", "bo", "ann"]}},
        "s",
        "table 'user', column 'user_id': duplicate key 'ann' in rows 0 and 2",
    ),
    "duplicate integer key": (
        {"item": {"item_id": [205, 100, 205]}},
        "s",
        "table 'item', column 'item_id': duplicate key 205 in rows 0 and 2",
    ),
    "null primary key": (
        {"user": {"user_id": ["ann", None, "cy"]}},
        "s",
        "table 'user', column 'user_id': row 1 has no primary key (null)",
    ),
    "NaT time": (
        {"purchase": {"ts": nat_at(2)}},
        "s",
        "table 'purchase', column 'ts': row 2 has no time (null)",
    ),
    "text time": (
        {"user": {"signup": ["monday", "tuesday", "friday"]}},
        "s",
        "table 'user', column 'signup': a column of ",  # its type: test_string_times_...
    ),
    "float time": (
        {"user": {"signup": [1.5, 2.5, 3.5]}},
        "s",
        "table 'user', column 'signup': dtype float64 cannot be ordered as times",
    ),
    "time past the unit's range": (
        {"user": {"signup": np.array(["2024-01-01", "2400-01-01", "2024-01-01"], "M8[D]")}},
        "ns",
        "table 'user', column 'signup': row 1 = 2400-01-01",  # then the time of day in pandas
    ),
    "dangling foreign key": (
        {"purchase": {"item_id": [205, 205, 100, 999, 998]}},
        "s",
        "table 'purchase', column 'item_id': row 3 = 999 references no row of table 'item' "
        "(2 such rows)",
    ),
    "null foreign key": (
        {"purchase": {"user_id": ["ann", "cy", None, "cy", "ann"]}},
        "s",
        "table 'purchase', column 'user_id': row 2 is null (1 such rows)",
    ),
    "foreign key of the wrong kind": (
        {"purchase": {"user_id": [0, 2, 0, 2, 0]}},
        "s",
        "table 'purchase', column 'user_id' holds integers, but the keys of table 'user' "
        "(user_id) are strings",
    ),
    "duration feature": (
        {"item": {"price": np.array([1, 2, 3], dtype="timedelta64[ms]")}},
        "s",
        "table 'item', column 'price': a feature must hold numbers, booleans, strings, "
        "categories or dates, got dtype timedelta64",
    ),
}


@pytest.mark.parametrize("library", LIBRARIES)
@pytest.mark.parametrize(("changes", "time_unit", "message"), ERRORS.values(), ids=list(ERRORS))
def test_errors_name_table_column_and_first_bad_value(library, changes, time_unit, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        shop(library, time_unit, **changes).build_graph()


@pytest.mark.parametrize(
    ("add", "error", "message"),
    [
        (
            lambda db: db.add_table("user", {"id": [1]}),
            ValueError,
            "table 'user' is already in the database",
        ),
        (
            lambda db: db.add_table("review", {"x": [1]}, foreign_keys={"user": "user"}),
            KeyError,
            "table 'review': no column 'user' for the foreign key to 'user'; its columns are 'x'",
        ),
        (
            lambda db: db.add_table("review", {"a": [1, 2], "b": [1]}),
            ValueError,
            "table 'review': columns differ in length",
        ),
        (
            lambda db: db.add_table("review", object()),
            TypeError,
            "table 'review': object is neither a dataframe nor a mapping",
        ),
    ],
    ids=["same name twice", "missing column", "ragged columns", "not a table"],
)
def test_add_table_rejects(add, error, message):
    db = sd.Database()
    db.add_table("user", {"id": [1]})
    with pytest.raises(error, match=re.escape(message)):
        add(db)


def test_reference_to_a_missing_table_and_bad_arguments():
    db = sd.Database()
    db.add_table("review", {"user": [0]}, foreign_keys={"user": "user"})
    with pytest.raises(KeyError, match=re.escape("references table 'user', which is not in")):
        db.build_graph()
    with pytest.raises(ValueError, match=re.escape("dangling must be 'raise' or 'drop'")):
        db.build_graph(dangling="ignore")  # type: ignore[arg-type]
    with pytest.raises(ValueError, match=re.escape("time unit 'M' is not one of D, h, m, s")):
        sd.Database(time_unit="M")


@pytest.mark.parametrize("library", ["pandas", "polars", "pyarrow"])
def test_dangling_per_foreign_key_drops_one_and_keeps_the_others_strict(library):
    # Item 999 is no item, and the last purchase's item is null: one missing key, one null.
    items = {"item_id": [205, 205, 999, 310, None]}
    graph = shop(library, purchase=items).build_graph(dangling={("purchase", "item_id"): "drop"})
    assert graph.dropped == {("purchase", "item_id"): 2}
    assert graph.dropped_nulls == {("purchase", "item_id"): 1}
    assert arrays_of(graph) == arrays_of(shop(library, purchase=items).build_graph(dangling="drop"))
    users = {"user_id": ["ann", "cy", "zed", "cy", "ann"], **items}
    with pytest.raises(ValueError, match=re.escape("column 'user_id': row 2 = 'zed' references")):
        shop(library, purchase=users).build_graph(dangling={("purchase", "item_id"): "drop"})


@pytest.mark.parametrize(
    ("dangling", "message"),
    [
        ({("purchase", "item"): "drop"}, "dangling names ('purchase', 'item'), which is no "),
        (
            {"purchase.item_id": "drop"},
            "its foreign keys are (table, column) ('purchase', 'user_id'), ('purchase', 'item_id')",
        ),
        (
            {("purchase", "item_id"): "ignore"},
            "dangling for the foreign key ('purchase', 'item_id') must be 'raise' or 'drop', "
            "got 'ignore'",
        ),
        (["drop"], "dangling must be 'raise' or 'drop', or a mapping of (table, column)"),
    ],
)
def test_dangling_names_declared_foreign_keys_and_their_policies(dangling, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        shop().build_graph(dangling=dangling)


def test_a_strict_reference_names_the_mapping_that_drops_it_alone():
    message = "or dangling={('purchase', 'item_id'): 'drop'} for this foreign key alone"
    with pytest.raises(ValueError, match=re.escape(message)):
        shop(purchase={"item_id": np.array([205, 205, 999, 310, 205])}).build_graph()


@pytest.mark.parametrize("library", LIBRARIES)
def test_drop_policy_drops_and_counts_dangling_references(library):
    changes = {"purchase": {"item_id": [205, 205, 999, 310, None]}}
    if library == "arrays":
        changes = {"purchase": {"item_id": np.array([205, 205, 999, 310, -1])}}
    graph = shop(library, **changes).build_graph(dangling="drop")
    assert graph.dropped == {("purchase", "item_id"): 2}
    # Purchases 2 and 4 stay nodes, with their user, but have no item.
    assert graph.num_nodes["purchase"] == 5
    assert graph.colptr[ITEM_PURCHASES].tolist() == [0, 0, 2, 3]
    assert graph.row[ITEM_PURCHASES].tolist() == [1, 0, 3]
    assert graph.colptr[PURCHASE_ITEM].tolist() == [0, 1, 2, 2, 3, 3]
    assert graph.row[PURCHASE_ITEM].tolist() == [1, 1, 2]
    assert graph.row[PURCHASE_USER].tolist() == [0, 2, 0, 2, 0]
    assert shop(library).build_graph(dangling="drop").dropped == {}


def test_null_features_become_nan():
    graph = shop("pandas", item={"price": [9.5, None, 3.25]}).build_graph()
    assert np.isnan(graph.features["item"][1, 0])
    assert graph.features["item"][[0, 2], 0].tolist() == [9.5, 3.25]


@pytest.mark.parametrize(
    ("node_type", "keys", "indices"),
    [
        ("user", ["cy", "ann"], [2, 0]),
        ("user", "bo", [1]),
        ("item", [310, 100, 310], [2, 0, 2]),  # sparse integer keys
        ("purchase", [4, 0], [4, 0]),  # keyed by row position
        (
            "item",
            np.array([310.0, 100.0]),
            [2, 0],
        ),  # integer keys as pandas keeps them, nulls and all
    ],
)
def test_index_of_and_key_of(node_type, keys, indices):
    graph = shop().build_graph()
    assert graph.index_of(node_type, keys).tolist() == indices
    assert graph.key_of(node_type, indices).tolist() == np.atleast_1d(keys).tolist()


@pytest.mark.parametrize(
    ("node_type", "keys", "message"),
    [
        ("user", ["ann", "dee", "eve"], "'user' has no node with key 'dee' (position 1)"),
        ("item", [100, 101], "'item' has no node with key 101 (position 1)"),
        ("item", ["100"], "'item' has no node with key '100' (position 0)"),
        ("purchase", [5], "'purchase' has no node with key 5 (position 0)"),
        ("item", [100.0, 310.5], "keys of 'item': row 1 = 310.5 is not a whole number"),
        ("shop", [0], "no node type 'shop'"),
    ],
)
def test_index_of_names_the_first_missing_key(node_type, keys, message):
    with pytest.raises(KeyError, match=re.escape(message)):
        shop().build_graph().index_of(node_type, keys)


def test_dense_integer_keys_with_an_offset():
    db = sd.Database()
    db.add_table("user", {"id": np.arange(5, 0, -1)}, primary_key="id")  # ids 5, 4, ..., 1
    db.add_table("visit", {"user": [1, 5, 3]}, foreign_keys={"user": "user"})
    graph = db.build_graph()
    assert graph.row["user__rev_user__visit"].tolist() == [4, 0, 2]
    with pytest.raises(KeyError, match=re.escape("'user' has no node with key 0")):
        graph.index_of("user", [0])
    with pytest.raises(IndexError, match=re.escape("'user' has 5 nodes; index 5 (position 1)")):
        graph.key_of("user", [0, 5])


def test_progress_reports_every_stage(capsys):
    stages = []
    shop().build_graph(progress=lambda stage, seconds: stages.append(stage))
    assert stages == ["keys", "times", "foreign keys", "edges", "features", "check"]
    shop().build_graph(progress=True)
    err = capsys.readouterr().err.splitlines()
    assert [line.split()[1] for line in err] == [
        "keys",
        "times",
        "foreign",
        "edges",
        "features",
        "check",
    ]
    assert all(line.startswith("build_graph: ") and line.endswith(" s") for line in err)


LATEST_TWO = {
    USER_PURCHASES: i64(2, 0),
    PURCHASE_USER: i64(0, 0),
    ITEM_PURCHASES: i64(0, 2),
    PURCHASE_ITEM: i64(0, 1),
}


def test_samples_what_a_hand_built_graph_does():
    graph = shop().build_graph()
    # The same graph by hand, with the recipe's lower-level functions.
    time = graph.node_time["purchase"]
    colptr, row = {}, {}
    for fk, num, (to_events, to_entity) in [
        (i64(0, 2, 0, 2, 0), 3, (USER_PURCHASES, PURCHASE_USER)),
        (i64(1, 1, 0, 2, 1), 3, (ITEM_PURCHASES, PURCHASE_ITEM)),
    ]:
        events, entity = sd.foreign_key_csc(fk, num, time)
        colptr[to_events], row[to_events] = events
        colptr[to_entity], row[to_entity] = entity
    by_hand = sorvane.NeighborSampler(
        graph.node_types, graph.edge_types, colptr, row, graph.node_time, seed=5
    )
    seeds = graph.index_of("user", ["ann", "cy", "ann"])
    seed_time = graph.to_time(np.array(["2024-03-04", "2024-03-10", "2024-03-31"], "M8[D]"))
    request = (LATEST_TWO, {}, "user", seeds, seed_time)
    expected = as_lists(by_hand.sample(*request))
    assert as_lists(graph.sampler(seed=5).sample(*request)) == expected
    # Per seed the latest two purchases not after its time: ann's two at 03-03, cy's two, and
    # ann's latest two at the end of the month.
    assert expected[2]["purchase"] == [2, 4, 3, 1, 4, 0]
    random = (LATEST_TWO, {}, "user", seeds, i64())
    assert as_lists(graph.sampler(seed=5, temporal=False).sample(*random)) == as_lists(
        sorvane.NeighborSampler(graph.node_types, graph.edge_types, colptr, row, {}, 5).sample(
            *random
        )
    )


@pytest.mark.parametrize(
    ("tables", "message"),
    [
        (
            # Two foreign keys whose names, joined by "__", read the same.
            [("a", {"b__c": [0]}, {"b__c": "d"}), ("a__b", {"c": [0]}, {"c": "d"})],
            "table 'a__b', column 'c' makes the edge type ('a__b', 'c', 'd'), and table 'a', "
            "column 'b__c' makes ('a', 'b__c', 'd'): both have the key 'a__b__c__d'",
        ),
        (
            # A column named like the reverse of another table's foreign key.
            [("u", {"rev_x": [0]}, {"rev_x": "t"}), ("t", {"x": [0]}, {"x": "u"})],
            "table 't', column 'x' makes the edge type ('u', 'rev_x', 't'), and table 'u', "
            "column 'rev_x' makes ('u', 'rev_x', 't'): both have the key 'u__rev_x__t'",
        ),
    ],
    ids=["names holding __", "a column named rev_"],
)
def test_names_that_give_two_edge_types_one_key_are_refused(tables, message):
    db = sd.Database()
    db.add_table("d", {"id": [0]})
    for name, columns, foreign_keys in tables:
        db.add_table(name, columns, foreign_keys=foreign_keys)
    with pytest.raises(ValueError, match=re.escape(message)):
        db.build_graph()


def test_pandas_integer_column_labels_are_named_by_their_strings():
    pd = pytest.importorskip("pandas")
    db = sd.Database()
    db.add_table("user", pd.DataFrame({0: ["a", "b"], 1: [5, 6]}), primary_key=0, features=["1"])
    db.add_table("visit", pd.DataFrame({"user": ["b", "a"]}), foreign_keys={"user": "user"})
    graph = db.build_graph()
    assert graph.index_of("user", ["b"]).tolist() == [1]
    assert graph.features["user"].tolist() == [[5.0], [6.0]]
    with pytest.raises(ValueError, match=re.escape("two columns are both named '0'")):
        db.add_table("other", pd.DataFrame([[1, 2]], columns=[0, "0"]))


def string_column(values: list, library: str):
    """``values`` as a one-column table "k" of ``library``: its own string type."""
    if library == "object array":
        return {"k": np.array(values, dtype=object)}
    if library == "pandas":
        return pytest.importorskip("pandas").DataFrame({"k": values})
    if library == "polars":
        return pytest.importorskip("polars").DataFrame({"k": values})
    return pytest.importorskip("pyarrow").table({"k": values})


@pytest.mark.parametrize("library", ["object array", "pandas", "polars", "pyarrow"])
def test_string_keys_are_matched_exactly(library, tmp_path):
    # Keys that fixed-width unicode would merge ("a", "a\x00"), non-ASCII ones, and the empty
    # string.
    keys = ["a", "a\x00", "é", "", "a" * 40, "日本"]
    db = sd.Database()
    db.add_table("user", string_column(keys, library), primary_key="k")
    visits = ["日本", "a\x00", "", "a", "é", "a" * 40, "a"]
    db.add_table("visit", string_column(visits, library), foreign_keys={"k": "user"})
    graph = db.build_graph()
    expected = [keys.index(v) for v in visits]
    assert graph.row["user__rev_k__visit"].tolist() == expected
    opened = graph.save(tmp_path / "graph")
    for g in (graph, opened):
        assert g.index_of("user", np.array(["a\x00", "é", "日本"], dtype=object)).tolist() == [
            1,
            2,
            5,
        ]
        assert g.key_of("user", [2, 5, 3]).tolist() == ["é", "日本", ""]
    opened.verify()


def test_string_keys_against_a_python_dict():
    rng = np.random.default_rng(7)
    alphabet = np.array(list("ab-0Zé€\x00"))
    lengths = rng.integers(0, 30, 3000)
    words = ["".join(rng.choice(alphabet, n)) for n in lengths]
    unique = list(dict.fromkeys([*words, "x" * 500, "x" * 501]))  # two far longer than the rest
    db = sd.Database()
    db.add_table("user", {"k": np.array(unique, dtype=object)}, primary_key="k")
    graph = db.build_graph()
    position = {k: i for i, k in enumerate(unique)}
    queries = [unique[i] for i in rng.integers(0, len(unique), 5000)]
    got = graph.index_of("user", np.array(queries, dtype=object))
    assert got.tolist() == [position[q] for q in queries]
    with pytest.raises(KeyError, match=re.escape("has no node with key 'absent' (position 1)")):
        graph.index_of("user", np.array([unique[0], "absent"], dtype=object))


def test_string_keys_whose_hashes_collide_are_still_told_apart(monkeypatch):
    from sorvane_data._tables.strings import Strings

    hashes = Strings.hashes
    # Every key gets one hash under the first seed: the index must draw another.
    monkeypatch.setattr(
        Strings,
        "hashes",
        lambda self, seed=0: hashes(self, seed) * 0 if seed == 0 else hashes(self, seed),
    )
    db = sd.Database()
    db.add_table("user", {"k": np.array(["x", "y", "z"])}, primary_key="k")
    db.add_table("visit", {"k": np.array(["z", "x", "z"])}, foreign_keys={"k": "user"})
    graph = db.build_graph()
    assert graph.row["user__rev_k__visit"].tolist() == [2, 0, 2]
    assert graph.index_of("user", ["y"]).tolist() == [1]


@pytest.mark.parametrize(
    ("users", "visits", "expected"),
    [
        pytest.param("pandas category of ints", [20, 10, 20], [1, 0, 1], id="category of ints"),
        pytest.param("pyarrow dictionary of ints", [20, 10, 20], [1, 0, 1], id="dictionary"),
        pytest.param("polars category", ["b", "a", "b"], [1, 0, 1], id="polars category"),
        pytest.param("float ids with a null", [2.0, 1.0, 2.0], [1, 0, 1], id="float ids"),
    ],
)
def test_keys_of_categories_and_floats_match_their_values(users, visits, expected):
    pd = pytest.importorskip("pandas")
    pa = pytest.importorskip("pyarrow")
    pl = pytest.importorskip("polars")
    tables = {
        "pandas category of ints": lambda: pd.DataFrame({"k": pd.Categorical([10, 20])}),
        "pyarrow dictionary of ints": lambda: pa.table(
            {"k": pa.array([10, 20]).dictionary_encode()}
        ),
        "polars category": lambda: pl.DataFrame({"k": ["a", "b"]}, schema={"k": pl.Categorical}),
        "float ids with a null": lambda: pd.DataFrame({"k": [1.0, 2.0]}),
    }
    db = sd.Database()
    db.add_table("user", tables[users](), primary_key="k")
    visit_keys = pd.Series([*visits, None])  # a null reference, dropped
    db.add_table("visit", pd.DataFrame({"k": visit_keys}), foreign_keys={"k": "user"})
    graph = db.build_graph(dangling="drop")
    assert graph.row["user__rev_k__visit"].tolist() == expected
    assert graph.dropped == {("visit", "k"): 1}


@pytest.mark.parametrize(
    ("users", "visits", "message"),
    [
        (
            np.array(["1", "2"]),
            np.array(["1"] * 64 + [2], dtype=object),  # strings first, an int at row 64
            "table 'visit', column 'k': row 64 = 2 is not a string (int), but the column holds "
            "strings elsewhere",
        ),
        (
            np.array([1, 2]),
            np.array(["1", "2"]),
            "table 'visit', column 'k' holds strings, but the keys of table 'user' (k) are "
            "integers; convert one column to the other's kind (e.g. .astype(int))",
        ),
    ],
    ids=["mixed object column", "strings against integers"],
)
@pytest.mark.parametrize("library", ["arrays", "pandas"])
def test_keys_of_mixed_or_mismatched_types_are_refused(users, visits, message, library):
    db = sd.Database()
    db.add_table("user", {"k": users}, primary_key="k")
    table = {"k": visits}
    if library == "pandas":
        table = pytest.importorskip("pandas").DataFrame(table)  # an object column stays one
    db.add_table("visit", table, foreign_keys={"k": "user"})
    with pytest.raises(ValueError, match=re.escape(message)):
        db.build_graph()


@pytest.mark.parametrize("library", ["object array", "pandas", "polars", "pyarrow"])
def test_date_columns_are_times_at_midnight_utc(library):
    import datetime

    days = [datetime.date(2024, 1, 1), datetime.date(2024, 1, 2)]
    table = {
        "object array": lambda: {"t": np.array(days, dtype=object)},
        "pandas": lambda: pytest.importorskip("pandas").DataFrame({"t": days}),  # dtype object
        "polars": lambda: pytest.importorskip("polars").DataFrame({"t": days}),  # Date
        "pyarrow": lambda: pytest.importorskip("pyarrow").table({"t": days}),  # date32
    }[library]()
    db = sd.Database()
    db.add_table("day", table, time_column="t")
    graph = db.build_graph()
    assert graph.node_time["day"].tolist() == [1704067200, 1704153600]
    assert graph.to_time(days[1]).tolist() == [1704153600]


def string_times(values: list, kind: str):
    """A table with the time column ``t`` of strings, as ``kind`` holds them."""
    if kind == "numpy":
        return {"t": np.array(values)}
    if kind.startswith("pandas"):
        pd = pytest.importorskip("pandas")
        return pd.DataFrame({"t": pd.Series(values, dtype=kind.removeprefix("pandas "))})
    if kind.startswith("pyarrow"):
        pa = pytest.importorskip("pyarrow")
        return pa.table({"t": pa.array(values, getattr(pa, kind.removeprefix("pyarrow "))())})
    return pytest.importorskip("polars").DataFrame({"t": values})


STRING_KINDS = [
    "numpy",
    "pandas str",
    "pandas string[pyarrow]",
    "pyarrow string",
    "pyarrow large_string",
    "polars",
]


@pytest.mark.parametrize("kind", STRING_KINDS)
@pytest.mark.parametrize(
    ("values", "expected", "zoned"),
    [
        (["2024-03-01T09:15:00", "2024-03-01 10:00", "2024-03-02"], [0, 2700, 53100], False),
        # Instants: 09:15 UTC three ways.
        (
            ["2024-03-01T09:15:00Z", "2024-03-01T10:15:00+01:00", "2024-03-01T04:15-05:00"],
            [0] * 3,
            True,
        ),
    ],
    ids=["naive", "with offsets"],
)
def test_string_times_are_read_as_iso_8601(kind, values, expected, zoned):
    db = sd.Database(time_unit="s")
    db.add_table("event", string_times(values, kind), time_column="t")
    graph = db.build_graph()
    assert (graph.node_time["event"] - 1709284500).tolist() == expected
    assert graph.zoned is zoned


@pytest.mark.parametrize(
    ("kind", "named"),
    [
        ("numpy", "NumPy <U"),  # and the width
        ("pandas str", "pandas str"),
        ("pandas string[pyarrow]", "pandas string"),
        ("pyarrow string", "pyarrow string"),
        ("pyarrow large_string", "pyarrow large_string"),
        ("polars", "polars String"),
    ],
)
@pytest.mark.parametrize(
    ("values", "row"),
    [
        (["2024-03-01", "01/03/2024"], 1),
        (["2024-03-01", "2024-02-30"], 1),
        (["2024-03-01T09:00Z", "2024-03-01T10:00+1"], 1),
        (["monday", "2024-03-01"], 0),
    ],
    ids=["day first", "no such day", "short offset", "short"],
)
def test_string_times_that_are_no_iso_8601_name_the_columns_type(kind, named, values, row):
    db = sd.Database(time_unit="s")
    db.add_table("event", string_times(values, kind), time_column="t")
    if kind == "numpy":
        named += str(max(map(len, values)))
    message = (
        f"table 'event', column 't': a column of {named} is read as ISO 8601 times, but row "
        f"{row} = {values[row]!r} is none (such as '2020-01-31'"
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        db.build_graph()


@pytest.mark.parametrize(
    ("column", "seeds", "after"),
    [
        (["2024-03-01T09:15:00Z"], ["2024-03-01T10:15:00+01:00"], 0),  # the same instant
        (["2024-03-01T09:15:00Z"], ["2024-03-01T09:15:00"], "time values have no time zone"),
        (["2024-03-01T09:15:00"], ["2024-03-01T09:15:00"], 0),
        (["2024-03-01T09:15:00"], ["2024-03-01T09:15:00Z"], "time values have the time zone"),
        (["2024-03-01T09:15:00Z"], ["2024-03-01"], -33300),  # a date sits beside either kind
    ],
    ids=["offsets", "naive on zoned", "naive", "offset on naive", "a date"],
)
def test_seed_times_as_strings_are_read_as_the_time_column_was(column, seeds, after):
    db = sd.Database(time_unit="s")
    db.add_table("event", string_times(column, "pandas str"), time_column="t")
    graph = db.build_graph()
    given = string_times(seeds, "pandas str")["t"]
    if isinstance(after, str):
        with pytest.raises(ValueError, match=re.escape(after)):
            graph.to_time(given)
    else:
        assert (graph.to_time(given) - graph.node_time["event"]).tolist() == [after]


def test_string_times_with_and_without_offsets_in_one_column_are_refused():
    db = sd.Database()
    db.add_table(
        "event",
        string_times(["2024-03-01T09:00", "2024-03-01T09:00Z"], "pandas str"),
        time_column="t",
    )
    message = "row 1 = '2024-03-01T09:00Z' has a UTC offset but row 0 = '2024-03-01T09:00' has none"
    with pytest.raises(ValueError, match=re.escape(message)):
        db.build_graph()


@pytest.mark.parametrize(
    ("column", "time_unit", "kept"),
    [
        (np.array(["2024-03-01T09:15:00", "2024-03-01T09:15:00.250"], "M8[ms]"), "s", "ms"),
        (np.array(["2024-03-01T09:15:00", "2024-03-01T09:15:00.250"], "M8[ns]"), "s", "ms"),
        (np.array([1_000, 1_500], "M8[ns]"), "us", "ns"),
        (np.array(["2024-03-01T09:15", "2024-03-01T10:00"], "M8[m]"), "h", "m"),
        (np.array(["2024-03-01T09:15:00.5", "2024-03-01T10:00:00.25"], "M8[ns]"), "m", "ms"),
    ],
    ids=["ms in s", "ns holding ms, in s", "ns in us", "m in h", "ms in m"],
)
def test_a_time_unit_that_rounds_the_data_warns_naming_the_unit_that_keeps_them(
    column, time_unit, kept
):
    db = sd.Database(time_unit=time_unit)
    db.add_table("event", {"at": column}, time_column="at")
    message = (
        f"table 'event', column 'at': times finer than the time unit {time_unit!r} are rounded "
        f"down to it, so an event up to one {time_unit!r} after a seed time counts as at it; "
        f"build with Database(time_unit={kept!r}) to keep them"
    )
    with pytest.warns(sd.TimePrecisionWarning, match=re.escape(message)):
        db.build_graph()


@pytest.mark.parametrize(
    ("column", "time_unit"),
    [
        (np.array(["2024-03-01T09:15:00", "2024-03-01T10:00:00"], "M8[ns]"), "s"),
        (np.array(["2024-03-01", "2024-03-02"], "M8[D]"), "D"),
        (np.array(["2024-03-01T09:15:00.250"], "M8[ms]"), "ns"),
        (np.array([5, 7]), "D"),  # integers count the unit
    ],
    ids=["whole seconds in ns", "days", "finer unit", "integers"],
)
def test_a_time_unit_that_holds_every_time_does_not_warn(column, time_unit):
    db = sd.Database(time_unit=time_unit)
    db.add_table("event", {"at": column}, time_column="at")
    db.build_graph()


def test_python_datetimes_with_time_zones_are_their_instants():
    import datetime

    plus_one = datetime.timezone(datetime.timedelta(hours=1))
    times = np.array([datetime.datetime(2024, 1, 1, 1, tzinfo=plus_one)], dtype=object)
    db = sd.Database()
    db.add_table("event", {"t": times}, time_column="t")
    assert db.build_graph().node_time["event"].tolist() == [1704067200]


def test_zoned_and_naive_datetime_columns_in_one_database_are_refused():
    pd = pytest.importorskip("pandas")
    db = sd.Database()
    zoned = pd.to_datetime(["2024-01-01"]).tz_localize("Europe/Paris")
    db.add_table("user", pd.DataFrame({"id": [1], "t": zoned}), primary_key="id", time_column="t")
    naive = pd.to_datetime(["2024-01-01"])
    db.add_table(
        "visit", pd.DataFrame({"u": [1], "t": naive}), foreign_keys={"u": "user"}, time_column="t"
    )
    with pytest.raises(
        ValueError,
        match=re.escape(
            "table 'user', column 't' has the time zone 'Europe/Paris' but table 'visit', "
            "column 't' has none; give every datetime column a time zone"
        ),
    ):
        db.build_graph()


def test_python_datetimes_of_several_offsets_are_instants_and_take_the_zone_check():
    pd = pytest.importorskip("pandas")
    import datetime

    # ISO texts across a change to summer time, parsed one by one: pandas keeps them as objects.
    summer = pd.Series(["2024-03-30T12:00+01:00", "2024-04-01T12:00+02:00"]).map(
        datetime.datetime.fromisoformat
    )
    assert summer.dtype == object
    db = sd.Database()
    db.add_table("visit", pd.DataFrame({"at": summer}), time_column="at")
    assert db.build_graph().node_time["visit"].tolist() == [1711796400, 1711965600]
    db.add_table(
        "naive", pd.DataFrame({"at": pd.to_datetime(["2024-03-30 11:00"])}), time_column="at"
    )
    with pytest.raises(
        ValueError, match="column 'at' has the time zone 'UTC\\+01:00' but table 'naive'"
    ):
        db.build_graph()
    one_naive = pd.Series([summer[0], datetime.datetime(2024, 4, 1, 12)], dtype=object)
    db = sd.Database()
    db.add_table("visit", pd.DataFrame({"at": one_naive}), time_column="at")
    message = (
        "table 'visit', column 'at': row 0 = 2024-03-30 12:00:00+01:00 has a time zone but row 1"
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        db.build_graph()


@pytest.mark.parametrize("null", ["nan", "None", "pd.NA"])
@pytest.mark.parametrize("container", ["list", "object array"])
def test_a_null_among_string_keys_is_refused_naming_its_row(null, container):
    missing = {"nan": np.nan, "None": None}.get(null)
    if null == "pd.NA":
        missing = pytest.importorskip("pandas").NA
    keys = ["rex", missing, "nemo"]
    db = sd.Database()
    db.add_table(
        "pet",
        {"id": keys if container == "list" else np.array(keys, dtype=object)},
        primary_key="id",
    )
    db.add_table(
        "visit", {"pet": np.array(["rex", missing], dtype=object)}, foreign_keys={"pet": "pet"}
    )
    with pytest.raises(
        ValueError, match=re.escape("table 'pet', column 'id': row 1 has no primary key (null)")
    ):
        db.build_graph()
    db = sd.Database()
    db.add_table("pet", {"id": ["rex", "nemo"]}, primary_key="id")
    db.add_table(
        "visit", {"pet": np.array(["rex", missing], dtype=object)}, foreign_keys={"pet": "pet"}
    )
    with pytest.raises(ValueError, match=re.escape("table 'visit', column 'pet': row 1 is null")):
        db.build_graph()


def strings_with_nulls(values: list, container: str):
    """``values`` (None for a null) as a column of ``container``: NumPy's variable-width strings
    with a missing value of their own, an object array, or a library's strings."""
    if container.startswith("StringDType"):
        na_object = {"None": None, "NaN": np.nan}.get(container.split()[-1])
        if container.endswith("NA"):
            na_object = pytest.importorskip("pandas").NA
        missing = [na_object if v is None else v for v in values]
        return np.array(missing, dtype=np.dtypes.StringDType(na_object=na_object))
    if container == "object array":
        return np.array(values, dtype=object)
    if container == "pandas":
        return pytest.importorskip("pandas").Series(values, dtype=object)
    return pytest.importorskip("pyarrow").array(values, type="string")


NULL_STRING_CONTAINERS = [
    "StringDType, na_object None",
    "StringDType, na_object NaN",
    "StringDType, na_object NA",
    "object array",
    "pandas",
    "pyarrow",
]


def pets_and_visits(container: str, pet_ids: list, visited: list) -> sd.Database:
    """Pets keyed by ``pet_ids``, among them the key "" (a string, not a null), with a kind that
    is null for the second, and visits that reference them by ``visited``."""
    pd = pytest.importorskip("pandas")
    pets = {"id": pet_ids, "kind": ["dog", None, ""]}
    visits = {"pet": visited}
    tables = [
        {name: strings_with_nulls(values, container) for name, values in table.items()}
        for table in (pets, visits)
    ]
    if container in ("pandas", "pyarrow"):
        make = pd.DataFrame if container == "pandas" else pytest.importorskip("pyarrow").table
        tables = [make(table) for table in tables]
    db = sd.Database()
    db.add_table("pet", tables[0], primary_key="id", categorical=["kind"])
    db.add_table("visit", tables[1], foreign_keys={"pet": "pet"})
    return db


@pytest.mark.parametrize("container", NULL_STRING_CONTAINERS)
def test_missing_strings_are_nulls_wherever_strings_are_read(container):
    db = pets_and_visits(container, ["rex", "", "nemo"], ["nemo", None, "", "rex"])
    with pytest.raises(ValueError, match=re.escape("table 'visit', column 'pet': row 1 is null")):
        db.build_graph()
    graph = db.build_graph(dangling="drop")
    assert graph.row["pet__rev_pet__visit"].tolist() == [2, 1, 0]
    assert graph.dropped_nulls == {("visit", "pet"): 1}
    assert graph.codes["pet"][:, 0].tolist() == [2, 0, 1]  # 0: null; "" is a category
    assert graph.categories["pet"]["kind"].tolist() == ["", "dog"]
    with pytest.raises(KeyError, match="row 1 = "):
        graph.index_of("pet", strings_with_nulls(["rex", None], container))
    db = pets_and_visits(container, ["rex", None, "nemo"], ["nemo"])
    with pytest.raises(
        ValueError, match=re.escape("table 'pet', column 'id': row 1 has no primary key (null)")
    ):
        db.build_graph()


def test_variable_width_strings_without_a_missing_value_hold_the_empty_string_as_a_key():
    strings = np.dtypes.StringDType()
    db = sd.Database()
    db.add_table("pet", {"id": np.array(["rex", ""], dtype=strings)}, primary_key="id")
    db.add_table(
        "visit", {"pet": np.array(["", "rex"], dtype=strings)}, foreign_keys={"pet": "pet"}
    )
    graph = db.build_graph()
    assert graph.row["pet__rev_pet__visit"].tolist() == [1, 0]
    assert graph.index_of("pet", np.array([""], dtype=strings)).tolist() == [1]


def _bought_at(times) -> sd.Graph:
    """Users and their purchases at ``times`` (a pandas column, zoned or naive)."""
    pd = pytest.importorskip("pandas")
    db = sd.Database()
    db.add_table("user", {"id": ["ann"]}, primary_key="id")
    db.add_table(
        "buy",
        pd.DataFrame({"id": ["ann"] * len(times), "at": times}),
        foreign_keys={"id": "user"},
        time_column="at",
    )
    return db.build_graph()


def _seed_times(kind: str):
    pd = pytest.importorskip("pandas")
    import datetime

    return {
        "pandas zoned": [pd.Timestamp("2026-03-02 19:30", tz="Asia/Tokyo")],
        "Python zoned": [datetime.datetime(2026, 3, 2, 10, 30, tzinfo=datetime.UTC)],
        "pandas column zoned": pd.Series(pd.to_datetime(["2026-03-02 10:30"])).dt.tz_localize(
            "UTC"
        ),
        "datetime64": np.array(["2026-03-02T10:30"], dtype="datetime64[s]"),
        "Python naive": [datetime.datetime(2026, 3, 2, 10, 30)],
        "ISO text": ["2026-03-02T10:30"],
        "pandas column naive": pd.Series(pd.to_datetime(["2026-03-02 10:30"])),
    }[kind]


ZONED_SEEDS = ["pandas zoned", "Python zoned", "pandas column zoned"]
NAIVE_SEEDS = ["datetime64", "Python naive", "ISO text", "pandas column naive"]


@pytest.mark.parametrize(
    ("graph_zoned", "seeds"),
    [(False, kind) for kind in ZONED_SEEDS] + [(True, kind) for kind in NAIVE_SEEDS],
)
def test_seed_times_of_the_other_kind_of_datetime_than_the_graph_are_refused(
    tmp_path, graph_zoned, seeds
):
    pd = pytest.importorskip("pandas")
    times = pd.to_datetime(["2026-03-01 12:00", "2026-03-03 12:00"])
    graph = _bought_at(times.tz_localize("UTC") if graph_zoned else times)
    assert graph.zoned is graph_zoned
    opened = graph.save(tmp_path / "graph")
    assert opened.zoned is graph_zoned
    message = "have no time zone, but the graph's datetimes have one"
    if not graph_zoned:
        message = "have the time zone .*, but the graph's datetimes have none"
    label = sd.Label("buy", "id", 3600)
    calls = {
        "to_time": lambda g: g.to_time(_seed_times(seeds)),
        "times=": lambda g: sd.seed_table(g, label, times=_seed_times(seeds)),
        "time=": lambda g: sd.seed_table(g, label, time=_seed_times(seeds)),
        "end=": lambda g: sd.seed_table(g, label, times=[0], end=_seed_times(seeds)),
        "dataset": lambda g: sd.BatchDataset(g, "user", time=_seed_times(seeds), batch_size=1),
        "split": lambda g: sd.seed_table(g, label, times=[0]).split_by_time(_seed_times(seeds)),
    }
    for name in calls:
        for on in (graph, opened):
            with pytest.raises(ValueError, match=message):
                calls[name](on)  # the traceback shows the call's ``name``


@pytest.mark.parametrize("graph_zoned", [False, True, None])
def test_dates_and_integers_are_seed_times_beside_either_kind(graph_zoned):
    pd = pytest.importorskip("pandas")
    times = pd.to_datetime(["2026-03-01 12:00", "2026-03-03 12:00"])
    if graph_zoned is None:  # integer times: no datetimes, either kind of seed time
        graph = _bought_at(np.array([1772366400, 1772539200]))
    else:
        graph = _bought_at(times.tz_localize("UTC") if graph_zoned else times)
    assert graph.zoned is graph_zoned
    midnight = 1772409600  # 2026-03-02 in seconds
    for dates in (["2026-03-02"], np.array(["2026-03-02"], dtype="datetime64[D]"), [midnight]):
        assert graph.to_time(dates).tolist() == [midnight]
    if graph_zoned is None:
        for kind in ZONED_SEEDS + NAIVE_SEEDS:
            assert graph.to_time(_seed_times(kind)).tolist() == [midnight + 37800]


@pytest.mark.parametrize("library", ["object array", "pandas", "pyarrow"])
def test_string_keys_come_back_each_in_its_own_width_and_are_found_with_their_nuls(library):
    keys = ["a", "a\x00", "x" * 1000] + [f"k{i}" for i in range(2000)]
    db = sd.Database()
    db.add_table("user", string_column(keys, library), primary_key="k")
    graph = db.build_graph()
    back = graph.keys("user")
    assert back.dtype == np.dtypes.StringDType() and back.tolist() == keys
    # Fixed-width unicode would hold 1,000 characters of 4 bytes for every key.
    assert back.nbytes < len(keys) * 100
    assert graph.key_of("user", [1, 0]).tolist() == ["a\x00", "a"]
    for given in (["a\x00", "a"], ("a\x00", "a"), np.array(["a\x00", "a"], dtype=object)):
        assert graph.index_of("user", given).tolist() == [1, 0]
    assert graph.index_of("user", back[:3]).tolist() == [0, 1, 2]
    with pytest.raises(KeyError) as missing:
        graph.index_of("user", ["a", "b\x00"])
    assert missing.value.args[0] == "'user' has no node with key 'b\\x00' (position 1)"
