// MemoryController: the node's machine-wide index, the per-port master
// record, and the frame that every shared region of a port is built on.
//
// Shared-memory records in this header are wire formats shared by the node
// and every component process: plain structs whose offsets are fixed by
// static_assert.  Regions are addressed by byte offsets only.
#ifndef ZULTA_MEMORYCONTROLLER_H
#define ZULTA_MEMORYCONTROLLER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "DataMessage.h"
#include "Utils.h"
#include "ObjectIDs.h"

namespace tevaku {

// Status of a node in its index entry.
enum NodeIndexStatus : uint8_t {
    NODE_NONE = 0,      // free entry, or no node known
    NODE_STOPPED = 1,   // the node's memory manager was destroyed
    NODE_STARTING = 2,  // a node is preparing (never written by the kit)
    NODE_RUNNING = 3    // all regions created; rewritten as the heartbeat
};

static const uint32_t MYRANTEXINDEXENTRIES = 128;
static const uint64_t MYRANTEXINDEXSIZE = 3084;
static const uint64_t MASTERMEMORYSIZE = 144;
// Master record status: 1 while the record is the port's own; a node that
// starts on the port writes MASTERSUPERSEDED into the record it replaces,
// and a node that ends writes MASTERENDED into its own before it removes
// any name.  Either way nothing of the record's regions is used any more.
static const uint16_t MASTERLIVE = 1;
static const uint16_t MASTERSUPERSEDED = 2;
static const uint16_t MASTERENDED = 3;
// Written by the node's first step when it stops: from then on no space
// connects and nothing is posted to the node, while everything else still
// works (the node drains its queue and tells its spaces to end).
static const uint16_t MASTERSTOPPING = 4;
// Where the process of a port's node cannot be judged (no process id in
// its master record), a node whose heartbeat is older than this no longer
// runs (spaces give up on such a node too).
static const int64_t NODEINDEXSTALEMS = 5000;
// How long a starting node waits for the process that holds its port (or
// that its master record names) to end before it is refused: a node killed
// a moment ago is still ending for a few milliseconds.
static const uint64_t PORTENDGRACEUS = 1000000;
// How long a node waits for the head of a node index that another node
// has made but not filled in yet.
static const uint64_t INDEXHEADWAITUS = 2000000;

// Whether the node of a port runs, as judged from its master record: its
// process (pid and start time) runs or has ended; where the record names no
// process, its heartbeat on the monotonic clock (or, lacking that, the
// index's) is at most NODEINDEXSTALEMS old or not.
enum class NodeLiveness { Runs, Gone, NoRecord };

// Lock names of a port's four regions (by port).
static const char* const PROCESSMEMORYLOCKFORMAT = "MyrantexProcessMemoryMutex_%u";
static const char* const COMPONENTMEMORYLOCKFORMAT = "MyrantexComponentMemoryMutex_%u";
static const char* const DATAMAPSMEMORYLOCKFORMAT = "MyrantexDataMapsMemoryMutex_%u";
static const char* const TEMPORALMEMORYLOCKFORMAT = "MyrantexTemporalMemoryMutex_%u";
// Every region operation waits this long for its lock.
static const uint32_t REGIONLOCKTIMEOUT = 5000;
// The process table, component table and data maps never exceed this.
static const uint64_t REGIONMAXSIZE = 100000000ULL;

#pragma pack(push, 4)
// Head of the machine-wide node index "MyrantexIndex".
struct MyrantexIndexStruct {
    uint32_t size;   // 3084
    uint32_t cid;    // MYRANTEXINDEXID
    uint32_t count;  // not maintained
};

// One node's entry; entries start at offset 12, so 64-bit fields are only
// 4-byte aligned (hence the packing).
struct MyrantexIndexEntry {
    uint16_t port;        // 0 = free
    uint8_t status;       // NodeIndexStatus
    uint8_t padding[5];
    uint64_t heartbeat;   // time of the last status write
    uint64_t instanceID;  // start time of the node that claimed the entry
};
#pragma pack(pop)

static_assert(sizeof(MyrantexIndexStruct) == 12, "index head is 12 bytes");
static_assert(sizeof(MyrantexIndexEntry) == 24, "index entry is 24 bytes");
static_assert(offsetof(MyrantexIndexEntry, status) == 2, "index entry status");
static_assert(offsetof(MyrantexIndexEntry, padding) == 3, "index entry padding");
static_assert(offsetof(MyrantexIndexEntry, heartbeat) == 8, "index entry heartbeat");
static_assert(offsetof(MyrantexIndexEntry, instanceID) == 16, "index entry instance");
static_assert(12 + 24 * MYRANTEXINDEXENTRIES == MYRANTEXINDEXSIZE, "index size");

// The per-port master record "MyrantexNode_%u".
struct MemoryMasterStruct {
    uint64_t size;                // 144
    uint32_t cid;                 // MYRANTEXMASTERID
    uint16_t nodeID;
    uint16_t status;              // MASTERLIVE at creation; MASTERSUPERSEDED or MASTERENDED after
    uint64_t createdTime;
    uint64_t currentTMC;          // clock offset published by the node
    int64_t localSyncAdjustment;  // network correction published by the node
    uint64_t memAlloc;            // the node's process start time (utils::GetProcessStartTime), with its pid below
    uint64_t memUsage;            // the node's heartbeat on CLOCK_MONOTONIC (GetMonotonicTime), every 100 ms
    uint64_t currentCPUTicks;     // reserved
    uint32_t componentCount;      // reserved
    uint32_t throughputCount;     // reserved
    uint64_t throughputSize;      // the node's drops counted and not yet reported, with a check (see
                                  // MasterMemory::keepUnreportedDrops)
    uint32_t dynamicShmemSerial;  // temporal store
    uint32_t processShmemSerial;
    uint32_t componentShmemSerial;
    uint32_t datamapsShmemSerial;
    uint32_t dynamicShmemLocks;   // reserved
    uint32_t processShmemLocks;   // reserved
    uint32_t componentShmemLocks; // reserved
    uint32_t padding;             // the node's process id (0: not known)
    uint64_t dynamicShmemSize;
    uint64_t processShmemSize;
    uint64_t componentShmemSize;
    uint64_t datamapsShmemSize;
};

static_assert(sizeof(MemoryMasterStruct) == 144, "master record is 144 bytes");
static_assert(offsetof(MemoryMasterStruct, nodeID) == 12, "master nodeID");
static_assert(offsetof(MemoryMasterStruct, status) == 14, "master status");
static_assert(offsetof(MemoryMasterStruct, createdTime) == 16, "master createdTime");
static_assert(offsetof(MemoryMasterStruct, currentTMC) == 24, "master currentTMC");
static_assert(offsetof(MemoryMasterStruct, localSyncAdjustment) == 32, "master sync");
static_assert(offsetof(MemoryMasterStruct, componentCount) == 64, "master componentCount");
static_assert(offsetof(MemoryMasterStruct, throughputSize) == 72 && offsetof(MemoryMasterStruct, throughputSize) % 8 == 0,
              "master throughputSize, one aligned word (the node's unreported drops)");
static_assert(offsetof(MemoryMasterStruct, dynamicShmemSerial) == 80, "master serials");
static_assert(offsetof(MemoryMasterStruct, datamapsShmemSerial) == 92, "master datamaps serial");
static_assert(offsetof(MemoryMasterStruct, componentShmemLocks) == 104, "master locks");
static_assert(offsetof(MemoryMasterStruct, dynamicShmemSize) == 112, "master sizes");
static_assert(offsetof(MemoryMasterStruct, datamapsShmemSize) == 136, "master datamaps size");

// The machine-wide node index.  Never removed; each node writes only its own
// entry, spaces only read.
class MyrantexIndex {
public:
    MyrantexIndex();
    ~MyrantexIndex();  // marks the entry NODE_STOPPED when attached

