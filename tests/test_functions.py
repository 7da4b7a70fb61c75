"""The module functions algorithms() and version()."""

import importlib.metadata
import pathlib
import re
import types

import pytest

import Radikon

ALGORITHMS_DOC = (
    "Get a list of the names of the available stemming algorithms.\n"
    "    \n"
    "    Note that there are also aliases for these algorithm names, which are not\n"
    "    included in this list by default.  If the 'aliases' keyword parameter is\n"
    "    False, this list is guaranteed to contain precisely one entry for each\n"
    "    available stemming algorithm.  Otherwise, all known aliases for algorithms\n"
    "    will be included in the list.\n"
    "\n"
    "    Note that the classic Porter stemming algorithm for English is\n"
    "    available by default: although this has been superseded by an improved\n"
    "    algorithm, the original algorithm may be of interest to information\n"
    "    retrieval researchers wishing to reproduce results of earlier\n"
    "    experiments.  Most users will want to use the \"english\" algorithm,\n"
    "    instead of the \"porter\" algorithm.\n"
    "\n"
    "    "
)

VERSION_DOC = (
    "Get the version string of the stemming module.\n"
    "\n"
    "    This version number is for the Radikon module as a whole (not for an\n"
    "    individual stemming algorithm).\n"
    "\n"
    "    "
)


class Untouchable:
    """A value that fails as soon as anything asks it for truth or equality."""

    def __bool__(self):
        raise AssertionError("aliases was tested for truth")

    def __eq__(self, other):
        raise AssertionError("aliases was compared")

    __hash__ = object.__hash__


@pytest.mark.parametrize(
    "name, doc",
    [("algorithms", ALGORITHMS_DOC), ("version", VERSION_DOC)],
)
def test_function_objects(name, doc):
    func = getattr(Radikon, name)
    assert type(func) is types.BuiltinFunctionType
    assert func.__name__ == name
    assert func.__qualname__ == name
    assert func.__module__ == "Radikon"
    assert func.__self__ is Radikon
    assert func.__doc__ == doc


def test_algorithms_is_the_library_list_in_library_order(library_algorithms):
    names = Radikon.algorithms()
    assert type(names) is list
    assert all(type(n) is str for n in names)
    assert names == library_algorithms


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((False,), {}),
        ((True,), {}),
        ((), {"aliases": None}),
        ((), {"aliases": True}),
        ((), {"aliases": 1}),
        (("yes",), {}),
        ((Untouchable(),), {}),
        ((), {"aliases": Untouchable()}),
    ],
    ids=["False", "True", "kw-None", "kw-True", "kw-1", "str", "untouchable", "kw-untouchable"],
)
def test_aliases_never_changes_the_result(args, kwargs):
    assert Radikon.algorithms(*args, **kwargs) == Radikon.algorithms()


def test_every_call_builds_a_new_list():
    first = Radikon.algorithms()
    second = Radikon.algorithms()
    assert first is not second
    assert first == second
    snapshot = list(second)
    first.clear()
    first.append("changed")
    assert second == snapshot
    assert Radikon.algorithms() == snapshot


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((False, True), {}, "algorithms() takes at most 1 positional argument (2 given)"),
        ((True, False, None), {}, "algorithms() takes at most 1 positional argument (3 given)"),
        ((True,), {"aliases": False}, "algorithms() got multiple values for keyword argument 'aliases'"),
        ((), {"word": True}, "algorithms() got an unexpected keyword argument 'word'"),
        ((), {"alias": True}, "algorithms() got an unexpected keyword argument 'alias'"),
    ],
)
def test_algorithms_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=re.escape(message) + "$"):
        Radikon.algorithms(*args, **kwargs)


def test_version_is_one_shared_string():
    v = Radikon.version()
    assert type(v) is str
    assert v == "3.1.0"
    assert Radikon.version() is v


REPO = pathlib.Path(__file__).resolve().parents[1]
# Every place outside the package metadata where the version is written out.
WHEEL_OR_SDIST = r"radikon-(\d[^-]*?)(?:\.tar\.gz|-cp)"
PRINTED = r"print\(Radikon\.version\(\)\)\"\s+# (\S+)"
COMMAND = r"`?radikon (\d\S*) \((?:Snowball|system)"
VERSION_MENTIONS = {
    "src/Radikon-stubs/__init__.pyi": [r'The module\'s version string, ``"([^"]+)"``'],
    "README.md": [WHEEL_OR_SDIST, PRINTED, COMMAND, r"the module's version, `\"([^\"]+)\"`"],
    "docs/api.md": [r"Returns the module's version, `\"([^\"]+)\"`",
                    r">>> Radikon\.version\(\)\n'([^']+)'"],
    "docs/install.md": [WHEEL_OR_SDIST, r"print\(Radikon\.version\(\)\)\"\n(\S+)", COMMAND],
    "docs/snowball.md": [r"`Radikon\.version\(\)` is `\"([^\"]+)\"`", COMMAND],
    "docs/development.md": [WHEEL_OR_SDIST],
}


@pytest.mark.parametrize("path", list(VERSION_MENTIONS))
def test_version_mentions_agree_with_the_metadata(path):
    # The version is written once, in pyproject.toml, and compiled in from there.
    metadata = importlib.metadata.version("radikon")
    assert Radikon.version() == metadata
    text = (REPO / path).read_text(encoding="utf-8")
    for pattern in VERSION_MENTIONS[path]:
        found = re.findall(pattern, text)
        assert found, f"{path}: no version where {pattern!r} expects one"
        assert set(found) == {metadata}, f"{path}: {found}, the package is {metadata}"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None,), {}, "version() takes no arguments (1 given)"),
        ((1, 2), {}, "version() takes no arguments (2 given)"),
        ((), {"word": 1}, "version() takes no keyword arguments"),
        ((None,), {"word": 1}, "version() takes no keyword arguments"),
        ((1, 2), {"a": 1, "b": 2}, "version() takes no keyword arguments"),
    ],
)
def test_version_refuses_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        Radikon.version(*args, **kwargs)
    assert type(excinfo.value) is TypeError
    assert str(excinfo.value) == message
