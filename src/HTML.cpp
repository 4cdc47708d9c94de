// HTML entity escaping and unescaping, MIME types and URL parts.
#include "HTML.h"

#include "Utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tevaku {
namespace html {

namespace {

// Reads text as the standard conversion does (blanks, sign, digits of the
// base); keeps the low 8 bits and turns a 0 into a blank.
char NumberToByte(const std::string& digits, int base) {
    // strtol stops at the first character not of the base, so text without digits gives 0 and thus
    // a blank; "41" in base 16 gives 'A', and "300" in base 10 keeps 300 & 0xFF = 44, a comma.
    long v = strtol(digits.c_str(), nullptr, base);
    char c = static_cast<char>(static_cast<unsigned long>(v) & 0xFF);
    return c ? c : ' ';
}

// One named reference and the single byte HTML2Char gives for it.
struct EntityName {
    const char* name;
    unsigned char byte;
};

// Names are matched exactly and case-sensitively, so dagger and Dagger give different bytes; a
// name missing here decodes to a blank.
const EntityName kEntities[] = {
    {"amp", 0x26},    {"lt", 0x3C},     {"gt", 0x3E},     {"quot", 0x22},   {"apos", 0x27},
    {"lsquo", 0x91},  {"rsquo", 0x92},  {"sbquo", 0x82},  {"ldquo", 0x93},  {"rdquo", 0x94},
    {"bdquo", 0x84},  {"dagger", 0x86}, {"Dagger", 0x87}, {"permil", 0x89}, {"lsaquo", 0x8B},
    {"rsaquo", 0x9B}, {"trade", 0x99},
};

struct MimeRow {
    const char* ending;
    const char* type;
    bool binary;
};

// Compared in this order, case-sensitively, against the end of the name.
const MimeRow kMimeTable[] = {
    {".bmp", "image/bmp", true},
    {".gif", "image/gif", true},
    {".jpg", "image/jpeg", true},
    {".png", "image/png", true},
    {".svg", "image/svg+xml", true},
    {".tif", "image/tiff", true},
    {".ico", "image/x-icon", true},
    {".apk", "application/vnd.android.package-archive", true},
    {".html", "text/html", false},
    {".htm", "text/html", false},
    {".css", "text/css", false},
    {".js", "text/javascript", false},
    {".json", "application/json", false},
    {".xml", "text/xml", false},
    {".txt", "text/plain", false},
    {".log", "text/plain", false},
    {".bin", "application/octet-stream", true},
    {".mp3", "audio/mpeg", true},
    {".mpg", "audio/mpeg", true},
    {".mpa", "audio/mpeg", true},
    {".wav", "audio/x-wav", true},
    {".mpeg", "video/mpeg", true},
    {".mpe", "video/mpeg", true},
    {".mp2", "video/mpeg", true},
    {".mpv2", "video/mpeg", true},
    {".mp4", "video/mp4", true},
    {".avi", "video/msvideo", true},
    {".h263", "video/h263", true},
    {".h264", "video/h264", true},
    {".qt", "video/quicktime", true},
    {".mov", "video/quicktime", true},
    {".zip", "application/zip", true},
    {".gz", "application/x-gzip", true},
    {".tar", "application/x-tar", true},
    {".pdf", "application/pdf", true},
    {".doc", "application/msword", true},
    {".xls", "application/vnd.ms-excel", true},
    {".ppt", "application/vnd.ms-powerpoint", true},
    {".eot", "application/vnd.ms-fontobject", true},
    {".woff", "application/font-woff", true},
    {".woff2", "application/font-woff2", true},
    {".ttf", "application/x-font-truetype", true},
    {".otf", "application/x-font-opentype", true},
};

// Given, with isBinary left true, when the name is null or matches no row.
const char kDefaultMime[] = "application/octet-stream";

// Where the pieces of a URL lie. The user information ends at an '@' inside
// the authority only (after "//" up to the first '/', '?' or '#'), so an '@'
// in the path, query or fragment is never taken for it.
struct UrlLayout {
    size_t slashes = std::string::npos;  // position of the first "//"
    size_t at = std::string::npos;       // the '@' ending the user information
    size_t hostStart = std::string::npos;
};

UrlLayout LayoutOf(const std::string& url) {
    UrlLayout l;
    l.slashes = url.find("//");
    size_t authStart = (l.slashes == std::string::npos) ? 0 : l.slashes + 2;
    size_t authEnd = url.find_first_of("/?#", authStart);
    if (authEnd == std::string::npos) authEnd = url.size();
    size_t at = url.find('@', authStart);
    if (at != std::string::npos && at < authEnd) l.at = at;
    if (l.at != std::string::npos)
        l.hostStart = l.at + 1;
    else if (l.slashes != std::string::npos)
        l.hostStart = l.slashes + 2;
    return l;
}

}  // namespace

// Empty text comes back as it is. Letters, digits, blank and '!' are kept; every other byte, each
// byte of a UTF-8 character included, becomes a hex reference, so '&' turns into "&#x26;".
// "&nbsp;" is not in kEntities, so DecodeHTML turns an encoded tab into three blanks.
std::string EncodeHTML(const std::string& text) {
    if (text.empty()) return text;
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    char ref[16];
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\t') {
            out += "&nbsp;&nbsp;&nbsp;";
        } else if (c == '\n') {
            out += "<br>\n";
        } else if (c == '\r') {
            // dropped
        } else if (c == ' ' || c == '!' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                   (c >= 'a' && c <= 'z')) {
            out += ch;
        } else {
            snprintf(ref, sizeof(ref), "&#x%x;", static_cast<unsigned>(c));
            out += ref;
        }
    }
    return out;
}

