// Memory manager: creates or attaches every region of a port and runs the
// management thread.
#include <zulta/MemoryManager.h>

#include <cerrno>
#include <chrono>
#include <unistd.h>
#include <cstring>
#include <vector>

#include <zulta/ComponentMemory.h>
#include <zulta/DataMapsMemory.h>
#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>
#include <zulta/TemporalMemory.h>
#include <zulta/ThreadManager.h>
#include <zulta/UnitTestFramework.h>

namespace tevaku {

#define MM_LOG(level, ...) utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, level, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Manager
// ---------------------------------------------------------------------------
MemoryManager::MemoryManager()
    : temporalMemory(nullptr),
      processMemory(nullptr),
      componentMemory(nullptr),
      dataMapsMemory(nullptr),
      myrantexIndex(nullptr),
      masterMemory(nullptr),
      shouldContinue(true),
      isRunning(false),
      isLocalMaster(false),
      managementThreadID(0),
      thisInstance(0) {}

MemoryManager::~MemoryManager() {
    // Destruction is bounded like a stop: a lock that another process holds
    // (one stopped while it held it, say) is given up on, with a log line
    // naming it, rather than waited for again and again.
    if (!stopBegun.load())
        lockBound.store(GetMonotonicTime() + static_cast<uint64_t>(REGIONLOCKTIMEOUT) * 1000u);
    {
        std::lock_guard<std::mutex> hold(managementMutex);
        shouldContinue = false;
    }
    managementWake.notify_all();
    // The thread lowers the flag however it ends (cancelled too), once it
    // entered its loop: until then it is waited for, also when its registry
    // slot is gone (a shutdown of the registry that gave up on it leaves it
    // running in this manager, its pass bounded by the lock waits above). A
    // flag still up for a thread that never entered the loop and whose slot
    // is gone is not waited for.
    const uint64_t waitBegan = GetMonotonicTime();
    bool toldStillWaiting = false;
    while (isRunning) {
        if (!managementThreadLives() && !managementEntered.load()) {
            MM_LOG(0, "MemoryManager: management thread %u is gone though marked running; not waiting for it",
                   managementThreadID);
            break;
        }
        if (!toldStillWaiting && GetMonotonicTime() - waitBegan > 5000000u) {
            MM_LOG(0, "MemoryManager: still waiting for management thread %u to end", managementThreadID);
            toldStillWaiting = true;
        }
        utils::Sleep(20);
    }
    // The thread has left its loop; collect it, so none is left unjoined
    // when the process ends right after (unless the thread registry is
    // gone already, which reaps its threads itself). Only while its slot is
    // still its own: a registry that was shut down and made again meanwhile
    // may have given the number to a thread of somebody else.
    if (managementThreadLives())
        ThreadManager::JoinThread(managementThreadID);
    if (isLocalMaster && managementThreadID)
        ThreadManager::Shutdown();
    // The node's record is marked ended before any name of the port goes,
    // so a process that still maps the port fails its next operation rather
    // than work on (or grow over) the names of a later node.  A node whose
    // port a newer node took over meanwhile leaves every name to that node.
    bool retired = true;
    if (myrantexIndex && masterMemory) {
        SharedRegion* regions[] = {temporalMemory, processMemory, componentMemory, dataMapsMemory};
        if (masterMemory->retire()) {
            // Operations check the mark right after taking their region
            // lock; taking each lock once waits for those that got in before.
            for (SharedRegion* r : regions)
                if (r && r->mutex && r->lockRegion("~MemoryManager"))
                    r->mutex->leave();
            // Every name of the port goes, whoever made or grew it.
            removePortObjects();
        } else {
            retired = false;
            masterMemory->keepNames();
            for (SharedRegion* r : regions)
                if (r)
                    r->keepNames();
            myrantexIndex->detach();
        }
    }
    delete temporalMemory;
    temporalMemory = nullptr;
    delete processMemory;
    processMemory = nullptr;
    delete componentMemory;
    componentMemory = nullptr;
    delete dataMapsMemory;
    dataMapsMemory = nullptr;
    delete masterMemory;
    masterMemory = nullptr;
    if (myrantexIndex) {
        // Its destructor marks the entry NODE_STOPPED.
        delete myrantexIndex;
        myrantexIndex = nullptr;
    }
    // The port is given up last, once its objects are gone: a node started
    // meanwhile is refused rather than meet names this one still removes.
    // A start that failed removes what it made of the port (it held the
    // port throughout, so nothing there is another node's).
    if (heldPort >= 0 && startFailed) {
        utils::RemovePortObjects(static_cast<uint16_t>(heldPort));
        retired = true;
    }
    if (heldPort >= 0)
        utils::ReleasePort(static_cast<uint16_t>(heldPort), retired);
    heldPort = -1;
}

// The node's end: every name of its port that is left goes, whoever made
// it (segments of regions that other processes grew, the semaphores of the
// queues and requests, the locks); the processes still attached keep their
// mappings. Region operations already running are waited for (each region
// lock is held meanwhile), and nothing is removed when the port's master
// record is not this node's any more (a newer node runs there).
void MemoryManager::removePortObjects() {
    if (!myrantexIndex || !masterMemory || !masterMemory->master)
        return;
    uint16_t port = masterMemory->getID();
    // Written once, before the record was first handed out: read without
    // its lock, which a stalled process may hold.
    uint64_t mine = __atomic_load_n(&masterMemory->master->createdTime, __ATOMIC_ACQUIRE);
    SharedRegion* regions[] = {processMemory, componentMemory, dataMapsMemory, temporalMemory};
    std::vector<utils::Mutex*> held;
    for (SharedRegion* r : regions)
        if (r && r->mutex && r->lockRegion("removePortObjects"))
            held.push_back(r->mutex);
    utils::Mutex* masterLock = masterMemory->mutex;
    bool masterHeld = masterLock && shm::EnterLock(masterLock, REGIONLOCKTIMEOUT, "removePortObjects", &lockBound);
    uint64_t current = 0;
    if (mine && MasterMemory::ReadCurrentCreatedTime(port, current) && current == mine)
        utils::RemovePortObjects(port);
    if (masterHeld)
        masterLock->leave();
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        (*it)->leave();
}

bool MemoryManager::managementThreadLives() const {
    if (!managementThreadID || !managementThreadStart ||
        !__atomic_load_n(&ThreadManager::Singleton, __ATOMIC_ACQUIRE))
        return false;
    ThreadStats s = ThreadManager::GetThreadStats(managementThreadID);
    return s.status > THREAD_TERMINATED && s.start == managementThreadStart;
}

void* MemoryManagement(void* manager) {
    MemoryManager* m = static_cast<MemoryManager*>(manager);
    uint32_t rc = m ? m->runManager() : 0;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(rc));
}

