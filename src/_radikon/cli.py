"""The ``radikon`` command: stem text from files or standard input.

    radikon stem -l LANG [options] [FILE ...]
    radikon algorithms

Input is read in chunks of CHUNK_SIZE bytes; each chunk is cut after its
last complete word (the rest waits for the next chunk), split into words as
UTF-8, stemmed with at most one ``stemWords`` call and written out, so
memory stays flat however long the input is. Errors the user can
cause (a bad option, an unknown algorithm, a file that cannot be read or is
not UTF-8, an output that cannot be written, a worker process that died)
end the command with a one-line message on standard error and a non-zero
exit status, never a traceback; so do SIGINT, SIGTERM and SIGHUP
(termination.py). Where the stems go: outputs.py; the sinks that stem the
text, here and with `-j`: sinks.py, workers.py; what is told on standard
error besides the errors: progress.py.
"""

import codecs
import gc
import io
import os
import stat
import sys
import time

import Radikon

from . import outputs, termination, words
from .arguments import PROG, read_plain
from .errors import EXIT_USAGE, OUT_OF_MEMORY, CliError, InputError
from .sinks import InProcess

# argparse, build_info, tempfile, the worker pool and the progress display
# are imported where they are needed: together they take longer to import
# than a megabyte of text takes to stem.
CHUNK_SIZE = 1 << 18
# A run of word characters this long (a megabyte of base64, say) is cut
# rather than carried over into the next chunk without bound.
MAX_CARRY = 1 << 20
# Freed memory the heap keeps (words.pad_heap): what a run's text, tables and
# stems take at their peak, which it would otherwise give back and fault in again.
HEAP_PAD = 1 << 24

# Exit statuses besides EXIT_FAILURE and EXIT_USAGE; a termination signal
# gives 128 + its number (termination.py).
EXIT_BROKEN_PIPE = 128 + 13  # what a shell reports for a tool killed by SIGPIPE


# --- stemming ---------------------------------------------------------------


class Stemming:
    """Turns UTF-8 text that ends at a word boundary into output bytes."""

    def __init__(self, stemmer, layout, lower, errors):
        self.stemWords = stemmer.stemWords
        self.lower = lower
        self.errors = errors
        if layout == "inline":
            self.render = self._inline
        else:
            # The lines of as many words as the stemmer caches are kept from
            # chunk to chunk, so a word seen before skips the stemmer.
            self.render = words.StemLines(stemmer.stemWords, lower, layout == "pairs",
                                          stemmer.maxCacheSize)

    def __call__(self, data):
        """The output for ``data`` (bytes) and how many words it had."""
        return self.render(data)

    def _inline(self, data):
        # Everything between the words stays as it was (case included).
        parts = words.split(codecs.utf_8_decode(data, self.errors, True)[0])
        tokens = parts[1::2]
        if self.lower:
            tokens = words.lower_each(tokens)
        parts[1::2] = self.stemWords(tokens)
        return "".join(parts).encode("utf-8"), len(tokens)


def open_input(name, output, sink):
    """A binary reader and the name to report it by. A terminal is read
    without a buffer, so each line is stemmed as soon as it is typed; what
    is not a regular file is read through the sink's reader (sinks.Reader),
    which handles a signal at once and watches the sink's workers."""
    if name == "-":
        fd, label, closefd = 0, "standard input", False
    else:
        fd, label, closefd = name, name, True
    try:
        stream = open(fd, "rb", buffering=0, closefd=closefd)
    except OSError as e:
        raise InputError(f"cannot read {name}: {e.strerror}") from None
    info = os.fstat(stream.fileno())
    if output.identity == (info.st_dev, info.st_ino):
        # `radikon stem f >> f` would read its own stems for ever.
        stream.close()
        raise InputError(f"{label}: input file is output file")
    if not stat.S_ISREG(info.st_mode):
        stream = sink.watched(stream)
    if stream.isatty():
        return stream, label, True
    return io.BufferedReader(stream, CHUNK_SIZE), label, False


def wait_readable(stream):
    """Waits for a non-blocking input that had nothing to read. O_NONBLOCK
    belongs to the open file, which other processes may share (a shell's
    pipe), so it is waited out rather than cleared."""
    import select

    poll = select.poll()
    poll.register(stream.fileno(), select.POLLIN)
    poll.poll()


def stem_input(stream, label, errors, sink, display, flush):
    """Stem one input to its end; returns the number of bytes read."""
    carry = b""  # the end of the input so far that the next chunk may go on
    known = (0, 0)  # where in the carry lies the run of word characters read before
    start = 0  # where the carry starts in the input
    while True:
        termination.check()
        try:
            data = stream.read(CHUNK_SIZE)
        except OSError as e:
            raise InputError(f"cannot read {label}: {e.strerror}") from None
        if data is None:
            wait_readable(stream)
            continue
        final = not data
        chunk = carry + data if carry else data
        # The last word, and a character cut short after it, wait for the
        # next chunk. A run of word characters too long to wait is cut; only
        # a character cut short still waits then.
        cut, complete = (len(chunk), len(chunk)) if final else words.carry_start(chunk, *known)
        if len(chunk) - cut >= MAX_CARRY:
            cut = complete
        text = memoryview(chunk)[:cut]
        if errors == "strict" and words.valid_utf8_length(text) < cut:
            try:
                # The decoder names what is wrong, from the bytes that follow too.
                codecs.utf_8_decode(chunk, errors, final)
            except UnicodeDecodeError as e:
                raise InputError(
                    f"{label}: not valid UTF-8 at byte offset {start + e.start} "
                    f"({e.reason}); --bytes-errors replace reads past it"
                ) from None
        carry = chunk[cut:]
        # (0, 0) when the run was cut: then at most a character cut short is left.
        known = (0, complete - cut) if cut < complete else (0, 0)
        start += cut
        if text:
            sink.put(text)
            if flush:
                sink.flush()
        if display is not None and data:
            display.update(len(data))
        if final:
            return start


