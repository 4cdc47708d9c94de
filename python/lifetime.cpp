// Lifetimes of the objects behind the Python binding's proxies (see
// lifetime.h).
#include "lifetime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "MyrAPIInternal.h"

using tevaku::MyrAPI;
using tevaku::MyrSpace;

namespace {

ZultaRuntime rt = {};

const char* const HANDED_OVER = "the object was handed over to the kit";
const char* const SPACE_RESET = "the API was deleted with its space (the space was reset or deleted)";
const char* const TRIGGER_REPLACED =
    "the API's current trigger record is kept only until the API's next wait (read it before waiting again)";

// The binding waits this long for a space's pool lock; past it, it does
// nothing it needed the lock for (the timed-lock rule in MyrAPI.h): a reset
// or a check that would reset does not reset, a deletion leaves the space,
// an API reached by its address is not found in it, and a crank whose
// library is not known counts as unloaded at the space's next reset.
const uint32_t POOL_LOCK_MS = 3000;

}  // namespace

void ZultaSetRuntime(const ZultaRuntime& runtime) { rt = runtime; }

// ---- the interpreter lock, taken back --------------------------------------

namespace {

// Set by the exit function that runs on the thread that ends the interpreter
// (ZultaNoteFinalizerAtExit), before the end begins: from then on no other
// thread takes the interpreter lock back through ZultaTakeLockBack.
std::atomic<bool> ending(false);
pthread_t finalizer;
// Threads past their look at `ending` and not yet back with the interpreter
// lock. The exit function waits for them to be back before the end begins,
// so that none is still waiting for the lock then (CPython ends such a
// thread by an unwind through the kit's frames below it).
std::atomic<int> comingBack(0);
// How long the exit function waits for them, at most: the program's end
// does not hang on a thread that cannot get the interpreter lock.
const int COMING_BACK_MS = 5000;

}  // namespace

bool ZultaFinalizing() {
    if (ending.load()) return true;
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

namespace {

// A thread that comes back to an interpreter that ends stays here for good,
// running nothing of the kit or of Python further; the process ends with the
// program's own status around it. No signal is taken here: the program's
// own threads take them.
[[noreturn]] void ParkForGood() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, NULL);
    for (;;) pause();
}

PyObject* NoteFinalizer(PyObject*, PyObject*) {
    finalizer = pthread_self();
    ending.store(true);
    if (comingBack.load() > 0) {
        Py_BEGIN_ALLOW_THREADS
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(COMING_BACK_MS);
        while (comingBack.load() > 0 && std::chrono::steady_clock::now() < until) tevaku::utils::Sleep(1);
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}
PyMethodDef noteFinalizerDef = {"_zulta_note_finalizer", NoteFinalizer, METH_NOARGS, NULL};

// A forked child has none of its parent's other threads.
void NoneComingBack() { comingBack.store(0); }

}  // namespace

void ZultaNoteFinalizerAtExit() {
    static bool once = pthread_atfork(NULL, NULL, NoneComingBack) == 0;
    (void)once;
    PyObject* atexit = PyImport_ImportModule("atexit");
    PyObject* fn = atexit ? PyCFunction_New(&noteFinalizerDef, NULL) : NULL;
    PyObject* r = fn ? PyObject_CallMethod(atexit, "register", "O", fn) : NULL;
    if (!r) PyErr_Clear();
    Py_XDECREF(r);
    Py_XDECREF(fn);
    Py_XDECREF(atexit);
}

void ZultaTakeLockBack(PyThreadState* state) {
    // Counted before the look, and the exit function looks at the count
    // after it sets `ending`: a thread either sees the end coming and stays
    // away, or is waited for.
    comingBack.fetch_add(1);
    if (ending.load() && !pthread_equal(pthread_self(), finalizer)) {
        comingBack.fetch_sub(1);
        ParkForGood();
    }
    PyEval_RestoreThread(state);
    comingBack.fetch_sub(1);
}

// ---- proxies whose object is gone ----------------------------------------

