// The interpreters that may import the module: the main interpreter only.
//
// The kit and the generator's runtime keep process-wide state (the wrapped
// type table with the Python types of the interpreter that filled it, the
// kit's registries, the spaces and their threads), which one interpreter's
// objects cannot share with another's.  An import in any other interpreter
// (a subinterpreter, legacy or isolated) therefore fails with ImportError
// before the module touches any of it.
//
// The generator writes the module's init function; here it is renamed, and
// the module's own init function hands back the same definition with its
// execution step preceded by the check.  The definition keeps its single
// slot.
%{
#undef SWIG_init
#define SWIG_init ZultaGeneratedModuleDef

#ifdef __cplusplus
extern "C"
#endif
PyObject* ZultaGeneratedModuleDef(void);

typedef int (*ZultaExecStep)(PyObject*);
static ZultaExecStep zultaGeneratedExec = 0;

static int ZultaExecInMainInterpreter(PyObject* module) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "_zulta3debug can be imported only in the main interpreter, not in a "
                        "subinterpreter: the kit keeps process-wide state that one interpreter's "
                        "objects cannot share with another's");
        return -1;
    }
    return zultaGeneratedExec(module);
}

#ifdef __cplusplus
extern "C"
#endif
SWIGEXPORT PyObject* PyInit__zulta3debug(void) {
    PyObject* definition = ZultaGeneratedModuleDef();
    if (!definition)
        return NULL;
    // Called again by every import; the step is replaced once.
    PyModuleDef* def = reinterpret_cast<PyModuleDef*>(definition);
    for (PyModuleDef_Slot* slot = def->m_slots; slot && slot->slot; slot++) {
        if (slot->slot == Py_mod_exec && slot->value != (void*)ZultaExecInMainInterpreter) {
            zultaGeneratedExec = reinterpret_cast<ZultaExecStep>(slot->value);
            slot->value = (void*)ZultaExecInMainInterpreter;
        }
    }
    return definition;
}
%}
