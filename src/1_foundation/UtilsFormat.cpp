// Text formatting, replacing, indentation, JSON/XML joins, command lines and
// a few small conversion helpers.
#include <zulta/Utils.h>
#include <zulta/xml_parser.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tevaku {
namespace utils {

// Formats through vasprintf and copies exactly n bytes into the string, so output that holds a NUL
// byte is kept whole. A null format, an empty format and a failed format all give an empty string,
// and a caller cannot tell these apart.
std::string StringFormat(const char* format, ...) {
    if (!format || !*format) return std::string();
    va_list args;
    va_start(args, format);
    char* buf = nullptr;
    int n = vasprintf(&buf, format, args);
    va_end(args);
    if (n < 0 || !buf) return std::string();
    std::string out(buf, static_cast<size_t>(n));
    free(buf);
    return out;
}

// Returns the heap buffer from vasprintf itself, which the caller must free(). size is zeroed
// first, so every failure leaves it 0. It is then measured with strlen, so a NUL byte in the
// output (from %c, say) shortens it.
char* StringFormat(uint32_t& size, const char* format, ...) {
    size = 0;
    if (!format || !*format) return nullptr;
    va_list args;
    va_start(args, format);
    char* buf = nullptr;
    int n = vasprintf(&buf, format, args);
    va_end(args);
    if (n < 0 || !buf) return nullptr;
    size = static_cast<uint32_t>(strlen(buf));
    return buf;
}

// Unlike the variadic form, an empty or null format gives a one-byte malloc'd empty string instead
// of null. args is consumed here, and va_end is left to the caller.
char* StringFormatVA(uint32_t& size, const char* format, va_list args) {
    size = 0;
    if (!format || !*format) {
        char* empty = static_cast<char*>(malloc(1));
        if (empty) empty[0] = 0;
        return empty;
    }
    char* buf = nullptr;
    int n = vasprintf(&buf, format, args);
    if (n < 0 || !buf) return nullptr;
    size = static_cast<uint32_t>(strlen(buf));
    return buf;
}

// Copies only when the whole result and its terminator fit. With maxsize 8, a 7-character result
// is copied, but an 8-character one returns false and leaves dst untouched. An empty result also
// returns false, while an empty format writes "" and returns true.
bool StringFormatInto(char* dst, uint32_t maxsize, const char* format, ...) {
    if (!dst || maxsize == 0) return false;
    if (!format || !*format) {
        dst[0] = 0;
        return true;
    }
    va_list args;
    va_start(args, format);
    char* buf = nullptr;
    int n = vasprintf(&buf, format, args);
    va_end(args);
    if (n < 0 || !buf) return false;
    size_t len = strlen(buf);
    bool ok = len > 0 && len < maxsize;
    if (ok) memcpy(dst, buf, len + 1);
    free(buf);
    return ok;
}

uint32_t StringSingleReplace(std::string& text, std::string key, std::string value,
                             bool onlyFirst) {
    if (text.empty() || key.empty()) return 0;
    uint32_t count = 0;
    size_t pos = 0;
    while ((pos = text.find(key, pos)) != std::string::npos) {
        text.replace(pos, key.size(), value);
        // The search resumes after the inserted value, so a value that contains the key is not
        // matched again. Replacing "a" with "aa" in "aa" gives "aaaa" with count 2.
        pos += value.size();
        count++;
        if (onlyFirst) break;
    }
    return count;
}

// Keys are applied in the map's sorted order, each to the text already changed by the keys before
// it. A later key can therefore match text that an earlier value inserted.
uint32_t StringMultiReplace(std::string& text, std::map<std::string, std::string>& map,
                            bool onlyFirst) {
    if (text.empty() || map.empty()) return 0;
    uint32_t count = 0;
    for (const auto& kv : map) count += StringSingleReplace(text, kv.first, kv.second, onlyFirst);
    return count;
}

// Takes the first start marker and the first end marker after it, and repeats the body between
// them once per map in list, replacing every match in each copy. The whole block, markers
// included, becomes the joined copies. An empty list removes the block, and a missing marker
// leaves the text as it is. Only the first block is expanded.
uint32_t StringScriptReplace(std::string& text, std::string name,
                             std::list<std::map<std::string, std::string>>& list) {
    if (text.empty() || name.empty()) return 0;
    std::string startMarker = "<!-- start:" + name + " -->";
    std::string endMarker = "<!-- end:" + name + " -->";
    size_t start = text.find(startMarker);
    if (start == std::string::npos) return 0;
    size_t bodyStart = start + startMarker.size();
    size_t end = text.find(endMarker, bodyStart);
    if (end == std::string::npos) return 0;
    std::string tmpl = text.substr(bodyStart, end - bodyStart);
    std::string result;
    uint32_t total = 0;
    for (auto& m : list) {
        std::string copy = tmpl;
        total += StringMultiReplace(copy, m, false);
        result += copy;
    }
    text.replace(start, end + endMarker.size() - start, result);
    return total;
}

// Every line, the last one included, gets the indent in front and a '\n' after it. The output
// therefore ends with a newline even when the text does not.
std::string TextIndent(const char* text, const char* indent) {
    std::string out;
    if (!text || !*text) return out;
    const char* ind = indent ? indent : "";
    for (const std::string& line : TextListSplitLines(text, true, false)) {
        out += ind;
        out += line;
        out += '\n';
    }
    return out;
}

std::string TextUnindent(const char* text) {
    if (!text || !*text) return std::string();
    std::string out(text);
    // Text whose first byte is above 32, so neither a blank nor a control byte, is returned
    // unchanged.
    if (static_cast<unsigned char>(text[0]) > 32) return out;
    // The indent is the run of blanks and tabs after the leading line ends;
    // other bytes (multibyte characters in particular) never belong to it.
    size_t i = 0;
    while (text[i] == '\r' || text[i] == '\n') i++;
    size_t b = i;
    while (text[i] == ' ' || text[i] == '\t') i++;
    if (i == b) return out;
    // Removes every occurrence of the indent string anywhere in the text, not only at line starts.
    // An indent of four spaces taken from "\n    a\n        b" also strips both four-space runs
    // before "b".
    StringSingleReplace(out, std::string(text + b, i - b), std::string(), false);
    return out;
}

// Every value is written as a JSON string, with key and value passed through EncodeJSON. The
// opening "{ " plus the first separator " " puts two spaces before the first key, and an empty map
// gives "{  }".
std::string TextJoinJSON(std::map<std::string, std::string>& map) {
    std::string out = "{ ";
    bool first = true;
    for (const auto& kv : map) {
        out += first ? " " : ", ";
        first = false;
        out += '"';
        out += EncodeJSON(kv.first);
        out += "\": \"";
        out += EncodeJSON(kv.second);
        out += '"';
    }
    out += " }";
    return out;
}

namespace {

// The code point of the UTF-8 character at p (at most n bytes) and its
// length, or length 0 for a byte that starts no well-formed character.
size_t DecodeUTF8(const unsigned char* p, size_t n, uint32_t& cp) {
    if (p[0] < 0x80) {
        cp = p[0];
        return 1;
    }
    return UTF8MultiByteLength(p, n, &cp);
}

// Whether a code point may start (first) or continue an attribute name that
// every XML reader takes: the ASCII name characters and the Latin-1
// letters. The colon is left out (a reader that knows namespaces takes it
// for a prefix), and so are the letters of other scripts, which readers
// that follow older editions of XML refuse in part.
bool IsXMLNameChar(uint32_t c, bool first) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
    if (c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7) return true;
    if (first) return false;
    return c == '-' || c == '.' || (c >= '0' && c <= '9');
}

// A key as an attribute name: a key made of the characters above stands
// as it is; in any other key each byte or character that such a name
// cannot hold there becomes an underscore (an empty key is "_"). The key
// "xmlns", which a reader that knows namespaces takes for a namespace
// declaration rather than an attribute, is written "_xmlns".
std::string XMLAttributeName(const std::string& key) {
    if (key.empty()) return "_";
    if (key == "xmlns") return "_xmlns";
    std::string out;
    out.reserve(key.size());
    const unsigned char* u = reinterpret_cast<const unsigned char*>(key.data());
    for (size_t i = 0; i < key.size();) {
        uint32_t cp = 0;
        size_t len = DecodeUTF8(u + i, key.size() - i, cp);
        // A byte that starts no well-formed character becomes one underscore, and decoding resumes
        // at the next byte.
        if (len == 0) {
            out += '_';
            i++;
            continue;
        }
        // out.empty() is true only before the first append, and every step appends, so only the
        // key's first character is checked as a name start. For example, "1a" becomes "_a".
        if (IsXMLNameChar(cp, out.empty()))
            out.append(key, i, len);
        else
            out += '_';
        i += len;
    }
    return out;
}

}  // namespace

