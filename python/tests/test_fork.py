"""A process forked while a space runs: the child connects a space of its own
and shuts it down in good time; the space it inherited is the parent's
(its threads and its slot stayed there), so the child ending it ends
nothing of the parent's, which goes on working.

Each case runs in its own interpreter with a time limit; each forked child
is waited for with a deadline and killed when it does not end."""
import os

import pytest

from conftest import CONNECTED_SPACE, HANDOFF, port_of_run, reader_writer_setup, run_python, running_node

PORT = port_of_run(47393)

SETUP = reader_writer_setup("Fk", "132.1")

PROGRAM = CONNECTED_SPACE + """
import os, signal, sys, threading, traceback
port, handoff = int(sys.argv[1]), sys.argv[2]
space = connected_space("FkSpace", port, handoff, ("FkReaderCrank", "FkWriterCrank"))
reader = space.getCrankAPI("FkReaderCrank")
writer = space.getCrankAPI("FkWriterCrank")
news = z.MyrType(); news.fromString("132.1")

def post(text):
    m = z.DataMessage(); m.setString("text", text)
    return writer.postOutputMessage(news, m)

# The space at work while the process forks: one thread posts, another
# waits on the reader (holding its turn), the pool hands the inputs over.
stop = threading.Event()
def keep_posting():
    while not stop.is_set():
        post("busy"); time.sleep(0.002)
def keep_reading():
    while not stop.is_set():
        reader.waitForNewMessage(50)
# Daemon threads: a parent whose check fails ends with its report rather
# than being kept alive by them.
workers = [threading.Thread(target=keep_posting, daemon=True),
           threading.Thread(target=keep_reading, daemon=True)]
for w in workers: w.start()
time.sleep(0.3)

def in_child():
    # The inherited space: not connected here, already ended; ending it
    # again and deleting its APIs touches nothing of the parent's.
    assert space.hasShutdown() and not space.isConnected(500)
    space.shutdown(); space.reset()
    own = z.MyrSpace("FkChild", True, 0, False)
    end = time.monotonic() + 20
    while not own.connect(port, False, None):
        assert time.monotonic() < end, "no connect"
        time.sleep(0.1)
    assert own.start(2)
    assert own.shutdown() and own.hasShutdown()
    own.reset()

def wait_child(pid, seconds):
    # The child's exit code; a child still running at the deadline is killed.
    assert pid > 0
    end = time.monotonic() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > end:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.02)

def parent_still_works():
    stop.set()
    for w in workers: w.join()
    assert space.isConnected() and not space.hasShutdown()
    while reader.waitForNewMessage(0) is not None:
        pass
    assert post("after") == 1
    m = reader.waitForNewMessage(10000)
    assert m is not None and m.getString("text") in ("busy", "after")
    space.shutdown()
"""

FORKS = {
    "os.fork": """
results = []
for _ in range(3):
    sys.stdout.flush(); sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        rc = 1
        try:
            in_child(); rc = 0
        except BaseException:
            traceback.print_exc()
        finally:
            sys.stdout.flush(); sys.stderr.flush()
            os._exit(rc)
    results.append(wait_child(pid, 60))
assert results == [0, 0, 0], results
""",
    "multiprocessing": """
import multiprocessing
ctx = multiprocessing.get_context("fork")
codes = []
for _ in range(3):
    p = ctx.Process(target=in_child)
    p.start()
    p.join(60)
    if p.is_alive():
        p.kill(); p.join()
        codes.append("hung")
    else:
        codes.append(p.exitcode)
assert codes == [0, 0, 0], codes
""",
}


@pytest.mark.parametrize("case", sorted(FORKS))
def test_child_forked_while_a_space_runs(tmp_path, case):
    with running_node(PORT, SETUP, tmp_path):
        proc = run_python(PROGRAM + FORKS[case] + "parent_still_works()\nprint('done')\n",
                          timeout=300, args=(PORT, HANDOFF))
    out = proc.stdout + proc.stderr
    assert proc.returncode == 0 and "done" in proc.stdout, (
        f"ended with {proc.returncode}\n{out}\n{(tmp_path / 'node.out').read_text()}")
    # No thread of the parent's was taken for one of the child's to end.
    assert "killing threads" not in out and "killed thread" not in out, out


