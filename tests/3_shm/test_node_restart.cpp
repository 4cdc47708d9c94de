// A node that stops cleanly or is killed and restarted while spaces are
// connected: the spaces see it stopped or restarted without misleading
// errors, the restarted node makes fresh regions and spaces connect again.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include <zulta/ComponentMemory.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/ProcessMemory.h>
#include "log_collector.h"
#include "shm_port_guard.h"

using namespace tevaku;

namespace {

const uint16_t PORT_STOP = TestPort(47043);
const uint16_t PORT_RESTART = TestPort(47044);

// `stop` of StartNode: the node stops cleanly on SIGTERM.
const int kStopOnSigterm = -2;

// A node in a child process: creates its manager with one component named
// `component`, writes a byte to `ready`, then stops cleanly when a byte
// arrives on `stop` or, with kStopOnSigterm, on SIGTERM (or lives until
// killed when stop is -1).
pid_t StartNode(uint16_t port, const char* component, int ready, int stop) {
    return StartChild([=] {
        // Blocked before any thread starts, so only sigwait takes it.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        if (stop == kStopOnSigterm)
            sigprocmask(SIG_BLOCK, &term, nullptr);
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
        if (stop == kStopOnSigterm) {
            int sig = 0;
            if (sigwait(&term, &sig) != 0)
                return 4;
        } else if (stop < 0) {
            for (;;)
                pause();
        } else if (read(stop, &b, 1) != 1) {
            return 3;
        }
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

// Waits until the killed node's heartbeat, as a space sees it, has
// stopped (over 600 ms old).
bool WaitUntilQuiet(MemoryManager& space) {
    uint64_t lastseen = 0, created = 0;
    for (uint64_t start = GetTimeNow(); GetTimeAge(start) < 30000000;) {
        space.getNodeStatus(lastseen, created);
        if (GetTimeAgeMS(lastseen) > 600)
            return true;
        utils::Sleep(10);
    }
    return false;
}

// Waits until no node of an earlier run still renews the port's entry
// (a new node refuses a port another node holds).
bool WaitForFreePort(uint16_t port) {
    for (uint64_t start = GetTimeNow(); GetTimeAge(start) < 30000000;) {
        uint8_t status = 0;
        uint64_t heartbeat = 0;
        if (!MyrantexIndex::GetStatus(port, status, heartbeat) || status != NODE_RUNNING ||
            GetTimeAgeMS(heartbeat) > 600)
            return true;
        utils::Sleep(10);
    }
    return false;
}

struct Pipe {
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        close(fd[0]);
        close(fd[1]);
    }
    int fd[2];
};

// A node of the port in a child process, killed with SIGKILL: it creates
// its manager and hands it to `prepare`, which fills `report` (a return
// other than 0 is the child's exit code), sends the report and waits to be
// killed. Fails, with what the child said, when no report comes.
::testing::AssertionResult RunNodeAndKillIt(uint16_t port, const std::function<int(MemoryManager&, int64_t*)>& prepare,
                                            int64_t (&report)[2]) {
    Pipe ready;
    Children children;
    const int readyFD = ready.fd[1];
    pid_t node = children.start([&] {
        MemoryManager mm;
        if (!mm.create(port, 1000, 2, 1024, 65536, 2000000, 20000000, false))
            return 1;
        int64_t r[2] = {0, 0};
        if (int rc = prepare(mm, r))
            return rc;
        if (write(readyFD, r, sizeof(r)) != sizeof(r))
            return 7;
        for (;;)
            pause();
    });
    // The child's end alone: a node that fails ends the wait at once.
    close(ready.fd[1]);
    ready.fd[1] = -1;
    pollfd p{ready.fd[0], POLLIN, 0};
    if (poll(&p, 1, 60000) != 1 || read(ready.fd[0], report, sizeof(report)) != static_cast<ssize_t>(sizeof(report)))
        return ::testing::AssertionFailure() << "the node failed: " << children.collect(node);
    children.kill9(node);
    return ::testing::AssertionSuccess();
}

// A node of the port killed once it showed itself running: the port's
// index entry still shows it running.
::testing::AssertionResult KillANodeLeftShownRunning(uint16_t port) {
    int64_t report[2];
    ::testing::AssertionResult killed = RunNodeAndKillIt(port, [](MemoryManager&, int64_t*) { return 0; }, report);
    if (!killed)
        return killed;
    uint8_t status = 0;
    uint64_t heartbeat = 0;
    if (!MyrantexIndex::GetStatus(port, status, heartbeat) || status != NODE_RUNNING)
        return ::testing::AssertionFailure() << "the killed node's entry does not show it running (status "
                                             << static_cast<int>(status) << ")";
    return ::testing::AssertionSuccess();
}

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
        // Work on what it still maps fails at once: the node marked its
        // record ended before it removed the names.  One line says so per
        // region, and no lock is waited for.
        EXPECT_EQ(space->getComponentName(5), "");
        uint16_t id = 0;
        EXPECT_FALSE(space->processMemory->getProcessID("nobody", id));
        EXPECT_FALSE(space->processMemory->getProcessID("nobody", id));
        EXPECT_EQ(log.count("stopped or was restarted"), 2);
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

    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    EXPECT_EQ(WaitChild(first), -1);
    // The heartbeat stops: the space sees the node go quiet; a new node
    // takes the port at once (the killed one holds it no longer).
    ASSERT_TRUE(WaitUntilQuiet(*space));

    pid_t second = StartNode(PORT_RESTART, "NewKeeper", ready.fd[1], -1);
    ASSERT_TRUE(WaitByte(ready.fd[0]));
    // The old space sees a restarted node: its master record was replaced,
    // and nothing is read from its old mapping any more.
    uint64_t createdNow = 0;
    EXPECT_EQ(space->getNodeStatus(lastseen, createdNow), NODE_RUNNING);
    EXPECT_NE(createdNow, created);
    EXPECT_EQ(space->getComponentName(5), "");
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
    EXPECT_NE(createdAgain, created);
    EXPECT_NE(createdAgain, 0u);
    kill(second, SIGKILL);
    WaitChild(second);
}

namespace {

// What the waiting process reports for each message: its number and how
// long after its posting it woke the waiter (n 0: registered, lag = slot).
struct Report {
    int64_t n;
    int64_t lagUs;
};

DataMessage* Ping(int64_t n, uint32_t bytes = 0) {
    DataMessage* m = new DataMessage(CTRL_TEST, 0);
    m->setInt("n", n);
    m->setInt("t", static_cast<int64_t>(GetTimeNow()));
    if (bytes) {
        std::vector<char> fill(bytes, 'x');
        m->setData("d", fill.data(), bytes);
    }
    return m;
}

// A process that only waits on its message queue: attaches, registers as
// "Waiter" and reports every message. When its node is replaced it lets go,
// waits for a byte on `go`, and attaches to the new node. A message with a
// negative number ends it.
pid_t StartWaiter(uint16_t port, int reports, int go) {
    return StartChild([=] {
        for (int round = 0; round < 2; round++) {
            MemoryManager* space = new MemoryManager();
            uint16_t slot = 0;
            uint64_t lastseen = 0, created = 0;
            if (!space->connect(port, false) || !space->processMemory->createNewProcess("Waiter", slot) ||
                space->getNodeStatus(lastseen, created) != NODE_RUNNING)
                return 10 + round;
            Report r{0, slot};
            if (write(reports, &r, sizeof(r)) != sizeof(r))
                return 12;
            for (;;) {
                DataMessage* m = space->processMemory->waitForMsgQ(slot, 200);
                if (m) {
                    Report got{m->getInt("n"), static_cast<int64_t>(GetTimeNow()) - m->getInt("t")};
                    delete m;
                    if (got.n < 0) {
                        delete space;
                        return 0;
                    }
                    if (write(reports, &got, sizeof(got)) != sizeof(got))
                        return 13;
                    continue;
                }
                uint64_t now = 0;
                space->getNodeStatus(lastseen, now);
                if (now != created)
                    break;  // another node now
            }
            delete space;
            if (!WaitByte(go))
                return 14;
        }
        return 15;
    });
}

bool ReadReport(int fd, Report& r) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 20000) == 1 && read(fd, &r, sizeof(r)) == static_cast<ssize_t>(sizeof(r));
}

// Posts `count` numbered pings, one every 20 ms, to the process named
// "Waiter"; the gap leaves the waiter asleep on its queue each time.
bool PostPings(MemoryManager& space, int64_t first, int count) {
    uint16_t waiter = 0;
    for (int i = 0; i < 1000 && !space.processMemory->getProcessID("Waiter", waiter); i++)
        utils::Sleep(10);
    if (!waiter)
        return false;
    for (int64_t n = first; n < first + count; n++) {
        utils::Sleep(20);
        DataMessage* m = Ping(n);
        bool ok = space.processMemory->addToMsgQ(waiter, m);
        delete m;
        if (!ok)
            return false;
    }
    return true;
}

// Reads the waiter's reports of pings first..first+count-1; their median lag.
int64_t CollectPings(int fd, int64_t first, int count) {
    std::vector<int64_t> lags;
    std::vector<bool> seen(count, false);
    Report r;
    while (static_cast<int>(lags.size()) < count && ReadReport(fd, r)) {
        if (r.n < first || r.n >= first + count || seen[r.n - first])
            continue;
        seen[r.n - first] = true;
        lags.push_back(r.lagUs);
    }
    EXPECT_EQ(static_cast<int>(lags.size()), count) << "pings from " << first << " lost";
    if (lags.empty())
        return INT64_MAX;
    std::sort(lags.begin(), lags.end());
    return lags[lags.size() / 2];
}

// The port's objects in /dev/shm.
std::set<std::string> PortObjects(uint16_t port) {
    std::set<std::string> names;
    std::string tail = "_" + std::to_string(port);
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            size_t at = n.find(tail);
            if (at != std::string::npos &&
                (at + tail.size() == n.size() || n[at + tail.size()] == '_'))
                names.insert(n);
        }
        closedir(d);
    }
    return names;
}

}  // namespace

