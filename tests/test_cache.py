"""The per-instance result cache: entries, use clock, purge and maxCacheSize.

The cache is not open to inspection, so these tests watch what it does. A hit
hands back the very str stored in the entry, while a miss makes a new one: a
result that `is` the one a word got last time was a hit. Every hit and every
insertion ticks the use clock once, and a purge keeps exactly the entries used
within the last (keep window - 1) ticks, so which words survive a purge tells
how far the clock has moved. Setting maxCacheSize to n purges exactly when the
cache holds n entries or more, which bounds its size.
"""

import sys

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

INT_MAX = 2**31 - 1

# Distinct words that the english stemmer leaves alone. Their stems have two
# or more characters, so every miss makes a new str object: the interpreter
# shares only the empty and the one-character strings.
WORDS = [f"w{i:05d}" for i in range(10000)]


def fresh(word):
    """An equal str that is a new object, so that a result's identity can only
    come from the cache."""
    return "".join(list(word))


def fill(r, words):
    """Stems the words in turn; maps each to the str it gave."""
    return {w: r.stemWord(fresh(w)) for w in words}


def cached(r, last):
    """The words of `last` (word -> the str last returned for it) whose entries
    the cache holds. The limit is lifted first so that probing misses cannot
    purge; probing hits restamp their entries."""
    r.maxCacheSize = INT_MAX
    return {w for w, stem in last.items() if r.stemWord(fresh(w)) is stem}


def assert_holds(r, last, words):
    """Checks that the cache holds entries for exactly `words`, and nothing
    else. With one more than their number as the limit, any other entry makes
    the setter purge, and a purge keeps fewer than that many."""
    r.maxCacheSize = len(words) + 1
    assert cached(r, last) == set(words)


def primed():
    """A stemmer one miss short of a purge: limit 10 (keep window 8) and nine
    entries, used in turn."""
    r = R("english", 10)
    return r, fill(r, WORDS[:9])


def assert_untouched(r, last):
    """Checks that since priming nothing has ticked the clock or entered,
    restamped or dropped an entry: then the next miss purges down to the
    entries of the last seven ticks, the newest six primed ones and its own."""
    last = {**last, **fill(r, ["zz"])}
    assert_holds(r, last, [*WORDS[3:9], "zz"])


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

def test_hits_and_insertions_each_tick_once_and_hits_restamp():
    r = R("english", 10)  # keep window 8: a purge keeps the last 7 ticks
    last = fill(r, ["running"])                             # tick 0
    assert r.stemWord(fresh("running")) is last["running"]  # 1: a hit, the entry's str
    last.update(fill(r, WORDS[:3]))                         # 2-4
    assert r.stemWord(b"running") == b"run"                 # 5: a hit, restamps
    last.update(fill(r, WORDS[3:9]))                        # 6-11: the 10th entry
    # The purge kept the stamps above 12 - 8: one tick more or less anywhere,
    # or a hit that does not restamp, changes this set.
    assert_holds(r, last, ["running", *WORDS[3:9]])


def test_byte_subclass_word_shares_the_text_entry():
    r = R("english", 10)
    assert r.stemWord(BytesSub(b"running")) == b"run"
    text = r.stemWord(fresh("running"))
    assert type(text) is str and text == "run"
    assert r.stemWord(fresh("running")) is text
    assert_holds(r, {"running": text}, ["running"])  # one entry for both


def test_empty_word_is_cached_under_empty_bytes():
    r = CountingPurge("english")
    assert r.stemWord("") == "" and r.purges == 1  # a miss enters it
    assert r.stemWord(b"") == b""
    assert r.stemWord(fresh("")) == ""
    assert r.purges == 1  # both hits: text and bytes share the entry


def test_words_one_byte_apart_keep_entries_of_their_own():
    # Keys are compared and hashed in pieces of up to eight bytes, and short keys live in the
    # slot while long ones do not: words of every length, each differing from the others of its
    # length in one position only, must each hit their own entry, as str and as bytes.
    r = R("porter")  # leaves words without letters as they are
    words = [""] + [
        "0" * at + "1" + "0" * (length - at - 1) for length in range(1, 41) for at in range(length)
    ] + ["0" * length for length in range(1, 41)]
    first = r.stemWords([fresh(w) for w in words])
    assert first == words
    assert all(hit is stem for hit, stem in zip(r.stemWords([fresh(w) for w in words]), first))
    assert r.stemWords([w.encode() for w in words]) == [w.encode() for w in words]


