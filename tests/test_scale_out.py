"""Stemming a corpus spread over worker processes, each with a stemmer of its
own made where it runs: Dask distributed, multiprocessing.Pool, and the
Spark examples of the docs (an RDD, a DataFrame through pandas and one
through Arrow) where Spark can run. Every way must give exactly the
single-process result.
"""

import importlib.util
import json
import multiprocessing
import os
import random
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import Radikon
from doc_blocks import python_blocks

WORD = re.compile(r"\w+")
VOCABULARY = Path(__file__).parent / "data" / "conformance" / "english.tsv"


def make_corpus(count=3000, seed=1):
    """Lines of made-up English from the conformance vocabulary."""
    words = [line.split("\t")[0] for line in VOCABULARY.read_text(encoding="utf-8").splitlines()
             if line and not line.startswith("#")]
    rng = random.Random(seed)
    return [" ".join(rng.choice(words).capitalize() if rng.random() < 0.1 else rng.choice(words)
                     for _ in range(rng.randint(0, 15))) + rng.choice([".", "!", ""])
            for _ in range(count)]


LINES = make_corpus()


def stem_line(stemmer, line):
    return stemmer.stemWords(WORD.findall(line.lower()))


@pytest.fixture(scope="module")
def expected():
    stemmer = Radikon.Radikon("english")
    return [stem_line(stemmer, line) for line in LINES]


# --- Dask distributed -------------------------------------------------------

PLUGIN = "radikon-stemmer"


def stem_partition(lines):
    """A Dask task: stem one partition with the stemmer of the worker it
    runs on, saying which process and which stemmer did it."""
    from distributed import get_worker

    stemmer = get_worker().plugins[PLUGIN].stemmer
    return [(os.getpid(), id(stemmer), stem_line(stemmer, line)) for line in lines]


def test_dask_local_cluster(expected):
    distributed = pytest.importorskip("distributed", reason="dask[distributed] is not "
                                                            "installed; the 'test' extra brings it")
    import dask.bag

    class StemmerPerWorker(distributed.WorkerPlugin):
        name = PLUGIN

        def __init__(self, algorithm):
            self.algorithm = algorithm  # what is pickled: a name, no stemmer

        def setup(self, worker):
            self.stemmer = Radikon.Radikon(self.algorithm)

    # The scheduler serves HTTP even without a dashboard: any free port.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster) as client:
        client.register_plugin(StemmerPerWorker("english"))
        bag = dask.bag.from_sequence(LINES, npartitions=8)
        results = bag.map_partitions(stem_partition).compute()
        workers = client.run(os.getpid)

    assert [stems for _, _, stems in results] == expected
    stemmers = {}
    for pid, stemmer, _ in results:
        stemmers.setdefault(pid, set()).add(stemmer)
    # Only the workers stemmed, each with the one stemmer it made.
    assert set(stemmers) <= set(workers.values()) and os.getpid() not in stemmers
    assert all(len(ids) == 1 for ids in stemmers.values()), stemmers


# --- multiprocessing ----------------------------------------------------------

_worker_stemmer = None
_stemmers_made = 0


def start_worker(algorithm):
    global _worker_stemmer, _stemmers_made
    _worker_stemmer = Radikon.Radikon(algorithm)
    _stemmers_made += 1


def stem_in_worker(line):
    return os.getpid(), _stemmers_made, stem_line(_worker_stemmer, line)


def test_multiprocessing_pool_initializer(expected):
    # Spawned workers inherit nothing: each must make its own stemmer.
    context = multiprocessing.get_context("spawn")
    with context.Pool(2, initializer=start_worker, initargs=("english",)) as pool:
        results = pool.map(stem_in_worker, LINES, chunksize=100)
    assert [stems for _, _, stems in results] == expected
    assert {made for _, made, _ in results} == {1}
    assert os.getpid() not in {pid for pid, _, _ in results}


# --- PySpark ------------------------------------------------------------------

SPARK_JOBS = Path(__file__).parent / "spark_jobs.py"
# Spark on this machine only: no UI server, every address the loopback.
SPARK_ENV = {
    "SPARK_LOCAL_IP": "127.0.0.1",
    "PYSPARK_SUBMIT_ARGS": "--conf spark.ui.enabled=false --conf spark.ui.showConsoleProgress=false "
                           "--conf spark.driver.host=127.0.0.1 pyspark-shell",
}


@pytest.fixture(scope="module")
def spark_run(tmp_path_factory):
    """One run of spark_jobs.py (one JVM) for all the Spark tests: its exit
    status and output, and what the examples of the docs gave on LINES."""
    missing = [what for what, found in [
        ("pyspark", importlib.util.find_spec("pyspark")),
        ("pyarrow", importlib.util.find_spec("pyarrow")),
        ("java (a Java runtime on PATH)", shutil.which("java")),
    ] if not found]
    if missing:
        reason = (f"Spark cannot run here: no {', no '.join(missing)}. The 'spark' extra brings "
                  f"pyspark and pyarrow; `make test-spark` sets up both and Java")
        if os.environ.get("RADIKON_REQUIRE_SPARK"):
            pytest.fail(reason)
        pytest.skip(reason)
    work = tmp_path_factory.mktemp("spark")
    (work / "corpus.json").write_text(json.dumps(LINES), encoding="utf-8")
    # Spark's Python workers must be this interpreter, which has Radikon.
    env = {**os.environ, **SPARK_ENV, "PYSPARK_PYTHON": sys.executable,
           "PYSPARK_DRIVER_PYTHON": sys.executable}
    proc = subprocess.run([sys.executable, str(SPARK_JOBS), "corpus.json", "result.json"], cwd=work,
                          capture_output=True, text=True, timeout=600, env=env)
    result = work / "result.json"
    return proc, json.loads(result.read_text(encoding="utf-8")) if result.exists() else None


def spark_result(spark_run):
    proc, result = spark_run
    assert result is not None, f"spark_jobs.py failed:\n{proc.stdout}\n{proc.stderr}"
    return result


@pytest.mark.spark
@pytest.mark.parametrize("job", ["rdd", "frame", "arrow"])
def test_spark_examples_match_one_process(spark_run, expected, job):
    result = spark_result(spark_run)
    assert result["partitions"] == [8, 8, 8]
    if job != "rdd":
        assert result[f"{job}_ids"] == list(range(len(LINES)))
    assert result[job] == expected
    if job == "arrow":
        return  # stem_column makes no stemmer object
    # Made in Spark's Python workers, never the driver: one per partition.
    stemmers = result[f"{job}_stemmers"]
    assert len(stemmers) == 8 and result["driver"] not in stemmers


@pytest.mark.spark
def test_spark_examples_of_the_docs_run(spark_run):
    proc, _ = spark_run
    assert proc.returncode == 0, f"spark_jobs.py failed:\n{proc.stdout}\n{proc.stderr}"
    ran = [line for line in proc.stdout.splitlines() if line.endswith(": ran")]
    assert len(ran) == 3, proc.stdout


def test_docs_have_the_scale_out_examples():
    # Where Spark cannot run, the tests above skip: this still notices an
    # example going missing. The Dask one runs with the other examples of the docs.
    texts = [b.text for b in python_blocks()]
    for marker in "mapPartitions", "mapInPandas", "mapInArrow", "LocalCluster":
        assert any(marker in t for t in texts), marker
