"""radikon_text._columns, the native column stemmer: every layout of Arrow
strings it reads (chunks, slices, null bitmaps at any bit, views inline and
out of line, a struct of one column) and Python sequences, each row against a
reference made of the command's word splitter, str.lower and stemWord; the
same output on any number of threads; its lower-casing against str.lower on
every code point; the errors it raises; and the result it exports through
the Arrow PyCapsule interface, read here with ctypes alone.
"""

import ctypes
import random
import threading

import pytest

import Radikon
from _radikon import words
from radikon_text import _columns

ROWS = [
    "The Running dogs, ΣΟΦΟΣ ΟΔΥΣΣΕΥΣ İstanbul!", None, "", "   ", "cats  and\tmice",
    "x", "Flying_high 2024 naïve café", "Москва ЗНАЕТ", "ΌΣΟΣ Σ ΑΣ", "ǅemal ǈubljana ﬁnally",
    "hindi: नमस्ते दुनिया", "tail-", None, "a" * 40 + " end", "日本語のテキスト",
]


def stem_column(source, output="text", *, algorithm="english", lower=True, threads=1):
    return _columns.stem_column(source, algorithm, output, lower, threads)


def reference(rows, output="text", *, algorithm="english", lower=True):
    """What stem_column gives, one word at a time in Python."""
    stemmer = Radikon.Radikon(algorithm)

    def stem(word):
        return stemmer.stemWord(word.lower() if lower else word)

    if output == "stems":
        return [None if row is None else [stem(w) for w in words.find(row)] for row in rows]
    out = []
    for row in rows:
        if row is None:
            out.append(None)
            continue
        pieces = words.split(row)
        pieces[1::2] = map(stem, pieces[1::2])
        out.append("".join(pieces))
    return out


# --- the exported result, read without pyarrow ---------------------------

class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_void_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))), ("dictionary", ctypes.c_void_p),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))), ("private_data", ctypes.c_void_p),
]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)), ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.c_void_p),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))), ("private_data", ctypes.c_void_p),
]
get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
get_pointer.restype = ctypes.c_void_p
get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def capsule_struct(capsule, name, kind):
    return ctypes.cast(get_pointer(capsule, name), ctypes.POINTER(kind)).contents


def read_strings(array, first, count):
    offsets = ctypes.cast(array.buffers[1], ctypes.POINTER(ctypes.c_int64))
    data = array.buffers[2]
    return [ctypes.string_at(data + offsets[i], offsets[i + 1] - offsets[i]).decode("utf-8", "surrogateescape")
            for i in range(first, first + count)]


def read_result(result):
    """The rows of a result: its array read straight from the capsule."""
    schema_capsule, array_capsule = result.__arrow_c_array__()
    schema = capsule_struct(schema_capsule, b"arrow_schema", ArrowSchema)
    array = capsule_struct(array_capsule, b"arrow_array", ArrowArray)
    assert array.length == len(result) and array.offset == 0
    valid = [True] * array.length
    if array.buffers[0]:
        bits = ctypes.string_at(array.buffers[0], (array.length + 7) // 8)
        valid = [bool(bits[i >> 3] >> (i & 7) & 1) for i in range(array.length)]
    assert array.null_count == valid.count(False)
    if schema.format == b"U":
        rows = read_strings(array, 0, array.length)
    else:
        assert schema.format == b"+L" and schema.children[0].contents.format == b"U"
        offsets = ctypes.cast(array.buffers[1], ctypes.POINTER(ctypes.c_int64))
        child = array.children[0].contents
        rows = [read_strings(child, offsets[i], offsets[i + 1] - offsets[i]) for i in range(array.length)]
    return [row if ok else None for row, ok in zip(rows, valid)]


class ArrowArrayStream(ctypes.Structure):
    pass


ArrowArrayStream._fields_ = [
    ("get_schema", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowSchema))),
    ("get_next", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray))),
    ("get_last_error", ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.POINTER(ArrowArrayStream))),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))), ("private_data", ctypes.c_void_p),
]


