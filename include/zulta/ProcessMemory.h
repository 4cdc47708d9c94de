// ProcessMemory: the process table of a port and the message queues of its
// processes.
//
// Layout: the header (64 process slots and the index of 256 queue ids), then
// the queue blocks packed in ascending id order up to `usage`.  Slot 0 is the
// node; slots 1 to 63 are the component processes.  A queue block is a
// 304-byte head and a byte ring holding whole message buffers back to back.
#ifndef ZULTA_PROCESSMEMORY_H
#define ZULTA_PROCESSMEMORY_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "DataMessage.h"
#include "MemoryController.h"

namespace tevaku {

enum ProcessSlotStatus : uint8_t {
    PROCESS_CREATED = 1,
    PROCESS_CONNECTING = 2,
    PROCESS_CONNECTED = 4,
    PROCESS_RUNNING = 5,
    PROCESS_STOPPED = 6,
    PROCESS_ENDED = 7
};

enum QueueKind : uint8_t {
    QUEUE_COMMAND = 1,
    QUEUE_MESSAGE = 2,
    QUEUE_SIGNAL = 3,
    QUEUE_REQUEST = 4
};

// Result of claiming a process slot by name (claimProcess).
enum SlotClaim : uint8_t {
    CLAIM_FAILED = 0,   // lock or re-attach failed, the table is full, or queues could not be set up
    CLAIM_NEW = 1,      // a free slot was claimed
    CLAIM_REUSED = 2,   // the slot of that name was taken over (its owner ended or is gone)
    CLAIM_HELD = 3,     // the slot of that name belongs to another process that is alive
    CLAIM_MISSING = 4   // no slot has that name, and none was to be made
};

// Whether a slot is still held by the claim a process made (checkClaim,
// setClaimedStatus).
enum SlotHold : uint8_t {
    SLOT_UNKNOWN = 0,  // the lock or the re-attach failed; nothing is known
    SLOT_HELD = 1,     // the slot still shows the claim
    SLOT_LOST = 2      // the slot was freed or claimed anew since
};

// One slot as the node judges it, read in one locked step
// (getProcessSlotView).
struct ProcessSlotView {
    uint8_t status;
    uint64_t createdTime;  // 0: the slot is free
    uint64_t lastseen;
    uint32_t osID;
    uint64_t osStart;      // start time of the process osID; 0 = not known
    bool spaceClaimed;     // a space took the slot (not only made for one)
};

static const uint32_t MAXPROCESSES = 64;
// A slot's owner counts as alive while its process runs and its heartbeat
// is at most this old; the node frees slots whose heartbeat is older.
static const uint32_t PROCESSLIVEMS = 3000;
// A claim that watches a named slot's heartbeat looks at it this often; a
// pause of the claimer longer than CLAIMSTALLUS between two looks starts
// its watch again (it may have missed a time another process held the
// table's lock).
static const uint32_t CLAIMLOOKMS = 20;
static const uint64_t CLAIMSTALLUS = 1000000;
static const uint32_t MAXQUEUES = 256;
static const uint64_t PROCESSMEMORYHEADSIZE = 5365800;
static const uint64_t PROCESSQUEUEHEADSIZE = 304;
static const uint64_t PROCESSQUEUEINITSIZE = 2352;
static const uint64_t PROCESSWARNSIZE = 20000000ULL;

// Message statistics of one process slot.
struct ProcessStats {
    uint64_t time;
    uint64_t msgInCount;
    uint64_t msgInBytes;
    char recentInMsg[40960];
    uint64_t msgOutCount;
    uint64_t msgOutBytes;
    char recentOutMsg[40960];
    uint64_t procMemUsage;
    uint64_t currentCPUTicks;
    uint32_t recentInPos;
    uint32_t recentOutPos;
};

struct ProcessInfoStruct {
    uint32_t id;
    uint16_t nodeID;
    uint8_t padding1[2];
    uint64_t createdTime;  // 0 = free slot
    uint64_t lastseen;
    uint8_t status;
    // 1 once a space has claimed the slot (claimProcess); 0 while it is a
    // slot made for a space (createNewProcess), whose osID is its maker's:
    // nobody's until a space claims it. In what was padding.
    uint8_t spaceClaimed;
    uint8_t padding2[2];
    uint32_t osID;
    uint8_t type;
    char name[257];
    char commandline[1025];
    // Start time of the process osID (utils::GetProcessStartTime, clock
    // ticks after boot), recorded with it: 40 bits, little-endian, in what
    // was padding; 0 = not known. Read and written by ProcessMemory only.
    uint8_t osStart[5];
    ProcessStats stats;
    AveragePerfStats perfStats;
    uint16_t cmdQID;
    uint16_t msgQID;
    uint16_t sigQID;
    uint16_t reqQID;
};

struct ProcessMemoryStruct {
    uint64_t size;
    uint32_t cid;  // PROCESSMEMORYID
    // The journal of a structural change of the queue blocks (a queue set
    // up, grown or deleted) that is under way, in what was padding: the
    // change and its step here (0: none), how far the step has come in
    // journalProgress. Read and written by the queue code only.
    uint32_t journalChange;
    uint64_t createdTime;
    uint32_t count;
    uint32_t journalProgress;
    uint64_t usage;
    ProcessInfoStruct processes[MAXPROCESSES];
    uint64_t qIndex[MAXQUEUES];
};

struct MessageQueueHeader {
    uint64_t size;
    uint32_t id;
    uint32_t count;
    uint64_t startPos;
    uint64_t endPos;
    uint64_t padding;
    char name[257];
    uint8_t padding2[3];
    // When the message that ends a reader's wait was posted (low 32 bits of
    // the monotonic clock in microseconds), in what was padding; 0 while no
    // reader waits. A hint only (see QueueSpinPolicy.h in the sources).
    uint32_t postStamp;
};

static_assert(sizeof(ProcessStats) == 81984, "process stats are 81,984 bytes");
static_assert(offsetof(ProcessStats, msgOutCount) == 40984, "process stats msgOutCount");
static_assert(offsetof(ProcessStats, procMemUsage) == 81960, "process stats procMemUsage");
static_assert(offsetof(ProcessStats, recentOutPos) == 81980, "process stats recentOutPos");
static_assert(sizeof(ProcessInfoStruct) == 83808, "process slot is 83,808 bytes");
static_assert(offsetof(ProcessInfoStruct, createdTime) == 8, "slot createdTime");
static_assert(offsetof(ProcessInfoStruct, status) == 24, "slot status");
static_assert(offsetof(ProcessInfoStruct, spaceClaimed) == 25, "slot claim mark, after the status");
static_assert(offsetof(ProcessInfoStruct, osID) == 28, "slot osID");
static_assert(offsetof(ProcessInfoStruct, name) == 33, "slot name");
static_assert(offsetof(ProcessInfoStruct, commandline) == 290, "slot commandline");
static_assert(offsetof(ProcessInfoStruct, osStart) == 1315 && sizeof(ProcessInfoStruct::osStart) == 5,
              "the start time of the slot's process fills the padding after the command line");
static_assert(offsetof(ProcessInfoStruct, stats) == 1320, "slot stats");
static_assert(offsetof(ProcessInfoStruct, perfStats) == 83304, "slot perfStats");
static_assert(offsetof(ProcessInfoStruct, cmdQID) == 83800, "slot queue ids");
static_assert(offsetof(ProcessMemoryStruct, journalChange) == 12 &&
                  offsetof(ProcessMemoryStruct, journalProgress) == 28,
              "the queue journal words fill the region head's padding");
static_assert(offsetof(ProcessMemoryStruct, usage) == 32, "process region usage");
static_assert(offsetof(ProcessMemoryStruct, processes) == 40, "process region slots");
static_assert(offsetof(ProcessMemoryStruct, qIndex) == 5363752, "process region queue index");
static_assert(sizeof(ProcessMemoryStruct) == PROCESSMEMORYHEADSIZE, "process region head");
static_assert(sizeof(MessageQueueHeader) == PROCESSQUEUEHEADSIZE, "queue head is 304 bytes");
static_assert(offsetof(MessageQueueHeader, padding) == 32, "queue padding");
static_assert(offsetof(MessageQueueHeader, name) == 40, "queue name");
static_assert(offsetof(MessageQueueHeader, postStamp) == 300,
              "the post stamp is the last aligned word of the queue head's padding");

class ProcessMemory
    : public MasterRegion<ProcessMemory, MasterMemory,
                          &MasterMemory::getProcessShmemSerial,
                          &MasterMemory::getProcessShmemSize,
                          &MasterMemory::incrementProcessShmemSerial,
                          &MasterMemory::setProcessShmemSize> {
public:
    explicit ProcessMemory(MasterMemory* master);
    ~ProcessMemory() override;

    bool create(uint32_t initialProcCount);
    bool open() override;
    bool resize(uint64_t newMemorySize);
    bool getMemoryUsage(uint64_t& alloc, uint64_t& usage);

    // ---- slots ----
    bool createNewProcess(const char* name, uint16_t& id);
    // Finds the slot named name (ignoring case) and claims it for the
    // process osid, or, with mayCreate, claims a free slot when none has the
    // name; all in one step under the region lock. A named slot whose owner
    // is another process that is alive (a space's claim, status below 6,
    // its process running, and a heartbeat written within PROCESSLIVEMS as
    // this process watches it on the monotonic clock: the claim waits up to
    // that long for a write while its owner runs) is left alone: CLAIM_HELD
    // with id set. A slot made for a space
    // (createNewProcess) has no owner until a space claims it, and keeps its
    // creation time when it does. Any other claim stores osid and a creation
    // time that differs from every earlier claim of the slot; that time
    // (claim) is the claim's identity, which the owner hands to checkClaim,
    // setClaimedStatus and the queue waits.
    SlotClaim claimProcess(const char* name, bool mayCreate, uint32_t osid, uint16_t& id,
                           uint64_t& claim);
    // SLOT_HELD while slot id still shows the claim made at claim.
    SlotHold checkClaim(uint16_t id, uint64_t claim);
    // Heartbeat write of a claim's owner: writes as setProcessStatus does,
    // only while the slot still shows the claim.
    SlotHold setClaimedStatus(uint16_t id, uint64_t claim, uint8_t status, uint64_t currentCPUTicks);
    bool deleteProcess(uint16_t id);
    // Deletes slot id as deleteProcess does, only while it still shows the
    // claim (creation time), the last write (lastseen) and the process
    // (osID) it was judged by: a slot claimed again, written to since or
    // given another process id is kept. One locked step.
    bool deleteProcessIfUnchanged(uint16_t id, uint64_t createdTime, uint64_t lastseen, uint32_t osID);
    // Status, times and process of slot id in one locked step; false when
    // the lock or the re-attach failed (view untouched). A free slot reads
    // all zero.
    bool getProcessSlotView(uint16_t id, ProcessSlotView& view);
    bool getProcessID(const char* name, uint16_t& id);
    uint16_t getProcessIDFromOSID(uint32_t osid);
    bool getProcessName(uint16_t id, char* name, uint32_t maxSize);
    bool getProcessCommandLine(uint16_t id, char* cmdline, uint32_t maxSize);
    uint64_t getProcessCreateTime(uint16_t id);
    uint32_t getProcessOSID(uint16_t id);
    uint8_t getProcessStatus(uint16_t id, uint64_t& lastseen, uint64_t& createTime);
    uint8_t getProcessStatus(uint16_t id, uint64_t& lastseen);
    bool setProcessOSID(uint16_t id, uint32_t osid);
    bool setProcessType(uint16_t id, uint8_t type);
    bool setProcessCommandLine(uint16_t id, const char* cmdline);
    bool setProcessStatus(uint16_t id, uint8_t status, uint64_t currentCPUTicks);
    bool checkProcessHeartbeats(uint32_t timeoutMS, std::list<ProcessInfoStruct>& procIssues);
    std::vector<ProcessInfoStruct>* getAllProcesses();
    bool addToProcessStats(uint16_t id, DataMessage* inputMsg, DataMessage* outputMsg);
    AveragePerfStats getProcessPerfStats(uint16_t procID);
    bool setProcessPerfStats(uint16_t procID, AveragePerfStats& perfStruct);
    bool addLocalPerformanceStats(std::list<PerfStats>& perfStats);
    bool getQueueSizes(uint16_t procID, uint64_t& bytes, uint32_t& count);

    // ---- queues ----
    bool addToCmdQ(uint16_t procID, DataMessage* msg);
    bool addToMsgQ(uint16_t procID, DataMessage* msg);
    bool addToSigQ(uint16_t procID, DataMessage* msg);
    bool addToReqQ(uint16_t procID, DataMessage* msg);
    bool addToAllSignalQs(DataMessage* msg);
    bool addToAllSignalQsExcept(DataMessage* msg, uint16_t except);
    // With a non-zero claim (see claimProcess) a wait reads only while the
    // slot still shows that claim, checked under the lock of every take: a
    // process that lost its slot gets nothing of the next owner's queues.
    DataMessage* waitForCmdQ(uint16_t procID, uint32_t timeout, uint64_t claim = 0);
    DataMessage* waitForMsgQ(uint16_t procID, uint32_t timeout, uint64_t claim = 0);
    DataMessage* waitForSigQ(uint16_t procID, uint32_t timeout, uint64_t claim = 0);
    DataMessage* waitForReqQ(uint16_t procID, uint32_t timeout, uint64_t claim = 0);
    // Waits until the queue of kind qType (QUEUE_*) holds a message or a
    // post comes, without taking a message: true then, false after timeout
    // milliseconds. Lets a pool of threads sleep on the queue itself and take
    // the lock that orders their reads only once there is something to read
    // (a wait*Q call with timeout 0 then takes it).
    bool waitForPost(uint16_t procID, uint8_t qType, uint32_t timeout, uint64_t claim = 0);
    uint32_t getCmdQCount(uint16_t procID);
    uint32_t getMsgQCount(uint16_t procID);
    uint32_t getSigQCount(uint16_t procID);
    uint32_t getReqQCount(uint16_t procID);
    bool printQ(MessageQueueHeader* qHeader);
    // The number of messages in a process's message queue, read without
    // the lock: for a node a newer one took the port from, which may take
    // neither the lock nor the messages any more, and for the regions of a
    // node that was killed. Counted by walking the ring over the sound
    // messages it holds, not read from the queue's count, which a process
    // killed in an append leaves one too high, and which in a damaged
    // region can say anything.
    uint32_t peekMsgQCount(uint16_t procID);
    // Whether the semaphores of every queue of slot procID can be had (made
    // or opened): a reader without one would not wait but spin. False too
    // for a slot not in use.
    bool haveQueueSemaphores(uint16_t procID);
    // The queue head without taking the lock (stress tests only).
    MessageQueueHeader* fuzzPeekQHeader(uint16_t procID, uint8_t qType) {
        return getQHeader(procID, qType);
    }

    static bool UnitTest();
    static bool PerfTest();
    static bool FuzzTest();
    static bool ConcFuzzTest();

    MasterMemory* master;
    ProcessMemoryStruct* header;
    // The queues' semaphores, by queue id (a reused id has the same name).
    RegionSemaphores qSemaphores;

protected:
    uint32_t masterSerial() override;
    bool checkMapping(const char* map, uint64_t size) override;
    void attached() override;

private:
    // A queue block's head fields, read once and checked (loadRing).
    struct QueueRing {
        MessageQueueHeader* q;
        char* ring;
        uint64_t cap, s, e, pad;
        uint32_t count;
        uint16_t id;
    };
    // The bytes [from, from + len) that a structural change moves by delta.
    struct QueueMove {
        uint64_t usage, off, from, len, delta;
        bool up;
    };
    // Bytes of the table that a move has already carried: those at [lo, hi)
    // now lie shift bytes higher (up) or lower.
    struct MovedBytes {
        uint64_t lo, hi, shift;
        bool up;
    };
    // The region frame of this class: a structural change that a killed
    // holder left half done is finished before the operation starts.
    class ProcessFrame : public RegionFrame {
    public:
        ProcessFrame(ProcessMemory* pm, const char* label) : RegionFrame(pm, label) {
            if (*this && pm->changePending())
                pm->recoverQueueChange();
        }
    };

    // True when the journal of structural changes holds one (any value,
    // checked by recoverQueueChange).
    bool changePending() const {
        return region &&
               __atomic_load_n(&reinterpret_cast<const ProcessMemoryStruct*>(region)->journalChange,
                               __ATOMIC_RELAXED) != 0;
    }
    MessageQueueHeader* getQHeader(uint16_t procID, uint8_t qType);
    bool loadRing(uint16_t id, QueueRing& r);
    // The queue of a slot; with a non-zero claim only while the slot still
    // shows that claim.
    bool queueOf(uint16_t procID, uint8_t qType, QueueRing& r, uint64_t claim = 0);
    bool setupNextAvailableQ(uint16_t& qID);
    bool deleteQ(uint16_t id);
    bool addToQ(uint16_t procID, uint8_t qType, const char* raw, uint64_t len,
               utils::Semaphore** post);
    DataMessage* waitForQ(RegionFrame& frame, uint16_t procID, uint8_t qType, uint32_t timeout,
                          uint64_t claim);
    bool waitPosted(RegionFrame& frame, QueueRing& r, uint64_t& start, uint32_t timeout);
    char* takeMessage(QueueRing& r, uint32_t& copied);
    bool resizeQ(uint16_t id);
    // The semaphore of queue id. A reader about to wait has its handle
    // checked by the clock; a post goes by the holder's clock (see
    // RegionSemaphores::recent), or by nowUS when the append read the clock.
    utils::Semaphore* queueSemaphore(uint16_t id, bool forPost = false, uint64_t nowUS = 0);
    ProcessInfoStruct* slot(uint16_t id);  // in-use slot or null
    bool addQ(const char* label, uint16_t procID, uint8_t qType, DataMessage* msg);
    DataMessage* waitQ(const char* label, uint16_t procID, uint8_t qType, uint32_t timeout,
                       uint64_t claim);
    uint32_t countQ(const char* label, uint16_t procID, uint8_t qType);
    void resetQueue(QueueRing& r, const char* why);
    bool queueReferenced(uint16_t qid, uint16_t exceptSlot);
    void dropOrphanQueues();
    void freeSlot(uint16_t id, ProcessInfoStruct* p);
    // Journalled structural changes of the queue blocks.
    uint32_t& journalA();
    uint32_t& journalB();
    uint32_t nextQueue(uint32_t id);
    uint64_t blockEnd(uint32_t id, uint64_t off, uint64_t size, uint64_t usage);
    bool blocksSound(uint32_t skip, const MovedBytes& moved, bool mend);
    bool planMove(uint32_t kind, uint16_t id, QueueMove& m);
    void runMove(uint32_t kind, const QueueMove& m, uint64_t done);
    bool rebuildIndex(uint64_t usage, const char* step);
    bool runChange(uint32_t kind, uint16_t id, uint32_t step, bool resume);
    void recoverQueueChange();
};

void Register_ProcessMemory_Tests();

}  // namespace tevaku

#endif  // ZULTA_PROCESSMEMORY_H
