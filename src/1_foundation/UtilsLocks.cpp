// Mutex, Semaphore and Event, local or named and shared between processes,
// and the process-wide registries that find them by name.
#include <zulta/Utils.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tevaku {
namespace utils {

namespace {

const uint8_t LogSubjectSystem = LOG_SYSTEM;


// ---- cancel-safe marks ----
pthread_mutex_t g_cancelSafeSetLock = PTHREAD_MUTEX_INITIALIZER;
std::set<const Mutex*>* g_cancelSafeSet = nullptr;
volatile int g_cancelSafeCount = 0;
// A thread's cancel state before it took the first of the cancel-safe locks
// it holds, and how many such locks it holds (each counted once, however
// often it entered it): the state comes back only when the last one is left,
// whatever the order in which a thread takes and leaves several of them.
thread_local int g_savedCancelState = PTHREAD_CANCEL_ENABLE;
thread_local int g_cancelSafeHeld = 0;

void NoteCancelSafeTaken(int oldState) {
    if (g_cancelSafeHeld++ == 0) g_savedCancelState = oldState;
}

// The set is what the marks are; every lock enter and leave asks about its
// own mutex, so each object also carries its mark, written under
// g_cancelSafeSetLock together with the set and read without a lock.
void UnmarkCancelSafe(const Mutex* m, bool& marked) {
    pthread_mutex_lock(&g_cancelSafeSetLock);
    if (g_cancelSafeSet && g_cancelSafeSet->erase(m) > 0)
        __atomic_sub_fetch(&g_cancelSafeCount, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&marked, false, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_cancelSafeSetLock);
}

// Process-shared, recursive and robust, so a holder that dies does not stall
// every other process.
bool InitSharedMutex(pthread_mutex_t* m) {
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a) != 0) return false;
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    return rc == 0;
}

// A lock whose previous holder died is handed over with EOWNERDEAD: mark it
// consistent and carry on.
int Recover(int rc, pthread_mutex_t* m, const char* what) {
    if (rc != EOWNERDEAD) return rc;
    pthread_mutex_consistent(m);
    LogSystem::LogSystemPrint(0, LogSubjectSystem, 0, "Mutex holder died, lock recovered: '%s'", what ? what : "-");
    return 0;
}

std::string ShmObjectName(const char* segment) {
    return std::string("/Shmem_") + segment;
}

}  // namespace

// ================= Mutex =================

// Rounds of watching a busy lock before a timed enter sleeps on it (about a
// microsecond or two).
const int LOCKSPINS = 200;

Mutex::Mutex()
    : name(nullptr), created(true), osid(0), total(0), count(0), mutex(nullptr), cancelMarked(false) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    mutex = new pthread_mutex_t;
    pthread_mutex_init(mutex, &a);
    pthread_mutexattr_destroy(&a);
}

Mutex::Mutex(LockRank r) : Mutex() { rank = r; }

Mutex::Mutex(const char* lockName, bool force) : Mutex(lockName, force, true) {}

Mutex::Mutex(const char* lockName, bool force, bool mayCreate)
    : name(new char[MAXSHMEMNAMELEN]), created(true), osid(0), total(0), count(0),
      mutex(nullptr), cancelMarked(false) {
    snprintf(name, MAXSHMEMNAMELEN, "Mutex_%s", lockName ? lockName : "");
    if (!force || !mayCreate) {
        char* p = OpenSharedMemorySegment(name, MUTEXMEMSIZE);
        if (p || !mayCreate) {
            mutex = (pthread_mutex_t*)p;
            created = false;
            return;
        }
    }
    // Made ready before its name appears: a process racing to make the same
    // lock opens this one and never sets it up a second time under a holder.
    bool made = false;
    char* p = PublishSharedMemorySegment(
        name, MUTEXMEMSIZE, [](char* m) { return InitSharedMutex((pthread_mutex_t*)m); }, made);
    if (!p) return;
    // A forced lock is this process's to remove, as one it made.
    created = made || force;
    mutex = (pthread_mutex_t*)p;
}

