"""A Python program that uses the kit ends when it ends, and a signal ends a
wait: each case runs in its own interpreter with a time limit, so that a
hang or a crash fails the case."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import (CONNECTED_SPACE, HANDOFF, assert_clean_exit, interrupt_wait, main_thread_sleeping,
                      port_of_run, read_until, run_python, running_node)

PORT = port_of_run(47172)

SETUP = """<node id="1">
  <component name="Waiter" crank="PyWaiter" space="PyExit">
    <trigger name="in" type="121.1" />
  </component>
  <component name="GroupSink" crank="PyGroupSink" space="PyGroup">
    <trigger name="A" type="121.2" /><trigger name="B" type="121.3" />
    <group name="G"><member name="A" /><member name="B" /></group>
  </component>
</node>
"""


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("exitnode")
    with running_node(PORT, SETUP, tmp):
        yield tmp


# A host whose program ends while its space still runs: the space's pool
# has grown past the threads that sit on the queues (started with 2, it
# grows to 7 while fewer than 5 wait: 6 sit on the three queues' seats and
# one stands by; with the main, registry, manager and space threads, 11),
# and what keeps the space alive differs by case.
HOST = CONNECTED_SPACE + """
import os
import sys
import threading
import time
import zulta3debug as z

port, handoff, case = int(sys.argv[1]), sys.argv[2], sys.argv[3]
space = connected_space("PyExit_" + case, port, handoff, ("PyWaiter",))
api = space.getCrankAPI("PyWaiter")
end = time.monotonic() + 30
while len(os.listdir("/proc/self/task")) < 11:
    assert time.monotonic() < end, "the pool did not grow"
    time.sleep(0.05)
if case == "disowned":
    space.thisown = False
elif case in ("daemon_wait", "daemon_wait_forever"):
    ms = 30000 if case == "daemon_wait" else 0xFFFFFFFF
    waiting = threading.Event()

    def wait():
        waiting.set()
        api.waitForNewMessage(ms)

    threading.Thread(target=wait, daemon=True).start()
    waiting.wait()
    time.sleep(0.3)
print("ENDING", flush=True)
if case == "uncaught":
    space.thisown = False
    raise RuntimeError("uncaught at the end")
"""

EXIT_CASES = {
    # case: exit code
    "disowned": 0,  # space.thisown = False: never deleted
    "daemon_wait": 0,  # a daemon thread waits 30 s for a message
    "daemon_wait_forever": 0,  # ... or for ever
    "uncaught": 1,  # the program ends by an uncaught exception
    "global": 0,  # a global space, never shut down
}


@pytest.mark.parametrize("case", sorted(EXIT_CASES))
def test_program_ends_with_its_space_alive(node, case):
    host = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOST), str(PORT), HANDOFF, case],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        lines = read_until(host, "ENDING")
        ending = time.monotonic()
        try:
            rest, _ = host.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            host.kill()
            rest, _ = host.communicate()
            pytest.fail(f"still running 60 s after its end:\n{''.join(lines)}{rest}")
        took = time.monotonic() - ending
        output = "".join(lines) + rest
        assert host.returncode == EXIT_CASES[case], output
        # Every thread of the space ended (none had to be left running) ...
        assert "didn't terminate" not in output, output
        # ... and the end took a few seconds at most.
        assert took < 10, f"{took:.1f} s\n{output}"
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()


# ---------------------------------------------------------------------------
# Ctrl-C in a wait.  The waits of an API without a space block on its input
# queue, a space's signal wait on its signal; SIGINT arrives once the child
# sleeps in the wait.
WAITER = """
import sys
import time
import zulta3debug as z

api = z.MyrAPI(None)
call = sys.argv[1]
print("WAITING", flush=True)
began = time.monotonic()
try:
    result = eval(call)
    print("RETURNED", result, flush=True)
except KeyboardInterrupt:
    print("INTERRUPTED %.3f" % (time.monotonic() - began), flush=True)
