"""Words and stems cross between str and UTF-8 exactly as the interpreter's own codec does.

The porter algorithm leaves a word without ASCII letters unchanged, so every such word must
come back equal to itself, whatever its characters, and every byte word must succeed or fail
exactly as ``bytes.decode("utf-8")`` does.
"""

import random

import pytest

import Radikon

CHARACTER_RANGES = [(0x30, 0x3A), (0x80, 0x100), (0x100, 0x800), (0x800, 0xD800), (0xE000, 0x10000), (0x10000, 0x110000)]


def random_text(rng, max_length):
    return "".join(
        chr(rng.randrange(*rng.choice(CHARACTER_RANGES))) for _ in range(rng.randrange(max_length))
    )


@pytest.fixture(params=[0, 10000], ids=["cache-off", "cache-on"])
def porter(request):
    return Radikon.Radikon("porter", request.param)


@pytest.mark.parametrize(
    "word",
    [
        "é" * 2,
        "ÿ\u0100",  # latin-1 and beyond in one word
        "ж" * 200,  # longer than the encoder's stack buffer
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
        try:
            expected = word.decode("utf-8")
        except UnicodeDecodeError as error:
            with pytest.raises(UnicodeDecodeError) as raised:
                porter.stemWord(word)
            assert str(raised.value) == str(error)
        else:
            assert porter.stemWord(word) == expected.encode()


@pytest.mark.parametrize("word", ["\ud800", "ab\udfffcd", "\U0001f600\ud800", "ж" * 200 + "\ud800"])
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