Mutex::~Mutex() {
    UnmarkCancelSafe(this, cancelMarked);
#if defined(ZULTA_LOCK_CHECKS)
    LockOrderForget(this);
#endif
    if (!name) {
        if (mutex) {
            pthread_mutex_destroy(mutex);
            delete mutex;
        }
        return;
    }
    if (mutex) {
        if (created) {
            // Other processes may still map the lock and take it after the
            // name is gone: it is left intact, only the name is removed.
            CloseSharedMemorySegment((char*)mutex, MUTEXMEMSIZE);
        } else {
            DetachSharedMemorySegment((char*)mutex, MUTEXMEMSIZE);
        }
        mutex = nullptr;
    }
    delete[] name;
    name = nullptr;
}

bool Mutex::heldHere() const {
    uint32_t id = 0;
    return GetCurrentThreadOSID(id) && id != 0 && __atomic_load_n(&osid, __ATOMIC_RELAXED) == id;
}

bool Mutex::detach() {
    if (!name) return false;
    if (mutex) DetachSharedMemorySegment((char*)mutex, MUTEXMEMSIZE);
    mutex = nullptr;
    created = false;
    return true;
}

// Timed waits run on the monotonic clock. ThreadSanitizer does not see
// pthread_mutex_clocklock or sem_clockwait take what they take, so its
// builds wait on the wall clock as before.
#if defined(__SANITIZE_THREAD__)
// The machine's wall clock as it is (the clock's test seam aside).
static bool CalcWaitTimeout(timespec& ts, uint32_t ms) {
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return false;
    uint64_t nsec = static_cast<uint64_t>(ts.tv_nsec) + static_cast<uint64_t>(ms % 1000) * 1000000ULL;
    ts.tv_sec += static_cast<time_t>(ms / 1000) + static_cast<time_t>(nsec / 1000000000ULL);
    ts.tv_nsec = static_cast<long>(nsec % 1000000000ULL);
    return true;
}
// The sanitizer records a timed lock only when it returns 0 (its plain lock
// and trylock also record one handed over from a dead holder): a lock taken
// over from a holder that died during the wait is told to it here, or its
// release would look like the release of a free lock.
static int TimedLock(pthread_mutex_t* m, const timespec* ts) {
    int rc = pthread_mutex_timedlock(m, ts);
    if (rc == EOWNERDEAD) {
        __tsan_mutex_pre_lock(m, __tsan_mutex_try_lock);
        __tsan_mutex_post_lock(m, __tsan_mutex_try_lock, 0);
    }
    return rc;
}
static int TimedSemWait(sem_t* s, const timespec* ts) { return sem_timedwait(s, ts); }
#else
static bool CalcWaitTimeout(timespec& ts, uint32_t ms) { return CalcMonotonicTimeout(ts, ms); }
static int TimedLock(pthread_mutex_t* m, const timespec* ts) { return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, ts); }
static int TimedSemWait(sem_t* s, const timespec* ts) { return sem_clockwait(s, CLOCK_MONOTONIC, ts); }
#endif

bool Mutex::enter() {
    if (!mutex) return false;
    bool safe = __atomic_load_n(&cancelMarked, __ATOMIC_ACQUIRE);
    int oldState = PTHREAD_CANCEL_ENABLE;
    if (safe) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
#if defined(ZULTA_LOCK_CHECKS)
    LockOrderCheck(this, nullptr);
#endif
    int rc = pthread_mutex_lock(mutex);
    if (rc == EOWNERDEAD) {
        rc = Recover(rc, mutex, name);
        if (rc == 0) count = 0;
    }
    if (rc != 0) {
        if (safe) pthread_setcancelstate(oldState, nullptr);
        LogSystem::LogSystemPrint(0, LogSubjectSystem, 0, "Lock of mutex failed: %s (%d)", name ? name : "-", rc);
        return false;
    }
    uint32_t id = 0;
    GetCurrentThreadOSID(id);
    __atomic_store_n(&osid, id, __ATOMIC_RELAXED);
    if (safe && count == 0) NoteCancelSafeTaken(oldState);
    count++;
#if defined(ZULTA_LOCK_CHECKS)
    LockOrderTaken(this, nullptr);
#endif
    return true;
}

bool Mutex::enter(uint32_t timeout, const char* errorMsg) { return timedEnter(timeout, errorMsg, true, nullptr); }

bool Mutex::tryEnter(uint32_t timeout, bool* timedOut) { return timedEnter(timeout, nullptr, false, timedOut); }

