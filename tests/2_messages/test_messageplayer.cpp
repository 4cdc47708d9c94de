// Message recorder and player: recording with time gaps, replay order and
// pacing, index, metadata and CSV, moving old recordings aside, pruning,
// missing message files; a recorder killed in the middle of a flush or
// stopped by a full disk, links planted in its directory, times out of
// recording order and long gaps in replay; a recorder opened twice; two
// recorders on one folder (in two processes or one), a child forked from a
// recorder (also one stopped before it ran anything), recorders racing for
// a folder, lock files planted or shared between folders; message files
// that disagree with their records.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <zulta/MessagePlayer.h>
#include <zulta/MyrTime.h>
#include <zulta/Utils.h>

#include "log_collector.h"

using namespace tevaku;
namespace fs = std::filesystem;

namespace {

// Reports of a recorder child, one per flush: the last serial it holds and
// whether the flush succeeded.
struct FlushReport {
    uint64_t serial;
    uint64_t ok;
};

// Records `count` messages (entry "n" = serial), flushing every `every` and
// reporting each flush on fd; ends with the destructor's flush.
void RecordAndReport(const char* root, int count, int every, uint32_t maxCount, int fd) {
    MessagePlayer p;
    if (!p.initWrite(root, maxCount, 0)) _exit(5);
    for (int i = 1; i <= count; i++) {
        MyrType type = NOTYPE;
        type.levels[0] = 3;
        DataMessage m(type, 7, 0, 0, GetTimeNow(), 0, 0);
        m.setInt("n", i);
        m.setString("word", std::string(40 + i % 50, 'w').c_str());
        if (!p.addMessage(("t" + std::to_string(i)).c_str(), &m)) _exit(6);
        if (i % every == 0) {
            FlushReport r{(uint64_t)i, p.flushToDisk() ? 1u : 0u};
            if (write(fd, &r, sizeof(r)) != (ssize_t)sizeof(r)) _exit(7);
        }
    }
}

// The recorder child started by RecorderKilledAtEveryFlushStep runs here,
// in a fresh process so that it reads its crash step.
const int g_recorderRole = [] {
    const char* root = getenv("ZMP_ROOT");
    if (!root) return 0;
    LogSystem::SetLogLevelVerbose(0);
    RecordAndReport(root, atoi(getenv("ZMP_COUNT")), atoi(getenv("ZMP_EVERY")),
                    (uint32_t)atoi(getenv("ZMP_MAX")), atoi(getenv("ZMP_FD")));
    _exit(0);
}();

// Reads the reports until the child has gone; returns the last one that
// succeeded (serial 0 when none) and how many failed.
FlushReport ReadReports(int fd, int* failed = nullptr) {
    FlushReport last{0, 0}, r;
    int bad = 0;
    while (read(fd, &r, sizeof(r)) == (ssize_t)sizeof(r)) {
        if (r.ok)
            last = r;
        else
            bad++;
    }
    if (failed) *failed = bad;
    return last;
}

// Replays a recording without pacing: the "n" of every message in order, 0
// for a record that gave nothing. Empty when it cannot be opened.
std::vector<int64_t> Replay(const std::string& root) {
    std::vector<int64_t> out;
    MessagePlayer r;
    if (!r.initRead(root.c_str(), 2u)) return out;
    while (r.curIndex < r.indexSize) {
        DataMessage* m = r.waitForNextMessage(0);
        out.push_back(m ? m->getInt("n") : 0);
        delete m;
    }
    return out;
}

std::vector<int64_t> Serials(int from, int to) {
    std::vector<int64_t> v;
    for (int i = from; i <= to; i++) v.push_back(i);
    return v;
}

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
    // Records messages created at the given times under names "t<i>".
    void RecordAt(const std::string& root, const std::vector<uint64_t>& times) {
        MessagePlayer p;
        ASSERT_TRUE(p.initWrite(root.c_str(), 0, 0));
        for (size_t i = 0; i < times.size(); i++) {
            DataMessage* m = Msg(times[i], (int)i + 1);
            ASSERT_TRUE(p.addMessage(("t" + std::to_string(i + 1)).c_str(), m));
            delete m;
        }
        p.flushToDisk();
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

// A name longer than the record's field is cut before the first character
// that would not fit whole, and the cut is logged; the recording's CSV then
// holds the kept part as it is.
TEST_F(MessagePlayerTest, LongTriggerNamesAreCutBetweenCharacters) {
    const std::string sun = "\xe6\x97\xa5", face = "\xf0\x9f\x98\x80";
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; i++) out += s;
        return out;
    };
    struct Case {
        std::string name;
        std::string kept;
    } cases[] = {
        {"a" + times(sun, 42), "a" + times(sun, 41)},      // 127 bytes: the last one cut
        {"a" + times(face, 32), "a" + times(face, 31)},    // 129 bytes
        {"ab" + times(face, 32), "ab" + times(face, 31)},  // the field ends between two
        {times("\xe9", 130), times("\xe9", 126)},           // no UTF-8: cut at the field
        {std::string(126, 'k'), std::string(126, 'k')},    // fits: kept whole, no line
    };
    for (const Case& c : cases) {
        fs::remove_all(rec);
        LogCollector log;
        {
            MessagePlayer p;
            ASSERT_TRUE(p.initWrite(rec.c_str(), 0, 0));
            DataMessage* m = Msg(GetTimeNow(), 1);
            ASSERT_TRUE(p.addMessage(c.name.c_str(), m));
            delete m;
            p.flushToDisk();
        }
        auto idx = Index(rec);
        ASSERT_EQ(idx.size(), 1u);
        EXPECT_EQ(std::string(idx[0].msgTriggerName), c.kept) << c.name.size();
        EXPECT_NE(Slurp(rec + "/data.csv").find("," + c.kept + ","), std::string::npos);
        const std::string line = "(" + std::to_string(c.name.size()) +
                                 " bytes) stored cut to its first " +
                                 std::to_string(c.kept.size()) + " bytes";
        EXPECT_EQ(log.count(line), c.kept == c.name ? 0 : 1)
            << ::testing::PrintToString(log.lines);
    }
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

// The recorder killed (SIGKILL) at each named step of its flushes, with and
// without pruning: the recording replays every record it lists, in order,
// and at least the records of the last flush that completed.
TEST_F(MessagePlayerTest, RecorderKilledAtEveryFlushStep) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "built without crash points";
#endif
    struct Case {
        const char* step;
        int pass;
        uint32_t maxCount;
    };
    // Flushes come every 6 messages; the index is replaced once when the
    // recording opens and once per flush.
    const Case cases[] = {
        {"recorder-flush-begin", 3, 0},     {"recorder-flush-message", 1, 0},
        {"recorder-flush-message", 10, 0},  {"recorder-flush-csv", 2, 0},
        {"recorder-flush-synced", 2, 0},    {"file-replace-written", 1, 0},
        {"file-replace-written", 3, 0},     {"file-replace-synced", 3, 0},
        {"file-replace-renamed", 3, 0},     {"recorder-flush-indexed", 2, 0},
        {"recorder-flush-synced", 3, 8},    {"file-replace-written", 4, 8},
        {"file-replace-renamed", 4, 8},     {"recorder-flush-indexed", 3, 8},
        {"recorder-flush-pruned", 2, 8},    {"recorder-flush-pruned", 5, 8},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " #" + std::to_string(c.pass) + " max " +
                     std::to_string(c.maxCount));
        std::string root = base + "/crash" + std::to_string(n++);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            setenv("ZMP_ROOT", root.c_str(), 1);
            setenv("ZMP_COUNT", "60", 1);
            setenv("ZMP_EVERY", "6", 1);
            setenv("ZMP_MAX", std::to_string(c.maxCount).c_str(), 1);
            setenv("ZMP_FD", std::to_string(fds[1]).c_str(), 1);
            setenv("ZULTA_CRASH_AT", c.step, 1);
            setenv("ZULTA_CRASH_COUNT", std::to_string(c.pass).c_str(), 1);
            execl("/proc/self/exe", "test_messageplayer", static_cast<char*>(nullptr));
            _exit(98);
        }
        close(fds[1]);
        FlushReport last = ReadReports(fds[0]);
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        // Killed while opening, before any index: nothing was flushed.
        std::error_code ec;
        uintmax_t indexBytes = fs::file_size(root + "/index.bin", ec);
        if (!ec) {
            EXPECT_EQ(indexBytes % sizeof(ReplayIndexEntry), 0u);
        } else {
            EXPECT_EQ(last.serial, 0u);
        }
        std::vector<int64_t> got = Replay(root);
        // Every listed record plays, the newest ones in serial order.
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_NE(got[i], 0) << i;
            if (i > 0) {
                EXPECT_EQ(got[i], got[i - 1] + 1) << i;
            }
        }
        uint64_t keep = last.serial;
        if (c.maxCount && keep > c.maxCount) keep = c.maxCount;
        EXPECT_GE(got.size(), keep);
        if (keep) {
            ASSERT_FALSE(got.empty());
            EXPECT_GE((uint64_t)got.back(), last.serial);
        }
    }
}

