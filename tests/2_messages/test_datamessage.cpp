// Tests of the data message buffer: layout, entry store, construction from
// raw and older bytes, drafts, typed entries, arrays and maps, and refusal
// of damaged buffers.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zulta/DataMessage.h>
#include <zulta/MyrTime.h>

using namespace tevaku;

namespace {

// Copies four bytes into a word in host order. Going through memcpy lets the tests read at
// unaligned offsets such as block + 10 without an aligned access.
uint32_t Rd32(const char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Mirrors Rd32 for writes, so headers and blocks can be patched at any byte offset.
void Wr32(char* p, uint32_t v) { memcpy(p, &v, 4); }

// Copies exactly getSize() bytes, header included. Two results compare equal only when every
// header and block byte matches, which the round-trip and refusal checks depend on.
std::vector<char> Bytes(const DataMessage& m) {
    const char* p = m.getRawData();
    return std::vector<char>(p, p + m.getSize());
}

// Walks a buffer the way any reader from another process would and checks
// the invariants: the walk ends exactly at size, the size word matches each
// block and the live blocks add up to userSize and userCount.
void ExpectSound(const DataMessage& m) {
    const char* buf = m.getRawData();
    ASSERT_NE(buf, nullptr);
    // User blocks start right after the 200-byte header, so the walk begins at offset 200, not at
    // 0.
    uint32_t size = m.getSize(), off = 200, liveSize = 0, liveCount = 0;
    while (off < size) {
        uint32_t bs = Rd32(buf + off);
        // 17 is the smallest possible block: size word, block cid, the key's NUL, the value size
        // word and the value cid, with an empty key and no value bytes.
        ASSERT_GE(bs, 17u);
        ASSERT_LE(off + bs, size);
        // Only blocks tagged CONSTCHARID are counted as live. A block with any other cid, such as
        // a freed one, is stepped over by its size but adds nothing to the totals.
        if (Rd32(buf + off + 4) == CONSTCHARID) {
            uint32_t L = (uint32_t)strlen(buf + off + 8);
            // The value size word holds the value length plus 8, so it equals bs minus the key,
            // its NUL and the 8 leading bytes. For example, a 26-byte block with key "a" gives 26
            // - 1 - 9 = 16.
            EXPECT_EQ(Rd32(buf + off + 9 + L), bs - L - 9);
            liveSize += bs;
            liveCount++;
        }
        off += bs;
    }
    // Landing exactly on size proves that the last block ends where the buffer does, with no slack
    // and no overrun.
    EXPECT_EQ(off, size);
    EXPECT_EQ(liveSize, m.getUserSize());
    EXPECT_EQ(liveCount, m.getUserCount());
    // The library's own validator must accept every buffer that this independent walk accepts.
    EXPECT_TRUE(DataMessage::ValidateRawData(buf, size));
}

// Appends one entry block by hand.
void AppendBlock(std::vector<char>& b, const char* key, uint32_t valueCid, const void* value,
                 uint32_t len, uint32_t blockCid = CONSTCHARID) {
    uint32_t L = (uint32_t)strlen(key);
    // Block size is key length + 17 + value length. For example, key "i" with an 8-byte integer
    // makes 1 + 17 + 8 = 26.
    uint32_t n = L + 17 + len;
    size_t at = b.size();
    b.resize(at + n);
    Wr32(&b[at], n);
    Wr32(&b[at + 4], blockCid);
    memcpy(&b[at + 8], key, L + 1);
    // The value size word counts itself and the value cid, hence len + 8.
    Wr32(&b[at + 9 + L], len + 8);
    Wr32(&b[at + 13 + L], valueCid);
    // A zero-length value is allowed, and then value is never read.
    if (len) memcpy(&b[at + 17 + L], value, len);
}

// A buffer of exactly `b.size()` bytes from malloc, so that the address
// sanitizer sees any read past it.
char* Exact(const std::vector<char>& b) {
    // The caller owns the result. It is either freed with free() or handed to a message built with
    // false, which takes it over.
    char* p = static_cast<char*>(malloc(b.size()));
    memcpy(p, b.data(), b.size());
    return p;
}

}  // namespace

TEST(DataMessageLayout, NewMessageAndFirstBlock) {
    // A fresh message is just the 200-byte header with no entries, and its created time is already
    // stamped.
    DataMessage m(CTRL_TEST, 7);
    EXPECT_TRUE(m.isValid());
    EXPECT_EQ(m.getSize(), 200u);
    EXPECT_EQ(m.getUserSize(), 0u);
    EXPECT_EQ(m.getUserCount(), 0u);
    // Version 10 is what the constructor writes. Later tests show that byte 8 of the header
    // carries it.
    EXPECT_EQ(m.data->cver, 10);
    EXPECT_EQ(m.getFrom(), 7u);
    EXPECT_NE(m.getCreatedTime(), 0u);

    ASSERT_TRUE(m.setInt("a", 0x1122334455667788LL));
    // 200 + 26, where 26 = 1-byte key + 17 + 8-byte integer.
    EXPECT_EQ(m.getSize(), 226u);
    EXPECT_EQ(m.getUserSize(), 26u);
    EXPECT_EQ(m.getUserCount(), 1u);
    const char* b = m.getRawData() + 200;
    EXPECT_EQ(Rd32(b), 26u);
    EXPECT_EQ(Rd32(b + 4), CONSTCHARID);
    EXPECT_STREQ(b + 8, "a");
    // The value size word sits at 9 + key length = 10 and holds 8 value bytes + 8.
    EXPECT_EQ(Rd32(b + 10), 16u);
    EXPECT_EQ(Rd32(b + 14), INTID);
    int64_t v;
    // The value starts at 17 + key length = 18.
    memcpy(&v, b + 18, 8);
    EXPECT_EQ(v, 0x1122334455667788LL);
    // Fields land at their byte offsets.
    m.setTag(0xA1B2C3D4);
    m.setSerial(42);
    m.addTimeUsage(1, 2, 3, 4, 5);
    const char* h = m.getRawData();
    // These checks pin the header layout that a reader in another process depends on: tag at 108,
    // serial at 128, and the first, fourth and fifth time-usage arguments at 176, 184 and 192.
    EXPECT_EQ(Rd32(h + 108), 0xA1B2C3D4u);
    EXPECT_EQ(Rd32(h + 128), 42u);
    EXPECT_EQ(Rd32(h + 176), 1u);
    EXPECT_EQ(Rd32(h + 184), 4u);
    EXPECT_EQ(Rd32(h + 192), 5u);
}

TEST(DataMessageStore, OverwriteGrowthAndReuse) {
    DataMessage m;
    m.setInt("a", 1);
    // Keys are matched without regard to case, so "A" rewrites the entry created as "a".
    m.setInt("A", 2);  // same entry, spelling of the first write kept
    EXPECT_EQ(m.getUserCount(), 1u);
    EXPECT_EQ(m.getInt("a"), 2);
    // Offset 208 = 200 + 8 is where the first block's key begins, and it still spells "a".
    EXPECT_STREQ(m.getRawData() + 208, "a");

    DataMessage s;
    s.setString("k", "abcde");
    uint32_t size = s.getSize();
    // "xy" needs 3 bytes against the 6 already reserved, so the block is reused and the size does
    // not move.
    s.setString("k", "xy");  // fits: in place
    EXPECT_EQ(s.getSize(), size);
    EXPECT_STREQ(s.getString("k"), "xy");

    DataMessage g;
    g.setString("k", "xy");
    g.setString("k", "abcde");  // 21-byte block freed, 24-byte block appended
    // 200 + 21 + 24. The freed 21-byte block stays in the buffer but drops out of userSize and
    // userCount.
    EXPECT_EQ(g.getSize(), 245u);
    EXPECT_EQ(g.getUserSize(), 24u);
    EXPECT_EQ(g.getUserCount(), 1u);
    ExpectSound(g);

    // A removed block is reused by a block of exactly its size.
    ASSERT_TRUE(g.deleteEntry("k"));
    EXPECT_FALSE(g.hasKey("k"));
    // "12345" with its NUL needs 1 + 17 + 6 = 24, exactly the freed block, so nothing is appended.
    g.setString("k", "12345");
    EXPECT_EQ(g.getSize(), 245u);
    EXPECT_STREQ(g.getString("k"), "12345");
    ExpectSound(g);

    // Deleting a key that is absent still reports success and changes no byte.
    EXPECT_TRUE(g.deleteEntry("missing"));
    EXPECT_EQ(g.getSize(), 245u);

    // Integer replaced by a short string in place, by a long one elsewhere.
    DataMessage r;
    r.setInt("n", 5);
    // Seven characters plus NUL are 8 bytes, the same as the integer value, so the 26-byte block
    // is rewritten in place with a new value cid.
    r.setString("n", "1234567");
    EXPECT_EQ(r.getSize(), 226u);
    EXPECT_EQ(r.getContentType("n"), CONSTCHARID);
    r.setString("n", "12345678");
    // Nine bytes need a 27-byte block, one more than the 26 in place, so a new block is appended
    // and the old one is freed.
    EXPECT_EQ(r.getSize(), 226u + 27u);
    EXPECT_STREQ(r.getString("n"), "12345678");
    ExpectSound(r);
}

TEST(DataMessageStore, LookupCacheFollowsWrites) {
    DataMessage m;
    // The miss for "x" is cached. Both this lookup and the one for "X" must be forgotten by the
    // write that follows.
    EXPECT_FALSE(m.hasKey("x"));  // remembered miss
    EXPECT_FALSE(m.hasKey("X"));
    m.setInt("x", 3);
    EXPECT_TRUE(m.hasKey("x"));
    m.deleteEntry("x");
    // Deleting must also drop the cached hit, otherwise hasKey would still point at the freed
    // block.
    EXPECT_FALSE(m.hasKey("x"));
    m.setInt("x", 4);
    // The case-insensitive lookup finds the entry rewritten after the delete.
    EXPECT_EQ(m.getInt("X"), 4);
}

TEST(DataMessageStore, ValueFromSameMessage) {
    DataMessage m;
    std::string big(300, 'q');
    m.setString("a", big.c_str());
    // The value points into the buffer that the write grows and moves.
    ASSERT_TRUE(m.setString("b", m.getString("a")));
    // Equality with the original 300 characters shows the value was taken before the growing write
    // moved the buffer.
    EXPECT_EQ(std::string(m.getString("b")), big);
    uint32_t n = 0;
    m.setData("d", "0123456789", 10);
    const char* inside = m.getData("d", n);
    ASSERT_EQ(n, 10u);
    ASSERT_TRUE(m.setData("e", inside, n));
    EXPECT_EQ(std::string(m.getData("e", n), n), "0123456789");
    // The key may point into the buffer as well.
    DataMessageEntryView e;
    uint32_t off = 0;
    // Starting at offset 0, nextEntry yields the first block, which is "a", and e.key points into
    // the buffer itself.
    ASSERT_TRUE(m.nextEntry(off, e));
    ASSERT_TRUE(m.setInt(e.key, 9));
    // Writing through that key replaced the existing "a" entry with an integer rather than adding
    // a second entry.
    EXPECT_EQ(m.getContentType("a"), INTID);
    ExpectSound(m);
}

TEST(DataMessageHeader, RulesOfTheirOwn) {
    // Arguments give from 1, to 2, tag 3, created time 1000000 and priority 4. The 0 before the
    // priority leaves the EOL at 0.
    DataMessage m(CTRL_TEST, 1, 2, 3, 1000000, 0, 4);
    EXPECT_EQ(m.getCreatedTime(), 1000000u);
    EXPECT_EQ(m.getTo(), 2u);
    EXPECT_EQ(m.getTag(), 3u);
    EXPECT_EQ(m.getPriority(), 4u);
    EXPECT_EQ(m.getEOL(), 0u);
    // An EOL equal to the created time is refused, as is one before it, and the TTL stays 0.
    EXPECT_FALSE(m.setEOL(1000000));
    EXPECT_FALSE(m.setEOL(5));
    EXPECT_EQ(m.getTTL(), 0u);
    EXPECT_TRUE(m.setEOL(1000500));
    // TTL = 1000500 - 1000000 = 500.
    EXPECT_EQ(m.getTTL(), 500u);
    EXPECT_EQ(m.getEOL(), 1000500u);

    m.setFrom(11);
    // A zero argument leaves its field as it was, so only the tag changes while from and TTL
    // survive.
    ASSERT_TRUE(m.setMultiple(0, 0, 5, 0, 0, 0));
    EXPECT_EQ(m.getTag(), 5u);
    EXPECT_EQ(m.getFrom(), 11u);
    EXPECT_EQ(m.getTTL(), 500u);

    // Chain totals add in 32 bits.
    m.addTimeUsage(10, 20, 0xFFFFFFFF, 5, 3);
    // 0xFFFFFFFF + 10 wraps to 9 in 32 bits.
    EXPECT_EQ(m.getChainCPUTime(), 9u);
    // 20 + 5 = 25.
    EXPECT_EQ(m.getChainWallTime(), 25u);

    // A buffer that is not a message: getters 0, setters false.
    std::vector<char> junk(200, 0);
    // swapMessageData installs the given buffer without checks and returns the previous one, which
    // the test keeps to restore later.
    const char* mine = m.swapMessageData(junk.data());
    EXPECT_FALSE(m.isValid());
    EXPECT_EQ(m.getTag(), 0u);
    EXPECT_FALSE(m.setTag(1));
    EXPECT_TRUE(m.getType() == NOTYPE);
    EXPECT_FALSE(m.deleteEntry("x"));
    EXPECT_FALSE(m.hasKey("x"));
    EXPECT_EQ(m.getKeyType("x"), DataMessage::NONE);
    EXPECT_TRUE(m.getIntArray("x").empty());
    // Swapping back returns the junk pointer. The restored tag 5 shows the original buffer was
    // untouched while swapped out.
    EXPECT_EQ(m.swapMessageData(mine), junk.data());
    EXPECT_EQ(m.getTag(), 5u);
}

TEST(DataMessageTyped, WritersAndReaders) {
    DataMessage m;
    ASSERT_TRUE(m.setTime("t", 1234567890));
    ASSERT_TRUE(m.setString("s", "abc"));
    ASSERT_TRUE(m.setInt("i", -42));
    ASSERT_TRUE(m.setDouble("d", 1.23456789));
    ASSERT_TRUE(m.setFloat("f", 2.5));
    ASSERT_TRUE(m.setData("b", "xyz", 3));
    // A null key or null value is refused. The count of 6 below shows refused calls add no entry.
    EXPECT_FALSE(m.setString(nullptr, "v"));
    EXPECT_FALSE(m.setString("k", nullptr));
    EXPECT_FALSE(m.setInt(nullptr, 1));
    EXPECT_EQ(m.getUserCount(), 6u);

    struct Row { const char* key; uint32_t cid; uint32_t contentSize; };
    // Content size is the value size word, so value bytes + 8. "abc" with NUL gives 12, a float is
    // stored as a double (16), three binary bytes give 11, and a missing key gives 0 with cid 0.
    const Row rows[] = {{"t", TIMEID, 16},  {"s", CONSTCHARID, 12}, {"i", INTID, 16},
                        {"d", DOUBLEID, 16}, {"f", DOUBLEID, 16},    {"b", CHARDATAID, 11},
                        {"none", 0, 0}};
    for (const Row& r : rows) {
        EXPECT_EQ(m.getContentType(r.key), r.cid) << r.key;
        EXPECT_EQ(m.getContentSize(r.key), r.contentSize) << r.key;
    }

    uint32_t size = 99;
    bool ok = true;
    // The returned size is the string length without the NUL, so 3.
    EXPECT_STREQ(m.getString("s", size), "abc");
    EXPECT_EQ(size, 3u);
    // A typed reader on the wrong type returns null, zeroes size and clears ok.
    EXPECT_EQ(m.getString("i", size, ok), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(m.getTime("t"), 1234567890u);
    EXPECT_EQ(m.getTime("s", ok), 0u);
    EXPECT_FALSE(ok);
    int64_t iv = 7;
    EXPECT_TRUE(m.getInt("i", iv));
    EXPECT_EQ(iv, -42);
    // A failed integer read also resets the output to 0 rather than leaving the 7.
    EXPECT_FALSE(m.getInt("d", iv));
    EXPECT_EQ(iv, 0);
    double dv;
    // getFloat reads an entry stored with DOUBLEID.
    EXPECT_TRUE(m.getFloat("d", dv));
    EXPECT_DOUBLE_EQ(dv, 1.23456789);
    EXPECT_DOUBLE_EQ(m.getDouble("f"), 2.5);
    size = 99;
    // A missing key leaves size as the caller set it (99 here), unlike a wrong type, which zeroes
    // it.
    EXPECT_EQ(m.getData("missing", size), nullptr);
    EXPECT_EQ(size, 99u);
    const char* p = m.getData("b", size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, size), "xyz");
    // The copy is allocated with new[], so the caller releases it with delete[].
    char* c = m.getDataCopy("b", size);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c, size), "xyz");
    delete[] c;

    EXPECT_TRUE(m.hasString("s") && m.hasTime("t") && m.hasInteger("i") && m.hasFloat("d") &&
                m.hasData("b"));
    EXPECT_FALSE(m.hasString("i"));
    EXPECT_EQ(m.getKeyType("s"), DataMessage::SINGLE);

    // A shorter binary value is stored at its exact length.
    ASSERT_TRUE(m.setData("b", "q", 1));
    EXPECT_NE(m.getData("b", size), nullptr);
    EXPECT_EQ(size, 1u);
    ExpectSound(m);
}

