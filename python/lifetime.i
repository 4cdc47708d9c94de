// Lifetimes of the objects behind proxies: the typemaps and the wrapper
// code of the calls whose objects the binding keeps track of (included once
// by zulta3debug.i, before the kit's headers). The code they call, and what
// it keeps, is lifetime.h's (in lifetime.cpp).

%{
#include "lifetime.h"

// The generator's runtime, for lifetime.cpp.
static PyObject* ZultaNewObject(void* object, swig_type_info* type, int own) {
    return SWIG_NewPointerObj(object, type, own);
}
static PyObject* ZultaNewFunction(void* function, swig_type_info* type) {
    return SWIG_NewFunctionPtrObj(function, type);
}
static bool ZultaIsPlain(PyObject* object) { return SwigPyObject_Check(object); }
static void ZultaClear(PyObject* proxy) {
    if (SwigPyObject* obj = SWIG_Python_GetSwigThis(proxy)) {
        obj->ptr = 0;
        obj->own = 0;
    }
}

// The timeout of the connection check under way (its default when none is
// given); set with the interpreter lock held.
static uint32_t zultaCheckTimeoutMS = 5000;
%}

// ---------------------------------------------------------------------------
// A proxy whose object is gone is refused as any argument; None still stands
// for a null pointer.
%typemap(in, noblock=1) SWIGTYPE* (void* argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, $disown | %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp && $input != Py_None) {
    ZultaRaiseGone($input, "$symname", $argnum);
    SWIG_fail;
  }
  $1 = %reinterpret_cast(argp, $ltype);
}
// The same where the kit takes the object by reference or by value (a copy
// of it is made then); None there is the wrong type (there is no null
// reference).
%define %zulta_reference_in(TYPE)
%typemap(in, noblock=1) TYPE (void* argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp) {
    if ($input != Py_None) ZultaRaiseGone($input, "$symname", $argnum);
    else PyErr_SetString(PyExc_TypeError, "in method '$symname', argument $argnum of type '$type': None is a null reference, and an object is needed here");
    SWIG_fail;
  }
  $1 = %reinterpret_cast(argp, $ltype);
}
%enddef
%zulta_reference_in(SWIGTYPE&)
%zulta_reference_in(const SWIGTYPE&)
%typemap(in, noblock=1) SWIGTYPE (void* argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $&descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp) {
    if ($input != Py_None) ZultaRaiseGone($input, "$symname", $argnum);
    else PyErr_SetString(PyExc_TypeError, "in method '$symname', argument $argnum of type '$type': None is a null reference, and a value is needed here");
    SWIG_fail;
  }
  {
    $&ltype temp = %reinterpret_cast(argp, $&ltype);
    $1 = *temp;
    if (SWIG_IsNewObj(res)) %delete(temp);
  }
}
%typemap(in, noblock=1) SWIGTYPE* self (void* argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, $disown | %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp && $input != Py_None) {
    ZultaRaiseGone($input, "$symname", 0);
    SWIG_fail;
  }
  $1 = %reinterpret_cast(argp, $ltype);
}

// ---------------------------------------------------------------------------
// Waits of the component API (waits.i) are counted per API (the other calls
// with an ms argument are not).
%typemap(check, noblock=1) uint32_t ms (ZultaApiWait wait) {
  if (!wait.enter(arg1, swig_obj[0], "$symname", true)) SWIG_fail;
}
%typemap(check, noblock=1) (const char* name, uint32_t timeout) (ZultaApiWait wait) {
  if (!wait.enter(arg1, swig_obj[0], "$symname", false)) SWIG_fail;
}