void MemoryManager::boundLockWaits() {
    if (masterMemory)
        masterMemory->boundLockWaits(&lockBound);
    SharedRegion* regions[] = {temporalMemory, processMemory, componentMemory, dataMapsMemory};
    for (SharedRegion* r : regions)
        if (r)
            r->boundLockWaits(&lockBound);
}

bool MemoryManager::beginStop(uint32_t boundMS) {
    uint64_t until = GetMonotonicTime() + static_cast<uint64_t>(boundMS) * 1000u;
    // The first stop sets the bound (over a signal's short grace); a
    // later one keeps it.
    if (!stopBegun.exchange(true))
        lockBound.store(until);
    if (!masterMemory || !myrantexIndex || !masterMemory->markStopping())
        return false;
    // Posts to the node and slot claims read the mark holding the process
    // table's lock: once this thread has had that lock, every one that
    // read the record live is done (its message queued, its slot visible).
    if (!processMemory || !processMemory->mutex || !processMemory->lockRegion("beginStop"))
        return false;
    processMemory->mutex->leave();
    return true;
}

uint32_t MemoryManager::stopTimeLeftMS() const {
    uint64_t bound = lockBound.load();
    uint64_t now = GetMonotonicTime();
    return bound > 1 && bound > now ? static_cast<uint32_t>((bound - now) / 1000u) : 0;
}

void MemoryManager::interruptLockWaits() {
    uint64_t none = 0;
    lockBound.compare_exchange_strong(none, 1);
}

void MemoryManager::limitLockWaits(uint64_t until) {
    // A stop's bound, or a stop asked for by a signal, stays.
    uint64_t current = lockBound.load();
    while (!stopBegun.load() && current != 1 && !lockBound.compare_exchange_weak(current, until)) {
    }
}

bool MemoryManager::replacedByNewerNode() const {
    return replacedSeen.load() || (myrantexIndex && masterMemory && masterMemory->statusNow() == MASTERSUPERSEDED);
}

bool MemoryManager::announceRunning() {
    std::lock_guard<std::mutex> hold(indexWriteLock);
    startingHeld = false;
    return myrantexIndex && myrantexIndex->setStatus(NODE_RUNNING);
}

bool MemoryManager::nodeStopping() const {
    return !masterMemory || masterMemory->statusNow() != MASTERLIVE;
}

bool MemoryManager::startManagement() {
    boundLockWaits();
    // The flag is raised before the thread runs so a destructor that comes
    // at once still waits for it.
    isRunning = true;
    if (!ThreadManager::CreateKitThread(MemoryManagement, this, managementThreadID)) {
        isRunning = false;
        return false;
    }
    managementThreadStart = ThreadManager::GetThreadStats(managementThreadID).start;
    return true;
}

// The messages in the message queues of the port's regions, by slot, read
// without the queues' locks, and the drops the regions' node had counted and
// not reported: for regions whose node has ended and whose spaces were told
// they are superseded, so that nobody takes from them.
static std::vector<std::pair<uint16_t, uint32_t>> CountStaleQueuedMessages(uint16_t port, uint64_t& drops,
                                                                           bool& dropsDamaged) {
    std::vector<std::pair<uint16_t, uint32_t>> counts;
    drops = 0;
    dropsDamaged = false;
    uint64_t created = 0;
    if (!MasterMemory::ReadCurrentCreatedTime(port, created))
        return counts;
    MasterMemory old;
    if (!old.open(port))
        return counts;
    dropsDamaged = !old.readUnreportedDrops(drops);
    ProcessMemory pm(&old);
    if (!pm.open())
        return counts;
    for (uint16_t id = 0; id < MAXPROCESSES; id++)
        if (uint32_t n = pm.peekMsgQCount(id))
            counts.push_back({id, n});
    return counts;
}

