// Number conversions, JSON string escaping, random values, byte sizes and
// the registry operations of other platforms.
#include <zulta/Utils.h>
#include <zulta/MyrTime.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tevaku {
namespace utils {

namespace {

// Digit characters for every base from 2 up to 36.
const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Writes the reversed digit text (plus sign) into result when it fits in size.
char* FinishDigits(char* tmp, size_t n, bool negative, char* result, uint16_t size) {
    // tmp holds the digits least significant first. For -42 in base 10, tmp is "24", becomes "24-"
    // and is written out as "-42", which needs a size of at least 4.
    if (negative) tmp[n++] = '-';
    if (n + 1 > size) {
        result[0] = 0;
        return result;
    }
    for (size_t i = 0; i < n; i++) result[i] = tmp[n - 1 - i];
    result[n] = 0;
    return result;
}

// The bytes of a conversion range: end 0 means to the end of the text, any
// other end is the (inclusive) index of the last byte, cut back to the text.
// Returns false for a null text or an empty range.
bool RangeOf(const char* ascii, uint32_t start, uint32_t end, std::string& out) {
    // Example: for "12345", start 1 and end 3 give "234", and end 0 gives "2345". Because end 0
    // means the whole rest, it can never pick only the first byte.
    if (!ascii) return false;
    size_t len = strlen(ascii);
    if (start >= len) return false;
    size_t last = len - 1;
    if (end != 0) {
        if (end < start) return false;
        if (end < last) last = end;
    }
    out.assign(ascii + start, last - start + 1);
    return true;
}

std::string BytifyUnit(double val, double& unit) {
    static const double KB = 1024.0;
    static const double MB = 1048576.0;
    static const double GB = 1073741824.0;
    static const double TB = 1099511627776.0;
    if (val < 512) {
        unit = 1;
        return "B";
    }
    if (val < 512 * KB) {
        unit = KB;
        return "KB";
    }
    if (val < 512 * MB) {
        unit = MB;
        return "MB";
    }
    if (val < 512 * GB) {
        unit = GB;
        return "GB";
    }
    unit = TB;
    return "TB";
}

}  // namespace

char* Int2Ascii(int64_t value, char* result, uint16_t size, uint8_t base) {
    if (!result || size == 0) return result;
    if (base < 2 || base > 36) {
        result[0] = 0;
        return result;
    }
    // 72 bytes hold the 64 binary digits of the widest value plus a sign.
    char tmp[72];
    size_t n = 0;
    int64_t v = value;
    do {
        // Taking the magnitude of the remainder, instead of negating value, keeps INT64_MIN from
        // overflowing.
        int64_t r = v % base;  // negative for a negative value
        tmp[n++] = kDigits[r < 0 ? -r : r];
        v /= base;
    } while (v != 0);
    return FinishDigits(tmp, n, value < 0, result, size);
}

char* Uint2Ascii(uint64_t value, char* result, uint16_t size, uint8_t base) {
    if (!result || size == 0) return result;
    if (base < 2 || base > 36) {
        result[0] = 0;
        return result;
    }
    char tmp[72];
    size_t n = 0;
    uint64_t v = value;
    do {
        tmp[n++] = kDigits[v % base];
        v /= base;
    } while (v != 0);
    return FinishDigits(tmp, n, false, result, size);
}

// The output starts with the FF FE byte order mark, and each input byte becomes one 16-bit unit
// with a zero high byte. size counts the mark and the characters but not the two-byte terminator:
// 2 * len + 2. The caller must delete[] the buffer.
unsigned char* Ascii2UTF16LE(const char* ascii, uint32_t len, uint32_t& size) {
    if (!ascii) len = 0;
    unsigned char* out = new unsigned char[2 * static_cast<size_t>(len) + 4];
    out[0] = 0xFF;
    out[1] = 0xFE;
    for (uint32_t i = 0; i < len; i++) {
        out[2 + 2 * i] = static_cast<unsigned char>(ascii[i]);
        out[3 + 2 * i] = 0;
    }
    out[2 + 2 * static_cast<size_t>(len)] = 0;
    out[3 + 2 * static_cast<size_t>(len)] = 0;
    size = 2 * len + 2;
    return out;
}

int64_t Ascii2Int64(const char* ascii, uint32_t start, uint32_t end) {
    std::string r;
    if (!RangeOf(ascii, start, end, r)) return 0;
    return static_cast<int64_t>(strtoll(r.c_str(), nullptr, 10));
}

uint64_t Ascii2Uint64(const char* ascii, uint32_t start, uint32_t end) {
    std::string r;
    if (!RangeOf(ascii, start, end, r)) return 0;
    return static_cast<uint64_t>(strtoull(r.c_str(), nullptr, 10));
}

uint64_t AsciiHex2Uint64(const char* ascii, uint32_t start, uint32_t end) {
    std::string r;
    if (!RangeOf(ascii, start, end, r)) return 0;
    return static_cast<uint64_t>(strtoull(r.c_str(), nullptr, 16));
}

int32_t Ascii2Int32(const char* ascii, uint32_t start, uint32_t end) {
    // Only the low 32 bits of the 64-bit parse are kept. For example, "4294967297" gives 1.
    return static_cast<int32_t>(static_cast<uint32_t>(
        static_cast<uint64_t>(Ascii2Int64(ascii, start, end)) & 0xFFFFFFFFu));
}

uint32_t Ascii2Uint32(const char* ascii, uint32_t start, uint32_t end) {
    return static_cast<uint32_t>(Ascii2Uint64(ascii, start, end) & 0xFFFFFFFFu);
}

uint32_t AsciiHex2Uint32(const char* ascii, uint32_t start, uint32_t end) {
    return static_cast<uint32_t>(AsciiHex2Uint64(ascii, start, end) & 0xFFFFFFFFu);
}

double Ascii2Float64(const char* ascii, uint32_t start, uint32_t end) {
    std::string r;
    if (!RangeOf(ascii, start, end, r)) return 0;
    return strtod(r.c_str(), nullptr);
}

bool IsTextNumeric(const char* ascii, uint32_t start, uint32_t end) {
    if (!ascii) return false;
    std::string r;
    // A range that selects nothing counts as numeric, but a null text does not.
    if (!RangeOf(ascii, start, end, r)) return true;  // an empty range
    for (char c : r)
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    return true;
}

// Always returns a new[] string that the caller must delete[]. Unlike RangeOf, end is always an
// inclusive index, so start 0 and end 0 copy just the first byte.
char* TextSubstringCopy(const char* ascii, uint32_t start, uint32_t end) {
    size_t len = ascii ? strlen(ascii) : 0;
    if (len == 0 || start >= len || start > end) {
        char* empty = new char[1];
        empty[0] = 0;
        return empty;
    }
    size_t last = end < len - 1 ? end : len - 1;
    size_t n = last - start + 1;
    char* out = new char[n + 1];
    memcpy(out, ascii + start, n);
    out[n] = 0;
    return out;
}

// The one JSON string escaping of the kit: quote, backslash and every
// control character as escapes, UTF-8 characters as they are, and each byte
// that starts no UTF-8 character (Latin-1, a cut or overlong sequence, a
// surrogate) as U+FFFD, so that the text is JSON whatever it holds. U+FFFD
// is written as the character, not as an escape, so that DecodeJSON (which
// takes an escape's low byte) gives it back as the same character.
std::string EncodeJSON(std::string str) {
    std::string out;
    out.reserve(str.size() + 8);
    char esc[8];
    const size_t n = str.size();
    for (size_t i = 0; i < n; i++) {
        const char ch = str[i];
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20) {
                    snprintf(esc, sizeof(esc), "\\u%04x", static_cast<unsigned>(c));
                    out += esc;
                } else if (c < 0x80) {
                    out += ch;
                } else if (size_t k = UTF8MultiByteLength(str, i)) {
                    out.append(str, i, k);
                    i += k - 1;
                } else {
                    out += "\xEF\xBF\xBD";
                }
        }
    }
    return out;
}

