"""Input that would give a silently wrong graph or batch is refused with an error that names it,
input the package can read is read exactly, and a built graph owns its arrays."""

import re

import numpy as np
import pandas as pd
import pytest

import sorvane_data as sd
from sorvane_data._errors import NoSuchNodeTypeError

BIG = 2**53  # floats hold every integer below it, and only every second one above


def keyed(keys, foreign=None, dangling="raise") -> sd.Graph:
    """Table "user" keyed by ``keys``; with ``foreign``, table "visit" referencing it."""
    db = sd.Database()
    db.add_table("user", {"id": keys}, primary_key="id")
    if foreign is not None:
        db.add_table("visit", foreign, foreign_keys={"user": "user"})
    return db.build_graph(dangling=dangling)


def one_user_one_visit() -> sd.Graph:
    db = sd.Database()
    db.add_table("user", {"id": np.array([7]), "ts": np.array([1])}, time_column="ts")
    db.add_table(
        "visit", {"user": np.array([0]), "ts": np.array([2])}, foreign_keys={"user": "user"}
    )
    return db.build_graph()


VISIT_USER = ("visit", "user", "user")


def windows(*bounds) -> sd.BatchDataset:
    return sd.BatchDataset(
        one_user_one_visit(), "user", batch_size=1, time_windows={VISIT_USER: [bounds]}
    )


def fanout(value) -> sd.BatchDataset:
    return sd.BatchDataset(
        one_user_one_visit(), "user", batch_size=1, num_neighbors={VISIT_USER: [value]}
    )


def labelled(label) -> sd.BatchDataset:
    return sd.BatchDataset(one_user_one_visit(), "user", batch_size=1, label=label)


WRONG_DATA = {
    "float reference beyond 2**53": (
        lambda: keyed(
            np.array([BIG, BIG + 2]), pd.DataFrame({"user": [float(BIG + 1), np.nan]}), "drop"
        ),
        ValueError,
        "table 'visit', column 'user': row 0 = 9007199254740992.0 is a float of 2**53 or more",
    ),
    "snowflake ids as floats, dropped": (
        lambda: keyed(
            np.array([1234567890123456789, 1234567890123456790]),
            pd.DataFrame({"user": [1234567890123456789.0, np.nan]}),
            "drop",
        ),
        ValueError,
        "row 0 = 1.2345678901234568e+18 is a float of 2**53 or more, which stands for several "
        "integers",
    ),
    "float lookup beyond 2**53": (
        lambda: keyed(np.array([BIG, BIG + 1])).index_of("user", float(BIG + 1)),
        KeyError,
        "keys of 'user': row 0 = 9007199254740992.0 is a float of 2**53 or more",
    ),
    "unsigned lookup beyond int64": (
        lambda: keyed(np.array([-1, 2])).index_of("user", np.uint64(2**64 - 1)),
        KeyError,
        "'user' has no node with key 18446744073709551615 (position 0)",
    ),
    "float window bounds": (
        lambda: windows(-1.9, 0.9),
        ValueError,
        "time_windows for ('visit', 'user', 'user') at hop 0: the lower bound must be an integer "
        "count of the graph's time unit or a timedelta, got -1.9",
    ),
    "string window bounds": (lambda: windows("-1", "0"), ValueError, "got '-1'"),
    "boolean window bound": (lambda: windows(True, 1), ValueError, "or a timedelta, got True"),
    "integer beside a date string": (
        lambda: sd.Database().to_time([1, "2020-01-01"]),
        ValueError,
        "time values: entry 0 = 1 is not a string, but entry 1 is",
    ),
}


