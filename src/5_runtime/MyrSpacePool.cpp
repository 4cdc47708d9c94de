// The space's thread pool (SpacePool, SpacePool.h) and MyrSpace's calls on
// it: pool size and growth, the choice of input queue, handing each input
// to its crank's API, running the crank, resolving crank ids to functions
// (callbacks, built-in cranks, crank libraries and language link
// libraries), the drop report, the pool's part of the space's end, and the
// crank registrations of a host.
#include "SpacePool.h"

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

namespace {
const uint8_t SPACE_SUBJECT = LOG_SPACE;
const uint32_t NAMELEN = 257;
const uint32_t VALUELEN = 1025;
// A pool thread waits on its queue (and for a seat) this long per pass, so
// that the run flag and the pool's size are looked at again ten times a
// second.
const uint32_t PASS_MS = 100;
// A lock of the pool's waited for this long before the wait is logged and
// tried again.
const uint32_t POOL_LOCK_LOG_MS = 1000;
// At the space's end: the cranks have this long to return once their
// waits end; one still running then is left behind, never cancelled.
const uint64_t POOL_END_MS = 1000;
// A pool thread outside its crank is in the kit's own code, which ends
// within a pass; it is waited for up to this much longer.
const uint64_t POOL_KIT_END_MS = 2000;
// How long the kit calls under way of a crank left behind get to return.
const uint32_t LEFT_CALLS_MS = 1000;
// A queue that gave an input this recently carries work: its last waiter
// does not retire.
const uint64_t QUEUE_BUSY_US = 1000000;
// Threads started at once for a queue left without a waiter while inputs
// are queued behind the one taken, at most.
const uint32_t START_BATCH = 8;
// At a reset, how long the APIs' locks are waited for before the APIs are
// deleted (as long as an API's destructor waits), all of them together: the
// reset holds the pool lock meanwhile, and a fork waits for that lock only
// so long (FORK_LOCK_WAIT_S) before it goes on without it.
const uint32_t API_DELETE_MS = 2000;

// Takes the pool lock into `hold` in turns of POOL_LOCK_LOG_MS, each that
// runs out logged with `label`, until it is had.
void TakeInTurns(utils::MutexHold& hold, const char* label) {
    while (!hold.take(POOL_LOCK_LOG_MS, label)) {
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Seats and take locks

TakeLock::TakeLock() : held(false), waiters(0), seated(0), standing(0), backlog(false) {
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
    backlog = false;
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
        got = Place::BACKLOG;
    }
    pthread_mutex_unlock(&mutex);
    if (got == Place::SEAT)
        TAKELOCK_TAKEN(&seated, utils::LOCKRANK_SEAT, "TakeLock::sit");
    return got;
}

bool TakeLock::wantsBacklog() {
    pthread_mutex_lock(&mutex);
    const bool wants = standing || backlog;
    pthread_mutex_unlock(&mutex);
    return wants;
}

void TakeLock::tellBacklog(bool inputsWait) {
    pthread_mutex_lock(&mutex);
    backlog = inputsWait;
    if (inputsWait && standing)
        pthread_cond_broadcast(&seatFree);
    pthread_mutex_unlock(&mutex);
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

namespace {

// The ended APIs of cranks left behind, kept for the process's life.
void KeepEndedAPI(MyrAPI* api) {
    static std::mutex keptLock;
    static std::vector<MyrAPI*>* kept = new std::vector<MyrAPI*>();
    std::lock_guard<std::mutex> hold(keptLock);
    kept->push_back(api);
}

}  // namespace

PoolThread::~PoolThread() {
    // The API of a crank left behind is ended, never deleted: a handle to
    // it that its host still holds (a Python proxy, say) keeps working, each
    // of its calls returning at once. Such ends are rare; what the API held
    // was counted and freed at its space's end.
    if (leftBehind && api)
        KeepEndedAPI(api);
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
    return reinterpret_cast<void*>(static_cast<uintptr_t>(ok ? 0 : 1));
}
}  // namespace

bool MyrSpaceOnPoolThread(const MyrSpace* space) { return space && tPoolOf == space; }
bool MyrSpaceIsThisPoolThread(const void* record) { return record && tPoolRecord == record; }

// ---------------------------------------------------------------------------
// The pool's threads

SpacePool::SpacePool(MyrSpace& s) : space(s) {}

bool MyrSpace::setThreadPoolSize(uint16_t threadCount) {
    // The target and the counts change under the pool lock; the threads
    // start after it (unless the caller holds it: a host's start does).
    int32_t live = 0, diff = 0;
    {
        utils::MutexHold hold(threadPoolMutex, utils::MutexHold::UNTIMED);
        live = static_cast<int32_t>(pool->stayingThreads());
        diff = static_cast<int32_t>(threadCount) - live;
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
        if (serveQueue(take, run)) {
            pass.allow();
            if (!runCrank(run, *me)) {
                // Left behind by the space's end: the space may be gone.
                tPoolOf = nullptr;
                tPoolRecord = nullptr;
                return true;
            }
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

bool SpacePool::serveQueue(const QueueTake& t, CrankRun& run) {
    // A few pool threads of a queue (its seats) sleep on the queue
    // itself, so a message wakes one of them directly, and a thread that
    // takes an input and runs its crank needs nobody woken to take over
    // the wait while another seated thread is left. The others stand by
    // until a seat is free; the last seated thread to leave wakes one, and
    // a thread that leaves inputs waiting behind the one it took wakes them
    // all to take those without a seat.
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
            // A row of inputs (a post that triggers many cranks) is taken by
            // the threads that stand by at once: each input of a crank that
            // keeps its thread takes one, and waking them one by one as
            // seats come free would take the row one wake-up at a time.
            if (gate.wantsBacklog()) {
                const uint32_t behind = !msg                     ? 0
                                        : kind == QUEUE_MESSAGE ? pm->getMsgQCount(procID)
                                        : kind == QUEUE_REQUEST ? pm->getReqQCount(procID)
                                                                : pm->getSigQCount(procID);
                gate.tellBacklog(behind != 0);
            }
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
    Handoff h = handOn(t.queue, msg, took);
    const bool mustRun = finish(h, t.queue == PROCREQUEST, run);
    // Counted on until the crank is entered (or the input is done with,
    // the drop report too: it reads the manager).
    if (mustRun) {
        run.handing = h.counted;
        run.generation = h.generation;
    }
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

// ---------------------------------------------------------------------------
// Handing an input on

MyrAPI* SpacePool::apiFor(uint32_t crankID) {
    ZULTA_REQUIRE_HELD(space.threadPoolMutex, "SpacePool::apiFor");
    auto it = space.myrAPIs.find(crankID);
    if (it != space.myrAPIs.end())
        return it->second;
    MyrAPI* api = new MyrAPI(&space);
    api->setCommandlineBasedir(utils::GetCommandLinePath().c_str());
    space.myrAPIs[crankID] = api;
    return api;
}

SpacePool::Handoff SpacePool::handOn(uint8_t queue, DataMessage* msg, bool took) {
    Handoff h;
    ProcessMemory* pm = nullptr;
    uint64_t generation = 0;
    {
        utils::MutexHold pool(space.threadPoolMutex);
        TakeInTurns(pool, "Threadpool run with msg");
        if (space.waitCounters[queue])
            space.waitCounters[queue]--;
        if (took)
            lastInput[queue] = GetMonotonicTime();
        if (!msg)
            return h;
        // What is read from here on stays until the count goes.
        pm = space.manager ? space.manager->processMemory : nullptr;
        generation = resets;
        handing++;
        h.counted = true;
        h.generation = generation;
    }
    ZULTA_STEP_POINT("MyrSpace.input-in-hand");
    h.msg = msg;
    h.compID = msg->getTo();
    h.pm = pm;
    auto drop = [&h](InputDrop cause, int level, std::string line) {
        h.outcome = Handoff::DROPPED;
        h.cause = cause;
        h.logLevel = level;
        h.logLine = std::move(line);
        return h;
    };
    if (h.compID == 0 || !pm)
        return drop(InputDrop::UNHANDED, 1, "No compID, deleting...");
    // Counted once, as it leaves the process's queue.
    pm->addToProcessStats(space.procID, msg, nullptr);
    if (queue == PROCREQUEST)
        space.noteRequest(static_cast<uint32_t>(msg->getReference()));
    uint16_t crankID = 0;
    if (!crankOf(msg, h, crankID))
        return h;
    // A reset deletes no API while a thread holds one it read here.
    MyrAPI* api = nullptr;
    CrankFunction fn = nullptr;
    std::string crankName;
    {
        utils::MutexHold pool(space.threadPoolMutex);
        TakeInTurns(pool, "Threadpool run with msg");
        if (resets != generation)
            return drop(InputDrop::UNHANDED, 1, "The space was reset meanwhile");
        auto found = space.cranks.find(crankID);
        if (found != space.cranks.end()) {
            fn = found->second;
            api = apiFor(crankID);
        }
    }
    if (!api) {
        bool failed = false;
        InputDrop why = InputDrop::UNLOADABLE;
        fn = resolveCrank(crankID, failed, why, crankName);
        if (failed)
            return drop(why, 0, std::string());
        utils::MutexHold pool(space.threadPoolMutex);
        TakeInTurns(pool, "Threadpool run with msg");
        if (resets != generation)
            return drop(InputDrop::UNHANDED, 1, "The space was reset meanwhile");
        api = apiFor(crankID);
    }
    h.run = CrankRun{api, fn, crankID, crankName};
    // A trigger's message stays inside it until the crank takes it (the
    // API copies it out then): an input that is dropped, or never taken,
    // costs no copy, and a queued one holds its bytes once. What an API
    // holds is bounded, and the bound is its crank's alone: an input past it
    // is dropped and counted against its component, and the inputs of the
    // space's other cranks behind it go on. Queued without the pool lock:
    // the API's lock may be a crank's for a while (a post under way).
    bool runQueued = fn != nullptr;
    const uint8_t queued = MyrAPIQueueInput(api, crankID, h.compID, h.isTrigger ? msg : nullptr,
                                            h.isTrigger ? nullptr : msg, runQueued);
    switch (queued) {
    case CRANKAPI_RUNNING:
        h.outcome = Handoff::QUEUED;
        break;
    case CRANKAPI_IDLE:
        h.outcome = fn ? Handoff::RUN : Handoff::QUEUED_NO_FUNCTION;
        break;
    case CRANKAPI_FULL:
        h.outcome = runQueued ? Handoff::FULL_RUN : Handoff::FULL;
        break;
    case CRANKAPI_INUSE:
        h.outcome = Handoff::REQUEUE;
        break;
    default:
        return drop(InputDrop::UNHANDED, 0, "Couldn't add trigger to Crank API");
    }
    // The queue gets another waiter before this thread leaves it for a
    // crank, which may keep it for long.
    if (h.outcome == Handoff::RUN || h.outcome == Handoff::FULL_RUN) {
        utils::MutexHold pool(space.threadPoolMutex);
        TakeInTurns(pool, "Threadpool run with msg");
        keepServed(queue, h);
    }
    return h;
}

bool SpacePool::crankOf(DataMessage* msg, Handoff& h, uint16_t& crankID) {
    auto drop = [&h](const std::string& line) {
        h.outcome = Handoff::DROPPED;
        h.cause = InputDrop::UNHANDED;
        h.logLevel = 0;
        h.logLine = line;
        return false;
    };
    const MyrType type = msg->getType();
    if (type == CTRL_TRIGGER || type == CTRL_TRIGGER_GROUP) {
        uint32_t size = 0;
        const char* data = msg->getData(CTRLKEY_TRIGGERSPEC, size);
        if (!data || !TriggerSpec::Validate(data, size))
            return drop(std::string());
        const TriggerSpec* subRec = reinterpret_cast<const TriggerSpec*>(data);
        if (subRec->crankID == 0)
            return drop("Crank not found for component!");
        if (type == CTRL_TRIGGER && !msg->hasMessage(CTRLKEY_MESSAGE))
            return drop("Couldn't find attached input message");
        crankID = subRec->crankID;
        h.isTrigger = true;
        return true;
    }
    // A direct message, or a request: the crank named after its component
    // (the node's tables are read without the pool lock).
    {
        utils::MutexHold pool(space.threadPoolMutex);
        TakeInTurns(pool, "Threadpool run with msg");
        auto cached = space.compCrankIDs.find(h.compID);
        if (cached != space.compCrankIDs.end()) {
            crankID = cached->second;
            return true;
        }
    }
    MemoryManager* mm = space.manager;
    char compName[NAMELEN] = {0};
    std::string crankName;
    uint16_t id = 0;
    bool ok = mm && mm->componentMemory && mm->componentMemory->getComponentName(h.compID, compName, NAMELEN);
    if (ok) {
        crankName = std::string(compName) + "ComponentCrank";
        ok = mm->dataMapsMemory && mm->dataMapsMemory->getCrankID(crankName.c_str(), id) && id != 0;
    }
    if (!ok)
        return drop(utils::StringFormat("Unknown Component Crank for '%s' (%u)", crankName.c_str(),
                                        static_cast<unsigned>(h.compID)));
    utils::MutexHold pool(space.threadPoolMutex);
    TakeInTurns(pool, "Threadpool run with msg");
    space.compCrankIDs[h.compID] = id;
    crankID = id;
    return true;
}

bool SpacePool::finish(Handoff& h, bool fromRequestQueue, CrankRun& run) {
    const uint16_t procID = space.procID;
    if (!h.logLine.empty())
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, h.logLevel, "%s", h.logLine.c_str());
    switch (h.outcome) {
    case Handoff::NONE:
    case Handoff::QUEUED:
        return false;
    case Handoff::QUEUED_NO_FUNCTION:
        h.run.api->finish();  // the input stays queued on the API
        return false;
    case Handoff::RUN:
        run = h.run;
        return true;
    case Handoff::FULL:
    case Handoff::FULL_RUN:
        countDrop(InputDrop::BEHIND, h.compID);
        if (fromRequestQueue)
            failRequest(h.msg);
        delete h.msg;
        // A crank that ended its run with inputs still queued (it returned
        // a negative result, say) is run for them: nothing else would make
        // room.
        if (h.outcome == Handoff::FULL)
            return false;
        run = h.run;
        return true;
    case Handoff::REQUEUE: {
        // Another crank holds this API; the input goes back on the queue.
        utils::Sleep(1);
        const bool requeued = fromRequestQueue ? h.pm->addToReqQ(procID, h.msg) : h.pm->addToMsgQ(procID, h.msg);
        if (!requeued) {
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "Crank API busy for crank %u and re-queue FAILED; message DROPPED",
                                      static_cast<unsigned>(h.run.crankID));
            countDrop(InputDrop::UNHANDED, h.compID);
            if (fromRequestQueue)
                failRequest(h.msg);
        }
        delete h.msg;
        return false;
    }
    case Handoff::DROPPED:
        break;
    }
    countDrop(h.cause, h.compID);
    if (fromRequestQueue)
        failRequest(h.msg);
    delete h.msg;
    return false;
}

// A request that no crank of this space will take (none of its name, one
// not registered, or one too far behind) is answered at once as failed: its
// asker's query returns QUERY_FAILED now, not QUERY_TIMEOUT at the end of
// its wait. The line logged before says why. Only while its entry is still
// this request: an asker that gave up deleted its entry, and a later
// request may have been given its id (an entry made after this request was
// sent is not its own).
void SpacePool::failRequest(DataMessage* request) {
    const uint64_t id = request ? request->getReference() : 0;
    DataMapsMemory* maps = space.manager ? space.manager->dataMapsMemory : nullptr;
    if (id == 0 || id > 0xFFFFFFFFull || !maps)
        return;
    uint32_t from = 0, to = 0, remoteID = 0;
    uint64_t created = 0;
    const uint64_t sent = request->getSendTime();
    if (!maps->getRequestInfo(static_cast<uint32_t>(id), from, to, remoteID, created) || (sent && created > sent))
        return;
    space.queryReply(static_cast<uint32_t>(id), QUERY_FAILED, nullptr);
}

bool SpacePool::runCrank(CrankRun& run, PoolThread& me) {
    MyrAPI* api = run.api;
    if (run.handing) {
        // In the crank before its run begins, so that a reset from here on
        // finds it there and leaves it behind; a reset that came first has
        // gone on without it: it runs nothing.
        utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
        run.handing = false;
        const bool reset = resets != run.generation;
        if (!reset)
            me.enter(api);
        handing--;
        if (reset)
            return true;
    }
    api->begin();
    bool threw = false;
    int8_t result = 0;
    do {
        try {
            while (true) {
                me.enter(api);
                result = run.fn(api);
                if (!me.leave())
                    return false;
                if (result < 0 || !space.shouldContinue || !api->shouldContinue() || api->getInputQueueSize() == 0)
                    break;
            }
        } catch (abi::__forced_unwind&) {
            // The thread is being cancelled (the thread registry at the
            // process's end): the unwind must go on, or the process aborts.
            throw;
        } catch (...) {
            if (!me.leave())
                return false;
            threw = true;
            LogSystem::LogSystemPrint(space.procID, SPACE_SUBJECT, 0, "Crank %u ('%s') caused an exception",
                                      static_cast<unsigned>(run.crankID), run.crankName.c_str());
        }
        if (threw || result < 0 || !space.shouldContinue) {
            // The run ends here, whoever keeps the API's lock a while: left
            // marked as under way, it would have every later input queued
            // for a run that nobody runs. Each wait that runs out is logged.
            while (!api->finish() && space.shouldContinue) {
            }
            break;
        }
    } while (!api->finishUnlessQueued());
    return true;
}

bool SpacePool::waitHandsOff() {
    const uint64_t until = GetMonotonicTime() + static_cast<uint64_t>(API_DELETE_MS) * 1000u;
    while (handing && GetMonotonicTime() < until)
        utils::Sleep(1);
    return handing == 0;
}

void SpacePool::deleteAPIs() {
    ZULTA_REQUIRE_HELD(space.threadPoolMutex, "SpacePool::deleteAPIs");
    const uint64_t until = GetMonotonicTime() + static_cast<uint64_t>(API_DELETE_MS) * 1000u;
    // A pool thread the space's end went on without may still be queueing
    // an input on an API it read from the table (no new one can: the table
    // is read under the pool lock, held here). While it is, no API is
    // deleted: each is ended and kept. Not waited for here: such a thread
    // may need the pool lock to get past its input (the reset waited for
    // it before, with no lock held).
    const bool inHand = handing != 0;
    for (auto& entry : space.myrAPIs) {
        MyrAPI* api = entry.second;
        if (!api)
            continue;
        if (inHand) {
            MyrAPIEnd(api, 0);
            KeepEndedAPI(api);
            continue;
        }
        // A thread that still holds the API's lock (a host's thread inside
        // one of its calls; the posts under way have landed in the shutdown
        // before this) would have the lock go from under it. Such an API is
        // ended (its later calls return at once) and kept for the process's
        // life instead.
        const uint64_t now = GetMonotonicTime();
        const uint32_t ms = now < until ? static_cast<uint32_t>((until - now + 999) / 1000) : 0;
        bool free = false;
        {
            utils::MutexHold held(api->apiMutex, ms, "reset");
            free = static_cast<bool>(held);
        }
        if (free) {
            delete api;
            continue;
        }
        LogSystem::LogSystemPrint(space.procID, SPACE_SUBJECT, 0,
                                  "MyrSpace '%s': the API of crank %u is still in use at the reset: it is "
                                  "ended and kept, not deleted",
                                  space.name.c_str(), static_cast<unsigned>(entry.first));
        MyrAPIEnd(api, 0);
        KeepEndedAPI(api);
    }
    space.myrAPIs.clear();
}

// ---------------------------------------------------------------------------
// Crank resolution

bool SpacePool::readCrankEntry(uint16_t crankID, bool logIt, CrankEntry& e) {
    const uint16_t procID = space.procID;
    DataMapsMemory* maps = space.manager ? space.manager->dataMapsMemory : nullptr;
    if (!maps)
        return false;
    char nameBuf[NAMELEN] = {0};
    char language[VALUELEN] = {0};
    maps->getCrankName(crankID, nameBuf, NAMELEN);
    maps->getCrankLanguage(crankID, language, VALUELEN);
    e.name = nameBuf;
    e.language = language;
    if (language[0]) {
        std::string lang = utils::TextCapitalise(language);
        e.function = lang + "Link";
        e.library = "Myr" + lang + "Link";
        if (logIt)
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "Scripted language (%s) crank '%s' loading binary library '%s'", language,
                                      nameBuf, e.library.c_str());
        return true;
    }
    char functionBuf[VALUELEN] = {0};
    char libraryBuf[VALUELEN] = {0};
    if (!maps->getCrankFunction(crankID, functionBuf, VALUELEN)) {
        if (logIt)
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Unknown Crank ID %u in Trigger Message",
                                      static_cast<unsigned>(crankID));
        return false;
    }
    if (!maps->getCrankLibraryFilename(crankID, libraryBuf, VALUELEN)) {
        if (logIt)
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Crank '%s' doesn't have a valid library specified",
                                      functionBuf);
        return false;
    }
    e.function = functionBuf;
    e.library = libraryBuf;
    return true;
}

CrankFunction SpacePool::resolveCrank(uint16_t crankID, bool& failed, InputDrop& why, std::string& crankName) {
    failed = false;
    why = InputDrop::UNLOADABLE;
    bool logIt = false;
    uint64_t generation = 0;
    {
        utils::MutexHold pool(space.threadPoolMutex);
        TakeInTurns(pool, "Threadpool run with msg");
        generation = resets;
        auto found = space.cranks.find(crankID);
        if (found != space.cranks.end())
            return found->second;
        // Each failure is logged once per crank id; the inputs it costs are
        // counted in the drop report.
        logIt = unresolvedLogged.emplace(crankID, 1).second;
    }
    // The node's tables are read and the library opened with no lock of the
    // pool held.
    CrankEntry e;
    failed = !readCrankEntry(crankID, logIt, e);
    crankName = e.name;
    if (failed || e.function.empty())
        return nullptr;
    CrankFunction fn = loadCrank(e.function.c_str(), e.library.c_str());
    if (!fn) {
        const uint16_t procID = space.procID;
        if (logIt && !e.language.empty())
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "The language library '%s' is unavailable - the language name '%s' may be incorrect",
                                      e.library.c_str(), e.language.c_str());
        else if (logIt)
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Couldn't find crank '%s' in library '%s'",
                                      e.function.c_str(), e.library.c_str());
        // A crank of no library is one the program registers (or a built-in
        // one): the program has not registered it.
        if (e.language.empty() && e.library.empty())
            why = InputDrop::UNREGISTERED;
        failed = true;
        return nullptr;
    }
    utils::MutexHold pool(space.threadPoolMutex);
    TakeInTurns(pool, "Threadpool run with msg");
    if (resets != generation) {
        // The tables were cleared meanwhile: nothing of before goes back in.
        failed = true;
        why = InputDrop::UNHANDED;
        return nullptr;
    }
    unresolvedLogged.erase(crankID);
    // A host's registration meanwhile wins.
    auto registered = space.cranks.emplace(crankID, fn);
    return registered.first->second;
}