@pytest.mark.parametrize("output, format", [("text", b"U"), ("stems", b"+L")])
def test_the_stream_gives_the_array_once(output, format):
    result = stem_column(ROWS, output)
    capsule = result.__arrow_c_stream__()
    del result  # the stream holds the buffers
    stream = capsule_struct(capsule, b"arrow_array_stream", ArrowArrayStream)
    schema, first, end = ArrowSchema(), ArrowArray(), ArrowArray()
    assert stream.get_schema(ctypes.byref(stream), ctypes.byref(schema)) == 0
    assert schema.format == format
    schema.release(ctypes.byref(schema))
    assert stream.get_next(ctypes.byref(stream), ctypes.byref(first)) == 0
    assert first.length == len(ROWS) and first.null_count == ROWS.count(None)
    assert stream.get_next(ctypes.byref(stream), ctypes.byref(end)) == 0
    assert not end.release  # the end of the stream
    first.release(ctypes.byref(first))
    assert not first.release


# --- Python sequences ------------------------------------------------------

@pytest.mark.parametrize("output", ["text", "stems"])
@pytest.mark.parametrize("lower", [True, False])
@pytest.mark.parametrize("algorithm", ["english", "greek", "russian", "hindi"])
def test_rows_match_the_reference(output, lower, algorithm):
    result = stem_column(ROWS, output, algorithm=algorithm, lower=lower)
    assert read_result(result) == reference(ROWS, output, algorithm=algorithm, lower=lower)


@pytest.mark.parametrize("make", [tuple, iter, lambda rows: (r for r in rows), list])
def test_sequences_of_every_kind(make):
    assert read_result(stem_column(make(ROWS))) == reference(ROWS)


def mixed_rows(count, seed):
    """Rows of words from several scripts, with separators and marks between."""
    rng = random.Random(seed)
    alphabets = ["abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJ", "ΑΒΓΔΕΣσςάέ", "абвгдЁЖЗ", "नमस्ते", "İıßﬁǅ", "0123_"]
    between = [" ", "  ", ", ", "\t", "'", "’", "-", "\u0301", "!\n", "\u00a0"]
    rows = []
    for _ in range(count):
        row = []
        for _ in range(rng.randrange(0, 12)):
            alphabet = rng.choice(alphabets)
            row.append("".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 9))))
            row.append(rng.choice(between))
        rows.append(None if rng.random() < 0.05 else "".join(row))
    return rows


@pytest.mark.parametrize("output", ["text", "stems"])
def test_any_thread_count_gives_the_reference(output):
    rows = mixed_rows(40_000, seed=27)
    expected = reference(rows, output)
    for threads in (1, 2, 8):
        assert read_result(stem_column(rows, output, threads=threads)) == expected


@pytest.mark.parametrize("output, row", [
    # Each word grows by half when lower-cased, and so does the text.
    ("text", "İİİİ İİİİİİ İİ"),
    # More stems than a word in every three bytes.
    ("stems", "a b c d e f g h"),
])
def test_output_larger_than_the_column(output, row):
    rows = [f"{row} {i % 7}" for i in range(20_000)]
    assert read_result(stem_column(rows, output, threads=4)) == reference(rows, output)


@pytest.mark.parametrize("threads", [1, 4])
def test_memory_of_a_result_let_go_serves_the_next_cleanly(threads):
    """A result's memory, let go of, is used again: what it held must not show
    through, in the rows or in which of them are null."""
    first = [None if i % 3 == 0 else "Running " * (i % 5 + 1) for i in range(9000)]
    second = [None if i % 3 == 1 else "a" for i in range(9000)]
    stem_column(first, threads=threads)  # let go of at once
    assert read_result(stem_column(second, threads=threads)) == reference(second)


def test_lower_casing_is_str_lower_on_every_code_point():
    """Each character alone, after a cased letter before a capital sigma, and
    before one: the sigma's form hangs on the characters around it."""
    rows = [f"{c} A{c}Σ {c}Σ" for c in map(chr, range(0x110000)) if not "\ud800" <= c <= "\udfff"]
    assert read_result(stem_column(rows, "stems", threads=4)) == reference(rows, "stems")


def test_a_sequence_changed_meanwhile_gives_a_consistent_result():
    """Another thread reverses the list again and again: each call reads it in
    one order or the other, never a mix."""
    rows = mixed_rows(2_000, seed=5)
    expected = reference(rows)
    orders = (expected, expected[::-1])
    stop = threading.Event()

    def change():
        while not stop.is_set():
            rows.reverse()

    changer = threading.Thread(target=change)
    changer.start()
    try:
        for _ in range(20):
            assert read_result(stem_column(rows)) in orders
    finally:
        stop.set()
        changer.join()


