// Bit-field slot allocator: one bit per slot in 32-bit words, 1 = free.
#include <zulta/Utils.h>

#include <cstdio>
#include <cstring>

#include <zulta/UnitTestFramework.h>

namespace tevaku {
namespace utils {

namespace {

// Reads the 32-bit word at the given index with memcpy, so the buffer needs no particular
// alignment. The word is in host byte order. On a little-endian host, bit k of word i is bit k%8
// of byte i*4+k/8, which is the same slot that BitFree and PutBit address byte by byte.
inline uint32_t Word(const char* bitfield, uint32_t index) {
    uint32_t w;
    memcpy(&w, bitfield + 4 * (size_t)index, 4);
    return w;
}

// Slot loc lives in byte loc/8 at bit loc%8; for example, slot 10 is bit 2 of byte 1. A set bit
// means free.
inline bool BitFree(const char* bitfield, uint32_t loc) {
    return (((const unsigned char*)bitfield)[loc >> 3] >> (loc & 7)) & 1;
}

// Changes only the one bit; the other seven slots that share the byte keep their values.
inline void PutBit(char* bitfield, uint32_t loc, bool value) {
    unsigned char* b = (unsigned char*)bitfield + (loc >> 3);
    unsigned char m = (unsigned char)(1u << (loc & 7));
    if (value)
        *b |= m;
    else
        *b &= (unsigned char)~m;
}

// First slot at or after pos whose bit equals wantFree, searching whole words
// only; returns totalBits when there is none.
uint32_t FindFrom(const char* bitfield, uint32_t words, uint32_t pos, bool wantFree) {
    // Searching for occupied slots inverts each word, so in both modes the slots wanted become set
    // bits and one loop serves both.
    uint32_t totalBits = words * 32;
    if (pos >= totalBits) return totalBits;
    uint32_t wi = pos / 32;
    uint32_t w = Word(bitfield, wi);
    if (!wantFree) w = ~w;
    // Masks off the slots before pos within the first word. For example, pos 37 reads word 1 and
    // clears its bits 0..4 (slots 32..36).
    w &= ~0u << (pos % 32);
    // Every later word is taken whole; only the first one needed the mask.
    while (w == 0) {
        if (++wi >= words) return totalBits;
        w = Word(bitfield, wi);
        if (!wantFree) w = ~w;
    }
    // w is nonzero here, so ctz is defined; the lowest set bit is the first matching slot in that
    // word.
    return wi * 32 + (uint32_t)__builtin_ctz(w);
}

}  // namespace

uint32_t Calc32BitFieldSize(uint32_t bitsize) {
    // Rounds up to whole 32-bit words, computing in 64 bits so a bitsize near 2^32 cannot wrap.
    // Example: 350 gives (381/32)=11 words, which is 44 bytes.
    return (uint32_t)(((uint64_t)bitsize + 31) / 32 * 4);
}

bool Reset32BitField(char* bitfield, uint32_t bytesize) {
    // 0xFF marks every slot free, including padding slots past the requested bit count: 350 bits
    // in 44 bytes leave slots 350 and 351 free, and searches can return them.
    if (bitfield && bytesize) memset(bitfield, 0xFF, bytesize);
    return true;
}

bool SetBit(uint32_t loc, bool value, char* bitfield, uint32_t bytesize) {
    // The bound is computed in 64 bits so 8*bytesize cannot overflow. value true frees the slot
    // and false occupies it.
    if (!bitfield || (uint64_t)loc >= 8ULL * bytesize) return false;
    PutBit(bitfield, loc, value);
    return true;
}

bool SetBitN(uint32_t loc, uint32_t num, bool value, char* bitfield, uint32_t bytesize) {
    // loc+num is checked in 64 bits so it cannot wrap; num 0 passes and changes nothing.
    if (!bitfield || (uint64_t)loc + num > 8ULL * bytesize) return false;
    uint32_t end = loc + num;
    while (loc < end && (loc & 7)) PutBit(bitfield, loc++, value);
    // Slots are written one by one up to a byte boundary, then whole bytes with memset, then the
    // tail. Example: 100..149 does 100..103 singly, 104..143 as 5 bytes, then 144..149 singly.
    if (end - loc >= 8) {
        uint32_t bytes = (end - loc) / 8;
        memset(bitfield + loc / 8, value ? 0xFF : 0x00, bytes);
        loc += bytes * 8;
    }
    while (loc < end) PutBit(bitfield, loc++, value);
    return true;
}

bool GetBit(uint32_t loc, const char* bitfield, uint32_t bytesize, bool& val) {
    if (!bitfield || (uint64_t)loc >= 8ULL * bytesize) return false;
    // val is true when the slot is free.
    val = BitFree(bitfield, loc);
    return true;
}

bool GetFirstFreeBitLoc(const char* bitfield, uint32_t bytesize, uint32_t& loc) {
    if (!bitfield) return false;
    // Only whole words are searched: trailing bytes beyond a multiple of 4 are ignored, and
    // bytesize below 4 always returns false.
    uint32_t words = bytesize / 4;
    uint32_t found = FindFrom(bitfield, words, 0, true);
    if (found >= words * 32) return false;
    loc = found;
    return true;
}

bool GetFirstFreeBitLocN(const char* bitfield, uint32_t bytesize, uint32_t num, uint32_t& loc) {
    if (!bitfield || num == 0) return false;
    uint32_t words = bytesize / 4;
    uint32_t totalBits = words * 32;
    uint32_t pos = 0;
    // Walks free runs: start is the next free slot and stop the next occupied one, so the run
    // length is stop-start. Runs may cross word boundaries. Example with 0, 10 and 100..149
    // occupied and num 10: run 1..9 (9 slots) is too short, so the walk resumes at 11; run 11..99
    // has 89 slots, so 11 is returned.
    while (pos < totalBits) {
        uint32_t start = FindFrom(bitfield, words, pos, true);
        if (start >= totalBits) return false;
        // The free run from start ends at the next occupied slot.
        uint32_t stop = FindFrom(bitfield, words, start, false);
        if (stop - start >= num) {
            loc = start;
            return true;
        }
        // A run that reached the end (stop == totalBits), including padding slots, was still too
        // short, so no later run can exist.
        if (stop >= totalBits) return false;
        pos = stop + 1;
    }
    return false;
}

bool GetLastOccupiedBitLoc(const char* bitfield, uint32_t bytesize, uint32_t& loc) {
    // loc is zeroed first, so it reads 0 whenever false is returned.
    loc = 0;
    if (!bitfield) return false;
    // Counts down from the last word to word 0; the post-decrement test avoids unsigned wrap.
    for (uint32_t wi = bytesize / 4; wi-- > 0;) {
        uint32_t w = ~Word(bitfield, wi);
        if (w != 0) {
            // Inverted, occupied slots are set bits, and the highest one gives the last occupied
            // slot. Example: slot 249 is bit 25 of word 7, clz is 6, and 7*32+31-6 = 249.
            loc = wi * 32 + 31 - (uint32_t)__builtin_clz(w);
            return true;
        }
    }
    return false;
}

// Draws one character per slot: '_' for free, '0' for occupied, '*' for any slot at or past size.
// A space follows each byte, giving 9 characters per byte.
std::string GetBitFieldAsString(const char* bitfield, uint32_t bytesize, uint32_t size) {
    std::string out;
    if (!bitfield) return out;
    out.reserve((size_t)bytesize * 9);
    for (uint32_t b = 0; b < bytesize; b++) {
        for (uint32_t i = 0; i < 8; i++) {
            uint32_t slot = b * 8 + i;
            if ((uint64_t)slot + 1 > size)
                out += '*';
            else
                out += BitFree(bitfield, slot) ? '_' : '0';
        }
        out += ' ';
    }
    return out;
}

std::string PrintBitFieldString(const char* bitfield, uint32_t bytesize, uint32_t size,
                                const char* title) {
    std::string pic = GetBitFieldAsString(bitfield, bytesize, size);
    if (pic.empty()) return pic;
    char head[512];
    std::string out;
    // Long pictures go out 36 characters per line, which is four byte groups, one 32-bit word per
    // line. For example, 44 bytes give 396 characters on 11 lines.
    if (pic.size() > 72) {
        if (title) {
            snprintf(head, sizeof(head), "%s [%u]:\n", title, size);
            out += head;
        }
        for (size_t i = 0; i < pic.size(); i += 36) {
            out += pic.substr(i, 36);
            out += '\n';
        }
        return out;
    }
    if (title) {
        snprintf(head, sizeof(head), "%s [%u]: ", title, size);
        out += head;
    }
    out += pic;
    out += '\n';
    return out;
}

uint64_t ntoh64(const uint64_t* input) {
    // Swaps all eight bytes whatever the host byte order; a null pointer gives 0. Because the swap
    // is its own inverse, hton64 reuses it.
    return input ? __builtin_bswap64(*input) : 0;
}

uint64_t hton64(const uint64_t* input) { return ntoh64(input); }

// ---- "utils" self-test ----

namespace {

// Each check logs its failure and clears ok instead of returning, so every later check still runs;
// what labels the messages.
struct BitCheck {
    const char* what;
    char* field;
    uint32_t bytes;
    bool ok = true;

