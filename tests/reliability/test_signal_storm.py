"""The cases of test_cli_signals.py many times over, at other random
moments: a signal that finds a window where the command hangs, leaves a
temporary file or misreports shows up here."""

import itertools
import signal

import pytest

import signal_runs

pytestmark = pytest.mark.slow

ROUNDS = 12


# Also as off Linux (signal_runs.WITHOUT_LINUX), where there is no SIGHUP.
@pytest.mark.parametrize("signum, without_linux", [
    *(pytest.param(signum, False, id=signum.name)
      for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)),
    *(pytest.param(signum, True, id=f"{signum.name}-without-linux")
      for signum in (signal.SIGINT, signal.SIGTERM)),
])
def test_termination_signals(tmp_path, signum, without_linux):
    cases = [(signum, to_group, jobs, to_file, finite, without_linux)
             for to_group, jobs, to_file, finite
             in itertools.product((False, True), (1, 3), (False, True), (False, True))]
    seconds = signal_runs.repeat(signal_runs.terminate_run, tmp_path, cases, ROUNDS, seed=11)
    print(f"{len(cases) * ROUNDS} runs in {seconds:.1f} s")


@pytest.mark.parametrize("without_linux", [False, True], ids=["linux", "without-linux"])
@pytest.mark.parametrize("stall", [False, True], ids=["streaming", "waiting"])
def test_killed_workers(tmp_path, stall, without_linux):
    cases = [(signum, to_file, stall, without_linux)
             for signum in signal_runs.WORKER_SIGNALS
             for to_file in (False, True)]
    seconds = signal_runs.repeat(signal_runs.kill_worker, tmp_path, cases, ROUNDS, seed=12)
    print(f"{len(cases) * ROUNDS} runs in {seconds:.1f} s")
