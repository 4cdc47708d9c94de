// Thread registry and Runnable.
#include <zulta/ThreadManager.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/UnitTestFramework.h>

#include "KitThreads.h"

namespace tevaku {

namespace {

const uint8_t LogSubjectSystem = utils::LOG_SYSTEM;
const uint8_t LogSubjectProcess = utils::LOG_PROCESS;

void TmLog(uint8_t subject, uint8_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void TmLog(uint8_t subject, uint8_t level, const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    utils::LogSystem::LogSystemPrint(0, subject, level, "%s", buf);
}

const uint32_t INITIAL_SLOTS = 1024;

int g_threadMgrTearingDown = 0;
// Threads that a shutdown could not end within its time and left running.
uint32_t g_threadsLeftRunning = 0;
// How long a shutdown waits, in all, for the threads it cancelled.
const uint32_t SHUTDOWN_JOIN_MS = 3000;
pthread_mutex_t g_singletonLock = PTHREAD_MUTEX_INITIALIZER;
// Guards the registries' hold counts and the unpublishing of the registry
// (a registry no longer published gets no new hold). Held only to count.
pthread_mutex_t g_holdLock = PTHREAD_MUTEX_INITIALIZER;
// How long Shutdown waits for the holds on the registry it ended to end.
const uint32_t HOLDS_END_MS = 3000;

// Every start of a thread by a registry gets the next number. A forked child
// goes on from its parent's count, so a number is never given twice in a
// process, across registries too.
std::atomic<uint64_t> g_lastStart{0};

// What the registry told a thread it started: its slot and the number of
// that start. A thread of the program that the registry did not start has
// none (start 0).
struct LocalMark {
    uint64_t start = 0;
    uint32_t slot = 0;
};
thread_local LocalMark t_mark;

// The registry's entry of every thread: the thread marks itself before its
// function runs.
struct RegistryStart {
    utils::THREAD_FUNCTION func;
    void* args;
    uint64_t start;
    uint32_t slot;
};

void* RegistryEntry(void* p) {
    RegistryStart s = *static_cast<RegistryStart*>(p);
    delete static_cast<RegistryStart*>(p);
    t_mark.start = s.start;
    t_mark.slot = s.slot;
    return s.func(s.args);
}

template <typename T>
void ShiftHistory(T (&h)[10]) {
    memmove(&h[1], &h[0], sizeof(T) * 9);
}

// A forked child has only the thread that forked: the registry's threads,
// its monitor included, stayed with the parent, and a parent thread may
// have held the registry's locks at the fork. The child leaves the copy it
// inherited untouched (never ended, never joined) and builds a registry of
// its own when it first needs one.
void ThreadRegistryAfterForkChild() {
    pthread_mutex_init(&g_singletonLock, nullptr);
    pthread_mutex_init(&g_holdLock, nullptr);
    __atomic_store_n(&ThreadManager::Singleton, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&g_threadMgrTearingDown, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_threadsLeftRunning, 0u, __ATOMIC_SEQ_CST);
}
struct ThreadRegistryForkHook {
    ThreadRegistryForkHook() { pthread_atfork(nullptr, nullptr, ThreadRegistryAfterForkChild); }
} g_threadRegistryForkHook;

}  // namespace

ThreadManager* ThreadManager::Singleton = nullptr;

// A static operation holds the registry it works on from taking it to its
// own end, making the registry on first use. A registry that Shutdown has
// ended and unpublished meanwhile is deleted only once no operation holds
// it: a thread the registry does not know of (a program's thread inside
// the kit while the process exits and its teardown shuts the registry
// down) never works on one that is gone. The hold is let go when the
// operation returns, and when its thread is cancelled inside it.
class ThreadManager::Hold {
public:
    Hold() : tm(take()) {
        if (!tm) {
            CreateThreadManager();
            tm = take();
        }
        ZULTA_STEP_POINT("ThreadManager.held");
    }
    ~Hold() {
        if (!tm) return;
        pthread_mutex_lock(&g_holdLock);
        tm->holds--;
        pthread_mutex_unlock(&g_holdLock);
    }
    ThreadManager* get() const { return tm; }

