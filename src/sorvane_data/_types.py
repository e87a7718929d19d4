"""The names every tier shares: an edge type and its key in the sampler's dictionaries."""

from collections.abc import Sequence

__all__ = ["EdgeType", "edge_type_key"]

EdgeType = tuple[str, str, str]
"""(neighbour type, relation, expanded type): a node of the expanded type has neighbours of the
neighbour type."""


def edge_type_key(edge_type: Sequence[str]) -> str:
    """The key of an edge type in the sampler's dictionaries: its three names joined by "__"."""
    return "__".join(edge_type)
