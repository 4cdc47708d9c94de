// Text helpers: search, bounded copy, case, trimming, splitting, joining and
// line breaking.
#include <gtest/gtest.h>

#include <cstring>

#include <zulta/Utils.h>

using namespace tevaku::utils;
using Strings = std::vector<std::string>;

TEST(UtilsText, StristrFoldsCaseAndHonoursLength) {
    const char* hello = "Hello World";
    // stristr returns a pointer into the searched text; an empty pattern gives its start, and a
    // null on either side gives null.
    EXPECT_EQ(stristr(hello, "WORLD"), hello + 6);
    EXPECT_EQ(stristr(hello, ""), hello);
    EXPECT_EQ(stristr(hello, "xyz"), nullptr);
    EXPECT_EQ(stristr(nullptr, "a"), nullptr);
    EXPECT_EQ(stristr(hello, nullptr), nullptr);

    const char* abc = "abcabc";
    EXPECT_EQ(stristr(abc, "c", 2), nullptr);      // match must end within len
    // The match must end within the first len bytes: 'c' at index 2 needs len 3, and "bca" at
    // index 1 needs len 4.
    EXPECT_EQ(stristr(abc, "c", 3), abc + 2);
    EXPECT_EQ(stristr(abc, "bca", 4), abc + 1);
    EXPECT_EQ(stristr(abc, "bca", 3), nullptr);

    // A blank in the pattern folds like 0x00 but must never match the terminator.
    EXPECT_EQ(stristr("ab", "b "), nullptr);
    // The folding is bit 0x20, not just letters: '@' matches '`'.
    const char* at = "x`y";
    EXPECT_EQ(stristr(at, "@"), at + 1);
}

TEST(UtilsText, LastOccurrence) {
    const char* s = "abcab";
    // The last match wins, here index 3 of "abcab"; an empty pattern gives the start, not the end,
    // and a pattern longer than the text gives null.
    EXPECT_EQ(laststrstr(s, "ab"), s + 3);
    const char* t = "abx";
    EXPECT_EQ(laststrstr(t, "ab"), t);
    EXPECT_EQ(laststrstr(t, ""), t);
    EXPECT_EQ(laststrstr("ab", "abc"), nullptr);
    EXPECT_EQ(laststrstr(s, "zz"), nullptr);
    const char* u = "ABC";
    // laststristr folds case and laststrstr does not, so "bc" is found in "ABC" only by the first.
    EXPECT_EQ(laststristr(u, "bc"), u + 1);
    EXPECT_EQ(laststristr(u, "abc"), u);
    EXPECT_EQ(laststrstr(u, "bc"), nullptr);
}

TEST(UtilsText, StartsAndEndsWith) {
    struct Case {
        const char* str;
        const char* part;
        bool cs;
        bool starts;
        bool ends;
    } cases[] = {
        {"file.TXT", ".txt", false, false, true},
        {"file.TXT", ".txt", true, false, false},
        {"file.TXT", ".TXT", true, false, true},
        {"Hello", "he", false, true, false},
        {"Hello", "he", true, false, false},
        {"abc", "", true, true, false},
        {"", "", true, true, true},
        {"ab", "abc", true, false, false},
        {"abab", "ab", true, true, true},
    };
    for (const Case& c : cases) {
        // cs true compares case-sensitively. An empty part starts every text but ends only an
        // empty one.
        EXPECT_EQ(TextStartsWith(c.str, c.part, c.cs), c.starts) << c.str << " / " << c.part;
        EXPECT_EQ(TextEndsWith(c.str, c.part, c.cs), c.ends) << c.str << " / " << c.part;
    }
    EXPECT_FALSE(TextEndsWith(nullptr, "a"));
    EXPECT_FALSE(TextEndsWith("a", nullptr));
    EXPECT_FALSE(TextStartsWith(nullptr, "a"));
}

