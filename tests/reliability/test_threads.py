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
Each scenario runs in a child process, so a crash fails the test.
"""

import textwrap

import pytest

from .conftest import FIXTURE_CONFORMANCE, REPO, run_child, scaled

pytestmark = pytest.mark.slow

TOKENS = scaled(40_000, 4_000)

# Builds WORDS (a list of text tokens with repeats, in a fixed order) from the
# conformance fixtures of every language and the sample text.
WORD_LIST = f"""
import random, re, sys, threading
from pathlib import Path
import Radikon

R = Radikon.Radikon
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
sys.setswitchinterval(1e-6)

def reference(algorithm):
    return R(algorithm, 0).stemWords(WORDS)

errors = []

def run_threads(targets):
    threads = [threading.Thread(target=target) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors[:5]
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

for shared in (PythonPurge("english", 30), R("english", 30), PythonPurge("english", 3)):
    run_threads([lambda i=i: work(i, shared) for i in range(8)])
print("ok")
"""


@pytest.mark.parametrize(
    "scenario", [OWN_INSTANCES, SHARED_INSTANCE], ids=["own-instances", "shared-instance"]
)
def test_threads(scenario):
    if not any(FIXTURE_CONFORMANCE.glob("*.tsv")):
        pytest.skip(f"no word lists in {FIXTURE_CONFORMANCE}")
    code = textwrap.dedent(WORD_LIST) + textwrap.dedent(scenario)
    out = run_child(["-c", code], timeout=600, what="the threads scenario")
    assert out.strip() == "ok"
