// Lifetimes of the objects behind proxies (included once by zulta3debug.i,
// before the kit's headers).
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
//   subscription record keeps the record's proxy alive.
// - A proxy whose object is gone (handed over, or deleted with its space) is
//   refused wherever it is passed, not only as the object of a call.
// - Arrays and lists that the kit allocates for its caller are converted
//   and freed.
// - A subscription record made in Python holds its head only: a size beyond
//   it is refused, whoever owns the record later.

%{
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cxxabi.h>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "MyrAPIInternal.h"

#include <signal.h>
#include <unistd.h>

// ---- forks -----------------------------------------------------------------

// A process may fork on any thread: a Python thread (os.fork, holding the
// interpreter lock) or a thread of the kit that holds none (a native crank
// of a Python program, on a pool thread). The binding's records are changed
// only with the interpreter lock held, so a child forked by a Python thread
// finds them whole; one forked by any other thread may find one half
// changed, and never runs Python (nor so the binding) anyway. So the child's
// fork handler reads no record: it only counts the fork, and each record
// that holds state of the parent's threads (locks they may hold, turns and
// resets under way) starts anew when it is next used in the child. For the
// same reason the records are never destroyed: a child that calls exit()
// runs no destructor over them.
static unsigned zultaForkCount = 0;
static void ZultaAfterForkChild() { zultaForkCount++; }
static struct ZultaForkHook {
    ZultaForkHook() { pthread_atfork(NULL, NULL, ZultaAfterForkChild); }
} zultaForkHook;

// ---- the interpreter lock, taken back --------------------------------------

static bool ZultaFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// A thread that comes back to an interpreter that ends stays here for good,
// running nothing of the kit or of Python further; the process ends with the
// program's own status around it. No signal is taken here: the program's
// own threads take them.
[[noreturn]] static void ZultaParkForGood() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, NULL);
    for (;;) pause();
}

// The thread that ends the interpreter, noted by an exit function (which
// runs on it before the end begins): the one thread that may still take the
// interpreter lock back then.
static std::atomic<bool> zultaFinalizerKnown(false);
static pthread_t zultaFinalizer;

static PyObject* ZultaNoteFinalizer(PyObject*, PyObject*) {
    zultaFinalizer = pthread_self();
    zultaFinalizerKnown = true;
    Py_RETURN_NONE;
}
static PyMethodDef zultaNoteFinalizerDef = {"_zulta_note_finalizer", ZultaNoteFinalizer, METH_NOARGS, NULL};

// At import.
static void ZultaNoteFinalizerAtExit() {
    PyObject* atexit = PyImport_ImportModule("atexit");
    PyObject* fn = atexit ? PyCFunction_New(&zultaNoteFinalizerDef, NULL) : NULL;
    PyObject* r = fn ? PyObject_CallMethod(atexit, "register", "O", fn) : NULL;
    if (!r) PyErr_Clear();
    Py_XDECREF(r);
    Py_XDECREF(fn);
    Py_XDECREF(atexit);
}

// Takes the interpreter lock back after kit code ran without it. While the
// interpreter ends, CPython would end any other thread inside
// PyEval_RestoreThread by an unwind through the frames below, which must
// then hold no object whose destructor cannot be unwound through: so this
// is only ever called as a plain statement (never from a destructor or a
// catch block), and such a thread that finds the interpreter ending does
// not go back at all. (An end that begins between the check and the call
// ends the thread by that unwind, which the callers' frames let pass.)
static void ZultaTakeLockBack(PyThreadState* state) {
    if (ZultaFinalizing() && zultaFinalizerKnown && !pthread_equal(pthread_self(), zultaFinalizer))
        ZultaParkForGood();
    PyEval_RestoreThread(state);
}