    static bool GetStatus(uint16_t port, uint8_t& status, uint64_t& heartbeat);
    // Empty when this process may open the index (or there is none yet);
    // otherwise whose it is.
    static std::string AccessProblem();
    // Takes the port's entry, else a free one, else (the index being full)
    // the entry of a node that stopped or whose heartbeat is stale, oldest
    // heartbeat first.  The entry of a running node is never taken.
    bool init(uint16_t port, uint64_t instanceID);
    // Writes status and heartbeat into this node's entry; when another node
    // took the entry over meanwhile, claims one again first (false when
    // none can be had).
    bool setStatus(uint8_t status);
    // Leaves the entry as it is (a newer node of the port uses it now).
    void detach() { entry = nullptr; }

    // Test hook: the name of the index segment ("MyrantexIndex"), so that a
    // test can fill an index of its own without touching the machine's.
    // Set it before any index is used; null restores the default.
    static void SetSegmentName(const char* name);

    MyrantexIndexStruct* index;
    MyrantexIndexEntry* entry;

private:
    bool claim();
    uint16_t port;
    uint64_t instanceID;
    bool initDone;  // init took an entry
};

// What the temporal store needs of a master record.
class MemoryController {
public:
    virtual ~MemoryController() {}
    virtual bool setID(uint16_t id) = 0;
    virtual uint16_t getID() = 0;
    virtual bool setDynamicShmemSize(uint64_t size) = 0;
    virtual uint64_t getDynamicShmemSize() = 0;
    virtual uint32_t getDynamicShmemSerial() = 0;
    virtual uint32_t incrementDynamicShmemSerial() = 0;
};

// The master record of one port.  Every accessor other than setID/getID
// takes the record's own lock (5000 ms, labelled with its name) for one field.
class MasterMemory : public MemoryController {
public:
    MasterMemory();
    ~MasterMemory() override;

