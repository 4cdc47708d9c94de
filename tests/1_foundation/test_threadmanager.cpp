// Thread registry: slots, reaping, growth, self-termination, interrupts and
// shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <zulta/ThreadManager.h>

using namespace tevaku;

namespace {

class Registry : public ::testing::Test {
protected:
    void TearDown() override { ThreadManager::Shutdown(); }
};

void* ExitAtOnce(void*) { return nullptr; }

void* WaitOnSemaphore(void* arg) {
    ((utils::Semaphore*)arg)->wait(20000);
    return nullptr;
}

struct SelfInfo {
    std::atomic<int> stage{0};
    uint32_t id = 0;
    bool found = false, terminated = false, stillFound = true;
};

void* TerminateSelf(void* arg) {
    SelfInfo* s = (SelfInfo*)arg;
    s->found = ThreadManager::GetLocalThreadID(s->id);
    s->terminated = ThreadManager::TerminateThread(s->id);
    uint32_t again;
    s->stillFound = ThreadManager::GetLocalThreadID(again);
    s->stage = 1;
    while (s->stage != 2) utils::Sleep(1);
    s->stage = 3;
    return nullptr;
}

std::atomic<int> g_starts{0};
void* CountStartsAndSleep(void*) {
    g_starts++;
    for (;;) utils::Sleep(20);
    return nullptr;
}

// Polls until cond holds; false when it still does not after ms.
template <typename F>
bool WaitFor(F cond, int ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        utils::Sleep(1);
    }
    return true;
}

}  // namespace

TEST_F(Registry, LocalIdsOnlyForLiveRegisteredThreads) {
    uint32_t id = 99;
    EXPECT_FALSE(ThreadManager::GetLocalThreadID(id));  // the test's own thread
    EXPECT_EQ(ThreadManager::GetLocalThreadStats().created, 0u);

    SelfInfo info;
    uint32_t tid = 0;
    ASSERT_TRUE(ThreadManager::CreateThread(TerminateSelf, &info, tid, 0));
    EXPECT_GT(tid, 0u);  // slot 0 is the monitor
    while (info.stage != 1) utils::Sleep(1);
    EXPECT_TRUE(info.found);
    EXPECT_EQ(info.id, tid);
    EXPECT_TRUE(info.terminated);
    EXPECT_FALSE(info.stillFound);  // a released slot no longer names it
    EXPECT_FALSE(ThreadManager::IsThreadRunning(tid));
    EXPECT_TRUE(ThreadManager::JoinThread(tid));  // no handle: returns at once
    info.stage = 2;
    while (info.stage != 3) utils::Sleep(1);  // it ran on after leaving its slot
}

TEST_F(Registry, MonitorReapsThreadsThatWereNeverJoined) {
    uint32_t id = 0;
    ASSERT_TRUE(ThreadManager::CreateThread(ExitAtOnce, nullptr, id, 0));
    utils::Sleep(50);
    // Ended but not reaped: not running, yet the slot is still held.
    EXPECT_FALSE(ThreadManager::IsThreadRunning(id));
    bool reaped = false;
    for (int i = 0; i < 60 && !reaped; i++) {
        utils::Sleep(50);
        reaped = ThreadManager::GetThreadStats(id).status == THREAD_TERMINATED;
    }
    EXPECT_TRUE(reaped);
    uint32_t again = 0;
    ASSERT_TRUE(ThreadManager::CreateThread(ExitAtOnce, nullptr, again, 0));
    EXPECT_EQ(again, id);  // the freed slot is handed out again
    ThreadManager::JoinThread(again);
}

TEST_F(Registry, GrowsPast1024LiveThreadsKeepingIds) {
    utils::Semaphore gate(0);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 1030; i++) {
        uint32_t id = 0;
        ASSERT_TRUE(ThreadManager::CreateThread(WaitOnSemaphore, &gate, id, 0)) << i;
        ids.push_back(id);
    }
    uint32_t count = 0;
    ThreadStats* all = ThreadManager::GetAllThreadStats(count);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(count, 1031u);  // and the monitor
    delete[] all;
    for (size_t i = 0; i < ids.size(); i++) {
        ASSERT_EQ(ids[i], i + 1);
        ASSERT_EQ(ThreadManager::GetThreadStats(ids[i]).id, ids[i]);
    }
    for (size_t i = 0; i < ids.size(); i++) gate.signal();
    for (uint32_t id : ids) EXPECT_TRUE(ThreadManager::JoinThread(id));
}

TEST_F(Registry, InterruptRestartsInTheSameSlot) {
    g_starts = 0;
    uint32_t id = 0;
    ASSERT_TRUE(ThreadManager::CreateThread(CountStartsAndSleep, nullptr, id, 0));
    while (g_starts == 0) utils::Sleep(1);
    EXPECT_TRUE(ThreadManager::InterruptThread(id));
    while (g_starts < 2) utils::Sleep(1);
    EXPECT_TRUE(ThreadManager::IsThreadRunning(id));
    EXPECT_EQ(ThreadManager::GetThreadStats(id).status, THREAD_RUNNING);
    EXPECT_TRUE(ThreadManager::TerminateThread(id));
    EXPECT_FALSE(ThreadManager::IsThreadRunning(id));
    uint64_t h = 1;
    EXPECT_FALSE(ThreadManager::GetThreadHandle(id, h));
}

