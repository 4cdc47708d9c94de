// MyrSpace lifecycle: construction with the built-in crank table, connecting
// to a node and registering the process, the main thread that serves the
// process's command queue and keeps its heartbeat, the node check, shutdown,
// reset and the space as a log receiver.
#include <zulta/MyrSpace.h>

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include <zulta/ComponentMemory.h>
#include <zulta/DataMapsMemory.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrInternal.h>
#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/ProcessMemory.h>

#include "MyrAPIInternal.h"
#include "SpacePool.h"

namespace tevaku {

namespace {
const uint8_t SPACE_SUBJECT = LOG_SPACE;
const uint32_t WATCHDOG_PASSES = 51;
// The main loop waits on the command queue this long per pass.
const uint32_t MAIN_PASS_MS = 100;

// The time budgets of a shutdown, in its order.
// Posts that got past the shut-down check land in the node's queue first:
// it waits for them up to this many turns of 1 ms (a post waits at most for
// its region locks).
const int POSTS_LAND_TURNS = 12000;
// A shutdown gives its cranks this long to take what is queued for them,
// and ends the drain sooner when nothing was taken for DRAIN_STALL_MS. A
// node's stop waits for its spaces about a second longer than that.
const uint64_t DRAIN_MS = 2000;
const uint64_t DRAIN_STALL_MS = 1000;
// A lock that another process keeps (one stopped while it held it) holds up
// no step of a shutdown for a full lock wait: the lock waits of the space's
// memory manager give up within these bounds, per step.
const uint64_t LOCK_WAITS_POSTS_LAND_MS = DRAIN_MS + 500;  // while posts land
const uint64_t LOCK_WAITS_DRAIN_MS = DRAIN_MS + 200;       // while the cranks drain
const uint64_t LOCK_WAITS_END_MS = 1000;                    // each later step
// How long the run flag's clearing waits for the space's own loop to say it
// stopped (the main thread does not report itself: it returns at once).
const uint32_t RUN_FLAG_STOP_MS = 200;
// A shutdown called while another is under way waits at most this long for
// it (whose own steps are bounded well within it).
const uint64_t SHUTDOWN_END_WAIT_MS = 20000;
// A connect or reset waits at most this long for a shutdown that another
// thread runs, and for the main loop to end (turns of 10 ms).
const int SHUTDOWN_WAIT_TURNS = 3000;
const int MAIN_LOOP_END_TURNS = 300;
// How long a connect waits for an API's lock to forget a run the earlier
// connection left marked (the API calls' own wait).
const uint32_t API_LOCK_MS = 1000;
// A node whose heartbeat is older than this when a message to it fails has
// ended.
const uint64_t NODE_SILENT_MS = 1000;
// How long a reset waits for the signal waits and stores under way to
// leave before it deletes the signal table.
const uint64_t SIGNAL_USES_END_MS = 3000;
// Component log lines that still reach the node once the space's inputs
// have ended.
const uint32_t LATE_LOG_LINES = 100;

}  // namespace

// ---- forked children ----
//
// The spaces of the process, so that a forked child can tell each that its
// threads and its connection stayed with the parent.
namespace {
pthread_mutex_t g_spacesLock = PTHREAD_MUTEX_INITIALIZER;
std::set<MyrSpace*>& LiveSpaces() {
    static std::set<MyrSpace*>* spaces = new std::set<MyrSpace*>();
    return *spaces;
}

// A process-local lock of the parent starts free in the child (the thread
// that held it at the fork does not exist there).
void ReinitLocalLock(utils::Mutex& m) {
    if (!m.mutex || m.name) return;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m.mutex, &a);
    pthread_mutexattr_destroy(&a);
    m.count = 0;
    m.osid = 0;
}

// A local event made anew in a forked child: its condition may count
// waiters of the parent's threads, which the child does not have, and
// destroying it would wait for them for ever.
void ReinitLocalEvent(utils::Event& e) {
    if (e.name || !e.event || !e.mutex) return;
    pthread_cond_init(e.event, nullptr);
    pthread_mutex_init(e.mutex, nullptr);
}

void RegisterSpaceForkHandlers();
}  // namespace

MyrSpace::MyrSpace(const char* spaceName, bool adHoc, uint16_t id, bool local)
    : manager(nullptr),
      isLocal(local),
      isMaster(true),
      isAdHoc(adHoc),
      procID(id),
      masterCreatedTime(0),
      waitCounters{0, 0, 0},
      threadPoolWaitLowerThreshold(5),
      threadPoolWaitIncrement(5),
      threadTarget(0),
      mainLoopRunning(0),
      unconnectedPostLogged(false) {
    pool.reset(new SpacePool(*this));
    // Its holder is never cancelled (the thread registry cancels the pool's
    // threads when the process ends without shutting the space down): a
    // cancelled holder would leave every other pool thread blocked on it.
    threadPoolMutex.setCancelSafe(true);
    if (spaceName)
        name = utils::TextTrimQuotesAscii(spaceName);
    else
        name = utils::StringFormat(
            "Unnamed_Space_%u", static_cast<unsigned>(utils::RandomValue(0.0, 4294967295.0)));
    internalCranks["Simple"] = Internal_Simple;
    internalCranks["Ping"] = Internal_Ping;
    internalCranks["Pong"] = Internal_Pong;
    internalCranks["Shutdown"] = Internal_Shutdown;
    internalCranks["Print"] = Internal_Print;
    internalCranks["Time"] = Internal_Time;
    internalCranks["SignalPing"] = Internal_SignalPing;
    internalCranks["SignalPong"] = Internal_SignalPong;
    internalCranks["RetrieveTest"] = Internal_RetrieveTest;
    internalCranks["MessageScript"] = Internal_MessageScript;
    internalCranks["QueryTest"] = Internal_QueryTest;
    internalCranks["StatsLog"] = Internal_StatsLog;
    internalCranks["BitmapPoster"] = Internal_BitmapPoster;
    internalCranks["MessageToggler"] = Internal_MessageToggler;
    internalCranks["MessageTypeConverter"] = Internal_MessageTypeConverter;
    RegisterSpaceForkHandlers();
    pthread_mutex_lock(&g_spacesLock);
    LiveSpaces().insert(this);
    pthread_mutex_unlock(&g_spacesLock);
}


