// Bit-field slot allocator: searches checked against a slot-by-slot model.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <zulta/Utils.h>

using namespace tevaku::utils;

namespace {

struct Field {
    std::vector<char> bytes;
    explicit Field(uint32_t slots) : bytes(Calc32BitFieldSize(slots)) {
        Reset32BitField(bytes.data(), size());
    }
    uint32_t size() const { return (uint32_t)bytes.size(); }
    char* data() { return bytes.data(); }
    bool free(uint32_t loc) {
        bool v = false;
        GetBit(loc, data(), size(), v);
        return v;
    }
};

// Slot-by-slot reference for the run search.
bool NaiveRun(Field& f, uint32_t num, uint32_t& loc) {
    uint32_t run = 0;
    for (uint32_t i = 0; i < f.size() * 8; i++) {
        run = f.free(i) ? run + 1 : 0;
        if (run == num) {
            loc = i + 1 - num;
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(BitField, SizesAndBounds) {
    EXPECT_EQ(Calc32BitFieldSize(0), 0u);
    EXPECT_EQ(Calc32BitFieldSize(1), 4u);
    EXPECT_EQ(Calc32BitFieldSize(32), 4u);
    EXPECT_EQ(Calc32BitFieldSize(33), 8u);
    EXPECT_EQ(Calc32BitFieldSize(350), 44u);
    Field f(64);
    bool v;
    EXPECT_FALSE(SetBit(64, false, f.data(), f.size()));
    EXPECT_FALSE(GetBit(64, f.data(), f.size(), v));
    EXPECT_FALSE(SetBitN(60, 5, false, f.data(), f.size()));
    EXPECT_TRUE(f.free(60));  // refused run changed nothing
    EXPECT_TRUE(SetBitN(60, 4, false, f.data(), f.size()));
    EXPECT_FALSE(f.free(63));
    uint32_t loc = 77;
    EXPECT_TRUE(GetLastOccupiedBitLoc(f.data(), f.size(), loc));
    EXPECT_EQ(loc, 63u);
}

TEST(BitField, RunSearchEdges) {
    uint32_t loc = 0;
    {
        Field f(128);  // one occupied slot inside otherwise free words
        SetBit(40, false, f.data(), f.size());
        EXPECT_TRUE(GetFirstFreeBitLocN(f.data(), f.size(), 60, loc));
        EXPECT_EQ(loc, 41u);
        EXPECT_TRUE(GetFirstFreeBitLocN(f.data(), f.size(), 40, loc));
        EXPECT_EQ(loc, 0u);
        EXPECT_FALSE(GetFirstFreeBitLocN(f.data(), f.size(), 88, loc));
    }
    {
        Field f(32);
        SetBit(1, false, f.data(), f.size());
        EXPECT_TRUE(GetFirstFreeBitLocN(f.data(), f.size(), 1, loc));
        EXPECT_EQ(loc, 0u);
    }
    {
        Field f(96);  // only the very last bit is free
        SetBitN(0, 95, false, f.data(), f.size());
        EXPECT_TRUE(GetFirstFreeBitLocN(f.data(), f.size(), 1, loc));
        EXPECT_EQ(loc, 95u);
        EXPECT_TRUE(GetFirstFreeBitLoc(f.data(), f.size(), loc));
        EXPECT_EQ(loc, 95u);
        SetBit(95, false, f.data(), f.size());
        loc = 7;
        EXPECT_FALSE(GetFirstFreeBitLoc(f.data(), f.size(), loc));
        EXPECT_EQ(loc, 7u);
    }
    {
        Field f(64);
        loc = 9;
        EXPECT_FALSE(GetLastOccupiedBitLoc(f.data(), f.size(), loc));
        EXPECT_EQ(loc, 0u);
    }
}

TEST(BitField, SearchesAgreeWithSlotBySlotModel) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; round++) {
        uint32_t slots = 32 * (1 + rng() % 12);
        Field f(slots);
        // Random runs of occupied slots, some of them freed again.
        for (int k = 0; k < 6; k++) {
            uint32_t a = rng() % slots, n = 1 + rng() % 70;
            if (a + n > slots) n = slots - a;
            ASSERT_TRUE(SetBitN(a, n, (rng() % 3) == 0, f.data(), f.size()));
        }
        for (uint32_t num : {1u, 2u, 7u, 8u, 16u, 31u, 32u, 33u, 64u, 100u}) {
            uint32_t want = 0, got = 0;
            bool w = NaiveRun(f, num, want);
            bool g = GetFirstFreeBitLocN(f.data(), f.size(), num, got);
            ASSERT_EQ(g, w) << "round " << round << " num " << num;
            if (w) {
                ASSERT_EQ(got, want) << "round " << round << " num " << num;
            }
        }
        uint32_t last = 0, naiveLast = 0;
        bool any = false;
        for (uint32_t i = 0; i < slots; i++)
            if (!f.free(i)) {
                naiveLast = i;
                any = true;
            }
        ASSERT_EQ(GetLastOccupiedBitLoc(f.data(), f.size(), last), any);
        if (any) {
            ASSERT_EQ(last, naiveLast);
        }
    }
}

TEST(BitField, Pictures) {
    char b = 0x05;
    EXPECT_EQ(GetBitFieldAsString(&b, 1, 8), "_0_00000 ");
    EXPECT_EQ(GetBitFieldAsString(&b, 1, 3), "_0_***** ");
    EXPECT_EQ(PrintBitFieldString(&b, 1, 3, "t"), "t [3]: _0_***** \n");
    EXPECT_EQ(PrintBitFieldString(&b, 1, 3, nullptr), "_0_***** \n");
    EXPECT_EQ(PrintBitFieldString(&b, 0, 3, "t"), "");

    Field f(96);  // 12 bytes: 108 characters, printed in lines of 32 slots
    std::string s = PrintBitFieldString(f.data(), f.size(), 96, "big");
    EXPECT_EQ(s.rfind("big [96]:\n", 0), 0u);
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 4);
    EXPECT_EQ(s.substr(10, 37), "________ ________ ________ ________ \n");
}

TEST(BitField, ByteOrder64) {
    uint64_t v = 0x0102030405060708ULL;
    uint64_t n = ntoh64(&v);
    const unsigned char* p = (const unsigned char*)&n;
    EXPECT_EQ(p[0], 0x01);
    EXPECT_EQ(p[7], 0x08);
    EXPECT_EQ(hton64(&n), v);
}
