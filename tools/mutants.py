#!/usr/bin/env python3
"""Mutation testing of the C++ core, src/Radikon/ (make mutants).

Each mutant is the module with one small change, of the kind a slip of the
hand makes: a comparison or a boundary flipped (< and <=, == and !=), && and
|| swapped, a ! dropped, + and - or ++ and -- swapped, a number off by one, a
check dropped (the condition of an if made false) or a statement dropped. For
each, only the translation units that the change touches are recompiled
(without link-time optimisation, into a build tree of the worker's own) and
relinked with the unchanged objects; then the fast tests run against it,
stopping at the first failure, the tests of the changed file first.

A mutant is killed when a test fails (or the run crashes or hangs), survives
when every test passes, and is stillborn when it does not compile. A survivor
is a gap in the tests, or one of the kinds listed, one a line with the
reason, in tools/mutants-equivalent.txt: equivalent, when it behaves exactly
as the original (a check that only saves time, say); untestable, when only a
condition the tests cannot bring about tells it apart (another interpreter
version, exhausted memory); slow, when only a slow check (pytest -m slow,
left out here) kills it; sanitizer, when only the sanitizer build (make
asan, a debug build: assertions on) sees what it does, such as a read of
freed memory that returns the old bytes; or free-threaded, when the line is
compiled only for a free-threaded interpreter, which the mutants here are not
built for, and the checks on 3.13t (make test-free-threaded) kill it. A mutant is named there by its ID, a hash of its
file, its line's text and the change, so entries outlive edits elsewhere in
the file.

    tools/mutants.py [--jobs N] [--files NAME ...] [--only ID ...] [--list]

Writes build/mutants/report.txt (every mutant and its fate) and prints the
survivors and the score; exits 1 when a mutant that is not listed as
equivalent survives.
"""

import argparse
import concurrent.futures
import dataclasses
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SOURCES = ROOT / "src" / "Radikon"
WORK = ROOT / "build" / "mutants"
EQUIVALENT = ROOT / "tools" / "mutants-equivalent.txt"

# The tests most relevant to each file run first; every other fast test follows.
RELEVANT_TESTS = {
    "binder": ["test_binding.py"],
    "constants": ["test_startup.py", "test_functions.py"],
    "functions": ["test_functions.py"],
    "module": ["test_startup.py"],
    "pyref": ["test_lifecycle.py", "reliability/test_cache_model.py"],
    "stem_cache": ["reliability/test_cache_model.py", "test_cache.py", "test_stem_word.py"],
    "stemmer": ["test_lifecycle.py", "test_cache.py"],
    "stemmer_api": ["test_columns_native.py"],
    "stemmer_batch": ["test_stem_words.py"],
    "stemmer_cache": ["test_cache.py", "test_stem_word.py", "reliability/test_cache_model.py"],
    "stemmer_type": ["test_lifecycle.py"],
    "utf8": ["test_text_conversion.py", "test_stem_word.py", "test_conformance.py"],
}
# Tests of the packaging, not of the module's behaviour: the wheel test builds
# the package from the tree, the others read files or run the type checker.
UNRELATED_TESTS = {"test_wheel.py", "test_typing.py", "test_build_options.py"}

LTO_FLAGS = re.compile(r"-flto(=.*)?$|-fno-fat-lto-objects$")


# --- the mutants -------------------------------------------------------------


@dataclasses.dataclass
class Mutant:
    file: str  # name in src/Radikon/
    line: int  # 1-based, of the first line changed
    operator: str
    original: str  # the changed lines, as they were
    mutated: str  # and as the mutant has them
    ident: str = ""
    status: str = ""  # killed, survived, stillborn, or the kind it is listed as
    detail: str = ""  # the first failing test, or why it is listed

    def describe(self):
        before = " ".join(self.original.split())
        after = " ".join(self.mutated.split()) or "(dropped)"
        return f"{self.file}:{self.line} [{self.operator}] {before}  =>  {after}"


def code_mask(line, in_comment):
    """Which characters of ``line`` are code (not comment, string or char
    literal); and whether a /* comment is still open at its end."""
    mask = [False] * len(line)
    index = 0
    while index < len(line):
        if in_comment:
            end = line.find("*/", index)
            if end < 0:
                return mask, True
            index, in_comment = end + 2, False
            continue
        char = line[index]
        if line.startswith("//", index):
            break
        if line.startswith("/*", index):
            in_comment = True
            index += 2
            continue
        if char in "\"'":
            end = index + 1
            while end < len(line) and line[end] != char:
                end += 2 if line[end] == "\\" else 1
            index = end + 1
            continue
        mask[index] = True
        index += 1
    return mask, in_comment