TEST(DataMessageTyped, Conversions) {
    DataMessage m;
    m.setInt("i", 2);
    m.setInt("neg", -9);
    m.setDouble("d", 1.23456789);
    m.setDouble("half", 0.5);
    m.setDouble("mhalf", -1.5);
    m.setString("T", "TRUE");
    m.setString("two", "2");
    m.setString("num", "  -17xyz");
    m.setData("bin", "abc", 3);
    m.setTime("tm", 5000000);

    struct Row { const char* key; bool b; const char* text; int64_t i; double f; };
    // Booleans of numbers follow their truncated integer: 0.5 gives 0 (false) and -1.5 gives -1
    // (true). Strings are true only for "TRUE", so "2" is false although it converts to the
    // integer 2.
    const Row rows[] = {
        {"i", true, "2", 2, 2.0},
        {"neg", true, "-9", -9, -9.0},
        {"d", true, "1.234568", 1, 1.234568},
        {"half", false, "0.500000", 0, 0.5},
        {"mhalf", true, "-1.500000", -1, -1.5},
        {"T", true, "TRUE", 0, 0.0},
        {"two", false, "2", 2, 2.0},
        {"num", false, "  -17xyz", -17, -17.0},
        {"bin", true, "BinaryData [11b]", 0, 0.0},
        {"missing", false, "", 0, 0.0},
    };
    // Doubles print with six decimals ("1.234568"). Integer parsing skips leading blanks and stops
    // at the first non-digit, so "  -17xyz" gives -17 and "TRUE" gives 0. Binary prints its
    // content size (3 + 8 = 11) and converts to 0.
    for (const Row& r : rows) {
        EXPECT_EQ(m.getAsBool(r.key), r.b) << r.key;
        EXPECT_EQ(m.getAsString(r.key), r.text) << r.key;
        EXPECT_EQ(m.getAsInt(r.key), r.i) << r.key;
        EXPECT_DOUBLE_EQ(m.getAsFloat(r.key), r.f) << r.key;
    }
    // The typed string reader never converts, so an integer entry gives null.
    EXPECT_EQ(m.getString("i"), nullptr);
    // The stored double keeps its full precision even though its text form was rounded.
    EXPECT_DOUBLE_EQ(m.getDouble("d"), 1.23456789);
    // A time entry prints as a time text and converts numerically.
    EXPECT_EQ(m.getAsString("tm"), PrintTimeString(5000000, true, true, true));
    EXPECT_EQ(m.getAsInt("tm"), 5000000);
    EXPECT_EQ(m.getAsTime("tm"), 5000000u);
    EXPECT_TRUE(m.getAsBool("tm"));
}

