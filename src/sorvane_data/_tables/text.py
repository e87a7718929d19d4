"""Text columns as model inputs: each row's text as the embedding a pretrained sentence encoder
gives it, kept as a block of float32 feature columns (``title_0``, ``title_1``, ...).

Texts repeat (a product name, a canned reply), so each distinct text is encoded once, in
batches, and the rows take their text's row of the result; a null (``None``, NaN, pandas'
``NA``) has no text and gets a row of NaN, as a null number does. The encoder is any object
with ``encode(list of str) -> (n, d) array``; ``TextEncoder`` loads a sentence-transformers
model by its name on the model hub or from a local folder, and records which revision of it
was used, so that the texts of a request at serving time (``Graph.embed``) are embedded by the
very weights the graph was built with.

sentence-transformers (and torch, which it needs) are an optional dependency group (``text``),
imported only when a ``TextEncoder`` first encodes.
"""

import sys
import time
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Any, Protocol, TextIO

import numpy as np

from .._errors import (
    InputError,
    InputTypeError,
    TextColumnWarning,
    text_encoder_missing,
    text_like_category,
)
from .columns import Column

__all__ = [
    "DEFAULT_TEXT_MODEL",
    "Encoder",
    "TextEncoder",
    "embedded",
    "embedded_like",
    "encoder_record",
    "serving_encoder",
    "text_block",
    "text_encoder_of",
    "warn_if_text_like",
]

# Small (22M parameters, 384 dimensions, about 90 MB), fast on a CPU and good at sentence
# similarity for its size: a default that a laptop runs over a table's texts in minutes.
DEFAULT_TEXT_MODEL = "sentence-transformers/all-MiniLM-L6-v2"


class Encoder(Protocol):
    """What embeds texts: ``encode(texts)`` gives one float row per text."""

    def encode(self, texts: list[str]) -> Any: ...


class TextEncoder:
    """A sentence-transformers model that embeds texts, loaded on first use.

    Parameters
    ----------
    model : str, default "sentence-transformers/all-MiniLM-L6-v2"
        A model's name on the model hub or a local folder that holds one.
    revision : str, optional
        The hub revision (a branch, tag or commit); the latest by default. The commit that was
        loaded is recorded with the graph (``revision`` after the first ``encode``).
    batch_size : int, default 64
        Texts per call of the model.
    progress : bool or None, default None
        A progress bar on stderr while encoding: None shows it when stderr is a terminal.
    device : str, optional
        Where the model runs ("cpu", "cuda"); sentence-transformers' choice by default.
    """

    def __init__(
        self,
        model: str = DEFAULT_TEXT_MODEL,
        *,
        revision: str | None = None,
        batch_size: int = 64,
        progress: bool | None = None,
        device: str | None = None,
    ) -> None:
        if not isinstance(model, str) or not model:
            raise InputError(f"TextEncoder: model must be a name or a folder, got {model!r}")
        if batch_size < 1:
            raise InputError(f"TextEncoder: batch_size must be at least 1, got {batch_size}")
        self.name = model
        self.revision = revision
        self.batch_size = int(batch_size)
        self.progress = progress
        self.device = device
        self._model: Any = None

    def __repr__(self) -> str:
        return f"TextEncoder({self.name!r}, revision={self.revision!r})"

    def _loaded(self) -> Any:
        if self._model is None:
            try:
                from sentence_transformers import SentenceTransformer
            except ImportError as error:
                raise text_encoder_missing() from error
            path = self.name
            if not Path(self.name).is_dir():
                from huggingface_hub import snapshot_download

                # The snapshot's folder is named by its commit: the revision to record.
                path = snapshot_download(self.name, revision=self.revision)
                self.revision = Path(path).name
            self._model = SentenceTransformer(path, device=self.device)
        return self._model

    def encode(self, texts: list[str]) -> np.ndarray:
        """float32 ``(len(texts), d)``: one embedding per text."""
        model = self._loaded()
        return np.asarray(
            model.encode(
                texts, batch_size=self.batch_size, show_progress_bar=False, convert_to_numpy=True
            ),
            dtype=np.float32,
        )


def encoder_record(encoder: Encoder) -> dict[str, Any]:
    """What the graph records of the encoder that made a text block: its name (a hub name or a
    folder; the class name of another encoder) and its revision (None when unknown)."""
    name = getattr(encoder, "name", None)
    revision = getattr(encoder, "revision", None)
    return {
        "model": str(name) if name is not None else type(encoder).__name__,
        "revision": None if revision is None else str(revision),
    }


def _texts(column: Column, where: str) -> tuple[np.ndarray, np.ndarray]:
    """(the distinct texts, sorted; each row's position among them, -1 for a null)."""
    values = column.values
    nulls = column.nulls
    if values.dtype.kind == "O" and not (nulls is not None and nulls.all()):
        present = values if nulls is None else values[~nulls]
        strings = np.frompyfunc(lambda v: isinstance(v, str), 1, 1)(present).astype(bool)
        if not strings.all():
            bad = present[int(np.argmin(strings))]
            raise InputError(f"{where}: a text column must hold strings, got {bad!r}")
    elif values.dtype.kind not in "UTO":
        raise InputError(
            f"{where}: a text column must hold strings, got dtype {values.dtype}; list numbers "
            "in features="
        )
    strings = values.astype(np.dtypes.StringDType())
    if nulls is not None:
        strings[nulls] = ""
    distinct, inverse = np.unique(strings, return_inverse=True)
    inverse = inverse.astype(np.int64)
    if nulls is not None and nulls.any():
        # "" may be a row's text as well as the nulls' placeholder: keep it only when a row
        # that is not null holds it.
        if not (strings[~nulls] == "").any() and len(distinct) and distinct[0] == "":
            distinct = distinct[1:]
            inverse -= 1
        inverse[nulls] = -1
    return distinct, inverse


