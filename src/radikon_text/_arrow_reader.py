"""Python values of the arrays stem_column makes, read through the Arrow C
data interface (a stable, published ABI), for a caller whose library has no
Arrow reader loaded: pandas without pyarrow.

Only the two layouts stem_column gives are read: ``large_string`` and
``large_list<large_string>``, each possibly with an offset and a validity
bitmap. The capsules own the arrays and release them when they are freed,
after every value has been copied out.
"""

import ctypes
import itertools
from typing import Protocol

from ._arrow import ArrowArrayExportable

_int64 = ctypes.c_int64
_pointer = ctypes.c_void_p


class _Schema(ctypes.Structure):
    pass


_Schema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", _int64), ("n_children", _int64), ("children", ctypes.POINTER(ctypes.POINTER(_Schema))),
    ("dictionary", _pointer), ("release", _pointer), ("private_data", _pointer),
]


class _Array(ctypes.Structure):
    pass


_Array._fields_ = [
    ("length", _int64), ("null_count", _int64), ("offset", _int64), ("n_buffers", _int64),
    ("n_children", _int64), ("buffers", ctypes.POINTER(_pointer)),
    ("children", ctypes.POINTER(ctypes.POINTER(_Array))),
    ("dictionary", _pointer), ("release", _pointer), ("private_data", _pointer),
]

# A prototype of its own: setting argtypes on ctypes.pythonapi's shared
# function object would change it for every other user in the process.
_capsule_pointer = ctypes.PYFUNCTYPE(_pointer, ctypes.py_object, ctypes.c_char_p)(
    ("PyCapsule_GetPointer", ctypes.pythonapi))


class _Layout(Protocol):
    def __call__(self, schema: _Schema, array: _Array, /) -> list[object]: ...


def values(column: ArrowArrayExportable) -> list[object]:
    """Each row of ``column`` as a str, or a list of str for a list column;
    None for a null row."""
    schema_capsule, array_capsule = column.__arrow_c_array__()
    schema = _Schema.from_address(_capsule_pointer(schema_capsule, b"arrow_schema"))
    array = _Array.from_address(_capsule_pointer(array_capsule, b"arrow_array"))
    return _read(schema, array)


def _read(schema: _Schema, array: _Array) -> list[object]:
    layout = _LAYOUTS.get(schema.format or b"")
    if layout is None:
        raise TypeError(f"cannot read an Arrow array of format {schema.format!r}")
    return layout(schema, array)


def _strings(schema: _Schema, array: _Array) -> list[object]:
    offsets = _offsets(array)
    start, end = offsets[0], offsets[-1]
    data = ctypes.string_at(array.buffers[2] + start, end - start) if end > start else b""
    bounds = itertools.pairwise(offsets)
    texts: list[object]
    if data.isascii():  # byte offsets are character offsets: one decoding for all
        whole = data.decode("ascii")
        texts = [whole[a - start:b - start] for a, b in bounds]
    else:
        texts = [data[a - start:b - start].decode() for a, b in bounds]
    return _with_nulls(array, texts)


def _lists(schema: _Schema, array: _Array) -> list[object]:
    items = _read(schema.children[0].contents, array.children[0].contents)
    offsets = _offsets(array)
    return _with_nulls(array, [items[a:b] for a, b in itertools.pairwise(offsets)])


_LAYOUTS: dict[bytes, _Layout] = {b"U": _strings, b"+L": _lists}


def _offsets(array: _Array) -> list[int]:
    """The array's rows' 64-bit offsets, its own offset applied: length + 1 of them."""
    if array.length == 0:
        return [0]
    size = ctypes.sizeof(_int64)
    raw = ctypes.string_at(array.buffers[1] + array.offset * size, (array.length + 1) * size)
    return memoryview(raw).cast("q").tolist()


def _with_nulls(array: _Array, rows: list[object]) -> list[object]:
    if array.null_count == 0 or not array.buffers[0]:
        return rows
    first, count = array.offset, array.length
    bits = ctypes.string_at(array.buffers[0] + first // 8, (first % 8 + count + 7) // 8)
    skip = first % 8
    for row in range(count):
        bit = skip + row
        if not bits[bit >> 3] >> (bit & 7) & 1:
            rows[row] = None
    return rows