    bool create(uint16_t port);
    bool open(uint16_t port);
    // Creation time of the record that bears the port's name now (a node
    // restarted on the port makes a new one); false when there is none.
    static bool ReadCurrentCreatedTime(uint16_t port, uint64_t& createdTime);
    // Whether the node of the record that bears the port's name now runs
    // (read without the record's lock, which a stalled process may hold);
    // pid: the process the record names (0: none). A record that ended or
    // was replaced is Gone; no record is NoRecord. heartbeatAgeUS: the age
    // of the node's heartbeat on the monotonic clock (UINT64_MAX: none).
    static NodeLiveness JudgeNode(uint16_t port, uint32_t* pid = nullptr, uint64_t* heartbeatAgeUS = nullptr);
    // The segment name of the master record of port.
    static std::string RecordName(uint16_t port);
    // Node side: renews the heartbeat on the monotonic clock.
    void beat();
    // Node side: keeps in the record the number of messages the node has
    // counted as dropped and not reported yet, where the next node of the
    // port finds it when this one is killed. One aligned word, written
    // without the lock (only the node writes it): 48 bits of count below a
    // 16-bit check of them, so a killed writer never leaves half a value.
    void keepUnreportedDrops(uint64_t count);
    // The count kept by keepUnreportedDrops, read once; false (count 0)
    // when the word fails its check (a damaged record).
    bool readUnreportedDrops(uint64_t& count) const;
    static constexpr uint64_t UNREPORTEDDROPSMAX = (1ULL << 48) - 1;
    // Run by a node before it clears a port's leftovers: marks the master
    // record that bears the port's name (if any) as replaced, then waits for
    // every region operation that was already running to end.  From then on
    // no holder of the old mapping creates, grows or removes a name of the
    // port.  False when there was no record to mark.
    static bool SupersedePort(uint16_t port);
    // True once a newer node has replaced this record.
    bool isSuperseded();
    // The record's status word, read without the lock (one aligned word).
    uint16_t statusNow() const;
    // Marks the record MASTERSTOPPING; false when it is not live any more.
    bool markStopping();
    // Lock waits of this object end by *bound (a time) once it is set
    // (null or 0: the full 5000 ms).
    void boundLockWaits(std::atomic<uint64_t>* bound) { lockBound = bound; }
    // Run by the node whose record this is when it ends, before any name
    // of the port is removed: marks the record MASTERENDED, so every holder
    // of a mapping of the port fails its next region operation (the caller
    // then waits for the operations already running by taking each region
    // lock once).  False when a newer node had replaced the record already:
    // the port's names are that node's then, and this node must leave them
    // (see keepNames).
    bool retire();
    // Destruction unmaps the record without removing its names.
    void keepNames() { ownsNames = false; }
    // The current serial of the region with that cid, and whether the
    // record was replaced or ended; 0 for an unknown cid or no record. Read
    // without the master lock: it is asked for under a region lock, and
    // both fields change only where that region lock orders the change for
    // its holders (a growth publishes its serial holding the region lock; a
    // restarting node marks the record and then takes and leaves every
    // region lock once), so a holder never sees a change half made. Every
    // region operation asks, so it is read here, in line.
    uint32_t getRegionSerial(uint32_t regionCID, bool& superseded) {
        superseded = false;
        size_t serialAt = 0, sizeAt = 0;
        if (!RegionFields(regionCID, serialAt, sizeAt) || !master)
            return 0;
        const char* base = reinterpret_cast<const char*>(master);
        uint32_t current = __atomic_load_n(reinterpret_cast<const uint32_t*>(base + serialAt), __ATOMIC_ACQUIRE);
        uint16_t status = __atomic_load_n(
            reinterpret_cast<const uint16_t*>(base + offsetof(MemoryMasterStruct, status)), __ATOMIC_ACQUIRE);
        superseded = status == MASTERSUPERSEDED || status == MASTERENDED;
        return current;
    }

