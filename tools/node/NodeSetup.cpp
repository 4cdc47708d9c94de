// Reading setup and subscription texts into the node's records.
#include "NodeSetup.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zulta/ObjectIDs.h>
#include <zulta/Utils.h>
#include <zulta/xml_parser.h>

namespace tevaku {
namespace node {

static uint64_t AttrU64(XMLNode n, const char* name) {
    const char* v = n.getAttribute(name);
    return v ? utils::Ascii2Uint64(v, 0, 0) : 0;
}

static std::string AttrText(XMLNode n, const char* name) {
    const char* v = n.getAttribute(name);
    return v ? std::string(v) : std::string();
}

// Packs the records into one trigger block; the head fields besides the
// counts are left to the caller.  False, with nothing packed, when a count
// does not fit the record.
bool PackTrigger(const std::vector<FilterSpec>& filters, const std::vector<PostSpec>& posts,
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
std::string Where(const XMLNode& n) {
    return "line " + std::to_string(n.getLineNumber()) + ": <" +
           (n.getName() ? n.getName() : "") + ">";
}

// A text longer than its record keeps refuses its element: cut, a name would
// no longer be the one that lookups and group members give, nor a filter's
// value the one it compares with.
static bool FitsRecord(const XMLNode& n, const char* attr, size_t max, std::string& err) {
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

static bool NameIs(const XMLNode& n, const char* name) {
    return n.getName() && strcasecmp(n.getName(), name) == 0;
}

// The text without the blanks around it.
static std::string Trimmed(const char* v) {
    std::string t(v ? v : "");
    size_t a = t.find_first_not_of(" \t\r\n");
    size_t b = t.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

// An unsigned decimal number from 0 to max, the whole text.
static bool ReadUnsigned(const char* v, uint64_t max, uint64_t& out) {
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

static bool ReadInteger(const char* v, int64_t& out) {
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

static bool ReadFloat(const char* v, double& out) {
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

static std::string Lower(std::string t) {
    for (char& c : t)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

// Notes every attribute that is not one of `known`, a known one given again
// or without a value, and any text inside the element.
static void CheckAttributes(const XMLNode& n, std::initializer_list<const char*> known,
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
static uint64_t OptionalUnsigned(const XMLNode& n, const char* name, uint64_t max,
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
static bool StrictLevels(const char* v) {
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
static void CheckLevels(const XMLNode& n, const char* attr, SetupNotes& notes) {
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
static bool ReadPost(XMLNode n, PostSpec& p, SetupNotes& notes) {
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
    // A key that messages refuse is kept in the record, but no message the
    // post makes holds its entry.
    for (const std::string& key : p.refusedContentKeys())
        notes.add(n, "post '" + std::string(p.name) + "': content key '" + key +
                         "' is refused as a message key (a key holding an array or map marker "
                         "must be one element's key as written, such as 'a_-|2|-_' or "
                         "'m_-[x]-_'); the post's messages never hold its entry");
    return true;
}

// Trigger element with filter, post and signal children, packed in place:
// the record is refused before anything is allocated for it when its counts
// do not fit its head or its packed size passes `budget` (the bytes of
// trigger records the node may still take).
bool ReadTrigger(XMLNode n, NodeTrigger& out, std::string& err, SetupNotes& notes,
                        uint64_t budget) {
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

bool ReadTrigger(XMLNode n, NodeTrigger& out, std::string& err) {
    SetupNotes none;
    return ReadTrigger(n, out, err, none);
}

// A text found outside the document element, as a refusal names it: its
// line where the text stands as written, and at most its first 40
// characters (it may be as long as the file).
static std::string TextOutside(const char* xml, const char* text) {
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
static const char kByteOrderMark[] = "\xEF\xBB\xBF";

// True when a text holds nothing but blanks and byte-order marks: such a
// text outside the document element is no text.
static bool OnlyBlanks(const char* t) {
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
static std::string ParseErrorText(XMLError e) {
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
static XMLNode ElementOpenAtEnd(const char* xml) {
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
static std::string NotWellFormed(const char* xml, const XMLResults& res) {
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
static XMLNode DocumentElement(const char* xml, const char* name, std::string& err) {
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
bool ReadSubscription(const char* xml, NodeTrigger& out, std::string& err,
                             std::vector<std::string>* notes,
                             uint64_t budget) {
    XMLNode n = DocumentElement(xml, "trigger", err);
    if (n.isEmpty())
        return false;
    SetupNotes sn;
    sn.out = notes;
    return ReadTrigger(n, out, err, sn, budget);
}

// Adds the trigger of a subscription text to component `c` of the setup.
// Refused, with the reason in `err`, when the text is not one sound trigger,
// when the node's trigger records would pass their bound, or when the
// component has a trigger of that name already (each message would reach
// it twice).
bool AddSubscription(NodeSetup& setup, NodeComponent& c, const char* xml,
                            std::string& err, std::vector<std::string>* notes) {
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
static bool ReadParameter(const XMLNode& p, NodeParameter& np, std::string& err,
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
static bool ReadGroup(const XMLNode& e, NodeComponent& comp,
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
bool ParseSetup(const char* xml, NodeSetup& setup, std::string& err,
                       std::vector<std::string>* noteLines) {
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
bool ParseSetup(const std::string& text, NodeSetup& setup, std::string& err,
                       std::vector<std::string>* noteLines) {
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
bool ReadSetupFile(const std::string& path, std::string& text, std::string& err) {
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

}  // namespace node
}  // namespace tevaku
