"""From tables to model-ready batches, and to a trained reference model, on two databases.

- **forum**: users, posts, comments and votes, with string ids and nulls. Will the user comment
  within 7 days?
- **flights**: airlines, planes, hourly weather per airport (keyed by one string per airport and
  hour) and flights referencing them. Is the flight more than 30 minutes late?

The tables are generated here (``forum_tables``, ``flights_tables``, pandas dataframes as a user
has them). What a user writes is ``forum_batches`` and ``flights_batches`` (tables to batches:
19 and 18 lines) and ``train`` (5 more, the same for both): ``python examples/databases.py``
prints each database's test AUROC against the seed's own features. ``bench/models.py`` scores
the same databases against a hand-written 2-hop model.
"""

import argparse
import sys

import numpy as np
import pandas as pd

import sorvane_data as sd

DAY = 86_400
START = pd.Timestamp("2025-01-01")


def spells(rng: np.random.Generator, people: int, days: int, switch: float) -> np.ndarray:
    """Active (True) and dormant spells: a two-state chain per person and day."""
    active = np.empty((people, days), dtype=bool)
    active[:, 0] = rng.random(people) < 0.4
    flips = rng.random((people, days)) < switch
    for day in range(1, days):
        active[:, day] = active[:, day - 1] ^ flips[:, day]
    return active


