#!/usr/bin/env python3
"""Write every stem of a conformance set, as the loaded Radikon makes them.

    tools/conformance-stems.py DIR > stems.txt

For each DIR/<algorithm>.tsv, in name order, one line per word: the
algorithm, the word, its stem from a str and its stem from the UTF-8 bytes,
tab-separated, as UTF-8 bytes exactly as the module returned them. Two builds
(two architectures, say) stem alike when their outputs are byte-identical.
"""

import pathlib
import sys

import Radikon


def main(directory: str) -> None:
    out = sys.stdout.buffer
    for path in sorted(pathlib.Path(directory).glob("*.tsv")):
        words = [line.split("\t", 1)[0] for line in path.read_text(encoding="utf-8").split("\n") if line]
        stemmer = Radikon.Radikon(path.stem, 0)
        from_str = stemmer.stemWords(words)
        from_bytes = stemmer.stemWords([w.encode() for w in words])
        for word, text, raw in zip(words, from_str, from_bytes):
            out.write(b"\t".join([path.stem.encode(), word.encode(), text.encode(), raw]) + b"\n")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
