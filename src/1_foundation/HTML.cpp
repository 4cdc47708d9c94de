// HTML entity escaping and unescaping, MIME types and URL parts.
#include <zulta/HTML.h>

#include <zulta/MyrTime.h>
#include <zulta/UnitTestFramework.h>
#include <zulta/Utils.h>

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
    long v = strtol(digits.c_str(), nullptr, base);
    char c = static_cast<char>(static_cast<unsigned long>(v) & 0xFF);
    return c ? c : ' ';
}

struct EntityName {
    const char* name;
    unsigned char byte;
};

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

const char kDefaultMime[] = "application/octet-stream";

// Where the pieces of a URL lie. The user information ends at an '@' inside
// the authority only (after "//" up to the first '/', '?' or '#'), so an '@'
// in the path, query or fragment is never taken for it.
struct UrlLayout {
    size_t slashes = std::string::npos;  // position of the first "//"
    size_t at = std::string::npos;       // the '@' ending the user information
    size_t hostStart = std::string::npos;
    size_t authEnd = std::string::npos;  // the first '/', '?' or '#' of the authority, or the end
};

UrlLayout LayoutOf(const std::string& url) {
    UrlLayout l;
    l.slashes = url.find("//");
    size_t authStart = (l.slashes == std::string::npos) ? 0 : l.slashes + 2;
    size_t authEnd = url.find_first_of("/?#", authStart);
    if (authEnd == std::string::npos) authEnd = url.size();
    l.authEnd = authEnd;
    size_t at = url.find('@', authStart);
    if (at != std::string::npos && at < authEnd) l.at = at;
    if (l.at != std::string::npos)
        l.hostStart = l.at + 1;
    else if (l.slashes != std::string::npos)
        l.hostStart = l.slashes + 2;
    return l;
}

}  // namespace

