"""Objects handed over to the kit, and objects the kit hands to Python.

Every case runs in its own interpreter: a double free or a use of a freed
object ends that process, which fails the case."""
import pytest

from conftest import assert_clean_exit, run_python

PRELUDE = """
import gc
import zulta3debug as z

def handed_over(proxy):
    # The proxy no longer owns the object and refuses further calls.
    assert not proxy.this.own()
    try:
        proxy.getType() if isinstance(proxy, z.DataMessage) else proxy.id
    except ValueError as e:
        assert "handed over" in str(e)
    else:
        raise AssertionError("a handed-over proxy still reached its object")

def collect(*names):
    for n in names:
        globals().pop(n, None)
    gc.collect()

def msg():
    m = z.DataMessage()
    m.setString("k", "v" * 64)
    return m

t = z.MyrType()
t.fromString("7.1")
"""

# Each call takes its argument over (always, or when its result says so).
TAKEN = {
    "MyrAPI.postOutputMessage by name":
        "api = z.MyrAPI(None); m = msg(); api.postOutputMessage('x', m); handed_over(m); collect('m', 'api')",
    "MyrAPI.postOutputMessage by type":
        "api = z.MyrAPI(None); m = msg(); api.postOutputMessage(t, m); handed_over(m); collect('m', 'api')",
    "MyrAPI.emitSignal":
        "api = z.MyrAPI(None); m = msg(); api.emitSignal('s', m); handed_over(m); collect('m', 'api')",
    "MyrAPI.queryReply":
        "api = z.MyrAPI(None); m = msg(); api.queryReply(1, 1, m); handed_over(m); collect('m', 'api')",
    "MyrAPI.queryCatalog":
        "api = z.MyrAPI(None); m = msg(); api.queryCatalog('q', m, 10); handed_over(m); collect('m', 'api')",
    "MyrAPI.addInputTrigger":
        "api = z.MyrAPI(None); tr = msg(); m = msg()\n"
        "assert api.addInputTrigger(3, 4, tr, m) == z.CRANKAPI_IDLE\n"
        "handed_over(tr); handed_over(m)\n"
        "got = api.waitForNewMessage(0); assert got.getString('k') == 'v' * 64\n"
        "collect('tr', 'm', 'got', 'api')",
    "MyrSpace.emitSignal":
        "s = z.MyrSpace('own', True, 0, False); m = msg(); s.emitSignal(t, m); handed_over(m)\n"
        "got = s.waitForSignal(t, 0, 1); assert got.getString('k') == 'v' * 64; collect('m', 'got', 's')",
    "MyrSpace.queryReply":
        "s = z.MyrSpace('own', True, 0, False); m = msg(); s.queryReply(1, 1, m); handed_over(m); collect('m', 's')",
    "MessageIndex.addMessage":
        "ix = z.MessageIndex(); m = msg(); assert ix.addMessage(m); handed_over(m); collect('m', 'ix')",
    "TimeQueue.addSchedule":
        "q = z.TimeQueue(); sc = z.TimeQueueSchedule(10, z.GetTimeNow(), 0); sc.id = 5\n"
        "assert q.addSchedule(sc); handed_over(sc); collect('sc', 'q')",
}


@pytest.mark.parametrize("case", sorted(TAKEN))
def test_handed_over_object_is_given_up(case):
    assert_clean_exit(run_python(PRELUDE + TAKEN[case] + "\nprint('done')"))


