"""A reference model in plain torch that reads a ``Batch`` as it comes: ``sorvane_data.models``
needs torch, ``sorvane_data`` does not.

    model = TemporalModel(graph, train)              # sized and normalised from the graph
    fit(model, DataLoader(train_set, batch_size=None), epochs=5)
    scores = predict(model, DataLoader(valid_set, batch_size=None))

Each node type's inputs (``graph.inputs``) become one vector per sampled node:

- numbers (``x``): standardised with the mean and deviation of the nodes that existed at the
  last training seed time (the training period: nothing later is read), a null as 0 with an
  indicator column for each column that had nulls then; text and vector blocks are numbers;
- categories (``code``): an embedding per vocabulary, sized from it (code 0: null);
- ages (``age``): the seed time minus a date or the node's own time, as a signed
  ``log1p`` of days, with an indicator for an unknown date.

Then, layer by layer, each node takes the mean and the count of its sampled neighbours per edge
type (``edge_index`` row 0 toward row 1, so information runs hop by hop toward the seeds), and
the seeds' vectors give one output each: logits for ``"binary"`` and ``"multiclass"``, a value
in the label's units for ``"regression"``.
"""

from collections.abc import Iterable
from typing import Any, Literal, cast

import numpy as np
import torch
from torch import nn

from ._batches.batch import Batch
from ._batches.dataset import BatchDataset
from ._graph.graph import Graph
from ._seeds.table import SeedTable

__all__ = ["TemporalModel", "auroc", "fit", "predict"]

Task = Literal["binary", "multiclass", "regression"]
_UNIT_SECONDS = {"D": 86_400.0, "h": 3_600.0, "m": 60.0, "s": 1.0, "ms": 1e-3, "us": 1e-6}
_UNIT_SECONDS["ns"] = 1e-9


class _Standardise(nn.Module):
    """Numbers as (value - mean) / deviation, a null as 0, and a null indicator for each column
    that had nulls; the statistics are fixed when the model is made."""

    mean: torch.Tensor
    deviation: torch.Tensor
    flagged: torch.Tensor

    def __init__(self, values: np.ndarray) -> None:
        super().__init__()
        nulls = np.isnan(values)
        count = (~nulls).sum(axis=0)
        filled = np.where(nulls, 0.0, values.astype(np.float64))
        mean = filled.sum(axis=0) / np.maximum(count, 1)
        spread = np.where(nulls, 0.0, (filled - mean) ** 2).sum(axis=0) / np.maximum(count, 1)
        deviation = np.sqrt(spread)
        deviation[~(deviation > 0)] = 1.0
        self.register_buffer("mean", torch.tensor(mean, dtype=torch.float32))
        self.register_buffer("deviation", torch.tensor(deviation, dtype=torch.float32))
        self.register_buffer("flagged", torch.tensor(np.flatnonzero(nulls.any(axis=0))))

    @property
    def width(self) -> int:
        return len(self.mean) + len(self.flagged)

    def forward(self, values: torch.Tensor) -> torch.Tensor:
        nulls = values.isnan()
        scaled = ((values - self.mean) / self.deviation).masked_fill(nulls, 0.0)
        return torch.cat([scaled, nulls[:, self.flagged].float()], dim=1)


class _NodeEncoder(nn.Module):
    """One node type's inputs as a vector of ``hidden`` numbers."""

    def __init__(
        self,
        inputs: dict[str, list[str]],
        numbers: np.ndarray | None,
        vocabulary_sizes: list[int],
        day: float,
        hidden: int,
        embedding_dim: int,
    ) -> None:
        super().__init__()
        self.numbers = _Standardise(numbers) if "x" in inputs and numbers is not None else None
        widths = [min(embedding_dim, size + 1) for size in vocabulary_sizes]
        self.embeddings = nn.ModuleList(
            nn.Embedding(size + 1, w) for size, w in zip(vocabulary_sizes, widths, strict=True)
        )
        self.ages = len(inputs.get("age", []))
        self.day = day
        width = (
            (self.numbers.width if self.numbers is not None else 0) + sum(widths) + 2 * self.ages
        )
        self.project = nn.Linear(width, hidden) if width else None
        self.bias = nn.Parameter(torch.zeros(hidden))

    def forward(self, batch: Batch, node_type: str, count: int) -> torch.Tensor:
        parts = []
        if self.numbers is not None:
            parts.append(self.numbers(batch.x[node_type]))
        if self.embeddings:
            codes = batch.code[node_type]
            parts += [embed(codes[:, i]) for i, embed in enumerate(self.embeddings)]
        if self.ages:
            parts.append(_scaled_ages(batch, node_type, count, self.ages, self.day))
        if self.project is None:
            return self.bias.expand(count, -1)
        return torch.relu(self.project(torch.cat(parts, dim=1)) + self.bias)


