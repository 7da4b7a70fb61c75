"""The word splitter that the radikon command and the scikit-learn analyzer
share (_radikon.words over the scanner _radikon._words): which characters
make words, that the compiled table is this interpreter's, the scanner's
functions on texts of every storage width, the command's one-call stemming
of a chunk, and that reading a text in chunks of any size gives exactly the
words of one pass over the whole of it.
"""

import codecs
import io
import random
import subprocess
import sys

import pytest

import Radikon
from _radikon import cli, word_characters, words


@pytest.mark.parametrize("char, is_word", [
    ("a", True), ("_", True), ("7", True),
    ("\u00b2", True),  # superscript two: numeric, as \w has it
    ("\u0301", True),  # combining acute accent (Mn)
    ("\u093f", True), ("\u094d", True),  # Devanagari vowel sign i (Mc), virama (Mn)
    ("\u20dd", True),  # combining enclosing circle (Me)
    ("\u203f", True),  # undertie (Pc)
    ("\u200c", True), ("\u200d", True),  # zero-width non-joiner, joiner
    ("\U0001d400", True), ("\U00011005", True), ("\U0001103a", True),  # beyond the BMP
    ("'", False), ("\u2019", False), ("-", False), ("\u00a0", False),
    ("\u00ad", False),  # soft hyphen (Cf)
    ("\u24b6", False),  # circled A (So): not a letter
    ("\U0001f389", False), ("\ufffd", False), ("\ud800", False),  # emoji, replacement, lone surrogate
])
def test_word_characters(char, is_word):
    assert word_characters.is_word_character(char) == is_word
    assert words.find(f" {char} ") == ([char] if is_word else [])


def test_compiled_table_is_this_interpreters():
    # Every code point, each on its own between spaces: the scanner finds
    # exactly those that the definition, run now, calls word characters.
    chars = [chr(cp) for cp in range(word_characters.CODE_POINTS)]
    assert words.find(" ".join(chars)) == [c for c in chars if word_characters.is_word_character(c)]


