// Text helpers: searching, copying, case, trimming, splitting, joining and
// line breaking of 8-bit zero-terminated texts.
#include <zulta/Utils.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace tevaku {
namespace utils {

namespace {

// A byte is blank when it is one of the ASCII blanks, 0x01 to 0x20 (control
// characters and the space); bytes from 0x80 up are text, so a trim never
// takes a multibyte character, or a part of one, off the ends.
inline bool IsBlank(char c) {
    // Both bytes are widened to unsigned first, so a byte of 0x80 or above, which is negative as a
    // signed char, is never counted as blank.
    return static_cast<unsigned char>(c) <= 0x20;
}

// Trims by this predicate take off runs of blanks and quotes in any mix, so the quotes need not be
// paired: "\"abc'" trims to abc.
inline bool IsBlankOrQuote(char c) {
    return IsBlank(c) || c == '"' || c == '\'';
}

// Setting bit 0x20 on both bytes turns an ASCII capital into its small letter, so 'Q' and 'q'
// compare equal without a table or the locale.
inline bool FoldEqual(char a, char b) {
    return (static_cast<unsigned char>(a) | 0x20) == (static_cast<unsigned char>(b) | 0x20);
}

// Only the bytes 'a' to 'z' change; bytes from 0x80 up are kept as they are, so multibyte
// characters pass through untouched.
inline char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Moves b forward and e back past bytes the predicate accepts; the b < e and e > b guards make an
// all-blank text come out empty instead of crossing over.
template <typename Pred>
std::string TrimRange(const char* text, size_t len, Pred blank) {
    size_t b = 0;
    size_t e = len;
    while (b < e && blank(text[b])) b++;
    while (e > b && blank(text[e - 1])) e--;
    return std::string(text + b, e - b);
}

std::string TrimBlank(const char* text, size_t len) {
    return TrimRange(text, len, IsBlank);
}

// Splits text at each occurrence of split into raw entries (the rest after the
// last separator included) and hands each to fn.
template <typename Fn>
void ForEachEntry(const char* text, const char* split, Fn fn) {
    size_t splen = strlen(split);
    const char* pos = text;
    // An empty separator is never searched for, so the whole text becomes one entry.
    if (splen > 0) {
        const char* hit;
        while ((hit = strstr(pos, split)) != nullptr) {
            fn(pos, static_cast<size_t>(hit - pos));
            pos = hit + splen;
        }
    }
    // The last piece is always handed on, even when it is empty because the text ends with the
    // separator.
    fn(pos, strlen(pos));
}

template <typename Fn>
void ForEachPair(const char* text, const char* outersplit, const char* innersplit, Fn fn) {
    // An empty inner separator would match at offset 0 of every entry, so it yields no pairs at
    // all.
    if (!text || !outersplit || !innersplit || !*innersplit) return;
    std::string entry;
    size_t inlen = strlen(innersplit);
    ForEachEntry(text, outersplit, [&](const char* p, size_t n) {
        entry.assign(p, n);
        // The entry is cut at the first inner separator, so the value may still contain it:
        // "a=b=c" gives key a and value b=c.
        size_t at = entry.find(innersplit);
        // An entry without the inner separator, an empty one included, is skipped instead of
        // giving a key with no value.
        if (at == std::string::npos) return;
        std::string key = TrimBlank(entry.data(), at);
        std::string val = TrimBlank(entry.data() + at + inlen, entry.size() - at - inlen);
        fn(std::move(key), std::move(val));
    });
}

// Skips the first start items, then takes count items, or all the rest when count is 0; a null
// split joins with nothing. Example: a, b, c, d with start 1, count 2 and "," gives b,c.
template <typename Container>
std::string JoinRange(Container& list, const char* split, uint32_t start, uint32_t count) {
    std::string out;
    uint32_t index = 0;
    uint32_t taken = 0;
    for (const std::string& s : list) {
        if (index++ < start) continue;
        if (count != 0 && taken >= count) break;
        if (taken > 0 && split) out += split;
        out += s;
        taken++;
    }
    return out;
}

// The last place in str1 where str2 stands, by the comparison same(a, b, n).
template <typename Same>
const char* LastMatch(const char* str1, const char* str2, Same same) {
    if (!str1 || !str2) return nullptr;
    // An empty pattern matches at the start of str1, not at its end.
    if (!*str2) return str1;
    size_t l1 = strlen(str1);
    size_t l2 = strlen(str2);
    if (l2 > l1) return nullptr;
    // i starts one past the last possible start and is decremented in the test, so 0 is checked
    // and the unsigned index never wraps. For "abab" and "ab", i is tried from 2, which matches.
    for (size_t i = l1 - l2 + 1; i-- > 0;) {
        if (same(str1 + i, str2, l2)) return str1 + i;
    }
    return nullptr;
}

}  // namespace

const char* stristr(const char* str, const char* substr, uint32_t len) {
    if (!str || !substr) return nullptr;
    if (!*substr) return str;
    size_t sublen = strlen(substr);
    for (const char* p = str; *p; ++p) {
        // A nonzero len limits the search to the first len bytes of str: with len 5 and a 3-byte
        // pattern, the search stops at offset 3, so only offsets 0 to 2 can match.
        if (len != 0 && static_cast<size_t>(p - str) + sublen > len) return nullptr;
        size_t i = 0;
        while (i < sublen && p[i] && FoldEqual(p[i], substr[i])) i++;
        if (i == sublen) return p;
        if (!p[i]) return nullptr;  // ran into the end of str: no later match fits
    }
    return nullptr;
}

const char* laststrstr(const char* str1, const char* str2) {
    return LastMatch(str1, str2,
                     [](const char* a, const char* b, size_t n) { return memcmp(a, b, n) == 0; });
}

const char* laststristr(const char* str1, const char* str2) {
    return LastMatch(str1, str2, [](const char* a, const char* b, size_t n) {
        return strncasecmp(a, b, n) == 0;
    });
}

bool TextStartsWith(const char* str, const char* start, bool caseSensitive) {
    if (!str || !start) return false;
    // Walks both texts together and stops at the end of start, so no strlen is needed; an empty
    // start matches any text.
    for (size_t i = 0; start[i]; i++) {
        if (!str[i]) return false;
        if (caseSensitive ? (str[i] != start[i]) : !FoldEqual(str[i], start[i])) return false;
    }
    return true;
}

bool TextEndsWith(const char* str, const char* end, bool caseSensitive) {
    if (!str || !end) return false;
    if (!*end) return !*str;  // the empty end is found only at position 0
    size_t ls = strlen(str);
    size_t le = strlen(end);
    if (le > ls) return false;
    const char* tail = str + ls - le;
    // The tail is compared byte by byte with exactly le bytes, so a match needs the text to end
    // with end.
    return caseSensitive ? (memcmp(tail, end, le) == 0) : (strncasecmp(tail, end, le) == 0);
}

bool GetNextLineEnd(const char* str, uint32_t size, uint32_t& len, uint32_t& crSize) {
    if (!str || size == 0) return false;
    for (uint32_t i = 0; i < size; i++) {
        if (str[i] == '\r' || str[i] == '\n') {
            len = i;
            // Only "\r\n" counts as a two-byte ending; a lone "\r" or "\n" counts as one. Example:
            // "ab\r\ncd" with size 6 gives len 2 and crSize 2.
            crSize = (str[i] == '\r' && i + 1 < size && str[i + 1] == '\n') ? 2 : 1;
            return true;
        }
    }
    // With no line ending, len is the whole size and crSize is left unchanged.
    len = size;
    return false;
}

uint32_t strcpyavail(char* dst, const char* src, uint32_t maxlen, bool copyAvailable) {
    if (!dst || !src || maxlen == 0) return 0;
    // strnlen reads at most maxlen bytes, so src need not be terminated within the buffer size.
    size_t srclen = strnlen(src, maxlen);
    // The text fits when it leaves room for the terminator: maxlen 4 takes up to 3 bytes.
    if (srclen <= maxlen - 1) {
        memcpy(dst, src, srclen);
        dst[srclen] = 0;
        return static_cast<uint32_t>(srclen);
    }
    // Without copyAvailable, an oversized src leaves dst untouched and returns 0, the same result
    // an empty src gives.
    if (!copyAvailable) return 0;
    // Truncates to maxlen - 1 bytes plus the terminator: "hello" with maxlen 4 becomes "hel" and
    // returns 3.
    memcpy(dst, src, maxlen - 1);
    dst[maxlen - 1] = 0;
    return maxlen - 1;
}

uint32_t TextReplaceCharsInPlace(char* str, uint32_t size, char find, char replace) {
    if (!str) return 0;
    uint32_t count = 0;
    // Looks at exactly size bytes and does not stop at a terminator, so a find of 0 also replaces
    // zero bytes inside the range.
    for (uint32_t i = 0; i < size; i++) {
        if (str[i] == find) {
            str[i] = replace;
            count++;
        }
    }
    return count;
}

void PrintBinary(void* p, uint32_t size, bool asInt, const char* title) {
    // The header is printed even when p is null, followed by an empty line.
    if (title) printf("--- %s %u ---\n", title, size);
    const unsigned char* b = static_cast<const unsigned char*>(p);
    if (b) {
        for (uint32_t i = 0; i < size; i++) {
            if (asInt)
                printf("[%u] ", static_cast<unsigned>(b[i]));
            else
                printf("[%c] ", b[i]);
            // Breaks the output after every tenth byte.
            if ((i + 1) % 10 == 0) printf("\n");
        }
    }
    printf("\n");
}

std::string TextCapitalise(const char* text) {
    std::string out;
    if (!text) return out;
    out = text;
    // Only the first byte is raised and every later byte is lowered: "hELLO wORLD" gives "Hello
    // world".
    for (size_t i = 0; i < out.size(); i++) out[i] = (i == 0) ? AsciiUpper(out[i]) : AsciiLower(out[i]);
    return out;
}

std::string TextUppercase(const char* text) {
    std::string out;
    if (!text) return out;
    out = text;
    for (char& c : out) c = AsciiUpper(c);
    return out;
}

std::string TextLowercase(const char* text) {
    std::string out;
    if (!text) return out;
    out = text;
    for (char& c : out) c = AsciiLower(c);
    return out;
}

std::string TextTrim(const char* text) {
    if (!text) return std::string();
    return TrimBlank(text, strlen(text));
}

std::string TextTrimQuotes(const char* text) {
    if (!text) return std::string();
    return TrimRange(text, strlen(text), IsBlankOrQuote);
}

std::string TextTrimAscii(const char* text) {
    if (!text) return std::string();
    return TrimRange(text, strlen(text), IsBlank);
}

std::string TextTrimQuotesAscii(const char* text) {
    if (!text) return std::string();
    return TrimRange(text, strlen(text), IsBlankOrQuote);
}

std::vector<std::string> TextListSplit(const char* text, const char* split, bool keepEmpty,
                                       bool autoTrim) {
    std::vector<std::string> out;
    if (!text || !split) return out;
    size_t splen = strlen(split);
    const char* pos = text;
    if (splen > 0) {
        const char* hit;
        while ((hit = strstr(pos, split)) != nullptr) {
            size_t n = static_cast<size_t>(hit - pos);
            // An empty entry between two separators is kept only with keepEmpty; with autoTrim, an
            // entry of blanks is still kept, trimmed to empty.
            if (n > 0 || keepEmpty) out.push_back(autoTrim ? TrimBlank(pos, n) : std::string(pos, n));
            pos = hit + splen;
        }
    }
    size_t rest = strlen(pos);
    // The rest after the last separator is kept only when it is not empty, whatever keepEmpty
    // says: "a,b," gives a and b.
    if (rest > 0) out.push_back(autoTrim ? TrimBlank(pos, rest) : std::string(pos, rest));
    return out;
}

std::vector<std::string> TextListSplitLines(const char* text, bool keepEmpty, bool autoTrim) {
    if (!text || !*text) return std::vector<std::string>();
    // "\r\n" and "\n\r" are tried before the single bytes, so a two-byte ending never leaves a
    // stray "\r" in a line.
    static const char* const seps[] = {"\r\n", "\n\r", "\n", "\r"};
    for (const char* sep : seps) {
        // The whole text is split on the first kind of ending that appears anywhere in it:
        // "a\r\nb\nc" gives a and b\nc.
        if (strstr(text, sep)) return TextListSplit(text, sep, keepEmpty, autoTrim);
    }
    std::vector<std::string> out;
    out.push_back(autoTrim ? TextTrim(text) : std::string(text));
    return out;
}

std::map<std::string, std::string> TextMapSplit(const char* text, const char* outersplit,
                                                const char* innersplit) {
    std::map<std::string, std::string> out;
    ForEachPair(text, outersplit, innersplit, [&](std::string&& k, std::string&& v) {
        out.emplace(std::move(k), std::move(v));  // the first pair of a key wins
    });
    return out;
}

std::multimap<std::string, std::string> TextMultiMapSplit(const char* text,
                                                          const char* outersplit,
                                                          const char* innersplit) {
    std::multimap<std::string, std::string> out;
    ForEachPair(text, outersplit, innersplit, [&](std::string&& k, std::string&& v) {
        // Unlike the map, every pair is kept, with equal keys in the order they appear.
        out.emplace(std::move(k), std::move(v));
    });
    return out;
}

std::string TextJoin(std::vector<std::string>& list, const char* split, uint32_t start,
                     uint32_t count) {
    return JoinRange(list, split, start, count);
}

std::string TextJoin(std::list<std::string>& list, const char* split, uint32_t start,
                     uint32_t count) {
    return JoinRange(list, split, start, count);
}

std::string TextVectorConcat(std::vector<std::string> vect, const char* sep, bool allowEmpty) {
    std::string out;
    for (const std::string& s : vect) {
        if (s.empty() && !allowEmpty) continue;
        // A separator goes in only once out already has text, so with allowEmpty the leading empty
        // strings add nothing: "", "a" with "," gives a.
        if (!out.empty() && sep) out += sep;
        out += s;
    }
    return out;
}

std::string TextJoin(std::map<std::string, std::string>& map, const char* innersplit,
                     const char* outersplit, bool keyquotes, bool valquotes) {
    std::string out;
    bool first = true;
    // Pairs come out in the map's key order; quotes are added around keys and values as they
    // stand, without escaping.
    for (const auto& kv : map) {
        if (!first && outersplit) out += outersplit;
        first = false;
        if (keyquotes) out += '"';
        out += kv.first;
        if (keyquotes) out += '"';
        if (innersplit) out += innersplit;
        if (valquotes) out += '"';
        out += kv.second;
        if (valquotes) out += '"';
    }
    return out;
}

std::vector<std::string> TextListBreakLines(const char* text, uint32_t maxLineLength) {
    std::vector<std::string> out;
    if (!text || !*text) return out;
    // A width of 0 is treated as 1, so each pass still moves forward.
    const size_t maxlen = maxLineLength ? maxLineLength : 1;
    const size_t n = strlen(text);
    size_t s = 0;          // start of the line under construction
    size_t i = 0;          // byte being examined
    bool haveBreak = false;
    size_t p = 0;          // offset from s of the last blank usable as a break
    while (i < n) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            // A line ending closes the line whatever its length; "\r\n" and "\n\r" each count as
            // one ending.
            out.push_back(TrimBlank(text + s, i - s));
            size_t next = i + 1;
            if (next < n && ((c == '\r' && text[next] == '\n') || (c == '\n' && text[next] == '\r')))
                next++;
            s = i = next;
            haveBreak = false;
            continue;
        }
        // A space is remembered as a break only while it is inside the width. Example: "ab cd ef"
        // with width 4 records the space at offset 2, and the 'd' at column 4 closes the line as
        // "ab".
        if (i - s < maxlen) {
            if (c == ' ') {
                p = i - s;
                haveBreak = true;
            }
            i++;
            continue;
        }
        // The byte at i does not fit on the line any more.
        if (!haveBreak) {
            // With no space to break at, the line is cut hard at the width, so "abcdef" with width
            // 4 gives "abcd" and then "ef".
            out.push_back(TrimBlank(text + s, maxlen));
            s += maxlen;
            i = s + 1;
        } else if (p == 0) {
            // The only space is at the start of the line, so that space is dropped and an empty
            // line is added.
            out.push_back(std::string());
            s += 1;
            i = s;
        } else {
            out.push_back(TrimBlank(text + s, p));
            // The breaking space itself is skipped, so the next line starts after it.
            s += p + 1;
            i = s;
        }
        haveBreak = false;
    }
    // Whatever is left after the last break or line ending becomes the last line.
    if (s < n) out.push_back(TrimBlank(text + s, n - s));
    return out;
}

std::string TextListBreakLines(const char* text, uint32_t maxLineLength, const char* breakstr) {
    std::vector<std::string> lines = TextListBreakLines(text, maxLineLength);
    // A null breakstr joins the lines with "\n".
    return TextJoin(lines, breakstr ? breakstr : "\n");
}

}  // namespace utils
}  // namespace tevaku
