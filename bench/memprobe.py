"""Memory probes for bench/run.py, each run in a fresh interpreter of its own.

A fresh process is the only way to read a resident-set difference that
belongs to one thing: the parent holds every corpus in memory and has
imported matplotlib, NLTK and the rest, and its allocator state depends on
everything that ran before.

    memprobe.py cache  ALGORITHM WORDFILE INSTANCES {rss|tracemalloc}
        Fill INSTANCES default-size caches with every word of WORDFILE (fewer
        distinct words than the purge threshold, so nothing is evicted) and
        print what one full cache costs, by resident set size or by
        tracemalloc's count of the interpreter's allocations.

    memprobe.py stream ALGORITHM WORDFILE TOTAL WARMUP CHUNK
        Stem TOTAL words (WORDFILE cycled, CHUNK words per stemWords call)
        with one default instance and print the resident set size after the
        first WARMUP words and after every chunk from then on.

    memprobe.py column ALGORITHM ROWFILE ROWS OUTPUT THREADS
        Make a pyarrow large_string column of ROWS rows (ROWFILE's lines
        cycled), then stem it with radikon_text's native stem_column and print
        the column's and the result's buffer sizes and the peak resident set
        during the call over the resident set before it. The peak is the
        kernel's (VmHWM, reset just before the call through clear_refs), so it
        counts native buffers that tracemalloc cannot see.

WORDFILE holds one word per line, ROWFILE one row per line, UTF-8. Output is
one JSON object on stdout.
"""

import gc
import json
import os
import sys
import time
import tracemalloc

import Radikon

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def read_words(path):
    with open(path, encoding="utf-8") as f:
        return f.read().split("\n")[:-1]


def probe_cache(algorithm, path, instances, how):
    words = read_words(path)
    # Build the instances before the first reading, so what is measured is
    # the cache contents alone, not the objects that hold them.
    stemmers = [Radikon.Radikon(algorithm) for _ in range(instances)]
    if how == "tracemalloc":
        tracemalloc.start()
        read = lambda: tracemalloc.get_traced_memory()[0]
    else:
        read = rss_bytes
    gc.collect()
    before = read()
    for s in stemmers:
        s.stemWords(words)  # result list dropped at once; the cache keeps its stems
    gc.collect()
    after = read()
    return {
        "how": how,
        "words": len(words),
        "mean_word_bytes": sum(len(w.encode()) for w in words) / max(1, len(words)),
        "instances": instances,
        "bytes_before": before,
        "bytes_after": after,
        "bytes_per_instance": (after - before) / instances,
    }


def probe_stream(algorithm, path, total, warmup, chunk):
    words = read_words(path)
    if not words:
        raise SystemExit("memprobe: empty word file")
    # The input chunks are built up front and reused, so the stream itself
    # allocates nothing but the result lists that stemWords returns.
    if len(words) < chunk:
        chunks = [(words * -(-chunk // len(words)))[:chunk]]
    else:
        chunks = [words[i:i + chunk] for i in range(0, len(words) - chunk + 1, chunk)]
    s = Radikon.Radikon(algorithm)
    done = 0
    i = 0
    baseline = None
    samples = []
    t0 = time.perf_counter()
    while done < total:
        part = chunks[i % len(chunks)]
        i += 1
        s.stemWords(part)
        done += len(part)
        if baseline is None:
            if done >= warmup:
                baseline = rss_bytes()
                samples.append((done, baseline))
        else:
            samples.append((done, rss_bytes()))
    elapsed = time.perf_counter() - t0
    final = samples[-1][1]
    peak = max(r for _, r in samples)
    return {
        "words": done,
        "warmup_words": warmup,
        "chunk": chunk,
        "seconds": elapsed,
        "rss_baseline": baseline,
        "rss_final": final,
        "rss_peak": peak,
        "growth": final - baseline,
        "peak_growth": peak - baseline,
        # About a hundred samples are enough to draw the curve.
        "samples": samples[:: max(1, len(samples) // 100)],
    }


def peak_rss_bytes():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


def buffer_bytes(array):
    return sum(b.size for b in array.buffers() if b is not None)


def probe_column(algorithm, path, rows, output, threads):
    import itertools

    import pyarrow
    from radikon_text import _columns
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")[:-1]
    column = pyarrow.array(itertools.islice(itertools.cycle(lines), rows), pyarrow.large_string())
    del lines
    gc.collect()
    before = rss_bytes()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak restarts from the resident set now
    t0 = time.perf_counter()
    result = _columns.stem_column(column, algorithm, output, True, threads)
    elapsed = time.perf_counter() - t0
    peak = peak_rss_bytes()
    stemmed = pyarrow.array(result)
    return {
        "rows": rows,
        "output": output,
        "threads": threads,
        "seconds": elapsed,
        "column_bytes": buffer_bytes(column),
        "result_bytes": buffer_bytes(stemmed),
        "rss_before": before,
        "peak_growth": peak - before,
    }


def main(argv):
    mode = argv[1]
    if mode == "cache":
        _, _, algorithm, path, instances, how = argv
        out = probe_cache(algorithm, path, int(instances), how)
    elif mode == "stream":
        _, _, algorithm, path, total, warmup, chunk = argv
        out = probe_stream(algorithm, path, int(total), int(warmup), int(chunk))
    elif mode == "column":
        _, _, algorithm, path, rows, output, threads = argv
        out = probe_column(algorithm, path, int(rows), output, int(threads))
    else:
        raise SystemExit(f"memprobe: unknown mode {mode!r}")
    json.dump(out, sys.stdout)
    print()


if __name__ == "__main__":
    main(sys.argv)
