// DataMessage: the self-describing, pointer-free message buffer that every
// component exchanges.
//
// A message is one contiguous byte buffer: a fixed 200-byte header
// (DataMessageHeader) followed by an entry area of named, typed values.
// Each entry block starts with an 8-byte DataMessageEntryHeader (block size,
// block cid), then the key and its NUL, the size word (value length + 8),
// the value cid and the value bytes.  Buffers are allocated, grown and
// released with malloc/realloc/free only.
#ifndef ZULTA_DATAMESSAGE_H
#define ZULTA_DATAMESSAGE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "Types.h"
#include "ObjectIDs.h"

namespace tevaku {

// Current format version of the message header.
static const uint16_t CURRENTDATAMESSAGEVERSION = 10;

// Delivery policy bit: the message may be dropped under load.
static const uint8_t MESSAGE_NON_GUARANTEED = 1;

// Size of the current header and of the header of the older format.
static const uint32_t DATAMESSAGE_HEADER_SIZE = 200;
static const uint32_t DATAMESSAGE_OLD_HEADER_SIZE = 168;

// The 200-byte header at offset 0 of every current-format message buffer.
struct DataMessageHeader {
    uint32_t size;            // whole buffer: header plus entry area
    uint32_t cid;             // DATAMESSAGEID
    uint16_t cver;            // CURRENTDATAMESSAGEVERSION
    uint16_t cenc;            // encoding, 0
    uint32_t reserved1;
    uint64_t memid;           // id of the stored copy in the temporal store
    uint64_t time;            // creation time, microseconds
    uint64_t sendtime;
    uint64_t recvtime;
    uint16_t origin;
    uint16_t destination;
    uint32_t reserved2;
    uint64_t ttl;             // time to live, microseconds; 0 = none
    uint16_t priority;
    uint8_t policy;
    uint8_t reserved3;
    uint32_t from;
    uint32_t to;
    MyrType type;
    uint32_t tag;
    uint16_t status;
    uint8_t reserved4[6];
    uint64_t reference;
    uint64_t serial;
    MyrContext contextchange;
    uint32_t userSize;        // sum of the block sizes of the live entries
    uint32_t userCount;       // number of live entries
    uint32_t cyclecputime;
    uint32_t cyclewalltime;
    uint32_t chaincputime;
    uint32_t chainwalltime;
    uint32_t chaincount;
    uint32_t systemid;