# Binary operators are written with a space either side, which tells them from
# template brackets, pointers and references.
SWAPS = [
    ("comparison", re.compile(r"(?<= )(<=|>=|<|>|==|!=)(?= )"),
     {"<": ["<="], "<=": ["<"], ">": [">="], ">=": [">"], "==": ["!="], "!=": ["=="]}),
    ("logic", re.compile(r"(?<= )(&&|\|\|)(?= )"), {"&&": ["||"], "||": ["&&"]}),
    ("arithmetic", re.compile(r"(?<= )([+-])(?= )"), {"+": ["-"], "-": ["+"]}),
    ("increment", re.compile(r"(\+\+|--)"), {"++": ["--"], "--": ["++"]}),
    ("negation", re.compile(r"!(?=[\w(*])"), {"!": [""]}),
    ("constant", re.compile(r"(?<![\w.])(\d+)(\.\d+)?(?![\w.])"), None),
]


def constant_changes(match, code):
    """A number one up and one down. A negative one (-1, the failure status,
    which callers test by its sign alone) only moves toward zero."""
    number, fraction = int(match.group(1)), match.group(2) or ""
    negative = code[:match.start()].endswith("-")
    changes = [] if negative else [f"{number + 1}{fraction}"]
    if number > 0:
        changes.append(f"{number - 1}{fraction}")
    return changes


IF_CONDITION = re.compile(r"\bif \(")
# Lines that declare rather than do: dropping them only breaks the build.
# (And the first line of a for, or a closing brace, is no statement of its own.)
DECLARATION = re.compile(r"(?:const|constexpr|static|auto|extern|using|typedef|return|for|while|"
                         r"if|else)\b|[}]|.*= (?:default|delete);$"
                         r"|[\w:<>*&, ]+\s[*&]*\w+(?:\[\w*\])?(?: = .*| ?\{.*\}|\(.*\))?;$")


def matching_paren(text, open_index):
    depth = 0
    for index in range(open_index, len(text)):
        depth += {"(": 1, ")": -1}.get(text[index], 0)
        if depth == 0:
            return index
    return -1


def mutants_of(name):
    lines = (SOURCES / name).read_text().splitlines(keepends=True)
    masks, in_comment = [], False
    for line in lines:
        mask, in_comment = code_mask(line, in_comment)
        masks.append(mask)
    found = []

    def add(number, operator, original, mutated):
        found.append(Mutant(name, number + 1, operator, original, mutated))

    previous_code = ";"
    for number, (line, mask) in enumerate(zip(lines, masks)):
        code = "".join(c if m else " " for c, m in zip(line, mask))
        stripped = code.strip()
        if line.lstrip().startswith("#") or not stripped:
            continue
        for operator, pattern, table in SWAPS:
            for match in pattern.finditer(code):
                changes = constant_changes(match, code) if table is None else table[match.group(0)]
                for change in changes:
                    add(number, operator, line,
                        line[:match.start()] + change + line[match.end():])
        # A dropped check: the condition of an if (spread over a few lines at most) made false.
        for match in IF_CONDITION.finditer(code):
            if "constexpr" in code[:match.start()]:
                continue
            text = "".join(lines[number:number + 6])
            start = match.end() - 1
            end = matching_paren(text, start)
            if end > start:
                span = "".join(lines[number:number + text[:end].count("\n") + 1])
                add(number, "check", span, span[:start + 1] + "false" + span[end:])
        # A dropped statement: one that starts and ends on this line.
        if (stripped.endswith(";") and previous_code[-1] in ";{}:"
                and not DECLARATION.match(stripped)):
            add(number, "statement", line, "")
        previous_code = stripped
    counts = {}
    for mutant in found:
        key = (mutant.original, mutant.mutated)
        counts[key] = counts.get(key, 0) + 1
        digest = hashlib.sha1(
            f"{mutant.file}\0{mutant.original}\0{mutant.mutated}\0{counts[key]}".encode())
        mutant.ident = digest.hexdigest()[:10]
    return found


# --- building ----------------------------------------------------------------


