"""Text columns embedded by a sentence encoder, and ready vectors as one block of features."""

import re

import numpy as np
import pytest
from test_tables import LIBRARIES, NULL_STRING_CONTAINERS, frame, strings_with_nulls

import sorvane_data as sd


class LetterCounts:
    """A stand-in encoder: a text's length and its number of "a"s. It records every batch it
    was asked to encode."""

    name = "letter-counts"
    revision = "v1"
    batch_size = 2

    def __init__(self) -> None:
        self.batches: list[list[str]] = []

    def encode(self, texts: list[str]) -> np.ndarray:
        self.batches.append(list(texts))
        return np.array([[len(t), t.count("a")] for t in texts], dtype=np.float32)


def _posts(titles: list[str | None], **tables) -> sd.Database:
    db = sd.Database()
    ids = np.arange(len(titles))
    db.add_table(
        "post",
        {"post_id": ids, "title": np.array(titles, dtype=object), **tables},
        primary_key="post_id",
        text=["title"],
    )
    return db


@pytest.fixture
def repeated_titles_with_a_null() -> list[str | None]:
    return ["a cat", "banana", None, "a cat", "", "banana"]


def test_each_distinct_text_is_encoded_once_in_batches(repeated_titles_with_a_null):
    encoder = LetterCounts()
    graph = _posts(repeated_titles_with_a_null).build_graph(text_encoder=encoder)
    assert encoder.batches == [["", "a cat"], ["banana"]]  # sorted, distinct, two at a time
    assert graph.feature_names["post"] == ["title_0", "title_1"]
    x = graph.features["post"]
    assert x[[0, 1, 3, 4, 5]].tolist() == [[5, 2], [6, 3], [5, 2], [0, 0], [6, 3]]
    assert np.isnan(x[2]).all()  # a null is no text, unlike ""
    assert graph.inputs["post"] == {"x": ["title_0", "title_1"]}
    assert graph.text == {
        "post": {"title": {"model": "letter-counts", "revision": "v1", "dimension": 2}}
    }


def test_a_text_block_is_saved_with_its_model_and_embeds_new_texts(
    tmp_path, repeated_titles_with_a_null
):
    encoder = LetterCounts()
    graph = _posts(repeated_titles_with_a_null).build_graph(text_encoder=encoder)
    # A graph in memory keeps its encoder; new texts, nulls among them, as the build did.
    new = graph.embed("post", "title", ["aaa", None])
    assert new[0].tolist() == [3, 3] and np.isnan(new[1]).all()
    opened = graph.save(tmp_path / "graph")
    assert opened.text == graph.text
    assert opened.features["post"].tobytes() == graph.features["post"].tobytes()
    assert opened.embed("post", "title", "banana", encoder=LetterCounts()).tolist() == [[6, 3]]


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (
            lambda g: g.embed("post", "body", ["x"]),
            KeyError,
            "'post' has no text column 'body' (its text columns: 'title')",
        ),
        (
            lambda g: g.embed("post", "title", ["x"], encoder=_Wide()),
            ValueError,
            "'post', text column 'title': the encoder gives 3 dimensions, but the graph's block "
            "has 2 (made by 'letter-counts'); embed with that model",
        ),
    ],
)
def test_embed_refuses_what_the_graph_did_not_embed(call, error, message):
    graph = _posts(["a", "b"]).build_graph(text_encoder=LetterCounts())
    with pytest.raises(error, match=re.escape(message)):
        call(graph)


class _Wide:
    def encode(self, texts: list[str]) -> np.ndarray:
        return np.zeros((len(texts), 3), dtype=np.float32)


@pytest.mark.parametrize(
    ("titles", "text_encoder", "error", "message"),
    [
        ([1, 2], LetterCounts(), ValueError, "column 'title': a text column must hold strings"),
        (["a"], object(), TypeError, "text_encoder must be a model's name, a TextEncoder"),
        (
            ["a", "b"],
            type("Short", (), {"encode": lambda self, texts: np.zeros((1, 2))})(),
            TypeError,
            "the encoder gave shape (1, 2) for 2 texts; it must give one row per text",
        ),
    ],
)
def test_a_text_column_and_its_encoder_are_checked(titles, text_encoder, error, message):
    with pytest.raises(error, match=re.escape(message)):
        _posts(titles).build_graph(text_encoder=text_encoder)


