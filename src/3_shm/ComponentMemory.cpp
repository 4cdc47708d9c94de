// Component table region: records, lookups, statistics and text forms.
#include <zulta/ComponentMemory.h>

#include "ReadOnce.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include <zulta/MyrTime.h>
#include <zulta/xml_parser.h>

namespace tevaku {

// Every log line from this file goes through this macro with source 0 and the memory category, so
// callers pass only a level and printf-style arguments.
#define CM_LOG(level, ...) utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, level, __VA_ARGS__)

// The region's name is built from a format with two unsigned fields. The lock name, the region id
// and the fixed head size are passed on to MasterRegion. The header pointer stays null until
// attached() runs on a mapping.
ComponentMemory::ComponentMemory(MasterMemory* m)
    : MasterRegion("MyrantexComponentMemory_%u_%u", COMPONENTMEMORYLOCKFORMAT,
                   COMPONENTMEMORYID, COMPONENTMEMORYHEADSIZE),
      master(m),
      header(nullptr) {}

ComponentMemory::~ComponentMemory() {
    // The header pointer is cleared before the region is closed, so it never points into memory
    // that has been unmapped.
    header = nullptr;
    closeRegion("~ComponentMemory");
}

// The head's figures, each read once from shared memory.
struct HeadFigures {
    // Number of 8-byte index slots that follow the fixed head.
    uint32_t indexSize;
    // Highest id ever recorded; it caps how far scans walk through the index.
    uint32_t maxID;
    // Bytes in use, counted from the start of the region: head, index and every record.
    uint64_t usage;
};


// The head may have been written by another process: its figures are read
// once and used only when they agree with each other and with the mapping.
static bool ReadHead(const ComponentMemoryStruct* h, uint64_t mapped, HeadFigures& f) {
    // A null head counts as not sane, so every caller that passes header before attachment gets
    // false.
    if (!h)
        return false;
    f.indexSize = ZULTA_READ_ONCE(h->indexSize);
    f.maxID = ZULTA_READ_ONCE(h->maxID);
    f.usage = ZULTA_READ_ONCE(h->usage);
    // The records begin right after the index. The 64-bit multiply keeps a 32-bit indexSize from
    // wrapping; for example, indexSize 1024 puts records at head size plus 8192.
    uint64_t start = COMPONENTMEMORYHEADSIZE + 8ULL * f.indexSize;
    // The usage must cover at least the head and the index, and must not reach past what is
    // actually mapped.
    return start <= f.usage && f.usage <= mapped;
}

// A yes/no form of ReadHead for callers that need only the verdict and not the figures.
static bool HeadSane(const ComponentMemoryStruct* h, uint64_t mapped) {
    HeadFigures f;
    return ReadHead(h, mapped, f);
}

bool ComponentMemory::checkMapping(const char* map, uint64_t size) {
    HeadFigures f;
    // The mapping is judged by its own head and its own length before it is adopted as the region.
    return ReadHead(reinterpret_cast<const ComponentMemoryStruct*>(map), size, f);
}

// From here on, header aliases the first bytes of the mapped region.
void ComponentMemory::attached() { header = reinterpret_cast<ComponentMemoryStruct*>(region); }

bool ComponentMemory::open() { return SharedRegion::open(); }

uint64_t ComponentMemory::recordsStart() const {
    // This is the same offset ReadHead computes, but the index size is read fresh from the head
    // without any sanity check.
    return COMPONENTMEMORYHEADSIZE + 8ULL * ZULTA_READ_ONCE(header->indexSize);
}

// Gives the exclusive upper bound for loops over ids: the smaller of maxID+1 and indexSize. A bad
// head or an empty index gives 0, so loops do nothing. For example, maxID 9 with indexSize 1024
// gives 10.
uint32_t ComponentMemory::scanEnd() {
    HeadFigures f;
    if (!ReadHead(header, memorySize, f) || f.indexSize == 0)
        return 0;
    // Widened to 64 bits so that a maxID of 0xFFFFFFFF does not wrap to 0.
    uint64_t end = static_cast<uint64_t>(f.maxID) + 1;
    return static_cast<uint32_t>(end < f.indexSize ? end : f.indexSize);
}

// Returns a pointer to the record for id only when every figure it depends on is consistent;
// otherwise it returns null. An index entry of 0 means the slot is empty.
ComponentInfoStruct* ComponentMemory::record(uint32_t id) {
    HeadFigures f;
    if (!ReadHead(header, memorySize, f) || id >= f.indexSize)
        return nullptr;
    const uint64_t* index = reinterpret_cast<const uint64_t*>(region + COMPONENTMEMORYHEADSIZE);
    uint64_t entry = ZULTA_READ_ONCE(index[id]);
    if (entry == 0)
        return nullptr;
    // Entries are stored relative to a records area as if the index were empty. The real offset
    // adds the current index length. With index size 4, the first record sits at head+32 and its
    // entry equals the head size. That is why an entry below COMPONENTMEMORYHEADSIZE is rejected.
    uint64_t offset = 8ULL * f.indexSize + entry;
    // The record's fixed part must lie wholly below usage. The subtraction is done only after
    // offset ≤ usage has been checked, so it cannot wrap.
    if (entry < COMPONENTMEMORYHEADSIZE || offset > f.usage || f.usage - offset < COMPONENTINFOSIZE)
        return nullptr;
    ComponentInfoStruct* rec = reinterpret_cast<ComponentInfoStruct*>(region + offset);
    uint64_t size = ZULTA_READ_ONCE(rec->size);
    // The stored size must be at least the fixed part and must fit before usage. The stored id
    // must match the slot, which catches an entry that points at another record.
    if (size < COMPONENTINFOSIZE || size > f.usage - offset || ZULTA_READ_ONCE(rec->id) != id)
        return nullptr;
    // The parameter and data payloads together must fit in the bytes after the fixed part. The sum
    // is done in 64 bits.
    if (static_cast<uint64_t>(ZULTA_READ_ONCE(rec->paramSize)) + ZULTA_READ_ONCE(rec->dataSize) > size - COMPONENTINFOSIZE)
        return nullptr;
    return rec;
}

// Fails when a region is already attached or no master is given. The created region owns its names
// and takes the master's port.
bool ComponentMemory::create(uint32_t indexSize) {
    if (region || !master)
        return false;
    ownsNames = true;
    port = masterPort();
    // COMPONENTSLOTSIZE bytes are reserved per index slot. Only 8 of them are taken by the index
    // itself; the rest is free room for records.
    uint64_t size = COMPONENTMEMORYHEADSIZE + COMPONENTSLOTSIZE * indexSize;
    if (size > REGIONMAXSIZE) {
        CM_LOG(0, "Memory Error: Component Memory of the node on port %u: requested size %s denied, "
                  "above the limit of %s a region may take",
               static_cast<unsigned>(port), utils::BytifySize(static_cast<double>(size)).c_str(),
               utils::BytifySize(static_cast<double>(REGIONMAXSIZE)).c_str());
        return false;
    }
    // After a successful makeLock, both paths below release the mutex.
    if (!makeLock(true, "create"))
        return false;
    uint32_t newSerial = 0;
    // beginGrowth hands back a fresh mapping of the requested size and the serial it will carry.
    // Nothing is visible to others until commitGrowth.
    char* map = beginGrowth(size, newSerial);
    if (!map) {
        mutex->leave();
        return false;
    }
    ComponentMemoryStruct* h = reinterpret_cast<ComponentMemoryStruct*>(map);
    h->size = size;
    h->cid = COMPONENTMEMORYID;
    h->createdTime = GetTimeNow();
    h->indexSize = indexSize;
    // A new table holds no records, so usage ends right after the empty index.
    h->usage = COMPONENTMEMORYHEADSIZE + 8ULL * indexSize;
    bool ok = commitGrowth(map, size, newSerial);
    mutex->leave();
    return ok;
}

bool ComponentMemory::getMemoryUsage(uint64_t& alloc, uint64_t& usage) {
    // The frame attaches or renews the mapping for the duration of the call. A failed frame leaves
    // both outputs untouched.
    RegionFrame frame(this, "getMemoryUsage");
    if (!frame)
        return false;
    alloc = memorySize;
    usage = header->usage;
    return true;
}

// ---------------------------------------------------------------------------
// Growth
// ---------------------------------------------------------------------------
bool ComponentMemory::resize(uint64_t newMemorySize) {
    // The region-wide limit applies to the whole new size, not to the growth alone.
    if (newMemorySize > REGIONMAXSIZE) {
        CM_LOG(0, "Memory Error: Component Memory of the node on port %u: requested size %s denied, "
                  "above the limit of %s a region may take",
               static_cast<unsigned>(masterPort()),
               utils::BytifySize(static_cast<double>(newMemorySize)).c_str(),
               utils::BytifySize(static_cast<double>(REGIONMAXSIZE)).c_str());
        return false;
    }
    // Above COMPONENTWARNSIZE the resize still goes ahead; it is only logged at level 1.
    if (newMemorySize > COMPONENTWARNSIZE)
        CM_LOG(1, "Memory Warning: Component Memory now %s...",
               utils::BytifySize(static_cast<double>(newMemorySize)).c_str());
    HeadFigures f;
    // Shrinking below the bytes in use is refused, so nothing can be cut off by the copy.
    if (!ReadHead(header, memorySize, f) || newMemorySize < f.usage)
        return false;
    if (!lockRegion("resize"))
        return false;
    uint32_t newSerial = 0;
    char* map = beginGrowth(newMemorySize, newSerial);
    bool ok = false;
    if (map) {
        // Only the used bytes are copied. The rest of the new mapping stays as beginGrowth left
        // it.
        std::memcpy(map, region, f.usage);
        ComponentMemoryStruct* h = reinterpret_cast<ComponentMemoryStruct*>(map);
        // The copy carries the figures checked above, whatever the old head
        // says by now.
        h->size = newMemorySize;
        // The index size and usage are rewritten from the figures checked above, so the copy's
        // head and contents agree.
        h->indexSize = f.indexSize;
        h->usage = f.usage;
        // Whatever commitGrowth returns is the result. The mutex is released either way.
        ok = commitGrowth(map, newMemorySize, newSerial);
    }
    mutex->leave();
    return ok;
}

// Widens the index in place. Asking for the same size or a smaller one succeeds without change.
// Existing entries need no update, because each entry is relative to a records base that moves
// with the index. For example, going from 4 slots to 8 shifts every record up by 32 bytes, and the
// base grows by 32 too.
bool ComponentMemory::resizeIndex(uint32_t newIndexSize) {
    HeadFigures f;
    if (!ReadHead(header, memorySize, f))
        return false;
    uint32_t oldSize = f.indexSize;
    if (newIndexSize <= oldSize)
        return true;
    uint64_t added = 8ULL * (newIndexSize - oldSize);
    // The region doubles until the free tail can take the new slots. Each round re-reads the head
    // and gives up if the index size has changed meanwhile.
    while (memorySize - f.usage < added) {
        if (!resize(2 * memorySize) || !ReadHead(header, memorySize, f) || f.indexSize != oldSize)
            return false;
    }
    uint64_t from = COMPONENTMEMORYHEADSIZE + 8ULL * oldSize;
    // Everything from the old end of the index to usage moves up by the added bytes. memmove is
    // used because the source and destination overlap.
    std::memmove(region + from + added, region + from, f.usage - from);
    // The new slots are zeroed so they read as empty.
    std::memset(region + from, 0, added);
    header->indexSize = newIndexSize;
    header->usage = f.usage + added;
    return true;
}

// Makes the record for id at least newSize bytes, creating it when the slot is empty. It never
// shrinks a record. Records are kept in id order, so growth opens a gap before the next used id.
bool ComponentMemory::resizeComponent(uint32_t id, uint64_t newSize) {
    HeadFigures f;
    if (!ReadHead(header, memorySize, f) || id >= f.indexSize || newSize < COMPONENTINFOSIZE)
        return false;
    uint64_t* index = reinterpret_cast<uint64_t*>(region + COMPONENTMEMORYHEADSIZE);
    uint64_t growth = 0;
    // The loop works out the growth needed, then doubles the region until the free tail can hold
    // it. Each resize may move the mapping, so the record and index pointers are looked up again
    // every round.
    for (;;) {
        ComponentInfoStruct* rec = record(id);
        if (ZULTA_READ_ONCE(index[id]) != 0 && !rec)
            return false;  // an entry that does not lead to a valid record
        if (rec) {
            uint64_t size = ZULTA_READ_ONCE(rec->size);
            // A record already as large as asked leaves everything unchanged and succeeds.
            if (newSize <= size)
                return true;
            growth = newSize - size;
        } else {
            growth = newSize;
        }
        if (!ReadHead(header, memorySize, f) || id >= f.indexSize)
            return false;
        if (memorySize - f.usage >= growth)
            break;
        if (!resize(2 * memorySize))
            return false;
        index = reinterpret_cast<uint64_t*>(region + COMPONENTMEMORYHEADSIZE);
    }
    // The record is fetched again after any resize; it is null when the slot was empty.
    ComponentInfoStruct* rec = record(id);
    uint32_t end = scanEnd();
    uint32_t next = 0;
    bool hasNext = false;
    // The search for the next used id stops at scanEnd. An id beyond maxID therefore has no
    // successor and is appended at the end.
    for (uint32_t n = id + 1; n < end; n++) {
        if (ZULTA_READ_ONCE(index[n]) != 0) {
            next = n;
            hasNext = true;
            break;
        }
    }
    uint64_t base = 8ULL * f.indexSize;
    uint64_t entry;
    if (hasNext) {
        uint64_t nextEntry = ZULTA_READ_ONCE(index[next]);
        uint64_t nextOffset = base + nextEntry;
        // The successor's entry must point inside the used area before anything is moved.
        if (nextEntry < COMPONENTMEMORYHEADSIZE || nextOffset > f.usage) {
            CM_LOG(0, "Couldn't shift component %u memory when inserting component %u...",
                   static_cast<unsigned>(next), static_cast<unsigned>(id));
            return false;
        }
        // The successor and everything after it move up by growth. An existing record for id stays
        // in place and gains the gap. For example, a 100-byte record for id 3 grown to 160 moves
        // id 5 and later ids up by 60.
        std::memmove(region + nextOffset + growth, region + nextOffset, f.usage - nextOffset);
        // Every used entry from the successor up to scanEnd is shifted by the same amount,
        // matching the move.
        for (uint32_t n = next; n < end; n++)
            if (index[n] != 0)
                index[n] += growth;
        entry = nextEntry;
    } else {
        // Without a successor the record goes right after the last used byte, expressed relative
        // to the records base.
        entry = f.usage - base;
    }
    if (!rec) {
        // The record's place: the old place of the next record, or the end.
        rec = reinterpret_cast<ComponentInfoStruct*>(region + base + entry);
        // A new record's fixed part starts zeroed, including its name and its sync status. Only
        // the id and the two times are set here.
        std::memset(static_cast<void*>(rec), 0, COMPONENTINFOSIZE);
        rec->id = id;
        rec->createdTime = GetTimeNow();
        rec->lastUpdateTime = rec->createdTime;
        index[id] = entry;
    }
    // The new size covers the whole record, fixed part included. Usage grows by exactly the gap
    // that was opened.
    rec->size = newSize;
    header->usage = f.usage + growth;
    return true;
}

bool ComponentMemory::growComponent(uint32_t id, uint64_t addSize) {
    // Reads the current size through a validated record and asks for that many more bytes. A
    // missing record fails rather than being created.
    ComponentInfoStruct* rec = record(id);
    if (!rec)
        return false;
    return resizeComponent(id, rec->size + addSize);
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------
bool ComponentMemory::createComponent(uint32_t id, uint8_t type, uint8_t policy,
                                      uint8_t selfTrigger, const char* name, uint64_t size,
                                      uint16_t nodeID, uint16_t procID, uint64_t time,
                                      uint32_t& existingID) {
    // existingID is nonzero only when the name is already confirmed under a different id.
    existingID = 0;
    RegionFrame frame(this, "createComponent");
    if (!frame)
        return false;
    uint32_t found = 0;
    // getComponentID matches only confirmed records (status 2 or 3), so a pending record with the
    // same name does not block creation here.
    if (getComponentID(name, found) && found != id) {
        existingID = found;
        return false;
    }
    if (size > REGIONMAXSIZE)
        return false;
    if (!HeadSane(header, memorySize))
        return false;
    // An id past the index widens it to id + old size + 1024 slots. For example, index 1024 with
    // id 1500 asks for 3548. A result above 32 bits is refused.
    if (id >= header->indexSize) {
        uint64_t want = static_cast<uint64_t>(id) + header->indexSize + 1024;
        if (want > 0xFFFFFFFFULL || !resizeIndex(static_cast<uint32_t>(want)) ||
            id >= header->indexSize)
            return false;
    }
    uint16_t localNode = master->getNodeID();
    const char* nm = name ? name : "";
    // An existing record is updated only when its name matches and its node and process are unset
    // or equal.
    ComponentInfoStruct* rec = record(id);
    if (rec) {
        if (nodeID == localNode)
            CM_LOG(1, "Updating local component %u (proc %u)...", static_cast<unsigned>(id),
                   static_cast<unsigned>(procID));
        else
            CM_LOG(1, "Updating remote component %u (node %u proc %u)...",
                   static_cast<unsigned>(id), static_cast<unsigned>(nodeID),
                   static_cast<unsigned>(procID));
        // Node 0 and process 0 count as not yet assigned, so they accept any new value.
        if (strncasecmp(rec->name, nm, sizeof(rec->name)) != 0 ||
            (rec->nodeID != 0 && rec->nodeID != nodeID) ||
            (rec->procID != 0 && rec->procID != procID))
            return false;
        rec->type = type;
        rec->policy = policy;
        rec->selfTrigger = selfTrigger;
        rec->nodeID = nodeID;
        rec->procID = procID;
        // size is the payload only; the record must also hold its fixed part. A record is grown
        // when too small but never shrunk.
        if (rec->size < size + COMPONENTINFOSIZE) {
            if (!resizeComponent(id, size + COMPONENTINFOSIZE))
                return false;
            // The grow may move the mapping, so the pointer is taken again.
            rec = record(id);
            if (!rec)
                return false;
        }
    } else {
        if (nodeID == localNode)
            CM_LOG(2, "Creating new local component %u (proc %u)...", static_cast<unsigned>(id),
                   static_cast<unsigned>(procID));
        else
            CM_LOG(2, "Registering remote component %u (node %u proc %u)...",
                   static_cast<unsigned>(id), static_cast<unsigned>(nodeID),
                   static_cast<unsigned>(procID));
        // The payload room plus the fixed part becomes the record's size. For example, a size of
        // 500 makes a record of COMPONENTINFOSIZE + 500 bytes.
        if (!resizeComponent(id, size + COMPONENTINFOSIZE))
            return false;
        rec = record(id);
        if (!rec)
            return false;
        rec->type = type;
        rec->policy = policy;
        rec->selfTrigger = selfTrigger;
        rec->nodeID = nodeID;
        rec->procID = procID;
        // A zero time stands for unknown and is replaced by the current time.
        rec->createdTime = time ? time : GetTimeNow();
        header->count++;
        // A name longer than 254 bytes is not copied, leaving the zeroed name from
        // resizeComponent. A name that fits is copied with its terminator.
        size_t len = strlen(nm);
        if (len <= 254)
            std::memcpy(rec->name, nm, len + 1);
    }
    if (id > header->maxID)
        header->maxID = id;
    // Status 0 becomes 1, so the record is findable by lookupComponentID but not by getComponentID
    // until confirmed. A record at 2 or 3 keeps its status.
    if (rec->syncStatus == 0)
        rec->syncStatus = 1;
    return true;
}

bool ComponentMemory::confirmComponentID(uint32_t id) {
    RegionFrame frame(this, "confirmComponentID");
    ComponentInfoStruct* rec = frame ? record(id) : nullptr;
    if (!rec || rec->syncStatus == 0)
        return false;
    // Confirmation gives 3 when a type is set and 2 when the type is 0. Both count as confirmed in
    // getComponentID.
    rec->syncStatus = rec->type ? 3 : 2;
    return true;
}

bool ComponentMemory::cancelComponentID(uint32_t id) {
    RegionFrame frame(this, "cancelComponentID");
    ComponentInfoStruct* rec = frame ? record(id) : nullptr;
    // Only a record still at status 1 can be cancelled. Its space and name stay in place, and it
    // drops out of every status-based lookup.
    if (!rec || rec->syncStatus != 1)
        return false;
    rec->syncStatus = 0;
    rec->type = 0;
    rec->nodeID = 0;
    rec->procID = 0;
    rec->createdTime = 0;
    return true;
}

// Removes the record's bytes entirely and closes the gap, so every later record moves down.
bool ComponentMemory::destroyComponent(uint32_t cid) {
    RegionFrame frame(this, "destroyComponent");
    ComponentInfoStruct* rec = frame ? record(cid) : nullptr;
    if (!rec)
        return false;
    uint64_t* index = reinterpret_cast<uint64_t*>(region + COMPONENTMEMORYHEADSIZE);
    HeadFigures f;
    uint64_t s = ZULTA_READ_ONCE(rec->size);
    // recEnd is the record's end measured from the region start, the same scale as usage.
    uint64_t recEnd = static_cast<uint64_t>(reinterpret_cast<char*>(rec) - region) + s;
    // record() checked the record against the head; checked again with the
    // figures used for the move.
    if (!ReadHead(header, memorySize, f) || recEnd > f.usage || s < COMPONENTINFOSIZE)
        return false;
    // The tail from the record's end up to usage slides down over the record.
    std::memmove(reinterpret_cast<char*>(rec), region + recEnd, f.usage - recEnd);
    uint32_t end = scanEnd();
    // Entries of later ids up to scanEnd drop by the removed size, matching the move.
    for (uint32_t n = cid + 1; n < end; n++)
        if (index[n] != 0)
            index[n] -= s;
    index[cid] = 0;
    header->usage = f.usage - s;
    // The count never goes below zero, even when it was already 0.
    if (header->count > 0)
        header->count--;
    return true;
}

// Declares frame and rec in the caller's scope and returns failValue when the frame or the record
// is invalid. The frame lives to the end of the caller, so the fields are touched while it is
// held.
#define CM_RECORD_OP(label, failValue)                 \
    RegionFrame frame(this, label);                    \
    ComponentInfoStruct* rec = frame ? record(cid) : nullptr; \
    if (!rec)                                          \
        return failValue;

bool ComponentMemory::updateComponentLocation(uint32_t cid, uint16_t nodeID, uint16_t procID) {
    CM_RECORD_OP("updateComponentLocation", false)
    rec->nodeID = nodeID;
    rec->procID = procID;
    return true;
}

bool ComponentMemory::updateComponentInformation(uint32_t cid, uint8_t type, uint8_t policy,
                                                 uint8_t selfTrigger, uint16_t nodeID,
                                                 uint16_t procID) {
    CM_RECORD_OP("updateComponentInformation", false)
    rec->type = type;
    rec->policy = policy;
    rec->selfTrigger = selfTrigger;
    rec->nodeID = nodeID;
    rec->procID = procID;
    // An update moves a confirmed record from status 2 to 3. Other statuses are left as they are.
    if (rec->syncStatus == 2)
        rec->syncStatus = 3;
    return true;
}

bool ComponentMemory::setComponentPolicy(uint32_t cid, uint8_t policy) {
    CM_RECORD_OP("setComponentPolicy", false)
    rec->policy = policy;
    return true;
}

bool ComponentMemory::setComponentSelfTrigger(uint32_t cid, uint8_t selfTrigger) {
    CM_RECORD_OP("setComponentSelfTrigger", false)
    rec->selfTrigger = selfTrigger;
    return true;
}

// Returns a new[] copy of the whole record, fixed part included, with its length in size. The
// caller owns the copy and must release it with delete[]. On failure size is left unchanged.
char* ComponentMemory::getComponentData(uint32_t cid, uint64_t& size) {
    CM_RECORD_OP("getComponentData", nullptr)
    char* copy = new char[rec->size];
    std::memcpy(copy, static_cast<const void*>(rec), rec->size);
    size = rec->size;
    return copy;
}

bool ComponentMemory::setComponentData(uint32_t cid, const char* data, uint64_t size,
                                       bool wasMigrated) {
    // The image is checked on its own before the region is touched: it needs a full fixed part,
    // and its payload sizes must fit in what follows.
    if (!data || size < COMPONENTINFOSIZE || size > REGIONMAXSIZE)
        return false;
    const ComponentInfoStruct* image = reinterpret_cast<const ComponentInfoStruct*>(data);
    if (static_cast<uint64_t>(image->paramSize) + image->dataSize > size - COMPONENTINFOSIZE)
        return false;
    RegionFrame frame(this, "setComponentData");
    if (!frame || !HeadSane(header, memorySize))
        return false;
    // Past the index, the index grows by 256 slots, or to cid+256 when that is further. For
    // example, size 1024 with cid 2000 gives 2256.
    if (cid >= header->indexSize) {
        // Grows by 256 entries, or further when the id lies beyond that.
        uint64_t want = static_cast<uint64_t>(header->indexSize) + 256;
        if (want <= cid)
            want = static_cast<uint64_t>(cid) + 256;
        if (want > 0xFFFFFFFFULL || !resizeIndex(static_cast<uint32_t>(want)) ||
            cid >= header->indexSize)
            return false;
    }
    // The record is made at least size bytes. If it is already larger, it keeps its larger size.
    if (!resizeComponent(cid, size))
        return false;
    ComponentInfoStruct* rec = record(cid);
    if (!rec)
        return false;
    // The image overwrites the record, but the record's real size and its slot id are restored. A
    // stale size or id in the image cannot break the layout.
    uint64_t keep = rec->size;
    std::memcpy(static_cast<void*>(rec), data, size);
    rec->size = keep;
    rec->id = cid;
    if (cid > header->maxID)
        header->maxID = cid;
    // Each migrated write adds one to the record's migration count.
    if (wasMigrated)
        rec->stats.migrationCount++;
    return true;
}

// Writes one record as entry n of the message. The && chain stops at the first setter that fails
// and returns false.
bool ComponentInfoStruct::writeToMsg(uint32_t n, DataMessage* msg) const {
    if (!msg)
        return false;
    int64_t i = n;
    char nm[256];
    // The name is copied into a 256-byte local buffer before it is set into the message.
    utils::strcpyavail(nm, name, sizeof(nm), true);
    return msg->setInt(i, "ID", id) && msg->setInt(i, "Status", status) &&
           msg->setInt(i, "Type", type) && msg->setInt(i, "Policy", policy) &&
           msg->setInt(i, "SelfTrigger", selfTrigger) &&
           msg->setInt(i, "Size", static_cast<int64_t>(size)) && msg->setInt(i, "NodeID", nodeID) &&
           msg->setInt(i, "ProcID", procID) && msg->setString(i, "Name", nm) &&
           msg->setTime(i, "CreatedTime", createdTime);
}

// Entries are numbered 0, 1, 2 in list order, not by id. A null list writes nothing and still
// counts as success.
bool ComponentMemory::writeComponentsToMsg(DataMessage* msg) {
    std::vector<ComponentInfoStruct>* list = getAllComponents();
    if (!list)
        return true;
    bool ok = true;
    uint32_t n = 0;
    for (const ComponentInfoStruct& c : *list)
        if (!(ok = c.writeToMsg(n++, msg)))
            break;
    delete list;
    return ok;
}

// Reads entries 0, 1, 2, and so on until one is incomplete, which ends the sync with success. Each
// entry is created or updated and then confirmed.
bool ComponentMemory::syncComponents(DataMessage* msg) {
    if (!msg)
        return false;
    for (int64_t n = 0;; n++) {
        int64_t id = 0, type = 0, size = 0, nodeID = 0, procID = 0;
        bool ok = msg->getInt(n, "ID", id) && msg->getInt(n, "Type", type) &&
                  msg->getInt(n, "Size", size) && msg->getInt(n, "NodeID", nodeID) &&
                  msg->getInt(n, "ProcID", procID);
        const char* name = msg->getString(n, "Name");
        uint64_t created = msg->getTime(n, "CreatedTime");
        // A missing field or a zero in any required field marks the end of the entries, not an
        // error.
        if (!ok || !id || !type || !size || !nodeID || !procID || !name || !*name || !created)
            return true;
        // Values that cannot be a 32-bit id or a size abort the sync with failure.
        if (id < 0 || id > 0xFFFFFFFFLL || size < 0)
            return false;
        int64_t policy = 0, selfTrigger = 0;
        msg->getInt(n, "Policy", policy);
        msg->getInt(n, "SelfTrigger", selfTrigger);
        // "Size" is the whole record; the room asked for excludes the head.
        uint64_t room = static_cast<uint64_t>(size);
        // A size smaller than the fixed part is passed on whole as room.
        if (room >= COMPONENTINFOSIZE)
            room -= COMPONENTINFOSIZE;
        uint32_t existing = 0;
        uint32_t cid = static_cast<uint32_t>(id);
        if (!createComponent(cid, static_cast<uint8_t>(type), static_cast<uint8_t>(policy),
                             static_cast<uint8_t>(selfTrigger), name, room,
                             static_cast<uint16_t>(nodeID), static_cast<uint16_t>(procID), created,
                             existing))
            return false;
        // Each synced record is confirmed at once, which moves it from status 1 to 2 or 3.
        confirmComponentID(cid);
    }
}

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------
static bool NameIs(const ComponentInfoStruct* rec, const char* name) {
    // Compares case-insensitively and at most as many bytes as the name field holds.
    return strncasecmp(rec->name, name, sizeof(rec->name)) == 0;
}

// Returns the lowest confirmed id whose name matches. An empty or null name never matches.
bool ComponentMemory::getComponentID(const char* name, uint32_t& cid) {
    if (!name || !*name)
        return false;
    RegionFrame frame(this, "getComponentID");
    if (!frame)
        return false;
    uint32_t end = scanEnd();
    for (uint32_t n = 0; n < end; n++) {
        ComponentInfoStruct* rec = record(n);
        if (rec && (rec->syncStatus == 2 || rec->syncStatus == 3) && NameIs(rec, name)) {
            cid = n;
            return true;
        }
    }
    return false;
}

// Unlike getComponentID, this also finds pending records and returns their status. A result of 0
// means not found.
uint8_t ComponentMemory::lookupComponentID(const char* name, uint32_t& cid) {
    if (!name || !*name)
        return 0;
    RegionFrame frame(this, "lookupComponentID");
    if (!frame)
        return 0;
    uint32_t end = scanEnd();
    for (uint32_t n = 0; n < end; n++) {
        ComponentInfoStruct* rec = record(n);
        if (rec && rec->syncStatus != 0 && NameIs(rec, name)) {
            cid = n;
            return rec->syncStatus;
        }
    }
    return 0;
}

// Copies at most maxNameLen-1 bytes and always terminates. For example, a 12-character name into 8
// bytes gives 7 characters and a NUL. A null buffer or a zero length copies nothing but still
// reports a found record.
bool ComponentMemory::getComponentName(uint32_t cid, char* name, uint32_t maxNameLen) {
    CM_RECORD_OP("getComponentName", false)
    if (name && maxNameLen > 0) {
        // The length is capped one byte short of the field, so a name without a terminator is
        // still read safely.
        size_t len = strnlen(rec->name, sizeof(rec->name) - 1);
        if (len > maxNameLen - 1)
            len = maxNameLen - 1;
        std::memcpy(name, rec->name, len);
        name[len] = 0;
    }
    return true;
}

std::string ComponentMemory::getComponentNameString(uint32_t cid) {
    CM_RECORD_OP("getComponentNameString", std::string())
    return std::string(rec->name, strnlen(rec->name, sizeof(rec->name) - 1));
}

uint8_t ComponentMemory::getComponentType(uint32_t cid) {
    CM_RECORD_OP("getComponentType", 0)
    return rec->type;
}
uint8_t ComponentMemory::getComponentPolicy(uint32_t cid) {
    CM_RECORD_OP("getComponentPolicy", 0)
    return rec->policy;
}
uint8_t ComponentMemory::getComponentSelfTrigger(uint32_t cid) {
    CM_RECORD_OP("getComponentSelfTrigger", 0)
    return rec->selfTrigger;
}
uint16_t ComponentMemory::getComponentNodeID(uint32_t cid) {
    CM_RECORD_OP("getComponentNodeID", 0)
    return rec->nodeID;
}
uint16_t ComponentMemory::getComponentProcessID(uint32_t cid) {
    CM_RECORD_OP("getComponentProcessID", 0)
    return rec->procID;
}

// Both outputs are zeroed first, so a failed lookup leaves 0 in them.
bool ComponentMemory::getComponentLocation(uint32_t cid, uint16_t& nodeID, uint16_t& procID) {
    nodeID = 0;
    procID = 0;
    CM_RECORD_OP("getComponentLocation", false)
    nodeID = rec->nodeID;
    procID = rec->procID;
    return true;
}

bool ComponentMemory::canComponentMigrate(uint32_t cid) {
    // A missing record reads as policy 0 and so cannot migrate.
    return (getComponentPolicy(cid) & COMP_MIGRATE_ALLOW) != 0;
}

bool ComponentMemory::isComponentLocal(uint32_t cid) {
    CM_RECORD_OP("isComponentLocal", false)
    return rec->nodeID == master->getNodeID();
}

bool ComponentMemory::isComponentLocal(const char* name) {
    uint32_t id = 0;
    // Id 0 is treated as not found.
    if (!getComponentID(name, id) || id == 0)
        return false;
    return isComponentLocal(id);
}

// Lists ids of records on this node that belong to procID. The caller owns the returned list. A
// failed frame gives null.
std::list<uint16_t>* ComponentMemory::findProcessComponents(uint16_t procID) {
    RegionFrame frame(this, "findProcessComponents");
    if (!frame)
        return nullptr;
    uint16_t localNode = master->getNodeID();
    std::list<uint16_t>* result = new std::list<uint16_t>();
    uint32_t end = scanEnd();
    for (uint32_t n = 0; n < end; n++) {
        ComponentInfoStruct* rec = record(n);
        if (rec && rec->nodeID == localNode && rec->procID == procID)
            result->push_back(static_cast<uint16_t>(n));
    }
    return result;
}

// which: 0 all, 1 local, 2 local of a type, 3 local modules, 4 local catalogs
std::vector<ComponentInfoStruct>* ComponentMemory::listHeads(const char* label, int which,
                                                             uint8_t type) {
    RegionFrame frame(this, label);
    if (!frame) {
        // An attachment that could not be renewed gives null, a busy lock an
        // empty list.
        if (region && mutex && serial != masterSerial())
            return nullptr;
        return new std::vector<ComponentInfoStruct>();
    }
    // The node id is fetched only when a filter needs it.
    uint16_t localNode = which ? master->getNodeID() : 0;
    std::vector<ComponentInfoStruct>* result = new std::vector<ComponentInfoStruct>();
    uint32_t end = scanEnd();
    for (uint32_t n = 0; n < end; n++) {
        ComponentInfoStruct* rec = record(n);
        if (!rec)
            continue;
        if (which && rec->nodeID != localNode)
            continue;
        if (which == 2 && rec->type != type)
            continue;
        if (which == 3 && rec->type != COMP_MODULE && rec->type != COMP_EXTERNAL)
            continue;
        if (which == 4 && rec->type != COMP_WHITEBOARD && rec->type != COMP_CATALOG)
            continue;
        result->push_back(*rec);
    }
    return result;
}

std::vector<ComponentInfoStruct>* ComponentMemory::getAllComponents() {
    return listHeads("getAllComponents", 0, 0);
}
std::vector<ComponentInfoStruct>* ComponentMemory::getAllLocalComponents() {
    return listHeads("getAllLocalComponents", 1, 0);
}
std::vector<ComponentInfoStruct>* ComponentMemory::getAllLocalComponents(uint8_t type) {
    return listHeads("getAllLocalComponents", 2, type);
}
std::vector<ComponentInfoStruct>* ComponentMemory::getAllModules() {
    return listHeads("getAllModules", 3, 0);
}
std::vector<ComponentInfoStruct>* ComponentMemory::getAllCatalogs() {
    return listHeads("getAllCatalogs", 4, 0);
}

// Names are keyed by component id, not by list position. A null list or a null message writes
// nothing and still returns true.
bool ComponentMemory::writeComponentNamesToMsg(DataMessage* msg) {
    std::vector<ComponentInfoStruct>* list = getAllComponents();
    if (!list)
        return true;
    if (msg) {
        for (const ComponentInfoStruct& c : *list) {
            char nm[256];
            utils::strcpyavail(nm, c.name, sizeof(nm), true);
            msg->setString(static_cast<int64_t>(c.id), "component", nm);
        }
    }
    delete list;
    return true;
}

std::string ComponentMemory::printFriendly() {
    // The list is taken under its own frame. The header figures below come from a second frame, so
    // the two may differ if the table changed in between.
    std::vector<ComponentInfoStruct>* list = getAllComponents();
    if (!list || list->empty()) {
        delete list;
        return "No components registered";
    }
    std::string out;
    {
        RegionFrame frame(this, "printFriendly");
        // When the second frame fails, the summary line is left out and only the per-record lines
        // are printed.
        if (frame)
            out = utils::StringFormat(
                "Components count %u intcount %u indexSize %u maxID %u memsize %u memuse %u\n",
                static_cast<unsigned>(list->size()), header->count, header->indexSize,
                header->maxID, static_cast<unsigned>(header->size),
                static_cast<unsigned>(header->usage));
    }
    for (const ComponentInfoStruct& c : *list) {
        char nm[256];
        utils::strcpyavail(nm, c.name, sizeof(nm), true);
        out += utils::StringFormat(
            "Comp %u: '%s' node %u proc %u type %u, %u params %u data %u runs %u msgIn %u msgOut\n",
            c.id, nm, static_cast<unsigned>(c.nodeID), static_cast<unsigned>(c.procID),
            static_cast<unsigned>(c.type), static_cast<unsigned>(c.paramCount),
            static_cast<unsigned>(c.dataCount), static_cast<unsigned>(c.stats.runCount),
            static_cast<unsigned>(c.stats.msgInCount), static_cast<unsigned>(c.stats.msgOutCount));
    }
    delete list;
    return out;
}

std::string ComponentMemory::toXML(bool stats) {
    std::vector<ComponentInfoStruct>* list = getAllComponents();
    if (!list || list->empty()) {
        delete list;
        return "<components count=\"0\" />\n";
    }
    std::string out;
    {
        RegionFrame frame(this, "toXML");
        // When the head cannot be read, the count comes from the list instead.
        if (frame)
            out = utils::StringFormat(
                "<components count=\"%u\" indexsize=\"%u\" maxid=\"%u\" memsize=\"%u\" "
                "memuse=\"%u\">\n",
                header->count, header->indexSize, header->maxID,
                static_cast<unsigned>(header->size), static_cast<unsigned>(header->usage));
        else
            out = utils::StringFormat("<components count=\"%u\">\n",
                                      static_cast<unsigned>(list->size()));
    }
    for (const ComponentInfoStruct& c : *list)
        out += c.toXML(stats);
    delete list;
    return out + "</components>\n";
}

std::string ComponentInfoStruct::toXML(bool printStats) const {
    char field[256];
    utils::strcpyavail(field, name, sizeof(field), true);
    // The name is bounded and then escaped for XML before it goes into the attribute.
    const std::string nmText = toXMLStringUTF8(field);
    const char* nm = nmText.c_str();
    std::string out = utils::StringFormat(
        "<component id=\"%u\" status=\"%u\" name=\"%s\" node=\"%u\" proc=\"%u\" type=\"%u\" "
        "policy=\"%u\" paramcount=\"%u\" paramsize=\"%u\" datacount=\"%u\" datasize=\"%llu\" "
        "createdtime=\"%llu\" migratedtime=\"%llu\" lastupdatetime=\"%llu\" selftrigger=\"%u\"",
        id, static_cast<unsigned>(syncStatus), nm, static_cast<unsigned>(nodeID),
        static_cast<unsigned>(procID), static_cast<unsigned>(type), static_cast<unsigned>(policy),
        static_cast<unsigned>(paramCount), static_cast<unsigned>(paramSize),
        static_cast<unsigned>(dataCount), static_cast<unsigned long long>(dataSize),
        static_cast<unsigned long long>(createdTime), static_cast<unsigned long long>(migratedTime),
        static_cast<unsigned long long>(lastUpdateTime), static_cast<unsigned>(selfTrigger));
    // Without statistics the element is self-closing. With them, the component stats and
    // performance stats are nested inside it.
    if (!printStats)
        return out + " />\n";
    return out + ">\n" + stats.toXML() + perfStats.toXML() + "</component>\n";
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------
bool ComponentMemory::addComponentStats(uint32_t cid, uint8_t status, uint64_t usageCPUTicks,
                                        DataMessage* inputMsg, DataMessage* outputMsg,
                                        uint32_t runCount, uint32_t cycleCount) {
    CM_RECORD_OP("addComponentStats", false)
    uint64_t now = GetTimeNow();
    ComponentStats& s = rec->stats;
    rec->status = status;
    s.time = now;
    // Status 2 marks a run start. The first such time is kept forever, and each later one replaces
    // only the current start.
    if (status == 2) {
        s.currentRunStartTime = now;
        if (s.firstRunStartTime == 0)
            s.firstRunStartTime = now;
    }
    // The counters are cumulative; the caller passes increments, not totals.
    s.cycleCount += cycleCount;
    s.runCount += runCount;
    s.usageCPUTicks += usageCPUTicks;
    CountRecentMessages(s, inputMsg, outputMsg);
    return true;
}

ComponentStats ComponentMemory::getComponentStats(uint32_t cid) {
    // A missing record gives zeroed statistics, so a caller cannot tell it apart from a record
    // with no activity.
    CM_RECORD_OP("getComponentStats", ZeroedRecord<ComponentStats>())
    return rec->stats;
}

// Replaces the record's statistics wholesale with a byte copy of the caller's struct.
bool ComponentMemory::setComponentStats(uint32_t cid, ComponentStats& stats) {
    CM_RECORD_OP("setComponentStats", false)
    std::memcpy(static_cast<void*>(&rec->stats), &stats, sizeof(stats));
    return true;
}

AveragePerfStats ComponentMemory::getComponentPerfStats(uint32_t cid) {
    CM_RECORD_OP("getComponentPerfStats", ZeroedRecord<AveragePerfStats>())
    return rec->perfStats;
}

bool ComponentMemory::setComponentPerfStats(uint32_t cid, AveragePerfStats& perfStruct) {
    CM_RECORD_OP("setComponentPerfStats", false)
    std::memcpy(static_cast<void*>(&rec->perfStats), &perfStruct, sizeof(perfStruct));
    return true;
}

// Appends one entry per valid record up to scanEnd, whatever its node. The process id goes into
// spaceID.
bool ComponentMemory::addLocalPerformanceStats(std::list<PerfStats>& perfStats) {
    RegionFrame frame(this, "addLocalPerformanceStats");
    if (!frame)
        return false;
    uint32_t end = scanEnd();
    for (uint32_t n = 0; n < end; n++) {
        ComponentInfoStruct* rec = record(n);
        if (!rec)
            continue;
        PerfStats p = ZeroedRecord<PerfStats>();
        p.compID = n;
        p.spaceID = rec->procID;
        p.nodeID = rec->nodeID;
        p.type = rec->type;
        p.status = rec->status;
        p.currentCPUTicks = rec->stats.usageCPUTicks;
        p.currentMemoryBytes = rec->size;
        p.totalInputBytes = rec->stats.msgInBytes;
        p.totalInputCount = rec->stats.msgInCount;
        p.totalOutputBytes = rec->stats.msgOutBytes;
        p.totalOutputCount = rec->stats.msgOutCount;
        p.runCount = rec->stats.runCount;
        // Both run fields come from the same cumulative counter.
        p.totalRunCount = rec->stats.runCount;
        p.firstRunStartTime = rec->stats.firstRunStartTime;
        p.currentRunStartTime = rec->stats.currentRunStartTime;
        p.totalCycleCount = rec->stats.cycleCount;
        p.migrationCount = rec->stats.migrationCount;
        perfStats.push_back(p);
    }
    return true;
}

std::string ComponentStats::toXML() const {
    // The recent incoming and outgoing messages are rendered first and then nested as the inmsg
    // and outmsg bodies.
    std::string in = RecentMessagesXML(recentInMsg);
    std::string out = RecentMessagesXML(recentOutMsg);
    return utils::StringFormat(
        "<componentstats runcount=\"%llu\" msgincount=\"%llu\" msginbytes=\"%llu\" "
        "msgoutcount=\"%llu\" msgoutbytes=\"%llu\" time=\"%llu\">\n<inmsg>\n%s</inmsg>\n"
        "<outmsg>\n%s</outmsg>\n</componentstats>\n",
        static_cast<unsigned long long>(runCount), static_cast<unsigned long long>(msgInCount),
        static_cast<unsigned long long>(msgInBytes), static_cast<unsigned long long>(msgOutCount),
        static_cast<unsigned long long>(msgOutBytes), static_cast<unsigned long long>(time),
        in.c_str(), out.c_str());
}

}  // namespace tevaku
