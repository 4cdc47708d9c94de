// DataMessage: buffer format, validation, entry store, construction,
// copies, drafts and the older header format.
#include <zulta/DataMessage.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/Utils.h>

namespace tevaku {

namespace {

// Sizes of the current and the older header; each entry area starts right after its header and
// runs to the size word.
const uint32_t HDR = DATAMESSAGE_HEADER_SIZE;
const uint32_t OLDHDR = DATAMESSAGE_OLD_HEADER_SIZE;
// Bytes allocated for a new message, header included.
const uint32_t NEW_MESSAGE_RESERVE = 1024;

// Reads through memcpy, so offsets need no alignment; the word is taken in host byte order.
inline uint32_t Rd32(const char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline void Wr32(char* p, uint32_t v) { memcpy(p, &v, 4); }

// First NUL among n bytes, or null; short runs (keys, short texts) are
// scanned inline, longer ones with memchr.
inline const char* FindNul(const char* p, size_t n) {
    // Only runs longer than 32 bytes go to memchr.
    if (n > 32) return static_cast<const char*>(memchr(p, 0, n));
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        memcpy(&v, p + i, 8);
        // A byte of `zero` gets its high bit when the byte of v is zero; bytes above a zero may be
        // flagged too, but the lowest flag is a true zero, and with a little-endian load ctz/8 is
        // its index in memory.
        uint64_t zero = (v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL;
        if (zero) return p + i + (__builtin_ctzll(zero) >> 3);
    }
    // Tail of fewer than 8 bytes, scanned one by one.
    for (; i < n; i++)
        if (!p[i]) return p + i;
    return nullptr;
}

// Parses the block at `off` of an entry area ending at `end`.  Checks the
// block size against the area, the key's terminator and the size word
// against the block.  With `checkValue`, also checks that each value kind
// fits its field (fixed kinds 8 bytes, strings terminated inside the field,
// attached messages no larger than the field).
bool ParseBlock(const char* buf, uint32_t end, uint32_t off, DataMessageEntryView& b,
                bool checkValue) {
    // The block must hold at least its size word and its id word.
    if (off > end || end - off < 8) return false;
    uint32_t bsize = Rd32(buf + off);
    uint32_t bcid = Rd32(buf + off + 4);
    if (bsize > end - off) return false;
    b.offset = off;
    b.blockSize = bsize;
    b.blockCid = bcid;
    b.key = nullptr;
    b.keyLength = 0;
    b.sizeWord = 0;
    b.valueCid = 0;
    b.value = nullptr;
    b.valueLength = 0;
    // A free block needs nothing beyond its two words.
    if (bcid == UNUSEDID) return bsize >= 8;
    // 17 bytes is the smallest live block: 8 for the block words, 1 for an empty key's NUL, 4 for
    // the size word and 4 for the value id.
    if (bcid != CONSTCHARID || bsize < 17) return false;
    const char* key = buf + off + 8;
    // The NUL is sought only in the first bsize-16 bytes, so the 8 bytes of size word and value id
    // after it stay inside the block.
    const char* nul = FindNul(key, bsize - 16);
    if (!nul) return false;
    uint32_t L = static_cast<uint32_t>(nul - key);
    uint32_t sw = Rd32(buf + off + 9 + L);
    // The size word must cover exactly the rest of the block; for key "ab" and an 8-byte value the
    // block is 27 bytes, the size word 16 and valueLength 8.
    if (sw != bsize - L - 9) return false;
    b.key = key;
    b.keyLength = L;
    b.sizeWord = sw;
    b.valueCid = Rd32(buf + off + 13 + L);
    b.value = buf + off + 17 + L;
    b.valueLength = sw - 8;
    if (!checkValue) return true;
    switch (b.valueCid) {
    case TIMEID:
    case INTID:
    case DOUBLEID:
    case CONSTCHARINFOID:
    case CHARDATAINFOID:
    case DATAMESSAGEINFOID:
    case DATAMESSAGEDRAFTID:
        return b.valueLength >= 8;
    case CONSTCHARID:
        // A string field must hold its terminator, so readers can use it as a C string in place.
        return b.valueLength >= 1 && FindNul(b.value, b.valueLength) != nullptr;
    case DATAMESSAGEID:
        // An attached message's own size word must not pass the end of its field.
        return b.valueLength >= 8 && Rd32(b.value) <= b.valueLength;
    default:
        // Other value kinds are only required to fit in the block, which is already checked.
        return true;
    }
}

// The header of a current-format message in `available` bytes: its size,
// or 0 when the header is not sound.
uint32_t CurrentSize(const char* data, uint64_t available) {
    // The header must fit, carry the current id and version, and name a size between the header
    // size and the bytes available.
    if (!data || available < HDR) return 0;
    if (Rd32(data + 4) != DATAMESSAGEID) return 0;
    uint16_t cver;
    memcpy(&cver, data + offsetof(DataMessageHeader, cver), 2);
    if (cver != CURRENTDATAMESSAGEVERSION) return 0;
    uint32_t size = Rd32(data);
    if (size < HDR || size > available) return 0;
    return size;
}

// Checks the entry area from `start` to `end` and, since readers may look
// into them in place, every nested current-format message inside it.  The
// nesting is followed with a list of open areas instead of recursion, so any
// depth that fits in the buffer is checked.
bool ValidateArea(const char* buf, uint32_t start, uint32_t end) {
    struct Area {
        const char* buf;
        uint32_t off;
        uint32_t end;
    };
    // Parent areas whose walk resumes once a nested area is done.
    std::vector<Area> open;
    Area a{buf, start, end};
    DataMessageEntryView b;
    for (;;) {
        // An area fully walked hands control back to the area that opened it.
        if (a.off >= a.end) {
            if (open.empty()) return true;
            a = open.back();
            open.pop_back();
            continue;
        }
        if (!ParseBlock(a.buf, a.end, a.off, b, true)) return false;
        a.off += b.blockSize;
        // ParseBlock has already ensured 8 value bytes, so reading the id word stays in the field;
        // only values tagged as current messages with room for a header are entered as nested
        // areas.
        if (b.blockCid == CONSTCHARID && b.valueCid == DATAMESSAGEID &&
            Rd32(b.value + 4) == DATAMESSAGEID && b.valueLength >= HDR) {
            uint32_t size = CurrentSize(b.value, b.valueLength);
            if (!size) return false;
            // The parent is saved with its offset already past this block, so it resumes at the
            // next one.
            open.push_back(a);
            // CurrentSize keeps the nested size within the field, so the nested area cannot reach
            // past its parent.
            a = Area{b.value, HDR, size};
        }
    }
}

bool ValidateCurrent(const char* data, uint64_t available) {
    uint32_t size = CurrentSize(data, available);
    return size && ValidateArea(data, HDR, size);
}

// True when p lies in [buf, buf + size); used to spot keys and values that point into the
// message's own buffer.
bool KeyInsideBuffer(const void* p, const void* buf, uint32_t size) {
    const char* c = static_cast<const char*>(p);
    const char* s = static_cast<const char*>(buf);
    return s && c >= s && c < s + size;
}

// Keys a draft uses for its own bookkeeping, matched without regard to case.
bool IsDraftInfoKey(const char* key) {
    return strcasecmp(key, "OS") == 0 || strcasecmp(key, "US") == 0 ||
           strcasecmp(key, "UC") == 0;
}

void LogUnsupportedVersion(uint16_t cver) {
    utils::LogSystem::LogSystemPrint(
        0, utils::LOG_NOTOPIC, 0,
        "*** DataMessage format version %u is not supported, only up to version %u ***",
        (unsigned)cver, (unsigned)CURRENTDATAMESSAGEVERSION);
}

} // namespace

// ---------------------------------------------------------------------------
// Validation and walking

bool DataMessage::ValidateRawData(const char* data, uint64_t available) {
    return ValidateCurrent(data, available);
}

bool DataMessage::ValidateOldRawData(const char* data, uint64_t available) {
    // The older format has its own id and header size but its entry area is checked with the same
    // block rules.
    if (!data || available < OLDHDR) return false;
    if (Rd32(data + 4) != DATAMESSAGEOLDID) return false;
    uint32_t size = Rd32(data);
    if (size < OLDHDR || size > available) return false;
    return ValidateArea(data, OLDHDR, size);
}

// `offset` is a cursor: any value below the header size starts at the first block, and each call
// leaves it past the returned entry, so `uint32_t off = 0; while (nextEntry(off, e))` visits every
// live entry in order.
bool DataMessage::nextEntry(uint32_t& offset, DataMessageEntryView& entry) const {
    if (!isValid()) return false;
    const char* buf = reinterpret_cast<const char*>(data);
    uint32_t end = data->size;
    if (offset < HDR) offset = HDR;
    while (offset < end) {
        if (!ParseBlock(buf, end, offset, entry, false)) {
            // A damaged block moves the cursor to the end, so later calls also return false.
            offset = end;
            return false;
        }
        offset += entry.blockSize;
        // Free blocks are skipped; only live entries are returned.
        if (entry.blockCid == CONSTCHARID) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Construction

void DataMessage::initEmpty(uint64_t time) {
    // Room for a few entries ahead: a new message is usually filled next.
    data = static_cast<DataMessageHeader*>(malloc(NEW_MESSAGE_RESERVE));
    // On a failed malloc data stays null and isValid() reports false.
    if (data) {
        memset(data, 0, HDR);
        // Recording the reserve lets setEntry grow into the spare room without calling realloc.
        _reservedFor = data;
        _reservedSize = NEW_MESSAGE_RESERVE;
        // No entries yet: the message ends right after its header.
        data->size = HDR;
        data->cid = DATAMESSAGEID;
        data->cver = CURRENTDATAMESSAGEVERSION;
        data->time = time;
    }
    _lastFindKey.clear();
    _lastFindKeyResult = nullptr;
}

DataMessage::DataMessage() : data(nullptr), _lastFindKeyResult(nullptr) { initEmpty(GetTimeNow()); }

// Creates an empty message stamped with the current time, then sets the type and sender when the
// allocation succeeded.
DataMessage::DataMessage(const MyrType& type, uint32_t from)
    : data(nullptr), _lastFindKeyResult(nullptr) {
    initEmpty(GetTimeNow());
    if (data) {
        data->type = type;
        data->from = from;
    }
}

DataMessage::DataMessage(const MyrType& type, uint32_t from, uint32_t to, uint64_t ttl,
                         uint16_t priority)
    : DataMessage(type, from, to, 0, GetTimeNow(), ttl, priority) {}

// All other header fields stay zero from initEmpty.
DataMessage::DataMessage(const MyrType& type, uint32_t from, uint32_t to, uint32_t tag,
                         uint64_t time, uint64_t ttl, uint16_t priority)
    : data(nullptr), _lastFindKeyResult(nullptr) {
    initEmpty(time);
    if (data) {
        data->type = type;
        data->from = from;
        data->to = to;
        data->tag = tag;
        data->ttl = ttl;
        data->priority = priority;
    }
}

// With copy false the message takes over `raw`, which the destructor frees with free(), so it must
// come from malloc; `available` bounds every size check.
void DataMessage::initFromRaw(const char* raw, bool copy, uint64_t available,
                              uint32_t repairFactor) {
    data = nullptr;
    _lastFindKey.clear();
    _lastFindKeyResult = nullptr;
    // Fewer than 8 bytes cannot hold the size and id words; the result is an empty message with
    // time 0.
    if (!raw || available < 8) {
        initEmpty(0);
        return;
    }
    uint32_t size = Rd32(raw);
    uint32_t cid = Rd32(raw + 4);
    // An older message is converted into a new buffer; when the message owns `raw`, `raw` is freed
    // because the converted copy replaces it.
    if (cid == DATAMESSAGEOLDID) {
        char* converted = nullptr;
        if (ValidateOldRawData(raw, available) &&
            ConvertDataFromOlderMessageFormat(raw, &converted) && converted) {
            data = reinterpret_cast<DataMessageHeader*>(converted);
            if (!copy) free(const_cast<char*>(raw));
        } else {
            initEmpty(0);
        }
        return;
    }
    if (cid != DATAMESSAGEID || size < HDR || size > available) {
        initEmpty(0);
        return;
    }
    uint16_t cver;
    memcpy(&cver, raw + offsetof(DataMessageHeader, cver), 2);
    // For a current id with another version the conversion call logs the version and fails,
    // leaving `converted` null, so the free is a no-op.
    if (cver != CURRENTDATAMESSAGEVERSION) {
        char* converted = nullptr;
        ConvertDataFromOlderMessageFormat(raw, &converted);  // logs the version
        free(converted);
        initEmpty(0);
        return;
    }
    // The full check, nested messages included, runs before the buffer is adopted.
    if (!ValidateRawData(raw, available)) {
        initEmpty(0);
        return;
    }
    if (copy) {
        data = static_cast<DataMessageHeader*>(malloc(size));
        if (!data) {
            initEmpty(0);
            return;
        }
        memcpy(data, raw, size);
    } else {
        data = reinterpret_cast<DataMessageHeader*>(const_cast<char*>(raw));
    }
    // Time-usage repair: a CPU time far above the wall time is a negated
    // value written by an older sender.
    if (static_cast<uint64_t>(data->cyclewalltime) * repairFactor < data->cyclecputime) {
        // Both CPU totals are flipped together; the wall times are left as they are.
        data->cyclecputime = ~data->cyclecputime;
        data->chaincputime = ~data->chaincputime;
    }
}

// No bound on the buffer: its size word is believed; repair threshold factor 10000.
DataMessage::DataMessage(char* d, bool copy) : data(nullptr), _lastFindKeyResult(nullptr) {
    initFromRaw(d, copy, UINT64_MAX, 10000);
}

// Always copies; repair threshold factor 10.
DataMessage::DataMessage(const char* d) : data(nullptr), _lastFindKeyResult(nullptr) {
    initFromRaw(d, true, UINT64_MAX, 10);
}

// The tagged form passes an explicit byte bound and repair factor.
DataMessage::DataMessage(RawTag, const char* raw, bool copy, uint64_t available,
                         uint32_t repairFactor)
    : data(nullptr), _lastFindKeyResult(nullptr) {
    initFromRaw(raw, copy, available, repairFactor);
}

DataMessage::DataMessage(const DataMessage& msg) : data(nullptr), _lastFindKeyResult(nullptr) {
    // An invalid source yields an empty message with time 0.
    if (!msg.isValid() || msg.data->size < HDR) {
        initEmpty(0);
        return;
    }
    // Exactly `size` bytes are copied, so the copy has no spare room for growth.
    data = static_cast<DataMessageHeader*>(malloc(msg.data->size));
    if (!data) {
        initEmpty(0);
        return;
    }
    memcpy(data, msg.data, msg.data->size);
}

// Copies a message whole when it fits in maxDraftSize, else builds a draft: the header plus
// summary and info entries made by fillInDraftUserDataFrom.
void DataMessage::initBounded(const char* src, uint32_t maxDraftSize) {
    data = nullptr;
    _lastFindKey.clear();
    _lastFindKeyResult = nullptr;
    if (!src) {
        initEmpty(0);
        return;
    }
    uint32_t cid = Rd32(src + 4);
    // A size word below the header size rules out any further parsing.
    if (cid == DATAMESSAGEID && Rd32(src) < HDR) {
        initEmpty(0);
        return;
    }
    DataMessage* converted = nullptr;
    if (cid == DATAMESSAGEOLDID) {
        // The char* constructor converts the older format; for an unsupported version it yields an
        // empty message instead.
        converted = new DataMessage(const_cast<char*>(src), true);
    } else if (cid == DATAMESSAGEID) {
        uint16_t cver;
        memcpy(&cver, src + offsetof(DataMessageHeader, cver), 2);
        if (cver != CURRENTDATAMESSAGEVERSION) {
            converted = new DataMessage(const_cast<char*>(src), true);
        } else if (!ValidateRawData(src, UINT64_MAX)) {
            initEmpty(0);
            return;
        }
    } else {
        initEmpty(0);
        return;
    }
    const char* source = converted ? reinterpret_cast<const char*>(converted->data) : src;
    // `source` is null when the converting constructor's allocation failed.
    if (!source) {
        delete converted;
        initEmpty(0);
        return;
    }
    uint32_t size = Rd32(source);
    if (size <= maxDraftSize) {
        data = static_cast<DataMessageHeader*>(malloc(size));
        if (data)
            memcpy(data, source, size);
        else
            initEmpty(0);
    } else {
        // Only the header is kept; fillInDraftUserDataFrom resets the size and adds the draft
        // entries.
        data = static_cast<DataMessageHeader*>(malloc(HDR));
        if (data) {
            memcpy(data, source, HDR);
            fillInDraftUserDataFrom(source, maxDraftSize);
        } else {
            initEmpty(0);
        }
    }
    // `source` may point into `converted`, so nothing reads it after this line.
    delete converted;
}

DataMessage::DataMessage(const char* d, uint32_t maxDraftSize)
    : data(nullptr), _lastFindKeyResult(nullptr) {
    initBounded(d, maxDraftSize);
}

DataMessage::DataMessage(const DataMessage& msg, uint32_t maxDraftSize)
    : data(nullptr), _lastFindKeyResult(nullptr) {
    if (!msg.isValid()) {
        initEmpty(0);
        return;
    }
    initBounded(reinterpret_cast<const char*>(msg.data), maxDraftSize);
}

// forgetReserve runs after free so no reserve stays recorded for a freed buffer.
DataMessage::~DataMessage() {
    free(data);
    data = nullptr;
    forgetReserve();
}

// Goes through the copying constructor, so the buffer is revalidated, repaired with factor 10 and
// trimmed to its size word.
DataMessage* DataMessage::copy() { return new DataMessage(reinterpret_cast<const char*>(data)); }

// The message takes `d` as its buffer, unchecked, and frees it later; the caller receives the old
// buffer to free. The reserve and the find cache are dropped because both describe the old buffer.
char* DataMessage::swapMessageData(const char* d) {
    char* old = reinterpret_cast<char*>(data);
    data = reinterpret_cast<DataMessageHeader*>(const_cast<char*>(d));
    forgetReserve();
    invalidateFindKeyCache();
    return old;
}

bool DataMessage::ConvertDataFromOlderMessageFormat(const char* d, char** newData) {
    // The output is null on every failure path.
    if (newData) *newData = nullptr;
    if (!d || !newData) return false;
    uint32_t size = Rd32(d);
    uint32_t cid = Rd32(d + 4);
    if (cid == DATAMESSAGEOLDID) {
        // The size word is taken as the bound of the buffer.
        if (!ValidateOldRawData(d, size)) return false;
        // The whole older entry area is kept, free blocks included, so no
        // live entry is cut off.
        uint32_t area = size - OLDHDR;
        // Keeps HDR + area from wrapping around in 32 bits.
        if (area > UINT32_MAX - HDR) return false;
        // calloc leaves every header field not copied below at zero.
        char* buf = static_cast<char*>(calloc(1, HDR + area));
        if (!buf) return false;
        DataMessageHeader_Old old;
        memcpy(&old, d, OLDHDR);
        DataMessageHeader* h = reinterpret_cast<DataMessageHeader*>(buf);
        h->size = HDR + area;
        h->cid = DATAMESSAGEID;
        h->cver = CURRENTDATAMESSAGEVERSION;
        h->memid = old.memid;
        h->time = old.time;
        h->sendtime = old.sendtime;
        h->recvtime = old.recvtime;
        h->origin = old.origin;
        h->destination = old.destination;
        h->ttl = old.ttl;
        h->priority = old.priority;
        h->policy = old.policy;
        h->from = old.from;
        h->to = old.to;
        h->type = old.type;
        h->tag = old.tag;
        h->status = old.status;
        h->reference = old.reference;
        h->serial = old.serial;
        h->contextchange = old.contextchange;
        h->userSize = old.userSize;
        h->userCount = old.userCount;
        // Entries are copied byte for byte; their block layout is the same in both formats.
        memcpy(buf + HDR, d + OLDHDR, area);
        *newData = buf;
        return true;
    }
    // A current-format buffer is copied when its version matches and it passes the full check; any
    // other version is logged and refused.
    if (cid == DATAMESSAGEID) {
        if (size < HDR) return false;
        uint16_t cver;
        memcpy(&cver, d + offsetof(DataMessageHeader, cver), 2);
        if (cver != CURRENTDATAMESSAGEVERSION) {
            LogUnsupportedVersion(cver);
            return false;
        }
        if (!ValidateRawData(d, size)) return false;
        char* buf = static_cast<char*>(malloc(size));
        if (!buf) return false;
        memcpy(buf, d, size);
        *newData = buf;
        return true;
    }
    return false;
}

// Builds a draft of `rawdata` in this message: bookkeeping entries OS, US and UC hold the source's
// size, user size and entry count, then small entries are copied and large ones replaced by info
// entries holding their length, as long as the draft stays below maxDraftSize.
bool DataMessage::fillInDraftUserDataFrom(const char* rawdata, uint32_t maxDraftSize) {
    if (!rawdata || !data || Rd32(rawdata + 4) != DATAMESSAGEID) return false;
    if (!ValidateRawData(rawdata, UINT64_MAX)) return false;
    // The source may be this very buffer: work from a copy then.
    std::vector<char> own;
    // Only the source's own size word is copied, which validation already bounded.
    if (KeyInsideBuffer(rawdata, data, data->size)) {
        own.assign(rawdata, rawdata + Rd32(rawdata));
        rawdata = own.data();
    }
    const DataMessageHeader* src = reinterpret_cast<const DataMessageHeader*>(rawdata);
    // If realloc fails the larger buffer is kept; either way the size reset below drops all
    // entries.
    DataMessageHeader* shrunk = static_cast<DataMessageHeader*>(realloc(data, HDR));
    if (shrunk) data = shrunk;
    // With the reserve forgotten, the next growth in setEntry reallocates and records a fresh
    // reserve.
    forgetReserve();
    data->size = HDR;
    invalidateFindKeyCache();
    uint32_t srcCount, srcUserSize, srcSize;
    // The source counters are read once, before any write to this message.
    memcpy(&srcCount, &src->userCount, 4);
    memcpy(&srcUserSize, &src->userSize, 4);
    memcpy(&srcSize, &src->size, 4);
    // A source without entries leaves a bare header.
    if (srcCount == 0) return true;
    // Room for the three bookkeeping blocks, 27 bytes each (2-letter key, 8-byte value); below
    // that the entries are already dropped and false is returned.
    if (maxDraftSize < HDR + 3 * 27) return false;

    // The counters restart; setRawData adds each block it writes.
    data->userSize = 0;
    data->userCount = 0;
    uint64_t v = srcSize;
    setRawData("OS", reinterpret_cast<const char*>(&v), 8, DATAMESSAGEDRAFTID);
    v = srcUserSize;
    setRawData("US", reinterpret_cast<const char*>(&v), 8, DATAMESSAGEDRAFTID);
    v = srcCount;
    setRawData("UC", reinterpret_cast<const char*>(&v), 8, DATAMESSAGEDRAFTID);

    // An entry not copied is still counted with the block size it has in the source, so the
    // counters also cover what the draft leaves out.
    auto leftOut = [this](uint32_t blockSize) {
        data->userCount += 1;
        data->userSize += blockSize;
    };
    // The draft must stay strictly below the limit: with size 200 and limit 250, a 27-byte block
    // fits (227 < 250).
    auto fits = [this, maxDraftSize](uint64_t n) {
        return static_cast<uint64_t>(data->size) + n < maxDraftSize;
    };

    // First pass: numbers, binary values, attached messages and info entries.
    uint32_t end = src->size;
    uint32_t off = HDR;
    DataMessageEntryView b;
    while (off < end && ParseBlock(rawdata, end, off, b, false)) {
        off += b.blockSize;
        // Strings wait for the second pass, so fixed values and info entries get room first.
        if (b.blockCid != CONSTCHARID || b.valueCid == CONSTCHARID) continue;
        uint32_t L = b.keyLength;
        // Entries named like the draft's own bookkeeping are counted as left
        // out so they cannot overwrite it.
        bool reserved = IsDraftInfoKey(b.key);
        switch (b.valueCid) {
        case TIMEID:
        case INTID:
        case DOUBLEID:
            // L + 25 is a block with an 8-byte value.
            if (!reserved && fits(L + 25))
                setRawData(b.key, b.value, 8, b.valueCid);
            else
                leftOut(L + 25);
            break;
        case CHARDATAID:
        case DATAMESSAGEID: {
            // The value is replaced by an info entry holding its length; when left out the full
            // source block L + 17 + length is counted.
            uint64_t len = b.valueLength;
            if (!reserved && fits(L + 25))
                setRawData(b.key, reinterpret_cast<const char*>(&len), 8,
                           b.valueCid == CHARDATAID ? CHARDATAINFOID : DATAMESSAGEINFOID);
            else
                leftOut(L + 17 + b.valueLength);
            break;
        }
        case CONSTCHARINFOID:
        case CHARDATAINFOID:
        case DATAMESSAGEINFOID: {
            uint64_t len;
            // The validation above ensured 8 value bytes; they hold the length of the value the
            // info entry stands for.
            memcpy(&len, b.value, 8);
            if (!reserved && fits(L + 25))
                setRawData(b.key, b.value, 8, b.valueCid);
            else
                leftOut(static_cast<uint32_t>(L + 17 + len));
            break;
        }
        // Other value kinds are neither copied nor counted.
        default:
            break;
        }
    }

    // Second pass: strings, whole where they fit, else as info entries.
    off = HDR;
    while (off < end && ParseBlock(rawdata, end, off, b, false)) {
        off += b.blockSize;
        if (b.blockCid != CONSTCHARID || b.valueCid != CONSTCHARID) continue;
        uint32_t L = b.keyLength;
        uint32_t V = b.valueLength;
        bool reserved = IsDraftInfoKey(b.key);
        // The whole string fits below the limit.
        if (!reserved && fits(static_cast<uint64_t>(L) + 17 + V)) {
            const char* nul = static_cast<const char*>(memchr(b.value, 0, V));
            // Bytes after the terminator are dropped: a 12-byte field holding "hello" is written
            // as 6 bytes.
            uint32_t n = nul ? static_cast<uint32_t>(nul - b.value) + 1 : V;
            setRawData(b.key, b.value, n, CONSTCHARID);
        } else if (!reserved && fits(L + 25)) {
            uint64_t len = V;
            setRawData(b.key, reinterpret_cast<const char*>(&len), 8, CONSTCHARINFOID);
        } else {
            leftOut(L + 17 + V);
        }
    }
    return true;
}

uint32_t DataMessage::copyUserEntriesFromMessage(DataMessage* msg) {
    // Nothing is copied when the source counts no entries. Each key replaces an entry of the same
    // name, compared without case; the result counts the writes that succeeded.
    if (!isValid() || !msg || !msg->isValid() || msg->data->userCount == 0) return 0;
    uint32_t count = 0;
    uint32_t off = HDR;
    DataMessageEntryView b;
    // Offsets rather than pointers: msg may be this message, whose buffer
    // moves when it grows.
    while (off < msg->data->size &&
           ParseBlock(reinterpret_cast<const char*>(msg->data), msg->data->size, off, b, false)) {
        off += b.blockSize;
        if (b.blockCid != CONSTCHARID) continue;
        if (setRawData(b.key, b.value, b.valueLength, b.valueCid)) count++;
    }
    return count;
}

// The chain totals include this cycle: cycle CPU 5 with chain CPU 20 stores 25; the sums wrap in
// 32 bits.
bool DataMessage::addTimeUsage(uint32_t cycleCPUTime, uint32_t cycleWallTime,
                               uint32_t chainCPUTime, uint32_t chainWallTime,
                               uint32_t chainCount) {
    if (!isValid()) return false;
    data->cyclecputime = cycleCPUTime;
    data->cyclewalltime = cycleWallTime;
    data->chaincputime = cycleCPUTime + chainCPUTime;
    data->chainwalltime = cycleWallTime + chainWallTime;
    data->chaincount = chainCount;
    return true;
}

// Returns the message whose time key is nearest to t, or null for an empty map. The walk runs from
// the largest key down and replaces only on a strictly smaller difference, so for t = 10 and keys
// 8 and 12 the message at 12 wins.
DataMessage* DataMessage::FindClosestMessage(uint64_t t,
                                             std::map<uint64_t, DataMessage*>& messages) {
    DataMessage* best = nullptr;
    uint64_t bestDiff = 0;
    bool first = true;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        uint64_t diff = it->first > t ? it->first - t : t - it->first;
        if (first || diff < bestDiff) {
            best = it->second;
            bestDiff = diff;
            first = false;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------
// Header

bool DataMessage::isValid() const { return data && data->cid == DATAMESSAGEID; }

// Size and raw data are given only for a valid message.
uint32_t DataMessage::getSize() const { return isValid() ? data->size : 0; }

const char* DataMessage::getRawData() const {
    return isValid() ? reinterpret_cast<const char*>(data) : nullptr;
}

// The user counters are read whenever a buffer exists, without the id check.
uint32_t DataMessage::getUserSize() const { return data ? data->userSize : 0; }
uint32_t DataMessage::getUserCount() const { return data ? data->userCount : 0; }

// Invalid messages read as a value-initialized Type (zero) and refuse writes.
#define DM_FIELD(Type, Getter, Setter, field)                                                     \
    Type DataMessage::Getter() const { return isValid() ? data->field : Type(); }                \
    bool DataMessage::Setter(Type value) {                                                       \
        if (!isValid()) return false;                                                            \
        data->field = value;                                                                     \
        return true;                                                                             \
    }

DM_FIELD(uint16_t, getOrigin, setOrigin, origin)
DM_FIELD(uint16_t, getDestination, setDestination, destination)
DM_FIELD(uint32_t, getTag, setTag, tag)
DM_FIELD(uint64_t, getReference, setReference, reference)
DM_FIELD(uint32_t, getSystemID, setSystemID, systemid)
DM_FIELD(uint64_t, getMemID, setMemID, memid)
DM_FIELD(uint32_t, getFrom, setFrom, from)
DM_FIELD(uint32_t, getTo, setTo, to)
DM_FIELD(uint64_t, getTTL, setTTL, ttl)
DM_FIELD(uint16_t, getPriority, setPriority, priority)
DM_FIELD(uint8_t, getPolicy, setPolicy, policy)
DM_FIELD(uint64_t, getSendTime, setSendTime, sendtime)
DM_FIELD(uint64_t, getRecvTime, setRecvTime, recvtime)
DM_FIELD(uint64_t, getCreatedTime, setCreatedTime, time)
DM_FIELD(uint16_t, getStatus, setStatus, status)
DM_FIELD(uint64_t, getSerial, setSerial, serial)
DM_FIELD(uint32_t, getCycleCPUTime, setCycleCPUTime, cyclecputime)
DM_FIELD(uint32_t, getCycleWallTime, setCycleWallTime, cyclewalltime)
DM_FIELD(uint32_t, getChainCPUTime, setChainCPUTime, chaincputime)
DM_FIELD(uint32_t, getChainWallTime, setChainWallTime, chainwalltime)
DM_FIELD(uint32_t, getChainCount, setChainCount, chaincount)

#undef DM_FIELD

MyrType DataMessage::getType() const { return isValid() ? data->type : NOTYPE; }

bool DataMessage::setType(const MyrType& type) {
    if (!isValid()) return false;
    data->type = type;
    return true;
}

MyrContext DataMessage::getContextChange() const {
    return isValid() ? data->contextchange : NOCONTEXT;
}

bool DataMessage::setContextChange(const MyrContext& context) {
    if (!isValid()) return false;
    data->contextchange = context;
    return true;
}

// A TTL of 0 means no end of life and yields 0.
uint64_t DataMessage::getEOL() const {
    if (!isValid() || data->ttl == 0) return 0;
    return data->time + data->ttl;
}

bool DataMessage::setEOL(uint64_t eol) {
    if (!isValid()) return false;
    // The unsigned difference is read as signed, so an end before the creation time is refused:
    // time 1000 and eol 900 give -100.
    int64_t dif = static_cast<int64_t>(eol - data->time);
    if (dif <= 0) return false;
    data->ttl = static_cast<uint64_t>(dif);
    return true;
}

// A zero argument leaves its field unchanged, so no field can be set to zero here.
bool DataMessage::setMultiple(uint32_t from, uint32_t to, uint32_t tag, uint64_t ttl,
                              uint8_t policy, uint64_t sendtime) {
    if (!isValid()) return false;
    if (from) data->from = from;
    if (to) data->to = to;
    if (tag) data->tag = tag;
    if (ttl) data->ttl = ttl;
    if (policy) data->policy = policy;
    if (sendtime) data->sendtime = sendtime;
    return true;
}

// ---------------------------------------------------------------------------
// Entry store

void DataMessage::invalidateFindKeyCache() {
    // Needed after every write: the cached pointer points into a buffer that may move, or at a
    // block that may be freed.
    _lastFindKey.clear();
    _lastFindKeyResult = nullptr;
}

// Case-insensitive equality of n bytes for ASCII letters, as strcasecmp
// compares in the POSIX locale.
inline bool EqualNoCase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Bytes equal after OR 0x20 only count when that folded value is a letter: '[' and '{'
        // both fold to '{', which lies outside a to z, so they differ.
        if (x != y && ((x | 0x20) != (y | 0x20) || static_cast<unsigned>((x | 0x20) - 'a') > 25))
            return false;
    }
    return true;
}

// Copies n bytes between buffers that do not overlap; the short keys and
// values of most entries move with a few register moves instead of a call.
inline void CopyBytes(char* d, const char* s, size_t n) {
    // Two overlapping 8-byte loads cover any length from 8 to 16: for 11 bytes, bytes 0 to 7 and 3
    // to 10; both loads happen before either store.
    if (n > 16) {
        memcpy(d, s, n);
    } else if (n >= 8) {
        uint64_t a, b;
        memcpy(&a, s, 8);
        memcpy(&b, s + n - 8, 8);
        memcpy(d, &a, 8);
        memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, s, 4);
        memcpy(&b, s + n - 4, 4);
        memcpy(d, &a, 4);
        memcpy(d + n - 4, &b, 4);
    } else {
        for (size_t i = 0; i < n; i++) d[i] = s[i];
    }
}

// What one walk of the entry area found for a write: the live block of the
// key and the first free block of the wanted size.
struct WalkResult {
    // First live block whose key matches.
    char* live = nullptr;
    // First free block whose size equals the wanted size.
    char* space = nullptr;
};

// Walks the blocks from the header to `end` once.  The key matches a live
// block when the block holds a NUL right after `keyLength` bytes and those
// bytes equal the key; lengths are compared before texts.  A damaged block
// ends the walk.  With `spaceSize` 0 the walk stops at the key's block;
// else it also looks for the first free block of exactly that size and stops
// once both are found.
WalkResult WalkBlocks(char* buf, uint32_t end, const char* key, size_t keyLength,
                      uint32_t spaceSize) {
    WalkResult r;
    uint32_t off = HDR;
    while (off < end && end - off >= 8) {
        char* block = buf + off;
        uint32_t bsize = Rd32(block);
        uint32_t bcid = Rd32(block + 4);
        if (bsize > end - off) break;
        if (bcid == CONSTCHARID) {
            if (bsize < 17) break;
            // Only the first match counts; the NUL at keyLength makes the stored key exactly as
            // long as the one sought.
            if (!r.live && bsize - 17 >= keyLength && block[8 + keyLength] == 0 &&
                EqualNoCase(block + 8, key, keyLength)) {
                // A match with a wrong size word ends the walk and is not reported.
                if (Rd32(block + 9 + keyLength) != bsize - keyLength - 9) break;
                r.live = block;
                // Stops when no space is sought or the space is already found.
                if (!spaceSize || r.space) break;
            }
        } else if (bcid == UNUSEDID && bsize >= 8) {
            if (spaceSize && !r.space && bsize == spaceSize) {
                r.space = block;
                if (r.live) break;
            }
        } else {
            // Any other block id ends the walk.
            break;
        }
        off += bsize;
    }
    return r;
}

// The live block of a key: the walk of WalkBlocks without the search for
// space, keyed on the first letter and the length before the whole text.
char* FindLive(char* buf, uint32_t end, const char* key, size_t keyLength) {
    // The first letter folded with OR 0x20 is a quick filter; EqualNoCase still confirms every
    // candidate. An empty key skips the filter.
    unsigned char first = keyLength ? static_cast<unsigned char>(key[0]) | 0x20 : 0;
    uint32_t off = HDR;
    while (off < end && end - off >= 8) {
        char* block = buf + off;
        uint32_t bsize = Rd32(block);
        uint32_t bcid = Rd32(block + 4);
        if (bsize > end - off) return nullptr;
        if (bcid == CONSTCHARID) {
            if (bsize < 17) return nullptr;
            if (bsize - 17 >= keyLength && block[8 + keyLength] == 0 &&
                (!keyLength || (static_cast<unsigned char>(block[8]) | 0x20) == first) &&
                EqualNoCase(block + 8, key, keyLength)) {
                if (Rd32(block + 9 + keyLength) != bsize - keyLength - 9) return nullptr;
                return block;
            }
        } else if (bcid != UNUSEDID || bsize < 8) {
            return nullptr;
        }
        off += bsize;
    }
    return nullptr;
}

// A repeat of the last key, compared without case, returns the cached result, misses included; an
// empty cached key never counts as a hit.
char* DataMessage::findBlock(const char* key, size_t keyLength) {
    if (!_lastFindKey.empty() && _lastFindKey.size() == keyLength &&
        EqualNoCase(_lastFindKey.data(), key, keyLength))
        return _lastFindKeyResult;
    // Callers have checked that the buffer is a current message.
    char* found = FindLive(reinterpret_cast<char*>(data), data->size, key, keyLength);
    _lastFindKey.clear();
    _lastFindKey.append(key, keyLength);
    _lastFindKeyResult = found;
    return found;
}

char* DataMessage::findKey(const char* key) {
    if (!data || data->cid != DATAMESSAGEID || !key) return nullptr;
    return findBlock(key, strlen(key));
}

// Returns the pointer just past the key's NUL: the size word, then the value id, then the value.
char* DataMessage::findEntry(const char* key) {
    if (!data || data->cid != DATAMESSAGEID || !key) return nullptr;
    size_t L = strlen(key);
    char* block = findBlock(key, L);
    return block ? block + 9 + L : nullptr;
}

// Only a free block of exactly n bytes is returned; the walk stops at a damaged block.
char* DataMessage::findSpace(uint32_t n) {
    if (!isValid()) return nullptr;
    char* buf = reinterpret_cast<char*>(data);
    uint32_t end = data->size;
    uint32_t off = HDR;
    DataMessageEntryView b;
    while (off < end && ParseBlock(buf, end, off, b, false)) {
        if (b.blockCid == UNUSEDID && b.blockSize == n) return buf + off;
        off += b.blockSize;
    }
    return nullptr;
}

bool DataMessage::setRawData(const char* key, const char* value, uint32_t size,
                             uint32_t datatype) {
    return key && setEntry(key, strlen(key), value, size, datatype);
}

bool DataMessage::setEntry(const char* key, size_t L, const char* value, uint32_t size,
                           uint32_t datatype) {
    // A null value is allowed only with size 0.
    if (!data || data->cid != DATAMESSAGEID || (!value && size)) return false;
    // Key or value may point into this very buffer, which may move below.
    std::string keyCopy, valueCopy;
    if (KeyInsideBuffer(key, data, data->size)) {
        keyCopy.assign(key, L);
        key = keyCopy.c_str();
    }
    if (size && KeyInsideBuffer(value, data, data->size)) {
        valueCopy.assign(value, size);
        value = valueCopy.data();
    }
    invalidateFindKeyCache();
    // Block size: L + 17 + value size, e.g. key "temp" with an 8-byte value gives 29.
    uint64_t n64 = static_cast<uint64_t>(L) + size + 17;
    // One walk finds both the key's entry and a free block that fits the new
    // one.  A block freed below for a value that does not fit never has the
    // new block's size, so the free block found here is the one a second
    // search would find.
    WalkResult w = WalkBlocks(reinterpret_cast<char*>(data), data->size, key, L,
                              n64 <= UINT32_MAX ? static_cast<uint32_t>(n64) : 0);
    if (w.live) {
        char* entry = w.live + 9 + L;
        uint32_t sw = Rd32(entry);
        // Binary values are kept at their exact length so readers report it.
        bool inPlace = datatype == CHARDATAID ? sw == static_cast<uint64_t>(size) + 8
                                              : sw >= static_cast<uint64_t>(size) + 8;
        if (inPlace) {
            Wr32(entry + 4, datatype);
            CopyBytes(entry + 8, value, size);
            return true;
        }
    }
    // The old entry is given up only once the new block has its room, so a
    // write that fails leaves the message as it was.
    if (n64 > UINT32_MAX - data->size) return false;
    uint32_t n = static_cast<uint32_t>(n64);
    // An offset, because realloc below may move the buffer.
    size_t liveOffset = w.live ? static_cast<size_t>(w.live - reinterpret_cast<char*>(data)) : 0;
    char* block = w.space;
    if (!block) {
        uint32_t oldSize = data->size;
        uint64_t need = static_cast<uint64_t>(oldSize) + n;
        // A recorded reserve for this very buffer that is large enough lets the entry be appended
        // without realloc.
        if (_reservedFor != data || _reservedSize < need) {
            // Reserve at least twice what the buffer held, so that a long run
            // of writes reallocates only a logarithmic number of times.
            uint64_t held = _reservedFor == data ? _reservedSize : oldSize;
            // Example: a 1024-byte reserve needing 1100 grows to 2048.
            uint64_t want = need < 2 * held ? 2 * held : need;
            if (want < 512) want = 512;
            if (want > UINT32_MAX) want = need;
            void* grown = realloc(data, want);
            // If the doubled size cannot be had, the exact size is tried once.
            if (!grown && want > need) grown = realloc(data, want = need);
            if (!grown) return false;
            data = static_cast<DataMessageHeader*>(grown);
            _reservedFor = data;
            _reservedSize = static_cast<uint32_t>(want);
        }
        data->size = static_cast<uint32_t>(need);
        block = reinterpret_cast<char*>(data) + oldSize;
        // Only an appended block needs its size word; a reused free block already holds n.
        Wr32(block, n);
    }
    if (w.live) {
        // The replaced entry's block is never the one reused: its size
        // differs from the new block's.
        char* old = reinterpret_cast<char*>(data) + liveOffset;
        // The old block stays in place as a free block of its old size, available to a later entry
        // of exactly that size.
        Wr32(old + 4, UNUSEDID);
        data->userCount -= 1;
        data->userSize -= Rd32(old);
    }
    Wr32(block + 4, CONSTCHARID);
    // L + 1 copies the key's NUL too; the key always ends at L, from strlen or from the string
    // copy.
    CopyBytes(block + 8, key, L + 1);
    // The size word covers itself, the value id and the value.
    Wr32(block + 9 + L, size + 8);
    Wr32(block + 13 + L, datatype);
    CopyBytes(block + 17 + L, value, size);
    data->userCount += 1;
    data->userSize += n;
    return true;
}

// A missing key, a null key or an invalid message counts as removed. The block is freed in place
// and its size leaves the counters.
bool DataMessage::removeEntry(const char* key) {
    char* block = findKey(key);
    if (!block) return true;
    Wr32(block + 4, UNUSEDID);
    data->userCount -= 1;
    data->userSize -= Rd32(block);
    invalidateFindKeyCache();
    return true;
}

// False only for an invalid message; a missing key still succeeds.
bool DataMessage::deleteEntry(const char* key) {
    if (!isValid()) return false;
    return removeEntry(key);
}

} // namespace tevaku
