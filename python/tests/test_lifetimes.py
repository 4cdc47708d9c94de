"""Proxies never reach memory that is gone: received messages, APIs of a
space, handed-over objects and records made in Python; what the kit hands
over to Python is freed with its proxy.

Every case runs in its own interpreter with a time limit: a crash or a hang
of that process fails the case instead of ending the run."""
import os

import pytest

from conftest import (CONNECTED_SPACE, HANDOFF, assert_clean_exit, port_of_run,
                      reader_writer_setup, run_python, running_node)

PORT = port_of_run(47391)
SANITIZED = bool(os.environ.get("ZULTA_SANITIZED"))

PRELUDE = """
import gc, sys, threading, time
import zulta3debug as z

def msg(text, size=64):
    m = z.DataMessage()
    m.setString("text", text)
    m.setString("pad", "p" * size)
    return m

def queued_api(texts, size=64):
    # An API of this program with its inputs queued as the pool queues them.
    api = z.MyrAPI(None)
    for t in texts:
        assert api.addInputTrigger(3, 4, None, msg(t, size)) in (z.CRANKAPI_IDLE, z.CRANKAPI_RUNNING)
    return api

def refused(call, *words):
    try:
        call()
    except ValueError as e:
        for w in words:
            assert w in str(e), (w, str(e))
        return str(e)
    raise AssertionError("the call was not refused")
"""

# Received messages stay readable and the program's own, whatever the API
# does with its input afterwards.
RECEIVED = {
    "a batch read after later waits":
        "api = queued_api(['m%d' % i for i in range(5)])\n"
        "batch = [api.waitForNewMessage(3000) for _ in range(5)]\n"
        "assert [b.getString('text') for b in batch] == ['m%d' % i for i in range(5)]",
    "an old message written after the next wait leaves the new one alone":
        "api = queued_api(['a', 'b'])\n"
        "old = api.waitForNewMessage(0); new = api.waitForNewMessage(0)\n"
        "old.setString('text', 'changed' * 100)\n"
        "assert new.getString('text') == 'b' and old.getString('text') == 'changed' * 100",
    "messages outlive their API":
        "api = queued_api(['x', 'y'])\n"
        "batch = [api.waitForNewMessage(0), api.waitForNewMessage(0)]\n"
        "del api; gc.collect()\n"
        "assert [b.getString('text') for b in batch] == ['x', 'y']",
    "a message read after a timed-out wait":
        "api = queued_api(['only'])\n"
        "m = api.waitForNewMessage(0); assert api.waitForNewMessage(0) is None\n"
        "assert m.getString('text') == 'only'",
    "auto-delete off: the program owns what it receives":
        "api = queued_api(['p', 'q']); assert api.setAutoDelete(False)\n"
        "a = api.waitForNewMessage(0); b = api.waitForNewMessage(0)\n"
        "assert a.this.own() and b.this.own()\n"
        "assert (a.getString('text'), b.getString('text')) == ('p', 'q')\n"
        "del api; gc.collect(); assert a.getString('text') == 'p'",
    "the API's current message read through its member":
        "api = queued_api(['c1', 'c2'])\n"
        "api.waitForNewMessage(0); cur = api.currentMsg\n"
        "api.waitForNewMessage(0)\n"
        "assert cur.getString('text') == 'c1' and api.currentMsg.getString('text') == 'c2'",
    "a received message can be posted (it is the program's)":
        "api = queued_api(['r'])\n"
        "m = api.waitForNewMessage(0); assert m.this.own()\n"
        "assert api.postOutputMessage('x', m) == z.POST_OUTOFCONTEXT\n"
        "refused(lambda: m.getString('text'), 'handed over')",
    "two threads waiting on one API":
        "api = queued_api([])\n"
        "got = []\n"
        "def reader():\n"
        "    end = time.monotonic() + 60\n"
        "    while len(got) < 400 and time.monotonic() < end:\n"
        "        m = api.waitForNewMessage(200)\n"
        "        if m is not None: got.append(m)\n"
        "ts = [threading.Thread(target=reader) for _ in range(2)]\n"
        "[t.start() for t in ts]\n"
        "for i in range(400):\n"
        "    api.addInputTrigger(3, 4, None, msg('t%d' % i))\n"
        "[t.join() for t in ts]\n"
        "assert sorted(m.getString('text') for m in got) == sorted('t%d' % i for i in range(400))",
}


