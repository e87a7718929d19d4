"""Training a small temporal model from tables, through torch's DataLoader with workers.

The task: for a user at a seed time, does the user buy anything within the 7 days after it?
The label is defined by the future, so every input must come from the past: the sampler takes
each user's latest purchases not after the seed time, and their items.

1. Tables (pandas): users with a sign-up time, a number (taste), a birthday (a date, sometimes
   unknown) and a plan (a category, sometimes unknown), items with a price, purchases with a
   time and an amount. Users switch between active and dormant spells, so what a user
   did lately says much more about the next week than the user's own features do.
2. ``sorvane_data`` builds the graph and saves it to a directory; a ``BatchDataset`` per split
   samples batches of seed users, and a ``DataLoader`` with workers hands them over.
3. The seed table comes from a label description (``sd.Label``: any purchase of the user in
   the 7 days after the seed time): every user signed up by each weekly prediction time, split
   by time so that the training seeds' 7-day label windows end before the first validation seed
   time.
4. The model is the package's reference model in plain torch (``sorvane_data.models``): it
   reads every input of a batch (taste, the age at the seed time from the birthday, the plan's
   code, each purchase's amount and how long ago it was, the items' prices), nulls as values
   with indicators, normalised with what the training period knew, and averages over the
   sampled purchases and items hop by hop toward the seed users.
5. Every batch of the first epoch is checked for leaks (a sampled node later than its seed time);
   one leak ends the run with status 1. Each epoch prints the loss and the validation AUROC
   next to two baselines without the graph: the label frequency (AUROC 0.5) and a logistic
   regression on the user's own features. The run exits with status 1 unless the model beats
   both.

Run it with ``make train`` (under a minute on two CPU cores), or
``python examples/train.py --help``.
"""

import argparse
import sys
import tempfile
import time
from typing import Any

import numpy as np
import pandas as pd
import torch
from torch import nn
from torch.utils.data import DataLoader

import sorvane_data as sd
from sorvane_data.models import TemporalModel, auroc

DAY = 86_400
WEEK = 7 * DAY
YEAR = 365 * DAY
# The label: does the user buy anything (any purchase referencing the user) in (t, t + 7 days]?
WILL_BUY = sd.Label("purchase", "user_id", horizon=np.timedelta64(7, "D"))
USER_PURCHASES = ("purchase", "user_id", "user")  # expands users, finds their purchases
PURCHASE_ITEM = ("item", "rev_item_id", "purchase")  # expands purchases, finds the item


def make_tables(num_users: int, num_items: int, days: int, seed: int) -> dict[str, pd.DataFrame]:
    rng = np.random.default_rng(seed)
    signup = rng.integers(0, 30, num_users) * DAY
    # Active and dormant spells: a two-state chain per user and day.
    active = np.empty((num_users, days), dtype=bool)
    active[:, 0] = rng.random(num_users) < 0.4
    switch = rng.random((num_users, days)) < 0.06
    for day in range(1, days):
        active[:, day] = active[:, day - 1] ^ switch[:, day]
    taste = rng.random(num_users)  # a weak static signal: keen users are a little more active
    rate = np.where(active, 0.25 + 0.2 * taste[:, None], 0.01)
    bought = (rng.random((num_users, days)) < rate) & (np.arange(days) * DAY >= signup[:, None])
    user, day = np.nonzero(bought)
    purchases = pd.DataFrame(
        {
            "user_id": user,
            "item_id": rng.zipf(1.5, len(user)) % num_items,
            "ts": day * DAY + rng.integers(0, DAY, len(user)),
            "amount": rng.gamma(2.0, 20.0, len(user)),
        }
    ).sort_values("ts", ignore_index=True)
    # Born 18 to 80 years before the data start; one birthday in twenty is unknown.
    born = pd.Series(
        pd.Timestamp("2025-01-01") - pd.to_timedelta(rng.integers(18, 80, num_users) * 365, "D")
    )
    born[rng.random(num_users) < 0.05] = pd.NaT
    # The plan a user pays for says a little about taste; one in ten is not known.
    plan = pd.Series(
        np.array(["basic", "plus", "pro"])[
            np.digitize(taste + rng.normal(0, 0.3, num_users), [0.35, 0.65])
        ],
        dtype="category",
    )
    plan[rng.random(num_users) < 0.1] = None
    users = pd.DataFrame(
        {
            "user_id": np.arange(num_users),
            "signup": signup,
            "born": born,
            "plan": plan,
            "taste": taste + rng.normal(0, 0.3, num_users),  # seen through noise
        }
    )
    items = pd.DataFrame(
        {"listed": np.zeros(num_items, dtype=np.int64), "price": rng.gamma(2, 10, num_items)}
    )
    return {"user": users, "item": items, "purchase": purchases}


def user_inputs(
    taste: torch.Tensor, age: torch.Tensor, plan: torch.Tensor, plans: int
) -> torch.Tensor:
    """The user's own inputs: taste, age in units of 80 years (0 where the birthday is unknown)
    and whether it is known, and the plan's code one-hot (code 0: no plan known)."""
    years = age / YEAR
    known = ~years.isnan()
    return torch.cat(
        [
            torch.stack([taste, years.nan_to_num(0.0) / 80, known.float()], dim=1),
            nn.functional.one_hot(plan, plans + 1).float(),
        ],
        dim=1,
    )


def leaks(batch: sd.Batch) -> int:
    """Sampled nodes later than the seed time of their subgraph."""
    return sum(
        int((times > batch.seed_time[batch.batch[node_type]]).sum())
        for node_type, times in batch.time.items()
    )