// What the API keeps reaches Python as a copy made under the API's lock; a
// lock that stays busy past the bound raises rather than reading as None.
%define ZULTA_KEPT_COPY(member)
%feature("action") tevaku::MyrAPI::member {
  switch (ZultaCopyKept(arg1, &tevaku::MyrAPI::member, result)) {
  case ZultaKeptCopy::MADE: break;
  case ZultaKeptCopy::BUSY: SWIG_exception_fail(SWIG_RuntimeError, "the crank API's lock stayed busy");
  case ZultaKeptCopy::NO_MEMORY: SWIG_exception_fail(SWIG_MemoryError, "out of memory");
  }
}
%enddef
ZULTA_KEPT_COPY(currentMsg)
ZULTA_KEPT_COPY(currentTriggerMsg)
ZULTA_KEPT_COPY(currentSignalMsg)
%typemap(out, noblock=1) tevaku::DataMessage* currentMsg, tevaku::DataMessage* currentTriggerMsg,
                         tevaku::DataMessage* currentSignalMsg {
  $result = ZultaOwnedMessage($1);
  if (!$result) SWIG_fail;
}
// The record is lent under the API's lock: a wait on another thread that
// replaces it keeps it until the proxies are emptied at a Python wait.
%feature("action") tevaku::MyrAPI::currentTriggerSpec {
  result = nullptr;
  {
    tevaku::utils::MutexHold hold(arg1->apiMutex, 1000, "python");
    if (hold)
      result = tevaku::MyrAPILendTriggerSpec(arg1);
  }
}
%typemap(out, noblock=1) tevaku::TriggerSpec* currentTriggerSpec {
  $result = ZultaCurrentRecord(arg1, swig_obj[0], $1);
  if (!$result) SWIG_fail;
}
// The API frees these itself: Python cannot replace them.
%immutable tevaku::MyrAPI::currentMsg;
%immutable tevaku::MyrAPI::currentTriggerMsg;
%immutable tevaku::MyrAPI::currentSignalMsg;
%immutable tevaku::MyrAPI::currentTriggerSpec;

// ---------------------------------------------------------------------------
// APIs of a space.
%typemap(out, noblock=1) tevaku::MyrAPI* getCrankAPI {
  $result = ZultaApiProxy($1, arg1, swig_obj[0]);
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) tevaku::MyrSpace* space {
  $result = ZultaSpaceOfApi(arg1, $1);
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) tevaku::MyrAPI* fromPython {
  $result = ZultaApiProxy($1, nullptr, nullptr);
  if (!$result) SWIG_fail;
}