namespace {

// The attribute dictionary of a proxy class instance (new reference), or
// null for the generator's plain objects.
PyObject* ProxyDict(PyObject* proxy) {
    if (!proxy || proxy == Py_None || rt.isPlain(proxy)) return NULL;
    PyObject* dict = PyObject_GenericGetDict(proxy, NULL);
    if (!dict) PyErr_Clear();
    return dict;
}

// Empties a proxy whose object is gone, noting why for later uses.
void EmptyProxy(PyObject* proxy, const char* why) {
    rt.clear(proxy);
    PyObject* dict = ProxyDict(proxy);
    if (dict) {
        PyObject* text = PyUnicode_FromString(why);
        if (!text || PyDict_SetItemString(dict, "_zulta_gone", text) < 0) PyErr_Clear();
        Py_XDECREF(text);
        Py_DECREF(dict);
    }
}

// The object of a weak reference (a new reference), or null when it is gone.
PyObject* WeakGet(PyObject* ref) {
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
void KeepAlive(PyObject* proxy, const char* key, PyObject* other) {
    PyObject* dict = ProxyDict(proxy);
    if (dict) {
        if (PyDict_SetItemString(dict, key, other) < 0) PyErr_Clear();
        Py_DECREF(dict);
    }
}

// Keeps the object of a weak reference (when it lives) alive from proxy.
void KeepAliveRef(PyObject* proxy, const char* key, PyObject* ref) {
    PyObject* other = ref ? WeakGet(ref) : NULL;
    if (other) KeepAlive(proxy, key, other);
    Py_XDECREF(other);
}

}  // namespace

void ZultaRaiseGone(PyObject* proxy, const char* symname, int argnum) {
    const char* why = HANDED_OVER;
    PyObject* dict = ProxyDict(proxy);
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

// ---- the records: one per space ---------------------------------------------

// Python calls that wait on an API.  Shared with the waits themselves, which
// run without the interpreter lock.
struct ZultaApiUse {
    std::mutex lock;                // guards the fields below
    std::condition_variable left;   // a wait left, or a pause ended
    int inside = 0;                 // Python waits entered and not yet left
    int pausing = 0;                // checks under way that may delete the API
    bool gone = false;              // the API is about to be deleted
};

// Python waits for a space's signals, shared with them while they run in
// the kit without the interpreter lock.
struct ZultaSignalWaits {
    std::mutex lock;               // guards the fields below
    std::condition_variable left;  // a wait left the kit
    int inKit = 0;                 // waits inside the kit's signal wait now
    unsigned resets = 0;           // resets and deletions of the space begun
};

// The turns of the spaces' calls (see ZultaSpaceTurn): the lock of every
// space's turn, never held while the interpreter lock is awaited.
struct ZultaTurns {
    std::mutex lock;
    std::condition_variable freed;
};

namespace {

// A trigger record of an API read by Python: one proxy for the record
// (a weak reference to it) and one for each of its sub-records, handed out
// again as long as they live, so reading the record again and again costs
// the same and keeps nothing more. Emptied at the API's next Python wait.
struct HeldRecord {
    const void* addr = nullptr;
    PyObject* ref = nullptr;  // weak reference to the record's proxy
    std::map<std::pair<const void*, const void*>, PyObject*> subs;  // (address, type): weak reference
};

// What the binding knows of an API.
struct ApiRecord {
    std::shared_ptr<ZultaApiUse> use;  // null once the API is forgotten (deleted, or about to be)
    PyObject* spaceRef = nullptr;      // weak reference to the proxy of the space that holds it
    std::vector<PyObject*> proxies;    // weak references to the API's proxies
    std::vector<HeldRecord> current;   // trigger records read since its last Python wait
    PyObject* ownerRef = nullptr;      // made in Python: weak reference to the proxy of its space
};

// A crank loaded from a library the space holds.
struct Crank {
    PyObject* proxy;                     // a reference held by the record
    const tevaku::utils::Library* lib;   // the library the crank lives in (null: not known)
};

// The turn of a space's calls; under ZultaTurns::lock.
struct Turn {
    std::thread::id holder;
    int depth = 0;    // the holder's calls under way
    int waiting = 0;  // calls of other threads waiting for the turn
};

}  // namespace

// What the binding knows of one space.  The record of the space null holds
// the APIs whose space is not known.
struct ZultaSpaceRecord {
    PyObject* proxyRef = nullptr;  // weak reference to its proxy, once Python was given an API of it
    int resetting = 0;             // its resets and deletions asked for or under way
    unsigned deletions = 0;        // its deletions (a call waiting for its turn meanwhile ends)
    int signalWaits = 0;           // Python waits for its signals under way
    // Its shutdowns still in the space: each counts itself out as its last
    // touch of the space, without the interpreter lock (a thread that then
    // cannot take the lock back, as the interpreter ends, is out already).
    std::atomic<int> shutdowns{0};
    std::shared_ptr<ZultaSignalWaits> signals;  // made by the first of them
    std::vector<Crank> cranks;     // crank proxies of the libraries it loaded
    Turn turn;
    std::unordered_map<const MyrAPI*, ApiRecord> apis;  // the APIs known to be its own

    bool empty() const {
        return !proxyRef && !resetting && !signalWaits && !shutdowns && cranks.empty() && apis.empty();
    }
};

namespace {

// A process may fork on any thread: a Python thread (os.fork, holding the
// interpreter lock) or a thread of the kit that holds none (a native crank
// of a Python program, on a pool thread). The records are changed only with
// the interpreter lock held, so a child forked by a Python thread finds
// them whole; one forked by any other thread may find one half changed, and
// never runs Python (nor so the binding) anyway. So the child's fork
// handler reads no record: it only counts the fork, and the records start
// anew from the state of the parent's threads (locks they may hold, turns,
// resets and waits under way) when they are first used in the child. For
// the same reason the records are never destroyed: a child that calls
// exit() runs no destructor over them.
unsigned forkCount = 0;
void AfterForkChild() { forkCount++; }
struct ForkHook {
    ForkHook() { pthread_atfork(NULL, NULL, AfterForkChild); }
} forkHook;

struct Registry {
    std::unordered_map<const MyrSpace*, std::shared_ptr<ZultaSpaceRecord> > spaces;
    std::unordered_set<const void*> pythonRecords;
    ZultaTurns* turns = new ZultaTurns;
    unsigned forks = 0;

    // In a forked child: the parent's other threads are not there, nor so
    // their turns, resets and waits. Their locks, which may be held, are
    // left alone.
    void afterFork() {
        turns = new ZultaTurns;
        for (auto& s : spaces) {
            s.second->turn = Turn();
            s.second->resetting = 0;
            s.second->signalWaits = 0;
            s.second->shutdowns = 0;
            if (s.second->signals) {
                new std::shared_ptr<ZultaSignalWaits>(s.second->signals);
                s.second->signals.reset();
            }
            for (auto& a : s.second->apis) {
                if (!a.second.use) continue;
                new std::shared_ptr<ZultaApiUse>(a.second.use);
                a.second.use = std::make_shared<ZultaApiUse>();
            }
        }
        forks = forkCount;
    }
};

// Read and changed with the interpreter lock held.
Registry& Reg() {
    static Registry& registry = *new Registry;
    if (registry.forks != forkCount) registry.afterFork();
    return registry;
}

ZultaSpaceRecord* FindSpace(const MyrSpace* space) {
    auto it = Reg().spaces.find(space);
    return it == Reg().spaces.end() ? nullptr : it->second.get();
}

std::shared_ptr<ZultaSpaceRecord> SpaceOf(const MyrSpace* space) {
    std::shared_ptr<ZultaSpaceRecord>& rec = Reg().spaces[space];
    if (!rec) rec = std::make_shared<ZultaSpaceRecord>();
    return rec;
}

// Drops the record of a space that holds nothing (and no turn).
void Prune(const MyrSpace* space) {
    Registry& reg = Reg();
    auto it = reg.spaces.find(space);
    if (it == reg.spaces.end() || !it->second->empty()) return;
    std::lock_guard<std::mutex> g(reg.turns->lock);
    if (it->second->turn.depth || it->second->turn.waiting) return;
    reg.spaces.erase(it);
}

// Where an API's record is: the space known to hold it (null: none known).
struct FoundApi {
    const MyrSpace* space = nullptr;
    ZultaSpaceRecord* in = nullptr;
    ApiRecord* api = nullptr;
};
FoundApi FindApi(const MyrAPI* api) {
    for (auto& s : Reg().spaces) {
        auto it = s.second->apis.find(api);
        if (it != s.second->apis.end()) return FoundApi{s.first, s.second.get(), &it->second};
    }
    return FoundApi();
}

// The record of an API known to the binding (with a use), or null.
ApiRecord* KnownApi(const MyrAPI* api) {
    ApiRecord* rec = FindApi(api).api;
    return rec && rec->use ? rec : nullptr;
}

// The record of an API, made when there is none.
ApiRecord& RecordOf(const MyrAPI* api) {
    FoundApi found = FindApi(api);
    return found.api ? *found.api : SpaceOf(nullptr)->apis[api];
}

// The record of an API known to the binding, made when there is none.
ApiRecord& ApiOf(const MyrAPI* api) {
    ApiRecord& rec = RecordOf(api);
    if (!rec.use) rec.use = std::make_shared<ZultaApiUse>();
    return rec;
}

// The record of an API, now among those of space (null: no space known).
ApiRecord& MoveApi(const MyrAPI* api, const MyrSpace* space) {
    FoundApi found = FindApi(api);
    std::shared_ptr<ZultaSpaceRecord> to = SpaceOf(space);
    if (!found.api) return to->apis[api];
    if (found.in == to.get()) return *found.api;
    auto moved = to->apis.insert(found.in->apis.extract(api)).position;
    Prune(found.space);
    return moved->second;
}

// Forgets what the binding knows of an API (its use, proxies and records;
// an owner's reference stays until the API is deleted). The caller empties
// the proxies and records it gets.
struct Forgotten {
    std::vector<PyObject*> proxies;
    std::vector<HeldRecord> current;
    PyObject* spaceRef = nullptr;
};
Forgotten Drop(const MyrAPI* api) {
    Forgotten out;
    FoundApi found = FindApi(api);
    if (!found.api) return out;
    out.proxies.swap(found.api->proxies);
    out.current.swap(found.api->current);
    out.spaceRef = found.api->spaceRef;
    found.api->spaceRef = nullptr;
    found.api->use.reset();
    if (found.api->ownerRef) MoveApi(api, nullptr);
    else found.in->apis.erase(api);
    Prune(found.space);
    return out;
}

// Empties the proxies of records the API keeps only until its next wait.
void ReleaseRef(PyObject* ref, const char* why) {
    PyObject* proxy = WeakGet(ref);
    if (proxy) EmptyProxy(proxy, why);
    Py_XDECREF(proxy);
    Py_DECREF(ref);
}
void ReleaseRecords(std::vector<HeldRecord>& held, const char* why) {
    for (HeldRecord& record : held) {
        for (auto& sub : record.subs) ReleaseRef(sub.second, why);
        ReleaseRef(record.ref, why);
    }
    held.clear();
}

// The API is about to be deleted: its proxies are emptied, and Python waits
// still in line for it will not reach it.
void Forget(const MyrAPI* api, const char* why) {
    ApiRecord* rec = KnownApi(api);
    if (!rec) return;
    {
        std::lock_guard<std::mutex> g(rec->use->lock);
        rec->use->gone = true;
    }
    Forgotten gone = Drop(api);
    for (PyObject* ref : gone.proxies) ReleaseRef(ref, why);
    ReleaseRecords(gone.current, why);
    Py_XDECREF(gone.spaceRef);
}

// The APIs a space holds now; false (none) when the pool lock was not had.
bool HeldApis(MyrSpace* space, std::vector<MyrAPI*>& apis) { return space->heldAPIs(apis, POOL_LOCK_MS); }

}  // namespace

// ---- APIs: Python waits, proxies, spaces ----------------------------------

bool ZultaApiWaitsEnd(const MyrAPI* api) {
    ApiRecord* rec = KnownApi(api);
    if (!rec) return true;
    std::lock_guard<std::mutex> g(rec->use->lock);
    return rec->use->pausing != 0;
}

bool ZultaApiWait::enter(MyrAPI* api, PyObject* proxy, const char* symname, bool replacesCurrent) {
    if (!api || use) return true;
    ApiRecord& rec = ApiOf(api);
    use = rec.use;
    if (replacesCurrent) {
        // No proxy reads the records lent to them any more.
        std::vector<HeldRecord> held;
        held.swap(rec.current);
        ReleaseRecords(held, TRIGGER_REPLACED);
        tevaku::MyrAPIReturnTriggerSpecs(api, 0);
    }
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
        EmptyProxy(proxy, SPACE_RESET);
        ZultaRaiseGone(proxy, symname, 0);
        return false;
    }
    return true;
}

void ZultaApiWait::leave() {
    if (use) {
        std::lock_guard<std::mutex> g(use->lock);
        use->inside--;
        use->left.notify_all();
    }
    use.reset();
}

void ZultaForgetApi(const MyrAPI* api) { Forget(api, ZULTA_API_DELETED); }

void ZultaApiMadeFor(const MyrAPI* api, PyObject* spaceProxy) {
    if (!api || !spaceProxy || spaceProxy == Py_None) return;
    PyObject* ref = PyWeakref_NewRef(spaceProxy, NULL);
    if (!ref) {
        PyErr_Clear();
        return;
    }
    ApiRecord& rec = RecordOf(api);
    PyObject* held = rec.ownerRef;
    rec.ownerRef = ref;
    Py_XDECREF(held);
}

void ZultaApiMadeForGone(const MyrAPI* api) {
    FoundApi found = FindApi(api);
    if (!found.api || !found.api->ownerRef) return;
    PyObject* held = found.api->ownerRef;
    found.api->ownerRef = nullptr;
    if (!found.api->use) {
        found.in->apis.erase(api);
        Prune(found.space);
    }
    Py_DECREF(held);
}

bool ZultaSpaceResetting(const MyrSpace* space) {
    ZultaSpaceRecord* rec = FindSpace(space);
    return rec && rec->resetting > 0;
}

PyObject* ZultaCrankProxy(MyrSpace* space, const char* library, tevaku::CrankFunction fn) {
    PyObject* proxy = rt.newFunction((void*)fn, rt.crank);
    if (!proxy || !fn || !space || !library || !library[0]) return proxy;
    // A library that cannot be looked up is noted as none: the proxy is
    // emptied at the space's next reset or deletion.
    std::vector<std::pair<std::string, const tevaku::utils::Library*> > libs;
    const bool had = space->heldLibraries(libs, POOL_LOCK_MS);
    const tevaku::utils::Library* lib = nullptr;
    bool found = false;
    for (auto& l : libs)
        if (l.first == library) {
            lib = l.second;
            found = true;
        }
    if (had && !found) return proxy;
    // A proxy only the record still holds is dropped from it.
    std::shared_ptr<ZultaSpaceRecord> rec = SpaceOf(space);
    std::vector<Crank> live, dropped;
    for (Crank& c : rec->cranks) (Py_REFCNT(c.proxy) > 1 ? live : dropped).push_back(c);
    Py_INCREF(proxy);
    live.push_back(Crank{proxy, lib});
    rec->cranks.swap(live);
    for (Crank& c : dropped) Py_DECREF(c.proxy);
    return proxy;
}

namespace {

// Empties the crank proxies of the space whose library it no longer holds
// (every one when gone is set: the space is about to be deleted; and every
// one when its libraries cannot be looked up).
void CranksUnloaded(MyrSpace* space, bool gone) {
    ZultaSpaceRecord* rec = FindSpace(space);
    if (!rec || rec->cranks.empty()) return;
    std::vector<std::pair<std::string, const tevaku::utils::Library*> > libs;
    if (!gone) space->heldLibraries(libs, POOL_LOCK_MS);
    std::vector<Crank> kept, unloaded;
    for (Crank& c : rec->cranks) {
        bool loaded = false;
        for (auto& l : libs) loaded = loaded || (c.lib && l.second == c.lib);
        (loaded ? kept : unloaded).push_back(c);
    }
    rec->cranks.swap(kept);
    Prune(space);
    for (Crank& c : unloaded) {
        rt.clear(c.proxy);
        Py_DECREF(c.proxy);
    }
}

}  // namespace

PyObject* ZultaApiProxy(MyrAPI* api, MyrSpace* space, PyObject* spaceProxy) {
    if (!api) Py_RETURN_NONE;
    PyObject* proxy = rt.newObject(api, rt.api, 0);
    if (!proxy) return NULL;
    ApiRecord* rec = &ApiOf(api);
    if (space && spaceProxy) {
        PyObject* ref = PyWeakref_NewRef(spaceProxy, NULL);
        if (ref) {
            PyObject* before = rec->spaceRef;
            rec = &MoveApi(api, space);
            rec->spaceRef = ref;
            std::shared_ptr<ZultaSpaceRecord> known = SpaceOf(space);
            PyObject* knownBefore = known->proxyRef;
            Py_INCREF(ref);
            known->proxyRef = ref;
            Py_XDECREF(before);
            Py_XDECREF(knownBefore);
        } else {
            PyErr_Clear();
        }
    } else if (!rec->spaceRef) {
        // An API reached by its address: its space is found among those
        // whose APIs Python has been given.
        std::vector<std::pair<MyrSpace*, std::shared_ptr<ZultaSpaceRecord> > > known;
        for (auto& s : Reg().spaces)
            if (s.first && s.second->proxyRef) known.emplace_back(const_cast<MyrSpace*>(s.first), s.second);
        for (auto& k : known) {
            PyObject* sp = WeakGet(k.second->proxyRef);
            if (!sp) continue;
            Py_DECREF(sp);
            std::vector<MyrAPI*> apis;
            HeldApis(k.first, apis);
            bool held = false;
            for (MyrAPI* a : apis) held = held || a == api;
            if (!held) continue;
            if (ZultaSpaceResetting(k.first)) {
                Py_DECREF(proxy);
                if (rec->proxies.empty() && rec->current.empty()) Drop(api);
                PyErr_SetString(PyExc_ValueError, ZULTA_SPACE_RESETTING);
                return NULL;
            }
            rec = &MoveApi(api, k.first);
            rec->spaceRef = k.second->proxyRef;
            Py_INCREF(rec->spaceRef);
            break;
        }
    }
    KeepAliveRef(proxy, "_zulta_space", rec->spaceRef);
    // Proxies collected meanwhile leave dead references behind.
    rec = &ApiOf(api);
    std::vector<PyObject*> live, dead;
    for (PyObject* ref : rec->proxies) {
        PyObject* p = WeakGet(ref);
        (p ? live : dead).push_back(ref);
        Py_XDECREF(p);
    }
    rec->proxies.swap(live);
    PyObject* ref = PyWeakref_NewRef(proxy, NULL);
    if (ref) rec->proxies.push_back(ref);
    else PyErr_Clear();
    for (PyObject* d : dead) Py_DECREF(d);
    return proxy;
}

PyObject* ZultaSpaceOfApi(MyrAPI* api, MyrSpace* space) {
    if (!space) Py_RETURN_NONE;
    PyObject* proxy = rt.newObject(space, rt.space, 0);
    if (!proxy) return NULL;
    FoundApi found = FindApi(api);
    if (found.api) KeepAliveRef(proxy, "_zulta_space", found.api->ownerRef);
    found = FindApi(api);
    if (found.api && found.api->use && found.space == space) KeepAliveRef(proxy, "_zulta_space", found.api->spaceRef);
    return proxy;
}

// ---- the ends of a space -------------------------------------------------------

bool ZultaShutDown(MyrSpace* space) {
    // The shutdown runs with the interpreter lock released, and one already
    // under way on another thread (the node's stop command) is waited for
    // until its input waits have ended, before any API proxy goes.  Not
    // while the interpreter ends: its threads may never come back.
    // A deletion of the space on another thread meanwhile waits for it to
    // end (it takes no turn: the cranks it waits for may call the space).
    if (ZultaFinalizing()) return space->shutdown();
    std::shared_ptr<ZultaSpaceRecord> rec = SpaceOf(space);
    rec->shutdowns++;
    bool sent = false;
    ZultaWithoutLock([&] {
        struct Out {
            std::atomic<int>& count;
            ~Out() { count--; }
        } out{rec->shutdowns};
        sent = space->shutdown();
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             space->manager && !tevaku::MyrSpaceInputsEnded(space) && std::chrono::steady_clock::now() < end;)
            tevaku::utils::Sleep(2);
    });
    rec.reset();
    Prune(space);
    return sent;
}

