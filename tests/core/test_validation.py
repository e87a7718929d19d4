"""Checks on the typed dictionaries (colptr, row, node_time, num_neighbors,
sampling_time_offsets) and on the two seed arrays: the five messages, the
order in which a request's entries and checks are met, and what passes. The
order of construction's failures is in test_construction.py; that a failed
check leaves the sampler as it was, in test_random_choice.py."""

import builders
import numpy as np
import pytest
from builders import invalid_entity_table, not_int64, not_ndim, sampler_from, unknown_type
from helpers import StrAs, as_lists, csc, i64
from sorvane import NeighborSampler

KEY = "a__r__b"
NODE_TYPES = ["a", "b", "5"]
EDGE_TYPES = [("a", "r", "b")]
# b0 has the neighbours a0 and a1.
COLPTR, ROW = csc([[0, 1]])


class KeyTextError(Exception):
    pass


class Unprintable:
    def __str__(self):
        raise KeyTextError("no text for this key")


def build(**overrides) -> NeighborSampler:
    return sampler_from(
        NODE_TYPES, EDGE_TYPES, **({"colptr": {KEY: COLPTR}, "row": {KEY: ROW}} | overrides)
    )


@pytest.fixture
def temporal_sampler() -> NeighborSampler:
    return build(node_time={"a": i64(1, 2)})


def sample(sampler: NeighborSampler, **overrides):
    return builders.sample(
        sampler, **({"num_neighbors": {KEY: i64(-1)}, "entity_table": "b"} | overrides)
    )


def matrix(rows, columns, dtype=np.int64):
    return np.zeros((rows, columns), dtype=dtype)


# --- through the constructor ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("overrides", "message"),
    [
        # unknown keys, also when the value is a perfect array
        pytest.param(
            {"colptr": {"a__r__c": COLPTR}}, unknown_type("a__r__c", "colptr"), id="colptr"
        ),
        pytest.param({"row": {KEY: ROW, "b__r__a": ROW}}, unknown_type("b__r__a", "row"), id="row"),
        pytest.param({"node_time": {"c": i64(1)}}, unknown_type("c", "node_time"), id="node-time"),
        pytest.param(
            {"node_time": {"A": i64(1)}}, unknown_type("A", "node_time"), id="case-matters"
        ),
        pytest.param({"colptr": {"a": COLPTR}}, unknown_type("a", "colptr"), id="node-type-as-key"),
        pytest.param(
            {"node_time": {KEY: i64(1)}}, unknown_type(KEY, "node_time"), id="key-as-type"
        ),
        pytest.param({"colptr": {7: COLPTR}}, unknown_type(7, "colptr"), id="int-key"),
        pytest.param(
            {"colptr": {("a", "r", "b"): COLPTR}},
            unknown_type("('a', 'r', 'b')", "colptr"),
            id="edge-type-tuple-as-key",
        ),
        pytest.param(
            {"colptr": {b"a__r__b": COLPTR}}, unknown_type("b'a__r__b'", "colptr"), id="bytes"
        ),
        # dimensions, checked before the dtype and before the empty-array pass
        pytest.param({"colptr": {KEY: matrix(2, 1)}}, not_ndim(KEY, "colptr"), id="2d"),
        pytest.param(
            {"colptr": {KEY: matrix(2, 1, np.int32)}}, not_ndim(KEY, "colptr"), id="2d-i4"
        ),
        pytest.param({"row": {KEY: matrix(0, 0, np.float64)}}, not_ndim(KEY, "row"), id="2d-empty"),
        pytest.param({"row": {KEY: np.array(3)}}, not_ndim(KEY, "row"), id="0d"),
        pytest.param({"row": {KEY: 3}}, not_ndim(KEY, "row"), id="python-int"),
        pytest.param({"row": {KEY: [[0], [1]]}}, not_ndim(KEY, "row"), id="nested-list"),
        pytest.param({"node_time": {"a": matrix(1, 2)}}, not_ndim("a", "node_time"), id="time-2d"),
        # dtype of non-empty arrays
        pytest.param(
            {"colptr": {KEY: np.array([0, 2], np.uint64)}}, not_int64(KEY, "colptr"), id="uint64"
        ),
        pytest.param({"colptr": {KEY: np.array([0.0, 2.0])}}, not_int64(KEY, "colptr"), id="f8"),
        pytest.param(
            {"colptr": {KEY: np.array([False, True])}}, not_int64(KEY, "colptr"), id="bool"
        ),
        pytest.param({"row": {KEY: np.array([0, 1], np.int32)}}, not_int64(KEY, "row"), id="i4"),
        pytest.param(
            {"row": {KEY: np.array([0, 1], "m8[s]")}}, not_int64(KEY, "row"), id="timedelta"
        ),
        pytest.param({"row": {KEY: [0.0, 1.0]}}, not_int64(KEY, "row"), id="list-of-floats"),
        pytest.param(
            {"node_time": {"a": np.array([1.5])}}, not_int64("a", "node_time"), id="time-f8"
        ),
        pytest.param(
            {"node_time": {5: np.array([1.5])}},
            not_int64("5", "node_time"),
            id="int-key-judged-by-str",
        ),
    ],
)
def test_constructor_validation_messages(overrides, message):
    with pytest.raises(RuntimeError) as error:
        build(**overrides)
    assert str(error.value) == message


