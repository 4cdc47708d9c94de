// Text forms of a data message: the header as JSON or XML, the entry
// listing, the CSV row and header, and the whole message as JSON or XML.
//
// Every form only reads the buffer. Header fields are copied into an aligned
// local header first (attached messages lie at any byte offset inside their
// outer buffer); entry values are read in place with memcpy. The entry walk
// stays inside the header's size and inside every block, so a damaged buffer
// ends the walk instead of being read past.
#include <zulta/DataMessage.h>

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <memory>
#include <set>
#include <vector>

#include <zulta/Base64.h>
#include <zulta/MyrTime.h>
#include <zulta/Utils.h>

#include "DataMessageCSV.h"

namespace tevaku {

namespace {

typedef std::map<uint16_t, std::string> LevelNames;
typedef std::map<uint32_t, std::string> CompNames;

// Attached messages nested deeper than this are shown as empty messages, so
// that a hostile buffer cannot exhaust the stack.
const int kMaxNesting = 64;

// A value of type T stored at p, which need not be aligned.
template <typename T>
T rd(const char* p) {
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void appendf(std::string& out, const char* format, ...) {
    char buf[512];
    va_list args;
    va_list again;
    va_start(args, format);
    va_copy(again, args);
    int n = vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    if (n > 0) {
        if ((size_t)n < sizeof(buf)) {
            out.append(buf, (size_t)n);
        } else {
            size_t old = out.size();
            out.resize(old + (size_t)n + 1);
            vsnprintf(&out[old], (size_t)n + 1, format, again);
            out.resize(old + (size_t)n);
        }
    }
    va_end(again);
}

std::string timeText(uint64_t t) {
    return t ? PrintTimeString(t, true, true, true) : std::string();
}

std::string eolText(const DataMessageHeader& h) {
    return h.ttl ? PrintTimeString(h.time + h.ttl, true, true, true) : std::string();
}

std::string componentText(uint32_t id, const CompNames* names) {
    if (names) {
        CompNames::const_iterator it = names->find(id);
        if (it != names->end() && !it->second.empty()) return it->second;
    }
    if (id) return utils::StringFormat("Component %u", id);
    return std::string();
}

// Copies the header of a buffer into an aligned local header; false when the
// buffer is null or not a current-format message.
bool readHeader(const char* buf, DataMessageHeader& h) {
    if (!buf) return false;
    if (rd<uint32_t>(buf + 4) != DATAMESSAGEID || rd<uint32_t>(buf) < sizeof(DataMessageHeader))
        return false;
    memcpy(&h, buf, sizeof(h));
    return true;
}

// Room reserved for an entry text: the user data size plus 64 characters per
// entry, bounded by the buffer's own size so that counts from a damaged
// header cannot ask for absurd amounts of memory.
size_t reserveFor(const DataMessageHeader& h) {
    uint64_t want = (uint64_t)h.userSize + 64ull * h.userCount;
    uint64_t bound = 4ull * h.size + 1024;
    return (size_t)(want < bound ? want : bound);
}

// A live entry: key, then the value's size word, value cid and bytes.
struct EntryRef {
    const char* key;
    const char* entryPtr;  // the size word
    uint32_t cid;
    const char* value;
    uint32_t vlen;         // size word - 8
};

EntryRef entryAt(const char* key, const char* entryPtr) {
    EntryRef e;
    e.key = key;
    e.entryPtr = entryPtr;
    e.cid = rd<uint32_t>(entryPtr + 4);
    e.value = entryPtr + 8;
    e.vlen = rd<uint32_t>(entryPtr) - 8;
    return e;
}

// Calls f(EntryRef) for every live entry in buffer order.
template <class F>
void walkEntries(const char* buf, uint32_t size, F f) {
    uint64_t pos = sizeof(DataMessageHeader);
    while (pos + 8 <= size) {
        const char* block = buf + pos;
        uint32_t blockSize = rd<uint32_t>(block);
        if (blockSize < 8 || blockSize > size - pos) break;
        if (rd<uint32_t>(block + 4) == CONSTCHARID) {
            const char* key = block + 8;
            uint32_t room = blockSize - 8;
            const char* nul = (const char*)memchr(key, 0, room);
            if (nul) {
                uint64_t keyLen = (uint64_t)(nul - key);
                if (keyLen + 1 + 8 <= room) {
                    const char* sizeWord = nul + 1;
                    uint32_t sw = rd<uint32_t>(sizeWord);
                    if (sw >= 8 && keyLen + 1 + sw <= room) f(entryAt(key, sizeWord));
                }
            }
        }
        pos += blockSize;
    }
}

struct ArrayElem {
    int64_t index;
    const char* entryPtr;
    uint32_t cid;
};

struct MapElem {
    std::string index;
    const char* entryPtr;
    uint32_t cid;
    MapElem() : entryPtr(nullptr), cid(0) {}
};

typedef std::map<std::string, std::vector<ArrayElem>> ArrayGroups;
typedef std::map<std::string, std::vector<MapElem>> MapGroups;

enum KeyForm { FORM_SINGLE, FORM_ARRAY, FORM_MAP };

// Finds the element markers of a key. A key whose closing marker does not
// follow its opening marker is not an element of that form.
bool splitElementKey(const char* key, const char* open, const char* close, std::string& name,
                     std::string& inner) {
    const char* o = strstr(key, open);
    if (!o) return false;
    const char* c = strstr(key, close);
    if (!c || c < o + 3) return false;
    name.assign(key, (size_t)(o - key));
    inner.assign(o + 3, (size_t)(c - (o + 3)));
    return true;
}

KeyForm classifyKey(const char* key, std::string& name, int64_t& index, std::string& elemName) {
    std::string inner;
    if (splitElementKey(key, "_-|", "|-_", name, inner)) {
        index = utils::Ascii2Int64(inner.c_str(), 0, 0);
        return FORM_ARRAY;
    }
    if (splitElementKey(key, "_-[", "]-_", name, elemName)) return FORM_MAP;
    return FORM_SINGLE;
}

// The grouping walk: single entries go to onSingle in buffer order; array and
// map elements are gathered into their groups.
template <class F>
void groupingWalk(const char* buf, uint32_t size, ArrayGroups& arrays, MapGroups& maps,
                  F onSingle) {
    std::string name;
    std::string elemName;
    walkEntries(buf, size, [&](const EntryRef& e) {
        int64_t index = 0;
        switch (classifyKey(e.key, name, index, elemName)) {
        case FORM_ARRAY: {
            ArrayElem a;
            a.index = index;
            a.entryPtr = e.entryPtr;
            a.cid = e.cid;
            arrays[name].push_back(a);
            break;
        }
        case FORM_MAP: {
            MapElem m;
            m.index = elemName;
            m.entryPtr = e.entryPtr;
            m.cid = e.cid;
            maps[name].push_back(m);
            break;
        }
        default:
            onSingle(e);
        }
    });
}

// Length of a stored text, never past its value field.
int textLen(const EntryRef& e) {
    return (int)strnlen(e.value, e.vlen);
}

// A private message made from an attached value through the raw-buffer
// construction: current and older formats are read, anything else (or a
// value that does not hold a whole message) gives an empty message.
std::unique_ptr<DataMessage> attachedCopy(const EntryRef& e, int depth) {
    bool ok = false;
    if (depth <= kMaxNesting && e.vlen >= 8) {
        uint32_t cid = rd<uint32_t>(e.value + 4);
        if (cid == DATAMESSAGEID) {
            uint16_t cver = 0;
            if (e.vlen >= 10) memcpy(&cver, e.value + 8, sizeof(cver));
            // Another version is handed on whole: the construction reports it
            // and gives an empty message.
            ok = (e.vlen >= 10 && cver != CURRENTDATAMESSAGEVERSION) ||
                 DataMessage::ValidateRawData(e.value, e.vlen);
        } else if (cid == DATAMESSAGEOLDID) {
            ok = DataMessage::ValidateOldRawData(e.value, e.vlen);
        }
    }
    if (!ok) return std::unique_ptr<DataMessage>(new DataMessage((char*)nullptr, true));
    // A copy of the value field: the message bytes lie at any offset of the
    // outer buffer.
    char* copy = (char*)malloc(e.vlen);
    if (!copy) return std::unique_ptr<DataMessage>(new DataMessage((char*)nullptr, true));
    memcpy(copy, e.value, e.vlen);
    std::unique_ptr<DataMessage> msg(new DataMessage(copy, true));
    free(copy);
    return msg;
}

// True when an attached single entry can be read in place.
bool attachedInPlace(const EntryRef& e, int depth) {
    return depth <= kMaxNesting && e.vlen >= 8 && rd<uint32_t>(e.value + 4) == DATAMESSAGEID &&
           DataMessage::ValidateRawData(e.value, e.vlen);
}

// ---------------------------------------------------------------- listing

std::string listing(const char* buf, int depth);

void listLine(std::string& out, const std::string& name, const EntryRef& e, int depth) {
    const char* n = name.c_str();
    switch (e.cid) {
    case CONSTCHARID:
        appendf(out, "%s : '%.*s' (string)\n", n, textLen(e), e.value);
        return;
    case CHARDATAID:
        appendf(out, "%s : size %u (binary)\n", n, e.vlen);
        return;
    case DATAMESSAGEID: {
        std::unique_ptr<DataMessage> inner = attachedCopy(e, depth + 1);
        std::string text = listing((const char*)inner->data, depth + 1);
        appendf(out, "%s : (message)\n%s\n", n, utils::TextIndent(text.c_str(), " -").c_str());
        return;
    }
    default:
        break;
    }
    if (e.vlen < 8) return;
    switch (e.cid) {
    case TIMEID:
        appendf(out, "%s : %s (time)\n", n, timeText(rd<uint64_t>(e.value)).c_str());
        break;
    case INTID:
        appendf(out, "%s : %lld (integer)\n", n, (long long)rd<int64_t>(e.value));
        break;
    case DOUBLEID:
        appendf(out, "%s : %f (float)\n", n, rd<double>(e.value));
        break;
    case CONSTCHARINFOID:
        appendf(out, "%s : (string of size %lld)\n", n, (long long)rd<int64_t>(e.value));
        break;
    case CHARDATAINFOID:
        appendf(out, "%s : (binary of size %lld)\n", n, (long long)rd<int64_t>(e.value));
        break;
    case DATAMESSAGEINFOID:
        appendf(out, "%s : (message of size %lld)\n", n, (long long)rd<int64_t>(e.value));
        break;
    default:
        break;
    }
}

std::string quoted(const std::string& name, char q) {
    std::string s;
    s.reserve(name.size() + 2);
    s += q;
    s += name;
    s += q;
    return s;
}

// Length of the character that starts at p (at most n bytes) when it is
// well-formed UTF-8: the shortest form of a code point up to U+10FFFF that
// is not a surrogate; 0 otherwise. The code point goes to cp.
size_t utf8CharLen(const unsigned char* p, size_t n, uint32_t& cp) {
    unsigned char c = p[0];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t len;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (len > n) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// True when n bytes of text are UTF-8 throughout.
bool isUTF8(const char* p, size_t n) {
    const unsigned char* u = (const unsigned char*)p;
    uint32_t cp;
    for (size_t i = 0; i < n;) {
        if (u[i] < 0x80) {
            i++;
            continue;
        }
        size_t k = utf8CharLen(u + i, n - i, cp);
        if (k == 0) return false;
        i += k;
    }
    return true;
}

// n bytes of UTF-8 text as the contents of a JSON string: quotes,
// backslashes and control characters escaped, text without them unchanged.
std::string jsonText(const char* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)p[i];
        if (c < 0x20 || c == '"' || c == '\\') return utils::EncodeJSON(std::string(p, n));
    }
    return std::string(p, n);
}

// The JSON forms write every text so that JSON readers take it and get it
// back: UTF-8 as a JSON string, anything else (Latin-1, cut or overlong
// sequences, bytes past U+10FFFF) in Base64 under its member name plus
// "_base64", as the XML form does with its attributes.

//
// Member names stay unique and every name can be read back: a name is
// written as it is when it is UTF-8 and does not end in "_base64"; any other
// name (one that is not UTF-8, or one of the user's own that ends in
// "_base64") as its Base64 followed by "_base64", so that a member ending in
// "_base64" always stands for a name in Base64. In the plain form a text
// that is not UTF-8 is written under its name's member plus "_base64"; where
// that would read as a name in Base64 (a name written as it is that is itself
// a Base64 text) the name is written in Base64 too, as a name that is not
// UTF-8 is: "<Base64 of the name>_base64_base64".

const char kCodedSuffix[] = "_base64";
const size_t kCodedSuffixLen = sizeof(kCodedSuffix) - 1;

bool endsCoded(const std::string& name) {
    return name.size() >= kCodedSuffixLen &&
           name.compare(name.size() - kCodedSuffixLen, kCodedSuffixLen, kCodedSuffix) == 0;
}

// True for a text that Base64 writes: letters, digits, "+" and "/", at
// most two "=" at its end, a length that is a multiple of four, not empty.
bool looksBase64(const std::string& t) {
    size_t n = t.size();
    if (n == 0 || n % 4 != 0) return false;
    size_t pad = 0;
    while (pad < 2 && t[n - 1 - pad] == '=') pad++;
    for (size_t i = 0; i < n - pad; i++) {
        char c = t[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/'))
            return false;
    }
    return true;
}

// True when a name is written as it is.
bool namePlain(const std::string& name) {
    return isUTF8(name.data(), name.size()) && !endsCoded(name);
}

std::string codedName(const std::string& name) {
    return base64_encode((const unsigned char*)name.data(), (uint32_t)name.size()) + kCodedSuffix;
}

// A name as a JSON member name, in double quotes.
std::string jsonName(const std::string& name) {
    if (namePlain(name)) return "\"" + jsonText(name.data(), name.size()) + "\"";
    return "\"" + codedName(name) + "\"";
}

// The member name, in double quotes, of the plain form's text in Base64
// under a name; an array's index (a bare number) is only followed by
// "_base64".
std::string codedTextMember(const std::string& name, bool index) {
    if (index) return "\"" + name + kCodedSuffix + "\"";
    if (namePlain(name) && !looksBase64(name))
        return "\"" + jsonText(name.data(), name.size()) + kCodedSuffix + "\"";
    return "\"" + codedName(name) + kCodedSuffix + "\"";
}

// The member name that holds a text in Base64 instead of member name m (a
// name in double quotes, or an array index written bare).
std::string base64Member(const std::string& m) {
    if (!m.empty() && m.back() == '"') return m.substr(0, m.size() - 1) + "_base64\"";
    return "\"" + m + "_base64\"";
}

// Appends member m with n bytes of text as its value: `m: "text"`, or
// `m_base64: "Base64"` for a text that is not UTF-8.
void appendJSONText(std::string& out, const std::string& m, const char* p, size_t n) {
    if (isUTF8(p, n)) {
        out += m;
        out += ": \"";
        out += jsonText(p, n);
    } else {
        out += base64Member(m);
        out += ": \"";
        out += base64_encode((const unsigned char*)p, (uint32_t)n);
    }
    out += '"';
}

// Length of the character that starts at p (at most n bytes) when it is
// one that XML text may hold: well-formed UTF-8 of a character other than
// the control characters (tab, line feed and carriage return aside), the
// surrogates and U+FFFE, U+FFFF; 0 otherwise.
size_t xmlCharLen(const unsigned char* p, size_t n) {
    unsigned char c = p[0];
    if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
    uint32_t cp = 0;
    size_t len = utf8CharLen(p, n, cp);
    if (len == 0 || cp == 0xFFFE || cp == 0xFFFF) return 0;
    return len;
}

// Appends ` attr="value"` for n bytes of text. The markup characters are
// written as entities and tab, line feed and carriage return as character
// references (an XML reader would turn them into blanks), so that any XML
// reader gives back the text as it was. A text that XML cannot hold at all
// (other control characters, bytes that are not UTF-8) goes in Base64 as
// ` attr_base64="..."` instead.
void appendXMLAttr(std::string& out, const char* attr, const char* p, size_t n) {
    const unsigned char* u = (const unsigned char*)p;
    bool plain = true;
    for (size_t i = 0; i < n;) {
        unsigned char c = u[i];
        if (c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'') {
            i++;
            continue;
        }
        size_t k = xmlCharLen(u + i, n - i);
        if (k == 0) {
            out += ' ';
            out += attr;
            out += "_base64=\"";
            out += base64_encode(u, (uint32_t)n);
            out += '"';
            return;
        }
        plain = false;
        i += k;
    }
    out += ' ';
    out += attr;
    out += "=\"";
    if (plain) {
        out.append(p, n);
    } else {
        for (size_t i = 0; i < n; i++) {
            switch (p[i]) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default: out += p[i];
            }
        }
    }
    out += '"';
}

void appendXMLAttr(std::string& out, const char* attr, const std::string& value) {
    appendXMLAttr(out, attr, value.data(), value.size());
}

std::string listing(const char* buf, int depth) {
    DataMessageHeader h;
    if (!readHeader(buf, h) || h.userCount == 0) return std::string();
    std::string out;
    out.reserve(reserveFor(h));
    ArrayGroups arrays;
    MapGroups maps;
    groupingWalk(buf, h.size, arrays, maps,
                 [&](const EntryRef& e) { listLine(out, quoted(e.key, '\''), e, depth); });
    for (ArrayGroups::const_iterator g = arrays.begin(); g != arrays.end(); ++g) {
        std::string elems;
        for (size_t i = 0; i < g->second.size(); i++) {
            const ArrayElem& a = g->second[i];
            listLine(elems, std::to_string((long long)a.index), entryAt(nullptr, a.entryPtr),
                     depth);
        }
        appendf(out, "'%s' : (array)\n%s", g->first.c_str(),
                utils::TextIndent(elems.c_str(), " -").c_str());
    }
    for (MapGroups::const_iterator g = maps.begin(); g != maps.end(); ++g) {
        std::string elems;
        for (size_t i = 0; i < g->second.size(); i++) {
            const MapElem& m = g->second[i];
            listLine(elems, quoted(m.index, '\''), entryAt(nullptr, m.entryPtr), depth);
        }
        appendf(out, "'%s' : (map)\n%s", g->first.c_str(),
                utils::TextIndent(elems.c_str(), " -").c_str());
    }
    return out;
}

// ------------------------------------------------------------ JSON and XML

enum ElemForm { AS_SINGLE, AS_ARRAY, AS_MAP };

std::string messageJSON(const char* buf, int depth, const LevelNames* subtypes,
                        const LevelNames* subcontexts, const CompNames* compNames);
std::string messageXML(const char* buf, int depth, const LevelNames* subtypes,
                       const LevelNames* subcontexts, const CompNames* compNames);
std::string entriesJSON(const char* buf, bool asText, int depth);

// A finite double as the JSON and XML forms write it: its "%f" text when
// that reads back as the same double (0.5 gives "0.500000"), else the
// shortest text that does (1.25e-07, 3.141592653589793, 5e-324).
std::string doubleText(double v) {
    char buf[512];
    snprintf(buf, sizeof(buf), "%f", v);
    if (strtod(buf, nullptr) == v) return buf;
    for (int digits = 1; digits <= 17; digits++) {
        snprintf(buf, sizeof(buf), "%.*g", digits, v);
        if (strtod(buf, nullptr) == v) break;
    }
    return buf;
}

// Name of an info entry's kind in the text forms; null for other kinds.
const char* InfoTypeName(uint32_t cid) {
    switch (cid) {
    case CONSTCHARINFOID: return "textinfo";
    case CHARDATAINFOID: return "binary";
    case DATAMESSAGEINFOID: return "messageinfo";
    default: return nullptr;
    }
}

// The members written into one JSON object so far: their names as written,
// and the names of the entries and groups they stand for.
struct UsedMembers {
    std::set<std::string> members;
    std::set<std::string> names;
};

// Appends the JSON item of one entry under its name (an array's index as a
// number) unless its object already has a member of that name; adds nothing
// for a kind that the chosen form does not show. The separator is written
// only when an item follows.
void jsonItem(std::string& out, UsedMembers& used, const std::string& name, ElemForm form,
              const EntryRef& e, bool asText, int depth) {
    const std::string member = form == AS_ARRAY ? name : jsonName(name);
    const char* n = member.c_str();
    const char* sep = out.empty() ? "" : ", ";
    // Takes the member name m for this item; false when it is taken.
    auto claim = [&](const std::string& m) {
        if (!used.members.insert(m).second) return false;
        used.names.insert(name);
        return true;
    };
    switch (e.cid) {
    case CONSTCHARID: {
        size_t len = (size_t)textLen(e);
        if (asText && !isUTF8(e.value, len)) {
            if (!claim(codedTextMember(name, form == AS_ARRAY))) return;
            out += sep;
            out += codedTextMember(name, form == AS_ARRAY);
            out += ": \"";
            out += base64_encode((const unsigned char*)e.value, (uint32_t)len);
            out += "\"\n";
            return;
        }
        if (!claim(member)) return;
        out += sep;
        if (asText) {
            appendJSONText(out, member, e.value, len);
            out += '\n';
        } else {
            out += member;
            out += ": {\"type\": \"text\", ";
            appendJSONText(out, "\"value\"", e.value, len);
            out += " }\n";
        }
        return;
    }
    case CHARDATAID:
        if (!asText && claim(member))
            appendf(out, "%s%s: {\"type\": \"binary\", \"size\": %u }\n", sep, n, e.vlen);
        return;
    case DATAMESSAGEID: {
        std::string text;
        if (form == AS_SINGLE) {
            if (!attachedInPlace(e, depth + 1)) return;
            text = asText ? entriesJSON(e.value, true, depth + 1)
                          : messageJSON(e.value, depth + 1, nullptr, nullptr, nullptr);
        } else {
            std::unique_ptr<DataMessage> inner = attachedCopy(e, depth + 1);
            const char* ib = (const char*)inner->data;
            text = asText ? entriesJSON(ib, true, depth + 1)
                          : messageJSON(ib, depth + 1, nullptr, nullptr, nullptr);
        }
        if (!claim(member)) return;
        if (asText)
            appendf(out, "%s%s: %s\n", sep, n, text.c_str());
        else
            appendf(out, "%s%s: {\"type\": \"message\", \"value\": %s }\n", sep, n, text.c_str());
        return;
    }
    default:
        break;
    }
    if (e.vlen < 8) return;
    switch (e.cid) {
    case TIMEID: {
        if (!claim(member)) return;
        uint64_t t = rd<uint64_t>(e.value);
        if (asText)
            appendf(out, "%s%s: \"%s\"\n", sep, n, timeText(t).c_str());
        else
            appendf(out, "%s%s: {\"type\": \"time\", \"value\": %llu, \"text\": \"%s\" }\n", sep,
                    n, (unsigned long long)t, timeText(t).c_str());
        return;
    }
    case INTID: {
        if (!claim(member)) return;
        long long v = (long long)rd<int64_t>(e.value);
        if (!asText)
            appendf(out, "%s%s: {\"type\": \"integer\", \"value\": %lld }\n", sep, n, v);
        else if (form == AS_ARRAY)
            appendf(out, "%s%s: %lld\n", sep, n, v);
        else
            appendf(out, "%s%s: \"%lld\"\n", sep, n, v);
        return;
    }
    case DOUBLEID: {
        if (!claim(member)) return;
        // JSON has no NaN or infinities: such values are null.
        double v = rd<double>(e.value);
        if (!std::isfinite(v))
            appendf(out, asText ? "%s%s: null\n" : "%s%s: {\"type\": \"double\", \"value\": null }\n",
                    sep, n);
        else if (asText)
            appendf(out, "%s%s: \"%s\"\n", sep, n, doubleText(v).c_str());
        else
            appendf(out, "%s%s: {\"type\": \"double\", \"value\": %s }\n", sep, n,
                    doubleText(v).c_str());
        return;
    }
    default:
        break;
    }
    const char* infoType = InfoTypeName(e.cid);
    if (!infoType) return;
    if (asText) return;
    if (!claim(member)) return;
    if (form == AS_SINGLE)
        appendf(out, "%s%s: {\"type\": \"%s\", \"size\": %u }\n", sep, n, infoType,
                (uint32_t)rd<uint64_t>(e.value));
    else
        appendf(out, "%s%s: {\"type\": \"%s\", \"size\": %lld }", sep, n, infoType,
                (long long)rd<int64_t>(e.value));
}

// The member name of an array or map group, taken in `used`: its name, or,
// when an entry or group written before it in the object has that name, its
// name followed by the element markers with nothing between them ("_-||-_"
// for an array, "_-[]-_" for a map). No name that a message can be given
// holds a marker, so that member is free; in a buffer made by hand where it
// is taken as well, the markers are added again until the member is free,
// so that every group is written under a member of its own.
std::string groupMember(UsedMembers& used, const std::string& name, const char* marker) {
    std::string n = used.names.count(name) ? name + marker : name;
    std::string m = jsonName(n);
    while (!used.members.insert(m).second) {
        n += marker;
        m = jsonName(n);
    }
    used.names.insert(name);
    return m;
}

std::string entriesJSON(const char* buf, bool asText, int depth) {
    DataMessageHeader h;
    if (!readHeader(buf, h) || h.userCount == 0) return "{}";
    std::string body;
    body.reserve(reserveFor(h));
    ArrayGroups arrays;
    MapGroups maps;
    // An object never holds two members of one name: a member whose name is
    // taken (two entries of one key in a damaged buffer, two elements whose
    // keys give one index) is left out.
    UsedMembers used;
    groupingWalk(buf, h.size, arrays, maps, [&](const EntryRef& e) {
        jsonItem(body, used, e.key, AS_SINGLE, e, asText, depth);
    });
    for (ArrayGroups::const_iterator g = arrays.begin(); g != arrays.end(); ++g) {
        std::string elems;
        UsedMembers indexes;
        for (size_t i = 0; i < g->second.size(); i++) {
            const ArrayElem& a = g->second[i];
            jsonItem(elems, indexes, std::to_string((long long)a.index), AS_ARRAY,
                     entryAt(nullptr, a.entryPtr), asText, depth);
        }
        std::string member = groupMember(used, g->first, "_-||-_");
        if (!body.empty()) body += ", ";
        if (asText)
            appendf(body, "%s: {%s}\n", member.c_str(), elems.c_str());
        else
            appendf(body, "%s: {\"type\": \"array\", \"value\":\n{%s} }\n", member.c_str(),
                    elems.c_str());
    }
    for (MapGroups::const_iterator g = maps.begin(); g != maps.end(); ++g) {
        std::string elems;
        UsedMembers names;
        for (size_t i = 0; i < g->second.size(); i++) {
            const MapElem& m = g->second[i];
            jsonItem(elems, names, m.index, AS_MAP, entryAt(nullptr, m.entryPtr), asText, depth);
        }
        std::string member = groupMember(used, g->first, "_-[]-_");
        if (!body.empty()) body += ", ";
        if (asText)
            appendf(body, "%s: {%s}\n", member.c_str(), elems.c_str());
        else
            appendf(body, "%s: {\"type\": \"map\", \"value\":\n{%s} }\n", member.c_str(),
                    elems.c_str());
    }
    std::string out;
    out.reserve(body.size() + 4);
    out += "{\n";
    out += body;
    out += "}\n";
    return out;
}

// Draft information: the entries "OS", "US" and "UC" (exact keys) of kind
// draft information. A message is a draft when "OS" holds a value other
// than 0; the counts fall back to the header when an entry is missing.
struct DraftInfo {
    bool draft;
    uint32_t size;
    uint32_t userSize;
    uint32_t userCount;
};

DraftInfo draftInfo(const char* buf, const DataMessageHeader& h) {
    DraftInfo d;
    d.draft = false;
    d.size = h.size;
    d.userSize = h.userSize;
    d.userCount = h.userCount;
    bool haveOS = false, haveUS = false, haveUC = false;
    uint32_t os = 0, us = 0, uc = 0;
    walkEntries(buf, h.size, [&](const EntryRef& e) {
        if (e.cid != DATAMESSAGEDRAFTID || e.vlen < 8) return;
        uint32_t v = (uint32_t)rd<int64_t>(e.value);
        if (!haveOS && strcmp(e.key, "OS") == 0) {
            haveOS = true;
            os = v;
        } else if (!haveUS && strcmp(e.key, "US") == 0) {
            haveUS = true;
            us = v;
        } else if (!haveUC && strcmp(e.key, "UC") == 0) {
            haveUC = true;
            uc = v;
        }
    });
    if (haveOS && os != 0) {
        d.draft = true;
        d.size = os;
        if (haveUS) d.userSize = us;
        if (haveUC) d.userCount = uc;
    }
    return d;
}

// One attribute of the header forms: its JSON and XML names, its text, and
// whether JSON quotes it.
struct HeaderField {
    const char* json;
    const char* xml;
    std::string text;
    bool quoted;
};

HeaderField Number(const char* name, unsigned long long value) {
    return HeaderField{name, name, std::to_string(value), false};
}

HeaderField QuotedNumber(const char* name, unsigned long long value) {
    return HeaderField{name, name, std::to_string(value), true};
}

HeaderField Text(const char* json, const char* xml, const std::string& text) {
    return HeaderField{json, xml, text, true};
}

HeaderField Text(const char* name, const std::string& text) { return Text(name, name, text); }

// "name": value pairs, joined by ", "; texts are written as every JSON text
// of these forms is (names from the caller's tables may hold anything).
void appendJSONFields(std::string& out, const std::vector<HeaderField>& fields) {
    for (size_t i = 0; i < fields.size(); i++) {
        const HeaderField& f = fields[i];
        if (i) out += ", ";
        std::string member = std::string("\"") + f.json + "\"";
        if (f.quoted) {
            appendJSONText(out, member, f.text.c_str(), strlen(f.text.c_str()));
        } else {
            out += member;
            out += ": ";
            out += f.text;
        }
    }
}

// name="value" attributes, each after a space.
void appendXMLFields(std::string& out, const std::vector<HeaderField>& fields) {
    for (const HeaderField& f : fields) appendXMLAttr(out, f.xml, f.text.c_str(), strlen(f.text.c_str()));
}

// The header attributes of a whole message, with the sizes of its live entries.
std::vector<HeaderField> messageFields(const DataMessageHeader& h, const DraftInfo& d) {
    return {Number("size", d.size),
            QuotedNumber("memid", h.memid),
            QuotedNumber("time", h.time),
            Text("time__text", "timetext", timeText(h.time)),
            QuotedNumber("sendtime", h.sendtime),
            Text("sendtime__text", "sendtimetext", timeText(h.sendtime)),
            QuotedNumber("recvtime", h.recvtime),
            Text("recvtime__text", "recvtimetext", timeText(h.recvtime)),
            Number("origin", h.origin),
            Number("destination", h.destination),
            QuotedNumber("ttl", h.ttl),
            Text("eol__text", "eoltext", eolText(h)),
            Number("priority", h.priority),
            Number("policy", h.policy),
            Number("from", h.from),
            Number("to", h.to),
            Text("type", h.type.toString()),
            QuotedNumber("tag", h.tag),
            Number("status", h.status),
            QuotedNumber("reference", h.reference),
            QuotedNumber("serial", h.serial),
            Text("contextchange", h.contextchange.toString()),
            Number("userdatacount", d.userCount),
            Number("userdatasize", d.userSize)};
}

// The attributes of a header alone; named: senders, receivers, types and
// contexts by name.
std::vector<HeaderField> headerFields(const DataMessageHeader& h, bool named,
                                      const LevelNames* subtypes, const LevelNames* subcontexts,
                                      const CompNames* compNames) {
    std::vector<HeaderField> f = {
        Number("size", h.size),
        QuotedNumber("memid", h.memid),
        QuotedNumber("time", h.time),
        Text("time__desc", "timetext", timeText(h.time)),
        QuotedNumber("sendtime", h.sendtime),
        Text("sendtime__desc", "sendtimetext", timeText(h.sendtime)),
        QuotedNumber("recvtime", h.recvtime),
        Text("recvtime__desc", "recvtimetext", timeText(h.recvtime)),
        Number("modulecputime", h.cyclecputime),
        Number("modulewalltime", h.cyclewalltime),
        Number("chaincputime", h.chaincputime),
        Number("chainwalltime", h.chainwalltime),
        Number("chaincount", h.chaincount),
        Number("origin", h.origin),
        Number("destination", h.destination),
        QuotedNumber("ttl", h.ttl),
        Text("eol__desc", "eoltext", eolText(h)),
        Number("priority", h.priority),
        Number("policy", h.policy)};
    if (named) {
        f.push_back(Text("from", componentText(h.from, compNames)));
        f.push_back(Text("to", componentText(h.to, compNames)));
        f.push_back(Text("type", h.type.toString(subtypes)));
    } else {
        f.push_back(Number("from", h.from));
        f.push_back(Number("to", h.to));
        f.push_back(Text("type", h.type.toString()));
    }
    f.push_back(QuotedNumber("tag", h.tag));
    f.push_back(Number("status", h.status));
    f.push_back(QuotedNumber("reference", h.reference));
    f.push_back(QuotedNumber("serial", h.serial));
    f.push_back(Text("contextchange", "contextchange",
                     named ? h.contextchange.toString(subcontexts) : h.contextchange.toString()));
    f.push_back(Number("userdatacount", h.userCount));
    f.push_back(Number("userdatasize", h.userSize));
    return f;
}

std::string messageJSON(const char* buf, int depth, const LevelNames* subtypes,
                        const LevelNames* subcontexts, const CompNames* compNames) {
    DataMessageHeader h;
    if (!readHeader(buf, h)) return std::string();
    if (h.userCount == 0) return h.toJSON(subtypes, subcontexts, compNames);
    std::string userdata = entriesJSON(buf, false, depth);
    DraftInfo d = draftInfo(buf, h);
    std::string out;
    out.reserve(userdata.size() + 700);
    out += d.draft ? "{ \"draft\":\"yes\", " : "{ ";
    appendJSONFields(out, messageFields(h, d));
    out += ", ";
    out += "\"userdata\":\n";
    out += userdata;
    out += " }\n";
    return out;
}

void xmlLine(std::string& out, const std::string& name, ElemForm form, const EntryRef& e,
             int depth) {
    // The opening of the line: the element and its name.
    auto open = [&]() {
        out += "<data";
        appendXMLAttr(out, "name", name);
    };
    switch (e.cid) {
    case CONSTCHARID:
        open();
        out += " type=\"text\"";
        appendXMLAttr(out, "value", e.value, (size_t)textLen(e));
        out += " />\n";
        return;
    case CHARDATAID:
        open();
        appendf(out, " type=\"binary\" size=\"%u\" />\n", e.vlen);
        return;
    case DATAMESSAGEID: {
        std::string text;
        if (form == AS_SINGLE) {
            if (!attachedInPlace(e, depth + 1)) return;
            text = messageXML(e.value, depth + 1, nullptr, nullptr, nullptr);
        } else {
            std::unique_ptr<DataMessage> inner = attachedCopy(e, depth + 1);
            text = messageXML((const char*)inner->data, depth + 1, nullptr, nullptr, nullptr);
        }
        open();
        out += " type=\"datamessage\">\n";
        out += text;
        out += "</data>";
        return;
    }
    default:
        break;
    }
    if (e.vlen < 8) return;
    switch (e.cid) {
    case TIMEID: {
        uint64_t t = rd<uint64_t>(e.value);
        open();
        appendf(out, " type=\"time\" value=\"%llu\" text=\"%s\" />\n", (unsigned long long)t,
                timeText(t).c_str());
        return;
    }
    case INTID:
        open();
        appendf(out, " type=\"integer\" value=\"%lld\" />\n", (long long)rd<int64_t>(e.value));
        return;
    case DOUBLEID: {
        // NaN and the infinities as "%f" writes them ("nan", "-inf").
        double v = rd<double>(e.value);
        open();
        if (std::isfinite(v))
            appendf(out, " type=\"float\" value=\"%s\" />\n", doubleText(v).c_str());
        else
            appendf(out, " type=\"float\" value=\"%f\" />\n", v);
        return;
    }
    default:
        break;
    }
    const char* infoType = InfoTypeName(e.cid);
    if (!infoType) return;
    open();
    if (form == AS_SINGLE)
        appendf(out, " type=\"%s\" size=\"%u\" />\n", infoType, (uint32_t)rd<uint64_t>(e.value));
    else
        appendf(out, " type=\"%s\" size=\"%lld\" />\n", infoType, (long long)rd<int64_t>(e.value));
}

std::string messageXML(const char* buf, int depth, const LevelNames* subtypes,
                       const LevelNames* subcontexts, const CompNames* compNames) {
    DataMessageHeader h;
    if (!readHeader(buf, h)) return std::string();
    if (h.userCount == 0) return h.toXML(subtypes, subcontexts, compNames);
    std::string entries;
    entries.reserve(reserveFor(h));
    ArrayGroups arrays;
    MapGroups maps;
    groupingWalk(buf, h.size, arrays, maps,
                 [&](const EntryRef& e) { xmlLine(entries, e.key, AS_SINGLE, e, depth); });
    for (ArrayGroups::const_iterator g = arrays.begin(); g != arrays.end(); ++g) {
        std::string elems;
        for (size_t i = 0; i < g->second.size(); i++) {
            const ArrayElem& a = g->second[i];
            xmlLine(elems, std::to_string((long long)a.index), AS_ARRAY,
                    entryAt(nullptr, a.entryPtr), depth);
        }
        entries += "<array";
        appendXMLAttr(entries, "name", g->first);
        entries += ">\n";
        entries += elems;
        entries += "</array>\n";
    }
    for (MapGroups::const_iterator g = maps.begin(); g != maps.end(); ++g) {
        std::string elems;
        for (size_t i = 0; i < g->second.size(); i++) {
            const MapElem& m = g->second[i];
            xmlLine(elems, m.index, AS_MAP, entryAt(nullptr, m.entryPtr), depth);
        }
        entries += "<map";
        appendXMLAttr(entries, "name", g->first);
        entries += ">\n";
        entries += elems;
        entries += "</map>\n";
    }
    DraftInfo d = draftInfo(buf, h);
    std::string out;
    out.reserve(entries.size() + 700);
    out += d.draft ? "<datamessage draft=\"yes\"" : "<datamessage";
    appendXMLFields(out, messageFields(h, d));
    out += ">\n";
    out += entries;
    out += "</datamessage>\n";
    return out;
}

// Separator of the CSV forms: held in 64 bytes, so at most 63 characters.
std::string csvSeparator(const char* separator) {
    if (!separator || !*separator) return ",";
    return std::string(separator, strnlen(separator, 63));
}

}  // namespace

// Keeps a column of a CSV row inside its column: a text without the
// separator, without line breaks and not beginning with a double quote is
// returned as it is.  Line feeds and carriage returns are marked by "||", as
// the user data column marks its line feeds.  Where a marker (or a "*" that
// stands for the separator) forms the separator again, the first character
// of each such occurrence becomes a character the separator does not
// contain, so that a reader finds the row's own column count.  A column that
// then begins with a double quote would open a quoted column for CSV readers
// (RFC 4180) and take in the rest of the row: it is written quoted, its
// double quotes doubled, so that they read the text back as it is.
std::string CSVColumn(std::string text, const std::string& sep) {
    if (text.find_first_of("\r\n") != std::string::npos || text.find(sep) != std::string::npos) {
        utils::StringSingleReplace(text, "\n", "||", false);
        utils::StringSingleReplace(text, "\r", "||", false);
        if (text.find(sep) != std::string::npos) {
            static const char kStandIns[] = "*#~_.+=!?@$%^&-/ ";
            char standIn = 0;
            for (const char* c = kStandIns; *c && !standIn; c++)
                if (sep.find(*c) == std::string::npos) standIn = *c;
            for (int c = 'A'; !standIn && c <= 'z'; c++)
                if (isalpha(c) && sep.find((char)c) == std::string::npos) standIn = (char)c;
            for (size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, at + 1))
                text[at] = standIn;
        }
    }
    if (text.empty() || text[0] != '"' || sep.find('"') != std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// ------------------------------------------------------------ header forms

std::string DataMessageHeader::toJSON(const LevelNames* subtypes, const LevelNames* subcontexts,
                                      const CompNames* compNames) const {
    if (cid != DATAMESSAGEID) return std::string();
    bool named = subtypes || subcontexts || compNames;
    std::string out;
    out.reserve(900);
    out += "{ ";
    appendJSONFields(out, headerFields(*this, named, subtypes, subcontexts, compNames));
    out += " }";
    return out;
}

std::string DataMessageHeader::toXML(const LevelNames* subtypes, const LevelNames* subcontexts,
                                     const CompNames* compNames) const {
    if (cid != DATAMESSAGEID) return std::string();
    bool named = subtypes || subcontexts || compNames;
    std::string out;
    out.reserve(900);
    out += "<datamessage";
    appendXMLFields(out, headerFields(*this, named, subtypes, subcontexts, compNames));
    out += " />\n";
    return out;
}

// ----------------------------------------------------------- message forms

std::string DataMessage::getUserEntriesAsString() const {
    return listing((const char*)data, 0);
}

std::string DataMessage::getUserEntriesAsJSON(bool asText) const {
    return entriesJSON((const char*)data, asText, 0);
}

std::string DataMessage::toJSON(const LevelNames* subtypes, const LevelNames* subcontexts,
                                const CompNames* compNames) const {
    return messageJSON((const char*)data, 0, subtypes, subcontexts, compNames);
}

std::string DataMessage::toXML(const LevelNames* subtypes, const LevelNames* subcontexts,
                               const CompNames* compNames) const {
    return messageXML((const char*)data, 0, subtypes, subcontexts, compNames);
}

std::string DataMessage::toCSV(const char* separator, const char* preample,
                               const LevelNames* subtypes, const LevelNames* subcontexts,
                               const CompNames* compNames) const {
    std::string sep = csvSeparator(separator);
    DataMessageHeader h;
    if (!readHeader((const char*)data, h)) {
        memset(&h, 0, sizeof(h));
    }
    std::string userdata;
    if (h.userCount != 0) {
        userdata = listing((const char*)data, 0);
        utils::StringSingleReplace(userdata, sep, "*", false);
        utils::StringSingleReplace(userdata, "\n", "||", false);
        userdata = CSVColumn(userdata, sep);
    }
    const char* s = sep.c_str();
    std::string out;
    out.reserve(userdata.size() + 400);
    if (preample && *preample) {
        out += preample;
        out += sep;
    }
    appendf(out,
            "%s%s%s%s%s%s%s%s%u%s%u%s%u%s%u%s%u%s%u%s%u%s%llu%s%s%s%s%s%u%s%llu%s%s%s%u%s%u%s%s\n",
            CSVColumn(h.type.toString(subtypes), sep).c_str(), s,
            CSVColumn(timeText(h.time), sep).c_str(), s, CSVColumn(timeText(h.sendtime), sep).c_str(),
            s, CSVColumn(timeText(h.recvtime), sep).c_str(), s, h.cyclecputime, s,
            h.cyclewalltime, s, h.chaincputime, s, h.chainwalltime, s, h.chaincount, s, h.size, s,
            (unsigned)h.priority, s, (unsigned long long)h.ttl, s,
            CSVColumn(componentText(h.from, compNames), sep).c_str(), s,
            CSVColumn(componentText(h.to, compNames), sep).c_str(), s, h.tag, s,
            (unsigned long long)h.serial, s,
            CSVColumn(h.contextchange.toString(subcontexts), sep).c_str(), s, h.userCount, s,
            h.userSize, s,
            userdata.c_str());
    return out;
}

std::string DataMessage::GetCSVHeader(const char* separator, const char* preample) {
    std::string sep = csvSeparator(separator);
    std::string out;
    if (preample && *preample)
        out = utils::StringFormat(
            "%s,type,created,sent,received,modulecputime,modulewalltime,chaincputime,"
            "chainwalltime,chaincount,size,priority,ttl,from,to,tag,serial,contextchange,"
            "userdatacount,userdatasize,userdata\n",
            preample);
    else
        out = "type,created,sent,received,modulecputime,modulewalltime,chaincputime,"
              "chainwalltime,chaincount,size,priority,ttl,from,to,tag,serial,contextchange,"
              "userdatacount,userdatasize,userdata\n";
    if (strcasecmp(sep.c_str(), ",") != 0) utils::StringSingleReplace(out, ",", sep, false);
    return out;
}

}  // namespace tevaku
