// Component processes that come and go around one running node program, and
// a node program that stops cleanly: a process started again for a queue
// is woken as fast as the first, a stopped node leaves nothing of its port
// in /dev/shm, the request records of killed askers go away, and a process
// that follows its node over restarts keeps a bounded set of semaphores.
//
// The component processes are children of this test that work on the
// shared regions as a space does, and end as a process ends normally (the
// OS layer's process-exit teardown runs). The test process itself starts no
// thread, so the children may start theirs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include <zulta/DataMapsMemory.h>
#include <zulta/DataMessage.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/ProcessMemory.h>
#include <zulta/TemporalMemory.h>
#include <zulta/ThreadManager.h>
#include <zulta/Utils.h>
#include "shm_port_guard.h"
#include "wait_helpers.h"

using namespace tevaku;

namespace {

// The port's objects in /dev/shm: every name whose first number field is
// the port, as the node's clearing of a port matches them.
std::set<std::string> PortObjects(uint16_t port) {
    std::set<std::string> names;
    std::string p = std::to_string(port);
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            for (size_t at = n.find('_'); at != std::string::npos; at = n.find('_', at + 1)) {
                size_t end = at + 1;
                while (end < n.size() && isdigit(static_cast<unsigned char>(n[end])))
                    end++;
                if (end == at + 1 || (end < n.size() && n[end] != '_'))
                    continue;
                if (n.compare(at + 1, end - at - 1, p) == 0)
                    names.insert(n);
                break;
            }
        }
        closedir(d);
    }
    return names;
}

std::string Join(const std::set<std::string>& names) {
    std::string text;
    for (const auto& n : names)
        text += n + " ";
    return text;
}

// The node program on a port; stopped when the object goes.
struct NodeProgram {
    pid_t pid = -1;
    std::string out;

