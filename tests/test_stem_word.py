"""stemWord: word kinds, results, errors and instances without a handle."""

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
MODE_IDS = ["cache-on", "cache-off", "negative"]
CACHE_MODES = pytest.mark.parametrize("limit", [ON, OFF, -1], ids=MODE_IDS)
# For calls that must leave the cache alone: limit 10 is small enough to
# watch a purge.
FAILURE_MODES = pytest.mark.parametrize("limit", [10, OFF, -1], ids=MODE_IDS)

INT_MAX = 2**31 - 1

# Words the english stemmer leaves alone, with stems of two or more
# characters: every miss makes a new str, so a result that `is` an earlier one
# came out of the cache.
PRIMED = [f"w{i}" for i in range(9)]


def fresh(word):
    """An equal str that is a new object, so that a result's identity can only
    come from the cache."""
    return "".join(list(word))


def primed(limit):
    """A stemmer that has stemmed the nine PRIMED words in turn, with the strs
    they gave. With caching on (limit 10, keep window 8) it is one miss short
    of a purge."""
    r = R("english", limit)
    return r, {w: r.stemWord(fresh(w)) for w in PRIMED}


def assert_untouched(r, last):
    """Checks that since priming nothing has ticked the clock or entered,
    restamped or dropped an entry.

    With caching on, the next miss purges down to the entries of the last
    seven ticks: the newest six primed words and its own. Then, at one more
    than that as the limit, any other entry would make the setter purge again.
    With caching off the cache stays empty. Either way the probing runs with
    the limit lifted, so that probing misses cannot purge.
    """
    expected = set()
    if r.maxCacheSize > 0:
        last = {**last, "zz": r.stemWord(fresh("zz"))}
        expected = {*PRIMED[3:], "zz"}
        r.maxCacheSize = len(expected) + 1
    r.maxCacheSize = INT_MAX
    assert {w for w, stem in last.items() if r.stemWord(fresh(w)) is stem} == expected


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


class HashedBytearray(bytearray):
    """A bytearray that the cache can take."""

    def __hash__(self):
        return hash(bytes(self))


class MissingBytearray(bytearray):
    """A bytearray whose hash says that its lookup misses, as a mapping's would."""

    def __hash__(self):
        raise KeyError(bytes(self))


@pytest.mark.parametrize("make, word, outcome", [
    (lambda: R("english", OFF), bytearray(b"running"), b"run"),
    (lambda: R("english", OFF), bytearray(b"\xff"), UnicodeDecodeError),
    (lambda: R.__new__(R), bytearray(b"running"), RuntimeError),
    (lambda: R("english", ON), HashedBytearray(b"running"), b"run"),
    (lambda: R("english", ON), HashedBytearray(b"\xff"), UnicodeDecodeError),
    (lambda: R("english", ON), MissingBytearray(b"running"), b"run"),
    (lambda: R("english", ON), MissingBytearray(b"\xff"), UnicodeDecodeError),
])
def test_bytearray_word_is_held_only_during_the_call(make, word, outcome):
    # A call holds the word's memory (a buffer export) while it reads it and
    # gives it back however it ends: the word can be resized again afterwards.
    r = make()
    for _ in range(2):  # with the cache on, a miss and then a hit (or a second miss)
        if isinstance(outcome, bytes):
            assert r.stemWord(word) == outcome
            assert r.stemWords([word, bytes(word)]) == [outcome, outcome]
        else:
            with pytest.raises(outcome):
                r.stemWord(word)
        word.append(ord("s"))
        del word[-1]


@pytest.mark.parametrize("word", [bytearray(b"running"), ["running"]])
def test_unhashable_word_with_cache_on(word):
    r, last = primed(10)
    with pytest.raises(TypeError, match="unhashable type") as info:
        r.stemWord(word)
    assert not isinstance(info.value.__context__, KeyError)
    assert_untouched(r, last)


@pytest.mark.parametrize("word, tname", [(5, "int"), (None, "NoneType"), (5.0, "float"),
                                        (memoryview(b"running"), "memoryview")])
@FAILURE_MODES
def test_word_of_other_type(word, tname, limit):
    r, last = primed(limit)
    with pytest.raises(TypeError, match=f"expected bytes, {tname} found") as info:
        r.stemWord(word)
    if limit > 0:
        # Raised while the miss was handled.
        assert type(info.value.__context__) is KeyError
    assert_untouched(r, last)  # nothing cached, the clock did not move


@pytest.mark.parametrize("word", ["\ud800", "run\udfffning"])
@FAILURE_MODES
def test_lone_surrogate(word, limit):
    r, last = primed(limit)
    with pytest.raises(UnicodeEncodeError):
        r.stemWord(word)
    assert_untouched(r, last)


