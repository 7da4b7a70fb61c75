#!/usr/bin/env python3
"""Radikon's time per word under several interpreters, side by side in one run.

    bench/interpreters.py [--reps N] [--text FILE] LABEL=COMMAND...

COMMAND (split like a shell line) starts a Python that has radikon installed,
for instance one in a chroot:

    cp314='tools/chroot run --bind $PWD --bind ../shared --cd $PWD sid amd64 VENV/bin/python'

Every repetition runs each interpreter once, in an order that rotates from one
repetition to the next, over the same words of the bench's English text
(../shared/data/corpus/english.txt, tokenised as bench/run.py does): the whole
running text (stemWords, default cache, fresh str objects per pass as freshly
tokenised text would have) and its vocabulary (every distinct word once, so no
cache can help). It prints the median ns per word and each one's ratio to the
first LABEL. Only native interpreters give figures that mean anything.
"""

import argparse
import json
import shlex
import statistics
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TEXT = ROOT.parent / "shared" / "data" / "corpus" / "english.txt"

# Runs inside each interpreter: prints {"text": ns/word, "vocab": ns/word}.
WORKER = r"""
import json, re, sys, time
import Radikon
text = open(sys.argv[1], encoding="utf-8").read()
tokens = re.findall(r"\w+", text.replace("\u2019", "'").lower())
vocab = list(dict.fromkeys(tokens))

def per_word(words, stemmer):
    fresh = [w.encode().decode() for w in words]
    start = time.perf_counter_ns()
    stemmer.stemWords(fresh)
    return (time.perf_counter_ns() - start) / len(words)

warm = Radikon.Radikon("english")
per_word(tokens, warm)
text_ns = min(per_word(tokens, warm) for _ in range(3))
vocab_ns = min(per_word(vocab, Radikon.Radikon("english", 0)) for _ in range(3))
print(json.dumps({"text": text_ns, "vocab": vocab_ns, "python": sys.version.split()[0]}))
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--text", type=Path, default=TEXT)
    parser.add_argument("interpreters", nargs="+", metavar="LABEL=COMMAND")
    args = parser.parse_args()
    commands = dict(entry.split("=", 1) for entry in args.interpreters)
    labels = list(commands)
    results: dict[str, list[dict]] = {label: [] for label in labels}
    for rep in range(args.reps):
        for label in labels[rep % len(labels):] + labels[:rep % len(labels)]:
            out = subprocess.run([*shlex.split(commands[label]), "-c", WORKER, str(args.text.resolve())],
                                 capture_output=True, text=True, check=True, timeout=600).stdout
            results[label].append(json.loads(out.strip().splitlines()[-1]))
    base = labels[0]
    medians = {label: {kind: statistics.median(r[kind] for r in runs) for kind in ("text", "vocab")}
               for label, runs in results.items()}
    print(f"{args.text.name}, median of {args.reps} repetitions, ns per word (ratio to {base})")
    print(f"{'interpreter':<14}{'python':<10}{'text':>16}{'vocab':>16}")
    for label in labels:
        cells = "".join(f"{medians[label][k]:>8.1f} ({medians[label][k] / medians[base][k]:.2f})"
                        for k in ("text", "vocab"))
        print(f"{label:<14}{results[label][0]['python']:<10}{cells}")


if __name__ == "__main__":
    main()