// The lead byte sets the length: 0xC2–0xDF gives 2, 0xE0–0xEF gives 3 and 0xF0–0xF4 gives 4. Any
// other lead byte, too few bytes, or a byte that is not a continuation returns 0. codePoint is
// written only on success and may be null. For E2 82 AC, cp goes 0x2 → 0x82 → 0x20AC, and the
// length is 3.
size_t UTF8MultiByteLength(const unsigned char* p, size_t n, uint32_t* codePoint) {
    if (n == 0) return 0;
    const unsigned char c = p[0];
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07u;
    } else {
        return 0;
    }
    if (len > n) return 0;
    for (size_t k = 1; k < len; k++) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[k] & 0x3Fu);
    }
    // Holds the smallest code point that needs each length, indexed by length. It rejects overlong
    // forms such as E0 80 80, along with surrogates and values above U+10FFFF.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    if (codePoint) *codePoint = cp;
    return len;
}

size_t UTF8MultiByteLength(const std::string& text, size_t i, uint32_t* codePoint) {
    if (i >= text.size()) return 0;
    return UTF8MultiByteLength(reinterpret_cast<const unsigned char*>(text.data()) + i,
                               text.size() - i, codePoint);
}

// Gives the longest prefix of at most max bytes that does not cut a well-formed character. For
// "aé" (61 C3 A9) with max 2, byte 2 is a continuation, so k steps back to 1. The 2-byte character
// there overruns max, so 1 is returned. A malformed character yields len 0, and max is kept.
size_t UTF8FitLength(const char* text, size_t len, size_t max) {
    if (len <= max) return len;
    const unsigned char* u = reinterpret_cast<const unsigned char*>(text);
    // Back from the first byte left out to the start of its character.
    size_t k = max;
    while (k > 0 && max - k < 3 && (u[k] & 0xC0) == 0x80) k--;
    if (k < max && UTF8MultiByteLength(u + k, len - k) > max - k) return k;
    return max;
}