def test_a_column_of_null_texts_is_nan_rows_of_the_encoders_dimension():
    graph = _posts([None, None]).build_graph(text_encoder=LetterCounts())
    assert graph.features["post"].shape == (2, 2) and np.isnan(graph.features["post"]).all()


@pytest.mark.parametrize(("progress", "shown"), [(True, True), (False, False), (None, False)])
def test_the_progress_bar_shows_on_request_and_on_a_terminal_only(capsys, progress, shown):
    encoder = sd.TextEncoder("unused")  # its model is never loaded: the stand-in encodes
    encoder._model = type("M", (), {"encode": lambda self, t, **_: np.zeros((len(t), 1))})()
    encoder.progress = progress
    _posts(["a", "b", "c"]).build_graph(text_encoder=encoder)
    err = capsys.readouterr().err  # pytest's stderr is no terminal
    assert ("embedding table 'post', column 'title': [" in err) == shown
    assert ("3/3 texts" in err) == shown


@pytest.mark.parametrize("library", LIBRARIES)
def test_a_column_of_vectors_is_one_block_of_features(library):
    vectors = [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]
    data = {"item_id": np.array([10, 20, 30]), "price": np.array([1.5, 2.5, 3.5])}
    if library == "arrays":
        table = {**data, "emb": np.array(vectors)}
    elif library == "pyarrow":
        pa = pytest.importorskip("pyarrow")
        table = pa.table({**data, "emb": pa.array(vectors, pa.list_(pa.float32(), 2))})
    elif library == "polars":
        pl = pytest.importorskip("polars")
        table = frame(data, "polars").with_columns(
            pl.Series("emb", vectors, pl.Array(pl.Float64, 2))
        )
    else:
        table = frame(data, "pandas").assign(emb=[np.array(v) for v in vectors])
    db = sd.Database()
    db.add_table("item", table, primary_key="item_id", features=["price", "emb"])
    graph = db.build_graph()
    assert graph.feature_names["item"] == ["price", "emb_0", "emb_1"]
    assert graph.features["item"].tolist() == [[1.5, 1, 2], [2.5, 3, 4], [3.5, 5, 6]]


