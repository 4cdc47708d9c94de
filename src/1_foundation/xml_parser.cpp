// xml_parser: node model, lookups, reference counting and the parser.
#include <zulta/xml_parser.h>
#include "xml_parser_impl.h"

#include <zulta/UnitTestFramework.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

namespace tevaku {

using namespace xmlimpl;

// ---------------------------------------------------------------------------
// Tables and module-wide settings

#define XML_R16(v) v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v

const unsigned char XML_utf8ByteTable[256] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x00
    XML_R16(1), XML_R16(1), XML_R16(1), XML_R16(1), XML_R16(1), XML_R16(1),
    XML_R16(1),                                      // 0x10-0x7F
    XML_R16(1), XML_R16(1), XML_R16(1), XML_R16(1),  // 0x80-0xBF
    1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 0xC0
    XML_R16(2),                                      // 0xD0
    XML_R16(3),                                      // 0xE0
    4, 4, 4, 4, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1   // 0xF0
};

const unsigned char XML_asciiByteTable[256] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    XML_R16(1), XML_R16(1), XML_R16(1), XML_R16(1), XML_R16(1), XML_R16(1), XML_R16(1),
    XML_R16(1), XML_R16(1), XML_R16(1), XML_R16(1), XML_R16(1), XML_R16(1), XML_R16(1),
    XML_R16(1)};

const unsigned char XML_sjisByteTable[256] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x00
    XML_R16(1), XML_R16(1), XML_R16(1), XML_R16(1), XML_R16(1), XML_R16(1),
    XML_R16(1),                                      // 0x10-0x7F
    1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 0x80
    XML_R16(2),                                      // 0x90
    XML_R16(1), XML_R16(1), XML_R16(1), XML_R16(1),  // 0xA0-0xDF
    XML_R16(2),                                      // 0xE0
    XML_R16(1)                                       // 0xF0
};

#undef XML_R16

XMLNode::XMLCharEncoding characterEncoding = XMLNode::encoding_UTF8;
// Starts as the UTF-8 table, in step with characterEncoding, which also starts as UTF-8.
const unsigned char* XML_ByteTable = XML_utf8ByteTable;
bool guessWideCharChars = true;
// When set, maybeAddTxT trims white space from both ends of every text run and drops runs that are
// white space only.
bool dropWhiteSpace = true;

// Clear sections as opener, opener length in bytes, and closer. GetNextToken tries them in this
// order, stops at the first match and ends at the null sentinel. Openers are compared
// case-sensitively, so a lower-case "<pre>" is parsed as an element. parseClearTag recognises the
// DOCTYPE entry by its address (index 1), so its position must stay.
ALLXMLClearTag XMLClearTags[] = {{"<![CDATA[", 9, "]]>"},
                                 {"<!DOCTYPE", 9, ">"},
                                 {"<PRE>", 5, "</PRE>"},
                                 {"<Script>", 8, "</Script>"},
                                 {"<!--", 4, "-->"},
                                 {nullptr, 0, nullptr}};

// Named entities with their full length, '&' and ';' included, and the byte each stands for.
// fromXMLString matches them ignoring ASCII case, so "&AMP;" also decodes to '&'.
XMLCharacterEntity XMLEntities[] = {{"&amp;", 5, '&'},   {"&lt;", 4, '<'},
                                    {"&gt;", 4, '>'},    {"&quot;", 6, '"'},
                                    {"&apos;", 6, '\''}, {nullptr, 0, '\0'}};

// Shared empty values that lookups hand back on a miss: a node with no record, and a clear and an
// attribute whose pointers are all null.
XMLNode XMLNode::emptyXMLNode;
XMLClear XMLNode::emptyXMLClear = {nullptr, nullptr, nullptr};
XMLAttribute XMLNode::emptyXMLAttribute = {nullptr, nullptr};

// Closer of a DOCTYPE with an internal subset. parseClearTag switches to it once a '<' appears
// before any '>'.
static const char* const kDoctypeSubsetClose = "]>";

// ---------------------------------------------------------------------------
// Shared helpers