    uint16_t getNodeID();
    bool setNodeID(uint16_t id);
    uint64_t getCreatedTime();

    uint32_t getDynamicShmemSerial() override;
    uint32_t getProcessShmemSerial();
    uint32_t getComponentShmemSerial();
    uint32_t getDataMapsShmemSerial();
    uint32_t incrementDynamicShmemSerial() override;
    uint32_t incrementProcessShmemSerial();
    uint32_t incrementComponentShmemSerial();
    uint32_t incrementDataMapsShmemSerial();

    uint64_t getDynamicShmemSize() override;
    uint64_t getProcessShmemSize();
    uint64_t getComponentShmemSize();
    uint64_t getDataMapsShmemSize();
    bool setDynamicShmemSize(uint64_t size) override;
    bool setProcessShmemSize(uint64_t size);
    bool setComponentShmemSize(uint64_t size);
    bool setDataMapsShmemSize(uint64_t size);

    bool setID(uint16_t id) override;
    uint16_t getID() override;

    // Moves the serial and size of the region with the given cid onto a new
    // segment in one update under the record's lock, only when the serial
    // still is expectedSerial.  False (nothing changed) otherwise.
    bool publishRegion(uint32_t regionCID, uint32_t expectedSerial, uint32_t newSerial,
                       uint64_t newSize);

