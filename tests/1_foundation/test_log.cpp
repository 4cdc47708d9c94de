/*
 * Tests the log system singleton: the verbose and debug level tables per subject, the line format
 * on standard output and in a log file, delivery of LogEntry records to a receiver, the size
 * bounds and JSON and XML forms of LogEntry, and per-thread holding of lines until the last
 * release. Each test deletes the singleton at start and end, so the next log call rebuilds it with
 * default settings. Output is checked by pointing file descriptor 1 at a temporary file and
 * replacing the leading time text with "T". Receivers copy each entry byte for byte before freeing
 * it. Two tests fork, to check that lines reach a buffered file at once and that held lines stay
 * with the parent.
 */
#include <gtest/gtest.h>

#include <thread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/Utils.h>
#include "wait_helpers.h"

using namespace tevaku;
using namespace tevaku::utils;

namespace {

// Replaces the time text at the start of every line by "T", so that whole
// outputs can be compared; a line without a well-formed time text keeps it.
std::string MaskTimes(const std::string& out) {
    // Each '0' in the pattern matches any digit, and every other character must match exactly; the
    // pattern is 27 characters long.
    static const char pattern[] = "00/00/0000 00:00:00.000.000";
    const size_t plen = sizeof(pattern) - 1;
    std::string result;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        // end includes the newline, so it is kept in the line; a last line without one runs to the
        // end of the text.
        end = end == std::string::npos ? out.size() : end + 1;
        std::string line = out.substr(pos, end - pos);
        bool ok = line.size() >= plen;
        for (size_t i = 0; ok && i < plen; i++)
            ok = pattern[i] == '0' ? (line[i] >= '0' && line[i] <= '9') : line[i] == pattern[i];
        // A line made of a time text followed by " shown 1\n" becomes "T shown 1\n"; a line
        // shorter than 27 characters is left as it is.
        result += ok ? "T" + line.substr(plen) : line;
        pos = end;
    }
    return result;
}

// Sends standard output into a temporary file while it lives.
class StdoutCapture {
public:
    StdoutCapture() {
        // Anything still in stdio's buffer is written before fd 1 is swapped, so earlier text does
        // not land in the capture file.
        fflush(stdout);
        char name[] = "/tmp/zulta_logtest_XXXXXX";
        fd = mkstemp(name);
        path = name;
        // saved keeps the original standard output so restore can put it back on fd 1.
        saved = dup(1);
        dup2(fd, 1);
    }
    ~StdoutCapture() {
        restore();
        unlink(path.c_str());
    }
    std::string text() {
        // Restoring first flushes pending output into the file before it is read. After this the
        // capture has ended, and later output is not recorded.
        restore();
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    void restore() {
        // saved at -1 means the capture is already restored, so the destructor can run after
        // text() without closing anything twice.
        if (saved < 0)
            return;
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(fd);
        saved = -1;
    }
    int fd = -1;
    int saved = -1;
    std::string path;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps copies of the entries it gets and frees them, as a receiver must.
class RecordingReceiver : public LogReceiver {
public:
    struct Copy {
        std::vector<char> bytes;
        LogEntry head;
    };
    bool logEntry(LogEntry* entry) override {
        Copy c;
        // entry->size bytes are copied, which is the whole record; the header copy is made
        // separately so the fields can be read with their types.
        c.bytes.assign(reinterpret_cast<char*>(entry), reinterpret_cast<char*>(entry) + entry->size);
        std::memcpy(&c.head, entry, sizeof(LogEntry));
        entries.push_back(c);
        free(entry);
        // The return value is passed back as the logging call's result: with accept false,
        // LogSystemPrint returns false even though the entry arrived.
        return accept;
    }
    std::vector<Copy> entries;
    bool accept = true;
};

LogEntry* MakeEntry(uint32_t size, const char* text = nullptr) {
    // At least the 24-byte header is allocated so the fields can be written even when size claims
    // less. calloc zeroes the rest, so copied text is terminated whenever there is room.
    uint32_t alloc = size < 24 ? 24 : size;
    LogEntry* e = static_cast<LogEntry*>(calloc(1, alloc));
    e->size = size;
    e->cid = LOGENTRYID;
    e->time = 123456789;
    e->source = 7;
    e->subject = 3;
    e->level = 1;
    e->type = LOGPRINT;
    if (text)
        std::memcpy(reinterpret_cast<char*>(e) + 24, text, std::strlen(text));
    return e;
}

// Every test starts from a fresh log with default settings.
class LogTest : public ::testing::Test {
protected:
    // Resetting at both ends keeps levels, receiver and log file from one test out of the next.
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        delete LogSystem::LogSingleton;
        LogSystem::LogSingleton = nullptr;
    }
    std::string TempPath(const char* tag) {
        // The process id in the name keeps concurrent test runs from sharing files.
        return "/tmp/zulta_logtest_" + std::to_string(getpid()) + "_" + tag + ".log";
    }
};

}  // namespace

