"""Runs of `radikon stem` that are signalled at a random moment: the
command, its whole process group, or one of its workers. Shared by the
quick cases in test_cli_signals.py and the many-times loops of
reliability/test_signal_storm.py.

Each run stems text that has a known output (BLOCK over and over), so that
what reached standard output can be checked to be a prefix of the whole
result, and writes into a directory of its own, so that a temporary file
left behind shows.
"""

import os
import random
import resource
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

RADIKON = Path(sys.executable).with_name("radikon")
# The environment of a command that runs as off Linux (without_linux/sitecustomize.py).
WITHOUT_LINUX = {"PYTHONPATH": str(Path(__file__).parent / "without_linux")}
BLOCK = b"cats running ponies\n" * 5000
BLOCK_STEMS = b"cat\nrun\nponi\n" * 5000
PREVIOUS = b"previous contents\n"
# A run that has not ended this long after its signal hangs.
DEADLINE = 30

# Signals that kill a worker. Under the sanitizers a SIGSEGV is theirs: they
# report it as a crash and exit.
WORKER_SIGNALS = [signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGUSR1,
                  signal.SIGRTMIN + 1]
if not os.environ.get("RADIKON_SANITIZER"):
    WORKER_SIGNALS.append(signal.SIGSEGV)

# A worker killed by SIGSEGV would leave a core file in the run's directory.
resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))


def signal_name(signum):
    try:
        return signal.Signals(signum).name
    except ValueError:  # a real-time signal
        return f"signal {signum}"