def mix(value):
    """The cache hash's mixing step."""
    value ^= value >> 30
    value = value * 0xBF58476D1CE4E5B9 % 2**64
    value ^= value >> 27
    value = value * 0x94D049BB133111EB % 2**64
    return value ^ value >> 31


def colliding_words():
    """Two 24-byte ASCII words with the same cache hash and the same last eight bytes. The
    hash's seed is no secret inside the process: the interpreter's hash of the module's name."""
    chunk = lambda text: int.from_bytes(text, "little")
    state = mix(hash("Radikon") % 2**64) ^ (24 * 0x9E3779B97F4A7C15 % 2**64)
    first, middle, last = b"abcdefgh", b"ijklmnop", b"qrstuvwx"
    after_two = mix(state ^ chunk(first)) ^ chunk(middle)
    for number in range(10**6):
        other_first = b"%08d" % number
        # The middle chunk that brings the state after two chunks to the first word's.
        other_middle = (after_two ^ mix(state ^ chunk(other_first))).to_bytes(8, "little")
        if all(0x20 <= byte < 0x7F for byte in other_middle):
            return first + middle + last, other_first + other_middle + last
    raise AssertionError("no colliding word found")


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_words_with_one_hash_keep_entries_of_their_own(as_bytes):
    # Only a comparison of the whole key tells these two entries apart.
    words = colliding_words() if as_bytes else [w.decode() for w in colliding_words()]
    direct = R("porter", 0)
    r = R("porter")
    for word in [*words, *reversed(words)]:
        assert r.stemWord(word) == direct.stemWord(word)


# --- purge rule ---------------------------------------------------------------------

def test_limit_1_never_hits():
    r = R("english", 1)
    last = {}
    for word in ["running", "running", "jumping", "running", "jumping"]:
        got = r.stemWord(fresh(word))
        assert got is not last.get(word)
        last[word] = got
    assert cached(r, last) == set()


def test_limit_2_second_word_empties_cache():
    r = R("english", 2)
    last = fill(r, ["running"])
    assert r.stemWord(fresh("running")) is last["running"]
    last.update(fill(r, ["jumping"]))
    assert last["jumping"] == "jump"
    assert cached(r, last) == set()  # the new word went too


def test_limit_3_keeps_only_the_new_entry():
    r = R("english", 3)
    last = fill(r, ["aa", "bb"])
    assert all(r.stemWord(fresh(w)) is stem for w, stem in last.items())
    last.update(fill(r, ["cc"]))
    assert_holds(r, last, ["cc"])


def test_purge_keeps_the_recently_used():
    r = R("english", 5)
    last = fill(r, ["aa", "bb", "cc", "dd"])      # ticks 0-3
    assert r.stemWord(fresh("aa")) is last["aa"]  # 4 restamps aa
    last.update(fill(r, ["ee"]))                  # 5: 5 entries, keep window 4
    # Kept: the stamps above 6 - 4, each entry still with its own str.
    assert_holds(r, last, ["aa", "dd", "ee"])


def test_default_limit_purges_to_the_7999_most_recent():
    r = R("english")
    last = fill(r, WORDS)
    # The 10000th entry purged (not the 9999th): the 2001 oldest went.
    assert cached(r, last) == set(WORDS[2001:])


@pytest.mark.parametrize("word", [bytearray(b"xx"), None, "\ud800", b"\xff"])
def test_failed_calls_do_not_tick_the_clock(word):
    # With keep window 4, a single stray tick would push cc out of the purge.
    r = R("english", 5)
    first = fill(r, ["aa", "bb", "cc", "dd"])
    with pytest.raises((TypeError, UnicodeError)):
        r.stemWord(word)
    r.stemWord(fresh("ee"))
    assert r.stemWord(fresh("cc")) is first["cc"]
    assert r.stemWord(fresh("dd")) is first["dd"]
    assert r.stemWord(fresh("bb")) is not first["bb"]


