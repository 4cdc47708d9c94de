"""Helpers of the binding's tests: code run in a child interpreter, so that a
crash of the process is a failed test and not the end of the run."""
import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, timeout=120, env=None):
    """Runs code in a fresh interpreter; returns the finished process."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=full_env)


def assert_clean_exit(proc):
    assert proc.returncode == 0, (
        f"child ended with {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")


@pytest.fixture
def python_child():
    return run_python