std::string DecodeHTML(const std::string& text) {
    // Step 1: '+' stands for a blank.
    std::string plain(text);
    // Done first, so a '+' meant literally must arrive as a reference such as "&#x2b;", which step
    // 2 produces and step 3 keeps.
    for (char& c : plain)
        if (c == '+') c = ' ';

    // Step 2: references "&...;", each replaced by one byte. produced[] marks
    // the bytes written here so that step 3 leaves them alone.
    std::string refs;
    std::vector<bool> produced;
    refs.reserve(plain.size());
    produced.reserve(plain.size());
    size_t i = 0;
    while (i < plain.size()) {
        char c = plain[i];
        // A '&' with no ';' anywhere after it stays a plain byte; otherwise everything up to the
        // next ';' is one reference.
        size_t semi = (c == '&') ? plain.find(';', i + 1) : std::string::npos;
        if (semi == std::string::npos) {
            refs += c;
            produced.push_back(false);
            i++;
            continue;
        }
        char byte;
        // Only a lowercase 'x' selects hex: "&#65;" and "&#x41;" both give 'A', while "&#X41;"
        // reads "X41" as decimal, finds no digits and gives a blank.
        if (i + 1 < semi && plain[i + 1] == '#') {
            if (i + 2 < semi && plain[i + 2] == 'x')
                byte = NumberToByte(plain.substr(i + 3, semi - i - 3), 16);
            else
                byte = NumberToByte(plain.substr(i + 2, semi - i - 2), 10);
        } else {
            byte = HTML2Char(plain.substr(i + 1, semi - i - 1).c_str());
        }
        refs += byte;
        produced.push_back(true);
        i = semi + 1;
    }

    // Step 3: "%xx" escapes made of bytes that were in the input.
    std::string out;
    out.reserve(refs.size());
    i = 0;
    while (i < refs.size()) {
        // A '%' that step 2 produced is kept as is: "&#x25;41" ends as "%41", not 'A'.
        if (refs[i] != '%' || produced[i]) {
            out += refs[i++];
            continue;
        }
        size_t n = 0;
        while (n < 2 && i + 1 + n < refs.size() && !produced[i + 1 + n]) n++;
        out += NumberToByte(refs.substr(i + 1, n), 16);
        i += 1 + n;
    }
    return out;
}

// A null or unknown name gives a blank.
char HTML2Char(const char* name) {
    if (!name) return ' ';
    for (const EntityName& e : kEntities)
        if (strcmp(name, e.name) == 0) return static_cast<char>(e.byte);
    return ' ';
}

