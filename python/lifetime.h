// Lifetimes of the objects behind the Python binding's proxies: the calls
// the interface (lifetime.i, waits.i, zulta3debug.i) makes, implemented in
// lifetime.cpp.
//
// - A message the component API keeps (its current input, trigger or signal,
//   which it frees at its next wait or with itself) reaches Python as a copy
//   that the proxy owns; a message the API gives away (auto-delete off) is
//   owned by its proxy.  The copy is made while the wait still holds the
//   API's lock (waits.i), so waits on one API run side by side.
// - An API proxy keeps the proxy of its space alive.  A reset deletes the
//   space's APIs: their proxies are emptied first, Python threads waiting on
//   them are woken and waited for, and every later use raises ValueError
//   saying why.  Resets, deletions and connection checks of one space take
//   turns: a later one waits for the one under way.
// - No API proxy is made while a reset of its space is asked for or under
//   way.  An API made in Python for a space keeps the space's proxy alive.
// - A crank loaded from a library is emptied when its space unloads the
//   library (reset or deletion); a later use raises ValueError.
// - A message's header reaches Python as a copy; a sub-record of a
//   subscription record (and a member held by value within it) keeps the
//   record's proxy alive, and goes with an API's trigger record.
// - A space's signal wait from Python ends (None) when the space is reset
//   or deleted, before the space's signals go; a space call that waited
//   for a reset's turn is refused when the space was deleted meanwhile.
// - A proxy whose object is gone (handed over, or deleted with its space) is
//   refused wherever it is passed, not only as the object of a call.
// - Arrays and lists that the kit allocates for its caller are converted
//   and freed.
// - A subscription record made in Python holds its head only: a size beyond
//   it is refused, whoever owns the record later.
//
// What the binding knows of a space (the proxies of its APIs and cranks,
// its resets and turns) is one record per space, read and changed with the
// interpreter lock held; a space's turn also under a lock of its own (see
// ZultaSpaceTurn).
#ifndef ZULTA_PYTHON_LIFETIME_H
#define ZULTA_PYTHON_LIFETIME_H

#include <Python.h>

#include <cstdint>
#include <cxxabi.h>
#include <exception>
#include <list>
#include <memory>

#include <zulta/MyrAPI.h>
#include <zulta/MyrSpace.h>
#include <zulta/Subscriptions.h>
#include <zulta/Utils.h>

struct swig_type_info;

// ---- the generator's runtime -------------------------------------------------

// What the generator's runtime (whose functions are the wrapper's own) does
// for the code of lifetime.cpp, and the wrapped types it makes proxies of;
// set by the module's init.
struct ZultaRuntime {
    PyObject* (*newObject)(void* object, swig_type_info* type, int own);
    PyObject* (*newFunction)(void* function, swig_type_info* type);
    // True for the generator's plain objects (not a proxy class instance).
    bool (*isPlain)(PyObject* object);
    // Clears the object pointer of a proxy (and its ownership).
    void (*clear)(PyObject* proxy);
    swig_type_info* api;
    swig_type_info* space;
    swig_type_info* triggerSpec;
    swig_type_info* message;
    swig_type_info* interfaces;
    swig_type_info* crank;
};
void ZultaSetRuntime(const ZultaRuntime& runtime);

// ---- the interpreter lock, taken back ------------------------------------------

// True once the interpreter ends, from the moment the exit function below
// has run on the thread that ends it.
bool ZultaFinalizing();

// Notes, by an exit function (registered at import), the thread that ends
// the interpreter; from then on no other thread takes the interpreter lock
// back. The exit function first waits a while for the threads already on
// their way back to the lock to have it.
void ZultaNoteFinalizerAtExit();

