"""The command line read by argparse: help, --version, abbreviations, and a
one-line message for whatever is wrong. Built from the table the plain
reader (arguments.py) reads too."""

import argparse
import os
import sys

import Radikon

from . import outputs
from .arguments import PROG, STEM_FILES_HELP, STEM_OPTIONS
from .errors import EXIT_USAGE

ACTIONS = {"boolean": argparse.BooleanOptionalAction}


class HelpFormatter(argparse.HelpFormatter):
    """argparse's, told the terminal's width up front. Left to find it,
    argparse imports shutil, with the compression modules shutil imports,
    for every option added: more time than the command's other imports."""

    def __init__(self, prog):
        super().__init__(prog, width=self.terminal_columns() - 2)

    @staticmethod
    def terminal_columns():
        # As shutil.get_terminal_size finds them.
        try:
            return int(os.environ["COLUMNS"])
        except (KeyError, ValueError):
            pass
        try:
            return os.get_terminal_size(sys.__stdout__.fileno()).columns or 80
        except (AttributeError, ValueError, OSError):  # no standard output, or no terminal
            return 80


class Parser(argparse.ArgumentParser):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, formatter_class=HelpFormatter, **kwargs)

    def error(self, message):
        # One line instead of argparse's usage block and message, written as the command's
        # other messages are: one that sys.stderr failed to write (a full disk) stays in its
        # buffer, and the interpreter's final flush then fails with status 120 (3.13.5 does).
        from .cli import report

        report(f"{self.prog}: {message} (see '{self.prog} --help')")
        self.exit(EXIT_USAGE)


class CommandParser(Parser):
    """A subcommand's parser. What it does not recognise is its own error,
    told with its name as its other errors are, rather than left in the
    namespace for the top-level parser to report as its own."""

    def parse_known_args(self, args=None, namespace=None):
        namespace, extras = super().parse_known_args(args, namespace)
        if extras:
            self.error(f"unrecognized arguments: {' '.join(extras)}")
        return namespace, extras


class VersionAction(argparse.Action):
    """--version: Radikon's version and the Snowball inside, told only when
    asked (for a system build that takes a dpkg-query)."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS,
                         help="show Radikon's version and the Snowball it stems with, and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        from . import build_info

        outputs.write_standard_output(
            f"{PROG} {Radikon.version()} ({build_info.libstemmer().describe()})\n".encode())
        parser.exit()


def add_option(parser, option):
    keywords = {"dest": option.dest, "action": ACTIONS.get(option.action, option.action), "help": option.help}
    if option.action in ("store", "boolean", "store_const"):
        keywords["default"] = option.default
    if option.action == "store_const":
        keywords["const"] = option.const
    if option.action == "store":
        keywords.update(type=option.type, choices=option.choices, required=option.required,
                        metavar=option.metavar)
    parser.add_argument(*option.names, **keywords)


def build_parser():
    parser = Parser(
        prog=PROG,
        description="Stem text with the Snowball algorithms of libstemmer (Radikon).",
    )
    parser.add_argument("--version", action=VersionAction)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=CommandParser)

    stem = commands.add_parser(
        "stem", help="stem the words of UTF-8 text",
        description="Split UTF-8 text into words (runs of letters, digits, combining "
                    "marks and underscores), lower-case them and write their stems.",
    )
    stem.add_argument("files", nargs="*", metavar="FILE", help=STEM_FILES_HELP)
    groups = {}
    for option in STEM_OPTIONS:
        if option.group is not None and option.group not in groups:
            groups[option.group] = stem.add_mutually_exclusive_group()
        add_option(groups.get(option.group, stem), option)

    commands.add_parser("algorithms", help="list the algorithms libstemmer offers",
                        description="List the algorithm names libstemmer offers, one a line.")
    return parser
