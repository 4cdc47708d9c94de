"""Requests between two programs through a node: a Python asker sends a
request with MyrSpace.query and gets the code and the reply back; the
answering program takes it on the crank named after the component with
"ComponentCrank" appended and answers with queryReply. A request to a
component whose program has no such crank fails at once."""
import subprocess
import sys
import textwrap

import pytest

from conftest import CONNECTED_SPACE, HANDOFF, port_of_run, read_until, running_node

PORT = port_of_run(47172)

SETUP = """<node id="1">
  <component name="Service" crank="ServiceComponentCrank" space="Answering" />
  <component name="Other" crank="OtherCrank" space="Answering" />
  <component name="Asker" crank="AskerCrank" space="Asking" />
</node>
"""

# The answering program: answers every request that reaches "Service" with
# its question in capitals, until its standard input closes.
ANSWERER = CONNECTED_SPACE + """
import sys
import threading
import zulta3debug as z

port, handoff = int(sys.argv[1]), sys.argv[2]
space = connected_space("Answering", port, handoff, ("ServiceComponentCrank", "OtherCrank"))
api = space.getCrankAPI("ServiceComponentCrank")
done = threading.Event()


def answer():
    while not done.is_set():
        q = api.waitForNewMessage(100)
        if q is None:
            continue
        reply = z.DataMessage()
        reply.setString("answer", q.getString("question").upper())
        print("ANSWERED", api.queryReply(q.getReference(), z.QUERY_SUCCESS, reply), flush=True)


worker = threading.Thread(target=answer)
worker.start()
print("READY", flush=True)
sys.stdin.read()
done.set()
worker.join()
space.shutdown()
"""

ASKER = """
import sys
import time
import zulta3debug as z

port = int(sys.argv[1])
space = z.MyrSpace("Asking", True, 0, False)
end = time.monotonic() + 30
while not space.connect(port, False, None):
    assert time.monotonic() < end, "no node"
    time.sleep(0.1)
q = z.DataMessage()
q.setTo(space.getComponentID("Service"))
q.setString("question", "how far")
code, reply = space.query(q, 20000)
print("SERVICE", code, reply.getString("answer") if reply else None, q.getReference() != 0)
q = z.DataMessage()
q.setTo(space.getComponentID("Other"))
code, reply = space.query(q, 60000)
print("OTHER", code, reply)
space.shutdown()
"""


@pytest.fixture
def node(tmp_path):
    with running_node(PORT, SETUP, tmp_path):
        yield tmp_path


def test_python_asker_gets_the_code_and_the_reply(node):
    answerer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(ANSWERER), str(PORT), HANDOFF],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
    try:
        read_until(answerer, "READY")
        asker = subprocess.run([sys.executable, "-c", textwrap.dedent(ASKER), str(PORT)],
                               capture_output=True, text=True, timeout=180)
        answerer.stdin.close()
        out = answerer.stdout.read()
        assert answerer.wait(60) == 0, out
    finally:
        if answerer.poll() is None:
            answerer.kill()
            answerer.wait()
    log = (node / "node.out").read_text()
    assert asker.returncode == 0, f"{asker.stdout}\n{asker.stderr}\n{log}"
    lines = [l for l in asker.stdout.splitlines() if l.startswith(("SERVICE", "OTHER"))]
    assert lines[0] == "SERVICE 6 HOW FAR True", asker.stdout
    # No crank of the name the request needs: the answering program says so,
    # and the asker learns it at once, not at the end of its minute.
    assert lines[1] == "OTHER 1 None", asker.stdout
    assert "Unknown Component Crank for 'OtherComponentCrank'" in out, out
    assert "ANSWERED True" in out, out


@pytest.mark.parametrize("timeout, error", [(2.5, TypeError), ("100", TypeError), (-1, OverflowError),
                                            (2 ** 32, OverflowError)])
def test_a_time_out_that_is_not_whole_milliseconds_is_refused_by_its_name(timeout, error):
    import zulta3debug as z
    space = z.MyrSpace("q", True, 0, False)
    with pytest.raises(error) as refused:
        space.query(z.DataMessage(), timeout)
    text = str(refused.value)
    assert "argument 2 (timeout)" in text and "milliseconds" in text, text
    # A whole number still goes through (no node here: QUERY_FAILED).
    assert space.query(z.DataMessage(), 10) == [z.QUERY_FAILED, None]


def test_retrieve_gives_its_code_and_messages():
    # A retrieve gives [code, messages] (a list the program owns); the form
    # given a retrieve record takes the record over, and refuses one its
    # proxy does not own. Wrong values are refused by name, and nothing is
    # asked of a space the API does not have.
    from conftest import assert_clean_exit, run_python
    assert_clean_exit(run_python("""
import zulta3debug as z
api = z.MyrAPI(None)
assert api.retrieve("hist") == [z.QUERY_FAILED, []]
assert api.retrieve("hist", 5, 1000, 10) == [z.QUERY_FAILED, []]
assert api.retrieveTimeParam("hist", 1) == [z.QUERY_FAILED, []]
assert api.retrieveIntegerParam("hist", 3, 4) == [z.QUERY_FAILED, []]
record = z.RetrieveSpec()
assert api.retrieve(record, 10) == [z.QUERY_FAILED, []]
for use in (lambda: record.source, lambda: api.retrieve(record, 10)):
    try:
        use()
    except ValueError as e:
        assert "handed over" in str(e), str(e)
    else:
        raise AssertionError("a record taken over was used again")
record = z.RetrieveSpec()
record.thisown = False
try:
    api.retrieve(record, 10)
except RuntimeError as e:
    assert "not owned" in str(e), str(e)
else:
    raise AssertionError("a record the proxy does not own was taken over")
assert api.retrieve(None) == [z.QUERY_FAILED, []]   # (None: no name, no record)
# (A count out of range fits none of the overloads: the generator's
# TypeError, which lists them.)
for args in ((1,), ("hist", -1), ("hist", 2**64), ("hist", 1, 2, 3, 4, 5), (z.RetrieveSpec(), -1),
             (z.RetrieveSpec(), "x")):
    try:
        api.retrieve(*args)
    except (TypeError, OverflowError):
        pass
    else:
        raise AssertionError(args)
print("done")
""", timeout=60))
