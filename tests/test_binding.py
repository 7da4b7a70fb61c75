"""Argument binding shared by every callable, and the C int conversion of
maxCacheSize (constructor argument and property)."""

import inspect
import re
import sys
import warnings

import pytest

import Radikon

PICKLE_REFUSAL = "self.cobj cannot be converted to a Python object for pickling"


# --- helper types --------------------------------------------------------


class Word(str):
    """A str subclass that keeps str's equality."""


class AlwaysEqual(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class NeverEqual(str):
    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class EqualityError(Exception):
    pass


class RaisingEqual(str):
    def __eq__(self, other):
        raise EqualityError(f"compared {str(self)!r}")

    __hash__ = str.__hash__


class IntSub(int):
    pass


class IntLike:
    def __init__(self, result):
        self.result = result

    def __int__(self):
        return self.result


class IndexOnly:
    def __index__(self):
        return 5


class IntRaises:
    def __int__(self):
        raise LookupError("no int here")


def runtime(name):
    """The same text as `name`, but a new string object, not the interned one."""
    built = "".join(list(name))
    assert built == name and built is not sys.intern(name)
    return built


# --- argument counts and keyword errors -----------------------------------

ARGUMENT_ERRORS = [
    # count errors
    (lambda s: Radikon.Radikon(), "__init__() takes at least 1 positional argument (0 given)"),
    (lambda s: Radikon.Radikon("english", 5, 6), "__init__() takes at most 2 positional arguments (3 given)"),
    (lambda s: Radikon.Radikon("english", 5, 6, maxCacheSize=1), "__init__() takes at most 2 positional arguments (3 given)"),
    (lambda s: Radikon.Radikon(maxCacheSize=5), "__init__() takes at least 1 positional argument (0 given)"),
    (lambda s: Radikon.Radikon(**{}), "__init__() takes at least 1 positional argument (0 given)"),
    (lambda s: s.stemWord(), "stemWord() takes exactly 1 positional argument (0 given)"),
    (lambda s: s.stemWord("a", "b", word="c"), "stemWord() takes exactly 1 positional argument (2 given)"),
    (lambda s: s.stemWords(), "stemWords() takes exactly 1 positional argument (0 given)"),
    (lambda s: s.stemWords(["a"], ["b"]), "stemWords() takes exactly 1 positional argument (2 given)"),
    (lambda s: Radikon.algorithms(True, False), "algorithms() takes at most 1 positional argument (2 given)"),
    (lambda s: s._Radikon__purgeCache(1), "_Radikon__purgeCache() takes exactly 0 positional arguments (1 given)"),
    (lambda s: s._Radikon__purgeCache(1, word=1), "_Radikon__purgeCache() takes exactly 0 positional arguments (1 given)"),
    (lambda s: s.__reduce__(1), "__reduce__() takes exactly 0 positional arguments (1 given)"),
    (lambda s: s.__reduce__(1, 2, word=1), "__reduce__() takes exactly 0 positional arguments (2 given)"),
    (lambda s: s.__setstate__(), "__setstate__() takes exactly 1 positional argument (0 given)"),
    (lambda s: s.__setstate__(1, 2), "__setstate__() takes exactly 1 positional argument (2 given)"),
    # the receiver is never counted, also when passed explicitly through the class
    (lambda s: Radikon.Radikon.stemWord(s), "stemWord() takes exactly 1 positional argument (0 given)"),
    (lambda s: Radikon.Radikon.__init__(s), "__init__() takes at least 1 positional argument (0 given)"),
    # keyword given twice
    (lambda s: s.stemWord("a", word="b"), "stemWord() got multiple values for keyword argument 'word'"),
    (lambda s: Radikon.Radikon.stemWord(s, "a", word="b"), "stemWord() got multiple values for keyword argument 'word'"),
    (lambda s: s.stemWords(["a"], words=["b"]), "stemWords() got multiple values for keyword argument 'words'"),
    (lambda s: s.__setstate__(1, state=2), "__setstate__() got multiple values for keyword argument 'state'"),
    (lambda s: Radikon.Radikon("english", algorithm="a"), "__init__() got multiple values for keyword argument 'algorithm'"),
    (lambda s: Radikon.Radikon("english", 10, maxCacheSize=3), "__init__() got multiple values for keyword argument 'maxCacheSize'"),
    (lambda s: Radikon.algorithms(True, aliases=False), "algorithms() got multiple values for keyword argument 'aliases'"),
    # unknown keyword
    (lambda s: s.stemWord(words=["a"]), "stemWord() got an unexpected keyword argument 'words'"),
    (lambda s: s.stemWord("a", Word="b"), "stemWord() got an unexpected keyword argument 'Word'"),
    (lambda s: s.stemWords(word=["a"]), "stemWords() got an unexpected keyword argument 'word'"),
    (lambda s: s.__setstate__(states=1), "__setstate__() got an unexpected keyword argument 'states'"),
    (lambda s: Radikon.Radikon("english", words=3), "__init__() got an unexpected keyword argument 'words'"),
    (lambda s: Radikon.algorithms(word=True), "algorithms() got an unexpected keyword argument 'word'"),
    (lambda s: s._Radikon__purgeCache(word=1), "_Radikon__purgeCache() got an unexpected keyword argument 'word'"),
    (lambda s: s.__reduce__(word=1), "__reduce__() got an unexpected keyword argument 'word'"),
    # vector form: binding follows the order of the keywords
    (lambda s: s.stemWord(zz=1, aa=2), "stemWord() got an unexpected keyword argument 'zz'"),
    (lambda s: s.stemWord(word="a", zz=1), "stemWord() got an unexpected keyword argument 'zz'"),
    (lambda s: s._Radikon__purgeCache(zz=1, aa=2), "_Radikon__purgeCache() got an unexpected keyword argument 'zz'"),
    # mapping form: the first offending key in the dict's order is reported
    (lambda s: Radikon.Radikon("english", zz=1, aa=2), "__init__() got an unexpected keyword argument 'zz'"),
    (lambda s: Radikon.Radikon("english", zz=1, algorithm="x"), "__init__() got an unexpected keyword argument 'zz'"),
    (lambda s: Radikon.Radikon("english", algorithm="x", zz=1), "__init__() got multiple values for keyword argument 'algorithm'"),
    (lambda s: Radikon.Radikon(maxCacheSize="bad", zz=1, algorithm="english"), "__init__() got an unexpected keyword argument 'zz'"),
    # version refuses everything, keywords reported first
    (lambda s: Radikon.version(1), "version() takes no arguments (1 given)"),
    (lambda s: Radikon.version(word=1), "version() takes no keyword arguments"),
    (lambda s: Radikon.version(1, word=1), "version() takes no keyword arguments"),
    # the interpreter's receiver check runs before any of the module's code
    (lambda s: Radikon.Radikon.stemWord(42, "a"), "descriptor 'stemWord' for 'Radikon.Radikon' objects doesn't apply to a 'int' object"),
    (lambda s: Radikon.Radikon.stemWords("x", ["a"]), "descriptor 'stemWords' for 'Radikon.Radikon' objects doesn't apply to a 'str' object"),
    (lambda s: Radikon.Radikon.stemWord(), "unbound method Radikon.stemWord() needs an argument"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS)
def test_argument_errors(stemmer, call, message):
    with pytest.raises(TypeError) as excinfo:
        call(stemmer)
    assert type(excinfo.value) is TypeError
    assert str(excinfo.value) == message


def test_failed_binding_leaves_the_instance_working():
    s = Radikon.Radikon("english", 5)
    for call in (
        lambda: s.__init__("english", 7, maxCacheSize=8),
        lambda: s.__init__("english", bogus=1),
        lambda: s.__init__(maxCacheSize=9),
    ):
        with pytest.raises(TypeError):
            call()
    assert s.maxCacheSize == 5
    assert s.stemWord("running") == "run"


# --- every parameter by keyword, and how keyword names are matched --------


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda s: s.stemWord(word="stemming"), "stem"),
        (lambda s: Radikon.Radikon.stemWord(s, word="stemming"), "stem"),
        (lambda s: Radikon.Radikon.stemWord(s, "stemming"), "stem"),
        (lambda s: s.stemWords(words=["stemming", "cats"]), ["stem", "cat"]),
        (lambda s: s.stemWord(**{runtime("word"): "stemming"}), "stem"),
        (lambda s: s.stemWord(**{Word("word"): "stemming"}), "stem"),
        (lambda s: s.stemWord(**{AlwaysEqual("anything"): "stemming"}), "stem"),
        (lambda s: s.stemWords(**{runtime("words"): ["cats"]}), ["cat"]),
        (lambda s: Radikon.algorithms(**{runtime("aliases"): True}), Radikon.algorithms()),
        (lambda s: Radikon.algorithms(**{Word("aliases"): True}), Radikon.algorithms()),
    ],
)
def test_keywords_bind(stemmer, call, expected):
    assert call(stemmer) == expected


