"""The ```python blocks of README.md, for the tests that run and type-check
them.

A block whose first line starts with ">>>" is a doctest session: its output
lines are what the reader is promised. Any other block is a script, run as a
file of its own. The fence's info string may add words after "python":
"no-run" keeps a block from being run (it is still type-checked).
"""

import doctest
import re
from dataclasses import dataclass
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"

FENCE = re.compile(r"^```(\S*)(.*)$")


@dataclass(frozen=True)
class Block:
    line: int  # of the opening fence, 1-based
    text: str
    flags: frozenset[str]

    @property
    def name(self):
        return f"README.md:{self.line}"

    @property
    def is_session(self):
        return self.text.lstrip().startswith(">>>")

    def namespace(self):
        """Run a script block as a module, for calling its functions: its
        ``__name__`` is not "__main__", so its main part stays out, and names
        no importable module, so pickle-by-value libraries (Spark's) send its
        functions whole, as they do those of a reader's own script."""
        namespace = {"__name__": f"readme_line_{self.line}"}
        exec(compile(self.text, self.name, "exec"), namespace)
        return namespace

    def source(self):
        """The block as Python source: a session's input lines only."""
        if not self.is_session:
            return self.text
        return "".join(e.source for e in doctest.DocTestParser().get_examples(self.text))


def python_blocks(path=README):
    blocks, current = [], None
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        fence = FENCE.match(line)
        if current is None:
            if fence:
                current = (number, fence.group(1), fence.group(2).split(), [])
        elif line.rstrip() == "```":
            start, language, flags, lines = current
            if language == "python":
                blocks.append(Block(start, "\n".join(lines) + "\n", frozenset(flags)))
            current = None
        else:
            current[3].append(line)
    assert current is None, f"README.md:{current[0]}: code block never closed"
    return blocks


def block_with(*markers):
    """The one block whose text holds every marker."""
    (block,) = [b for b in python_blocks() if all(m in b.text for m in markers)]
    return block
