"""The module as Python sees it: its surface, the class's lifecycle, how the
arguments of both methods convert, and the interpreter version check."""

import ast
import inspect
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from decimal import Decimal
from pathlib import Path

import numpy as np
import pytest
import sorvane
from builders import invalid_entity_table
from helpers import (
    STAR_COLPTR,
    STAR_FANOUT,
    STAR_KEY,
    STAR_ROW,
    as_lists,
    csc,
    i64,
    star_sample,
    star_sampler,
)
from sorvane import NeighborSampler

NOT_INITIALISED = "sorvane.NeighborSampler.__init__() must be called when overriding __init__"
STAR_SEEDS = (0, 0, 0)


# --- module surface -------------------------------------------------------------------------


def test_module_holds_only_the_class():
    public = {name for name in vars(sorvane) if not (name.startswith("__") and name.endswith("__"))}
    assert public == {"NeighborSampler"}
    assert sorvane.__doc__ is None


def test_class_identity():
    assert NeighborSampler.__name__ == "NeighborSampler"
    assert NeighborSampler.__qualname__ == "NeighborSampler"
    assert NeighborSampler.__module__ == "sorvane"
    assert NeighborSampler.__doc__ is None


def test_instance_has_no_attribute_dictionary():
    sampler = star_sampler()
    assert not hasattr(sampler, "__dict__")
    with pytest.raises(AttributeError):
        sampler.label = "mine"


# --- the API text -----------------------------------------------------------------------------
#
# help() shows the docstrings that the build compiles into the module from the stub package;
# the README repeats their Returns, and must say the same.

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "module" / "sorvane-stubs" / "__init__.pyi"


def help_text(method: str) -> str:
    """The docstring of a method without the signature line that the binding layer adds."""
    return inspect.cleandoc(getattr(NeighborSampler, method).__doc__.split("\n\n", 1)[1])


@pytest.mark.parametrize("method", ["__init__", "sample"])
def test_the_stub_documents_each_method_as_help_does(method):
    (stub_class,) = [
        node for node in ast.parse(STUB.read_text()).body if isinstance(node, ast.ClassDef)
    ]
    # The first definition of a name carries its docstring (sample's first overload).
    documented = [
        ast.get_docstring(node)
        for node in stub_class.body
        if isinstance(node, ast.FunctionDef) and node.name == method
    ]
    assert documented[0] == help_text(method)


def result_entries(text: str, entry: str) -> list[tuple[str, ...]]:
    """(position, name, key, contents) of each result dictionary that `text` describes,
    in a form both texts share: no markup, one space between words, no final period, and
    the API's spelling (the README's prose spells neighbour)."""
    found = []
    for match in re.finditer(entry, text, re.MULTILINE):
        contents = match["contents"].replace("`", "").replace("neighbour", "neighbor")
        words = " ".join(contents.split()).rstrip(".")
        found.append((match["position"], match["name"], match["key"], words))
    return found


def test_the_readme_describes_the_result_as_help_does():
    in_help = result_entries(
        help_text("sample"),
        r"^    (?P<position>\d) (?P<name>\w+), by (?P<key>[\w-]+ \w+): "
        r"(?P<contents>.*(?:\n      .*)*)",
    )
    in_readme = result_entries(
        (ROOT / "README.md").read_text(),
        r"^\| (?P<position>\d) `(?P<name>\w+)` \| (?P<key>[\w-]+ \w+) \| (?P<contents>[^|]*) \|$",
    )
    assert [entry[0] for entry in in_help] == list("012345")
    assert in_readme == in_help


# --- lifecycle ------------------------------------------------------------------------------


def test_subclass_that_calls_the_base_init_samples_like_the_class():
    class Labelled(NeighborSampler):
        def __init__(self, label, **arguments):
            super().__init__(**arguments)
            self.label = label

    sampler = Labelled(
        "mine",
        node_types=["n"],
        edge_types=[("n", "to", "n")],
        colptr={STAR_KEY: STAR_COLPTR},
        row={STAR_KEY: STAR_ROW},
        node_time={},
    )
    assert sampler.label == "mine"
    assert star_sample(sampler) == star_sample(star_sampler())


def test_subclass_that_skips_the_base_init_is_refused():
    class Forgetful(NeighborSampler):
        def __init__(self):
            pass

    with pytest.raises(TypeError) as error:
        Forgetful()
    assert str(error.value) == NOT_INITIALISED


