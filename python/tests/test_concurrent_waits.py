"""Several Python threads using one component API at once: each wait keeps
its own time-out and its own Ctrl-C, what a wait or a read of the API's
current members hands over stays valid, and a space that shuts down (by the
program, or by its node's stop) ends every wait at once.

Every case runs in its own interpreter with a time limit: a crash or a hang
of that process fails the case instead of ending the run."""
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import (CONNECTED_SPACE, HANDOFF, assert_clean_exit, interrupt_wait, port_of_run,
                      read_until, reader_writer_setup, run_python, running_node)

PORT = port_of_run(47415)

PRELUDE = """
import os, sys, threading, time
import zulta3debug as z

def msg(text):
    m = z.DataMessage()
    m.setString("text", text)
    return m

def sleeping(thread):
    with open("/proc/self/task/%d/stat" % thread.native_id) as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "S"

def in_thread(call):
    # Runs call on a thread of its own; returns the thread, once it sleeps
    # in its call, and a list that gets (result, seconds the call took).
    got = []
    def run():
        began = time.monotonic()
        result = call()
        got.append((result, time.monotonic() - began))
    t = threading.Thread(target=run, daemon=True)
    t.start()
    end = time.monotonic() + 30
    while not (got or sleeping(t) and time.sleep(0.1) is None and sleeping(t)):
        assert time.monotonic() < end, "the thread never slept in its call"
        time.sleep(0.01)
    return t, got
"""


# ---------------------------------------------------------------------------
# A member the API keeps (and frees at its next wait) read while another
# thread's waits replace it: each read is a whole copy.
@pytest.mark.parametrize("member", ["currentMsg", "currentTriggerMsg"])
def test_current_member_read_while_another_thread_waits(member):
    proc = run_python(PRELUDE + f"""
sys.setswitchinterval(1e-5)
api = z.MyrAPI(None)
done = threading.Event()
reads = []

def waiter():
    while not done.is_set():
        api.waitForNewMessage(20)

def reader():
    while not done.is_set():
        m = api.{member}
        if m is not None:
            assert m.this.own() and m.getString("text").startswith("m"), m.getString("text")
            reads.append(1)

threads = [threading.Thread(target=waiter), threading.Thread(target=reader)]
for t in threads:
    t.start()
end = time.monotonic() + 4
i = 0
while time.monotonic() < end:
    if api.getInputQueueSize() < 20:
        api.addInputTrigger(3, 4, msg("m%d" % i), msg("m%d" % i))
        i += 1
done.set()
for t in threads:
    t.join()
assert i > 100 and reads, (i, len(reads))
print("done")
""", timeout=120)
    assert_clean_exit(proc)


# ---------------------------------------------------------------------------
# Two waits on one API, one on a thread of its own (6 s, nothing comes) and
# a short one on the main thread: the short one ends after its own time,
# the long one after its own.
TWO_WAITS = {
    "message waits": ("api.waitForNewMessage(6000)", "api.waitForNewMessage(100)"),
    "a group wait beside a message wait": ("api.waitForNewMessageGroup(6000)", "api.waitForNewMessage(100, 'in')"),
    "a message wait beside a group wait": ("api.waitForNewMessage(6000)", "api.waitForNewMessageGroup(100)"),
}


@pytest.mark.parametrize("case", sorted(TWO_WAITS))
def test_each_wait_keeps_its_own_time(case):
    long_call, short_call = TWO_WAITS[case]
    proc = run_python(PRELUDE + f"""
api = z.MyrAPI(None)
t, got = in_thread(lambda: {long_call})
began = time.monotonic()
result = {short_call}
short = time.monotonic() - began
assert result in (None, [{{}}, ""]), result
assert 0.09 <= short < 3, "the short wait took %.2f s" % short
t.join(60)
assert not t.is_alive()
result, long = got[0]
assert result in (None, [{{}}, ""]), result
assert long >= 5.95, "the long wait ended after %.2f s" % long
print("done")
""", timeout=120)
    assert_clean_exit(proc)


# Ctrl-C to the main thread's wait while another thread waits on the same
# API: the main thread's wait ends with KeyboardInterrupt within a slice.
WAIT_BESIDE_ANOTHER = """
import signal
api = z.MyrAPI(None)
t, got = in_thread(lambda: api.waitForNewMessage(60000))
print("WAITING", flush=True)
began = time.monotonic()
try:
    result = eval(sys.argv[1])
    print("RETURNED", result, flush=True)
except KeyboardInterrupt:
    print("INTERRUPTED %.3f" % (time.monotonic() - began), flush=True)
    # The other thread's wait is still under way, and ends with an input.
    assert t.is_alive()
    api.addInputTrigger(3, 4, None, msg("end"))
    t.join(30)
    assert not t.is_alive() and got[0][0].getString("text") == "end"
    print("OTHER ENDED", flush=True)
"""


@pytest.mark.parametrize("call", ["api.waitForNewMessage(60000)", "api.waitForNewMessageGroup(60000)"])
def test_ctrl_c_ends_a_wait_while_another_thread_waits(call):
    out, _, took = interrupt_wait(PRELUDE + WAIT_BESIDE_ANOTHER, call, 90)
    assert out.startswith("INTERRUPTED") and "OTHER ENDED" in out, out
    assert took < 5, f"{took:.2f} s\n{out}"