    uint16_t port;
    utils::Mutex* mutex;
    MemoryMasterStruct* master;

private:
    // Offsets of the serial and size fields of the region with a given cid.
    static bool RegionFields(uint32_t cid, size_t& serialAt, size_t& sizeAt) {
        switch (cid) {
        case TEMPORALMEMORYID:
            serialAt = offsetof(MemoryMasterStruct, dynamicShmemSerial);
            sizeAt = offsetof(MemoryMasterStruct, dynamicShmemSize);
            return true;
        case PROCESSMEMORYID:
            serialAt = offsetof(MemoryMasterStruct, processShmemSerial);
            sizeAt = offsetof(MemoryMasterStruct, processShmemSize);
            return true;
        case COMPONENTMEMORYID:
            serialAt = offsetof(MemoryMasterStruct, componentShmemSerial);
            sizeAt = offsetof(MemoryMasterStruct, componentShmemSize);
            return true;
        case DATAMAPSMEMORYID:
            serialAt = offsetof(MemoryMasterStruct, datamapsShmemSerial);
            sizeAt = offsetof(MemoryMasterStruct, datamapsShmemSize);
            return true;
        default:
            return false;
        }
    }
    uint64_t readField(const char* label, size_t offset, size_t width);
    bool writeField(const char* label, size_t offset, size_t width, uint64_t value);
    uint32_t incrementField(const char* label, size_t offset);
    bool ownsNames;  // created by this object: its destructor removes the names
    std::atomic<uint64_t>* lockBound = nullptr;
};

// ---------------------------------------------------------------------------
// Region pattern.
//
// A region is a segment named from a format with the port and a serial
// ("MyrantexXxxMemory_%u_%u") guarded by a recursive process-shared lock
// named by the port alone ("MyrantexXxxMemoryMutex_%u").  Its head starts
// with a u64 size and a u32 cid at offset 8.  The master record holds the
// current serial and size of every region; serials only grow.
//
// SharedRegion holds what every region object has (lock, mapping, size,
// port, serial) and implements attach/re-attach (open), growth into a new
// segment and the destructor.  A concrete region supplies its names, cid and
// minimum head size to the constructor, overrides the five master-record
// accessors for its own serial and size (MasterRegion binds them to the
// master record's fields), and may override checkMapping() to
// validate a mapping's contents before it is accepted and attached() to set
// its internal pointers after.
//
// RegionFrame is the frame every public operation runs in:
//     RegionFrame frame(this, "operationName");
//     if (!frame) return false;
//     ... work ...           // released on every path by the destructor
// It takes the region lock (5000 ms, the label names the holder in the
// time-out log line), re-attaches with open() when the master's serial has
// moved, and releases the lock when it goes out of scope.  release() and
// reenter() let waits drop the lock and come back in.
//
// Growth is never in place and always runs inside a frame:
//     uint32_t newSerial; char* map = beginGrowth(newSize, newSerial);
//     ... copy the contents into map, write the new size into its head ...
//     commitGrowth(map, newSize, newSerial);   // or abandonGrowth(...)
// The steps are ordered so that a process killed at any instant leaves a
// region every other process can open:
//   1. beginGrowth makes the segment of the master's serial + 1 (a leftover
//      of that name from a grower that died is removed first); nobody looks
//      at it until it is published.
//   2. commitGrowth publishes the new serial and size together in one update
//      under the master record's lock (publishRegion).
//   3. Only then is the old segment's name removed (together with the one
//      before it, left behind by a grower that died after step 2).
// open() maps the segment of the master's serial and trusts that segment's
// own checked head (cid, size equal to the object it maps) over the master's
// size: a pair the dead grower left half-written is repaired by the next
// process that attaches.  A failure anywhere before step 2 leaves every
// process on the old segment.
// ---------------------------------------------------------------------------
class RegionFrame;

class SharedRegion {
public:
    virtual ~SharedRegion();
    // Attach to the master's current segment (space side, and re-attachment).
    virtual bool open();
    // Destruction unmaps the region without removing its names (a node
    // whose port a newer node has taken over).
    void keepNames() { ownsNames = false; }
    // Lock waits of this region end by *bound (a time) once it is set,
    // also a wait already under way (null or 0: the full 5000 ms).
    void boundLockWaits(std::atomic<uint64_t>* bound) { lockBound = bound; }
    // Takes the region lock as every operation does (label names the
    // holder in the log line of a wait that gives up).
    bool lockRegion(const char* label);
    // When (GetMonotonicTime) a wait of this process for the region's lock
    // last ended after more than LOCKSTALLUS, taken or given up on: until
    // then another process held the lock, and nobody who needs it could
    // write (a space's heartbeat needs the process table's). 0: never.
    uint64_t lockStallEnd() const { return lastStallEnd.load(std::memory_order_acquire); }
    static const uint64_t LOCKSTALLUS = 250000;

    utils::Mutex* mutex;  // region lock object (owned)
    char* region;         // the mapped segment
    uint64_t memorySize;  // bytes mapped
    uint16_t port;
    uint32_t serial;      // serial of the mapped segment

protected:
    SharedRegion(const char* segmentFormat, const char* lockFormat, uint32_t cid,
                 uint64_t minSize);

