// Formatting, replacing, indentation, JSON/XML joins, command lines and the
// small conversion helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <zulta/Utils.h>

using namespace tevaku::utils;
using Strings = std::vector<std::string>;
using StrMap = std::map<std::string, std::string>;

namespace {
// The empty format is a case under test.
#pragma GCC diagnostic ignored "-Wformat-zero-length"
const char* const kEmpty = "";

char* CallVA(uint32_t& size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* r = StringFormatVA(size, format, args);
    va_end(args);
    return r;
}
}  // namespace

TEST(UtilsFormat, StringFormatForms) {
    EXPECT_EQ(StringFormat("%d-%s", 7, "x"), "7-x");
    EXPECT_EQ(StringFormat(kEmpty), "");
    EXPECT_EQ(StringFormat(nullptr), "");
    std::string big(5000, 'q');
    EXPECT_EQ(StringFormat("<%s>", big.c_str()), "<" + big + ">");

    uint32_t size = 99;
    char* p = StringFormat(size, "%u:%s", 12u, "ab");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "12:ab");
    EXPECT_EQ(size, 5u);
    free(p);
    // The length counts up to the first zero byte.
    p = StringFormat(size, "ab%cd", 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 2u);
    free(p);
    size = 99;
    EXPECT_EQ(StringFormat(size, kEmpty), nullptr);
    EXPECT_EQ(size, 0u);

    size = 99;
    p = CallVA(size, "%s=%d", "n", 3);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "n=3");
    EXPECT_EQ(size, 3u);
    free(p);
    size = 99;
    p = CallVA(size, kEmpty);  // an empty format still gives an allocated empty text
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "");
    EXPECT_EQ(size, 0u);
    free(p);
}

TEST(UtilsFormat, StringFormatIntoLeavesBufferOnFailure) {
    char buf[4];
    EXPECT_TRUE(StringFormatInto(buf, 4, "%s", "abc"));
    EXPECT_STREQ(buf, "abc");
    EXPECT_FALSE(StringFormatInto(buf, 4, "%s", "abcd"));
    EXPECT_STREQ(buf, "abc");
    EXPECT_FALSE(StringFormatInto(buf, 4, "%s", ""));  // empty result is a failure
    EXPECT_STREQ(buf, "abc");
    EXPECT_TRUE(StringFormatInto(buf, 4, kEmpty));  // an empty format writes an empty text
    EXPECT_STREQ(buf, "");
    EXPECT_FALSE(StringFormatInto(nullptr, 4, "x"));
    EXPECT_FALSE(StringFormatInto(buf, 0, "x"));
}

