"""The type stubs that ship with the modules: they agree with the runtime
modules (mypy's stubtest), mypy finds them after a normal install, their types
are precise enough to tell a str word from a bytes word, to give each
library's column back as its own kind and to refuse misuse, and the examples
of the README and the docs pass mypy --strict, as does code using
radikon_build and radikon_text.

Each check runs mypy in a subprocess from an empty directory, so that only
what is installed in this environment counts, not the checkout.
"""

import importlib.metadata
import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from doc_blocks import python_blocks

pytest.importorskip("mypy", reason="mypy is not installed; the 'test' extra brings it")

# Every line marked "# E: code" must draw exactly that mypy error, and no
# other line any. assert_type fails on Any as well, so it also shows that the
# stub, not a fallback, was used.
PRECISION_CHECKS = """\
from collections.abc import Iterator
from typing import Literal, assert_type

import Radikon
import radikon_build

stemmer = Radikon.Radikon("english", maxCacheSize=100)
assert_type(stemmer.stemWord("cats"), str)
assert_type(stemmer.stemWord(b"cats"), bytes)
assert_type(stemmer.stemWords(["cats", "ponies"]), list[str])
assert_type(stemmer.stemWords(iter([b"cats"])), list[bytes])
mixed: list[str | bytes] = ["cats", b"ponies"]
assert_type(stemmer.stemWords(mixed), list[str | bytes])
words: Iterator[str] = (w for w in "a b".split())
assert_type(stemmer.stemWords(words), list[str])
assert_type(stemmer.maxCacheSize, int)
stemmer.maxCacheSize = 0
assert_type(Radikon.algorithms(), list[str])
assert_type(Radikon.version(), str)
wrong: bytes = stemmer.stemWord("cats")  # E: assignment
stemmer.stemWord(42)  # E: call-overload
stemmer.stemWords(5)  # E: call-overload
stemmer.stemWords(["cats", 1])  # E: list-item
stemmer.maxCacheSize = "big"  # E: assignment
Radikon.Radikon()  # E: call-arg
Radikon.Radikon("english", "big")  # E: arg-type
Radikon.version("x")  # E: call-arg
stemmer.stem("cats")  # E: attr-defined
snowball = radikon_build.snowball()
assert_type(snowball, radikon_build.Snowball)
assert_type(snowball.version, str | None)
assert_type(snowball.sha256, str | None)
assert_type(snowball.mode, Literal["bundled", "system"])
assert_type(snowball.compiled_in, bool)
assert_type(snowball.describe(), str)
snowball.version = "3.1.1"  # E: misc
radikon_build.snowball("english")  # E: call-arg
"""

# stem_column gives each library's column back as its own kind, where that
# library is typed (pyarrow is not: its columns come back as StemmedColumn).
# Checked where pandas-stubs, polars and duckdb are installed.
COLUMN_CHECKS = """\
from typing import assert_type

import duckdb
import pandas as pd
import polars as pl

from radikon_text import StemmedColumn, StemmingAnalyzer, stem_column, words

assert_type(stem_column(["a", None]), StemmedColumn)
assert_type(stem_column(("a",), "french", output="stems", lower=False, threads=2), StemmedColumn)
assert_type(stem_column(pd.Series(["a"])), "pd.Series[str]")
assert_type(stem_column(pd.Series(["a"]), output="stems"), "pd.Series[list[str]]")
assert_type(stem_column(pl.Series(["a"])), pl.Series)
assert_type(stem_column(pl.Series(["a"]), output="stems"), pl.Series)
relation = duckdb.sql("SELECT 'a'")
assert relation is not None
assert_type(stem_column(relation), StemmedColumn)
assert_type(words("a b"), list[str])
assert_type(StemmingAnalyzer("english")("a b"), list[str])
numbers = [1, 2]
stem_column(numbers)  # E: arg-type
stem_column(["a"], output="words")  # E: call-overload
stem_column(["a"], "english", "text")  # E: call-overload
stem_column(["a"], threads="2")  # E: call-overload
"""
COLUMN_LIBRARIES = ["pandas-stubs", "polars", "duckdb"]

# The modules of the companion package _radikon that user code and the
# docs' recipes stand on (build_info behind radikon_build); the command
# line's modules are not annotated.
TYPED_COMPANION_MODULES = ["analyzer.py", "picklable.py", "words.py", "_words.pyi", "build_info.py"]

