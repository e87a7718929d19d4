"""Property test: on small random heterogeneous graphs the module returns exactly
what the pure-Python model in model.py returns, or raises the same error, for a
first call and for a second call on the same sampler; and the package's own
sampler (sorvane_data._native), given the graph's neighbour times in edge order
and its identity colptr arrays, returns exactly what the module returns.

The number of examples defaults to a small budget; set SORVANE_HYPOTHESIS_EXAMPLES
to run more, e.g.
SORVANE_HYPOTHESIS_EXAMPLES=5000 python -m pytest tests/core/test_model_property.py
"""

import numpy as np
import sorvane
from helpers import PROPERTY, csc, i64, outcome
from hypothesis import given
from hypothesis import strategies as st
from model import ModelSampler

from sorvane_data._native import Sampler


def rarely(draw) -> bool:
    return draw(st.integers(0, 9)) == 0


def sometimes(draw) -> bool:
    return draw(st.integers(0, 3)) == 0


@st.composite
def scenarios(draw):
    node_types = [f"t{i}" for i in range(draw(st.integers(1, 3)))]
    sizes = {t: draw(st.integers(1, 4)) for t in node_types}
    node_time = {
        t: draw(st.lists(st.integers(0, 20), min_size=sizes[t], max_size=sizes[t]))
        for t in node_types
        if draw(st.booleans())
    }
    if rarely(draw):
        node_types.append(draw(st.sampled_from(node_types)))
    # A neighbour type that node_types does not list.
    neighbour_types = list(node_types)
    if rarely(draw):
        sizes["ghost"] = 3
        neighbour_types.append("ghost")

    # Mostly, the first edge type expands the seeds' node type.
    entity_table = draw(st.sampled_from(node_types))
    edge_types = [
        (
            draw(st.sampled_from(neighbour_types)),
            f"r{i}",
            entity_table if i == 0 and not rarely(draw) else draw(st.sampled_from(node_types)),
        )
        for i in range(draw(st.integers(0 if rarely(draw) else 1, 4)))
    ]
    if edge_types and rarely(draw):
        edge_types.append(draw(st.sampled_from(edge_types)))

    colptr, row = {}, {}
    for first, relation, third in dict.fromkeys(edge_types):
        neighbourhoods = []
        for _ in range(sizes[third]):
            neighbours = draw(
                st.lists(
                    st.integers(0, sizes[first] - 1), min_size=0 if rarely(draw) else 1, max_size=6
                )
            )
            if first in node_time:
                # Sorted by time, or sometimes left as drawn or in reverse.
                if not sometimes(draw):
                    neighbours.sort(key=node_time[first].__getitem__)
                elif draw(st.booleans()):
                    neighbours.sort(key=node_time[first].__getitem__, reverse=True)
            neighbourhoods.append(neighbours)
        k = f"{first}__{relation}__{third}"
        colptr[k], row[k] = csc(neighbourhoods)

    hops = draw(st.integers(0 if rarely(draw) else 1, 3))
    num_neighbors, time_offsets = {}, {}
    for first, relation, third in dict.fromkeys(edge_types):
        k = f"{first}__{relation}__{third}"
        by_window = first in node_time or rarely(draw)
        if by_window and draw(st.booleans()):
            rows = hops if not sometimes(draw) else draw(st.integers(0, 3))
            lower = st.one_of(st.none(), st.integers(-10, 10))
            pairs = [(draw(lower), draw(st.integers(-10, 15))) for _ in range(rows)]
            time_offsets[k] = np.array(pairs, dtype=object).reshape(rows, 2)
        else:
            length = hops if not sometimes(draw) else draw(st.integers(0, hops))
            num_neighbors[k] = i64(
                *draw(st.lists(st.integers(-2, 4), min_size=length, max_size=length))
            )

    # Sometimes a frontier of several groups, which are expanded side by side.
    few, many = (0 if rarely(draw) else 1, 4), (33, 300)
    min_seeds, max_seeds = many if sometimes(draw) else few
    seeds = draw(
        st.lists(st.integers(0, sizes[entity_table] - 1), min_size=min_seeds, max_size=max_seeds)
    )
    times = st.integers(-5, 25)
    if draw(st.booleans()):
        seed_time = []
    elif rarely(draw):
        seed_time = draw(st.lists(times, max_size=5))
    else:
        seed_time = draw(st.lists(times, min_size=len(seeds), max_size=len(seeds)))

    graph = (node_types, edge_types, colptr, row, {t: i64(*v) for t, v in node_time.items()})
    request = (num_neighbors, time_offsets, entity_table, i64(*seeds), i64(*seed_time))
    seed = draw(st.sampled_from([123, 0, -1, 7]))
    return graph, request, seed


@PROPERTY
@given(scenarios())
def test_module_matches_model(scenario):
    graph, request, seed = scenario
    module = sorvane.NeighborSampler(*graph, seed=seed)
    model = ModelSampler(*graph, seed=seed)
    for _ in range(2):
        assert outcome(module, request) == outcome(model, request)


def extras(graph) -> tuple[dict[str, np.ndarray], list[str]]:
    """What a build stores for a graph: its neighbours' times in edge order, for every edge type
    whose neighbour type has times, and the keys whose colptr is the identity."""
    _, edge_types, colptr, row, node_time = graph
    edge_time, identity = {}, []
    for first, relation, third in dict.fromkeys(edge_types):
        k = f"{first}__{relation}__{third}"
        if first in node_time:
            edge_time[k] = node_time[first][row[k]]
        if np.array_equal(colptr[k], np.arange(len(row[k]) + 1)):
            identity.append(k)
    return edge_time, identity


@PROPERTY
@given(scenarios())
def test_package_sampler_matches_module(scenario):
    graph, request, seed = scenario
    module = sorvane.NeighborSampler(*graph, seed=seed)
    package = Sampler(*graph, *extras(graph), seed=seed)
    for _ in range(2):
        assert outcome(package, request) == outcome(module, request)
