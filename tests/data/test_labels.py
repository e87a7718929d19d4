"""Seed tables from a label description: exact labels, no leak, censoring and time splits."""

import datetime
import os
import re

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import sorvane_data as sd

DAY = np.timedelta64(1, "D")
EXAMPLES = int(os.environ.get("SORVANE_HYPOTHESIS_EXAMPLES", "150"))


def leak_graph(tick: int = 1) -> sd.Graph:
    """Four users and the purchases that show every leak case for seed time 20, horizon 7 (every
    time a multiple of ``tick``):

    - ann bought at 20, exactly at the seed time: the past, not her label;
    - bo bought at 27, exactly at t + horizon (in his label), and at 28 (after it);
    - cy signed up at 50, after the seed time: no seed at 20;
    - dee never bought. The data end at 60 (cy's purchase), so a seed after 53 is censored.
    """
    db = sd.Database(time_unit="s")
    db.add_table(
        "user",
        {"user_id": np.array(["ann", "bo", "cy", "dee"]), "signup": np.array([0, 0, 50, 0]) * tick},
        primary_key="user_id",
        time_column="signup",
    )
    db.add_table(
        "purchase",
        {
            "user_id": np.array(["ann", "bo", "bo", "cy"]),
            "ts": np.array([20, 27, 28, 60]) * tick,
            "amount": np.array([1.5, 2.0, 4.0, 8.0]),
            "shop": np.array(["web", "store", "web", "web"]),
        },
        foreign_keys={"user_id": "user"},
        time_column="ts",
        features=["amount"],
        categorical=["shop"],
    )
    return db.build_graph()


@pytest.fixture
def leak_cases() -> sd.Graph:
    return leak_graph()


def labelled(graph: sd.Graph, seeds: sd.SeedTable) -> dict[tuple[str, int], object]:
    keys = graph.key_of(seeds.node_type, seeds.index).tolist()
    return dict(zip(zip(keys, seeds.time.tolist(), strict=True), seeds.label.tolist(), strict=True))


def test_the_label_reads_only_the_window_after_the_seed_time(leak_cases):
    seeds = sd.seed_table(leak_cases, sd.Label("purchase", "user_id", horizon=7), times=[20])
    assert labelled(leak_cases, seeds) == {("ann", 20): 0.0, ("bo", 20): 1.0, ("dee", 20): 0.0}
    assert seeds.dropped == {"entity after seed time": 1, "censored": 0}
    assert seeds.label.dtype == np.float32 and seeds.node_type == "user"


def test_grid_seeds_come_in_time_order_then_as_the_entities_are_given(leak_cases):
    label = sd.Label("purchase", "user_id", horizon=7)
    seeds = sd.seed_table(leak_cases, label, times=[30, 10], keys=["dee", "ann"])
    keys = leak_cases.key_of("user", seeds.index).tolist()
    assert list(zip(keys, seeds.time.tolist(), strict=True)) == [
        ("dee", 10),
        ("ann", 10),
        ("dee", 30),
        ("ann", 30),
    ]


@pytest.mark.parametrize(
    ("aggregate", "column", "bo", "dee"),
    [
        ("count", None, 2, 0),  # 27 and 28 are in (21, 28]
        ("sum", "amount", 6.0, 0.0),
        ("mean", "amount", 3.0, np.nan),
        ("min", "amount", 2.0, np.nan),
        ("max", "amount", 4.0, np.nan),
    ],
)
def test_aggregates_over_the_window(leak_cases, aggregate, column, bo, dee):
    label = sd.Label("purchase", "user_id", horizon=7, aggregate=aggregate, column=column)
    seeds = sd.seed_table(leak_cases, label, keys=["bo", "dee"], time=[21, 21], undefined="keep")
    np.testing.assert_array_equal(seeds.label, [bo, dee])


@pytest.mark.parametrize(
    ("aggregate", "undefined", "kept", "dropped"),
    [
        ("mean", "drop", ["bo"], {"undefined label": 1}),  # dee's window holds no amount
        ("max", "drop", ["bo"], {"undefined label": 1}),
        ("mean", "keep", ["bo", "dee"], {}),
        ("sum", "drop", ["bo", "dee"], {}),  # a sum of nothing is 0, defined
    ],
)
def test_seeds_whose_label_is_undefined_are_left_out_and_counted(
    leak_cases, aggregate, undefined, kept, dropped
):
    label = sd.Label("purchase", "user_id", horizon=7, aggregate=aggregate, column="amount")
    seeds = sd.seed_table(leak_cases, label, keys=["bo", "dee"], time=[21, 21], undefined=undefined)
    assert leak_cases.key_of("user", seeds.index).tolist() == kept
    assert not np.isnan(seeds.label[:1]).any()
    assert seeds.dropped == {"entity after seed time": 0, "censored": 0, **dropped}


def test_undefined_takes_drop_or_keep(leak_cases):
    label = sd.Label("purchase", "user_id", horizon=7, aggregate="mean", column="amount")
    with pytest.raises(ValueError, match="undefined must be 'drop' or 'keep', got 'raise'"):
        sd.seed_table(leak_cases, label, keys=["bo"], time=[21], undefined="raise")


