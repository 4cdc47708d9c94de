// Text forms of the subscription records: one XML element per record whose
// attributes carry the record's fields.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <zulta/HTML.h>
#include <zulta/Subscriptions.h>
#include <zulta/Utils.h>

namespace tevaku {

namespace subs_internal {
std::string FieldText(const char* field, size_t fieldSize);
std::vector<std::string> SplitContent(const PostSpec& post);
}  // namespace subs_internal

using subs_internal::FieldText;

namespace {

// A text field as an attribute value, as every XML writer of the kit
// writes one (toXMLStringUTF8): tab and line ends as character references,
// so that they read back, and what a UTF-8 document cannot hold as U+FFFD.
#define FIELD(f) toXMLStringUTF8(FieldText(f, sizeof(f))).c_str()

// A post content key or value: HTML-encoded as html::EncodeHTML does, except
// for the characters whose HTML form would not survive the reader (the XML
// reader resolves character references before the value is HTML-decoded):
// tabs, line ends and carriage returns become character references, and the
// references of "+", "&" and "%" are written with an escaped "&" so that the
// HTML decoding, not the XML reader, turns them back. A UTF-8 character is
// written as its bytes, as a UTF-8 document holds it (the XML reader and the
// HTML decoding keep them as they are). What an XML document can hold
// neither as it stands nor as a reference (the other control characters, a
// byte from 0x80 up that is no such character: Latin-1 text, a cut
// character) has its reference written with an escaped "&" as well, for the
// HTML decoding to turn back, so every content reads back byte for byte.
std::string ContentText(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    const unsigned char* u = reinterpret_cast<const unsigned char*>(text.data());
    char ref[24];
    for (size_t i = 0; i < text.size(); i++) {
        const char ch = text[i];
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == ' ' || c == '!' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
            (c >= 'a' && c <= 'z')) {
            out += ch;
            continue;
        }
        const size_t n = XMLCharLength(u + i, text.size() - i);
        if (c >= 0x80 && n) {
            out.append(text, i, n);
            i += n - 1;
            continue;
        }
        bool decodedByHTML = c == '+' || c == '&' || c == '%' || n == 0;
        snprintf(ref, sizeof(ref), decodedByHTML ? "&amp;#x%x;" : "&#x%x;", unsigned(c));
        out += ref;
    }
    return out;
}

// "%f" where six decimals give the number back, else every digit needed
// (the unset marker FLOAT64_NOVALUE among them).
std::string FloatText(double v) {
    std::string text = utils::StringFormat("%f", v);
    if (utils::Ascii2Float64(text.c_str(), 0, 0) != v)
        text = utils::StringFormat("%.17g", v);
    return text;
}

// Attribute readers: each fails when the attribute is missing and writes its
// field only when it succeeds.
class AttrReader {
public:
    explicit AttrReader(const XMLNode& n) : node(n) {}

