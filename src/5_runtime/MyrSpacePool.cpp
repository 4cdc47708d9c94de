// MyrSpace thread pool and crank dispatch: pool size and growth, the choice
// of input queue, handing each input to its crank's API, resolving crank ids
// to functions (callbacks, built-in cranks, crank libraries and language link
// libraries) and the crank registrations of a host.
#include <algorithm>
#include <cerrno>
#include <pthread.h>
#include <cstring>
#include <strings.h>
#include <cxxabi.h>
#include <exception>

#include <zulta/ComponentMemory.h>
#include <zulta/DataMapsMemory.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrSpace.h>
#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include "MyrAPIInternal.h"
#include <zulta/ProcessMemory.h>
#include <zulta/Subscriptions.h>

namespace tevaku {

namespace {
const uint8_t SPACE_SUBJECT = LOG_SPACE;
const uint32_t NAMELEN = 257;
const uint32_t VALUELEN = 1025;
}  // namespace

MyrSpace::TakeLock::TakeLock() : held(false), waiters(0), seated(0) {
    pthread_mutex_init(&mutex, nullptr);
    pthread_cond_init(&freed, nullptr);
    pthread_cond_init(&seatFree, nullptr);
}

MyrSpace::TakeLock::~TakeLock() {
    pthread_cond_destroy(&seatFree);
    pthread_cond_destroy(&freed);
    pthread_mutex_destroy(&mutex);
}

bool MyrSpace::TakeLock::enter(uint32_t ms) {
    pthread_mutex_lock(&mutex);
    if (!held) {
        held = true;
        pthread_mutex_unlock(&mutex);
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
    return had;
}

void MyrSpace::TakeLock::leave() {
    pthread_mutex_lock(&mutex);
    held = false;
    if (waiters)
        pthread_cond_signal(&freed);
    pthread_mutex_unlock(&mutex);
}

bool MyrSpace::TakeLock::sit(uint32_t ms) {
    pthread_mutex_lock(&mutex);
    if (seated < SEATS) {
        seated++;
        pthread_mutex_unlock(&mutex);
        return true;
    }
    timespec ts;
    bool timed = utils::CalcMonotonicTimeout(ts, ms);
    while (timed && seated >= SEATS && pthread_cond_clockwait(&seatFree, &mutex, CLOCK_MONOTONIC, &ts) != ETIMEDOUT) {
    }
    bool got = seated < SEATS;
    if (got)
        seated++;
    pthread_mutex_unlock(&mutex);
    return got;
}

bool MyrSpace::TakeLock::busy() {
    pthread_mutex_lock(&mutex);
    bool h = held;
    pthread_mutex_unlock(&mutex);
    return h;
}

void MyrSpace::TakeLock::rise() {
    pthread_mutex_lock(&mutex);
    if (seated)
        seated--;
    // The last thread to leave the queue wakes one that stands by, so
    // somebody always sleeps on it while others run cranks.
    if (seated == 0)
        pthread_cond_signal(&seatFree);
    pthread_mutex_unlock(&mutex);
}

void MyrSpace::restOfPass(uint64_t began, uint32_t ms) {
    // A queue that cannot be waited on (its node was restarted, or its
    // region is gone) fails at once; a loop that paces itself on the wait
    // sleeps the rest of it instead of spinning.
    uint64_t spent = (GetTimeNow() - began) / 1000;
    if (spent < ms && shouldContinue)
        utils::Sleep(static_cast<uint32_t>(ms - spent));
}

namespace {

// The ended APIs of cranks left behind, kept for the process's life.
void KeepEndedAPI(MyrAPI* api) {
    static std::mutex keptLock;
    static std::vector<MyrAPI*>* kept = new std::vector<MyrAPI*>();
    std::lock_guard<std::mutex> hold(keptLock);
    kept->push_back(api);
}

}  // namespace

MyrSpace::PoolThread::~PoolThread() {
    // The API of a crank left behind is ended, never deleted: a handle to
    // it that its host still holds (a Python proxy, say) keeps working, each
    // of its calls returning at once. Such ends are rare; what the API held
    // was counted and freed at its space's end.
    if (leftBehind && api)
        KeepEndedAPI(api);
}

void MyrSpace::PoolThread::enter(MyrAPI* a) {
    std::lock_guard<std::mutex> hold(lock);
    inCrank = true;
    api = a;
}

bool MyrSpace::PoolThread::leave() {
    std::lock_guard<std::mutex> hold(lock);
    inCrank = false;
    return !leftBehind;
}

namespace {
// The space whose pool thread this is, and the thread's record.
thread_local const MyrSpace* tPoolOf = nullptr;
thread_local const void* tPoolRecord = nullptr;
}  // namespace

bool MyrSpaceOnPoolThread(const MyrSpace* space) { return space && tPoolOf == space; }
bool MyrSpaceIsThisPoolThread(const void* record) { return record && tPoolRecord == record; }

// No frame of a pool thread keeps an object with a destructor around its
// loop: the thread registry cancels the loop at the process's end, and the
// unwind then passes through those frames; a thread's own objects go with
// the thread, also then.
thread_local std::shared_ptr<MyrSpace::PoolThread> MyrSpace::tPoolHold;

void* MyrSpacePoolThreadRun(void* arg) {
    MyrSpace::PoolStart* start = static_cast<MyrSpace::PoolStart*>(arg);
    MyrSpace* space = start->space;
    MyrSpace::tPoolHold = std::move(start->record);
    delete start;
    ZULTA_STEP_POINT("MyrSpace.pool-thread-starts");
    bool ok = space->threadPoolDispatch(MyrSpace::tPoolHold);
    MyrSpace::tPoolHold.reset();
    return reinterpret_cast<void*>(static_cast<uintptr_t>(ok ? 0 : 1));
}

bool MyrSpace::setThreadPoolSize(uint16_t threadCount) {
    int32_t live = static_cast<int32_t>(threadPool.size());
    int32_t diff = static_cast<int32_t>(threadCount) - live;
    threadTarget = threadCount;
    if (diff <= 0)
        return true;
    LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 2, "Creating %u more Pool Threads [%u -> %u]...",
                              static_cast<unsigned>(diff), static_cast<unsigned>(live),
                              static_cast<unsigned>(threadCount));
    return startPoolThreads(diff, -1);
}

bool MyrSpace::startPoolThreads(int32_t count, int8_t queue) {
    for (int32_t i = 0; i < count; i++) {
        // Entered in the tables before the thread's first pass, which
        // takes the pool lock that the caller holds.
        uint32_t tid = 0;
        auto record = std::make_shared<PoolThread>();
        PoolStart* start = new PoolStart{this, record};
        if (!ThreadManager::CreateKitThread(MyrSpacePoolThreadRun, start, tid)) {
            delete start;
            return false;
        }
        record->tid = tid;
        threadPool[tid] = 1;
        poolThreads[tid] = record;
        if (queue >= 0) {
            record->firstQueue = queue;
            waitCounters[queue]++;
        }
    }
    return true;
}

void MyrSpace::keepQueueServed(uint8_t queue) {
    // The growth at the start of a pass (fewer than 5 waiting in all) is
    // not enough here: with many cranks that keep their threads at once
    // (stuck, or looping), each takes the thread that handed it its first
    // input, the threads left wait on the other queues or sit out their
    // 100 ms, and a healthy crank's next input would wait for every one of
    // them to get a thread. So a thread never leaves its queue unserved:
    // when it is the last one there, a new thread takes its place at once
    // (one that stands by for a seat is woken as the last seated one rises).
    // The pool grows by one thread for each crank that keeps one, as far as
    // the thread registry gives threads.
    threadPoolMutex.enter();
    const size_t live = threadPool.size();
    if (waitCounters[queue] == 0 && shouldContinue && live < UINT16_MAX) {
        threadTarget = static_cast<uint16_t>(std::max<size_t>(threadTarget, live + 1));
        startPoolThreads(1, static_cast<int8_t>(queue));
    }
    threadPoolMutex.leave();
}

bool MyrSpace::threadPoolDispatch() {
    // A thread started by another than the pool: its record is made here.
    uint32_t self = 0;
    ThreadManager::GetLocalThreadID(self);
    tPoolHold = std::make_shared<PoolThread>();
    tPoolHold->tid = self;
    threadPoolMutex.enter();
    threadPool[self] = 1;
    poolThreads[self] = tPoolHold;
    threadPoolMutex.leave();
    bool ok = threadPoolDispatch(tPoolHold);
    tPoolHold.reset();
    return ok;
}

bool MyrSpace::pickQueue(QueueTake& take, PoolThread& me) {
    threadPoolMutex.enter();
    // A thread started for a queue is counted on it from its start.
    const int8_t given = me.firstQueue;
    me.firstQueue = -1;
    uint32_t waiting = waitCounters[PROCMESSAGE] + waitCounters[PROCSIGNAL] + waitCounters[PROCREQUEST];
    if (waiting < threadPoolWaitLowerThreshold && shouldContinue)
        setThreadPoolSize(static_cast<uint16_t>(threadPool.size() + threadPoolWaitIncrement));
    if (threadTarget < threadPool.size()) {
        if (given >= 0 && waitCounters[given])
            waitCounters[given]--;
        threadPoolMutex.leave();
        return false;
    }
    uint8_t queue = PROCMESSAGE;
    if (given >= 0)
        queue = static_cast<uint8_t>(given);
    else if (waitCounters[PROCMESSAGE] <= waitCounters[PROCREQUEST] &&
             waitCounters[PROCMESSAGE] <= waitCounters[PROCSIGNAL])
        queue = PROCMESSAGE;
    else if (waitCounters[PROCREQUEST] <= waitCounters[PROCMESSAGE] &&
             waitCounters[PROCREQUEST] <= waitCounters[PROCSIGNAL])
        queue = PROCREQUEST;
    else
        queue = PROCSIGNAL;
    if (given < 0)
        waitCounters[queue]++;
    take.queue = queue;
    // A space that lost its slot reads nothing more from it; otherwise
    // every wait and take checks, under the region lock, that the slot
    // still shows this space's claim.
    take.pm = manager && !slotLost ? manager->processMemory : nullptr;
    take.claim = slotClaim;
    threadPoolMutex.leave();
    return true;
}

DataMessage* MyrSpace::takeInput(QueueTake& t) {
    // A few pool threads of a queue (its seats) sleep on the queue
    // itself, so a message wakes one of them directly, and a thread that
    // takes an input and runs its crank needs nobody woken to take over
    // the wait while another seated thread is left. The others stand by
    // until a seat is free; the last seated thread to leave wakes one.
    // Few seats keep the threads that take inputs warm. Taking the input
    // off the queue and handing it to its crank's API is one step under
    // the queue's take lock, so every component gets its inputs in the
    // order they left the queue, whatever the number of pool threads; the
    // lock is held only for that step. A thread woken by a post keeps
    // trying for the lock: the post may be the only one for its message.
    const uint8_t queue = t.queue;
    ProcessMemory* pm = t.pm;
    const uint8_t kind = PoolQueueKind(queue);
    TakeLock& take = queueTakeLocks[queue];
    DataMessage* msg = nullptr;
    const uint64_t began = GetTimeNow();
    if (!pm) {
        utils::Sleep(100);
    } else if (!(t.seated = take.sit(100))) {
        // stood by for the whole pass
    } else if (!pm->waitForPost(procID, kind, 100, t.claim)) {
        take.rise();
        t.seated = false;
        restOfPass(began, 100);  // the pool neither spins nor grows
    } else {
        while (!(t.taking = take.enter(100)) && shouldContinue) {
        }
        if (t.taking)
            msg = kind == QUEUE_MESSAGE   ? pm->waitForMsgQ(procID, 0, t.claim)
                  : kind == QUEUE_REQUEST ? pm->waitForReqQ(procID, 0, t.claim)
                                          : pm->waitForSigQ(procID, 0, t.claim);
    }
    // A signal is handled at once; it is no crank's input.
    if (msg && queue == PROCSIGNAL) {
        pm->addToProcessStats(procID, msg, nullptr);
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 5, "Space received a signal made at %s...",
                                  PrintTimeString(msg->getCreatedTime(), true, true, true).c_str());
        storeSignal(msg->getType(), msg, "threadPoolDispatch");
        msg = nullptr;
    }
    return msg;
}