// The recorder killed at random moments of a long recording: the same holds.
TEST_F(MessagePlayerTest, RecorderKilledAtRandomMoments) {
    std::mt19937 rng((uint32_t)GetTimeNow());
    for (int run = 0; run < 10; run++) {
        uint32_t maxCount = run % 3 == 2 ? 25 : 0;
        SCOPED_TRACE("run " + std::to_string(run) + " max " + std::to_string(maxCount));
        std::string root = base + "/random" + std::to_string(run);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            RecordAndReport(root.c_str(), 1 << 30, 10, maxCount, fds[1]);
            _exit(0);
        }
        close(fds[1]);
        // Killed after a few flushes, somewhere in the next one or before it.
        int flushes = 1 + (int)(rng() % 4);
        FlushReport r, last{0, 0};
        for (int i = 0; i < flushes && read(fds[0], &r, sizeof(r)) == (ssize_t)sizeof(r); i++)
            if (r.ok) last = r;
        usleep(rng() % 3000);
        kill(pid, SIGKILL);
        FlushReport more = ReadReports(fds[0]);
        if (more.serial) last = more;
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_GT(last.serial, 0u);

        std::vector<int64_t> got = Replay(root);
        for (size_t i = 1; i < got.size(); i++) {
            EXPECT_EQ(got[i], got[i - 1] + 1) << i;
        }
        EXPECT_GE(got.size(), maxCount ? std::min<uint64_t>(last.serial, maxCount) : last.serial);
        if (!got.empty()) {
            EXPECT_NE(got.front(), 0);
            EXPECT_GE((uint64_t)got.back(), last.serial);
        }
    }
}

// A file size limit stands in for a full disk: a flush that cannot write
// everything says so, the index keeps the records of the last flush that
// completed, every record it lists plays, and "data.csv" holds whole rows.
TEST_F(MessagePlayerTest, FullDiskKeepsTheLastCompletedFlush) {
    struct Case {
        rlim_t limit;  // bytes per file
        const char* what;
        uint64_t flushed;  // records of the flushes that complete
    };
    const Case cases[] = {
        {200, "no message file fits", 0},
        {2500, "the CSV and the index fill in the same flush", 10},
        {6000, "the CSV fills before the index", 30},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string root = base + "/full" + std::to_string(n++);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {c.limit, c.limit};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(4);
            RecordAndReport(root.c_str(), 80, 5, 0, fds[1]);
            _exit(0);
        }
        close(fds[1]);
        int failed = 0;
        FlushReport last = ReadReports(fds[0], &failed);
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        EXPECT_GT(failed, 0);
        EXPECT_EQ(last.serial, c.flushed);
        EXPECT_EQ(fs::file_size(root + "/index.bin") % sizeof(ReplayIndexEntry), 0u);
        std::vector<int64_t> got = Replay(root);
        EXPECT_GE(got.size(), last.serial);
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], (int64_t)i + 1);

        std::string csv = Slurp(root + "/data.csv");
        if (!csv.empty()) {
            EXPECT_EQ(csv.back(), '\n');
            EXPECT_EQ(csv.rfind(DataMessage::GetCSVHeader(",", "serial,triggername"), 0), 0u);
            // Rows are whole and in order: each starts with its serial.
            std::istringstream lines(csv);
            std::string line;
            std::getline(lines, line);
            for (int row = 1; std::getline(lines, line); row++)
                EXPECT_EQ(line.rfind(std::to_string(row) + ",", 0), 0u) << line;
        }
    }
}

// Links planted in the recording's directory (by another user when the test
// runs as root) are refused: the flush or the name list reports failure and
// the links' targets are unchanged.
TEST_F(MessagePlayerTest, PlantedLinksAreNotFollowed) {
    const char* names[] = {"1.msg", "data.csv", "index.bin", "metadata.bin", "metadata.text"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        std::string root = base + "/links_" + name;
        std::string target = base + "/target_" + name;
        std::ofstream(target) << "precious";
        MessagePlayer p;
        ASSERT_TRUE(p.initWrite(root.c_str(), 0, 0));
        std::string link = root + "/" + name;
        if (geteuid() == 0) {
            ASSERT_EQ(chmod(base.c_str(), 0755), 0);
            ASSERT_EQ(chmod(root.c_str(), 0777), 0);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
                unlink(link.c_str());
                _exit(symlink(target.c_str(), link.c_str()) == 0 ? 0 : 3);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            fs::remove(link);
            fs::create_symlink(target, link);
        }
        DataMessage* m = Msg(GetTimeNow(), 1);
        ASSERT_TRUE(p.addMessage("t", m));
        delete m;
        bool meta = std::string(name).rfind("metadata", 0) == 0;
        if (meta)
            EXPECT_FALSE(p.setSubTypeList({{5, "Vision"}}));
        else
            EXPECT_FALSE(p.flushToDisk());
        EXPECT_EQ(Slurp(target), "precious");
        EXPECT_TRUE(fs::is_symlink(link));
    }

    // A recording folder the caller names through a link is the caller's
    // choice: it records and replays.
    fs::create_directory(base + "/real");
    fs::create_directory_symlink(base + "/real", base + "/via");
    Record(base + "/via", 3);
    EXPECT_EQ(Replay(base + "/via"), (std::vector<int64_t>{1, 2, 3}));
}

