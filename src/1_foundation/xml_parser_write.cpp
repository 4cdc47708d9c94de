// xml_parser: writing trees as text and files, and editing them in place.
#include <zulta/xml_parser.h>
#include <zulta/Utils.h>
#include "xml_parser_impl.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace tevaku {

using namespace xmlimpl;

// ---------------------------------------------------------------------------
// Escaping

static inline const char* EntityFor(char c) {
    // Only these five characters are looked up in XMLEntities, so every other byte skips the table
    // search; a character with no table entry still gets nullptr.
    switch (c) {  // the characters of the entity table
    case '&':
    case '<':
    case '>':
    case '"':
    case '\'':
        // The table ends at the first entry whose text is null, and the first entry whose
        // character matches wins.
        for (const XMLCharacterEntity* e = XMLEntities; e->s; e++)
            if (e->c == c) return e->s;
        return nullptr;
    default: return nullptr;
    }
}

namespace {

// In element text a reader turns a carriage return (and CR LF) into a line
// feed: it is written as a character reference there.
inline const char* TextReferenceFor(char c) { return c == '\r' ? "&#13;" : EntityFor(c); }

// In an attribute value a reader turns tab, line feed and carriage return
// into blanks: they are written as character references there.
inline const char* AttrReferenceFor(char c) {
    // Any other character falls through to EntityFor, so quotes, apostrophes, '&', '<' and '>' are
    // still written as entities inside attribute values.
    switch (c) {
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    case '\r': return "&#13;";
    default: return EntityFor(c);
    }
}

// The three bytes of the UTF-8 form; sinks are handed exactly 3 bytes, never the terminating NUL.
const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The one escaping loop of the XML writers: hands sink(bytes, length) the n
// bytes of source in runs, each byte that referenceFor names as its
// reference. With holdable (UTF-8 documents) what an XML 1.0 document
// cannot hold (control characters other than tab and line ends, bytes that
// start no UTF-8 character, U+FFFE, U+FFFF) becomes U+FFFD, one for each
// such byte or character; without it every other character is copied whole
// as the character-length table of the document's encoding measures it.
template <typename Sink>
void EscapeXML(const char* source, size_t n, const char* (*referenceFor)(char), bool holdable,
               Sink&& sink) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(source);
    for (size_t i = 0; i < n;) {
        // References are checked per byte before any character length is measured, so a byte that
        // referenceFor names never becomes part of a multi-byte run or a replacement.
        if (const char* ent = referenceFor(source[i])) {
            sink(ent, strlen(ent));
            i++;
            continue;
        }
        size_t k;
        if (holdable) {
            // XMLCharLength gives 0 for what the document cannot hold. For "A\x01B" this yields
            // 'A', then U+FFFD for the 0x01 byte, then 'B'.
            k = XMLCharLength(u + i, n - i);
            if (k == 0) {
                sink(kReplacement, 3);
                // EF BF BE and EF BF BF are the encodings of U+FFFE and U+FFFF. Skipping all three
                // bytes gives one U+FFFD for such a character. Any other unusable byte is replaced
                // alone, and the next byte is tried afresh.
                const bool nonChar = u[i] == 0xEF && i + 2 < n && u[i + 1] == 0xBF &&
                                     (u[i + 2] & 0xFE) == 0xBE;
                i += nonChar ? 3 : 1;
                continue;
            }
        } else {
            // NextChar reads a 0-terminated text: source is one here.
            k = (size_t)NextChar(source, (int32_t)i) - i;
            // Clamping to 1 keeps the loop advancing on a byte the table gives no length, and
            // keeps a run from reaching past n.
            if (k == 0 || i + k > n) k = 1;
        }
        sink(source + i, k);
        i += k;
    }
}

// Uses the same loop as WriteEscaped with a sink that only adds lengths, so the count matches the
// bytes written for the same arguments. A null source counts as 0.
int32_t EscapedLength(const char* source, const char* (*referenceFor)(char), bool holdable) {
    size_t len = 0;
    if (source)
        EscapeXML(source, strlen(source), referenceFor, holdable,
                  [&len](const char*, size_t l) { len += l; });
    return (int32_t)len;
}

// dest needs EscapedLength(source, referenceFor, holdable) + 1 bytes, since nothing here checks
// its size. A null source leaves just the terminating NUL.
void WriteEscaped(char* dest, const char* source, const char* (*referenceFor)(char), bool holdable) {
    char* o = dest;
    if (source)
        EscapeXML(source, strlen(source), referenceFor, holdable, [&o](const char* p, size_t l) {
            memcpy(o, p, l);
            o += l;
        });
    *o = 0;
}

}  // namespace

