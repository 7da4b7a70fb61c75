"""Threads. Sixteen threads, each with an instance of its own, must give
exactly the single-threaded results; eight threads sharing one instance (which
the class documentation forbids) must not crash the process, and every result
must still be a correct stem.

The threads switch as often as the interpreter allows (sys.setswitchinterval),
and the shared instance runs Python code at the two points of its cache work
where Python code can run: a byte word's hash, computed in Python once before
the lookup, and a purge override, called after the insertion. Another thread
can thus get in between the hashing and the lookup of a call, and between its
insertion and its purge; the lookup and the insertion themselves run no
Python code.

On a free-threaded interpreter with the GIL off (make test-free-threaded, and
make tsan under ThreadSanitizer) the same scenarios run truly in parallel, and
one more shares an instance among threads that stem, resize its cache,
initialise it again and walk lists that yet other threads change under the walk.

Three more share other objects: a bytearray word and name that a thread
resizes while others stem them, a bytearray that many threads only read, and
one StemLines, whose callers take turns.
Each scenario runs in a child process, so a crash fails the test.
"""

import textwrap

import pytest

from .conftest import FIXTURE_CONFORMANCE, REPO, run_child, scaled

pytestmark = pytest.mark.slow

TOKENS = scaled(40_000, 4_000)

# What every scenario's threads share: failures collected from every thread.
HARNESS = """
import random, re, sys, threading
from pathlib import Path
import Radikon

R = Radikon.Radikon
sys.setswitchinterval(1e-6)

errors = []
# An exception that ends a thread is a failure too, not a traceback on stderr.
threading.excepthook = lambda args: errors.append(f"{args.thread.name}: {args.exc_value!r}")

def run_threads(targets):
    threads = [threading.Thread(target=target) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors[:5]
"""

# Builds WORDS (a list of text tokens with repeats, in a fixed order) from the
# conformance fixtures of every language and the sample text.
WORD_LIST = HARNESS + f"""
vocabulary = set()
for tsv in sorted(Path({str(FIXTURE_CONFORMANCE)!r}).glob("*.tsv")):
    for line in tsv.read_text(encoding="utf-8").splitlines():
        vocabulary.add(line.split("\\t")[0])
sample = Path({str(REPO / "tools" / "sample.txt")!r})
if sample.exists():
    vocabulary.update(re.findall(r"\\w+", sample.read_text(encoding="utf-8").lower()))
vocabulary = sorted(vocabulary)
shuffle = random.Random(1)

def pick():  # half Zipf-like repeats, so that caches hit as well as miss
    if shuffle.random() < 0.5:
        return min(int(shuffle.paretovariate(0.6)) - 1, len(vocabulary) - 1)
    return shuffle.randrange(len(vocabulary))

WORDS = [vocabulary[pick()] for _ in range({TOKENS})]
assert len(vocabulary) > 1000, len(vocabulary)

def reference(algorithm):
    return R(algorithm, 0).stemWords(WORDS)
"""

OWN_INSTANCES = """
ALGORITHMS = ["english", "porter", "french", "german", "russian", "finnish", "spanish", "dutch"]
LIMITS = [0, 1, 2, 3, 50, 10000, -1, 1000]
expected = {a: reference(a) for a in ALGORITHMS}
expected_bytes = {a: [stem.encode("utf-8") for stem in stems] for a, stems in expected.items()}

def work(index):
    algorithm = ALGORITHMS[index % len(ALGORITHMS)]
    stemmer = R(algorithm, LIMITS[index % len(LIMITS)])
    as_bytes = index % 2 == 1
    words = [w.encode("utf-8") for w in WORDS] if as_bytes else WORDS
    want = expected_bytes[algorithm] if as_bytes else expected[algorithm]
    half = len(words) // 2
    got = [stemmer.stemWord(w) for w in words[:half]]
    for start in range(half, len(words), 97):
        got.extend(stemmer.stemWords(words[start:start + 97]))
    if got != want:
        first = next(i for i, (g, w) in enumerate(zip(got, want)) if g != w)
        errors.append(f"thread {index} ({algorithm}): word {words[first]!r} gave "
                      f"{got[first]!r}, single-threaded {want[first]!r}")

run_threads([lambda i=i: work(i) for i in range(16)])
print("ok")
"""

SHARED_INSTANCE = """
expected = dict(zip(WORDS, reference("english")))

class PythonHash(bytes):
    def __hash__(self):
        return bytes.__hash__(self)

class PythonPurge(R):
    def _Radikon__purgeCache(self):
        R._Radikon__purgeCache(self)

def work(index, stemmer):
    forms = [lambda w: w, lambda w: w.encode("utf-8"), lambda w: PythonHash(w.encode("utf-8"))]
    form = forms[index % 3]
    words = [form(w) for w in WORDS[index::8]]
    results = [stemmer.stemWord(w) for w in words[: len(words) // 2]]
    results += stemmer.stemWords(words[len(words) // 2:])
    for word, result in zip(words, results):
        text = word if isinstance(word, str) else word.decode("utf-8")
        stem = expected[text]
        if result != (stem if isinstance(word, str) else stem.encode("utf-8")):
            errors.append(f"thread {index}: {word!r} gave {result!r}, not {stem!r}")
            return

for shared in (PythonPurge("english", 30), R("english", 30), PythonPurge("english", 3), R("english", 0)):
    run_threads([lambda i=i: work(i, shared) for i in range(8)])
print("ok")
"""


