"""Calls the kit cannot serve raise Python's own errors: the ends of an empty
vector (whose iterator calls are left out), a zero byte in a text given as a
standard string, extra arguments to the geometry operators, a crank that is
not a native function.

Each case runs in a fresh interpreter, so that a crash fails the case
instead of ending the run."""
import pytest

from conftest import HANDOFF, assert_clean_exit, run_python

PRELUDE = """
import zulta3debug as z

def raises(error, call, *words):
    try:
        call()
    except error as e:
        for w in words:
            assert w in str(e), (w, str(e))
        return
    except Exception as e:
        raise AssertionError("%s instead of %s: %s" % (type(e).__name__, error.__name__, e))
    raise AssertionError("no %s" % error.__name__)
"""

# The ends of an empty vector: IndexError, and the vector stays empty and
# usable.
EMPTY_VECTORS = {
    f"{vector}.{end}": (vector, end, value)
    for vector, value in (("StringVector", "'s'"), ("IntVector", "7"), ("FloatVector", "1.5"))
    for end in ("front", "back", "pop_back")
}


@pytest.mark.parametrize("case", sorted(EMPTY_VECTORS))
def test_end_of_an_empty_vector_raises_index_error(case):
    vector, end, value = EMPTY_VECTORS[case]
    assert_clean_exit(run_python(PRELUDE + f"""
v = z.{vector}()
raises(IndexError, lambda: v.{end}(), 'empty')
assert len(v) == 0 and list(v) == []
v.push_back({value})
assert len(v) == 1 and v.front() == v.back() == {value}
v.pop_back()
assert len(v) == 0
raises(IndexError, lambda: v.{end}(), 'empty')
print('done')
""", timeout=60))


# The vectors have no iterator objects (they would read through a raw
# position nothing checks: past the end, into another vector, or into
# storage the vector left as it grew): the calls that give or take one are
# not there, and the vector is read, grown and shrunk by position instead.
@pytest.mark.parametrize("vector,x", [("StringVector", "'s'"), ("IntVector", "7"), ("FloatVector", "1.5")])
def test_vectors_are_reached_by_position_only(vector, x):
    assert_clean_exit(run_python(PRELUDE + f"""
x = {x}
v = z.{vector}([x, x, x])
for gone in ('begin', 'end', 'rbegin', 'rend', 'iterator', 'insert', 'erase'):
    assert not hasattr(v, gone), gone
assert not hasattr(z, 'SwigPyIterator') and not hasattr(z._zulta3debug, 'SwigPyIterator_value')
# What the iterator calls did, by position.
v[1:1] = [x, x]
del v[0]
del v[0:2]
assert list(v) == [x, x] and list(reversed(v)) == [x, x]
it = iter(v)
v.clear()
assert list(it) == [] and len(v) == 0
raises(IndexError, lambda: v[0])
print('done')
""", timeout=60))


# A zero byte in a text given as a standard string is refused where the kit
# reads the text only up to it; calls that read the string whole keep it.
ZERO_IN_STRING = {
    "a file name": "z.ReadAFileString(path + '\\x00.junk')",
    "an element name of a message": "z.DataMessage().setString('el\\x00x', 'k', 'v')",
    "an element name read": "z.DataMessage().getString('el\\x00x', 'k')",
    "a space's name set": "setattr(z.MyrSpace(None, True, 0, False), 'name', 'a\\x00b')",
}


@pytest.mark.parametrize("case", sorted(ZERO_IN_STRING))
def test_zero_byte_in_a_standard_string_is_refused(case, tmp_path):
    path = tmp_path / "x"
    path.write_text("contents")
    assert_clean_exit(run_python(PRELUDE + f"""
import sys
path = sys.argv[1]
raises(ValueError, lambda: {ZERO_IN_STRING[case]}, 'zero byte')
# The text without its zero byte is served, and the whole-string calls keep
# their zero bytes.
assert z.ReadAFileString(path) == 'contents'
assert z.base64_decode(z.base64_encode('a\\x00b')) == 'a\\x00b'
assert z.EncodeJSON('a\\x00b') == 'a\\\\u0000b'
print('done')
""", timeout=60, args=(path,)))


