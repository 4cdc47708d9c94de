// DataMapsMemory: the region of a port that maps ids to names for type
// levels, context levels, tags and cranks, and holds the records of pending
// cross-process requests.  Five GenericMemoryMap blocks follow a 104-byte
// head, one after another.
#ifndef ZULTA_DATAMAPSMEMORY_H
#define ZULTA_DATAMAPSMEMORY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DataMessage.h"
#include "MemoryController.h"
#include "MemoryMaps.tpl"

namespace tevaku {

// Status byte of a request record; above 5 is final.
enum RequestEntryStatus : uint8_t {
    REQUEST_PENDING = 2,
    REQUEST_ROUTED_LOCAL = 4,
    REQUEST_ROUTED_NODE = 5,
    // The process that answers the request's component ended (or stopped
    // answering) and the node took the component off it.
    REQUEST_ANSWERER_ENDED = 6,
    REQUEST_UNREACHABLE = 7,
    REQUEST_FAILED = 8,
    REQUEST_FAILED_RESULT = 11,
    REQUEST_SUCCESS = 12,
    REQUEST_SUCCESS_RESULT = 15
};

// Index of each map in the region, in layout order.
enum DataMapIndex { DATAMAP_TYPES = 0, DATAMAP_CONTEXTS, DATAMAP_TAGS, DATAMAP_CRANKS,
                    DATAMAP_REQUESTS, DATAMAP_COUNT };

static const uint64_t DATAMAPSHEADSIZE = 104;
static const uint64_t DATAMAPSWARNSIZE = 50000000ULL;

// Capacity, bit field bytes and block bytes of one map.
struct DataMapBlockInfo {
    uint32_t maxCount;
    uint32_t bitFieldSize;
    uint64_t size;
};
static_assert(sizeof(DataMapBlockInfo) == 16, "map info is 16 bytes");

struct DataMapsMemoryStruct {
    uint64_t size;
    uint32_t cid;  // DATAMAPSMEMORYID
    uint32_t padding;
    uint64_t createdTime;  // time of the latest layout
    // types, contexts, tags, cranks, requests: by name or, for code that
    // treats the five maps alike, as one array in layout order.
    union {
        struct {
            uint32_t typesMaxCount, typesBitFieldSize;
            uint64_t typesSize;
            uint32_t contextsMaxCount, contextsBitFieldSize;
            uint64_t contextsSize;
            uint32_t tagsMaxCount, tagsBitFieldSize;
            uint64_t tagsSize;
            uint32_t cranksMaxCount, cranksBitFieldSize;
            uint64_t cranksSize;
            uint32_t requestsMaxCount, requestsBitFieldSize;
            uint64_t requestsSize;
        };
        DataMapBlockInfo maps[DATAMAP_COUNT];
    };
};
static_assert(sizeof(DataMapsMemoryStruct) == DATAMAPSHEADSIZE, "data maps head is 104 bytes");
static_assert(offsetof(DataMapsMemoryStruct, createdTime) == 16, "data maps createdTime");
static_assert(offsetof(DataMapsMemoryStruct, maps) == 24, "data maps map blocks");
static_assert(offsetof(DataMapsMemoryStruct, typesMaxCount) == 24, "data maps typesMaxCount");
static_assert(offsetof(DataMapsMemoryStruct, contextsMaxCount) == 40, "data maps contextsMaxCount");
static_assert(offsetof(DataMapsMemoryStruct, tagsMaxCount) == 56, "data maps tagsMaxCount");
static_assert(offsetof(DataMapsMemoryStruct, cranksMaxCount) == 72, "data maps cranksMaxCount");
static_assert(offsetof(DataMapsMemoryStruct, requestsSize) == 96, "data maps requestsSize");

class DataMapsMemory
    : public MasterRegion<DataMapsMemory, MasterMemory,
                          &MasterMemory::getDataMapsShmemSerial,
                          &MasterMemory::getDataMapsShmemSize,
                          &MasterMemory::incrementDataMapsShmemSerial,
                          &MasterMemory::setDataMapsShmemSize> {
public:
    explicit DataMapsMemory(MasterMemory* master);
    ~DataMapsMemory() override;

    bool create(uint32_t typesMaxCount, uint32_t contextsMaxCount, uint32_t tagsMaxCount,
                uint32_t cranksMaxCount, uint32_t requestsMaxCount);
    bool open() override;
    bool resize(uint16_t port, uint32_t serial, uint32_t typesMaxCount, uint32_t contextsMaxCount,
                uint32_t tagsMaxCount, uint32_t cranksMaxCount, uint32_t requestsMaxCount);
    bool maintenance();
    bool getMemoryUsage(uint64_t& alloc, uint64_t& usage);
    bool writeIDsToMsg(DataMessage* msg);
    std::string printFriendlyHTML();
    std::string toXML();

    // ---- type levels ----
    bool createNewTypeLevel(uint16_t id, const char* name, uint64_t time, uint16_t& existingID);
    bool confirmTypeLevelID(uint16_t id);
    bool cancelTypeLevelID(uint16_t id);
    bool getTypeLevelName(uint16_t id, char* name, uint32_t maxSize);
    bool getTypeLevelID(const char* name, uint16_t& id);
    uint8_t lookupTypeLevelID(const char* name, uint16_t& id);
    bool deleteTypeLevel(const char* name);
    bool deleteTypeLevel(uint16_t id);
    uint64_t getTypeLevelCreateTime(uint16_t id);
    bool writeTypeLevelsToMsg(DataMessage* msg);
    bool syncTypeLevels(DataMessage* msg);
    std::string printAllTypes();

    // ---- context levels ----
    bool createNewContextLevel(uint16_t id, const char* name, uint64_t time, uint16_t& existingID);
    bool confirmContextLevelID(uint16_t id);
    bool cancelContextLevelID(uint16_t id);
    bool getContextLevelName(uint16_t id, char* name, uint32_t maxSize);
    bool getContextLevelID(const char* name, uint16_t& id);
    uint8_t lookupContextLevelID(const char* name, uint16_t& id);
    bool deleteContextLevel(const char* name);
    bool deleteContextLevel(uint16_t id);
    uint64_t getContextLevelCreateTime(uint16_t id);
    bool writeContextLevelsToMsg(DataMessage* msg);
    bool syncContextLevels(DataMessage* msg);
    std::string printAllContexts();

    // ---- tags ----
    bool createNewTag(uint32_t id, const char* name, uint64_t time, uint32_t& existingID);
    bool confirmTagID(uint32_t id);
    bool cancelTagID(uint32_t id);
    bool getTagName(uint32_t id, char* name, uint32_t maxSize);
    bool getTagID(const char* name, uint32_t& id);
    uint8_t lookupTagID(const char* name, uint32_t& id);
    bool deleteTag(const char* name);
    bool deleteTag(uint32_t id);
    uint64_t getTagCreateTime(uint32_t id);
    bool writeTagsToMsg(DataMessage* msg);
    bool syncTags(DataMessage* msg);

    // ---- cranks ----
    bool createNewCrank(uint16_t id, uint32_t compID, const char* name, const char* function,
                        const char* libraryFilename, const char* language, const char* script,
                        uint64_t time, uint16_t& existingID);
    bool confirmCrankID(uint16_t id);
    bool cancelCrankID(uint16_t id);
    bool getCrankName(uint16_t id, char* name, uint32_t maxSize);
    bool getCrankID(const char* name, uint16_t& id);
    uint8_t lookupCrankID(const char* name, uint16_t& id);
    bool deleteCrank(const char* name);
    bool deleteCrank(uint16_t id);
    uint64_t getCrankCreateTime(uint16_t id);
    bool writeCranksToMsg(DataMessage* msg);
    bool syncCranks(DataMessage* msg);
    bool getCrankFunction(uint16_t id, char* function, uint32_t maxSize);
    bool getCrankLanguage(uint16_t id, char* language, uint32_t maxSize);
    bool getCrankLibraryFilename(uint16_t id, char* libraryFilename, uint32_t maxSize);
    bool getCrankScript(uint16_t id, char* script, uint32_t maxSize);
    uint32_t getCrankCompID(uint16_t id);

    // ---- cross-process requests ----
    bool createNewRequest(uint32_t from, uint32_t to, uint32_t remoteID, uint32_t& id);
    bool getRequestInfo(uint32_t id, uint32_t& from, uint32_t& to, uint32_t& remoteID);
    // Also gives the record's creation time, which with from and to names
    // this request apart from a later one that reuses its id.
    bool getRequestInfo(uint32_t id, uint32_t& from, uint32_t& to, uint32_t& remoteID,
                        uint64_t& createdTime);
    bool getRequestStatus(uint32_t id, uint8_t& status, uint64_t& time, uint64_t& msgID,
                          uint64_t& msgEOL);
    bool setRequestStatus(uint32_t id, uint8_t status);
    bool setRequestStatus(uint32_t id, uint8_t status, uint64_t msgID, uint64_t msgEOL);
    // Answer for one particular request: written only while the record still
    // is that request (same from, to and creation time), so a late answer to
    // a timed-out request never completes the next request using its id.
    bool setRequestStatus(uint32_t id, uint8_t status, uint64_t msgID, uint64_t msgEOL,
                          uint32_t from, uint32_t to, uint64_t createdTime);
    bool waitForRequestReply(uint32_t id, uint32_t timeout, uint8_t& status, uint64_t& time,
                             uint64_t& msgID, uint64_t& msgEOL);
    bool deleteRequest(uint32_t id);
    // The asker is done with request id: deletes its record and gives the
    // status it had then (true when final, with its reply). One locked step:
    // an answer written before it is taken, one after it is refused.
    bool endRequest(uint32_t id, uint8_t& status, uint64_t& time, uint64_t& msgID, uint64_t& msgEOL);
    uint32_t getRequestCount();
    // Deletes the records whose asking process has ended without deleting
    // them (killed while it waited); run by the node. Each of its two locked
    // steps waits at most lockWaitMS for the region lock and is left out
    // when it cannot have it. The number deleted.
    uint32_t deleteRequestsOfEndedAskers(uint32_t lockWaitMS = REGIONLOCKTIMEOUT);
    // A request that failed because its answerer ended.
    struct EndedRequest {
        uint32_t id;
        uint32_t from;
        uint32_t to;
        uint64_t askedTime;
    };
    // Ends every request not yet answered whose target is one of the
    // components given (their process ended) with REQUEST_ANSWERER_ENDED,
    // in one locked step, waking each asker. The requests ended.
    std::vector<EndedRequest> failRequestsTo(const std::vector<uint32_t>& components);

    // Bytes of a region with these capacities (64-bit; no limit applied).
    static uint64_t CalcRegionSize(const uint32_t caps[DATAMAP_COUNT]);

    MasterMemory* master;
    DataMapsMemoryStruct* header;
    char* typeMapHeader;
    char* contextMapHeader;
    char* tagMapHeader;
    char* crankMapHeader;
    char* requestMapHeader;
    // The layout as checked when the mapping was accepted: capacity and
    // bytes of each block. Operations go by these, never by the head.
    uint32_t mapCaps[DATAMAP_COUNT];
    uint64_t mapBytes[DATAMAP_COUNT];

protected:
    bool checkMapping(const char* map, uint64_t size) override;
    void attached() override;

private:
    // Filled by checkMapping for the mapping it accepted.
    const char* checkedMap;
    uint32_t checkedCaps[DATAMAP_COUNT];
    uint64_t checkedBytes[DATAMAP_COUNT];
    // The requests' semaphores, by record slot (a request id's low half);
    // used with the lock held.
    RegionSemaphores requestSemaphores;
    utils::Semaphore* requestSemaphore(uint32_t slot);
    bool layout(const uint32_t caps[DATAMAP_COUNT]);
    bool checkLayoutSize(const uint32_t caps[DATAMAP_COUNT]);
    bool growMapFor(int map, uint64_t id);
    bool setStatusLocked(uint32_t id, uint8_t status, bool withMessage, uint64_t msgID,
                         uint64_t msgEOL, bool checkIdentity, uint32_t from, uint32_t to,
                         uint64_t createdTime);
    template <class Map, typename Id>
    bool createNameEntry(const char* label, int map, Id id, const char* name, uint64_t time,
                         Id& existingID, const CrankMapEntry* crank);
    template <class Map, typename Id>
    bool syncEntries(int map, DataMessage* msg, const char* label);
    bool crankField(const char* label, uint16_t id, size_t offset, size_t cap, char* out,
                    uint32_t maxSize);
};

}  // namespace tevaku

#endif  // ZULTA_DATAMAPSMEMORY_H