EMPTY_DTYPES = [np.float64, np.bool_, np.uint64, np.int32, object, "U3", "M8[s]"]


@pytest.mark.parametrize("dtype", EMPTY_DTYPES, ids=str)
@pytest.mark.parametrize("field", ["colptr", "row", "node_time"])
def test_empty_arrays_pass_whatever_their_dtype(field, dtype):
    empty = np.zeros(0, dtype=dtype)
    overrides = {"node_time": {"a": empty}} if field == "node_time" else {field: {KEY: empty}}
    build(**overrides)


@pytest.mark.parametrize(
    "overrides",
    [
        # Graph arrays in other layouts and dtypes that pass: test_construction.py.
        pytest.param({"node_time": {5: i64(1)}, "colptr": {KEY: COLPTR}}, id="int-key-as-5"),
    ],
)
def test_values_that_pass_sample_like_int64_arrays(overrides):
    expected = as_lists(sample(build()))
    assert as_lists(sample(build(**overrides))) == expected


@pytest.mark.parametrize(
    ("overrides", "exception"),
    [
        pytest.param(
            {"colptr": {KEY: COLPTR, Unprintable(): COLPTR}}, KeyTextError, id="str-raises"
        ),
        pytest.param({"node_time": {Unprintable(): i64(1)}}, KeyTextError, id="time-str-raises"),
        pytest.param({"row": {"\ud800": ROW}}, UnicodeEncodeError, id="lone-surrogate"),
        pytest.param({"row": {KEY: [[0], [0, 1]]}}, ValueError, id="ragged-value"),
    ],
)
def test_python_errors_met_while_checking_pass_through(overrides, exception):
    with pytest.raises(exception):
        build(**overrides)


def test_str_error_passes_through_unchanged():
    with pytest.raises(KeyTextError) as error:
        build(colptr={Unprintable(): COLPTR})
    assert str(error.value) == "no text for this key"