// Returns the byte length of the one character at p that XML 1.0 can hold, or 0. For example "\t"
// gives 1, 0x01 gives 0 and 0x7F gives 1.
size_t XMLCharLength(const unsigned char* p, size_t n) {
    if (n == 0) return 0;
    const unsigned char c = p[0];
    if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
    uint32_t cp = 0;
    const size_t len = utils::UTF8MultiByteLength(p, n, &cp);
    // Only the code point that utils::UTF8MultiByteLength reports is checked here; its returned
    // length is passed through otherwise.
    if (cp == 0xFFFE || cp == 0xFFFF) return 0;  // well-formed, but no XML characters
    return len;
}

// Counts entity references only: no U+FFFD replacement and no references for line ends. The
// terminating NUL is not included.
int32_t lengthXMLString(const char* source) {
    return EscapedLength(source, EntityFor, false);
}

// dest must have room for lengthXMLString(source) + 1 bytes; the result is always NUL-terminated.
char* toXMLStringUnSafe(char* dest, const char* source) {
    WriteEscaped(dest, source, EntityFor, false);
    return dest;
}

std::string toXMLStringUTF8(const std::string& source) {
    std::string out;
    // Reserves an eighth beyond the input, e.g. 90 bytes for 80, so moderate escaping appends
    // without reallocating.
    out.reserve(source.size() + source.size() / 8);
    EscapeXML(source.data(), source.size(), AttrReferenceFor, true,
              [&out](const char* p, size_t l) { out.append(p, l); });
    return out;
}

ToXMLStringTool::~ToXMLStringTool() { freeBuffer(); }

// Resetting buflen to 0 makes the next toXML allocate again.
void ToXMLStringTool::freeBuffer() {
    free(buf);
    buf = nullptr;
    buflen = 0;
}

// The buffer is reused across calls and only grows, so each returned pointer stays valid only
// until the next toXML, freeBuffer or destruction.
char* ToXMLStringTool::toXML(const char* source) {
    // The + 1 leaves room for the NUL that toXMLStringUnSafe writes.
    int32_t l = lengthXMLString(source) + 1;
    if (l > buflen) {
        // realloc of a null buffer allocates afresh, which covers the first call. An allocation
        // failure aborts rather than returning null.
        char* nb = (char*)realloc(buf, (size_t)l);
        if (!nb) abort();
        buf = nb;
        buflen = l;
    }
    return toXMLStringUnSafe(buf, source);
}

// ---------------------------------------------------------------------------
// Text output

