"""Shared fixtures for the Radikon test suite."""

import ctypes
import ctypes.util
import os
import subprocess
import sys
import textwrap

import pytest

import Radikon
from _radikon import build_info


def pytest_collection_modifyitems(items):
    # ASan keeps freed memory in quarantine, so resident-memory limits mean nothing there;
    # the sanitizers' own leak checks stand in for them.
    if os.environ.get("RADIKON_SANITIZER"):
        skip = pytest.mark.skip(reason="resident memory is not meaningful under the sanitizers")
        for item in items:
            if item.get_closest_marker("rss"):
                item.add_marker(skip)


def run_python(*snippets, expect_rc=0, timeout=60):
    """Run code in a fresh interpreter (the one running the tests) and return
    its stdout. Each snippet is dedented on its own, then they run in order.

    Import-time behaviour and sub-interpreters change process-wide state that
    cannot be undone, and a fault there may kill the process, so those cases
    each get a process of their own.
    """
    proc = subprocess.run(
        [sys.executable, "-X", "dev", "-c", "\n".join(map(textwrap.dedent, snippets))],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == expect_rc, (
        f"exit status {proc.returncode}, expected {expect_rc}\n"
        f"--- stdout ---\n{proc.stdout}\n--- stderr ---\n{proc.stderr}"
    )
    return proc.stdout


@pytest.fixture
def python():
    return run_python


@pytest.fixture
def stemmer():
    return Radikon.Radikon("english")


@pytest.fixture(scope="session")
def library_algorithms():
    """The names sb_stemmer_list() gives, read straight from libstemmer."""
    if build_info.libstemmer().mode == "bundled":
        pytest.skip("Snowball is compiled into the extension with its symbols hidden")
    path = ctypes.util.find_library("stemmer")
    if path is None:
        pytest.skip("libstemmer shared library not found")
    lib = ctypes.CDLL(path)
    lib.sb_stemmer_list.restype = ctypes.POINTER(ctypes.c_char_p)
    lib.sb_stemmer_list.argtypes = []
    entries = lib.sb_stemmer_list()
    names = []
    while entries[len(names)] is not None:
        names.append(entries[len(names)].decode("ascii"))
    return names
