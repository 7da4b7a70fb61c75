"""Stems of every algorithm against Snowball's own `stemwords` program and
against the recorded word/stem vectors in tests/data.

Stems depend on the Snowball release, so the vectors compared are the set
recorded from the release that the loaded module actually uses, as
_radikon.build_info reads it from the process (the build record in the
extension, or the package of the mapped system library); when that cannot be
told, or no set exists for it, the comparison is skipped. `stemwords` must be
the program of that same library (reliability/oracle.py): RADIKON_STEMWORDS
names it (the bundled build makes one beside the extension); otherwise, for a
system build, the `stemwords` on PATH, when its package has the library's
version.
"""

import functools
import subprocess
from pathlib import Path

import pytest

import Radikon
from _radikon import build_info
from reliability.oracle import stemwords_program

DATA = Path(__file__).parent / "data"
VECTOR_SETS = {"2.2.0": DATA / "conformance", "3.1.1": DATA / "conformance-3.1.1"}
# Algorithms a release has but its recorded set lacks (no vocabulary for them).
WITHOUT_VECTORS = {"3.1.1": {"sesotho"}}
ALGORITHMS = Radikon.algorithms()
LIBRARY = build_info.libstemmer()

# `stemwords` maps A-Z to a-z before stemming; the library takes bytes as
# they are, so only words without ASCII capitals compare.
ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def read_pairs(path):
    pairs = [line.split("\t") for line in path.read_text(encoding="utf-8").split("\n") if line]
    return [w for w, _ in pairs], [s for _, s in pairs]


def matching_set():
    """The directory of vectors recorded from the loaded library's release."""
    if LIBRARY.version is None:
        pytest.skip(LIBRARY.reason)
    if LIBRARY.version not in VECTOR_SETS:
        pytest.skip(f"no recorded vectors for Snowball {LIBRARY.version}")
    return VECTOR_SETS[LIBRARY.version]


@functools.cache
def vectors(algorithm):
    path = matching_set() / f"{algorithm}.tsv"
    if not path.exists():
        pytest.skip(f"no recorded words for {algorithm!r}")
    return read_pairs(path)


@functools.cache
def words_for(algorithm):
    """Words to give stemwords: any recorded set's, whatever the release."""
    for directory in VECTOR_SETS.values():
        if (directory / f"{algorithm}.tsv").exists():
            return read_pairs(directory / f"{algorithm}.tsv")[0]
    pytest.skip(f"no recorded words for {algorithm!r}")


def check_both_kinds(algorithm, words, stems, max_cache_size=10000):
    # Each list twice: with the cache on, the second half is served from it.
    r = Radikon.Radikon(algorithm, max_cache_size)
    assert r.stemWords(words + words) == stems + stems
    r = Radikon.Radikon(algorithm, max_cache_size)
    assert r.stemWords([w.encode() for w in words] * 2) == [s.encode() for s in stems] * 2


def test_vectors_cover_every_algorithm():
    recorded = {p.stem for p in matching_set().glob("*.tsv")}
    assert recorded <= set(ALGORITHMS)
    assert set(ALGORITHMS) - recorded == WITHOUT_VECTORS.get(LIBRARY.version, set())


@pytest.mark.parametrize("max_cache_size", [10000, 0], ids=["cache-on", "cache-off"])
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_recorded_vectors(algorithm, max_cache_size):
    words, stems = vectors(algorithm)
    check_both_kinds(algorithm, words, stems, max_cache_size)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_same_as_stemwords(algorithm):
    program, reason = stemwords_program()
    if reason:
        pytest.skip(reason)
    words = [w for w in words_for(algorithm)
             if w == w.translate(ASCII_LOWER) and "\n" not in w and "\r" not in w]
    proc = subprocess.run(
        [program, "-l", algorithm],
        input="".join(w + "\n" for w in words).encode(),
        capture_output=True, check=True, timeout=60,
    )
    lines = proc.stdout.decode("utf-8").split("\n")
    assert lines[-1] == ""
    stems = lines[:-1]
    assert len(stems) == len(words)
    check_both_kinds(algorithm, words, stems)
