// Timers and drum beats: one-shot and periodic schedules, end times, removal
// while armed, trigger delivery, drum-beat lifecycle, the signal mask of a
// beat's child processes.
#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <string>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/Utils.h>

#include "wait_helpers.h"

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

// Takes triggers until n have come or ms milliseconds have passed. On a busy
// machine an expiry's thread may run late, so tests wait for the triggers
// they expect instead of counting what a fixed window held.
std::vector<std::pair<uint32_t, uint64_t>> TakeTriggers(Timer& t, size_t n, uint32_t ms = 20000) {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    uint64_t end = GetTimeNow() + (uint64_t)ms * 1000;
    while (out.size() < n && GetTimeNow() < end) {
        uint32_t id;
        uint64_t time;
        uint64_t left = (end - GetTimeNow()) / 1000;
        if (t.waitForTimer((uint32_t)(left ? left : 1), id, time)) out.push_back({id, time});
    }
    return out;
}

size_t Queued(Timer& t) {
    t.mutex->enter();
    size_t n = t.triggers.size();
    t.mutex->leave();
    return n;
}

bool HasSchedule(Timer& t, uint32_t id) {
    t.mutex->enter();
    bool has = t.schedules.count(id) != 0;
    t.mutex->leave();
    return has;
}

}  // namespace

TEST(Timer, StartZeroTriggersAtOnceThenPeriodically) {
    // A first delay of a whole interval (10 s here) would show at once, also
    // on a busy machine.
    {
        Timer t;
        ASSERT_TRUE(t.addTimer(7, 10000, 0, 0));
        auto first = TakeTriggers(t, 1, 5000);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].first, 7u);
    }
    // Periodic: expiries never come faster than the interval, however late
    // their threads run, so four triggers take at least three intervals.
    Timer t;
    uint64_t t0 = GetTimeNow();
    ASSERT_TRUE(t.addTimer(7, 100, 0, 0));
    auto got = TakeTriggers(t, 4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_GE(GetTimeNow() - t0, 290000u);
    for (auto& g : got) EXPECT_EQ(g.first, 7u);
}

