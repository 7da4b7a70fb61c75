"""Construction, re-initialisation, pickling refusal, GC support and
deallocation of Radikon.Radikon instances."""

import abc
import copy
import gc
import pickle
import sys
import weakref

import pytest

import Radikon

R = Radikon.Radikon

PICKLE_MSG = "self.cobj cannot be converted to a Python object for pickling"

CLASS_DOC = (
    "An instance of a stemming algorithm.\n"
    "\n"
    "    The algorithm has internal state, so must not be called concurrently.\n"
    "    ie, only a single thread should access the instance at any given time.\n"
    "\n"
    "    When creating a `Radikon` object, there is one required argument: the\n"
    "    name of the algorithm to use in the new stemmer.  A list of the valid\n"
    "    algorithm names may be obtained by calling the `algorithms()` function\n"
    "    in this module.  In addition, the appropriate stemming algorithm for a\n"
    "    given language may be obtained by using the 2 or 3 letter ISO 639\n"
    "    language codes.\n"
    "\n"
    "    A second optional argument to the constructor for `Radikon` is the size\n"
    "    of cache to use.  The cache implemented in this module is not terribly\n"
    "    efficient, but benchmarks show that it approximately doubles\n"
    "    performance for typical text processing operations, without too much\n"
    "    memory overhead.  The cache may be disabled by passing a size of 0.\n"
    "    The default size (10000 words) is probably appropriate in most\n"
    "    situations.  In pathological cases (for example, when no word is\n"
    "    presented to the stemming algorithm more than once, so the cache is\n"
    "    useless), the cache can severely damage performance.\n"
    "\n"
    '    The "benchmark.py" script supplied with the Tarnwick distribution can\n'
    "    be used to test the performance of the stemming algorithms with various\n"
    "    cache sizes.\n"
    "\n"
    "    "
)
INIT_DOC = (
    "Initialise a stemmer.\n"
    "\n"
    "        See the class documentation for details.\n"
    "\n"
    "        "
)


# --- name objects -----------------------------------------------------------