@pytest.mark.parametrize(
    "kwargs, limit",
    [
        ({"algorithm": "english", "maxCacheSize": 0}, 0),
        ({"maxCacheSize": 7, "algorithm": "english"}, 7),
        ({"algorithm": "english"}, 10000),
        ({runtime("algorithm"): "english", runtime("maxCacheSize"): 3}, 3),
        ({Word("algorithm"): "english", Word("maxCacheSize"): 4}, 4),
    ],
)
def test_constructor_keywords_bind(kwargs, limit):
    s = Radikon.Radikon(**kwargs)
    assert s.maxCacheSize == limit
    assert s.stemWord("running") == "run"


def test_constructor_positional_limit():
    assert Radikon.Radikon("english", 12).maxCacheSize == 12


@pytest.mark.parametrize("callable_, signature", [
    (Radikon.Radikon, "(algorithm, maxCacheSize=10000)"),
    (Radikon.Radikon.__init__, "(self, /, algorithm, maxCacheSize=10000)"),
    (Radikon.Radikon.stemWord, "(self, /, word)"),
    (Radikon.Radikon.stemWords, "(self, /, words)"),
    (Radikon.Radikon("english").stemWord, "(word)"),
    (Radikon.algorithms, "(aliases=False)"),
    (Radikon.version, "()"),
])
def test_signatures_are_introspectable(callable_, signature):
    # The parameter lists as the binder takes them; the docstrings (checked
    # elsewhere, word for word) no longer carry the text signature.
    assert str(inspect.signature(callable_)) == signature
    assert not callable_.__doc__.startswith(("Radikon(", "__init__(", "stem", "algorithms(",
                                             "version("))