def _scaled_ages(batch: Batch, node_type: str, count: int, columns: int, day: float) -> Any:
    """Ages as a signed log1p of days, an unknown date as 0 with an indicator; all unknown when
    the batch has no seed times (and so no ages)."""
    age = batch.age.get(node_type)
    if age is None:
        known = batch.seed_time.new_zeros(count, columns, dtype=torch.float32)
        return torch.cat([known, known + 1], dim=1)
    days = age / day
    unknown = days.isnan()
    scaled = (torch.sign(days) * torch.log1p(days.abs())).masked_fill(unknown, 0.0)
    return torch.cat([scaled, unknown.float()], dim=1)


class _Layer(nn.Module):
    """Each node's vector and, per edge type, the mean of its sampled neighbours' vectors and
    their count, into a new vector."""

    def __init__(self, node_types: list[str], edge_types: list[Any], hidden: int) -> None:
        super().__init__()
        self.node_types, self.edge_types = node_types, edge_types
        self.own = nn.ModuleList(nn.Linear(hidden, hidden) for _ in node_types)
        self.neighbours = nn.ModuleList(nn.Linear(hidden + 1, hidden) for _ in edge_types)
        self.norms = nn.ModuleList(nn.LayerNorm(hidden) for _ in node_types)

    def forward(self, batch: Batch, h: dict[str, torch.Tensor]) -> dict[str, torch.Tensor]:
        total = {t: own(h[t]) for t, own in zip(self.node_types, self.own, strict=True)}
        for edge_type, neighbours in zip(self.edge_types, self.neighbours, strict=True):
            edges = batch.edge_index.get(edge_type)
            source, _, target = edge_type
            if edges is None or edges.shape[1] == 0:
                continue
            size = len(h[target])
            summed = (
                h[source]
                .new_zeros(size, h[source].shape[1])
                .index_add_(0, edges[1], h[source][edges[0]])
            )
            count = (
                h[source]
                .new_zeros(size)
                .index_add_(0, edges[1], h[source].new_ones(edges.shape[1]))
            )
            mean = summed / count.clamp(min=1)[:, None]
            message = neighbours(torch.cat([mean, torch.log1p(count)[:, None]], dim=1))
            total[target] = total[target] + message * (count > 0)[:, None]
        return {
            t: h[t] + torch.relu(norm(total[t]))
            for t, norm in zip(self.node_types, self.norms, strict=True)
        }


class TemporalModel(nn.Module):
    """A model of a ``Batch`` of ``graph``: encoders per node type, ``num_layers`` rounds of
    per-edge-type mean and count toward the seeds, and an output per seed.

    Parameters
    ----------
    graph : Graph
        The graph the batches come from: its inputs, vocabularies and node times.
    train : SeedTable
        The training seeds. Numbers are standardised over the nodes that existed at its last
        seed time; a regression's label over its labels; a multiclass task's classes are
        ``0 .. max(train.label)`` unless ``num_classes`` is given.
    task : "binary", "multiclass" or "regression"
    hidden, num_layers, embedding_dim : int
        The width of every vector, the rounds of aggregation (one per hop of the request, so
        that the farthest hop reaches the seeds), the largest width of a category's embedding.
    """

    label_centre: torch.Tensor
    label_scale: torch.Tensor

    def __init__(
        self,
        graph: Graph,
        train: SeedTable,
        task: Task = "binary",
        *,
        num_classes: int | None = None,
        hidden: int = 64,
        num_layers: int = 2,
        embedding_dim: int = 16,
    ) -> None:
        super().__init__()
        if task not in ("binary", "multiclass", "regression"):
            raise ValueError(f"task {task!r} is not one of binary, multiclass, regression")
        if train.label is None or len(train) == 0:
            raise ValueError(
                "TemporalModel: the training seeds need labels; give a labelled seed table"
            )
        self.task = task
        self.node_types = list(graph.node_types)
        self.edge_types = list(graph.edge_types)
        self.seed_type = train.node_type
        cutoff = int(train.time.max())
        day = _UNIT_SECONDS["D"] / _UNIT_SECONDS[graph.time_unit]
        inputs, features, categories = graph.inputs, graph.features, graph.categories
        self.encoders = nn.ModuleList(
            _NodeEncoder(
                inputs.get(t, {}),
                _training_period(features.get(t), graph.node_time.get(t), cutoff),
                [len(v) for v in categories.get(t, {}).values()],
                day,
                hidden,
                embedding_dim,
            )
            for t in self.node_types
        )
        self.layers = nn.ModuleList(
            _Layer(self.node_types, self.edge_types, hidden) for _ in range(num_layers)
        )
        labels = np.asarray(train.label, dtype=np.float64)
        outputs = 1
        if task == "multiclass":
            outputs = num_classes if num_classes is not None else int(labels.max()) + 1
        self.head = nn.Sequential(nn.Linear(hidden, hidden), nn.ReLU(), nn.Linear(hidden, outputs))
        centre, scale = (labels.mean(), labels.std() or 1.0) if task == "regression" else (0.0, 1.0)
        self.register_buffer("label_centre", torch.tensor(centre, dtype=torch.float32))
        self.register_buffer("label_scale", torch.tensor(scale, dtype=torch.float32))

    def forward(self, batch: Batch) -> torch.Tensor:
        """Per seed: a logit (binary), logits (multiclass, ``(B, C)``) or a value (regression)."""
        if not isinstance(batch.seed, torch.Tensor):
            batch = batch.to_torch()
        h = {
            t: encoder(batch, t, len(batch.node.get(t, ())))
            for t, encoder in zip(self.node_types, self.encoders, strict=True)
        }
        for layer in self.layers:
            h = layer(batch, h)
        out: torch.Tensor = self.head(h[self.seed_type][: batch.num_seeds])
        if self.task == "multiclass":
            return out
        value: torch.Tensor = out[:, 0] * self.label_scale + self.label_centre
        return value

    def loss(self, output: torch.Tensor, label: Any) -> torch.Tensor:
        """The task's loss: binary cross-entropy on logits, cross-entropy, or the mean squared
        error in units of the training labels' deviation."""
        if not isinstance(label, torch.Tensor):
            label = torch.from_numpy(np.asarray(label))
        if self.task == "binary":
            return nn.functional.binary_cross_entropy_with_logits(output, label.float())
        if self.task == "multiclass":
            return nn.functional.cross_entropy(output, label.long())
        return nn.functional.mse_loss(output / self.label_scale, label.float() / self.label_scale)


