// Component table: parameters and private data inside a component record.
//
// Entries of both areas lie back to back without alignment, so every value
// of more than one byte is read and written with memcpy.  Every walk is
// bounded by the area's size and by each entry's own size.
#include <strings.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <zulta/ComponentMemory.h>

#include "ReadOnce.h"

namespace tevaku {

// The record is laid out as the fixed part of COMPONENTINFOSIZE bytes, then the parameter area,
// then the private-data area, then spare bytes up to size. The parameter area therefore starts
// right after the fixed part.
static char* ParamArea(ComponentInfoStruct* rec) {
    return reinterpret_cast<char*>(rec) + COMPONENTINFOSIZE;
}

// The sizes of a record's areas, each read once from shared memory; usable
// only when the areas fit the record.
struct AreaFigures {
    // Bytes of the whole record, fixed part included, so the three areas together must fit in size
    // - COMPONENTINFOSIZE.
    uint64_t size = 0;
    uint64_t paramSize = 0;
    uint64_t dataSize = 0;
    uint32_t paramCount = 0;
    uint32_t dataCount = 0;
};


// Takes each figure once, so the checks and every later use see the same values. Returns false,
// with all figures zero, for a null record.
static bool ReadAreas(const ComponentInfoStruct* rec, AreaFigures& f) {
    f = AreaFigures();
    if (!rec)
        return false;
    f.size = ZULTA_READ_ONCE(rec->size);
    f.paramSize = ZULTA_READ_ONCE(rec->paramSize);
    f.dataSize = ZULTA_READ_ONCE(rec->dataSize);
    f.paramCount = ZULTA_READ_ONCE(rec->paramCount);
    f.dataCount = ZULTA_READ_ONCE(rec->dataCount);
    // The subtractions are ordered so none can wrap. Example: with size = COMPONENTINFOSIZE + 40
    // and dataSize 30, paramSize 10 fits with no spare bytes, while paramSize 11 is rejected.
    return f.size >= COMPONENTINFOSIZE && f.dataSize <= f.size - COMPONENTINFOSIZE &&
           f.paramSize <= f.size - COMPONENTINFOSIZE - f.dataSize;
}

static char* DataArea(ComponentInfoStruct* rec, const AreaFigures& f) {
    // The data area begins where the parameters end.
    return ParamArea(rec) + f.paramSize;
}
// Valid only for figures that ReadAreas accepted; for other figures the subtraction would wrap.
static uint64_t Spare(const AreaFigures& f) {
    return f.size - COMPONENTINFOSIZE - f.paramSize - f.dataSize;
}
// Spare bytes of a record, 0 when its areas do not fit it.
static uint64_t Spare(const ComponentInfoStruct* rec) {
    AreaFigures f;
    return ReadAreas(rec, f) ? Spare(f) : 0;
}

// A parsed view of one parameter entry; valid() is false for an entry whose
// body does not fit its size.
struct ParamView {
    // Each entry holds the header with its size and type, the name from byte 8 with its
    // terminator, then the body.
    ParamHeader* head = nullptr;
    char* body = nullptr;
    uint64_t bodySize = 0;

    uint64_t size = 0;

    // entrySize: the entry's size as checked by the search that found it.
    ParamView(ParamHeader* h, uint64_t entrySize) : head(h), size(entrySize) {
        if (!h || size < 9)
            return;
        char* e = reinterpret_cast<char*>(h);
        // Bounded by the entry so an unterminated name cannot read past it. The check after it
        // requires the terminator inside the entry. Example: size 20 with name "gain" gives a body
        // at byte 13 of 7 bytes. A name that ends exactly at the end leaves bodySize 0 but still
        // counts as valid.
        size_t nameLen = strnlen(e + 8, size - 8);
        if (8 + nameLen + 1 > size)
            return;
        body = e + 9 + nameLen;
        bodySize = size - 9 - nameLen;
    }
    bool valid() const { return body != nullptr; }
    uint8_t type() const { return head->type; }

