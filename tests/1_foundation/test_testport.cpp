// Ports of a test run: each process maps a fixed port to a pool port that it
// alone holds.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
