"""stemWords: walking lists, tuples and iterables through stemWord."""

import gc
import sys

import pytest

import Radikon

R = Radikon.Radikon

STEMWORDS_DOC = (
    "Stem a list of words.\n"
    "\n"
    "        This takes a single argument, ``words``, which must be a sequence,\n"
    "        iterator, generator or similar.\n"
    "\n"
    "        The entries in ``words`` should either be UTF-8 encoded strings, or a\n"
    "        unicode objects.\n"
    "\n"
    "        The result is a list of the stemmed forms of the words.  If the\n"
    "        word supplied was a unicode object, the stemmed form will be a\n"
    "        unicode object: if the word supplied was a string, the stemmed form\n"
    "        will be a UTF-8 encoded string.\n"
    "\n"
    "        "
)


class CountingPurge(R):
    """Each cache miss asks for one purge: counting them counts misses."""

    misses = 0

    def _Radikon__purgeCache(self):
        self.misses += 1
        return R._Radikon__purgeCache(self)


class Tagging(R):
    def stemWord(self, word):
        return ("tag", super().stemWord(word))


class Appending(R):
    """Grows the list being walked while it is walked."""

    def stemWord(self, word):
        if word == "running":
            self.target.append("jumping")
        return super().stemWord(word)


class Popping(R):
    def stemWord(self, word):
        self.target.pop()
        return super().stemWord(word)


class OwnIter(list):
    def __iter__(self):
        return iter(["jumping", "cats"])


class OwnIterTuple(tuple):
    def __iter__(self):
        return iter(["jumping"])


class StopSub(StopIteration):
    pass


class Ending:
    """Yields its words, then raises `end`."""

    def __init__(self, words, end):
        self.words = list(words)
        self.end = end

    def __iter__(self):
        return self

    def __next__(self):
        if self.words:
            return self.words.pop(0)
        raise self.end


@pytest.mark.parametrize("limit", [10000, 0])
@pytest.mark.parametrize("words", [
    pytest.param(lambda: ["running", b"running", "cats", "", b""], id="list"),
    pytest.param(lambda: ("running", b"running", "cats", "", b""), id="tuple"),
    pytest.param(lambda: iter(["running", b"running", "cats", "", b""]), id="iterator"),
    pytest.param(lambda: (w for w in ["running", b"running", "cats", "", b""]), id="generator"),
    pytest.param(lambda: Ending(["running", b"running", "cats", "", b""], StopSub()),
                 id="stopiteration-subclass"),
])
def test_results_in_order_and_kind(words, limit):
    got = R("english", limit).stemWords(words())
    assert type(got) is list
    assert got == ["run", b"run", "cat", "", b""]
    assert [type(x) for x in got] == [str, bytes, str, str, bytes]


@pytest.mark.parametrize("empty", [[], (), iter([]), (w for w in []), ""])
def test_empty_input_gives_new_empty_list(empty):
    got = R("english").stemWords(empty)
    assert got == [] and type(got) is list and got is not empty


def test_str_argument_is_iterated_by_character():
    assert R("porter").stemWords("sas") == ["", "a", ""]
    assert R("english").stemWords("héé") == ["h", "é", "é"]


def test_generator_consumed_once_in_order():
    seen = []

    def gen():
        for w in ["running", "jumping", "cats"]:
            seen.append(w)
            yield w

    g = gen()
    r = R("english")
    assert r.stemWords(g) == ["run", "jump", "cat"]
    assert seen == ["running", "jumping", "cats"]
    assert r.stemWords(g) == []


def test_hits_inside_one_batch():
    r = R("english")
    a, b = r.stemWords(["running", "running"])
    assert a is b
    assert r.stemWord("running") is a


@pytest.mark.parametrize("limit", [10000, 0])
def test_failing_element_keeps_earlier_work(limit):
    r = CountingPurge("english", limit)
    with pytest.raises(TypeError) as info:
        r.stemWords(["running", None, "jumping"])
    assert str(info.value) == "expected bytes, NoneType found"
    if limit:
        assert r.misses == 1  # only "running" was stemmed ...
        r.stemWord("running")
        assert r.misses == 1  # ... and cached
    else:
        assert r.misses == 0


def test_iterator_error_propagates_after_earlier_elements():
    r = CountingPurge("english")
    err = ValueError("broken iterator")
    with pytest.raises(ValueError) as info:
        r.stemWords(Ending(["running", "jumping"], err))
    assert info.value is err
    assert r.misses == 2


@pytest.mark.parametrize("arg, match", [
    (5, "'int' object is not iterable"),
    (None, "'NoneType' object is not iterable"),
])
def test_not_iterable(arg, match):
    with pytest.raises(TypeError, match=match):
        R("english").stemWords(arg)


def test_override_results_are_collected_as_they_are():
    assert Tagging("english").stemWords(["running", b"cats"]) == [
        ("tag", "run"), ("tag", b"cat")]


def test_stemword_is_looked_up_for_every_element():
    class Sub(R):
        pass

    s = Sub("english")

    def first(word):
        s.stemWord = lambda w: "second:" + w
        return "first:" + word

    s.stemWord = first
    assert s.stemWords(["a", "b", "c"]) == ["first:a", "second:b", "second:c"]


@pytest.mark.parametrize("words, expected", [
    (OwnIter(["ignored"]), ["jump", "cat"]),
    (OwnIterTuple(("ignored",)), ["jump"]),
])
def test_sequence_subclass_walked_through_its_iter(words, expected):
    assert R("english").stemWords(words) == expected