    // Type 1: value and default.
    bool strings(const char*& value, const char*& def) const {
        if (!valid() || type() != PARAM_STRING)
            return false;
        // The body is the value, a terminator, the default and a terminator. Both strings must end
        // inside the body. When rest is 0, strnlen returns 0, which is >= 0, so a body with no
        // room for a default fails.
        size_t vlen = strnlen(body, bodySize);
        if (vlen >= bodySize)
            return false;
        size_t rest = bodySize - vlen - 1;
        if (strnlen(body + vlen + 1, rest) >= rest)
            return false;
        value = body;
        def = body + vlen + 1;
        return true;
    }
    // Types 2 and 3.
    bool numbers() const { return valid() && (type() == PARAM_INTEGER || type() == PARAM_FLOAT) &&
                                  bodySize >= sizeof(ParamIntegerHeader); }
    // Types 4 to 6: the collection head, checked against the body.
    ParamCollectionHeader* collection() const {
        if (!valid() || type() < PARAM_STRING_COLLECTION || type() > PARAM_FLOAT_COLLECTION ||
            bodySize < sizeof(ParamCollectionHeader))
            return nullptr;
        // Numeric items are 8 bytes each and their count must fit the body; 8ULL keeps the product
        // from overflowing 32 bits. Example: 24 item bytes allow count 3 but not 4. String items
        // are checked one by one in stringItem instead.
        ParamCollectionHeader* c = reinterpret_cast<ParamCollectionHeader*>(body);
        uint64_t items = bodySize - sizeof(ParamCollectionHeader);
        if (type() != PARAM_STRING_COLLECTION && 8ULL * c->count > items)
            return nullptr;
        return c;
    }
    // Use these only after collection() has succeeded; itemsSize subtracts the header size from
    // bodySize.
    char* items() const { return body + sizeof(ParamCollectionHeader); }
    uint64_t itemsSize() const { return bodySize - sizeof(ParamCollectionHeader); }
    // Item i of a string collection (null when outside the body).
    const char* stringItem(uint32_t i) const {
        ParamCollectionHeader* c = collection();
        if (!c || type() != PARAM_STRING_COLLECTION || i >= c->count)
            return nullptr;
        // Walks the terminated items up to item i. The count check above means the loop ends at i
        // or at an unterminated item. Example: items "a\0bc\0" with i = 1 skips 2 bytes, leaving
        // 3, then returns "bc".
        const char* p = items();
        uint64_t left = itemsSize();
        for (uint32_t n = 0;; n++) {
            size_t len = strnlen(p, left);
            if (len >= left)
                return nullptr;
            if (n == i)
                return p;
            p += len + 1;
            left -= len + 1;
        }
    }
    // Item i of a numeric collection, raw 8 bytes.
    bool numberItem(uint32_t i, void* out) const {
        ParamCollectionHeader* c = collection();
        if (!c || type() == PARAM_STRING_COLLECTION || i >= c->count)
            return false;
        // Copied raw because items are unaligned. collection() has already checked that count * 8
        // bytes fit.
        std::memcpy(out, items() + 8ULL * i, 8);
        return true;
    }
};

// Finds the first of count entries of an area (a Head with the entry size,
// then the name) named name, case-insensitively; pos is its offset.  The
// scan stops (null) at an entry smaller than minSize, running past the area
// or whose name (and, withValue, the value after it) is not terminated
// inside the entry.
template <class Head>
static Head* FindEntry(char* area, uint64_t areaSize, uint32_t count, uint64_t minSize,
                       bool withValue, const char* name, uint64_t& pos, uint64_t* entrySize) {
    // The loop needs room for a header plus at least one byte. minSize is the header plus its
    // terminators: one for parameters, two for private data, whose second string is the mime type.
    // On a null result pos is left at the offset where the scan stopped.
    pos = 0;
    for (uint32_t n = 0; n < count && pos + sizeof(Head) < areaSize; n++) {
        Head* h = reinterpret_cast<Head*>(area + pos);
        uint64_t size = h->size;
        if (size < minSize || size > areaSize - pos)
            return nullptr;
        const char* entryName = area + pos + 8;
        size_t len = strnlen(entryName, size - 8);
        bool terminated = len < size - 8;
        if (terminated && withValue) {
            // len <= size - 9 here because the name is terminated, so rest cannot wrap. rest must
            // be positive to hold the second string's terminator.
            uint64_t rest = size - 9 - len;
            terminated = rest > 0 && strnlen(entryName + len + 1, rest) < rest;
        }
        // The comparison includes the terminator, so "gain" matches "GAIN" but neither "gai" nor
        // "gainx". The first match wins, and pos is relative to the area start.
        if (terminated && strncasecmp(entryName, name, len + 1) == 0) {
            if (entrySize)
                *entrySize = size;
            return h;
        }
        pos += size;
    }
    return nullptr;
}

ParamHeader* ComponentMemory::findParameter(ComponentInfoStruct* rec, const char* name,
                                            uint64_t& pos, uint64_t* entrySize) {
    AreaFigures f;
    if (!name || !ReadAreas(rec, f))
        return nullptr;
    // pos is relative to the start of the parameter area.
    return FindEntry<ParamHeader>(ParamArea(rec), f.paramSize, f.paramCount,
                                  sizeof(ParamHeader) + 1, false, name, pos, entrySize);
}

PrivateHeader* ComponentMemory::findPrivateData(ComponentInfoStruct* rec, const char* name,
                                                uint64_t& pos, uint64_t* entrySize) {
    AreaFigures f;
    if (!name || !ReadAreas(rec, f))
        return nullptr;
    // pos is relative to the start of the data area. Each entry needs its name and mime type both
    // terminated.
    return FindEntry<PrivateHeader>(DataArea(rec, f), f.dataSize, f.dataCount,
                                    sizeof(PrivateHeader) + 2, true, name, pos, entrySize);
}

ComponentInfoStruct* ComponentMemory::recordWithSpare(uint32_t cid, uint64_t newSize) {
    // growComponent can move the record, so it is looked up again by cid after growth. Spare
    // returns 0 for a record whose areas do not fit it, which leads to a growth attempt.
    ComponentInfoStruct* rec = record(cid);
    if (!rec)
        return nullptr;
    if (Spare(rec) < newSize) {
        if (!growComponent(cid, newSize) || !(rec = record(cid)))
            return nullptr;
    }
    return rec;
}

char* ComponentMemory::makeRoomForParameter(uint32_t cid, uint64_t newSize) {
    ComponentInfoStruct* rec = recordWithSpare(cid, newSize);
    AreaFigures f;
    // The figures are read again after any growth; the caller still has to raise paramSize and
    // paramCount itself.
    if (!ReadAreas(rec, f) || Spare(f) < newSize)
        return nullptr;
    char* end = ParamArea(rec) + f.paramSize;
    // The whole data area is shifted up into the spare bytes; memmove is used because the ranges
    // overlap. Example: paramSize 100, dataSize 50, newSize 20 moves bytes 100..150 to 120..170
    // and zeroes the gap 100..120.
    std::memmove(end + newSize, end, f.dataSize);
    std::memset(end, 0, newSize);
    return end;
}

char* ComponentMemory::makeRoomForPrivateData(uint32_t cid, uint64_t newSize) {
    ComponentInfoStruct* rec = recordWithSpare(cid, newSize);
    AreaFigures f;
    if (!ReadAreas(rec, f) || Spare(f) < newSize)
        return nullptr;
    // Data is the last area, so new data is placed in the spare bytes after it with nothing moved.
    // The caller raises dataSize and dataCount.
    return DataArea(rec, f) + f.dataSize;
}

bool ComponentMemory::writeParameter(const char* label, uint32_t cid, const char* name,
                                     uint8_t type, const char* body, uint64_t bodySize) {
    // A returned frame that converts to false fails the call before any record is touched.
    if (!name || !*name)
        return false;
    RegionFrame frame(this, label);
    ComponentInfoStruct* rec = frame ? record(cid) : nullptr;
    uint64_t pos = 0;
    // Fails on a name already present under any letter case. It also fails once paramCount reaches
    // 0xFFFF, since the count is stored as 16 bits.
    if (!rec || findParameter(rec, name, pos) || rec->paramCount >= 0xFFFF)
        return false;
    uint64_t nameLen = strlen(name);
    // Example: name "gain" with a 10-byte body needs sizeof(ParamHeader) + 4 + 1 + 10 bytes. Both
    // the entry size and the new area size must fit the 32-bit fields they are stored in.
    uint64_t n = sizeof(ParamHeader) + nameLen + 1 + bodySize;
    if (n > 0xFFFFFFFFULL || rec->paramSize + n > 0xFFFFFFFFULL)
        return false;
    char* e = makeRoomForParameter(cid, n);
    AreaFigures f;
    // The record is fetched and its figures read again, because making room may have moved it. The
    // new counts come from this same snapshot.
    if (!e || !(rec = record(cid)) || !ReadAreas(rec, f))
        return false;
    ParamHeader h;
    std::memset(&h, 0, sizeof(h));
    h.size = static_cast<uint32_t>(n);
    h.type = type;
    // Header, name and body are copied byte-wise because the entry can sit at any offset.
    std::memcpy(e, &h, sizeof(h));
    std::memcpy(e + 8, name, nameLen + 1);
    if (bodySize)
        std::memcpy(e + 9 + nameLen, body, bodySize);
    rec->paramCount = static_cast<uint16_t>(f.paramCount + 1);
    rec->paramSize = static_cast<uint32_t>(f.paramSize + n);
    return true;
}

// ---------------------------------------------------------------------------
// Creating
// ---------------------------------------------------------------------------
bool ComponentMemory::createParameter(uint32_t cid, const char* name, const char* val,
                                      const char* defaultValue) {
    // A null value stands for the empty string, and a null default takes the value. Example: value
    // "on" with no default gives the 6-byte body "on\0on\0".
    if (!val)
        val = "";
    if (!defaultValue)
        defaultValue = val;
    std::string body(val);
    body.push_back(0);
    body += defaultValue;
    body.push_back(0);
    return writeParameter("createParameter", cid, name, PARAM_STRING, body.data(), body.size());
}

bool ComponentMemory::createParameter(uint32_t cid, const char* name, int64_t val, int64_t min,
                                      int64_t max, int64_t interval) {
    // The current value and the default both start as val.
    ParamIntegerHeader b = {val, val, min, max, interval};
    return writeParameter("createParameter", cid, name, PARAM_INTEGER,
                          reinterpret_cast<const char*>(&b), sizeof(b));
}

bool ComponentMemory::createParameter(uint32_t cid, const char* name, double val, double min,
                                      double max, double interval) {
    ParamFloatHeader b = {val, val, min, max, interval};
    return writeParameter("createParameter", cid, name, PARAM_FLOAT,
                          reinterpret_cast<const char*>(&b), sizeof(b));
}

// A collection needs at least one item and a default among them.
static bool CollectionBody(std::string& body, uint32_t count, uint32_t defaultIndex,
                           const char* items, uint64_t itemsSize) {
    // Fails for null items, no items or a default index outside them. The header stores
    // defaultIndex both as the current index and as the default.
    if (!items || count == 0 || defaultIndex >= count)
        return false;
    ParamCollectionHeader c = {defaultIndex, defaultIndex, count};
    body.assign(reinterpret_cast<const char*>(&c), sizeof(c));
    body.append(items, itemsSize);
    return true;
}

bool ComponentMemory::createParameter(uint32_t cid, const char* name, const char* val,
                                      uint32_t count, uint32_t defaultIndex) {
    if (!val)
        return false;
    // val holds count strings back to back, each terminated. Example: "a\0bc\0" with count 2 gives
    // total 5. The REGIONMAXSIZE check runs after each item, so a runaway scan stops early. A
    // count of 0 leaves total 0, which CollectionBody rejects.
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; i++) {
        total += strlen(val + total) + 1;
        if (total > REGIONMAXSIZE)
            return false;
    }
    std::string body;
    return CollectionBody(body, count, defaultIndex, val, total) &&
           writeParameter("createParameter", cid, name, PARAM_STRING_COLLECTION, body.data(),
                          body.size());
}

