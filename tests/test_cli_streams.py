"""The radikon command's output and standard streams where they surprise:
an output that cannot be replaced (a bind-mounted file, a file in a
directory the user may not write), what reaches the disk and in which
order, an output that is also an input, closed standard streams, full
disks, and the output written before a failure with and without workers.
"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
from pathlib import Path

import pytest

from nobody import as_nobody

RADIKON = Path(sys.executable).with_name("radikon")
TEXT = b"cats running\n"
STEMMED = b"cat\nrun\n"


def run(args, cwd, input=TEXT, redirect="", stdout=subprocess.PIPE):
    """radikon with ``args``, its standard streams redirected by the shell
    (``redirect``, such as ">&-")."""
    return subprocess.run(["sh", "-c", f'exec "$0" "$@" {redirect}', RADIKON, *map(str, args)],
                          cwd=cwd, input=input, stdout=stdout, stderr=subprocess.PIPE,
                          timeout=120)


def listing(directory):
    return sorted(p.name for p in Path(directory).iterdir())


# --- a mount point, in a mount namespace of its own ---------------------------


def in_mount_namespace(script, cwd, input=b""):
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-ec", script],
                          cwd=cwd, input=input, capture_output=True, timeout=120)


@pytest.fixture(scope="module")
def mount_namespaces():
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True) if shutil.which("unshare") else None
    if probe is None or probe.returncode != 0:
        pytest.skip("no mount namespace to bind-mount files in (needs unshare and root)")


@pytest.mark.parametrize("jobs", [1, 3])
def test_bind_mounted_file_is_written_in_place(tmp_path, mount_namespaces, jobs):
    # As `docker -v stems.txt:/data/out file.txt` makes it: no rename can
    # replace a mount point, so the file is written through.
    (tmp_path / "stems.txt").write_text("previous contents, longer than the stems\n")
    (tmp_path / "out file.txt").write_text("")
    (tmp_path / "in.txt").write_bytes(TEXT)
    proc = in_mount_namespace(
        f'mount --bind stems.txt "out file.txt"\n'
        f'"{RADIKON}" stem -l english -j {jobs} -o "out file.txt" in.txt', tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "stems.txt").read_bytes() == STEMMED
    assert listing(tmp_path) == ["in.txt", "out file.txt", "stems.txt"]


def test_bind_mounted_input_is_not_its_own_output(tmp_path, mount_namespaces):
    (tmp_path / "stems.txt").write_bytes(TEXT)
    (tmp_path / "out.txt").write_text("")
    proc = in_mount_namespace(
        f'mount --bind stems.txt out.txt\n"{RADIKON}" stem -l english -o out.txt out.txt', tmp_path)
    assert proc.returncode == 1
    assert proc.stderr == b"radikon: out.txt: input file is output file\n"
    assert (tmp_path / "stems.txt").read_bytes() == TEXT


def test_full_file_system_leaves_the_output_as_it_was(tmp_path, mount_namespaces):
    (tmp_path / "disk").mkdir()
    proc = in_mount_namespace(
        f'mount -t tmpfs -o size=64k tmpfs disk\n'
        f'echo previous > disk/out.txt\n'
        f'status=0; "{RADIKON}" stem -l english -o disk/out.txt || status=$?\n'
        f'cat disk/out.txt; ls -a disk; exit $status', tmp_path,
        input=b"cats running ponies\n" * 50_000)  # a megabyte, for 64 KiB of disk
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr == b"radikon: cannot write disk/out.txt: No space left on device\n"
    assert proc.stdout.split() == [b"previous", b".", b"..", b"out.txt"]


# --- files the user may write but not replace ----------------------------------

@pytest.fixture
def shared_dir():
    """A directory the unprivileged user can reach; the tests set its mode."""
    directory = Path(tempfile.mkdtemp(prefix="radikon-streams-"))
    directory.chmod(0o755)
    yield directory
    directory.chmod(0o700)
    shutil.rmtree(directory)


def own(path, mode, user_owned):
    path.chmod(mode)
    if os.geteuid() == 0 and user_owned:
        os.chown(path, 65534, 65534)
    if os.geteuid() != 0 and not user_owned:
        pytest.skip("needs root, for a file that belongs to someone else")


@pytest.mark.parametrize("directory_mode, file_owned", [
    (0o555, True),  # a directory the user may not write: no temporary file can go there
    (0o1777, False),  # a sticky directory (like /tmp): someone else's file may not be replaced
])
@pytest.mark.parametrize("jobs, copies", [
    (1, 1),
    (3, 1),
    (1, 0),  # no stems at all: emptied at the end
    (3, 100_000),  # a megabyte: written in many pieces
])
def test_unreplaceable_file_is_written_in_place(tmp_path, shared_dir, directory_mode,
                                                file_owned, jobs, copies):
    out = shared_dir / "out.txt"
    out.write_text("previous contents, longer than the stems\n")
    own(out, 0o666, file_owned)
    os.link(out, tmp_path / "hard-link.txt")
    own(shared_dir, directory_mode, user_owned=False)
    (tmp_path / "in.txt").write_bytes(TEXT * copies)
    proc = as_nobody(["stem", "-l", "english", "-j", jobs, "-o", out], tmp_path / "in.txt")
    assert proc.returncode == 0, proc.stderr
    # Written through the same inode, as `>` would: the hard link shows it.
    assert out.read_bytes() == STEMMED * copies == (tmp_path / "hard-link.txt").read_bytes()
    assert listing(shared_dir) == ["out.txt"]


@pytest.mark.parametrize("input_name, message", [
    # Emptied only when the stems start: refusing or failing first leaves it whole.
    ("out.txt", "input file is output file\n"),
    ("bad.txt", "not valid UTF-8 at byte offset 0 "),
])
def test_in_place_output_kept_when_the_run_fails_early(shared_dir, input_name, message):
    out = shared_dir / "out.txt"
    out.write_bytes(TEXT)
    (shared_dir / "bad.txt").write_bytes(b"\xffcats")
    own(out, 0o666, user_owned=True)
    own(shared_dir, 0o555, user_owned=False)
    source = shared_dir / input_name
    proc = as_nobody(["stem", "-l", "english", "-o", out, source], source)
    assert proc.returncode == 1
    assert proc.stderr.decode().startswith(f"radikon: {source}: {message}"), proc.stderr
    assert out.read_bytes() == TEXT


def test_new_file_in_unwritable_directory_is_refused_up_front(tmp_path, shared_dir):
    own(shared_dir, 0o555, user_owned=False)
    # Standard input is a FIFO nobody writes to: the refusal must not wait for it.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    os.chmod(tmp_path, 0o755)
    keep_open = os.open(fifo, os.O_RDWR)
    try:
        proc = as_nobody(["stem", "-l", "english", "-o", shared_dir / "new.txt"], fifo)
    finally:
        os.close(keep_open)
    assert proc.returncode == 1
    # (Under the sanitizers or coverage counters, which nobody may not write, more may follow.)
    assert proc.stderr.startswith(
        f"radikon: cannot write {shared_dir}/new.txt: Permission denied\n".encode())


# --- durability ------------------------------------------------------------------

# cli.main with os.fsync and os.replace recording what they were given.
TRACED = textwrap.dedent("""
    import os, sys
    from _radikon import cli
    events = []
    real_fsync, real_replace = os.fsync, os.replace
    def fsync(fd):
        events.append(("fsync", os.readlink(f"/proc/self/fd/{fd}")))
        real_fsync(fd)
    def replace(source, target):
        events.append(("replace", source, target))
        real_replace(source, target)
    os.fsync, os.replace = fsync, replace
    status = cli.main(sys.argv[1:])
    print(repr(events), file=sys.stderr)
    sys.exit(status)
