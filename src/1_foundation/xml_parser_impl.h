// Helpers shared by the xml_parser sources (not part of the public header).
#ifndef ZULTA_XML_PARSER_IMPL_H
#define ZULTA_XML_PARSER_IMPL_H

#include <zulta/xml_parser.h>

#include <cstddef>

namespace tevaku {
namespace xmlimpl {

// Offset of the character after the one starting at s[i], stepping by the
// current character-length table.  Never steps over a NUL byte: a NUL met
// inside a multi-byte step ends the text there.
inline int32_t NextChar(const char* s, int32_t i) {
    int32_t n = XML_ByteTable[(unsigned char)s[i]];
    if (n == 0) return i;
    for (int32_t k = 1; k < n; k++)
        if (s[i + k] == 0) return i + k;
    return i + n;
}

// As NextChar with an explicit table (the encoding guess uses UTF-8 always).
inline int32_t NextCharWith(const unsigned char* table, const char* s, int32_t i) {
    int32_t n = table[(unsigned char)s[i]];
    if (n == 0) return i;
    for (int32_t k = 1; k < n; k++)
        if (s[i + k] == 0) return i + k;
    return i + n;
}

inline bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Exact-length copy (n may be 0).
char* DupN(const char* s, int32_t n);

// Frees an owned text held in a const field.
inline void FreeText(const char* p) { free(const_cast<char*>(p)); }

// Grows a typed array for one more element: by exactly one when step is 0,
// else in blocks of `step` elements.
void* GrowArray(void* p, int32_t count, int32_t step, size_t elemSize);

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

// Appends with the parser's growth steps.
XMLNodeData* ParserAddChild(XMLNodeData* d, char* name, bool isDeclaration);
void ParserAddText(XMLNodeData* d, char* text);
void ParserAddClear(XMLNodeData* d, char* value, const char* open, const char* close);
void ParserAddAttribute(XMLNodeData* d, char* name, char* value);

}  // namespace xmlimpl
}  // namespace tevaku

#endif
