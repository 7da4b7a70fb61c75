"""The code blocks of README.md and docs/*.md, for the tests that run and
type-check them.

A ```python block whose first line starts with ">>>" is a doctest session:
its output lines are what the reader is promised. Any other ```python block
is a script, run as a file of its own. The fence's info string may add words
after "python": "no-run" keeps a block from being run (it is still
type-checked); "needs=a,b" names modules that not every platform the tests
run on has (no 32-bit x86 wheel of pyarrow, polars or duckdb): where one is
missing, the block is neither run nor type-checked. A ```console block is a
shell session: each "$ " line a command, the lines under it its output.
"""

import doctest
import importlib.util
import re
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
# Every page of the site; the pages that only include a file of the
# repository hold no blocks of their own.
DOCUMENTS = [README, *sorted((ROOT / "docs").glob("*.md"))]

FENCE = re.compile(r"^```(\S*)(.*)$")


@dataclass(frozen=True)
class Block:
    path: Path
    line: int  # of the opening fence, 1-based
    language: str
    text: str
    flags: frozenset[str]

    @property
    def name(self):
        return f"{self.path.relative_to(ROOT)}:{self.line}"

    @property
    def module_name(self):
        """A module name of its own: the file name mypy checks it under, and
        what a script block runs as from namespace()."""
        return re.sub(r"\W", "_", f"{self.path.relative_to(ROOT).with_suffix('')}_line_{self.line}")

    @property
    def needs(self):
        """The modules the fence names after "needs=", comma-separated."""
        return [name for flag in self.flags if flag.startswith("needs=")
                for name in flag.removeprefix("needs=").split(",")]

    def missing_modules(self):
        """The modules of "needs=" that are not installed here."""
        return [name for name in self.needs if importlib.util.find_spec(name) is None]

    @property
    def is_session(self):
        return self.text.lstrip().startswith(">>>")

    def namespace(self):
        """Run a script block as a module, for calling its functions: its
        ``__name__`` is not "__main__", so its main part stays out, and names
        no importable module, so pickle-by-value libraries (Spark's) send its
        functions whole, as they do those of a reader's own script."""
        namespace = {"__name__": self.module_name}
        exec(compile(self.text, self.name, "exec"), namespace)
        return namespace

    def source(self):
        """The block as Python source: a session's input lines only."""
        if not self.is_session:
            return self.text
        return "".join(e.source for e in doctest.DocTestParser().get_examples(self.text))

    def commands(self):
        """A console block's (command, expected output) pairs."""
        pairs = []
        for line in self.text.splitlines(keepends=True):
            if line.startswith("$ "):
                pairs.append([line[2:], ""])
            else:
                assert pairs, f"{self.name}: output before the first '$ ' command"
                pairs[-1][1] += line
        return [tuple(pair) for pair in pairs]


def code_blocks(path):
    blocks, current = [], None
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        fence = FENCE.match(line)
        if current is None:
            if fence:
                current = (number, fence.group(1), fence.group(2).split(), [])
        elif line.rstrip() == "```":
            start, language, flags, lines = current
            blocks.append(Block(path, start, language, "\n".join(lines) + "\n", frozenset(flags)))
            current = None
        else:
            current[3].append(line)
    assert current is None, f"{path.name}:{current[0]}: code block never closed"
    return blocks


def all_blocks(language):
    return [b for path in DOCUMENTS for b in code_blocks(path) if b.language == language]


def python_blocks():
    return all_blocks("python")


def block_with(*markers):
    """The one Python block whose text holds every marker."""
    (block,) = [b for b in python_blocks() if all(m in b.text for m in markers)]
    return block
