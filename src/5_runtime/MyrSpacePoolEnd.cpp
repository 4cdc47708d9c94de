// The space pool: the drop report and the pool's part of the space's end.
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
#include <zulta/MemoryManager.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrSpace.h>
#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/ProcessMemory.h>
#include <zulta/Subscriptions.h>

#include "MyrAPIInternal.h"

namespace tevaku {

// ---------------------------------------------------------------------------
// The drop report

void SpacePool::countDrop(InputDrop cause, uint32_t compID, uint64_t n) { drops.count(cause, compID, n); }

void SpacePool::reportDrops(bool final, bool names) {
    if (!names) {
        drops.report(final, space.procID, space.name, nullptr);
        return;
    }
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
    new (&names) decltype(names)();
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
            const std::string compName = nameOf(compID, cm);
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

std::string DropReport::nameOf(uint32_t compID, ComponentMemory* cm) {
    // A name read once is kept: the node's table may not be readable when
    // the next line is due (its node has ended, or the space let go of it).
    std::string compName = cm && compID ? cm->getComponentNameString(compID) : std::string();
    std::lock_guard<std::mutex> hold(lock);
    if (!compName.empty()) {
        names[compID] = compName;
        return compName;
    }
    auto known = names.find(compID);
    return known == names.end() ? std::string() : known->second;
}

void MyrSpaceCountNotGuaranteed(MyrSpace* space, uint32_t compID) {
    space->pool->countDrop(InputDrop::NOT_GUARANTEED, compID);
}

// ---------------------------------------------------------------------------
// The pool's part of the space's end

uint32_t SpacePool::inputsInHand() {
    return (takeLocks[PROCMESSAGE].busy() ? 1 : 0) + (takeLocks[PROCREQUEST].busy() ? 1 : 0);
}

void SpacePool::leaveBehind(uint32_t tid, PoolThread& t) {
    ZULTA_REQUIRE_HELD(space.threadPoolMutex, "SpacePool::leaveBehind");
    t.leftBehind = true;
    // In its crank, it was counted as away from the queue of its pass.
    if (t.lastQueue >= 0)
        takeLocks[t.lastQueue].ran();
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
                                      "space's shared memory stays attached until it returns",
                                      name.c_str());
            keepManagerFor(t);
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
            keepManagerFor(t);
    return stillRunning;
}

void SpacePool::keepManagerFor(const std::shared_ptr<PoolThread>& t) {
    utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
    space.managerKept = true;
    managerUsers.push_back(t);
}

void SpacePool::handManagerToCranks(MemoryManager* m) {
    // Each such crank's record holds the manager; the record goes once its
    // thread is back from the crank (the thread holds it until then). One
    // whose thread has left already needs it no more.
    std::vector<std::shared_ptr<PoolThread>> users;
    {
        utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
        for (auto& w : managerUsers)
            if (std::shared_ptr<PoolThread> t = w.lock())
                users.push_back(std::move(t));
        managerUsers.clear();
    }
    if (!m || users.empty()) {
        delete m;
        return;
    }
    // The manager of the node's own process ends the process's thread
    // registry as it goes: deleted whenever a crank returns, it would end
    // the threads of whatever runs by then (the space's next connection,
    // other spaces). It stays attached for good.
    if (m->isLocalMaster) {
        LogSystem::LogSystemPrint(space.procID, SPACE_SUBJECT, 0,
                                  "MyrSpace '%s': the node's own shared memory stays attached for the cranks "
                                  "left behind inside kit calls",
                                  space.name.c_str());
        KeepForLife(m);
        return;
    }
    std::shared_ptr<MemoryManager> shared(m);
    for (auto& t : users) {
        std::lock_guard<std::mutex> hold(t->lock);
        t->manager = shared;
    }
    // The last of these records to go (here, when every such crank has
    // returned meanwhile) deletes the manager.
}

void SpacePool::dropUntaken(const std::vector<std::shared_ptr<PoolThread>>& leftBehind) {
    auto count = [&](DataMessage* m) { countDrop(InputDrop::NOT_TAKEN, m ? m->getTo() : 0); };
    // False when the API's lock was not had (its inputs are still queued).
    auto takeAll = [&](MyrAPI* api, uint32_t ms) {
        utils::MutexHold held(api->apiMutex, ms, "dropUntakenInputs");
        if (!held)
            return false;
        for (auto& input : api->inputQueue) {
            count(input.first ? input.first : input.second);
            delete input.first;
            delete input.second;
        }
        api->inputQueue.clear();
        api->queuedBytes = 0;
        return true;
    };
    // An API whose lock is busy is tried again after the others, in turns,
    // until its inputs are counted or UNTAKEN_COUNT_MS has passed (however
    // many locks are busy: a wait never runs past that time). The
    // space's APIs are read under the pool lock each turn; those of cranks
    // left behind stay whole while their records are held here.
    std::vector<MyrAPI*> busy;
    for (auto& t : leftBehind)
        if (t->api)
            busy.push_back(t->api);
    {
        utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
        for (auto& entry : space.myrAPIs)
            if (entry.second)
                busy.push_back(entry.second);
    }
    const uint64_t until = GetMonotonicTime() + static_cast<uint64_t>(UNTAKEN_COUNT_MS) * 1000u;
    for (bool first = true; !busy.empty(); first = false) {
        if (!first && GetMonotonicTime() >= until) {
            LogSystem::LogSystemPrint(space.procID, SPACE_SUBJECT, 0,
                                      "MyrSpace '%s': the inputs still queued on %u crank APIs could not be "
                                      "counted: their locks stayed busy for %u ms",
                                      space.name.c_str(), static_cast<unsigned>(busy.size()),
                                      static_cast<unsigned>(UNTAKEN_COUNT_MS));
            break;
        }
        std::vector<MyrAPI*> missed;
        utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
        for (MyrAPI* api : busy) {
            // Only an API still in the tables or still held by a record here.
            const bool known =
                std::any_of(space.myrAPIs.begin(), space.myrAPIs.end(), [api](const auto& e) { return e.second == api; }) ||
                std::any_of(leftBehind.begin(), leftBehind.end(), [api](const auto& t) { return t->api == api; });
            const uint64_t now = GetMonotonicTime();
            const uint32_t ms =
                now < until ? static_cast<uint32_t>(std::min<uint64_t>(UNTAKEN_TURN_MS, (until - now + 999) / 1000))
                            : 0;
            if (known && !takeAll(api, ms))
                missed.push_back(api);
        }
        busy.swap(missed);
    }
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
    managerUsers.clear();
    retiring = 0;
    starting = 0;
    unplaced = 0;
    handing = 0;
    for (uint64_t& at : lastInput)
        at = 0;
}

}  // namespace tevaku
