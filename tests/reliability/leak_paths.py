"""Every success and error path of every callable of Radikon, as a step that
can be repeated, and a driver that repeats each one and measures what stays
behind.

Run as a script it takes ``--iterations N`` (and ``--warmup``, ``--only``),
prints one JSON object per path on stdout as it finishes: the growth of the
interpreter's allocated blocks and of the process's resident set over the N
steps, both measured after a full collection. test_leaks.py runs it and judges
the figures; a crash names the path through the "start" line printed before it.

A path is registered with ``@path(name)`` on a function that sets up its state
and returns the step. A step that should raise checks the exception type
itself, so that a path which stops raising fails loudly instead of measuring
something else.
"""

import argparse
import copy
import gc
import itertools
import json
import os
import pickle
import sys
import time
import warnings

import Radikon

R = Radikon.Radikon
PATHS = {}
INT_MAX = 2**31 - 1


def path(name):
    def register(factory):
        assert name not in PATHS, name
        PATHS[name] = factory
        return factory

    return register


def raises(expected, function, *args, **kwargs):
    try:
        function(*args, **kwargs)
    except expected:
        return
    except BaseException as error:
        raise AssertionError(f"expected {expected.__name__}, got {error!r}") from error
    raise AssertionError(f"expected {expected.__name__}, nothing raised")


def fresh_words(prefix):
    """A new word per step, so that every step misses the cache."""
    counter = itertools.count()
    return lambda: f"{prefix}{next(counter)}ing"


# --- odd argument objects ----------------------------------------------------


class Boom(Exception):
    pass


class IntRaises:
    def __int__(self):
        raise Boom


class IntReturnsFloat:
    def __int__(self):
        return float(id(self) % 1000) + 0.5  # a new object on every call


class IntSub(int):
    pass


class IntReturnsIntSub:
    def __int__(self):
        return IntSub(7)


class OnlyIndex:
    def __index__(self):
        return 5


class EncodeRaises(str):
    def encode(self, *args):
        raise Boom


class EncodeReturnsInt(str):
    def encode(self, *args):
        return 42


class EncodeReturnsBytearray(str):
    def encode(self, *args):
        return bytearray(str.encode(self, *args))