TEST(DataMessageTyped, HeaderPseudoKeys) {
    DataMessage m(CTRL_TEST, 3, 4, 5, 7000000, 0, 6);
    m.setSerial(99);
    // With no entry of that name, header fields answer by name, matched without case ("SERIAL").
    // "size" is 200 for a header alone, and the type prints as "1.10001".
    EXPECT_EQ(m.getAsString("time"), "7000000");
    EXPECT_EQ(m.getAsString("SERIAL"), "99");
    EXPECT_EQ(m.getAsString("from"), "3");
    EXPECT_EQ(m.getAsString("size"), "200");
    EXPECT_EQ(m.getAsString("type"), "1.10001");
    EXPECT_EQ(m.getAsString("eol"), "0");
    // With no EOL set, the text forms are empty. An unknown name also gives the empty string.
    EXPECT_EQ(m.getAsString("eoltext"), "");
    EXPECT_EQ(m.getAsString("sendtimetext"), "");
    EXPECT_EQ(m.getAsString("contextchange"), "");
    EXPECT_EQ(m.getAsString("nothing"), "");
    EXPECT_EQ(m.getAsInt("time"), 7000000);
    m.setTTL(10);
    // Once a TTL is set, "eol" is the created time plus the TTL: 7000000 + 10.
    EXPECT_EQ(m.getAsString("eol"), "7000010");
    m.setString("time", "mine");  // a real entry wins
    EXPECT_EQ(m.getAsString("time"), "mine");
}

TEST(DataMessageTyped, AttachedMessage) {
    DataMessage inner(CTRL_TEST, 99);
    inner.setString("nested", "value");
    DataMessage m;
    // A null message is refused.
    EXPECT_FALSE(m.setAttachedMessage("M", nullptr));
    ASSERT_TRUE(m.setAttachedMessage("M", &inner));
    EXPECT_TRUE(m.hasMessage("m"));
    // The attached value is the inner message's bytes, plus 8 for the value size word and cid.
    EXPECT_EQ(m.getContentSize("M"), inner.getSize() + 8);
    // Like binary data, an attached message prints only its content size.
    EXPECT_EQ(m.getAsString("M"), "DataMessage [" + std::to_string(inner.getSize() + 8) + "b]");
    // The copy is a new object owned by the caller and byte-identical to the message attached.
    DataMessage* copy = m.getAttachedMessageCopy("M");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Bytes(*copy), Bytes(inner));
    EXPECT_STREQ(copy->getString("nested"), "value");
    delete copy;
    EXPECT_EQ(m.getAttachedMessageCopy("none"), nullptr);
    // Attaching a message to itself copies its bytes first.
    ASSERT_TRUE(m.setAttachedMessage("self", &m));
    ExpectSound(m);
}

TEST(DataMessageArrays, ElementsAndWholeArrays) {
    DataMessage m;
    // Three kinds share one array name. Each element is stored as its own entry keyed name + "_-|"
    // + index + "|-_".
    ASSERT_TRUE(m.setTime(0, "arr", 100));
    ASSERT_TRUE(m.setString(1, "arr", "one"));
    ASSERT_TRUE(m.setInt(2, "arr", 999));
    EXPECT_TRUE(m.hasKey("arr_-|1|-_"));
    EXPECT_EQ(m.getKeyType("arr"), DataMessage::ARRAY);
    EXPECT_EQ(m.getKeyType("ARR"), DataMessage::ARRAY);
    EXPECT_TRUE(m.isArrayContent("arr"));
    EXPECT_FALSE(m.isMapContent("arr"));
    // getArraySize reports 1 here although three elements of different kinds exist.
    EXPECT_EQ(m.getArraySize("arr"), 1u);
    // The typed reader returns only time elements, while the converting reader below returns all
    // three as text.
    EXPECT_EQ(m.getTimeArray("arr"), (std::map<int64_t, uint64_t>{{0, 100}}));
    auto texts = m.getAsStringArray("arr");
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "one");
    EXPECT_EQ(texts[2], "999");
    EXPECT_EQ(m.getTime(0, "arr"), 100u);
    EXPECT_EQ(m.getAsString(1, "arr"), "one");
    int64_t v;
    EXPECT_TRUE(m.getInt(2, "arr", v));
    EXPECT_EQ(v, 999);
    uint32_t size;
    EXPECT_STREQ(m.getString(1, "arr", size), "one");
    EXPECT_EQ(size, 3u);

    ASSERT_TRUE(m.setIntArray("v", {{0, 1}, {1, 2}, {2, 3}}));
    ASSERT_TRUE(m.setIntArray("v", {{0, 9}}));
    // A whole-array write merges by index: index 0 becomes 9, and indexes 1 and 2 from the earlier
    // write remain.
    EXPECT_EQ(m.getIntArray("V"), (std::map<int64_t, int64_t>{{0, 9}, {1, 2}, {2, 3}}));
    ASSERT_TRUE(m.setIntArray("sparse", {{-5, 1}, {7, 2}}));
    EXPECT_EQ(m.getIntArray("sparse"), (std::map<int64_t, int64_t>{{-5, 1}, {7, 2}}));
    // Negative indexes are written with their sign inside the element key.
    EXPECT_TRUE(m.hasKey("sparse_-|-5|-_"));
    ASSERT_TRUE(m.setDoubleArray("darr", {{0, 1.1}, {1, 2.2}}));
    EXPECT_EQ(m.getFloatArray("darr"), (std::map<int64_t, double>{{0, 1.1}, {1, 2.2}}));
    ASSERT_TRUE(m.setStringArray("sarr", {{0, "a"}, {1, "b"}}));
    EXPECT_EQ(m.getStringArray("sarr"), (std::map<int64_t, std::string>{{0, "a"}, {1, "b"}}));

    uint32_t before = m.getSize();
    EXPECT_TRUE(m.setIntArray("empty", {}));
    // Writing an empty array succeeds and adds no bytes.
    EXPECT_EQ(m.getSize(), before);
    EXPECT_TRUE(m.getIntArray("empty").empty());

    // Converting readers, element by element kind.
    DataMessage c;
    c.setData(0, "mix", "abc", 3);
    c.setDouble(1, "mix", 2.7);
    c.setDouble(2, "mix", -2.7);
    c.setString(3, "mix", "12abc");
    c.setString(4, "mix", "abc");
    c.setTime(5, "mix", 77);
    // Per element: binary gives its content size 11, doubles truncate toward zero (2.7 to 2, -2.7
    // to -2), "12abc" gives 12, "abc" gives 0 and the time gives 77.
    EXPECT_EQ(c.getAsIntArray("mix"),
              (std::map<int64_t, int64_t>{{0, 11}, {1, 2}, {2, -2}, {3, 12}, {4, 0}, {5, 77}}));
    auto f = c.getAsFloatArray("mix");
    EXPECT_DOUBLE_EQ(f[0], 11.0);
    EXPECT_DOUBLE_EQ(f[1], 2.7);
    EXPECT_DOUBLE_EQ(f[3], 12.0);
    EXPECT_EQ(c.getAsStringArray("mix")[0], "BinaryData [11b]");
    ExpectSound(m);
}

