// Python binding of the kit: module _zulta3debug (proxy module zulta3debug).
//
// Only the component API's message and signal waits and the space's signal
// wait release the interpreter lock (and the kit's part of a space's
// shutdown, reset, deletion and connection check, lifetime.i); every other
// call keeps it for its whole duration.
%module(threads="1") zulta3debug

%nothread;

%{
#include <cstring>
#include <zulta/Types.h>
#include <zulta/ObjectIDs.h>
#include <zulta/xml_parser.h>
#include <zulta/Utils.h>
#include <zulta/ThreadManager.h>
#include <zulta/MyrTime.h>
#include <zulta/Stats.h>
#include <zulta/MovingAverage.h>
#include <zulta/HTML.h>
#include <zulta/Base64.h>
#include <zulta/DataMessage.h>
#include <zulta/MessagePlayer.h>
#include <zulta/MathClasses.h>
#include <zulta/Bitmap.h>
#include <zulta/Subscriptions.h>
#include <zulta/MessageIndex.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrSpace.h>
#include <zulta/MemoryManager.h>
%}

// The kit's headers carry compiler attributes that the generator does not read.
#define __attribute__(x)

// The generator's notes on the kit's headers, each kind off with its reason:
// 314: the data member 'from' of the message and subscription records is
//      reached as '_from', 'from' being a Python keyword.
// 362, 389: assignment and indexing operators have no Python form without
//      code of the interface's own; a copy is made with the copy constructor,
//      the levels of a type or context and the coordinates are named members.
// 454: the writable pointer globals (the log and command line singletons,
//      the shared system instance) are set as the kit sets them; what a
//      pointer set from Python points to stays owned by its proxy.
// 503: conversion operators between the integer and float points have no
//      Python name; a program builds the other point from x and y.
// 509: overloads Python cannot tell apart: a size or flag the binding hands
//      back as a result takes no Python argument, and a Python list converts
//      to each of the three vectors; the first declared form is the one
//      reached.
#pragma SWIG nowarn=314,362,389,454,503,509

%include <stdint.i>
%include <std_string.i>
// The vectors are reached by position only (indexing, slices, iter(v),
// append, pop, ...): the generator's iterators would read and write
// through a raw position that nothing checks (past the end, into another
// vector, or into storage the vector has left as it grew), so neither
// they nor the calls that take or give one (begin, end, rbegin, rend,
// iterator, and the forms of insert and erase at an iterator) are part of
// the module.
#define SWIG_NO_EXPORT_ITERATOR_METHODS
%ignore swig::SwigPyIterator;
%include <std_vector.i>
%include <exception.i>
%include <typemaps.i>

// Signatures and a line of text for help() and __doc__.
%include "docstrings.i"

// ---------------------------------------------------------------------------
// Memory that cannot be had (a container size beyond memory, an allocation
// the system refuses) raises MemoryError instead of ending the interpreter:
// every call, and the calls of the wrapper code that replaces a call's own
// (lifetime.i), run so.
%define %zulta_memory_errors(CALL)
  try {
    CALL
  } catch (const std::bad_alloc&) {
    SWIG_exception(SWIG_MemoryError, "out of memory");
  } catch (const std::length_error& e) {
    SWIG_exception(SWIG_MemoryError, e.what());
  }
%enddef
%exception {
  %zulta_memory_errors($action)
}

// ---------------------------------------------------------------------------
// Values returned by value.  A wrapped class's proxy deletes its object
// through the class's destructor.  Every other type (the standard containers
// other than the three vectors: maps, multimaps, sets, lists, vectors of kit
// values, allocators) has no proxy class and reaches Python as the
// generator's opaque handle; the first time a value of such a type is handed
// out, the type gets a destroy function, so that the handle owns its copy
// and deletes it when it is collected.
%{
#include <map>
#include <unordered_set>

// Maps whose messages belong to the map (the attached-message readers give
// each message to their caller); read and changed only with the interpreter
// lock held.  Never destroyed: a child forked by a thread without that lock
// may find it half changed, and runs no destructor over it at its exit.
static auto& zultaMessageOwningMaps = *new std::unordered_set<const void*>;

template <class T> struct ZultaValueDelete {
    static void run(void* p) { delete static_cast<T*>(p); }
};
template <class K> struct ZultaValueDelete<std::map<K, tevaku::DataMessage*> > {
    static void run(void* p) {
        std::map<K, tevaku::DataMessage*>* m = static_cast<std::map<K, tevaku::DataMessage*>*>(p);
        if (zultaMessageOwningMaps.erase(p)) {
            for (typename std::map<K, tevaku::DataMessage*>::iterator it = m->begin(); it != m->end(); ++it)
                delete it->second;
        }
        delete m;
    }
};

typedef void (*ZultaDeleteFn)(void*);

// The destroy function of a handle's type: self carries the deleter.
static PyObject* ZultaDestroyValue(PyObject* self, PyObject* handle) {
    ZultaDeleteFn* del = static_cast<ZultaDeleteFn*>(PyCapsule_GetPointer(self, NULL));
    SwigPyObject* obj = SWIG_Python_GetSwigThis(handle);
    if (del && obj && obj->ptr) {
        (*del)(obj->ptr);
        obj->ptr = 0;
    }
    return SWIG_Py_Void();
}

// Gives a type without a proxy class its destroy function.  Its handles stay
// the generator's plain objects: the type object is theirs, so that every
// handle of the type (also those that do not own their object) is made as a
// plain one.  Returns false when Python cannot make the function.
static bool ZultaSetDestroy(swig_type_info* ty, ZultaDeleteFn* del) {
    static PyMethodDef destroyDef = {"destroy", ZultaDestroyValue, METH_O, NULL};
    PyObject* capsule = PyCapsule_New(del, NULL, NULL);
    if (!capsule) return false;
    PyObject* destroy = PyCFunction_New(&destroyDef, capsule);
    SWIG_Py_DECREF(capsule);
    if (!destroy) return false;
    SwigPyClientData* data = static_cast<SwigPyClientData*>(calloc(1, sizeof(SwigPyClientData)));
    if (!data) {
        SWIG_Py_DECREF(destroy);
        PyErr_NoMemory();
        return false;
    }
    data->destroy = destroy;
    data->pytype = SwigPyObject_Type();
    SWIG_TypeNewClientData(ty, data);
    return true;
}

// A value returned by value, moved into a new object that its handle owns.
template <class T> static PyObject* ZultaOwnedValue(T* value, swig_type_info* ty) {
    static ZultaDeleteFn del = &ZultaValueDelete<T>::run;
    if (!ty->clientdata && !ZultaSetDestroy(ty, &del)) {
        del(value);
        return NULL;
    }
    SwigPyClientData* data = static_cast<SwigPyClientData*>(ty->clientdata);
    // A proxy that cannot be made has deleted the value already.
    if (data->klass) return SWIG_NewPointerObj(value, ty, SWIG_POINTER_OWN);
    // A plain handle, made as the generator makes one for an owned object.
    PyObject* handle = SwigPyObject_New(value, ty, SWIG_POINTER_OWN);
    if (!handle) del(value);
    return handle;
}
%}
%typemap(out, noblock=1) SWIGTYPE {
  $result = ZultaOwnedValue(new $1_ltype(SWIG_STD_MOVE($1)), $&descriptor);
  if (!$result) SWIG_fail;
}
// The attached-message readers give every message of their map to the
// caller: the map's handle deletes them with the map.
%typemap(out, noblock=1) std::map<int64_t, tevaku::DataMessage*> getAttachedMessageArray,
                         std::map<std::string, tevaku::DataMessage*> getAttachedMessageMap {
  {
    $1_ltype* taken = new $1_ltype(SWIG_STD_MOVE($1));
    zultaMessageOwningMaps.insert(taken);
    $result = ZultaOwnedValue(taken, $&descriptor);
    if (!$result) SWIG_fail;
  }
}

// The ends of an empty vector: IndexError (the container would read or
// shrink past its storage).
%define %zulta_vector_ends(T)
%exception std::vector<T>::front {
  if (arg1->empty()) {
    SWIG_exception_fail(SWIG_IndexError, "in method '$symname', the container is empty");
  }
  $action
}
%exception std::vector<T>::back {
  if (arg1->empty()) {
    SWIG_exception_fail(SWIG_IndexError, "in method '$symname', the container is empty");
  }
  $action
}
%exception std::vector<T>::pop_back {
  if (arg1->empty()) {
    SWIG_exception_fail(SWIG_IndexError, "in method '$symname', the container is empty");
  }
  $action
}
%enddef
%zulta_vector_ends(std::string)
%zulta_vector_ends(int64_t)
%zulta_vector_ends(double)
// (The three vectors are instantiated after lifetime.i and guards.i, whose
// typemaps of a method's object reach their methods too.)

