// ComponentMemory: the region of a port that holds one record for every
// component the node knows: identity, location, registration state,
// statistics, parameters and private data.
//
// Layout: a 48-byte head, an offset index of indexSize u64 entries, then the
// records back to back in increasing id order.  A record is located at
// region + 8 * indexSize + its index entry, so growing the index (which
// shifts all records up by the added index bytes) leaves every entry valid.
// A record is an 82,840-byte head, the parameter area, the private data area
// and spare room up to its size.
#ifndef ZULTA_COMPONENTMEMORY_H
#define ZULTA_COMPONENTMEMORY_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "DataMessage.h"
#include "MemoryController.h"

namespace tevaku {

// Component kinds and migration policy: ObjectIDs.h.

// Parameter types.
static const uint8_t PARAM_STRING = 1;
// Each collection type is its scalar type plus 3: string 1 becomes 4, integer 2 becomes 5 and
// float 3 becomes 6.
static const uint8_t PARAM_INTEGER = 2;
static const uint8_t PARAM_FLOAT = 3;
static const uint8_t PARAM_STRING_COLLECTION = 4;
static const uint8_t PARAM_INTEGER_COLLECTION = 5;
static const uint8_t PARAM_FLOAT_COLLECTION = 6;

// Bytes before the offset index; this equals sizeof(ComponentMemoryStruct), as asserted below.
static const uint64_t COMPONENTMEMORYHEADSIZE = 48;
// Bytes of a record head, sizeof(ComponentInfoStruct); a record's parameter area starts this far
// into the record.
static const uint64_t COMPONENTINFOSIZE = 82840;
// Region bytes per index slot: 8 index bytes and a head plus 256 bytes.
static const uint64_t COMPONENTSLOTSIZE = 83104;
static const uint64_t COMPONENTWARNSIZE = 50000000ULL;
// Each message ring is 10 slots of 4,096 bytes, or 40,960 bytes per direction. That is why
// msgOutCount sits at 24 + 40,960 = 40,984.
static const uint32_t STATSMSGSLOTSIZE = 4096;
static const uint32_t STATSMSGSLOTS = 10;

#pragma pack(push, 1)
// Message counters and the rings of the last ten input and output messages.
struct ComponentStats {
    uint64_t time;
    uint64_t msgInCount;
    uint64_t msgInBytes;
    char recentInMsg[STATSMSGSLOTS * STATSMSGSLOTSIZE];
    uint64_t msgOutCount;
    uint64_t msgOutBytes;
    char recentOutMsg[STATSMSGSLOTS * STATSMSGSLOTSIZE];
    uint64_t firstRunStartTime;
    uint64_t currentRunStartTime;
    uint64_t cycleCount;
    uint64_t runCount;
    uint32_t migrationCount;
    // Pads after migrationCount, which ends at byte 81,996, so that usageCPUTicks starts 8-aligned
    // at 82,000.
    uint8_t padding[4];
    uint64_t usageCPUTicks;
    uint32_t recentInPos;
    uint32_t recentOutPos;

    std::string toXML() const;
};

// Head of a component record.
struct ComponentInfoStruct {
    // Bytes of the whole record: head, parameter area, private data area and spare. Spare is size
    // − 82,840 − paramSize − dataSize, so a 100,000-byte record with 1,000 parameter bytes and
    // 2,000 data bytes has 14,160 spare.
    uint64_t size;
    uint32_t id;
    uint8_t syncStatus;  // 0 free, 1 reserved, 2 confirmed, 3 confirmed with a type
    uint8_t selfTrigger;
    uint8_t type;
    uint8_t status;      // run state last reported
    uint8_t policy;
    // padding1 and padding2 place nodeID at 18 and createdTime at 24, the offsets asserted below.
    uint8_t padding1;
    uint16_t nodeID;
    uint16_t procID;
    uint8_t padding2[2];
    uint64_t createdTime;
    uint64_t migratedTime;
    uint64_t lastUpdateTime;
    // Fills bytes 48 to 303 of the head, which puts stats at 304.
    char name[256];
    ComponentStats stats;
    // AveragePerfStats fills 82,816 − 82,320 = 496 bytes here. Any change to its size breaks the
    // paramCount assert.
    AveragePerfStats perfStats;
    // paramCount and paramSize give the entries and bytes of the parameter area. dataCount and
    // dataSize do the same for the private data area that follows it.
    uint16_t paramCount;
    uint8_t padding3[2];
    uint32_t paramSize;
    uint16_t dataCount;
    uint8_t padding4[6];
    uint64_t dataSize;

