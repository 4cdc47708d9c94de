// jsmn: a minimal JSON tokenizer (parent links, non-strict) and key lookups
// over its token array.  All functions are global.
#ifndef ZULTA_JSMN_H
#define ZULTA_JSMN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Kind of a token; in jsmn a JSMN_PRIMITIVE covers numbers, true, false and null, kept as
// unconverted text that the getters below turn into numbers.
enum jsmntype_t : int32_t {
    JSMN_UNDEFINED = 0,
    JSMN_OBJECT = 1,
    JSMN_ARRAY = 2,
    JSMN_STRING = 3,
    JSMN_PRIMITIVE = 4
};

// Negative results of jsmn_parse, returned in place of a token count; a caller must test for a
// value below zero before using the count.
enum jsmnerr {
    JSMN_ERROR_NOMEM = -1,  // the token array is full
    JSMN_ERROR_INVAL = -2,  // a byte that cannot stand where it stands
    JSMN_ERROR_PART = -3    // the text ends inside a string, object or array
};

// start and end are byte offsets into the parsed text, end one past the last byte; size counts
// direct children (a key has its value as its one child); parent is the index of the enclosing
// token, -1 for a token at top level.
struct jsmntok_t {
    jsmntype_t type;
    int32_t start;
    int32_t end;
    int32_t size;
    int32_t parent;
};

// pos is the offset of the next byte to read, toknext the next free slot of the token array, and
// toksuper the token that new tokens are attached under, -1 at top level.
struct jsmn_parser {
    uint32_t pos;
    uint32_t toknext;
    int32_t toksuper;
};

// Must run before the first jsmn_parse of a text; the parser keeps its state between calls, so a
// text that grew can be parsed on with the same parser and tokens.
void jsmn_init(jsmn_parser* parser);
// Returns the number of tokens filled, or a jsmnerr; with tokens null, jsmn only counts the tokens
// the text needs, which lets a caller size the array before a second pass.
int jsmn_parse(jsmn_parser* parser, const char* js, size_t len, jsmntok_t* tokens,
               unsigned int num_tokens);

// Lookups.  tokens/tokenCount are a filled array and the count jsmn_parse
// returned for the text json; type filters the key token (JSMN_UNDEFINED: any).
int GetJSONTokenLevel(const jsmntok_t* tokens, int startToken);
int GetJSONToken(const jsmntok_t* tokens, int tokenCount, const char* json, const char* key,
                 int parent, jsmntype_t type);

// The result points into json itself and is not NUL-terminated, so valLength must bound every read
// of it.
const char* GetJSONValue(const jsmntok_t* tokens, int tokenCount, const char* json, int token,
                         int& valLength);
std::string GetJSONValueString(const jsmntok_t* tokens, int tokenCount, const char* json,
                               int token);
int64_t GetJSONValueInt64(const jsmntok_t* tokens, int tokenCount, const char* json, int token);
uint64_t GetJSONValueUint64(const jsmntok_t* tokens, int tokenCount, const char* json, int token);
double GetJSONValueFloat64(const jsmntok_t* tokens, int tokenCount, const char* json, int token);

const char* GetJSONValue(const jsmntok_t* tokens, int tokenCount, const char* json,
                         const char* key, jsmntype_t type, int& valLength, int level = 0,
                         int instance = 0);
std::string GetJSONValueString(const jsmntok_t* tokens, int tokenCount, const char* json,
                               const char* key, jsmntype_t type, int level = 0,
                               int instance = 0);
int64_t GetJSONValueInt64(const jsmntok_t* tokens, int tokenCount, const char* json,
                          const char* key, jsmntype_t type, int level = 0, int instance = 0);
uint64_t GetJSONValueUint64(const jsmntok_t* tokens, int tokenCount, const char* json,
                            const char* key, jsmntype_t type, int level = 0, int instance = 0);
double GetJSONValueFloat64(const jsmntok_t* tokens, int tokenCount, const char* json,
                           const char* key, jsmntype_t type, int level = 0, int instance = 0);

const char* GetJSONChildValue(const jsmntok_t* tokens, int tokenCount, const char* json,
                              const char* key, int parent, jsmntype_t type, int& valLength);
std::string GetJSONChildValueString(const jsmntok_t* tokens, int tokenCount, const char* json,
                                    const char* key, int parent, jsmntype_t type);
int64_t GetJSONChildValueInt64(const jsmntok_t* tokens, int tokenCount, const char* json,
                               const char* key, int parent, jsmntype_t type);
uint64_t GetJSONChildValueUint64(const jsmntok_t* tokens, int tokenCount, const char* json,
                                 const char* key, int parent, jsmntype_t type);
double GetJSONChildValueFloat64(const jsmntok_t* tokens, int tokenCount, const char* json,
                                const char* key, int parent, jsmntype_t type);

// Returns token indexes, so each element can be read with the token-indexed getters above.
std::vector<int> GetJSONArrayIndexes(const jsmntok_t* tokens, int tokenCount, const char* json,
                                     const char* key, jsmntype_t type, int level = 0,
                                     int instance = 0);
std::vector<int> GetJSONChildArrayIndexes(const jsmntok_t* tokens, int tokenCount,
                                          const char* json, const char* key, int parent,
                                          jsmntype_t type);
std::vector<int> GetJSONChildArrayIndexes(const jsmntok_t* tokens, int tokenCount,
                                          const char* json, int parent, jsmntype_t type);

// Adds one or more members ("key": value, without braces) to the root object.
std::string AddToJSONRoot(const char* json, const char* subJSON);

#endif
