#!/usr/bin/env python3
"""The benchmark figures that README.md and docs/ quote, made from the
benchmark's results files, so that the prose cannot drift from them.

A figure block in those files is the text between "<!-- figures: NAME -->"
and "<!-- /figures -->"; what belongs there is what BLOCKS[NAME] renders from
bench/results/latest.json (make bench), builds.json (make bench-builds),
jobs.json (make bench-jobs), threads.json (make bench-threads), columns.json
(make bench-columns), spark.md
(bench/spark.py) or packages.json
(make wheel, make wheels: the sizes of what they built). Every
block names the run it comes from by the one line that run recorded.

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
]
# The same with the limits the benchmark measures Radikon against (bench/README.md).
LIMIT_ROWS = [
    ("radikon.stemWords", "Radikon `stemWords`, default cache"),
    ("radikon.stemWords[cache=0]", "Radikon `stemWords`, cache off"),
    ("L1b", "L1b: libstemmer from a C loop in the same interpreter, no cache"),
    ("L1", "L1: libstemmer from C++ on words already in UTF-8, no Python"),
    ("L2", "L2: a dictionary look-up per word"),
]
# The peers of the user pages' table and chart: (label, workload, case), as bench/report.py plots them.
PEERS = [
    ("py-rust-stemmers `stem_words`", "text", "py_rust_stemmers.stem_words"),
    ("py-rust-stemmers `stem_words_parallel` (all cores)", "text", "py_rust_stemmers.stem_words_parallel"),
    ("NLTK `SnowballStemmer`", "text", "nltk.stem loop"),
    ("snowballstemmer (first 30,000 words of each book)", "excerpt", "snowballstemmer.stemWords"),
]
PIPELINE = "tr | tr | stemwords"


def load(name):
    return json.loads((RESULTS / name).read_text(encoding="utf-8"))


def machine(env):
    """The one line that names the machine and the versions of a run."""
    libstemmer = env["libstemmer"].split(", tree sha256")[0]
    peers = ", ".join(f"{name} {env[key]}" for name, key in (
        ("py-rust-stemmers", "py-rust-stemmers"), ("snowballstemmer", "snowballstemmer"), ("NLTK", "nltk"),
        ("stemwords from", "stemwords")) if env.get(key))
    return (f"a shared {env['cores']}-core {env['cpu']} machine, Radikon {env['radikon']} with {libstemmer}, "
            f"CPython {env['python']}" + (f"; {peers}" if peers else ""))


def measured_on(results, versions=False):
    """Which run a block's figures come from: the machine, and with versions the
    programs measured too (once a page is enough)."""
    env, settings = results["environment"], results["settings"]
    where = machine(env) if versions else f"a shared {env['cores']}-core {env['cpu']} machine"
    return f"`make bench`, {env['date']}, on {where}; medians of {settings['reps']} runs."


def median_ns(results, workload, language, key):
    case = results["workloads"][workload][language]["cases"].get(key)
    return case["ns_per_word"]["median"] if case else None


def ns_table(results, rows):
    return report.table([""] + LANGUAGES, [
        [label] + [report.ns(v) if (v := median_ns(results, "text", lang, key)) else "–" for lang in LANGUAGES]
        for key, label in rows])


def running_text():
    """Nanoseconds per word on whole books, Radikon's ways against the peers."""
    results = load("latest.json")
    return (measured_on(results) + " Nanoseconds per word, whole books, every token lower-cased, "
            "a fresh instance per pass:\n\n" + ns_table(results, RUNNING_TEXT_ROWS) + "\n")


def limits():
    """Radikon against the limits of the benchmark, on the same words."""
    results = load("latest.json")
    return (measured_on(results) + " Nanoseconds per word, whole books, a fresh instance per pass:\n\n"
            + ns_table(results, LIMIT_ROWS) + "\n")


def speed_ups(commands):
    return {key: s["median"] for key, s in commands["speed_up"].items()}