// Runs call() without the interpreter lock, unless the interpreter ends (its
// threads may never come back: call() then runs with the lock held), and
// takes the lock back after it; an exception of call() goes on once the
// lock is back. The kit's own part of a shutdown, a reset, a deletion or a
// connection check that resets runs so: what it waits for (a thread of the
// space's pool, its node's manager) may need a Python thread to go on.
template <class Call> static void ZultaWithoutLock(Call call) {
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

// ---- proxies whose object is gone ----------------------------------------

static const char* const ZULTA_HANDED_OVER = "the object was handed over to the kit";
static const char* const ZULTA_SPACE_RESET =
    "the API was deleted with its space (the space was reset or deleted)";
static const char* const ZULTA_API_DELETED = "the API was deleted with the proxy that owned it";

// The attribute dictionary of a proxy class instance (new reference), or
// null for the generator's plain objects.
static PyObject* ZultaProxyDict(PyObject* proxy) {
    if (!proxy || proxy == Py_None || SwigPyObject_Check(proxy)) return NULL;
    PyObject* dict = PyObject_GenericGetDict(proxy, NULL);
    if (!dict) PyErr_Clear();
    return dict;
}

// Empties a proxy whose object is gone, noting why for later uses.
static void ZultaEmptyProxy(PyObject* proxy, const char* why) {
    SwigPyObject* obj = SWIG_Python_GetSwigThis(proxy);
    if (obj) {
        obj->ptr = 0;
        obj->own = 0;
    }
    PyObject* dict = ZultaProxyDict(proxy);
    if (dict) {
        PyObject* text = PyUnicode_FromString(why);
        if (!text || PyDict_SetItemString(dict, "_zulta_gone", text) < 0) PyErr_Clear();
        Py_XDECREF(text);
        Py_DECREF(dict);
    }
}

// Raises ValueError for a proxy whose object is gone; argnum 0 for the
// object of the call.
static void ZultaRaiseGone(PyObject* proxy, const char* symname, int argnum) {
    const char* why = ZULTA_HANDED_OVER;
    PyObject* dict = ZultaProxyDict(proxy);
    PyObject* text = dict ? PyDict_GetItemString(dict, "_zulta_gone") : NULL;
    if (text && PyUnicode_Check(text)) {
        const char* noted = PyUnicode_AsUTF8(text);
        if (noted) why = noted;
        else PyErr_Clear();
    }
    if (argnum > 0)
        PyErr_Format(PyExc_ValueError, "in method '%s', argument %d: %s", symname, argnum, why);
    else
        PyErr_Format(PyExc_ValueError, "in method '%s', %s", symname, why);
    Py_XDECREF(dict);
}

// The object of a weak reference (a new reference), or null when it is gone.
static PyObject* ZultaWeakGet(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* obj = NULL;
    if (PyWeakref_GetRef(ref, &obj) < 0) {
        PyErr_Clear();
        return NULL;
    }
    return obj;
#else
    PyObject* obj = PyWeakref_GetObject(ref);
    if (!obj || obj == Py_None) return NULL;
    Py_INCREF(obj);
    return obj;
#endif
}

// Sets a reference from a proxy to another object that must outlive it.
static void ZultaKeepAlive(PyObject* proxy, const char* key, PyObject* other) {
    PyObject* dict = ZultaProxyDict(proxy);
    if (dict) {
        if (PyDict_SetItemString(dict, key, other) < 0) PyErr_Clear();
        Py_DECREF(dict);
    }
}

// ---- APIs: Python waits, proxies, spaces ----------------------------------

// Python calls that wait on an API.  Shared with the waits themselves, which
// run without the interpreter lock.
struct ZultaApiUse {
    std::mutex lock;                // guards the fields below
    std::condition_variable left;   // a wait left, or a pause ended
    int inside = 0;                 // Python waits entered and not yet left
    int pausing = 0;                // checks under way that may delete the API
    bool gone = false;              // the API is about to be deleted
};

// A trigger record of an API read by Python: one proxy for the record
// (a weak reference to it) and one for each of its sub-records, handed out
// again as long as they live, so reading the record again and again costs
// the same and keeps nothing more. Emptied at the API's next Python wait.
struct ZultaHeldRecord {
    const void* addr = nullptr;
    PyObject* ref = nullptr;  // weak reference to the record's proxy
    std::map<std::pair<const void*, const void*>, PyObject*> subs;  // (address, type): weak reference
};

// What the binding knows of an API; read and changed with the interpreter
// lock held.
struct ZultaApiEntry {
    std::shared_ptr<ZultaApiUse> use;
    tevaku::MyrSpace* space = nullptr;
    PyObject* spaceRef = nullptr;        // weak reference to the space's proxy
    std::vector<PyObject*> proxies;      // weak references to the API's proxies
    std::vector<ZultaHeldRecord> current;  // trigger records read since its last Python wait
    unsigned forks = 0;                  // the forks its use has seen
};
static auto& zultaApis = *new std::unordered_map<const tevaku::MyrAPI*, ZultaApiEntry>;

// The API's use, anew in a forked child: the Python waits that held or
// awaited its turns in the parent are not there (the parent's record, whose
// lock may be held, is left alone).
static std::shared_ptr<ZultaApiUse>& ZultaUseOf(ZultaApiEntry& entry) {
    if (entry.forks != zultaForkCount) {
        if (entry.use) new std::shared_ptr<ZultaApiUse>(entry.use);
        entry.use = std::make_shared<ZultaApiUse>();
        entry.forks = zultaForkCount;
    }
    return entry.use;
}

static ZultaApiEntry& ZultaApiOf(const tevaku::MyrAPI* api) {
    auto found = zultaApis.find(api);
    if (found != zultaApis.end()) {
        ZultaUseOf(found->second);
        return found->second;
    }
    ZultaApiEntry& entry = zultaApis[api];
    entry.use = std::make_shared<ZultaApiUse>();
    entry.forks = zultaForkCount;
    return entry;
}

static const char* const ZULTA_TRIGGER_REPLACED =
    "the API's current trigger record is kept only until the API's next wait (read it before waiting again)";

// Empties the proxies of records the API keeps only until its next wait.
static void ZultaReleaseRef(PyObject* ref, const char* why) {
    PyObject* proxy = ZultaWeakGet(ref);
    if (proxy) ZultaEmptyProxy(proxy, why);
    Py_XDECREF(proxy);
    Py_DECREF(ref);
}
static void ZultaReleaseCurrent(ZultaApiEntry& entry, const char* why) {
    std::vector<ZultaHeldRecord> held;
    held.swap(entry.current);
    for (ZultaHeldRecord& record : held) {
        for (auto& sub : record.subs) ZultaReleaseRef(sub.second, why);
        ZultaReleaseRef(record.ref, why);
    }
}

// The API is about to be deleted: its proxies are emptied, and Python waits
// still in line for it will not reach it.
static void ZultaForgetApi(const tevaku::MyrAPI* api, const char* why) {
    auto it = zultaApis.find(api);
    if (it == zultaApis.end()) return;
    {
        std::shared_ptr<ZultaApiUse>& use = ZultaUseOf(it->second);
        std::lock_guard<std::mutex> g(use->lock);
        use->gone = true;
    }
    for (PyObject* ref : it->second.proxies) {
        PyObject* proxy = ZultaWeakGet(ref);
        if (proxy) ZultaEmptyProxy(proxy, why);
        Py_XDECREF(proxy);
        Py_DECREF(ref);
    }
    ZultaReleaseCurrent(it->second, why);
    Py_XDECREF(it->second.spaceRef);
    zultaApis.erase(it);
}

// True once the API is forgotten (its space is deleting it), or while a
// check that may delete it waits for the Python waits on it to leave: a
// Python wait on it stops at the end of its slice.  Called with the
// interpreter lock.
static bool ZultaApiWaitsEnd(const tevaku::MyrAPI* api) {
    auto it = zultaApis.find(api);
    if (it == zultaApis.end()) return true;
    std::shared_ptr<ZultaApiUse>& use = ZultaUseOf(it->second);
    std::lock_guard<std::mutex> g(use->lock);
    return use->pausing != 0;
}

// One Python wait on an API, from before the call to the end of its wrapper
// (after its result is converted).  Waits on one API run side by side; one
// that comes while a check that may delete the API is under way waits for
// the check to end.  Waits on other objects are not counted.
class ZultaApiWait {
public:
    ~ZultaApiWait() { leave(); }
    template <class T> bool enter(T, PyObject*, const char*, bool) { return true; }
    // A message wait may replace the API's current trigger record.
    bool enter(tevaku::MyrAPI* api, PyObject* proxy, const char* symname, bool replacesCurrent) {
        if (!api || use) return true;
        ZultaApiEntry& entry = ZultaApiOf(api);
        if (replacesCurrent) {
            // No proxy reads the records lent to them any more.
            ZultaReleaseCurrent(entry, ZULTA_TRIGGER_REPLACED);
            tevaku::MyrAPIReturnTriggerSpecs(api, 0);
        }
        use = ZultaUseOf(entry);
        bool gone;
        {
            std::unique_lock<std::mutex> g(use->lock);
            if (use->pausing && !use->gone) {
                // The interpreter lock is taken back without this lock held:
                // its holder may be waiting for this lock.
                g.unlock();
                PyThreadState* state = PyEval_SaveThread();
                g.lock();
                use->left.wait(g, [this] { return !use->pausing || use->gone; });
                g.unlock();
                ZultaTakeLockBack(state);
                g.lock();
            }
            use->inside++;
            gone = use->gone;
        }
        if (gone) {
            ZultaEmptyProxy(proxy, ZULTA_SPACE_RESET);
            ZultaRaiseGone(proxy, symname, 0);
            return false;
        }
        return true;
    }

private:
    void leave() {
        if (use) {
            std::lock_guard<std::mutex> g(use->lock);
            use->inside--;
            use->left.notify_all();
        }
        use.reset();
    }
    std::shared_ptr<ZultaApiUse> use;
};

// Spaces whose APIs Python has been given, with a weak reference to the
// space's proxy.
static auto& zultaSpaces = *new std::unordered_map<const tevaku::MyrSpace*, PyObject*>;

// The binding waits this long for a space's pool lock; past it, it does
// nothing it needed the lock for (the timed-lock rule in MyrAPI.h): a reset
// or a check that would reset does not reset, a deletion leaves the space,
// an API reached by its address is not found in it, and a crank whose
// library is not known counts as unloaded at the space's next reset.
static const uint32_t ZULTA_POOL_LOCK_MS = 3000;

// The APIs a space holds now; false (none) when the pool lock was not had.
static bool ZultaSpaceApis(tevaku::MyrSpace* space, std::vector<tevaku::MyrAPI*>& apis) {
    return space->heldAPIs(apis, ZULTA_POOL_LOCK_MS);
}

// Spaces whose reset (or deletion) is asked for or under way, with the
// number of those calls: a reset lets other Python threads run while it
// waits for its turn and while it wakes the waits on its APIs, and no new
// proxy of those APIs may be made meanwhile (the reset would never empty
// it).  Read and changed with the interpreter lock held.  A forked child
// has none of the parent's other threads, nor so their resets.
static std::unordered_map<const tevaku::MyrSpace*, int>& ZultaResetting() {
    static auto& resetting = *new std::unordered_map<const tevaku::MyrSpace*, int>;
    static unsigned forks = 0;
    if (forks != zultaForkCount) {
        resetting.clear();
        forks = zultaForkCount;
    }
    return resetting;
}
#define ZULTA_SPACE_RESETTING "the space is being reset or deleted: its APIs go with it"

static bool ZultaSpaceResetting(const tevaku::MyrSpace* space) { return ZultaResetting().count(space) != 0; }

class ZultaResetMark {
public:
    explicit ZultaResetMark(const tevaku::MyrSpace* s) : space(s) { ZultaResetting()[space]++; }
    ~ZultaResetMark() {
        auto it = ZultaResetting().find(space);
        if (it != ZultaResetting().end() && --it->second <= 0) ZultaResetting().erase(it);
    }

private:
    const tevaku::MyrSpace* space;
};

// APIs made in Python for a space (MyrAPI(space)): the API's proxy holds the
// space's proxy in its attributes (where the collector sees it, so that a
// space and an API that refer to each other go together); this list keeps a
// weak reference to it until the API is deleted.
static auto& zultaApiOwners = *new std::unordered_map<const tevaku::MyrAPI*, PyObject*>;

static void ZultaApiMadeFor(const tevaku::MyrAPI* api, PyObject* spaceProxy) {
    if (!api || !spaceProxy || spaceProxy == Py_None) return;
    PyObject* ref = PyWeakref_NewRef(spaceProxy, NULL);
    if (!ref) {
        PyErr_Clear();
        return;
    }
    PyObject*& held = zultaApiOwners[api];
    Py_XDECREF(held);
    held = ref;
}

// Called after the API is deleted.
static void ZultaApiMadeForGone(const tevaku::MyrAPI* api) {
    auto it = zultaApiOwners.find(api);
    if (it == zultaApiOwners.end()) return;
    PyObject* held = it->second;
    zultaApiOwners.erase(it);
    Py_DECREF(held);
}

// Cranks loaded from a library: the space unloads its libraries when it is
// reset or deleted, so their proxies are emptied then; a later use raises
// ValueError.  A proxy only this list still holds is dropped from it.
struct ZultaCrank {
    PyObject* proxy;              // a reference held by the list
    const tevaku::utils::Library* lib;    // the library the crank lives in
};
static auto& zultaCranks = *new std::unordered_map<const tevaku::MyrSpace*, std::vector<ZultaCrank> >;
#define ZULTA_CRANK_UNLOADED "the crank's library was unloaded with its space (the space was reset or deleted)"

static PyObject* ZultaCrankProxy(tevaku::MyrSpace* space, const char* library, tevaku::CrankFunction fn) {
    PyObject* proxy = SWIG_NewFunctionPtrObj((void*)fn, SWIGTYPE_p_f_p_tevaku__MyrAPI__signed_char);
    if (!proxy || !fn || !space || !library || !library[0]) return proxy;
    // A library that cannot be looked up is noted as none: the proxy is
    // emptied at the space's next reset or deletion.
    std::vector<std::pair<std::string, const tevaku::utils::Library*> > libs;
    const bool had = space->heldLibraries(libs, ZULTA_POOL_LOCK_MS);
    const tevaku::utils::Library* lib = nullptr;
    bool found = false;
    for (auto& l : libs)
        if (l.first == library) {
            lib = l.second;
            found = true;
        }
    if (had && !found) return proxy;
    std::vector<ZultaCrank>& list = zultaCranks[space];
    std::vector<ZultaCrank> live;
    for (ZultaCrank& c : list) {
        if (Py_REFCNT(c.proxy) > 1) live.push_back(c);
        else Py_DECREF(c.proxy);
    }
    Py_INCREF(proxy);
    live.push_back(ZultaCrank{proxy, lib});
    list.swap(live);
    return proxy;
}

// Empties the crank proxies of the space whose library it no longer holds
// (every one when gone is set: the space is about to be deleted).
static void ZultaCranksUnloaded(tevaku::MyrSpace* space, bool gone) {
    auto it = zultaCranks.find(space);
    if (it == zultaCranks.end()) return;
    // Libraries that cannot be looked up count as unloaded.
    std::vector<std::pair<std::string, const tevaku::utils::Library*> > libs;
    if (!gone) space->heldLibraries(libs, ZULTA_POOL_LOCK_MS);
    std::vector<ZultaCrank> kept;
    for (ZultaCrank& c : it->second) {
        bool loaded = false;
        for (auto& l : libs) loaded = loaded || (c.lib && l.second == c.lib);
        if (loaded) {
            kept.push_back(c);
            continue;
        }
        SwigPyObject* obj = SWIG_Python_GetSwigThis(c.proxy);
        if (obj) obj->ptr = 0;
        Py_DECREF(c.proxy);
    }
    if (kept.empty()) zultaCranks.erase(it);
    else it->second.swap(kept);
}

// A proxy of an API that the space (whose proxy is spaceProxy, when known)
// owns: it keeps the space's proxy alive, and is emptied when the space
// deletes the API.
static PyObject* ZultaApiProxy(tevaku::MyrAPI* api, tevaku::MyrSpace* space, PyObject* spaceProxy) {
    if (!api) return SWIG_Py_Void();
    PyObject* proxy = SWIG_NewPointerObj(SWIG_as_voidptr(api), SWIGTYPE_p_tevaku__MyrAPI, 0);
    if (!proxy) return NULL;
    ZultaApiEntry& entry = ZultaApiOf(api);
    if (space && spaceProxy) {
        PyObject* ref = PyWeakref_NewRef(spaceProxy, NULL);
        if (ref) {
            Py_XDECREF(entry.spaceRef);
            entry.spaceRef = ref;
            entry.space = space;
            PyObject*& known = zultaSpaces[space];
            Py_XINCREF(ref);
            Py_XDECREF(known);
            known = ref;
        } else {
            PyErr_Clear();
        }
    } else if (!entry.spaceRef) {
        // An API reached by its address: its space is found among those
        // whose APIs Python has been given.
        for (auto& known : zultaSpaces) {
            PyObject* sp = ZultaWeakGet(known.second);
            if (!sp) continue;
            Py_DECREF(sp);
            std::vector<tevaku::MyrAPI*> apis;
            ZultaSpaceApis(const_cast<tevaku::MyrSpace*>(known.first), apis);
            for (tevaku::MyrAPI* a : apis) {
                if (a != api) continue;
                if (ZultaSpaceResetting(known.first)) {
                    Py_DECREF(proxy);
                    if (entry.proxies.empty() && entry.current.empty()) zultaApis.erase(api);
                    PyErr_SetString(PyExc_ValueError, ZULTA_SPACE_RESETTING);
                    return NULL;
                }
                entry.space = const_cast<tevaku::MyrSpace*>(known.first);
                entry.spaceRef = known.second;
                Py_INCREF(entry.spaceRef);
                break;
            }
            if (entry.spaceRef) break;
        }
    }
    if (entry.spaceRef) {
        PyObject* sp = ZultaWeakGet(entry.spaceRef);
        if (sp) ZultaKeepAlive(proxy, "_zulta_space", sp);
        Py_XDECREF(sp);
    }
    // Proxies collected meanwhile leave dead references behind.
    std::vector<PyObject*> live;
    for (PyObject* ref : entry.proxies) {
        PyObject* p = ZultaWeakGet(ref);
        if (p) live.push_back(ref);
        else Py_DECREF(ref);
        Py_XDECREF(p);
    }
    entry.proxies.swap(live);
    PyObject* ref = PyWeakref_NewRef(proxy, NULL);
    if (ref) entry.proxies.push_back(ref);
    else PyErr_Clear();
    return proxy;
}

// A space that ends from Python (its shutdown, reset or deletion) first lets
// the Python threads waiting on its APIs take what is queued for them: the
// shutdown runs with the interpreter lock released, and one already under
// way on another thread (the node's stop command) is waited for until its
// input waits have ended, before any API proxy goes.  Not while the
// interpreter ends: its threads may never come back.
static bool ZultaShutDown(tevaku::MyrSpace* space) {
    if (ZultaFinalizing()) return space->shutdown();
    bool sent = false;
    ZultaWithoutLock([&] {
        sent = space->shutdown();
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             space->manager && !tevaku::MyrSpaceInputsEnded(space) && std::chrono::steady_clock::now() < end;)
            tevaku::utils::Sleep(2);
    });
    return sent;
}