class Build:
    """The module's compile and link commands, as CMake configures them,
    without link-time optimisation; the unchanged objects, compiled once."""

    def __init__(self):
        cmake_dir = WORK / "cmake"
        subprocess.run(
            ["cmake", "-G", "Unix Makefiles", "-S", ROOT, "-B", cmake_dir,
             "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}",
             "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"],
            check=True, capture_output=True,
        )
        self.cmake_dir = cmake_dir
        self.compile = {}  # translation unit -> its command, with {source} and {object}
        for entry in json.loads((cmake_dir / "compile_commands.json").read_text()):
            if Path(entry["file"]).resolve().parent != SOURCES.resolve():
                continue  # the other extension (_radikon._words) is not mutated here
            args = [a for a in shlex.split(entry["command"]) if not LTO_FLAGS.match(a)]
            args[args.index("-o") + 1] = "{object}"
            args[args.index("-c") + 1] = "{source}"
            self.compile[Path(entry["file"]).name] = args
        link = [a for a in shlex.split((cmake_dir / "CMakeFiles" / "Radikon.dir" /
                                        "link.txt").read_text()) if not LTO_FLAGS.match(a)]
        self.library_name = Path(link[link.index("-o") + 1]).name
        self.link = link
        self.units = sorted(self.compile)
        self.includes = {name: set(re.findall(r'^#include "([^"]+)"',
                                              (SOURCES / name).read_text(), re.M))
                         for name in os.listdir(SOURCES)}
        self.base = Tree(WORK / "base", self)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            failures = [unit for unit, ok in zip(self.units, pool.map(self.base.compile, self.units))
                        if not ok]
        if failures:
            raise SystemExit(f"mutants: the unchanged sources do not compile: {failures}")

    def affected_units(self, name):
        """The translation units that include ``name``, directly or not."""
        def reaches(source, seen):
            return name == source or any(
                header not in seen and reaches(header, seen | {header})
                for header in self.includes.get(source, ()))
        return [unit for unit in self.units if reaches(unit, {unit})]


class Tree:
    """A copy of src/Radikon/ with objects and a linked module of its own."""

    def __init__(self, directory, build):
        self.build = build
        self.sources = directory / "src" / "Radikon"
        self.objects = directory / "obj"
        self.library = directory / "lib"
        shutil.rmtree(directory, ignore_errors=True)
        shutil.copytree(SOURCES, self.sources)
        self.objects.mkdir(parents=True)
        self.library.mkdir()

    def compile(self, unit):
        args = [a.replace("{source}", str(self.sources / unit))
                 .replace("{object}", str(self.objects / f"{unit}.o"))
                for a in self.build.compile[unit]]
        return subprocess.run(args, cwd=self.build.cmake_dir, capture_output=True).returncode == 0

    def link_with(self, changed):
        args, objects = [], iter(self.build.units)
        for arg in self.build.link:
            if arg.endswith(".o"):
                unit = next(objects)
                owner = self if unit in changed else self.build.base
                arg = str(owner.objects / f"{unit}.o")
            args.append(arg)
        args[args.index("-o") + 1] = str(self.library / self.build.library_name)
        return subprocess.run(args, cwd=self.build.cmake_dir, capture_output=True).returncode == 0


# --- testing -----------------------------------------------------------------


def test_order(name):
    stem = name.split(".")[0]
    first = [f"tests/{t}" for t in RELEVANT_TESTS.get(stem, [])]
    rest = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "tests").rglob("test_*.py")
                  if p.name not in UNRELATED_TESTS)
    return first + [t for t in rest if t not in first]