// ---------------------------------------------------------------------------
// Objects handed over to the kit.  Some calls take the object they are given
// and free it themselves (always, or only when the result says so).  The
// proxy must then own the object beforehand, and gives it up after the call:
// its pointer is cleared, so the proxy neither frees the object again nor
// reaches it any more (a method called on it raises ValueError).
%{
#define ZULTA_MAY_TAKE_MyrAPI_postOutputMessage 1
#define ZULTA_TAKEN_MyrAPI_postOutputMessage(r) true
#define ZULTA_MAY_TAKE_MyrAPI_emitSignal 1
#define ZULTA_TAKEN_MyrAPI_emitSignal(r) true
#define ZULTA_MAY_TAKE_MyrAPI_queryCatalog 1
#define ZULTA_TAKEN_MyrAPI_queryCatalog(r) true
#define ZULTA_MAY_TAKE_MyrAPI_queryRemoteCatalog 1
#define ZULTA_TAKEN_MyrAPI_queryRemoteCatalog(r) true
#define ZULTA_MAY_TAKE_MyrAPI_queryReply 1
#define ZULTA_TAKEN_MyrAPI_queryReply(r) true
#define ZULTA_MAY_TAKE_MyrAPI_addInputTrigger 1
#define ZULTA_TAKEN_MyrAPI_addInputTrigger(r) \
    ((r) == tevaku::CRANKAPI_RUNNING || (r) == tevaku::CRANKAPI_IDLE)
#define ZULTA_MAY_TAKE_MyrSpace_emitSignal 1
#define ZULTA_TAKEN_MyrSpace_emitSignal(r) true
#define ZULTA_MAY_TAKE_MyrSpace_queryReply 1
#define ZULTA_TAKEN_MyrSpace_queryReply(r) true
#define ZULTA_MAY_TAKE_MessageIndex_addMessage 1
#define ZULTA_TAKEN_MessageIndex_addMessage(r) (r)
#define ZULTA_MAY_TAKE_TimeQueue_addSchedule 1
#define ZULTA_TAKEN_TimeQueue_addSchedule(r) (r)
// Calls with a parameter of the same name that only read the object.
#define ZULTA_MAY_TAKE_MyrSpace_postMessage 0
#define ZULTA_TAKEN_MyrSpace_postMessage(r) false
#define ZULTA_MAY_TAKE_MyrSpace_query 0
#define ZULTA_TAKEN_MyrSpace_query(r) false
%}

%typemap(in, noblock=1) SWIGTYPE* HANDED_OVER (void* argp = 0, int res = 0, int own = 0) {
  res = SWIG_ConvertPtrAndOwn($input, &argp, $descriptor, %convertptr_flags, &own);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp && $input != Py_None) {
    ZultaRaiseGone($input, "$symname", $argnum);
    SWIG_fail;
  }
  if (ZULTA_MAY_TAKE_$symname && argp && !(own & SWIG_POINTER_OWN)) {
    SWIG_exception_fail(SWIG_RuntimeError, "in method '$symname', argument $argnum of type '$type': "
      "the call takes the object over, and this proxy's object is not owned by it (given up with "
      "thisown = False, or belonging to the kit or to another object): pass an object this program "
      "owns, or a copy of it (copy())");
  }
  $1 = %reinterpret_cast(argp, $ltype);
}
%typemap(argout, noblock=1) SWIGTYPE* HANDED_OVER {
  if ($1 && ZULTA_TAKEN_$symname(result)) {
    void* released = 0;
    SWIG_ConvertPtr($input, &released, $descriptor, SWIG_POINTER_RELEASE);
  }
}

// A proxy whose object was handed over refuses every further call (its
// conversion, lifetime.i, says so); what is left null here is None given as
// the object of the call, the wrong type.
%typemap(check, noblock=1) SWIGTYPE* self {
  if (!$1) {
    SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument 1: the object of the call is None");
  }
}

// Received messages, APIs of a space, objects that are gone, arrays the kit
// hands over, records made in Python.
%include "lifetime.i"

// Members, fields, pointer arguments and raw data that Python could
// otherwise misuse to end the interpreter.
%include "guards.i"

%template(StringVector) std::vector<std::string>;
%template(IntVector) std::vector<int64_t>;
%template(FloatVector) std::vector<double>;

// ---------------------------------------------------------------------------
// A text argument ends at its first zero byte on the kit's side: a str
// holding one is refused rather than cut there.  size counts the text's
// bytes and its terminating zero.
%{
static inline bool ZultaTextHasZero(const char* text, size_t size) {
    return text && size && std::strlen(text) + 1 < size;
}
#define ZULTA_TEXT_HAS_ZERO "a text argument may not hold a zero byte (the kit would read it only up to there)"
%}
%typemap(in, noblock=1) const char* (char* buf = 0, int alloc = 0, size_t tsize = 0) {
  {
    int res = SWIG_AsCharPtrAndSize($input, &buf, &tsize, &alloc);
    if (!SWIG_IsOK(res)) {
      %argument_fail(res, "$type", $symname, $argnum);
    }
    if (ZultaTextHasZero(buf, tsize)) {
      SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum: " ZULTA_TEXT_HAS_ZERO);
    }
  }
  $1 = ($1_ltype)buf;
}
%typemap(freearg, noblock=1, match="in") const char* {
  if (alloc$argnum == SWIG_NEWOBJ) delete[] buf$argnum;
}

// The same for a text given as a standard string, which the kit reads as a
// character pointer (a name, a key, a path).  (The vectors of strings above
// hold values, and the calls that read the string whole, zero bytes
// included, take it as it is: see after waits.i.)
%typemap(check, noblock=1) const std::string& {
  if ($1 && $1->find('\0') != std::string::npos) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum: " ZULTA_TEXT_HAS_ZERO);
  }
}
%typemap(check, noblock=1) std::string {
  if ($1.find('\0') != std::string::npos) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum: " ZULTA_TEXT_HAS_ZERO);
  }
}

// A text given for a writable character pointer: the kit may write into it,
// so it always gets a copy of its own (the generator would otherwise hand
// over the text object's own bytes, which Python shares and never changes).
%typemap(in, noblock=1) char* (char* buf = 0, int alloc = 0, size_t tsize = 0) {
  {
    int res = SWIG_AsCharPtrAndSize($input, &buf, &tsize, &alloc);
    if (!SWIG_IsOK(res)) {
      %argument_fail(res, "$type", $symname, $argnum);
    }
    if (ZultaTextHasZero(buf, tsize)) {
      SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum: " ZULTA_TEXT_HAS_ZERO);
    }
    if (buf && alloc != SWIG_NEWOBJ) {
      size_t n = std::strlen(buf) + 1;
      char* copy = new char[n];
      std::memcpy(copy, buf, n);
      buf = copy;
      alloc = SWIG_NEWOBJ;
    }
  }
  $1 = buf;
}
%typemap(freearg, noblock=1, match="in") char* {
  if (alloc$argnum == SWIG_NEWOBJ) delete[] buf$argnum;
}

// ---------------------------------------------------------------------------
// Data given with its size: a str (its UTF-8 bytes), bytes, bytearray or any
// other object with a contiguous buffer.  The kit gets the object's bytes
// whole, zero bytes included, followed by a zero byte; the size beside them
// may not exceed those bytes and that zero.  Where no size follows, the
// argument is an ordinary text and only a str (or None) is taken.
%{
#include <cstring>
#include <new>
// The bytes of a data argument: a pointer into a str or bytes object, or a
// copy of any other buffer (its owner could change or resize it).
static int ZultaAsData(PyObject* obj, char** buf, size_t* len, int* alloc, bool* raw) {
    *buf = 0;
    *len = 0;
    *alloc = 0;
    *raw = false;
    if (obj == Py_None) return SWIG_OK;
    if (PyUnicode_Check(obj)) {
        size_t size = 0;
        int res = SWIG_AsCharPtrAndSize(obj, buf, &size, alloc);
        if (SWIG_IsOK(res) && size) *len = size - 1;
        return res;
    }
    *raw = true;
    if (PyBytes_Check(obj)) {
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(obj, buf, &n) < 0) return SWIG_TypeError;
        *len = (size_t)n;
        *alloc = SWIG_OLDOBJ;
        return SWIG_OK;
    }
    Py_buffer view;
    if (!PyObject_CheckBuffer(obj) || PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        return SWIG_TypeError;
    }
    char* copy = new (std::nothrow) char[(size_t)view.len + 1];
    if (!copy) {
        PyBuffer_Release(&view);
        return SWIG_MemoryError;
    }
    std::memcpy(copy, view.buf, (size_t)view.len);
    copy[view.len] = 0;
    *len = (size_t)view.len;
    PyBuffer_Release(&view);
    *buf = copy;
    *alloc = SWIG_NEWOBJ;
    return SWIG_OK;
}
static inline uint64_t ZultaDataCapacity(const char* data, size_t len) {
    return data ? (uint64_t)len + 1 : 0;
}
// Lengths and buffer sizes given beside a writable text: the binding's copy
// of the text holds its bytes and the terminating zero.
static inline uint64_t ZultaTextCapacity(const char* text) {
    return text ? (uint64_t)std::strlen(text) + 1 : 0;
}
%}
%typemap(in, noblock=1) const char* DATA (char* buf = 0, size_t blen = 0, int alloc = 0, bool raw = false) {
  {
    int res = ZultaAsData($input, &buf, &blen, &alloc, &raw);
    if (!SWIG_IsOK(res)) {
      %argument_fail(res, "$type", $symname, $argnum);
    }
  }
  $1 = buf;
}
%typemap(freearg, noblock=1, match="in") const char* DATA {
  if (alloc$argnum == SWIG_NEWOBJ) delete[] buf$argnum;
}
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_STRING) const char* DATA {
  $1 = ($input == Py_None || PyUnicode_Check($input) || PyObject_CheckBuffer($input)) ? 1 : 0;
}
// The same name without a size beside it: a text.
%typemap(check, noblock=1) const char* DATA {
  if (raw$argnum) {
    SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument $argnum of type '$type': a text is expected here (bytes are taken where a size follows them)");
  }
  if (ZultaTextHasZero($1, blen$argnum + 1)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum: " ZULTA_TEXT_HAS_ZERO);
  }
}
%apply const char* DATA {
  const char* value, const char* data, const char* rawdata, const char* addr,
  const char* bitfield, const char* text, const char* substr, const char* str,
  const char* ascii, const char* imgData, const char* dat, const char* src
};
%define %zulta_data_sized(PATTERN)
%typemap(check, noblock=1) PATTERN {
  if ((uint64_t)$2 > ZultaDataCapacity($1, blen$argnum)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum: the size is larger than the data given");
  }
}
%enddef
%define %zulta_sized(PATTERN)
%typemap(check, noblock=1) PATTERN {
  if ((uint64_t)$2 > ZultaTextCapacity($1)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum: the size is larger than the text given");
  }
}
%enddef
%define %zulta_sized3(PATTERN)
%typemap(check, noblock=1) PATTERN {
  if ((uint64_t)$3 > ZultaTextCapacity($1)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum: the size is larger than the text given");
  }
}
%enddef
// Data read with its size.
%zulta_data_sized((const char* value, uint32_t size))
%zulta_data_sized((const char* data, uint32_t size))
%zulta_data_sized((const char* data, uint64_t size))
%zulta_data_sized((const char* data, uint64_t available))
%zulta_data_sized((const char* data, uint32_t maxDraftSize))
%zulta_data_sized((const char* rawdata, uint32_t maxDraftSize))
%zulta_data_sized((const char* data, uint32_t length))
%zulta_data_sized((const char* data, uint32_t len))
%zulta_data_sized((const char* addr, uint32_t length))
%zulta_data_sized((const char* bitfield, uint32_t bytesize))
%zulta_data_sized((const char* text, uint32_t len))
%zulta_data_sized((const char* substr, uint32_t len))
%zulta_data_sized((const char* str, uint32_t size))
%zulta_data_sized((const char* ascii, uint32_t len))
%zulta_data_sized((const char* imgData, uint32_t size))
%zulta_data_sized((const char* dat, uint32_t len))
// Buffers the kit writes into (from Python, the binding's copy of a text).
%zulta_sized((char* bitfield, uint32_t bytesize))
%zulta_sized((char* str, uint32_t size))
%zulta_sized((char* src, uint32_t len))
%zulta_sized((char* dst, uint32_t dstlen))
%zulta_sized((char* dst, uint32_t maxsize))
%zulta_sized((char* result, uint16_t size))
%zulta_sized((char* buffer, uint32_t size))
%zulta_sized((char* errorString, uint16_t errorStringMaxSize))
%zulta_sized((char* text, uint16_t textSize))
%zulta_sized((char* name, uint32_t maxSize))
%zulta_sized((char* language, uint32_t maxSize))
%zulta_sized((char* script, uint32_t maxSize))
%zulta_sized((char* filename, uint32_t maxSize))
%zulta_sized((char* buffer, uint32_t maxSize))
%zulta_sized((char* buffer, uint64_t maxSize))
%zulta_sized3((char* dst, const char* src, uint32_t maxlen))
// Pixel rows read from data: height rows of width x depth bytes, each
// padded to four bytes.
%typemap(check, noblock=1) (const char* src, uint32_t width, uint32_t height, uint32_t depth) {
  if (((uint64_t)$2 * $4 + 3) / 4 * 4 * (uint64_t)$3 > ZultaDataCapacity($1, blen$argnum)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum: the pixel rows are larger than the text given");
  }
}
// A text is never a mapped segment (a segment's address reaches Python only
// as the text it holds): unmapping the binding's copy of one is refused.
%typemap(check, noblock=1) (char* data, uint64_t size) {
  if ($1) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum: a text is not a shared memory segment");
  }
}
%zulta_sized3((char* dest, const char* filename, uint32_t maxsize))