CrankFunction SpacePool::loadCrank(const char* function, const char* library) {
    if (!function || !library)
        return nullptr;
    const uint16_t procID = space.procID;
    utils::Library* lib = nullptr;
    uint64_t generation = 0;
    // A library read out of the table stays until getFunction is done.
    struct Counted {
        std::atomic<uint32_t>& n;
        explicit Counted(std::atomic<uint32_t>& n) : n(n) { n++; }
        ~Counted() { n--; }
    } counted(handing);
    {
        utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
        generation = resets;
        if (!library[0]) {
            auto it = space.internalCranks.find(function);
            return it == space.internalCranks.end() ? nullptr : it->second;
        }
        auto found = space.libraries.find(library);
        if (found != space.libraries.end())
            lib = found->second;
    }
    if (!lib) {
        // Opened without the pool lock (unless the caller holds it): its
        // static constructors may take long. Two threads that open it at
        // once keep the first one entered.
        utils::Library* opened = utils::OpenLibrary(library);
        if (!opened) {
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Could not find or load library '%s'", library);
            return nullptr;
        }
        utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
        if (resets != generation) {
            // Closed with no lock of the pool held: its static destructors
            // may take long.
            pool.release();
            delete opened;
            return nullptr;
        }
        auto entered = space.libraries.emplace(library, opened);
        lib = entered.first->second;
        if (!entered.second)
            delete opened;
    }
    utils::LibraryFunction fn = lib->getFunction(function);
    if (!fn) {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Could not load Crank '%s' from library '%s'",
                                  function, library);
        return nullptr;
    }
    return reinterpret_cast<CrankFunction>(fn);
}

