"""The radikon command signalled at random moments, a few rounds of each
case (reliability/test_signal_storm.py runs them many times): SIGINT,
SIGTERM and SIGHUP to the command or to its process group, and a worker
of `-j` killed by a signal, while the input streams in or while the
command waits for more. Each must end promptly, with its status, one line
on standard error at most, no temporary file, the named output as it was
and standard output a prefix of the stems.

Then the same without chance: a signal before each system call of the
command in turn (fault_points.py), also while a failed write unwinds; a
step after the temporary file is made that fails; and an output whose
opening blocks. Last, the undo steps: each runs whatever the others do, a
signal among them included.
"""

import errno
import itertools
import os
import signal
import subprocess
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from _radikon import termination

import fault_points
import signal_runs

TEXT = b"cats running\n"
STEMMED = b"cat\nrun\n"
PREVIOUS = b"previous contents\n"
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

TERMINATIONS = list(itertools.product(
    (signal.SIGINT, signal.SIGTERM, signal.SIGHUP),  # signum
    (False, True),  # to the process group
    (1, 3),  # jobs
))


@pytest.mark.parametrize("to_file", [False, True], ids=["stdout", "-o"])
def test_termination_signal_ends_the_run(tmp_path, to_file):
    cases = [(*case, to_file, False) for case in TERMINATIONS]
    signal_runs.repeat(signal_runs.terminate_run, tmp_path, cases, rounds=1, seed=1)


def test_termination_signal_near_the_end(tmp_path):
    # A finite input: the signal may come while the output is renamed into
    # place, or after; the file is then whole or as it was.
    cases = [(signal.SIGTERM, True, jobs, True, True) for jobs in (1, 3)]
    signal_runs.repeat(signal_runs.terminate_run, tmp_path, cases, rounds=3, seed=2)


@pytest.mark.parametrize("stall", [False, True], ids=["streaming", "waiting"])
def test_killed_worker_ends_the_run(tmp_path, stall):
    to_files = itertools.cycle((True, False))
    cases = [(signum, next(to_files), stall) for signum in signal_runs.WORKER_SIGNALS]
    signal_runs.repeat(signal_runs.kill_worker, tmp_path, cases, rounds=1, seed=3)


def test_termination_raised_where_it_can_only_be_reported_is_kept(python):
    # A signal handled inside a __del__ (or a weakref callback, as the import
    # system's module locks have) raises Terminated where Python only reports
    # it: it must neither be printed nor lost.
    out = python("""
        import io, signal, sys
        from _radikon import termination

        termination.install()
        sys.stderr = io.StringIO()

        class Finalised:
            def __del__(self):
                signal.raise_signal(signal.SIGHUP)

        Finalised()
        print("went on")
        try:
            termination.check()
        except termination.Terminated as e:
            print("raised again", e.status)
        print("reported", repr(sys.stderr.getvalue()))
        """)
    assert out == "went on\nraised again 129\nreported ''\n"


# --- a signal before each system call -------------------------------------------


def signal_sweep(tmp_path, args, fail="", error=0):
    """``radikon ARGS`` (-o out.txt, in.txt) run once for each system call
    it makes, with a termination signal (SIGINT, SIGTERM, SIGHUP in turn)
    raised just before that call: (signal, process, directory) of each."""
    calls = fault_points.count_calls(args, setup(tmp_path / "count"), fail=fail, error=error)

    def one(at):
        signum = SIGNALS[at % 3]
        directory = setup(tmp_path / f"at-{at}")
        return signum, fault_points.run(args, directory, signum=signum, at=at, fail=fail,
                                        error=error), directory

    with ThreadPoolExecutor(4) as pool:
        return list(pool.map(one, range(1, calls + 1)))


def setup(directory):
    directory.mkdir()
    (directory / "in.txt").write_bytes(TEXT)
    (directory / "out.txt").write_bytes(PREVIOUS)
    return directory


def listing(directory):
    return sorted(p.name for p in directory.iterdir())


@pytest.mark.parametrize("args", [
    ["stem", "-l", "english", "-o", "out.txt", "in.txt"],
    ["stem", "-l", "english", "-j", "3", "-o", "out.txt", "in.txt"],
    ["stem", "-l", "english", "-j", "3", "in.txt"],
    ["stem", "-l", "klingon", "-o", "out.txt"],
    ["algorithms"],
], ids=["-o", "-j-o", "-j-stdout", "failing", "algorithms"])
def test_signal_at_any_system_call(tmp_path, args):
    # From the first call after the handlers are in place to the last
    # before the exit: each run ends with the signal's status, silently,
    # leaving nothing behind and the output as it was (standard output a
    # prefix of the stems), until the run is done (its output in place, its
    # message written); from then on the signal changes nothing.
    whole = fault_points.run(args, setup(tmp_path / "whole"))
    finished = None
    for at, (signum, proc, directory) in enumerate(signal_sweep(tmp_path, args), 1):
        where = f"signal {signum} before call {at}: {proc.stderr[-300:]!r}"
        assert listing(directory) == ["in.txt", "out.txt"], where
        if proc.returncode == 128 + signum:
            assert finished is None, f"{where}; the run had finished before call {finished}"
            assert proc.stderr == b"" and whole.stdout.startswith(proc.stdout), where
            assert (directory / "out.txt").read_bytes() == PREVIOUS, where
        else:
            finished = finished or at
            assert (proc.returncode, proc.stdout, proc.stderr) == \
                (whole.returncode, whole.stdout, whole.stderr), where
            assert (directory / "out.txt").read_bytes() == \
                (tmp_path / "whole" / "out.txt").read_bytes(), where


@pytest.mark.parametrize("jobs", [1, 3])
def test_signal_while_a_failed_write_unwinds(tmp_path, jobs):
    # The disk is full, and a signal comes while that failure is handled:
    # the temporary file goes all the same.
    args = ["stem", "-l", "english", "-j", str(jobs), "-o", "out.txt", "in.txt"]
    message = b"radikon: cannot write out.txt: No space left on device\n"
    for at, (signum, proc, directory) in enumerate(
            signal_sweep(tmp_path, args, fail="write", error=errno.ENOSPC), 1):
        where = f"signal {signum} before call {at}: {proc.stderr[-300:]!r}"
        assert proc.returncode in (1, 128 + signum), where
        assert proc.stderr in (b"", message) and proc.stdout == b"", where
        assert listing(directory) == ["in.txt", "out.txt"], where
        assert (directory / "out.txt").read_bytes() == PREVIOUS, where


# --- a step after the temporary file fails -------------------------------------------


@pytest.mark.parametrize("function, error, succeeds", [
    # Owners the user may not give, or that a user namespace does not map
    # (rootless containers): the new file is the user's own.
    ("fchown", errno.EPERM, True),
    ("fchown", errno.EINVAL, True),
    ("fchown", errno.EIO, False),
    ("fchmod", errno.EIO, False),
    ("write", errno.ENOSPC, False),
    ("fsync", errno.EIO, False),
    ("replace", errno.EIO, False),
])
def test_failure_after_the_temporary_file_leaves_nothing(tmp_path, function, error, succeeds):
    directory = setup(tmp_path / "run")
    (directory / "out.txt").chmod(0o640)
    proc = fault_points.run(["stem", "-l", "english", "-o", "out.txt", "in.txt"], directory,
                            fail=function, error=error)
    assert listing(directory) == ["in.txt", "out.txt"]
    if succeeds:
        assert (proc.returncode, proc.stderr) == (0, b"")
        assert (directory / "out.txt").read_bytes() == STEMMED
        assert (directory / "out.txt").stat().st_mode & 0o777 == 0o640
    else:
        assert proc.returncode == 1
        assert proc.stderr == f"radikon: cannot write out.txt: {os.strerror(error)}\n".encode()
        assert (directory / "out.txt").read_bytes() == PREVIOUS


# --- an output whose opening blocks ---------------------------------------------------