@pytest.mark.parametrize(
    ("aggregate", "column", "where", "bo"),
    [
        ("count", None, {"shop": "web"}, 1),  # 28 from the web; 27 in a store
        ("count", None, {"shop": ["web", "store"]}, 2),
        ("sum", "amount", {"shop": "store"}, 2.0),
    ],
)
def test_only_the_events_of_chosen_categories_count(leak_cases, aggregate, column, where, bo):
    label = sd.Label("purchase", "user_id", 7, aggregate, column, where=where)
    seeds = sd.seed_table(leak_cases, label, keys=["bo"], time=[21])
    assert seeds.label.tolist() == [bo]


@pytest.mark.parametrize(
    ("aggregate", "column", "where", "bo"),
    [
        # bo's window (21, 28] holds 2.0 from a store at 27 and 4.0 from the web at 28.
        ("count", None, {"amount": (">", 3)}, 1),
        ("count", None, {"amount": (">", 4)}, 0),
        ("count", None, {"amount": (">=", 2)}, 2),
        ("count", None, {"amount": ("<", 4)}, 1),
        ("count", None, {"amount": ("<=", 4)}, 2),
        ("count", None, {"amount": ("==", 2)}, 1),
        ("count", None, {"amount": ("!=", 2)}, 1),
        ("count", None, {"amount": [(">", 1), ("<", 4)]}, 1),
        ("count", None, {"amount": (">", np.int64(1))}, 2),
        ("count", None, {"amount": (">", 3), "shop": "store"}, 0),
        ("sum", "amount", {"amount": (">", 3)}, 4.0),
        ("exists", None, {"amount": ("<", 2)}, 0.0),
    ],
)
def test_only_the_events_meeting_a_threshold_count(leak_cases, aggregate, column, where, bo):
    label = sd.Label("purchase", "user_id", 7, aggregate, column, where=where)
    seeds = sd.seed_table(leak_cases, label, keys=["bo"], time=[21])
    assert seeds.label.tolist() == [bo]


def _departures(kind: str) -> object:
    """Three departures of one plane, delayed 45 minutes, unknown (null) and 10 minutes, with
    a ``late`` column computed beforehand as a delay over 30 minutes, in each library's form."""
    delay = [45.0, None, 10.0]
    late = [True, None, False]
    data = {"tailnum": ["N1"] * 3, "ts": [1, 2, 3], "delay": delay, "late": late}
    if kind == "pandas":
        frame = pd.DataFrame(data)
        return frame.astype({"delay": "Float64", "late": "boolean"})
    if kind == "pyarrow":
        return pytest.importorskip("pyarrow").table(data)
    return pytest.importorskip("polars").DataFrame(data)


@pytest.mark.parametrize("kind", ["pandas", "pyarrow", "polars"])
@pytest.mark.parametrize(
    ("where", "count"),
    [
        ({"late": True}, 1),
        ({"late": False}, 1),  # the null is neither
        ({"delay": (">", 30)}, 1),
        ({"delay": ("!=", 45)}, 1),  # a null meets no comparison
        ({"delay": ("<=", 45)}, 2),
        ({"late": True, "delay": ("<", 30)}, 0),
    ],
)
def test_a_null_meets_no_condition_on_numbers_or_booleans(kind, where, count):
    db = sd.Database()
    db.add_table("plane", {"tailnum": ["N1"]}, primary_key="tailnum")
    db.add_table(
        "flight",
        _departures(kind),
        foreign_keys={"tailnum": "plane"},
        time_column="ts",
        features=["delay", "late"],
    )
    label = sd.Label("flight", "tailnum", 5, "count", where=where)
    assert sd.seed_table(db.build_graph(), label, time=[0], end=5).label.tolist() == [count]


@pytest.mark.parametrize(
    ("where", "message"),
    [
        ({"amount": 2.0}, "condition 2.0, which is no comparison; a categorical column takes"),
        ({"amount": ("~", 2)}, "condition ('~', 2), which is no comparison"),
        ({"amount": (">", "2")}, "condition ('>', '2'), which is no comparison"),
        ({"amount": (">", True)}, "which is no comparison"),
        ({"amount": []}, "condition [], which is no comparison"),
        ({"amount": [(">", 1), ">"]}, "which is no comparison"),
        ({"amount": True}, "a boolean, but the column is not boolean (it holds 1.5)"),
        ({"ts": (">", 3)}, "'ts', which is neither a categorical column nor a numeric feature"),
    ],
)
def test_a_condition_that_is_no_comparison_is_refused(leak_cases, where, message):
    label = sd.Label("purchase", "user_id", 7, where=where)
    with pytest.raises(ValueError, match=re.escape(message)):
        sd.seed_table(leak_cases, label, times=[20])