"""

INTERRUPTED_WAITS = [
    "api.waitForNewMessage(30000)",
    "api.waitForNewMessage(0xFFFFFFFF)",
    "api.waitForNewMessage(30000, 'in')",
    "api.waitForNewMessageGroup(30000)",
    "z.MyrSpace('w', True, 0, False).waitForSignal(z.MyrType(), 30000)",
    "z.MyrSpace('w', True, 0, False).waitForSignal(z.MyrType(), 30000, 5)",
]


@pytest.mark.parametrize("call", INTERRUPTED_WAITS)
def test_ctrl_c_ends_a_wait(call):
    out, returncode, took = interrupt_wait(WAITER, call, 60)
    # The interpreter ends by the signal once a KeyboardInterrupt was
    # raised, even a caught one (as after time.sleep).
    assert returncode in (0, -signal.SIGINT), out
    assert out.startswith("INTERRUPTED"), out
    # Noticed within a slice of the wait (generous on a busy machine).
    assert took < 5, f"{took:.2f} s"


def test_waits_keep_their_time_and_take_what_comes():
    # A signal whose handler does not raise runs during the wait, which then
    # goes on for the rest of its time; an input that arrives ends the wait;
    # a time-out returns None after the time given.
    proc = run_python("""
import os
import signal
import threading
import time
import zulta3debug as z

api = z.MyrAPI(None)
handled = []
signal.signal(signal.SIGUSR1, lambda *a: handled.append(time.monotonic()))
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGUSR1)).start()
began = time.monotonic()
assert api.waitForNewMessage(1500) is None
ended = time.monotonic()
assert ended - began >= 1.45, ended - began
assert len(handled) == 1 and handled[0] < ended - 0.5, (handled, began, ended)

for ms in (0, 1, 150):
    began = time.monotonic()
    assert api.waitForNewMessage(ms) is None
    assert ms / 1000 - 0.01 <= time.monotonic() - began < ms / 1000 + 5

def post(text):
    m = z.DataMessage()
    m.setString("k", text)
    api.addInputTrigger(1, 2, None, m)

threading.Timer(0.3, post, args=("late",)).start()
began = time.monotonic()
got = api.waitForNewMessage(30000)
assert got is not None and got.getString("k") == "late"
assert time.monotonic() - began < 10

# An input without a trigger is no group: the group wait takes it and ends.
post("direct")
assert api.waitForNewMessageGroup(30000) == [{}, ""]
assert api.waitForNewMessage(0) is None
# A signal wait without a signal record of that name ends at once.
began = time.monotonic()
assert api.waitForSignal("none", 30000) is None
assert api.waitForSignal("none", 30000, 5) is None
assert time.monotonic() - began < 5
print("done")
""", timeout=120)
    assert_clean_exit(proc)
    assert "done" in proc.stdout


def test_group_wait_hands_back_members_that_outlive_the_next_wait(node):
    # A trigger group joins two posts; the group wait gives the members (and
    # the name), each a message of the program's own, still readable after
    # the API's next wait has freed its own members.
    proc = run_python(CONNECTED_SPACE + """
port, handoff = PORT, HANDOFF
space = connected_space("PyGroup", port, handoff, ("PyGroupSink",))
api = space.getCrankAPI("PyGroupSink")
for level, text in ((2, "first"), (3, "second")):
    t = z.MyrType()
    t.fromString("121.%d" % level)
    m = z.DataMessage()
    m.setString("k", text)
    assert api.postOutputMessage(t, m) == 1
members, name = {}, ""
end = time.monotonic() + 30
while name != "G":
    assert time.monotonic() < end, "no group"
    members, name = api.waitForNewMessageGroup(1000)
