"""The failures the command reports in one line, and their exit statuses."""

EXIT_FAILURE = 1  # unreadable input, invalid UTF-8, unwritable output, a worker that died
EXIT_USAGE = 2  # bad option or unknown algorithm


class CliError(Exception):
    def __init__(self, message, status=EXIT_FAILURE):
        super().__init__(message)
        self.status = status


class InputError(CliError):
    """An input that cannot be opened, read or decoded. What the inputs
    before it gave is still written out, as one process writes it."""
