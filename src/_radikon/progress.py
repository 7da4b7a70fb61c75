"""What `radikon stem` tells on standard error while and after it runs: the
progress display (tqdm's bar, or a plain line without it) and the --stats
line. Imported only by a run that shows either."""

import os
import stat
import sys
import time

from .arguments import PROG

# The progress display appears only once a run has taken this long.
PROGRESS_DELAY = 0.5


def input_size(names):
    """Total bytes of the inputs when all are regular files, else None."""
    total = 0
    for name in names:
        try:
            info = os.stat(0 if name == "-" else name)
        except OSError:
            return None  # reported when it is opened
        if not stat.S_ISREG(info.st_mode):
            return None
        total += info.st_size
    return total


def readable(amount, unit):
    """``amount`` with the metric prefix that leaves three digits or fewer
    before the point: '812 words', '81.2 k words', '8.12 M words' (unit
    'words'), '8.12 MB' (unit 'B')."""
    for prefix in ("", "k", "M", "G", "T"):
        digits = 2 if amount < 9.995 else 1 if amount < 99.95 else 0
        if round(amount, digits) < 1000 or prefix == "T":
            break
        amount /= 1000
    spaced = prefix and len(unit) > 1  # 'k words', but 'kB'
    return f"{amount:.{digits}f} {prefix}{' ' if spaced else ''}{unit}"


class PlainProgress:
    """The progress line drawn without tqdm: bytes read (of how many, when
    known) and the rate, redrawn in place a few times a second once the run
    has taken PROGRESS_DELAY, and at the end wiped as tqdm's bar is."""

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
        # Before the drawing: a signal that comes once the line shows must
        # find it drawn, or close() would leave it without its end.
        self.drawn = True
        sys.stderr.write(f"\r{PROG}: {self.done / 1e6:,.1f}{of} MB, {rate:,.1f} MB/s\x1b[K")
        sys.stderr.flush()

    def close(self, interrupted=False):
        if self.drawn:
            sys.stderr.write("\n" if interrupted else "\r\x1b[K")
            sys.stderr.flush()


def make_progress(args, names):
    """The progress display of a run that asks for one and whose standard
    error is a terminal, or None where the stems go there too. Its
    close(interrupted) wipes it at the end of a run; a run that ends early
    (a signal, an error) leaves it as it stands, its line ended, so that the
    shell's prompt or the message that follows starts a line of its own."""
    # Stems written to the same terminal would tear the bar apart.
    if args.output in (None, "-") and os.isatty(1):
        return None
    try:
        import tqdm
    except ImportError:  # no "progress" extra: a plain line instead of a bar
        return PlainProgress(input_size(names))

    class Bar(tqdm.tqdm):
        shown = False

        def display(self, *args, **kwargs):
            self.shown = True  # first, as in PlainProgress.update
            return super().display(*args, **kwargs)

        def close(self, interrupted=False):
            if self.shown:
                # tqdm's close() tells a bar that was shown by the time of
                # its last drawing, recorded only after the drawing: a signal
                # handled in between would leave the line without its end.
                self.last_print_t = max(self.last_print_t, self.start_t + self.delay)
            self.leave = interrupted
            super().close()

    # No monitor thread: the bar is updated every chunk anyway, and worker
    # processes are forked, which wants a process without threads.
    Bar.monitor_interval = 0
    return Bar(total=input_size(names), unit="B", unit_scale=True, unit_divisor=1000,
               delay=PROGRESS_DELAY, leave=False, dynamic_ncols=True, file=sys.stderr, desc=PROG)


def peak_memory():
    """Peak resident memory in MiB of this process and of the largest
    worker process that has ended (ru_maxrss is in KiB on Linux)."""
    import resource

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
        f"{readable(nbytes * rate, 'B')}/s, {readable(nwords * rate, 'words')}/s; {memory}"
    )
