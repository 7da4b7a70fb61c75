"""Allocation-failure sweeps: every allocation of a call is made to fail in
turn, and each time the call must either succeed with the right result or fail
with MemoryError (or the error it raises anyway), leave nothing behind, and
leave its instance working.

Two allocators are failed. The interpreter's, through _testcapi.set_nomemory:
this covers every Python object the module creates and the cache table's own
memory, which it takes from the interpreter's allocator. And libstemmer's
malloc, through failmalloc.c, preloaded into this process by the test
(LD_PRELOAD) and armed around each call; it counts only allocations made from
the library's code.

Run as a script with ``--case NAME`` (``--list`` names them) it sweeps that
case and exits 0, or fails with an AssertionError naming the allocation. Each
case runs in a process of its own (test_alloc_failures.py), so an interpreter
that cannot recover from a failed allocation takes down one case only.

Allocation n alone fails, for n = 0, 1, ... until many in a row change
nothing (for libstemmer: until the armed allocation never comes), each time
on a fresh set-up. After one sweep that warms the interpreter's caches, five
more must leave the traced memory (tracemalloc) where it was, so a failure
path that leaks shows as growth; libstemmer's blocks are counted by the
interposer, and must all be freed once the stemmers are gone.
"""

import argparse
import ctypes
import functools
import gc
import sys
import tracemalloc

import _testcapi

import Radikon
from _radikon import words

R = Radikon.Radikon
CASES = {}  # name -> (factory, fails libstemmer's allocations, what a failure raises)
MEASURED_ROUNDS = 5  # after one round that warms the interpreter's caches
LEAK_MARGIN = 64  # bytes over all measured rounds; a leaking path loses at least 16 in each
CLEAN_RUN = 40  # allocations in a row whose failure changes nothing end a sweep
REFERENCE = object()  # "what the call returns when no allocation fails"

# Words whose stems have two characters or more in the reference algorithms,
# so that the interpreter's shared one-character strings stay out of it, in
# three scripts and as bytes.
VOCABULARY = ["running", "cats", "happiness", "generously", "façades", "\U0001f600smiles",
              "connections", "καλημέρα", b"jumping"]
LONG_WORD = "internationalisation" * 3  # a key stored outside its table slot
LONG_TEXT = "façade" * 60 + "s"  # too long for the encoder's stack buffer
REFERENCES = {name: R(name, 0).stemWords(VOCABULARY) for name in ("english", "porter", "greek")}


def case(name, library=False, fails_with=MemoryError):
    def register(factory):
        assert name not in CASES, name
        CASES[name] = (factory, library, fails_with)
        return factory

    return register


def cached(limit=10000, words=(), algorithm="english"):
    stemmer = R(algorithm, limit)
    stemmer.stemWords(list(words))
    return stemmer


class PurgeOverride(R):
    def _Radikon__purgeCache(self):
        R._Radikon__purgeCache(self)


class NoPurge(R):
    def _Radikon__purgeCache(self):
        pass


class Text(str):
    pass


class Key(bytes):
    pass


class Limit:
    def __int__(self):
        return 4


# A case returns the stemmer it works on (or None), its calls and what they
# must return together, or the exception type they must raise, when no
# allocation fails. The calls are partial objects, so that no frame of Python
# code lies between the harness and the module: the interpreter cannot attach
# a traceback entry to a frame whose frame object it fails to allocate, and
# loses the exception it was raising (CPython 3.13.0).
P = functools.partial


@case("construct")
def _():
    return None, [P(R, "english", 5)], REFERENCE


@case("construct, unknown algorithm")
def _():
    return None, [P(R, "nosuch")], KeyError


@case("re-initialise")
def _():
    stemmer = cached(5, ["running", "cats"])
    return stemmer, [P(stemmer.__init__, "porter", 7)], [None]


@case("stemWord: first miss allocates the table")
def _():
    stemmer = R("english")
    return stemmer, [P(stemmer.stemWord, "running")], ["run"]


@case("stemWord: hit")
def _():
    stemmer = cached(words=["running"])
    return stemmer, [P(stemmer.stemWord, "running")], ["run"]


@case("stemWord: miss that grows the table")
def _():
    stemmer = cached(words=[f"word{index}" for index in range(12)])
    return stemmer, [P(stemmer.stemWord, "running")], ["run"]


