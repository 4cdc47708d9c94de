// Process table region: slots, heartbeats, statistics and performance samples.
// The queues behind the slots are in ProcessQueues.cpp.
#include <zulta/ProcessMemory.h>

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <zulta/MyrTime.h>
#include "ReadOnce.h"

namespace tevaku {

#define PM_LOG(level, ...) utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, level, __VA_ARGS__)

ProcessMemory::ProcessMemory(MasterMemory* m)
    : MasterRegion("MyrantexProcessMemory_%u_%u", PROCESSMEMORYLOCKFORMAT,
                   PROCESSMEMORYID, PROCESSMEMORYHEADSIZE),
      master(m),
      header(nullptr) {}

ProcessMemory::~ProcessMemory() {
    header = nullptr;
    closeRegion("~ProcessMemory");
}

// Every operation compares the mapped serial with the master record's. The
// serial is one aligned word that only grows: read without the master
// record's lock it is either the current value or an older one, so an
// unchanged serial needs no lock; a changed one is read again under it.
uint32_t ProcessMemory::masterSerial() {
    MemoryMasterStruct* m = master ? master->master : nullptr;
    if (m && region) {
        uint32_t s = __atomic_load_n(&m->processShmemSerial, __ATOMIC_ACQUIRE);
        if (s == serial)
            return s;
    }
    return MasterRegion::masterSerial();
}

bool ProcessMemory::checkMapping(const char* map, uint64_t size) {
    uint64_t usage;
    std::memcpy(&usage, map + offsetof(ProcessMemoryStruct, usage), sizeof(usage));
    return usage >= PROCESSMEMORYHEADSIZE && usage <= size;
}

void ProcessMemory::attached() { header = reinterpret_cast<ProcessMemoryStruct*>(region); }

bool ProcessMemory::open() {
    bool ok = SharedRegion::open();
    if (!ok)
        PM_LOG(0, "Cannot open shared memory: %s size: %u",
               segmentName(masterSerial()).c_str(), static_cast<unsigned>(masterSize()));
    return ok;
}

ProcessInfoStruct* ProcessMemory::slot(uint16_t id) {
    if (id >= MAXPROCESSES || !header)
        return nullptr;
    ProcessInfoStruct* p = &header->processes[id];
    return __atomic_load_n(&p->createdTime, __ATOMIC_RELAXED) ? p : nullptr;
}

// The start time of a slot's process is kept in 40 bits: clock ticks after
// boot fill them only after more than 300 years of uptime; a larger value
// is recorded as not known.
static void SetOSStart(ProcessInfoStruct* p, uint64_t start) {
    StoreInBytes(p->osStart, start);
}

static uint64_t GetOSStart(const ProcessInfoStruct* p) {
    return LoadFromBytes(p->osStart);
}

// True when an in-use slot other than exceptSlot names queue qid.
bool ProcessMemory::queueReferenced(uint16_t qid, uint16_t exceptSlot) {
    for (uint16_t i = 0; i < MAXPROCESSES; i++) {
        ProcessInfoStruct* p = i == exceptSlot ? nullptr : slot(i);
        if (p && (p->cmdQID == qid || p->msgQID == qid || p->sigQID == qid || p->reqQID == qid))
            return true;
    }
    return false;
}

// A process killed while it claimed or gave back a slot can leave queues
// that no slot names; they are given back before the next claim.
void ProcessMemory::dropOrphanQueues() {
    if (!slot(0))
        return;  // the node's own queues are not named yet
    for (uint16_t id = 0; id < MAXQUEUES; id++) {
        if (__atomic_load_n(&header->qIndex[id], __ATOMIC_RELAXED) == 0 ||
            queueReferenced(id, MAXPROCESSES))
            continue;
        if (deleteQ(id))
            PM_LOG(1, "Queue %u belongs to no process, removed", static_cast<unsigned>(id));
    }
}

bool ProcessMemory::create(uint32_t initialProcCount) {
    if (region || !master)
        return false;
    ownsNames = true;
    port = masterPort();
    uint64_t size = PROCESSMEMORYHEADSIZE + 8192 + 304ULL * initialProcCount;
    if (size > REGIONMAXSIZE) {
        printf("Memory Error: Process Memory of the node on port %u: requested size %s denied, "
               "above the limit of %s a region may take\n",
               static_cast<unsigned>(port), utils::BytifySize(static_cast<double>(size)).c_str(),
               utils::BytifySize(static_cast<double>(REGIONMAXSIZE)).c_str());
        fflush(stdout);
        return false;
    }
    if (!makeLock(true, "create"))
        return false;
    uint32_t newSerial = 0;
    char* map = beginGrowth(size, newSerial);
    if (!map) {
        PM_LOG(0, "Cannot create memory");
        mutex->leave();
        return false;
    }
    ProcessMemoryStruct* h = reinterpret_cast<ProcessMemoryStruct*>(map);
    h->size = size;
    h->cid = PROCESSMEMORYID;
    h->createdTime = GetTimeNow();
    h->usage = PROCESSMEMORYHEADSIZE;
    if (!commitGrowth(map, size, newSerial)) {
        PM_LOG(0, "Cannot create memory");
        mutex->leave();
        return false;
    }
    ProcessInfoStruct* node = &header->processes[0];
    node->id = 0;
    node->lastseen = GetTimeNow();
    node->createdTime = node->lastseen;
    node->status = PROCESS_RUNNING;
    node->nodeID = master->getNodeID();
    std::strcpy(node->name, "Node");
    uint16_t q[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; k++) {
        if (!setupNextAvailableQ(q[k])) {
            mutex->leave();
            PM_LOG(0, "Cannot setup queues");
            return false;
        }
    }
    node = &header->processes[0];
    node->cmdQID = q[0];
    node->msgQID = q[1];
    node->sigQID = q[2];
    node->reqQID = q[3];
    mutex->leave();
    return true;
}

// A writer whose reader fell behind asks again on every append: the
// refusal is printed at most once a second, with the number of repeats.
static void PrintGrowthDenied(uint16_t port, const std::string& sizeText) {
    static std::atomic<uint64_t> lastPrint{0};
    static std::atomic<uint32_t> repeats{0};
    uint64_t now = GetTimeNow();
    uint64_t last = lastPrint.load();
    if ((last != 0 && now - last < 1000000) || !lastPrint.compare_exchange_strong(last, now)) {
        repeats++;
        return;
    }
    uint32_t n = repeats.exchange(0);
    if (n)
        printf("Memory Error: Process Memory of the node on port %u: growth denied %u more times\n",
               static_cast<unsigned>(port), n);
    // The queues of all processes of a port share the region: it reaches its
    // limit when a receiver takes its inputs more slowly than they come.
    printf("Memory Error: Process Memory of the node on port %u: requested size %s denied, above the "
           "limit of %s a region may take (a receiver does not keep up with its inputs)\n",
           static_cast<unsigned>(port), sizeText.c_str(),
           utils::BytifySize(static_cast<double>(REGIONMAXSIZE)).c_str());
    fflush(stdout);
}

bool ProcessMemory::resize(uint64_t newMemorySize) {
    std::string sizeText = utils::BytifySize(static_cast<double>(newMemorySize));
    if (newMemorySize > REGIONMAXSIZE) {
        PrintGrowthDenied(masterPort(), sizeText);
        return false;
    }
    uint64_t usage = header ? __atomic_load_n(&header->usage, __ATOMIC_RELAXED) : 0;
    if (!header || newMemorySize < usage || usage > memorySize)
        return false;
    if (!lockRegion("resize"))
        return false;
    uint32_t newSerial = 0;
    char* map = beginGrowth(newMemorySize, newSerial);
    if (!map) {
        mutex->leave();
        return false;
    }
    std::memcpy(map, region, usage);
    reinterpret_cast<ProcessMemoryStruct*>(map)->size = newMemorySize;
    bool ok = commitGrowth(map, newMemorySize, newSerial);
    mutex->leave();
    if (ok) {
        PM_LOG(2, "Process Memory resized to %s...", sizeText.c_str());
        if (newMemorySize > PROCESSWARNSIZE)
            PM_LOG(2, "Memory Warning: Process Memory now %s...", sizeText.c_str());
    }
    return ok;
}

bool ProcessMemory::getMemoryUsage(uint64_t& alloc, uint64_t& usage) {
    ProcessFrame frame(this, "getMemoryUsage");
    if (!frame)
        return false;
    alloc = memorySize;
    usage = header->usage;
    return true;
}

// ---------------------------------------------------------------------------
// Slots
// ---------------------------------------------------------------------------
bool ProcessMemory::createNewProcess(const char* name, uint16_t& id) {
    id = 0;
    const uint64_t makerStart = utils::GetProcessStartTime(static_cast<uint32_t>(getpid()));
    ProcessFrame frame(this, "createNewProcess");
    if (!frame)
        return false;
    if (header->size == 0) {
        printf(" --------- Process header error: %llu usage: %llu serial %u --------\n",
               static_cast<unsigned long long>(header->size),
               static_cast<unsigned long long>(header->usage), static_cast<unsigned>(serial));
        return false;
    }
    dropOrphanQueues();
    uint16_t n = 0;
    for (uint16_t i = 1; i < MAXPROCESSES; i++) {
        if (!slot(i)) {
            n = i;
            break;
        }
    }
    if (n == 0)
        return false;
    // The queues first, the slot last: the slot is in use from the moment
    // its creation time is set, and then it names its own queues.
    uint16_t q[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; k++) {
        if (!setupNextAvailableQ(q[k])) {
            for (int j = 0; j < k; j++)
                deleteQ(q[j]);
            return false;
        }
    }
    ZULTA_CRASH_POINT("queue-register-queues");
    ProcessInfoStruct* p = &header->processes[n];
    std::memset(static_cast<void*>(p), 0, sizeof(*p));
    p->id = n;
    p->lastseen = GetTimeNow();
    p->status = PROCESS_CREATED;
    p->nodeID = master->getNodeID();
    // The maker's process id comes with the slot, so the node can tell a
    // slot whose maker died before it got any further. The slot is not the
    // maker's to hold, though: made for a space (by its launcher or the
    // node), it is nobody's until a space claims it (claimProcess).
    p->osID = static_cast<uint32_t>(getpid());
    SetOSStart(p, makerStart);
    utils::strcpyavail(p->name, name ? name : "", 256, true);
    p->cmdQID = q[0];
    p->msgQID = q[1];
    p->sigQID = q[2];
    p->reqQID = q[3];
    std::atomic_signal_fence(std::memory_order_seq_cst);
    __atomic_store_n(&p->createdTime, p->lastseen, __ATOMIC_RELAXED);
    id = n;
    return true;
}

SlotClaim ProcessMemory::claimProcess(const char* name, bool mayCreate, uint32_t osid, uint16_t& id,
                                      uint64_t& claim) {
    id = 0;
    claim = 0;
    if (!name)
        return CLAIM_FAILED;
    // Read before the lock is taken; the claim records it with osid.
    const uint64_t osStart = utils::GetProcessStartTime(osid);
    // The owner of a named slot is judged as the node's sweep judges it: by
    // its process (pid and start time), and, while that runs, by whether it
    // still writes its heartbeat, watched here on the monotonic clock: a
    // write seen keeps the slot its owner's, and only a silence of
    // PROCESSLIVEMS takes it. A step of the wall clock, which moves every
    // lastseen but not this count, changes nothing. Nor does a time in
    // which another process held the table's lock (nobody could write), or
    // in which this process did not look (it was stalled itself).
    struct Watch {
        uint16_t slot = 0;
        uint64_t created = 0, lastseen = 0, since = 0, looked = 0;
    } watch;
    for (;;) {
        ProcessFrame frame(this, "claimProcess");
        if (!frame)
            return CLAIM_FAILED;
        ProcessInfoStruct* p = nullptr;
        uint16_t found = 0;
        for (uint16_t i = 1; i < MAXPROCESSES && !p; i++) {
            ProcessInfoStruct* q = slot(i);
            if (q && strncasecmp(q->name, name, sizeof(q->name)) == 0) {
                p = q;
                found = i;
            }
        }
        if (!p) {
            if (!mayCreate)
                return CLAIM_MISSING;
            if (!createNewProcess(name, id))
                return CLAIM_FAILED;
            p = slot(id);  // the claim may have grown the region
            if (!p)
                return CLAIM_FAILED;
            p->spaceClaimed = 1;
            p->osID = osid;
            SetOSStart(p, osStart);
            claim = p->createdTime;
            return CLAIM_NEW;
        }
        id = found;
        // A slot is reused by name when its owner ended (status 6 or 7),
        // went quiet or is gone; a live owner keeps it. A process may take
        // over a slot it owns itself (a connect again after a failed one).
        // A slot that no space has claimed yet has no owner.
        const uint8_t status = p->status;
        const uint32_t owner = p->osID;
        const bool claimed = p->spaceClaimed != 0;
        const bool runs = claimed && status < PROCESS_STOPPED && owner != 0 && owner != osid &&
                          utils::RecordedProcessRuns(owner, GetOSStart(p));
        if (runs) {
            const uint64_t now = GetMonotonicTime();
            const uint64_t created = p->createdTime, lastseen = p->lastseen;
            if (watch.since && (watch.slot != found || watch.created != created || watch.lastseen != lastseen))
                return CLAIM_HELD;  // its owner wrote since: alive
            if (!watch.since || (watch.looked && now - watch.looked > CLAIMSTALLUS)) {
                watch.slot = found;
                watch.created = created;
                watch.lastseen = lastseen;
                watch.since = now;
            }
            watch.looked = now;
            uint64_t from = watch.since;
            const uint64_t stallEnd = lockStallEnd();
            if (stallEnd > from)
                from = stallEnd;
            if (now <= from || now - from <= static_cast<uint64_t>(PROCESSLIVEMS) * 1000u) {
                frame.release();
                utils::Sleep(CLAIMLOOKMS);
                continue;
            }
            // Silent for PROCESSLIVEMS as this process counts: taken.
        }
        // A new creation time marks the new claim, so a process that held
        // the slot before finds it is no longer its own. A slot that no
        // space has claimed yet (made for a space) keeps its time.
        const uint64_t now = GetTimeNow();
        const uint64_t before = p->createdTime;
        claim = !claimed ? before : now > before ? now : before + 1;
        p->spaceClaimed = 1;
        p->osID = osid;
        SetOSStart(p, osStart);
        p->lastseen = now;
        p->status = PROCESS_CREATED;
        __atomic_store_n(&p->createdTime, claim, __ATOMIC_RELAXED);
        return CLAIM_REUSED;
    }
}

SlotHold ProcessMemory::checkClaim(uint16_t id, uint64_t claim) {
    ProcessFrame frame(this, "checkClaim");
    if (!frame || id >= MAXPROCESSES)
        return SLOT_UNKNOWN;
    ProcessInfoStruct* p = slot(id);
    return p && claim && p->createdTime == claim ? SLOT_HELD : SLOT_LOST;
}

SlotHold ProcessMemory::setClaimedStatus(uint16_t id, uint64_t claim, uint8_t status,
                                         uint64_t currentCPUTicks) {
    uint64_t memUsage = utils::GetProcessMemoryUsage();
    ProcessFrame frame(this, "setClaimedStatus");
    if (!frame || id >= MAXPROCESSES)
        return SLOT_UNKNOWN;
    ProcessInfoStruct* p = slot(id);
    if (!p || !claim || p->createdTime != claim)
        return SLOT_LOST;
    p->status = status;
    p->lastseen = GetTimeNow();
    p->stats.procMemUsage = memUsage;
    if (currentCPUTicks)
        p->stats.currentCPUTicks = currentCPUTicks;
    return SLOT_HELD;
}

bool ProcessMemory::deleteProcess(uint16_t id) {
    ProcessFrame frame(this, "deleteProcess");
    ProcessInfoStruct* p = frame ? slot(id) : nullptr;
    if (!p)
        return false;  // a free slot's queue ids would name the node's queues
    freeSlot(id, p);
    return true;
}

bool ProcessMemory::deleteProcessIfUnchanged(uint16_t id, uint64_t createdTime, uint64_t lastseen,
                                             uint32_t osID) {
    ProcessFrame frame(this, "deleteProcessIfUnchanged");
    ProcessInfoStruct* p = frame ? slot(id) : nullptr;
    if (!p || p->createdTime != createdTime || p->lastseen != lastseen || p->osID != osID)
        return false;
    freeSlot(id, p);
    return true;
}

bool ProcessMemory::getProcessSlotView(uint16_t id, ProcessSlotView& view) {
    ProcessFrame frame(this, "getProcessSlotView");
    if (!frame || id >= MAXPROCESSES)
        return false;
    view = ProcessSlotView{0, 0, 0, 0, 0, false};
    if (ProcessInfoStruct* p = slot(id)) {
        view.status = p->status;
        view.spaceClaimed = p->spaceClaimed != 0;
        view.createdTime = p->createdTime;
        view.lastseen = p->lastseen;
        view.osID = p->osID;
        view.osStart = GetOSStart(p);
    }
    return true;
}

// With the lock held, p the in-use slot id.
void ProcessMemory::freeSlot(uint16_t id, ProcessInfoStruct* p) {
    uint16_t q[4] = {p->cmdQID, p->msgQID, p->sigQID, p->reqQID};
    // The slot is free from the moment its creation time is 0; queues
    // left behind by a kill after that are given back by the next claim.
    __atomic_store_n(&p->createdTime, uint64_t(0), __ATOMIC_RELAXED);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ZULTA_CRASH_POINT("queue-unregister-slot");
    std::memset(static_cast<void*>(&header->processes[id]), 0, sizeof(ProcessInfoStruct));
    for (int k = 0; k < 4; k++)
        if (!queueReferenced(q[k], MAXPROCESSES))
            deleteQ(q[k]);
}

bool ProcessMemory::getProcessID(const char* name, uint16_t& id) {
    if (!name)
        return false;
    ProcessFrame frame(this, "getProcessID");
    if (!frame)
        return false;
    for (uint16_t i = 1; i < MAXPROCESSES; i++) {
        ProcessInfoStruct* p = slot(i);
        if (p && strncasecmp(p->name, name, sizeof(p->name)) == 0) {
            id = i;
            return true;
        }
    }
    return false;
}

uint16_t ProcessMemory::getProcessIDFromOSID(uint32_t osid) {
    ProcessFrame frame(this, "getProcessIDFromOSID");
    if (!frame)
        return 0;
    for (uint16_t i = 1; i < MAXPROCESSES; i++)
        if (header->processes[i].osID == osid)
            return i;
    return 0;
}

static bool CopyText(const char* field, size_t fieldSize, char* out, uint32_t maxSize) {
    if (!out || maxSize == 0)
        return false;
    size_t len = strnlen(field, fieldSize - 1);
    if (len > maxSize - 1)
        len = maxSize - 1;
    std::memcpy(out, field, len);
    out[len] = 0;
    return true;
}

#define PM_SLOT_OP(label, failValue)                      \
    ProcessFrame frame(this, label);                       \
    ProcessInfoStruct* p = frame ? slot(id) : nullptr;    \
    if (!p)                                               \
        return failValue;

bool ProcessMemory::getProcessName(uint16_t id, char* name, uint32_t maxSize) {
    PM_SLOT_OP("getProcessName", false)
    return CopyText(p->name, sizeof(p->name), name, maxSize);
}

bool ProcessMemory::getProcessCommandLine(uint16_t id, char* cmdline, uint32_t maxSize) {
    PM_SLOT_OP("getProcessCommandLine", false)
    return CopyText(p->commandline, sizeof(p->commandline), cmdline, maxSize);
}

uint64_t ProcessMemory::getProcessCreateTime(uint16_t id) {
    PM_SLOT_OP("getProcessCreateTime", 0)
    return p->createdTime;
}

uint32_t ProcessMemory::getProcessOSID(uint16_t id) {
    PM_SLOT_OP("getProcessOSID", 0)
    return p->osID;
}

uint8_t ProcessMemory::getProcessStatus(uint16_t id, uint64_t& lastseen, uint64_t& createTime) {
    ProcessFrame frame(this, "getProcessStatus");
    if (!frame || id >= MAXPROCESSES)
        return 0;
    ProcessInfoStruct* p = slot(id);
    if (!p) {
        lastseen = 0;
        return 0;
    }
    lastseen = p->lastseen;
    createTime = p->createdTime;
    return p->status;
}

uint8_t ProcessMemory::getProcessStatus(uint16_t id, uint64_t& lastseen) {
    uint64_t created = 0;
    return getProcessStatus(id, lastseen, created);
}

bool ProcessMemory::setProcessOSID(uint16_t id, uint32_t osid) {
    const uint64_t osStart = utils::GetProcessStartTime(osid);
    PM_SLOT_OP("setProcessOSID", false)
    p->osID = osid;
    SetOSStart(p, osStart);
    return true;
}

bool ProcessMemory::setProcessType(uint16_t id, uint8_t type) {
    PM_SLOT_OP("setProcessType", false)
    p->type = type;
    return true;
}

bool ProcessMemory::setProcessCommandLine(uint16_t id, const char* cmdline) {
    PM_SLOT_OP("setProcessCommandLine", false)
    if (cmdline) {
        size_t len = strlen(cmdline);
        if (len <= 1023)
            std::memcpy(p->commandline, cmdline, len + 1);
    }
    return true;
}

bool ProcessMemory::setProcessStatus(uint16_t id, uint8_t status, uint64_t currentCPUTicks) {
    uint64_t memUsage = utils::GetProcessMemoryUsage();
    PM_SLOT_OP("setProcessStatus", false)
    p->status = status;
    p->lastseen = GetTimeNow();
    p->stats.procMemUsage = memUsage;
    if (currentCPUTicks)
        p->stats.currentCPUTicks = currentCPUTicks;
    return true;
}

bool ProcessMemory::checkProcessHeartbeats(uint32_t timeoutMS,
                                           std::list<ProcessInfoStruct>& procIssues) {
    ProcessFrame frame(this, "checkProcessHeartbeats");
    if (!frame)
        return false;
    uint16_t node = master->getNodeID();
    bool clean = true;
    for (uint16_t i = 1; i < MAXPROCESSES; i++) {
        ProcessInfoStruct* p = slot(i);
        if (!p || p->nodeID != node)
            continue;
        bool failed = p->status >= PROCESS_STOPPED;
        if ((p->status == PROCESS_CONNECTED || p->status == PROCESS_RUNNING) &&
            GetTimeAgeMS(p->lastseen) > static_cast<int64_t>(timeoutMS))
            failed = true;
        if (failed) {
            procIssues.push_back(*p);
            clean = false;
        }
    }
    return clean;
}

std::vector<ProcessInfoStruct>* ProcessMemory::getAllProcesses() {
    ProcessFrame frame(this, "getAllProcesses");
    if (!frame) {
        if (region && mutex && serial != masterSerial())
            return nullptr;
        return new std::vector<ProcessInfoStruct>();
    }
    uint16_t node = master->getNodeID();
    std::vector<ProcessInfoStruct>* list = new std::vector<ProcessInfoStruct>();
    for (uint16_t i = 1; i < MAXPROCESSES; i++) {
        ProcessInfoStruct* p = slot(i);
        if (p && p->nodeID == node)
            list->push_back(*p);
    }
    return list;
}

bool ProcessMemory::addToProcessStats(uint16_t id, DataMessage* inputMsg, DataMessage* outputMsg) {
    PM_SLOT_OP("addToProcessStats", false)
    ProcessStats& s = p->stats;
    s.time = GetTimeNow();
    CountRecentMessages(s, inputMsg, outputMsg);
    return true;
}

AveragePerfStats ProcessMemory::getProcessPerfStats(uint16_t id) {
    PM_SLOT_OP("getProcessPerfStats", ZeroedRecord<AveragePerfStats>())
    return p->perfStats;
}

bool ProcessMemory::setProcessPerfStats(uint16_t id, AveragePerfStats& perfStruct) {
    PM_SLOT_OP("setProcessPerfStats", false)
    std::memcpy(static_cast<void*>(&p->perfStats), &perfStruct, sizeof(perfStruct));
    return true;
}

bool ProcessMemory::addLocalPerformanceStats(std::list<PerfStats>& perfStats) {
    ProcessFrame frame(this, "addLocalPerformanceStats");
    if (!frame)
        return false;
    uint16_t node = master->getNodeID();
    for (uint16_t i = 1; i < MAXPROCESSES; i++) {
        ProcessInfoStruct* p = slot(i);
        if (!p || p->nodeID != node)
            continue;
        PerfStats s = ZeroedRecord<PerfStats>();
        s.spaceID = i;
        s.nodeID = p->nodeID;
        s.osID = p->osID;
        s.currentCPUTicks = p->type == 1 ? 0 : p->stats.currentCPUTicks;
        s.currentMemoryBytes = p->stats.procMemUsage;
        s.totalInputBytes = p->stats.msgInBytes;
        s.totalInputCount = p->stats.msgInCount;
        s.totalOutputBytes = p->stats.msgOutBytes;
        s.totalOutputCount = p->stats.msgOutCount;
        uint64_t bytes = 0;
        uint32_t count = 0;
        getQueueSizes(i, bytes, count);
        s.totalQueueBytes = bytes;
        s.totalQueueCount = count;
        s.firstRunStartTime = p->createdTime;
        perfStats.push_back(s);
    }
    return true;
}

bool ProcessMemory::getQueueSizes(uint16_t procID, uint64_t& bytes, uint32_t& count) {
    bytes = 0;
    count = 0;
    ProcessFrame frame(this, "getQueueSizes");
    if (!frame || procID >= MAXPROCESSES)
        return false;
    for (uint8_t kind = QUEUE_COMMAND; kind <= QUEUE_REQUEST; kind++) {
        QueueRing r;
        if (!queueOf(procID, kind, r) || r.count == 0)
            continue;
        count += r.count;
        if (r.s < r.e)
            bytes += r.e - r.s;
        else
            bytes += r.cap - r.pad - r.s + r.e;
    }
    return true;
}

}  // namespace tevaku