static void ZultaShutDownFirst(tevaku::MyrSpace* space) {
    if (space && space->manager) ZultaShutDown(space);
}

// The space of an API, reached through the API: the proxy keeps the
// space's own proxy alive when that is known.
static PyObject* ZultaSpaceOfApi(tevaku::MyrAPI* api, tevaku::MyrSpace* space) {
    if (!space) return SWIG_Py_Void();
    PyObject* proxy = SWIG_NewPointerObj(SWIG_as_voidptr(space), SWIGTYPE_p_tevaku__MyrSpace, 0);
    auto owner = zultaApiOwners.find(api);
    if (proxy && owner != zultaApiOwners.end()) {
        PyObject* sp = ZultaWeakGet(owner->second);
        if (sp) ZultaKeepAlive(proxy, "_zulta_space", sp);
        Py_XDECREF(sp);
    }
    auto it = zultaApis.find(api);
    if (proxy && it != zultaApis.end() && it->second.space == space && it->second.spaceRef) {
        PyObject* sp = ZultaWeakGet(it->second.spaceRef);
        if (sp) ZultaKeepAlive(proxy, "_zulta_space", sp);
        Py_XDECREF(sp);
    }
    return proxy;
}

// ---- one reset of a space at a time -------------------------------------

// A reset, a deletion or a connection check that may reset a space lets
// other Python threads run while it waits for the Python waits on the
// space's APIs to leave them.  Another of these calls on the same space
// meanwhile would find the APIs already forgotten, wait for nothing and
// delete them under those waits: so they take turns, one space at a time.
// A later call waits (the interpreter lock released) until the one under
// way has ended, and then sees what it left.  A turn is held per thread: a
// call made on the holder's own thread (a collection during the reset)
// goes on at once.  The turns live apart from the interpreter lock, under
// a lock of their own, which is never held while the interpreter lock is
// awaited.
struct ZultaSpaceTurns {
    struct Turn {
        std::thread::id holder;
        int depth = 0;      // the holder's calls under way
        int waiting = 0;    // calls of other threads waiting for the turn
    };
    std::mutex lock;
    std::condition_variable freed;
    std::unordered_map<const tevaku::MyrSpace*, Turn> turns;
};
// The turns, anew in a forked child: it has only the thread that forked,
// which held no turn (a fork is a call of its own); the parent's turn
// records, whose lock may be held, are left alone.  Called with the
// interpreter lock held.
static ZultaSpaceTurns* ZultaTurnsNow() {
    static ZultaSpaceTurns* turns = new ZultaSpaceTurns;
    static unsigned forks = 0;
    if (forks != zultaForkCount) {
        turns = new ZultaSpaceTurns;
        forks = zultaForkCount;
    }
    return turns;
}