// A node killed under traffic and started again on its port: a process that
// still maps the old node's regions fails its posts instead of growing them
// over the new node's names; the processes attach again, and a waiter that
// re-attached in the same process is woken as fast as before (its queue
// semaphore is the one that bears the name now, not the removed one).
TEST(NodeRestart, OldMappingsLeaveNewNodeAloneAndWaitsWakeAfterReattach) {
    const uint16_t port = TestPort(47201);
    ShmPortGuard guard(port);
    Pipe ready, reports, go;
    Children children;
    ASSERT_TRUE(WaitForFreePort(port));
    pid_t first = children.add(StartNode(port, "OldKeeper", ready.fd[1], -1));
    ASSERT_TRUE(WaitByte(ready.fd[0]));
    pid_t waiter = children.add(StartWaiter(port, reports.fd[1], go.fd[0]));
    Report r;
    ASSERT_TRUE(ReadReport(reports.fd[0], r));
    ASSERT_EQ(r.n, 0);

    std::unique_ptr<MemoryManager> poster(new MemoryManager());
    ASSERT_TRUE(poster->connect(port, false));
    uint16_t mine = 0;
    ASSERT_TRUE(poster->processMemory->createNewProcess("Poster", mine));
    ASSERT_TRUE(PostPings(*poster, 1, 30));
    int64_t lagBefore = CollectPings(reports.fd[0], 1, 30);

    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    EXPECT_EQ(children.collect(first), -1);
    ASSERT_TRUE(WaitUntilQuiet(*poster));
    uint64_t lastseen = 0, created = 0;
    poster->getNodeStatus(lastseen, created);
    // The dead node's queue fills while nobody reads it.
    std::unique_ptr<DataMessage> big(Ping(-2, 100000));
    for (int i = 0; i < 5; i++)
        EXPECT_TRUE(poster->processMemory->addToMsgQ(0, big.get()));

    children.add(StartNode(port, "NewKeeper", ready.fd[1], -1));
    ASSERT_TRUE(WaitByte(ready.fd[0]));
    std::set<std::string> fresh = PortObjects(port);
    {
        // Enough traffic to grow the old region many times over: it fails,
        // with a line in the log, and touches no name of the new node.
        LogCollector log;
        int posted = 0;
        for (int i = 0; i < 60; i++)
            posted += poster->processMemory->addToMsgQ(0, big.get());
        EXPECT_EQ(posted, 0);
        EXPECT_GT(log.count("was restarted"), 0);
        uint64_t createdNow = 0;
        poster->getNodeStatus(lastseen, createdNow);
        EXPECT_NE(createdNow, created);
        poster.reset();
    }
    std::set<std::string> after = PortObjects(port);
    for (const std::string& n : fresh)
        EXPECT_TRUE(after.count(n)) << n << " of the new node disappeared";

    // The waiter attaches again; a fresh process attaches and pings it.
    char b = 1;
    ASSERT_EQ(write(go.fd[1], &b, 1), 1);
    ASSERT_TRUE(ReadReport(reports.fd[0], r));
    ASSERT_EQ(r.n, 0);
    pid_t pinger = children.add(StartChild([=] {
        MemoryManager space;
        uint16_t slot = 0;
        if (!space.connect(port, false) || !space.processMemory->createNewProcess("Pinger", slot))
            return 1;
        if (!PostPings(space, 101, 30))
            return 2;
        uint16_t w = 0;
        DataMessage* end = Ping(-1);
        bool ok = space.processMemory->getProcessID("Waiter", w) && space.processMemory->addToMsgQ(w, end);
        delete end;
        return ok && space.processMemory->deleteProcess(slot) ? 0 : 3;
    }));
    int64_t lagAfter = CollectPings(reports.fd[0], 101, 30);
    EXPECT_EQ(children.collect(pinger), 0);
    EXPECT_EQ(children.collect(waiter), 0);
    std::printf("median wake lag: %lld us before the restart, %lld us after\n",
                static_cast<long long>(lagBefore), static_cast<long long>(lagAfter));
    // Woken by the post, not by the end of a wait: the same as before.
    EXPECT_LT(lagAfter, lagBefore * 4 + 15000) << "median wake lag before " << lagBefore << " us";
}