// A null type counts as binary; a type containing "text" or "json" counts as text, so
// "application/json" is not binary.
bool IsMimeBinary(const char* type) {
    if (!type) return true;
    return !(utils::stristr(type, "text") || utils::stristr(type, "json"));
}

// isBinary is set true first, so it stays true on every early return and for names matching no
// row. A size of 4 or less fails at once and, when there is room, leaves dest empty. Otherwise the
// type plus terminator must fit: "image/png" needs a maxsize of at least 10.
bool GetMimeType(char* dest, const char* filename, uint32_t maxsize, bool& isBinary) {
    isBinary = true;
    if (maxsize <= 4) {
        if (dest && maxsize >= 1) dest[0] = 0;
        return false;
    }
    const char* type = kDefaultMime;
    if (filename) {
        for (const MimeRow& row : kMimeTable) {
            if (utils::TextEndsWith(filename, row.ending, true)) {
                type = row.type;
                isBinary = row.binary;
                break;
            }
        }
    }
    size_t len = strlen(type);
    if (!dest || len + 1 > maxsize) return false;
    return utils::strcpyavail(dest, type, maxsize, false) == len;
}

// Same result, with the binary flag discarded.
bool GetMimeType(char* dest, const char* filename, uint32_t maxsize) {
    bool isBinary;
    return GetMimeType(dest, filename, maxsize, isBinary);
}

// The three known schemes are matched at the very start; any other URL gives the text before its
// first "//", and a URL without "//" gives an empty string.
std::string GetProtocolFromURL(const std::string& url) {
    if (url.compare(0, 5, "http:") == 0) return "http";
    if (url.compare(0, 6, "https:") == 0) return "https";
    if (url.compare(0, 4, "ftp:") == 0) return "ftp";
    size_t slashes = url.find("//");
    if (slashes == std::string::npos) return std::string();
    return url.substr(0, slashes);
}

std::string GetAuthenticationFromURL(const std::string& url) {
    UrlLayout l = LayoutOf(url);
    if (l.slashes == std::string::npos || l.at == std::string::npos) return std::string();
    return url.substr(l.slashes + 2, l.at - l.slashes - 2);
}

// Splits at the first ':'; with no ':' the whole user part is the name.
std::string GetUsernameFromURL(const std::string& url) {
    std::string auth = GetAuthenticationFromURL(url);
    size_t colon = auth.find(':');
    return colon == std::string::npos ? auth : auth.substr(0, colon);
}

// Text after the first ':', so a password may itself hold ':'; no ':' gives an empty password.
std::string GetPasswordFromURL(const std::string& url) {
    std::string auth = GetAuthenticationFromURL(url);
    size_t colon = auth.find(':');
    return colon == std::string::npos ? std::string() : auth.substr(colon + 1);
}

std::string GetHostFromURL(const std::string& url) {
    UrlLayout l = LayoutOf(url);
    if (l.hostStart == std::string::npos) return std::string();
    size_t path = url.find('/', l.hostStart);
    size_t colon = url.find(':', l.hostStart);
    size_t stop;
    if (colon != std::string::npos && (path == std::string::npos || colon < path))
        stop = colon;
    else
        stop = (path == std::string::npos) ? url.size() : path;
    return url.substr(l.hostStart, stop - l.hostStart);
}

// A ':' only after the first '/' belongs to the path and yields 0, as does no ':' at all. The
// number keeps its low 16 bits, so ":70000" gives 70000 - 65536 = 4464.
uint16_t GetPortFromURL(const std::string& url) {
    UrlLayout l = LayoutOf(url);
    if (l.hostStart == std::string::npos) return 0;
    size_t path = url.find('/', l.hostStart);
    size_t colon = url.find(':', l.hostStart);
    if (colon == std::string::npos) return 0;
    if (path != std::string::npos && path < colon) return 0;
    return static_cast<uint16_t>(utils::Ascii2Uint32(url.c_str() + colon + 1, 0, 0) & 0xFFFF);
}

std::string GetURIFromURL(const std::string& url) {
    size_t slashes = url.find("//");
    if (slashes == std::string::npos) return std::string();
    size_t path = url.find('/', slashes + 2);
    if (path == std::string::npos) return "/";
    return url.substr(path);
}

}  // namespace html
}  // namespace tevaku
