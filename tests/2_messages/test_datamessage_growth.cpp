// Growth of the message buffer over long runs of writes: the header's size
// stays exact, every block is where a reader expects it, copies take exactly
// `size` bytes, and a buffer installed by swapMessageData is grown from its
// own size, not from room reserved for an earlier buffer.  A write that
// cannot be stored leaves the message as it was, and messages nested at any
// depth copy whole.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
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

// The bytes of a message, for comparing before and after.
std::string Bytes(const DataMessage& m) { return std::string(m.getRawData(), m.getSize()); }

TEST(DataMessageGrowth, WriteThatCannotBeStoredKeepsTheOldValue) {
    static const char small[16] = "0123456789abcde";
    struct Case {
        const char* label;
        std::function<void(DataMessage&)> old;  // writes the entry under "keep"
        uint32_t size;                          // of the binary value replacing it
    } cases[] = {
        {"string, 4 GiB message", [](DataMessage& m) { m.setString("keep", "precious"); },
         0xFFFFFFF0u},
        {"integer, just past 4 GiB", [](DataMessage& m) { m.setInt("keep", 42); },
         UINT32_MAX - 17u - 4u - DATAMESSAGE_HEADER_SIZE},
        {"binary, largest value", [](DataMessage& m) { m.setData("keep", small, 3); },
         UINT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DataMessage m(CTRL_TEST, 1);
        m.setString("before", "b");
        c.old(m);
        m.setString("after", "a");
        std::string was = Bytes(m);
        // The write fails before any value byte is read.
        EXPECT_FALSE(m.setData("keep", small, c.size));
        EXPECT_EQ(Bytes(m), was);
        EXPECT_TRUE(m.hasKey("keep"));
        EXPECT_EQ(m.getUserCount(), 3u);
    }
    DataMessage m(CTRL_TEST, 1);
    m.setString("keep", "precious");
    EXPECT_FALSE(m.setData("keep", small, 0xFFFFFFF0u));
    uint32_t len = 0;
    const char* text = m.getString("keep", len);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "precious");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZULTA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZULTA_TEST_SANITIZED 1
#endif
#endif

TEST(DataMessageGrowth, GrowthRefusedByMemoryLimitKeepsTheOldValue) {
#ifdef ZULTA_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve address space beyond any small limit";
#else
    // In a child whose address space cannot take 3 GB more, a 3 GB value
    // cannot be stored; the entry it would replace stays.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsigned long pages = 0;
        FILE* f = fopen("/proc/self/statm", "r");
        if (!f || fscanf(f, "%lu", &pages) != 1) _exit(2);
        fclose(f);
        rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                       (256u << 20);
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
        static const char small[8] = "1234567";
        DataMessage m(CTRL_TEST, 1);
        m.setString("keep", "precious");
        std::string was = Bytes(m);
        if (m.setData("keep", small, 3000000000u)) _exit(4);
        if (Bytes(m) != was) _exit(5);
        uint32_t len = 0;
        const char* text = m.getString("keep", len);
        _exit(text && strcmp(text, "precious") == 0 ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// A chain of `levels` messages, each attached under "m" to the next, each
// with its own level number under "level"; the outermost is returned.
std::unique_ptr<DataMessage> Nested(int levels) {
    std::unique_ptr<DataMessage> m(new DataMessage(CTRL_TEST, 1));
    m->setInt("level", 0);
    for (int i = 1; i < levels; i++) {
        std::unique_ptr<DataMessage> outer(new DataMessage(CTRL_TEST, 1));
        outer->setInt("level", i);
        outer->setAttachedMessage("m", m.get());
        m = std::move(outer);
    }
    return m;
}

TEST(DataMessageGrowth, DeeplyNestedMessagesCopyWhole) {
    for (int levels : {256, 257, 600}) {
        SCOPED_TRACE(levels);
        std::unique_ptr<DataMessage> m = Nested(levels);
        const char* raw = m->getRawData();
        uint32_t size = m->getSize();
        ASSERT_TRUE(DataMessage::ValidateRawData(raw, size));
        struct Copy {
            const char* label;
            std::function<DataMessage*()> make;
        } copies[] = {
            {"copy()", [&] { return m->copy(); }},
            {"raw, copying", [&] { return new DataMessage(const_cast<char*>(raw), true); }},
            {"raw, const", [&] { return new DataMessage(raw); }},
            {"raw, bounded", [&] { return new DataMessage(raw, size); }},
            {"message, bounded", [&] { return new DataMessage(*m, size + 1); }},
            {"raw, adopted", [&] {
                 char* own = static_cast<char*>(malloc(size));
                 memcpy(own, raw, size);
                 return new DataMessage(own, false);
             }},
        };
        for (const Copy& c : copies) {
            SCOPED_TRACE(c.label);
            std::unique_ptr<DataMessage> copy(c.make());
            EXPECT_EQ(Bytes(*copy), Bytes(*m));
        }
        // The attached copy one level down holds the rest of the chain.
        std::unique_ptr<DataMessage> inner(m->getAttachedMessageCopy("m"));
        ASSERT_NE(inner, nullptr);
        EXPECT_EQ(inner->getInt("level"), levels - 2);
        // (the content size is the entry's size word: the value length + 8)
        EXPECT_EQ(inner->getSize() + 8u, m->getContentSize("m"));

        // The check still reaches the bottom: damage the innermost entry's
        // key terminator and the whole chain is refused.
        std::string damaged(raw, size);
        size_t at = damaged.rfind(std::string("level\0", 6));
        ASSERT_NE(at, std::string::npos);
        damaged[at + 5] = 'x';
        EXPECT_FALSE(DataMessage::ValidateRawData(damaged.data(), size));
        DataMessage refused(damaged.data());
        EXPECT_EQ(refused.getSize(), DATAMESSAGE_HEADER_SIZE);
    }
}

}  // namespace
