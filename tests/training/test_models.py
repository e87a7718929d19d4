"""The reference model: it reads every input kind of a batch, learns, keeps nulls apart from
values and normalises with what the training period knew, for each task."""

import copy

import numpy as np
import pytest

torch = pytest.importorskip("torch")
import sorvane_data as sd  # noqa: E402
from sorvane_data.models import TemporalModel, auroc, fit, predict  # noqa: E402

pytestmark = pytest.mark.torch

DAY = 86_400
USERS = 60
CUTOFF = 40 * DAY  # the last training seed time
WILL_POST = sd.Label("post", "user_id", horizon=np.timedelta64(5, "D"))


class Lengths:
    """A stand-in sentence encoder: a text's length and its count of spaces."""

    def encode(self, texts: list[str]) -> np.ndarray:
        return np.array([[len(t), t.count(" ")] for t in texts], dtype=np.float32)


def forum(late_scale: float = 1.0) -> sd.Graph:
    """Users who post often or rarely, with every input kind and a null in each: ``karma`` (a
    number, NaN for one in five), ``lang`` (a category, null for one in six), ``born`` (a
    date, unknown for one in seven), ``bio`` (text, null for one in four), ``style`` (a vector
    block); posts with a ``length``. The users who sign up after ``CUTOFF`` have their karma
    multiplied by ``late_scale``: nothing of the training period changes with it."""
    rng = np.random.default_rng(7)
    signup = np.sort(rng.integers(0, 60, USERS)) * DAY
    keen = rng.random(USERS) < 0.5
    karma = np.where(keen, 2.0, 0.0) + rng.normal(0, 1, USERS)
    karma[signup > CUTOFF] *= late_scale
    karma[rng.random(USERS) < 0.2] = np.nan
    lang = np.array(["en", "de", "fr"], dtype=object)[rng.integers(0, 3, USERS)]
    lang[rng.random(USERS) < 1 / 6] = None
    born = np.datetime64("1970-01-01", "D") + rng.integers(5_000, 15_000, USERS).astype("m8[D]")
    born[rng.random(USERS) < 1 / 7] = np.datetime64("NaT", "D")
    bio = np.array([" ".join(["word"] * rng.integers(1, 5)) for _ in range(USERS)], dtype=object)
    bio[rng.random(USERS) < 0.25] = None
    user, day = np.nonzero(rng.random((USERS, 70)) < np.where(keen, 0.4, 0.05)[:, None])
    day = np.maximum(day, signup[user] // DAY)
    db = sd.Database(time_unit="s")
    db.add_table(
        "user",
        {
            "user_id": np.array([f"u{i}" for i in range(USERS)]),
            "signup": signup,
            "karma": karma,
            "lang": lang,
            "born": born.astype("datetime64[s]"),
            "bio": bio,
            "style": rng.normal(0, 1, (USERS, 3)).astype(np.float32),
        },
        primary_key="user_id",
        time_column="signup",
        features=["karma", "style"],
        categorical=["lang"],
        dates=["born"],
        text=["bio"],
    )
    db.add_table(
        "post",
        {
            "user_id": np.array([f"u{i}" for i in user]),
            "ts": day * DAY + rng.integers(0, DAY, len(user)),
            "length": rng.gamma(2, 50, len(user)),
        },
        foreign_keys={"user_id": "user"},
        time_column="ts",
        features=["length"],
    )
    return db.build_graph(text_encoder=Lengths())


@pytest.fixture(scope="module")
def graph() -> sd.Graph:
    return forum()


def training_seeds(graph: sd.Graph, label: sd.Label = WILL_POST) -> sd.SeedTable:
    return sd.seed_table(graph, label, times=np.arange(10, 41, 5) * DAY)


def loader(graph: sd.Graph, seeds: sd.SeedTable, batch_size: int = 64) -> sd.BatchDataset:
    request = {
        graph.edge_type("post", "user_id"): [10, 0],
        graph.edge_type("user", "rev_user_id"): [0, 1],
    }
    return sd.BatchDataset(graph, seeds, batch_size=batch_size, num_neighbors=request, seed=0)


def made(graph: sd.Graph, seeds: sd.SeedTable, task: str = "binary") -> TemporalModel:
    torch.manual_seed(0)
    return TemporalModel(graph, seeds, task, hidden=16)


REGRESSION = sd.Label("post", "user_id", horizon=np.timedelta64(5, "D"), aggregate="count")


@pytest.mark.parametrize(
    ("task", "label"),
    [("binary", WILL_POST), ("regression", REGRESSION), ("multiclass", REGRESSION)],
)
def test_the_model_learns_the_task_on_a_tiny_graph(graph, task, label):
    seeds = training_seeds(graph, label)
    if task == "multiclass":  # none, one, or more posts
        seeds.label = np.minimum(seeds.label, 2)
    model = made(graph, seeds, task)
    losses = fit(model, loader(graph, seeds), epochs=25, lr=0.01)
    assert all(np.isfinite(losses))
    assert losses[-1] < 0.8 * losses[0]


def test_binary_regression_and_multiclass_outputs_have_one_value_or_one_row_per_seed(graph):
    seeds = training_seeds(graph, REGRESSION)
    batch = loader(graph, seeds).batch(0)
    assert made(graph, seeds, "binary")(batch).shape == (64,)
    classes = TemporalModel(graph, seeds, "multiclass", num_classes=5)(batch)
    assert classes.shape == (64, 5)
    # An untrained regression predicts near the training labels' mean, in the labels' units.
    with torch.no_grad():
        value = made(graph, seeds, "regression")(batch)
    assert value.shape == (64,)
    assert abs(float(value.mean()) - seeds.label.mean()) < seeds.label.std()


def test_the_trained_model_ranks_keen_users_above_rare_ones(graph):
    seeds = training_seeds(graph)
    model = made(graph, seeds)
    fit(model, loader(graph, seeds), epochs=15, lr=0.01)
    scores, labels = predict(model, loader(graph, seeds))
    assert auroc(labels, scores) > 0.8


def test_a_null_is_told_apart_from_a_value_equal_to_the_mean(graph):
    """A null number becomes the mean's place plus an indicator: with the indicator, a seed
    whose karma is unknown scores apart from one whose karma is the mean."""
    seeds = training_seeds(graph)
    model = made(graph, seeds)
    batch = loader(graph, seeds).batch(0).to_torch()
    known = ~np.isnan(graph.features["user"][:, 0]) & (graph.node_time["user"] <= CUTOFF)
    mean = graph.features["user"][known, 0].astype(np.float64).mean()
    nulled, average = copy.deepcopy(batch), copy.deepcopy(batch)
    nulled.x["user"][0, 0] = float("nan")
    average.x["user"][0, 0] = mean
    with torch.no_grad():
        out_null, out_mean = model(nulled), model(average)
    assert torch.isfinite(out_null).all()
    assert out_null[0] != pytest.approx(float(out_mean[0]), abs=1e-6)
    torch.testing.assert_close(out_null[1:], out_mean[1:])


def test_nulls_of_every_kind_give_finite_outputs_and_gradients(graph):
    seeds = training_seeds(graph)
    model = made(graph, seeds)
    batch = loader(graph, seeds).batch(0)
    assert np.isnan(batch.x["user"]).any() and np.isnan(batch.age["user"]).any()
    assert (batch.code["user"] == 0).any()
    loss = model.loss(model(batch), batch.label)
    loss.backward()
    assert torch.isfinite(loss)
    assert all(torch.isfinite(p.grad).all() for p in model.parameters() if p.grad is not None)


def test_normalisation_reads_only_the_nodes_of_the_training_period():
    """Two graphs that differ only in users who sign up after the last training seed time give
    the same model, output for output, on a training batch."""
    outputs = []
    for late_scale in (1.0, 1000.0):
        graph = forum(late_scale)
        seeds = training_seeds(graph)
        with torch.no_grad():
            outputs.append(made(graph, seeds)(loader(graph, seeds).batch(0)))
    torch.testing.assert_close(outputs[0], outputs[1], rtol=0, atol=0)


@pytest.mark.parametrize(
    ("field", "column"),
    [
        ("x", 0),  # karma, a number
        ("x", 1),  # style, a vector block
        ("x", 4),  # bio, a text embedding
        ("code", 0),  # lang, a category
        ("age", 0),  # born, a date
        ("age", 1),  # signup, the node's own time
    ],
)
def test_every_input_kind_reaches_the_output(graph, field, column):
    seeds = training_seeds(graph)
    model = made(graph, seeds)
    batch = loader(graph, seeds).batch(0).to_torch()
    changed = copy.deepcopy(batch)
    values = getattr(changed, field)["user"]
    values[0, column] = (
        values[0, column] % 3 + 1 if field == "code" else values[0, column].nan_to_num(0) + 100_000
    )
    with torch.no_grad():
        assert model(changed)[0] != pytest.approx(float(model(batch)[0]), abs=1e-6)


def test_the_model_refuses_seeds_without_labels(graph):
    seeds = training_seeds(graph)
    with pytest.raises(ValueError, match="need labels"):
        TemporalModel(graph, seeds.select(np.arange(0)))
