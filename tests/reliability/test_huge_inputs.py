"""Huge and odd inputs: empty words, words with NUL bytes, a 100 MB word, words
of 2**31 bytes, a generator that fails midway and lists that an overriding
stemWord changes while stemWords walks them.

Stems are compared with libstemmer itself, called through ctypes (oracle.py).
The big cases and the list mutations run in child processes, where a crash
fails the test instead of ending the run.
"""

import textwrap

import pytest

import Radikon

from . import oracle
from .conftest import SANITIZED, run_child, scaled

R = Radikon.Radikon
LIMIT = 2**31 - 1
CHILD_PROLOGUE = f"""
import sys
sys.path.insert(0, {str(oracle.__file__.rsplit("/", 1)[0])!r})
import Radikon
from oracle import LibStemmer
R = Radikon.Radikon
"""


def available_memory():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def child(code, timeout=600):
    out = run_child(["-c", CHILD_PROLOGUE + textwrap.dedent(code)], timeout=timeout, what=code)
    assert out.strip().endswith("ok"), out


@pytest.mark.parametrize("algorithm", ["english", "greek", "arabic"])
@pytest.mark.parametrize(
    "word", ["", "\0", "run\0ning", "\0cats", "cats\0", "καλ\0ημέρα", "a\0\0\0b"]
)
def test_empty_and_nul_words_reach_the_library_whole(word, algorithm, libstemmer):
    # A NUL is part of the word: the library gets the full length, so the stem
    # is that of the whole word, never of the part before the first NUL.
    data = word.encode("utf-8")
    expected = libstemmer.stem(algorithm, data)
    head = word.split("\0")[0]
    for limit in (10000, 0):
        stemmer = R(algorithm, limit)
        assert stemmer.stemWord(word) == expected.decode("utf-8")
        assert stemmer.stemWord(data) == expected
        if limit == 0:
            assert stemmer.stemWord(bytearray(data)) == expected
        # Cached under a key of its own: the part before a NUL is another word.
        assert stemmer.stemWord(head) == libstemmer.stem(algorithm, head.encode()).decode()


@pytest.mark.slow
def test_word_of_100_mb():
    size = scaled(100 * 2**20, 8 * 2**20)
    child(f"""
        # Mixed one- and two-byte characters; every call must give the library's stem.
        unit = "generously\u00e7ed"
        word = (unit * ({size} // len(unit.encode()) + 1))
        data = word.encode("utf-8")
        expected = LibStemmer().stem("english", data)
        assert len(expected) > {size} // 2
        cached = R("english")
        assert cached.stemWord(word).encode("utf-8") == expected   # a miss
        assert cached.stemWord(data) == expected                   # a hit on the same key
        print("ok")
        """)


TOO_LONG = [
    # name, bytes the case needs, expression of the word, cache limit
    ("bytes, cached", 3 * 2**30, "bytes(2**31)", 10000),
    ("bytes, direct", 3 * 2**30, "bytes(2**31)", 0),
    ("bytearray, direct", 3 * 2**30, "bytearray(2**31)", 0),
    ("str, direct", 5 * 2**30, "'a' * 2**31", 0),
]


@pytest.mark.slow
@pytest.mark.parametrize("name, needs, expression, limit", TOO_LONG, ids=[c[0] for c in TOO_LONG])
def test_word_of_2_31_bytes_is_refused(name, needs, expression, limit):
    if SANITIZED and "str" in name:
        pytest.skip("the sanitizer build copies too slowly for a 2 GiB text word")
    if available_memory() < needs + 2**30:
        pytest.skip(
            f"needs about {needs / 2**30:.0f} GiB of free memory, "
            f"{available_memory() / 2**30:.1f} GiB available"
        )
    child(f"""
        stemmer = R("english", {limit})
        word = {expression}
        try:
            stemmer.stemWord(word)
        except OverflowError as error:
            message = str(error)
        else:
            raise AssertionError("a word of 2**31 bytes was stemmed")
        assert message == "word is too long to stem: 2147483648 bytes, the limit is {LIMIT}", message
        del word
        # Nothing was cached for it, and the instance still works.
        assert stemmer.stemWord("running") == "run"
        assert stemmer.stemWords([b"cats", "jumps"]) == [b"cat", "jump"]
        print("ok")
        """)


class CountingPurges(R):
    purges = 0

    def _Radikon__purgeCache(self):
        self.purges += 1
        R._Radikon__purgeCache(self)


def test_generator_failing_midway():
    error = ValueError("the source broke")

    def words():
        yield "running"
        yield b"cats"
        yield "running"  # a hit: no purge
        raise error

    stemmer = CountingPurges("english")
    with pytest.raises(ValueError) as raised:
        stemmer.stemWords(words())
    assert raised.value is error
    # The elements before the failure were stemmed and cached.
    assert stemmer.purges == 2
    first = stemmer.stemWord("running")
    assert stemmer.purges == 2 and stemmer.stemWord("running") is first
    assert stemmer.stemWord(b"cats") == b"cat" and stemmer.purges == 2


MUTATIONS = {
    "append: the new elements are stemmed too": (
        """
        if len(walked) < 5:
            walked.append("jumps")
        """,
        ["running", "cats"],
        ["run", "cat", "jump", "jump", "jump"],
    ),
    "clear: the walk ends": (
        """
        walked.clear()
        """,
        ["running", "cats", "jumps"],
        ["run"],
    ),
    "pop: the walk ends early": (
        """
        if walked:
            walked.pop()
        """,
        ["running", "cats", "jumps", "happiness"],
        ["run", "cat"],
    ),
    "replace later elements": (
        """
        walked[-1] = b"generously"
        """,
        ["running", "cats", "jumps"],
        ["run", "cat", b"generous"],
    ),
    "insert in front: elements come round again": (
        """
        if len(walked) < 4:
            walked.insert(0, "happiness")
        """,
        ["running", "cats"],
        ["run", "run", "run", "cat"],
    ),
    "delete everything and drop the last reference": (
        """
        global walked
        if walked is not None:
            del walked[:]
            walked = None  # stemWords holds the only reference now
            holder.clear()
            gc.collect()
        """,
        ["running", "cats"],
        ["run"],
    ),
    "element replaced by one that fails": (
        """
        if len(walked) > 1:
            walked[1] = None
        """,
        ["running", "cats"],
        TypeError,
    ),
}


@pytest.mark.parametrize("case", list(MUTATIONS))
def test_list_changed_by_overriding_stemWord(case):
    body, words, expected = MUTATIONS[case]
    child(f"""
        import gc
        walked = {words!r}
        holder = [walked]

        class Changing(R):
            def stemWord(self, word):
                result = R.stemWord(self, word)
{textwrap.indent(textwrap.dedent(body), " " * 16)}
                return result

        expected = {expected.__name__ if isinstance(expected, type) else repr(expected)}
        try:
            got = Changing("english").stemWords(holder[0])
        except Exception as error:
            assert isinstance(expected, type) and isinstance(error, expected), error
        else:
            assert got == expected, got
        print("ok")
        """)
