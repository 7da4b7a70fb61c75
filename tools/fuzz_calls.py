#!/usr/bin/env python3
"""Random calls into Radikon with random arguments.

Every callable of the module (the constructor, __new__ and re-__init__, stemWord,
stemWords, _Radikon__purgeCache, the maxCacheSize property, the pickling
refusals, algorithms and version, methods called through the class) is called
with random positional and keyword arguments drawn from ints (huge and
negative ones too), floats, None, text with lone surrogates, NULs and astral
characters, bytes that are not UTF-8, bytearray, memoryview, containers and
generators, and subclasses of str, bytes and int whose encode, __eq__,
__hash__ and __int__ misbehave: raise, return the wrong type, or call back
into a stemmer in the middle of the call.

A run passes when the process survives and every exception raised is one the
module documents or that the interpreter's own conversions raise; any other
(SystemError, say) ends the run with exit status 1 and the seed and call that
reproduce it. Run it in a child process: a crash is then a test failure.

    python tools/fuzz_calls.py --calls 100000 --seed 7
    python tools/fuzz_calls.py --calls 10000000           # a long run, random seed
    python tools/fuzz_calls.py --seed 7 --calls 5000 --trace   # print every call

The seed fixes the calls; set PYTHONHASHSEED as well to repeat a run exactly
(set and dict orders, and so the cache's, follow the string hash).
"""

import argparse
import copy
import gc
import math
import os
import pickle
import random
import sys
import traceback
import warnings

import Radikon

R = Radikon.Radikon


class FuzzError(Exception):
    """Raised on purpose by the odd objects below."""


# What a call may raise: the module's documented exceptions, those of the
# interpreter's conversions (UnicodeError and float-to-int ValueError included
# in ValueError), and whatever the odd objects raise themselves.
ALLOWED = (
    TypeError,
    ValueError,
    OverflowError,
    KeyError,
    RuntimeError,  # NotImplementedError too
    MemoryError,
    AttributeError,
    DeprecationWarning,
    FuzzError,
)

rng = random.Random()
pool = []  # live instances, replaced as the run goes
reentry_depth = 0

ALGORITHMS = Radikon.algorithms()
NAMES = ALGORITHMS + ["en", "de", "fr", "english\0junk", "nosuch", "", "ENGLISH", "engl\xefsh"]
VOCABULARY = [
    "running", "cats", "happiness", "generously", "connected", "", "a", "façades",
    "naïvement", "Häuser", "человеческий", "γυναίκες", "kirjoittaminen", "çocuklar",
    "\U0001f600smiles", "run\0ning", "caresses", "'s", "there's",
]
CHARACTERS = (
    "abcdefghijklmnopqrstuvwxyzABCXYZ'-_ 0123456789"
    "\0\t\n"
    "äöüßéèçñøåæœ"
    "абвгдежзийклмнопрстуфхцчшщъыьэюя"
    "αβγδεζηθικλμνξοπρστυφχψω"
    "\u0301\u0308\u200d\ufeff\uffff"
    "中文日本語한국어"
    "\U0001f600\U0001f9ea\U00010348\U0010ffff"
    "\ud800\udbff\udc00\udfff"
)
INTS = [
    0, 1, -1, 2, 3, 5, 10, 100, 10000, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1,
    2**32, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64, 2**100, -(2**100), True, False,
]
FLOATS = [0.0, -0.5, 10.9, 1e10, -1e10, 1e300, math.nan, math.inf, -math.inf]


def chance(p):
    return rng.random() < p


def random_text():
    if chance(0.5):
        return rng.choice(VOCABULARY)
    length = rng.choice([0, 1, 2, 3, 5, 8, 13, 21, 40]) if not chance(0.01) else 3000
    return "".join(rng.choice(CHARACTERS) for _ in range(length))


def random_bytes():
    if chance(0.6):
        return random_text().encode("utf-8", "surrogatepass")
    return bytes(rng.randrange(256) for _ in range(rng.randrange(12)))


