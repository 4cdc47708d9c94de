// MemoryManager: the one object through which a process holds the shared
// memory of a node.  The node creates every region of its port; each space
// connects to them.  A management thread keeps the clocks of all processes
// of the node in step, lets the data maps grow and renews the heartbeat.
#ifndef ZULTA_MEMORYMANAGER_H
#define ZULTA_MEMORYMANAGER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DataMessage.h"
#include "MemoryController.h"
#include "Types.h"

namespace tevaku {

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
    // Why the last connect failed, in a few words ("" after a success).
    const std::string& connectFailure() const { return failure; }
    // After create was refused because another node runs on the port: that
    // node's process id (0: not known).
    uint32_t portOwner() const { return ownerPID; }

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
    // Whether the management thread this manager started still holds its
    // registry slot.
    bool managementThreadLives() const;

    // Node side, the first step of a stop: marks the port's record
    // stopping (no space connects and no post reaches the node from then
    // on; the node still drains its queue and tells its spaces to end),
    // waits for the posts and slot claims that began before the mark, and
    // bounds every lock wait of this manager, its destruction included, by
    // boundMS from now.  False when the record was not live any more or the
    // wait for the process table's lock gave up.
    bool beginStop(uint32_t boundMS);
    // Milliseconds left of the stop's bound (0 when it passed or no stop
    // began).
    uint32_t stopTimeLeftMS() const;
    // Async-signal-safe: lock waits under way or to come give up at once,
    // until beginStop sets the stop's bound.
    void interruptLockWaits();
    // Space side: every lock wait of this manager, under way or to come,
    // gives up at `until` (a GetMonotonicTime time) at the latest, so that a lock
    // another process keeps (one stopped while holding it) holds a step up
    // no longer than its share of a bound; 0 lifts the limit. A node's
    // stop keeps its own bound.
    void limitLockWaits(uint64_t until);
    // Node side: a newer node has taken the port over (its record was
    // replaced); this manager renews nothing any more.
    bool replacedByNewerNode() const;
    // The port's record is stopping or gone: no new space, no new post.
    bool nodeStopping() const;
    // Node side, before create: the port's index entry shows the node
    // starting (spaces do not connect yet) until announceRunning, so that
    // no space meets a catalogue the node has not entered yet.
    void holdStarting() { startingHeld = true; }
    bool announceRunning();
    // Node side, after create: the messages that were still queued in the
    // regions of an earlier node of the port that ended without its stop
    // (killed), by slot with messages (0: that node's own queue, of posts
    // it had not routed; others: its spaces' queues, of what no space had
    // taken). Counted once no space of that node could take anything more,
    // right before those regions were cleared.
    const std::vector<std::pair<uint16_t, uint32_t>>& staleQueuedMessages() const { return staleQueued; }
    // Node side, after create: the drops that earlier node had counted and
    // not reported yet (MasterMemory::keepUnreportedDrops); false when its
    // record held a damaged count (then 0).
    bool staleUnreportedDrops(uint64_t& drops) const {
        drops = staleDrops;
        return !staleDropsDamaged;
    }

    static bool UnitTest();
    static bool ShmUnitTest();

    TemporalMemory* temporalMemory;
    ProcessMemory* processMemory;
    ComponentMemory* componentMemory;
    DataMapsMemory* dataMapsMemory;
    MyrantexIndex* myrantexIndex;
    MasterMemory* masterMemory;
    std::atomic<bool> shouldContinue;
    std::atomic<bool> isRunning;
    bool isLocalMaster;
    uint32_t managementThreadID;
    // The registry's number of the management thread's start (0: none).
    uint64_t managementThreadStart = 0;
    // Set by the management thread as it enters its loop (from then on it
    // lowers isRunning however it ends).
    std::atomic<bool> managementEntered{false};
    uint16_t thisInstance;

private:
    std::string failure;
    uint32_t ownerPID = 0;
    // The port this node holds (utils::ClaimPort), -1 for none.
    int32_t heldPort = -1;
    std::vector<std::pair<uint16_t, uint32_t>> staleQueued;
    uint64_t staleDrops = 0;
    bool staleDropsDamaged = false;
    // A create that failed while it held the port: what it made of the port
    // goes with the manager.
    bool startFailed = false;
    bool createRegions(uint16_t sysID, uint32_t slotCount, uint16_t binCount, uint32_t minBlockSize,
                       uint32_t maxBlockSize, uint64_t initSize, uint64_t maxSize);
    bool startManagement();
    void managementPass();
    void removePortObjects();
    // Hands the bound of lock waits to the master record and the regions.
    void boundLockWaits();

    // Time by which lock waits of this manager give up (0: none; 1: half a
    // second from the first wait that sees it, see shm::EnterLock).
    std::atomic<uint64_t> lockBound{0};
    std::atomic<bool> stopBegun{false};
    std::atomic<bool> replacedSeen{false};
    std::atomic<bool> startingHeld{false};
    // Orders the two writers of the node's index entry: the management
    // thread's heartbeat and announceRunning.
    std::mutex indexWriteLock;

    // Node side: when the management thread last deleted the requests of
    // askers that ended.
    uint64_t lastAskerSweep = 0;
    // Node side: when the data maps' maintenance last ran, and when a lock
    // found busy at every pass since was last logged (monotonic us).
    uint64_t maintainedAt = 0;
    uint64_t busyLoggedAt = 0;

    // The management thread sleeps between passes on this; the destructor
    // wakes it so it ends at once.
    std::mutex managementMutex;
    std::condition_variable managementWake;

    MemoryManager(const MemoryManager&) = delete;
    MemoryManager& operator=(const MemoryManager&) = delete;
};

// Thread entry handed to the thread registry: runs runManager of the manager.
void* MemoryManagement(void* manager);

void Register_MemoryManager_Tests();

}  // namespace tevaku

#endif  // ZULTA_MEMORYMANAGER_H