    // ==== BEGIN text forms ====
    // The header as one JSON object or one XML element. When any name table
    // is given, type and context levels and the sending and receiving
    // components are printed by name. Empty text when cid is not a message.
    std::string toJSON(const std::map<uint16_t, std::string>* subtypes = nullptr,
                       const std::map<uint16_t, std::string>* subcontexts = nullptr,
                       const std::map<uint32_t, std::string>* compNames = nullptr) const;
    std::string toXML(const std::map<uint16_t, std::string>* subtypes = nullptr,
                      const std::map<uint16_t, std::string>* subcontexts = nullptr,
                      const std::map<uint32_t, std::string>* compNames = nullptr) const;
    // ==== END text forms ====
};

// The 168-byte header of the older message format.
struct DataMessageHeader_Old {
    uint32_t size;
    uint32_t cid;             // DATAMESSAGEOLDID
    uint64_t memid;
    uint64_t time;
    uint64_t sendtime;
    uint64_t recvtime;
    uint16_t origin;
    uint16_t destination;
    uint32_t reserved1;
    uint64_t ttl;
    uint16_t priority;
    uint8_t policy;
    uint8_t reserved2;
    uint32_t from;
    uint32_t to;
    MyrType type;
    uint32_t tag;
    uint16_t status;
    uint8_t reserved3[6];
    uint64_t reference;
    uint64_t serial;
    MyrContext contextchange;
    uint32_t userSize;
    uint32_t userCount;
};

// The 8 bytes at the start of every entry block.
struct DataMessageEntryHeader {
    uint32_t size;            // whole block: key length + 17 + value length
    uint32_t cid;             // CONSTCHARID for a live entry, UNUSEDID when free
};

// One entry block as seen by a bounded walk of the entry area.
struct DataMessageEntryView {
    uint32_t offset;          // of the block within the buffer
    uint32_t blockSize;
    uint32_t blockCid;        // CONSTCHARID (live) or UNUSEDID (free)
    const char* key;
    uint32_t keyLength;
    uint32_t sizeWord;        // value length + 8
    uint32_t valueCid;
    const char* value;
    uint32_t valueLength;
};

static_assert(sizeof(DataMessageHeader) == 200, "message header is 200 bytes");
static_assert(offsetof(DataMessageHeader, cver) == 8, "cver offset");
static_assert(offsetof(DataMessageHeader, memid) == 16, "memid offset");
static_assert(offsetof(DataMessageHeader, time) == 24, "time offset");
static_assert(offsetof(DataMessageHeader, origin) == 48, "origin offset");
static_assert(offsetof(DataMessageHeader, ttl) == 56, "ttl offset");
static_assert(offsetof(DataMessageHeader, priority) == 64, "priority offset");
static_assert(offsetof(DataMessageHeader, policy) == 66, "policy offset");
static_assert(offsetof(DataMessageHeader, from) == 68, "from offset");
static_assert(offsetof(DataMessageHeader, to) == 72, "to offset");
static_assert(offsetof(DataMessageHeader, type) == 76, "type offset");
static_assert(offsetof(DataMessageHeader, tag) == 108, "tag offset");
static_assert(offsetof(DataMessageHeader, status) == 112, "status offset");
static_assert(offsetof(DataMessageHeader, reference) == 120, "reference offset");
static_assert(offsetof(DataMessageHeader, serial) == 128, "serial offset");
static_assert(offsetof(DataMessageHeader, contextchange) == 136, "contextchange offset");
static_assert(offsetof(DataMessageHeader, userSize) == 168, "userSize offset");
static_assert(offsetof(DataMessageHeader, userCount) == 172, "userCount offset");
static_assert(offsetof(DataMessageHeader, cyclecputime) == 176, "cyclecputime offset");
static_assert(offsetof(DataMessageHeader, chaincount) == 192, "chaincount offset");
static_assert(offsetof(DataMessageHeader, systemid) == 196, "systemid offset");
static_assert(sizeof(DataMessageHeader_Old) == 168, "older header is 168 bytes");
static_assert(offsetof(DataMessageHeader_Old, ttl) == 48, "old ttl offset");
static_assert(offsetof(DataMessageHeader_Old, type) == 68, "old type offset");
static_assert(offsetof(DataMessageHeader_Old, reference) == 112, "old reference offset");
static_assert(offsetof(DataMessageHeader_Old, contextchange) == 128, "old contextchange offset");
static_assert(offsetof(DataMessageHeader_Old, userSize) == 160, "old userSize offset");
static_assert(sizeof(DataMessageEntryHeader) == 8, "entry header is 8 bytes");

class DataMessage {
public:
    enum KeyType { NONE = 0, SINGLE = 1, ARRAY = 2, MAP = 3 };

    DataMessageHeader* data;
    std::string _lastFindKey;
    char* _lastFindKeyResult;

    // ---- construction ----
    DataMessage();
    DataMessage(const MyrType& type, uint32_t from);
    DataMessage(const MyrType& type, uint32_t from, uint32_t to, uint64_t ttl, uint16_t priority);
    DataMessage(const MyrType& type, uint32_t from, uint32_t to, uint32_t tag, uint64_t time,
                uint64_t ttl, uint16_t priority);
    DataMessage(char* data, bool copy);
    explicit DataMessage(const char* data);
    DataMessage(const DataMessage& msg);
    DataMessage(const char* data, uint32_t maxDraftSize);
    DataMessage(const DataMessage& msg, uint32_t maxDraftSize);
    ~DataMessage();
    DataMessage& operator=(const DataMessage&) = delete;

    DataMessage* copy();
    char* swapMessageData(const char* data);
    bool fillInDraftUserDataFrom(const char* rawdata, uint32_t maxDraftSize);
    static bool ConvertDataFromOlderMessageFormat(const char* data, char** newData);
    uint32_t copyUserEntriesFromMessage(DataMessage* msg);
    bool addTimeUsage(uint32_t cycleCPUTime, uint32_t cycleWallTime, uint32_t chainCPUTime,
                      uint32_t chainWallTime, uint32_t chainCount);
    static DataMessage* FindClosestMessage(uint64_t t, std::map<uint64_t, DataMessage*>& messages);

    // Checks a buffer that comes from outside this object: cid and version,
    // a size of at least the header and at most `available` bytes, every
    // entry block inside the buffer and every size word and attached message
    // inside its entry.  Accepts a current-format buffer only.
    static bool ValidateRawData(const char* data, uint64_t available);
    // The same for a buffer of the older format (168-byte header).
    static bool ValidateOldRawData(const char* data, uint64_t available);

