"""Words and stems cross between str and UTF-8 exactly as the interpreter's own codec does.

The porter algorithm leaves a word without ASCII letters unchanged, so every such word must
come back equal to itself, whatever its characters, and every byte word must succeed or fail
exactly as ``bytes.decode("utf-8")`` does.
"""

import itertools
import random

import pytest

import Radikon

CHARACTER_RANGES = [(0x30, 0x3A), (0x80, 0x100), (0x100, 0x800), (0x800, 0xD800), (0xE000, 0x10000), (0x10000, 0x110000)]


def random_text(rng, max_length):
    return "".join(
        chr(rng.randrange(*rng.choice(CHARACTER_RANGES))) for _ in range(rng.randrange(max_length))
    )


def assert_decodes_as_the_codec(porter, word):
    """Stems a byte word that porter leaves unchanged: it must come back as
    itself, and its text as itself, or fail as bytes.decode("utf-8") fails."""
    try:
        expected = word.decode("utf-8")
    except UnicodeDecodeError as error:
        with pytest.raises(UnicodeDecodeError) as raised:
            porter.stemWord(word)
        assert str(raised.value) == str(error), word
    else:
        assert porter.stemWord(word) == word, word
        assert porter.stemWord(expected) == expected, word


@pytest.fixture(params=[0, 10000], ids=["cache-off", "cache-on"])
def porter(request):
    return Radikon.Radikon("porter", request.param)


@pytest.mark.parametrize(
    "word",
    [
        "é" * 2,
        "ÿ\u0100",  # latin-1 and beyond in one word
        "ж" * 200,  # longer than the encoder's stack buffer
        "é" * 200,  # as long in bytes, in a str of one byte per character
        "€" * 100,
        "\U0001f600\u4e2d",
        "\uffff\U0010ffff",
        "12",
    ],
)
def test_words_without_letters_come_back_unchanged(porter, word):
    assert porter.stemWord(word) == word
    assert porter.stemWord(word.encode()) == word.encode()


def test_random_text_round_trips(porter):
    rng = random.Random(20261218)
    for _ in range(3000):
        word = random_text(rng, 12)
        assert porter.stemWord(word) == word
        assert porter.stemWord(word.encode()) == word.encode()


def test_random_bytes_fail_as_the_codec_does(porter):
    rng = random.Random(1218)
    for _ in range(3000):
        word = bytes(
            rng.choice([rng.randrange(0x80, 0x100), rng.randrange(0x30, 0x3A)])
            for _ in range(rng.randrange(10))
        )
        assert_decodes_as_the_codec(porter, word)


@pytest.mark.parametrize("word", ["\ud800", "ab\udfffcd", "\U0001f600\ud800", "ж" * 200 + "\ud800",
                                  "\ud800\U0001f600", "\U0001f600\udfff"])
def test_lone_surrogate_is_refused_as_the_codec_refuses_it(porter, word):
    with pytest.raises(UnicodeEncodeError) as raised:
        porter.stemWord(word)
    with pytest.raises(UnicodeEncodeError) as expected:
        word.encode("utf-8")
    assert str(raised.value) == str(expected.value)


def test_short_stems_are_the_interpreters_shared_strings(porter):
    # The interpreter shares its empty and one-character latin-1 strings; stems follow suit.
    assert porter.stemWord("é") is "é".encode().decode()
    assert porter.stemWord("s") is ""[:0]


# Pieces of byte words: well-formed characters of every length, and each way
# a sequence can be ill-formed (a stray trail byte, a lead byte that starts
# nothing, an overlong form, a surrogate, a value above U+10FFFF, a sequence
# cut short). None holds an ASCII letter, so porter leaves every word alone.
WELL_FORMED = [chr(c).encode() for c in (0x31, 0x7F, 0x80, 0xC0, 0xFF, 0x100, 0x7FF, 0x800, 0xFFF,
                                          0x1000, 0xD7FF, 0xE000, 0xFFFD, 0x10000, 0x3FFFF,
                                          0x40000, 0x10FFFF)]
ILL_FORMED = [b"\x80", b"\xbf", b"\xc0\x80", b"\xc1\xbf", b"\xc2", b"\xc2\x31", b"\xdf\xc0",
              b"\xe0\x80\x80", b"\xe0\x9f\xbf", b"\xe0\xa0", b"\xe1\x31\x80", b"\xe1\x80\x31",
              b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xef\xbf", b"\xf0\x80\x80\x80",
              b"\xf0\x8f\xbf\xbf", b"\xf0\x9f\x98", b"\xf1\x80\x31\x80", b"\xf1\x80\x80\x31",
              b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf8", b"\xff"]


def test_structured_bytes_decode_as_the_codec_decodes_them(porter):
    rng = random.Random(20261219)
    for _ in range(4000):
        word = b"".join(rng.choice(WELL_FORMED if rng.random() < 0.8 else ILL_FORMED)
                        for _ in range(rng.randrange(1, 6)))
        # A longer word first leaves bytes behind the next stem in the
        # library's buffer (past the NUL that ends the stem).
        primer = word + b"".join(rng.choice(WELL_FORMED + [b"\x80", b"\xbf"])
                                 for _ in range(rng.randrange(1, 4)))
        try:
            porter.stemWord(primer)
        except UnicodeDecodeError:
            pass
        assert_decodes_as_the_codec(porter, word)


# Byte values at every boundary the UTF-8 rules draw, for leads and trails.
BOUNDARY_BYTES = [0x00, 0x31, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                  0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xFF]
TRAIL_BYTES = [0x31, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0]


def test_every_short_sequence_decodes_as_the_codec(porter):
    # Each sequence of up to four bytes built from the boundary values: alone
    # (so that it alone decides the width of the str) or after a wider
    # character, at the end of the word or before one more character.
    sequences = [bytes([lead, *trails]) for lead in BOUNDARY_BYTES
                 for count in range(4) for trails in itertools.product(TRAIL_BYTES, repeat=count)]
    for prefix, suffix in itertools.product((b"", "é".encode(), "\U0001f600".encode()), (b"", b"1")):
        for sequence in sequences:
            assert_decodes_as_the_codec(porter, prefix + sequence + suffix)


@pytest.mark.parametrize("ascii_length", range(18))
def test_stray_byte_after_ascii_fails_as_the_codec_does(porter, ascii_length):
    # The ASCII test reads eight bytes at a time: a stray byte at any offset.
    for stray in (b"\x80", b"\xc3", b"\xff"):
        assert_decodes_as_the_codec(porter, b"1" * ascii_length + stray)


def test_ascii_stems_are_ascii_strs(porter):
    # The interpreter's own decoder marks ASCII text as such; so must ours.
    assert all(porter.stemWord(word).isascii() for word in ("running", "generously", "12345678"))
