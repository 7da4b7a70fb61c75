#!/usr/bin/env python3
"""Stemming a whole column: radikon_text's native stem_column against the ways
a pandas user has without it, side by side in one run.

    make bench-columns                 writes bench/results/columns.{json,md} (make bench runs it too)
    make bench-columns ARGS=--quick    a smoke run; writes bench/results/columns-quick.*

The columns are pandas 3 `str` Series (pyarrow-backed), made before any clock
starts:

- english:      1,000,000 short texts, the non-empty lines of the English book
                (../shared/data/corpus/english.txt) in turn;
- six books:    the same number of lines taken in turn from the six books in
                Latin script (English, French, German, Italian, Spanish,
                Finnish), stemmed with the English algorithm: a far larger
                vocabulary for the threads' tables;
- single words: one word a row, the English book's words in turn.

The ways (each gives a pandas Series of texts):

- idiomatic:  s.map(lambda t: " ".join(st.stemWords(t.lower().split())))
- str chain:  s.str.lower().str.split().map(st.stemWords).str.join(" ")
- pyarrow:    the best public-API way found: split on white space, dictionary-encode
              the words, stemWords on the distinct ones (lower-cased), take, binary_join
- stem_column on 1 and on 8 threads: the native entry (radikon_text._columns), its
              Arrow result made a pandas Series without a copy.

The first three split on white space and keep no punctuation; stem_column uses
the command's words and keeps every other character. Every figure is the median
of the repetitions; within one the ways run back to back in an order that turns
from one repetition to the next. The verdicts are ratios of medians: stem_column
on one thread against the idiomatic way (at least 10 x) and the pyarrow way (at
least 3 x), eight threads against one (at least 5 x).

Memory: each of english's stem_column cases again in a process of its own
(bench/memprobe.py column), whose peak resident set during the call, over the
resident set before it, is judged against the column's buffers plus the
result's: the peak then holds at most twice the column and the result.
"""

import argparse
import itertools
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone
from pathlib import Path

import run  # bench/run.py, beside this file: the machine's CPU, as make bench records it

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
CORPUS = ROOT.parent / "shared" / "data" / "corpus"
RESULTS = BENCH / "results"
SIX_BOOKS = ("english", "french", "german", "italian", "spanish", "finnish")
GOALS = {"1 thread / idiomatic": 10.0, "1 thread / pyarrow": 3.0, "8 threads / 1 thread": 5.0}


def book_lines(name):
    text = (CORPUS / f"{name}.txt").read_text(encoding="utf-8")
    return [line for line in text.splitlines() if line.strip()]


def inputs(rows):
    english = book_lines("english")
    books = [book_lines(name) for name in SIX_BOOKS]
    mixed = [line for group in itertools.zip_longest(*books) for line in group if line is not None]
    words = re.findall(r"\S+", " ".join(english))
    return {
        "english": english,
        "six books": mixed,
        "single words": words,
    }, {name: list(itertools.islice(itertools.cycle(lines), rows)) for name, lines in
        {"english": english, "six books": mixed, "single words": words}.items()}


def ways():
    import numpy as np
    import pandas as pd
    import pyarrow as pa
    import pyarrow.compute as pc

    import Radikon
    from radikon_text import _columns

    st = Radikon.Radikon("english")

    def idiomatic(s):
        return s.map(lambda t: " ".join(st.stemWords(t.lower().split())))

    def str_chain(s):
        return s.str.lower().str.split().map(st.stemWords).str.join(" ")

    def pyarrow_way(s):
        column = pa.chunked_array(s.array._pa_array.chunks) if hasattr(s.array, "_pa_array") else pa.array(s)
        lists = pc.utf8_split_whitespace(column.combine_chunks())
        encoded = pc.dictionary_encode(pc.list_flatten(lists))
        distinct = encoded.dictionary
        stems = pa.array(st.stemWords([w.lower() for w in distinct.to_pylist()]), distinct.type)
        joined = pc.binary_join(type(lists).from_arrays(lists.offsets, pc.take(stems, encoded.indices)),
                                pa.scalar(" ", distinct.type))
        return pd.Series(pd.arrays.ArrowStringArray(joined), index=s.index, name=s.name)

    def stem_column(threads):
        def run(s):
            result = _columns.stem_column(s, "english", "text", True, threads)
            return pd.Series(pd.arrays.ArrowStringArray(pa.chunked_array(result)), index=s.index, name=s.name)
        return run

    return {
        "idiomatic": idiomatic,
        "str chain": str_chain,
        "pyarrow": pyarrow_way,
        "stem_column, 1 thread": stem_column(1),
        "stem_column, 8 threads": stem_column(8),
    }, pd, np