// Replay gaps: every record plays, in record order; a gap of up to a day is
// kept whole, a longer one (a first time of a clock years slow, a recording
// stopped for days) plays at once; a message created before one already
// played follows without a pause, and the pause after it counts from the
// latest time played; a time later than the moment of replay pauses neither
// before nor after it.
TEST_F(MessagePlayerTest, GapsAreWholeAndEveryRecordPlays) {
    const uint64_t S = 1000000, DAY = 86400 * S;
    const uint64_t T = GetTimeNow() - 100 * DAY;
    const uint64_t FUTURE = T | (1ULL << 62);
    struct Case {
        const char* what;
        std::vector<uint64_t> times;
        std::vector<uint64_t> gapsMs;    // nextMsgTime after each delivery
    };
    const Case cases[] = {
        {"gap of a day", {T, T + DAY, T + DAY + S}, {86400000ULL, 1000, 1000}},
        {"gap of a day and a microsecond", {T, T + DAY + 1, T + DAY + 1 + S}, {0, 1000, 1000}},
        {"50-day gap", {T, T + 50 * DAY, T + 50 * DAY + S}, {0, 1000, 1000}},
        {"first time 1 us", {1, T, T + S}, {0, 1000, 1000}},
        {"a clock years slow after the first", {T, 5 * S, 6 * S, T + S}, {0, 0, 1000, 1000}},
        {"time jumps far ahead", {T, T + S, FUTURE, T + 2 * S}, {1000, 0, 1000, 1000}},
        {"time runs backwards", {T, T + S, T - 40 * DAY, T + 2 * S}, {1000, 0, 1000, 1000}},
        {"several posters a little out of order", {T, T + 2 * S, T + S, T + 3 * S},
         {2000, 0, 1000, 1000}},
        {"first time ahead of the rest", {T + 41 * DAY + 7, T, T + S, T + 3 * S}, {0, 0, 0, 1000}},
        {"first time far ahead", {FUTURE, T, T + S}, {0, 1000, 1000}},
        {"last time far ahead", {T, T + S, FUTURE}, {1000, 0, 1000}},
        {"a past time far ahead of its neighbours", {T, T + S, T + 90 * DAY, T + 3 * S, T + 4 * S},
         {1000, 0, 0, 0, 1000}},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string root = base + "/gaps" + std::to_string(k++);
        RecordAt(root, c.times);
        ASSERT_EQ(Index(root).size(), c.times.size());

        MessagePlayer r;
        ASSERT_TRUE(r.initRead(root.c_str(), 1u));
        std::vector<int64_t> played;
        std::vector<uint64_t> gaps;
        for (size_t i = 0; i < c.times.size(); i++) {
            uint32_t msToNext = 0;
            DataMessage* m = r.waitForNextMessage(0, msToNext);
            played.push_back(m ? m->getInt("n") : 0);
            if (m) {
                gaps.push_back(r.nextMsgTime);
                EXPECT_EQ(msToNext, (uint32_t)std::min<uint64_t>(r.nextMsgTime, 0xFFFFFFFFu));
            }
            delete m;
            r.nextMsgTime = 0;  // no waiting between the calls
        }
        EXPECT_EQ(played, Serials(1, (int)c.times.size()));
        EXPECT_EQ(gaps, c.gapsMs);
    }

    // While the longest pause runs, a short wait returns nothing and counts
    // down without wrapping below zero.
    std::string root = base + "/longwait";
    RecordAt(root, {T, T + DAY});
    MessagePlayer r;
    ASSERT_TRUE(r.initRead(root.c_str(), 1u));
    uint32_t msToNext = 0;
    delete r.waitForNextMessage(0, msToNext);
    EXPECT_EQ(msToNext, 86400000u);
    EXPECT_EQ(r.nextMsgTime, 86400000ULL);
    EXPECT_EQ(r.waitForNextMessage(5, msToNext), nullptr);
    EXPECT_EQ(msToNext, 86400000u - 5);
    msToNext = 3;
    EXPECT_EQ(r.waitForNextMessage(5, msToNext), nullptr);
    EXPECT_EQ(msToNext, 0u);
}


// Messages whose creation times are not in recording order (two posters
// whose later-created message is recorded first, a late one, a bad clock)
// all play whole and in order, unpaced and paced. Paced, a message created
// before one already played follows at once and the pause after it counts
// from the latest time played; a time two days ahead of now was never a
// recorded time and gives no pause (nothing here waits more than 10 ms).
TEST_F(MessagePlayerTest, TimingCasesPlayWholeAndInOrder) {
    const uint64_t M = 1000;  // 1 ms
    const uint64_t B = GetTimeNow() - 10000 * M;
    const uint64_t AHEAD = GetTimeNow() + 2ULL * 86400000ULL * M;
    struct Case {
        const char* what;
        std::vector<uint64_t> times;
        std::vector<uint32_t> gapsMs;  // msToNext after each delivery
    };
    const Case cases[] = {
        {"in order", {B, B + 10 * M, B + 20 * M}, {10, 10, 1000}},
        {"last two swapped", {B, B + 10 * M, B + 20 * M, B + 40 * M, B + 30 * M},
         {10, 10, 20, 0, 1000}},
        {"two in reverse order", {B + 10 * M, B}, {0, 1000}},
        {"a late message older than the first", {B, B + 10 * M, B + 20 * M, B - 5 * M},
         {10, 10, 0, 1000}},
        {"one created 2 s earlier in the middle",
         {B, B + 10 * M, B - 2000 * M, B + 20 * M, B + 30 * M}, {10, 0, 10, 10, 1000}},
        {"creation time 1 us", {B, B + 10 * M, 1, B + 20 * M, 1}, {10, 0, 10, 0, 1000}},
        {"first creation time 1 us", {1, B, B + 10 * M}, {0, 10, 1000}},
        {"times 2 days ahead", {AHEAD, AHEAD + 10 * M, AHEAD + 20 * M}, {0, 0, 1000}},
        {"times 2 days ahead between others",
         {B, AHEAD, B + 10 * M, AHEAD + 10 * M, B + 20 * M}, {0, 10, 0, 10, 1000}},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string root = base + "/timing" + std::to_string(k++);
        RecordAt(root, c.times);
        ASSERT_EQ(Index(root).size(), c.times.size());
        const std::vector<int64_t> all = Serials(1, (int)c.times.size());
        EXPECT_EQ(Replay(root), all);

        MessagePlayer r;
        ASSERT_TRUE(r.initRead(root.c_str(), 1u));
        std::vector<int64_t> played;
        std::vector<uint32_t> gaps;
        std::vector<std::string> names;
        uint64_t deadline = GetTimeNow() + 60000 * M;
        while (played.size() < c.times.size() && r.curIndex <= r.indexSize &&
               GetTimeNow() < deadline) {
            const char* name = nullptr;
            uint32_t msToNext = 0;
            DataMessage* m = r.waitForNextMessage(50, name, msToNext);
            if (!m) continue;
            played.push_back(m->getInt("n"));
            gaps.push_back(msToNext);
            names.push_back(name);
            delete m;
        }
        EXPECT_EQ(played, all);
        EXPECT_EQ(gaps, c.gapsMs);
        for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(names[i], "t" + std::to_string(i + 1));
    }

    // With rotate, the second pass is paced as the first.
    std::string root = base + "/timingrotate";
    RecordAt(root, {B + 40 * M, B + 10 * M, B + 20 * M, B + 50 * M});
    MessagePlayer r;
    ASSERT_TRUE(r.initRead(root.c_str(), 1u, true));
    std::vector<uint32_t> gaps;
    for (int i = 0; i < 8; i++) {
        uint32_t msToNext = 0;
        DataMessage* m = r.waitForNextMessage(0, msToNext);
        ASSERT_NE(m, nullptr) << i;
        EXPECT_EQ(m->getInt("n"), i % 4 + 1);
        gaps.push_back(msToNext);
        delete m;
        r.nextMsgTime = 0;
    }
    EXPECT_EQ(gaps, (std::vector<uint32_t>{0, 0, 10, 1000, 0, 0, 10, 1000}));
}

// A second opening of a recorder object writes what the first recording
// still holds into the first folder before it starts the new one: on the
// same root (the first recording moved aside), on another root, and when
// the new root is refused.
TEST_F(MessagePlayerTest, SecondInitWriteKeepsTheFirstRecording) {
    auto addPending = [](MessagePlayer& p, int count) {
        for (int i = 1; i <= count; i++) {
            // Created at the recorder's last write: no flush of its own.
            DataMessage* m = Msg(p.lastWriteTime + (uint64_t)i, i);
            ASSERT_TRUE(p.addMessage(("t" + std::to_string(i)).c_str(), m));
            delete m;
        }
        ASSERT_NE(p.curWrite, p.curIndex);  // still pending
    };
    {
        MessagePlayer p;
        ASSERT_TRUE(p.initWrite(rec.c_str(), 0, 0));
        addPending(p, 50);
        ASSERT_TRUE(p.initWrite(rec.c_str(), 0, 0));
        addPending(p, 3);
    }
    EXPECT_EQ(Replay(rec + ".0"), Serials(1, 50));
    EXPECT_EQ(Lines(Slurp(rec + ".0/data.csv")), 51u);
    EXPECT_EQ(Replay(rec), Serials(1, 3));

    std::string a = base + "/a", b = base + "/b", c = base + "/c", d = base + "/d";
    {
        MessagePlayer p;
        ASSERT_TRUE(p.initWrite(a.c_str(), 0, 0));
        addPending(p, 20);
        ASSERT_TRUE(p.initWrite(b.c_str(), 0, 0));
        EXPECT_EQ(Replay(a), Serials(1, 20));

        MessagePlayer holder;
        ASSERT_TRUE(holder.initWrite(d.c_str(), 0, 0));
        MessagePlayer q;
        ASSERT_TRUE(q.initWrite(c.c_str(), 0, 0));
        addPending(q, 5);
        EXPECT_FALSE(q.initWrite(d.c_str(), 0, 0));
        EXPECT_EQ(Replay(c), Serials(1, 5));
    }
    EXPECT_FALSE(fs::exists(d + ".0"));
}