TEST_F(LogTest, DefaultLevelsAndLineFormat) {
    StdoutCapture cap;
    // The default verbose limit is 1 and the debug limit 0, so levels 2 and 1 respectively are
    // hidden. Hidden lines still return true.
    EXPECT_TRUE(LogSystem::LogSystemPrint(0, LOG_SYSTEM, 2, "hidden %d", 2));
    EXPECT_TRUE(LogSystem::LogSystemPrint(0, LOG_SYSTEM, 1, "shown %d", 1));
    EXPECT_TRUE(LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "error %s", "x"));
    EXPECT_TRUE(LogSystem::LogSystemDebug(0, LOG_SYSTEM, 1, "hidden debug"));
    EXPECT_TRUE(LogSystem::LogSystemDebug(0, LOG_SYSTEM, 0, "debug %d", 0));
    std::string out = cap.text();
    EXPECT_EQ(MaskTimes(out), "T shown 1\nT error x\nT [DEBUG] debug 0\n");

    LogSystem* log = LogSystem::LogSingleton;
    ASSERT_NE(log, nullptr);
    for (int i = 0; i < LOG_MAXCOUNT; i++) {
        EXPECT_EQ(log->logLevelVerbose[i], 1);
        EXPECT_EQ(log->logLevelDebug[i], 0);
    }
    EXPECT_EQ(log->logReceiverObj, nullptr);
    EXPECT_EQ(log->logfile, nullptr);
    EXPECT_TRUE(log->printToStdOut);
}

TEST_F(LogTest, LevelSetters) {
    // Subject 12 is refused by both setters and leaves the tables as they were, while 11 is
    // accepted.
    EXPECT_FALSE(LogSystem::SetLogLevelVerbose(12, 3));
    EXPECT_FALSE(LogSystem::SetLogLevelDebug(12, 3));
    LogSystem* log = LogSystem::LogSingleton;
    for (int i = 0; i < LOG_MAXCOUNT; i++) {
        EXPECT_EQ(log->logLevelVerbose[i], 1);
        EXPECT_EQ(log->logLevelDebug[i], 0);
    }
    EXPECT_TRUE(LogSystem::SetLogLevelVerbose(11, 3));
    EXPECT_TRUE(LogSystem::SetLogLevelDebug(LOG_NETWORK, 4));
    EXPECT_EQ(log->logLevelVerbose[11], 3);
    EXPECT_EQ(log->logLevelVerbose[10], 1);
    EXPECT_EQ(log->logLevelDebug[LOG_NETWORK], 4);
    EXPECT_EQ(log->logLevelDebug[LOG_SYSTEM], 0);
    // The one-argument forms set the limit for every subject.
    EXPECT_TRUE(LogSystem::SetLogLevelVerbose(5));
    EXPECT_TRUE(LogSystem::SetLogLevelDebug(6));
    for (int i = 0; i < LOG_MAXCOUNT; i++) {
        EXPECT_EQ(log->logLevelVerbose[i], 5);
        EXPECT_EQ(log->logLevelDebug[i], 6);
    }

    RecordingReceiver rec;
    LogSystem::SetLogReceiver(&rec);
    LogSystem::SetLogLevelVerbose(LOG_PROCESS, 3);
    // A level equal to the limit passes. One above it returns true but makes no entry, so only "at
    // limit" reaches the receiver.
    EXPECT_TRUE(LogSystem::LogSystemPrint(0, LOG_PROCESS, 3, "at limit"));
    EXPECT_TRUE(LogSystem::LogSystemPrint(0, LOG_PROCESS, 4, "above"));
    // subjects outside the tables are refused
    EXPECT_FALSE(LogSystem::LogSystemPrint(0, 12, 0, "bad subject"));
    EXPECT_FALSE(LogSystem::LogSystemDebug(0, 200, 0, "bad subject"));
    LogSystem::SetLogReceiver(nullptr);
    ASSERT_EQ(rec.entries.size(), 1u);
    EXPECT_STREQ(rec.entries[0].bytes.data() + 24, "at limit");
}

