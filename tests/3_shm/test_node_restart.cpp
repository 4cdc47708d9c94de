// A node that stops cleanly or is killed and restarted while spaces are
// connected: the spaces see it stopped or restarted without misleading
// errors, the restarted node makes fresh regions and spaces connect again.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <zulta/ComponentMemory.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>
#include "log_collector.h"
#include "shm_port_guard.h"

using namespace tevaku;

namespace {

const uint16_t PORT_STOP = TestPort(47043);
const uint16_t PORT_RESTART = TestPort(47044);

// A node in a child process: creates its manager with one component named
// `component`, writes a byte to `ready`, then stops cleanly when a byte
// arrives on `stop` (or lives until killed when stop is -1).
pid_t StartNode(uint16_t port, const char* component, int ready, int stop) {
    return StartChild([=] {
        MemoryManager* node = new MemoryManager();
        uint32_t existing = 0;
        if (!node->create(port, 1000, 2, 1024, 65536, 2000000, 20000000, false) ||
            !node->componentMemory->createComponent(5, COMP_MODULE, 0, 0, component, 0, 0, 0, 0,
                                                    existing) ||
            !node->componentMemory->confirmComponentID(5))
            return 1;
        char b = 1;
        if (write(ready, &b, 1) != 1)
            return 2;
        if (stop < 0)
            for (;;)
                pause();
        if (read(stop, &b, 1) != 1)
            return 3;
        delete node;
        return 0;
    });
}

// A byte from the node, or false when none comes within a minute (a node
// that failed to start never writes one).
bool WaitByte(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1)
        return false;
    char b;
    return read(fd, &b, 1) == 1;
}

struct Pipe {
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        close(fd[0]);
        close(fd[1]);
    }
    int fd[2];
};

}  // namespace

TEST(NodeRestart, CleanStopSeenAsStoppedWithoutLockErrors) {
    ShmPortGuard guard(PORT_STOP);
    Pipe ready, stop;
    pid_t node = StartNode(PORT_STOP, "Keeper", ready.fd[1], stop.fd[0]);
    ASSERT_TRUE(WaitByte(ready.fd[0]));
    MemoryManager* space = new MemoryManager();
    ASSERT_TRUE(space->connect(PORT_STOP, false));
    uint64_t lastseen = 0, created = 0;
    ASSERT_EQ(space->getNodeStatus(lastseen, created), NODE_RUNNING);

    char b = 1;
    ASSERT_EQ(write(stop.fd[1], &b, 1), 1);
    ASSERT_EQ(WaitChild(node), 0);

    {
        LogCollector log;
        uint64_t createdAfter = 0;
        EXPECT_EQ(space->getNodeStatus(lastseen, createdAfter), NODE_STOPPED);
        // Not mistaken for a restart.
        EXPECT_EQ(createdAfter, created);
        // Work on what it still maps goes through without lock errors.
        EXPECT_EQ(space->getComponentName(5), "Keeper");
        uint16_t id = 0;
        EXPECT_FALSE(space->processMemory->getProcessID("nobody", id));
        delete space;
        EXPECT_EQ(log.count("Mutex enter error"), 0);
        EXPECT_EQ(log.count("Lock of mutex failed"), 0);
    }

    MemoryManager late;
    EXPECT_FALSE(late.connect(PORT_STOP, false));
}

TEST(NodeRestart, KilledNodeRestartedSpacesReconnect) {
    ShmPortGuard guard(PORT_RESTART);
    Pipe ready;
    pid_t first = StartNode(PORT_RESTART, "OldKeeper", ready.fd[1], -1);
    ASSERT_TRUE(WaitByte(ready.fd[0]));
    MemoryManager* space = new MemoryManager();
    ASSERT_TRUE(space->connect(PORT_RESTART, false));
    uint16_t slot = 0;
    ASSERT_TRUE(space->processMemory->createNewProcess("SpaceA", slot));
    uint64_t lastseen = 0, created = 0;
    ASSERT_EQ(space->getNodeStatus(lastseen, created), NODE_RUNNING);

    kill(first, SIGKILL);
    EXPECT_EQ(WaitChild(first), -1);
    // The heartbeat stops: the space sees the node go quiet, and a new node
    // may take the port once it is half a second old.
    for (int i = 0; i < 500; i++) {
        space->getNodeStatus(lastseen, created);
        if (GetTimeAgeMS(lastseen) > 600)
            break;
        utils::Sleep(10);
    }
    ASSERT_GT(GetTimeAgeMS(lastseen), 600);

    pid_t second = StartNode(PORT_RESTART, "NewKeeper", ready.fd[1], -1);
    ASSERT_TRUE(WaitByte(ready.fd[0]));
    // The old space sees a restarted node: another master record now.
    uint64_t createdNow = 0;
    EXPECT_EQ(space->getNodeStatus(lastseen, createdNow), NODE_RUNNING);
    EXPECT_NE(createdNow, created);
    EXPECT_EQ(space->getComponentName(5), "OldKeeper");  // still the old mapping
    delete space;

    // Reconnecting finds fresh regions of the new node.
    MemoryManager again;
    ASSERT_TRUE(again.connect(PORT_RESTART, false));
    EXPECT_EQ(again.getComponentName(5), "NewKeeper");
    uint16_t id = 0;
    EXPECT_FALSE(again.processMemory->getProcessID("SpaceA", id));
    EXPECT_TRUE(again.processMemory->createNewProcess("SpaceA", slot));
    uint64_t createdAgain = 0;
    EXPECT_EQ(again.getNodeStatus(lastseen, createdAgain), NODE_RUNNING);
    EXPECT_EQ(createdAgain, createdNow);
    kill(second, SIGKILL);
    WaitChild(second);
}