// A child forked while a recorder lives (a worker forked without exec)
// holds no lock on the recorder's folder: once the recorder is gone a new
// recorder opens the folder while the child still lives. The child's copy of
// the recorder writes nothing, not even when it ends.
TEST_F(MessagePlayerTest, ForkedChildDoesNotHoldTheFolder) {
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    auto p = std::make_unique<MessagePlayer>();
    ASSERT_TRUE(p->initWrite(rec.c_str(), 0, 0));
    for (int i = 1; i <= 5; i++) {
        DataMessage* m = Msg(p->lastWriteTime + (uint64_t)i, i);
        ASSERT_TRUE(p->addMessage("t", m));
        delete m;
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go[1]);
        close(ready[0]);
        // The copy neither flushes nor names its metadata into the folder.
        int code = 0;
        if (p->flushToDisk()) code = 2;
        if (p->setSubTypeList({{5, "Vision"}})) code = 3;
        char c = 1;
        if (write(ready[1], &c, 1) != 1) code = 4;
        if (read(go[0], &c, 1) != 1) code = 5;
        DataMessage* m = Msg(GetTimeNow(), 99);
        p->addMessage("t", m);
        delete m;
        p.reset();
        _exit(code);
    }
    close(go[0]);
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    p.reset();  // writes the five messages and lets go of the folder
    {
        LogCollector log;
        MessagePlayer q;
        EXPECT_TRUE(q.initWrite(rec.c_str(), 0, 0));  // the child still lives
        EXPECT_EQ(log.count("in use by another recorder"), 0);
        DataMessage* m = Msg(q.lastWriteTime + 1, 1);
        ASSERT_TRUE(q.addMessage("t", m));
        delete m;
        c = 1;
        ASSERT_EQ(write(go[1], &c, 1), 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    close(go[1]);
    close(ready[0]);
    EXPECT_EQ(Replay(rec + ".0"), Serials(1, 5));
    EXPECT_FALSE(fs::exists(rec + ".0/metadata.text"));
    EXPECT_EQ(Replay(rec), Serials(1, 1));
    EXPECT_EQ(Lines(Slurp(rec + "/data.csv")), 2u);
}

// Set while a test forks a child that must stop before anything of the
// kit runs in it: this fork handler, taken before any of the kit's, stops
// the child at once (before the recorder's handler lets go of anything).
std::atomic<bool> g_stopForkedChild{false};
const int g_stopChildHandler = [] {
    return pthread_atfork(nullptr, nullptr, [] {
        if (g_stopForkedChild) raise(SIGSTOP);
    });
}();

// A recorder in another process (of user nobody when asked): its initWrite
// on root succeeds (exit 0) or is refused (exit 5).
int RecorderElsewhere(const std::string& root, bool asNobody = false) {
    pid_t pid = fork();
    if (pid == 0) {
        if (asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        LogSystem::SetLogLevelVerbose(0);
        MessagePlayer p;
        _exit(p.initWrite(root.c_str(), 0, 0) ? 0 : 5);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Once the recorder object is gone its folder is free, whatever a child
// forked while it lived is doing: here the child is stopped before it ran
// anything at all after the fork.
TEST_F(MessagePlayerTest, ChildForkedAMomentAgoHoldsNothing) {
    ASSERT_EQ(g_stopChildHandler, 0);
    auto p = std::make_unique<MessagePlayer>();
    ASSERT_TRUE(p->initWrite(rec.c_str(), 0, 0));
    g_stopForkedChild = true;
    pid_t child = fork();
    if (child == 0) _exit(0);
    g_stopForkedChild = false;
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    EXPECT_TRUE(WIFSTOPPED(status)) << status;
    EXPECT_EQ(RecorderElsewhere(rec), 5);  // the recorder lives: in use
    p.reset();
    EXPECT_EQ(RecorderElsewhere(rec), 0);  // gone: free, the child still stopped
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

// A child that records into root: `first` messages, a flush reported on
// up, then (after a byte on down) `second` more and another report. It
// holds its recorder until then.
pid_t RecorderChild(const std::string& root, int first, int second, int up, int down) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    {
        MessagePlayer p;
        if (!p.initWrite(root.c_str(), 0, 0)) _exit(5);
        uint64_t t = GetTimeNow();
        for (int i = 1; i <= first + second; i++) {
            MyrType type = NOTYPE;
            type.levels[0] = 3;
            DataMessage m(type, 7, 0, 0, t + (uint64_t)i * 1000, 0, 0);
            m.setInt("n", i);
            if (!p.addMessage(("a" + std::to_string(i)).c_str(), &m)) _exit(6);
            if (i == first || i == first + second) {
                FlushReport r{(uint64_t)i, p.flushToDisk() ? 1u : 0u};
                if (write(up, &r, sizeof(r)) != (ssize_t)sizeof(r)) _exit(7);
                char go;
                if (i == first && read(down, &go, 1) != 1) _exit(8);
            }
        }
    }
    _exit(0);
}

// A recorder holds its folder: a second recorder in another process is
// refused while the first lives and moves nothing away; once the holder
// has been killed the folder is free again. A folder moved away from under
// a recorder is not written through its old name.
TEST_F(MessagePlayerTest, RecorderHoldsItsFolder) {
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t a = RecorderChild(rec, 500, 200, up[1], down[0]);
    ASSERT_GT(a, 0);
    FlushReport r{0, 0};
    ASSERT_EQ(read(up[0], &r, sizeof(r)), (ssize_t)sizeof(r));
    EXPECT_EQ(r.ok, 1u);
    {
        LogCollector log;
        // A recorder with a message still pending elsewhere: once refused,
        // it writes nothing into the folder in use, not even when it ends.
        MessagePlayer b;
        ASSERT_TRUE(b.initWrite((base + "/mine").c_str(), 0, 0));
        DataMessage* pending = Msg(GetTimeNow(), 999);
        ASSERT_TRUE(b.addMessage("b", pending));
        delete pending;
        EXPECT_FALSE(b.initWrite(rec.c_str(), 0, 0));
        EXPECT_EQ(log.count("in use by another recorder"), 1);
        DataMessage* m = Msg(GetTimeNow(), 1);
        EXPECT_FALSE(b.addMessage("b", m));
        delete m;
    }
    EXPECT_FALSE(fs::exists(rec + ".0"));
    char go = 1;
    ASSERT_EQ(write(down[1], &go, 1), 1);
    ASSERT_EQ(read(up[0], &r, sizeof(r)), (ssize_t)sizeof(r));
    EXPECT_EQ(r.serial, 700u);
    EXPECT_EQ(r.ok, 1u);
    int status = 0;
    ASSERT_EQ(waitpid(a, &status, 0), a);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Replay(rec), Serials(1, 700));
    {
        MessagePlayer p;
        ASSERT_TRUE(p.initRead(rec.c_str(), 2u));
        const char* name = nullptr;
        DataMessage* m = p.waitForNextMessage(0, name);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(name, "a1");
        delete m;
    }

    // A holder killed with SIGKILL leaves the folder free.
    std::string rec2 = base + "/rec2";
    pid_t c = RecorderChild(rec2, 10, 0, up[1], down[0]);
    ASSERT_GT(c, 0);
    ASSERT_EQ(read(up[0], &r, sizeof(r)), (ssize_t)sizeof(r));
    EXPECT_EQ(r.ok, 1u);
    ASSERT_EQ(kill(c, SIGKILL), 0);
    ASSERT_EQ(waitpid(c, &status, 0), c);
    Record(rec2, 3);
    EXPECT_EQ(Replay(rec2 + ".0"), Serials(1, 10));
    EXPECT_EQ(Replay(rec2), Serials(1, 3));
    for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);

    // The folder renamed while its recorder lives: a new folder under the
    // old name belongs to someone else and is left as it is.
    std::string rec3 = base + "/rec3";
    auto p = std::make_unique<MessagePlayer>();
    ASSERT_TRUE(p->initWrite(rec3.c_str(), 0, 0));
    DataMessage* m = Msg(GetTimeNow(), 1);
    ASSERT_TRUE(p->addMessage("t", m));
    ASSERT_TRUE(p->flushToDisk());
    fs::rename(rec3, rec3 + ".moved");
    fs::create_directory(rec3);
    std::ofstream(rec3 + "/2.msg") << "theirs";
    {
        LogCollector log;
        ASSERT_TRUE(p->addMessage("t", m));
        EXPECT_FALSE(p->flushToDisk());
        EXPECT_EQ(log.count("no longer the recorder's folder"), 1);
        EXPECT_FALSE(p->setSubTypeList({{5, "Vision"}}));
    }
    delete m;
    p.reset();  // nor when it ends
    EXPECT_EQ(Slurp(rec3 + "/2.msg"), "theirs");
    EXPECT_FALSE(fs::exists(rec3 + "/index.bin"));
    EXPECT_FALSE(fs::exists(rec3 + "/data.csv"));
    EXPECT_EQ(Replay(rec3 + ".moved"), Serials(1, 1));
}

// A folder removed whole while its recorder lives, and a new one made under
// its name (the file system may give the new folder the number the old one
// had): the new folder is another's. A recorder of another process records
// into it, one of this process may too, and the first recorder writes
// nothing there, not even when it ends.
TEST_F(MessagePlayerTest, AFolderRemovedUnderItsRecorderIsNotTakenForItsOwn) {
    auto p = std::make_unique<MessagePlayer>();
    ASSERT_TRUE(p->initWrite(rec.c_str(), 0, 0));
    DataMessage* m = Msg(GetTimeNow(), 1);
    ASSERT_TRUE(p->addMessage("t", m));
    ASSERT_TRUE(p->flushToDisk());
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        fs::remove_all(rec);
        ASSERT_TRUE(fs::create_directory(rec));
        EXPECT_EQ(RecorderElsewhere(rec), 0);  // the folder is free
        {
            MessagePlayer q;
            EXPECT_TRUE(q.initWrite(rec.c_str(), 0, 0));  // in this process too
        }
        fs::remove_all(rec);
        ASSERT_TRUE(fs::create_directory(rec));
        std::ofstream(rec + "/2.msg") << "theirs";
        ASSERT_TRUE(p->addMessage("t", m));
        EXPECT_FALSE(p->flushToDisk());
        EXPECT_FALSE(p->setSubTypeList({{5, "Vision"}}));
        EXPECT_EQ(Slurp(rec + "/2.msg"), "theirs");
        EXPECT_FALSE(fs::exists(rec + "/index.bin"));
    }
    delete m;
    p.reset();  // nor when it ends
    EXPECT_EQ(Slurp(rec + "/2.msg"), "theirs");
    EXPECT_FALSE(fs::exists(rec + "/index.bin"));
    EXPECT_FALSE(fs::exists(rec + "/data.csv"));
}

// A recorder of another user who may write into the folder is refused while
// the folder's recorder lives, and moves nothing away; once the recorder is
// gone it may record there.
TEST_F(MessagePlayerTest, ARecorderOfAnotherUserIsRefusedTheFolderInUse) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    struct CommonUmask {  // the recording's files readable by others
        mode_t before = umask(022);
        ~CommonUmask() { umask(before); }
    } common;
    ASSERT_EQ(chmod(base.c_str(), 0777), 0);
    auto p = std::make_unique<MessagePlayer>();
    ASSERT_TRUE(p->initWrite(rec.c_str(), 0, 0));
    ASSERT_EQ(chmod(rec.c_str(), 0777), 0);
    DataMessage* m = Msg(GetTimeNow(), 1);
    ASSERT_TRUE(p->addMessage("t", m));
    delete m;
    ASSERT_TRUE(p->flushToDisk());
    EXPECT_EQ(RecorderElsewhere(rec, true), 5);
    EXPECT_FALSE(fs::exists(rec + ".0"));
    EXPECT_TRUE(p->flushToDisk());
    p.reset();
    EXPECT_EQ(Replay(rec), Serials(1, 1));
    EXPECT_EQ(RecorderElsewhere(rec, true), 0);
    EXPECT_EQ(Replay(rec + ".0"), Serials(1, 1));
}

