"""Wrong uses of the module, one ordinary line each, end in a Python error
(or do what they should), never in the end of the interpreter: a table of
the kinds of misuse, one case each, every case in a fresh interpreter so
that a crash fails the case and not the run."""
import pytest

from conftest import assert_clean_exit, run_python

PRELUDE = """
import gc
import zulta3debug as z

def raises(error, call, *words):
    try:
        call()
    except error as e:
        for w in words:
            assert w in str(e), (w, str(e))
        return
    except Exception as e:
        raise AssertionError("%s instead of %s: %s" % (type(e).__name__, error.__name__, e))
    raise AssertionError("no %s" % error.__name__)
"""

CASES = {
    # The space frees the entry it takes over with free(): the proxy lets go
    # of it, and a size beyond the entry's memory is refused.
    "an object the kit takes over and frees": """
space = z.MyrSpace("PyWrongUse", True, 0, False)
for _ in range(3):
    entry = z.LogEntry()
    entry.level = 2
    assert space.logEntry(entry) is False   # not connected: freed all the same
    raises(ValueError, lambda: entry.level, 'handed over')
entry = z.LogEntry()
raises(ValueError, lambda: setattr(entry, 'size', 100), 'larger than')
assert entry.setText("text", 4) is False
del entry, space
gc.collect()
""",
    # A member held by value keeps its owner alive: it reads its own owner's
    # memory, never another object's made after the owner was collected.
    "a member proxy that outlives its owner's proxy": """
kinds = []
for _ in range(50):
    line = z.Line()
    kinds.append((line.startPoint, z.TriggerSpec().type))
    del line
gc.collect()
others = []
for _ in range(200):
    other = z.Line()
    other.startPoint.x = 7.5
    trigger = z.TriggerSpec()
    trigger.type.fromString("130.1")
    others.append((other, trigger))
for point, kind in kinds:
    assert point.x == 0.0, point.x
    assert kind.toString() == "", kind.toString()
""",
    # The index a recorder grows is a new array: an entry read from it is a
    # copy, which the growth leaves as it was read.
    "an entry of storage that its owner replaces": """
import os, shutil, tempfile
folder = tempfile.mkdtemp()
try:
    player = z.MessagePlayer()
    assert player.initWrite(os.path.join(folder, "rec"), 1, 1 << 20)
    first = player.indexData
    for i in range(20):
        m = z.DataMessage()
        m.setInt("n", i)
        assert player.addMessage("t", m)
    assert (first.serial, first.size, first.msg) == (0, 0, None)
    assert player.indexData.msg is None
    del player
    gc.collect()
finally:
    shutil.rmtree(folder)
""",
    # A record's setup replaced while a proxy of the one it had lives: that
    # proxy reads the setup it was given, not freed memory.
    "a member replaced while a proxy of it lives": """
record = z.ComponentSpec()
record.setup = z.ComponentSetup()
first = record.setup
first.componentID = 7
record.setup = None
record.setup = z.ComponentSetup()
record.setup.componentID = 8
gc.collect()
others = [z.ComponentSetup() for _ in range(100)]
assert (first.componentID, record.setup.componentID) == (7, 8)
del record
gc.collect()
assert first.componentID == 7
del first
gc.collect()
""",
    "None set to a member held by value": """
line = z.Line()
raises(TypeError, lambda: setattr(line, 'startPoint', None), 'not None')
raises(TypeError, lambda: setattr(z.TriggerSpec(), 'type', None), 'not None')
raises(TypeError, lambda: setattr(z.Bitmap(), 'updateRegion', None), 'not None')
line.startPoint = z.PointFloat(1.5, 2.5)
assert (line.startPoint.x, line.startPoint.y) == (1.5, 2.5)
""",
    # A vector iterated while it grows is read by position; None as the
    # object of a vector's method is the wrong type.
    "a vector changed while iterated, or called on None": """
for vector, item in ((z.StringVector, "a" * 40), (z.IntVector, 1), (z.FloatVector, 1.5)):
    v = vector([item])
    seen = 0
    for x in v:
        assert x == item
        seen += 1
        if len(v) < 2000:
            v.push_back(item)
    assert seen == len(v) == 2000
    for method in ("size", "front", "pop_back", "clear"):
        raises(TypeError, lambda: getattr(vector, method)(None), 'None')
""",
    "pointer arguments": """
raises(TypeError, lambda: z.MyrSpaceInputsEnded(None), 'MyrSpace')
raises(TypeError, lambda: z.MyrSpaceCountNotGuaranteed(None, 1), 'MyrSpace')
raises(TypeError, lambda: z.MyrSpaceMayLogLate(None), 'MyrSpace')
for run in (z.MyrSpaceRun, z.MyrSpacePoolRun, z.MyrSpaceContinuousRun):
    raises(TypeError, lambda: run(z.MyrType()), 'MyrSpace')
raises(ValueError, lambda: z.DataMessage(bytearray(b'ab\\xff'), 1), 'whole message')
raises(ValueError, lambda: z.DataMessage("ab"), 'whole message')
whole = z.DataMessage()
whole.setString("k", "v")
assert z.ReadAFile(None) == [None, 0]
raises(ValueError, lambda: z.MyrAPI.fromPython(1), 'no API')
raises(ValueError, lambda: z.MyrAPI.fromPython(id(whole)), 'no API')
assert z.MyrAPI.fromPython(0) is None
import ctypes
text = ctypes.create_string_buffer(b"a text of the host")
assert z.MyrAPI.fromPythonAddressOf(ctypes.addressof(text)) == "a text of the host"
for address in (1, 2**63, 2**64 - 1):
    raises(ValueError, lambda: z.MyrAPI.fromPythonAddressOf(address), 'no readable text')
assert z.MyrAPI.fromPythonAddressOf(0) is None
""",
    # Fields the kit keeps to itself are read-only and say why; the others
    # are written as before.
    "fields the kit keeps to itself": """
a = z.MyrSpace("PyWrongUseA", True, 0, False)
b = z.MyrSpace("PyWrongUseB", True, 0, False)
for field in ("myrAPIs", "manager", "libraries", "signalList", "threadPool"):
    raises(AttributeError, lambda: setattr(b, field, getattr(a, field)), 'read-only', 'space')
average = z.MovingAverage()
raises(AttributeError, lambda: setattr(average, 'binCount', 0), 'read-only', 'bins')
raises(AttributeError, lambda: setattr(average, 'entries', None), 'read-only')
assert average.getPerfJSON(1000, 2)
average.totalCount = 5
assert average.totalCount == 5
queue = z.TimeQueue()
raises(AttributeError, lambda: setattr(queue, 'timer', None), 'read-only', 'timer')
raises(AttributeError, lambda: setattr(z.MessagePlayer(), 'indexData', None), 'read-only')
raises(AttributeError, lambda: setattr(z.cvar, 'LogSystem_LogSingleton', z.LogSystem()), 'read-only')
gc.collect()
z.LogSystem.LogSystemPrint(0, 0, 0, "the log still works")
b.procID = 3
assert b.procID == 3
del a, b
gc.collect()
""",
    "a space's thread body on a space that is not connected": """
space = z.MyrSpace("PyWrongUseDispatch", True, 0, False)
assert space.threadPoolDispatch() is False
assert space.run() is False
z.MyrSpacePoolRun(space)
# The thread of a continuous component reads its space until it ends: the
# space, deleted at once, waits for it.
for comp in (0, 5):
    other = z.MyrSpace("PyWrongUseContinuous", True, 0, False)
    assert other.startContinuousComponent(comp)
    del other
    gc.collect()
""",
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_wrong_use_ends_in_a_python_error(case):
    assert_clean_exit(run_python(PRELUDE + CASES[case] + "\nprint('done')\n", timeout=120))