class ZultaSpaceTurn {
public:
    // Called, and returns, with the interpreter lock held.  While the
    // interpreter ends, a holder may never run again: the turn is then
    // awaited for a moment only.
    explicit ZultaSpaceTurn(const tevaku::MyrSpace* s) : space(s), turns(ZultaTurnsNow()) {
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock<std::mutex> g(turns->lock);
        ZultaSpaceTurns::Turn* t = &turns->turns[space];
        if (t->depth && t->holder != self) {
            t->waiting++;
            g.unlock();
            PyThreadState* state = PyEval_SaveThread();
            g.lock();
            t = &turns->turns[space];
            auto free = [t] { return t->depth == 0; };
            if (ZultaFinalizing())
                turns->freed.wait_for(g, std::chrono::milliseconds(500), free);
            else
                turns->freed.wait(g, free);
            t->waiting--;
            if (t->depth) {
                // Given up at the interpreter's end: the holder is stopped.
                g.unlock();
                ZultaTakeLockBack(state);
                space = nullptr;
                return;
            }
            t->holder = self;
            t->depth = 1;
            // The turn is this thread's before the interpreter lock is
            // awaited, so that no other waiter takes it meanwhile.
            g.unlock();
            ZultaTakeLockBack(state);
            return;
        }
        t->holder = self;
        t->depth++;
    }
    ~ZultaSpaceTurn() {
        if (!space) return;
        std::lock_guard<std::mutex> g(turns->lock);
        auto it = turns->turns.find(space);
        if (it == turns->turns.end() || --it->second.depth > 0) return;
        if (!it->second.waiting) turns->turns.erase(it);
        turns->freed.notify_all();
    }

private:
    const tevaku::MyrSpace* space;
    ZultaSpaceTurns* turns;
    ZultaSpaceTurn(const ZultaSpaceTurn&) = delete;
    ZultaSpaceTurn& operator=(const ZultaSpaceTurn&) = delete;
};