// Step hook of a recorder child: before it moves an earlier recording
// aside it says so (a byte up) and waits for a byte down.
int g_movingUp = -1;
int g_movingDown = -1;
void PauseBeforeMovingAside(const char* step) {
    if (g_movingUp < 0 || strcmp(step, "MessagePlayer.moving-aside") != 0) return;
    char c = 1;
    if (write(g_movingUp, &c, 1) != 1 || read(g_movingDown, &c, 1) != 1) _exit(9);
    g_movingUp = -1;
}

// Recorders of another user, who may not write the lock file of the earlier
// recording in a folder, start there together: while one moves the earlier
// recording aside the other is refused, and moves nothing; the first records
// into the folder.
TEST_F(MessagePlayerTest, RecordersOfAnotherUserMoveAnEarlierRecordingOneAtATime) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "needs the step points of a test build";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    struct CommonUmask {  // the recording's files readable by others
        mode_t before = umask(022);
        ~CommonUmask() { umask(before); }
    } common;
    ASSERT_EQ(chmod(base.c_str(), 0777), 0);
    {
        MessagePlayer earlier;
        ASSERT_TRUE(earlier.initWrite(rec.c_str(), 0, 0));
        DataMessage* m = Msg(GetTimeNow(), 1);
        ASSERT_TRUE(earlier.addMessage("t", m));
        delete m;
        ASSERT_TRUE(earlier.flushToDisk());
    }
    ASSERT_EQ(chmod(rec.c_str(), 0777), 0);
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        close(up[0]);
        close(down[1]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        LogSystem::SetLogLevelVerbose(0);
        g_movingUp = up[1];
        g_movingDown = down[0];
        utils::SetStepHook(PauseBeforeMovingAside);
        MessagePlayer p;
        if (!p.initWrite(rec.c_str(), 0, 0)) _exit(5);
        DataMessage* m = Msg(GetTimeNow(), 2);
        const bool added = p.addMessage("t", m);
        delete m;
        _exit(added && p.flushToDisk() ? 0 : 6);
    }
    close(up[1]);
    close(down[0]);
    struct Release {  // the first goes on (or ends) whatever happens here
        int down;
        pid_t pid;
        int status = -1;
        int wait() {
            if (down >= 0) close(down);
            down = -1;
            if (pid > 0 && waitpid(pid, &status, 0) == pid) pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        ~Release() { wait(); }
    } release{down[1], first};
    char c = 0;
    const ssize_t said = read(up[0], &c, 1);
    close(up[0]);
    ASSERT_EQ(said, 1) << "the first recorder ended with " << release.wait();
    EXPECT_EQ(RecorderElsewhere(rec, true), 5);  // the first is moving the earlier recording
    EXPECT_FALSE(fs::exists(rec + ".0"));
    ASSERT_EQ(write(release.down, &c, 1), 1);  // the first goes on
    EXPECT_EQ(release.wait(), 0);
    EXPECT_EQ(Replay(rec + ".0"), Serials(1, 1));
    EXPECT_EQ(Replay(rec), Serials(2, 2));
    EXPECT_FALSE(fs::exists(rec + ".1"));
}

