"""The torch side of a batch, imported only when a batch becomes tensors: torch is optional, and
``import sorvane_data`` never imports it."""

from typing import Any

import numpy as np
import torch

__all__ = ["pinned", "tensor"]


def tensor(array: Any) -> Any:
    """``array`` as a tensor sharing its memory (``torch.from_numpy``); arrays torch cannot hold
    (string keys) and anything else as they are."""
    if isinstance(array, np.ndarray) and array.dtype.kind in "biuf":
        return torch.from_numpy(array)
    return array


def pinned(array: Any) -> Any:
    """``array`` as a tensor in page-locked memory (a copy); what torch cannot hold as it is."""
    converted = tensor(array)
    return converted.pin_memory() if isinstance(converted, torch.Tensor) else converted
