"""The Spark examples of the docs on one local Spark, for test_scale_out.py.

    python spark_jobs.py CORPUS.json RESULT.json

Runs the examples' functions over the corpus (a JSON list of lines) in
PARTITIONS partitions on local[2] (an RDD's mapPartitions, a DataFrame's
mapInPandas and mapInArrow), writes what they gave to RESULT.json,
then runs each example as the script a reader would run, in the same JVM
(a JVM start-up costs seconds). Every stemmer the functions make is logged,
beside RESULT.json, with the process it was made in.

Spark's pickler sends the examples' functions by value, as it does those of
a reader's own script (see Block.namespace).
"""

import json
import os
import runpy
import sys
import types
from pathlib import Path

import pandas as pd
from pyspark.sql import SparkSession

import Radikon
from doc_blocks import block_with

PARTITIONS = 8


def load_example(block, log):
    """The example's namespace, its main part not run, with stemmers that
    note in ``log`` the process they are made in."""
    class LoggedStemmer(Radikon.Radikon):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            with open(log, "a", encoding="utf-8") as out:
                out.write(f"{os.getpid()}\n")

    namespace = block.namespace()
    namespace["Radikon"] = types.SimpleNamespace(Radikon=LoggedStemmer)
    return namespace


def logged_pids(log):
    return [int(line) for line in log.read_text().split()] if log.exists() else []


def main(corpus_path, result_path):
    lines = json.loads(Path(corpus_path).read_text(encoding="utf-8"))
    work = Path(result_path).resolve().parent
    rdd_log, frame_log = work / "rdd.log", work / "frame.log"
    rdd_example = block_with("pyspark", "mapPartitions")
    frame_example = block_with("pyspark", "mapInPandas")
    arrow_example = block_with("pyspark", "mapInArrow")
    stem_partition = load_example(rdd_example, rdd_log)["stem_partition"]
    stem_batches = load_example(frame_example, frame_log)["stem_batches"]
    stem_arrow_batches = arrow_example.namespace()["stem_batches"]

    spark = SparkSession.builder.master("local[2]").appName("radikon-tests").getOrCreate()
    try:
        rdd = spark.sparkContext.parallelize(lines, PARTITIONS).mapPartitions(stem_partition)
        rdd_stems = rdd.collect()
        documents = pd.DataFrame({"id": range(len(lines)), "text": lines})
        frame = spark.createDataFrame(documents).repartition(PARTITIONS)
        stemmed = frame.mapInPandas(stem_batches, "id long, text string, stems array<string>")
        # Sorted here: Spark's orderBy would run the function once more to sample.
        rows = sorted(stemmed.collect(), key=lambda row: row.id)
        arrow = frame.mapInArrow(stem_arrow_batches, "id long, text string, stems array<string>")
        arrow_rows = sorted(arrow.collect(), key=lambda row: row.id)
        result = {
            "driver": os.getpid(),
            "partitions": [rdd.getNumPartitions(), frame.rdd.getNumPartitions(), arrow.rdd.getNumPartitions()],
            "rdd": rdd_stems, "rdd_stemmers": logged_pids(rdd_log),
            "frame_ids": [row.id for row in rows], "frame": [row.stems for row in rows],
            "frame_stemmers": logged_pids(frame_log),
            "arrow_ids": [row.id for row in arrow_rows], "arrow": [row.stems for row in arrow_rows],
        }
    finally:
        spark.stop()
    Path(result_path).write_text(json.dumps(result), encoding="utf-8")

    for block in rdd_example, frame_example, arrow_example:
        script = work / f"{block.module_name}.py"
        script.write_text(block.text, encoding="utf-8")
        runpy.run_path(str(script), run_name="__main__")
        print(f"{block.name}: ran")


if __name__ == "__main__":
    main(*sys.argv[1:])
