"""Helpers of the binding's tests: code run in a child interpreter, so that a
crash of the process is a failed test and not the end of the run."""
import fcntl
import os
import subprocess
import sys
import textwrap
import time

import pytest

# Ports of a test run, as the C++ tests take them (tests/shm_port_guard.h):
# each fixed port a test names maps to the lowest free port of a shared pool,
# held by an exclusive lock on its lock file for the life of this process, so
# that runs side by side never share a port.
_POOL_FIRST, _POOL_SIZE = 21000, 80
_ports = {}
_held = []


def port_of_run(fixed):
    """The port of this run for the fixed port a test would use alone."""
    if fixed in _ports:
        return _ports[fixed]
    deadline = time.monotonic() + 300
    while True:
        for port in range(_POOL_FIRST, _POOL_FIRST + _POOL_SIZE):
            fd = os.open(f"/tmp/zulta_testport_{port}.lock", os.O_RDONLY | os.O_CREAT, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            _held.append(fd)
            _ports[fixed] = port
            return port
        if time.monotonic() > deadline:
            raise RuntimeError(f"no free test port in {_POOL_FIRST}..{_POOL_FIRST + _POOL_SIZE - 1}")
        time.sleep(0.05)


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