    // Unpublishes the registry, which gets no new hold from then on.
    static void unpublish(ThreadManager* registry) {
        pthread_mutex_lock(&g_holdLock);
        if (__atomic_load_n(&Singleton, __ATOMIC_ACQUIRE) == registry)
            __atomic_store_n(&Singleton, nullptr, __ATOMIC_RELEASE);
        pthread_mutex_unlock(&g_holdLock);
    }
    // Waits (up to ms) until no operation holds the unpublished registry.
    static bool released(ThreadManager* registry, uint32_t ms) {
        const uint64_t until = GetMonotonicTime() + (uint64_t)ms * 1000ULL;
        for (;;) {
            pthread_mutex_lock(&g_holdLock);
            const uint32_t held = registry->holds;
            pthread_mutex_unlock(&g_holdLock);
            if (held == 0) return true;
            if (GetMonotonicTime() >= until) return false;
            ZULTA_STEP_POINT("ThreadManager.awaiting-holds");
            utils::Sleep(1);
        }
    }

private:
    static ThreadManager* take() {
        pthread_mutex_lock(&g_holdLock);
        ThreadManager* t = __atomic_load_n(&Singleton, __ATOMIC_ACQUIRE);
        if (t) t->holds++;
        pthread_mutex_unlock(&g_holdLock);
        return t;
    }
    ThreadManager* tm;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

// ================= Runnable =================

Runnable::Runnable() : threadID(0), shouldContinue(true), isRunning(false) {}

Runnable::~Runnable() { stop(200); }

bool Runnable::stop(uint32_t timeoutMS) {
    shouldContinue = false;
    int64_t left = timeoutMS;
    while (isRunning) {
        if (left <= 0) {
            TmLog(LogSubjectSystem, 0, "Thread id %u didn't terminate...\n", threadID);
            return false;
        }
        utils::Sleep(5);
        left -= 5;
    }
    return true;
}

// ================= monitor =================

void* ThreadMonitoring(void* arg) {
    ThreadManager* tm = (ThreadManager*)arg;
    tm->isRunning = true;
    if (tm->header()->statColPolicy == utils::THREAD_STATS_OFF) {
        tm->isRunning = false;
        return nullptr;
    }
    uint64_t lastPass = 0;
    while (tm->shouldContinue) {
        uint64_t now = GetTimeNow();
        if (lastPass == 0 || now - lastPass > 1000000ULL) {
            lastPass = now ? now : 1;
            if (!tm->mutex.enter()) break;
            tm->monitorPass();
            tm->mutex.leave();
        }
        // A timed wait rather than a sleep: shutdown wakes the monitor, which
        // then ends by returning.
        tm->monitorWake.wait(100);
    }
    tm->isRunning = false;
    return nullptr;
}

void ThreadManager::monitorPass() {
    ThreadDataHeader* h = header();
    ThreadStats* s = slots();
    uint64_t sum = 0;
    pthread_t self = pthread_self();
    for (uint32_t i = 0; i < h->count; i++) {
        ThreadStats& t = s[i];
        // A slot without a handle is being joined or ended by someone else.
        if (t.status <= THREAD_TERMINATED || t.hThread == 0) continue;
        if (h->statColPolicy == utils::THREAD_STATS_AUTO) {
            ShiftHistory(t.time);
            ShiftHistory(t.currentCPUTicks);
            uint64_t ticks = 0;
            if (utils::GetCPUTicks(t.hThread, ticks)) {
                t.currentCPUTicks[0] = ticks;
                t.time[0] = GetTimeNow();
                sum += ticks;
            } else {
                t.currentCPUTicks[0] = 0;
                t.time[0] = 0;
            }
        }
        if (pthread_equal(t.hThread, self)) continue;
        if (utils::TryReapThread(t.hThread)) {
            uint64_t age = t.created ? (uint64_t)GetTimeAge(t.created) : 0;
            TmLog(LogSubjectProcess, 2, "Thread finished: ID %u (OSID %u) age: %s", t.id, t.osID,
                  PrintTimeDifString(age, true, true).c_str());
            finaliseSlot(i);
        }
    }
    ShiftHistory(h->time);
    ShiftHistory(h->currentCPUTicks);
    if (h->statColPolicy == utils::THREAD_STATS_AUTO) {
        h->time[0] = GetTimeNow();
        h->currentCPUTicks[0] = sum;
    } else {
        h->time[0] = 0;
        h->currentCPUTicks[0] = 0;
    }
}

// ================= registry =================

ThreadManager::ThreadManager() : data(nullptr) {
    mutex.setCancelSafe(true);
    resize(INITIAL_SLOTS);
}

ThreadManager::~ThreadManager() {
    // Threads are ended before the lock is taken: one being ended may still
    // need the registry.
    shutdown();
    mutex.enter();
    if (__atomic_load_n(&Singleton, __ATOMIC_ACQUIRE) == this)
        __atomic_store_n(&Singleton, nullptr, __ATOMIC_RELEASE);
    free(data);
    data = nullptr;
    mutex.leave();
    mutex.setCancelSafe(false);
}

bool ThreadManager::resize(uint32_t n) {
    uint32_t bfBytes = utils::Calc32BitFieldSize(n);
    size_t off = (sizeof(ThreadDataHeader) + bfBytes + 7) & ~(size_t)7;
    size_t total = off + (size_t)n * sizeof(ThreadStats);
    char* block = (char*)calloc(1, total);
    if (!block) return false;
    ThreadDataHeader* nh = (ThreadDataHeader*)block;
    nh->bitFieldSize = bfBytes;
    nh->count = n;
    nh->size = (uint32_t)total;
    nh->statColPolicy = utils::GetThreadStatColAbility();
    utils::Reset32BitField(block + sizeof(ThreadDataHeader), bfBytes);
    if (data) {
        ThreadDataHeader* oh = header();
        nh->activeCount = oh->activeCount;
        memcpy(nh->time, oh->time, sizeof(nh->time));
        memcpy(nh->currentCPUTicks, oh->currentCPUTicks, sizeof(nh->currentCPUTicks));
        memcpy(block + sizeof(ThreadDataHeader), bitField(), oh->bitFieldSize);
        memcpy(block + off, slots(), (size_t)oh->count * sizeof(ThreadStats));
        free(data);
    }
    data = block;
    return true;
}

bool ThreadManager::createThread(utils::THREAD_FUNCTION func, void* args, uint32_t& newID,
                                 uint32_t reqID, bool kit) {
    if (!func) return false;
    if (!mutex.enter()) return false;
    if (closing) {
        newID = 0;
        mutex.leave();
        return false;
    }
    ThreadDataHeader* h = header();
    if (h->activeCount >= h->count && !resize(h->count * 4)) {
        newID = 0;
        mutex.leave();
        return false;
    }
    h = header();
    uint32_t id = 0;
    if (reqID != 0) {
        bool freeBit = false;
        if (reqID >= h->count || !utils::GetBit(reqID, bitField(), h->bitFieldSize, freeBit) ||
            (!freeBit && slots()[reqID].status != THREAD_INTERRUPTED)) {
            mutex.leave();
            return false;
        }
        id = reqID;
    } else if (!utils::GetFirstFreeBitLoc(bitField(), h->bitFieldSize, id) || id >= h->count) {
        newID = 0;
        mutex.leave();
        return false;
    }
    ThreadStats& t = slots()[id];
    memset(&t, 0, sizeof(t));
    t.id = id;
    t.created = GetTimeNow();
    t.status = THREAD_INIT;
    t.start = g_lastStart.fetch_add(1) + 1;
    newID = id;
    t.kit = kit;
    RegistryStart* entry = new RegistryStart{func, args, t.start, id};
    if (!(kit ? utils::CreateKitThread : utils::CreateThread)(RegistryEntry, entry, t.hThread, t.osID)) {
        delete entry;
        newID = 0;
        t.start = 0;
        t.created = 0;
        t.status = THREAD_NONE;
        t.hThread = 0;
        t.kit = false;
        utils::SetBit(id, true, bitField(), h->bitFieldSize);
        mutex.leave();
        return false;
    }
    utils::SetBit(id, false, bitField(), h->bitFieldSize);
    t.func = func;
    t.args = args;
    t.status = THREAD_RUNNING;
    h->activeCount++;
    mutex.leave();
    return true;
}

void ThreadManager::finaliseSlot(uint32_t id) {
    ThreadDataHeader* h = header();
    ThreadStats& t = slots()[id];
    if (t.status == THREAD_TERMINATED) return;
    t.status = THREAD_TERMINATED;
    t.func = nullptr;
    t.created = 0;
    if (h->activeCount > 0) h->activeCount--;
    if (t.hThread == 0) utils::SetBit(id, true, bitField(), h->bitFieldSize);
}

bool ThreadManager::findLocalSlot(uint32_t& id) {
    // The mark the thread got when it was started, checked against the slot:
    // the slot must still be the one of that start (not released, nor given
    // to a later thread).
    const LocalMark mark = t_mark;
    if (mark.start == 0 || mark.slot >= header()->count)
        return false;
    const ThreadStats& t = slots()[mark.slot];
    if (t.status <= THREAD_TERMINATED || t.start != mark.start)
        return false;
    id = mark.slot;
    return true;
}

bool ThreadManager::isCallersSlot(uint32_t id) {
    uint32_t own = 0;
    return findLocalSlot(own) && own == id;
}

bool ThreadManager::terminateThread(uint32_t id) {
    if (!mutex.enter()) return false;
    if (id >= header()->count) {
        mutex.leave();
        return false;
    }
    ThreadStats* t = &slots()[id];
    if (t->status <= THREAD_TERMINATED) {
        mutex.leave();
        return true;
    }
    if (t->hThread != 0 && !utils::TryReapThread(t->hThread)) {
        if (isCallersSlot(id)) {
            // The caller leaves its own slot and runs on unregistered.
            pthread_detach(t->hThread);
            t->hThread = 0;
        } else {
            pthread_t h = t->hThread;
            const uint64_t start = t->start;
            t->hThread = 0;
            mutex.leave();
            utils::TerminateThread(h);
            if (!mutex.enter()) return false;
            t = &slots()[id];
            // Released by another call meanwhile (and maybe given to a new
            // thread): nothing of it is left to release here.
            if (t->start != start) {
                mutex.leave();
                return true;
            }
        }
    }
    finaliseSlot(id);
    mutex.leave();
    return true;
}

bool ThreadManager::joinThread(uint32_t id) {
    if (!mutex.enter()) return false;
    if (id >= header()->count) {
        mutex.leave();
        return false;
    }
    ThreadStats* t = &slots()[id];
    if (t->hThread != 0 && !isCallersSlot(id)) {
        pthread_t h = t->hThread;
        const uint64_t start = t->start;
        t->hThread = 0;
        mutex.leave();
        utils::ReapThread(h);
        // Once joined, the thread's handle may be given to a new thread
        // before the slot is released here; the new thread knows its own
        // slot by its mark, never by that handle.
        ZULTA_STEP_POINT("ThreadManager.joined");
        if (!mutex.enter()) return true;
        // Another call (an end of the same slot, which found no handle) may
        // have released the slot meanwhile, and a new thread taken it: that
        // thread's slot stays.
        if (slots()[id].start == start) finaliseSlot(id);
    }
    mutex.leave();
    return true;
}

bool ThreadManager::interruptThread(uint32_t id) {
    if (!mutex.enter()) return false;
    if (id >= header()->count || slots()[id].status <= THREAD_TERMINATED ||
        slots()[id].hThread == 0 || isCallersSlot(id)) {
        mutex.leave();
        return false;
    }
    ThreadStats* t = &slots()[id];
    t->status = THREAD_INTERRUPTED;
    pthread_t h = t->hThread;
    const uint64_t start = t->start;
    t->hThread = 0;
    utils::THREAD_FUNCTION func = t->func;
    void* args = t->args;
    const bool kit = t->kit;
    mutex.leave();
    bool ended = utils::TerminateThread(h);
    if (!mutex.enter()) return false;
    // Ended for good by another call meanwhile (its slot released, maybe
    // given to a new thread): that end stands, and the slot is not touched.
    if (!ended || slots()[id].start != start || slots()[id].status != THREAD_INTERRUPTED) {
        mutex.leave();
        return false;
    }
    ThreadDataHeader* hd = header();
    if (hd->activeCount > 0) hd->activeCount--;
    uint32_t newID = 0;
    bool ok = id != 0 && createThread(func, args, newID, id, kit);
    if (!ok) {
        t = &slots()[id];
        t->status = THREAD_TERMINATED;
        t->func = nullptr;
        t->created = 0;
        t->hThread = 0;
        utils::SetBit(id, true, bitField(), header()->bitFieldSize);
    }
    mutex.leave();
    return ok;
}

bool ThreadManager::pauseThread(uint32_t id, bool pause) {
    if (!mutex.enter()) return false;
    bool ok = false;
    if (id < header()->count && slots()[id].hThread != 0) {
        ThreadStats& t = slots()[id];
        ok = pause ? utils::PauseThread(t.hThread) : utils::ContinueThread(t.hThread);
        if (ok) t.status = pause ? THREAD_PAUSED : THREAD_RUNNING;
    }
    mutex.leave();
    return ok;
}

bool ThreadManager::shutdown() {
    int expected = 0;
    if (!__atomic_compare_exchange_n(&g_threadMgrTearingDown, &expected, 1, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return false;
    // No thread starts from here on (a pool growing while its threads are
    // being ended would put a new thread in a slot already counted, or in the
    // monitor's, where nothing would end it).
    if (mutex.enter()) {
        closing = true;
        mutex.leave();
    }
    // The monitor ends by returning: told to stop, woken from its pause and
    // joined, never cancelled. One that does not end in time is ended with
    // the others.
    shouldContinue = false;
    monitorWake.signal();
    if (stop(200))
        joinThread(threadID);
    // Every live thread is cancelled first and then joined against one
    // deadline, without holding the registry lock across the waits (a thread
    // being ended can still use the registry). A thread that cannot be ended
    // (one blocked for good on a lock that a cancelled thread never gave
    // back) must not hold up the process: it is left running, detached, and
    // counted.
    std::vector<std::pair<uint32_t, pthread_t>> ending;
    if (mutex.enter()) {
        pthread_t self = pthread_self();
        for (uint32_t i = 0; i < header()->count; i++) {
            ThreadStats& t = slots()[i];
            if (t.status <= THREAD_TERMINATED)
                continue;
            if (t.hThread != 0 && !utils::TryReapThread(t.hThread)) {
                if (pthread_equal(t.hThread, self)) {
                    // The caller leaves its own slot and runs on unregistered.
                    pthread_detach(t.hThread);
                } else {
                    ending.push_back(std::make_pair(i, t.hThread));
                    pthread_cancel(t.hThread);
                }
                t.hThread = 0;
            }
        }
        mutex.leave();
    }
    uint64_t deadline = GetTimeNow() + (uint64_t)SHUTDOWN_JOIN_MS * 1000ULL;
    uint32_t left = 0;
    for (size_t k = 0; k < ending.size(); k++) {
        uint64_t now = GetTimeNow();
        uint32_t ms = now < deadline ? (uint32_t)((deadline - now + 999) / 1000) : 1;
        if (!utils::WaitForThreadToFinish(ending[k].second, ms)) {
            pthread_detach(ending[k].second);
            left++;
            TmLog(LogSubjectSystem, 0, "Thread id %u didn't terminate...\n", ending[k].first);
        }
    }
    if (mutex.enter()) {
        for (size_t k = 0; k < ending.size(); k++)
            finaliseSlot(ending[k].first);
        for (uint32_t i = 0; i < header()->count; i++)
            if (slots()[i].status > THREAD_TERMINATED)
                finaliseSlot(i);
        header()->activeCount = 0;
        mutex.leave();
    }
    __atomic_add_fetch(&g_threadsLeftRunning, left, __ATOMIC_SEQ_CST);
    __atomic_exchange_n(&g_threadMgrTearingDown, 0, __ATOMIC_SEQ_CST);
    return true;
}

// Read by the process-exit teardown (which releases the registries only when
// no thread that could still use them was left running).
uint32_t ThreadsLeftRunningAtShutdown();
uint32_t ThreadsLeftRunningAtShutdown() { return __atomic_load_n(&g_threadsLeftRunning, __ATOMIC_SEQ_CST); }

// ================= static operations =================

bool ThreadManager::CreateThreadManager() {
    pthread_mutex_lock(&g_singletonLock);
    if (Singleton) {
        pthread_mutex_unlock(&g_singletonLock);
        return true;
    }
    ThreadManager* tm = new ThreadManager();
    bool ok = tm->data != nullptr;
    uint32_t id = 1;
    if (ok) {
        tm->shouldContinue = true;
        ok = tm->createThread(ThreadMonitoring, tm, id, 0, true) && id == 0;
    }
    if (ok) {
        tm->threadID = id;
        __atomic_store_n(&Singleton, tm, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_singletonLock);
    if (!ok) delete tm;
    return ok;
}

bool ThreadManager::CreateThread(utils::THREAD_FUNCTION func, void* args, uint32_t& newID,
                                 uint32_t reqID) {
    Hold hold;
    ThreadManager* tm = hold.get();
    if (!tm) {
        newID = 0;
        return false;
    }
    return tm->createThread(func, args, newID, reqID, false);
}

bool ThreadManager::CreateKitThread(utils::THREAD_FUNCTION func, void* args, uint32_t& newID) {
    Hold hold;
    ThreadManager* tm = hold.get();
    if (!tm) {
        newID = 0;
        return false;
    }
    return tm->createThread(func, args, newID, 0, true);
}

bool ThreadManager::PauseThread(uint32_t id) {
    Hold hold;
    ThreadManager* tm = hold.get();
    return tm ? tm->pauseThread(id, true) : false;
}

bool ThreadManager::ContinueThread(uint32_t id) {
    Hold hold;
    ThreadManager* tm = hold.get();
    return tm ? tm->pauseThread(id, false) : false;
}

bool ThreadManager::InterruptThread(uint32_t id) {
    Hold hold;
    ThreadManager* tm = hold.get();
    return tm ? tm->interruptThread(id) : false;
}

bool ThreadManager::TerminateThread(uint32_t id) {
    Hold hold;
    ThreadManager* tm = hold.get();
    return tm ? tm->terminateThread(id) : false;
}

bool ThreadManager::JoinThread(uint32_t id) {
    Hold hold;
    ThreadManager* tm = hold.get();
    return tm ? tm->joinThread(id) : false;
}

bool ThreadManager::IsThreadRunning(uint32_t id) {
    Hold hold;
    ThreadManager* tm = hold.get();
    if (!tm || !tm->mutex.enter()) return false;
    bool running = false;
    if (id < tm->header()->count) {
        const ThreadStats& t = tm->slots()[id];
        running = t.status > THREAD_TERMINATED && t.hThread != 0 &&
                  utils::IsThreadRunning(t.hThread);
    }
    tm->mutex.leave();
    return running;
}

bool ThreadManager::GetThreadHandle(uint32_t id, uint64_t& out) {
    Hold hold;
    ThreadManager* tm = hold.get();
    if (!tm || !tm->mutex.enter()) return false;
    bool ok = false;
    if (id < tm->header()->count && tm->slots()[id].hThread != 0) {
        out = (uint64_t)tm->slots()[id].hThread;
        ok = true;
    }
    tm->mutex.leave();
    return ok;
}

ThreadStats ThreadManager::GetThreadStats(uint32_t id) {
    ThreadStats s;
    memset(&s, 0, sizeof(s));
    Hold hold;
    ThreadManager* tm = hold.get();
    if (!tm || !tm->mutex.enter()) return s;
    if (id < tm->header()->count) s = tm->slots()[id];
    tm->mutex.leave();
    return s;
}

ThreadStats* ThreadManager::GetAllThreadStats(uint32_t& count) {
    count = 0;
    Hold hold;
    ThreadManager* tm = hold.get();
    if (!tm || !tm->mutex.enter()) return nullptr;
    ThreadDataHeader* h = tm->header();
    ThreadStats* out = new ThreadStats[h->activeCount ? h->activeCount : 1];
    uint32_t n = 0;
    for (uint32_t i = 0; i < h->count && n < h->activeCount; i++)
        if (tm->slots()[i].status > THREAD_TERMINATED) out[n++] = tm->slots()[i];
    count = n;
    tm->mutex.leave();
    return out;
}

bool ThreadManager::GetLocalThreadID(uint32_t& id) {
    Hold hold;
    ThreadManager* tm = hold.get();
    if (!tm || !tm->mutex.enter()) return false;
    bool ok = tm->findLocalSlot(id);
    tm->mutex.leave();
    return ok;
}

ThreadStats ThreadManager::GetLocalThreadStats() {
    ThreadStats s;
    memset(&s, 0, sizeof(s));
    uint32_t id;
    if (!GetLocalThreadID(id)) return s;
    return GetThreadStats(id);
}

bool ThreadManager::AddLocalThreadStats() {
    Hold hold;
    ThreadManager* tm = hold.get();
    if (!tm || !tm->mutex.enter()) return false;
    uint32_t id;
    bool ok = false;
    if (tm->findLocalSlot(id) && tm->slots()[id].created != 0) {
        ThreadStats& t = tm->slots()[id];
        ShiftHistory(t.time);
        ShiftHistory(t.currentCPUTicks);
        uint64_t ticks = 0;
        if (utils::GetCPUTicks(ticks)) {
            t.currentCPUTicks[0] = ticks;
            t.time[0] = GetTimeNow();
            tm->header()->time[0] = t.time[0];
            tm->header()->currentCPUTicks[0] += ticks;
            ok = true;
        } else {
            t.currentCPUTicks[0] = 0;
            t.time[0] = 0;
        }
    }
    tm->mutex.leave();
    return ok;
}

bool ThreadManager::Shutdown() {
    pthread_mutex_lock(&g_singletonLock);
    ThreadManager* tm = Singleton;
    if (tm && tm->shutdown()) {
        Hold::unpublish(tm);
        pthread_mutex_unlock(&g_singletonLock);
        // An operation still holding it is left to end on it; one that
        // never does (blocked for good) keeps it for the process's life.
        if (Hold::released(tm, HOLDS_END_MS))
            delete tm;
        else
            TmLog(LogSubjectSystem, 0, "The thread registry is kept: a call on it has not returned\n");
        return true;
    }
    pthread_mutex_unlock(&g_singletonLock);
    return true;
}

// ================= self-tests =================

namespace {

struct WorkerShared {
    utils::Mutex lock;
    uint64_t total = 0;
    uint32_t finished = 0;
};

void* CountingWorker(void* arg) {
    WorkerShared* w = (WorkerShared*)arg;
    volatile uint64_t n = 0;
    while (n < 200000) n = n + 1;
    w->lock.enter();
    w->total += n;
    w->finished++;
    w->lock.leave();
    return nullptr;
}

void* ExitAtOnce(void*) { return nullptr; }

bool Test_ThreadManager() {
    const uint32_t workers = 8;
    unittest::progress(5, "create thread manager");
    if (!ThreadManager::CreateThreadManager()) {
        unittest::fail("ThreadManager test: CreateThreadManager() failed");
        return false;
    }
    unittest::progress(20, "start worker threads");
    WorkerShared shared;
    uint32_t ids[workers] = {};
    uint32_t started = 0;
    ThreadStats firstStats;
    memset(&firstStats, 0, sizeof(firstStats));
    uint64_t t0 = GetTimeNow();
    for (uint32_t i = 0; i < workers; i++) {
        if (!ThreadManager::CreateThread(CountingWorker, &shared, ids[i], 0)) {
            unittest::fail("ThreadManager test: CreateThread() failed for worker %u", i);
            continue;
        }
        // Read the first worker's record while its slot is certainly live.
        if (started == 0) firstStats = ThreadManager::GetThreadStats(ids[i]);
        unittest::detail("started worker %u with id %u", i, ids[i]);
        started++;
    }
    if (started != workers) {
        unittest::fail("ThreadManager test: started %u of %u threads", started, workers);
        ThreadManager::Shutdown();
        return false;
    }
    unittest::progress(50, "wait for workers");
    const uint32_t waitMS = 5000;
    uint32_t waited = 0;
    uint32_t done = 0;
    for (;;) {
        shared.lock.enter();
        done = shared.finished;
        shared.lock.leave();
        if (done >= workers || waited >= waitMS) break;
        utils::Sleep(5);
        waited += 5;
    }
    uint64_t runTime = GetTimeNow() - t0;
    bool ok = true;
    unittest::progress(75, "verify results");
    if (done < workers) {
        unittest::fail("ThreadManager test: only %u of %u workers finished within %ums", done,
                       workers, waitMS);
        ok = false;
    }
    shared.lock.enter();
    uint64_t total = shared.total;
    uint32_t finished = shared.finished;
    shared.lock.leave();
    if (ok && total != 200000ULL * workers) {
        unittest::fail("ThreadManager test: total work %llu != expected %llu",
                       (unsigned long long)total, 200000ULL * workers);
        ok = false;
    }
    if (ok && finished != workers) {
        unittest::fail("ThreadManager test: finishedCount %u != %u", finished, workers);
        ok = false;
    }
    if (ok && firstStats.created == 0) {
        unittest::fail("ThreadManager test: GetThreadStats returned no creation time for id %u",
                       ids[0]);
        ok = false;
    }
    for (uint32_t i = 0; i < workers; i++) ThreadManager::JoinThread(ids[i]);
    double secs = runTime ? (double)runTime / 1e6 : 1e-6;
    unittest::metric("threads_per_sec", workers / secs, "threads/s", true);
    unittest::metric("total_run_time", (double)runTime, "us", false);
    unittest::progress(90, "shutdown");
    if (!ThreadManager::Shutdown()) {
        unittest::fail("ThreadManager test: Shutdown() failed");
        ok = false;
    }
    unittest::progress(100, "done");
    return ok;
}

bool Test_ThreadSlots() {
    const uint32_t lifetimes = 1300;
    unittest::progress(5, "create thread manager");
    if (!ThreadManager::CreateThreadManager()) {
        unittest::fail("slot recycling: CreateThreadManager() failed");
        return false;
    }
    unittest::progress(20, "churn thread lifetimes");
    uint32_t completed = 0, highest = 0;
    bool ok = true;
    for (uint32_t i = 0; i < lifetimes; i++) {
        uint32_t id = 0;
        if (!ThreadManager::CreateThread(ExitAtOnce, nullptr, id, 0)) {
            unittest::fail(
                "slot recycling: CreateThread() failed after %u lifetimes (highest slot id seen "
                "%u) - registry slots are not being released",
                completed, highest);
            ok = false;
            break;
        }
        if (id > highest) highest = id;
        ThreadManager::JoinThread(id);
        completed++;
    }
    unittest::progress(80, "verify");
    unittest::detail("%u thread lifetimes, highest slot id %u", completed, highest);
    unittest::metric("thread_lifetimes", completed, "", true);
    unittest::metric("highest_slot_id", highest, "", false);
    if (ok && completed != lifetimes) {
        unittest::fail("slot recycling: completed %u of %u lifetimes", completed, lifetimes);
        ok = false;
    }
    if (ok && highest >= lifetimes) {
        unittest::fail("slot recycling: highest slot id %u >= %u lifetimes - ids are not being "
                       "recycled",
                       highest, lifetimes);
        ok = false;
    }
    unittest::progress(90, "shutdown");
    if (!ThreadManager::Shutdown()) {
        unittest::fail("slot recycling: Shutdown() failed");
        ok = false;
    }
    unittest::progress(100, "done");
    return ok;
}

}  // namespace

void Register_ThreadManager_Tests() {
    UnitTestRunner& r = UnitTestRunner::instance();
    r.registerTest("threadmanager", Test_ThreadManager,
                   "Thread manager create/run/join of multiple worker threads", "core", true);
    r.registerTest("threadslots", Test_ThreadSlots,
                   "Thread manager releases and reuses registry slots across >1024 lifetimes",
                   "core", true);
}

}  // namespace tevaku
