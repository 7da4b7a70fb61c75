"""The radikon command against libstemmer's own C program, and its word
splitter's throughput: the command-line section of bench/run.py.

- Whole runs, timed from start to exit, in rotating order within each
  repetition: `radikon stem -l english FILE` in one process, the same with
  `-j 0`, and `tr -cs '[:alpha:]' '\\n' < FILE | tr A-Z a-z | stemwords -l
  english`, its three processes started as a shell would start them. Every
  run writes to the same file. Ratios are taken per repetition. FILE is the
  English corpus text (with five times the repetitions), then the same text
  eight times over, where the interpreter's start-up weighs less.
- The splitter (_radikon.words.find) on running text in English, Russian and
  Hindi, and on the texts that made the old splitter super-linear: an emoji
  on every line, and words longer than the command's chunk. In MB of UTF-8
  a second, the best of the repetitions.
"""

import hashlib
import json
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

from _radikon import cli, words

BENCH = Path(__file__).resolve().parent
VECTORS = BENCH.parent / "tests" / "data" / "conformance"
MB = 1_000_000


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "all": values}


def c_pipeline(path, out):
    """tr | tr | stemwords, started as a shell starts a pipeline; returns when all have ended."""
    with open(path, "rb") as source:
        split = subprocess.Popen(["tr", "-cs", "[:alpha:]", "\n"], stdin=source, stdout=subprocess.PIPE)
    lower = subprocess.Popen(["tr", "A-Z", "a-z"], stdin=split.stdout, stdout=subprocess.PIPE)
    split.stdout.close()
    stem = subprocess.Popen(["stemwords", "-l", "english"], stdin=lower.stdout, stdout=out)
    lower.stdout.close()
    codes = [p.wait() for p in (stem, lower, split)]
    if any(codes):
        raise RuntimeError(f"the C pipeline failed: exit statuses {codes}")


def radikon_command(path, *options):
    return [str(Path(sys.executable).with_name("radikon")), "stem", "-l", "english", *options, str(path)]


def radikon_run(path, out, *options):
    subprocess.run(radikon_command(path, *options), stdout=out, check=True)


# A child's peak resident set counts what its parent held when it forked, so
# the command is started by a small interpreter of its own, not by this one,
# which holds every corpus. That one waits for the command's exit without
# reaping it, so that the command's own CPU time (not its workers') can still
# be read from /proc, then prints what it measured as JSON.
MEASURE = """import json, os, sys, time
start = time.perf_counter()
pid = os.fork()
if pid == 0:
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    os.execv(sys.argv[1], sys.argv[1:])
os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
seconds = time.perf_counter() - start
with open(f"/proc/{pid}/stat") as f:
    utime, stime = f.read().rsplit(")", 1)[1].split()[11:13]
_, status, usage = os.wait4(pid, 0)
if os.waitstatus_to_exitcode(status):
    sys.exit(f"{sys.argv[1:]}: exit status {os.waitstatus_to_exitcode(status)}")
print(json.dumps({"seconds": seconds, "cpu_seconds": (int(utime) + int(stime)) / os.sysconf("SC_CLK_TCK"),
                  "peak_rss": usage.ru_maxrss * 1024}))
"""


def measured_run(command):
    """One run of command: its wall time (from a small interpreter's fork to its
    exit), its own CPU time and its peak resident set size in bytes (with -j,
    those of the main process, not of its workers)."""
    return json.loads(subprocess.run([sys.executable, "-c", MEASURE, *command], check=True,
                                     capture_output=True, text=True).stdout)


def peak_rss(command, runs=3):
    """The command's peak resident set size in bytes, over a few untimed runs."""
    return summary([measured_run(command)["peak_rss"] for _ in range(runs)])


def time_commands(path, reps, scratch):
    cases = {
        "radikon stem": lambda out: radikon_run(path, out),
        "radikon stem -j 0": lambda out: radikon_run(path, out, "-j", "0"),
        "tr | tr | stemwords": lambda out: c_pipeline(path, out),
    }
    samples = {key: [] for key in cases}
    order = list(cases)
    output = scratch / "command-line-output.txt"
    for rep in range(reps + 1):  # the first, untimed, brings the programs and the file into memory
        for key in order[rep % len(order):] + order[:rep % len(order)]:
            with open(output, "wb") as out:
                start = time.perf_counter()
                cases[key](out)
                seconds = time.perf_counter() - start
            if rep:
                samples[key].append(seconds)
    c = samples["tr | tr | stemwords"]
    return {
        "file": str(path), "bytes": path.stat().st_size,
        "seconds": {key: summary(s) for key, s in samples.items()},
        "peak_rss": {key: peak_rss(radikon_command(path, *options))
                     for key, options in (("radikon stem", ()), ("radikon stem -j 0", ("-j", "0")))},
        # How many times as fast as the C pipeline, per repetition.
        "speed_up": {key: summary([b / a for a, b in zip(s, c)]) for key, s in samples.items()
                     if key != "tr | tr | stemwords"},
    }