def baseline_auroc(graph: sd.Graph, train: sd.SeedTable, valid: sd.SeedTable) -> float:
    """Logistic regression on the user's own features, without the graph."""

    def features(seeds: sd.SeedTable) -> torch.Tensor:
        users = seeds.index
        born = graph.dates["user"][users, 0]
        age = np.where(born == np.iinfo(np.int64).min, np.nan, seeds.time - born)  # null: NaN
        return user_inputs(
            torch.from_numpy(graph.features["user"][users, 0]),
            torch.from_numpy(age.astype(np.float32)),
            torch.from_numpy(graph.codes["user"][users, 0]),
            len(graph.categories["user"]["plan"]),
        )

    x, y = features(train), torch.from_numpy(train.label)
    model = nn.Linear(x.shape[1], 1)
    optimiser = torch.optim.LBFGS(model.parameters(), max_iter=50)

    def loss() -> torch.Tensor:
        optimiser.zero_grad()
        value = nn.functional.binary_cross_entropy_with_logits(model(x)[:, 0], y)
        value.backward()
        return value

    optimiser.step(loss)
    with torch.no_grad():
        return auroc(valid.label, model(features(valid))[:, 0].numpy())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--users", type=int, default=20_000)
    parser.add_argument("--epochs", type=int, default=3)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--batch-size", type=int, default=512)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    torch.manual_seed(args.seed)
    torch.set_num_threads(1)
    started = time.perf_counter()

    tables = make_tables(args.users, max(args.users // 20, 10), days=200, seed=args.seed)
    db = sd.Database(time_unit="s")
    db.add_table(
        "user",
        tables["user"],
        primary_key="user_id",
        time_column="signup",
        features=["taste"],
        categorical=["plan"],  # int64 codes, 0 for no plan
        dates=["born"],  # a batch gives the age at the seed time
    )
    db.add_table("item", tables["item"], time_column="listed", features=["price"])
    db.add_table(
        "purchase",
        tables["purchase"],
        foreign_keys={"user_id": "user", "item_id": "item"},
        time_column="ts",
        features=["amount"],
    )
    with tempfile.TemporaryDirectory() as scratch:
        graph = db.build_graph().save(f"{scratch}/graph")  # workers reopen it by its path
        # Every user signed up by each weekly prediction time, labelled from the week after it;
        # split at day 150 so that no training label window reaches into validation.
        seeds = sd.seed_table(graph, WILL_BUY, times=np.arange(60, 170, 7) * DAY)
        train, valid = seeds.split_by_time(150 * DAY)
        assert train.time.max() + train.horizon <= valid.time.min(), "train labels leak"
        print(
            f"{len(tables['purchase']):,} purchases of {args.users:,} users; "
            f"{len(train):,} training and {len(valid):,} validation seeds; "
            f"positives {train.label.mean():.0%} / {valid.label.mean():.0%}"
        )
        request = {USER_PURCHASES: [20, 0], PURCHASE_ITEM: [0, 1]}

        def batches(seeds: sd.SeedTable, shuffle: bool) -> sd.BatchDataset:
            return sd.BatchDataset(
                graph,
                seeds,
                batch_size=args.batch_size,
                num_neighbors=request,
                shuffle=shuffle,
                seed=args.seed,
            )

        train_set, valid_set = batches(train, True), batches(valid, False)
        # Workers that persist across epochs are started once; the epoch sampler carries each
        # epoch to them with every index.
        options: dict[str, Any] = {"batch_size": None, "num_workers": args.workers}
        if args.workers:
            options.update(multiprocessing_context="spawn", persistent_workers=True)
        train_loader = DataLoader(train_set, sampler=train_set.epoch_sampler(), **options)
        valid_loader = DataLoader(valid_set, **options)

        baseline = baseline_auroc(graph, train, valid)
        print(f"baselines: label frequency AUROC 0.500, user features alone AUROC {baseline:.3f}")
        model = TemporalModel(graph, train, "binary", hidden=32, num_layers=2)
        optimiser = torch.optim.Adam(model.parameters(), lr=0.01)
        score = 0.0
        for epoch in range(args.epochs):
            train_set.set_epoch(epoch)
            model.train()
            losses, checked = [], 0
            for batch in train_loader:
                if epoch == 0:
                    leaked = leaks(batch)
                    if leaked:
                        print(
                            f"LEAK: batch {batch.index} holds {leaked} nodes after their seed time"
                        )
                        return 1
                    checked += 1
                batch = batch.to_torch()
                optimiser.zero_grad()
                loss = model.loss(model(batch), batch.label)
                loss.backward()
                optimiser.step()
                losses.append(loss.item())
            model.eval()
            labels, scores = [], []
            with torch.no_grad():
                for batch in valid_loader:
                    batch = batch.to_torch()
                    scores.append(model(batch).numpy())
                    labels.append(batch.label.numpy())
            score = auroc(np.concatenate(labels), np.concatenate(scores))
            leak_note = f"; leak check passed on all {checked} batches" if epoch == 0 else ""
            print(
                f"epoch {epoch}: loss {np.mean(losses):.4f}, validation AUROC {score:.3f} "
                f"(baseline {baseline:.3f}){leak_note}"
            )
    print(f"done in {time.perf_counter() - started:.0f} s")
    if score <= max(baseline, 0.5):
        print("FAILED: the model does not beat the baseline without the graph", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
