"""Results the kit gives away are freed with their proxies: the process does
not grow over 100,000 such calls."""
import os

from conftest import assert_clean_exit, run_python

CALLS = 100_000


def test_rss_stays_flat_over_given_away_signals():
    env = None
    if os.environ.get("ZULTA_SANITIZED"):
        # The sanitizer keeps freed blocks in its quarantine; without it the
        # resident size shows what is still held.
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}
    proc = run_python(f"""
import gc
import zulta3debug as z

def rss_kb():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])

s = z.MyrSpace('rss', True, 0, False)
t = z.MyrType()
t.fromString('7.2')
m = z.DataMessage()
m.setString('payload', 'x' * 2000)
s.emitSignal(t, m)
for _ in range(5000):
    s.waitForSignal(t, 0, 1)
gc.collect()
before = rss_kb()
got = 0
for _ in range({CALLS}):
    if s.waitForSignal(t, 0, 1) is not None:
        got += 1
gc.collect()
after = rss_kb()
print(got, before, after)
""", timeout=600, env=env)
    assert_clean_exit(proc)
    got, before, after = (int(v) for v in proc.stdout.split()[-3:])
    assert got == CALLS
    growth_mb = (after - before) / 1024
    print(f"RSS over {CALLS} signal copies: {before} kB -> {after} kB ({growth_mb:.1f} MB)")
    # Each copy holds more than 2 kB: kept copies would add over 200 MB.
    limit = 32 if os.environ.get("ZULTA_SANITIZED") else 16
    assert growth_mb < limit
