"""Coverage-guided fuzzing of Radikon's whole Python API (atheris).

Each input is a short program of structured calls on two stemmers, an exact
Radikon and a subclass that counts the purges it is asked for: stemWord and
stemWords with words of every kind (text in several scripts, bytes that are
not UTF-8, lone surrogates, long words, str and bytes subclasses, bytearray,
objects that are no word), maxCacheSize changes over the whole C int range
and past it, direct purges, re-__init__ (unknown algorithms too), hostile
subclasses whose __hash__, __eq__ or encode raise, lie or call back into a
stemmer, the module functions and argument errors.

Every stem is compared with libstemmer called directly (ctypes), and every
call's outcome with the cache model of the reliability tests: whether it must
be a hit (a text word's hit returns the very str object of its entry), a miss
(a new object, and one more purge for the subclass) or uncached. A hostile
call may legitimately change the cache behind the model's back; the harness
then resets both to a known state. Any other disagreement, and any exception
that the API does not document, raises, which atheris reports as a finding.

The extension is built for it (cmake option RADIKON_FUZZ: fuzzer-no-link with
ASan and UBSan) and the run preloads atheris's asan_with_fuzzer.so; see
`make fuzz-ci` and `make fuzz-long`.

    python fuzz/api.py -max_total_time=60 build/fuzz/corpus/api fuzz/corpus/api
"""

import gc
import sys
from pathlib import Path

import atheris

import Radikon

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "reliability"))
from cache_model import DIRECT, HIT, MISS, CacheModel  # noqa: E402
from oracle import LibStemmer  # noqa: E402

R = Radikon.Radikon
ORACLE = LibStemmer()
INT_MIN, INT_MAX = -(2**31), 2**31 - 1
ALGORITHMS = Radikon.algorithms()
VOCABULARY = [
    "running", "cats", "happiness", "generously", "façades", "naïvement", "Häuser",
    "человеческий", "γυναίκες", "kirjoittaminen", "çocuklar", "\U0001f600smiles",
    "run\0ning", "caresses", "'s", "", "a", "internationalisation" * 4, "façade" * 50,
]
LIMITS = [0, 1, 2, 3, 4, 5, 8, 10, 100, 10000, -1, -5, INT_MAX, INT_MIN]


class Hostile(Exception):
    """Raised on purpose by the hostile objects."""


class Disagreement(AssertionError):
    pass


def expect(condition, message):
    if not condition:
        raise Disagreement(message)


class CountingPurges(R):
    purges = 0

    def _Radikon__purgeCache(self):
        self.purges += 1
        R._Radikon__purgeCache(self)


class PlainText(str):
    pass


class PlainBytes(bytes):
    pass