namespace xmlimpl {

// Copies n bytes of s into a new heap string and always adds a terminator. A negative n gives an
// empty string, and a failed malloc gives null.
char* DupN(const char* s, int32_t n) {
    if (n < 0) n = 0;
    char* r = (char*)malloc((size_t)n + 1);
    if (!r) return nullptr;
    if (n) memcpy(r, s, (size_t)n);
    r[n] = 0;
    return r;
}

// ---- arenas ----


// Largest arena chunk: big documents take several, so that memory comes in
// steps the heap reuses from one document to the next.
static const size_t kMaxChunk = 1 << 20;

// One malloc block holds the chunk header followed by `size` usable bytes. Its used count starts
// at 0.
static ArenaChunk* NewChunk(size_t size) {
    ArenaChunk* c = (ArenaChunk*)malloc(sizeof(ArenaChunk) + size);
    if (!c) abort();  // out of memory, as the heap paths of the parser
    c->next = nullptr;
    c->size = size;
    c->used = 0;
    return c;
}

// The first chunk is 1.5 times the document plus 1024 bytes, capped at kMaxChunk. A 10,000-byte
// document gets 16,024 bytes; a 1 MiB document gets exactly kMaxChunk. nextSize remembers the last
// chunk size so that later chunks double from it.
XmlArena* NewArena(size_t expectedBytes) {
    XmlArena* a = (XmlArena*)malloc(sizeof(XmlArena));
    if (!a) abort();
    // Texts, records and arrays of a parsed document take somewhat more than
    // the document itself; one chunk holds them all for documents up to a
    // few hundred kilobytes, larger ones take chunks of kMaxChunk.
    size_t first = expectedBytes + expectedBytes / 2 + 1024;
    if (first > kMaxChunk) first = kMaxChunk;
    a->chunks = NewChunk(first);
    a->records = 0;
    a->nextSize = first;
    a->edited = false;
    return a;
}

// Takes a new chunk for a request of n bytes. Its size is twice the last chunk size, capped at
// kMaxChunk but never below n, so a single request larger than kMaxChunk still gets a chunk of its
// own. For example, after a 16,024-byte first chunk the next one is 32,048 bytes. The new chunk
// becomes the head of the list, and the request takes its first n bytes.
void* ArenaAllocSlow(XmlArena* a, size_t n) {
    size_t size = a->nextSize * 2;
    if (size > kMaxChunk) size = kMaxChunk;
    if (size < n) size = n;
    a->nextSize = size;
    ArenaChunk* c = NewChunk(size);
    c->next = a->chunks;
    a->chunks = c;
    c->used = n;
    return c->bytes();
}

// Frees every chunk and then the arena header; every pointer into the arena is dangling
// afterwards.
static void DestroyArena(XmlArena* a) {
    ArenaChunk* c = a->chunks;
    while (c) {
        ArenaChunk* n = c->next;
        free(c);
        c = n;
    }
    free(a);
}

XMLNodeData* NewRecord(XmlArena* a) {
    size_t n = kRecordPrefix + sizeof(XMLNodeData);
    char* m = (char*)(a ? ArenaAlloc(a, n) : malloc(n));
    if (!m) abort();
    memset(m, 0, n);
    memcpy(m, &a, sizeof(a));
    if (a) a->records++;
    return reinterpret_cast<XMLNodeData*>(m + kRecordPrefix);
}

// A heap record is freed at once. An arena record only lowers the arena's count, and the arena
// goes with its last record, so a parsed document's memory returns in one step when none of its
// nodes remain.
void FreeRecord(XMLNodeData* x) {
    XmlArena* a = ArenaOf(x);
    if (!a) {
        free(reinterpret_cast<char*>(x) - kRecordPrefix);
        return;
    }
    if (--a->records == 0) DestroyArena(a);
}

// Returns the array to use before one element is added to an array of `count` elements; null means
// out of memory. With step <= 0 the array is resized to count+1 every time. Otherwise capacity
// grows in blocks of step: with step 10, count 0 gives room for 10, count 10 gives room for 20,
// and count 7 returns p unchanged. Arena memory cannot go to realloc, so such an array is copied
// into a new heap block the first time it grows. MarkEdited runs first, since the record's arrays
// may no longer all lie in the arena.
void* GrowArray(const XMLNodeData* d, void* p, int32_t count, int32_t step, size_t elemSize) {
    MarkEdited(d);
    size_t want;
    if (step <= 0) want = ((size_t)count + 1) * elemSize;
    else if (count == 0 || !p) want = (size_t)step * elemSize;
    else if (count % step == 0) want = ((size_t)count + step) * elemSize;
    else return p;
    if (p && InArena(d, p)) {
        void* r = malloc(want);
        if (r) memcpy(r, p, (size_t)count * elemSize);
        return r;
    }
    return realloc(p, want);
}

// Finds where the index-th item of `kind` stands in document order by searching pOrder for the
// code index*4+kind. For example, the third text has code 2*4+kind. Returns -1 when the item is
// absent or index is negative.
int32_t FindPosition(const XMLNodeData* d, int32_t index, int32_t kind) {
    if (!d || index < 0) return -1;
    int32_t n = d->nChild + d->nText + d->nClear;
    int32_t want = index * 4 + kind;
    for (int32_t i = 0; i < n; i++)
        if (d->pOrder[i] == want) return i;
    return -1;
}

// Adds one element of `kind` to *array, whose count is nc, and records it in pOrder at document
// position pos. A pos outside 0..n-1 appends. Returns the index the caller must fill in. n and nc
// are the counts before the addition, so both arrays are grown for one more element. pOrder grows
// in blocks three times the element step, because it holds entries of all three kinds.
int32_t AddToOrder(XMLNodeData* d, int32_t memoryIncrease, int32_t pos, int32_t nc,
                   void** array, size_t elemSize, int32_t kind) {
    int32_t n = d->nChild + d->nText + d->nClear;
    d->pOrder = (int32_t*)GrowArray(d, d->pOrder, n, memoryIncrease ? memoryIncrease * 3 : 0,
                                    sizeof(int32_t));
    *array = GrowArray(d, *array, nc, memoryIncrease, elemSize);
    if (!d->pOrder || !*array) abort();  // out of memory
    if (pos < 0 || pos >= n) {
        d->pOrder[n] = nc * 4 + kind;
        return nc;
    }
    // Inserting in the middle: the new element's index k is the number of same-kind entries before
    // pos. Take pOrder {child 0, text 0, text 1} and a text inserted at pos 1. Then k is 0, the
    // text array shifts up by one, the later codes become text 1 and text 2, and text 0 is placed
    // at position 1.
    int32_t k = 0;
    for (int32_t i = 0; i < pos; i++)
        if ((d->pOrder[i] & 3) == kind) k++;
    char* base = (char*)*array;
    memmove(base + (size_t)(k + 1) * elemSize, base + (size_t)k * elemSize,
            (size_t)(nc - k) * elemSize);
    for (int32_t i = pos; i < n; i++)
        if ((d->pOrder[i] & 3) == kind) d->pOrder[i] += 4;
    memmove(d->pOrder + pos + 1, d->pOrder + pos, (size_t)(n - pos) * sizeof(int32_t));
    d->pOrder[pos] = k * 4 + kind;
    return k;
}

// Removes the pOrder entry of the index-th element of `kind` and renumbers later entries of that
// kind down by one. The caller has already lowered that kind's count, hence the +1 below. An entry
// that is not found leaves pOrder unchanged.
void RemoveOrderElement(XMLNodeData* d, int32_t kind, int32_t index) {
    int32_t n = d->nChild + d->nText + d->nClear + 1;  // entries before removal
    int32_t want = index * 4 + kind;
    int32_t i = 0;
    while (i < n && d->pOrder[i] != want) i++;
    if (i == n) return;
    memmove(d->pOrder + i, d->pOrder + i + 1, (size_t)(n - i - 1) * sizeof(int32_t));
    for (int32_t j = i; j < n - 1; j++)
        if ((d->pOrder[j] & 3) == kind) d->pOrder[j] -= 4;
}

// Unlinks d from its parent's child array and document order, keeping the other children in their
// order. d's own reference count and pParent are not changed here. Nothing happens when d has no
// parent or is not among its children.
void DetachFromParent(XMLNodeData* d) {
    XMLNodeData* pa = d->pParent;
    if (!pa) return;
    int32_t i = 0;
    while (i < pa->nChild && pa->pChild[i].d != d) i++;
    if (i == pa->nChild) return;
    // The slot is cleared and the later handles are moved bytewise, so no reference count changes.
    pa->pChild[i].d = nullptr;
    memmove((void*)(pa->pChild + i), (void*)(pa->pChild + i + 1),
            (size_t)(pa->nChild - i - 1) * sizeof(XMLNode));
    pa->nChild--;
    // An emptied child array is released, so nChild 0 always goes with a null pChild.
    if (pa->nChild == 0) {
        FreeOwned(pa, pa->pChild);
        pa->pChild = nullptr;
    }
    RemoveOrderElement(pa, eNodeChild, i);
}

// Frees everything a record owns except its children (which the caller has
// already taken out) and leaves it nameless and empty.
static void FreeOwnContent(XMLNodeData* x) {
    XmlArena* a = ArenaOf(x);
    if (a && !a->edited) {
        // All of it lies in the arena, which goes with the last record.
        x->pText = nullptr;
        x->nText = 0;
        x->pClear = nullptr;
        x->nClear = 0;
        x->pAttribute = nullptr;
        x->nAttribute = 0;
        x->pOrder = nullptr;
        x->lpszName = nullptr;
        return;
    }
    // Otherwise every string and array is handed to FreeOwned one by one, since after an edit some
    // of them may be on the heap.
    for (int32_t i = 0; i < x->nText; i++) FreeOwned(x, x->pText[i]);
    FreeOwned(x, x->pText);
    x->pText = nullptr;
    x->nText = 0;
    for (int32_t i = 0; i < x->nClear; i++) FreeOwned(x, x->pClear[i].lpszValue);
    FreeOwned(x, x->pClear);
    x->pClear = nullptr;
    x->nClear = 0;
    for (int32_t i = 0; i < x->nAttribute; i++) {
        FreeOwned(x, x->pAttribute[i].lpszName);
        FreeOwned(x, x->pAttribute[i].lpszValue);
    }
    FreeOwned(x, x->pAttribute);
    x->pAttribute = nullptr;
    x->nAttribute = 0;
    FreeOwned(x, x->pOrder);
    x->pOrder = nullptr;
    FreeOwned(x, x->lpszName);
    x->lpszName = nullptr;
}

// Drops one reference. At zero, the record is freed together with every descendant whose count
// also reaches zero. Children that a handle still refers to survive with pParent cleared and
// become roots of their own. Example: a record with children A (also held by a handle, count 2)
// and B (count 1). A drops to 1 and lives on, while B is pushed and freed with its own subtree.
void ReleaseData(XMLNodeData* d) {
    if (!d) return;
    if (--d->ref_count > 0) return;
    // Records whose count reached 0 are chained through pParent (which no
    // longer means anything for them) so that deep trees are freed without
    // recursion.
    d->pParent = nullptr;
    XMLNodeData* stack = d;
    while (stack) {
        XMLNodeData* x = stack;
        stack = x->pParent;
        for (int32_t i = 0; i < x->nChild; i++) {
            XMLNodeData* c = x->pChild[i].d;
            x->pChild[i].d = nullptr;
            if (!c) continue;
            c->pParent = nullptr;
            if (--c->ref_count <= 0) {
                c->pParent = stack;
                stack = c;
            }
        }
        // The children are already taken out, so FreeOwnContent only sees the record's own strings
        // and arrays. The record itself goes last, because the calls above still read it.
        FreeOwned(x, x->pChild);
        FreeOwnContent(x);
        FreeRecord(x);
    }
}

// Empties d in place without freeing d. Its children are cut loose and its own content is freed.
// Each cut child keeps the reference it had in d's child array until its own children are cut
// loose in turn, so ReleaseData only ever meets a record without children and a deep tree never
// recurses. A child still referenced elsewhere loses its content as well.
void ForceEmpty(XMLNodeData* d) {
    std::vector<XMLNodeData*> work;  // each entry holds one reference
    auto strip = [&work](XMLNodeData* x) {
        for (int32_t i = 0; i < x->nChild; i++) {
            XMLNodeData* c = x->pChild[i].d;
            x->pChild[i].d = nullptr;
            if (!c) continue;
            c->pParent = nullptr;
            work.push_back(c);
        }
        FreeOwned(x, x->pChild);
        x->pChild = nullptr;
        x->nChild = 0;
        FreeOwnContent(x);
    };
    strip(d);
    while (!work.empty()) {
        XMLNodeData* x = work.back();
        work.pop_back();
        strip(x);
        ReleaseData(x);
    }
}

// Trims each heap array of d to its exact count and frees the arrays whose count is 0. Arena
// arrays stay where they are and are only set to null when empty. A failed realloc keeps the
// larger block.
void ExactMemory(XMLNodeData* d) {
    auto shrink = [d](void* p, int32_t n, size_t es) -> void* {
        if (!p) return nullptr;
        if (InArena(d, p)) return n == 0 ? nullptr : p;  // arena arrays are exact
        if (n == 0) {
            free(p);
            return nullptr;
        }
        void* r = realloc(p, (size_t)n * es);
        return r ? r : p;
    };
    d->pOrder = (int32_t*)shrink(d->pOrder, d->nChild + d->nText + d->nClear, sizeof(int32_t));
    d->pChild = (XMLNode*)shrink((void*)d->pChild, d->nChild, sizeof(XMLNode));
    d->pText = (char**)shrink(d->pText, d->nText, sizeof(char*));
    d->pClear = (XMLClear*)shrink(d->pClear, d->nClear, sizeof(XMLClear));
    d->pAttribute = (XMLAttribute*)shrink(d->pAttribute, d->nAttribute, sizeof(XMLAttribute));
}

}  // namespace xmlimpl

// ---------------------------------------------------------------------------
// Handles

