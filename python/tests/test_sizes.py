"""Sizes from Python: container sizes beyond memory raise, and lengths or
buffer sizes beside a text may not exceed the text."""
import os

import pytest

import zulta3debug as z

from conftest import assert_clean_exit, run_python

BEYOND_MEMORY = {
    "IntVector(2**62)": "z.IntVector(2**62)",
    "StringVector(2**40)": "z.StringVector(2**40)",
    "FloatVector.reserve(2**62)": "z.FloatVector().reserve(2**62)",
    "IntVector.resize(2**62)": "z.IntVector().resize(2**62)",
    "StringVector.assign(2**40)": "z.StringVector().assign(2**40, 'x')",
}


@pytest.mark.parametrize("case", sorted(BEYOND_MEMORY))
def test_container_size_beyond_memory_raises(case):
    if os.environ.get("ZULTA_SANITIZED") and "2**40" in BEYOND_MEMORY[case]:
        # The sanitizer's operator new reports an allocation it cannot make
        # and ends the process instead of throwing std::bad_alloc.
        pytest.skip("allocation failure is not thrown under the address sanitizer")
    proc = run_python(f"""
import zulta3debug as z
try:
    {BEYOND_MEMORY[case]}
except (MemoryError, ValueError) as e:
    print('raised', type(e).__name__)
""")
    assert_clean_exit(proc)
    assert "raised" in proc.stdout


TOO_LONG = {
    "CRC32 length": lambda: z.CRC32("abc", 2**31, -1),
    "setData size": lambda: z.DataMessage().setData("k", "abc", 2**31),
    "setData heap-sized": lambda: z.DataMessage().setData("k", "abc", 100_000),
    "GetMimeType buffer": lambda: z.GetMimeType("", "x.docx", 1 << 20),
    "GetMimeType with flag": lambda: z.GetMimeType("", "x.docx", 1 << 20, None),
    "strcpyavail buffer": lambda: z.strcpyavail("ab", "a much longer text", 100, True),
    "Int2Ascii buffer": lambda: z.Int2Ascii(123456, "", 64, 10),
    "StringFormatInto buffer": lambda: z.StringFormatInto("", 4096, "text"),
    "WriteAFile length": lambda: z.WriteAFile("/nonexistent/x", "ab", 1 << 30),
    "setPrivateData size": lambda: z.MyrAPI(None).setPrivateData("p", "ab", 1 << 40),
    "null text with a size": lambda: z.CRC32(None, 10, -1),
    "pixel rows beyond the text": lambda: z.Bitmap.convertBitmapFileData("abc", 64, 64, 3, " " * 64, 65),
    "unmapping a text": lambda: z.CloseSharedMemorySegment("x" * 4096, 4096),
}


@pytest.mark.parametrize("case", sorted(TOO_LONG))
def test_size_beyond_the_text_is_refused(case):
    with pytest.raises((ValueError, TypeError)):
        TOO_LONG[case]()


def test_sizes_within_the_text_work():
    assert z.CRC32("abc", 3, -1) == z.CRC32("abcdef", 3, -1)
    m = z.DataMessage()
    assert m.setData("k", "abc", 3)
    # An entry's bytes end at the entry: nothing after it is read.
    assert m.getData("k") == ["abc", 3]
    assert m.getData("missing") == [None, 0]
    # The terminating zero may be included.
    assert m.setData("z", "abc", 4)
    assert m.getData("z")[1] == 4
    # A buffer the kit fills may be as large as the text given for it.
    assert z.GetMimeType(" " * 64, "x.html", 65) is True


def test_references_handed_back_as_results():
    m = z.DataMessage()
    m.setData("k", "xyz", 3)
    assert m.getDataCopy("k") == ["xyz", 3]
    ix = z.MessageIndex()
    retrieve = z.RetrieveSpec()
    block, size, count = ix.queryMessages(retrieve)
    assert count == 0


def test_calls_with_a_size_never_corrupt_memory():
    # Repeated refusals and valid calls leave the heap intact (the process
    # ends cleanly, also under the sanitizers).
    proc = run_python("""
import zulta3debug as z
for _ in range(2000):
    for call in (lambda: z.GetMimeType('', 'x.docx', 1 << 20),
                 lambda: z.DataMessage().setData('k', 'abc', 100000),
                 lambda: z.CRC32('abc', 2**31, -1)):
        try:
            call()
        except ValueError:
            pass
    z.GetMimeType(' ' * 100, 'x.docx', 101)
print('done')
""")
    assert_clean_exit(proc)


def test_out_parameters_come_back_or_are_refused():
    # References the standard conversions hand back arrive as results; those
    # Python cannot give (a null reference, a pointer to a result pointer)
    # are refused or left null, and nothing is written through them.
    proc = run_python("""
import os
import tempfile
import zulta3debug as z
d = tempfile.mkdtemp()
with open(os.path.join(d, 'a.txt'), 'w') as f:
    f.write('hello')
assert z.GetFileList(d, 'txt', False) == ['a.txt', 1]
assert z.ReadAFile(os.path.join(d, 'a.txt')) == ['hello', 5]
assert z.MessageIndex().queryMessages(z.RetrieveSpec()) == [None, 0, 0]
assert z.MyrSpace('q', True, 0, False).query(z.DataMessage(), 10) == [z.QUERY_FAILED, None]
# The group wait hands back its members and the group's name.
assert z.MyrAPI(None).waitForNewMessageGroup(0) == [{}, '']
try:
    z.ReadProcessTerminal(1, None, None)
except TypeError as e:
    assert 'null reference' in str(e)
else:
    raise AssertionError('a null reference was passed on')
print('done')
""")
    assert_clean_exit(proc)
