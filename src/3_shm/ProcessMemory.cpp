// Process table region: slots, heartbeats, statistics and performance samples.
// The queues behind the slots are in ProcessQueues.cpp.
#include <zulta/ProcessMemory.h>

#include <strings.h>

#include <cstdio>
#include <cstring>

#include <zulta/MyrTime.h>

namespace tevaku {

#define PM_LOG(level, ...) utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, level, __VA_ARGS__)

ProcessMemory::ProcessMemory(MasterMemory* m)
    : MasterRegion("MyrantexProcessMemory_%u_%u", "MyrantexProcessMemoryMutex_%u",
                   PROCESSMEMORYID, PROCESSMEMORYHEADSIZE),
      master(m),
      header(nullptr) {
    std::memset(qSemaphores, 0, sizeof(qSemaphores));
}

ProcessMemory::~ProcessMemory() {
    header = nullptr;
    // The semaphore handles belong to the process-wide registry.
    std::memset(qSemaphores, 0, sizeof(qSemaphores));
    closeRegion("~ProcessMemory");
}

bool ProcessMemory::checkMapping(const char* map, uint64_t size) {
    const ProcessMemoryStruct* h = reinterpret_cast<const ProcessMemoryStruct*>(map);
    return h->usage >= PROCESSMEMORYHEADSIZE && h->usage <= size;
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
    return p->createdTime ? p : nullptr;
}

bool ProcessMemory::create(uint32_t initialProcCount) {
    if (region || !master)
        return false;
    ownsNames = true;
    port = masterPort();
    uint64_t size = PROCESSMEMORYHEADSIZE + 8192 + 304ULL * initialProcCount;
    if (size > REGIONMAXSIZE) {
        printf("Memory Error: Process Memory requested size %s denied...\n",
               utils::BytifySize(static_cast<double>(size)).c_str());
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

bool ProcessMemory::resize(uint64_t newMemorySize) {
    std::string sizeText = utils::BytifySize(static_cast<double>(newMemorySize));
    if (newMemorySize > REGIONMAXSIZE) {
        printf("Memory Error: Process Memory requested size %s denied...\n", sizeText.c_str());
        fflush(stdout);
        return false;
    }
    if (!header || newMemorySize < header->usage || header->usage > memorySize)
        return false;
    if (!mutex->enter(REGIONLOCKTIMEOUT, "resize"))
        return false;
    uint32_t newSerial = 0;
    char* map = beginGrowth(newMemorySize, newSerial);
    if (!map) {
        mutex->leave();
        return false;
    }
    std::memcpy(map, region, header->usage);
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
    RegionFrame frame(this, "getMemoryUsage");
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
    RegionFrame frame(this, "createNewProcess");
    if (!frame)
        return false;
    if (header->size == 0) {
        printf(" --------- Process header error: %llu usage: %llu serial %u --------\n",
               static_cast<unsigned long long>(header->size),
               static_cast<unsigned long long>(header->usage), static_cast<unsigned>(serial));
        return false;
    }
    uint16_t n = 0;
    for (uint16_t i = 1; i < MAXPROCESSES; i++) {
        if (header->processes[i].createdTime == 0) {
            n = i;
            break;
        }
    }
    if (n == 0)
        return false;
    ProcessInfoStruct* p = &header->processes[n];
    std::memset(static_cast<void*>(p), 0, sizeof(*p));
    p->id = n;
    p->lastseen = GetTimeNow();
    p->createdTime = p->lastseen;
    p->status = PROCESS_CREATED;
    p->nodeID = master->getNodeID();
    utils::strcpyavail(p->name, name ? name : "", 256, true);
    uint16_t q[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; k++) {
        if (!setupNextAvailableQ(q[k])) {
            // Give back what was made: a slot without its own queues would
            // address the node's.
            for (int j = 0; j < k; j++)
                deleteQ(q[j]);
            std::memset(static_cast<void*>(&header->processes[n]), 0, sizeof(ProcessInfoStruct));
            return false;
        }
    }
    p = &header->processes[n];  // the region may have moved
    p->cmdQID = q[0];
    p->msgQID = q[1];
    p->sigQID = q[2];
    p->reqQID = q[3];
    id = n;
    return true;
}

bool ProcessMemory::deleteProcess(uint16_t id) {
    RegionFrame frame(this, "deleteProcess");
    ProcessInfoStruct* p = frame ? slot(id) : nullptr;
    if (!p)
        return false;  // a free slot's queue ids would name the node's queues
    uint16_t q[4] = {p->cmdQID, p->msgQID, p->sigQID, p->reqQID};
    for (int k = 0; k < 4; k++)
        deleteQ(q[k]);
    std::memset(static_cast<void*>(&header->processes[id]), 0, sizeof(ProcessInfoStruct));
    return true;
}

bool ProcessMemory::getProcessID(const char* name, uint16_t& id) {
    if (!name)
        return false;
    RegionFrame frame(this, "getProcessID");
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
    RegionFrame frame(this, "getProcessIDFromOSID");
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
    RegionFrame frame(this, label);                       \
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
    RegionFrame frame(this, "getProcessStatus");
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
    PM_SLOT_OP("setProcessOSID", false)
    p->osID = osid;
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
    RegionFrame frame(this, "checkProcessHeartbeats");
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
    RegionFrame frame(this, "getAllProcesses");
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
    RegionFrame frame(this, "addLocalPerformanceStats");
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
    RegionFrame frame(this, "getQueueSizes");
    if (!frame || procID >= MAXPROCESSES)
        return false;
    for (uint8_t kind = QUEUE_COMMAND; kind <= QUEUE_REQUEST; kind++) {
        MessageQueueHeader* q = getQHeader(procID, kind);
        if (!q)
            continue;
        count += q->count;
        if (q->count == 0)
            continue;
        uint64_t cap = q->size - PROCESSQUEUEHEADSIZE;
        if (q->startPos < q->endPos)
            bytes += q->endPos - q->startPos;
        else
            bytes += cap - q->padding - q->startPos + q->endPos;
    }
    return true;
}

}  // namespace tevaku
