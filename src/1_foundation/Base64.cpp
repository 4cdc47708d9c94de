// Base64 encoding and decoding, and the module's self-test.
#include <zulta/Base64.h>

#include <zulta/UnitTestFramework.h>

#include <chrono>
#include <cstring>
#include <vector>

static const std::string base64_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// Value of an alphabet character, or -1.
inline int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string Decode(const unsigned char* s, size_t len) {
    std::string out;
    out.reserve(len / 4 * 3 + 2);
    uint32_t group = 0;
    int n = 0;
    for (size_t i = 0; i < len; i++) {
        int v = Base64Value(s[i]);
        if (v < 0) break;  // "=" or anything outside the alphabet ends the data
        group = (group << 6) | (uint32_t)v;
        if (++n == 4) {
            out.push_back((char)((group >> 16) & 0xFF));
            out.push_back((char)((group >> 8) & 0xFF));
            out.push_back((char)(group & 0xFF));
            group = 0;
            n = 0;
        }
    }
    if (n == 2) {
        out.push_back((char)((group >> 4) & 0xFF));
    } else if (n == 3) {
        out.push_back((char)((group >> 10) & 0xFF));
        out.push_back((char)((group >> 2) & 0xFF));
    }
    return out;
}

}  // namespace

std::string base64_encode(unsigned char const* bytes, uint32_t len) {
    std::string out;
    if (!bytes || len == 0) return out;
    out.reserve(((size_t)len + 2) / 3 * 4);
    uint32_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = ((uint32_t)bytes[i] << 16) | ((uint32_t)bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(base64_chars[(v >> 18) & 63]);
        out.push_back(base64_chars[(v >> 12) & 63]);
        out.push_back(base64_chars[(v >> 6) & 63]);
        out.push_back(base64_chars[v & 63]);
    }
    if (len - i == 1) {
        uint32_t v = (uint32_t)bytes[i] << 16;
        out.push_back(base64_chars[(v >> 18) & 63]);
        out.push_back(base64_chars[(v >> 12) & 63]);
        out.append("==");
    } else if (len - i == 2) {
        uint32_t v = ((uint32_t)bytes[i] << 16) | ((uint32_t)bytes[i + 1] << 8);
        out.push_back(base64_chars[(v >> 18) & 63]);
        out.push_back(base64_chars[(v >> 12) & 63]);
        out.push_back(base64_chars[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string base64_encode(const std::string& bytes) {
    return base64_encode((const unsigned char*)bytes.data(), (uint32_t)bytes.size());
}

std::string base64_decode(const std::string& text) {
    return Decode((const unsigned char*)text.data(), text.size());
}

std::string base64_decode(const char* text) {
    if (!text) return std::string();
    return Decode((const unsigned char*)text, strlen(text));
}

namespace tevaku {

namespace {

uint32_t LcgStep(uint32_t x) { return x * 1664525u + 1013904223u; }

}  // namespace

bool Base64_UnitTest() {
    unittest::progress(0, "RFC 4648 known vectors");
    static const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                       {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                       {"foobar", "Zm9vYmFy"}};
    for (auto& v : vectors) {
        std::string enc = base64_encode(std::string(v[0]));
        if (enc != v[1]) {
            unittest::fail("Base64 test: encode(\"%s\") = \"%s\", expected \"%s\"", v[0],
                           enc.c_str(), v[1]);
            return false;
        }
        unittest::detail("encode(\"%s\") = \"%s\"", v[0], enc.c_str());
        std::string dec = base64_decode(std::string(v[1]));
        if (dec != v[0]) {
            unittest::fail("Base64 test: decode(\"%s\") = \"%s\", expected \"%s\"", v[1],
                           dec.c_str(), v[0]);
            return false;
        }
    }

    unittest::progress(35, "random binary round-trip");
    uint32_t x = 0x1234ABCDu;
    std::vector<unsigned char> buf;
    for (int trial = 0; trial < 200; trial++) {
        uint32_t len = x & 0xFF;
        x = LcgStep(x);
        buf.resize(len);
        for (uint32_t i = 0; i < len; i++) {
            buf[i] = (unsigned char)(x & 0xFF);
            x = LcgStep(x);
        }
        std::string back = base64_decode(base64_encode(buf.data(), len));
        if (back.size() != len || (len && memcmp(back.data(), buf.data(), len) != 0)) {
            unittest::fail("Base64 test: random round-trip mismatch at trial %d (len %u): got %u "
                           "bytes back",
                           trial, len, (unsigned)back.size());
            return false;
        }
    }

    unittest::progress(60, "padding & length invariants");
    for (uint32_t len = 0; len <= 32; len++) {
        std::string run(len, 'A');
        std::string enc = base64_encode(run);
        uint32_t expected = len == 0 ? 0 : (len + 2) / 3 * 4;
        if (enc.size() != expected) {
            unittest::fail("Base64 test: encode length for %u bytes = %u, expected %u", len,
                           (unsigned)enc.size(), expected);
            return false;
        }
        if (base64_decode(enc) != run) {
            unittest::fail("Base64 test: length-vector round-trip mismatch at len %u", len);
            return false;
        }
    }

    unittest::progress(80, "throughput");
    std::vector<unsigned char> payload(65536);
    x = 0xDEADBEEFu;
    for (auto& b : payload) {
        b = (unsigned char)(x & 0xFF);
        x = LcgStep(x);
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int it = 0; it < 64; it++) {
        std::string back = base64_decode(base64_encode(payload.data(), (uint32_t)payload.size()));
        if (back.size() != payload.size() ||
            memcmp(back.data(), payload.data(), payload.size()) != 0) {
            unittest::fail("Base64 test: throughput round-trip mismatch at iteration %d", it);
            return false;
        }
    }
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count();
    if (us < 1) us = 1;
    unittest::metric("encode_decode_throughput", 8.0 / (us / 1e6), "MB/s", true);
    unittest::detail("processed %.1f MB in %.0f us", 8.0, us);
    unittest::progress(100, "done");
    return true;
}

void Register_Base64_Tests() {
    UnitTestRunner::instance().registerTest(
        "base64", Base64_UnitTest, "Base64 encode/decode RFC 4648 vectors, binary round-trip, throughput",
        "util", true);
}

}  // namespace tevaku
