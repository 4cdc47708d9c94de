"""A Python component end to end: a Python host process connects a space to
the node stand-in, registers its components' cranks and hands each component
the address of its API; the components post, receive and answer through the
node."""
import subprocess
import sys
import textwrap

import pytest

from conftest import CONNECTED_SPACE, HANDOFF, port_of_run, running_node

PORT = port_of_run(47171)

SETUP = """<node id="1">
  <component name="Asker" crank="PyAsker" space="PyHost">
    <trigger name="answer" type="120.2"><post name="ask" type="120.1" /></trigger>
  </component>
  <component name="Answerer" crank="PyAnswerer" space="PyHost">
    <parameter name="Factor" value="10" type="integer" />
    <trigger name="question" type="120.1"><post name="reply" type="120.2" /></trigger>
  </component>
</node>
"""

# The host: a space with one native crank per component that leaves the
# input to the Python component, which runs on its own thread.
HOST = CONNECTED_SPACE + """
import sys
import threading
import time
import zulta3debug as z

port, handoff, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
space = connected_space("PyHost", port, handoff, ("PyAsker", "PyAnswerer"))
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
        # The run that queued the question ends at once; outside it the
        # API still reads its own component's parameters.
        end = time.monotonic() + 20
        while api.isRunning() and time.monotonic() < end:
            time.sleep(0.001)
        assert api.hasParameter("Factor"), "no parameter Factor"
        a = z.DataMessage()
        a.setString("answer", q.getString("text").upper())
        a.setInt("round", q.getInt("round"))
        a.setInt("scaled", q.getInt("round") * api.getParameterInt("Factor"))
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
        results.append((a.getInt("round"), a.getString("answer"), a.getInt("scaled")))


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
for r, text, scaled in results:
    print("ANSWER", r, scaled, text)
print("FAILURES", failures)
"""


@pytest.fixture
def node(tmp_path):
    with running_node(PORT, SETUP, tmp_path):
        yield tmp_path


def test_python_component_posts_receives_and_answers_through_node(node):
    rounds = 5
    host = subprocess.run([sys.executable, "-c", textwrap.dedent(HOST), str(PORT), HANDOFF,
                           str(rounds)], capture_output=True, text=True, timeout=120)
    log = (node / "node.out").read_text()
    assert host.returncode == 0, f"{host.stdout}\n{host.stderr}\n{log}"
    assert "FAILURES []" in host.stdout, f"{host.stdout}\n{host.stderr}\n{log}"
    answers = [line.split(" ", 3)[1:] for line in host.stdout.splitlines()
               if line.startswith("ANSWER")]
    # The answerer read its parameter after each run had ended.
    assert answers == [[str(i), str(10 * i), ("grüße %d" % i).upper()] for i in range(rounds)]
    # The host's space greeted the node and said goodbye.
    assert "greeting from slot" in log