def test_subclass_signature_is_the_constructor_s():
    class Sub(Radikon.Radikon):
        pass

    assert str(inspect.signature(Sub)) == "(algorithm, maxCacheSize=10000)"


def test_str_subclass_equality_decides_the_match(stemmer):
    # The subclass says it equals nothing, so "word" is not the parameter.
    with pytest.raises(TypeError) as excinfo:
        stemmer.stemWord(**{NeverEqual("word"): "stemming"})
    assert str(excinfo.value) == "stemWord() got an unexpected keyword argument 'word'"


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.stemWord(**{RaisingEqual("word"): "stemming"}),
        lambda s: s.stemWord("a", **{RaisingEqual("word"): "b"}),
        lambda s: Radikon.algorithms(**{RaisingEqual("aliases"): True}),
        lambda s: Radikon.Radikon(**{RaisingEqual("algorithm"): "english"}),
    ],
    ids=["stemWord", "stemWord-bound", "algorithms", "constructor"],
)
def test_str_subclass_equality_error_propagates(stemmer, call):
    with pytest.raises(EqualityError):
        call(stemmer)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.__setstate__(None),
        lambda s: s.__setstate__(state=None),
        lambda s: s.__reduce__(),
    ],
    ids=["setstate-positional", "setstate-keyword", "reduce"],
)
def test_pickling_methods_bind_then_refuse(stemmer, call):
    with pytest.raises(TypeError) as excinfo:
        call(stemmer)
    assert str(excinfo.value) == PICKLE_REFUSAL


