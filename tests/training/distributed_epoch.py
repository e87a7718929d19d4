"""Run by torchrun from test_distributed.py: each rank takes its share of two epochs through a
DataLoader with two workers and rank 0 writes every rank's batch digests to argv[2]."""

import json
import sys
from pathlib import Path

import torch.distributed as dist
from shop_graph import dataset, digest
from torch.utils.data import DataLoader

import sorvane_data as sd


def main() -> None:
    graph_dir, out = sys.argv[1], Path(sys.argv[2])
    dist.init_process_group("gloo")
    ds = dataset(sd.open(graph_dir), batch_size=6)  # 7 batches: an uneven last share
    batches = DataLoader(ds, batch_size=None, num_workers=2, multiprocessing_context="spawn")
    mine = {}
    for epoch in (0, 1):
        ds.set_epoch(epoch)
        mine[epoch] = [digest(b) for b in batches]
    everyone = [None] * dist.get_world_size()
    dist.all_gather_object(everyone, {"rank": ds.rank, "world": ds.world_size, "epochs": mine})
    if dist.get_rank() == 0:
        out.write_text(json.dumps(everyone))
    dist.destroy_process_group()


if __name__ == "__main__":
    main()
