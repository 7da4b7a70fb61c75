"""Radikon's cache-off stemWords over a word list, served the way l1_stem
serves L1 (see l1_stem.cpp), so that bench/builds.py can time a build of
Radikon installed in another environment beside this one's:

    PYTHON stem_worker.py ALGORITHM WORDFILE --serve

The ready line also says which Snowball the build has (_radikon.build_info).
Each request is a pass count; each answer the nanoseconds of that many
passes, every pass over new word objects (made before the clock starts), and
the checksum l1_stem computes, so both sides are known to give the same stems.
"""

import gc
import json
import sys
import time

import Radikon
from _radikon import build_info


def checksum(stems):
    return sum(len(b) + (b[0] if b else 0) for b in (s.encode() for s in stems))


def main():
    algorithm, wordfile = sys.argv[1], sys.argv[2]
    with open(wordfile, encoding="utf-8") as f:
        words = [w for w in f.read().split("\n") if w]
    stemmer = Radikon.Radikon(algorithm, 0)
    stemmer.stemWords(words)  # untimed: loads the code, as l1_stem's first pass does
    lib = build_info.libstemmer()
    print(json.dumps({"ready": True, "words": len(words), "mode": lib.mode,
                      "version": lib.version, "snowball": lib.describe()}), flush=True)
    for line in sys.stdin:
        passes = int(line)
        if passes < 1:
            break
        lists = [[w.encode().decode() for w in words] for _ in range(passes)]
        gc.disable()
        t0 = time.perf_counter_ns()
        results = [stemmer.stemWords(words_of_pass) for words_of_pass in lists]
        t1 = time.perf_counter_ns()
        gc.enable()
        print(json.dumps({"ns": t1 - t0, "checksum": sum(map(checksum, results))}), flush=True)


if __name__ == "__main__":
    main()