// ---------------------------------------------------------------------------
// The drop report

void SpacePool::countDrop(InputDrop cause, uint32_t compID, uint64_t n) { drops.count(cause, compID, n); }

void SpacePool::reportDrops(bool final) {
    ZULTA_STEP_POINT("MyrSpace.drop-report");
    drops.report(final, space.procID, space.name, space.manager ? space.manager->componentMemory : nullptr);
}

void DropReport::count(InputDrop cause, uint32_t compID, uint64_t n) {
    std::lock_guard<std::mutex> hold(lock);
    Count& c = counts[std::make_pair(static_cast<uint8_t>(cause), compID)];
    c.recent += n;
    c.all += n;
    pending[static_cast<int>(cause)] = true;
    any = true;
}

void DropReport::startAfresh() {
    new (&lock) std::mutex();
    new (&counts) decltype(counts)();
    for (int cause = 0; cause < CAUSES; cause++) {
        pending[cause] = false;
        last[cause] = 0;
    }
    any = false;
}

void DropReport::report(bool final, uint16_t procID, const std::string& spaceName, ComponentMemory* cm) {
    static const char* const kCause[] = {
        "whose crank is behind (its API held its most, %u inputs or %u MB)",
        "whose crank is not registered in this space (nor built in)",
        "whose crank could not be loaded (its library or function is missing)",
        "that could not be handed to a crank (see the line logged before)",
        "its cranks did not take before it shut down",
        "not guaranteed, taken off while their crank had more than %u queued behind them",
    };
    if (!any)
        return;
    // Taken under the report's lock; the components' names are read and the
    // lines logged after it.
    struct Line {
        int cause;
        uint64_t recent = 0;
        std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> per;  // component, recent, all
    };
    std::vector<Line> lines;
    {
        std::lock_guard<std::mutex> hold(lock);
        const uint64_t now = GetMonotonicTime();
        bool waiting = false;
        for (int cause = 0; cause < CAUSES; cause++) {
            if (!pending[cause])
                continue;
            if (!final && last[cause] && now - last[cause] < 1000000) {
                waiting = true;
                continue;
            }
            Line line;
            line.cause = cause;
            for (auto& e : counts) {
                if (e.first.first != cause || !e.second.recent)
                    continue;
                line.per.emplace_back(e.first.second, e.second.recent, e.second.all);
                line.recent += e.second.recent;
                e.second.recent = 0;
            }
            pending[cause] = false;
            last[cause] = now;
            lines.push_back(std::move(line));
        }
        any = waiting;
    }
    for (const Line& line : lines) {
        std::string which;
        for (const auto& p : line.per) {
            const uint32_t compID = std::get<0>(p);
            which += utils::StringFormat("%scomponent %u", which.empty() ? "" : ", ", static_cast<unsigned>(compID));
            const std::string compName = cm && compID ? cm->getComponentNameString(compID) : std::string();
            if (!compName.empty())
                which += " '" + compName + "'";
            which += utils::StringFormat(": %llu", static_cast<unsigned long long>(std::get<1>(p)));
            if (std::get<2>(p) != std::get<1>(p))
                which += utils::StringFormat(" (%llu in all)", static_cast<unsigned long long>(std::get<2>(p)));
        }
        const std::string cause =
            line.cause == static_cast<int>(InputDrop::NOT_GUARANTEED)
                ? utils::StringFormat(kCause[line.cause], static_cast<unsigned>(MYRAPI_MAXQUEUEDNONGUARANTEED))
                : utils::StringFormat(kCause[line.cause], static_cast<unsigned>(MYRAPI_MAXQUEUEDINPUTS),
                                      static_cast<unsigned>(MYRAPI_MAXQUEUEDBYTES >> 20));
        // Each line is the count a user balances posts against: the line
        // limiter of the log holds none of them back (this report keeps to
        // one line a second per cause itself).
        LogSystem::LogSystemPrintWhole(procID, SPACE_SUBJECT, 0, "MyrSpace '%s' (%u) dropped %llu input(s) %s: %s",
                                  spaceName.c_str(), static_cast<unsigned>(procID),
                                  static_cast<unsigned long long>(line.recent), cause.c_str(), which.c_str());
    }
}