// Sizes and counts that a call hands back through a reference arrive as
// further results.
// (They start at 0: a call that returns early without writing one hands
// back 0, not what the memory held.)
%define %zulta_output(TYPE, NAME)
%apply TYPE& OUTPUT { TYPE& NAME };
%typemap(in, numinputs=0, noblock=1) TYPE& NAME (TYPE temp = 0, int res = SWIG_TMPOBJ) {
  $1 = &temp;
}
%enddef
%zulta_output(uint32_t, count)
%zulta_output(uint32_t, length)
%zulta_output(uint64_t, size)

// ---------------------------------------------------------------------------
// Variable argument lists: only the fixed arguments are taken, and the text
// given as the format is printed literally.
%typemap(in, numinputs=1) (const char* format, ...) (char* buf = 0, int alloc = 0) {
  size_t tsize = 0;
  int res = SWIG_AsCharPtrAndSize($input, &buf, &tsize, &alloc);
  if (!SWIG_IsOK(res)) {
    SWIG_exception_fail(SWIG_ArgError(res), "in method '" "$symname" "', argument " "$argnum" " of type '" "const char *" "'");
  }
  if (ZultaTextHasZero(buf, tsize)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum: " ZULTA_TEXT_HAS_ZERO);
  }
  $1 = (char*)"%s";
  $2 = (void*)buf;
}
%typemap(freearg) (const char* format, ...) {
  if (alloc$argnum == SWIG_NEWOBJ) %delete_array(buf$argnum);
}
%apply (const char* format, ...) { (const char* formatstring, ...) };
// Further Python arguments are accepted and ignored, by the proxy too.
%feature("compactdefaultargs") tevaku::MyrAPI::logPrint;
// The form that hands back its size takes a reference Python cannot give.
%ignore tevaku::utils::StringFormat(uint32_t&, const char*, ...);

// ---------------------------------------------------------------------------
// Buffers that the kit allocates with array new and hands to the caller: the
// binding turns each into a str and releases it.
%newobject tevaku::utils::TextSubstringCopy;
%newobject tevaku::utils::ReadAFile;
%newobject tevaku::utils::GetFileList;
%newobject tevaku::PrintTime;
%newobject tevaku::PrintTimeOnly;
%newobject tevaku::PrintDate;
%newobject tevaku::PrintTimeSortable;
%newobject tevaku::PrintTimeSortableMillisec;
%newobject tevaku::PrintTimeSortableMicrosec;
%newobject tevaku::PrintDateSortable;
%newobject tevaku::PrintDateSortableDelimiter;
%newobject tevaku::PrintTimeDif;
%newobject tevaku::DataMessage::getDataCopy;
%newobject tevaku::Bitmap::getGrayScaleDataCopy;
%newobject tevaku::Bitmap::toBitmapFileFormat;
%newobject tevaku::Bitmap::DataToBitmapFileFormat;
%newobject tevaku::Bitmap::DataToEncodingFormat;
%newobject tevaku::Bitmap::convertBitmapFileDataRunLength;
%newobject tevaku::Bitmap::differenceBitmapFileData;
%newobject tevaku::Bitmap::differenceBitmapFileDataRunLength;
%newobject tevaku::Bitmap::createResizedData;
%newobject tevaku::ImageResizeUp;
%newobject tevaku::ImageResizeDown;
%newobject tevaku::ImageResizeUp66;
%newobject tevaku::ImageResizeDown66;
%newobject tevaku::MyrAPI::getPrivateDataCopy;

// Objects that a function makes for its caller (copies, conversions,
// encodings, query results) belong to their proxy, so that collecting the
// proxy frees them.  This is the whole list of calls whose result the caller
// owns; the binding's tests measure each for what it keeps per call.
%newobject tevaku::DataMessage::copy;
%newobject tevaku::DataMessage::getAttachedMessageCopy;
%newobject tevaku::Bitmap::toMessage;
%newobject tevaku::Bitmap::getCopy;
%newobject tevaku::Bitmap::getResizedCopy;
%newobject tevaku::Bitmap::runLengthEncode;
%newobject tevaku::Bitmap::runLengthDestructiveEncode;
%newobject tevaku::Bitmap::getCompressedUpdate;
%newobject tevaku::Bitmap::operator-;
%newobject tevaku::BitmapUpdate::toBitmap;
%newobject tevaku::MyrAPI::retrieveAllSystemIDs;
%newobject tevaku::MessagePlayer::waitForNextMessage;
%newobject tevaku::MyrSpace::waitForSignal;
%newobject tevaku::TimeQueue::waitForNextEvent;

// Blocks of concatenated messages and sized formatted texts come from malloc.
%typemap(newfree) char* queryMessages "free($1);";
%newobject tevaku::MessageIndex::queryMessages;

// Only the message and signal waits of the component API, and the space's
// signal wait (waits.i), let other Python threads run while they block.
%thread tevaku::MyrAPI::waitForNewMessage;
%thread tevaku::MyrAPI::waitForNewMessageGroup;
%thread tevaku::MyrAPI::waitForSignal;
%include "waits.i"
%include "interpreters.i"

// Calls that read a standard string whole, zero bytes included: encodings
// (Base64, HTML, JSON), the parts of a URL and the replacers.
%typemap(check) const std::string& bytes "";
%typemap(check) const std::string& text "";
%typemap(check) const std::string& url "";
%typemap(check) std::string str "";
%typemap(check) std::string key "";
%typemap(check) std::string value "";
%typemap(check) std::string name "";

// Locks, semaphores and queues held inside kit objects are reachable only as
// opaque handles and cannot be replaced.
%immutable tevaku::MyrAPI::apiMutex;
%immutable tevaku::MyrAPI::inputQueueSemaphore;
%immutable tevaku::MyrAPI::inputQueue;
%immutable tevaku::MyrAPI::currentGroupMap;
%immutable tevaku::MyrSpace::threadPoolMutex;
%immutable tevaku::MyrSpace::signalsMutex;
// Shared with the space's threads; read through hasShutdown().
%ignore tevaku::MyrSpace::finishedShuttingDown;
%ignore tevaku::MyrAPILendTriggerSpec;
%ignore tevaku::MyrSpaceCheckConnection;
%ignore tevaku::MyrAPIReturnTriggerSpecs;
%ignore tevaku::TakeTrigger;
%immutable tevaku::SignalStruct::event;
%immutable tevaku::SignalStruct::mutex;
%immutable tevaku::TimeQueue::mutex;
%immutable tevaku::TimeQueue::semaphore;