def run_stem(args, undo):
    try:
        stemmer = Radikon.Radikon(args.language, args.cache_size)
    except (KeyError, UnicodeError):
        raise CliError(f"unknown algorithm {args.language!r} "
                       f"('{PROG} algorithms' lists them)", EXIT_USAGE) from None
    names = args.files or ["-"]
    forks = hasattr(os, "fork")  # Windows cannot: -j 0 is one process there
    jobs = args.jobs or (forks and os.process_cpu_count()) or 1
    if jobs > 1 and not forks:
        raise CliError(f"-j {jobs}: worker processes are forked, and this system cannot fork "
                       f"(run without -j)", EXIT_USAGE)
    stemming = Stemming(stemmer, args.layout, args.lower, args.bytes_errors)
    output = display = None
    nbytes = 0
    interrupted = True
    try:
        # Opened with the signals let through: opening a FIFO waits for its reader.
        output = outputs.open_output(args.output, undo)
        if jobs > 1:
            from .workers import WorkerPool

            sink = WorkerPool(jobs, stemming, output, undo)
        else:
            sink = InProcess(stemming, output)
        if args.progress and os.isatty(2):
            from . import progress

            display = progress.make_progress(args, names)
        start = time.perf_counter()
        for name in names:
            try:
                stream, label, interactive = open_input(name, output, sink)
                with stream:
                    nbytes += stem_input(stream, label, args.bytes_errors, sink, display,
                                         flush=interactive)
            except InputError:
                sink.finish()  # the stems of what came before, as one process writes them
                raise
        sink.finish()
        sink.close()
        output.sync()
        with termination.deferred():
            termination.check()
            output.commit()
            termination.ignore()  # done: a signal from now on changes nothing
        output.close()
        interrupted = False
    except MemoryError:
        raise CliError(OUT_OF_MEMORY) from None
    except OSError as e:
        if isinstance(e, BrokenPipeError):
            raise
        # Reads and opens are reported where they fail: this was a write.
        raise CliError(f"cannot write {output.name}: {e.strerror or e}") from None
    finally:
        if display is not None:
            display.close(interrupted)
    if args.stats:
        from . import progress

        report(progress.format_stats(nbytes, sink.words, len(names),
                                     time.perf_counter() - start, jobs))


def run_algorithms(args):
    outputs.write_standard_output("".join(f"{name}\n" for name in Radikon.algorithms()).encode())


def report(message):
    """A line on standard error, if there is one to write to: never on
    standard output, and never a reason to fail."""
    try:
        outputs.write_all(2, f"{message}\n".encode(errors="backslashreplace"))
    except OSError:
        pass


def reserve_standard_descriptors():
    """Opens a placeholder on each of descriptors 0, 1 and 2 that is closed
    (`<&-`, `>&-`, `2>&-`), so that no file opened later takes its number
    and receives what was meant for that stream. Each is /dev/null opened
    the wrong way round, so that using it fails as on a closed descriptor:
    reading the placeholder for 0 or writing the one for 1 or 2 gives EBADF."""
    for fd, flags in ((0, os.O_WRONLY), (1, os.O_RDONLY), (2, os.O_RDONLY)):
        try:
            os.fstat(fd)
        except OSError:
            # The lowest free number, which is fd: those below it are open by now.
            os.open(os.devnull, flags)


def run():
    """The command as a program: main(), and its exit status. What is left is
    moved out of the collector's reach first: the exit frees it all anyway,
    and would otherwise search it for cycles on the way."""
    words.pad_heap(HEAP_PAD)
    status = main()
    gc.freeze()
    return status


def main(argv=None):
    """The command's exit status. A termination signal ends it with 128 + the
    signal's number wherever it comes once the handlers are in place: all
    that follows runs inside the handling, which ignores the signals before
    it lets go. What the run began is undone last, whatever ended it, with
    the signals ignored: one that comes meanwhile cannot cut that short."""
    undo = termination.Undo()
    try:
        try:
            termination.install()
            status = run_command(argv, undo)
        finally:
            termination.ignore()
        termination.check()
    except termination.Terminated as e:
        status = e.status
    finally:
        undo.run()
    return status


def run_command(argv, undo):
    try:
        reserve_standard_descriptors()
        args = read_plain(sys.argv[1:] if argv is None else argv)
        if args is None:
            from .parser import build_parser

            args = build_parser().parse_args(argv)
        if args.command == "stem":
            run_stem(args, undo)
        else:
            run_algorithms(args)
    except CliError as e:
        report(f"{PROG}: {e}")
        return e.status
    except SystemExit as e:  # argparse's, after --help, --version or its message
        return e.code
    except BrokenPipeError:
        # The reader went away (`radikon stem ... | head`): stop quietly, and
        # keep the interpreter's final flush from failing on stdout too.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        return EXIT_BROKEN_PIPE
    return 0