namespace {

// One writer for two passes: a counting pass with buf null measures len, then a writing pass fills
// a buffer of that size. put itself never checks room.
struct Out {
    char* buf;  // null while counting
    int32_t len;
    void put(const char* s, int32_t n) {
        if (buf) memcpy(buf + len, s, (size_t)n);
        len += n;
    }
    void put(const char* s) { put(s, (int32_t)strlen(s)); }
    void tabs(int32_t n) {
        for (int32_t i = 0; i < n; i++) put("\t", 1);
    }
    // Texts and attribute values; in a UTF-8 document what it cannot hold
    // is written as U+FFFD.
    void escaped(const char* s, const char* (*referenceFor)(char)) {
        // U+FFFD replacement applies only when characterEncoding is UTF-8. Otherwise characters
        // are copied whole by the document's character-length table.
        const bool holdable = characterEncoding == XMLNode::encoding_UTF8;
        EscapeXML(s, strlen(s), referenceFor, holdable,
                  [this](const char* p, size_t l) { put(p, (int32_t)l); });
    }
};

// nFormat -1: no formatting; 0 or more: indentation depth in tabs.
void CreateXMLStringR(const XMLNodeData* d, Out& o, int32_t nFormat) {
    // hasContent counts empty texts too, so an element whose only text is "" is written as
    // "<a></a>" rather than "<a/>".
    const bool fmt = nFormat >= 0;
    const bool hasContent = d->nChild + d->nText + d->nClear > 0;
    // A nameless record writes only its contents, with no tags of its own.
    if (d->lpszName) {
        if (fmt) o.tabs(nFormat);
        o.put("<", 1);
        if (d->isDeclaration) o.put("?", 1);
        o.put(d->lpszName);
        for (int32_t i = 0; i < d->nAttribute; i++) {
            const XMLAttribute& a = d->pAttribute[i];
            // Attributes with a null or empty name are skipped. One with a null value is written
            // as a bare name.
            if (!a.lpszName || !a.lpszName[0]) continue;
            o.put(" ", 1);
            o.put(a.lpszName);
            if (a.lpszValue) {
                o.put("=\"", 2);
                o.escaped(a.lpszValue, AttrReferenceFor);
                o.put("\"", 1);
            }
        }
        // A declaration is closed by "?>" and never gets a closing tag.
        if (d->isDeclaration) {
            o.put("?>", 2);
            if (fmt) o.put("\n", 1);
        } else if (hasContent) {
            o.put(">", 1);
            if (fmt) o.put("\n", 1);
        }
    }
    // Only a named, non-declaration element indents its children one tab deeper. Contents of a
    // nameless record or a declaration stay at its depth. For example "a" holding text "x" at
    // depth 0 gives "<a>\n\tx\n</a>\n".
    const int32_t childFormat = (fmt && d->lpszName && !d->isDeclaration) ? nFormat + 1 : nFormat;
    const int32_t n = d->nChild + d->nText + d->nClear;
    for (int32_t p = 0; p < n; p++) {
        // Each order entry is index * 4 + kind, so entry 9 names item 2 of kind 1. This array
        // alone fixes the output order across texts, clears and children.
        int32_t e = d->pOrder[p];
        int32_t idx = e >> 2;
        switch (e & 3) {
        case eNodeClear: {
            const XMLClear& c = d->pClear[idx];
            // A clear's tags and value are written raw, without escaping. An empty open tag also
            // skips the indentation.
            const char* open = c.lpszOpenTag ? c.lpszOpenTag : "";
            if (fmt && open[0]) o.tabs(nFormat + 1);
            o.put(open);
            if (c.lpszValue) o.put(c.lpszValue);
            if (c.lpszCloseTag) o.put(c.lpszCloseTag);
            if (fmt) o.put("\n", 1);
            break;
        }
        case eNodeText: {
            const char* t = d->pText[idx];
            // Null or empty texts write nothing, not even the line feed.
            if (!t || !t[0]) break;
            if (fmt) o.tabs(nFormat + 1);
            o.escaped(t, TextReferenceFor);
            if (fmt) o.put("\n", 1);
            break;
        }
        case eNodeChild: CreateXMLStringR(d->pChild[idx].d, o, childFormat); break;
        default: break;
        }
    }
    // Elements with content get a closing tag at their own depth. Empty ones close with "/>".
    if (d->lpszName && !d->isDeclaration) {
        if (hasContent) {
            if (fmt) o.tabs(nFormat);
            o.put("</", 2);
            o.put(d->lpszName);
            o.put(">", 1);
            if (fmt) o.put("\n", 1);
        } else {
            o.put("/>", 2);
            if (fmt) o.put("\n", 1);
        }
    }
}

}  // namespace

// Runs CreateXMLStringR twice, counting then writing, so the malloc'd buffer is exactly len + 1
// bytes. The caller releases it with freeXMLString. A null record gives nullptr and size 0.
char* XMLNode::createXMLString(int32_t nFormat, int32_t* pnSize) const {
    if (!d) {
        if (pnSize) *pnSize = 0;
        return nullptr;
    }
    // Indentation happens only when nFormat is nonzero and dropWhiteSpace is set. Otherwise -1
    // writes everything on one line.
    int32_t f = (nFormat && dropWhiteSpace) ? 0 : -1;
    Out count{nullptr, 0};
    CreateXMLStringR(d, count, f);
    char* buf = (char*)malloc((size_t)count.len + 1);
    if (!buf) abort();
    Out o{buf, 0};
    CreateXMLStringR(d, o, f);
    buf[o.len] = 0;
    if (pnSize) *pnSize = o.len;
    return buf;
}

