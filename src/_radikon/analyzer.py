"""An analyzer for scikit-learn's text vectorizers that stems with Radikon and
survives pickling, so that a fitted vectorizer or pipeline can be saved with
joblib and loaded in another process.

A Radikon instance refuses pickling (it holds a libstemmer handle), and a
vectorizer pickles its analyzer with it. This one pickles as its algorithm
name only and makes its stemmer on first use, wherever it was unpickled.
"""

from typing import Any

import Radikon

from . import words


class StemmingAnalyzer:
    """Splits a text into words as the radikon command does (runs of word
    characters, combining marks and joiners included, so that Hindi or
    decomposed accents stay whole), lower-cases each and stems them."""

    def __init__(self, algorithm: str = "english") -> None:
        self.algorithm = algorithm
        self._stemmer: Radikon.Radikon | None = None

    def __call__(self, text: str) -> list[str]:
        if self._stemmer is None:
            self._stemmer = Radikon.Radikon(self.algorithm)
        return self._stemmer.stemWords(words.lower_each(words.find(text)))

    def __getstate__(self) -> dict[str, Any]:
        return {"algorithm": self.algorithm}  # the stemmer stays behind

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.algorithm = state["algorithm"]
        self._stemmer = None

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.algorithm!r})"
