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
#include "xml_parser.h"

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
// Stores text cut to MAPENTRYMAXNAME bytes (255 of a 257-byte array), never
// inside a UTF-8 character.
inline void StoreName(char* field, const char* text) {
    size_t len = 0;  // as far as the cut needs to look
    if (text)
        while (len < MAPENTRYMAXNAME + 4 && text[len]) len++;
    const size_t n = utils::UTF8FitLength(text, len, MAPENTRYMAXNAME);
    if (n)
        std::memcpy(field, text, n);
    field[n] = 0;
}
inline std::string TimeText(uint64_t t) { return PrintTimeString(t, true, true, true); }
// A text held in a fixed array, escaped for an XML attribute or element.
inline std::string FieldXML(const char* field, size_t cap) {
    return toXMLStringUTF8(FieldText(field, cap));
}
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
                                       mapdetail::FieldXML(name, MAPENTRYNAMELEN).c_str(),    \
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
            static_cast<unsigned>(id), mapdetail::FieldXML(name, MAPENTRYNAMELEN).c_str(),
            static_cast<unsigned>(status), static_cast<unsigned long long>(time),
            static_cast<unsigned>(compID),
            mapdetail::FieldXML(function, MAPENTRYNAMELEN).c_str(),
            mapdetail::FieldXML(libraryFilename, MAPENTRYNAMELEN).c_str());
        std::string text = mapdetail::FieldXML(script, CRANKSCRIPTLEN);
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
    // Process id of the asker (0: not known). A record whose asker has ended
    // without deleting it (killed while it waited) is deleted by the node.
    uint32_t askerOSID;
    uint64_t time;            // creation time; 0 marks a free slot
    char name[MAPENTRYNAMELEN];  // name of the request's semaphore
    // Start time of the asker's process (utils::GetProcessStartTime),
    // recorded with askerOSID: 56 bits, little-endian, in what was padding;
    // 0 = not known.
    uint8_t askerStart[7];
    uint64_t lastUpdate;
    uint8_t status;           // RequestEntryStatus
    // How often the slot's record was deleted (16 bits, little-endian, in
    // what was padding): the high half of the ids of its requests, so that
    // a request's id is not handed out again when its record goes.
    uint8_t reuses[2];
    uint8_t padding3;
    uint32_t from;
    uint32_t to;
    uint32_t remoteID;
    uint64_t dataMessageID;
    uint64_t dataMessageEOL;

    static const char* GetOuterXMLName() { return "requests"; }
};

static_assert(sizeof(RequestMapEntry) == 320, "request entry is 320 bytes");
static_assert(offsetof(RequestMapEntry, askerOSID) == 4, "request asker");
static_assert(offsetof(RequestMapEntry, time) == 8, "request time");
static_assert(offsetof(RequestMapEntry, name) == 16, "request name");
static_assert(offsetof(RequestMapEntry, askerStart) == 16 + MAPENTRYNAMELEN &&
                  sizeof(RequestMapEntry::askerStart) == 7,
              "the asker's start time fills the padding after the name");
static_assert(offsetof(RequestMapEntry, lastUpdate) == 280, "request lastUpdate");
static_assert(offsetof(RequestMapEntry, status) == 288, "request status");
static_assert(offsetof(RequestMapEntry, reuses) == 289, "request reuses");
static_assert(offsetof(RequestMapEntry, from) == 292, "request from");
static_assert(offsetof(RequestMapEntry, remoteID) == 300, "request remoteID");
static_assert(offsetof(RequestMapEntry, dataMessageID) == 304, "request message id");
static_assert(offsetof(RequestMapEntry, dataMessageEOL) == 312, "request message eol");

#pragma pack(pop)

// A block handed to the map operations: its address and, when the caller
// knows it, how many bytes of its region it may span.  A plain address
// converts to a reference without a bound.
struct MapRef {
    MapRef(char* d) : data(d), bound(UINT64_MAX) {}
    MapRef(char* d, uint64_t b) : data(d), bound(b) {}
    char* data;
    uint64_t bound;
};

template <class Entry, typename Id>
class GenericMemoryMap {
public:
    // A block's head as read once and checked; operations use only this.
    struct View {
        char* data;
        uint32_t maxID;
        uint32_t bitFieldSize;
        uint64_t size;
    };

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

