"""SIGINT, SIGTERM and SIGHUP (where there is one) end the command like any
other failure.

The first of them raises Terminated wherever the main process is, even in a
blocking read or write, so the command unwinds, removes what it has begun
and exits with 128 + the signal's number. Later ones are ignored: `timeout`
and systemd signal the command and then its whole process group, and a
second exception raised in the middle of the clean-up would cut it short.

What a run leaves behind unless it is undone (a temporary file, worker
processes) is registered with the run's Undo the moment it exists, and the
outermost level runs the undo steps after everything else, whatever ended
the run: a signal that comes while another error unwinds included. Only a
step that makes such a thing and registers it runs inside ``deferred()``,
which holds the signals back until both are done, and the final rename that
ends the run; never a call that can block (opening a FIFO with no reader),
which a signal must be able to stop.

Python runs the handler between any two steps of Python code, and some of
that code can only report an exception, not pass it on: a weakref callback
(the import system's module locks have them), a ``__del__``. Terminated
raised there is kept instead of reported, and ``check()``, called once a
chunk, before each read of an input that may keep the command waiting and
before the output is put in place, raises it again.
"""

import sys

# The signal module's functions and numbers without the enumerations it
# wraps them in, whose set-up is a tenth of the command's start-up.
import _signal

# Those of them the system has: Windows has no SIGHUP.
NAMES = {getattr(_signal, name): name for name in ("SIGINT", "SIGTERM", "SIGHUP")
         if hasattr(_signal, name)}
SIGNALS = tuple(NAMES)
# Without signal masks (Windows) deferred() holds nothing back.
MASKS = hasattr(_signal, "pthread_sigmask")


class Terminated(BaseException):
    """Raised by the first termination signal; a BaseException, so that no
    ``except Exception`` on the way swallows it."""

    def __init__(self, signum):
        super().__init__(NAMES[signum])
        self.status = 128 + signum


def ignore():
    """From here on the command ends as it would without a signal: called
    once its output is in place (inside ``deferred()``, which then drops
    one that is pending), and once its exit status is known."""
    for signum in SIGNALS:
        _signal.signal(signum, _signal.SIG_IGN)


def _terminate(signum, frame):
    ignore()
    raise Terminated(signum)


_lost = None  # Terminated raised where it could only be reported


def _keep_lost(unraisable, report=sys.unraisablehook):
    global _lost
    if isinstance(unraisable.exc_value, Terminated):
        _lost = unraisable.exc_value
    else:
        report(unraisable)


def check():
    """Raises again a Terminated that was lost where it was raised."""
    if _lost is not None:
        raise _lost


def install():
    sys.unraisablehook = _keep_lost
    for signum in SIGNALS:
        _signal.signal(signum, _terminate)


class Undo:
    """The steps that undo what a run has begun, latest first. A step does
    nothing once what it undoes has been closed or put in place, so they
    run after a run that succeeded too."""

    def __init__(self):
        self.steps = []

    def push(self, step):
        self.steps.append(step)

    def run(self):
        """Runs every step, also after one has failed, and then raises the
        first failure, with a note of each later one."""
        first = None
        while self.steps:
            try:
                self.steps.pop()()
            except BaseException as e:
                if first is None:
                    first = e
                else:
                    first.add_note(f"undoing the run also failed: {type(e).__name__}: {e}")
        if first is not None:
            raise first


class deferred:
    """Hold the termination signals back for the duration of the block; one
    that arrived meanwhile is delivered at its end. (A class rather than a
    contextlib generator: contextlib is more to import than this module.)"""

    def __enter__(self):
        if MASKS:
            self.previous = _signal.pthread_sigmask(_signal.SIG_BLOCK, SIGNALS)

    def __exit__(self, *exc_info):
        if MASKS:
            _signal.pthread_sigmask(_signal.SIG_SETMASK, self.previous)


def reset_in_child():
    """In a forked worker: the default actions again, then the signals let
    through. One that arrived since the fork, held back by ``deferred()``,
    now ends the worker; when it was meant for the command's whole process
    group, the main process got it as well and ends with its status."""
    for signum in SIGNALS:
        _signal.signal(signum, _signal.SIG_DFL)
    _signal.pthread_sigmask(_signal.SIG_UNBLOCK, SIGNALS)  # every system that forks has masks
