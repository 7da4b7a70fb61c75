"""A pure-Python model of a Radikon instance's result cache.

It follows the documented behaviour and nothing else: a use clock that ticks
once per cache hit and once per insertion, entries stamped with the clock at
their last use, and a purge that keeps only the entries used within the last
eight tenths of the limit. It knows no stems; it only says, for each call,
whether the instance must serve the word from its cache ("hit"), stem it and
insert it ("miss", which is followed by a purge) or stem it without the cache
("direct"), and how often the purge method is invoked.
"""

HIT, MISS, DIRECT = "hit", "miss", "direct"


class CacheModel:
    def __init__(self, limit):
        self.limit = limit
        self.clock = 0
        self.last_use = {}  # cache key (UTF-8 bytes) -> clock value of its last use
        self.purges = 0  # invocations of the purge method, trimming or not

    @staticmethod
    def key(word):
        return word.encode("utf-8") if isinstance(word, str) else bytes(word)

    def stem(self, word):
        """Apply one stemWord call; returns HIT, MISS or DIRECT."""
        if self.limit <= 0:
            return DIRECT
        key = self.key(word)
        if key in self.last_use:
            self.last_use[key] = self.clock
            self.clock += 1
            return HIT
        self.last_use[key] = self.clock
        self.clock += 1
        self.purge()
        return MISS

    def set_limit(self, limit):
        self.limit = limit
        if limit == 0:
            self.last_use = {}
            self.clock = 0
        else:
            self.purge()

    def purge(self):
        self.purges += 1
        if len(self.last_use) < self.limit:
            return
        window = int(8 * self.limit / 10)  # truncated toward zero, also below 0
        oldest_kept = self.clock - window
        self.last_use = {k: t for k, t in self.last_use.items() if t > oldest_kept}
