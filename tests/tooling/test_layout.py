"""The source tree keeps its architecture: only the adapter (src/module) sees Python,
includes run downward, from the adapter to the sampler, sampling, graph and base, and
the core builds and samples without an interpreter."""

import ast
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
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


# The companion package: private tiers in the order data flows, each importing only from the
# tiers before it (and from its own), under the shared names and errors that every tier may use;
# torch only in the module that turns a batch into tensors. The public names are the package's.
PACKAGE = SRC / "sorvane_data"
SHARED = ["_types", "_errors"]
TIERS = ["_tables", "_graph", "_batches"]
TORCH_MODULE = "sorvane_data._batches.tensors"
PACKAGE_MODULES = sorted(PACKAGE.rglob("*.py"))


def module_name(path: Path) -> str:
    parts = path.relative_to(SRC).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imported(path: Path) -> list[tuple[str, bool]]:
    """(absolute module name, at module level) of every import in ``path``."""
    tree = ast.parse(path.read_text())
    package = (
        module_name(path) if path.name == "__init__.py" else module_name(path).rpartition(".")[0]
    )
    top_level = {id(node) for node in tree.body}
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = (
                package.split(".")[: len(package.split(".")) - node.level + 1] if node.level else []
            )
            module = ".".join([*base, *([node.module] if node.module else [])])
            names = [
                f"{module}.{alias.name}" if not node.module else module for alias in node.names
            ]
        else:
            continue
        found += [(name, id(node) in top_level) for name in names]
    return found


def tier(module: str) -> int | None:
    parts = module.split(".")
    if len(parts) > 1 and parts[1] in SHARED:
        return -1
    return TIERS.index(parts[1]) if len(parts) > 1 and parts[1] in TIERS else None


def test_every_package_module_is_private_and_in_a_tier():
    below = {module_name(p).split(".")[1] for p in PACKAGE_MODULES if p != PACKAGE / "__init__.py"}
    assert below <= set(SHARED + TIERS)


@pytest.mark.parametrize("path", PACKAGE_MODULES, ids=lambda p: str(p.relative_to(SRC)))
def test_package_imports_run_downward_and_torch_only_where_a_batch_becomes_tensors(path):
    name = module_name(path)
    here = tier(name)
    for module, at_top in imported(path):
        if module.split(".")[0] == "torch":
            assert name == TORCH_MODULE, f"{name} imports {module}"
        elif module == TORCH_MODULE:
            assert not at_top, f"{name} imports {module} when it is imported"
        elif module.startswith("sorvane_data.") and here is not None:
            there = tier(module)
            assert there is not None and there <= here, f"{name} imports {module}, above it"


def test_the_package_imports_with_numpy_alone():
    modules = [module_name(p) for p in PACKAGE_MODULES if module_name(p) != TORCH_MODULE]
    code = (
        "import importlib, sys\n"
        f"for name in {modules!r}:\n"
        "    importlib.import_module(name)\n"
        "print(sorted(m for m in ('torch', 'narwhals', 'pandas', 'polars', 'pyarrow') "
        "if m in sys.modules))\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert run.stdout.strip() == "[]"
