// Base64: RFC 4648 vectors, binary data with zero bytes, and where decoding
// stops.
#include <zulta/Base64.h>

#include <gtest/gtest.h>

#include <string>

TEST(Base64, Rfc4648Vectors) {
    const char* v[][2] = {{"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},
                          {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}};
    for (auto& c : v) {
        EXPECT_EQ(base64_encode(std::string(c[0])), c[1]);
        EXPECT_EQ(base64_decode(std::string(c[1])), c[0]);
        EXPECT_EQ(base64_decode(c[1]), c[0]);
    }
}

TEST(Base64, BinaryWithZeroBytes) {
    std::string bin;
    for (int i = 0; i < 256; i++) bin.push_back((char)i);
    bin += std::string("\0\0\0x\0", 5);
    std::string enc = base64_encode(bin);
    EXPECT_EQ(enc, base64_encode((const unsigned char*)bin.data(), (uint32_t)bin.size()));
    EXPECT_EQ(enc.size(), (bin.size() + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(enc), bin);
    EXPECT_EQ(base64_encode(std::string("\0", 1)), "AA==");
    EXPECT_EQ(base64_decode("AA=="), std::string("\0", 1));
}

TEST(Base64, DecodingStops) {
    struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"Zm9vYg", "foob"},            // padding may be left out
        {"Zm9v\nYmFy", "foo"},         // a line break ends the data
        {"Zm9v-_Zm9v", "foo"},         // so does the URL-safe alphabet
        {"Zm9v_", "foo"},
        {"Z", ""},                     // a single leftover character gives nothing
        {"Zg", "f"},
        {"Zh==", "f"},                 // non-canonical padding bits are accepted
        {"Zm9v=Zm9v", "foo"},
        {"", ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(base64_decode(c.in), c.out) << c.in;
        EXPECT_EQ(base64_decode(std::string(c.in)), c.out) << c.in;
    }
    EXPECT_EQ(base64_decode((const char*)nullptr), "");
}