TEST(UtilsText, GetNextLineEnd) {
    uint32_t len = 99, cr = 99;
    // len receives the bytes before the line end and cr the length of the line end, 2 for "\r\n".
    EXPECT_TRUE(GetNextLineEnd("ab\r\ncd", 6, len, cr));
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(cr, 2u);
    // The "\n" after the "\r" lies outside size: a single-byte line end.
    EXPECT_TRUE(GetNextLineEnd("ab\r\ncd", 3, len, cr));
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(cr, 1u);
    EXPECT_TRUE(GetNextLineEnd("\nx", 2, len, cr));
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(cr, 1u);
    // With no line end within size the call returns false and sets len to size, 3 here; the '\n'
    // at index 3 lies outside.
    EXPECT_FALSE(GetNextLineEnd("abc\n", 3, len, cr));
    EXPECT_EQ(len, 3u);
    // len is preset so the two failures below can be seen to leave it untouched.
    len = 77;
    EXPECT_FALSE(GetNextLineEnd(nullptr, 3, len, cr));
    EXPECT_FALSE(GetNextLineEnd("a\n", 0, len, cr));
    EXPECT_EQ(len, 77u);
}

TEST(UtilsText, StrcpyavailNeverWritesPastRoom) {
    char buf[8];
    memset(buf, 'Z', sizeof(buf));
    // With truncation on, a room of 4 takes three bytes plus the terminator; the return counts
    // copied bytes, and buf[4] stays 'Z'.
    EXPECT_EQ(strcpyavail(buf, "abcdef", 4, true), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'Z');

    memset(buf, 'Z', sizeof(buf));
    // With truncation off, a source that does not fit writes nothing, not even a terminator, and
    // returns 0.
    EXPECT_EQ(strcpyavail(buf, "abcdef", 4, false), 0u);
    for (char c : buf) EXPECT_EQ(c, 'Z');

    // An empty source writes only the terminator.
    EXPECT_EQ(strcpyavail(buf, "", 4, false), 0u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 'Z');

    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(strcpyavail(buf, "abc", 4, false), 3u);  // exactly fits
    EXPECT_STREQ(buf, "abc");

    EXPECT_EQ(strcpyavail(buf, "abc", 0, true), 0u);
    EXPECT_EQ(strcpyavail(nullptr, "abc", 4, true), 0u);
    EXPECT_EQ(strcpyavail(buf, nullptr, 4, true), 0u);

    // A room of one byte holds only the terminator.
    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(strcpyavail(buf, "abc", 1, true), 0u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 'Z');
}

TEST(UtilsText, ReplaceCharsInPlaceCoversTerminators) {
    char buf[] = {'a', 0, 'a', 'b', 'a'};
    // The length counts raw bytes and passes over zero bytes: 4 covers 'a', 0, 'a', 'b', so two
    // bytes are replaced and the fifth 'a' stays.
    EXPECT_EQ(TextReplaceCharsInPlace(buf, 4, 'a', 'x'), 2u);
    // buf has no terminator, so all five bytes are compared by length.
    EXPECT_EQ(std::string(buf, 5), std::string("x\0xba", 5));
    // The zero byte itself can be a target.
    EXPECT_EQ(TextReplaceCharsInPlace(buf, 5, 0, '-'), 1u);
    EXPECT_EQ(TextReplaceCharsInPlace(nullptr, 5, 0, '-'), 0u);
}

TEST(UtilsText, PrintBinaryFormat) {
    unsigned char bytes[12];
    for (int i = 0; i < 12; i++) bytes[i] = static_cast<unsigned char>(i + 1);
    testing::internal::CaptureStdout();
    PrintBinary(bytes, 12, true, "T");
    std::string out = testing::internal::GetCapturedStdout();
    // With true and a title, a header with the title and byte count comes first, then each byte as
    // a decimal in brackets, ten per line, each followed by a blank.
    EXPECT_EQ(out, "--- T 12 ---\n[1] [2] [3] [4] [5] [6] [7] [8] [9] [10] \n[11] [12] \n");
    testing::internal::CaptureStdout();
    PrintBinary(const_cast<char*>("ab"), 2, false, nullptr);
    // With false and no title there is no header, and the bytes print as characters.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[a] [b] \n");
}