// A fork waits until no thread is changing a space's pools, APIs or
// libraries (a reset deleting them, a pool thread adding an API), holding
// each space's pool lock across the fork: the child finds them whole. The
// handlers are registered when the first space is made, after those of the
// log and the thread records: a fork takes the pool locks first, as threads
// do that log or start threads while holding one.
//
// The wait is bounded: a holder may be waiting for the forking thread itself
// (a shutdown ending the pool thread whose crank forks). Past the bound the
// fork goes on without the locks it could not take. A lock held by the
// thread the launcher thread forks for is not waited for: that thread waits
// for the fork, and would have its own lock at once had it forked itself.
namespace {
const int FORK_LOCK_WAIT_S = 3;
// How long the process's end waits for each space's pool lock to write its
// drop report.
const int EXIT_REPORT_LOCK_S = 5;
std::vector<pthread_mutex_t*>& HeldAcrossFork() {
    static auto* held = new std::vector<pthread_mutex_t*>();
    return *held;
}
}  // namespace

struct MyrSpaceForkHook {
    static void Prepare() {
        pthread_mutex_lock(&g_spacesLock);
        HeldAcrossFork().clear();
        // (The realtime clock: the thread sanitizer follows timed locks
        // of that clock only.)
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += FORK_LOCK_WAIT_S;
        const uint32_t requester = utils::ForkRequesterOSID();
        for (MyrSpace* space : LiveSpaces()) {
            pthread_mutex_t* m = space->threadPoolMutex.mutex;
            if (requester != 0 && __atomic_load_n(&space->threadPoolMutex.osid, __ATOMIC_RELAXED) == requester)
                continue;
            if (m && pthread_mutex_timedlock(m, &until) == 0)
                HeldAcrossFork().push_back(m);
        }
    }
    static void Parent() {
        for (pthread_mutex_t* m : HeldAcrossFork())
            pthread_mutex_unlock(m);
        HeldAcrossFork().clear();
        pthread_mutex_unlock(&g_spacesLock);
    }
    static void Child() {
        pthread_mutex_unlock(&g_spacesLock);
        for (MyrSpace* space : LiveSpaces())
            space->forgetParentAfterFork();
    }
};

// A process that ends with spaces still up (it exits without resetting
// them) writes what their drop reports hold: a count kept for a report's
// next line would otherwise be written nowhere.
struct MyrSpaceExitHook {
    static void AtExit() {
        // A thread that holds the registry as the process ends is waited
        // for a second at most.
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        if (pthread_mutex_timedlock(&g_spacesLock, &until) != 0)
            return;
        // Each report is written under its space's pool lock: another
        // thread may be resetting the space, which deletes the memory
        // manager the report names components through once it has that
        // lock. The space's threads all still run here (the thread
        // registry ends them after this) and hold the lock for short turns:
        // each space's lock is waited for on its own bound, not on what an
        // earlier space's wait left of one. A lock not had even then still
        // has the report written, its components named as last read (the
        // manager is not read without the lock).
        for (MyrSpace* space : LiveSpaces()) {
            pthread_mutex_t* m = space->threadPoolMutex.mutex;
            if (!space->pool || !m)
                continue;
            timespec lockUntil{};
            clock_gettime(CLOCK_REALTIME, &lockUntil);
            lockUntil.tv_sec += EXIT_REPORT_LOCK_S;
            if (pthread_mutex_timedlock(m, &lockUntil) != 0) {
                space->pool->reportDrops(true, false);
                continue;
            }
            space->pool->reportDrops(true);
            pthread_mutex_unlock(m);
        }
        pthread_mutex_unlock(&g_spacesLock);
    }
};

namespace {
void RegisterSpaceForkHandlers() {
    static const int registered =
        pthread_atfork(MyrSpaceForkHook::Prepare, MyrSpaceForkHook::Parent, MyrSpaceForkHook::Child) |
        std::atexit(MyrSpaceExitHook::AtExit);
    (void)registered;
}
}  // namespace

bool MyrSpaceHoldsAPI(const MyrAPI* api, uint32_t timeoutMS) {
    if (!api)
        return false;
    bool held = false;
    pthread_mutex_lock(&g_spacesLock);
    for (MyrSpace* space : LiveSpaces()) {
        std::vector<MyrAPI*> apis;
        if (!space->heldAPIs(apis, timeoutMS))
            continue;
        for (MyrAPI* a : apis)
            held = held || a == api;
        if (held)
            break;
    }
    pthread_mutex_unlock(&g_spacesLock);
    return held;
}

void MyrSpace::forgetParentAfterFork() {
    ReinitLocalLock(threadPoolMutex);
    ReinitLocalLock(signalsMutex);
    ReinitLocalLock(requestIdentitiesMutex);
    for (auto& entry : myrAPIs)
        if (entry.second)
            ReinitLocalLock(entry.second->apiMutex);
    // The pool's seats, take locks and thread records are the parent's; so
    // are its drops to report (a fork may have come while one of its threads
    // counted one).
    pool->afterFork();
    new (&unknownComponentsLock) std::mutex();
    for (auto& entry : signalList)
        if (entry.second) {
            ReinitLocalLock(entry.second->mutex);
            ReinitLocalEvent(entry.second->event);
        }
    // Left as they are: the memory manager's thread and its claims are the
    // parent's, and so are the thread ids of the pool.
    manager = nullptr;
    threadPool.clear();
    // The parent's threads waiting on its queues are none of this process's.
    for (uint32_t& waiting : waitCounters)
        waiting = 0;
    continuousComponentThreads.clear();
    continuousRunning = 0;
    slotState = SlotState::LOST;
    mainLoopRunning = 0;
    mainLoops = 0;
    postsInFlight = 0;
    signalUses = 0;
    signalsClosing = false;
    shouldContinue = false;
    isRunning = false;
    enterPhase(Phase::SHUT_DOWN);
}

