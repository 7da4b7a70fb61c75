"""The failures the command reports in one line, and their exit statuses."""

EXIT_FAILURE = 1  # unreadable input, invalid UTF-8, unwritable output, a worker that died
EXIT_USAGE = 2  # bad option or unknown algorithm

# The words of a MemoryError, which in the command most often means a cache larger than the
# memory it may use.
OUT_OF_MEMORY = "out of memory (a smaller --cache-size needs less)"


class CliError(Exception):
    def __init__(self, message, status=EXIT_FAILURE):
        super().__init__(message)
        self.status = status


class InputError(CliError):
    """An input that cannot be opened, read or decoded. What the inputs
    before it gave is still written out, as one process writes it."""


def one_line(error):
    """An exception in the one line a worker process sends back for the
    main process to report."""
    if isinstance(error, MemoryError):
        return OUT_OF_MEMORY
    return " ".join(f"{type(error).__name__}: {error}".splitlines())
