// The space's thread pool (SpacePool, SpacePool.h): seats and take locks,
// thread records, and the pool's threads (pool size and growth, the choice
// of input queue, serving it). Handing an input on is in
// MyrSpacePoolHandoff.cpp, crank resolution and a host's registrations in
// MyrSpacePoolCranks.cpp, the drop report and the pool's end in
// MyrSpacePoolEnd.cpp.
#include "SpacePool.h"
#include "SpacePoolLimits.h"

#include <cerrno>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <new>
#include <strings.h>

#include <algorithm>
#include <tuple>

#include <zulta/ComponentMemory.h>
#include <zulta/DataMapsMemory.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrSpace.h>
#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/ProcessMemory.h>
#include <zulta/Subscriptions.h>

#include "MyrAPIInternal.h"

namespace tevaku {

// ---------------------------------------------------------------------------
// Seats and take locks

TakeLock::TakeLock() : held(false), waiters(0), seated(0), standing(0), backlog(0), enRoute(0) {
    pthread_mutex_init(&mutex, nullptr);
    pthread_cond_init(&freed, nullptr);
    pthread_cond_init(&seatFree, nullptr);
}

TakeLock::~TakeLock() {
    pthread_cond_destroy(&seatFree);
    pthread_cond_destroy(&freed);
    pthread_mutex_destroy(&mutex);
}

void TakeLock::startAfresh() {
    pthread_mutex_init(&mutex, nullptr);
    pthread_cond_init(&freed, nullptr);
    pthread_cond_init(&seatFree, nullptr);
    held = false;
    waiters = 0;
    seated = 0;
    standing = 0;
    backlog = 0;
    enRoute = 0;
    away = 0;
}

#if defined(ZULTA_LOCK_CHECKS)
// The take lock and the seats are followed in the lock order by their
// addresses (the take lock by its `held`, a seat by `seated`).
#define TAKELOCK_CHECK(lock, rank, label) utils::LockOrderCheckAt((lock), (rank), (label))
#define TAKELOCK_TAKEN(lock, rank, label) utils::LockOrderTakenAt((lock), (rank), (label))
#define TAKELOCK_LEFT(lock) utils::LockOrderLeftAt(lock)
#else
#define TAKELOCK_CHECK(lock, rank, label) ((void)0)
#define TAKELOCK_TAKEN(lock, rank, label) ((void)0)
#define TAKELOCK_LEFT(lock) ((void)0)
#endif

bool TakeLock::enter(uint32_t ms) {
    TAKELOCK_CHECK(&held, utils::LOCKRANK_TAKE, "TakeLock::enter");
    pthread_mutex_lock(&mutex);
    if (!held) {
        held = true;
        pthread_mutex_unlock(&mutex);
        TAKELOCK_TAKEN(&held, utils::LOCKRANK_TAKE, "TakeLock::enter");
        return true;
    }
    // On the monotonic clock: a step of the wall clock neither ends the
    // wait early nor makes it last longer.
    timespec ts;
    if (!utils::CalcMonotonicTimeout(ts, ms)) {
        pthread_mutex_unlock(&mutex);
        return false;
    }
    waiters++;
    while (held && pthread_cond_clockwait(&freed, &mutex, CLOCK_MONOTONIC, &ts) != ETIMEDOUT) {
    }
    waiters--;
    bool had = !held;
    held = true;
    pthread_mutex_unlock(&mutex);
    if (had)
        TAKELOCK_TAKEN(&held, utils::LOCKRANK_TAKE, "TakeLock::enter");
    return had;
}

void TakeLock::leave() {
    TAKELOCK_LEFT(&held);
    pthread_mutex_lock(&mutex);
    held = false;
    if (waiters)
        pthread_cond_signal(&freed);
    pthread_mutex_unlock(&mutex);
}

TakeLock::Place TakeLock::sit(uint32_t ms) {
    TAKELOCK_CHECK(&seated, utils::LOCKRANK_SEAT, "TakeLock::sit");
    pthread_mutex_lock(&mutex);
    if (seated < SEATS) {
        seated++;
        pthread_mutex_unlock(&mutex);
        TAKELOCK_TAKEN(&seated, utils::LOCKRANK_SEAT, "TakeLock::sit");
        return Place::SEAT;
    }
    timespec ts;
    bool timed = !backlog && utils::CalcMonotonicTimeout(ts, ms);
    standing++;
    while (timed && seated >= SEATS && !backlog &&
           pthread_cond_clockwait(&seatFree, &mutex, CLOCK_MONOTONIC, &ts) != ETIMEDOUT) {
    }
    standing--;
    Place got = Place::NONE;
    if (seated < SEATS) {
        seated++;
        got = Place::SEAT;
    } else if (backlog) {
        backlog--;
        enRoute++;
        got = Place::BACKLOG;
    }
    pthread_mutex_unlock(&mutex);
    if (got == Place::SEAT)
        TAKELOCK_TAKEN(&seated, utils::LOCKRANK_SEAT, "TakeLock::sit");
    return got;
}

bool TakeLock::wantsBacklog() {
    pthread_mutex_lock(&mutex);
    const bool wants = standing || backlog || enRoute;
    pthread_mutex_unlock(&mutex);
    return wants;
}

void TakeLock::tellBacklog(uint32_t behind, bool sentFor) {
    pthread_mutex_lock(&mutex);
    if (sentFor && enRoute)
        enRoute--;
    // Those on their way will take their inputs; the rest wait for a thread
    // unless the takers of the last inputs come back for them soon.
    const bool held = away.load(std::memory_order_relaxed) >= SEATS;
    backlog = held && behind > enRoute ? behind - enRoute : 0;
    // A woken thread that finds the backlog taken by another waits on (a
    // signal may also reach one that a signal before already woke).
    for (uint32_t i = 0, wake = std::min(backlog, standing); i < wake; i++)
        pthread_cond_signal(&seatFree);
    pthread_mutex_unlock(&mutex);
}

void TakeLock::ran() {
    uint32_t n = away.load(std::memory_order_relaxed);
    while (n && !away.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
}

bool TakeLock::busy() {
    pthread_mutex_lock(&mutex);
    bool h = held;
    pthread_mutex_unlock(&mutex);
    return h;
}

void TakeLock::rise() {
    TAKELOCK_LEFT(&seated);
    pthread_mutex_lock(&mutex);
    if (seated)
        seated--;
    // The last thread to leave the queue wakes one that stands by, so
    // somebody always sleeps on it while others run cranks.
    if (seated == 0)
        pthread_cond_signal(&seatFree);
    pthread_mutex_unlock(&mutex);
}

void RestOfPass(uint64_t began, uint32_t ms, const std::atomic<bool>& goOn) {
    uint64_t spent = (GetTimeNow() - began) / 1000;
    if (spent < ms && goOn)
        utils::Sleep(static_cast<uint32_t>(ms - spent));
}

// ---------------------------------------------------------------------------
// Thread records

void KeepForLife(const void* object) {
    // Held where the process's memory checkers see them: kept on purpose,
    // not lost.
    static std::mutex keptLock;
    static std::vector<const void*>* kept = new std::vector<const void*>();
    std::lock_guard<std::mutex> hold(keptLock);
    kept->push_back(object);
}

PoolThread::~PoolThread() {
    // The API of a crank left behind is ended, never deleted: a handle to
    // it that its host still holds (a Python proxy, say) keeps working, each
    // of its calls returning at once. Such ends are rare; what the API held
    // was counted and freed at its space's end.
    // Its last holder may be another thread than the one that marked it
    // left behind (under its lock).
    std::lock_guard<std::mutex> hold(lock);
    if (leftBehind && api)
        KeepForLife(api);
}

void PoolThread::enter(MyrAPI* a) {
    std::lock_guard<std::mutex> hold(lock);
    inCrank = true;
    api = a;
}

bool PoolThread::leave() {
    std::lock_guard<std::mutex> hold(lock);
    inCrank = false;
    return !leftBehind;
}

namespace {
// The space whose pool thread this is, and the thread's record.
thread_local const MyrSpace* tPoolOf = nullptr;
thread_local const void* tPoolRecord = nullptr;
// No frame of a pool thread keeps an object with a destructor around its
// loop: the thread registry cancels the loop at the process's end, and the
// unwind then passes through those frames; a thread's own objects go with
// the thread, also then. This is the thread's hold on its record.
thread_local std::shared_ptr<PoolThread> tPoolHold;

// What a pool thread is started with.
struct PoolStart {
    SpacePool* pool;
    std::shared_ptr<PoolThread> record;
};

void* MyrSpacePoolThreadRun(void* arg) {
    PoolStart* start = static_cast<PoolStart*>(arg);
    SpacePool* pool = start->pool;
    tPoolHold = std::move(start->record);
    delete start;
    ZULTA_STEP_POINT("MyrSpace.pool-thread-starts");
    bool ok = pool->serve(tPoolHold);
    tPoolHold.reset();
    LeaveThreadRegistry();
    return reinterpret_cast<void*>(static_cast<uintptr_t>(ok ? 0 : 1));
}
}  // namespace

void LeaveThreadRegistry() {
    // Nobody joins a thread of the space: it leaves its registry slot
    // detached, so that its end is not a leak however soon the process
    // ends after it (the registry's monitor joins ended threads only once
    // a second).
    uint32_t self = 0;
    if (ThreadManager::GetLocalThreadID(self))
        ThreadManager::TerminateThread(self);
}

bool MyrSpaceOnPoolThread(const MyrSpace* space) { return space && tPoolOf == space; }
bool MyrSpaceIsThisPoolThread(const void* record) { return record && tPoolRecord == record; }

// ---------------------------------------------------------------------------
// The pool's threads

SpacePool::SpacePool(MyrSpace& s) : space(s) {}

bool MyrSpace::setThreadPoolSize(uint16_t threadCount) {
    // The target and the counts change under the pool lock; the threads
    // start after it.
    int32_t live = 0, diff = 0;
    {
        utils::MutexHold hold(threadPoolMutex, utils::MutexHold::UNTIMED);
        live = static_cast<int32_t>(pool->stayingThreads());
        diff = static_cast<int32_t>(threadCount) - live;
        if (diff > 0 && phase >= Phase::DRAINING) {
            // A space that is shutting down or has shut down (a reset shuts
            // it down) starts no thread: one would leave at once, and could
            // outlive the space. The pool starts at this size with the
            // connect that succeeds next.
            hostPoolSize = threadCount;
            restartPool = true;
            hold.release();
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 1,
                                      "MyrSpace '%s' has shut down: its pool starts with %u thread(s) once it "
                                      "connects again",
                                      name.c_str(), static_cast<unsigned>(threadCount));
            return true;
        }
        threadTarget = threadCount;
        if (diff <= 0)
            return true;
        pool->reserve(static_cast<uint32_t>(diff), -1);
    }
    LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 2, "Creating %u more Pool Threads [%u -> %u]...",
                              static_cast<unsigned>(diff), static_cast<unsigned>(live),
                              static_cast<unsigned>(threadCount));
    return pool->startThreads(diff, -1);
}

