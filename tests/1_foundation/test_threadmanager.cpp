// Thread registry: slots, reaping, growth, self-termination, interrupts and
// shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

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

// ---- a thread is never taken for another --------------------------------
//
// glibc keeps a thread's record (whose address is its handle) at the top of
// its stack. A thread run on a stack that the test maps itself is placed so
// that its handle has the same low 32 bits as another thread's, or the very
// handle of a thread that has been joined.

namespace {

const size_t STACK_BYTES = 1 << 20;

struct MappedStack {
    void* base = MAP_FAILED;
    ~MappedStack() {
        if (base != MAP_FAILED) munmap(base, STACK_BYTES);
    }
    char* top() const { return static_cast<char*>(base) + STACK_BYTES; }
};

void* RecordSelf(void* arg) {
    *static_cast<pthread_t*>(arg) = pthread_self();
    return nullptr;
}

// Where glibc puts a thread's handle below the top of a stack it is given.
bool HandleOffsetBelowTop(uintptr_t& offset) {
    MappedStack s;
    s.base = mmap(nullptr, STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (s.base == MAP_FAILED) return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, s.base, STACK_BYTES);
    pthread_t seen{}, t{};
    bool ok = pthread_create(&t, &attr, RecordSelf, &seen) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) return false;
    pthread_join(t, nullptr);
    offset = reinterpret_cast<uintptr_t>(s.top()) - static_cast<uintptr_t>(seen);
    return true;
}

// Maps a stack on which a thread gets a handle whose low 32 bits are those
// of `like`, at least 4 GiB away from it.
bool StackSharingLow32(uint64_t like, MappedStack& s) {
    uintptr_t offset = 0;
    if (!HandleOffsetBelowTop(offset)) return false;
    const uint64_t wantTopLow = (like + offset) & 0xFFFFFFFFull;
    const long page = sysconf(_SC_PAGESIZE);
    if ((wantTopLow % (uint64_t)page) != 0) return false;
    // Near the other thread's stack (below it first, where the mappings
    // grow), 32 GiB to 16 TiB away.
    const int64_t around = (int64_t)(like >> 32);
    for (int64_t k = 8; k < 4096; k++) {
        const int64_t high = (k % 2) ? around + k / 2 + 8 : around - k / 2 - 8;
        if (high < 0x100 || high >= 0x7FF0) continue;
        uint64_t top = ((uint64_t)high << 32) | wantTopLow;
        void* want = reinterpret_cast<void*>(top - STACK_BYTES);
        void* got = mmap(want, STACK_BYTES, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == want) {
            s.base = got;
            return true;
        }
        if (got != MAP_FAILED) munmap(got, STACK_BYTES);
    }
    return false;
}

struct Lookup {
    std::atomic<int> done{0};
    bool found = false;
    uint32_t id = 0;
    pthread_t self{};
    utils::Semaphore* gate = nullptr;
    // Runs on until a join took its handle from the slot, so that the
    // registry's monitor never reaps it first.
    bool untilJoined = false;
};

void* LookUpOwnSlot(void* arg) {
    Lookup* l = static_cast<Lookup*>(arg);
    l->self = pthread_self();
    l->found = ThreadManager::GetLocalThreadID(l->id);
    l->done = 1;
    if (l->gate) l->gate->wait(30000);
    uint64_t handle = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (l->untilJoined && l->found && ThreadManager::GetThreadHandle(l->id, handle) &&
           std::chrono::steady_clock::now() < end)
        utils::Sleep(1);
    return nullptr;
}

}  // namespace

