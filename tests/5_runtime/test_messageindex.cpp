// Message index: retrieve by time, text, integer and float keys, count and
// age limits, sender/receiver/type filters, expiry and ownership.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <zulta/DataMessage.h>
#include <zulta/MessageIndex.h>
#include <zulta/MyrTime.h>

using namespace tevaku;

namespace {

MyrType T(uint16_t a, uint16_t b = 0) {
    MyrType t = NOTYPE;
    t.setLevel(0, a);
    t.setLevel(1, b);
    return t;
}

struct RetrieveDeleter {
    void operator()(RetrieveSpec* p) const { std::free(p); }
};
using RetrievePtr = std::unique_ptr<RetrieveSpec, RetrieveDeleter>;

// A zeroed subRec with every bound unset.
RetrievePtr NewRetrieve(const char* key, uint8_t keytype) {
    RetrievePtr s(static_cast<RetrieveSpec*>(std::calloc(1, sizeof(RetrieveSpec))));
    std::strcpy(s->key, key);
    s->keytype = keytype;
    s->startInt = s->endInt = INT64_NOVALUE;
    s->startFloat = s->endFloat = FLOAT64_NOVALUE;
    return s;
}

// Walks a result block and gives the "N" entry of each message in order.
std::vector<int64_t> Query(MessageIndex& index, const RetrieveSpec* subRec, bool* isNull = nullptr) {
    uint32_t size = 77, count = 77;
    char* block = index.queryMessages(subRec, size, count);
    if (isNull)
        *isNull = block == nullptr;
    std::vector<int64_t> out;
    if (!block) {
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(count, 0u);
        return out;
    }
    uint32_t off = 0;
    while (off < size) {
        uint32_t msgSize, cid;
        std::memcpy(&msgSize, block + off, 4);
        std::memcpy(&cid, block + off + 4, 4);
        EXPECT_EQ(cid, DATAMESSAGEID);
        if (cid != DATAMESSAGEID || msgSize == 0 || off + msgSize > size)
            break;
        DataMessage msg(block + off, true);
        int64_t n = -1;
        msg.getInt("N", n);
        out.push_back(n);
        off += msgSize;
    }
    EXPECT_EQ(off, size);
    EXPECT_EQ(out.size(), count);
    std::free(block);
    return out;
}

class MessageIndexTest : public ::testing::Test {
protected:
    MessageIndex index;
    uint64_t now = GetTimeNow();

    // Message n created n ms before now (n = 0 newest), ttl 60 s.
    DataMessage* Add(int64_t n, uint64_t createdAgoUs, uint32_t from = 1, uint32_t to = 2,
                     MyrType type = T(5, 1)) {
        DataMessage* m = new DataMessage(type, from);
        m->setTo(to);
        m->setCreatedTime(now - createdAgoUs);
        m->setTTL(60000000);
        m->setInt("N", n);
        EXPECT_TRUE(index.addMessage(m));
        return m;
    }
};

}  // namespace

