"""A DataLoader that batches a dataset's batches again, told so in its own error.

Each item of a ``BatchDataset`` is a whole ``Batch``, so its ``DataLoader`` must not batch
again (``batch_size=None``). With a batch size, torch hands the items to its default collate,
whose own error names only the type it cannot stack. torch looks up a collate function per item
type in a table that it offers for custom types; this module enters ``Batch`` there, with a
function that says what to do. It runs only where torch asks a dataset for several items at
once, so torch is never imported here.
"""

import sys
from typing import Any, NoReturn

from .._errors import InputTypeError
from .batch import Batch

__all__ = ["refuse_in_default_collate"]

MESSAGE = (
    "DataLoader: each item of a BatchDataset is a whole Batch already, and this DataLoader "
    "batches the items again (its batch_size is not None); pass batch_size=None, as in "
    "DataLoader(dataset, batch_size=None, num_workers=...)"
)


def refuse_in_default_collate() -> None:
    """Makes torch's default collate refuse a ``Batch`` with ``MESSAGE``; a collate function of
    the caller's own is not affected."""
    collate = sys.modules.get("torch.utils.data._utils.collate")
    table = getattr(collate, "default_collate_fn_map", None)
    if isinstance(table, dict):
        table.setdefault(Batch, _batched_again)


def _batched_again(batch: Any, *, collate_fn_map: Any = None) -> NoReturn:
    raise InputTypeError(MESSAGE)
