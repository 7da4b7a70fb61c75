#!/usr/bin/env python3
"""Radikon benchmark: every competitor side by side, interleaved, in one run.

    make bench                  full run (about 15 minutes), writes bench/results/latest.*
    make bench ARGS=--quick     smoke run (under a minute), writes bench/results/quick.*
    .venv/bin/python bench/run.py --help

What runs, per corpus language (every file in ../shared/data/corpus, or the
bundled English sample when that folder is absent):

- text:    the whole running text, tokenised once into lower-cased words;
- vocab:   its distinct words, each once, in order of first appearance, so
           a result cache cannot help;
- excerpt: the first words of the text, for the pure-Python stemmers, which
           are too slow for the whole book;
- hits:    (English only) a stream made only of the 1000 most frequent words,
           stemmed by a warm instance, so every call is a cache hit.

Every pass gets new word objects equal to the tokens (made before the clock
starts), as freshly tokenised text would: a str caches its hash and its UTF-8
form, and reusing one list of words would spare every competitor that work.

Two limits frame Radikon's figures: L1, a C++ program (bench/l1_stem.cpp)
that calls libstemmer over the same words already encoded as UTF-8 with no
Python at all, the floor for a cache miss; and L2, a dict lookup per word
(`list(map(memo.__getitem__, words))`), the floor for a cache hit.

Every figure is the median of the repetitions, with min and max. Within a
repetition all the cases of one workload run back to back in an order that
rotates from one repetition to the next, so ratios are taken between
measurements seconds apart. The machine is shared and noisy: absolute times
are printed for orientation, the verdicts use ratios only (and bytes for the
memory goals).
"""

import argparse
import functools
import gc
import hashlib
import importlib.metadata
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time
from collections import Counter
from datetime import datetime, timezone
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
CORPUS = ROOT.parent / "shared" / "data" / "corpus"
SAMPLE = ROOT / "tools" / "sample.txt"
BUILD = BENCH / "build"
RESULTS = BENCH / "results"

sys.path.insert(0, str(BENCH))
import command_line  # noqa: E402  (bench/command_line.py, beside this file)
import report  # noqa: E402  (bench/report.py, beside this file)

try:
    import Radikon
    from _radikon import build_info
except ImportError as e:  # pragma: no cover - depends on the environment
    sys.exit(f"bench: cannot import Radikon ({e}); run it through `make bench`, which builds and installs it")

MB = 1_000_000


# --------------------------------------------------------------------------
# Settings


class Settings:
    """Sizes of one run. The quick run keeps every workload and case, with
    fewer words and repetitions, so a smoke test exercises all the code."""

    def __init__(self, quick, reps=None):
        self.quick = quick
        self.reps = reps or (3 if quick else 7)
        self.text_limit = 10_000 if quick else None  # tokens per language; None: whole text
        self.excerpt = 2_000 if quick else 30_000
        self.hits_vocab = 1000
        self.hits_tokens = 100_000 if quick else 1_000_000
        self.rep_seconds = 0.005 if quick else 0.15  # aim of one repetition of one case
        self.sweep = (0, 100, 1000, 10000, 100000)
        self.cache_words = 9999  # one below the default limit, so no purge runs
        self.cache_instances = 4 if quick else 20
        self.cache_probes = 1 if quick else 3
        self.stream_total = 1_000_000 if quick else 10_000_000
        self.stream_warmup = 100_000 if quick else 1_000_000
        self.stream_chunk = 100_000


# --------------------------------------------------------------------------
# Environment


def version_of(dist):
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return None


def command_output(*cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=30, cwd=ROOT)
    except (OSError, subprocess.SubprocessError):
        return None
    return out.stdout.strip() if out.returncode == 0 else None


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or None


def environment():
    gcc = command_output("g++", "--version")
    commit = command_output("git", "rev-parse", "--short", "HEAD")
    dirty = command_output("git", "status", "--porcelain", "--untracked-files=no", "--", "src", "CMakeLists.txt")
    return {
        "date": datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "python": platform.python_version(),
        "radikon": Radikon.version(),
        # Which Snowball the Radikon under test has, as it tells it (not an assumption).
        "libstemmer": build_info.libstemmer().describe(),
        "py-rust-stemmers": version_of("py-rust-stemmers"),
        "snowballstemmer": version_of("snowballstemmer"),
        "nltk": version_of("nltk"),
        # The C program the command is measured against: Debian's, as a user would install it.
        "stemwords": ("libstemmer-tools " + v) if (v := command_output(
            "dpkg-query", "-W", "-f", "${Version}", "libstemmer-tools")) else None,
        "matplotlib": version_of("matplotlib"),
        "compiler": gcc.splitlines()[0] if gcc else None,
        "cpu": cpu_model(),
        "cores": os.cpu_count(),
        "platform": platform.platform(),
        "commit": (commit + ("+local changes" if dirty else "")) if commit else None,
    }


