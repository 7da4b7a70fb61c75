"""Radikon's companion package: the ``radikon`` command and small helpers
for using the extension module in worker processes.

Private: the extension module ``Radikon`` is the library's interface.
"""