def test_another_unicode_database_is_refused():
    # The table would split as another Unicode version does: importing in an
    # interpreter whose database differs must fail, not split differently.
    proc = subprocess.run([sys.executable, "-c", "import unicodedata; unicodedata.unidata_version = '1.1.0'; "
                           "import _radikon.words"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1] == (
        f"ImportError: _radikon._words was built with Unicode {words._words.UNIDATA_VERSION}, this interpreter "
        "has 1.1.0: reinstall radikon for this interpreter")


# One, two and four bytes a character: the scanner reads each width itself.
TEXTS = {
    "latin-1": ("Naïve cats, x_y 2nd!", ["Naïve", "cats", "x_y", "2nd"]),
    "bmp": ("слово — हिन्दी भाषा e\u0301te\u0301", ["слово", "हिन्दी", "भाषा", "e\u0301te\u0301"]),
    "astral": ("go🙂went \U00011005\U0001103a 𝐀𝐁", ["go", "went", "\U00011005\U0001103a", "𝐀𝐁"]),
}


@pytest.mark.parametrize("text, expected", TEXTS.values(), ids=TEXTS)
def test_find_and_split(text, expected):
    assert words.find(text) == expected
    parts = words.split(text)
    assert parts[1::2] == expected and "".join(parts) == text
    assert not any(words.find(separator) for separator in parts[0::2])


@pytest.mark.parametrize("text, parts", [
    ("", [""]),
    ("ab", ["", "ab", ""]),
    (" a, b ", [" ", "a", ", ", "b", " "]),
    ("🙂🙂", ["🙂🙂"]),
])
def test_split_keeps_empty_separators(text, parts):
    assert words.split(text) == parts


def carry_start_by_decoding(data):
    """What carry_start must find, by way of the interpreter's decoder: the
    bytes it holds back, and before them the run of word characters that
    ends the text (split gives it the second place from the end)."""
    text, decoded = codecs.utf_8_decode(data, "replace", False)
    pieces = words.split(text)
    last_word = pieces[-2] if len(pieces) > 1 and pieces[-1] == "" else ""
    return decoded - len(last_word.encode())


@pytest.mark.parametrize("data, start", [
    (b"", 0), (b"word", 0), (b"two words", 4), (b"ends ", 5), ("ends🙂".encode(), 8),
    ("x e\u0301".encode(), 2), ("слово".encode(), 0), ("a 𝐀𝐁".encode(), 2), ("𝐀 b".encode(), 5),
    # A character cut short stays with the word before it, whatever it turns out to be.
    (b"ab \xe2\x82", 3), (b"ab\xe2\x82", 0), (b"ab\xf0\x9f\x99", 0), (b"ab \xc3", 3),
    # What can no longer become a character ends the word: no sequence goes on like this.
    (b"ab\xe2(", 4), (b"ab\xe0\x80", 4), (b"ab\xff", 3), (b"ab\x80", 3), (b"ab\xed\xa0\x80", 5),
    (b"\xe2abc", 1), (b"\xf4\x90", 2),
    # The decoder holds back the start of a surrogate too (for the error handlers that allow one).
    (b"ab\xed\xa0", 0),
])
def test_carry_start(data, start):
    assert words.carry_start(data, 0, 0)[0] == start == carry_start_by_decoding(data)


@pytest.mark.parametrize("seed", range(3))
def test_carry_start_agrees_with_the_decoder(seed):
    rng = random.Random(seed)
    pieces = [b"a", b"Z", b" ", b".", "é".encode(), "\u0301".encode(), "🙂".encode(), "𝐀".encode(),
              "ß".encode(), b"\xe2", b"\x82", b"\xf0\x9f", b"\xff", b"\xc3", b"\xed", b"\xa0", b"_"]
    for _ in range(3000):
        data = b"".join(rng.choice(pieces) for _ in range(rng.randrange(8)))
        start, complete = words.carry_start(data, 0, 0)
        assert start == carry_start_by_decoding(data), data
        assert complete == codecs.utf_8_decode(data, "replace", False)[1], data


@pytest.mark.parametrize("function", [words.find, words.split])
def test_text_must_be_str(function):
    with pytest.raises(TypeError, match="must be str, not bytes"):
        function(b"cats")
    with pytest.raises(TypeError, match="must be bytes, not str"):
        words.carry_start("cats", 0, 0)
    with pytest.raises(ValueError, match="known_start <= known_end"):
        words.carry_start(b"cats", 3, 5)


# --- stem_lines: the command's stems and pairs of a chunk in one call -------


def test_stem_lines_stems_each_distinct_word_once():
    calls = []

    def stem_words(found):
        calls.append(found)
        return Radikon.Radikon("english").stemWords(found)

    text = "The cats; the CATS ran, cats ran"
    assert words.stem_lines(text, stem_words, True, False) == (b"the\ncat\nthe\ncat\nran\ncat\nran\n", 7)
    # Distinct as written, then lower-cased: "the" twice is the stemmer's cache's business.
    assert calls == [["the", "cats", "the", "cats", "ran"]]
    assert words.stem_lines(text, stem_words, False, True)[0].decode().splitlines()[:4] == [
        "The\tThe", "cats\tcat", "the\tthe", "CATS\tCATS"]


def test_stem_lines_lowers_each_word_on_its_own():
    # Lower-cased whole, "ΟΔΟΣ.ΑΒ" gives "οδοσ.αβ": str.lower looks past the
    # full stop for a letter after the sigma. A word lower-cased alone ends
    # in the final form, as it would in any other text.
    same = lambda found: found  # noqa: E731
    assert words.stem_lines("ΟΔΟΣ.ΑΒ", same, True, True) == ("οδος\tοδος\nαβ\tαβ\n".encode(), 2)
    assert words.lower_each(["ΟΔΟΣ", "ΑΒ"]) == ["οδος", "αβ"] == words.lower_each(words.find("ΟΔΟΣ.ΑΒ"))
    assert words.lower_each([]) == []


@pytest.mark.parametrize("text", [
    "The CATS ran, Ünder ALL the cats",        # one byte a character
    "The CATS’ ran; ΟΔΟΣ and ÜNDER the cats",  # two: ASCII words among wider ones
    "The CATS 🙂 ran 𝐀𝐁c and the cats",         # four
])
@pytest.mark.parametrize("lower", [True, False])
def test_stem_lines_words_in_every_width(text, lower):
    same = lambda found: found  # noqa: E731
    found = words.find(text)
    given = words.lower_each(found) if lower else found
    expected = "".join(f"{word}\t{stem}\n" for word, stem in zip(given, given))
    assert words.stem_lines(text, same, lower, True) == (expected.encode(), len(found))


def test_pad_heap():
    # Process-wide, so in a process of its own.
    code = ("from _radikon import words\n"
            "assert words.pad_heap(1 << 24) is None and words.pad_heap(0) is None\n"
            "for bad in (-1, 2**31):\n"
            "    try: words.pad_heap(bad)\n"
            "    except ValueError: pass\n"
            "    else: raise AssertionError(bad)\n")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)


class Text(str):
    pass


