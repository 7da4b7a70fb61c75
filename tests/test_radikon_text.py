"""radikon_text.stem_column, through every kind of column it takes: the same
rows give the same result whatever their kind, the result comes back as the
caller's kind, the stems are those of a plain Python reference, and bad
input or a sequence that changes while it is read gives a clean error.

The kinds whose library is missing (no pyarrow, polars or duckdb on 32-bit
x86, nothing beyond the test runner in the free-threaded checks) skip; the
plain sequences run everywhere.
"""

import json
import os
import sys
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import Radikon
import radikon_text
from radikon_text import stem_column, words
from radikon_text._arrow_reader import values as arrow_values


def reference(rows, algorithm="english", output="text", lower=True):
    """What stem_column must give, one word at a time: the splitter's words,
    each lower-cased alone with str.lower, stemmed with stemWords; between
    them the text as it was."""
    stemmer = Radikon.Radikon(algorithm)
    result = []
    for row in rows:
        if row is None:
            result.append(None)
            continue
        found = words(row)
        stems = stemmer.stemWords([w.lower() for w in found] if lower else found)
        if output == "stems":
            result.append(stems)
            continue
        pieces, end = [], 0
        for word, stem in zip(found, stems):
            start = row.index(word, end)  # no word character lies between two words
            pieces += [row[end:start], stem]
            end = start + len(word)
        result.append("".join(pieces) + row[end:])
    return result


ROWS = [
    "The Cats were RUNNING; ponies' caring!",
    None,
    "",
    " \t ",
    "ΟΔΟΣ ΛΟΓΟΣ'Α ΟΔΟΣ.ΑΒ",  # each word lower-cased alone: a final sigma at its end
    "हिन्दी भाषा की किताबें",  # vowel signs and viramas inside the words
    "E\u0301te\u0301 à l’école, 2027",  # accents as combining marks
    "İstanbul ǅemal ﬁnancial",  # lower-casing that changes the length
    "tab\tnew\nline\r\nend",
    "cats🐱dogs 🐱 \u200dzwj\u200d",
    None,
    "generalizations " * 500,  # a long row
    "x",
]


def module(name):
    return pytest.importorskip(name, reason=f"{name} is not installed; the 'test' extra brings it")


# Each kind: how to make a column of it from rows, and the family of the result.
def pandas_series(dtype):
    def make(rows):
        pd = module("pandas")
        if dtype == "string[pyarrow]":
            module("pyarrow")
        if dtype is object:  # missing as NaN, as pandas' own methods leave it
            rows = [float("nan") if row is None else row for row in rows]
        # An index of its own and a name, which the result must keep.
        return pd.Series(rows, dtype=dtype, index=[10 * i for i in range(len(rows))][::-1], name="text")
    return make


def pyarrow_array(type_name):
    def make(rows):
        pa = module("pyarrow")
        return pa.array(rows, getattr(pa, type_name)())
    return make


def pyarrow_chunked(rows):
    pa = module("pyarrow")
    return pa.chunked_array([rows[:3], [], rows[3:9], rows[9:]], pa.large_string())


def pyarrow_sliced(rows):
    # Three rows in, so that the validity bitmap starts inside a byte.
    pa = module("pyarrow")
    return pa.array(["a", None, "b", *rows, "c"])[3:-1]


def pyarrow_table(rows):
    return module("pyarrow").table({"text": rows})


def struct_array(rows):
    # The missing rows are the struct's own nulls, over texts that must not show.
    pa = module("pyarrow")
    texts = pa.array(["Hidden texts" if row is None else row for row in rows])
    return pa.StructArray.from_arrays([texts], names=["text"], mask=pa.array([row is None for row in rows]))


def duckdb_result(rows):
    duckdb, pa = module("duckdb"), module("pyarrow")
    frame = pa.table({"i": range(len(rows)), "text": rows})
    return duckdb.from_arrow(frame).order("i").select("text")


def polars_series(rows):
    return module("polars").Series("text", rows)


KINDS = {
    "list": (list, "arrow"),
    "tuple": (tuple, "arrow"),
    "pandas arrow str": (pandas_series("string[pyarrow]"), "pandas"),
    "pandas python str": (pandas_series("string[python]"), "pandas"),
    "pandas object": (pandas_series(object), "pandas"),
    "polars": (polars_series, "polars"),
    "pyarrow string": (pyarrow_array("string"), "pyarrow"),
    "pyarrow large_string": (pyarrow_array("large_string"), "pyarrow"),
    "pyarrow string_view": (pyarrow_array("string_view"), "pyarrow"),
    "pyarrow chunked": (pyarrow_chunked, "pyarrow"),
    "pyarrow sliced": (pyarrow_sliced, "pyarrow"),
    "pyarrow one-column table": (pyarrow_table, "pyarrow"),
    "one-column struct array": (struct_array, "pyarrow"),
    "duckdb result": (duckdb_result, "arrow"),
}


