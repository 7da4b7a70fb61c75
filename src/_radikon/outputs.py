"""Where `radikon stem` writes: standard output, or the file named by -o.

A named regular file, or one that does not exist yet, is replaced only once
the whole input has been stemmed: the stems go to a temporary file beside
it, which is synced, renamed over it, and then the directory is synced, so
that after a crash the name holds the old file or the whole new one.

A regular file that no rename can replace is written in place, as the
shell's `>` would: a mount point (a file bind-mounted into a container), a
file in a directory the user may not write, or in a sticky directory such
as /tmp that the user may not remove it from. That is known before any work
is done. The file is emptied when the first stems are written (or at the
end, when there are none), so a run that fails before then leaves it as it
was.

Anything else (a device, a FIFO, /dev/stdout) is written into directly.
Nothing is buffered here: every write goes to the descriptor at once, so
that output is never held back when the command is interrupted.
"""

import errno
import fcntl
import os
import stat

from . import termination
from .errors import CliError


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def write_standard_output(data):
    try:
        write_all(1, data)
    except BrokenPipeError:
        raise
    except OSError as e:
        raise CliError(f"cannot write standard output: {e.strerror}") from None


def _close_after_failure(fd):
    # The failure is what gets reported, not a close that fails after it.
    try:
        os.close(fd)
    except OSError:
        pass


class DirectOutput:
    """Writes straight into an open descriptor, which it closes at the end
    when it owns it.

    The outputs' protocol, at the end of a run that succeeded: ``sync()``
    makes what was written durable (it may take long, and a signal may still
    end the run meanwhile); ``commit()`` puts the output in place, in one
    step that waits for nothing, with the signals held back; ``close()``
    releases it."""

    def __init__(self, fd, name, owned):
        self.fd = fd
        self.name = name
        self.owned = owned
        info = os.fstat(fd)
        # A regular file written as it is read would feed itself: inputs
        # that are this file are refused.
        self.identity = (info.st_dev, info.st_ino) if stat.S_ISREG(info.st_mode) else None

    def write(self, data):
        write_all(self.fd, data)

    def sync(self):
        pass  # a device, a FIFO or standard output: nothing to sync

    def commit(self):
        pass  # written where it goes

    def close(self):
        if self.owned:
            os.close(self.fd)


class InPlaceOutput(DirectOutput):
    """A regular file that cannot be replaced, written through its own
    inode; emptied only when the stems start."""

    def __init__(self, fd, name):
        super().__init__(fd, name, owned=True)
        self.emptied = False

    def _empty(self):
        os.ftruncate(self.fd, 0)
        self.emptied = True

    def write(self, data):
        if not self.emptied:
            self._empty()
        super().write(data)

    def sync(self):
        if not self.emptied:
            self._empty()
        os.fsync(self.fd)


# tempfile's names: the prefix, 8 random characters, the suffix.
TEMPORARY_SUFFIX = ".tmp"
TEMPORARY_RANDOM = 8


def _temporary_prefix(directory, base):
    """A prefix for the temporary file beside ``base``: a dot, then as much
    of ``base`` as leaves room in the longest name the directory takes, so
    that any name the file itself may have works."""
    try:
        limit = os.pathconf(directory, "PC_NAME_MAX")
    except OSError:
        limit = 255
    room = limit - len(f"..{TEMPORARY_SUFFIX}") - TEMPORARY_RANDOM
    return f".{os.fsdecode(os.fsencode(base)[:room])}."