def test_second_init_changes_neither_graph_nor_generator():
    sampler = star_sampler(seed=7)
    first = star_sample(sampler)
    # Another graph, other node types and another seed: all ignored.
    c, r = csc([[0]])
    assert (
        sampler.__init__(["m"], [("m", "x", "m")], {"m__x__m": c}, {"m__x__m": r}, {}, 99) is None
    )
    second = star_sample(sampler)

    fresh = star_sampler(seed=7)
    assert first == star_sample(fresh)
    assert second == star_sample(fresh)
    with pytest.raises(RuntimeError, match=f"^{re.escape(invalid_entity_table('m'))}$"):
        star_sample(sampler, entity_table="m")


def test_sample_on_an_instance_made_without_init_raises():
    # Run apart, so that a crash shows as a failed test and not a dead run.
    script = textwrap.dedent(
        """
        import numpy as np
        from sorvane import NeighborSampler

        bare = NeighborSampler.__new__(NeighborSampler)
        empty = np.zeros(0, dtype=np.int64)
        try:
            bare.sample({}, {}, "n", np.array([0]), empty)
        except Exception as error:
            print("raised", type(error).__name__)
        else:
            print("returned")
        del bare
        print("done")
        """
    )
    completed = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.split()
    assert lines[0] == "raised"
    assert lines[-1] == "done"


def test_instance_made_without_init_can_be_initialised_later():
    sampler = NeighborSampler.__new__(NeighborSampler)
    sampler.__init__(["n"], [("n", "to", "n")], {STAR_KEY: STAR_COLPTR}, {STAR_KEY: STAR_ROW}, {})
    assert star_sample(sampler) == star_sample(star_sampler())


def test_failed_init_leaves_the_instance_open_for_another_init():
    sampler = NeighborSampler.__new__(NeighborSampler)
    with pytest.raises(KeyError):
        sampler.__init__(["n"], [("n", "to", "n")], {}, {}, {})
    sampler.__init__(["n"], [("n", "to", "n")], {STAR_KEY: STAR_COLPTR}, {STAR_KEY: STAR_ROW}, {})
    assert star_sample(sampler) == star_sample(star_sampler())


# --- argument passing -----------------------------------------------------------------------

GRAPH_ARGUMENTS = (["n"], [("n", "to", "n")], {STAR_KEY: STAR_COLPTR}, {STAR_KEY: STAR_ROW}, {})
GRAPH_KEYWORDS = {
    "seed": 123,
    "node_time": {},
    "row": {STAR_KEY: STAR_ROW},
    "colptr": {STAR_KEY: STAR_COLPTR},
    "edge_types": [("n", "to", "n")],
    "node_types": ["n"],
}


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        pytest.param(GRAPH_ARGUMENTS, {}, id="positional-seed-left-out-is-123"),
        pytest.param((*GRAPH_ARGUMENTS, 123), {}, id="positional-seed"),
        pytest.param(
            GRAPH_ARGUMENTS[:3],
            {"seed": 123, "node_time": {}, "row": GRAPH_ARGUMENTS[3]},
            id="mixed",
        ),
        pytest.param((), GRAPH_KEYWORDS, id="keywords-reversed"),
    ],
)
def test_constructor_arguments_by_position_or_keyword(args, kwargs):
    assert star_sample(NeighborSampler(*args, **kwargs)) == star_sample(star_sampler(seed=123))


def test_sample_arguments_by_keyword_in_any_order():
    by_keyword = star_sampler().sample(
        seed_time=i64(),
        seed_node=i64(*STAR_SEEDS),
        entity_table="n",
        sampling_time_offsets={},
        num_neighbors={STAR_KEY: i64(STAR_FANOUT)},
    )
    assert as_lists(by_keyword) == star_sample(star_sampler())


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        pytest.param(GRAPH_ARGUMENTS, {"seed_value": 1}, id="unknown-keyword"),
        pytest.param(GRAPH_ARGUMENTS[:4], {}, id="missing-node-time"),
        pytest.param((*GRAPH_ARGUMENTS, 1, 2), {}, id="surplus-argument"),
        pytest.param(GRAPH_ARGUMENTS, {"node_types": ["n"]}, id="position-and-keyword"),
    ],
)
def test_constructor_call_that_does_not_fit_is_refused(args, kwargs):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        NeighborSampler(*args, **kwargs)


@pytest.mark.parametrize(
    "kwargs",
    [
        pytest.param({"fanouts": {}}, id="unknown-keyword"),
        pytest.param({}, id="missing-seed-time"),
    ],
)
def test_sample_call_that_does_not_fit_is_refused(kwargs):
    with pytest.raises(TypeError, match=r"^sample\(\): incompatible function arguments"):
        star_sampler().sample({STAR_KEY: i64(1)}, {}, "n", i64(0), **kwargs)