def as_rows(result):
    """The result's rows as Python values, None for a missing one."""
    if (pd := sys.modules.get("pandas")) and isinstance(result, pd.Series):
        return [None if v is pd.NA or v is None or isinstance(v, float) else v for v in result.tolist()]
    if (pl := sys.modules.get("polars")) and isinstance(result, pl.Series):
        return result.to_list()
    if (pa := sys.modules.get("pyarrow")) and isinstance(result, pa.Array):
        return result.to_pylist()
    return arrow_values(result)


def is_stems_type(arrow_type):
    """large_list<large_string>, its items declared nullable or not."""
    pa = sys.modules["pyarrow"]
    return pa.types.is_large_list(arrow_type) and arrow_type.value_type == pa.large_string()


def check_kind(family, column, result, output):
    if family == "pandas":
        pd = sys.modules["pandas"]
        assert isinstance(result, pd.Series) and result.name == column.name
        assert result.index.equals(column.index)
        text_dtype = pd.api.types.pandas_dtype("str")
        if output == "stems" and "pyarrow" in sys.modules:
            assert is_stems_type(result.dtype.pyarrow_dtype)
        elif output == "stems":  # lists in objects
            assert result.dtype == object
        elif isinstance(text_dtype, pd.StringDtype):
            assert result.dtype == text_dtype
        else:  # before pandas 3, str is object
            assert result.dtype == object
    elif family == "polars":
        pl = sys.modules["polars"]
        assert isinstance(result, pl.Series) and result.name == "text"
        assert result.dtype == (pl.String if output == "text" else pl.List(pl.String))
    elif family == "pyarrow":
        pa = sys.modules["pyarrow"]
        assert isinstance(result, pa.Array)
        assert result.type == pa.large_string() if output == "text" else is_stems_type(result.type)
    else:
        assert type(result).__module__.partition(".")[0] not in {"pandas", "polars", "pyarrow", "duckdb"}
        assert len(result) == len(ROWS)
        assert hasattr(result, "__arrow_c_array__") and hasattr(result, "__arrow_c_stream__")


@pytest.mark.parametrize("output", ["text", "stems"])
@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_gives_the_reference_rows_as_its_own_kind(kind, output):
    make, family = KINDS[kind]
    column = make(ROWS)
    result = stem_column(column, output=output, threads=3)
    assert as_rows(result) == reference(ROWS, output=output)
    check_kind(family, column, result, output)


@pytest.mark.parametrize("kind", ["list", "pyarrow chunked", "pandas arrow str"])
def test_no_rows_give_no_rows(kind):
    make, _ = KINDS[kind]
    assert as_rows(stem_column(make([]))) == []


@pytest.mark.parametrize("lower", [True, False])
def test_lower_false_keeps_the_case_the_stemmer_sees(lower):
    rows = ["RUNNING Running running", "ΟΔΟΣ"]
    assert as_rows(stem_column(rows, lower=lower)) == reference(rows, lower=lower)


@pytest.mark.parametrize("cores, threads", [(5, 5), (None, 1)])
def test_threads_default_to_the_cores_the_process_may_use(monkeypatch, cores, threads):
    calls = []
    monkeypatch.setattr(radikon_text._column, "_columns",
                        types.SimpleNamespace(stem_column=lambda *args: calls.append(args)))
    monkeypatch.setattr(os, "process_cpu_count", lambda: cores)
    stem_column(["a"])
    stem_column(["a"], "french", output="stems", lower=False, threads=2)
    assert [call[1:] for call in calls] == [("english", "text", True, threads), ("french", "stems", False, 2)]


def test_threads_give_the_same_result():
    rows = [" ".join(ROWS[i % len(ROWS)] or "" for i in range(n)) for n in range(300)]
    results = {threads: arrow_values(stem_column(rows, threads=threads)) for threads in (1, 2, 8)}
    assert results[1] == results[2] == results[8] == reference(rows)


# --- Against the reference on generated text ------------------------------------

# Letters of several scripts, in both cases, with the characters that make
# splitting and lower-casing hard: combining marks, joiners, sigmas, letters
# whose lower case is longer, digits, punctuation, spaces, symbols.
ALPHABET = ("aZéßÆ ΣσςΟΔΆ ЖЯёЁ हिन्दीा् தமிழ் \u0301\u0308 \u200d\u200c İǅﬁẞ 0٣९ .,;'’-_ \t\n\r 🐱€"
            "日本語 한국어 عربي")