TEST(DataMessageMaps, ElementsAndWholeMaps) {
    DataMessage m;
    ASSERT_TRUE(m.setTime("x", "m", 200));
    ASSERT_TRUE(m.setString("y", "m", "mapval"));
    ASSERT_TRUE(m.setInt("z", "m", -7));
    // Map elements are stored as name + "_-[" + element name + "]-_".
    EXPECT_TRUE(m.hasKey("m_-[y]-_"));
    EXPECT_EQ(m.getKeyType("m"), DataMessage::MAP);
    EXPECT_TRUE(m.isMapContent("M"));
    // getMapSize reports 1 here with three elements of three kinds.
    EXPECT_EQ(m.getMapSize("m"), 1u);
    EXPECT_EQ(m.getTime("x", "m"), 200u);
    EXPECT_EQ(m.getAsString("y", "m"), "mapval");
    int64_t v;
    EXPECT_TRUE(m.getInt("z", "m", v));
    EXPECT_EQ(v, -7);

    ASSERT_TRUE(m.setTimeMap("tm", {{"a", 1}, {"b", 2}}));
    EXPECT_TRUE(m.hasKey("tm_-[a]-_"));
    EXPECT_EQ(m.getTimeMap("tm"), (std::map<std::string, uint64_t>{{"a", 1}, {"b", 2}}));
    ASSERT_TRUE(m.setStringMap("sm", {{"k1", "v1"}, {"k2", "v2"}}));
    EXPECT_EQ(m.getAsStringMap("sm"),
              (std::map<std::string, std::string>{{"k1", "v1"}, {"k2", "v2"}}));
    ASSERT_TRUE(m.setIntMap("im", {{"i1", 10}, {"i2", 20}}));
    EXPECT_EQ(m.getIntMap("IM"), (std::map<std::string, int64_t>{{"i1", 10}, {"i2", 20}}));

    // Names differing only in case address one element, stored spelling kept.
    m.setInt("A", "cm", 1);
    m.setInt("a", "cm", 2);
    // One element remains, under its first spelling "A", holding the later value 2.
    EXPECT_EQ(m.getIntMap("cm"), (std::map<std::string, int64_t>{{"A", 2}}));

    // A hand-made key with too little after the map prefix is skipped. The
    // writers refuse such a key, so it is made in the bytes.
    {
        DataMessage h;
        // "q_..x" is an ordinary key and is accepted. "q_-[x" opens a map marker it never closes
        // and is refused.
        ASSERT_TRUE(h.setInt("q_..x", 5));
        EXPECT_FALSE(h.setInt("q_-[x", 5));
        std::vector<char> b = Bytes(h);
        char* key = static_cast<char*>(memmem(b.data(), b.size(), "q_..x", 5));
        ASSERT_NE(key, nullptr);
        // The patch has the same 5-byte length, so every block size and size word stays valid.
        memcpy(key, "q_-[x", 5);
        // True makes the message copy the bytes; the vector still owns b.
        DataMessage hand(b.data(), true);
        EXPECT_EQ(hand.getInt("q_-[x"), 5);
        // A direct lookup finds the patched entry, but the map reader skips it.
        EXPECT_TRUE(hand.getIntMap("q").empty());
    }

    // Key type follows the first matching entry in the buffer.
    DataMessage k;
    EXPECT_EQ(k.getKeyType("pos"), DataMessage::NONE);
    k.setInt("a", "pos", 1);
    k.setInt("pos", 1);
    // The map element was written first, so the name reads as MAP although a plain entry "pos"
    // also exists.
    EXPECT_EQ(k.getKeyType("POS"), DataMessage::MAP);

    // Attached-message maps hand out independent copies.
    DataMessage inner(CTRL_TEST, 5);
    inner.setInt("n", 1);
    EXPECT_TRUE(m.getAttachedMessageMap("Members").empty());
    ASSERT_TRUE(m.setAttachedMessageMap("Members", {{"one", &inner}, {"two", &inner}}));
    // One null member refuses the whole map.
    EXPECT_FALSE(m.setAttachedMessageMap("Bad", {{"x", nullptr}}));
    auto members = m.getAttachedMessageMap("members");
    ASSERT_EQ(members.size(), 2u);
    // Each value is a separate copy owned by the caller, so each is deleted on its own.
    for (auto& kv : members) {
        EXPECT_EQ(kv.second->getInt("n"), 1);
        delete kv.second;
    }
    ExpectSound(m);
}

namespace {

// A set call that must be refused.
struct RefusedSet {
    const char* what;
    // Returns what the writer returned, so the harness can demand false.
    std::function<bool(DataMessage&)> set;
};

// Each call, on a message holding an entry and a map element, returns false
// and leaves every byte as it was.
void ExpectRefused(const std::vector<RefusedSet>& cases) {
    for (const RefusedSet& c : cases) {
        SCOPED_TRACE(c.what);
        DataMessage m(CTRL_TEST, 1);
        // A plain entry and a map element give a refused call something it could disturb.
        ASSERT_TRUE(m.setString("keep", "v"));
        ASSERT_TRUE(m.setString("good", "m", "0"));
        const std::vector<char> before = Bytes(m);
        EXPECT_FALSE(c.set(m));
        // A byte-for-byte comparison catches partial writes, freed blocks and header changes
        // alike.
        EXPECT_EQ(Bytes(m), before);
        ExpectSound(m);
    }
}

}  // namespace

