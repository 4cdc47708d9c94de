"""A space's signal wait from Python lets other Python threads run, and a
reset or deletion of the space ends it (None) before the space's signals go;
a space call that waits for a reset's turn looks at its arguments again once
it has the turn (another thread may have handed the message over, the reset
may have unloaded the crank's library, or the space may have been deleted).

No node is needed: the space is not connected, and its reset waits for the
signal wait's slice under way, which gives the other threads the time to
line up behind it. Each case is a fresh interpreter, so that a crash or a
hang fails the case rather than the session."""
import signal

import pytest

from conftest import HANDOFF, assert_clean_exit, interrupt_wait, run_python

PRELUDE = """
import gc, os, sys, threading, time
import zulta3debug as z

def sleeping(thread):
    # The thread sleeps in its call (twice in a row, a moment apart): True;
    # False when the call ended first.
    end = time.monotonic() + 30
    while True:
        if not thread.is_alive():
            return False
        with open("/proc/self/task/%d/stat" % thread.native_id) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "S":
                time.sleep(0.005)
                with open("/proc/self/task/%d/stat" % thread.native_id) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "S":
                        return True
        assert time.monotonic() < end, "the thread never slept in its call"
        time.sleep(0.001)

def in_thread(call):
    # Runs call on a daemon thread; returns it once it sleeps in the call,
    # and a list that gets the result or the exception.
    got = []
    def run():
        try:
            got.append(call())
        except Exception as e:
            got.append(e)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    sleeping(t)
    return t, got

sig = z.MyrType(); sig.fromString("9.9")

def msg(text):
    m = z.DataMessage()
    m.setString("k", text)
    return m
"""


def test_space_signal_wait_lets_threads_run_and_takes_what_comes():
    assert_clean_exit(run_python(PRELUDE + """
space = z.MyrSpace("sw", True, 0, False)
# (Asked for any signal newer than 1: one stored between two slices of the
# wait is found by the next.)
w, got = in_thread(lambda: space.waitForSignal(sig, 30000, 1))
# This thread runs meanwhile (it would not, with the wait holding the lock).
spun, end = 0, time.monotonic() + 0.2
while time.monotonic() < end:
    spun += 1
assert spun > 1000, spun
space.emitSignal(sig, msg("first"))   # no node: not sent on, but stored
w.join(30)
assert not w.is_alive() and got[0].getString("k") == "first" and got[0].this.own()
# The last signal newer than the time given comes at once; none newer: None
# once the time is up.
assert space.waitForSignal(sig, 30000, 1).getString("k") == "first"
began = time.monotonic()
assert space.waitForSignal(sig, 250, got[0].getCreatedTime()) is None
assert time.monotonic() - began >= 0.24
# Wrong values are refused by name, before any wait.
for args, error, word in (((None, 10), TypeError, "null reference"), ((sig, -1), OverflowError, ""),
                          ((sig, 2**32), OverflowError, ""), ((sig, 10, 2**64), OverflowError, ""),
                          ((sig, 10, -1), OverflowError, ""), (("9.9", 10), TypeError, "MyrType"),
                          ((sig,), TypeError, "")):
    try:
        space.waitForSignal(*args)
    except error as e:
        assert word in str(e), (args, str(e))
    else:
        raise AssertionError(args)
# A message handed over already is refused as the signal, saying why.
m = msg("x"); z.MyrAPI(None).postOutputMessage("x", m)
try:
    z.MyrSpace("sw", True, 0, False).emitSignal(sig, m)
except ValueError as e:
    assert "handed over" in str(e), str(e)
else:
    raise AssertionError("a message handed over was emitted")
print("done")
""", timeout=120))



# A signal stored while a wait given no time of the last signal received is
# between two of its slices (taking the interpreter lock back) is taken by
# the next slice, not lost. This thread keeps the lock (a switch interval
# longer than the test) past the end of the wait's first slice, so that the
# wait is held between two slices when the signal is emitted.
def test_space_signal_wait_takes_a_signal_emitted_between_two_slices():
    assert_clean_exit(run_python(PRELUDE + """
space = z.MyrSpace("gap", True, 0, False)
sys.setswitchinterval(1000)
w, got = in_thread(lambda: space.waitForSignal(sig, 10000))
end = time.monotonic() + 0.5   # (the slice is 100 ms)
while time.monotonic() < end:
    pass
space.emitSignal(sig, msg("between"))
w.join(30)
assert not w.is_alive() and got[0] is not None and got[0].getString("k") == "between", got
print("done")
""", timeout=120))


# A thread looping signal waits while another resets the space again and
# again: each reset ends within a slice or so of the wait, every wait ends.
def test_resets_beside_a_looping_signal_wait_end():
    assert_clean_exit(run_python(PRELUDE + """
space = z.MyrSpace("sw", True, 0, False)
stop, waits, results = threading.Event(), [0], set()
def loop():
    while not stop.is_set():
        results.add(space.waitForSignal(sig, 60000))
        waits[0] += 1
l = threading.Thread(target=loop, daemon=True)
l.start()
sleeping(l)
took = []
for _ in range(20):
    began = time.monotonic()
    space.reset()
    took.append(time.monotonic() - began)
# (A wait the loop began after the last reset is ended by one more.)
stop.set()
end = time.monotonic() + 30
while l.is_alive():
    assert time.monotonic() < end, "a signal wait went on after the resets"
    space.reset()
    l.join(0.05)
assert results == {None} and waits[0] >= 1, (results, waits)
took.sort()
assert took[len(took) // 2] < 2, took
print("done")
""", timeout=180))