// Before a space deletes its APIs (with the space's turn held): their
// proxies are emptied, Python waits on them are woken (an input semaphore
// signalled) and waited for.  An API Python reaches meanwhile (by its
// address) is forgotten and waited for in turn, so that none is left with
// a wait inside when the space deletes it.  While the interpreter ends, its
// threads may never come back: they are given a moment only.  False when
// the space's APIs could not be read: the caller then deletes nothing.
static bool ZultaSpaceDeletesApis(tevaku::MyrSpace* space) {
    for (auto& it : zultaApis)
        if (it.second.space == space) it.second.space = nullptr;
    const bool ending = ZultaFinalizing();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        std::vector<std::pair<tevaku::MyrAPI*, std::shared_ptr<ZultaApiUse> > > waited;
        std::vector<tevaku::MyrAPI*> apis;
        if (!ZultaSpaceApis(space, apis)) return false;
        for (tevaku::MyrAPI* api : apis) {
            auto it = zultaApis.find(api);
            if (it == zultaApis.end()) continue;
            std::shared_ptr<ZultaApiUse> use = ZultaUseOf(it->second);
            ZultaForgetApi(api, ZULTA_SPACE_RESET);
            std::lock_guard<std::mutex> g(use->lock);
            if (use->inside) waited.push_back(std::make_pair(api, use));
        }
        if (waited.empty()) return true;
        // The APIs stay: only this turn's holder deletes them.
        PyThreadState* state = PyEval_SaveThread();
        for (auto& w : waited) {
            std::unique_lock<std::mutex> g(w.second->lock);
            while (w.second->inside && (!ending || std::chrono::steady_clock::now() < until)) {
                w.first->inputQueueSemaphore.signal();
                w.second->left.wait_for(g, std::chrono::milliseconds(50));
            }
        }
        ZultaTakeLockBack(state);
        if (ending && std::chrono::steady_clock::now() >= until) return true;
    }
}

// A check that may reset the space while Python threads wait on its APIs
// (with the space's turn held) first ends those waits (each at the end of
// its slice) and holds new ones back, so that no Python wait is inside an
// API the check deletes; the waits held back go on after it.  An API that
// Python reaches while the check waits is held back too.  take() is false
// when the space's APIs could not be read (the check then resets nothing).
class ZultaSpacePause {
public:
    ~ZultaSpacePause() {
        for (auto& use : held) {
            std::lock_guard<std::mutex> g(use->lock);
            use->pausing--;
            use->left.notify_all();
        }
    }
    bool take(tevaku::MyrSpace* space) {
        for (;;) {
            bool inside = false;
            std::vector<tevaku::MyrAPI*> apis;
            if (!ZultaSpaceApis(space, apis)) return false;
            for (tevaku::MyrAPI* api : apis) {
                auto it = zultaApis.find(api);
                if (it == zultaApis.end()) continue;
                std::shared_ptr<ZultaApiUse>& use = ZultaUseOf(it->second);
                bool known = false;
                for (auto& h : held) known = known || h == use;
                std::lock_guard<std::mutex> g(use->lock);
                if (!known) {
                    use->pausing++;
                    held.push_back(use);
                }
                inside = inside || use->inside;
            }
            if (!inside) return true;
            PyThreadState* state = PyEval_SaveThread();
            for (auto& use : held) {
                std::unique_lock<std::mutex> g(use->lock);
                use->left.wait(g, [&use] { return use->inside == 0; });
            }
            ZultaTakeLockBack(state);
        }
    }

private:
    std::vector<std::shared_ptr<ZultaApiUse> > held;
};