class EqRaises(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom


class PlainStrSub(str):
    pass


class PlainBytesSub(bytes):
    pass


class KeyErrorSub(KeyError):
    pass


class StopSub(StopIteration):
    pass


def generator(words, error=None):
    yield from words
    if error is not None:
        raise error


class Iterator:
    """Yields `words`, then raises `end` (an instance of a StopIteration subclass, say)."""

    def __init__(self, words, end):
        self.words = iter(words)
        self.end = end

    def __iter__(self):
        return self

    def __next__(self):
        for word in self.words:
            return word
        raise self.end


class ListSub(list):
    pass


class PythonStemWord(R):
    def stemWord(self, word):
        return R.stemWord(self, word).upper()


class StemWordRaises(R):
    def stemWord(self, word):
        raise Boom


class PurgeRaises(R):
    def _Radikon__purgeCache(self):
        raise Boom


class Cyclic(R):
    pass


def stemmer(limit=10000, algorithm="english"):
    return R(algorithm, limit)


def without_handle(limit=0):
    """An instance whose __init__ never ran, optionally with caching on."""
    instance = R.__new__(R)
    if limit:
        instance.maxCacheSize = 0  # gives it an empty cache and a clock
        instance.maxCacheSize = limit
    return instance


# --- module functions --------------------------------------------------------


@path("algorithms()")
def _():
    return Radikon.algorithms


@path("algorithms(aliases=True)")
def _():
    return lambda: Radikon.algorithms(aliases=True)


@path("algorithms: too many arguments")
def _():
    return lambda: raises(TypeError, Radikon.algorithms, True, False)


@path("algorithms: unexpected keyword")
def _():
    return lambda: raises(TypeError, Radikon.algorithms, word=True)


@path("algorithms: multiple values")
def _():
    return lambda: raises(TypeError, Radikon.algorithms, True, aliases=False)


@path("algorithms: keyword whose __eq__ raises")
def _():
    kwargs = {EqRaises("aliases"): True}
    return lambda: raises(Boom, lambda: Radikon.algorithms(**kwargs))


@path("version()")
def _():
    return Radikon.version


@path("version: positional argument")
def _():
    return lambda: raises(TypeError, Radikon.version, 1)


@path("version: keyword argument")
def _():
    return lambda: raises(TypeError, Radikon.version, word=1)


# --- construction, re-initialisation, deallocation ---------------------------


@path("Radikon(name) and dealloc")
def _():
    return lambda: R("english")


@path("Radikon(algorithm=, maxCacheSize=) and dealloc")
def _():
    return lambda: R(algorithm="porter", maxCacheSize=0)


@path("Radikon(alias) and dealloc")
def _():
    return lambda: R("en")


@path("Radikon(name with embedded NUL) and dealloc")
def _():
    return lambda: R("english\0ignored")


@path("Radikon(encode returns bytearray) and dealloc")
def _():
    name = EncodeReturnsBytearray("english")
    return lambda: R(name)


@path("Radikon(maxCacheSize=float) and dealloc")
def _():
    return lambda: R("english", 123456.7)  # its int is a new object on every call


@path("Radikon(maxCacheSize=__int__ gives int subclass), warning ignored")
def _():
    value = IntReturnsIntSub()

    def step():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            R("english", value)

    return step


@path("Radikon: no arguments")
def _():
    return lambda: raises(TypeError, R)


@path("Radikon: too many arguments")
def _():
    return lambda: raises(TypeError, R, "english", 5, 6)


@path("Radikon: only maxCacheSize by keyword")
def _():
    return lambda: raises(TypeError, R, maxCacheSize=5)


@path("Radikon: multiple values")
def _():
    return lambda: raises(TypeError, R, "english", algorithm="english")


@path("Radikon: unexpected keyword")
def _():
    return lambda: raises(TypeError, R, "english", words=3)


@path("Radikon: non-string keyword")
def _():
    kwargs = {1: 2}
    return lambda: raises(TypeError, lambda: R("english", **kwargs))


@path("Radikon: str subclass keyword whose __eq__ raises")
def _():
    kwargs = {EqRaises("algorithm"): "english", "bogus": 1}
    return lambda: raises(Boom, lambda: R(**kwargs))


@path("Radikon: maxCacheSize str")
def _():
    return lambda: raises(TypeError, R, "english", "100")


@path("Radikon: maxCacheSize with only __index__")
def _():
    value = OnlyIndex()
    return lambda: raises(TypeError, R, "english", value)


@path("Radikon: maxCacheSize above C int")
def _():
    return lambda: raises(OverflowError, R, "english", 2**31)


@path("Radikon: maxCacheSize above C long")
def _():
    return lambda: raises(OverflowError, R, "english", -(2**70))


@path("Radikon: maxCacheSize __int__ raises")
def _():
    value = IntRaises()
    return lambda: raises(Boom, R, "english", value)


@path("Radikon: maxCacheSize __int__ returns float")
def _():
    value = IntReturnsFloat()
    return lambda: raises(TypeError, R, "english", value)


@path("Radikon: maxCacheSize __int__ gives int subclass, warning as error")
def _():
    value = IntReturnsIntSub()

    def step():
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            raises(DeprecationWarning, R, "english", value)

    return step


@path("Radikon: bytes name (no encode)")
def _():
    return lambda: raises(AttributeError, R, b"english")


@path("Radikon: non-ASCII name")
def _():
    return lambda: raises(UnicodeEncodeError, R, "engl\xefsh")


@path("Radikon: encode raises")
def _():
    name = EncodeRaises("english")
    return lambda: raises(Boom, R, name)


@path("Radikon: encode returns non-bytes")
def _():
    name = EncodeReturnsInt("english")
    return lambda: raises(TypeError, R, name)


@path("Radikon: unknown algorithm (failed __init__, dealloc without handle)")
def _():
    return lambda: raises(KeyError, R, "nosuch")


@path("__new__ only, dealloc without handle")
def _():
    return lambda: R.__new__(R, 1, 2, x=3)


@path("__new__ with caching switched on, dealloc without handle")
def _():
    return lambda: without_handle(limit=5)


@path("re-__init__ succeeds (old handle released)")
def _():
    instance = stemmer()
    names = itertools.cycle(["english", "porter", "german"])
    return lambda: instance.__init__(next(names), 3)


@path("re-__init__ fails in the library")
def _():
    instance = stemmer()

    def step():
        instance.__init__("english")
        raises(KeyError, instance.__init__, "nosuch")

    return step


@path("re-__init__ fails before the library")
def _():
    instance = stemmer()
    return lambda: raises(OverflowError, instance.__init__, "english", 2**40)


@path("subclass instance in a reference cycle, collected")
def _():
    def step():
        instance = Cyclic("english")
        instance.me = instance
        instance.stemWord("running")

    return step


@path("subclass instance without handle in a reference cycle, collected")
def _():
    def step():
        instance = Cyclic.__new__(Cyclic)
        instance.me = instance

    return step


# --- stemWord -------------------------------------------------------------------


@path("stemWord: hit, str")
def _():
    instance = stemmer()
    return lambda: instance.stemWord("running")


@path("stemWord: hit, bytes")
def _():
    instance = stemmer()
    return lambda: instance.stemWord(b"running")


@path("stemWord: hit, bytes subclass")
def _():
    instance = stemmer()
    word = PlainBytesSub(b"running")
    return lambda: instance.stemWord(word)


@path("stemWord: hit, by keyword")
def _():
    instance = stemmer()
    return lambda: instance.stemWord(word="running")


@path("stemWord: hit, str subclass keyword name")
def _():
    instance = stemmer()
    kwargs = {PlainStrSub("word"): "running"}
    return lambda: instance.stemWord(**kwargs)


@path("stemWord: miss with purges, str")
def _():
    instance = stemmer(limit=50)
    word = fresh_words("miss")
    return lambda: instance.stemWord(word())


@path("stemWord: miss with purges, bytes")
def _():
    instance = stemmer(limit=50)
    word = fresh_words("miss")
    return lambda: instance.stemWord(word().encode())


@path("stemWord: miss with purges, default limit")
def _():
    instance = stemmer()
    word = fresh_words("miss")

    def step():
        instance.stemWord(word())

    def settle():  # the cache's size cycles between 7999 and 9999 entries: empty it
        instance.maxCacheSize = 0
        instance.maxCacheSize = 10000

    step.warmup = 12_000  # its first fill sets the high-water mark of the heap
    step.settle = settle
    return step


@path("stemWord: miss, limit 1")
def _():
    instance = stemmer(limit=1)
    return lambda: instance.stemWord("running")


@path("stemWord: direct, str")
def _():
    instance = stemmer(limit=0)
    return lambda: instance.stemWord("running")


@path("stemWord: direct, bytes")
def _():
    instance = stemmer(limit=-3)
    return lambda: instance.stemWord(b"running")


@path("stemWord: direct, bytearray")
def _():
    instance = stemmer(limit=0)
    word = bytearray(b"running")
    return lambda: instance.stemWord(word)


@path("stemWord: direct, str subclass with odd encode result (bytearray)")
def _():
    instance = stemmer(limit=0)
    word = EncodeReturnsBytearray("running")
    return lambda: instance.stemWord(word)


@path("stemWord: empty word, cached and direct")
def _():
    cached, direct = stemmer(), stemmer(limit=0)

    def step():
        cached.stemWord("")
        direct.stemWord(b"")

    return step


@path("stemWord: embedded NUL, cached and direct")
def _():
    cached, direct = stemmer(), stemmer(limit=0)

    def step():
        cached.stemWord("run\0ning")
        direct.stemWord(b"run\0ning")

    return step


@path("stemWord: long word (256 bytes), direct")
def _():
    instance = stemmer(limit=0)
    word = "ab" * 128
    return lambda: instance.stemWord(word)


@path("stemWord: bytearray with caching on (unhashable)")
def _():
    instance = stemmer()
    word = bytearray(b"running")
    return lambda: raises(TypeError, instance.stemWord, word)


@path("stemWord: None, cached (miss context)")
def _():
    instance = stemmer()
    return lambda: raises(TypeError, instance.stemWord, None)


@path("stemWord: int, direct")
def _():
    instance = stemmer(limit=0)
    return lambda: raises(TypeError, instance.stemWord, 42)


@path("stemWord: memoryview, direct")
def _():
    instance = stemmer(limit=0)
    word = memoryview(b"running")
    return lambda: raises(TypeError, instance.stemWord, word)


@path("stemWord: lone surrogate, cached")
def _():
    instance = stemmer()
    return lambda: raises(UnicodeEncodeError, instance.stemWord, "ab\ud800")


@path("stemWord: lone surrogate, direct")
def _():
    instance = stemmer(limit=0)
    return lambda: raises(UnicodeEncodeError, instance.stemWord, "ab\udfff")


@path("stemWord: stem not UTF-8, cached")
def _():
    instance = stemmer()
    return lambda: raises(UnicodeDecodeError, instance.stemWord, b"run\xffning")


@path("stemWord: stem not UTF-8, direct")
def _():
    instance = stemmer(limit=0)
    return lambda: raises(UnicodeDecodeError, instance.stemWord, b"\xc3")


@path("stemWord: str subclass whose encode raises")
def _():
    instance = stemmer()
    word = EncodeRaises("running")
    return lambda: raises(Boom, instance.stemWord, word)


@path("stemWord: str subclass whose encode returns an int, cached")
def _():
    instance = stemmer()
    word = EncodeReturnsInt("running")
    return lambda: raises(TypeError, instance.stemWord, word)


@path("stemWord: no handle, direct")
def _():
    instance = without_handle()
    return lambda: raises(RuntimeError, instance.stemWord, "running")


@path("stemWord: no handle, cached")
def _():
    instance = without_handle(limit=5)
    return lambda: raises(RuntimeError, instance.stemWord, b"running")


@path("stemWord: word of 2**31 bytes, direct")
def _():
    instance = stemmer(limit=0)
    word = bytes(2**31)  # calloc'd: the pages are never touched
    return lambda: raises(OverflowError, instance.stemWord, word)


@path("stemWord: no arguments")
def _():
    instance = stemmer()
    return lambda: raises(TypeError, instance.stemWord)


@path("stemWord: too many arguments")
def _():
    instance = stemmer()
    return lambda: raises(TypeError, instance.stemWord, "a", "b", word="c")


@path("stemWord: multiple values")
def _():
    instance = stemmer()
    return lambda: raises(TypeError, instance.stemWord, "a", word="b")


@path("stemWord: unexpected keyword")
def _():
    instance = stemmer()
    return lambda: raises(TypeError, instance.stemWord, words=["a"])


@path("stemWord: keyword whose __eq__ raises")
def _():
    instance = stemmer()
    kwargs = {EqRaises("word"): "running"}
    return lambda: raises(Boom, lambda: instance.stemWord(**kwargs))


@path("stemWord: called on the class with a non-instance")
def _():
    return lambda: raises(TypeError, R.stemWord, 42, "running")


@path("stemWord: purge override raises after a miss")
def _():
    instance = PurgeRaises("english", 5)
    word = fresh_words("purge")

    def step():
        raises(Boom, instance.stemWord, word())  # the entry stays: nothing trims the cache
        instance.maxCacheSize = 0  # so empty it, without a purge
        raises(Boom, setattr, instance, "maxCacheSize", 5)

    return step


# --- _Radikon__purgeCache and maxCacheSize -----------------------------------


@path("purge: below the limit")
def _():
    instance = stemmer()
    instance.stemWords(["running", "cats"])
    return instance._Radikon__purgeCache


@path("purge: trimming (negative limit)")
def _():
    instance = stemmer(limit=-1)
    return instance._Radikon__purgeCache


@path("purge: trimming entries")
def _():
    instance = stemmer(limit=10)
    words = [f"word{i}ing" for i in range(9)]

    def step():
        instance.maxCacheSize = 10
        instance.stemWords(words)
        instance.maxCacheSize = 9  # the purge keeps 6 of them

    return step


@path("purge: positional argument")
def _():
    instance = stemmer()
    return lambda: raises(TypeError, instance._Radikon__purgeCache, 1)


@path("purge: keyword argument")
def _():
    instance = stemmer()
    return lambda: raises(TypeError, instance._Radikon__purgeCache, word=1)


@path("purge and maxCacheSize on an instance whose __init__ never ran")
def _():
    instance = R.__new__(R)

    def step():
        for action in (
            lambda: setattr(instance, "maxCacheSize", 5),
            instance._Radikon__purgeCache,
            lambda: setattr(instance, "maxCacheSize", 0),
        ):
            try:  # an instance without a cache may refuse; it must not leak either way
                action()
            except TypeError:
                pass

    return step


@path("maxCacheSize: get")
def _():
    instance = stemmer()
    return lambda: instance.maxCacheSize


@path("maxCacheSize: set positive, 0 and negative")
def _():
    instance = stemmer()

    def step():
        instance.stemWord("running")
        instance.maxCacheSize = 1
        instance.stemWord("cats")
        instance.maxCacheSize = 0
        instance.maxCacheSize = -7
        instance.maxCacheSize = 123456.7

    return step


@path("maxCacheSize: delete")
def _():
    instance = stemmer()

    def step():
        try:
            del instance.maxCacheSize
        except NotImplementedError:
            return
        raise AssertionError("deleting maxCacheSize did not raise")

    return step


@path("maxCacheSize: set str")
def _():
    instance = stemmer()
    return lambda: raises(TypeError, setattr, instance, "maxCacheSize", "100")


@path("maxCacheSize: set out of range")
def _():
    instance = stemmer()
    return lambda: raises(OverflowError, setattr, instance, "maxCacheSize", -(2**31) - 1)


@path("maxCacheSize: set, __int__ raises")
def _():
    instance = stemmer()
    value = IntRaises()
    return lambda: raises(Boom, setattr, instance, "maxCacheSize", value)


@path("maxCacheSize: set, purge override raises")
def _():
    instance = PurgeRaises("english")
    return lambda: raises(Boom, setattr, instance, "maxCacheSize", 3)


# --- stemWords -------------------------------------------------------------------

WORDS = ["running", b"cats", "happiness", b"jumps", "", "\U0001f600smiles"]


@path("stemWords: list")
def _():
    instance = stemmer()
    return lambda: instance.stemWords(WORDS)


@path("stemWords: tuple, by keyword")
def _():
    instance = stemmer(limit=0)
    words = tuple(WORDS)
    return lambda: instance.stemWords(words=words)


@path("stemWords: generator")
def _():
    instance = stemmer(limit=3)
    return lambda: instance.stemWords(generator(WORDS))


@path("stemWords: list subclass")
def _():
    instance = stemmer()
    words = ListSub(WORDS)
    return lambda: instance.stemWords(words)


@path("stemWords: str argument")
def _():
    instance = stemmer()
    return lambda: instance.stemWords("abc")


@path("stemWords: empty list and exhausted iterator")
def _():
    instance = stemmer()

    def step():
        instance.stemWords([])
        instance.stemWords(iter(()))

    return step


@path("stemWords: iterator ends with a StopIteration subclass")
def _():
    instance = stemmer()
    return lambda: instance.stemWords(Iterator(WORDS[:2], StopSub()))


@path("stemWords: iterator raises midway")
def _():
    instance = stemmer()
    return lambda: raises(ValueError, instance.stemWords, generator(WORDS, ValueError("x")))


@path("stemWords: bad element in a list")
def _():
    instance = stemmer()
    words = ["running", None]
    return lambda: raises(TypeError, instance.stemWords, words)


@path("stemWords: bad element in an iterator")
def _():
    instance = stemmer(limit=0)
    return lambda: raises(TypeError, instance.stemWords, generator(["running", 5]))


@path("stemWords: not iterable")
def _():
    instance = stemmer()
    return lambda: raises(TypeError, instance.stemWords, 5)


@path("stemWords: no arguments")
def _():
    instance = stemmer()
    return lambda: raises(TypeError, instance.stemWords)


@path("stemWords: unexpected keyword")
def _():
    instance = stemmer()
    return lambda: raises(TypeError, instance.stemWords, word=["a"])


@path("stemWords: overriding stemWord")
def _():
    instance = PythonStemWord("english")
    return lambda: instance.stemWords(WORDS[:4])


@path("stemWords: overriding stemWord raises")
def _():
    instance = StemWordRaises("english")
    return lambda: raises(Boom, instance.stemWords, ("running",))


@path("stemWords: overriding stemWord appends to the list")
def _():
    class Appending(R):
        def stemWord(self, word):
            if len(words) < 6:
                words.append(word)
            return R.stemWord(self, word)

    instance = Appending("english")
    words = []

    def step():
        words[:] = ["running", "cats"]
        instance.stemWords(words)

    return step


@path("stemWords: overriding stemWord clears the list")
def _():
    class Clearing(R):
        def stemWord(self, word):
            words.clear()
            return R.stemWord(self, word)

    instance = Clearing("english")
    words = []

    def step():
        words[:] = ["running", "cats", "jumps"]
        instance.stemWords(words)

    return step


# --- pickling refusals -------------------------------------------------------


@path("__reduce__")
def _():
    instance = stemmer()
    return lambda: raises(TypeError, instance.__reduce__)


@path("__reduce__: argument")
def _():
    instance = stemmer()
    return lambda: raises(TypeError, instance.__reduce__, 1)


@path("__reduce__: keyword")
def _():
    instance = stemmer()
    return lambda: raises(TypeError, instance.__reduce__, x=1)


@path("__setstate__")
def _():
    instance = stemmer()
    return lambda: raises(TypeError, instance.__setstate__, {})


@path("__setstate__: no argument")
def _():
    instance = stemmer()
    return lambda: raises(TypeError, instance.__setstate__)


@path("pickle.dumps and copy.copy")
def _():
    instance = stemmer()

    def step():
        raises(TypeError, pickle.dumps, instance)
        raises(TypeError, copy.copy, instance)

    return step


# --- the driver --------------------------------------------------------------


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure(name, iterations, warmup):
    """Repeat one path; a step may carry its own `warmup` count and a `settle`
    function that brings bounded state (a cache in mid-cycle) to one form."""
    step = PATHS[name]()
    settle = getattr(step, "settle", lambda: None)
    for _ in range(max(warmup, getattr(step, "warmup", 0))):
        step()
    settle()
    gc.collect()
    blocks, rss, started = sys.getallocatedblocks(), resident_bytes(), time.perf_counter()
    for _ in range(iterations):
        step()
    seconds = time.perf_counter() - started
    settle()
    del step, settle
    gc.collect()
    return {
        "path": name,
        "blocks": sys.getallocatedblocks() - blocks,
        "rss": resident_bytes() - rss,
        "seconds": round(seconds, 3),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--iterations", type=int, default=100_000)
    parser.add_argument("--warmup", type=int, default=2_000)
    parser.add_argument("--only", action="append", help="run this path (repeatable)")
    parser.add_argument("--list", action="store_true", help="print the path names")
    options = parser.parse_args()
    if options.list:
        print("\n".join(PATHS))
        return
    for name in options.only or PATHS:
        print(json.dumps({"start": name}), flush=True)
        print(json.dumps(measure(name, options.iterations, options.warmup)), flush=True)


if __name__ == "__main__":
    main()
