"""Fuzzing: random calls with random arguments into every callable
(tools/fuzz_calls.py), in a child process so that a crash is a failure that
names its seed; and the re-entrant calls that fuzzing showed to be dangerous,
kept as fixed cases.
"""

import os
import textwrap

import pytest

from .conftest import REPO, run_child, scaled

FUZZER = REPO / "tools" / "fuzz_calls.py"


@pytest.mark.slow
@pytest.mark.parametrize("part", [0, 1])
def test_random_calls_survive(part):
    # Two fixed seeds keep CI repeatable; RADIKON_FUZZ_SEED and
    # RADIKON_FUZZ_CALLS run others (or `make fuzz` for a long run).
    seed = int(os.environ.get("RADIKON_FUZZ_SEED", 20251218)) + part
    calls = int(os.environ.get("RADIKON_FUZZ_CALLS", scaled(50_000, 10_000)))
    env = dict(os.environ, PYTHONHASHSEED=str(seed % 4294967296))
    run_child(
        [str(FUZZER), "--seed", str(seed), "--calls", str(calls)],
        timeout=900,
        env=env,
        what=f"PYTHONHASHSEED={seed} python tools/fuzz_calls.py --seed {seed} --calls {calls}",
    )


# Each case calls back into the stemmer from inside one of its own calls, at
# one of the points where the module runs Python code while the cache (or the
# handle) is in use: a byte word's __hash__ before the lookup, a str
# subclass's encode, the purge hook after an insertion, a new limit's __int__
# and a generator walked by stemWords. (The table compares raw bytes and hashes
# a word once, so a key's __eq__, or its __hash__ at any later point, never
# runs.) Every case records that its action ran, and the run fails if none
# did, so that no case can pass without testing anything.
#
# A dangling pointer into what the callback freed shows in one of two ways, so
# each case runs both: freed objects left on the interpreter's free lists get
# written through, which crashes the collection at the end; collecting at once
# instead hands the memory back to malloc, where the sanitizer build reports a
# use after free in the module's own code.
PROLOGUE = """
import gc
import sys
import Radikon

COLLECT_AT_ONCE = sys.argv[1] == "collect"

R = Radikon.Radikon
s = R("english", 10)
ACTIONS = []

def acted():
    ACTIONS.append(True)
    if COLLECT_AT_ONCE:
        gc.collect()

class Armed:
    # Runs `action` once, on the call that makes `countdown` reach zero.
    def __init__(self, action, countdown=1):
        self.action, self.countdown = action, countdown

    def __call__(self):
        self.countdown -= 1
        if self.countdown == 0:
            self.action()
            acted()

def reset_cache(stemmer=s):
    stemmer.maxCacheSize = 0
    stemmer.maxCacheSize = 10
"""

EPILOGUE = """
assert ACTIONS, "the re-entrant action never ran: the case tests nothing"
gc.collect()
print("ok")
"""

REENTRANT_CASES = {
    "key hash resets the cache before the lookup": """
        arm = Armed(reset_cache)
        class Key(bytes):
            def __hash__(self):
                arm()
                return bytes.__hash__(self)
        s.stemWord(b"warm")
        s.stemWord(b"running")
        assert s.stemWord(Key(b"running")) == b"run"
        assert s.stemWord(b"warm") == b"warm"
        """,
    "str subclass's encode resets the cache before the lookup": """
        arm = Armed(reset_cache)
        class Word(str):
            def encode(self, *args):
                arm()
                return str.encode(self, *args)
        s.stemWords(["running", "jumping"])
        assert s.stemWord(Word("running")) == "run"
        assert s.stemWord("jumping") == "jump"
        """,
    "purge hook resets the cache right after an insertion": """
        class Sub(R):
            def _Radikon__purgeCache(self):
                arm()
                R._Radikon__purgeCache(self)
        t = Sub("english", 10)
        arm = Armed(lambda: reset_cache(t), countdown=2)
        t.stemWord("warm")
        assert t.stemWord("running") == "run"  # inserted, then the cache is reset
        assert t.stemWords(["running", "warm"]) == ["run", "warm"]
        """,
    "purge hook stems more words, growing and purging its own cache": """
        class Sub(R):
            def _Radikon__purgeCache(self):
                arm()
                R._Radikon__purgeCache(self)
        t = Sub("english", 10)
        arm = Armed(lambda: t.stemWords([f"walking{n}" for n in range(40)]), countdown=3)
        assert t.stemWords(["jumping", "talking", "running"]) == ["jump", "talk", "run"]
        assert t.stemWord("running") == "run"
        """,
    "purge override re-initialises the instance": """
        class Sub(R):
            def _Radikon__purgeCache(self):
                self.__init__("porter", 3)
                acted()
        t = Sub("english", 2)
        assert t.stemWord("generously") == "generous"  # stemmed by english, then re-init
        assert t.stemWord("generously") == "gener"  # porter
        """,
    "encode re-initialises the instance during stemWord": """
        class Word(str):
            def encode(self, *args):
                s.__init__("porter", 0)
                acted()
                return str.encode(self, *args)
        assert s.stemWord(Word("generously")) == "gener"
        """,
    "__int__ of a new limit stems and resets the cache": """
        class Limit:
            def __int__(self):
                s.stemWords(["running", b"cats", "jumps"])
                reset_cache()
                acted()
                return 2
        s.stemWords(["happiness", "cats"])
        s.maxCacheSize = Limit()
        assert s.maxCacheSize == 2 and s.stemWord("cats") == "cat"
        """,
    "a generator walked by stemWords re-initialises and resets": """
        def words():
            yield "running"
            s.__init__("porter", 1)
            reset_cache()
            acted()
            yield "generously"
        assert s.stemWords(words()) == ["run", "gener"]
        """,
}


@pytest.mark.parametrize("freed", ["collect", "free-list"])
@pytest.mark.parametrize("case", list(REENTRANT_CASES))
def test_reentrant_call_survives(case, freed):
    code = PROLOGUE + textwrap.dedent(REENTRANT_CASES[case]) + EPILOGUE
    out = run_child(
        ["-c", code, freed], timeout=120, what=f"re-entrant case {case!r} ({freed}):\n{code}"
    )
    assert out.strip() == "ok"
