"""String keys joined in the package's compiled module: the node index of every foreign key,
and the first repeated primary key, as the vectorised NumPy lookup finds them, for each form in
which a column of strings reaches the join (UTF-8 bytes and offsets, NumPy unicode read in
place in either byte order or strided, Arrow string views), on several threads as on one; the
build's dangling and duplicate errors with string ids of every library; and UTF-8 as Python
encodes it."""

import re

import numpy as np
import pytest

import sorvane_data as sd
from sorvane_data import _native
from sorvane_data._errors import InputError
from sorvane_data._tables.keys import KeyIndex, _report_repeat, _StringTable
from sorvane_data._tables.strings import Strings, from_strings


def uuid_like(count: int, seed: int) -> list[str]:
    rng = np.random.default_rng(seed)
    digits = np.array(list("0123456789abcdef"))
    return ["".join(row) for row in rng.choice(digits, (count, 32))]


UUIDS = uuid_like(3000, 1)
ABSENT = uuid_like(300, 2)
_draw = np.random.default_rng(3)

# (primary keys, looked-up strings): each case a way keys go wrong or get long.
JOINS = {
    "uuids, some absent": (
        UUIDS,
        [*(UUIDS[i] for i in _draw.integers(0, 3000, 20_000)), *ABSENT],
    ),
    "unicode": (
        ["é", "e", "日本", "日", "😀", "a\x00b", "a", "", "Ωmega"],
        ["日本", "😀", "", "a\x00b", "a\x00", "e", "é", "E", "日本語", "Ωmega", "ωmega"],
    ),
    "long strings": (
        ["x" * 5000, "x" * 4999 + "y", "é" * 3000, "k", "x" * 8, "x" * 9],
        ["x" * 4999 + "y", "x" * 5000, "x" * 5001, "é" * 3000, "é" * 2999, "x" * 9, "k"],
    ),
    "a key of every length": (
        ["a" * n for n in range(40)],
        ["a" * n for n in range(45, -1, -1)],
    ),
    "repeated keys: the first row of each": (
        ["b", "a", "c", "a", "b", "a"],
        ["a", "b", "c", "d"],
    ),
    "no keys": ([], ["a", ""]),
    "no strings looked up": (["a", "b"], []),
}


def utf8(values: list[str]) -> Strings:
    """UTF-8 bytes and offsets made by pyarrow from Python strings, not by the package."""
    return from_strings(np.array(values, dtype=object), None)


def unicode_array(values: list[str]) -> np.ndarray:
    return np.array(values, dtype="U") if values else np.zeros(0, dtype="U1")


# The forms a column of strings reaches the join in, each from the same Python strings.
FORMS = {
    "bytes and offsets": utf8,
    "unicode": lambda values: Strings.of_unicode(unicode_array(values)),
    "unicode, big-endian": lambda values: Strings.of_unicode(
        unicode_array(values).astype(unicode_array(values).dtype.newbyteorder(">"))
    ),
    "unicode, strided": lambda values: Strings.of_unicode(np.repeat(unicode_array(values), 2)[::2]),
    # As polars hands its strings over; a slice starts its views past the first.
    "arrow string views, sliced": lambda values: Strings.of_arrow_views(
        pytest.importorskip("pyarrow").array(["a" * 20, *values], "string_view")[1:]
    ),
}


def holds(form: str, values: list[str]) -> bool:
    # NumPy unicode cuts a string's trailing "\x00": such a string is not in that form.
    return not form.startswith("unicode") or not any(v.endswith("\x00") for v in values)


@pytest.mark.parametrize("query_form", FORMS)
@pytest.mark.parametrize("key_form", FORMS)
@pytest.mark.parametrize("case", JOINS)
def test_the_join_finds_what_the_numpy_lookup_finds(case, key_form, query_form):
    keys, queries = JOINS[case]
    if not (holds(key_form, keys) and holds(query_form, queries)):
        pytest.skip("NumPy unicode cannot hold these strings")
    index = KeyIndex(FORMS[key_form](keys), len(keys))
    found = index.lookup(FORMS[query_form](queries))
    first_row = {}
    for row, key in enumerate(keys):
        first_row.setdefault(key, row)
    assert found.tolist() == [first_row.get(q, -1) for q in queries]
    if keys:  # the NumPy lookup needs a key to hash
        assert found.tolist() == _StringTable(utf8(keys)).lookup(utf8(queries)).tolist()


def numpy_repeat_error(keys: list[str]) -> str:
    table = _StringTable(utf8(keys))
    with pytest.raises(InputError) as raised:
        _report_repeat(table.keys.take, table.order, table.repeats, "table 't', column 'k'")
    return str(raised.value)