// Each entry becomes one self-closing element with a single attribute. {"a b":"1"} with inner
// "item" and outer "list" gives "<list>\n<item a_b=\"1\" />\n</list>\n". A null or empty inner
// name gives an empty string, even when an outer name is set.
std::string TextJoinXML(std::map<std::string, std::string>& map, const char* innernodeName,
                        const char* outernodeName) {
    std::string out;
    if (!innernodeName || !*innernodeName) return out;
    bool outer = outernodeName && *outernodeName;
    if (outer) {
        out += '<';
        out += outernodeName;
        out += ">\n";
    }
    for (const auto& kv : map) {
        out += '<';
        out += innernodeName;
        out += ' ';
        out += XMLAttributeName(kv.first);
        out += "=\"";
        out += toXMLStringUTF8(kv.second);
        out += "\" />\n";
    }
    if (outer) {
        out += "</";
        out += outernodeName;
        out += ">\n";
    }
    return out;
}

// Bytes up to 32 separate arguments outside quotes. Each '"' toggles quoting and is dropped, so
// a"b c"d is the single argument "ab cd". Because a quote counts as a non-separator, `"" x` gives
// an empty argument and then "x", while a trailing "" gives nothing.
std::vector<std::string> TextCommandlineSplit(const char* cmdline) {
    std::vector<std::string> args;
    if (!cmdline) return args;
    std::string current;
    bool inQuotes = false;
    bool prevSep = true;  // separators at the start produce no argument
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(cmdline); *p; ++p) {
        unsigned char c = *p;
        bool sep = c <= 32;
        if (c == '"') {
            inQuotes = !inQuotes;
        } else if (!sep || inQuotes) {
            current += static_cast<char>(c);
        } else if (!prevSep) {
            args.push_back(current);
            current.clear();
        }
        prevSep = sep;
    }
    if (!current.empty()) args.push_back(current);
    return args;
}