bool Mutex::timedEnter(uint32_t timeout, const char* errorMsg, bool logTimeout, bool* timedOut) {
    if (timedOut) *timedOut = false;
    if (!mutex) return false;
    bool safe = __atomic_load_n(&cancelMarked, __ATOMIC_ACQUIRE);
    int oldState = PTHREAD_CANCEL_ENABLE;
    if (safe) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
    // A free lock is taken without computing a deadline. Holders keep the
    // lock for short moments, so a busy one is watched for a little while
    // before this thread goes to sleep on it.
    timespec ts{};
#if defined(ZULTA_LOCK_CHECKS)
    LockOrderCheck(this, errorMsg);
#endif
    int rc = pthread_mutex_trylock(mutex);
    for (int spin = 0; rc == EBUSY && spin < LOCKSPINS; spin++) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (__atomic_load_n(&mutex->__data.__lock, __ATOMIC_RELAXED) == 0)
            rc = pthread_mutex_trylock(mutex);
    }
    if (rc == EBUSY) {
        // On the monotonic clock: a step of the wall clock neither ends
        // the wait early nor lengthens it.
        if (!CalcWaitTimeout(ts, timeout)) {
            if (safe) pthread_setcancelstate(oldState, nullptr);
            return false;
        }
        rc = TimedLock(mutex, &ts);
    }
    if (rc == EOWNERDEAD) {
        // The dead holder's recursion is gone with it; this thread now holds
        // the lock exactly once.
        rc = Recover(rc, mutex, errorMsg ? errorMsg : name);
        if (rc == 0) count = 0;
    }
    if (rc != 0) {
        if (safe) pthread_setcancelstate(oldState, nullptr);
        if (rc == ETIMEDOUT && timedOut) *timedOut = true;
        if (rc == ETIMEDOUT && !logTimeout)
            return false;
        if (rc == EINVAL)
            LogSystem::LogSystemPrint(0, LogSubjectSystem, 0, "Mutex enter error: '%s' (%d) [%u = %llu.%lld]",
                  errorMsg ? errorMsg : "-", rc, timeout, (unsigned long long)ts.tv_sec,
                  (long long)ts.tv_nsec);
        else
            LogSystem::LogSystemPrint(0, LogSubjectSystem, 0, "Mutex enter timeout %u: '%s' (%d) [%p] - held by %u",
                  timeout, errorMsg ? errorMsg : "-", rc, (void*)this,
                  __atomic_load_n(&osid, __ATOMIC_RELAXED));
        return false;
    }
    uint32_t id = 0;
    GetCurrentThreadOSID(id);
    __atomic_store_n(&osid, id, __ATOMIC_RELAXED);
    if (safe && count == 0) NoteCancelSafeTaken(oldState);
    count++;
#if defined(ZULTA_LOCK_CHECKS)
    LockOrderTaken(this, errorMsg);
#endif
    return true;
}

bool Mutex::leave() {
    if (!mutex) return false;
    bool outermostSafe = count == 1 && __atomic_load_n(&cancelMarked, __ATOMIC_ACQUIRE);
    int saved = g_savedCancelState;
    uint32_t oldOsid = osid, oldCount = count;
#if defined(ZULTA_LOCK_CHECKS)
    // Read while held: once left, the lock may be destroyed by another.
    const uint8_t ranked = rank;
#endif
    // Update the book-keeping while the lock is still held. The holder is
    // also read, without the lock, by a waiter's time-out log line.
    // A recursive hold left once still has its holder.
    if (count <= 1) __atomic_store_n(&osid, 0u, __ATOMIC_RELAXED);
    if (count > 0) count--;
    // Noted as left while still held: once it is left, the lock (and the
    // object holding it) may be gone.
#if defined(ZULTA_LOCK_CHECKS)
    if (ranked != LOCKRANK_NONE)
        LockOrderLeftAt(this);
#endif
    if (pthread_mutex_unlock(mutex) != 0) {
        __atomic_store_n(&osid, oldOsid, __ATOMIC_RELAXED);
        count = oldCount;
#if defined(ZULTA_LOCK_CHECKS)
        LockOrderTaken(this, "leave failed");
#endif
        return false;
    }
    if (outermostSafe && g_cancelSafeHeld > 0 && --g_cancelSafeHeld == 0)
        pthread_setcancelstate(saved, nullptr);
    return true;
}

