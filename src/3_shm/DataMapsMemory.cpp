// Data maps region: type, context, tag and crank maps and request records.
#include <zulta/DataMapsMemory.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <zulta/MyrTime.h>
#include "ReadOnce.h"

namespace tevaku {

// Keeps five maps in one shared-memory region: type, context and tag names, cranks, and request
// records, each in its own block after a fixed head, in that order. A mapping is checked by
// reading every layout figure once (checkMapping, then attached), and the capacities and block
// sizes found there bound every block handed to the map classes through BlockOf. Growing builds a
// new segment under the region lock, copies each old block's bit field and slots into the larger
// block, and commits it under the next master serial. Most operations run inside a RegionFrame.
// Request records get ids that mix slot and reuse count, and askers wait on per-slot semaphores
// that status changes signal.
static const uint32_t ENTRYSIZES[DATAMAP_COUNT] = {
    sizeof(TypeMapEntry), sizeof(ContextMapEntry), sizeof(TagMapEntry), sizeof(CrankMapEntry),
    sizeof(RequestMapEntry)};

// A block's byte size: 24 bytes ahead of the occupancy bit field, then cap entries of the map's
// entry size. The sum is taken in 64 bits, so a large cap times a large entry cannot wrap;
// ReadLayout and resize both use this one formula, so a head written by resize always passes the
// check.
static uint64_t MapBlockSize(int map, uint32_t cap) {
    return 24 + static_cast<uint64_t>(utils::Calc32BitFieldSize(cap)) +
           static_cast<uint64_t>(cap) * ENTRYSIZES[map];
}

// A block with the bound its checked layout gives it.
static MapRef BlockOf(DataMapsMemory* d, int map) {
    char* block;
    switch (map) {
        case DATAMAP_TYPES: block = d->typeMapHeader; break;
        case DATAMAP_CONTEXTS: block = d->contextMapHeader; break;
        case DATAMAP_TAGS: block = d->tagMapHeader; break;
        case DATAMAP_CRANKS: block = d->crankMapHeader; break;
        default: block = d->requestMapHeader; break;
    }
    // A map that has no block yet gets a zero bound, so the map classes are given nothing to read.
    // After a failed layout read, each block's bound is 0 as well.
    return MapRef(block, block ? d->mapBytes[map] : 0);
}

// Until a mapping is attached, every block pointer is null and every capacity and byte count is
// zero. So a call that reaches BlockOf early gets zero-bounded refs.
DataMapsMemory::DataMapsMemory(MasterMemory* m)
    : MasterRegion("MyrantexDataMapsMemory_%u_%u", DATAMAPSMEMORYLOCKFORMAT,
                   DATAMAPSMEMORYID, DATAMAPSHEADSIZE),
      master(m),
      header(nullptr),
      typeMapHeader(nullptr),
      contextMapHeader(nullptr),
      tagMapHeader(nullptr),
      crankMapHeader(nullptr),
      requestMapHeader(nullptr),
      mapCaps{},
      mapBytes{},
      checkedMap(nullptr),
      checkedCaps{},
      checkedBytes{} {}

// Drops the block pointers before the region is closed, so none of them still names the mapping
// that closeRegion releases.
DataMapsMemory::~DataMapsMemory() {
    header = nullptr;
    typeMapHeader = contextMapHeader = tagMapHeader = crankMapHeader = requestMapHeader = nullptr;
    closeRegion("~DataMapsMemory");
}

// The head plus every block in map order, which is exactly the size ReadLayout requires a mapping
// to have.
uint64_t DataMapsMemory::CalcRegionSize(const uint32_t caps[DATAMAP_COUNT]) {
    uint64_t total = DATAMAPSHEADSIZE;
    for (int m = 0; m < DATAMAP_COUNT; m++)
        total += MapBlockSize(m, caps[m]);
    return total;
}

// Every figure of the head and of each block head must agree with the
// others and with the mapped size before any block is used; each is read
// once, and the capacities and block sizes found are what the object keeps.
static bool ReadLayout(const char* map, uint64_t size, uint32_t caps[DATAMAP_COUNT],
                       uint64_t bytes[DATAMAP_COUNT]) {
    // Blocks follow the head with no gaps, in map order, so each block's offset is the sum of the
    // sizes of the blocks before it.
    uint64_t offset = DATAMAPSHEADSIZE;
    for (int m = 0; m < DATAMAP_COUNT; m++) {
        DataMapBlockInfo info;
        // The head's figures are copied out, not referenced, so a write by another process after
        // the check cannot change a figure already checked.
        std::memcpy(&info, map + offsetof(DataMapsMemoryStruct, maps) + m * sizeof(info), sizeof(info));
        // A zero capacity is refused, and the bit field and block size must equal what the
        // capacity gives. The bounds are checked as info.size <= size and offset <= size -
        // info.size rather than offset + info.size <= size, so a huge size cannot wrap the sum.
        // Each block must also start aligned for its header.
        if (info.maxCount == 0 || info.bitFieldSize != utils::Calc32BitFieldSize(info.maxCount) ||
            info.size != MapBlockSize(m, info.maxCount) || info.size > size ||
            offset > size - info.size || offset % alignof(GenericMapHeader) != 0)
            return false;
        GenericMapHeader block;
        std::memcpy(&block, map + offset, sizeof(block));
        // The block's own header must repeat the head's three figures. Its count may not exceed
        // its capacity, so later count-based sums stay within the block.
        if (block.maxID != info.maxCount || block.bitFieldSize != info.bitFieldSize ||
            block.size != info.size || block.count > block.maxID)
            return false;
        caps[m] = info.maxCount;
        bytes[m] = info.size;
        offset += info.size;
    }
    // The blocks must fill the mapping exactly. Trailing bytes, or a mapping too short for the
    // last block, fail the check.
    return offset == size;
}

bool DataMapsMemory::checkMapping(const char* map, uint64_t size) {
    // Cleared first, so a failed check leaves no earlier mapping marked as checked for attached to
    // trust.
    checkedMap = nullptr;
    if (!ReadLayout(map, size, checkedCaps, checkedBytes))
        return false;
    // Remembers which mapping passed, so attached can take the figures already read instead of
    // reading the head a second time.
    checkedMap = map;
    return true;
}

void DataMapsMemory::attached() {
    header = reinterpret_cast<DataMapsMemoryStruct*>(region);
    // A mapping accepted by checkMapping keeps the layout found there; a
    // segment this process laid out itself is read back the same way.
    if (checkedMap == region) {
        std::memcpy(mapCaps, checkedCaps, sizeof(mapCaps));
        std::memcpy(mapBytes, checkedBytes, sizeof(mapBytes));
    } else if (!ReadLayout(region, memorySize, mapCaps, mapBytes)) {
        // An unreadable layout leaves every capacity and size at zero. All block pointers then
        // fall at the end of the head, and BlockOf bounds each of them to nothing.
        std::memset(mapCaps, 0, sizeof(mapCaps));
        std::memset(mapBytes, 0, sizeof(mapBytes));
    }
    // Forgotten after use, so a later mapping at the same address is not taken as already checked.
    checkedMap = nullptr;
    char* blocks[DATAMAP_COUNT];
    uint64_t offset = DATAMAPSHEADSIZE;
    for (int m = 0; m < DATAMAP_COUNT; m++) {
        // Each block pointer is the head size plus the sizes of the earlier blocks, matching how
        // ReadLayout walked them.
        blocks[m] = region + offset;
        offset += mapBytes[m];
    }
    typeMapHeader = blocks[DATAMAP_TYPES];
    contextMapHeader = blocks[DATAMAP_CONTEXTS];
    tagMapHeader = blocks[DATAMAP_TAGS];
    crankMapHeader = blocks[DATAMAP_CRANKS];
    requestMapHeader = blocks[DATAMAP_REQUESTS];
}

bool DataMapsMemory::open() {
    // A lock already held means this object opened the section before, so this call is a reopen,
    // for example after another process grew it.
    if (mutex)
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0,
                                  " --------- Reopening DataMapsMemory section serial %u --------",
                                  static_cast<unsigned>(serial));
    return SharedRegion::open();
}

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------
bool DataMapsMemory::checkLayoutSize(const uint32_t caps[DATAMAP_COUNT]) {
    uint64_t total = CalcRegionSize(caps);
    // REGIONMAXSIZE is a hard limit on the whole region; requests above it are logged and refused
    // before any lock or mapping work.
    if (total > REGIONMAXSIZE) {
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0,
                                  "Memory Error: DataMaps Memory requested size %s denied...",
                                  utils::BytifySize(static_cast<double>(total)).c_str());
        return false;
    }
    for (int m = 0; m < DATAMAP_COUNT; m++) {
        // Capacities never shrink, and a map always has at least id 0.
        if (caps[m] == 0 || (header && caps[m] < mapCaps[m]))
            return false;
    }
    return true;
}