TEST(UtilsText, CaseAndTrim) {
    // Only the first byte becomes upper case; all the others become lower case.
    EXPECT_EQ(TextCapitalise("hELLO wORLD"), "Hello world");
    EXPECT_EQ(TextCapitalise(""), "");
    // Only ASCII letters change; the bytes 0xE9 and 0xC9 pass through.
    EXPECT_EQ(TextUppercase("abc-\xe9z"), "ABC-\xe9Z");
    EXPECT_EQ(TextLowercase("ABC-\xc9Z"), "abc-\xc9z");
    EXPECT_EQ(TextUppercase(nullptr), "");

    // Every trim counts only bytes 0x01 to 0x20 as blank: multibyte
    // characters at the ends, and bytes from 0x80 up that are no character,
    // stay whole.
    struct Case {
        const char* in;
        const char* trim;
        const char* trimQuotes;
        const char* trimAscii;
        const char* trimQuotesAscii;
    } cases[] = {
        {"\t a b \n", "a b", "a b", "a b", "a b"},
        {"\xc3\xa9x", "\xc3\xa9x", "\xc3\xa9x", "\xc3\xa9x", "\xc3\xa9x"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xc3\xa9t\xc3\xa9 ", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        {" \"Caf\xc3\xa9\"\r\n", "\"Caf\xc3\xa9\"", "Caf\xc3\xa9", "\"Caf\xc3\xa9\"", "Caf\xc3\xa9"},
        {"\x01\x1f\x80\xff\x20", "\x80\xff", "\x80\xff", "\x80\xff", "\x80\xff"},
        {"'\"x\"'", "'\"x\"'", "x", "'\"x\"'", "x"},
        {" \"x' ", "\"x'", "x", "\"x'", "x"},
        {"\"a\" b\"", "\"a\" b\"", "a\" b", "\"a\" b\"", "a\" b"},
        {"!x!", "!x!", "!x!", "!x!", "!x!"},
        {"   ", "", "", "", ""},
        {"", "", "", "", ""},
    };
    for (const Case& c : cases) {
        // The Ascii variants give the same results as the plain ones in every case listed.
        EXPECT_EQ(TextTrim(c.in), c.trim) << c.in;
        // Blanks are trimmed, then runs of single or double quotes at each end, matched or not;
        // inner quotes and other marks such as '!' stay.
        EXPECT_EQ(TextTrimQuotes(c.in), c.trimQuotes) << c.in;
        EXPECT_EQ(TextTrimAscii(c.in), c.trimAscii) << c.in;
        EXPECT_EQ(TextTrimQuotesAscii(c.in), c.trimQuotesAscii) << c.in;
    }
    EXPECT_EQ(TextTrim(nullptr), "");
    EXPECT_EQ(TextTrimQuotes(nullptr), "");
    EXPECT_EQ(TextTrimAscii(nullptr), "");
    EXPECT_EQ(TextTrimQuotesAscii(nullptr), "");
}

