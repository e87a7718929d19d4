"""The reference model against a hand-written 2-hop model and the seed's own features, on three
databases, scored by AUROC on the last period (a time split: training seeds, then test seeds
whose times all come after every training label window).

Databases (generated here, small enough for a CPU in minutes):

- ``shop``: the README's shop, larger: customers (a segment, sometimes unknown), products with
  a price, transactions. Will the customer buy within 7 days?
- ``forum``: users (string ids, a karma with nulls, a country with nulls), posts, comments on
  posts and votes on posts. Users go through active and dormant spells; active users write
  and comment, and their posts draw votes. Will the user comment within 7 days?
- ``flights``: airlines, planes (a build year, unknown for some), hourly weather per airport
  (one key per airport and hour, a string), flights referencing all three. Is the flight
  delayed more than 30 minutes? Delays come from the hour's weather, the plane's age and the
  airline.

Contenders, each trained with Adam for ``--epochs`` epochs on the same batches:

- ``reference``: ``sorvane_data.models.TemporalModel`` with two layers;
- ``hand-written``: what a user writes by hand: per edge type into the seeds, the mean and count
  of the neighbours' raw inputs (signed log1p, nulls as 0) and of their own neighbours' (the
  second hop), beside the seed's inputs, into a small MLP;
- ``own features``: ``TemporalModel`` with no layer, which reads the seed's own inputs only.

    taskset -c 2-5 python bench/models.py                 # every database, the README's table
    taskset -c 2-5 python bench/models.py --only forum --epochs 3
"""

import argparse
import tempfile
import time
from typing import Any

import numpy as np
import pandas as pd
import torch
from torch import nn

import sorvane_data as sd
from sorvane_data.models import TemporalModel, auroc, fit, predict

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


def shop(rng: np.random.Generator, scale: int) -> tuple[sd.Graph, sd.SeedTable]:
    customers, days = 300 * scale, 180
    keen = rng.gamma(0.5, 1.0, customers)
    active = spells(rng, customers, days, 0.05)
    who, when = events(rng, np.where(active, 0.2, 0.01) * np.minimum(keen, 3)[:, None])
    db = sd.Database(time_unit="s")
    db.add_table(
        "customer",
        pd.DataFrame(
            {
                "customer_id": [f"c{i:05}" for i in range(customers)],
                "joined": START + pd.to_timedelta(rng.integers(0, 30, customers), "D"),
                "segment": pd.Categorical(
                    np.where(keen > 1, "loyal", rng.choice(["new", None], customers))
                ),
            }
        ),
        primary_key="customer_id",
        time_column="joined",
        categorical=["segment"],
    )
    db.add_table(
        "product",
        pd.DataFrame({"product_id": np.arange(50) * 7, "price": rng.gamma(2.0, 10.0, 50)}),
        primary_key="product_id",
        features=["price"],
    )
    db.add_table(
        "transaction",
        pd.DataFrame(
            {
                "customer_id": [f"c{i:05}" for i in who],
                "product_id": rng.integers(0, 50, len(who)) * 7,
                "at": START + pd.to_timedelta(when, "s"),
                "amount": rng.gamma(2.0, 20.0, len(who)),
            }
        ),
        foreign_keys={"customer_id": "customer", "product_id": "product"},
        time_column="at",
        features=["amount"],
    )
    graph = db.build_graph()
    label = sd.Label("transaction", "customer_id", horizon=pd.Timedelta(days=7))
    times = START + pd.to_timedelta(np.arange(40, 170, 7), "D")
    return graph, sd.seed_table(graph, label, times=times)


