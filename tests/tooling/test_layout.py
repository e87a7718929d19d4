"""The source tree keeps its architecture: only the adapter (src/module) sees Python,
includes run downward, from the adapter to the sampler, sampling, graph, the edge grouping, the
string keys and base, the core builds and samples without an interpreter, and every prefetch of
the core survives its optimised build."""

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
LAYERS = ["module", "sampler", "sampling", "graph", "edges", "strings", "gathers", "base"]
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


def unit(name: str) -> str:
    """A header and its source are one unit: "module/arrays" for both of its files."""
    return name.rsplit(".", 1)[0]


def test_no_two_units_include_each_other_round_a_loop():
    # A unit that needs a piece of another that needs it back holds that piece in the wrong
    # place: the includes of header/source pairs, taken together, draw no cycle.
    needs: dict[str, set[str]] = {}
    for path in SOURCES:
        here = unit(str(path.relative_to(SRC)))
        found = {unit(name) for name in includes(path) if (SRC / name).exists()}
        needs.setdefault(here, set()).update(found - {here})
    done: set[str] = set()

    def visit(node: str, path: list[str]) -> None:
        if node in path:
            loop = [*path[path.index(node) :], node]
            pytest.fail("include loop: " + " -> ".join(loop))
        if node in done:
            return
        for other in sorted(needs.get(node, ())):
            visit(other, [*path, node])
        done.add(node)

    for node in sorted(needs):
        visit(node, [])