def test_a_threshold_on_a_column_float32_rounds_compares_its_exact_values():
    # 2**24 + 1 rounds to 2**24 in float32: the condition reads the exact value.
    db = sd.Database()
    db.add_table("user", {"id": ["ann"]}, primary_key="id")
    big = np.array([2**24, 2**24 + 1], dtype=np.int64)
    db.add_table(
        "buy",
        {"id": ["ann"] * 2, "ts": [1, 2], "n": big},
        foreign_keys={"id": "user"},
        time_column="ts",
        features=["n"],
    )
    graph = db.build_graph()
    label = sd.Label("buy", "id", 5, "count", where={"n": (">", 2**24)})
    assert sd.seed_table(graph, label, time=[0], end=5).label.tolist() == [1]
    unknown = sd.Label("buy", "id", 5, where={"m": (">", 0)})
    with pytest.raises(ValueError, match=re.escape("(categorical: none; numeric: 'n')")):
        sd.seed_table(graph, unknown, time=[0], end=5)


@pytest.mark.parametrize(
    "web",
    [
        pd.Series(["web"]),
        pd.Series(["web"], dtype="category"),
        np.array(["web"], dtype=object),
        ("web",),
        np.str_("web"),
    ],
    ids=["Series", "categorical Series", "object array", "tuple", "NumPy string"],
)
def test_where_takes_values_in_any_form_a_column_comes_in(leak_cases, web):
    label = sd.Label("purchase", "user_id", 7, "count", where={"shop": web})
    assert sd.seed_table(leak_cases, label, keys=["bo"], time=[21]).label.tolist() == [1]


@pytest.mark.parametrize(
    ("where", "count"),
    [(None, 2), ([None], 2), (["web", None], 3), (pd.Series(["web", None]), 3)],
    ids=["None", "[None]", "a value and None", "Series with a null"],
)
def test_a_null_in_where_selects_the_events_without_a_value(where, count):
    db = sd.Database()
    db.add_table("user", {"id": ["ann"]}, primary_key="id")
    db.add_table(
        "buy",
        {"id": ["ann"] * 3, "ts": [1, 2, 3], "shop": np.array(["web", None, None], dtype=object)},
        foreign_keys={"id": "user"},
        time_column="ts",
        categorical=["shop"],
    )
    label = sd.Label("buy", "id", 5, "count", where={"shop": where})
    assert sd.seed_table(db.build_graph(), label, time=[0], end=5).label.tolist() == [count]


def test_a_null_in_where_on_a_column_without_nulls_is_refused(leak_cases):
    # Refused as a misspelt value is: it would select nothing.
    label = sd.Label("purchase", "user_id", 7, where={"shop": ["web", None]})
    with pytest.raises(ValueError, match="column 'shop' never holds a null; its values are"):
        sd.seed_table(leak_cases, label, times=[20])


@pytest.mark.parametrize(
    ("times", "unit", "grid", "repeated"),
    [
        ([30, 10, 30], "s", [10, 30], 3),  # 30 twice, as given: each of 3 users once more
        # 48 hourly times on a graph of days are two days: 46 repeats of 3 users each.
        (
            np.arange(48) * np.timedelta64(1, "h") + np.datetime64("1970-01-02T00", "h"),
            "D",
            [1, 2],
            138,
        ),
        ([10, 30], "s", [10, 30], 0),
    ],
    ids=["repeated as given", "finer than the unit", "none"],
)
def test_a_grid_time_that_repeats_gives_its_seeds_once(times, unit, grid, repeated):
    db = sd.Database(time_unit=unit)
    db.add_table("user", {"id": ["ann", "bo", "cy"]}, primary_key="id")
    db.add_table("buy", {"id": ["ann"], "ts": [100]}, foreign_keys={"id": "user"}, time_column="ts")
    seeds = sd.seed_table(db.build_graph(), sd.Label("buy", "id", 1), times=times, end=200)
    assert seeds.time.tolist() == np.repeat(grid, 3).tolist()
    assert seeds.index.tolist() == [0, 1, 2] * len(grid)
    expected = {"entity after seed time": 0, "censored": 0}
    assert seeds.dropped == (expected | {"repeated time": repeated} if repeated else expected)


def test_a_seed_whose_window_passes_the_end_of_the_data_is_censored(leak_cases):
    label = sd.Label("purchase", "user_id", horizon=7)
    seeds = sd.seed_table(leak_cases, label, times=[53, 54])  # 53 + 7 is the end, 60
    assert set(seeds.time.tolist()) == {53}
    assert labelled(leak_cases, seeds)[("cy", 53)] == 1.0  # the purchase at the very end
    assert seeds.dropped == {"entity after seed time": 0, "censored": 4}
    with pytest.raises(ValueError, match=r"the seed 'user' 'ann' at 1970-01-01T00:00:54 is cen"):
        sd.seed_table(leak_cases, label, times=[53, 54], censored="raise")
    # An explicit end moves the censoring: the data are complete up to 100.
    assert len(sd.seed_table(leak_cases, label, times=[54], end=100)) == 4


def test_given_seed_times_drop_entities_that_do_not_exist_yet(leak_cases):
    label = sd.Label("purchase", "user_id", horizon=10)
    seeds = sd.seed_table(leak_cases, label, keys=["cy", "cy", "bo"], time=[40, 50, 20])
    assert labelled(leak_cases, seeds) == {("cy", 50): 1.0, ("bo", 20): 1.0}
    assert seeds.dropped["entity after seed time"] == 1