// Checks the capacities, warns above DATAMAPSWARNSIZE, and rebuilds the region under the master's
// port. Used by create, growMapFor and maintenance.
bool DataMapsMemory::layout(const uint32_t caps[DATAMAP_COUNT]) {
    if (!checkLayoutSize(caps))
        return false;
    uint64_t total = CalcRegionSize(caps);
    if (total > DATAMAPSWARNSIZE)
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 2, "Memory Warning: DataMaps Memory now %s...",
                                  utils::BytifySize(static_cast<double>(total)).c_str());
    // The new segment must carry the serial right after the master's current one. resize abandons
    // a segment made under any other serial.
    uint32_t next = masterSerial() + 1;
    // The capacities are passed in map order: types, contexts, tags, cranks, requests.
    return resize(masterPort(), next, caps[0], caps[1], caps[2], caps[3], caps[4]);
}

bool DataMapsMemory::resize(uint16_t p, uint32_t newSerial, uint32_t typesMaxCount,
                            uint32_t contextsMaxCount, uint32_t tagsMaxCount,
                            uint32_t cranksMaxCount, uint32_t requestsMaxCount) {
    const uint32_t caps[DATAMAP_COUNT] = {typesMaxCount, contextsMaxCount, tagsMaxCount,
                                          cranksMaxCount, requestsMaxCount};
    port = p;
    // No lock yet means this process has not created or opened the section. The lock made here is
    // dropped again if it cannot be taken, so a failed first call leaves no lock behind.
    bool fresh = mutex == nullptr;
    if (fresh) {
        mutex = shm::MakeLock(lockName().c_str(), true);
    }
    if (!lockRegion("resize")) {
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0,
                                  "DataMaps Memory Mutex could not be created and locked...");
        if (fresh)
            shm::DropLock(mutex, false);
        return false;
    }
    // Another process may have grown the region since this one mapped it:
    // the copy must start from the current segment.
    if (!fresh && region && serial != masterSerial() && !open()) {
        mutex->leave();
        return false;
    }
    // Checked again under the lock and after any reopen, since mapCaps may now hold another
    // process's larger capacities, which the requested ones may not shrink below.
    if (!checkLayoutSize(caps)) {
        mutex->leave();
        return false;
    }
    // Example: if another process committed its own growth meanwhile, beginGrowth reports a serial
    // other than newSerial. That segment is abandoned and the call fails without committing.
    uint64_t total = CalcRegionSize(caps);
    uint32_t madeSerial = 0;
    char* map = beginGrowth(total, madeSerial);
    if (map && madeSerial != newSerial) {
        abandonGrowth(map, total);
        map = nullptr;
    }
    if (!map) {
        mutex->leave();
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0, "DataMaps Memory could not be created...");
        return false;
    }
    // The head's figures are written before the blocks, and ReadLayout later requires both to
    // agree.
    DataMapsMemoryStruct* h = reinterpret_cast<DataMapsMemoryStruct*>(map);
    h->size = total;
    h->cid = DATAMAPSMEMORYID;
    h->createdTime = GetTimeNow();
    uint64_t offset = DATAMAPSHEADSIZE;
    char* oldBlocks[DATAMAP_COUNT] = {typeMapHeader, contextMapHeader, tagMapHeader,
                                      crankMapHeader, requestMapHeader};
    // Each block starts empty with id 0 marked occupied. The lookups treat id 0 as "none", so it
    // is never handed out as a real entry.
    for (int m = 0; m < DATAMAP_COUNT; m++) {
        h->maps[m].maxCount = caps[m];
        h->maps[m].bitFieldSize = utils::Calc32BitFieldSize(caps[m]);
        h->maps[m].size = MapBlockSize(m, caps[m]);
        char* block = map + offset;
        GenericMapHeader* bh = reinterpret_cast<GenericMapHeader*>(block);
        bh->size = h->maps[m].size;
        bh->maxID = caps[m];
        bh->count = 0;
        bh->bitFieldSize = h->maps[m].bitFieldSize;
        char* bits = block + sizeof(GenericMapHeader);
        utils::Reset32BitField(bits, bh->bitFieldSize);
        utils::SetBit(0, utils::BITOCCUPIED, bits, bh->bitFieldSize);
        // Capacities never shrink, so the old bit field fits at the start of the new one. The old
        // slots are copied to just after the new, larger bit field, so slot i stays entry i.
        // Example: growing 100 to 200 copies the bits for 100 ids and 100 entries, and the bits
        // for ids 100 to 199 stay clear.
        if (region && oldBlocks[m] && mapCaps[m]) {
            // The old block's layout is the one checked on attach (never
            // its head now); capacities never shrink.
            uint32_t oldBits = utils::Calc32BitFieldSize(mapCaps[m]);
            std::memcpy(bits, oldBlocks[m] + sizeof(GenericMapHeader), oldBits);
            // The old slot bytes are the checked block size less its header and bit field, and
            // never the old header's own size figure.
            uint64_t slots = mapBytes[m] - oldBits - sizeof(GenericMapHeader);
            std::memcpy(bits + bh->bitFieldSize,
                        oldBlocks[m] + sizeof(GenericMapHeader) + oldBits, slots);
            uint32_t count = reinterpret_cast<const GenericMapHeader*>(oldBlocks[m])->count;
            // The old header's count is clamped to the old capacity before it is trusted in the
            // new block.
            bh->count = count <= mapCaps[m] ? count : mapCaps[m];
        }
        offset += h->maps[m].size;
    }
    // The lock is released only after the commit, so no other process sees a half-copied segment.
    bool ok = commitGrowth(map, total, newSerial);
    mutex->leave();
    return ok;
}