# --- maxCacheSize -------------------------------------------------------------------

def test_limit_0_bypasses_cache():
    r = R("english", 0)
    direct = fill(r, ["running"])
    assert r.stemWord(fresh("running")) is not direct["running"]
    assert cached(r, direct) == set()  # nothing was entered either


def test_setting_0_empties_the_cache():
    r = R("english")
    last = fill(r, ["aa", "bb"])
    r.maxCacheSize = 0
    assert r.maxCacheSize == 0
    assert cached(r, last) == set()


@pytest.mark.parametrize("limit", [-1, -5, -2**31])
def test_negative_limit(limit):
    r = R("english", limit)
    assert r.maxCacheSize == limit
    assert r.stemWord(fresh("running")) is not r.stemWord(fresh("running"))

    r = R("english")
    last = fill(r, ["aa", "bb", "cc"])
    r.maxCacheSize = limit
    assert r.maxCacheSize == limit
    direct = fill(r, ["dd", "ee"])
    assert r.stemWord(fresh("dd")) is not direct["dd"]  # the direct path
    # Emptied by the purge, and nothing entered since: caching resumes empty.
    assert cached(r, {**last, **direct}) == set()


@pytest.mark.parametrize("new_limit, purged", [(6, False), (5, True), (100, False), (2, True)])
def test_setting_limit_against_current_size(new_limit, purged):
    r = R("english")
    words = ["aa", "bb", "cc", "dd", "ee"]  # ticks 0-4
    last = fill(r, words)
    r.maxCacheSize = new_limit
    assert r.maxCacheSize == new_limit
    if purged:
        window = 8 * new_limit // 10
        assert_holds(r, last, words[5 - window + 1:])
    else:
        # All five are still there and the clock has not moved: back at limit
        # 10 (keep window 8), the fifth further miss purges down to the
        # entries of the last seven ticks.
        r.maxCacheSize = 10
        last.update(fill(r, WORDS[:5]))
        assert_holds(r, last, ["dd", "ee", *WORDS[:5]])


def test_direct_purge_call():
    r = R("english", 4)
    last = fill(r, ["aa", "bb", "cc"])
    assert r._Radikon__purgeCache() is None
    assert_holds(r, last, ["aa", "bb", "cc"])
    # At the limit (reached here because the subclass never trims), a direct
    # call of the built-in purge trims: keep window 3.
    s = NoPurge("english", 4)
    last = fill(s, ["aa", "bb", "cc", "dd", "ee"])
    assert R._Radikon__purgeCache(s) is None
    assert cached(s, last) == {"dd", "ee"}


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
    r, last = primed()
    with pytest.raises(NotImplementedError) as info:
        del r.maxCacheSize
    assert info.value.args == ("__del__",)
    assert r.maxCacheSize == 10
    assert_untouched(r, last)


