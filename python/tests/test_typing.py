"""The type stubs describe the API well enough for `mypy --strict`, and
match the module that is built."""

import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

import zuvlang

EXAMPLE = pathlib.Path(__file__).parent / "typed_example" / "typed_usage.py"


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_typed_example_passes_mypy_strict(tmp_path):
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path),
         str(EXAMPLE)],
        capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_stubs_reject_a_wrong_call(tmp_path):
    wrong = tmp_path / "wrong.py"
    wrong.write_text("import zuvlang\nzuvlang.compile('x', 'y')\nzuvlang.scan_imports(source='x')\n")
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "c"),
         str(wrong)],
        capture_output=True, text=True, check=False)
    assert run.returncode == 1
    assert "wrong.py:2: error: Too many positional arguments" in run.stdout, run.stdout
    assert 'wrong.py:3: error: Unexpected keyword argument "source"' in run.stdout, run.stdout


def test_stubs_match_the_built_module(tmp_path):
    pytest.importorskip("mypy.stubtest", reason="mypy is not installed")
    # The package under test, stubs included, wherever it was imported from;
    # run from an empty directory so that no other `zuvlang` is found first.
    packages = str(pathlib.Path(zuvlang.__file__).resolve().parent.parent)
    env = dict(os.environ, PYTHONPATH=packages, MYPYPATH=packages)
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--concise", "zuvlang"],
        capture_output=True, text=True, check=False, cwd=tmp_path, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