TEST(UtilsText, ListSplit) {
    struct Case {
        const char* text;
        const char* split;
        bool keepEmpty;
        bool autoTrim;
        Strings expect;
    } cases[] = {
        {"a,,b,", ",", true, false, {"a", "", "b"}},  // empty rest never added
        {"a,,b,", ",", false, false, {"a", "b"}},
        {",a", ",", true, false, {"", "a"}},
        {",a", ",", false, false, {"a"}},
        {" a , ,b ", ",", false, true, {"a", "", "b"}},  // blank piece trims to empty
        // only ASCII blanks are trimmed: the characters at the ends stay whole
        {"\xc3\xa9, \xc3\xa9t\xc3\xa9 ,\xe6\x97\xa5", ",", true, true,
         {"\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5"}},
        {"a::b::::c", "::", true, false, {"a", "b", "", "c"}},
        {"abc", ",", true, false, {"abc"}},
        {"", ",", true, false, {}},
    };
    for (const Case& c : cases) {
        // keepEmpty false drops empty pieces; with it true, leading and inner empty pieces stay,
        // but an empty last piece is never added. Trimming comes after the empty check, so a blank
        // piece stays as "" even when empties are dropped.
        EXPECT_EQ(TextListSplit(c.text, c.split, c.keepEmpty, c.autoTrim), c.expect)
            << c.text << " keep=" << c.keepEmpty << " trim=" << c.autoTrim;
    }
    // A null text or a null separator gives no pieces.
    EXPECT_TRUE(TextListSplit(nullptr, ",").empty());
    EXPECT_TRUE(TextListSplit("a,b", nullptr).empty());
}

TEST(UtilsText, ListSplitLines) {
    // A lone '\r' splits, "\r\n" and "\n\r" each count as one line end, and a final line end adds
    // no empty line.
    EXPECT_EQ(TextListSplitLines("a\rb\rc"), (Strings{"a", "b", "c"}));
    EXPECT_EQ(TextListSplitLines("a\r\nb\r\n"), (Strings{"a", "b"}));
    EXPECT_EQ(TextListSplitLines("a\n\rb"), (Strings{"a", "b"}));
    // The separator is the first kind found in priority order: "\r\n" wins,
    // a lone "\n" elsewhere stays inside its line.
    EXPECT_EQ(TextListSplitLines("a\nb\r\nc"), (Strings{"a\nb", "c"}));
    // Second argument false drops empty lines; the third turns the trimming of each line on or
    // off.
    EXPECT_EQ(TextListSplitLines("a\n\nb", false), (Strings{"a", "b"}));
    EXPECT_EQ(TextListSplitLines("  x  ", true, true), (Strings{"x"}));
    EXPECT_EQ(TextListSplitLines("  x  ", true, false), (Strings{"  x  "}));
    EXPECT_TRUE(TextListSplitLines("").empty());
    EXPECT_TRUE(TextListSplitLines(nullptr).empty());
}

TEST(UtilsText, MapSplit) {
    // In the map the first value of a repeated key stays, so 'a' keeps 1; keys and values are
    // trimmed.
    auto m = TextMapSplit("a = 1; b = 2;a=3", ";", "=");
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

    // The multimap keeps every entry, with repeated keys in the order found.
    auto mm = TextMultiMapSplit("a = 1; b = 2;a=3", ";", "=");
    ASSERT_EQ(mm.size(), 3u);
    EXPECT_EQ(mm.count("a"), 2u);
    auto range = mm.equal_range("a");
    EXPECT_EQ(range.first->second, "1");
    EXPECT_EQ(std::next(range.first)->second, "3");

    EXPECT_EQ(TextMapSplit("k=>v", ";", "=>"), (std::map<std::string, std::string>{{"k", "v"}}));
    // Entries without the inner separator are skipped; the value keeps later separators.
    EXPECT_EQ(TextMapSplit("junk&&x=a=b&&y=", "&&", "="),
              (std::map<std::string, std::string>{{"x", "a=b"}, {"y", ""}}));
    // The trims of keys and values keep multibyte characters at their ends.
    EXPECT_EQ(TextMapSplit("\xc3\xa9 = \xe6\x97\xa5 ;caf\xc3\xa9=\xc3\xa9t\xc3\xa9", ";", "="),
              (std::map<std::string, std::string>{{"\xc3\xa9", "\xe6\x97\xa5"},
                                                  {"caf\xc3\xa9", "\xc3\xa9t\xc3\xa9"}}));
    EXPECT_TRUE(TextMapSplit(nullptr, ";", "=").empty());
    EXPECT_TRUE(TextMultiMapSplit("a=1", nullptr, "=").empty());
}

