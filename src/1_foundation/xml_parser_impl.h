// Helpers shared by the xml_parser sources (not part of the public header).
#ifndef ZULTA_XML_PARSER_IMPL_H
#define ZULTA_XML_PARSER_IMPL_H

#include <zulta/xml_parser.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tevaku {
namespace xmlimpl {

// Offset of the character after the one starting at s[i], stepping by the
// character-length table.  Never steps over a NUL byte: a NUL met inside a
// multi-byte step ends the text there.  In UTF-8 a lead byte that is not
// followed by the continuation bytes it announces is a character of one
// byte, so a stray lead byte never swallows the quote or markup after it.
inline int32_t NextCharWith(const unsigned char* table, const char* s, int32_t i) {
    int32_t n = table[(unsigned char)s[i]];
    if (n == 0) return i;
    if (table == XML_utf8ByteTable) {
        for (int32_t k = 1; k < n; k++)
            if (((unsigned char)s[i + k] & 0xC0) != 0x80) return i + 1;
        return i + n;
    }
    for (int32_t k = 1; k < n; k++)
        if (s[i + k] == 0) return i + k;
    return i + n;
}

inline int32_t NextChar(const char* s, int32_t i) { return NextCharWith(XML_ByteTable, s, i); }

inline bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Exact-length copy (n may be 0).
char* DupN(const char* s, int32_t n);

// Parsed documents keep their texts, records and arrays in one block list
// (an arena) per document instead of one heap block each.  A record starts
// 16 bytes into its allocation; the prefix names the arena the record lives
// in, or none for records made by the editing operations.  Texts and arrays
// of a record either lie in its arena or come from the heap (edits, _WOSD
// texts); the arena is released with the last of its records.
struct ArenaChunk {
    ArenaChunk* next;
    size_t size;
    size_t used;
    // the chunk's bytes follow
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
};
static_assert(sizeof(ArenaChunk) % 8 == 0, "chunk bytes start 8-byte aligned");

struct XmlArena {
    ArenaChunk* chunks;  // newest first
    int64_t records;     // live records allocated in this arena
    size_t nextSize;
    // Set once any record of the arena was edited: only then can a record
    // hold texts or arrays from the heap.
    bool edited;
};

static const size_t kRecordPrefix = 16;
// Offset within the prefix of the record's source line (int32; 0 when none).
static const size_t kRecordLineOffset = 8;

XmlArena* NewArena(size_t expectedBytes);
void* ArenaAllocSlow(XmlArena* a, size_t n);
// Uninitialised bytes from the arena, 8-byte aligned.
inline void* ArenaAlloc(XmlArena* a, size_t n) {
    n = (n + 7) & ~(size_t)7;
    ArenaChunk* c = a->chunks;
    if (c->size - c->used < n) return ArenaAllocSlow(a, n);
    void* r = c->bytes() + c->used;
    c->used += n;
    return r;
}
XMLNodeData* NewRecord(XmlArena* a);
void FreeRecord(XMLNodeData* x);
inline XmlArena* ArenaOf(const XMLNodeData* d) {
    XmlArena* a;
    memcpy(&a, reinterpret_cast<const char*>(d) - kRecordPrefix, sizeof(a));
    return a;
}
// Whether p lies in the arena of record d.
inline bool InArena(const XMLNodeData* d, const void* p) {
    XmlArena* a = ArenaOf(d);
    if (!a) return false;
    if (!a->edited) return true;  // everything of an unedited record is in it
    const char* q = static_cast<const char*>(p);
    for (ArenaChunk* c = a->chunks; c; c = c->next)
        if (q >= c->bytes() && q < c->bytes() + c->size) return true;
    return false;
}
// Notes that record d is being edited, before heap texts or arrays are
// stored in it.
inline void MarkEdited(const XMLNodeData* d) {
    XmlArena* a = ArenaOf(d);
    if (a) a->edited = true;
}
// Releases a text or array owned by record d: to the heap, or nothing when it
// lies in the record's arena.
inline void FreeOwned(const XMLNodeData* d, const void* p) {
    if (p && !InArena(d, p)) free(const_cast<void*>(p));
}

// Grows a typed array of record d for one more element: by exactly one when
// step is 0, else in blocks of `step` elements.  An array in the arena moves
// to the heap.
void* GrowArray(const XMLNodeData* d, void* p, int32_t count, int32_t step, size_t elemSize);

// Makes room for one item of `kind` at order position pos (appends when pos
// is negative or not below the number of order entries) and returns its
// index within its own array.  The caller stores the item and raises the
// kind's count.
int32_t AddToOrder(XMLNodeData* d, int32_t memoryIncrease, int32_t pos, int32_t nc,
                   void** array, size_t elemSize, int32_t kind);
// Takes the entry (index * 4 + kind) out of the order array after the caller
// lowered the kind's count.
void RemoveOrderElement(XMLNodeData* d, int32_t kind, int32_t index);
// Takes a record out of its parent's child array; the reference the array
// held passes to the caller.  The record's parent pointer is left for the
// caller to clear.
void DetachFromParent(XMLNodeData* d);
int32_t FindPosition(const XMLNodeData* d, int32_t index, int32_t kind);

// Drops one reference; frees the record and, iteratively, every descendant
// that loses its last reference.
void ReleaseData(XMLNodeData* d);
// Frees all content of a record and of its subtree, even where other handles
// still hold parts of it.
void ForceEmpty(XMLNodeData* d);
// Shrinks the arrays of a record to their exact lengths.
void ExactMemory(XMLNodeData* d);

}  // namespace xmlimpl
}  // namespace tevaku

#endif
