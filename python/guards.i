// Calls and fields a Python program could otherwise use to end the
// interpreter: members held by value, fields the kit keeps to itself,
// objects the kit frees its own way, pointer arguments, buffers that must
// hold a whole message, and the space's thread bodies.
//
// Included by zulta3debug.i after lifetime.i and before the kit's headers,
// so that the typemaps and features below reach their declarations.

// ---------------------------------------------------------------------------
// A member held by value lies inside its owner: the proxy of the member
// keeps the owner's proxy alive (as a sub-record keeps its record's), so
// that it never reads the owner's freed memory.  (A container held by
// value reaches Python as an opaque handle, which has no attributes to keep
// anything alive with: Python itself never reads it.)
%define %zulta_member_keeps_owner(NAME)
%typemap(out, noblock=1) SWIGTYPE* NAME {
  $result = ZultaSubRecord(swig_obj[0], SWIG_as_voidptr($1), $descriptor, 0);
  if (!$result) SWIG_fail;
}
%enddef
%zulta_member_keeps_owner(type)
%zulta_member_keeps_owner(context)
%zulta_member_keeps_owner(contextchange)
%zulta_member_keeps_owner(triggerContext)
%zulta_member_keeps_owner(msgType)
%zulta_member_keeps_owner(startPoint)
%zulta_member_keeps_owner(endPoint)
%zulta_member_keeps_owner(lastPoint)
%zulta_member_keeps_owner(upperLeft)
%zulta_member_keeps_owner(size)
%zulta_member_keeps_owner(updateRegion)
%zulta_member_keeps_owner(direction)
%zulta_member_keeps_owner(variation)
%zulta_member_keeps_owner(setup)
// (A ring of bins, made and freed with its object.)
%zulta_member_keeps_owner(entries)
// A recorder's index is replaced as it grows and when it is read or
// written anew: its first entry reaches Python as a copy as it is when
// read, without the recorder's message (which the recorder frees).
%typemap(out, noblock=1) tevaku::ReplayIndexEntry* indexData {
  if ($1) {
    tevaku::ReplayIndexEntry* copy = new (std::nothrow) tevaku::ReplayIndexEntry(*$1);
    if (!copy) {
      PyErr_NoMemory();
      SWIG_fail;
    }
    copy->msg = 0;
    $result = SWIG_NewPointerObj(SWIG_as_voidptr(copy), $descriptor, SWIG_POINTER_OWN);
  } else {
    $result = SWIG_Py_Void();
  }
  if (!$result) SWIG_fail;
}

// A member held by value is set from a value: None (a null pointer) raises
// TypeError instead of being read.  (The generator hands the setter an
// object held by value through a pointer, and a number or a pointer as
// itself.)
%{
// (The member is assigned as itself, never through a reference: a member
// of a packed record may lie unaligned.  The first argument, a null
// pointer of the member's type, tells which.)
template <class M> static inline bool ZultaIsNone(M*, M* value) { return !value; }
template <class M, class V> static inline bool ZultaIsNone(M*, const V&) { return false; }
template <class M> static inline const M& ZultaValueOf(M*, M* value) { return *value; }
template <class M, class V> static inline const V& ZultaValueOf(M*, const V& value) { return value; }
%}
%typemap(memberin, noblock=1) SWIGTYPE {
  if (ZultaIsNone((decltype($1)*)0, $input)) {
    SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument 2: a value is needed here, not None");
  }
  $1 = ZultaValueOf((decltype($1)*)0, $input);
}