// A node stopped cleanly (SIGTERM) under a posting process, then started
// again on its port: the old process's posts fail from the moment the node
// has gone, also those that would grow its old region over the new node's
// names; the new node's names stay and a fresh process attaches and works.
TEST(NodeRestart, CleanlyStoppedNodeLeavesItsSuccessorAlone) {
    const uint16_t port = TestPort(47202);
    ShmPortGuard guard(port);
    Pipe ready, reports, go;
    Children children;
    ASSERT_TRUE(WaitForFreePort(port));
    pid_t first = children.add(StartNode(port, "OldKeeper", ready.fd[1], kStopOnSigterm));
    ASSERT_TRUE(WaitByte(ready.fd[0]));
    const int goFd = go.fd[0], reportFd = reports.fd[1];
    // Posts a small message every 2 ms; a byte on `go` says the node has
    // ended, a second one that the new node runs: then come 60 posts of
    // 100 KB, which would grow the old region several times.  Reports how
    // many posts were accepted in each of the two phases.
    pid_t poster = children.add(StartChild([=] {
        MemoryManager space;
        uint16_t slot = 0;
        if (!space.connect(port, false) || !space.processMemory->createNewProcess("Poster", slot))
            return 1;
        std::unique_ptr<DataMessage> small(Ping(1, 1000)), big(Ping(2, 100000));
        int phase = 0, posted = 0;
        int64_t accepted[2] = {0, 0};
        while (phase < 2) {
            pollfd p{goFd, POLLIN, 0};
            char b = 1;
            if (poll(&p, 1, 0) == 1 && read(goFd, &b, 1) == 1 && ++phase == 2)
                break;
            bool ok = space.processMemory->addToMsgQ(0, small.get());
            if (phase == 1)
                accepted[0] += ok;
            if (++posted == 20 && write(reportFd, &b, 1) != 1)
                return 2;
            utils::Sleep(2);
        }
        for (int i = 0; i < 60; i++)
            accepted[1] += space.processMemory->addToMsgQ(0, big.get());
        return write(reportFd, accepted, sizeof(accepted)) == sizeof(accepted) ? 0 : 3;
    }));
    ASSERT_TRUE(WaitByte(reports.fd[0]));

    ASSERT_GT(first, 0);
    kill(first, SIGTERM);
    ASSERT_EQ(children.collect(first), 0);
    char b = 1;
    ASSERT_EQ(write(go.fd[1], &b, 1), 1);
    children.add(StartNode(port, "NewKeeper", ready.fd[1], -1));
    ASSERT_TRUE(WaitByte(ready.fd[0]));
    std::set<std::string> fresh = PortObjects(port);
    utils::Sleep(50);  // a few more posts after the new node is up
    ASSERT_EQ(write(go.fd[1], &b, 1), 1);
    int64_t accepted[2] = {-1, -1};
    pollfd p{reports.fd[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    ASSERT_EQ(read(reports.fd[0], accepted, sizeof(accepted)), static_cast<ssize_t>(sizeof(accepted)));
    EXPECT_EQ(children.collect(poster), 0);
    EXPECT_EQ(accepted[0], 0) << "posts accepted after the node had stopped";
    EXPECT_EQ(accepted[1], 0) << "growing posts accepted on the old mapping";
    std::set<std::string> after = PortObjects(port);
    for (const std::string& n : fresh)
        EXPECT_TRUE(after.count(n)) << n << " of the new node disappeared";

    int rc = RunInChild([=] {
        MemoryManager space;
        uint16_t slot = 0;
        if (!space.connect(port, false) || !space.processMemory->createNewProcess("Fresh", slot))
            return 1;
        if (space.getComponentName(5) != "NewKeeper")
            return 2;
        std::unique_ptr<DataMessage> m(Ping(3, 100000));
        for (int i = 0; i < 20; i++)
            if (!space.processMemory->addToMsgQ(0, m.get()))
                return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A node killed with messages still queued: its own queue (posts it had not
// routed) and a receiver's. The next node on the port counts them before it
// clears the regions, by the messages the rings hold: the queue's count
// field is not taken at its word, since a process killed inside an append
// leaves it one too high and a damaged region may hold any value there; a
// message whose size is damaged ends the count. Each case is one killed
// node and the node started after it.
TEST(NodeRestart, TheNodeAfterAKilledOneCountsTheMessagesItsQueuesHold) {
    const uint16_t port = TestPort(47432);
    ShmPortGuard guard(port);
    enum Damage { NONE, COUNT_ONE_HIGH, COUNT_WILD, THIRD_SIZE_BAD, WRAPPED };
    struct Case {
        const char* name;
        Damage damage;
        int expected;  // in the receiver's queue; -1: all it was given
    };
    const Case cases[] = {
        {"sound", NONE, -1},
        {"killed inside an append (count one too high)", COUNT_ONE_HIGH, -1},
        {"count damaged", COUNT_WILD, -1},
        {"the third message's size damaged", THIRD_SIZE_BAD, 2},
        {"ring wrapped", WRAPPED, -1},
    };
    const int kOwn = 4;  // posts left in the node's own queue
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The node reports how many messages it left in the receiver's
        // queue and its slot.
        int64_t report[2] = {-1, -1};
        ASSERT_TRUE(RunNodeAndKillIt(port, [&](MemoryManager& mm, int64_t* r) {
            uint16_t slot = 0;
            if (!mm.processMemory->createNewProcess("Receiver", slot))
                return 1;
            std::unique_ptr<DataMessage> m(Ping(1, 1000));
            for (int i = 0; i < kOwn; i++)
                if (!mm.processMemory->addToMsgQ(0, m.get()))
                    return 2;
            int given = 0;
            MessageQueueHeader* q = mm.processMemory->fuzzPeekQHeader(slot, QUEUE_MESSAGE);
            if (!q)
                return 3;
            if (c.damage == WRAPPED) {
                // Filled to its end (grown for the first messages), two
                // taken from its start, one more written at its start.
                const uint64_t len = m->getSize();
                while ((given < 3 || q->size - sizeof(MessageQueueHeader) - q->endPos >= len) && given < 10000) {
                    if (!mm.processMemory->addToMsgQ(slot, m.get()))
                        return 4;
                    given++;
                    q = mm.processMemory->fuzzPeekQHeader(slot, QUEUE_MESSAGE);
                }
                for (int i = 0; i < 2; i++)
                    delete mm.processMemory->waitForMsgQ(slot, 0);
                if (!mm.processMemory->addToMsgQ(slot, m.get()))
                    return 5;
                given -= 1;
                q = mm.processMemory->fuzzPeekQHeader(slot, QUEUE_MESSAGE);
                if (!q || q->startPos <= q->endPos)
                    return 6;  // not wrapped
            } else {
                for (; given < 5; given++)
                    if (!mm.processMemory->addToMsgQ(slot, m.get()))
                        return 4;
                q = mm.processMemory->fuzzPeekQHeader(slot, QUEUE_MESSAGE);
            }
            if (c.damage == COUNT_ONE_HIGH)
                q->count += 1;
            else if (c.damage == COUNT_WILD)
                q->count = 3000000000u;
            else if (c.damage == THIRD_SIZE_BAD)
                *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(q) + sizeof(MessageQueueHeader) +
                                             q->startPos + 2 * m->getSize()) = 3;
            r[0] = given;
            r[1] = slot;
            return 0;
        }, report));

        MemoryManager next;
        ASSERT_TRUE(next.create(port, 1000, 2, 1024, 65536, 2000000, 20000000, false));
        const uint32_t expected = c.expected < 0 ? static_cast<uint32_t>(report[0]) : static_cast<uint32_t>(c.expected);
        std::vector<std::pair<uint16_t, uint32_t>> want = {{0, kOwn}, {static_cast<uint16_t>(report[1]), expected}};
        EXPECT_EQ(next.staleQueuedMessages(), want);
    }
}

// A killed node's count of the drops it had not reported yet, as the next
// node on the port reads it from the killed node's record: taken when sound,
// refused (and taken as 0) when the word is damaged, whatever it holds.
TEST(NodeRestart, TheNodeAfterAKilledOneReadsItsUnreportedDropsOrRefusesADamagedCount) {
    const uint16_t port = TestPort(47437);
    ShmPortGuard guard(port);
    struct Case {
        const char* name;
        uint64_t kept;    // what the killed node keeps
        uint64_t damage;  // XORed into the kept word afterwards (0: none)
        bool sound;
        uint64_t read;
    };
    const Case cases[] = {
        {"none kept", 0, 0, true, 0},
        {"a count", 12345, 0, true, 12345},
        {"the largest count", MasterMemory::UNREPORTEDDROPSMAX, 0, true, MasterMemory::UNREPORTEDDROPSMAX},
        {"beyond the largest, kept as the largest", ~0ULL, 0, true, MasterMemory::UNREPORTEDDROPSMAX},
        {"one bit of the count flipped", 12345, 1ULL << 7, false, 0},
        {"one bit of the check flipped", 12345, 1ULL << 60, false, 0},
        {"every bit set", 0, ~0ULL, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t report[2];
        ASSERT_TRUE(RunNodeAndKillIt(port, [&](MemoryManager& mm, int64_t*) {
            mm.masterMemory->keepUnreportedDrops(c.kept);
            mm.masterMemory->master->throughputSize ^= c.damage;
            return 0;
        }, report));

        MemoryManager next;
        ASSERT_TRUE(next.create(port, 1000, 2, 1024, 65536, 2000000, 20000000, false));
        uint64_t read = 99;
        EXPECT_EQ(next.staleUnreportedDrops(read), c.sound);
        EXPECT_EQ(read, c.read);
        // The new record starts with none kept.
        EXPECT_TRUE(next.masterMemory->readUnreportedDrops(read));
        EXPECT_EQ(read, 0u);
    }
}

// A node started on the port of a node killed a moment ago, whose index
// entry still shows that node running: the new node shows itself starting
// before it makes its regions, so no space connects to them before the
// node has entered its setup (it would find no crank to register). A
// watcher looks at the entry all through the new node's create.
TEST(NodeRestart, ANodeStartedAfterAKilledOneShowsItselfStartingBeforeItMakesItsRegions) {
    const uint16_t port = TestPort(47438);
    ShmPortGuard guard(port);
    const std::string region = "/dev/shm/Shmem_MyrantexProcessMemory_" + std::to_string(port) + "_1";
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(KillANodeLeftShownRunning(port));
        // The killed node's regions are there until the new node clears
        // them: its own come after its record.
        uint64_t killedRecord = 0;
        ASSERT_TRUE(MasterMemory::ReadCurrentCreatedTime(port, killedRecord));
        std::atomic<bool> done{false}, runningWithRegions{false};
        std::atomic<uint64_t> looks{0};
        std::thread watcher([&] {
            while (!done.load()) {
                uint8_t s = 0;
                uint64_t h = 0, record = 0;
                const bool newRecord = MasterMemory::ReadCurrentCreatedTime(port, record) && record != killedRecord;
                const bool regions = newRecord && access(region.c_str(), F_OK) == 0;
                if (MyrantexIndex::GetStatus(port, s, h) && s == NODE_RUNNING && regions)
                    runningWithRegions = true;
                looks++;
            }
        });
        while (looks.load() == 0)
            std::this_thread::yield();
        {
            MemoryManager next;
            next.holdStarting();
            EXPECT_TRUE(next.create(port, 1000, 2, 1024, 65536, 2000000, 20000000, false));
            done = true;
            watcher.join();
            EXPECT_FALSE(runningWithRegions.load());
            uint8_t status = 0;
            uint64_t heartbeat = 0;
            ASSERT_TRUE(MyrantexIndex::GetStatus(port, status, heartbeat));
            EXPECT_EQ(status, NODE_STARTING);
        }
    }
}

namespace {

// A connect held after it judged the port's node, until a byte comes.
int g_judgedFD = -1, g_goOnFD = -1;
void HoldJudgedConnect(const char* step) {
    if (g_judgedFD < 0 || std::string(step) != "MemoryManager.connect-judged")
        return;
    char b = 1;
    if (write(g_judgedFD, &b, 1) != 1 || read(g_goOnFD, &b, 1) != 1)
        _exit(20);
    g_judgedFD = -1;  // the next connect goes through
}

}  // namespace

// A space that judged the port's node running and opens its record and
// regions after that node was killed and another started there, which has
// made its regions but not yet entered its setup, is told the node is
// still starting; it connects once the node has entered its setup (and
// finds the setup whole). The port's index entry meanwhile may still show
// the killed node running.
TEST(NodeRestart, ASpaceConnectsToARestartedNodeOnlyOnceItsSetupIsIn) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "needs the step points of a test build";
#endif
    const uint16_t port = TestPort(47049);
    ShmPortGuard guard(port);
    Children children;
    Pipe ready, go, judged, goOn, again;
    pid_t first = children.add(StartNode(port, "OldKeeper", ready.fd[1], -1));
    ASSERT_TRUE(WaitByte(ready.fd[0]));
    pid_t space = children.start([&] {
        g_judgedFD = judged.fd[1];
        g_goOnFD = goOn.fd[0];
        utils::SetStepHook(HoldJudgedConnect);
        MemoryManager early;
        if (early.connect(port, false))
            return 10;
        if (early.connectFailure().find("is still starting") == std::string::npos)
            return 11;
        char b = 1;
        if (write(judged.fd[1], &b, 1) != 1 || read(again.fd[0], &b, 1) != 1)
            return 12;
        MemoryManager later;
        if (!later.connect(port, false))
            return 13;
        return later.getComponentName(5) == "NewKeeper" ? 0 : 14;
    });
    ASSERT_GT(space, 0);
    // Only the space writes here: its end ends a wait at once.
    close(judged.fd[1]);
    judged.fd[1] = -1;
    ASSERT_TRUE(WaitByte(judged.fd[0]));
    children.kill9(first);
    const int readyFD = ready.fd[1], goFD = go.fd[0];
    pid_t second = children.start([=] {
        MemoryManager* node = new MemoryManager();
        node->holdStarting();
        if (!node->create(port, 1000, 2, 1024, 65536, 2000000, 20000000, false))
            return 1;
        char b = 1;
        if (write(readyFD, &b, 1) != 1 || read(goFD, &b, 1) != 1)
            return 2;
        uint32_t existing = 0;
        if (!node->componentMemory->createComponent(5, COMP_MODULE, 0, 0, "NewKeeper", 0, 0, 0, 0, existing) ||
            !node->componentMemory->confirmComponentID(5) || !node->announceRunning())
            return 3;
        if (write(readyFD, &b, 1) != 1)
            return 4;
        for (;;)
            pause();
    });
    ASSERT_GT(second, 0);
    // Every region of the new node is there; its setup is not.
    ASSERT_TRUE(WaitByte(ready.fd[0]));
    char b = 1;
    ASSERT_EQ(write(goOn.fd[1], &b, 1), 1);
    // The held connect has ended (refused, or the child ends).
    ASSERT_TRUE(WaitByte(judged.fd[0])) << "the space's connect: exit " << children.collect(space);
    ASSERT_EQ(write(go.fd[1], &b, 1), 1);
    ASSERT_TRUE(WaitByte(ready.fd[0]));
    ASSERT_EQ(write(again.fd[1], &b, 1), 1);
    EXPECT_EQ(children.collect(space), 0) << "10: connected against a setup entered in part; 11: another cause";
}