# Seeds (key, time) with the count of purchases in (time, time + 7] of leak_cases: events at
# the seed time itself, at its window's end and just after it.
WINDOW_ENDS = [("ann", 13, 1), ("ann", 20, 0), ("bo", 20, 1), ("bo", 21, 2), ("cy", 53, 1)]


# Seeds in time order share few window ends, and their labels are counted in one pass; seeds in
# another order are searched for, with the (entity, time) keys packed or, when the times span
# too much for that, by a binary search: each way must treat the window's ends alike.
@pytest.mark.parametrize("tick", [1, 10**17], ids=["packed", "wide"])
@pytest.mark.parametrize("order", [[0, 1, 2, 3, 4], [4, 1, 3, 0, 2]], ids=["in-order", "shuffled"])
def test_the_windows_ends_whatever_the_order_and_span_of_the_times(tick, order):
    graph = leak_graph(tick)
    keys, times, counts = zip(*[WINDOW_ENDS[i] for i in order], strict=True)
    label = sd.Label("purchase", "user_id", 7 * tick, "count")
    seeds = sd.seed_table(graph, label, keys=list(keys), time=np.array(times) * tick)
    assert seeds.label.tolist() == list(counts)


@pytest.mark.parametrize(
    "horizon",
    [
        7 * 86_400,
        np.timedelta64(7, "D"),
        np.timedelta64(7 * 86_400_000, "ms"),
        datetime.timedelta(days=7),
        pd.Timedelta(days=7),
    ],
)
def test_a_horizon_is_a_count_of_the_time_unit_or_a_timedelta(horizon):
    start = np.datetime64("2026-03-01T00:00:00", "s")
    db = sd.Database(time_unit="s")
    db.add_table("user", {"user_id": np.array([7, 9])}, primary_key="user_id")
    db.add_table(
        "visit",
        {"user_id": np.array([7, 9]), "at": start + np.array([7, 8], dtype="m8[D]")},
        foreign_keys={"user_id": "user"},
        time_column="at",
    )
    graph = db.build_graph()
    seeds = sd.seed_table(
        graph, sd.Label("visit", "user_id", horizon=horizon), times=[start], end=None
    )
    assert labelled(graph, seeds) == {(7, graph.to_time(start)[0]): 1.0, (9, seeds.time[0]): 0.0}
    assert seeds.horizon == 7 * 86_400


@pytest.mark.parametrize(
    ("label", "arguments", "error", "message"),
    [
        (sd.Label("visit", "user_id", 7), {}, ValueError, "the graph has no table 'visit'"),
        (sd.Label("purchase", "item_id", 7), {}, ValueError, "foreign keys are 'user_id'"),
        (sd.Label("user", "user_id", 7), {}, ValueError, "table 'user' has no foreign key"),
        (
            sd.Label("purchase", "user_id", np.timedelta64(1500, "ms")),
            {},
            ValueError,
            "whole number",
        ),
        (sd.Label("purchase", "user_id", np.timedelta64(1, "M")), {}, ValueError, "no fixed"),
        (sd.Label("purchase", "user_id", 0), {}, ValueError, "horizon must be positive"),
        (sd.Label("purchase", "user_id", 7.5), {}, TypeError, "horizon must be an integer"),
        (sd.Label("purchase", "user_id", 7, "sum", "price"), {}, ValueError, "features: 'amount'"),
        (sd.Label("purchase", "user_id", 7), {"time": [1]}, ValueError, "not both or neither"),
        (
            sd.Label("purchase", "user_id", 7, where={"shop": ["web", "mall"]}),
            {},
            ValueError,
            "column 'shop' never holds 'mall'; its values are 'store', 'web'",
        ),
        (
            sd.Label("purchase", "user_id", 7, where={"price": 2.0}),
            {},
            ValueError,
            re.escape(
                "'price', which is neither a categorical column nor a numeric feature of table "
                "'purchase' (categorical: 'shop'; numeric: 'amount')"
            ),
        ),
        (sd.Label("purchase", "user_id", 7), {"keys": ["zed"]}, KeyError, "key 'zed'"),
        (sd.Label("purchase", "user_id", 7), {"censored": "keep"}, ValueError, "'drop' or 'raise'"),
        (
            sd.Label("purchase", "user_id", 2**70),
            {},
            ValueError,
            "Label: horizon 1180591620717411303424 does not fit an int64 count of 's'",
        ),
        (
            sd.Label("purchase", "user_id", 7),
            {"times": np.array([[20, 30], [40, 50]])},
            ValueError,
            re.escape(
                "time values must be one-dimensional (one time per seed or grid point), "
                "got shape (2, 2)"
            ),
        ),
        # The user table has no foreign key, only the purchases' one to it ("rev_user_id").
        (
            sd.Label("user", "uid", 7),
            {},
            ValueError,
            "Label: table 'user' has no foreign key 'uid'; its foreign keys are none",
        ),
    ],
)
def test_errors_name_what_is_wrong(leak_cases, label, arguments, error, message):
    arguments = {"times": [20], **arguments}
    with pytest.raises(error, match=message):
        sd.seed_table(leak_cases, label, **arguments)


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"aggregate": "median"}, "aggregate must be one of exists, count"),
        ({"aggregate": "sum"}, "aggregate 'sum' needs column"),
        ({"column": "amount"}, "aggregate 'exists' takes no column"),
    ],
)
def test_a_label_description_is_checked_when_made(arguments, message):
    with pytest.raises(ValueError, match=message):
        sd.Label("purchase", "user_id", 7, **arguments)