// Pixel buffers and pointers into a message are read only: replacing them
// from Python would free memory the object does not own or shrink a buffer
// the object keeps writing to.
%immutable tevaku::Bitmap::data;
%immutable tevaku::BitmapUpdate::data;
%immutable tevaku::Pixel::value;
%immutable tevaku::DataMessage::data;
%immutable tevaku::DataMessage::_lastFindKeyResult;

// ---------------------------------------------------------------------------
// Not exposed: locks, semaphores, events and timers, the thread registry, the
// self-test runner, the XML reader and the JSON tokenizer.
%ignore tevaku::utils::Mutex;
%ignore tevaku::utils::Semaphore;
%ignore tevaku::utils::Event;
%ignore tevaku::utils::Timer;
%ignore tevaku::utils::TimerSchedule;
%ignore tevaku::utils::TimerTrigger;
%ignore tevaku::utils::DrumBeatInfo;
%ignore tevaku::utils::ProcessData;
%ignore tevaku::utils::PosixLaunchRequest;
%ignore tevaku::DataMessageEntryView;

// Calls that keep the very buffer they are given: from Python that buffer is
// the binding's temporary copy of a str, freed as soon as the call returns.
%ignore tevaku::DataMessage::DataMessage(char* data, bool copy);
%ignore tevaku::DataMessage::swapMessageData;
%ignore tevaku::Bitmap::Bitmap(char* imgData, uint32_t w, uint32_t h, bool takeData);
%ignore tevaku::Bitmap::adopt;
%ignore myrlevels;
%ignore tevaku::Runnable;
%ignore tevaku::ThreadManager;
%ignore tevaku::ThreadDataHeader;
%ignore tevaku::ThreadStats;

// Free functions of the thread registry, the lock, semaphore, timer and
// registry layers, and the self-test registrations stay inside the kit.
%ignore CalcTimeout;
%ignore CheckForThreadFinished;
%ignore ClearDrumBeats;
%ignore ClearEventRegistry;
%ignore ClearMutexRegistry;
%ignore ClearSemaphoreRegistry;
%ignore ClearSharedMemoryRecords;
%ignore ClearTimerRegistry;
%ignore ContinueThread;
%ignore CopyRegistryTree;
%ignore CreateDrumBeat;
%ignore CreateThread;
%ignore DeleteRegistryKey;
%ignore DeleteRegistryTree;
%ignore DestroyMutex;
%ignore DestroySemaphore;
%ignore DestroySharedMemorySegment;
%ignore DetachSharedMemorySegment;
%ignore EndDrumBeat;
%ignore EnterMutex;
%ignore GetCPUTicks;
%ignore GetColorMap;
%ignore GetCurrentThread;
%ignore GetSemaphore;
%ignore GetSharedObjectMode;
%ignore GetThreadPriority;
%ignore GetTime;
%ignore IsThreadRunning;
%ignore LeaveMutex;
%ignore PauseThread;
%ignore ReadRegistryDWORD;
%ignore ReadRegistryQWORD;
%ignore ReadRegistryString;
%ignore ReapThread;
%ignore RenameRegistryTree;
%ignore SetSharedObjectMode;
%ignore SharedMemoryAccessProblem;
%ignore SetThreadPriority;
%ignore SignalSemaphore;
%ignore SignalThread;
%ignore StartDrumBeat;
%ignore StopDrumBeat;
%ignore TerminateThread;
%ignore TryReapThread;
%ignore UnitTest_Timer;
%ignore WaitForNextEvent;
%ignore WaitForSemaphore;
%ignore WaitForThreadToFinish;
%ignore WriteRegistryDWORD;
%ignore WriteRegistryQWORD;
%ignore WriteRegistryString;
%rename("$ignore", regextarget=1) "^Register_.*_Tests$";
%ignore tevaku::utils::ProcessInformationMap;
%ignore tevaku::utils::TerminalMasterMap;
%ignore tevaku::utils::DrumBeatMap;
%ignore tevaku::utils::CleanShutdownInstanceCount;
%ignore tevaku::utils::Timer::timers;
%ignore tevaku::utils::StringFormatVA;
// The kit's own safe file writers (recordings, self-test output).
%ignore tevaku::utils::ReplaceAFile;
%ignore tevaku::utils::WriteANewFile;
%ignore tevaku::utils::AppendToAFileSafely;
%ignore tevaku::utils::SyncAFile;
%ignore tevaku::utils::SyncAFileSystem;
// Liveness of the processes recorded in a node's tables (kit-internal).
%ignore tevaku::utils::GetProcessStartTime;
%ignore tevaku::utils::RecordedProcessRuns;
// The text writers' UTF-8 character check (kit-internal).
%ignore tevaku::utils::UTF8MultiByteLength;

// Receivers are implemented natively and owned by the kit.
%nodefaultdtor tevaku::utils::LogReceiver;

// The XML reader passes only as an opaque handle.
namespace tevaku { class XMLNode; }
// The memory manager of a space passes only as an opaque handle.
namespace tevaku { class MemoryManager; }