ERROR = re.compile(r"^(?P<file>[^:]+\.pyi?):(?P<line>\d+): error: .*\[(?P<code>[\w-]+)\]$")


def column_libraries_installed():
    try:
        return all(importlib.metadata.version(name) for name in COLUMN_LIBRARIES)
    except importlib.metadata.PackageNotFoundError:
        return False


def run_in(directory, *args):
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # Under the sanitizers mypy's own process is not leak-checked: LeakSanitizer's tracer
        # has crashed at its exit (signal 11) after a clean run, and these checks are of types.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return subprocess.run(
        [sys.executable, "-m", *args], cwd=directory, capture_output=True, text=True,
        timeout=300, env=env,
    )


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """One mypy --strict run over the precision checks and every Python block
    of the docs; returns {file name: {(line, error code), ...}} and the output."""
    work = tmp_path_factory.mktemp("mypy")
    (work / "precision.py").write_text(PRECISION_CHECKS)
    files = ["precision.py"]
    if column_libraries_installed():
        (work / "columns.py").write_text(COLUMN_CHECKS)
        files.append("columns.py")
    for block in python_blocks():
        if block.missing_modules():
            continue
        name = f"{block.module_name}.py"
        (work / name).write_text(block.source(), encoding="utf-8")
        files.append(name)
    # The companion package's typed modules, as installed.
    installed = Path(importlib.util.find_spec("_radikon").origin).parent
    (work / "_radikon").mkdir()
    (work / "_radikon" / "__init__.py").write_text("")
    for name in TYPED_COMPANION_MODULES:
        shutil.copy(installed / name, work / "_radikon" / name)
        files.append(f"_radikon/{name}")
    # The public package, as installed (not the native engine's binary). Its
    # overloads name pandas' and polars' types: without them it is left to mypy
    # as installed code, whose errors it does not report.
    if column_libraries_installed():
        public = Path(importlib.util.find_spec("radikon_text").origin).parent
        shutil.copytree(public, work / "radikon_text", ignore=lambda _, names: [
            n for n in names if not n.endswith((".py", ".pyi", "py.typed"))])
        files += sorted(str(p.relative_to(work)) for p in (work / "radikon_text").glob("*.py*"))
    # "--config-file=" keeps any user or project configuration out.
    proc = run_in(work, "mypy", "--config-file=", "--strict", "--no-pretty",
                  "--show-error-codes", "--no-color-output", "--cache-dir", "cache", *files)
    errors = {name: set() for name in files}
    for line in proc.stdout.splitlines():
        if match := ERROR.match(line):
            errors[match["file"]].add((int(match["line"]), match["code"]))
    assert proc.returncode in (0, 1) and "error:" not in proc.stderr, proc.stdout + proc.stderr
    return errors, proc.stdout


@pytest.mark.parametrize("module", ["Radikon", "radikon_text._columns"])
def test_stub_matches_runtime_module(tmp_path, module):
    proc = run_in(tmp_path, "mypy.stubtest", module)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def marked_errors(checks):
    """The (line, error code) pairs that the "# E: code" marks of checks ask for."""
    return {(number, line.split("# E: ")[1])
            for number, line in enumerate(checks.splitlines(), 1) if "# E: " in line}


def test_stub_types_are_precise(mypy_errors):
    errors, output = mypy_errors
    assert errors["precision.py"] == marked_errors(PRECISION_CHECKS), output


def test_column_types_are_those_of_the_callers_library(mypy_errors):
    if not column_libraries_installed():
        pytest.skip(f"needs {', '.join(COLUMN_LIBRARIES)}; the 'test' extra brings them")
    errors, output = mypy_errors
    assert errors["columns.py"] == marked_errors(COLUMN_CHECKS), output


def test_doc_examples_pass_mypy_strict(mypy_errors):
    errors, output = mypy_errors
    examples = {f"{b.module_name}.py" for b in python_blocks()}
    failing = {name: found for name, found in errors.items() if name in examples and found}
    assert not failing, "\n".join(l for l in output.splitlines() if l.split(":")[0] in examples)


def test_typed_companion_modules_pass_mypy_strict(mypy_errors):
    errors, output = mypy_errors
    failing = {name: found for name, found in errors.items()
               if name.startswith(("_radikon/", "radikon_text/")) and found}
    assert not failing, "\n".join(l for l in output.splitlines()
                                  if l.startswith(("_radikon/", "radikon_text/")))