def test_a_time_split_keeps_every_label_window_inside_its_part(leak_cases):
    seeds = sd.seed_table(
        leak_cases, sd.Label("purchase", "user_id", horizon=7), times=[10, 13, 14, 20, 30, 37, 40]
    )
    train, valid, test = seeds.split_by_time(20, 37)
    assert sorted(set(train.time.tolist())) == [10, 13]  # 14 + 7 passes 20
    assert sorted(set(valid.time.tolist())) == [20, 30]  # 30 + 7 is 37 itself
    assert sorted(set(test.time.tolist())) == [37, 40]
    assert (train.time + train.horizon).max() <= valid.time.min()
    assert (valid.time + valid.horizon).max() <= test.time.min()
    assert train.label.tolist() == seeds.label[np.isin(seeds.time, [10, 13])].tolist()
    with pytest.raises(ValueError, match="start times must increase"):
        seeds.split_by_time(37, 20)


def test_split_starts_may_be_datetimes():
    start = np.datetime64("2026-01-01", "s")
    seeds = sd.SeedTable(
        "user", [0, 0, 0], start.astype(int) + np.array([0, 5, 9]) * 86_400, None, "s"
    )
    early, late = seeds.split_by_time(pd.Timestamp("2026-01-06"))
    assert early.time.tolist() == seeds.time[:1].tolist()
    assert late.time.tolist() == seeds.time[1:].tolist()


# --- against a brute-force reference -----------------------------------------------------------
def brute_force(tables, horizon, aggregate, times, end, shop=None):
    """Every (user, time) pair checked one by one, every purchase (of ``shop``, if given)
    looked at for each."""
    users, purchases = tables["user"], tables["purchase"]
    rows = []
    for t in sorted(times):  # a grid gives its seeds in time order
        for u, (key, signup) in enumerate(zip(users["user_id"], users["signup"], strict=True)):
            if signup > t or t + horizon > end:
                continue
            window = [
                amount
                for buyer, ts, amount, where in zip(
                    purchases["user_id"],
                    purchases["ts"],
                    purchases["amount"],
                    purchases["shop"],
                    strict=True,
                )
                if buyer == key and t < ts <= t + horizon and shop in (None, where)
            ]
            present = [a for a in window if not np.isnan(a)]
            value = {
                "exists": float(bool(window)),
                "count": len(window),
                "sum": float(np.float32(sum(present))),
                "mean": float(np.float32(np.mean(present))) if present else np.nan,
                "min": min(present) if present else np.nan,
                "max": max(present) if present else np.nan,
            }[aggregate]
            rows.append((u, int(t), value))
    return rows


@st.composite
def shops(draw):
    num_users = draw(st.integers(1, 5))
    num_purchases = draw(st.integers(0, 25))
    small = st.integers(0, 30)
    amounts = st.one_of(st.just(np.nan), st.sampled_from([0.5, 1.0, 2.25, 3.0, 100.0]))
    return {
        "user": {
            "user_id": np.array([f"user {i}" for i in range(num_users)]),
            "signup": np.array(draw(st.lists(small, min_size=num_users, max_size=num_users))),
        },
        "purchase": {
            "user_id": np.array(
                [
                    f"user {i}"
                    for i in draw(
                        st.lists(
                            st.integers(0, num_users - 1),
                            min_size=num_purchases,
                            max_size=num_purchases,
                        )
                    )
                ],
                dtype=f"<U{8}",
            ),
            "ts": np.array(
                draw(st.lists(small, min_size=num_purchases, max_size=num_purchases)),
                dtype=np.int64,
            ),
            "amount": np.array(
                draw(st.lists(amounts, min_size=num_purchases, max_size=num_purchases)),
                dtype=np.float32,
            ).astype(np.float64),
            "shop": np.array(
                draw(
                    st.lists(
                        st.sampled_from(["web", "store", "app"]),
                        min_size=num_purchases,
                        max_size=num_purchases,
                    )
                ),
                dtype="<U5",
            ),
        },
    }


