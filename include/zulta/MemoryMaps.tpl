// GenericMemoryMap: an id-to-name table laid out in place in shared memory.
//
// Block layout (byte offsets from the block start):
//   0   GenericMapHeader (24 bytes: size, maxID, count, bitFieldSize)
//   24  bit field, one bit per id (1 = free), 32-bit words
//   24 + bitFieldSize   maxID entry slots; id n lives in slot n
// Every operation is static and works on the block whose address it is
// given; none locks: callers hold the lock of the region the block lives in
// and use a returned entry pointer only while they hold it.
//
// Blocks lie one after another in their region, so they (and the entries in
// them) are only 4-byte aligned: the records are packed to 4 bytes with
// explicit padding, and their offsets are fixed by static_assert.
#ifndef ZULTA_MEMORYMAPS_TPL
#define ZULTA_MEMORYMAPS_TPL

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "DataMessage.h"
#include "MyrTime.h"
#include "Utils.h"

namespace tevaku {

enum MapEntryStatus : uint8_t {
    MAP_ENTRY_FREE = 0,
    MAP_ENTRY_RESERVED = 1,
    MAP_ENTRY_CONFIRMED = 2
};

static const uint32_t MAPENTRYNAMELEN = 257;      // name arrays incl. terminator
static const uint32_t MAPENTRYMAXNAME = 255;      // longest stored name
static const uint32_t CRANKSCRIPTLEN = 10241;     // script array incl. terminator

namespace mapdetail {
// Length of a text held in a fixed array that another process wrote: never
// reads past the array, whether or not it is terminated.
inline size_t FieldLen(const char* field, size_t cap) { return strnlen(field, cap); }
inline std::string FieldText(const char* field, size_t cap) {
    return std::string(field, FieldLen(field, cap));
}
// Stores text cut to cap - 2 characters (so 255 for a 257-byte array).
inline void StoreName(char* field, const char* text) {
    size_t n = 0;
    if (text)
        while (n < MAPENTRYMAXNAME && text[n]) n++;
    if (n)
        std::memcpy(field, text, n);
    field[n] = 0;
}
inline std::string TimeText(uint64_t t) { return PrintTimeString(t, true, true, true); }
}  // namespace mapdetail

#pragma pack(push, 4)

struct GenericMapHeader {
    uint64_t size;          // 24 + bitFieldSize + maxID * entry size
    uint32_t maxID;         // number of slots
    uint32_t count;         // live (reserved or confirmed) entries
    uint32_t bitFieldSize;  // Calc32BitFieldSize(maxID)
    uint32_t padding;
};
static_assert(sizeof(GenericMapHeader) == 24, "map head is 24 bytes");
static_assert(offsetof(GenericMapHeader, bitFieldSize) == 16, "map head bitFieldSize");

// Type, context and tag entries share one layout apart from the id width.
template <typename IdT>
struct NameMapEntryT {
    IdT id;
    uint8_t status;
    uint8_t padding1[7 - sizeof(IdT)];
    uint64_t time;
    char name[MAPENTRYNAMELEN];
    uint8_t padding2[7];
};

#define ZULTA_NAME_ENTRY(Class, IdT, Elem, Outer)                                            \
    struct Class : NameMapEntryT<IdT> {                                                       \
        static const char* GetOuterXMLName() { return Outer; }                                \
        std::string toXML() const {                                                           \
            return utils::StringFormat("\t<" Elem " id=\"%u\" name=\"%s\" status=\"%u\" "     \
                                       "time=\"%llu\"/>\n",                                   \
                                       static_cast<unsigned>(id),                             \
                                       mapdetail::FieldText(name, MAPENTRYNAMELEN).c_str(),   \
                                       static_cast<unsigned>(status),                         \
                                       static_cast<unsigned long long>(time));                \
        }                                                                                     \
        bool writeToMsg(int64_t n, DataMessage* msg) const {                                  \
            if (!msg)                                                                         \
                return false;                                                                 \
            return msg->setInt(n, "ID", static_cast<int64_t>(id)) &&                          \
                   msg->setInt(n, "Status", static_cast<int64_t>(status)) &&                  \
                   msg->setString(n, "Name",                                                  \
                                  mapdetail::FieldText(name, MAPENTRYNAMELEN).c_str()) &&     \
                   msg->setTime(n, "CreatedTime", time);                                      \
        }                                                                                     \
    };

ZULTA_NAME_ENTRY(TypeMapEntry, uint16_t, "type", "types")
ZULTA_NAME_ENTRY(ContextMapEntry, uint16_t, "context", "contexts")
ZULTA_NAME_ENTRY(TagMapEntry, uint32_t, "tag", "tags")
#undef ZULTA_NAME_ENTRY

static_assert(sizeof(TypeMapEntry) == 280, "type entry is 280 bytes");
static_assert(sizeof(TagMapEntry) == 280, "tag entry is 280 bytes");
static_assert(offsetof(TypeMapEntry, status) == 2, "type entry status");
static_assert(offsetof(TagMapEntry, status) == 4, "tag entry status");
static_assert(offsetof(TypeMapEntry, time) == 8, "type entry time");
static_assert(offsetof(TagMapEntry, name) == 16, "tag entry name");

struct CrankMapEntry {
    uint16_t id;
    uint8_t status;
    uint8_t padding1[5];
    uint64_t time;
    uint32_t compID;
    char name[MAPENTRYNAMELEN];
    char language[MAPENTRYNAMELEN];
    char function[MAPENTRYNAMELEN];
    char libraryFilename[MAPENTRYNAMELEN];
    char script[CRANKSCRIPTLEN];
    uint8_t padding2[7];