@case("stemWord: key too long for its slot")
def _():
    stemmer = cached(words=["cats"])
    return stemmer, [P(stemmer.stemWord, LONG_WORD)], REFERENCE


@case("stemWord: miss that purges")
def _():
    stemmer = cached(5, ["cats", "running", "jumping", "happiness"])
    return stemmer, [P(stemmer.stemWord, "generously")], ["generous"]


@case("stemWord: miss with an overridden purge")
def _():
    stemmer = PurgeOverride("english", 3)
    stemmer.stemWord("cats")
    return stemmer, [P(stemmer.stemWord, "running")], ["run"]


@case("stemWord: text word on an instance whose __init__ failed")
def _():
    stemmer = cached(words=["cats"])
    try:
        stemmer.__init__("nosuch")
    except KeyError:
        pass
    return stemmer, [P(stemmer.stemWord, "running")], RuntimeError


@case("purge called directly on a cache past its limit")
def _():
    stemmer = NoPurge("english", 3)
    stemmer.stemWords(VOCABULARY)
    return stemmer, [P(R._Radikon__purgeCache, stemmer)], [None]


@case("stemWord: bytes, miss and hit")
def _():
    stemmer = cached(words=["cats"])
    return stemmer, [P(stemmer.stemWord, b"running"), P(stemmer.stemWord, b"cats")], [b"run", b"cat"]


@case("stemWord: non-ASCII text, miss")
def _():
    stemmer = cached(words=["cats"])
    return stemmer, [P(stemmer.stemWord, "\U0001f600smiles")], ["\U0001f600smile"]


@case("stemWord: text too long for the stack buffer")
def _():
    stemmer = R("english", 0)
    return stemmer, [P(stemmer.stemWord, LONG_TEXT)], REFERENCE


@case("stemWord: str and bytes subclasses, cached")
def _():
    stemmer = cached(words=["cats"])
    return (
        stemmer,
        [P(stemmer.stemWord, Text("running")), P(stemmer.stemWord, Key(b"jumping"))],
        ["run", b"jump"],
    )


@case("stemWord: bytearray, caching off")
def _():
    stemmer = R("english", 0)
    return stemmer, [P(stemmer.stemWord, bytearray(b"running"))], [b"run"]


@case("stemWord: not a word, with the miss as context")
def _():
    stemmer = cached(words=["cats"])
    return stemmer, [P(stemmer.stemWord, None)], TypeError


@case("stemWord: stem that is not UTF-8")
def _():
    stemmer = cached(words=["cats"])
    return stemmer, [P(stemmer.stemWord, b"caf\xe9s")], UnicodeDecodeError


@case("stemWord: keyword binding")
def _():
    stemmer = R("english", 0)
    return stemmer, [P(stemmer.stemWord, word="running")], ["run"]


@case("stemWords: list, tuple and generator")
def _():
    stemmer = cached(4, ["cats"])
    return (
        stemmer,
        [
            P(stemmer.stemWords, ["running", b"cats"]),
            P(stemmer.stemWords, ("jumping", "cats")),
            P(stemmer.stemWords, iter(["running", b"cats", "happiness"])),
        ],
        [["run", b"cat"], ["jump", "cat"], ["run", b"cat", "happi"]],
    )


@case("maxCacheSize: a smaller limit purges")
def _():
    stemmer = cached(100, VOCABULARY)
    return stemmer, [P(setattr, stemmer, "maxCacheSize", Limit())], [None]


@case("maxCacheSize: zero clears")
def _():
    stemmer = cached(100, VOCABULARY)
    return stemmer, [P(setattr, stemmer, "maxCacheSize", 0)], [None]


@case("algorithms and version")
def _():
    return None, [P(Radikon.algorithms, aliases=False), Radikon.version], REFERENCE


@case("argument errors")
def _():
    stemmer = R("english", 0)
    return stemmer, [P(stemmer.stemWord, "a", word="b")], TypeError


@case("pickling refusal")
def _():
    stemmer = R("english", 0)
    return stemmer, [stemmer.__reduce__], TypeError


# --- libstemmer's own allocations -------------------------------------------


