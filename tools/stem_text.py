"""Stem a text file with Radikon and report what happened.

Usage: stem_text.py [FILE] [-l LANG] [-n N]

Prints the module version, how many algorithms libstemmer offers, the first N
distinct words of the text with their stems, and how fast stemWords went over
the whole text.

The default text, tools/sample.txt, is the opening of chapter I of Lewis
Carroll's "Alice's Adventures in Wonderland" (1865, public domain), taken from
Project Gutenberg eBook #11 with the Gutenberg header and licence removed.
"""

import argparse
import re
import sys
import time
from pathlib import Path

import Radikon

SAMPLE = Path(__file__).with_name("sample.txt")


def tokenise(text):
    # The english stemmer strips possessive 's only with the ASCII apostrophe,
    # and many texts use the typographic one.
    return re.findall(r"\w+", text.replace("\u2019", "'").lower())


def main(argv=None):
    parser = argparse.ArgumentParser(description="Stem a UTF-8 text file with Radikon.")
    parser.add_argument("file", nargs="?", type=Path, default=SAMPLE,
                        help="text to stem (default: %(default)s)")
    parser.add_argument("-l", "--lang", default="english",
                        help="stemming algorithm (default: %(default)s)")
    parser.add_argument("-n", type=int, default=10,
                        help="how many distinct words to show (default: %(default)s)")
    args = parser.parse_args(argv)

    try:
        text = args.file.read_text(encoding="utf-8")
        stemmer = Radikon.Radikon(args.lang)
    except (OSError, UnicodeDecodeError) as e:
        parser.exit(1, f"{parser.prog}: cannot read {args.file}: {e}\n")
    except KeyError:
        parser.exit(1, f"{parser.prog}: unknown algorithm {args.lang!r}; "
                       f"choose one of: {', '.join(Radikon.algorithms())}\n")

    words = tokenise(text)
    start = time.perf_counter()
    stems = stemmer.stemWords(words)
    elapsed = time.perf_counter() - start

    print(f"Radikon {Radikon.version()}, {len(Radikon.algorithms())} algorithms")
    print(f"{args.file}: {len(words)} words, {len(set(words))} distinct, algorithm {args.lang}")
    shown = {}
    for word, stem in zip(words, stems):
        if len(shown) >= args.n:
            break
        shown.setdefault(word, stem)
    width = max(map(len, shown), default=0)
    for word, stem in shown.items():
        print(f"  {word:<{width}} -> {stem}")
    rate = len(words) / elapsed if elapsed > 0 else float("inf")
    print(f"stemWords: {len(words)} words in {elapsed * 1e3:.2f} ms, {rate:,.0f} words/s")


if __name__ == "__main__":
    sys.exit(main())