bool Mutex::setCancelSafe(bool on) {
    if (!on) {
        UnmarkCancelSafe(this, cancelMarked);
        return true;
    }
    pthread_mutex_lock(&g_cancelSafeSetLock);
    if (!g_cancelSafeSet) g_cancelSafeSet = new std::set<const Mutex*>();
    if (g_cancelSafeSet->insert(this).second)
        __atomic_add_fetch(&g_cancelSafeCount, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&cancelMarked, true, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_cancelSafeSetLock);
    return true;
}

// ================= Semaphore =================

Semaphore::Semaphore(uint32_t) : name(nullptr), created(true), semaphore(new sem_t) {
    if (sem_init(semaphore, 0, 0) != 0) {
        delete semaphore;
        semaphore = nullptr;
    }
}

namespace {

// The POSIX object behind a named semaphore: what sem_open("/Semaphore_N")
// names, so peers that open the name with sem_open reach the same one.
std::string SemaphoreObject(const char* name) { return std::string("/sem.Semaphore_") + name; }

}  // namespace

Semaphore::Semaphore(const char* semName, uint32_t)
    : name(new char[MAXSHMEMNAMELEN]), created(false), semaphore(nullptr) {
    snprintf(name, MAXSHMEMNAMELEN, "%s", semName ? semName : "");
    std::string obj = SemaphoreObject(name);
    // Set up before its name appears, so a process killed while making it
    // leaves nothing nameless, and a racing process opens this one.
    bool made = false;
    char* p = PublishSharedObject(obj.c_str(), sizeof(sem_t),
                                  [](char* m) { return sem_init((sem_t*)m, 1, 1) == 0; }, made, &identity);
    created = made;
    semaphore = (sem_t*)p;
}

Semaphore::~Semaphore() {
    if (name) {
        if (semaphore) munmap(semaphore, sizeof(sem_t));
        delete[] name;
    } else if (semaphore) {
        sem_destroy(semaphore);
        delete semaphore;
    }
    semaphore = nullptr;
    name = nullptr;
}

bool Semaphore::bearsName() const {
    return !name || (semaphore && SharedObjectBearsName(SemaphoreObject(name).c_str(), identity));
}

