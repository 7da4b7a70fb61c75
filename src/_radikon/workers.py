"""`radikon stem -j N`: stemming in N forked worker processes.

Each worker has a pipe of its own in each direction. Pieces of text go to
the workers in turn and their results are read back in the order the pieces
were sent, so the output keeps the input's order. A worker has at most two
pieces: the one it stems and the next, waiting in its pipe, so that it need
not wait for the main process between them. Neither side can wait on the
other for ever: the main process writes a second piece only when it fits
into the pipe beside what is still unread there, and any other piece only
once it has read all of that worker's results. A worker's result pipe ends,
and its sentinel (its pidfd, or where there are none a pipe that only the
worker holds open) becomes readable, exactly when it has died, so a worker
killed by any signal (the OOM killer's SIGKILL included) is noticed at once
and reported. A worker whose stemming fails (out of memory, say) sends the
reason in one line in place of the result, for the main process to report,
and exits.

The workers run in process groups of their own. A signal meant for the
whole command (Ctrl-C, `kill -- -PGID`, `timeout`) thus reaches only the
main process, which kills the workers and ends with that signal's status,
rather than seeing them die first and reporting a failure. A worker whose
main process has gone reads the end of its task pipe and exits.
"""

import collections
import fcntl
import os
import select
import signal
import struct
import termios

from . import termination
from .errors import EXIT_FAILURE, CliError, one_line
from .sinks import Reader, Sink

_TASK = struct.Struct("=Q")  # text bytes
_RESULT = struct.Struct("=QQ")  # output bytes, words
# In a result's output bytes: the worker failed, and the bytes of its reason follow (their
# number in place of the words). The worker then exits.
_FAILED = (1 << 64) - 1
# Big enough for a whole piece of text, so a worker takes its task in one go
# (unprivileged processes may ask for up to /proc/sys/fs/pipe-max-size).
PIPE_SIZE = 1 << 20
# Pipe sizes can be set and read on Linux only. Elsewhere a task pipe is
# taken to hold nothing: a worker is sent its next piece only once its
# results are read, so it waits for the main process between pieces.
SIZED_PIPES = hasattr(fcntl, "F_SETPIPE_SZ") and hasattr(fcntl, "F_GETPIPE_SZ")
# Where there are no pidfds (Linux before 5.3, other systems), a worker's end
# is noticed on a pipe whose only write end it holds, which ends with it.
PIDFDS = hasattr(os, "pidfd_open")