// The timeout of the connection check under way (its default when none is
// given); set with the interpreter lock held.
static uint32_t zultaCheckTimeoutMS = 5000;

// After a call that may have reset the space: the APIs it held before and
// holds no more are forgotten (all of them when its APIs cannot be read).
static void ZultaSpaceMayHaveReset(tevaku::MyrSpace* space, const std::vector<tevaku::MyrAPI*>& before) {
    std::vector<tevaku::MyrAPI*> apis;
    ZultaSpaceApis(space, apis);
    for (tevaku::MyrAPI* api : before) {
        bool held = false;
        for (tevaku::MyrAPI* a : apis) held = held || a == api;
        if (!held) ZultaForgetApi(api, ZULTA_SPACE_RESET);
    }
}

static void ZultaSpaceDeleted(tevaku::MyrSpace* space) {
    auto it = zultaSpaces.find(space);
    if (it == zultaSpaces.end()) return;
    Py_XDECREF(it->second);
    zultaSpaces.erase(it);
}

// ---- records and messages the API keeps -----------------------------------

// The API's current trigger record lives until its next message wait: its
// proxy is emptied then (and keeps the API's proxy alive meanwhile).
// A record read again while its proxy lives gets that proxy; a record whose
// proxy is gone (with it every proxy of its sub-records, which keep it
// alive) is dropped from the list.
static PyObject* ZultaCurrentRecord(tevaku::MyrAPI* api, PyObject* apiProxy, tevaku::TriggerSpec* record) {
    if (!record) return SWIG_Py_Void();
    std::vector<ZultaHeldRecord>& held = ZultaApiOf(api).current;
    for (size_t i = held.size(); i-- > 0;) {
        PyObject* p = ZultaWeakGet(held[i].ref);
        if (p && held[i].addr == record) return p;
        Py_XDECREF(p);
        if (!p) {
            for (auto& sub : held[i].subs) Py_DECREF(sub.second);
            Py_DECREF(held[i].ref);
            held.erase(held.begin() + i);
        }
    }
    PyObject* proxy = SWIG_NewPointerObj(SWIG_as_voidptr(record), SWIGTYPE_p_tevaku__TriggerSpec, 0);
    if (!proxy) return NULL;
    ZultaKeepAlive(proxy, "_zulta_api", apiProxy);
    PyObject* ref = PyWeakref_NewRef(proxy, NULL);
    if (ref) {
        held.emplace_back();
        held.back().addr = record;
        held.back().ref = ref;
    } else {
        PyErr_Clear();
    }
    return proxy;
}

// The API's record whose proxy is `record`, or null (a record of another
// kind, made in Python or read from a subscription).
static ZultaHeldRecord* ZultaHeldRecordOf(PyObject* record) {
    for (auto& it : zultaApis)
        for (ZultaHeldRecord& held : it.second.current) {
            PyObject* p = ZultaWeakGet(held.ref);
            Py_XDECREF(p);
            if (p == record) return &held;
        }
    return NULL;
}

// A sub-record keeps its record's proxy alive. One of an API's trigger
// record is emptied with it, at the API's next wait; read again while its
// proxy lives, it gets that proxy.
static PyObject* ZultaSubRecord(PyObject* record, void* addr, swig_type_info* type, int own) {
    ZultaHeldRecord* held = addr ? ZultaHeldRecordOf(record) : NULL;
    const std::pair<const void*, const void*> key(addr, type);
    if (held) {
        auto it = held->subs.find(key);
        if (it != held->subs.end()) {
            if (PyObject* p = ZultaWeakGet(it->second)) return p;
            Py_DECREF(it->second);
            held->subs.erase(it);
        }
    }
    PyObject* sub = SWIG_NewPointerObj(addr, type, own);
    if (!sub || !addr) return sub;
    ZultaKeepAlive(sub, "_zulta_record", record);
    if (held) {
        PyObject* ref = PyWeakref_NewRef(sub, NULL);
        if (ref) held->subs[key] = ref;
        else PyErr_Clear();
    }
    return sub;
}

// A message the API keeps (its current input, trigger or signal), read for
// Python: a copy made in the same hold of the API's lock as the read, since
// a wait on another thread frees the message once it may take the lock.
// Null when there is none or the lock could not be had; false when no copy
// could be made.
static bool ZultaCopyKept(tevaku::MyrAPI* api, tevaku::DataMessage* tevaku::MyrAPI::*kept,
                          tevaku::DataMessage*& copy) {
    copy = nullptr;
    if (!api->apiMutex.enter(1000, "python")) return true;
    bool made = true;
    if (tevaku::DataMessage* msg = api->*kept) {
        try {
            copy = new tevaku::DataMessage(*msg);
        } catch (const std::bad_alloc&) {
            made = false;
        }
    }
    api->apiMutex.leave();
    return made;
}

// A message of the program's own: its proxy owns it.
static PyObject* ZultaOwnedMessage(tevaku::DataMessage* msg) {
    if (!msg) return SWIG_Py_Void();
    return SWIG_NewPointerObj(SWIG_as_voidptr(msg), SWIGTYPE_p_tevaku__DataMessage, SWIG_POINTER_OWN);
}

// ---- arrays the kit allocates for its caller ------------------------------

