"""The word splitter that the radikon command and the scikit-learn analyzer
share (_radikon.words over the scanner _radikon._words): which characters
make words, that the compiled table is this interpreter's, the scanner's
functions on texts of every storage width, the command's one-call stemming
of a chunk, and that reading a text in chunks of any size gives exactly the
words of one pass over the whole of it.
"""

import codecs
import gc
import io
import random
import subprocess
import sys
import weakref

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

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


# --- StemLines: the command's stems and pairs of a chunk in one call --------


def counted(stem_words, calls):
    def stem(found):
        calls.append(list(found))
        return stem_words(found)
    return stem


def lines(stem_words, lower=True, pairs=False, max_words=100):
    return words.StemLines(stem_words, lower, pairs, max_words)


def same(found):
    return found


def test_stem_lines_stems_each_distinct_word_once():
    calls = []
    stem_words = counted(Radikon.Radikon("english").stemWords, calls)
    text = "The cats; the CATS ran, cats ran"
    assert lines(stem_words)(text.encode()) == (b"the\ncat\nthe\ncat\nran\ncat\nran\n", 7)
    # Distinct as written, then lower-cased: "the" twice is the stemmer's cache's business.
    assert calls == [["the", "cats", "the", "cats", "ran"]]
    assert lines(stem_words, False, True)(text.encode())[0].decode().splitlines()[:4] == [
        "The\tThe", "cats\tcat", "the\tthe", "CATS\tCATS"]


@pytest.mark.parametrize("pairs", [False, True])
def test_stem_lines_keeps_the_lines_of_earlier_texts(pairs):
    # The same words from texts of every width: a chunk that holds one wider
    # character must still find the words of the chunks before it. Words are
    # kept as written, before they are lower-cased.
    calls = []
    stem_lines = lines(counted(Radikon.Radikon("english").stemWords, calls), pairs=pairs)
    fresh = lines(Radikon.Radikon("english").stemWords, pairs=pairs, max_words=0)
    texts = ["cats ran", "ran cats, über", "cats’ über ran", "🙂 über cats ran", "CATS ran"]
    for text in texts:
        assert stem_lines(text.encode()) == fresh(text.encode())
    assert calls == [["cats", "ran"], ["über"], ["cats"]]


def test_stem_lines_forgets_beyond_max_words():
    calls = []
    stem_lines = lines(counted(same, calls), max_words=3)
    for text in ["a b", "c", "a d", "a b"]:
        assert stem_lines(text.encode())[0] == "".join(f"{word}\n" for word in text.split()).encode()
    # Three words were kept when "a d" came, so they were forgotten first.
    assert calls == [["a", "b"], ["c"], ["a", "d"], ["b"]]
    assert lines(same, max_words=0)(b"a a") == (b"a\na\n", 2)


def test_stem_lines_lowers_each_word_on_its_own():
    # Lower-cased whole, "ΟΔΟΣ.ΑΒ" gives "οδοσ.αβ": str.lower looks past the
    # full stop for a letter after the sigma. A word lower-cased alone ends
    # in the final form, as it would in any other text.
    assert lines(same, pairs=True)("ΟΔΟΣ.ΑΒ".encode()) == ("οδος\tοδος\nαβ\tαβ\n".encode(), 2)
    assert words.lower_each(["ΟΔΟΣ", "ΑΒ"]) == ["οδος", "αβ"] == words.lower_each(words.find("ΟΔΟΣ.ΑΒ"))
    assert words.lower_each([]) == []


@pytest.mark.parametrize("text", [
    "The CATS ran, Ünder ALL the cats",        # one byte a character
    "The CATS’ ran; ΟΔΟΣ and ÜNDER the cats",  # two: ASCII words among wider ones
    "The CATS 🙂 ran 𝐀𝐁c and the cats",         # four
])
@pytest.mark.parametrize("lower", [True, False])
def test_stem_lines_words_in_every_width(text, lower):
    found = words.find(text)
    given = words.lower_each(found) if lower else found
    expected = "".join(f"{word}\t{stem}\n" for word, stem in zip(given, given))
    stem_lines = lines(same, lower, True)
    assert stem_lines(text.encode()) == stem_lines(memoryview(text.encode())) == (expected.encode(), len(found))


