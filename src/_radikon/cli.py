"""The ``radikon`` command: stem text from files or standard input.

    radikon stem -l LANG [options] [FILE ...]
    radikon algorithms

Input is read in chunks of CHUNK_SIZE bytes and decoded incrementally; each
chunk is cut after its last complete word (the rest waits for the next
chunk), split into words, stemmed with one ``stemWords`` call and written
out, so memory stays flat however long the input is. Errors the user can
cause (a bad option, an unknown algorithm, a file that cannot be read or is
not UTF-8, an output that cannot be written) end the command with a one-line
message on standard error and a non-zero exit status, never a traceback.
"""

import argparse
import codecs
import collections
import errno
import io
import multiprocessing
import os
import resource
import signal
import stat
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool

import Radikon

from . import build_info, words

PROG = "radikon"
CHUNK_SIZE = 1 << 18
# A run of word characters this long (a megabyte of base64, say) is cut
# rather than carried over into the next chunk without bound.
MAX_CARRY = 1 << 20
# The progress bar appears only once a run has taken this long.
PROGRESS_DELAY = 0.5

# Exit statuses.
EXIT_FAILURE = 1  # unreadable input, invalid UTF-8, unwritable output
EXIT_USAGE = 2  # bad option or unknown algorithm
EXIT_BROKEN_PIPE = 128 + 13  # what a shell reports for a tool killed by SIGPIPE
EXIT_INTERRUPTED = 128 + 2
EXIT_TERMINATED = 128 + 15


class CliError(Exception):
    def __init__(self, message, status=EXIT_FAILURE):
        super().__init__(message)
        self.status = status


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line instead of argparse's usage block and message.
        self.exit(EXIT_USAGE, f"{self.prog}: {message} (see '{self.prog} --help')\n")