# Keyword names that are not strings never come from Python syntax: the
# interpreter refuses them while it unpacks **kwargs for a vectorcall. They
# can still arrive through the C API, so send them with ctypes, in a process
# of their own since a mishandled name could crash.

NON_STR_KEYWORD = """
    import ctypes, Radikon
    api = ctypes.pythonapi
    api.PyObject_Vectorcall.restype = ctypes.py_object
    api.PyObject_Vectorcall.argtypes = [
        ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
    api.PyObject_Call.restype = ctypes.py_object
    api.PyObject_Call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]

    def vectorcall(func, args, kwnames, kwvalues):
        values = [*args, *kwvalues]
        array = (ctypes.py_object * len(values))(*values)
        return api.PyObject_Vectorcall(func, array, len(args), kwnames)

    s = Radikon.Radikon("english")
    try:
        {call}
    except BaseException as e:
        print(type(e).__name__, e, sep=": ")
    else:
        print("no error")
"""


@pytest.mark.parametrize(
    "call, expected",
    [
        ("vectorcall(Radikon.algorithms, [], (1,), [True])", "TypeError: algorithms() keywords must be strings"),
        ("vectorcall(s.stemWord, [], (b'word',), ['cats'])", "TypeError: stemWord() keywords must be strings"),
        ("vectorcall(s.stemWord, ['cats'], (None,), [1])", "TypeError: stemWord() keywords must be strings"),
        ("vectorcall(s.stemWords, [], (1.0,), [['cats']])", "TypeError: stemWords() keywords must be strings"),
        ("vectorcall(s.__setstate__, [], (1,), [1])", "TypeError: __setstate__() keywords must be strings"),
        # the mapping form reaches __init__ unchecked through PyObject_Call
        ("api.PyObject_Call(Radikon.Radikon, ('english',), {1: 2})", "TypeError: keywords must be strings"),
        ("api.PyObject_Call(Radikon.Radikon, ('english',), {'bogus': 1, 1: 2})", "TypeError: keywords must be strings"),
        ("api.PyObject_Call(Radikon.Radikon, (), {'algorithm': 'english', b'x': 2})", "TypeError: keywords must be strings"),
        # a string keyword still binds through the same route
        ("print(vectorcall(s.stemWord, [], ('word',), ['cats']))", "cat\nno error"),
        ("print(api.PyObject_Call(Radikon.Radikon, (), {'algorithm': 'english', 'maxCacheSize': 3}).maxCacheSize)", "3\nno error"),
    ],
)
def test_non_str_keyword_names(python, call, expected):
    assert python(NON_STR_KEYWORD.replace("{call}", call)).strip() == expected


# --- references held by the binder are released ---------------------------


def _drop(call, value, times=200):
    for _ in range(times):
        try:
            call(value)
        except Exception:
            pass


@pytest.mark.parametrize(
    "call",
    [
        lambda s, v: s.stemWord(v, word=v),
        lambda s, v: s.stemWord(word=v, zz=1),
        lambda s, v: s.stemWords(words=v),
        lambda s, v: s.__setstate__(v),
        lambda s, v: s.__setstate__(state=v),
        lambda s, v: Radikon.algorithms(v),
        lambda s, v: Radikon.algorithms(aliases=v),
        lambda s, v: Radikon.algorithms(aliases=v, zz=1),
        lambda s, v: Radikon.Radikon(v),
        lambda s, v: Radikon.Radikon(algorithm=v, zz=1),
        lambda s, v: Radikon.Radikon(algorithm="english", maxCacheSize=v),
        lambda s, v: Radikon.Radikon(v, maxCacheSize="bad"),
        lambda s, v: Radikon.Radikon("english", IntLike(v)),
    ],
)
def test_bound_values_are_released(stemmer, call):
    value = object()
    before = sys.getrefcount(value)
    _drop(lambda v: call(stemmer, v), value)
    assert sys.getrefcount(value) == before