bool DataMapsMemory::create(uint32_t typesMaxCount, uint32_t contextsMaxCount,
                            uint32_t tagsMaxCount, uint32_t cranksMaxCount,
                            uint32_t requestsMaxCount) {
    // Only a fresh object with a master may create. A second create on a mapped object returns
    // false.
    if (region || !master)
        return false;
    ownsNames = true;
    port = masterPort();
    const uint32_t caps[DATAMAP_COUNT] = {typesMaxCount, contextsMaxCount, tagsMaxCount,
                                          cranksMaxCount, requestsMaxCount};
    if (!layout(caps)) {
        // After a failed layout, names stay owned only if a lock object still exists.
        ownsNames = mutex != nullptr;
        return false;
    }
    return true;
}

bool DataMapsMemory::growMapFor(int map, uint64_t id) {
    uint32_t caps[DATAMAP_COUNT];
    for (int m = 0; m < DATAMAP_COUNT; m++)
        caps[m] = mapCaps[m];
    // Leaves 1024 ids of room past the requested one. Example: id 5000 on a cap of 4000 asks for
    // cap 6024, and the other maps keep their current capacities.
    uint64_t want = id + 1024;
    if (want > 0xFFFFFFFFULL)
        return false;  // an id near the top of the id range cannot be laid out
    caps[map] = static_cast<uint32_t>(want);
    return layout(caps);
}

// Grows every map whose free share has fallen below a tenth of its capacity. It returns true
// whether or not layout succeeds; false means only that the region frame could not be held.
bool DataMapsMemory::maintenance() {
    RegionFrame frame(this, "maintenance");
    if (!frame)
        return false;
    uint32_t caps[DATAMAP_COUNT];
    char* blocks[DATAMAP_COUNT] = {typeMapHeader, contextMapHeader, tagMapHeader, crankMapHeader,
                                   requestMapHeader};
    bool grow = false;
    for (int m = 0; m < DATAMAP_COUNT; m++) {
        uint32_t cap = mapCaps[m];
        uint32_t count = reinterpret_cast<GenericMapHeader*>(blocks[m])->count;
        caps[m] = cap;
        // Example: cap 1000 with count 950 leaves 50 free, which is less than 100, so the map
        // doubles to 2000. A count above the capacity skips the map. A doubled cap past 32 bits
        // keeps the old one, so nothing grows.
        if (count <= cap && cap * 0.1 > static_cast<double>(cap - count)) {
            double doubled = cap * 2.0;
            caps[m] = doubled > 4294967295.0 ? cap : static_cast<uint32_t>(doubled);
            grow = grow || caps[m] != cap;
        }
    }
    if (grow)
        layout(caps);
    return true;
}

bool DataMapsMemory::getMemoryUsage(uint64_t& alloc, uint64_t& usage) {
    RegionFrame frame(this, "getMemoryUsage");
    if (!frame)
        return false;
    // alloc is the whole mapping. usage counts only occupied entries times their size, so heads
    // and bit fields never show as used.
    alloc = memorySize;
    char* blocks[DATAMAP_COUNT] = {typeMapHeader, contextMapHeader, tagMapHeader, crankMapHeader,
                                   requestMapHeader};
    usage = 0;
    for (int m = 0; m < DATAMAP_COUNT; m++)
        usage += static_cast<uint64_t>(reinterpret_cast<GenericMapHeader*>(blocks[m])->count) *
                 ENTRYSIZES[m];
    return true;
}

bool DataMapsMemory::writeIDsToMsg(DataMessage* msg) {
    RegionFrame frame(this, "writeIDsToMsg");
    // Types are written under "subtype", contexts under "subcontext". A failure in the first stops
    // the second.
    return frame && TypeMap::WriteAllIDsToMsg("subtype", BlockOf(this, DATAMAP_TYPES), msg) &&
           ContextMap::WriteAllIDsToMsg("subcontext", BlockOf(this, DATAMAP_CONTEXTS), msg);
}

std::string DataMapsMemory::printFriendlyHTML() {
    RegionFrame frame(this, "printFriendlyHTML");
    if (!frame)
        return std::string();
    // The map tables come in map order, each under a heading. Any failed frame gives an empty
    // string.
    return "<B>Types</B><BR><table border=1>" + TypeMap::PrintAllEntriesHTML(BlockOf(this, DATAMAP_TYPES)) +
           "</table><B>Contexts</B><BR><table border=1>" +
           ContextMap::PrintAllEntriesHTML(BlockOf(this, DATAMAP_CONTEXTS)) +
           "</table><B>Tags</B><BR><table border=1>" + TagMap::PrintAllEntriesHTML(BlockOf(this, DATAMAP_TAGS)) +
           "</table><B>Crank</B><BR><table border=1>" +
           CrankMap::PrintAllEntriesHTML(BlockOf(this, DATAMAP_CRANKS)) +
           "</table><B>Requests</B><BR><table border=1>" +
           RequestMap::PrintAllEntriesHTML(BlockOf(this, DATAMAP_REQUESTS));
}

std::string DataMapsMemory::toXML() {
    RegionFrame frame(this, "toXML");
    if (!frame)
        return std::string();
    // Only the four name maps go into the XML; request records are left out.
    std::string inner = TypeMap::ToXML(BlockOf(this, DATAMAP_TYPES)) + ContextMap::ToXML(BlockOf(this, DATAMAP_CONTEXTS)) +
                        TagMap::ToXML(BlockOf(this, DATAMAP_TAGS)) + CrankMap::ToXML(BlockOf(this, DATAMAP_CRANKS));
    return "<ids>\n" + inner + "</ids>\n";
}