// Element names are stored inside their entry's key between markers
// ("_-|", "|-_", "_-[", "]-_"), so a name that would be read back as another
// name is refused when set: the call returns false and the message keeps
// every byte. That is a name holding a marker, one that makes a marker with
// the markers put around it, and a map element name holding a NUL (its key
// would be cut there). An entry key that is exactly one element's key, as
// message scripts may give, sets that element.
TEST(DataMessageNames, NamesReadBackAsOthersAreRefused) {
    // Three bytes with an embedded NUL. Read as a C string, it would be cut to "a".
    const std::string nul("a\0b", 3);
    DataMessage inner(CTRL_TEST, 2);
    inner.setInt("n", 1);
    ExpectRefused({
        {"array named with a map's markers",
         [](DataMessage& m) { return m.setString(0, "x_-[]-_", "v"); }},
        {"array named with an array's markers",
         [](DataMessage& m) { return m.setString(0, "z_-||-_", "b0"); }},
        {"array name making a marker", [](DataMessage& m) { return m.setInt(0, "a|-", 1); }},
        {"map name holding a marker", [](DataMessage& m) { return m.setInt("e", "m_-|x", 1); }},
        {"map name making a marker", [](DataMessage& m) { return m.setInt("e", "m]-", 1); }},
        {"element name holding a closing marker",
         [](DataMessage& m) { return m.setString("p]-_q", "m", "v1"); }},
        {"element name that is an array element's key",
         [](DataMessage& m) { return m.setInt("a_-|1|-_", "m", 1); }},
        {"element name holding an opening marker",
         [](DataMessage& m) { return m.setDouble("a_-[b", "m", 1.5); }},
        {"element name with a NUL", [&](DataMessage& m) { return m.setString(nul, "m", "v"); }},
        {"element name with a NUL, a time", [&](DataMessage& m) { return m.setTime(nul, "m", 7); }},
        {"element name with a NUL, binary",
         [&](DataMessage& m) { return m.setData(nul, "m", "abc", 3); }},
        {"attached message under a marked name",
         [&](DataMessage& m) { return m.setAttachedMessage("x]-_", "m", &inner); }},
        {"whole map with one marked name",
         [](DataMessage& m) { return m.setStringMap("m", {{"good", "1"}, {"p]-_q", "2"}}); }},
        {"whole map with a NUL in a name",
         [&](DataMessage& m) { return m.setIntMap("m", {{"a", 1}, {nul, 2}}); }},
        {"whole array under a marked name",
         [](DataMessage& m) { return m.setIntArray("y_-[]-_", {{0, 1}, {1, 2}}); }},
        {"entry key holding a marker", [](DataMessage& m) { return m.setString("k]-_", "v"); }},
        {"entry key with the markers the wrong way round",
         [](DataMessage& m) { return m.setInt("k]-__-[x", 1); }},
        {"entry key with a padded index", [](DataMessage& m) { return m.setInt("a_-|01|-_", 1); }},
        {"entry key with an index past int64",
         [](DataMessage& m) { return m.setInt("a_-|9223372036854775808|-_", 1); }},
        {"entry key of two elements",
         [](DataMessage& m) { return m.setInt("a_-|1|-__-|2|-_", 1); }},
        {"entry key of an element of a marked map",
         [](DataMessage& m) { return m.setInt("a_-[x]-__-[y]-_", 1); }},
    });

    // The pairs: each name is kept whole, each value once.
    DataMessage m;
    ASSERT_TRUE(m.setString(0, "z", "a0"));
    // The second name would read back as elements of "z", so only the first value survives.
    EXPECT_FALSE(m.setString(0, "z_-||-_", "b0"));
    EXPECT_EQ(m.getStringArray("z"), (std::map<int64_t, std::string>{{0, "a0"}}));
    EXPECT_FALSE(m.setString(nul, "n", "v"));
    // Both names would cut to "a", and neither is stored, so "n" never comes into being.
    EXPECT_FALSE(m.setString(std::string("a\0c", 3), "n", "w"));
    EXPECT_EQ(m.getKeyType("n"), DataMessage::NONE);

    // Taken: element keys given whole, and names that only border on a
    // marker's characters.
    ASSERT_TRUE(m.setInt("a_-|-2|-_", 1));
    EXPECT_EQ(m.getIntArray("a"), (std::map<int64_t, int64_t>{{-2, 1}}));
    ASSERT_TRUE(m.setString("mm_-[x]-_", "v"));
    EXPECT_EQ(m.getStringMap("mm"), (std::map<std::string, std::string>{{"x", "v"}}));
    // An empty element name is allowed and reads back as "".
    ASSERT_TRUE(m.setInt(std::string(), "e", 4));
    ASSERT_TRUE(m.setInt("e]-", "m-", 1));
    ASSERT_TRUE(m.setInt(0, "a-", 2));
    ASSERT_TRUE(m.setInt("-_", "_-", 3));
    ASSERT_TRUE(m.setInt("[x]", "{y}", 5));
    EXPECT_EQ(m.getIntMap("e"), (std::map<std::string, int64_t>{{"", 4}}));
    EXPECT_EQ(m.getIntMap("m-"), (std::map<std::string, int64_t>{{"e]-", 1}}));
    EXPECT_EQ(m.getIntArray("a-"), (std::map<int64_t, int64_t>{{0, 2}}));
    EXPECT_EQ(m.getIntMap("_-"), (std::map<std::string, int64_t>{{"-_", 3}}));
    EXPECT_EQ(m.getIntMap("{y}"), (std::map<std::string, int64_t>{{"[x]", 5}}));
    // Both ends of the int64 range survive composing and parsing the index text.
    ASSERT_TRUE(m.setIntArray("big", {{INT64_MIN, 1}, {INT64_MAX, 2}}));
    EXPECT_EQ(m.getIntArray("big"), (std::map<int64_t, int64_t>{{INT64_MIN, 1}, {INT64_MAX, 2}}));
    ExpectSound(m);
}

