#!/usr/bin/env python3
"""Runs the README, and the pages of docs/ it links, as a new user would.

The pages are read in the order the README first links them, the README
first; every page in docs/ must be linked from the README, so none is left
unchecked. Every fenced block of a page carries a comment that says what it
is:

  <!-- readme-check: run -->           commands, typed into one shell in order
  <!-- readme-check: file NAME -->     a file, saved as NAME in the shell's folder
  <!-- readme-check: setup NAME -->    a node setup: saved, then a node started on it
  <!-- readme-check: output -->        lines the run block before it prints, in order
  <!-- readme-check: usage -->         what `MyrNode --help` prints first
  <!-- readme-check: ci ... -->        a command CI runs itself (not run here)
  <!-- readme-check: text -->          a drawing or other text, shown as it is

The blocks become one bash script, run with `set -euo pipefail` in a copy of
the source tree, with a temporary HOME (the pages install into $HOME/zulta)
and the pages' ports 47260 and 47261 replaced by ports of the test pool. ZULTA_CRASH_AT is set for every command, so a node
installed with crash points would die at its start.

Two things more are held against the code: the port pool the README gives
for the tests must be the one tests/shm_port_guard.h declares, and every
loop of a run block that waits for a node's ready file is run once more
where the node is refused at once (another node holds its port): it must
end within a minute and say that the node has ended.

  readme_check.py SOURCE_DIR WORK_DIR
"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time

# The test runs' port pool, shared with the binding's tests (no bytecode is
# left in the source tree).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import port_pool  # noqa: E402

DOCS_LINK = re.compile(r"\]\((docs/[\w.-]+\.md)(?:#[^)]*)?\)")
BLOCK = re.compile(r"^<!-- readme-check: (\w+)(?: ([^>]*?))? -->\n```[^\n]*\n(.*?)^```$", re.M | re.S)
FENCE = re.compile(r"^```", re.M)
README_PORTS = (47260, 47261)
SCRIPT_TIMEOUT = 1800
EOF_MARK = "ZULTA_README_EOF"


def fail(text):
    print("readme_check: " + text)
    sys.exit(1)


def pages_of(source, readme):
    """The README and the docs/ pages it links, in the order of their first
    link; a page of docs/ that the README does not link is refused."""
    linked = list(dict.fromkeys(DOCS_LINK.findall(readme)))
    for page in linked:
        if not os.path.isfile(os.path.join(source, page)):
            fail(f"the README links {page}, which is not there")
    present = sorted("docs/" + os.path.basename(p) for p in glob.glob(os.path.join(source, "docs", "*.md")))
    unlinked = [p for p in present if p not in linked]
    if unlinked:
        fail(f"the README links no {', '.join(unlinked)}: every page of docs/ is linked, and so checked")
    return ["README.md"] + linked


def parse(page, text):
    """The annotated blocks of a page in order; every fenced block must be one."""
    blocks = [(page, m.group(1), (m.group(2) or "").strip(), m.group(3)) for m in BLOCK.finditer(text)]
    fences = len(FENCE.findall(text))
    if fences != 2 * len(blocks):
        fail(f"{page}: {fences // 2} fenced blocks, {len(blocks)} of them annotated: every block "
             "says what it is (<!-- readme-check: ... -->)")
    return blocks


def take_ports(count):
    """Ports of the shared test pool, held through their lock files."""
    first, size = port_pool.pool()
    ports, fds = [], []
    deadline = time.monotonic() + 120
    while len(ports) < count:
        for port in range(first, first + size):
            if port in ports:
                continue
            held = port_pool.try_take(port)
            if held is None:
                continue
            ports.append(port)
            fds.extend(held)
            if len(ports) == count:
                break
        else:
            if time.monotonic() > deadline:
                fail("no free test port")
            time.sleep(0.1)
    return ports, fds


POOL_TEXT = re.compile(r"ports\s+from\s+a\s+pool\s+\((\d+)\s+to\s+(\d+)\)")


def check_pool_text(readme):
    """The README gives the tests' port pool as the code has it."""
    first, size = port_pool.pool()
    said = POOL_TEXT.search(readme)
    if not said:
        fail("the README does not give the tests' port pool ('ports from a pool (FIRST to LAST)')")
    if (int(said.group(1)), int(said.group(2))) != (first, first + size - 1):
        fail(f"the README gives the tests' port pool as {said.group(1)} to {said.group(2)}; "
             f"tests/shm_port_guard.h has {first} to {first + size - 1}")


