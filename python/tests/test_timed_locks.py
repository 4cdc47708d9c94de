"""A lock that a call waits for a bounded time and does not get in that time:
the call reads and changes nothing the lock guards and answers "nothing
done". The locks are held for the tests by the test library (through
ctypes, which lets the interpreter lock go): an API's lock by a thread of
its own, every space's pool lock by a fork that waits in its prepare step.

Each case runs in its own interpreter with a time limit."""
from conftest import CONNECTED_SPACE, HANDOFF, port_of_run, reader_writer_setup, run_python, running_node

PORT = port_of_run(47395)

SETUP = reader_writer_setup("Tl", "135.1")

PRELUDE = """
import ctypes, sys, threading, time
import zulta3debug as z
# Loaded after the module and before the first space is made: in a fork its
# prepare step then runs after the spaces' own (with their pool locks held)
# and before the module's (the log's lock is still free).
helpers = ctypes.CDLL(sys.argv[2])
helpers.HoldApiLock.argtypes = [ctypes.c_uint64]
""" + CONNECTED_SPACE + """
port, handoff = int(sys.argv[1]), sys.argv[2]
space = connected_space("TlSpace", port, handoff, ("TlReaderCrank", "TlWriterCrank"))
reader = space.getCrankAPI("TlReaderCrank")
writer = space.getCrankAPI("TlWriterCrank")
news = z.MyrType(); news.fromString("135.1")

def timed(call):
    began = time.monotonic()
    result = call()
    return result, time.monotonic() - began

def queue_one(text):
    # Posts an input for the reader and waits until it is the one queued.
    m = z.DataMessage(); m.setString("text", text)
    assert writer.postOutputMessage(news, m) == 1
    end = time.monotonic() + 30
    while reader.getInputQueueSize() != 1:
        assert time.monotonic() < end, "the input never reached the API"
        time.sleep(0.01)

def refused(call, *words):
    try:
        call()
    except ValueError as e:
        assert all(w in str(e) for w in words), str(e)
        return
    raise AssertionError("not refused")
"""

# The API's lock held elsewhere: each call waits its time (about 1 s) and
# answers "nothing done"; the continue flag takes no lock. Once the lock is
# free the API is as it was.
API_LOCK = PRELUDE + """
queue_one("queued")
assert helpers.HoldApiLock(int(reader.this))
try:
    for call, nothing in ((reader.isRunning, False), (reader.getInputQueueSize, 0),
                          (lambda: reader.setAutoDelete(False), False),
                          (lambda: reader.waitForNewMessage(0), None)):
        answer, took = timed(call)
        assert answer == nothing and took >= 0.9, (answer, took)
    for call, answer in ((reader.stop, True), (reader.shouldContinue, False)):
        got, took = timed(call)
        assert got == answer and took < 0.9, (got, took)
finally:
    helpers.ReleaseApiLock()
assert reader.getInputQueueSize() == 1
assert reader.setAutoDelete(True)
got = reader.waitForNewMessage(5000)
assert got is not None and got.getString("text") == "queued"
space.shutdown()
print("done")
"""

# A message the API keeps, read while its lock is held elsewhere: the read
# waits for the lock in turns (the kit holds an API's lock across a region
# lock's wait of up to 5 s), then has the copy; held past the bound, the read
# raises rather than reading as None.
KEPT_COPY = PRELUDE + """
m = z.DataMessage(); m.setString("text", "kept")
assert writer.postOutputMessage(news, m) == 1
got = reader.waitForNewMessage(30000)
assert got is not None and got.getString("text") == "kept"
assert helpers.HoldApiLock(int(reader.this))
letGo = threading.Timer(2.5, helpers.ReleaseApiLock)
letGo.start()
try:
    kept = reader.currentMsg
finally:
    letGo.join()
assert kept is not None and kept.getString("text") == "kept"
assert helpers.HoldApiLock(int(reader.this))
try:
    try:
        reader.currentMsg
        raise AssertionError("read as if the lock were had")
    except RuntimeError as e:
        assert "lock stayed busy" in str(e), str(e)
finally:
    helpers.ReleaseApiLock()
assert reader.currentMsg.getString("text") == "kept"
space.shutdown()
print("done")
"""

