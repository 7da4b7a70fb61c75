"""Allocation failures: every allocation of every kind of call, the
interpreter's and libstemmer's, made to fail in turn (alloc_sweeps.py), and
every allocation of the module's start-up (import_sweep.py). Each case runs in
a process of its own; the interposed malloc for libstemmer (failmalloc.c) is
built here and preloaded into those processes only.
"""

import os
import shutil
import subprocess
import sys

import pytest

from . import alloc_sweeps  # imports Radikon, and so the library it uses
from .conftest import REPO, SANITIZED, run_child

pytestmark = pytest.mark.slow

HERE = REPO / "tests" / "reliability"
SWEEPS = HERE / "alloc_sweeps.py"


def uses_faulty_libstemmer():
    """Whether this process runs the shared library of that version (the
    extension may have the library linked in instead)."""
    with open("/proc/self/maps") as maps:
        return any(f"/{FAULTY_LIBRARY}" in line for line in maps)


# Debian's libstemmer 2.2.0 (libstemmer.so.0d) dereferences a null pointer when
# the allocation of an environment's string registers, or of the first of them,
# fails in sb_stemmer_new: it frees the registers it never got. Snowball's 3.x
# runtime, which the bundled build compiles, has no such array. The two
# allocations are left alone on that library; test_known_libstemmer_fault
# shows they still crash it.
KNOWN_LIBSTEMMER_FAULTS = {"danish": [2, 3], "finnish": [2, 3]}
FAULTY_LIBRARY = "libstemmer.so.0d"


@pytest.fixture(scope="session")
def failmalloc(tmp_path_factory):
    compiler = shutil.which(os.environ.get("CC", "cc"))
    if compiler is None:
        pytest.skip("no C compiler to build the interposed malloc")
    library = tmp_path_factory.mktemp("failmalloc") / "failmalloc.so"
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O2", "-fno-omit-frame-pointer", "-o", str(library), str(HERE / "failmalloc.c"), "-ldl"],
        check=True,
    )
    return library


def preloading(library):
    """The environment of a child with `library` interposed before everything
    else. The sanitizer runtime, when there is one, then comes second, which
    it accepts only when told to; and LeakSanitizer, which leaves out what the
    dynamic loader allocates for itself by looking at the caller, sees the
    interposer as the caller of those blocks instead, so they are suppressed
    by name."""
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [str(library), env.get("LD_PRELOAD")]))
    if SANITIZED:
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        options = dict(item.split("=", 1) for item in env.get("LSAN_OPTIONS", "").split(":") if item)
        suppressions = library.parent / "lsan.supp"
        inherited = options.get("suppressions")
        lines = open(inherited).read() if inherited else ""
        suppressions.write_text(lines + "leak:add_name_to_object\n")
        options["suppressions"] = str(suppressions)
        env["LSAN_OPTIONS"] = ":".join(f"{key}={value}" for key, value in options.items())
    return env


def skipped_allocations(name):
    algorithm = name.rsplit(": ", 1)[-1]
    if uses_faulty_libstemmer() and name.startswith("sb_stemmer_new in the constructor"):
        return KNOWN_LIBSTEMMER_FAULTS.get(algorithm, [])
    return []


@pytest.mark.parametrize("name", list(alloc_sweeps.CASES))
def test_every_allocation_may_fail(name, failmalloc):
    library = alloc_sweeps.CASES[name][1]
    args = [str(SWEEPS), "--case", name]
    for n in skipped_allocations(name):
        args += ["--skip", str(n)]
    run_child(
        args,
        timeout=300,
        env=preloading(failmalloc) if library else None,
        what=f"{'LD_PRELOAD=failmalloc.so ' if library else ''}python {' '.join(args)}",
    )


@pytest.mark.skipif(not uses_faulty_libstemmer(), reason=f"needs {FAULTY_LIBRARY}")
@pytest.mark.parametrize("algorithm", list(KNOWN_LIBSTEMMER_FAULTS))
def test_known_libstemmer_fault(algorithm, failmalloc, tmp_path):
    # When this starts to pass, the library is fixed: drop its entry above.
    env = preloading(failmalloc)
    if SANITIZED:  # the crash is expected: its report goes here, not with the real ones
        env["ASAN_OPTIONS"] += f":log_path={tmp_path}/asan"
    proc = subprocess.run(
        [sys.executable, str(SWEEPS), "--case", f"sb_stemmer_new in the constructor: {algorithm}"],
        env=env,
        capture_output=True,
        timeout=300,
    )
    crashed = proc.returncode < 0 or (SANITIZED and b"DEADLYSIGNAL" in proc.stderr)
    assert crashed, f"{FAULTY_LIBRARY} survived: {proc.stdout!r} {proc.stderr!r}"


@pytest.mark.parametrize("options", [[], ["--name", "pkg.Radikon"], ["--name", "pkg.Radikon", "--plain-name-taken"]],
                         ids=["plain", "submodule", "submodule, plain name taken"])
def test_import_survives_every_failed_allocation(options):
    script = HERE / "import_sweep.py"
    env = None
    if SANITIZED:
        # The sweep tells the crashes of an interpreter with a known fault by their signal.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":handle_segv=0")
    out = run_child([str(script), *options], timeout=300, env=env,
                    what=f"python {script} {' '.join(options)}")
    assert "allocations swept" in out