    NodeProgram(uint16_t port, const std::string& dir, const std::string& setup, int run) {
        out = dir + "/node" + std::to_string(run) + ".out";
        std::string ready = dir + "/node.ready";
        unlink(ready.c_str());
        // A node refuses a port another node still holds (that of a test
        // program that is ending, say); it is tried again after that.
        for (int attempt = 0; attempt < 6; attempt++) {
            fflush(stdout);
            pid = fork();
            if (pid == 0) {
                int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                dup2(o, 1);
                dup2(o, 2);
                std::string a = "port=" + std::to_string(port), b = "setup=" + setup,
                            c = "readyfile=" + ready;
                execl(MYRNODE_PATH, MYRNODE_PATH, a.c_str(), b.c_str(), c.c_str(), (char*)nullptr);
                _exit(127);
            }
            if (WaitUntil([&] { return !ReadAll(ready).empty() || !running(); }, 30000) &&
                !ReadAll(ready).empty())
                return;
            collect();
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
    }
    // Stopped cleanly, so the port's index entry does not keep the next
    // test program off the port; killed when that fails.
    ~NodeProgram() {
        if (pid > 0 && stop() < 0 && pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    void collect() {
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // SIGTERM; the exit code when it ended within half a minute, -1
    // otherwise.
    int stop() {
        if (pid <= 0)
            return -1;
        kill(pid, SIGTERM);
        for (int i = 0; i < 1500; i++) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
};

struct Pipe {
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        close(fd[0]);
        close(fd[1]);
    }
    int fd[2];
};

bool ReadValues(int fd, int64_t* v, size_t n, int ms = 60000) {
    size_t got = 0;
    while (got < n * sizeof(int64_t)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        ssize_t r = read(fd, reinterpret_cast<char*>(v) + got, n * sizeof(int64_t) - got);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool WriteValues(int fd, const std::vector<int64_t>& v) {
    size_t bytes = v.size() * sizeof(int64_t);
    return write(fd, v.data(), bytes) == static_cast<ssize_t>(bytes);
}

// What the normal end of a process runs: the thread registry and the OS
// layer's registries are released (a forked child ends with _exit).
int NormalExit(int rc) {
    ThreadManager::Shutdown();
    utils::ClearUtilsMaps();
    return rc;
}

// A component process at the level of the shared regions: it attaches,
// takes the slot of its space, announces itself to the node and keeps its
// status fresh, as a space does.
struct Space {
    MemoryManager* mm = nullptr;
    uint16_t slot = 0;
    uint64_t refreshed = 0;

    bool attach(uint16_t port, const char* name) {
        mm = new MemoryManager();
        if (!mm->connect(port, false) || !mm->processMemory->createNewProcess(name, slot))
            return false;
        mm->processMemory->setProcessStatus(slot, PROCESS_RUNNING, 0);
        refreshed = GetTimeNow();
        DataMessage hello(CTRL_PROCESS_INITIALISE, 0);
        hello.setFrom(slot);
        return mm->processMemory->addToCmdQ(0, &hello);
    }
    // The next message of its queue, waited for in passes of 100 ms like a
    // space's pool thread; null after ms.
    DataMessage* next(uint32_t ms) {
        uint64_t start = GetTimeNow();
        do {
            if (GetTimeAgeMS(refreshed) > 100) {
                mm->processMemory->setProcessStatus(slot, PROCESS_RUNNING, 0);
                refreshed = GetTimeNow();
            }
            if (DataMessage* m = mm->processMemory->waitForMsgQ(slot, 100))
                return m;
        } while (GetTimeAgeMS(start) < static_cast<int64_t>(ms));
        return nullptr;
    }
    bool post(uint32_t from, uint32_t to, int64_t n) {
        DataMessage m(MyrType{{106, 1}}, 0);
        m.setFrom(from);
        m.setTo(to);
        m.setInt("n", n);
        return mm->processMemory->addToMsgQ(0, &m);
    }
    int end(int rc) {
        if (mm && slot)
            mm->processMemory->setProcessStatus(slot, PROCESS_ENDED, 0);
        delete mm;
        mm = nullptr;
        return NormalExit(rc);
    }
};

const uint32_t ECHO = 1, SENDER = 2;
const char* const PAIR_SETUP =
    "<node id=\"1\">"
    "<component name=\"Echo\" crank=\"EchoCrank\" space=\"EchoSpace\" />"
    "<component name=\"Sender\" crank=\"SenderCrank\" space=\"SenderSpace\" />"
    "</node>";

// Answers every message with its number, until a negative one.
int RunEcho(uint16_t port) {
    Space s;
    if (!s.attach(port, "EchoSpace"))
        return s.end(10);
    for (;;) {
        std::unique_ptr<DataMessage> m(s.next(60000));
        if (!m)
            return s.end(11);
        int64_t n = m->getInt("n");
        if (n < 0)
            return s.end(0);
        if (!s.post(ECHO, SENDER, n))
            return s.end(12);
    }
}

// The message queue ids of the slots of the two spaces (0 for none).
std::vector<int64_t> PairQueues(ProcessMemory* pm) {
    std::vector<int64_t> ids(2, 0);
    std::unique_ptr<std::vector<ProcessInfoStruct>> all(pm->getAllProcesses());
    if (!all)
        return ids;
    for (const ProcessInfoStruct& p : *all) {
        if (strcmp(p.name, "EchoSpace") == 0)
            ids[0] = p.msgQID;
        if (strcmp(p.name, "SenderSpace") == 0)
            ids[1] = p.msgQID;
    }
    return ids;
}

// Sends `trips` numbered messages to the echo one after the other, each
// after the answer to the one before, within `ms`; reports how many
// answers came, their median round trip in microseconds and the message
// queue ids of the two spaces.
int RunSender(uint16_t port, int trips, uint32_t ms, int report) {
    Space s;
    if (!s.attach(port, "SenderSpace"))
        return s.end(20);
    // Until the node has placed both spaces, messages find no process.
    bool answered = false;
    for (uint64_t start = GetTimeNow(); !answered && GetTimeAgeMS(start) < 60000;) {
        if (!s.post(SENDER, ECHO, 0))
            return s.end(21);
        std::unique_ptr<DataMessage> m(s.next(300));
        answered = m != nullptr;
    }
    if (!answered)
        return s.end(22);
    while (std::unique_ptr<DataMessage>(s.next(300))) {
    }
    std::vector<int64_t> trip;
    uint64_t start = GetTimeNow();
    for (int64_t n = 1; n <= trips && GetTimeAgeMS(start) < static_cast<int64_t>(ms); n++) {
        uint64_t sent = GetTimeNow();
        if (!s.post(SENDER, ECHO, n))
            return s.end(23);
        std::unique_ptr<DataMessage> m;
        while (GetTimeAgeMS(start) < static_cast<int64_t>(ms) && (m.reset(s.next(1000)), !m || m->getInt("n") != n)) {
        }
        if (!m)
            break;
        trip.push_back(GetTimeAge(sent));
    }
    s.post(SENDER, ECHO, -1);
    std::sort(trip.begin(), trip.end());
    int64_t median = trip.empty() ? INT64_MAX : trip[trip.size() / 2];
    std::vector<int64_t> queues = PairQueues(s.mm->processMemory);
    if (!WriteValues(report, {static_cast<int64_t>(trip.size()), median, queues[0], queues[1]}))
        return s.end(24);
    return s.end(0);
}

class NodeObjects : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zulta_nodeobj_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        children.reset();
        node.reset();
        guard.reset();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void startNode(uint16_t port, const std::string& xml) {
        if (!guard)
            guard.reset(new ShmPortGuard(port));
        setup = dir + "/setup.xml";
        ASSERT_TRUE(utils::WriteAFile(setup.c_str(), xml.c_str(), static_cast<uint32_t>(xml.size())));
        node.reset(new NodeProgram(port, dir, setup, runs++));
        ASSERT_TRUE(node->running()) << ReadAll(node->out);
    }
    // Runs body in a child (a check that attaches starts threads, which this
    // process must not have).
    int inChild(const std::function<int()>& body) {
        return children->collect(children->start([&] { return NormalExit(body()); }));
    }

    std::string dir, setup;
    int runs = 0;
    std::unique_ptr<ShmPortGuard> guard;
    std::unique_ptr<NodeProgram> node;
    std::unique_ptr<Children> children{new Children()};
};

}  // namespace

// A sender and an echo process exchange messages through the node; both end
// and are started again for the same slots and queues. The second pair is
// woken by the node as fast as the first: every process reaches the queue
// semaphore that bears the queue's name, whichever process made it.
TEST_F(NodeObjects, RestartedPairIsAsFastAsTheFirst) {
    const uint16_t port = TestPort(47301);
    startNode(port, PAIR_SETUP);
    const int TRIPS = 200;
    int64_t count[2] = {0, 0}, median[2] = {0, 0}, queues[2][2] = {{0, 0}, {0, 0}};
    for (int run = 0; run < 2; run++) {
        Pipe report;
        pid_t echo = children->start([=] { return RunEcho(port); });
        pid_t sender = children->start([&] { return RunSender(port, TRIPS, 15000, report.fd[1]); });
        int64_t v[4] = {0, 0, 0, 0};
        ASSERT_TRUE(ReadValues(report.fd[0], v, 4)) << ReadAll(node->out);
        count[run] = v[0];
        median[run] = v[1];
        queues[run][0] = v[2];
        queues[run][1] = v[3];
        EXPECT_EQ(children->collect(sender), 0);
        EXPECT_EQ(children->collect(echo), 0);
        // The node frees both slots (and their queues) before the next pair
        // takes them again.
        ASSERT_TRUE(WaitUntil([&] {
            return inChild([&] {
                MemoryManager mm;
                uint16_t id = 0;
                if (!mm.connect(port, false))
                    return 99;
                return mm.processMemory->getProcessID("EchoSpace", id) ||
                               mm.processMemory->getProcessID("SenderSpace", id)
                           ? 1
                           : 0;
            }) == 0;
        }, 30000)) << ReadAll(node->out);
    }
    printf("round trips: first run %lld (median %lld us), second run %lld (median %lld us)\n",
           static_cast<long long>(count[0]), static_cast<long long>(median[0]),
           static_cast<long long>(count[1]), static_cast<long long>(median[1]));
    // The second pair uses the queues (and so the semaphore names) of the
    // first, whichever of the two takes which.
    ASSERT_NE(queues[0][0], 0);
    ASSERT_NE(queues[0][1], 0);
    ASSERT_EQ(std::min(queues[1][0], queues[1][1]), std::min(queues[0][0], queues[0][1]));
    ASSERT_EQ(std::max(queues[1][0], queues[1][1]), std::max(queues[0][0], queues[0][1]));
    ASSERT_EQ(count[0], TRIPS);
    EXPECT_EQ(count[1], TRIPS);
    // A missed wake-up costs a whole 100 ms wait; a busy machine's noise
    // stays far below that in the median.
    EXPECT_LE(median[1], std::max<int64_t>(3 * median[0], median[0] + 20000))
        << "median round trip of the first run " << median[0] << " us";
}

// A node stopped with SIGTERM after a space ended removes every object of
// its port: queue and request semaphores, whoever made them, and the
// temporal store's segment that the space grew.
TEST_F(NodeObjects, CleanStopLeavesNothingOfThePort) {
    const uint16_t port = TestPort(47302);
    startNode(port, PAIR_SETUP);
    pid_t space = children->start([=] {
        Space s;
        if (!s.attach(port, "EchoSpace"))
            return s.end(10);
        // Its own queues and the node's, and a request, each with its semaphore.
        if (!s.post(ECHO, 0, 1))
            return s.end(11);
        delete s.next(10);
        uint32_t id = 0;
        uint8_t status = 0;
        uint64_t t = 0, mid = 0, eol = 0;
        if (!s.mm->dataMapsMemory->createNewRequest(ECHO, 0, 0, id))
            return s.end(12);
        s.mm->dataMapsMemory->waitForRequestReply(id, 1, status, t, mid, eol);
        s.mm->dataMapsMemory->deleteRequest(id);
        // Grown by this process past the node's initial 4 MB.
        uint32_t serial = s.mm->masterMemory->getDynamicShmemSerial();
        std::vector<char> fill(256 * 1024, 'x');
        for (int i = 0; i < 40 && s.mm->masterMemory->getDynamicShmemSerial() == serial; i++) {
            DataMessage m(MyrType{{106, 2}}, 0);
            m.setData("d", fill.data(), static_cast<uint32_t>(fill.size()));
            m.setEOL(GetTimeNow() + 600000000ULL);
            uint64_t mid2 = 0;
            if (!s.mm->temporalMemory->insertMessage(&m, mid2))
                return s.end(13);
        }
        if (s.mm->masterMemory->getDynamicShmemSerial() == serial)
            return s.end(14);
        return s.end(0);
    });
    ASSERT_EQ(children->collect(space), 0) << ReadAll(node->out);
    std::set<std::string> before = PortObjects(port);
    EXPECT_TRUE(std::any_of(before.begin(), before.end(), [](const std::string& n) {
        return n.find("sem.Semaphore_ReqMyrantex") == 0;
    })) << Join(before);
    ASSERT_EQ(node->stop(), 0) << ReadAll(node->out);
    std::set<std::string> left = PortObjects(port);
    EXPECT_TRUE(left.empty()) << Join(left);
}

// A process killed while it waits for an answer never deletes its request
// record; the node deletes it once the process is gone, and leaves the
// record of an asker that lives.
TEST_F(NodeObjects, RequestOfKilledAskerIsDeleted) {
    const uint16_t port = TestPort(47303);
    startNode(port, PAIR_SETUP);
    // Reports its process id and the request's, then waits for a byte.
    auto asker = [port](int report, int go) {
        return [=] {
            MemoryManager* mm = new MemoryManager();
            uint32_t id = 0;
            if (!mm->connect(port, false) || !mm->dataMapsMemory->createNewRequest(ECHO, SENDER, 0, id) ||
                !mm->dataMapsMemory->setRequestStatus(id, REQUEST_ROUTED_LOCAL) ||
                !WriteValues(report, {static_cast<int64_t>(getpid()), static_cast<int64_t>(id)}))
                return 10;
            char b;
            pollfd p{go, POLLIN, 0};
            if (poll(&p, 1, 120000) != 1 || read(go, &b, 1) != 1)
                return 11;
            mm->dataMapsMemory->deleteRequest(id);
            delete mm;
            return NormalExit(0);
        };
    };
    Pipe report, go;
    pid_t killed = children->start(asker(report.fd[1], go.fd[0]));
    pid_t lives = children->start(asker(report.fd[1], go.fd[0]));
    int64_t got[4] = {0, 0, 0, 0};
    ASSERT_TRUE(ReadValues(report.fd[0], got, 2));
    ASSERT_TRUE(ReadValues(report.fd[0], got + 2, 2));
    uint32_t killedID = static_cast<uint32_t>(got[0] == killed ? got[1] : got[3]);
    uint32_t livesID = static_cast<uint32_t>(got[0] == killed ? got[3] : got[1]);
    ASSERT_NE(killedID, livesID);
    // 1: the killed asker's record exists, 2: the living one's.
    auto records = [&] {
        return inChild([&] {
            MemoryManager mm;
            uint32_t from, to, remote;
            if (!mm.connect(port, false))
                return 99;
            return (mm.dataMapsMemory->getRequestInfo(killedID, from, to, remote) ? 1 : 0) +
                   (mm.dataMapsMemory->getRequestInfo(livesID, from, to, remote) ? 2 : 0);
        });
    };
    ASSERT_EQ(records(), 3);
    children->kill9(killed);
    EXPECT_TRUE(WaitUntil([&] { return records() == 2; }, 20000)) << "records: " << records();
    // The living asker's record stays for as long as it lives.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(records(), 2);
    ASSERT_EQ(write(go.fd[1], "x", 1), 1);
    EXPECT_EQ(children->collect(lives), 0);
    EXPECT_EQ(records(), 0);
}

namespace {

// Mappings of named semaphores in a process.
size_t SemaphoreMappings(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);)
        n += line.find("/dev/shm/sem.Semaphore_") != std::string::npos;
    return n;
}

// Follows the node of the port over its restarts: attaches, uses its
// queues, the node's and a request (each with its semaphore), reports the
// attachment, and attaches again once the node has gone, until told to end.
int RunFollower(uint16_t port, int report, int go) {
    for (int64_t round = 1;; round++) {
        MemoryManager* mm = nullptr;
        for (uint64_t start = GetTimeNow(); GetTimeAgeMS(start) < 60000; utils::Sleep(50)) {
            mm = new MemoryManager();
            if (mm->connect(port, false))
                break;
            delete mm;
            mm = nullptr;
        }
        uint16_t slot = 0;
        uint32_t id = 0;
        uint8_t status = 0;
        uint64_t t = 0, mid = 0, eol = 0, lastseen = 0, created = 0;
        DataMessage m(MyrType{{106, 3}}, 0);
        if (!mm || !mm->processMemory->createNewProcess("Follower", slot) ||
            !mm->processMemory->addToMsgQ(0, &m) || !mm->processMemory->addToMsgQ(slot, &m) ||
            !mm->dataMapsMemory->createNewRequest(ECHO, 0, 0, id))
            return 10;
        delete mm->processMemory->waitForMsgQ(slot, 10);
        delete mm->processMemory->waitForSigQ(slot, 1);
        mm->dataMapsMemory->waitForRequestReply(id, 1, status, t, mid, eol);
        mm->dataMapsMemory->deleteRequest(id);
        uint64_t attachedTo = 0;
        mm->getNodeStatus(lastseen, attachedTo);
        if (!WriteValues(report, {round}))
            return 11;
        // Until the node stops or another runs, or the test says to end.
        while (mm->getNodeStatus(lastseen, created) == NODE_RUNNING && created == attachedTo) {
            mm->processMemory->setProcessStatus(slot, PROCESS_RUNNING, 0);
            pollfd p{go, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                mm->processMemory->setProcessStatus(slot, PROCESS_ENDED, 0);
                delete mm;
                return NormalExit(0);
            }
        }
        delete mm;
    }
}

}  // namespace

// A process that attaches again after each restart of its node keeps as
// many semaphores mapped as after its first attachment: those of the
// regions it left are closed.
TEST_F(NodeObjects, FollowerOfRestartedNodeKeepsBoundedSemaphores) {
    const uint16_t port = TestPort(47304);
    startNode(port, PAIR_SETUP);
    Pipe report, go;
    pid_t follower = children->start([&] { return RunFollower(port, report.fd[1], go.fd[0]); });
    std::vector<size_t> mapped;
    for (int restart = 0; restart < 5; restart++) {
        int64_t round = 0;
        ASSERT_TRUE(ReadValues(report.fd[0], &round, 1)) << ReadAll(node->out);
        ASSERT_EQ(round, restart + 1);
        mapped.push_back(SemaphoreMappings(follower));
        ASSERT_EQ(node->stop(), 0) << ReadAll(node->out);
        node.reset(new NodeProgram(port, dir, setup, runs++));
        ASSERT_TRUE(node->running()) << ReadAll(node->out);
    }
    int64_t round = 0;
    ASSERT_TRUE(ReadValues(report.fd[0], &round, 1));
    mapped.push_back(SemaphoreMappings(follower));
    ASSERT_EQ(write(go.fd[1], "x", 1), 1);
    EXPECT_EQ(children->collect(follower), 0);
    std::string counts;
    for (size_t n : mapped)
        counts += std::to_string(n) + " ";
    printf("semaphore mappings after each attachment: %s\n", counts.c_str());
    ASSERT_GT(mapped.front(), 0u);
    EXPECT_LE(mapped.back(), mapped.front() + 2) << counts;
}