    void picture() {
        // Draws 350 slots, so the two padding slots of the 44-byte field show as '*'.
        std::string p = PrintBitFieldString(field, bytes, 350, "bitfield");
        unittest::detail("%s", p.c_str());
    }
    void firstFree(uint32_t expected) {
        uint32_t loc = 0;
        if (!GetFirstFreeBitLoc(field, bytes, loc) || loc != expected) {
            unittest::fail("GetFirstFreeBitLoc %s failed: %u, expected: %u", what, loc, expected);
            ok = false;
        }
    }
    void run(uint32_t num, uint32_t expected) {
        uint32_t loc = 0;
        if (!GetFirstFreeBitLocN(field, bytes, num, loc) || loc != expected) {
            unittest::fail("GetFirstFreeBitLocN %u failed: %u, expected: %u", num, loc, expected);
            ok = false;
        }
    }
    void noRun(uint32_t num) {
        uint32_t loc = 0;
        if (GetFirstFreeBitLocN(field, bytes, num, loc)) {
            unittest::fail("GetFirstFreeBitLocN %u failed: %u, expected: none", num, loc);
            ok = false;
        }
    }
    void last(uint32_t expected) {
        uint32_t loc = 0;
        if (!GetLastOccupiedBitLoc(field, bytes, loc) || loc != expected) {
            unittest::fail("GetLastOccupiedBitLoc %s failed: %u, expected: %u", what, loc,
                           expected);
            ok = false;
        }
    }
};

}  // namespace

bool UnitTest_Utils() {
    unittest::progress(5, "allocate bitfield");
    uint32_t bytes = Calc32BitFieldSize(350);
    if (bytes != 44) {
        unittest::fail("Calc32BitFieldSize failed: %u, expected: 44", bytes);
        return false;
    }
    std::vector<char> buf(bytes);
    Reset32BitField(buf.data(), bytes);
    BitCheck c{"empty", buf.data(), bytes};
    c.picture();

    unittest::progress(15, "empty bitfield queries");
    uint32_t loc = 0;
    if (GetLastOccupiedBitLoc(buf.data(), bytes, loc)) {
        unittest::fail("GetLastOccupiedBitLoc empty failed: %u, expected: none", loc);
        c.ok = false;
    }
    c.firstFree(0);
    c.run(10, 0);

    unittest::progress(30, "single SetBit");
    c.what = "slot 10";
    if (!SetBit(10, false, buf.data(), bytes)) {
        unittest::fail("SetBit 10 failed");
        return false;
    }
    c.picture();
    c.firstFree(0);
    c.run(10, 0);
    // Slot 10 is occupied, so run 0..9 holds only 10 slots and the first 11-slot run starts at 11.
    c.run(11, 11);
    c.last(10);

    unittest::progress(50, "SetBitN occupied ranges");
    c.what = "0,10,100-149";
    SetBit(0, false, buf.data(), bytes);
    if (!SetBitN(100, 50, false, buf.data(), bytes)) {
        unittest::fail("SetBitN 100-149 failed");
        return false;
    }
    c.picture();
    c.firstFree(1);
    c.run(10, 11);
    c.run(11, 11);
    // Runs 1..9 and 11..99 are too short for 100; slots 150..351 (202 slots) fit.
    c.run(100, 150);
    c.last(149);

    unittest::progress(70, "free-loc searches");
    c.what = "200-249";
    SetBitN(200, 50, false, buf.data(), bytes);
    c.picture();
    c.firstFree(1);
    c.run(10, 11);
    c.run(11, 11);
    // Run 150..199 now has only 50 slots; 250..351 holds 102, which is also why a 200-slot run
    // below is not found.
    c.run(100, 250);
    c.noRun(200);
    c.last(249);

    unittest::progress(85, "clear range and re-search");
    c.what = "210-239 freed";
    SetBitN(210, 30, true, buf.data(), bytes);
    c.picture();
    c.firstFree(1);
    c.run(10, 11);
    c.run(11, 11);
    // Freeing 210..239 leaves slots 240..249 occupied, so the last occupied slot stays 249; run
    // 11..99 (89 slots) still fits 52.
    c.run(52, 11);
    c.run(100, 250);
    c.last(249);

    c.what = "50-79";
    SetBitN(50, 30, false, buf.data(), bytes);
    c.picture();
    c.firstFree(1);
    c.run(10, 11);
    c.run(11, 11);
    // Free runs now are 11..49 (39), 80..99 (20), 150..199 (50) and 210..239 (30), all below 52,
    // so 250 is found.
    c.run(52, 250);
    c.run(100, 250);
    c.noRun(200);
    c.last(249);

    unittest::progress(100, "done");
    return c.ok;
}

}  // namespace utils
}  // namespace tevaku