def run_tests(library_dir, tests, timeout):
    """None when every test passes, else what failed first."""
    env = dict(os.environ, PYTHONPATH=str(library_dir), PYTHONDONTWRITEBYTECODE="1")
    try:
        proc = subprocess.run(
            [sys.executable, "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider", *tests],
            cwd=ROOT, env=env, capture_output=True, text=True, timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        return f"timed out after {timeout:.0f} s"
    if proc.returncode == 0:
        return None
    if proc.returncode < 0:
        return f"the test run was killed by signal {-proc.returncode}"
    failed = re.search(r"^(?:FAILED|ERROR) (\S+)", proc.stdout, re.M)
    return failed.group(1) if failed else f"pytest exit status {proc.returncode}"


class Worker:
    def __init__(self, index, build):
        self.tree = Tree(WORK / f"worker-{index}", build)
        self.build = build

    def try_mutant(self, mutant, timeout):
        path = self.tree.sources / mutant.file
        original = (SOURCES / mutant.file).read_text()
        lines = original.splitlines(keepends=True)
        count = mutant.original.count("\n") or 1
        lines[mutant.line - 1:mutant.line - 1 + count] = [mutant.mutated]
        path.write_text("".join(lines))
        try:
            changed = self.build.affected_units(mutant.file)
            if not all(self.tree.compile(unit) for unit in changed) or not self.tree.link_with(changed):
                return "stillborn", "does not compile"
            failure = run_tests(self.tree.library, test_order(mutant.file), timeout)
            return ("survived", "") if failure is None else ("killed", failure)
        finally:
            path.write_text(original)
            for unit in self.build.affected_units(mutant.file):
                (self.tree.objects / f"{unit}.o").unlink(missing_ok=True)


LISTED_KINDS = ("equivalent", "untestable", "slow", "sanitizer", "free-threaded")


def read_listed():
    """{ID: (kind, reason)} from tools/mutants-equivalent.txt."""
    listed = {}
    for number, line in enumerate(EQUIVALENT.read_text().splitlines(), 1):
        if line.strip() and not line.startswith("#"):
            fields = [field.strip() for field in line.split(" | ")]  # MUTANT may hold " | "
            if len(fields) < 4 or fields[1] not in LISTED_KINDS:
                raise SystemExit(f"{EQUIVALENT}:{number}: not ID | KIND | MUTANT | REASON")
            listed[fields[0]] = (fields[1], fields[-1])
    return listed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=6, help="mutants tried at once (default 6)")
    parser.add_argument("--files", nargs="*", help="only these files of src/Radikon/")
    parser.add_argument("--only", nargs="*", help="only the mutants with these IDs")
    parser.add_argument("--list", action="store_true", help="list the mutants and stop")
    args = parser.parse_args()

    names = args.files or sorted(p.name for p in SOURCES.iterdir() if p.suffix in (".cpp", ".hpp"))
    mutants = [m for name in names for m in mutants_of(name)]
    if args.only:
        mutants = [m for m in mutants if m.ident in args.only]
    listed = read_listed()
    if args.list:
        for mutant in mutants:
            print(mutant.ident, mutant.describe())
        return 0

    started = time.monotonic()
    WORK.mkdir(parents=True, exist_ok=True)
    build = Build()
    baseline_started = time.monotonic()
    if not build.base.link_with(set()):
        raise SystemExit("mutants: the unchanged module does not link")
    failure = run_tests(build.base.library, test_order(""), timeout=1800)
    if failure is not None:
        raise SystemExit(f"mutants: the unchanged module fails the tests: {failure}")
    timeout = max(60.0, 2.5 * (time.monotonic() - baseline_started))
    print(f"mutants: {len(mutants)} mutants of {len(names)} files; the fast tests take "
          f"{time.monotonic() - baseline_started:.0f} s on the unchanged module", flush=True)

    workers = [Worker(index, build) for index in range(args.jobs)]
    free = list(workers)
    lock = threading.Lock()
    done = 0

    def attempt(mutant):
        nonlocal done
        with lock:
            worker = free.pop()
        try:
            mutant.status, mutant.detail = worker.try_mutant(mutant, timeout)
        finally:
            with lock:
                free.append(worker)
                done += 1
                if mutant.status == "survived" and mutant.ident in listed:
                    mutant.status, mutant.detail = listed[mutant.ident]
                print(f"[{done}/{len(mutants)}] {mutant.status:10} {mutant.ident} "
                      f"{mutant.describe()}" + (f"  ({mutant.detail})" if mutant.detail else ""),
                      flush=True)

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        list(pool.map(attempt, mutants))

    elapsed = time.monotonic() - started
    statuses = ("killed", "survived", *LISTED_KINDS, "stillborn")
    by_status = {status: [m for m in mutants if m.status == status] for status in statuses}
    stale = [] if args.files or args.only else sorted(set(listed) - {m.ident for m in mutants})
    wrongly_listed = [m for m in mutants if m.ident in listed and m.status == "killed"]
    # A mutant that only another build kills is killed all the same.
    killed = sum(len(by_status[s]) for s in ("killed", "sanitizer", "free-threaded"))
    not_equivalent = killed + sum(len(by_status[s]) for s in ("survived", "untestable", "slow"))
    summary = (
        f"{len(mutants)} mutants in {elapsed / 60:.1f} min ({args.jobs} jobs): "
        + ", ".join(f"{len(by_status[status])} {status}" for status in statuses)
        + f"; score {100.0 * killed / max(not_equivalent, 1):.1f} % "
        f"({killed} of the {not_equivalent} that are not equivalent killed)"
    )
    with open(WORK / "report.txt", "w") as report:
        for mutant in mutants:
            report.write(f"{mutant.status:10} {mutant.ident} {mutant.describe()}"
                         + (f"  ({mutant.detail})" if mutant.detail else "") + "\n")
        report.write(summary + "\n")
    for mutant in by_status["survived"]:
        print(f"SURVIVED {mutant.ident} {mutant.describe()}")
    for mutant in wrongly_listed:
        print(f"KILLED, yet listed in {EQUIVALENT.name}: {mutant.ident} {mutant.describe()}")
    for ident in stale:
        print(f"listed in {EQUIVALENT.name}, but no such mutant: {ident}")
    print(f"mutants: {summary}; report in {(WORK / 'report.txt').relative_to(ROOT)}")
    return 1 if by_status["survived"] else 0


if __name__ == "__main__":
    sys.exit(main())
