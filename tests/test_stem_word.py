"""stemWord: word kinds, results, errors and instances without a handle."""

import gc

import pytest

import Radikon

R = Radikon.Radikon

NO_HANDLE_MSG = "Radikon object has no stemming algorithm: __init__ was not called or failed"

STEMWORD_DOC = (
    "Stem a word.\n"
    "\n"
    "        This takes a single argument, ``word``, which should either be a UTF-8\n"
    "        encoded string, or a unicode object.\n"
    "\n"
    "        The result is the stemmed form of the word.  If the word supplied\n"
    "        was a unicode object, the result will be a unicode object: if the\n"
    "        word supplied was a string, the result will be a UTF-8 encoded\n"
    "        string.\n"
    "\n"
    "        "
)

ON, OFF = 10000, 0
CACHE_MODES = pytest.mark.parametrize("limit", [ON, OFF, -1], ids=["cache-on", "cache-off", "negative"])


def state(r):
    """The cache dict and the use clock, as the garbage collector sees them."""
    refs = gc.get_referents(r)
    return refs[-2], refs[-1]


def snapshot(r):
    cache, counter = state(r)
    return {k: list(v) for k, v in cache.items()}, counter


class StrSub(str):
    pass


class StrEncodesAs(str):
    calls = []

    def encode(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return b"jumping"


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("alg, word, stem", [
    ("english", "running", "run"),
    ("english", "generously", "generous"),
    ("porter", "generously", "gener"),
    ("german", "häuser", "haus"),
    ("russian", "бакалееву", "бакалеев"),
    ("greek", "άγγλων", "αγγλ"),
    ("turkish", "adamlarsınız", "adam"),
    ("english", "foo\0running", "foo\0run"),  # NUL is part of the word
    ("english", "", ""),
])
@CACHE_MODES
def test_stem_in_callers_kind(alg, word, stem, limit):
    r = R(alg, limit)
    for _ in range(2):  # miss then hit with the cache on
        got = r.stemWord(word)
        assert type(got) is str and got == stem
        got = r.stemWord(word.encode())
        assert type(got) is bytes and got == stem.encode()


@pytest.mark.parametrize("word, expected", [
    (StrSub("running"), "run"),
    (StrEncodesAs("running"), "jump"),  # the word's own encode() is used
    (BytesSub(b"running"), b"run"),
], ids=["str-sub", "str-sub-encode", "bytes-sub"])
@CACHE_MODES
def test_subclass_words_give_plain_results(word, expected, limit):
    r = R("english", limit)
    StrEncodesAs.calls.clear()
    for _ in range(2):
        got = r.stemWord(word)
        assert type(got) is type(expected) and got == expected
    if type(word) is StrEncodesAs:
        assert StrEncodesAs.calls == [(("utf-8",), {})] * 2


@pytest.mark.parametrize("word", [bytearray(b"running"), bytearray()])
@pytest.mark.parametrize("limit", [OFF, -1])
def test_bytearray_with_cache_off(word, limit):
    got = R("english", limit).stemWord(word)
    assert type(got) is bytes and got == (b"run" if word else b"")


@pytest.mark.parametrize("word", [bytearray(b"running"), ["running"]])
def test_unhashable_word_with_cache_on(word):
    r = R("english")
    r.stemWord("jumping")
    before = snapshot(r)
    with pytest.raises(TypeError, match="unhashable type") as info:
        r.stemWord(word)
    assert not isinstance(info.value.__context__, KeyError)
    assert snapshot(r) == before


@pytest.mark.parametrize("word, tname", [(5, "int"), (None, "NoneType"), (5.0, "float"),
                                        (memoryview(b"running"), "memoryview")])
@CACHE_MODES
def test_word_of_other_type(word, tname, limit):
    r = R("english", limit)
    r.stemWord("jumping")
    before = snapshot(r)
    with pytest.raises(TypeError, match=f"expected bytes, {tname} found") as info:
        r.stemWord(word)
    if limit > 0:
        # Raised while the miss was handled.
        assert type(info.value.__context__) is KeyError
    assert snapshot(r) == before  # nothing cached, the clock did not move


@pytest.mark.parametrize("word", ["\ud800", "run\udfffning"])
@CACHE_MODES
def test_lone_surrogate(word, limit):
    r = R("english", limit)
    r.stemWord("jumping")
    before = snapshot(r)
    with pytest.raises(UnicodeEncodeError):
        r.stemWord(word)
    assert snapshot(r) == before


@pytest.mark.parametrize("word", [b"\xff", b"\xffrunning", b"caf\xe9"])
@CACHE_MODES
def test_stem_that_is_not_utf8(word, limit):
    r = R("english", limit)
    r.stemWord("jumping")
    before = snapshot(r)
    for _ in range(2):  # never cached, so it fails every time
        with pytest.raises(UnicodeDecodeError):
            r.stemWord(word)
    assert snapshot(r) == before


def test_text_and_bytes_share_an_entry():
    r = R("english")
    text = r.stemWord("häuser")  # english keeps the word as it is
    assert r.stemWord("häuser".encode()) == "häuser".encode()
    cache, counter = state(r)
    assert list(cache) == ["häuser".encode()] and counter == 2
    assert r.stemWord("häuser") is text

    r = R("english")
    assert r.stemWord(b"running") == b"run"
    first = r.stemWord("running")
    assert type(first) is str and first == "run"
    assert r.stemWord("running") is first
    assert len(state(r)[0]) == 1 and state(r)[1] == 3


def test_result_identity():
    r = R("english")
    text = r.stemWord("running")
    assert r.stemWord("running") is text
    assert r.stemWord(StrSub("running")) is text
    a, b = r.stemWord(b"running"), r.stemWord(b"running")
    assert a == b == b"run" and a is not b

    off = R("english", 0)
    assert off.stemWord("running") is not off.stemWord("running")


@pytest.mark.parametrize("call, expected", [
    (lambda r: r.stemWord(word="running"), "run"),
    (lambda r: R.stemWord(r, "running"), "run"),
    (lambda r: R.stemWord(r, word=b"running"), b"run"),
])
def test_calling_forms(call, expected):
    assert call(R("english")) == expected


@pytest.mark.parametrize("call, message", [
    (lambda r: r.stemWord(), "stemWord() takes exactly 1 positional argument (0 given)"),
    (lambda r: r.stemWord("a", "b"), "stemWord() takes exactly 1 positional argument (2 given)"),
    (lambda r: r.stemWord(words="a"), "stemWord() got an unexpected keyword argument 'words'"),
])
def test_argument_errors(call, message):
    r = R("english")
    with pytest.raises(TypeError) as info:
        call(r)
    assert str(info.value) == message
    assert snapshot(r) == ({}, 0)


def test_docstring():
    assert R.stemWord.__doc__ == STEMWORD_DOC


# --- instances without an algorithm handle -------------------------------------
# A stemmer without a handle must refuse before the library is reached; if it
# does not, the library dereferences a null pointer, so these run apart.

NO_HANDLE_PRELUDE = f"""
    import gc
    import Radikon
    R = Radikon.Radikon
    NO_HANDLE_MSG = {NO_HANDLE_MSG!r}

    def state(r):
        refs = gc.get_referents(r)
        return refs[-2], refs[-1]

    def snapshot(r):
        cache, counter = state(r)
        return {{k: list(v) for k, v in cache.items()}}, counter

    def refused(call, exc=RuntimeError):
        try:
            call()
        except exc as e:
            return str(e)
        raise AssertionError("not refused")

    def without_handle(limit=5):
        r = R("english", limit)
        hit = r.stemWord("running")
        try:
            r.__init__("nosuch")
        except KeyError:
            return r, hit
        raise AssertionError("no KeyError")
"""


def test_allocated_instance_refuses_to_stem(python):
    python(NO_HANDLE_PRELUDE, """
        r = R.__new__(R)  # limit 0: the direct path
        for word in ["running", b"running", bytearray(b"running"), "", b""]:
            assert refused(lambda: r.stemWord(word)) == NO_HANDLE_MSG
            assert refused(lambda: r.stemWords([word])) == NO_HANDLE_MSG
    """)


def test_without_handle_serves_cached_stems_only(python):
    python(NO_HANDLE_PRELUDE, """
        r, hit = without_handle()
        assert r.stemWord("running") is hit
        assert r.stemWord(b"running") == b"run"
        before = snapshot(r)
        for word in ["jumping", b"jumping"]:
            assert refused(lambda: r.stemWord(word)) == NO_HANDLE_MSG
        assert snapshot(r) == before  # a refused miss caches nothing
        # The cache lookup comes before the library would be needed.
        assert "unhashable" in refused(lambda: r.stemWord(bytearray(b"x")), TypeError)

        for limit in [0, -3]:
            r, _ = without_handle()
            r.maxCacheSize = limit
            assert refused(lambda: r.stemWord("running")) == NO_HANDLE_MSG
    """)


def test_allocated_instance_survives_every_operation(python):
    # cache and clock are still None here: whatever each step does, it must
    # end in a result or a Python exception.
    python(NO_HANDLE_PRELUDE, """
        r = R.__new__(R)
        steps = [
            lambda: r.stemWord("running"),
            lambda: r.stemWords(["running"]),
            lambda: r._Radikon__purgeCache(),
            lambda: setattr(r, "maxCacheSize", 5),
            lambda: r.stemWord("running"),
            lambda: r.stemWord(b"running"),
            lambda: r._Radikon__purgeCache(),
            lambda: setattr(r, "maxCacheSize", -5),
            lambda: r.stemWord("running"),
            lambda: setattr(r, "maxCacheSize", 0),
        ]
        for step in steps:
            try:
                step()
            except Exception:
                pass
        # Setting 0 gave it an empty cache and a clock of 0; still no handle.
        assert r.maxCacheSize == 0
        assert state(r) == ({}, 0)
        r.maxCacheSize = 5
        assert refused(lambda: r.stemWord("running")) == NO_HANDLE_MSG
        assert state(r) == ({}, 0)
    """)


@pytest.mark.skipif(
    "int(next(l for l in open('/proc/meminfo') if l.startswith('MemAvailable')).split()[1])"
    " < 6 * 2**20",
    reason="needs more than 6 GB of free memory")
def test_word_too_long_for_the_library(python):
    # Its length does not fit the library's int; passed on, it would turn
    # negative. bytes(n) comes from calloc, so the 2 GiB are never touched.
    # os._exit skips freeing it: the debug allocator would overwrite it all.
    python("""
        import os
        import Radikon
        word = bytes(2**31)
        try:
            Radikon.Radikon("english", 0).stemWord(word)
        except OverflowError:
            os._exit(0)
        raise AssertionError("no OverflowError")
    """)