XMLNode::XMLNode(const XMLNode& other) : d(other.d) {
    // Handles share one record; copying a handle adds a reference.
    if (d) d->ref_count++;
}

// The new record's count rises before the old one is released. Otherwise `x = x.getChildNode(0)`
// could free the child while releasing x's record. Assigning a handle to the same record changes
// nothing.
XMLNode& XMLNode::operator=(const XMLNode& other) {
    if (other.d == d) return *this;
    XMLNodeData* old = d;
    d = other.d;
    if (d) d->ref_count++;
    ReleaseData(old);
    return *this;
}

// The last handle to a record frees it, along with the part of its subtree that nothing else
// refers to.
XMLNode::~XMLNode() { ReleaseData(d); }

// Builds a lone heap record (no arena) holding one reference for this handle. It stores lpszName
// as given and points at pParent, but does not add itself to that parent's arrays.
XMLNode::XMLNode(XMLNodeData* pParent, char* lpszName, bool isDecl) {
    d = NewRecord(nullptr);
    d->ref_count = 1;
    d->lpszName = lpszName;
    d->pParent = pParent;
    d->isDeclaration = isDecl;
}

// Wraps an existing record and adds a reference, so a handle made from a raw pointer, such as a
// parent link, keeps that record alive as long as the handle lives.
XMLNode::XMLNode(XMLNodeData* p) : d(p) {
    if (d) d->ref_count++;
}

void freeXMLString(char* t) { free(t); }

// A cbData of 0 or less copies up to the terminator; null input gives null. The copy comes from
// malloc, and freeXMLString releases it.
char* stringDup(const char* lpszData, int32_t cbData) {
    if (!lpszData) return nullptr;
    if (cbData <= 0) cbData = (int32_t)strlen(lpszData);
    return DupN(lpszData, cbData);
}

// A code outside the switch gives "Unknown".
const char* XMLNode::getError(XMLError code) {
    switch (code) {
    case eXMLErrorNone: return "No error";
    case eXMLErrorMissingEndTag: return "Warning: Unmatched end tag";
    case eXMLErrorNoXMLTagFound: return "Warning: No XML tag found";
    case eXMLErrorEmpty: return "> Error: No XML data";
    case eXMLErrorMissingTagName: return "> Error: Missing start tag name";
    case eXMLErrorMissingEndTagName: return "> Error: Missing end tag name";
    case eXMLErrorUnmatchedEndTag: return "> Error: Unmatched end tag";
    case eXMLErrorUnmatchedEndClearTag: return "> Error: Unmatched clear tag end";
    case eXMLErrorUnexpectedToken: return "> Error: Unexpected token found";
    case eXMLErrorNoElements: return "> Error: No elements found";
    case eXMLErrorFileNotFound: return "> Error: File not found";
    case eXMLErrorFirstTagNotFound: return "> Error: First Tag not found";
    case eXMLErrorUnknownCharacterEntity: return "> Error: Unknown character entity";
    case eXMLErrorCharConversionError:
        return "> Error: unable to convert between WideChar and MultiByte chars";
    case eXMLErrorCannotOpenWriteFile: return "> Error: unable to open file for writing";
    case eXMLErrorCannotWriteFile: return "> Error: cannot write into file";
    case eXMLErrorBase64DataSizeIsNotMultipleOf4:
        return "Warning: Base64-string length is not a multiple of 4";
    case eXMLErrorBase64DecodeIllegalCharacter:
        return "> Error: Base64-string contains an illegal character";
    case eXMLErrorBase64DecodeTruncatedData: return "Warning: Base64-string is truncated";
    case eXMLErrorBase64DecodeBufferTooSmall:
        return "> Error: Base64 decode output buffer is too small";
    case eXMLErrorTooDeep: return "> Error: Elements nested too deeply";
    case eXMLErrorNulCharacter: return "> Error: NUL character inside the text";
    }
    return "Unknown";
}

const char* XMLNode::getVersion() { return "v2.30"; }

XMLNode XMLNode::emptyNode() { return XMLNode(); }

// ---------------------------------------------------------------------------
// Lookups