    // Reads the head once: true when it describes itself consistently and
    // fits the bound.  Shared memory is written by other processes, so every
    // operation starts here and then uses only the view.
    static bool Read(MapRef block, View& v) {
        if (!block.data || reinterpret_cast<uintptr_t>(block.data) % alignof(GenericMapHeader) != 0)
            return false;
        GenericMapHeader h;
        std::memcpy(&h, block.data, sizeof(h));
        if (h.bitFieldSize != utils::Calc32BitFieldSize(h.maxID) || h.size != BlockSize(h.maxID) ||
            h.count > h.maxID || h.size > block.bound)
            return false;
        v.data = block.data;
        v.maxID = h.maxID;
        v.bitFieldSize = h.bitFieldSize;
        v.size = h.size;
        return true;
    }

    static bool Valid(MapRef block) {
        View v;
        return Read(block, v);
    }

    static Entry* CreateEntry(MapRef block, Id id, const char* name) {
        if (!block.data) {
            fprintf(stderr, "CreateEntry %u no data provided\n", static_cast<unsigned>(id));
            return nullptr;
        }
        View v;
        if (!Read(block, v))
            return nullptr;
        if (static_cast<uint64_t>(id) >= v.maxID) {
            fprintf(stderr, "CreateEntry bit location %u out of range\n",
                    static_cast<unsigned>(id));
            return nullptr;
        }
        bool isFree = false;
        if (!utils::GetBit(static_cast<uint32_t>(id), BitField(v.data), v.bitFieldSize, isFree) ||
            !isFree) {
            Entry* e = Live(v, id);
            if (e && std::strncmp(e->name, name ? name : "", MAPENTRYNAMELEN) == 0)
                return e;
            return nullptr;
        }
        utils::SetBit(static_cast<uint32_t>(id), utils::BITOCCUPIED, BitField(v.data), v.bitFieldSize);
        return Fill(v, id, name, "CreateEntry entry error in Memory Map\n");
    }

    static Entry* CreateFirstFreeEntry(MapRef block, Id& id, const char* name) {
        View v;
        if (!Read(block, v))
            return nullptr;
        uint32_t loc = 0;
        if (!utils::GetFirstFreeBitLoc(BitField(v.data), v.bitFieldSize, loc) || loc >= v.maxID) {
            fprintf(stderr, "No more bit locations available\n");
            return nullptr;
        }
        id = static_cast<Id>(loc);
        utils::SetBit(loc, utils::BITOCCUPIED, BitField(v.data), v.bitFieldSize);
        return Fill(v, id, name, "Entry error in Memory Map\n");
    }

    static bool ConfirmEntry(MapRef block, Id id) {
        View v;
        Entry* e = SlotOf(block, id, v);
        if (!e || e->id != id || e->time == 0 || e->status == MAP_ENTRY_FREE)
            return false;
        e->status = MAP_ENTRY_CONFIRMED;
        return true;
    }

    static bool CancelEntry(MapRef block, Id id) {
        View v;
        Entry* e = SlotOf(block, id, v);
        if (!e)
            return false;
        if (e->id == id && e->time != 0 && e->status < MAP_ENTRY_CONFIRMED) {
            e->status = MAP_ENTRY_FREE;
            e->time = 0;
            Release(v, id);
            return true;
        }
        return e->id == 0 || e->status == MAP_ENTRY_FREE;
    }

    static bool DeleteEntry(MapRef block, Id id) {
        View v;
        Entry* e = SlotOf(block, id, v);
        if (!e || e->id != id || e->time == 0 || e->status == MAP_ENTRY_FREE)
            return false;
        e->time = 0;
        Release(v, id);
        return true;
    }

    static Entry* GetEntry(MapRef block, Id id) {
        View v;
        return Read(block, v) ? Live(v, id) : nullptr;
    }

    static bool GetEntryName(MapRef block, Id id, char* name, uint32_t maxSize) {
        Entry* e = GetEntry(block, id);
        if (!e || !name)
            return false;
        std::string text = mapdetail::FieldText(e->name, MAPENTRYNAMELEN);
        return utils::strcpyavail(name, text.c_str(), maxSize, true) > 0;
    }

    static uint64_t GetEntryTime(MapRef block, Id id) {
        Entry* e = GetEntry(block, id);
        return e ? e->time : 0;
    }

    static Id GetEntryID(MapRef block, const char* name, bool force) {
        Id id = 0;
        uint8_t status = Find(block, name, id);
        if (status == 0)
            return 0;
        return (status > MAP_ENTRY_RESERVED || force) ? id : 0;
    }

