// HTML entity escaping and unescaping, MIME types, URL parts and the
// module's self-test registration.
#include <gtest/gtest.h>

#include <cstring>

#include <zulta/HTML.h>
#include <zulta/UnitTestFramework.h>

using namespace tevaku;
using namespace tevaku::html;

TEST(HTML, EntityTable) {
    struct Case {
        const char* name;
        unsigned char byte;
    } cases[] = {
        {"amp", 0x26},    {"lt", 0x3C},     {"gt", 0x3E},      {"quot", 0x22},   {"apos", 0x27},
        {"lsquo", 0x91},  {"rsquo", 0x92},  {"sbquo", 0x82},   {"ldquo", 0x93},  {"rdquo", 0x94},
        {"bdquo", 0x84},  {"dagger", 0x86}, {"Dagger", 0x87},  {"permil", 0x89}, {"lsaquo", 0x8B},
        {"rsaquo", 0x9B}, {"trade", 0x99},  {"AMP", ' '},      {"nbsp", ' '},    {"", ' '},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<unsigned char>(HTML2Char(c.name)), c.byte) << c.name;
    EXPECT_EQ(HTML2Char(nullptr), ' ');
}

TEST(HTML, Encode) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a<b>c", "a&#x3c;b&#x3e;c"},
        {"\t\r\n", "&nbsp;&nbsp;&nbsp;<br>\n"},
        {"Hi 9!", "Hi 9!"},
        {"\"'&%+#", "&#x22;&#x27;&#x26;&#x25;&#x2b;&#x23;"},
        {std::string("\x01\x7f\xe9", 3), "&#x1;&#x7f;&#xe9;"},
        {std::string(1, '\0'), "&#x0;"},
        {"", ""},
        // UTF-8 characters stay as they are; bytes that are none are references
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xe6\x97\xa5<\xf0\x9f\x98\x80", "\xe6\x97\xa5&#x3c;\xf0\x9f\x98\x80"},
        {"\xe6\x97!", "&#xe6;&#x97;!"},             // a cut character
        {"\xc0\xaf\xed\xa0\x80", "&#xc0;&#xaf;&#xed;&#xa0;&#x80;"},  // overlong, surrogate
    };
    for (const Case& c : cases) EXPECT_EQ(EncodeHTML(c.in), c.out) << c.in;
}

TEST(HTML, Decode) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"&#X41;", " "},                 // upper-case X is read as decimal: no digits
        {"&#x41;", "A"},
        {"&#65;", "A"},
        {"a & b; c", "a   c"},           // the whole span up to ';' becomes one byte
        {"&#256;", " "},                 // low 8 bits are 0
        {"&trade;", "\x99"},
        {"&bogus;", " "},
        {"a&b", "a&b"},                  // no ';': the '&' stays
        {"&amp;lt;", "&lt;"},            // a produced '&' is not read again
        {"100%25", "100%"},
        {"100%", "100 "},
        {"%4", "\x04"},
        {"%2525", "%25"},
        {"%25ab", "%ab"},                // the produced '%' starts no escape
        {"&#x25;41", "%41"},             // nor does one produced by a reference
        {"%4&#x31;", "\x04" "1"},        // a produced byte is no digit of an escape
        {"a+b%2B", "a b+"},              // '+' from an escape stays
        {"&#43;", "+"},
        {"x%zz", "x "},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeHTML(c.in), c.out) << c.in;
}

TEST(HTML, RoundTripOfEncodableText) {
    std::string all;
    for (int b = 1; b < 256; b++)
        if (b != '\t' && b != '\r' && b != '\n') all += static_cast<char>(b);  // '%' included
    EXPECT_EQ(DecodeHTML(EncodeHTML(all)), all);
    EXPECT_EQ(DecodeHTML(EncodeHTML("Tom & Jerry <said> \"100+1\"")), "Tom & Jerry <said> \"100+1\"");
    EXPECT_EQ(DecodeHTML(EncodeHTML("caf\xc3\xa9 \xe6\x97\xa5 e\xcc\x81 \xf0\x9f\x98\x80 %+&")),
              "caf\xc3\xa9 \xe6\x97\xa5 e\xcc\x81 \xf0\x9f\x98\x80 %+&");
    // Tabs come back as three blanks ("nbsp" is no known entity), line ends keep the tag.
    EXPECT_EQ(DecodeHTML(EncodeHTML("a\tb")), "a   b");
}