def reenter():
    """Call back into a stemmer from inside a call, at most two deep."""
    global reentry_depth
    if reentry_depth >= 2 or not pool:
        return
    reentry_depth += 1
    try:
        target = rng.choice(pool)
        action = rng.randrange(6)
        if action == 0:
            target.maxCacheSize = rng.choice([0, 1, 2, 3, -1, 10, 10000])
        elif action == 1:
            target.stemWord(rng.choice(["running", b"cats", "happiness"]))
        elif action == 2:
            target._Radikon__purgeCache()
        elif action == 3:
            target.__init__(rng.choice(ALGORITHMS), rng.choice([0, 3, 100]))
        elif action == 4:
            gc.collect()
        else:
            target.stemWords(["running", b"jumps"])
    finally:
        reentry_depth -= 1


def misbehave(normal):
    """Most of the time `normal()`; sometimes raise, or call back first."""
    roll = rng.random()
    if roll < 0.08:
        raise FuzzError("odd object")
    if roll < 0.18:
        reenter()
    return normal()


class OddStr(str):
    def encode(self, *args, **kwargs):
        roll = rng.random()
        if roll < 0.1:
            return 42
        if roll < 0.2:
            return bytearray(str.encode(self, "utf-8", "surrogatepass"))
        if roll < 0.3:
            return OddBytes(str.encode(self, "utf-8", "surrogatepass"))
        if roll < 0.35:
            return str(self)
        if roll < 0.4:
            return None
        return misbehave(lambda: str.encode(self, *args, **kwargs))

    def __hash__(self):
        return misbehave(lambda: str.__hash__(self))

    def __eq__(self, other):
        roll = rng.random()
        if roll < 0.1:
            return True
        if roll < 0.15:
            return NotImplemented
        return misbehave(lambda: str.__eq__(self, other))


class OddBytes(bytes):
    def __hash__(self):
        if chance(0.1):
            return rng.choice(INTS[:-2])
        return misbehave(lambda: bytes.__hash__(self))

    def __eq__(self, other):
        roll = rng.random()
        if roll < 0.1:
            return True
        if roll < 0.2:
            return False
        return misbehave(lambda: bytes.__eq__(self, other))

    def decode(self, *args, **kwargs):
        return misbehave(lambda: bytes.decode(self, *args, **kwargs))


class IntSub(int):
    pass


class OddInt:
    def __int__(self):
        roll = rng.random()
        if roll < 0.15:
            return IntSub(rng.choice(INTS[:-2]))
        if roll < 0.25:
            return rng.choice(FLOATS)
        if roll < 0.3:
            return "5"
        return misbehave(lambda: rng.choice(INTS))

    def __index__(self):
        return 5


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class StopSub(StopIteration):
    pass


class OddIterator:
    def __init__(self, items):
        self.items = iter(items)

    def __iter__(self):
        return self

    def __next__(self):
        for item in self.items:
            return item
        roll = rng.random()
        if roll < 0.2:
            raise StopSub
        if roll < 0.3:
            raise FuzzError("iterator")
        raise StopIteration


def generator(items):
    for item in items:
        if chance(0.03):
            raise FuzzError("generator")
        yield item


class PythonStemWord(R):
    def stemWord(self, word):
        result = R.stemWord(self, word)
        if chance(0.1) and isinstance(self.current, list):
            self.current.append(rng.choice(["running", b"cats"]))  # grows the walked list
        elif chance(0.1) and isinstance(self.current, list):
            self.current.clear()
        return result

    current = None

    def stemWords(self, words):
        self.current = words
        try:
            return R.stemWords(self, words)
        finally:
            self.current = None


class OddPurge(R):
    def _Radikon__purgeCache(self):
        return misbehave(lambda: R._Radikon__purgeCache(self))


CLASSES = [R, R, R, PythonStemWord, OddPurge]


def random_word():
    roll = rng.random()
    if roll < 0.35:
        return random_text()
    if roll < 0.6:
        return random_bytes()
    if roll < 0.66:
        return bytearray(random_bytes())
    if roll < 0.69:
        return memoryview(random_bytes())
    if roll < 0.76:
        return OddStr(random_text())
    if roll < 0.83:
        return OddBytes(random_bytes())
    if roll < 0.87:
        return StrSub(random_text())
    if roll < 0.9:
        return BytesSub(random_bytes())
    return random_value(depth=1)


def random_words():
    items = [random_word() for _ in range(rng.randrange(8))]
    kind = rng.randrange(8)
    if kind == 0:
        return tuple(items)
    if kind == 1:
        return generator(items)
    if kind == 2:
        return OddIterator(items)
    if kind == 3:
        return set(w for w in items if isinstance(w, (str, bytes)) and type(w) in (str, bytes))
    if kind == 4:
        return random_text()
    if kind == 5:
        return random_value(depth=1)
    return items


