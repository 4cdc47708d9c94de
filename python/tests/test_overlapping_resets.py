"""A space reset from two Python threads at once, or reset by one thread
while another's connection check finds its node gone, with further threads
waiting on the space's APIs: the second waits for the first, every wait ends
and every API proxy then refuses its use. And the current trigger's name and
context read while another thread's waits replace the trigger.

Each run is a fresh interpreter with a time limit: a crash or a hang of that
process fails the run instead of ending the test session. The overlap is a
race, so each case runs several times."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import CONNECTED_SPACE, HANDOFF, port_of_run, run_python, running_node

PORT = port_of_run(47416)
RUNS = 10

SETUP = """<node id="1">
  <component name="OrReader" crank="OrReaderCrank" space="OrSpace">
    <trigger name="news" type="133.1"><signal name="tick" type="133.5" /></trigger>
  </component>
  <component name="OrWriter" crank="OrWriterCrank" space="OrSpace">
    <trigger name="back" type="133.2" />
  </component>
</node>
"""

SPACE = """
import os, signal, sys, threading, time
import zulta3debug as z
""" + CONNECTED_SPACE + """
port, handoff, node_pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
space = connected_space("OrSpace", port, handoff, ("OrReaderCrank", "OrWriterCrank"))
reader = space.getCrankAPI("OrReaderCrank")
writer = space.getCrankAPI("OrWriterCrank")
news = z.MyrType(); news.fromString("133.1")
tick = z.MyrType(); tick.fromString("133.5")

def msg(text):
    m = z.DataMessage()
    m.setString("text", text)
    return m

def post(text):
    assert writer.postOutputMessage(news, msg(text)) == 1

def sleeping(thread):
    with open("/proc/self/task/%d/stat" % thread.native_id) as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "S"

def in_thread(call):
    # Runs call on a thread of its own; returns the thread once it sleeps in
    # its call, and a list that gets the call's result or 'refused'.
    got = []
    def run():
        try:
            got.append(call())
        except ValueError:
            got.append('refused')
    t = threading.Thread(target=run, daemon=True)
    t.start()
    end = time.monotonic() + 30
    while not (got or sleeping(t) and time.sleep(0.05) is None and sleeping(t)):
        assert time.monotonic() < end, "the thread never slept in its call"
        time.sleep(0.01)
    return t, got

post("first")
assert reader.waitForNewMessage(10000).getString("text") == "first"
"""

# Eight waits of all kinds on the space's two APIs and two on the space's
# own signal, then the two calls at once (a barrier lets both go together).
OVERLAP = SPACE + """
WAITS = [
    lambda: reader.waitForNewMessage(60000),
    lambda: reader.waitForNewMessage(60000, "news"),
    lambda: reader.waitForNewMessageGroup(60000),
    lambda: reader.waitForSignal("tick", 60000),
    lambda: writer.waitForNewMessage(60000),
    lambda: writer.waitForNewMessage(0xFFFFFFFF),
    lambda: writer.waitForNewMessageGroup(60000),
    lambda: reader.waitForSignal("tick", 60000, 1),
    lambda: space.waitForSignal(tick, 60000),
    lambda: space.waitForSignal(tick, 60000, 1),
]
waits = [in_thread(w) for w in WAITS]
first, second = eval(sys.argv[4]), eval(sys.argv[5])
if sys.argv[6] == "kill":
    # The node is killed; a probe space of its own tells when its heartbeat
    # is old enough for the check to reset.
    probe = z.MyrSpace("OrProbe", True, 0, False)
    assert probe.connect(port, False, None)
    assert node_pid > 0
    os.kill(node_pid, signal.SIGKILL)
    end = time.monotonic() + 60
    while probe.isConnected(1500):
        assert time.monotonic() < end, "the node still looks alive"
        time.sleep(0.05)
barrier = threading.Barrier(2)
results = {}

def reset_asked():
    # A reset asked for refuses new API proxies until it has ended.
    try:
        space.getCrankAPI("OrReaderCrank")
    except ValueError as e:
        assert "reset" in str(e), str(e)
        return True
    return False

def call(name, what):
    barrier.wait()
    if name == "second" and sys.argv[4].endswith("reset()"):
        # Once the first reset lets other threads run (as it waits for the
        # waits on the APIs), or soon after it began.
        end = time.monotonic() + 2
        while not reset_asked() and time.monotonic() < end:
            time.sleep(0.001)
    results[name] = what()
calls = [threading.Thread(target=call, args=(n, w)) for n, w in (("first", first), ("second", second))]
began = time.monotonic()
for t in calls:
    t.start()
for t in calls:
    t.join(60)
    assert not t.is_alive(), "a reset or check never ended"
for t, got in waits:
    t.join(30)
    assert not t.is_alive(), "a wait goes on after its API was deleted"
    assert got[0] in (None, [{}, ""], 'refused'), got
assert time.monotonic() - began < 40
assert sorted(results) == ["first", "second"], results
for api in (reader, writer):
    try:
        api.getInputQueueSize()
    except ValueError as e:
        assert "space" in str(e), str(e)
    else:
        raise AssertionError("an API proxy still works after its space was reset")