// A component record owns its setup (it deletes it): a setup set from
// Python is handed over to the record, which deletes the one it had.
%{
#define ZULTA_MAY_TAKE_ComponentSpec_setup_set 1
#define ZULTA_TAKEN_ComponentSpec_setup_set(r) true
%}
%apply SWIGTYPE* HANDED_OVER { tevaku::ComponentSetup* setup };
%typemap(argout, noblock=1) tevaku::ComponentSetup* setup {
  if ($1) {
    void* released = 0;
    SWIG_ConvertPtr($input, &released, $descriptor, SWIG_POINTER_RELEASE);
  }
}
// The setup it had may still be read through a proxy of it, which keeps
// the record's proxy alive: it is kept with that proxy (freed when the
// record's proxy goes) rather than deleted at once.
%{
static bool ZultaKeepReplaced(PyObject* owner, void* replaced, swig_type_info* type) {
    if (!owner || owner == Py_None || SwigPyObject_Check(owner)) return false;
    PyObject* dict = PyObject_GenericGetDict(owner, NULL);
    if (!dict) return false;
    PyObject* kept = PyDict_GetItemString(dict, "_zulta_replaced");
    bool ok = false;
    if (kept) {
        Py_INCREF(kept);
    } else {
        kept = PyList_New(0);
        if (kept && PyDict_SetItemString(dict, "_zulta_replaced", kept) < 0) Py_CLEAR(kept);
    }
    if (kept) {
        PyObject* proxy = SWIG_NewPointerObj(replaced, type, SWIG_POINTER_OWN);
        ok = proxy && PyList_Append(kept, proxy) == 0;
        if (proxy && !ok) {
            // (Not kept: the proxy must not free what the record still holds.)
            void* released = 0;
            SWIG_ConvertPtr(proxy, &released, type, SWIG_POINTER_RELEASE);
        }
        Py_XDECREF(proxy);
        Py_DECREF(kept);
    }
    Py_DECREF(dict);
    return ok;
}
%}
%typemap(memberin, noblock=1) tevaku::ComponentSetup* setup {
  if ($1 != $input) {
    if ($1 && !ZultaKeepReplaced(swig_obj[0], $1, $descriptor)) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "in method '$symname': the setup it had could not be kept");
      SWIG_fail;
    }
    $1 = $input;
  }
}

