"""The extension module initialises the multi-phase way: its init function
only returns the module definition, whose single slot is the execution step."""
import importlib.util
import os
import sys
import sysconfig

import _zulta3debug

from conftest import assert_clean_exit, run_python

INSPECT = """
import ctypes
import os
import _zulta3debug

PY_MOD_EXEC = 2


class ModuleDef(ctypes.Structure):
    # PyModuleDef: the base (object head, init, index, copy), then the fields.
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t),
                ("m_copy", ctypes.c_void_p), ("m_name", ctypes.c_char_p),
                ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
                ("m_methods", ctypes.c_void_p), ("m_slots", ctypes.c_void_p)]


class Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class MethodDef(ctypes.Structure):
    _fields_ = [("ml_name", ctypes.c_char_p), ("ml_meth", ctypes.c_void_p),
                ("ml_flags", ctypes.c_int), ("ml_doc", ctypes.c_char_p)]


init = ctypes.PyDLL(_zulta3debug.__file__).PyInit__zulta3debug
init.restype = ctypes.py_object
definition = init()
d = ModuleDef.from_address(id(definition))
slots = []
p = d.m_slots
while Slot.from_address(p).slot:
    slots.append(Slot.from_address(p).slot)
    p += ctypes.sizeof(Slot)
methods = 0
p = d.m_methods
while MethodDef.from_address(p).ml_name:
    methods += 1
    p += ctypes.sizeof(MethodDef)
print(type(definition).__name__, d.m_name.decode(), d.m_doc, d.m_size, slots == [PY_MOD_EXEC],
      methods, flush=True)
# The definition is static: it must never reach a reference count of zero.
os._exit(0)
"""


def test_init_returns_the_module_definition():
    proc = run_python(INSPECT)
    assert_clean_exit(proc)
    kind, name, doc, size, one_exec_slot, methods = proc.stdout.split()
    assert kind == "moduledef"
    assert name == "_zulta3debug"
    assert doc == "None"
    assert size == "0"
    assert one_exec_slot == "True"
    assert int(methods) > 1500
    print(f"method table: {methods} entries")


def test_import_machinery_creates_the_module_before_filling_it():
    # A multi-phase module is made empty from what the finder found (a
    # single-phase one would be the cached module object); the execution step
    # fills it.
    proc = run_python("""
import importlib.util
found = importlib.util.find_spec('_zulta3debug')
m = importlib.util.module_from_spec(found)
assert not hasattr(m, 'SECOND_MS')
found.loader.exec_module(m)
assert m.SECOND_MS == 1000
assert isinstance(m.cvar.NetTimeAdjust, int)
assert m.__doc__ is None
print('done')
""")
    assert_clean_exit(proc)


def test_module_built_for_this_interpreter():
    # The file is named with this interpreter's extension suffix, and the
    # import finds it under that name (an untagged file beside it would be
    # loaded by any interpreter).
    path = _zulta3debug.__file__
    assert os.path.basename(path) == "_zulta3debug" + sysconfig.get_config_var("EXT_SUFFIX"), path
    assert not os.path.exists(os.path.join(os.path.dirname(path), "_zulta3debug.so"))
    assert sys.version_info[:2] >= (3, 11)
    assert importlib.util.find_spec("zulta3debug") is not None
    proc = run_python("""
import importlib.machinery, importlib.util, sys, sysconfig
path = sys.argv[1]
where = importlib.util.spec_from_file_location('_zulta3debug', path,
                                               loader=importlib.machinery.ExtensionFileLoader('_zulta3debug', path))
m = importlib.util.module_from_spec(where)
where.loader.exec_module(m)
assert m.SECOND_MS == 1000 and m.__file__ == path
import zulta3debug
assert zulta3debug._zulta3debug is m or zulta3debug._zulta3debug.__file__ == path
print('done')
""", args=(path,))
    assert_clean_exit(proc)