    static const char* GetOuterXMLName() { return "cranks"; }
    std::string toXML() const {
        std::string head = utils::StringFormat(
            "\t<crank id=\"%u\" name=\"%s\" status=\"%u\" time=\"%llu\" compid=\"%u\" "
            "function=\"%s\" library=\"%s\"",
            static_cast<unsigned>(id), mapdetail::FieldText(name, MAPENTRYNAMELEN).c_str(),
            static_cast<unsigned>(status), static_cast<unsigned long long>(time),
            static_cast<unsigned>(compID),
            mapdetail::FieldText(function, MAPENTRYNAMELEN).c_str(),
            mapdetail::FieldText(libraryFilename, MAPENTRYNAMELEN).c_str());
        std::string text = mapdetail::FieldText(script, CRANKSCRIPTLEN);
        if (text.empty())
            return head + "/>\n";
        return head + ">\n\t\t" + text + "\n\t</crank>\n";
    }
    bool writeToMsg(int64_t n, DataMessage* msg) const {
        if (!msg)
            return false;
        return msg->setInt(n, "ID", static_cast<int64_t>(id)) &&
               msg->setInt(n, "Status", static_cast<int64_t>(status)) &&
               msg->setString(n, "Name", mapdetail::FieldText(name, MAPENTRYNAMELEN).c_str()) &&
               msg->setTime(n, "CreatedTime", time) &&
               msg->setInt(n, "CompID", static_cast<int64_t>(compID)) &&
               msg->setString(n, "Function",
                              mapdetail::FieldText(function, MAPENTRYNAMELEN).c_str()) &&
               msg->setString(n, "LibraryFilename",
                              mapdetail::FieldText(libraryFilename, MAPENTRYNAMELEN).c_str()) &&
               msg->setString(n, "Language",
                              mapdetail::FieldText(language, MAPENTRYNAMELEN).c_str()) &&
               msg->setString(n, "Script", mapdetail::FieldText(script, CRANKSCRIPTLEN).c_str());
    }
};

static_assert(sizeof(CrankMapEntry) == 11296, "crank entry is 11,296 bytes");
static_assert(offsetof(CrankMapEntry, time) == 8, "crank time");
static_assert(offsetof(CrankMapEntry, compID) == 16, "crank compID");
static_assert(offsetof(CrankMapEntry, name) == 20, "crank name");
static_assert(offsetof(CrankMapEntry, language) == 277, "crank language");
static_assert(offsetof(CrankMapEntry, function) == 534, "crank function");
static_assert(offsetof(CrankMapEntry, libraryFilename) == 791, "crank library");
static_assert(offsetof(CrankMapEntry, script) == 1048, "crank script");

// One pending cross-process request.
struct RequestMapEntry {
    uint32_t id;
    uint8_t padding1[4];
    uint64_t time;            // creation time; 0 marks a free slot
    char name[MAPENTRYNAMELEN];  // name of the request's semaphore
    uint8_t padding2[7];
    uint64_t lastUpdate;
    uint8_t status;           // RequestEntryStatus
    uint8_t padding3[3];
    uint32_t from;
    uint32_t to;
    uint32_t remoteID;
    uint64_t dataMessageID;
    uint64_t dataMessageEOL;

