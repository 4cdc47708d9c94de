// Message recorder and player: recording with time gaps, replay order and
// pacing, index, metadata and CSV, moving old recordings aside, pruning,
// missing message files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <zulta/MessagePlayer.h>
#include <zulta/MyrTime.h>
#include <zulta/Utils.h>

using namespace tevaku;
namespace fs = std::filesystem;

namespace {

class MessagePlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zulta_player_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        rec = base + "/rec";
        LogSystem::SetLogLevelVerbose(0);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    static std::string Slurp(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static size_t Lines(const std::string& s) {
        size_t n = 0;
        for (char c : s) n += (c == '\n');
        return n;
    }
    static std::vector<ReplayIndexEntry> Index(const std::string& dir) {
        std::string raw = Slurp(dir + "/index.bin");
        std::vector<ReplayIndexEntry> out(raw.size() / sizeof(ReplayIndexEntry));
        memcpy((void*)out.data(), raw.data(), out.size() * sizeof(ReplayIndexEntry));
        return out;
    }
    // A message created at time t with entry "n" = i.
    static DataMessage* Msg(uint64_t t, int i) {
        MyrType type = NOTYPE;
        type.levels[0] = 3;
        DataMessage* m = new DataMessage(type, 7, 0, 0, t, 0, 0);
        m->setInt("n", i);
        m->setString("word", "hello");
        return m;
    }
    // Records count messages 1 ms apart under names "t<i>" and flushes.
    void Record(const std::string& root, int count, uint32_t maxCount = 0, uint64_t maxSize = 0) {
        MessagePlayer p;
        ASSERT_TRUE(p.initWrite(root.c_str(), maxCount, maxSize));
        uint64_t t = GetTimeNow();
        for (int i = 1; i <= count; i++) {
            DataMessage* m = Msg(t + i * 1000, i);
            ASSERT_TRUE(p.addMessage(("t" + std::to_string(i)).c_str(), m));
            delete m;
        }
        p.flushToDisk();
    }

    std::string base, rec;
};

TEST_F(MessagePlayerTest, RecordAndReplayWithGaps) {
    {
        MessagePlayer p;
        ASSERT_TRUE(p.initWrite((rec + "//").c_str(), 0, 0));
        EXPECT_EQ(p.root, rec);
        EXPECT_EQ(p.indexSize, 4096u);
        EXPECT_TRUE(p.setSubTypeList({{5, "Vision"}}));
        EXPECT_TRUE(p.setSubTypeList({{5, "Audio"}, {6, "Speech"}}));
        EXPECT_TRUE(p.setComponentNameList({{7, "Camera"}}));
        uint64_t t = GetTimeNow() + 10000;
        const uint64_t offs[] = {0, 250000, 1000000};
        for (int i = 0; i < 3; i++) {
            DataMessage* m = Msg(t + offs[i], i + 1);
            ASSERT_TRUE(p.addMessage(("trig" + std::to_string(i + 1)).c_str(), m));
            delete m;
        }
        EXPECT_FALSE(p.addMessage("x", nullptr));
        DataMessage* extra = Msg(t, 9);
        EXPECT_FALSE(p.addMessage(std::string(257, 'a').c_str(), extra));
        delete extra;
    }  // destruction flushes

    auto idx = Index(rec);
    ASSERT_EQ(idx.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(idx[i].isValid());
        EXPECT_EQ(idx[i].serial, (uint64_t)i + 1);
        EXPECT_STREQ(idx[i].msgTriggerName, ("trig" + std::to_string(i + 1)).c_str());
        EXPECT_EQ(idx[i].msg, nullptr);
        EXPECT_EQ(fs::file_size(rec + "/" + std::to_string(i + 1) + ".msg"), idx[i].size);
    }
    EXPECT_EQ(Slurp(rec + "/metadata.text"),
              "Subtype: 5=Vision\nSubtype: 6=Speech\nComponent: 7=Camera\n");
    std::string csv = Slurp(rec + "/data.csv");
    EXPECT_EQ(Lines(csv), 4u);
    EXPECT_EQ(csv.rfind(DataMessage::GetCSVHeader(",", "serial,triggername"), 0), 0u);

    MessagePlayer r;
    ASSERT_TRUE(r.initRead(rec.c_str(), 0u));
    EXPECT_EQ(r.interval, 1u);
    EXPECT_EQ(r.subtypeList.at(5), "Vision");
    EXPECT_EQ(r.componentNameList.at(7), "Camera");
    // The export reads the stored files back and matches what was recorded.
    EXPECT_EQ(r.exportToCSV(";"), csv);
    std::string listing = r.printAllString("Text");
    EXPECT_NE(listing.find("contains 3 messages"), std::string::npos);
    EXPECT_NE(listing.find("trigger: 'trig2'"), std::string::npos);
    EXPECT_NE(listing.find("hello"), std::string::npos);

    const uint32_t expectNext[] = {250, 750, 1000};
    const int64_t expectGap[] = {0, 250000, 750000};
    // Gaps between the delivery times the player stamps on the messages. The
    // pacing counts from the previous delivery's due time (or its start when
    // it was late), which lies between that call's start and its stamp; the
    // sleep itself may end up to a millisecond short of the due time.
    uint64_t prevCreated = 0, prevBefore = 0;
    for (int i = 0; i < 3; i++) {
        const char* name = nullptr;
        uint32_t msToNext = 0;
        uint64_t before = GetTimeNow();
        DataMessage* m = r.waitForNextMessage(2000, name, msToNext);
        ASSERT_NE(m, nullptr) << i;
        EXPECT_EQ(m->getInt("n"), i + 1);
        EXPECT_STREQ(name, ("trig" + std::to_string(i + 1)).c_str());
        EXPECT_EQ(r.getCurrentTriggerName(), name);
        EXPECT_EQ(msToNext, expectNext[i]);
        EXPECT_TRUE(m->getType() == NOTYPE);
        EXPECT_GE(m->getCreatedTime(), before);
        // Created when handed out, never later than the call's return.
        EXPECT_LE(m->getCreatedTime(), GetTimeNow()) << i;
        if (i > 0) {
            int64_t gap = (int64_t)(m->getCreatedTime() - prevCreated);
            int64_t slack = 1000 + (int64_t)(prevCreated - prevBefore);
            EXPECT_GE(gap, expectGap[i] - slack) << i;
            EXPECT_LT(gap, expectGap[i] + 5000000) << i;
        }
        prevCreated = m->getCreatedTime();
        prevBefore = before;
        delete m;
    }
    // A short wait while the pause runs gives nothing and counts down.
    uint32_t msToNext = 1000;
    EXPECT_EQ(r.waitForNextMessage(100, msToNext), nullptr);
    EXPECT_EQ(msToNext, 900u);
    EXPECT_EQ(r.waitForNextMessage(2000), nullptr);  // the end
    uint64_t t0 = GetTimeNow();
    EXPECT_EQ(r.waitForNextMessage(2000), nullptr);
    EXPECT_LT(GetTimeNow() - t0, 1000000u);  // not the 2000 ms wait
}

TEST_F(MessagePlayerTest, PruningKeepsNewestAndCsvKeepsAll) {
    MessagePlayer p;
    ASSERT_TRUE(p.initWrite(rec.c_str(), 3, 0));
    EXPECT_EQ(p.indexSize, 6u);
    uint64_t t = GetTimeNow();
    for (int i = 1; i <= 5; i++) {
        DataMessage* m = Msg(t + i * 1000, i);
        ASSERT_TRUE(p.addMessage("t", m));
        delete m;
        if (i == 1) {
            EXPECT_EQ(p.indexSize, 12u);  // fewer than 10 free slots: doubled
        }
    }
    p.flushToDisk();
    auto idx = Index(rec);
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(idx[0].serial, 3u);
    EXPECT_EQ(idx[2].serial, 5u);
    EXPECT_FALSE(fs::exists(rec + "/1.msg"));
    EXPECT_FALSE(fs::exists(rec + "/2.msg"));
    EXPECT_TRUE(fs::exists(rec + "/3.msg"));
    EXPECT_EQ(Lines(Slurp(rec + "/data.csv")), 6u);
}

TEST_F(MessagePlayerTest, EveryRecordPrunedLeavesAnEmptyIndex) {
    Record(rec, 4, 0, 1);  // a limit of one byte keeps nothing
    auto idx = Index(rec);
    ASSERT_EQ(idx.size(), 1u);
    EXPECT_TRUE(idx[0].isValid());
    EXPECT_EQ(idx[0].size, 0u);
    EXPECT_FALSE(fs::exists(rec + "/4.msg"));
    MessagePlayer r;
    EXPECT_FALSE(r.initRead(rec.c_str()));

    // Opened and closed without messages: one empty record, header-only CSV.
    std::string other = base + "/empty";
    { MessagePlayer p; ASSERT_TRUE(p.initWrite(other.c_str(), 0, 0)); }
    ASSERT_EQ(Index(other).size(), 1u);
    EXPECT_EQ(Lines(Slurp(other + "/data.csv")), 1u);
    EXPECT_FALSE(r.initRead(other.c_str()));
}

TEST_F(MessagePlayerTest, OldRecordingsMovedAsideNeverOverwritten) {
    Record(rec, 1);
    Record(rec, 2);
    EXPECT_EQ(Index(rec + ".0").size(), 1u);
    // An unrelated folder already holds the next name: it is left alone.
    fs::create_directory(rec + ".1");
    std::ofstream(rec + ".1/keep.txt") << "mine";
    Record(rec, 3);
    EXPECT_EQ(Slurp(rec + ".1/keep.txt"), "mine");
    EXPECT_EQ(Index(rec + ".2").size(), 2u);
    EXPECT_EQ(Index(rec).size(), 3u);

    // Without the root the oldest sibling is replayed.
    fs::remove_all(rec);
    MessagePlayer r;
    ASSERT_TRUE(r.initRead(rec.c_str(), 2u));
    EXPECT_EQ(r.root, rec + ".0");
    DataMessage* m = r.waitForNextMessage(100);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getInt("n"), 1);
    delete m;

