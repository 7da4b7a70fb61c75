"""An analyzer for scikit-learn's text vectorizers that stems with Radikon and
survives pickling, so that a fitted vectorizer or pipeline can be saved with
joblib and loaded in another process.

A Radikon instance refuses pickling (it holds a libstemmer handle), and a
vectorizer pickles its analyzer with it. This one pickles as its algorithm
name only and makes its stemmer again on first use, wherever it was
unpickled.
"""

from typing import Any

import Radikon
from _radikon import words


class StemmingAnalyzer:
    """A text's stems, for the ``analyzer`` of scikit-learn's
    ``TfidfVectorizer`` and ``CountVectorizer``.

    Splits a text into words as the radikon command does (runs of word
    characters, combining marks and joiners included, so that Hindi or
    decomposed accents stay whole), lower-cases each word on its own and
    stems them:

    >>> StemmingAnalyzer("english")("The Cats were RUNNING")
    ['the', 'cat', 'were', 'run']

    An algorithm the library does not have is a ``ValueError`` here, when
    the analyzer is made, not when a vectorizer first calls it. One
    analyzer must not be used by two threads at once; worker processes each
    unpickle a copy of their own.
    """

    # Pickles and reprs name the public path, which stays when modules move.
    __module__ = "radikon_text"

    def __init__(self, algorithm: str = "english") -> None:
        self.algorithm = algorithm
        self._stemmer: Radikon.Radikon | None = _stemmer(algorithm)

    def __call__(self, text: str) -> list[str]:
        if self._stemmer is None:  # first use since unpickling
            self._stemmer = _stemmer(self.algorithm)
        return self._stemmer.stemWords(words.lower_each(words.find(text)))

    def __getstate__(self) -> dict[str, Any]:
        return {"algorithm": self.algorithm}  # the stemmer stays behind

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.algorithm = state["algorithm"]
        self._stemmer = None

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.algorithm!r})"


def _stemmer(algorithm: str) -> Radikon.Radikon:
    try:
        return Radikon.Radikon(algorithm)
    except KeyError as error:  # a name the library does not know: a bad value
        raise ValueError(*error.args) from None
