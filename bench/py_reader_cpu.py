"""CPU time a Python component spends per message it receives through the
node.

A writer process posts messages of the given size from its component at a
steady rate; the node (MyrNode) routes them to a Python reader component in
a second process, whose thread takes each with waitForNewMessage (the host's
crank, the test handoff library, leaves every input to Python).  The rate
leaves the reader idle between messages, so that each message takes the
whole way (a pool thread wakes, queues the input on the API, the Python
thread wakes and takes it) and the figures do not depend on how many inputs
a busy machine lets pile up.  Printed per round, per message: the reader
process's CPU time (all its threads: the pool thread, the Python thread, the
space's own threads) and the CPU time of the Python thread alone; last the
median of the rounds.

    python3 bench/py_reader_cpu.py --build BUILD_DIR [--size 200] [--count 15000]
                                   [--rate 3000] [--rounds 5] [--takes-only]

--rate 0 posts as fast as the writer can: the reader then takes several
inputs per wake-up whenever they pile up, which a busy machine changes from
run to run.  --takes-only leaves the node out and times the binding's part
alone: the Python thread's CPU time per waitForNewMessage that takes an input
already queued on an API of its own (no wake-up, no node).

BUILD_DIR is a build folder with the Python module, MyrNode and the handoff
crank (build-test/ after scripts/test.sh or a build with ZULTA_TESTS=ON).
The writer also never gets more than 500 messages ahead of the reader; the
reader measures from its first message to its last.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

SETUP = """<node id="1">
  <component name="BenchReader" crank="BenchReaderCrank" space="BenchReaderSpace">
    <trigger name="in" type="141.1" />
  </component>
  <component name="BenchWriter" crank="BenchWriterCrank" space="BenchWriterSpace" />
</node>
"""

CONNECT = """
import resource, sys, time
import zulta3debug as z

def connected(name, port, handoff, crank):
    space = z.MyrSpace(name, True, 0, False)
    end = time.monotonic() + 30
    while not space.connect(port, False, None):
        assert time.monotonic() < end, "no node"
        time.sleep(0.1)
    lib = space.loadCrankFromLibrary("HandToPython", handoff)
    assert lib is not None and space.registerCrankCallback(crank, lib)
    assert space.start(2)
    return space, space.getCrankAPI(crank)
"""

READER = CONNECT + """
port, handoff, count, progress = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
space, api = connected("BenchReaderSpace", port, handoff, "BenchReaderCrank")
print("READY", flush=True)
got = 0
began = None
while got < count:
    m = api.waitForNewMessage(2000)
    if m is None:
        continue
    if began is None:
        began = (time.monotonic(), resource.getrusage(resource.RUSAGE_SELF), time.thread_time())
    got += 1
    if got % 100 == 0:
        with open(progress, "w") as f:
            f.write(str(got))
wall = time.monotonic() - began[0]
end = resource.getrusage(resource.RUSAGE_SELF)
cpu = (end.ru_utime - began[1].ru_utime) + (end.ru_stime - began[1].ru_stime)
thread = time.thread_time() - began[2]
# The first message started the clocks: count - 1 messages were measured.
print("RESULT %.3f %.3f %.1f" % (cpu / (count - 1) * 1e6, thread / (count - 1) * 1e6, (count - 1) / wall),
      flush=True)
with open(progress, "w") as f:
    f.write(str(got))
space.shutdown()
"""

WRITER = CONNECT + """
port, handoff, count, size, rate, progress = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]),
                                              int(sys.argv[4]), float(sys.argv[5]), sys.argv[6])
space, api = connected("BenchWriterSpace", port, handoff, "BenchWriterCrank")
t = z.MyrType()
t.fromString("141.1")
fill = "x" * max(0, size - 200 - 18)

def taken():
    try:
        with open(progress) as f:
            return int(f.read() or 0)
    except (OSError, ValueError):
        return 0

sent = 0
due = time.monotonic()
while sent < count:
    # At most 500 messages ahead of the reader.
    while sent - taken() >= 500:
        time.sleep(0.0005)
    if rate > 0:
        due += 1.0 / rate
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
    m = z.DataMessage()
    if fill:
        m.setData("d", fill, len(fill))
    if api.postOutputMessage(t, m) == 1:
        sent += 1
    else:
        time.sleep(0.001)