std::string JSONNumber(double value, const char* format) {
    // NaN and infinities have no JSON form, so they become null; format receives the one double.
    if (!std::isfinite(value)) return "null";
    char text[64];
    snprintf(text, sizeof(text), format, value);
    return text;
}

std::string DecodeJSON(std::string str) {
    std::string out;
    out.reserve(str.size());
    size_t i = 0;
    const size_t n = str.size();
    while (i < n) {
        char c = str[i];
        if (c != '\\' || i + 1 >= n) {
            out += c;  // a backslash at the very end is kept as it is
            i++;
            continue;
        }
        char e = str[i + 1];
        i += 2;
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                size_t take = (n - i < 4) ? n - i : 4;
                std::string hex = str.substr(i, take);
                i += take;
                out += static_cast<char>(strtoul(hex.c_str(), nullptr, 16) & 0xFF);
                break;
            }
            default: out += e; break;  // quote, backslash, slash and the rest
        }
    }
    return out;
}

bool SeedRandomValues(uint32_t seedvalue) {
    // A seed of 0 means the low 32 bits of the current time are used instead.
    if (seedvalue == 0) seedvalue = static_cast<uint32_t>(GetTimeNow() & 0xFFFFFFFFu);
    srand(seedvalue);
    return true;
}

double RandomValue() {
    for (;;) {
        double a = rand();
        double b = rand();
        double c = rand();
        // Three rand() values form one fraction of 2^93. With a RAND_MAX of 2^31-1, the largest
        // sum is 2^93-1, which can round to exactly 1.0 in a double, so such a draw is discarded
        // and retried.
        double v = std::ldexp(std::ldexp(a, 62) + std::ldexp(b, 31) + c, -93);
        if (v < 1.0) return v;
    }
}