bool MyrSpace::enterPhase(Phase next) {
    // A shutdown begins once, from a phase before it, and its drain ends
    // once; a connection begins, and a shutdown ends, from any phase (a
    // forked child counts as shut down whatever its parent's space did).
    auto mayFollow = [next](Phase now) {
        switch (next) {
        case Phase::DRAINING:
            return now < Phase::DRAINING;
        case Phase::ENDING:
            return now == Phase::DRAINING;
        default:
            return next != Phase::IDLE;
        }
    };
    Phase now = phase;
    do {
        if (!mayFollow(now))
            return false;
        // The signal waits see a shutdown no later than the posts do.
        if (next >= Phase::DRAINING)
            finishedShuttingDown = true;
    } while (!phase.compare_exchange_weak(now, next));
    if (next == Phase::CONNECTED) {
        // What a connection starts afresh: the run flag, the late log lines
        // and the slot, which connect claims next.
        finishedShuttingDown = false;
        lateLogLines = 0;
        shouldContinue = true;
        slotState = SlotState::NONE;
        slotClaim = 0;
    }
    return true;
}

bool MyrSpace::shuttingDown() const {
    const Phase now = phase;
    return now == Phase::DRAINING || now == Phase::ENDING;
}

namespace {
// The space whose main loop runs on this thread.
thread_local const MyrSpace* tMainLoopOf = nullptr;
// What connect starts a main loop's thread with.
struct MainLoopStart {
    MyrSpace* space;
    uint64_t claim;
};
}  // namespace

MyrSpace::~MyrSpace() {
    reset();
    // A main loop reads the space at each pass (one that did not end
    // within the reset's or a reconnect's wait ends at its next pass, each
    // pass bounded): every loop started, of this connection or an earlier
    // one, leaves before the space goes, one cancelled too.
    // (Known by the loop's own mark: a thread number is given again once
    // its thread has left the registry.)
    const bool onMainThread = tMainLoopOf == this;
    while (mainLoops.load() > (onMainThread ? 1u : 0u))
        utils::Sleep(1);
    // A continuous-component thread looks the space up for at most half a
    // second; it may not outlive it.
    while (continuousRunning.load() != 0)
        utils::Sleep(1);
    pthread_mutex_lock(&g_spacesLock);
    LiveSpaces().erase(this);
    pthread_mutex_unlock(&g_spacesLock);
}

std::string MyrSpace::nodeUnreached() {
    // A node that has ended (killed, say) keeps no heartbeat: its queue
    // fills and takes nothing more.
    ManagerInUse inUse(postsInFlight);
    MemoryManager* const mm = attachedManager();
    if (!mm)
        return "the space holds no connection";
    uint64_t lastseen = 0, created = 0;
    const uint8_t status = mm->getNodeStatus(lastseen, created);
    const int64_t silent = GetTimeAgeMS(lastseen);
    if ((masterCreatedTime && masterCreatedTime != created) || status != NODE_RUNNING ||
        silent > static_cast<int64_t>(NODE_SILENT_MS))
        return utils::StringFormat("the node has ended (no heartbeat for %lld ms)",
                                   static_cast<long long>(silent > 0 ? silent : 0));
    return "the node's command queue did not take it (full, or its lock held)";
}

bool MyrSpace::sendToNode(const MyrType& type) {
    DataMessage msg(type, procID);
    msg.setInt(CTRLKEY_CLAIM, static_cast<int64_t>(slotClaim.load()));
    return manager && manager->processMemory && manager->processMemory->addToCmdQ(0, &msg);
}