// ---------------------------------------------------------------------------
// Constants: the values of the headers' const definitions are installed into
// the module's dictionary as constants (the generator would otherwise make
// each a read-only global of cvar).
%rename("$ignore", %$isvariable) CONTEXT_OTHER_ROOT;
%rename("$ignore", %$isvariable) CONTEXT_EQUAL;
%rename("$ignore", %$isvariable) CONTEXT_SUPERSEDES;
%rename("$ignore", %$isvariable) CONTEXT_INCLUDED;
%rename("$ignore", %$isvariable) UNUSEDID;
%rename("$ignore", %$isvariable) CONSTCHARID;
%rename("$ignore", %$isvariable) TIMEID;
%rename("$ignore", %$isvariable) CHARDATAID;
%rename("$ignore", %$isvariable) INTID;
%rename("$ignore", %$isvariable) DOUBLEID;
%rename("$ignore", %$isvariable) CONSTCHARINFOID;
%rename("$ignore", %$isvariable) CHARDATAINFOID;
%rename("$ignore", %$isvariable) MYRANTEXINDEXID;
%rename("$ignore", %$isvariable) MYRANTEXMASTERID;
%rename("$ignore", %$isvariable) TEMPORALMEMORYID;
%rename("$ignore", %$isvariable) PROCESSMEMORYID;
%rename("$ignore", %$isvariable) COMPONENTMEMORYID;
%rename("$ignore", %$isvariable) DATAMAPSMEMORYID;
%rename("$ignore", %$isvariable) DATAMESSAGEOLDID;
%rename("$ignore", %$isvariable) CONTROLMESSAGEID;
%rename("$ignore", %$isvariable) LOGENTRYID;
%rename("$ignore", %$isvariable) TIMESYNCDATA;
%rename("$ignore", %$isvariable) TRIGGERDATA;
%rename("$ignore", %$isvariable) RETRIEVEDATA;
%rename("$ignore", %$isvariable) POSTDATA;
%rename("$ignore", %$isvariable) COMPONENTSETUPDATA;
%rename("$ignore", %$isvariable) IDRESERVATION;
%rename("$ignore", %$isvariable) TYPELEVELID;
%rename("$ignore", %$isvariable) CONTEXTLEVELID;
%rename("$ignore", %$isvariable) CRANKID;
%rename("$ignore", %$isvariable) COMPONENTID;
%rename("$ignore", %$isvariable) TAGID;
%rename("$ignore", %$isvariable) NODEINFOPACKID;
%rename("$ignore", %$isvariable) NODEMAPID;
%rename("$ignore", %$isvariable) DATAMESSAGEINFOID;
%rename("$ignore", %$isvariable) DATAMESSAGEDRAFTID;
%rename("$ignore", %$isvariable) MEMORYREQUESTSERVERID;
%rename("$ignore", %$isvariable) DYNAMICMEMORYID;
%rename("$ignore", %$isvariable) OBSERVATIONID;
%rename("$ignore", %$isvariable) DATAMESSAGEID;
%rename("$ignore", %$isvariable) TRIGGERGROUPDATA;
%rename("$ignore", %$isvariable) INT32_NOVALUE;
%rename("$ignore", %$isvariable) INT64_NOVALUE;
%rename("$ignore", %$isvariable) FLOAT64_NOVALUE;
%rename("$ignore", %$isvariable) MAXKEYNAMELEN;
%rename("$ignore", %$isvariable) MAXVALUENAMELEN;
%rename("$ignore", %$isvariable) MAXCONTENTLEN;
%rename("$ignore", %$isvariable) MAXFILENAMELEN;
%rename("$ignore", %$isvariable) MAXSCRIPTLEN;
%rename("$ignore", %$isvariable) WINSHMEMSPACE;
%rename("$ignore", %$isvariable) COMP_WHITEBOARD;
%rename("$ignore", %$isvariable) COMP_CATALOG;
%rename("$ignore", %$isvariable) COMP_STREAM;
%rename("$ignore", %$isvariable) COMP_FEED;
%rename("$ignore", %$isvariable) COMP_SERVICE;
%rename("$ignore", %$isvariable) COMP_MODULE;
%rename("$ignore", %$isvariable) COMP_INTERNAL;
%rename("$ignore", %$isvariable) COMP_EXTERNAL;
%rename("$ignore", %$isvariable) COMP_MIGRATE_NO;
%rename("$ignore", %$isvariable) COMP_MIGRATE_ALLOW;
%rename("$ignore", %$isvariable) LOG_NOTOPIC;
%rename("$ignore", %$isvariable) LOG_SYSTEM;
%rename("$ignore", %$isvariable) LOG_NETWORK;
%rename("$ignore", %$isvariable) LOG_MEMORY;
%rename("$ignore", %$isvariable) LOG_PROCESS;
%rename("$ignore", %$isvariable) LOG_TOPIC5;
%rename("$ignore", %$isvariable) LOG_TOPIC6;
%rename("$ignore", %$isvariable) LOG_TOPIC7;
%rename("$ignore", %$isvariable) LOG_TOPIC8;
%rename("$ignore", %$isvariable) LOG_TOPIC9;
%rename("$ignore", %$isvariable) LOG_TOPIC10;
%rename("$ignore", %$isvariable) LOG_TOPIC11;
%rename("$ignore", %$isvariable) LOG_SPACE;
%rename("$ignore", %$isvariable) LOG_COMPONENT;
%rename("$ignore", %$isvariable) LOG_MAXCOUNT;
%rename("$ignore", %$isvariable) LOGPRINT;
%rename("$ignore", %$isvariable) LOGDEBUG;
%rename("$ignore", %$isvariable) THREAD_STATS_OFF;
%rename("$ignore", %$isvariable) THREAD_STATS_AUTO;
%rename("$ignore", %$isvariable) THREAD_STATS_ADHOC;
%rename("$ignore", %$isvariable) CNSPRIORITY;
%rename("$ignore", %$isvariable) FACTORYPRIORITY;
%rename("$ignore", %$isvariable) MAXSHMEMNAMELEN;
%rename("$ignore", %$isvariable) MUTEXMEMSIZE;
%rename("$ignore", %$isvariable) EVENTMEMSIZE;
%rename("$ignore", %$isvariable) SEMAPHOREMEMSIZE;
%rename("$ignore", %$isvariable) MUTEX_INVALID;
%rename("$ignore", %$isvariable) BITFREE;
%rename("$ignore", %$isvariable) BITOCCUPIED;
%rename("$ignore", %$isvariable) PROC_ERROR;
%rename("$ignore", %$isvariable) PROC_TERMINATED;
%rename("$ignore", %$isvariable) PROC_NOTSTARTED;
%rename("$ignore", %$isvariable) PROC_RUNNING;
%rename("$ignore", %$isvariable) PROC_TIMEOUT;
%rename("$ignore", %$isvariable) NUM_PIPES;
%rename("$ignore", %$isvariable) PARENT_WRITE_PIPE;
%rename("$ignore", %$isvariable) PARENT_READ_PIPE;
%rename("$ignore", %$isvariable) READ_FD;
%rename("$ignore", %$isvariable) WRITE_FD;
%rename("$ignore", %$isvariable) PROCBUFSIZE;
%rename("$ignore", %$isvariable) MAXCOMMANDLINELEN;
%rename("$ignore", %$isvariable) OSCPU_UNKNOWN;
%rename("$ignore", %$isvariable) OSCPU_X86;
%rename("$ignore", %$isvariable) OSCPU_AMD64;
%rename("$ignore", %$isvariable) OSCPU_IA64;
%rename("$ignore", %$isvariable) THREAD_NONE;
%rename("$ignore", %$isvariable) THREAD_TERMINATED;
%rename("$ignore", %$isvariable) THREAD_INIT;
%rename("$ignore", %$isvariable) THREAD_RUNNING;
%rename("$ignore", %$isvariable) THREAD_PAUSED;
%rename("$ignore", %$isvariable) THREAD_INTERRUPTED;
%rename("$ignore", %$isvariable) USEC_YEAR_0_TO_1970;
%rename("$ignore", %$isvariable) TIME_YEAR_1970;
%rename("$ignore", %$isvariable) TMC_MASTER;
%rename("$ignore", %$isvariable) TMC_SLAVE;
%rename("$ignore", %$isvariable) TMC_SYNC_INTERVAL;
%rename("$ignore", %$isvariable) SECOND_MS;
%rename("$ignore", %$isvariable) DAY_MS;
%rename("$ignore", %$isvariable) SECS_PER_MIN;
%rename("$ignore", %$isvariable) SECS_PER_HOUR;
%rename("$ignore", %$isvariable) SECS_PER_DAY;
%rename("$ignore", %$isvariable) SECS_PER_WEEK;
%rename("$ignore", %$isvariable) SECS_PER_MONTH;
%rename("$ignore", %$isvariable) SECS_PER_YEAR;
%rename("$ignore", %$isvariable) CURRENTDATAMESSAGEVERSION;
%rename("$ignore", %$isvariable) MESSAGE_NON_GUARANTEED;
%rename("$ignore", %$isvariable) DATACTRL;
%rename("$ignore", %$isvariable) RLECTRL;
%rename("$ignore", %$isvariable) DIFCTRL;
%rename("$ignore", %$isvariable) TRIGGERFILTER_HASKEY;
%rename("$ignore", %$isvariable) TRIGGERFILTER_EQUALS;
%rename("$ignore", %$isvariable) TRIGGERFILTER_NOTEQUALS;
%rename("$ignore", %$isvariable) TRIGGERFILTER_EQUALSNUMERIC;
%rename("$ignore", %$isvariable) TRIGGERFILTER_NOTEQUALSNUMERIC;
%rename("$ignore", %$isvariable) TRIGGERFILTER_GREATERTHAN;
%rename("$ignore", %$isvariable) TRIGGERFILTER_LESSTHAN;
%rename("$ignore", %$isvariable) TRIGGERFILTER_MAXAGE;
%rename("$ignore", %$isvariable) INDEX_TIME;
%rename("$ignore", %$isvariable) INDEX_STRING;
%rename("$ignore", %$isvariable) INDEX_INTEGER;
%rename("$ignore", %$isvariable) INDEX_FLOAT;
%rename("$ignore", %$isvariable) TRIGGERGROUP_COUNT_ALL;
%rename("$ignore", %$isvariable) CRANKAPI_FAILED;
%rename("$ignore", %$isvariable) CRANKAPI_INUSE;
%rename("$ignore", %$isvariable) CRANKAPI_RUNNING;
%rename("$ignore", %$isvariable) CRANKAPI_IDLE;
%rename("$ignore", %$isvariable) POST_FAILED;
%rename("$ignore", %$isvariable) POST_NOSPEC;
%rename("$ignore", %$isvariable) POST_OUTOFCONTEXT;
%rename("$ignore", %$isvariable) QUERY_FAILED;
%rename("$ignore", %$isvariable) QUERY_TIMEOUT;
%rename("$ignore", %$isvariable) QUERY_NAME_UNKNOWN;
%rename("$ignore", %$isvariable) QUERY_COMPONENT_UNKNOWN;
%rename("$ignore", %$isvariable) QUERY_QUERYFAILED;
%rename("$ignore", %$isvariable) QUERY_SUCCESS;
%rename("$ignore", %$isvariable) QUERY_NOT_AVAILABLE;
%rename("$ignore", %$isvariable) QUERY_NOT_REACHABLE;
%rename("$ignore", %$isvariable) PROCMESSAGE;
%rename("$ignore", %$isvariable) PROCSIGNAL;
%rename("$ignore", %$isvariable) PROCREQUEST;
%rename("$ignore", %$isvariable) SOCKET_ERROR;
%rename("$ignore", %$isvariable) INVALID_SOCKET;
%rename("$ignore", %$isvariable) SD_BOTH;
%rename("$ignore", %$isvariable) ERROR64;
%rename("$ignore", %$isvariable) ERROR32;
%rename("$ignore", %$isvariable) ERROR16;
%rename("$ignore", %$isvariable) ERROR8;
%rename("$ignore", %$isvariable) LOCALHOSTIP;
%rename("$ignore", %$isvariable) NOSUCHFILE;
%rename("$ignore", %$isvariable) STANDARDFILE;
%rename("$ignore", %$isvariable) STANDARDDIR;
%rename("$ignore", %$isvariable) MINUTE_MS;
%rename("$ignore", %$isvariable) HOUR_MS;
%rename("$ignore", %$isvariable) WEEK_MS;
// Header values that the module does not expose.
%rename("$ignore", %$isvariable) CTRLKEY_LOGENTRY;
%rename("$ignore", %$isvariable) CTRLKEY_TRIGGERSPEC;
%rename("$ignore", %$isvariable) CTRLKEY_MESSAGE;
%rename("$ignore", %$isvariable) CTRLKEY_MEMBERS;
%rename("$ignore", %$isvariable) CTRLKEY_RETRIEVESPEC;
%rename("$ignore", %$isvariable) CTRLKEY_OPERATION;
%rename("$ignore", %$isvariable) CTRLKEY_TYPE;
%rename("$ignore", %$isvariable) CTRLKEY_EXT;
%rename("$ignore", %$isvariable) CTRLKEY_SUBDIR;
%rename("$ignore", %$isvariable) CTRLKEY_KEY;
%rename("$ignore", %$isvariable) CTRLKEY_VALUE;
%rename("$ignore", %$isvariable) CTRLKEY_BINARY;
%rename("$ignore", %$isvariable) CTRLKEY_NAME;
%rename("$ignore", %$isvariable) CTRLKEY_QUERY;
%rename("$ignore", %$isvariable) CTRLKEY_DATA;
%rename("$ignore", %$isvariable) CTRLKEY_REPLYDATA;
%rename("$ignore", %$isvariable) CTRLKEY_REPLYCOUNT;
%rename("$ignore", %$isvariable) CTRLKEY_DATAMESSAGE;
%rename("$ignore", %$isvariable) CTRLKEY_COMPID;
%rename("$ignore", %$isvariable) CTRLKEY_PROCID;
%rename("$ignore", %$isvariable) CTRLKEY_NODEID;
%rename("$ignore", %$isvariable) CTRLKEY_TEMPLATE;
%rename("$ignore", %$isvariable) CTRLKEY_SUBSCRIPTION;
%rename("$ignore", %$isvariable) CTRLKEY_INTERSYSTEM_SOURCENAME;
%rename("$ignore", %$isvariable) CTRLKEY_INTERSYSTEM_ADDRESS;
%rename("$ignore", %$isvariable) CTRLKEY_INTERSYSTEM_PORT;
%rename("$ignore", %$isvariable) INTERSYSTEM_DEFAULT_PORT;
%rename("$ignore", %$isvariable) SHARED_OBJECT_DEFAULT_MODE;
%rename("$ignore", %$isvariable) DATAMESSAGE_HEADER_SIZE;
%rename("$ignore", %$isvariable) DATAMESSAGE_OLD_HEADER_SIZE;
%rename("$ignore", %$isvariable) SUBS_NAMESIZE;
%rename("$ignore", %$isvariable) SUBS_VALUESIZE;
%rename("$ignore", %$isvariable) SUBS_CONTENTSIZE;
%rename("$ignore", %$isvariable) COMPONENTSETUP_SETUPSIZE;
%rename("$ignore", %$isvariable) MYRAPI_MAXQUEUEDNONGUARANTEED;

