"""Which libstemmer the loaded ``Radikon`` extension uses, told from what this
process actually runs, never from how it was meant to be built:

- the build record compiled into the extension's own file (written by
  src/Radikon/build_info.cpp) says whether Snowball is compiled in, which
  release, and the content hash of the tree it was compiled from;
- for a build that links the system's libstemmer, the version is that of the
  package owning the libstemmer shared object mapped into this process
  (looked up with dpkg-query; unknown elsewhere).
"""

import functools
import os
import re
import shutil
import subprocess
from typing import NamedTuple

import Radikon

# Builds from before the content hash have no third field.
BUILD_RECORD = re.compile(rb"radikon-libstemmer-build:(system|bundled):([0-9.]*)(?::([0-9a-f]*))?;")


class Libstemmer(NamedTuple):
    mode: str  # "bundled" (compiled in) or "system"
    version: str | None  # the Snowball release; None when it cannot be told
    reason: str | None  # why the version is unknown, when it is
    tree_sha256: str | None = None  # content hash of the compiled-in tree, when recorded

    def describe(self) -> str:
        if self.mode == "bundled":
            return f"Snowball {self.version}, compiled in"
        if self.version:
            return f"system libstemmer {self.version}"
        return "system libstemmer, version unknown"


@functools.cache
def libstemmer() -> Libstemmer:
    """The libstemmer behind the loaded extension module."""
    with open(Radikon.__file__, "rb") as extension:
        found = BUILD_RECORD.search(extension.read())
    if found and found[1] == b"bundled":
        return Libstemmer("bundled", found[2].decode("ascii"), None,
                          found[3].decode("ascii") if found[3] else None)
    version, reason = system_version()
    return Libstemmer("system", version, reason)


def mapped_libstemmer() -> list[str]:
    """The libstemmer shared objects mapped into this process."""
    paths = set()
    with open("/proc/self/maps") as maps:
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
    if len(paths) != 1:
        return None, f"libstemmer shared objects mapped: {paths or 'none'}"
    return package_version(paths[0])
