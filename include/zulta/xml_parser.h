// xml_parser: a small DOM reader and writer for 8-bit XML text.
//
// A document becomes a tree of reference-counted node records reached
// through XMLNode handles.  A null handle is the empty node: the result of
// every failed parse or lookup, and every lookup on it answers empty, so
// chains of lookups need no intermediate checks.  Element and attribute
// names are compared ignoring letter case.
//
// Texts passed to operations without the suffix _WOSD are copied; the _WOSD
// twins take over texts that the caller allocated with malloc (and free them
// when they cannot be stored).  Texts returned by createXMLString are
// released with freeXMLString.
//
// A tree and its handles belong to one thread at a time.  The module-wide
// options are read by every parse and write and are changed only between
// parses (setGlobalOptions).
#ifndef ZULTA_XML_PARSER_H
#define ZULTA_XML_PARSER_H

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tevaku {

typedef enum XMLError {
    eXMLErrorNone = 0,
    eXMLErrorMissingEndTag = 1,
    eXMLErrorNoXMLTagFound = 2,
    eXMLErrorEmpty = 3,
    eXMLErrorMissingTagName = 4,
    eXMLErrorMissingEndTagName = 5,
    eXMLErrorUnmatchedEndTag = 6,
    eXMLErrorUnmatchedEndClearTag = 7,
    eXMLErrorUnexpectedToken = 8,
    eXMLErrorNoElements = 9,
    eXMLErrorFileNotFound = 10,
    eXMLErrorFirstTagNotFound = 11,
    eXMLErrorUnknownCharacterEntity = 12,
    eXMLErrorCharConversionError = 13,
    eXMLErrorCannotOpenWriteFile = 14,
    eXMLErrorCannotWriteFile = 15,
    eXMLErrorBase64DataSizeIsNotMultipleOf4 = 16,
    eXMLErrorBase64DecodeIllegalCharacter = 17,
    eXMLErrorBase64DecodeTruncatedData = 18,
    eXMLErrorBase64DecodeBufferTooSmall = 19,
    eXMLErrorTooDeep = 20,
    eXMLErrorNulCharacter = 21
} XMLError;

typedef enum XMLElementType {
    eNodeChild = 0,
    eNodeAttribute = 1,
    eNodeText = 2,
    eNodeClear = 3,
    eNodeNULL = 4
} XMLElementType;

// Error and its position, filled by parseString and parseFile.
typedef struct XMLResults {
    XMLError error;
    int32_t nLine;
    int32_t nColumn;
} XMLResults;

// A clear section: raw text between an opener and a closer.  The value is
// owned by the tree; opener and closer are not (they point at the clear-tag
// table or at texts the caller keeps alive).
typedef struct XMLClear {
    const char* lpszValue;
    const char* lpszOpenTag;
    const char* lpszCloseTag;
} XMLClear;

// An attribute; the value is null for an attribute written without one.
typedef struct XMLAttribute {
    const char* lpszName;
    const char* lpszValue;
} XMLAttribute;

// Clear-section openers, tried in table order at every token start.
typedef struct ALLXMLClearTag {
    const char* lpszOpen;
    int32_t openTagLen;
    const char* lpszClose;
} ALLXMLClearTag;
extern ALLXMLClearTag XMLClearTags[];

// The five predefined entities; a null text ends the table.
typedef struct XMLCharacterEntity {
    const char* s;
    int32_t l;
    char c;
} XMLCharacterEntity;
extern XMLCharacterEntity XMLEntities[];

// Nesting depth beyond which parseString refuses a document
// (eXMLErrorTooDeep at the start tag that goes too deep).
static const int32_t XML_MAX_NESTING_DEPTH = 10000;

struct XMLNodeContents;

class XMLNode {
public:
    typedef enum XMLCharEncoding {
        encoding_UTF8 = 1,
        encoding_ascii = 2,
        encoding_ShiftJIS = 3
    } XMLCharEncoding;

    typedef struct XMLNodeDataTag {
        char* lpszName;                  // null only for the unnamed document root
        int32_t nChild;
        int32_t nText;
        int32_t nClear;
        int32_t nAttribute;
        bool isDeclaration;              // opened with "<?"
        struct XMLNodeDataTag* pParent;  // not owning; null for a top node
        XMLNode* pChild;                 // one reference per child
        char** pText;                    // entity-decoded texts
        XMLClear* pClear;
        XMLAttribute* pAttribute;
        int32_t* pOrder;                 // (index * 4) + kind, in document order
        int32_t ref_count;
    } XMLNodeData;

    XMLNode() : d(nullptr) {}
    XMLNode(const XMLNode& other);
    XMLNode& operator=(const XMLNode& other);
    ~XMLNode();

    // Module internals: a fresh record (reference count 1, takes the name),
    // and a handle sharing an existing record.
    XMLNode(XMLNodeData* pParent, char* lpszName, bool isDeclaration);
    explicit XMLNode(XMLNodeData* p);

    // ---- parsing and files ----
    static XMLNode parseString(const char* lpszXML, const char* tag = nullptr,
                               XMLResults* pResults = nullptr);
    static XMLNode parseFile(const char* filename, const char* tag = nullptr,
                             XMLResults* pResults = nullptr);
    // Parses a file in its guessed encoding; on any error or warning prints a
    // message and ends the process with status 255.
    static XMLNode openFileHelper(const char* filename, const char* tag = nullptr);

    static const char* getError(XMLError code);
    static const char* getVersion();
    static XMLNode emptyNode();

    // Returns 0, or 1 for an unknown encoding (which is then left unchanged).
    static char setGlobalOptions(XMLCharEncoding _characterEncoding = encoding_UTF8,
                                 char _guessWideCharChars = 1, char _dropWhiteSpace = 1);
    // An XMLCharEncoding guessed from the first l bytes, or 0.
    static XMLCharEncoding guessCharEncoding(void* buffer, int32_t l,
                                             char useXMLEncodingAttribute = 1);

    // The self-test "xml".
    static bool UnitTest();

    // ---- lookups ----
    bool isEmpty() const { return d == nullptr; }
    const char* getName() const;
    bool isDeclaration() const;
    XMLNode getParentNode() const;
    int32_t nChildNode() const;
    int32_t nChildNode(const char* name) const;
    int32_t nText() const;
    int32_t nClear() const;
    int32_t nAttribute() const;
    int32_t nElement() const;

    XMLNode getChildNode(int32_t i = 0) const;
    // Walks the children named `name` from *j (0 when j is null); on success
    // *j becomes the found child's index + 1.
    XMLNode getChildNode(const char* name, int32_t* j) const;
    XMLNode getChildNode(const char* name, int32_t j = 0) const;
    // As getChildNode(name, int*) for a child that carries the attribute (with
    // the given value, ignoring case, when attributeValue is not null); on
    // success *k becomes the found child's index + 1.
    XMLNode getChildNodeWithAttribute(const char* tagName, const char* attributeName,
                                      const char* attributeValue = nullptr,
                                      int32_t* k = nullptr) const;

    const char* getAttribute(const char* name, int32_t* j) const;
    const char* getAttribute(const char* name, int32_t j = 0) const;
    bool isAttributeSet(const char* name) const;
    XMLAttribute getAttribute(int32_t i) const;
    const char* getAttributeName(int32_t i = 0) const;
    const char* getAttributeValue(int32_t i = 0) const;

    const char* getText(int32_t i = 0) const;
    XMLClear getClear(int32_t i = 0) const;
    XMLNodeContents enumContents(int32_t i) const;
    // Line (from 1) of the text on which the parser met the element's start
    // tag, for messages about what a document says; 0 for the empty node,
    // the document root and elements made by the building operations.
    int32_t getLineNumber() const;

    // ---- writing ----
    // nFormat 0 writes unformatted; any other value formats with tabs and line
    // feeds (only while dropWhiteSpace is on).
    char* createXMLString(int32_t nFormat = 1, int32_t* pnSize = nullptr) const;
    XMLError writeToFile(const char* filename, const char* encoding = nullptr,
                         char nFormat = 1) const;

    // ---- building ----
    static XMLNode createXMLTopNode(const char* lpszName, bool isDeclaration = false);
    static XMLNode createXMLTopNode_WOSD(char* lpszName, bool isDeclaration = false);

    XMLNode addChild(const char* lpszName, bool isDeclaration = false, int32_t pos = -1);
    XMLNode addChild_WOSD(char* lpszName, bool isDeclaration = false, int32_t pos = -1);
    // Attaches an existing node, detaching it from its former parent.  For a
    // move within the same parent, pos counts positions before the node is
    // taken out.  Attaching a node under itself or one of its own
    // descendants is refused and gives the empty node.
    XMLNode addChild(XMLNode childNode, int32_t pos = -1);
    XMLAttribute* addAttribute(const char* lpszName, const char* lpszValue);
    XMLAttribute* addAttribute_WOSD(char* lpszName, char* lpszValue);
    const char* addText(const char* lpszValue, int32_t pos = -1);
    const char* addText_WOSD(char* lpszValue, int32_t pos = -1);
    XMLClear* addClear(const char* lpszValue, const char* lpszOpen = nullptr,
                       const char* lpszClose = nullptr, int32_t pos = -1);
    XMLClear* addClear_WOSD(char* lpszValue, const char* lpszOpen = nullptr,
                            const char* lpszClose = nullptr, int32_t pos = -1);

    // ---- updating ----
    const char* updateName(const char* lpszName);
    const char* updateName_WOSD(char* lpszName);
    XMLAttribute* updateAttribute(const char* lpszNewValue, const char* lpszNewName, int32_t i);
    XMLAttribute* updateAttribute_WOSD(char* lpszNewValue, char* lpszNewName, int32_t i);
    XMLAttribute* updateAttribute(const char* lpszNewValue, const char* lpszNewName,
                                  const char* lpszOldName);
    XMLAttribute* updateAttribute_WOSD(char* lpszNewValue, char* lpszNewName,
                                       const char* lpszOldName);
    XMLAttribute* updateAttribute(XMLAttribute* newAttribute, XMLAttribute* oldAttribute);
    XMLAttribute* updateAttribute_WOSD(XMLAttribute* newAttribute, XMLAttribute* oldAttribute);
    const char* updateText(const char* lpszNewValue, int32_t i);
    const char* updateText_WOSD(char* lpszNewValue, int32_t i);
    const char* updateText(const char* lpszNewValue, const char* lpszOldValue);
    const char* updateText_WOSD(char* lpszNewValue, const char* lpszOldValue);
    XMLClear* updateClear(const char* lpszNewContent, int32_t i);
    XMLClear* updateClear_WOSD(char* lpszNewContent, int32_t i);
    XMLClear* updateClear(const char* lpszNewValue, const char* lpszOldValue);
    XMLClear* updateClear_WOSD(char* lpszNewValue, const char* lpszOldValue);
    XMLClear* updateClear(XMLClear* newP, XMLClear* oldP);
    XMLClear* updateClear_WOSD(XMLClear* newP, XMLClear* oldP);

    // ---- deleting ----
    void deleteNodeContent();
    void deleteAttribute(int32_t i);
    void deleteAttribute(const char* lpszName);
    void deleteAttribute(XMLAttribute* anAttribute);
    void deleteText(int32_t i);
    void deleteText(const char* lpszValue);
    void deleteClear(int32_t i);
    void deleteClear(const char* lpszValue);
    void deleteClear(XMLClear* a);

    // ---- positions in document order (-1 when there is nothing) ----
    int32_t positionOfText(int32_t i = 0) const;
    int32_t positionOfText(const char* lpszValue) const;
    int32_t positionOfClear(int32_t i = 0) const;
    int32_t positionOfClear(const char* lpszValue) const;
    int32_t positionOfClear(XMLClear* a) const;
    int32_t positionOfChildNode(int32_t i = 0) const;
    int32_t positionOfChildNode(XMLNode x) const;
    int32_t positionOfChildNode(const char* name, int32_t count = 0) const;
    int32_t indexText(const char* lpszValue) const;
    int32_t indexClear(const char* lpszValue) const;

    static XMLNode emptyXMLNode;
    static XMLClear emptyXMLClear;
    static XMLAttribute emptyXMLAttribute;

    XMLNodeData* d;
};

typedef XMLNode::XMLNodeData XMLNodeData;

// Element i of a node from enumContents; only the member named by type is
// meaningful.
typedef struct XMLNodeContents {
    XMLElementType type;
    XMLNode child;
    XMLAttribute attrib;
    const char* text;
    XMLClear clear;
    XMLNodeContents() : type(eNodeNULL), child(), attrib{nullptr, nullptr}, text(nullptr),
                        clear{nullptr, nullptr, nullptr} {}
} XMLNodeContents;

// ---- module-wide settings ----
extern XMLNode::XMLCharEncoding characterEncoding;
extern const unsigned char* XML_ByteTable;
extern bool guessWideCharChars;
extern bool dropWhiteSpace;
extern const unsigned char XML_utf8ByteTable[256];
extern const unsigned char XML_asciiByteTable[256];
extern const unsigned char XML_sjisByteTable[256];

// Releases a text returned by createXMLString.
void freeXMLString(char* t);
// A new NUL-terminated copy of the first cbData bytes (all when cbData is 0).
char* stringDup(const char* lpszData, int32_t cbData = 0);

// Escaping shared by writers.
char* toXMLStringUnSafe(char* dest, const char* source);
int32_t lengthXMLString(const char* source);

// A text made fit for an attribute value or element text of a UTF-8
// document, whatever bytes it holds: the five markup characters as their
// entities, tab, line feed and carriage return as character references (so
// that an XML reader gives them back rather than blanks), and whatever an
// XML 1.0 document cannot hold (the other control characters, bytes that
// are no UTF-8, U+FFFE and U+FFFF) as U+FFFD, the replacement character.
std::string toXMLStringUTF8(const std::string& source);
// Length of the character at p (at most n bytes) when a UTF-8 XML 1.0
// document may hold it as it stands: 1 for tab, line ends and the ASCII
// from 0x20 up, 2 to 4 for a well-formed UTF-8 character other than U+FFFE
// and U+FFFF; else 0.
size_t XMLCharLength(const unsigned char* p, size_t n);

// Reusable escaping buffer.
class ToXMLStringTool {
public:
    ToXMLStringTool() : buf(nullptr), buflen(0) {}
    ~ToXMLStringTool();
    void freeBuffer();
    char* toXML(const char* source);

    char* buf;
    int32_t buflen;
};

// Wide-character helpers of file reading (4-byte units in host order).
bool myIsTextWideChar(const void* b, int32_t len);
char* myWideCharToMultiByte(const wchar_t* s);

// Base64 encoder and decoder with a reusable buffer.
class XMLParserBase64Tool {
public:
    XMLParserBase64Tool() : buf(nullptr), buflen(0) {}
    ~XMLParserBase64Tool();
    void freeBuffer();

    static int32_t encodeLength(int32_t inBufLen, char formatted = 0);
    char* encode(unsigned char* inByteBuf, unsigned int inByteLen, char formatted = 0);
    static unsigned int decodeSize(const char* inString, XMLError* xe = nullptr);
    // Decodes into the tool's buffer; *outByteLen receives the number of
    // bytes actually written.
    unsigned char* decode(const char* inString, int32_t* outByteLen = nullptr,
                          XMLError* xe = nullptr);
    // Decodes into a caller's buffer; 0 failure, 1 truncated, 2 complete.
    static unsigned char decode(const char* inString, unsigned char* outByteBuf,
                                int32_t inMaxByteOutBuflen, XMLError* xe = nullptr);
    void alloc(int32_t newsize);

    void* buf;
    int32_t buflen;
};

// Registers the self-test "xml" with the self-test runner.
void Register_XMLParser_Tests();

}  // namespace tevaku

#endif