class EncodeRecorder:
    """Not a str: only its encode() method makes it a usable name."""

    def __init__(self, result, shown="recorder"):
        self.result = result
        self.shown = shown
        self.calls = []

    def encode(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result

    def __str__(self):
        return self.shown


class StrEncodesTo(str):
    """A str whose own encode() decides what the library sees."""

    target = b"english"

    def encode(self, *args, **kwargs):
        return self.target


class StrShownAs(StrEncodesTo):
    target = b"nosuch"

    def __str__(self):
        return "shown"


class StrOwnRmod(StrShownAs):
    """`%` lets a str subclass's reflected __rmod__ answer first."""

    def __rmod__(self, other):
        return "reflected"


class TupleName(tuple):
    """`%` treats a tuple as its argument list, not as one value."""

    def encode(self, *args):
        return b"nosuch"


class BytesSub(bytes):
    pass


class Sub(R):
    pass


class PicklableSub(R):
    """A subclass that takes pickling over by defining its own __reduce__."""

    def __reduce__(self):
        return (PicklableSub, ("english", self.maxCacheSize))


def without_handle():
    """An instance left without a handle by a re-initialisation that failed."""
    r = R("english", 5)
    with pytest.raises(KeyError):
        r.__init__("nosuch")
    return r


# --- the type -----------------------------------------------------------------

def test_type_identity_and_surface():
    assert R.__name__ == "Radikon"
    assert R.__qualname__ == "Radikon"
    assert R.__module__ == "Radikon"
    assert R.__bases__ == (object,)
    own = {name for name in vars(R) if not name.startswith("__")}
    assert own == {"_Radikon__purgeCache", "stemWord", "stemWords", "maxCacheSize"}
    assert "__reduce__" in vars(R) and "__setstate__" in vars(R)
    # The instance fields are internal: nothing exposes them as attributes.
    r = R("english")
    for field in ("cobj", "cache", "counter", "cache_limit"):
        assert not hasattr(r, field)


def test_docstrings():
    assert R.__doc__ == CLASS_DOC
    assert type(vars(R)["__init__"]).__name__ == "wrapper_descriptor"
    assert R.__init__.__doc__ == INIT_DOC
    assert R("english").__init__.__doc__ == INIT_DOC
    assert Sub.__init__.__doc__ == INIT_DOC
    assert R._Radikon__purgeCache.__doc__ is None


# --- construction -------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, limit", [
    (("english",), {}, 10000),
    (("english", 0), {}, 0),
    (("english",), {"maxCacheSize": -5}, -5),
    ((), {"algorithm": "english", "maxCacheSize": 3}, 3),
    (("english", 2**31 - 1), {}, 2**31 - 1),
    (("english", -2**31), {}, -2**31),
])
def test_construction_variants(args, kwargs, limit):
    r = R(*args, **kwargs)
    assert type(r) is R
    assert r.maxCacheSize == limit
    assert r.stemWord("generously") == "generous"


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "__init__() takes at least 1 positional argument (0 given)"),
    ((), {"maxCacheSize": 5}, "__init__() takes at least 1 positional argument (0 given)"),
    (("english", 5, 6), {}, "__init__() takes at most 2 positional arguments (3 given)"),
    # The count is decided before any keyword is looked at.
    (("english", 5, 6), {"algorithm": "x"},
     "__init__() takes at most 2 positional arguments (3 given)"),
])
def test_init_argument_count(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        R(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("name, word, stem", [
    ("english", "generously", "generous"),
    ("porter", "generously", "gener"),
    ("en", "generously", "generous"),
    ("eng", "generously", "generous"),
    ("de", "häuser", "haus"),
    ("english\0porter", "generously", "generous"),  # the library stops at NUL
    (StrEncodesTo("whatever"), "generously", "generous"),
    (EncodeRecorder(bytearray(b"porter")), "generously", "gener"),
    (EncodeRecorder(BytesSub(b"porter")), "generously", "gener"),
])
def test_accepted_names(name, word, stem):
    if isinstance(name, EncodeRecorder):
        name.calls.clear()
    r = R(name)
    assert r.stemWord(word) == stem
    if isinstance(name, EncodeRecorder):
        assert name.calls == [(("ascii",), {})]


@pytest.mark.parametrize("name, message", [
    ("nosuch", "Stemming algorithm 'nosuch' not found"),
    ("", "Stemming algorithm '' not found"),
    ("\0english", "Stemming algorithm '\0english' not found"),
    ("ENGLISH", "Stemming algorithm 'ENGLISH' not found"),
    # The message formats the name object itself, not what encode() made of it.
    (StrShownAs("english"), "Stemming algorithm 'shown' not found"),
    (StrOwnRmod("english"), "reflected"),
    (EncodeRecorder(b"nosuch", shown="custom"), "Stemming algorithm 'custom' not found"),
    (EncodeRecorder(bytearray()), "Stemming algorithm 'recorder' not found"),
    (TupleName(("inner",)), "Stemming algorithm 'inner' not found"),
])
def test_unknown_name_raises_key_error(name, message):
    with pytest.raises(KeyError) as info:
        R(name)
    assert type(info.value) is KeyError
    assert info.value.args == (message,)


@pytest.mark.parametrize("name", [b"porter", b"nosuch"])
def test_bytearray_name_is_held_only_while_it_is_read(name):
    encoded = bytearray(name)
    try:
        R(EncodeRecorder(encoded))
    except KeyError:
        pass
    encoded.append(0)  # BufferError if the call left an export behind


def test_unformattable_name_reports_formatting_error():
    # Two tuple items for one %s: building the message itself fails.
    with pytest.raises(TypeError, match="not all arguments converted"):
        R(TupleName(("a", "b")))


@pytest.mark.parametrize("name, exc, match", [
    (b"english", AttributeError, "'bytes' object has no attribute 'encode'"),
    (123, AttributeError, "'int' object has no attribute 'encode'"),
    (None, AttributeError, "'NoneType' object has no attribute 'encode'"),
    ("énglish", UnicodeEncodeError, "'ascii' codec can't encode"),
    (EncodeRecorder("english"), TypeError, None),
    (EncodeRecorder(None), TypeError, None),
    (EncodeRecorder(memoryview(b"english")), TypeError, None),
])
def test_rejected_names(name, exc, match):
    with pytest.raises(exc, match=match) as info:
        R(name)
    assert not isinstance(info.value, KeyError)


@pytest.mark.parametrize("limit, exc, message", [
    ("abc", TypeError, "an integer is required"),
    (2**31, OverflowError, "value too large to convert to int"),
])
@pytest.mark.parametrize("name", ["nosuch", b"english", 123, "énglish"])
def test_limit_converted_before_name(name, limit, exc, message):
    with pytest.raises(exc) as info:
        R(name, limit)
    assert str(info.value) == message
    recorder = EncodeRecorder(b"nosuch")
    with pytest.raises(exc):
        R(recorder, maxCacheSize=limit)
    assert recorder.calls == []


def test_failed_constructions_release_silently(monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    for args in [("nosuch",), (b"english",), ("english", "abc"), ("énglish",)]:
        for _ in range(50):
            with pytest.raises(Exception):
                R(*args)
    gc.collect()
    assert unraisable == []


# --- allocation and re-initialisation -------------------------------------------

def test_allocated_instance():
    r = R.__new__(R, "ignored", 5, extra=1)
    assert type(r) is R
    assert r.maxCacheSize == 0
    assert r.__init__("porter", 4) is None
    assert r.maxCacheSize == 4
    assert r.stemWord("generously") == "gener"
    del r  # releases the handle
    R.__new__(R)  # dropped at once, never had one


def test_reinit_installs_new_algorithm_and_fresh_state():
    r = R("english", 5)
    assert r.stemWord("generously") == "generous"
    running = r.stemWord("running")  # the same stem in both algorithms
    assert r.stemWord("".join(["run", "ning"])) is running
    r.__init__("porter", 7)
    assert r.maxCacheSize == 7
    # An empty cache: the old entries are not served, not even an equal stem.
    assert r.stemWord("generously") == "gener"
    assert r.stemWord("".join(["run", "ning"])) is not running
    r.__init__("english")
    assert r.maxCacheSize == 10000
    assert r.stemWord("generously") == "generous"


def test_reinit_reaches_walks_without_the_cache():
    # Nothing of the old algorithm may serve a walk after __init__, nor outlive a failed one.
    r = R("english", 0)
    assert r.stemWords(["generously"]) == ["generous"]
    r.__init__("porter", 0)
    assert r.stemWords(("generously",)) == ["gener"]
    with pytest.raises(KeyError):
        r.__init__("nosuch", 0)
    with pytest.raises(RuntimeError, match="no stemming algorithm"):
        r.stemWords(iter(["generously"]))


def test_reinit_during_a_walk_without_the_cache_reaches_the_next_walk():
    # A word whose encode initialises the instance again while a walk stems it: the walk may go
    # on with the algorithm it began with (a free-threaded build lends it a handle of its own)
    # or take the new one, but the next walk has the new one: a handle lent before __init__
    # must not come back as a spare.
    r = R("english", 0)

    class Reinit(str):
        def encode(self, *args):
            r.__init__("porter", 0)
            return str.encode(self, *args)

    assert r.stemWords(["generously", Reinit("generously"), "generously"]) in (
        ["generous"] * 3, ["generous", "gener", "gener"])
    assert r.stemWords(["generously"]) == ["gener"]


@pytest.mark.parametrize("args", [
    (), ("english", "abc"), ("english", 2**31), (b"english",), ("énglish",),
    (EncodeRecorder("english"),),
])
def test_init_failing_before_library_changes_nothing(args):
    r = R("english", 5)
    first = r.stemWord("running")
    with pytest.raises((TypeError, OverflowError, AttributeError, UnicodeEncodeError)):
        r.__init__(*args)
    assert r.maxCacheSize == 5
    assert r.stemWord("running") is first  # cache kept
    assert r.stemWord("generously") == "generous"  # handle kept


def test_init_failing_in_library_keeps_cache_clock_and_limit(python):
    # Left without a handle, the instance can only serve hits; a probing miss
    # must be refused before the library is reached, so this runs apart.
    python("""
        import Radikon
        R = Radikon.Radikon

        def fresh(word):
            return "".join(list(word))

        r = R("english", 5)
        last = {w: r.stemWord(fresh(w)) for w in ["aa", "bb", "cc", "dd"]}  # ticks 0-3
        try:
            r.__init__("nosuch", 9)
        except KeyError:
            pass
        else:
            raise AssertionError("no KeyError")
        assert r.maxCacheSize == 5
        assert r.stemWord(fresh("aa")) is last["aa"]  # the entries are kept: tick 4

        # So is the clock: at limit 4 (keep window 3) the purge keeps the stamps
        # above 5 - 3. Probed with the limit lifted, a miss is refused.
        r.maxCacheSize = 4
        r.maxCacheSize = 2**31 - 1
        held = set()
        for word, stem in last.items():
            try:
                if r.stemWord(fresh(word)) is stem:
                    held.add(word)
            except RuntimeError:
                pass
        assert held == {"aa", "dd"}, held

        # A later successful __init__ makes it whole again.
        r.__init__("porter")
        assert r.stemWord("generously") == "gener"
    """)


@pytest.mark.rss
@pytest.mark.parametrize("mode", ["reinit-same", "reinit-unknown", "new-and-drop"])
def test_handles_are_not_leaked(mode, python):
    # One leaked handle of the english stemmer costs about 170 bytes, so
    # 10**5 leaks would show as well over 10 MB.
    out = python(f"""
        import os
        import Radikon

        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        mode = {mode!r}
        r = Radikon.Radikon("english")

        def step():
            if mode == "new-and-drop":
                Radikon.Radikon("english")
                return
            r.__init__("english")
            try:
                r.__init__("english" if mode == "reinit-same" else "nosuch")
            except KeyError:
                pass

        for _ in range(2000):
            step()
        before = rss()
        for _ in range(100_000):
            step()
        print(rss() - before)
    """)
    assert int(out) < 4 * 2**20


# --- pickling and copying -------------------------------------------------------

@pytest.mark.parametrize("attempt", [
    *[pytest.param(lambda r, p=p: pickle.dumps(r, protocol=p), id=f"pickle-{p}")
      for p in range(pickle.HIGHEST_PROTOCOL + 1)],
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
    pytest.param(lambda r: r.__reduce__(), id="reduce"),
    pytest.param(lambda r: r.__reduce_ex__(2), id="reduce_ex"),
    pytest.param(lambda r: r.__setstate__(None), id="setstate"),
    pytest.param(lambda r: r.__setstate__(state={"x": 1}), id="setstate-kw"),
])
@pytest.mark.parametrize("make", [lambda: R("english"), lambda: Sub("english"),
                                  lambda: R.__new__(R)], ids=["base", "sub", "allocated"])
def test_pickling_and_copying_refused(attempt, make):
    with pytest.raises(TypeError) as info:
        attempt(make())
    assert str(info.value) == PICKLE_MSG


@pytest.mark.parametrize("call, message", [
    (lambda r: r.__reduce__(1), "__reduce__() takes exactly 0 positional arguments (1 given)"),
    (lambda r: r.__reduce__(x=1), "__reduce__() got an unexpected keyword argument 'x'"),
    (lambda r: r.__setstate__(), "__setstate__() takes exactly 1 positional argument (0 given)"),
    (lambda r: r.__setstate__(1, 2),
     "__setstate__() takes exactly 1 positional argument (2 given)"),
])
def test_pickling_method_arguments(call, message):
    with pytest.raises(TypeError) as info:
        call(R("english"))
    assert str(info.value) == message


def test_subclass_can_take_pickling_over():
    clone = pickle.loads(pickle.dumps(PicklableSub("english", 7)))
    assert type(clone) is PicklableSub
    assert clone.maxCacheSize == 7
    assert clone.stemWord("generously") == "generous"


# --- attributes and subclassing ------------------------------------------------------

def test_instances_take_no_new_attributes_and_no_weakrefs():
    r = R("english")
    with pytest.raises(AttributeError):
        r.extra = 1
    with pytest.raises(AttributeError):
        r.stemWord = len
    assert not hasattr(r, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(r)


@pytest.mark.parametrize("mutate", [
    lambda: setattr(R, "extra", 1),
    lambda: setattr(R, "stemWord", len),
    lambda: delattr(R, "stemWord"),
    lambda: setattr(R, "maxCacheSize", 1),
])
def test_class_is_immutable(mutate):
    with pytest.raises(TypeError):
        mutate()
    assert "extra" not in vars(R) and "stemWord" in vars(R)


def test_subclass_instances():
    s = Sub("english", 3)
    assert isinstance(s, R)
    assert s.stemWord("generously") == "generous"
    assert s.maxCacheSize == 3
    s.extra = 1
    assert s.__dict__ == {"extra": 1}
    ref = weakref.ref(s)
    assert ref() is s


def test_abstract_subclass_is_refused():
    class Abstract(R, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def needed(self):
            pass

    with pytest.raises(TypeError, match="abstract"):
        Abstract("english")


# --- garbage collection ----------------------------------------------------------

class Marker:
    pass


def test_instances_are_tracked():
    assert gc.is_tracked(R("english"))
    assert gc.is_tracked(R.__new__(R))


def test_cycle_through_cache_key_is_collected():
    # A byte word (a bytes subclass with a __dict__) that points back at the
    # stemmer that cached it must not keep either alive.
    class Key(bytes):
        pass

    def build(marker):
        r = R("english")
        key = Key(b"running")
        key.owner = r
        key.marker = marker
        assert r.stemWord(key) == b"run"

    marker = Marker()
    alive = weakref.ref(marker)
    build(marker)
    del marker
    gc.collect()
    assert alive() is None


def test_cycle_through_subclass_dict_is_collected():
    s = Sub("english")
    s.me = s
    s.stemWord("running")
    alive = weakref.ref(s)
    del s
    gc.collect()
    assert alive() is None


# --- deallocation and pending exceptions -----------------------------------------------

STATES = [
    pytest.param(lambda: R("english"), id="ready"),
    pytest.param(lambda: R.__new__(R), id="allocated"),
    pytest.param(without_handle, id="without-handle"),
    pytest.param(lambda: Sub("english"), id="subclass"),
]


@pytest.mark.parametrize("make", STATES)
def test_dealloc_during_unwinding_keeps_exception(make):
    def fail():
        obj = make()  # noqa: F841  (its last reference dies while unwinding)
        raise ValueError("boom")

    with pytest.raises(ValueError) as info:
        fail()
    assert info.value.args == ("boom",)
    assert info.value.__context__ is None


@pytest.mark.parametrize("make", STATES)
def test_dealloc_inside_except_keeps_exc_info(make):
    try:
        raise ValueError("handled")
    except ValueError:
        before = sys.exc_info()
        obj = make()
        del obj
        after = sys.exc_info()
    assert after[0] is before[0] and after[1] is before[1] and after[2] is before[2]