XMLError XMLNode::writeToFile(const char* filename, const char* encoding, char nFormat) const {
    // With no record, no file is opened or created, and the call reports no error.
    if (!d) return eXMLErrorNone;
    FILE* f = fopen(filename, "wbe");
    if (!f) return eXMLErrorCannotOpenWriteFile;
    bool ok = true;
    bool header = false;
    // An XML declaration is prepended unless the record is itself a declaration, or is nameless
    // and its first entry in the child array is one. A nameless record with no children does get
    // one.
    if (!d->isDeclaration) {
        if (d->lpszName) header = true;
        else header = d->nChild == 0 || !d->pChild[0].d->isDeclaration;
    }
    if (header) {
        const char* name;
        // UTF-8 and Shift-JIS name their encoding themselves and ignore the encoding argument.
        // Other encodings use it, or ISO-8859-1 when it is null.
        if (characterEncoding == encoding_UTF8) {
            ok = fwrite("\xEF\xBB\xBF", 3, 1, f) == 1;
            name = "utf-8";
        } else if (characterEncoding == encoding_ShiftJIS) {
            name = "SHIFT-JIS";
        } else {
            name = encoding ? encoding : "ISO-8859-1";
        }
        if (ok && fprintf(f, "<?xml version=\"1.0\" encoding=\"%s\"?>\n", name) < 0) ok = false;
    } else if (characterEncoding == encoding_UTF8) {
        ok = fwrite("\xEF\xBB\xBF", 3, 1, f) == 1;
    }
    int32_t len = 0;
    char* t = createXMLString(nFormat, &len);
    // ok gathers every write and the fclose result, so any failure becomes
    // eXMLErrorCannotWriteFile. The text is freed either way.
    if (ok && len > 0 && fwrite(t, (size_t)len, 1, f) != 1) ok = false;
    freeXMLString(t);
    if (fclose(f) != 0) ok = false;
    return ok ? eXMLErrorNone : eXMLErrorCannotWriteFile;
}

// ---------------------------------------------------------------------------
// Building

XMLNode XMLNode::createXMLTopNode_WOSD(char* lpszName, bool isDecl) {
    // Keeps the caller's heap string as the name. createXMLTopNode below stores a stringDup copy
    // instead.
    return XMLNode(nullptr, lpszName, isDecl);
}

XMLNode XMLNode::createXMLTopNode(const char* lpszName, bool isDecl) {
    return XMLNode(nullptr, stringDup(lpszName), isDecl);
}

XMLNode XMLNode::addChild_WOSD(char* lpszName, bool isDecl, int32_t pos) {
    // A _WOSD call owns the name it is passed, so the name is freed even on failure.
    if (!d || !lpszName) {
        free(lpszName);
        return XMLNode();
    }
    XMLNode c(d, lpszName, isDecl);
    int32_t k = AddToOrder(d, 0, pos, d->nChild, (void**)&d->pChild, sizeof(XMLNode), eNodeChild);
    d->pChild[k].d = c.d;  // the array takes the new record's first reference
    d->nChild++;
    // c gives up its pointer, so the reference now held by the child array is not dropped along
    // with c.
    XMLNodeData* r = c.d;
    c.d = nullptr;
    return XMLNode(r);
}

XMLNode XMLNode::addChild(const char* lpszName, bool isDecl, int32_t pos) {
    if (!d || !lpszName) return XMLNode();
    return addChild_WOSD(stringDup(lpszName), isDecl, pos);
}

XMLNode XMLNode::addChild(XMLNode childNode, int32_t pos) {
    XMLNodeData* dc = childNode.d;
    if (!d || !dc) return childNode;
    // Walks up from this record. If childNode is this record or one of its ancestors, nothing
    // changes and an empty handle is returned.
    for (XMLNodeData* p = d; p; p = p->pParent)
        if (p == dc) return XMLNode();  // would make a cycle
    if (dc->pParent) {
        // Detaching shifts later entries down by one. Moving B in [A,B,C,D] to pos 3 becomes pos
        // 2, giving [A,C,B,D].
        if (dc->pParent == d && pos >= 0) {
            int32_t old = positionOfChildNode(childNode);
            if (old >= 0 && old < pos) pos--;
        }
        DetachFromParent(dc);  // the former parent's reference moves here
    } else {
        // An unparented record gains the reference the child array will hold, alongside the
        // caller's handle.
        dc->ref_count++;
    }
    dc->pParent = d;
    int32_t k = AddToOrder(d, 0, pos, d->nChild, (void**)&d->pChild, sizeof(XMLNode), eNodeChild);
    d->pChild[k].d = dc;
    d->nChild++;
    return childNode;
}

