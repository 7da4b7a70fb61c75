"""The Arrow PyCapsule interface, as types: what stem_column reads, and what
it gives back to callers outside pandas, polars and pyarrow."""

from typing import Protocol


class ArrowArrayExportable(Protocol):
    """An object that hands out one Arrow array (pyarrow's ``Array``, ...)."""

    def __arrow_c_array__(self, requested_schema: object | None = None, /) -> tuple[object, object]: ...


class ArrowStreamExportable(Protocol):
    """An object that hands out a stream of Arrow arrays (a chunked column,
    a duckdb result, a polars ``Series``, ...)."""

    def __arrow_c_stream__(self, requested_schema: object | None = None, /) -> object: ...


class StemmedColumn(ArrowArrayExportable, ArrowStreamExportable, Protocol):
    """What ``stem_column`` gives back for a column that is not pandas',
    polars' or pyarrow's: one Arrow array, ``large_string`` for
    ``output="text"``, ``large_list<large_string>`` for ``output="stems"``,
    that any library that reads the Arrow PyCapsule interface takes without
    copying (``pyarrow.array(result)``, ``polars.Series(result)``,
    ``nanoarrow.Array(result)``, ...)."""

    def __len__(self) -> int: ...