void MyrSpaceCountNotGuaranteed(MyrSpace* space, uint32_t compID) {
    space->pool->countDrop(InputDrop::NOT_GUARANTEED, compID);
}

// ---------------------------------------------------------------------------
// The pool's part of the space's end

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

uint32_t SpacePool::inputsInHand() {
    return (takeLocks[PROCMESSAGE].busy() ? 1 : 0) + (takeLocks[PROCREQUEST].busy() ? 1 : 0);
}

void SpacePool::leaveBehind(uint32_t tid, PoolThread& t) {
    ZULTA_REQUIRE_HELD(space.threadPoolMutex, "SpacePool::leaveBehind");
    t.leftBehind = true;
    for (auto a = space.myrAPIs.begin(); a != space.myrAPIs.end(); ++a)
        if (a->second == t.api) {
            space.myrAPIs.erase(a);
            break;
        }
    space.threadPool.erase(tid);
}

std::vector<std::shared_ptr<PoolThread>> SpacePool::end() {
    // Pool threads leave at their next pass, and cranks return once they
    // have handled what they took: their waits end at once now. A thread
    // still inside its crank when POOL_END_MS has passed is left behind
    // (a thread is never cancelled: cancelled in a program's code it
    // would unwind frames that do not expect it, or abort the process;
    // in the kit's, leave a lock held).
    std::vector<std::shared_ptr<PoolThread>> left;
    const uint16_t procID = space.procID;
    const std::string& name = space.name;
    const uint64_t began = GetMonotonicTime();
    for (;;) {
        const uint64_t waited = (GetMonotonicTime() - began) / 1000;
        size_t others = 0;
        {
            utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
            if (waited >= POOL_END_MS) {
                for (auto it = threads.begin(); it != threads.end();) {
                    std::shared_ptr<PoolThread> t = it->second;
                    std::lock_guard<std::mutex> hold(t->lock);
                    if (MyrSpaceIsThisPoolThread(t.get()) || !t->inCrank || t->leftBehind) {
                        ++it;
                        continue;
                    }
                    leaveBehind(it->first, *t);
                    LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                              "MyrSpace '%s' leaves the crank on thread %u running: it is still "
                                              "in its run %u ms after its inputs ended; its API has ended",
                                              name.c_str(), static_cast<unsigned>(it->first),
                                              static_cast<unsigned>(waited));
                    left.push_back(t);
                    it = threads.erase(it);
                }
            }
            // (Threads being started count: their creators may have left.)
            others = space.threadPool.size() + starting;
            for (auto& t : threads)
                if (MyrSpaceIsThisPoolThread(t.second.get()) && space.threadPool.count(t.first))
                    others--;
        }
        if (others == 0)
            break;
        if (waited >= POOL_END_MS + POOL_KIT_END_MS) {
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "MyrSpace '%s' goes on without %u pool thread(s) that did not leave",
                                      name.c_str(), static_cast<unsigned>(others));
            break;
        }
        utils::Sleep(5);
    }
    // Every kit call the cranks left behind make from now on returns at
    // once; the calls under way are woken and waited for.
    for (auto& t : left)
        if (!MyrAPIEnd(t->api, LEFT_CALLS_MS)) {
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "MyrSpace '%s': a crank left behind is still inside a kit call; the "
                                      "space's shared memory stays attached for it",
                                      name.c_str());
            space.managerKept = true;
        }
    if (!left.empty())
        leftCranks = true;
    return left;
}