%include <zulta/Types.h>
%include <zulta/ObjectIDs.h>
%include <zulta/Utils.h>
%include <zulta/ThreadManager.h>
%include <zulta/MyrTime.h>
%include <zulta/Stats.h>
%include <zulta/MovingAverage.h>
%include <zulta/HTML.h>
%include <zulta/Base64.h>
// An entry's bytes read through its size: the str holds all of them, zero
// bytes included (undecodable bytes as surrogate escapes, so that
// str.encode('utf-8', 'surrogateescape') gives the bytes back), and never
// reads past the entry; the size follows as a result.  (The size is taken
// as a plain result: the generator's OUTPUT form keeps a status the
// conversions below do not read.)
%typemap(in, numinputs=0, noblock=1) uint32_t& size (uint32_t temp = 0) {
  $1 = &temp;
}
%typemap(argout, noblock=1) uint32_t& size {
  %append_output(SWIG_From_unsigned_SS_int(*$1));
}
%typemap(out, noblock=1) const char* getData, char* getDataCopy {
  $result = SWIG_Py_Void();
}
%typemap(argout, noblock=1) (const char* key, uint32_t& size) {
  if (result) {
    SWIG_Py_DECREF($result);
    $result = SWIG_FromCharPtrAndSize(result, *$2);
  }
  %append_output(SWIG_From_unsigned_SS_int(result ? *$2 : 0));
}
%include <zulta/DataMessage.h>
%clear (const char* key, uint32_t& size);
%typemap(out) const char* getData, char* getDataCopy;
%clear uint32_t& size;
%include <zulta/MessagePlayer.h>
// The geometry operators with several forms: a value of another type
// gives NotImplemented (so that Python tries the other operand, and == and
// != compare as unequal), a wrong number of arguments raises TypeError.
// (The generator's own fallback answers both with NotImplemented, and the
// count's error with it, which Python turns into SystemError.)
%{
static PyObject* ZultaNotImplemented() {
    Py_INCREF(Py_NotImplemented);
    return Py_NotImplemented;
}
%}
%define %zulta_operator_others(CLASS, OPER, PYNAME)
%feature("python:maybecall", "0") CLASS::OPER;
%feature("python:maybecall", "0") CLASS::PYNAME;
%extend CLASS {
  PyObject* PYNAME(PyObject* other) {
    (void)other;
    return ZultaNotImplemented();
  }
}
%enddef
%zulta_operator_others(tevaku::Point, operator+, __add__)
%zulta_operator_others(tevaku::Point, operator-, __sub__)
%zulta_operator_others(tevaku::Point, operator*, __mul__)
%zulta_operator_others(tevaku::Point, operator==, __eq__)
%zulta_operator_others(tevaku::PointFloat, operator+, __add__)
%zulta_operator_others(tevaku::PointFloat, operator-, __sub__)
%zulta_operator_others(tevaku::PointFloat, operator*, __mul__)
%zulta_operator_others(tevaku::PointFloat, operator==, __eq__)
%zulta_operator_others(tevaku::Box, operator+, __add__)
%zulta_operator_others(tevaku::Box, operator-, __sub__)
%zulta_operator_others(tevaku::Vector2D, operator+, __add__)
%zulta_operator_others(tevaku::Vector2D, operator-, __sub__)
%zulta_operator_others(tevaku::Vector2D, operator*, __mul__)
%zulta_operator_others(tevaku::Vector3D, operator+, __add__)
%zulta_operator_others(tevaku::Vector3D, operator-, __sub__)
%zulta_operator_others(tevaku::Vector3D, operator*, __mul__)
%include <zulta/MathClasses.h>
%include <zulta/Bitmap.h>
%include <zulta/Subscriptions.h>
%zulta_output(uint32_t, size)
%apply SWIGTYPE* HANDED_OVER { tevaku::DataMessage* msg };
%include <zulta/MessageIndex.h>
%clear uint32_t& size;
%clear tevaku::DataMessage* msg;
// ---------------------------------------------------------------------------
// Requests and their replies.  The reply a request hands back through a
// result pointer comes back from Python as a second result: [code, reply],
// reply a message the program owns, or None (no reply, or the request
// failed).  The C++ signatures stay as they are.
%typemap(in, numinputs=0, noblock=1) tevaku::DataMessage** result (tevaku::DataMessage* reply = 0),
                                     tevaku::DataMessage** resultMsg (tevaku::DataMessage* reply = 0) {
  $1 = &reply;
}
%typemap(argout, noblock=1) tevaku::DataMessage** result, tevaku::DataMessage** resultMsg {
  {
    PyObject* replyObj = ZultaOwnedMessage(*$1);
    if (!replyObj) SWIG_fail;
    %append_output(replyObj);
  }
}
// The port a space connects to: an int out of the port's range is refused
// by name (rather than as a call that fits no form).
%typemap(typecheck, precedence=SWIG_TYPECHECK_UINT16) uint16_t systemID {
  $1 = PyLong_Check($input) ? 1 : 0;
}
%typemap(in, noblock=1) uint16_t systemID {
  {
    int overflow = 0;
    const long long port = PyLong_Check($input) ? PyLong_AsLongLongAndOverflow($input, &overflow) : -1;
    if (!PyLong_Check($input)) {
      %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
    }
    if (port == -1 && PyErr_Occurred()) SWIG_fail;
    if (overflow || port < 0 || port > 65535) {
      PyErr_Format(PyExc_OverflowError, "in method '$symname', argument $argnum: port %R is out of range "
                   "(a port is 0 to 65535)", $input);
      SWIG_fail;
    }
    $1 = (uint16_t)port;
  }
}

// ---------------------------------------------------------------------------
// A retrieve's messages come back as a second result: [code, messages],
// messages a list of the messages that came, each the program's own.  The
// form given a retrieve record takes the record over (the kit deletes it).
%{
#define ZULTA_MAY_TAKE_MyrAPI_retrieve 1
#define ZULTA_TAKEN_MyrAPI_retrieve(r) true
%}
%typemap(in, numinputs=0, noblock=1) std::list<tevaku::DataMessage*>& list (std::list<tevaku::DataMessage*> temp) {
  $1 = &temp;
}
%typemap(argout, noblock=1) std::list<tevaku::DataMessage*>& list {
  {
    PyObject* messages = ZultaOwnedMessages(*$1);
    if (!messages) SWIG_fail;
    %append_output(messages);
  }
}
// (What was not handed on to Python: the call failed before.)
%typemap(freearg, noblock=1) std::list<tevaku::DataMessage*>& list {
  if ($1) {
    for (tevaku::DataMessage* m : *$1) delete m;
    $1->clear();
  }
}
%apply SWIGTYPE* HANDED_OVER { tevaku::RetrieveSpec* subRec };

// ---------------------------------------------------------------------------
// The trigger name of the two-argument message wait is an input text only.
%typemap(in) const char*& triggerName (char* buf = 0, int alloc = 0, const char* temp = 0) {
  size_t tsize = 0;
  int res = SWIG_AsCharPtrAndSize($input, &buf, &tsize, &alloc);
  if (!SWIG_IsOK(res)) {
    SWIG_exception_fail(SWIG_ArgError(res), "in method '" "$symname" "', argument " "$argnum" " of type '" "char const *&" "'");
  }
  if (ZultaTextHasZero(buf, tsize)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum: " ZULTA_TEXT_HAS_ZERO);
  }
  temp = buf;
  $1 = ($1_ltype)&temp;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_STRING) const char*& triggerName {
  $1 = SWIG_IsOK(SWIG_AsCharPtrAndSize($input, 0, NULL, 0)) ? 1 : 0;
}
%typemap(freearg) const char*& triggerName {
  if (alloc$argnum == SWIG_NEWOBJ) %delete_array(buf$argnum);
}

// Private data read through its size, whole, as entry bytes above.
%typemap(in, numinputs=0, noblock=1) uint64_t& size (uint64_t temp = 0) {
  $1 = &temp;
}
%typemap(argout, noblock=1) uint64_t& size {
  %append_output(PyLong_FromUnsignedLongLong(*$1));
}
%typemap(out, noblock=1) char* getPrivateDataCopy {
  $result = SWIG_Py_Void();
}
%typemap(argout, noblock=1) (const char* name, uint64_t& size) {
  if (result) {
    SWIG_Py_DECREF($result);
    $result = SWIG_FromCharPtrAndSize(result, (size_t)*$2);
  }
  %append_output(PyLong_FromUnsignedLongLong(result ? *$2 : 0));
}
// The current trigger's name is read and written under the API's lock: a
// wait on another thread rewrites it while it holds the lock.
%typemap(out, noblock=1) char currentTriggerName[ANY] {
  (void)$1;
  $result = SWIG_From_std_string(arg1->getCurrentTriggerName());
  if (!$result) SWIG_fail;
}
%typemap(memberin, noblock=1) char currentTriggerName[ANY] {
  {
    tevaku::utils::MutexHold hold(arg1->apiMutex, 1000, "python");
    if (!hold) {
      SWIG_exception_fail(SWIG_RuntimeError, "in method '$symname', the API's lock could not be had");
    }
    if ($input) memcpy($1, $input, $1_dim0 * sizeof(char));
    else memset($1, 0, $1_dim0 * sizeof(char));
  }
}
%apply SWIGTYPE* HANDED_OVER { tevaku::DataMessage* msg, tevaku::DataMessage* trigger };
%include <zulta/MyrAPI.h>
%clear (const char* name, uint64_t& size);
%clear uint64_t& size;
%zulta_output(uint64_t, size)
%typemap(out) char* getPrivateDataCopy;
%clear tevaku::DataMessage* msg, tevaku::DataMessage* trigger;
%clear const char*& triggerName;
%clear std::list<tevaku::DataMessage*>& list;
%clear tevaku::RetrieveSpec* subRec;
%clear char currentTriggerName[ANY];

