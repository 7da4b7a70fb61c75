"""The per-instance result cache: entries, use clock, purge and maxCacheSize."""

import gc

import pytest

import Radikon

R = Radikon.Radikon

MAXCACHESIZE_DOC = (
    "Maximum number of entries to allow in the cache.\n"
    "\n"
    "        This may be set to zero to disable the cache entirely.\n"
    "\n"
    "        The maximum cache size may be set at any point - setting the\n"
    "        maximum size will purge entries from the cache if the new maximum\n"
    "        size is smaller than the current size.\n"
    "\n"
    "        "
)

# Distinct words that the english stemmer leaves alone (stems of >= 2
# characters, so every miss yields a fresh str object).
WORDS = [f"w{i:05d}" for i in range(10000)]


def state(r):
    """The cache dict and the use clock, as the garbage collector sees them."""
    refs = gc.get_referents(r)
    return refs[-2], refs[-1]


def keys(r):
    return [k.decode() for k in state(r)[0]]


def fill(r, words):
    return {w: r.stemWord(w) for w in words}


class BytesSub(bytes):
    pass


class CountingPurge(R):
    """Counts purge requests and still purges."""

    purges = 0

    def _Radikon__purgeCache(self):
        self.purges += 1
        return R._Radikon__purgeCache(self)


class NoPurge(R):
    def _Radikon__purgeCache(self):
        return "ignored"


class FailingPurge(R):
    def _Radikon__purgeCache(self):
        raise ZeroDivisionError("purge failed")


# --- entries and the clock ------------------------------------------------------

def test_entries_are_stem_and_clock_lists_updated_in_place():
    r = R("english")
    stem = r.stemWord("running")
    cache, counter = state(r)
    assert cache == {b"running": ["run", 0]} and counter == 1
    (key, entry), = cache.items()
    assert type(key) is bytes and type(entry) is list and entry[0] is stem

    r.stemWord("running")
    r.stemWord(b"running")
    r.stemWord("jumping")
    cache, counter = state(r)
    assert cache[b"running"] is entry and entry == ["run", 2]
    assert cache[b"jumping"] == ["jump", 3] and counter == 4


def test_byte_word_object_is_the_key():
    r = R("english")
    word = BytesSub(b"running")
    r.stemWord(word)
    assert next(iter(state(r)[0])) is word
    assert r.stemWord("running") == "run"  # equal keys match across types
    assert len(state(r)[0]) == 1


def test_hit_returns_what_the_entry_holds():
    r = R("english")
    r.stemWord("running")
    state(r)[0][b"running"][0] = "planted"
    assert r.stemWord("running") == "planted"
    assert r.stemWord(b"running") == b"planted"


def test_empty_word_is_cached_under_empty_bytes():
    r = R("english")
    assert r.stemWord("") == ""
    assert r.stemWord(b"") == b""
    assert state(r) == ({b"": ["", 1]}, 2)


# --- purge rule ---------------------------------------------------------------------

def test_limit_1_never_hits():
    r = R("english", 1)
    prev = None
    for n, word in enumerate(["running", "running", "jumping", "running"], 1):
        got = r.stemWord(word)
        assert got is not prev
        assert state(r) == ({}, n)
        prev = got


def test_limit_2_second_word_empties_cache():
    r = R("english", 2)
    first = r.stemWord("running")
    assert r.stemWord("running") is first
    assert r.stemWord("jumping") == "jump"
    assert state(r) == ({}, 3)
    assert r.stemWord("running") is not first


def test_limit_3_keeps_only_the_new_entry():
    r = R("english", 3)
    fill(r, ["aa", "bb"])
    assert keys(r) == ["aa", "bb"]
    fill(r, ["cc"])
    assert keys(r) == ["cc"]


def test_purge_keeps_recently_used_in_old_order():
    r = R("english", 5)
    fill(r, ["aa", "bb", "cc", "dd"])
    entries = dict(state(r)[0])
    r.stemWord("aa")  # refreshes aa's clock
    r.stemWord("ee")  # 5 entries: keep window 4, clocks above 6 - 4 survive
    cache, counter = state(r)
    assert list(cache) == [b"aa", b"dd", b"ee"] and counter == 6
    assert cache[b"aa"] is entries[b"aa"] and cache[b"dd"] is entries[b"dd"]
    assert [e[1] for e in cache.values()] == [4, 3, 5]