size_t SpacePool::stayingThreads() const {
    ZULTA_REQUIRE_HELD(space.threadPoolMutex, "SpacePool::stayingThreads");
    const size_t all = space.threadPool.size() + starting;
    return all > retiring ? all - retiring : 0;
}

bool SpacePool::hasThreads() const { return !space.threadPool.empty() || starting != 0; }

void SpacePool::reserve(uint32_t count, int8_t queue) {
    ZULTA_REQUIRE_HELD(space.threadPoolMutex, "SpacePool::reserve");
    starting += count;
    if (queue >= 0)
        space.waitCounters[queue] += count;
    else
        unplaced += count;
}

bool SpacePool::startThreads(int32_t count, int8_t queue) {
    for (int32_t i = 0; i < count; i++) {
        // Started without the pool lock (unless the caller holds it), then
        // entered in the tables under it: a thread that leaves before that
        // (the space stopped at once) is marked and not entered.
        uint32_t tid = 0;
        auto record = std::make_shared<PoolThread>();
        record->firstQueue = queue;
        record->unplaced = queue < 0;
        PoolStart* start = new PoolStart{this, record};
        const bool started = ThreadManager::CreateKitThread(MyrSpacePoolThreadRun, start, tid);
        utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
        if (!started) {
            delete start;
            // This one and the rest take their counts back.
            const uint32_t rest = static_cast<uint32_t>(count - i);
            starting = starting > rest ? starting - rest : 0;
            uint32_t& counted = queue >= 0 ? space.waitCounters[queue] : unplaced;
            counted = counted > rest ? counted - rest : 0;
            return false;
        }
        if (starting)
            starting--;
        record->tid = tid;
        if (record->leftEarly)
            continue;
        space.threadPool[tid] = 1;
        threads[tid] = record;
    }
    return true;
}