    static uint8_t LookupEntryID(MapRef block, const char* name, Id& id) {
        return Find(block, name, id);
    }

    static uint32_t GetCount(MapRef block) {
        View v;
        if (!Read(block, v))
            return 0;
        uint32_t count = Head(v.data)->count;
        return count <= v.maxID ? count : 0;
    }

    static bool WriteAllIDsToMsg(const char* arrayname, MapRef block, DataMessage* msg) {
        View v;
        if (!Read(block, v))
            return false;
        for (uint32_t n = 0; n < v.maxID; n++) {
            Entry* e = Slot(v, n);
            if (e->time == 0)
                continue;
            if (!msg ||
                !msg->setString(static_cast<int64_t>(n), arrayname,
                                mapdetail::FieldText(e->name, MAPENTRYNAMELEN).c_str()))
                return false;
        }
        return true;
    }

    static bool WriteAllEntriesToMsg(MapRef block, DataMessage* msg) {
        View v;
        if (!Read(block, v))
            return false;
        int64_t n = 0;
        for (uint32_t i = 0; i < v.maxID; i++) {
            Entry* e = Slot(v, i);
            if (e->time == 0)
                continue;
            if (!e->writeToMsg(n++, msg))
                return false;
        }
        return true;
    }

    static std::string PrintAllEntries(MapRef block) {
        std::string out;
        View v;
        if (!Read(block, v))
            return out;
        for (uint32_t n = 0; n < v.maxID; n++) {
            Entry* e = Slot(v, n);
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

    static std::string PrintAllEntriesHTML(MapRef block) {
        std::string out;
        View v;
        if (!Read(block, v))
            return out;
        for (uint32_t n = 0; n < v.maxID; n++) {
            Entry* e = Slot(v, n);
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

    static std::string ToXML(MapRef block) {
        View v;
        if (!Read(block, v))
            return std::string();
        std::string lines;
        uint32_t count = 0;
        for (uint32_t n = 0; n < v.maxID; n++) {
            Entry* e = Slot(v, n);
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
    // Slot of id n; n must be below the view's maxID.
    static Entry* Slot(const View& v, uint32_t n) {
        uint64_t offset = sizeof(GenericMapHeader) + static_cast<uint64_t>(v.bitFieldSize) +
                          static_cast<uint64_t>(n) * sizeof(Entry);
        return reinterpret_cast<Entry*>(v.data + offset);
    }

private:
    static Entry* SlotOf(MapRef block, Id id, View& v) {
        if (!Read(block, v) || static_cast<uint64_t>(id) >= v.maxID)
            return nullptr;
        return Slot(v, static_cast<uint32_t>(id));
    }

    static Entry* Live(const View& v, Id id) {
        if (static_cast<uint64_t>(id) >= v.maxID)
            return nullptr;
        Entry* e = Slot(v, static_cast<uint32_t>(id));
        if (e->time == 0 || e->id != id || e->status <= MAP_ENTRY_RESERVED)
            return nullptr;
        return e;
    }

    // id is below v.maxID, so its slot lies inside the checked block.
    static Entry* Fill(const View& v, Id id, const char* name, const char* entryError) {
        Entry* e = Slot(v, static_cast<uint32_t>(id));
        if (e->time != 0 && e->id != id) {
            fprintf(stderr, "%s", entryError);
            return nullptr;
        }
        e->id = id;
        e->status = MAP_ENTRY_RESERVED;
        e->time = GetTimeNow();
        if (name)
            mapdetail::StoreName(e->name, name);
        GenericMapHeader* h = Head(v.data);
        uint32_t count = h->count;
        h->count = count < v.maxID ? count + 1 : v.maxID;
        return e;
    }

    static void Release(const View& v, Id id) {
        GenericMapHeader* h = Head(v.data);
        uint32_t count = h->count;
        h->count = count > 0 && count <= v.maxID ? count - 1 : 0;
        utils::SetBit(static_cast<uint32_t>(id), utils::BITFREE, BitField(v.data), v.bitFieldSize);
    }

    static uint8_t Find(MapRef block, const char* name, Id& id) {
        View v;
        if (!Read(block, v) || !name)
            return 0;
        for (uint32_t n = 0; n < v.maxID; n++) {
            Entry* e = Slot(v, n);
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