bool MyrSpace::connect(uint16_t systemID, bool master, const char* cmdline) {
    isMaster = master;
    if (manager) {
        // The threads of an earlier connection end before their regions go.
        // Its pool is started again by the connect that succeeds (this one
        // or a retry), at the size the host started it with.
        bool poolRunning = false;
        {
            utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
            poolRunning = pool->hasThreads();
            if (poolRunning)
                restartPool = true;
        }
        if (mainLoopRunning || poolRunning)
            shutdown();
        waitForShutdown();
        waitForMainLoop();
        dropManager();
    }
    // Published only once the slot is this space's: until then nothing of
    // the space (its pool threads started before it connected, a post, a
    // check of the connection) sees a node, so a connect that fails leaves
    // the space as unconnected as it was, and serves no queue of anyone's.
    MemoryManager* attached = new MemoryManager();
    if (!attached->connect(systemID, master)) {
        std::string cause = attached->connectFailure();
        delete attached;
        return connectFailed(systemID, cause);
    }
    if (phase >= Phase::DRAINING) {
        // The shutdown's wake-up of the input waits is left in each API's
        // semaphore by the last waiter it reached: it would end the first
        // wait of the new connection at once. A wait takes a queued input
        // without a post, so none is lost with it. A run whose end could
        // not have its API's lock as the space stopped is still marked
        // under way: with no pool thread of the earlier connection left,
        // nobody runs it, and it would keep every input of the new one.
        utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
        const bool poolGone = threadPool.empty();
        for (auto& entry : myrAPIs)
            if (entry.second) {
                while (entry.second->inputQueueSemaphore.wait(0)) {
                }
                if (poolGone)
                    MyrAPIForgetRun(entry.second, API_LOCK_MS);
            }
    }

    // The slot is found or claimed in one step, which also refuses a name
    // whose slot belongs to another live process: two processes never share
    // one slot (a name is reused once its owner has ended or is gone).
    ProcessMemory* pm = attached->processMemory;
    const uint32_t self = utils::GetLocalProcessID();
    uint16_t slot = 0;
    uint64_t claim = 0;
    SlotClaim got = CLAIM_FAILED;
    // Every way out before the slot is the space's lets go of the node.
    auto unattached = [&attached](bool ok) {
        delete attached;
        attached = nullptr;
        return ok;
    };
    if (isAdHoc) {
        utils::ClearSharedMemoryShortfall();
        got = pm->claimProcess(name.c_str(), true, self, slot, claim);
        if (got == CLAIM_FAILED) {
            // The queues of a new slot may need the process table to grow,
            // which /dev/shm may have no room for.
            const utils::SharedMemoryShortfall room = utils::LastSharedMemoryShortfall();
            const std::string cause =
                room.needed
                    ? utils::StringFormat(
                          "no room in /dev/shm for the queues of a new process slot (the process table grows to "
                          "%s; /dev/shm has %s free of %s): give /dev/shm more room or remove what fills it",
                          utils::BytifySize(static_cast<double>(room.needed)).c_str(),
                          utils::BytifySize(static_cast<double>(room.free)).c_str(),
                          utils::BytifySize(static_cast<double>(room.total)).c_str())
                    : std::string("no process slot could be claimed (a node hosts 63 spaces at most)");
            if (connectFailure != cause)
                LogSystem::LogSystemPrint(0, SPACE_SUBJECT, 0, "MyrSpace couldn't connect to local Node %u...",
                                          static_cast<unsigned>(systemID));
            return unattached(connectFailed(systemID, cause));
        }
    } else {
        uint16_t found = 0;
        if (!pm->getProcessID(name.c_str(), found) || found == 0) {
            std::string cause = "the node has no process slot named '" + name + "'";
            if (connectFailure != cause)
                LogSystem::LogSystemPrint(0, SPACE_SUBJECT, 0, "Could not find process '%s'...", name.c_str());
            return unattached(connectFailed(systemID, cause));
        }
        if (procID != 0 && procID != found) {
            LogSystem::LogSystemPrint(0, SPACE_SUBJECT, 0,
                                      "Process ID '%u' does not match shared memory id '%u'...",
                                      static_cast<unsigned>(procID), static_cast<unsigned>(found));
            return unattached(false);
        }
        got = pm->claimProcess(name.c_str(), false, self, slot, claim);
        if (got == CLAIM_MISSING || got == CLAIM_FAILED) {
            LogSystem::LogSystemPrint(0, SPACE_SUBJECT, 0, "Could not find process '%s'...", name.c_str());
            return unattached(false);
        }
    }
    if (got == CLAIM_HELD) {
        // Said once while the same process holds the slot.
        std::string cause = utils::StringFormat("process slot %u of that name belongs to the running process %u",
                                                static_cast<unsigned>(slot),
                                                static_cast<unsigned>(pm->getProcessOSID(slot)));
        if (connectFailure != cause)
            LogSystem::LogSystemPrint(0, SPACE_SUBJECT, 0, "MyrSpace '%s' refused: %s...", name.c_str(),
                                      cause.c_str());
        connectFailure = cause;
        return unattached(false);
    }
    // A node that began to stop before this claim will not tell this space
    // to end (it looks at the slots after its mark), so the space leaves
    // at once; a claim made before the mark is among the slots it tells.
    if (attached->nodeStopping()) {
        pm->setClaimedStatus(slot, claim, PROCESS_ENDED, 0);
        return unattached(connectFailed(systemID, utils::StringFormat("the node of port %u is stopping",
                                                                      static_cast<unsigned>(systemID))));
    }
    // A queue whose semaphore can be neither made nor opened (its name held
    // by an object of another user) would have the space spin, not wait.
    if (!pm->haveQueueSemaphores(slot)) {
        pm->setClaimedStatus(slot, claim, PROCESS_ENDED, 0);
        const std::string problem = utils::PortObjectProblem(systemID);
        return unattached(
            connectFailed(systemID, problem.empty() ? std::string("cannot make the semaphores of its queues")
                                                    : "a semaphore of its queues cannot be made: " + problem));
    }

    // The slot is the space's: the connection begins. The pool threads
    // read the manager, the slot and its claim under the pool lock, and
    // take from the slot's queues only once it shows as the space's own.
    enterPhase(Phase::CONNECTED);
    // (The manager last: a post that reads it without the lock sees the
    // slot it posts from.)
    {
        utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
        procID = slot;
        slotClaim = claim;
        slotState = SlotState::OWN;
        publishManager(attached);
    }

    // A slot claimed but never greeted through is given back at once: the
    // space reads nothing more from it, and isConnected says it is not
    // connected (and resets it).
    auto notGreeted = [this, pm](const char* line) {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "%s", line);
        pm->setClaimedStatus(procID, slotClaim, PROCESS_ENDED, 0);
        slotState = SlotState::LOST;
        return false;
    };
    auto greetFailed = [&]() {
        return notGreeted(utils::StringFormat("MyrSpace '%s' could not greet its node: %s", name.c_str(),
                                              nodeUnreached().c_str())
                              .c_str());
    };
    if (!sendToNode(CTRL_PROCESS_INITIALISE))
        return greetFailed();
    if (cmdline)
        pm->setProcessCommandLine(procID, cmdline);
    pm->setClaimedStatus(procID, slotClaim, PROCESS_CONNECTING, 0);
    if (!sendToNode(CTRL_PROCESS_GREETING))
        return greetFailed();
    uint64_t lastseen = 0, created = 0;
    manager->getNodeStatus(lastseen, created);
    masterCreatedTime = created;
    pm->setClaimedStatus(procID, slotClaim, PROCESS_CONNECTED, 0);

    uint32_t tid = 0;
    MainLoopStart* loop = new MainLoopStart{this, claim};
    mainLoopRunning = claim;
    mainLoops++;
    if (!ThreadManager::CreateKitThread(mainLoopEntry, loop, tid)) {
        delete loop;
        mainLoops--;
        mainLoopRunning = 0;
        return notGreeted("Could not start MyrSpace thread...");
    }
    threadID = tid;
    uint16_t restartAt = 0;
    {
        utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
        if (restartPool)
            restartAt = hostPoolSize;
        restartPool = false;
    }
    if (restartAt)
        setThreadPoolSize(restartAt);
    if (!connectFailure.empty())
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 1, "MyrSpace '%s' connected to port %u", name.c_str(),
                                  static_cast<unsigned>(systemID));
    connectFailure.clear();
    unconnectedPostLogged = false;
    return true;
}

bool MyrSpace::connectFailed(uint16_t port, const std::string& cause) {
    // A host retrying until its node is up would otherwise log every try.
    if (cause != connectFailure)
        LogSystem::LogSystemPrint(0, SPACE_SUBJECT, 0, "MyrSpace '%s' cannot connect to port %u: %s",
                                  name.c_str(), static_cast<unsigned>(port), cause.c_str());
    connectFailure = cause;
    return false;
}