void SpacePool::keepServed(uint8_t queue, Handoff& h) {
    ZULTA_REQUIRE_HELD(space.threadPoolMutex, "SpacePool::keepServed");
    // The growth at the start of a pass (fewer than 5 waiting in all) is
    // not enough here: with many cranks that keep their threads at once
    // (stuck, or looping), each takes the thread that handed it its first
    // input, and a healthy crank's next input would wait for every one of
    // them to get a thread. So a thread never leaves its queue unserved:
    // when it is the last one there, a new thread is reserved to take its
    // place (started once the take lock is left; one that stands by for a
    // seat is woken as the last seated one rises). The pool grows by one
    // thread for each crank that keeps one, as far as the thread registry
    // gives threads.
    const size_t live = stayingThreads();
    if (space.waitCounters[queue] == 0 && space.shouldContinue && live < UINT16_MAX) {
        space.threadTarget = static_cast<uint16_t>(std::max<size_t>(space.threadTarget, live + 1));
        reserve(1, static_cast<int8_t>(queue));
        h.starts = 1;
    }
}

void SpacePool::startReserved(const QueueTake& t, Handoff& h) {
    if (!h.starts)
        return;
    // Inputs queued behind the one taken may each be for a crank that
    // keeps its thread: a thread started for each only as the one before
    // took its input would start them one after the other, each waiting
    // for the last to be scheduled. A few are started side by side.
    uint32_t more = 0;
    if (t.pm) {
        const uint8_t kind = PoolQueueKind(t.queue);
        const uint32_t queued = kind == QUEUE_MESSAGE   ? t.pm->getMsgQCount(space.procID)
                                : kind == QUEUE_REQUEST ? t.pm->getReqQCount(space.procID)
                                                        : 0;
        more = std::min<uint32_t>(queued, START_BATCH - 1);
    }
    if (more) {
        utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
        const size_t live = stayingThreads();
        if (space.shouldContinue && live + more < UINT16_MAX) {
            space.threadTarget = static_cast<uint16_t>(std::max<size_t>(space.threadTarget, live + more));
            reserve(more, static_cast<int8_t>(t.queue));
            h.starts += more;
        }
    }
    startThreads(static_cast<int32_t>(h.starts), static_cast<int8_t>(t.queue));
    h.starts = 0;
}