// The strings and the null-terminated array come from new[] and are released with
// DeleteCommandline using the returned argc. With no arguments, null is returned and argc is not
// written.
char** SplitCommandline(const char* cmdline, int& argc) {
    std::vector<std::string> args = TextCommandlineSplit(cmdline);
    if (args.empty()) return nullptr;
    char** argv = new char*[args.size() + 1];
    for (size_t i = 0; i < args.size(); i++) {
        argv[i] = new char[args[i].size() + 1];
        memcpy(argv[i], args[i].c_str(), args[i].size() + 1);
    }
    argv[args.size()] = nullptr;
    argc = static_cast<int>(args.size());
    return argv;
}

wchar_t** SplitCommandlineW(const char* cmdline, int& argc) {
    std::vector<std::string> args = TextCommandlineSplit(cmdline);
    if (args.empty()) return nullptr;
    wchar_t** argv = new wchar_t*[args.size() + 1];
    for (size_t i = 0; i < args.size(); i++) {
        const char* s = args[i].c_str();
        // With a null destination, mbstowcs only counts the wide characters in the current locale,
        // and (size_t)-1 marks an invalid sequence.
        size_t n = mbstowcs(nullptr, s, 0);
        if (n == static_cast<size_t>(-1)) {
            // Not valid in the current locale: widen byte by byte.
            n = args[i].size();
            argv[i] = new wchar_t[n + 1];
            for (size_t k = 0; k < n; k++) argv[i][k] = static_cast<unsigned char>(s[k]);
            argv[i][n] = 0;
        } else {
            argv[i] = new wchar_t[n + 1];
            mbstowcs(argv[i], s, n + 1);
            argv[i][n] = 0;
        }
    }
    argv[args.size()] = nullptr;
    argc = static_cast<int>(args.size());
    return argv;
}

// Frees only the first argc strings, so argc must be the count that the split returned. Returns
// true in every case.
bool DeleteCommandline(char** argv, int argc) {
    if (!argv) return true;
    for (int i = 0; i < argc; i++) delete[] argv[i];
    delete[] argv;
    return true;
}

bool DeleteCommandline(wchar_t** argv, int argc) {
    if (!argv) return true;
    for (int i = 0; i < argc; i++) delete[] argv[i];
    delete[] argv;
    return true;
}

// strtol reads the leading hex digits, and only the low 8 bits are kept, so "141" gives 0x41. A
// result of 0, which includes input with no digits, becomes a space.
unsigned char Hex2Char(const char* str) {
    if (!str) return ' ';
    unsigned char c = static_cast<unsigned char>(strtol(str, nullptr, 16) & 0xFF);
    return c ? c : ' ';
}

// Keeps the low 8 bits of the decimal value, so "321" gives 65. A result of 0 becomes a space.
unsigned char Dec2Char(const char* str) {
    if (!str) return ' ';
    unsigned char c = static_cast<unsigned char>(strtol(str, nullptr, 10) & 0xFF);
    return c ? c : ' ';
}

// The tolerance is the absolute DBL_EPSILON, so 1e-20 and 2e-20 compare equal, while large values
// differing in their last bit do not. When either argument is NaN, every test fails and the result
// is -1.
int8_t CompareFloats(double a, double b) {
    double d = a - b;
    if (d > -DBL_EPSILON && d < DBL_EPSILON) return 0;
    if (d > 0) return 1;
    return -1;
}

// Reflected bitwise CRC with polynomial 0xEDB88320, and no inversion before or after. Any
// complementing is left to the caller. Passing a previous result as crc continues the checksum
// over the next block. A null addr returns crc unchanged.
int32_t CRC32(const char* addr, uint32_t length, int32_t crc) {
    uint32_t reg = static_cast<uint32_t>(crc);
    if (!addr) return crc;
    for (uint32_t i = 0; i < length; i++) {
        reg ^= static_cast<unsigned char>(addr[i]);
        for (int bit = 0; bit < 8; bit++) reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return static_cast<int32_t>(reg);
}

}  // namespace utils
}  // namespace tevaku
