// The cache-miss floor: libstemmer called straight from C++ over words that
// are already UTF-8 and already in memory, with no Python anywhere. Whatever
// Radikon spends per word beyond this is the price of the binding.
//
//   l1_stem ALGORITHM WORDFILE [PASSES]      one timed run, prints one JSON line
//   l1_stem ALGORITHM WORDFILE --serve       reads a pass count per stdin line,
//                                            answers each with one JSON line
//                                            (after about 20 ms of untimed passes)
//
// WORDFILE holds one word per line (UTF-8, '\n'-separated). All words sit in
// one buffer, so the loop touches nothing but the library and that buffer.
// The serve mode lets bench/run.py keep one process per word list and ask it
// for a repetition in turn with the Python measurements, so both see the same
// machine state.

#include <libstemmer.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Word {
    std::size_t offset;
    int length;
};

struct WordList {
    std::string buffer;
    std::vector<Word> words;
};

bool load(const char* path, WordList& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out.buffer = ss.str();
    std::size_t start = 0;
    const std::size_t n = out.buffer.size();
    while (start < n) {
        std::size_t end = out.buffer.find('\n', start);
        if (end == std::string::npos) end = n;
        if (end > start) out.words.push_back({start, static_cast<int>(end - start)});
        start = end + 1;
    }
    return true;
}

// Stems every word `passes` times; returns the elapsed nanoseconds. The sum
// of stem lengths and first bytes goes into `checksum` so that no call can be
// optimised away.
std::int64_t run(sb_stemmer* stemmer, const WordList& list, long passes, std::uint64_t& checksum) {
    const auto* base = reinterpret_cast<const sb_symbol*>(list.buffer.data());
    std::uint64_t sum = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long p = 0; p < passes; ++p) {
        for (const Word& w : list.words) {
            const sb_symbol* stem = sb_stemmer_stem(stemmer, base + w.offset, w.length);
            if (stem == nullptr) {
                std::fprintf(stderr, "l1_stem: out of memory\n");
                std::exit(1);
            }
            const int len = sb_stemmer_length(stemmer);
            sum += static_cast<std::uint64_t>(len) + (len > 0 ? stem[0] : 0);
        }
    }
    const auto t1 = std::chrono::steady_clock::now();
    checksum = sum;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
}

void report(const WordList& list, long passes, std::int64_t ns, std::uint64_t checksum) {
    const double total = static_cast<double>(list.words.size()) * static_cast<double>(passes);
    std::printf("{\"words\": %zu, \"passes\": %ld, \"ns\": %lld, \"ns_per_word\": %.3f, \"checksum\": %llu}\n",
                list.words.size(), passes, static_cast<long long>(ns),
                total > 0 ? static_cast<double>(ns) / total : 0.0,
                static_cast<unsigned long long>(checksum));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s ALGORITHM WORDFILE [PASSES | --serve]\n", argv[0]);
        return 2;
    }
    WordList list;
    if (!load(argv[2], list)) {
        std::fprintf(stderr, "l1_stem: cannot read %s\n", argv[2]);
        return 2;
    }
    sb_stemmer* stemmer = sb_stemmer_new(argv[1], "UTF_8");
    if (stemmer == nullptr) {
        std::fprintf(stderr, "l1_stem: libstemmer has no algorithm '%s'\n", argv[1]);
        return 2;
    }

    // One untimed pass: page in the buffer and the library's code, as the
    // Python side does before its repetitions.
    std::uint64_t checksum = 0;
    run(stemmer, list, 1, checksum);

    const bool serve = argc == 4 && std::strcmp(argv[3], "--serve") == 0;
    if (!serve) {
        const long passes = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 1;
        if (passes < 1) {
            std::fprintf(stderr, "l1_stem: PASSES must be a positive integer\n");
            return 2;
        }
        const std::int64_t ns = run(stemmer, list, passes, checksum);
        report(list, passes, ns, checksum);
    } else {
        // Tell the caller the warm-up is over, so that it is not timing
        // something else while this process still loads.
        std::printf("{\"ready\": true, \"words\": %zu}\n", list.words.size());
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
            const long passes = std::strtol(line.c_str(), nullptr, 10);
            if (passes < 1) break;
            // This process has been asleep on stdin while the Python cases
            // ran; keep the core busy for a moment first, untimed, so the
            // timed passes do not start on a core that is still waking up.
            std::int64_t spun = 0;
            while (spun < 20'000'000) spun += run(stemmer, list, 1, checksum);
            const std::int64_t ns = run(stemmer, list, passes, checksum);
            report(list, passes, ns, checksum);
        }
    }
    sb_stemmer_delete(stemmer);
    return 0;
}