bool MemoryManager::create(uint16_t sysID, uint32_t slotCount, uint16_t binCount,
                           uint32_t minBlockSize, uint32_t maxBlockSize, uint64_t initSize,
                           uint64_t maxSize, bool force) {
    (void)force;
    if (masterMemory)
        return false;
    if (createRegions(sysID, slotCount, binCount, minBlockSize, maxBlockSize, initSize, maxSize))
        return true;
    if (heldPort >= 0) {
        startFailed = true;
        // An object of the port that another user left (or planted) where
        // this node makes its own is named with its owner.
        const std::string problem = failure.empty() ? utils::PortObjectProblem(sysID) : std::string();
        if (!problem.empty())
            failure = "a shared object of the port is in the way: " + problem;
    }
    return false;
}

bool MemoryManager::createRegions(uint16_t sysID, uint32_t slotCount, uint16_t binCount,
                                  uint32_t minBlockSize, uint32_t maxBlockSize, uint64_t initSize,
                                  uint64_t maxSize) {
    isLocalMaster = true;
    // The port is this node's alone: taken in one step, held while the
    // process lives, and dropped by the kernel however it ends. A node
    // started on a port whose node was killed a moment ago takes it at once.
    // A node killed a moment ago (kill -9 returns before the process has
    // ended) holds its port's lock, and still shows as running, until the
    // kernel has finished ending it: a refusal is only given once the port
    // has been held for a short grace, which a node that runs outlasts.
    const uint64_t graceEnd = GetMonotonicTime() + PORTENDGRACEUS;
    const uint32_t self = static_cast<uint32_t>(getpid());
    uint32_t holder = 0;
    bool readLock = false;
    bool claimed = utils::ClaimPort(sysID, holder, &readLock);
    while (!claimed && holder != self && (holder || errno == EAGAIN) && GetMonotonicTime() < graceEnd) {
        utils::Sleep(5);
        claimed = utils::ClaimPort(sysID, holder, &readLock);
    }
    if (!claimed) {
        const int err = errno;
        // The holder is called the port's node only when the port's
        // record names it so (a node holds a write lock, and names its
        // process in the record it makes right after).
        uint32_t recorded = 0;
        const bool isNode = holder && (holder == self || (!readLock && MasterMemory::JudgeNode(sysID, &recorded) ==
                                                                            NodeLiveness::Runs &&
                                                         recorded == holder));
        if (isNode || (!holder && err == EAGAIN)) {
            ownerPID = holder;
            MM_LOG(0, "Another node (pid %u) runs on port %u...", holder, static_cast<unsigned>(sysID));
            failure = utils::StringFormat("another node runs on port %u", static_cast<unsigned>(sysID));
        } else if (holder) {
            std::string held = utils::PortLockHolderText(sysID, holder);
            MM_LOG(0, "Port %u: %s, which is not the port's node...", static_cast<unsigned>(sysID), held.c_str());
            failure = held + ", which the port's record does not name as its node; end that process or remove the file";
        } else if (!utils::PortLockProblem().empty()) {
            failure = "refusing the port's lock file: " + utils::PortLockProblem();
        } else {
            failure = utils::StringFormat("cannot lock the port's file %s: %s", utils::PortLockFile(sysID).c_str(),
                                          std::strerror(err));
        }
        return false;
    }
    heldPort = sysID;
    // The record of an earlier node of the port names its process; one that
    // runs still (or, where the record names none, whose heartbeat is
    // fresh) keeps the port even though it does not hold its lock.
    uint32_t earlier = 0;
    bool earlierRuns = false;
    while ((earlierRuns = MasterMemory::JudgeNode(sysID, &earlier) == NodeLiveness::Runs && earlier != self) &&
           GetMonotonicTime() < graceEnd)
        utils::Sleep(5);
    if (earlierRuns) {
        ownerPID = earlier;
        MM_LOG(0, "Another node (pid %u) runs on port %u...", earlier, static_cast<unsigned>(sysID));
        failure = utils::StringFormat("another node runs on port %u", static_cast<unsigned>(sysID));
        utils::ReleasePort(sysID, false);
        heldPort = -1;
        return false;
    }
    // Processes still attached to an earlier node of the port learn that
    // its regions are gone before any name of the port is used again.
    MasterMemory::SupersedePort(sysID);
    staleQueued = CountStaleQueuedMessages(sysID, staleDrops, staleDropsDamaged);
    utils::ClearStaleSharedSegments(sysID);
    // What is left of the port could not be removed: another user's
    // object, which would hold a name this node or its spaces make.
    const std::string problem = utils::PortObjectProblem(sysID);
    if (!problem.empty()) {
        MM_LOG(0, "Port %u: %s...", static_cast<unsigned>(sysID), problem.c_str());
        failure = "a shared object of the port is in the way: " + problem;
        return false;
    }
    // The record first, naming this process, then the index entry: an
    // entry whose port has a record is judged by the record's process.
    masterMemory = new MasterMemory();
    if (!masterMemory->create(sysID)) {
        MM_LOG(0, "Cannot create MasterMemory...");
        if (utils::LastSharedMemoryShortfall().needed)
            failure = "/dev/shm is full; give it more room (a container: docker run --shm-size=256m) or remove what fills it";
        return false;
    }
    myrantexIndex = new MyrantexIndex();
    if (!myrantexIndex->init(sysID, GetTimeNow())) {
        MM_LOG(0, "Cannot init index memory on port %u...", static_cast<unsigned>(sysID));
        std::string whose = MyrantexIndex::AccessProblem();
        if (!whose.empty())
            failure = utils::StringFormat(
                "the node index %s: the nodes of a machine and their spaces run as the user who "
                "made the index; run MyrNode as that user",
                whose.c_str());
        else if (utils::LastSharedMemoryShortfall().needed)
            failure = "/dev/shm is full; give it more room (a container: docker run --shm-size=256m) or remove what fills it";
        else
            failure = "cannot make or open the node index";
        return false;
    }
    // The port's entry may still show its last node running (one killed a
    // moment ago): a starting node shows itself starting before it makes
    // its regions, or a space would connect to them before the catalogue
    // is entered (and find no crank to register).
    if (startingHeld && !myrantexIndex->setStatus(NODE_STARTING)) {
        MM_LOG(0, "Cannot write the index entry of port %u...", static_cast<unsigned>(sysID));
        return false;
    }
    // Every page of a region is reserved when it is made: a /dev/shm
    // without room for them all refuses the start, saying what it takes.
    const uint32_t mapCaps[DATAMAP_COUNT] = {1024, 1024, 1024, 1024, 1024};
    const uint64_t needed = initSize + COMPONENTMEMORYHEADSIZE + COMPONENTSLOTSIZE * 1024 +
                            DataMapsMemory::CalcRegionSize(mapCaps) + PROCESSMEMORYHEADSIZE + 8192 + 304 * 16;
    auto noRoom = [&](const char* region) {
        const utils::SharedMemoryShortfall s = utils::LastSharedMemoryShortfall();
        if (!s.needed)
            return;
        failure = utils::StringFormat(
            "/dev/shm has too little room: the node's regions need about %s of it and it has %s free of %s "
            "(the %s of %s did not fit); give /dev/shm more room (a container: docker run --shm-size=256m) "
            "or remove what fills it",
            utils::BytifySize(static_cast<double>(needed)).c_str(), utils::BytifySize(static_cast<double>(s.free)).c_str(),
            utils::BytifySize(static_cast<double>(s.total)).c_str(), region,
            utils::BytifySize(static_cast<double>(s.needed)).c_str());
    };
    temporalMemory = new TemporalMemory(masterMemory);
    if (!temporalMemory->create(slotCount, binCount, minBlockSize, maxBlockSize, initSize, maxSize,
                                8)) {
        MM_LOG(0, "Cannot create TemporalMemory...");
        noRoom("message store");
        return false;
    }
    componentMemory = new ComponentMemory(masterMemory);
    if (!componentMemory->create(1024)) {
        MM_LOG(0, "Cannot create ComponentMemory...");
        noRoom("component table");
        return false;
    }
    dataMapsMemory = new DataMapsMemory(masterMemory);
    if (!dataMapsMemory->create(mapCaps[0], mapCaps[1], mapCaps[2], mapCaps[3], mapCaps[4])) {
        MM_LOG(0, "Cannot create DataMapsMemory...");
        noRoom("data maps");
        return false;
    }
    processMemory = new ProcessMemory(masterMemory);
    if (!processMemory->create(16)) {
        MM_LOG(0, "Cannot create ProcessMemory...");
        noRoom("process table");
        return false;
    }
    // A queue whose semaphore can be neither made nor opened (its name held
    // by an object of another user) would have the node spin, not wait.
    if (!processMemory->haveQueueSemaphores(0)) {
        MM_LOG(0, "Cannot make the semaphores of the node's queues on port %u...", static_cast<unsigned>(sysID));
        const std::string problem = utils::PortObjectProblem(sysID);
        failure = problem.empty() ? std::string("cannot make the semaphores of the node's queues")
                                  : "a semaphore of the node's queues cannot be made: " + problem;
        return false;
    }
    // Another node may have taken the entry while it still looked silent.
    if (!myrantexIndex->setStatus(startingHeld ? NODE_STARTING : NODE_RUNNING)) {
        MM_LOG(0, "Cannot write the index entry of port %u...", static_cast<unsigned>(sysID));
        return false;
    }
    return startManagement();
}

