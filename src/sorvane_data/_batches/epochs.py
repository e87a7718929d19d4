"""Where a batch's randomness comes from: the run seed, the epoch and the batch index, nothing else.

Every batch of an epoch is a function of ``(seed, epoch, batch index)``: which seed rows it holds
(a permutation of the seed table drawn from ``(seed, epoch)``) and the seed of the sampler that
samples it (drawn from ``(seed, epoch, batch index)``). So a batch is the same whichever process
samples it, in whatever order, after whatever it sampled before.
"""

import numpy as np

from .._errors import InputError

__all__ = ["batch_rows", "epoch_order", "non_negative", "num_batches", "sampler_seed"]

# Separate the two streams, so the order of an epoch and the draws of its batch 0 never share a
# seed sequence even for equal numbers.
_ORDER, _DRAWS = 0, 1


def non_negative(name: str, value: int) -> int:
    value = int(value)
    if value < 0:
        raise InputError(f"{name} must not be negative, got {value}")
    return value


def epoch_order(seed: int, epoch: int, num_rows: int, shuffle: bool = True) -> np.ndarray:
    """The seed-table rows of an epoch in batch order: a permutation of ``0 .. num_rows - 1``
    drawn from ``(seed, epoch)``, or the rows in table order when ``shuffle`` is false."""
    if not shuffle:
        return np.arange(num_rows, dtype=np.int64)
    sequence = np.random.SeedSequence(
        [_ORDER, non_negative("seed", seed), non_negative("epoch", epoch)]
    )
    return np.random.default_rng(sequence).permutation(num_rows).astype(np.int64, copy=False)


def num_batches(num_rows: int, batch_size: int, drop_last: bool) -> int:
    """Batches per epoch: the last, partial batch is kept unless ``drop_last``."""
    return num_rows // batch_size if drop_last else -(-num_rows // batch_size)


def batch_rows(order: np.ndarray, batch_size: int, index: int) -> np.ndarray:
    """The rows of batch ``index`` of an epoch whose order is ``order``."""
    return order[index * batch_size : (index + 1) * batch_size]


def sampler_seed(seed: int, epoch: int, index: int) -> int:
    """The seed of the sampler of batch ``index`` in ``epoch``: a non-negative int that fits the
    signed 32-bit seed of ``NeighborSampler``."""
    sequence = np.random.SeedSequence(
        [_DRAWS, non_negative("seed", seed), non_negative("epoch", epoch), int(index)]
    )
    return int(sequence.generate_state(1, dtype=np.uint32)[0] >> 1)