def running_text(language, size):
    """About `size` bytes of the conformance vocabulary of `language`, frequent
    words first, between spaces and punctuation."""
    lines = (VECTORS / f"{language}.tsv").read_text(encoding="utf-8").splitlines()
    vocabulary = [line.split("\t")[0] for line in lines if line and not line.startswith("#")]
    pieces, length, i = [], 0, 0
    while length < size:
        pieces.append(vocabulary[(i * i) % len(vocabulary)] + (", " if i % 7 == 0 else " "))
        length += len(pieces[-1].encode())
        i += 1
    return "".join(pieces)


def splitter_texts(corpus):
    texts = {}
    for language in ("english", "russian"):
        path = corpus / f"{language}.txt"
        if path.exists():
            texts[f"{language} (corpus)"] = path.read_text(encoding="utf-8")
    texts["hindi (conformance words)"] = running_text("hindi", 2 * MB)
    texts["an emoji on every line"] = "".join(
        f"commit {hashlib.sha1(str(i).encode()).hexdigest()} 🎉 fix the build\n" for i in range(40_000))
    run = "wörd\u0301\u200d𝐀𝐁"
    texts["words longer than a chunk"] = " ".join(run * (cli.CHUNK_SIZE // len(run) * 3) for _ in range(3))
    return texts


def splitter_throughput(corpus, reps):
    out = {}
    for name, text in splitter_texts(corpus).items():
        size = len(text.encode())
        best = min(timed(words.find, text) for _ in range(reps))
        out[name] = {"bytes": size, "words": len(words.find(text)), "mb_per_s": size / best / MB}
    return out


def mib(size):
    return f"{size / 2**20:.0f}"


def timed(function, argument):
    start = time.perf_counter()
    function(argument)
    return time.perf_counter() - start


def run(corpus, reps, scratch):
    path = corpus / "english.txt"
    result = {"splitter": splitter_throughput(corpus, reps), "commands": []}
    if path.exists() and shutil.which("stemwords"):
        eight = scratch / "english-8-times.txt"
        eight.write_bytes(path.read_bytes() * 8)
        # A run of the corpus text takes a tenth of a second, short enough for
        # the load of a shared machine to sway any one of them: five times the
        # repetitions, for a median that holds still.
        result["commands"] = [time_commands(path, 5 * reps, scratch), time_commands(eight, reps, scratch)]
    return result


def target_entries(section):
    """(what, summary, test) rows for the command-line target: the corpus text itself."""
    commands = section.get("commands") if section else None
    if not commands:
        return []
    return [("`radikon stem`, one process: times as fast as `tr | tr | stemwords` (≥ 2)",
             commands[0]["speed_up"]["radikon stem"], lambda m: m >= 2.0)]


def report_lines(section, markdown):
    """The section as Markdown or as plain text."""
    lines = []
    for commands in section["commands"]:
        title = f"Whole runs on {Path(commands['file']).name} ({commands['bytes'] / MB:.2f} MB), wall clock"
        lines += [f"## {title}" if markdown else f"== {title}", ""]
        if markdown:
            lines += ["| command | seconds | times as fast as the C pipeline | peak memory (main process) |",
                      "| --- | ---: | ---: | ---: |"]
        for key, s in commands["seconds"].items():
            speed = commands["speed_up"].get(key)
            fast = f"{speed['median']:.2f}× ({speed['min']:.2f}–{speed['max']:.2f})" if speed else "1"
            secs = f"{s['median'] * 1e3:.0f} ms ({s['min'] * 1e3:.0f}–{s['max'] * 1e3:.0f})"
            rss = commands.get("peak_rss", {}).get(key)
            memory = f"{mib(rss['median'])} MiB ({mib(rss['min'])}–{mib(rss['max'])})" if rss else "–"
            # A | would end the cell, in a code span too.
            lines.append(f"| `{key.replace('|', chr(92) + '|')}` | {secs} | {fast} | {memory} |" if markdown
                         else f"  {key:<22} {secs:>22}  {fast:<22} {memory}")
        lines.append("")
    title = "The word splitter (words.find), MB of UTF-8 a second"
    lines += [f"## {title}" if markdown else f"== {title}", ""]
    if markdown:
        lines += ["| text | MB | words | MB/s |", "| --- | ---: | ---: | ---: |"]
    for name, s in section["splitter"].items():
        lines.append(f"| {name} | {s['bytes'] / MB:.2f} | {s['words']:,} | {s['mb_per_s']:.0f} |" if markdown
                     else f"  {name:<28} {s['bytes'] / MB:6.2f} MB {s['words']:>10,} words {s['mb_per_s']:8.0f} MB/s")
    return lines