@pytest.mark.parametrize("case", sorted(RECEIVED))
def test_received_message_stays_valid(case):
    assert_clean_exit(run_python(PRELUDE + RECEIVED[case] + "\nprint('done')", timeout=60))


def test_received_messages_are_freed_with_their_proxies():
    # 3,000 messages of 20 kB: each kept would add 60 MB.
    env = None
    if SANITIZED:
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}
    proc = run_python(PRELUDE + """
def rss_kb():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])

growth = []
for auto in (True, False):
    api = z.MyrAPI(None)
    api.setAutoDelete(auto)
    def batch(n):
        for i in range(n):
            api.addInputTrigger(3, 4, None, msg('m', 20000))
            m = api.waitForNewMessage(0)
            assert m is not None and m.getString('text') == 'm'
    batch(300)
    gc.collect()
    before = rss_kb()
    batch(3000)
    gc.collect()
    growth.append(rss_kb() - before)
print('GROWTH', *growth)
""", timeout=300, env=env)
    assert_clean_exit(proc)
    on, off = (int(v) for v in proc.stdout.split("GROWTH")[-1].split())
    limit = 24 * 1024 if SANITIZED else 12 * 1024
    assert on < limit and off < limit, f"RSS grew by {on} kB (auto-delete on), {off} kB (off)"


# A proxy whose object was handed over is refused wherever it is passed.
HANDED_OVER = {
    "posted again by name":
        "api.postOutputMessage('x', m)",
    "posted again by type":
        "api.postOutputMessage(t, m)",
    "emitted again":
        "api.emitSignal('s', m)",
    "attached to another message":
        "z.DataMessage().setAttachedMessage('k', m)",
    "added to a message index":
        "z.MessageIndex().addMessage(m)",
    "posted through a space":
        "z.MyrSpace('lt', True, 0, False).postMessage(m)",
    "copied (the copy takes it by reference)":
        "z.DataMessage(m)",
}


@pytest.mark.parametrize("case", sorted(HANDED_OVER))
def test_handed_over_proxy_is_refused_as_argument(case):
    assert_clean_exit(run_python(PRELUDE + f"""
api = z.MyrAPI(None)
t = z.MyrType(); t.fromString('7.1')
m = msg('gone')
api.postOutputMessage('x', m)
refused(lambda: {HANDED_OVER[case]}, 'handed over')
# None still stands for no object.
assert api.postOutputMessage('x', None) == z.POST_OUTOFCONTEXT
print('done')
""", timeout=60))


# A proxy into a kit object keeps its owner alive, or holds a copy of its own.
REACH = {
    "an API made for a space, used after the space's proxy is dropped":
        "s = z.MyrSpace('reach', True, 0, False)\n"
        "api = z.MyrAPI(s); del s; gc.collect()\n"
        "others = [z.MyrSpace('other', True, 0, False) for _ in range(4)]\n"
        "t = z.MyrType(); t.fromString('7.1')\n"
        "for _ in range(20): api.postOutputMessage(t, msg('x'))\n"
        "assert api.space.name == 'reach'\n"
        "del api; gc.collect()",
    # ...but not forever: a space and the API made for it that refer to each
    # other go together, and the space's threads end with it.
    "a space and an API made for it, each holding the other":
        "import os, weakref\n"
        "tasks = lambda: len(os.listdir('/proc/self/task'))\n"
        "before = tasks()\n"
        "s = z.MyrSpace('cycle', True, 0, False); assert s.start(2)\n"
        "api = z.MyrAPI(s); s.api = api; gone = weakref.ref(s)\n"
        "assert api.space.name == 'cycle'\n"
        "del s, api; gc.collect()\n"
        "assert gone() is None, 'the space was never collected'\n"
        "end = time.monotonic() + 30\n"
        "while tasks() > before + 1 and time.monotonic() < end: time.sleep(0.02)\n"
        "assert tasks() <= before + 1, tasks()",
    "a message's header read and written after the message is gone":
        "m = msg('first', 500); h = m.data; size = h.size\n"
        "del m; gc.collect()\n"
        "ns = [msg('other', 500) for _ in range(50)]; ttl = ns[0].data.ttl\n"
        "assert h.size == size\n"
        "h.ttl = ttl + 12345; h.size = 7\n"
        "assert all(n.data.ttl == ttl and n.getString('text') == 'other' for n in ns)\n"
        "assert all(z.DataMessage(n).getString('text') == 'other' for n in ns)",
}