// ---------------------------------------------------------------------------
// Fields the kit keeps to itself: what they point to or count is the
// object's own (allocated, sized, locked or freed by it), so a value written
// from Python would be freed twice, read past its end or divided by.  Each
// is read-only; writing one raises AttributeError saying why (the proxy
// module's own property, set up at its end).
%pythoncode %{
_zulta_read_only_fields = []
%}
%define %zulta_read_only(CLASS, PYCLASS, MEMBER, WHY)
%immutable CLASS::MEMBER;
%pythoncode %{
_zulta_read_only_fields.append(("PYCLASS", "MEMBER", WHY))
%}
%enddef
#define ZULTA_SPACE_OWN "the space's own table, kept under its locks (change it through the space's calls)"
%zulta_read_only(tevaku::MyrSpace, MyrSpace, manager, "the space's memory manager, made by connect and deleted by reset")
%zulta_read_only(tevaku::MyrSpace, MyrSpace, internalCranks, ZULTA_SPACE_OWN)
%zulta_read_only(tevaku::MyrSpace, MyrSpace, cranks, ZULTA_SPACE_OWN)
%zulta_read_only(tevaku::MyrSpace, MyrSpace, compCrankIDs, ZULTA_SPACE_OWN)
%zulta_read_only(tevaku::MyrSpace, MyrSpace, libraries, ZULTA_SPACE_OWN)
%zulta_read_only(tevaku::MyrSpace, MyrSpace, myrAPIs, ZULTA_SPACE_OWN)
%zulta_read_only(tevaku::MyrSpace, MyrSpace, signalList, ZULTA_SPACE_OWN)
%zulta_read_only(tevaku::MyrSpace, MyrSpace, threadPool, ZULTA_SPACE_OWN)
%zulta_read_only(tevaku::MyrSpace, MyrSpace, continuousComponentThreads, ZULTA_SPACE_OWN)
%zulta_read_only(tevaku::MyrAPI, MyrAPI, space, "the space that holds the API (an API belongs to one space)")
%zulta_read_only(tevaku::SignalStruct, SignalStruct, lastSignalMsg, "the space's own message, which it frees")
%zulta_read_only(tevaku::TimeQueue, TimeQueue, timer, "the queue's own timer, made and deleted by the queue")
%zulta_read_only(tevaku::TimeQueue, TimeQueue, schedules, "the queue's own schedules (addSchedule and removeSchedule change them)")
%zulta_read_only(tevaku::MessagePlayer, MessagePlayer, indexData, "the player's index, which it allocates and frees")
%zulta_read_only(tevaku::MessagePlayer, MessagePlayer, indexSize, "the number of records in the player's index")
%zulta_read_only(tevaku::MovingAverage, MovingAverage, entries, "the ring of bins, which the object allocates and frees")
%zulta_read_only(tevaku::MovingAverage, MovingAverage, binCount, "the number of bins in the ring, fixed when it was made")
%zulta_read_only(tevaku::MovingAverage, MovingAverage, binTime, "the width of a bin, fixed when the ring was made")
%zulta_read_only(tevaku::MovingAverage, MovingAverage, currentBin, "the ring's position, kept within its bins")
%zulta_read_only(tevaku::MessageIndex, MessageIndex, timeMaps, "the index's own maps of the messages it owns")
%zulta_read_only(tevaku::MessageIndex, MessageIndex, stringMaps, "the index's own maps of the messages it owns")
%zulta_read_only(tevaku::MessageIndex, MessageIndex, integerMaps, "the index's own maps of the messages it owns")
%zulta_read_only(tevaku::MessageIndex, MessageIndex, floatMaps, "the index's own maps of the messages it owns")
%zulta_read_only(tevaku::MessageIndex, MessageIndex, eolMap, "the index's own map of the messages it owns")
%zulta_read_only(tevaku::MessageIndex, MessageIndex, timeMap, "points into the index's own maps")
%zulta_read_only(tevaku::ComponentSpec, ComponentSpec, triggers, "the record's own trigger records, which it frees")
%zulta_read_only(tevaku::ComponentSpec, ComponentSpec, triggerGroups, "the record's own trigger group records, which it frees")
%zulta_read_only(tevaku::utils::Library, Library, handle, "the library's handle, closed with the library")
%zulta_read_only(tevaku::utils::LogSystem, LogSystem, logReceiverObj, "set by the kit while a space sends the log to its node")
%zulta_read_only(tevaku::Bitmap, Bitmap, width, "the pixel buffer is sized by it (the bitmap's own calls resize it)")
%zulta_read_only(tevaku::Bitmap, Bitmap, height, "the pixel buffer is sized by it (the bitmap's own calls resize it)")
%zulta_read_only(tevaku::BitmapUpdate, BitmapUpdate, width, "the update's buffer is sized by it")
%zulta_read_only(tevaku::BitmapUpdate, BitmapUpdate, height, "the update's buffer is sized by it")
%zulta_read_only(tevaku::BitmapUpdate, BitmapUpdate, size, "the update's buffer is sized by it")

// The process-wide singletons the kit makes and keeps: an object set from
// Python would be freed with its proxy while the kit goes on using it.
%typemap(varin, noblock=1) tevaku::utils::LogSystem* LogSingleton {
  SWIG_exception_fail(SWIG_AttributeError, "LogSystem.LogSingleton is read-only: the kit's log, made on first use and kept for the process");
}
%typemap(varin, noblock=1) tevaku::utils::CommandLineInfo* CommandLineInfoSingleton {
  SWIG_exception_fail(SWIG_AttributeError, "CommandLineInfo.CommandLineInfoSingleton is read-only: the kit's command line, set with SetCommandLine");
}

