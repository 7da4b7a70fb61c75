"""Every example of README.md and docs/ runs and shows what it really does.

Doctest sessions run in this process and their printed results are compared;
script blocks run as files of their own in a fresh interpreter, since they
start threads and worker processes; console blocks run each command in a
shell and compare its output.
"""

import doctest
import os
import subprocess
import sys
from pathlib import Path

import pytest

from doc_blocks import all_blocks, python_blocks

PYTHON = [b for b in python_blocks() if "no-run" not in b.flags]
# Under the sanitizers (make asan), polars keeps what it imports in memory of its own
# allocator, where LeakSanitizer finds no pointer to it, and duckdb's C++ exceptions
# stop at ASan's interceptor, which a preloaded runtime leaves unresolved. Their
# examples run everywhere else.
UNFIT_FOR_SANITIZERS = {"polars", "duckdb"}
CONSOLE = all_blocks("console")


def test_docs_have_runnable_examples():
    # Guards the parametrised tests below, which a broken fence would empty.
    assert any(b.is_session for b in PYTHON) and any(not b.is_session for b in PYTHON)
    assert CONSOLE
    pages = {b.path.name for b in PYTHON}
    assert {"README.md", "api.md", "threads.md", "scale-out.md", "ml.md", "snowball.md",
             "columns.md"} <= pages


@pytest.mark.parametrize("block", PYTHON, ids=[b.name for b in PYTHON])
def test_python_example(block, tmp_path):
    if missing := block.missing_modules():
        pytest.skip(f"{block.name} needs {', '.join(missing)}, which is not installed here")
    if os.environ.get("RADIKON_SANITIZER") and (unfit := UNFIT_FOR_SANITIZERS & set(block.needs)):
        pytest.skip(f"{block.name} uses {', '.join(sorted(unfit))}, which the sanitizers cannot follow")
    if block.is_session:
        test = doctest.DocTestParser().get_doctest(
            block.text, {"__name__": block.module_name}, block.name, str(block.path), block.line
        )
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        report = []
        runner.run(test, out=report.append, clear_globs=True)
        assert runner.failures == 0, "".join(report)
    else:
        script = tmp_path / "example.py"
        script.write_text(block.text, encoding="utf-8")
        proc = subprocess.run(
            [sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=120
        )
        assert proc.returncode == 0, f"{block.name} failed:\n{proc.stdout}\n{proc.stderr}"


@pytest.mark.parametrize("block", CONSOLE, ids=[b.name for b in CONSOLE])
def test_console_example(block, tmp_path):
    # The installed command first on PATH, as in the reader's activated venv.
    env = {**os.environ, "PATH": f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"}
    for command, expected in block.commands():
        proc = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, f"{block.name}: {command}{proc.stderr}"
        assert proc.stdout == expected, f"{block.name}: {command}"