    virtual uint16_t masterPort() = 0;
    virtual uint32_t masterSerial() = 0;
    virtual uint64_t masterSize() = 0;
    virtual uint32_t masterIncrementSerial() = 0;
    virtual bool masterSetSize(uint64_t size) = 0;
    // Moves the master's serial from expected to newSerial and its size to
    // newSize; regions over a MasterMemory do it in one locked update.
    virtual bool masterPublish(uint32_t expected, uint32_t newSerial, uint64_t newSize);
    // The master's serial, and whether a restarted node replaced the master
    // record (the region then is no longer the port's, and nothing of it may
    // be used, grown or removed).
    virtual uint32_t masterLiveSerial(bool& superseded);
    // The region lock is held: false (logged once per object) when the
    // master record was replaced.
    bool stillLive(uint32_t& masterSerialNow) {
        bool superseded = false;
        masterSerialNow = masterLiveSerial(superseded);
        return !superseded || noteSuperseded();
    }
    // Logs once that the record was replaced; false.
    bool noteSuperseded();
    // Contents check of a mapping about to be accepted (size already
    // checked against the head); false rejects it.
    virtual bool checkMapping(const char* map, uint64_t size);
    // Called after a new mapping became the current one.
    virtual void attached();

    std::string segmentName(uint32_t serial) const;
    std::string lockName() const;
    // Maps segment s after checking its own head; size is the head's.
    char* mapSegment(uint32_t s, uint64_t& size);
    // Makes the lock object (create mode on the node side) and takes it.
    bool makeLock(bool createMode, const char* label);
    // Creation of a new region: lock made in create mode and taken by the
    // caller; makes the first segment through the growth path.
    char* beginGrowth(uint64_t newSize, uint32_t& newSerial);
    bool commitGrowth(char* map, uint64_t newSize, uint32_t newSerial);
    void abandonGrowth(char* map, uint64_t newSize);
    // Region destructor body: lock (label), unmap, release, drop the lock.
    void closeRegion(const char* label);

    bool ownsNames;  // node side: destruction removes segment and lock names
    bool supersededSeen;
    std::atomic<uint64_t> lastStallEnd{0};
    std::atomic<uint64_t>* lockBound = nullptr;
    const char* segmentFormat;
    const char* lockFormat;
    uint32_t regionCID;
    uint64_t minSize;

    friend class RegionFrame;
};

// The five master-record accessors of a region whose serial and size are
// the fields of Master that Serial/Size read and Increment/SetSize move.
// Derived keeps the master record in its member `master`; without one the
// port, serial and size read 0 and the moves fail.
template <class Derived, class Master, uint32_t (Master::*Serial)(), uint64_t (Master::*Size)(),
          uint32_t (Master::*Increment)(), bool (Master::*SetSize)(uint64_t)>
class MasterRegion : public SharedRegion {
protected:
    using SharedRegion::SharedRegion;

    uint16_t masterPort() override {
        Master* m = owner();
        return m ? m->getID() : 0;
    }
    uint32_t masterSerial() override {
        Master* m = owner();
        return m ? (m->*Serial)() : 0;
    }
    uint64_t masterSize() override {
        Master* m = owner();
        return m ? (m->*Size)() : 0;
    }
    uint32_t masterIncrementSerial() override {
        Master* m = owner();
        return m ? (m->*Increment)() : 0;
    }
    bool masterSetSize(uint64_t size) override {
        Master* m = owner();
        return m && (m->*SetSize)(size);
    }
    bool masterPublish(uint32_t expected, uint32_t newSerial, uint64_t newSize) override {
        if (MasterMemory* m = dynamic_cast<MasterMemory*>(owner()))
            return m->publishRegion(regionCID, expected, newSerial, newSize);
        return SharedRegion::masterPublish(expected, newSerial, newSize);
    }
    uint32_t masterLiveSerial(bool& superseded) override {
        if (MasterMemory* m = dynamic_cast<MasterMemory*>(owner()))
            return m->getRegionSerial(regionCID, superseded);
        return SharedRegion::masterLiveSerial(superseded);
    }

private:
    Master* owner() { return static_cast<Derived*>(this)->master; }
};

class RegionFrame {
public:
    RegionFrame(SharedRegion* region, const char* label);
    ~RegionFrame();
    RegionFrame(const RegionFrame&) = delete;
    RegionFrame& operator=(const RegionFrame&) = delete;

