from typing import Literal

from ._arrow import StemmedColumn

def stem_column(
    source: object, algorithm: str, output: Literal["text", "stems"], lower: bool, threads: int, /
) -> StemmedColumn: ...