def whole_number(low, high):
    """An argparse type: an int from low to high."""
    def convert(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be between {low} and {high}: {value}")
        return value

    return convert


class VersionAction(argparse.Action):
    """--version: Radikon's version and the Snowball inside, told only when
    asked (for a system build that takes a dpkg-query)."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS,
                         help="show Radikon's version and the Snowball it stems with, and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        print(f"{PROG} {Radikon.version()} ({build_info.libstemmer().describe()})")
        parser.exit()


def build_parser():
    parser = Parser(
        prog=PROG,
        description="Stem text with the Snowball algorithms of libstemmer (Radikon).",
    )
    parser.add_argument("--version", action=VersionAction)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    stem = commands.add_parser(
        "stem", help="stem the words of UTF-8 text",
        description="Split UTF-8 text into words (runs of letters, digits, combining "
                    "marks and underscores), lower-case them and write their stems.",
    )
    stem.add_argument("files", nargs="*", metavar="FILE",
                      help="text to stem; '-' or none at all reads standard input")
    stem.add_argument("-l", "--language", required=True, metavar="LANG",
                      help="stemming algorithm: a name from 'radikon algorithms' "
                           "or an alias such as 'en'")
    stem.add_argument("-o", "--output", metavar="FILE",
                      help="write to FILE instead of standard output. A regular file "
                           "(also behind a symbolic link) is replaced only once the whole "
                           "input has been stemmed, by a new file: its other hard links "
                           "keep the old content. Anything else (a device, a FIFO, "
                           "/dev/stdout) is written into directly")
    layout = stem.add_mutually_exclusive_group()
    layout.add_argument("--pairs", dest="layout", action="store_const", const="pairs",
                        help="write 'word<TAB>stem' lines instead of one stem per line")
    layout.add_argument("--inline", dest="layout", action="store_const", const="inline",
                        help="write the text back with every word replaced by its stem")
    stem.set_defaults(layout="stems")
    stem.add_argument("--lower", action=argparse.BooleanOptionalAction, default=True,
                      help="lower-case words before stemming (default: on)")
    stem.add_argument("--cache-size", type=whole_number(0, 2**31 - 1), default=10000,
                      metavar="N",
                      help="the stemmer's result cache, in words; 0 turns it off "
                           "(default: %(default)s)")
    stem.add_argument("--bytes-errors", choices=("strict", "replace"), default="strict",
                      help="input that is not UTF-8: 'strict' stops with the file and "
                           "byte offset, 'replace' reads on, an invalid byte separating "
                           "words (default: %(default)s)")
    stem.add_argument("-j", "--jobs", type=whole_number(0, 1024), default=1, metavar="N",
                      help="stem in N worker processes; 0: one per CPU (default: 1, "
                           "in this process)")
    stem.add_argument("--stats", action="store_true",
                      help="report bytes, words, throughput and peak memory on "
                           "standard error at the end")
    stem.add_argument("--no-progress", dest="progress", action="store_false",
                      help="no progress bar (one is shown on a terminal's standard "
                           "error for inputs that take a while)")

    commands.add_parser("algorithms", help="list the algorithms libstemmer offers",
                        description="List the algorithm names libstemmer offers, one a line.")
    return parser


# --- output ----------------------------------------------------------------


class StreamOutput:
    """Writes straight into an open file: standard output, or a named output
    that is not a regular file (a device, a FIFO, /dev/stdout), which has
    nothing that could be replaced."""

    def __init__(self, file, name, owned):
        self.file = file
        self.name = name
        self.owned = owned

    def write(self, data):
        self.file.write(data)

    def flush(self):
        self.file.flush()

    def commit(self):
        if self.owned:
            self.file.close()
        else:
            self.file.flush()

    def discard(self):
        if self.owned:
            try:
                self.file.close()
            except OSError:
                pass


class ReplacingOutput:
    """A regular file that is replaced only when the run succeeds: until then
    the stems go to a temporary file beside it, removed on failure. The new
    file takes the old one's mode (and owner, where allowed)."""

    def __init__(self, target, name):
        self.name = name
        self.target = target
        try:
            existing = os.stat(target)
        except FileNotFoundError:
            existing = None
        if existing is not None:
            # Refused as writing into it would be: a read-only file stays.
            os.close(os.open(target, os.O_WRONLY))
        directory, base = os.path.split(target)
        fd, self.temporary = tempfile.mkstemp(prefix=f".{base}.", suffix=".tmp", dir=directory)
        if existing is None:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        else:
            mode = existing.st_mode & 0o7777
            try:
                os.fchown(fd, existing.st_uid, existing.st_gid)
            except PermissionError:
                pass
        os.fchmod(fd, mode)  # after fchown, which clears set-id bits
        self.file = os.fdopen(fd, "wb", buffering=CHUNK_SIZE)

    def write(self, data):
        self.file.write(data)

    def flush(self):
        self.file.flush()

    def commit(self):
        self.file.close()
        os.replace(self.temporary, self.target)

    def discard(self):
        try:
            self.file.close()
        except OSError:
            pass
        try:
            os.unlink(self.temporary)
        except FileNotFoundError:
            pass


# Symbolic links deeper than this are refused, as the kernel refuses them.
MAX_SYMLINKS = 40


def output_target(path):
    """Where a named output really is: the name at the end of its chain of
    symbolic links (its directory resolved), which replacing it must
    replace; the number N of a descriptor of this process when the chain
    leads to /proc/self/fd/N (as /dev/stdout and /dev/fd/N do), since opening
    that name again would start a new file position; or None for a chain
    through any other part of /proc, whose links are no directory entries."""
    try:
        proc_device = os.stat("/proc").st_dev
    except OSError:
        proc_device = None
    own_descriptors = f"/proc/{os.getpid()}/fd"
    for _ in range(MAX_SYMLINKS):
        directory = os.path.realpath(os.path.dirname(path) or ".")
        name = os.path.basename(path)
        if os.stat(directory).st_dev == proc_device:
            return int(name) if directory == own_descriptors and name.isdigit() else None
        path = os.path.join(directory, name)
        if not os.path.islink(path):
            return path
        path = os.path.join(directory, os.readlink(path))
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP))