// Each case places a thread so that its handle shares the low 32 bits of a
// registered thread's (4 GiB or more apart): a thread of the program that
// the registry did not start has no slot, and a registered one finds its
// own, not the lower slot of the other.
TEST_F(Registry, AThreadSharingAnotherHandlesLow32BitsIsNotTakenForIt) {
    struct Case {
        const char* name;
        bool likeMonitor;  // share the monitor's bits (slot 0), else a worker's
        bool registered;   // the placed thread is started by the registry
    };
    const Case cases[] = {
        {"program thread like a worker", false, false},
        {"program thread like the monitor", true, false},
        {"registered thread like the monitor", true, true},
        {"registered thread like a worker", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        utils::Semaphore gate(0);
        Lookup worker;
        worker.gate = &gate;
        uint32_t workerID = 0;
        ASSERT_TRUE(ThreadManager::CreateThread(LookUpOwnSlot, &worker, workerID, 0));
        ASSERT_TRUE(WaitFor([&] { return worker.done == 1; }));
        EXPECT_TRUE(worker.found);
        EXPECT_EQ(worker.id, workerID);

        uint64_t like = 0;
        ASSERT_TRUE(ThreadManager::GetThreadHandle(c.likeMonitor ? 0 : workerID, like));
        MappedStack stack;
        ASSERT_TRUE(StackSharingLow32(like, stack)) << "no stack could be placed";

        Lookup placed;
        uint32_t placedID = 0;
        pthread_t plain{};
        if (c.registered) {
            utils::UseStackForNextThread(stack.base, STACK_BYTES);
            ASSERT_TRUE(ThreadManager::CreateThread(LookUpOwnSlot, &placed, placedID, 0));
        } else {
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstack(&attr, stack.base, STACK_BYTES);
            ASSERT_EQ(pthread_create(&plain, &attr, LookUpOwnSlot, &placed), 0);
            pthread_attr_destroy(&attr);
        }
        ASSERT_TRUE(WaitFor([&] { return placed.done == 1; }));
        const uint64_t placedHandle = static_cast<uint64_t>(placed.self);
        ASSERT_EQ(placedHandle & 0xFFFFFFFFull, like & 0xFFFFFFFFull) << "placed as intended";
        ASSERT_NE(placedHandle, like);
        if (c.registered) {
            EXPECT_TRUE(placed.found);
            EXPECT_EQ(placed.id, placedID);
            EXPECT_TRUE(ThreadManager::JoinThread(placedID));
        } else {
            EXPECT_FALSE(placed.found) << "taken for slot " << placed.id;
            pthread_join(plain, nullptr);
        }
        gate.signal();
        EXPECT_TRUE(ThreadManager::JoinThread(workerID));
    }
}

namespace {

// Starts a thread (that looks up its own slot) once, from the step between
// a join and the release of the joined thread's slot, after `prepare` ran
// there, and waits until it looked its slot up.
struct StartAtJoin {
    std::atomic<bool> armed{false};
    std::function<void()> prepare;
    Lookup lookup;
    uint32_t id = 0;
    bool started = false;
};
StartAtJoin* g_atJoin = nullptr;

void StartThreadAtJoin(const char* step) {
    StartAtJoin* s = g_atJoin;
    if (!s || std::strcmp(step, "ThreadManager.joined") != 0 || !s->armed.exchange(false)) return;
    if (s->prepare) s->prepare();
    s->started = ThreadManager::CreateThread(LookUpOwnSlot, &s->lookup, s->id, 0);
    if (s->started) WaitFor([s] { return s->lookup.done == 1; });
}

// Joins thread id with `at` armed for that join; the result of the join.
bool JoinStartingAThreadAtTheJoin(StartAtJoin& at, uint32_t id) {
    g_atJoin = &at;
    utils::SetStepHook(StartThreadAtJoin);
    at.armed = true;
    const bool joined = ThreadManager::JoinThread(id);
    utils::SetStepHook(nullptr);
    g_atJoin = nullptr;
    return joined;
}

}  // namespace

// A thread started after another was joined but before that one's slot was
// released may be given the joined thread's handle: it still finds its own
// slot, and releasing the old slot leaves it alone.
TEST_F(Registry, AThreadStartedBetweenAJoinAndTheSlotsReleaseKnowsItsOwnSlot) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "needs the step points of a test build";
#endif
    MappedStack stack;
    stack.base = mmap(nullptr, STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(stack.base, MAP_FAILED);
    utils::Semaphore gate(0);
    // The thread started at the join runs on the stack the joined thread had
    // (so it gets that thread's very handle).
    StartAtJoin between;
    between.prepare = [&stack] { utils::UseStackForNextThread(stack.base, STACK_BYTES); };
    between.lookup.gate = &gate;
    // The registry (and its monitor) first: the placed stack is for the
    // test's thread.
    ASSERT_TRUE(ThreadManager::CreateThreadManager());

    Lookup first;
    first.untilJoined = true;
    uint32_t firstID = 0;
    utils::UseStackForNextThread(stack.base, STACK_BYTES);
    ASSERT_TRUE(ThreadManager::CreateThread(LookUpOwnSlot, &first, firstID, 0));
    ASSERT_TRUE(WaitFor([&] { return first.done == 1; }));
    EXPECT_EQ(first.id, firstID);
    EXPECT_TRUE(JoinStartingAThreadAtTheJoin(between, firstID));

    ASSERT_TRUE(between.started);
    EXPECT_TRUE(pthread_equal(between.lookup.self, first.self)) << "the handle was given again";
    EXPECT_NE(between.id, firstID);
    EXPECT_TRUE(between.lookup.found);
    EXPECT_EQ(between.lookup.id, between.id) << "took the joined thread's slot " << firstID;
    // The old slot is released; ending it again touches no thread.
    EXPECT_EQ(ThreadManager::GetThreadStats(firstID).status, THREAD_TERMINATED);
    EXPECT_TRUE(ThreadManager::TerminateThread(firstID));
    EXPECT_TRUE(ThreadManager::IsThreadRunning(between.id));
    gate.signal();
    EXPECT_TRUE(ThreadManager::JoinThread(between.id));
}

// A join that was overtaken (another call released the slot it was joining,
// and a new thread got that slot) leaves the new thread's slot alone: the
// new thread still holds it, and the registry still counts it.
TEST_F(Registry, AJoinOvertakenByAnotherEndLeavesTheSlotsNextThreadAlone) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "needs the step points of a test build";
#endif
    ASSERT_TRUE(ThreadManager::CreateThreadManager());
    utils::Semaphore gate(0);
    Lookup joined;
    joined.untilJoined = true;
    uint32_t joinedID = 0;
    ASSERT_TRUE(ThreadManager::CreateThread(LookUpOwnSlot, &joined, joinedID, 0));
    ASSERT_TRUE(WaitFor([&] { return joined.done == 1; }));
    ASSERT_TRUE(joined.found);
    // At the join, another call ends the same slot (it finds no handle and
    // releases it), and the new thread gets that slot.
    bool ended = false;
    StartAtJoin s;
    s.prepare = [&ended, joinedID] { ended = ThreadManager::TerminateThread(joinedID); };
    s.lookup.gate = &gate;
    EXPECT_TRUE(JoinStartingAThreadAtTheJoin(s, joinedID));

    ASSERT_TRUE(ended);
    ASSERT_TRUE(s.started);
    ASSERT_EQ(s.id, joinedID) << "the released slot is the lowest free one";
    EXPECT_TRUE(s.lookup.found);
    const ThreadStats st = ThreadManager::GetThreadStats(s.id);
    EXPECT_EQ(st.status, THREAD_RUNNING) << "the overtaken join released the new thread's slot";
    EXPECT_TRUE(ThreadManager::IsThreadRunning(s.id));
    uint32_t count = 0;
    ThreadStats* all = ThreadManager::GetAllThreadStats(count);
    bool listed = false;
    for (uint32_t i = 0; i < count; i++) listed = listed || all[i].id == s.id;
    delete[] all;
    EXPECT_TRUE(listed) << "the new thread is missing from the live slots";
    // The slot is not handed out a second time while its thread runs.
    uint32_t other = 0;
    ASSERT_TRUE(ThreadManager::CreateThread(ExitAtOnce, nullptr, other, 0));
    EXPECT_NE(other, s.id);
    EXPECT_TRUE(ThreadManager::JoinThread(other));
    gate.signal();
    EXPECT_TRUE(ThreadManager::JoinThread(s.id));
    EXPECT_EQ(ThreadManager::GetThreadStats(s.id).status, THREAD_TERMINATED);
    // Joined, its slot is free again (not lost to the registry).
    uint32_t again = 0;
    ASSERT_TRUE(ThreadManager::CreateThread(ExitAtOnce, nullptr, again, 0));
    EXPECT_EQ(again, s.id);
    EXPECT_TRUE(ThreadManager::JoinThread(again));
}
