"""The source tree keeps its architecture: only the adapter (src/module) sees Python,
and includes run downward, from the adapter to the sampler, sampling, graph and base."""

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"
# Each layer may include its own files and those of the layers after it.
LAYERS = ["module", "sampler", "sampling", "graph", "base"]
FOREIGN = re.compile(r"^(pybind11|numpy)/|^Python\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)


def includes(path: Path) -> list[str]:
    return INCLUDE.findall(path.read_text())


SOURCES = sorted(p for p in SRC.rglob("*") if p.suffix in {".hpp", ".cpp"})


def test_every_source_file_is_in_a_layer():
    assert SOURCES
    assert {p.relative_to(SRC).parts[0] for p in SOURCES} <= set(LAYERS)


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(SRC)))
def test_includes_run_downward_and_only_the_adapter_sees_python(path):
    layer = path.relative_to(SRC).parts[0]
    allowed = set(LAYERS[LAYERS.index(layer) :])
    for name in includes(path):
        if FOREIGN.search(name):
            assert layer == "module", f"{name} included outside src/module"
        elif "/" in name and (SRC / name).exists():
            assert name.split("/")[0] in allowed, f"{name} is above {layer}"
