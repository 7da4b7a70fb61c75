"""stem_column: a whole column of texts stemmed in one call."""

import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Literal, overload

from . import _columns, _kinds
from ._arrow import ArrowArrayExportable, ArrowStreamExportable, StemmedColumn

if TYPE_CHECKING:
    import pandas
    import polars

type Output = Literal["text", "stems"]
type Column = ArrowStreamExportable | ArrowArrayExportable | Sequence[str | None]


@overload
def stem_column(column: Sequence[str | None], algorithm: str = "english", *, output: Output = "text",
                lower: bool = True, threads: int | None = None) -> StemmedColumn: ...
@overload
def stem_column(column: "pandas.Series", algorithm: str = "english", *, output: Literal["text"] = "text",
                lower: bool = True, threads: int | None = None) -> "pandas.Series[str]": ...
@overload
def stem_column(column: "pandas.Series", algorithm: str = "english", *, output: Literal["stems"],
                lower: bool = True, threads: int | None = None) -> "pandas.Series[list[str]]": ...
# A polars Series also exports an Arrow stream: this overload comes first for it.
@overload
def stem_column(  # type: ignore[overload-overlap]
        column: "polars.Series", algorithm: str = "english", *, output: Output = "text",
                lower: bool = True, threads: int | None = None) -> "polars.Series": ...
@overload
def stem_column(column: Column, algorithm: str = "english", *, output: Output = "text",
                lower: bool = True, threads: int | None = None) -> StemmedColumn: ...


def stem_column(column: object, algorithm: str = "english", *, output: Output = "text",
                lower: bool = True, threads: int | None = None) -> object:
    """Stem every text of a column.

    ``column`` is a column of texts: a pandas, polars or pyarrow column
    (``Series``, ``Array``, ``ChunkedArray``, or a pyarrow ``Table`` or
    ``RecordBatch`` of one column), a duckdb result of one column, anything
    else that exports the Arrow PyCapsule interface with ``string``,
    ``large_string`` or ``string_view`` values, or a sequence of ``str``
    (``None`` for a missing row).

    With ``output="text"``, each text comes back with every word replaced by
    its stem and every other character kept as it was; with
    ``output="stems"``, as the list of its words' stems. A word is what the
    ``radikon`` command and ``words()`` find, lower-cased on its own first
    when ``lower`` is true, and its stem is exactly what
    ``Radikon.Radikon(algorithm).stemWord`` gives. A missing row stays
    missing, an empty one empty.

    The result is the caller's kind of column, in the input's order: a
    pandas ``Series`` with the input's index and name (the ``str`` dtype for
    text, a list-typed one for stems), a polars ``Series`` of the same name,
    a pyarrow ``Array``; for anything else, a ``StemmedColumn`` that any
    Arrow library reads without copying. Only the caller's own library is
    used, none is imported.

    The work runs in native code without the interpreter lock, on
    ``threads`` threads (by default as many as the process may use cores);
    the result is the same whatever their number.

    Raises ``TypeError`` for a column that is not of texts (or a struct of
    more than one column), and ``ValueError`` for an algorithm the library
    does not have, a ``threads`` below 1 or an ``output`` that is neither
    ``"text"`` nor ``"stems"``.

    >>> import pyarrow
    >>> pyarrow.array(stem_column(["The Cats were RUNNING;", None, ""])).to_pylist()
    ['the cat were run;', None, '']
    >>> stem_column(pyarrow.array(["Ponies caring"]), output="stems").to_pylist()
    [['poni', 'care']]
    """
    if threads is None:
        threads = os.process_cpu_count() or 1
    source, rebuild = _kinds.read(column, output)
    return rebuild(_columns.stem_column(source, algorithm, output, lower, threads))
