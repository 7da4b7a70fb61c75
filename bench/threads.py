#!/usr/bin/env python3
"""How Radikon scales with threads on a free-threaded interpreter (3.13t, GIL off).

    make bench-threads                   writes bench/results/threads.{json,md}
    make bench-threads ARGS=--quick      a smoke run; writes bench/results/threads-quick.*

Each of N threads (1, 2, 4, 8) gets its own instance and its own word objects,
made in that thread from the English text's tokens, and stems all of them with
stemWords; the threads start together at a barrier, and the time is taken
from there until the last one ends. The speed-up of N threads is N times the
work in the time that one thread takes for one share: N x T(1) / T(N). The
shared cases give the N threads one instance, made for the timing, instead.

The ceiling is a pure-Python CPU-bound loop run the same way, in the same run,
interleaved with Radikon's cases: what the machine, the interpreter and its
allocator allow N threads of this process. Radikon's speed-up is judged
against it (at least 0.8 of it).

py-rust-stemmers has no free-threaded wheel, so its stem_words_parallel (a Rust
thread pool, RAYON_NUM_THREADS=8) runs in the GIL interpreter given with
--gil-python (make passes .venv's), during the same run, against its own
single-threaded stem_words over the same words. That interpreter also times
Radikon's one-thread cases once per repetition, interleaved with this one's,
for the free-threaded build's cost per word against the GIL build's.
"""

import argparse
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import threading
import time
from datetime import datetime, timezone
from pathlib import Path

import run  # bench/run.py, beside this file: the machine's line, as make bench records it

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
CORPUS = ROOT.parent / "shared" / "data" / "corpus" / "english.txt"
SAMPLE = ROOT / "tools" / "sample.txt"
RESULTS = BENCH / "results"
THREADS = (1, 2, 4, 8)
RUST_THREADS = 8


def tokens():
    path = CORPUS if CORPUS.exists() else SAMPLE
    text = path.read_text(encoding="utf-8")
    return path.name, re.findall(r"\w+", text.replace("\u2019", "'").lower())


def python_loop(count):
    total = 0
    for value in range(count):
        total += value * value % 7
    return total


# A case is called once per timing and returns `prepare`, which each thread
# calls before the barrier for what it then runs.
def radikon_case(words, cache_limit, shared=False):
    import Radikon

    def case():
        one = Radikon.Radikon("english", cache_limit) if shared else None

        def prepare():
            stemmer = one or Radikon.Radikon("english", cache_limit)
            own = [w.encode().decode() for w in words]  # objects of this thread's own
            return lambda: stemmer.stemWords(own)

        return prepare

    return case


def loop_case(count):
    return lambda: lambda: lambda: python_loop(count)


def timed(case, threads):
    """Seconds from the barrier until the last of `threads` threads is done."""
    prepare = case()
    barrier = threading.Barrier(threads + 1)
    done = []

    def work():
        run = prepare()
        barrier.wait()
        run()
        done.append(time.perf_counter())

    pool = [threading.Thread(target=work) for _ in range(threads)]
    for thread in pool:
        thread.start()
    barrier.wait()
    start = time.perf_counter()
    for thread in pool:
        thread.join()
    return max(done) - start


def rust_parallel(gil_python, words_file, reps):
    """py-rust-stemmers in the GIL interpreter: seconds for stem_words and for
    stem_words_parallel over the same words, per repetition."""
    code = f"""
import json, sys, time
from py_rust_stemmers import SnowballStemmer
words = open({str(words_file)!r}, encoding="utf-8").read().split()
stemmer = SnowballStemmer("english")
out = []
for _ in range({reps}):
    own = [w.encode().decode() for w in words]
    t = time.perf_counter(); stemmer.stem_words(own); single = time.perf_counter() - t
    own = [w.encode().decode() for w in words]
    t = time.perf_counter(); stemmer.stem_words_parallel(own); parallel = time.perf_counter() - t
    out.append((single, parallel))
print(json.dumps(out))
"""
    env = dict(os.environ, RAYON_NUM_THREADS=str(RUST_THREADS))
    env.pop("PYTHON_GIL", None)
    proc = subprocess.run([gil_python, "-c", code], capture_output=True, text=True, env=env,
                          timeout=1800)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip().splitlines()[-1] if proc.stderr else "failed"}
    runs = json.loads(proc.stdout)
    speedups = [single / parallel for single, parallel in runs]
    return {"threads": RUST_THREADS, "speedup": statistics.median(speedups),
            "single_s": statistics.median(s for s, _ in runs),
            "parallel_s": statistics.median(p for _, p in runs)}


GIL_SINGLE = """
import json, sys, time
import Radikon
words = open(sys.argv[1], encoding="utf-8").read().split()
out = {}
for limit in (0, 10000):
    stemmer = Radikon.Radikon("english", limit)
    own = [w.encode().decode() for w in words]
    stemmer.stemWords(own[:10000])  # warm
    stemmer = Radikon.Radikon("english", limit)
    t = time.perf_counter(); stemmer.stemWords(own); out[limit] = time.perf_counter() - t
print(json.dumps(out))
"""


