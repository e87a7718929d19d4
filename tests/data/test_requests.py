"""Requests checked when the dataset is made: edge types that no hop reaches, windows that no
time can fill, bounds that count no time, and timedeltas converted exactly."""

import datetime
import re

import numpy as np
import pandas as pd
import pytest
from shop_graph import DAY, dataset, digest

import sorvane_data as sd

USER_ID = ("transaction", "user_id", "user")  # expands users: their transactions
REV_USER_ID = ("user", "rev_user_id", "transaction")  # expands transactions: their user
REV_ITEM_ID = ("item", "rev_item_id", "transaction")  # expands transactions: their item
ITEM_ID = ("transaction", "item_id", "item")  # expands items: their transactions


@pytest.mark.parametrize(
    ("request_", "message"),
    [
        (
            dict(num_neighbors={REV_USER_ID: [5]}),  # named the other way round
            f"num_neighbors: {REV_USER_ID} expands 'transaction' nodes (an edge type is "
            "(neighbour type, relation, expanded type)), which the request reaches at no hop, "
            f"so it samples nothing at hop 0, where it is given neighbours; its reverse "
            f"{USER_ID} would be reached at hop 0",
        ),
        (
            dict(num_neighbors={USER_ID: [5, 0], REV_ITEM_ID: [5, 0]}),  # one hop too early
            f"num_neighbors: {REV_ITEM_ID} expands 'transaction' nodes (an edge type is "
            "(neighbour type, relation, expanded type)), which the request reaches at hop 1, "
            "so it samples nothing at hop 0",
        ),
        (
            dict(num_neighbors=None, time_windows={REV_USER_ID: [(-DAY, 0)]}),
            f"time_windows: {REV_USER_ID} expands 'transaction' nodes",
        ),
        (dict(num_neighbors=[0, 0]), "the request reaches no edge type from the seeds of 'user'"),
        (
            dict(num_neighbors={USER_ID: [0]}),
            "the request reaches no edge type from the seeds of 'user'",
        ),
        (
            dict(num_neighbors=None, time_windows={USER_ID: [(1.5, 0)]}),
            f"time_windows for {USER_ID} at hop 0: the lower bound must be an integer count of "
            "the graph's time unit or a timedelta, got 1.5",
        ),
        (
            dict(num_neighbors=None, time_windows={USER_ID: [(None, "30D")]}),
            "the upper bound must be an integer count of the graph's time unit or a timedelta, "
            "got '30D'",
        ),
        (
            dict(num_neighbors=None, time_windows={USER_ID: [(-DAY, None)]}),
            "the upper bound must be an integer count",
        ),
        (
            dict(num_neighbors=None, time_windows={USER_ID: [(np.timedelta64(-1, "M"), 0)]}),
            "the lower bound -1 months has no fixed length; give it in days or a finer unit",
        ),
        (
            dict(num_neighbors=None, time_windows={USER_ID: [(-pd.Timedelta("1500ms"), 0)]}),
            "is not a whole number of the graph's time unit 's'; give a multiple of it",
        ),
        (
            dict(
                num_neighbors=None,
                time_windows={USER_ID: [(-pd.Timedelta(seconds=1, nanoseconds=1), 0)]},
            ),
            "is not a whole number of the graph's time unit 's'",
        ),
        (
            dict(num_neighbors=None, time_windows={USER_ID: [(np.timedelta64("NaT", "s"), 0)]}),
            "the lower bound is NaT",
        ),
        (
            dict(num_neighbors=None, time_windows={USER_ID: [(-DAY, 0)]}, temporal=False),
            "time_windows: the seeds have no seed times (temporal=False",
        ),
    ],
    ids=[
        "reverse direction",
        "wrong hop",
        "window unreached",
        "all fan-outs 0",
        "every named fan-out 0",
        "float bound",
        "string bound",
        "upper bound None",
        "months",
        "not whole seconds",
        "pandas nanoseconds",
        "NaT",
        "window without seed times",
    ],
)
def test_a_request_that_cannot_sample_as_given_is_refused(shop, request_, message):
    with pytest.raises(sd.RequestError, match=re.escape(message)) as caught:
        dataset(shop, **request_)
    assert isinstance(caught.value, ValueError) and isinstance(caught.value, sd.SorvaneDataError)


@pytest.mark.parametrize(
    "request_",
    [
        dict(num_neighbors=[4, 4, 4]),  # names no edge type: cannot be wrong
        dict(num_neighbors={USER_ID: [5, 5]}),  # hop 1 reaches no user, hop 0 does
        dict(num_neighbors={USER_ID: [5, 0], REV_ITEM_ID: [0, 5]}),
        dict(num_neighbors=None, time_windows={USER_ID: [(None, 0)]}),
        dict(num_neighbors=[]),  # the seeds alone
    ],
)
def test_a_request_reached_at_one_of_its_hops_is_accepted(shop, request_):
    assert dataset(shop, **request_)[0].num_seeds == 8


