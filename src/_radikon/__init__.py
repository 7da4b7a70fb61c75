"""Radikon's companion package: the ``radikon`` command, the build record
reader behind ``radikon_build``, and small helpers for using the extension
module in worker processes.

Private: the library's interface is the extension module ``Radikon``, and
``radikon_build`` for which Snowball it stems with.
"""