def gil_single(gil_python, words_file):
    """Seconds for one thread's stemWords over the words, cache off and default, in the GIL
    interpreter; None if it cannot run Radikon."""
    env = dict(os.environ)
    env.pop("PYTHON_GIL", None)
    proc = subprocess.run([gil_python, "-c", GIL_SINGLE, str(words_file)], capture_output=True,
                          text=True, env=env, timeout=600)
    return json.loads(proc.stdout) if proc.returncode == 0 else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a fraction of the text, 2 repetitions")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--gil-python", help="a GIL interpreter with py-rust-stemmers, for its figure")
    parser.add_argument("--out", type=Path, help="result stem (default bench/results/threads)")
    args = parser.parse_args()
    if sys._is_gil_enabled():
        sys.exit("bench/threads.py measures a free-threaded interpreter with the GIL off "
                 "(python3.13t, PYTHON_GIL=0)")
    load_before = os.getloadavg()[0]
    source, words = tokens()
    reps = 2 if args.quick else args.reps
    if args.quick:
        words = words[:50_000]
    # The loop's size is set so that one share takes about as long as Radikon's cache-off one.
    probe = time.perf_counter()
    python_loop(200_000)
    loop_rate = 200_000 / (time.perf_counter() - probe)
    off_time = timed(radikon_case(words, 0), 1)
    loop_count = int(loop_rate * off_time)

    cases = {
        "radikon stemWords, cache off": radikon_case(words, 0),
        "radikon stemWords, default cache": radikon_case(words, 10000),
        "radikon stemWords, one shared instance, cache off": radikon_case(words, 0, shared=True),
        "radikon stemWords, one shared instance, default cache": radikon_case(words, 10000, shared=True),
        "pure-Python loop (the ceiling)": loop_case(loop_count),
    }
    times = {(name, n): [] for name in cases for n in THREADS}
    order = list(cases)
    gil_times = {0: [], 10000: []}
    words_file = Path(os.environ.get("TMPDIR", "/tmp")) / f"radikon-threads-{os.getpid()}.txt"
    try:
        words_file.write_text(" ".join(words), encoding="utf-8")
        for rep in range(reps):
            for n in THREADS:
                for name in order[rep % len(order):] + order[:rep % len(order)]:
                    times[name, n].append(timed(cases[name], n))
            single = gil_single(args.gil_python, words_file) if args.gil_python else None
            for limit in gil_times if single else ():
                gil_times[limit].append(single[str(limit)])
        rust = None
        if args.gil_python:
            words_file.write_text(" ".join(words * RUST_THREADS), encoding="utf-8")
            rust = rust_parallel(args.gil_python, words_file, reps)
    finally:
        words_file.unlink(missing_ok=True)

    results = {"date": datetime.now(timezone.utc).isoformat(timespec="seconds"),
               "machine": f"{platform.machine()}, {os.cpu_count()} cores, {platform.platform()}",
               "cpu": run.cpu_model(), "cores": os.cpu_count(),
               "python": sys.version.split()[0] + " free-threaded, GIL off",
               "text": f"{source}: {len(words)} tokens per thread", "reps": reps,
               "load_average": [load_before, os.getloadavg()[0]], "cases": {}}
    for name in cases:
        one = statistics.median(times[name, 1])
        results["cases"][name] = {
            str(n): {"seconds": statistics.median(times[name, n]),
                     "speedup": n * one / statistics.median(times[name, n])}
            for n in THREADS}
    results["py-rust-stemmers stem_words_parallel"] = rust
    # Per word, one thread: this build's median against the GIL build's.
    results["one thread, ns per word"] = {
        label: {"free-threaded": 1e9 * results["cases"][name]["1"]["seconds"] / len(words),
                "gil": 1e9 * statistics.median(gil_times[limit]) / len(words) if gil_times[limit] else None}
        for label, name, limit in (("cache off", "radikon stemWords, cache off", 0),
                                   ("default cache", "radikon stemWords, default cache", 10000))}

    ceiling = results["cases"]["pure-Python loop (the ceiling)"]
    lines = [f"# Thread scaling, {results['date']}", "",
             f"{results['cores']}-core {results['cpu']}, {platform.platform()}; CPython {results['python']}; {results['text']}; "
             f"median of {reps} runs; load average {load_before:.1f} at the start, "
             f"{results['load_average'][1]:.1f} at the end (the machine is shared).", "",
             "| case | " + " | ".join(f"{n} threads" for n in THREADS) + " |",
             "|---|" + "---|" * len(THREADS)]
    for name, by_n in results["cases"].items():
        lines.append(f"| {name} | " + " | ".join(f"{by_n[str(n)]['speedup']:.2f}x" for n in THREADS) + " |")
    for name in cases:
        if name.startswith("radikon"):
            share = [results["cases"][name][str(n)]["speedup"] / ceiling[str(n)]["speedup"] for n in THREADS]
            lines.append(f"| {name}, share of the ceiling | " + " | ".join(f"{s:.2f}" for s in share) + " |")
    lines.append("")
    lines.append("The shared rows give all N threads one instance; their speed-up is N threads' "
                 "throughput against one thread's on that instance.")
    lines.append("")
    for label, per_word in results["one thread, ns per word"].items():
        if per_word["gil"]:
            lines.append(f"One thread, {label}: {per_word['free-threaded']:.0f} ns per word free-threaded "
                         f"(GIL off), {per_word['gil']:.0f} ns with the GIL build, "
                         f"{per_word['free-threaded'] / per_word['gil']:.2f}x.")
    lines.append("")
    if rust and "speedup" in rust:
        lines.append(f"py-rust-stemmers stem_words_parallel, {rust['threads']} threads (GIL interpreter): "
                     f"{rust['speedup']:.2f}x its stem_words on the same {len(words) * RUST_THREADS} words.")
    elif rust:
        lines.append(f"py-rust-stemmers: {rust['error']}")
    text = "\n".join(lines) + "\n"
    print(text)
    out = args.out or RESULTS / ("threads-quick" if args.quick else "threads")
    out.parent.mkdir(parents=True, exist_ok=True)
    out.with_suffix(".json").write_text(json.dumps(results, indent=2) + "\n", encoding="utf-8")
    out.with_suffix(".md").write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