std::vector<std::shared_ptr<PoolThread>> SpacePool::leaveRunningCranksBehind() {
    // A crank still in its run here (one that resets or deletes its own
    // space, or that shut the space down itself and goes on: its shutdown
    // did not wait for it) goes on as one left behind: its API ends (its kit
    // calls return at once) and stays until the run returns, its library
    // stays loaded, and its thread, once the run returns, leaves without
    // touching the space.
    std::vector<std::shared_ptr<PoolThread>> stillRunning;
    {
        utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
        resets++;
        for (auto it = threads.begin(); it != threads.end();) {
            std::shared_ptr<PoolThread> t = it->second;
            std::lock_guard<std::mutex> hold(t->lock);
            if (!t->inCrank || t->leftBehind) {
                ++it;
                continue;
            }
            leaveBehind(it->first, *t);
            it = threads.erase(it);
            stillRunning.push_back(t);
            leftCranks = true;
        }
    }
    for (auto& t : stillRunning)
        if (!MyrAPIEnd(t->api, MyrSpaceIsThisPoolThread(t.get()) ? 0 : LEFT_CALLS_MS))
            space.managerKept = true;
    return stillRunning;
}

void SpacePool::dropUntaken(const std::vector<std::shared_ptr<PoolThread>>& leftBehind) {
    auto count = [&](DataMessage* m) { countDrop(InputDrop::NOT_TAKEN, m ? m->getTo() : 0); };
    auto takeAll = [&](MyrAPI* api) {
        if (!api)
            return;
        utils::MutexHold held(api->apiMutex, 1000, "dropUntakenInputs");
        if (!held)
            return;
        for (auto& input : api->inputQueue) {
            count(input.first ? input.first : input.second);
            delete input.first;
            delete input.second;
        }
        api->inputQueue.clear();
        api->queuedBytes = 0;
    };
    {
        utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
        for (auto& entry : space.myrAPIs)
            takeAll(entry.second);
    }
    // (The APIs of cranks left behind stay whole while their records are
    // held here.)
    for (auto& t : leftBehind)
        takeAll(t->api);
    MemoryManager* mm = space.manager;
    ProcessMemory* pm = mm && space.slotState == MyrSpace::SlotState::OWN ? mm->processMemory : nullptr;
    if (pm && space.ownsSlot()) {
        const uint16_t procID = space.procID;
        const uint64_t claim = space.slotClaim;
        for (int kind = 0; kind < 2; kind++) {
            while (DataMessage* m = kind ? pm->waitForReqQ(procID, 0, claim) : pm->waitForMsgQ(procID, 0, claim)) {
                count(m);
                delete m;
            }
        }
    }
    reportDrops(true);
}

