"""libstemmer itself, the library the loaded module stems with: an oracle for
stems that shares no code with the module. Importable by child processes too
(it needs no pytest).

For a module that links the system's libstemmer, that shared object; for one
with Snowball compiled in, whose symbols are hidden, a shared build of the same
tree that RADIKON_SNOWBALL_LIBRARY names (the Makefile's builds make it,
snowball/libsnowball.so in their build trees), and RADIKON_STEMWORDS Snowball's
`stemwords` program of that tree. Another release would stem differently, so
there is no falling back to the system's.
"""

import ctypes
import ctypes.util
import functools
import os
import shutil

from _radikon import build_info


def library_path():
    """The path of the library, or OSError saying why there is none."""
    if build_info.libstemmer().mode == "bundled":
        path = os.environ.get("RADIKON_SNOWBALL_LIBRARY")
        if not path:
            raise OSError("Snowball is compiled in: RADIKON_SNOWBALL_LIBRARY must name a shared "
                          "build of the same tree (the Makefile's builds set it)")
        return path
    path = ctypes.util.find_library("stemmer")
    if path is None:
        raise OSError("libstemmer shared library not found")
    return path


@functools.cache
def stemwords_program():
    """Snowball's `stemwords` of the library the module uses, and None; or None
    and the reason there is none."""
    named = os.environ.get("RADIKON_STEMWORDS")
    if named:
        return named, None
    library = build_info.libstemmer()
    if library.mode != "system":
        return None, "Snowball is compiled in: RADIKON_STEMWORDS must name its stemwords"
    found = shutil.which("stemwords")
    if found is None:
        return None, "stemwords is not on PATH (Debian: libstemmer-tools)"
    version, reason = build_info.package_version(os.path.realpath(found))
    if reason or version != library.version:
        return None, reason or f"stemwords {version} does not match libstemmer {library.version}"
    return found, None


class LibStemmer:
    def __init__(self):
        lib = ctypes.CDLL(library_path())
        lib.sb_stemmer_new.restype = ctypes.c_void_p
        lib.sb_stemmer_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        lib.sb_stemmer_stem.restype = ctypes.POINTER(ctypes.c_char)
        lib.sb_stemmer_stem.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.sb_stemmer_length.restype = ctypes.c_int
        lib.sb_stemmer_length.argtypes = [ctypes.c_void_p]
        lib.sb_stemmer_delete.argtypes = [ctypes.c_void_p]
        self._lib = lib

    def stem(self, algorithm, word):
        """The stem of one byte word (any length below 2**31), as bytes."""
        lib = self._lib
        handle = lib.sb_stemmer_new(algorithm.encode("ascii"), b"UTF_8")
        if not handle:
            raise KeyError(algorithm)
        try:
            out = lib.sb_stemmer_stem(handle, word, len(word))
            if not out:
                raise MemoryError
            return ctypes.string_at(out, lib.sb_stemmer_length(handle))
        finally:
            lib.sb_stemmer_delete(handle)
