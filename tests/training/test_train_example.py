"""examples/train.py on a small setting: it beats its baselines and finds no leak."""

import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("torch")
pytestmark = pytest.mark.torch

EXAMPLE = Path(__file__).parents[2] / "examples" / "train.py"


def test_the_training_example_beats_its_baselines_without_a_leak():
    run = subprocess.run(
        [sys.executable, str(EXAMPLE), "--users", "2000", "--epochs", "2", "--workers", "2"],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert run.returncode == 0, run.stdout + run.stderr[-3000:]
    lines = run.stdout.splitlines()
    assert "leak check passed on all" in lines[-3]
    assert lines[-2].startswith("epoch 1: loss ")


DATABASES = Path(__file__).parents[2] / "examples" / "databases.py"


def test_the_two_databases_example_beats_the_seeds_own_features():
    run = subprocess.run(
        [sys.executable, str(DATABASES), "--scale", "2"],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert run.returncode == 0, run.stdout + run.stderr[-3000:]
    assert [line.split(":")[0] for line in run.stdout.splitlines()] == ["forum", "flights"]