bool MyrSpace::run() { return runConnection(slotClaim); }

bool MyrSpace::runConnection(uint64_t claim) {
    ZULTA_STEP_POINT("MyrSpace.main-loop-starts");
    tMainLoopOf = this;
    // However the loop ends (the thread registry's end cancels it between
    // passes), it leaves the space last, as its thread ends: the current
    // connection's loop marks itself ended, and the space's deletion stops
    // waiting for it. This is the thread's object, not a frame's: no frame
    // of the loop keeps an object with a destructor, since a cancelled
    // loop's unwind would run it in the middle of the unwind.
    struct Leave {
        MyrSpace* space = nullptr;
        uint64_t claim = 0;
        ~Leave() {
            if (!space)
                return;
            tMainLoopOf = nullptr;
            uint64_t mine = claim;
            space->mainLoopRunning.compare_exchange_strong(mine, 0);
            space->mainLoops--;
        }
    };
    static thread_local Leave leave;
    leave.space = this;
    leave.claim = claim;
    // The memory manager stays attached until reset, which shuts the space
    // down first; the loop ends at the next pass after that.
    ProcessMemory* pm = manager ? manager->processMemory : nullptr;
    if (!pm)
        return false;
    // Every pass reads and writes the slot only while it shows this space's
    // claim; a space that stalled long enough for the node to free its slot
    // finds another claim there and stops.
    // The loop serves its own connection: its slot and claim are read once.
    // A connect that began a new connection ends it at its next pass (a
    // reconnect whose wait for this loop ran out kept the old memory
    // manager for it): it then touches nothing of the space but the claim
    // and its count of main loops.
    const uint16_t slot = procID;
    auto ownConnection = [&] { return slotClaim.load() == claim; };
    auto lost = [&] {
        if (ownConnection())
            loseSlot();
    };
    if (pm->setClaimedStatus(slot, claim, PROCESS_RUNNING, 0) == SLOT_LOST)
        lost();
    uint32_t passes = 0;
    while (shouldContinue && slotState != SlotState::LOST) {
        if (!ownConnection())
            return true;
        utils::CancelOnlyBetweenPasses pass;
        const uint64_t began = GetTimeNow();
        DataMessage* cmd = pm->waitForCmdQ(slot, MAIN_PASS_MS, claim);
        if (!cmd)
            RestOfPass(began, MAIN_PASS_MS, shouldContinue);
        if (cmd) {
            bool isShutdown = cmd->getType() == CTRL_SYSTEM_SHUTDOWN;
            delete cmd;
            if (isShutdown && ownConnection()) {
                shutdown();
                // It returns at once on this thread while the host's own
                // shutdown runs on another, draining what was queued for
                // this process: the slot shows running until that shutdown
                // ends the loop, or the node would take the space for ended
                // and go before the drain is done.
                if (phase == Phase::SHUT_DOWN)
                    break;
            }
        }
        uint64_t ticks = 0;
        utils::GetProcessCPUTicks(ticks);
        if (pm->setClaimedStatus(slot, claim, PROCESS_RUNNING, ticks) == SLOT_LOST) {
            lost();
            break;
        }
        // The drop report is left to the pool's passes (and the shutdown's
        // last one): it reads component names under a lock of the node's
        // regions, which another process may hold, and this loop keeps the
        // slot's heartbeat.

        if (++passes % WATCHDOG_PASSES == 0) {
            utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
            for (auto& entry : myrAPIs) {
                MyrAPI* api = entry.second;
                uint64_t last = api ? api->checkLastWaitForMessage() : 0;
                if (last) {
                    int64_t age = GetTimeAge(last);
                    api->logPrint(1, "Component has unchecked messages, last check %s ago",
                                  PrintTimeDifString(static_cast<uint64_t>(age > 0 ? age : 0), true, true)
                                      .c_str());
                }
            }
        }
    }
    if (!ownConnection())
        return true;
    if (slotState != SlotState::LOST && pm->setClaimedStatus(slot, claim, PROCESS_STOPPED, 0) == SLOT_LOST)
        lost();
    return true;
}

void MyrSpace::loseSlot() {
    // A space that is stopping has told its node so: the node may free its
    // slot at once, which is no news then.
    if (slotState.exchange(SlotState::LOST) != SlotState::LOST)
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, hasShutdown() ? 3 : 0,
                                  "MyrSpace '%s' no longer holds process slot %u (freed, or claimed by another process), reading nothing more from it...",
                                  name.c_str(), static_cast<unsigned>(procID));
}

bool MyrSpace::ownsSlot() {
    const SlotState held = slotState;
    if (held == SlotState::LOST)
        return false;
    ProcessMemory* pm = manager ? manager->processMemory : nullptr;
    if (held == SlotState::NONE || !pm || pm->checkClaim(procID, slotClaim) != SLOT_LOST)
        return true;
    loseSlot();
    return false;
}

MyrSpaceConnection MyrSpaceCheckConnection(MyrSpace* space, uint32_t timeoutMS) {
    ManagerInUse inUse(space->postsInFlight);
    MemoryManager* const mm = space->attachedManager();
    if (!mm)
        return MyrSpaceConnection::NONE;
    uint64_t lastseen = 0, created = 0;
    uint8_t status = mm->getNodeStatus(lastseen, created);
    if (space->masterCreatedTime && space->masterCreatedTime != created)
        return MyrSpaceConnection::NODE_RESTARTED;
    if (status != NODE_RUNNING)
        return MyrSpaceConnection::NODE_NOT_RUNNING;
    int32_t age = static_cast<int32_t>(GetTimeAgeMS(lastseen));
    if (age > static_cast<int32_t>(timeoutMS))
        return MyrSpaceConnection::NODE_SILENT;
    if (!space->ownsSlot())
        return MyrSpaceConnection::SLOT_LOST;
    return MyrSpaceConnection::HOLDS;
}

