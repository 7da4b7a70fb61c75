"""Which Snowball the installed Radikon stems with.

Stems depend on the Snowball release: an index made with one build must be
queried with a build whose ``snowball()`` is equal. The answer is read from
the extension module this process loads (its build record, and for a build
against the system's libstemmer the package that owns the shared object
mapped into the process), never from how it was meant to be built.

``snowball()`` returns a ``Snowball`` (a named tuple):

- ``version``: the Snowball release, such as ``"3.1.1"``; None when it cannot
  be told (a system library that no dpkg package owns), with ``reason``
  saying why;
- ``mode`` and ``compiled_in``: ``"bundled"`` (compiled into the extension)
  or ``"system"`` (the system's shared libstemmer);
- ``sha256``: the SHA-256 content hash of the compiled-in Snowball tree, for
  builds that record it; None for the system library;
- ``describe()``: the text ``radikon --version`` shows.

The module ``Radikon`` itself stays as it is: this companion module answers
for it, under a name that no case-insensitive file system confuses with it.
"""

from _radikon import build_info
from _radikon.build_info import Snowball

__all__ = ["Snowball", "snowball"]


def snowball() -> Snowball:
    """The Snowball behind the loaded ``Radikon`` module (worked out once
    per process; every call returns the same object)."""
    return build_info.libstemmer()
