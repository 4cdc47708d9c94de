"""Helpers of the binding's tests: code run in a child interpreter, so that a
crash of the process is a failed test and not the end of the run."""
import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

NODE = os.environ.get("ZULTA_MYRNODE")
HANDOFF = os.environ.get("ZULTA_PY_HANDOFF")

# Ports of a test run, as the C++ tests take them (tests/shm_port_guard.h):
# each fixed port a test names maps to the lowest free port of a shared pool,
# held by an exclusive lock on its lock file for the life of this process, so
# that runs side by side never share a port. The pool and its lock files are
# those of tests/support/port_pool.py, which the README check uses too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import port_pool  # noqa: E402

_POOL_FIRST, _POOL_SIZE = port_pool.pool()
_ports = {}
_held = []


def port_of_run(fixed):
    """The port of this run for the fixed port a test would use alone."""
    if fixed in _ports:
        return _ports[fixed]
    deadline = time.monotonic() + 300
    while True:
        for port in range(_POOL_FIRST, _POOL_FIRST + _POOL_SIZE):
            if port in _ports.values():
                continue
            fds = port_pool.try_take(port)
            if fds is None:
                continue
            _held.extend(fds)
            _ports[fixed] = port
            return port
        if time.monotonic() > deadline:
            raise RuntimeError(f"no free test port in {_POOL_FIRST}..{_POOL_FIRST + _POOL_SIZE - 1}")
        time.sleep(0.05)


def run_python(code, timeout=120, env=None, args=()):
    """Runs code in a fresh interpreter with args as its sys.argv[1:]; returns
    the finished process."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, env=full_env)


# Child code: connected_space(name, port, handoff, cranks) connects a space of
# the child to the node on port, registers each crank named as the handoff
# library's crank (which leaves the input to Python) and starts the space.
CONNECTED_SPACE = """
import time
import zulta3debug as z

def connected_space(name, port, handoff, cranks):
    space = z.MyrSpace(name, True, 0, False)
    end = time.monotonic() + 30
    while not space.connect(port, False, None):
        assert time.monotonic() < end, "no node"
        time.sleep(0.1)
    crank = space.loadCrankFromLibrary("HandToPython", handoff)
    assert crank is not None
    for c in cranks:
        assert space.registerCrankCallback(c, crank), c
    assert space.start(2)
    return space
"""


def reader_writer_setup(prefix, news, tick=None):
    """The setup of a node with one space, <prefix>Space, of two components:
    <prefix>Reader (crank <prefix>ReaderCrank), triggered by messages of type
    news (with the signal "tick" of type tick, when given), and <prefix>Writer
    (crank <prefix>WriterCrank), which only posts."""
    trigger = (f'<trigger name="news" type="{news}"><signal name="tick" type="{tick}" /></trigger>'
               if tick else f'<trigger name="news" type="{news}" />')
    return (f'<node id="1">\n'
            f'  <component name="{prefix}Reader" crank="{prefix}ReaderCrank" space="{prefix}Space">\n'
            f'    {trigger}\n'
            f'  </component>\n'
            f'  <component name="{prefix}Writer" crank="{prefix}WriterCrank" space="{prefix}Space" />\n'
            f'</node>\n')


@contextlib.contextmanager
def running_node(port, setup, folder):
    """Runs the node on port with the setup text given, its files (setup.xml,
    node.ready, node.out: all it printed) in folder; yields its process once
    it is ready. Afterwards the node is ended and the port's shared memory
    cleared, also when the node never got ready."""
    if not NODE or not HANDOFF:
        pytest.fail("ZULTA_MYRNODE and ZULTA_PY_HANDOFF must name the node and the handoff crank")
    import zulta3debug as z  # here, so that the other helpers leave the module unloaded
    z.ClearStaleSharedSegments(port)
    setup_file = folder / "setup.xml"
    setup_file.write_text(setup)
    ready = folder / "node.ready"
    out = open(folder / "node.out", "w")
    proc = None
    try:
        # A port whose index entry still looks alive is refused for a moment.
        for _ in range(4):
            proc = subprocess.Popen(
                [NODE, f"port={port}", f"setup={setup_file}", f"readyfile={ready}"],
                stdout=out, stderr=subprocess.STDOUT)
            end = time.monotonic() + 30
            while time.monotonic() < end and proc.poll() is None and not ready.exists():
                time.sleep(0.02)
            if ready.exists():
                break
            proc.kill()
            proc.wait()
            time.sleep(0.7)
        assert ready.exists(), (folder / "node.out").read_text()
        yield proc
    finally:
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        out.close()
        z.ClearStaleSharedSegments(port)


def read_until(child, marker):
    """Reads the output lines of child up to the first that starts with
    marker; returns them all (failing when the output ends before it)."""
    lines = []
    for line in child.stdout:
        lines.append(line)
        if line.startswith(marker):
            return lines
    pytest.fail(f"no {marker} line:\n{''.join(lines)}")


def main_thread_sleeping(pid):
    """True when the main thread of process pid sleeps (state S)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "S"


def interrupt_wait(code, call, limit):
    """Runs code in a fresh interpreter with call as its argument; once it
    printed WAITING and its main thread sleeps (and still does a moment
    later), sends it SIGINT. Returns its output after the WAITING line (the
    kit's log lines its threads wrote before that line are not part of it),
    its exit code and the seconds from the signal to its end; fails when it
    is still running limit seconds after the signal."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), call],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        read_until(child, "WAITING")
        end = time.monotonic() + 30
        while not (main_thread_sleeping(child.pid) and time.sleep(0.2) is None
                   and main_thread_sleeping(child.pid)):
            assert time.monotonic() < end, "the child never slept in its wait"
            time.sleep(0.02)
        assert child.pid > 0
        sent = time.monotonic()
        os.kill(child.pid, signal.SIGINT)
        try:
            out, _ = child.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{call} still waiting {limit} s after SIGINT")
        return out, child.returncode, time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def assert_clean_exit(proc):
    assert proc.returncode == 0, (
        f"child ended with {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")


@pytest.fixture
def python_child():
    return run_python