def open_output(path):
    """Where the stems go. A named output is never turned into something it
    was not: a regular file (or one that does not exist yet) is replaced
    atomically, through a symbolic link in the link's target's directory;
    anything else is written into as it is."""
    if path in (None, "-"):
        return StreamOutput(sys.stdout.buffer, "standard output", owned=False)
    try:
        try:
            mode = os.stat(path).st_mode
        except FileNotFoundError:
            mode = None
        if mode is not None and stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        target = output_target(path)
        if isinstance(target, int):
            file = open(os.dup(target), "wb", buffering=CHUNK_SIZE)
        elif target is None or (mode is not None and not stat.S_ISREG(mode)):
            file = open(path, "wb", buffering=CHUNK_SIZE)
        else:
            return ReplacingOutput(target, path)
        return StreamOutput(file, path, owned=True)
    except OSError as e:
        raise CliError(f"cannot write {path}: {e.strerror or e}") from None


# --- stemming ---------------------------------------------------------------


class Stemming:
    """Turns text that ends at a word boundary into output bytes."""

    def __init__(self, stemmer, layout, lower):
        self.stemWords = stemmer.stemWords
        self.lower = lower
        self.render = getattr(self, f"_{layout}")

    def __call__(self, text, astral):
        """The output for ``text`` and how many words it had; ``astral``:
        whether the text may hold characters beyond the BMP."""
        out, count = self.render(text, words.word_pattern(astral))
        return out.encode("utf-8"), count

    def _tokens(self, text, pattern):
        # Lower-casing never turns a word character into a non-word one or
        # back, so lower-casing first splits the text where it would split.
        return pattern.findall(text.lower() if self.lower else text)

    def _stems(self, text, pattern):
        stems = self.stemWords(self._tokens(text, pattern))
        return ("\n".join(stems) + "\n" if stems else ""), len(stems)

    def _pairs(self, text, pattern):
        tokens = self._tokens(text, pattern)
        stems = self.stemWords(tokens)
        return ("\n".join(map("\t".join, zip(tokens, stems))) + "\n" if stems else ""), len(stems)

    def _inline(self, text, pattern):
        # Everything between the words stays as it was (case included), so
        # the words are lower-cased on their own.
        parts = words.splitter(pattern).split(text)
        tokens = parts[1::2]
        if self.lower and tokens:
            tokens = "\n".join(tokens).lower().split("\n")
        parts[1::2] = self.stemWords(tokens)
        return "".join(parts), len(tokens)


class InProcess:
    """Stems each piece of text as it comes and writes the result."""

    def __init__(self, stemming, output):
        self.stemming = stemming
        self.output = output
        self.words = 0

    def put(self, text, astral):
        data, count = self.stemming(text, astral)
        self.output.write(data)
        self.words += count

    def flush(self):
        self.output.flush()

    def finish(self):
        pass

    def close(self):
        pass


_worker_stemming = None


def _start_worker(language, cache, layout, lower):
    global _worker_stemming
    # Ctrl-C reaches the whole process group: the main process handles it
    # and shuts the pool down.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _worker_stemming = Stemming(Radikon.Radikon(language, cache), layout, lower)


def _stem_in_worker(text, astral):
    return _worker_stemming(text, astral)