ZultaSpaceTurn::ZultaSpaceTurn(const MyrSpace* s) : space(s), record(SpaceOf(s)), turns(Reg().turns) {
    const std::thread::id self = std::this_thread::get_id();
    const unsigned deletionsBefore = record->deletions;
    std::unique_lock<std::mutex> g(turns->lock);
    Turn& t = record->turn;
    if (t.depth && t.holder != self) {
        t.waiting++;
        g.unlock();
        PyThreadState* state = PyEval_SaveThread();
        g.lock();
        auto free = [&t] { return t.depth == 0; };
        if (ZultaFinalizing())
            turns->freed.wait_for(g, std::chrono::milliseconds(500), free);
        else
            turns->freed.wait(g, free);
        t.waiting--;
        if (t.depth) {
            // Given up at the interpreter's end: the holder is stopped.
            g.unlock();
            ZultaTakeLockBack(state);
            space = nullptr;
            deleted = record->deletions != deletionsBefore;
            return;
        }
        t.holder = self;
        t.depth = 1;
        // The turn is this thread's before the interpreter lock is
        // awaited, so that no other waiter takes it meanwhile.
        g.unlock();
        ZultaTakeLockBack(state);
        deleted = record->deletions != deletionsBefore;
        return;
    }
    t.holder = self;
    t.depth++;
}