# Every null handle, the library's memory included, is the KeyError of an unknown name.
def constructor_case(algorithm):
    @case(f"sb_stemmer_new in the constructor: {algorithm}", library=True, fails_with=KeyError)
    def _():
        return None, [P(R, algorithm, 0)], REFERENCE


for algorithm in Radikon.algorithms():
    constructor_case(algorithm)


@case("sb_stemmer_new in re-initialisation", library=True, fails_with=KeyError)
def _():
    stemmer = cached(10, ["running"])
    return stemmer, [P(stemmer.__init__, "porter", 10)], [None]


@case("sb_stemmer_stem, caching off", library=True)
def _():
    stemmer = R("english", 0)  # new, so its buffers still have to grow
    return stemmer, [P(stemmer.stemWord, LONG_WORD)], REFERENCE


@case("sb_stemmer_stem, caching on, in stemWords", library=True)
def _():
    stemmer = R("greek", 10)
    words = ["καλημέρα", "ανθρώπων" * 8, "γυναίκες".encode()]
    return stemmer, [P(stemmer.stemWords, words)], REFERENCE


# The radikon command's word splitter, _radikon._words, on words of all three
# storage widths; StemLines gets more of them than its arrays start with, so
# that they grow.
SPLIT_TEXT = "Cats ran, ΟΔΟΣ.ΑΒ e\u0301te\u0301 𝐀𝐁 the "


@case("words.find, words.split, words.carry_start, words.lower_each")
def _():
    return None, [P(words.find, SPLIT_TEXT), P(words.split, SPLIT_TEXT),
                  P(words.carry_start, (SPLIT_TEXT + "wörd").encode(), 0, 0),
                  P(words.lower_each, words.find(SPLIT_TEXT))], REFERENCE


@case("words.StemLines: stems and pairs, lower-cased, new words and known ones")
def _():
    stemmer = R("english")
    text = (SPLIT_TEXT * 250).encode() + b"\xff"
    stems = words.StemLines(stemmer.stemWords, True, False, 100)
    pairs = words.StemLines(stemmer.stemWords, True, True, 100)
    # Each called twice: first it meets the words, then it knows them (unless
    # the first call failed, which must leave it knowing none).
    return stemmer, [P(stems, text), P(stems, text), P(pairs, text), P(pairs, text),
                     P(words.valid_utf8_length, text)], REFERENCE


# --- the sweep ---------------------------------------------------------------


class Interpreter:
    """Fails the interpreter's n-th allocation alone (_testcapi.set_nomemory).

    Only one allocation fails: failing every allocation from the n-th on would
    also fail the traceback entries that the harness's own frames add to the
    error, which the interpreter does not survive cleanly."""

    arm = staticmethod(lambda n: _testcapi.set_nomemory(n, n + 1))
    disarm = staticmethod(_testcapi.remove_mem_hooks)

    def struck(self):
        return None  # set_nomemory does not tell


class Library:
    """Fails libstemmer's n-th allocation (failmalloc.c)."""

    def __init__(self):
        lib = ctypes.CDLL(None)
        if not hasattr(lib, "failmalloc_arm"):
            raise SystemExit("failmalloc is not preloaded (LD_PRELOAD)")
        lib.failmalloc_watch.argtypes = [ctypes.c_void_p]
        lib.failmalloc_arm.argtypes = [ctypes.c_long]
        lib.failmalloc_live.restype = ctypes.c_long
        # The library's code: its own shared object, found through the extension's
        # dependencies (no new dlopen name), or the extension itself, which holds the
        # library's code when it is linked in with its symbols hidden.
        extension = ctypes.CDLL(Radikon.__file__)
        entries = [extension.PyInit_Radikon]
        if hasattr(extension, "sb_stemmer_new"):
            entries.append(extension.sb_stemmer_new)
        for entry in entries:
            address = ctypes.cast(entry, ctypes.c_void_p).value
            assert lib.failmalloc_watch(address) == 0, entry
        self.arm = lambda n, arm=lib.failmalloc_arm: arm(n + 1)
        self.disarm = functools.partial(lib.failmalloc_arm, 0)
        self.struck = lambda: bool(lib.failmalloc_failed())
        self.live = lib.failmalloc_live