// Each of up to 128 entries, as a tuple of proxies or ints; the array is
// released.
static PyObject* ZultaInterfaceTuple(tevaku::utils::NetworkInterfaces* list, uint32_t count) {
    if (!list) return SWIG_Py_Void();
    if (count > 128) count = 128;
    PyObject* tuple = PyTuple_New(count);
    for (uint32_t i = 0; tuple && i < count; i++) {
        tevaku::utils::NetworkInterfaces* copy = new (std::nothrow) tevaku::utils::NetworkInterfaces(list[i]);
        PyObject* item = copy ? SWIG_NewPointerObj(SWIG_as_voidptr(copy), SWIGTYPE_p_tevaku__utils__NetworkInterfaces,
                                                   SWIG_POINTER_OWN)
                              : PyErr_NoMemory();
        if (!item) {
            Py_CLEAR(tuple);
            break;
        }
        PyTuple_SET_ITEM(tuple, i, item);
    }
    delete[] list;
    return tuple;
}
template <class T> static PyObject* ZultaNumberTuple(T* list, uint32_t count) {
    if (!list) return SWIG_Py_Void();
    if (count > 128) count = 128;
    PyObject* tuple = PyTuple_New(count);
    for (uint32_t i = 0; tuple && i < count; i++) {
        PyObject* item = PyLong_FromUnsignedLongLong(list[i]);
        if (!item) {
            Py_CLEAR(tuple);
            break;
        }
        PyTuple_SET_ITEM(tuple, i, item);
    }
    delete[] list;
    return tuple;
}

// ---- records made in Python -----------------------------------------------

// Records made by Python's constructors: each holds its head and nothing
// after it, whoever owns it later (also after thisown = False).  Read and
// changed with the interpreter lock held.
static auto& zultaPythonRecords = *new std::unordered_set<const void*>;

static bool ZultaMadeInPython(const void* record) { return zultaPythonRecords.count(record) != 0; }
template <class R> static bool ZultaSizeTooLarge(R*, PyObject*, uint64_t) { return false; }
static bool ZultaSizeTooLarge(tevaku::TriggerSpec* record, PyObject*, uint64_t size) {
    return size > sizeof(tevaku::TriggerSpec) && ZultaMadeInPython(record);
}
static bool ZultaSizeTooLarge(tevaku::TriggerGroupSpec* record, PyObject*, uint64_t size) {
    return size > sizeof(tevaku::TriggerGroupSpec) && ZultaMadeInPython(record);
}
#define ZULTA_RECORD_TOO_LARGE \
    "the size is larger than the record's memory (a record made in Python holds its head only)"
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