@pytest.mark.parametrize(
    "twenty_days",
    [
        pd.Timedelta("20D"),
        np.timedelta64(20, "D"),
        np.timedelta64(20 * DAY * 1000, "ms"),
        datetime.timedelta(days=20),
    ],
    ids=["pandas", "numpy days", "numpy ms", "datetime"],
)
def test_timedelta_bounds_are_counts_of_the_graphs_unit(shop, twenty_days):
    reference = dataset(shop, num_neighbors=None, time_windows={USER_ID: [(-20 * DAY, 0)]})
    windows = {USER_ID: [(-twenty_days, datetime.timedelta(0))]}
    ds = dataset(shop, num_neighbors=None, time_windows=windows)
    np.testing.assert_array_equal(
        ds.request.sampling_time_offsets["transaction__user_id__user"], [[-20 * DAY, 0]]
    )
    assert digest(ds[0]) == digest(reference[0])


@pytest.fixture
def users_buy_untimed_items() -> sd.Graph:
    """Users and purchases with times, items without: no window can hold an item."""
    db = sd.Database(time_unit="s")
    db.add_table(
        "user", {"user_id": [1, 2], "signup": [0, 0]}, primary_key="user_id", time_column="signup"
    )
    db.add_table("item", {"item_id": [7]}, primary_key="item_id")
    db.add_table(
        "purchase",
        {"user_id": [1, 2], "item_id": [7, 7], "ts": [5, 6]},
        foreign_keys={"user_id": "user", "item_id": "item"},
        time_column="ts",
    )
    return db.build_graph()


def test_a_window_on_nodes_without_times_is_refused(users_buy_untimed_items):
    windows = {("purchase", "user_id", "user"): [(-10, 0), (0, 0)]}
    windows[("item", "rev_item_id", "purchase")] = [(0, 0), (None, 0)]
    with pytest.raises(
        sd.RequestError,
        match=re.escape(
            "time_windows: ('item', 'rev_item_id', 'purchase') finds 'item' nodes, which have no "
            "times, so no window can hold one; sample it by fan-out in num_neighbors instead"
        ),
    ):
        sd.BatchDataset(users_buy_untimed_items, "user", batch_size=2, time_windows=windows)
    # By fan-out the item is found, at random.
    fanouts = {("purchase", "user_id", "user"): [1, 0], ("item", "rev_item_id", "purchase"): [0, 1]}
    batch = sd.BatchDataset(
        users_buy_untimed_items,
        "user",
        batch_size=2,
        num_neighbors=fanouts,
        time=[10, 10],
        shuffle=False,
    )[0]
    assert batch.node["item"].tolist() == [0, 0]


@pytest.mark.parametrize(
    ("names", "edge_type"),
    [
        (("transaction", "user_id"), USER_ID),  # a table and its foreign key
        (("user", "rev_user_id"), REV_USER_ID),
        (("item", "rev_item_id", "transaction"), REV_ITEM_ID),
    ],
)
def test_an_edge_type_is_found_by_its_names_and_serves_a_request(shop, names, edge_type):
    assert shop.edge_type(*names) == edge_type
    by_name = dataset(shop, num_neighbors={shop.edge_type("transaction", "user_id"): [3]})
    assert digest(by_name.batch(0)) == digest(dataset(shop, num_neighbors={USER_ID: [3]}).batch(0))


@pytest.mark.parametrize(
    ("names", "message"),
    [
        (
            ("transaction", "userid"),
            "the graph has no edge type ('transaction', 'userid'); did you mean "
            f"{USER_ID} or {ITEM_ID}? its edge types are {USER_ID}, {REV_USER_ID}, ",
        ),
        (
            ("transaction", "user_id", "item"),
            "the graph has no edge type ('transaction', 'user_id', 'item'); did you mean "
            f"{USER_ID} or {ITEM_ID}? its edge types are",
        ),
        (("nothing", "like", "it"), "the graph has no edge type ('nothing', 'like', 'it'); its"),
    ],
)
def test_a_misnamed_edge_type_is_refused_with_the_closest(shop, names, message):
    with pytest.raises(KeyError, match=re.escape(message)):
        shop.edge_type(*names)


def test_two_names_that_fit_two_edge_types_ask_for_the_third():
    graph = sd.Graph(
        node_types=["a", "b", "c"],
        edge_types=[("a", "to", "b"), ("a", "to", "c")],
        colptr={"a__to__b": np.zeros(1, np.int64), "a__to__c": np.zeros(1, np.int64)},
        row={"a__to__b": np.zeros(0, np.int64), "a__to__c": np.zeros(0, np.int64)},
        node_time={},
        num_nodes={"a": 0, "b": 0, "c": 0},
        features={},
        feature_names={},
        keys={},
        time_unit="s",
    )
    message = (
        "('a', 'to') names more than one edge type: ('a', 'to', 'b'), ('a', 'to', 'c'); name "
        "the expanded type too"
    )
    with pytest.raises(KeyError, match=re.escape(message)):
        graph.edge_type("a", "to")
    assert graph.edge_type("a", "to", "c") == ("a", "to", "c")
