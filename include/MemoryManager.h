// MemoryManager: the one object through which a process holds the shared
// memory of a node.  The node creates every region of its port; each space
// connects to them.  A management thread keeps the clocks of all processes
// of the node in step, lets the data maps grow and renews the heartbeat.
//
// The performance records shared by the component and process tables are
// declared here as well; they are wire formats (fixed sizes and offsets).
#ifndef ZULTA_MEMORYMANAGER_H
#define ZULTA_MEMORYMANAGER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "DataMessage.h"
#include "MemoryController.h"
#include "Types.h"

namespace tevaku {

// Records below may sit at any byte inside a region (component records are
// packed back to back), so they carry their padding explicitly and are
// byte-aligned.
#pragma pack(push, 1)
// One raw performance sample of a component or process.
struct PerfStats {
    uint32_t compID;
    uint16_t spaceID;
    uint16_t nodeID;
    uint32_t osID;
    uint8_t type;
    uint8_t status;
    uint8_t padding1[2];
    uint64_t currentCPUTicks;
    uint64_t currentMemoryBytes;
    uint64_t totalInputBytes;
    uint64_t totalInputCount;
    uint64_t totalOutputBytes;
    uint64_t totalOutputCount;
    uint64_t runCount;
    uint64_t totalQueueBytes;
    uint32_t totalQueueCount;
    uint8_t padding2[4];
    uint64_t firstRunStartTime;
    uint64_t currentRunStartTime;
    uint64_t totalCycleCount;
    uint64_t totalRunCount;
    uint32_t migrationCount;
    uint8_t padding3[4];
};

// Averaged figures over three periods (item i belongs to periodsMS[i]).
struct AveragePerfStats {
    uint64_t time;
    uint32_t periodsMS[3];
    uint8_t padding[4];
    PerfStats lastStats;
    double percentOfSystemCPU[3];
    double percentOfOSCPU[3];
    double localSystemCPUUsage[3];
    double localSystemMemoryUsage[3];
    double computerCPUUsage[3];
    double computerMemoryUsage[3];
    uint64_t maxMemoryBytes;
    double memoryBytesAverage[3];
    double dataInputBytesPerSec[3];
    double dataInputCountPerSec[3];
    double dataOutputBytesPerSec[3];
    double dataOutputCountPerSec[3];
    double dataQueueBytesAverage[3];
    uint64_t dataQueueCountAverage[3];
    double cycleCountPerSec[3];

