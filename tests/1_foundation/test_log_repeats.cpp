// Identical log lines within a second are written once; the number of
// repeats goes out with the next line of that text or, once the second is
// over, with the next log call of any text.  Lines that differ only in their
// numbers are held to a few a second, the others counted.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/Utils.h>
#include "log_collector.h"

using namespace tevaku::utils;


TEST(LogRepeats, IdenticalLinesCountedOncePerSecond) {
    LogCollector log;
    std::vector<std::string>& got = log.lines;
    uint64_t firstLine = 0;
    for (int i = 0; i < 500; i++) {
        LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "Memory Error: size %s denied...", "100 MB");
        if (i == 0)
            firstLine = tevaku::GetTimeNow();  // its window began before this
    }
    // Other subjects, levels and texts are lines of their own.
    LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0, "Memory Error: size %s denied...", "100 MB");
    LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "Memory Error: size %s denied...", "200 MB");
    for (int i = 0; i < 3; i++)
        LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "Queue full on %d", 7);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "Memory Error: size 100 MB denied...");
    EXPECT_EQ(got[1], "Memory Error: size 100 MB denied...");
    EXPECT_EQ(got[2], "Memory Error: size 200 MB denied...");
    EXPECT_EQ(got[3], "Queue full on 7");

    // Wait until the one-second window of the first line has passed on the
    // log's own clock.
    while (tevaku::GetTimeNow() - firstLine < 1100000)
        Sleep(10);
    // The same text after the second: written, with the count of the
    // suppressed ones.
    LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "Memory Error: size %s denied...", "100 MB");
    ASSERT_GE(got.size(), 5u);
    std::vector<std::string> tail(got.begin() + 4, got.end());
    auto has = [&](const std::string& s) {
        for (const std::string& l : tail)
            if (l == s)
                return true;
        return false;
    };
    EXPECT_TRUE(has("Memory Error: size 100 MB denied... [repeated 499 more times]"));
    // The other repeated line's count went out with this call too.
    EXPECT_TRUE(has("Queue full on 7 [repeated 2 more times]"));
    EXPECT_EQ(tail.size(), 2u);
    // Nothing left over: a new line comes out alone.
    LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "Something else");
    EXPECT_EQ(got.back(), "Something else");
    EXPECT_EQ(got.size(), 7u);
}

// Lines of one kind whose numbers change every time (as a report on damaged
// shared memory does) are held to a few at once and then one a second; every
// line held back is counted in one that goes out.
TEST(LogRepeats, ChangingNumbersOfOneKindHeldBack) {
    LogCollector log;
    const char* kind = "Queue %u corrupted (count %u start %llu)";
    auto ofKind = [](const std::string& l) { return l.compare(0, 6, "Queue ") == 0; };
    const int N = 3000;
    uint64_t start = tevaku::GetTimeNow();
    for (int i = 0; i < N; i++)
        LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, kind, i % 7, i, 8ull * i);
    uint64_t seconds = (tevaku::GetTimeNow() - start) / 1000000;
    // Another kind is not held back by it.
    LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "Region of %u bytes grown", 4096u);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back(), "Region of 4096 bytes grown");
    size_t written = 0;
    for (const std::string& l : log.lines)
        written += ofKind(l);
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, 3 + seconds + 1);

    // Once the kind may write again, the next log call of any text brings out
    // the last line held back with the count of the others.
    uint64_t last = tevaku::GetTimeNow();
    while (tevaku::GetTimeNow() - last < 1100000)
        Sleep(10);
    LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0, "Something else");
    uint64_t accounted = 0;
    for (const std::string& l : log.lines) {
        if (!ofKind(l))
            continue;
        unsigned held = 0;
        size_t at = l.find(" [");
        if (at != std::string::npos) {
            EXPECT_EQ(sscanf(l.c_str() + at, " [%u similar line", &held), 1) << l;
        }
        accounted += 1 + held;
    }
    EXPECT_EQ(accounted, static_cast<uint64_t>(N));
    auto lastOfKind = std::find_if(log.lines.rbegin(), log.lines.rend(), ofKind);
    ASSERT_NE(lastOfKind, log.lines.rend());
    EXPECT_EQ(lastOfKind->rfind("Queue 3 corrupted (count 2999 start 23992) [", 0), 0u)
        << *lastOfKind;
}

// A line whose numbers a reader adds up is written every time: neither
// lines of one kind nor identical lines are held back or folded into a count.
TEST(LogRepeats, WholeLinesAreNeverHeldBack) {
    LogCollector log;
    for (int i = 0; i < 10; i++)
        LogSystem::LogSystemPrintWhole(0, LOG_MEMORY, 0, "dropped %d input(s) of component %d", i + 1, 4);
    for (int i = 0; i < 3; i++)
        LogSystem::LogSystemPrintWhole(0, LOG_MEMORY, 0, "dropped %d input(s) of component %d", 1, 5);
    // (Below its level, a line is not written, as any.)
    LogSystem::LogSystemPrintWhole(0, LOG_MEMORY, 9, "dropped %d input(s)", 1);
    ASSERT_EQ(log.lines.size(), 13u);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(log.lines[i], "dropped " + std::to_string(i + 1) + " input(s) of component 4");
    for (int i = 10; i < 13; i++)
        EXPECT_EQ(log.lines[i], "dropped 1 input(s) of component 5");
}

// A forked child starts with no counts of its own: what the parent's log
// counted or held back before the fork is the parent's to write, and never
// reaches the child's receiver, even once the window has passed in the child.
TEST(LogRepeats, AForkedChildDoesNotWriteItsParentsCounts) {
    // Texts of this run alone (a word without digits), not of a repeat's.
    static int runs = 0;
    const std::string run(1, static_cast<char>('a' + runs++ % 26));
    LogCollector log;
    LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "Segment %s cleared", run.c_str());
    uint64_t firstLine = tevaku::GetTimeNow();
    LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "Segment %s cleared", run.c_str());  // counted
    for (int i = 0; i < 5; i++)  // the last two held back
        LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "Port %d cleared %s", 100 + i, run.c_str());
    ASSERT_EQ(log.lines.size(), 4u) << ::testing::PrintToString(log.lines);
    // Past the window on the log's clock (and the kind's next token), the
    // parent's next line of any text would write the count and the held line.
    while (tevaku::GetTimeNow() - firstLine < 1100000)
        Sleep(10);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int rc = 0;
        {
            LogCollector own;
            LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "Child %s", "started");
            if (own.lines != std::vector<std::string>{"Child started"}) {
                for (const std::string& l : own.lines)
                    fprintf(stderr, "child wrote: %s\n", l.c_str());
                rc = 1;
            }
        }
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    // The parent still writes its own.
    LogSystem::LogSystemPrint(0, LOG_MEMORY, 0, "Parent goes on %s", run.c_str());
    std::vector<std::string> tail(log.lines.begin() + 4, log.lines.end());
    std::sort(tail.begin(), tail.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Parent goes on " + run,
                                              "Port 104 cleared " + run + " [1 similar line not written]",
                                              "Segment " + run + " cleared [repeated 1 more time]"}));
}
