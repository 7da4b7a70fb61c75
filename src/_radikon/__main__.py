"""``python -m _radikon``: the same as the ``radikon`` command."""

import sys

from .cli import main

# Guarded, since worker processes that are not forked import the main module.
if __name__ == "__main__":
    sys.exit(main())
