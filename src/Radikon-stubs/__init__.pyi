"""Radikon: stemming algorithms from the snowball project.

Type information for the ``Radikon`` extension module, shipped as a stub-only
package beside it so that type checkers find it after a normal install.
"""

from collections.abc import Iterable
from typing import Final, overload

from typing_extensions import disjoint_base

__docformat__: Final[str]

def algorithms(aliases: object = False) -> list[str]:
    """The names of the stemming algorithms libstemmer provides, one per algorithm.

    ``aliases`` is accepted and ignored: the list never holds alias names.
    """

def version() -> str:
    """The module's version string, ``"3.1.0"``."""

@disjoint_base
class Radikon:
    """One instance of a stemming algorithm, with a cache of recent results.

    An instance must not be used by two threads at once. Instances refuse
    pickling and copying with ``TypeError``.
    """

    def __init__(self, algorithm: str, maxCacheSize: int = 10000) -> None:
        """Create a stemmer for ``algorithm``, a name from ``algorithms()`` or
        an alias such as an ISO 639 code ("en", "eng").

        Raises ``KeyError`` for a name libstemmer does not know.
        ``maxCacheSize`` of 0 or less turns the cache off.
        """

    @overload
    def stemWord(self, word: str) -> str:
        """Stem one word: text in, text out; UTF-8 bytes in, bytes out."""

    @overload
    def stemWord(self, word: bytes) -> bytes: ...
    @overload
    def stemWords(self, words: Iterable[str]) -> list[str]:
        """Stem every word of an iterable; each stem comes back in its word's kind."""

    @overload
    def stemWords(self, words: Iterable[bytes]) -> list[bytes]: ...
    @overload
    def stemWords(self, words: Iterable[str | bytes]) -> list[str | bytes]: ...
    @property
    def maxCacheSize(self) -> int:
        """The cache limit; setting it trims the cache, 0 or less empties and disables it."""

    @maxCacheSize.setter
    def maxCacheSize(self, value: int) -> None: ...