# --- argument conversion --------------------------------------------------------------------


@pytest.mark.parametrize(
    ("node_types", "edge_types"),
    [
        pytest.param(("n",), [("n", "to", "n")], id="node-types-tuple"),
        pytest.param([b"n"], [("n", "to", "n")], id="node-type-bytes"),
        pytest.param([bytearray(b"n")], [("n", "to", "n")], id="node-type-bytearray"),
        pytest.param(["n"], (("n", "to", "n"),), id="edge-types-tuple"),
        pytest.param(["n"], [["n", "to", "n"]], id="edge-type-list"),
        pytest.param(["n"], [("n", b"to", bytearray(b"n"))], id="edge-type-bytes"),
    ],
)
def test_accepted_type_sequences_build_the_same_graph(node_types, edge_types):
    sampler = star_sampler(node_types=node_types, edge_types=edge_types)
    assert star_sample(sampler) == star_sample(star_sampler())


def test_three_character_str_is_an_edge_type():
    c, r = csc([[1], []])
    sampler = NeighborSampler(["n"], ["nxn"], {"n__x__n": c}, {"n__x__n": r}, {})
    result = as_lists(sampler.sample({"n__x__n": i64(-1)}, {}, "n", i64(0), i64()))
    assert result[2] == {"n": [0, 1]}
    assert result[0] == {"n__x__n": [1]}


@pytest.mark.parametrize(
    ("node_types", "edge_types"),
    [
        pytest.param("n", [], id="node-types-str"),
        pytest.param(b"n", [], id="node-types-bytes"),
        pytest.param(["n", 1], [], id="node-type-int"),
        pytest.param(["n", None], [], id="node-type-none"),
        pytest.param({"n"}, [], id="node-types-set"),
        pytest.param(frozenset({"n"}), [], id="node-types-frozenset"),
        pytest.param((name for name in ["n"]), [], id="node-types-generator"),
        pytest.param({"n": 0}.keys(), [], id="node-types-dict-keys"),
        pytest.param(["n"], {("n", "x", "n")}, id="edge-types-set"),
        pytest.param(["n"], [{"a", "b", "c"}], id="edge-type-set"),
        pytest.param(["n"], "nxn", id="edge-types-str"),
        pytest.param(["n"], [("n", "n")], id="edge-type-of-two"),
        pytest.param(["n"], [("n", "x", "y", "n")], id="edge-type-of-four"),
        pytest.param(["n"], ["nn"], id="edge-type-str-of-two"),
        pytest.param(["n"], [("n", 1, "n")], id="edge-type-with-int"),
    ],
)
def test_refused_type_sequences(node_types, edge_types):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        NeighborSampler(node_types, edge_types, {}, {}, {})


class PlainDict(dict):
    pass


@pytest.mark.parametrize(
    ("colptr", "row"),
    [
        pytest.param([(STAR_KEY, STAR_COLPTR)], {STAR_KEY: STAR_ROW}, id="colptr-list-of-pairs"),
        pytest.param({STAR_KEY: STAR_COLPTR}, None, id="row-none"),
    ],
)
def test_graph_dictionaries_must_be_dicts(colptr, row):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        star_sampler(colptr=colptr, row=row)


def test_dict_subclasses_are_accepted():
    sampler = star_sampler(
        colptr=PlainDict({STAR_KEY: STAR_COLPTR}), row=PlainDict({STAR_KEY: STAR_ROW})
    )
    result = sampler.sample(
        PlainDict({STAR_KEY: i64(STAR_FANOUT)}), PlainDict(), "n", i64(*STAR_SEEDS), i64()
    )
    assert as_lists(result) == star_sample(star_sampler())


class Seven:
    def __index__(self):
        return 7


class FloatSubclass(float):
    pass


# How the seed, once converted, starts the generator: test_random_choice.py.
@pytest.mark.parametrize(
    ("seed", "equivalent"),
    [
        pytest.param(True, 1, id="true"),
        pytest.param(False, 0, id="false"),
        pytest.param(np.int32(7), 7, id="numpy-int32"),
        pytest.param(np.int64(-5), -5, id="numpy-int64"),
        pytest.param(Seven(), 7, id="index-method"),
        pytest.param(Decimal(7), 7, id="decimal"),
        pytest.param(Decimal("7.9"), 7, id="decimal-truncated"),
        pytest.param(Decimal("-7.9"), -7, id="decimal-negative-truncated"),
    ],
)
def test_seed_accepts_integers_and_numbers_that_truncate(seed, equivalent):
    assert star_sample(star_sampler(seed=seed)) == star_sample(star_sampler(seed=equivalent))