def test_lower_each():
    found = ["The", "ΟΔΟΣ", "İstanbul", Text("CATS"), "x_y"]
    assert words.lower_each(found) == ["the", "οδος", "i\u0307stanbul", "cats", "x_y"]
    assert found[0] == "The"  # a new list
    assert all(type(word) is str for word in words.lower_each(found))
    with pytest.raises(TypeError, match="must be list"):
        words.lower_each(("The",))
    with pytest.raises(TypeError):
        words.lower_each(["ΟΔΟΣ", 7])
    with pytest.raises(ValueError, match="line break"):
        words.lower_each(["ΟΔ\nΟΣ"])


@pytest.mark.parametrize("text", ["", " ,;\n", "🙂 🎉"])
def test_stem_lines_without_words(text):
    called = []
    assert words.stem_lines(text, lambda found: called.append(found) or [], True, True) == (b"", 0)
    assert called == [[]]


@pytest.mark.parametrize("stem_words, error", [
    (lambda found: tuple(found), "a list with a stem per word"),
    (lambda found: found[:-1], "a list with a stem per word"),
    (lambda found: [b"x"] * len(found), "bad argument type|must be str"),
    (lambda found: 1 / 0, "division by zero"),
])
def test_stem_lines_refuses_what_is_not_a_stem_per_word(stem_words, error):
    with pytest.raises((TypeError, ZeroDivisionError), match=error):
        words.stem_lines("cats ran", stem_words, True, False)


def shrinking(found):
    stems = list(found)
    found.clear()
    return stems


def test_stem_lines_refuses_a_word_list_changed_under_it():
    # The pairs are written from the words as they were given; a stem_words
    # that empties that list must not leave them reading freed memory.
    with pytest.raises(RuntimeError, match="changed the list of words"):
        words.stem_lines("cats ran", shrinking, True, True)
    assert words.stem_lines("cats ran", shrinking, True, False) == (b"cats\nran\n", 2)


def test_stem_lines_arguments():
    with pytest.raises(TypeError, match="takes 4 positional arguments"):
        words.stem_lines("cats", list, True)
    with pytest.raises(TypeError, match="must be str"):
        words.stem_lines(b"cats", list, True, False)


# --- chunked reading gives the words of one pass ----------------------------

SCRIPT_WORDS = [
    "cat", "Running", "naïve", "x_y", "2nd", "1999",
    "слово", "Москва", "ΟΔΟΣ", "οδός",
    "हिन्दी", "भाषा", "क्‍ष", "तमिழ்", "மொழி",  # vowel signs, viramas, a joiner
    "e\u0301te\u0301", "a\u200cb", "a\u200db",  # decomposed accents, ZWNJ, ZWJ
    "\U00011005\U0001103a", "𝐀𝐁𝐂", "𝔣𝔬𝔬",  # Brahmi with its vowel sign, mathematical letters
]
SEPARATORS = [" ", " ", " ", "\n", ", ", ". ", "’", "'", " — ", "\u00a0", "🎉", " 🙂 ", "👩\u200d💻", "\ufffd"]


def generated_text(seed, size, long_words):
    """About ``size`` characters mixing scripts, marks, joiners, digits,
    astral letters and emoji, with ``long_words`` runs of word characters
    longer than a chunk (up to 3000 characters) strewn through it."""
    rng = random.Random(seed)
    pieces = []
    for _ in range(size // 6):
        pieces.append(rng.choice(SCRIPT_WORDS) * rng.choice([1, 1, 1, 2, 5]))
        pieces.append(rng.choice(SEPARATORS))
    for _ in range(long_words):
        run = "".join(rng.choice(SCRIPT_WORDS) for _ in range(rng.randrange(20, 600)))[:3000]
        pieces.insert(rng.randrange(len(pieces)), run + rng.choice(SEPARATORS))
    return "".join(pieces)


class Collected:
    """A sink that keeps the pieces of text the command hands over."""

    def __init__(self):
        self.pieces = []

    def put(self, text):
        self.pieces.append(text)

    def flush(self):
        pass


@pytest.mark.parametrize("chunk_size", [1, 2, 3, 5, 64, 1000, 4096])
@pytest.mark.parametrize("seed", [0, 1])
def test_chunks_give_the_words_of_one_pass(monkeypatch, chunk_size, seed):
    text = generated_text(seed, 20_000, long_words=8)
    data = text.encode()
    monkeypatch.setattr(cli, "CHUNK_SIZE", chunk_size)
    sink = Collected()
    assert cli.stem_input(io.BytesIO(data), "text", "strict", sink, None, False) == len(data)
    assert "".join(sink.pieces) == text
    assert [w for piece in sink.pieces for w in words.find(piece)] == words.find(text)