@pytest.mark.parametrize(
    ("keys", "message"),
    [
        # The first row in table order that repeats a key, not the first repeated key in any
        # other order: row 3 repeats row 1 before row 4 repeats row 0.
        (["b", "a", "c", "a", "b"], "duplicate key 'a' in rows 1 and 3"),
        (["x", "x", "x"], "duplicate key 'x' in rows 0 and 1"),
        (["", "a", ""], "duplicate key '' in rows 0 and 2"),
        (["é", "e", "日本", "é"], "duplicate key 'é' in rows 0 and 3"),
        (["a\x00", "a", "a\x00"], "duplicate key 'a\\x00' in rows 0 and 2"),
        (["y" * 3000, "y" * 2999, "y" * 3000], f"duplicate key {'y' * 3000!r} in rows 0 and 2"),
        ([*UUIDS, UUIDS[2999], UUIDS[7]], f"duplicate key {UUIDS[2999]!r} in rows 2999 and 3000"),
    ],
    ids=["first in row order", "three times", "empty", "unicode", "nul", "long", "uuids"],
)
@pytest.mark.parametrize("form", FORMS)
def test_a_repeated_primary_key_is_named_as_the_numpy_lookup_names_it(keys, message, form):
    if not holds(form, keys):
        pytest.skip("NumPy unicode cannot hold these strings")
    with pytest.raises(ValueError) as raised:
        KeyIndex(FORMS[form](keys), len(keys)).check_unique("table 't', column 'k'")
    assert str(raised.value) == numpy_repeat_error(keys)
    assert str(raised.value) == (f"table 't', column 'k': {message}; a primary key must be unique")


@pytest.mark.parametrize("form", ["bytes and offsets", "unicode", "arrow string views, sliced"])
def test_threads_find_what_one_thread_finds(form):
    # Several chunks of strings, so that the threads share the work.
    keys = FORMS[form]([*UUIDS, UUIDS[10]])
    queries = FORMS[form](JOINS["uuids, some absent"][1] * 3)
    results = []
    for threads in (1, 3, 8):
        table = _native.StringKeys(keys.native_column(), threads, False)
        found = table.lookup(queries.native_column(), threads, False)
        results.append((table.first_repeat(), found))
    (repeat, found), *others = results
    assert repeat == (3000, 10)
    for other_repeat, other_found in others:
        assert other_repeat == repeat
        np.testing.assert_array_equal(other_found, found)


ENCODED = [
    "plain",
    "é",
    "日本",
    "😀 and ☃",
    "\ud800 a lone surrogate",  # as NumPy unicode holds it, encoded as its three bytes
    "a\x00b",
    "",
    "ü" * 3000,
]


@pytest.mark.parametrize(
    "values",
    [
        np.array(ENCODED),
        np.array(ENCODED).astype(np.array(ENCODED).dtype.newbyteorder(">")),
        np.repeat(np.array(ENCODED), 3)[::3],
        np.zeros(0, dtype="U3"),
        np.zeros(4, dtype="U2"),  # empty strings only
    ],
    ids=["native", "big-endian", "strided", "none", "empty strings"],
)
def test_unicode_becomes_the_utf8_python_encodes(values):
    strings = Strings.of_unicode(values).owned()
    encoded = [str(v).encode("utf-8", "surrogatepass") for v in values]
    assert strings.data.tobytes() == b"".join(encoded)
    assert strings.offsets.tolist() == [0, *np.cumsum([len(e) for e in encoded]).tolist()]


def test_code_points_past_unicode_are_encoded_by_the_same_rule():
    # No Python string holds 0x110000, but a unicode array's memory can: four bytes, as the
    # rule for code points of four bytes writes them, not an error.
    values = np.array([0x41, 0x110000], dtype=np.uint32).view("U1")
    strings = Strings.of_unicode(values).owned()
    assert strings.data.tobytes() == b"A\xf4\x90\x80\x80"


def test_a_unicode_key_column_edited_after_the_build_leaves_the_graph_as_built(tmp_path):
    user_ids = np.array(["ann", "bo", "cy"])
    db = sd.Database()
    db.add_table("user", {"user_id": user_ids}, primary_key="user_id")
    db.add_table("visit", {"user_id": np.array(["cy", "ann"])}, foreign_keys={"user_id": "user"})
    graph = db.build_graph()
    user_ids[:] = ["zz", "yy", "xx"]
    assert graph.keys("user").tolist() == ["ann", "bo", "cy"]
    assert graph.index_of("user", ["cy", "ann"]).tolist() == [2, 0]
    assert graph.save(tmp_path / "graph").keys("user").tolist() == ["ann", "bo", "cy"]


def string_ids(values: list, library: str):
    """A column of string ids (None: null) as each library holds it."""
    if library == "unicode":
        return unicode_array(values)
    if library == "object array":
        return np.array(values, dtype=object)
    if library == "StringDType":
        return np.array(values, dtype=np.dtypes.StringDType())
    if library == "pandas":
        return pytest.importorskip("pandas").Series(values, dtype="string")
    if library == "polars":
        pl = pytest.importorskip("polars")
        return pl.Series(values, dtype=pl.String)
    pa = pytest.importorskip("pyarrow")
    return pa.array(values, pa.string())