def caught_signals(pid):
    """The signals the process has handlers for (SigCgt in /proc/PID/status)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("SigCgt:"):
                mask = int(line.split()[1], 16)
                return {n for n in range(1, 65) if mask >> (n - 1) & 1}
    return set()


def blocked_in(pid):
    """The kernel function the process sleeps in."""
    try:
        return Path(f"/proc/{pid}/wchan").read_text()
    except OSError:
        return ""


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listing:
            return [int(child) for child in listing.read().split()]
    except FileNotFoundError:
        return []


def wait_until(condition, what, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < end, f"timed out waiting for {what}"
        time.sleep(0.002)


class Run:
    """One radikon process with its own directory, process group and input:
    an endless stream of BLOCKs on standard input (which ``stall`` stops
    after the first few blocks, with the pipe left open), or the file
    in.txt of ``blocks`` BLOCKs."""

    def __init__(self, directory, jobs, to_file, blocks=None, stall=False, without_linux=False):
        self.directory = Path(directory)
        # The signals it must handle: all three, but SIGHUP where it is hidden.
        self.handled = {signal.SIGINT, signal.SIGTERM} | (set() if without_linux else {signal.SIGHUP})
        self.to_file = to_file
        self.stdout_path = self.directory / "stdout"
        if to_file:
            (self.directory / "out.txt").write_bytes(PREVIOUS)
        args = [RADIKON, "stem", "-l", "english", "-j", str(jobs)]
        if to_file:
            args += ["-o", "out.txt"]
        if blocks is not None:
            (self.directory / "in.txt").write_bytes(BLOCK * blocks)
            args.append("in.txt")
        self.files = sorted([p.name for p in self.directory.iterdir()] + ["stdout"])
        self.expected = BLOCK_STEMS * (blocks or 0)
        with open(self.stdout_path, "wb") as stdout:
            self.proc = subprocess.Popen(
                args, cwd=self.directory, process_group=0, stdout=stdout, bufsize=0,
                stdin=subprocess.PIPE if blocks is None else subprocess.DEVNULL,
                stderr=subprocess.PIPE, env=os.environ | WITHOUT_LINUX if without_linux else None)
        self.feeder = None
        if blocks is None:
            self.feeder = threading.Thread(target=self._feed, args=(stall,), daemon=True)
            self.feeder.start()

    def _feed(self, stall):
        try:
            for count in range(10**6):
                if stall and count == 20:
                    self.proc.wait()
                    break
                self.proc.stdin.write(BLOCK)
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass

    def wait_for_handlers(self):
        """True once the command has installed its handlers; False when a
        finite run ended before it was seen to (as a fast one can)."""
        wait_until(lambda: self.proc.poll() is not None
                   or self.handled <= caught_signals(self.proc.pid),
                   "the signal handlers")
        return self.proc.returncode is None

    def end(self):
        """Exit status and standard error, once it has ended (within DEADLINE)."""
        # Not communicate(), which would close standard input and so end
        # an endless run the normal way.
        try:
            self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            raise AssertionError(f"radikon still running {DEADLINE} s after the signal: "
                                 f"a hang") from None
        err = self.proc.stderr.read()
        self.proc.stderr.close()
        if self.feeder is not None:
            self.feeder.join(timeout=DEADLINE)
        return self.proc.returncode, err.decode(errors="replace")

    def check_left_behind(self, complete):
        """Nothing but the files that were there; a named output holds the
        old content or, when the run completed, the whole result; standard
        output holds a prefix of the result."""
        left = sorted(p.name for p in self.directory.iterdir())
        assert left == self.files, f"left behind: {left}"
        stdout = self.stdout_path.read_bytes()
        if self.to_file:
            assert stdout == b""
            written = (self.directory / "out.txt").read_bytes()
            assert written == (self.expected if complete else PREVIOUS), written[:100]
        elif complete:
            assert stdout == self.expected, "standard output is not the whole result"
        else:
            whole = BLOCK_STEMS * (len(stdout) // len(BLOCK_STEMS) + 1)
            assert stdout == whole[:len(stdout)], "standard output is not a prefix of the stems"


def terminate_run(directory, rng, signum, to_group, jobs, to_file, finite, without_linux=False):
    """Signals the command (or its process group) at a random moment after
    it has installed its handlers. An endless run must end with 128 +
    signum; a finite one (whose end the signal may miss) with that or 0."""
    run = Run(directory, jobs, to_file, blocks=40 if finite else None, without_linux=without_linux)
    if run.wait_for_handlers():
        time.sleep(rng.uniform(0, 0.25))
        (os.killpg if to_group else os.kill)(run.proc.pid, signum)
    else:
        assert finite, "an endless run ended by itself"
    status, err = run.end()
    allowed = {128 + signum, 0} if finite else {128 + signum}
    assert status in allowed and err == "", (status, err)
    run.check_left_behind(complete=status == 0)


def kill_worker(directory, rng, signum, to_file, stall, without_linux=False):
    """Kills one worker at a random moment, while the input streams in or
    while the command waits for more of it: the command must end with one
    line naming the worker and its signal, and status 1."""
    run = Run(directory, 3, to_file, stall=stall, without_linux=without_linux)
    wait_until(lambda: len(children(run.proc.pid)) == 3, "three workers")
    time.sleep(rng.uniform(0, 0.25))
    victim = rng.choice(children(run.proc.pid))
    os.kill(victim, signum)
    status, err = run.end()
    name = signal_name(signum)
    oom = " (out of memory?)" if signum == signal.SIGKILL else ""
    expected = f"radikon: worker process {victim} was killed by {name}{oom}\n"
    assert (status, err) == (1, expected), (status, err)
    run.check_left_behind(complete=False)


def repeat(case, tmp_path, cases, rounds, seed, parallel=4):
    """Runs ``case(directory, rng, *params)`` for every params of ``cases``,
    ``rounds`` times each, ``parallel`` at a time; returns the seconds taken."""
    start = time.monotonic()
    jobs = [(params, index) for params in cases for index in range(rounds)]

    def one(job):
        params, index = job
        directory = tmp_path / f"run-{jobs.index(job)}"
        directory.mkdir()
        try:
            case(directory, random.Random(f"{seed}-{params}-{index}"), *params)
        except AssertionError as e:
            raise AssertionError(f"{case.__name__}{params}, round {index}: {e}") from None

    with ThreadPoolExecutor(parallel) as pool:
        list(pool.map(one, jobs))
    return time.monotonic() - start
