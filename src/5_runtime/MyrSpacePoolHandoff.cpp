// The space pool: handing each input to its crank's API, running the crank
// and failing the requests it cannot serve.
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

SpacePool::Handoff SpacePool::handOn(uint8_t queue, DataMessage* msg, bool took, PoolThread& me) {
    Handoff h;
    ProcessMemory* pm = nullptr;
    uint64_t generation = 0;
    {
        utils::MutexHold pool(space.threadPoolMutex);
        TakeInTurns(pool, "Threadpool run with msg");
        if (!took)
            me.keptOn = static_cast<int8_t>(queue);
        else if (space.waitCounters[queue])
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
        space.noteRequest(msg);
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
        // The input stays queued on the API; the run its queueing marked
        // ends (by the lock's next holder when the lock is busy now).
        if (!h.run.api->finish())
            MyrAPIForgetRun(h.run.api, 0);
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

// The catch of a thread's cancellation binds no object (the unwind carries
// none): the undefined behaviour sanitizer's null check is left out here.
#if defined(__SANITIZE_ADDRESS__)
__attribute__((no_sanitize("null")))
#endif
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
    // No run begins once the space's stop has begun (begin refuses then);
    // a begin that could not have the API's lock is tried again while the
    // space goes on. A run not begun is forgotten: the hand-off marked it
    // under way, and nobody else runs it; what its API holds is counted at
    // the space's end.
    bool began = false;
    while (!(began = api->begin()) && space.shouldContinue && !MyrSpaceInputsEnded(&space) && !api->ended) {
    }
    if (!began) {
        if (!me.leave())
            return false;
        while (!MyrAPIForgetRun(api, API_LOCK_MS) && space.shouldContinue) {
        }
        return true;
    }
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
            // for a run that nobody runs. Each wait that runs out is logged;
            // once the space stops, the lock's next holder ends it.
            bool ended = false;
            while (!(ended = api->finish()) && space.shouldContinue) {
            }
            if (!ended)
                MyrAPIForgetRun(api, 0);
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
            KeepForLife(api);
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
        KeepForLife(api);
    }
    space.myrAPIs.clear();
}

}  // namespace tevaku