def forum(rng: np.random.Generator, scale: int) -> tuple[sd.Graph, sd.SeedTable]:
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
    db = sd.Database(time_unit="s")
    db.add_table(
        "user",
        pd.DataFrame(
            {
                "user_id": ids,
                "joined": np.zeros(users, np.int64),
                "karma": karma,
                "country": country,
            }
        ),
        primary_key="user_id",
        time_column="joined",
        features=["karma"],
        categorical=["country"],
    )
    db.add_table(
        "post",
        pd.DataFrame(
            {
                "post_id": [f"p{i}" for i in range(posts)],
                "user_id": ids[author],
                "at": posted,
                "length": rng.gamma(2.0, 200.0, posts),
            }
        ),
        primary_key="post_id",
        foreign_keys={"user_id": "user"},
        time_column="at",
        features=["length"],
    )
    db.add_table(
        "comment",
        pd.DataFrame(
            {
                "post_id": [f"p{i}" for i in on_post],
                "user_id": ids[commenter],
                "at": commented,
                "length": rng.gamma(2.0, 50.0, len(commenter)),
            }
        ),
        foreign_keys={"post_id": "post", "user_id": "user"},
        time_column="at",
        features=["length"],
    )
    db.add_table(
        "vote",
        pd.DataFrame(
            {
                "post_id": [f"p{i}" for i in target],
                "user_id": ids[voter],
                "at": voted,
                "up": rng.random(len(voter)) < 0.8,
            }
        ),
        foreign_keys={"post_id": "post", "user_id": "user"},
        time_column="at",
        features=["up"],
    )
    graph = db.build_graph()
    label = sd.Label("comment", "user_id", horizon=np.timedelta64(7, "D"))
    return graph, sd.seed_table(graph, label, times=np.arange(30, 140, 7) * DAY)


def flights(rng: np.random.Generator, scale: int) -> tuple[sd.Graph, sd.SeedTable]:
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
    db = sd.Database(time_unit="s")
    db.add_table(
        "airline",
        {"carrier": np.array(["AA", "B6", "DL", "EV", "MQ", "UA"])},
        primary_key="carrier",
    )
    db.add_table(
        "plane",
        {
            "tailnum": np.array([f"N{i:04}" for i in range(planes)]),
            "carrier": np.array(["AA", "B6", "DL", "EV", "MQ", "UA"])[carrier],
            "year": year,
        },
        primary_key="tailnum",
        foreign_keys={"carrier": "airline"},
        features=["year"],
    )
    db.add_table(
        "weather",
        {"key": weather_key, "hour": hour * 3600, "wind": wind.ravel(), "rain": rain.ravel()},
        primary_key="key",
        time_column="hour",
        features=["wind", "rain"],
    )
    db.add_table(
        "flight",
        {
            "weather_key": np.char.add(airports[origin], np.char.mod("-%d", departs)),
            "tailnum": np.array([f"N{i:04}" for i in plane]),
            "origin": airports[origin],
            "carrier": np.array(["AA", "B6", "DL", "EV", "MQ", "UA"])[carrier[plane]],
            "hour_of_day": (departs % 24).astype(np.float64),
            "scheduled": departs * 3600,
        },
        foreign_keys={"weather_key": "weather", "tailnum": "plane"},
        time_column="scheduled",
        features=["hour_of_day"],
        categorical=["origin", "carrier"],
    )
    graph = db.build_graph()
    seeds = sd.SeedTable("flight", np.arange(count), departs * 3600, delayed, "s")
    return graph, seeds


DATABASES = {"shop": shop, "forum": forum, "flights": flights}


class HandWritten(nn.Module):
    """The 2-hop model a user writes by hand: for each edge type into the seeds, the mean of the
    neighbours' raw inputs and of their own neighbours' means, and the count; the seed's inputs
    beside them; an MLP."""

    def __init__(self, graph: sd.Graph, seed_type: str, hidden: int = 64) -> None:
        super().__init__()
        self.seed_type = seed_type
        self.vocabularies = {
            t: [len(v) + 1 for v in graph.categories.get(t, {}).values()] for t in graph.node_types
        }
        self.first = [e for e in graph.edge_types if e[2] == seed_type]
        self.second = {e: [f for f in graph.edge_types if f[2] == e[0]] for e in self.first}
        width = {t: self._raw_width(graph, t) for t in graph.node_types}
        size = width[seed_type] + sum(
            width[e[0]] + 1 + sum(width[f[0]] + 1 for f in self.second[e]) for e in self.first
        )
        self.mlp = nn.Sequential(nn.Linear(size, hidden), nn.ReLU(), nn.Linear(hidden, 1))

    @staticmethod
    def _raw_width(graph: sd.Graph, node_type: str) -> int:
        inputs = graph.inputs.get(node_type, {})
        codes = sum(len(v) + 1 for v in graph.categories.get(node_type, {}).values())
        return 2 * len(inputs.get("x", [])) + codes + len(inputs.get("age", []))

    def _raw(self, batch: sd.Batch, node_type: str, count: int) -> torch.Tensor:
        parts = [torch.zeros(count, 0)]
        x = batch.x.get(node_type)
        if x is not None:
            parts += [torch.sign(x) * torch.log1p(x.abs()), x.isnan().float()]
        codes = batch.code.get(node_type)
        if codes is not None:
            parts += [
                nn.functional.one_hot(codes[:, i], size).float()
                for i, size in enumerate(self.vocabularies[node_type])
            ]
        age = batch.age.get(node_type)
        if age is not None:
            parts.append(torch.log1p(age.clamp(min=0) / DAY))
        return torch.cat(parts, dim=1).nan_to_num(0.0)

    def forward(self, batch: sd.Batch) -> torch.Tensor:
        if not isinstance(batch.seed, torch.Tensor):
            batch = batch.to_torch()
        count = {t: len(n) for t, n in batch.node.items()}
        raw = {t: self._raw(batch, t, n) for t, n in count.items()}
        seeds = batch.num_seeds
        joined = [raw[self.seed_type][:seeds]]
        for edge_type in self.first:
            neighbour = edge_type[0]
            own = [raw[neighbour]]
            for second in self.second[edge_type]:
                own += list(_mean_and_count(batch, second, raw[second[0]], count[neighbour]))
            inner = torch.cat(own, dim=1)
            mean, number = _mean_and_count(batch, edge_type, inner, count[self.seed_type])
            joined += [mean[:seeds], number[:seeds]]
        return self.mlp(torch.cat(joined, dim=1))[:, 0]

    def loss(self, output: torch.Tensor, label: Any) -> torch.Tensor:
        return nn.functional.binary_cross_entropy_with_logits(output, torch.as_tensor(label))