TEST_F(Registry, ShutdownEndsLiveThreadsAndIsRepeatable) {
    uint32_t id = 0;
    ASSERT_TRUE(ThreadManager::CreateThread(CountStartsAndSleep, nullptr, id, 0));
    EXPECT_FALSE(ThreadManager::CreateThread(ExitAtOnce, nullptr, id, 1u << 20));
    EXPECT_TRUE(ThreadManager::Shutdown());
    EXPECT_EQ(ThreadManager::Singleton, nullptr);
    EXPECT_TRUE(ThreadManager::Shutdown());
    // A later use builds a new registry.
    ASSERT_TRUE(ThreadManager::CreateThread(ExitAtOnce, nullptr, id, 0));
    EXPECT_EQ(id, 1u);
    ThreadManager::JoinThread(id);
}

namespace {
struct Blocked {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<int> stage{0};
};
// Blocks on a plain lock (no cancellation point) until the test frees it.
void* BlockOnLock(void* arg) {
    Blocked* b = (Blocked*)arg;
    b->stage = 1;
    pthread_mutex_lock(&b->lock);
    pthread_mutex_unlock(&b->lock);
    b->stage = 2;
    return nullptr;
}
}  // namespace

// A thread that cannot be ended (blocked for good where a cancellation never
// reaches it) does not hold up the shutdown: the others end, it is left
// running and named in the log, and the shutdown returns within its bound.
TEST_F(Registry, ShutdownLeavesAThreadItCannotEndAndReturnsInTime) {
    Blocked blocked;
    pthread_mutex_lock(&blocked.lock);
    uint32_t stuck = 0, sleeper = 0;
    ASSERT_TRUE(ThreadManager::CreateThread(BlockOnLock, &blocked, stuck, 0));
    ASSERT_TRUE(ThreadManager::CreateThread(CountStartsAndSleep, nullptr, sleeper, 0));
    ASSERT_TRUE(WaitFor([&] { return blocked.stage == 1; }));
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ThreadManager::Shutdown());
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(ms, 15000);
    EXPECT_GE(ms, 2000);  // the stuck thread had its time
    EXPECT_NE(out.find("Thread id " + std::to_string(stuck) + " didn't terminate"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Thread id " + std::to_string(sleeper) + " "), std::string::npos) << out;
    EXPECT_EQ(ThreadManager::Singleton, nullptr);
    // Freed, the left thread ends by itself.
    pthread_mutex_unlock(&blocked.lock);
    EXPECT_TRUE(WaitFor([&] { return blocked.stage == 2; }));
}

namespace {
std::atomic<int> g_liveSleepers{0};
struct LiveMark {
    LiveMark() { g_liveSleepers++; }
    ~LiveMark() { g_liveSleepers--; }  // also when the thread is cancelled
};
void* LiveSleeper(void*) {
    LiveMark mark;
    for (;;) utils::Sleep(20);
    return nullptr;
}
// Starts sleepers in passes that cannot be cancelled halfway, as a pool that
// grows does: a cancel that comes during a pass takes effect after it.
void* SpawnInPasses(void*) {
    for (;;) {
        utils::CancelOnlyBetweenPasses pass;
        for (int i = 0; i < 10; i++) {
            uint32_t id = 0;
            ThreadManager::CreateThread(LiveSleeper, nullptr, id, 0);
            utils::Sleep(2);
        }
    }
    return nullptr;
}
}  // namespace

// A thread that keeps starting threads while the registry shuts down (a
// space's pool growing at process end) adds none that the shutdown would not
// end: every thread is gone when it returns, and it returns in time.
TEST_F(Registry, NoThreadStartsWhileTheRegistryShutsDown) {
    uint32_t id = 0;
    ASSERT_TRUE(ThreadManager::CreateThread(SpawnInPasses, nullptr, id, 0));
    ASSERT_TRUE(WaitFor([] { return g_liveSleepers >= 30; }));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ThreadManager::Shutdown());
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
    EXPECT_LT(ms, 15000);
    EXPECT_EQ(g_liveSleepers, 0);
    EXPECT_EQ(ThreadManager::Singleton, nullptr);
}

TEST(RunnableStop, ReportsWhetherTheLoopEnded) {
    Runnable idle;
    EXPECT_TRUE(idle.stop(0));
    Runnable busy;
    busy.isRunning = true;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(busy.stop(0));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("didn't terminate"), std::string::npos) << out;
    EXPECT_FALSE(busy.shouldContinue);
    busy.isRunning = false;
}