bool MyrSpace::isConnected(uint32_t timeoutMS) {
    return MyrSpaceAnswerConnection(this, MyrSpaceCheckConnection(this, timeoutMS));
}

bool MyrSpaceAnswerConnection(MyrSpace* space, MyrSpaceConnection found) {
    const uint16_t procID = space->procID;
    const std::string& name = space->name;
    switch (found) {
    case MyrSpaceConnection::HOLDS:
        return true;
    case MyrSpaceConnection::NONE:
        return false;
    case MyrSpaceConnection::NODE_RESTARTED:
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Myrantex Node process appears to have restarted...");
        break;
    case MyrSpaceConnection::NODE_NOT_RUNNING:
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                  "Myrantex Node process doesn't appear to be running...");
        break;
    case MyrSpaceConnection::NODE_SILENT:
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                  "Myrantex Node process appears to have stopped, resetting connection...");
        break;
    case MyrSpaceConnection::SLOT_LOST:
        // (No news for a space that told its node it stops.)
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, space->hasShutdown() ? 3 : 0,
                                  "MyrSpace '%s' no longer holds its process slot, resetting connection...",
                                  name.c_str());
        break;
    }
    space->reset();
    return false;
}

bool MyrSpace::start(uint16_t threadCount) {
    LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 1, "MyrSpace '%s' (%u) starting up...", name.c_str(),
                              static_cast<unsigned>(procID));
    if (!manager)
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                  "MyrSpace '%s' is not connected: its pool threads wait for inputs that "
                                  "cannot come until connect succeeds; cranks must be registered after it",
                                  name.c_str());
    {
        utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
        hostPoolSize = threadCount;
        restartPool = false;
    }
    // (Sized with no pool lock held: the threads start, and the line is
    // logged, after it.)
    return setThreadPoolSize(threadCount);
}

bool MyrSpace::shutdown() {
    // Runs once. A second caller returns once the first has ended (its
    // cranks have stopped and what they did not take is counted), so that
    // what its cranks use may go; on a thread of the space itself (a crank,
    // its pool, its main loop), which the first may be waiting for, it
    // returns at once. It sends nothing more.
    if (!enterPhase(Phase::DRAINING)) {
        if (!MyrSpaceOnPoolThread(this) && tMainLoopOf != this) {
            const uint64_t until = GetMonotonicTime() + SHUTDOWN_END_WAIT_MS * 1000;
            while (shuttingDown() && GetMonotonicTime() < until)
                utils::Sleep(2);
        }
        return true;
    }
    // A lock another process keeps (one stopped while it held it) holds up
    // no step for a full lock wait: each step's waits give up at its share
    // of the shutdown's bound, and the limit goes once the space has shut
    // down.
    limitLockWaits(LOCK_WAITS_POSTS_LAND_MS);
    // Posts that got past the check land in the node's queue before the
    // space reports itself ended.
    for (int i = 0; i < POSTS_LAND_TURNS && postsInFlight.load() != 0; i++)
        utils::Sleep(1);
    // A thread of the pool that shuts the space down itself is not waited
    // for (nor, running its crank, does it take inputs meanwhile); the
    // other cranks drain as at any shutdown.
    const bool onPoolThread = MyrSpaceOnPoolThread(this);
    // What was queued for this process is taken by its cranks first; only
    // then do the input waits end.
    limitLockWaits(LOCK_WAITS_DRAIN_MS);
    drainInputs(onPoolThread);
    enterPhase(Phase::ENDING);
    // The waits on the APIs and signals end at once: an input wait woken
    // here passes the wake-up on to the API's next waiter.
    {
        utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
        for (auto& entry : myrAPIs)
            if (entry.second) {
                entry.second->stop();
                entry.second->inputQueueSemaphore.signal();
            }
    }
    {
        utils::MutexHold signals(signalsMutex, utils::MutexHold::UNTIMED);
        for (auto& entry : signalList)
            entry.second->event.signal();
    }
    limitLockWaits(LOCK_WAITS_END_MS);
    stop(RUN_FLAG_STOP_MS);
    LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 1, "MyrSpace '%s' (%u) shutting down...", name.c_str(),
                              static_cast<unsigned>(procID));
    // A space that never got its own slot, or lost it to another process,
    // has nothing to report, and must not mark a slot that is not its own.
    const bool ownSlot = slotState == SlotState::OWN && ownsSlot();
    bool sent = !ownSlot || sendToNode(CTRL_PROCESS_SHUTDOWN);
    if (!sent)
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "MyrSpace '%s' could not tell its node it shuts down: %s",
                                  name.c_str(), nodeUnreached().c_str());

    std::vector<std::shared_ptr<PoolThread>> leftBehind = pool->end();
    limitLockWaits(LOCK_WAITS_END_MS);
    pool->dropUntaken(leftBehind);

    if (ownSlot && manager && manager->processMemory &&
        manager->processMemory->setClaimedStatus(procID, slotClaim, PROCESS_ENDED, 0) == SLOT_LOST)
        loseSlot();
    if (manager)
        manager->limitLockWaits(0);
    LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "MyrSpace '%s' has shut down (%u)", name.c_str(),
                              static_cast<unsigned>(procID));
    enterPhase(Phase::SHUT_DOWN);
    return sent;
}

