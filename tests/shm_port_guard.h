// Test helpers for shared-memory tests: a guard that removes every object
// of a port when the test starts and when it ends (also on failure), and
// runners for code that must execute in forked child processes.
#ifndef ZULTA_TESTS_SHM_PORT_GUARD_H
#define ZULTA_TESTS_SHM_PORT_GUARD_H

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <zulta/Utils.h>

// Ports of a test run. Every test names the fixed port it would use alone;
// TestPort maps it to a port of a shared pool that this process holds for
// its whole life: a pool port is held by an exclusive lock on its lock file
// in /tmp/zulta_locks, so two test programs (of one run or of two runs side by side)
// never use the same port at once. The lowest free pool ports are taken
// first, so the machine-wide node index (entries are never freed) sees the
// same few ports again and again. The lock descriptors stay open across
// fork and exec: a child keeps the lock while it lives. The mapping goes to
// children that run a test program again in ZULTA_TEST_PORTS. The lock files
// are opened for reading only, so that every user of the machine can lock
// them whoever made them. The pool holds enough ports for several runs side
// by side, each of whose test programs holds a port for every test it has
// run so far (the largest, about forty). A pool port whose node lock
// (utils::PortHolder) another process holds is not taken.
constexpr uint16_t kTestPortPoolFirst = 21000;
constexpr unsigned kTestPortPoolSize = 320;

// The folder of the lock files of test runs, made once for every user of
// the machine (sticky, as /tmp is), so that the runs leave one folder in
// /tmp, not a file per port. A folder under that name that is a link, or
// that another user owns without the sticky bit, is not used: the files
// then go into /tmp itself.
inline std::string TestLockFolder() {
    const char* folder = "/tmp/zulta_locks";
    if (mkdir(folder, 01777) == 0)
        chmod(folder, 01777);  // past the umask
    struct stat st;
    if (lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_uid != geteuid() && (st.st_mode & 01777) != 01777))
        return "/tmp/zulta_";
    return std::string(folder) + "/";
}

// Lock file of a pool port (the Python tests use the same names).
inline std::string TestPortLockFile(unsigned port) {
    return TestLockFolder() + "testport_" + std::to_string(port) + ".lock";
}

// The lock file earlier checkouts used for a pool port.
inline std::string LegacyTestPortLockFile(unsigned port) {
    return "/tmp/zulta_testport_" + std::to_string(port) + ".lock";
}

namespace testport_detail {
struct Map {
    std::mutex lock;
    std::map<uint16_t, uint16_t> ports;
    bool inherited = false;
};
inline Map& TheMap() {
    static Map m;
    return m;
}
// Takes the lowest free pool port; 0 when every one is held.
inline uint16_t TakeFreePort() {
    for (unsigned i = 0; i < kTestPortPoolSize; i++) {
        unsigned port = kTestPortPoolFirst + i;
        int fd = open(TestPortLockFile(port).c_str(), O_RDONLY | O_CREAT, 0666);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        // Test programs of earlier checkouts lock a file per port in /tmp
        // itself: where one is there, it is held too, so that runs of both
        // never share a port. None is made here.
        int legacy = TestPortLockFile(port) == LegacyTestPortLockFile(port)
                         ? -1
                         : open(LegacyTestPortLockFile(port).c_str(), O_RDONLY | O_NOFOLLOW);
        if (legacy >= 0 && flock(legacy, LOCK_EX | LOCK_NB) != 0) {
            close(legacy);
            close(fd);
            continue;
        }
        // A node may still hold the port without its pool lock: one a test
        // of another run left running after its end (a child that did not
        // inherit the lock, a Python test's, say). Clearing its objects and
        // starting a node beside it fails both runs: the port is not taken.
        const uint32_t holder = tevaku::utils::PortHolder(static_cast<uint16_t>(port));
        if (holder != 0 && holder != static_cast<uint32_t>(getpid())) {
            if (legacy >= 0)
                close(legacy);
            close(fd);
            continue;
        }
        return static_cast<uint16_t>(port);  // the descriptors stay open: the locks are held
    }
    return 0;
}
}  // namespace testport_detail