# --- through sample -------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("overrides", "message"),
    [
        pytest.param(
            {"num_neighbors": {"x": i64(1)}}, unknown_type("x", "num_neighbors"), id="nn-key"
        ),
        pytest.param(
            {"num_neighbors": {7: i64(1)}}, unknown_type(7, "num_neighbors"), id="nn-int-key"
        ),
        pytest.param(
            {"num_neighbors": {KEY: matrix(1, 1)}}, not_ndim(KEY, "num_neighbors"), id="nn-2d"
        ),
        pytest.param(
            {"num_neighbors": {KEY: np.array(2)}}, not_ndim(KEY, "num_neighbors"), id="nn-0d"
        ),
        pytest.param(
            {"num_neighbors": {KEY: matrix(1, 1, np.float32)}},
            not_ndim(KEY, "num_neighbors"),
            id="nn-2d-float",
        ),
        pytest.param(
            {"num_neighbors": {KEY: np.array([2.0])}}, not_int64(KEY, "num_neighbors"), id="nn-f8"
        ),
        pytest.param(
            {"num_neighbors": {KEY: np.array([2], np.uint64)}},
            not_int64(KEY, "num_neighbors"),
            id="nn-uint64",
        ),
        pytest.param(
            {"num_neighbors": {KEY: [True]}}, not_int64(KEY, "num_neighbors"), id="nn-list-of-bool"
        ),
        pytest.param(
            {"num_neighbors": {}, "sampling_time_offsets": {"x": matrix(1, 2)}},
            unknown_type("x", "sampling_time_offsets"),
            id="offsets-key",
        ),
        pytest.param(
            {"num_neighbors": {}, "sampling_time_offsets": {KEY: i64(0, 5)}},
            not_ndim(KEY, "sampling_time_offsets", 2),
            id="offsets-1d",
        ),
        pytest.param(
            {"num_neighbors": {}, "sampling_time_offsets": {KEY: np.zeros((1, 2, 1))}},
            not_ndim(KEY, "sampling_time_offsets", 2),
            id="offsets-3d",
        ),
        pytest.param(
            {"num_neighbors": {}, "sampling_time_offsets": {KEY: [0, 5]}},
            not_ndim(KEY, "sampling_time_offsets", 2),
            id="offsets-flat-list",
        ),
        pytest.param(
            {"seed_node": i64(0, 1, 2).reshape(3, 1)}, "seed_node is not 1D.", id="sn-3x1"
        ),
        pytest.param({"seed_node": np.array(0)}, "seed_node is not 1D.", id="sn-0d"),
        pytest.param({"seed_node": matrix(0, 0)}, "seed_node is not 1D.", id="sn-2d-empty"),
        pytest.param(
            {"seed_node": np.array([0.0])}, "seed_node must have dtype int64.", id="sn-f8"
        ),
        pytest.param(
            {"seed_node": np.array([0], np.uint64)}, "seed_node must have dtype int64.", id="sn-u8"
        ),
        pytest.param(
            {"seed_node": np.array([False])}, "seed_node must have dtype int64.", id="sn-bool"
        ),
        pytest.param(
            {"seed_node": np.array([0], np.int32)}, "seed_node must have dtype int64.", id="sn-i4"
        ),
        pytest.param({"seed_time": matrix(1, 1)}, "seed_time is not 1D.", id="st-2d"),
        pytest.param({"seed_time": np.array(1)}, "seed_time is not 1D.", id="st-0d"),
        pytest.param(
            {"seed_time": np.array([1.0])}, "seed_time must have dtype int64.", id="st-f8"
        ),
    ],
)
def test_sample_validation_messages(temporal_sampler, overrides, message):
    with pytest.raises(RuntimeError) as error:
        sample(temporal_sampler, **overrides)
    assert str(error.value) == message