@pytest.mark.parametrize(("call", "error", "message"), WRONG_DATA.values(), ids=list(WRONG_DATA))
def test_input_that_names_no_value_exactly_is_refused(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


def user_and_visits(library: str) -> tuple[dict, dict]:
    users = {
        "id": np.array([10, 11, 12]),
        "ts": np.array([1, 2, 3]),
        "f": np.array([0.5, 1.5, 2.5]),
    }
    visits = {"user": np.array([10, 12, 12]), "ts": np.array([5, 6, 7])}
    if library == "pandas":
        return pd.DataFrame(users), pd.DataFrame(visits)
    if library == "pandas Int64":
        return (
            pd.DataFrame({**users, "id": pd.array(users["id"], dtype="Int64")}),
            pd.DataFrame({"user": visits["user"], "ts": pd.array(visits["ts"], dtype="Int64")}),
        )
    return users, visits


def graph_arrays(graph: sd.Graph) -> list:
    return [
        graph.node_time["user"].tolist(),
        graph.node_time["visit"].tolist(),
        graph.key_of("user", [0, 1, 2]).tolist(),
        graph.index_of("user", [10, 11, 12]).tolist(),
        graph.features["user"].tolist(),
        {key: row.tolist() for key, row in graph.row.items()},
    ]


@pytest.mark.parametrize("library", ["arrays", "pandas", "pandas Int64"])
def test_a_built_graph_keeps_its_arrays_when_the_tables_change(library):
    users, visits = user_and_visits(library)
    db = sd.Database()
    db.add_table("user", users, primary_key="id", time_column="ts", features=["f"])
    db.add_table("visit", visits, foreign_keys={"user": "user"}, time_column="ts")
    graph = db.build_graph()
    before = graph_arrays(graph)
    for table, column, value in [
        (users, "id", 77),
        (users, "ts", 999),
        (users, "f", 9.0),
        (visits, "ts", 999),
        (visits, "user", 11),
    ]:
        if isinstance(table, pd.DataFrame):
            table.loc[0, column] = value
        else:
            table[column][0] = value
    assert graph_arrays(graph) == before


@pytest.mark.parametrize("time_column", ["ts", None], ids=["timed", "untimed"])
def test_a_graph_keeps_its_edges_when_a_foreign_key_of_row_positions_changes(time_column):
    # Row positions are node indices as they are: the build must not keep the caller's column.
    users = {"ts": np.array([1, 2, 3])}
    visits = {"user": np.array([0, 2, 2]), "ts": np.array([5, 6, 7])}
    db = sd.Database()
    db.add_table("user", users, time_column="ts")
    db.add_table("visit", visits, foreign_keys={"user": "user"}, time_column=time_column)
    graph = db.build_graph()
    before = {key: row.tolist() for key, row in graph.row.items()}
    visits["user"][0] = 1
    assert {key: row.tolist() for key, row in graph.row.items()} == before


@pytest.mark.filterwarnings("ignore::sorvane_data.TimePrecisionWarning")  # ticks round on purpose
def test_unusual_datetime_units_and_big_endian_labels_are_read_as_they_are():
    db = sd.Database()
    for name, unit in [("month", "M"), ("year", "Y")]:
        start = np.array(["2020-03-01", "2021-01-01"], dtype=f"datetime64[{unit}]")
        db.add_table(name, {"t": start}, time_column="t")
    db.add_table(
        "tick", {"t": np.array([1_500_000_000_000_000_000, -1], "M8[as]")}, time_column="t"
    )
    graph = db.build_graph()
    assert graph.node_time["month"].tolist() == [1583020800, 1609459200]
    assert graph.node_time["year"].tolist() == [1577836800, 1609459200]
    assert graph.node_time["tick"].tolist() == [1, -1]  # towards the past, as every unit
    label = labelled(np.array([3.5], dtype=">f8"))[0].label
    assert label.dtype == np.float64 and label.dtype.isnative and label.tolist() == [3.5]


CLEAR_ERRORS = {
    "reference to an empty keyed table": (
        lambda: keyed(np.array([], dtype=np.int64), {"user": np.array([1, 2])}),
        ValueError,
        "table 'visit', column 'user': row 0 = 1 references no row of table 'user' (2 such rows)",
    ),
    "lookup in an empty keyed table": (
        lambda: keyed(np.array([], dtype=np.int64)).index_of("user", 3),
        KeyError,
        "'user' has no node with key 3 (position 0)",
    ),
    "number as a string": (
        lambda: sd.Database().to_time("100"),
        ValueError,
        "time values: entry 0 = '100' is no date in ISO 8601 (such as '2020-01-31'",
    ),
    "labels of objects": (
        lambda: labelled(np.array([{"a": 1}], dtype=object)),
        TypeError,
        "label: dtype object cannot go into a batch; give labels as numbers or booleans",
    ),
    "structured labels": (
        lambda: labelled(np.zeros(1, dtype=[("a", "i4"), ("b", "f4")])),
        TypeError,
        "label: dtype [('a', '<i4'), ('b', '<f4')] cannot go into a batch",
    ),
    "labels of a seed table": (
        lambda: sd.SeedTable("user", np.array([0]), np.array([1]), np.array(["yes"]), "s"),
        TypeError,
        "label: dtype <U3 cannot go into a batch",
    ),
    "fan-out beyond int64": (
        lambda: fanout(2**63),
        ValueError,
        "num_neighbors for ('visit', 'user', 'user'): 9223372036854775808 does not fit a 64-bit "
        "integer",
    ),
    "window bound beyond int64": (
        lambda: windows(-(2**64), 0),
        ValueError,
        "time_windows for ('visit', 'user', 'user'): -18446744073709551616 does not fit a 64-bit "
        "integer",
    ),
}


@pytest.mark.parametrize(
    ("call", "error", "message"), CLEAR_ERRORS.values(), ids=list(CLEAR_ERRORS)
)
def test_errors_say_what_is_wrong_in_the_package_own_words(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


@pytest.mark.parametrize("argument", ["features", "keys_of"])
def test_a_node_type_the_graph_lacks_is_one_fault_of_one_text(argument):
    """Named where a dataset takes node types: both a missing key and a refused value, as the
    graph's own look-ups and the dataset's checks raise them, with the one text."""
    graph = one_user_one_visit()
    expected = NoSuchNodeTypeError.from_missing_and_available(argument, "shop", graph.node_types)
    with pytest.raises(NoSuchNodeTypeError) as raised:
        sd.BatchDataset(graph, "user", batch_size=1, **{argument: ["user", "shop"]})
    assert str(raised.value) == str(expected)
    assert str(expected) == (
        f"{argument}: the graph has no node type 'shop'; its node types are 'user', 'visit'"
    )
    assert isinstance(raised.value, sd.InputError) and isinstance(raised.value, KeyError)


@pytest.mark.parametrize("library", ["arrays", "pandas"])
def test_a_foreign_key_of_nulls_only_references_no_row(library):
    nulls = np.array([None, None], dtype=object)
    visits = {"user": nulls} if library == "arrays" else pd.DataFrame({"user": nulls})
    graph = keyed(np.array(["a", "b"]), visits, "drop")
    assert graph.dropped == {("visit", "user"): 2}


# One failure of each kind, from each tier: all are the package's own errors, and each still
# the built-in exception that code written before the base class catches.
PACKAGE_ERRORS = {
    "duplicate key": (lambda: keyed(np.array([1, 1])), ValueError),
    "dangling foreign key": (lambda: keyed(np.array([1]), {"user": np.array([2])}), ValueError),
    "unknown key": (lambda: keyed(np.array([1])).index_of("user", [5]), KeyError),
    "node index out of range": (lambda: keyed(np.array([1])).key_of("user", [3]), IndexError),
    "float fan-out": (lambda: fanout(1.5), ValueError),
    "window bound of text": (lambda: windows("a", 1), ValueError),
    "batch out of range": (lambda: fanout(1).batch(5), IndexError),
    "label of objects": (
        lambda: sd.BatchDataset(
            one_user_one_visit(), "user", batch_size=1, label=np.array([None], dtype=object)
        ),
        TypeError,
    ),
}


@pytest.mark.parametrize(("make", "builtin"), PACKAGE_ERRORS.values(), ids=PACKAGE_ERRORS)
def test_the_package_errors_share_one_base_class(make, builtin):
    with pytest.raises(sd.SorvaneDataError) as raised:
        make()
    assert isinstance(raised.value, builtin)


def user_seeded_at(time) -> sd.BatchDataset:
    return sd.BatchDataset(one_user_one_visit(), "user", batch_size=1, index=[0], time=time)


def test_a_seed_timed_before_its_own_node_is_named():
    # The user is made at time 1: a seed time before it samples a node that did not exist yet.
    message = "1 of 1 seeds are timed before their own 'user' node's time (the first at row 0"
    with pytest.warns(sd.SeedTimeWarning, match=re.escape(message)):
        user_seeded_at([0])
    user_seeded_at([1])  # made at its seed time: no warning
