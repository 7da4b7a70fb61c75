"""Running the command as the user nobody, for the files a user may write
but not replace: cli.main in a subprocess that drops root (when the tests
run as root) just before it starts."""

import subprocess
import sys
import textwrap

# Standard input from argv[1], the rest of argv the command's arguments.
AS_NOBODY = textwrap.dedent("""
    import os, sys
    from _radikon import cli
    # What the command imports only when it needs it, imported while the
    # interpreter's library (which may live in root's home) can still be read.
    import locale, re, resource, tempfile
    import _radikon.parser, _radikon.workers
    os.dup2(os.open(sys.argv[1], os.O_RDONLY), 0)
    if os.geteuid() == 0:
        os.setegid(65534)
        os.seteuid(65534)
    sys.exit(cli.main(sys.argv[2:]))
""")


def as_nobody(args, input_path):
    # -E: under `make asan`, no leak check at exit, whose report nobody could not write.
    return subprocess.run([sys.executable, "-E", "-c", AS_NOBODY, input_path, *map(str, args)],
                          capture_output=True, timeout=120)