print("done")
"""

CASES = {
    "two resets": ("lambda: space.reset()", "lambda: space.reset()", "keep"),
    "a reset and the check after the node died": ("lambda: space.reset()", "lambda: space.isConnected(1500)", "kill"),
    "two checks after the node died": ("lambda: space.isConnected(1500)", "lambda: space.isConnected(1500)", "kill"),
}


@pytest.mark.parametrize("run", range(RUNS))
@pytest.mark.parametrize("case", sorted(CASES))
def test_overlapping_resets_of_one_space(tmp_path, case, run):
    first, second, node = CASES[case]
    with running_node(PORT, SETUP, tmp_path) as proc:
        child = run_python(OVERLAP, timeout=120, args=(PORT, HANDOFF, proc.pid, first, second, node))
        log = (tmp_path / "node.out").read_text()
    assert child.returncode == 0 and "done" in child.stdout, (
        f"run {run}: child ended with {child.returncode}\n{child.stdout}\n{child.stderr}\n{log}")


# The current trigger's name (method and member) and context read on one
# thread while another's waits take inputs, which replace the trigger: every
# read is whole.
CURRENT_TEXTS = SPACE + """
sys.setswitchinterval(1e-5)
context = reader.getCurrentTriggerContext().toString()
done = threading.Event()
reads, wrong = [0], []

def wait_on():
    while not done.is_set():
        reader.waitForNewMessage(20)

def read_on():
    while not done.is_set():
        seen = (reader.getCurrentTriggerName(), reader.currentTriggerName,
                reader.getCurrentTriggerContext().toString())
        if seen != ("news", "news", context):
            wrong.append(seen)
        reads[0] += 1

threads = [threading.Thread(target=wait_on), threading.Thread(target=read_on)]
for t in threads:
    t.start()
end = time.monotonic() + 4
while time.monotonic() < end:
    post("r")
    time.sleep(0.0005)
done.set()
for t in threads:
    t.join()
assert reads[0] > 100 and not wrong, (reads[0], len(wrong), wrong[:5])
print("done")
"""


def test_current_trigger_texts_read_while_another_thread_waits(tmp_path):
    with running_node(PORT, SETUP, tmp_path) as proc:
        child = run_python(CURRENT_TEXTS, timeout=120, args=(PORT, HANDOFF, proc.pid))
        log = (tmp_path / "node.out").read_text()
    assert child.returncode == 0 and "done" in child.stdout, (
        f"child ended with {child.returncode}\n{child.stdout}\n{child.stderr}\n{log}")


# The check finds that the node freed the space's slot (the process was
# stopped longer than the node waits for a heartbeat) while the node itself
# runs: it resets the space while Python threads wait on its APIs. One of the
# waits is held inside the kit's wait for a while (a handler of a signal sent
# to its thread sleeps there), as a thread woken by the reset and not yet
# run again would be: the check must not delete the API under it.
SLOT_FREED = SPACE + """
import ctypes
libc = ctypes.CDLL(None)
libc.signal.restype = ctypes.c_void_p
libc.signal.argtypes = (ctypes.c_int, ctypes.c_void_p)
# The handler is the C library's sleep: it sleeps as many seconds as the
# signal's number.
libc.signal(signal.SIGQUIT, ctypes.cast(libc.sleep, ctypes.c_void_p).value)

def in_call(thread):
    with open("/proc/self/task/%d/syscall" % thread.native_id) as f:
        return f.read().split()[0]

waits = [in_thread(w) for w in (lambda: reader.waitForNewMessage(60000),
                                lambda: writer.waitForNewMessageGroup(60000))]
print("STOP ME", flush=True)
assert sys.stdin.readline().strip() == "GO"
held = waits[0][0]
waiting = in_call(held)
signal.pthread_kill(held.ident, signal.SIGQUIT)
end = time.monotonic() + 30
while in_call(held) == waiting:
    assert time.monotonic() < end, "the signal's handler never ran"
    time.sleep(0.001)
assert space.isConnected(5000) is False
for t, got in waits:
    t.join(30)
    assert not t.is_alive(), "a wait goes on after its API was deleted"
    assert got[0] in (None, {}, [{}, ""], 'refused'), got
for api in (reader, writer):
    try:
        api.getInputQueueSize()
    except ValueError as e:
        assert "space" in str(e), str(e)
    else:
        raise AssertionError("an API proxy still works after its space was reset")
print("done")
"""


def test_check_resets_a_space_whose_slot_was_freed_while_threads_wait(tmp_path):
    with running_node(PORT, SETUP, tmp_path) as proc:
        child = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(SLOT_FREED), str(PORT), HANDOFF, str(proc.pid)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # The space's log lines come first.
            line = "-"
            while line and not line.startswith("STOP ME"):
                line = child.stdout.readline()
            assert line, child.communicate(timeout=60)
            log = tmp_path / "node.out"
            freed = log.read_text().count("freeing slot")
            assert child.pid > 0
            os.kill(child.pid, signal.SIGSTOP)
            try:
                end = time.monotonic() + 60
                while log.read_text().count("freeing slot") == freed:
                    assert time.monotonic() < end, "the node never freed the stopped space's slot"
                    time.sleep(0.05)
            finally:
                os.kill(child.pid, signal.SIGCONT)
            child.stdin.write("GO\n")
            child.stdin.flush()
            out, err = child.communicate(timeout=120)
        finally:
            if child.poll() is None:
                assert child.pid > 0
                child.kill()
                child.wait()
        node_log = log.read_text()
    assert child.returncode == 0 and "done" in out, (
        f"child ended with {child.returncode}\n{out}\n{err}\n{node_log}")
