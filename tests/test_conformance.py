"""Stems of every algorithm against libstemmer's own `stemwords` program and
against the recorded word/stem vectors in tests/data/conformance.

The recorded stems come from libstemmer 2.2.0 (see the README there), so they
are compared only when the library that the module has loaded is known to be
2.2.0: the shared object mapped into this process is looked up in the dpkg
database and its package version checked. When that cannot be established
(no dpkg, a statically linked library, another version) the comparison is
skipped, and the `stemwords` comparison, which needs no version, still runs.
"""

import functools
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import Radikon

DATA = Path(__file__).parent / "data" / "conformance"
ALGORITHMS = Radikon.algorithms()
RECORDED_VERSION = "2.2.0"

# `stemwords` maps A-Z to a-z before stemming; the library takes bytes as
# they are, so only words without ASCII capitals compare.
ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


@functools.cache
def vectors(algorithm):
    path = DATA / f"{algorithm}.tsv"
    if not path.exists():
        pytest.skip(f"no recorded words for {algorithm!r}")
    pairs = []
    for line in path.read_text(encoding="utf-8").split("\n"):
        if line:
            word, stem = line.split("\t")
            pairs.append((word, stem))
    return [w for w, _ in pairs], [s for _, s in pairs]


def check_both_kinds(algorithm, words, stems):
    # Each list twice, so the second half is served from the cache.
    r = Radikon.Radikon(algorithm)
    assert r.stemWords(words + words) == stems + stems
    r = Radikon.Radikon(algorithm)
    assert r.stemWords([w.encode() for w in words] * 2) == [s.encode() for s in stems] * 2


@functools.cache
def loaded_library_version():
    """(upstream version, None) of the libstemmer this process has mapped,
    or (None, reason) when it cannot be told."""
    paths = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and "libstemmer" in os.path.basename(fields[5].strip()):
                paths.add(os.path.realpath(fields[5].strip()))
    if len(paths) != 1:
        return None, f"libstemmer shared objects mapped: {sorted(paths) or 'none'}"
    path = paths.pop()
    if shutil.which("dpkg-query") is None:
        return None, f"cannot tell the version of {path}: no dpkg-query"
    owner = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
    if owner.returncode != 0:
        return None, f"{path} belongs to no dpkg package"
    package = owner.stdout.split(": ", 1)[0]  # "libstemmer0d:amd64: /usr/lib/..."
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                             capture_output=True, text=True)
    if version.returncode != 0 or not version.stdout:
        return None, f"no version recorded for {package}"
    upstream = version.stdout.split(":")[-1].rsplit("-", 1)[0]
    return upstream, None


def require_recorded_version():
    version, reason = loaded_library_version()
    if reason:
        pytest.skip(reason)
    if version != RECORDED_VERSION:
        pytest.skip(f"libstemmer {version} loaded; the vectors are from {RECORDED_VERSION}")


def test_vectors_cover_every_algorithm():
    require_recorded_version()
    assert sorted(ALGORITHMS) == sorted(p.stem for p in DATA.glob("*.tsv"))


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_recorded_vectors(algorithm):
    require_recorded_version()
    words, stems = vectors(algorithm)
    check_both_kinds(algorithm, words, stems)


@pytest.mark.skipif(shutil.which("stemwords") is None, reason="stemwords is not on PATH")
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_same_as_stemwords(algorithm):
    words = [w for w in vectors(algorithm)[0]
             if w == w.translate(ASCII_LOWER) and "\n" not in w and "\r" not in w]
    proc = subprocess.run(
        ["stemwords", "-l", algorithm],
        input="".join(w + "\n" for w in words).encode(),
        capture_output=True, check=True, timeout=60,
    )
    lines = proc.stdout.decode("utf-8").split("\n")
    assert lines[-1] == ""
    stems = lines[:-1]
    assert len(stems) == len(words)
    check_both_kinds(algorithm, words, stems)