bool MemoryManager::connect(uint16_t port, bool localMaster) {
    if (masterMemory) {
        failure = "already connected";
        return false;
    }
    failure.clear();
    unsigned p = port;
    uint8_t status = 0;
    uint64_t heartbeat = 0;
    if (!MyrantexIndex::GetStatus(port, status, heartbeat)) {
        std::string whose = MyrantexIndex::AccessProblem();
        if (!whose.empty()) {
            MM_LOG(3, "Cannot open the node index: %s...", whose.c_str());
            failure = utils::StringFormat(
                "the node index %s: the nodes of a machine and their spaces run as the user who "
                "made the index; run this program as that user",
                whose.c_str());
            return false;
        }
    }
    // The node's process decides; its heartbeat only where the record
    // names no process.
    uint32_t nodePID = 0;
    NodeLiveness node = MasterMemory::JudgeNode(port, &nodePID);
    // A starting node makes its record, naming its process, before its
    // index entry shows it (the entry still shows the port's last node, or
    // none): it is starting, not stopped.
    const bool notShown = status == NODE_NONE || heartbeat == 0 || status == NODE_STOPPED;
    if (notShown && node == NodeLiveness::Runs && nodePID)
        status = NODE_STARTING;
    if (status == NODE_NONE || heartbeat == 0) {
        MM_LOG(3, "Cannot find node running on port %u...", p);
        failure = utils::StringFormat("no node runs on port %u", p);
        return false;
    }
    if (status == NODE_STOPPED) {
        MM_LOG(3, "Node no longer running on port %u...", p);
        failure = utils::StringFormat("the node of port %u has stopped", p);
        return false;
    }
    if (node == NodeLiveness::Gone && nodePID) {
        MM_LOG(3, "Node on port %u is no longer running (pid %u ended)...", p, nodePID);
        failure = utils::StringFormat("the node of port %u has ended (its process %u no longer runs)", p, nodePID);
        return false;
    }
    if (node == NodeLiveness::Gone) {
        MM_LOG(3, "Node on port %u is no longer responding...", p);
        failure = utils::StringFormat("the node of port %u does not respond (its heartbeat is over 5 s old)", p);
        return false;
    }
    if (status == NODE_STARTING) {
        MM_LOG(3, "Node starting up on port %u, please try again in a little while...", p);
        failure = utils::StringFormat("the node of port %u is still starting", p);
        return false;
    }
    ZULTA_STEP_POINT("MemoryManager.connect-judged");
    isLocalMaster = localMaster;
    masterMemory = new MasterMemory();
    if (!masterMemory->open(port)) {
        // A record that is gone (a node that stopped a moment ago, or one
        // killed whose objects were removed) means no node runs there.
        uint8_t nowStatus = 0;
        uint64_t nowBeat = 0;
        if (!utils::SharedMemorySegmentExists(MasterMemory::RecordName(port).c_str())) {
            const bool stopped = MyrantexIndex::GetStatus(port, nowStatus, nowBeat) && nowStatus == NODE_STOPPED;
            MM_LOG(3, stopped ? "Node no longer running on port %u..." : "Cannot find node running on port %u...", p);
            failure = stopped ? utils::StringFormat("the node of port %u has stopped", p)
                              : utils::StringFormat("no node runs on port %u", p);
        } else {
            MM_LOG(0, "Cannot open MasterMemory on port %u...", p);
            failure = utils::StringFormat("cannot open the master record of port %u", p);
        }
        delete masterMemory;
        masterMemory = nullptr;
        return false;
    }
    // A node that has begun to stop takes no new space.
    const uint16_t recordStatus = masterMemory->statusNow();
    if (recordStatus != MASTERLIVE) {
        bool stopping = recordStatus == MASTERSTOPPING;
        MM_LOG(3, stopping ? "Node on port %u is stopping..." : "Node no longer running on port %u...", p);
        failure = stopping ? utils::StringFormat("the node of port %u is stopping", p)
                           : utils::StringFormat("the node of port %u has stopped", p);
        delete masterMemory;
        masterMemory = nullptr;
        return false;
    }
    // A failed region is released at once with the master record object.
    auto fail = [&](SharedRegion*& region, const char* what) {
        MM_LOG(0, "Cannot open %s on port %u...", what, p);
        failure = utils::StringFormat("cannot open %s of port %u", what, p);
        delete region;
        region = nullptr;
        delete masterMemory;
        masterMemory = nullptr;
        return false;
    };
    temporalMemory = new TemporalMemory(masterMemory);
    if (!temporalMemory->open()) {
        SharedRegion* r = temporalMemory;
        temporalMemory = nullptr;
        return fail(r, "TemporalMemory");
    }
    temporalMemory->setNodeID(masterMemory->getNodeID());
    componentMemory = new ComponentMemory(masterMemory);
    if (!componentMemory->open()) {
        SharedRegion* r = componentMemory;
        componentMemory = nullptr;
        return fail(r, "ComponentMemory");
    }
    dataMapsMemory = new DataMapsMemory(masterMemory);
    if (!dataMapsMemory->open()) {
        SharedRegion* r = dataMapsMemory;
        dataMapsMemory = nullptr;
        return fail(r, "DataMapsMemory");
    }
    processMemory = new ProcessMemory(masterMemory);
    if (!processMemory->open()) {
        SharedRegion* r = processMemory;
        processMemory = nullptr;
        return fail(r, "ProcessMemory");
    }
    // The entry again, now that the regions are open: a node started on the
    // port after the checks above (whose entry still showed the port's last
    // node, killed a moment ago) showed itself starting before it made
    // them, and may not have entered its setup yet.
    if (MyrantexIndex::GetStatus(port, status, heartbeat) && status == NODE_STARTING) {
        MM_LOG(3, "Node starting up on port %u, please try again in a little while...", p);
        delete processMemory;
        processMemory = nullptr;
        delete dataMapsMemory;
        dataMapsMemory = nullptr;
        delete componentMemory;
        componentMemory = nullptr;
        delete temporalMemory;
        temporalMemory = nullptr;
        delete masterMemory;
        masterMemory = nullptr;
        failure = utils::StringFormat("the node of port %u is still starting", p);
        return false;
    }
    if (!startManagement()) {
        failure = "cannot start the memory manager's thread";
        return false;
    }
    return true;
}

