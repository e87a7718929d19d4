"""Two ranks (torchrun on one machine) with two workers each share every epoch."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from shop_graph import dataset, digest

pytest.importorskip("torch")
pytestmark = pytest.mark.torch


def test_two_ranks_with_two_workers_share_each_epoch(shop, tmp_path):
    out = tmp_path / "ranks.json"
    script = Path(__file__).with_name("distributed_epoch.py")
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "torch.distributed.run",
            "--standalone",
            "--nproc-per-node",
            "2",
            str(script),
            str(shop.path),
            str(out),
        ],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
        env={**os.environ, "PYTHONPATH": str(script.parents[1])},  # where shop_graph is
    )
    assert run.returncode == 0, run.stderr[-3000:]
    ranks = json.loads(out.read_text())
    assert [(r["rank"], r["world"]) for r in ranks] == [(0, 2), (1, 2)]
    whole = dataset(shop, batch_size=6)
    for epoch in ("0", "1"):
        expected = [digest(whole.batch(i, epoch=int(epoch))) for i in range(whole.num_batches)]
        first, second = (r["epochs"][epoch] for r in ranks)
        # 7 batches on 2 ranks: 4 steps each, rank 1 repeats the epoch's first batch.
        assert first == expected[0::2]
        assert second == [*expected[1::2], expected[0]]
    assert ranks[0]["epochs"]["0"] != ranks[0]["epochs"]["1"]