TEST(UtilsText, Joins) {
    Strings v{"a", "b", "c", "d"};
    std::list<std::string> l(v.begin(), v.end());
    struct Case {
        uint32_t start, count;
        const char* expect;
    } cases[] = {{0, 0, "a,b,c,d"}, {2, 0, "c,d"}, {1, 2, "b,c"}, {3, 5, "d"}, {4, 0, ""}, {9, 1, ""}};
    for (const Case& c : cases) {
        // count 0 means everything from start; a count past the end is cut back, and a start at or
        // past the size gives an empty text. Vector and list give the same result.
        EXPECT_EQ(TextJoin(v, ",", c.start, c.count), c.expect) << c.start << "/" << c.count;
        EXPECT_EQ(TextJoin(l, ",", c.start, c.count), c.expect) << c.start << "/" << c.count;
    }

    // true keeps empty pieces, yet the leading empty one adds no separator: the double dash comes
    // from the empty piece between 'a' and 'b'.
    EXPECT_EQ(TextVectorConcat({"", "a", "", "b"}, "-", true), "a--b");
    EXPECT_EQ(TextVectorConcat({"", "a", "", "b"}, "-", false), "a-b");
    EXPECT_EQ(TextVectorConcat({}, "-"), "");

    std::map<std::string, std::string> m{{"b", "2"}, {"a", "1"}};
    // Pairs are joined in key order; the first flag quotes keys, the second quotes values.
    EXPECT_EQ(TextJoin(m, "=", ";", true, false), "\"a\"=1;\"b\"=2");
    EXPECT_EQ(TextJoin(m, ":", ", ", false, true), "a:\"1\", b:\"2\"");
    std::map<std::string, std::string> empty;
    EXPECT_EQ(TextJoin(empty, "=", ";", true, true), "");
}

TEST(UtilsText, BreakLines) {
    struct Case {
        const char* text;
        uint32_t max;
        Strings expect;
    } cases[] = {
        {"the quick brown fox", 10, {"the quick", "brown fox"}},
        {"abcdefghijklmn", 10, {"abcdefghij", "klmn"}},
        {"a\r\nb", 10, {"a", "b"}},
        {"a\n\rb", 10, {"a", "b"}},
        {"a\n\nb", 10, {"a", "", "b"}},
        {" abc", 2, {"", "ab", "c"}},
        {"ab cd ef", 5, {"ab", "cd ef"}},  // the byte that does not fit is the blank
        {"ab\n", 10, {"ab"}},
        {"", 10, {}},
    };
    // Lines break at a blank, which is dropped, and a word longer than max is cut at max bytes: "
    // abc" with max 2 gives an empty first line, then "ab" and "c". A trailing line end adds no
    // empty line; two in a row give one.
    for (const Case& c : cases) EXPECT_EQ(TextListBreakLines(c.text, c.max), c.expect) << c.text;
    EXPECT_TRUE(TextListBreakLines(nullptr, 10).empty());
    // Given a separator, the lines come back joined into one text; nullptr joins them with '\n'.
    EXPECT_EQ(TextListBreakLines("the quick brown fox", 10, "|"), "the quick|brown fox");
    EXPECT_EQ(TextListBreakLines("the quick brown fox", 10, nullptr), "the quick\nbrown fox");
    // A long text never yields a line above the maximum.
    std::string longText;
    // A blank at every seventh byte gives words of six letters, so every break can fall at a
    // blank.
    for (int i = 0; i < 200; i++) longText += (i % 7 == 0) ? ' ' : char('a' + i % 26);
    for (const std::string& line : TextListBreakLines(longText.c_str(), 13))
        EXPECT_LE(line.size(), 13u);
}