bool MyrSpace::handOnInput(QueueTake& t, DataMessage* msg, CrankRun& run) {
    while (!threadPoolMutex.enter(1000, "Threadpool run with msg")) {
    }
    if (waitCounters[t.queue])
        waitCounters[t.queue]--;
    bool mustRun = false;
    if (msg)
        mustRun = queueInput(msg, t.queue == PROCREQUEST, run);
    else
        threadPoolMutex.leave();
    // The queue gets another waiter before this thread leaves it for a
    // crank, which may keep it for long.
    if (mustRun)
        keepQueueServed(t.queue);
    TakeLock& take = queueTakeLocks[t.queue];
    if (t.taking)
        take.leave();
    if (t.seated)
        take.rise();
    reportDrops(false);
    return mustRun;
}

bool MyrSpace::threadPoolDispatch(const std::shared_ptr<PoolThread>& me) {
    // The record is held by the thread, and by the space while the space
    // knows of the thread.
    tPoolOf = this;
    tPoolRecord = me.get();
    // A pass: pick the queue, take an input off it, hand it on and run its
    // crank when that falls to this thread.
    while (shouldContinue) {
        // Cancelled only here, between passes; a crank it runs is as
        // cancellable as before.
        utils::CancelOnlyBetweenPasses pass;
        QueueTake take;
        if (!pickQueue(take, *me))
            break;
        DataMessage* msg = takeInput(take);
        CrankRun run;
        if (handOnInput(take, msg, run)) {
            pass.allow();
            if (!runCrank(run, *me)) {
                // Left behind by the space's end: the space may be gone.
                tPoolOf = nullptr;
                tPoolRecord = nullptr;
                return true;
            }
        }
    }

    uint32_t size = 0;
    uint32_t target = 0;
    threadPoolMutex.enter();
    // A thread started for a queue that finds the space stopped before its
    // first pass was counted on that queue: the count goes with it.
    if (me->firstQueue >= 0) {
        if (waitCounters[me->firstQueue])
            waitCounters[me->firstQueue]--;
        me->firstQueue = -1;
    }
    size = static_cast<uint32_t>(threadPool.size());
    target = threadTarget;
    const uint32_t self = me->tid;  // (set by the creator under the lock)
    threadPoolMutex.leave();
    LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 3, "Thread Pool %u exited, target %u, size: %u",
                              static_cast<unsigned>(self), static_cast<unsigned>(target),
                              static_cast<unsigned>(size ? size - 1 : 0));
    threadPoolMutex.enter();
    threadPool.erase(self);
    poolThreads.erase(self);
    threadPoolMutex.leave();
    tPoolOf = nullptr;
    tPoolRecord = nullptr;
    return true;
}