# One instance with a cache small enough to purge on almost every miss. Sharers
# check every stem of their own words by position; meanwhile resizers change
# maxCacheSize (0 and negative limits included) and run __init__ again, which
# replaces the library handle; walkers stem lists that mutators change under
# them, made of fresh word objects that the list alone holds, so a word taken
# out mid-walk is freed unless the walk holds a reference of its own. A walked
# list may change, so each of its results must only be a correct stem of some word.
SHARED_UNDER_CHANGE = """
expected = dict(zip(WORDS, reference("english")))
stems = set(expected.values())
stems_bytes = {stem.encode("utf-8") for stem in stems}
stemmer = R("english", 8)
done = threading.Event()

def fresh(word, index):
    return word.encode("utf-8") if index % 2 else word.encode("utf-8").decode("utf-8")

def share(index):
    words = [fresh(w, index) for w in WORDS[index::6]]
    results = [stemmer.stemWord(w) for w in words[: len(words) // 2]]
    for start in range(len(words) // 2, len(words), 50):
        results += stemmer.stemWords(words[start:start + 50])
    for word, result in zip(words, results):
        stem = expected[word if isinstance(word, str) else word.decode("utf-8")]
        if result != (stem if isinstance(word, str) else stem.encode("utf-8")):
            errors.append(f"sharer {index}: {word!r} gave {result!r}, not {stem!r}")
            return

def resize(index):
    limits = random.Random(index)
    while not done.is_set():
        if limits.random() < 0.05:
            stemmer.__init__("english", limits.choice([2, 8]))
        else:
            stemmer.maxCacheSize = limits.choice([1, 2, 3, 5, 8, 40, 0, -1])
        stemmer._Radikon__purgeCache()

shared_lists = [[fresh(w, i) for w in WORDS[i:i + 300]] for i in range(4)]

def walk(index):
    while not done.is_set():
        for result in stemmer.stemWords(shared_lists[index % 4]):
            if result not in (stems_bytes if isinstance(result, bytes) else stems):
                errors.append(f"walker {index}: {result!r} is no stem of any word")
                return

def mutate(index):
    change = random.Random(100 + index)
    words = shared_lists[index % 4]
    while not done.is_set():
        word = fresh(WORDS[change.randrange(len(WORDS))], change.randrange(2))
        step = change.randrange(5)
        if step == 0 or len(words) < 50:
            words.append(word)
        elif step == 1:
            words.pop(change.randrange(len(words)))
        elif step == 2:
            words[change.randrange(len(words)):] = [word]
        elif step == 3:
            words.insert(0, word)
        else:
            words.reverse()

others = [threading.Thread(target=target, args=(i,))
          for i, target in enumerate([resize, resize, walk, walk, walk, mutate, mutate, mutate, mutate])]
for thread in others:
    thread.start()
try:
    run_threads([lambda i=i: share(i) for i in range(6)])
finally:
    done.set()
    for thread in others:
        thread.join()
assert not errors, errors[:5]
print("ok")
"""