def outcome(calls, arm, disarm, n):
    """Runs the calls with allocation n armed to fail. Between arming and
    disarming little allocates but the calls: the list of results, and the
    traceback entry of this frame, whose frame object exists beforehand.
    The interpreter's free list of lists is emptied first (more lists than it
    keeps are held), so that the lists the module creates are allocations."""
    sys._getframe()
    held = [[] for _ in range(100)]  # noqa: F841 - held until the call is over
    arm(n)
    try:
        value = [call() for call in calls]
        kind = "returned"
    except BaseException as error:  # judged by the caller
        value = error
        kind = "raised"
    finally:
        disarm()
    return kind, value


def comparable(value):
    """A new stemmer stands for how it stems the vocabulary."""
    if isinstance(value, list):
        return [item.stemWords(VOCABULARY) if isinstance(item, R) else item for item in value]
    return value


def judge(where, kind, value, expected, fails_with):
    """Whether the outcome shows a failure; raises AssertionError if it is wrong."""
    if kind == "raised":
        if isinstance(value, fails_with):
            return True
        if isinstance(expected, type) and isinstance(value, expected):
            return False
        raise AssertionError(f"{where} raised {value!r}") from value
    if isinstance(expected, type) or comparable(value) != expected:
        raise AssertionError(f"{where}: returned {value!r}, expected {expected!r}")
    return False


def still_works(where, stemmer):
    """The instance stems every word of the vocabulary as one of the reference
    algorithms does, twice (misses, then hits). One left without a handle by a
    failed __init__ refuses to stem until it is initialised again."""
    if stemmer is None:
        return
    try:
        stemmer.stemWord("unseen")
    except RuntimeError:
        stemmer.__init__("english", 10)
    for _ in range(2):
        got = stemmer.stemWords(VOCABULARY)
        if not any(got == stems for stems in REFERENCES.values()):
            raise AssertionError(f"{where}: the instance then stemmed {got}")


def sweep_once(name, failer, skip):
    """Fails each allocation of the case's call in turn (but those in `skip`),
    a fresh set-up each time; returns how many failures the call noticed."""
    factory, _, fails_with = CASES[name]
    stemmer, calls, expected = factory()
    if expected is REFERENCE:
        expected = [call() for call in calls]
    expected = comparable(expected)
    noticed = clean = n = 0
    while clean < CLEAN_RUN:
        if n in skip:
            n += 1
            continue
        stemmer, calls, _ = factory()
        kind, value = outcome(calls, failer.arm, failer.disarm, n)
        where = f"{name}: allocation {n}"
        failed = judge(where, kind, value, expected, fails_with)
        struck = failer.struck()
        if struck is not None and struck != failed:
            raise AssertionError(f"{where}: libstemmer's allocation failed={struck}, yet the call "
                                 f"{'raised' if kind == 'raised' else 'returned'} {value!r}")
        del value
        gc.collect()
        still_works(where, stemmer)
        noticed += failed
        # The call's allocations are over once many in a row have no effect
        # (for libstemmer: once the armed one never comes).
        clean = 0 if failed else CLEAN_RUN if struck is False else clean + 1
        n += 1
    return noticed


def sweep(name, skip):
    library = CASES[name][1]
    failer = Library() if library else Interpreter()
    live_before = failer.live() if library else 0
    tracemalloc.start()
    noticed = sweep_once(name, failer, skip)
    gc.collect()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(MEASURED_ROUNDS):
        sweep_once(name, failer, skip)
    gc.collect()
    growth = tracemalloc.get_traced_memory()[0] - before
    assert growth < LEAK_MARGIN, (
        f"{name}: traced memory grew by {growth} bytes over {MEASURED_ROUNDS} more sweeps"
    )
    if library:
        leaked = failer.live() - live_before
        assert leaked == 0, f"{name}: {leaked} blocks of libstemmer were never freed"
        assert noticed > 0, f"{name}: libstemmer allocated nothing, so nothing was tested"
    print(f"{name}: {noticed} failed allocations noticed; traced memory grew by {growth} bytes")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--case", action="append", help="sweep this case (repeatable)")
    parser.add_argument("--skip", type=int, action="append", default=[],
                        help="leave allocation N alone (repeatable)")
    parser.add_argument("--list", action="store_true", help="print the case names")
    options = parser.parse_args()
    if options.list:
        print("\n".join(CASES))
        return
    for name in options.case or CASES:
        sweep(name, set(options.skip))


if __name__ == "__main__":
    main()
