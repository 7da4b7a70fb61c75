#!/usr/bin/env python3
"""The benchmark figures that README.md and docs/ quote, made from the
benchmark's results files, so that the prose cannot drift from them.

A figure block in those files is the text between "<!-- figures: NAME -->"
and "<!-- /figures -->"; what belongs there is what BLOCKS[NAME] renders from
bench/results/latest.json (make bench) or builds.json (make bench-builds).

    tools/doc_figures.py           list the blocks that differ; exit 1 if any
    tools/doc_figures.py --write   rewrite them (make docs-figures)
"""

import json
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
sys.path.insert(0, str(ROOT / "bench"))
import report  # noqa: E402  (bench/report.py: the results' own tables)

BLOCK = re.compile(r"(<!-- figures: (?P<name>[\w-]+) -->\n)(?P<body>.*?)(<!-- /figures -->)", re.S)
LANGUAGES = ["english", "finnish", "french", "german", "italian", "russian", "spanish"]

# The rows of the whole-books table, in the order shown.
RUNNING_TEXT_ROWS = [
    ("radikon.stemWords", "Radikon `stemWords`, default cache"),
    ("radikon.stemWords[cache=0]", "Radikon `stemWords`, cache off"),
    ("radikon.stemWords[bytes]", "Radikon `stemWords`, UTF-8 bytes, default cache"),
    ("radikon.stemWord loop", "Radikon `stemWord` loop, default cache"),
    ("py_rust_stemmers.stem_words", "py-rust-stemmers `stem_words`"),
    ("py_rust_stemmers.stem_words_parallel", "py-rust-stemmers `stem_words_parallel` (all cores)"),
    ("nltk.stem loop", "NLTK `SnowballStemmer` (pure Python)"),
    ("L1b", "libstemmer from a C loop in the same interpreter, no cache"),
    ("L1", "libstemmer from C++ on words already in UTF-8, no Python"),
]


def load(name):
    return json.loads((RESULTS / name).read_text(encoding="utf-8"))


def measured_on(results):
    env, settings = results["environment"], results["settings"]
    return (f"`make bench`, {env['date']}, on a shared {env['cores']}-core {env['cpu']} "
            f"machine (CPython {env['python']}, libstemmer {env['libstemmer']}); medians of "
            f"{settings['reps']} runs.")


def median_ns(results, workload, language, key):
    case = results["workloads"][workload][language]["cases"].get(key)
    return case["ns_per_word"]["median"] if case else None


def running_text():
    """Nanoseconds per word on whole books, the main table."""
    results = load("latest.json")
    rows = [[label] + [report.ns(v) if (v := median_ns(results, "text", lang, key)) else "–"
                       for lang in LANGUAGES]
            for key, label in RUNNING_TEXT_ROWS]
    return (measured_on(results) + " Nanoseconds per word, whole books, every token lower-cased, "
            "a fresh instance per pass:\n\n" + report.table([""] + LANGUAGES, rows) + "\n")


def cache_sweep():
    results = load("latest.json")
    rows = [[f"{size:,}", report.cell(s, report.ns), "1.00" if size == 10000 else report.cell(r, report.rx)]
            for size, s, r in report.cache_sweep(results)]
    book = results["workloads"]["text"]["english"]
    memory = results["memory"]["cache"]["rss"]
    vocabulary = results["workloads"]["vocab"]["english"]
    return (measured_on(results) + f" The English book ({book['words']:,} words, {book['distinct']:,} "
            "distinct), `stemWords` on `str` words, with min–max:\n\n"
            + report.table(["maxCacheSize", "ns per word", "time × default (10000)"], rows)
            + f"\n\nA full default cache ({memory['words']:,} words) takes "
            f"{memory['bytes_per_instance']['median'] / 1e6:.1f} MB. On the {vocabulary['words']:,} distinct "
            f"words of the same book, each once, the default cache takes "
            f"{median_ns(results, 'vocab', 'english', 'radikon.stemWords'):.0f} ns per word and no cache "
            f"{median_ns(results, 'vocab', 'english', 'radikon.stemWords[cache=0]'):.0f} ns.\n")


