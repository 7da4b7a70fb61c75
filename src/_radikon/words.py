"""Splitting text into words, for the radikon command and the scikit-learn
analyzer alike.

A word is a run of word characters (word_characters.py says which those
are). The scanner, the extension module _words, reads the text once,
character by character, so its cost is linear in the text whatever the text
holds; the command's StemLines scans UTF-8 bytes in the same way, without
decoding them, and finds the same words. Its table of word characters is written when the package is built,
by the interpreter it is built for; a different Unicode database here would
split differently, so that is refused at import.
"""

import unicodedata

from . import _words

if _words.UNIDATA_VERSION != unicodedata.unidata_version:
    raise ImportError(
        f"_radikon._words was built with Unicode {_words.UNIDATA_VERSION}, this interpreter has "
        f"{unicodedata.unidata_version}: reinstall radikon for this interpreter"
    )

find = _words.find
split = _words.split
carry_start = _words.carry_start
StemLines = _words.StemLines
lower_each = _words.lower_each
valid_utf8_length = _words.valid_utf8_length
pad_heap = _words.pad_heap
