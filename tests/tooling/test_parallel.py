"""examples/parallel.py: a spawn pool over memory-mapped arrays samples exactly what one process
samples, batch by batch."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import parallel

import sorvane_data as sd


@pytest.fixture(scope="module")
def graph_dir(tmp_path_factory):
    directory = tmp_path_factory.mktemp("graph")
    parallel.make_graph(500, 100, 3_000, 5, seed=1).save(directory)
    return directory


def test_spawn_pool_gives_the_in_process_results(graph_dir):
    expected = parallel.run_in_process(graph_dir, 6, run_seed=3, batch_size=16)
    results, seconds = parallel.run_pool(graph_dir, 6, workers=2, run_seed=3, batch_size=16)
    assert seconds > 0
    assert len(results) == 6
    for batch, (got, want) in enumerate(zip(results, expected, strict=True)):
        assert parallel.results_equal(got, want), f"batch {batch}"
    # The random fan-out edge type drew something, so equal results are not a matter of course.
    assert all(len(r[0][parallel.CATEGORY_ITEMS]) > 0 for r in results)
    digests, _ = parallel.run_pool(
        graph_dir, 6, workers=2, run_seed=3, batch_size=16, want_digest=True
    )
    assert digests == [parallel.digest(r) for r in expected]


def test_a_batch_depends_on_its_index_only(graph_dir):
    graph = sd.open(graph_dir)
    assert all(not (a.flags.owndata or a.flags.writeable) for a in graph.row.values())  # mapped
    run = [parallel.sample_batch(graph, 3, i, 16) for i in range(4)]
    alone = parallel.sample_batch(graph, 3, 2, 16)  # no batch sampled before it in this order
    assert parallel.results_equal(alone, run[2])
    assert not parallel.results_equal(run[1], run[2])
    assert not parallel.results_equal(parallel.sample_batch(graph, 4, 2, 16), run[2])