""")


@pytest.mark.parametrize("jobs", [1, 3])
def test_new_file_is_synced_before_and_its_directory_after_the_rename(tmp_path, jobs):
    (tmp_path / "out.txt").write_text("previous contents")
    proc = subprocess.run([sys.executable, "-c", TRACED, "stem", "-l", "english", "-j", str(jobs),
                           "-o", "out.txt"], cwd=tmp_path, input=TEXT, capture_output=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    (synced_file, temporary), (replaced, source, target), (synced_dir, directory) = \
        eval(proc.stderr)
    assert (synced_file, replaced, synced_dir) == ("fsync", "replace", "fsync")
    assert temporary == str(tmp_path / source) and target == str(tmp_path / "out.txt")
    assert directory == str(tmp_path)
    assert (tmp_path / "out.txt").read_bytes() == STEMMED


# --- an output that is also an input --------------------------------------------------


@pytest.mark.parametrize("args, redirect, label", [
    (["f.txt"], ">> f.txt", "f.txt"),
    (["-"], "< f.txt >> f.txt", "standard input"),
    (["-j", "3", "g.txt", "f.txt"], ">> f.txt", "f.txt"),
    (["-o", "/dev/stdout", "f.txt"], ">> f.txt", "f.txt"),
])
def test_standard_output_that_is_an_input_is_refused(tmp_path, args, redirect, label):
    (tmp_path / "f.txt").write_bytes(TEXT * 1000)
    (tmp_path / "g.txt").write_bytes(TEXT)
    proc = run(["stem", "-l", "english", *args], tmp_path, redirect=redirect)
    assert proc.returncode == 1
    assert proc.stderr == f"radikon: {label}: input file is output file\n".encode()
    # What came before is written, as cat does; the file itself did not grow.
    expected = STEMMED if "g.txt" in args else b""
    assert (tmp_path / "f.txt").read_bytes() == TEXT * 1000 + expected


def test_output_file_onto_its_own_input_is_replaced(tmp_path):
    (tmp_path / "f.txt").write_bytes(TEXT)
    proc = run(["stem", "-l", "english", "-o", "f.txt", "f.txt"], tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "f.txt").read_bytes() == STEMMED


# --- closed standard streams and full disks ---------------------------------------------

BAD_DESCRIPTOR = "Bad file descriptor"
NO_SPACE = "No space left on device"


@pytest.mark.parametrize("args, redirect, status, message", [
    (["stem", "-l", "english"], "<&-", 1, f"cannot read standard input: {BAD_DESCRIPTOR}"),
    (["stem", "-l", "english", "-j", "3"], "<&-", 1, f"cannot read standard input: {BAD_DESCRIPTOR}"),
    (["stem", "-l", "english", "in.txt"], ">&-", 1, f"cannot write standard output: {BAD_DESCRIPTOR}"),
    (["stem", "-l", "english", "-j", "3", "in.txt"], ">&-", 1,
     f"cannot write standard output: {BAD_DESCRIPTOR}"),
    (["stem", "-l", "english", "in.txt", "-o", "out.txt"], "<&- >&-", 0, None),
    (["stem", "-l", "english"], "> /dev/full", 1, f"cannot write standard output: {NO_SPACE}"),
    (["stem", "-l", "english", "-j", "3"], "> /dev/full", 1,
     f"cannot write standard output: {NO_SPACE}"),
    (["stem", "-l", "english", "-o", "/dev/full"], "", 1, f"cannot write /dev/full: {NO_SPACE}"),
    (["algorithms"], ">&-", 1, f"cannot write standard output: {BAD_DESCRIPTOR}"),
    (["algorithms"], "> /dev/full", 1, f"cannot write standard output: {NO_SPACE}"),
    (["--version"], ">&-", 1, f"cannot write standard output: {BAD_DESCRIPTOR}"),
    (["algorithms"], "<&-", 0, None),
])
def test_closed_or_full_standard_streams(tmp_path, args, redirect, status, message):
    (tmp_path / "in.txt").write_bytes(TEXT)
    proc = run(args, tmp_path, redirect=redirect)
    assert proc.returncode == status
    assert proc.stderr.decode() == (f"radikon: {message}\n" if message else "")
    if "out.txt" in args:
        assert (tmp_path / "out.txt").read_bytes() == STEMMED
    assert "out.txt" in args or listing(tmp_path) == ["in.txt"]


@pytest.mark.parametrize("args, status, stdout", [
    (["stem", "-l", "english", "in.txt"], 0, STEMMED),
    (["stem", "-l", "english", "--stats", "-j", "3", "in.txt"], 0, STEMMED),
    (["stem", "-l", "klingon"], 2, b""),
    (["stem", "-l", "english", "missing.txt"], 1, b""),
    (["stem", "-l", "english", "--frobnicate"], 2, b""),
    (["algorithms"], 0, None),
])
@pytest.mark.parametrize("redirect", ["2>&-", "2> /dev/full"])
def test_closed_or_full_standard_error(tmp_path, args, status, stdout, redirect):
    # Messages have nowhere to go: never to standard output, nor into a
    # file opened later that took descriptor 2 (here the -o output).
    (tmp_path / "in.txt").write_bytes(TEXT)
    proc = run(args, tmp_path, redirect=redirect)
    assert proc.returncode == status
    if stdout is not None:
        assert proc.stdout == stdout
    assert b"radikon" not in proc.stdout and b"Traceback" not in proc.stdout
    proc = run([*args, "-o", "out.txt"] if args[0] == "stem" else args, tmp_path,
               redirect=redirect)
    assert proc.returncode == status
    if status == 0 and args[0] == "stem":
        assert (tmp_path / "out.txt").read_bytes() == STEMMED
    assert set(listing(tmp_path)) <= {"in.txt", "out.txt"}


def test_non_blocking_pipe_is_waited_for():
    # O_NONBLOCK belongs to the pipe's open file, which the command shares
    # with its writer: a read that finds nothing yet is neither an error nor
    # the end. The first stems out mean the command has read all there was,
    # so its next read finds the pipe empty.
    read, write = os.pipe()
    os.set_blocking(read, False)
    with subprocess.Popen([RADIKON, "stem", "-l", "english"], stdin=read, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as proc:
        os.close(read)
        with open(write, "wb", buffering=0) as pipe:
            pipe.write(TEXT)
            assert proc.stdout.read(len(STEMMED)) == STEMMED
            pipe.write(b"ponies\n")
        assert proc.stdout.read() == b"poni\n"
        assert (proc.wait(timeout=60), proc.stderr.read()) == (0, b"")


@pytest.mark.parametrize("args", [["algorithms"], ["stem", "-l", "english"],
                                  ["stem", "-l", "english", "-j", "3"]])
def test_pipe_without_reader_ends_quietly(tmp_path, args):
    read, write = os.pipe()
    os.close(read)
    try:
        proc = subprocess.run([RADIKON, *args], input=TEXT, stdout=write, stderr=subprocess.PIPE,
                              timeout=120)
    finally:
        os.close(write)
    assert (proc.returncode, proc.stderr) == (141, b"")


# --- the output written before a failure --------------------------------------------------


@pytest.mark.parametrize("inputs, message", [
    # Several chunks, then a byte that is not UTF-8.
    ({"in.txt": b"cats running ponies\n" * 70_000 + b"\xff" + TEXT}, "not valid UTF-8"),
    # A whole file, then one that cannot be read.
    ({"in.txt": b"cats running ponies\n" * 70_000, "missing.txt": None}, "cannot read missing.txt"),
])
def test_workers_write_what_one_process_writes_before_a_failure(tmp_path, inputs, message):
    for name, data in inputs.items():
        if data is not None:
            (tmp_path / name).write_bytes(data)
    results = [run(["stem", "-l", "english", "-j", jobs, *inputs], tmp_path, input=b"")
               for jobs in (1, 4)]
    for proc in results:
        assert proc.returncode == 1 and message in proc.stderr.decode(), proc.stderr
    assert results[0].stdout.startswith(b"cat\nrun\nponi\n" * 60_000)
    assert results[0].stdout == results[1].stdout


# --- out of memory ------------------------------------------------------------------------

# The command with its address space limited to 48 MiB above what it has once everything
# it runs is imported, so that the limit does not follow the interpreter's own size.
LIMITED = textwrap.dedent("""
    import resource, sys
    from _radikon import cli, workers  # noqa: F401

    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + (48 << 20),) * 2)
    sys.exit(cli.main())