@pytest.mark.parametrize("word", [b"\xff", b"\xffrunning", b"caf\xe9"])
@FAILURE_MODES
def test_stem_that_is_not_utf8(word, limit):
    r, last = primed(limit)
    for _ in range(2):  # never cached, so it fails every time
        with pytest.raises(UnicodeDecodeError):
            r.stemWord(word)
    assert_untouched(r, last)


def test_text_and_bytes_share_an_entry():
    # At limit 2 (keep window 1) the setter would empty the cache if the two
    # kinds of word had made two entries.
    r = R("english")
    text = r.stemWord(fresh("häuser"))  # english keeps the word as it is
    assert r.stemWord("häuser".encode()) == "häuser".encode()
    r.maxCacheSize = 2
    assert r.stemWord(fresh("häuser")) is text

    r = R("english")
    assert r.stemWord(b"running") == b"run"
    first = r.stemWord(fresh("running"))
    assert type(first) is str and first == "run"
    assert r.stemWord(fresh("running")) is first
    r.maxCacheSize = 2
    assert r.stemWord(fresh("running")) is first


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
    r, last = primed(10)
    with pytest.raises(TypeError) as info:
        call(r)
    assert str(info.value) == message
    assert_untouched(r, last)


def test_docstring():
    assert R.stemWord.__doc__ == STEMWORD_DOC


# --- instances without an algorithm handle -------------------------------------
# A stemmer without a handle must refuse before the library is reached; if it
# does not, the library dereferences a null pointer, so these run apart.

NO_HANDLE_PRELUDE = f"""
    import Radikon
    R = Radikon.Radikon
    NO_HANDLE_MSG = {NO_HANDLE_MSG!r}
    PRIMED = [f"w{{i}}" for i in range(8)] + ["running"]

    def fresh(word):
        return "".join(list(word))

    def refused(call, exc=RuntimeError):
        try:
            call()
        except exc as e:
            return str(e)
        raise AssertionError("not refused")

    def without_handle():
        # Limit 10, the nine PRIMED words stemmed in turn, then a failed
        # re-initialisation, which keeps the cache and the clock.
        r = R("english", 10)
        last = {{w: r.stemWord(fresh(w)) for w in PRIMED}}
        try:
            r.__init__("nosuch")
        except KeyError:
            return r, last
        raise AssertionError("no KeyError")

    def held(r, last):
        # The words of last whose entries are still served. Without a handle a
        # probing miss is refused; the lifted limit keeps the probing from purging.
        r.maxCacheSize = 2**31 - 1
        found = set()
        for word, stem in last.items():
            try:
                if r.stemWord(fresh(word)) is stem:
                    found.add(word)
            except RuntimeError:
                pass
        return found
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
        r, last = without_handle()
        for word in ["jumping", b"jumping"]:
            assert refused(lambda: r.stemWord(word)) == NO_HANDLE_MSG
        # A refused miss enters nothing and leaves the clock alone: at limit 9
        # (keep window 7) the purge keeps the entries of the last six ticks,
        # and at limit 7 no further purge follows.
        r.maxCacheSize = 9
        r.maxCacheSize = 7
        assert held(r, last) == set(PRIMED[3:])
        assert r.stemWord(fresh("running")) is last["running"]
        assert r.stemWord(b"running") == b"run"
        # The cache lookup comes before the library would be needed.
        assert "unhashable" in refused(lambda: r.stemWord(bytearray(b"x")), TypeError)

        for limit in [0, -3]:
            r, _ = without_handle()
            r.maxCacheSize = limit
            assert refused(lambda: r.stemWord("running")) == NO_HANDLE_MSG
    """)


def test_allocated_instance_survives_every_operation(python):
    # Nothing was ever set up here: whatever each step does, it must end in a
    # result or a Python exception.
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
        # Still no handle, and nothing cached to serve.
        assert r.maxCacheSize == 0
        r.maxCacheSize = 5
        assert refused(lambda: r.stemWord("running")) == NO_HANDLE_MSG
        assert refused(lambda: r.stemWord(b"running")) == NO_HANDLE_MSG
    """)


@pytest.mark.skipif(
    "int(next(l for l in open('/proc/meminfo') if l.startswith('MemAvailable')).split()[1])"
    " < 6 * 2**20",
    reason="needs more than 6 GB of free memory")
@pytest.mark.skipif("sys.maxsize < 2**31", reason="where Py_ssize_t has 32 bits, every length fits an int")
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


class FailingEncode(str):
    def encode(self, *args):
        raise LookupError("no codec for this word")


@pytest.mark.parametrize("limit", [10000, 0])
def test_str_subclass_encode_error_propagates(limit):
    stemmer = Radikon.Radikon("english", limit)
    with pytest.raises(LookupError, match="^no codec for this word$") as info:
        stemmer.stemWord(FailingEncode("running"))
    assert type(info.value) is LookupError
    assert stemmer.stemWord("running") == "run"