%apply SWIGTYPE* HANDED_OVER { tevaku::DataMessage* msg, tevaku::DataMessage* resultMsg, tevaku::TimeQueueSchedule* schedule };
// The time-out of a request or a signal wait (the second argument of
// query and waitForSignal), refused by its name and unit when it is not a
// whole number of milliseconds that fits.
%typemap(in, noblock=1) uint32_t timeout {
  {
    int overflow = 0;
    const long long ms = PyLong_Check($input) ? PyLong_AsLongLongAndOverflow($input, &overflow) : -1;
    if (!PyLong_Check($input)) {
      PyErr_Format(PyExc_TypeError, "in method '$symname', argument 2 (timeout): a time-out is a whole "
                   "number of milliseconds, not %R", $input);
      SWIG_fail;
    }
    if (ms == -1 && PyErr_Occurred()) SWIG_fail;
    if (overflow || ms < 0 || ms > 4294967295LL) {
      PyErr_Format(PyExc_OverflowError, "in method '$symname', argument 2 (timeout): %R milliseconds is out "
                   "of range (0 to 4294967295)", $input);
      SWIG_fail;
    }
    $1 = (uint32_t)ms;
  }
}
%include <zulta/MyrSpace.h>
%clear uint32_t timeout;
%clear tevaku::DataMessage* msg, tevaku::DataMessage* resultMsg, tevaku::TimeQueueSchedule* schedule;