@pytest.mark.parametrize("case", sorted(REACH))
def test_proxy_into_an_object_keeps_it_or_a_copy(case):
    assert_clean_exit(run_python(PRELUDE + REACH[case] + "\nprint('done')", timeout=60))


# Text arguments end at their first zero byte on the kit's side: one holding
# a zero byte is refused instead of being cut there.
ZERO_IN_TEXT = {
    "a key": "z.DataMessage().setString('a\\x00b', 'v')",
    "a text value": "z.DataMessage().setString('k', 'a\\x00b')",
    "a space's name": "z.MyrSpace('a\\x00b', True, 0, False)",
    "a trigger name of a wait": "z.MyrAPI(None).waitForNewMessage(0, 'a\\x00b')",
    "a text read as a text": "z.TextUppercase('a\\x00b')",
    "a text the kit may write into": "z.GetLocalHostname('a\\x00b', 4)",
    "a logged text": "z.MyrAPI(None).logPrint(1, 'a\\x00b')",
}


@pytest.mark.parametrize("case", sorted(ZERO_IN_TEXT))
def test_text_argument_with_a_zero_byte_is_refused(case):
    assert_clean_exit(run_python(PRELUDE + f"""
refused(lambda: {ZERO_IN_TEXT[case]}, 'zero byte')
# None stands for no text, and sized data keeps its zero bytes.
assert z.MyrSpace(None, True, 0, False).name.startswith('Unnamed_Space')
m = z.DataMessage(); assert m.setData('k', b'a\\x00b', 3)
assert list(m.getData('k')) == ['a\\x00b', 3]
print('done')
""", timeout=60))


# ---------------------------------------------------------------------------
# APIs of a space connected to a node.

SETUP = reader_writer_setup("Lt", "131.1", "131.5")

SPACE = PRELUDE + CONNECTED_SPACE + """
port, handoff, node_pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
space = connected_space("LtSpace", port, handoff, ("LtReaderCrank", "LtWriterCrank"))
reader = space.getCrankAPI("LtReaderCrank")
writer = space.getCrankAPI("LtWriterCrank")
assert reader is not None and writer is not None
news = z.MyrType(); news.fromString("131.1")

def post(text):
    assert writer.postOutputMessage(news, msg(text)) == 1

def wait_in_thread(api, ms):
    # A thread that waits on api; a wait that its API refused before it began
    # (on a slow machine) gives 'refused'.
    got, started = [], threading.Event()
    def run():
        started.set()
        try:
            got.append(api.waitForNewMessage(ms))
        except ValueError:
            got.append('refused')
    t = threading.Thread(target=run)
    t.start()
    assert started.wait(30)
    time.sleep(0.2)
    return t, got
"""


@pytest.fixture
def node(tmp_path):
    with running_node(PORT, SETUP, tmp_path) as proc:
        yield tmp_path, proc.pid


def _run_in_space(node, code, timeout):
    """Runs SPACE and then code in a fresh interpreter against the node;
    returns the process, which must have run to its end."""
    path, node_pid = node
    proc = run_python(SPACE + code + "\nprint('done')", timeout=timeout,
                      args=(PORT, HANDOFF, node_pid))
    log = (path / "node.out").read_text()
    assert proc.returncode == 0 and "done" in proc.stdout, (
        f"child ended with {proc.returncode}\n{proc.stdout}\n{proc.stderr}\n{log}")
    return proc


