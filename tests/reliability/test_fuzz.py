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
# the moment the cache (or the handle) is in use. A dangling pointer into what
# the callback freed shows in one of two ways, so each case runs both: freed
# objects left on the interpreter's free lists get written through, which
# crashes the collection at the end; collecting at once instead hands the
# memory back to malloc, where the sanitizer build reports a use after free
# in the module's own code.
PROLOGUE = """
import gc
import sys
import Radikon

COLLECT_AT_ONCE = sys.argv[1] == "collect"

R = Radikon.Radikon
s = R("english", 10)

class Armed:
    # Runs `action` once, on the call that makes `countdown` reach zero.
    def __init__(self, action, countdown=1):
        self.action, self.countdown = action, countdown

    def __call__(self):
        self.countdown -= 1
        if self.countdown == 0:
            self.action()
            if COLLECT_AT_ONCE:
                gc.collect()

def reset_cache():
    s.maxCacheSize = 0
    s.maxCacheSize = 10
"""

REENTRANT_CASES = {
    "key hash resets the cache during the lookup": """
        arm = Armed(reset_cache)
        class Key(bytes):
            def __hash__(self):
                arm()
                return bytes.__hash__(self)
        s.stemWord(b"warm")
        assert s.stemWord(Key(b"running")) == b"run"
        """,
    "key hash resets the cache during the insertion": """
        arm = Armed(reset_cache, countdown=2)
        class Key(bytes):
            def __hash__(self):
                arm()
                return bytes.__hash__(self)
        s.stemWord(b"warm")
        assert s.stemWord(Key(b"running")) == b"run"
        """,
    "key equality resets the cache during the lookup": """
        arm = Armed(reset_cache)
        class Key(bytes):
            __hash__ = bytes.__hash__
            def __eq__(self, other):
                arm()
                return bytes.__eq__(self, other)
        s.stemWord(b"running")
        assert s.stemWord(Key(b"running")) == b"run"
        """,
    "surviving key's hash resets the cache during a purge": """
        arm = Armed(reset_cache, countdown=1000)
        class Key(bytes):
            def __hash__(self):
                arm()
                return bytes.__hash__(self)
        for word in (b"jumping", b"walking", b"talking"):
            s.stemWord(word)
        s.stemWord(Key(b"running"))
        arm.countdown = 1
        s.maxCacheSize = 4  # the purge keeps the Key entry and its last two neighbours
        assert s.stemWord("running") == "run"
        """,
    "purge override re-initialises the instance": """
        class Sub(R):
            def _Radikon__purgeCache(self):
                self.__init__("porter", 3)
                if COLLECT_AT_ONCE:
                    gc.collect()
        t = Sub("english", 2)
        assert t.stemWord("generously") == "generous"  # stemmed by english, then re-init
        assert t.stemWord("generously") == "gener"  # porter
        """,
    "encode re-initialises the instance during stemWord": """
        class Word(str):
            def encode(self, *args):
                s.__init__("porter", 0)
                if COLLECT_AT_ONCE:
                    gc.collect()
                return str.encode(self, *args)
        assert s.stemWord(Word("generously")) == "gener"
        """,
    "__int__ of a new limit stems and resets the cache": """
        class Limit:
            def __int__(self):
                s.stemWords(["running", b"cats", "jumps"])
                reset_cache()
                if COLLECT_AT_ONCE:
                    gc.collect()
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
            if COLLECT_AT_ONCE:
                gc.collect()
            yield "generously"
        assert s.stemWords(words()) == ["run", "gener"]
        """,
}


@pytest.mark.parametrize("freed", ["collect", "free-list"])
@pytest.mark.parametrize("case", list(REENTRANT_CASES))
def test_reentrant_call_survives(case, freed):
    code = PROLOGUE + textwrap.dedent(REENTRANT_CASES[case]) + "\ngc.collect()\nprint('ok')\n"
    out = run_child(
        ["-c", code, freed], timeout=120, what=f"re-entrant case {case!r} ({freed}):\n{code}"
    )
    assert out.strip() == "ok"