// ---------------------------------------------------------------------------
// A log entry handed to a log receiver (a space) is freed by it with
// free(): one made in Python is allocated so, and its proxy lets go of it
// at the call.  Its size covers its head only (it holds no text).
%{
static tevaku::utils::LogEntry* ZultaNewLogEntry() {
    return static_cast<tevaku::utils::LogEntry*>(calloc(1, sizeof(tevaku::utils::LogEntry)));
}
static bool ZultaSizeTooLarge(tevaku::utils::LogEntry*, uint64_t size) {
    return size > sizeof(tevaku::utils::LogEntry);
}
#define ZULTA_MAY_TAKE_LogReceiver_logEntry 1
#define ZULTA_TAKEN_LogReceiver_logEntry(r) true
#define ZULTA_MAY_TAKE_MyrSpace_logEntry 1
#define ZULTA_TAKEN_MyrSpace_logEntry(r) true
%}
%extend tevaku::utils::LogEntry {
  LogEntry() { return ZultaNewLogEntry(); }
  ~LogEntry() { free($self); }
}
%exception tevaku::utils::LogEntry::LogEntry {
  $action
  if (!result) SWIG_exception_fail(SWIG_MemoryError, "out of memory");
}
%apply SWIGTYPE* HANDED_OVER { tevaku::utils::LogEntry* entry };

// ---------------------------------------------------------------------------
// Pointer arguments.  The space's own hooks take a space; the thread entry
// functions take a space as an untyped pointer, which from Python must be
// a space (or None).
%define %zulta_needs_space(FUNC)
%exception FUNC {
  if (!arg1) {
    SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument 1: a MyrSpace is needed, not None");
  }
  %zulta_memory_errors($action)
}
%enddef
%zulta_needs_space(tevaku::MyrSpaceInputsEnded)
%zulta_needs_space(tevaku::MyrSpaceCountNotGuaranteed)
%zulta_needs_space(tevaku::MyrSpaceMayLogLate)
%typemap(in, noblock=1) void* space (void* argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, SWIGTYPE_p_tevaku__MyrSpace, 0);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "tevaku::MyrSpace *", $symname, $argnum);
  }
  if (!argp && $input != Py_None) {
    ZultaRaiseGone($input, "$symname", $argnum);
    SWIG_fail;
  }
  $1 = argp;
}

// The space's thread bodies serve a connected space until it shuts down;
// on a space that is not connected they have nothing to serve, and from
// Python they return False at once instead of waiting for a shutdown that
// cannot come (the interpreter lock held all along).
%{
static bool ZultaSpaceUnconnected(const void* space) {
    return space && !static_cast<const tevaku::MyrSpace*>(space)->manager;
}
%}
%define %zulta_thread_body(FUNC, UNCONNECTED)
%exception FUNC {
  if (ZultaSpaceUnconnected(arg1)) {
    UNCONNECTED;
  } else {
    %zulta_memory_errors($action)
  }
}
%enddef
%zulta_thread_body(tevaku::MyrSpace::threadPoolDispatch, result = false)
%zulta_thread_body(tevaku::MyrSpace::run, result = false)
%zulta_thread_body(tevaku::MyrSpacePoolRun, result = reinterpret_cast<void*>(1))
%zulta_thread_body(tevaku::MyrSpaceRun, result = reinterpret_cast<void*>(1))

// ---------------------------------------------------------------------------
// Raw message data: the kit reads a message's size from its first bytes and
// then the whole message, so the data given must hold that much.
%{
static bool ZultaHoldsWholeMessage(const char* data, size_t len) {
    if (!data) return true;
    if (len < 8) return false;
    uint32_t size = 0;
    std::memcpy(&size, data, 4);
    return size <= len;
}
#define ZULTA_NOT_WHOLE_MESSAGE "the data does not hold the whole message its first bytes announce"
%}
%exception tevaku::DataMessage::DataMessage(const char* data) {
  if (!ZultaHoldsWholeMessage(arg1, blen1)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument 1: " ZULTA_NOT_WHOLE_MESSAGE);
  }
  %zulta_memory_errors($action)
}
%exception tevaku::DataMessage::DataMessage(const char* data, uint32_t maxDraftSize) {
  if (!ZultaHoldsWholeMessage(arg1, blen1)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument 1: " ZULTA_NOT_WHOLE_MESSAGE);
  }
  %zulta_memory_errors($action)
}
%exception tevaku::DataMessage::fillInDraftUserDataFrom {
  if (!ZultaHoldsWholeMessage(arg2, blen2)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument 2: " ZULTA_NOT_WHOLE_MESSAGE);
  }
  %zulta_memory_errors($action)
}