def peers():
    """The user pages' table: how many times as long each peer takes as Radikon."""
    results = load("latest.json")
    rows = [["Radikon `stemWords`, ns per word"]
            + [report.ns(median_ns(results, "text", lang, "radikon.stemWords")) for lang in LANGUAGES]]
    for label, workload, key in PEERS:
        rows.append([label] + [report.rx(results["workloads"][workload][lang]["cases"][key]
                                         ["ratio_to_reference"]["median"]) for lang in LANGUAGES])
    text = (measured_on(results, versions=True) + " Whole books, every token lower-cased, Radikon with its default "
            "cache and a fresh instance per pass; below its time per word, how many times as long each "
            "of the others takes:\n\n" + report.table([""] + LANGUAGES, rows) + "\n")
    commands = results.get("command_line", {}).get("commands")
    if commands:
        one, many = (speed_ups(c) for c in commands)
        text += (f"\nFrom the shell, `radikon stem -l english` stems the English book "
                 f"({commands[0]['bytes'] / 1e6:.2f} MB) {one['radikon stem']:.1f} times as fast as "
                 f"`tr -cs '[:alpha:]' '\\n' | tr A-Z a-z | stemwords -l english`, libstemmer's own C "
                 f"program behind a tokeniser, and the same text eight times over "
                 f"{many['radikon stem']:.1f} times as fast in one process, {many['radikon stem -j 0']:.1f} "
                 f"times with `-j 0`.\n")
    return text


def command_line():
    """The radikon command against the C pipeline: time, speed-up and memory."""
    results = load("latest.json")
    rows = []
    for commands in results["command_line"]["commands"]:
        for key, seconds in commands["seconds"].items():
            speed = commands["speed_up"].get(key)
            rss = commands.get("peak_rss", {}).get(key)
            rows.append([f"{commands['bytes'] / 1e6:.2f} MB", f"`{key}`", f"{seconds['median'] * 1e3:.0f} ms",
                         f"{speed['median']:.2f} ({speed['min']:.2f}–{speed['max']:.2f})" if speed else "1",
                         f"{rss['median'] / 2**20:.0f} MiB" if rss else "–"])
    return (measured_on(results, versions=True) + " Whole runs, from start to exit, in rotating order, on the English "
            "book and the same text eight times over:\n\n"
            + report.table(["input", "command", "time", "times as fast as the C pipeline",
                            "peak memory (main process)"], rows) + "\n")


def splitter():
    results = load("latest.json")
    rows = [[name, f"{s['bytes'] / 1e6:.2f}", f"{s['words']:,}", f"{s['mb_per_s']:,.0f}"]
            for name, s in results["command_line"]["splitter"].items()]
    return (measured_on(results) + " The word splitter alone (`_radikon.words.find`, str in, list of words "
            "out), best of the runs:\n\n" + report.table(["text", "MB", "words", "MB/s"], rows) + "\n")


def packages():
    """The sizes of the wheels and the source distribution, as make wheel(s) built them."""
    built = load("packages.json")
    rows = [[f"`{file['name']}`", f"{file['bytes'] / 1000:,.0f} kB"] for file in built["files"]]
    return (f"As built by `make {built['target']}`, {built['date']}, from Radikon {built['version']}:\n\n"
            + report.table(["file", "size"], rows) + "\n")