# A space call held back by a reset under way (the reset waits for a signal
# wait's slice) while another thread hands its argument over, or the reset
# itself empties it: the call refuses it once it has the turn. Each case:
# the argument made, the call, what happens meanwhile, the error and a word
# of its text. The reset waits for what is left of the slice only: a round
# whose reset ended before the call was held back is not counted, and the
# rounds go on until three were.
HELD_BACK = {
    "a message posted, handed over meanwhile":
        ("m = msg('x')", "space.postMessage(m)", "z.MyrAPI(None).postOutputMessage('x', m)",
         ValueError, "handed over"),
    "a message sent as a request, handed over meanwhile":
        ("m = msg('x')", "space.query(m, 10)", "z.MyrAPI(None).postOutputMessage('x', m)",
         ValueError, "handed over"),
    "a signal emitted, handed over meanwhile":
        ("m = msg('x')", "space.emitSignal(sig, m)", "z.MyrAPI(None).emitSignal('x', m)",
         ValueError, "handed over"),
    "a reply, handed over meanwhile":
        ("m = msg('x')", "space.queryReply(1, z.QUERY_SUCCESS, m)", "z.MessageIndex().addMessage(m)",
         ValueError, "handed over"),
    "a signal emitted, its proxy giving the message up meanwhile":
        ("m = msg('x')", "space.emitSignal(sig, m)", "m.thisown = False",
         RuntimeError, "thisown"),
    "a log entry, handed over meanwhile":
        ("e = z.LogEntry()", "space.logEntry(e)", "z.MyrSpace('other', True, 0, False).logEntry(e)",
         ValueError, "handed over"),
    "a crank whose library the reset unloads":
        ("c = space.loadCrankFromLibrary('HandToPython', handoff); assert c is not None",
         "space.registerCrankCallback('Crank', c)", "pass", ValueError, "unloaded"),
    "any call on a space deleted meanwhile":
        ("pass", "space.getID()", "pass", ValueError, "deleted"),
    "a reset of a space deleted meanwhile":
        ("pass", "space.reset()", "pass", ValueError, "deleted"),
    "a connection check of a space deleted meanwhile":
        ("pass", "space.isConnected()", "pass", ValueError, "deleted"),
    "a second deletion of a space deleted meanwhile":
        ("pass", "z._zulta3debug.delete_MyrSpace(space)", "pass", ValueError, "deleted"),
}


@pytest.mark.parametrize("case", sorted(HELD_BACK))
def test_space_call_held_back_by_a_reset_looks_at_its_arguments_again(case):
    made, call, meanwhile, error, word = HELD_BACK[case]
    end = "z._zulta3debug.delete_MyrSpace(space)" if "deleted" in case else "space.reset()"
    proc = run_python(PRELUDE + f"""
handoff = sys.argv[1]
held, rounds, kept = 0, 0, []
while held < 3:
    rounds += 1
    assert rounds <= 200, "the reset never held a call back"
    space = z.MyrSpace("held", True, 0, False)
    {made}
    waiter, waited = in_thread(lambda: space.waitForSignal(sig, 60000))
    resetter, _ = in_thread(lambda: {end})
    caller, got = in_thread(lambda: {call})
    {meanwhile}
    for t in (waiter, resetter, caller):
        t.join(30)
        assert not t.is_alive(), "a call never ended"
    assert waited == [None], waited
    if isinstance(got[0], Exception):
        assert isinstance(got[0], {error.__name__}) and {word!r} in str(got[0]), repr(got[0])
        held += 1
    kept.append(space)   # (a deleted space's proxy is never used again)
print("done", held, "of", rounds)
""", timeout=300, args=(HANDOFF,))
    assert_clean_exit(proc)


# The program ends (sys.exit, Ctrl-C) while daemon threads are inside a
# space's signal wait, a reset waiting for that wait, and a call waiting for
# the reset's turn: it ends with its own status, at once.
ENDS = {"exit": 3, "sigint": -signal.SIGINT}


@pytest.mark.parametrize("how", sorted(ENDS))
def test_program_ends_with_threads_in_a_signal_wait_a_reset_and_a_turn(how):
    code = PRELUDE + """
space = z.MyrSpace("end", True, 0, False)
in_thread(lambda: space.waitForSignal(sig, 60000))
in_thread(lambda: space.waitForSignal(sig, 60000, 5))
in_thread(space.reset)
in_thread(lambda: space.postMessage(msg("x")))
print("WAITING", flush=True)
if sys.argv[1] == "exit":
    sys.exit(3)
time.sleep(60)
"""
    if how == "exit":
        proc = run_python(code, timeout=60, args=("exit",))
        assert proc.returncode == 3 and "WAITING" in proc.stdout, (proc.returncode, proc.stdout, proc.stderr)
    else:
        out, returncode, took = interrupt_wait(code, "sigint", 30)
        assert returncode == -signal.SIGINT or "KeyboardInterrupt" in out, (returncode, out)
        assert took < 10, f"{took:.2f} s"