# Bytes that no well-formed character begins or continues as they stand:
# continuation bytes alone, overlong forms, surrogates, code points past
# U+10FFFF, a sequence cut short, bytes that UTF-8 never has.
BAD_UTF8 = [b"\x80", b"\xbf", b"\xc0\xaf", b"\xc1\x81", b"\xe0\x80\xaf", b"\xed\xa0\x80",
            b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80\x80", b"\xe2\x82", b"\xf0\x9f\x98", b"\xfe", b"\xff"]


def utf8_with_bad_bytes(seed):
    """Generated text as UTF-8 with bad bytes strewn through it, inside
    words too, and runs of ASCII of every length up to past 16 bytes."""
    rng = random.Random(seed)
    ascii = [chr(code) for code in range(1, 128)]
    pieces = [generated_text(seed, 3000, long_words=1).encode()]
    for _ in range(400):
        at = rng.randrange(len(pieces))
        piece = pieces[at]
        cut = rng.randrange(len(piece) + 1)
        extra = (rng.choice(BAD_UTF8) if rng.random() < 0.5
                 else "".join(rng.choices(ascii, k=rng.randrange(1, 40))).encode())
        pieces[at:at + 1] = [piece[:cut], extra, piece[cut:]]
    return b"".join(pieces)


@pytest.mark.parametrize("seed", range(4))
def test_stem_lines_reads_utf8_as_the_decoder_does(seed):
    # A bad byte lies between words, as the replacement character that the
    # decoder makes of it does; every other character is read as decoded.
    data = utf8_with_bad_bytes(seed)
    found = words.find(data.decode("utf-8", "replace"))
    expected = "".join(f"{word}\t{word}\n" for word in found).encode()
    assert lines(same, False, True)(data) == (expected, len(found))


def decodable_length(data):
    """How much of data the interpreter's decoder takes before its first fault."""
    try:
        data.decode()
    except UnicodeDecodeError as e:
        return e.start
    return len(data)


@pytest.mark.parametrize("seed", range(4))
def test_valid_utf8_length_agrees_with_the_decoder(seed):
    data = utf8_with_bad_bytes(seed)
    rng = random.Random(seed)
    for _ in range(300):
        start = rng.randrange(len(data))
        piece = data[start:start + rng.randrange(1, 64)]
        assert words.valid_utf8_length(piece) == decodable_length(piece), piece
    assert words.valid_utf8_length(b"") == 0
    assert words.valid_utf8_length(memoryview(b"abc\xff")[:3]) == 3
    with pytest.raises(TypeError):
        words.valid_utf8_length("abc")


# Bytes from pieces that make well-formed characters of every length, and
# every kind of ill-formed one, next to each other.
UTF8_PIECES = st.lists(st.one_of(
    st.text(st.characters(codec="utf-8"), max_size=20).map(str.encode),
    st.sampled_from(BAD_UTF8 + [b"a" * 17, b"_", "\u0301".encode(), "\u200d".encode()]),
    st.binary(max_size=4),
), max_size=30).map(b"".join)


@given(UTF8_PIECES)
@settings(max_examples=300, deadline=None)
def test_utf8_reading_agrees_with_the_decoder_on_any_bytes(data):
    found = words.find(data.decode("utf-8", "replace"))
    assert lines(same, False, True)(data) == ("".join(f"{w}\t{w}\n" for w in found).encode(), len(found))
    assert words.valid_utf8_length(data) == decodable_length(data)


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
    calls = []
    assert lines(counted(same, calls), pairs=True)(text.encode()) == (b"", 0)
    assert calls == []


@pytest.mark.parametrize("stem_words, error", [
    (lambda found: tuple(found), "a list with a stem per word"),
    (lambda found: found[:-1], "a list with a stem per word"),
    (lambda found: [b"x"] * len(found), "bad argument type|must be str"),
    (lambda found: 1 / 0, "division by zero"),
])
def test_stem_lines_refuses_what_is_not_a_stem_per_word(stem_words, error):
    stem_lines = lines(stem_words)
    for _ in range(2):  # a failed call keeps nothing
        with pytest.raises((TypeError, ZeroDivisionError), match=error):
            stem_lines(b"cats ran")


def shrinking(found):
    stems = list(found)
    found.clear()
    return stems


def rewriting(found):
    stems = list(found)
    found[:] = ["evil"] * len(found)
    return stems


def growing(found):
    stems = list(found)
    found.insert(0, "evil")
    return stems


@pytest.mark.parametrize("stem_words", [shrinking, rewriting, growing])
@pytest.mark.parametrize("lower", [False, True])
def test_stem_lines_pairs_keep_the_words_given_whatever_stem_words_does(stem_words, lower):
    # The pairs are written from the words as they were given: a stem_words
    # that changes the list it is handed must neither read freed memory nor
    # rewrite the word column, in this output or in the lines kept for the
    # texts that follow.
    stem_lines = lines(stem_words, lower=lower, pairs=True)
    cats, ran = (b"cats\tcats\n" if lower else b"Cats\tCats\n"), b"ran\tran\n"
    assert stem_lines(b"Cats ran") == (cats + ran, 2)
    assert stem_lines(b"ran Cats") == (ran + cats, 2)  # from the lines kept
    assert lines(stem_words, lower=lower)(b"Cats ran") == (cats.split(b"\t")[1] + b"ran\n", 2)


def test_stem_lines_gives_back_what_one_large_text_took(python):
    # Once it holds few words again, a StemLines that met one text of many
    # distinct words holds what a fresh one holds: kept, that text's table
    # would be wiped whole at every later clear and roamed by every look-up.
    # (tracemalloc sees the module's memory, but is process-wide: a process
    # of its own.)
    python("""
        import tracemalloc
        from _radikon import words

        def held(*texts):
            stem_lines = words.StemLines(list, False, False, 0)  # forgets at every text
            for text in texts:
                stem_lines(text)
            before = tracemalloc.get_traced_memory()[0]
            del stem_lines
            return before - tracemalloc.get_traced_memory()[0]

        tracemalloc.start()
        large = " ".join(f"w{i}" for i in range(100_000)).encode()
        fresh = held(b"cats ran", b"cats ran")
        after_large = held(large, b"cats ran", b"cats ran")
        assert after_large <= 2 * fresh, (fresh, after_large)
    """)


@pytest.mark.skipif("sys.maxsize >= 2**32", reason="only where Py_ssize_t has 32 bits does a word's "
                    "record outgrow it while the word still fits a bytes object")
@pytest.mark.skipif(
    "int(next(l for l in open('/proc/meminfo') if l.startswith('MemAvailable')).split()[1])"
    " < 5 * 2**20",
    reason="needs more than 5 GB of free memory")
def test_stem_lines_refuses_a_word_whose_record_outgrows_py_ssize_t(python):
    # A text of PY_SSIZE_T_MAX bytes, one word whose record (a header, the word, padding to
    # eight) is larger: MemoryError, never a record of negative size. In an mmap, which the
    # debug allocator of -X dev does not pad.
    python("""
        import mmap
        from _radikon import words
        text = mmap.mmap(-1, 2**31 - 1)
        while text.tell() < len(text):
            text.write(b"a" * min(2**26, len(text) - text.tell()))
        try:
            words.StemLines(list, False, False, 0)(text)
        except MemoryError:
            pass
        else:
            raise AssertionError("no MemoryError")
    """, timeout=300)


def test_stem_lines_refuses_a_call_from_inside_a_call():
    # A stem_words that calls its own StemLines would change the lines the
    # outer call is reading.
    def reentering(found):
        with pytest.raises(RuntimeError, match="already in a call"):
            stem_lines(b"dogs")
        return found

    stem_lines = lines(reentering)
    assert stem_lines(b"cats") == (b"cats\n", 1)
    assert stem_lines(b"dogs cats") == (b"dogs\ncats\n", 2)


def test_stem_lines_arguments():
    with pytest.raises(TypeError):
        words.StemLines(list, True, False)
    with pytest.raises(TypeError, match="keyword"):
        words.StemLines(list, True, False, max_words=5)
    with pytest.raises(ValueError, match="max_words"):
        words.StemLines(list, True, False, -1)
    with pytest.raises(TypeError, match="bytes-like"):
        lines(list)("cats")
    with pytest.raises(TypeError):
        lines(list)()
    with pytest.raises(TypeError):
        type("Sub", (words.StemLines,), {})


def test_stem_lines_is_collected_with_a_cycle():
    # A stem_words that refers back to its StemLines makes a cycle that only
    # the collector can free.
    class Owner:
        def stem(self, found):
            return found

    owner = Owner()
    owner.lines = lines(owner.stem)
    alive = weakref.ref(owner)
    del owner
    gc.collect()
    assert alive() is None


# --- chunked reading gives the words of one pass ----------------------------

SCRIPT_WORDS = [
    "cat", "Running", "naïve", "x_y", "2nd", "1999",
    "слово", "Москва", "ΟΔΟΣ", "οδός",
    "हिन्दी", "भाषा", "क्‍ष", "तमिழ்", "மொழி",  # vowel signs, viramas, a joiner
    "e\u0301te\u0301", "a\u200cb", "a\u200db",  # decomposed accents, ZWNJ, ZWJ
    "\U00011005\U0001103a", "𝐀𝐁𝐂", "𝔣𝔬𝔬",  # Brahmi with its vowel sign, mathematical letters
    "中文字", "日本語", "한국어",  # three bytes each in UTF-8, Hangul after ED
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

    def put(self, data):
        self.pieces.append(bytes(data))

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
    assert b"".join(sink.pieces) == data
    assert [w for piece in sink.pieces for w in words.find(piece.decode())] == words.find(text)