    static const char* GetOuterXMLName() { return "requests"; }
};

static_assert(sizeof(RequestMapEntry) == 320, "request entry is 320 bytes");
static_assert(offsetof(RequestMapEntry, time) == 8, "request time");
static_assert(offsetof(RequestMapEntry, name) == 16, "request name");
static_assert(offsetof(RequestMapEntry, lastUpdate) == 280, "request lastUpdate");
static_assert(offsetof(RequestMapEntry, status) == 288, "request status");
static_assert(offsetof(RequestMapEntry, from) == 292, "request from");
static_assert(offsetof(RequestMapEntry, remoteID) == 300, "request remoteID");
static_assert(offsetof(RequestMapEntry, dataMessageID) == 304, "request message id");
static_assert(offsetof(RequestMapEntry, dataMessageEOL) == 312, "request message eol");

#pragma pack(pop)

template <class Entry, typename Id>
class GenericMemoryMap {
public:
    // Bytes of a block of the given capacity (64-bit: callers check limits).
    static uint64_t BlockSize(uint32_t maxID) {
        return 24 + static_cast<uint64_t>(utils::Calc32BitFieldSize(maxID)) +
               static_cast<uint64_t>(maxID) * sizeof(Entry);
    }

    // Lays out an empty block at data (size bytes available): every id free
    // except id 0.  False when the block would not fit.
    static bool Init(char* data, uint32_t maxID, uint64_t available) {
        if (!data || BlockSize(maxID) > available)
            return false;
        GenericMapHeader* h = Head(data);
        h->size = BlockSize(maxID);
        h->maxID = maxID;
        h->count = 0;
        h->bitFieldSize = utils::Calc32BitFieldSize(maxID);
        h->padding = 0;
        utils::Reset32BitField(BitField(data), h->bitFieldSize);
        if (maxID > 0)
            utils::SetBit(0, utils::BITOCCUPIED, BitField(data), h->bitFieldSize);
        return true;
    }

    // True when the head describes itself consistently; shared memory is
    // written by other processes, so every operation checks this first.
    static bool Valid(const char* data) {
        if (!data)
            return false;
        const GenericMapHeader* h = reinterpret_cast<const GenericMapHeader*>(data);
        return h->bitFieldSize == utils::Calc32BitFieldSize(h->maxID) &&
               h->size == BlockSize(h->maxID) && h->count <= h->maxID;
    }

    static Entry* CreateEntry(char* data, Id id, const char* name) {
        if (!data) {
            fprintf(stderr, "CreateEntry %u no data provided\n", static_cast<unsigned>(id));
            return nullptr;
        }
        if (!Valid(data))
            return nullptr;
        GenericMapHeader* h = Head(data);
        if (static_cast<uint64_t>(id) >= h->maxID) {
            fprintf(stderr, "CreateEntry bit location %u out of range\n",
                    static_cast<unsigned>(id));
            return nullptr;
        }
        bool isFree = false;
        if (!utils::GetBit(static_cast<uint32_t>(id), BitField(data), h->bitFieldSize, isFree) ||
            !isFree) {
            Entry* e = Live(data, id);
            if (e && std::strncmp(e->name, name ? name : "", MAPENTRYNAMELEN) == 0)
                return e;
            return nullptr;
        }
        utils::SetBit(static_cast<uint32_t>(id), utils::BITOCCUPIED, BitField(data), h->bitFieldSize);
        return Fill(data, id, name, "CreateEntry offset error in Memory Map\n",
                    "CreateEntry entry error in Memory Map\n");
    }

    static Entry* CreateFirstFreeEntry(char* data, Id& id, const char* name) {
        if (!Valid(data))
            return nullptr;
        GenericMapHeader* h = Head(data);
        uint32_t loc = 0;
        if (!utils::GetFirstFreeBitLoc(BitField(data), h->bitFieldSize, loc) || loc >= h->maxID) {
            fprintf(stderr, "No more bit locations available\n");
            return nullptr;
        }
        id = static_cast<Id>(loc);
        utils::SetBit(loc, utils::BITOCCUPIED, BitField(data), h->bitFieldSize);
        return Fill(data, id, name, "Offset error in Memory Map\n", "Entry error in Memory Map\n");
    }