assert sorted(members) == ["A", "B"], members
api.waitForNewMessageGroup(200)  # frees the API's own members
assert members["A"].getString("k") == "first" and members["B"].getString("k") == "second"
assert members["A"].this.own() and members["B"].this.own()
space.shutdown()
print("done")
""".replace("PORT, HANDOFF", f"{PORT}, {HANDOFF!r}"), timeout=120)
    assert_clean_exit(proc)
    assert "done" in proc.stdout


# ---------------------------------------------------------------------------
# The program ends while a daemon thread is inside a reset of its space (the
# kit's part of it runs without the interpreter lock): it ends with its own
# status, by sys.exit or by Ctrl-C, whenever in the reset that comes. A
# thread that comes back to an interpreter that ends must not abort the
# process on its way out.
RESETTER = CONNECTED_SPACE + """
import os
import sys
import threading
import time
import zulta3debug as z

port, handoff, name, delay = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
space = connected_space(name, port, handoff, ("PyWaiter",))
api = space.getCrankAPI("PyWaiter")
if delay < 0:
    # The length of a reset here and now, for the delays of the cases.
    began = time.monotonic()
    space.reset()
    print("RESET %.6f" % (time.monotonic() - began), flush=True)
    sys.exit(0)
inside = threading.Event()

def reset():
    inside.set()
    space.reset()

threading.Thread(target=reset, daemon=True).start()
inside.wait()
time.sleep(delay)
print("ENDING", flush=True)
if sys.argv[5] == "exit":
    sys.exit(3)
# Waits for Ctrl-C in short sleeps, as a program meant to be interrupted
# does: a wait of threading's without a time-out is woken only by a signal
# the kernel hands to the main thread itself, not by one it hands to the
# resetting thread (a Python thread, which takes signals), and an interrupt
# that lands inside it can leave its lock half-released and raise
# RuntimeError instead.
while True:
    time.sleep(0.05)
"""

# How the program ends: its exit code.
RESET_ENDS = {"exit": 3, "sigint": -signal.SIGINT}


def run_host(code, args, interrupt_at=None, before=None):
    """Runs code with args; with interrupt_at, sends it SIGINT once it has
    printed a line starting so (and before(pid) has returned). Returns its
    exit code and output; fails when it is still running 60 s later."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        out = ""
        if interrupt_at:
            out = "".join(read_until(child, interrupt_at))
            if before:
                before(child.pid)
            assert child.pid > 0
            os.kill(child.pid, signal.SIGINT)
        try:
            rest, _ = child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail(f"still running 60 s after its end ({args}):\n{out}")
        return child.returncode, out + rest
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def run_resetter(name, delay, how):
    return run_host(RESETTER, [PORT, HANDOFF, name, "%.6f" % delay, how], "ENDING" if how == "sigint" else None)


@pytest.mark.parametrize("how", sorted(RESET_ENDS))
def test_program_ends_while_a_thread_resets(node, how):
    code, out = run_resetter(f"PyReset_{how}_measure", -1, "exit")
    assert code == 0 and "RESET" in out, out
    took = float(out.split("RESET")[1].split()[0])
    # Ends spread over the reset (and a little past it), a few of each.
    delays = [took * k / 10 for k in range(12)] * 2
    for i, delay in enumerate(delays):
        code, out = run_resetter(f"PyReset_{how}_{i}", delay, how)
        assert "terminate called" not in out, f"{delay:.4f} s of {took:.4f} s:\n{out}"
        assert code == RESET_ENDS[how], f"exit {code} at {delay:.4f} s of {took:.4f} s:\n{out}"