inline uint16_t TestPort(uint16_t fixed) {
    testport_detail::Map& m = testport_detail::TheMap();
    std::lock_guard<std::mutex> hold(m.lock);
    if (!m.inherited) {
        m.inherited = true;
        // "fixed=port,..." from a parent test program that holds those ports.
        if (const char* text = getenv("ZULTA_TEST_PORTS")) {
            unsigned a = 0, b = 0;
            int used = 0;
            while (sscanf(text, "%u=%u%n", &a, &b, &used) == 2) {
                m.ports[static_cast<uint16_t>(a)] = static_cast<uint16_t>(b);
                text += used;
                if (*text != ',')
                    break;
                text++;
            }
        }
    }
    auto found = m.ports.find(fixed);
    if (found != m.ports.end())
        return found->second;
    // The pool is sized for several runs side by side; when it is used up,
    // wait for a port to come free rather than fail at once.
    uint16_t port = 0;
    for (int round = 0; round < 6000 && (port = testport_detail::TakeFreePort()) == 0; round++) {
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (port == 0) {
        fprintf(stderr, "TestPort(%u): no free port in %u..%u after 300 s\n", fixed,
                kTestPortPoolFirst, kTestPortPoolFirst + kTestPortPoolSize - 1);
        abort();
    }
    m.ports[fixed] = port;
    std::string text;
    for (const auto& p : m.ports)
        text += (text.empty() ? "" : ",") + std::to_string(p.first) + "=" + std::to_string(p.second);
    setenv("ZULTA_TEST_PORTS", text.c_str(), 1);
    return port;
}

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

// Waits up to ms for child pid (pid > 0 only) to end, with its wait status
// in *status. A child still running then is killed (SIGKILL) and collected:
// false.
inline bool WaitChildWithin(pid_t pid, int ms, int* status) {
    *status = 0;
    if (pid <= 0)
        return false;
    pid_t got = 0;
    for (int waited = 0; got == 0; waited += 10) {
        got = waitpid(pid, status, WNOHANG);
        if (got != 0 || waited >= ms)
            break;
        tevaku::utils::Sleep(10);
    }
    if (got == pid)
        return true;
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

// Runs body in a forked child and returns its exit code (-1 when the child
// did not exit normally).
inline int RunInChild(const std::function<int()>& body) { return WaitChild(StartChild(body)); }

// Children a test started: those not collected yet are killed and collected
// when it ends, also when it fails half way.
struct Children {
    Children() = default;
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;
    ~Children() {
        for (pid_t p : pids)
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
    }
    // Keeps a child started elsewhere.
    pid_t add(pid_t p) {
        pids.push_back(p);
        return p;
    }
    // Starts body in a child (see StartChild) and keeps it; what this process
    // has buffered is written first, so the child does not write it again.
    pid_t start(const std::function<int()>& body) {
        fflush(stdout);
        fflush(stderr);
        return add(StartChild(body));
    }
    // Exit code of a child (see WaitChild); it is not killed later.
    int collect(pid_t p) {
        for (pid_t& q : pids)
            if (q == p)
                q = 0;
        return WaitChild(p);
    }
    // Waits up to ms for a child (see WaitChildWithin); it is not killed later.
    bool collectWithin(pid_t p, int ms, int* status) {
        for (pid_t& q : pids)
            if (q == p)
                q = 0;
        return WaitChildWithin(p, ms, status);
    }
    void kill9(pid_t p) {
        if (p > 0)
            kill(p, SIGKILL);
        collect(p);
    }
    std::vector<pid_t> pids;
};

// Makes a node's regions with a memory manager on a port of the pool. A
// port another test program has just given back may still be held by that
// program's node while it ends; such a refusal leaves the manager unused,
// and it tries again.
template <class Manager>
bool CreateTestNode(Manager& m, uint16_t port) {
    for (int attempt = 0; attempt < 30; attempt++) {
        if (m.create(port, 1000, 2, 1024, 65536, 2000000, 20000000, false))
            return true;
        if (m.masterMemory || m.myrantexIndex)
            return false;  // refused for another reason
        usleep(100000);
    }
    return false;
}

#endif  // ZULTA_TESTS_SHM_PORT_GUARD_H
