"""Random sequences of stemWord, stemWords and maxCacheSize changes, checked
step by step against the pure-Python model in cache_model.py.

Hits are visible without looking inside: a hit on a text word returns the very
`str` object that the cache entry holds, a miss or an uncached call a new one.
The stems of the vocabulary have at least two characters, because the
interpreter shares its empty and one-character strings. A subclass that counts
calls of `_Radikon__purgeCache` (and hands them on to the built-in purge) shows
every purge invocation, and so also tells hits from misses for byte words. An
instance of the class itself is driven alongside it, since it takes the direct
paths that a subclass with an overridden purge does not.
"""

import os

from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

import Radikon

from .cache_model import DIRECT, HIT, MISS, CacheModel

STEMS = {  # english; every stem two characters or more
    "running": "run",
    "cats": "cat",
    "happiness": "happi",
    "generously": "generous",
    "façades": "façad",
    "\U0001f600smiles": "\U0001f600smile",
    # Keys of 28 bytes (the most a table slot holds inline) and longer.
    "antidisestablishmentarianism": "antidisestablishmentarian",
    "floccinaucinihilipilification": "floccinaucinihilipilif",
    "pneumonoultramicroscopicsilicovolcanoconiosis": "pneumonoultramicroscopicsilicovolcanoconiosi",
    "électroencéphalographiquement": "électroencéphalographiqu",
    "counterrevolutionaries": "counterrevolutionari",
    # More distinct words than the table's first size, so that it grows and
    # purges rebuild it.
    "jumping": "jump",
    "talking": "talk",
    "walking": "walk",
    "ponies": "poni",
    "caresses": "caress",
    "meetings": "meet",
    "stating": "state",
    "itemization": "item",
    "sensational": "sensat",
    "traditional": "tradit",
    "reference": "refer",
    "colonizer": "colon",
    "plotted": "plot",
    "hopeful": "hope",
    "goodness": "good",
    "dancers": "dancer",
}
WORDS = st.sampled_from([w for w in STEMS] + [w.encode("utf-8") for w in STEMS])
INT_MIN, INT_MAX = -(2**31), 2**31 - 1
LIMITS = st.one_of(
    st.sampled_from([0, -1, -5, 1, 2, 3, INT_MAX, INT_MIN]),
    st.integers(-10, 12),
    st.integers(13, 10**6),
)


class CountingPurges(Radikon.Radikon):
    purges = 0

    def _Radikon__purgeCache(self):
        self.purges += 1
        Radikon.Radikon._Radikon__purgeCache(self)


class CacheMachine(RuleBasedStateMachine):
    @initialize(limit=LIMITS)
    def create(self, limit):
        self.model = CacheModel(limit)
        self.instances = [Radikon.Radikon("english", limit), CountingPurges("english", limit)]
        # Per instance: cache key -> the str object its entry is known to hold.
        self.entry_objects = [{}, {}]
        # Every str result so far, kept alive so that identity means something.
        self.returned = {}
        self.steps = []

    def fail(self, message):
        raise AssertionError(f"{message}\nsteps: {self.steps}")

    def check(self, index, word, result, outcome):
        stem = STEMS[word if isinstance(word, str) else word.decode("utf-8")]
        key = CacheModel.key(word)
        known = self.entry_objects[index]
        where = f"instance {index}, {word!r} ({outcome})"
        if not isinstance(word, str):
            if type(result) is not bytes or result != stem.encode("utf-8"):
                self.fail(f"{where}: got {result!r}")
            if outcome == MISS:
                known.pop(key, None)  # the new entry's str was never handed out
            return
        if type(result) is not str or result != stem:
            self.fail(f"{where}: got {result!r}")
        if outcome == HIT and key in known:
            if result is not known[key]:
                self.fail(f"{where}: a hit returned a new object, not the cached one")
        elif id(result) in self.returned:
            self.fail(f"{where}: returned an object handed out before, so it was a hit")
        if outcome != DIRECT:
            known[key] = result
        self.returned[id(result)] = result

    def after_model_step(self):
        for known in self.entry_objects:
            for key in list(known):
                if key not in self.model.last_use:
                    del known[key]

    @rule(word=WORDS)
    def stem_word(self, word):
        self.steps.append(("stemWord", word))
        outcome = self.model.stem(word)
        for index, instance in enumerate(self.instances):
            self.check(index, word, instance.stemWord(word), outcome)
        self.after_model_step()

    @rule(words=st.lists(WORDS, max_size=6), container=st.sampled_from([list, tuple, iter]))
    def stem_words(self, words, container):
        self.steps.append(("stemWords", container.__name__, words))
        outcomes = []
        for word in words:
            outcomes.append(self.model.stem(word))
        for index, instance in enumerate(self.instances):
            results = instance.stemWords(container(words))
            if type(results) is not list or len(results) != len(words):
                self.fail(f"stemWords gave {results!r}")
            # Checked in order, since a later element may hit what an earlier one inserted.
            for word, result, outcome in zip(words, results, outcomes):
                self.check(index, word, result, outcome)
        self.after_model_step()

    @rule(limit=LIMITS)
    def set_limit(self, limit):
        self.steps.append(("maxCacheSize", limit))
        self.model.set_limit(limit)
        for instance in self.instances:
            instance.maxCacheSize = limit
        self.after_model_step()

    @invariant()
    def agrees_with_model(self):
        if not hasattr(self, "model"):
            return
        for instance in self.instances:
            if instance.maxCacheSize != self.model.limit:
                self.fail(f"maxCacheSize is {instance.maxCacheSize}, model {self.model.limit}")
        if self.instances[1].purges != self.model.purges:
            self.fail(f"{self.instances[1].purges} purge calls, model {self.model.purges}")


CacheMachine.TestCase.settings = settings(
    max_examples=int(os.environ.get("RADIKON_CACHE_MODEL_EXAMPLES", 150)),
    stateful_step_count=50,
    deadline=None,
    derandomize=bool(os.environ.get("CI")),
)
test_cache_agrees_with_model = CacheMachine.TestCase
