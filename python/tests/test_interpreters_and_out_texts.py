"""The module in subinterpreters, and the calls that hand back texts through
string references.  Each case runs in its own interpreter: a crash or a hang
there fails the case."""
import pytest

from conftest import assert_clean_exit, run_python

# A subinterpreter (the legacy kind, sharing the main interpreter's lock)
# cannot import the module: it gets an ImportError that says why, whether
# the main interpreter imported the module before or after, and the main
# interpreter's module keeps working.
SUBINTERPRETER = """
import _testcapi
order = {order!r}
if order == "main first":
    import zulta3debug as z
    assert len(z.StringVector(["a"])) == 1
rc = _testcapi.run_in_subinterp('''
try:
    import zulta3debug as z
    v = z.StringVector(["x"])
    print("SUB imported", len(v), flush=True)
except ImportError as e:
    print("SUB ImportError:", e, flush=True)
''')
assert rc == 0, rc
import zulta3debug as z
assert list(z.StringVector(["a", "b"])) == ["a", "b"]
print("MAIN ok", flush=True)
"""


@pytest.mark.parametrize("order", ["main first", "subinterpreter first"])
def test_subinterpreter_import_is_refused(order):
    proc = run_python(SUBINTERPRETER.format(order=order), timeout=60)
    assert_clean_exit(proc)
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("SUB ImportError:"), proc.stdout
    assert "main interpreter" in lines[0] and "subinterpreter" in lines[0], lines[0]
    assert lines[1] == "MAIN ok", proc.stdout


def test_texts_handed_back_through_references():
    proc = run_python(r"""
import time
import zulta3debug as z

# Replacing: [count, the replaced text].
cases = [
    (("aXa", "a", "aa", False), [2, "aaXaa"]),
    (("aXa", "a", "aa", True), [1, "aaXa"]),
    (("aXa", "", "b", False), [0, "aXa"]),
    (("", "a", "b", False), [0, ""]),
    (("grüße", "ü", "ue", False), [1, "grueße"]),
]
for args, want in cases:
    assert z.StringSingleReplace(*args) == want, (args, z.StringSingleReplace(*args))
for bad in ((None, "a", "b", False), (b"aXa", "a", "b", False), ("aXa", "a", "b", 1)):
    try:
        z.StringSingleReplace(*bad)
    except TypeError:
        pass
    else:
        raise AssertionError(bad)

# Command line: [found, value]; nothing is found before SetCommandLine.
assert z.HasCommandLineArg("port") == [False, ""]
assert z.SetCommandLine(["/usr/bin/prog", "port=10000", "verbose", "empty="])
assert z.HasCommandLineArg("port") == [True, "10000"]
assert z.HasCommandLineArg("empty") == [True, ""]
assert z.HasCommandLineArg("verbose") == [False, ""]
assert z.HasCommandLineArg("nothere") == [False, ""]
assert z.GetCommandLineArg("port") == "10000" and z.GetCommandLinePath() == "/usr/bin/"
for bad, error in (([], ValueError), ("prog", TypeError), ([b"prog"], TypeError), (None, TypeError)):
    try:
        z.SetCommandLine(bad)
    except error:
        pass
    else:
        raise AssertionError(bad)

# A child's captured output: [read, out, err] with what is there now.
assert z.ReadProcessOutput(0x7FFFFFF0) == [False, "", ""]
pid = z.NewProcessEx("echo out; echo err >&2", None, None, None, True, False, False, 0, True)
assert pid
got, out, err = True, "", ""
end = time.monotonic() + 20
while (out, err) != ("out\n", "err\n") and time.monotonic() < end:
    got, o, e = z.ReadProcessOutput(pid)
    out += o
    err += e
    time.sleep(0.02)
assert got and (out, err) == ("out\n", "err\n"), (got, out, err)
z.ReleaseProcessCapture(pid)
assert z.ReadProcessOutput(pid) == [False, "", ""]
print("done")
""")
    assert_clean_exit(proc)
    assert "done" in proc.stdout
