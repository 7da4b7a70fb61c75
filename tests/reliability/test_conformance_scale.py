"""Conformance at scale: every algorithm over every distinct word of the
conformance word lists and of the running-text corpus, compared byte for byte
with what Snowball's own `stemwords` program of the same library
(oracle.stemwords_program) prints for the same words, for text and for byte
input.

`stemwords` maps A-Z to a-z before stemming, so only words without ASCII
capitals are compared (the corpus is lower-cased when it is split into words,
as its README describes). The conformance lists are the in-repo fixtures plus
the shared copy when there is one; the corpus exists only beside a developer's
checkout, so that part skips in a clean clone.
"""

import re
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

import Radikon

from .conftest import FIXTURE_CONFORMANCE, SANITIZED, SHARED_DATA
from .oracle import stemwords_program

pytestmark = pytest.mark.slow

CAPITALS = re.compile("[A-Z]")


def conformance_words():
    words = set()
    for folder in (FIXTURE_CONFORMANCE, SHARED_DATA / "conformance"):
        for tsv in sorted(folder.glob("*.tsv")):
            for line in tsv.read_text(encoding="utf-8").splitlines():
                words.add(line.split("\t", 1)[0])
    return words


def corpus_words():
    words = set()
    for text in sorted((SHARED_DATA / "corpus").glob("*.txt")):
        words.update(re.findall(r"\w+", text.read_text(encoding="utf-8").lower()))
    if SANITIZED:  # every word through the sanitizers costs minutes; a sample does
        words = set(sorted(words)[::20])
    return words


SOURCES = {
    "conformance lists": (conformance_words, FIXTURE_CONFORMANCE),
    "corpus": (corpus_words, SHARED_DATA / "corpus"),
}


def run_stemwords(algorithm, data):
    proc = subprocess.run(
        [stemwords_program()[0], "-l", algorithm],
        input=data,
        capture_output=True,
        check=True,
        # A sanitizer runtime preloaded for Python has no business in this program.
        env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"},
    )
    return proc.stdout.split(b"\n")[:-1]


def differences(words, got, want, limit=10):
    found = [(w, g, s) for w, g, s in zip(words, got, want) if g != s]
    return [f"{w!r}: module {g!r}, stemwords {s!r}" for w, g, s in found[:limit]], len(found)


@pytest.mark.parametrize("source", list(SOURCES))
def test_matches_stemwords(source):
    program, reason = stemwords_program()
    if reason:
        pytest.skip(reason)
    collect, folder = SOURCES[source]
    words = sorted(w for w in collect() if not CAPITALS.search(w) and "\n" not in w)
    if not words:
        pytest.skip(f"no words: {folder} is missing (a clean clone, as in CI, has no ../shared)")
    encoded = [w.encode("utf-8") for w in words]
    data = b"\n".join(encoded) + b"\n"
    algorithms = Radikon.algorithms()
    failures = []
    with ThreadPoolExecutor(max_workers=2) as pool:
        expected = {a: pool.submit(run_stemwords, a, data) for a in algorithms}
        for algorithm in algorithms:
            as_text = [s.encode("utf-8") for s in Radikon.Radikon(algorithm).stemWords(words)]
            as_bytes = Radikon.Radikon(algorithm, 0).stemWords(encoded)
            want = expected[algorithm].result()
            assert len(want) == len(words), f"stemwords -l {algorithm} gave {len(want)} lines"
            for kind, got in (("str", as_text), ("bytes", as_bytes)):
                shown, count = differences(words, got, want)
                if count:
                    failures.append(f"{algorithm}, {kind} input: {count} words differ, e.g.")
                    failures.extend("    " + line for line in shown)
    assert not failures, f"{len(words)} words per algorithm\n" + "\n".join(failures)