def test_list_growing_during_walk_is_followed():
    r = Appending("english")
    words = ["cats", "running"]
    r.target = words
    assert r.stemWords(words) == ["cat", "run", "jump"]
    assert words == ["cats", "running", "jumping"]


def test_list_shrinking_during_walk_ends_early():
    r = Popping("english")
    words = ["cats", "running", "jumping", "dogs"]
    r.target = words
    assert r.stemWords(words) == ["cat", "run"]


class Emptying(bytes):
    """A word whose hash, which the cache asks for, empties the list that holds it."""

    def __hash__(self):
        self.holder.clear()
        return bytes.__hash__(self)


def test_word_that_empties_the_list_stays_alive_while_stemmed():
    # The list held the word's only reference: the walk must keep one of its own, or the rest of
    # the call reads a freed object (which the sanitizer build reports).
    words = [Emptying(b"cats")]
    Emptying.holder = words
    assert R("english").stemWords(words) == [b"cat"]
    assert words == []


@pytest.mark.parametrize("lead", ["'running'", "b'running'"], ids=["str", "bytes"])
@pytest.mark.parametrize("container", ["list", "tuple"])
@pytest.mark.parametrize("limit", [10000, 0])
def test_python_code_after_plain_words_sees_a_whole_result(python, lead, container, limit):
    # The stems of the plain words ahead go straight into a result made at full length; the
    # first word that runs Python code (here its hash, which the cache asks for, or its encode
    # with the cache off) must find no list with empty places through the collector, and what
    # it appends to the list is still walked. A list with an empty place would crash the child.
    out = python(f"""
        import gc, Radikon

        class Looking(bytes):
            def look(self):
                for found in gc.get_objects():
                    if type(found) is list:
                        [type(item) for item in found]
                if type(words) is list:
                    words.append("jumping")
            def __hash__(self):
                self.look()
                return bytes.__hash__(self)

        class LookingStr(str):
            def encode(self, *args):
                Looking.look(self)
                return str.encode(self, *args)

        word = Looking(b"cats") if {limit} else LookingStr("cats")
        words = {container}([{lead}, word, "flies"])
        print(Radikon.Radikon("english", {limit}).stemWords(words))
        """)
    tail = ", 'jump']" if container == "list" else "]"
    stem = "b'cat'" if limit else "'cat'"
    assert out.strip() == f"[{lead.replace('running', 'run')}, {stem}, 'fli'{tail}"


@pytest.mark.parametrize("container", [list, tuple], ids=["list", "tuple"])
@pytest.mark.parametrize("limit", [10000, 0])
def test_plain_word_that_fails_fails_the_call(container, limit):
    # libstemmer hands back ill-formed UTF-8 for ill-formed input: the stem is refused.
    with pytest.raises(UnicodeDecodeError, match="invalid start byte"):
        R("english", limit).stemWords(container(["running", b"\xff", "jumping"]))


@pytest.mark.parametrize("call, message", [
    (lambda r: r.stemWords(), "stemWords() takes exactly 1 positional argument (0 given)"),
    (lambda r: r.stemWords([], []), "stemWords() takes exactly 1 positional argument (2 given)"),
    (lambda r: r.stemWords(word=[]), "stemWords() got an unexpected keyword argument 'word'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(R("english"))
    assert str(info.value) == message


def test_keyword_and_class_call():
    r = R("english")
    assert r.stemWords(words=["running"]) == ["run"]
    assert R.stemWords(r, ["running"]) == ["run"]


def test_docstring():
    assert R.stemWords.__doc__ == STEMWORDS_DOC


@pytest.mark.parametrize("container", [list, tuple, iter, lambda words: (w for w in words)],
                         ids=["list", "tuple", "iterator", "generator"])
@pytest.mark.parametrize("limit", [0, 10000])
def test_words_and_stems_are_released(container, limit):
    # Built at run time, so that the counts are real (not immortal objects).
    word = "".join(["runn", "ing"])
    stemmer = Radikon.Radikon("english", limit)
    stem = stemmer.stemWord(word)
    before = sys.getrefcount(word), sys.getrefcount(stem)
    for _ in range(3):
        stemmer.stemWords(container([word] * 50))
    assert (sys.getrefcount(word), sys.getrefcount(stem)) == before


@pytest.mark.parametrize("container", [list, tuple, iter], ids=["list", "tuple", "iterator"])
@pytest.mark.parametrize("stemmer", [R, Tagging, Appending], ids=["exact", "override", "growing"])
@pytest.mark.parametrize("limit", [0, 10000])
@pytest.mark.parametrize("words", [[], ["cats", b"dogs", "running", "ponies"]], ids=["empty", "words"])
def test_result_is_handed_back_to_the_collector(container, stemmer, limit, words):
    # A free-threaded build fills the result out of the collector's sight (so that no other
    # thread can reach it); returned untracked, a cycle through it would never be collected.
    r = stemmer("english", limit)
    walked = container(words)
    if stemmer is Appending:
        r.target = walked if container is list else []  # a list walked grows past its room
    stems = r.stemWords(walked)
    assert gc.is_tracked(stems)
    assert len(stems) == len(words) + (stemmer is Appending and container is list and bool(words))


@pytest.mark.parametrize("container", [tuple, iter], ids=["tuple", "iterator"])
def test_failing_element_fails_the_call_for_every_container(container):
    with pytest.raises(TypeError) as info:
        R("english").stemWords(container(["running", None, "jumping"]))
    assert type(info.value) is TypeError
    assert str(info.value) == "expected bytes, NoneType found"