# A kept message's read that waited for the API's lock, beside a Python thread
# whose calls take that lock (holding the interpreter lock, as every call but
# the waits does): the read has the lock only while it copies, never while it
# waits for the interpreter lock, so none of those calls waits out its time.
KEPT_COPY_BESIDE = PRELUDE + """
m = z.DataMessage(); m.setString("text", "kept")
assert writer.postOutputMessage(news, m) == 1
got = reader.waitForNewMessage(30000)
assert got is not None and got.getString("text") == "kept"
# One more input stays queued: a call beside that had the lock answers 1, one
# that waited out its time answers 0.
queue_one("queued")
# The calls beside go on while the lock is held elsewhere (each waiting out
# its time then) and after it is let go: those begun before the read ended
# have the lock soon after it is let go, rather than waiting out their time
# behind a read that kept the lock while it waited for the interpreter lock.
spans, letGoAt, readEnds, done = [], [], [], threading.Event()
def beside():
    while not done.is_set():
        began = time.monotonic()
        size = reader.getInputQueueSize()
        spans.append((began, time.monotonic(), size))
def letGo():
    letGoAt.append(time.monotonic())
    helpers.ReleaseApiLock()
caller = threading.Thread(target=beside)
caller.start()
try:
    for turn in range(3):
        assert helpers.HoldApiLock(int(reader.this))
        timer = threading.Timer(1.5, letGo)
        timer.start()
        try:
            kept = reader.currentMsg
        finally:
            timer.join()
        readEnds.append(time.monotonic())
        assert kept is not None and kept.getString("text") == "kept"
        # The call under way as the read ended has ended.
        calls, end = len(spans), time.monotonic() + 30
        while len(spans) < calls + 2 and time.monotonic() < end:
            time.sleep(0.01)
finally:
    done.set()
    caller.join()
late = [round(e - max(b, at), 3) for at, readEnd in zip(letGoAt, readEnds) for b, e, size in spans
        if b < readEnd and size == 0 and e - max(b, at) > 0.7]
assert not late, late
assert any(size == 1 for _, _, size in spans), spans
space.shutdown()
print("done")
"""

# Every space's pool lock held elsewhere: the reset cannot read the space's
# APIs, so it resets nothing and returns False (after about 3 s) rather than
# deleting APIs it could not first take from the Python threads; the APIs'
# proxies still work. Once the lock is free the reset runs.
POOL_LOCK = PRELUDE + """
assert space.shutdown()
helpers.ArmForkHold()
forked = []
forker = threading.Thread(target=lambda: forked.append(helpers.ForkHeld()))
forker.start()
try:
    end = time.monotonic() + 30
    while not helpers.ForkHoldHolding():
        assert time.monotonic() < end, "the fork never held the pool locks"
        time.sleep(0.01)
    answer, took = timed(space.reset)
    assert answer is False and took >= 2.9, (answer, took)
    assert reader.getInputQueueSize() == 0 and not reader.isRunning()
finally:
    helpers.ReleaseForkHold()
    forker.join(60)
assert forked == [0], forked
assert space.reset() is True
refused(reader.getInputQueueSize, "deleted with its space")
print("done")
"""


def run_case(program, tmp_path):
    with running_node(PORT, SETUP, tmp_path):
        proc = run_python(program, timeout=180, args=(PORT, HANDOFF))
    assert proc.returncode == 0 and "done" in proc.stdout, (
        f"ended with {proc.returncode}\n{proc.stdout}\n{proc.stderr}\n{(tmp_path / 'node.out').read_text()}")


def test_calls_of_an_api_whose_lock_is_held_elsewhere_answer_nothing_done(tmp_path):
    run_case(API_LOCK, tmp_path)


def test_a_kept_message_read_while_its_apis_lock_is_held_waits_for_it_or_raises(tmp_path):
    run_case(KEPT_COPY, tmp_path)


def test_a_kept_message_read_that_waited_holds_no_lock_others_wait_for(tmp_path):
    run_case(KEPT_COPY_BESIDE, tmp_path)


def test_a_reset_that_cannot_read_the_spaces_apis_resets_nothing(tmp_path):
    run_case(POOL_LOCK, tmp_path)