void SpacePool::afterFork() {
    for (TakeLock& t : takeLocks)
        t.startAfresh();
    drops.startAfresh();
    threads.clear();
    retiring = 0;
    starting = 0;
    unplaced = 0;
    handing = 0;
    for (uint64_t& at : lastInput)
        at = 0;
}

// ---------------------------------------------------------------------------
// A host's calls: crank libraries, APIs and registrations

CrankFunction MyrSpace::loadCrankFromLibrary(const char* function, const char* library) {
    return pool->loadCrank(function, library);
}

MyrAPI* MyrSpace::getCrankAPI(const char* crankName) {
    // A null result says why in the log, as a refused registration does.
    const char* name = crankName ? crankName : "(none)";
    auto none = [&](const char* why) -> MyrAPI* {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 1, "No API for crank %s: %s", name, why);
        return nullptr;
    };
    if (!crankName)
        return none("no crank name");
    if (!manager || !manager->dataMapsMemory || !manager->componentMemory)
        return none("the space is not connected");
    uint16_t crankID = 0;
    if (!manager->dataMapsMemory->getCrankID(crankName, crankID) || crankID == 0)
        return none("the node's crank map does not know it");
    uint32_t compID = manager->dataMapsMemory->getCrankCompID(crankID);
    if (compID == 0)
        return none("no component uses it");
    uint16_t nodeID = manager->componentMemory->getComponentNodeID(compID);
    if (nodeID == 0)
        return none("its component is on no node");
    if (!pullRemoteComponentData(compID, nodeID))
        return none("its component's data could not be had");
    MyrAPI* api = nullptr;
    {
        utils::MutexHold held(threadPoolMutex, 1000, "getCrankAPI");
        if (!held)
            return none("the pool lock was not had within a second");
        api = pool->apiFor(crankID);
        MyrAPISetHomeComponent(api, compID);
    }
    warnIfComponentElsewhere(crankName, crankID, false);
    return api;
}

