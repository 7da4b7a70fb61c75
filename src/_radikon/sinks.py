"""Where `radikon stem` sends the text it reads: the contract of a sink, and
the sink that stems in the command's own process. The other, which stems in
worker processes (`-j N`), is workers.WorkerPool."""

import abc
import io

from . import termination


class Sink(abc.ABC):
    """Takes pieces of UTF-8 text that end at a word boundary, in input
    order, and writes their stems to the output in that order.

    The reading loop calls put() for each piece, flush() after each line of
    an interactive input, and finish() once the inputs are read or before
    an input's failure is reported, so that the output then holds what one
    process would have written; close() once all went well. abort() may come at any
    moment, also after close() or in the middle of it, and leaves nothing
    running; it is registered with the run's undo steps by the sink that
    needs it. ``words`` counts the words of the pieces written."""

    words = 0

    @abc.abstractmethod
    def put(self, text):
        """Takes one piece of text (a memoryview), to be written in turn."""

    @abc.abstractmethod
    def flush(self):
        """Writes the stems of every piece taken so far."""

    @abc.abstractmethod
    def finish(self):
        """Writes the stems of every piece taken so far: the end of the input."""

    @abc.abstractmethod
    def close(self):
        """Ends what the sink runs, once every piece is written."""

    @abc.abstractmethod
    def abort(self):
        """Ends what the sink runs at once, whatever it is doing."""

    def watched(self, raw):
        """A reader of ``raw``, an input that may keep the command waiting
        (a pipe, a terminal), which notices meanwhile when the sink fails."""
        return Reader(raw)


class Reader(io.RawIOBase):
    """An input that may keep the command waiting, read by Python code one
    system call at a time. A BufferedReader reading such an input itself
    gathers a chunk from several reads in C, which handles a signal that
    comes between them only once the chunk is complete: never, when the
    input pauses meanwhile (Ctrl-C while a pipe's backlog is read)."""

    # A termination signal can unwind __init__ before it sets raw; the
    # finaliser's close must then find nothing to close, not fail.
    raw = None

    def __init__(self, raw):
        self.raw = raw

    def readable(self):
        return True

    def isatty(self):
        return self.raw.isatty()

    def fileno(self):
        return self.raw.fileno()

    def readinto(self, buffer):
        # A signal handled where it could only be reported must not wait
        # for input to come.
        termination.check()
        return self.raw.readinto(buffer)

    def close(self):
        if self.raw is not None:
            self.raw.close()
        super().close()


class InProcess(Sink):
    """Stems each piece of text as it comes and writes the result."""

    def __init__(self, stemming, output):
        self.stemming = stemming
        self.output = output

    def put(self, text):
        stems, count = self.stemming(text)
        self.output.write(stems)
        self.words += count

    def flush(self):
        pass  # every piece is written as soon as it is stemmed

    def finish(self):
        pass

    def close(self):
        pass

    def abort(self):
        pass