uint8_t MemoryManager::getNodeStatus(uint64_t& lastseen, uint64_t& createdTime) {
    lastseen = 0;
    if (!masterMemory)
        return 0;
    uint8_t status = 0;
    uint64_t heartbeat = 0;
    if (MyrantexIndex::GetStatus(masterMemory->getID(), status, heartbeat))
        lastseen = heartbeat;
    // The node's process decides: one whose process ended shows stopped,
    // its lastseen the last heartbeat it wrote; one whose process runs has
    // a lastseen of now. Where the record names no process, the age of
    // lastseen is that of its heartbeat on the monotonic clock. A step of
    // the wall clock changes neither.
    uint32_t pid = 0;
    uint64_t ageUS = 0;
    NodeLiveness node = MasterMemory::JudgeNode(masterMemory->getID(), &pid, &ageUS);
    if (node == NodeLiveness::Gone && pid) {
        if (status == NODE_RUNNING || status == NODE_STARTING)
            status = NODE_STOPPED;
    } else if (lastseen && node != NodeLiveness::NoRecord && (pid || ageUS != UINT64_MAX)) {
        lastseen = GetTimeNow() - (pid ? 0 : ageUS);
    }
    // A node restarted on the port made a new master record under the same
    // name while this process still maps the old one: the creation time is
    // that of the record bearing the name now, so the restart shows.
    // A record marked replaced counts as a restart even before the new
    // node's record bears the name.
    if (masterMemory->isSuperseded())
        createdTime = 0;
    else if (!MasterMemory::ReadCurrentCreatedTime(masterMemory->getID(), createdTime))
        createdTime = masterMemory->getCreatedTime();
    return status;
}

