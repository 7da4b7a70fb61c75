"""``python -m _radikon``: the same as the ``radikon`` command."""

import sys

from .cli import run

# Guarded, so that merely importing it (pydoc, a tool that walks the package) runs nothing.
if __name__ == "__main__":
    sys.exit(run())