bool ComponentMemory::createParameter(uint32_t cid, const char* name, int64_t* val,
                                      uint32_t count, uint32_t defaultIndex) {
    std::string body;
    // Capping count at REGIONMAXSIZE / 8 keeps 8 * count within REGIONMAXSIZE. A null val with a
    // nonzero count is rejected by CollectionBody.
    return count <= REGIONMAXSIZE / 8 &&
           CollectionBody(body, count, defaultIndex, reinterpret_cast<const char*>(val),
                          8ULL * count) &&
           writeParameter("createParameter", cid, name, PARAM_INTEGER_COLLECTION, body.data(),
                          body.size());
}

bool ComponentMemory::createParameter(uint32_t cid, const char* name, double* val,
                                      uint32_t count, uint32_t defaultIndex) {
    std::string body;
    return count <= REGIONMAXSIZE / 8 &&
           CollectionBody(body, count, defaultIndex, reinterpret_cast<const char*>(val),
                          8ULL * count) &&
           writeParameter("createParameter", cid, name, PARAM_FLOAT_COLLECTION, body.data(),
                          body.size());
}

template <typename T>
static uint32_t LastEqual(const std::vector<T>& values, const T& value) {
    // Returns the index of the last equal element, or 0 when none matches. Example: [5, 7, 5] with
    // 5 gives 2, and with 9 gives 0. For doubles, NaN never compares equal.
    uint32_t index = 0;
    for (size_t i = 0; i < values.size(); i++)
        if (values[i] == value)
            index = static_cast<uint32_t>(i);
    return index;
}

