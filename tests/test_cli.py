"""The radikon command, run as the installed script in subprocesses:
layouts, inputs, word splitting, streaming across chunk boundaries (also
in worker processes), undecodable input, errors, the progress bar and flat
memory on a long input.
"""

import argparse
import errno
import fcntl
import io
import itertools
import os
import pty
import random
import re
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
from pathlib import Path

import pytest

import Radikon
from _radikon import cli, progress, termination, words

import signal_runs
from nobody import as_nobody

RADIKON = Path(sys.executable).with_name("radikon")
VOCABULARY = Path(__file__).parent / "data" / "conformance"
STATS = re.compile(
    r"radikon: (?P<bytes>[\d,]+) bytes, (?P<words>[\d,]+) words from \d+ inputs? in [\d.]+ m?s: "
    r"[\d.]+ [kMGT]?B/s, [\d.]+ (?:[kMGT] )?words/s; peak memory [\d,]+ MiB"
    r"(?:, (?P<worker>[\d,]+) MiB per worker \(\d+ workers\))?\n"
)


def radikon(*args, input=b"", cwd=None, expect=0):
    assert RADIKON.exists(), f"{RADIKON} is missing: the package installs it as a script"
    proc = subprocess.run([RADIKON, *map(str, args)], input=input, capture_output=True,
                          cwd=cwd, timeout=120)
    assert proc.returncode == expect, (
        f"exit status {proc.returncode}, expected {expect}\n"
        f"--- stderr ---\n{proc.stderr.decode(errors='replace')}"
    )
    return proc


def stems_of(tokens, algorithm="english"):
    return Radikon.Radikon(algorithm).stemWords(tokens)


def running_text(language, size, seed=0):
    """About ``size`` bytes of made-up running text in ``language``: words of
    its conformance vocabulary, frequent ones far more often (as in real
    text), some capitalised, between spaces, punctuation and line breaks."""
    lines = (VOCABULARY / f"{language}.tsv").read_text(encoding="utf-8").splitlines()
    vocabulary = [line.split("\t")[0] for line in lines if line and not line.startswith("#")]
    rng = random.Random(seed)
    weights = list(itertools.accumulate(1 / rank for rank in range(1, len(vocabulary) + 1)))
    separators = [" "] * 12 + [", ", ".\n", "; ", " — ", "\n\n", " «", "» ", "’"]
    pieces, length = [], 0
    while length < size:
        word = rng.choices(vocabulary, cum_weights=weights)[0]
        piece = (word.capitalize() if rng.random() < 0.1 else word) + rng.choice(separators)
        pieces.append(piece)
        length += len(piece.encode())
    return "".join(pieces).encode()


# --- layouts and inputs -----------------------------------------------------

TEXT = "The Cats were RUNNING;\nponies’ caring_for:\n\n42 Ⓐ\n".encode()


@pytest.mark.parametrize("options, expected", [
    ([], "the\ncat\nwere\nrun\nponi\ncaring_for\n42\n"),
    (["--pairs"], "the\tthe\ncats\tcat\nwere\twere\nrunning\trun\nponies\tponi\n"
                  "caring_for\tcaring_for\n42\t42\n"),
    # Only the words change: punctuation, line breaks and the case of the
    # circled letter (not a word character) stay.
    (["--inline"], "the cat were run;\nponi’ caring_for:\n\n42 Ⓐ\n"),
    (["--inline", "--no-lower"], "The Cat were RUNNING;\nponi’ caring_for:\n\n42 Ⓐ\n"),
    (["--no-lower"], "The\nCat\nwere\nRUNNING\nponi\ncaring_for\n42\n"),
    (["--cache-size", "0"], "the\ncat\nwere\nrun\nponi\ncaring_for\n42\n"),
])
def test_layouts(options, expected):
    assert radikon("stem", "-l", "english", *options, input=TEXT).stdout.decode() == expected


@pytest.mark.parametrize("text", [b"", b" ,;\n\n-- ", "«»\u00a0…\n".encode()])
@pytest.mark.parametrize("options", [[], ["--pairs"], ["--inline"]])
def test_input_without_words(text, options):
    out = radikon("stem", "-l", "english", *options, input=text).stdout
    assert out == (text if "--inline" in options else b"")