SPACE_CASES = {
    # An API keeps its space alive: dropping the space's proxy changes nothing.
    "an API used after its space's proxy is dropped":
        "del space; gc.collect()\n"
        "post('after'); m = reader.waitForNewMessage(10000)\n"
        "assert m.getString('text') == 'after' and reader.getInputQueueSize() == 0",
    "a space dropped while another thread waits on its API":
        "w, got = wait_in_thread(reader, 3000)\n"
        "del space; gc.collect()\n"
        "w.join(); assert got == [None]\n"
        "post('later'); assert reader.waitForNewMessage(10000).getString('text') == 'later'",
    "the space reached through its API":
        "sp = reader.space\n"
        "del space, reader, writer; gc.collect()\n"
        "assert sp.isConnected() and sp.name == 'LtSpace'",
    "an API reached by its address keeps the space alive":
        "api = z.MyrAPI.fromPython(int(reader.this))\n"
        "del space, reader; gc.collect()\n"
        "post('addr'); assert api.waitForNewMessage(10000).getString('text') == 'addr'",
    # The API's current trigger record lives until its next message wait.
    "the current trigger record read after the next wait":
        "post('a'); assert reader.waitForNewMessage(10000) is not None\n"
        "record = reader.currentTriggerSpec; assert record.name == 'news'\n"
        "post('b'); assert reader.waitForNewMessage(10000) is not None\n"
        "refused(lambda: record.name, 'next wait')\n"
        "assert reader.currentTriggerSpec.name == 'news'",
    # Read on one thread while another's waits replace it: a record read
    # before the reader's next wait is whole, or its proxy was emptied.
    "the current trigger record read while another thread waits":
        "sys.setswitchinterval(1e-5); done = threading.Event(); reads = [0]\n"
        "def wait_on():\n"
        "    while not done.is_set(): reader.waitForNewMessage(20)\n"
        "def read_on():\n"
        "    while not done.is_set():\n"
        "        record = reader.currentTriggerSpec\n"
        "        if record is None: continue\n"
        "        try: seen = (record.name, record.getSignalSpec(0).name)\n"
        "        except ValueError: continue\n"
        "        assert seen == ('news', 'tick'), seen; reads[0] += 1\n"
        "threads = [threading.Thread(target=wait_on), threading.Thread(target=read_on)]\n"
        "for t in threads: t.start()\n"
        "end = time.monotonic() + 4\n"
        "while time.monotonic() < end: post('r'); time.sleep(0.0005)\n"
        "done.set()\n"
        "for t in threads: t.join()\n"
        "assert reads[0] > 0",
    "a sub-record of the current trigger record read after the next wait":
        "post('a'); assert reader.waitForNewMessage(10000) is not None\n"
        "sig = reader.currentTriggerSpec.getSignalSpec(0); gc.collect()\n"
        "assert sig.name == 'tick'\n"
        "post('b'); assert reader.waitForNewMessage(10000) is not None\n"
        "refused(lambda: sig.name, 'next wait')",
    # A member held by value inside a sub-record lies in the record too: it
    # goes with the record, also where it is passed by value or reference.
    "a member of a sub-record of the current trigger record used after the next wait or a reset":
        "post('a'); assert reader.waitForNewMessage(10000) is not None\n"
        "t = reader.currentTriggerSpec.getSignalSpec(0).type; gc.collect()\n"
        "assert t.toString() == '131.5' and t == reader.currentTriggerSpec.getSignalSpec(0).type\n"
        "post('b'); assert reader.waitForNewMessage(10000) is not None\n"
        "refused(lambda: t.toString(), 'next wait')\n"
        "refused(lambda: space.emitSignal(t, msg('x')), 'next wait')\n"
        "refused(lambda: news == t, 'next wait')\n"
        "t = reader.currentTriggerSpec.getSignalSpec(0).type\n"
        "space.reset()\n"
        "refused(lambda: t.toString(), 'space')",
    # The API keeps the last signal a wait returned until its next one.
    "signals read after the next signal wait":
        "post('n'); assert reader.waitForNewMessage(10000) is not None\n"
        "tick = z.MyrType(); tick.fromString('131.5')\n"
        "assert space.emitSignal(tick, msg('first'))\n"
        "s1 = reader.waitForSignal('tick', 5000, 1)\n"
        "time.sleep(0.01); assert space.emitSignal(tick, msg('second'))\n"
        "s2 = reader.waitForSignal('tick', 5000, s1.getCreatedTime())\n"
        "assert s1.this.own() and s2.this.own()\n"
        "assert (s1.getString('text'), s2.getString('text')) == ('first', 'second')",
    # A reset deletes the space's APIs: their proxies refuse every use.
    "an API used after its space was reset":
        "space.reset()\n"
        "refused(lambda: reader.getInputQueueSize(), 'space')\n"
        "refused(lambda: writer.postOutputMessage(news, msg('x')), 'space')",
    "a space reset while another thread waits on its API":
        "w, got = wait_in_thread(reader, 20000)\n"
        "began = time.monotonic(); space.reset()\n"
        "w.join(); assert got in ([None], ['refused'])\n"
        "assert time.monotonic() - began < 10\n"
        "refused(lambda: reader.waitForNewMessage(0), 'space')",
    # A crank loaded from a library goes with the library: the space unloads
    # it when it is reset or deleted.
    "a crank of a library registered after its space was reset":
        "crank = space.loadCrankFromLibrary('HandToPython', handoff)\n"
        "space.reset()\n"
        "other = connected_space('LtSpace', port, handoff, ())\n"
        "refused(lambda: other.registerCrankCallback('LtReaderCrank', crank), 'unloaded')\n"
        "assert other.registerCrankCallback('LtReaderCrank', other.loadCrankFromLibrary('HandToPython', handoff))",
    "a crank of a library registered by a new space after the old one was deleted":
        "crank = space.loadCrankFromLibrary('HandToPython', handoff)\n"
        "del space, reader, writer; gc.collect()\n"
        "other = connected_space('LtSpace', port, handoff, ())\n"
        "refused(lambda: other.registerCrankCallback('LtReaderCrank', crank), 'unloaded')",
    # The reset lets other threads run while it wakes the waits on its
    # APIs: an API asked for meanwhile is refused, not handed out to outlive
    # the reset.
    "an API asked for by another thread while the space is reset":
        "w, got = wait_in_thread(reader, 20000)\n"
        "made, stop = [], threading.Event()\n"
        "def fetch():\n"
        "    while not stop.is_set():\n"
        "        try:\n"
        "            a = space.getCrankAPI('LtReaderCrank')\n"
        "        except ValueError as e:\n"
        "            assert 'reset' in str(e), str(e)\n"
        "            continue\n"
        "        if a is not None: made.append(a)\n"
        "f = threading.Thread(target=fetch); f.start()\n"
        "end = time.monotonic() + 30\n"
        "while not made: assert time.monotonic() < end; time.sleep(0.01)\n"
        "space.reset(); stop.set(); f.join(); w.join()\n"
        "for a in made: refused(lambda: a.getInputQueueSize(), 'space')",
    # The connection check resets a space whose node has gone.
    "a space found without its node while another thread waits on its API":
        "import os, signal\n"
        "w, got = wait_in_thread(reader, 30000)\n"
        "assert node_pid > 0; os.kill(node_pid, signal.SIGKILL)\n"
        "end = time.monotonic() + 30\n"
        "while space.isConnected(1500):\n"
        "    assert time.monotonic() < end, 'the node still looks alive'\n"
        "    time.sleep(0.05)\n"
        "w.join(20); assert not w.is_alive() and got in ([None], ['refused'])\n"
        "refused(lambda: reader.getInputQueueSize(), 'space')",
}


