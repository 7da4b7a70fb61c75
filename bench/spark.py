#!/usr/bin/env python3
"""The README's Spark examples against one process, on the same corpus.

    make test-spark                      # once: the spark extra and Java
    .venv/bin/python bench/spark.py [--copies 4] [--reps 5] [--threads 2,8]

The corpus is the English running text of ../shared/data/corpus (or the
bundled sample), one line a document, repeated --copies times. Each case
runs the README's own functions, loaded from README.md:

- one process: ``stem_partition`` over every line, and ``stem_batches`` over
  the whole corpus as one pandas batch, in this process;
- Spark ``local[N]``: the same functions over the corpus in 4N partitions,
  as ``mapPartitions`` on an RDD and ``mapInPandas`` on a DataFrame, each
  two ways: "in Spark", the input cached in Spark beforehand and only the
  count of stems sent back; "driver and back", the input handed over from
  this process and every stem collected back into it, as the README does
  (with Arrow on for the DataFrame's conversions from and to pandas).

Every case runs once untimed, then --reps times; the figures are medians of
the per-repetition ratio to the one-process time of the same function
(above 1: slower than one process). Writes bench/results/spark.md.
"""

import argparse
import os
import platform
import statistics
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
CORPUS = ROOT.parent / "shared" / "data" / "corpus" / "english.txt"
SAMPLE = ROOT / "tools" / "sample.txt"
RESULT = BENCH / "results" / "spark.md"

sys.path.insert(0, str(ROOT / "tests"))
from readme_blocks import block_with  # noqa: E402  (tests/readme_blocks.py)

try:
    import pandas as pd
    from pyspark.sql import SparkSession
except ImportError as e:  # pragma: no cover - depends on the environment
    sys.exit(f"bench/spark.py: {e}; `make test-spark` installs the spark extra and Java")


# Spark's Python workers: this interpreter, which has Radikon; Spark on the
# loopback only.
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")


def timed(job):
    start = time.perf_counter()
    result = job()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--copies", type=int, default=4, help="times the corpus is repeated")
    parser.add_argument("--reps", type=int, default=5, help="timed repetitions per case")
    parser.add_argument("--threads", default="2,8", help="Spark's local[N] values, comma-separated")
    args = parser.parse_args()

    source = CORPUS if CORPUS.exists() else SAMPLE
    lines = [line for line in source.read_text(encoding="utf-8").splitlines() if line.strip()]
    lines *= args.copies
    documents = pd.DataFrame({"id": range(len(lines)), "text": lines})
    stem_partition = block_with("pyspark", "mapPartitions").namespace()["stem_partition"]
    stem_batches = block_with("pyspark", "mapInPandas").namespace()["stem_batches"]
    schema = "id long, text string, stems array<string>"
    words = sum(map(len, stem_partition(lines)))
    print(f"{source.name} x {args.copies}: {len(lines):,} lines, {words:,} words", flush=True)

    one_process = {
        "rdd": lambda: sum(map(len, stem_partition(lines))),
        "frame": lambda: int(next(stem_batches(iter([documents])))["stems"].map(len).sum()),
    }
    rows = []
    for threads in (int(n) for n in args.threads.split(",")):
        spark = (SparkSession.builder.master(f"local[{threads}]").appName("radikon-bench")
                 .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
                 .config("spark.sql.execution.arrow.pyspark.enabled", "true").getOrCreate())
        try:
            partitions = 4 * threads
            cached_lines = spark.sparkContext.parallelize(lines, partitions).cache()
            cached_frame = spark.createDataFrame(documents).repartition(partitions).cache()
            assert cached_lines.count() == cached_frame.count() == len(lines)
            cases = {
                ("rdd", "in Spark"): lambda: cached_lines.mapPartitions(stem_partition).map(len).sum(),
                ("rdd", "driver and back"): lambda: sum(map(len, spark.sparkContext.parallelize(
                    lines, partitions).mapPartitions(stem_partition).collect())),
                ("frame", "in Spark"): lambda: cached_frame.mapInPandas(stem_batches, schema)
                .selectExpr("sum(size(stems))").first()[0],
                ("frame", "driver and back"): lambda: int(
                    spark.createDataFrame(documents).repartition(partitions)
                    .mapInPandas(stem_batches, schema).toPandas()["stems"].map(len).sum()),
            }
            ratios = {case: [] for case in cases}
            for rep in range(args.reps + 1):
                for (job, way), case in cases.items():
                    alone, expected = timed(one_process[job])
                    took, got = timed(case)
                    assert got == expected == words, (job, way, got, expected)
                    if rep:  # the first round warms Spark's workers up
                        ratios[job, way].append(took / alone)
            for (job, way), found in ratios.items():
                rows.append((threads, job, way, statistics.median(found), min(found), max(found)))
                print(f"local[{threads}] {job} {way}: {statistics.median(found):.2f}", flush=True)
        finally:
            spark.stop()

    names = {"rdd": "RDD `mapPartitions`", "frame": "DataFrame `mapInPandas`"}
    report = [
        "# Spark against one process",
        "",
        f"`bench/spark.py --copies {args.copies} --reps {args.reps} --threads {args.threads}`"
        f" on {os.cpu_count()} cores ({platform.machine()}), CPython "
        f"{platform.python_version()}, pyspark {spark.version}; {source.name} x {args.copies}: "
        f"{len(lines):,} lines, {words:,} words; 4N partitions for local[N], Arrow on for pandas "
        "conversions. Time of each case over the time of the same function in one process "
        "(above 1: slower); median of the repetitions, min–max.",
        "",
        "| Spark | job | data | time / one process |",
        "| --- | --- | --- | ---: |",
    ]
    report += [f"| local[{threads}] | {names[job]} | {way} | {median:.2f} ({low:.2f}–{high:.2f}) |"
               for threads, job, way, median, low, high in rows]
    RESULT.write_text("\n".join(report) + "\n", encoding="utf-8")
    print(f"wrote {RESULT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