class _Bar:
    """A one-line progress bar on a stream, redrawn at most a few times a second."""

    def __init__(self, where: str, total: int, stream: TextIO | None) -> None:
        self.where, self.total, self.stream = where, total, stream
        self.start = self.drawn = time.perf_counter()

    def update(self, done: int) -> None:
        now = time.perf_counter()
        if self.stream is None or (now - self.drawn < 0.2 and done < self.total):
            return
        self.drawn = now
        filled = 30 * done // max(self.total, 1)
        self.stream.write(
            f"\rembedding {self.where}: [{'#' * filled}{'.' * (30 - filled)}] "
            f"{done:,}/{self.total:,} texts, {now - self.start:.0f} s"
        )
        if done >= self.total:
            self.stream.write("\n")
        self.stream.flush()


def _progress_stream(encoder: Encoder, progress: bool | None) -> TextIO | None:
    wanted = getattr(encoder, "progress", None) if progress is None else progress
    if wanted is None:
        wanted = sys.stderr.isatty()
    return sys.stderr if wanted else None


def embedded(
    encoder: Encoder,
    texts: Sequence[str] | np.ndarray,
    where: str,
    progress: bool | None = None,
) -> np.ndarray:
    """float32 ``(len(texts), d)``: the embeddings of ``texts`` (distinct, none null), encoded
    in batches of the encoder's ``batch_size`` (64 by default), with a progress bar."""
    batch = int(getattr(encoder, "batch_size", 64))
    bar = _Bar(where, len(texts), _progress_stream(encoder, progress))
    parts = []
    for start in range(0, len(texts), batch):
        chunk = [str(t) for t in texts[start : start + batch]]
        part = np.asarray(encoder.encode(chunk), dtype=np.float32)
        if part.ndim != 2 or part.shape[0] != len(chunk):
            raise InputTypeError(
                f"{where}: the encoder gave shape {part.shape} for {len(chunk)} texts; it must "
                "give one row per text"
            )
        parts.append(part)
        bar.update(start + len(chunk))
    if not parts:
        return np.empty((0, 0), dtype=np.float32)
    return np.concatenate(parts)


def text_block(
    column: Column, encoder: Encoder, where: str, progress: bool | None = None
) -> np.ndarray:
    """float32 ``(num_rows, d)``: each row's text embedded (each distinct text once), NaN rows
    for nulls. A column of nulls alone asks the encoder for its dimension with one empty text."""
    distinct, inverse = _texts(column, where)
    vectors = embedded(encoder, distinct, where, progress)
    if not len(distinct):
        vectors = embedded(encoder, [""], where, False)[:0]
    out = np.full((len(inverse), vectors.shape[1]), np.nan, dtype=np.float32)
    present = inverse >= 0
    out[present] = vectors[inverse[present]]
    return out


# A string feature is taken for a text when this share of its values (not nulls) are distinct,
# and it has enough of them for that to say something: a handful of rows may all differ.
TEXT_LIKE_SHARE = 0.9
TEXT_LIKE_ROWS = 50


def warn_if_text_like(column: Column, where: str) -> None:
    """Warns (``TextColumnWarning``) when a column of strings listed in ``features`` has nearly
    as many distinct values as rows: a text, most likely, that as categories would give nearly
    every row a code of its own. Declared categories (pandas ``category``, ...) are meant so."""
    values = column.values
    if column.categorical or values.dtype.kind not in "UT":
        return
    present = values if column.nulls is None else values[~column.nulls]
    if len(present) < TEXT_LIKE_ROWS:
        return
    distinct = len(np.unique(present))
    if distinct >= TEXT_LIKE_SHARE * len(present):
        warnings.warn(
            text_like_category(where, distinct, len(present)), TextColumnWarning, stacklevel=5
        )


def text_encoder_of(encoder: Encoder | str | None) -> Encoder:
    """The encoder a build's ``text_encoder=`` names: the default model for None, a
    ``TextEncoder`` for a name or folder, any other encoder as it is."""
    if encoder is None:
        return TextEncoder()
    if isinstance(encoder, str):
        return TextEncoder(encoder)
    if not callable(getattr(encoder, "encode", None)):
        raise InputTypeError(
            f"text_encoder must be a model's name, a TextEncoder or an object with "
            f"encode(list of str), got {type(encoder).__name__}"
        )
    return encoder


def serving_encoder(record: dict[str, Any]) -> TextEncoder:
    """The encoder a text block's ``record`` names, at the recorded revision."""
    return TextEncoder(record["model"], revision=record.get("revision"))


def embedded_like(
    column: Column, encoder: Encoder, record: dict[str, Any], where: str
) -> np.ndarray:
    """``column``'s texts embedded as the block ``record`` describes was; an encoder whose
    dimension differs from the block's is refused."""
    block = text_block(column, encoder, where)
    if block.shape[1] != record["dimension"] and len(block):
        raise InputError(
            f"{where}: the encoder gives {block.shape[1]} dimensions, but the graph's block "
            f"has {record['dimension']} (made by {record['model']!r}); embed with that model"
        )
    return block
