"""The configure step's answers to bad input: a Snowball source that does not
exist or is not Snowball, a missing Perl, no libstemmer of any kind. Each
gets one error naming the path and what was expected, and leaves nothing in
the build tree that a later run would pick up.

Runs CMake's configure step only (a second or two each).
"""

import os
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
VENDORED_SNOWBALL = ROOT.parent / "shared" / "vendor" / "snowball-3.1.1.tar.gz"
CMAKE = shutil.which("cmake")

pytestmark = [
    pytest.mark.skipif(CMAKE is None, reason="cmake is not on PATH"),
    pytest.mark.skipif(bool(os.environ.get("RADIKON_SANITIZER")),
                       reason="sanitizer run: CMake and the compilers would run with its runtime preloaded"),
]


def configure(build, *defines, source_env=None):
    env = {k: v for k, v in os.environ.items() if k != "RADIKON_SNOWBALL_SOURCE"}
    if source_env is not None:
        env["RADIKON_SNOWBALL_SOURCE"] = str(source_env)
    return subprocess.run(
        [CMAKE, "-S", ROOT, "-B", build, f"-DPython_EXECUTABLE={sys.executable}", *defines],
        capture_output=True, text=True, timeout=120, env=env)


def configure_error(build, *defines):
    proc = configure(build, *defines)
    assert proc.returncode != 0, proc.stdout
    assert proc.stderr.count("CMake Error") == 1, proc.stderr
    return " ".join(proc.stderr.split())  # CMake wraps long messages


@pytest.fixture(scope="module")
def snowball_tarball():
    named = os.environ.get("RADIKON_SNOWBALL_SOURCE")
    if named and Path(named).is_file():
        return Path(named)
    if VENDORED_SNOWBALL.exists():
        return VENDORED_SNOWBALL
    pytest.skip("no Snowball source tarball: set RADIKON_SNOWBALL_SOURCE")


@pytest.fixture
def not_snowball(tmp_path):
    """Things that are not a Snowball release: a file, an empty tree, a tarball of another tree."""
    tree = tmp_path / "tree"
    (tree / "other-1.0" / "compiler").mkdir(parents=True)
    (tree / "other-1.0" / "README").write_text("not Snowball\n")
    tarball = tmp_path / "other-1.0.tar.gz"
    with tarfile.open(tarball, "w:gz") as archive:
        archive.add(tree / "other-1.0", arcname="other-1.0")
    return {"file": ROOT / "README.md", "tree": tree / "other-1.0", "tarball": tarball}


@pytest.mark.parametrize("kind, problem", [
    ("missing", "does not exist"),
    ("file", "is not a Snowball source release"),
    ("tree", "is not a Snowball source tree"),
    ("tarball", "is not a Snowball source release"),
])
def test_bad_snowball_source(kind, problem, not_snowball, tmp_path):
    path = tmp_path / "nowhere" if kind == "missing" else not_snowball[kind]
    build = tmp_path / "build"
    message = configure_error(build, f"-DRADIKON_SNOWBALL_SOURCE={path}")
    assert f"RADIKON_SNOWBALL_SOURCE: {path} {problem}; expected a Snowball source release" in message
    assert "libstemmer/modules.txt" in message
    # Nothing unpacked is left for the next run to find.
    unpacked = build / "snowball-source"
    assert not unpacked.exists() or not any(unpacked.iterdir())


def test_missing_perl(snowball_tarball, tmp_path):
    message = configure_error(tmp_path / "build", f"-DRADIKON_SNOWBALL_SOURCE={snowball_tarball}",
                              "-DRADIKON_PERL=/nonexistent/perl")
    assert f"building Snowball from {snowball_tarball} needs Perl" in message


def test_neither_system_library_nor_source(tmp_path):
    # The system prefixes out of the search: as on a machine without libstemmer-dev.
    message = configure_error(tmp_path / "build", "-DCMAKE_IGNORE_PREFIX_PATH=/usr;/usr/local",
                              "-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON")
    assert "libstemmer not found" in message
    assert "apt-get install libstemmer-dev" in message
    assert "RADIKON_SNOWBALL_SOURCE=/path/to/snowball-X.Y.Z.tar.gz pip install ." in message


def test_unpacked_tree_and_tarball_both_configure(snowball_tarball, tmp_path):
    with tarfile.open(snowball_tarball) as archive:
        archive.extractall(tmp_path / "src", filter="data")
    (tree,) = (tmp_path / "src").iterdir()
    for source, build in ((tree, tmp_path / "b1"), (snowball_tarball, tmp_path / "b2")):
        proc = configure(build, f"-DRADIKON_SNOWBALL_SOURCE={source}")
        assert proc.returncode == 0, proc.stderr
        assert f"Compiling in Snowball 3.1.1 from {source}" in proc.stdout


def test_environment_is_read_at_every_configure(snowball_tarball, tmp_path):
    """A build tree configured once with RADIKON_SNOWBALL_SOURCE goes back to
    the system library when the variable is gone, as `pip install .` after a
    bundled `RADIKON_SNOWBALL_SOURCE=... pip install .` in one tree must."""
    build = tmp_path / "build"
    first = configure(build, source_env=snowball_tarball)
    assert first.returncode == 0, first.stderr
    assert "Compiling in Snowball 3.1.1" in first.stdout
    second = configure(build)
    assert second.returncode == 0, second.stderr
    assert "Compiling in Snowball" not in second.stdout
    assert "RADIKON_SNOWBALL_SOURCE:STRING=\n" in (build / "CMakeCache.txt").read_text()
    # The CMake variable itself is not undone by the environment's absence.
    third = configure(build, f"-DRADIKON_SNOWBALL_SOURCE={snowball_tarball}")
    assert third.returncode == 0, third.stderr
    assert "Compiling in Snowball 3.1.1" in third.stdout