# A worker forked from a process that records (multiprocessing with fork)
# keeps no lock on the recording folder: once the recorder is gone a new
# recorder opens the folder while the worker still lives, and the worker's
# copy of the recorder writes nothing into it.
RECORDER = """
import multiprocessing, os, sys
import zulta3debug as z
rec = os.path.join(sys.argv[1], "rec")

def note(i):
    m = z.DataMessage(); m.setInt("n", i)
    return m

def worker(ready, go):
    ready.set()
    go.wait(60)

first = z.MessagePlayer()
assert first.initWrite(rec, 0, 0)
for i in range(1, 6):
    assert first.addMessage("t", note(i))
ctx = multiprocessing.get_context("fork")
ready, go = ctx.Event(), ctx.Event()
w = ctx.Process(target=worker, args=(ready, go))
w.start()
try:
    assert ready.wait(60)
    del first
    second = z.MessagePlayer()
    assert second.initWrite(rec, 0, 0), "folder still held by the worker"
    assert second.addMessage("t", note(1))
    del second
finally:
    go.set()
    w.join(60)
    if w.is_alive():
        w.kill(); w.join()
assert w.exitcode == 0, w.exitcode

def replay(root):
    p = z.MessagePlayer(); assert p.initRead(root, 2, False)
    out = []
    while True:
        m = p.waitForNextMessage(0)
        if m is None:
            break
        out.append(m.getInt("n"))
    return out

assert replay(rec + ".0") == [1, 2, 3, 4, 5], replay(rec + ".0")
assert replay(rec) == [1], replay(rec)
print("done")
"""


def test_recorder_folder_not_held_by_a_forked_worker(tmp_path):
    proc = run_python(RECORDER, timeout=120, args=(tmp_path,))
    assert proc.returncode == 0 and "done" in proc.stdout, proc.stdout + proc.stderr


# A child forked while a thread of the parent waits for a signal: the
# inherited space's signal events show that thread as their waiter, which
# the child does not have; the child's reset frees them all the same.
SIGNAL_SETUP = reader_writer_setup("Fs", "132.3", "132.4")

SIGNAL_WAIT = CONNECTED_SPACE + """
import os, signal, sys, threading
port, handoff = int(sys.argv[1]), sys.argv[2]
space = connected_space("FsSpace", port, handoff, ("FsReaderCrank", "FsWriterCrank"))
reader = space.getCrankAPI("FsReaderCrank")
writer = space.getCrankAPI("FsWriterCrank")
# The signal is the current trigger's.
news = z.MyrType(); news.fromString("132.3")
assert writer.postOutputMessage(news, z.DataMessage()) == 1
assert reader.waitForNewMessage(10000) is not None

def sleeping(thread):
    with open("/proc/self/task/%d/stat" % thread.native_id) as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "S"

got = []
waiter = threading.Thread(target=lambda: got.append(reader.waitForSignal("tick", 60000)), daemon=True)
waiter.start()
end = time.monotonic() + 30
while not (sleeping(waiter) and time.sleep(0.1) is None and sleeping(waiter)):
    assert time.monotonic() < end, "the wait never slept"
    time.sleep(0.01)
sys.stdout.flush(); sys.stderr.flush()
pid = os.fork()
if pid == 0:
    try:
        space.reset()
        rc = 0
    finally:
        os._exit(locals().get("rc", 1))
assert pid > 0
end = time.monotonic() + 60
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    if time.monotonic() > end:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise AssertionError("the child's reset never ended")
    time.sleep(0.02)
assert os.waitstatus_to_exitcode(status) == 0, status
space.reset()
waiter.join(30)
assert not waiter.is_alive() and got == [None], got
print("done")
"""


def test_child_resets_a_space_whose_signal_a_thread_of_the_parent_waits_for(tmp_path):
    with running_node(PORT, SIGNAL_SETUP, tmp_path):
        proc = run_python(SIGNAL_WAIT, timeout=180, args=(PORT, HANDOFF))
    assert proc.returncode == 0 and "done" in proc.stdout, (
        f"ended with {proc.returncode}\n{proc.stdout}\n{proc.stderr}\n{(tmp_path / 'node.out').read_text()}")


# A fork from a native crank of a Python program: the pool thread that
# forks holds no interpreter lock, and the program's Python threads go on
# meanwhile making and dropping the binding's records of APIs, spaces,
# trigger records and records made in Python. Each child ends at once
# through exit(0) (its exit handlers and static destructors run); none may
# crash or hang, and the parent goes on working.
CRANK_FORK_SETUP = """<node id="1">
  <component name="FcReader" crank="FcReaderCrank" space="FcSpace">
    <trigger name="news" type="134.1" />
  </component>
  <component name="FcWriter" crank="FcWriterCrank" space="FcSpace" />
  <component name="FcForker" crank="FcForkCrank" space="FcSpace">
    <trigger name="go" type="134.2" />
  </component>
</node>
"""