    bool writeToMsg(uint32_t n, DataMessage* msg) const;
    std::string toXML(bool printStats) const;
};

// Head of the region.
struct ComponentMemoryStruct {
    uint64_t size;
    uint32_t cid;  // COMPONENTMEMORYID
    uint8_t padding1[4];
    uint64_t createdTime;
    // Number of 8-byte index entries, one per id. With 100 entries the index fills bytes 48 to 847
    // and records begin at 848.
    uint32_t indexSize;
    uint32_t count;
    uint32_t maxID;
    uint8_t padding2[4];
    uint64_t usage;
};

// Heads of the entries of the parameter and private data areas.
struct ParamHeader {
    // size is the entry's byte count and type is one of the PARAM_ values. zero pads this head to
    // 8 bytes.
    uint32_t size;
    uint8_t type;
    uint8_t zero[3];
};
struct ParamIntegerHeader {
    int64_t val, defaultVal, minVal, maxVal, interval;
};
struct ParamFloatHeader {
    double val, defaultVal, minVal, maxVal, interval;
};
// Selected position, default position and number of values of a collection.
struct ParamCollectionHeader {
    uint32_t index;
    uint32_t defaultIndex;
    uint32_t count;
};
struct PrivateHeader {
    uint64_t size;
};
#pragma pack(pop)

// 82,016 = 3 × 8 + 40,960 + 2 × 8 + 40,960 + 4 × 8 + 4 + 4 + 8 + 4 + 4. An added field or a
// changed slot size breaks these asserts, and with them the layout that every user of the region
// relies on.
static_assert(sizeof(ComponentStats) == 82016, "component stats are 82,016 bytes");
static_assert(offsetof(ComponentStats, msgOutCount) == 40984, "stats msgOutCount");
static_assert(offsetof(ComponentStats, recentOutMsg) == 41000, "stats recentOutMsg");
static_assert(offsetof(ComponentStats, firstRunStartTime) == 81960, "stats firstRunStartTime");
static_assert(offsetof(ComponentStats, migrationCount) == 81992, "stats migrationCount");
static_assert(offsetof(ComponentStats, usageCPUTicks) == 82000, "stats usageCPUTicks");
static_assert(offsetof(ComponentStats, recentOutPos) == 82012, "stats recentOutPos");
// 82,840 = 82,816 + 24 bytes of counts, sizes and padding after perfStats.
static_assert(sizeof(ComponentInfoStruct) == COMPONENTINFOSIZE, "component head is 82,840 bytes");
static_assert(offsetof(ComponentInfoStruct, syncStatus) == 12, "component syncStatus");
static_assert(offsetof(ComponentInfoStruct, policy) == 16, "component policy");
static_assert(offsetof(ComponentInfoStruct, nodeID) == 18, "component nodeID");
static_assert(offsetof(ComponentInfoStruct, procID) == 20, "component procID");
static_assert(offsetof(ComponentInfoStruct, createdTime) == 24, "component createdTime");
static_assert(offsetof(ComponentInfoStruct, name) == 48, "component name");
static_assert(offsetof(ComponentInfoStruct, stats) == 304, "component stats");
static_assert(offsetof(ComponentInfoStruct, perfStats) == 82320, "component perfStats");
static_assert(offsetof(ComponentInfoStruct, paramCount) == 82816, "component paramCount");
static_assert(offsetof(ComponentInfoStruct, paramSize) == 82820, "component paramSize");
static_assert(offsetof(ComponentInfoStruct, dataCount) == 82824, "component dataCount");
static_assert(offsetof(ComponentInfoStruct, dataSize) == 82832, "component dataSize");
static_assert(sizeof(ComponentMemoryStruct) == COMPONENTMEMORYHEADSIZE, "component region head");
static_assert(offsetof(ComponentMemoryStruct, indexSize) == 24, "component region indexSize");
static_assert(offsetof(ComponentMemoryStruct, usage) == 40, "component region usage");
static_assert(sizeof(ParamHeader) == 8 && sizeof(ParamIntegerHeader) == 40 &&
                  sizeof(ParamFloatHeader) == 40 && sizeof(ParamCollectionHeader) == 12 &&
                  sizeof(PrivateHeader) == 8,
              "parameter and private data heads");

// MasterRegion is given the four MasterMemory members that read and change this region's serial
// and size.
class ComponentMemory
    : public MasterRegion<ComponentMemory, MasterMemory,
                          &MasterMemory::getComponentShmemSerial,
                          &MasterMemory::getComponentShmemSize,
                          &MasterMemory::incrementComponentShmemSerial,
                          &MasterMemory::setComponentShmemSize> {
public:
    explicit ComponentMemory(MasterMemory* master);
    ~ComponentMemory() override;

    bool create(uint32_t indexSize);
    bool open() override;
    bool getMemoryUsage(uint64_t& alloc, uint64_t& usage);

    // ---- records ----
    bool createComponent(uint32_t id, uint8_t type, uint8_t policy, uint8_t selfTrigger,
                         const char* name, uint64_t size, uint16_t nodeID, uint16_t procID,
                         uint64_t time, uint32_t& existingID);
    bool confirmComponentID(uint32_t id);
    bool cancelComponentID(uint32_t id);
    bool destroyComponent(uint32_t cid);
    bool updateComponentLocation(uint32_t cid, uint16_t nodeID, uint16_t procID);
    bool updateComponentInformation(uint32_t cid, uint8_t type, uint8_t policy,
                                    uint8_t selfTrigger, uint16_t nodeID, uint16_t procID);
    bool setComponentPolicy(uint32_t cid, uint8_t policy);
    bool setComponentSelfTrigger(uint32_t cid, uint8_t selfTrigger);
    char* getComponentData(uint32_t cid, uint64_t& size);
    bool setComponentData(uint32_t cid, const char* data, uint64_t size, bool wasMigrated);
    bool syncComponents(DataMessage* msg);
    bool writeComponentsToMsg(DataMessage* msg);

    // ---- lookups ----
    bool getComponentID(const char* name, uint32_t& cid);
    uint8_t lookupComponentID(const char* name, uint32_t& cid);
    bool getComponentName(uint32_t cid, char* name, uint32_t maxNameLen);
    std::string getComponentNameString(uint32_t cid);
    uint8_t getComponentType(uint32_t cid);
    uint8_t getComponentPolicy(uint32_t cid);
    uint8_t getComponentSelfTrigger(uint32_t cid);
    uint16_t getComponentNodeID(uint32_t cid);
    uint16_t getComponentProcessID(uint32_t cid);
    bool getComponentLocation(uint32_t cid, uint16_t& nodeID, uint16_t& procID);
    bool canComponentMigrate(uint32_t cid);
    bool isComponentLocal(uint32_t cid);
    bool isComponentLocal(const char* name);
    std::list<uint16_t>* findProcessComponents(uint16_t procID);
    // Each element is a full copy of a record head, 82,840 bytes, so a list of 100 components
    // holds about 8.3 MB. The vector itself is returned by pointer.
    std::vector<ComponentInfoStruct>* getAllComponents();
    std::vector<ComponentInfoStruct>* getAllLocalComponents();
    std::vector<ComponentInfoStruct>* getAllLocalComponents(uint8_t type);
    std::vector<ComponentInfoStruct>* getAllModules();
    std::vector<ComponentInfoStruct>* getAllCatalogs();
    bool writeComponentNamesToMsg(DataMessage* msg);
    std::string printFriendly();
    std::string toXML(bool stats);

    // ---- statistics ----
    bool addComponentStats(uint32_t cid, uint8_t status, uint64_t usageCPUTicks,
                           DataMessage* inputMsg, DataMessage* outputMsg, uint32_t runCount,
                           uint32_t cycleCount);
    // Returns the 82,016-byte stats by value.
    ComponentStats getComponentStats(uint32_t cid);
    bool setComponentStats(uint32_t cid, ComponentStats& stats);
    AveragePerfStats getComponentPerfStats(uint32_t cid);
    bool setComponentPerfStats(uint32_t cid, AveragePerfStats& perfStruct);
    bool addLocalPerformanceStats(std::list<PerfStats>& perfStats);

    // ---- parameters ----
    bool createParameter(uint32_t cid, const char* name, const char* val,
                         const char* defaultValue);
    // The collection forms take either a pointer to count values or a vector, with the default
    // given either as an index or as a value.
    bool createParameter(uint32_t cid, const char* name, int64_t val, int64_t min, int64_t max,
                         int64_t interval);
    bool createParameter(uint32_t cid, const char* name, double val, double min, double max,
                         double interval);
    bool createParameter(uint32_t cid, const char* name, const char* val, uint32_t count,
                         uint32_t defaultIndex);
    bool createParameter(uint32_t cid, const char* name, int64_t* val, uint32_t count,
                         uint32_t defaultIndex);
    bool createParameter(uint32_t cid, const char* name, double* val, uint32_t count,
                         uint32_t defaultIndex);
    bool createParameter(uint32_t cid, const char* name, std::vector<std::string> values,
                         const char* defaultValue);
    bool createParameter(uint32_t cid, const char* name, std::vector<std::string> values,
                         int64_t defaultValue);
    bool createParameter(uint32_t cid, const char* name, std::vector<int64_t> values,
                         int64_t defaultValue);
    bool createParameter(uint32_t cid, const char* name, std::vector<std::string> values,
                         double defaultValue);
    bool createParameter(uint32_t cid, const char* name, std::vector<double> values,
                         double defaultValue);
    bool hasParameter(uint32_t cid, const char* name);
    bool deleteParameter(uint32_t cid, const char* name);
    uint8_t getParameterDataType(uint32_t cid, const char* name);
    uint32_t getParameterValueSize(uint32_t cid, const char* name);
    bool getParameter(uint32_t cid, const char* name, char* val, uint32_t maxSize);
    bool getParameter(uint32_t cid, const char* name, int64_t& val);
    bool getParameter(uint32_t cid, const char* name, double& val);
    std::string getParameterString(uint32_t cid, const char* name);
    std::string getParameterString(uint32_t cid, const char* name, uint32_t maxSize);
    int64_t getParameterInt(uint32_t cid, const char* name);
    double getParameterFloat(uint32_t cid, const char* name);
    bool getParameterAsBool(uint32_t cid, const char* name);
    bool setParameter(uint32_t cid, const char* name, const char* val);
    bool setParameter(uint32_t cid, const char* name, int64_t val);
    bool setParameter(uint32_t cid, const char* name, double val);
    bool resetParameter(uint32_t cid, const char* name);
    bool tweakParameter(uint32_t cid, const char* name, int32_t tweak);

    // ---- private data ----
    bool setPrivateData(uint32_t cid, const char* name, const char* data, uint64_t size,
                        const char* mimetype);
    uint64_t getPrivateDataSize(uint32_t cid, const char* name);
    bool getPrivateData(uint32_t cid, const char* name, char* data, uint64_t maxSize);
    char* getPrivateDataCopy(uint32_t cid, const char* name, uint64_t& size);
    std::string getPrivateDataMimetype(uint32_t cid, const char* name);
    std::list<std::string> getPrivateDataKeys(uint32_t cid);
    std::map<std::string, std::string> getPrivateDataKeysAndTypes(uint32_t cid);
    bool deletePrivateData(uint32_t cid, const char* name);

    static bool UnitTest();

    MasterMemory* master;
    ComponentMemoryStruct* header;

protected:
    bool checkMapping(const char* map, uint64_t size) override;
    void attached() override;

private:
    // ParamView may use the private lookups below.
    friend struct ParamView;
    bool resize(uint64_t newMemorySize);
    // Growing the index from 100 to 150 entries adds 400 bytes and moves every record up by 400.
    // Since 8 × indexSize rises by the same 400, every stored entry still points at its record.
    bool resizeIndex(uint32_t newIndexSize);
    bool resizeComponent(uint32_t id, uint64_t newSize);
    // growComponent takes an amount to add, while resizeComponent takes a new total size.
    bool growComponent(uint32_t id, uint64_t addSize);
    // Record of id, or null when the id is outside the index, has no record
    // or the record does not fit the used area.  Only under the lock.
    ComponentInfoStruct* record(uint32_t id);
    uint32_t scanEnd();  // one past the highest id to scan
    // Offset of the first record, just after the head and the index.
    uint64_t recordsStart() const;
    std::vector<ComponentInfoStruct>* listHeads(const char* label, int which, uint8_t type);
    // Finds the first entry of that name (null when none); the offset of the
    // entry inside the record is returned in pos.
    // entrySize (when given) receives the entry's size as checked.
    ParamHeader* findParameter(ComponentInfoStruct* rec, const char* name, uint64_t& pos,
                               uint64_t* entrySize = nullptr);
    PrivateHeader* findPrivateData(ComponentInfoStruct* rec, const char* name, uint64_t& pos,
                                   uint64_t* entrySize = nullptr);
    // Record of cid with at least newSize spare bytes, grown when short of
    // them (null when it cannot be).
    ComponentInfoStruct* recordWithSpare(uint32_t cid, uint64_t newSize);
    char* makeRoomForParameter(uint32_t cid, uint64_t newSize);
    char* makeRoomForPrivateData(uint32_t cid, uint64_t newSize);
    // The Locked forms take a record that has already been looked up, so their caller already
    // holds the lock that record() requires.
    bool deleteParameterLocked(ComponentInfoStruct* rec, const char* name);
    bool deletePrivateDataLocked(ComponentInfoStruct* rec, const char* name);
    bool writeParameter(const char* label, uint32_t cid, const char* name, uint8_t type,
                        const char* body, uint64_t bodySize);
};

// Registers the component memory self-tests with the self-test runner.
void Register_ComponentMemory_Tests();

}  // namespace tevaku

#endif  // ZULTA_COMPONENTMEMORY_H