""")


@pytest.mark.skipif(bool(os.environ.get("RADIKON_SANITIZER")),
                    reason="ASan reserves terabytes of address space for its shadow memory")
@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize("stall", [False, True], ids=["to-the-end", "waiting"])
def test_out_of_memory_is_one_line(tmp_path, jobs, stall):
    # A cache allowed more words than the memory takes: a million distinct
    # words need several times the limit, in one process or in each of two.
    # With -j the worker that fails says why, whether the command is reading
    # its results or (the input stalled) waiting for more. The run fails as
    # any other: one line, and nothing left behind.
    text = " ".join(f"w{i}" for i in range(1_000_000)).encode()
    proc = subprocess.Popen([sys.executable, "-c", LIMITED, "stem", "-l", "english",
                             "--cache-size", "100000000", "-j", str(jobs), "-o", "out.txt"],
                            cwd=tmp_path, stdin=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)

    def feed():
        try:
            proc.stdin.write(text)
            if not stall:
                proc.stdin.close()
        except BrokenPipeError:
            pass

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        err = proc.stderr.read().decode()
        assert proc.wait(timeout=120) == 1
    finally:
        proc.kill()
        feeder.join()
        proc.stdin.close()
    worker = r"worker process \d+: " if jobs > 1 else ""
    assert re.fullmatch(rf"radikon( stem)?: {worker}out of memory \(a smaller --cache-size needs less\)\n",
                        err), err
    assert listing(tmp_path) == []
