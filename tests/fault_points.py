"""The radikon command with a fault injected at one system call of its main
process: cli.run() in a subprocess whose os functions (and the signal mask)
are wrapped. The calls are counted from the moment the termination handlers
are in place; before call number ``at`` a termination signal is raised, so
that the command meets it exactly there, and before the first call of
``fail`` (a name of the os module) that call fails with ``errno`` instead;
writes to standard error are left alone, so the message gets out."""

import subprocess
import sys

HOOKED = r"""
import _signal, os, signal, sys
from _radikon import cli, termination

signum, at, fail, error = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
main_pid, getpid = os.getpid(), os.getpid
calls = 0
counting = False


def hooked(name, real):
    def call(*args, **kwargs):
        global calls, fail
        if counting and getpid() == main_pid:  # a worker's calls are its own
            calls += 1
            if calls == at:
                signal.raise_signal(signum)
            if name == fail and not (name == "write" and args[0] == 2):
                fail = None
                raise OSError(error, os.strerror(error))
        return real(*args, **kwargs)
    return call


for name, value in list(vars(os).items()):
    if type(value) is type(os.getpid) and name != "getpid":
        setattr(os, name, hooked(name, value))
_signal.pthread_sigmask = hooked("pthread_sigmask", _signal.pthread_sigmask)
real_install = termination.install


def install():
    global counting
    real_install()
    counting = True


termination.install = install
sys.argv[:5] = ["radikon"]
status = cli.run()
if at < 0:
    os.write(2, f"{calls}\n".encode())
sys.exit(status)
"""


def run(args, cwd, input=b"", signum=15, at=0, fail="", error=0):
    """The finished subprocess; ``at`` 0 raises no signal, and -1 none but
    adds a last line to standard error: how many calls the run made."""
    return subprocess.run([sys.executable, "-c", HOOKED, str(signum), str(at), fail, str(error),
                           *map(str, args)], cwd=cwd, input=input, capture_output=True,
                          timeout=120)


def count_calls(args, cwd, input=b"", fail="", error=0):
    proc = run(args, cwd, input, at=-1, fail=fail, error=error)
    return int(proc.stderr.splitlines()[-1])