bool ComponentMemory::createParameter(uint32_t cid, const char* name,
                                      std::vector<std::string> values, const char* defaultValue) {
    std::string items;
    uint32_t index = 0;
    // The items are joined with terminators. The default is the last exact, case-sensitive match,
    // or item 0 when defaultValue is null or absent. An empty vector gives count 0, which is
    // rejected.
    for (size_t i = 0; i < values.size(); i++) {
        items += values[i];
        items.push_back(0);
        if (defaultValue && values[i] == defaultValue)
            index = static_cast<uint32_t>(i);
    }
    return createParameter(cid, name, items.data(), static_cast<uint32_t>(values.size()), index);
}

bool ComponentMemory::createParameter(uint32_t cid, const char* name,
                                      std::vector<std::string> values, int64_t defaultValue) {
    std::vector<int64_t> numbers;
    for (const std::string& v : values)
        numbers.push_back(utils::Ascii2Int64(v.c_str(), 0, 0));
    return createParameter(cid, name, numbers, defaultValue);
}

bool ComponentMemory::createParameter(uint32_t cid, const char* name, std::vector<int64_t> values,
                                      int64_t defaultValue) {
    return createParameter(cid, name, values.data(), static_cast<uint32_t>(values.size()),
                           LastEqual(values, defaultValue));
}

bool ComponentMemory::createParameter(uint32_t cid, const char* name,
                                      std::vector<std::string> values, double defaultValue) {
    std::vector<double> numbers;
    for (const std::string& v : values)
        numbers.push_back(utils::Ascii2Float64(v.c_str(), 0, 0));
    return createParameter(cid, name, numbers, defaultValue);
}