std::string EncodeHTML(const std::string& text) {
    if (text.empty()) return text;
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    char ref[16];
    for (size_t i = 0; i < text.size(); i++) {
        const char ch = text[i];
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
        } else if (size_t n = utils::UTF8MultiByteLength(text, i)) {
            // A UTF-8 character stays as it is, as a UTF-8 page shows it.
            out.append(text, i, n);
            i += n - 1;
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
        size_t semi = (c == '&') ? plain.find(';', i + 1) : std::string::npos;
        if (semi == std::string::npos) {
            refs += c;
            produced.push_back(false);
            i++;
            continue;
        }
        char byte;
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

char HTML2Char(const char* name) {
    if (!name) return ' ';
    for (const EntityName& e : kEntities)
        if (strcmp(name, e.name) == 0) return static_cast<char>(e.byte);
    return ' ';
}

bool IsMimeBinary(const char* type) {
    if (!type) return true;
    return !(utils::stristr(type, "text") || utils::stristr(type, "json"));
}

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

bool GetMimeType(char* dest, const char* filename, uint32_t maxsize) {
    bool isBinary;
    return GetMimeType(dest, filename, maxsize, isBinary);
}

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

std::string GetUsernameFromURL(const std::string& url) {
    std::string auth = GetAuthenticationFromURL(url);
    size_t colon = auth.find(':');
    return colon == std::string::npos ? auth : auth.substr(0, colon);
}

std::string GetPasswordFromURL(const std::string& url) {
    std::string auth = GetAuthenticationFromURL(url);
    size_t colon = auth.find(':');
    return colon == std::string::npos ? std::string() : auth.substr(colon + 1);
}

std::string GetHostFromURL(const std::string& url) {
    UrlLayout l = LayoutOf(url);
    if (l.hostStart == std::string::npos) return std::string();
    // The host ends at a port's ':' or where the path, query or fragment
    // begins.
    size_t stop = url.find(':', l.hostStart);
    if (stop == std::string::npos || stop > l.authEnd) stop = l.authEnd;
    return url.substr(l.hostStart, stop - l.hostStart);
}

uint16_t GetPortFromURL(const std::string& url) {
    UrlLayout l = LayoutOf(url);
    if (l.hostStart == std::string::npos) return 0;
    size_t colon = url.find(':', l.hostStart);
    if (colon == std::string::npos || colon > l.authEnd) return 0;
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

namespace html {

namespace {

bool Check(bool ok, const char* failText) {
    if (!ok) unittest::fail("%s", failText);
    return ok;
}

}  // namespace

bool HTML_UnitTest() {
    unittest::progress(5, "named entity decoding");
    if (!Check(HTML2Char("amp") == '&', "HTML test: HTML2Char amp mismatch\n")) return false;
    if (!Check(HTML2Char("lt") == '<', "HTML test: HTML2Char lt mismatch\n")) return false;
    if (!Check(HTML2Char("gt") == '>', "HTML test: HTML2Char gt mismatch\n")) return false;
    if (!Check(HTML2Char("quot") == '"', "HTML test: HTML2Char quot mismatch\n")) return false;
    if (!Check(HTML2Char("apos") == '\'', "HTML test: HTML2Char apos mismatch\n")) return false;
    if (!Check(HTML2Char("notanentity") == ' ', "HTML test: HTML2Char unknown not space\n"))
        return false;

    unittest::progress(20, "encode escaping");
    if (!Check(EncodeHTML("Hello123") == "Hello123", "HTML test: EncodeHTML altered plain text\n"))
        return false;
    if (!Check(EncodeHTML("").empty(), "HTML test: EncodeHTML empty not empty\n")) return false;
    if (!Check(EncodeHTML("<") == "&#x3c;", "HTML test: EncodeHTML '<' mismatch\n")) return false;
    if (!Check(EncodeHTML(">") == "&#x3e;", "HTML test: EncodeHTML '>' mismatch\n")) return false;
    if (!Check(EncodeHTML("&") == "&#x26;", "HTML test: EncodeHTML '&' mismatch\n")) return false;
    if (!Check(EncodeHTML("\n") == "<br>\n", "HTML test: EncodeHTML newline mismatch\n"))
        return false;
    if (!Check(EncodeHTML("\r").empty(), "HTML test: EncodeHTML carriage return not stripped\n"))
        return false;
    if (!Check(EncodeHTML("\t") == "&nbsp;&nbsp;&nbsp;", "HTML test: EncodeHTML tab mismatch\n"))
        return false;
    unittest::detail("EncodeHTML('a<b>c') = '%s'", EncodeHTML("a<b>c").c_str());

    unittest::progress(40, "decode decoding");
    if (!Check(DecodeHTML("a&amp;b") == "a&b", "HTML test: DecodeHTML &amp; mismatch\n"))
        return false;
    if (!Check(DecodeHTML("&lt;tag&gt;") == "<tag>", "HTML test: DecodeHTML lt/gt mismatch\n"))
        return false;
    if (!Check(DecodeHTML("&#65;") == "A", "HTML test: DecodeHTML decimal mismatch\n"))
        return false;
    if (!Check(DecodeHTML("&#x42;") == "B", "HTML test: DecodeHTML hex mismatch\n")) return false;
    if (!Check(DecodeHTML("hello+world") == "hello world", "HTML test: DecodeHTML plus mismatch\n"))
        return false;
    if (!Check(DecodeHTML("a%20b") == "a b", "HTML test: DecodeHTML percent mismatch\n"))
        return false;
    if (!Check(DecodeHTML(EncodeHTML("<>&")) == "<>&",
               "HTML test: encode/decode round-trip mismatch\n"))
        return false;

    unittest::progress(55, "mime type lookup");
    char mime[128];
    bool isBinary = true;
    bool ok = GetMimeType(mime, "page.html", sizeof(mime), isBinary);
    if (!Check(ok && strcmp(mime, "text/html") == 0, "HTML test: GetMimeType html mismatch\n"))
        return false;
    if (!Check(!isBinary, "HTML test: GetMimeType html flagged binary\n")) return false;
    ok = GetMimeType(mime, "image.png", sizeof(mime), isBinary);
    if (!Check(ok && strcmp(mime, "image/png") == 0, "HTML test: GetMimeType png mismatch\n"))
        return false;
    if (!Check(isBinary, "HTML test: GetMimeType png not flagged binary\n")) return false;
    ok = GetMimeType(mime, "data.json", sizeof(mime), isBinary);
    if (!Check(ok && strcmp(mime, "application/json") == 0,
               "HTML test: GetMimeType json mismatch\n"))
        return false;
    ok = GetMimeType(mime, "file.unknownext", sizeof(mime), isBinary);
    if (!Check(ok && strcmp(mime, "application/octet-stream") == 0,
               "HTML test: GetMimeType unknown fallback mismatch\n"))
        return false;
    ok = GetMimeType(mime, "doc.txt", 128);
    if (!Check(ok && strcmp(mime, "text/plain") == 0, "HTML test: GetMimeType 3-arg txt mismatch\n"))
        return false;
    if (!Check(!IsMimeBinary("text/html"), "HTML test: IsMimeBinary text/html true\n")) return false;
    if (!Check(!IsMimeBinary("application/json"), "HTML test: IsMimeBinary json true\n"))
        return false;
    if (!Check(IsMimeBinary("image/png"), "HTML test: IsMimeBinary image/png false\n")) return false;

    unittest::progress(70, "URL parsing");
    const std::string full = "http://user:secret@example.com:8080/path/to/page";
    if (!Check(GetProtocolFromURL(full) == "http", "HTML test: GetProtocolFromURL mismatch\n"))
        return false;
    if (!Check(GetHostFromURL(full) == "example.com", "HTML test: GetHostFromURL mismatch\n"))
        return false;
    if (!Check(GetPortFromURL(full) == 8080, "HTML test: GetPortFromURL mismatch\n")) return false;
    if (!Check(GetURIFromURL(full) == "/path/to/page", "HTML test: GetURIFromURL mismatch\n"))
        return false;
    if (!Check(GetProtocolFromURL("https://www.example.org/") == "https",
               "HTML test: GetProtocolFromURL https mismatch\n"))
        return false;
    const std::string simple = "http://www.example.net/";
    if (!Check(GetHostFromURL(simple) == "www.example.net",
               "HTML test: GetHostFromURL simple mismatch\n"))
        return false;
    if (!Check(GetPortFromURL(simple) == 0, "HTML test: GetPortFromURL simple not zero\n"))
        return false;
    if (!Check(GetURIFromURL("http://www.example.net") == "/",
               "HTML test: GetURIFromURL root mismatch\n"))
        return false;
    const std::string colonPath = "https://www.example.com/a/b/c/d:e";
    if (!Check(GetHostFromURL(colonPath) == "www.example.com",
               "HTML test: GetHostFromURL colon-in-path mismatch\n"))
        return false;
    if (!Check(GetPortFromURL(colonPath) == 0, "HTML test: GetPortFromURL colon-in-path not zero\n"))
        return false;
    if (!Check(GetURIFromURL(colonPath) == "/a/b/c/d:e",
               "HTML test: GetURIFromURL colon-in-path mismatch\n"))
        return false;
    unittest::detail("parsed host=%s port=%u", GetHostFromURL(full).c_str(),
                     static_cast<unsigned>(GetPortFromURL(full)));

    unittest::progress(85, "throughput");
    const int rounds = 20000;
    const std::string sample = "Tom & Jerry <said> \"hi\"\nwith\ttabs";
    std::string encoded;
    uint64_t t0 = GetTimeNow();
    for (int i = 0; i < rounds; i++) encoded = EncodeHTML(sample);
    uint64_t t1 = GetTimeNow();
    if (!Check(!encoded.empty(), "HTML test: EncodeHTML produced empty result\n")) return false;
    std::string decoded;
    uint64_t t2 = GetTimeNow();
    for (int i = 0; i < rounds; i++) decoded = DecodeHTML(encoded);
    uint64_t t3 = GetTimeNow();
    if (!Check(!decoded.empty(), "HTML test: DecodeHTML produced empty result\n")) return false;
    if (t1 > t0)
        unittest::metric("encode_throughput", rounds / static_cast<double>(t1 - t0) * 1000000.0,
                         "ops/s", true);
    if (t3 > t2)
        unittest::metric("decode_throughput", rounds / static_cast<double>(t3 - t2) * 1000000.0,
                         "ops/s", true);

    unittest::progress(100, "done");
    return true;
}

}  // namespace html

void Register_HTML_Tests() {
    UnitTestRunner::instance().registerTest("html", html::HTML_UnitTest,
                                            "HTML entity encode/decode, MIME type lookup, URL parsing",
                                            "util", true);
}

}  // namespace tevaku
