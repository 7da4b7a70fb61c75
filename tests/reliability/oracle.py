"""libstemmer itself through ctypes: an oracle for stems that shares no code
with the module. Importable by child processes too (it needs no pytest)."""

import ctypes
import ctypes.util


class LibStemmer:
    def __init__(self):
        path = ctypes.util.find_library("stemmer")
        if path is None:
            raise OSError("libstemmer shared library not found")
        lib = ctypes.CDLL(path)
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