@pytest.mark.parametrize(
    "seed",
    [
        pytest.param(5.0, id="float"),
        pytest.param(FloatSubclass(5), id="float-subclass"),
        pytest.param(np.float64(5), id="numpy-float"),
        pytest.param(2147483648, id="above-int32"),
        pytest.param(-2147483649, id="below-int32"),
        pytest.param("5", id="str"),
        pytest.param(None, id="none"),
    ],
)
def test_seed_refused(seed):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        star_sampler(seed=seed)


class ExaminationError(Exception):
    pass


class UnreadableSequence:
    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise ExaminationError("item")


class UnreadableIndex:
    def __index__(self):
        raise ExaminationError("index")


@pytest.mark.parametrize(
    "overrides",
    [
        pytest.param({"node_types": UnreadableSequence()}, id="node-types-item"),
        pytest.param({"edge_types": UnreadableSequence()}, id="edge-types-item"),
        pytest.param({"seed": UnreadableIndex()}, id="seed-index"),
    ],
)
def test_python_error_while_an_argument_is_examined_passes_through(overrides):
    with pytest.raises(ExaminationError):
        star_sampler(**overrides)


@pytest.mark.parametrize("entity_table", [b"n", bytearray(b"n")], ids=["bytes", "bytearray"])
def test_entity_table_as_bytes_behaves_like_str(entity_table):
    assert star_sample(star_sampler(), entity_table) == star_sample(star_sampler(), "n")


def test_entity_table_utf8_bytes_match_a_non_ascii_node_type():
    sampler = NeighborSampler(["größe"], [], {}, {}, {})
    result = sampler.sample({}, {}, "größe".encode(), i64(4), i64())
    assert as_lists(result)[2] == {"größe": [4]}


@pytest.mark.parametrize(
    ("seed_node", "seed_time"),
    [
        pytest.param([0], i64(), id="seed-node-list"),
        pytest.param(0, i64(), id="seed-node-int"),
        pytest.param(None, i64(), id="seed-node-none"),
        pytest.param(i64(0), [], id="seed-time-list"),
        pytest.param(i64(0), None, id="seed-time-none"),
    ],
)
def test_seed_arrays_must_be_numpy_arrays(seed_node, seed_time):
    with pytest.raises(TypeError, match=r"^sample\(\): incompatible function arguments"):
        star_sampler().sample({STAR_KEY: i64(1)}, {}, "n", seed_node, seed_time)


# --- the built file -------------------------------------------------------------------------

MODULE_FILE = Path(sorvane.__file__)


def other_interpreter() -> str | None:
    for candidate in ("/usr/bin/python3.11", shutil.which("python3.11")):
        if candidate and os.access(candidate, os.X_OK):
            probe = subprocess.run(
                [candidate, "-c", "import sys; print(sys.version_info[:2])"],
                capture_output=True,
                text=True,
                timeout=60,
            )
            if probe.returncode == 0 and probe.stdout.strip() == "(3, 11)":
                return candidate
    return None


LOAD_UNDER_OTHER_INTERPRETER = textwrap.dedent(
    """
    import importlib.util, json, os, sys

    # A 3.14 module reaches its entry point under an older interpreter only
    # when its symbols are bound lazily.
    sys.setdlopenflags(os.RTLD_LAZY)
    location = importlib.util.spec_from_file_location("sorvane", sys.argv[1])
    try:
        importlib.util.module_from_spec(location)
    except BaseException as error:
        outcome = [type(error).__name__, str(error)]
    else:
        outcome = ["loaded", ""]
    print(json.dumps({"version": sys.version, "outcome": outcome}))
    """
)


def test_import_under_another_interpreter_fails_with_the_version_message():
    interpreter = other_interpreter()
    if interpreter is None:
        pytest.skip("no Python 3.11 interpreter on this machine")
    completed = subprocess.run(
        [interpreter, "-I", "-c", LOAD_UNDER_OTHER_INTERPRETER, str(MODULE_FILE)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    report = json.loads(completed.stdout)
    assert report["outcome"] == [
        "ImportError",
        "Python version mismatch: module was compiled for Python 3.14, but the interpreter "
        f"version is incompatible: {report['version']}.",
    ]


def test_entry_point_is_the_only_exported_symbol():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", str(MODULE_FILE)],
        capture_output=True,
        text=True,
        check=True,
    )
    symbols = [line.split()[-1] for line in listing.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_sorvane"]