class ReplacingOutput:
    """A regular file replaced when the run succeeds: until then the stems
    go to a temporary file beside it, which the run's undo steps remove
    unless it was put in place. The new file takes the old one's mode (and
    owner, where allowed)."""

    # Inputs may be the file itself: they are read from the old inode.
    identity = None

    def __init__(self, target, name, existing, undo):
        self.name = name
        self.target = target
        import tempfile

        self.directory, base = os.path.split(target)
        prefix = _temporary_prefix(self.directory, base)
        with termination.deferred():
            self.fd, self.temporary = tempfile.mkstemp(prefix=prefix, suffix=TEMPORARY_SUFFIX,
                                                       dir=self.directory)
            undo.push(self.discard)
        if existing is None:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        else:
            mode = existing.st_mode & 0o7777
            try:
                os.fchown(self.fd, existing.st_uid, existing.st_gid)
            except OSError as e:
                # Not allowed (EPERM), or an owner that a user namespace
                # does not map (EINVAL, as in rootless containers): the
                # file is the user's own then, as a new file would be.
                if e.errno not in (errno.EPERM, errno.EINVAL):
                    raise
        os.fchmod(self.fd, mode)  # after fchown, which clears set-id bits

    def write(self, data):
        write_all(self.fd, data)

    def sync(self):
        os.fsync(self.fd)

    def commit(self):
        os.replace(self.temporary, self.target)
        self.temporary = None

    def close(self):
        fd, self.fd = self.fd, None
        os.close(fd)
        directory = os.open(self.directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(directory)  # makes the rename itself durable
        finally:
            os.close(directory)

    def discard(self):
        if self.fd is not None:
            _close_after_failure(self.fd)
            self.fd = None
        if self.temporary is not None:
            try:
                os.unlink(self.temporary)
            except FileNotFoundError:  # removed by someone else
                pass
            self.temporary = None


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


def _listed_as_mount_point(path):
    """Whether the kernel's mount table has ``path`` (absolute, resolved) as
    a mount point; a file bind-mounted from the same file system has its
    directory's device number, so only the table tells."""
    try:
        with open("/proc/self/mountinfo", "rb") as table:
            lines = table.read().splitlines()
    except OSError:
        return False  # no /proc: the device numbers are all there is to go by
    import re  # only here: the command's start-up does without it

    wanted = os.fsencode(path)
    # The fifth field, with space, tab, newline and backslash as octal escapes.
    escape = re.compile(rb"\\([0-7]{3})")
    return any(escape.sub(lambda m: bytes([int(m[1], 8)]), line.split(b" ")[4]) == wanted
               for line in lines)


def _replaceable(target, info):
    """Whether a rename may put a new file in the place of the regular file
    ``target`` (whose stat is ``info``), short of trying."""
    directory = os.stat(os.path.dirname(target))
    if info.st_dev != directory.st_dev or _listed_as_mount_point(target):
        return False
    # In a sticky directory only the file's or the directory's owner (or
    # root) may remove or replace the file.
    return not (directory.st_mode & stat.S_ISVTX
                and os.geteuid() not in (0, info.st_uid, directory.st_uid))


def _open_existing(target, name, info, undo):
    # Refused as writing into it would be: a read-only file stays.
    fd = os.open(target, os.O_WRONLY)
    try:
        if _replaceable(target, info):
            try:
                return ReplacingOutput(target, name, info, undo)
            except PermissionError:
                pass  # a directory the user may not write into
        kept, fd = fd, None
        return InPlaceOutput(kept, name)
    finally:
        if fd is not None:
            os.close(fd)


def _standard_output():
    # A closed standard output is held by a read-only placeholder (see
    # cli.reserve_standard_descriptors): say so before any work is done.
    if fcntl.fcntl(1, fcntl.F_GETFL) & os.O_ACCMODE == os.O_RDONLY:
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))
    return DirectOutput(1, "standard output", owned=False)


def open_output(path, undo):
    """Where the stems go. A named output is never turned into something it
    was not: a regular file (or one that does not exist yet) is replaced
    atomically where it can be, through a symbolic link in the link's
    target's directory; anything else is written into as it is."""
    standard = path in (None, "-")
    try:
        if standard:
            return _standard_output()
        try:
            info = os.stat(path)
        except FileNotFoundError:
            info = None
        if info is not None and stat.S_ISDIR(info.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        target = output_target(path)
        if isinstance(target, int):
            return DirectOutput(os.dup(target), path, owned=True)
        if target is None or (info is not None and not stat.S_ISREG(info.st_mode)):
            return DirectOutput(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666),
                                path, owned=True)
        if info is None:
            return ReplacingOutput(target, path, None, undo)
        return _open_existing(target, path, info, undo)
    except OSError as e:
        raise CliError(f"cannot write {'standard output' if standard else path}: "
                       f"{e.strerror or e}") from None