def memory(lines, rows, quick):
    """Each stem_column case of the english column in a fresh process."""
    out = {}
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt", delete=False) as f:
        f.write("\n".join(lines) + "\n")
    try:
        for threads in (1, 8):
            for output in ("text", "stems"):
                done = subprocess.run([sys.executable, str(BENCH / "memprobe.py"), "column", "english", f.name,
                                       str(rows), output, str(threads)], capture_output=True, text=True, check=True)
                probe = json.loads(done.stdout)
                probe["limit"] = probe["column_bytes"] + probe["result_bytes"]
                probe["met"] = probe["peak_growth"] <= probe["limit"]
                out[f"{output}, {threads} thread{'s' if threads > 1 else ''}"] = probe
    finally:
        os.unlink(f.name)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="100,000 rows, 2 repetitions")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--out", type=Path, help="result stem (default bench/results/columns)")
    args = parser.parse_args()
    if not all((CORPUS / f"{name}.txt").exists() for name in SIX_BOOKS):
        print(f"bench/columns.py: skipped, no corpus at {CORPUS} (its books make the columns)")
        return
    rows = 100_000 if args.quick else args.rows
    reps = 2 if args.quick else args.reps
    lines, columns = inputs(rows)
    functions, pd, np = ways()
    series = {name: pd.Series(values, dtype="str", name="text") for name, values in columns.items()}
    del columns
    load_before = os.getloadavg()[0]
    cases = {"english": list(functions),
             "six books": ["idiomatic", "pyarrow", "stem_column, 1 thread", "stem_column, 8 threads"],
             "single words": ["idiomatic", "pyarrow", "stem_column, 1 thread", "stem_column, 8 threads"]}
    times = {(column, way): [] for column, names in cases.items() for way in names}
    for rep in range(reps):
        for column, names in cases.items():
            order = names[rep % len(names):] + names[:rep % len(names)]
            for way in order:
                start = time.perf_counter()
                functions[way](series[column])
                times[column, way].append(time.perf_counter() - start)

    results = {"date": datetime.now(timezone.utc).isoformat(timespec="seconds"),
               "machine": f"{platform.machine()}, {os.cpu_count()} cores available "
                          f"{len(os.sched_getaffinity(0))}, {platform.platform()}",
               "cpu": run.cpu_model(), "cores": os.cpu_count(),
               "python": sys.version.split()[0], "pandas": pd.__version__,
               "rows": rows, "reps": rep + 1, "load_average": [load_before, os.getloadavg()[0]],
               "columns": {}, "ratios": {}, "memory": memory(lines["english"], rows, args.quick)}
    for column, names in cases.items():
        medians = {way: statistics.median(times[column, way]) for way in names}
        results["columns"][column] = {way: {"median": medians[way], "min": min(times[column, way]),
                                            "max": max(times[column, way])} for way in names}
        one = medians["stem_column, 1 thread"]
        results["ratios"][column] = {"1 thread / idiomatic": medians["idiomatic"] / one,
                                     "1 thread / pyarrow": medians["pyarrow"] / one,
                                     "8 threads / 1 thread": one / medians["stem_column, 8 threads"]}

    lines_out = [f"# Stemming a column, {results['date']}", "",
                 f"{results['machine']}; CPython {results['python']}, pandas {results['pandas']}; "
                 f"{rows:,} rows a column; median of {reps} runs (min–max); load average {load_before:.1f} "
                 f"at the start, {results['load_average'][1]:.1f} at the end (the machine is shared).", ""]
    for column, by_way in results["columns"].items():
        lines_out += [f"## {column}", "", "| way | s | min–max |", "|---|---:|---:|"]
        for way, t in by_way.items():
            lines_out.append(f"| {way} | {t['median']:.3f} | {t['min']:.3f}–{t['max']:.3f} |")
        lines_out += ["", "| ratio | measured | goal |", "|---|---:|---:|"]
        for ratio, value in results["ratios"][column].items():
            verdict = "met" if value >= GOALS[ratio] else "NOT MET"
            lines_out.append(f"| {ratio} | {value:.1f} x | {GOALS[ratio]:.0f} x ({verdict}) |")
        lines_out.append("")
    lines_out += ["## Memory (english, a process each)", "",
                  "| case | s | column MB | result MB | peak growth MB | column + result MB | |",
                  "|---|---:|---:|---:|---:|---:|---|"]
    for case, probe in results["memory"].items():
        lines_out.append(f"| {case} | {probe['seconds']:.3f} | {probe['column_bytes'] / 1e6:.1f} | "
                         f"{probe['result_bytes'] / 1e6:.1f} | {probe['peak_growth'] / 1e6:.1f} | "
                         f"{probe['limit'] / 1e6:.1f} | {'met' if probe['met'] else 'NOT MET'} |")
    lines_out += ["", "The peak growth is the resident set's peak during the call over the resident set "
                  "before it, with the column already in memory: within the column's size plus the "
                  "result's, the process holds at most twice the column plus the result."]
    text = "\n".join(lines_out) + "\n"
    print(text)
    out = args.out or RESULTS / ("columns-quick" if args.quick else "columns")
    out.parent.mkdir(parents=True, exist_ok=True)
    out.with_suffix(".json").write_text(json.dumps(results, indent=1) + "\n")
    out.with_suffix(".md").write_text(text)


if __name__ == "__main__":
    main()