void MyrSpace::dropManager() {
    MemoryManager* m = nullptr;
    {
        utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
        m = manager;
        publishManager(nullptr);
    }
    // Kept for cranks left behind inside kit calls (the pool's end set
    // this): it goes once they have returned, unless kept for good below.
    const bool forCranks = managerKept;
    managerKept = false;
    // A post, a signal or a check of the connection that read the manager
    // before it was cleared ends with it first (its lock waits cut short);
    // one that does not end in time keeps it for good.
    if (m && !managerKept && postsInFlight.load() != 0) {
        m->limitLockWaits(GetMonotonicTime() + LOCK_WAITS_END_MS * 1000);
        for (int i = 0; i < POSTS_LAND_TURNS && postsInFlight.load() != 0; i++)
            utils::Sleep(1);
        if (postsInFlight.load() != 0) {
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "MyrSpace '%s': a post still uses the space's shared memory; it stays "
                                      "attached for it",
                                      name.c_str());
            managerKept = true;
        }
    }
    // A main loop that did not end within its wait still reads the
    // connection's process table.
    const bool onMainThread = tMainLoopOf == this;
    if (m && !managerKept && mainLoopRunning && !onMainThread) {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                  "MyrSpace '%s': its main loop has not ended; the space's shared memory stays "
                                  "attached for it",
                                  name.c_str());
        managerKept = true;
    }
    // A pool thread the space's end went on without may be handing on an
    // input it took with the manager read before it was cleared.
    if (m && !managerKept && !pool->waitHandsOff()) {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                  "MyrSpace '%s': a pool thread still hands on an input; the space's shared "
                                  "memory stays attached for it",
                                  name.c_str());
        managerKept = true;
    }
    if (forCranks)
        pool->handManagerToCranks(managerKept ? nullptr : m);  // none: kept for good
    else if (!managerKept)
        delete m;
    if (m && managerKept)
        KeepForLife(m);
    managerKept = false;
}

bool MyrSpaceInputsEnded(const MyrSpace* space) { return space->phase >= MyrSpace::Phase::ENDING; }

bool MyrSpaceMayLogLate(MyrSpace* space) {
    return !MyrSpaceInputsEnded(space) || space->lateLogLines.fetch_add(1) < LATE_LOG_LINES;
}

void MyrSpace::limitLockWaits(uint64_t ms) {
    if (manager)
        manager->limitLockWaits(GetMonotonicTime() + ms * 1000);
}

void MyrSpace::drainInputs(bool onPoolThread) {
    const bool onMainThread = tMainLoopOf == this;
    // A crank that shuts its own space down takes nothing while it is in
    // this call: its thread and its API's queue are left out.
    uint32_t ownThread = 0;
    MyrAPI* ownAPI = nullptr;
    if (onPoolThread)
        pool->ownCrank(ownThread, ownAPI);
    const uint64_t began = GetMonotonicTime();
    uint64_t lastTaken = began, lastBeat = began;
    uint64_t fewest = UINT64_MAX;
    for (;;) {
        // The process's queues count while the pool runs to hand them on,
        // the APIs' queues while anyone may take from them. An input goes
        // from the process's queue to its API under the queue's take lock:
        // read in that order, none is missed on its way.
        ProcessMemory* pm = manager && slotState == SlotState::OWN ? manager->processMemory : nullptr;
        size_t others = 0;
        {
            utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
            others = threadPool.size() - (onPoolThread && threadPool.count(ownThread) ? 1 : 0);
        }
        uint64_t left = 0;
        if (pm && others > 0 && ownsSlot()) {
            left += pm->getMsgQCount(procID) + pm->getReqQCount(procID);
            left += pool->inputsInHand();
        }
        {
            utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
            for (auto& entry : myrAPIs)
                if (entry.second && entry.second != ownAPI)
                    left += entry.second->getInputQueueSize();
        }
        const uint64_t now = GetMonotonicTime();
        if (left == 0 || now - began >= DRAIN_MS * 1000)
            break;
        if (left < fewest) {
            fewest = left;
            lastTaken = now;
        } else if (now - lastTaken >= DRAIN_STALL_MS * 1000) {
            break;
        }
        // Run on the main thread (the node's stop command), the drain
        // keeps the status fresh as the main loop would.
        if (onMainThread && pm && now - lastBeat >= 100000) {
            lastBeat = now;
            uint64_t ticks = 0;
            utils::GetProcessCPUTicks(ticks);
            if (pm->setClaimedStatus(procID, slotClaim, PROCESS_RUNNING, ticks) == SLOT_LOST) {
                loseSlot();
                break;
            }
        }
        utils::Sleep(2);
    }
}

void MyrSpace::waitForShutdown() {
    // A shutdown run by another thread (the main thread on a shutdown
    // command, a crank) finishes before the regions it uses go away.
    for (int i = 0; i < SHUTDOWN_WAIT_TURNS && shuttingDown(); i++)
        utils::Sleep(10);
}

bool MyrSpace::reset() {
    if (!isMaster)
        LogSystem::SetLogReceiver(nullptr);
    // Pool threads run from start() on, connected or not: they stop and
    // leave before anything they read goes away.
    bool poolRunning = false;
    {
        utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
        poolRunning = pool->hasThreads();
    }
    if (manager || poolRunning || mainLoopRunning) {
        shutdown();
        waitForShutdown();
        waitForMainLoop();
    }
    // A shutdown that had run before returns at once: pool threads that
    // came after it (a thread the host made a pool thread, one started as
    // the shutdown ended) are ended here, as the shutdown ends its own,
    // before anything they read goes.
    {
        utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
        poolRunning = pool->hasThreads();
    }
    if (poolRunning && !shuttingDown()) {
        stop(RUN_FLAG_STOP_MS);
        pool->dropUntaken(pool->end());
    }
    // A crank still in its run here goes on as one left behind.
    pool->leaveRunningCranksBehind();
    if (manager)
        dropManager();
    std::map<std::string, utils::Library*> gone;
    {
        utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
        // After a reset the host starts the pool again itself.
        restartPool = false;
        cranks.clear();
        pool->forgetUnresolved();
        gone.swap(libraries);
    }
    // A crank left behind may still run code of its library, and a pool
    // thread the space's end went on without may be resolving a crank in
    // one it read from the table: then they stay, for good.
    const bool handsOff = pool->waitHandsOff();
    if (!pool->cranksLeftBehind() && handsOff)
        for (auto& entry : gone)
            delete entry.second;
    else
        for (auto& entry : gone)
            KeepForLife(entry.second);
    {
        utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
        pool->deleteAPIs();
    }

    deleteSignals();
    return true;
}