space.shutdown()
"""


TAKES = """
import sys, time
import zulta3debug as z
count, size = int(sys.argv[1]), int(sys.argv[2])
fill = "x" * max(0, size - 200 - 18)
api = z.MyrAPI(None)
spent = 0.0
taken = 0
while taken < count:
    for _ in range(100):
        m = z.DataMessage()
        if fill:
            m.setData("d", fill, len(fill))
        api.addInputTrigger(3, 4, None, m)
    began = time.thread_time()
    for _ in range(100):
        api.waitForNewMessage(1000)
    spent += time.thread_time() - began
    taken += 100
print("RESULT %.3f" % (spent / taken * 1e6))
"""


def takes_only(args, env):
    results = []
    for r in range(args.rounds):
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(TAKES), str(args.count), str(args.size)],
                             env=env, capture_output=True, text=True, check=True).stdout
        us = float([l for l in out.splitlines() if l.startswith("RESULT")][0].split()[1])
        results.append(us)
        print(f"round {r + 1}: {us:.3f} us per take", flush=True)
    print(f"median: {statistics.median(results):.3f} us per take ({args.size} B, {args.count} takes)")


def one_round(args, env, port, folder):
    progress = os.path.join(folder, "progress")
    with open(progress, "w") as f:
        f.write("0")
    reader = subprocess.Popen([sys.executable, "-c", textwrap.dedent(READER), str(port), args.handoff,
                               str(args.count), progress], stdout=subprocess.PIPE, text=True, env=env)
    writer = None
    try:
        # The kit's log shares the reader's output.
        for line in reader.stdout:
            if line.startswith("READY"):
                break
        else:
            raise SystemExit("the reader did not start")
        writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITER), str(port), args.handoff,
                                   str(args.count), str(args.size), str(args.rate), progress], env=env,
                                  stdout=subprocess.DEVNULL)
        out, _ = reader.communicate(timeout=600)
        writer.wait(60)
    finally:
        for p in (reader, writer):
            if p and p.poll() is None:
                p.kill()
                p.wait()
    line = [l for l in out.splitlines() if l.startswith("RESULT")][0]
    return tuple(float(v) for v in line.split()[1:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--size", type=int, default=200)
    parser.add_argument("--count", type=int, default=15000)
    parser.add_argument("--rate", type=float, default=3000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--takes-only", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    node_path = os.path.join(build, "MyrNode")
    args.handoff = os.path.join(build, "python", "libzulta_py_handoff.so")
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), PYTHONDONTWRITEBYTECODE="1")
    sys.path.insert(0, os.path.join(build, "python"))
    if args.takes_only:
        takes_only(args, env)
        return
    import zulta3debug as z
    # A port of the test pool, held as the tests hold theirs.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "tests"))
    from conftest import port_of_run
    args.port = port_of_run(47999)

    results = []
    with tempfile.TemporaryDirectory() as folder:
        setup = os.path.join(folder, "setup.xml")
        with open(setup, "w") as f:
            f.write(SETUP)
        for r in range(args.rounds):
            z.ClearStaleSharedSegments(args.port)
            ready = os.path.join(folder, "ready")
            if os.path.exists(ready):
                os.remove(ready)
            node = subprocess.Popen([node_path, f"port={args.port}", f"setup={setup}", f"readyfile={ready}"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            try:
                end = time.monotonic() + 30
                while not os.path.exists(ready):
                    if node.poll() is not None or time.monotonic() > end:
                        raise SystemExit("the node did not start")
                    time.sleep(0.02)
                us, thread_us, rate = one_round(args, env, args.port, folder)
            finally:
                if node.pid > 0 and node.poll() is None:
                    node.send_signal(signal.SIGTERM)
                    try:
                        node.wait(15)
                    except subprocess.TimeoutExpired:
                        node.kill()
                        node.wait()
                z.ClearStaleSharedSegments(args.port)
            results.append((us, thread_us, rate))
            print(f"round {r + 1}: {us:.2f} us CPU per message (Python thread {thread_us:.2f} us), "
                  f"{rate:.0f} messages/s", flush=True)
    print(f"median: {statistics.median(r[0] for r in results):.2f} us CPU per message (Python thread "
          f"{statistics.median(r[1] for r in results):.2f} us), {statistics.median(r[2] for r in results):.0f} "
          f"messages/s ({args.size} B, {args.count} messages)")


if __name__ == "__main__":
    main()
