"""Helpers shared by the reliability checks."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from .oracle import LibStemmer

REPO = Path(__file__).resolve().parents[2]
FIXTURE_CONFORMANCE = REPO / "tests" / "data" / "conformance"
# Beside a developer's checkout; a clean clone (as in CI) may have none.
SHARED_DATA = Path(os.environ.get("RADIKON_SHARED_DATA", REPO.parent / "shared" / "data"))

# `make asan` and `make tsan` set this: the extension is instrumented, and
# memory figures (RSS, allocated blocks) mean nothing. Under ThreadSanitizer,
# eleven threads contending for one instance can otherwise take minutes.
SANITIZED = bool(os.environ.get("RADIKON_SANITIZER"))


def scaled(full, sanitized):
    """The count for a plain build, or the smaller one under the sanitizers,
    whose runs cost several times as much."""
    return sanitized if SANITIZED else full


def run_child(args, *, timeout, what, env=None, input=None):
    """Run a Python child (args after the interpreter) and fail with its whole
    story (exit status or signal, output, `what` to reproduce) unless it exits
    with status 0."""
    proc = subprocess.run(
        [sys.executable, *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
        input=input,
    )
    if proc.returncode != 0:
        status = (
            f"killed by signal {-proc.returncode}"
            if proc.returncode < 0
            else f"exit status {proc.returncode}"
        )
        pytest.fail(
            f"{what}: {status}\n--- stdout ---\n{proc.stdout[-20000:]}\n"
            f"--- stderr ---\n{proc.stderr[-20000:]}",
            pytrace=False,
        )
    return proc.stdout


@pytest.fixture(scope="session")
def libstemmer():
    """The library itself, through ctypes (oracle.py)."""
    try:
        return LibStemmer()
    except OSError as error:
        pytest.skip(str(error))
