"""Containers returned by value belong to their handles and are deleted with
them; binary data goes in and comes back whole."""
import json
import os

import pytest

import zulta3debug as z

from conftest import assert_clean_exit, run_python

CALLS = 40_000

# Each getter returns a container of about a kilobyte or more: a copy kept
# per call would add 40 MB or more over the calls.
GETTERS = {
    "getTimeArray": "m.getTimeArray('t')",
    "getStringArray": "m.getStringArray('s')",
    "getIntArray": "m.getIntArray('a')",
    "getDoubleArray": "m.getDoubleArray('d')",
    "getFloatArray": "m.getFloatArray('d')",
    "getAttachedMessageArray": "m.getAttachedMessageArray('ma')",
    "getAsIntArray": "m.getAsIntArray('a')",
    "getAsFloatArray": "m.getAsFloatArray('d')",
    "getAsStringArray": "m.getAsStringArray('s')",
    "getTimeMap": "m.getTimeMap('tm')",
    "getStringMap": "m.getStringMap('sm')",
    "getIntMap": "m.getIntMap('im')",
    "getDoubleMap": "m.getDoubleMap('dm')",
    "getFloatMap": "m.getFloatMap('dm')",
    "getAttachedMessageMap": "m.getAttachedMessageMap('mm')",
    "getAsIntMap": "m.getAsIntMap('im')",
    "getAsFloatMap": "m.getAsFloatMap('dm')",
    "getAsStringMap": "m.getAsStringMap('sm')",
    "TextMapSplit": "z.TextMapSplit(pairs, ';', '=')",
    "TextMultiMapSplit": "z.TextMultiMapSplit(pairs, ';', '=')",
    "GetProgramTrace": "z.GetProgramTrace()",
    "MyrAPI.getCurrentPostNames": "api.getCurrentPostNames()",
    "Color.createColorsMaxDifference": "z.Color.createColorsMaxDifference(64, False)",
    "IntVector.get_allocator": "v.get_allocator()",
}

CHILD = """
import gc
import json
import zulta3debug as z

def rss_kb():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])

m = z.DataMessage()
inner = z.DataMessage()
inner.setString('payload', 'p' * 400)
for i in range(24):
    m.setTime(i, 't', 1000 + i)
    m.setInt(i, 'a', i * 7)
    m.setDouble(i, 'd', i / 3)
    m.setString(i, 's', 's%d' % i * 8)
    m.setInt('n%d' % i, 'im', i)
    m.setDouble('n%d' % i, 'dm', i / 7)
    m.setString('n%d' % i, 'sm', 'v%d' % i * 8)
    m.setTime('n%d' % i, 'tm', 5000 + i)
for i in range(4):
    m.setAttachedMessage(i, 'ma', inner)
    m.setAttachedMessage('n%d' % i, 'mm', inner)
pairs = ';'.join('key%d=value%d' % (i, i) for i in range(40))
api = z.MyrAPI(None)
v = z.IntVector()

growth = {}
for name, expr in GETTERS.items():
    fn = eval('lambda: ' + expr)
    first = fn()
    assert first.this.own() if hasattr(first, 'this') else first.own(), name
    del first
    for _ in range(2000):
        fn()
    gc.collect()
    before = rss_kb()
    for _ in range(calls):
        fn()
    gc.collect()
    growth[name] = rss_kb() - before
print('GROWTH', json.dumps(growth))
"""


def test_returned_containers_are_owned_and_freed():
    env = None
    if os.environ.get("ZULTA_SANITIZED"):
        # Freed blocks would otherwise wait in the sanitizer's quarantine.
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}
    proc = run_python(f"calls = {CALLS}\nGETTERS = {GETTERS!r}\n" + CHILD, timeout=900, env=env)
    assert_clean_exit(proc)
    # A handle without a destructor would have been reported on stdout.
    assert "memory leak" not in proc.stdout + proc.stderr
    line = [l for l in proc.stdout.splitlines() if l.startswith("GROWTH ")][-1]
    growth = json.loads(line.split(" ", 1)[1])
    assert sorted(growth) == sorted(GETTERS)
    limit_kb = 8192 if os.environ.get("ZULTA_SANITIZED") else 4096
    grown = {name: kb for name, kb in growth.items() if kb > limit_kb}
    assert not grown, f"RSS grew over {CALLS} calls (kB): {grown}"


def test_returned_container_passes_back_to_the_kit():
    m = z.DataMessage()
    inner = z.DataMessage()
    inner.setString("x", "y")
    assert m.setAttachedMessage("a", "mm", inner)
    members = m.getAttachedMessageMap("mm")
    other = z.DataMessage()
    assert other.setAttachedMessageMap("mm", members)
    del members
    assert other.getAttachedMessageCopy("a", "mm").getString("x") == "y"
    strings = z.DataMessage()
    strings.setString("k1", "sm", "v1")
    copy = z.DataMessage()
    assert copy.setStringMap("sm", strings.getStringMap("sm"))
    assert copy.getString("k1", "sm") == "v1"


BINARY = {
    "str with zero bytes": ("abc\x00def", "abc\x00def"),
    "bytes": (b"\x00\xff\x01z", "\x00\udcff\x01z"),
    "bytearray": (bytearray(b"x\x00y"), "x\x00y"),
    "memoryview": (memoryview(b"\x00\x00"), "\x00\x00"),
}


@pytest.mark.parametrize("case", sorted(BINARY))
def test_binary_data_goes_in_and_comes_back_whole(case):
    data, text = BINARY[case]
    n = len(text)
    m = z.DataMessage()
    assert m.setData("b", data, n)
    assert m.getData("b") == [text, n]
    assert m.getDataCopy("b") == [text, n]
    assert m.getData("b")[0].encode("utf-8", "surrogateescape") == bytes(
        data.encode() if isinstance(data, str) else data)
    # Array and map elements take the same data.
    assert m.setData(3, "arr", data, n) and m.getData(3, "arr") == [text, n]
    assert m.setData("e", "map", data, n) and m.getData("e", "map") == [text, n]
    # The message carries it through its buffer.
    copy = m.copy()
    assert copy.getData("b") == [text, n]
    # The terminating zero after the data may be included; no byte beyond.
    assert m.setData("z", data, n + 1)
    with pytest.raises(ValueError, match="larger than the data given"):
        m.setData("y", data, n + 2)


def test_bytes_are_data_only_where_a_size_follows():
    assert z.CRC32(b"ab\x00c", 4, -1) == z.CRC32("ab\x00c", 4, -1)
    with pytest.raises(TypeError, match="a text is expected"):
        z.DataMessage().setString("k", b"text")
    with pytest.raises(TypeError):
        z.DataMessage().setData("k", 12, 1)


def test_handing_over_a_proxy_that_does_not_own_says_what_to_do():
    proc = run_python("""
import zulta3debug as z
api = z.MyrAPI(None)
m = z.DataMessage()
m.setString('k', 'v')
m.thisown = False
try:
    api.postOutputMessage('x', m)
except RuntimeError as e:
    print('REFUSED', e)
c = m.copy()
api.postOutputMessage('x', c)
assert not c.this.own()
""")
    assert_clean_exit(proc)
    assert "REFUSED" in proc.stdout
    assert "not owned" in proc.stdout and "a copy" in proc.stdout
