#!/usr/bin/env python3
"""Instruction-count guard: fails when a workload costs more than 3 % above the baseline.

    make perf-check             count every workload, compare with bench/perf_baseline.json
    make perf-baseline          count them and write the baseline (say why in the commit)
    .venv/bin/python bench/perf_check.py --help

Wall-clock figures on a shared machine move by more than the changes worth
catching; instruction counts do not. Each workload runs in a process of its
own under callgrind, which counts only while bench/perf_region.cpp's
radikon_perf_region runs: set-up, warm-up and the interpreter's start-up
stay out. The interpreter's str hash is fixed (PYTHONHASHSEED=0), address
space randomisation is off, and the environment is reduced to a fixed PATH,
so two runs in the same checkout give the same counts, to the instruction.
Another checkout path or another set of installed packages changes the
interpreter's start-up, and with it where later objects land: the C
library's string functions inside libstemmer take other alignment paths,
and the cache-off workloads move by up to about 1.6 % (inside the 3 %).
libstemmer's look-up of an algorithm's name is left out of the counts for
that reason (see UNCOUNTED). The counts depend on the compiler, CPython and
libstemmer: the baseline records them, and a machine with others is refused
rather than compared. The committed baseline comes from a fresh clone with the test
extra only, as CI installs it.
"""

import argparse
import concurrent.futures
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
BASELINE = BENCH / "perf_baseline.json"
VECTORS = ROOT / "tests" / "data" / "conformance"
SAMPLE = ROOT / "tools" / "sample.txt"
TOLERANCE = 0.03
# Not counted: the C library's strcmp (in whichever variant the machine's CPU selects).
# sb_stemmer_new finds the algorithm by strcmp over its table, whose cost follows the
# alignment of the name's bytes object and so moves by up to about 9 % of a constructor
# call with the checkout path; none of it is Radikon's code. With Snowball compiled in,
# link-time optimisation inlines sb_stemmer_new into the constructor, so the function
# itself has no name to leave out.
UNCOUNTED = (r"(?:__)?strcmp\w*",)
LANGUAGES = ("english", "german", "russian")
STREAM = 10_000  # words per stemWords call
CALLS = 2_000  # calls per argument-binding workload


# --------------------------------------------------------------------------
# Workloads, built in the child process. Each returns (callable, units): the
# callable is what the region runs, the count is divided by units.


def vocabulary(lang):
    with open(VECTORS / f"{lang}.tsv", encoding="utf-8") as f:
        return [line.split("\t", 1)[0] for line in f.read().splitlines()]


def fresh(words):
    """New objects equal to `words`, as a tokeniser makes them: no hash cached."""
    return [w.encode().decode() for w in words] if isinstance(words[0], str) else [bytes(bytearray(w)) for w in words]