def test_int_results_are_released(stemmer):
    # What __int__ returns must be dropped whether the conversion then
    # succeeds, overflows or is refused.
    results = [IntSub(33), IntSub(10**12), [1.5]]
    before = [sys.getrefcount(r) for r in results]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for result in results:
            _drop(lambda r: Radikon.Radikon("english", IntLike(r)), result)
            _drop(lambda r: setattr(stemmer, "maxCacheSize", IntLike(r)), result)
        del result
    assert [sys.getrefcount(r) for r in results] == before


# --- to_c_int, through the constructor and through the property ------------


def set_limit(how, value):
    if how == "constructor":
        return Radikon.Radikon("english", value).maxCacheSize
    if how == "keyword":
        return Radikon.Radikon("english", maxCacheSize=value).maxCacheSize
    s = Radikon.Radikon("english")
    s.maxCacheSize = value
    return s.maxCacheSize


HOW = pytest.mark.parametrize("how", ["constructor", "keyword", "setter"])


@HOW
@pytest.mark.parametrize(
    "value, expected",
    [
        (2147483647, 2147483647),
        (-2147483648, -2147483648),
        (-1, -1),
        (0, 0),
        (7, 7),
        (IntSub(12), 12),
        (True, 1),
        (False, 0),
        (10.9, 10),
        (-0.5, 0),
        (-7.9, -7),
        (IntLike(42), 42),
        (IntLike(-2147483648), -2147483648),
    ],
    ids=repr,
)
def test_limit_converts(how, value, expected):
    result = set_limit(how, value)
    assert type(result) is int
    assert result == expected


