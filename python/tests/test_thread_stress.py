"""Several threads at once wait, post, read the current trigger record,
check the connection, and make, reset and delete spaces of their own, with
and without the node killed underneath: no run freezes, none of them takes
one thread for another (no space counts its pool wrong or ends a thread it
did not start), and each interpreter ends.

Every run is a fresh interpreter with its own time limit, and its threads
are given a deadline to end: a frozen call fails the run instead of the
whole suite."""
import pytest

from conftest import CONNECTED_SPACE, HANDOFF, port_of_run, reader_writer_setup, run_python, running_node

PORT = port_of_run(47394)

SETUP = reader_writer_setup("Sx", "133.1", "133.5")

PROGRAM = CONNECTED_SPACE + """
import gc, os, random, signal, sys, threading, time
port, handoff, node_pid, seed, kill_node = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]),
                                            int(sys.argv[4]), sys.argv[5] == "1")
rnd = random.Random(seed)
space = connected_space("SxSpace", port, handoff, ("SxReaderCrank", "SxWriterCrank"))
reader = space.getCrankAPI("SxReaderCrank")
writer = space.getCrankAPI("SxWriterCrank")
news = z.MyrType(); news.fromString("133.1")
stop = threading.Event()
counts = {}

def count(name):
    counts[name] = counts.get(name, 0) + 1

def refused_or(call):
    # A call on an API or space that a reset or a lost node took away is
    # refused; that is an answer, not a failure.
    try:
        return call()
    except ValueError:
        count("refused")
        time.sleep(0.001)
        return None

def waits():
    while not stop.is_set():
        if refused_or(lambda: reader.waitForNewMessage(30)) is not None:
            count("taken")

def posts():
    while not stop.is_set():
        m = z.DataMessage(); m.setString("text", "x")
        refused_or(lambda: writer.postOutputMessage(news, m))
        time.sleep(0.001)

def records():
    while not stop.is_set():
        record = refused_or(lambda: reader.currentTriggerSpec)
        if record is not None:
            refused_or(lambda: record.getSignalSpec(0))
        count("read")
        time.sleep(0.0005)

def checks():
    while not stop.is_set():
        refused_or(lambda: space.isConnected(300))
        time.sleep(0.01)

def own_spaces(n):
    # Spaces of this thread, started with a pool, then reset or deleted.
    i = 0
    while not stop.is_set():
        i += 1
        s = z.MyrSpace("SxOwn%d_%d" % (n, i), True, 0, False)
        if s.connect(port, False, None):
            s.start(rnd.randint(1, 3))
            time.sleep(rnd.random() * 0.05)
        if rnd.random() < 0.5:
            s.reset()
            count("reset")
        del s
        gc.collect()
        count("deleted")

def killer():
    time.sleep(0.5 + rnd.random())
    assert node_pid > 0
    os.kill(node_pid, signal.SIGKILL)
    count("killed")

threads = [threading.Thread(target=f, daemon=True) for f in (waits, waits, posts, records, records, checks)]
threads += [threading.Thread(target=own_spaces, args=(n,), daemon=True) for n in range(3)]
if kill_node:
    threads.append(threading.Thread(target=killer, daemon=True))
for t in threads:
    t.start()
time.sleep(3)
stop.set()
end = time.monotonic() + 60
for t in threads:
    t.join(max(0.1, end - time.monotonic()))
frozen = [t.name for t in threads if t.is_alive()]
assert not frozen, "threads that never returned: %s" % frozen
# The space's own end, and its deletion, return too.
refused_or(lambda: space.shutdown())
del reader, writer, space
gc.collect()
print("counts", sorted(counts.items()))
print("done")
"""

RUNS = [(seed, kill) for seed in (1, 2, 3) for kill in (False, True)]


@pytest.mark.parametrize("seed,kill_node", RUNS, ids=["seed%d-%s" % (s, "kill" if k else "live")
                                                      for s, k in RUNS])
def test_threads_at_work_while_spaces_come_and_go(tmp_path, seed, kill_node):
    with running_node(PORT, SETUP, tmp_path) as node:
        proc = run_python(PROGRAM, timeout=240,
                          args=(PORT, HANDOFF, node.pid, seed, "1" if kill_node else "0"))
    out = proc.stdout + proc.stderr
    assert proc.returncode == 0 and "done" in proc.stdout, (
        f"ended with {proc.returncode}\n{out[-20000:]}")
    print([line for line in proc.stdout.splitlines() if line.startswith("counts")])
    # No space miscounted its pool or ended a thread it had not started.
    assert "4294967295" not in out, out[-20000:]
    assert "killed thread" not in out and "killing threads" not in out, out[-20000:]
    assert "is gone though marked running" not in out, out[-20000:]


# A reset runs its kit part without the interpreter lock. Another thread's
# call on the same space meanwhile (here the space connected again as soon
# as the reset is seen under way) waits for the reset to end rather than run
# beside it: the two never free or replace the space's parts at once.
RECONNECT_DURING_RESET = CONNECTED_SPACE + """
import sys, threading, time
port, handoff = int(sys.argv[1]), sys.argv[2]
space = connected_space("SxSpace", port, handoff, ("SxReaderCrank", "SxWriterCrank"))
for round in range(20):
    outcome = {}
    def resetter():
        outcome["reset"] = space.reset()
    def connector():
        # Calls on the space until the reset has returned (each one made
        # while the reset is under way waits for its end), then the space is
        # connected again.
        while "reset" not in outcome:
            try:
                crank = space.loadCrankFromLibrary("HandToPython", handoff)
                if crank is not None:
                    space.registerCrankCallback("SxReaderCrank", crank)
            except ValueError:
                pass  # a crank whose library the reset unloaded meanwhile
        outcome["connect"] = space.connect(port, False, None)
    threads = [threading.Thread(target=resetter), threading.Thread(target=connector)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "a call never returned"
    assert outcome.get("reset") is True, outcome
    end = time.monotonic() + 30
    connected = outcome.get("connect")
    while not connected:
        assert time.monotonic() < end, "no node"
        time.sleep(0.1)
        connected = space.connect(port, False, None)
    crank = space.loadCrankFromLibrary("HandToPython", handoff)
    assert crank is not None
    for c in ("SxReaderCrank", "SxWriterCrank"):
        assert space.registerCrankCallback(c, crank), c
    assert space.start(2)
    assert space.isConnected(5000)
space.reset()
del space
print("done")
"""


def test_a_call_on_a_space_waits_for_its_reset_under_way(tmp_path):
    with running_node(PORT, SETUP, tmp_path):
        proc = run_python(RECONNECT_DURING_RESET, timeout=400, args=(PORT, HANDOFF))
    out = proc.stdout + proc.stderr
    assert proc.returncode == 0 and "done" in proc.stdout, (
        f"ended with {proc.returncode}\n{out[-20000:]}")
    # No call found the reset's library half gone.
    assert "Could not find library function" not in out, out[-20000:]
    assert "Could not load Crank" not in out, out[-20000:]