bool MyrSpace::threadPoolDispatch() { return pool->serveAdopted(); }

bool SpacePool::serveAdopted() {
    // A thread started by another than the pool: its record is made here.
    uint32_t self = 0;
    ThreadManager::GetLocalThreadID(self);
    tPoolHold = std::make_shared<PoolThread>();
    tPoolHold->tid = self;
    {
        utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
        space.threadPool[self] = 1;
        threads[self] = tPoolHold;
    }
    bool ok = serve(tPoolHold);
    tPoolHold.reset();
    return ok;
}

bool SpacePool::serve(const std::shared_ptr<PoolThread>& me) {
    // The record is held by the thread, and by the pool while the pool
    // knows of the thread.
    tPoolOf = &space;
    tPoolRecord = me.get();
    // A pass: pick the queue, take an input off it and hand it on, and run
    // its crank when that falls to this thread.
    while (space.shouldContinue) {
        // Cancelled only here, between passes; a crank it runs is as
        // cancellable as before.
        utils::CancelOnlyBetweenPasses pass;
        ZULTA_STEP_POINT("MyrSpace.pool-thread-passes");
        QueueTake take;
        if (!pickQueue(take, *me)) {
            ZULTA_STEP_POINT("MyrSpace.pool-thread-retires");
            break;
        }
        CrankRun run;
        if (serveQueue(take, run, *me)) {
            pass.allow();
            TakeLock& from = takeLocks[take.queue];
            from.runs();
            if (!runCrank(run, *me)) {
                // Left behind by the space's end (which counted it back):
                // the space may be gone.
                tPoolOf = nullptr;
                tPoolRecord = nullptr;
                return true;
            }
            from.ran();
        }
    }
    leave(*me);
    tPoolOf = nullptr;
    tPoolRecord = nullptr;
    return true;
}