class Program:
    """One input: the data it draws from, two stemmers and their models."""

    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)
        self.algorithm = self.pick(["english", "porter", "greek", "russian", "arabic"])
        limit = self.limit()
        self.stemmers = [R(self.algorithm, limit), CountingPurges(self.algorithm, limit)]
        self.models = [CacheModel(limit), CacheModel(limit)]
        self.has_handle = [True, True]
        self.entries = [{}, {}]  # cache key -> the str object the entry is known to hold
        self.handed_out = {}  # id -> every str result, kept alive so that ids stay unique

    # --- drawing from the input -------------------------------------------------

    def pick(self, items):
        return items[self.fdp.ConsumeIntInRange(0, len(items) - 1)]

    def limit(self):
        return self.pick(LIMITS) if self.fdp.ConsumeBool() else self.fdp.ConsumeIntInRange(-20, 40)

    def text(self):
        kind = self.fdp.ConsumeIntInRange(0, 3)
        if kind == 0:
            return self.pick(VOCABULARY)
        if kind == 1:
            return self.fdp.ConsumeUnicodeNoSurrogates(self.fdp.ConsumeIntInRange(0, 40))
        if kind == 2:
            return self.fdp.ConsumeUnicode(self.fdp.ConsumeIntInRange(0, 12))  # surrogates too
        return self.pick(VOCABULARY) + self.fdp.ConsumeUnicodeNoSurrogates(4)

    def word(self):
        """A word of any kind: text, bytes (valid UTF-8 or not) and their subclasses."""
        kind = self.fdp.ConsumeIntInRange(0, 5)
        if kind == 0:
            return self.text()
        if kind == 1:
            return self.text().encode("utf-8", "surrogatepass")
        if kind == 2:
            return self.fdp.ConsumeBytes(self.fdp.ConsumeIntInRange(0, 16))
        if kind == 3:
            return PlainText(self.text())
        if kind == 4:
            return PlainBytes(self.text().encode("utf-8", "surrogatepass"))
        return bytearray(self.text().encode("utf-8", "surrogatepass"))

    # --- the checks ---------------------------------------------------------------

    def expected_stem(self, word):
        """libstemmer's stem in the kind stemWord returns, or the codec error
        that stemWord must raise."""
        if isinstance(word, str):
            try:
                data = str.encode(word, "utf-8")
            except UnicodeEncodeError:
                return UnicodeEncodeError
        else:
            data = bytes(word)
        stem = ORACLE.stem(self.algorithm, data)
        try:
            text = stem.decode("utf-8")
        except UnicodeDecodeError:
            return UnicodeDecodeError
        return text if isinstance(word, str) else stem

    def predict(self, index, word):
        """(HIT, MISS or DIRECT, and the result), or (None, the exception type)."""
        model = self.models[index]
        stem = self.expected_stem(word)
        if stem is UnicodeEncodeError:
            return None, stem  # raised before the cache is consulted
        caching = model.limit > 0
        if caching and isinstance(word, bytearray):
            return None, TypeError  # unhashable
        hit = caching and CacheModel.key(word) in model.last_use
        if not hit and not self.has_handle[index]:
            return None, RuntimeError  # __init__ failed: only hits can be served
        if isinstance(stem, type):
            return None, stem  # never cached, so never a hit
        return (HIT if hit else MISS if caching else DIRECT), stem

    def record(self, index, word, result, outcome, expected):
        """Checks one successful stemWord against the oracle and the model."""
        actual = self.models[index].stem(word)
        expect(actual == outcome, "the model and its prediction differ")
        expect(type(result) is type(expected) and result == expected,
               f"{self.algorithm} {word!r}: got {result!r}, libstemmer says {expected!r}")
        known = self.entries[index]
        key = CacheModel.key(word)
        if not isinstance(word, str) or len(result) < 2:
            # Identity means nothing for bytes results and the interpreter's shared strs.
            if outcome == MISS:
                known.pop(key, None)
            return
        if outcome == HIT and key in known:
            expect(result is known[key], f"{word!r}: a hit gave a new object")
        elif outcome != HIT:
            expect(id(result) not in self.handed_out, f"{word!r}: a {outcome} gave an old object")
        if outcome != DIRECT:
            known[key] = result
        self.handed_out[id(result)] = result

    def after_step(self):
        for model, known in zip(self.models, self.entries):
            for key in [key for key in known if key not in model.last_use]:
                del known[key]
        counted, modelled = self.stemmers[1].purges, self.models[1].purges
        expect(counted == modelled, f"{counted} purges, the model says {modelled}")
        for stemmer, model in zip(self.stemmers, self.models):
            expect(stemmer.maxCacheSize == model.limit, "maxCacheSize does not read back")

    def resynchronise(self):
        """Puts both stemmers and their models back in step after a call that
        may have changed them behind the model's back: the algorithm again, an
        empty cache, the clock at 0, the same limits."""
        for index, stemmer in enumerate(self.stemmers):
            limit = self.models[index].limit
            stemmer.__init__(self.algorithm, limit)
            self.models[index] = CacheModel(limit)
            self.entries[index].clear()
        self.stemmers[1].purges = 0
        self.has_handle = [True, True]

    # --- the operations ---------------------------------------------------------

    def op_stem_word(self):
        word = self.word()
        for index, stemmer in enumerate(self.stemmers):
            outcome, expected = self.predict(index, word)
            if outcome is None:
                try:
                    result = stemmer.stemWord(word)
                except expected:
                    continue
                raise Disagreement(f"stemWord({word!r}) gave {result!r}, expected {expected}")
            self.record(index, word, stemmer.stemWord(word), outcome, expected)
        self.after_step()

    def op_stem_words(self):
        words = [self.word() for _ in range(self.fdp.ConsumeIntInRange(0, 6))]
        container = self.pick([list, tuple, iter])
        for index, stemmer in enumerate(self.stemmers):
            try:
                results = stemmer.stemWords(container(words))
                raised = None
            except (UnicodeError, TypeError, RuntimeError) as error:
                results, raised = [], error
            # The batch must do what single calls do, up to the first that fails.
            for position, word in enumerate(words):
                outcome, expected = self.predict(index, word)
                if outcome is None:
                    expect(isinstance(raised, expected) and len(results) == 0,
                           f"stemWords: {word!r} should raise {expected}, got {raised!r}")
                    break
                if raised is None:
                    self.record(index, word, results[position], outcome, expected)
                else:  # stemmed before the failure; its result was dropped
                    self.models[index].stem(word)
                    self.entries[index].pop(CacheModel.key(word), None)
            else:
                expect(raised is None and type(results) is list and len(results) == len(words),
                       f"stemWords gave {results!r}, raised {raised!r}")
        self.after_step()

    def op_set_limit(self):
        if self.fdp.ConsumeIntInRange(0, 9) == 0:
            value = self.pick([INT_MAX + 1, INT_MIN - 1, 2**64, "5", None])
            for stemmer in self.stemmers:
                try:
                    stemmer.maxCacheSize = value
                except (OverflowError, TypeError):
                    continue
                raise Disagreement(f"maxCacheSize = {value!r} was accepted")
        else:
            limit = self.limit()
            for stemmer, model in zip(self.stemmers, self.models):
                stemmer.maxCacheSize = limit
                model.set_limit(limit)
        self.after_step()

    def op_purge(self):
        for stemmer, model in zip(self.stemmers, self.models):
            expect(stemmer._Radikon__purgeCache() is None, "the purge returned something")
            model.purge()
        self.after_step()

    def op_reinitialise(self):
        algorithm = self.pick(ALGORITHMS + ["en", "ru", "english\0junk", "nosuch"])
        limit = self.limit()
        if algorithm == "nosuch":
            index = self.fdp.ConsumeIntInRange(0, 1)
            try:
                self.stemmers[index].__init__(algorithm, limit)
            except KeyError:
                self.has_handle[index] = False  # the cache, clock and limit stay as they were
                return
            raise Disagreement("an unknown algorithm was accepted")
        self.algorithm = algorithm.split("\0")[0]  # the library reads the name up to a NUL
        for index, stemmer in enumerate(self.stemmers):
            stemmer.__init__(algorithm, limit)
            self.models[index] = CacheModel(limit)
            self.entries[index].clear()
        self.stemmers[1].purges = 0
        self.has_handle = [True, True]
        self.after_step()

    def op_hostile(self):
        """A word whose own methods misbehave, for either stemmer; afterwards
        the stemmer must still work, and is put back in step with its model."""
        index = self.fdp.ConsumeIntInRange(0, 1)
        stemmer = self.stemmers[index]
        behaviour = self.fdp.ConsumeIntInRange(0, 6)
        target = self.stemmers[self.fdp.ConsumeIntInRange(0, 1)]
        base = self.text()

        def misbehave(normal):
            if behaviour == 0:
                raise Hostile
            if behaviour == 1:
                target.maxCacheSize = 0
                target.maxCacheSize = 3
            elif behaviour == 2:
                target.stemWords(["running", b"cats"])
            elif behaviour == 3:
                target.__init__("porter", 2)
            elif behaviour == 4:
                gc.collect()
            return normal()

        class HostileText(str):
            def encode(self, *args, **kwargs):
                if behaviour == 5:
                    return 42
                if behaviour == 6:
                    return bytearray(str.encode(self, "utf-8", "surrogatepass"))
                return misbehave(lambda: str.encode(self, *args, **kwargs))

        class HostileBytes(bytes):
            def __hash__(self):
                if behaviour == 5:
                    return 7
                return misbehave(lambda: bytes.__hash__(self))

            def __eq__(self, other):
                if behaviour == 6:
                    return True
                return misbehave(lambda: bytes.__eq__(self, other))

        if self.fdp.ConsumeBool():
            word = HostileText(base)
        else:
            word = HostileBytes(base.encode("utf-8", "surrogatepass"))
        try:
            stemmer.stemWord(word)
        except (Hostile, TypeError, UnicodeError, RuntimeError):
            pass
        self.resynchronise()
        self.after_step()

    def op_module(self):
        choice = self.fdp.ConsumeIntInRange(0, 2)
        if choice == 0:
            expect(Radikon.algorithms(self.fdp.ConsumeBool()) == ALGORITHMS, "algorithms() changed")
        elif choice == 1:
            expect(Radikon.version() == "3.1.0", "version() changed")
        else:
            # Arguments of any count and name: only the documented errors may come out.
            stemmer = self.pick(self.stemmers)
            function = self.pick([stemmer.stemWord, stemmer.stemWords, stemmer._Radikon__purgeCache,
                                  stemmer.__reduce__, stemmer.__setstate__, stemmer.__init__,
                                  Radikon.version, Radikon.algorithms])
            arguments = [self.word() for _ in range(self.fdp.ConsumeIntInRange(0, 3))]
            names = ["word", "words", "aliases", "algorithm", "maxCacheSize", "state", "x"]
            keywords = {self.pick(names): self.word() for _ in range(self.fdp.ConsumeIntInRange(0, 2))}
            try:
                function(*arguments, **keywords)
            except (TypeError, UnicodeError, RuntimeError, KeyError, AttributeError):
                pass
            self.resynchronise()
        self.after_step()

    OPERATIONS = [op_stem_word, op_stem_word, op_stem_word, op_stem_words, op_set_limit,
                  op_purge, op_reinitialise, op_hostile, op_module]

    def run(self):
        for _ in range(self.fdp.ConsumeIntInRange(1, 24)):
            operation = self.OPERATIONS[self.fdp.ConsumeIntInRange(0, len(self.OPERATIONS) - 1)]
            operation(self)


def test_one_input(data):
    Program(data).run()


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