// Two recorders of one process on one folder: the second is refused, and
// its attempt leaves the first's hold as it was (other processes are still
// refused) until the first is gone.
TEST_F(MessagePlayerTest, SecondRecorderInOneProcessIsRefused) {
    auto a = std::make_unique<MessagePlayer>();
    ASSERT_TRUE(a->initWrite(rec.c_str(), 0, 0));
    {
        MessagePlayer b;
        EXPECT_FALSE(b.initWrite(rec.c_str(), 0, 0));
        EXPECT_FALSE(b.initWrite((base + "/./rec").c_str(), 0, 0));  // the same folder by another name
        EXPECT_TRUE(b.initWrite((base + "/other").c_str(), 0, 0));
    }
    EXPECT_FALSE(fs::exists(rec + ".0"));
    EXPECT_EQ(RecorderElsewhere(rec), 5);
    DataMessage* m = Msg(GetTimeNow(), 1);
    ASSERT_TRUE(a->addMessage("t", m));
    delete m;
    a.reset();
    EXPECT_EQ(Replay(rec), Serials(1, 1));
    EXPECT_EQ(RecorderElsewhere(rec), 0);
}

// Replay reads a message file only when its length is the size its record
// gives, and plays it only when the message's own header agrees with the
// record (time, size); anything else is a damaged record, skipped with a
// log line.
TEST_F(MessagePlayerTest, MessageFilesMustMatchTheirRecords) {
    struct Case {
        const char* what;
        std::function<void(const std::string& root, std::vector<ReplayIndexEntry>& idx)> damage;
        std::vector<int64_t> played;
    };
    auto swapFiles = [](const std::string& root, int x, int y) {
        fs::rename(root + "/" + std::to_string(x) + ".msg", root + "/tmp.msg");
        fs::rename(root + "/" + std::to_string(y) + ".msg", root + "/" + std::to_string(x) + ".msg");
        fs::rename(root + "/tmp.msg", root + "/" + std::to_string(y) + ".msg");
    };
    const Case cases[] = {
        {"two files swapped",
         [&](const std::string& root, std::vector<ReplayIndexEntry>&) { swapFiles(root, 2, 4); },
         {1, 0, 3, 0, 5}},
        {"a record's serial changed",
         [](const std::string&, std::vector<ReplayIndexEntry>& idx) { idx[2].serial = 2; },
         {1, 2, 0, 4, 5}},
        {"a record's size changed",
         [](const std::string&, std::vector<ReplayIndexEntry>& idx) { idx[2].size += 8; },
         {1, 2, 0, 4, 5}},
        {"a file cut short",
         [](const std::string& root, std::vector<ReplayIndexEntry>& idx) {
             fs::resize_file(root + "/3.msg", idx[2].size - 8);
         },
         {1, 2, 0, 4, 5}},
        {"a file with bytes after the message",
         [](const std::string& root, std::vector<ReplayIndexEntry>&) {
             std::ofstream(root + "/3.msg", std::ios::binary | std::ios::app) << "tail";
         },
         {1, 2, 0, 4, 5}},
        {"a file that is a huge hole",
         [](const std::string& root, std::vector<ReplayIndexEntry>&) {
             fs::resize_file(root + "/3.msg", 3500000000ULL);
         },
         {1, 2, 0, 4, 5}},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string root = base + "/match" + std::to_string(k++);
        Record(root, 5);
        auto idx = Index(root);
        ASSERT_EQ(idx.size(), 5u);
        c.damage(root, idx);
        std::ofstream(root + "/index.bin", std::ios::binary | std::ios::trunc)
            .write((const char*)idx.data(), idx.size() * sizeof(ReplayIndexEntry));
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        LogCollector log;
        EXPECT_EQ(Replay(root), c.played);
        getrusage(RUSAGE_SELF, &after);
        // (The log holds back lines that differ only in their numbers, so
        // only the first case's lines are sure to be there.)
        if (k == 1) {
            EXPECT_GE(log.count("does not match its record"), 1);
        }
        // Nothing of the size of a damaged file was read (kB).
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);
        // The listings leave the damaged records out as well.
        MessagePlayer r;
        ASSERT_TRUE(r.initRead(root.c_str(), 2u));
        EXPECT_EQ(Lines(r.exportToCSV()), 1 + (size_t)std::count_if(c.played.begin(),
                                                                    c.played.end(),
                                                                    [](int64_t n) { return n; }));
    }
}

}  // namespace