MyrAPI* MyrSpace::apiForCrank(uint32_t crankID) {
    auto it = myrAPIs.find(crankID);
    if (it != myrAPIs.end())
        return it->second;
    MyrAPI* api = new MyrAPI(this);
    api->setCommandlineBasedir(utils::GetCommandLinePath().c_str());
    myrAPIs[crankID] = api;
    return api;
}

CrankFunction MyrSpace::resolveCrank(uint16_t crankID, bool& failed, Drop& why, std::string& crankName) {
    failed = false;
    why = Drop::UNLOADABLE;
    // Each failure is logged once per crank id; the inputs it costs are
    // counted in the drop report.
    const bool logIt = unresolvedLogged.emplace(crankID, 1).second;
    auto found = cranks.find(crankID);
    if (found != cranks.end())
        return found->second;
    DataMapsMemory* maps = manager ? manager->dataMapsMemory : nullptr;
    if (!maps) {
        failed = true;
        return nullptr;
    }
    char nameBuf[NAMELEN] = {0};
    char language[VALUELEN] = {0};
    maps->getCrankName(crankID, nameBuf, NAMELEN);
    maps->getCrankLanguage(crankID, language, VALUELEN);
    crankName = nameBuf;

    std::string function;
    std::string library;
    if (language[0]) {
        std::string lang = utils::TextCapitalise(language);
        function = lang + "Link";
        library = "Myr" + lang + "Link";
        if (logIt)
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "Scripted language (%s) crank '%s' loading binary library '%s'", language,
                                      nameBuf, library.c_str());
    } else {
        char functionBuf[VALUELEN] = {0};
        char libraryBuf[VALUELEN] = {0};
        if (!maps->getCrankFunction(crankID, functionBuf, VALUELEN)) {
            if (logIt)
                LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Unknown Crank ID %u in Trigger Message",
                                          static_cast<unsigned>(crankID));
            failed = true;
            return nullptr;
        }
        if (!maps->getCrankLibraryFilename(crankID, libraryBuf, VALUELEN)) {
            if (logIt)
                LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                          "Crank '%s' doesn't have a valid library specified", functionBuf);
            failed = true;
            return nullptr;
        }
        function = functionBuf;
        library = libraryBuf;
    }
    if (function.empty())
        return nullptr;
    CrankFunction fn = loadCrankFromLibrary(function.c_str(), library.c_str());
    if (!fn) {
        if (logIt && language[0])
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "The language library '%s' is unavailable - the language name '%s' may be incorrect",
                                      library.c_str(), language);
        else if (logIt)
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Couldn't find crank '%s' in library '%s'",
                                      function.c_str(), library.c_str());
        // A crank of no library is one the program registers (or a built-in
        // one): the program has not registered it.
        if (!language[0] && library.empty())
            why = Drop::UNREGISTERED;
        failed = true;
        return nullptr;
    }
    unresolvedLogged.erase(crankID);
    cranks[crankID] = fn;
    return fn;
}

