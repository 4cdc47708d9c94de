// Number conversions, JSON string escaping, random values, byte sizes and
// the registry stubs.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <set>

#include <zulta/Utils.h>

using namespace tevaku::utils;

TEST(UtilsNumbers, IntegerToText) {
    char buf[80];
    struct SCase {
        int64_t v;
        uint8_t base;
        const char* out;
    } scases[] = {
        {-255, 16, "-ff"},
        {0, 10, "0"},
        {35, 36, "z"},
        {INT64_MIN, 10, "-9223372036854775808"},
        {INT64_MAX, 16, "7fffffffffffffff"},
        {-1, 2, "-1"},
        {5, 1, ""},
        {5, 37, ""},
    };
    for (const SCase& c : scases) {
        // Filling the buffer with 'Z' first means a missing terminator would show up as trailing
        // Zs in the string comparison.
        memset(buf, 'Z', sizeof(buf));
        // Int2Ascii returns the buffer it was given, even for bases 1 and 37, where the text
        // written is empty.
        EXPECT_EQ(Int2Ascii(c.v, buf, sizeof(buf), c.base), buf);
        EXPECT_STREQ(buf, c.out) << c.v << " base " << int(c.base);
    }
    // ones must outlive ucases, which keeps only its c_str pointer; sixty-four ones is UINT64_MAX
    // in base 2.
    const std::string ones(64, '1');
    struct UCase {
        uint64_t v;
        uint8_t base;
        const char* out;
    } ucases[] = {
        {255, 2, "11111111"},
        {UINT64_MAX, 10, "18446744073709551615"},
        {UINT64_MAX, 2, ones.c_str()},
        {0, 36, "0"},
        {1295, 36, "zz"},
        {9, 0, ""},
    };
    for (const UCase& c : ucases) {
        // Base 0 lies outside the accepted bases as well and yields an empty text.
        Uint2Ascii(c.v, buf, sizeof(buf), c.base);
        EXPECT_STREQ(buf, c.out) << c.v << " base " << int(c.base);
    }
    // The longest text (base 2 with sign) fits in 66 bytes.
    EXPECT_EQ(strlen(Int2Ascii(INT64_MIN, buf, 66, 2)), 65u);
    // Too little room: nothing beyond it is written.
    memset(buf, 'Z', sizeof(buf));
    Int2Ascii(12345, buf, 3, 10);
    // Only the first byte past the room of 3 is checked; 12345 would need 6 bytes.
    EXPECT_EQ(buf[3], 'Z');
}

TEST(UtilsNumbers, Utf16LittleEndian) {
    uint32_t size = 0;
    // The size of 6 counts the two-byte mark at the front and two bytes per input byte: each byte
    // becomes one code unit with a zero high byte, so 0xE9 turns into E9 00.
    unsigned char* w = Ascii2UTF16LE("A\xe9", 2, size);
    EXPECT_EQ(size, 6u);
    // The array runs two bytes past size: a zero code unit follows the text but is not counted in
    // size.
    const unsigned char expect[] = {0xFF, 0xFE, 'A', 0, 0xE9, 0, 0, 0};
    EXPECT_EQ(memcmp(w, expect, sizeof(expect)), 0);
    delete[] w;
    // Empty input still gives the two-byte mark, size 2, with the zero terminator at w[2] and
    // w[3].
    w = Ascii2UTF16LE("", 0, size);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(w[2], 0);
    EXPECT_EQ(w[3], 0);
    delete[] w;
}