// An array or map name is refused when, with the element markers put around
// it, its element's key holds a marker other than those two: a name that
// ends in "]-" or "|-" makes "]-_" or "|-_" with the "_" after it. Every
// writer refuses it alike, and so does an entry key that holds such a name
// (the name's element key given whole). Indexes given whole must be as
// "%lld" writes them.
TEST(DataMessageNames, NamesMakingAMarkerBesideTheElementMarkersAreRefused) {
    DataMessage inner(CTRL_TEST, 2);
    inner.setInt("n", 1);
    ExpectRefused({
        {"array element, integer", [](DataMessage& m) { return m.setInt(0, "a]-", 1); }},
        {"array element, negative index", [](DataMessage& m) { return m.setInt(-3, "a]-", 1); }},
        {"array element, time", [](DataMessage& m) { return m.setTime(1, "a]-", 7); }},
        {"array element, text", [](DataMessage& m) { return m.setString(2, "a]-", "v"); }},
        {"array element, double", [](DataMessage& m) { return m.setDouble(3, "a]-", 1.5); }},
        {"array element, float", [](DataMessage& m) { return m.setFloat(3, "a]-", 1.5); }},
        {"array element, binary", [](DataMessage& m) { return m.setData(4, "a]-", "xy", 2); }},
        {"array element, message",
         [&](DataMessage& m) { return m.setAttachedMessage(5, "a]-", &inner); }},
        {"array name ending in '|-'", [](DataMessage& m) { return m.setInt(0, "a|-", 1); }},
        {"map element, integer", [](DataMessage& m) { return m.setInt("e", "m|-", 1); }},
        {"map element, empty name", [](DataMessage& m) { return m.setInt("", "m|-", 1); }},
        {"map element, time", [](DataMessage& m) { return m.setTime("e", "m|-", 7); }},
        {"map element, text", [](DataMessage& m) { return m.setString("e", "m|-", "v"); }},
        {"map element, double", [](DataMessage& m) { return m.setDouble("e", "m|-", 1.5); }},
        {"map element, float", [](DataMessage& m) { return m.setFloat("e", "m|-", 1.5); }},
        {"map element, binary", [](DataMessage& m) { return m.setData("e", "m|-", "xy", 2); }},
        {"map element, message",
         [&](DataMessage& m) { return m.setAttachedMessage("e", "m|-", &inner); }},
        {"map name ending in ']-'", [](DataMessage& m) { return m.setInt("e", "m]-", 1); }},
        {"map name that is only '|-'", [](DataMessage& m) { return m.setInt("e", "|-", 1); }},
        {"whole integer array", [](DataMessage& m) { return m.setIntArray("a]-", {{0, 1}}); }},
        {"whole text array",
         [](DataMessage& m) { return m.setStringArray("a]-", {{0, "x"}, {1, "y"}}); }},
        {"whole message array",
         [&](DataMessage& m) { return m.setAttachedMessageArray("a]-", {{0, &inner}}); }},
        {"whole integer map", [](DataMessage& m) { return m.setIntMap("m|-", {{"e", 1}}); }},
        {"whole time map", [](DataMessage& m) { return m.setTimeMap("m|-", {{"e", 1}}); }},
        {"whole double map",
         [](DataMessage& m) { return m.setDoubleMap("m|-", {{"e", 1.5}, {"f", 2.5}}); }},
        {"whole message map",
         [&](DataMessage& m) { return m.setAttachedMessageMap("m|-", {{"e", &inner}}); }},
        {"array element key given whole",
         [](DataMessage& m) { return m.setInt("a]-_-|0|-_", 1); }},
        {"map element key given whole", [](DataMessage& m) { return m.setInt("m|-_-[e]-_", 1); }},
        {"map element key given whole, a text",
         [](DataMessage& m) { return m.setString("m|-_-[e]-_", "v"); }},
        {"index given whole as -0", [](DataMessage& m) { return m.setInt("a_-|-0|-_", 1); }},
        {"index given whole with a plus", [](DataMessage& m) { return m.setInt("a_-|+1|-_", 1); }},
        {"index given whole with a space", [](DataMessage& m) { return m.setInt("a_-| 1|-_", 1); }},
        {"index given whole, empty", [](DataMessage& m) { return m.setInt("a_-||-_", 1); }},
        {"index given whole below int64",
         [](DataMessage& m) { return m.setInt("a_-|-9223372036854775809|-_", 1); }},
        {"markers given whole overlapping", [](DataMessage& m) { return m.setInt("a_-|-_", 1); }},
        {"array opened, map closed", [](DataMessage& m) { return m.setInt("a_-|1]-_", 1); }},
    });

    // Taken: names whose characters only border on a marker's, each stored
    // under the key the element writers compose and read back as written.
    struct Taken {
        // Label shown by SCOPED_TRACE when a row fails.
        const char* what;
        std::function<bool(DataMessage&)> set;
        const char* key;  // the entry stored
        // Reads the value back through the array or map reader, not through the stored key.
        std::function<bool(DataMessage&)> readBack;
    };
    const Taken taken[] = {
        {"array name ending in '-'", [](DataMessage& m) { return m.setInt(3, "a-", 1); },
         "a-_-|3|-_", [](DataMessage& m) { return m.getIntArray("a-")[3] == 1; }},
        {"array name ending in ']'", [](DataMessage& m) { return m.setInt(3, "a]", 1); },
         "a]_-|3|-_", [](DataMessage& m) { return m.getIntArray("a]")[3] == 1; }},
        {"array name ending in '_-'", [](DataMessage& m) { return m.setInt(-3, "a_-", 1); },
         "a_-_-|-3|-_", [](DataMessage& m) { return m.getIntArray("a_-")[-3] == 1; }},
        {"array name beginning with '-_'", [](DataMessage& m) { return m.setInt(0, "-_a", 1); },
         "-_a_-|0|-_", [](DataMessage& m) { return m.getIntArray("-_a")[0] == 1; }},
        {"map name ending in '|'", [](DataMessage& m) { return m.setInt("e", "m|", 1); },
         "m|_-[e]-_", [](DataMessage& m) { return m.getIntMap("m|")["e"] == 1; }},
        {"map name ending in '-_'", [](DataMessage& m) { return m.setInt("e", "m-_", 1); },
         "m-__-[e]-_", [](DataMessage& m) { return m.getIntMap("m-_")["e"] == 1; }},
        {"element name ending in ']-'", [](DataMessage& m) { return m.setInt("e]-", "m", 1); },
         "m_-[e]-]-_", [](DataMessage& m) { return m.getIntMap("m")["e]-"] == 1; }},
        {"element name beginning with '-_'", [](DataMessage& m) { return m.setInt("-_e", "m", 1); },
         "m_-[-_e]-_", [](DataMessage& m) { return m.getIntMap("m")["-_e"] == 1; }},
        {"element name '|-'", [](DataMessage& m) { return m.setInt("|-", "m", 1); }, "m_-[|-]-_",
         [](DataMessage& m) { return m.getIntMap("m")["|-"] == 1; }},
        {"whole map of bordering names",
         [](DataMessage& m) { return m.setIntMap("m", {{"]-", 1}, {"_-", 2}}); }, "m_-[]-]-_",
         [](DataMessage& m) {
             // Names "]-" and "_-" sit beside the map markers yet read back whole. The key listed
             // is that of the "]-" element.
             return m.getIntMap("m") == std::map<std::string, int64_t>{{"]-", 1}, {"_-", 2}};
         }},
        {"lowest index given whole",
         [](DataMessage& m) { return m.setInt("a_-|-9223372036854775808|-_", 1); },
         "a_-|-9223372036854775808|-_",
         [](DataMessage& m) { return m.getIntArray("a")[INT64_MIN] == 1; }},
        {"empty element name given whole", [](DataMessage& m) { return m.setInt("m_-[]-_", 1); },
         "m_-[]-_", [](DataMessage& m) { return m.getIntMap("m")[""] == 1; }},
    };
    for (const Taken& t : taken) {
        SCOPED_TRACE(t.what);
        DataMessage m(CTRL_TEST, 1);
        // Every row must be accepted, leave the listed key, read back and keep the buffer sound.
        ASSERT_TRUE(t.set(m));
        EXPECT_TRUE(m.hasKey(t.key));
        EXPECT_TRUE(t.readBack(m));
        ExpectSound(m);
    }

    // Element keys longer than the writers' stack buffer are composed whole
    // and read back through every element form.
    const std::string longName(300, 'n'), longElement(300, 'e');
    DataMessage m(CTRL_TEST, 1);
    // At 300 characters, these names plus markers exceed 600 bytes per key.
    ASSERT_TRUE(m.setInt(-7, longName.c_str(), 1));
    ASSERT_TRUE(m.setString(longElement, longName.c_str(), "v"));
    ASSERT_TRUE(m.setIntArray(longName.c_str(), {{INT64_MIN, 2}}));
    EXPECT_TRUE(m.hasKey((longName + "_-|-7|-_").c_str()));
    EXPECT_TRUE(m.hasKey((longName + "_-[" + longElement + "]-_").c_str()));
    EXPECT_EQ(m.getInt(-7, longName.c_str()), 1);
    EXPECT_STREQ(m.getString(longElement, longName.c_str()), "v");
    // The whole-array write merged with the element written before it, giving both indexes.
    EXPECT_EQ(m.getIntArray(longName.c_str()),
              (std::map<int64_t, int64_t>{{INT64_MIN, 2}, {-7, 1}}));
    // The marker rule holds for long names as well.
    EXPECT_FALSE(m.setInt(0, (longName + "]-").c_str(), 3));
    ExpectSound(m);
}

TEST(DataMessageRaw, RoundTripsAndCopies) {
    DataMessage src(CTRL_TEST, 3);
    src.setString("k", "roundtrip");
    src.setInt("n", 77);
    src.setString(0, "arr", "elem0");
    src.setInt("idx", "m", 42);
    src.setString("gone", "x");
    // The freed "gone" block stays in the bytes, so the copies below must carry it too.
    src.deleteEntry("gone");  // the free block travels too
    std::vector<char> bytes = Bytes(src);

    // The const char* constructor copies the bytes; the vector stays the caller's.
    DataMessage a(bytes.data());
    EXPECT_EQ(Bytes(a), bytes);
    EXPECT_EQ(a.getAsStringArray("arr")[0], "elem0");
    EXPECT_EQ(a.getIntMap("m")["idx"], 42);

    char* adopted = Exact(bytes);
    // False hands the malloc'd buffer over. The message uses it directly, and the test never frees
    // it.
    DataMessage b(adopted, false);
    EXPECT_EQ(b.getRawData(), adopted);

    DataMessage c(src);
    EXPECT_EQ(Bytes(c), bytes);
    // copy() returns a new message that the caller deletes.
    DataMessage* d = src.copy();
    EXPECT_EQ(Bytes(*d), bytes);
    delete d;

    // Not a message: empty, time 0, the caller keeps its buffer.
    std::vector<char> other(300, 0);
    Wr32(&other[0], 300);
    // A 300-byte buffer whose cid marks another kind of record, not a data message.
    Wr32(&other[4], LOGENTRYID);
    DataMessage e(other.data(), false);
    EXPECT_TRUE(e.isValid());
    EXPECT_EQ(e.getSize(), 200u);
    // The result is an empty 200-byte message with time 0, not a newly stamped one.
    EXPECT_EQ(e.getCreatedTime(), 0u);
    DataMessage n(static_cast<const char*>(nullptr));
    // A null source likewise gives the empty header.
    EXPECT_EQ(n.getSize(), 200u);
}

TEST(DataMessageRaw, TimeUsageRepair) {
    // cpu and wall go into the header; viaConst picks the constructor; complemented says whether
    // both CPU values should come back bit-inverted.
    struct Row { uint32_t cpu, wall; bool viaConst; bool complemented; };
    const Row rows[] = {
        {0xFFFFFFF0u, 100, false, true},
        {1500, 100, true, true},     // factor 10
        {1500, 100, false, false},   // factor 10000
        // 500000 * 10000 wraps in 32 bits to a value below 1e9; in 64 bits
        // it does not, so nothing is repaired.
        {1000000000u, 500000, false, false},
    };
    // The rows fit this rule: when cycle CPU exceeds wall times the constructor's factor, cycle
    // and chain CPU are both inverted. For example, 1500 > 100 × 10 repairs, but 1500 < 100 ×
    // 10000 does not.
    for (const Row& r : rows) {
        DataMessage m;
        // The header fields are written directly, since no setter writes cycle times.
        m.data->cyclecputime = r.cpu;
        m.data->cyclewalltime = r.wall;
        m.data->chaincputime = 7;
        std::vector<char> bytes = Bytes(m);
        std::unique_ptr<DataMessage> out(r.viaConst ? new DataMessage(bytes.data())
                                                    : new DataMessage(bytes.data(), true));
        EXPECT_EQ(out->getCycleCPUTime(), r.complemented ? ~r.cpu : r.cpu) << r.cpu;
        // The chain value 7 is inverted only in the rows where cycle CPU is.
        EXPECT_EQ(out->getChainCPUTime(), r.complemented ? ~7u : 7u) << r.cpu;
        // A copying constructor leaves the caller's bytes alone.
        EXPECT_EQ(bytes, Bytes(m));
    }
}