    // Bounded walk of the entry area: fills `entry` with the next live block
    // at or after `offset` (0 starts at the first block) and moves `offset`
    // past it.  False at the end of the area, when the buffer is not a
    // message, and at the first damaged block.
    bool nextEntry(uint32_t& offset, DataMessageEntryView& entry) const;

    // ---- header ----
    bool isValid() const;
    uint32_t getSize() const;
    const char* getRawData() const;
    uint32_t getUserSize() const;
    uint32_t getUserCount() const;
    uint16_t getOrigin() const;
    bool setOrigin(uint16_t addr);
    uint16_t getDestination() const;
    bool setDestination(uint16_t addr);
    uint32_t getTag() const;
    bool setTag(uint32_t tag);
    uint64_t getReference() const;
    bool setReference(uint64_t ref);
    uint32_t getSystemID() const;
    bool setSystemID(uint32_t id);
    uint64_t getMemID() const;
    bool setMemID(uint64_t id);
    uint32_t getFrom() const;
    bool setFrom(uint32_t from);
    uint32_t getTo() const;
    bool setTo(uint32_t to);
    MyrType getType() const;
    bool setType(const MyrType& type);
    MyrContext getContextChange() const;
    bool setContextChange(const MyrContext& context);
    uint64_t getTTL() const;
    bool setTTL(uint64_t ttl);
    uint16_t getPriority() const;
    bool setPriority(uint16_t priority);
    uint8_t getPolicy() const;
    bool setPolicy(uint8_t policy);
    uint64_t getSendTime() const;
    bool setSendTime(uint64_t time);
    uint64_t getRecvTime() const;
    bool setRecvTime(uint64_t time);
    uint64_t getCreatedTime() const;
    bool setCreatedTime(uint64_t t);
    uint16_t getStatus() const;
    bool setStatus(uint16_t status);
    uint64_t getSerial() const;
    bool setSerial(uint64_t serial);
    uint32_t getCycleCPUTime() const;
    bool setCycleCPUTime(uint32_t t);
    uint32_t getCycleWallTime() const;
    bool setCycleWallTime(uint32_t t);
    uint32_t getChainCPUTime() const;
    bool setChainCPUTime(uint32_t t);
    uint32_t getChainWallTime() const;
    bool setChainWallTime(uint32_t t);
    uint32_t getChainCount() const;
    bool setChainCount(uint32_t count);
    uint64_t getEOL() const;
    bool setEOL(uint64_t eol);
    bool setMultiple(uint32_t from, uint32_t to, uint32_t tag, uint64_t ttl, uint8_t policy,
                     uint64_t sendtime);

    // ---- entry store ----
    bool deleteEntry(const char* key);
    void invalidateFindKeyCache();

    // ---- single values ----
    bool setString(const char* key, const char* value);
    bool setTime(const char* key, uint64_t value);
    bool setInt(const char* key, int64_t value);
    bool setDouble(const char* key, double value);
    bool setFloat(const char* key, double value);
    bool setData(const char* key, const char* value, uint32_t size);
    bool setAttachedMessage(const char* key, DataMessage* msg);

    const char* getString(const char* key);
    const char* getString(const char* key, uint32_t& size);
    const char* getString(const char* key, bool& success);
    const char* getString(const char* key, uint32_t& size, bool& success);
    uint64_t getTime(const char* key);
    uint64_t getTime(const char* key, bool& success);
    int64_t getInt(const char* key);
    bool getInt(const char* key, int64_t& value);
    int64_t getInt(const char* key, bool& success);
    double getDouble(const char* key);
    bool getDouble(const char* key, double& value);
    double getDouble(const char* key, bool& success);
    double getFloat(const char* key);
    bool getFloat(const char* key, double& value);
    double getFloat(const char* key, bool& success);
    const char* getData(const char* key, uint32_t& size);
    const char* getData(const char* key, uint32_t& size, bool& success);
    char* getDataCopy(const char* key, uint32_t& size);
    char* getDataCopy(const char* key, uint32_t& size, bool& success);
    DataMessage* getAttachedMessageCopy(const char* key);
    DataMessage* getAttachedMessageCopy(const char* key, bool& success);

    bool hasKey(const char* key);
    bool isSingleValue(const char* key);
    bool hasString(const char* key);
    bool hasTime(const char* key);
    bool hasInteger(const char* key);
    bool hasFloat(const char* key);
    bool hasData(const char* key);
    bool hasMessage(const char* key);
    uint32_t getContentType(const char* key);
    uint32_t getContentSize(const char* key);
    KeyType getKeyType(const char* key);
    bool isArrayContent(const char* key);
    bool isMapContent(const char* key);