def test_files_and_standard_input_in_order(tmp_path):
    # A word never runs on from one input into the next.
    (tmp_path / "a.txt").write_text("cats run")
    (tmp_path / "b.txt").write_text("ning ponies\n")
    out = radikon("stem", "-l", "english", "a.txt", "-", "b.txt", "-o", "out.txt",
                  input=b"caring", cwd=tmp_path).stdout
    assert out == b""
    assert (tmp_path / "out.txt").read_text() == "cat\nrun\ncare\nning\nponi\n"


@pytest.mark.parametrize("algorithm, text, expected", [
    # Vowel signs and viramas are combining marks: the words stay whole.
    ("hindi", "हिन्दी भाषा", ["हिन्दी", "भाषा"]),
    ("tamil", "தமிழ் மொழி", ["தமிழ்", "மொழி"]),
    ("english", "e\u0301te\u0301 naïve x_y 2nd", ["e\u0301te\u0301", "naïve", "x_y", "2nd"]),
    # Beyond the BMP: a Brahmi vowel sign joins its word, an emoji separates.
    ("english", "\U00011005\U0001103a go🙂went", ["\U00011005\U0001103a", "go", "went"]),
    ("english", "it's rock'n'roll", ["it", "s", "rock", "n", "roll"]),
    # Each word is lower-cased on its own: a sigma that ends a word is final,
    # whatever follows the word.
    ("greek", "ΟΔΟΣ.ΑΒ ΛΟΓΟΣ'Α", ["οδος", "αβ", "λογος", "α"]),
])
def test_words_are_runs_of_word_characters(algorithm, text, expected):
    out = radikon("stem", "-l", algorithm, "--pairs", input=text.encode()).stdout.decode()
    pairs = [line.split("\t") for line in out.splitlines()]
    assert [word for word, _ in pairs] == expected
    assert [stem for _, stem in pairs] == stems_of(expected, algorithm)


