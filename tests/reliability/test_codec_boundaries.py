"""The module's own UTF-8 encoder and decoder against the interpreter's codec,
on the sequences at every boundary of the encoding: the first and last code
point of each length, the surrogates around them, overlong forms, code points
above U+10FFFF, truncated sequences and stray continuation bytes. (The fuzz
target fuzz/codec_table.cpp compares the two on arbitrary input; these are the
cases it starts from, kept in the suite.)

The sequences sit between digits, which no algorithm changes, so a stem holds
the sequence as it was given, and what stemWord makes of it must be what
str.encode and bytes.decode make of it: the same text, or the same error.
"""

import pytest

import Radikon

R = Radikon.Radikon

WELL_FORMED = [
    "\x7f", "\x80", "\xff", "\u0100", "\u07ff", "\u0800", "\u0fff", "\ud7ff", "\ue000",
    "\uffff", "\U00010000", "\U0010ffff", "a\u00e9\u0800\U00010000z",
]
ILL_FORMED = [
    b"\x80", b"\xbf", b"\xc0\x80", b"\xc1\xbf", b"\xc2", b"\xc2\x41", b"\xe0\x80\x80",
    b"\xe0\x9f\xbf", b"\xe1\x80", b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xef\xbf",
    b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80",
    b"\xf8\x88\x80\x80\x80", b"\xff", b"\xf0\x90\x80", b"ok\xe2\x82\xacbut\xe2\x82",
]
LONE_SURROGATES = ["\ud800", "\udbff", "\udc00", "\udfff", "ab\ud800cd", "\U00010000\udfff"]


def raised(function, *args):
    try:
        function(*args)
    except Exception as error:  # compared by type and text
        return type(error), str(error)
    return None


@pytest.mark.parametrize("limit", [10000, 0])
@pytest.mark.parametrize("length", [1, 100], ids=["short", "past the stack buffer"])
@pytest.mark.parametrize("text", WELL_FORMED, ids=ascii)
def test_well_formed_text_both_ways(text, length, limit):
    word = "1" + text * length + "1"
    stemmer = R("english", limit)
    assert stemmer.stemWord(word) == word
    assert stemmer.stemWord(word.encode("utf-8")) == word.encode("utf-8")


@pytest.mark.parametrize("limit", [10000, 0])
@pytest.mark.parametrize("sequence", ILL_FORMED, ids=repr)
def test_ill_formed_stems_fail_as_the_interpreter_decodes(sequence, limit):
    word = b"1" + sequence + b"1"
    expected = raised(word.decode, "utf-8")
    assert expected is not None and expected[0] is UnicodeDecodeError
    assert raised(R("english", limit).stemWord, word) == expected


@pytest.mark.parametrize("limit", [10000, 0])
@pytest.mark.parametrize("text", LONE_SURROGATES, ids=ascii)
def test_lone_surrogates_fail_as_the_interpreter_encodes(text, limit):
    word = "1" + text + "1"
    expected = raised(word.encode, "utf-8")
    assert expected is not None and expected[0] is UnicodeEncodeError
    assert raised(R("english", limit).stemWord, word) == expected
