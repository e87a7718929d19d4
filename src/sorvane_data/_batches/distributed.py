"""Sharing an epoch's batches among the ranks of a distributed run.

Rank ``r`` of ``W`` takes the epoch's batches ``r, r + W, r + 2W, ...``: disjoint shares whose
sizes differ by at most one, and whose union is the whole epoch. When the number of batches is
not a multiple of ``W``, ``uneven`` says what happens to the short shares:

- ``"pad"`` (the default): every rank takes ``ceil(B / W)`` batches; the short ranks repeat the
  epoch's first batches to fill up. Every rank makes the same number of steps, which a gradient
  all-reduce needs, and the union is still the whole epoch (a few batches are seen twice).
- ``"drop"``: every rank takes ``floor(B / W)`` batches; the epoch's last ``B mod W`` batches
  are left out. Same number of steps, disjoint shares, a smaller union.
- ``"keep"``: the shares stay uneven; disjoint and the union is exact, for evaluation loops that
  do not synchronise per step.

These are the shares of torch's ``DistributedSampler`` over the epoch's batches: ``"pad"`` is its
``drop_last=False`` (the same strided split, padded from the epoch's start), ``"drop"`` its
``drop_last=True``; ``BatchDataset.set_epoch`` plays the part of its ``set_epoch``.
"""

import sys

import numpy as np

from .._errors import InputError, uneven_not_one_of

__all__ = ["UNEVEN", "checked_uneven", "rank_and_world_size", "shard"]

UNEVEN = ("pad", "drop", "keep")


def checked_uneven(uneven: str) -> str:
    """``uneven`` when it is one of UNEVEN."""
    if uneven not in UNEVEN:
        raise uneven_not_one_of(uneven, UNEVEN)
    return uneven


def rank_and_world_size(rank: int | None, world_size: int | None) -> tuple[int, int]:
    """The given rank and world size, or those of the initialised ``torch.distributed`` process
    group, or (0, 1). torch is only consulted when the caller has imported it already."""
    if rank is None or world_size is None:
        dist = sys.modules.get("torch.distributed")
        if dist is not None and dist.is_available() and dist.is_initialized():
            rank = dist.get_rank() if rank is None else rank
            world_size = dist.get_world_size() if world_size is None else world_size
        rank = 0 if rank is None else rank
        world_size = 1 if world_size is None else world_size
    rank, world_size = int(rank), int(world_size)
    if world_size < 1:
        raise InputError(f"world_size must be at least 1, got {world_size}")
    if not 0 <= rank < world_size:
        raise InputError(f"rank must be in [0, {world_size}), got {rank}")
    return rank, world_size


def shard(num_batches: int, rank: int, world_size: int, uneven: str = "pad") -> np.ndarray:
    """The epoch's batch indices that ``rank`` takes, in the order it takes them."""
    checked_uneven(uneven)
    if uneven == "keep":
        return np.arange(rank, num_batches, world_size, dtype=np.int64)
    if uneven == "drop":
        return np.arange(rank, num_batches - num_batches % world_size, world_size, dtype=np.int64)
    steps = -(-num_batches // world_size)
    if num_batches == 0:
        return np.zeros(0, dtype=np.int64)
    return (np.arange(steps, dtype=np.int64) * world_size + rank) % num_batches