    bool getAsBool(const char* key);
    std::string getAsString(const char* key);
    int64_t getAsInt(const char* key);
    uint64_t getAsTime(const char* key);
    double getAsFloat(const char* key);

    // ---- array elements (index i of the array `key`) ----
    uint32_t getContentType(int64_t i, const char* key);
    uint32_t getContentSize(int64_t i, const char* key);
    uint64_t getTime(int64_t i, const char* key);
    std::string getAsString(int64_t i, const char* key);
    int64_t getAsInt(int64_t i, const char* key);
    uint64_t getAsTime(int64_t i, const char* key);
    double getAsFloat(int64_t i, const char* key);
    const char* getString(int64_t i, const char* key);
    const char* getString(int64_t i, const char* key, uint32_t& size);
    int64_t getInt(int64_t i, const char* key);
    bool getInt(int64_t i, const char* key, int64_t& value);
    int64_t getInt(int64_t i, const char* key, bool& success);
    double getDouble(int64_t i, const char* key);
    bool getDouble(int64_t i, const char* key, double& value);
    double getDouble(int64_t i, const char* key, bool& success);
    double getFloat(int64_t i, const char* key);
    bool getFloat(int64_t i, const char* key, double& value);
    double getFloat(int64_t i, const char* key, bool& success);
    const char* getData(int64_t i, const char* key, uint32_t& size);
    char* getDataCopy(int64_t i, const char* key, uint32_t& size);
    DataMessage* getAttachedMessageCopy(int64_t i, const char* key);
    bool setTime(int64_t i, const char* key, uint64_t value);
    bool setString(int64_t i, const char* key, const char* value);
    bool setInt(int64_t i, const char* key, int64_t value);
    bool setDouble(int64_t i, const char* key, double value);
    bool setFloat(int64_t i, const char* key, double value);
    bool setData(int64_t i, const char* key, const char* value, uint32_t size);
    bool setAttachedMessage(int64_t i, const char* key, DataMessage* msg);

    // ---- map elements (element `name` of the map `key`) ----
    // The element name is a string object so that a literal 0 index above
    // is never ambiguous with a null name.
    uint32_t getContentType(const std::string& name, const char* key);
    uint32_t getContentSize(const std::string& name, const char* key);
    uint64_t getTime(const std::string& name, const char* key);
    std::string getAsString(const std::string& name, const char* key);
    int64_t getAsInt(const std::string& name, const char* key);
    uint64_t getAsTime(const std::string& name, const char* key);
    double getAsFloat(const std::string& name, const char* key);
    const char* getString(const std::string& name, const char* key);
    const char* getString(const std::string& name, const char* key, uint32_t& size);
    int64_t getInt(const std::string& name, const char* key);
    bool getInt(const std::string& name, const char* key, int64_t& value);
    int64_t getInt(const std::string& name, const char* key, bool& success);
    double getDouble(const std::string& name, const char* key);
    bool getDouble(const std::string& name, const char* key, double& value);
    double getDouble(const std::string& name, const char* key, bool& success);
    double getFloat(const std::string& name, const char* key);
    bool getFloat(const std::string& name, const char* key, double& value);
    double getFloat(const std::string& name, const char* key, bool& success);
    const char* getData(const std::string& name, const char* key, uint32_t& size);
    char* getDataCopy(const std::string& name, const char* key, uint32_t& size);
    DataMessage* getAttachedMessageCopy(const std::string& name, const char* key);
    bool setTime(const std::string& name, const char* key, uint64_t value);
    bool setString(const std::string& name, const char* key, const char* value);
    bool setInt(const std::string& name, const char* key, int64_t value);
    bool setDouble(const std::string& name, const char* key, double value);
    bool setFloat(const std::string& name, const char* key, double value);
    bool setData(const std::string& name, const char* key, const char* value, uint32_t size);
    bool setAttachedMessage(const std::string& name, const char* key, DataMessage* msg);

    // ---- whole arrays ----
    std::map<int64_t, uint64_t> getTimeArray(const char* key);
    std::map<int64_t, std::string> getStringArray(const char* key);
    std::map<int64_t, int64_t> getIntArray(const char* key);
    std::map<int64_t, double> getDoubleArray(const char* key);
    std::map<int64_t, double> getFloatArray(const char* key);
    std::map<int64_t, DataMessage*> getAttachedMessageArray(const char* key);
    std::map<int64_t, int64_t> getAsIntArray(const char* key);
    std::map<int64_t, double> getAsFloatArray(const char* key);
    std::map<int64_t, std::string> getAsStringArray(const char* key);
    bool setTimeArray(const char* key, const std::map<int64_t, uint64_t>& values);
    bool setStringArray(const char* key, const std::map<int64_t, std::string>& values);
    bool setIntArray(const char* key, const std::map<int64_t, int64_t>& values);
    bool setDoubleArray(const char* key, const std::map<int64_t, double>& values);
    bool setFloatArray(const char* key, const std::map<int64_t, double>& values);
    bool setAttachedMessageArray(const char* key, const std::map<int64_t, DataMessage*>& values);
    uint32_t getArraySize(const char* key);
    uint32_t getArrayCount(const char* key);