// Takes the interpreter lock back after kit code ran without it. While the
// interpreter ends, CPython would end any other thread inside
// PyEval_RestoreThread by an unwind through the frames below: such a thread
// that comes back once the end is noted does not go back at all, it stays
// stopped for good, running nothing of the kit or of Python further. One
// that came back just before is waited for by the exit function, so that
// it holds the lock before the end begins. (Still, this is only ever called
// as a plain statement, never from a destructor or a catch block.)
void ZultaTakeLockBack(PyThreadState* state);

// Runs call() without the interpreter lock, unless the interpreter ends (its
// threads may never come back: call() then runs with the lock held), and
// takes the lock back after it; an exception of call() goes on once the
// lock is back. The kit's own part of a shutdown, a reset, a deletion or a
// connection check that resets runs so: what it waits for (a thread of the
// space's pool, its node's manager) may need a Python thread to go on.
template <class Call> void ZultaWithoutLock(Call call) {
    PyThreadState* state = ZultaFinalizing() ? NULL : PyEval_SaveThread();
    std::exception_ptr failure;
    try {
        call();
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is cancelled: it never comes back
    } catch (...) {
        failure = std::current_exception();
    }
    if (state) ZultaTakeLockBack(state);
    if (failure) std::rethrow_exception(failure);
}

// ---- proxies whose object is gone ------------------------------------------

#define ZULTA_API_DELETED "the API was deleted with the proxy that owned it"
#define ZULTA_SPACE_RESETTING "the space is being reset or deleted: its APIs go with it"
#define ZULTA_SPACE_DELETED "the space was deleted while the call waited for its turn"
#define ZULTA_CRANK_UNLOADED "the crank's library was unloaded with its space (the space was reset or deleted)"
#define ZULTA_CRANK_NATIVE                                                                          \
    "a crank is a native function (a C function pointer from a library), not a Python callable: " \
    "pass what MyrSpace.loadCrankFromLibrary(function, library) returns"
#define ZULTA_RECORD_TOO_LARGE \
    "the size is larger than the record's memory (a record made in Python holds its head only)"

// Raises ValueError for a proxy whose object is gone; argnum 0 for the
// object of the call.
void ZultaRaiseGone(PyObject* proxy, const char* symname, int argnum);

// ---- APIs: Python waits, proxies, spaces ----------------------------------

struct ZultaApiUse;

// One Python wait on an API, from before the call to the end of its wrapper
// (after its result is converted).  Waits on one API run side by side; one
// that comes while a check that may delete the API is under way waits for
// the check to end.  Waits on other objects are not counted.  A message
// wait (replacesCurrent) empties the proxies of the API's current trigger
// record.  False, with ValueError set, when the API is gone.
class ZultaApiWait {
public:
    ZultaApiWait() = default;
    ~ZultaApiWait() { leave(); }
    template <class T> bool enter(T, PyObject*, const char*, bool) { return true; }
    bool enter(tevaku::MyrAPI* api, PyObject* proxy, const char* symname, bool replacesCurrent);

private:
    void leave();
    std::shared_ptr<ZultaApiUse> use;
    ZultaApiWait(const ZultaApiWait&) = delete;
    ZultaApiWait& operator=(const ZultaApiWait&) = delete;
};

// True once the API is forgotten (its space is deleting it), or while a
// check that may delete it waits for the Python waits on it to leave: a
// Python wait on it stops at the end of its slice.  Called with the
// interpreter lock.
bool ZultaApiWaitsEnd(const tevaku::MyrAPI* api);

// The API is about to be deleted with the proxy that owns it: its proxies
// are emptied, and Python waits still in line for it will not reach it.
void ZultaForgetApi(const tevaku::MyrAPI* api);

// An API made in Python for a space (MyrAPI(space)): the API's proxy holds
// the space's proxy in its attributes (where the collector sees it, so that
// a space and an API that refer to each other go together); the API's
// record keeps a weak reference to it until the API is deleted
// (ZultaApiMadeForGone, as it is deleted).
void ZultaApiMadeFor(const tevaku::MyrAPI* api, PyObject* spaceProxy);
void ZultaApiMadeForGone(const tevaku::MyrAPI* api);

