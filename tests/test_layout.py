"""The source tree keeps its architecture: only the adapter (src/module) sees Python,
includes run downward, from the adapter to the sampler, sampling, graph and base, and
the core builds and samples without an interpreter."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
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


def test_the_core_builds_and_samples_without_python(tmp_path):
    # The build tools live beside the interpreter in the venv.
    tools = Path(sys.executable).parent
    cmake = shutil.which("cmake", path=str(tools)) or shutil.which("cmake")
    ninja = shutil.which("ninja", path=str(tools)) or shutil.which("ninja")
    if cmake is None or ninja is None:
        pytest.skip("cmake and ninja are needed to build the core alone")
    build = tmp_path / "core"
    configure = [cmake, "-S", ROOT, "-B", build, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    configure += ["-DSORVANE_CORE_ONLY=ON", "-DCMAKE_BUILD_TYPE=Debug"]
    subprocess.run(configure, check=True, capture_output=True)
    subprocess.run([cmake, "--build", build], check=True, capture_output=True)
    checked = subprocess.run([build / "core_check"], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr
