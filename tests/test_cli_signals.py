"""The radikon command signalled at random moments, a few rounds of each
case (reliability/test_signal_storm.py runs them many times): SIGINT,
SIGTERM and SIGHUP to the command or to its process group, and a worker
of `-j` killed by a signal, while the input streams in or while the
command waits for more. Each must end promptly, with its status, one line
on standard error at most, no temporary file, the named output as it was
and standard output a prefix of the stems."""

import itertools
import signal

import pytest

import signal_runs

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
