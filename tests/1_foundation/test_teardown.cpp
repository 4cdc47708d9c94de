// Process-exit teardown: registries released only by the last CleanShutdown,
// names this process created removed, names it only attached to kept.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <zulta/ThreadManager.h>
#include <zulta/Utils.h>

#include "wait_helpers.h"

using namespace tevaku::utils;
using tevaku::ThreadManager;

namespace {

bool NameExists(const std::string& sem) {
    return access(("/dev/shm/sem.Semaphore_" + sem).c_str(), F_OK) == 0;
}

// Removes the test's semaphore names even when a check fails.
struct SemNames {
    std::string own, other;
    SemNames() {
        std::string tag = std::to_string(getpid());
        own = "zulta_td_own_" + tag;
        other = "zulta_td_other_" + tag;
    }
    ~SemNames() {
        sem_unlink(("/Semaphore_" + own).c_str());
        sem_unlink(("/Semaphore_" + other).c_str());
    }
};

}  // namespace

TEST(Teardown, ExtraInstanceReleasesNothingButTheLastDoes) {
    SemNames n;
    Semaphore* s = GetSemaphore(n.own.c_str(), true);
    ASSERT_NE(s, nullptr);
    {
        CleanShutdown extra;
    }  // the module's own instance is still alive
    EXPECT_EQ(GetSemaphore(n.own.c_str(), false), s);
    EXPECT_TRUE(NameExists(n.own));
}

// A program built against the kit as a user builds one, which calls nothing
// of the teardown's own file, runs it at its exit all the same: the name
// it created goes.
TEST(Teardown, RunsInAProgramThatNeverNamesIt) {
    SemNames n;
    std::string out;
    int rc = RunOSCommand((std::string(EXIT_TEARDOWN_PROGRAM) + " " + n.own).c_str(), nullptr, 0, &out);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(out, "created\n");
    EXPECT_FALSE(NameExists(n.own));
}

TEST(Teardown, CreatedNamesRemovedAttachedNamesKept) {
    SemNames n;
    // Another process creates a name and leaves it behind.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Semaphore* s = GetSemaphore(n.other.c_str(), true);
        _exit(s && s->created ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(NameExists(n.other));

    Semaphore* attached = GetSemaphore(n.other.c_str(), true);
    ASSERT_NE(attached, nullptr);
    EXPECT_FALSE(attached->created);
    Semaphore* own = GetSemaphore(n.own.c_str(), true);
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(own->created);

    EXPECT_TRUE(ClearUtilsMaps());
    EXPECT_FALSE(NameExists(n.own));
    EXPECT_TRUE(NameExists(n.other));

    // The registry comes back fresh on its next use.
    Semaphore* again = GetSemaphore(n.own.c_str(), true);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->created);
    EXPECT_TRUE(ClearUtilsMaps());
}

namespace {

// The child's own thread, held inside a registry call (with the registry
// taken) until the teardown has shut the registry down.
std::atomic<bool> g_inRegistryCall{false};
thread_local bool t_holdInRegistryCall = false;

void HoldInRegistryCall(const char* step) {
    if (!t_holdInRegistryCall || std::strcmp(step, "ThreadManager.held") != 0)
        return;
    t_holdInRegistryCall = false;
    g_inRegistryCall = true;
    WaitUntil([] { return __atomic_load_n(&ThreadManager::Singleton, __ATOMIC_ACQUIRE) == nullptr; }, 60000);
}

}  // namespace

// The body of the next test's child process (run only there): the teardown
// that ends a program runs while a thread of the program's own, which the
// registry did not start, is inside a registry call. Exit code 3 once that
// call has returned what the registry held: the monitor's slot, ended by
// the teardown.
TEST(TeardownChild, RunsWhileAThreadOfItsOwnIsInARegistryCall) {
    if (!getenv("ZULTA_TEARDOWN_CHILD"))
        GTEST_SKIP() << "runs only as the child of Teardown.ARegistryCallUnderWayEndsOnTheRegistryItTook";
    ASSERT_TRUE(ThreadManager::CreateThreadManager());
    const uint64_t monitorStart = ThreadManager::GetThreadStats(0).start;
    ASSERT_NE(monitorStart, 0u);
    SetStepHook(HoldInRegistryCall);
    std::atomic<bool> returned{false};
    static tevaku::ThreadStats seen;
    std::thread([&returned] {
        t_holdInRegistryCall = true;
        seen = ThreadManager::GetThreadStats(0);
        returned = true;
    }).detach();
    ASSERT_TRUE(WaitUntil([] { return g_inRegistryCall.load(); }, 60000));
    {
        CleanShutdown teardown;  // its end shuts the registry down, as the process's end does
    }
    if (!WaitUntil([&returned] { return returned.load(); }, 30000))
        _exit(4);
    printf("read: status %u, start %llu (the monitor's %llu)\n", seen.status,
           static_cast<unsigned long long>(seen.start), static_cast<unsigned long long>(monitorStart));
    fflush(stdout);
    _exit(seen.status == tevaku::THREAD_TERMINATED && seen.start == monitorStart ? 3 : 5);
}

// The call ends on the registry it took, which is deleted only after it (a
// registry deleted under it would leave it blocked on a freed lock, or end
// the process by a crash).
TEST(Teardown, ARegistryCallUnderWayEndsOnTheRegistryItTook) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "needs the step points of a test build";
#endif
    const std::string out = testing::TempDir() + "zulta_teardown_child_" + std::to_string(getpid()) + ".out";
    struct RemoveOut {
        std::string path;
        ~RemoveOut() { unlink(path.c_str()); }
    } removeOut{out};
    Proc child("/proc/self/exe", {"--gtest_filter=TeardownChild.RunsWhileAThreadOfItsOwnIsInARegistryCall"},
               {"ZULTA_TEARDOWN_CHILD=1"}, out);
    EXPECT_EQ(child.waitExit(120000), 3) << ReadAll(out);
}