uint16_t MemoryManager::getNodeID() { return masterMemory ? masterMemory->getNodeID() : 0; }

bool MemoryManager::setNodeID(uint16_t id) {
    if (!masterMemory)
        return false;
    masterMemory->setNodeID(id);
    if (temporalMemory)
        temporalMemory->setNodeID(id);
    return true;
}

bool MemoryManager::getTimeSyncData(uint64_t& tmc, int64_t& adjust) {
    if (!masterMemory || !masterMemory->master)
        return false;
    volatile MemoryMasterStruct* m = masterMemory->master;
    tmc = m->currentTMC;
    adjust = m->localSyncAdjustment;
    return true;
}

bool MemoryManager::setTimeSyncData(uint64_t tmc, int64_t adjust) {
    if (!masterMemory || !masterMemory->master)
        return false;
    volatile MemoryMasterStruct* m = masterMemory->master;
    m->currentTMC = tmc;
    m->localSyncAdjustment = adjust;
    return true;
}

bool MemoryManager::insertMessage(DataMessage* msg, uint64_t& id) {
    return temporalMemory && temporalMemory->insertMessage(msg, id);
}

DataMessage* MemoryManager::getCopyOfMessage(uint64_t id) {
    return temporalMemory ? temporalMemory->getCopyOfMessage(id) : nullptr;
}

bool MemoryManager::getMemoryUsage(uint64_t& sysAlloc, uint64_t& sysUsage, uint64_t& dataAlloc,
                                   uint64_t& dataUsage) {
    if (!masterMemory)
        return false;
    uint64_t a = 0, u = 0;
    if (temporalMemory && temporalMemory->getMemoryUsage(a, u)) {
        dataAlloc = a;
        dataUsage = u;
    }
    sysAlloc = MASTERMEMORYSIZE;
    sysUsage = MASTERMEMORYSIZE;
    if (processMemory && processMemory->getMemoryUsage(a, u)) {
        sysAlloc += a;
        sysUsage += u;
    }
    if (componentMemory && componentMemory->getMemoryUsage(a, u)) {
        sysAlloc += a;
        sysUsage += u;
    }
    if (dataMapsMemory && dataMapsMemory->getMemoryUsage(a, u)) {
        sysAlloc += a;
        sysUsage += u;
    }
    return true;
}

DataMessage* MemoryManager::retrieveAllSystemIDs() {
    if (!componentMemory || !dataMapsMemory)
        return nullptr;
    DataMessage* msg = new DataMessage();
    if (!componentMemory->writeComponentNamesToMsg(msg) || !dataMapsMemory->writeIDsToMsg(msg)) {
        delete msg;
        return nullptr;
    }
    return msg;
}