NODE_IN_BACKGROUND = re.compile(r"\bMyrNode\b.*&\s*(#.*)?$")
READY_WAIT = re.compile(r"^\s*until \[ -e \S*ready \]")
LOOP_END = re.compile(r"(^\s*|;\s*)done\b")
REFUSED_WAIT_S = 60


def ready_waits(n, body):
    """For each node a run block starts in the background: the lines from its
    start through the end of the loop that waits for its ready file."""
    lines = body.split("\n")
    waits = []
    for i, line in enumerate(lines):
        if not NODE_IN_BACKGROUND.search(line):
            continue
        j = next((j for j in range(i + 1, len(lines)) if READY_WAIT.match(lines[j])), None)
        if j is None or any(NODE_IN_BACKGROUND.search(l) for l in lines[i + 1:j]):
            fail(f"block {n}: starts MyrNode in the background without waiting for its ready file")
        k = next((k for k in range(j, len(lines)) if LOOP_END.search(lines[k])), None)
        if k is None:
            fail(f"block {n}: the wait for the ready file has no end")
        waits.append("\n".join(lines[i:k + 1]))
    return waits


def refused_wait_check(n, m, wait, prefix, outdir):
    """Script lines that run a wait for a node's ready file once more, where
    the node is refused at once (another node holds its port): the wait must
    end and say that the node has ended."""
    port = re.search(r"\bport=(\d+)", wait.split("\n")[0])
    if not port:
        fail(f"block {n}: MyrNode is started without port=")
    tag = f"{outdir}/{n}.refused{m}"
    return [f"cat > {tag}.sh <<'{EOF_MARK}'", wait + "\n" + EOF_MARK,
            "{",
            f"rm -f {tag}.blocker.ready",
            f"{prefix}/bin/MyrNode port={port.group(1)} readyfile={tag}.blocker.ready &",
            "blocker=$!",
            f"for i in $(seq 600); do [ -e {tag}.blocker.ready ] && break; sleep 0.1; done",
            f"[ -e {tag}.blocker.ready ]",
            f"timeout {REFUSED_WAIT_S} bash -euo pipefail {tag}.sh > {tag}.out 2>&1 && refused=0 || refused=$?",
            "kill $blocker && wait $blocker",
            f"}} > {tag}.blocker.out 2>&1",
            f"if [ $refused -ne 0 ] || ! grep -q 'has ended' {tag}.out; then "
            f"echo 'readme_check: block {n}: its wait for the ready file, with the node refused (its port "
            f"taken), did not end within {REFUSED_WAIT_S} s saying the node has ended (exit '$refused'):'; "
            f"cat {tag}.out; exit 1; fi"]


def remove_port_objects(port):
    for path in glob.glob(f"/dev/shm/*_{port}_*") + glob.glob(f"/dev/shm/*_{port}"):
        try:
            os.unlink(path)
        except OSError:
            pass


