// Test helpers for shared-memory tests: a guard that removes every object
// of a port when the test starts and when it ends (also on failure), and a
// runner for code that must execute in a forked child process.
#ifndef ZULTA_TESTS_SHM_PORT_GUARD_H
#define ZULTA_TESTS_SHM_PORT_GUARD_H

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <zulta/Utils.h>

// The port a test uses in place of its own fixed number: every test names
// the fixed port it would use alone, and this maps it to the port of this
// run.
inline uint16_t TestPort(uint16_t fixed) { return fixed; }

struct ShmPortGuard {
    explicit ShmPortGuard(uint16_t p) : port(p) { tevaku::utils::ClearStaleSharedSegments(port); }
    ~ShmPortGuard() { tevaku::utils::ClearStaleSharedSegments(port); }
    uint16_t port;
};

// Starts body in a forked child without waiting; WaitChild collects it.
// The child never returns into the test framework.
inline pid_t StartChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
        }
        _exit(rc);
    }
    return pid;
}

// Exit code of a started child (-1 when it could not be started or did not
// exit normally).
inline int WaitChild(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Runs body in a forked child and returns its exit code (-1 when the child
// did not exit normally).
inline int RunInChild(const std::function<int()>& body) { return WaitChild(StartChild(body)); }

#endif  // ZULTA_TESTS_SHM_PORT_GUARD_H