bool ComponentMemory::createParameter(uint32_t cid, const char* name, std::vector<double> values,
                                      double defaultValue) {
    return createParameter(cid, name, values.data(), static_cast<uint32_t>(values.size()),
                           LastEqual(values, defaultValue));
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------
#define PARAM_OP(label, failValue)                                   \
    RegionFrame frame(this, label);                                  \
    ComponentInfoStruct* rec = frame ? record(cid) : nullptr;        \
    uint64_t pos = 0, entrySize = 0;                                 \
    ParamHeader* found = rec ? findParameter(rec, name, pos, &entrySize) : nullptr; \
    ParamView view(found, entrySize);                                \
    if (!view.valid())                                               \
        return failValue;

// The current text of a type 1 or type 4 parameter.
static const char* CurrentText(const ParamView& view) {
    // Covers type 1, whose text is the current value, and type 4, whose text is the item at the
    // current index. Numeric types and malformed bodies give null.
    const char* value = nullptr;
    const char* def = nullptr;
    if (view.type() == PARAM_STRING)
        return view.strings(value, def) ? value : nullptr;
    ParamCollectionHeader* c = view.collection();
    if (c && view.type() == PARAM_STRING_COLLECTION)
        return view.stringItem(c->index);
    return nullptr;
}

static bool CurrentNumber(const ParamView& view, uint8_t plain, void* out) {
    // plain is PARAM_INTEGER or PARAM_FLOAT, and plain + 3 is the matching collection type. The 8
    // raw bytes are copied, so out must have the type that plain names.
    if (view.type() == plain && view.numbers()) {
        std::memcpy(out, view.body, 8);
        return true;
    }
    ParamCollectionHeader* c = view.collection();
    return c && view.type() == plain + 3 && view.numberItem(c->index, out);
}

bool ComponentMemory::hasParameter(uint32_t cid, const char* name) {
    // PARAM_OP opens the frame, finds the entry and builds view, returning failValue from the
    // enclosing function when any step fails. Here a name match is enough; the body is not
    // checked.
    PARAM_OP("hasParameter", false)
    return true;
}

uint8_t ComponentMemory::getParameterDataType(uint32_t cid, const char* name) {
    // Returns 0 when the parameter is missing or malformed.
    PARAM_OP("getParameterDataType", 0)
    return view.type();
}

uint32_t ComponentMemory::getParameterValueSize(uint32_t cid, const char* name) {
    PARAM_OP("getParameterValueSize", 0)
    switch (view.type()) {
        case PARAM_INTEGER:
        case PARAM_FLOAT:
        case PARAM_INTEGER_COLLECTION:
        case PARAM_FLOAT_COLLECTION:
            // Numeric types report 8 without checking the body. Text types report the current text
            // plus its terminator; "on" gives 3, and 0 means failure.
            return 8;
        default: {
            const char* text = CurrentText(view);
            return text ? static_cast<uint32_t>(strlen(text) + 1) : 0;
        }
    }
}

bool ComponentMemory::getParameter(uint32_t cid, const char* name, char* val, uint32_t maxSize) {
    PARAM_OP("getParameter", false)
    const char* text = CurrentText(view);
    if (!text || !val)
        return false;
    size_t len = strlen(text);
    // No truncation is done: the text and its terminator must fit whole, so "on" with maxSize 2
    // fails.
    if (len + 1 > maxSize)
        return false;
    std::memcpy(val, text, len + 1);
    return true;
}

bool ComponentMemory::getParameter(uint32_t cid, const char* name, int64_t& val) {
    PARAM_OP("getParameter", false)
    return CurrentNumber(view, PARAM_INTEGER, &val);
}

bool ComponentMemory::getParameter(uint32_t cid, const char* name, double& val) {
    PARAM_OP("getParameter", false)
    return CurrentNumber(view, PARAM_FLOAT, &val);
}

std::string ComponentMemory::getParameterString(uint32_t cid, const char* name) {
    PARAM_OP("getParameterString", std::string())
    const char* text = CurrentText(view);
    return text ? std::string(text) : std::string();
}

std::string ComponentMemory::getParameterString(uint32_t cid, const char* name, uint32_t maxSize) {
    // The text comes back only when it fits whole within maxSize bytes with its terminator;
    // otherwise the result is empty.
    std::vector<char> buffer(maxSize + 1, 0);
    if (!getParameter(cid, name, buffer.data(), maxSize))
        return std::string();
    return std::string(buffer.data());
}

int64_t ComponentMemory::getParameterInt(uint32_t cid, const char* name) {
    int64_t v = 0;
    // A stored 0 and a failure both give 0.
    return getParameter(cid, name, v) ? v : 0;
}

double ComponentMemory::getParameterFloat(uint32_t cid, const char* name) {
    double v = 0.0;
    return getParameter(cid, name, v) ? v : 0.0;
}

bool ComponentMemory::getParameterAsBool(uint32_t cid, const char* name) {
    PARAM_OP("getParameterAsBool", false)
    switch (view.type()) {
        case PARAM_STRING:
        case PARAM_STRING_COLLECTION: {
            const char* text = CurrentText(view);
            // Only "yes", in any letter case, counts as true for text.
            return text && strcasecmp(text, "yes") == 0;
        }
        case PARAM_INTEGER:
        case PARAM_INTEGER_COLLECTION: {
            int64_t v = 0;
            return CurrentNumber(view, PARAM_INTEGER, &v) && v != 0;
        }
        default: {
            double v = 0.0;
            // The float types and every other type reach here. CurrentNumber fails for types that
            // are not float, giving false, while NaN compares unequal to 0.0 and gives true.
            return CurrentNumber(view, PARAM_FLOAT, &v) && !(v == 0.0);
        }
    }
}

// ---------------------------------------------------------------------------
// Changing
// ---------------------------------------------------------------------------
bool ComponentMemory::deleteParameterLocked(ComponentInfoStruct* rec, const char* name) {
    uint64_t pos = 0, size = 0;
    AreaFigures f;
    // Called on a record that the caller has taken inside a frame.
    ParamHeader* h = findParameter(rec, name, pos, &size);
    // The search checked the entry against the figures read here again.
    if (!h || !ReadAreas(rec, f) || pos > f.paramSize || size > f.paramSize - pos ||
        f.paramCount == 0)
        return false;
    char* e = reinterpret_cast<char*>(h);
    // The data area moves down along with the later parameters. Example: paramSize 100, dataSize
    // 50 and an entry at 40 of size 20 move 90 bytes from 60 to 40. The freed bytes join the spare
    // without being cleared.
    uint64_t tail = f.paramSize - pos - size + f.dataSize;
    std::memmove(e, e + size, tail);
    rec->paramCount = static_cast<uint16_t>(f.paramCount - 1);
    rec->paramSize = static_cast<uint32_t>(f.paramSize - size);
    return true;
}

bool ComponentMemory::deleteParameter(uint32_t cid, const char* name) {
    RegionFrame frame(this, "deleteParameter");
    ComponentInfoStruct* rec = frame ? record(cid) : nullptr;
    // Fails for a missing record, a null name or a name not found.
    return rec && deleteParameterLocked(rec, name);
}

bool ComponentMemory::setParameter(uint32_t cid, const char* name, const char* val) {
    PARAM_OP("setParameter", false)
    if (!val)
        return false;
    if (view.type() == PARAM_STRING) {
        const char* value = nullptr;
        const char* def = nullptr;
        if (!view.strings(value, def))
            return false;
        size_t len = strlen(val);
        // A value of the same length is overwritten in place, and its terminator is already in
        // place.
        if (len == strlen(value)) {
            std::memcpy(const_cast<char*>(value), val, len);
            return true;
        }
        // Copied because the delete below moves the area bytes that def points into.
        std::string savedDefault(def);
        // Room for the new entry is made before the old one goes, so a
        // failed re-creation leaves the parameter as it was.
        uint64_t n = sizeof(ParamHeader) + strlen(name) + 1 + len + 1 + savedDefault.size() + 1;
        // After the delete, the old entry's bytes become spare too. Only the shortfall beyond that
        // is asked of growComponent, and growth happens before the delete.
        uint64_t spare = Spare(rec) + view.size;
        if (spare < n) {
            if (!growComponent(cid, n - spare))
                return false;
            rec = record(cid);
            if (!rec)
                return false;
        }
        std::string newValue(val);
        if (!deleteParameterLocked(rec, name))
            return false;
        // The parameter is re-created at the end of the parameter area under the caller's spelling
        // of the name, so its letter case can change.
        return createParameter(cid, name, newValue.c_str(), savedDefault.c_str());
    }
    ParamCollectionHeader* c = view.collection();
    if (!c || view.type() != PARAM_STRING_COLLECTION)
        return false;
    // A string collection only selects its first item equal to val in any letter case. A value not
    // in the list fails and leaves the index unchanged.
    for (uint32_t i = 0; i < c->count; i++) {
        const char* item = view.stringItem(i);
        if (!item)
            return false;
        if (strcasecmp(item, val) == 0) {
            c->index = i;
            return true;
        }
    }
    return false;
}

template <typename T>
static bool SetNumber(ParamView& view, uint8_t plain, T val) {
    // The plain value is written without a range check, unlike tweakParameter.
    if (view.type() == plain) {
        if (!view.numbers())
            return false;
        std::memcpy(view.body, &val, 8);
        return true;
    }
    ParamCollectionHeader* c = view.collection();
    if (!c || view.type() != plain + 3)
        return false;
    // A collection selects its first item that compares exactly equal. For doubles this means 0.1
    // + 0.2 does not select 0.3, and NaN never matches.
    for (uint32_t i = 0; i < c->count; i++) {
        T item;
        std::memcpy(&item, view.items() + 8ULL * i, 8);
        if (item == val) {
            c->index = i;
            return true;
        }
    }
    return false;
}

bool ComponentMemory::setParameter(uint32_t cid, const char* name, int64_t val) {
    PARAM_OP("setParameter", false)
    return SetNumber<int64_t>(view, PARAM_INTEGER, val);
}

bool ComponentMemory::setParameter(uint32_t cid, const char* name, double val) {
    PARAM_OP("setParameter", false)
    return SetNumber<double>(view, PARAM_FLOAT, val);
}

bool ComponentMemory::resetParameter(uint32_t cid, const char* name) {
    PARAM_OP("resetParameter", false)
    if (view.type() == PARAM_STRING) {
        const char* value = nullptr;
        const char* def = nullptr;
        if (!view.strings(value, def))
            return false;
        std::string savedDefault(def);
        return setParameter(cid, name, savedDefault.c_str());
    }
    if (view.numbers()) {
        // Both numeric types keep the default at byte 8.
        std::memcpy(view.body, view.body + 8, 8);  // val := defaultVal
        return true;
    }
    ParamCollectionHeader* c = view.collection();
    if (!c)
        return false;
    c->index = c->defaultIndex;
    return true;
}

bool ComponentMemory::tweakParameter(uint32_t cid, const char* name, int32_t tweak) {
    PARAM_OP("tweakParameter", false)
    ParamCollectionHeader* c = view.collection();
    if (c) {
        // A negative tweak wraps in unsigned arithmetic, so going below 0 gives an index far above
        // count, which is rejected. Example: with index 2 and count 5, tweak -1 gives 1, while -3
        // and +3 fail. String collections move the same way.
        uint32_t index = c->index + static_cast<uint32_t>(tweak);
        if (index >= c->count)
            return false;
        c->index = index;
        return true;
    }
    if (!view.numbers())
        return false;
    if (view.type() == PARAM_INTEGER) {
        ParamIntegerHeader p;
        std::memcpy(&p, view.body, sizeof(p));
        int64_t step = 0, next = 0;
        // A zero interval fails, and both the step and the sum are checked for overflow with the
        // GCC/Clang builtins.
        if (p.interval == 0 || __builtin_mul_overflow(static_cast<int64_t>(tweak), p.interval, &step) ||
            __builtin_add_overflow(p.val, step, &next))
            return false;
        // Equal bounds mean no range. Example: val 10, interval 5 and range 0..20 allow tweak 2
        // (20) but not 3 (25).
        if (p.minVal != p.maxVal && (next < p.minVal || next > p.maxVal))
            return false;
        std::memcpy(view.body, &next, 8);
        return true;
    }
    ParamFloatHeader p;
    std::memcpy(&p, view.body, sizeof(p));
    if (p.interval == 0.0)
        return false;
    double next = p.val + tweak * p.interval;
    // The comparisons are written so a NaN result fails the range check unless the bounds are
    // equal.
    if (!(p.minVal == p.maxVal) && !(p.minVal <= next && next <= p.maxVal))
        return false;
    std::memcpy(view.body, &next, 8);
    return true;
}

// ---------------------------------------------------------------------------
// Private data
// ---------------------------------------------------------------------------
static const char* MimeAlias(const char* mimetype) {
    static const char* const aliases[][2] = {
        {"xml", "text/xml"},       {"json", "application/json"},
        {"binary", "application/octet-stream"}, {"html", "text/html"},
        {"bitmap", "image/bmp"},   {"text", "text/plain"}};
    // Short names map case-insensitively to their MIME types, so "JSON" gives "application/json".
    // Null or empty gives "", and any other text is kept as given.
    if (!mimetype || !*mimetype)
        return "";
    for (const auto& a : aliases)
        if (strcasecmp(mimetype, a[0]) == 0)
            return a[1];
    return mimetype;
}

bool ComponentMemory::setPrivateData(uint32_t cid, const char* name, const char* data,
                                     uint64_t size, const char* mimetype) {
    if (!name || (!data && size) || size > REGIONMAXSIZE)
        return false;
    RegionFrame frame(this, "setPrivateData");
    ComponentInfoStruct* rec = frame ? record(cid) : nullptr;
    if (!rec)
        return false;
    const char* mime = MimeAlias(mimetype);
    uint64_t nameLen = strlen(name), mimeLen = strlen(mime);
    // An entry is an 8-byte size, then the name, the mime type and the bytes, with two terminators
    // in all. Example: name "cfg", mime "text/plain" and 5 bytes give 28.
    uint64_t n = size + nameLen + mimeLen + 10;
    uint64_t pos = 0, oldSize = 0;
    PrivateHeader* old = findPrivateData(rec, name, pos, &oldSize);
    // An entry of the same size is rewritten in place. The match includes the terminator, so the
    // stored name has the same length; the stored name and its case are kept.
    if (old && oldSize == n) {
        char* e = reinterpret_cast<char*>(old);
        std::memcpy(e + 9 + nameLen, mime, mimeLen + 1);
        if (size)
            std::memcpy(e + 10 + nameLen + mimeLen, data, size);
        return true;
    }
    // The count cap applies only to new names, since a replacement keeps the count.
    if (!old && ZULTA_READ_ONCE(rec->dataCount) >= 0xFFFF)
        return false;
    // Room first: a failed growth leaves the old entry in place.
    uint64_t spare = Spare(rec) + (old ? oldSize : 0);
    if (spare < n) {
        if (!growComponent(cid, n - spare) || !(rec = record(cid)))
            return false;
    }
    if (old)
        deletePrivateDataLocked(rec, name);
    char* e = makeRoomForPrivateData(cid, n);
    AreaFigures f;
    // The record is fetched and its figures read again, since making room may have moved it.
    if (!e || !(rec = record(cid)) || !ReadAreas(rec, f))
        return false;
    std::memcpy(e, &n, 8);
    std::memcpy(e + 8, name, nameLen + 1);
    std::memcpy(e + 9 + nameLen, mime, mimeLen + 1);
    if (size)
        std::memcpy(e + 10 + nameLen + mimeLen, data, size);
    rec->dataCount = static_cast<uint16_t>(f.dataCount + 1);
    rec->dataSize = f.dataSize + n;
    return true;
}

// The entry's name and mime type are read within the entry's checked size,
// and must still be terminated there.
#define DATA_OP(label, failValue)                                              \
    RegionFrame frame(this, label);                                            \
    ComponentInfoStruct* rec = frame ? record(cid) : nullptr;                  \
    uint64_t pos = 0, entrySize = 0;                                           \
    PrivateHeader* h = rec ? findPrivateData(rec, name, pos, &entrySize) : nullptr; \
    if (!h || entrySize < 10)                                                  \
        return failValue;                                                      \
    const char* e = reinterpret_cast<const char*>(h);                          \
    size_t nameLen = strnlen(e + 8, entrySize - 8);                            \
    if (nameLen + 10 > entrySize)                                              \
        return failValue;                                                      \
    const char* mime = e + 9 + nameLen;                                        \
    size_t mimeLen = strnlen(mime, entrySize - 9 - nameLen);                   \
    if (nameLen + mimeLen + 10 > entrySize)                                    \
        return failValue;                                                      \
    const char* bytes = mime + mimeLen + 1;                                    \
    uint64_t byteCount = entrySize - 10 - nameLen - mimeLen;                   \
    (void)bytes;                                                               \
    (void)byteCount;

uint64_t ComponentMemory::getPrivateDataSize(uint32_t cid, const char* name) {
    // DATA_OP finds the entry and splits it into name, mime and bytes, returning failValue when
    // any part is missing or unterminated. Here 0 stands for both a missing entry and an empty
    // one.
    DATA_OP("getPrivateDataSize", 0)
    return byteCount;
}

bool ComponentMemory::getPrivateData(uint32_t cid, const char* name, char* data,
                                     uint64_t maxSize) {
    DATA_OP("getPrivateData", false)
    if (byteCount > maxSize || (!data && byteCount))
        return false;
    if (byteCount)
        std::memcpy(data, bytes, byteCount);
    return true;
}

char* ComponentMemory::getPrivateDataCopy(uint32_t cid, const char* name, uint64_t& size) {
    DATA_OP("getPrivateDataCopy", nullptr)
    if (byteCount == 0) {
        size = 0;
        return nullptr;
    }
    char* copy = new char[byteCount];
    std::memcpy(copy, bytes, byteCount);
    size = byteCount;
    return copy;
}

std::string ComponentMemory::getPrivateDataMimetype(uint32_t cid, const char* name) {
    DATA_OP("getPrivateDataMimetype", std::string())
    return std::string(mime, mimeLen);
}

// Walks every well-formed entry of the data area.
template <typename F>
static void WalkPrivateData(ComponentInfoStruct* rec, F f) {
    AreaFigures figures;
    if (!ReadAreas(rec, figures))
        return;
    char* area = DataArea(rec, figures);
    uint64_t areaSize = figures.dataSize, pos = 0;
    // These are the same checks as FindEntry with a second string. The walk stops at the first
    // malformed entry, after f has already seen the entries before it.
    for (uint32_t n = 0; n < figures.dataCount && pos + sizeof(PrivateHeader) < areaSize; n++) {
        uint64_t size;
        std::memcpy(&size, area + pos, 8);
        if (size < sizeof(PrivateHeader) + 2 || size > areaSize - pos)
            return;
        const char* name = area + pos + 8;
        size_t len = strnlen(name, size - 8);
        // len + 1 >= size - 8 means there is no byte for a mime type after the name's terminator.
        if (len + 1 >= size - 8 || strnlen(name + len + 1, size - 9 - len) >= size - 9 - len)
            return;
        f(name, name + len + 1);
        pos += size;
    }
}

std::list<std::string> ComponentMemory::getPrivateDataKeys(uint32_t cid) {
    std::list<std::string> keys;
    RegionFrame frame(this, "getPrivateDataKeys");
    ComponentInfoStruct* rec = frame ? record(cid) : nullptr;
    if (rec)
        WalkPrivateData(rec, [&](const char* name, const char*) {
            // Keys come in the order of the data area, and empty names are skipped.
            if (*name)
                keys.push_back(name);
        });
    return keys;
}

std::map<std::string, std::string> ComponentMemory::getPrivateDataKeysAndTypes(uint32_t cid) {
    std::map<std::string, std::string> keys;
    RegionFrame frame(this, "getPrivateDataKeysAndTypes");
    ComponentInfoStruct* rec = frame ? record(cid) : nullptr;
    if (rec)
        WalkPrivateData(rec, [&](const char* name, const char* mime) {
            // In the map, keys are sorted, and a later entry with exactly the same name replaces
            // an earlier one.
            if (*name)
                keys[name] = mime;
        });
    return keys;
}

bool ComponentMemory::deletePrivateDataLocked(ComponentInfoStruct* rec, const char* name) {
    uint64_t pos = 0, size = 0;
    AreaFigures f;
    // Called on a record that the caller has taken inside a frame. The entry is checked again
    // against a fresh reading, as in deleteParameterLocked.
    PrivateHeader* h = findPrivateData(rec, name, pos, &size);
    // The search checked the entry against the figures read here again.
    if (!h || !ReadAreas(rec, f) || pos > f.dataSize || size > f.dataSize - pos || f.dataCount == 0)
        return false;
    char* e = reinterpret_cast<char*>(h);
    // Only the later data entries move, since data is the last area. Example: dataSize 60 and an
    // entry at 10 of size 20 move 30 bytes from 30 to 10.
    std::memmove(e, e + size, f.dataSize - pos - size);
    rec->dataCount = static_cast<uint16_t>(f.dataCount - 1);
    rec->dataSize = f.dataSize - size;
    return true;
}

bool ComponentMemory::deletePrivateData(uint32_t cid, const char* name) {
    RegionFrame frame(this, "deletePrivateData");
    ComponentInfoStruct* rec = frame ? record(cid) : nullptr;
    // Fails for a missing record, a null name or a name not found.
    return rec && deletePrivateDataLocked(rec, name);
}

}  // namespace tevaku