    explicit operator bool() const { return held; }
    // Leave the lock early (before signalling or waiting).
    void release();
    // Take the lock again and re-attach when the serial moved.
    bool reenter();

private:
    bool enter();
    SharedRegion* region;
    const char* label;
    bool held;
};

// Statistics records shared by the component and process tables: wire
// formats with fixed sizes and offsets.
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

// The named semaphores of a region's queues or requests, held by the region
// object that uses them rather than by the process-wide registry of named
// semaphores: a process that ends closes them and leaves their names, so a
// name leads to one semaphore for as long as the port's regions exist (the
// node removes the names of its port when it ends). Every process reaches
// the semaphore that bears the name now: a handle is checked against its
// name when it was last checked more than RECHECKUS before the holder's
// clock, and one whose name leads to another semaphore is replaced. A
// replaced handle stays open until the holder goes, since another thread
// may still wait on it. Not locked: the region object calls it with its
// region lock held.
//
// The holder's clock is the latest reading of the monotonic clock it made
// or was given. fresh and get read the clock; recent reads it only on every
// CLOCKUSES-th call and otherwise goes by the last reading, or by the one
// its caller made anyway, so the operations that only post read no clock of
// their own.
class RegionSemaphores {
public:
    static const uint64_t RECHECKUS = 1000000;
    static constexpr uint32_t CLOCKUSES = 16;

    RegionSemaphores() = default;
    ~RegionSemaphores();
    // The handle of the semaphore named name for key (a queue or request id:
    // one name per key), opened or created on first use; null when it can be
    // had neither way.
    utils::Semaphore* get(uint32_t key, const char* name);
    // The handle of key when it was checked within RECHECKUS, else null
    // (then get is called with the name).
    utils::Semaphore* fresh(uint32_t key);
    // The same by the holder's clock, read here only on every CLOCKUSES-th
    // call; nowUS, when not 0, is a reading of CLOCK_MONOTONIC in
    // microseconds that the caller made and that is taken instead.
    utils::Semaphore* recent(uint32_t key, uint64_t nowUS = 0) {
        if (nowUS)
            observe(nowUS);
        else if (++uses >= CLOCKUSES)
            readClock();
        return current(key);
    }
    // Open handles, replaced ones included.
    size_t handleCount() const;

private:
    struct Handle {
        utils::Semaphore* semaphore = nullptr;
        uint64_t staleUS = 0;  // the holder's clock from which it is checked again
    };
    // Takes a clock reading: the holder's clock never goes back.
    void observe(uint64_t nowUS) {
        uses = 0;
        if (nowUS > clockUS)
            clockUS = nowUS;
    }
    void readClock();
    utils::Semaphore* current(uint32_t key) const {
        return key < handles.size() && clockUS < handles[key].staleUS ? handles[key].semaphore : nullptr;
    }
    std::vector<Handle> handles;
    std::vector<utils::Semaphore*> replaced;
    uint64_t clockUS = 0;
    uint32_t uses = 0;
    RegionSemaphores(const RegionSemaphores&) = delete;
    RegionSemaphores& operator=(const RegionSemaphores&) = delete;
};

namespace shm {
// Unmaps a segment; removes its name only when removeName is set (the node
// side).  Processes that merely attached never remove a name.
void Unmap(char* data, uint64_t size, bool removeName);
// Deletes a region lock object; removes the lock's name only when asked.
void DropLock(utils::Mutex*& mutex, bool removeName);
// Makes a named region lock: create mode (fresh lock) or open mode, which
// attaches to the lock of that name and never makes one (the lock object
// then holds none and cannot be taken).
utils::Mutex* MakeLock(const char* name, bool createMode);
// Takes a lock within timeoutMS, waiting in slices so that a bound (a
// GetMonotonicTime in *bound, 0 for none; 1 asks for one: the first wait that sees it makes
// it half a second from then) set meanwhile cuts a wait under way short; a free lock is taken even once
// the bound has passed.  A wait that gives up logs
// the lock's name and label.
bool EnterLock(utils::Mutex* lock, uint32_t timeoutMS, const char* label,
               std::atomic<uint64_t>* bound);
}  // namespace shm

}  // namespace tevaku

#endif  // ZULTA_MEMORYCONTROLLER_H
