// A report of the thread sanitizer fails the test it came in and no other:
// run by tsan_reports.cmake, which expects exactly the first test to fail.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Gives back a lock nobody holds: a report of the sanitizer, nothing else.
void Report() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t m;
    pthread_mutex_init(&m, &a);
    pthread_mutexattr_destroy(&a);
    pthread_mutex_unlock(&m);
    pthread_mutex_destroy(&m);
}

int ExitOf(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

}  // namespace

TEST(SanitizerReports, AReportFailsTheTestItCameIn) { Report(); }

TEST(SanitizerReports, ALaterTestsChildrenEndAsTheyChoose) {
    for (int code : {0, 3}) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(code);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(ExitOf(pid), code);
        pid = fork();
        if (pid == 0)
            exit(code);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(ExitOf(pid), code);
    }
}

TEST(SanitizerReports, AChildsOwnReportStillFailsIt) {
    pid_t pid = fork();
    if (pid == 0) {
        Report();
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int code = ExitOf(pid);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, -1);
}