// ---------------------------------------------------------------------------
// Name maps
// ---------------------------------------------------------------------------
template <class Map, typename Id>
bool DataMapsMemory::createNameEntry(const char* label, int map, Id id, const char* name,
                                     uint64_t time, Id& existingID, const CrankMapEntry* crank) {
    // A name longer than an entry keeps is cut before the first UTF-8
    // character that would not fit whole; the entry is looked up and made
    // under the name it keeps, and the cut is logged.
    std::string kept;
    // Example: if the fit point falls inside a two-byte character, both of its bytes are dropped.
    // The cut copy lives in kept, which outlives every use of name below.
    if (name) {
        const size_t len = std::strlen(name);
        const size_t keep = utils::UTF8FitLength(name, len, MAPENTRYMAXNAME);
        if (keep < len) {
            kept.assign(name, keep);
            utils::LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0,
                                             "%s: name '%s' (%zu bytes) stored cut to its first "
                                             "%zu bytes",
                                             label, name, len, keep);
            name = kept.c_str();
        }
    }
    // The frame is taken only after the cut and its log line, so logging does not hold the region
    // lock.
    RegionFrame frame(this, label);
    if (!frame)
        return false;
    // existingID tells the caller which id already holds this name. A different id means the name
    // is taken and nothing is made; the same id lets creation go on.
    existingID = Map::GetEntryID(BlockOf(this, map), name, true);
    if (existingID != 0 && existingID != id)
        return false;
    // An id at or past the capacity first grows this map to id + 1024. The frame then refers to
    // the region as it is after that growth.
    if (static_cast<uint64_t>(id) >= mapCaps[map]) {
        if (!growMapFor(map, id)) {
            if (map == DATAMAP_TYPES) {
                printf("createNewTypeLevel resize failed");
                fflush(stdout);
            }
            return false;
        }
    }
    // Entries are made under the kept name. For the type map a failure prints the id and any name
    // already stored there, for tracing.
    auto* e = Map::CreateEntry(BlockOf(this, map), id, name);
    if (!e) {
        if (map == DATAMAP_TYPES) {
            char existing[MAPENTRYNAMELEN] = {0};
            if (Map::GetEntryName(BlockOf(this, map), id, existing, sizeof(existing)))
                printf("createNewTypeLevel '%s' %u failed - existing entry: '%s'\n",
                       name ? name : "", static_cast<unsigned>(id), existing);
            else
                printf("createNewTypeLevel '%s' %u failed\n", name ? name : "",
                       static_cast<unsigned>(id));
            fflush(stdout);
        }
        return false;
    }
    // A zero time keeps whatever time CreateEntry gave the entry. A synced entry gets the time it
    // was exported with.
    if (time != 0)
        e->time = time;
    // Crank texts are copied as whole fixed buffers, and only when their terminated length is
    // below the fixed bound. A field marked too long by createNewCrank has no terminator, so
    // strnlen gives its full capacity.
    if (crank) {
        CrankMapEntry* c = reinterpret_cast<CrankMapEntry*>(e);
        c->compID = crank->compID;
        if (strnlen(crank->language, MAPENTRYNAMELEN) < 256)
            std::memcpy(c->language, crank->language, MAPENTRYNAMELEN);
        if (strnlen(crank->function, MAPENTRYNAMELEN) < 256)
            std::memcpy(c->function, crank->function, MAPENTRYNAMELEN);
        if (strnlen(crank->libraryFilename, MAPENTRYNAMELEN) < 256)
            std::memcpy(c->libraryFilename, crank->libraryFilename, MAPENTRYNAMELEN);
        if (strnlen(crank->script, CRANKSCRIPTLEN) < 10240)
            std::memcpy(c->script, crank->script, CRANKSCRIPTLEN);
    }
    return true;
}

// Imports element n of the export arrays until the first incomplete one.
template <class Map, typename Id>
bool DataMapsMemory::syncEntries(int map, DataMessage* msg, const char* label) {
    if (!msg)
        return false;
    for (int64_t n = 0;; n++) {
        // A field missing from element n ends the import. Example: an ID of 70000 cast to a 16-bit
        // id becomes 4464, which differs from 70000, so the import stops there as well.
        int64_t rawID = msg->getInt(n, "ID");
        const char* name = msg->getString(n, "Name");
        uint64_t time = msg->getTime(n, "CreatedTime");
        Id id = static_cast<Id>(rawID);
        // Reaching the first incomplete element counts as success: everything before it was
        // imported.
        if (id == 0 || static_cast<int64_t>(id) != rawID || !name || time == 0)
            return true;
        Id existing = 0;
        bool ok;
        // Cranks carry extra fields, so they go through createNewCrank. Their ids are 16 bits and
        // their compID is narrowed to 32.
        if (map == DATAMAP_CRANKS) {
            const char* f = msg->getString(n, "Function");
            const char* l = msg->getString(n, "LibraryFilename");
            const char* lang = msg->getString(n, "Language");
            const char* s = msg->getString(n, "Script");
            uint16_t cid = static_cast<uint16_t>(id);
            uint16_t ex = 0;
            ok = createNewCrank(cid, static_cast<uint32_t>(msg->getInt(n, "CompID")), name,
                                f ? f : "", l ? l : "", lang ? lang : "", s ? s : "", time, ex);
        } else {
            ok = createNameEntry<Map, Id>(label, map, id, name, time, existing, nullptr);
        }
        if (!ok)
            return false;
        // Each imported entry is confirmed in its own frame, after the frame that created it has
        // closed.
        RegionFrame frame(this, label);
        if (!frame || !Map::ConfirmEntry(BlockOf(this, map), id))
            return false;
    }
}

// Copies one fixed-size text field of a crank entry, found by its byte offset and read up to cap
// bytes.
bool DataMapsMemory::crankField(const char* label, uint16_t id, size_t offset, size_t cap,
                                char* out, uint32_t maxSize) {
    RegionFrame frame(this, label);
    if (!frame || !out)
        return false;
    CrankMapEntry* e = CrankMap::GetEntry(BlockOf(this, DATAMAP_CRANKS), id);
    if (!e)
        return false;
    const char* field = reinterpret_cast<const char*>(e) + offset;
    size_t len = strnlen(field, cap);
    // The text plus its terminator must fit in out. Example: maxSize 10 accepts a 9-byte text and
    // refuses a 10-byte one.
    if (len >= maxSize)
        return false;
    std::memcpy(out, field, len);
    out[len] = 0;
    return true;
}