@pytest.mark.parametrize("value, exc, message", [
    ("100", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (2**31, OverflowError, "value too large to convert to int"),
    (-2**31 - 1, OverflowError, "value too large to convert to int"),
])
def test_failed_limit_conversion_changes_nothing(value, exc, message):
    r, last = primed()
    with pytest.raises(exc) as info:
        r.maxCacheSize = value
    assert str(info.value) == message
    assert r.maxCacheSize == 10
    assert_untouched(r, last)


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
    last = fill(r, ["aa", "bb", "cc", "dd"])
    r.maxCacheSize = 1
    assert r.stemWord(fresh("ee")) == "ee"  # its return value is ignored
    assert cached(r, last) == {"aa", "bb", "cc", "dd"}  # nothing trims it now


def test_failing_purge_keeps_insertion_clock_and_limit():
    r = FailingPurge("english", 5)
    with pytest.raises(ZeroDivisionError):
        r.stemWord("running")               # tick 0
    assert r.stemWord("running") == "run"   # 1: now a hit, no purge, no error
    for word in ["aa", "bb"]:               # 2, 3
        with pytest.raises(ZeroDivisionError):
            r.stemWord(word)
    with pytest.raises(ZeroDivisionError):
        r.maxCacheSize = 3
    assert r.maxCacheSize == 3
    # Each failed miss kept its entry and its tick: the built-in purge
    # (keep window 2) keeps only the stamp above 4 - 2. Here a hit returns
    # and a miss fails in the purge.
    assert R._Radikon__purgeCache(r) is None
    assert r.stemWord("bb") == "bb"
    for word in ["running", "aa"]:
        with pytest.raises(ZeroDivisionError):
            r.stemWord(word)


def test_purge_found_on_instance_dict():
    class Sub(R):
        pass

    s = Sub("english")
    seen = []
    s._Radikon__purgeCache = lambda: seen.append("purge")
    s.stemWord("running")
    s.maxCacheSize = 5
    assert seen == ["purge", "purge"]


# --- lookups that raise KeyError count as misses --------------------------------------------

class KeyErrorSub(KeyError):
    pass


class FlakyHash(bytes):
    """A key whose first hash raises a KeyError: the lookup fails like a miss."""

    def __hash__(self):
        self.hashes = getattr(self, "hashes", 0) + 1
        if self.hashes == 1:
            raise KeyErrorSub("first hash")
        return bytes.__hash__(self)


@pytest.mark.parametrize("known", [False, True], ids=["new-word", "cached-word"])
def test_key_error_from_key_lookup_is_a_miss(known):
    r = CountingPurge("english")
    last = fill(r, ["running"]) if known else {}
    purges = r.purges
    assert r.stemWord(FlakyHash(b"running")) == b"run"
    assert r.purges == purges + 1  # a miss, which stems the word afresh ...
    stem = r.stemWord(fresh("running"))
    assert r.purges == purges + 1  # ... and enters that stem: the text word hits it
    assert stem == "run" and stem is not last.get("running")
    assert_holds(r, {"running": stem}, ["running"])


@pytest.mark.rss
@pytest.mark.parametrize("length", [8, 28, 40], ids=["short", "inline-maximum", "long"])
@pytest.mark.parametrize("drop", ["reset", "purge", "reinit", "delete"])
def test_dropped_entries_are_freed(length, drop):
    # Every round fills a table with words never seen before, then drops the
    # entries (their stems and, for long words, their keys) by one of the four
    # ways out. Nothing of them may stay allocated.
    def round_trip(number):
        stemmer = Radikon.Radikon("english", 100)
        for index in range(12):
            stemmer.stemWord(f"{number:06}w{index:02}".ljust(length, "q"))
        if drop == "reset":
            stemmer.maxCacheSize = 0
        elif drop == "purge":
            stemmer.maxCacheSize = -1
        elif drop == "reinit":
            stemmer.__init__("english", 100)
        # "delete": the entries go with the stemmer, at the return

    for number in range(20):  # warm up the allocator
        round_trip(number)
    before = sys.getallocatedblocks()
    for number in range(20, 220):
        round_trip(number)
    # 200 rounds of 12 entries: a leak of one object per round would show.
    assert sys.getallocatedblocks() - before < 100


def test_key_error_miss_on_a_cached_word_restamps_its_entry():
    # Limit 5, keep window 4: four entries at clock 0 to 3; the failed look-up
    # of the first word stems it afresh and must stamp its entry anew (4).
    r = CountingPurge("english", 5)
    fill(r, WORDS[:4])
    assert r.stemWord(FlakyHash(WORDS[0].encode())) == WORDS[0].encode()
    fill(r, ["zz"])  # the fifth entry (5) purges down to the stamps above 2
    purges = r.purges
    r.stemWord(fresh(WORDS[0]))
    assert r.purges == purges  # a hit: the restamped entry survived the purge


class TextSub(str):
    pass


@pytest.mark.parametrize("word", ["running", b"running", BytesSub(b"running"), TextSub("running")],
                         ids=["str", "bytes", "bytes-subclass", "str-subclass"])
def test_failed_miss_carries_the_key_error_of_its_word(word):
    with pytest.raises(ZeroDivisionError) as info:
        FailingPurge("english").stemWord(word)
    context = info.value.__context__
    assert type(context) is KeyError and context.args == (b"running",)
    if isinstance(word, bytes):
        assert context.args[0] is word  # the key is the word itself