def script_of(blocks, prefix, ports, outdir):
    def adapt(text):
        for readme_port, port in zip(README_PORTS, ports):
            # Also within names (/dev/shm/*_47260*), never within a longer number.
            text = re.sub(rf"(?<!\d){readme_port}(?!\d)", str(port), text)
        return text

    lines = ["set -euo pipefail",
             # On a failure, what the failing block printed.
             f"trap 'rc=$?; [ $rc -eq 0 ] || {{ echo \"readme_check: block $current failed ($rc)\"; "
             f"cat \"{outdir}/${{current%% *}}.out\" 2>/dev/null; }}' EXIT",
             "current=none"]
    checks = []  # (block number, page, expected lines, whether a line may be part of one)
    last_run = None
    for n, (page, kind, arg, body) in enumerate(blocks):
        body = adapt(body)
        where = f"'{n} ({page})'"
        if kind == "run":
            last_run = n
            lines += [f"current={where}", f"echo '>>> README block {n} ({page})'", "{", body, f"}} > {outdir}/{n}.out 2>&1",
                      f"cat {outdir}/{n}.out"]
            # Each wait for a node's ready file ends also when the node does.
            for m, wait in enumerate(ready_waits(n, body)):
                lines += refused_wait_check(n, m, wait, prefix, outdir)
        elif kind in ("file", "setup"):
            if not arg or "/" in arg:
                fail(f"block {n}: a file block names its file")
            if EOF_MARK in body:
                fail(f"block {n}: holds the end mark")
            lines += [f"cat > {arg} <<'{EOF_MARK}'", body + EOF_MARK]
            if kind == "setup":
                # The node takes the setup and comes up.
                lines += [f"current={where}", "{",
                          f"rm -f {arg}.ready",
                          f"{prefix}/bin/MyrNode port={ports[0]} setup={arg} readyfile={arg}.ready &",
                          "check_node=$!",
                          "for i in $(seq 600); do [ -e " + arg + ".ready ] && break; sleep 0.1; done",
                          f"[ -e {arg}.ready ]",
                          "kill $check_node && wait $check_node",
                          f"}} > {outdir}/{n}.out 2>&1"]
        elif kind == "output":
            if last_run is None:
                fail(f"block {n}: output without a run block before it")
            checks.append((last_run, page, [l for l in body.split("\n") if l.strip()], False))
        elif kind == "usage":
            lines += [f"current={where}", f"{prefix}/bin/MyrNode --help > {outdir}/{n}.out 2>&1"]
            checks.append((n, page, [l for l in body.split("\n") if l.strip()], True))
        elif kind in ("ci", "text"):
            pass
        else:
            fail(f"block {n}: unknown kind '{kind}'")
    return "\n".join(lines) + "\n", checks


def check_output(outdir, checks):
    for n, page, expected, within in checks:
        with open(os.path.join(outdir, f"{n}.out"), errors="replace") as f:
            got = f.read().split("\n")
        rest = iter(got)
        for line in expected:
            if not any((line.strip() in g) if within else g.rstrip() == line.rstrip() for g in rest):
                fail(f"block {n} ({page}) did not print '{line}' (in order); it printed:\n" + "\n".join(got))


def end_group(proc):
    # The script runs in a session of its own: whatever it left running ends
    # with it.  Never a pid <= 1.
    if proc.pid > 1:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def main():
    if len(sys.argv) != 3:
        fail("usage: readme_check.py SOURCE_DIR WORK_DIR")
    source, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with open(os.path.join(source, "README.md")) as f:
        readme = f.read()
    check_pool_text(readme)
    blocks = []
    for page in pages_of(source, readme):
        with open(os.path.join(source, page)) as f:
            blocks += parse(page, f.read())

    shutil.rmtree(work, ignore_errors=True)
    repo, home, outdir = (os.path.join(work, d) for d in ("repo", "home", "out"))
    prefix = os.path.join(home, "zulta")  # the pages' $HOME/zulta
    for d in (home, outdir):
        os.makedirs(d)
    # The source tree as a fresh clone has it: no build folders.
    shutil.copytree(source, repo, symlinks=True,
                    ignore=lambda d, names: [n for n in names if d == source and
                                             (n.startswith("build") or n == ".git")])

    ports, _locks = take_ports(len(README_PORTS))
    script, checks = script_of(blocks, prefix, ports, outdir)
    with open(os.path.join(work, "readme.sh"), "w") as f:
        f.write(script)

    env = dict(os.environ, HOME=home, ZULTA_CRASH_AT="shared-object-ready")
    env.pop("PYTHONPATH", None)
    env.pop("PKG_CONFIG_PATH", None)
    for p in ports:
        remove_port_objects(p)
    proc = subprocess.Popen(["bash", os.path.join(work, "readme.sh")], cwd=repo, env=env,
                            start_new_session=True)
    try:
        rc = proc.wait(timeout=SCRIPT_TIMEOUT)
    except subprocess.TimeoutExpired:
        rc = None
    end_group(proc)
    for p in ports:
        remove_port_objects(p)
    if rc is None:
        fail(f"the README's commands did not end within {SCRIPT_TIMEOUT} s")
    if rc != 0:
        fail(f"the README's commands failed ({rc})")
    check_output(outdir, checks)
    shutil.rmtree(work, ignore_errors=True)
    print(f"readme_check: {len(blocks)} blocks of the README and its pages ran as printed")


if __name__ == "__main__":
    main()
