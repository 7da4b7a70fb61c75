"""Build options: compiler warnings are errors only when asked for (CI and the
Makefile's development installs ask), so that a user's install from the source
distribution survives a compiler that warns about something new.
"""

import json
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
CMAKE = shutil.which("cmake")


def compile_flags(build_dir, *defines):
    """The compiler command line of one source file, as CMake configures it."""
    proc = subprocess.run(
        [CMAKE, "-S", REPO, "-B", build_dir, f"-DPython_EXECUTABLE={sys.executable}",
         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *defines],
        capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    commands = json.loads((build_dir / "compile_commands.json").read_text())
    return next(c["command"] for c in commands if c["file"].endswith("module.cpp")).split()


@pytest.mark.skipif(CMAKE is None, reason="cmake is not installed")
@pytest.mark.parametrize("defines, werror", [
    ((), False),
    (("-DRADIKON_WERROR=ON",), True),
])
def test_warnings_are_errors_only_when_asked(tmp_path, defines, werror):
    flags = compile_flags(tmp_path / "build", *defines)
    assert "-Wall" in flags and "-Wextra" in flags
    assert ("-Werror" in flags) == werror



@pytest.mark.skipif(CMAKE is None, reason="cmake is not installed")
def test_plain_cmake_build_takes_the_version_from_the_metadata(tmp_path):
    # scikit-build-core passes the version in; without it, pyproject.toml is read.
    metadata = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["version"]
    flags = compile_flags(tmp_path / "build")
    assert f'-DRADIKON_VERSION=\\"{metadata}\\"' in flags
