"""What the command line asks for, read from one table of the options.

argparse takes longer to import and set up than the command takes to stem a
megabyte, so a plain command line is read here: a command, option names
spelled out in full, each value given, the files in one run. Anything else
(help, --version, abbreviations, values run into their option, a '--', an
error of any kind) goes to argparse (parser.py), which is built from the
same table and says what is wrong. A differential test holds the two to the
same answers.
"""

PROG = "radikon"


def whole_number(low, high):
    """An argparse type: an int from low to high. Its errors are argparse's,
    imported only then: the plain reader hands any error to argparse."""
    def convert(text):
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or not low <= value <= high:
            from argparse import ArgumentTypeError

            raise ArgumentTypeError(f"not a whole number: {text!r}" if value is None
                                    else f"must be between {low} and {high}: {value}")
        return value

    return convert


def file_name(text):
    """An argparse type: a file name, refused when empty (which no file has)
    before any work is done."""
    if not text:
        from argparse import ArgumentTypeError

        raise ArgumentTypeError("empty file name")
    return text


class Option:
    """One option of a command: its names, where it goes, and what argparse
    needs to show it in the help. The actions are argparse's: "store" takes
    the next argument (or what follows '=' in --name=value) as its value,
    the others take none; "boolean" is its BooleanOptionalAction, --name
    setting True and --no-name False."""

    __slots__ = ("names", "dest", "action", "default", "const", "type", "choices", "group", "required",
                 "metavar", "help")

    def __init__(self, *names, dest=None, action="store", default=None, const=None, type=None,
                 choices=None, group=None, required=False, metavar=None, help=None):
        self.names = names
        self.dest = dest or names[-1].lstrip("-").replace("-", "_")
        self.action = action
        self.default = {"store_true": False, "store_false": True}.get(action, default)
        self.const = const
        self.type = type
        self.choices = choices
        self.group = group  # options of one group exclude each other
        self.required = required
        self.metavar = metavar
        self.help = help

    def flags(self):
        """The option strings that name it, each with the value it sets (None
        for a value read from the command line)."""
        if self.action == "boolean":
            return {name: True for name in self.names} | {
                f"--no-{name[2:]}": False for name in self.names if name.startswith("--")}
        fixed = {"store_const": self.const, "store_true": True, "store_false": False}.get(self.action)
        return {name: fixed for name in self.names}


STEM_FILES_HELP = "text to stem; '-' or none at all reads standard input"

STEM_OPTIONS = (
    Option("-l", "--language", required=True, metavar="LANG",
           help="stemming algorithm: a name from 'radikon algorithms' or an alias such as 'en'"),
    Option("-o", "--output", type=file_name, metavar="FILE",
           help="write to FILE instead of standard output. A regular file (also behind a symbolic "
                "link) is replaced only once the whole input has been stemmed, by a new file: its "
                "other hard links keep the old content. Anything else (a device, a FIFO, "
                "/dev/stdout) is written into directly"),
    Option("--pairs", dest="layout", action="store_const", const="pairs", default="stems",
           group="layout", help="write 'word<TAB>stem' lines instead of one stem per line"),
    Option("--inline", dest="layout", action="store_const", const="inline", default="stems",
           group="layout", help="write the text back with every word replaced by its stem"),
    Option("--lower", action="boolean", default=True,
           help="lower-case words before stemming (default: on)"),
    Option("--cache-size", type=whole_number(0, 2**31 - 1), default=30_000, metavar="N",
           help="the stemmer's result cache, in words; 0 turns it off (default: %(default)s, "
                "the vocabulary of a book or two)"),
    Option("--bytes-errors", choices=("strict", "replace"), default="strict",
           help="input that is not UTF-8: 'strict' stops with the file and byte offset, 'replace' "
                "reads on, an invalid byte separating words (default: %(default)s)"),
    Option("-j", "--jobs", type=whole_number(0, 1024), default=1, metavar="N",
           help="stem in N worker processes; 0: one per CPU (default: 1, in this process)"),
    Option("--stats", action="store_true",
           help="report bytes, words, throughput and peak memory on standard error at the end"),
    Option("--no-progress", dest="progress", action="store_false",
           help="no progress bar (one is shown on a terminal's standard error for inputs that "
                "take a while)"),
)


class Arguments:
    """The command line read: an attribute for each option, as argparse's
    Namespace has them."""

    def __init__(self, **values):
        self.__dict__.update(values)


def read_plain(argv):
    """The Arguments of a plain command line, or None for argparse to read."""
    if argv == ["algorithms"]:
        return Arguments(command="algorithms")
    if not argv or argv[0] != "stem":
        return None
    flags = {name: (option, value) for option in STEM_OPTIONS for name, value in option.flags().items()}
    values = {option.dest: option.default for option in STEM_OPTIONS}
    given = set()
    in_group = {}  # the option given of each group
    files = []
    files_ended = False  # argparse takes the files as one run, before or after the options
    rest = iter(argv[1:])
    for argument in rest:
        if argument == "-" or not argument.startswith("-"):
            if files_ended:
                return None
            files.append(argument)
            continue
        files_ended = bool(files)
        name, equals, attached = argument.partition("=")
        if name not in flags or (equals and not name.startswith("--")):
            return None
        option, value = flags[name]
        if option.action == "store":
            if not equals:
                attached = next(rest, None)
                if attached is None or (attached.startswith("-") and attached != "-"):
                    return None
            try:
                value = option.type(attached) if option.type else attached
            except Exception:  # argparse says what is wrong with it
                return None
            if option.choices is not None and value not in option.choices:
                return None
        elif equals:
            return None
        if option.group is not None and in_group.setdefault(option.group, option) is not option:
            return None
        values[option.dest] = value
        given.add(option)
    if any(option.required and option not in given for option in STEM_OPTIONS):
        return None
    return Arguments(command="stem", files=files, **values)