@pytest.mark.parametrize("case", sorted(SPACE_CASES))
def test_api_never_outlives_its_space(node, case):
    proc = _run_in_space(node, SPACE_CASES[case], timeout=90)
    assert "Mutex enter error" not in proc.stdout + proc.stderr


# Child code: in_use() gives the bytes of the C heap in use, after a
# collection has freed what the interpreter no longer holds.
HEAP_IN_USE = """
import ctypes, gc
class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ('arena', 'ordblks', 'smblks', 'hblks', 'hblkhd', 'usmblks', 'fsmblks',
                 'uordblks', 'fordblks', 'keepcost')]
libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def in_use():
    gc.collect()
    i = libc.mallinfo2()
    return i.uordblks + i.hblkhd
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator does not report to mallinfo2")
def test_messages_through_the_node_leave_the_heap_flat(node):
    # 40,000 messages of 1 kB posted and received by two Python threads, the
    # reader keeping the last 50: the heap in use stays where it was after
    # the first 10,000.
    code = HEAP_IN_USE + """
TOTAL = 40000
room = threading.Semaphore(200)
heap = {}
failures = []
def read():
    try:
        kept = []
        for n in range(1, TOTAL + 1):
            m = reader.waitForNewMessage(20000)
            assert m is not None, n
            assert m.getInt('i') == n - 1
            kept = kept[-49:] + [m]
            room.release()
            if n in (10000, TOTAL):
                heap[n] = in_use()
    except BaseException as e:
        failures.append(repr(e))
        for _ in range(TOTAL):
            room.release()