TEST(UtilsNumbers, TextToNumbersOverRanges) {
    struct Case {
        const char* text;
        uint32_t start, end;
        int64_t i64;
    } cases[] = {
        {"42abc", 0, 0, 42},
        {"x=12345", 3, 4, 23},    // indexes 3 and 4 inclusive
        {"x=99", 2, 0, 99},       // end 0: to the end
        {"x=99", 2, 100, 99},     // end cut back to the text
        {"  -17", 0, 0, -17},
        {"123", 2, 1, 0},          // end before start: empty
        {"123", 3, 0, 0},          // start beyond the text
        {"99999999999999999999", 0, 0, INT64_MAX},  // saturates
        {"-99999999999999999999", 0, 0, INT64_MIN},
    };
    // Values out of range saturate at the int64 limits, and an empty range, from an end before
    // start or a start past the text, gives 0.
    for (const Case& c : cases)
        EXPECT_EQ(Ascii2Int64(c.text, c.start, c.end), c.i64) << c.text << " " << c.start << ".." << c.end;
    EXPECT_EQ(Ascii2Int64(nullptr, 0, 0), 0);

    // Unlike Ascii2Int64 this reader wraps: 4294967297 is 2^32 + 1, so the result is 1.
    EXPECT_EQ(Ascii2Uint32("4294967297", 0, 0), 1u);
    // The low 32 bits of 4294967295 are all ones, read as the signed value -1.
    EXPECT_EQ(Ascii2Int32("4294967295", 0, 0), -1);
    EXPECT_EQ(Ascii2Int32("-5", 0, 0), -5);
    EXPECT_EQ(Ascii2Uint64("18446744073709551615", 0, 0), UINT64_MAX);
    // A minus sign on the unsigned reader wraps: -1 becomes UINT64_MAX.
    EXPECT_EQ(Ascii2Uint64("-1", 0, 0), UINT64_MAX);
    EXPECT_EQ(AsciiHex2Uint32("ff", 0, 0), 255u);
    // 0x1FFFFFFFF has all ones in its low 32 bits, so wrapping and clamping would both give
    // 0xFFFFFFFF.
    EXPECT_EQ(AsciiHex2Uint32("0x1FFFFFFFF", 0, 0), 0xFFFFFFFFu);
    // Reading starts after "id=" and stops at the first byte that is no hex digit, 'g'.
    EXPECT_EQ(AsciiHex2Uint64("id=0xABg", 3, 0), 0xABu);
    EXPECT_EQ(AsciiHex2Uint64(nullptr, 0, 0), 0u);
    EXPECT_DOUBLE_EQ(Ascii2Float64("2.5e3x", 0, 0), 2500.0);
    // The inclusive range 2..5 covers exactly "1.25", leaving out the semicolon.
    EXPECT_DOUBLE_EQ(Ascii2Float64("v=1.25;", 2, 5), 1.25);
    EXPECT_DOUBLE_EQ(Ascii2Float64("0x10", 0, 0), 16.0);
    EXPECT_TRUE(std::isinf(Ascii2Float64("-inf", 0, 0)));
    EXPECT_TRUE(std::isnan(Ascii2Float64("nan", 0, 0)));
}

TEST(UtilsNumbers, IsTextNumeric) {
    struct Case {
        const char* text;
        uint32_t start, end;
        bool numeric;
    } cases[] = {
        {"3.14", 0, 0, true}, {"1.2.3", 0, 0, true}, {"-5", 0, 0, false},  {"1e5", 0, 0, false},
        {" 5", 0, 0, false},  {"", 0, 0, true},       {"ab12", 2, 0, true}, {"12ab", 0, 1, true},
        {"12ab", 0, 2, false}, {"12", 1, 0, true},
    };
    // Only digits and dots count, in any number and order, so "1.2.3" passes while signs,
    // exponents and blanks fail; an empty range is numeric. "12ab" up to end 1 checks "12", up to
    // 2 adds 'a'.
    for (const Case& c : cases)
        EXPECT_EQ(IsTextNumeric(c.text, c.start, c.end), c.numeric) << c.text;
    // A null text is not numeric, unlike the empty text above.
    EXPECT_FALSE(IsTextNumeric(nullptr, 0, 0));
}

TEST(UtilsNumbers, SubstringCopy) {
    struct Case {
        const char* text;
        uint32_t start, end;
        const char* out;
    } cases[] = {
        {"hello", 1, 3, "ell"}, {"hello", 2, 2, "l"},   {"hello", 1, 100, "ello"},
        {"hello", 0, 0, "h"},   {"hello", 5, 9, ""},    {"hello", 3, 1, ""},
        {"", 0, 0, ""},
    };
    // End is inclusive here, but 0 does not mean to the end: start 0, end 0 copies just "h". An
    // end past the text is cut back; a start at or past the text, or after the end, gives an empty
    // copy.
    for (const Case& c : cases) {
        char* s = TextSubstringCopy(c.text, c.start, c.end);
        EXPECT_STREQ(s, c.out) << c.text << " " << c.start << ".." << c.end;
        // Each returned copy, the empty ones included, is freed by the caller with delete[].
        delete[] s;
    }
    char* s = TextSubstringCopy(nullptr, 0, 3);
    EXPECT_STREQ(s, "");
    delete[] s;
}

TEST(UtilsNumbers, JSONEscaping) {
    std::string raw = std::string("\"\\\t") + '\x01' + "/\x7f\xc3\xa9\b\f\n\r";
    std::string enc = EncodeJSON(raw);
    EXPECT_EQ(enc, "\\\"\\\\\\t\\u0001/\x7f\xc3\xa9\\b\\f\\n\\r");
    EXPECT_EQ(DecodeJSON(enc), raw);

    // Built with an explicit length so the zero byte stays inside the string.
    std::string zero("a\0b", 3);
    EXPECT_EQ(EncodeJSON(zero), "a\\u0000b");

    // UTF-8 stays; each byte that starts no UTF-8 character becomes U+FFFD,
    // which DecodeJSON gives back as that character.
    const std::string fffd = "\xEF\xBF\xBD";
    // Each byte of a bad sequence is replaced on its own: an overlong pair gives two replacement
    // characters, a surrogate three, a code past the range four.
    const struct {
        std::string in, out;
    } bytes[] = {
        {"caf\xe9", "caf" + fffd},                            // Latin-1
        {"cut \xe6\x97", "cut " + fffd + fffd},                // cut short
        {"\xc0\xaf", fffd + fffd},                            // overlong
        {"\xed\xa0\x80", fffd + fffd + fffd},                  // surrogate
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},      // past U+10FFFF
        {"\xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbe", "\xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbe"},
    };
    for (const auto& c : bytes) {
        EXPECT_EQ(EncodeJSON(c.in), c.out) << c.in;
        // Decoding keeps the replacement characters, not the original bytes, so the round trip
        // equals out rather than in.
        EXPECT_EQ(DecodeJSON(EncodeJSON(c.in)), c.out) << c.in;
    }
    EXPECT_EQ(DecodeJSON("a\\u0000b"), zero);

    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"\\/", "/"},
        {"\\q", "q"},
        {"\\u0141", "A"},     // low 8 bits of the code
        {"x\\u41", "xA"},     // fewer than four bytes left
        {"plain", "plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeJSON(c.in), c.out) << c.in;
}