@settings(max_examples=EXAMPLES, deadline=None)
@given(
    tables=shops(),
    horizon=st.integers(1, 12),
    aggregate=st.sampled_from(["exists", "count", "sum", "mean", "min", "max"]),
    times=st.lists(st.integers(-2, 32), min_size=1, max_size=4, unique=True),
    # Times that span this much do not pack beside the entity: a binary search finds windows.
    tick=st.sampled_from([1, 10**17]),
    filtered=st.booleans(),
    # The grid's seeds given one by one in a shuffled order (time=): the windows' ends are no
    # longer few values in order, so they are searched for instead of counted.
    shuffled=st.one_of(st.none(), st.randoms(use_true_random=False)),
)
def test_labels_equal_a_brute_force_reference(
    tables, horizon, aggregate, times, tick, filtered, shuffled
):
    tables["user"]["signup"] = tables["user"]["signup"] * tick
    tables["purchase"]["ts"] = tables["purchase"]["ts"] * tick
    horizon, times = horizon * tick, [t * tick for t in times]
    db = sd.Database(time_unit="s")
    db.add_table("user", tables["user"], primary_key="user_id", time_column="signup")
    db.add_table(
        "purchase",
        tables["purchase"],
        foreign_keys={"user_id": "user"},
        time_column="ts",
        features=["amount"],
        categorical=["shop"],
    )
    graph = db.build_graph()
    end = 30 * tick
    column = None if aggregate in ("exists", "count") else "amount"
    # Only the purchases in the first purchase's shop, a value the column surely holds.
    shop = (
        str(tables["purchase"]["shop"][0]) if filtered and len(tables["purchase"]["ts"]) else None
    )
    where = None if shop is None else {"shop": shop}
    label = sd.Label("purchase", "user_id", horizon, aggregate, column, where)
    expected = brute_force(tables, horizon, aggregate, times, end, shop)
    if shuffled is None:
        seeds = sd.seed_table(graph, label, times=times, end=end, undefined="keep")
    else:
        pairs = [(u, t) for t in times for u in range(len(tables["user"]["user_id"]))]
        shuffled.shuffle(pairs)
        at = {pair: i for i, pair in enumerate(pairs)}
        expected.sort(key=lambda e: at[e[:2]])  # the order given
        index, time = zip(*pairs, strict=True)
        seeds = sd.seed_table(
            graph, label, index=list(index), time=list(time), end=end, undefined="keep"
        )
    got = list(zip(seeds.index.tolist(), seeds.time.tolist(), seeds.label.tolist(), strict=True))
    assert [g[:2] for g in got] == [e[:2] for e in expected]
    np.testing.assert_allclose(
        [g[2] for g in got], [e[2] for e in expected], rtol=1e-6, equal_nan=True
    )


def test_a_dataset_takes_a_seed_table_as_it_is(leak_cases):
    seeds = sd.seed_table(leak_cases, sd.Label("purchase", "user_id", horizon=7), times=[20, 30])
    ds = sd.BatchDataset(leak_cases, seeds, batch_size=4, num_neighbors=[5], shuffle=False)
    batch = ds.batch(1)
    np.testing.assert_array_equal(batch.node["user"][: batch.num_seeds], seeds.index[4:])
    np.testing.assert_array_equal(batch.seed_time, seeds.time[4:])
    np.testing.assert_array_equal(batch.label, seeds.label[4:])
    # The label window is never sampled: every purchase is at or before its seed's time.
    assert (batch.time["purchase"] <= batch.seed_time[batch.batch["purchase"]]).all()
    with pytest.raises(ValueError, match="give no time, label with it"):
        sd.BatchDataset(leak_cases, seeds, batch_size=4, time=seeds.time, label=seeds.label)
    in_ms = sd.SeedTable("user", seeds.index, seeds.time * 1000, seeds.label, "ms")
    with pytest.raises(ValueError, match="counts times in 'ms', the graph in 's'"):
        sd.BatchDataset(leak_cases, in_ms, batch_size=4)


# --- against pandas, as a user would compute the labels -----------------------------------------
@pytest.fixture(scope="module")
def shop_frames() -> dict[str, pd.DataFrame]:
    """Customers with string ids joining over a month; transactions in UTC on whole hours (half
    of them at midnight, the seed times' hour, so that many fall exactly on a window's ends),
    with null amounts and a sales channel."""
    rng = np.random.default_rng(3)
    start = pd.Timestamp("2026-01-05", tz="UTC")
    customers = pd.DataFrame(
        {
            "customer_id": [f"cust-{i}" for i in range(40)],
            "joined": start + pd.to_timedelta(rng.integers(0, 30, 40), "D"),
        }
    )
    hours = rng.integers(0, 60, 600) * 24 + rng.choice([0, 0, 5, 23], 600)
    amount = rng.gamma(2.0, 10.0, 600)
    amount[rng.random(600) < 0.2] = np.nan
    transactions = pd.DataFrame(
        {
            "customer_id": rng.choice(customers["customer_id"], 600),
            "at": start + pd.to_timedelta(hours, "h"),
            "amount": amount,
            "channel": pd.Categorical(rng.choice(["web", "store"], 600)),
        }
    )
    return {"customer": customers, "transaction": transactions}


@pytest.fixture(scope="module")
def shop_graph(shop_frames) -> sd.Graph:
    db = sd.Database(time_unit="s")
    db.add_table(
        "customer", shop_frames["customer"], primary_key="customer_id", time_column="joined"
    )
    db.add_table(
        "transaction",
        shop_frames["transaction"],
        foreign_keys={"customer_id": "customer"},
        time_column="at",
        features=["amount"],
        categorical=["channel"],
    )
    return db.build_graph()