XMLAttribute* XMLNode::addAttribute_WOSD(char* lpszName, char* lpszValue) {
    if (!d || !lpszName) {
        free(lpszName);
        free(lpszValue);
        // emptyXMLAttribute is one shared object returned for every failure.
        return &emptyXMLAttribute;
    }
    // Step 0 grows by exactly one element each time. The same name may be added twice, and
    // attributes never enter the order array.
    d->pAttribute = (XMLAttribute*)GrowArray(d, d->pAttribute, d->nAttribute, 0, sizeof(XMLAttribute));
    if (!d->pAttribute) abort();
    XMLAttribute* a = &d->pAttribute[d->nAttribute++];
    a->lpszName = lpszName;
    a->lpszValue = lpszValue;
    return a;
}

XMLAttribute* XMLNode::addAttribute(const char* lpszName, const char* lpszValue) {
    if (!d || !lpszName) return &emptyXMLAttribute;
    return addAttribute_WOSD(stringDup(lpszName), stringDup(lpszValue));
}

// The text is stored unescaped and returned as the very pointer later matched by identity in
// indexText.
const char* XMLNode::addText_WOSD(char* lpszValue, int32_t pos) {
    if (!d || !lpszValue) {
        free(lpszValue);
        return nullptr;
    }
    int32_t k = AddToOrder(d, 0, pos, d->nText, (void**)&d->pText, sizeof(char*), eNodeText);
    d->pText[k] = lpszValue;
    d->nText++;
    return lpszValue;
}

const char* XMLNode::addText(const char* lpszValue, int32_t pos) {
    if (!d || !lpszValue) return nullptr;
    return addText_WOSD(DupN(lpszValue, (int32_t)strlen(lpszValue)), pos);
}

XMLClear* XMLNode::addClear_WOSD(char* lpszValue, const char* lpszOpen, const char* lpszClose,
                                 int32_t pos) {
    if (!d || !lpszValue) {
        free(lpszValue);
        return &emptyXMLClear;
    }
    // Null tags fall back to the first XMLClearTags entry. Tags are stored as given, and
    // deleteClear frees only the value, so tag texts must stay valid for the clear's life.
    if (!lpszOpen) lpszOpen = XMLClearTags[0].lpszOpen;
    if (!lpszClose) lpszClose = XMLClearTags[0].lpszClose;
    int32_t k = AddToOrder(d, 0, pos, d->nClear, (void**)&d->pClear, sizeof(XMLClear), eNodeClear);
    XMLClear* c = &d->pClear[k];
    c->lpszValue = lpszValue;
    c->lpszOpenTag = lpszOpen;
    c->lpszCloseTag = lpszClose;
    d->nClear++;
    return c;
}

XMLClear* XMLNode::addClear(const char* lpszValue, const char* lpszOpen, const char* lpszClose,
                            int32_t pos) {
    if (!d || !lpszValue) return &emptyXMLClear;
    return addClear_WOSD(DupN(lpszValue, (int32_t)strlen(lpszValue)), lpszOpen, lpszClose, pos);
}

// ---------------------------------------------------------------------------
// Updating

static char* DupOrNull(const char* s) { return s ? DupN(s, (int32_t)strlen(s)) : nullptr; }

const char* XMLNode::updateName_WOSD(char* lpszName) {
    if (!d) {
        free(lpszName);
        return nullptr;
    }
    // The arena is marked before a heap text is stored, so later InArena checks scan its chunks
    // instead of assuming every pointer lies in the arena.
    MarkEdited(d);
    // Storing the same pointer again must not free it first. An old text lying in the arena is
    // left in place.
    if (d->lpszName != lpszName) FreeOwned(d, d->lpszName);
    d->lpszName = lpszName;
    return lpszName;
}

const char* XMLNode::updateName(const char* lpszName) {
    if (!d) return nullptr;
    return updateName_WOSD(DupOrNull(lpszName));
}

XMLAttribute* XMLNode::updateAttribute_WOSD(char* lpszNewValue, char* lpszNewName, int32_t i) {
    if (!d || i < 0) {
        free(lpszNewValue);
        free(lpszNewName);
        return nullptr;
    }
    // An index past the end adds a new attribute only when a new name is given. Otherwise the
    // value is freed and null returned.
    if (i >= d->nAttribute) {
        if (lpszNewName) return addAttribute_WOSD(lpszNewName, lpszNewValue);
        free(lpszNewValue);
        return nullptr;
    }
    MarkEdited(d);
    XMLAttribute* a = &d->pAttribute[i];
    if (a->lpszValue != lpszNewValue) FreeOwned(d, a->lpszValue);
    a->lpszValue = lpszNewValue;
    // A null new name keeps the current name. A null value leaves a bare attribute name in the
    // output.
    if (lpszNewName) {
        if (a->lpszName != lpszNewName) FreeOwned(d, a->lpszName);
        a->lpszName = lpszNewName;
    }
    return a;
}