// What the API keeps reaches Python as a copy made under the API's lock.
%feature("action") tevaku::MyrAPI::currentMsg {
  if (!ZultaCopyKept(arg1, &tevaku::MyrAPI::currentMsg, result)) SWIG_exception_fail(SWIG_MemoryError, "out of memory");
}
%feature("action") tevaku::MyrAPI::currentTriggerMsg {
  if (!ZultaCopyKept(arg1, &tevaku::MyrAPI::currentTriggerMsg, result)) SWIG_exception_fail(SWIG_MemoryError, "out of memory");
}
%feature("action") tevaku::MyrAPI::currentSignalMsg {
  if (!ZultaCopyKept(arg1, &tevaku::MyrAPI::currentSignalMsg, result)) SWIG_exception_fail(SWIG_MemoryError, "out of memory");
}
%typemap(out, noblock=1) tevaku::DataMessage* currentMsg, tevaku::DataMessage* currentTriggerMsg,
                         tevaku::DataMessage* currentSignalMsg {
  $result = ZultaOwnedMessage($1);
  if (!$result) SWIG_fail;
}
// The record is lent under the API's lock: a wait on another thread that
// replaces it keeps it until the proxies are emptied at a Python wait.
%feature("action") tevaku::MyrAPI::currentTriggerSpec {
  result = nullptr;
  if (arg1->apiMutex.enter(1000, "python")) {
    result = tevaku::MyrAPILendTriggerSpec(arg1);
    arg1->apiMutex.leave();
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
  try {
    $action
  } catch (const std::bad_alloc&) {
    SWIG_exception(SWIG_MemoryError, "out of memory");
  } catch (const std::length_error& e) {
    SWIG_exception(SWIG_MemoryError, e.what());
  }
}
%feature("action") tevaku::MyrSpace::shutdown {
  result = ZultaShutDown(arg1);
}
// (A space whose APIs cannot be read is neither reset, reset returning
// False, nor deleted.)
%exception tevaku::MyrSpace::reset {
  {
    ZultaShutDownFirst(arg1);
    ZultaResetMark mark(arg1);
    ZultaSpaceTurn turn(arg1);
    result = false;
    if (ZultaSpaceDeletesApis(arg1)) {
      try {
        // Python reaches none of the space's APIs meanwhile (they are
        // forgotten first, and a reset mark holds new ones back).
        ZultaWithoutLock([&] { $action });
      } catch (const std::bad_alloc&) {
        SWIG_exception(SWIG_MemoryError, "out of memory");
      } catch (const std::length_error& e) {
        SWIG_exception(SWIG_MemoryError, e.what());
      }
      ZultaCranksUnloaded(arg1, false);
    }
  }
}
%exception tevaku::MyrSpace::~MyrSpace {
  {
    ZultaShutDownFirst(arg1);
    ZultaResetMark mark(arg1);
    ZultaSpaceTurn turn(arg1);
    if (ZultaSpaceDeletesApis(arg1)) {
      ZultaSpaceDeleted(arg1);
      ZultaCranksUnloaded(arg1, true);
      try {
        // Python reaches none of the space's APIs meanwhile (they are
        // forgotten first, and a reset mark holds new ones back).
        ZultaWithoutLock([&] { $action });
      } catch (const std::bad_alloc&) {
        SWIG_exception(SWIG_MemoryError, "out of memory");
      } catch (const std::length_error& e) {
        SWIG_exception(SWIG_MemoryError, e.what());
      }
    }
  }
}
// Cranks of a library the space loaded.
%typemap(out, noblock=1) tevaku::CrankFunction loadCrankFromLibrary {
  $result = ZultaCrankProxy(arg1, arg3, $1);
  if (!$result) SWIG_fail;
}
%typemap(in, noblock=1) tevaku::CrankFunction {
  {
    int res = SWIG_ConvertFunctionPtr($input, (void**)(&$1), $descriptor);
    if (!SWIG_IsOK(res)) {
      %argument_fail(res, "$type", $symname, $argnum);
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
    // After a reset under way on another thread, which may have left the
    // space without its node: the check then sees what it left.
    ZultaSpaceTurn turn(arg1);
    // The kit's check resets the space (deleting its APIs) whenever it finds
    // the connection lost, for whatever reason: it runs only once the
    // connection was found lost here, and only after the Python waits on
    // the space's APIs have left them. While the connection holds it is not
    // run (it would find the same and change nothing).
    tevaku::MyrSpaceConnection found = tevaku::MyrSpaceCheckConnection(arg1, timeoutMS);
    if (found == tevaku::MyrSpaceConnection::HOLDS) {
      result = true;
    } else if (found == tevaku::MyrSpaceConnection::NONE) {
      result = false;
    } else {
      ZultaSpacePause pause;
      std::vector<tevaku::MyrAPI*> before;
      // The space is reset for what was found here (the kit's check is not
      // made again: it could find the connection back and delete nothing,
      // after the APIs were forgotten). Its APIs are forgotten before the
      // reset runs without the interpreter lock; when they cannot be read
      // the check resets nothing (and is false).
      result = false;
      if (pause.take(arg1) && ZultaSpaceApis(arg1, before)) {
        ZultaResetMark mark(arg1);
        if (ZultaSpaceDeletesApis(arg1)) {
          try {
            ZultaWithoutLock([&] { result = tevaku::MyrSpaceAnswerConnection(arg1, found); });
          } catch (const std::bad_alloc&) {
            SWIG_exception(SWIG_MemoryError, "out of memory");
          } catch (const std::length_error& e) {
            SWIG_exception(SWIG_MemoryError, e.what());
          }
          ZultaSpaceMayHaveReset(arg1, before);
          ZultaCranksUnloaded(arg1, false);
        }
      }
    }
  }
}
// The kit's part of a reset, a deletion or a connection check runs without
// the interpreter lock: another thread's call on the same space meanwhile
// (which would free, replace or read what the reset frees) waits for its
// turn, that is for the reset to end, as it waited for the interpreter lock
// before. A call on the thread that holds the turn goes on at once.
%define %zulta_space_takes_turn(METHOD)
%exception tevaku::MyrSpace::METHOD {
  {
    ZultaSpaceTurn turn(arg1);
    try {
      $action
    } catch (const std::bad_alloc&) {
      SWIG_exception(SWIG_MemoryError, "out of memory");
    } catch (const std::length_error& e) {
      SWIG_exception(SWIG_MemoryError, e.what());
    }
  }
}
%enddef
%zulta_space_takes_turn(connect)
%zulta_space_takes_turn(start)
%zulta_space_takes_turn(hasShutdown)
%zulta_space_takes_turn(getID)
%zulta_space_takes_turn(getComponentID)
%zulta_space_takes_turn(logEntry)
%zulta_space_takes_turn(startContinuousComponent)
%zulta_space_takes_turn(setThreadPoolSize)
%zulta_space_takes_turn(registerCrankCallback)
%zulta_space_takes_turn(registerInternalCrank)
%zulta_space_takes_turn(loadCrankFromLibrary)
%zulta_space_takes_turn(postMessage)
%zulta_space_takes_turn(emitSignal)
%zulta_space_takes_turn(query)
%zulta_space_takes_turn(queryReply)
%zulta_space_takes_turn(pullRemoteComponentData)
%zulta_space_takes_turn(addMyrProbeCustomView)
// An API made in Python keeps its space's proxy alive, and is forgotten
// with its own proxy.
%exception tevaku::MyrAPI::MyrAPI {
  try {
    $action
  } catch (const std::bad_alloc&) {
    SWIG_exception(SWIG_MemoryError, "out of memory");
  } catch (const std::length_error& e) {
    SWIG_exception(SWIG_MemoryError, e.what());
  }
  ZultaApiMadeFor(result, swig_obj[0]);
}
%pythonappend tevaku::MyrAPI::MyrAPI %{
        if space is not None:
            self._zulta_space = space
%}
%exception tevaku::MyrAPI::~MyrAPI {
  ZultaForgetApi(arg1, ZULTA_API_DELETED);
  try {
    $action
  } catch (const std::bad_alloc&) {
    SWIG_exception(SWIG_MemoryError, "out of memory");
  } catch (const std::length_error& e) {
    SWIG_exception(SWIG_MemoryError, e.what());
  }
  ZultaApiMadeForGone(arg1);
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
  if (ZultaSizeTooLarge(arg1, swig_obj[0], $input)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', " ZULTA_RECORD_TOO_LARGE);
  }
  $1 = $input;
}
%define %zulta_python_record(NAME)
%exception tevaku::NAME::NAME {
  try {
    $action
  } catch (const std::bad_alloc&) {
    SWIG_exception(SWIG_MemoryError, "out of memory");
  } catch (const std::length_error& e) {
    SWIG_exception(SWIG_MemoryError, e.what());
  }
  zultaPythonRecords.insert(result);
}
%exception tevaku::NAME::~NAME {
  zultaPythonRecords.erase(arg1);
  try {
    $action
  } catch (const std::bad_alloc&) {
    SWIG_exception(SWIG_MemoryError, "out of memory");
  } catch (const std::length_error& e) {
    SWIG_exception(SWIG_MemoryError, e.what());
  }
}
%enddef
%zulta_python_record(TriggerSpec)
%zulta_python_record(TriggerGroupSpec)
%exception tevaku::TriggerSpec::reset {
  if (ZultaSizeTooLarge(arg1, swig_obj[0], arg2)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument 2: " ZULTA_RECORD_TOO_LARGE);
  }
  try {
    $action
  } catch (const std::bad_alloc&) {
    SWIG_exception(SWIG_MemoryError, "out of memory");
  } catch (const std::length_error& e) {
    SWIG_exception(SWIG_MemoryError, e.what());
  }
}
%exception tevaku::TriggerGroupSpec::reset {
  if (ZultaSizeTooLarge(arg1, swig_obj[0], arg2)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument 2: " ZULTA_RECORD_TOO_LARGE);
  }
  try {
    $action
  } catch (const std::bad_alloc&) {
    SWIG_exception(SWIG_MemoryError, "out of memory");
  } catch (const std::length_error& e) {
    SWIG_exception(SWIG_MemoryError, e.what());
  }
}

%init %{
  ZultaNoteFinalizerAtExit();
%}