namespace {

// Leaves, at the end of its scope, a lock that was held on entry.
class HeldLock {
public:
    explicit HeldLock(utils::Mutex& m) : m(m) {}
    ~HeldLock() { m.leave(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    utils::Mutex& m;
};

}  // namespace

bool MyrSpace::queueInput(DataMessage* msg, bool fromRequestQueue, CrankRun& run) {
    Handoff h;
    {
        HeldLock pool(threadPoolMutex);
        h = handOn(msg, fromRequestQueue);
    }
    return finishHandoff(h, fromRequestQueue, run);
}

MyrSpace::Handoff MyrSpace::handOn(DataMessage* msg, bool fromRequestQueue) {
    Handoff h;
    h.msg = msg;
    h.input = msg;
    h.compID = msg->getTo();
    auto drop = [&h](Drop cause, int level = 0, std::string line = std::string()) {
        h.outcome = Handoff::DROPPED;
        h.cause = cause;
        h.logLevel = level;
        h.logLine = std::move(line);
        return h;
    };
    ProcessMemory* pm = manager ? manager->processMemory : nullptr;
    h.pm = pm;
    const uint32_t compID = h.compID;
    if (compID == 0 || !pm)
        return drop(Drop::UNHANDED, 1, "No compID, deleting...");
    // Counted once, as it leaves the process's queue.
    pm->addToProcessStats(procID, msg, nullptr);
    if (fromRequestQueue)
        noteRequest(static_cast<uint32_t>(msg->getReference()));

    uint16_t crankID = 0;
    MyrType type = msg->getType();
    if (type == CTRL_TRIGGER || type == CTRL_TRIGGER_GROUP) {
        uint32_t size = 0;
        const char* data = msg->getData(CTRLKEY_TRIGGERSPEC, size);
        if (!data || !TriggerSpec::Validate(data, size))
            return drop(Drop::UNHANDED);
        const TriggerSpec* subRec = reinterpret_cast<const TriggerSpec*>(data);
        if (subRec->crankID == 0)
            return drop(Drop::UNHANDED, 0, "Crank not found for component!");
        crankID = subRec->crankID;
        // The message stays inside its trigger until the crank takes it
        // (the API copies it out then): an input that is dropped, or never
        // taken, costs no copy, and a queued one holds its bytes once.
        if (type == CTRL_TRIGGER && !msg->hasMessage(CTRLKEY_MESSAGE))
            return drop(Drop::UNHANDED, 0, "Couldn't find attached input message");
        h.trigger = msg;
        h.input = nullptr;
    } else {
        auto cached = compCrankIDs.find(compID);
        if (cached != compCrankIDs.end()) {
            crankID = cached->second;
        } else {
            char compName[NAMELEN] = {0};
            std::string crankName;
            uint16_t id = 0;
            bool ok = manager->componentMemory &&
                      manager->componentMemory->getComponentName(compID, compName, NAMELEN);
            if (ok) {
                crankName = std::string(compName) + "ComponentCrank";
                ok = manager->dataMapsMemory &&
                     manager->dataMapsMemory->getCrankID(crankName.c_str(), id) && id != 0;
            }
            if (!ok)
                return drop(Drop::UNHANDED, 0,
                            utils::StringFormat("Unknown Component Crank for '%s' (%u)", crankName.c_str(),
                                                static_cast<unsigned>(compID)));
            compCrankIDs[compID] = id;
            crankID = id;
        }
    }

    bool failed = false;
    Drop why = Drop::UNLOADABLE;
    std::string crankName;
    CrankFunction fn = resolveCrank(crankID, failed, why, crankName);
    if (failed)
        return drop(why);
    MyrAPI* api = apiForCrank(crankID);
    h.run = CrankRun{api, fn, crankID, crankName};
    // What an API holds is bounded, and the bound is its crank's alone: an
    // input past it is dropped and counted against its component, and the
    // inputs of the space's other cranks behind it go on.
    if (!api->hasRoomFor(InputBytes(h.trigger, h.input))) {
        h.outcome = Handoff::FULL;
        return h;
    }
    switch (api->addInputTrigger(crankID, compID, h.trigger, h.input)) {
    case CRANKAPI_RUNNING:
        h.outcome = Handoff::QUEUED;
        return h;
    case CRANKAPI_IDLE:
        h.outcome = fn ? Handoff::RUN : Handoff::QUEUED_NO_FUNCTION;
        return h;
    case CRANKAPI_INUSE:
        h.outcome = Handoff::REQUEUE;
        return h;
    default:
        return drop(Drop::UNHANDED, 0, "Couldn't add trigger to Crank API");
    }
}

bool MyrSpace::finishHandoff(Handoff& h, bool fromRequestQueue, CrankRun& run) {
    auto freeInput = [&h] { delete h.msg; };
    if (!h.logLine.empty())
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, h.logLevel, "%s", h.logLine.c_str());
    switch (h.outcome) {
    case Handoff::QUEUED:
        return false;
    case Handoff::QUEUED_NO_FUNCTION:
        h.run.api->finish();  // the input stays queued on the API
        return false;
    case Handoff::RUN:
        run = h.run;
        return true;
    case Handoff::FULL:
        countDrop(Drop::BEHIND, h.compID);
        freeInput();
        // A crank that ended its run with inputs still queued (it returned
        // a negative result, say) is run for them: nothing else would make
        // room.
        if (!h.run.fn || !MyrAPIClaimIdleRun(h.run.api, h.run.crankID, h.compID))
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
            countDrop(Drop::UNHANDED, h.compID);
        }
        freeInput();
        return false;
    }
    case Handoff::DROPPED:
        break;
    }
    countDrop(h.cause, h.compID);
    freeInput();
    return false;
}

