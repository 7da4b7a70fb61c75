"""The configure step's answers to bad input: a Snowball source that does not
exist or is not Snowball, a tree missing a file its source list names, a
missing Perl, no libstemmer of any kind. Each gets one error naming the path
and what was wrong, and leaves nothing in the build tree that a later run
would pick up. And what it records of a good tree: its content hash, the
files whose edits configure again, link-time optimisation only where the C++
compiler can read the C compiler's objects, a host-built Snowball compiler
when cross-compiling.

Runs CMake's configure step only (a second or two each).
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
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
    ("tree", "is not a Snowball source tree (it has neither compiler/header.h nor mkinc_utf8.mak)"),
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
    # Back to the system library: found, or on a system without one refused for its absence.
    assert second.returncode == 0 or "libstemmer not found" in second.stderr, second.stderr
    assert "Compiling in Snowball" not in second.stdout
    assert "RADIKON_SNOWBALL_SOURCE:STRING=\n" in (build / "CMakeCache.txt").read_text()
    # The CMake variable itself is not undone by the environment's absence.
    third = configure(build, f"-DRADIKON_SNOWBALL_SOURCE={snowball_tarball}")
    assert third.returncode == 0, third.stderr
    assert "Compiling in Snowball 3.1.1" in third.stdout


@pytest.fixture(scope="module")
def release_tree(snowball_tarball, tmp_path_factory):
    with tarfile.open(snowball_tarball) as archive:
        archive.extractall(tmp_path_factory.mktemp("release"), filter="data")
    (tree,) = (tmp_path_factory.getbasetemp() / "release0").iterdir()
    return tree


def copy_tree(tree, tmp_path):
    copy = tmp_path / tree.name
    shutil.copytree(tree, copy)
    return copy


def compile_command(build, source_file):
    import json
    commands = json.loads((build / "compile_commands.json").read_text())
    return next(c["command"] for c in commands if c["file"].endswith(source_file))


def test_a_file_the_source_list_names_is_named_when_missing(release_tree, tmp_path):
    # As a newer Snowball that renamed a runtime file would be, with a list that
    # still names the old one.
    tree = copy_tree(release_tree, tmp_path)
    (tree / "runtime" / "utilities.c").rename(tree / "runtime" / "util.c")
    message = configure_error(tmp_path / "build", f"-DRADIKON_SNOWBALL_SOURCE={tree}")
    assert f"RADIKON_SNOWBALL_SOURCE: {tree} has no runtime/utilities.c;" in message


def test_sources_come_from_the_list_mkmodules_writes(release_tree, tmp_path):
    # A source list with a renamed runtime file builds from the new name: the
    # list, not this project, says what the library is made of.
    tree = copy_tree(release_tree, tmp_path)
    (tree / "runtime" / "utilities.c").rename(tree / "runtime" / "util.c")
    script = tree / "libstemmer" / "mkmodules.pl"
    script.write_text(script.read_text().replace("runtime/utilities.c", "runtime/util.c"))
    build = tmp_path / "build"
    proc = configure(build, f"-DRADIKON_SNOWBALL_SOURCE={tree}", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON")
    assert proc.returncode == 0, proc.stderr
    assert compile_command(build, "runtime/util.c")


def test_content_hash_tells_apart_trees_of_one_version(release_tree, tmp_path):
    records = []
    for name, edit in (("same", False), ("edited", True)):
        tree = copy_tree(release_tree, tmp_path / name)
        if edit:
            with open(tree / "algorithms" / "english.sbl", "a") as sbl:
                sbl.write("\n")
        build = tmp_path / name / "build"
        proc = configure(build, f"-DRADIKON_SNOWBALL_SOURCE={tree}", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON")
        assert proc.returncode == 0, proc.stderr
        found = re.search(r'RADIKON_LIBSTEMMER_BUILD=\\"bundled:3\.1\.1:([0-9a-f]{64})\\"',
                          compile_command(build, "build_info.cpp"))
        assert found, compile_command(build, "build_info.cpp")
        records.append(found[1])
    assert records[0] != records[1]


def test_editing_modules_txt_configures_again(release_tree, tmp_path):
    build = tmp_path / "build"
    proc = configure(build, f"-DRADIKON_SNOWBALL_SOURCE={release_tree}")
    assert proc.returncode == 0, proc.stderr
    # The Makefile generator lists the files whose change re-runs the configure step.
    depends = (build / "CMakeFiles" / "Makefile.cmake").read_text()
    for name in ("libstemmer/modules.txt", "libstemmer/mkmodules.pl", "libstemmer/libstemmer_c.in"):
        assert str(release_tree / name) in depends, name


@pytest.mark.parametrize("cxx", ["g++", "clang++"])
def test_link_time_optimisation_only_with_matching_compilers(release_tree, tmp_path, cxx):
    if shutil.which(cxx) is None or shutil.which("gcc") is None:
        pytest.skip(f"{cxx} or gcc is not installed")
    build = tmp_path / "build"
    proc = configure(build, f"-DRADIKON_SNOWBALL_SOURCE={release_tree}", "-DCMAKE_C_COMPILER=gcc",
                     f"-DCMAKE_CXX_COMPILER={cxx}", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON")
    assert proc.returncode == 0, proc.stderr
    assert ("-flto" in compile_command(build, "runtime/api.c")) == (cxx == "g++")


@pytest.mark.parametrize("defines, checked", [((), True), (("-DCMAKE_NM=",), False)])
def test_linked_stemmers_checked_where_there_is_an_nm(snowball_tarball, tmp_path, defines, checked):
    # MSVC's tool chain has no nm: the build goes on without the check (a DLL's link refuses
    # undefined symbols by itself), and elsewhere says it cannot check, instead of failing at
    # the module's first link.
    build = tmp_path / "build"
    proc = configure(build, f"-DRADIKON_SNOWBALL_SOURCE={snowball_tarball}", *defines)
    assert proc.returncode == 0, proc.stderr
    rules = (build / "CMakeFiles" / "Radikon.dir" / "build.make").read_text()
    assert ("CheckSnowballLinked.cmake" in rules) == checked
    assert ("cannot check that the module links every stemmer" in " ".join(proc.stderr.split())) != checked


def check_snowball_linked(nm, module):
    return subprocess.run(
        [CMAKE, f"-DNM={nm}", f"-DMODULE={module}", "-P", ROOT / "cmake" / "CheckSnowballLinked.cmake"],
        capture_output=True, text=True, timeout=60)


def test_undefined_stemmer_symbols_fail_the_build(tmp_path):
    # What a link that lost the stemmers leaves: a module that only names them.
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("no C compiler")
    (tmp_path / "m.c").write_text("extern int sb_stemmer_stem(void); int f(void) { return sb_stemmer_stem(); }\n")
    module = tmp_path / "m.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", module, tmp_path / "m.c"], check=True)
    check = check_snowball_linked("nm", module)
    assert check.returncode != 0
    assert "leaves libstemmer's symbols undefined: sb_stemmer_stem." in " ".join(check.stderr.split())


@pytest.mark.parametrize("undefined, refused", [
    ("_sb_stemmer_new\n_PyLong_FromLong\n_sb_stemmer_stem\n", " sb_stemmer_new; sb_stemmer_stem."),
    ("_PyLong_FromLong\n", None),
])
def test_undefined_stemmer_symbols_in_the_form_of_apples_nm(tmp_path, undefined, refused):
    # Apple's nm -u prints bare names, each with C's leading underscore, the first at the very
    # start: none may slip through.
    nm = tmp_path / "nm"
    nm.write_text(f"#!/bin/sh\nprintf '{undefined}'\n")
    nm.chmod(0o755)
    check = check_snowball_linked(nm, tmp_path / "module.so")
    assert check.returncode == (0 if refused is None else 1), check.stderr
    if refused:
        assert f"leaves libstemmer's symbols undefined:{refused}" in " ".join(check.stderr.split())


def test_cross_build_runs_a_snowball_compiler_built_for_this_machine(release_tree, tmp_path):
    # Naming the system makes CMake cross-compile, with this machine's compilers as
    # the "target" ones: the Snowball compiler must then be built here and now.
    build = tmp_path / "build"
    proc = configure(build, f"-DRADIKON_SNOWBALL_SOURCE={release_tree}", "-DCMAKE_SYSTEM_NAME=Linux",
                     f"-DPython_INCLUDE_DIR={sysconfig.get_path('include')}")
    assert proc.returncode == 0, proc.stderr
    host_compiler = build / "snowball" / "snowball-host"
    assert host_compiler.exists()
    assert subprocess.run([host_compiler], capture_output=True).returncode != 127