TEST(UtilsFormat, SingleAndMultiReplace) {
    struct Case {
        const char* text;
        const char* key;
        const char* value;
        bool onlyFirst;
        const char* expect;
        uint32_t count;
    } cases[] = {
        {"aXa", "a", "aa", false, "aaXaa", 2},  // inserted text is not searched again
        {"aXa", "a", "aa", true, "aaXa", 1},
        {"aXa", "", "b", false, "aXa", 0},
        {"abcabc", "bc", "", false, "aa", 2},
        {"xyz", "q", "r", false, "xyz", 0},
        {"", "a", "b", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string t = c.text;
        EXPECT_EQ(StringSingleReplace(t, c.key, c.value, c.onlyFirst), c.count) << c.text;
        EXPECT_EQ(t, c.expect) << c.text;
    }

    // Pairs run in key order and later pairs see earlier output.
    std::string t = "a";
    StrMap m{{"b", "c"}, {"a", "b"}};
    EXPECT_EQ(StringMultiReplace(t, m, false), 2u);
    EXPECT_EQ(t, "c");
    StrMap empty;
    EXPECT_EQ(StringMultiReplace(t, empty, false), 0u);
}

TEST(UtilsFormat, ScriptReplace) {
    std::string text = "head\n<!-- start:row --><td>$v</td>\n<!-- end:row -->tail";
    std::list<StrMap> rows{{{"$v", "1"}}, {{"$v", "2"}}};
    EXPECT_EQ(StringScriptReplace(text, "row", rows), 2u);
    EXPECT_EQ(text, "head\n<td>1</td>\n<td>2</td>\ntail");

    std::string noEnd = "x<!-- start:row -->y";
    EXPECT_EQ(StringScriptReplace(noEnd, "row", rows), 0u);
    EXPECT_EQ(noEnd, "x<!-- start:row -->y");

    // An end marker before the start marker does not count.
    std::string swapped = "<!-- end:row -->a<!-- start:row -->b";
    EXPECT_EQ(StringScriptReplace(swapped, "row", rows), 0u);
    EXPECT_EQ(swapped, "<!-- end:row -->a<!-- start:row -->b");

    std::list<StrMap> none;
    std::string text2 = "a<!-- start:r -->T<!-- end:r -->b";
    EXPECT_EQ(StringScriptReplace(text2, "r", none), 0u);
    EXPECT_EQ(text2, "ab");
}

TEST(UtilsFormat, IndentAndUnindent) {
    EXPECT_EQ(TextIndent("a\nb", "  "), "  a\n  b\n");
    EXPECT_EQ(TextIndent("a\r\n\r\nb", "> "), "> a\n> \n> b\n");
    EXPECT_EQ(TextIndent("", "  "), "");
    EXPECT_EQ(TextIndent(nullptr, "  "), "");

    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\n    a\n    b\n      c", "\na\nb\n  c"},
        {"\t\tx\n\t\ty", "x\ny"},
        {"abc\n  d", "abc\n  d"},  // first byte not blank: unchanged
        {"\n\nx", "\n\nx"},        // no indent after the line ends
        // Multibyte characters never form part of an indent.
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"\n  \xc3\xa9\n  \xc3\xa9", "\n\xc3\xa9\n\xc3\xa9"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(TextUnindent(c.in), c.out) << c.in;
    EXPECT_EQ(TextUnindent(nullptr), "");
}

TEST(UtilsFormat, JoinJSONAndXML) {
    StrMap empty;
    EXPECT_EQ(TextJoinJSON(empty), "{  }");
    StrMap one{{"a", "1"}};
    EXPECT_EQ(TextJoinJSON(one), "{  \"a\": \"1\" }");
    StrMap two{{"k\"", "v\n"}, {"b", "2"}};
    EXPECT_EQ(TextJoinJSON(two), "{  \"b\": \"2\", \"k\\\"\": \"v\\n\" }");
    // Bytes that are no UTF-8 become U+FFFD, in keys and values alike.
    StrMap latin{{"k\xe9", "caf\xe9 \xc3\xa9"}};
    EXPECT_EQ(TextJoinJSON(latin),
              "{  \"k\xef\xbf\xbd\": \"caf\xef\xbf\xbd \xc3\xa9\" }");

    StrMap attrs{{"x", "a<b"}, {"id", "7"}};
    EXPECT_EQ(TextJoinXML(attrs, "item", "list"),
              "<list>\n<item id=\"7\" />\n<item x=\"a&lt;b\" />\n</list>\n");
    EXPECT_EQ(TextJoinXML(attrs, "item", ""), "<item id=\"7\" />\n<item x=\"a&lt;b\" />\n");
    // Values escaped for XML, characters kept; keys that are no XML name
    // made into one.
    StrMap texts{{"caf\xc3\xa9", "caf\xc3\xa9\t<&\"'>\r\n"},
                 {"a b<", "\x01\xe9"},
                 {"", "x"},
                 {"1st:x", "y"},
                 {"xmlns", "z"},
                 {"xmlns:p", "w"}};
    // "xmlns" would be a namespace declaration: it is renamed.
    EXPECT_EQ(TextJoinXML(texts, "item", ""),
              "<item _=\"x\" />\n"
              "<item _st_x=\"y\" />\n"
              "<item a_b_=\"\xef\xbf\xbd\xef\xbf\xbd\" />\n"
              "<item caf\xc3\xa9=\"caf\xc3\xa9&#9;&lt;&amp;&quot;&apos;&gt;&#13;&#10;\" />\n"
              "<item _xmlns=\"z\" />\n"
              "<item xmlns_p=\"w\" />\n");
    EXPECT_EQ(TextJoinXML(attrs, "", "list"), "");
    EXPECT_EQ(TextJoinXML(attrs, nullptr, "list"), "");
}

TEST(UtilsFormat, CommandlineSplit) {
    struct Case {
        const char* line;
        Strings args;
    } cases[] = {
        {"  prog \"a b\" x  ", {"prog", "a b", "x"}},
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog \"\"", {"prog"}},               // empty quoted argument at the end dropped
        {"prog \"open to end", {"prog", "open to end"}},
        {"a\tb\nc", {"a", "b", "c"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(TextCommandlineSplit(c.line), c.args) << c.line;
    EXPECT_TRUE(TextCommandlineSplit(nullptr).empty());
}

TEST(UtilsFormat, SplitCommandlineArrays) {
    int argc = 0;
    char** argv = SplitCommandline("run \"x y\" z", argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 3);
    EXPECT_STREQ(argv[0], "run");
    EXPECT_STREQ(argv[1], "x y");
    EXPECT_STREQ(argv[2], "z");
    EXPECT_EQ(argv[3], nullptr);
    EXPECT_TRUE(DeleteCommandline(argv, argc));

    argc = 42;
    EXPECT_EQ(SplitCommandline("   ", argc), nullptr);
    EXPECT_EQ(argc, 42);
    EXPECT_EQ(SplitCommandline("", argc), nullptr);
    EXPECT_TRUE(DeleteCommandline(static_cast<char**>(nullptr), 3));

    argc = 0;
    wchar_t** wargv = SplitCommandlineW("ab \"c d\"", argc);
    ASSERT_NE(wargv, nullptr);
    ASSERT_EQ(argc, 2);
    EXPECT_EQ(std::wstring(wargv[0]), L"ab");
    EXPECT_EQ(std::wstring(wargv[1]), L"c d");
    EXPECT_EQ(wargv[2], nullptr);
    EXPECT_TRUE(DeleteCommandline(wargv, argc));
}

TEST(UtilsFormat, CharCodesAndFloats) {
    EXPECT_EQ(Hex2Char("41"), 'A');
    EXPECT_EQ(Hex2Char("0x41"), 'A');
    EXPECT_EQ(Hex2Char("0"), ' ');
    EXPECT_EQ(Hex2Char("100"), ' ');  // low 8 bits are 0
    EXPECT_EQ(Hex2Char("zz"), ' ');
    EXPECT_EQ(Hex2Char("1ff"), 0xFF);
    EXPECT_EQ(Dec2Char("65"), 'A');
    EXPECT_EQ(Dec2Char(" 66x"), 'B');
    EXPECT_EQ(Dec2Char("256"), ' ');

    EXPECT_EQ(CompareFloats(1.0, 1.0 + 1e-17), 0);
    EXPECT_EQ(CompareFloats(1e-17, 0), 0);
    EXPECT_EQ(CompareFloats(2, 1), 1);
    EXPECT_EQ(CompareFloats(1, 2), -1);
    EXPECT_EQ(CompareFloats(1e-15, 0), 1);  // absolute, not relative, tolerance
    EXPECT_EQ(CompareFloats(NAN, 1), -1);
    EXPECT_EQ(CompareFloats(1, NAN), -1);
}

TEST(UtilsFormat, CRC32MatchesStandardCheckValue) {
    const char* digits = "123456789";
    int32_t r = CRC32(digits, 9, -1);
    EXPECT_EQ(static_cast<uint32_t>(~r), 0xCBF43926u);
    int32_t part = CRC32(digits, 4, -1);
    EXPECT_EQ(CRC32(digits + 4, 5, part), r);
    EXPECT_EQ(CRC32(digits, 0, 1234), 1234);
    // Bytes above 0x7F are taken unsigned.
    const char high[] = "\xff\x80";
    EXPECT_EQ(static_cast<uint32_t>(~CRC32(high, 2, -1)), 0x3F456CADu);
}

// The UTF-8 character length the text writers share: only well-formed
// characters of 2 to 4 bytes count; U+FFFE and U+FFFF are characters here
// (the XML writers refuse them themselves).
TEST(UtilsFormat, UTF8MultiByteLength) {
    struct Case {
        const char* bytes;
        size_t length;
        uint32_t codePoint;
    };
    const Case cases[] = {
        {"A", 0, 0},                          // ASCII is no multi-byte character
        {"\xc2\x80", 2, 0x80},                // smallest of 2 bytes
        {"\xdf\xbf", 2, 0x7FF},
        {"\xe0\xa0\x80", 3, 0x800},
        {"\xef\xbf\xbe", 3, 0xFFFE},
        {"\xef\xbf\xbf", 3, 0xFFFF},
        {"\xf0\x90\x80\x80", 4, 0x10000},
        {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},    // largest
        {"\xc0\xaf", 0, 0},                   // overlong, 2 bytes
        {"\xc1\xbf", 0, 0},
        {"\xe0\x9f\xbf", 0, 0},               // overlong, 3 bytes
        {"\xf0\x8f\xbf\xbf", 0, 0},           // overlong, 4 bytes
        {"\xed\xa0\x80", 0, 0},               // surrogates
        {"\xed\xbf\xbf", 0, 0},
        {"\xf4\x90\x80\x80", 0, 0},           // past U+10FFFF
        {"\xf5\x80\x80\x80", 0, 0},
        {"\x80", 0, 0},                       // continuation byte first
        {"\xe2\x82", 0, 0},                   // cut short
        {"\xe2\x28\xa1", 0, 0},               // no continuation byte
    };
    for (const Case& c : cases) {
        const std::string text = std::string("x") + c.bytes;
        uint32_t cp = 0;
        EXPECT_EQ(UTF8MultiByteLength(text, 1, &cp), c.length) << text;
        EXPECT_EQ(cp, c.codePoint) << text;
        const auto* p = reinterpret_cast<const unsigned char*>(c.bytes);
        EXPECT_EQ(UTF8MultiByteLength(p, strlen(c.bytes)), c.length) << text;
    }
    // Only the bytes allowed may be read: a character cut by the bound is none.
    const auto* euro = reinterpret_cast<const unsigned char*>("\xe2\x82\xac");
    EXPECT_EQ(UTF8MultiByteLength(euro, 3), 3u);
    EXPECT_EQ(UTF8MultiByteLength(euro, 2), 0u);
    EXPECT_EQ(UTF8MultiByteLength(euro, 0), 0u);
    EXPECT_EQ(UTF8MultiByteLength(std::string("\xe2\x82\xac"), 3), 0u);  // past the end
}
