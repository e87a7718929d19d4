"""Edge types named by their parts, so that a request names each one without a typo: a
table and its foreign-key column name the edge type that finds the table's rows, and a
misspelt name is refused with the edge types it most resembles."""

import difflib
from collections.abc import Sequence

from .._errors import edge_type_ambiguous, edge_type_not_found
from .._types import EdgeType

__all__ = ["find_edge_type"]


def find_edge_type(
    edge_types: Sequence[EdgeType], neighbour: str, relation: str, expanded: str | None
) -> EdgeType:
    """The one edge type ``(neighbour, relation, expanded)``; ``expanded`` None matches any.
    ``KeyError`` naming the closest edge types when none matches, or every match when more
    than one does."""
    named = (neighbour, relation) if expanded is None else (neighbour, relation, expanded)
    found = [e for e in edge_types if e[: len(named)] == named]
    if len(found) == 1:
        return found[0]
    if found:
        raise edge_type_ambiguous(named, found)
    shown = {"/".join(e[: len(named)]): e for e in edge_types}
    close = difflib.get_close_matches("/".join(named), list(shown), n=3, cutoff=0.6)
    raise edge_type_not_found(named, [shown[c] for c in close], edge_types)