CRANK_FORK = """
import ctypes, gc, sys, threading, time
import zulta3debug as z
port, handoff, forks = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
space = z.MyrSpace("FcSpace", True, 0, False)
end = time.monotonic() + 30
while not space.connect(port, False, None):
    assert time.monotonic() < end, "no node"
    time.sleep(0.1)
hand = space.loadCrankFromLibrary("HandToPython", handoff)
fork = space.loadCrankFromLibrary("ForkAndExit", handoff)
assert hand is not None and fork is not None
for name, crank in (("FcReaderCrank", hand), ("FcWriterCrank", hand), ("FcForkCrank", fork)):
    assert space.registerCrankCallback(name, crank), name
assert space.start(3)
reader = space.getCrankAPI("FcReaderCrank")
writer = space.getCrankAPI("FcWriterCrank")
forker = space.getCrankAPI("FcForkCrank")
news, go = z.MyrType(), z.MyrType()
news.fromString("134.1"); go.fromString("134.2")
results = ctypes.CDLL(handoff)

def fork_results():
    clean, failed, last = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    results.ForkResults(ctypes.byref(clean), ctypes.byref(failed), ctypes.byref(last))
    return clean.value, failed.value, last.value

stop = threading.Event()
errors = []

def churn(step):
    def run():
        try:
            while not stop.is_set():
                step()
        except BaseException as e:
            errors.append(repr(e)); raise
    return threading.Thread(target=run, daemon=True)

def posting():
    m = z.DataMessage(); m.setString("text", "x")
    writer.postOutputMessage(news, m)
    time.sleep(0.001)

def reading():
    reader.waitForNewMessage(20)
    forker.waitForNewMessage(0)
    record = reader.currentTriggerSpec
    if record is not None:
        record.getRetrieveSpec(0)

def apis():
    # Records of APIs made in Python, reached by address and by name, of
    # trigger records made in Python, and the space's turns.
    own = [z.MyrAPI(space) for _ in range(20)]
    for a in own:
        a.waitForNewMessage(0)
    z.MyrAPI.fromPython(int(reader.this))
    space.getCrankAPI("FcReaderCrank")
    records = [z.TriggerSpec() for _ in range(20)]
    space.getID()
    del own, records
    gc.collect(0)

threads = [churn(posting), churn(reading), churn(apis), churn(apis)]
for t in threads: t.start()
time.sleep(0.2)
# One input at a time, each once the crank's run for the one before has
# ended (an input that comes during a run joins that run, which forks once);
# one that found the crank still running is sent again after a while.
end = time.monotonic() + 240
sent, done, since = 0, 0, time.monotonic()
while done < forks:
    assert time.monotonic() < end, ("forks did not end", fork_results())
    if (done >= sent and not forker.isRunning()) or time.monotonic() - since > 5:
        assert writer.postOutputMessage(go, z.DataMessage()) == 1
        sent, since = sent + 1, time.monotonic()
    time.sleep(0.002)
    done = sum(fork_results()[:2])
stop.set()
for t in threads: t.join(30)
assert not any(t.is_alive() for t in threads) and not errors, errors
clean, failed, last = fork_results()
assert clean >= forks and failed == 0, ("children that did not exit cleanly", clean, failed, last)
# The parent goes on.
while reader.waitForNewMessage(0) is not None:
    pass
m = z.DataMessage(); m.setString("text", "after")
assert writer.postOutputMessage(news, m) == 1
got = reader.waitForNewMessage(10000)
assert got is not None and got.getString("text") == "after"
assert space.shutdown()
print("done")
"""


# (Not in the sanitizer's build: its allocator takes no fork handlers, so a
# child forked while a Python thread allocates may wait for good at its
# first allocation; some of the kit's own fork tests are left out there too.)
@pytest.mark.skipif(bool(os.environ.get("ZULTA_SANITIZED")),
                    reason="the sanitizer's allocator is not held across a fork")
def test_fork_from_a_native_crank_while_python_threads_use_the_binding(tmp_path):
    with running_node(PORT, CRANK_FORK_SETUP, tmp_path):
        proc = run_python(CRANK_FORK, timeout=400, args=(PORT, HANDOFF, 150))
    assert proc.returncode == 0 and "done" in proc.stdout, (
        f"ended with {proc.returncode}\n{proc.stdout}\n{proc.stderr}\n{(tmp_path / 'node.out').read_text()}")