void SpacePool::leave(PoolThread& me) {
    uint32_t self = 0, size = 0, target = 0;
    {
        utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
        // Set by the creator under the lock, after the thread started: a
        // thread that found the run flag down before its first pass may get
        // here before that; it is then never entered.
        self = me.tid;
        if (self == 0)
            me.leftEarly = true;
        // A thread started for a queue that finds the space stopped before
        // its first pass was counted on that queue: the count goes with it
        // (and so does the count of one started for no queue).
        if (me.firstQueue >= 0) {
            if (space.waitCounters[me.firstQueue])
                space.waitCounters[me.firstQueue]--;
            me.firstQueue = -1;
        }
        if (me.keptOn >= 0) {
            if (space.waitCounters[me.keptOn])
                space.waitCounters[me.keptOn]--;
            me.keptOn = -1;
        }
        if (me.unplaced && unplaced)
            unplaced--;
        me.unplaced = false;
        size = static_cast<uint32_t>(space.threadPool.size());
        target = space.threadTarget;
    }
    LogSystem::LogSystemPrint(space.procID, SPACE_SUBJECT, 3, "Thread Pool %u exited, target %u, size: %u",
                              static_cast<unsigned>(self), static_cast<unsigned>(target),
                              static_cast<unsigned>(size ? size - 1 : 0));
    utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
    if (me.retiring && retiring)
        retiring--;
    me.retiring = false;
    if (self) {
        space.threadPool.erase(self);
        threads.erase(self);
    }
}

