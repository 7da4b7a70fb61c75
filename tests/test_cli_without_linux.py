"""The radikon command where Linux's extras are missing, as on macOS (no
pidfds, no pipe sizes, no /proc) and Windows (no SIGHUP, no fork):
without_linux/sitecustomize.py takes them away from the command's
processes. `-j` then notices a worker's end on a pipe of its own and sends
a worker one piece at a time; the stems, the signals and a dying worker
must behave as they do on Linux."""

import itertools
import os
import signal
import subprocess
import sys

import pytest

import signal_runs

RADIKON = signal_runs.RADIKON
ENV = os.environ | signal_runs.WITHOUT_LINUX


def stems(*args, input=None, env=None, cwd=None):
    proc = subprocess.run([RADIKON, "stem", "-l", "english", *args], input=input, env=env,
                          cwd=cwd, capture_output=True, timeout=120)
    assert (proc.returncode, proc.stderr) == (0, b""), proc.stderr
    return proc.stdout


@pytest.mark.parametrize("source", ["file", "pipe"])
@pytest.mark.parametrize("jobs", [2, 5])
def test_jobs_stem_as_one_process(tmp_path, source, jobs):
    # Pieces far larger than the 64 KiB a pipe holds by default, and many of them.
    text = signal_runs.BLOCK * 30
    (tmp_path / "in.txt").write_bytes(text)
    expected = stems("in.txt", cwd=tmp_path)
    if source == "file":
        assert stems("-j", str(jobs), "in.txt", env=ENV, cwd=tmp_path) == expected
    else:
        assert stems("-j", str(jobs), input=text, env=ENV) == expected


def test_sighup_is_left_alone(tmp_path):
    # The hiding reaches the command: where there is no SIGHUP it handles
    # the other two only.
    run = signal_runs.Run(tmp_path, 2, False, without_linux=True)
    assert run.wait_for_handlers()
    caught = signal_runs.caught_signals(run.proc.pid)
    os.kill(run.proc.pid, signal.SIGTERM)
    assert run.end() == (128 + signal.SIGTERM, "")
    assert {signal.SIGINT, signal.SIGTERM} <= caught and signal.SIGHUP not in caught


@pytest.mark.parametrize("to_file", [False, True], ids=["stdout", "-o"])
def test_termination_signal_ends_the_run(tmp_path, to_file):
    cases = [(*case, to_file, False, True) for case in itertools.product(
        (signal.SIGINT, signal.SIGTERM), (False, True), (1, 3))]
    signal_runs.repeat(signal_runs.terminate_run, tmp_path, cases, rounds=1, seed=4)


@pytest.mark.parametrize("stall", [False, True], ids=["streaming", "waiting"])
def test_killed_worker_ends_the_run(tmp_path, stall):
    cases = [(signum, to_file, stall, True) for signum, to_file in itertools.product(
        (signal.SIGKILL, signal.SIGTERM), (False, True))]
    signal_runs.repeat(signal_runs.kill_worker, tmp_path, cases, rounds=1, seed=5)


@pytest.mark.parametrize("jobs, status, err, output", [
    ("2", 2, "radikon: -j 2: worker processes are forked, and this system cannot fork "
             "(run without -j)\n", None),
    ("0", 0, "", "cat\n"),  # one per CPU: one process where none can be forked
])
def test_jobs_without_fork(tmp_path, jobs, status, err, output):
    (tmp_path / "in.txt").write_text("cats\n")
    proc = subprocess.run(
        [sys.executable, "-c", "import os, sys; del os.fork; from _radikon import cli; "
                               "sys.exit(cli.main(sys.argv[1:]))",
         "stem", "-l", "english", "-j", jobs, "-o", "out.txt", "in.txt"],
        cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (status, "", err)
    names = ["in.txt"] if output is None else ["in.txt", "out.txt"]
    assert sorted(p.name for p in tmp_path.iterdir()) == names
    if output is not None:
        assert (tmp_path / "out.txt").read_text() == output