# ---------------------------------------------------------------------------
# Waits on the APIs of a space connected to a node, while it shuts down and
# after.

SETUP = reader_writer_setup("Cw", "132.1", "132.5")

# The reader's API has taken one input, so that its current trigger names
# the signal "tick"; WAITS are the waits a space's end must end.
SPACE = PRELUDE + CONNECTED_SPACE + """
port, handoff = int(sys.argv[1]), sys.argv[2]
space = connected_space("CwSpace", port, handoff, ("CwReaderCrank", "CwWriterCrank"))
reader = space.getCrankAPI("CwReaderCrank")
writer = space.getCrankAPI("CwWriterCrank")
news = z.MyrType(); news.fromString("132.1")

def post(text):
    assert writer.postOutputMessage(news, msg(text)) == 1

post("first")
assert reader.waitForNewMessage(10000).getString("text") == "first"
assert reader.hasCurrentSignalName("tick")

WAITS = [
    lambda: reader.waitForNewMessage(60000),
    lambda: reader.waitForNewMessage(0xFFFFFFFF),
    lambda: reader.waitForNewMessage(60000, "news"),
    lambda: reader.waitForNewMessageGroup(60000),
    lambda: reader.waitForSignal("tick", 60000),
    lambda: reader.waitForSignal("tick", 60000, 1),
]

def waits_in_threads():
    return [in_thread(w) for w in WAITS]

def assert_ended_at_once(waits, within):
    for t, got in waits:
        t.join(within)
        assert not t.is_alive(), "a wait goes on after its space shut down"
        assert got[0][0] in (None, [{}, ""]), got
"""

# A message already queued is taken at once while another thread waits for
# a signal on the same API; the signal wait keeps its own time.
BESIDE_A_SIGNAL_WAIT = """
t, got = in_thread(lambda: reader.waitForSignal("tick", 6000))
post("second")
end = time.monotonic() + 30
while reader.getInputQueueSize() < 1:
    assert time.monotonic() < end, "no input"
    time.sleep(0.01)
began = time.monotonic()
m = reader.waitForNewMessage(2000)
took = time.monotonic() - began
assert m is not None and m.getString("text") == "second" and took < 1.5, took
t.join(60)
assert got[0][0] is None and got[0][1] >= 5.95, got
"""

SHUTDOWN_CASES = {
    "the program shuts the space down during waits":
        "waits = waits_in_threads()\n"
        "began = time.monotonic(); assert space.shutdown()\n"
        "assert_ended_at_once(waits, 5)\n"
        "assert time.monotonic() - began < 10",
    # A queued input is not handed out once the space has shut down.
    "waits after the space shut down":
        "post('queued')\n"
        "end = time.monotonic() + 30\n"
        "while reader.getInputQueueSize() < 1:\n"
        "    assert time.monotonic() < end, 'no input'\n"
        "    time.sleep(0.01)\n"
        "assert space.shutdown() and space.hasShutdown()\n"
        "began = time.monotonic()\n"
        "for w in WAITS:\n"
        "    assert w() in (None, [{}, '']), w\n"
        "assert time.monotonic() - began < 5",
}


@pytest.fixture
def node(tmp_path):
    with running_node(PORT, SETUP, tmp_path) as proc:
        yield tmp_path, proc


def _run_in_space(node, code):
    path, _ = node
    proc = run_python(SPACE + code + "\nprint('done')", timeout=120, args=(PORT, HANDOFF))
    assert proc.returncode == 0 and "done" in proc.stdout, (
        f"child ended with {proc.returncode}\n{proc.stdout}\n{proc.stderr}\n{(path / 'node.out').read_text()}")


def test_message_wait_beside_a_signal_wait(node):
    _run_in_space(node, BESIDE_A_SIGNAL_WAIT)


@pytest.mark.parametrize("case", sorted(SHUTDOWN_CASES))
def test_space_shutdown_ends_waits(node, case):
    _run_in_space(node, SHUTDOWN_CASES[case])


def test_node_stop_ends_waits(node):
    # The node's stop (SIGTERM) shuts the space down, which ends the waits
    # under way on its APIs.
    path, node_proc = node
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(SPACE + """
waits = waits_in_threads()
print("WAITING", flush=True)
assert_ended_at_once(waits, 90)
assert space.hasShutdown()
print("ENDED", flush=True)
"""), str(PORT), HANDOFF], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        lines = read_until(child, "WAITING")
        assert node_proc.pid > 0
        stopped = time.monotonic()
        node_proc.send_signal(signal.SIGTERM)
        try:
            rest, _ = child.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            pytest.fail("the waits went on after the node's stop")
        took = time.monotonic() - stopped
        out = "".join(lines) + rest
        assert child.returncode == 0 and "ENDED" in out, f"{out}\n{(path / 'node.out').read_text()}"
        assert took < 15, f"{took:.1f} s\n{out}"
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