t = threading.Thread(target=read)
t.start()
for i in range(TOTAL):
    room.acquire()
    if failures:
        break
    m = z.DataMessage(); m.setInt('i', i); m.setString('pad', 'x' * 1000)
    assert writer.postOutputMessage(news, m) == 1
t.join()
assert not failures, failures
print('GROWTH', heap[TOTAL] - heap[10000])
space.shutdown()
"""
    proc = _run_in_space(node, code, timeout=300)
    growth = int(proc.stdout.split("GROWTH")[-1].split()[0])
    # Each message kept would hold over 1 kB: 30 MB over the 30,000.
    assert growth < 1024 * 1024, f"the heap grew by {growth} bytes over 30,000 messages"


# ---------------------------------------------------------------------------
# What the kit hands over is freed with its proxy.

LEAKS = {
    "GetLocalInterfaces": ("r = z.GetLocalInterfaces()\n"
                           "assert r[1] == len(r[0]) and all(isinstance(i, z.NetworkInterfaces) for i in r[0])",
                           2000),
    "GetLocalIPAddresses": ("r = z.GetLocalIPAddresses()\n"
                            "assert r[1] == len(r[0]) and all(isinstance(a, int) for a in r[0])", 20000),
    "GetLocalMACAddresses": ("r = z.GetLocalMACAddresses()\n"
                             "assert r[1] == len(r[0]) and all(isinstance(a, int) for a in r[0])", 50000),
    "TriggerSpec.getPostSpecs": ("ts.getPostSpecs('p'); ts.getPostSpecs(t)", 50000),
    "OpenLibrary": ("lib = z.OpenLibrary(libname); assert lib is not None", 20000),
}


# Every call whose result the caller owns (the interface's list of new
# objects), as one call each on values of some size: a 200 x 200 bitmap of
# varied pixels, a message of 2 kB with an attached one.
OWNED_SETUP = """
b = z.Bitmap(200, 200)
for i in range(0, 40000, 7):
    b.setPixel(i, i % 256, (i // 3) % 256, 7, 255)
older = z.Bitmap(200, 200)
update = b.runLengthEncode()
m = z.DataMessage(); m.setString('pad', 'x' * 2000); m.setData('blob', 'z' * 3000, 3000)
att = z.DataMessage(); att.setString('t', 'y' * 1000); m.setAttachedMessage('att', att)
space = z.MyrSpace('owned', True, 0, False)
sig = z.MyrType(); sig.fromString('7.2')
space.emitSignal(sig, m.copy())  # stored here; no node to pass it on
now = z.GetTimeNow()
"""
OWNED = {
    "DataMessage::copy": "assert m.copy() is not None",
    "DataMessage::getAttachedMessageCopy": "assert m.getAttachedMessageCopy('att') is not None",
    "DataMessage::getDataCopy": "assert m.getDataCopy('blob')[1] == 3000",
    "Bitmap::toMessage": "assert b.toMessage() is not None",
    "Bitmap::getCopy": "assert b.getCopy(z.Box(0, 0, 100, 100)) is not None",
    "Bitmap::getResizedCopy": "assert b.getResizedCopy(0.5) is not None",
    "Bitmap::runLengthEncode": "assert b.runLengthEncode() is not None",
    "Bitmap::runLengthDestructiveEncode": "assert b.runLengthDestructiveEncode() is not None",
    "Bitmap::getCompressedUpdate": "assert b.getCompressedUpdate(False) is not None",
    "Bitmap::operator-": "assert (b - older) is not None",
    "Bitmap::createResizedData": "b.createResizedData(100, 100, 1, 2, 0)",
    "BitmapUpdate::toBitmap": "assert update.toBitmap() is not None",
    "MyrSpace::waitForSignal": "assert space.waitForSignal(sig, 0, 1) is not None",
    "utils::TextSubstringCopy": "assert len(z.TextSubstringCopy('abcdefgh' * 100, 2, 500)) == 499",
    "utils::ReadAFile": "assert z.ReadAFile(libname, True)[0] is not None",
    "utils::GetFileList": "z.GetFileList('/etc', 'conf', False)",
    "utils::OpenLibrary": "assert z.OpenLibrary(libname) is not None",
    "PrintTime": "z.PrintTime(now)",
    "PrintTimeOnly": "z.PrintTimeOnly(now)",
    "PrintDate": "z.PrintDate(now)",
    "PrintTimeSortable": "z.PrintTimeSortable(now, True)",
    "PrintTimeSortableMillisec": "z.PrintTimeSortableMillisec(now, True)",
    "PrintTimeSortableMicrosec": "z.PrintTimeSortableMicrosec(now, True)",
    "PrintDateSortable": "z.PrintDateSortable(now)",
    "PrintDateSortableDelimiter": "z.PrintDateSortableDelimiter(now, '-')",
    "PrintTimeDif": "z.PrintTimeDif(1234567)",
}
# Calls of the list that a program without a node (or a recording) cannot
# make from Python, each with the reason.
OWNED_UNREACHED = {
    "Bitmap::getGrayScaleDataCopy": "its length is a reference Python cannot give",
    "Bitmap::toBitmapFileFormat": "its length is a reference Python cannot give",
    "Bitmap::DataToBitmapFileFormat": "its length is a reference Python cannot give",
    "Bitmap::DataToEncodingFormat": "its length is a reference Python cannot give",
    "Bitmap::convertBitmapFileDataRunLength": "its length is a reference Python cannot give",
    "Bitmap::differenceBitmapFileData": "its length is a reference Python cannot give",
    "Bitmap::differenceBitmapFileDataRunLength": "its length is a reference Python cannot give",
    "ImageResizeUp": "its sizes are references Python cannot give",
    "ImageResizeDown": "its sizes are references Python cannot give",
    "ImageResizeUp66": "its sizes are references Python cannot give",
    "ImageResizeDown66": "its sizes are references Python cannot give",
    "MyrAPI::getPrivateDataCopy": "needs a component of a node",
    "MyrAPI::retrieveAllSystemIDs": "needs a node",
    "MessagePlayer::waitForNextMessage": "needs a recording",
    "TimeQueue::waitForNextEvent": "needs a timer's expiry per call",
    "MessageIndex::queryMessages": "its sizes are references Python cannot give",
}


def test_every_call_handing_over_its_result_is_measured():
    here = os.path.dirname(os.path.abspath(__file__))
    listed = set()
    for name in ("zulta3debug.i", "lifetime.i"):
        with open(os.path.join(here, "..", name)) as f:
            for line in f:
                if line.startswith("%newobject tevaku::"):
                    listed.add(line.split()[1].rstrip(";")[len("tevaku::"):])
    assert listed, "no list of new objects found"
    assert not set(OWNED) & set(OWNED_UNREACHED)
    assert listed == set(OWNED) | set(OWNED_UNREACHED), (
        f"not measured: {sorted(listed - set(OWNED) - set(OWNED_UNREACHED))}, "
        f"not in the list: {sorted(set(OWNED) | set(OWNED_UNREACHED) - listed)}")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator does not report to mallinfo2")
def test_results_the_caller_owns_are_freed_with_their_proxies():
    # One child runs the whole table: each call 300 times, then 3,000 times
    # with the heap in use measured around them.
    calls = 3000
    cases = "".join(f"    {name!r}: compile({body!r}, {name!r}, 'exec'),\n" for name, body in sorted(OWNED.items()))
    proc = run_python(HEAP_IN_USE + f"""
import os
import zulta3debug as z
libname = os.environ['ZULTA_PY_HANDOFF']
{OWNED_SETUP}
CASES = {{
{cases}}}
for name, code in CASES.items():
    for _ in range(300):
        exec(code)
    before = in_use()
    for _ in range({calls}):
        exec(code)
    print('GROWTH', name, (in_use() - before) / {calls})
""", timeout=600)
    assert_clean_exit(proc)
    per_call = {}
    for line in proc.stdout.splitlines():
        if line.startswith("GROWTH "):
            _, name, value = line.split(" ")
            per_call[name] = float(value)
    assert set(per_call) == set(OWNED)
    kept = {name: v for name, v in per_call.items() if v >= 16}
    assert not kept, f"bytes kept per call: {kept}"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator does not report to mallinfo2")
@pytest.mark.parametrize("case", sorted(LEAKS))
def test_what_the_kit_hands_over_is_freed(case):
    body, calls = LEAKS[case]
    proc = run_python(HEAP_IN_USE + f"""
import os
import zulta3debug as z

ts = z.TriggerSpec()
t = z.MyrType(); t.fromString('7.1')
libname = os.environ['ZULTA_PY_HANDOFF']

def once():
{''.join('    ' + line + chr(10) for line in body.splitlines())}
for _ in range(200):
    once()
before = in_use()
for _ in range({calls}):
    once()
print('GROWTH', (in_use() - before) / {calls})
""", timeout=300)
    assert_clean_exit(proc)
    per_call = float(proc.stdout.split("GROWTH")[-1])
    assert per_call < 4, f"{case} keeps {per_call:.1f} bytes per call"


# ---------------------------------------------------------------------------
# A record made in Python has only its head: no size beyond it is taken.

RECORDS = {
    "TriggerSpec.reset": "r = z.TriggerSpec(); refused(lambda: r.reset(z.TriggerSpec.CalcSize(0, 0, 0, 5, 0)), 'size')",
    "TriggerSpec.size": "r = z.TriggerSpec(); r.reset(0)\n"
                        "def grow(): r.size = 100000\n"
                        "refused(grow, 'size')",
    "TriggerGroupSpec.reset": "r = z.TriggerGroupSpec(); refused(lambda: r.reset(z.TriggerGroupSpec.CalcSize(8)), 'size')",
    "TriggerGroupSpec.size": "r = z.TriggerGroupSpec(); r.reset(0)\n"
                             "def grow(): r.size = 100000\n"
                             "refused(grow, 'size')",
    # Giving the record up does not make its memory larger.
    "TriggerSpec.reset after thisown = False":
        "r = z.TriggerSpec(); r.thisown = False; refused(lambda: r.reset(915616), 'size')",
    "TriggerSpec.size after thisown = False":
        "r = z.TriggerSpec(); r.reset(0); r.thisown = False\n"
        "def grow(): r.size = 100000\n"
        "refused(grow, 'size')",
    "TriggerGroupSpec.reset after thisown = False":
        "r = z.TriggerGroupSpec(); r.thisown = False\n"
        "refused(lambda: r.reset(z.TriggerGroupSpec.CalcSize(8)), 'size')",
}


@pytest.mark.parametrize("case", sorted(RECORDS))
def test_record_made_in_python_refuses_sizes_beyond_its_memory(case):
    assert_clean_exit(run_python(PRELUDE + RECORDS[case] + """
# Sizes within the head are taken; no sub-record lies within them.
assert r.reset(0) and r.size > 0
head = r.size
assert r.reset(head)
r.size = head
if isinstance(r, z.TriggerSpec):
    r.postCount = 5
    assert r.getPostSpec(0) is None
else:
    r.memberCount = 8
    assert r.getMemberSpec(0) is None
print('done')
""", timeout=60))


# Reading the API's current trigger record and its sub-records again and
# again between waits costs the same each time and keeps nothing more: the
# record's proxy (and each sub-record's) is handed out again while it lives.
# Costs are the medians of batches of reads, in CPU time of the thread.
READ_COST = """
post('a'); assert reader.waitForNewMessage(10000) is not None
def rss_kb():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
def read(n):
    for _ in range(n):
        record = reader.currentTriggerSpec
        assert record.getSignalSpec(0).name == 'tick'
def cost():
    batches = []
    for _ in range(15):
        began = time.thread_time()
        read(100)
        batches.append((time.thread_time() - began) / 100)
    return sorted(batches)[7]
read(1000)
gc.collect(); rss = rss_kb()
early = cost()
read(40000 - 1000 - 1500)
late = cost()
gc.collect(); grown = rss_kb() - rss
print('read cost after 1k reads %.2f us, after 40k %.2f us, RSS %+d kB' % (early * 1e6, late * 1e6, grown))
assert late < 2 * early, (early, late)
assert SANITIZED or grown < 1024, grown
post('b'); assert reader.waitForNewMessage(10000) is not None
assert reader.currentTriggerSpec.getSignalSpec(0).name == 'tick'
"""


def test_reading_the_current_trigger_record_costs_the_same_however_often(node):
    proc = _run_in_space(node, "SANITIZED = %r\n" % SANITIZED + READ_COST, timeout=300)
    print(proc.stdout)