    MessagePlayer none;
    EXPECT_FALSE(none.initRead((base + "/nothing").c_str()));
}

TEST_F(MessagePlayerTest, MissingOrDamagedMessageFileIsSkipped) {
    Record(rec, 4);
    fs::remove(rec + "/2.msg");
    std::ofstream(rec + "/3.msg", std::ios::trunc) << "not a message";
    MessagePlayer r;
    ASSERT_TRUE(r.initRead(rec.c_str(), 2u, true));  // no pacing, rotating
    std::vector<int> seen;
    for (int i = 0; i < 8; i++) {
        DataMessage* m = r.waitForNextMessage(10);
        seen.push_back(m ? (int)m->getInt("n") : 0);
        delete m;
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 0, 0, 4, 1, 0, 0, 4}));
}

TEST_F(MessagePlayerTest, TriggerNamesAreBounded) {
    MessagePlayer p;
    ASSERT_TRUE(p.initWrite(rec.c_str(), 0, 0));
    DataMessage* m = Msg(GetTimeNow(), 1);
    std::string name(200, 'n');
    ASSERT_TRUE(p.addMessage(name.c_str(), m));
    delete m;
    p.flushToDisk();
    auto idx = Index(rec);
    ASSERT_EQ(idx.size(), 1u);
    EXPECT_EQ(std::string(idx[0].msgTriggerName), std::string(126, 'n'));

    // A damaged index name without terminator is read within its field.
    idx[0].msgTriggerName[127] = 'z';
    memset(idx[0].msgTriggerName, 'q', 128);
    std::ofstream(rec + "/index.bin", std::ios::binary | std::ios::trunc)
        .write((const char*)idx.data(), sizeof(ReplayIndexEntry));
    MessagePlayer r;
    ASSERT_TRUE(r.initRead(rec.c_str(), 2u));
    const char* got = nullptr;
    DataMessage* d = r.waitForNextMessage(10, got);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(got), std::string(128, 'q'));
    delete d;
}

TEST_F(MessagePlayerTest, NameListsAndSystemIds) {
    MessagePlayer p;
    ASSERT_TRUE(p.initWrite(rec.c_str(), 0, 0));
    p.setSubTypeList({{5, "Vision"}});
    DataMessage ids;
    ids.setString((int64_t)9, "subtype", "Touch");
    ids.setString((int64_t)3, "component", "Arm");
    EXPECT_TRUE(p.setSystemIDs(&ids));
    EXPECT_EQ(p.subtypeList.size(), 1u);
    EXPECT_EQ(p.subtypeList.at(9), "Touch");
    EXPECT_EQ(p.componentNameList.at(3), "Arm");
    DataMessage empty;
    EXPECT_FALSE(p.setSystemIDs(&empty));
    EXPECT_EQ(Slurp(rec + "/metadata.text"), "Subtype: 9=Touch\nComponent: 3=Arm\n");
}

}  // namespace
