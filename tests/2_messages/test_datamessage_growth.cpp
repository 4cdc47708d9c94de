// Growth of the message buffer over long runs of writes: the header's size
// stays exact, every block is where a reader expects it, copies take exactly
// `size` bytes, and a buffer installed by swapMessageData is grown from its
// own size, not from room reserved for an earlier buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zulta/DataMessage.h>

using namespace tevaku;

namespace {

// Sum of the block sizes of a walk from the header; -1 when it does not end
// exactly at size.
int64_t WalkedSize(const DataMessage& m) {
    const char* buf = m.getRawData();
    uint32_t size = m.getSize();
    uint32_t off = DATAMESSAGE_HEADER_SIZE;
    while (off < size) {
        uint32_t b;
        memcpy(&b, buf + off, 4);
        if (b < 8 || b > size - off) return -1;
        off += b;
    }
    return off == size ? off : -1;
}

TEST(DataMessageGrowth, ThousandWritesKeepSizeAndBlocksExact) {
    DataMessage m(CTRL_TEST, 1);
    uint32_t expect = DATAMESSAGE_HEADER_SIZE;
    for (int i = 0; i < 1000; i++) {
        std::string key = "key" + std::to_string(i);
        std::string value(static_cast<size_t>(i % 37), 'v');
        ASSERT_TRUE(m.setString(key.c_str(), value.c_str()));
        expect += static_cast<uint32_t>(key.size() + value.size() + 1 + 17);
        ASSERT_EQ(m.getSize(), expect);
    }
    EXPECT_EQ(WalkedSize(m), expect);
    EXPECT_EQ(m.getUserCount(), 1000u);
    EXPECT_EQ(m.getUserSize(), expect - DATAMESSAGE_HEADER_SIZE);
    for (int i = 0; i < 1000; i += 97) {
        std::string key = "KEY" + std::to_string(i);
        uint32_t len = 0;
        ASSERT_NE(m.getString(key.c_str(), len), nullptr) << key;
        EXPECT_EQ(len, static_cast<uint32_t>(i % 37));
    }
    DataMessage copy(m);
    ASSERT_EQ(copy.getSize(), m.getSize());
    EXPECT_EQ(memcmp(copy.getRawData(), m.getRawData(), m.getSize()), 0);
    DataMessage raw(m.getRawData());
    EXPECT_EQ(raw.getSize(), m.getSize());
}

TEST(DataMessageGrowth, SwappedInBufferGrowsFromItsOwnSize) {
    DataMessage m(CTRL_TEST, 1);
    for (int i = 0; i < 40; i++) m.setInt(("k" + std::to_string(i)).c_str(), i);
    // Take the grown buffer out, free it, and install a small one that may
    // well come back at the same address.
    char* old = m.swapMessageData(nullptr);
    free(old);
    DataMessage small(CTRL_TEST, 2);
    char* exact = static_cast<char*>(malloc(DATAMESSAGE_HEADER_SIZE));
    memcpy(exact, small.getRawData(), DATAMESSAGE_HEADER_SIZE);
    m.swapMessageData(exact);
    for (int i = 0; i < 40; i++) ASSERT_TRUE(m.setInt(("n" + std::to_string(i)).c_str(), i));
    EXPECT_EQ(m.getSize(), DATAMESSAGE_HEADER_SIZE + 10u * 27u + 30u * 28u);
    EXPECT_EQ(WalkedSize(m), m.getSize());
    EXPECT_EQ(m.getInt("n39"), 39);
}

TEST(DataMessageGrowth, DraftOfGrownMessageIsExact) {
    DataMessage m(CTRL_TEST, 1);
    for (int i = 0; i < 200; i++) m.setInt(("k" + std::to_string(i)).c_str(), i);
    DataMessage draft(m, 1000);
    EXPECT_LE(draft.getSize(), 1000u);
    EXPECT_EQ(WalkedSize(draft), draft.getSize());
    // Writing into the draft after its buffer was cut back must stay sound.
    for (int i = 0; i < 100; i++) ASSERT_TRUE(draft.setInt(("d" + std::to_string(i)).c_str(), i));
    EXPECT_EQ(WalkedSize(draft), draft.getSize());
    EXPECT_EQ(draft.getInt("d99"), 99);
}

}  // namespace
