// Thread primitives: start, join, cancel, ids, priorities, CPU time, the
// shutdown-signal thread and the platform stubs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <zulta/MyrTime.h>
#include <zulta/ThreadManager.h>
#include <zulta/Utils.h>

#include "signal_masks.h"
#include "wait_helpers.h"

using namespace tevaku::utils;

namespace {

long ElapsedMs(std::chrono::steady_clock::time_point t0) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - t0)
        .count();
}

void* ReportOwnId(void* arg) {
    GetCurrentThreadUniqueID(*(uint32_t*)arg);
    return nullptr;
}

void* SleepMs(void* arg) {
    Sleep((uint32_t)(uintptr_t)arg);
    return nullptr;
}

void* SleepForever(void*) {
    for (;;) Sleep(50);
    return nullptr;
}

}  // namespace

TEST(Threads, IdsMatchInsideTheThread) {
    uint32_t inside = 0, osID = 0;
    pthread_t h = 0;
    ASSERT_TRUE(CreateThread(ReportOwnId, &inside, h, osID));
    EXPECT_TRUE(ReapThread(h));
    EXPECT_EQ(h, (pthread_t)0);
    EXPECT_EQ(inside, osID);
    uint32_t tid = 0;
    EXPECT_TRUE(GetCurrentThreadOSID(tid));
    EXPECT_EQ(tid, (uint32_t)gettid());
    pthread_t none = 0;
    EXPECT_TRUE(ReapThread(none));
}

TEST(Threads, JoinVariantsAndRunningState) {
    pthread_t h = 0;
    uint32_t id;
    // The thread outlives the 100 ms wait below by far, also on a busy
    // machine.
    ASSERT_TRUE(CreateThread(SleepMs, (void*)(uintptr_t)2000, h, id));
    EXPECT_TRUE(IsThreadRunning(h));
    EXPECT_FALSE(CheckForThreadFinished(h));
    EXPECT_FALSE(TryReapThread(h));
    EXPECT_NE(h, (pthread_t)0);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitForThreadToFinish(h, 100));
    long ms = ElapsedMs(t0);
    EXPECT_GE(ms, 90);
    EXPECT_LT(ms, 1500);

    // Ended but not joined yet: not running any more.
    for (int i = 0; i < 1000 && IsThreadRunning(h); i++)
        Sleep(10);
    EXPECT_FALSE(IsThreadRunning(h));
    EXPECT_TRUE(CheckForThreadFinished(h));
    // Marked finished as its function returns; reapable once it has exited.
    bool reaped = false;
    for (int i = 0; i < 1000 && !(reaped = TryReapThread(h)); i++)
        Sleep(10);
    EXPECT_TRUE(reaped);
    EXPECT_EQ(h, (pthread_t)0);
    EXPECT_TRUE(TryReapThread(h));
    EXPECT_FALSE(IsThreadRunning(0));

    ASSERT_TRUE(CreateThread(SleepMs, (void*)(uintptr_t)50, h, id));
    EXPECT_TRUE(WaitForThreadToFinish(h, 0));
}

TEST(Threads, TerminateEndsAThreadInASleep) {
    pthread_t h = 0;
    uint32_t id;
    ASSERT_TRUE(CreateThread(SleepForever, nullptr, h, id));
    Sleep(20);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(TerminateThread(h));
    EXPECT_LT(ElapsedMs(t0), 10000);  // the thread sleeps forever otherwise
    EXPECT_TRUE(TerminateThread(0));
    // The creating thread is still cancellable only at cancellation points.
    int type = -1;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type);
    EXPECT_EQ(type, PTHREAD_CANCEL_DEFERRED);
}

namespace {
int CancelState() {
    int state = -1;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
    pthread_setcancelstate(state, nullptr);
    return state;
}
}  // namespace