def random_value(depth=0):
    roll = rng.random()
    if roll < 0.15:
        return rng.choice(INTS)
    if roll < 0.22:
        return rng.choice(FLOATS)
    if roll < 0.27:
        return None
    if roll < 0.4:
        return random_text()
    if roll < 0.5:
        return random_bytes()
    if roll < 0.55:
        return bytearray(random_bytes())
    if roll < 0.58:
        return memoryview(random_bytes())
    if roll < 0.65:
        return OddStr(random_text())
    if roll < 0.7:
        return OddBytes(random_bytes())
    if roll < 0.77:
        return OddInt()
    if roll < 0.8:
        return rng.choice(pool) if pool else R
    if roll < 0.83:
        return object()
    if depth == 0 and roll < 0.9:
        return random_words()
    return rng.choice([R, {}, [], (), 1j, ..., type])


def random_name():
    return rng.choice(NAMES + [OddStr(rng.choice(ALGORITHMS))])


KEYWORDS = ["word", "words", "algorithm", "maxCacheSize", "aliases", "state", "x", ""]


def random_keywords(expected):
    """Usually the right keyword or none; sometimes wrong, odd or too many."""
    roll = rng.random()
    if roll < 0.6:
        return {}
    if roll < 0.8 and expected:
        return {rng.choice(expected): random_value()}
    kwargs = {}
    for _ in range(rng.randrange(1, 3)):
        name = rng.choice(KEYWORDS)
        if chance(0.3):
            name = OddStr(name)
        elif chance(0.1):
            name = StrSub(name)
        kwargs[name] = random_value()
    return kwargs


def random_arguments(typical, expected_keywords=()):
    """Positional arguments: usually `typical()`, sometimes too many or none."""
    roll = rng.random()
    if roll < 0.75:
        args = typical()
    elif roll < 0.85:
        args = []
    else:
        args = [random_value() for _ in range(rng.randrange(1, 4))]
    return args, random_keywords(expected_keywords if not args else ())


def random_instance():
    if not pool or (len(pool) < 8 and chance(0.05)):
        cls = rng.choice(CLASSES)
        try:
            instance = cls(rng.choice(ALGORITHMS), rng.choice([0, 1, 2, 3, 5, 100, -1, 10000]))
        except ALLOWED:  # a subclass constructor runs odd code too
            instance = R("english")
        if chance(0.1):
            instance = cls.__new__(cls)  # never initialised: no handle
        pool.append(instance)
        return instance
    if chance(0.01):
        pool.pop(rng.randrange(len(pool)))  # dealloc, maybe of a handle-less one
    return rng.choice(pool) if pool else random_instance()


def check_stem(word, instance, result):
    """For a plain word on an instance whose stemWord is the module's own."""
    if type(instance) is PythonStemWord:
        return
    if type(word) is str and type(result) is not str:
        raise AssertionError(f"stemWord({word!r}) gave {result!r}, not a str")
    if type(word) is bytes and type(result) is not bytes:
        raise AssertionError(f"stemWord({word!r}) gave {result!r}, not bytes")


trace = False
current_call = None


def note(*described):
    """Records the call about to be made, for the failure report and --trace."""
    global current_call
    current_call = described
    if trace:
        print("  ", repr(described)[:2000], flush=True)