TEXT = st.text(st.sampled_from(ALPHABET) | st.characters(codec="utf-8"), max_size=30)


@pytest.mark.parametrize("lower", [True, False])
@pytest.mark.parametrize("output", ["text", "stems"])
@settings(max_examples=40, deadline=None)
@given(rows=st.lists(st.none() | TEXT, max_size=8), algorithm=st.sampled_from(Radikon.algorithms()),
       threads=st.sampled_from([1, 2, 8]))
def test_matches_the_reference_on_generated_text(output, lower, rows, algorithm, threads):
    result = stem_column(rows, algorithm, output=output, lower=lower, threads=threads)
    assert arrow_values(result) == reference(rows, algorithm, output, lower)


# --- Bad input -------------------------------------------------------------------

def pyarrow_numbers():
    return module("pyarrow").array([1, 2])


def pandas_numbers():
    return module("pandas").Series([1.5, 2.5])


def polars_numbers():
    return module("polars").Series("n", [1, 2])


def two_column_table():
    return module("pyarrow").table({"a": ["x"], "b": ["y"]})


def two_column_duckdb():
    return module("duckdb").sql("SELECT 'x' AS a, 'y' AS b")


BAD_INPUT = {
    "a list of numbers": (lambda: [1, 2], {}, TypeError, r"stem_column\(\).*int"),
    "a list of bytes": (lambda: [b"cats"], {}, TypeError, r"stem_column\(\).*bytes"),
    "a pyarrow column of numbers": (pyarrow_numbers, {}, TypeError, r"stem_column\(\).*string"),
    "a pandas column of numbers": (pandas_numbers, {}, TypeError, r"stem_column\(\)"),
    "a polars column of numbers": (polars_numbers, {}, TypeError, r"stem_column\(\).*string"),
    "a table of two columns": (two_column_table, {}, TypeError, r"stem_column\(\).*(column|child)"),
    "a duckdb result of two columns": (two_column_duckdb, {}, TypeError, r"stem_column\(\).*(column|child)"),
    "one text, not a column": (lambda: "cats", {}, TypeError, r"stem_column\(\).*not str$"),
    "an object that is no column": (object, {}, TypeError, r"stem_column\(\).*not object$"),
    "an unknown algorithm": (lambda: ["cats"], {"algorithm": "klingon"}, ValueError,
                             r"Stemming algorithm 'klingon' not found"),
    "no threads": (lambda: ["cats"], {"threads": 0}, ValueError, r"stem_column\(\).*threads"),
    "negative threads": (lambda: ["cats"], {"threads": -1}, ValueError, r"stem_column\(\).*threads"),
    "an unknown output": (lambda: ["cats"], {"output": "words"}, ValueError, r"stem_column\(\).*output"),
}


@pytest.mark.parametrize("case", BAD_INPUT)
def test_bad_input_is_a_clear_error(case):
    make, arguments, error, message = BAD_INPUT[case]
    with pytest.raises(error, match=message):
        stem_column(make(), **arguments)


class Watched:
    """A sequence that notes every row it gives, and changes under its
    reader as ``change(self, index)`` says."""

    def __init__(self, rows, change=None):
        self.rows, self.change, self.given = list(rows), change, []

    def __len__(self):
        return len(self.rows)

    def __getitem__(self, index):
        if self.change:
            self.change(self, index)
        row = self.rows[index]
        self.given.append((index, row))
        return row


@pytest.mark.parametrize("arguments", [{"algorithm": "klingon"}, {"threads": 0}, {"output": "words"}],
                         ids=["algorithm", "threads", "output"])
def test_arguments_are_checked_before_the_column_is_read(arguments):
    column = Watched(["cats"])
    with pytest.raises(ValueError):
        stem_column(column, **arguments)
    assert column.given == []


# --- A sequence that changes while it is read ------------------------------------------

def shrink(sequence, index):
    if index == 1:
        del sequence.rows[2:]


def grow(sequence, index):
    if len(sequence.rows) < 10:
        sequence.rows.append(f"grown rows {index}")


def turn_to_number(sequence, index):
    sequence.rows[-1] = 42


def fail(sequence, index):
    if index == 2:
        raise RuntimeError("the source went away")


# Each change: what the sequence does, the errors it may give, and whether it must give one.
CHANGES = {
    "shrinks": (shrink, IndexError, False),
    "grows": (grow, (), False),
    "turns to a number": (turn_to_number, TypeError, True),
    "fails": (fail, RuntimeError, True),
}