def test_a_null_vector_is_a_row_of_nan_and_lists_must_share_a_length():
    pa = pytest.importorskip("pyarrow")
    db = sd.Database()
    db.add_table("a", pa.table({"emb": pa.array([[1, 2], None, [3, 4]])}), features=["emb"])
    x = db.build_graph().features["a"]
    assert x[[0, 2]].tolist() == [[1, 2], [3, 4]] and np.isnan(x[1]).all()
    db = sd.Database()
    db.add_table("b", pa.table({"emb": pa.array([[1, 2], None, [3]])}), features=["emb"])
    message = (
        "table 'b', column 'emb': row 2 holds 1 values, the first row 2; a block of features "
        "needs lists of one length"
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        db.build_graph()


@pytest.mark.parametrize(
    ("columns", "roles", "message"),
    [
        (
            {"emb": np.zeros((2, 2)), "emb_1": np.zeros(2)},
            {"features": ["emb", "emb_1"]},
            "table 't', column 'emb': its block of features is named emb_0 .. emb_1, but the "
            "table has a column 'emb_1' too; rename that column",
        ),
        (
            {"emb": np.zeros((2, 2))},
            {"categorical": ["emb"]},
            "table 't', column 'emb' is a 2-D array (2, 2), a block of features: it can only "
            "be listed in features=",
        ),
    ],
)
def test_a_block_of_features_is_refused_where_it_cannot_be(columns, roles, message):
    db = sd.Database()
    db.add_table("t", columns, **roles)
    with pytest.raises(ValueError, match=re.escape(message)):
        db.build_graph()


def _titles(count: int, distinct: int) -> np.ndarray:
    return np.array([f"title {i % distinct}" for i in range(count)])


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize(
    ("titles", "categorical_dtype", "warns"),
    [
        (_titles(100, 95), False, True),  # nearly every row a value of its own
        (_titles(100, 50), False, False),  # a category that repeats
        (_titles(20, 20), False, False),  # too few rows to tell
        (_titles(100, 100), True, False),  # declared categories are meant so
    ],
)
def test_a_string_feature_of_nearly_distinct_values_warns_and_points_to_text(
    titles, categorical_dtype, warns
):
    pd = pytest.importorskip("pandas")
    column = pd.Categorical(titles) if categorical_dtype else titles
    db = sd.Database()
    db.add_table("post", pd.DataFrame({"title": column}), features=["title"])
    if not warns:
        db.build_graph()
        return
    with pytest.warns(sd.TextColumnWarning) as caught:
        graph = db.build_graph()
    assert str(caught[0].message) == (
        "table 'post', column 'title': 95 distinct values in 100 rows, taken as categories "
        "(nearly one code per row, which a model cannot learn from); if it is text, list it "
        "in text= to embed it, or leave it out"
    )
    assert graph.code_names["post"] == ["title"]  # still taken as categories


TEXTS = ["The flight was delayed by fog.", "Fog delayed the flight.", None, "I like cheese."]


@pytest.mark.torch
def test_the_default_hub_model_embeds_a_text_column_and_new_texts(tmp_path):
    pytest.importorskip("sentence_transformers")
    graph = _posts([*TEXTS, TEXTS[0]]).build_graph().save(tmp_path / "graph")
    record = graph.text["post"]["title"]
    assert record["model"] == sd.DEFAULT_TEXT_MODEL == "sentence-transformers/all-MiniLM-L6-v2"
    assert re.fullmatch("[0-9a-f]{40}", record["revision"]) and record["dimension"] == 384
    x = graph.features["post"]
    assert x.shape == (5, 384) and np.isnan(x[2]).all() and (x[0] == x[4]).all()
    similar, unlike = x[0] @ x[1], x[0] @ x[3]  # the model's embeddings have length 1
    assert similar > unlike + 0.3
    # At serving time the opened graph loads the recorded model at its revision.
    new = sd.open(tmp_path / "graph").embed("post", "title", [TEXTS[1], None])
    np.testing.assert_allclose(new[0], x[1], atol=1e-5)
    assert np.isnan(new[1]).all()


@pytest.mark.torch
def test_a_text_encoder_by_folder_records_the_folder(tmp_path):
    pytest.importorskip("sentence_transformers")
    from sentence_transformers import SentenceTransformer

    folder = tmp_path / "model"
    SentenceTransformer(sd.DEFAULT_TEXT_MODEL, device="cpu").save(str(folder))
    encoder = sd.TextEncoder(str(folder), batch_size=2, progress=False)
    graph = _posts(TEXTS).build_graph(text_encoder=encoder)
    assert graph.text["post"]["title"] == {"model": str(folder), "revision": None, "dimension": 384}


@pytest.mark.parametrize("container", NULL_STRING_CONTAINERS)
def test_a_missing_text_is_a_null_in_every_container(container, repeated_titles_with_a_null):
    titles = strings_with_nulls(repeated_titles_with_a_null, container)
    db = sd.Database()
    db.add_table("post", {"title": titles}, text=["title"])
    graph = db.build_graph(text_encoder=LetterCounts())
    x = graph.features["post"]
    assert x[[0, 1, 3, 4, 5]].tolist() == [[5, 2], [6, 3], [5, 2], [0, 0], [6, 3]]
    assert np.isnan(x[2]).all()
    new = graph.embed("post", "title", strings_with_nulls(["aaa", None], container))
    assert new[0].tolist() == [3, 3] and np.isnan(new[1]).all()