bool MyrSpace::registerCrankCallback(const char* crankName, CrankFunction function) {
    // Each refusal says why: a host that registers before it is connected or
    // under a name its node does not know sees it in the log.
    const char* name = crankName ? crankName : "(none)";
    if (!crankName || !function) {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 1,
                                  "Crank %s not registered: no crank name or function", name);
        return false;
    }
    if (!manager || !manager->dataMapsMemory) {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 1,
                                  "Crank %s not registered: the space is not connected", name);
        return false;
    }
    uint16_t crankID = 0;
    if (!manager->dataMapsMemory->getCrankID(crankName, crankID) || crankID == 0) {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 1,
                                  "Crank %s not registered: the node's crank map does not know it",
                                  name);
        return false;
    }
    {
        utils::MutexHold held(threadPoolMutex, 1000, "registerCrankCallback");
        if (!held) {
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 1,
                                      "Crank %s not registered: the thread pool lock was not had", name);
            return false;
        }
        cranks[crankID] = function;
    }
    warnIfComponentElsewhere(crankName, crankID, true);
    return true;
}

void MyrSpace::warnIfComponentElsewhere(const char* crankName, uint16_t crankID, bool registered) {
    // The node hands a component's inputs to the space its setup names: a
    // crank registered, or an API taken, in another space (a typo in the
    // space's name) would wait for ever without a word. Only a node's own
    // components are asked about; the node answers after it has placed this
    // space's components.
    if (!manager || !manager->dataMapsMemory || !manager->componentMemory)
        return;
    uint32_t compID = manager->dataMapsMemory->getCrankCompID(crankID);
    if (compID == 0 || manager->componentMemory->getComponentProcessID(compID) == procID)
        return;
    uint16_t nodeID = manager->componentMemory->getComponentNodeID(compID);
    if (nodeID == 0)
        return;
    DataMessage* request = new DataMessage(CTRL_PULLCOMPONENTDATA, procID);
    request->setInt(CTRLKEY_COMPID, compID);
    request->setInt(CTRLKEY_PROCID, procID);
    request->setInt(CTRLKEY_NODEID, nodeID);
    DataMessage* reply = nullptr;
    uint8_t rc = query(request, &reply, 2000);
    delete request;
    const char* expected = reply ? reply->getString("Space") : nullptr;
    if (rc == QUERY_SUCCESS && expected &&
        manager->componentMemory->getComponentProcessID(compID) != procID &&
        strcasecmp(expected, name.c_str()) != 0) {
        std::string component = manager->componentMemory->getComponentNameString(compID);
        std::string who = registered ? utils::StringFormat("Crank %s is registered", crankName)
                                     : utils::StringFormat("The API of crank %s is taken", crankName);
        if (*expected)
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "%s in space '%s', but the node's setup gives its component '%s' to "
                                      "space '%s': its inputs go there, not here",
                                      who.c_str(), name.c_str(), component.c_str(), expected);
        else
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "%s in space '%s', but the node's setup gives its component '%s' to "
                                      "no space: no input reaches it",
                                      who.c_str(), name.c_str(), component.c_str());
    }
    delete reply;
}

bool MyrSpace::registerInternalCrank(const char* crankName, CrankFunction function) {
    if (!crankName || !crankName[0] || !function)
        return false;
    utils::MutexHold held(threadPoolMutex, 1000, "registerInternalCrank");
    if (!held)
        return false;
    internalCranks[crankName] = function;
    return true;
}

}  // namespace tevaku