TEST(HTML, MimeTypes) {
    struct Case {
        const char* file;
        const char* type;
        bool binary;
    } cases[] = {
        {"a.bmp", "image/bmp", true},
        {"a.html", "text/html", false},
        {"a.htm", "text/html", false},
        {"a.js", "text/javascript", false},
        {"a.json", "application/json", false},
        {"a.log", "text/plain", false},
        {"a.mpv2", "video/mpeg", true},
        {"a.mp2", "video/mpeg", true},
        {"a.woff2", "application/font-woff2", true},
        {"a.woff", "application/font-woff", true},
        {"a.gz", "application/x-gzip", true},
        {"a.apk", "application/vnd.android.package-archive", true},
        {"IMAGE.PNG", "application/octet-stream", true},  // endings are case-sensitive
        {"a.jpeg", "application/octet-stream", true},
        {"a.tiff", "application/octet-stream", true},
        {"noext", "application/octet-stream", true},
    };
    char dest[64];
    for (const Case& c : cases) {
        bool binary = !c.binary;
        EXPECT_TRUE(GetMimeType(dest, c.file, sizeof(dest), binary)) << c.file;
        EXPECT_STREQ(dest, c.type) << c.file;
        EXPECT_EQ(binary, c.binary) << c.file;
        EXPECT_EQ(IsMimeBinary(dest), c.binary) << c.file;
    }
    bool binary = false;
    EXPECT_TRUE(GetMimeType(dest, nullptr, sizeof(dest), binary));
    EXPECT_STREQ(dest, "application/octet-stream");
    EXPECT_TRUE(binary);
    EXPECT_TRUE(GetMimeType(dest, "x.txt", 11));  // "text/plain" plus terminator
    EXPECT_STREQ(dest, "text/plain");
}

TEST(HTML, MimeTypeRoomTooSmall) {
    char dest[16];
    memset(dest, 'Z', sizeof(dest));
    bool binary = false;
    EXPECT_FALSE(GetMimeType(dest, "a.png", 4, binary));
    EXPECT_EQ(dest[0], 0);
    EXPECT_EQ(dest[1], 'Z');
    EXPECT_TRUE(binary);

    memset(dest, 'Z', sizeof(dest));
    EXPECT_FALSE(GetMimeType(dest, "a.json", 10, binary));  // needs 17 bytes
    for (char c : dest) EXPECT_EQ(c, 'Z');
    EXPECT_FALSE(binary);
    EXPECT_FALSE(GetMimeType(dest, "a.txt", 10));
    EXPECT_FALSE(GetMimeType(dest, "a.txt", 0));

    EXPECT_FALSE(IsMimeBinary("Application/JSON"));
    EXPECT_FALSE(IsMimeBinary("x-TEXT-y"));
    EXPECT_TRUE(IsMimeBinary("audio/mpeg"));
}

TEST(HTML, URLParts) {
    struct Case {
        const char* url;
        const char* protocol;
        const char* auth;
        const char* user;
        const char* password;
        const char* host;
        uint16_t port;
        const char* uri;
    } cases[] = {
        {"http://name:word@example.com:8080/p/q?x=1", "http", "name:word", "name", "word",
         "example.com", 8080, "/p/q?x=1"},
        {"ftp://name@example.org/f", "ftp", "name", "name", "", "example.org", 0, "/f"},
        {"https://example.net", "https", "", "", "", "example.net", 0, "/"},
        {"rtsp://cam.example.com:554/s", "rtsp:", "", "", "", "cam.example.com", 554, "/s"},
        {"http://example.com:70000/", "http", "", "", "", "example.com", 4464, "/"},
        {"http://example.com/a:b", "http", "", "", "", "example.com", 0, "/a:b"},
        // An '@' in the path, query or fragment never ends user information.
        {"http://example.com/mail/a@b.org", "http", "", "", "", "example.com", 0,
         "/mail/a@b.org"},
        {"http://example.com:81?to=x@y", "http", "", "", "", "example.com", 81, "/"},
        {"http://u:p@example.com/a@b", "http", "u:p", "u", "p", "example.com", 0, "/a@b"},
        // Without a path the host still ends at the query or the fragment.
        {"http://example.com?q=1", "http", "", "", "", "example.com", 0, "/"},
        {"ftp://host.example?t=12:30", "ftp", "", "", "", "host.example", 0, "/"},
        {"http://example.com#top:1", "http", "", "", "", "example.com", 0, "/"},
        {"http://u@example.com:8080?a=b:c", "http", "u", "u", "", "example.com", 8080, "/"},
        // Without "//": no protocol (unless a known scheme), no URI, but a host after '@'.
        {"user@example.com:25", "", "", "", "", "example.com", 25, ""},
        {"http:example.com", "http", "", "", "", "", 0, ""},
        {"plain", "", "", "", "", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(GetProtocolFromURL(c.url), c.protocol);
        EXPECT_EQ(GetAuthenticationFromURL(c.url), c.auth);
        EXPECT_EQ(GetUsernameFromURL(c.url), c.user);
        EXPECT_EQ(GetPasswordFromURL(c.url), c.password);
        EXPECT_EQ(GetHostFromURL(c.url), c.host);
        EXPECT_EQ(GetPortFromURL(c.url), c.port);
        EXPECT_EQ(GetURIFromURL(c.url), c.uri);
    }
}

TEST(HTML, SelfTestRegistersAndPasses) {
    Register_HTML_Tests();
    UnitTestRunner& runner = UnitTestRunner::instance();
    ASSERT_TRUE(runner.hasTest("html"));
    for (const UnitTestRecord& r : runner.tests) {
        if (r.name != "html") continue;
        EXPECT_EQ(r.description, "HTML entity encode/decode, MIME type lookup, URL parsing");
        EXPECT_EQ(r.category, "util");
        EXPECT_TRUE(r.inDefaultRun);
        EXPECT_EQ(r.func, &html::HTML_UnitTest);
    }
    EXPECT_TRUE(html::HTML_UnitTest());
}