def database(users: list, visits: list, library: str) -> sd.Database:
    def table(column: list):
        if library in ("unicode", "object array", "StringDType"):
            return {"user_id": string_ids(column, library)}
        if library == "pandas":
            return pytest.importorskip("pandas").DataFrame({"user_id": string_ids(column, library)})
        if library == "polars":
            return pytest.importorskip("polars").DataFrame({"user_id": string_ids(column, library)})
        return pytest.importorskip("pyarrow").table({"user_id": string_ids(column, library)})

    db = sd.Database()
    db.add_table("user", table(users), primary_key="user_id")
    db.add_table("visit", table(visits), foreign_keys={"user_id": "user"})
    return db


LIBRARIES = ["unicode", "object array", "StringDType", "pandas", "polars", "pyarrow"]
USERS = ["ann", "日本", "x" * 2000, "bo"]


@pytest.mark.parametrize("library", LIBRARIES)
@pytest.mark.parametrize(
    ("visits", "message"),
    [
        (
            ["bo", "日本", "zz", "x" * 2000, "zz"],
            "row 2 = 'zz' references no row of table 'user' (2 such rows)",
        ),
        (["ann", "x" * 1999, "bo"], f"row 1 = {'x' * 1999!r} references no row of table 'user'"),
        (["日本", "日"], "row 1 = '日' references no row of table 'user' (1 such rows)"),
    ],
    ids=["dangling", "long", "unicode"],
)
def test_a_dangling_string_id_is_named_with_its_row(visits, message, library):
    with pytest.raises(ValueError, match=re.escape(f"table 'visit', column 'user_id': {message}")):
        database(USERS, visits, library).build_graph()


@pytest.mark.parametrize("library", ["object array", "pandas", "polars", "pyarrow"])
def test_null_and_dangling_string_ids_are_dropped_and_counted(library):
    visits = ["bo", None, "zz", "x" * 2000, "ann", None, "日本"]
    graph = database(USERS, visits, library).build_graph(dangling="drop")
    assert graph.row["user__rev_user_id__visit"].tolist() == [3, 2, 0, 1]
    assert graph.dropped == {("visit", "user_id"): 3}
    with pytest.raises(ValueError, match=re.escape("row 1 is null (3 such rows)")):
        database(USERS, visits, library).build_graph()


@pytest.mark.parametrize("library", LIBRARIES)
def test_a_repeated_string_id_is_named_with_both_rows(library):
    users = ["ann", "日本", "bo", "x" * 2000, "bo", "日本"]
    with pytest.raises(
        ValueError,
        match=re.escape("table 'user', column 'user_id': duplicate key 'bo' in rows 2 and 4"),
    ):
        database(users, ["ann"], library).build_graph()


# An object array of no strings holds no kind of key: it is left out.
@pytest.mark.parametrize("library", [lib for lib in LIBRARIES if lib != "object array"])
def test_empty_tables_of_string_ids(library):
    graph = database([], [], library).build_graph()
    assert graph.num_nodes == {"user": 0, "visit": 0}
    with pytest.raises(ValueError, match=re.escape("row 0 = 'ann' references no row")):
        database([], ["ann"], library).build_graph()


# String parts of composite keys: each case a way the written key could go wrong.
COMPOSITE_STRINGS = {
    "unicode and the encoding's own characters": [
        "é", "日本", "😀", "a\x00b", "", ":", "s1:x", "-1", "Ωmega",
    ],
    "trailing NULs": ["a\x00", "a", "\x00"],
    "long strings": ["x" * 5000, "é" * 3000, "k"],
    "more rows than a chunk": UUIDS * 8,
    "no rows": [],
}  # fmt: skip
INTEGER_PARTS = np.array([0, -1, 9, 10, -(2**63), 2**63 - 1, 123456789], dtype=np.int64)


def composite_in_python(parts: list[tuple[str, list]]) -> list[str]:
    """Each row's key, written by its description: per part its tag, its text's length in
    characters, ":" and the text."""
    rows = zip(*(values for _, values in parts), strict=True)
    return [
        "".join(f"{tag}{len(str(v))}:{v}" for (tag, _), v in zip(parts, row, strict=True))
        for row in rows
    ]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("case", COMPOSITE_STRINGS)
def test_composite_keys_are_written_as_their_description_says(case, form):
    strings = COMPOSITE_STRINGS[case]
    if not holds(form, strings):
        pytest.skip("NumPy unicode cannot hold these strings")
    rng = np.random.default_rng(4)
    integers = INTEGER_PARTS[rng.integers(0, len(INTEGER_PARTS), len(strings))]
    times = rng.integers(-(2**62), 2**62, len(strings))
    parts = [("i", integers), ("s", FORMS[form](strings).native_column()), ("t", times)]
    expected = composite_in_python(
        [("i", integers.tolist()), ("s", strings), ("t", times.tolist())]
    )
    encoded = [key.encode("utf-8") for key in expected]
    for threads in (1, 3):
        data, offsets = _native.encode_composite_keys(parts, threads, False)
        assert data.tobytes() == b"".join(encoded)
        assert offsets.tolist() == [0, *np.cumsum([len(e) for e in encoded]).tolist()]


def test_composite_key_parts_of_different_lengths_are_refused():
    parts = [("i", np.arange(3)), ("s", utf8(["a", "b"]).native_column())]
    with pytest.raises(ValueError, match="differ in length"):
        _native.encode_composite_keys(parts, 1, False)