def one_call():
    """Make one random call."""
    instance = random_instance()
    op = rng.randrange(15)
    if op <= 4:
        args, kwargs = random_arguments(lambda: [random_word()], ["word"])
        note("stemWord", type(instance).__name__, args, kwargs)
        result = instance.stemWord(*args, **kwargs)
        if len(args) == 1 and not kwargs:
            check_stem(args[0], instance, result)
    elif op <= 6:
        args, kwargs = random_arguments(lambda: [random_words()], ["words"])
        note("stemWords", type(instance).__name__, args, kwargs)
        result = instance.stemWords(*args, **kwargs)
        if type(result) is not list:
            raise AssertionError(f"stemWords gave {result!r}")
    elif op == 7:
        value = rng.choice([random_value(), rng.choice(INTS), rng.randrange(-3, 20)])
        note("maxCacheSize =", type(instance).__name__, value)
        if chance(0.05):
            del instance.maxCacheSize
        elif chance(0.2):
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                instance.maxCacheSize = value
        else:
            instance.maxCacheSize = value
        if type(instance.maxCacheSize) is not int:
            raise AssertionError("maxCacheSize is not an int")
    elif op == 8:
        args, kwargs = random_arguments(lambda: [], [])
        note("_Radikon__purgeCache", type(instance).__name__, args, kwargs)
        instance._Radikon__purgeCache(*args, **kwargs)
    elif op == 9:
        args, kwargs = random_arguments(
            lambda: [random_name()] + ([random_value()] if chance(0.5) else []),
            ["algorithm", "maxCacheSize"],
        )
        note("__init__", type(instance).__name__, args, kwargs)
        instance.__init__(*args, **kwargs)
    elif op == 10:
        cls = rng.choice(CLASSES)
        args, kwargs = random_arguments(
            lambda: [random_name(), rng.choice([random_value(), 10, 0])],
            ["algorithm", "maxCacheSize"],
        )
        note("construct", cls.__name__, args, kwargs)
        made = cls.__new__(cls, *args, **kwargs) if chance(0.2) else cls(*args, **kwargs)
        if len(pool) < 8:
            pool.append(made)
        else:
            pool[rng.randrange(len(pool))] = made
    elif op == 11:
        which = rng.randrange(5)
        note("pickling", which, type(instance).__name__)
        if which == 0:
            args, kwargs = random_arguments(lambda: [], [])
            instance.__reduce__(*args, **kwargs)
        elif which == 1:
            args, kwargs = random_arguments(lambda: [random_value()], ["state"])
            instance.__setstate__(*args, **kwargs)
        elif which == 2:
            pickle.dumps(instance, protocol=rng.randrange(pickle.HIGHEST_PROTOCOL + 1))
        elif which == 3:
            copy.copy(instance)
        else:
            copy.deepcopy(instance)
    elif op == 12:
        function = rng.choice([Radikon.algorithms, Radikon.version])
        args, kwargs = random_arguments(
            lambda: [random_value()] if chance(0.5) else [], ["aliases"]
        )
        note(function.__name__, args, kwargs)
        function(*args, **kwargs)
    elif op == 13:
        method = rng.choice(["stemWord", "stemWords", "_Radikon__purgeCache", "__reduce__"])
        receiver = random_value() if chance(0.7) else instance
        args = [random_word()] if chance(0.7) else []
        note("through the class", method, type(receiver).__name__, args)
        getattr(R, method)(receiver, *args)
    else:
        note("gc.collect")
        gc.collect()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=None, help="random when not given")
    parser.add_argument("--trace", action="store_true", help="print every call before it runs")
    options = parser.parse_args()
    seed = options.seed if options.seed is not None else int.from_bytes(os.urandom(4), "big")
    hash_seed = os.environ.get("PYTHONHASHSEED", "random")
    print(f"fuzz_calls: seed {seed}, {options.calls} calls, PYTHONHASHSEED={hash_seed}", flush=True)
    rng.seed(seed)
    warnings.simplefilter("ignore")
    sys.unraisablehook = lambda unraisable: None  # odd __hash__ in a dealloc, say
    global trace
    trace = options.trace
    counts = {}
    for call in range(options.calls):
        if trace:
            print(f"call {call}", flush=True)
        try:
            one_call()
            outcome = "ok"
        except ALLOWED as error:
            outcome = type(error).__name__
        except BaseException:
            print(
                f"fuzz_calls: call {call} of seed {seed} raised an exception that is not "
                f"allowed (rerun with PYTHONHASHSEED={hash_seed} and "
                f"--seed {seed} --calls {call + 1} --trace):\n"
                f"  {repr(current_call)[:2000]}",
                flush=True,
            )
            traceback.print_exc(file=sys.stdout)
            sys.exit(1)
        counts[outcome] = counts.get(outcome, 0) + 1
        if trace:
            print(f"  -> {outcome}", flush=True)
    summary = ", ".join(f"{name} {count}" for name, count in sorted(counts.items()))
    print(f"fuzz_calls: {options.calls} calls survived ({summary})", flush=True)


if __name__ == "__main__":
    main()