def test_calls_from_several_threads_at_once():
    """Each call has its threads and tables of its own; on a free-threaded
    interpreter the calls run together."""
    rows = mixed_rows(5_000, seed=11)
    expected = reference(rows, "stems")
    results = [None] * 6

    def call(i):
        results[i] = stem_column(rows, "stems", threads=1 + i % 3)

    callers = [threading.Thread(target=call, args=(i,)) for i in range(len(results))]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join()
    # Read here, on one thread: ctypes itself is not safe to use from several at once.
    assert [read_result(result) for result in results] == [expected] * len(results)


class Shrinking:
    """A sequence whose iteration empties it."""

    def __init__(self, rows):
        self.rows = list(rows)

    def __iter__(self):
        while self.rows:
            yield self.rows.pop()


def test_a_sequence_that_changes_itself_is_read_once():
    assert read_result(stem_column(Shrinking(ROWS))) == reference(ROWS[::-1])


# --- errors -----------------------------------------------------------------

@pytest.mark.parametrize("source, kwargs, error, message", [
    ([1, "a"], {}, TypeError, r"stem_column\(\) takes str and None items, not int \(item 0\)"),
    ("text", {}, TypeError, r"stem_column\(\) takes a column of strings.*not str"),
    (b"text", {}, TypeError, r"stem_column\(\) takes a column of strings.*not bytes"),
    (5, {}, TypeError, r"stem_column\(\) takes a column of strings.*not int"),
    (ROWS, {"algorithm": "klingon"}, ValueError, r"^Stemming algorithm 'klingon' not found$"),
    (ROWS, {"algorithm": "ünglish"}, ValueError, r"^Stemming algorithm 'ünglish' not found$"),
    (ROWS, {"algorithm": b"english"}, TypeError, r"algorithm must be str, not bytes"),
    (ROWS, {"output": "words"}, ValueError, r"stem_column\(\) output must be 'text' or 'stems', not 'words'"),
    (ROWS, {"output": None}, ValueError, r"output must be 'text' or 'stems', not None"),
    (ROWS, {"threads": 0}, ValueError, r"stem_column\(\) threads must be at least 1, not 0"),
    (ROWS, {"threads": -(2**70)}, ValueError, r"threads must be at least 1"),
    (ROWS, {"threads": 2.0}, TypeError, r"threads must be int, not float"),
])
def test_errors(source, kwargs, error, message):
    with pytest.raises(error, match=message):
        stem_column(source, **kwargs)


def test_an_unknown_algorithm_is_refused_before_the_column_is_read():
    class Column:
        def __arrow_c_stream__(self, requested_schema=None):
            raise AssertionError("read")

    with pytest.raises(ValueError, match="not found"):
        stem_column(Column(), algorithm="klingon")


def test_the_arguments_are_positional_and_complete():
    with pytest.raises(TypeError, match="takes 5 arguments"):
        _columns.stem_column(ROWS, "english")


def test_many_threads_are_as_few_as_there_is_work():
    assert read_result(stem_column(ROWS, threads=2**40)) == reference(ROWS)


# --- Arrow input ---------------------------------------------------------------

@pytest.fixture
def pyarrow():
    return pytest.importorskip("pyarrow")


def arrow_layouts(pa):
    """(name, Arrow object, its rows as Python values)."""
    long_rows = [r if r is None else r + " and a tail long enough to leave the view" for r in ROWS]
    nulls = pa.array(ROWS * 3)
    cases = [
        ("string", pa.array(ROWS, pa.string()), ROWS),
        ("large_string", pa.array(ROWS, pa.large_string()), ROWS),
        ("string_view inline and out of line", pa.array(ROWS + long_rows, pa.string_view()), ROWS + long_rows),
        ("chunked, empty chunks too", pa.chunked_array([ROWS[:4], [], ROWS[4:]], pa.large_string()), ROWS),
        ("chunks of every type", pa.chunked_array([pa.array(ROWS, t) for t in (pa.string(),)]), ROWS),
        ("empty", pa.array([], pa.string()), []),
        ("only nulls", pa.array([None] * 11, pa.string()), [None] * 11),
    ]
    for start in (1, 3, 7, 9):
        cases.append((f"sliced at {start}, nulls at odd bits", nulls.slice(start, 19), (ROWS * 3)[start:start + 19]))
        views = pa.array((ROWS + long_rows) * 2, pa.string_view()).slice(start)
        cases.append((f"string_view sliced at {start}", views, ((ROWS + long_rows) * 2)[start:]))
    # A struct of one column: the struct's own nulls and offset over the child's.
    mask = pa.array([i % 5 == 2 for i in range(len(ROWS) * 3)])
    struct = pa.StructArray.from_arrays([nulls], names=["text"], mask=mask)
    struct_rows = [None if m else r for r, m in zip(ROWS * 3, mask.to_pylist())]
    cases.append(("struct of one column", struct, struct_rows))
    cases.append(("struct sliced", struct.slice(3, 20), struct_rows[3:23]))
    cases.append(("table of one column", pa.table({"text": pa.chunked_array([ROWS[:5], ROWS[5:]])}), ROWS))
    return cases