TEST_F(MessageIndexTest, CreatedTimeFormsAndLimits) {
    ASSERT_TRUE(index.addIndexKey("Time", INDEX_TIME));
    for (int n = 0; n < 10; n++)
        Add(n, uint64_t(10 - n) * 1000);  // n = 9 is the newest
    RetrievePtr s = NewRetrieve("TIME", INDEX_TIME);

    // All form: newest first.
    EXPECT_EQ(Query(index, s.get()), (std::vector<int64_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    s->maxcount = 3;
    EXPECT_EQ(Query(index, s.get()), (std::vector<int64_t>{9, 8, 7}));
    s->maxcount = 0;
    // Created within the last 3.5 ms of `now`. The query reads the clock
    // itself: its bound lies between 3.5 ms before `now` and that plus the
    // time from setting maxage to the end of the query, so only a pass that
    // took less than the 0.5 ms between message 7 and the bound tells; a
    // pass the scheduler stretched past it is made again.
    std::vector<int64_t> withinAge;
    for (const uint64_t deadline = GetTimeNow() + 30000000;;) {
        const uint64_t before = GetTimeNow();
        s->maxage = 3500 + (before - now);
        withinAge = Query(index, s.get());
        const uint64_t after = GetTimeNow();
        if (after - before < 500 || after > deadline)
            break;
    }
    EXPECT_EQ(withinAge, (std::vector<int64_t>{9, 8, 7}));
    s->maxage = 0;

    // Range and from-start forms ascend.
    s->startTime = now - 5000;
    s->endTime = now - 3000;
    EXPECT_EQ(Query(index, s.get()), (std::vector<int64_t>{5, 6, 7}));
    s->endTime = 0;
    EXPECT_EQ(Query(index, s.get()), (std::vector<int64_t>{5, 6, 7, 8, 9}));
    s->startTime = 0;
    s->endTime = now - 5000;  // an end alone is ignored
    EXPECT_EQ(Query(index, s.get()).size(), 10u);

    // Start after end: an empty block when something lies at or after the
    // start, null when nothing does.
    bool isNull = false;
    s->startTime = now - 3000;
    s->endTime = now - 5000;
    EXPECT_TRUE(Query(index, s.get(), &isNull).empty());
    EXPECT_FALSE(isNull);
    s->startTime = now + 1000000;
    s->endTime = now + 2000000;
    EXPECT_TRUE(Query(index, s.get(), &isNull).empty());
    EXPECT_TRUE(isNull);
}

TEST_F(MessageIndexTest, SenderReceiverAndTypeFilters) {
    index.addIndexKey("time", INDEX_TIME);
    Add(1, 4000, 10, 20, T(5, 1));
    Add(2, 3000, 11, 20, T(5, 2));
    Add(3, 2000, 10, 21, T(6, 1));
    RetrievePtr s = NewRetrieve("time", INDEX_TIME);
    struct Case {
        uint32_t from, to;
        MyrType type;
        std::vector<int64_t> expected;
    };
    const Case cases[] = {
        {0, 0, NOTYPE, {3, 2, 1}},
        {10, 0, NOTYPE, {3, 1}},
        {0, 20, NOTYPE, {2, 1}},
        {10, 20, NOTYPE, {1}},
        {0, 0, T(5, 0xFFFF), {2, 1}},
        {0, 0, T(6, 1), {3}},
        {0, 0, T(7), {}},
    };
    for (const Case& c : cases) {
        s->from = c.from;
        s->to = c.to;
        s->type = c.type;
        EXPECT_EQ(Query(index, s.get()), c.expected) << c.from << "/" << c.to << "/"
                                                   << c.type.toString();
    }
}

TEST_F(MessageIndexTest, TextIntegerAndFloatKeys) {
    const char* names[] = {"delta", "alpha", "charlie", "bravo", "alpha"};
    MessageIndex fresh;
    fresh.addIndexKey("Name", INDEX_STRING);
    fresh.addIndexKey("Level", INDEX_INTEGER);
    fresh.addIndexKey("Temp", INDEX_FLOAT);
    for (int n = 0; n < 5; n++) {
        DataMessage* m = new DataMessage(T(5), 1);
        m->setInt("N", n);
        m->setString("Name", names[n]);
        m->setInt("Level", 10 - 3 * n);
        m->setFloat("Temp", n == 2 ? std::nan("") : 0.5 * n);
        ASSERT_TRUE(fresh.addMessage(m));
    }

    RetrievePtr s = NewRetrieve("Name", INDEX_STRING);
    std::strcpy(s->startString, "b");
    EXPECT_EQ(Query(fresh, s.get()), (std::vector<int64_t>{3, 2, 0}));  // bravo, charlie, delta
    std::strcpy(s->endString, "charlie");
    EXPECT_EQ(Query(fresh, s.get()), (std::vector<int64_t>{3, 2}));
    s->startString[0] = 0;
    EXPECT_EQ(Query(fresh, s.get()), (std::vector<int64_t>{0, 2, 3, 4, 1}));  // descending

    RetrievePtr i = NewRetrieve("Level", INDEX_INTEGER);  // levels 10, 7, 4, 1, -2
    i->startInt = -2;
    i->endInt = 4;
    EXPECT_EQ(Query(fresh, i.get()), (std::vector<int64_t>{4, 3, 2}));
    i->startInt = 5;
    i->endInt = INT64_NOVALUE;
    EXPECT_EQ(Query(fresh, i.get()), (std::vector<int64_t>{1, 0}));

    RetrievePtr f = NewRetrieve("Temp", INDEX_FLOAT);  // 0, 0.5, NaN (not entered), 1.5, 2
    EXPECT_EQ(Query(fresh, f.get()), (std::vector<int64_t>{4, 3, 1, 0}));
    f->startFloat = 0.5;
    f->endFloat = 1.5;
    EXPECT_EQ(Query(fresh, f.get()), (std::vector<int64_t>{1, 3}));
    bool isNull = false;
    f->startFloat = std::nan("");
    EXPECT_TRUE(Query(fresh, f.get(), &isNull).empty());
    EXPECT_TRUE(isNull);
}

TEST_F(MessageIndexTest, MissingKeysAndBadSpecs) {
    index.addIndexKey("time", INDEX_TIME);
    index.addIndexKey("Empty", INDEX_STRING);
    bool isNull = false;
    EXPECT_TRUE(Query(index, NewRetrieve("time", INDEX_TIME).get(), &isNull).empty());
    EXPECT_TRUE(isNull);  // empty index, all form
    Add(1, 1000);
    EXPECT_TRUE(Query(index, NewRetrieve("Empty", INDEX_STRING).get(), &isNull).empty());
    EXPECT_TRUE(isNull);
    EXPECT_TRUE(Query(index, NewRetrieve("empty", INDEX_STRING).get(), &isNull).empty());  // exact case
    EXPECT_TRUE(isNull);
    EXPECT_TRUE(Query(index, NewRetrieve("time", 9).get(), &isNull).empty());
    EXPECT_TRUE(isNull);
    EXPECT_TRUE(Query(index, nullptr, &isNull).empty());
    EXPECT_TRUE(isNull);

    // A key field without its terminator is read within the field.
    RetrievePtr s = NewRetrieve("", INDEX_STRING);
    std::memset(s->key, 'k', sizeof(s->key));
    std::memset(s->startString, 's', sizeof(s->startString));
    EXPECT_TRUE(Query(index, s.get(), &isNull).empty());
    EXPECT_TRUE(isNull);

    EXPECT_FALSE(index.addIndexKey("x", 0));
    EXPECT_FALSE(index.addIndexKey("x", 5));
    EXPECT_FALSE(index.removeIndexKey("x", 5));
    EXPECT_TRUE(index.removeIndexKey("never", INDEX_FLOAT));
}

TEST_F(MessageIndexTest, KeysComeAndGo) {
    index.addIndexKey("time", INDEX_TIME);
    index.addIndexKey("Level", INDEX_INTEGER);
    for (int n = 0; n < 3; n++) {
        DataMessage* m = new DataMessage(T(5), 1);
        m->setCreatedTime(now - 1000 * uint64_t(3 - n));
        m->setInt("N", n);
        m->setInt("Level", n);
        m->setTime("time", 100 + n);  // a time entry named like the created-time index
        index.addMessage(m);
    }
    // "time" twice: the created-time index stays, and a time key "time" is
    // made for messages added from now on.
    ASSERT_TRUE(index.addIndexKey("time", INDEX_TIME));
    DataMessage* late = new DataMessage(T(5), 1);
    late->setInt("N", 9);
    late->setTime("TIME", 50);
    index.addMessage(late);
    RetrievePtr byTime = NewRetrieve("time", INDEX_TIME);
    EXPECT_EQ(Query(index, byTime.get()).front(), 9);
    EXPECT_EQ(Query(index, byTime.get()).size(), 4u);

    // Removing a key keeps its messages.
    ASSERT_TRUE(index.removeIndexKey("Level", INDEX_INTEGER));
    EXPECT_EQ(index.getCount(), 4u);
    EXPECT_TRUE(Query(index, NewRetrieve("Level", INDEX_INTEGER).get()).empty());
    EXPECT_EQ(Query(index, byTime.get()).size(), 4u);

    // Without the created-time index "time" names the time key.
    ASSERT_TRUE(index.removeIndexKey("Time", INDEX_TIME));
    EXPECT_EQ(Query(index, byTime.get()), (std::vector<int64_t>{9}));
    ASSERT_TRUE(index.removeIndexKey("TIME", INDEX_TIME));  // time keys match exactly
    EXPECT_EQ(Query(index, byTime.get()).size(), 1u);
    ASSERT_TRUE(index.removeIndexKey("time", INDEX_TIME));
    bool isNull = false;
    EXPECT_TRUE(Query(index, byTime.get(), &isNull).empty());
    EXPECT_TRUE(isNull);
    EXPECT_EQ(index.getCount(), 4u);
}

TEST_F(MessageIndexTest, ExpiryAndDefaultLife) {
    index.addIndexKey("time", INDEX_TIME);
    index.addIndexKey("Level", INDEX_INTEGER);
    ASSERT_TRUE(index.setDefaultTTL(5000000));

    DataMessage* expired = new DataMessage(T(5), 1);
    expired->setCreatedTime(now - 2000000);
    expired->setTTL(1000000);
    expired->setInt("N", 1);
    expired->setInt("Level", 1);
    index.addMessage(expired);

    DataMessage* noTTLOld = new DataMessage(T(5), 1);  // default life passed
    noTTLOld->setCreatedTime(now - 6000000);
    noTTLOld->setInt("N", 2);
    noTTLOld->setInt("Level", 2);
    index.addMessage(noTTLOld);

    DataMessage* noTTLNew = new DataMessage(T(5), 1);
    noTTLNew->setCreatedTime(now - 1000);
    noTTLNew->setInt("N", 3);
    noTTLNew->setInt("Level", 1);  // shares a value with the expired one
    index.addMessage(noTTLNew);

    // Before an expiry pass the expired message is held but not returned;
    // one without a time to live is returned until the pass removes it.
    EXPECT_EQ(index.getCount(), 3u);
    RetrievePtr s = NewRetrieve("time", INDEX_TIME);
    EXPECT_EQ(Query(index, s.get()), (std::vector<int64_t>{3, 2}));

    ASSERT_TRUE(index.doMaintenance());
    EXPECT_EQ(index.getCount(), 1u);
    EXPECT_EQ(Query(index, s.get()), (std::vector<int64_t>{3}));
    EXPECT_EQ(Query(index, NewRetrieve("Level", INDEX_INTEGER).get()), (std::vector<int64_t>{3}));
}

TEST(MessageIndexOwnership, RefusedMessagesStayWithTheCaller) {
    MessageIndex index;
    EXPECT_FALSE(index.addMessage(nullptr));
    DataMessage* m = new DataMessage(T(5), 1);
    EXPECT_TRUE(index.addMessage(m));
    EXPECT_FALSE(index.addMessage(m));  // handed over twice: refused, held once
    EXPECT_EQ(index.getCount(), 1u);

    DataMessage invalid;
    char* buffer = invalid.swapMessageData(nullptr);
    EXPECT_FALSE(index.addMessage(&invalid));
    invalid.swapMessageData(buffer);
    EXPECT_EQ(index.getCount(), 1u);
    // the index deletes m when destroyed; the leak checker watches
}

TEST(MessageIndexOwnership, LargeResultsGrowTheBlock) {
    MessageIndex index;
    index.addIndexKey("time", INDEX_TIME);
    std::string payload(3000, 'x');
    for (int n = 0; n < 20; n++) {
        DataMessage* m = new DataMessage(T(5), 1);
        m->setInt("N", n);
        m->setString("payload", payload.c_str());
        index.addMessage(m);
    }
    RetrievePtr s = NewRetrieve("time", INDEX_TIME);
    EXPECT_EQ(Query(index, s.get()).size(), 20u);
}