class WorkerPool:
    """Stems pieces of text in worker processes, one stemmer each, and
    writes the results in input order. At most two pieces per worker are in
    flight, so memory stays flat however far the reading gets ahead."""

    def __init__(self, jobs, args, output):
        # Forked workers are direct children, so their peak memory shows in
        # RUSAGE_CHILDREN once they have ended. They are forked at the first
        # submit, before any thread of this process is started (the progress
        # bar runs none).
        self.executor = ProcessPoolExecutor(
            jobs, mp_context=multiprocessing.get_context("fork"), initializer=_start_worker,
            initargs=(args.language, args.cache_size, args.layout, args.lower),
        )
        self.output = output
        self.pending = collections.deque()
        self.limit = 2 * jobs
        self.words = 0

    def put(self, text, astral):
        self.pending.append(self.executor.submit(_stem_in_worker, text, astral))
        while len(self.pending) >= self.limit:
            self._write_next()

    def _write_next(self):
        try:
            data, count = self.pending.popleft().result()
        except BrokenProcessPool:
            raise CliError("a worker process died (out of memory?)") from None
        self.output.write(data)
        self.words += count

    def flush(self):
        self.finish()
        self.output.flush()

    def finish(self):
        while self.pending:
            self._write_next()

    def close(self):
        self.executor.shutdown(wait=True, cancel_futures=True)


def open_input(name):
    """A binary reader and the name to report it by. A terminal is read
    without a buffer, so each line is stemmed as soon as it is typed."""
    try:
        if name == "-":
            fd, label, closefd = sys.stdin.fileno(), "standard input", False
        else:
            fd, label, closefd = name, name, True
        stream = open(fd, "rb", buffering=0, closefd=closefd)
    except OSError as e:
        raise CliError(f"cannot read {name}: {e.strerror}") from None
    if stream.isatty():
        return stream, label, True
    return io.BufferedReader(stream, CHUNK_SIZE), label, False


def stem_input(stream, label, errors, sink, progress, flush):
    """Stem one input to its end; returns the number of bytes read."""
    decoder = codecs.getincrementaldecoder("utf-8")(errors)
    carry = ""
    offset = 0  # bytes of this input handed to the decoder so far
    astral = False
    while True:
        try:
            data = stream.read(CHUNK_SIZE)
        except OSError as e:
            raise CliError(f"cannot read {label}: {e.strerror}") from None
        final = not data
        # The decoder holds back the start of a sequence cut off by the
        # chunk's end; a decoding error counts from the start of that.
        held = len(decoder.getstate()[0])
        try:
            text = decoder.decode(data, final)
        except UnicodeDecodeError as e:
            raise CliError(
                f"{label}: not valid UTF-8 at byte offset {offset - held + e.start} "
                f"({e.reason}); --bytes-errors replace reads past it"
            ) from None
        offset += len(data)
        astral = astral or words.has_astral(data)
        text = carry + text if carry else text
        carry = ""
        if not final:
            # The last word may go on in the next chunk.
            cut = words.trailing_word_start(text, words.word_pattern(astral))
            if cut == 0 and len(text) >= MAX_CARRY:
                cut = len(text)
            text, carry = text[:cut], text[cut:]
        if text:
            sink.put(text, astral)
            if flush:
                sink.flush()
        if progress is not None and data:
            progress.update(len(data))
        if final:
            return offset


def input_size(names):
    """Total bytes of the inputs when all are regular files, else None."""
    total = 0
    for name in names:
        try:
            info = os.stat(sys.stdin.fileno() if name == "-" else name)
        except OSError:
            return None  # reported when it is opened
        if not stat.S_ISREG(info.st_mode):
            return None
        total += info.st_size
    return total


class PlainProgress:
    """The progress line drawn without tqdm: bytes read (of how many, when
    known) and the rate, redrawn in place a few times a second once the run
    has taken PROGRESS_DELAY, and wiped at the end as tqdm's bar is."""

    def __init__(self, total):
        self.total = total
        self.done = 0
        self.start = time.perf_counter()
        self.next_draw = self.start + PROGRESS_DELAY
        self.drawn = False

    def update(self, nbytes):
        self.done += nbytes
        now = time.perf_counter()
        if now < self.next_draw:
            return
        self.next_draw = now + 0.2
        of = f" of {self.total / 1e6:,.1f}" if self.total else ""
        rate = self.done / (now - self.start) / 1e6
        sys.stderr.write(f"\r{PROG}: {self.done / 1e6:,.1f}{of} MB, {rate:,.1f} MB/s\x1b[K")
        sys.stderr.flush()
        self.drawn = True

    def close(self):
        if self.drawn:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def make_progress(args, names):
    if not args.progress or not sys.stderr.isatty():
        return None
    # Stems written to the same terminal would tear the bar apart.
    if args.output in (None, "-") and sys.stdout.isatty():
        return None
    try:
        import tqdm
    except ImportError:  # no "progress" extra: a plain line instead of a bar
        return PlainProgress(input_size(names))

    # No monitor thread: the bar is updated every chunk anyway, and worker
    # processes are forked, which wants a process without threads.
    tqdm.tqdm.monitor_interval = 0
    return tqdm.tqdm(total=input_size(names), unit="B", unit_scale=True, unit_divisor=1000,
                     delay=PROGRESS_DELAY, leave=False, dynamic_ncols=True, file=sys.stderr,
                     desc=PROG)


