"""Leak loops: every success and error path of every callable, repeated 10**5
times after a warm-up in a child process (leak_paths.py), must leave the
interpreter's allocated blocks and the process's resident set flat.

One reference leaked per call shows as 10**5 blocks; one algorithm handle
(a few hundred bytes outside the interpreter's allocator) leaked per call as
tens of megabytes of resident memory. The margins allow for a cache in
mid-cycle and the heap settling, far below either.
"""

import json
from pathlib import Path

import pytest

from . import leak_paths
from .conftest import SANITIZED, run_child, scaled

pytestmark = pytest.mark.slow

ITERATIONS = scaled(100_000, 300)
MAX_BLOCKS = 500
MAX_RSS = 2**20
SCRIPT = Path(leak_paths.__file__)


@pytest.fixture(scope="module")
def measurements():
    args = [str(SCRIPT), "--iterations", str(ITERATIONS), "--warmup", str(scaled(2000, 10))]
    out = run_child(
        args,
        timeout=900,
        what=f"the leak loops ({SCRIPT.name} --iterations {ITERATIONS}); "
        "the last 'start' line on stdout names the path that was running",
    )
    results = {}
    for line in out.splitlines():
        record = json.loads(line)
        if "path" in record:
            results[record["path"]] = record
    return results


@pytest.mark.parametrize("name", list(leak_paths.PATHS))
def test_path_does_not_leak(name, measurements):
    record = measurements[name]
    if SANITIZED:
        # The run under the sanitizers is there to put every path through
        # them; its allocator makes the figures meaningless.
        return
    assert record["blocks"] < MAX_BLOCKS and record["rss"] < MAX_RSS, (
        f"{name!r} leaks: over {ITERATIONS} calls the allocated blocks grew by "
        f"{record['blocks']} and the resident set by {record['rss']} bytes "
        f"(reproduce: python {SCRIPT.relative_to(SCRIPT.parents[2])} --only {name!r})"
    )
