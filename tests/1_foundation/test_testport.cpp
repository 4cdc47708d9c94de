// Ports of a test run: each process maps a fixed port to a pool port that it
// alone holds.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shm_port_guard.h"

namespace {

TEST(TestPort, StableInAProcessAndNeverSharedWithAnother) {
    uint16_t a = TestPort(47298), b = TestPort(47299);
    EXPECT_EQ(TestPort(47298), a);
    EXPECT_NE(a, b);
    for (uint16_t p : {a, b}) {
        EXPECT_GE(p, kTestPortPoolFirst);
        EXPECT_LT(p, kTestPortPoolFirst + kTestPortPoolSize);
    }
    // A process that starts from nothing, as another test program would,
    // never gets a port this one holds.
    int fd[2];
    ASSERT_EQ(pipe(fd), 0);
    int rc = RunInChild([&] {
        testport_detail::TheMap().ports.clear();
        unsetenv("ZULTA_TEST_PORTS");
        uint16_t own[2] = {TestPort(47298), TestPort(47299)};
        return write(fd[1], own, sizeof(own)) == (ssize_t)sizeof(own) ? 0 : 1;
    });
    close(fd[1]);
    uint16_t other[2] = {0, 0};
    ASSERT_EQ(read(fd[0], other, sizeof(other)), (ssize_t)sizeof(other));
    close(fd[0]);
    EXPECT_EQ(rc, 0);
    for (uint16_t p : other) {
        EXPECT_NE(p, a);
        EXPECT_NE(p, b);
    }
}

// Closes this process's descriptors of the pool lock files of port: its
// pool lock goes once no process keeps a descriptor of them.
void DropPoolLock(uint16_t port) {
    const std::string files[] = {TestPortLockFile(port), LegacyTestPortLockFile(port)};
    std::vector<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char target[4096];
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            if (n <= 0)
                continue;
            target[n] = 0;
            for (const std::string& f : files)
                if (f == target)
                    fds.push_back(std::atoi(e->d_name));
        }
        closedir(d);
    }
    for (int fd : fds)
        close(fd);
}

// A pool port that a node holds without its pool lock (one a test of
// another run left running) is never given out: a fresh process takes the
// free ports around it.
TEST(TestPort, APortANodeHoldsOutsideThePoolIsPassedOver) {
    const uint16_t port = TestPort(47297);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The node left behind: it holds the port's node lock, nobody its pool lock.
    pid_t node = StartChild([&] {
        DropPoolLock(port);
        uint32_t holder = 0;
        char ok = tevaku::utils::ClaimPort(port, holder) ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1 || !ok)
            return 1;
        for (;;)
            pause();
    });
    ASSERT_GT(node, 0);
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    DropPoolLock(port);
    // A fresh process takes the lowest free ports up to one past the port.
    int rc = ok ? RunInChild([&] {
        for (;;) {
            uint16_t p = testport_detail::TakeFreePort();
            if (p == port)
                return 1;
            if (p == 0 || p > port)
                return 0;
        }
    })
                : -1;
    kill(node, SIGKILL);  // node > 0: a child of ours
    waitpid(node, nullptr, 0);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(rc, 0) << "pool port " << port << " was given out while a node held it";
}

}  // namespace
