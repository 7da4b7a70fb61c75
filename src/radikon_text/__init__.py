"""Radikon for columns of text and for scikit-learn.

- ``stem_column(column, ...)``: every text of a column stemmed in one call,
  in native code on every core, for a pandas, polars or pyarrow column, a
  duckdb result, anything else that exports the Arrow PyCapsule interface,
  or a list of texts; the result comes back as the same kind of column.
- ``StemmingAnalyzer``: an analyzer for scikit-learn's text vectorizers that
  can be pickled with the fitted model.
- ``words(text)``: the words of a text, as the ``radikon`` command finds them.

Every one of them splits text into words in the same way, lower-cases each
word on its own and stems it with ``Radikon.Radikon(algorithm).stemWord``.
"""

from ._analyzer import StemmingAnalyzer
from ._arrow import StemmedColumn
from ._column import stem_column
from ._splitting import words

__all__ = ["StemmedColumn", "StemmingAnalyzer", "stem_column", "words"]