def refuse_libstemmer_bindings():
    """snowballstemmer hands its work to a C binding of libstemmer whenever it
    can import one, and would then be timed as C. Refuse to run if any
    extension module on the path, other than Radikon, links libstemmer, or if
    snowballstemmer's stemmers are not its own Python classes."""
    own = Path(Radikon.__file__).resolve()
    found = []
    for entry in sys.path:
        base = Path(entry or ".")
        if not base.is_dir() or base.resolve() in (BENCH, ROOT):
            continue
        for path in base.rglob("*.so"):
            if path.resolve() == own or not path.is_file():
                continue
            try:
                data = path.read_bytes()
            except OSError:
                continue
            if b"sb_stemmer_new" in data:
                found.append(str(path))
    if found:
        sys.exit("bench: a C binding of libstemmer is importable and would make snowballstemmer delegate to it:\n  "
                 + "\n  ".join(found) + "\nRemove it from this environment and run again.")
    try:
        import snowballstemmer
    except ImportError:
        return
    module = type(snowballstemmer.stemmer("english")).__module__
    if not module.startswith("snowballstemmer."):
        sys.exit(f"bench: snowballstemmer delegates to {module}, not its own Python code; remove that module")


# --------------------------------------------------------------------------
# Words


def tokenise(text):
    # The English corpus writes the apostrophe as U+2019; map it so that
    # both spellings tokenise alike.
    return re.findall(r"\w+", text.replace("\u2019", "'").lower())


def load_corpus(settings, corpus, only):
    """{language: tokens}, English first. Falls back to the bundled sample."""
    algorithms = set(Radikon.algorithms())
    texts = {}
    if corpus.is_dir():
        # Relative to the checkout, so that no page names the machine's own folders.
        source = os.path.relpath(corpus, ROOT)
        for path in sorted(corpus.glob("*.txt")):
            if path.stem in algorithms:
                texts[path.stem] = path
    if not texts:
        print(f"bench: no corpus at {corpus}; running on the small bundled sample {SAMPLE.relative_to(ROOT)} "
              "(English only, a few thousand words: the figures say little)")
        source = str(SAMPLE.relative_to(ROOT)) + " (bundled sample; the corpus was not found)"
        texts = {"english": SAMPLE}
    if only:
        missing = [lang for lang in only if lang not in texts]
        if missing:
            sys.exit(f"bench: no text for {', '.join(missing)}; have {', '.join(texts)}")
        texts = {lang: texts[lang] for lang in only}
    order = sorted(texts, key=lambda lang: (lang != "english", lang))
    tokens = {}
    for lang in order:
        words = tokenise(texts[lang].read_text(encoding="utf-8"))
        if settings.text_limit:
            words = words[: settings.text_limit]
        tokens[lang] = words
    return source, tokens, {lang: texts[lang] for lang in order}


def write_words(path, words):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("".join(w + "\n" for w in words), encoding="utf-8")


# --------------------------------------------------------------------------
# L1: the C++ program