def test_every_arrow_layout_is_read(pyarrow):
    for name, column, rows in arrow_layouts(pyarrow):
        for output in ("text", "stems"):
            assert read_result(stem_column(column, output)) == reference(rows, output), (name, output)


def test_huge_and_empty_rows(pyarrow):
    rows = ["", "word " * 400_000 + "Runnings", "", None, "ΣΣΣ" * 100_000]
    column = pyarrow.array(rows, pyarrow.large_string())
    assert read_result(stem_column(column, threads=2)) == reference(rows)


def test_arrow_output_is_read_by_pyarrow(pyarrow):
    rows = mixed_rows(5_000, seed=3)
    for output, kind in (("text", pyarrow.large_string()), ("stems", pyarrow.large_list(pyarrow.large_string()))):
        result = stem_column(pyarrow.array(rows), output, threads=3)
        array = pyarrow.array(result)
        array.validate(full=True)
        assert array.type == kind
        assert array.to_pylist() == reference(rows, output)
        chunked = pyarrow.chunked_array(result)  # through __arrow_c_stream__
        assert chunked.num_chunks == 1 and chunked.chunk(0).equals(array)
        del result, chunked
        assert array.to_pylist() == reference(rows, output)  # the buffers outlive the result


@pytest.mark.parametrize("arrays, message", [
    (lambda pa: pa.array([1, 2]), "not Arrow format 'l'"),
    (lambda pa: pa.array([b"x"]), "not Arrow format 'z'"),
    (lambda pa: pa.array(["a", "b"]).dictionary_encode(), "dictionary-encoded"),
    (lambda pa: pa.StructArray.from_arrays([pa.array(["a"]), pa.array(["b"])], names=["x", "y"]),
     "takes a struct of one column, not of 2"),
    (lambda pa: pa.StructArray.from_arrays([pa.array([1])], names=["x"]), "not Arrow format 'l'"),
])
def test_arrow_columns_that_are_not_strings(pyarrow, arrays, message):
    with pytest.raises(TypeError, match=message):
        stem_column(arrays(pyarrow))


@pytest.mark.parametrize("data", [
    b"ok \xff\xfe bytes", b"\xc3", b"cut \xe2\x82", b"\xed\xa0\x80 surrogate", b"\xf4\x90\x80\x80 past",
    b"over\xc0\xaflong", b"Running\x80dogs", b"\xf0\x9f\x98",
])
def test_ill_formed_utf8_in_an_arrow_buffer(pyarrow, data):
    """Bytes that are no character lie between words, as U+FFFD would; the
    text keeps them as they were."""
    offsets = pyarrow.py_buffer(bytes(ctypes.c_int32(0)) + bytes(ctypes.c_int32(len(data))))
    column = pyarrow.Array.from_buffers(pyarrow.string(), 1, [None, offsets, pyarrow.py_buffer(data)])
    decoded = data.decode("utf-8", "replace")
    assert read_result(stem_column(column, "stems")) == reference([decoded], "stems")
    (text,) = read_result(stem_column(column))
    assert text.encode("utf-8", "surrogateescape").count(b"\xef\xbf\xbd") == 0
    assert len(text.encode("utf-8", "surrogateescape")) >= len(data) - 4 * len(words.find(decoded))


