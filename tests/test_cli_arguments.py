"""The command line, read by the plain reader or by argparse: the same
answers from both wherever the plain one answers, and a start-up that
leaves argparse and re unimported."""

import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from _radikon.arguments import read_plain
from _radikon.parser import build_parser

RADIKON = Path(sys.executable).with_name("radikon")

# Every option in full and abbreviated, values good and bad, files that look
# like options, and the separators argparse treats specially.
TOKENS = [
    "-l", "--language", "--lang", "--language=en", "--language=", "-len", "-l=en", "en", "english",
    "-o", "--output", "--output=out.txt", "--output=-x", "out.txt",
    "--pairs", "--inline", "--pairs=1", "--lower", "--no-lower", "--no-lower=1",
    "--cache-size", "--cache-size=5", "--cache", "5", "0", "-1", "2147483648", "lots",
    "--bytes-errors", "--bytes-errors=replace", "strict", "replace", "ignore",
    "-j", "--jobs", "-j4", "--jobs=0", "1025",
    "--stats", "--no-progress", "--progress", "-h", "--help", "--version",
    "-", "--", "", "a.txt", "b c.txt", "-x", "-5", "-l en", "stem", "algorithms",
]
# Options with good values, drawn more often, so that many lines are plain ones.
PIECES = [[token] for token in TOKENS] + 6 * [
    ["-l", "en"], ["--language", "english"], ["-o", "out.txt"], ["-o", "-"], ["--cache-size", "5"],
    ["-j", "2"], ["--bytes-errors", "replace"], ["--pairs"], ["--no-lower"], ["a.txt"], ["-"],
]


def argparse_reading(argv):
    """vars() of argparse's Namespace, or None where it refuses the line."""
    try:
        return vars(build_parser().parse_args(argv))
    except SystemExit:
        return None


@pytest.fixture(autouse=True)
def no_argparse_messages(capsys):
    yield
    capsys.readouterr()  # argparse's errors for the refused lines


@settings(max_examples=1500, deadline=None)
@given(st.sampled_from(["stem"] * 6 + ["algorithms", "lemmatise", "-l"]),
       st.lists(st.sampled_from(PIECES), max_size=6))
def test_plain_reader_agrees_with_argparse(command, pieces):
    argv = [command, *(token for piece in pieces for token in piece)]
    plain = read_plain(argv)
    if plain is not None:
        assert vars(plain) == argparse_reading(argv), argv


@pytest.mark.parametrize("argv", [
    ["stem", "-l", "english"],
    ["stem", "-l", "en", "a.txt", "-", "b.txt"],
    ["stem", "a.txt", "b.txt", "--language", "en", "-o", "-"],
    ["stem", "--language=en", "--output=out.txt", "--pairs", "--no-lower", "--cache-size", "0",
     "--bytes-errors", "replace", "-j", "0", "--stats", "--no-progress"],
    ["stem", "-l", "en", "--inline", "--inline", "--lower", "--jobs=3"],
    ["algorithms"],
])
def test_plain_lines_skip_argparse(argv):
    plain = read_plain(argv)
    assert plain is not None and vars(plain) == argparse_reading(argv)


@pytest.mark.parametrize("argv", [
    [], ["--version"], ["stem", "--help"], ["algorithms", "-h"],
    ["stem", "--lang", "en"], ["stem", "-len"], ["stem", "-l=en"], ["stem", "-l", "en", "--", "-x"],
    ["stem", "a.txt", "-l", "en", "b.txt"], ["stem", "-l", "en", "-5"], ["stem", "-l", "-x"],
    ["stem"], ["stem", "-l"], ["stem", "-l", "en", "--pairs", "--inline"],
    ["stem", "-l", "en", "-j", "1025"], ["stem", "-l", "en", "--bytes-errors", "ignore"],
])
def test_everything_else_goes_to_argparse(argv):
    assert read_plain(argv) is None


def test_start_up_imports_only_what_stemming_needs(tmp_path):
    (tmp_path / "in.txt").write_text("cats running\n")
    proc = subprocess.run([sys.executable, "-X", "importtime", RADIKON, "stem", "-l", "english", "in.txt"],
                          capture_output=True, text=True, cwd=tmp_path, timeout=60, check=True)
    assert proc.stdout == "cat\nrun\n"
    imported = {line.rpartition("|")[2].strip() for line in proc.stderr.splitlines()}
    assert "_radikon.cli" in imported
    assert not imported & {"argparse", "re", "contextlib", "enum", "signal", "_radikon.workers", "tempfile"}