TEST_F(LogTest, ReceiverGetsEntries) {
    RecordingReceiver rec;
    StdoutCapture cap;
    EXPECT_TRUE(LogSystem::SetLogReceiver(&rec));
    uint64_t before = GetTimeNow();
    EXPECT_TRUE(LogSystem::LogSystemPrint(77, LOG_NETWORK, 1, "net %s %d", "down", 3));
    EXPECT_TRUE(LogSystem::LogSystemDebug(78, LOG_MEMORY, 0, "dbg"));
    uint64_t after = GetTimeNow();
    // The refusing receiver still gets the entry, which is why three are recorded.
    rec.accept = false;
    EXPECT_FALSE(LogSystem::LogSystemPrint(79, LOG_SYSTEM, 0, "refused"));
    LogSystem::SetLogReceiver(nullptr);
    EXPECT_EQ(cap.text(), "");  // nothing reaches standard output

    ASSERT_EQ(rec.entries.size(), 3u);
    struct Want {
        const char* text;
        uint32_t source;
        uint8_t subject, level, type;
    } want[] = {
        {"net down 3", 77, LOG_NETWORK, 1, LOGPRINT},
        {"dbg", 78, LOG_MEMORY, 0, LOGDEBUG},
        {"refused", 79, LOG_SYSTEM, 0, LOGPRINT},
    };
    for (size_t i = 0; i < 3; i++) {
        const RecordingReceiver::Copy& c = rec.entries[i];
        uint32_t n = static_cast<uint32_t>(std::strlen(want[i].text));
        // The size is the 24-byte header plus the text plus its terminator; "net down 3" has 10
        // characters, giving 35.
        EXPECT_EQ(c.head.size, n + 25);
        EXPECT_EQ(c.bytes.size(), n + 25);
        EXPECT_EQ(c.head.cid, 0x160016u);
        EXPECT_EQ(c.head.source, want[i].source);
        EXPECT_EQ(c.head.subject, want[i].subject);
        EXPECT_EQ(c.head.level, want[i].level);
        EXPECT_EQ(c.head.type, want[i].type);
        EXPECT_EQ(std::memcmp(c.bytes.data() + 24, want[i].text, n), 0);
        EXPECT_EQ(c.bytes[24 + n], 0);
        uint32_t len = 0;
        LogEntry* e = const_cast<LogEntry*>(reinterpret_cast<const LogEntry*>(c.bytes.data()));
        // getText points just past the header, and its length counts the terminator.
        EXPECT_EQ(e->getText(len), c.bytes.data() + 24);
        EXPECT_EQ(len, n + 1);
    }
    EXPECT_GE(rec.entries[0].head.time, before);
    EXPECT_LE(rec.entries[1].head.time, after);
    // wire layout
    EXPECT_EQ(offsetof(LogEntry, time), 8u);
    EXPECT_EQ(offsetof(LogEntry, source), 16u);
    EXPECT_EQ(offsetof(LogEntry, subject), 20u);
    EXPECT_EQ(offsetof(LogEntry, type), 22u);
}