XMLAttribute* XMLNode::updateAttribute(const char* lpszNewValue, const char* lpszNewName,
                                       int32_t i) {
    if (!d || i < 0) return nullptr;
    return updateAttribute_WOSD(DupOrNull(lpszNewValue), DupOrNull(lpszNewName), i);
}

XMLAttribute* XMLNode::updateAttribute_WOSD(char* lpszNewValue, char* lpszNewName,
                                            const char* lpszOldName) {
    if (!d) {
        free(lpszNewValue);
        free(lpszNewName);
        return &emptyXMLAttribute;
    }
    // Only the first case-insensitive name match is updated. A null old name skips the search and
    // goes straight to adding.
    if (lpszOldName) {
        for (int32_t i = 0; i < d->nAttribute; i++)
            if (d->pAttribute[i].lpszName && strcasecmp(d->pAttribute[i].lpszName, lpszOldName) == 0)
                return updateAttribute_WOSD(lpszNewValue, lpszNewName, i);
    }
    if (lpszNewName) return addAttribute_WOSD(lpszNewName, lpszNewValue);
    // With no new name, a copy of the old name names the added attribute.
    if (lpszOldName) return addAttribute_WOSD(DupOrNull(lpszOldName), lpszNewValue);
    free(lpszNewValue);
    return &emptyXMLAttribute;
}

XMLAttribute* XMLNode::updateAttribute(const char* lpszNewValue, const char* lpszNewName,
                                       const char* lpszOldName) {
    if (!d) return &emptyXMLAttribute;
    return updateAttribute_WOSD(DupOrNull(lpszNewValue), DupOrNull(lpszNewName), lpszOldName);
}

// Takes ownership of the two strings inside newAttribute, not of the struct. oldAttribute is used
// only for its name.
XMLAttribute* XMLNode::updateAttribute_WOSD(XMLAttribute* newAttribute, XMLAttribute* oldAttribute) {
    if (!newAttribute) return d ? nullptr : &emptyXMLAttribute;
    char* value = const_cast<char*>(newAttribute->lpszValue);
    char* name = const_cast<char*>(newAttribute->lpszName);
    if (oldAttribute) return updateAttribute_WOSD(value, name, oldAttribute->lpszName);
    return addAttribute_WOSD(name, value);
}

XMLAttribute* XMLNode::updateAttribute(XMLAttribute* newAttribute, XMLAttribute* oldAttribute) {
    if (!newAttribute) return d ? nullptr : &emptyXMLAttribute;
    if (oldAttribute)
        return updateAttribute(newAttribute->lpszValue, newAttribute->lpszName,
                               oldAttribute->lpszName);
    return addAttribute(newAttribute->lpszName, newAttribute->lpszValue);
}

const char* XMLNode::updateText_WOSD(char* lpszNewValue, int32_t i) {
    if (!d || i < 0 || !lpszNewValue) {
        free(lpszNewValue);
        return nullptr;
    }
    // An index past the end appends the text at the end of the order.
    if (i >= d->nText) return addText_WOSD(lpszNewValue, -1);
    MarkEdited(d);
    if (d->pText[i] != lpszNewValue) FreeOwned(d, d->pText[i]);
    d->pText[i] = lpszNewValue;
    return lpszNewValue;
}

const char* XMLNode::updateText(const char* lpszNewValue, int32_t i) {
    if (!d || i < 0 || !lpszNewValue) return nullptr;
    return updateText_WOSD(DupOrNull(lpszNewValue), i);
}

const char* XMLNode::updateText_WOSD(char* lpszNewValue, const char* lpszOldValue) {
    if (!d) {
        free(lpszNewValue);
        return nullptr;
    }
    // Matches by pointer identity: an equal but distinct copy is not found, and the new text is
    // appended instead. A null old value selects text 0.
    int32_t i = indexText(lpszOldValue);
    if (i < 0) return addText_WOSD(lpszNewValue, -1);
    return updateText_WOSD(lpszNewValue, i);
}

const char* XMLNode::updateText(const char* lpszNewValue, const char* lpszOldValue) {
    if (!d || !lpszNewValue) return nullptr;
    return updateText_WOSD(DupOrNull(lpszNewValue), lpszOldValue);
}

