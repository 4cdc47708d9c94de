// Process-exit teardown: registries released only by the last CleanShutdown,
// names this process created removed, names it only attached to kept.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <zulta/Utils.h>

using namespace tevaku::utils;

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