TEST_F(LogTest, EmptyMessageEmitsNothing) {
    RecordingReceiver rec;
    StdoutCapture cap;
    // An empty formatted text makes no entry and no output and returns false, whether or not a
    // receiver is set.
    EXPECT_FALSE(LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0, "%s", ""));
    EXPECT_FALSE(LogSystem::LogSystemDebug(0, LOG_SYSTEM, 0, "%s", ""));
    LogSystem::SetLogReceiver(&rec);
    EXPECT_FALSE(LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0, "%s", ""));
    EXPECT_FALSE(LogSystem::LogSystemDebug(0, LOG_SYSTEM, 0, "%s", ""));
    LogSystem::SetLogReceiver(nullptr);
    EXPECT_TRUE(rec.entries.empty());
    EXPECT_EQ(cap.text(), "");
}

TEST_F(LogTest, LogFileLines) {
    std::string path = TempPath("file");
    unlink(path.c_str());
    {
        StdoutCapture cap;
        // The second argument keeps standard output on as well. A text that ends in a newline
        // still gets one added, which leaves a blank line in the file.
        EXPECT_TRUE(LogSystem::SetLogFileOutput(path.c_str(), true));
        EXPECT_TRUE(LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0, "first"));
        EXPECT_TRUE(LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0, "ends in newline\n"));
        EXPECT_TRUE(LogSystem::LogSystemDebug(0, LOG_SYSTEM, 0, "debug only on stdout"));
        std::string file = ReadFile(path);
        EXPECT_EQ(MaskTimes(file), "T first\nT ends in newline\n\n");
        std::string out = cap.text();
        // Standard output gets the same lines as the file first; the debug line goes only to
        // standard output.
        ASSERT_GT(out.size(), file.size());
        EXPECT_EQ(out.substr(0, file.size()), file);  // the same lines on both
        EXPECT_EQ(MaskTimes(out.substr(file.size())), "T [DEBUG] debug only on stdout\n");
    }
    // The file is opened per line: removed in between, it comes back.
    unlink(path.c_str());
    {
        StdoutCapture cap;
        // With false, print lines go to the file only; the file was removed, and the line's write
        // creates it again.
        EXPECT_TRUE(LogSystem::SetLogFileOutput(path.c_str(), false));
        EXPECT_TRUE(LogSystem::LogSystemPrint(0, LOG_SYSTEM, 1, "again"));
        EXPECT_EQ(cap.text(), "");
        EXPECT_EQ(MaskTimes(ReadFile(path)), "T again\n");
    }
    unlink(path.c_str());
}

TEST_F(LogTest, NoDestinationStillTrue) {
    std::string path = TempPath("none");
    LogSystem::SetLogFileOutput(path.c_str(), true);
    StdoutCapture cap;
    // An empty path clears the file, and print lines go nowhere but still return true; debug lines
    // still reach standard output, and the earlier path is never created.
    EXPECT_TRUE(LogSystem::SetLogFileOutput("", false));
    EXPECT_EQ(LogSystem::LogSingleton->logfile, nullptr);
    EXPECT_TRUE(LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0, "lost"));
    EXPECT_TRUE(LogSystem::LogSystemDebug(0, LOG_SYSTEM, 0, "still here"));
    std::string out = cap.text();
    EXPECT_EQ(MaskTimes(out), "T [DEBUG] still here\n");
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // An unwritable file loses the line for the file only.
    StdoutCapture cap2;
    // The directory does not exist, so the file write fails, yet the line still reaches standard
    // output and the call returns true.
    LogSystem::SetLogFileOutput("/nonexistent_dir_zulta/x.log", true);
    EXPECT_TRUE(LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0, "to stdout"));
    EXPECT_NE(cap2.text().find(" to stdout\n"), std::string::npos);
}