    // ---- whole maps ----
    std::map<std::string, uint64_t> getTimeMap(const char* key);
    std::map<std::string, std::string> getStringMap(const char* key);
    std::map<std::string, int64_t> getIntMap(const char* key);
    std::map<std::string, double> getDoubleMap(const char* key);
    std::map<std::string, double> getFloatMap(const char* key);
    std::map<std::string, DataMessage*> getAttachedMessageMap(const char* key);
    std::map<std::string, int64_t> getAsIntMap(const char* key);
    std::map<std::string, double> getAsFloatMap(const char* key);
    std::map<std::string, std::string> getAsStringMap(const char* key);
    bool setTimeMap(const char* key, const std::map<std::string, uint64_t>& values);
    bool setStringMap(const char* key, const std::map<std::string, std::string>& values);
    bool setIntMap(const char* key, const std::map<std::string, int64_t>& values);
    bool setDoubleMap(const char* key, const std::map<std::string, double>& values);
    bool setFloatMap(const char* key, const std::map<std::string, double>& values);
    bool setAttachedMessageMap(const char* key, const std::map<std::string, DataMessage*>& values);
    uint32_t getMapSize(const char* key);
    uint32_t getMapCount(const char* key);

    // ---- self-test ----
    static bool UnitTest();

    // ==== BEGIN text forms ====
    // Indented, multi-line listing of the user entries; empty without entries.
    std::string getUserEntriesAsString() const;
    // The user entries as one JSON object: typed (asText false) or plain.
    std::string getUserEntriesAsJSON(bool asText) const;
    // The whole message as JSON or XML; the name tables are used only for a
    // message without user entries (then the header form is returned).
    std::string toJSON(const std::map<uint16_t, std::string>* subtypes = nullptr,
                       const std::map<uint16_t, std::string>* subcontexts = nullptr,
                       const std::map<uint32_t, std::string>* compNames = nullptr) const;
    std::string toXML(const std::map<uint16_t, std::string>* subtypes = nullptr,
                      const std::map<uint16_t, std::string>* subcontexts = nullptr,
                      const std::map<uint32_t, std::string>* compNames = nullptr) const;
    // One CSV row (ending in a line feed) and the matching header line.
    // A null or empty separator means ",".
    std::string toCSV(const char* separator = nullptr, const char* preample = nullptr,
                      const std::map<uint16_t, std::string>* subtypes = nullptr,
                      const std::map<uint16_t, std::string>* subcontexts = nullptr,
                      const std::map<uint32_t, std::string>* compNames = nullptr) const;
    static std::string GetCSVHeader(const char* separator = nullptr,
                                    const char* preample = nullptr);
    // ==== END text forms ====

protected:
    char* findKey(const char* key);
    char* findEntry(const char* key);
    char* findSpace(uint32_t n);
    bool setRawData(const char* key, const char* value, uint32_t size, uint32_t datatype);
    bool removeEntry(const char* key);

private:
    // A write that grows the buffer reserves room ahead so that a run of
    // writes reallocates only a few times; the header's size stays exact.
    // The reserve belongs to the buffer it was made for: it counts only
    // while `data` is still that buffer.
    const void* _reservedFor = nullptr;
    uint32_t _reservedSize = 0;

    char* findBlock(const char* key, size_t keyLength);
    // setRawData for a key whose length is known.
    bool setEntry(const char* key, size_t keyLength, const char* value, uint32_t size,
                  uint32_t datatype);
    void forgetReserve() {
        _reservedFor = nullptr;
        _reservedSize = 0;
    }

    struct RawTag {};
    DataMessage(RawTag, const char* raw, bool copy, uint64_t available, uint32_t repairFactor);
    void initEmpty(uint64_t time);
    void initFromRaw(const char* raw, bool copy, uint64_t available, uint32_t repairFactor);
    void initBounded(const char* src, uint32_t maxDraftSize);
};

// Registers the data message self-test with the self-test runner.
void Register_DataMessage_Tests();

} // namespace tevaku

#endif