def pure_python():
    """How many times longer the pure-Python stemmers take than Radikon."""
    results = load("latest.json")
    excerpt = [["snowballstemmer"], ["NLTK `SnowballStemmer`"]]
    whole = []
    for lang in LANGUAGES:
        cases = results["workloads"]["excerpt"][lang]["cases"]
        excerpt[0].append(report.rx(cases["snowballstemmer.stemWords"]["ratio_to_reference"]["median"]))
        excerpt[1].append(report.rx(cases["nltk.stem loop"]["ratio_to_reference"]["median"]))
        whole.append(report.rx(results["workloads"]["text"][lang]["cases"]["nltk.stem loop"]
                               ["ratio_to_reference"]["median"]))
    return (measured_on(results) + " The first 30,000 words of each book: how many times longer "
            "the pure-Python stemmers take than Radikon with its default cache.\n\n"
            + report.table([""] + LANGUAGES, excerpt)
            + f"\n\nOn the whole books NLTK takes {', '.join(whole)} times as long (same order).\n")


def cache_hits():
    results = load("latest.json")

    def hit(key):
        return median_ns(results, "hits", "english", key)

    # L2's ratio is its time over Radikon's, per repetition.
    ratio = 1 / results["workloads"]["hits"]["english"]["cases"]["L2"]["ratio_to_reference"]["median"]
    memory = results["memory"]["cache"]["rss"]["bytes_per_instance"]["median"] / 1e6
    stream = results["memory"]["stream"]
    return (measured_on(results) + " When every word is a cache hit (the 1000 most frequent English "
            f"words, warm instance), `stemWords` takes {hit('radikon.stemWords[warm]'):.0f} ns per "
            f"word, {ratio:.2f} times as long as a dictionary look-up from Python ({hit('L2'):.0f} ns); "
            f"when the same word objects come back in every pass, their hashes already computed, "
            f"{hit('radikon.stemWords[warm,reused]'):.0f} ns against {hit('L2[reused]'):.0f} ns. "
            f"A full default cache takes {memory:.1f} MB, and resident memory grows by "
            f"{stream['growth'] / 1e6:.2f} MB over a stream of {stream['words']:,} words.\n")


def targets():
    """Each target of the benchmark, whether this run met it, and where not."""
    results = load("latest.json")
    rows = []
    for target in results["targets"]:
        missed = [f"{row['what']}: {row['median']:.2f} {target['unit']}"
                  for row in target["rows"] if not row["met"]]
        rows.append([target["id"], target["goal"], report.verdict_word(target["met"]),
                     "; ".join(missed) or "–"])
    return (measured_on(results) + "\n\n"
            + report.table(["target", "goal", "this run", "missed by (median)"], rows) + "\n")


def builds():
    """The compiled-in Snowball 3.1.1 against the system's 2.2.0."""
    results = load("builds.json")
    system, bundled = results["builds"]
    rows = [["libstemmer 3.1.1 compiled in, over 2.2.0 (both called from C++)"],
            ["Radikon `stemWords` over its own libstemmer: system 2.2.0"],
            ["Radikon `stemWords` over its own libstemmer: 3.1.1 compiled in"]]
    slower, shared = [], []
    for lang in LANGUAGES:
        ratios = results["languages"][lang]
        for row, value in zip(rows, (ratios["l1_vs_first"][bundled], ratios["stemwords_vs_own_l1"][system],
                                     ratios["stemwords_vs_own_l1"][bundled])):
            row.append(f"{value:.2f}")
        if ratios["l1_vs_first"][bundled] > 1:
            slower.append(lang.capitalize())
        shared.append(1 / ratios["static_vs_shared_l1"][bundled])
    return (f"`make bench-builds`, {results['date']}, on one CPU of the machine of the other figures; "
            f"distinct words, cache off, medians of the ratios of {results['reps']} runs:\n\n"
            + report.table([""] + LANGUAGES, rows)
            + f"\n\nCompiled in, 3.1.1 takes longer per word than 2.2.0 in "
            f"{', '.join(slower) or 'no language'}. The same 3.1.1 built as a shared library takes "
            f"{min(shared):.2f} to {max(shared):.2f} times as long as compiled in.\n")


BLOCKS = {"running-text": running_text, "cache-sweep": cache_sweep, "pure-python": pure_python,
          "cache-hits": cache_hits, "targets": targets, "builds": builds}
FILES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def updated(text):
    """The text with every figure block rendered anew, and the names found."""
    names = []

    def render(match):
        names.append(match["name"])
        return match[1] + BLOCKS[match["name"]]() + match[4]

    return BLOCK.sub(render, text), names


def main(argv):
    write = argv == ["--write"]
    stale = []
    for path in FILES:
        text = path.read_text(encoding="utf-8")
        new, _ = updated(text)
        if new != text:
            stale.append(path.relative_to(ROOT))
            if write:
                path.write_text(new, encoding="utf-8")
    for path in stale:
        print(f"{'rewrote' if write else 'out of date'}: {path}")
    return 1 if stale and not write else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