bool SpacePool::pickQueue(QueueTake& take, PoolThread& me) {
    int32_t grow = 0;
    size_t grownFrom = 0;
    bool retire = false;
    {
        utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
        uint32_t* const waiting = space.waitCounters;
        // A thread started for a queue is counted on it from its start.
        const int8_t given = me.firstQueue;
        me.firstQueue = -1;
        if (me.unplaced && unplaced)
            unplaced--;
        me.unplaced = false;
        // The count excludes the thread that checks: from here on it picks
        // its queue afresh. Other threads between two idle passes are still
        // counted as waiting.
        const int8_t kept = me.keptOn;
        if (me.keptOn >= 0) {
            if (waiting[me.keptOn])
                waiting[me.keptOn]--;
            me.keptOn = -1;
        }
        // Threads started and not at their first pass yet will wait: counted
        // as waiting, or on a starved machine (where they are long in being
        // scheduled) each pass would grow the pool again.
        if (waiting[PROCMESSAGE] + waiting[PROCSIGNAL] + waiting[PROCREQUEST] + unplaced <
                space.threadPoolWaitLowerThreshold &&
            space.shouldContinue) {
            const size_t live = stayingThreads();
            const size_t target = std::min<size_t>(live + space.threadPoolWaitIncrement, UINT16_MAX);
            space.threadTarget = static_cast<uint16_t>(target);
            if (target > live) {
                grow = static_cast<int32_t>(target - live);
                grownFrom = live;
                reserve(static_cast<uint32_t>(grow), -1);
            }
        }
        // Threads that retire stay in the tables until they have left:
        // counted apart, so that no more retire than the pool holds above its
        // target. A thread that is the last to wait on a queue that gave an
        // input within the last second stays: the queue's next input would
        // wait for another thread's pass.
        const int8_t mine = given >= 0 ? given : me.lastQueue;
        const uint32_t others = mine < 0 ? 0 : waiting[mine] - (given >= 0 && waiting[mine] ? 1 : 0);
        const bool lastOfABusyQueue =
            mine >= 0 && others == 0 && lastInput[mine] && GetMonotonicTime() - lastInput[mine] < QUEUE_BUSY_US;
        if (space.threadTarget < stayingThreads() && !lastOfABusyQueue) {
            if (given >= 0 && waiting[given])
                waiting[given]--;
            me.retiring = true;
            retiring++;
            retire = true;
        }
        // A queue nobody waits on first; then the thread stays on the queue
        // of its last pass (where the inputs came from), so that the idle
        // threads gather where the inputs come and not evenly over queues
        // that carry nothing; a thread new to the pool takes the queue with
        // the fewest waiting threads (ties: message, then request, then
        // signal).
        auto fewest = [waiting]() -> uint8_t {
            if (waiting[PROCMESSAGE] <= waiting[PROCREQUEST] && waiting[PROCMESSAGE] <= waiting[PROCSIGNAL])
                return PROCMESSAGE;
            if (waiting[PROCREQUEST] <= waiting[PROCMESSAGE] && waiting[PROCREQUEST] <= waiting[PROCSIGNAL])
                return PROCREQUEST;
            return PROCSIGNAL;
        };
        if (!retire) {
            uint8_t queue = PROCMESSAGE;
            if (given >= 0)
                queue = static_cast<uint8_t>(given);
            else if (kept >= 0 && waiting[kept] == 0)
                // Nobody else waits on the queue this thread was counted
                // on: it stays there before any other such queue (a thread
                // that left the queue for a crank meanwhile saw this one
                // counted and reserved nobody in its place).
                queue = static_cast<uint8_t>(kept);
            else if (waiting[PROCMESSAGE] == 0 || waiting[PROCREQUEST] == 0 || waiting[PROCSIGNAL] == 0 || me.lastQueue < 0)
                queue = fewest();
            else
                queue = static_cast<uint8_t>(me.lastQueue);
            if (given < 0)
                waiting[queue]++;
            me.lastQueue = static_cast<int8_t>(queue);
            take.queue = queue;
            // Only the slot the space holds is read: none before connect has
            // claimed it (a space started before it connected, or whose
            // connect failed, has no slot, and slot 0's queues are the
            // node's), none once lost. Every wait and take checks, under the
            // region lock, that the slot still shows this space's claim.
            take.pm =
                space.manager && space.slotState == MyrSpace::SlotState::OWN ? space.manager->processMemory : nullptr;
            take.claim = space.slotClaim;
        }
    }
    // The threads the pool grows by start with no pool lock held.
    if (grow) {
        LogSystem::LogSystemPrint(space.procID, SPACE_SUBJECT, 2, "Creating %u more Pool Threads [%u -> %u]...",
                                  static_cast<unsigned>(grow), static_cast<unsigned>(grownFrom),
                                  static_cast<unsigned>(grownFrom + grow));
        startThreads(grow, -1);
    }
    return !retire;
}

