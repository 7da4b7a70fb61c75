#!/usr/bin/env python3
"""The builds of Radikon side by side: with the system's libstemmer and with
Snowball compiled in, each installed in its own environment, in one run.

    make bench-builds            (or: bench/builds.py --python PY1 --python PY2 ...)

Per corpus language, on its distinct words (each once, so no cache helps),
every build gets two cases: L1, l1_stem linked to that build's libstemmer
(bench/CMakeLists.txt, built as bench/run.py builds it), and Radikon's
cache-off stemWords in that build's interpreter (bench/stem_worker.py). All
cases run as servers pinned to one CPU and are asked for a repetition in turn,
in an order that rotates, so the ratios compare measurements seconds apart.
Reported: each build's L1 against the first build's (the system's), each
build's stemWords against its own L1, and for a build with Snowball compiled
in, its L1 against L1 linked to the same Snowball built as a shared library
(what static linking itself costs or saves). The builds' Snowball releases differ,
so their L1s differ by the algorithms too, not only by how they are linked.

RADIKON_SNOWBALL_SOURCE must name the release a compiled-in build was made
from, so that its L1 links the same code.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import run  # bench/run.py, beside this file


def servers_for(pythons, lang, wordfile):
    """(build names, [(build name, case, server)]) for every interpreter:
    its L1, its stemWords and, with Snowball compiled in, L1 linked to the
    same Snowball as a shared library ("L1 shared")."""
    names, cases = [], []
    for python in pythons:
        worker = run.L1Server(lang, wordfile, program=[python, str(run.BENCH / "stem_worker.py")])
        info = worker.ready
        build = run.build_bench_programs(info["mode"], info["version"], info["snowball"])
        name = info["snowball"]
        names.append(name)
        cases += [(name, "L1", run.L1Server(lang, wordfile, program=[str(build / "l1_stem")])),
                  (name, "stemWords", worker)]
        if info["mode"] == "bundled":
            cases.append((name, "L1 shared",
                          run.L1Server(lang, wordfile, program=[str(build / "l1_stem_shared")])))
    return names, cases


def measure(lang, wordfile, pythons, reps, rep_seconds, cpu):
    names, cases = servers_for(pythons, lang, wordfile)
    try:
        if cpu is not None:
            for _, _, server in cases:
                os.sched_setaffinity(server.proc.pid, {cpu})
        words = cases[0][2].words
        passes = {}
        for name, kind, server in cases:
            ns = server.run(1)["ns"]  # untimed: sizes a repetition
            passes[name, kind] = max(1, round(rep_seconds * 1e9 / max(ns, 1)))
        samples = {(name, kind): [] for name, kind, _ in cases}
        checks = {}
        for rep in range(reps):
            order = cases[rep % len(cases):] + cases[: rep % len(cases)]
            for name, kind, server in order:
                n = passes[name, kind]
                out = server.run(n)
                samples[name, kind].append(out["ns"] / (words * n))
                checks.setdefault(name, set()).add(out["checksum"] // n)
    finally:
        for _, _, server in cases:
            server.close()
    return {
        "words": words,
        "ns_per_word": {f"{name} | {kind}": statistics.median(v) for (name, kind), v in samples.items()},
        "spread": {f"{name} | {kind}": [min(v), max(v)] for (name, kind), v in samples.items()},
        # Each build's cases all gave the same stems.
        "same_stems": {name: len(checks[name]) == 1 for name in names},
        "l1_vs_first": {name: samples_ratio(samples[name, "L1"], samples[names[0], "L1"]) for name in names},
        "stemwords_vs_own_l1": {name: samples_ratio(samples[name, "stemWords"], samples[name, "L1"])
                                for name in names},
        "static_vs_shared_l1": {name: samples_ratio(samples[name, "L1"], samples[name, "L1 shared"])
                                for name in names if (name, "L1 shared") in samples},
    }


def samples_ratio(num, den):
    """Median of the per-repetition ratios (measurements seconds apart)."""
    return statistics.median(a / b for a, b in zip(num, den))


def markdown(results):
    names = results["builds"]
    static = [n for n in names if any(n in r["static_vs_shared_l1"] for r in results["languages"].values())]
    columns = ([f"L1 {i + 1} / L1 1" for i in range(1, len(names))]
               + [f"stemWords {i + 1} / own L1" for i in range(len(names))]
               + [f"L1 {names.index(n) + 1}, static / shared" for n in static]
               + [f"ns/word L1 {i + 1}" for i in range(len(names))]
               + [f"ns/word stemWords {i + 1}" for i in range(len(names))])
    machine = results.get("machine")
    lines = ["# Radikon builds side by side", "",
             f"{results['date']}" + (f", {machine['cores']}-core {machine['cpu']}" if machine else "") + ". "
             f"Distinct words of each corpus text, cache off; medians of {results['reps']} repetitions "
             f"(ratios: medians of per-repetition ratios), pinned to CPU {results['cpu']}. Builds: "
             + "; ".join(f"{i + 1}. {n}" for i, n in enumerate(names)) + ". \"static / shared\": "
             "L1 against the same Snowball, same flags, linked as a shared library.",
             "", "| language | words | " + " | ".join(columns) + " |",
             "| --- | ---: |" + " ---: |" * len(columns)]
    for lang, r in results["languages"].items():
        cells = ([f"{r['l1_vs_first'][n]:.2f}" for n in names[1:]]
                 + [f"{r['stemwords_vs_own_l1'][n]:.2f}" for n in names]
                 + [f"{r['static_vs_shared_l1'][n]:.2f}" for n in static]
                 + [f"{r['ns_per_word'][f'{n} | L1']:.0f}" for n in names]
                 + [f"{r['ns_per_word'][f'{n} | stemWords']:.0f}" for n in names])
        lines.append(f"| {lang} | {r['words']:,} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--python", action="append", required=True,
                    help="interpreter of an environment with a build of Radikon installed (give two or more)")
    ap.add_argument("--languages", help="comma-separated corpus languages (default: all)")
    ap.add_argument("--corpus", default=str(run.CORPUS))
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--rep-seconds", type=float, default=0.15)
    ap.add_argument("--output", default="builds", help="basename in bench/results (default: %(default)s)")
    args = ap.parse_args(argv)
    settings = run.Settings(quick=False, reps=args.reps)
    source, tokens, _ = run.load_corpus(settings, Path(args.corpus),
                                        args.languages.split(",") if args.languages else None)
    cpu = run.quietest_cpu()
    results = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "corpus": source,
               "reps": args.reps, "cpu": cpu, "machine": {"cpu": run.cpu_model(), "cores": os.cpu_count()},
               "builds": [], "languages": {}}
    for lang, words in tokens.items():
        wordfile = run.BUILD / "words" / f"vocab-{lang}.txt"
        run.write_words(wordfile, list(dict.fromkeys(words)))
        r = measure(lang, wordfile, args.python, args.reps, args.rep_seconds, cpu)
        results["builds"] = list(r["same_stems"])
        results["languages"][lang] = r
        print(f"bench: {lang}: " + ", ".join(f"{k} {v:.0f} ns" for k, v in r["ns_per_word"].items()), flush=True)
        if not all(r["same_stems"].values()):
            sys.exit(f"bench: a build's stemWords and its L1 disagree on {lang}: {r['same_stems']}")
    run.RESULTS.mkdir(parents=True, exist_ok=True)
    run.atomic_write(run.RESULTS / f"{args.output}.json", json.dumps(results, indent=1) + "\n")
    text = markdown(results)
    run.atomic_write(run.RESULTS / f"{args.output}.md", text)
    print(text)


if __name__ == "__main__":
    main()