TEST_F(LogTest, EntryTextBounds) {
    // size 30: room for 5 bytes and the terminator
    LogEntry* e = MakeEntry(30);
    EXPECT_FALSE(e->setText("123456", 6));
    EXPECT_TRUE(e->setText("12345", 5));
    EXPECT_STREQ(reinterpret_cast<char*>(e) + 24, "12345");
    EXPECT_FALSE(e->setText(nullptr, 3));
    EXPECT_FALSE(e->setText("abc", 0));
    uint32_t len = 99;
    EXPECT_EQ(e->getText(len), reinterpret_cast<char*>(e) + 24);
    // getText reports 6, the 5 characters plus the terminator.
    EXPECT_EQ(len, 6u);
    free(e);

    // Records from elsewhere may carry any size: no room means no text.
    for (uint32_t size : {0u, 3u, 23u, 24u}) {
        e = MakeEntry(size);
        len = 99;
        EXPECT_EQ(e->getText(len), nullptr) << size;
        EXPECT_EQ(len, 0u);
        EXPECT_FALSE(e->setText("a", 1)) << size;
        std::string json = e->toJSON();
        EXPECT_EQ(json.substr(json.size() - 14), ", \"text\": \"\" }") << size;
        free(e);
    }
    // At size 25 the one byte holds only the terminator, so setText("a", 1) fails while getText
    // gives a pointer with length 1.
    e = MakeEntry(25);
    EXPECT_FALSE(e->setText("a", 1));
    len = 0;
    EXPECT_NE(e->getText(len), nullptr);
    EXPECT_EQ(len, 1u);
    free(e);
}

TEST_F(LogTest, EntryTextForms) {
    const char* text = "say \"hi\" <now> & go";
    // The size is the header plus text plus terminator. JSON escapes the quotes but leaves angle
    // brackets and & alone.
    LogEntry* e = MakeEntry(24 + static_cast<uint32_t>(strlen(text)) + 1, text);
    EXPECT_EQ(e->toJSON(),
              "{ \"time\": 123456789, \"level\": 1, \"source\": 7, \"subject\": 3, \"type\": 1, "
              "\"text\": \"say \\\"hi\\\" <now> & go\" }");
    std::string xml = e->toXML();
    EXPECT_EQ(xml.rfind("<entry time=\"123456789\" level=\"1\" source=\"7\" subject=\"3\" type=\"1\" text=\"", 0), 0u)
        << xml;
    // the text shows as entities: no raw quote or angle bracket inside the value
    EXPECT_EQ(xml.find("\"hi"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("<now"), std::string::npos) << xml;
    EXPECT_NE(xml.find("text=\"say &quot;hi&quot; &lt;now&gt; &amp; go\" />\n"), std::string::npos)
        << xml;
    free(e);

    // Characters stay as they are; tab and line ends are references.
    const char* utf = "caf\xc3\xa9\t\xe6\x97\xa5\r\n";
    // Multibyte UTF-8 bytes pass through unchanged; tab, CR and LF become the numeric references
    // 9, 13 and 10.
    e = MakeEntry(24 + static_cast<uint32_t>(strlen(utf)) + 1, utf);
    EXPECT_NE(e->toXML().find("text=\"caf\xc3\xa9&#9;\xe6\x97\xa5&#13;&#10;\" />\n"), std::string::npos)
        << e->toXML();
    free(e);

    // A header-only entry gives an empty text in both forms.
    e = MakeEntry(24);
    EXPECT_EQ(e->toJSON(), "{ \"time\": 123456789, \"level\": 1, \"source\": 7, \"subject\": 3, "
                           "\"type\": 1, \"text\": \"\" }");
    EXPECT_EQ(e->toXML(), "<entry time=\"123456789\" level=\"1\" source=\"7\" subject=\"3\" "
                          "type=\"1\" text=\"\" />\n");
    free(e);

    // A text without terminator is read only up to the entry's size.
    const uint32_t size = 24 + 4;
    // malloc leaves no terminator after "abcd", so both forms must stop at the entry's size, 28,
    // and show exactly four characters.
    e = static_cast<LogEntry*>(malloc(size));
    e->size = size;
    e->cid = LOGENTRYID;
    e->time = 1;
    e->source = 0;
    e->subject = 0;
    e->level = 0;
    e->type = LOGPRINT;
    e->reserved = 0;
    std::memcpy(reinterpret_cast<char*>(e) + 24, "abcd", 4);
    EXPECT_NE(e->toJSON().find("\"text\": \"abcd\""), std::string::npos);
    EXPECT_NE(e->toXML().find("text=\"abcd\""), std::string::npos);
    free(e);
}

TEST_F(LogTest, FreshLogAfterTeardown) {
    // Settings are changed, then the singleton is deleted by hand; the next print rebuilds it with
    // defaults, so verbose 1 shows a level-1 line and no file is set.
    LogSystem::SetLogLevelVerbose(0);
    LogSystem::SetLogFileOutput("/tmp/x", false);
    delete LogSystem::LogSingleton;
    LogSystem::LogSingleton = nullptr;
    StdoutCapture cap;
    EXPECT_TRUE(LogSystem::LogSystemPrint(0, LOG_SYSTEM, 1, "after"));
    EXPECT_NE(cap.text().find(" after\n"), std::string::npos);
    EXPECT_EQ(LogSystem::LogSingleton->logfile, nullptr);
}

// A program whose output goes to a file (block-buffered) and that has not
// ended: each log line is in the file as soon as it is made.
TEST_F(LogTest, LinesReachARedirectedOutputAtOnce) {
    std::string path = TempPath("redirected");
    unlink(path.c_str());
    // Flushing before fork keeps the child from writing a copy of output the parent had buffered.
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(2);
        // The 64 KiB full buffering is what stdio uses for files, so the line shows up only if the
        // log itself writes it through.
        setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0, "cannot connect, trying again");
        // The child never exits, so no flush at exit can write the line; it waits until the parent
        // kills it.
        for (;;)
            pause();
    }
    bool seen = WaitForText(path, " cannot connect, trying again\n", 10000);
    // The child is killed and reaped whether or not the text appeared.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    unlink(path.c_str());
    EXPECT_TRUE(seen);
}

