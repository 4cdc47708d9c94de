// Node stand-in used by tests and demos: the catalogue it reads from a setup
// file, the trigger matching and the routing of posted messages.  Everything
// here is built from the kit's node-side region functions; MyrNode.cpp wraps
// it in a program.
//
// Setup file:
//   <node id="1">
//     <component name="Sink" crank="FiltSink" space="Ext1">
//       <parameter name="ResultFile" value="/tmp/out.txt" />
//       <parameter name="StepDelayMS" value="5" type="integer" />
//       <trigger name="hi" type="101.2" from="0" tag="0">
//         <filter filter="2" time="0" key="k" value="x" />
//         <post name="A" type="100.2" to="0" tag="0" ttl="0" policy="0" />
//         <signal type="7.1" name="sig" />
//       </trigger>
//       <group name="G"><member name="A" /><member name="B" /></group>
//     </component>
//   </node>
// A type level of 0 after the first ends the match (a prefix), 0xFFFF matches
// any value.  Triggers named as group members feed their group only.
#ifndef ZULTA_TOOLS_MYRNODECORE_H
#define ZULTA_TOOLS_MYRNODECORE_H

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zulta/DataMapsMemory.h>
#include <zulta/DataMessage.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/ProcessMemory.h>
#include <zulta/Subscriptions.h>
#include <zulta/Utils.h>
#include <zulta/xml_parser.h>

namespace tevaku {
namespace node {

inline bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

inline uint64_t AttrU64(XMLNode n, const char* name) {
    const char* v = n.getAttribute(name);
    return v ? utils::Ascii2Uint64(v, 0, 0) : 0;
}

inline std::string AttrText(XMLNode n, const char* name) {
    const char* v = n.getAttribute(name);
    return v ? std::string(v) : std::string();
}

// Prefix match of a subscription type against a message type.
inline bool TypeMatches(const MyrType& sub, const MyrType& msg) {
    if (!sub.isValid())
        return false;
    for (uint32_t i = 0; i < MYRTYPELEVELS; i++) {
        uint16_t s = sub[i];
        if (s == 0)
            return true;
        if (s != 0xFFFF && s != msg[i])
            return false;
    }
    return true;
}

inline bool FilterPasses(const FilterSpec& f, DataMessage* msg) {
    std::string v = msg->getAsString(f.key);
    switch (f.filter) {
    case TRIGGERFILTER_HASKEY:
        return !v.empty();
    case TRIGGERFILTER_EQUALS:
        return v == f.value;
    case TRIGGERFILTER_NOTEQUALS:
        return v != f.value;
    case TRIGGERFILTER_EQUALSNUMERIC:
    case TRIGGERFILTER_NOTEQUALSNUMERIC:
    case TRIGGERFILTER_GREATERTHAN:
    case TRIGGERFILTER_LESSTHAN: {
        if (v.empty())
            return false;
        double a = utils::Ascii2Float64(v.c_str(), 0, 0);
        double b = utils::Ascii2Float64(f.value, 0, 0);
        if (f.filter == TRIGGERFILTER_EQUALSNUMERIC)
            return a == b;
        if (f.filter == TRIGGERFILTER_NOTEQUALSNUMERIC)
            return a != b;
        if (f.filter == TRIGGERFILTER_GREATERTHAN)
            return a > b;
        return a < b;
    }
    case TRIGGERFILTER_MAXAGE: {
        int64_t age = GetTimeAge(msg->getCreatedTime());
        return age >= 0 && static_cast<uint64_t>(age) <= f.time;
    }
    default:
        return false;
    }
}

// One packed trigger record, kept as the bytes that travel in "TriggerSpec".
struct NodeTrigger {
    std::vector<char> block;
    TriggerSpec* subRec() { return reinterpret_cast<TriggerSpec*>(block.data()); }
    const TriggerSpec* subRec() const { return reinterpret_cast<const TriggerSpec*>(block.data()); }
    std::string name() const { return subRec()->name; }