def events(rng: np.random.Generator, rate: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(person, second) of each event, drawn per person and day with the given rates."""
    person, day = np.nonzero(rng.random(rate.shape) < rate)
    return person, day * DAY + rng.integers(0, DAY, len(person))


def forum_tables(rng: np.random.Generator, scale: int) -> dict[str, pd.DataFrame]:
    """Users (string ids; a karma and a country, each sometimes null), posts, comments on posts
    and votes on posts. Users go through active and dormant spells: active users write and
    comment, and their posts draw votes."""
    users, days = 300 * scale, 150
    active = spells(rng, users, days, 0.04)
    author, posted = events(rng, np.where(active, 0.08, 0.004))
    posts = len(author)
    # Comments: an active user comments on recent posts; votes land on posts of active authors.
    commenter, commented = events(rng, np.where(active, 0.3, 0.01))
    on_post = np.searchsorted(np.sort(posted), commented) - 1 - rng.integers(0, 20, len(commenter))
    order = np.argsort(posted)
    keep = on_post >= 0
    commenter, commented, on_post = commenter[keep], commented[keep], order[on_post[keep]]
    voter, voted = events(rng, np.full((users, days), 0.2))
    target = rng.integers(0, posts, len(voter))
    # A post draws more votes while its author is active; upvotes are most.
    author_active = active[author[target], np.minimum(voted // DAY, days - 1)]
    keep = (posted[target] <= voted) & (author_active | (rng.random(len(voter)) < 0.2))
    voter, voted, target = voter[keep], voted[keep], target[keep]
    karma = rng.normal(active.mean(axis=1) * 4, 1.0)
    karma[rng.random(users) < 0.15] = np.nan
    country = pd.Series(rng.choice(["de", "fr", "us", "br"], users), dtype="category")
    country[rng.random(users) < 0.2] = None
    ids = np.array([f"user-{i}" for i in range(users)])
    return {
        "user": pd.DataFrame({"user_id": ids, "karma": karma, "country": country}),
        "post": pd.DataFrame(
            {
                "post_id": [f"p{i}" for i in range(posts)],
                "user_id": ids[author],
                "at": START + pd.to_timedelta(posted, "s"),
                "length": rng.gamma(2.0, 200.0, posts),
            }
        ),
        "comment": pd.DataFrame(
            {
                "post_id": [f"p{i}" for i in on_post],
                "user_id": ids[commenter],
                "at": START + pd.to_timedelta(commented, "s"),
                "length": rng.gamma(2.0, 50.0, len(commenter)),
            }
        ),
        "vote": pd.DataFrame(
            {
                "post_id": [f"p{i}" for i in target],
                "user_id": ids[voter],
                "at": START + pd.to_timedelta(voted, "s"),
                "up": rng.random(len(voter)) < 0.8,
            }
        ),
    }


def flights_tables(rng: np.random.Generator, scale: int) -> dict[str, pd.DataFrame]:
    """Airlines, planes (a build year, unknown for some), hourly weather per airport (one key
    per airport and hour, a string; the rain gauge sometimes down) and flights referencing
    them, with whether each left more than 30 minutes late. Delays come from the hour's weather,
    the plane's age and the airline."""
    count, days, airports = 2000 * scale, 120, np.array(["EWR", "JFK", "LGA"])
    hours = days * 24
    # Weather: one row per airport and hour; storms come in spells that last hours.
    storm = np.repeat(rng.random((3, hours // 6)) < 0.08, 6, axis=1)
    wind = np.where(storm, rng.gamma(6, 4, (3, hours)), rng.gamma(2, 4, (3, hours)))
    rain = np.where(storm, rng.gamma(2, 0.3, (3, hours)), 0.0)
    rain[rng.random(rain.shape) < 0.05] = np.nan  # the gauge was down
    hour = np.tile(np.arange(hours), 3)
    weather_key = np.char.add(np.repeat(airports, hours), np.char.mod("-%d", hour))
    planes = 80 * scale // 10 + 20
    year = rng.integers(1985, 2014, planes).astype(np.float64)
    carrier = rng.integers(0, 6, planes)
    origin = rng.integers(0, 3, count)
    departs = np.sort(rng.integers(24, hours, count))
    plane = rng.integers(0, planes, count)
    bad_airline = np.array([0.0, 0.5, 1.0, 0.0, 1.5, 0.2])[carrier[plane]]
    score = (
        0.06 * wind[origin, departs]
        + 1.5 * np.nan_to_num(rain[origin, departs])
        + 0.04 * (2014 - year[plane])
        + bad_airline
        + 0.1 * ((departs % 24) > 16)
        + rng.normal(0, 0.7, count)
    )
    delayed = (score > np.quantile(score, 0.8)).astype(np.float32)
    year[rng.random(planes) < 0.1] = np.nan  # unknown build years
    carriers = np.array(["AA", "B6", "DL", "EV", "MQ", "UA"])
    return {
        "airline": pd.DataFrame({"carrier": carriers}),
        "plane": pd.DataFrame(
            {
                "tailnum": [f"N{i:04}" for i in range(planes)],
                "carrier": carriers[carrier],
                "year": year,
            }
        ),
        "weather": pd.DataFrame(
            {
                "key": weather_key,
                "hour": START + pd.to_timedelta(hour, "h"),
                "wind": wind.ravel(),
                "rain": rain.ravel(),
            }
        ),
        "flight": pd.DataFrame(
            {
                "weather_key": np.char.add(airports[origin], np.char.mod("-%d", departs)),
                "tailnum": [f"N{i:04}" for i in plane],
                "origin": airports[origin],
                "carrier": carriers[carrier[plane]],
                "hour_of_day": departs % 24,
                "scheduled": START + pd.to_timedelta(departs, "h"),
                "delayed": delayed,
            }
        ),
    }


# What a user writes: from the tables to batches (a training and a test dataset).
Batches = tuple[sd.Graph, sd.SeedTable, sd.BatchDataset, sd.BatchDataset]


def forum_batches(user, post, comment, vote) -> Batches:
    db = sd.Database(time_unit="s")
    db.add_table("user", user, primary_key="user_id", features=["karma"], categorical=["country"])
    by_user, refs = {"user_id": "user"}, {"post_id": "post", "user_id": "user"}
    db.add_table("post", post, primary_key="post_id", foreign_keys=by_user, time_column="at")
    db.add_table("comment", comment, foreign_keys=refs, time_column="at", features=["length"])
    db.add_table("vote", vote, foreign_keys=refs, time_column="at", features=["up"])
    graph = db.build_graph()
    will_comment = sd.Label("comment", "user_id", horizon=pd.Timedelta(days=7))
    weekly = pd.date_range("2025-01-31", "2025-05-20", freq="7D")
    seeds = sd.seed_table(graph, will_comment, times=weekly)
    train, test = seeds.split_by_time(pd.Timestamp("2025-04-20"))
    train_set = sd.BatchDataset(graph, train, batch_size=256, num_neighbors=[10, 5], seed=0)
    test_set = sd.BatchDataset(graph, test, batch_size=1024, num_neighbors=[10, 5])
    return graph, train, train_set, test_set


def flights_batches(airline, plane, weather, flight) -> Batches:
    db = sd.Database(time_unit="s")
    db.add_table("airline", airline, primary_key="carrier")
    by_airline, features = {"carrier": "airline"}, ["wind", "rain"]
    db.add_table("plane", plane, primary_key="tailnum", foreign_keys=by_airline, features=["year"])
    db.add_table("weather", weather, primary_key="key", time_column="hour", features=features)
    refs = {"weather_key": "weather", "tailnum": "plane"}
    cats = ["origin", "carrier", "hour_of_day"]
    db.add_table("flight", flight, foreign_keys=refs, time_column="scheduled", categorical=cats)
    graph = db.build_graph()
    rows = np.arange(len(flight))  # a table without a key: its nodes are its rows
    delayed = flight["delayed"].to_numpy()
    seeds = sd.SeedTable("flight", rows, graph.node_time["flight"], delayed, graph.time_unit)
    train, test = seeds.split_by_time(pd.Timestamp("2025-04-06"))
    train_set = sd.BatchDataset(graph, train, batch_size=256, num_neighbors=[10, 5], seed=0)
    test_set = sd.BatchDataset(graph, test, batch_size=1024, num_neighbors=[10, 5])
    return graph, train, train_set, test_set


def train(graph: sd.Graph, seeds: sd.SeedTable, train_set, test_set, layers: int = 2) -> float:
    """The reference model on the training batches, scored by AUROC on the test batches."""
    from sorvane_data.models import TemporalModel, auroc, fit, predict

    model = TemporalModel(graph, seeds, "binary", num_layers=layers)
    fit(model, train_set, epochs=5)
    scores, labels = predict(model, test_set)
    return auroc(labels, scores)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=int, default=10)
    args = parser.parse_args()
    import torch

    torch.set_num_threads(2)
    failed = False
    for name, tables, batches in [
        ("forum", forum_tables, forum_batches),
        ("flights", flights_tables, flights_batches),
    ]:
        made = batches(**tables(np.random.default_rng(0), args.scale))
        torch.manual_seed(0)
        graph_score, own_score = train(*made), train(*made, layers=0)
        print(f"{name}: test AUROC {graph_score:.3f}, seed's own features {own_score:.3f}")
        failed |= graph_score <= own_score
    return int(failed)


if __name__ == "__main__":
    sys.exit(main())
