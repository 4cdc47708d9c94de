// Helpers shared by the two queue stress tests: environment settings, the
// payload pattern with its checksum, and a small seeded generator.
#ifndef ZULTA_PROCESSMEMORYSTRESS_H
#define ZULTA_PROCESSMEMORYSTRESS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace tevaku {
namespace stress {

// A positive whole number from the environment, or def.
inline uint32_t EnvU32(const char* name, uint32_t def) {
    const char* v = getenv(name);
    if (!v || !*v)
        return def;
    uint32_t n = (uint32_t)strtoul(v, nullptr, 10);
    return n > 0 ? n : def;
}

// True when the variable is set to "1...".
inline bool EnvFlag(const char* name) {
    const char* v = getenv(name);
    return v && v[0] == '1';
}

// FNV-1a over the bytes.
inline uint32_t Checksum(const char* data, size_t len) {
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < len; i++) {
        h ^= (uint8_t)data[i];
        h *= 16777619u;
    }
    return h;
}

// Byte i of the payload of message serial: letters, repeatable from both.
inline char PayloadByte(uint32_t serial, uint32_t i) {
    return (char)('A' + (31u * serial + 7u * i) % 26u);
}

// xorshift64*: the same sequence for the same seed on every run.
struct Rand {
    uint64_t s;
    explicit Rand(uint64_t seed) : s(seed ? seed : 0x9E3779B97F4A7C15ULL) {}
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1DULL;
    }
    uint32_t below(uint32_t n) { return n ? (uint32_t)(next() % n) : 0; }
    bool chance(uint32_t pct) { return below(100) < pct; }
};

}  // namespace stress
}  // namespace tevaku

#endif  // ZULTA_PROCESSMEMORYSTRESS_H
