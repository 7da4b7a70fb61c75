"""The cases of test_cli_signals.py many times over, at other random
moments: a signal that finds a window where the command hangs, leaves a
temporary file or misreports shows up here."""

import itertools
import signal

import pytest

import signal_runs

pytestmark = pytest.mark.slow

ROUNDS = 12


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda s: signal.Signals(s).name)
def test_termination_signals(tmp_path, signum):
    cases = [(signum, to_group, jobs, to_file, finite)
             for to_group, jobs, to_file, finite
             in itertools.product((False, True), (1, 3), (False, True), (False, True))]
    seconds = signal_runs.repeat(signal_runs.terminate_run, tmp_path, cases, ROUNDS, seed=11)
    print(f"{len(cases) * ROUNDS} runs in {seconds:.1f} s")


@pytest.mark.parametrize("stall", [False, True], ids=["streaming", "waiting"])
def test_killed_workers(tmp_path, stall):
    cases = [(signum, to_file, stall)
             for signum in signal_runs.WORKER_SIGNALS
             for to_file in (False, True)]
    seconds = signal_runs.repeat(signal_runs.kill_worker, tmp_path, cases, ROUNDS, seed=12)
    print(f"{len(cases) * ROUNDS} runs in {seconds:.1f} s")