def stream_of(words):
    return (words * -(-STREAM // len(words)))[:STREAM]


def hits(lang, kind, same_objects=False):
    import Radikon
    vocab = vocabulary(lang)
    if kind == "bytes":
        vocab = [w.encode() for w in vocab]
    stemmer = Radikon.Radikon(lang)
    stemmer.stemWords(vocab)
    if same_objects:
        words = stream_of(vocab)
        for w in vocab:
            hash(w)
    else:
        words = fresh(stream_of(vocab))
    return (lambda: stemmer.stemWords(words)), len(words)


def misses(lang, kind, cache=10000):
    import Radikon
    vocab = vocabulary(lang)
    words = fresh([w.encode() for w in vocab] if kind == "bytes" else vocab)
    Radikon.Radikon(lang, cache).stemWords(fresh(words))  # the library's own first-use costs
    stemmer = Radikon.Radikon(lang, cache)
    return (lambda: stemmer.stemWords(words)), len(words)


def running_text():
    import Radikon
    with open(SAMPLE, encoding="utf-8") as f:
        tokens = re.findall(r"\w+", f.read().replace("\u2019", "'").lower())
    words = fresh(stream_of(tokens))
    Radikon.Radikon("english").stemWords(fresh(words))
    stemmer = Radikon.Radikon("english")
    return (lambda: stemmer.stemWords(words)), len(words)


def calls(statement, setup=""):
    """`statement` run CALLS times in a Python loop; `s` is a warm English stemmer."""
    import Radikon
    scope = {"Radikon": Radikon, "s": Radikon.Radikon("english"), "word": "running"}
    scope["s"].stemWord("running")
    exec(setup, scope)
    body = "\n".join("    " + line for line in statement.splitlines())
    exec(f"def workload():\n  for _ in range({CALLS}):\n{body}\n", scope)
    scope["workload"]()
    return scope["workload"], CALLS


REFUSED = "try:\n  {}\nexcept TypeError:\n  pass"


# The command's reading loop over texts that once made its word splitting
# super-linear: any such regression multiplies the count per byte.
def english_text():
    return SAMPLE.read_bytes() * 60


def emoji_lines():
    """20,000 lines of commit messages with an emoji on each (1.3 MB)."""
    import hashlib
    return "".join(f"commit {hashlib.sha1(str(i).encode()).hexdigest()} 🎉 fix the build\n"
                   for i in range(20_000)).encode()


def chunk_long_words():
    """Words longer than a chunk of the command, each across chunk boundaries,
    of letters from every plane, marks and joiners."""
    run = "wörd\u0301\u200d𝐀𝐁"
    return " ".join((run * (700_000 // len(run) + i)) for i in range(3)).encode()


def command_reading(make_text):
    import io

    import Radikon
    from _radikon import cli
    data = make_text()
    stemming = cli.Stemming(Radikon.Radikon("english"), "stems", True, "strict")

    class Sink:
        put = staticmethod(stemming)

        def flush(self):
            pass

    def read():
        cli.stem_input(io.BytesIO(data), "text", "strict", Sink(), None, False)

    read()  # the library's first-use costs; the words are known from here on, as in a long run
    return read, len(data)

def stem_lines_after_a_large_call():
    """Texts of a few words, one a call, through a StemLines that forgets its words at every
    text (max_words 0, as `radikon stem --cache-size 0` makes it) after one text of 100,000
    distinct words: each call's clear should cost what it holds, not what it once held."""
    import Radikon
    from _radikon import words
    stem_lines = words.StemLines(Radikon.Radikon("english").stemWords, True, False, 0)
    stem_lines(" ".join(f"w{i}" for i in range(100_000)).encode())
    text = b"The cats ran to the house"

    def workload():
        for _ in range(CALLS):
            stem_lines(text)

    workload()
    return workload, CALLS

def column_stemming(output, kind, lang):
    """stem_column over rows of a few words each (the sample text's lines, or the
    vocabulary eight words a row), on one thread: a thread's table is new at every
    call, so each distinct word is a miss once a call and a hit after that."""
    from radikon_text import _columns
    if lang == "english":
        rows = [line for line in SAMPLE.read_text(encoding="utf-8").splitlines() if line.strip()] * 20
    else:
        vocab = vocabulary(lang)
        rows = [" ".join(vocab[i:i + 8]).upper() for i in range(0, len(vocab), 8)]
    if kind == "arrow":
        import pyarrow
        rows = pyarrow.array(rows, pyarrow.large_string())
    units = sum(len(row.encode()) for row in rows.to_pylist()) if kind == "arrow" else sum(len(r.encode()) for r in rows)

    def workload():
        _columns.stem_column(rows, lang, output, True, 1)

    workload()
    return workload, units


WORKLOADS = {
    **{f"hit {lang} {kind}": (hits, lang, kind) for lang in LANGUAGES for kind in ("str", "bytes")},
    **{f"hit {lang} str, same objects": (hits, lang, "str", True) for lang in LANGUAGES},
    **{f"miss {lang} {kind}": (misses, lang, kind) for lang in LANGUAGES for kind in ("str", "bytes")},
    **{f"cache off {lang} {kind}": (misses, lang, kind, 0) for lang in LANGUAGES for kind in ("str", "bytes")},
    "stemWords, 10000 words of English text": (running_text,),
    "call stemWord(w)": (calls, "s.stemWord(word)"),
    "call stemWord(word=w)": (calls, "s.stemWord(word=word)"),
    "call stemWords([w])": (calls, "s.stemWords(one)", "one = [word]"),
    "call stemWords(words=[w])": (calls, "s.stemWords(words=one)", "one = [word]"),
    "call algorithms()": (calls, "Radikon.algorithms()"),
    "call algorithms(aliases=False)": (calls, "Radikon.algorithms(aliases=False)"),
    "call version()": (calls, "Radikon.version()"),
    "call Radikon(algorithm)": (calls, "Radikon.Radikon('english')"),
    "call Radikon(algorithm=, maxCacheSize=)": (calls, "Radikon.Radikon(algorithm='english', maxCacheSize=100)"),
    "call _Radikon__purgeCache()": (calls, "s._Radikon__purgeCache()"),
    "call maxCacheSize (get)": (calls, "s.maxCacheSize"),
    "call maxCacheSize = n": (calls, "s.maxCacheSize = 10000"),
    "call __reduce__()": (calls, REFUSED.format("s.__reduce__()")),
    "call __setstate__(state)": (calls, REFUSED.format("s.__setstate__(None)")),
    "radikon stem, English text (per byte)": (command_reading, english_text),
    "radikon stem, an emoji on every line (per byte)": (command_reading, emoji_lines),
    "radikon stem, words longer than a chunk (per byte)": (command_reading, chunk_long_words),
    "StemLines reused after a large call": (stem_lines_after_a_large_call,),
    "stem_column text, English lines in Arrow (per byte)": (column_stemming, "text", "arrow", "english"),
    "stem_column stems, English lines in Arrow (per byte)": (column_stemming, "stems", "arrow", "english"),
    "stem_column text, upper-case Russian words from a list (per byte)": (column_stemming, "text", "list", "russian"),
}


def child(name, region_library):
    import ctypes
    build, *args = WORKLOADS[name]
    workload, units = build(*args)
    make_region = ctypes.PyDLL(region_library).radikon_perf_region_function
    make_region.restype = ctypes.py_object
    make_region()(workload)
    print(json.dumps({"units": units}))


# --------------------------------------------------------------------------
# Parent


def command_output(*cmd):
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def environment():
    """What the counts depend on; a baseline holds only for the same."""
    import Radikon  # noqa: F401  (maps a system libstemmer into this process)
    from _radikon import build_info
    gcc = command_output("g++", "--version")
    if build_info.libstemmer().compiled_in:
        # The tree's hash tells apart two trees of one release.
        version = library = build_info.libstemmer().describe()
    else:
        maps = Path("/proc/self/maps").read_text()  # the libstemmer this process has mapped
        library = next((line.split()[-1] for line in maps.splitlines() if "libstemmer" in line), None)
        package = command_output("dpkg-query", "-S", library) if library else None
        version = command_output("dpkg-query", "-W", "-f", "${Version}", package.split(":")[0]) if package else None
    return {
        "python": platform.python_version(),
        "compiler": gcc.splitlines()[0] if gcc else None,
        "libstemmer": version or library,
        "machine": platform.machine(),
    }


def valgrind_command():
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        sys.exit("perf-check: valgrind is not installed (make perf-check installs it on Debian)")
    cmd = [valgrind, "--tool=callgrind", "--toggle-collect=radikon_perf_region", "--dump-instr=no"]
    # A fixed address layout, so that the allocator takes the same paths in every run.
    setarch = shutil.which("setarch")
    if setarch and subprocess.run([setarch, "-R", "true"], capture_output=True).returncode == 0:
        cmd = [setarch, "-R"] + cmd
    return cmd


def count(name, region_library, valgrind, out):
    env = {"PATH": "/usr/bin:/bin", "PYTHONHASHSEED": "0"}
    done = subprocess.run(valgrind + [f"--callgrind-out-file={out}", sys.executable, "-s", str(Path(__file__)),
                                      "--child", name, str(region_library)],
                          capture_output=True, text=True, env=env, cwd=ROOT)
    if done.returncode != 0:
        raise RuntimeError(f"{name}: the workload failed:\n{done.stderr[-3000:]}")
    units = json.loads(done.stdout.splitlines()[-1])["units"]
    totals = re.search(r"^summary:\s*(\d+)", out.read_text(), re.M)
    if totals is None:
        raise RuntimeError(f"{name}: callgrind wrote no summary")
    return name, (int(totals.group(1)) - uncounted(out)) / units


def uncounted(out):
    """Instructions spent in UNCOUNTED functions, callees included."""
    listing = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", str(out)],
                             capture_output=True, text=True, check=True).stdout
    pattern = re.compile(r"^\s*([\d,]+) .*:(" + "|".join(UNCOUNTED) + r") \[", re.M)
    return sum(int(m.group(1).replace(",", "")) for m in pattern.finditer(listing))


def measure(names, jobs):
    sys.path.insert(0, str(BENCH))
    from run import bench_program  # one place builds every native piece of the benchmark

    region_library = bench_program("perf_region.so")
    valgrind = valgrind_command()
    with tempfile.TemporaryDirectory() as scratch, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return dict(pool.map(lambda i: count(names[i], region_library, valgrind, Path(scratch) / f"{i}.out"),
                             range(len(names))))


def report(measured, baseline):
    width = max(map(len, measured))
    print(f"{'workload':<{width}}  {'baseline':>10}  {'now':>10}  {'change':>7}")
    worse = []
    for name, now in measured.items():
        before = baseline.get(name)
        if before is None:
            print(f"{name:<{width}}  {'-':>10}  {now:>10.1f}  no baseline")
            worse.append(name)
            continue
        change = now / before - 1
        flag = "  MORE THAN 3 % ABOVE THE BASELINE" if change > TOLERANCE else ""
        print(f"{name:<{width}}  {before:>10.1f}  {now:>10.1f}  {change:>+7.1%}{flag}")
        if change > TOLERANCE:
            worse.append(name)
    return worse


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--update", action="store_true", help="write the counts as the new baseline")
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1), help="workloads counted at once")
    ap.add_argument("--only", help="a regular expression: count only the workloads it finds in their names")
    ap.add_argument("--child", nargs=2, metavar=("WORKLOAD", "REGION_LIBRARY"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        return child(*args.child)

    names = [n for n in WORKLOADS if not args.only or re.search(args.only, n)]
    env = environment()
    saved = json.loads(BASELINE.read_text()) if BASELINE.exists() else None
    if not args.update:
        if saved is None:
            sys.exit(f"perf-check: no baseline at {BASELINE.relative_to(ROOT)}; make perf-baseline writes one")
        differs = {k: (saved["environment"].get(k), v) for k, v in env.items() if saved["environment"].get(k) != v}
        if differs:
            sys.exit("perf-check: the baseline was counted with other tools, so the counts cannot be compared:\n"
                     + "\n".join(f"  {k}: baseline {a}, here {b}" for k, (a, b) in differs.items())
                     + "\nRun make perf-baseline on the CI machine's kind and commit it, saying why.")
    measured = measure(names, args.jobs)
    if args.update:
        counts = {**(saved["instructions_per_unit"] if saved and args.only else {}),
                  **{n: round(v, 1) for n, v in measured.items()}}
        BASELINE.write_text(json.dumps({"environment": env, "tolerance": TOLERANCE,
                                        "instructions_per_unit": {n: counts[n] for n in WORKLOADS if n in counts}},
                                       indent=1) + "\n")
        report(measured, saved["instructions_per_unit"] if saved else {})
        print(f"perf-check: wrote {BASELINE.relative_to(ROOT)}; the commit that changes it must say why")
        return 0
    worse = report(measured, saved["instructions_per_unit"])
    if worse:
        print(f"perf-check: {len(worse)} workload(s) cost more than {TOLERANCE:.0%} above the baseline "
              "(or have none): " + ", ".join(worse))
        return 1
    print(f"perf-check: all {len(measured)} workloads within {TOLERANCE:.0%} of the baseline (instructions per word "
          "or per call)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