// ---------------------------------------------------------------------------
// An API is reached by its address only while a space of this process
// holds it (the address a host hands over is that of one of its space's
// APIs) or while Python's own API made there lives: any other address is
// refused rather than read.
%{
#include <unordered_set>
// The APIs made in Python (MyrAPI(space)) and not yet deleted; read and
// changed with the interpreter lock held.  Never destroyed, as the
// binding's other records (a forked child exits without its destructors).
static auto& zultaApisMadeInPython = *new std::unordered_set<const void*>;
%}
%typemap(ret, noblock=1) tevaku::MyrAPI* {
  if ($1 && std::strcmp("$symname", "new_MyrAPI") == 0) zultaApisMadeInPython.insert($1);
}
%typemap(check, noblock=1) tevaku::MyrAPI* self {
  if (!$1) {
    SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument 1: the object of the call is None");
  }
  if (std::strcmp("$symname", "delete_MyrAPI") == 0) zultaApisMadeInPython.erase($1);
}
%exception tevaku::MyrAPI::fromPython {
  %zulta_memory_errors($action)
  if (result && !zultaApisMadeInPython.count(result) && !tevaku::MyrSpaceHoldsAPI(result, 1000)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument 1: no API of this process is at that address");
  }
}

// A text reached by its address is copied with the kernel's checks, page by
// page up to its end: an address that holds no readable text is refused
// rather than read.
%{
#include <sys/uio.h>
static PyObject* ZultaTextAtAddress(const char* at) {
    if (!at) return SWIG_Py_Void();
    const size_t limit = 1u << 20;
    const size_t chunk = 4096;  // (no page is smaller: a read never spans two)
    std::string text;
    char buf[4096];
    uintptr_t addr = reinterpret_cast<uintptr_t>(at);
    while (text.size() < limit) {
        const size_t n = chunk - addr % chunk;
        struct iovec local = {buf, n};
        struct iovec remote = {reinterpret_cast<void*>(addr), n};
        const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (got <= 0) {
            PyErr_SetString(PyExc_ValueError, "no readable text at that address");
            return NULL;
        }
        if (const char* end = static_cast<const char*>(std::memchr(buf, 0, (size_t)got))) {
            text.append(buf, (size_t)(end - buf));
            return SWIG_FromCharPtrAndSize(text.data(), text.size());
        }
        text.append(buf, (size_t)got);
        addr += (uintptr_t)got;
    }
    PyErr_SetString(PyExc_ValueError, "no text ends within 1 MiB of that address");
    return NULL;
}
%}
%typemap(out, noblock=1) const char* fromPythonAddressOf {
  $result = ZultaTextAtAddress($1);
  if (!$result) SWIG_fail;
}

// ---------------------------------------------------------------------------
// A vector of more elements than the memory free now can hold is refused
// with MemoryError at once (filling one of 2**31 numbers would otherwise
// run for minutes before it fails or the system ends the process).
%{
#include <unistd.h>
static bool ZultaFitsInMemory(size_t count, size_t each) {
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return true;
    return count <= (size_t)pages / each * (size_t)page;
}
%}
%define %zulta_vector_sizes(T)
%typemap(check, noblock=1) std::vector<T>::size_type {
  if (!ZultaFitsInMemory($1, sizeof(T))) {
    SWIG_exception_fail(SWIG_MemoryError, "in method '$symname', argument $argnum: more elements than the memory free now can hold");
  }
}
%enddef
%zulta_vector_sizes(std::string)
%zulta_vector_sizes(long)
%zulta_vector_sizes(double)

// A history of more periods than the memory free now can hold as text (each
// period's text and record take some 64 bytes) is refused the same way.
%typemap(check, noblock=1) uint32_t binNum {
  if (!ZultaFitsInMemory($1, 64)) {
    SWIG_exception_fail(SWIG_MemoryError, "in method '$symname', argument $argnum: more periods than the memory free now can hold");
  }
}