# Extra arguments to an operator with several forms: TypeError, also through
# the module's flat function; its ordinary uses are unchanged.
OPERATORS = {
    f"{cls}.{op}": (cls, op)
    for cls, ops in (("Point", ("__add__", "__sub__", "__mul__", "__eq__")),
                     ("PointFloat", ("__add__", "__sub__", "__mul__", "__eq__")),
                     ("Box", ("__add__", "__sub__")),
                     ("Vector2D", ("__add__", "__sub__", "__mul__")),
                     ("Vector3D", ("__add__", "__sub__", "__mul__")))
    for op in ops
}


@pytest.mark.parametrize("case", sorted(OPERATORS))
def test_extra_arguments_to_an_operator_raise_type_error(case):
    cls, op = OPERATORS[case]
    assert_clean_exit(run_python(PRELUDE + f"""
from zulta3debug import _zulta3debug as flat
value = z.{cls}()
raises(TypeError, lambda: value.{op}(1, 2))
raises(TypeError, lambda: value.{op}(value, value))
raises(TypeError, lambda: flat.{cls}_{op}(value, 1, 2))
# Another type gives NotImplemented, so that Python answers.
assert value.{op}(None) is NotImplemented
assert (value == None) is False and (value != None) is True
print('done')
""", timeout=60))


def test_operators_keep_their_forms():
    assert_clean_exit(run_python(PRELUDE + """
p = z.Point(1, 2, 0) + z.Point(3, 4, 0)
assert (p.x, p.y) == (4, 6)
assert (z.Point(1, 2, 0) + 1.5).x == 2
assert type(z.Point(1, 1, 0) + z.Vector2D(1, 1)).__name__ == 'PointFloat'
assert z.Point(1, 2, 0) == z.PointFloat(1, 2, 0) and z.PointFloat(1, 2, 0) == z.Point(1, 2, 0)
assert z.Point(1, 2, 0) not in [None, 3]
assert type(z.Box() + z.Point(1, 1, 0)).__name__ == 'Box'
assert z.Vector2D(1, 2) * z.Vector2D(3, 4) == 11.0
raises(TypeError, lambda: z.Point(1, 2, 0) + 'x', 'unsupported operand')
raises(TypeError, lambda: z.Box() + 3, 'unsupported operand')
print('done')
""", timeout=60))


# A crank that is not a native function (a Python callable above all, which
# the kit's threads could never call): TypeError naming what a crank is and
# where one comes from, for both registrations; a native crank from a
# library is still taken.
NOT_CRANKS = {
    "a function": "def crank(api):\n    return 0\n",
    "a lambda": "crank = lambda api: 0\n",
    "a bound method": "crank = z.MyrAPI(None).isRunning\n",
    "a builtin": "crank = print\n",
    "a number": "crank = 7\n",
    "a text": "crank = 'HandToPython'\n",
}


@pytest.mark.parametrize("case", sorted(NOT_CRANKS))
def test_a_crank_that_is_not_a_native_function_raises_type_error(case):
    assert_clean_exit(run_python(PRELUDE + NOT_CRANKS[case] + """
import sys
space = z.MyrSpace("NotCrank", True, 0, False)
for register in (space.registerCrankCallback, space.registerInternalCrank):
    raises(TypeError, lambda: register("Crank", crank), "argument 3", "native function",
           "not a Python callable", "loadCrankFromLibrary(function, library)", type(crank).__name__)
native = space.loadCrankFromLibrary("HandToPython", sys.argv[1])
assert native is not None and space.registerInternalCrank("Crank", native)
print('done')
""", timeout=60, args=(HANDOFF,)))


def test_a_port_out_of_range_is_refused_naming_the_range():
    # Every form of connect: the port's own range is named, not "no form
    # fits"; nothing is attached.
    assert_clean_exit(run_python(PRELUDE + """
space = z.MyrSpace("Ports", True, 0, False)
for port in (70000, 65536, -1, 2 ** 70):
    for args in ((port,), (port, False), (port, False, None)):
        raises(OverflowError, lambda: space.connect(*args), "argument 2", "port %d" % port,
               "out of range", "0 to 65535")
raises(TypeError, lambda: space.connect("21000"), "connect")
assert not space.isConnected()
print('done')
""", timeout=60))
