"""Sweeps the module's functions, methods and data members with wrong values
and counts what each call does: crash (the interpreter ended), hang (no end
within the case's time), clean exception, returned.

Cases run in a child interpreter one after the other; a child that crashes
or hangs is replaced by a new one, which goes on with the next case.

    python3 wrong_values_sweep.py [--timeout S] [--only PREFIX] [--list-crashes]

PYTHONPATH (and LD_PRELOAD/ASAN_OPTIONS for a sanitizer build) as for the
binding's tests.  The child runs in a temporary folder of its own.  Calls
that start processes, signal them, touch shared memory or connect to a
node are left out (see SKIP)."""
import os
import re
import shutil
import select
import signal
import subprocess
import sys
import tempfile
import time

SKIP = re.compile(r"(EndProcess|SendProcessBreak|NewProcess|RunOSCommand|WaitForProcess|Terminal|"
                  r"ProcessInput|ProcessOutput|ReleaseProcessCapture|ProbeProcessWait|"
                  r"SharedMemorySegment|ClearStaleSharedSegments|Event$|SignalThread|BlockShutdownSignals|"
                  r"UnitTest|UtilsTest|^Sleep$|connect|SyncToHardwareClock|Console|"
                  r"^_|swig|thisown|this$|acquire|disown|own$)")


def child(start):
    import gc
    import math
    import zulta3debug as z

    def wrong_values():
        return [None, 0, -1, 2**31, 2**63, 2**64, math.nan, "", "x" * 4096, "a\0b",
                b"ab\xff", bytearray(b"ab\xff"), [1, 2], z.MyrType()]

    def make(cls):
        for args in ((), ("sweep",), ("sweep", True, 0, False), (0,), (0, 0)):
            try:
                return cls(*args)
            except Exception:
                pass
        return None

    cases = []
    names = sorted(n for n in dir(z) if not SKIP.search(n))
    for n in names:
        obj = getattr(z, n)
        if isinstance(obj, type) and obj.__module__ == z.__name__:
            for m in sorted(vars(obj)):
                if SKIP.search(m) and m not in ("__iter__",):
                    continue
                attr = vars(obj)[m]
                if isinstance(attr, property):
                    for i in range(len(wrong_values())):
                        def set_case(cls=obj, m=m, i=i):
                            o = make(cls)
                            if o is None:
                                raise TypeError("no object")
                            setattr(o, m, wrong_values()[i])
                            return getattr(o, m)
                        cases.append((f"{n}.{m} = v{i}", set_case))

                    def owner_gone(cls=obj, m=m):
                        o = make(cls)
                        if o is None:
                            raise TypeError("no object")
                        v = getattr(o, m)
                        del o
                        gc.collect()
                        filler = [make(cls) for _ in range(8)]
                        for p in dir(type(v)):
                            if isinstance(getattr(type(v), p, None), property):
                                getattr(v, p)
                        if hasattr(v, "toString"):
                            v.toString()
                        del filler
                        return v
                    cases.append((f"{n}.{m} after owner", owner_gone))
                elif callable(attr) and not isinstance(attr, type):
                    for i in range(len(wrong_values())):
                        for arity in range(4):
                            def call_case(cls=obj, m=m, i=i, arity=arity):
                                o = make(cls)
                                if o is None:
                                    raise TypeError("no object")
                                return getattr(o, m)(*([wrong_values()[i]] * arity))
                            cases.append((f"{n}.{m}(v{i}*{arity})", call_case))

                    def none_self(cls=obj, m=m):
                        return getattr(cls, m)(None)
                    cases.append((f"{n}.{m}(self=None)", none_self))
        elif callable(obj) and not isinstance(obj, type):
            for i in range(len(wrong_values())):
                for arity in range(5):
                    def fn_case(f=obj, i=i, arity=arity):
                        return f(*([wrong_values()[i]] * arity))
                    cases.append((f"{n}(v{i}*{arity})", fn_case))
    cvar_names = sorted(n for n in dir(z.cvar) if not n.startswith("_"))
    for n in cvar_names:
        for i in range(len(wrong_values())):
            def cvar_case(n=n, i=i):
                setattr(z.cvar, n, wrong_values()[i])
                gc.collect()
                z.LogSystem.LogSystemPrint(0, 0, 0, "after")
                return getattr(z.cvar, n)
            cases.append((f"cvar.{n} = v{i}", cvar_case))
    # Iterating while the vector grows.
    for vname, item in (("StringVector", "a"), ("IntVector", 1), ("FloatVector", 1.0)):
        def grow_case(vname=vname, item=item):
            v = getattr(z, vname)([item])
            for x in v:
                if len(v) > 5000:
                    break
                v.push_back(item)
            return v
        cases.append((f"{vname} grows in a loop", grow_case))

    out = sys.stdout
    if start < 0:
        out.write(f"N {len(cases)}\n")
        out.flush()
        return
    for i in range(start, len(cases)):
        out.write(f"B {i} {cases[i][0]}\n")
        out.flush()
        try:
            cases[i][1]()
            kind = "ret"
        except BaseException:  # noqa: B036 (a KeyboardInterrupt of a wait is a clean end too)
            kind = "exc"
        out.write(f"E {i} {kind}\n")
        out.flush()


def parent():
    timeout = 5.0
    list_crashes = "--list-crashes" in sys.argv
    if "--timeout" in sys.argv:
        timeout = float(sys.argv[sys.argv.index("--timeout") + 1])
    work = tempfile.mkdtemp(prefix="zulta-sweep-")
    env = dict(os.environ, ZULTA_SWEEP_CHILD="1")

    def spawn(start):
        return subprocess.Popen([sys.executable, os.path.abspath(__file__), str(start)], cwd=work, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                start_new_session=True)

    p = spawn(-1)
    first = p.stdout.readline().decode()
    p.wait()
    total = int(first.split()[1])
    counts = {"crash": 0, "hang": 0, "exc": 0, "ret": 0}
    bad = []
    names = {}
    start = 0
    while start < total:
        p = spawn(start)
        current = None
        buf = b""
        last = time.monotonic()
        ended = False
        while True:
            r, _, _ = select.select([p.stdout], [], [], 0.2)
            if r:
                chunk = os.read(p.stdout.fileno(), 65536)
                if not chunk:
                    ended = True
                    break
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    parts = line.decode().split(" ", 2)
                    if parts[0] == "B":
                        current = int(parts[1])
                        names[current] = parts[2]
                        last = time.monotonic()
                    elif parts[0] == "E":
                        counts[parts[2]] += 1
                        current = None
                        last = time.monotonic()
            elif current is not None and time.monotonic() - last > timeout:
                break
            elif current is None and time.monotonic() - last > 60:
                break
        if ended:
            p.wait()
            if current is None:
                break
            counts["crash"] += 1
            bad.append(("crash", current, p.returncode))
        else:
            if p.pid > 0:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            counts["hang"] += 1
            bad.append(("hang", current, None))
        start = current + 1
    shutil.rmtree(work, ignore_errors=True)
    print(f"cases {total}: crash {counts['crash']}, hang {counts['hang']}, "
          f"clean exception {counts['exc']}, returned {counts['ret']}")
    if list_crashes:
        for kind, i, rc in bad:
            print(kind, rc, names.get(i, i))


if __name__ == "__main__":
    if os.environ.get("ZULTA_SWEEP_CHILD"):
        child(int(sys.argv[1]))
    else:
        parent()
