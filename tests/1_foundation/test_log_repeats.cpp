// Identical log lines within a second are written once; the number of
// repeats goes out with the next line of that text or, once the second is
// over, with the next log call of any text.
#include <gtest/gtest.h>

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