// A thread that holds its lines (as it does while it holds a region lock)
// hands them to the receiver, in their order, only at its last release;
// another thread's lines and lines without a receiver are not held.
TEST_F(LogTest, HeldLinesReachTheReceiverAtTheLastRelease) {
    RecordingReceiver rec;
    ASSERT_TRUE(LogSystem::SetLogReceiver(&rec));
    LogSystem::HoldLines();
    LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "first");
    // Holds nest: the first release does not deliver, while another thread's line goes straight to
    // the receiver.
    LogSystem::HoldLines();
    LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "second");
    std::thread other([] { LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "other thread"); });
    other.join();
    LogSystem::ReleaseLines();
    ASSERT_EQ(rec.entries.size(), 1u);
    EXPECT_STREQ(rec.entries[0].bytes.data() + 24, "other thread");
    LogSystem::ReleaseLines();
    // After the last release the held lines arrive in the order they were made.
    ASSERT_EQ(rec.entries.size(), 3u);
    EXPECT_STREQ(rec.entries[1].bytes.data() + 24, "first");
    EXPECT_STREQ(rec.entries[2].bytes.data() + 24, "second");
    // A release without a hold changes nothing.
    LogSystem::ReleaseLines();
    LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "at once");
    EXPECT_EQ(rec.entries.size(), 4u);
    LogSystem::SetLogReceiver(nullptr);

    StdoutCapture cap;
    // With no receiver set, a held line goes straight to standard output.
    LogSystem::HoldLines();
    LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "to the output");
    EXPECT_EQ(MaskTimes(cap.text()), "T to the output\n");
    LogSystem::ReleaseLines();
}

// A child forked while its parent's thread holds lines does not send them
// again: they are the parent's, which sends them at its own release.
TEST_F(LogTest, AForkedChildDoesNotSendTheLinesItsParentHolds) {
    RecordingReceiver rec;
    ASSERT_TRUE(LogSystem::SetLogReceiver(&rec));
    LogSystem::HoldLines();
    LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "held across the fork");
    pid_t pid = fork();
    if (pid == 0) {
        // The child has its own copy of the held lines and of rec. Its release sends none of the
        // parent's lines, so its rec ends with only its own line and it exits 0.
        LogSystem::ReleaseLines();
        LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "the child's own");
        _exit(rec.entries.size() == 1 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's release sends its held line once; the child's entries lived in the child's
    // memory only.
    LogSystem::ReleaseLines();
    LogSystem::SetLogReceiver(nullptr);
    ASSERT_EQ(rec.entries.size(), 1u);
    EXPECT_STREQ(rec.entries[0].bytes.data() + 24, "held across the fork");
}