@pytest.fixture(scope="module")
def long_text():
    """Several chunks of Russian with Hindi, astral marks and an emoji from
    the middle on, so chunks end inside words and inside UTF-8 sequences."""
    russian = running_text("russian", 3 * cli.CHUNK_SIZE)
    tail = "हिन्दी भाषा \U00011005\U0001103a 🙂 ".encode() * 20000
    return russian + tail + russian[: cli.CHUNK_SIZE // 3]


@pytest.mark.parametrize("layout", ["stems", "pairs", "inline"])
@pytest.mark.parametrize("source, jobs", [("file", 1), ("pipe", 1), ("file", 3)])
def test_streaming_matches_whole_text(long_text, tmp_path, layout, source, jobs):
    text = long_text.decode()
    tokens = words.lower_each(words.find(text))
    stems = stems_of(tokens, "russian")
    expected = {
        "stems": "".join(f"{s}\n" for s in stems),
        "pairs": "".join(f"{w}\t{s}\n" for w, s in zip(tokens, stems)),
        "inline": None,
    }[layout]
    if layout == "inline":
        parts = words.split(text)
        parts[1::2] = stems_of([p.lower() for p in parts[1::2]], "russian")
        expected = "".join(parts)
    options = [] if layout == "stems" else [f"--{layout}"]
    args = ["stem", "-l", "russian", "-j", jobs, "--stats", *options]
    if source == "file":
        (tmp_path / "in.txt").write_bytes(long_text)
        proc = radikon(*args, "in.txt", cwd=tmp_path)
    else:
        proc = radikon(*args, input=long_text)
    assert proc.stdout.decode() == expected
    stats = STATS.fullmatch(proc.stderr.decode())
    assert stats, proc.stderr
    assert int(stats["bytes"].replace(",", "")) == len(long_text)
    assert int(stats["words"].replace(",", "")) == len(tokens)


@pytest.mark.parametrize("jobs", [1, 3])
def test_endless_word_is_cut(jobs):
    # A run of word characters is held back for the next chunk only up to a
    # limit, so a gigabyte without a separator cannot fill memory. (The
    # pieces, and their results, are larger than a worker's pipes.)
    run = b"x" * (3 * cli.MAX_CARRY)
    out = radikon("stem", "-l", "english", "-j", jobs, input=run).stdout.splitlines()
    assert b"".join(out) == run and len(out) > 1
    assert max(map(len, out)) <= cli.MAX_CARRY + cli.CHUNK_SIZE


def open_terminal():
    """A pseudo-terminal's (controller, terminal) descriptors, or a skip where
    this platform does not take one for a terminal."""
    controller, terminal = pty.openpty()
    if not os.isatty(terminal):
        # Under Debian 12's qemu-user 7.2, arm64 programs with Debian unstable's
        # glibc (2.43) see no terminal at all; those with Debian 13's (2.41) do.
        os.close(terminal)
        os.close(controller)
        pytest.skip("this platform does not take a pseudo-terminal for a terminal")
    return controller, terminal


@pytest.mark.parametrize("jobs", [1, 3])
@pytest.mark.parametrize("blocking", [True, False], ids=["blocking", "non-blocking"])
def test_terminal_input_is_stemmed_line_by_line(jobs, blocking):
    # Each line's stems come out as soon as it is typed, before the end of the
    # input. So each later read finds nothing yet: on a non-blocking terminal
    # (O_NONBLOCK, which the shell and every program on it share) the command
    # must wait for the line, not fail.
    controller, terminal = open_terminal()
    os.set_blocking(terminal, blocking)
    proc = subprocess.Popen([RADIKON, "stem", "-l", "english", "-j", str(jobs)], stdin=terminal,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(terminal)
    try:
        for line, stems in [(b"cats running\n", [b"cat\n", b"run\n"]), (b"ponies\n", [b"poni\n"])]:
            os.write(controller, line)
            assert [proc.stdout.readline() for _ in stems] == stems
        os.write(controller, b"\x04")  # Ctrl-D: the end of the input
        assert proc.wait(timeout=60) == 0
        assert proc.stdout.read() == b"" and proc.stderr.read() == b""
    finally:
        proc.kill()
        proc.wait()
        os.close(controller)


def test_module_runs_as_the_command():
    proc = subprocess.run([sys.executable, "-m", "_radikon", "stem", "-l", "english"],
                          input=b"cats running", capture_output=True, timeout=120)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"cat\nrun\n", b"")


def test_algorithms_and_version():
    assert radikon("algorithms").stdout.decode().splitlines() == Radikon.algorithms()
    shown = re.fullmatch(r"radikon (\S+) \((?:Snowball ([\d.]+), compiled in, tree sha256 [0-9a-f]{64}|"
                         r"system libstemmer(?: [\d.]+|, version unknown))\)\n",
                         radikon("--version").stdout.decode())
    assert shown, radikon("--version").stdout
    assert shown[1] == Radikon.version()
    # Compiled in exactly when this process, which has imported Radikon, maps no libstemmer.
    with open("/proc/self/maps") as maps:
        mapped = any("/libstemmer" in line for line in maps)
    assert (shown[2] is not None) == (not mapped)


# --- undecodable input ------------------------------------------------------

CHUNK = cli.CHUNK_SIZE


@pytest.mark.parametrize("data, offset, reason", [
    (b"\xffcats", 0, "invalid start byte"),
    # A 3-byte sequence begun at a chunk's last byte, broken in the next.
    (b"cats " * (CHUNK // 5) + b"x" * (CHUNK % 5 - 1) + b"\xe2\x82cats", CHUNK - 1,
     "invalid continuation byte"),
    (b"cats " * 100 + b"\xe2\x82", 500, "unexpected end of data"),
])
def test_invalid_utf8_names_file_and_offset(tmp_path, data, offset, reason):
    (tmp_path / "in.txt").write_bytes(data)
    (tmp_path / "out.txt").write_text("previous contents")
    proc = radikon("stem", "-l", "english", "in.txt", "-o", "out.txt", cwd=tmp_path, expect=1)
    assert proc.stderr.decode() == (
        f"radikon: in.txt: not valid UTF-8 at byte offset {offset} ({reason}); "
        f"--bytes-errors replace reads past it\n"
    )
    # The named output is left as it was, with no temporary file beside it.
    assert (tmp_path / "out.txt").read_text() == "previous contents"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.txt", "out.txt"]


def test_invalid_utf8_on_standard_input():
    proc = radikon("stem", "-l", "english", input=b"ok \xc3(", expect=1)
    assert proc.stderr.startswith(b"radikon: standard input: not valid UTF-8 at byte offset 3 ")


def test_replace_reads_past_invalid_bytes():
    # The replacement character is no word character: it separates words.
    out = radikon("stem", "-l", "english", "--bytes-errors", "replace", "--inline",
                  input=b"caf\xffes running \xe2\x82").stdout
    assert out.decode() == "caf\ufffdes run \ufffd"


# --- the named output (-o) --------------------------------------------------

STEMMED = b"cat\nrun\n"


def test_regular_file_is_replaced_by_a_new_file(tmp_path):
    out = tmp_path / "out.txt"
    out.write_text("previous contents")
    out.chmod(0o640)
    os.link(out, tmp_path / "hard-link.txt")
    radikon("stem", "-l", "english", "-o", "out.txt", input=b"cats running", cwd=tmp_path)
    assert out.read_bytes() == STEMMED
    assert stat.S_IMODE(out.stat().st_mode) == 0o640
    # As the help says: a new inode, so the other hard link keeps the old text.
    assert (tmp_path / "hard-link.txt").read_text() == "previous contents"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hard-link.txt", "out.txt"]


def test_missing_file_is_created(tmp_path):
    radikon("stem", "-l", "english", "-o", "new.txt", input=b"cats running", cwd=tmp_path)
    assert (tmp_path / "new.txt").read_bytes() == STEMMED
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE((tmp_path / "new.txt").stat().st_mode) == 0o666 & ~umask
    assert sorted(p.name for p in tmp_path.iterdir()) == ["new.txt"]


@pytest.mark.parametrize("name", [
    "x" * 242,
    "x" * 255,  # the longest name a directory takes
    "é" * 127 + "x",  # as long, in two-byte characters
])
@pytest.mark.parametrize("exists", [False, True])
def test_longest_names_are_replaced(tmp_path, name, exists):
    # The temporary file beside it must fit into a name too.
    if exists:
        (tmp_path / name).write_text("previous contents")
    radikon("stem", "-l", "english", "-o", name, input=b"cats running", cwd=tmp_path)
    assert (tmp_path / name).read_bytes() == STEMMED
    assert [p.name for p in tmp_path.iterdir()] == [name]


@pytest.mark.parametrize("dangling", [False, True])
def test_symlink_stays_and_its_target_is_replaced(tmp_path, dangling):
    (tmp_path / "data").mkdir()
    (tmp_path / "links").mkdir()
    target = tmp_path / "data" / "stems.txt"
    if not dangling:
        target.write_text("previous contents")
    link = tmp_path / "links" / "out.txt"
    link.symlink_to(Path("..") / "data" / "stems.txt")
    radikon("stem", "-l", "english", "-o", link, input=b"cats running")
    assert link.is_symlink() and os.readlink(link) == "../data/stems.txt"
    assert target.read_bytes() == STEMMED and not target.is_symlink()
    # The temporary file was made beside the target, and is gone.
    assert [p.name for p in (tmp_path / "data").iterdir()] == ["stems.txt"]
    assert [p.name for p in (tmp_path / "links").iterdir()] == ["out.txt"]


def test_fifo_is_written_into(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    try:
        radikon("stem", "-l", "english", "-o", fifo, input=b"cats running")
    finally:
        # Had the command failed before opening the FIFO, the reader would wait in its open for
        # ever: a writer that comes and goes lets it go. Without blocking, for the reader may just
        # have read the stems and closed, and a blocking open would then wait for ever instead.
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError as error:
            assert error.errno == errno.ENXIO  # no reader is left: it has been and gone
        reader.join(timeout=60)
    assert received == [STEMMED]
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pipe"]


@pytest.mark.skipif(os.geteuid() != 0, reason="making a device node needs root")
def test_character_device_is_written_into(tmp_path):
    device = tmp_path / "null"
    os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # the numbers of /dev/null
    try:
        os.close(os.open(device, os.O_WRONLY))
    except PermissionError:
        pytest.skip("the temporary directory's file system does not allow devices (nodev)")
    radikon("stem", "-l", "english", "-o", device, input=b"cats running")
    info = device.lstat()
    assert stat.S_ISCHR(info.st_mode) and info.st_rdev == os.makedev(1, 3)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["null"]


def test_dev_stdout_writes_into_standard_output(tmp_path):
    assert radikon("stem", "-l", "english", "-o", "/dev/stdout",
                   input=b"cats running").stdout == STEMMED
    # Standard output opened for appending to a regular file: written through
    # that open file, not replaced.
    out = tmp_path / "out.txt"
    out.write_bytes(b"before\n")
    inode = out.stat().st_ino
    with open(out, "ab") as stdout:
        subprocess.run([RADIKON, "stem", "-l", "english", "-o", "/dev/stdout"],
                       input=b"cats running", stdout=stdout, check=True, timeout=120)
    assert out.read_bytes() == b"before\n" + STEMMED
    assert out.stat().st_ino == inode


# Run as a user who cannot write the file (nobody, when the tests run as root).
def test_read_only_file_is_refused(tmp_path):
    # A directory the unprivileged user may write into, reachable by them.
    directory = Path(tempfile.mkdtemp(prefix="radikon-read-only-"))
    try:
        (tmp_path / "in.txt").write_text("cats running")
        out = directory / "out.txt"
        out.write_text("previous contents")
        out.chmod(0o444)
        directory.chmod(0o755)
        if os.geteuid() == 0:
            os.chown(directory, 65534, 65534)
            os.chown(out, 65534, 65534)
        proc = as_nobody(["stem", "-l", "english", "-o", out], tmp_path / "in.txt")
        # (Under the sanitizers, whose log nobody may not open, more may follow.)
        assert proc.returncode == 1
        assert proc.stderr.decode().startswith(f"radikon: cannot write {out}: Permission denied\n")
        assert out.read_text() == "previous contents"
        assert stat.S_IMODE(out.stat().st_mode) == 0o444
        assert [p.name for p in directory.iterdir()] == ["out.txt"]
    finally:
        shutil.rmtree(directory)


# --- errors -----------------------------------------------------------------


@pytest.mark.parametrize("args, status, message", [
    (["stem", "-l", "klingon"], 2, "radikon: unknown algorithm 'klingon' ('radikon algorithms' lists them)"),
    (["stem", "-l", "ängl"], 2, "radikon: unknown algorithm 'ängl'"),
    (["stem", "-l", "english", "missing.txt"], 1, "radikon: cannot read missing.txt: No such file or directory"),
    (["stem", "-l", "english", "."], 1, "radikon: cannot read .: Is a directory"),
    (["stem", "-l", "english", "-o", "no/such/dir/out.txt"], 1, "radikon: cannot write no/such/dir/out.txt: No such file or directory"),
    (["stem", "-l", "english", "-o", "."], 1, "radikon: cannot write .: Is a directory"),
    (["stem", "-l", "english", "-o", ""], 2, "radikon stem: argument -o/--output: empty file name"),
    # What a subcommand does not recognise is its error, named as its others are.
    (["stem", "-l", "english", "--frobnicate"], 2, "radikon stem: unrecognized arguments: --frobnicate"),
    (["stem", "-l", "english", "a.txt", "--lower", "b.txt"], 2, "radikon stem: unrecognized arguments: b.txt"),
    (["algorithms", "--all"], 2, "radikon algorithms: unrecognized arguments: --all"),
    (["--frobnicate", "stem", "-l", "english"], 2, "radikon: unrecognized arguments: --frobnicate"),
    (["stem"], 2, "radikon stem: the following arguments are required: -l/--language"),
    (["stem", "-l", "english", "--cache-size", "-1"], 2, "radikon stem: argument --cache-size: must be between 0 and 2147483647: -1"),
    (["stem", "-l", "english", "--cache-size", "lots"], 2, "radikon stem: argument --cache-size: not a whole number: 'lots'"),
    (["stem", "-l", "english", "-j", "x"], 2, "radikon stem: argument -j/--jobs: not a whole number"),
    (["stem", "-l", "english", "--pairs", "--inline"], 2, "radikon stem: argument --inline: not allowed with argument --pairs"),
    (["stem", "-l", "english", "--bytes-errors", "ignore"], 2, "radikon stem: argument --bytes-errors: invalid choice: 'ignore'"),
    ([], 2, "radikon: the following arguments are required: COMMAND"),
    (["lemmatise"], 2, "radikon: argument COMMAND: invalid choice: 'lemmatise'"),
])
def test_errors_are_one_line(tmp_path, args, status, message):
    proc = radikon(*args, input=b"cats", cwd=tmp_path, expect=status)
    err = proc.stderr.decode()
    assert err.startswith(message) and err.count("\n") == 1 and "Traceback" not in err, err
    assert proc.stdout == b""
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def test_closed_pipe_stops_quietly():
    proc = subprocess.Popen([RADIKON, "stem", "-l", "english"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    feeder = threading.Thread(target=_feed, args=(proc.stdin, b"cats and ponies " * 400_000))
    feeder.start()
    assert proc.stdout.readline() == b"cat\n"
    proc.stdout.close()  # like `| head -1`
    feeder.join()
    assert proc.wait(timeout=60) == cli.EXIT_BROKEN_PIPE
    assert proc.stderr.read() == b""


def _unread(pipe):
    """Bytes written into the pipe that its reader has not read yet."""
    return struct.unpack("i", fcntl.ioctl(pipe.fileno(), termios.FIONREAD, b"\0" * 4))[0]


def _feed(pipe, data, pause_after=None, pause=0.0):
    try:
        if pause_after is not None:
            pipe.write(data[:pause_after])
            pipe.flush()
            # The pause counts from the command's first read, not from its
            # start, which under emulation can take longer than the pause.
            deadline = time.monotonic() + 60
            while _unread(pipe) and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(pause)
            data = data[pause_after:]
        pipe.write(data)
        pipe.close()
    except BrokenPipeError:
        pass


# --- progress bar and memory ------------------------------------------------


def progress_run(tmp_path, with_tqdm, stdin=subprocess.PIPE):
    """The command writing its stems of standard input to out.txt, and its
    progress (with tqdm or, tqdm hidden, a plain line) to a pseudo-terminal,
    whose controlling side is returned with it."""
    env = dict(os.environ)
    if not with_tqdm:
        # tqdm is an extra: without it the command draws a plain line.
        hidden = tmp_path / "hide"
        hidden.mkdir()
        (hidden / "tqdm.py").write_text("raise ImportError('tqdm is not installed')\n")
        env["PYTHONPATH"] = str(hidden)
    controller, terminal = open_terminal()
    # A new pseudo-terminal is 0 columns wide, which leaves no room for a bar.
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    proc = subprocess.Popen([RADIKON, "stem", "-l", "english", "-o", tmp_path / "out.txt"],
                            stdin=stdin, stdout=subprocess.DEVNULL, stderr=terminal, env=env)
    os.close(terminal)
    return proc, controller


def read_screen(controller, until=None):
    """What the terminal shows, up to where the process closes it or, given
    ``until``, as soon as that appears."""
    screen = b""
    while until is None or until not in screen:
        ready, _, _ = select.select([controller], [], [], 60)
        assert ready, f"no end of output from the terminal: {screen}"
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # EIO: the process has closed the terminal
            break
        if not chunk:
            break
        screen += chunk
    return screen


@pytest.mark.parametrize("with_tqdm", [True, False], ids=["tqdm", "no-tqdm"])
def test_progress_bar_only_on_a_terminal(tmp_path, with_tqdm):
    proc, controller = progress_run(tmp_path, with_tqdm)
    # A pause longer than the bar's delay, then more input to update it.
    data = b"cats and ponies\n" * 200_000
    feeder = threading.Thread(target=_feed, args=(proc.stdin, data, 50_000,
                                                   progress.PROGRESS_DELAY + 0.5))
    feeder.start()
    screen = read_screen(controller)
    feeder.join()
    os.close(controller)
    assert proc.wait(timeout=60) == 0
    assert b"radikon:" in screen and b"B/s" in screen, screen
    # tqdm shows the time taken ("[00:01, ...]"); the plain line does not.
    assert (b"[00:0" in screen) == with_tqdm, screen
    # Wiped at the end, as the line it stood on.
    assert not screen.endswith(b"\n"), screen
    assert (tmp_path / "out.txt").read_bytes() == b"cat\nand\nponi\n" * 200_000


def _feed_until(pipe, piece, stop):
    """Writes ``piece`` into the pipe over and over until ``stop`` is set or
    its reader has gone; the pipe stays open."""
    try:
        while not stop.is_set():
            pipe.write(piece)
            pipe.flush()
    except BrokenPipeError:
        pass


def _feed_until_shown(proc, controller, pipe, piece):
    """Feeds ``piece`` after ``piece``, each once the command has read the one
    before, until the progress line shows, which it does at the first update
    after its delay, counted from the command's start; then waits until the
    command waits for more. Returns what the terminal showed."""
    screen = b""
    while b"B/s" not in screen:
        pipe.write(piece)
        pipe.flush()
        signal_runs.wait_until(lambda: not _unread(pipe), "the command to read its input",
                               timeout=240)
        while select.select([controller], [], [], 0)[0]:
            screen += os.read(controller, 65536)
    signal_runs.wait_until(lambda: "pipe_read" in signal_runs.blocked_in(proc.pid),
                           "the command to wait for input", timeout=240)
    return screen


def _signal_as_input_comes(reader, pid, signum):
    """Has the kernel send ``signum`` to ``pid`` as soon as data is written
    into the pipe whose read end is ``reader`` (O_ASYNC)."""
    fcntl.fcntl(reader, fcntl.F_SETOWN, pid)
    fcntl.fcntl(reader, fcntl.F_SETSIG, signum)
    fcntl.fcntl(reader, fcntl.F_SETFL, fcntl.fcntl(reader, fcntl.F_GETFL) | os.O_ASYNC)


@pytest.mark.parametrize("with_tqdm", [True, False], ids=["tqdm", "no-tqdm"])
@pytest.mark.parametrize("moment", ["backlog", "with-input", "waiting"])
def test_interrupted_progress_ends_its_line(tmp_path, with_tqdm, moment):
    # Ctrl-C: the display stays as it stood and its line is ended, so that
    # the shell's prompt does not start in the middle of it; and at once,
    # though the input pauses (it is left open). The signal comes as soon as
    # the line shows, while the command works through a backlog of input;
    # or, once it has read all there was, with the next piece of input
    # (sent by the kernel as the piece arrives, so the read that takes the
    # piece meets it); or while it waits for that piece.
    reader, writer = os.pipe()
    proc, controller = progress_run(tmp_path, with_tqdm, stdin=reader)
    pipe = open(writer, "wb")
    # Held here, the read end would keep the writes from failing once the
    # command has gone: it is kept only to ask for the signal with the input.
    kept = None
    if moment == "with-input":
        kept = reader
    else:
        os.close(reader)
    piece = b"cats and ponies\n" * 20_000  # more than a chunk
    stop = threading.Event()
    feeder = threading.Thread(target=_feed_until, args=(pipe, piece, stop))
    try:
        if moment == "backlog":
            feeder.start()
            screen = read_screen(controller, until=b"B/s")
            proc.send_signal(signal.SIGINT)
            stop.set()
        else:
            screen = _feed_until_shown(proc, controller, pipe, piece)
            if moment == "with-input":
                _signal_as_input_comes(kept, proc.pid, signal.SIGINT)
                os.close(kept)
                kept = None
                pipe.write(piece[:10_000])  # less than a chunk
                pipe.flush()
            else:
                proc.send_signal(signal.SIGINT)
        screen += read_screen(controller)
        status = proc.wait(timeout=60)
    finally:
        proc.kill()  # a run that went on: the assertions say why
        stop.set()
        if feeder.is_alive():
            feeder.join()
        os.close(controller)
        if kept is not None:
            os.close(kept)
        try:
            pipe.close()
        except BrokenPipeError:
            pass
    assert status == 128 + signal.SIGINT
    last_line = screen.rstrip(b"\r\n").rpartition(b"\n")[2]
    assert screen.endswith(b"\n") and b"B/s" in last_line, screen
    assert sorted(p.name for p in tmp_path.iterdir()) == ([] if with_tqdm else ["hide"])


class SignalledTerminal(io.StringIO):
    """Standard error on which a termination signal is handled as soon as
    the progress line has reached it, as Python handles one that came
    during the write: right after it."""

    signalled = False

    def flush(self):
        super().flush()
        if not self.signalled and "B/s" in self.getvalue():
            self.signalled = True
            raise termination.Terminated(signal.SIGINT)


@pytest.mark.parametrize("with_tqdm", [True, False], ids=["tqdm", "no-tqdm"])
def test_signal_as_the_progress_line_shows_ends_it(monkeypatch, with_tqdm):
    # Ctrl-C that comes as the line is first drawn finds it drawn.
    terminal = SignalledTerminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    if with_tqdm:
        pytest.importorskip("tqdm")
        display = progress.make_progress(argparse.Namespace(output="out.txt"), ["-"])
    else:
        display = progress.PlainProgress(None)
    with pytest.raises(termination.Terminated):
        while True:  # until the delay has passed and the line is drawn
            display.update(1)
    display.close(interrupted=True)
    screen = terminal.getvalue()
    assert screen.endswith("\n") and "B/s" in screen.rstrip("\n").rpartition("\n")[2], screen


@pytest.mark.parametrize("amount, unit, text", [
    (0.5, "words", "0.50 words"),
    (812, "words", "812 words"),
    (999.6, "words", "1.00 k words"),  # rounded up into the next prefix
    (81_234, "words", "81.2 k words"),
    (8_123_456, "B", "8.12 MB"),
    (2.5e9, "B", "2.50 GB"),
    (7e16, "B", "70000 TB"),
])
def test_rates_are_readable_at_any_size(amount, unit, text):
    assert progress.readable(amount, unit) == text


def test_stats_of_a_small_run_give_its_rates():
    proc = radikon("stem", "-l", "english", "--stats", input=b"cats\n")
    stats = proc.stderr.decode()
    assert STATS.fullmatch(stats), stats
    # A word in a few milliseconds: thousands of words a second, not "0.00 M".
    assert re.search(r" [1-9][\d.]* (?:[kMGT] )?words/s", stats), stats


def run_measured(args, blocks):
    """Run radikon with stdout to /dev/null, feeding it ``blocks`` through a
    pipe; returns its stderr and its peak resident memory in MiB, from the
    kernel's accounting of the ended process (wait4)."""
    proc = subprocess.Popen([RADIKON, *map(str, args)], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def feed():
        try:
            for block in blocks:
                proc.stdin.write(block)
            proc.stdin.close()
        except BrokenPipeError:
            pass

    feeder = threading.Thread(target=feed)
    feeder.start()
    err = proc.stderr.read()
    feeder.join()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    assert proc.returncode == 0, err
    return err.decode(), usage.ru_maxrss / 1024


def distinct_word_blocks(base, count):
    """``count`` copies of ``base``, each followed by words never seen
    before, so the stemmer's cache keeps filling and being trimmed."""
    for i in range(count):
        yield base + " ".join(f"w{i}x{j}" for j in range(20_000)).encode() + b"\n"


@pytest.mark.rss
@pytest.mark.parametrize("megabytes, jobs", [
    (64, 1),
    (128, 2),
    pytest.param(1024, 1, marks=pytest.mark.slow),
])
def test_memory_stays_flat(megabytes, jobs):
    base = running_text("english", 1 << 20)
    block_size = len(base) + 20_000 * 9
    count = megabytes * (1 << 20) // block_size
    args = ["stem", "-l", "english", "-j", jobs, "--stats"]
    small_err, small = run_measured(args, distinct_word_blocks(base, 2))
    err, large = run_measured(args, distinct_word_blocks(base, count))
    # No progress bar or anything else when stderr is a pipe: just the stats.
    stats, small_stats = STATS.fullmatch(err), STATS.fullmatch(small_err)
    assert stats and small_stats, err
    words_per_block = len(words.find(base.decode())) + 20_000
    assert int(stats["words"].replace(",", "")) == count * words_per_block
    assert large - small < 24, f"peak memory {small:.0f} MiB for 2 blocks, {large:.0f} MiB for {count}"
    if jobs > 1:  # the workers' peak, as the command saw it end
        assert int(stats["worker"]) - int(small_stats["worker"]) < 24, (small_err, err)