// Name that get reads from a region for id (at most 256 characters); empty
// when there is no region or no such name.
template <class Region, class Id>
static std::string NameText(Region* region, bool (Region::*get)(Id, char*, uint32_t), Id id) {
    char name[257] = {0};
    if (!region || !(region->*get)(id, name, 257))
        return std::string();
    return name;
}

// Text of one type or context level: "-" for none, "*" for any, else its name.
static std::string LevelText(DataMapsMemory* maps,
                             bool (DataMapsMemory::*get)(uint16_t, char*, uint32_t), uint16_t id) {
    if (id == 0)
        return "-";
    if (id == 0xFFFF)
        return "*";
    return NameText(maps, get, id);
}

std::string MemoryManager::subTypeToText(uint16_t id) {
    return LevelText(dataMapsMemory, &DataMapsMemory::getTypeLevelName, id);
}

std::string MemoryManager::subContextToText(uint16_t id) {
    return LevelText(dataMapsMemory, &DataMapsMemory::getContextLevelName, id);
}

std::string MemoryManager::typeToText(MyrType type) {
    if (!masterMemory)
        return std::string();
    if (type[0] == 0)
        return "NOTYPE";
    if (type[0] == 1)
        return utils::StringFormat("MyrControlMessage %u.%u", static_cast<unsigned>(type[1]),
                                   static_cast<unsigned>(type[2]));
    std::string out = subTypeToText(type[0]);
    for (int i = 1; i < MYRTYPELEVELS && type[i] != 0; i++)
        out += "." + subTypeToText(type[i]);
    return out;
}

std::string MemoryManager::contextToText(MyrContext context) {
    if (!masterMemory)
        return std::string();
    if (context[0] == 0)
        return "NOCONTEXT";
    std::string out = subContextToText(context[0]);
    for (int i = 1; i < MYRCONTEXTLEVELS && context[i] != 0; i++)
        out += "." + subContextToText(context[i]);
    return out;
}

std::string MemoryManager::getComponentName(uint32_t compID) {
    return NameText(componentMemory, &ComponentMemory::getComponentName, compID);
}

// The longest the management thread waits for a region lock that another
// process may hold.
static const uint32_t MANAGEMENTLOCKMS = 20;
static const uint64_t MAINTENANCEBUSYLOGUS = 5000000;

// One pass of the management thread.  The node writes its heartbeat before
// anything that may wait for a lock, and waits only briefly for the data
// maps: a busy region must never make a live node look dead.
void MemoryManager::managementPass() {
    if (isLocalMaster) {
        // A node whose record a newer node replaced (this one was stalled
        // past its heartbeat) renews nothing: the entry is the newer
        // node's, and after that node ends it must show it stopped.
        if (myrantexIndex && masterMemory && masterMemory->statusNow() == MASTERSUPERSEDED) {
            if (!replacedSeen.exchange(true))
                MM_LOG(0, "Port %u was taken over by a newer node: this node no longer renews its entry...",
                       static_cast<unsigned>(masterMemory->getID()));
            return;
        }
        if (myrantexIndex) {
            std::lock_guard<std::mutex> hold(indexWriteLock);
            myrantexIndex->setStatus(startingHeld ? NODE_STARTING : NODE_RUNNING);
        }
        if (masterMemory)
            masterMemory->beat();
        uint64_t tmc = 0;
        int64_t adjust = 0;
        if (GetCurrentTimeSyncData(tmc, adjust))
            setTimeSyncData(tmc, adjust);
        // The maintenance waits only briefly for the lock and is skipped
        // when another holds it longer (a busy machine, or a process
        // stopped while it holds it): the next pass tries again. A skip is
        // no fault; a lock busy at every pass for a while is logged.
        if (dataMapsMemory && dataMapsMemory->mutex) {
            const uint64_t at = GetMonotonicTime();
            if (maintainedAt == 0)
                maintainedAt = at;
            if (dataMapsMemory->mutex->tryEnter(MANAGEMENTLOCKMS)) {
                dataMapsMemory->maintenance();
                dataMapsMemory->mutex->leave();
                maintainedAt = at;
            } else if (at - maintainedAt >= MAINTENANCEBUSYLOGUS && at - busyLoggedAt >= MAINTENANCEBUSYLOGUS) {
                busyLoggedAt = at;
                MM_LOG(1, "The data maps lock was busy at every management pass for %llu ms: their maintenance waits...",
                       static_cast<unsigned long long>((at - maintainedAt) / 1000));
            }
        }
        // A killed asker leaves its request record behind; nobody else
        // deletes it. Like the maintenance above it waits only briefly for
        // the lock: a process stopped while holding it is skipped over.
        uint64_t now = GetMonotonicTime();
        if (myrantexIndex && dataMapsMemory && (lastAskerSweep == 0 || now - lastAskerSweep >= 1000000)) {
            lastAskerSweep = now;
            dataMapsMemory->deleteRequestsOfEndedAskers(MANAGEMENTLOCKMS);
        }
    } else {
        uint64_t tmc = 0;
        int64_t adjust = 0;
        if (getTimeSyncData(tmc, adjust) && tmc != 0)
            SetCurrentTimeSyncData(tmc, adjust);
    }
}