XMLClear* XMLNode::updateClear_WOSD(char* lpszNewContent, int32_t i) {
    if (!d || i < 0 || !lpszNewContent) {
        free(lpszNewContent);
        return nullptr;
    }
    // Past the end, a clear is appended with the default tags. An update keeps the existing
    // clear's tags.
    if (i >= d->nClear) return addClear_WOSD(lpszNewContent, nullptr, nullptr, -1);
    MarkEdited(d);
    XMLClear* c = &d->pClear[i];
    if (c->lpszValue != lpszNewContent) FreeOwned(d, c->lpszValue);
    c->lpszValue = lpszNewContent;
    return c;
}

XMLClear* XMLNode::updateClear(const char* lpszNewContent, int32_t i) {
    if (!d || i < 0 || !lpszNewContent) return nullptr;
    return updateClear_WOSD(DupOrNull(lpszNewContent), i);
}

XMLClear* XMLNode::updateClear_WOSD(char* lpszNewValue, const char* lpszOldValue) {
    if (!d) {
        free(lpszNewValue);
        return nullptr;
    }
    int32_t i = indexClear(lpszOldValue);
    if (i < 0) return addClear_WOSD(lpszNewValue, nullptr, nullptr, -1);
    return updateClear_WOSD(lpszNewValue, i);
}

XMLClear* XMLNode::updateClear(const char* lpszNewValue, const char* lpszOldValue) {
    if (!d || !lpszNewValue) return nullptr;
    return updateClear_WOSD(DupOrNull(lpszNewValue), lpszOldValue);
}

// Only newP's value is taken; its tags are ignored. Without oldP, or without a record, the value
// is freed and nothing is added.
XMLClear* XMLNode::updateClear_WOSD(XMLClear* newP, XMLClear* oldP) {
    if (!newP) return nullptr;
    char* value = const_cast<char*>(newP->lpszValue);
    if (!oldP || !d) {
        free(value);
        return nullptr;
    }
    return updateClear_WOSD(value, oldP->lpszValue);
}

XMLClear* XMLNode::updateClear(XMLClear* newP, XMLClear* oldP) {
    if (!newP || !oldP || !d) return nullptr;
    return updateClear(newP->lpszValue, oldP->lpszValue);
}

// ---------------------------------------------------------------------------
// Deleting

void XMLNode::deleteNodeContent() {
    if (!d) return;
    // The record is detached before emptying, so the parent's arrays no longer point at it. The
    // array's reference is dropped while this handle keeps its own.
    if (d->pParent) {
        DetachFromParent(d);
        d->pParent = nullptr;
        d->ref_count--;  // the reference the parent's array held; this handle keeps one
    }
    // ForceEmpty frees the whole subtree content even where other handles still hold parts of it.
    ForceEmpty(d);
}

void XMLNode::deleteAttribute(int32_t i) {
    if (!d || i < 0 || i >= d->nAttribute) return;
    FreeOwned(d, d->pAttribute[i].lpszName);
    FreeOwned(d, d->pAttribute[i].lpszValue);
    d->nAttribute--;
    // Later attributes shift down one index, so an XMLAttribute* obtained earlier for a later
    // attribute now points at its successor.
    memmove(d->pAttribute + i, d->pAttribute + i + 1,
            (size_t)(d->nAttribute - i) * sizeof(XMLAttribute));
    // The emptied array is released and nulled, so the next add grows from count 0.
    if (d->nAttribute == 0) {
        FreeOwned(d, d->pAttribute);
        d->pAttribute = nullptr;
    }
}

void XMLNode::deleteAttribute(const char* lpszName) {
    if (!d || !lpszName) return;
    for (int32_t i = 0; i < d->nAttribute; i++) {
        // Only the first case-insensitive match is removed; duplicates remain.
        if (d->pAttribute[i].lpszName && strcasecmp(d->pAttribute[i].lpszName, lpszName) == 0) {
            deleteAttribute(i);
            return;
        }
    }
}

void XMLNode::deleteAttribute(XMLAttribute* a) {
    // Deletes the first attribute bearing a's name, which need not be a itself.
    if (a) deleteAttribute(a->lpszName);
}

void XMLNode::deleteText(int32_t i) {
    if (!d || i < 0 || i >= d->nText) return;
    FreeOwned(d, d->pText[i]);
    d->nText--;
    memmove(d->pText + i, d->pText + i + 1, (size_t)(d->nText - i) * sizeof(char*));
    if (d->nText == 0) {
        FreeOwned(d, d->pText);
        d->pText = nullptr;
    }
    // The text count is lowered before RemoveOrderElement, as that function requires. In
    // [t0,t1,t2], deleting 1 makes t2 index 1.
    RemoveOrderElement(d, eNodeText, i);
}