    bool u32(const char* attr, uint32_t& out) const {
        const char* v = node.getAttribute(attr);
        if (!v)
            return false;
        out = utils::Ascii2Uint32(v, 0, 0);
        return true;
    }
    bool u16(const char* attr, uint16_t& out) const {
        uint32_t v;
        if (!u32(attr, v))
            return false;
        out = static_cast<uint16_t>(v & 0xFFFFu);
        return true;
    }
    bool u8(const char* attr, uint8_t& out) const {
        uint32_t v;
        if (!u32(attr, v))
            return false;
        out = static_cast<uint8_t>(v & 0xFFu);
        return true;
    }
    bool u64(const char* attr, uint64_t& out) const {
        const char* v = node.getAttribute(attr);
        if (!v)
            return false;
        out = utils::Ascii2Uint64(v, 0, 0);
        return true;
    }
    bool i64(const char* attr, int64_t& out) const {
        const char* v = node.getAttribute(attr);
        if (!v)
            return false;
        out = utils::Ascii2Int64(v, 0, 0);
        return true;
    }
    bool f64(const char* attr, double& out) const {
        const char* v = node.getAttribute(attr);
        if (!v)
            return false;
        out = utils::Ascii2Float64(v, 0, 0);
        return true;
    }
    // A type or context must be given; the empty text, which the writers
    // give an unset value, reads as unset, any other text must be valid
    // (first level not 0).
    template <typename Levels>
    bool levels(const char* attr, Levels& out) const {
        const char* v = node.getAttribute(attr);
        if (!v)
            return false;
        Levels parsed;
        std::memset(&parsed, 0, sizeof(parsed));
        if (*v && !parsed.fromString(v))
            return false;
        out = parsed;
        return true;
    }
    // Copies the text into its field, which keeps fieldSize - 1 bytes (256
    // of a name, 1024 of a value) and its terminator. A longer text is cut
    // before a UTF-8 character that would not fit whole, and the cut is
    // logged.
    bool text(const char* attr, char* field, size_t fieldSize) const {
        const char* v = node.getAttribute(attr);
        if (!v)
            return false;
        const size_t len = std::strlen(v);
        const size_t keep = utils::UTF8FitLength(v, len, fieldSize - 1);
        if (keep < len)
            utils::LogSystem::LogSystemPrint(
                0, LOG_NOTOPIC, 0,
                "Subscription attribute '%s' of %zu bytes read cut to %zu bytes: '%.*s...'", attr,
                len, keep, static_cast<int>(utils::UTF8FitLength(v, len, 40)), v);
        std::memset(field, 0, fieldSize);
        std::memcpy(field, v, keep);
        return true;
    }

private:
    const XMLNode& node;
};

template <typename R>
bool ParseRecord(R& rec, const char* xml, const char* element) {
    if (!xml)
        return false;
    XMLResults results;
    std::memset(&results, 0, sizeof(results));
    XMLNode node = XMLNode::parseString(xml, element, &results);
    if (results.error != eXMLErrorNone || node.isEmpty())
        return false;
    return rec.fromXML(node);
}

const char* ContentTypeName(const std::string& letter) {
    if (letter == "S")
        return "string";
    if (letter == "I")
        return "integer";
    if (letter == "F")
        return "float";
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// FilterSpec

std::string FilterSpec::toXML() const {
    return utils::StringFormat("\t<filter filter=\"%u\" time=\"%llu\" key=\"%s\" value=\"%s\" />\n",
                               unsigned(filter), (unsigned long long)time, FIELD(key),
                               FIELD(value));
}

bool FilterSpec::fromXML(const char* xml) { return ParseRecord(*this, xml, "filter"); }

bool FilterSpec::fromXML(XMLNode node) {
    AttrReader r(node);
    return r.u8("filter", filter) && r.u64("time", time) && r.text("key", key, sizeof(key)) &&
           r.text("value", value, sizeof(value));
}

// ---------------------------------------------------------------------------
// RetrieveSpec

std::string RetrieveSpec::toXML() const {
    return utils::StringFormat(
        "\t<retrieve source=\"%u\" origin=\"%u\" maxage=\"%llu\" maxcount=\"%u\" type=\"%s\" "
        "context=\"%s\" tag=\"%u\" name=\"%s\" key=\"%s\" keytype=\"%u\" from=\"%u\" to=\"%u\" "
        "starttime=\"%llu\" endtime=\"%llu\" startint=\"%lld\" endint=\"%lld\" "
        "startfloat=\"%s\" endfloat=\"%s\" startstring=\"%s\" endstring=\"%s\" />\n",
        source, origin, (unsigned long long)maxage, maxcount, type.toString().c_str(),
        context.toString().c_str(), tag, FIELD(name), FIELD(key), unsigned(keytype), from, to,
        (unsigned long long)startTime, (unsigned long long)endTime, (long long)startInt,
        (long long)endInt, FloatText(startFloat).c_str(), FloatText(endFloat).c_str(),
        FIELD(startString), FIELD(endString));
}

bool RetrieveSpec::fromXML(const char* xml) { return ParseRecord(*this, xml, "retrieve"); }

bool RetrieveSpec::fromXML(XMLNode node) {
    AttrReader r(node);
    return r.u32("source", source) && r.u32("origin", origin) && r.u64("maxage", maxage) &&
           r.u32("maxcount", maxcount) && r.levels("type", type) &&
           r.levels("context", context) && r.u32("tag", tag) &&
           r.text("name", name, sizeof(name)) && r.text("key", key, sizeof(key)) &&
           r.u8("keytype", keytype) && r.u32("from", from) && r.u32("to", to) &&
           r.u64("starttime", startTime) && r.u64("endtime", endTime) &&
           r.i64("startint", startInt) && r.i64("endint", endInt) &&
           r.f64("startfloat", startFloat) && r.f64("endfloat", endFloat) &&
           r.text("startstring", startString, sizeof(startString)) &&
           r.text("endstring", endString, sizeof(endString));
}

// ---------------------------------------------------------------------------
// QuerySpec

std::string QuerySpec::toXML() const {
    return utils::StringFormat(
        "\t<query source=\"%u\" origin=\"%u\" maxage=\"%llu\" maxcount=\"%u\" context=\"%s\" "
        "binary=\"%s\" name=\"%s\" key=\"%s\" value=\"%s\" type=\"%s\" subdir=\"%s\" "
        "ext=\"%s\" operation=\"%s\" sourcename=\"%s\" hostname=\"%s\" iphost=\"%u\" "
        "ipport=\"%u\" />\n",
        source, origin, (unsigned long long)maxage, maxcount, context.toString().c_str(),
        binary ? "yes" : "no", FIELD(name), FIELD(key), FIELD(value), FIELD(type),
        FIELD(subdir), FIELD(ext), FIELD(operation), FIELD(sourceName), FIELD(hostName),
        ipHost, unsigned(ipPort));
}

bool QuerySpec::fromXML(const char* xml) { return ParseRecord(*this, xml, "query"); }

bool QuerySpec::fromXML(XMLNode node) {
    AttrReader r(node);
    if (!(r.u32("source", source) && r.u32("origin", origin) && r.u64("maxage", maxage) &&
          r.u32("maxcount", maxcount) && r.levels("context", context)))
        return false;
    const char* b = node.getAttribute("binary");
    if (!b)
        return false;
    binary = strcasecmp(b, "yes") == 0;
    return r.text("name", name, sizeof(name)) && r.text("key", key, sizeof(key)) &&
           r.text("value", value, sizeof(value)) && r.text("type", type, sizeof(type)) &&
           r.text("subdir", subdir, sizeof(subdir)) && r.text("ext", ext, sizeof(ext)) &&
           r.text("operation", operation, sizeof(operation)) &&
           r.text("sourcename", sourceName, sizeof(sourceName)) &&
           r.text("hostname", hostName, sizeof(hostName)) && r.u32("iphost", ipHost) &&
           r.u16("ipport", ipPort);
}

// ---------------------------------------------------------------------------
// PostSpec

std::string PostSpec::toXML() const {
    std::string start = utils::StringFormat(
        "\t<post to=\"%u\" type=\"%s\" context=\"%s\" contextchange=\"%s\" tag=\"%u\" "
        "ttl=\"%llu\" policy=\"%u\" name=\"%s\"",
        to, type.toString().c_str(), context.toString().c_str(),
        contextchange.toString().c_str(), tag, (unsigned long long)ttl, unsigned(policy),
        FIELD(name));
    if (contentCount == 0)
        return start + " />\n";
    std::string body;
    std::vector<std::string> pieces = subs_internal::SplitContent(*this);
    if (uint64_t(pieces.size()) == uint64_t(contentCount) * 3) {
        for (size_t i = 0; i + 2 < pieces.size(); i += 3) {
            const char* typeName = ContentTypeName(pieces[i]);
            if (!typeName)
                continue;
            body += utils::StringFormat("\t\t<content type=\"%s\" key=\"%s\" value=\"%s\" />\n",
                                        typeName, ContentText(pieces[i + 1]).c_str(),
                                        ContentText(pieces[i + 2]).c_str());
        }
    }
    return start + ">\n" + body + "</post>\n";
}

bool PostSpec::fromXML(const char* xml) { return ParseRecord(*this, xml, "post"); }

bool PostSpec::fromXML(XMLNode node) {
    AttrReader r(node);
    if (!(r.u32("to", to) && r.levels("type", type) && r.levels("context", context) &&
          r.levels("contextchange", contextchange) && r.u32("tag", tag) && r.u64("ttl", ttl) &&
          r.u8("policy", policy) && r.text("name", name, sizeof(name))))
        return false;
    contentFromXML(node);
    return true;
}

namespace {

// Appends one entry to a post's content when the text still fits.
void AppendContent(PostSpec& post, const char* letter, const std::string& key,
                   const std::string& value) {
    std::string text = FieldText(post.content, sizeof(post.content));
    text += "||";
    text += letter;
    text += "||";
    text += key;
    text += "||";
    text += value;
    if (text.size() > MAXCONTENTLEN - 1)
        return;
    std::memset(post.content, 0, sizeof(post.content));
    std::memcpy(post.content, text.data(), text.size());
    post.contentCount++;
}

}  // namespace

bool PostSpec::contentFromXML(XMLNode node) {
    if (node.isEmpty())
        return true;
    const char* ckey = node.getAttribute("contentkey");
    const char* cval = node.getAttribute("content");
    if (ckey && cval)
        AppendContent(*this, "S", html::DecodeHTML(ckey), html::DecodeHTML(cval));

    // The iterator form resumes after the last child found: one pass over
    // the children, however many there are.
    int32_t next = 0;
    for (XMLNode child = node.getChildNode("content", &next); !child.isEmpty();
         child = node.getChildNode("content", &next)) {
        const char* key = child.getAttribute("key");
        if (!key || !*key)
            continue;
        const char* value = child.getAttribute("content");
        if (!value || !*value)
            value = child.getAttribute("value");
        if (!value || !*value)
            continue;
        const char* type = child.getAttribute("type");
        const char* letter = "S";
        if (type && strcasecmp(type, "integer") == 0)
            letter = "I";
        else if (type && (strcasecmp(type, "double") == 0 || strcasecmp(type, "float") == 0))
            letter = "F";
        AppendContent(*this, letter, html::DecodeHTML(key), html::DecodeHTML(value));
    }
    return true;
}

// ---------------------------------------------------------------------------
// SignalSpec

std::string SignalSpec::toXML() const {
    return utils::StringFormat("\t<signal type=\"%s\" name=\"%s\" />\n", type.toString().c_str(),
                               FIELD(name));
}

bool SignalSpec::fromXML(const char* xml) { return ParseRecord(*this, xml, "signal"); }

bool SignalSpec::fromXML(XMLNode node) {
    AttrReader r(node);
    return r.levels("type", type) && r.text("name", name, sizeof(name));
}

// ---------------------------------------------------------------------------
// TriggerSpec

std::string TriggerSpec::toXML() const {
    std::string out = utils::StringFormat(
        "<trigger name=\"%s\" type=\"%s\" compid=\"%u\" interval=\"%u\" delay=\"%u\" "
        "from=\"%u\" to=\"%u\" tag=\"%u\" filtercount=\"%u\" signalcount=\"%u\" "
        "postcount=\"%u\" context=\"%s\" triggercontext=\"%s\"",
        FIELD(name), type.toString().c_str(), componentID, interval, delay, from, to, tag,
        unsigned(filterCount), unsigned(signalCount), unsigned(postCount),
        context.toString().c_str(), triggerContext.toString().c_str());
    if (!filterCount && !retrieveCount && !queryCount && !postCount && !signalCount)
        return out + " />\n";
    out += ">\n";
    // Records that would reach past the block's size are left out.
    for (uint32_t i = 0; i < filterCount; i++) {
        const FilterSpec* f = getFilterSpec(i);
        if (!f)
            break;
        out += f->toXML();
    }
    for (uint32_t i = 0; i < retrieveCount; i++) {
        const RetrieveSpec* r = getRetrieveSpec(i);
        if (!r)
            break;
        out += r->toXML();
    }
    for (uint32_t i = 0; i < signalCount; i++) {
        const SignalSpec* s = getSignalSpec(i);
        if (!s)
            break;
        out += s->toXML();
    }
    for (uint32_t i = 0; i < queryCount; i++) {
        const QuerySpec* q = getQuerySpec(i);
        if (!q)
            break;
        out += q->toXML();
    }
    for (uint32_t i = 0; i < postCount; i++) {
        const PostSpec* p = getPostSpec(i);
        if (!p)
            break;
        out += p->toXML();
    }
    return out + "</trigger>\n";
}

#undef FIELD

}  // namespace tevaku