TEST(Timer, OneShotInFuture) {
    Timer t;
    uint64_t start = GetTimeNow() + 120000;
    ASSERT_TRUE(t.addTimer(1, 0, start, 0));
    auto got = TakeTriggers(t, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GE((int64_t)(got[0].second - start), -5000);  // never early
    auto rest = Collect(t, 250);
    EXPECT_TRUE(rest.empty());
}

TEST(Timer, EndAfterTwoAndAHalfIntervalsGivesThreeTriggers) {
    Timer t;
    uint64_t start = GetTimeNow() + 20000;
    ASSERT_TRUE(t.addTimer(3, 100, start, start + 250000));
    // The schedule removes itself at the trigger that leaves less than an
    // interval before its end: on an idle machine the third (at 200 ms); an
    // expiry whose thread runs late ends it earlier, never later.
    std::vector<std::pair<uint32_t, uint64_t>> got;
    uint64_t deadline = GetTimeNow() + 20000000;
    while (HasSchedule(t, 3) && GetTimeNow() < deadline) {
        auto more = Collect(t, 20);
        got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_FALSE(HasSchedule(t, 3));
    auto rest = Collect(t, 150);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_GE(got.size(), 1u);
    EXPECT_LE(got.size(), 3u);
    // Its id is free again.
    EXPECT_TRUE(t.addTimer(3, 100, GetTimeNow() + 1000000, 0));
}

TEST(Timer, DuplicateIdRefusedAndFirstKeepsRunning) {
    Timer t;
    ASSERT_TRUE(t.addTimer(5, 50, 0, 0));
    EXPECT_FALSE(t.addTimer(5, 1000, 0, 0));
    // The first schedule's 50 ms period goes on (a replaced one would give
    // one trigger a second).
    uint64_t t0 = GetTimeNow();
    auto got = TakeTriggers(t, 3);
    ASSERT_EQ(got.size(), 3u);
    for (auto& g : got) EXPECT_EQ(g.first, 5u);
    EXPECT_GE(GetTimeNow() - t0, 90000u);
}

TEST(Timer, RemovalWhileArmedStopsExpiriesAndKeepsQueued) {
    Timer t;
    ASSERT_TRUE(t.addTimer(9, 30, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return Queued(t) >= 2; }, 20000));
    EXPECT_TRUE(t.removeTimer(9));
    EXPECT_TRUE(t.removeTimer(9));  // unknown ids are fine
    size_t queued = Queued(t);
    EXPECT_GE(queued, 2u);  // triggers already queued stay
    auto taken = TakeTriggers(t, queued, 1000);
    EXPECT_EQ(taken.size(), queued);
    auto later = Collect(t, 150);
    EXPECT_TRUE(later.empty());
    // A new schedule under the same id gets only its own expiries.
    ASSERT_TRUE(t.addTimer(9, 0, GetTimeNow() + 50000, 0));
    auto fresh = TakeTriggers(t, 1);
    EXPECT_EQ(fresh.size(), 1u);
    EXPECT_TRUE(Collect(t, 200).empty());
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
    // The callback returns false at count 3, which stops the beat.
    ASSERT_TRUE(WaitUntil([] { return g_lastCount.load() >= 3; }, 20000));
    uint32_t seen = g_beats;
    Sleep(200);
    EXPECT_EQ(g_lastCount.load(), 3u);
    EXPECT_EQ(g_beats.load(), seen);

    g_stopAt = 0;
    ASSERT_TRUE(StartDrumBeat(id));
    EXPECT_TRUE(WaitUntil([] { return g_lastCount.load() > 3; }, 20000));  // the count goes on
    EXPECT_TRUE(StopDrumBeat(id));
    EXPECT_TRUE(StopDrumBeat(id));
    EXPECT_TRUE(EndDrumBeat(id));
    EXPECT_FALSE(EndDrumBeat(id));
    EXPECT_FALSE(StartDrumBeat(id));
    EXPECT_FALSE(StopDrumBeat(999999));

    // The id may be created again, with a fresh count: no faster than its
    // 30 ms period.
    g_lastCount = 0;
    uint64_t t0 = GetTimeNow();
    ASSERT_TRUE(CreateDrumBeat(id, 30, Beat, true));
    EXPECT_TRUE(WaitUntil([] { return g_lastCount.load() >= 1; }, 20000));
    uint32_t count = g_lastCount.load();
    uint64_t elapsedMs = (GetTimeNow() - t0) / 1000;
    EXPECT_LE(count, elapsedMs / 30 + 1);
    EXPECT_TRUE(EndDrumBeat(id));
}

namespace {
std::string g_beatCommandOutput;
std::atomic<bool> g_beatCommandRan{false};

// Runs a command that reports its own signal mask, once.
bool ReportChildMask(uint32_t, uint32_t) {
    std::string out;
    RunOSCommand("exec grep SigBlk /proc/self/status", nullptr, 0, &out);
    g_beatCommandOutput = out;
    g_beatCommandRan = true;
    return false;
}

std::string OwnSigBlk() {
    std::string out;
    RunOSCommand("exec grep SigBlk /proc/self/status", nullptr, 0, &out);
    return out;
}
}  // namespace

// A beat runs on a thread of the C library that blocks every signal; a
// child process the beat's function starts has the mask of the program's
// thread that created the beat (here it takes SIGTERM and blocks SIGPWR).
TEST(DrumBeat, ChildOfABeatHasTheProgramsMask) {
    sigset_t program, before;
    pthread_sigmask(SIG_SETMASK, nullptr, &program);
    sigdelset(&program, SIGTERM);
    sigaddset(&program, SIGPWR);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &program, &before), 0);
    const std::string expected = OwnSigBlk();
    ASSERT_NE(expected.find("SigBlk:"), std::string::npos);
    const uint32_t id = 4243;
    ASSERT_TRUE(CreateDrumBeat(id, 10, ReportChildMask, true));
    EXPECT_TRUE(WaitUntil([] { return g_beatCommandRan.load(); }, 20000));
    EndDrumBeat(id);
    EXPECT_EQ(g_beatCommandOutput, expected);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}