def peak_memory():
    """Peak resident memory in MiB of this process and of the largest
    worker process that has ended (ru_maxrss is in KiB on Linux)."""
    own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    workers = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return own / 1024, workers / 1024


def format_stats(nbytes, nwords, ninputs, seconds, jobs):
    own, worker = peak_memory()
    rate = 1 / seconds if seconds > 0 else float("inf")
    memory = f"peak memory {own:,.0f} MiB"
    if jobs > 1:
        memory += f", {worker:,.0f} MiB per worker ({jobs} workers)"
    return (
        f"{PROG}: {nbytes:,} bytes, {nwords:,} words from {ninputs} input"
        f"{'s' if ninputs != 1 else ''} in "
        f"{f'{seconds:.2f} s' if seconds >= 1 else f'{seconds * 1e3:.1f} ms'}: "
        f"{nbytes * rate / 1e6:,.1f} MB/s, {nwords * rate / 1e6:,.2f} M words/s; {memory}"
    )


def run_stem(args):
    try:
        stemmer = Radikon.Radikon(args.language, args.cache_size)
    except (KeyError, UnicodeError):
        raise CliError(f"unknown algorithm {args.language!r} "
                       f"('{PROG} algorithms' lists them)", EXIT_USAGE) from None
    names = args.files or ["-"]
    jobs = args.jobs or os.process_cpu_count() or 1
    output = open_output(args.output)
    sink = (WorkerPool(jobs, args, output) if jobs > 1
            else InProcess(Stemming(stemmer, args.layout, args.lower), output))
    progress = make_progress(args, names)
    start = time.perf_counter()
    nbytes = 0
    try:
        for name in names:
            stream, label, interactive = open_input(name)
            with stream:
                nbytes += stem_input(stream, label, args.bytes_errors, sink, progress,
                                     flush=interactive)
        sink.finish()
        sink.close()
        output.commit()
    except BaseException as e:
        sink.close()
        output.discard()
        if isinstance(e, OSError) and not isinstance(e, BrokenPipeError):
            # Reads and opens are reported where they fail: this was a write.
            raise CliError(f"cannot write {output.name}: {e.strerror or e}") from None
        raise
    finally:
        if progress is not None:
            progress.close()
    if args.stats:
        print(format_stats(nbytes, sink.words, len(names), time.perf_counter() - start, jobs),
              file=sys.stderr)


def run_algorithms(args):
    sys.stdout.buffer.write("".join(f"{name}\n" for name in Radikon.algorithms()).encode())
    sys.stdout.buffer.flush()


def _terminate(signum, frame):
    # Unwind like any other failure, so a named output's temporary file goes.
    sys.exit(EXIT_TERMINATED)


def main(argv=None):
    args = build_parser().parse_args(argv)
    signal.signal(signal.SIGTERM, _terminate)
    try:
        {"stem": run_stem, "algorithms": run_algorithms}[args.command](args)
    except CliError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return e.status
    except BrokenPipeError:
        # The reader went away (`radikon stem ... | head`): stop quietly, and
        # keep the interpreter's final flush from failing on stdout too.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_BROKEN_PIPE
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    return 0
