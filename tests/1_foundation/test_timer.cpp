// Timers and drum beats: one-shot and periodic schedules, end times, removal
// while armed, trigger delivery, drum-beat lifecycle.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/Utils.h>

using namespace tevaku;
using namespace tevaku::utils;

namespace {

// Collects every trigger that arrives within ms milliseconds.
std::vector<std::pair<uint32_t, uint64_t>> Collect(Timer& t, uint32_t ms) {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    uint64_t end = GetTimeNow() + (uint64_t)ms * 1000;
    while (GetTimeNow() < end) {
        uint32_t id;
        uint64_t time;
        uint64_t left = (end - GetTimeNow()) / 1000;
        if (t.waitForTimer((uint32_t)(left ? left : 1), id, time)) out.push_back({id, time});
    }
    return out;
}

}  // namespace

TEST(Timer, StartZeroTriggersAtOnceThenPeriodically) {
    Timer t;
    uint64_t t0 = GetTimeNow();
    ASSERT_TRUE(t.addTimer(7, 100, 0, 0));
    uint32_t id = 0;
    uint64_t when = 0;
    ASSERT_TRUE(t.waitForTimer(80, id, when));
    EXPECT_EQ(id, 7u);
    EXPECT_LT(when - t0, 250000u);
    auto rest = Collect(t, 330);
    // About three more at 100, 200 and 300 ms.
    EXPECT_GE(rest.size(), 2u);
    EXPECT_LE(rest.size(), 4u);
    for (size_t i = 1; i < rest.size(); i++) {
        int64_t gap = (int64_t)(rest[i].second - rest[i - 1].second);
        EXPECT_NEAR(gap, 100000, 40000);
    }
}

TEST(Timer, OneShotInFuture) {
    Timer t;
    uint64_t start = GetTimeNow() + 120000;
    ASSERT_TRUE(t.addTimer(1, 0, start, 0));
    uint32_t id;
    uint64_t when;
    EXPECT_FALSE(t.waitForTimer(60, id, when));
    ASSERT_TRUE(t.waitForTimer(500, id, when));
    EXPECT_GE((int64_t)(when - start), -5000);
    auto rest = Collect(t, 250);
    EXPECT_TRUE(rest.empty());
}

TEST(Timer, EndAfterTwoAndAHalfIntervalsGivesThreeTriggers) {
    Timer t;
    uint64_t start = GetTimeNow() + 20000;
    ASSERT_TRUE(t.addTimer(3, 100, start, start + 250000));
    auto got = Collect(t, 600);
    EXPECT_EQ(got.size(), 3u);
    // The schedule removed itself, so its id is free again.
    EXPECT_TRUE(t.addTimer(3, 100, GetTimeNow() + 1000000, 0));
}

TEST(Timer, DuplicateIdRefusedAndFirstKeepsRunning) {
    Timer t;
    ASSERT_TRUE(t.addTimer(5, 50, 0, 0));
    EXPECT_FALSE(t.addTimer(5, 1000, 0, 0));
    auto got = Collect(t, 230);
    EXPECT_GE(got.size(), 3u);
}

TEST(Timer, RemovalWhileArmedStopsExpiriesAndKeepsQueued) {
    Timer t;
    ASSERT_TRUE(t.addTimer(9, 30, 0, 0));
    Sleep(100);
    EXPECT_TRUE(t.removeTimer(9));
    EXPECT_TRUE(t.removeTimer(9));  // unknown ids are fine
    auto queued = Collect(t, 20);
    EXPECT_GE(queued.size(), 2u);  // triggers already queued stay
    auto later = Collect(t, 150);
    EXPECT_TRUE(later.empty());
    // A new schedule under the same id gets only its own expiries.
    ASSERT_TRUE(t.addTimer(9, 0, GetTimeNow() + 50000, 0));
    auto fresh = Collect(t, 200);
    EXPECT_EQ(fresh.size(), 1u);
}

TEST(Timer, WaitZeroOnEmptyQueueReturnsAtOnce) {
    Timer t;
    uint32_t id;
    uint64_t when;
    uint64_t t0 = GetTimeNow();
    EXPECT_FALSE(t.waitForTimer(0, id, when));
    EXPECT_LT(GetTimeNow() - t0, 1000000u);  // no wait, even on a busy machine
    EXPECT_FALSE(t.triggerTimer(1));
    ASSERT_TRUE(t.addTimer(1, 0, GetTimeNow() + 10000000, 0));
    EXPECT_TRUE(t.triggerTimer(1));
    EXPECT_TRUE(t.waitForTimer(0, id, when));
    EXPECT_EQ(id, 1u);
}

TEST(Timer, DestroyingArmedTimersIsSafe) {
    // Destroy timers whose schedules keep firing; late expiries must find
    // nothing and never touch the freed objects.
    for (int i = 0; i < 20; i++) {
        Timer* t = new Timer();
        for (uint32_t s = 1; s <= 4; s++) ASSERT_TRUE(t->addTimer(s, 1, 0, 0));
        Sleep(3);
        delete t;
    }
    Timer after;
    EXPECT_GT(after.globalID, 0u);
}

TEST(Timer, GlobalIdsAreNotReused) {
    uint32_t first;
    {
        Timer a;
        first = a.globalID;
    }
    Timer b;
    EXPECT_NE(b.globalID, first);
}

namespace {
std::atomic<uint32_t> g_beats{0};
std::atomic<uint32_t> g_lastCount{0};
std::atomic<uint32_t> g_stopAt{0};

bool Beat(uint32_t, uint32_t count) {
    g_beats++;
    g_lastCount = count;
    return count != g_stopAt.load();
}
}  // namespace

TEST(DrumBeat, LifecycleStopRestartEnd) {
    const uint32_t id = 4242;
    g_beats = 0;
    g_stopAt = 3;
    ASSERT_TRUE(CreateDrumBeat(id, 40, Beat, false));
    EXPECT_FALSE(CreateDrumBeat(id, 40, Beat, false));
    Sleep(120);
    EXPECT_EQ(g_beats.load(), 0u);  // created unarmed
    ASSERT_TRUE(StartDrumBeat(id));
    EXPECT_TRUE(StartDrumBeat(id));
    Sleep(300);
    // The callback returned false at count 3, which stopped the beat.
    EXPECT_EQ(g_lastCount.load(), 3u);
    uint32_t seen = g_beats;
    Sleep(120);
    EXPECT_EQ(g_beats.load(), seen);

    g_stopAt = 0;
    ASSERT_TRUE(StartDrumBeat(id));
    Sleep(150);
    EXPECT_GT(g_lastCount.load(), 3u);  // the count goes on
    EXPECT_TRUE(StopDrumBeat(id));
    EXPECT_TRUE(StopDrumBeat(id));
    EXPECT_TRUE(EndDrumBeat(id));
    EXPECT_FALSE(EndDrumBeat(id));
    EXPECT_FALSE(StartDrumBeat(id));
    EXPECT_FALSE(StopDrumBeat(999999));

    // The id may be created again, with a fresh count.
    g_lastCount = 0;
    ASSERT_TRUE(CreateDrumBeat(id, 30, Beat, true));
    Sleep(100);
    EXPECT_GE(g_lastCount.load(), 1u);
    EXPECT_LE(g_lastCount.load(), 4u);
    EXPECT_TRUE(EndDrumBeat(id));
}
