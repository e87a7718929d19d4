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

The forum and the flights are built by ``examples/databases.py``, as a user would build them;
each database splits its seeds by time, the test period after every training label window.

Contenders, each trained with Adam for ``--epochs`` epochs on the same batches (256 seeds,
``num_neighbors=[10, 5]``):

- ``reference``: ``sorvane_data.models.TemporalModel`` with two layers;
- ``hand-written``: what a user writes by hand: per edge type into the seeds, the mean and count
  of the neighbours' raw inputs (signed log1p, nulls as 0) and of their own neighbours' (the
  second hop), beside the seed's inputs, into a small MLP;
- ``own features``: ``TemporalModel`` with no layer, which reads the seed's own inputs only.

    taskset -c 2-5 python bench/models.py                 # every database, the README's table
    taskset -c 2-5 python bench/models.py --only forum --epochs 3
"""

import argparse
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import torch
from torch import nn

import sorvane_data as sd
from sorvane_data.models import TemporalModel, auroc, fit, predict

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from databases import (
    DAY,
    START,
    Batches,
    events,
    flights_batches,
    flights_tables,
    forum_batches,
    forum_tables,
    spells,
)


def shop(rng: np.random.Generator, scale: int) -> Batches:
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
    seeds = sd.seed_table(graph, label, times=times)
    train, test = seeds.split_by_time(START + pd.Timedelta(days=145))
    train_set = sd.BatchDataset(graph, train, batch_size=256, num_neighbors=[10, 5], seed=0)
    test_set = sd.BatchDataset(graph, test, batch_size=1024, num_neighbors=[10, 5])
    return graph, train, train_set, test_set


DATABASES = {
    "shop": shop,
    "forum": lambda rng, scale: forum_batches(**forum_tables(rng, scale)),
    "flights": lambda rng, scale: flights_batches(**flights_tables(rng, scale)),
}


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


def score(name: str, scale: int, epochs: int, seed: int) -> dict[str, float | int]:
    started = time.perf_counter()
    graph, train, train_set, test_set = DATABASES[name](np.random.default_rng(seed), scale)
    results: dict[str, float | int] = {
        "seeds": len(train_set.seed_node) + len(test_set.seed_node),
        "positives": round(float(np.mean(train.label)), 3),
    }
    for contender in ("reference", "hand-written", "own features"):
        torch.manual_seed(seed)
        model: Any
        if contender == "reference":
            model = TemporalModel(graph, train, hidden=64, num_layers=2)
        elif contender == "hand-written":
            model = HandWritten(graph, train.node_type)
        else:
            model = TemporalModel(graph, train, hidden=64, num_layers=0)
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
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    torch.set_num_threads(2)
    print("| database | seeds | positives | reference | hand-written 2-hop | own features | s |")
    print("|---|---|---|---|---|---|---|")
    for name in args.only or DATABASES:
        r = score(name, args.scale, args.epochs, args.seed)
        print(
            f"| {name} | {r['seeds']:,} | {r['positives']} | {r['reference']} | "
            f"{r['hand-written']} | {r['own features']} | {r['seconds']} |",
            flush=True,
        )


if __name__ == "__main__":
    main()