def _pipe():
    read, write = os.pipe()
    if SIZED_PIPES:
        try:
            fcntl.fcntl(write, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
        except PermissionError:
            pass  # a lower system limit: smaller writes, same result
    return read, write


def _serve(stemming, tasks, results, inherited):
    """The worker's life, right after the fork: stem tasks until the main
    process closes the task pipe (or goes away). Leaves by os._exit, so that
    nothing the main process had begun (buffers, atexit hooks, the caller's
    frames) runs again here."""
    status = EXIT_FAILURE
    try:
        os.setpgid(0, 0)
        termination.reset_in_child()
        # A worker holding these would keep the pipes of the other workers,
        # and of itself, open after they or the main process had gone.
        for fd in inherited:
            os.close(fd)
        tasks = open(tasks, "rb")
        results = open(results, "wb")
        while header := tasks.read(_TASK.size):
            (size,) = _TASK.unpack(header)
            try:
                data, count = stemming(tasks.read(size))
            except Exception as e:
                reason = one_line(e).encode(errors="backslashreplace")
                results.write(_RESULT.pack(_FAILED, len(reason)))
                results.write(reason)
                results.flush()
                return
            results.write(_RESULT.pack(len(data), count))
            results.write(data)
            results.flush()
        status = 0
    finally:
        os._exit(status)


def _signal_name(signum):
    try:
        return signal.Signals(signum).name
    except ValueError:  # a real-time signal
        return f"signal {signum}"


def _reason_left(results):
    """The reason a failed worker sent, read past the results before it, or
    None when the pipe ends without one."""
    while len(header := results.read(_RESULT.size)) == _RESULT.size:
        size, count = _RESULT.unpack(header)
        if size == _FAILED:
            return results.read(count)
        results.read(size)
    return None


class Worker:
    def __init__(self, pid, tasks, results, sentinel):
        self.pid = pid
        self.sentinel = sentinel  # readable once the worker has ended
        self.tasks = tasks
        self.capacity = fcntl.fcntl(tasks.fileno(), fcntl.F_GETPIPE_SZ) if SIZED_PIPES else 0
        self.results = results
        self.pieces = 0  # sent, their results not read yet

    def room_for(self, size):
        """Whether ``size`` more bytes fit into the task pipe beside those
        the worker has not read yet, so that writing them cannot block."""
        unread = struct.unpack("i", fcntl.ioctl(self.tasks.fileno(), termios.FIONREAD,
                                                b"\0" * 4))[0]
        return unread + size <= self.capacity


class WatchedReader(Reader):
    """An input that may keep the main process waiting, read only once it
    has data, so that a worker that dies meanwhile is reported then rather
    than at the next input."""

    def __init__(self, raw, pool):
        super().__init__(raw)
        self.pool = pool

    def readinto(self, buffer):
        while True:
            termination.check()
            self.pool.wait_readable(self.raw.fileno())
            count = self.raw.readinto(buffer)
            if count is not None:  # None: non-blocking, and another reader was first
                return count


class WorkerPool(Sink):
    """Stems pieces of text in worker processes, one stemmer each, and
    writes the results in input order."""

    def __init__(self, jobs, stemming, output, undo):
        """Forks the workers; ``stemming`` (UTF-8 text) -> (bytes, words)
        is the one they inherit. Called before this process starts any
        thread. The workers are killed by ``undo`` unless close() has ended
        them."""
        self.output = output
        self.workers = []
        self.turn = 0  # the worker of the next piece
        self.sent = collections.deque()  # the worker of each piece whose result is not written
        undo.push(self.abort)
        try:
            for _ in range(jobs):
                # Forked and taken charge of with no signal in between.
                with termination.deferred():
                    self.workers.append(self._fork(stemming))
        except OSError as e:  # out of processes or descriptors
            raise CliError(f"cannot start {jobs} worker processes: {e.strerror}") from None

    def _fork(self, stemming):
        task_read, task_write = _pipe()
        result_read, result_write = _pipe()
        ending = None if PIDFDS else os.pipe()  # the worker keeps its write end
        pid = os.fork()
        if pid == 0:
            inherited = [task_write, result_read]
            if ending is not None:
                inherited.append(ending[0])
            for worker in self.workers:
                inherited += [worker.tasks.fileno(), worker.results.fileno(), worker.sentinel]
            _serve(stemming, task_read, result_write, inherited)
        os.close(task_read)
        os.close(result_write)
        if ending is None:
            sentinel = os.pidfd_open(pid)
        else:
            os.close(ending[1])
            sentinel = ending[0]
        return Worker(pid, open(task_write, "wb"), open(result_read, "rb"), sentinel)

    def put(self, data):
        worker = self.workers[self.turn]
        if worker.pieces == 2 or (worker.pieces and not worker.room_for(_TASK.size + len(data))):
            while worker.pieces:
                self._write_next()
        try:
            worker.tasks.write(_TASK.pack(len(data)))
            worker.tasks.write(data)
            worker.tasks.flush()
        except BrokenPipeError:
            raise self._died(worker) from None
        worker.pieces += 1
        self.sent.append(worker)
        self.turn = (self.turn + 1) % len(self.workers)

    def wait_readable(self, fd):
        """Waits until ``fd`` can be read or a worker has died, which it
        reports."""
        poll = select.poll()  # select() stops at descriptor 1023; -j 1024 needs more
        for watched in (fd, *(worker.sentinel for worker in self.workers)):
            poll.register(watched, select.POLLIN)
        ready = {watched for watched, _ in poll.poll()}
        for worker in self.workers:
            if worker.sentinel in ready:
                raise self._died(worker)

    def watched(self, raw):
        return WatchedReader(raw, self)

    def _write_next(self):
        """Writes the result of the oldest piece."""
        worker = self.sent[0]
        header = worker.results.read(_RESULT.size)
        if len(header) < _RESULT.size:
            raise self._died(worker)
        size, count = _RESULT.unpack(header)
        if size == _FAILED:
            raise self._died(worker, worker.results.read(count))
        data = worker.results.read(size)
        if len(data) < size:
            raise self._died(worker)
        self.sent.popleft()
        worker.pieces -= 1
        self.output.write(data)
        self.words += count

    def _died(self, worker, reason=None):
        """The error that reports a worker's end: the reason it sent, or how it
        ended. Without ``reason``, one that the worker left in its result pipe,
        after results not yet read, is looked for: it has ended, so the pipe
        ends too."""
        pid, worker.pid = worker.pid, None
        _, status = os.waitpid(pid, 0)
        if reason is None:
            reason = _reason_left(worker.results)
        if reason is not None:
            return CliError(f"worker process {pid}: {reason.decode(errors='replace')}")
        if os.WIFSIGNALED(status):
            signum = os.WTERMSIG(status)
            how = f"was killed by {_signal_name(signum)}"
            if signum == signal.SIGKILL:
                how += " (out of memory?)"
        else:
            how = f"exited with status {os.WEXITSTATUS(status)}"
        return CliError(f"worker process {pid} {how}")

    def flush(self):
        self.finish()

    def finish(self):
        """Writes the results of every piece sent so far."""
        while self.sent:
            self._write_next()

    def close(self):
        """Ends the workers, all idle: the end of its task pipe makes each exit."""
        self._end(kill=False)

    def abort(self):
        """Kills the workers, whatever they are doing."""
        self._end(kill=True)

    def _end(self, kill):
        # A worker is dropped only once it is gone, and its process is
        # forgotten before it is waited for: a signal that interrupts
        # close() leaves the others to abort(), which never waits twice.
        while self.workers:
            worker = self.workers[-1]
            try:
                worker.tasks.close()
            except OSError:
                pass  # a dead worker's pipe, with a task still in its buffer
            pid, worker.pid = worker.pid, None
            if pid is not None:
                if kill:
                    os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            worker.results.close()
            sentinel, worker.sentinel = worker.sentinel, None
            if sentinel is not None:
                os.close(sentinel)
            self.workers.pop()
