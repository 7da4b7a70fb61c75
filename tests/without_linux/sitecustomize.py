"""On PYTHONPATH, makes every interpreter but pytest's own run as on a system
without what the radikon command has only on Linux (pidfds, pipe sizes,
/proc) and without SIGHUP, which Windows lacks: the command's processes see
them missing, as tests/fault_points.py makes os calls fail."""

import builtins
import fcntl
import os
import signal
import sys

import _signal


def _without_proc(real):
    def call(path, *args, **kwargs):
        if isinstance(path, (str, bytes, os.PathLike)) and os.fsdecode(path).startswith("/proc"):
            raise FileNotFoundError(2, os.strerror(2), path)
        return real(path, *args, **kwargs)
    return call


if "pytest" not in sys.orig_argv[1:3]:
    del os.pidfd_open, fcntl.F_SETPIPE_SZ, fcntl.F_GETPIPE_SZ, _signal.SIGHUP, signal.SIGHUP
    for name in ("open", "stat", "lstat", "readlink", "listdir", "scandir"):
        setattr(os, name, _without_proc(getattr(os, name)))
    builtins.open = _without_proc(builtins.open)