def _mean_and_count(
    batch: sd.Batch, edge_type: Any, values: torch.Tensor, size: int
) -> tuple[torch.Tensor, torch.Tensor]:
    edges = batch.edge_index.get(edge_type)
    if edges is None:
        return torch.zeros(size, values.shape[1]), torch.zeros(size, 1)
    total = torch.zeros(size, values.shape[1]).index_add_(0, edges[1], values[edges[0]])
    number = torch.zeros(size).index_add_(0, edges[1], torch.ones(edges.shape[1]))
    return total / number.clamp(min=1)[:, None], torch.log1p(number)[:, None]


def score(name: str, scale: int, epochs: int, batch_size: int, seed: int) -> dict[str, float | int]:
    rng = np.random.default_rng(seed)
    started = time.perf_counter()
    graph, seeds = DATABASES[name](rng, scale)
    # The test period starts where the last fifth of the seed times does, after every training
    # label window.
    cut = np.quantile(seeds.time, 0.8)
    train, test = seeds.split_by_time(int(cut))
    request = [10, 5]
    results: dict[str, float | int] = {
        "seeds": len(train) + len(test),
        "positives": round(float(seeds.label.mean()), 3),
    }
    with tempfile.TemporaryDirectory() as scratch:
        graph = graph.save(f"{scratch}/graph")
        for contender in ("reference", "hand-written", "own features"):
            torch.manual_seed(seed)
            model: Any
            if contender == "reference":
                model = TemporalModel(graph, train, hidden=64, num_layers=2)
            elif contender == "hand-written":
                model = HandWritten(graph, train.node_type)
            else:
                model = TemporalModel(graph, train, hidden=64, num_layers=0)
            train_set = sd.BatchDataset(
                graph, train, batch_size=batch_size, num_neighbors=request, seed=seed
            )
            test_set = sd.BatchDataset(
                graph, test, batch_size=1024, num_neighbors=request, shuffle=False, seed=seed
            )
            fit(model, train_set, epochs=epochs, lr=0.005)
            scores, labels = predict(model, test_set)
            results[contender] = round(auroc(labels, scores), 3)
    results["seconds"] = round(time.perf_counter() - started)
    return results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", choices=list(DATABASES), action="append")
    parser.add_argument("--scale", type=int, default=10)
    parser.add_argument("--epochs", type=int, default=5)
    parser.add_argument("--batch-size", type=int, default=256)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    torch.set_num_threads(2)
    print("| database | seeds | positives | reference | hand-written 2-hop | own features | s |")
    print("|---|---|---|---|---|---|---|")
    for name in args.only or DATABASES:
        r = score(name, args.scale, args.epochs, args.batch_size, args.seed)
        print(
            f"| {name} | {r['seeds']:,} | {r['positives']} | {r['reference']} | "
            f"{r['hand-written']} | {r['own features']} | {r['seconds']} |",
            flush=True,
        )


if __name__ == "__main__":
    main()