# A call that refuses the object leaves it with its proxy.
KEPT = {
    "TimeQueue.addSchedule of a taken id":
        "q = z.TimeQueue(); a = z.TimeQueueSchedule(10, z.GetTimeNow(), 0); a.id = 5\n"
        "b = z.TimeQueueSchedule(10, z.GetTimeNow(), 0); b.id = 5\n"
        "assert q.addSchedule(a); assert not q.addSchedule(b)\n"
        "assert b.this.own() and b.id == 5; collect('a', 'b', 'q')",
    "MyrAPI.addInputTrigger while another crank runs":
        "api = z.MyrAPI(None); assert api.addInputTrigger(3, 4, None, msg()) == z.CRANKAPI_IDLE\n"
        "m = msg(); assert api.addInputTrigger(9, 4, None, m) == z.CRANKAPI_INUSE\n"
        "assert m.this.own() and m.getString('k') == 'v' * 64; collect('m', 'api')",
    "MyrSpace.postMessage only reads":
        "s = z.MyrSpace('own', True, 0, False); m = msg(); s.postMessage(m)\n"
        "assert m.this.own() and m.getString('k') == 'v' * 64; collect('m', 's')",
}


@pytest.mark.parametrize("case", sorted(KEPT))
def test_refused_or_read_object_stays_with_proxy(case):
    assert_clean_exit(run_python(PRELUDE + KEPT[case] + "\nprint('done')"))


def test_object_not_owned_by_proxy_cannot_be_handed_over():
    # A message the proxy does not own (given up with thisown = False) is not
    # the proxy's to give away: the call refuses it instead of freeing it
    # under its owner.  A received message is the program's own copy (the
    # API keeps its current input): it can be posted, and the API's input
    # stays.
    proc = run_python(PRELUDE + """
api = z.MyrAPI(None)
assert api.addInputTrigger(3, 4, None, msg()) == z.CRANKAPI_IDLE
cur = api.waitForNewMessage(0)
assert cur.this.own()
kept = cur.copy()
kept.thisown = False
try:
    api.postOutputMessage('x', kept)
except RuntimeError as e:
    assert "not owned" in str(e)
else:
    raise AssertionError("a borrowed message was handed over")
assert kept.getString('k') == 'v' * 64
api.postOutputMessage('x', cur)
handed_over(cur)
assert api.currentMsg.getString('k') == 'v' * 64
# A copy is the caller's own and can be posted.
c = kept.copy()
api.postOutputMessage('x', c)
handed_over(c)
kept.thisown = True
collect('cur', 'c', 'kept', 'api')
print('done')
""")
    assert_clean_exit(proc)


def test_none_is_still_accepted_where_no_object_is_given():
    assert_clean_exit(run_python(PRELUDE + """
api = z.MyrAPI(None)
assert api.postOutputMessage('x', None) == z.POST_OUTOFCONTEXT
assert api.postOutputMessage('x') == z.POST_OUTOFCONTEXT
assert not z.MyrSpace('own', True, 0, False).emitSignal(t, None)
print('done')
"""))


GIVEN = {
    "MyrSpace.waitForSignal":
        "s = z.MyrSpace('own', True, 0, False); s.emitSignal(t, msg())\n"
        "got = s.waitForSignal(t, 0, 1)",
    "TimeQueue.waitForNextEvent":
        "q = z.TimeQueue(); sc = z.TimeQueueSchedule(5, z.GetTimeNow(), 0); sc.id = 2; sc.msgType = t\n"
        "assert q.addSchedule(sc)\n"
        "got = q.waitForNextEvent(5000)",
    "MessagePlayer.waitForNextMessage":
        "import tempfile\n"
        "d = tempfile.mkdtemp()\n"
        "rec = z.MessagePlayer(); assert rec.initWrite(d, 10, 1 << 20)\n"
        "assert rec.addMessage('t', msg()); assert rec.flushToDisk(); del rec\n"
        "p = z.MessagePlayer(); assert p.initRead(d, 0, False)\n"
        "got = p.waitForNextMessage(1000)",
}


@pytest.mark.parametrize("case", sorted(GIVEN))
def test_given_away_result_is_owned_by_proxy(case):
    assert_clean_exit(run_python(PRELUDE + GIVEN[case] + """
assert got is not None
assert got.this.own()
got.getType()
collect('got')
print('done')
"""))