bool SpacePool::serveQueue(const QueueTake& t, CrankRun& run, PoolThread& me) {
    // A few pool threads of a queue (its seats) sleep on the queue
    // itself, so a message wakes one of them directly, and a thread that
    // takes an input and runs its crank needs nobody woken to take over
    // the wait while another seated thread is left. The others stand by
    // until a seat is free; the last seated thread to leave wakes one, and
    // a thread that leaves inputs waiting behind the one it took wakes one
    // for each of those to take it without a seat.
    // Few seats keep the threads that take inputs warm. Taking the input
    // off the queue and handing it to its crank's API is one step under
    // the queue's take lock, so every component gets its inputs in the
    // order they left the queue, whatever the number of pool threads; the
    // lock is held only for that step. A thread woken by a post keeps
    // trying for the lock: the post may be the only one for its message.
    const uint16_t procID = space.procID;
    ProcessMemory* const pm = t.pm;
    const uint8_t kind = PoolQueueKind(t.queue);
    TakeLock& gate = takeLocks[t.queue];
    DataMessage* msg = nullptr;
    bool seated = false, taking = false;
    const uint64_t began = GetTimeNow();
    TakeLock::Place place = TakeLock::Place::NONE;
    if (!pm) {
        utils::Sleep(PASS_MS);
    } else if ((place = gate.sit(PASS_MS)) == TakeLock::Place::NONE) {
        // stood by for the whole pass
    } else if ((seated = place == TakeLock::Place::SEAT) && !pm->waitForPost(procID, kind, PASS_MS, t.claim)) {
        gate.rise();
        seated = false;
        RestOfPass(began, PASS_MS, space.shouldContinue);  // the pool neither spins nor grows
    } else {
        while (!(taking = gate.enter(PASS_MS)) && space.shouldContinue) {
        }
        if (taking) {
            msg = kind == QUEUE_MESSAGE   ? pm->waitForMsgQ(procID, 0, t.claim)
                  : kind == QUEUE_REQUEST ? pm->waitForReqQ(procID, 0, t.claim)
                                          : pm->waitForSigQ(procID, 0, t.claim);
        }
        // A row of inputs (a post that triggers many cranks) is taken by
        // the threads that stand by at once: each input of a crank that
        // keeps its thread takes one, and waking them one by one as seats
        // come free would take the row one wake-up at a time. Only as many
        // are woken as inputs wait; a thread sent to the backlog tells it
        // even when the space stopped before its take.
        const bool sentFor = place == TakeLock::Place::BACKLOG;
        if (sentFor || (taking && gate.wantsBacklog())) {
            const uint32_t behind = !msg                     ? 0
                                    : kind == QUEUE_MESSAGE ? pm->getMsgQCount(procID)
                                    : kind == QUEUE_REQUEST ? pm->getReqQCount(procID)
                                                            : pm->getSigQCount(procID);
            gate.tellBacklog(behind, sentFor);
        }
    }
    // A signal is handled at once; it is no crank's input (the queue still
    // gave one).
    const bool took = msg != nullptr;
    if (msg && t.queue == PROCSIGNAL) {
        pm->addToProcessStats(procID, msg, nullptr);
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 5, "Space received a signal made at %s...",
                                  PrintTimeString(msg->getCreatedTime(), true, true, true).c_str());
        space.storeSignal(msg->getType(), msg, "threadPoolDispatch");
        msg = nullptr;
    }
    Handoff h = handOn(t.queue, msg, took, me);
    const bool mustRun = finish(h, t.queue == PROCREQUEST, run);
    // Counted on until the crank is entered (or the input is done with,
    // the drop report too: it reads the manager).
    if (mustRun) {
        run.handing = h.counted;
        run.generation = h.generation;
    }
    if (took && !mustRun)
        gate.ranNone();
    if (taking)
        gate.leave();
    if (seated)
        gate.rise();
    startReserved(t, h);
    reportDrops(false);
    if (!mustRun && h.counted)
        handing--;
    return mustRun;
}

// The crank the calling pool thread of this space is in, and its thread id.
void SpacePool::ownCrank(uint32_t& tid, MyrAPI*& api) {
    tid = 0;
    api = nullptr;
    if (!MyrSpaceOnPoolThread(&space) || !tPoolHold)
        return;
    {
        std::lock_guard<std::mutex> hold(tPoolHold->lock);
        api = tPoolHold->inCrank ? tPoolHold->api : nullptr;
    }
    // Its creator may not have written it yet (it enters the thread in the
    // tables after the start): the registry knows it already.
    tid = tPoolHold->tid.load();
    if (tid == 0 && !ThreadManager::GetLocalThreadID(tid))
        tid = 0;
}

}  // namespace tevaku