bool MyrSpace::runCrank(CrankRun& run, PoolThread& me) {
    MyrAPI* api = run.api;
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
                if (result < 0 || !shouldContinue || !api->shouldContinue() || api->getInputQueueSize() == 0)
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
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Crank %u ('%s') caused an exception",
                                      static_cast<unsigned>(run.crankID), run.crankName.c_str());
        }
        if (threw || result < 0 || !shouldContinue) {
            api->finish();
            break;
        }
    } while (!api->finishUnlessQueued());
    return true;
}

CrankFunction MyrSpace::loadCrankFromLibrary(const char* function, const char* library) {
    if (!function || !library)
        return nullptr;
    if (!library[0]) {
        auto it = internalCranks.find(function);
        return it == internalCranks.end() ? nullptr : it->second;
    }
    utils::Library* lib = nullptr;
    auto found = libraries.find(library);
    if (found != libraries.end()) {
        lib = found->second;
    } else {
        lib = utils::OpenLibrary(library);
        if (!lib) {
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Could not find or load library '%s'", library);
            return nullptr;
        }
        libraries[library] = lib;
    }
    utils::LibraryFunction fn = lib->getFunction(function);
    if (!fn) {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Could not load Crank '%s' from library '%s'",
                                  function, library);
        return nullptr;
    }
    return reinterpret_cast<CrankFunction>(fn);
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
    if (!threadPoolMutex.enter(1000, "getCrankAPI"))
        return none("the pool lock was not had within a second");
    MyrAPI* api = apiForCrank(crankID);
    MyrAPISetHomeComponent(api, compID);
    threadPoolMutex.leave();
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
    if (!threadPoolMutex.enter(1000, "registerCrankCallback")) {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 1,
                                  "Crank %s not registered: the thread pool lock was not had", name);
        return false;
    }
    cranks[crankID] = function;
    threadPoolMutex.leave();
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
    if (!threadPoolMutex.enter(1000, "registerInternalCrank"))
        return false;
    internalCranks[crankName] = function;
    threadPoolMutex.leave();
    return true;
}

}  // namespace tevaku