static inline bool NameEq(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

const char* XMLNode::getName() const { return d ? d->lpszName : nullptr; }
// The line sits in the record prefix at kRecordLineOffset and is set by RecordLine during parsing.
// Records made any other way read 0, because NewRecord zeroes the prefix. An empty handle also
// gives 0.
int32_t XMLNode::getLineNumber() const {
    int32_t line = 0;
    if (d) memcpy(&line, reinterpret_cast<const char*>(d) - kRecordPrefix + kRecordLineOffset, sizeof(line));
    return line;
}
bool XMLNode::isDeclaration() const { return d ? d->isDeclaration : false; }
// pParent is a raw pointer, and wrapping it adds a reference. A record whose parent released it
// has pParent cleared by ReleaseData, so it reports no parent.
XMLNode XMLNode::getParentNode() const {
    if (!d || !d->pParent) return XMLNode();
    return XMLNode(d->pParent);
}
int32_t XMLNode::nChildNode() const { return d ? d->nChild : 0; }
int32_t XMLNode::nText() const { return d ? d->nText : 0; }
int32_t XMLNode::nClear() const { return d ? d->nClear : 0; }
int32_t XMLNode::nAttribute() const { return d ? d->nAttribute : 0; }
// This is the range enumContents walks: attributes first, then children, texts and clears in
// document order.
int32_t XMLNode::nElement() const {
    return d ? d->nAttribute + d->nChild + d->nText + d->nClear : 0;
}

// Counts children whose name equals `name`, ignoring ASCII case. A child without a name never
// matches.
int32_t XMLNode::nChildNode(const char* name) const {
    if (!d || !name) return 0;
    int32_t n = 0;
    for (int32_t i = 0; i < d->nChild; i++)
        if (NameEq(d->pChild[i].d->lpszName, name)) n++;
    return n;
}

XMLNode XMLNode::getChildNode(int32_t i) const {
    if (!d || i < 0 || i >= d->nChild) return XMLNode();
    return d->pChild[i];
}

// Iterator form: the search starts at *j, and on a match *j is set to the index after it, so
// repeated calls walk all matches. With children a, b, a and j = 0, the first call returns child 0
// and sets j to 1, and the next returns child 2 and sets j to 3. A third call returns an empty
// node and leaves j alone. A negative *j starts at 0, and a null j finds the first match.
XMLNode XMLNode::getChildNode(const char* name, int32_t* j) const {
    if (!d || !name) return XMLNode();
    int32_t i = j ? *j : 0;
    if (i < 0) i = 0;
    for (; i < d->nChild; i++) {
        if (NameEq(d->pChild[i].d->lpszName, name)) {
            if (j) *j = i + 1;
            return d->pChild[i];
        }
    }
    return XMLNode();
}

// Returns the j-th matching child, counting from 0 among matches only. For children a, b, a, ("a",
// 1) gives child 2.
XMLNode XMLNode::getChildNode(const char* name, int32_t j) const {
    if (!d || !name || j < 0) return XMLNode();
    int32_t k = 0;
    for (int32_t i = 0; i < d->nChild; i++) {
        if (NameEq(d->pChild[i].d->lpszName, name)) {
            if (k == j) return d->pChild[i];
            k++;
        }
    }
    return XMLNode();
}

// Finds the next child named `name` that has an attribute named `attributeName`. A null
// attributeValue accepts any such attribute; otherwise the value must match ignoring ASCII case. k
// works like j in getChildNode: the search starts at *k, and the index after the match is stored
// back.
XMLNode XMLNode::getChildNodeWithAttribute(const char* name, const char* attributeName,
                                           const char* attributeValue, int32_t* k) const {
    if (!d || !name || !attributeName) return XMLNode();
    int32_t i = k ? *k : 0;
    if (i < 0) i = 0;
    for (; i < d->nChild; i++) {
        const XMLNodeData* c = d->pChild[i].d;
        if (!NameEq(c->lpszName, name)) continue;
        bool found = false;
        for (int32_t a = 0; a < c->nAttribute && !found; a++) {
            if (!NameEq(c->pAttribute[a].lpszName, attributeName)) continue;
            if (!attributeValue) {
                found = true;
                break;
            }
            // An attribute written without a value has a null value; it fails the match and ends
            // the scan of this child's attributes.
            const char* v = c->pAttribute[a].lpszValue;
            if (!v) break;
            if (strcasecmp(v, attributeValue) == 0) found = true;
        }
        if (found) {
            if (k) *k = i + 1;
            return d->pChild[i];
        }
    }
    return XMLNode();
}

// Uses the same iterator scheme over attributes and returns the value. The value is null for an
// attribute written without one, so a null result alone does not tell a missing attribute from a
// valueless one; isAttributeSet does.
const char* XMLNode::getAttribute(const char* name, int32_t* j) const {
    if (!d || !name) return nullptr;
    int32_t i = j ? *j : 0;
    if (i < 0) i = 0;
    for (; i < d->nAttribute; i++) {
        if (NameEq(d->pAttribute[i].lpszName, name)) {
            if (j) *j = i + 1;
            return d->pAttribute[i].lpszValue;
        }
    }
    return nullptr;
}

// Returns the j-th matching attribute's value, counting from 0 among matches only.
const char* XMLNode::getAttribute(const char* name, int32_t j) const {
    if (!d || !name || j < 0) return nullptr;
    int32_t k = 0;
    for (int32_t i = 0; i < d->nAttribute; i++) {
        if (NameEq(d->pAttribute[i].lpszName, name)) {
            if (k == j) return d->pAttribute[i].lpszValue;
            k++;
        }
    }
    return nullptr;
}

bool XMLNode::isAttributeSet(const char* name) const {
    if (!d || !name) return false;
    for (int32_t i = 0; i < d->nAttribute; i++)
        if (NameEq(d->pAttribute[i].lpszName, name)) return true;
    return false;
}

// Returned by value. A miss gives the shared empty attribute, whose name and value are null.
XMLAttribute XMLNode::getAttribute(int32_t i) const {
    if (!d || i < 0 || i >= d->nAttribute) return emptyXMLAttribute;
    return d->pAttribute[i];
}

const char* XMLNode::getAttributeName(int32_t i) const {
    if (!d || i < 0 || i >= d->nAttribute) return nullptr;
    return d->pAttribute[i].lpszName;
}

const char* XMLNode::getAttributeValue(int32_t i) const {
    if (!d || i < 0 || i >= d->nAttribute) return nullptr;
    return d->pAttribute[i].lpszValue;
}

const char* XMLNode::getText(int32_t i) const {
    if (!d || i < 0 || i >= d->nText) return nullptr;
    return d->pText[i];
}

XMLClear XMLNode::getClear(int32_t i) const {
    if (!d || i < 0 || i >= d->nClear) return emptyXMLClear;
    return d->pClear[i];
}

// i runs first over the attributes, then over document order: with 2 attributes, i = 3 reads
// pOrder[1]. Each order code is index*4+kind, so a code of 1*4+kind names the second item of that
// kind. An out-of-range i gives default-constructed contents.
XMLNodeContents XMLNode::enumContents(int32_t i) const {
    XMLNodeContents c;
    if (!d || i < 0 || i >= nElement()) return c;
    if (i < d->nAttribute) {
        c.type = eNodeAttribute;
        c.attrib = d->pAttribute[i];
        return c;
    }
    int32_t e = d->pOrder[i - d->nAttribute];
    int32_t idx = e >> 2;
    switch (e & 3) {
    case eNodeChild:
        c.type = eNodeChild;
        c.child = d->pChild[idx];
        break;
    case eNodeText:
        c.type = eNodeText;
        c.text = d->pText[idx];
        break;
    case eNodeClear:
        c.type = eNodeClear;
        c.clear = d->pClear[idx];
        break;
    default: break;
    }
    return c;
}

// ---------------------------------------------------------------------------
// Parser

namespace {

// Tokens that GetNextToken hands to the element loop. eTokenError also marks the end of input.
enum XMLTokenType {
    eTokenText = 0,
    eTokenQuotedText,
    eTokenTagStart,
    eTokenTagEnd,
    eTokenCloseTag,
    eTokenEquals,
    eTokenDeclaration,
    eTokenShortHandClose,
    eTokenClear,
    eTokenError
};

// What the parser collects for one open element: its children, texts,
// clears, attributes and document order, moved into exact arrays in the
// arena when the element ends.
struct Level {
    std::vector<XMLNodeData*> children;
    std::vector<char*> texts;
    std::vector<XMLClear> clears;
    std::vector<XMLAttribute> attrs;
    std::vector<int32_t> order;
    // Each child, text and clear adds an order entry, so order and attrs together show whether
    // anything was collected.
    bool empty() const { return order.empty() && attrs.empty(); }
};

// Per-depth collections a thread keeps between parses.
const size_t kKeptLevels = 64;

// State of one parse, zeroed by parseString before use. The tokenizer advances nIndex over lpXML,
// and the element loop reads and sets the rest.
struct XML {
    XmlArena* arena;
    std::vector<Level>* levels;
    bool clearStart[256];  // first bytes of the clear-tag openers
    bool quotedHasEntity;  // whether the last quoted token holds a '&'
    XMLNodeData* cur;  // the element being read
    int32_t depth;     // its depth; the root is 0
    int32_t maxDepth;  // the deepest depth this parse reached
    // lpXML is the whole document, and nIndex is the tokenizer's offset in it.
    const char* lpXML;
    // Start of text not yet stored; it is set after each tag or clear section and flushed by
    // maybeAddTxT before the next one. Null means no text is pending.
    const char* lpszText;
    int32_t nIndex;
    int32_t lineIndex;  // offset up to which lines were counted
    int32_t line;       // line at lineIndex
    // Offset used for the line and column of a missing end tag.
    int32_t nIndexMissigEndTag;
    XMLError error;
    // Name of an end tag that did not match the element it ended. cbEndTag stays non-zero while
    // the element loop looks for an open ancestor with that name.
    const char* lpEndTag;
    int32_t cbEndTag;
    const char* lpNewElement;
    int32_t cbNewElement;
    // True only until the first ParseXMLElement call; it makes the document level start outside
    // any tag.
    bool nFirst;
};

// Start of a token and, for eTokenClear, the clear-tag entry it opened.
struct NextToken {
    const char* pStr;
    const ALLXMLClearTag* pClr;
};

// Bytes that end the fast scan of a quoted value: NUL, both quotes, '<', '&',
// and every byte from 0x80 (whose length the character table decides).
struct StopTable {
    bool t[256];
    StopTable(const char* stops) : t() {
        for (const char* p = stops; *p; p++) t[(unsigned char)*p] = true;
        t[0] = true;
        for (int c = 0x80; c < 256; c++) t[c] = true;
    }
    bool operator[](unsigned char c) const { return t[c]; }
};
const StopTable kQuotedStop("\"'<&");
// Bytes that end a run copied as it stands while decoding entities.
const StopTable kEntityStop("&");
// Bytes that end the fast scan of a plain text token.
const StopTable kTextStop(" \t\r\n<=>/");

// Reads one token at nIndex, skipping leading white space, and moves nIndex past it; *pcbToken
// gets its length. At a NUL it returns eTokenError with length 0 and leaves nIndex on the NUL.
// Clear-section openers are tried first, then single-character tokens, quoted strings and plain
// text.
[[gnu::always_inline]] inline NextToken GetNextToken(XML* pXML, int32_t* pcbToken, XMLTokenType* pType) {
    NextToken result{nullptr, nullptr};
    const char* s = pXML->lpXML;
    int32_t i = pXML->nIndex;
    while (IsWhite(s[i])) i++;
    if (s[i] == 0) {
        pXML->nIndex = i;
        *pcbToken = 0;
        *pType = eTokenError;
        return result;
    }
    result.pStr = s + i;
    // clearStart holds the first bytes of all openers, so most tokens skip the table scan, and the
    // second-byte test saves strncmp for tokens that merely start with '<'. An opener that does
    // not match falls through to the cases below, so "<!x" becomes a tag start.
    if (pXML->clearStart[(unsigned char)s[i]]) {
        for (const ALLXMLClearTag* ct = XMLClearTags; ct->lpszOpen; ct++) {
            if (s[i] == ct->lpszOpen[0] && (ct->openTagLen < 2 || s[i + 1] == ct->lpszOpen[1]) &&
                strncmp(s + i, ct->lpszOpen, (size_t)ct->openTagLen) == 0) {
                result.pClr = ct;
                pXML->nIndex = i + ct->openTagLen;
                *pcbToken = ct->openTagLen;
                *pType = eTokenClear;
                return result;
            }
        }
    }
    char c = s[i];
    int32_t start = i;
    int32_t j;
    switch (c) {
    case '"':
    // A quoted token ends at the matching quote and includes both quotes. If a '<' or the end of
    // text comes first, the opening quote instead starts a plain text token: in `a="x<b>` the
    // value token is `"x`.
    case '\'': {
        j = i + 1;
        bool entity = false;
        for (;;) {
            // Single-byte characters are stepped over in a tight loop; any
            // other byte goes through the character-length table.
            while (!kQuotedStop[(unsigned char)s[j]]) j++;
            char ch = s[j];
            // A '&' only sets quotedHasEntity so the value is decoded later; the scan continues
            // past it.
            if (ch == '&') {
                entity = true;
                j++;
                continue;
            }
            if (!ch || ch == c || ch == '<') break;
            j = NextChar(s, j);
        }
        if (s[j] == c) {
            pXML->quotedHasEntity = entity;
            pXML->nIndex = j + 1;
            *pcbToken = j + 1 - i;
            *pType = eTokenQuotedText;
            return result;
        }
        j = i + 1;  // no closing quote: the quote starts a plain text
        break;
    }
    // "</" and "<?" are two-byte tokens. Any other '<' is a one-byte tag start, and the name
    // follows as the next token.
    case '<':
        if (s[i + 1] == '/') {
            pXML->nIndex = i + 2;
            *pcbToken = 2;
            *pType = eTokenTagEnd;
        } else if (s[i + 1] == '?') {
            pXML->nIndex = i + 2;
            *pcbToken = 2;
            *pType = eTokenDeclaration;
        } else {
            pXML->nIndex = i + 1;
            *pcbToken = 1;
            *pType = eTokenTagStart;
        }
        return result;
    // "/>" closes an empty element. A lone '/' starts a text token, so "a/b" is one token.
    case '/':
        if (s[i + 1] == '>') {
            pXML->nIndex = i + 2;
            *pcbToken = 2;
            *pType = eTokenShortHandClose;
            return result;
        }
        j = i;
        break;
    case '=':
        pXML->nIndex = i + 1;
        *pcbToken = 1;
        *pType = eTokenEquals;
        return result;
    case '>':
        pXML->nIndex = i + 1;
        *pcbToken = 1;
        *pType = eTokenCloseTag;
        return result;
    default: j = i; break;
    }
    // Plain text token.
    *pType = eTokenText;
    // Plain text ends at white space, which is consumed with the token. It also stops before '<',
    // '=', '>', "/>" or a NUL, which become the next token: in `id=b1>` the token is `id`. Bytes
    // from 0x80 upward are stepped over with NextChar.
    for (;;) {
        while (!kTextStop[(unsigned char)s[j]]) j++;
        char ch = s[j];
        if (ch == 0) break;
        if (IsWhite(ch)) {
            pXML->nIndex = j + 1;
            *pcbToken = j - start;
            return result;
        }
        if (ch == '<' || ch == '=' || ch == '>') break;
        if (ch == '/' && s[j + 1] == '>') break;
        j = NextChar(s, j);
    }
    pXML->nIndex = j;
    *pcbToken = j - start;
    return result;
}

// Equality of n bytes ignoring ASCII letter case, as strncasecmp compares in
// the POSIX locale.
inline bool EqualNoCase(const char* a, const char* b, int32_t n) {
    // A terminator shared by both strings before n bytes counts as equal, as with strncasecmp.
    // Only A-Z are folded, so bytes from 0x80 upward must match exactly.
    for (int32_t k = 0; k < n; k++) {
        unsigned char x = (unsigned char)a[k], y = (unsigned char)b[k];
        if (x == y) {
            if (!x) return true;
            continue;
        }
        if (x >= 'A' && x <= 'Z') x = (unsigned char)(x + 32);
        if (y >= 'A' && y <= 'Z') y = (unsigned char)(y + 32);
        if (x != y) return false;
    }
    return true;
}

// A copy of n bytes in the parse's arena.
char* ArenaDup(XML* pXML, const char* p, int32_t n) {
    // Always terminated, and a negative n gives an empty string. The copy belongs to the arena and
    // is never freed on its own.
    if (n < 0) n = 0;
    char* r = (char*)ArenaAlloc(pXML->arena, (size_t)n + 1);
    if (n) memcpy(r, p, (size_t)n);
    r[n] = 0;
    return r;
}

// Returns the Level for the current depth, creating levels on first use. A reference from here
// stays valid only until a later call resizes the vector.
[[gnu::always_inline]] inline Level& CurrentLevel(XML* pXML) {
    std::vector<Level>& levels = *pXML->levels;
    if (levels.size() <= (size_t)pXML->depth) levels.resize((size_t)pXML->depth + 1);
    return levels[(size_t)pXML->depth];
}

// Adds a child record while cur's depth is still in effect (before depth rises), so the Level at
// depth d always collects the content of the element at depth d. The document record is depth 0.
// RecordLine fills in the line afterwards.
XMLNodeData* ParserAddChild(XML* pXML, char* name, bool isDeclaration) {
    XMLNodeData* c = NewRecord(pXML->arena);
    c->ref_count = 1;  // the reference of the parent's child array
    c->lpszName = name;
    c->pParent = pXML->cur;
    c->isDeclaration = isDeclaration;
    Level& l = CurrentLevel(pXML);
    // Each order code is the item's index in its own list times 4 plus its kind, matching what
    // FinishLevel copies into pOrder.
    l.order.push_back((int32_t)l.children.size() * 4 + eNodeChild);
    l.children.push_back(c);
    return c;
}

void ParserAddText(XML* pXML, char* text) {
    Level& l = CurrentLevel(pXML);
    l.order.push_back((int32_t)l.texts.size() * 4 + eNodeText);
    l.texts.push_back(text);
}

void ParserAddClear(XML* pXML, char* value, const char* open, const char* close) {
    Level& l = CurrentLevel(pXML);
    l.order.push_back((int32_t)l.clears.size() * 4 + eNodeClear);
    // Field by field: a whole-record copy of fresh stores stalls the CPU.
    XMLClear& c = l.clears.emplace_back();
    c.lpszValue = value;
    c.lpszOpenTag = open;
    c.lpszCloseTag = close;
}

// Attributes get no order entry; enumContents lists them before everything else.
void ParserAddAttribute(XML* pXML, char* name, char* value) {
    XMLAttribute& a = CurrentLevel(pXML).attrs.emplace_back();
    a.lpszName = name;
    a.lpszValue = value;
}

// Stores in the record the line of the text at offset `at` (its start tag),
// counting line feeds on from where the last element was met.
void RecordLine(XML* pXML, XMLNodeData* d, int32_t at) {
    const char* s = pXML->lpXML;
    for (const char* p = s + pXML->lineIndex; p < s + at;) {
        const void* nl = memchr(p, '\n', (size_t)(s + at - p));
        if (!nl) break;
        pXML->line++;
        p = (const char*)nl + 1;
    }
    pXML->lineIndex = at;
    memcpy(reinterpret_cast<char*>(d) - kRecordPrefix + kRecordLineOffset, &pXML->line,
           sizeof(pXML->line));
}

// Copies a vector into an exactly sized arena array with memcpy, so T must be trivially copyable.
// An empty vector gives null.
template <class T>
T* ArenaArray(XML* pXML, const std::vector<T>& v) {
    if (v.empty()) return nullptr;
    T* r = (T*)ArenaAlloc(pXML->arena, v.size() * sizeof(T));
    memcpy((void*)r, v.data(), v.size() * sizeof(T));
    return r;
}

// Moves what was collected for the element at the current depth into its
// record, as arrays of exactly its counts.
void FinishLevel(XML* pXML, XMLNodeData* d) {
    std::vector<Level>& levels = *pXML->levels;
    if (levels.size() <= (size_t)pXML->depth) return;
    Level& l = levels[(size_t)pXML->depth];
    // An element without content keeps the zeroed arrays from NewRecord.
    if (l.empty()) return;
    if (!l.children.empty()) {
        d->pChild = (XMLNode*)ArenaAlloc(pXML->arena, l.children.size() * sizeof(XMLNode));
        // The handles are written straight into the slots. Each child already holds the single
        // reference set in ParserAddChild, and that reference now belongs to this slot.
        for (size_t i = 0; i < l.children.size(); i++) d->pChild[i].d = l.children[i];
        d->nChild = (int32_t)l.children.size();
    }
    d->pText = ArenaArray(pXML, l.texts);
    d->nText = (int32_t)l.texts.size();
    d->pClear = ArenaArray(pXML, l.clears);
    d->nClear = (int32_t)l.clears.size();
    d->pAttribute = ArenaArray(pXML, l.attrs);
    d->nAttribute = (int32_t)l.attrs.size();
    d->pOrder = ArenaArray(pXML, l.order);
    // Clearing keeps each vector's capacity for the next element at this depth.
    l.children.clear();
    l.texts.clear();
    l.clears.clear();
    l.attrs.clear();
    l.order.clear();
}

// The bytes a character reference to v stands for, written at out: the
// UTF-8 form of the character when documents are read as UTF-8 (one byte
// for 1 to 127); in documents read in another encoding one byte for 1 to
// 255 and nothing past it. 0 (nothing written) for a value that is no
// character, or one the encoding cannot hold.
int ReferenceBytes(uint32_t v, char* out) {
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) || v == 0xFFFE || v == 0xFFFF)
        return 0;
    if (v <= 0x7F || (v <= 0xFF && characterEncoding != XMLNode::encoding_UTF8)) {
        out[0] = (char)v;
        return 1;
    }
    if (characterEncoding != XMLNode::encoding_UTF8) return 0;
    // Example in UTF-8: v = 0xE9 gives 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9. In
    // another encoding the same v gives the single byte 0xE9, while 0x100 gives 0.
    if (v < 0x800) {
        out[0] = (char)(0xC0 | (v >> 6));
        out[1] = (char)(0x80 | (v & 0x3F));
        return 2;
    }
    if (v < 0x10000) {
        out[0] = (char)(0xE0 | (v >> 12));
        out[1] = (char)(0x80 | ((v >> 6) & 0x3F));
        out[2] = (char)(0x80 | (v & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (v >> 18));
    out[1] = (char)(0x80 | ((v >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((v >> 6) & 0x3F));
    out[3] = (char)(0x80 | (v & 0x3F));
    return 4;
}

// Decodes `length` bytes of raw text (stopping at a NUL) into the arena;
// null on an unknown or malformed entity.  The result is never longer than
// the raw text.
char* fromXMLString(const char* s, int32_t length, XML* pXML) {
    if (length <= 0) return ArenaDup(pXML, s, 0);
    int32_t plain = 0;
    while (plain < length && s[plain] != '&' && s[plain]) plain++;
    // Fast path: text with no '&' before length is copied as it stands. A NUL before length sends
    // the text to the slow path, which stops at the NUL.
    if (plain == length) return ArenaDup(pXML, s, length);
    // length+1 bytes are enough. A named entity gives one byte for at least four. A numeric
    // reference gives no more bytes than its own text: "&#1;" is four bytes and gives one, and a
    // four-byte character needs at least "&#65536;".
    char* out = (char*)ArenaAlloc(pXML->arena, (size_t)length + 1);
    int32_t outLen = 0;
    int32_t i = 0;
    while (i < length && s[i]) {
        // A run of single-byte characters other than '&' is copied at once.
        int32_t run = i;
        while (run < length && !kEntityStop[(unsigned char)s[run]]) run++;
        if (run > i) {
            memcpy(out + outLen, s + i, (size_t)(run - i));
            outLen += run - i;
            i = run;
            continue;
        }
        if (s[i] == '&') {
            // Numeric reference: "&#65;" and "&#x41;" both give 'A'. Hex digits are accepted in
            // either case, and any other character before ';' is an error.
            if (i + 1 < length && s[i + 1] == '#') {
                int32_t j = i + 2;
                int base = 10;
                if (j < length && (s[j] == 'x' || s[j] == 'X')) {
                    base = 16;
                    j++;
                }
                // Past U+10FFFF a number names no character; the count stops
                // there, so a long number cannot wrap round to one.
                uint32_t v = 0;
                while (j < length && s[j] && s[j] != ';') {
                    char ch = s[j];
                    int dg;
                    if (ch >= '0' && ch <= '9') dg = ch - '0';
                    else if (base == 16 && ch >= 'a' && ch <= 'f') dg = ch - 'a' + 10;
                    else if (base == 16 && ch >= 'A' && ch <= 'F') dg = ch - 'A' + 10;
                    else dg = -1;
                    if (dg < 0) {
                        pXML->error = eXMLErrorUnknownCharacterEntity;
                        return nullptr;
                    }
                    if (v <= 0x10FFFF) v = v * (uint32_t)base + (uint32_t)dg;
                    j++;
                }
                // A reference that runs to the end of the text without a ';' is an error.
                if (j >= length || s[j] != ';') {
                    pXML->error = eXMLErrorUnknownCharacterEntity;
                    return nullptr;
                }
                // In UTF-8 documents a reference gives its character's UTF-8
                // bytes (never more bytes than the reference's own text; 1 to
                // 127 one byte), in other documents 1 to 255 give that one
                // byte. A reference to no character XML holds (0, an empty
                // number, a surrogate, U+FFFE, U+FFFF, past U+10FFFF) is
                // refused, as is a character the document's encoding cannot
                // hold.
                int n = ReferenceBytes(v, out + outLen);
                if (n == 0) {
                    pXML->error = eXMLErrorUnknownCharacterEntity;
                    return nullptr;
                }
                outLen += n;
                i = j + 1;
                continue;
            }
            // Named entities are tried in table order, and the full text of one, ';' included,
            // must fit in the remaining length.
            const XMLCharacterEntity* e = XMLEntities;
            for (; e->s; e++)
                if (i + e->l <= length && EqualNoCase(s + i, e->s, e->l)) break;
            if (!e->s) {
                pXML->error = eXMLErrorUnknownCharacterEntity;
                return nullptr;
            }
            out[outLen++] = e->c;
            i += e->l;
            continue;
        }
        // A byte from 0x80 upward: the whole character is copied, clipped at length. If NextChar
        // does not advance, decoding stops there.
        int32_t k = NextChar(s, i) - i;
        if (k <= 0) break;
        if (i + k > length) k = length - i;
        memcpy(out + outLen, s + i, (size_t)k);
        outLen += k;
        i += k;
    }
    out[outLen] = 0;
    return out;
}

// Stores the text between lpszText and `end` as a text of the current element and clears lpszText,
// so each run is stored once. An empty run, or (with dropWhiteSpace) an all-white one, stores
// nothing. Returns false only when an entity fails to decode, with pXML->error set.
bool maybeAddTxT(XML* pXML, XMLNodeData* d, const char* end) {
    const char* s = pXML->lpszText;
    if (!s) return true;
    pXML->lpszText = nullptr;
    int32_t len = (int32_t)(end - s);
    if (len <= 0) return true;  // nothing between two tokens
    if (dropWhiteSpace) {
        while (len > 0 && IsWhite(*s)) {
            s++;
            len--;
        }
        while (len > 0 && IsWhite(s[len - 1])) len--;
        if (len == 0) return true;
    }
    (void)d;
    char* t = fromXMLString(s, len, pXML);
    if (!t) return false;
    ParserAddText(pXML, t);
    return true;
}

// Reads a clear section whose opener GetNextToken has already consumed. The value is the raw text
// up to the closer, with no entity decoding, and nIndex moves past the closer. A missing closer
// sets eXMLErrorUnmatchedEndClearTag.
bool parseClearTag(XML* pXML, XMLNodeData* d, const ALLXMLClearTag* clr) {
    const char* s = pXML->lpXML;
    int32_t start = pXML->nIndex;
    const char* close = clr->lpszClose;
    const char* endp = nullptr;
    // A DOCTYPE ends at its first '>' unless a '<' comes first, which marks an internal subset; it
    // then ends at "]>". `<!DOCTYPE r [<!ENTITY e "x">]>` stores ` r [<!ENTITY e "x">` with "]>"
    // as its closer.
    if (clr == &XMLClearTags[1]) {  // DOCTYPE, possibly with an internal subset
        int32_t j = start;
        while (s[j]) {
            if (s[j] == '>') {
                endp = s + j;
                break;
            }
            if (s[j] == '<') {
                endp = strstr(s + j, kDoctypeSubsetClose);
                close = kDoctypeSubsetClose;
                break;
            }
            j = NextChar(s, j);
        }
    } else {
        endp = strstr(s + start, close);
    }
    if (!endp) {
        pXML->error = eXMLErrorUnmatchedEndClearTag;
        return false;
    }
    int32_t end = (int32_t)(endp - s);
    (void)d;
    // The stored opener and closer point at static strings (the table or kDoctypeSubsetClose), not
    // into the arena.
    ParserAddClear(pXML, ArenaDup(pXML, s + start, end - start), clr->lpszOpen, close);
    pXML->nIndex = end + (int32_t)strlen(close);
    return true;
}

// True when text starts with name, ignoring ASCII case, and the next byte ends a name. So "book"
// matches "book>" and "BOOK >" but not "bookshelf>". A record without a name never matches.
bool myTagCompare(const char* name, const char* text) {
    if (!name) return false;
    size_t l = strlen(name);
    if (strncasecmp(name, text, l) != 0) return false;
    char c = text[l];
    return IsWhite(c) || c == '/' || c == '<' || c == '=' || c == '>';
}

// Gives the 1-based line and column of offset nUpto. The column counts characters, stepped with
// NextChar, rather than bytes. Counting stops early at a NUL.
void CountLinesAndColumns(const char* lpXML, int32_t nUpto, XMLResults* pResults) {
    int32_t line = 1, col = 1;
    int32_t i = 0;
    while (i < nUpto && lpXML[i]) {
        if (lpXML[i] == '\n') {
            line++;
            col = 1;
        } else {
            col++;
        }
        int32_t n = NextChar(lpXML, i);
        if (n == i) break;
        i = n;
    }
    pResults->nLine = line;
    pResults->nColumn = col;
}

// Removes a trailing '?' (declarations) and copies the token.
char* TokenCopy(XML* pXML, const char* p, int32_t len, bool isDeclaration) {
    // In `<?xml version="1.0"?>` the '?' before '>' is read as an attribute name; its trimmed copy
    // is empty, and the caller drops it.
    if (isDeclaration && len > 0 && p[len - 1] == '?') len--;
    return ArenaDup(pXML, p, len);
}

// Runs the element parser from the document root without recursion: `cur`
// is the element being read, inTag tells whether its start tag is still
// open.  Returns true when the root ended normally.
bool ParseXMLElement(XMLNodeData* root, XML* pXML) {
    // Start-tag states: expecting an attribute name; holding a name in `pending` that may still
    // get "="; and waiting for the value after "=".
    enum { eExpectName, eAfterName, eAfterEquals };
    XMLNodeData*& cur = pXML->cur;
    int32_t& depth = pXML->depth;
    cur = root;
    depth = 0;
    // The first call starts outside any tag, because the document record has no start tag.
    bool inTag = !pXML->nFirst;
    pXML->nFirst = false;
    int state = eExpectName;
    const char* pending = nullptr;
    int32_t pendingLen = 0;

    for (;;) {
        int32_t cb;
        XMLTokenType type;
        NextToken tok = GetNextToken(pXML, &cb, &type);
        bool ended = false;  // cur ended normally ("returned true")

        if (inTag) {
            switch (type) {
            case eTokenText:
                if (state == eExpectName) {
                    pending = tok.pStr;
                    pendingLen = cb;
                    state = eAfterName;
                    break;
                }
                // A second name right after a name means the first had no value: in `<a b c="1">`,
                // b becomes an attribute with a null value.
                if (state == eAfterName) {
                    ParserAddAttribute(pXML, ArenaDup(pXML, pending, pendingLen), nullptr);
                    pending = tok.pStr;
                    pendingLen = cb;
                    break;
                }
                [[fallthrough]];  // a value after "="
            case eTokenQuotedText: {
                if (state != eAfterEquals) {
                    pXML->error = eXMLErrorUnexpectedToken;
                    return false;
                }
                const char* v = tok.pStr;
                int32_t vl = cb;
                // In a declaration, a trailing '?' on an unquoted value belongs to "?>" and is cut
                // off.
                if (cur->isDeclaration && vl > 0 && v[vl - 1] == '?') vl--;
                // Quotes are stripped only when the token's last byte repeats its opening quote.
                if (type == eTokenQuotedText && vl >= 2 && (v[0] == '"' || v[0] == '\'') &&
                    v[vl - 1] == v[0]) {
                    v++;
                    vl -= 2;
                }
                // A quoted value without '&' is taken as it stands.
                char* value = type == eTokenQuotedText && !pXML->quotedHasEntity
                                  ? ArenaDup(pXML, v, vl)
                                  : fromXMLString(v, vl, pXML);
                if (!value) return false;
                ParserAddAttribute(pXML, ArenaDup(pXML, pending, pendingLen), value);
                state = eExpectName;
                break;
            }
            case eTokenEquals:
                if (state != eAfterName) {
                    pXML->error = eXMLErrorUnexpectedToken;
                    return false;
                }
                state = eAfterEquals;
                break;
            case eTokenCloseTag:
            case eTokenShortHandClose:
                if (state == eAfterEquals) {
                    pXML->error = eXMLErrorUnexpectedToken;
                    return false;
                }
                // A name still pending at '>' becomes an attribute without a value. An empty one,
                // a lone '?' in a declaration, is dropped.
                if (state == eAfterName) {
                    char* nm = TokenCopy(pXML, pending, pendingLen, cur->isDeclaration);
                    if (nm[0]) ParserAddAttribute(pXML, nm, nullptr);
                }
                pXML->lpszText = pXML->lpXML + pXML->nIndex;
                if (type == eTokenCloseTag) {
                    inTag = false;
                } else {
                    // "/>" finishes the element at once; it has no content beyond its attributes.
                    FinishLevel(pXML, cur);
                    ended = true;
                }
                break;
            default:
                pXML->error = eXMLErrorUnexpectedToken;
                return false;
            }
        } else {
            switch (type) {
            case eTokenTagStart:
            case eTokenDeclaration: {
                // Text read since the last tag belongs to the current element and is stored before
                // the new child, which keeps document order.
                if (!maybeAddTxT(pXML, cur, tok.pStr)) return false;
                int32_t cb2;
                XMLTokenType t2;
                NextToken name = GetNextToken(pXML, &cb2, &t2);
                if (t2 != eTokenText) {
                    pXML->error = eXMLErrorMissingTagName;
                    return false;
                }
                // Depth is checked before the child is made, so a document nested past
                // XML_MAX_NESTING_DEPTH fails with eXMLErrorTooDeep.
                if (depth >= XML_MAX_NESTING_DEPTH) {
                    pXML->error = eXMLErrorTooDeep;
                    return false;
                }
                // A declaration is added like an element. Since "?>" closes only its start tag,
                // later elements become its children unless an end tag names it, which is why
                // parseString also searches inside declarations.
                cur = ParserAddChild(pXML, ArenaDup(pXML, name.pStr, cb2), type == eTokenDeclaration);
                RecordLine(pXML, cur, (int32_t)(tok.pStr - pXML->lpXML));
                depth++;
                if (depth > pXML->maxDepth) pXML->maxDepth = depth;
                inTag = true;
                state = eExpectName;
                break;
            }
            case eTokenTagEnd: {
                if (!maybeAddTxT(pXML, cur, tok.pStr)) return false;
                int32_t cb2, cb3;
                XMLTokenType t2, t3;
                NextToken name = GetNextToken(pXML, &cb2, &t2);
                if (t2 != eTokenText) {
                    pXML->error = eXMLErrorMissingEndTagName;
                    return false;
                }
                GetNextToken(pXML, &cb3, &t3);
                if (t3 != eTokenCloseTag) {
                    pXML->error = eXMLErrorMissingEndTagName;
                    return false;
                }
                pXML->lpszText = pXML->lpXML + pXML->nIndex;
                // A mismatched end tag still ends cur. It is also kept in lpEndTag/cbEndTag with a
                // warning, so the loop below can close ancestors up to the one it names.
                if (!myTagCompare(cur->lpszName, name.pStr)) {
                    pXML->error = eXMLErrorMissingEndTag;
                    pXML->nIndexMissigEndTag = pXML->nIndex;
                    pXML->lpEndTag = name.pStr;
                    pXML->cbEndTag = cb2;
                }
                FinishLevel(pXML, cur);
                ended = true;
                break;
            }
            case eTokenClear:
                if (!maybeAddTxT(pXML, cur, tok.pStr)) return false;
                if (!parseClearTag(pXML, cur, tok.pClr)) return false;
                pXML->lpszText = pXML->lpXML + pXML->nIndex;
                break;
            // End of input: open elements only warn, except inside a declaration or at the
            // document level, and trailing text is still stored. This path always returns false;
            // parseString ignores the return value and reads pXML->error.
            case eTokenError:
                if (!cur->isDeclaration && cur->pParent) {
                    pXML->error = eXMLErrorMissingEndTag;
                    pXML->nIndexMissigEndTag = pXML->nIndex;
                }
                maybeAddTxT(pXML, cur, pXML->lpXML + pXML->nIndex);
                return false;
            default: break;  // becomes part of the next stored text
            }
        }

        // An element that ended hands control back to its parent, which may
        // end too when it owns an end tag that was carried up.
        while (ended) {
            // Example `<a><b></a>`: "</a>" ends b with a warning. Here cur becomes a, which
            // matches the carried tag, so cbEndTag is cleared and a ends too. Next cur is the
            // document record, and parsing goes on outside any tag. An end tag at the document
            // level itself ends the parse with true.
            if (cur == root) return true;
            cur = cur->pParent;
            depth--;
            if (pXML->cbEndTag) {
                // Reaching the nameless document record while a tag is still carried means no open
                // element has that name.
                if (!cur->lpszName) {
                    pXML->error = eXMLErrorUnmatchedEndTag;
                    return false;
                }
                if (myTagCompare(cur->lpszName, pXML->lpEndTag)) pXML->cbEndTag = 0;
                FinishLevel(pXML, cur);
                continue;  // the parent ends as well
            }
            ended = false;
            inTag = false;
        }
    }
}

}  // namespace

// Parses a whole document into one arena and returns its top element, or the element named `tag`
// when one is given. The warnings (missing end tag, no element) still return what was read; any
// other error returns an empty node. When given, pResults gets the error code. Line and column are
// set only for an error, so on success they keep their old values.
XMLNode XMLNode::parseString(const char* lpszXML, const char* tag, XMLResults* pResults) {
    if (!lpszXML) {
        if (pResults) {
            pResults->error = eXMLErrorNoElements;
            pResults->nLine = 0;
            pResults->nColumn = 0;
        }
        return XMLNode();
    }
    // The document's records, texts and arrays live in one arena.
    XmlArena* arena = NewArena(strlen(lpszXML));
    XMLNode xnode;
    // The document record has no name. It holds the top-level elements, texts and clears, and is
    // itself returned when the document has more than one item.
    xnode.d = NewRecord(arena);
    xnode.d->ref_count = 1;
    // The per-depth collections are kept from one parse to the next, so a
    // parse allocates nothing for them once they have grown.  Every parse
    // leaves them empty, and only the first levels are kept, so what a parse
    // costs follows its own document, not the deepest one read before.
    static thread_local std::vector<Level> levels;
    XML xml;
    memset(&xml, 0, sizeof(xml));
    xml.arena = arena;
    xml.levels = &levels;
    for (const ALLXMLClearTag* ct = XMLClearTags; ct->lpszOpen; ct++)
        xml.clearStart[(unsigned char)ct->lpszOpen[0]] = true;
    xml.lpXML = lpszXML;
    xml.lpszText = lpszXML;
    xml.error = eXMLErrorNone;
    xml.nFirst = true;
    // Lines count from 1 at offset 0.
    xml.line = 1;

    ParseXMLElement(xnode.d, &xml);
    // Elements still open when the parse stopped keep what was read of them.
    for (XMLNodeData* open = xml.cur; open && xml.depth >= 0; open = open->pParent, xml.depth--)
        FinishLevel(&xml, open);
    // Only levels this parse reached can hold anything, so only those are cleared.
    size_t used = std::min(levels.size(), (size_t)xml.maxDepth + 1);
    for (size_t i = 0; i < used; i++) {
        Level& l = levels[i];
        l.children.clear();
        l.texts.clear();
        l.clears.clear();
        l.attrs.clear();
        l.order.clear();
    }
    // Drops the Level objects past index 63 that a deep document created.
    if (levels.size() > kKeptLevels) levels.resize(kKeptLevels);
    XMLError error = xml.error;
    // A document without any element only warns, unless a clear section
    // (comment, CDATA, DOCTYPE) ran to the end without its closer: that
    // fails as it does inside an element.
    if (xnode.nChildNode() == 0 && error != eXMLErrorUnmatchedEndClearTag)
        error = eXMLErrorNoXMLTagFound;

    // A document whose only item is one element returns that element. Releasing the document
    // record clears the element's pParent, and the arena lives on while any of its records does.
    // "<a/>" returns a, whereas " <a/> text" keeps the document record.
    if (xnode.nChildNode() == 1 && xnode.nElement() == 1) xnode = xnode.getChildNode(0);

    // Releasing xnode here frees the whole tree and, with its last record, the arena.
    if (error != eXMLErrorNone && error != eXMLErrorMissingEndTag &&
        error != eXMLErrorNoXMLTagFound)
        xnode = XMLNode();

    // The tag search looks only at the top level and inside declarations. The first declaration it
    // meets is entered, and its later siblings are never visited. With `<?xml
    // version="1.0"?><root/>` and tag "root", xnode is the declaration (the document's one item),
    // and root is found among its children.
    if (!xnode.isEmpty() && tag && tag[0] && !NameEq(xnode.getName(), tag)) {
        XMLNode search = xnode;
        XMLNode found;
        int32_t i = 0;
        while (i < search.nChildNode()) {
            XMLNode c = search.getChildNode(i);
            if (NameEq(c.getName(), tag)) {
                found = c;
                break;
            }
            if (c.isDeclaration()) {
                search = c;
                i = 0;
                continue;
            }
            i++;
        }
        search = XMLNode();
        // No match: the tree is released and pResults reports eXMLErrorFirstTagNotFound with line
        // and column 0.
        if (found.isEmpty()) {
            if (pResults) {
                pResults->error = eXMLErrorFirstTagNotFound;
                pResults->nLine = 0;
                pResults->nColumn = 0;
            }
            return XMLNode();
        }
        xnode = found;
    }

    if (pResults) {
        pResults->error = error;
        if (error != eXMLErrorNone) {
            // A missing end tag is placed where the unmatched end tag or the end of text was read.
            // Other errors are placed where the tokenizer stopped.
            int32_t upto = error == eXMLErrorMissingEndTag ? xml.nIndexMissigEndTag : xml.nIndex;
            CountLinesAndColumns(xml.lpXML, upto, pResults);
        }
    }
    return xnode;
}

// ---------------------------------------------------------------------------
// Self-test

bool XMLNode::UnitTest() {
    static const char* doc =
        "<library name=\"central\" open=\"true\"><book id=\"b1\" lang=\"en\"><title>Hello "
        "World</title><author>Ixo</author></book><book id=\"b2\" lang=\"fr\"><title>Bonjour</"
        "title></book></library>";
    auto nz = [](const char* s) { return s ? s : "(null)"; };
    auto eq = [](const char* a, const char* b) { return a && strcmp(a, b) == 0; };

    unittest::progress(0, "parsing document");
    XMLResults res;
    // "library" is the name of the single top element, so no search runs.
    XMLNode root = parseString(doc, "library", &res);
    if (res.error != eXMLErrorNone) {
        unittest::fail("parseString failed: %s (line %d, col %d)", getError(res.error),
                       res.nLine, res.nColumn);
        return false;
    }
    if (root.isEmpty()) {
        unittest::fail("root node is empty after parse");
        return false;
    }

    unittest::progress(25, "checking root element");
    if (!eq(root.getName(), "library")) {
        unittest::fail("root name mismatch: expected 'library', got '%s'", nz(root.getName()));
        return false;
    }
    if (root.nAttribute() != 2) {
        unittest::fail("root attribute count mismatch: expected 2, got %d", root.nAttribute());
        return false;
    }
    if (!eq(root.getAttribute("name"), "central")) {
        unittest::fail("root @name mismatch: expected 'central', got '%s'",
                       nz(root.getAttribute("name")));
        return false;
    }
    if (!eq(root.getAttribute("open"), "true")) {
        unittest::fail("root @open mismatch: expected 'true', got '%s'",
                       nz(root.getAttribute("open")));
        return false;
    }
    if (!root.isAttributeSet("name")) {
        unittest::fail("isAttributeSet('name') returned false");
        return false;
    }

    unittest::progress(50, "checking child elements");
    if (root.nChildNode() != 2) {
        unittest::fail("root child count mismatch: expected 2, got %d", root.nChildNode());
        return false;
    }
    if (root.nChildNode("book") != 2) {
        unittest::fail("root book-child count mismatch: expected 2, got %d",
                       root.nChildNode("book"));
        return false;
    }
    XMLNode b0 = root.getChildNode("book", 0);
    if (!eq(b0.getName(), "book")) {
        unittest::fail("first book child missing or wrong name");
        return false;
    }
    if (!eq(b0.getAttribute("id"), "b1")) {
        unittest::fail("book[0] @id mismatch: expected 'b1', got '%s'", nz(b0.getAttribute("id")));
        return false;
    }
    if (!eq(b0.getAttribute("lang"), "en")) {
        unittest::fail("book[0] @lang mismatch: expected 'en', got '%s'",
                       nz(b0.getAttribute("lang")));
        return false;
    }
    if (b0.nChildNode() != 2) {
        unittest::fail("book[0] child count mismatch: expected 2, got %d", b0.nChildNode());
        return false;
    }

    unittest::progress(70, "checking text content");
    XMLNode title = b0.getChildNode("title");
    if (title.isEmpty()) {
        unittest::fail("book[0] missing <title>");
        return false;
    }
    if (!eq(title.getText(0), "Hello World")) {
        unittest::fail("book[0]/title text mismatch: expected 'Hello World', got '%s'",
                       nz(title.getText(0)));
        return false;
    }
    const char* author = b0.getChildNode("author").getText(0);
    if (!eq(author, "Ixo")) {
        unittest::fail("book[0]/author text mismatch: expected 'Ixo', got '%s'", nz(author));
        return false;
    }
    XMLNode b1 = root.getChildNode("book", 1);
    if (!eq(b1.getAttribute("id"), "b2")) {
        unittest::fail("book[1] @id mismatch: expected 'b2', got '%s'", nz(b1.getAttribute("id")));
        return false;
    }
    if (b1.nChildNode() != 1) {
        unittest::fail("book[1] child count mismatch: expected 1, got %d", b1.nChildNode());
        return false;
    }
    const char* t1 = b1.getChildNode("title").getText(0);
    if (!eq(t1, "Bonjour")) {
        unittest::fail("book[1]/title text mismatch: expected 'Bonjour', got '%s'", nz(t1));
        return false;
    }

    XMLResults bad;
    // "</a>" closes the open b with eXMLErrorMissingEndTag, which is only a warning, so the test
    // checks just that some error code is set.
    XMLNode badNode = parseString("<a><b></a>", "a", &bad);
    if (bad.error == eXMLErrorNone) {
        unittest::fail("malformed XML <a><b></a> was accepted without error");
        return false;
    }
    unittest::detail("malformed-doc error correctly reported: %s", getError(bad.error));

    unittest::progress(80, "measuring parse throughput");
    // Each iteration builds and frees a whole arena and reuses this thread's Level vectors.
    const int iterations = 20000;
    size_t docLen = strlen(doc);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; i++) {
        XMLNode n = parseString(doc, "library", nullptr);
        if (n.nChildNode() != 2) {
            unittest::fail("throughput iteration %d produced wrong child count", i);
            return false;
        }
    }
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count();
    // Guards the divisions below against a zero duration from a coarse clock.
    if (us <= 0) us = 1;
    unittest::detail("parsed %d docs of %lu bytes in %.0f us", iterations, (unsigned long)docLen,
                     us);
    unittest::metric("parse_throughput", iterations / (us / 1e6), "parses/s", true);
    // Bytes per microsecond equal decimal megabytes per second: 1 byte/us is 1,000,000 bytes/s.
    unittest::metric("parse_bandwidth", (double)docLen * iterations / us, "MB/s", true);
    unittest::metric("avg_parse_latency", us / iterations, "us", false);
    unittest::progress(100, "done");
    return true;
}

void Register_XMLParser_Tests() {
    UnitTestRunner::instance().registerTest(
        "xml", &XMLNode::UnitTest,
        "XML parser: parse nested elements/attributes/text and parse throughput", "util", true);
}

}  // namespace tevaku