def test_default_limit_purges_to_the_7999_most_recent():
    r = R("english")
    first = fill(r, WORDS[:9999])
    assert len(state(r)[0]) == 9999  # below the limit: no purge yet
    first.update(fill(r, WORDS[9999:]))
    assert len(state(r)[0]) == 7999
    # Survivors are hits (the very object of the first call), in order ...
    assert all(r.stemWord(w) is first[w] for w in WORDS[2001:])
    # ... the 2001 oldest are misses.
    assert not any(r.stemWord(w) is first[w] for w in WORDS[:2001])


@pytest.mark.parametrize("word", [bytearray(b"xx"), None, "\ud800", b"\xff"])
def test_failed_calls_do_not_tick_the_clock(word):
    # With keep window 4, a single stray tick would push cc out of the purge.
    r = R("english", 5)
    first = fill(r, ["aa", "bb", "cc", "dd"])
    with pytest.raises((TypeError, UnicodeError)):
        r.stemWord(word)
    r.stemWord("ee")
    assert r.stemWord("cc") is first["cc"]
    assert r.stemWord("dd") is first["dd"]
    assert r.stemWord("bb") is not first["bb"]


# --- maxCacheSize -------------------------------------------------------------------

def test_limit_0_bypasses_cache():
    r = R("english", 0)
    assert r.stemWord("running") is not r.stemWord("running")
    assert state(r) == ({}, 0)


def test_setting_0_resets_cache_and_clock():
    r = R("english")
    fill(r, ["aa", "bb"])
    old = state(r)[0]
    r.maxCacheSize = 0
    cache, counter = state(r)
    assert cache == {} and cache is not old and counter == 0
    assert old == {b"aa": ["aa", 0], b"bb": ["bb", 1]}  # released, not emptied


@pytest.mark.parametrize("limit", [-1, -5, -2**31])
def test_negative_limit(limit):
    r = R("english", limit)
    assert r.maxCacheSize == limit
    assert r.stemWord("running") is not r.stemWord("running")
    assert state(r) == ({}, 0)

    r = R("english")
    fill(r, ["aa", "bb", "cc"])
    r.maxCacheSize = limit
    assert r.maxCacheSize == limit
    assert state(r) == ({}, 3)  # emptied, the clock keeps its value
    fill(r, ["aa", "dd"])
    assert state(r) == ({}, 3)  # direct path: the clock stands still
    r.maxCacheSize = 5
    r.stemWord("aa")
    assert state(r) == ({b"aa": ["aa", 3]}, 4)  # resumes from the same clock


@pytest.mark.parametrize("new_limit, purged", [(6, False), (5, True), (100, False), (2, True)])
def test_setting_limit_against_current_size(new_limit, purged):
    r = R("english")
    fill(r, ["aa", "bb", "cc", "dd", "ee"])
    old = state(r)[0]
    r.maxCacheSize = new_limit
    assert r.maxCacheSize == new_limit
    cache, counter = state(r)
    assert counter == 5
    if purged:
        window = 8 * new_limit // 10
        assert cache is not old
        assert keys(r) == ["aa", "bb", "cc", "dd", "ee"][5 - window + 1:]
    else:
        assert cache is old and len(cache) == 5


def test_direct_purge_call():
    r = R("english", 4)
    fill(r, ["aa", "bb", "cc"])
    old = state(r)[0]
    assert r._Radikon__purgeCache() is None
    assert state(r)[0] is old and len(old) == 3
    # At the limit (reached here because the subclass never trims), a direct
    # call of the built-in purge trims.
    s = NoPurge("english", 4)
    fill(s, ["aa", "bb", "cc", "dd", "ee"])
    assert R._Radikon__purgeCache(s) is None
    assert keys(s) == ["dd", "ee"]