# One bytearray word and one bytearray algorithm name, shared: stemmers (cache
# off and on, the word as itself, in a list, and as what a str subclass encodes
# to) read them while a resizer swaps the word between two lengths, far enough
# apart that the bytes move, and the name between two algorithms. A call must
# hold the word's memory while it reads it, so a resize that comes meanwhile is
# refused with BufferError. CPython 3.13's bytearray takes no lock of its own:
# its count of exports, and the check of it before a resize, race whenever a
# resize meets the taking or the giving back of an export, whoever exports it.
# So both are ordered with the resizes here, under `gate`: the word's
# __buffer__ takes its export under it, and its __release_buffer__, after
# which bytearray's own release runs, takes the gate for the rest of the call
# that held the export (given back by `call`). Only the reading in between,
# the stemmer's own part, overlaps the resizes. With the GIL the reading holds
# it, and the resizes that come during a call come in __release_buffer__,
# which runs before the export is given back: they are refused all the same.
SHARED_BYTEARRAY = f"""
SHORT, LONG = 1_000, {scaled(20_000, 5_000)}
gate = threading.RLock()
held = threading.local()

class Gated(bytearray):
    def __hash__(self):  # hashable, so that the cache can hold it too
        return 0

    def __buffer__(self, flags):
        with gate:
            return super().__buffer__(flags)

    def __release_buffer__(self, view):
        gate.acquire()
        held.count = getattr(held, "count", 0) + 1

def call(function, *args):
    try:
        return function(*args)
    finally:
        for _ in range(getattr(held, "count", 0)):
            gate.release()
        held.count = 0

word = Gated(b"a" * LONG)
name = Gated(b"english")
right = {{b"a" * SHORT, b"a" * LONG}}
right_text = {{stem.decode() for stem in right}}

class Name:
    def encode(self, codec):
        return name

class Text(str):
    def encode(self, *args):
        return word

done = threading.Event()
refused = {{"word": 0, "name": 0}}

def stem(index):
    stemmer = R("english", 100 if index % 2 else 0)
    while not done.is_set():
        stems = [call(stemmer.stemWord, word), *call(stemmer.stemWords, [word, Text()])]
        if stems[0] not in right or stems[1] not in right or stems[2] not in right_text:
            errors.append(f"stemmer {{index}}: {{[(type(s), len(s), set(s)) for s in stems]}}")
            return
        named = call(R, Name(), 0).stemWord("generously")
        if named not in ("generous", "gener"):
            errors.append(f"stemmer {{index}}: the shared name gave {{named!r}}")
            return

def resize():
    try:
        for attempt in range({scaled(20_000, 4_000)}):
            with gate:
                try:
                    if attempt % 2:
                        name[:] = b"porter" if len(name) == 7 else b"english"
                    elif len(word) == LONG:
                        del word[SHORT:]
                    else:
                        word.extend(b"a" * (LONG - SHORT))
                except BufferError:
                    refused["name" if attempt % 2 else "word"] += 1
    finally:
        done.set()

run_threads([lambda i=i: stem(i) for i in range(4)] + [resize])
assert refused["word"] > 0, "no resize of the word was refused: it was read without a hold"
# Every export was given back.
word.append(97)
name.append(97)
print("ok")
"""

# Threads that only read one plain bytearray, as a word and as a name, each
# with an instance of its own: CPython 3.13's bytearray counts its exports
# without a lock, so the calls must take theirs under the word's own lock, or
# two at once can lose a count and leave the bytearray unresizable for good.
READ_BY_ALL = f"""
word = bytearray(b"a")
name = bytearray(b"porter")

class Name:
    def encode(self, codec):
        return name

def read(index):
    stemmer = R("english", 0)
    for step in range({scaled(100_000, 5_000)}):
        if stemmer.stemWord(word) != b"a":
            errors.append(f"reader {{index}}: a wrong stem")
            return
        if step % 50 == 0 and R(Name(), 0).stemWord("generously") != "gener":
            errors.append(f"reader {{index}}: a wrong stemmer")
            return

run_threads([lambda i=i: read(i) for i in range(8)])
word.append(97)
name.append(97)
print("ok")
"""

# Threads sharing one StemLines take turns; a stem_words that calls its own
# StemLines again is refused, as it would wait for itself. The texts repeat
# few words and max_words forgets them often, so most calls run stem_words.
SHARED_STEM_LINES = f"""
from _radikon import _words

texts = [" ".join(f"cats{{i}} running{{i % 7}} ponies{{j}}" for j in range(200)).encode()
         for i in range(20)]
want = [_words.StemLines(R("english").stemWords, True, False, 10)(text) for text in texts]
reentered = []

def stem_words(found):
    if len(reentered) < 8:
        try:
            shared(b"dogs")
        except RuntimeError as error:
            reentered.append(str(error))
        else:
            errors.append("a call from inside a call was let in")
    return R("english", 0).stemWords(found)

shared = _words.StemLines(stem_words, True, False, 10)

def call(index):
    for i in range({scaled(20, 10)}):
        text = (index + i) % len(texts)
        got = shared(texts[text])
        if got != want[text]:
            errors.append(f"thread {{index}}, text {{text}}: {{got!r:.200}}")
            return

run_threads([lambda i=i: call(i) for i in range(4)])
assert reentered and set(reentered) == {{"this StemLines is already in a call"}}, reentered
print("ok")
"""


@pytest.mark.parametrize(
    "preamble, scenario",
    [(WORD_LIST, OWN_INSTANCES), (WORD_LIST, SHARED_INSTANCE), (WORD_LIST, SHARED_UNDER_CHANGE),
     (HARNESS, SHARED_BYTEARRAY), (HARNESS, READ_BY_ALL), (HARNESS, SHARED_STEM_LINES)],
    ids=["own-instances", "shared-instance", "shared-under-change",
         "shared-bytearray", "bytearray-read-by-all", "shared-stem-lines"],
)
def test_threads(preamble, scenario):
    if preamble is WORD_LIST and not any(FIXTURE_CONFORMANCE.glob("*.tsv")):
        pytest.skip(f"no word lists in {FIXTURE_CONFORMANCE}")
    code = textwrap.dedent(preamble) + textwrap.dedent(scenario)
    out = run_child(["-c", code], timeout=600, what="the threads scenario")
    assert out.strip() == "ok"