// A proxy of an API that the space (whose proxy is spaceProxy, when known)
// owns: it keeps the space's proxy alive, and is emptied when the space
// deletes the API.  Null, with ValueError set, for an API of a space being
// reset.
PyObject* ZultaApiProxy(tevaku::MyrAPI* api, tevaku::MyrSpace* space, PyObject* spaceProxy);

// The space of an API, reached through the API: the proxy keeps the space's
// own proxy alive when that is known.
PyObject* ZultaSpaceOfApi(tevaku::MyrAPI* api, tevaku::MyrSpace* space);

// True while a reset or deletion of the space is asked for or under way (no
// proxy of its APIs is made meanwhile).
bool ZultaSpaceResetting(const tevaku::MyrSpace* space);

// The crank proxy of a crank the space loaded from library: emptied when
// the space unloads the library.
PyObject* ZultaCrankProxy(tevaku::MyrSpace* space, const char* library, tevaku::CrankFunction fn);

// ---- the ends of a space -------------------------------------------------------

// A space's shutdown from Python: it first lets the Python threads waiting
// on its APIs take what is queued for them.
bool ZultaShutDown(tevaku::MyrSpace* space);

// A space's reset, deletion and connection check from Python (each the
// kit's call, with the space's turn held, its APIs' proxies emptied and the
// Python waits on them ended first). A space whose APIs could not be read
// (the timed-lock rule in MyrAPI.h) is neither reset (false) nor deleted.
// One that another thread deleted while the call waited for its turn is
// not touched: ValueError is set (the result is false).
bool ZultaResetSpace(tevaku::MyrSpace* space);
void ZultaDeleteSpace(tevaku::MyrSpace* space);
bool ZultaCheckConnection(tevaku::MyrSpace* space, uint32_t timeoutMS);

// One call on a space at a time with a reset, a deletion or a connection
// check of it: the kit's part of those runs without the interpreter lock,
// and another thread's call on the same space meanwhile (which would free,
// replace or read what the reset frees) waits for its turn, that is for the
// reset to end, as it waited for the interpreter lock before.  A turn is
// held per thread: a call made on the holder's own thread (a collection
// during the reset) goes on at once.  The turns live apart from the
// interpreter lock, under a lock of their own, which is never held while
// the interpreter lock is awaited.  Made and ended with the interpreter
// lock held; while the interpreter ends, a holder may never run again: the
// turn is then awaited for a moment only.
struct ZultaSpaceRecord;
struct ZultaTurns;
class ZultaSpaceTurn {
public:
    explicit ZultaSpaceTurn(const tevaku::MyrSpace* space);
    ~ZultaSpaceTurn();
    // True when a deletion of the space ran while this waited for the turn:
    // the call must not reach the space.
    bool spaceDeleted() const { return deleted; }

private:
    const tevaku::MyrSpace* space;
    bool deleted = false;
    std::shared_ptr<ZultaSpaceRecord> record;
    ZultaTurns* turns;
    ZultaSpaceTurn(const ZultaSpaceTurn&) = delete;
    ZultaSpaceTurn& operator=(const ZultaSpaceTurn&) = delete;
};

// One Python wait for a space's signal (MyrSpace.waitForSignal), which runs
// in slices without the interpreter lock. A reset or deletion of the space
// ends it: the reset stops the wait before it deletes the space's signals
// and waits for a slice under way in the kit to come back; the wait then
// gives None. A wait asked for while a reset is under way is not open and
// gives None at once. Made, asked ended() and ended with the interpreter
// lock; enterKit and leftKit around each slice in the kit, without it.
struct ZultaSignalWaits;
class ZultaSignalWait {
public:
    explicit ZultaSignalWait(const tevaku::MyrSpace* space);
    ~ZultaSignalWait();
    bool open() const { return record != nullptr; }
    // False once a reset of the space has begun: the slice must not run.
    bool enterKit();
    void leftKit();
    // True once a reset of the space has begun since the wait began.
    bool ended() const;

private:
    const tevaku::MyrSpace* space;
    std::shared_ptr<ZultaSpaceRecord> record;
    std::shared_ptr<ZultaSignalWaits> waits;
    unsigned resets = 0;
    ZultaSignalWait(const ZultaSignalWait&) = delete;
    ZultaSignalWait& operator=(const ZultaSignalWait&) = delete;
};