    std::string toXML() const;
};
#pragma pack(pop)

static_assert(sizeof(PerfStats) == 128, "performance sample is 128 bytes");
static_assert(offsetof(PerfStats, type) == 12, "sample type");
static_assert(offsetof(PerfStats, currentCPUTicks) == 16, "sample cpu ticks");
static_assert(offsetof(PerfStats, totalQueueCount) == 80, "sample queue count");
static_assert(offsetof(PerfStats, firstRunStartTime) == 88, "sample first run");
static_assert(offsetof(PerfStats, migrationCount) == 120, "sample migration count");
static_assert(sizeof(AveragePerfStats) == 496, "averaged figures are 496 bytes");
static_assert(offsetof(AveragePerfStats, lastStats) == 24, "averaged last sample");
static_assert(offsetof(AveragePerfStats, percentOfSystemCPU) == 152, "averaged system cpu");
static_assert(offsetof(AveragePerfStats, maxMemoryBytes) == 296, "averaged max memory");
static_assert(offsetof(AveragePerfStats, memoryBytesAverage) == 304, "averaged memory");
static_assert(offsetof(AveragePerfStats, dataQueueCountAverage) == 448, "averaged queue count");
static_assert(offsetof(AveragePerfStats, cycleCountPerSec) == 472, "averaged cycles");

// Recent-message rings of the statistics records: ten slots of 4,096 bytes.
// Stores the message (or its bounded draft when longer) into one slot.
bool StoreRecentMessage(char* slot, DataMessage* msg);
// True when a slot holds a message that may be read: stored size between
// 200 and 4,096 bytes, the message cid, a set time and valid entries.
bool RecentMessageReadable(const char* slot);
// XML of the occupied slots of a ring, in slot order.
std::string RecentMessagesXML(const char* ring);
// A record of the shared regions (statistics, performance) with every byte
// zero: what a failed read returns.
template <class Record>
Record ZeroedRecord() {
    Record r;
    std::memset(static_cast<void*>(&r), 0, sizeof(r));
    return r;
}

// Stores the message into the slot at pos (taken modulo the ring's ten
// slots) and returns the position of the slot after it.
uint32_t StoreRecentMessageAt(char* ring, uint32_t pos, DataMessage* msg);

// Counts the input and output messages (either may be null) into a
// statistics record's counters and rings (msgIn/msgOut count and bytes,
// recentIn/recentOut ring and position).
template <class Stats>
void CountRecentMessages(Stats& s, DataMessage* inputMsg, DataMessage* outputMsg) {
    if (inputMsg) {
        s.msgInCount++;
        s.msgInBytes += inputMsg->getSize();
        s.recentInPos = StoreRecentMessageAt(s.recentInMsg, s.recentInPos, inputMsg);
    }
    if (outputMsg) {
        s.msgOutCount++;
        s.msgOutBytes += outputMsg->getSize();
        s.recentOutPos = StoreRecentMessageAt(s.recentOutMsg, s.recentOutPos, outputMsg);
    }
}

class TemporalMemory;
class ProcessMemory;
class ComponentMemory;
class DataMapsMemory;

class MemoryManager {
public:
    MemoryManager();
    ~MemoryManager();

    // Node side: creates every region of port sysID (force is not used).
    bool create(uint16_t sysID, uint32_t slotCount, uint16_t binCount, uint32_t minBlockSize,
                uint32_t maxBlockSize, uint64_t initSize, uint64_t maxSize, bool force);
    // Space side: attaches to the regions of a running node.
    bool connect(uint16_t port, bool isLocalMaster);

    uint8_t getNodeStatus(uint64_t& lastseen, uint64_t& createdTime);
    uint16_t getNodeID();
    bool setNodeID(uint16_t id);
    bool getTimeSyncData(uint64_t& tmc, int64_t& adjust);
    bool setTimeSyncData(uint64_t tmc, int64_t adjust);

    bool insertMessage(DataMessage* msg, uint64_t& id);
    DataMessage* getCopyOfMessage(uint64_t id);
    bool getMemoryUsage(uint64_t& sysAlloc, uint64_t& sysUsage, uint64_t& dataAlloc,
                        uint64_t& dataUsage);
    DataMessage* retrieveAllSystemIDs();

    std::string typeToText(MyrType type);
    std::string contextToText(MyrContext context);
    std::string subTypeToText(uint16_t id);
    std::string subContextToText(uint16_t id);
    std::string getComponentName(uint32_t compID);

    uint32_t runManager();

    static bool UnitTest();
    static bool ShmUnitTest();

    TemporalMemory* temporalMemory;
    ProcessMemory* processMemory;
    ComponentMemory* componentMemory;
    DataMapsMemory* dataMapsMemory;
    MyrantexIndex* myrantexIndex;
    MasterMemory* masterMemory;
    volatile bool shouldContinue;
    volatile bool isRunning;
    bool isLocalMaster;
    uint32_t managementThreadID;
    uint16_t thisInstance;

private:
    bool startManagement();
    void managementPass();

    MemoryManager(const MemoryManager&) = delete;
    MemoryManager& operator=(const MemoryManager&) = delete;
};

// Thread entry handed to the thread registry: runs runManager of the manager.
void* MemoryManagement(void* manager);

void Register_MemoryManager_Tests();

}  // namespace tevaku

#endif  // ZULTA_MEMORYMANAGER_H