@pytest.mark.parametrize("change", CHANGES)
def test_a_sequence_that_changes_as_it_is_read(change):
    """Either a clean error, or each row read once, in order, and the result
    that of the rows as they were given."""
    change, errors, must_fail = CHANGES[change]
    column = Watched(["Running cats", "ponies", "caring", "ΟΔΟΣ", "flies"], change)
    try:
        result = arrow_values(stem_column(column, threads=2))
    except errors as error:
        assert change is not fail or str(error) == "the source went away"
        return
    assert not must_fail, "no error"
    indexes = [index for index, _ in column.given]
    assert indexes == list(range(len(indexes))), column.given
    assert result == reference([row for _, row in column.given])


def test_a_list_that_another_thread_changes(python):
    """Another thread swaps the list's contents between two states (and, on a
    free-threaded build, runs alongside): every result is one state's."""
    out = python(r"""
        import json, sys, threading
        from radikon_text import stem_column
        from radikon_text._arrow_reader import values

        sys.setswitchinterval(1e-6)
        first = ["Running cats"] * 200
        second = ["ponies caring", None] * 150
        rows, done = list(first), threading.Event()

        def swap():
            while not done.is_set():
                rows[:] = second
                rows[:] = first

        thread = threading.Thread(target=swap)
        thread.start()
        seen = set()
        try:
            for _ in range(300):
                seen.add(json.dumps(values(stem_column(rows, threads=2))))
        finally:
            done.set()
            thread.join()
        print(json.dumps(sorted(seen)))
    """, timeout=120)
    states = {json.dumps(reference(rows)) for rows in (["Running cats"] * 200, ["ponies caring", None] * 150)}
    assert set(json.loads(out)) <= states


# --- Libraries: none imported for a caller without them; pandas without pyarrow -------------

def test_a_list_imports_no_column_library(python):
    out = python("""
        import sys
        import radikon_text
        result = radikon_text.stem_column(["The Cats were RUNNING"], output="stems")
        print(len(result), sorted({"pandas", "polars", "pyarrow", "duckdb", "numpy"} & set(sys.modules)))
    """)
    assert out == "1 []\n"


@pytest.mark.parametrize("dtype", ["str", "object"])
def test_pandas_without_pyarrow(python, dtype):
    module("pandas")
    out = python(f"""
        import json, sys
        sys.modules["pyarrow"] = None  # as if not installed
        import pandas as pd
        from radikon_text import stem_column

        rows = {ROWS!r}
        series = pd.Series(rows, dtype={dtype!r}, index=range(100, 100 + len(rows)), name="t")
        text, stems = stem_column(series), stem_column(series, output="stems")
        assert text.index.equals(series.index) and stems.index.equals(series.index)
        assert (text.name, stems.name) == ("t", "t")
        missing = lambda values: [None if not isinstance(v, (str, list)) else v for v in values]
        print(json.dumps([str(text.dtype), str(stems.dtype), missing(text), missing(stems)]))
        assert "pyarrow" not in {{m.partition(".")[0] for m in sys.modules if sys.modules[m]}}
    """)
    text_dtype, stems_dtype, text, stems = json.loads(out)
    assert text == reference(ROWS) and stems == reference(ROWS, output="stems")
    pd = sys.modules["pandas"]
    assert text_dtype == ("str" if isinstance(pd.api.types.pandas_dtype("str"), pd.StringDtype) else "object")
    assert stems_dtype == "object"


# --- Reading Arrow without pyarrow ------------------------------------------------------------

STRINGS = ["a", None, "ß", "", "日本", None, "xyz", "q"] * 3


@pytest.mark.parametrize("start, length", [(0, 0), (0, 24), (1, 5), (7, 9), (8, 8), (9, 14), (23, 1)])
def test_arrow_reader_reads_strings_and_lists_as_pyarrow_does(start, length):
    pa = module("pyarrow")
    strings = pa.array(STRINGS, pa.large_string())
    # Lists of 0 to 3 items over a child that starts inside its own buffers.
    offsets = [0, 2, 2, 5, 6, 6, 9, 12, 12, 13, 15, 18, 20, 20, 21, 22, 23]
    lists = pa.LargeListArray.from_arrays(pa.array(offsets, pa.int64()), strings.slice(1),
                                          mask=pa.array([i % 3 == 1 for i in range(len(offsets) - 1)]))
    ascii_only = pa.array([row if row is None else row.encode("ascii", "replace").decode() for row in STRINGS],
                          pa.large_string())
    for array in strings, ascii_only, lists, pa.array(["", ""] * 12, pa.large_string()):
        part = array.slice(start, length)
        assert arrow_values(part) == part.to_pylist()


def test_arrow_reader_refuses_what_it_cannot_read():
    pa = module("pyarrow")
    with pytest.raises(TypeError, match="format b'l'"):
        arrow_values(pa.array([1]))