    static bool ConfirmEntry(char* data, Id id) {
        Entry* e = SlotOf(data, id);
        if (!e || e->id != id || e->time == 0 || e->status == MAP_ENTRY_FREE)
            return false;
        e->status = MAP_ENTRY_CONFIRMED;
        return true;
    }

    static bool CancelEntry(char* data, Id id) {
        Entry* e = SlotOf(data, id);
        if (!e)
            return false;
        if (e->id == id && e->time != 0 && e->status < MAP_ENTRY_CONFIRMED) {
            e->status = MAP_ENTRY_FREE;
            e->time = 0;
            Release(data, id);
            return true;
        }
        return e->id == 0 || e->status == MAP_ENTRY_FREE;
    }

    static bool DeleteEntry(char* data, Id id) {
        Entry* e = SlotOf(data, id);
        if (!e || e->id != id || e->time == 0 || e->status == MAP_ENTRY_FREE)
            return false;
        e->time = 0;
        Release(data, id);
        return true;
    }

    static Entry* GetEntry(char* data, Id id) { return Live(data, id); }

    static bool GetEntryName(char* data, Id id, char* name, uint32_t maxSize) {
        Entry* e = Live(data, id);
        if (!e || !name)
            return false;
        std::string text = mapdetail::FieldText(e->name, MAPENTRYNAMELEN);
        return utils::strcpyavail(name, text.c_str(), maxSize, true) > 0;
    }

    static uint64_t GetEntryTime(char* data, Id id) {
        Entry* e = Live(data, id);
        return e ? e->time : 0;
    }

    static Id GetEntryID(char* data, const char* name, bool force) {
        Id id = 0;
        uint8_t status = Find(data, name, id);
        if (status == 0)
            return 0;
        return (status > MAP_ENTRY_RESERVED || force) ? id : 0;
    }

    static uint8_t LookupEntryID(char* data, const char* name, Id& id) {
        return Find(data, name, id);
    }

    static uint32_t GetCount(char* data) { return Valid(data) ? Head(data)->count : 0; }

    static bool WriteAllIDsToMsg(const char* arrayname, char* data, DataMessage* msg) {
        if (!Valid(data))
            return false;
        uint32_t maxID = Head(data)->maxID;
        for (uint32_t n = 0; n < maxID; n++) {
            Entry* e = Slot(data, n);
            if (e->time == 0)
                continue;
            if (!msg ||
                !msg->setString(static_cast<int64_t>(n), arrayname,
                                mapdetail::FieldText(e->name, MAPENTRYNAMELEN).c_str()))
                return false;
        }
        return true;
    }

    static bool WriteAllEntriesToMsg(char* data, DataMessage* msg) {
        if (!Valid(data))
            return false;
        uint32_t maxID = Head(data)->maxID;
        int64_t n = 0;
        for (uint32_t i = 0; i < maxID; i++) {
            Entry* e = Slot(data, i);
            if (e->time == 0)
                continue;
            if (!e->writeToMsg(n++, msg))
                return false;
        }
        return true;
    }

    static std::string PrintAllEntries(char* data) {
        std::string out;
        if (!Valid(data))
            return out;
        uint32_t maxID = Head(data)->maxID;
        for (uint32_t n = 0; n < maxID; n++) {
            Entry* e = Slot(data, n);
            if (e->id == 0)
                continue;
            out += utils::StringFormat(e->status > MAP_ENTRY_RESERVED ? "%u = %s (%s)\n"
                                                                     : "*%u = %s (%s)\n",
                                       static_cast<unsigned>(e->id),
                                       mapdetail::FieldText(e->name, MAPENTRYNAMELEN).c_str(),
                                       mapdetail::TimeText(e->time).c_str());
        }
        return out;
    }

    static std::string PrintAllEntriesHTML(char* data) {
        std::string out;
        if (!Valid(data))
            return out;
        uint32_t maxID = Head(data)->maxID;
        for (uint32_t n = 0; n < maxID; n++) {
            Entry* e = Slot(data, n);
            if (e->id == 0)
                continue;
            bool confirmed = e->status > MAP_ENTRY_RESERVED;
            out += utils::StringFormat(confirmed ? "<tr><td>%u</td><td>%s</td><td>%s</td></tr>"
                                                 : "<tr><td>*%u</td><td>%s</td><td>%s</td></tr>\n",
                                       static_cast<unsigned>(e->id),
                                       mapdetail::FieldText(e->name, MAPENTRYNAMELEN).c_str(),
                                       mapdetail::TimeText(e->time).c_str());
        }
        return out;
    }