double RandomValue(double max) {
    return RandomValue() * max;
}

// The two bounds may come in either order.
double RandomValue(double from, double to) {
    double lo = from < to ? from : to;
    double hi = from < to ? to : from;
    return lo + RandomValue() * (hi - lo);
}

double RandomValue(double from, double to, double interval) {
    double lo = from < to ? from : to;
    double hi = from < to ? to : from;
    // A zero, negative or NaN interval falls back to a plain value in the range.
    if (!(interval > 0)) return RandomValue(lo, hi);
    double v = RandomValue(0, hi - lo);
    double k = std::floor(v / interval);
    // The offset is rounded to the nearest multiple of interval. For 0 to 10 with interval 3, an
    // offset of 4.6 gives k 1 with 1.6 left, which is at least 1.5, so the result is 6.
    if (v - k * interval >= interval / 2) k += 1;
    return lo + k * interval;
}

int64_t RandomInt(int64_t from, int64_t to) {
    // The double value between the bounds is rounded to the nearest integer.
    return static_cast<int64_t>(std::llround(RandomValue(static_cast<double>(from),
                                                         static_cast<double>(to))));
}

std::string BytifySize(double val) {
    double unit;
    std::string name = BytifyUnit(val, unit);
    return StringFormat("%.2f %s", val / unit, name.c_str());
}

std::string BytifySizes(double val1, double val2) {
    double unit;
    // The unit is picked from the larger value so both share it. For example, 600 and 2000000
    // print as "0.00 / 1.91 MB".
    std::string name = BytifyUnit(val1 > val2 ? val1 : val2, unit);
    return StringFormat("%.2f / %.2f %s", val1 / unit, val2 / unit, name.c_str());
}

std::string BytifyRate(double val) {
    return StringFormat("%s/sec", BytifySize(val).c_str());
}

std::string BytifyRates(double val1, double val2) {
    return StringFormat("%s/sec", BytifySizes(val1, val2).c_str());
}

// Each registry call does nothing here: reads give 0 or an empty string, and writes, deletes,
// copies and renames report false.
int32_t ReadRegistryDWORD(const char*) { return 0; }
int64_t ReadRegistryQWORD(const char*) { return 0; }
std::string ReadRegistryString(const char*) { return std::string(); }
bool WriteRegistryDWORD(const char*, int32_t) { return false; }
bool WriteRegistryQWORD(const char*, int64_t) { return false; }
bool WriteRegistryString(const char*, const char*) { return false; }
bool DeleteRegistryKey(const char*) { return false; }
bool DeleteRegistryTree(const char*) { return false; }
bool CopyRegistryTree(const char*, const char*) { return false; }
bool RenameRegistryTree(const char*, const char*) { return false; }

}  // namespace utils
}  // namespace tevaku