// A thread holding any cancel-safe lock cannot be cancelled; it can again
// once it has left the last of them, in whatever order it took and left them
// (one nested in the other must not leave cancellation off for good).
TEST(Threads, CancelSafeLocksHoldOffCancellationUntilTheLastIsLeft) {
    Mutex a, b;
    a.setCancelSafe(true);
    b.setCancelSafe(true);
    struct Case {
        const char* name;
        Mutex* first;
        Mutex* second;
        Mutex* leaveFirst;
        Mutex* leaveSecond;
    } cases[] = {
        {"nested", &a, &b, &b, &a},
        {"overlapping", &a, &b, &a, &b},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(CancelState(), PTHREAD_CANCEL_ENABLE) << c.name;
        ASSERT_TRUE(c.first->enter());
        EXPECT_EQ(CancelState(), PTHREAD_CANCEL_DISABLE) << c.name;
        ASSERT_TRUE(c.second->enter(1000, "test"));
        ASSERT_TRUE(c.second->enter());  // recursive
        EXPECT_TRUE(c.second->leave());
        EXPECT_TRUE(c.leaveFirst->leave());
        EXPECT_EQ(CancelState(), PTHREAD_CANCEL_DISABLE) << c.name;
        EXPECT_TRUE(c.leaveSecond->leave());
        EXPECT_EQ(CancelState(), PTHREAD_CANCEL_ENABLE) << c.name;
    }
    // A thread left cancellable after such locks is ended at its next sleep.
    struct Locker {
        static void* run(void* arg) {
            Mutex** m = (Mutex**)arg;
            for (;;) {
                m[0]->enter();
                m[1]->enter();
                m[0]->leave();
                m[1]->leave();
                Sleep(5);
            }
            return nullptr;
        }
    };
    Mutex* both[2] = {&a, &b};
    pthread_t h = 0;
    uint32_t id;
    ASSERT_TRUE(CreateThread(Locker::run, both, h, id));
    Sleep(30);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(TerminateThread(h));
    EXPECT_LT(ElapsedMs(t0), 10000);
    a.setCancelSafe(false);
    b.setCancelSafe(false);
}

TEST(Threads, PriorityTable) {
    const int cases[][2] = {{0, 40},  {5, 5},   {10, 10}, {19, 10}, {20, 15}, {35, 20},
                            {45, 25}, {50, 30}, {69, 35}, {75, 40}, {89, 55}, {95, 60},
                            {-3, 5}};
    for (auto& c : cases) EXPECT_EQ(ToOSPriority(c[0]), c[1]) << c[0];
    EXPECT_EQ(FromOSPriority(17), 17);
    uint16_t pri = 999;
    EXPECT_TRUE(GetThreadPriority(pthread_self(), pri));
    EXPECT_EQ(pri, 0);
}

TEST(Threads, CpuTimeGrowsAndUsageIsAFraction) {
    uint64_t a = 0, b = 0, pa = 0, pb = 0;
    ASSERT_TRUE(GetCPUTicks(a));
    ASSERT_TRUE(GetProcessCPUTicks(pa));
    // Burn CPU until this thread has used 15 ms of it (a loaded machine may
    // give it far less than the wall time), but for 5 s at most.
    volatile uint64_t x = 0;
    auto t0 = std::chrono::steady_clock::now();
    do {
        for (int n = 0; n < 100000; n++) x = x + 1;
        ASSERT_TRUE(GetCPUTicks(pthread_self(), b));
    } while (b < a + 15000 && ElapsedMs(t0) < 5000);
    ASSERT_TRUE(GetProcessCPUTicks(GetLocalProcessID(), pb));
    EXPECT_GT(b, a + 10000);
    EXPECT_GT(pb, pa + 10000);

    double os = -1, proc = -1;
    uint64_t t = 0, i = 0, p = 0;
    ASSERT_TRUE(GetProcAndOSCPUUsage(proc, os, t, i, p));
    EXPECT_GE(os, 0.0);
    EXPECT_LE(os, 1.0);
    EXPECT_GE(proc, 0.0);
    EXPECT_LE(proc, 1.0);
    EXPECT_GT(t, 0u);
    double use = -1;
    EXPECT_TRUE(GetOSCPUUsage(use));
    EXPECT_GE(use, 0.0);
    EXPECT_LE(use, 1.0);
    EXPECT_FALSE(GetProcAndOSCPUUsage(0x7FFFFFF0u, proc, os, t, i, p));
    EXPECT_EQ(proc, 0.0);
}