@pytest.mark.parametrize("signum", SIGNALS, ids=lambda s: signal.Signals(s).name)
def test_signal_stops_a_fifo_output_without_reader(tmp_path, signum):
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "in.txt").write_bytes(TEXT)
    proc = subprocess.Popen([signal_runs.RADIKON, "stem", "-l", "english", "-o", "fifo",
                             "in.txt"], cwd=tmp_path, stderr=subprocess.PIPE)
    try:
        # Opening a FIFO for writing waits for a reader in wait_for_partner.
        signal_runs.wait_until(lambda: signal_runs.blocked_in(proc.pid) == "wait_for_partner",
                               "the command to wait for the FIFO's reader")
        proc.send_signal(signum)
        status = proc.wait(timeout=signal_runs.DEADLINE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (status, proc.stderr.read()) == (128 + signum, b"")
    assert listing(tmp_path) == ["fifo", "in.txt"]


# --- before the handlers are in place ---------------------------------------------------

# Ctrl-C while the command imports what it needs, before its own handlers are
# in place: a sitecustomize that interrupts the import of the command's code.
INTERRUPTED_IMPORT = textwrap.dedent("""
    import os, signal, sys

    class Interrupt:
        def find_spec(self, name, path=None, target=None):
            if name == "_radikon.cli":
                os.kill(os.getpid(), signal.SIGINT)
            return None

    sys.meta_path.insert(0, Interrupt())
""")


def test_interrupt_during_start_up_ends_the_command_as_any_program(tmp_path):
    (tmp_path / "sitecustomize.py").write_text(INTERRUPTED_IMPORT)
    proc = subprocess.run([signal_runs.RADIKON, "algorithms"], capture_output=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": str(tmp_path)})
    # Killed by the signal, as a shell reports with 130: no KeyboardInterrupt traceback.
    assert (proc.returncode, proc.stderr) == (-signal.SIGINT, b"")


# --- the undo steps ---------------------------------------------------------------------


@pytest.mark.parametrize("failures", [
    [None, None, None],
    [OSError(errno.EIO, "Input/output error"), None, None],
    [None, ChildProcessError(errno.ECHILD, "No child processes"), None],
    [PermissionError(errno.EACCES, "Permission denied"), None, KeyError("worker")],
    [RuntimeError("first"), MemoryError(), OSError(errno.EBADF, "Bad file descriptor")],
], ids=["none", "first", "middle", "two", "all"])
def test_every_undo_step_runs_and_the_first_failure_is_raised(failures):
    # One step that cannot undo its part (an unlink refused, a worker gone)
    # leaves the others still to do theirs; the first failure is what the
    # run reports, and each later one is noted on it, not lost.
    undo = termination.Undo()
    ran = []

    def step(number, failure):
        def run():
            ran.append(number)
            if failure is not None:
                raise failure
        return run

    for number, failure in reversed(list(enumerate(failures))):  # latest first
        undo.push(step(number, failure))
    raised = [failure for failure in failures if failure is not None]
    if raised:
        with pytest.raises(type(raised[0])) as info:
            undo.run()
        assert info.value is raised[0]
        notes = getattr(info.value, "__notes__", [])
        assert len(notes) == len(raised) - 1, notes
        for later, note in zip(raised[1:], notes):
            assert type(later).__name__ in note and str(later) in note, note
    else:
        undo.run()
    assert ran == list(range(len(failures)))
    assert undo.steps == []


def test_signal_during_the_undo_steps_cuts_none_short(python):
    # A run that fails unforeseen (a fault of the command's own) is undone
    # with the handlers still in place: a signal then must not stop the
    # steps, nor take the place of the failure.
    out = python("""
        import signal, sys
        from _radikon import cli

        def command(argv, undo):
            undo.push(lambda: print("first step undone"))
            undo.push(lambda: signal.raise_signal(signal.SIGTERM))
            raise RuntimeError("unforeseen")

        cli.run_command = command
        try:
            cli.main([])
        except RuntimeError as e:
            print("raised", e)
        """)
    assert out == "first step undone\nraised unforeseen\n"