def _training_period(
    features: np.ndarray | None, node_time: np.ndarray | None, cutoff: int
) -> np.ndarray | None:
    """The features of the nodes that existed at ``cutoff`` (all of a node type without
    times)."""
    if features is None or node_time is None or len(node_time) == 0:
        return features
    return features[np.asarray(node_time) <= cutoff]


def fit(
    model: TemporalModel,
    batches: BatchDataset | Iterable[Batch],
    epochs: int = 1,
    lr: float = 0.005,
    optimiser: torch.optim.Optimizer | None = None,
) -> list[float]:
    """Trains ``model`` for ``epochs`` epochs with Adam on ``batches``: a ``BatchDataset`` (its
    batches in this process), a ``DataLoader`` over one (with workers), or any iterable of
    batches. A dataset's epoch is set before each epoch; returns each epoch's mean loss."""
    optimiser = optimiser or torch.optim.Adam(model.parameters(), lr=lr)
    dataset = getattr(batches, "dataset", batches)
    losses = []
    for epoch in range(epochs):
        if isinstance(dataset, BatchDataset):
            dataset.set_epoch(epoch)
        model.train()
        total, count = 0.0, 0
        for batch in _epoch(batches):
            optimiser.zero_grad()
            loss = model.loss(model(batch), batch.label)
            cast(Any, loss).backward()
            optimiser.step()
            total, count = total + loss.item(), count + 1
        losses.append(total / max(count, 1))
    return losses


def predict(
    model: TemporalModel, batches: BatchDataset | Iterable[Batch]
) -> tuple[np.ndarray, np.ndarray]:
    """The model's outputs and the labels over ``batches`` (as ``fit`` takes them) in their
    order, as NumPy arrays."""
    model.eval()
    outputs, labels = [], []
    with torch.no_grad():
        for batch in _epoch(batches):
            outputs.append(model(batch).numpy())
            labels.append(np.asarray(batch.label))
    return np.concatenate(outputs), np.concatenate(labels)


def auroc(label: np.ndarray, score: np.ndarray) -> float:
    """The probability that a positive (label > 0.5) scores above a negative, ties counting
    half."""
    order = np.argsort(score, kind="stable")
    _, first, counts = np.unique(score[order], return_index=True, return_counts=True)
    ranks = np.empty(len(score))
    ranks[order] = np.repeat(first + (counts + 1) / 2, counts)
    positives = np.asarray(label) > 0.5
    n_pos, n_neg = positives.sum(), (~positives).sum()
    return float((ranks[positives].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg))


def _epoch(batches: BatchDataset | Iterable[Batch]) -> Iterable[Batch]:
    """One epoch of batches: a dataset's current epoch, or the iterable as it is."""
    return batches.batches() if isinstance(batches, BatchDataset) else batches
