"""The scikit-learn analyzer's former, private place: models pickled while it
lived here name it so, and still load. It is radikon_text.StemmingAnalyzer."""

from radikon_text import StemmingAnalyzer

__all__ = ["StemmingAnalyzer"]