def pandas_labels(frames, times, horizon, aggregate, channel=None) -> pd.DataFrame:
    """Every customer at every time once joined, while the window ends within the data; each
    labelled by the transactions (of ``channel``) in (t, t + horizon], by a merge."""
    customers, transactions = frames["customer"], frames["transaction"]
    end = max(customers["joined"].max(), transactions["at"].max())
    grid = pd.DataFrame({"t": times}).merge(customers, how="cross")
    seeds = grid[(grid["joined"] <= grid["t"]) & (grid["t"] + horizon <= end)]
    if channel is not None:
        transactions = transactions[transactions["channel"] == channel]
    pairs = seeds.merge(transactions, on="customer_id")
    window = pairs[(pairs["at"] > pairs["t"]) & (pairs["at"] <= pairs["t"] + horizon)]
    grouped = window.groupby(["customer_id", "t"])["amount"]
    value = {
        "exists": grouped.size().gt(0).astype(float),
        "count": grouped.size(),
        "sum": grouped.sum(),
        "mean": grouped.mean(),
        "min": grouped.min(),
        "max": grouped.max(),
    }[aggregate].rename("label")
    labelled = seeds.merge(value.reset_index(), on=["customer_id", "t"], how="left")
    if aggregate in ("exists", "count", "sum"):
        labelled["label"] = labelled["label"].fillna(0)
    return labelled[["customer_id", "t", "label"]]


@pytest.mark.parametrize("channel", [None, "web"])
@pytest.mark.parametrize("aggregate", ["exists", "count", "sum", "mean", "min", "max"])
def test_labels_equal_those_of_a_pandas_merge(shop_frames, shop_graph, aggregate, channel):
    graph = shop_graph
    times = pd.date_range("2026-01-12", "2026-03-09", freq="7D", tz="UTC")
    horizon = pd.Timedelta(days=7)
    column = None if aggregate in ("exists", "count") else "amount"
    where = None if channel is None else {"channel": channel}
    label = sd.Label("transaction", "customer_id", horizon, aggregate, column, where)
    seeds = sd.seed_table(graph, label, times=times, undefined="keep")

    expected = pandas_labels(shop_frames, times, horizon, aggregate, channel)
    got = pd.DataFrame(
        {
            "customer_id": graph.key_of("customer", seeds.index),
            "t": pd.to_datetime(seeds.time, unit="s", utc=True),
            "label": seeds.label,
        }
    )
    order = ["t", "customer_id"]
    expected = expected.sort_values(order, ignore_index=True)
    pd.testing.assert_frame_equal(
        got.sort_values(order, ignore_index=True), expected, check_dtype=False, rtol=1e-6
    )
    assert seeds.dropped["entity after seed time"] > 0 and seeds.dropped["censored"] > 0


def test_the_end_of_the_data_is_the_event_tables_own():
    # Purchases end at 62; a sign-up at 100 says nothing of purchases after 62.
    db = sd.Database()
    db.add_table(
        "user", {"id": ["ann", "bo"], "signup": [0, 100]}, primary_key="id", time_column="signup"
    )
    db.add_table(
        "buy", {"id": ["ann", "ann"], "ts": [30, 62]}, foreign_keys={"id": "user"}, time_column="ts"
    )
    graph = db.build_graph()
    label = sd.Label("buy", "id", 10)
    seeds = sd.seed_table(graph, label, times=[40, 50, 70, 80], keys=["ann"])
    assert seeds.time.tolist() == [40, 50]  # 70 and 80 would end after 62
    assert seeds.dropped == {"entity after seed time": 0, "censored": 2}
    later = sd.seed_table(graph, label, times=[70, 80], keys=["ann"], end=100)
    assert later.time.tolist() == [70, 80] and later.label.tolist() == [0.0, 0.0]
    with pytest.raises(
        ValueError,
        match="its label window ends at 1970-01-01T00:01:20, after "
        "the end of the data at 1970-01-01T00:01:02",
    ):
        sd.seed_table(graph, label, times=[70], keys=["ann"], censored="raise")


@pytest.mark.parametrize(
    ("amounts", "aggregate", "expected"),
    [
        (np.array([16_777_217, 1]), "sum", 16_777_218.0),  # float32 holds 16,777,216 at most
        (np.array([16_777_217, 1]), "mean", 8_388_609.0),
        (np.array([1.00000001, -1.0]), "sum", 1.00000001 - 1.0),  # float32 has 1.0 - 1.0
    ],
    ids=["int64 sum", "int64 mean", "float64 sum"],
)
def test_aggregates_read_the_column_before_its_rounding_to_float32(
    tmp_path, amounts, aggregate, expected
):
    db = sd.Database()
    db.add_table("user", {"id": ["ann"]}, primary_key="id")
    times = np.arange(1, len(amounts) + 1)
    db.add_table(
        "buy",
        {"id": ["ann"] * len(amounts), "ts": times, "amount": amounts},
        foreign_keys={"id": "user"},
        time_column="ts",
        features=["amount"],
    )
    graph = db.build_graph()
    assert graph.features["buy"].dtype == np.float32  # the model's inputs stay float32
    label = sd.Label("buy", "id", 10, aggregate, "amount")
    for g in (graph, graph.save(tmp_path / "graph")):
        seeds = sd.seed_table(g, label, time=[0], end=10)
        assert seeds.label.tolist() == [np.float32(expected)]


