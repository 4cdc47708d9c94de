"""A space shut down or reset from Python while inputs are still queued for a
Python thread that waits on a component's API: the thread takes every one
of them before its waits end. A deletion from one thread while another's
shutdown is under way waits for that shutdown to leave the space."""
import subprocess
import sys
import textwrap

import pytest

from conftest import CONNECTED_SPACE, HANDOFF, port_of_run, running_node

PORT = port_of_run(47427)
COUNT = 300

SETUP = """<node id="1">
  <component name="Slow" crank="PySlow" space="PyDrain">
    <trigger name="in" type="125.1" />
  </component>
  <component name="Feeder" crank="PyFeeder" space="PyDrain" />
</node>
"""

# The host: the component "Slow" is a Python thread that spends 2 ms on each
# input; the host posts COUNT inputs for it, and once it is behind ends the
# space (argv[4]: "shutdown", "reset", "delete" or "fork") from the main
# thread.
HOST = CONNECTED_SPACE + """
import os
import signal
import sys
import threading
import time
import zulta3debug as z

port, handoff, count, how = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
space = connected_space("PyDrain", port, handoff, ("PySlow", "PyFeeder"))
api = space.getCrankAPI("PySlow")
address = int(api.this)
got = []
ended = False


def slow():
    a = z.MyrAPI.fromPython(address)
    while True:
        try:
            m = a.waitForNewMessage(200)
        except Exception:
            return
        if m is None:
            if ended or space.hasShutdown():
                return
            continue
        got.append(m.getInt("n"))
        time.sleep(0.002)


t = threading.Thread(target=slow)
t.start()
feeder = space.getCrankAPI("PyFeeder")
kind = z.MyrType()
kind.fromString("125.1")
accepted = 0
for n in range(count):
    m = z.DataMessage()
    m.setInt("n", n)
    accepted += feeder.postOutputMessage(kind, m)
end = time.monotonic() + 30
while len(got) < 5 and time.monotonic() < end:
    time.sleep(0.001)
if how == "reset":
    space.reset()
elif how in ("delete", "fork"):
    # Deleted while another thread's shutdown is under way in the space (it
    # is from the moment the space shows shut down): by this process, and
    # first by a child forked meanwhile (the parent's shutdown is none of
    # the child's).
    def shut():
        space.shutdown()
    s = threading.Thread(target=shut)
    s.start()
    while not space.hasShutdown():
        time.sleep(0.001)
    ended = True
    if how == "fork":
        pid = os.fork()
        if pid == 0:
            z._zulta3debug.delete_MyrSpace(space)
            os._exit(0)
        end = time.monotonic() + 60
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > end:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                raise SystemExit("the forked child's deletion did not end")
            time.sleep(0.01)
    z._zulta3debug.delete_MyrSpace(space)
    s.join()
else:
    space.shutdown()
t.join()
print("ACCEPTED", accepted, "GOT", len(got), "UNIQUE", len(set(got)))
"""


@pytest.fixture
def node(tmp_path):
    with running_node(PORT, SETUP, tmp_path):
        yield tmp_path


@pytest.mark.parametrize("how", ["shutdown", "reset", "delete", "fork"])
def test_python_waiter_takes_what_is_queued_before_its_space_ends(node, how):
    host = subprocess.run([sys.executable, "-c", textwrap.dedent(HOST), str(PORT), HANDOFF, str(COUNT), how],
                          capture_output=True, text=True, timeout=120)
    log = (node / "node.out").read_text()
    assert host.returncode == 0, f"{host.stdout}\n{host.stderr}\n{log}"
    assert f"ACCEPTED {COUNT} GOT {COUNT} UNIQUE {COUNT}" in host.stdout, f"{host.stdout}\n{host.stderr}\n{log}"