// Defines the full set of name-map operations for one map. Each one holds a RegionFrame and hands
// the map's bounded block to the static map functions; #Create and the others give the method name
// as the frame label.
#define ZULTA_NAME_MAP_OPS(Map, Id, Index, Create, Confirm, Cancel, GetName, GetID, Lookup,    \
                           Delete, CreateTime, Write, Sync)                                    \
    bool DataMapsMemory::Create(Id id, const char* name, uint64_t time, Id& existingID) {      \
        return createNameEntry<Map, Id>(#Create, Index, id, name, time, existingID, nullptr);  \
    }                                                                                          \
    bool DataMapsMemory::Confirm(Id id) {                                                      \
        RegionFrame frame(this, #Confirm);                                                     \
        return frame && Map::ConfirmEntry(BlockOf(this, Index), id);                           \
    }                                                                                          \
    bool DataMapsMemory::Cancel(Id id) {                                                       \
        RegionFrame frame(this, #Cancel);                                                      \
        return frame && Map::CancelEntry(BlockOf(this, Index), id);                            \
    }                                                                                          \
    bool DataMapsMemory::GetName(Id id, char* name, uint32_t maxSize) {                        \
        RegionFrame frame(this, #GetName);                                                     \
        return frame && Map::GetEntryName(BlockOf(this, Index), id, name, maxSize);            \
    }                                                                                          \
    bool DataMapsMemory::GetID(const char* name, Id& id) {                                     \
        RegionFrame frame(this, #GetID);                                                       \
        if (!frame)                                                                            \
            return false;                                                                      \
        id = Map::GetEntryID(BlockOf(this, Index), name, false);                               \
        return id != 0;                                                                        \
    }                                                                                          \
    uint8_t DataMapsMemory::Lookup(const char* name, Id& id) {                                 \
        RegionFrame frame(this, #Lookup);                                                      \
        return frame ? Map::LookupEntryID(BlockOf(this, Index), name, id) : 0;                 \
    }                                                                                          \
    bool DataMapsMemory::Delete(const char* name) {                                            \
        RegionFrame frame(this, #Delete);                                                      \
        if (!frame)                                                                            \
            return false;                                                                      \
        Id id = Map::GetEntryID(BlockOf(this, Index), name, false);                            \
        return id != 0 && Map::DeleteEntry(BlockOf(this, Index), id);                          \
    }                                                                                          \
    bool DataMapsMemory::Delete(Id id) {                                                       \
        RegionFrame frame(this, #Delete);                                                      \
        return frame && Map::DeleteEntry(BlockOf(this, Index), id);                            \
    }                                                                                          \
    uint64_t DataMapsMemory::CreateTime(Id id) {                                               \
        RegionFrame frame(this, #CreateTime);                                                  \
        return frame ? Map::GetEntryTime(BlockOf(this, Index), id) : 0;                        \
    }                                                                                          \
    bool DataMapsMemory::Write(DataMessage* msg) {                                             \
        RegionFrame frame(this, #Write);                                                       \
        return frame && Map::WriteAllEntriesToMsg(BlockOf(this, Index), msg);                  \
    }                                                                                          \
    bool DataMapsMemory::Sync(DataMessage* msg) { return syncEntries<Map, Id>(Index, msg, #Sync); }

// Types and contexts use 16-bit ids and tags 32-bit ids; cranks are written out by hand because
// they carry extra fields.
ZULTA_NAME_MAP_OPS(TypeMap, uint16_t, DATAMAP_TYPES, createNewTypeLevel, confirmTypeLevelID,
                   cancelTypeLevelID, getTypeLevelName, getTypeLevelID, lookupTypeLevelID,
                   deleteTypeLevel, getTypeLevelCreateTime, writeTypeLevelsToMsg, syncTypeLevels)
ZULTA_NAME_MAP_OPS(ContextMap, uint16_t, DATAMAP_CONTEXTS, createNewContextLevel,
                   confirmContextLevelID, cancelContextLevelID, getContextLevelName,
                   getContextLevelID, lookupContextLevelID, deleteContextLevel,
                   getContextLevelCreateTime, writeContextLevelsToMsg, syncContextLevels)
ZULTA_NAME_MAP_OPS(TagMap, uint32_t, DATAMAP_TAGS, createNewTag, confirmTagID, cancelTagID,
                   getTagName, getTagID, lookupTagID, deleteTag, getTagCreateTime, writeTagsToMsg,
                   syncTags)
#undef ZULTA_NAME_MAP_OPS

std::string DataMapsMemory::printAllTypes() {
    // Lists every type entry, or an empty string when the frame cannot be held.
    RegionFrame frame(this, "printAllTypes");
    return frame ? TypeMap::PrintAllEntries(BlockOf(this, DATAMAP_TYPES)) : std::string();
}

std::string DataMapsMemory::printAllContexts() {
    RegionFrame frame(this, "printAllContexts");
    return frame ? ContextMap::PrintAllEntries(BlockOf(this, DATAMAP_CONTEXTS)) : std::string();
}

bool DataMapsMemory::createNewCrank(uint16_t id, uint32_t compID, const char* name,
                                    const char* function, const char* libraryFilename,
                                    const char* language, const char* script, uint64_t time,
                                    uint16_t& existingID) {
    // The caller's texts, bounded, in the shape of an entry; a field that is
    // too long is left out (the crank is created without it).
    CrankMapEntry* fields = new CrankMapEntry();
    std::memset(fields, 0, sizeof(CrankMapEntry));
    fields->compID = compID;
    auto put = [](char* dst, const char* src, size_t cap) {
        size_t n = src ? strnlen(src, cap) : 0;
        // The text must leave room for its terminator plus one. Example: with a cap of 8, a 6-byte
        // text is stored, while a 7-byte text is marked with x.
        if (n < cap - 1) {
            std::memcpy(dst, src ? src : "", n);
            dst[n] = 0;
        } else {
            std::memset(dst, 'x', cap);  // marks "too long": not stored
        }
    };
    put(fields->language, language, MAPENTRYNAMELEN);
    put(fields->function, function, MAPENTRYNAMELEN);
    put(fields->libraryFilename, libraryFilename, MAPENTRYNAMELEN);
    put(fields->script, script, CRANKSCRIPTLEN);
    // The name goes through the same cut, lookup and growth as the other maps, and the prepared
    // fields are copied into the new entry.
    bool ok = createNameEntry<CrankMap, uint16_t>("createNewCrank", DATAMAP_CRANKS, id, name, time,
                                                  existingID, fields);
    // Freed on every path, since the created entry holds its own copy.
    delete fields;
    return ok;
}

// The remaining crank calls mirror the name-map operations for DATAMAP_CRANKS, each under its own
// RegionFrame.
bool DataMapsMemory::confirmCrankID(uint16_t id) {
    RegionFrame frame(this, "confirmCrankID");
    return frame && CrankMap::ConfirmEntry(BlockOf(this, DATAMAP_CRANKS), id);
}
bool DataMapsMemory::cancelCrankID(uint16_t id) {
    RegionFrame frame(this, "cancelCrankID");
    return frame && CrankMap::CancelEntry(BlockOf(this, DATAMAP_CRANKS), id);
}
bool DataMapsMemory::getCrankName(uint16_t id, char* name, uint32_t maxSize) {
    RegionFrame frame(this, "getCrankName");
    return frame && CrankMap::GetEntryName(BlockOf(this, DATAMAP_CRANKS), id, name, maxSize);
}
bool DataMapsMemory::getCrankID(const char* name, uint16_t& id) {
    RegionFrame frame(this, "getCrankID");
    if (!frame)
        return false;
    id = CrankMap::GetEntryID(BlockOf(this, DATAMAP_CRANKS), name, false);
    // Id 0 means no crank has this name.
    return id != 0;
}
uint8_t DataMapsMemory::lookupCrankID(const char* name, uint16_t& id) {
    RegionFrame frame(this, "lookupCrankID");
    return frame ? CrankMap::LookupEntryID(BlockOf(this, DATAMAP_CRANKS), name, id) : 0;
}
bool DataMapsMemory::deleteCrank(const char* name) {
    RegionFrame frame(this, "deleteCrank");
    if (!frame)
        return false;
    uint16_t id = CrankMap::GetEntryID(BlockOf(this, DATAMAP_CRANKS), name, false);
    return id != 0 && CrankMap::DeleteEntry(BlockOf(this, DATAMAP_CRANKS), id);
}
bool DataMapsMemory::deleteCrank(uint16_t id) {
    RegionFrame frame(this, "deleteCrank");
    return frame && CrankMap::DeleteEntry(BlockOf(this, DATAMAP_CRANKS), id);
}
uint64_t DataMapsMemory::getCrankCreateTime(uint16_t id) {
    RegionFrame frame(this, "getCrankCreateTime");
    return frame ? CrankMap::GetEntryTime(BlockOf(this, DATAMAP_CRANKS), id) : 0;
}
bool DataMapsMemory::writeCranksToMsg(DataMessage* msg) {
    RegionFrame frame(this, "writeCranksToMsg");
    return frame && CrankMap::WriteAllEntriesToMsg(BlockOf(this, DATAMAP_CRANKS), msg);
}
bool DataMapsMemory::syncCranks(DataMessage* msg) {
    return syncEntries<CrankMap, uint16_t>(DATAMAP_CRANKS, msg, "syncCranks");
}
bool DataMapsMemory::getCrankFunction(uint16_t id, char* function, uint32_t maxSize) {
    // Each text getter passes its field's offset and capacity to crankField. The script uses
    // CRANKSCRIPTLEN, the others MAPENTRYNAMELEN.
    return crankField("getCrankFunction", id, offsetof(CrankMapEntry, function), MAPENTRYNAMELEN,
                      function, maxSize);
}
bool DataMapsMemory::getCrankLanguage(uint16_t id, char* language, uint32_t maxSize) {
    return crankField("getCrankLanguage", id, offsetof(CrankMapEntry, language), MAPENTRYNAMELEN,
                      language, maxSize);
}
bool DataMapsMemory::getCrankLibraryFilename(uint16_t id, char* libraryFilename,
                                             uint32_t maxSize) {
    return crankField("getCrankLibraryFilename", id, offsetof(CrankMapEntry, libraryFilename),
                      MAPENTRYNAMELEN, libraryFilename, maxSize);
}
bool DataMapsMemory::getCrankScript(uint16_t id, char* script, uint32_t maxSize) {
    return crankField("getCrankScript", id, offsetof(CrankMapEntry, script), CRANKSCRIPTLEN,
                      script, maxSize);
}
uint32_t DataMapsMemory::getCrankCompID(uint16_t id) {
    RegionFrame frame(this, "getCrankCompID");
    if (!frame)
        return 0;
    CrankMapEntry* e = CrankMap::GetEntry(BlockOf(this, DATAMAP_CRANKS), id);
    // A missing entry and a stored compID of 0 both give 0.
    return e ? e->compID : 0;
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------
// The name follows from port and id (as the record's name says); it is not
// read back from the record, which any process can write.
utils::Semaphore* DataMapsMemory::requestSemaphore(uint32_t slot) {
    // A cached semaphore for the slot is reused. Otherwise one is opened under the same
    // port-and-slot name that createNewRequest writes into the record.
    if (utils::Semaphore* s = requestSemaphores.fresh(slot))
        return s;
    char name[64];
    snprintf(name, sizeof(name), "ReqMyrantexProcessMemoryRequest_%u_%u", static_cast<unsigned>(port),
             static_cast<unsigned>(slot));
    return requestSemaphores.get(slot, name);
}

// The asker's start time is kept in 56 bits (a larger value, never seen in
// clock ticks after boot, as not known).
static void SetAskerStart(RequestMapEntry* e, uint64_t start) {
    // Stored through StoreInBytes, so the entry needs no 64-bit alignment for the field.
    StoreInBytes(e->askerStart, start);
}

static uint64_t GetAskerStart(const RequestMapEntry* e) {
    return LoadFromBytes(e->askerStart);
}

// A request's id: the slot of its record in the low 16 bits, how often
// that slot's record was deleted before in the high 16. An asker that gives
// up deletes its record and the next request may take the same slot, but
// not the same id: a late answer finds no record of its id and is refused.
static const uint32_t REQUEST_SLOT_MASK = 0xFFFFu;

static uint32_t SlotOfRequest(uint32_t id) { return id & REQUEST_SLOT_MASK; }

// Two bytes, low first. Example: reuses {3, 1} give 3 + 256 = 259.
static uint32_t ReusesOf(const RequestMapEntry* e) {
    return static_cast<uint32_t>(e->reuses[0]) | (static_cast<uint32_t>(e->reuses[1]) << 8);
}

// Example: slot 7 with 259 reuses gives id (259 << 16) | 7 = 16973831.
static uint32_t RequestIDOf(uint32_t slot, const RequestMapEntry* e) {
    return (ReusesOf(e) << 16) | slot;
}

// The live record of request id, or null: its slot's record while it still
// is that request.
static RequestMapEntry* FindRequest(MapRef block, uint32_t id) {
    // Slot 0 is the reserved id 0, so an id whose low 16 bits are zero never finds a record.
    const uint32_t slot = SlotOfRequest(id);
    RequestMapEntry* e = slot ? RequestMap::GetEntry(block, slot) : nullptr;
    // A record whose slot has since been deleted and taken again carries a higher reuse count, so
    // the old id no longer matches.
    return e && RequestIDOf(slot, e) == id ? e : nullptr;
}

// Deletes the record in slot and counts the slot's reuse, which gives its
// next request a new id.
static bool DeleteRecord(MapRef block, uint32_t slot) {
    RequestMapEntry* e = RequestMap::GetEntry(block, slot);
    // The reuse count is written after DeleteEntry, into the freed entry, so it survives until the
    // slot's next request reads it.
    if (!e || !RequestMap::DeleteEntry(block, slot))
        return false;
    // Only 16 bits are kept: after 65535 deletions the count goes back to 0.
    const uint32_t next = ReusesOf(e) + 1;
    e->reuses[0] = static_cast<uint8_t>(next);
    e->reuses[1] = static_cast<uint8_t>(next >> 8);
    return true;
}

bool DataMapsMemory::createNewRequest(uint32_t from, uint32_t to, uint32_t remoteID,
                                      uint32_t& id) {
    // The caller's process id and start time are gathered before the lock, so the OS query does
    // not run while other processes wait on the region.
    const uint32_t asker = static_cast<uint32_t>(getpid());
    const uint64_t askerStart = utils::GetProcessStartTime(asker);
    RegionFrame frame(this, "createNewRequest");
    if (!frame)
        return false;
    uint32_t slot = 0;
    RequestMapEntry* e = RequestMap::CreateFirstFreeEntry(BlockOf(this, DATAMAP_REQUESTS), slot, nullptr);
    // A full request map is grown by maintenance, which doubles any map with under a tenth free.
    if (!e) {
        // maintenance doubles the full request map; it may re-attach.
        if (!maintenance())
            return false;
        // Growth committed a new serial: the region is reopened so BlockOf sees the larger block
        // before the second try.
        if (serial != masterSerial() && !open())
            return false;
        e = RequestMap::CreateFirstFreeEntry(BlockOf(this, DATAMAP_REQUESTS), slot, nullptr);
        if (!e)
            return false;
    }
    // Slots past 65535 cannot be named in the low 16 bits of an id, so the record is freed again
    // and the request refused.
    if (slot > REQUEST_SLOT_MASK) {
        // Beyond what an id can name: as many requests wait already.
        RequestMap::DeleteEntry(BlockOf(this, DATAMAP_REQUESTS), slot);
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0,
                                         "Request refused: %u requests are waiting already",
                                         static_cast<unsigned>(REQUEST_SLOT_MASK));
        return false;
    }
    // Every field is set, since a reused slot still holds its last request's values.
    e->time = GetTimeNow();
    e->askerOSID = asker;
    SetAskerStart(e, askerStart);
    e->from = from;
    e->to = to;
    e->remoteID = remoteID;
    e->lastUpdate = 0;
    e->dataMessageID = 0;
    e->dataMessageEOL = 0;
    e->status = REQUEST_PENDING;
    // The record names the semaphore that requestSemaphore opens for the same port and slot.
    utils::StringFormatInto(e->name, MAPENTRYNAMELEN, "ReqMyrantexProcessMemoryRequest_%u_%u",
                            static_cast<unsigned>(port), static_cast<unsigned>(slot));
    // The id is built after the record exists, so it carries the slot's current reuse count.
    id = RequestIDOf(slot, e);
    utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 5, "Creating request (%p) id %u...",
                              static_cast<void*>(e), static_cast<unsigned>(id));
    return true;
}

bool DataMapsMemory::getRequestInfo(uint32_t id, uint32_t& from, uint32_t& to,
                                    uint32_t& remoteID) {
    // Same lookup as the longer form, with the creation time discarded.
    uint64_t created = 0;
    return getRequestInfo(id, from, to, remoteID, created);
}

bool DataMapsMemory::getRequestInfo(uint32_t id, uint32_t& from, uint32_t& to, uint32_t& remoteID,
                                    uint64_t& createdTime) {
    RegionFrame frame(this, "getRequestInfo");
    if (!frame)
        return false;
    // A stale or zero id gives false and leaves all outputs untouched.
    RequestMapEntry* e = FindRequest(BlockOf(this, DATAMAP_REQUESTS), id);
    if (!e)
        return false;
    from = e->from;
    to = e->to;
    remoteID = e->remoteID;
    createdTime = e->time;
    return true;
}

bool DataMapsMemory::getRequestStatus(uint32_t id, uint8_t& status, uint64_t& time,
                                      uint64_t& msgID, uint64_t& msgEOL) {
    RegionFrame frame(this, "getRequestStatus");
    if (!frame)
        return false;
    RequestMapEntry* e = FindRequest(BlockOf(this, DATAMAP_REQUESTS), id);
    if (!e)
        return false;
    status = e->status;
    time = e->lastUpdate;
    msgID = e->dataMessageID;
    msgEOL = e->dataMessageEOL;
    return true;
}

// Sets a request's status under the region lock and wakes the asker. With checkIdentity, the
// record's from, to and creation time must also match, so a record made for some other request in
// the same slot is not changed.
bool DataMapsMemory::setStatusLocked(uint32_t id, uint8_t status, bool withMessage,
                                     uint64_t msgID, uint64_t msgEOL, bool checkIdentity,
                                     uint32_t from, uint32_t to, uint64_t createdTime) {
    RegionFrame frame(this, "setRequestStatus");
    if (!frame)
        return false;
    RequestMapEntry* e = FindRequest(BlockOf(this, DATAMAP_REQUESTS), id);
    if (e && checkIdentity && (e->from != from || e->to != to || e->time != createdTime))
        e = nullptr;
    // A routing step never takes back a final status (the node may have
    // failed the request meanwhile).
    if (e && !withMessage && e->status > REQUEST_ROUTED_NODE)
        return false;
    if (!e) {
        // The asker gave up (or ended) and deleted the record: the caller
        // says so, naming the request.
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 5,
                                         "Request %u: no asker waits for it any more",
                                         static_cast<unsigned>(id));
        return false;
    }
    // lastUpdate is set on every change; only a status with a message also replaces the message id
    // and its end-of-life.
    e->status = status;
    e->lastUpdate = GetTimeNow();
    if (withMessage) {
        e->dataMessageID = msgID;
        e->dataMessageEOL = msgEOL;
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 5,
                                  "setRequestStatus (%p) id %u status %u (last update %s)",
                                  static_cast<void*>(e), static_cast<unsigned>(id),
                                  static_cast<unsigned>(status),
                                  PrintTimeString(e->lastUpdate, true, true, true).c_str());
    }
    // The semaphore is looked up under the lock, then the frame is released before the signal, so
    // the woken asker can take the lock at once.
    utils::Semaphore* sem = requestSemaphore(SlotOfRequest(id));
    frame.release();
    if (sem)
        sem->signal();
    return true;
}

bool DataMapsMemory::setRequestStatus(uint32_t id, uint8_t status) {
    // A routing step: it sets no message and may not overwrite a final status.
    return setStatusLocked(id, status, false, 0, 0, false, 0, 0, 0);
}

bool DataMapsMemory::setRequestStatus(uint32_t id, uint8_t status, uint64_t msgID,
                                      uint64_t msgEOL) {
    return setStatusLocked(id, status, true, msgID, msgEOL, false, 0, 0, 0);
}

bool DataMapsMemory::setRequestStatus(uint32_t id, uint8_t status, uint64_t msgID,
                                      uint64_t msgEOL, uint32_t from, uint32_t to,
                                      uint64_t createdTime) {
    // A final answer that must match the request's from, to and creation time, besides its id.
    return setStatusLocked(id, status, true, msgID, msgEOL, true, from, to, createdTime);
}

bool DataMapsMemory::waitForRequestReply(uint32_t id, uint32_t timeout, uint8_t& status,
                                         uint64_t& time, uint64_t& msgID, uint64_t& msgEOL) {
    // On the monotonic clock: a step of the wall clock neither ends the
    // wait early nor lengthens it.
    uint64_t start = GetMonotonicTime();
    // The time left is counted in signed 32-bit milliseconds: a longer wait
    // is clamped rather than read as already over.
    if (timeout > 0x7FFFFFFFu)
        timeout = 0x7FFFFFFFu;
    RegionFrame frame(this, "waitForRequestReply");
    if (!frame)
        return false;
    RequestMapEntry* e = FindRequest(BlockOf(this, DATAMAP_REQUESTS), id);
    if (!e)
        return false;
    utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 5,
                              "Start waitForRequestReply (%p) id %u status %u (last update %s)",
                              static_cast<void*>(e), static_cast<unsigned>(id),
                              static_cast<unsigned>(e->status),
                              PrintTimeString(e->lastUpdate, true, true, true).c_str());
    for (;;) {
        // Time left is the timeout less the monotonic time elapsed since start, scaled by 1000. A
        // negative or zero value ends the wait.
        int64_t left = static_cast<int64_t>(timeout) - static_cast<int64_t>((GetMonotonicTime() - start) / 1000);
        const uint8_t now = e->status;
        if (now > REQUEST_ROUTED_NODE || left <= 0) {
            status = now;
            time = e->lastUpdate;
            msgID = e->dataMessageID;
            msgEOL = e->dataMessageEOL;
            // The asker says what a time-out means, naming whom it asked.
            return now > REQUEST_ROUTED_NODE;
        }
        utils::Semaphore* sem = requestSemaphore(SlotOfRequest(id));
        frame.release();
        if (sem)
            sem->wait(static_cast<uint32_t>(left));
        else
            utils::Sleep(static_cast<uint32_t>(left < 10 ? left : 10));
        // The lock is taken again and the record found anew: the region may have been remapped, or
        // the record deleted, while the lock was free.
        if (!frame.reenter())
            return false;
        e = FindRequest(BlockOf(this, DATAMAP_REQUESTS), id);
        if (!e)
            return false;
    }
}

bool DataMapsMemory::deleteRequest(uint32_t id) {
    RegionFrame frame(this, "deleteRequest");
    if (!frame)
        return false;
    utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 5, "Deleting request id %u...",
                              static_cast<unsigned>(id));
    MapRef block = BlockOf(this, DATAMAP_REQUESTS);
    // The id must still be current, so a stale id cannot delete a newer request in the same slot.
    // The deletion also bumps the slot's reuse count.
    return FindRequest(block, id) && DeleteRecord(block, SlotOfRequest(id));
}

bool DataMapsMemory::endRequest(uint32_t id, uint8_t& status, uint64_t& time, uint64_t& msgID,
                                uint64_t& msgEOL) {
    RegionFrame frame(this, "endRequest");
    if (!frame)
        return false;
    MapRef block = BlockOf(this, DATAMAP_REQUESTS);
    RequestMapEntry* e = FindRequest(block, id);
    if (!e)
        return false;
    const uint8_t now = e->status;
    status = now;
    time = e->lastUpdate;
    msgID = e->dataMessageID;
    msgEOL = e->dataMessageEOL;
    // The record is deleted whatever its status. The result tells whether a final status had been
    // reached.
    DeleteRecord(block, SlotOfRequest(id));
    return now > REQUEST_ROUTED_NODE;
}

uint32_t DataMapsMemory::deleteRequestsOfEndedAskers(uint32_t lockWaitMS) {
    struct Asked {
        uint32_t id;
        uint32_t osid;
        uint64_t start;
        uint64_t time;
    };
    // Each locked step first tries the lock for lockWaitMS: a process
    // stopped while it holds the lock must not hold up the caller (the
    // node's management thread, which keeps the heartbeat) for the full
    // lock time-out. A busy lock skips the sweep without a line: the
    // caller sweeps again later.
    auto tryLock = [this, lockWaitMS] { return mutex && mutex->tryEnter(lockWaitMS); };
    // The first pass only collects records under the lock. Slot 0 is skipped, and so are records
    // with no asker process id.
    std::vector<Asked> asked;
    if (!tryLock())
        return 0;
    {
        RegionFrame frame(this, "deleteRequestsOfEndedAskers");
        RequestMap::View v;
        MapRef block(nullptr);
        // Ids run from 1 up to the map's maxID less one, and only occupied entries are returned.
        if (frame && RequestMap::Read(block = BlockOf(this, DATAMAP_REQUESTS), v))
            for (uint32_t id = 1; id < v.maxID; id++)
                if (RequestMapEntry* e = RequestMap::GetEntry(block, id))
                    if (e->askerOSID)
                        asked.push_back(Asked{id, e->askerOSID, GetAskerStart(e), e->time});
    }
    mutex->leave();
    // Asked outside the lock; a process that still runs (also one this
    // process may not signal) keeps its records.
    std::vector<Asked> ended;
    uint32_t me = static_cast<uint32_t>(getpid());
    // The calling process never sweeps its own records, even when its recorded start time does not
    // match.
    for (const Asked& a : asked)
        if (a.osid != me && !utils::RecordedProcessRuns(a.osid, a.start))
            ended.push_back(a);
    if (ended.empty() || !tryLock())
        return 0;
    uint32_t deleted = 0;
    {
        RegionFrame frame(this, "deleteRequestsOfEndedAskers");
        MapRef block(nullptr);
        if (frame)
            block = BlockOf(this, DATAMAP_REQUESTS);
        // A failed frame deletes nothing, and the sweep then reports zero.
        for (const Asked& a : ended) {
            if (!frame)
                break;
            // Only the same record: its id may have been taken again meanwhile.
            RequestMapEntry* e = RequestMap::GetEntry(block, a.id);
            // The same process id and creation time show it is still the record seen in the first
            // pass. DeleteRecord then bumps the reuse count, so that request's id goes stale.
            if (e && e->askerOSID == a.osid && e->time == a.time &&
                DeleteRecord(block, a.id))
                deleted++;
        }
    }
    mutex->leave();
    if (deleted)
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 2,
                                         "Deleted %u request(s) of askers that have ended...",
                                         static_cast<unsigned>(deleted));
    return deleted;
}

// Marks every waiting request addressed to one of the given components as failed, with
// REQUEST_ANSWERER_ENDED. It returns their ids, senders, receivers and creation times, and wakes
// each asker after the lock is released.
std::vector<DataMapsMemory::EndedRequest> DataMapsMemory::failRequestsTo(
    const std::vector<uint32_t>& components) {
    std::vector<EndedRequest> ended;
    std::vector<utils::Semaphore*> wake;
    // An empty list fails nothing and skips the lock.
    if (components.empty())
        return ended;
    {
        RegionFrame frame(this, "failRequestsTo");
        RequestMap::View v;
        MapRef block(nullptr);
        if (!frame || !RequestMap::Read(block = BlockOf(this, DATAMAP_REQUESTS), v))
            return ended;
        // Slots past 65535 have no id that can name them, so the scan stops at 65536 even in a
        // larger map.
        const uint32_t slots = v.maxID <= REQUEST_SLOT_MASK ? v.maxID : REQUEST_SLOT_MASK + 1;
        for (uint32_t slot = 1; slot < slots; slot++) {
            RequestMapEntry* e = RequestMap::GetEntry(block, slot);
            // Requests that already hold a final status keep it.
            if (!e || e->status > REQUEST_ROUTED_NODE)
                continue;
            const uint32_t to = e->to;
            // A request with no receiver (to of 0) is never failed here.
            if (!to || std::find(components.begin(), components.end(), to) == components.end())
                continue;
            e->status = REQUEST_ANSWERER_ENDED;
            e->lastUpdate = GetTimeNow();
            // The id is built from the record's current reuse count, as the asker holds it.
            ended.push_back(EndedRequest{RequestIDOf(slot, e), e->from, to, e->time});
            wake.push_back(requestSemaphore(slot));
        }
    }
    // Signalled after the frame has closed, so woken askers can take the lock at once.
    for (utils::Semaphore* sem : wake)
        if (sem)
            sem->signal();
    return ended;
}

uint32_t DataMapsMemory::getRequestCount() {
    RegionFrame frame(this, "getRequestCount");
    // The request map's own count of occupied records. It gives 0 when the frame cannot be held.
    return frame ? RequestMap::GetCount(BlockOf(this, DATAMAP_REQUESTS)) : 0;
}

}  // namespace tevaku