def test_a_seed_at_a_start_without_a_window_is_the_later_parts():
    seeds = sd.SeedTable("user", np.array([0, 1, 2]), np.array([29, 30, 31]), None, "s")
    train, valid = seeds.split_by_time(30)
    assert train.time.tolist() == [29] and valid.time.tolist() == [30, 31]


def test_a_seed_before_its_entity_and_censored_counts_as_before_its_entity(leak_cases):
    # cy signs up at 50, after 45; and every window (45, 52] ends after the end at 50.
    label = sd.Label("purchase", "user_id", 7)
    seeds = sd.seed_table(leak_cases, label, times=[45], end=50)
    assert len(seeds) == 0
    assert seeds.dropped == {"entity after seed time": 1, "censored": 3}


def test_a_seed_table_saved_by_one_rank_gives_every_rank_the_same_batches(leak_cases, tmp_path):
    # One rank computes the table and saves it; the others open it, mapped, and share its pages.
    graph = leak_cases.save(tmp_path / "graph")
    seeds = sd.seed_table(graph, sd.Label("purchase", "user_id", horizon=7), times=[10, 20, 30])
    saved = seeds.save(tmp_path / "seeds")
    opened = sd.open_seeds(tmp_path / "seeds")
    for table in (saved, opened):
        assert repr(table) == repr(seeds) and not table.index.flags.writeable
        assert (table.horizon, table.dropped, table.label.dtype) == (
            7,
            seeds.dropped,
            seeds.label.dtype,
        )
        assert [part.time.tolist() for part in table.split_by_time(20)] == [
            part.time.tolist() for part in seeds.split_by_time(20)
        ]
    for rank in range(2):
        sharing = {"batch_size": 2, "num_neighbors": [3], "rank": rank, "world_size": 2}
        computed = sd.BatchDataset(graph, seeds, **sharing)
        shared = sd.BatchDataset(graph, opened, **sharing)
        for ds in (computed, shared):
            ds.set_epoch(1)
        for i in range(len(computed)):
            assert batch_fields(shared[i]) == batch_fields(computed[i])
    unlabelled = sd.SeedTable("user", seeds.index, seeds.time, None, "s").save(tmp_path / "seeds")
    assert unlabelled.label is None and unlabelled.index.tolist() == seeds.index.tolist()


def test_a_saved_seed_table_is_refused_with_another_graph(leak_cases, tmp_path):
    graph = leak_cases.save(tmp_path / "graph")
    label = sd.Label("purchase", "user_id", horizon=7)
    opened = sd.seed_table(graph, label, times=[10, 20]).save(tmp_path / "seeds")
    assert sd.open_seeds(tmp_path / "seeds").graph_id == graph.graph_id
    sd.BatchDataset(graph, opened, batch_size=2, num_neighbors=[3])
    sd.BatchDataset(leak_cases, opened, batch_size=2, num_neighbors=[3])  # in memory: no id
    db = sd.Database()
    db.add_table("user", {"user_id": ["ann"]}, primary_key="user_id")
    other = db.build_graph().save(tmp_path / "other")
    message = (
        f"the seed table was made from graph {graph.graph_id}, but this graph is "
        f"{other.graph_id} ({tmp_path / 'other'}); make the seed table from this graph"
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        sd.BatchDataset(other, opened, batch_size=2, num_neighbors=[3])


def test_a_saved_seed_table_keeps_whether_its_times_are_zoned(tmp_path):
    pd = pytest.importorskip("pandas")
    db = sd.Database()
    signup = pd.to_datetime(["2024-01-01", "2024-01-02"]).tz_localize("UTC")
    db.add_table(
        "user", pd.DataFrame({"id": [1, 2], "t": signup}), primary_key="id", time_column="t"
    )
    graph = db.build_graph().save(tmp_path / "graph")
    seeds = sd.SeedTable("user", np.array([0, 1]), np.array([5, 9]), None, "s", zoned=graph.zoned)
    opened = seeds.save(tmp_path / "seeds")
    assert opened.zoned is True
    with pytest.raises(ValueError, match="time zone"):
        opened.split_by_time(np.datetime64("1970-01-01T00:00:07"))


def batch_fields(batch: sd.Batch) -> list:
    return [(name, repr(key), array.tolist()) for (name, key), array in batch.arrays()]


def test_a_seed_directory_is_no_graph_and_a_graph_no_seed_table(leak_cases, tmp_path):
    leak_cases.save(tmp_path / "graph")
    with pytest.raises(sd.GraphFileError, match=r"manifest\.json is not a seed table manifest"):
        sd.open_seeds(tmp_path / "graph")
    seeds = sd.seed_table(leak_cases, sd.Label("purchase", "user_id", horizon=7), times=[20])
    seeds.save(tmp_path / "seeds")
    with pytest.raises(sd.GraphFileError, match=r"manifest\.json is not a graph manifest"):
        sd.open(tmp_path / "seeds")
    with pytest.raises(FileExistsError, match="holds files of no seed table"):
        seeds.save(tmp_path / "graph")
    with pytest.raises(FileNotFoundError, match="no seed table directory"):
        sd.open_seeds(tmp_path / "missing")