TEST(UtilsNumbers, RandomValues) {
    SeedRandomValues(7);
    std::vector<double> first;
    for (int i = 0; i < 20; i++) first.push_back(RandomValue());
    SeedRandomValues(7);
    // Reseeding with the same value replays the same sequence exactly.
    for (int i = 0; i < 20; i++) EXPECT_EQ(RandomValue(), first[i]);

    EXPECT_TRUE(SeedRandomValues());
    std::set<double> grid;
    for (int i = 0; i < 2000; i++) {
        double u = RandomValue();
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
        // The result lies in [1, 5): in this call the first argument is the upper bound.
        double r = RandomValue(5, 1);
        EXPECT_GE(r, 1.0);
        EXPECT_LT(r, 5.0);
        double m = RandomValue(3.0);
        EXPECT_GE(m, 0.0);
        EXPECT_LT(m, 3.0);
        // With a step of 2.5 each value lands on 0, 2.5, 5, 7.5 or 10, both ends included.
        grid.insert(RandomValue(0, 10, 2.5));
        // RandomInt includes both bounds.
        int64_t k = RandomInt(-2, 2);
        EXPECT_GE(k, -2);
        EXPECT_LE(k, 2);
    }
    for (double g : grid) EXPECT_TRUE(g == 0 || g == 2.5 || g == 5 || g == 7.5 || g == 10) << g;
    EXPECT_GE(grid.size(), 4u);

    // The ends of RandomInt are half as likely as the inner integers.
    SeedRandomValues(12345);
    // The fixed seed keeps this repeatable. Over 0..2 the weights 0.5, 1, 0.5 sum to 2, giving
    // shares 0.25, 0.5 and 0.25, each checked within 0.03.
    int counts[3] = {0, 0, 0};
    for (int i = 0; i < 30000; i++) counts[RandomInt(0, 2)]++;
    EXPECT_NEAR(counts[1] / 30000.0, 0.5, 0.03);
    EXPECT_NEAR(counts[0] / 30000.0, 0.25, 0.03);
}

TEST(UtilsNumbers, ByteSizes) {
    struct Case {
        double v;
        const char* out;
    } cases[] = {
        {0, "0.00 B"},
        {511, "511.00 B"},
        {512, "0.50 KB"},
        {1536, "1.50 KB"},
        {524288, "0.50 MB"},
        {3.0 * 1073741824.0, "3.00 GB"},
        {600.0 * 1073741824.0, "0.59 TB"},
    };
    // A unit is used from half its size upward: 511 stays bytes, 512 is 0.50 KB, and 600 GB is
    // 600/1024 = 0.59 TB, always with two decimals.
    for (const Case& c : cases) EXPECT_EQ(BytifySize(c.v), c.out) << c.v;
    // Both sizes share the unit of the larger one, in either order, so 1024 bytes shows as 0.00
    // MB.
    EXPECT_EQ(BytifySizes(1024, 3145728), "0.00 / 3.00 MB");
    EXPECT_EQ(BytifySizes(3145728, 1024), "3.00 / 0.00 MB");
    EXPECT_EQ(BytifyRate(2048), "2.00 KB/sec");
    EXPECT_EQ(BytifyRates(100, 200), "100.00 / 200.00 B/sec");
}

TEST(UtilsNumbers, RegistryStubsDoNothing) {
    // Every read gives 0 or an empty string, and every write, delete, copy or rename returns
    // false.
    EXPECT_EQ(ReadRegistryDWORD("k"), 0);
    EXPECT_EQ(ReadRegistryQWORD("k"), 0);
    EXPECT_EQ(ReadRegistryString("k"), "");
    EXPECT_FALSE(WriteRegistryDWORD("k", 1));
    EXPECT_FALSE(WriteRegistryQWORD("k", 1));
    EXPECT_FALSE(WriteRegistryString("k", "v"));
    // A read after the write is still empty: nothing was stored.
    EXPECT_EQ(ReadRegistryString("k"), "");
    EXPECT_FALSE(DeleteRegistryKey("k"));
    EXPECT_FALSE(DeleteRegistryTree("k"));
    EXPECT_FALSE(CopyRegistryTree("k", "n"));
    EXPECT_FALSE(RenameRegistryTree("k", "n"));
}