    bool matches(DataMessage* msg) const {
        const TriggerSpec* t = subRec();
        if (!TypeMatches(t->type, msg->getType()))
            return false;
        if (t->from && t->from != msg->getFrom())
            return false;
        if (t->tag && t->tag != msg->getTag())
            return false;
        for (uint32_t i = 0; i < t->filterCount; i++) {
            const FilterSpec* f = t->getFilterSpec(i);
            if (!f || !FilterPasses(*f, msg))
                return false;
        }
        return true;
    }
};

// A trigger's record counts its filters, posts and signals in 16 bits.
constexpr uint32_t kMaxTriggerRecords = 0xFFFF;
static_assert(sizeof(TriggerSpec::filterCount) == 2 && sizeof(TriggerSpec::postCount) == 2 &&
                  sizeof(TriggerSpec::signalCount) == 2,
              "the record's counts are 16 bits wide");
// A component record counts its parameters in 16 bits.
constexpr size_t kMaxComponentParameters = 0xFFFF;

// The bytes of trigger records the node holds in all, those of its setup
// and of the subscriptions spaces ask for.  A packed record gives every post
// its full 4576 bytes whatever its text took (a post of 16 characters), so
// without a bound a request of a megabyte held about 300 MB, and a few such
// requests took all the machine's memory.
constexpr uint64_t kMaxHeldTriggerBytes = 64ull << 20;

// The longest texts the records keep: names of trigger, post, signal, group
// and member records and a filter's key (their arrays hold a terminator
// besides), a filter's value; a component record keeps a name of at most
// 254 characters, the crank map and the process table (space) 255.
constexpr size_t kMaxRecordName = MAXKEYNAMELEN - 1;
constexpr size_t kMaxRecordValue = MAXVALUENAMELEN - 1;
constexpr size_t kMaxComponentName = 254;
constexpr size_t kMaxCrankName = 255;
constexpr size_t kMaxSpaceName = 255;

// Packs the records into one trigger block; the head fields besides the
// counts are left to the caller.  False, with nothing packed, when a count
// does not fit the record.
inline bool PackTrigger(const std::vector<FilterSpec>& filters, const std::vector<PostSpec>& posts,
                        const std::vector<SignalSpec>& signals, NodeTrigger& t) {
    if (filters.size() > kMaxTriggerRecords || posts.size() > kMaxTriggerRecords ||
        signals.size() > kMaxTriggerRecords)
        return false;
    uint64_t size = TriggerSpec::CalcSize(static_cast<uint32_t>(filters.size()), 0, 0,
                                          static_cast<uint32_t>(posts.size()),
                                          static_cast<uint32_t>(signals.size()));
    t.block.assign(size, 0);
    TriggerSpec* s = t.subRec();
    s->reset(static_cast<uint32_t>(size));
    s->filterCount = static_cast<uint16_t>(filters.size());
    s->postCount = static_cast<uint16_t>(posts.size());
    s->signalCount = static_cast<uint16_t>(signals.size());
    for (size_t i = 0; i < filters.size(); i++)
        *s->getFilterSpec(static_cast<uint32_t>(i)) = filters[i];
    for (size_t i = 0; i < posts.size(); i++)
        *s->getPostSpec(static_cast<uint32_t>(i)) = posts[i];
    for (size_t i = 0; i < signals.size(); i++)
        *s->getSignalSpec(static_cast<uint32_t>(i)) = signals[i];
    return true;
}

// ---------------------------------------------------------------------------
// Reading setup and subscription texts.  The readers are lenient where the
// format is (optional attributes, posts without types), but every element,
// attribute or value they leave out or cannot read is named, with its line,
// in a note; what they cannot do without (a component's name, a trigger's
// type, a well-formed document) refuses the text with an error that names
// its line too.

// Where an element stands in its text: "line N: <name>".
inline std::string Where(const XMLNode& n) {
    return "line " + std::to_string(n.getLineNumber()) + ": <" +
           (n.getName() ? n.getName() : "") + ">";
}

struct SetupNotes {
    std::vector<std::string>* out = nullptr;
    void add(const XMLNode& n, const std::string& what) {
        if (out)
            out->push_back(Where(n) + " " + what);
    }
};

// A text longer than its record keeps refuses its element: cut, a name would
// no longer be the one that lookups and group members give, nor a filter's
// value the one it compares with.
inline bool FitsRecord(const XMLNode& n, const char* attr, size_t max, std::string& err) {
    const char* v = n.getAttribute(attr);
    size_t len = v ? std::strlen(v) : 0;
    if (len <= max)
        return true;
    err = Where(n) + " " + attr + " of " + std::to_string(len) +
          " characters; its record keeps at most " + std::to_string(max);
    return false;
}

// Names given again, compared ignoring case, with the line of the first.
class NameLines {
public:
    // False, with `first` set, when the name was given before.
    bool add(const std::string& name, const XMLNode& n, int32_t& first) {
        auto r = lines.emplace(Lower(name), n.getLineNumber());
        first = r.first->second;
        return r.second;
    }
    bool has(const std::string& name) const { return lines.count(Lower(name)) != 0; }

private:
    static std::string Lower(std::string t) {
        for (char& c : t)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    }
    std::map<std::string, int32_t> lines;
};

inline bool NameIs(const XMLNode& n, const char* name) {
    return n.getName() && strcasecmp(n.getName(), name) == 0;
}

// The text without the blanks around it.
inline std::string Trimmed(const char* v) {
    std::string t(v ? v : "");
    size_t a = t.find_first_not_of(" \t\r\n");
    size_t b = t.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

// An unsigned decimal number from 0 to max, the whole text.
inline bool ReadUnsigned(const char* v, uint64_t max, uint64_t& out) {
    std::string t = Trimmed(v);
    if (t.empty())
        return false;
    uint64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (d > max || n > (max - d) / 10)
            return false;
        n = n * 10 + d;
    }
    out = n;
    return true;
}

inline bool ReadInteger(const char* v, int64_t& out) {
    std::string t = Trimmed(v);
    if (t.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(t.c_str(), &end, 10);
    if (errno || *end)
        return false;
    out = n;
    return true;
}

inline bool ReadFloat(const char* v, double& out) {
    std::string t = Trimmed(v);
    if (t.empty())
        return false;
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (*end || !std::isfinite(d))
        return false;
    out = d;
    return true;
}

inline std::string Lower(std::string t) {
    for (char& c : t)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

// Notes every attribute that is not one of `known`, a known one given again
// or without a value, and any text inside the element.
inline void CheckAttributes(const XMLNode& n, std::initializer_list<const char*> known,
                            SetupNotes& notes) {
    std::set<std::string> seen;
    for (int32_t i = 0; i < n.nAttribute(); i++) {
        std::string a = n.getAttributeName(i) ? n.getAttributeName(i) : "";
        bool isKnown = false;
        for (const char* k : known)
            isKnown = isKnown || SameText(a, k);
        if (!isKnown)
            notes.add(n, "attribute '" + a + "' is not read here; ignored");
        else if (!seen.insert(Lower(a)).second)
            notes.add(n, "attribute '" + a + "' given again; only the first is read");
        else if (!n.getAttributeValue(i))
            notes.add(n, "attribute '" + a + "' has no value; ignored");
    }
    for (int32_t i = 0; i < n.nText(); i++)
        notes.add(n, std::string("text '") + n.getText(i) + "' is not read; ignored");
}

// An optional unsigned attribute: 0 when absent.  A value that is not a
// number from 0 to max (all ones: 8, 32 or 64 bits) is read as before, the
// leading number in its low bits, and noted with what was taken.
inline uint64_t OptionalUnsigned(const XMLNode& n, const char* name, uint64_t max,
                                 SetupNotes& notes) {
    const char* v = n.getAttribute(name);
    uint64_t out = 0;
    if (v && !ReadUnsigned(v, max, out)) {
        out = AttrU64(n, name) & max;
        notes.add(n, std::string(name) + " '" + v + "' is not a number from 0 to " +
                         std::to_string(max) + "; read as " + std::to_string(out));
    }
    return out;
}

// A dotted type or context text as written: 1 to 16 numbers from 0 to
// 65535 joined by dots, the first not 0.  The records' own reader takes more
// (pieces that are not numbers read as 0, larger numbers cut to 16 bits).
inline bool StrictLevels(const char* v) {
    std::string t = Trimmed(v);
    size_t levels = 0, start = 0;
    for (;;) {
        size_t dot = t.find('.', start);
        std::string piece = t.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        uint64_t n = 0;
        if (!ReadUnsigned(piece.c_str(), 0xFFFF, n) || (levels == 0 && n == 0) ||
            ++levels > MYRTYPELEVELS)
            return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

// Notes a type or context attribute that the record's reader took although
// it is not written as one, with what was taken.
inline void CheckLevels(const XMLNode& n, const char* attr, SetupNotes& notes) {
    const char* v = n.getAttribute(attr);
    if (!v || !*v || StrictLevels(v))
        return;
    MyrType t;
    if (t.fromString(v))
        notes.add(n, std::string(attr) + " '" + v + "' is not a dotted number; read as " +
                         t.toString());
}

// Post element read leniently: only "name" is needed; unset types and
// contexts are allowed (the record's own reader insists on them).
inline bool ReadPost(XMLNode n, PostSpec& p, SetupNotes& notes) {
    std::memset(&p, 0, sizeof(p));
    CheckAttributes(n, {"name", "type", "contextchange", "to", "tag", "ttl", "policy",
                        "contentkey", "content"},
                    notes);
    const char* name = n.getAttribute("name");
    if (!name)
        return false;
    utils::strcpyavail(p.name, name, sizeof(p.name), true);
    const char* type = n.getAttribute("type");
    if (type && *type && !p.type.fromString(type)) {
        notes.add(n, std::string("type '") + type + "' is not a message type; the post has none");
        p.type = NOTYPE;
    }
    CheckLevels(n, "type", notes);
    CheckLevels(n, "contextchange", notes);
    const char* cc = n.getAttribute("contextchange");
    if (cc && *cc && !p.contextchange.fromString(cc)) {
        notes.add(n, std::string("contextchange '") + cc + "' is not a context; the post has none");
        p.contextchange = NOCONTEXT;
    }
    p.to = static_cast<uint32_t>(OptionalUnsigned(n, "to", UINT32_MAX, notes));
    p.tag = static_cast<uint32_t>(OptionalUnsigned(n, "tag", UINT32_MAX, notes));
    p.ttl = OptionalUnsigned(n, "ttl", UINT64_MAX, notes);
    p.policy = static_cast<uint8_t>(OptionalUnsigned(n, "policy", 255, notes));
    // Content: what the record's reader takes, the rest noted.
    uint32_t wanted = n.getAttribute("contentkey") && n.getAttribute("content") ? 1 : 0;
    for (int32_t i = 0; i < n.nChildNode(); i++) {
        XMLNode c = n.getChildNode(i);
        if (!NameIs(c, "content")) {
            notes.add(c, "is not an element of <post>; ignored");
            continue;
        }
        CheckAttributes(c, {"key", "value", "content", "type"}, notes);
        const char* key = c.getAttribute("key");
        const char* value = c.getAttribute("content");
        if (!value || !*value)
            value = c.getAttribute("value");
        if (!key || !*key || !value || !*value) {
            notes.add(c, "needs a key and a value; ignored");
            continue;
        }
        const char* ctype = c.getAttribute("type");
        if (ctype && !SameText(ctype, "integer") && !SameText(ctype, "float") &&
            !SameText(ctype, "double") && !SameText(ctype, "string") && !SameText(ctype, "text"))
            notes.add(c, std::string("type '") + ctype + "' is none of integer, float and string; "
                                                       "read as string");
        wanted++;
    }
    p.contentFromXML(n);
    if (p.contentCount < wanted)
        notes.add(n, "content beyond what the post's record holds (" +
                         std::to_string(MAXCONTENTLEN - 1) + " characters) is left out");
    return true;
}

// Trigger element with filter, post and signal children, packed in place:
// the record is refused before anything is allocated for it when its counts
// do not fit its head or its packed size passes `budget` (the bytes of
// trigger records the node may still take).
inline bool ReadTrigger(XMLNode n, NodeTrigger& out, std::string& err, SetupNotes& notes,
                        uint64_t budget = kMaxHeldTriggerBytes) {
    CheckAttributes(n, {"name", "type", "from", "tag"}, notes);
    const char* name = n.getAttribute("name");
    const char* type = n.getAttribute("type");
    MyrType t;
    if (!name || !*name || !type || !t.fromString(type)) {
        err = Where(n) + " a trigger needs a name and a valid type";
        return false;
    }
    // A type the records' reader takes only in part (140.x read as 140)
    // would widen the trigger to every message under that part.
    if (!StrictLevels(type)) {
        err = Where(n) + " trigger '" + name + "': type '" + type +
              "' is not a dotted number (1 to 16 numbers from 0 to 65535 joined by dots, the "
              "first not 0)";
        return false;
    }
    if (!FitsRecord(n, "name", kMaxRecordName, err))
        return false;
    // The counts first: a trigger whose records its head cannot count is
    // refused before anything is read or allocated for it.
    uint64_t nFilters = 0, nPosts = 0, nSignals = 0;
    for (int32_t i = 0; i < n.nChildNode(); i++) {
        XMLNode c = n.getChildNode(i);
        nFilters += NameIs(c, "filter");
        nPosts += NameIs(c, "post");
        nSignals += NameIs(c, "signal");
    }
    if (nFilters > kMaxTriggerRecords || nPosts > kMaxTriggerRecords ||
        nSignals > kMaxTriggerRecords) {
        err = Where(n) + " trigger '" + name + "' has " + std::to_string(nFilters) +
              " filters, " + std::to_string(nPosts) + " posts and " + std::to_string(nSignals) +
              " signals; its record holds at most " + std::to_string(kMaxTriggerRecords) +
              " of each";
        return false;
    }
    uint64_t size = TriggerSpec::CalcSize(static_cast<uint32_t>(nFilters), 0, 0,
                                          static_cast<uint32_t>(nPosts),
                                          static_cast<uint32_t>(nSignals));
    if (size > budget) {
        err = Where(n) + " trigger '" + name + "' takes " + std::to_string(size) +
              " bytes as a packed record; the node holds at most " +
              std::to_string(kMaxHeldTriggerBytes) + " bytes of trigger records and has " +
              std::to_string(budget) + " left";
        return false;
    }
    out.block.assign(size, 0);
    TriggerSpec* s = out.subRec();
    s->reset(static_cast<uint32_t>(size));
    s->filterCount = static_cast<uint16_t>(nFilters);
    s->postCount = static_cast<uint16_t>(nPosts);
    s->signalCount = static_cast<uint16_t>(nSignals);
    uint32_t nextFilter = 0, nextPost = 0, nextSignal = 0;
    NameLines postNames;
    for (int32_t i = 0; i < n.nChildNode(); i++) {
        XMLNode c = n.getChildNode(i);
        if (NameIs(c, "filter")) {
            CheckAttributes(c, {"filter", "time", "key", "value"}, notes);
            FilterSpec& f = *s->getFilterSpec(nextFilter++);
            if (!f.fromXML(c)) {
                err = Where(c) + " bad filter in trigger " + name +
                      " (it needs filter, time, key and value)";
                return false;
            }
            if (!FitsRecord(c, "key", kMaxRecordName, err) ||
                !FitsRecord(c, "value", kMaxRecordValue, err))
                return false;
            uint64_t v = 0;
            if (!ReadUnsigned(c.getAttribute("filter"), TRIGGERFILTER_MAXAGE, v) ||
                v < TRIGGERFILTER_HASKEY)
                notes.add(c, std::string("filter '") + c.getAttribute("filter") +
                                 "' is no filter kind (1 to 8); the filter never passes");
            if (!ReadUnsigned(c.getAttribute("time"), UINT64_MAX, v))
                notes.add(c, std::string("time '") + c.getAttribute("time") +
                                 "' is not a number; read as " + std::to_string(f.time));
        } else if (NameIs(c, "post")) {
            PostSpec& p = *s->getPostSpec(nextPost++);
            if (!ReadPost(c, p, notes)) {
                err = Where(c) + " bad post in trigger " + name + " (it needs a name)";
                return false;
            }
            if (!FitsRecord(c, "name", kMaxRecordName, err))
                return false;
            // Lookups by name find the first post of a name: a second one
            // would never be chosen.
            int32_t first = 0;
            if (!postNames.add(p.name, c, first)) {
                err = Where(c) + " post '" + p.name + "' given again in trigger '" + name +
                      "' (first at line " + std::to_string(first) + ")";
                return false;
            }
        } else if (NameIs(c, "signal")) {
            CheckAttributes(c, {"type", "name"}, notes);
            CheckLevels(c, "type", notes);
            SignalSpec& sig = *s->getSignalSpec(nextSignal++);
            if (!sig.fromXML(c)) {
                err = Where(c) + " bad signal in trigger " + name +
                      " (it needs a valid type and a name)";
                return false;
            }
            if (!FitsRecord(c, "name", kMaxRecordName, err))
                return false;
        } else {
            notes.add(c, "is not an element of <trigger>; ignored");
        }
    }
    utils::strcpyavail(s->name, name, sizeof(s->name), true);
    s->type = t;
    s->from = static_cast<uint32_t>(OptionalUnsigned(n, "from", UINT32_MAX, notes));
    s->tag = static_cast<uint32_t>(OptionalUnsigned(n, "tag", UINT32_MAX, notes));
    return true;
}

inline bool ReadTrigger(XMLNode n, NodeTrigger& out, std::string& err) {
    SetupNotes none;
    return ReadTrigger(n, out, err, none);
}

// A text found outside the document element, as a refusal names it: its
// line where the text stands as written, and at most its first 40
// characters (it may be as long as the file).
inline std::string TextOutside(const char* xml, const char* text) {
    std::string t = text ? text : "";
    const size_t shown = 40;
    std::string quoted = "text '" + t.substr(0, shown) + (t.size() > shown ? "...'" : "'");
    if (t.size() > shown)
        quoted += " (" + std::to_string(t.size()) + " characters)";
    const char* at = xml && !t.empty() ? std::strstr(xml, t.substr(0, shown).c_str()) : nullptr;
    if (!at)
        return quoted;
    size_t line = 1 + static_cast<size_t>(std::count(xml, at, '\n'));
    return "line " + std::to_string(line) + ": " + quoted;
}

// The UTF-8 byte-order mark, which files written by XMLNode::writeToFile
// begin with.
const char kByteOrderMark[] = "\xEF\xBB\xBF";

// True when a text holds nothing but blanks and byte-order marks: such a
// text outside the document element is no text.
inline bool OnlyBlanks(const char* t) {
    for (const char* p = t ? t : ""; *p;) {
        if (std::strncmp(p, kByteOrderMark, 3) == 0)
            p += 3;
        else if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            p++;
        else
            return false;
    }
    return true;
}

// A parser's error text without its "Warning: " or "> Error: " prefix: a
// refusal is not a warning.
inline std::string ParseErrorText(XMLError e) {
    std::string t = XMLNode::getError(e);
    for (const char* prefix : {"Warning: ", "> Error: "})
        if (t.rfind(prefix, 0) == 0)
            return t.substr(std::strlen(prefix));
    return t;
}

// The innermost element still open where the text ends, or the empty node
// when none is. The text is read again with an empty element of a name it
// does not hold added at its end: that element lands inside the innermost
// element left open, and is the last child of every element around it.
inline XMLNode ElementOpenAtEnd(const char* xml) {
    std::string mark = "zulta-end-of-text";
    while (std::strstr(xml, mark.c_str()))
        mark += "-";
    std::string text = std::string(xml) + "<" + mark + "/>";
    XMLResults res;
    XMLNode n = XMLNode::parseString(text.c_str(), nullptr, &res);
    XMLNode parent;
    while (!n.isEmpty()) {
        if (n.getName() && mark == n.getName())
            return parent.isEmpty() || !parent.getName() || parent.isDeclaration() ? XMLNode()
                                                                                    : parent;
        parent = n;
        n = n.nChildNode() > 0 ? n.getChildNode(n.nChildNode() - 1) : XMLNode();
    }
    return XMLNode();
}

// Why a text is not well formed, as a refusal says it: the element left open
// when the text ends inside one, else the parser's error and where it
// stands; an error at the end of a text that ends with a line feed is said
// to be after its last line, not on a line past the end.
inline std::string NotWellFormed(const char* xml, const XMLResults& res) {
    if (res.error == eXMLErrorMissingEndTag) {
        XMLNode open = ElementOpenAtEnd(xml);
        if (!open.isEmpty())
            return "not well-formed XML: " + Where(open) + " is not closed where the text ends";
    }
    std::string err = "not well-formed XML: " + ParseErrorText(res.error);
    size_t len = std::strlen(xml);
    size_t lines = static_cast<size_t>(std::count(xml, xml + len, '\n'));
    if (len > 0 && xml[len - 1] == '\n' && res.nLine > 0 && static_cast<size_t>(res.nLine) > lines)
        return err + " at the end of the text, after line " + std::to_string(lines);
    return err + " at line " + std::to_string(res.nLine) + ", column " +
           std::to_string(res.nColumn);
}

// The document element of a text, which must be well formed: no parser
// error or warning, and one element at the top (declarations, comments,
// blanks and byte-order marks aside) named `name`.
inline XMLNode DocumentElement(const char* xml, const char* name, std::string& err) {
    xml = xml ? xml : "";
    if (std::strncmp(xml, kByteOrderMark, 3) == 0)
        xml += 3;
    XMLResults res;
    res.error = eXMLErrorNone;
    res.nLine = res.nColumn = 0;
    XMLNode doc = XMLNode::parseString(xml, nullptr, &res);
    if (res.error != eXMLErrorNone || doc.isEmpty()) {
        err = NotWellFormed(xml, res);
        return XMLNode();
    }
    // The top: the unnamed root's children, or the one element the parser
    // handed out; a declaration holds what follows it.
    std::vector<XMLNode> top;
    XMLNode scope = doc.getName() ? XMLNode() : doc;
    if (doc.getName())
        top.push_back(doc);
    XMLNode found;
    for (;;) {
        if (!scope.isEmpty()) {
            for (int32_t i = 0; i < scope.nText(); i++) {
                if (OnlyBlanks(scope.getText(i)))
                    continue;
                err = "not well-formed XML: " + TextOutside(xml, scope.getText(i)) +
                      " outside the <" + name + "> element";
                return XMLNode();
            }
            for (int32_t i = 0; i < scope.nChildNode(); i++)
                top.push_back(scope.getChildNode(i));
            scope = XMLNode();
        }
        if (top.empty())
            break;
        XMLNode c = top.front();
        top.erase(top.begin());
        if (c.isDeclaration()) {
            scope = c;
            continue;
        }
        if (!found.isEmpty()) {
            err = "not well-formed XML: " + Where(c) + " is a second element at the top";
            return XMLNode();
        }
        found = c;
    }
    if (found.isEmpty() || !NameIs(found, name)) {
        err = found.isEmpty() ? std::string("no <") + name + "> element"
                              : Where(found) + " is not <" + name + ">";
        return XMLNode();
    }
    return found;
}

// A subscription a component asks for: one trigger element.
inline bool ReadSubscription(const char* xml, NodeTrigger& out, std::string& err,
                             std::vector<std::string>* notes = nullptr,
                             uint64_t budget = kMaxHeldTriggerBytes) {
    XMLNode n = DocumentElement(xml, "trigger", err);
    if (n.isEmpty())
        return false;
    SetupNotes sn;
    sn.out = notes;
    return ReadTrigger(n, out, err, sn, budget);
}

struct NodeParameter {
    std::string name, value, type;
    int32_t line = 0;  // where the setup text gives it
};

struct NodeGroup {
    std::string name;
    std::vector<std::string> members;
    std::map<std::string, std::shared_ptr<DataMessage>> pending;

    bool hasMember(const std::string& n) const {
        for (const auto& m : members)
            if (SameText(m, n))
                return true;
        return false;
    }
};

struct NodeComponent {
    uint32_t id = 0;
    int32_t line = 0;  // where the setup text gives it
    std::string name, crank, space;
    uint16_t crankID = 0;
    uint16_t procID = 0;
    std::vector<NodeTrigger> triggers;
    std::vector<NodeGroup> groups;
    std::vector<NodeParameter> params;

    NodeGroup* groupOf(const std::string& trigger) {
        for (auto& g : groups)
            if (g.hasMember(trigger))
                return &g;
        return nullptr;
    }
};

struct NodeSetup {
    uint16_t nodeID = 1;
    std::vector<NodeComponent> components;
    // Bytes of the packed trigger records held, at most kMaxHeldTriggerBytes.
    uint64_t triggerBytes = 0;
};

// Adds the trigger of a subscription text to component `c` of the setup.
// Refused, with the reason in `err`, when the text is not one sound trigger,
// when the node's trigger records would pass their bound, or when the
// component has a trigger of that name already (each message would reach
// it twice).
inline bool AddSubscription(NodeSetup& setup, NodeComponent& c, const char* xml,
                            std::string& err, std::vector<std::string>* notes = nullptr) {
    NodeTrigger t;
    uint64_t left = kMaxHeldTriggerBytes - std::min(setup.triggerBytes, kMaxHeldTriggerBytes);
    if (!ReadSubscription(xml, t, err, notes, left))
        return false;
    for (const NodeTrigger& have : c.triggers) {
        if (SameText(have.name(), t.name())) {
            err = "trigger '" + t.name() + "' given again: component " + c.name +
                  " has a trigger of that name";
            return false;
        }
    }
    t.subRec()->componentID = c.id;
    setup.triggerBytes += t.block.size();
    c.triggers.push_back(std::move(t));
    return true;
}

// A parameter element; false when it is left out (noted).
inline bool ReadParameter(const XMLNode& p, NodeParameter& np, std::string& err,
                          const std::string& comp, SetupNotes& notes) {
    CheckAttributes(p, {"name", "value", "type"}, notes);
    np = NodeParameter{AttrText(p, "name"), AttrText(p, "value"), AttrText(p, "type"),
                       p.getLineNumber()};
    if (np.name.empty()) {
        err = Where(p) + " parameter without a name in " + comp;
        return false;
    }
    if (SameText(np.type, "integer")) {
        int64_t v = 0;
        if (!ReadInteger(np.value.c_str(), v)) {
            notes.add(p, "parameter '" + np.name + "': value '" + np.value +
                             "' is not an integer; parameter left out");
            return false;
        }
    } else if (SameText(np.type, "float")) {
        double v = 0;
        if (!ReadFloat(np.value.c_str(), v)) {
            notes.add(p, "parameter '" + np.name + "': value '" + np.value +
                             "' is not a number; parameter left out");
            return false;
        }
    } else if (!np.type.empty() && !SameText(np.type, "text") && !SameText(np.type, "string")) {
        notes.add(p, "parameter '" + np.name + "': type '" + np.type +
                         "' is none of integer, float and text; read as text");
    }
    return true;
}

// A group element of component `comp`: its members, each read once.  A
// member that names a trigger that feeds another group already is noted:
// a trigger feeds its first group only, so this one would never fire.
inline bool ReadGroup(const XMLNode& e, NodeComponent& comp,
                      std::map<std::string, std::pair<std::string, int32_t>>& fedGroups,
                      std::string& err, SetupNotes& notes) {
    CheckAttributes(e, {"name"}, notes);
    NodeGroup ng;
    ng.name = AttrText(e, "name");
    if (!FitsRecord(e, "name", kMaxRecordName, err))
        return false;
    NameLines members;
    for (int32_t m = 0; m < e.nChildNode(); m++) {
        XMLNode mem = e.getChildNode(m);
        if (!NameIs(mem, "member")) {
            notes.add(mem, "is not an element of <group>; ignored");
            continue;
        }
        CheckAttributes(mem, {"name"}, notes);
        std::string mn = AttrText(mem, "name");
        int32_t first = 0;
        if (mn.empty()) {
            notes.add(mem, "member without a name; ignored");
        } else if (!FitsRecord(mem, "name", kMaxRecordName, err)) {
            return false;
        } else if (!members.add(mn, mem, first)) {
            // The group waits for one message per member name; a name
            // given twice would be waited for twice and never arrive.
            notes.add(mem, "member '" + mn + "' given again in group '" + ng.name +
                               "' (first at line " + std::to_string(first) + "); read once");
        } else {
            ng.members.push_back(mn);
        }
    }
    if (ng.name.empty() || ng.members.empty()) {
        err = Where(e) + " a group needs a name and members in " + comp.name;
        return false;
    }
    for (const std::string& m : ng.members) {
        auto fed = fedGroups.emplace(Lower(m), std::make_pair(ng.name, e.getLineNumber()));
        if (!fed.second)
            notes.add(e, "group '" + ng.name + "': member '" + m + "' feeds group '" +
                             fed.first->second.first + "' (line " +
                             std::to_string(fed.first->second.second) +
                             ") already; a trigger feeds one group, so this group never fires");
    }
    comp.groups.push_back(std::move(ng));
    return true;
}

// Reads the setup text; component ids are given from 1 in document order.
// Each note names something of the text that was left out or not understood.
inline bool ParseSetup(const char* xml, NodeSetup& setup, std::string& err,
                       std::vector<std::string>* noteLines = nullptr) {
    SetupNotes notes;
    notes.out = noteLines;
    XMLNode root = DocumentElement(xml, "node", err);
    if (root.isEmpty())
        return false;
    CheckAttributes(root, {"id"}, notes);
    setup.nodeID = 1;
    setup.triggerBytes = 0;
    if (const char* idText = root.getAttribute("id")) {
        uint64_t id = 0;
        if (ReadUnsigned(idText, 0xFFFF, id) && id)
            setup.nodeID = static_cast<uint16_t>(id);
        else
            notes.add(root, std::string("id '") + idText +
                                "' is not a number from 1 to 65535; node id 1 taken");
    }
    // Names are looked up ignoring case: a second component, parameter,
    // trigger or group of a name could never be told from the first.
    NameLines componentNames;
    for (int32_t i = 0; i < root.nChildNode(); i++) {
        XMLNode c = root.getChildNode(i);
        if (!NameIs(c, "component")) {
            notes.add(c, "is not an element of <node>; ignored");
            continue;
        }
        CheckAttributes(c, {"name", "crank", "space"}, notes);
        NodeComponent comp;
        comp.id = static_cast<uint32_t>(setup.components.size() + 1);
        comp.line = c.getLineNumber();
        comp.name = AttrText(c, "name");
        comp.crank = AttrText(c, "crank");
        comp.space = AttrText(c, "space");
        if (comp.name.empty() || comp.crank.empty()) {
            err = Where(c) + " a component needs a name and a crank";
            return false;
        }
        if (!FitsRecord(c, "name", kMaxComponentName, err) ||
            !FitsRecord(c, "crank", kMaxCrankName, err) ||
            !FitsRecord(c, "space", kMaxSpaceName, err))
            return false;
        int32_t first = 0;
        if (!componentNames.add(comp.name, c, first)) {
            err = Where(c) + " component '" + comp.name + "' given again (first at line " +
                  std::to_string(first) + ")";
            return false;
        }
        NameLines paramNames, triggerNames, groupNames;
        std::map<std::string, std::pair<std::string, int32_t>> fedGroups;
        for (int32_t k = 0; k < c.nChildNode(); k++) {
            XMLNode e = c.getChildNode(k);
            if (NameIs(e, "parameter")) {
                NodeParameter np;
                if (!ReadParameter(e, np, err, comp.name, notes)) {
                    if (!err.empty())
                        return false;
                    continue;
                }
                if (!paramNames.add(np.name, e, first)) {
                    err = Where(e) + " parameter '" + np.name + "' given again in component " +
                          comp.name + " (first at line " + std::to_string(first) + ")";
                    return false;
                }
                comp.params.push_back(std::move(np));
            } else if (NameIs(e, "trigger")) {
                NodeTrigger t;
                if (!ReadTrigger(e, t, err, notes, kMaxHeldTriggerBytes - setup.triggerBytes))
                    return false;
                if (!triggerNames.add(t.name(), e, first)) {
                    err = Where(e) + " trigger '" + t.name() + "' given again in component " +
                          comp.name + " (first at line " + std::to_string(first) + ")";
                    return false;
                }
                t.subRec()->componentID = comp.id;
                setup.triggerBytes += t.block.size();
                comp.triggers.push_back(std::move(t));
            } else if (NameIs(e, "group")) {
                if (!ReadGroup(e, comp, fedGroups, err, notes))
                    return false;
                if (!groupNames.add(comp.groups.back().name, e, first)) {
                    err = Where(e) + " group '" + comp.groups.back().name +
                          "' given again in component " + comp.name + " (first at line " +
                          std::to_string(first) + ")";
                    return false;
                }
            } else {
                notes.add(e, "is not an element of <component>; ignored");
            }
        }
        // The component record counts its parameters in 16 bits: more could
        // never be entered, so the setup is refused before any is.
        if (comp.params.size() > kMaxComponentParameters) {
            err = Where(c) + " component " + comp.name + " has " + std::to_string(comp.params.size()) +
                  " parameters; a component holds at most " + std::to_string(kMaxComponentParameters);
            return false;
        }
        // A group member that names no trigger of its component never
        // arrives, so its group never fires.
        for (const NodeGroup& g : comp.groups)
            for (const std::string& m : g.members)
                if (!triggerNames.has(m))
                    notes.add(c, "group '" + g.name + "': member '" + m +
                                     "' names no trigger of component " + comp.name +
                                     "; the group never fires");
        setup.components.push_back(std::move(comp));
    }
    return true;
}

// A setup as read from its file: a NUL character would end the text there
// and hide whatever follows it, so a text with one before its end is refused.
inline bool ParseSetup(const std::string& text, NodeSetup& setup, std::string& err,
                       std::vector<std::string>* noteLines = nullptr) {
    size_t end = text.find_last_not_of('\0');
    size_t nul = text.find('\0');
    if (end != std::string::npos && nul < end) {
        size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + nul, '\n'));
        err = "line " + std::to_string(line) + ": a NUL character in the text, with more after it";
        return false;
    }
    return ParseSetup(text.c_str(), setup, err, noteLines);
}

// Reads a setup file whole. False with the reason in `err` when it cannot:
// the system's reason for a file that does not open or read, or that it is
// a directory, not a regular file, or empty.
inline bool ReadSetupFile(const std::string& path, std::string& text, std::string& err) {
    text.clear();
    // Opened without blocking, so that a FIFO cannot stall the node.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = std::string("cannot open it: ") + std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) != 0) {
        err = std::string("cannot read it: ") + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        err = std::string("cannot read it: ") + std::strerror(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        err = "cannot read it: not a regular file";
    } else {
        ok = true;
        char buf[65536];
        for (;;) {
            ssize_t got = read(fd, buf, sizeof(buf));
            if (got > 0) {
                text.append(buf, static_cast<size_t>(got));
            } else if (got == 0) {
                break;
            } else if (errno != EINTR) {
                err = std::string("cannot read it: ") + std::strerror(errno);
                ok = false;
                break;
            }
        }
        if (ok && text.empty()) {
            err = "the file is empty";
            ok = false;
        }
    }
    close(fd);
    return ok;
}

// One delivery decided by the router: the message to place into the message
// queue of the component's process.
struct Delivery {
    uint32_t compID;
    std::unique_ptr<DataMessage> msg;
};

// The record goes out with the crank and component of its component; they
// are written into the kept record itself (the same values every time), so
// no copy of it is made per message.
inline std::unique_ptr<DataMessage> MakeTrigger(const NodeComponent& c, NodeTrigger& t,
                                                DataMessage* input) {
    std::unique_ptr<DataMessage> m(new DataMessage(CTRL_TRIGGER, 0));
    m->setTo(c.id);
    t.subRec()->crankID = c.crankID;
    t.subRec()->componentID = c.id;
    m->setData(CTRLKEY_TRIGGERSPEC, t.block.data(), static_cast<uint32_t>(t.block.size()));
    m->setAttachedMessage(CTRLKEY_MESSAGE, input);
    return m;
}

inline std::unique_ptr<DataMessage> MakeGroupTrigger(const NodeComponent& c, NodeGroup& g) {
    NodeTrigger head;
    PackTrigger({}, {}, {}, head);
    TriggerSpec* s = head.subRec();
    utils::strcpyavail(s->name, g.name.c_str(), sizeof(s->name), true);
    s->crankID = c.crankID;
    s->componentID = c.id;
    std::unique_ptr<DataMessage> m(new DataMessage(CTRL_TRIGGER_GROUP, 0));
    m->setTo(c.id);
    m->setData(CTRLKEY_TRIGGERSPEC, head.block.data(), static_cast<uint32_t>(head.block.size()));
    std::map<std::string, DataMessage*> members;
    for (auto& p : g.pending)
        members[p.first] = p.second.get();
    m->setAttachedMessageMap(CTRLKEY_MEMBERS, members);
    g.pending.clear();
    return m;
}

// Decides the deliveries for one posted message.  A direct message (one with
// a receiver) goes to that component unchanged; any other message triggers
// every matching trigger of other components once per trigger, and feeds
// the groups, which fire once each of their members holds a message.
inline std::vector<Delivery> Route(NodeSetup& setup, DataMessage* msg) {
    std::vector<Delivery> out;
    if (msg->getTo()) {
        out.push_back(Delivery{msg->getTo(), std::unique_ptr<DataMessage>(msg->copy())});
        return out;
    }
    for (auto& c : setup.components) {
        if (c.id == msg->getFrom())
            continue;
        for (auto& t : c.triggers) {
            if (!t.matches(msg))
                continue;
            NodeGroup* g = c.groups.empty() ? nullptr : c.groupOf(t.name());
            if (!g) {
                out.push_back(Delivery{c.id, MakeTrigger(c, t, msg)});
                continue;
            }
            g->pending[t.name()] = std::shared_ptr<DataMessage>(msg->copy());
            if (g->pending.size() >= g->members.size())
                out.push_back(Delivery{c.id, MakeGroupTrigger(c, *g)});
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Freeing the process slots of spaces that have ended.

// Why a slot is freed (or kept).
enum class SlotVerdict { Keep, Ended, Silent, NeverStarted, Gone };

struct SweepLimits {
    int64_t silentMS = 3000;         // status 2 to 5 not refreshed for longer
    int64_t neverStartedMS = 30000;  // status 1 (claimed, not connected) for longer
};

// The verdict on one in-use slot as read, silentMS after its last write;
// processRuns tells whether the process it records (if any) still runs.
// A space that ended (status 6 or 7), a connected one that stopped
// refreshing its status, and one whose process is gone are freed. A slot
// just claimed (status 1) has no heartbeat yet: it is freed when its
// process is gone, or after a long silence whoever holds it, since a
// claimed slot that never connects is held by nothing that will.
inline SlotVerdict JudgeSlot(const ProcessSlotView& v, int64_t silentMS, bool processRuns,
                             const SweepLimits& limits = SweepLimits()) {
    if (!v.createdTime)
        return SlotVerdict::Keep;
    if (v.status == PROCESS_STOPPED || v.status == PROCESS_ENDED)
        return SlotVerdict::Ended;
    if (v.osID != 0 && !processRuns)
        return SlotVerdict::Gone;
    if (v.status >= PROCESS_CONNECTING && v.status <= PROCESS_RUNNING && silentMS > limits.silentMS)
        return SlotVerdict::Silent;
    if (v.status == PROCESS_CREATED && silentMS > limits.neverStartedMS)
        return SlotVerdict::NeverStarted;
    return SlotVerdict::Keep;
}

// A slot the sweep judged to free, as it read it.
struct JudgedSlot {
    uint16_t id;
    SlotVerdict verdict;
    ProcessSlotView seen;
};

// How long each slot has gone without a write, as the node sees it on the
// monotonic clock: the silence of a slot begins when the node last saw its
// claim or its heartbeat (lastseen) change, so a step of the wall clock,
// which moves every lastseen written after it, changes nothing. Nor does
// time in which no space could write: a silence counts only from the end
// of the node's last long wait for the process table's lock (another
// process held it, and every heartbeat needs it).
class SlotSilence {
public:
    // Silence of slot id as read in v, at monotonic time now; stallEnd is
    // when the process table's lock last came free after a long hold.
    int64_t silentMS(uint16_t id, const ProcessSlotView& v, uint64_t now, uint64_t stallEnd) {
        if (id >= MAXPROCESSES)
            return 0;
        Seen& s = seen[id];
        if (!s.since || s.created != v.createdTime || s.lastseen != v.lastseen) {
            s.created = v.createdTime;
            s.lastseen = v.lastseen;
            s.since = now;
        }
        uint64_t from = stallEnd > s.since ? stallEnd : s.since;
        if (ownStallEnd > from)
            from = ownStallEnd;
        return now > from ? static_cast<int64_t>((now - from) / 1000) : 0;
    }

    // A sweep begins and ends at monotonic time now. A sweep that begins
    // long after the last one ended follows a stall of the node itself
    // (stopped, or waiting): it may have held the process table's lock
    // meanwhile, right after the last sweep read every slot, and no space
    // could write; a silence counts from then on only.
    void sweepBegins(uint64_t now) {
        if (lastSweepEnd && now > lastSweepEnd && now - lastSweepEnd > NODESTALLUS)
            ownStallEnd = now;
    }
    void sweepEnds(uint64_t now) { lastSweepEnd = now; }
    // Over twice the node's sweep interval.
    static const uint64_t NODESTALLUS = 1000000;

private:
    struct Seen {
        uint64_t created = 0, lastseen = 0, since = 0;
    };
    Seen seen[MAXPROCESSES];
    uint64_t lastSweepEnd = 0, ownStallEnd = 0;
};

// The first half of a sweep: slots 1 to 63, each read in one locked step
// and judged outside the lock; the slots to free, in order. With watch
// (the node's), a silence is measured as SlotSilence does; without, as the
// age of lastseen.
inline std::vector<JudgedSlot> JudgeSlots(ProcessMemory& pm, const SweepLimits& limits = SweepLimits(),
                                          SlotSilence* watch = nullptr) {
    std::vector<JudgedSlot> judged;
    if (watch)
        watch->sweepBegins(GetMonotonicTime());
    for (uint16_t id = 1; id < MAXPROCESSES; id++) {
        ProcessSlotView v;
        if (!pm.getProcessSlotView(id, v) || !v.createdTime)
            continue;
        int64_t silentMS = watch ? watch->silentMS(id, v, GetMonotonicTime(), pm.lockStallEnd())
                                 : GetTimeAge(v.lastseen) / 1000;
        bool runs = v.osID != 0 && utils::RecordedProcessRuns(v.osID, v.osStart);
        SlotVerdict verdict = JudgeSlot(v, silentMS, runs, limits);
        if (verdict != SlotVerdict::Keep)
            judged.push_back(JudgedSlot{id, verdict, v});
    }
    if (watch)
        watch->sweepEnds(GetMonotonicTime());
    return judged;
}

// The second half: frees each judged slot only while it still shows the
// claim, the last write and the process it was judged by (a space that
// claimed it again or wrote its status, or a process id recorded in
// between, keeps it). The slots freed, in order.
inline std::vector<uint16_t> FreeJudgedSlots(ProcessMemory& pm, const std::vector<JudgedSlot>& judged) {
    std::vector<uint16_t> freed;
    for (const JudgedSlot& j : judged)
        if (pm.deleteProcessIfUnchanged(j.id, j.seen.createdTime, j.seen.lastseen, j.seen.osID))
            freed.push_back(j.id);
    return freed;
}

// Whether the space in slot `id` still runs, as the node's stop and its
// drop report judge it: the slot holds the claim `created` (any claim for
// 0), has not ended, and its recorded process runs. With `claimedOnly`, a
// slot made for a space that has not taken it yet counts as holding none:
// nobody reads its queues.
inline bool SlotSpaceRuns(ProcessMemory& pm, uint16_t id, uint64_t created = 0,
                          bool claimedOnly = true) {
    ProcessSlotView v;
    if (!pm.getProcessSlotView(id, v) || !v.createdTime || (created && v.createdTime != created))
        return false;
    if ((claimedOnly && !v.spaceClaimed) || v.status < PROCESS_CREATED || v.status >= PROCESS_STOPPED)
        return false;
    return v.osID == 0 || utils::RecordedProcessRuns(v.osID, v.osStart);
}

inline std::vector<uint16_t> SweepSlots(ProcessMemory& pm, const SweepLimits& limits = SweepLimits(),
                                        SlotSilence* watch = nullptr) {
    return FreeJudgedSlots(pm, JudgeSlots(pm, limits, watch));
}

}  // namespace node
}  // namespace tevaku

#endif  // ZULTA_TOOLS_MYRNODECORE_H
