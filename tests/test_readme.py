"""Every ```python block of README.md runs and shows what it really does.

Doctest sessions run in this process and their printed results are compared;
script blocks run as files of their own in a fresh interpreter, since they
start threads and worker processes.
"""

import doctest
import subprocess
import sys

import pytest

from readme_blocks import README, python_blocks

BLOCKS = [b for b in python_blocks() if "no-run" not in b.flags]


def test_readme_has_runnable_examples():
    # Guards the parametrised test below, which a broken fence would empty.
    assert BLOCKS and any(b.is_session for b in BLOCKS) and any(not b.is_session for b in BLOCKS)


@pytest.mark.parametrize("block", BLOCKS, ids=[b.name for b in BLOCKS])
def test_readme_example(block, tmp_path):
    if block.is_session:
        test = doctest.DocTestParser().get_doctest(
            block.text, {"__name__": "readme"}, block.name, str(README), block.line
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