@pytest.mark.parametrize(
    ("overrides", "message"),
    [
        pytest.param(
            {"num_neighbors": {KEY: matrix(1, 1), "x": i64(1)}},
            not_ndim(KEY, "num_neighbors"),
            id="nn-first-entry",
        ),
        pytest.param(
            {"num_neighbors": {"y": i64(1), "x": i64(1)}},
            unknown_type("y", "num_neighbors"),
            id="nn-two-unknown",
        ),
        pytest.param(
            {"num_neighbors": {"x": i64(1)}, "sampling_time_offsets": {"y": matrix(1, 2)}},
            unknown_type("x", "num_neighbors"),
            id="nn-before-offsets",
        ),
        pytest.param(
            {"sampling_time_offsets": {"y": matrix(1, 2)}, "seed_node": matrix(1, 1)},
            unknown_type("y", "sampling_time_offsets"),
            id="offsets-before-seed-node",
        ),
        pytest.param(
            {"seed_node": np.array([0.5]), "seed_time": matrix(1, 1)},
            "seed_node must have dtype int64.",
            id="seed-node-before-seed-time",
        ),
        pytest.param(
            {"seed_time": np.array([0.5]), "entity_table": "zzz"},
            "seed_time must have dtype int64.",
            id="seed-time-before-entity-table",
        ),
        pytest.param(
            {"num_neighbors": {"x": i64(1)}, "entity_table": "zzz"},
            unknown_type("x", "num_neighbors"),
            id="num-neighbors-before-entity-table",
        ),
    ],
)
def test_sample_reports_the_first_failure(temporal_sampler, overrides, message):
    with pytest.raises(RuntimeError) as error:
        sample(temporal_sampler, **overrides)
    assert str(error.value) == message


# Each request below passes all four checks: the call goes on to the entity
# table, which "zzz" is not, and fails only there.
@pytest.mark.parametrize(
    "overrides",
    [
        pytest.param({"num_neighbors": {}, "sampling_time_offsets": {}}, id="empty-dicts"),
        pytest.param({"num_neighbors": {KEY: [2, 1]}}, id="nn-list-of-ints"),
        pytest.param({"num_neighbors": {KEY: np.zeros(0)}}, id="nn-empty-f8"),
        pytest.param({"num_neighbors": {KEY: np.zeros(0, bool)}}, id="nn-empty-bool"),
        pytest.param({"num_neighbors": {KEY: i64(1).astype(">i8")}}, id="nn-big-endian"),
        pytest.param({"num_neighbors": {StrAs(KEY): i64(1)}}, id="nn-key-by-str"),
        pytest.param(
            {"num_neighbors": {}, "sampling_time_offsets": {KEY: matrix(3, 0)}}, id="offsets-3x0"
        ),
        pytest.param(
            {"num_neighbors": {}, "sampling_time_offsets": {KEY: matrix(4, 2, np.float64)}},
            id="offsets-4x2-float",
        ),
        pytest.param(
            {"num_neighbors": {}, "sampling_time_offsets": {KEY: matrix(0, 2, np.uint64)}},
            id="offsets-0x2",
        ),
        pytest.param(
            {"num_neighbors": {}, "sampling_time_offsets": {KEY: [[None, 5]]}},
            id="offsets-list-of-lists",
        ),
        pytest.param({"seed_node": np.zeros(0)}, id="sn-empty-f8"),
        pytest.param({"seed_node": i64(0).astype(">i8")}, id="sn-big-endian"),
        pytest.param({"seed_node": i64(0, 9)[::2]}, id="sn-strided"),
        pytest.param({"seed_time": np.zeros(0, "U1")}, id="st-empty-str"),
    ],
)
def test_requests_that_pass_validation(temporal_sampler, overrides):
    with pytest.raises(RuntimeError) as error:
        sample(temporal_sampler, entity_table="zzz", **overrides)
    assert str(error.value) == invalid_entity_table("zzz")


@pytest.mark.parametrize(
    ("overrides", "exception"),
    [
        pytest.param({"num_neighbors": {Unprintable(): i64(1)}}, KeyTextError, id="nn-str-raises"),
        pytest.param(
            {"sampling_time_offsets": {Unprintable(): matrix(1, 2)}},
            KeyTextError,
            id="offsets-str-raises",
        ),
        pytest.param({"num_neighbors": {KEY: [[1], [1, 2]]}}, ValueError, id="nn-ragged"),
    ],
)
def test_python_errors_in_a_request_pass_through(temporal_sampler, overrides, exception):
    with pytest.raises(exception):
        sample(temporal_sampler, **overrides)
