// DataMessage: typed single values, array and map elements, whole arrays
// and maps, key recognition.
#include <zulta/DataMessage.h>

#include <cinttypes>
#include <cstdarg>
#include <type_traits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <zulta/MyrTime.h>
#include <zulta/Utils.h>

namespace tevaku {

namespace {

// Reads a 4-byte word at any byte position. The memcpy avoids an unaligned load, and the word is
// taken in host byte order.
inline uint32_t Rd32(const char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Reads the 8-byte time, int and double-bit values. Bytes hands these to setEntry unconverted, in
// host order, so reading them this way returns the stored value.
inline uint64_t Rd64(const char* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// The element markers: "_-|" and "|-_" around an array element's index,
// "_-[" and "]-_" around a map element's name. Each has '-' in the middle.
inline bool MarkerAt(const char* s) {
    // Reads three bytes, so the caller must have three readable; NextMarker ensures this with p +
    // 3 <= n. Every marker shares the middle '-', so testing it first rejects most positions with
    // one compare.
    if (s[1] != '-') return false;
    // Trace: "_-[" has s[0] '_' and s[2] '[', so it is a marker. "|-|" fails both branches: s[0]
    // is not '_', and s[2] is not '_'.
    return s[0] == '_' ? s[2] == '|' || s[2] == '[' : (s[0] == '|' || s[0] == ']') && s[2] == '_';
}

// Where the first marker that starts at or after `from` in n bytes at s
// starts; n when there is none.
size_t NextMarker(const char* s, size_t n, size_t from) {
    // Every start position is tried, so markers that overlap other text are still found. In
    // "a_-|0|-_" (n 8), a search from 0 returns 1, and a search from 2 returns 5.
    for (size_t p = from; p + 3 <= n; p++)
        if (MarkerAt(s + p)) return p;
    // n also comes back when fewer than three bytes remain, e.g. for any n below 3.
    return n;
}

// An array or map name is refused when its elements' keys would hold a
// marker other than the two put around the element: one inside the name, or
// one that the name's last two characters make with the "_" that follows
// them ("a]-" would give "a]-_-|0|-_"). No other marker can form across the
// name's end: what follows the name begins with "_-", and no marker begins
// with '-' or ends in "_-".
bool GroupNameStorable(const char* name) {
    const size_t n = strlen(name);
    // A marker inside the name is refused outright: "a_-|b" as a group name would be read back as
    // an array named "a".
    if (NextMarker(name, n, 0) != n) return false;
    // Trace: for "x|-", n is 3, name[2] is '-' and name[1] is '|', so it is refused. "x-" passes
    // because name[0] is 'x'.
    return !(n >= 2 && name[n - 1] == '-' && (name[n - 2] == '|' || name[n - 2] == ']'));
}

// A map element's name is refused when it holds a marker, or a NUL (its key
// would be cut there and be another key). The markers around it make none
// with it: no marker begins with '-' or '[', nor ends in ']' or "]-". (Nor
// with an array index, a '-' and digits.)
bool ElementNameStorable(const std::string& name) {
    // memchr scans the full size rather than using strlen, because strlen would stop at the NUL
    // and miss it. NextMarker likewise scans every byte of the name.
    return !memchr(name.data(), 0, name.size()) &&
           NextMarker(name.data(), name.size(), 0) == name.size();
}

// An index needs no check, because every int64 composes as plain digits; only the group name is
// tested. A null key is refused before strlen is reached.
bool ElementStorable(const char* key, int64_t) { return key && GroupNameStorable(key); }
bool ElementStorable(const char* key, const std::string& name) {
    return key && GroupNameStorable(key) && ElementNameStorable(name);
}

// True for an index as the array key form writes it ("%lld"): digits after
// an optional '-', no leading zero, "-0" not, within int64.
bool CanonicalIndex(const char* s, size_t n) {
    // When n is 0 the && stops before s[0] is read.
    const bool negative = n && s[0] == '-';
    const char* d = s + negative;
    const size_t nd = n - negative;
    // 19 digits is the length of INT64_MAX, so 20 or more cannot fit. nd == 0 refuses both "" and
    // a lone "-".
    if (nd == 0 || nd > 19) return false;
    // A leading zero is allowed only as "0" itself. "-0" and "007" are refused because "%lld"
    // never writes them.
    if (d[0] == '0') return nd == 1 && !negative;
    for (size_t i = 0; i < nd; i++)
        if (d[i] < '0' || d[i] > '9') return false;
    // A 19-digit number is compared as text with the limit, which works because both have 19
    // digits. "9223372036854775808" passes only after a '-', as INT64_MIN.
    return nd < 19 || memcmp(d, negative ? "9223372036854775808" : "9223372036854775807", 19) <= 0;
}

// KeyStorable for a key that holds a '-'.
bool MarkedKeyStorable(const char* key, size_t n) {
    // o is the first marker. Everything before it is the group name, which therefore holds no
    // marker.
    const size_t o = NextMarker(key, n, 0);
    if (o == n) return true;
    // The first marker must be an opening one and leave room for a closing one: o + 3 <= n - 3,
    // i.e. o <= n - 6. Testing n >= 6 first keeps n - 6 from wrapping, so "_-|" alone is refused.
    if (key[o] != '_' || n < 6 || o > n - 6) return false;
    // The closing marker must occupy the last three bytes.
    const size_t c = n - 3;
    const bool isArray = key[o + 2] == '|';
    // The next marker after the opening one must be exactly that closing marker, and of the
    // matching kind, so "a_-|1]-_" is refused. Trace "t_-|5|-_": n 8, o 1, c 5; the search from 2
    // finds 5, and key[5] is '|'.
    if (NextMarker(key, n, o + 1) != c || key[c] != (isArray ? '|' : ']')) return false;
    // The index lies between the markers: for "t_-|5|-_", key + 4 with length 5 - 1 - 3 = 1, i.e.
    // "5". A map name needs no further test: it holds no marker, and inside a C string it holds no
    // NUL.
    return !isArray || CanonicalIndex(key + o + 3, c - o - 3);
}

// A key (n bytes) is stored only when every reader sees it as the writer
// meant it: a key that holds no element marker, or the key of one array or
// map element exactly as the element writers compose it: an opening marker,
// the matching closing marker at the end and no other marker (so the names
// are ones the element writers take), and for an array the index between
// them as "%lld". Any other key holding a marker would be read back, by the
// readers of whole arrays and maps or by the text forms, as another name or
// another element, so it is refused.
inline bool KeyStorable(const char* key, size_t n) {
    // A key with no '-' cannot hold a marker, so the common case costs one scan and no marker
    // search.
    for (size_t i = 0; i < n; i++)  // every marker has '-' in the middle
        if (key[i] == '-') return MarkedKeyStorable(key, n);
    return true;
}

// A null key gives 0, so the writers can take the length before their own null test without
// calling strlen on null.
inline size_t KeyLength(const char* key) { return key ? strlen(key) : 0; }

// The key of an array or map element, composed on the stack when it fits.
class ElementKey {
public:
    // 24 bytes hold the 20 characters of "-9223372036854775808" and a NUL.
    ElementKey(const char* key, int64_t i) {
        char index[24];
        utils::Int2Ascii(i, index, sizeof(index), 10);
        // Example: key "temp", index 3 gives "temp_-|3|-_".
        compose(key, "_-|", index, strlen(index), "|-_");
    }
    ElementKey(const char* key, const std::string& name) {
        // Example: key "cfg", name "host" gives "cfg_-[host]-_", size 13. name.size() is used, so
        // the name is taken at its full length.
        compose(key, "_-[", name.data(), name.size(), "]-_");
    }
    // Copying is deleted because _key may point into this object's own _short; a copy would point
    // into the original's buffer.
    ElementKey(const ElementKey&) = delete;
    ElementKey& operator=(const ElementKey&) = delete;
    // The readers pass a temporary ElementKey, which lives to the end of the full expression, so
    // this pointer outlasts the call it is passed to.
    const char* c_str() const { return _key; }
    size_t size() const { return _size; }

private:
    // Most keys fit in these 256 bytes without a heap allocation; a longer key goes to _long.
    char _short[256];
    std::string _long;
    // Points either into _short or into _long, whichever compose used.
    const char* _key;
    size_t _size;

    void compose(const char* name, const char* open, const char* id, size_t idLength,
                 const char* close) {
        // name must not be null. The element writers check this through ElementStorable, and the
        // readers test key before building an ElementKey.
        const size_t nameLength = strlen(name);
        // The 6 is the two 3-byte markers; the NUL is extra. "temp" with "3" gives 4 + 1 + 6 = 11,
        // needing 12 bytes.
        const size_t n = nameLength + idLength + 6;
        char* p = _short;
        // >= because the NUL at p[n] needs n + 1 bytes: n = 255 fits in _short, n = 256 goes to
        // _long.
        if (n >= sizeof(_short)) {
            // n + 1 bytes keep p[n] in bounds.
            _long.assign(n + 1, '\0');
            p = &_long[0];
        }
        memcpy(p, name, nameLength);
        memcpy(p + nameLength, open, 3);
        memcpy(p + nameLength + 3, id, idLength);
        memcpy(p + nameLength + 3 + idLength, close, 3);
        // The NUL lets c_str() serve as a C string, and _size gives the length without a strlen.
        p[n] = 0;
        _key = p;
        _size = n;
    }
};

// Exposes a value's 8 bytes in host order. They go to setEntry with size 8 and are read back by
// Rd64 or memcpy.
inline const char* Bytes(const uint64_t& v) { return reinterpret_cast<const char*>(&v); }
inline const char* Bytes(const int64_t& v) { return reinterpret_cast<const char*>(&v); }
inline const char* Bytes(const double& v) { return reinterpret_cast<const char*>(&v); }
// A text is stored with its NUL.
inline uint32_t TextSize(const char* s) { return static_cast<uint32_t>(strlen(s) + 1); }

// The prefix of every element key. ForEachElement, getKeyType and the content tests match it
// without regard to case.
std::string ArrayPrefix(const char* key) { return std::string(key) + "_-|"; }
std::string MapPrefix(const char* key) { return std::string(key) + "_-["; }

bool StartsWithNoCase(const char* s, uint32_t slen, const std::string& prefix) {
    // A key shorter than the prefix cannot start with it, so it fails before any compare.
    return slen >= prefix.size() && strncasecmp(s, prefix.c_str(), prefix.size()) == 0;
}

// When slen < n, s + slen - n would point before s; the length test comes first to prevent that.
bool EndsWithNoCase(const char* s, uint32_t slen, const char* end) {
    size_t n = strlen(end);
    return slen >= n && strncasecmp(s + slen - n, end, n) == 0;
}

// A null text gives 0. strtoll reads a leading number and ignores the rest: "42abc" gives 42,
// "abc" gives 0.
int64_t TextToInt64(const char* s) { return s ? strtoll(s, nullptr, 10) : 0; }
uint64_t TextToUint64(const char* s) { return s ? strtoull(s, nullptr, 10) : 0; }
double TextToDouble(const char* s) { return s ? strtod(s, nullptr) : 0.0; }

// The attribute lets GCC and Clang check each call's arguments against its format.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
    // vsnprintf returns the full length the text needs even when it truncates, which the second
    // pass relies on.
    char buf[128];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    // A negative result is a formatting error and gives an empty text.
    if (n < 0) return std::string();
    // n below 128 means the whole text and its NUL fit in buf.
    if (static_cast<size_t>(n) < sizeof(buf)) return std::string(buf, n);
    // Otherwise the text is formatted again into n + 1 bytes, with va_start repeated because the
    // first vsnprintf consumed ap. A 300-character result gets a 301-byte string.
    std::string s(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, format);
    vsnprintf(&s[0], s.size(), format, ap);
    va_end(ap);
    // Drops the extra byte that held vsnprintf's NUL.
    s.resize(n);
    return s;
}

int64_t DoubleToInt64(double d) {
    // NaN is the only value unequal to itself, and it converts to 0.
    if (!(d == d)) return 0;  // not a number
    // 9223372036854775807.0 rounds to 2^63 as a double, so anything from 2^63 up clamps. Casting
    // an out-of-range double to int64 is undefined, hence both clamps come before the cast.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    // The cast truncates toward zero: 2.9 gives 2, and -2.9 gives -2.
    return static_cast<int64_t>(d);
}

// Conversions of a stored element for the converting readers.
bool ElementAsInt(const DataMessageEntryView& e, int64_t& out) {
    // Every known kind yields a value and true. Any other kind gives false, and ReadElements then
    // leaves the element out of the map.
    switch (e.valueCid) {
    // Text is parsed by strtoll, so "12.7" gives 12.
    case CONSTCHARID: out = TextToInt64(e.value); return true;
    // Time and int share the 8-byte layout and are both read as raw bits.
    case TIMEID: out = static_cast<int64_t>(Rd64(e.value)); return true;
    case INTID: out = static_cast<int64_t>(Rd64(e.value)); return true;
    case DOUBLEID: {
        double d;
        memcpy(&d, e.value, 8);
        out = DoubleToInt64(d);
        return true;
    }
    case CHARDATAID:
    // Data and attached messages hold no number, so their size word stands in as the element's
    // value.
    case DATAMESSAGEID: out = e.sizeWord; return true;
    default: return false;
    }
}

bool ElementAsDouble(const DataMessageEntryView& e, double& out) {
    switch (e.valueCid) {
    case CONSTCHARID: out = TextToDouble(e.value); return true;
    case TIMEID: out = static_cast<double>(Rd64(e.value)); return true;
    // The bits are taken as int64 before converting, so a stored -5 gives -5.0 rather than a value
    // near 2^64.
    case INTID: out = static_cast<double>(static_cast<int64_t>(Rd64(e.value))); return true;
    case DOUBLEID: memcpy(&out, e.value, 8); return true;
    case CHARDATAID:
    case DATAMESSAGEID: out = e.sizeWord; return true;
    default: return false;
    }
}

bool ElementAsText(const DataMessageEntryView& e, std::string& out) {
    switch (e.valueCid) {
    // Copies the text up to its NUL.
    case CONSTCHARID: out = e.value; return true;
    case TIMEID: out = PrintTimeString(Rd64(e.value), true, true, true); return true;
    case INTID: out = Fmt("%lld", static_cast<long long>(Rd64(e.value))); return true;
    case DOUBLEID: {
        double d;
        memcpy(&d, e.value, 8);
        // "%f" always writes six decimals: 2.5 gives "2.500000". 1e300 gives over 300 digits,
        // which goes through Fmt's second pass.
        out = Fmt("%f", d);
        return true;
    }
    // A size word of 13 gives "BinaryData [13b]".
    case CHARDATAID: out = Fmt("BinaryData [%ub]", e.sizeWord); return true;
    case DATAMESSAGEID: out = Fmt("DataMessage [%ub]", e.sizeWord); return true;
    default: return false;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Writers

bool DataMessage::setString(const char* key, const char* value) {
    // KeyLength tolerates null, and key and value are tested before KeyStorable reads the key.
    const size_t n = KeyLength(key);
    // False when key or value is null, the key is refused, or setEntry fails. TextSize counts the
    // NUL, so getString can return the stored bytes as a C string.
    return key && value && KeyStorable(key, n) &&
           setEntry(key, n, value, TextSize(value), CONSTCHARID);
}

bool DataMessage::setTime(const char* key, uint64_t value) {
    const size_t n = KeyLength(key);
    // The value goes in as 8 raw bytes in host order, and getTime reads it back with Rd64.
    return key && KeyStorable(key, n) && setEntry(key, n, Bytes(value), 8, TIMEID);
}

bool DataMessage::setInt(const char* key, int64_t value) {
    const size_t n = KeyLength(key);
    return key && KeyStorable(key, n) && setEntry(key, n, Bytes(value), 8, INTID);
}

bool DataMessage::setDouble(const char* key, double value) {
    const size_t n = KeyLength(key);
    return key && KeyStorable(key, n) && setEntry(key, n, Bytes(value), 8, DOUBLEID);
}

// A float is stored as a DOUBLEID entry, so getDouble and getFloat read the same value.
bool DataMessage::setFloat(const char* key, double value) { return setDouble(key, value); }

bool DataMessage::setData(const char* key, const char* value, uint32_t size) {
    const size_t n = KeyLength(key);
    // A null value is accepted only with size 0, giving an empty data entry; otherwise setEntry
    // takes size bytes from value.
    return key && (value || !size) && KeyStorable(key, n) &&
           setEntry(key, n, value, size, CHARDATAID);
}

bool DataMessage::setAttachedMessage(const char* key, DataMessage* msg) {
    const size_t n = KeyLength(key);
    // The nested message is stored as data->size bytes starting at its header, so
    // getAttachedMessageCopy can rebuild it from the value alone. An invalid message is refused
    // before its header is read.
    return key && msg && msg->isValid() && KeyStorable(key, n) &&
           setEntry(key, n, reinterpret_cast<const char*>(msg->data), msg->data->size,
                    DATAMESSAGEID);
}

// ---------------------------------------------------------------------------
// Readers

const char* DataMessage::getString(const char* key) {
    // The shorter overloads drop the size or the flag.
    uint32_t size;
    bool ok;
    return getString(key, size, ok);
}

const char* DataMessage::getString(const char* key, uint32_t& size) {
    bool ok;
    return getString(key, size, ok);
}

const char* DataMessage::getString(const char* key, bool& success) {
    uint32_t size;
    return getString(key, size, success);
}

const char* DataMessage::getString(const char* key, uint32_t& size, bool& success) {
    char* e = findEntry(key);
    // A missing key or an entry of another kind gives size 0, flag false and null.
    if (!e || Rd32(e + 4) != CONSTCHARID) {
        size = 0;
        success = false;
        return nullptr;
    }
    // The size word exceeds the value length by the 8 bytes before the value, as getData also
    // assumes, and the text's value includes its NUL. So "abc", stored as 4 bytes, gives a word of
    // 12 and a size of 3.
    size = Rd32(e) - 9;
    success = true;
    // Points into the message's own bytes; nothing is copied.
    return e + 8;
}

uint64_t DataMessage::getTime(const char* key) {
    bool ok;
    return getTime(key, ok);
}

uint64_t DataMessage::getTime(const char* key, bool& success) {
    char* e = findEntry(key);
    // On a miss the result is 0, so a stored 0 and a miss differ only in the flag.
    success = e && Rd32(e + 4) == TIMEID;
    return success ? Rd64(e + 8) : 0;
}

int64_t DataMessage::getInt(const char* key) {
    bool ok;
    return getInt(key, ok);
}

bool DataMessage::getInt(const char* key, int64_t& value) {
    bool ok;
    // The bool result is the flag; value becomes 0 on a miss.
    value = getInt(key, ok);
    return ok;
}

int64_t DataMessage::getInt(const char* key, bool& success) {
    char* e = findEntry(key);
    success = e && Rd32(e + 4) == INTID;
    return success ? static_cast<int64_t>(Rd64(e + 8)) : 0;
}

double DataMessage::getDouble(const char* key) {
    bool ok;
    return getDouble(key, ok);
}

bool DataMessage::getDouble(const char* key, double& value) {
    bool ok;
    value = getDouble(key, ok);
    return ok;
}

double DataMessage::getDouble(const char* key, bool& success) {
    char* e = findEntry(key);
    success = e && Rd32(e + 4) == DOUBLEID;
    double d = 0;
    // memcpy keeps the stored bit pattern, including NaN and signed zero.
    if (success) memcpy(&d, e + 8, 8);
    return d;
}

double DataMessage::getFloat(const char* key) { return getDouble(key); }
bool DataMessage::getFloat(const char* key, double& value) { return getDouble(key, value); }
double DataMessage::getFloat(const char* key, bool& success) { return getDouble(key, success); }

const char* DataMessage::getData(const char* key, uint32_t& size) {
    bool ok;
    return getData(key, size, ok);
}

const char* DataMessage::getData(const char* key, uint32_t& size, bool& success) {
    char* e = findEntry(key);
    success = e && Rd32(e + 4) == CHARDATAID;
    // On failure, size is left as the caller had it.
    if (!success) return nullptr;
    // The value length, after the 8 bytes before it.
    size = Rd32(e) - 8;
    return e + 8;
}

char* DataMessage::getDataCopy(const char* key, uint32_t& size) {
    bool ok;
    return getDataCopy(key, size, ok);
}

char* DataMessage::getDataCopy(const char* key, uint32_t& size, bool& success) {
    uint32_t n = 0;
    const char* p = getData(key, n, success);
    if (!p) return nullptr;
    // At least one byte is allocated, so empty data still returns a non-null pointer, distinct
    // from the null of a miss. The caller frees it with delete[].
    char* out = new char[n ? n : 1];
    memcpy(out, p, n);
    size = n;
    return out;
}

DataMessage* DataMessage::getAttachedMessageCopy(const char* key) {
    bool ok;
    return getAttachedMessageCopy(key, ok);
}

DataMessage* DataMessage::getAttachedMessageCopy(const char* key, bool& success) {
    char* e = findEntry(key);
    success = e && Rd32(e + 4) == DATAMESSAGEID;
    if (!success) return nullptr;
    // The nested bytes are bounded by their value field.
    return new DataMessage(RawTag(), e + 8, true, Rd32(e) - 8, 10000);
}

// ---------------------------------------------------------------------------
// Tests and descriptions

bool DataMessage::hasKey(const char* key) { return findKey(key) != nullptr; }
// Only an entry under exactly this key counts. Array and map elements have markers appended to the
// key, so they never make it true.
bool DataMessage::isSingleValue(const char* key) { return hasKey(key); }
// getContentType gives 0 on a miss, and these tests compare the stored kind with one id each.
bool DataMessage::hasString(const char* key) { return getContentType(key) == CONSTCHARID; }
bool DataMessage::hasTime(const char* key) { return getContentType(key) == TIMEID; }
bool DataMessage::hasInteger(const char* key) { return getContentType(key) == INTID; }
bool DataMessage::hasFloat(const char* key) { return getContentType(key) == DOUBLEID; }
bool DataMessage::hasData(const char* key) { return getContentType(key) == CHARDATAID; }
bool DataMessage::hasMessage(const char* key) { return getContentType(key) == DATAMESSAGEID; }

uint32_t DataMessage::getContentType(const char* key) {
    char* e = findEntry(key);
    return e ? Rd32(e + 4) : 0;
}

// Returns the raw word, which is 8 more than the value length: 5 bytes of data give 13.
uint32_t DataMessage::getContentSize(const char* key) {
    char* e = findEntry(key);
    return e ? Rd32(e) : 0;
}

DataMessage::KeyType DataMessage::getKeyType(const char* key) {
    // An invalid message or a null key is NONE before any scan.
    if (!isValid() || !key) return NONE;
    std::string ap = ArrayPrefix(key), mp = MapPrefix(key);
    uint32_t off = 0;
    DataMessageEntryView e;
    // Entries are visited in stored order, and the first match decides. With key "pos", an entry
    // "POS_-|2|-_" gives ARRAY.
    while (nextEntry(off, e)) {
        if (strcasecmp(e.key, key) == 0) return SINGLE;
        // An element needs both the opening prefix and the closing marker at the end.
        if (StartsWithNoCase(e.key, e.keyLength, ap) && EndsWithNoCase(e.key, e.keyLength, "|-_"))
            return ARRAY;
        if (StartsWithNoCase(e.key, e.keyLength, mp) && EndsWithNoCase(e.key, e.keyLength, "]-_"))
            return MAP;
    }
    return NONE;
}

bool DataMessage::isArrayContent(const char* key) {
    // Unlike getKeyType, this test does not stop at a single value under the same name.
    if (!isValid() || !key) return false;
    std::string ap = ArrayPrefix(key);
    uint32_t off = 0;
    DataMessageEntryView e;
    while (nextEntry(off, e))
        if (StartsWithNoCase(e.key, e.keyLength, ap) && EndsWithNoCase(e.key, e.keyLength, "|-_"))
            return true;
    return false;
}

bool DataMessage::isMapContent(const char* key) {
    if (!isValid() || !key) return false;
    std::string mp = MapPrefix(key);
    uint32_t off = 0;
    DataMessageEntryView e;
    while (nextEntry(off, e))
        if (StartsWithNoCase(e.key, e.keyLength, mp) && EndsWithNoCase(e.key, e.keyLength, "]-_"))
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Converting readers

bool DataMessage::getAsBool(const char* key) {
    char* e = findEntry(key);
    if (!e) return false;
    const char* v = e + 8;
    switch (Rd32(e + 4)) {
    case CONSTCHARID:
        // "YES", "True" and "1" are true; "0", "no", "" and "1.0" are false.
        return strcasecmp(v, "yes") == 0 || strcasecmp(v, "true") == 0 || strcmp(v, "1") == 0;
    case TIMEID:
    case INTID:
        // Any nonzero bits count as true.
        return Rd64(v) != 0;
    case DOUBLEID: {
        double d;
        memcpy(&d, v, 8);
        // The value is truncated first, so 0.5 is false and -1.2 is true.
        return DoubleToInt64(d) != 0;
    }
    case CHARDATAID:
    case DATAMESSAGEID:
        // Presence alone counts, even when the data is empty.
        return true;
    default:
        return false;
    }
}

std::string DataMessage::getAsString(const char* key) {
    // A null key gives an empty text without a lookup.
    if (!key) return std::string();
    // The block from findKey is read here as: key text at offset 8, its NUL, then the size word,
    // the kind and the value.
    char* block = findKey(key);
    if (block) {
        DataMessageEntryView e;
        // L is the key length, so the fields follow the key's NUL: size word at 9 + L, kind at 13
        // + L, value at 17 + L. For key "ab", these are 11, 15 and 19.
        uint32_t L = static_cast<uint32_t>(strlen(block + 8));
        e.sizeWord = Rd32(block + 9 + L);
        e.valueCid = Rd32(block + 13 + L);
        e.value = block + 17 + L;
        std::string out;
        if (ElementAsText(e, out)) return out;
        // The kinds ElementAsText does not convert: the three info kinds print their 8-byte value
        // as "(N)", and anything else gives "".
        switch (e.valueCid) {
        case CONSTCHARINFOID:
        case CHARDATAINFOID:
        case DATAMESSAGEINFOID:
            return Fmt("(%lld)", static_cast<long long>(Rd64(e.value)));
        default:
            return std::string();
        }
    }
    // With no entry under the key, it is read as a header field name, without regard to case. An
    // entry with the same name, e.g. "time", wins because it is looked up first.
    if (!isValid()) return std::string();
    const DataMessageHeader* h = data;
    struct U32 { const char* name; uint32_t value; };
    const U32 u32[] = {{"size", h->size},        {"origin", h->origin},
                       {"destination", h->destination},
                       {"priority", h->priority}, {"policy", h->policy},
                       {"from", h->from},        {"to", h->to},
                       {"tag", h->tag},          {"status", h->status},
                       {"userSize", h->userSize}, {"userCount", h->userCount}};
    for (const U32& f : u32)
        if (strcasecmp(key, f.name) == 0) return Fmt("%u", f.value);
    struct U64 { const char* name; uint64_t value; };
    const U64 u64[] = {{"cid", h->cid},           {"memid", h->memid},
                       {"time", h->time},         {"sendtime", h->sendtime},
                       {"recvtime", h->recvtime}, {"ttl", h->ttl},
                       {"reference", h->reference}, {"serial", h->serial}};
    for (const U64& f : u64)
        if (strcasecmp(key, f.name) == 0)
            return Fmt("%llu", static_cast<unsigned long long>(f.value));
    const U64 times[] = {{"timetext", h->time},
                         {"sendtimetext", h->sendtime},
                         {"recvtimetext", h->recvtime}};
    for (const U64& f : times)
        if (strcasecmp(key, f.name) == 0)
            return f.value ? PrintTimeString(f.value, true, true, true) : std::string();
    if (strcasecmp(key, "eol") == 0)
        return h->ttl ? Fmt("%llu", static_cast<unsigned long long>(h->time + h->ttl))
                      : std::string("0");
    if (strcasecmp(key, "eoltext") == 0)
        return h->ttl ? PrintTimeString(h->time + h->ttl, true, true, true) : std::string();
    if (strcasecmp(key, "type") == 0) return h->type.toString();
    if (strcasecmp(key, "contextchange") == 0)
        return h->contextchange.isValid() ? h->contextchange.toString() : std::string();
    // An unknown name gives "".
    return std::string();
}

// A time entry converts numerically (its text form would begin with the day
// of the month); every other kind is read back from its text form.
int64_t DataMessage::getAsInt(const char* key) {
    bool isTime;
    uint64_t t = getTime(key, isTime);
    if (isTime) return static_cast<int64_t>(t);
    // Other kinds go through their text: a double 3.7 gives "3.700000" and so 3; data gives
    // "BinaryData [13b]" and so 0.
    return TextToInt64(getAsString(key).c_str());
}

uint64_t DataMessage::getAsTime(const char* key) {
    bool isTime;
    uint64_t t = getTime(key, isTime);
    if (isTime) return t;
    // strtoull negates negative text in unsigned arithmetic, so a stored int -5 gives 2^64 - 5.
    return TextToUint64(getAsString(key).c_str());
}

double DataMessage::getAsFloat(const char* key) {
    bool isTime;
    uint64_t t = getTime(key, isTime);
    if (isTime) return static_cast<double>(t);
    // An int 7 gives "7" and so 7.0; the text "1e3" gives 1000.0.
    return TextToDouble(getAsString(key).c_str());
}

// ---------------------------------------------------------------------------
// Array and map elements: the readers forward to the plain-key form on the
// element's key; the writers check the names once and store under that key
// (which then holds no marker but its own two, so it needs no further look).

#define DM_ELEMENT_FORMS(IndexType)                                                              \
    uint32_t DataMessage::getContentType(IndexType i, const char* key) {                         \
        return key ? getContentType(ElementKey(key, i).c_str()) : 0;                             \
    }                                                                                            \
    uint32_t DataMessage::getContentSize(IndexType i, const char* key) {                         \
        return key ? getContentSize(ElementKey(key, i).c_str()) : 0;                             \
    }                                                                                            \
    uint64_t DataMessage::getTime(IndexType i, const char* key) {                                \
        return key ? getTime(ElementKey(key, i).c_str()) : 0;                                    \
    }                                                                                            \
    std::string DataMessage::getAsString(IndexType i, const char* key) {                         \
        return key ? getAsString(ElementKey(key, i).c_str()) : std::string();                    \
    }                                                                                            \
    int64_t DataMessage::getAsInt(IndexType i, const char* key) {                                \
        return key ? getAsInt(ElementKey(key, i).c_str()) : 0;                                   \
    }                                                                                            \
    uint64_t DataMessage::getAsTime(IndexType i, const char* key) {                              \
        return key ? getAsTime(ElementKey(key, i).c_str()) : 0;                                  \
    }                                                                                            \
    double DataMessage::getAsFloat(IndexType i, const char* key) {                               \
        return key ? getAsFloat(ElementKey(key, i).c_str()) : 0;                                 \
    }                                                                                            \
    const char* DataMessage::getString(IndexType i, const char* key) {                           \
        return key ? getString(ElementKey(key, i).c_str()) : nullptr;                            \
    }                                                                                            \
    const char* DataMessage::getString(IndexType i, const char* key, uint32_t& size) {           \
        if (!key) {                                                                              \
            size = 0;                                                                            \
            return nullptr;                                                                      \
        }                                                                                        \
        return getString(ElementKey(key, i).c_str(), size);                                      \
    }                                                                                            \
    int64_t DataMessage::getInt(IndexType i, const char* key) {                                  \
        return key ? getInt(ElementKey(key, i).c_str()) : 0;                                     \
    }                                                                                            \
    bool DataMessage::getInt(IndexType i, const char* key, int64_t& value) {                     \
        if (!key) {                                                                              \
            value = 0;                                                                           \
            return false;                                                                        \
        }                                                                                        \
        return getInt(ElementKey(key, i).c_str(), value);                                        \
    }                                                                                            \
    int64_t DataMessage::getInt(IndexType i, const char* key, bool& success) {                   \
        if (!key) {                                                                              \
            success = false;                                                                     \
            return 0;                                                                            \
        }                                                                                        \
        return getInt(ElementKey(key, i).c_str(), success);                                      \
    }                                                                                            \
    double DataMessage::getDouble(IndexType i, const char* key) {                                \
        return key ? getDouble(ElementKey(key, i).c_str()) : 0;                                  \
    }                                                                                            \
    bool DataMessage::getDouble(IndexType i, const char* key, double& value) {                   \
        if (!key) {                                                                              \
            value = 0;                                                                           \
            return false;                                                                        \
        }                                                                                        \
        return getDouble(ElementKey(key, i).c_str(), value);                                     \
    }                                                                                            \
    double DataMessage::getDouble(IndexType i, const char* key, bool& success) {                 \
        if (!key) {                                                                              \
            success = false;                                                                     \
            return 0;                                                                            \
        }                                                                                        \
        return getDouble(ElementKey(key, i).c_str(), success);                                   \
    }                                                                                            \
    double DataMessage::getFloat(IndexType i, const char* key) { return getDouble(i, key); }     \
    bool DataMessage::getFloat(IndexType i, const char* key, double& value) {                    \
        return getDouble(i, key, value);                                                         \
    }                                                                                            \
    double DataMessage::getFloat(IndexType i, const char* key, bool& success) {                  \
        return getDouble(i, key, success);                                                       \
    }                                                                                            \
    const char* DataMessage::getData(IndexType i, const char* key, uint32_t& size) {             \
        return key ? getData(ElementKey(key, i).c_str(), size) : nullptr;                        \
    }                                                                                            \
    char* DataMessage::getDataCopy(IndexType i, const char* key, uint32_t& size) {               \
        return key ? getDataCopy(ElementKey(key, i).c_str(), size) : nullptr;                    \
    }                                                                                            \
    DataMessage* DataMessage::getAttachedMessageCopy(IndexType i, const char* key) {             \
        return key ? getAttachedMessageCopy(ElementKey(key, i).c_str()) : nullptr;               \
    }                                                                                            \
    bool DataMessage::setTime(IndexType i, const char* key, uint64_t value) {                    \
        if (!ElementStorable(key, i)) return false;                                              \
        const ElementKey k(key, i);                                                              \
        return setEntry(k.c_str(), k.size(), Bytes(value), 8, TIMEID);                           \
    }                                                                                            \
    bool DataMessage::setString(IndexType i, const char* key, const char* value) {               \
        if (!value || !ElementStorable(key, i)) return false;                                    \
        const ElementKey k(key, i);                                                              \
        return setEntry(k.c_str(), k.size(), value, TextSize(value), CONSTCHARID);               \
    }                                                                                            \
    bool DataMessage::setInt(IndexType i, const char* key, int64_t value) {                      \
        if (!ElementStorable(key, i)) return false;                                              \
        const ElementKey k(key, i);                                                              \
        return setEntry(k.c_str(), k.size(), Bytes(value), 8, INTID);                            \
    }                                                                                            \
    bool DataMessage::setDouble(IndexType i, const char* key, double value) {                    \
        if (!ElementStorable(key, i)) return false;                                              \
        const ElementKey k(key, i);                                                              \
        return setEntry(k.c_str(), k.size(), Bytes(value), 8, DOUBLEID);                         \
    }                                                                                            \
    bool DataMessage::setFloat(IndexType i, const char* key, double value) {                     \
        return setDouble(i, key, value);                                                         \
    }                                                                                            \
    bool DataMessage::setData(IndexType i, const char* key, const char* value, uint32_t size) {  \
        if ((!value && size) || !ElementStorable(key, i)) return false;                          \
        const ElementKey k(key, i);                                                              \
        return setEntry(k.c_str(), k.size(), value, size, CHARDATAID);                           \
    }                                                                                            \
    bool DataMessage::setAttachedMessage(IndexType i, const char* key, DataMessage* msg) {       \
        if (!msg || !msg->isValid() || !ElementStorable(key, i)) return false;                   \
        const ElementKey k(key, i);                                                              \
        return setEntry(k.c_str(), k.size(), reinterpret_cast<const char*>(msg->data),           \
                        msg->data->size, DATAMESSAGEID);                                         \
    }

// The forms are generated once for an int64_t index and once for a map name. Each reader builds
// its ElementKey as a temporary for the plain-key call, and with a null key returns zero, null or
// empty without composing. Each writer checks the names with ElementStorable, then calls setEntry
// directly.
DM_ELEMENT_FORMS(int64_t)
DM_ELEMENT_FORMS(const std::string&)

#undef DM_ELEMENT_FORMS

// ---------------------------------------------------------------------------
// Whole arrays and maps

namespace {

// Walks the elements of an array (isMap false) or map of `key` and hands
// each live element with its index or name to `f`.
template <typename F>
void ForEachElement(const DataMessage& m, const char* key, bool isMap, F f) {
    // With an invalid message or a null key, f is never called, so every caller returns an empty
    // result.
    if (!m.isValid() || !key) return;
    std::string prefix = isMap ? MapPrefix(key) : ArrayPrefix(key);
    uint32_t plen = static_cast<uint32_t>(prefix.size());
    uint32_t off = 0;
    DataMessageEntryView e;
    while (m.nextEntry(off, e)) {
        // The prefix is compared without regard to case, and all other entries are skipped.
        if (!StartsWithNoCase(e.key, e.keyLength, prefix)) continue;
        if (isMap) {
            // The prefix test guarantees keyLength >= plen, so the subtraction cannot wrap. Fewer
            // than 3 bytes past the prefix cannot hold the closing marker.
            if (e.keyLength - plen < 3) continue;
            // Trace: "cfg_-[host]-_" has plen 6 and keyLength 13, so the name has 13 - 6 - 3 = 4
            // bytes, "host".
            f(e, int64_t(0), std::string(e.key + plen, e.keyLength - plen - 3));
        } else {
            // strtoll stops at the '|' of the closing marker: "pos_-|12|-_" gives 12.
            f(e, static_cast<int64_t>(strtoll(e.key + plen, nullptr, 10)), std::string());
        }
    }
}

// Picks the map key from the index or the name, according to K.
template <typename K> K ElementId(int64_t i, const std::string& name);
template <> int64_t ElementId<int64_t>(int64_t i, const std::string&) { return i; }
template <> std::string ElementId<std::string>(int64_t, const std::string& name) { return name; }

template <typename K, typename V, typename Get>
std::map<K, V> ReadElements(const DataMessage& m, const char* key, Get get) {
    std::map<K, V> out;
    // A string key type means a map; any other means an array.
    const bool isMap = std::is_same<K, std::string>::value;
    ForEachElement(m, key, isMap,
                   [&](const DataMessageEntryView& e, int64_t i, const std::string& name) {
                       V v;
                       // An element that get refuses is left out. When two entries give the same
                       // index or name (keys differing only in case), the later one overwrites.
                       if (get(e, v)) out[ElementId<K>(i, name)] = v;
                   });
    return out;
}

// These accept only their exact kind; the ElementAs forms convert instead.
bool GetTimeValue(const DataMessageEntryView& e, uint64_t& v) {
    if (e.valueCid != TIMEID) return false;
    v = Rd64(e.value);
    return true;
}

bool GetStringValue(const DataMessageEntryView& e, std::string& v) {
    if (e.valueCid != CONSTCHARID) return false;
    v = e.value;
    return true;
}

bool GetIntValue(const DataMessageEntryView& e, int64_t& v) {
    if (e.valueCid != INTID) return false;
    v = static_cast<int64_t>(Rd64(e.value));
    return true;
}

bool GetDoubleValue(const DataMessageEntryView& e, double& v) {
    if (e.valueCid != DOUBLEID) return false;
    memcpy(&v, e.value, 8);
    return true;
}

uint32_t CountStrings(const DataMessage& m, const char* key, bool isMap) {
    uint32_t n = 0;
    // Only text elements are counted: an array of three ints gives 0. Each entry counts, so two
    // keys differing only in case count twice.
    ForEachElement(m, key, isMap, [&](const DataMessageEntryView& e, int64_t, const std::string&) {
        if (e.valueCid == CONSTCHARID) n++;
    });
    return n;
}

} // namespace

// Each plain reader keeps only elements of its own kind.
std::map<int64_t, uint64_t> DataMessage::getTimeArray(const char* key) {
    return ReadElements<int64_t, uint64_t>(*this, key, GetTimeValue);
}
std::map<int64_t, std::string> DataMessage::getStringArray(const char* key) {
    return ReadElements<int64_t, std::string>(*this, key, GetStringValue);
}
std::map<int64_t, int64_t> DataMessage::getIntArray(const char* key) {
    return ReadElements<int64_t, int64_t>(*this, key, GetIntValue);
}
std::map<int64_t, double> DataMessage::getDoubleArray(const char* key) {
    return ReadElements<int64_t, double>(*this, key, GetDoubleValue);
}
std::map<int64_t, double> DataMessage::getFloatArray(const char* key) {
    return getDoubleArray(key);
}
// The As forms convert every kind that ElementAsInt, ElementAsDouble or ElementAsText knows.
std::map<int64_t, int64_t> DataMessage::getAsIntArray(const char* key) {
    return ReadElements<int64_t, int64_t>(*this, key, ElementAsInt);
}
std::map<int64_t, double> DataMessage::getAsFloatArray(const char* key) {
    return ReadElements<int64_t, double>(*this, key, ElementAsDouble);
}
std::map<int64_t, std::string> DataMessage::getAsStringArray(const char* key) {
    return ReadElements<int64_t, std::string>(*this, key, ElementAsText);
}

std::map<std::string, uint64_t> DataMessage::getTimeMap(const char* key) {
    return ReadElements<std::string, uint64_t>(*this, key, GetTimeValue);
}
std::map<std::string, std::string> DataMessage::getStringMap(const char* key) {
    return ReadElements<std::string, std::string>(*this, key, GetStringValue);
}
std::map<std::string, int64_t> DataMessage::getIntMap(const char* key) {
    return ReadElements<std::string, int64_t>(*this, key, GetIntValue);
}
std::map<std::string, double> DataMessage::getDoubleMap(const char* key) {
    return ReadElements<std::string, double>(*this, key, GetDoubleValue);
}
std::map<std::string, double> DataMessage::getFloatMap(const char* key) {
    return getDoubleMap(key);
}
std::map<std::string, int64_t> DataMessage::getAsIntMap(const char* key) {
    return ReadElements<std::string, int64_t>(*this, key, ElementAsInt);
}
std::map<std::string, double> DataMessage::getAsFloatMap(const char* key) {
    return ReadElements<std::string, double>(*this, key, ElementAsDouble);
}
std::map<std::string, std::string> DataMessage::getAsStringMap(const char* key) {
    return ReadElements<std::string, std::string>(*this, key, ElementAsText);
}

std::map<int64_t, DataMessage*> DataMessage::getAttachedMessageArray(const char* key) {
    std::map<int64_t, DataMessage*> out;
    ForEachElement(*this, key, false,
                   [&](const DataMessageEntryView& e, int64_t i, const std::string&) {
                       if (e.valueCid != DATAMESSAGEID) return;
                       // Each message element is copied into a new DataMessage, and the caller
                       // deletes every value in the map.
                       DataMessage* m = new DataMessage(RawTag(), e.value, true, e.valueLength, 10000);
                       auto it = out.find(i);
                       // When an index repeats, the earlier copy is deleted so it does not leak,
                       // and the later entry wins, as in ReadElements.
                       if (it != out.end()) {
                           delete it->second;
                           it->second = m;
                       } else {
                           out[i] = m;
                       }
                   });
    return out;
}

std::map<std::string, DataMessage*> DataMessage::getAttachedMessageMap(const char* key) {
    std::map<std::string, DataMessage*> out;
    ForEachElement(*this, key, true,
                   [&](const DataMessageEntryView& e, int64_t, const std::string& name) {
                       if (e.valueCid != DATAMESSAGEID) return;
                       // Same copying and ownership as the array form, keyed by element name.
                       DataMessage* m = new DataMessage(RawTag(), e.value, true, e.valueLength, 10000);
                       auto it = out.find(name);
                       if (it != out.end()) {
                           delete it->second;
                           it->second = m;
                       } else {
                           out[name] = m;
                       }
                   });
    return out;
}

// Counts text elements only, through CountStrings; the Count forms are the same call.
uint32_t DataMessage::getArraySize(const char* key) { return CountStrings(*this, key, false); }
uint32_t DataMessage::getArrayCount(const char* key) { return getArraySize(key); }
uint32_t DataMessage::getMapSize(const char* key) { return CountStrings(*this, key, true); }
uint32_t DataMessage::getMapCount(const char* key) { return getMapSize(key); }

namespace {

// The names of a whole array or map are checked before any element is
// written, so that a refused name leaves the message unchanged.
template <typename V>
bool NamesStorable(const char* key, const std::map<int64_t, V>&) {
    // Indices are integers and always compose as plain digits, so only the group name needs a
    // check.
    return GroupNameStorable(key);
}

template <typename V>
bool NamesStorable(const char* key, const std::map<std::string, V>& values) {
    // Every name is checked before anything is written.
    if (!GroupNameStorable(key)) return false;
    for (const auto& kv : values)
        if (!ElementNameStorable(kv.first)) return false;
    return true;
}

} // namespace

// The names checked once, each element is stored under its composed key k
// as the element writers store it.
#define DM_WHOLE_WRITER(Name, K, V, Write)                                                       \
    bool DataMessage::Name(const char* key, const std::map<K, V>& values) {                      \
        if (values.empty()) return true;                                                         \
        if (!key || !NamesStorable(key, values)) return false;                                   \
        for (const auto& kv : values) {                                                          \
            const ElementKey k(key, kv.first);                                                   \
            if (!(Write)) return false;                                                          \
        }                                                                                        \
        return true;                                                                             \
    }

// Uses k and kv from the loop in DM_WHOLE_WRITER.
#define DM_STORE(Value, Size, Cid) setEntry(k.c_str(), k.size(), Value, Size, Cid)
// TextSize uses strlen, so a std::string with an embedded NUL is stored only up to it: "a\0b" is
// stored as "a".
#define DM_STORE_TEXT DM_STORE(kv.second.c_str(), TextSize(kv.second.c_str()), CONSTCHARID)
// A null or invalid message gives false, which ends the loop.
#define DM_STORE_MESSAGE                                                                         \
    kv.second && kv.second->isValid() &&                                                         \
        DM_STORE(reinterpret_cast<const char*>(kv.second->data), kv.second->data->size,          \
                 DATAMESSAGEID)

// An empty map returns true without looking at the key. Refused names leave the message unchanged,
// but a setEntry failure midway returns false with the earlier elements already stored. The float
// writers store DOUBLEID, like the double ones.
DM_WHOLE_WRITER(setTimeArray, int64_t, uint64_t, DM_STORE(Bytes(kv.second), 8, TIMEID))
DM_WHOLE_WRITER(setStringArray, int64_t, std::string, DM_STORE_TEXT)
DM_WHOLE_WRITER(setIntArray, int64_t, int64_t, DM_STORE(Bytes(kv.second), 8, INTID))
DM_WHOLE_WRITER(setDoubleArray, int64_t, double, DM_STORE(Bytes(kv.second), 8, DOUBLEID))
DM_WHOLE_WRITER(setFloatArray, int64_t, double, DM_STORE(Bytes(kv.second), 8, DOUBLEID))
DM_WHOLE_WRITER(setAttachedMessageArray, int64_t, DataMessage*, DM_STORE_MESSAGE)
DM_WHOLE_WRITER(setTimeMap, std::string, uint64_t, DM_STORE(Bytes(kv.second), 8, TIMEID))
DM_WHOLE_WRITER(setStringMap, std::string, std::string, DM_STORE_TEXT)
DM_WHOLE_WRITER(setIntMap, std::string, int64_t, DM_STORE(Bytes(kv.second), 8, INTID))
DM_WHOLE_WRITER(setDoubleMap, std::string, double, DM_STORE(Bytes(kv.second), 8, DOUBLEID))
DM_WHOLE_WRITER(setFloatMap, std::string, double, DM_STORE(Bytes(kv.second), 8, DOUBLEID))
DM_WHOLE_WRITER(setAttachedMessageMap, std::string, DataMessage*, DM_STORE_MESSAGE)

#undef DM_STORE_MESSAGE
#undef DM_STORE_TEXT
#undef DM_STORE
#undef DM_WHOLE_WRITER

} // namespace tevaku