@pytest.fixture(scope="module")
def core_build(tmp_path_factory) -> Path:
    """The core built alone, optimised as the module is (-O3, link-time optimisation), with
    line tables for the disassembly: -g changes no instruction."""
    # The build tools live beside the interpreter in the venv.
    tools = Path(sys.executable).parent
    cmake = shutil.which("cmake", path=str(tools)) or shutil.which("cmake")
    ninja = shutil.which("ninja", path=str(tools)) or shutil.which("ninja")
    if cmake is None or ninja is None:
        pytest.skip("cmake and ninja are needed to build the core alone")
    build = tmp_path_factory.mktemp("core")
    configure = [cmake, "-S", ROOT, "-B", build, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    configure += ["-DSORVANE_CORE_ONLY=ON", "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS=-g"]
    subprocess.run(configure, check=True, capture_output=True)
    subprocess.run([cmake, "--build", build], check=True, capture_output=True)
    return build


def test_the_core_builds_and_samples_without_python(core_build):
    checked = subprocess.run([core_build / "core_check"], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr


# A look-ahead costs speed without a trace when the compiler drops it, which happened once:
# a routine of prefetches that emitted none. Every call of prefetch() in the core must leave
# at least one prefetch instruction in the optimised build, found through the chain of inlined
# calls that objdump gives each instruction.
PREFETCH_CALL = re.compile(r"(?<!\w)prefetch\(")
LOCATION = re.compile(r"^(?:inlined by )?(/\S+):(\d+)")


def prefetch_calls() -> set[tuple[str, int]]:
    """(file name, line) of every call of prefetch() in the core's sources."""
    calls = set()
    for path in SOURCES:
        for number, line in enumerate(path.read_text().splitlines(), start=1):
            code = line.split("//")[0]
            if PREFETCH_CALL.search(code) and not re.search(r"\bvoid prefetch\(", code):
                calls.add((path.name, number))
    return calls


def prefetched_calls(disassembly: str) -> set[tuple[str, int]]:
    """(file name, line) of every source line on the inline chain of a prefetch instruction.
    objdump prints a chain when it changes: the innermost location, then the calls it was
    inlined by, outwards; a chain of "inlined by" lines alone keeps the innermost location."""
    chain: list[tuple[str, int]] = []
    found: set[tuple[str, int]] = set()
    after_instruction = True
    for line in disassembly.splitlines():
        location = LOCATION.match(line)
        if location:
            place = (Path(location[1]).name, int(location[2]))
            if not line.startswith("inlined by "):
                chain = [place]
            elif after_instruction:
                chain = [*chain[:1], place]
            else:
                chain.append(place)
            after_instruction = False
        elif re.match(r"^\s+[0-9a-f]+:\s", line):
            after_instruction = True
            if "prefetch" in line:
                found.update(chain)
    return found


def test_every_prefetch_of_the_core_survives_the_optimised_build(core_build):
    objdump = shutil.which("objdump")
    if objdump is None:
        pytest.skip("objdump is needed to read the optimised build")
    listed = subprocess.run([objdump, "--help"], capture_output=True, text=True).stdout
    if "--inlines" not in listed:
        pytest.skip("this objdump cannot show the inlined calls of an instruction")
    disassembly = subprocess.run(
        [objdump, "-d", "-l", "--inlines", "--no-show-raw-insn", core_build / "core_check"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    calls = prefetch_calls()
    assert len(calls) > 10
    assert sorted(calls - prefetched_calls(disassembly)) == []


# The companion package: private tiers in the order data flows, each importing only from the
# tiers before it (and from its own), under the shared names and errors that every tier may use;
# torch only in the module that turns a batch into tensors and in the optional public module of
# the reference model, which sits above every tier. The public names are the package's.
PACKAGE = SRC / "sorvane_data"
# The compiled module (_native) imports nothing of the package, so every tier may use it too.
SHARED = ["_types", "_errors", "_native"]
TIERS = ["_tables", "_graph", "_seeds", "_batches"]
TORCH_MODULE = "sorvane_data._batches.tensors"
MODELS = "sorvane_data.models"
PACKAGE_MODULES = sorted(PACKAGE.rglob("*.py"))


def module_name(path: Path) -> str:
    parts = path.relative_to(SRC).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def package_of(path: Path) -> str:
    return module_name(path) if path.name == "__init__.py" else module_name(path).rpartition(".")[0]


def names_imported(node: ast.Import | ast.ImportFrom, package: str) -> list[str]:
    """The absolute module names an import statement imports from."""
    if isinstance(node, ast.Import):
        return [alias.name for alias in node.names]
    base = package.split(".")[: len(package.split(".")) - node.level + 1] if node.level else []
    module = ".".join([*base, *([node.module] if node.module else [])])
    return [f"{module}.{alias.name}" if not node.module else module for alias in node.names]


def imported(path: Path) -> list[tuple[str, bool]]:
    """(absolute module name, at module level) of every import in ``path``."""
    tree = ast.parse(path.read_text())
    top_level = {id(node) for node in tree.body}
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import | ast.ImportFrom):
            names = names_imported(node, package_of(path))
            found += [(name, id(node) in top_level) for name in names]
    return found


def tier(module: str) -> int | None:
    parts = module.split(".")
    if len(parts) > 1 and parts[1] in SHARED:
        return -1
    return TIERS.index(parts[1]) if len(parts) > 1 and parts[1] in TIERS else None


def test_every_package_module_is_private_and_in_a_tier():
    below = {module_name(p).split(".")[1] for p in PACKAGE_MODULES if p != PACKAGE / "__init__.py"}
    assert below <= {*SHARED, *TIERS, MODELS.split(".")[1]}


@pytest.mark.parametrize("path", PACKAGE_MODULES, ids=lambda p: str(p.relative_to(SRC)))
def test_package_imports_run_downward_and_torch_only_where_a_batch_becomes_tensors(path):
    name = module_name(path)
    here = tier(name)
    for module, at_top in imported(path):
        if module.split(".")[0] == "torch":
            assert name in (TORCH_MODULE, MODELS), f"{name} imports {module}"
        elif module == MODELS:
            pytest.fail(f"{name} imports {module}, the optional model")
        elif module == TORCH_MODULE:
            assert not at_top, f"{name} imports {module} when it is imported"
        elif module.startswith("sorvane_data.") and here is not None:
            there = tier(module)
            assert there is not None and there <= here, f"{name} imports {module}, above it"


def test_the_package_imports_with_numpy_alone():
    modules = [
        module_name(p) for p in PACKAGE_MODULES if module_name(p) not in (TORCH_MODULE, MODELS)
    ]
    code = (
        "import importlib, sys\n"
        f"for name in {modules!r}:\n"
        "    importlib.import_module(name)\n"
        "print(sorted(m for m in ('torch', 'narwhals', 'pandas', 'polars', 'pyarrow') "
        "if m in sys.modules))\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert run.stdout.strip() == "[]"


def drawn_imports(path: Path) -> set[str]:
    """The package modules that ``path`` imports when it is imported, and those it imports for
    the type checker only: its edges in the import drawing. An import inside a function is a
    call made later, not an edge."""
    tree = ast.parse(path.read_text())
    statements = [
        node
        for top in tree.body
        if isinstance(top, ast.Import | ast.ImportFrom)
        or (isinstance(top, ast.If) and ast.unparse(top.test).endswith("TYPE_CHECKING"))
        for node in ast.walk(top)
        if isinstance(node, ast.Import | ast.ImportFrom)
    ]
    modules = {module_name(p) for p in PACKAGE_MODULES} - {"sorvane_data"}
    found = set()
    for statement in statements:
        for name in names_imported(statement, package_of(path)):
            # ``from . import swap`` names a module, ``from .graph import Graph`` a name in one.
            while name and name not in modules:
                name = name.rpartition(".")[0]
            if name and name != module_name(path):
                found.add(name)
    return found


def test_the_package_import_drawing_has_no_circle():
    edges = {module_name(p): drawn_imports(p) for p in PACKAGE_MODULES}
    done: set[str] = set()

    def visit(name: str, trail: list[str]) -> None:
        if name in trail:
            pytest.fail("import circle: " + " -> ".join([*trail[trail.index(name) :], name]))
        if name not in done:
            for other in sorted(edges[name]):
                visit(other, [*trail, name])
            done.add(name)

    for name in sorted(edges):
        visit(name, [])