TEST(Threads, ProgramTraceSelectsFrames) {
    std::list<std::string> frames = GetProgramTrace();
    ASSERT_GE(frames.size(), 3u);
    std::string one = PrintProgramTrace(1, 2);
    EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 1);
    EXPECT_EQ(one.rfind(" -", 0), 0u);
    std::string all = PrintProgramTrace();
    EXPECT_GE((size_t)std::count(all.begin(), all.end(), '\n'), frames.size() - 1);
}

namespace {
std::atomic<int> g_firstCalls{0}, g_secondCalls{0}, g_lastSig{0};
void FirstCallback(int sig, int) {
    g_lastSig = sig;
    g_firstCalls++;
}
void SecondCallback(int, int) { g_secondCalls++; }
}  // namespace

TEST(Threads, ShutdownSignalsBecomeCallbacks) {
    EXPECT_TRUE(StopSignalThread());  // not running: nothing to do
    ASSERT_TRUE(StartSignalThread(FirstCallback));
    EXPECT_TRUE(StartSignalThread(SecondCallback));  // keeps the first callback
    kill(getpid(), SIGTERM);
    for (int i = 0; i < 200 && g_firstCalls == 0; i++) Sleep(5);
    EXPECT_EQ(g_firstCalls, 1);
    EXPECT_EQ(g_secondCalls, 0);
    EXPECT_EQ(g_lastSig, SIGTERM);
    EXPECT_TRUE(StopSignalThread());
}

TEST(Threads, StubsAndCounters) {
    uint32_t w = 5, h = 5;
    EXPECT_FALSE(GetDesktopSize(w, h));
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h, 0u);
    EXPECT_FALSE(SignalThread(pthread_self(), SIGUSR1));
    EXPECT_FALSE(RenameConsoleWindow("x"));
    EXPECT_FALSE(MoveConsoleWindow(0, 0, 1, 1));
    EXPECT_EQ(GetThreadStatColAbility(), THREAD_STATS_ADHOC);

    volatile int32_t a = 0;
    volatile int64_t b = 10;
    EXPECT_EQ(AtomicIncrement32(a), 1);
    EXPECT_EQ(AtomicDecrement32(a), 0);
    EXPECT_EQ(AtomicDecrement64(b), 9);
    EXPECT_EQ(AtomicIncrement64(b), 10);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Sleep(10));
    EXPECT_GE(ElapsedMs(t0), 10);
    EXPECT_TRUE(Sleep(0));
}

namespace {

// A thread started between a join and the forgetting of the joined thread's
// record, on the joined thread's stack: it gets that thread's very handle.
struct StartedAfterJoin {
    std::atomic<bool> armed{false};
    void* stack = nullptr;
    size_t size = 0;
    pthread_t handle{};
    uint32_t osID = 0;
    bool started = false;
    std::atomic<bool> finish{false};
    std::atomic<bool> ended{false};
};
StartedAfterJoin* g_afterJoin = nullptr;

void* RunUntilTold(void* arg) {
    StartedAfterJoin* s = static_cast<StartedAfterJoin*>(arg);
    while (!s->finish) Sleep(1);
    s->ended = true;
    return nullptr;
}

void StartOnTheJoinedStack(const char* step) {
    StartedAfterJoin* s = g_afterJoin;
    if (!s || std::string(step) != "utils.joined" || !s->armed.exchange(false)) return;
    UseStackForNextThread(s->stack, s->size);
    s->started = CreateThread(RunUntilTold, s, s->handle, s->osID);
}

void* Nothing(void*) { return nullptr; }

}  // namespace

