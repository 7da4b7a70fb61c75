"""The caller's kind of column: what the native engine reads of it, and how
its result comes back as the same kind.

A column's library is found from the loaded modules only: an object of
pandas, polars or pyarrow can only exist once its library has been
imported, so a library that sys.modules does not hold is never imported
here, and a caller with a plain list imports none of them.
"""

import sys
from collections.abc import Callable
from typing import Any

from . import _arrow_reader
from ._arrow import StemmedColumn

type Rebuild = Callable[[StemmedColumn], object]


def read(column: object, output: str) -> tuple[object, Rebuild]:
    """What to hand the engine for ``column``, and what turns the engine's
    result into the caller's kind."""
    if (pandas := _loaded("pandas")) is not None and isinstance(column, pandas.Series):
        return _pandas_source(pandas, column), _pandas_result(pandas, column, output)
    if (polars := _loaded("polars")) is not None and isinstance(column, polars.Series):
        name = column.name
        return column, lambda result: polars.Series(result).alias(name)
    if (pyarrow := _loaded("pyarrow")) is not None and isinstance(
            column, (pyarrow.Array, pyarrow.ChunkedArray, pyarrow.RecordBatch, pyarrow.Table)):
        return column, pyarrow.array
    return column, lambda result: result


def _loaded(name: str) -> Any:
    """The library, if imported (None also where the import was blocked)."""
    return sys.modules.get(name)


def _pandas_source(pandas: Any, series: Any) -> object:
    values = series.array
    if isinstance(values, pandas.arrays.ArrowExtensionArray):
        return values.__arrow_array__()  # the pyarrow ChunkedArray behind it, not a copy
    # NumPy-backed values (object, a python-stored str dtype, categories, ...):
    # the sequence path, with pandas' missing values (None, nan, NA) as None.
    return series.to_numpy(dtype=object, na_value=None).tolist()


def _pandas_result(pandas: Any, series: Any, output: str) -> Rebuild:
    """A Series with the input's index and name: text in pandas' str dtype
    (object before pandas 3), stems in a list-typed one (Python lists in
    object dtype without pyarrow)."""
    pyarrow = _loaded("pyarrow")
    text_dtype = pandas.api.types.pandas_dtype("str")
    if not isinstance(text_dtype, pandas.StringDtype):
        text_dtype = object

    def rebuild(result: StemmedColumn) -> object:
        if pyarrow is None:
            values: object = _arrow_reader.values(result)
            dtype = text_dtype if output == "text" else object
        elif output == "text":
            values, dtype = pyarrow.array(result), text_dtype
            if dtype is object:
                values = values.to_numpy(zero_copy_only=False)
        else:
            values, dtype = pandas.arrays.ArrowExtensionArray(pyarrow.array(result)), None
        return pandas.Series(values, index=series.index, name=series.name, dtype=dtype, copy=False)

    return rebuild