namespace {

// The log lines about a recording's records count them one way, from 0 as
// replay does, and name the message file: a damaged file, a missing one and
// a record cut from the index.
TEST_F(MessagePlayerTest, LogLinesNumberRecordsOneWayAndNameTheirFiles) {
    const uint32_t R = sizeof(ReplayIndexEntry);
    std::string root = base + "/numbering";
    Record(root, 6);
    auto idx = Index(root);
    ASSERT_EQ(idx.size(), 6u);
    fs::resize_file(root + "/2.msg", idx[1].size - 8);  // index 1
    fs::remove(root + "/4.msg");                         // index 3
    fs::resize_file(root + "/index.bin", 5 * R + 100);   // index 5 cut
    LogCollector log;
    EXPECT_EQ(Replay(root), (std::vector<int64_t>{1, 0, 3, 0, 5}));
    const std::string lines = ::testing::PrintToString(log.lines);
    EXPECT_EQ(log.count("Message file '" + root + "/2.msg' for index 1 does not match its record"),
              1) << lines;
    EXPECT_EQ(log.count("Couldn't find message for index 3 (message file '" + root + "/4.msg')"), 1)
        << lines;
    EXPECT_EQ(log.count("index 5, message file '" + root + "/6.msg' left out"), 1) << lines;
}

// A recording cut inside its last index record plays its whole records and
// names the partial one left out in one log line (with its message file
// when the cut bytes hold its serial); an empty index says that it is empty.
TEST_F(MessagePlayerTest, IndexCutInsideItsLastRecord) {
    const uint32_t R = sizeof(ReplayIndexEntry);
    struct Case {
        const char* root;  // letters only: the log holds back lines that differ in numbers
        uint32_t keep;     // bytes of the index kept
        std::vector<int64_t> played;  // empty: the recording is refused
        const char* line;  // a line expected once
    };
    const Case cases[] = {
        {"cutafter", 4 * R + 100, {1, 2, 3, 4}, "partial record (100 of 168 bytes): index 4, message file"},
        {"cutserial", 4 * R + 12, {1, 2, 3, 4}, "partial record (12 of 168 bytes): index 4 left out"},
        {"cutfirst", 100, {}, "partial record (100 of 168 bytes): index 0, message file"},
        {"cutempty", 0, {}, "index file '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        std::string root = base + "/" + c.root;
        Record(root, 5);
        ASSERT_EQ(Index(root).size(), 5u);
        fs::resize_file(root + "/index.bin", c.keep);
        LogCollector log;
        EXPECT_EQ(Replay(root), c.played);
        EXPECT_EQ(log.count(c.line), 1) << ::testing::PrintToString(log.lines);
        EXPECT_EQ(log.count("Cannot read"), 0);
        if (c.keep % R) {
            EXPECT_EQ(log.count("partial record"), 1);
            EXPECT_EQ(log.count(root + "/5.msg"), c.keep > R && c.keep % R >= 16 ? 1 : 0);
        } else {
            EXPECT_EQ(log.count("is empty"), 1);
        }
    }
}

}  // namespace

// ---- recorders racing for one folder ----

namespace {

// Recorders started together on one folder, many rounds, each round on a
// folder of its own: absent, or holding an earlier recording. With
// processes, each recorder is a forked child that reports whether it was
// accepted and holds on until all have reported. Counted: the rounds in
// which not exactly one was accepted, and those in which the one accepted
// did not record into the folder.
struct RaceResult {
    int wrong = 0;
    int lost = 0;
};

void RecordOne(MessagePlayer& p, int who) {
    MyrType type = NOTYPE;
    type.levels[0] = 3;
    DataMessage m(type, 7, 0, 0, GetTimeNow(), 0, 0);
    m.setInt("n", who);
    p.addMessage("r", &m);
}

// A folder on a memory file system (the races are run fast there, as
// recorders side by side on a tmpfs run), removed with all it holds.
struct MemoryFolder {
    std::string path;
    MemoryFolder() {
        char tmpl[] = "/dev/shm/zulta_player_race_XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~MemoryFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

int RecordedBy(const std::string& root) {
    MessagePlayer r;
    if (!r.initRead(root.c_str(), 2u)) return 0;
    DataMessage* m = r.waitForNextMessage(0);
    int who = m ? (int)m->getInt("n") : 0;
    delete m;
    return who;
}

}  // namespace

TEST_F(MessagePlayerTest, TwoRecorderThreadsStartingTogetherOneIsAccepted) {
    MemoryFolder mem;
    ASSERT_FALSE(mem.path.empty());
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "an earlier recording there" : "no folder yet");
        RaceResult res;
        const int rounds = 1000;
        for (int round = 0; round < rounds; round++) {
            const std::string root = mem.path + "/t" + std::to_string(earlier) + "_" + std::to_string(round);
            if (earlier) Record(root, 1);
            std::atomic<int> ready{0};
            bool ok[2] = {false, false};
            auto players = std::make_unique<MessagePlayer[]>(2);
            auto run = [&](int i) {
                ready++;
                while (ready.load() < 2) {
                }
                ok[i] = players[i].initWrite(root.c_str(), 0, 0);
                if (ok[i]) RecordOne(players[i], 100 + i);
            };
            std::thread a(run, 0), b(run, 1);
            a.join();
            b.join();
            const int accepted = (int)ok[0] + (int)ok[1];
            players.reset();  // both write what they hold and let go
            if (accepted != 1) {
                res.wrong++;
                continue;
            }
            if (RecordedBy(root) != (ok[0] ? 100 : 101)) res.lost++;
        }
        EXPECT_EQ(res.wrong, 0) << "of " << rounds << " rounds";
        EXPECT_EQ(res.lost, 0) << "of " << rounds << " rounds";
    }
}

TEST_F(MessagePlayerTest, RecorderProcessesStartingTogetherOneIsAccepted) {
    MemoryFolder mem;
    ASSERT_FALSE(mem.path.empty());
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "an earlier recording there" : "no folder yet");
        RaceResult res;
        const int rounds = 400;
        const int kRecorders = 3;
        // The children meet here, so that both start at the same moment.
        auto* meet = static_cast<std::atomic<int>*>(
            mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE((void*)meet, MAP_FAILED);
        for (int round = 0; round < rounds; round++) {
            const std::string root = mem.path + "/p" + std::to_string(earlier) + "_" + std::to_string(round);
            if (earlier) Record(root, 1);
            meet->store(0);
            int go[2], up[2], end[2];
            ASSERT_EQ(pipe(go), 0);
            ASSERT_EQ(pipe(up), 0);
            ASSERT_EQ(pipe(end), 0);
            pid_t kids[kRecorders];
            for (int i = 0; i < kRecorders; i++) {
                kids[i] = fork();
                ASSERT_GE(kids[i], 0);
                if (kids[i] == 0) {
                    close(go[1]);
                    close(up[0]);
                    close(end[1]);
                    char c;
                    if (read(go[0], &c, 1) != 1) _exit(3);
                    meet->fetch_add(1);
                    while (meet->load() < kRecorders) {
                    }
                    MessagePlayer p;
                    char ok = p.initWrite(root.c_str(), 0, 0) ? 1 : 0;
                    if (ok) RecordOne(p, 100 + i);
                    if (write(up[1], &ok, 1) != 1) _exit(4);
                    if (read(end[0], &c, 1) != 0) _exit(5);  // until both reported
                    p.flushToDisk();
                    _exit(0);
                }
            }
            close(go[0]);
            close(up[1]);
            close(end[0]);
            ASSERT_EQ(write(go[1], "sss", kRecorders), kRecorders);
            int accepted = 0;
            for (int i = 0; i < kRecorders; i++) {
                char ok = 0;
                ASSERT_EQ(read(up[0], &ok, 1), 1);
                accepted += ok;
            }
            close(end[1]);
            close(go[1]);
            close(up[0]);
            for (pid_t k : kids) {
                int status = 0;
                ASSERT_EQ(waitpid(k, &status, 0), k);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            }
            if (accepted != 1) {
                res.wrong++;
                continue;
            }
            if (RecordedBy(root) < 100) res.lost++;
        }
        EXPECT_EQ(res.wrong, 0) << "of " << rounds << " rounds";
        EXPECT_EQ(res.lost, 0) << "of " << rounds << " rounds";
        munmap(meet, sizeof(std::atomic<int>));
    }
}

// Whatever is planted as the lock file of a folder, before any recorder or
// under a live one, no second recorder is accepted there: a recorder that
// finds no regular lock file of the folder's own refuses and says why, and
// the live recording is not moved.
TEST_F(MessagePlayerTest, APlantedLockFileRefusesTheFolder) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
    } cases[] = {
        {"a folder", [](const std::string& p) { fs::create_directory(p); }},
        {"a link to a file", [this](const std::string& p) {
             std::ofstream(base + "/elsewhere") << "x";
             fs::create_symlink(base + "/elsewhere", p);
         }},
        {"a link to nothing", [this](const std::string& p) { fs::create_symlink(base + "/nothing", p); }},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
        {"a socket", [](const std::string& p) {
             int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             ASSERT_LT(p.size(), sizeof(a.sun_path));
             strcpy(a.sun_path, p.c_str());
             ASSERT_EQ(bind(s, (sockaddr*)&a, sizeof(a)), 0);
             close(s);
         }},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Planted before any recorder came.
        // Names without digits: the log holds back lines of one shape that
        // come too fast, and a number in a word does not change its shape.
        const std::string fresh = base + "/fresh" + std::string(1, (char)('a' + n));
        ASSERT_TRUE(fs::create_directory(fresh));
        c.plant(fresh + "/.recorder.lock");
        {
            LogCollector log;
            MessagePlayer p;
            EXPECT_FALSE(p.initWrite(fresh.c_str(), 0, 0));
            EXPECT_EQ(log.count("is not a regular file"), 1);
        }
        EXPECT_EQ(RecorderElsewhere(fresh), 5);
        EXPECT_FALSE(fs::exists(fresh + "/index.bin"));

        // Planted under a live recorder, in place of its lock file.
        const std::string live = base + "/live" + std::string(1, (char)('a' + n++));
        auto p = std::make_unique<MessagePlayer>();
        ASSERT_TRUE(p->initWrite(live.c_str(), 0, 0));
        DataMessage* m = Msg(GetTimeNow(), 1);
        ASSERT_TRUE(p->addMessage("t", m));
        delete m;
        ASSERT_TRUE(p->flushToDisk());
        ASSERT_TRUE(fs::remove(live + "/.recorder.lock"));
        c.plant(live + "/.recorder.lock");
        EXPECT_EQ(RecorderElsewhere(live), 5);
        {
            MessagePlayer q;
            EXPECT_FALSE(q.initWrite(live.c_str(), 0, 0));
        }
        EXPECT_FALSE(fs::exists(live + ".0"));
        p.reset();
        EXPECT_EQ(Replay(live), Serials(1, 1));
    }
}