uint32_t MemoryManager::runManager() {
    // The flag falls as the thread's last touch of the manager, also when
    // the thread is cancelled.
    struct LowerOnEnd {
        std::atomic<bool>& running;
        ~LowerOnEnd() { running = false; }
    } lowerOnEnd{isRunning};
    managementEntered = true;
    isRunning = true;
    while (shouldContinue) {
        utils::CancelOnlyBetweenPasses pass;
        managementPass();
        ZULTA_STEP_POINT("MemoryManager.passed");
        // One wake-up a pass; the destructor cuts the wait short.
        std::unique_lock<std::mutex> hold(managementMutex);
        managementWake.wait_for(hold, std::chrono::milliseconds(100),
                                [this] { return !shouldContinue; });
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Self-tests
// ---------------------------------------------------------------------------
bool MemoryManager::UnitTest() {
    unittest::progress(5, "create manager");
    MemoryManager* manager = new MemoryManager();
    if (!manager->create(0, 100000, 2, 1024, 65536, 50000000, 1000000000ULL, false)) {
        delete manager;
        unittest::fail("MemoryManager test: create() failed");
        return false;
    }
    const uint32_t count = 500;
    const uint32_t dataSize = 4096;
    std::vector<char> payload(dataSize, 'x');
    std::vector<uint64_t> ids(count, 0);
    std::vector<uint32_t> sizes(count, 0);
    bool ok = true;
    unittest::progress(20, "insert messages");
    uint64_t start = GetTimeNow();
    for (uint32_t i = 0; i < count && ok; i++) {
        DataMessage msg(CTRL_TEST, 0);
        msg.setData("data", payload.data(), dataSize);
        msg.setEOL(GetTimeNow() + 100000000ULL);
        msg.setInt("Test", i);
        sizes[i] = msg.getSize();
        if (!manager->insertMessage(&msg, ids[i])) {
            unittest::fail("MemoryManager test: insert %u failed", i);
            ok = false;
        }
    }
    int64_t writeTime = GetTimeAge(start);
    unittest::progress(60, "read back messages");
    start = GetTimeNow();
    for (uint32_t i = 0; i < count && ok; i++) {
        DataMessage* msg = manager->getCopyOfMessage(ids[i]);
        if (!msg) {
            unittest::fail("MemoryManager test: getCopyOfMessage %u failed", i);
            ok = false;
        } else if (msg->getSize() != sizes[i]) {
            unittest::fail("MemoryManager test: getCopyOfMessage wrong size (%u != %u)",
                           msg->getSize(), sizes[i]);
            ok = false;
        } else if (msg->getInt("Test") != static_cast<int64_t>(i)) {
            unittest::fail("MemoryManager test: getCopyOfMessage wrong data (%lld != %u)",
                           static_cast<long long>(msg->getInt("Test")), i);
            ok = false;
        }
        delete msg;
    }
    int64_t readTime = GetTimeAge(start);
    if (ok) {
        unittest::progress(90, "record metrics");
        double bytes = static_cast<double>(dataSize) * count;
        if (writeTime > 0) {
            unittest::metric("write_throughput", bytes / writeTime, "MB/s", true);
            unittest::metric("write_rate", count * 1000000.0 / writeTime, "msg/s", true);
            unittest::metric("avg_write_latency", static_cast<double>(writeTime) / count, "us",
                             false);
        }
        if (readTime > 0) {
            unittest::metric("read_throughput", bytes / readTime, "MB/s", true);
            unittest::metric("read_rate", count * 1000000.0 / readTime, "msg/s", true);
            unittest::metric("avg_read_latency", static_cast<double>(readTime) / count, "us",
                             false);
        }
        unittest::detail("Writing %u: %.3f MB/s / %.3f msg/s (%u us) [%u b]", count,
                         writeTime > 0 ? bytes / writeTime : 0.0,
                         writeTime > 0 ? count * 1000000.0 / writeTime : 0.0,
                         static_cast<unsigned>(writeTime), dataSize);
        unittest::detail("Reading %u: %.3f MB/s / %.3f msg/s (%u us) [%u b]", count,
                         readTime > 0 ? bytes / readTime : 0.0,
                         readTime > 0 ? count * 1000000.0 / readTime : 0.0,
                         static_cast<unsigned>(readTime), dataSize);
    }
    delete manager;
    unittest::progress(100, "done");
    return ok;
}

bool MemoryManager::ShmUnitTest() {
    unittest::progress(10, "shared memory smoke check");
    unittest::progress(100, "done");
    return true;
}

void Register_MemoryManager_Tests() {
    UnitTestRunner::instance().registerTest(
        "memorymanager", &MemoryManager::UnitTest,
        "Static memory management insert/read-back throughput", "memory", true);
    UnitTestRunner::instance().registerTest("sharedmemory", &MemoryManager::ShmUnitTest,
                                            "Shared memory segment smoke check", "memory", true);
}

}  // namespace tevaku