// The record of a joined thread is dropped, never the record of a new thread
// that was given the same handle meanwhile: that one reads as running while
// it runs, and as ended once it has ended, before anyone joined it.
TEST(Threads, AJoinLeavesTheRecordOfANewThreadWithTheSameHandle) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "needs the step points of a test build";
#endif
    const size_t size = 1 << 20;
    void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    StartedAfterJoin s;
    s.stack = stack;
    s.size = size;
    g_afterJoin = &s;
    SetStepHook(StartOnTheJoinedStack);
    pthread_t first{};
    uint32_t osID = 0;
    UseStackForNextThread(stack, size);
    ASSERT_TRUE(CreateThread(Nothing, nullptr, first, osID));
    const pthread_t firstHandle = first;
    s.armed = true;
    EXPECT_TRUE(ReapThread(first));
    SetStepHook(nullptr);
    g_afterJoin = nullptr;
    ASSERT_TRUE(s.started);
    EXPECT_TRUE(pthread_equal(s.handle, firstHandle)) << "the handle was given again";
    EXPECT_TRUE(IsThreadRunning(s.handle));
    s.finish = true;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!s.ended && std::chrono::steady_clock::now() < end) Sleep(1);
    ASSERT_TRUE(s.ended);
    // Ended, not joined yet: only its own record tells.
    bool readsEnded = false;
    while (!(readsEnded = !IsThreadRunning(s.handle)) && std::chrono::steady_clock::now() < end)
        Sleep(1);
    EXPECT_TRUE(readsEnded);
    pthread_t h = s.handle;
    EXPECT_TRUE(ReapThread(h));
    munmap(stack, size);
}

// Timed waits of events and thread joins run on the monotonic clock: with
// this process's wall clock stepped an hour either way (the clock's test
// seam), a 300 ms wait still lasts 300 ms, neither ending at once nor
// lasting until something else ends it.
TEST(Threads, TimedWaitsLastTheirTimeWhateverTheWallClockSays) {
    struct Restore {
        ~Restore() { tevaku::SetWallClockStepForTests(0); }
    } restore;
    for (int64_t stepS : {3600, -3600}) {
        SCOPED_TRACE(stepS);
        tevaku::SetWallClockStepForTests(stepS * 1000000);
        // Something ends each wait after 3 s, should it not end itself.
        Event event;
        std::atomic<bool> done{false};
        std::pair<Event*, std::atomic<bool>*> both(&event, &done);
        pthread_t late = 0;
        uint32_t lateID = 0;
        ASSERT_TRUE(CreateThread(
            [](void* arg) -> void* {
                auto* e = static_cast<std::pair<Event*, std::atomic<bool>*>*>(arg);
                for (int i = 0; i < 300 && !e->second->load(); i++)
                    usleep(10000);
                e->first->signal();
                return nullptr;
            },
            &both, late, lateID));
        auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(event.waitNext(300));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        EXPECT_GE(ms, 290);
        EXPECT_LT(ms, 2500);
#if !defined(__SANITIZE_THREAD__)
        // (The thread sanitizer's builds join on the wall clock.)
        began = std::chrono::steady_clock::now();
        EXPECT_FALSE(WaitForThreadToFinish(late, 300));
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        EXPECT_GE(ms, 290);
        EXPECT_LT(ms, 2500);
#endif
        done.store(true);
        EXPECT_TRUE(WaitForThreadToFinish(late, 0));
    }
}

// ---- the asynchronous signals reach the program's own threads ----

namespace {

struct MasksSeen {
    sigset_t outer, inner, restarted;
    int childStatus = -1;
    std::atomic<int> starts{0};
};

// A kit thread started by a kit thread (as the pool grows from its own
// threads): it forks, and the child reports whether it blocks SIGINT (it
// must not) and SIGPWR (the program blocked it itself: it still must).
void* ForkFromNestedThread(void* arg) {
    auto* seen = static_cast<MasksSeen*>(arg);
    pthread_sigmask(SIG_SETMASK, nullptr, &seen->inner);
    pid_t pid = fork();
    if (pid == 0) {
        sigset_t m;
        pthread_sigmask(SIG_SETMASK, nullptr, &m);
        _exit((sigismember(&m, SIGINT) ? 1 : 0) | (sigismember(&m, SIGPWR) ? 0 : 2));
    }
    if (pid > 0 && waitpid(pid, &seen->childStatus, 0) != pid) seen->childStatus = -1;
    return nullptr;
}

void* StartNestedThread(void* arg) {
    auto* seen = static_cast<MasksSeen*>(arg);
    pthread_sigmask(SIG_SETMASK, nullptr, &seen->outer);
    uint32_t id = 0;
    if (tevaku::ThreadManager::CreateKitThread(ForkFromNestedThread, arg, id))
        tevaku::ThreadManager::JoinThread(id);
    return nullptr;
}

// Notes its mask at each start, then waits to be interrupted.
void* NoteMaskAndWait(void* arg) {
    auto* seen = static_cast<MasksSeen*>(arg);
    pthread_sigmask(SIG_SETMASK, nullptr, &seen->restarted);
    seen->starts++;
    for (;;) Sleep(5);
    return nullptr;
}

std::atomic<pid_t> g_handledOn{0};
void NoteHandlingThread(int) { g_handledOn = (pid_t)syscall(SYS_gettid); }

void* SleepUntilSet(void* arg) {
    auto* stop = static_cast<std::atomic<bool>*>(arg);
    while (!*stop) Sleep(1);
    return nullptr;
}

}  // namespace