@HOW
@pytest.mark.parametrize(
    "value, exc_type, message",
    [
        (2147483648, OverflowError, "value too large to convert to int"),
        (-2147483649, OverflowError, "value too large to convert to int"),
        (2**63 - 1, OverflowError, "value too large to convert to int"),
        (-(2**63), OverflowError, "value too large to convert to int"),
        (1e10, OverflowError, "value too large to convert to int"),
        (IntLike(2**31), OverflowError, "value too large to convert to int"),
        (2**63, OverflowError, "Python int too large to convert to C long"),
        (-(2**63) - 1, OverflowError, "Python int too large to convert to C long"),
        (2**100, OverflowError, "Python int too large to convert to C long"),
        (1e20, OverflowError, "Python int too large to convert to C long"),
        ("100", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (b"1", TypeError, "an integer is required"),
        (IndexOnly(), TypeError, "an integer is required"),
        (IntLike("7"), TypeError, "__int__ returned non-int (type str)"),
        (IntLike(7.0), TypeError, "__int__ returned non-int (type float)"),
        (IntLike(None), TypeError, "__int__ returned non-int (type NoneType)"),
        (IntRaises(), LookupError, "no int here"),
        (float("nan"), ValueError, "cannot convert float NaN to integer"),
        (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    ],
    ids=repr,
)
def test_limit_refused(how, value, exc_type, message):
    with pytest.raises(exc_type) as excinfo:
        set_limit(how, value)
    assert type(excinfo.value) is exc_type
    assert str(excinfo.value) == message


def deprecation_text(type_name):
    return (
        f"__int__ returned non-int (type {type_name}).  The ability to return an "
        "instance of a strict subclass of int is deprecated, and may be removed "
        "in a future version of Python."
    )


INT_SUBCLASS_RESULTS = pytest.mark.parametrize(
    "result, type_name, expected",
    [(IntSub(77), "IntSub", 77), (True, "bool", 1)],
    ids=["IntSub", "bool"],
)


@HOW
@INT_SUBCLASS_RESULTS
def test_int_subclass_result_warns(how, result, type_name, expected):
    with pytest.warns(DeprecationWarning) as record:
        assert set_limit(how, IntLike(result)) == expected
    assert [str(w.message) for w in record] == [deprecation_text(type_name)]
    # issued at stack level 1: attributed to the Python code doing the call
    assert record[0].filename == __file__


@INT_SUBCLASS_RESULTS
def test_int_subclass_result_fails_when_warnings_are_errors(result, type_name, expected):
    s = Radikon.Radikon("english", 5)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match=re.escape(deprecation_text(type_name)) + "$"):
            Radikon.Radikon("english", IntLike(result))
        with pytest.raises(DeprecationWarning, match=re.escape(deprecation_text(type_name)) + "$"):
            s.maxCacheSize = IntLike(result)
        with pytest.raises(DeprecationWarning, match=re.escape(deprecation_text(type_name)) + "$"):
            s.__init__("english", IntLike(result))
    assert s.maxCacheSize == 5


@pytest.mark.parametrize(
    "value, exc_type",
    [("bad", TypeError), (2**31, OverflowError), (IntRaises(), LookupError)],
    ids=["str", "overflow", "raises"],
)
def test_conversion_comes_before_the_algorithm(value, exc_type):
    # An unknown or unusable algorithm name is only looked at after the limit.
    for algorithm in ("no-such-algorithm", b"english", 42):
        with pytest.raises(exc_type):
            Radikon.Radikon(algorithm, value)
        with pytest.raises(exc_type):
            Radikon.Radikon(maxCacheSize=value, algorithm=algorithm)


def test_failed_conversion_leaves_the_instance_alone():
    s = Radikon.Radikon("english", 5)
    assert s.stemWord("running") == "run"
    with pytest.raises(TypeError):
        s.maxCacheSize = "bad"
    with pytest.raises(OverflowError):
        s.maxCacheSize = 2**31
    # a failing re-initialisation must not drop the handle or the limit
    with pytest.raises(OverflowError):
        s.__init__("no-such-algorithm", 2**31)
    with pytest.raises(TypeError):
        s.__init__("english", None)
    assert s.maxCacheSize == 5
    assert s.stemWord("running") == "run"
    assert s.stemWord("cats") == "cat"


# --- binding details that only show from outside in special cases -------------


def test_stray_keyword_names_keep_their_references():
    # Built at run time, so not interned (and not immortal): its count is real.
    name = "".join(["bo", "gus"])
    before = sys.getrefcount(name)
    for _ in range(100):
        with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
            Radikon.Radikon("english", **{name: 1})
    assert sys.getrefcount(name) == before


def test_constructor_reports_the_stray_keyword_not_a_bound_one():
    with pytest.raises(TypeError, match=r"^__init__\(\) got an unexpected keyword argument 'bogus'$"):
        Radikon.Radikon(algorithm="english", bogus=1)


def test_keyword_matched_twice_binds_the_later_value(stemmer):
    # A str subclass equal to everything names `word`, and so does "word" itself.
    assert stemmer.stemWord(**{AlwaysEqual("x"): "cats", "word": "ponies"}) == "poni"


class CountingEqual(str):
    calls = 0

    def __eq__(self, other):
        CountingEqual.calls += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def test_constructor_keywords_all_taken_are_not_walked_again():
    # Once every keyword has been taken, the dict is not walked for strays:
    # the subclass's equality runs once, in the dict look-up.
    CountingEqual.calls = 0
    assert Radikon.Radikon(**{CountingEqual("algorithm"): "english"}).stemWord("cats") == "cat"
    assert CountingEqual.calls == 1


class OtherHash(str):
    """Equal to the str it holds, with another hash: a dict look-up of that
    str never compares with it, so never finds it."""

    def __hash__(self):
        return str.__hash__(self) ^ 1


def test_keyword_that_matches_only_on_the_walk_is_reported_as_missing():
    # The dict look-up misses it, the walk for strays then finds it names a
    # parameter after all: nothing is stray, and `algorithm` is missing.
    with pytest.raises(TypeError) as excinfo:
        Radikon.Radikon(**{OtherHash("algorithm"): "english"})
    assert type(excinfo.value) is TypeError
    assert str(excinfo.value) == "__init__() takes at least 1 positional argument (0 given)"


def test_int_subclass_warning_names_the_calling_line():
    stemmer = Radikon.Radikon("english", 5)
    with pytest.warns(DeprecationWarning) as record:
        line = sys._getframe().f_lineno + 1
        Radikon.Radikon("english", IntLike(IntSub(3)))
        stemmer.maxCacheSize = IntLike(IntSub(3))
    assert [(w.filename, w.lineno) for w in record] == [(__file__, line), (__file__, line + 1)]