def test_a_consumer_takes_the_array_over(pyarrow):
    result = stem_column(ROWS)
    schema, array = result.__arrow_c_array__(requested_schema=None)
    imported = pyarrow.Array._import_from_c_capsule(schema, array)
    del schema, array, result
    assert imported.to_pylist() == reference(ROWS)


# --- Arrow arrays made by hand: malformed ones, and every release ----------------

SCHEMA_NAME, ARRAY_NAME = b"arrow_schema", b"arrow_array"
make_capsule = ctypes.pythonapi.PyCapsule_New
make_capsule.restype = ctypes.py_object
make_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
released = []


@ArrowSchema._fields_[7][1]
def release_schema(schema):
    schema.contents.release = type(schema.contents.release)()
    released.append("schema")


@ArrowArray._fields_[8][1]
def release_array(array):
    array.contents.release = type(array.contents.release)()
    released.append("array")


class HandMade:
    """An exporter of one array whose buffers are given as bytes (None for a
    null buffer), as any producer could hand them over."""

    def __init__(self, format, length, buffers, offset=0, null_count=0):
        self.kept = [None if b is None else ctypes.create_string_buffer(b, len(b) + 8) for b in buffers]
        self.pointers = (ctypes.c_void_p * len(buffers))(*[b and ctypes.addressof(b) for b in self.kept])
        self.schema = ArrowSchema(format=format, name=b"", flags=2, release=release_schema)
        self.array = ArrowArray(length=length, null_count=null_count, offset=offset, n_buffers=len(buffers),
                                buffers=self.pointers, release=release_array)

    def __arrow_c_array__(self, requested_schema=None):
        return (make_capsule(ctypes.addressof(self.schema), SCHEMA_NAME, None),
                make_capsule(ctypes.addressof(self.array), ARRAY_NAME, None))


def int32s(*values):
    return b"".join(v.to_bytes(4, "little", signed=True) for v in values)


def view(size, buffer=0, start=0, inline=b""):
    return int32s(size) + (inline.ljust(12, b"\0") if size <= 12 else b"pref" + int32s(buffer, start))


@pytest.mark.parametrize("column, rows", [
    (HandMade(b"u", 0, [None, None, None]), []),
    (HandMade(b"u", 2, [None, int32s(0, 4, 9), b"Cats dogs"]), ["Cats", " dogs"]),
    (HandMade(b"u", 2, [b"\x02", int32s(0, 4, 9), b"Cats dogs"], null_count=1), [None, " dogs"]),
    (HandMade(b"u", 2, [b"\x04", int32s(7, 0, 4, 9), b"Cats dogs"], offset=1, null_count=-1), [None, " dogs"]),
    (HandMade(b"vu", 2, [None, view(4, inline=b"Runs") + view(13, 0, 2), b"xxRunning dogs now",
                         (18).to_bytes(8, "little")]), ["Runs", "Running dogs "]),
])
def test_hand_made_arrays(column, rows):
    released.clear()
    assert read_result(stem_column(column)) == reference(rows)
    assert sorted(released) == ["array", "schema"]


@pytest.mark.parametrize("column, error, message", [
    (HandMade(b"u", 2, [None, int32s(0, 5, 3), b"hello"]), ValueError, "offsets or view lie outside"),
    (HandMade(b"u", 2, [None, int32s(0, 9, 5), b"hello"]), ValueError, "outside its data"),
    (HandMade(b"u", -1, [None, int32s(0), b""]), ValueError, "negative length"),
    (HandMade(b"u", 1, [None, int32s(0, 1)]), ValueError, "wrong number of buffers"),
    (HandMade(b"u", 1, [None, None, b"x"]), ValueError, "no offsets"),
    (HandMade(b"vu", 1, [None, view(20, 3, 0), b"x" * 30, (30).to_bytes(8, "little")]), ValueError, "outside"),
    (HandMade(b"vu", 1, [None, view(20, 0, 15), b"x" * 30, (30).to_bytes(8, "little")]), ValueError, "outside"),
    (HandMade(b"l", 1, [None, (5).to_bytes(8, "little")]), TypeError, "not Arrow format 'l'"),
    (HandMade(b"+s", 1, [None]), TypeError, "struct of one column, not of 0"),
])
def test_malformed_arrays_are_refused_and_released(column, error, message):
    released.clear()
    with pytest.raises(error, match=message):
        stem_column(column, threads=2)
    assert sorted(released) == ["array", "schema"]