ZultaSpaceTurn::~ZultaSpaceTurn() {
    if (!space) return;
    {
        std::lock_guard<std::mutex> g(turns->lock);
        if (--record->turn.depth > 0) return;
        turns->freed.notify_all();
    }
    Prune(space);
}

namespace {

// Spaces whose reset (or deletion) is asked for or under way: a reset lets
// other Python threads run while it waits for its turn and while it wakes
// the waits on its APIs, and no new proxy of those APIs may be made
// meanwhile (the reset would never empty it).
class ResetMark {
public:
    explicit ResetMark(const MyrSpace* s) : space(s) { SpaceOf(space)->resetting++; }
    ~ResetMark() {
        ZultaSpaceRecord* rec = FindSpace(space);
        if (rec && --rec->resetting <= 0) {
            rec->resetting = 0;
            Prune(space);
        }
    }

private:
    const MyrSpace* space;
    ResetMark(const ResetMark&) = delete;
    ResetMark& operator=(const ResetMark&) = delete;
};

// A space that ends from Python (its reset or deletion) first lets the
// Python threads waiting on its APIs take what is queued for them.
void ShutDownFirst(MyrSpace* space) {
    if (space && space->manager) ZultaShutDown(space);
}

// Before a space is reset or deleted (with the space's turn held): the
// Python waits for its signals stop, and those inside the kit's wait are
// waited for (each comes back within its slice), so that none is in a
// signal the space deletes; they give None. While the interpreter ends,
// they are given a moment only.
void EndSignalWaits(const MyrSpace* space) {
    ZultaSpaceRecord* rec = FindSpace(space);
    std::shared_ptr<ZultaSignalWaits> waits = rec ? rec->signals : nullptr;
    if (!waits) return;
    std::unique_lock<std::mutex> g(waits->lock);
    waits->resets++;
    if (!waits->inKit) return;
    g.unlock();
    const bool ending = ZultaFinalizing();
    PyThreadState* state = PyEval_SaveThread();
    g.lock();
    if (ending)
        waits->left.wait_for(g, std::chrono::milliseconds(500), [&] { return waits->inKit == 0; });
    else
        waits->left.wait(g, [&] { return waits->inKit == 0; });
    g.unlock();
    ZultaTakeLockBack(state);
}

// Before a space deletes its APIs (with the space's turn held): their
// proxies are emptied, Python waits on them are woken (an input semaphore
// signalled) and waited for.  An API Python reaches meanwhile (by its
// address) is forgotten and waited for in turn, so that none is left with
// a wait inside when the space deletes it.  While the interpreter ends, its
// threads may never come back: they are given a moment only.  False when
// the space's APIs could not be read: the caller then deletes nothing.
bool DeletesApis(MyrSpace* space) {
    EndSignalWaits(space);
    // Its APIs are no longer known to be its own.
    if (ZultaSpaceRecord* rec = FindSpace(space)) {
        std::vector<const MyrAPI*> apis;
        for (auto& a : rec->apis) apis.push_back(a.first);
        for (const MyrAPI* api : apis) MoveApi(api, nullptr);
    }
    const bool ending = ZultaFinalizing();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        std::vector<std::pair<MyrAPI*, std::shared_ptr<ZultaApiUse> > > waited;
        std::vector<MyrAPI*> apis;
        if (!HeldApis(space, apis)) return false;
        for (MyrAPI* api : apis) {
            ApiRecord* rec = KnownApi(api);
            if (!rec) continue;
            std::shared_ptr<ZultaApiUse> use = rec->use;
            Forget(api, SPACE_RESET);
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
class SpacePause {
public:
    SpacePause() = default;
    ~SpacePause() {
        for (auto& use : held) {
            std::lock_guard<std::mutex> g(use->lock);
            use->pausing--;
            use->left.notify_all();
        }
    }
    bool take(MyrSpace* space) {
        for (;;) {
            bool inside = false;
            std::vector<MyrAPI*> apis;
            if (!HeldApis(space, apis)) return false;
            for (MyrAPI* api : apis) {
                ApiRecord* rec = KnownApi(api);
                if (!rec) continue;
                std::shared_ptr<ZultaApiUse>& use = rec->use;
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
    SpacePause(const SpacePause&) = delete;
    SpacePause& operator=(const SpacePause&) = delete;
};

// After a call that may have reset the space: the APIs it held before and
// holds no more are forgotten (all of them when its APIs cannot be read).
void MayHaveReset(MyrSpace* space, const std::vector<MyrAPI*>& before) {
    std::vector<MyrAPI*> apis;
    HeldApis(space, apis);
    for (MyrAPI* api : before) {
        bool held = false;
        for (MyrAPI* a : apis) held = held || a == api;
        if (!held) Forget(api, SPACE_RESET);
    }
}

// A reset, deletion or connection check that waited for its turn while
// another thread deleted the space: ValueError, and nothing is done.
bool DeletedMeanwhile(const ZultaSpaceTurn& turn, const char* symname) {
    if (!turn.spaceDeleted()) return false;
    PyErr_Format(PyExc_ValueError, "in method '%s', " ZULTA_SPACE_DELETED, symname);
    return true;
}

void SpaceDeleted(const MyrSpace* space) {
    ZultaSpaceRecord* rec = FindSpace(space);
    if (!rec || !rec->proxyRef) return;
    PyObject* ref = rec->proxyRef;
    rec->proxyRef = nullptr;
    Prune(space);
    Py_DECREF(ref);
}

}  // namespace

bool ZultaResetSpace(MyrSpace* space) {
    ShutDownFirst(space);
    ResetMark mark(space);
    ZultaSpaceTurn turn(space);
    if (DeletedMeanwhile(turn, "MyrSpace_reset")) return false;
    if (!DeletesApis(space)) return false;
    bool done = false;
    // Python reaches none of the space's APIs meanwhile (they are forgotten
    // first, and a reset mark holds new ones back).
    ZultaWithoutLock([&] { done = space->reset(); });
    CranksUnloaded(space, false);
    return done;
}

void ZultaDeleteSpace(MyrSpace* space) {
    ShutDownFirst(space);
    ResetMark mark(space);
    ZultaSpaceTurn turn(space);
    if (DeletedMeanwhile(turn, "delete_MyrSpace")) return;
    if (!DeletesApis(space)) return;
    // A shutdown another thread runs on the space is still in it.
    for (ZultaSpaceRecord* rec = FindSpace(space); rec && rec->shutdowns > 0; rec = FindSpace(space))
        ZultaWithoutLock([] { tevaku::utils::Sleep(2); });
    SpaceDeleted(space);
    CranksUnloaded(space, true);
    if (ZultaSpaceRecord* rec = FindSpace(space)) rec->deletions++;
    ZultaWithoutLock([&] { delete space; });
}

bool ZultaCheckConnection(MyrSpace* space, uint32_t timeoutMS) {
    // After a reset under way on another thread, which may have left the
    // space without its node: the check then sees what it left.
    ZultaSpaceTurn turn(space);
    if (DeletedMeanwhile(turn, "MyrSpace_isConnected")) return false;
    // The kit's check resets the space (deleting its APIs) whenever it finds
    // the connection lost, for whatever reason: it runs only once the
    // connection was found lost here, and only after the Python waits on
    // the space's APIs have left them. While the connection holds it is not
    // run (it would find the same and change nothing).
    tevaku::MyrSpaceConnection found = tevaku::MyrSpaceCheckConnection(space, timeoutMS);
    if (found == tevaku::MyrSpaceConnection::HOLDS) return true;
    if (found == tevaku::MyrSpaceConnection::NONE) return false;
    SpacePause pause;
    std::vector<MyrAPI*> before;
    if (!pause.take(space) || !HeldApis(space, before)) return false;
    // The space is reset for what was found here (the kit's check is not
    // made again: it could find the connection back and delete nothing,
    // after the APIs were forgotten). Its APIs are forgotten before the
    // reset runs without the interpreter lock; when they cannot be read the
    // check resets nothing.
    ResetMark mark(space);
    if (!DeletesApis(space)) return false;
    bool holds = false;
    ZultaWithoutLock([&] { holds = tevaku::MyrSpaceAnswerConnection(space, found); });
    MayHaveReset(space, before);
    CranksUnloaded(space, false);
    return holds;
}

ZultaSignalWait::ZultaSignalWait(const MyrSpace* s) : space(s) {
    std::shared_ptr<ZultaSpaceRecord> rec = SpaceOf(space);
    if (rec->resetting) return;
    if (!rec->signals) rec->signals = std::make_shared<ZultaSignalWaits>();
    record = rec;
    waits = rec->signals;
    rec->signalWaits++;
    std::lock_guard<std::mutex> g(waits->lock);
    resets = waits->resets;
}

ZultaSignalWait::~ZultaSignalWait() {
    if (!record) return;
    // (A record a fork left behind holds waits of threads the child has not.)
    if (record->signals == waits && record->signalWaits > 0) record->signalWaits--;
    if (FindSpace(space) == record.get()) Prune(space);
}

bool ZultaSignalWait::enterKit() {
    std::lock_guard<std::mutex> g(waits->lock);
    if (waits->resets != resets) return false;
    waits->inKit++;
    return true;
}

void ZultaSignalWait::leftKit() {
    std::lock_guard<std::mutex> g(waits->lock);
    waits->inKit--;
    waits->left.notify_all();
}

bool ZultaSignalWait::ended() const {
    if (!record || record->resetting) return true;
    std::lock_guard<std::mutex> g(waits->lock);
    return waits->resets != resets;
}

// ---- records and messages the API keeps -----------------------------------

PyObject* ZultaCurrentRecord(MyrAPI* api, PyObject* apiProxy, tevaku::TriggerSpec* record) {
    if (!record) Py_RETURN_NONE;
    // A record whose proxy is gone (with it every proxy of its sub-records,
    // which keep it alive) is dropped from the list.
    std::vector<HeldRecord>& held = ApiOf(api).current;
    for (size_t i = held.size(); i-- > 0;) {
        PyObject* p = WeakGet(held[i].ref);
        if (p && held[i].addr == record) return p;
        Py_XDECREF(p);
        if (!p) {
            for (auto& sub : held[i].subs) Py_DECREF(sub.second);
            Py_DECREF(held[i].ref);
            held.erase(held.begin() + i);
        }
    }
    PyObject* proxy = rt.newObject(record, rt.triggerSpec, 0);
    if (!proxy) return NULL;
    KeepAlive(proxy, "_zulta_api", apiProxy);
    PyObject* ref = PyWeakref_NewRef(proxy, NULL);
    if (ref) {
        std::vector<HeldRecord>& now = ApiOf(api).current;
        now.emplace_back();
        now.back().addr = record;
        now.back().ref = ref;
    } else {
        PyErr_Clear();
    }
    return proxy;
}

namespace {

// The API's record whose proxy is `record`, or whose proxy of a sub-record
// or member is (a member of that lies inside the same record); null for a
// record of another kind (made in Python or read from a subscription).
HeldRecord* HeldRecordOf(PyObject* record) {
    auto is = [record](PyObject* ref) {
        PyObject* p = WeakGet(ref);
        Py_XDECREF(p);
        return p == record;
    };
    for (auto& s : Reg().spaces)
        for (auto& a : s.second->apis)
            for (HeldRecord& held : a.second.current) {
                if (is(held.ref)) return &held;
                for (auto& sub : held.subs)
                    if (is(sub.second)) return &held;
            }
    return NULL;
}

}  // namespace

PyObject* ZultaSubRecord(PyObject* record, void* addr, swig_type_info* type, int own) {
    HeldRecord* held = addr ? HeldRecordOf(record) : NULL;
    const std::pair<const void*, const void*> key(addr, type);
    if (held) {
        auto it = held->subs.find(key);
        if (it != held->subs.end()) {
            if (PyObject* p = WeakGet(it->second)) return p;
            Py_DECREF(it->second);
            held->subs.erase(it);
        }
    }
    PyObject* sub = rt.newObject(addr, type, own);
    if (!sub || !addr) return sub;
    KeepAlive(sub, "_zulta_record", record);
    held = HeldRecordOf(record);
    if (held) {
        PyObject* ref = PyWeakref_NewRef(sub, NULL);
        if (ref) held->subs[key] = ref;
        else PyErr_Clear();
    }
    return sub;
}

ZultaKeptCopy ZultaCopyKept(MyrAPI* api, tevaku::DataMessage* MyrAPI::*kept, tevaku::DataMessage*& copy) {
    // A wait on another thread frees the message once it may take the lock.
    // The kit holds an API's lock across a region lock's wait of up to 5 s:
    // the lock is tried in turns of a second (each miss logged) for longer
    // than that, and only then is the read refused. A lock that is not free
    // at once is waited for without the interpreter lock (its holder may be
    // a Python thread), and left before the interpreter lock is taken back:
    // a Python thread's call that takes the API's lock holds the
    // interpreter lock meanwhile.
    copy = nullptr;
    auto copyHeld = [&](const tevaku::utils::MutexHold& hold) {
        if (!hold) return ZultaKeptCopy::BUSY;
        if (tevaku::DataMessage* msg = api->*kept) {
            try {
                copy = new tevaku::DataMessage(*msg);
            } catch (const std::bad_alloc&) {
                return ZultaKeptCopy::NO_MEMORY;
            }
        }
        return ZultaKeptCopy::MADE;
    };
    {
        tevaku::utils::MutexHold hold(api->apiMutex, 0);
        if (hold) return copyHeld(hold);
    }
    ZultaKeptCopy got = ZultaKeptCopy::BUSY;
    ZultaWithoutLock([&] {
        tevaku::utils::MutexHold hold(api->apiMutex, 0);
        for (int turn = 0; turn < KEPT_COPY_TURNS && !hold.take(1000, "python"); turn++) {
        }
        got = copyHeld(hold);
    });
    return got;
}

PyObject* ZultaOwnedMessage(tevaku::DataMessage* msg) {
    if (!msg) Py_RETURN_NONE;
    return rt.newObject(msg, rt.message, 1);
}

PyObject* ZultaOwnedMessages(std::list<tevaku::DataMessage*>& messages) {
    PyObject* list = PyList_New(0);
    while (!messages.empty()) {
        tevaku::DataMessage* msg = messages.front();
        messages.pop_front();
        PyObject* proxy = list && msg ? ZultaOwnedMessage(msg) : NULL;
        if (!proxy) {
            // (A proxy that could not be made has freed its message.)
            if (list && msg) Py_CLEAR(list);
            else delete msg;
            continue;
        }
        if (PyList_Append(list, proxy) < 0) Py_CLEAR(list);
        Py_DECREF(proxy);
    }
    return list;
}

// ---- arrays the kit allocates for its caller ------------------------------

PyObject* ZultaInterfaceTuple(tevaku::utils::NetworkInterfaces* list, uint32_t count) {
    return ZultaArrayTuple(list, count, [](const tevaku::utils::NetworkInterfaces& entry) {
        auto* copy = new (std::nothrow) tevaku::utils::NetworkInterfaces(entry);
        return copy ? rt.newObject(copy, rt.interfaces, 1) : PyErr_NoMemory();
    });
}

// ---- records made in Python -----------------------------------------------

void ZultaRecordMadeInPython(const void* record) { Reg().pythonRecords.insert(record); }

void ZultaRecordGone(const void* record) { Reg().pythonRecords.erase(record); }

bool ZultaSizeTooLarge(tevaku::TriggerSpec* record, uint64_t size) {
    return size > sizeof(tevaku::TriggerSpec) && Reg().pythonRecords.count(record) != 0;
}

bool ZultaSizeTooLarge(tevaku::TriggerGroupSpec* record, uint64_t size) {
    return size > sizeof(tevaku::TriggerGroupSpec) && Reg().pythonRecords.count(record) != 0;
}
