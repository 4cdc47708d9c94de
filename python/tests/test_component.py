"""A Python component end to end: a Python host process connects a space to
the node stand-in, registers its components' cranks and hands each component
the address of its API; the components post, receive and answer through the
node."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import zulta3debug as z
from conftest import port_of_run

PORT = port_of_run(47171)
NODE = os.environ.get("ZULTA_MYRNODE")
HANDOFF = os.environ.get("ZULTA_PY_HANDOFF")

SETUP = """<node id="1">
  <component name="Asker" crank="PyAsker" space="PyHost">
    <trigger name="answer" type="120.2"><post name="ask" type="120.1" /></trigger>
  </component>
  <component name="Answerer" crank="PyAnswerer" space="PyHost">
    <trigger name="question" type="120.1"><post name="reply" type="120.2" /></trigger>
  </component>
</node>
"""

# The host: a space with one native crank per component that leaves the
# input to the Python component, which runs on its own thread.
HOST = """
import sys
import threading
import time
import zulta3debug as z

port, handoff, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
space = z.MyrSpace("PyHost", True, 0, False)
end = time.monotonic() + 20
while not space.connect(port, False, None):
    assert time.monotonic() < end, "no node"
    time.sleep(0.1)
crank = space.loadCrankFromLibrary("HandToPython", handoff)
assert crank is not None
for name in ("PyAsker", "PyAnswerer"):
    assert space.registerCrankCallback(name, crank), name
assert space.start(2)
# What the host hands each component: its API's address as an integer.
addresses = {name: int(space.getCrankAPI(name).this) for name in ("PyAsker", "PyAnswerer")}

question = z.MyrType()
question.fromString("120.1")
results = []


def answerer(address):
    api = z.MyrAPI.fromPython(address)
    for _ in range(rounds):
        q = api.waitForNewMessage(20000)
        assert q is not None, "no question"
        assert api.getCurrentTriggerName() == "question"
        a = z.DataMessage()
        a.setString("answer", q.getString("text").upper())
        a.setInt("round", q.getInt("round"))
        # Binary data crosses the node whole and goes back as bytes.
        data, size = q.getData("bin")
        a.setData("bin", data.encode("utf-8", "surrogateescape"), size)
        assert api.postOutputMessage("reply", a) == 1


def asker(address):
    api = z.MyrAPI.fromPython(address)
    for i in range(rounds):
        q = z.DataMessage()
        q.setString("text", "grüße %d" % i)
        q.setInt("round", i)
        q.setData("bin", bytes([0, 255, i, 0]), 4)
        # The first question goes out by its type; later ones by the post
        # of the trigger that brought the last answer.
        if i == 0:
            assert api.postOutputMessage(question, q) == 1
        else:
            assert api.postOutputMessage("ask", q) == 1
        a = api.waitForNewMessage(20000)
        assert a is not None, "no answer"
        assert a.getData("bin") == ["\\x00\\udcff%c\\x00" % i, 4], a.getData("bin")
        results.append((a.getInt("round"), a.getString("answer")))


failures = []


def run(fn, address):
    try:
        fn(address)
    except BaseException as e:
        failures.append(repr(e))


threads = [threading.Thread(target=run, args=(answerer, addresses["PyAnswerer"])),
           threading.Thread(target=run, args=(asker, addresses["PyAsker"]))]
for t in threads:
    t.start()
for t in threads:
    t.join()
space.shutdown()
for r, text in results:
    print("ANSWER", r, text)
print("FAILURES", failures)
"""


@pytest.fixture
def node(tmp_path):
    if not NODE or not HANDOFF:
        pytest.fail("ZULTA_MYRNODE and ZULTA_PY_HANDOFF must name the node and the handoff crank")
    z.ClearStaleSharedSegments(PORT)
    setup = tmp_path / "setup.xml"
    setup.write_text(SETUP)
    ready = tmp_path / "node.ready"
    out = open(tmp_path / "node.out", "w")
    proc = None
    try:
        # A port whose index entry still looks alive is refused for a moment.
        for _ in range(4):
            proc = subprocess.Popen([NODE, f"port={PORT}", f"setup={setup}", f"readyfile={ready}"],
                                    stdout=out, stderr=subprocess.STDOUT)
            end = time.monotonic() + 10
            while time.monotonic() < end and proc.poll() is None and not ready.exists():
                time.sleep(0.02)
            if ready.exists():
                break
            proc.kill()
            proc.wait()
            time.sleep(0.7)
        assert ready.exists(), (tmp_path / "node.out").read_text()
        yield tmp_path
    finally:
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        out.close()
        z.ClearStaleSharedSegments(PORT)


def test_python_component_posts_receives_and_answers_through_node(node):
    rounds = 5
    host = subprocess.run([sys.executable, "-c", textwrap.dedent(HOST), str(PORT), HANDOFF,
                           str(rounds)], capture_output=True, text=True, timeout=120)
    log = (node / "node.out").read_text()
    assert host.returncode == 0, f"{host.stdout}\n{host.stderr}\n{log}"
    assert "FAILURES []" in host.stdout, f"{host.stdout}\n{host.stderr}\n{log}"
    answers = [line.split(" ", 2)[1:] for line in host.stdout.splitlines()
               if line.startswith("ANSWER")]
    assert answers == [[str(i), ("grüße %d" % i).upper()] for i in range(rounds)]
    # The host's space greeted the node and said goodbye.
    assert "greeting from process" in log
