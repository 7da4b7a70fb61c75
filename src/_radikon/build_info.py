"""Which libstemmer the loaded ``Radikon`` extension uses, told from what this
process actually runs, never from how it was meant to be built:

- the build record compiled into the extension's own file (written by
  src/Radikon/build_info.cpp) says whether Snowball is compiled in, which
  release, and (from builds that record it) the SHA-256 content hash of the
  compiled-in tree;
- for a build that links the system's libstemmer, the version is that of the
  package owning the libstemmer shared object mapped into this process
  (read from /proc/self/maps and looked up with dpkg-query; unknown where
  either is missing, as off Linux).
"""

import functools
import os
import re
import shutil
import subprocess
from typing import Literal, NamedTuple

import Radikon

# "MODE:VERSION;" from older builds, "MODE:VERSION:SHA256;" (the hash empty
# for a system build) from builds that hash the compiled-in tree.
# The list of what is mapped into this process, where the system has one (Linux).
PROCESS_MAPS = "/proc/self/maps"

BUILD_RECORD = re.compile(rb"radikon-libstemmer-build:(system|bundled):([0-9.]*)(?::([0-9a-f]{64})?)?;")


class Snowball(NamedTuple):
    """Which Snowball a build stems with."""

    mode: Literal["bundled", "system"]  # compiled in, or the system's shared library
    version: str | None  # the Snowball release; None when it cannot be told
    reason: str | None  # why the version is unknown, when it is
    sha256: str | None = None  # content hash of the compiled-in tree, when recorded

    @property
    def compiled_in(self) -> bool:
        return self.mode == "bundled"

    def describe(self) -> str:
        if self.compiled_in:
            tree = f", tree sha256 {self.sha256}" if self.sha256 else ""
            return f"Snowball {self.version}, compiled in{tree}"
        if self.version:
            return f"system libstemmer {self.version}"
        return "system libstemmer, version unknown"


def parse_build_record(binary: bytes) -> tuple[str, str, str | None] | None:
    """(mode, version, sha256 or None) from the record in an extension's
    bytes, or None when it has none."""
    found = BUILD_RECORD.search(binary)
    if found is None:
        return None
    sha256 = found[3].decode("ascii") if found[3] else None
    return found[1].decode("ascii"), found[2].decode("ascii"), sha256


@functools.cache
def libstemmer() -> Snowball:
    """The libstemmer behind the loaded extension module."""
    with open(Radikon.__file__, "rb") as extension:
        record = parse_build_record(extension.read())
    if record is not None and record[0] == "bundled":
        return Snowball("bundled", record[1], None, record[2])
    version, reason = system_version()
    return Snowball("system", version, reason)


def mapped_libstemmer() -> list[str] | None:
    """The libstemmer shared objects mapped into this process, or None where
    the system does not list a process's mappings."""
    paths = set()
    try:
        maps = open(PROCESS_MAPS)
    except FileNotFoundError:
        return None
    with maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and os.path.basename(fields[5].strip()).startswith("libstemmer"):
                paths.add(os.path.realpath(fields[5].strip()))
    return sorted(paths)


def package_version(path: str) -> tuple[str | None, str | None]:
    """(upstream version, None) of the dpkg package that owns path, or
    (None, reason)."""
    if shutil.which("dpkg-query") is None:
        return None, f"cannot tell the version of {path}: no dpkg-query"
    owner = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
    if owner.returncode != 0:
        return None, f"{path} belongs to no dpkg package"
    package = owner.stdout.split(": ", 1)[0]  # "libstemmer0d:amd64: /usr/lib/..."
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                             capture_output=True, text=True)
    if version.returncode != 0 or not version.stdout:
        return None, f"no version recorded for {package}"
    # "1:2.2.0-2" -> "2.2.0": no epoch, no Debian revision.
    return version.stdout.split(":")[-1].rsplit("-", 1)[0], None


def system_version() -> tuple[str | None, str | None]:
    paths = mapped_libstemmer()
    if paths is None:
        return None, f"cannot tell which libstemmer is loaded: no {PROCESS_MAPS}"
    if len(paths) != 1:
        return None, f"libstemmer shared objects mapped: {paths or 'none'}"
    return package_version(paths[0])