TEST(DataMessageRaw, OlderFormat) {
    // A zeroed 168-byte older header, filled at the offsets below: created time 16, TTL 48, from
    // 60, type pair 68, tag 100, user size 160, user count 164.
    std::vector<char> old(168, 0);
    Wr32(&old[4], DATAMESSAGEOLDID);
    uint64_t t = 123456789, ttl = 1000;
    memcpy(&old[16], &t, 8);
    memcpy(&old[48], &ttl, 8);
    Wr32(&old[60], 17);  // from
    uint16_t type[2] = {1, 10001};
    memcpy(&old[68], type, 4);
    Wr32(&old[100], 8);  // tag
    int64_t iv = 5;
    // A 4 + 17 + 8 = 29-byte block with UNUSEDID, so the converter must step over it.
    AppendBlock(old, "dead", INTID, &iv, 8, UNUSEDID);  // a free block first
    AppendBlock(old, "i", INTID, &iv, 8);
    AppendBlock(old, "s", CONSTCHARID, "hello", 6);
    Wr32(&old[0], (uint32_t)old.size());
    // Only the live blocks count: "i" is 1 + 17 + 8 = 26 and "s" is 1 + 17 + 6 = 24.
    Wr32(&old[160], 26 + 24);
    Wr32(&old[164], 2);

    char* raw = Exact(old);
    DataMessage m(raw, true);
    // Conversion upgrades the version to 10.
    EXPECT_EQ(m.data->cver, 10);
    EXPECT_EQ(m.getCreatedTime(), t);
    EXPECT_EQ(m.getTTL(), ttl);
    EXPECT_EQ(m.getFrom(), 17u);
    EXPECT_EQ(m.getTag(), 8u);
    EXPECT_TRUE(m.getType() == CTRL_TEST);
    EXPECT_EQ(m.getUserCount(), 2u);
    EXPECT_EQ(m.getCycleCPUTime(), 0u);
    // Both live entries survive although the free block lies before them.
    EXPECT_EQ(m.getInt("i"), 5);
    EXPECT_STREQ(m.getString("s"), "hello");
    // The header grows from 168 to 200 bytes, and every block after it, the free one included, is
    // carried over.
    EXPECT_EQ(m.getSize(), 200u + (uint32_t)old.size() - 168u);
    ExpectSound(m);

    // Adopting an older buffer releases it after conversion.
    DataMessage adopted(raw, false);
    // The adopting constructor owns raw from here and releases it after conversion, so the test
    // frees nothing.
    EXPECT_EQ(adopted.getInt("i"), 5);

    // Older buffer shorter than its header, or whose size runs past itself.
    std::vector<char> shortOld(old.begin(), old.begin() + 100);
    char* so = Exact(shortOld);
    Wr32(so, 100);
    // A non-null sentinel proves the converter writes nullptr on failure rather than leaving the
    // output alone.
    char* conv = reinterpret_cast<char*>(1);
    EXPECT_FALSE(DataMessage::ConvertDataFromOlderMessageFormat(so, &conv));
    EXPECT_EQ(conv, nullptr);
    // Nothing took so, so the test frees it.
    free(so);
    std::vector<char> badOld = old;
    Wr32(&badOld[168 + 26], 5000);  // second block claims more than there is
    char* bo = Exact(badOld);
    EXPECT_FALSE(DataMessage::ConvertDataFromOlderMessageFormat(bo, &conv));
    DataMessage refused(bo, false);
    // A refused buffer gives an empty message, and bo stays the caller's.
    EXPECT_EQ(refused.getUserCount(), 0u);
    free(bo);  // refused: still ours

    // Unsupported version of the current cid.
    DataMessage v(CTRL_TEST, 1);
    v.setInt("a", 1);
    std::vector<char> v9 = Bytes(v);
    // Byte 8 is the header version. Version 9 with the current cid is not converted, so the
    // message comes out empty with time 0.
    v9[8] = 9;
    DataMessage nine(v9.data(), true);
    EXPECT_EQ(nine.getUserCount(), 0u);
    EXPECT_EQ(nine.getCreatedTime(), 0u);
}

TEST(DataMessageRaw, MalformedBuffersRefused) {
    DataMessage good;
    good.setString("s", "text");
    DataMessage inner;
    inner.setInt("n", 1);
    good.setAttachedMessage("m", &inner);
    const std::vector<char> base = Bytes(good);
    // 1-byte key + 17 + 5 bytes of "text" with its NUL.
    const uint32_t sBlock = 200;                     // "s": 1 + 17 + 5 = 23 bytes
    // The inner message starts at mBlock + 18 (17 + key length), and its first block lies 200
    // bytes further on.
    const uint32_t mBlock = 200 + 23;                // "m": 1 + 17 + inner size
    ASSERT_TRUE(DataMessage::ValidateRawData(base.data(), base.size()));

    struct Case {
        const char* name;
        std::function<void(std::vector<char>&)> damage;
    };
    // The size word of "s" is at sBlock + 10, and the NUL of "text" at sBlock + 18 + 4 = sBlock +
    // 22.
    const Case cases[] = {
        {"truncated", [](std::vector<char>& b) { b.resize(b.size() - 10); }},
        {"below header", [](std::vector<char>& b) { b.resize(150); Wr32(&b[0], 150); }},
        {"oversized block", [&](std::vector<char>& b) { Wr32(&b[sBlock], 100000); }},
        {"zero block", [&](std::vector<char>& b) { Wr32(&b[sBlock], 0); }},
        {"block past end", [&](std::vector<char>& b) { Wr32(&b[sBlock], 24); }},
        {"size word", [&](std::vector<char>& b) { Wr32(&b[sBlock + 10], 99); }},
        {"key unterminated", [&](std::vector<char>& b) { memset(&b[sBlock + 8], 'k', 15); }},
        {"string unterminated", [&](std::vector<char>& b) { b[sBlock + 22] = 'x'; }},
        {"bad block cid", [&](std::vector<char>& b) { Wr32(&b[sBlock + 4], 0x777); }},
        {"nested size too large",
         [&](std::vector<char>& b) { Wr32(&b[mBlock + 18], 5000); }},
        {"nested block too large",
         [&](std::vector<char>& b) { Wr32(&b[mBlock + 18 + 200], 4000); }},
        {"wrong version", [](std::vector<char>& b) { b[8] = 11; }},
    };
    for (const Case& c : cases) {
        std::vector<char> b = base;
        c.damage(b);
        // The header still claims the original size. Constructors given only a pointer would trust
        // that word and read past the shorter malloc'd copy, so only the validator, which is given
        // the length, is run.
        if (b.size() >= 4 && Rd32(b.data()) == base.size() && b.size() < base.size()) {
            // "truncated": the header claims more than the bytes given.
            EXPECT_FALSE(DataMessage::ValidateRawData(b.data(), b.size())) << c.name;
            continue;
        }
        EXPECT_FALSE(DataMessage::ValidateRawData(b.data(), b.size())) << c.name;
        char* raw = Exact(b);
        {
            // A refused buffer is not adopted. The message falls back to an empty 200-byte header
            // of its own.
            DataMessage m(raw, false);  // refused: the caller keeps raw
            EXPECT_EQ(m.getUserCount(), 0u) << c.name;
            EXPECT_EQ(m.getSize(), 200u) << c.name;
            EXPECT_NE(m.getRawData(), raw) << c.name;
            // The bounded copying constructor refuses the same buffers.
            DataMessage d(static_cast<const char*>(raw), 100000u);
            EXPECT_EQ(d.getUserCount(), 0u) << c.name;
        }
        free(raw);
    }

    // An attached message whose nested header lies is refused when read out.
    DataMessage outer;
    outer.setAttachedMessage("m", &inner);
    std::vector<char> ob = Bytes(outer);
    // The inner message's first block now claims 4000 bytes, far beyond the attached value.
    Wr32(&ob[200 + 18 + 200], 4000);  // nested first block
    EXPECT_FALSE(DataMessage::ValidateRawData(ob.data(), ob.size()));

    // Buffers installed without a check: readers stay inside them.
    std::vector<char> lying = Bytes(outer);
    // swapMessageData skips validation, so readers must bound themselves by the buffer. The
    // exact-size malloc lets the address sanitizer catch any overrun.
    Wr32(&lying[200 + 18], inner.getSize() + 50);  // nested size beyond its field
    outer.setInt(0, "arr", 1);
    std::vector<char> cut = Bytes(outer);
    // With the first block claiming 100000 bytes, the walk cannot reach "arr", so it reads as
    // absent.
    Wr32(&cut[200], 100000);  // first block runs past the buffer
    for (const std::vector<char>* b : {&lying, &cut}) {
        char* raw = Exact(*b);
        DataMessage view;
        char* own = view.swapMessageData(raw);
        DataMessage* nested = view.getAttachedMessageCopy("m");
        // A nested copy may be refused outright. If one is returned, it must carry no entries.
        if (nested) {
            EXPECT_EQ(nested->getUserCount(), 0u);
        }
        delete nested;
        EXPECT_FALSE(view.hasKey("arr_-|0|-_"));
        EXPECT_TRUE(view.getIntArray("arr").empty());
        view.getAsStringArray("arr");
        view.getKeyType("arr");
        // Restores the message's own buffer and frees the unchecked one that the test allocated.
        free(view.swapMessageData(own));
    }
}

