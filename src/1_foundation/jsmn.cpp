// JSON tokenizer (parent links, non-strict) and key lookups over its tokens.
#include <zulta/jsmn.h>

#include <zulta/Utils.h>

#include <cstdlib>
#include <cstring>

namespace {

// Hands out the next slot of the caller's array, reset to empty with no parent. When the array is
// full it returns null and toknext does not advance.
jsmntok_t* allocToken(jsmn_parser* parser, jsmntok_t* tokens, unsigned int num_tokens) {
    if (parser->toknext >= num_tokens) return nullptr;
    jsmntok_t* tok = &tokens[parser->toknext++];
    tok->type = JSMN_UNDEFINED;
    tok->start = tok->end = -1;
    tok->size = 0;
    tok->parent = -1;
    return tok;
}

void fillToken(jsmntok_t* tok, jsmntype_t type, int start, int end) {
    tok->type = type;
    tok->start = start;
    tok->end = end;
    tok->size = 0;
}

// Scans a bare value up to a delimiter. Any printable ASCII byte is accepted, so words such as
// true and numbers are not checked.
int parsePrimitive(jsmn_parser* parser, const char* js, size_t len, jsmntok_t* tokens,
                   unsigned int num_tokens) {
    uint32_t start = parser->pos;
    for (; parser->pos < len && js[parser->pos] != '\0'; parser->pos++) {
        unsigned char c = (unsigned char)js[parser->pos];
        if (c == ':' || c == '\t' || c == '\r' || c == '\n' || c == ' ' || c == ',' ||
            c == ']' || c == '}')
            break;
        // A control or non-ASCII byte rejects the value, and pos goes back to its start.
        if (c < 32 || c >= 127) {
            parser->pos = start;
            return JSMN_ERROR_INVAL;
        }
    }
    if (!tokens) {
        // pos is left on the value's last byte because jsmn_parse's loop increments it. Worked: in
        // "[12]" the scan starts at 1 and stops on ']' at 3; the token spans 1..3 and pos becomes
        // 2.
        parser->pos--;
        return 0;
    }
    jsmntok_t* tok = allocToken(parser, tokens, num_tokens);
    if (!tok) {
        parser->pos = start;
        return JSMN_ERROR_NOMEM;
    }
    fillToken(tok, JSMN_PRIMITIVE, (int)start, (int)parser->pos);
    tok->parent = parser->toksuper;
    parser->pos--;
    return 0;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Called with pos on the opening quote. The token spans the text between the quotes, and escapes
// stay undecoded.
int parseString(jsmn_parser* parser, const char* js, size_t len, jsmntok_t* tokens,
                unsigned int num_tokens) {
    uint32_t start = parser->pos;
    parser->pos++;  // opening quote
    for (; parser->pos < len && js[parser->pos] != '\0'; parser->pos++) {
        char c = js[parser->pos];
        if (c == '"') {
            // In count-only mode pos stays on the closing quote for the parse loop to step past.
            if (!tokens) return 0;
            jsmntok_t* tok = allocToken(parser, tokens, num_tokens);
            if (!tok) {
                parser->pos = start;
                return JSMN_ERROR_NOMEM;
            }
            // Worked: for "ab" at pos 0 the closing quote is at 3, so the token spans 1..3.
            fillToken(tok, JSMN_STRING, (int)start + 1, (int)parser->pos);
            tok->parent = parser->toksuper;
            return 0;
        }
        if (c == '\\' && parser->pos + 1 < len) {
            parser->pos++;
            switch (js[parser->pos]) {
                case '"': case '/': case '\\': case 'b': case 'f': case 'r': case 'n': case 't':
                    break;
                case 'u':
                    parser->pos++;
                    // Steps over up to four hex digits. pos-- below then leaves pos on the last
                    // digit for the loop increment.
                    for (int i = 0; i < 4 && parser->pos < len && js[parser->pos] != '\0'; i++) {
                        if (!isHex(js[parser->pos])) {
                            parser->pos = start;
                            return JSMN_ERROR_INVAL;
                        }
                        parser->pos++;
                    }
                    parser->pos--;
                    break;
                case '\0':
                    parser->pos = start;
                    return JSMN_ERROR_PART;
                default:
                    parser->pos = start;
                    return JSMN_ERROR_INVAL;
            }
        }
    }
    // There was no closing quote before len or NUL. pos is restored, so parsing can resume once
    // more text arrives.
    parser->pos = start;
    return JSMN_ERROR_PART;
}

}  // namespace

// Must run before the first jsmn_parse; toksuper -1 means no container is open.
void jsmn_init(jsmn_parser* parser) {
    parser->pos = 0;
    parser->toknext = 0;
    parser->toksuper = -1;
}

// Returns the running token total or a negative error. With tokens null it only counts and builds
// no tree.
int jsmn_parse(jsmn_parser* parser, const char* js, size_t len, jsmntok_t* tokens,
               unsigned int num_tokens) {
    if (!parser || !js) return JSMN_ERROR_INVAL;
    // Starting from toknext lets repeated calls on a growing buffer return the total over all
    // calls.
    int count = (int)parser->toknext;
    for (; parser->pos < len && js[parser->pos] != '\0'; parser->pos++) {
        char c = js[parser->pos];
        switch (c) {
            case '{':
            case '[': {
                count++;
                if (!tokens) break;
                jsmntok_t* tok = allocToken(parser, tokens, num_tokens);
                if (!tok) return JSMN_ERROR_NOMEM;
                if (parser->toksuper != -1) {
                    tokens[parser->toksuper].size++;
                    tok->parent = parser->toksuper;
                }
                tok->type = (c == '{' ? JSMN_OBJECT : JSMN_ARRAY);
                tok->start = (int)parser->pos;
                // The new container becomes the parent of the tokens that follow.
                parser->toksuper = (int)parser->toknext - 1;
                break;
            }
            case '}':
            case ']': {
                if (!tokens) break;
                jsmntype_t type = (c == '}' ? JSMN_OBJECT : JSMN_ARRAY);
                if (parser->toknext < 1) return JSMN_ERROR_INVAL;
                // Walks from the newest token up the parent links to the nearest container that is
                // still open. It must have the matching type; closing it makes its parent current
                // again.
                jsmntok_t* tok = &tokens[parser->toknext - 1];
                for (;;) {
                    if (tok->start != -1 && tok->end == -1) {
                        if (tok->type != type) return JSMN_ERROR_INVAL;
                        tok->end = (int)parser->pos + 1;
                        parser->toksuper = tok->parent;
                        break;
                    }
                    if (tok->parent == -1) break;  // nothing open: ignored
                    tok = &tokens[tok->parent];
                }
                break;
            }
            case '"': {
                int r = parseString(parser, js, len, tokens, num_tokens);
                if (r < 0) return r;
                count++;
                // size counts direct children. A key counts toward its object, and the value after
                // it counts toward the key.
                if (parser->toksuper != -1 && tokens) tokens[parser->toksuper].size++;
                break;
            }
            case '\t': case '\r': case '\n': case ' ':
                break;
            case ':':
                // After a key, the key becomes the parent. Worked: {"a":1} gives object 0, "a" at
                // 1 with parent 0, and 1 with parent 1.
                parser->toksuper = (int)parser->toknext - 1;
                break;
            case ',':
                // After a value, the comma climbs from the key back to its container, so the next
                // key gets the object as its parent.
                if (tokens && parser->toksuper != -1 &&
                    tokens[parser->toksuper].type != JSMN_ARRAY &&
                    tokens[parser->toksuper].type != JSMN_OBJECT)
                    parser->toksuper = tokens[parser->toksuper].parent;
                break;
            default: {
                int r = parsePrimitive(parser, js, len, tokens, num_tokens);
                if (r < 0) return r;
                count++;
                if (parser->toksuper != -1 && tokens) tokens[parser->toksuper].size++;
                break;
            }
        }
    }
    // A container with a start but no end means the input ended inside it.
    if (tokens) {
        for (int i = (int)parser->toknext - 1; i >= 0; i--)
            if (tokens[i].start != -1 && tokens[i].end == -1) return JSMN_ERROR_PART;
    }
    return count;
}

// ---------------------------------------------------------------------------
// Lookups

namespace {

// JSMN_UNDEFINED matches any type. The match needs exact length and bytes, with no unescaping.
bool keyMatches(const jsmntok_t& t, const char* json, const char* key, size_t keyLen,
                jsmntype_t type) {
    if (type != JSMN_UNDEFINED && t.type != type) return false;
    if (t.start < 0 || t.end < t.start) return false;
    if ((size_t)(t.end - t.start) != keyLen) return false;
    return memcmp(json + t.start, key, keyLen) == 0;
}

bool usable(const jsmntok_t* tokens, int tokenCount, const char* json, const char* key) {
    // A null or empty key, or no tokens, makes every lookup fail.
    return tokens && json && key && *key && tokenCount > 0;
}

// Index of the key token that matches with the given parent, or -1.
int findChildKey(const jsmntok_t* tokens, int tokenCount, const char* json, const char* key,
                 int parent, jsmntype_t type) {
    if (!usable(tokens, tokenCount, json, key)) return -1;
    size_t kl = strlen(key);
    // Stops one short of the end because the value sits at n + 1 and must exist.
    for (int n = 0; n < tokenCount - 1; n++)
        if (tokens[n].parent == parent && keyMatches(tokens[n], json, key, kl, type)) return n;
    return -1;
}

// Index of the key token that matches at the given level and instance, or -1.
int findLevelKey(const jsmntok_t* tokens, int tokenCount, const char* json, const char* key,
                 jsmntype_t type, int level, int instance) {
    if (!usable(tokens, tokenCount, json, key)) return -1;
    size_t kl = strlen(key);
    int seen = 0;
    for (int n = 0; n < tokenCount - 1; n++) {
        if (!keyMatches(tokens[n], json, key, kl, type)) continue;
        // Level 0 accepts any depth. A key directly in the root object is level 2: the object is
        // 1.
        if (level != 0 && GetJSONTokenLevel(tokens, n) != level) continue;
        // instance is 1-based among the matches at the right level; 0 takes the first match.
        if (instance != 0 && ++seen != instance) continue;
        return n;
    }
    return -1;
}

// key + 1 is the value container, and its elements are the tokens whose parent is that index. A
// key of -1 yields an empty list.
std::vector<int> childrenOf(const jsmntok_t* tokens, int tokenCount, int key) {
    std::vector<int> out;
    if (key < 0) return out;
    for (int m = key + 2; m < tokenCount; m++)
        if (tokens[m].parent == key + 1) out.push_back(m);
    return out;
}

int64_t toInt64(const std::string& s) { return tevaku::utils::Ascii2Int64(s.c_str(), 0, 0); }
uint64_t toUint64(const std::string& s) { return tevaku::utils::Ascii2Uint64(s.c_str(), 0, 0); }
double toFloat64(const std::string& s) { return tevaku::utils::Ascii2Float64(s.c_str(), 0, 0); }

std::string valueText(const jsmntok_t* tokens, int tokenCount, const char* json, int token) {
    int len = 0;
    const char* v = GetJSONValue(tokens, tokenCount, json, token, len);
    // A missing token or a zero-length value gives an empty string.
    return (v && len > 0) ? std::string(v, (size_t)len) : std::string();
}

}  // namespace

// A token with no parent is level 1; each parent link adds one.
int GetJSONTokenLevel(const jsmntok_t* tokens, int startToken) {
    if (!tokens || startToken < 0) return 0;
    int level = 1;
    int p = tokens[startToken].parent;
    while (p >= 0) {
        level++;
        p = tokens[p].parent;
    }
    return level;
}

// Returns the value's index, one past the key, or -1. parent is the index of the containing
// object.
int GetJSONToken(const jsmntok_t* tokens, int tokenCount, const char* json, const char* key,
                 int parent, jsmntype_t type) {
    int n = findChildKey(tokens, tokenCount, json, key, parent, type);
    return n < 0 ? -1 : n + 1;
}

const char* GetJSONValue(const jsmntok_t* tokens, int tokenCount, const char* json, int token,
                         int& valLength) {
    valLength = 0;
    if (!tokens || !json || tokenCount <= 0 || token < 0 || token >= tokenCount) return nullptr;
    const jsmntok_t& t = tokens[token];
    if (t.start < 0 || t.end < t.start) return nullptr;
    // A string's length excludes its quotes; an object or array includes its brackets.
    valLength = t.end - t.start;
    return json + t.start;
}

std::string GetJSONValueString(const jsmntok_t* tokens, int tokenCount, const char* json,
                               int token) {
    return valueText(tokens, tokenCount, json, token);
}
int64_t GetJSONValueInt64(const jsmntok_t* tokens, int tokenCount, const char* json, int token) {
    return toInt64(valueText(tokens, tokenCount, json, token));
}
uint64_t GetJSONValueUint64(const jsmntok_t* tokens, int tokenCount, const char* json,
                            int token) {
    return toUint64(valueText(tokens, tokenCount, json, token));
}
double GetJSONValueFloat64(const jsmntok_t* tokens, int tokenCount, const char* json, int token) {
    return toFloat64(valueText(tokens, tokenCount, json, token));
}

// The key is chosen by level and instance, not by parent.
const char* GetJSONValue(const jsmntok_t* tokens, int tokenCount, const char* json,
                         const char* key, jsmntype_t type, int& valLength, int level,
                         int instance) {
    valLength = 0;
    int n = findLevelKey(tokens, tokenCount, json, key, type, level, instance);
    if (n < 0) return nullptr;
    return GetJSONValue(tokens, tokenCount, json, n + 1, valLength);
}

std::string GetJSONValueString(const jsmntok_t* tokens, int tokenCount, const char* json,
                               const char* key, jsmntype_t type, int level, int instance) {
    int n = findLevelKey(tokens, tokenCount, json, key, type, level, instance);
    return n < 0 ? std::string() : valueText(tokens, tokenCount, json, n + 1);
}
int64_t GetJSONValueInt64(const jsmntok_t* tokens, int tokenCount, const char* json,
                          const char* key, jsmntype_t type, int level, int instance) {
    return toInt64(GetJSONValueString(tokens, tokenCount, json, key, type, level, instance));
}
uint64_t GetJSONValueUint64(const jsmntok_t* tokens, int tokenCount, const char* json,
                            const char* key, jsmntype_t type, int level, int instance) {
    return toUint64(GetJSONValueString(tokens, tokenCount, json, key, type, level, instance));
}
double GetJSONValueFloat64(const jsmntok_t* tokens, int tokenCount, const char* json,
                           const char* key, jsmntype_t type, int level, int instance) {
    return toFloat64(GetJSONValueString(tokens, tokenCount, json, key, type, level, instance));
}

// The key must sit directly under parent.
const char* GetJSONChildValue(const jsmntok_t* tokens, int tokenCount, const char* json,
                              const char* key, int parent, jsmntype_t type, int& valLength) {
    valLength = 0;
    int n = findChildKey(tokens, tokenCount, json, key, parent, type);
    if (n < 0) return nullptr;
    return GetJSONValue(tokens, tokenCount, json, n + 1, valLength);
}

std::string GetJSONChildValueString(const jsmntok_t* tokens, int tokenCount, const char* json,
                                    const char* key, int parent, jsmntype_t type) {
    int n = findChildKey(tokens, tokenCount, json, key, parent, type);
    return n < 0 ? std::string() : valueText(tokens, tokenCount, json, n + 1);
}
int64_t GetJSONChildValueInt64(const jsmntok_t* tokens, int tokenCount, const char* json,
                               const char* key, int parent, jsmntype_t type) {
    return toInt64(GetJSONChildValueString(tokens, tokenCount, json, key, parent, type));
}
uint64_t GetJSONChildValueUint64(const jsmntok_t* tokens, int tokenCount, const char* json,
                                 const char* key, int parent, jsmntype_t type) {
    return toUint64(GetJSONChildValueString(tokens, tokenCount, json, key, parent, type));
}
double GetJSONChildValueFloat64(const jsmntok_t* tokens, int tokenCount, const char* json,
                                const char* key, int parent, jsmntype_t type) {
    return toFloat64(GetJSONChildValueString(tokens, tokenCount, json, key, parent, type));
}

std::vector<int> GetJSONArrayIndexes(const jsmntok_t* tokens, int tokenCount, const char* json,
                                     const char* key, jsmntype_t type, int level, int instance) {
    return childrenOf(tokens, tokenCount,
                      findLevelKey(tokens, tokenCount, json, key, type, level, instance));
}

std::vector<int> GetJSONChildArrayIndexes(const jsmntok_t* tokens, int tokenCount,
                                          const char* json, const char* key, int parent,
                                          jsmntype_t type) {
    return childrenOf(tokens, tokenCount,
                      findChildKey(tokens, tokenCount, json, key, parent, type));
}

// Collects tokens, optionally of one type, whose parent index is one less than parent; json is not
// read.
std::vector<int> GetJSONChildArrayIndexes(const jsmntok_t* tokens, int tokenCount,
                                          const char* json, int parent, jsmntype_t type) {
    (void)json;
    std::vector<int> out;
    if (!tokens || tokenCount <= 0 || parent < 0 || parent >= tokenCount) return out;
    for (int m = 0; m < tokenCount - 1; m++) {
        if (type != JSMN_UNDEFINED && tokens[m].type != type) continue;
        if (tokens[m].parent + 1 == parent) out.push_back(m);
    }
    return out;
}

// Splices subJSON in before the last '}' of json. Null or empty json gives "{" + subJSON + "}",
// and text with no '}' gives an empty string.
std::string AddToJSONRoot(const char* json, const char* subJSON) {
    std::string sub = subJSON ? subJSON : "";
    if (!json || !*json) return "{" + sub + "}";
    const char* last = strrchr(json, '}');
    if (!last) return std::string();
    std::string head(json, (size_t)(last - json));
    // An object without members gets no separating comma.
    size_t lastNonBlank = head.find_last_not_of(" \t\r\n");
    bool empty = lastNonBlank != std::string::npos && head[lastNonBlank] == '{';
    // Worked: {"a":1} with "b":2 gives {"a":1,"b":2}, while "{ }" gives "{ " followed by "b":2 and
    // "}".
    return head + (empty ? "" : ",") + sub + "}";
}