@pytest.mark.parametrize("call, message", [
    (lambda r: r._Radikon__purgeCache(1),
     "_Radikon__purgeCache() takes exactly 0 positional arguments (1 given)"),
    (lambda r: r._Radikon__purgeCache(word=1),
     "_Radikon__purgeCache() got an unexpected keyword argument 'word'"),
])
def test_purge_arguments(call, message):
    with pytest.raises(TypeError) as info:
        call(R("english"))
    assert str(info.value) == message


def test_delete_limit_is_refused():
    r = R("english", 5)
    fill(r, ["aa"])
    before = state(r)
    with pytest.raises(NotImplementedError) as info:
        del r.maxCacheSize
    assert info.value.args == ("__del__",)
    assert r.maxCacheSize == 5 and state(r) == before


@pytest.mark.parametrize("value, exc, message", [
    ("100", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (2**31, OverflowError, "value too large to convert to int"),
    (-2**31 - 1, OverflowError, "value too large to convert to int"),
])
def test_failed_limit_conversion_changes_nothing(value, exc, message):
    r = R("english", 5)
    fill(r, ["aa"])
    before = state(r)
    with pytest.raises(exc) as info:
        r.maxCacheSize = value
    assert str(info.value) == message
    assert r.maxCacheSize == 5 and state(r)[0] is before[0]


@pytest.mark.parametrize("value, expected", [(10.9, 10), (True, 1), (-0.5, 0)])
def test_limit_conversion(value, expected):
    r = R("english")
    r.maxCacheSize = value
    assert type(r.maxCacheSize) is int and r.maxCacheSize == expected


def test_property_docstring():
    assert R.maxCacheSize.__doc__ == MAXCACHESIZE_DOC


# --- purge replaced by a subclass -----------------------------------------------------

def test_purge_override_call_points():
    # Each step, in order, with the number of purge requests it makes.
    steps = [
        (lambda r: r.stemWord("aa"), 1),                # miss
        (lambda r: r.stemWord("bb"), 1),                # miss
        (lambda r: r.stemWord("aa"), 0),                # hit
        (lambda r: r.stemWord(b"bb"), 0),               # hit
        (lambda r: setattr(r, "maxCacheSize", 50), 1),
        (lambda r: setattr(r, "maxCacheSize", 50), 1),  # same value purges too
        (lambda r: setattr(r, "maxCacheSize", -2), 1),
        (lambda r: r.stemWord("cc"), 0),                # cache off
        (lambda r: setattr(r, "maxCacheSize", 0), 0),
        (lambda r: r.stemWord("cc"), 0),                # cache off
        (lambda r: setattr(r, "maxCacheSize", 3), 1),
        (lambda r: r.stemWords(["cc", "dd", "cc"]), 2),
        (lambda r: pytest.raises(TypeError, r.stemWord, None), 0),
    ]
    r = CountingPurge("english")
    seen = []
    for action, _ in steps:
        before = r.purges
        action(r)
        seen.append(r.purges - before)
    assert seen == [calls for _, calls in steps]


def test_purge_override_replaces_trimming():
    r = NoPurge("english", 2)
    fill(r, ["aa", "bb", "cc", "dd"])
    assert keys(r) == ["aa", "bb", "cc", "dd"]  # nothing trims it now
    r.maxCacheSize = 1
    assert len(state(r)[0]) == 4
    assert r.stemWord("ee") == "ee"  # its return value is ignored


def test_failing_purge_keeps_insertion_and_limit():
    r = FailingPurge("english", 5)
    with pytest.raises(ZeroDivisionError):
        r.stemWord("running")
    assert state(r) == ({b"running": ["run", 0]}, 1)
    assert r.stemWord("running") == "run"  # now a hit: no purge, no error
    with pytest.raises(ZeroDivisionError):
        r.maxCacheSize = 9
    assert r.maxCacheSize == 9


def test_purge_found_on_instance_dict():
    class Sub(R):
        pass

    s = Sub("english")
    seen = []
    s._Radikon__purgeCache = lambda: seen.append("purge")
    s.stemWord("running")
    s.maxCacheSize = 5
    assert seen == ["purge", "purge"]


# --- purge walk with comparisons that run Python code -------------------------------------

class Clock:
    """A planted clock value whose comparison runs Python code."""

    def __init__(self, outcome):
        self.outcome = outcome

    def __gt__(self, other):
        if isinstance(self.outcome, Exception):
            raise self.outcome
        return self.outcome


class BadBool:
    def __bool__(self):
        raise ArithmeticError("no truth value")


def planted(outcome):
    r = R("english", 10)
    fill(r, ["aa", "bb"])  # clocks 0 and 1, clock now 2
    cache = state(r)[0]
    cache[b"aa"][1] = Clock(outcome)
    return r, cache


@pytest.mark.parametrize("outcome, kept", [("yes", True), (1, True), (0, False), ([], False)])
def test_purge_uses_truth_of_greater_than(outcome, kept):
    r, cache = planted(outcome)
    entry = cache[b"aa"]
    r.maxCacheSize = 2  # keep window 1: bb (clock 1) is not above 2 - 1
    assert keys(r) == (["aa"] if kept else [])
    if kept:
        assert state(r)[0][b"aa"] is entry


@pytest.mark.parametrize("outcome, exc", [(LookupError("cmp"), LookupError),
                                          (BadBool(), ArithmeticError)])
def test_failing_comparison_leaves_old_cache(outcome, exc):
    r, cache = planted(outcome)
    with pytest.raises(exc):
        r.maxCacheSize = 2
    assert state(r)[0] is cache and len(cache) == 2
    assert r.maxCacheSize == 2


def test_cache_growing_during_purge_is_detected():
    r, cache = planted(True)

    class Growing(Clock):
        armed = True

        def __gt__(self, other):
            if Growing.armed:
                Growing.armed = False
                r.maxCacheSize = 100  # its own purge has nothing to do
                r.stemWord("fresh")   # grows the dict being walked
            return True

    cache[b"aa"][1] = Growing(True)
    with pytest.raises(RuntimeError) as info:
        r.maxCacheSize = 2
    assert str(info.value) == "dictionary changed size during iteration"
    assert state(r)[0] is cache and keys(r) == ["aa", "bb", "fresh"]


# --- lookups that raise KeyError count as misses --------------------------------------------

class Entry:
    def __init__(self, exc):
        self.exc = exc

    def __getitem__(self, index):
        raise self.exc


class KeyErrorSub(KeyError):
    pass


@pytest.mark.parametrize("exc, miss", [
    (KeyError("x"), True),
    (KeyErrorSub("x"), True),
    (LookupError("x"), False),
    (IndexError("x"), False),
])
def test_broken_entry(exc, miss):
    r = R("english")
    r.stemWord("running")
    cache, counter = state(r)
    cache[b"running"] = Entry(exc)
    if miss:
        assert r.stemWord("running") == "run"
        assert state(r) == ({b"running": ["run", 1]}, 2)
    else:
        with pytest.raises(type(exc)):
            r.stemWord("running")
        assert state(r)[1] == 1


def test_entry_is_read_by_subscription():
    # Entries are lists, but reading and stamping one is plain subscription,
    # so a mapping in an entry's place is served just the same.
    r = R("english", 10)
    r.stemWord("running")
    cache = state(r)[0]
    cache[b"running"] = {0: "planted", 1: 0}
    assert r.stemWord("running") == "planted"
    assert cache[b"running"] == {0: "planted", 1: 1}
    r.maxCacheSize = 1  # the purge reads entry[1] the same way
    assert state(r)[0] == {}


class FlakyHash(bytes):
    """A key whose first hash raises a KeyError: the lookup fails like a miss."""

    def __hash__(self):
        self.hashes = getattr(self, "hashes", 0) + 1
        if self.hashes == 1:
            raise KeyErrorSub("first hash")
        return bytes.__hash__(self)


def test_key_error_from_key_lookup_is_a_miss():
    r = R("english")
    word = FlakyHash(b"running")
    assert r.stemWord(word) == b"run"
    assert state(r) == ({b"running": ["run", 0]}, 1)