    static std::string ToXML(char* data) {
        if (!Valid(data))
            return std::string();
        std::string lines;
        uint32_t count = 0;
        uint32_t maxID = Head(data)->maxID;
        for (uint32_t n = 0; n < maxID; n++) {
            Entry* e = Slot(data, n);
            if (e->id == 0)
                continue;
            lines += e->toXML();
            count++;
        }
        const char* outer = Entry::GetOuterXMLName();
        if (count == 0)
            return utils::StringFormat("<%s count=\"0\"/>\n", outer);
        return utils::StringFormat("<%s count=\"%u\">\n", outer, count) + lines +
               utils::StringFormat("</%s>\n", outer);
    }

    // ---- layout helpers (also used by the region that holds the blocks) ----
    static GenericMapHeader* Head(char* data) { return reinterpret_cast<GenericMapHeader*>(data); }
    static char* BitField(char* data) { return data + sizeof(GenericMapHeader); }
    // Slot of id n; n must be below maxID of a valid block.
    static Entry* Slot(char* data, uint32_t n) {
        uint64_t offset = sizeof(GenericMapHeader) + Head(data)->bitFieldSize +
                          static_cast<uint64_t>(n) * sizeof(Entry);
        return reinterpret_cast<Entry*>(data + offset);
    }

private:
    static Entry* SlotOf(char* data, Id id) {
        if (!Valid(data) || static_cast<uint64_t>(id) >= Head(data)->maxID)
            return nullptr;
        return Slot(data, static_cast<uint32_t>(id));
    }

    static Entry* Live(char* data, Id id) {
        Entry* e = SlotOf(data, id);
        if (!e || e->time == 0 || e->id != id || e->status <= MAP_ENTRY_RESERVED)
            return nullptr;
        return e;
    }

    static Entry* Fill(char* data, Id id, const char* name, const char* offsetError,
                       const char* entryError) {
        GenericMapHeader* h = Head(data);
        uint64_t offset = sizeof(GenericMapHeader) + h->bitFieldSize +
                          static_cast<uint64_t>(id) * sizeof(Entry);
        if (offset + sizeof(Entry) > h->size) {
            fprintf(stderr, "%s", offsetError);
            return nullptr;
        }
        Entry* e = Slot(data, static_cast<uint32_t>(id));
        if (e->time != 0 && e->id != id) {
            fprintf(stderr, "%s", entryError);
            return nullptr;
        }
        e->id = id;
        e->status = MAP_ENTRY_RESERVED;
        e->time = GetTimeNow();
        if (name)
            mapdetail::StoreName(e->name, name);
        h->count++;
        return e;
    }

    static void Release(char* data, Id id) {
        GenericMapHeader* h = Head(data);
        if (h->count > 0)
            h->count--;
        utils::SetBit(static_cast<uint32_t>(id), utils::BITFREE, BitField(data), h->bitFieldSize);
    }

    static uint8_t Find(char* data, const char* name, Id& id) {
        if (!Valid(data) || !name)
            return 0;
        uint32_t maxID = Head(data)->maxID;
        for (uint32_t n = 0; n < maxID; n++) {
            Entry* e = Slot(data, n);
            if (e->time == 0)
                continue;
            if (strncasecmp(e->name, name, MAPENTRYNAMELEN) == 0) {
                id = static_cast<Id>(n);
                return e->status;
            }
        }
        return 0;
    }
};

typedef GenericMemoryMap<TypeMapEntry, uint16_t> TypeMap;
typedef GenericMemoryMap<ContextMapEntry, uint16_t> ContextMap;
typedef GenericMemoryMap<TagMapEntry, uint32_t> TagMap;
typedef GenericMemoryMap<CrankMapEntry, uint16_t> CrankMap;
typedef GenericMemoryMap<RequestMapEntry, uint32_t> RequestMap;

}  // namespace tevaku

#endif  // ZULTA_MEMORYMAPS_TPL