def cache_sweep():
    results = load("latest.json")
    rows = [[f"{size:,}", report.cell(s, report.ns), "1.00" if size == 10000 else report.cell(r, report.rx)]
            for size, s, r in report.cache_sweep(results)]
    book = results["workloads"]["text"]["english"]
    memory = results["memory"]["cache"]["rss"]
    vocabulary = results["workloads"]["vocab"]["english"]
    by_size = {size: s["median"] for size, s, _ in report.cache_sweep(results)}
    small = ("slower than no cache" if by_size[100] > by_size[0] else "hardly faster than no cache")
    return (measured_on(results) + f" The English book ({book['words']:,} words, {book['distinct']:,} "
            f"distinct), `stemWords` on `str` words, with min–max; a cache of 100 words is {small}:\n\n"
            + report.table(["maxCacheSize", "ns per word", "time × default (10000)"], rows)
            + f"\n\nA full default cache ({memory['words']:,} words) takes "
            f"{memory['bytes_per_instance']['median'] / 1e6:.1f} MB. On the {vocabulary['words']:,} distinct "
            f"words of the same book, each once, the default cache takes "
            f"{median_ns(results, 'vocab', 'english', 'radikon.stemWords'):.0f} ns per word and no cache "
            f"{median_ns(results, 'vocab', 'english', 'radikon.stemWords[cache=0]'):.0f} ns.\n")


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
    return (measured_on(results, versions=True) + "\n\n"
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
    machine = results.get("machine")
    where = f"a shared {machine['cores']}-core {machine['cpu']} machine" if machine else "a shared machine"
    return (f"`make bench-builds`, {results['date']}, on one CPU of {where}; "
            f"distinct words, cache off, medians of the ratios of {results['reps']} runs:\n\n"
            + report.table([""] + LANGUAGES, rows)
            + f"\n\nCompiled in, 3.1.1 takes longer per word than 2.2.0 in "
            f"{', '.join(slower) or 'no language'}. The same 3.1.1 built as a shared library takes "
            f"{min(shared):.2f} to {max(shared):.2f} times as long as compiled in.\n")


def jobs():
    """radikon stem -j N against one process, and how busy the main process is."""
    results = load("jobs.json")
    env, best = results["environment"], results["best"]
    one = best["one process"]["seconds"]
    rows = [[f"`{case}`" if case != "one process" else case, f"{b['seconds']:.2f} s",
             "1" if case == "one process" else f"{b['seconds'] / one:.2f} ×",
             "–" if case == "one process" else f"{b['cpu_seconds'] / b['seconds']:.0%}".replace("%", " %")]
            for case, b in best.items()]
    cpu = [b["cpu_seconds"] for case, b in best.items() if case != "one process"]
    return (f"`make bench-jobs`, {env['date']}, on a shared {env['cores']}-core {env['cpu']} machine, "
            f"{results['cpus']} of its CPUs allowed (so `-j 0` starts {results['cpus']} workers): "
            f"`radikon stem -l english -j N -o /dev/null` on {results['bytes'] / 1e6:.0f} MB of English "
            f"(the corpus text {results['copies']} times), best of {results['reps']}:\n\n"
            + report.table(["`-j`", "time", "of one process's", "main process busy (its CPU time / the run's)"],
                           rows)
            + f"\n\nWith workers, the main process takes {min(cpu):.2f} to {max(cpu):.2f} s of CPU whatever "
            "their number.\n")


# The rows of the thread-scaling table: bench/threads.py's cases, in the order shown.
THREAD_ROWS = [
    ("radikon stemWords, cache off", "Radikon, cache off"),
    ("radikon stemWords, default cache", "Radikon, default cache"),
    ("radikon stemWords, one shared instance, cache off", "one shared instance, cache off"),
    ("radikon stemWords, one shared instance, default cache", "one shared instance, default cache"),
    ("pure-Python loop (the ceiling)", "pure-Python CPU-bound loop (the ceiling)"),
]


def threads():
    """Thread scaling on the free-threaded build, and one thread's cost there against the GIL build's."""
    results = load("threads.json")
    # "machine" is "ARCH, N cores, PLATFORM"; runs that recorded the CPU's model name it instead.
    arch, cores, _ = results["machine"].split(", ", 2)
    where = (f"a shared {results['cores']}-core {results['cpu']} machine" if "cpu" in results
             else f"a shared {cores.split()[0]}-core {arch} machine")
    counts = list(results["cases"][THREAD_ROWS[0][0]])
    rows = [[label] + [f"{results['cases'][key][n]['speedup']:.2f}×" for n in counts]
            for key, label in THREAD_ROWS]
    start, end = results["load_average"]
    tokens = int(results["text"].split(": ")[1].split()[0])
    one = results["one thread, ns per word"]
    off, cached = one["cache off"], one["default cache"]
    rust = results["py-rust-stemmers stem_words_parallel"]
    return (f"`make bench-threads`, {results['date'][:16].replace('T', ' ')} UTC, on {where} (load average "
            f"{start:.1f} at the start, {end:.1f} at the end, from other work), CPython {results['python']}; "
            f"each thread stemming the whole English text ({tokens:,} tokens) with `stemWords`, with an "
            f"instance of its own or with one instance that all N share; median of {results['reps']} runs, "
            "speed-up = N × T(1) / T(N):\n\n"
            + report.table(["case"] + [f"{n} thread" + ("s" if n != "1" else "") for n in counts], rows)
            + f"\n\nOne thread costs {off['free-threaded']:.0f} ns a word with the cache off and "
            f"{cached['free-threaded']:.0f} ns with the default cache on the free-threaded build, against "
            f"{off['gil']:.0f} and {cached['gil']:.0f} ns on the GIL build timed in the same run "
            f"({off['free-threaded'] / off['gil']:.2f}× and {cached['free-threaded'] / cached['gil']:.2f}×). "
            f"py-rust-stemmers has no free-threaded wheel; its `stem_words_parallel` with {rust['threads']} "
            f"Rust threads, measured in the GIL interpreter during the same run, reached "
            f"{rust['speedup']:.2f}× its own `stem_words` on the same words.\n")


# The ways of stemming a pandas column that make bench-columns times, in the order shown.
COLUMN_ROWS = [
    ("idiomatic", '`s.map(lambda t: " ".join(st.stemWords(t.lower().split())))`'),
    ("str chain", '`s.str.lower().str.split().map(st.stemWords).str.join(" ")`'),
    ("pyarrow", "pyarrow: split, `dictionary_encode`, `stemWords` on the distinct words, `take`, `binary_join`"),
    ("stem_column, 1 thread", "`stem_column(s, threads=1)`"),
    ("stem_column, 8 threads", "`stem_column(s, threads=8)`"),
]


def columns():
    """stem_column against the ways a pandas user has without it."""
    results = load("columns.json")
    english = results["columns"]["english"]
    one = english["stem_column, 1 thread"]["median"]
    rows = [[label, f"{english[key]['median']:.3f}", f"{english[key]['median'] / one:.1f}×"]
            for key, label in COLUMN_ROWS]
    start, end = results["load_average"]
    return (f"`make bench-columns`, {results['date'][:16].replace('T', ' ')} UTC, on a shared "
            f"{results['cores']}-core {results['cpu']} machine (load average {start:.1f} at the start, "
            f"{end:.1f} at the end, from other work), CPython {results['python']}, pandas {results['pandas']}; "
            f"a `str` Series of {results['rows']:,} short English texts (a book's lines), each way giving "
            f"a Series of texts; median of {results['reps']} runs:\n\n"
            + report.table(["way", "s", "time / `stem_column` on 1 thread"], rows) + "\n")


def report_cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def spark():
    """Spark against one process, from the report bench/spark.py writes (it has no JSON)."""
    lines = (RESULTS / "spark.md").read_text(encoding="utf-8").splitlines()
    how = next(line for line in lines if line.startswith("`bench/spark.py"))
    cells = [report_cells(line) for line in lines if line.startswith("| local[")]
    masters = list(dict.fromkeys(c[0] for c in cells))
    jobs = list(dict.fromkeys((c[1], c[2]) for c in cells))
    ratio = {(c[0], c[1], c[2]): c[3].split()[0] for c in cells}
    rows = [[f"{job}, {data}"] + [ratio[(m, job, data)] for m in masters] for job, data in jobs]
    return (how.split(";")[0] + ", medians:\n\n"
            + report.table(["time / one process"] + [f"`{m}`" for m in masters], rows) + "\n")


BLOCKS = {"running-text": running_text, "peers": peers, "limits": limits, "cache-sweep": cache_sweep,
          "cache-hits": cache_hits, "targets": targets, "builds": builds,
          "command-line": command_line, "splitter": splitter, "packages": packages, "spark": spark,
          "jobs": jobs, "threads": threads, "columns": columns}
FILES = [ROOT / "README.md", ROOT / "bench" / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def updated(text, missing=None):
    """The text with every figure block rendered anew, and the names found. A
    block whose results file does not exist (no wheel built yet, say) is left
    as it is, its file named in missing; without missing, that is an error."""
    names = []

    def render(match):
        names.append(match["name"])
        try:
            return match[1] + BLOCKS[match["name"]]() + match[4]
        except FileNotFoundError as e:
            if missing is None:
                raise
            missing.add(Path(e.filename).relative_to(ROOT))
            return match[0]

    return BLOCK.sub(render, text), names


def main(argv):
    write = argv == ["--write"]
    stale, missing = [], set()
    for path in FILES:
        text = path.read_text(encoding="utf-8")
        new, _ = updated(text, missing)
        if new != text:
            stale.append(path.relative_to(ROOT))
            if write:
                path.write_text(new, encoding="utf-8")
    for path in stale:
        print(f"{'rewrote' if write else 'out of date'}: {path}")
    for path in sorted(missing):
        print(f"not rendered, as there is no {path} yet", file=sys.stderr)
    return 1 if (stale or missing) and not write else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