bool Semaphore::wait() {
    if (!semaphore) return false;
    int rc;
    while ((rc = sem_wait(semaphore)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

// A timed wait is where a thread cancelled in a request's wait is: as for
// Sleep, its unwind leaves this frame without its epilogue, so its locals
// are left unguarded by the address sanitizer.
#if defined(__SANITIZE_ADDRESS__)
__attribute__((no_sanitize_address))
#endif
bool Semaphore::wait(uint32_t timeout) {
    if (!semaphore) return false;
    timespec ts;
    if (!CalcWaitTimeout(ts, timeout)) return false;
    int rc;
    while ((rc = TimedSemWait(semaphore, &ts)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

bool Semaphore::signal() {
    if (!semaphore) return false;
    return sem_post(semaphore) == 0;
}

// ================= Event =================

Event::Event() : name(nullptr), created(true), event(new pthread_cond_t), mutex(new pthread_mutex_t) {
    pthread_cond_init(event, nullptr);
    pthread_mutex_init(mutex, nullptr);
}

Event::Event(const char* eventName)
    : name(new char[MAXSHMEMNAMELEN]), created(false), event(nullptr), mutex(nullptr) {
    snprintf(name, MAXSHMEMNAMELEN, "Event_%s", eventName ? eventName : "");
    char* p = OpenSharedMemorySegment(name, EVENTMEMSIZE);
    if (p) {
        mutex = (pthread_mutex_t*)p;
        event = (pthread_cond_t*)(p + 40);
        return;
    }
    // Made ready before its name appears (see the named Mutex).
    bool made = false;
    p = PublishSharedMemorySegment(name, EVENTMEMSIZE, [](char* e) {
        pthread_condattr_t ca;
        pthread_condattr_init(&ca);
        pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
        bool ok = InitSharedMutex((pthread_mutex_t*)e) &&
                  pthread_cond_init((pthread_cond_t*)(e + 40), &ca) == 0;
        pthread_condattr_destroy(&ca);
        return ok;
    }, made);
    if (!p) return;
    created = made;
    mutex = (pthread_mutex_t*)p;
    event = (pthread_cond_t*)(p + 40);
}

Event::~Event() {
    if (!name) {
        pthread_cond_destroy(event);
        pthread_mutex_destroy(mutex);
        delete event;
        delete mutex;
        return;
    }
    if (mutex) {
        if (created) {
            // Left intact for processes that still map it (see ~Mutex).
            CloseSharedMemorySegment((char*)mutex, EVENTMEMSIZE);
        } else {
            DetachSharedMemorySegment((char*)mutex, EVENTMEMSIZE);
        }
    }
    mutex = nullptr;
    event = nullptr;
    delete[] name;
    name = nullptr;
}

bool Event::detach() {
    if (!name) return false;
    if (mutex) DetachSharedMemorySegment((char*)mutex, EVENTMEMSIZE);
    mutex = nullptr;
    event = nullptr;
    created = false;
    return true;
}

bool Event::waitNext() {
    if (!mutex) return false;
    if (Recover(pthread_mutex_lock(mutex), mutex, name) != 0) return false;
    int rc = Recover(pthread_cond_wait(event, mutex), mutex, name);
    pthread_mutex_unlock(mutex);
    return rc == 0;
}

bool Event::waitNext(uint32_t timeout) {
    if (!mutex) return false;
    if (Recover(pthread_mutex_lock(mutex), mutex, name) != 0) return false;
    timespec ts;
    int rc = ETIMEDOUT;
    if (CalcMonotonicTimeout(ts, timeout))
        rc = Recover(pthread_cond_clockwait(event, mutex, CLOCK_MONOTONIC, &ts), mutex, name);
    pthread_mutex_unlock(mutex);
    return rc == 0;
}

bool Event::waitNextUnless(uint32_t timeout, const std::atomic<bool>& stop) {
    if (!mutex) return false;
    if (Recover(pthread_mutex_lock(mutex), mutex, name) != 0) return false;
    // Read under the event's lock: a signal made after stop was set takes
    // this lock too, so it finds this wait already waiting.
    if (stop.load()) {
        pthread_mutex_unlock(mutex);
        return false;
    }
    timespec ts;
    int rc = ETIMEDOUT;
    if (CalcMonotonicTimeout(ts, timeout))
        rc = Recover(pthread_cond_clockwait(event, mutex, CLOCK_MONOTONIC, &ts), mutex, name);
    pthread_mutex_unlock(mutex);
    return rc == 0;
}

bool Event::signal() {
    if (!mutex) return false;
    if (Recover(pthread_mutex_lock(mutex), mutex, name) != 0) return false;
    int rc = pthread_cond_broadcast(event);
    pthread_mutex_unlock(mutex);
    return rc == 0;
}

// ================= registries =================

namespace {

pthread_mutex_t g_registryCreateLock = PTHREAD_MUTEX_INITIALIZER;

template <typename T>
struct Registry {
    std::map<std::string, T*>* map = nullptr;
    Mutex* guard = nullptr;
    // Objects replaced by renew: callers may still hold them, so they live
    // until the registry is cleared.
    std::vector<T*>* retired = nullptr;

    // Locks the registry, creating it on first use.
    void lock() {
        pthread_mutex_lock(&g_registryCreateLock);
        if (!guard) guard = new Mutex();
        if (!map) map = new std::map<std::string, T*>();
        Mutex* g = guard;
        pthread_mutex_unlock(&g_registryCreateLock);
        g->enter();
    }
    void unlock() { guard->leave(); }

    template <typename Make>
    T* find(const char* name, bool autocreate, Make make) {
        return find(name, autocreate, make, [](T*) { return false; });
    }

    // As find; a registered object that stale() rejects is replaced by a
    // new one when autocreate is set.
    template <typename Make, typename Stale>
    T* find(const char* name, bool autocreate, Make make, Stale stale) {
        if (!name) return nullptr;
        lock();
        T* obj = nullptr;
        auto it = map->find(name);
        if (it != map->end()) obj = it->second;
        if (obj && autocreate && stale(obj)) {
            if (!retired) retired = new std::vector<T*>();
            retired->push_back(obj);
            map->erase(it);
            obj = nullptr;
        }
        if (!obj && autocreate) {
            obj = make();
            (*map)[name] = obj;
        }
        unlock();
        return obj;
    }

    // The registered object of that name, if there is one.
    T* existing(const char* name) {
        return find(name, false, [] { return (T*)nullptr; });
    }

    // Takes the object out of the registry; the caller deletes it.
    T* take(const char* name) {
        if (!name) return nullptr;
        lock();
        T* obj = nullptr;
        auto it = map->find(name);
        if (it != map->end()) {
            obj = it->second;
            map->erase(it);
        }
        unlock();
        return obj;
    }

    void clear() {
        pthread_mutex_lock(&g_registryCreateLock);
        Mutex* g = guard;
        std::map<std::string, T*>* m = map;
        std::vector<T*>* r = retired;
        guard = nullptr;
        map = nullptr;
        retired = nullptr;
        pthread_mutex_unlock(&g_registryCreateLock);
        if (g) g->enter();
        if (m) {
            for (auto& e : *m) delete e.second;
            delete m;
        }
        if (r) {
            for (T* obj : *r) delete obj;
            delete r;
        }
        if (g) {
            g->leave();
            delete g;
        }
    }
};

Registry<Mutex> SharedMemoryMutexRegistry;
Registry<Semaphore> SharedMemorySemaphoreRegistry;
Registry<Event> SharedMemoryEventRegistry;

// Takes a shared-memory lock out of its registry and deletes it. An explicit
// destroy removes the name even when another process initialised the lock.
template <typename T>
bool DestroyShared(Registry<T>& registry, const char* name) {
    T* obj = registry.take(name);
    if (!obj) return false;
    if (!obj->created && obj->name) {
        std::string shm = ShmObjectName(obj->name);
        obj->detach();
        shm_unlink(shm.c_str());
    }
    delete obj;
    return true;
}

}  // namespace

uint16_t SharedSystemInstance = 0;

bool EnterMutex(const char* name, uint32_t ms, bool autocreate) {
    Mutex* m = SharedMemoryMutexRegistry.find(name, autocreate,
                                              [&] { return new Mutex(name, false); });
    return m ? m->enter(ms, nullptr) : false;
}

bool LeaveMutex(const char* name) {
    Mutex* m = SharedMemoryMutexRegistry.existing(name);
    return m ? m->leave() : false;
}

bool DestroyMutex(const char* name) { return DestroyShared(SharedMemoryMutexRegistry, name); }

Semaphore* GetSemaphore(const char* name, bool autocreate) {
    // A node restarted on a port removes the port's semaphores and makes new
    // ones of the same names: an entry follows the semaphore that bears its
    // name now, or posts and waits would meet on different objects.
    return SharedMemorySemaphoreRegistry.find(
        name, autocreate, [&] { return new Semaphore(name, 100); },
        [](Semaphore* s) { return !s->bearsName(); });
}

bool WaitForSemaphore(const char* name, uint32_t ms, bool autocreate) {
    Semaphore* s = GetSemaphore(name, autocreate);
    return s ? s->wait(ms) : false;
}

bool SignalSemaphore(const char* name) {
    Semaphore* s = GetSemaphore(name, true);
    return s ? s->signal() : false;
}

bool DestroySemaphore(const char* name) {
    Semaphore* s = SharedMemorySemaphoreRegistry.take(name);
    if (!s) return false;
    if (s->name) sem_unlink((std::string("/Semaphore_") + s->name).c_str());
    delete s;
    return true;
}

bool WaitForNextEvent(const char* name, uint32_t ms, bool autocreate) {
    Event* e = SharedMemoryEventRegistry.find(name, autocreate, [&] { return new Event(name); });
    return e ? e->waitNext(ms) : false;
}

bool SignalEvent(const char* name) {
    Event* e = SharedMemoryEventRegistry.existing(name);
    return e ? e->signal() : false;
}

bool DestroyEvent(const char* name) { return DestroyShared(SharedMemoryEventRegistry, name); }

void ClearSemaphoreRegistry() { SharedMemorySemaphoreRegistry.clear(); }
void ClearEventRegistry() { SharedMemoryEventRegistry.clear(); }
void ClearMutexRegistry() { SharedMemoryMutexRegistry.clear(); }

bool SetSharedSystemInstance(uint32_t instance) {
    SharedSystemInstance = (uint16_t)(instance & 0xFFFF);
    return true;
}

uint16_t GetSharedSystemInstance() { return SharedSystemInstance; }

}  // namespace utils
}  // namespace tevaku
