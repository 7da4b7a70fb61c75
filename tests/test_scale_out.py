"""Stemming a corpus spread over worker processes, each with a stemmer of its
own made where it runs: Dask distributed, multiprocessing.Pool, and the
README's PySpark example where Spark can run. Every way must give exactly
the single-process result.
"""

import importlib.util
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
from readme_blocks import python_blocks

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


def test_readme_pyspark_example(tmp_path):
    missing = [what for what, found in [
        ("pyspark", importlib.util.find_spec("pyspark") is not None),
        ("java", shutil.which("java") is not None),
    ] if not found]
    if missing:
        pytest.skip(f"needs {' and '.join(missing)} (pyspark is not in the 'test' extra: "
                    f"pip install pyspark, and a Java runtime on PATH)")
    (block,) = [b for b in python_blocks() if "mapPartitions" in b.text]
    script = tmp_path / "spark_example.py"
    script.write_text(block.text, encoding="utf-8")
    # Spark's Python workers must be this interpreter, which has Radikon.
    env = {"PYSPARK_PYTHON": sys.executable, **os.environ}
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=600, env=env)
    assert proc.returncode == 0, f"{block.name} failed:\n{proc.stdout}\n{proc.stderr}"


def test_readme_has_the_scale_out_examples():
    # Where Spark cannot run, the test above skips: this still notices the
    # example going missing. The Dask one runs with the README's examples.
    texts = [b.text for b in python_blocks()]
    assert any("mapPartitions" in t for t in texts) and any("LocalCluster" in t for t in texts)
