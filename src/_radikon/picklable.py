"""A stemmer that can be pickled, for worker processes and libraries that
pickle what they are given (Whoosh pickles its schema, analyzers included).

Radikon instances refuse pickling: they hold a libstemmer handle. This
subclass pickles as its algorithm name and cache size, and unpickles as a new
stemmer with an empty cache of that size.
"""

from typing import Self

import Radikon


class PicklableStemmer(Radikon.Radikon):
    """A Radikon stemmer that pickles as its algorithm name and cache size."""

    def __init__(self, algorithm: str, maxCacheSize: int = 10000) -> None:
        super().__init__(algorithm, maxCacheSize)
        self.algorithm = algorithm

    def __reduce__(self) -> tuple[type[Self], tuple[str, int]]:
        return type(self), (self.algorithm, self.maxCacheSize)