// No API proxy is made while the space's reset is under way.
%exception tevaku::MyrSpace::getCrankAPI {
  if (ZultaSpaceResetting(arg1)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', " ZULTA_SPACE_RESETTING);
  }
  %zulta_memory_errors($action)
}
%feature("action") tevaku::MyrSpace::shutdown {
  result = ZultaShutDown(arg1);
}
// The kit's part of a reset or a deletion runs without the interpreter lock,
// after the Python waits on the space's APIs have left them; another
// thread's call on the space waits for it to end.
%exception tevaku::MyrSpace::reset {
  %zulta_memory_errors(result = ZultaResetSpace(arg1);)
  if (PyErr_Occurred()) SWIG_fail;
}
%exception tevaku::MyrSpace::~MyrSpace {
  %zulta_memory_errors(ZultaDeleteSpace(arg1);)
  if (PyErr_Occurred()) SWIG_fail;
}
// Cranks of a library the space loaded.
%typemap(out, noblock=1) tevaku::CrankFunction loadCrankFromLibrary {
  $result = ZultaCrankProxy(arg1, arg3, $1);
  if (!$result) SWIG_fail;
}
// A crank is a native function: anything else (a Python callable above
// all) is refused with a TypeError that says where one comes from.
%typemap(in, noblock=1) tevaku::CrankFunction {
  {
    int res = SWIG_ConvertFunctionPtr($input, (void**)(&$1), $descriptor);
    if (!SWIG_IsOK(res)) {
      PyErr_Format(PyExc_TypeError, "in method '$symname', argument $argnum of type '$type': " ZULTA_CRANK_NATIVE
                   " (got %s)", Py_TYPE($input)->tp_name);
      SWIG_fail;
    }
    if (!$1 && $input != Py_None) {
      SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum: " ZULTA_CRANK_UNLOADED);
    }
  }
}
// The check resets the space when its node has gone.
%typemap(check, noblock=1) uint32_t timeoutMS {
  zultaCheckTimeoutMS = $1;
}
%exception tevaku::MyrSpace::isConnected {
  {
    uint32_t timeoutMS = zultaCheckTimeoutMS;
    zultaCheckTimeoutMS = 5000;
    %zulta_memory_errors(result = ZultaCheckConnection(arg1, timeoutMS);)
    if (PyErr_Occurred()) SWIG_fail;
  }
}
// The kit's part of a reset, a deletion or a connection check runs without
// the interpreter lock: another thread's call on the same space meanwhile
// (which would free, replace or read what the reset frees) waits for its
// turn, that is for the reset to end, as it waited for the interpreter lock
// before. A call on the thread that holds the turn goes on at once.
//
// What the call was given is looked at again once the turn is had: while it
// waited, another thread may have deleted the space, handed a message of it
// over (the kit frees it) or had its crank's library unloaded by the reset.
// Such an argument raises ValueError saying why, and the call does nothing.
%{
// The object argument argnum (its proxy `given`) was converted to still
// holds it (and, for one the call takes over, still owns it); None (null)
// passes.  False with ValueError (saying `gone` when given, else why the
// proxy was emptied) or RuntimeError (for a proxy whose object was given up
// with thisown = False) set otherwise.
static bool ZultaStillGiven(PyObject* given, const void* converted, bool takes, const char* gone,
                            const char* symname, int argnum) {
    if (!converted) return true;
    SwigPyObject* obj = SWIG_Python_GetSwigThis(given);
    if (!obj || obj->ptr != converted) {
        if (gone) PyErr_Format(PyExc_ValueError, "in method '%s', argument %d: %s", symname, argnum, gone);
        else ZultaRaiseGone(given, symname, argnum);
        return false;
    }
    if (takes && !(obj->own & SWIG_POINTER_OWN)) {
        PyErr_Format(PyExc_RuntimeError, "in method '%s', argument %d: the call takes the object over, and its "
                     "proxy gave it up (thisown = False) while the call waited for the space", symname, argnum);
        return false;
    }
    return true;
}
%}
%define %zulta_still_given(N, TAKES, GONE)
  if (!ZultaStillGiven(swig_obj[N - 1], reinterpret_cast<const void*>(arg##N), TAKES, GONE, "$symname", N)) SWIG_fail;
%enddef
%define %zulta_space_takes_turn(METHOD, GIVEN...)
%exception tevaku::MyrSpace::METHOD {
  {
    ZultaSpaceTurn turn(arg1);
    if (turn.spaceDeleted()) {
      SWIG_exception_fail(SWIG_ValueError, "in method '$symname', " ZULTA_SPACE_DELETED);
    }
    GIVEN
    %zulta_memory_errors($action)
  }
}
%enddef
%zulta_space_takes_turn(connect)
%zulta_space_takes_turn(start)
%zulta_space_takes_turn(hasShutdown)
%zulta_space_takes_turn(getID)
%zulta_space_takes_turn(getComponentID)
%zulta_space_takes_turn(logEntry, %zulta_still_given(2, true, 0))
%zulta_space_takes_turn(startContinuousComponent)
%zulta_space_takes_turn(setThreadPoolSize)
%zulta_space_takes_turn(registerCrankCallback, %zulta_still_given(3, false, ZULTA_CRANK_UNLOADED))
%zulta_space_takes_turn(registerInternalCrank, %zulta_still_given(3, false, ZULTA_CRANK_UNLOADED))
%zulta_space_takes_turn(loadCrankFromLibrary)
%zulta_space_takes_turn(postMessage, %zulta_still_given(2, false, 0))
%zulta_space_takes_turn(emitSignal, %zulta_still_given(3, true, 0))
%zulta_space_takes_turn(query, %zulta_still_given(2, false, 0))
%zulta_space_takes_turn(queryReply, %zulta_still_given(4, true, 0))
%zulta_space_takes_turn(pullRemoteComponentData)
%zulta_space_takes_turn(addMyrProbeCustomView)
// An API made in Python keeps its space's proxy alive, and is forgotten
// with its own proxy.
%exception tevaku::MyrAPI::MyrAPI {
  %zulta_memory_errors($action)
  ZultaApiMadeFor(result, swig_obj[0]);
}
%pythonappend tevaku::MyrAPI::MyrAPI %{
        if space is not None:
            self._zulta_space = space
%}
%exception tevaku::MyrAPI::~MyrAPI {
  ZultaForgetApi(arg1);
  ZultaApiMadeForGone(arg1);
  %zulta_memory_errors($action)
}

// ---------------------------------------------------------------------------
// Proxies into other objects.  A message's header lies in its buffer, which
// moves as the message grows and goes with it: its proxy gets a copy of the
// header as it is when read.  The sub-records of a subscription record
// lie inside it: their proxies keep the record's proxy alive.
%typemap(out, noblock=1) tevaku::DataMessageHeader* data {
  if ($1) {
    tevaku::DataMessageHeader* copy = new (std::nothrow) tevaku::DataMessageHeader(*$1);
    if (!copy) {
      PyErr_NoMemory();
      SWIG_fail;
    }
    $result = SWIG_NewPointerObj(SWIG_as_voidptr(copy), $descriptor, SWIG_POINTER_OWN);
  } else {
    $result = SWIG_Py_Void();
  }
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) SWIGTYPE* getFilterSpec, SWIGTYPE* getRetrieveSpec, SWIGTYPE* getQuerySpec,
                         SWIGTYPE* getPostSpec, SWIGTYPE* getSignalSpec, SWIGTYPE* getMemberSpec {
  $result = ZultaSubRecord(swig_obj[0], SWIG_as_voidptr($1), $descriptor, $owner);
  if (!$result) SWIG_fail;
}

// ---------------------------------------------------------------------------
// Arrays and lists made for the caller: converted and released.  The count
// follows as a further result, as before.
%typemap(out, noblock=1) tevaku::utils::NetworkInterfaces* GetLocalInterfaces {
  $result = ZultaInterfaceTuple($1, *arg1);
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) uint32_t* GetLocalIPAddresses {
  $result = ZultaNumberTuple($1, *arg1);
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) uint64_t* GetLocalMACAddresses {
  $result = ZultaNumberTuple($1, *arg1);
  if (!$result) SWIG_fail;
}
// A new list of the record's post records (which stay in the record).
%typemap(out, noblock=1) std::list<tevaku::PostSpec*>* getPostSpecs {
  if ($1) {
    $result = ZultaOwnedValue($1, $descriptor);
    if (!$result) SWIG_fail;
  } else {
    $result = SWIG_Py_Void();
  }
}
%newobject tevaku::utils::OpenLibrary;

// ---------------------------------------------------------------------------
// Records made in Python take no size beyond their head.
%typemap(memberin, noblock=1) uint32_t size {
  if (ZultaSizeTooLarge(arg1, $input)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', " ZULTA_RECORD_TOO_LARGE);
  }
  $1 = $input;
}
%define %zulta_python_record(NAME)
%exception tevaku::NAME::NAME {
  %zulta_memory_errors($action)
  ZultaRecordMadeInPython(result);
}
%exception tevaku::NAME::~NAME {
  ZultaRecordGone(arg1);
  %zulta_memory_errors($action)
}
%enddef
%zulta_python_record(TriggerSpec)
%zulta_python_record(TriggerGroupSpec)
%exception tevaku::TriggerSpec::reset {
  if (ZultaSizeTooLarge(arg1, arg2)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument 2: " ZULTA_RECORD_TOO_LARGE);
  }
  %zulta_memory_errors($action)
}
%exception tevaku::TriggerGroupSpec::reset {
  if (ZultaSizeTooLarge(arg1, arg2)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument 2: " ZULTA_RECORD_TOO_LARGE);
  }
  %zulta_memory_errors($action)
}

%init %{
  {
    ZultaRuntime runtime = {ZultaNewObject, ZultaNewFunction, ZultaIsPlain, ZultaClear,
                            SWIGTYPE_p_tevaku__MyrAPI, SWIGTYPE_p_tevaku__MyrSpace,
                            SWIGTYPE_p_tevaku__TriggerSpec, SWIGTYPE_p_tevaku__DataMessage,
                            SWIGTYPE_p_tevaku__utils__NetworkInterfaces,
                            SWIGTYPE_p_f_p_tevaku__MyrAPI__signed_char};
    ZultaSetRuntime(runtime);
  }
  ZultaNoteFinalizerAtExit();
%}
