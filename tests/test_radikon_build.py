"""radikon_build: the public answer to which Snowball the loaded module
stems with, read from the build record compiled into the extension (in the
form of older builds, without a content hash, and in the newer one)."""

import subprocess
import sys

import pytest

import radikon_build
from _radikon import build_info

HASH = "0123456789abcdef" * 4


@pytest.mark.parametrize("binary, record", [
    (b"\0radikon-libstemmer-build:bundled:3.1.1;\0", ("bundled", "3.1.1", None)),
    (b"\0radikon-libstemmer-build:system:;\0", ("system", "", None)),
    (b"\0radikon-libstemmer-build:bundled:3.1.1:" + HASH.encode() + b";\0", ("bundled", "3.1.1", HASH)),
    (b"\0radikon-libstemmer-build:system::;\0", ("system", "", None)),
    # A hash of the wrong length or case is no record: nothing is guessed.
    (b"radikon-libstemmer-build:bundled:3.1.1:" + HASH[:-1].encode() + b";", None),
    (b"radikon-libstemmer-build:bundled:3.1.1:" + HASH.upper().encode() + b";", None),
    (b"no record here", None),
])
def test_build_record_forms(binary, record):
    assert build_info.parse_build_record(binary) == record


@pytest.mark.parametrize("snowball, text", [
    (radikon_build.Snowball("bundled", "3.1.1", None), "Snowball 3.1.1, compiled in"),
    (radikon_build.Snowball("bundled", "3.1.1", None, HASH), f"Snowball 3.1.1, compiled in, tree sha256 {HASH}"),
    (radikon_build.Snowball("system", "2.2.0", None), "system libstemmer 2.2.0"),
    (radikon_build.Snowball("system", None, "no dpkg-query"), "system libstemmer, version unknown"),
])
def test_describe(snowball, text):
    assert snowball.describe() == text
    assert snowball.compiled_in == (snowball.mode == "bundled")


def test_answer_is_that_of_the_loaded_module():
    snowball = radikon_build.snowball()
    assert snowball is radikon_build.snowball()
    with open(__import__("Radikon").__file__, "rb") as extension:
        mode, version, sha256 = build_info.parse_build_record(extension.read())
    assert (snowball.mode, snowball.sha256) == (mode, sha256)
    if snowball.compiled_in:
        assert snowball.version == version
    # The command shows the same answer.
    shown = subprocess.run([sys.executable, "-m", "_radikon", "--version"],
                           capture_output=True, text=True, check=True).stdout
    assert shown.endswith(f"({snowball.describe()})\n")



def test_system_version_unknown_where_mappings_are_not_listed(monkeypatch, tmp_path):
    # Off Linux there is no /proc/self/maps: the version is unknown, and says why.
    absent = tmp_path / "maps"
    monkeypatch.setattr(build_info, "PROCESS_MAPS", str(absent))
    assert build_info.system_version() == (None, f"cannot tell which libstemmer is loaded: no {absent}")