# ---------------------------------------------------------------------------
# A thread that comes back for the interpreter lock from the kit just before
# the interpreter ends (here while an exit function holds the lock: a long
# switch interval keeps it from being asked to let go) is let in before the
# end begins, or stays away for good: CPython never ends it by an unwind
# through the kit's frames. Once the end has begun, the program looks for
# the thread for a while; it is gone when CPython ended it.
COMES_BACK_AS_IT_ENDS = """
import atexit
import gc
import os
import sys
import threading
import time
import zulta3debug as z

api = z.MyrAPI(None)
tids = []


def wait():
    tids.append(threading.get_native_id())
    api.waitForNewMessage(60000)


threading.Thread(target=wait, daemon=True).start()


def spin(seconds, monotonic=time.monotonic):
    end = monotonic() + seconds
    while monotonic() < end:
        pass


class LooksForTheThread:
    # Collected once the end has begun (with the interpreter's last cycles).
    def __del__(self, tids=tids, exists=os.path.exists, monotonic=time.monotonic, write=os.write):
        task = "/proc/self/task/%d" % tids[0]
        end = monotonic() + 2.5
        while exists(task) and monotonic() < end:
            pass
        if not exists(task):
            write(1, b"THE THREAD WAS ENDED BY THE INTERPRETER\\n")


gc.disable()
looks = LooksForTheThread()
looks.cycle = looks
del looks
# Registered after the import: runs before the module's own exit function.
# The thread's wait slice ends meanwhile, and it waits for the lock.
atexit.register(spin, 0.5)
while not tids:
    time.sleep(0.01)
time.sleep(0.2)
sys.setswitchinterval(1.0)
sys.exit(3)
"""


def test_a_thread_back_for_the_lock_as_the_program_ends_is_not_ended_by_it():
    for run in range(3):
        code, out = run_host(COMES_BACK_AS_IT_ENDS, [])
        assert "ENDED BY THE INTERPRETER" not in out, f"run {run}:\n{out}"
        assert code == 3, f"run {run}: exit {code}\n{out}"


# ---------------------------------------------------------------------------
# Ctrl-C reaches a program whose main thread waits in a blocking Python
# primitive while its spaces run: every thread the kit started blocks the
# asynchronous signals, so the kernel hands a process-directed one to the
# program's own thread.
BLOCKED_WAIT = CONNECTED_SPACE + """
import os
import sys
import threading
import time

port, handoff, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]
spaces = [connected_space(name + "_%d" % i, port, handoff, ("PyWaiter",)) for i in range(2)]
end = time.monotonic() + 30
while len(os.listdir("/proc/self/task")) < 11:
    assert time.monotonic() < end, "the pools did not grow"
    time.sleep(0.05)
print("WAITING", flush=True)
threading.Event().wait()
"""

ASYNC_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2,
                 signal.SIGALRM, signal.SIGCHLD]


def blocked_signals(pid, tid):
    """The signals thread tid of process pid blocks (empty when it has ended)."""
    try:
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            mask = int(next(line for line in f if line.startswith("SigBlk:")).split()[1], 16)
    except (FileNotFoundError, ProcessLookupError, StopIteration):
        return set()
    return {s for s in range(1, 65) if mask >> (s - 1) & 1}


def sleeping_in_its_wait(pid, check_masks):
    end = time.monotonic() + 30
    while not main_thread_sleeping(pid):
        assert time.monotonic() < end, "the child never slept in its wait"
        time.sleep(0.02)
    if check_masks:
        # The kit's threads (all but the main thread here) block them.
        tids = [int(t) for t in os.listdir(f"/proc/{pid}/task")]
        assert len(tids) >= 12
        assert signal.SIGINT not in blocked_signals(pid, pid)
        for tid in tids:
            if tid != pid:
                left = set(ASYNC_SIGNALS) - blocked_signals(pid, tid)
                assert not left or not os.path.exists(f"/proc/{pid}/task/{tid}"), (tid, left)


def test_ctrl_c_reaches_a_main_thread_in_a_blocking_wait(node):
    for run in range(16):
        code, out = run_host(BLOCKED_WAIT, [PORT, HANDOFF, f"PyCtrlC_{run}"], "WAITING",
                             lambda pid: sleeping_in_its_wait(pid, run == 0))
        assert code == -signal.SIGINT, f"run {run}: exit {code}\n{out}"
        assert "KeyboardInterrupt" in out, out