// Two folders whose lock files are one file (a copy made with hard links):
// while a recorder holds one, a recorder of the same process or of another
// on the other is refused, and says why; the refused one's end leaves the
// holder's lock as it was.
TEST_F(MessagePlayerTest, FoldersSharingALockFileHoldEachOther) {
    auto a = std::make_unique<MessagePlayer>();
    ASSERT_TRUE(a->initWrite(rec.c_str(), 0, 0));
    const std::string copy = base + "/copy";
    ASSERT_TRUE(fs::create_directory(copy));
    fs::create_hard_link(rec + "/.recorder.lock", copy + "/.recorder.lock");
    {
        LogCollector log;
        MessagePlayer b;
        EXPECT_FALSE(b.initWrite(copy.c_str(), 0, 0));
        EXPECT_EQ(log.count("shared with"), 1);
    }
    EXPECT_EQ(RecorderElsewhere(rec), 5);   // the first folder is still held
    EXPECT_EQ(RecorderElsewhere(copy), 5);  // and so is its copy
    DataMessage* m = Msg(GetTimeNow(), 1);
    ASSERT_TRUE(a->addMessage("t", m));
    delete m;
    a.reset();
    EXPECT_EQ(Replay(rec), Serials(1, 1));
    EXPECT_EQ(RecorderElsewhere(copy), 0);  // free once the holder is gone
}

// A lock file removed and made anew under a live recorder: the new one may
// be locked by another recorder, and the first writes no more.
TEST_F(MessagePlayerTest, ALockFileMadeAnewEndsTheFirstRecordersWrites) {
    auto p = std::make_unique<MessagePlayer>();
    ASSERT_TRUE(p->initWrite(rec.c_str(), 0, 0));
    DataMessage* m = Msg(GetTimeNow(), 1);
    ASSERT_TRUE(p->addMessage("t", m));
    ASSERT_TRUE(p->flushToDisk());
    ASSERT_TRUE(fs::remove(rec + "/.recorder.lock"));
    std::ofstream(rec + "/.recorder.lock") << "";
    {
        LogCollector log;
        ASSERT_TRUE(p->addMessage("t", m));
        EXPECT_FALSE(p->flushToDisk());
        EXPECT_EQ(log.count("no longer the recorder's folder"), 1);
    }
    delete m;
}

namespace {

// Adds `count` messages of about `bytes` bytes each (entry "n" from `first`
// on), flushing after every `every`; false when a flush failed.
bool RecordBatch(MessagePlayer& p, int first, int count, int every, size_t bytes = 0) {
    bool ok = true;
    for (int i = first; i < first + count; i++) {
        MyrType type = NOTYPE;
        type.levels[0] = 3;
        DataMessage m(type, 7, 0, 0, GetTimeNow(), 0, 0);
        m.setInt("n", i);
        m.setString("word", std::string(bytes ? bytes : 5, 'w').c_str());
        p.addMessage("t", &m);
        if ((i - first + 1) % every == 0) ok = p.flushToDisk() && ok;
    }
    return ok;
}

size_t MessageFiles(const std::string& root) {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root, ec))
        n += e.path().extension() == ".msg";
    return n;
}

}  // namespace

// A recorder whose folder is moved, removed or has its lock file removed
// writes nothing more, and keeps no more records than its limit: the newest
// stay, the others are dropped with lines that count every one of them.
TEST_F(MessagePlayerTest, LimitsHoldAfterTheFolderIsGone) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"folder renamed", [](const std::string& r) { fs::rename(r, r + ".moved"); }},
        {"folder removed", [](const std::string& r) { fs::remove_all(r); }},
        {"lock file removed", [](const std::string& r) { fs::remove(r + "/.recorder.lock"); }},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = base + "/gone" + std::to_string(n++);
        MessagePlayer p;
        ASSERT_TRUE(p.initWrite(root.c_str(), 100, 0));
        ASSERT_TRUE(RecordBatch(p, 1, 150, 50));
        c.change(root);
        EXPECT_FALSE(RecordBatch(p, 151, 1000, 100));
        EXPECT_LE(p.curCount, 100u);
        EXPECT_EQ(p.droppedCount, 900u);  // all but the newest 100 of the 1000
    }
}

// A recorder's copy in a forked child, which may write nothing, keeps no
// more than its limit either.
TEST_F(MessagePlayerTest, ForkedCopyKeepsItsLimit) {
    MessagePlayer p;
    ASSERT_TRUE(p.initWrite(rec.c_str(), 50, 0));
    ASSERT_TRUE(RecordBatch(p, 1, 30, 30));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RecordBatch(p, 31, 400, 20);
        _exit(p.curCount <= 50 && p.droppedCount == 400 - 50 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Replay(rec), Serials(1, 30));  // the parent's recording is its own
}

namespace {

// A small memory file system mounted for a test (root only), unmounted with
// all it holds even when a check fails.
struct SmallDisk {
    std::string path;
    bool mounted = false;
    explicit SmallDisk(const std::string& at, const char* size) : path(at) {
        std::error_code ec;
        fs::create_directories(path, ec);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    // Takes every free byte but `leave` into the file `name` (made anew).
    bool fill(const std::string& name, uint64_t leave) {
        unlink((path + "/" + name).c_str());
        struct statvfs v;
        if (statvfs(path.c_str(), &v) != 0) return false;
        uint64_t free = (uint64_t)v.f_bavail * v.f_frsize;
        uint64_t take = free > leave ? free - leave : 0;
        int fd = open((path + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::vector<char> block(4096, 'f');
        while (take > 0) {
            ssize_t w = write(fd, block.data(), (size_t)std::min<uint64_t>(take, block.size()));
            if (w <= 0) break;
            take -= (uint64_t)w;
        }
        close(fd);
        return true;
    }
};

}  // namespace

// A disk that fills up and then has some room again: while it is full the
// messages that cannot be written are dropped and counted; once there is
// room the files of pruned records go before new ones are written, so the
// recording goes on within its limit, losing nothing more, however little
// room came back. An initWrite that cannot write its index lets go of the
// folder.
TEST_F(MessagePlayerTest, ABrieflyFullDiskCostsOnlyWhatItCouldNotHold) {
    SmallDisk disk(base + "/small", "2m");
    if (!disk.mounted) GTEST_SKIP() << "mounting a small file system needs root";
    const std::string root = disk.path + "/rec";
    const std::string other = disk.path + "/other";
    ASSERT_TRUE(fs::create_directory(other));
    const size_t bytes = 2000;  // one page of the file system per message file
    MessagePlayer p;
    ASSERT_TRUE(p.initWrite(root.c_str(), 50, 0));
    ASSERT_TRUE(RecordBatch(p, 1, 60, 20, bytes));
    ASSERT_EQ(MessageFiles(root), 50u);

    // Full.
    ASSERT_TRUE(disk.fill("filler", 0));
    EXPECT_FALSE(RecordBatch(p, 61, 30, 10, bytes));
    EXPECT_EQ(p.droppedCount, 30u);
    EXPECT_LE(p.curCount, 50u);
    MessagePlayer q;
    EXPECT_FALSE(q.initWrite(other.c_str(), 0, 0));  // its index does not fit
    // Some room again: less than a batch of new files and the index.
    ASSERT_TRUE(disk.fill("filler", 64 * 1024));
    EXPECT_EQ(RecorderElsewhere(other), 0);  // the failed initWrite let go
    ASSERT_TRUE(disk.fill("filler", 64 * 1024));  // that recorder's files gone
    // Each flush now has room for its index but not for its new files as
    // well: the pruned files make it. (The CSV file, never pruned, gets no
    // more room.)
    for (int batch = 0; batch < 10; batch++) {
        SCOPED_TRACE(batch);
        RecordBatch(p, 91 + batch * 20, 20, 20, bytes);
        EXPECT_EQ(p.droppedCount, 30u);
        EXPECT_EQ(MessageFiles(root), 50u);
    }
    std::vector<int64_t> got = Replay(root);
    EXPECT_EQ(got, Serials(241, 290));
}