// ---- records and messages the API keeps -----------------------------------

// The API's current trigger record lives until its next message wait: its
// proxy is emptied then (and keeps the API's proxy alive meanwhile).  A
// record read again while its proxy lives gets that proxy.
PyObject* ZultaCurrentRecord(tevaku::MyrAPI* api, PyObject* apiProxy, tevaku::TriggerSpec* record);

// A sub-record (or a member held by value) keeps its record's proxy alive.
// One of an API's trigger record, or a member of such a sub-record, is
// emptied with the record, at the API's next wait or its space's reset;
// read again while its proxy lives, it gets that proxy.
PyObject* ZultaSubRecord(PyObject* record, void* addr, swig_type_info* type, int own);

// A message the API keeps (its current input, trigger or signal), read for
// Python: a copy made in the same hold of the API's lock as the read (null
// when there is none). BUSY when the lock stayed busy for KEPT_COPY_TURNS
// waits of a second; NO_MEMORY when no copy could be made.
enum class ZultaKeptCopy { MADE, BUSY, NO_MEMORY };
const int KEPT_COPY_TURNS = 7;
ZultaKeptCopy ZultaCopyKept(tevaku::MyrAPI* api, tevaku::DataMessage* tevaku::MyrAPI::*kept,
                            tevaku::DataMessage*& copy);

// A message of the program's own: its proxy owns it.
PyObject* ZultaOwnedMessage(tevaku::DataMessage* msg);

// Messages of the program's own, as a list of proxies that own them; the
// messages are taken out of `messages` (those no proxy could be made for
// are freed).
PyObject* ZultaOwnedMessages(std::list<tevaku::DataMessage*>& messages);

// ---- arrays the kit allocates for its caller ------------------------------

// Each of up to 128 entries of an array, as a tuple of what item(entry)
// makes of it (a new reference, or null with an error set); the array is
// released.
template <class T, class Item> PyObject* ZultaArrayTuple(T* list, uint32_t count, Item item) {
    if (!list) Py_RETURN_NONE;
    if (count > 128) count = 128;
    PyObject* tuple = PyTuple_New(count);
    for (uint32_t i = 0; tuple && i < count; i++) {
        PyObject* made = item(list[i]);
        if (!made) {
            Py_CLEAR(tuple);
            break;
        }
        PyTuple_SET_ITEM(tuple, i, made);
    }
    delete[] list;
    return tuple;
}
template <class T> PyObject* ZultaNumberTuple(T* list, uint32_t count) {
    return ZultaArrayTuple(list, count, [](T n) { return PyLong_FromUnsignedLongLong(n); });
}
PyObject* ZultaInterfaceTuple(tevaku::utils::NetworkInterfaces* list, uint32_t count);

// ---- records made in Python -----------------------------------------------

// Records made by Python's constructors: each holds its head and nothing
// after it, whoever owns it later (also after thisown = False).
void ZultaRecordMadeInPython(const void* record);
void ZultaRecordGone(const void* record);
template <class R> bool ZultaSizeTooLarge(R*, uint64_t) { return false; }
bool ZultaSizeTooLarge(tevaku::TriggerSpec* record, uint64_t size);
bool ZultaSizeTooLarge(tevaku::TriggerGroupSpec* record, uint64_t size);

#endif  // ZULTA_PYTHON_LIFETIME_H