def build_bench_programs(mode, version, describe):
    """Configure and build bench/CMakeLists.txt against the libstemmer of a
    build of Radikon, given as its _radikon.build_info (mode, version and how
    it describes itself), the way that build chose it: Snowball compiled from
    RADIKON_SNOWBALL_SOURCE when it has Snowball compiled in, the system's
    otherwise. Returns the build directory, which holds every program of that
    project. Refuses to go on if the programs would link another Snowball
    than that build."""
    source = os.environ.get("RADIKON_SNOWBALL_SOURCE", "") if mode == "bundled" else ""
    if mode == "bundled" and not source:
        sys.exit(f"bench: Radikon has {describe}: set RADIKON_SNOWBALL_SOURCE to that "
                 "release so that L1 links the same library (make bench does)")
    cmake = shutil.which("cmake")
    if cmake is None:
        sys.exit("bench: cmake is needed to build the C++ programs (pip install cmake, or apt-get install cmake)")
    tag = "system" if not source else "bundled-" + hashlib.sha256(str(Path(source).resolve()).encode()).hexdigest()[:12]
    build = BUILD / tag
    steps = [[cmake, "-S", str(BENCH), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
              f"-DRADIKON_SNOWBALL_SOURCE={source}", f"-DPython_EXECUTABLE={sys.executable}"],
             [cmake, "--build", str(build), "--parallel", "4"]]
    # The choice is the -D above; the variable in the environment would override it.
    env = {k: v for k, v in os.environ.items() if k != "RADIKON_SNOWBALL_SOURCE"}
    for cmd in steps:
        done = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if done.returncode != 0:
            sys.exit(f"bench: {' '.join(cmd)} failed:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
    linked_mode, linked_version = (build / "libstemmer-build.txt").read_text().strip().split(":")
    if linked_mode != mode or (mode == "bundled" and linked_version != version):
        sys.exit(f"bench: the C++ programs link {linked_mode} {linked_version}, Radikon has {describe}")
    return build


@functools.cache
def bench_programs():
    """The bench programs' build directory for the Radikon this process runs."""
    under_test = build_info.libstemmer()
    return build_bench_programs(under_test.mode, under_test.version, under_test.describe())


def bench_program(name):
    return bench_programs() / name


class L1Server:
    """One l1_stem process per word list, asked for a repetition at a time.
    `program` is another command that speaks the same protocol, for instance
    bench/stem_worker.py run by another build's interpreter."""

    def __init__(self, algorithm, wordfile, program=None):
        command = program or [str(bench_program("l1_stem"))]
        self.proc = subprocess.Popen([*command, algorithm, str(wordfile), "--serve"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ready = json.loads(self._line())
        self.words = self.ready["words"]

    def _line(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"l1_stem exited with status {self.proc.wait()}")
        return line

    def run(self, passes):
        self.proc.stdin.write(f"{passes}\n")
        self.proc.stdin.flush()
        return json.loads(self._line())

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)


def l1_checksum(stems):
    """What l1_stem adds up per pass for these stems (see l1_stem.cpp)."""
    total = 0
    for s in stems:
        b = s.encode("utf-8")
        total += len(b) + (b[0] if b else 0)
    return total


# --------------------------------------------------------------------------
# Cases


def timed(fn):
    """Nanoseconds taken by fn(). The collector is off, as in timeit, and the
    results stay alive until the clock has stopped, so no competitor is
    charged for freeing what it returned."""
    gc.disable()
    try:
        t0 = time.perf_counter_ns()
        out = fn()
        t1 = time.perf_counter_ns()
    finally:
        gc.enable()
    del out
    return t1 - t0


def fresh(words):
    """New word objects equal to `words`. A str keeps its hash and, once
    asked for it, its UTF-8 form: reusing the same objects in every pass
    would spare every competitor work that freshly tokenised text costs."""
    if words and isinstance(words[0], bytes):
        return [w.decode().encode() for w in words]
    return [w.encode().decode() for w in words]


class Case:
    """One competitor on one workload. `run(lists)` stems each word list of
    `lists` (one per pass, each made of fresh objects) and returns the
    nanoseconds spent; whatever set-up it needs (fresh instances, say)
    happens before its clock starts."""

    def __init__(self, key, label, words, run, kind="python", threads="1 thread"):
        self.key = key
        self.label = label
        self.words = words
        self.run = run
        self.kind = kind
        self.threads = threads
        self.samples = []  # ns per word, one per repetition
        self.extra = {}
        self.fresh = fresh

    def lists(self, passes, limit=None):
        words = self.words[:limit] if limit else self.words
        return [self.fresh(words) if self.fresh else words for _ in range(passes)]


def radikon_case(lang, words, cache=10000, loop=False, warm=False, byte_words=False, reuse=False):
    key = "radikon." + ("stemWord loop" if loop else "stemWords")
    opts = []
    if byte_words:
        opts.append("bytes")
    if cache != 10000:
        opts.append(f"cache={cache}")
    if warm:
        opts.append("warm")
    if reuse:
        opts.append("reused")
    if opts:
        key += "[" + ",".join(opts) + "]"
    label = "Radikon " + ("[s.stemWord(w) for w in words]" if loop else "stemWords")
    label += " (" + ("cache off" if cache == 0 else "default cache" if cache == 10000 else f"cache {cache}")
    label += ", bytes" if byte_words else ", str"
    label += ", warm" if warm else ""
    label += ", same word objects every pass)" if reuse else ")"
    warmed = []
    if warm:
        s = Radikon.Radikon(lang, cache)
        s.stemWords(words)
        warmed.append(s)

    def run(lists):
        # A fresh instance per pass, made before the clock starts: every pass
        # stems the text as a new stemmer would. A warm case reuses the one
        # instance whose cache already holds every word.
        stemmers = warmed * len(lists) if warm else [Radikon.Radikon(lang, cache) for _ in lists]
        pairs = list(zip(stemmers, lists))
        if loop:
            return timed(lambda: [[s.stemWord(w) for w in ws] for s, ws in pairs])
        return timed(lambda: [s.stemWords(ws) for s, ws in pairs])

    case = Case(key, label, words, run)
    if reuse:
        case.fresh = None
    return case


def rust_cases(lang, words):
    try:
        from py_rust_stemmers import SnowballStemmer
        stemmer = SnowballStemmer(lang)
    except (ImportError, ValueError):
        return []

    def batch(lists):
        return timed(lambda: [stemmer.stem_words(ws) for ws in lists])

    def parallel(lists):
        return timed(lambda: [stemmer.stem_words_parallel(ws) for ws in lists])

    def loop(lists):
        return timed(lambda: [[stemmer.stem_word(w) for w in ws] for ws in lists])

    return [
        Case("py_rust_stemmers.stem_word loop", "py-rust-stemmers [stem_word(w) for w in words]", words, loop),
        Case("py_rust_stemmers.stem_words", "py-rust-stemmers stem_words", words, batch),
        Case("py_rust_stemmers.stem_words_parallel", f"py-rust-stemmers stem_words_parallel (MULTI-THREADED, {os.cpu_count()} cores)",
             words, parallel, threads=f"{os.cpu_count()} threads"),
    ]


def pure_python_cases(lang, words):
    cases = []
    try:
        import snowballstemmer
        if lang in snowballstemmer.algorithms():
            s = snowballstemmer.stemmer(lang)
            cases.append(Case("snowballstemmer.stemWords", "snowballstemmer stemWords (pure Python)", words,
                              lambda lists: timed(lambda: [s.stemWords(ws) for ws in lists]),
                              kind="pure-python"))
    except ImportError:
        pass
    try:
        from nltk.stem.snowball import SnowballStemmer
        if lang in SnowballStemmer.languages:
            n = SnowballStemmer(lang)
            cases.append(Case("nltk.stem loop", "NLTK SnowballStemmer [stem(w) for w in words]", words,
                              lambda lists: timed(lambda: [[n.stem(w) for w in ws] for ws in lists]),
                              kind="pure-python"))
    except ImportError:
        pass
    return cases


def l2_case(words, memo, reuse=False):
    get = memo.__getitem__
    case = Case("L2[reused]" if reuse else "L2",
                "L2: list(map(memo.__getitem__, words)) (cache-hit floor"
                + (", same word objects every pass: their hashes are cached)" if reuse else ")"), words,
                lambda lists: timed(lambda: [list(map(get, ws)) for ws in lists]), kind="limit")
    if reuse:
        case.fresh = None
    return case


def l1_case(lang, words, stems, wordfile):
    server = L1Server(lang, wordfile)
    case = Case("L1", "L1: C++ calling libstemmer, UTF-8 words, no Python (cache-miss floor)", words, None, kind="limit")
    case.fresh = None  # its words are in the C++ process already
    expected = l1_checksum(stems)

    def run(lists):
        passes = len(lists)
        out = server.run(passes)
        # Same words, same stems: the C++ side must add up what Radikon gave.
        case.extra["same_stems"] = case.extra.get("same_stems", True) and out["checksum"] == expected * passes
        return out["ns"]

    case.run = run
    case.server = server
    return case


def load_l1b():
    """bench/l1b_stem.cpp as a library of this interpreter, called with the
    GIL held (ctypes.PyDLL), so it meets the very word objects Radikon does."""
    import ctypes
    lib = ctypes.PyDLL(str(bench_program("l1b_stem.so")))
    lib.l1b_new.restype = ctypes.c_void_p
    lib.l1b_new.argtypes = [ctypes.c_char_p]
    lib.l1b_delete.argtypes = [ctypes.c_void_p]
    lib.l1b_stem_words.restype = ctypes.py_object
    lib.l1b_stem_words.argtypes = [ctypes.c_void_p, ctypes.py_object]
    return lib


def l1b_case(lib, lang, words, stems, byte_words=False, control=False):
    """control: a second handle of the same code, timed against the first
    as Radikon is, so that the run shows how far apart two equal competitors
    land: the resolution of P1's paired ratios."""
    handle = lib.l1b_new(lang.encode())
    stem_words = lib.l1b_stem_words
    options = ",".join(name for name, wanted in (("bytes", byte_words), ("control", control)) if wanted)
    key = f"L1b[{options}]" if options else "L1b"
    label = ("L1b: C loop in this interpreter, UTF-8 in place, libstemmer, a new "
             + ("UTF-8-checked bytes" if byte_words else "str") + " per stem, no cache (binding floor)"
             + (", a second handle (control)" if control else ""))
    case = Case(key, label, words, None, kind="limit")
    expected = [s.encode() for s in stems] if byte_words else stems

    def run(lists):
        out = []
        ns = timed(lambda: out.extend([stem_words(handle, ws) for ws in lists]))
        if "same_stems" not in case.extra:
            # Same words, same stems: checked once, after the clock stopped.
            case.extra["same_stems"] = all(o == expected for o in out)
        return ns

    case.run = run
    return case


class Group:
    """The cases of one workload in one language: same words, run back to
    back in every repetition, compared with `reference`."""

    def __init__(self, workload, lang, words, reference):
        self.workload = workload
        self.lang = lang
        self.words = words
        self.reference = reference
        self.passes = None
        self.cases = []
        self.pairs = {}  # (key, limit key): one paired ratio per repetition
        self.info = {"words": len(words), "distinct": len(set(words))}

    def add(self, *cases):
        self.cases.extend(c for c in cases if c is not None)

    def add_pair(self, key, limit):
        """Also time `key` against `limit` in runs of their own, paired (see
        paired_ratio), in every repetition."""
        self.pairs[key, limit] = []

    def calibrate(self, rep_seconds):
        """Passes per repetition, the same for every case of the group, so
        that the reference takes about rep_seconds. The pure-Python stemmers
        make one pass: it takes them seconds."""
        ref = self.case(self.reference)
        ns = ref.run(ref.lists(1))
        self.passes = max(1, round(rep_seconds * 1e9 / max(ns, 1)))
        self.info["passes"] = self.passes
        if any(c.kind == "pure-python" for c in self.cases):
            self.info["pure_python_passes"] = 1

    def passes_for(self, case):
        return 1 if case.kind == "pure-python" else self.passes

    def case(self, key):
        return next((c for c in self.cases if c.key == key), None)


def agreement(stems, other):
    same = sum(a == b for a, b in zip(stems, other))
    return same / len(stems) if stems else 1.0


def build_groups(settings, tokens):
    groups = []
    words_dir = BUILD / "words"
    l1b = load_l1b()
    for lang, words in tokens.items():
        vocab = list(dict.fromkeys(words))
        reference = Radikon.Radikon(lang, 0)
        vocab_stems = reference.stemWords(vocab)
        memo = dict(zip(vocab, vocab_stems))
        text_stems = [memo[w] for w in words]
        text_file, vocab_file = words_dir / f"text-{lang}.txt", words_dir / f"vocab-{lang}.txt"
        write_words(text_file, words)
        write_words(vocab_file, vocab)
        text_bytes = [w.encode() for w in words]
        vocab_bytes = [w.encode() for w in vocab]

        text = Group("text", lang, words, "radikon.stemWords")
        text.add(
            radikon_case(lang, words),
            radikon_case(lang, words, cache=0),
            radikon_case(lang, text_bytes, byte_words=True),
            radikon_case(lang, text_bytes, cache=0, byte_words=True),
            radikon_case(lang, words, loop=True),
            radikon_case(lang, words, cache=0, loop=True),
        )
        if lang == "english":
            for size in settings.sweep:
                if size not in (0, 10000):
                    text.add(radikon_case(lang, words, cache=size))
        text.add(*rust_cases(lang, words))
        # NLTK over the whole text, where Radikon's cache works as it does for users.
        text.add(*[c for c in pure_python_cases(lang, words) if c.key == "nltk.stem loop"])
        text.add(l1_case(lang, words, text_stems, text_file), l1b_case(l1b, lang, words, text_stems),
                 l2_case(words, memo))
        groups.append(text)

        voc = Group("vocab", lang, vocab, "radikon.stemWords[cache=0]")
        voc.add(
            radikon_case(lang, vocab, cache=0),
            radikon_case(lang, vocab),
            radikon_case(lang, vocab_bytes, cache=0, byte_words=True),
            radikon_case(lang, vocab, cache=0, loop=True),
        )
        rust = rust_cases(lang, vocab)
        voc.add(*rust)
        voc.add(l1_case(lang, vocab, vocab_stems, vocab_file), l1b_case(l1b, lang, vocab, vocab_stems),
                l1b_case(l1b, lang, vocab_bytes, vocab_stems, byte_words=True),
                l1b_case(l1b, lang, vocab_bytes, vocab_stems, byte_words=True, control=True))
        voc.add_pair("radikon.stemWords[cache=0]", "L1b")
        voc.add_pair("radikon.stemWords[bytes,cache=0]", "L1b[bytes]")
        voc.add_pair("L1b[bytes,control]", "L1b[bytes]")
        groups.append(voc)
        # How often each competitor's stem is libstemmer's, on distinct words.
        try:
            from py_rust_stemmers import SnowballStemmer
            voc.info["agreement"] = {"py_rust_stemmers": agreement(vocab_stems, SnowballStemmer(lang).stem_words(vocab))}
        except (ImportError, ValueError):
            voc.info["agreement"] = {}

        excerpt_words = words[: settings.excerpt]
        exc = Group("excerpt", lang, excerpt_words, "radikon.stemWords")
        exc.add(radikon_case(lang, excerpt_words))
        slow = pure_python_cases(lang, excerpt_words)
        exc.add(*slow)
        exc.add(*[c for c in rust_cases(lang, excerpt_words) if c.key == "py_rust_stemmers.stem_words"])
        excerpt_vocab = list(dict.fromkeys(excerpt_words))
        excerpt_stems = [memo[w] for w in excerpt_vocab]
        exc.info["agreement"] = {}
        for c in slow:
            if c.key.startswith("snowballstemmer"):
                import snowballstemmer
                other = snowballstemmer.stemmer(lang).stemWords(excerpt_vocab)
            else:
                from nltk.stem.snowball import SnowballStemmer as NltkStemmer
                n = NltkStemmer(lang)
                other = [n.stem(w) for w in excerpt_vocab]
            exc.info["agreement"][c.key.split(".")[0]] = agreement(excerpt_stems, other)
        groups.append(exc)

        if lang == "english":
            top = {w for w, _ in Counter(words).most_common(settings.hits_vocab)}
            stream = [w for w in words if w in top]
            stream = (stream * -(-settings.hits_tokens // max(1, len(stream))))[: settings.hits_tokens]
            stream_bytes = [w.encode() for w in stream]
            hits = Group("hits", lang, stream, "radikon.stemWords[warm]")
            hits.add(
                radikon_case(lang, stream, warm=True),
                radikon_case(lang, stream_bytes, warm=True, byte_words=True),
                radikon_case(lang, stream, loop=True, warm=True),
                l2_case(stream, memo),
                # The same word objects in every pass, as a text stemmed over
                # and over would be: a str caches its hash, so this L2 is the
                # lowest a dict lookup per word gets.
                radikon_case(lang, stream, warm=True, reuse=True),
                l2_case(stream, memo, reuse=True),
            )
            hits.add(*[c for c in rust_cases(lang, stream) if c.key == "py_rust_stemmers.stem_words"])
            hits.info["distinct"] = len(set(stream))
            groups.append(hits)
    return groups


# --------------------------------------------------------------------------
# Running


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "all": values}


def quietest_cpu(seconds=1.0):
    """The CPU, of those this process may use, that was idle longest over a
    short sample of /proc/stat; None when that cannot be read."""
    def idle():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name != "cpu":
                    out[int(name[3:])] = int(fields[3]) + int(fields[4])  # idle + iowait
        return out
    try:
        allowed = os.sched_getaffinity(0)
        before = idle()
        time.sleep(seconds)
        after = idle()
    except (OSError, AttributeError, ValueError):
        return None
    candidates = [c for c in allowed if c in before and c in after]
    if len(candidates) > 1 and 0 in candidates:
        candidates.remove(0)  # CPU 0 takes most of the interrupts
    return max(candidates, key=lambda c: (after[c] - before[c], -c)) if candidates else None


def pin(groups, cpu):
    """Run the single-threaded work on one CPU: this thread and every L1
    process. The machine is a shared virtual one whose CPUs differ in speed
    from moment to moment; on one CPU, the cases compared with each other
    meet the same conditions. Thread pools already started (py-rust-stemmers'
    workers) keep every CPU, so its parallel case stays parallel."""
    os.sched_setaffinity(0, {cpu})
    for g in groups:
        for c in g.cases:
            if hasattr(c, "server"):
                os.sched_setaffinity(c.server.proc.pid, {cpu})


def run_groups(groups, settings, cpu):
    # Everything built so far lives until the end: move it out of the
    # collector's sight once, so that collections between cases stay short.
    gc.collect()
    gc.freeze()
    for g in groups:
        # One untimed pass of each case: loads code, starts thread pools and
        # lets the allocator get the memory a pass needs from the system, so
        # that the first repetition is not charged for page faults. The
        # pure-Python stemmers take seconds per pass; a taste suffices there.
        for c in g.cases:
            c.run(c.lists(1, 2000 if c.kind == "pure-python" else None))
    if cpu is not None:
        pin(groups, cpu)
    for g in groups:
        g.calibrate(settings.rep_seconds)
    for rep in range(settings.reps):
        t0 = time.perf_counter()
        for g in groups:
            n = len(g.cases)
            for c in g.cases[rep % n:] + g.cases[: rep % n]:
                passes = g.passes_for(c)
                ns = c.run(c.lists(passes))
                c.samples.append(ns / (len(c.words) * passes))
            for (key, limit), ratios in g.pairs.items():
                ratios.append(paired_ratio(g, g.case(key), g.case(limit)))
        print(f"  repetition {rep + 1}/{settings.reps}: {time.perf_counter() - t0:.1f} s", flush=True)


def paired_ratio(g, case, limit, rounds=2):
    """time(case) / time(limit) over `rounds` of four runs straight after one
    another, in the order case, limit, limit, case, of half the group's
    passes each. Both stand at the same mean place in the four, so a machine
    that speeds up or slows down steadily over them moves neither; in the
    rotated order, other cases, seconds of them, lie between the two."""
    half = max(1, g.passes // 2)
    ns = {case.key: 0, limit.key: 0}
    for _ in range(rounds):
        for c in (case, limit, limit, case):
            ns[c.key] += c.run(c.lists(half))
    return ns[case.key] / ns[limit.key]


def group_results(g):
    ref = g.case(g.reference)
    cases = {}
    for c in g.cases:
        ratios = [a / b for a, b in zip(c.samples, ref.samples)]
        cases[c.key] = {
            "label": c.label,
            "kind": c.kind,
            "threads": c.threads,
            "ns_per_word": summary(c.samples),
            "ratio_to_reference": summary(ratios),
            **c.extra,
        }
    paired = [{"case": key, "limit": limit, "ratio": summary(ratios)} for (key, limit), ratios in g.pairs.items()]
    return {**g.info, "reference": g.reference, "cases": cases, "paired": paired}


def run_memory(settings, paths):
    # Always the whole text, in a quick run too: filling a cache takes 9999
    # distinct words, more than a quick run's share of the text holds.
    lang = "english" if "english" in paths else next(iter(paths))
    words = tokenise(paths[lang].read_text(encoding="utf-8"))
    probe = [sys.executable, str(BENCH / "memprobe.py")]
    # The words a fresh default instance has cached just before its first
    # purge: the first 9999 distinct words of the text.
    fill = list(dict.fromkeys(words))[: settings.cache_words]
    fill_file = BUILD / "words" / f"cache-fill-{lang}.txt"
    write_words(fill_file, fill)
    stream_file = BUILD / "words" / f"stream-{lang}.txt"
    write_words(stream_file, words)

    def child(*args):
        out = subprocess.run(probe + [str(a) for a in args], capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError(f"memprobe {' '.join(map(str, args))} failed:\n{out.stderr}")
        return json.loads(out.stdout)

    cache = {}
    for how in ("rss", "tracemalloc"):
        runs = [child("cache", lang, fill_file, settings.cache_instances, how) for _ in range(settings.cache_probes)]
        per = [r["bytes_per_instance"] for r in runs]
        cache[how] = {**runs[0], "bytes_per_instance": summary(per)}
    stream = child("stream", lang, stream_file, settings.stream_total, settings.stream_warmup, settings.stream_chunk)
    return {"language": lang, "cache_words": len(fill), "cache": cache, "stream": stream}


# --------------------------------------------------------------------------
# Targets


def find(results, workload, lang, key):
    return results["workloads"].get(workload, {}).get(lang, {}).get("cases", {}).get(key)


def paired(results, workload, lang, key, limit):
    """The paired ratio of `key` to `limit` (paired_ratio), with min and max."""
    group = results["workloads"].get(workload, {}).get(lang, {})
    return next((p["ratio"] for p in group.get("paired", []) if (p["case"], p["limit"]) == (key, limit)), None)


def ratio(results, workload, lang, num, den):
    """Median over repetitions of time(num) / time(den), with min and max."""
    a, b = find(results, workload, lang, num), find(results, workload, lang, den)
    if a is None or b is None:
        return None
    r = [x / y for x, y in zip(a["ns_per_word"]["all"], b["ns_per_word"]["all"])]
    return summary(r)


def target(tid, goal, entries, unit="×", note=None):
    """entries: [(what, summary or None, test)]. Met when every measured
    median passes its test; None (not measured) when nothing was."""
    rows = [{"what": what, "median": r["median"], "min": r["min"], "max": r["max"], "met": bool(test(r["median"]))}
            for what, r, test in entries if r is not None]
    met = all(row["met"] for row in rows) if rows else None
    return {"id": tid, "goal": goal, "met": met, "rows": rows, "unit": unit, "note": note}


def evaluate_targets(results):
    langs = list(results["workloads"].get("text", {}))
    at_most = lambda limit: lambda m: m <= limit  # noqa: E731
    at_least = lambda limit: lambda m: m >= limit  # noqa: E731
    controls = [r["median"] for lang in langs
                if (r := paired(results, "vocab", lang, "L1b[bytes,control]", "L1b[bytes]")) is not None]
    control = (f"; L1b[bytes] against a second handle of itself, paired the same way, lands at "
               f"{min(controls):.2f}–{max(controls):.2f} × over the languages" if controls else "")
    targets = [
        target("P1", "unique vocabulary, cache off, stemWords: at most 1.0 × L1b per word, str and bytes words",
               [entry for lang in langs for entry in (
                   (f"{lang}, str", paired(results, "vocab", lang, "radikon.stemWords[cache=0]", "L1b"), at_most(1.0)),
                   (f"{lang}, bytes", paired(results, "vocab", lang, "radikon.stemWords[bytes,cache=0]", "L1b[bytes]"),
                    at_most(1.0)))],
               note="each ratio from runs of the two paired straight after one another (Radikon, L1b, L1b, "
                    "Radikon) in every repetition; the tables below time them in the rotated order" + control),
        target("P2", "English running text, default cache, stemWords: at least 3 × py-rust-stemmers stem_words "
                     "and at least 1.5 × its stem_words_parallel (multi-threaded)",
               [("py-rust-stemmers stem_words / Radikon (≥ 3)",
                 ratio(results, "text", "english", "py_rust_stemmers.stem_words", "radikon.stemWords"), at_least(3.0)),
                ("py-rust-stemmers stem_words_parallel, multi-threaded / Radikon (≥ 1.5)",
                 ratio(results, "text", "english", "py_rust_stemmers.stem_words_parallel", "radikon.stemWords"),
                 at_least(1.5))]),
        target("P3", "a stream where every word hits the cache: at most 0.5 × L2 per word with fresh word objects, "
                     "at most 0.8 × L2 when the same word objects repeat",
               [("English, 1000 most frequent words, warm instance, stemWords / L2 (≤ 0.5)",
                 ratio(results, "hits", "english", "radikon.stemWords[warm]", "L2"), at_most(0.5)),
                ("the same with the same word objects in every pass, hashes cached (≤ 0.8)",
                 ratio(results, "hits", "english", "radikon.stemWords[warm,reused]", "L2[reused]"), at_most(0.8))]),
        target("P4", "running text in every corpus language, default cache: at least 50 × snowballstemmer "
                     "(first 30,000 words) and NLTK (whole text)",
               [entry for lang in langs for entry in (
                   (f"{lang}: snowballstemmer / Radikon, excerpt",
                    ratio(results, "excerpt", lang, "snowballstemmer.stemWords", "radikon.stemWords"), at_least(50)),
                   (f"{lang}: NLTK / Radikon, whole text",
                    ratio(results, "text", lang, "nltk.stem loop", "radikon.stemWords"), at_least(50)))]),
    ]
    targets.append(target("P6", "`radikon stem -l english` on the English corpus text, one process: at least 2 × as "
                                "fast as `tr -cs '[:alpha:]' '\\n' | tr A-Z a-z | stemwords -l english`, whole runs",
                          command_line.target_entries(results.get("command_line"))))
    mem = results.get("memory")
    if mem:
        full = mem["cache_words"] >= 9999
        per = max(mem["cache"][how]["bytes_per_instance"]["median"] for how in ("rss", "tracemalloc"))
        stream = mem["stream"]
        growth = {"median": stream["growth"] / MB, "min": None, "max": None}
        p5 = target("P5", "a full default cache at most 3 MB per instance; RSS growth under 1 MB over a 10^7-word stream",
                    [(f"full default cache ({mem['cache_words']} distinct words), per instance, larger of RSS and "
                      "tracemalloc (MB)", {"median": per / MB, "min": None, "max": None}, at_most(3.0)),
                     (f"RSS growth over {stream['words']:,} words, after {stream['warmup_words']:,} words of warm-up (MB)",
                      growth, lambda m: m < 1.0)],
                    unit="MB",
                    note=None if full else f"only {mem['cache_words']} distinct words available, so the cache is not full")
        if not full:
            p5["met"] = None
        targets.append(p5)
    return targets


# --------------------------------------------------------------------------


def atomic_write(path, data):
    tmp = path.with_name(path.name + ".tmp")
    if isinstance(data, bytes):
        tmp.write_bytes(data)
    else:
        tmp.write_text(data, encoding="utf-8")
    tmp.replace(path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer repetitions and words (a smoke run, under a minute)")
    ap.add_argument("--reps", type=int, help="repetitions per case (default 7, quick 3)")
    ap.add_argument("--languages", help="comma-separated corpus languages (default: all)")
    ap.add_argument("--corpus", default=str(CORPUS), help="folder of LANGUAGE.txt files (default: %(default)s)")
    ap.add_argument("--no-memory", action="store_true", help="skip the memory probes")
    ap.add_argument("--no-command-line", action="store_true",
                    help="skip the radikon command against the C pipeline, and the word splitter")
    ap.add_argument("--cpu", default="auto",
                    help="CPU for the single-threaded work: a number, 'auto' (the quietest at start) or 'none'")
    ap.add_argument("--output", help="basename in bench/results (default: latest, quick with --quick)")
    args = ap.parse_args(argv)
    settings = Settings(args.quick, args.reps)
    started = time.perf_counter()

    refuse_libstemmer_bindings()
    env = environment()
    load_start = os.getloadavg()
    bench_programs()
    source, tokens, paths = load_corpus(settings, Path(args.corpus), args.languages.split(",") if args.languages else None)
    print(f"bench: corpus {source}; languages {', '.join(tokens)}; {settings.reps} repetitions"
          + (" (quick run)" if settings.quick else ""))

    groups = build_groups(settings, tokens)
    # The command-line runs get every CPU back: a pipeline, and -j 0, are parallel by nature.
    allowed = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
    try:
        print(f"bench: {sum(len(g.cases) for g in groups)} cases in {len(groups)} workloads")
        cpu = None if args.cpu == "none" else quietest_cpu() if args.cpu == "auto" else int(args.cpu)
        if cpu is not None and not hasattr(os, "sched_setaffinity"):
            cpu = None
        print(f"bench: single-threaded work on CPU {cpu}" if cpu is not None else "bench: not pinned to a CPU")
        run_groups(groups, settings, cpu)
    finally:
        for g in groups:
            for c in g.cases:
                if hasattr(c, "server"):
                    c.server.close()

    results = {
        "environment": {**env, "load_average_start": load_start, "load_average_end": os.getloadavg()},
        "settings": {"quick": settings.quick, "reps": settings.reps, "corpus": source, "cpu": cpu,
                     "excerpt_words": settings.excerpt, "rep_seconds": settings.rep_seconds},
        "workloads": {},
    }
    for g in groups:
        results["workloads"].setdefault(g.workload, {})[g.lang] = group_results(g)
    if not args.no_memory:
        print("bench: memory probes", flush=True)
        results["memory"] = run_memory(settings, paths)
    if not args.no_command_line:
        print("bench: the radikon command and the C pipeline; the word splitter", flush=True)
        if allowed is not None:
            os.sched_setaffinity(0, allowed)
        results["command_line"] = command_line.run(Path(args.corpus), settings.reps, BUILD)
    results["targets"] = evaluate_targets(results)
    results["settings"]["seconds"] = round(time.perf_counter() - started, 1)

    RESULTS.mkdir(parents=True, exist_ok=True)
    name = args.output or ("quick" if settings.quick else "latest")
    atomic_write(RESULTS / f"{name}.json", json.dumps(results, indent=1, ensure_ascii=False) + "\n")
    plots = report.write(results, RESULTS, name, atomic_write)
    print(report.text(results))
    print(f"bench: wrote bench/results/{name}.json, .md" + "".join(f", {p}" for p in plots)
          + f" in {results['settings']['seconds']} s")


if __name__ == "__main__":
    main()