TEST(Threads, KitThreadsLeaveTheAsynchronousSignalsToTheProgram) {
    sigset_t before = TakeAsyncSignalsBlockSigpwr();
    MasksSeen seen;
    uint32_t id = 0;
    ASSERT_TRUE(tevaku::ThreadManager::CreateKitThread(StartNestedThread, &seen, id));
    tevaku::ThreadManager::JoinThread(id);
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    // The starting thread's own mask is as it was.
    EXPECT_FALSE(sigismember(&after, SIGINT));
    EXPECT_TRUE(sigismember(&after, SIGPWR));
    // A kit thread restarted by an interruption is a kit thread still.
    ASSERT_TRUE(tevaku::ThreadManager::CreateKitThread(NoteMaskAndWait, &seen, id));
    ASSERT_TRUE(WaitUntil([&] { return seen.starts == 1; }, 30000));
    ASSERT_TRUE(tevaku::ThreadManager::InterruptThread(id));
    ASSERT_TRUE(WaitUntil([&] { return seen.starts == 2; }, 30000));
    EXPECT_TRUE(tevaku::ThreadManager::TerminateThread(id));
    for (const sigset_t* m : {&seen.outer, &seen.inner, &seen.restarted}) {
        for (int sig : kAsyncSignals) EXPECT_TRUE(sigismember(m, sig)) << sig;
        // Signals a thread's own action raises, and the real-time ones, stay.
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGPIPE, SIGRTMIN})
            EXPECT_FALSE(sigismember(m, sig)) << sig;
    }
    // A child forked from a kit thread takes them again, as the program did.
    ASSERT_TRUE(WIFEXITED(seen.childStatus)) << seen.childStatus;
    EXPECT_EQ(WEXITSTATUS(seen.childStatus), 0) << "1: SIGINT blocked, 2: SIGPWR unblocked";

    // A signal sent to the process while kit threads run is handled on the
    // program's thread, the only one that takes it.
    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = NoteHandlingThread;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    std::atomic<bool> stop{false};
    uint32_t threads[4] = {};
    for (uint32_t& t : threads) ASSERT_TRUE(tevaku::ThreadManager::CreateKitThread(SleepUntilSet, &stop, t));
    for (int i = 0; i < 20; i++) {
        g_handledOn = 0;
        ASSERT_GT(getpid(), 0);
        kill(getpid(), SIGUSR1);
        WaitUntil([] { return g_handledOn != 0; }, 30000);
        EXPECT_EQ(g_handledOn.load(), (pid_t)syscall(SYS_gettid));
    }
    stop = true;
    for (uint32_t t : threads) tevaku::ThreadManager::JoinThread(t);
    sigaction(SIGUSR1, &old, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

namespace {

// A program's worker: notes its mask, then sleeps until a signal's handler
// has run on it.
struct Worker {
    sigset_t mask;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> stop{false};
};

void* WorkUntilStopped(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    pthread_sigmask(SIG_SETMASK, nullptr, &w->mask);
    w->tid = (pid_t)syscall(SYS_gettid);
    while (!w->stop) Sleep(1);
    return nullptr;
}

struct StartedFromKit {
    Worker* worker;
    bool registry;
    bool started = false;
    pthread_t handle = 0;
    uint32_t id = 0;
};

// Run on a kit thread: starts a program's worker from there.
void* StartWorkerFromKitThread(void* arg) {
    auto* s = static_cast<StartedFromKit*>(arg);
    s->started = s->registry ? tevaku::ThreadManager::CreateThread(WorkUntilStopped, s->worker, s->id)
                             : CreateThread(WorkUntilStopped, s->worker, s->handle, s->id);
    return nullptr;
}

}  // namespace

// A program's thread started through utils::CreateThread or the registry's
// CreateThread is a thin POSIX thread: it starts with its creator's mask. A
// worker of a thread that takes SIGUSR1 takes it (pthread_kill reaches it);
// a worker started from a kit thread keeps the kit thread's mask.
TEST(Threads, ProgramThreadsStartWithTheirCreatorsMask) {
    sigset_t before = TakeAsyncSignalsBlockSigpwr();
    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = NoteHandlingThread;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    for (bool registry : {false, true}) {
        SCOPED_TRACE(registry ? "registry" : "utils");
        Worker w;
        pthread_t h = 0;
        uint32_t id = 0;
        ASSERT_TRUE(registry ? tevaku::ThreadManager::CreateThread(WorkUntilStopped, &w, id)
                             : CreateThread(WorkUntilStopped, &w, h, id));
        ASSERT_TRUE(WaitUntil([&] { return w.tid != 0; }, 30000));
        for (int sig : kAsyncSignals) EXPECT_FALSE(sigismember(&w.mask, sig)) << sig;
        EXPECT_TRUE(sigismember(&w.mask, SIGPWR));
        g_handledOn = 0;
        pthread_t target = h;
        if (registry) {
            uint64_t raw = 0;
            ASSERT_TRUE(tevaku::ThreadManager::GetThreadHandle(id, raw));
            target = (pthread_t)raw;
        }
        ASSERT_EQ(pthread_kill(target, SIGUSR1), 0);
        EXPECT_TRUE(WaitUntil([] { return g_handledOn != 0; }, 30000)) << "SIGUSR1 never reached the worker";
        EXPECT_EQ(g_handledOn.load(), w.tid.load());
        w.stop = true;
        if (registry)
            tevaku::ThreadManager::JoinThread(id);
        else
            ReapThread(h);

        // Started from a kit thread, it has that thread's mask.
        Worker k;
        StartedFromKit s{&k, registry};
        uint32_t kitID = 0;
        ASSERT_TRUE(tevaku::ThreadManager::CreateKitThread(StartWorkerFromKitThread, &s, kitID));
        tevaku::ThreadManager::JoinThread(kitID);
        ASSERT_TRUE(s.started);
        ASSERT_TRUE(WaitUntil([&] { return k.tid != 0; }, 30000));
        for (int sig : kAsyncSignals) EXPECT_TRUE(sigismember(&k.mask, sig)) << sig;
        k.stop = true;
        if (registry)
            tevaku::ThreadManager::JoinThread(s.id);
        else
            ReapThread(s.handle);
    }
    sigaction(SIGUSR1, &old, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

namespace {
std::atomic<int> g_alarms{0};
void CountAlarm(int) { g_alarms++; }
}  // namespace

// Sleep sleeps the whole time asked while a signal handler runs in the
// sleeping thread every millisecond or so.
TEST(Threads, SleepLastsItsTimeThroughSignalHandlers) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = CountAlarm;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    sigset_t alarm, before;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm, &before);

    std::atomic<bool> stop{false};
    pthread_t sleeper = pthread_self();
    std::thread ringer([&] {
        while (!stop) {
            pthread_kill(sleeper, SIGALRM);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Until a signal came during a Sleep (a busy machine may leave some
    // Sleeps without one): each lasted at least its time.
    int interrupted = 0;
    for (int i = 0; i < 200 && interrupted < 3; i++) {
        const int seen = g_alarms;
        auto start = std::chrono::steady_clock::now();
        Sleep(20);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(20));
        interrupted += g_alarms != seen;
    }
    stop = true;
    ringer.join();
    EXPECT_EQ(interrupted, 3);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGALRM, &old, nullptr);
}