void XMLNode::deleteText(const char* lpszValue) { deleteText(indexText(lpszValue)); }

void XMLNode::deleteClear(int32_t i) {
    if (!d || i < 0 || i >= d->nClear) return;
    FreeOwned(d, d->pClear[i].lpszValue);
    d->nClear--;
    memmove(d->pClear + i, d->pClear + i + 1, (size_t)(d->nClear - i) * sizeof(XMLClear));
    if (d->nClear == 0) {
        FreeOwned(d, d->pClear);
        d->pClear = nullptr;
    }
    RemoveOrderElement(d, eNodeClear, i);
}

void XMLNode::deleteClear(const char* lpszValue) { deleteClear(indexClear(lpszValue)); }

// A null pointer passes a null value, which indexClear maps to the first clear, so the first clear
// is deleted.
void XMLNode::deleteClear(XMLClear* a) { deleteClear(indexClear(a ? a->lpszValue : nullptr)); }

// ---------------------------------------------------------------------------
// Positions

int32_t XMLNode::indexText(const char* lpszValue) const {
    if (!d) return -1;
    // A null value selects the first text when there is one, so null-valued updates, deletes and
    // positions act on index 0.
    if (!lpszValue) return d->nText > 0 ? 0 : -1;
    for (int32_t i = 0; i < d->nText; i++)
        if (d->pText[i] == lpszValue) return i;
    return -1;
}

int32_t XMLNode::indexClear(const char* lpszValue) const {
    if (!d) return -1;
    if (!lpszValue) return d->nClear > 0 ? 0 : -1;
    for (int32_t i = 0; i < d->nClear; i++)
        if (d->pClear[i].lpszValue == lpszValue) return i;
    return -1;
}

// An index past the end is clamped to the last item: with 3 texts, i = 7 gives the position of
// text 2. A count of 0 or a negative i gives -1.
static int32_t PositionOfKind(const XMLNodeData* d, int32_t count, int32_t i, int32_t kind) {
    if (!d || count == 0 || i < 0) return -1;
    if (i >= count) i = count - 1;
    return FindPosition(d, i, kind);
}

int32_t XMLNode::positionOfText(int32_t i) const {
    return PositionOfKind(d, nText(), i, eNodeText);
}

int32_t XMLNode::positionOfText(const char* lpszValue) const {
    int32_t i = indexText(lpszValue);
    // Matching here is by pointer identity and has no clamping; an unknown value gives -1.
    return i < 0 ? -1 : FindPosition(d, i, eNodeText);
}

int32_t XMLNode::positionOfClear(int32_t i) const {
    return PositionOfKind(d, nClear(), i, eNodeClear);
}

int32_t XMLNode::positionOfClear(const char* lpszValue) const {
    int32_t i = indexClear(lpszValue);
    return i < 0 ? -1 : FindPosition(d, i, eNodeClear);
}

int32_t XMLNode::positionOfClear(XMLClear* a) const {
    return positionOfClear(a ? a->lpszValue : (const char*)nullptr);
}

int32_t XMLNode::positionOfChildNode(int32_t i) const {
    return PositionOfKind(d, nChildNode(), i, eNodeChild);
}

int32_t XMLNode::positionOfChildNode(XMLNode x) const {
    if (!d || !x.d) return -1;
    // Matches by record pointer, so any handle to the same record finds it.
    for (int32_t i = 0; i < d->nChild; i++)
        if (d->pChild[i].d == x.d) return FindPosition(d, i, eNodeChild);
    return -1;
}

// Finds the count-th child, counted from 0, whose name matches case-insensitively; nameless
// children are skipped. A null name falls back to the clamped numeric lookup.
int32_t XMLNode::positionOfChildNode(const char* name, int32_t count) const {
    if (!name) return positionOfChildNode(count);
    if (!d || count < 0) return -1;
    int32_t k = 0;
    for (int32_t i = 0; i < d->nChild; i++) {
        const char* n = d->pChild[i].d->lpszName;
        if (n && strcasecmp(n, name) == 0) {
            if (k == count) return FindPosition(d, i, eNodeChild);
            k++;
        }
    }
    return -1;
}

}  // namespace tevaku