void MyrSpace::deleteSignals() {
    // The signal waits under way (a space that never shut down still has
    // its waits) are woken and fail, and the stores under way are waited
    // for, before their entries go; a use that comes meanwhile leaves at
    // once.
    signalsClosing = true;
    finishedShuttingDown = true;
    // Once no use is counted, every use that comes sees the flag (a use
    // that looks and leaves is counted for that moment only).
    const uint64_t until = GetMonotonicTime() + SIGNAL_USES_END_MS * 1000;
    bool inUse = true;
    for (;;) {
        {
            utils::MutexHold signals(signalsMutex, utils::MutexHold::UNTIMED);
            for (auto& entry : signalList)
                entry.second->event.signal();
        }
        inUse = signalUses.load() != 0;
        if (!inUse || GetMonotonicTime() >= until)
            break;
        utils::Sleep(1);
    }
    {
        utils::MutexHold signals(signalsMutex, utils::MutexHold::UNTIMED);
        // One still in use is kept, for good, rather than freed under it.
        if (inUse) {
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "MyrSpace '%s': a signal wait is still under way; the space's signal "
                                      "entries are kept for it",
                                      name.c_str());
            for (auto& entry : signalList)
                KeepForLife(entry.second);
        } else
            for (auto& entry : signalList) {
                delete entry.second->lastSignalMsg;
                delete entry.second;
            }
        signalList.clear();
    }
    // The waits of a space that has not shut down go on afterwards.
    if (phase < Phase::DRAINING)
        finishedShuttingDown = false;
    signalsClosing = false;
}

void MyrSpace::waitForMainLoop() {
    // The main thread reads the process table until its loop ends (within
    // one 100 ms queue wait); the regions stay until then.
    uint32_t self = 0;
    bool onMainThread = ThreadManager::GetLocalThreadID(self) && self == threadID;
    for (int i = 0; i < MAIN_LOOP_END_TURNS && mainLoopRunning && !onMainThread; i++)
        utils::Sleep(10);
}

bool MyrSpace::hasShutdown() { return phase >= Phase::DRAINING; }

uint16_t MyrSpace::getID() { return procID; }

uint32_t MyrSpace::getComponentID(const char* compName) {
    uint32_t id = 0;
    if (!compName || !manager || !manager->componentMemory)
        return 0;
    if (manager->componentMemory->getComponentID(compName, id))
        return id;
    // A message given the 0 is routed by its type rather than to the one
    // component its program meant: a misspelt name would pass unnoticed.
    if (!*compName)
        return 0;
    std::string key = compName;
    for (char& c : key)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    bool first;
    {
        std::lock_guard<std::mutex> hold(unknownComponentsLock);
        first = unknownComponentsLogged.emplace(key, true).second;
    }
    if (first)
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 1,
                                  "MyrSpace '%s': the node knows no component named '%s' (yet): "
                                  "getComponentID gives 0, and a message whose receiver is 0 is "
                                  "routed by its type, not to one component",
                                  name.c_str(), compName);
    return 0;
}

bool MyrSpace::logEntry(LogEntry* entry) {
    if (!entry)
        return false;
    // (Counted while it is used: a reset may let go of it meanwhile.)
    ManagerInUse inUse(postsInFlight);
    MemoryManager* const mm = attachedManager();
    if (!mm || !mm->processMemory) {
        free(entry);
        return false;
    }
    // A line logged while this thread is already sending one (the queue
    // itself reporting a failure) is dropped rather than sent in a loop.
    static thread_local bool sending = false;
    if (sending) {
        free(entry);
        return false;
    }
    sending = true;
    DataMessage msg(CTRL_LOGPRINT, procID);
    msg.setData(CTRLKEY_LOGENTRY, reinterpret_cast<const char*>(entry), entry->size);
    mm->processMemory->addToCmdQ(0, &msg);
    sending = false;
    free(entry);
    return true;
}

bool MyrSpace::startContinuousComponent(uint32_t compID) {
    {
        utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
        if (continuousComponentThreads.count(compID))
            return false;
        continuousComponentThreads[threadID] = 0;
    }
    uint32_t tid = 0;
    continuousRunning++;
    if (!ThreadManager::CreateKitThread(ContinuousThread, this, tid)) {
        continuousRunning--;
        return false;
    }
    utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
    continuousComponentThreads[tid] = compID;
    return true;
}

bool MyrSpace::runContinuousComponent() {
    uint32_t self = 0;
    ThreadManager::GetLocalThreadID(self);
    for (int i = 0; i < 11; i++) {
        uint32_t comp = 0;
        {
            utils::MutexHold held(threadPoolMutex, utils::MutexHold::UNTIMED);
            auto it = continuousComponentThreads.find(self);
            comp = it == continuousComponentThreads.end() ? 0 : it->second;
        }
        if (comp)
            return true;
        if (i < 10)
            utils::Sleep(50);
    }
    return false;
}

namespace {
void* ExitValue(bool ok) { return reinterpret_cast<void*>(static_cast<uintptr_t>(ok ? 0 : 1)); }
}  // namespace

void* MyrSpaceRun(void* space) {
    const bool ok = space && static_cast<MyrSpace*>(space)->run();
    LeaveThreadRegistry();
    return ExitValue(ok);
}

void* MyrSpace::mainLoopEntry(void* start) {
    const MainLoopStart loop = *static_cast<MainLoopStart*>(start);
    delete static_cast<MainLoopStart*>(start);
    const bool ok = loop.space->runConnection(loop.claim);
    LeaveThreadRegistry();
    return ExitValue(ok);
}

void* MyrSpacePoolRun(void* space) {
    return ExitValue(space && static_cast<MyrSpace*>(space)->threadPoolDispatch());
}

void* MyrSpaceContinuousRun(void* space) {
    return ExitValue(space && static_cast<MyrSpace*>(space)->runContinuousComponent());
}

// The thread of startContinuousComponent: its last touch of the space is
// the count that lets the destructor go on. Its lookup is short (half a
// second at most) and is not cancelled midway: the thread registry's
// shutdown waits for it to end instead, so that the count is always given
// back.
void* MyrSpace::ContinuousThread(void* arg) {
    int cancelState = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    MyrSpace* space = static_cast<MyrSpace*>(arg);
    const bool ok = space->runContinuousComponent();
    LeaveThreadRegistry();
    space->continuousRunning--;
    return ExitValue(ok);
}

}  // namespace tevaku
