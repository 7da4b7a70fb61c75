#!/usr/bin/env python3
"""Add Snowball's generated C to a source distribution.

    tools/sdist-add-snowball.py SDIST LIBSTEMMER_C_TARBALL

LIBSTEMMER_C_TARBALL is what Snowball's `make dist_libstemmer_c` writes
(libstemmer_c-X.Y.Z.tar.gz). Its tree goes into SDIST, rewritten in place, as
<top>/snowball/libstemmer_c-X.Y.Z/, where cmake/Libstemmer.cmake finds it: a
build from the sdist then compiles Snowball in with a C compiler alone, and
the checkout itself never holds generated files.
"""

import gzip
import io
import os
import sys
import tarfile


def main(sdist_path: str, generated_path: str) -> None:
    with tarfile.open(sdist_path) as sdist:
        members = [(m, sdist.extractfile(m).read() if m.isfile() else None) for m in sdist]
    top = members[0][0].name.split("/", 1)[0]
    with tarfile.open(generated_path) as generated:
        tree = [(m, generated.extractfile(m).read() if m.isfile() else None) for m in generated]
    names = {m.name.split("/", 1)[0] for m, _ in tree}
    if len(names) != 1 or not next(iter(names)).startswith("libstemmer_c-"):
        sys.exit(f"{generated_path}: not a libstemmer_c-X.Y.Z tree")
    if any(m.name.startswith(f"{top}/snowball/") for m, _ in members):
        sys.exit(f"{sdist_path} already carries {top}/snowball/")
    buffer = io.BytesIO()
    # The sdist's own timestamps and owners; gzip without a name or time, like the sdist.
    mtime = members[0][0].mtime
    with gzip.GzipFile(fileobj=buffer, mode="wb", mtime=0, filename="") as compressed:
        with tarfile.open(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT) as out:
            for member, data in members:
                out.addfile(member, io.BytesIO(data) if data is not None else None)
            for member, data in sorted(tree, key=lambda entry: entry[0].name):
                member.name = f"{top}/snowball/{member.name}"
                member.mtime, member.uid, member.gid, member.uname, member.gname = mtime, 0, 0, "", ""
                out.addfile(member, io.BytesIO(data) if data is not None else None)
    scratch = f"{sdist_path}.partial"
    with open(scratch, "wb") as f:
        f.write(buffer.getvalue())
    os.replace(scratch, sdist_path)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