TEST(DataMessageDraft, BoundedCopies) {
    DataMessage big(CTRL_TEST, 1);
    // 4781 characters plus NUL make a 1 + 17 + 4782 = 4800-byte block, and 200 + 4800 = 5000.
    std::string text(5000 - 200 - 17 - 1 - 1, 'x');
    big.setString("s", text.c_str());
    ASSERT_EQ(big.getSize(), 5000u);
    // A bound equal to the size gives an exact copy.
    DataMessage whole(big, 5000);
    EXPECT_EQ(Bytes(whole), Bytes(big));
    // One byte short turns the copy into a draft that fits under the bound.
    DataMessage draft(big, 4999);
    EXPECT_LT(draft.getSize(), 4999u);
    EXPECT_EQ(draft.getInt("OS"), 0);  // draft information is its own kind
    EXPECT_EQ(draft.getContentType("OS"), DATAMESSAGEDRAFTID);
    // The text is replaced by an info entry showing the value's original length, 4782.
    EXPECT_EQ(draft.getAsString("s"), "(" + std::to_string(text.size() + 1) + ")");
    EXPECT_EQ(draft.getContentType("s"), CONSTCHARINFOID);
    EXPECT_TRUE(draft.getType() == CTRL_TEST);
    uint64_t os;
    // The first draft block has key "OS", so its value starts at 17 + 2 = 19, and it holds the
    // source size 5000.
    memcpy(&os, draft.getRawData() + 200 + 19, 8);
    EXPECT_EQ(os, 5000u);

    DataMessage bin;
    std::vector<char> blob(10000, 'b');
    bin.setData("blob", blob.data(), (uint32_t)blob.size());
    bin.setInt("n", 3);
    bin.setString("short", "hi");
    bin.setAttachedMessage("att", &big);
    DataMessage bd(bin, 1000);
    EXPECT_EQ(bd.getContentType("blob"), CHARDATAINFOID);
    EXPECT_EQ(bd.getAsString("blob"), "(10000)");
    EXPECT_EQ(bd.getContentType("att"), DATAMESSAGEINFOID);
    EXPECT_EQ(bd.getInt("n"), 3);
    EXPECT_STREQ(bd.getString("short"), "hi");
    // Four user entries plus three draft bookkeeping entries.
    EXPECT_EQ(bd.getUserCount(), 3u + 4u);
    EXPECT_LT(bd.getSize(), 1000u);
    // A draft of a draft keeps its info entries and skips its bookkeeping.
    ASSERT_EQ(bd.getSize(), 389u);
    DataMessage bdd(bd, 388);
    EXPECT_EQ(bdd.getContentType("blob"), CHARDATAINFOID);
    EXPECT_EQ(bdd.getAsString("blob"), "(10000)");
    EXPECT_EQ(bdd.getInt("n"), 3);
    // The one-byte cut drops "short", while the entries already in info form stay.
    EXPECT_FALSE(bdd.hasKey("short"));
    EXPECT_EQ(bdd.getUserCount(), 3u + 4u);

    // Entries left out still count.
    DataMessage tight(bin, 290);
    // The count is carried over even where entries were dropped.
    EXPECT_EQ(tight.getUserCount(), 3u + 4u);
    // A bound below the draft information gives the header alone.
    DataMessage tiny(bin, 280);
    EXPECT_EQ(tiny.getSize(), 200u);
    // The header alone keeps the source's user count, 4, not the draft's 7.
    EXPECT_EQ(tiny.getUserCount(), bin.getUserCount());
}

TEST(DataMessageDraft, OwnBookkeepingNotOverwritten) {
    DataMessage src;
    // User keys matching the draft's bookkeeping names without regard to case: "os", "Us", "UC".
    src.setInt("os", 1);
    src.setString("Us", "user text");
    src.setTime("UC", 2);
    src.setInt("other", 4);
    std::string pad(500, 'p');
    src.setString("pad", pad.c_str());
    // The 500-character pad alone needs 518 bytes, so a bound of 400 forces a draft.
    DataMessage d(src, 400);
    auto draftValue = [&](const char* key) {
        EXPECT_EQ(d.getContentType(key), DATAMESSAGEDRAFTID) << key;
        uint32_t sw = d.getContentSize(key);
        // 16 = an 8-byte value + 8.
        EXPECT_EQ(sw, 16u);
        uint64_t v = 0;
        uint32_t off = 0;
        DataMessageEntryView e;
        // Scans every block, so a later matching entry would overwrite v. The content type checked
        // above is what ties the key to a draft entry.
        while (d.nextEntry(off, e))
            if (strcasecmp(e.key, key) == 0) memcpy(&v, e.value, 8);
        return v;
    };
    EXPECT_EQ(draftValue("OS"), src.getSize());
    EXPECT_EQ(draftValue("US"), src.getUserSize());
    EXPECT_EQ(draftValue("UC"), src.getUserCount());
    EXPECT_EQ(d.getInt("other"), 4);
    // Five user entries plus the three draft entries.
    EXPECT_EQ(d.getUserCount(), 3u + 5u);
}

TEST(DataMessageMisc, CopyEntriesFindClosestSwap) {
    DataMessage src;
    src.setString("a", "1");
    src.setInt("b", 2);
    DataMessage dst(CTRL_TEST, 0);
    dst.setInt("a", 99);
    // Returns the number of entries copied. The integer "a" is overwritten by the string.
    EXPECT_EQ(dst.copyUserEntriesFromMessage(&src), 2u);
    EXPECT_EQ(dst.getAsString("a"), "1");
    EXPECT_EQ(dst.getAsInt("b"), 2);
    DataMessage empty;
    uint32_t size = dst.getSize();
    EXPECT_EQ(dst.copyUserEntriesFromMessage(&empty), 0u);
    EXPECT_EQ(dst.copyUserEntriesFromMessage(nullptr), 0u);
    // Copying a message into itself rewrites each entry with its own value, so the size is
    // unchanged.
    EXPECT_EQ(dst.copyUserEntriesFromMessage(&dst), 2u);
    EXPECT_EQ(dst.getSize(), size);
    ExpectSound(dst);

    DataMessage a, b;
    std::map<uint64_t, DataMessage*> msgs{{10, &a}, {20, &b}};
    // 15 is 5 away from both keys, and the later message wins.
    EXPECT_EQ(DataMessage::FindClosestMessage(15, msgs), &b);
    EXPECT_EQ(DataMessage::FindClosestMessage(14, msgs), &a);
    // A time past every key gives the last message.
    EXPECT_EQ(DataMessage::FindClosestMessage(1000, msgs), &b);
    std::map<uint64_t, DataMessage*> none;
    EXPECT_EQ(DataMessage::FindClosestMessage(1, none), nullptr);

    DataMessage x, y;
    x.setInt("k", 1);
    y.setInt("k", 2);
    // This read fills the lookup cache, which the swap below must invalidate.
    EXPECT_EQ(x.getInt("k"), 1);  // cached
    // y is left with no buffer until xb is given to it.
    const char* yb = y.swapMessageData(nullptr);
    const char* xb = x.swapMessageData(yb);
    // The key is found again in the new buffer rather than taken from the stale cache.
    EXPECT_EQ(x.getInt("k"), 2);
    y.swapMessageData(xb);
    EXPECT_EQ(y.getInt("k"), 1);
}