%constant uint8_t CONTEXT_OTHER_ROOT = CONTEXT_OTHER_ROOT;
%constant uint8_t CONTEXT_EQUAL = CONTEXT_EQUAL;
%constant uint8_t CONTEXT_SUPERSEDES = CONTEXT_SUPERSEDES;
%constant uint8_t CONTEXT_INCLUDED = CONTEXT_INCLUDED;
%constant uint32_t UNUSEDID = tevaku::UNUSEDID;
%constant uint32_t CONSTCHARID = tevaku::CONSTCHARID;
%constant uint32_t TIMEID = tevaku::TIMEID;
%constant uint32_t CHARDATAID = tevaku::CHARDATAID;
%constant uint32_t INTID = tevaku::INTID;
%constant uint32_t DOUBLEID = tevaku::DOUBLEID;
%constant uint32_t CONSTCHARINFOID = tevaku::CONSTCHARINFOID;
%constant uint32_t CHARDATAINFOID = tevaku::CHARDATAINFOID;
%constant uint32_t MYRANTEXINDEXID = tevaku::MYRANTEXINDEXID;
%constant uint32_t MYRANTEXMASTERID = tevaku::MYRANTEXMASTERID;
%constant uint32_t TEMPORALMEMORYID = tevaku::TEMPORALMEMORYID;
%constant uint32_t PROCESSMEMORYID = tevaku::PROCESSMEMORYID;
%constant uint32_t COMPONENTMEMORYID = tevaku::COMPONENTMEMORYID;
%constant uint32_t DATAMAPSMEMORYID = tevaku::DATAMAPSMEMORYID;
%constant uint32_t DATAMESSAGEOLDID = tevaku::DATAMESSAGEOLDID;
%constant uint32_t CONTROLMESSAGEID = tevaku::CONTROLMESSAGEID;
%constant uint32_t LOGENTRYID = tevaku::LOGENTRYID;
%constant uint32_t TIMESYNCDATA = tevaku::TIMESYNCDATA;
%constant uint32_t TRIGGERDATA = tevaku::TRIGGERDATA;
%constant uint32_t RETRIEVEDATA = tevaku::RETRIEVEDATA;
%constant uint32_t POSTDATA = tevaku::POSTDATA;
%constant uint32_t COMPONENTSETUPDATA = tevaku::COMPONENTSETUPDATA;
%constant uint32_t IDRESERVATION = tevaku::IDRESERVATION;
%constant uint32_t TYPELEVELID = tevaku::TYPELEVELID;
%constant uint32_t CONTEXTLEVELID = tevaku::CONTEXTLEVELID;
%constant uint32_t CRANKID = tevaku::CRANKID;
%constant uint32_t COMPONENTID = tevaku::COMPONENTID;
%constant uint32_t TAGID = tevaku::TAGID;
%constant uint32_t NODEINFOPACKID = tevaku::NODEINFOPACKID;
%constant uint32_t NODEMAPID = tevaku::NODEMAPID;
%constant uint32_t DATAMESSAGEINFOID = tevaku::DATAMESSAGEINFOID;
%constant uint32_t DATAMESSAGEDRAFTID = tevaku::DATAMESSAGEDRAFTID;
%constant uint32_t MEMORYREQUESTSERVERID = tevaku::MEMORYREQUESTSERVERID;
%constant uint32_t DYNAMICMEMORYID = tevaku::DYNAMICMEMORYID;
%constant uint32_t OBSERVATIONID = tevaku::OBSERVATIONID;
%constant uint32_t DATAMESSAGEID = tevaku::DATAMESSAGEID;
%constant uint32_t TRIGGERGROUPDATA = tevaku::TRIGGERGROUPDATA;
%constant int32_t INT32_NOVALUE = tevaku::INT32_NOVALUE;
%constant int64_t INT64_NOVALUE = tevaku::INT64_NOVALUE;
%constant double FLOAT64_NOVALUE = tevaku::FLOAT64_NOVALUE;
%constant uint32_t MAXKEYNAMELEN = tevaku::MAXKEYNAMELEN;
%constant uint32_t MAXVALUENAMELEN = tevaku::MAXVALUENAMELEN;
%constant uint32_t MAXCONTENTLEN = tevaku::MAXCONTENTLEN;
%constant uint32_t MAXFILENAMELEN = tevaku::MAXFILENAMELEN;
%constant uint32_t MAXSCRIPTLEN = tevaku::MAXSCRIPTLEN;
%constant const char* WINSHMEMSPACE = tevaku::WINSHMEMSPACE;
%constant uint8_t COMP_WHITEBOARD = tevaku::COMP_WHITEBOARD;
%constant uint8_t COMP_CATALOG = tevaku::COMP_CATALOG;
%constant uint8_t COMP_STREAM = tevaku::COMP_STREAM;
%constant uint8_t COMP_FEED = tevaku::COMP_FEED;
%constant uint8_t COMP_SERVICE = tevaku::COMP_SERVICE;
%constant uint8_t COMP_MODULE = tevaku::COMP_MODULE;
%constant uint8_t COMP_INTERNAL = tevaku::COMP_INTERNAL;
%constant uint8_t COMP_EXTERNAL = tevaku::COMP_EXTERNAL;
%constant uint8_t COMP_MIGRATE_NO = tevaku::COMP_MIGRATE_NO;
%constant uint8_t COMP_MIGRATE_ALLOW = tevaku::COMP_MIGRATE_ALLOW;
%constant uint8_t LOG_NOTOPIC = tevaku::utils::LOG_NOTOPIC;
%constant uint8_t LOG_SYSTEM = tevaku::utils::LOG_SYSTEM;
%constant uint8_t LOG_NETWORK = tevaku::utils::LOG_NETWORK;
%constant uint8_t LOG_MEMORY = tevaku::utils::LOG_MEMORY;
%constant uint8_t LOG_PROCESS = tevaku::utils::LOG_PROCESS;
%constant uint8_t LOG_TOPIC5 = tevaku::utils::LOG_TOPIC5;
%constant uint8_t LOG_TOPIC6 = tevaku::utils::LOG_TOPIC6;
%constant uint8_t LOG_TOPIC7 = tevaku::utils::LOG_TOPIC7;
%constant uint8_t LOG_TOPIC8 = tevaku::utils::LOG_TOPIC8;
%constant uint8_t LOG_TOPIC9 = tevaku::utils::LOG_TOPIC9;
%constant uint8_t LOG_TOPIC10 = tevaku::utils::LOG_TOPIC10;
%constant uint8_t LOG_TOPIC11 = tevaku::utils::LOG_TOPIC11;
%constant uint8_t LOG_SPACE = tevaku::utils::LOG_SPACE;
%constant uint8_t LOG_COMPONENT = tevaku::utils::LOG_COMPONENT;
%constant uint8_t LOG_MAXCOUNT = tevaku::utils::LOG_MAXCOUNT;
%constant uint8_t LOGPRINT = tevaku::utils::LOGPRINT;
%constant uint8_t LOGDEBUG = tevaku::utils::LOGDEBUG;
%constant uint32_t THREAD_STATS_OFF = tevaku::utils::THREAD_STATS_OFF;
%constant uint32_t THREAD_STATS_AUTO = tevaku::utils::THREAD_STATS_AUTO;
%constant uint32_t THREAD_STATS_ADHOC = tevaku::utils::THREAD_STATS_ADHOC;
%constant int32_t CNSPRIORITY = tevaku::utils::CNSPRIORITY;
%constant int32_t FACTORYPRIORITY = tevaku::utils::FACTORYPRIORITY;
%constant uint32_t MAXSHMEMNAMELEN = tevaku::utils::MAXSHMEMNAMELEN;
%constant uint32_t MUTEXMEMSIZE = tevaku::utils::MUTEXMEMSIZE;
%constant uint32_t EVENTMEMSIZE = tevaku::utils::EVENTMEMSIZE;
%constant uint32_t SEMAPHOREMEMSIZE = tevaku::utils::SEMAPHOREMEMSIZE;
%constant uint32_t MUTEX_INVALID = tevaku::utils::MUTEX_INVALID;
%constant uint32_t BITFREE = tevaku::utils::BITFREE;
%constant uint32_t BITOCCUPIED = tevaku::utils::BITOCCUPIED;
%constant uint8_t PROC_ERROR = tevaku::utils::PROC_ERROR;
%constant uint8_t PROC_TERMINATED = tevaku::utils::PROC_TERMINATED;
%constant uint8_t PROC_NOTSTARTED = tevaku::utils::PROC_NOTSTARTED;
%constant uint8_t PROC_RUNNING = tevaku::utils::PROC_RUNNING;
%constant uint8_t PROC_TIMEOUT = tevaku::utils::PROC_TIMEOUT;
%constant int32_t NUM_PIPES = tevaku::utils::NUM_PIPES;
%constant int32_t PARENT_WRITE_PIPE = tevaku::utils::PARENT_WRITE_PIPE;
%constant int32_t PARENT_READ_PIPE = tevaku::utils::PARENT_READ_PIPE;
%constant int32_t READ_FD = tevaku::utils::READ_FD;
%constant int32_t WRITE_FD = tevaku::utils::WRITE_FD;
%constant uint32_t PROCBUFSIZE = tevaku::utils::PROCBUFSIZE;
%constant uint32_t MAXCOMMANDLINELEN = tevaku::utils::MAXCOMMANDLINELEN;
%constant uint16_t OSCPU_UNKNOWN = tevaku::utils::OSCPU_UNKNOWN;
%constant uint16_t OSCPU_X86 = tevaku::utils::OSCPU_X86;
%constant uint16_t OSCPU_AMD64 = tevaku::utils::OSCPU_AMD64;
%constant uint16_t OSCPU_IA64 = tevaku::utils::OSCPU_IA64;
%constant uint32_t THREAD_NONE = tevaku::THREAD_NONE;
%constant uint32_t THREAD_TERMINATED = tevaku::THREAD_TERMINATED;
%constant uint32_t THREAD_INIT = tevaku::THREAD_INIT;
%constant uint32_t THREAD_RUNNING = tevaku::THREAD_RUNNING;
%constant uint32_t THREAD_PAUSED = tevaku::THREAD_PAUSED;
%constant uint32_t THREAD_INTERRUPTED = tevaku::THREAD_INTERRUPTED;
%constant uint64_t USEC_YEAR_0_TO_1970 = tevaku::USEC_YEAR_0_TO_1970;
%constant uint64_t TIME_YEAR_1970 = tevaku::TIME_YEAR_1970;
%constant uint8_t TMC_MASTER = tevaku::TMC_MASTER;
%constant uint8_t TMC_SLAVE = tevaku::TMC_SLAVE;
%constant uint64_t TMC_SYNC_INTERVAL = tevaku::TMC_SYNC_INTERVAL;
%constant uint32_t SECOND_MS = tevaku::SECOND_MS;
%constant uint32_t DAY_MS = tevaku::DAY_MS;
%constant uint32_t SECS_PER_MIN = tevaku::SECS_PER_MIN;
%constant uint32_t SECS_PER_HOUR = tevaku::SECS_PER_HOUR;
%constant uint32_t SECS_PER_DAY = tevaku::SECS_PER_DAY;
%constant uint32_t SECS_PER_WEEK = tevaku::SECS_PER_WEEK;
%constant uint32_t SECS_PER_MONTH = tevaku::SECS_PER_MONTH;
%constant uint32_t SECS_PER_YEAR = tevaku::SECS_PER_YEAR;
%constant uint16_t CURRENTDATAMESSAGEVERSION = tevaku::CURRENTDATAMESSAGEVERSION;
%constant uint8_t MESSAGE_NON_GUARANTEED = tevaku::MESSAGE_NON_GUARANTEED;
%constant uint32_t DATACTRL = tevaku::DATACTRL;
%constant uint32_t RLECTRL = tevaku::RLECTRL;
%constant uint32_t DIFCTRL = tevaku::DIFCTRL;
%constant uint8_t TRIGGERFILTER_HASKEY = tevaku::TRIGGERFILTER_HASKEY;
%constant uint8_t TRIGGERFILTER_EQUALS = tevaku::TRIGGERFILTER_EQUALS;
%constant uint8_t TRIGGERFILTER_NOTEQUALS = tevaku::TRIGGERFILTER_NOTEQUALS;
%constant uint8_t TRIGGERFILTER_EQUALSNUMERIC = tevaku::TRIGGERFILTER_EQUALSNUMERIC;
%constant uint8_t TRIGGERFILTER_NOTEQUALSNUMERIC = tevaku::TRIGGERFILTER_NOTEQUALSNUMERIC;
%constant uint8_t TRIGGERFILTER_GREATERTHAN = tevaku::TRIGGERFILTER_GREATERTHAN;
%constant uint8_t TRIGGERFILTER_LESSTHAN = tevaku::TRIGGERFILTER_LESSTHAN;
%constant uint8_t TRIGGERFILTER_MAXAGE = tevaku::TRIGGERFILTER_MAXAGE;
%constant uint8_t INDEX_TIME = tevaku::INDEX_TIME;
%constant uint8_t INDEX_STRING = tevaku::INDEX_STRING;
%constant uint8_t INDEX_INTEGER = tevaku::INDEX_INTEGER;
%constant uint8_t INDEX_FLOAT = tevaku::INDEX_FLOAT;
%constant uint32_t TRIGGERGROUP_COUNT_ALL = tevaku::TRIGGERGROUP_COUNT_ALL;
%constant uint8_t CRANKAPI_FAILED = tevaku::CRANKAPI_FAILED;
%constant uint8_t CRANKAPI_INUSE = tevaku::CRANKAPI_INUSE;
%constant uint8_t CRANKAPI_RUNNING = tevaku::CRANKAPI_RUNNING;
%constant uint8_t CRANKAPI_IDLE = tevaku::CRANKAPI_IDLE;
%constant int32_t POST_FAILED = tevaku::POST_FAILED;
%constant int32_t POST_NOSPEC = tevaku::POST_NOSPEC;
%constant int32_t POST_OUTOFCONTEXT = tevaku::POST_OUTOFCONTEXT;
%constant uint8_t QUERY_FAILED = tevaku::QUERY_FAILED;
%constant uint8_t QUERY_TIMEOUT = tevaku::QUERY_TIMEOUT;
%constant uint8_t QUERY_NAME_UNKNOWN = tevaku::QUERY_NAME_UNKNOWN;
%constant uint8_t QUERY_COMPONENT_UNKNOWN = tevaku::QUERY_COMPONENT_UNKNOWN;
%constant uint8_t QUERY_QUERYFAILED = tevaku::QUERY_QUERYFAILED;
%constant uint8_t QUERY_SUCCESS = tevaku::QUERY_SUCCESS;
%constant uint8_t QUERY_NOT_AVAILABLE = tevaku::QUERY_NOT_AVAILABLE;
%constant uint8_t QUERY_NOT_REACHABLE = tevaku::QUERY_NOT_REACHABLE;
%constant uint8_t PROCMESSAGE = tevaku::PROCMESSAGE;
%constant uint8_t PROCSIGNAL = tevaku::PROCSIGNAL;
%constant uint8_t PROCREQUEST = tevaku::PROCREQUEST;
%constant int32_t SOCKET_ERROR = tevaku::utils::SOCKET_ERROR;
%constant int32_t INVALID_SOCKET = tevaku::utils::INVALID_SOCKET;
%constant int32_t SD_BOTH = tevaku::utils::SD_BOTH;
%constant int64_t ERROR64 = tevaku::utils::ERROR64;
%constant int32_t ERROR32 = tevaku::utils::ERROR32;
%constant uint16_t ERROR16 = tevaku::utils::ERROR16;
%constant uint8_t ERROR8 = tevaku::utils::ERROR8;
%constant uint32_t LOCALHOSTIP = tevaku::utils::LOCALHOSTIP;
%constant uint8_t NOSUCHFILE = tevaku::utils::NOSUCHFILE;
%constant uint8_t STANDARDFILE = tevaku::utils::STANDARDFILE;
%constant uint8_t STANDARDDIR = tevaku::utils::STANDARDDIR;
%constant uint32_t MINUTE_MS = tevaku::MINUTE_MS;
%constant uint32_t HOUR_MS = tevaku::HOUR_MS;
%constant uint32_t WEEK_MS = tevaku::WEEK_MS;

// ---------------------------------------------------------------------------
// The end of the proxy module: the read-only fields of guards.i say why when
// written, and a vector is iterated by position (an iterator of a vector
// that grows meanwhile would read the storage it left).
%pythoncode %{
def _zulta_refuse_writes(cls_name, member, why):
    cls = globals()[cls_name]
    prop = cls.__dict__[member]

    def refuse(self, value):
        raise AttributeError(f"{cls_name}.{member} is read-only: {why}")
    setattr(cls, member, property(prop.fget, refuse, None, prop.__doc__))


for _zulta_field in _zulta_read_only_fields:
    _zulta_refuse_writes(*_zulta_field)
del _zulta_field


def _zulta_iterate_by_position(self):
    i = 0
    while i < len(self):
        yield self[i]
        i += 1


for _zulta_vector in (StringVector, IntVector, FloatVector):
    _zulta_vector.__iter__ = _zulta_iterate_by_position
del _zulta_vector
%}
