// Memory manager: node creation and space connection across processes, the
// heartbeat and clock of the management thread, refusals, names of ids.
#include <gtest/gtest.h>

#include <unistd.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <zulta/ComponentMemory.h>
#include <zulta/DataMapsMemory.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>
#include <zulta/TemporalMemory.h>
#include <zulta/ThreadManager.h>
#include "log_collector.h"
#include "node_record.h"
#include "shm_port_guard.h"
#include "wait_helpers.h"

using namespace tevaku;

namespace {

const uint16_t PORT_CONNECT = TestPort(47017);
const uint16_t PORT_STALE = TestPort(47018);
const uint16_t PORT_NAMES = TestPort(47019);
const uint16_t PORT_HOLDER = TestPort(47095);
const uint16_t PORT_BADLOCK = TestPort(47097);
const uint16_t PORT_READLOCK = TestPort(47098);

bool CreateNode(MemoryManager& m, uint16_t port) {
    return m.create(port, 1000, 2, 1024, 65536, 2000000, 20000000, false);
}

// Rewrites the status and heartbeat of a port's node index entry.
bool PokeIndex(uint16_t port, uint8_t status, uint64_t heartbeat) {
    char* map = utils::OpenSharedMemorySegment("MyrantexIndex", MYRANTEXINDEXSIZE);
    if (!map)
        return false;
    bool found = false;
    for (uint32_t n = 0; n < MYRANTEXINDEXENTRIES && !found; n++) {
        MyrantexIndexEntry* e = reinterpret_cast<MyrantexIndexEntry*>(map + 12 + 24 * n);
        if (e->port == port) {
            e->status = status;
            e->heartbeat = heartbeat;
            found = true;
        }
    }
    utils::DetachSharedMemorySegment(map, MYRANTEXINDEXSIZE);
    return found;
}

uint64_t HeartbeatAge(uint16_t port, uint8_t& status) {
    uint64_t heartbeat = 0;
    MyrantexIndex::GetStatus(port, status, heartbeat);
    return heartbeat ? static_cast<uint64_t>(GetTimeAge(heartbeat)) : UINT64_MAX;
}

}  // namespace

TEST(MemoryManagerTest, SpaceConnectsAdoptsClockAndNodeKeepsHeartbeat) {
    ShmPortGuard guard(PORT_CONNECT);
    // The space is forked before the node starts any thread; it waits for
    // the node to run (a node shows a fresh heartbeat from the moment it
    // takes its index entry, while it still makes its regions) and for the
    // component the node enters after its start.
    pid_t child = StartChild([] {
        uint8_t status = 0;
        for (uint64_t begun = GetTimeNow();
             (HeartbeatAge(PORT_CONNECT, status) > 400000 || status != NODE_RUNNING) && GetTimeAge(begun) < 60000000;)
            utils::Sleep(10);
        MemoryManager space;
        if (!space.connect(PORT_CONNECT, false)) {
            fprintf(stderr, "connect: %s\n", space.connectFailure().c_str());
            return 1;
        }
        for (uint64_t begun = GetTimeNow(); space.getComponentName(5) != "Watcher" && GetTimeAge(begun) < 60000000;)
            utils::Sleep(10);
        if (space.getComponentName(5) != "Watcher")
            return 2;
        // The space adopts the clock the node publishes at its management
        // passes.
        uint64_t tmc = 0, published = 0;
        int64_t adjust = 0, publishedAdjust = 0;
        for (uint64_t begun = GetTimeNow();; utils::Sleep(10)) {
            GetCurrentTimeSyncData(tmc, adjust);
            space.getTimeSyncData(published, publishedAdjust);
            if ((published != 0 && tmc == published && adjust == publishedAdjust) || GetTimeAge(begun) > 60000000)
                break;
        }
        if (published == 0 || tmc != published || adjust != publishedAdjust)
            return 3;
        // The node's queue sees a message from this space.
        uint16_t slot = 0;
        if (!space.processMemory->createNewProcess("space", slot))
            return 4;
        DataMessage hello(CTRL_TEST, slot);
        hello.setTime("now", GetTimeNow());
        return space.processMemory->addToCmdQ(0, &hello) ? 0 : 5;
    });
    ASSERT_GT(child, 0);
    std::unique_ptr<MemoryManager> node(new MemoryManager());
    ASSERT_TRUE(CreateTestNode(*node, PORT_CONNECT));
    uint32_t existing = 0;
    ASSERT_TRUE(node->componentMemory->createComponent(5, COMP_MODULE, 0, 0, "Watcher", 0, 0, 0,
                                                       0, existing));
    ASSERT_TRUE(node->componentMemory->confirmComponentID(5));

    // Until the space's message comes, or the space has ended without it.
    std::unique_ptr<DataMessage> hello;
    for (uint64_t begun = GetTimeNow(); !hello && GetTimeAge(begun) < 120000000;) {
        siginfo_t ended{};
        const bool gone = waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                          ended.si_pid == child;
        hello.reset(node->processMemory->waitForCmdQ(0, 200));
        if (gone)
            break;
    }
    ASSERT_NE(hello, nullptr) << "the space's status " << WaitChild(child);
    // Both processes read one clock: the space's time stamp is close to ours.
    int64_t skew = GetTimeAge(hello->getTime("now"));
    EXPECT_GE(skew, 0);
    EXPECT_LT(skew, 500000);
    hello.reset();
    EXPECT_EQ(WaitChild(child), 0);

    // A busy data maps lock does not stop the heartbeat.
    ASSERT_TRUE(node->dataMapsMemory->mutex->enter(5000, "test"));
    utils::Sleep(700);
    uint8_t status = 0;
    uint64_t mark = GetTimeNow(), heartbeat = 0;
    bool fresh = false;
    for (int i = 0; i < 1000 && !fresh; i++) {
        MyrantexIndex::GetStatus(PORT_CONNECT, status, heartbeat);
        fresh = heartbeat > mark;
        if (!fresh)
            utils::Sleep(10);
    }
    EXPECT_TRUE(fresh);
    EXPECT_EQ(status, NODE_RUNNING);
    node->dataMapsMemory->mutex->leave();
    uint64_t lastseen = 0, created = 0;
    EXPECT_EQ(node->getNodeStatus(lastseen, created), NODE_RUNNING);
    EXPECT_NE(created, 0u);

    node.reset();
    HeartbeatAge(PORT_CONNECT, status);
    EXPECT_EQ(status, NODE_STOPPED);
    MemoryManager late;
    EXPECT_FALSE(late.connect(PORT_CONNECT, false));
}

// A process stopped (a debugger, SIGSTOP) while it holds one of the port's
// region locks never holds up the node's heartbeat: the management thread
// waits only briefly for a lock that another process may hold.
TEST(MemoryManagerTest, HeartbeatGoesOnWhileAStoppedProcessHoldsARegionLock) {
    ThreadManager::Shutdown();  // no registry threads across the fork
    ShmPortGuard guard(PORT_HOLDER);
    const char* const locks[] = {PROCESSMEMORYLOCKFORMAT, COMPONENTMEMORYLOCKFORMAT,
                                 DATAMAPSMEMORYLOCKFORMAT, TEMPORALMEMORYLOCKFORMAT,
                                 "MyrantexNodeMutex_%u"};
    const size_t n = sizeof(locks) / sizeof(locks[0]);
    // The holders are forked before the node starts its threads; each takes
    // its lock when told and stops itself holding it.
    Children holders;
    std::vector<pid_t> pids;
    std::vector<int> go;
    for (size_t i = 0; i < n; i++) {
        int fd[2];
        ASSERT_EQ(pipe(fd), 0);
        std::string name = utils::StringFormat(locks[i], static_cast<unsigned>(PORT_HOLDER));
        pids.push_back(holders.start([fd, name] {
            close(fd[1]);
            char b = 0;
            if (read(fd[0], &b, 1) != 1)
                return 1;
            utils::Mutex lock(name.c_str(), false);
            if (!lock.mutex || !lock.enter(5000, "holder"))
                return 2;
            raise(SIGSTOP);
            return 0;
        }));
        close(fd[0]);
        go.push_back(fd[1]);
    }
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_HOLDER));
    for (size_t i = 0; i < n; i++) {
        const std::string name = utils::StringFormat(locks[i], static_cast<unsigned>(PORT_HOLDER));
        SCOPED_TRACE(name);
        ASSERT_EQ(write(go[i], "x", 1), 1);
        int st = 0;
        ASSERT_EQ(waitpid(pids[i], &st, WUNTRACED), pids[i]);
        ASSERT_TRUE(WIFSTOPPED(st)) << "the holder ended with " << st;
        // Longer than the node's one-second sweep of request records plus
        // the heartbeat age that a stalled management thread would show.
        uint64_t worst = 0, start = GetTimeNow();
        while (GetTimeAgeMS(start) < 3000) {
            uint8_t status = 0;
            uint64_t age = HeartbeatAge(PORT_HOLDER, status);
            worst = std::max(worst, age);
            EXPECT_EQ(status, NODE_RUNNING);
            utils::Sleep(10);
        }
        printf("worst heartbeat age with a stopped holder of %s: %llu ms\n", name.c_str(),
               static_cast<unsigned long long>(worst / 1000));
        EXPECT_LT(worst, 1500000u);
        holders.kill9(pids[i]);  // the lock's next taker recovers it
        close(go[i]);
    }
}

TEST(MemoryManagerTest, RefusalsByIndexEntry) {
    ShmPortGuard guard(PORT_STALE);
    {
        MemoryManager first;
        ASSERT_TRUE(CreateNode(first, PORT_STALE));
    }
    // A space judges the node by its process; where the record names none,
    // by the index entry's status and heartbeat. A second node is refused
    // while the first holds the port, whatever its entry shows (the holder
    // here is this process, which runs).
    struct Case {
        const char* name;
        uint8_t status;
        int64_t ageMS;
        bool connectOK;  // the record names the node's process
        bool connectOKWithoutProcess;
        // The refusal said, with and without the process named ("" for none).
        const char* why;
        const char* whyWithoutProcess;
    };
    // A node whose record names its running process while its entry still
    // shows the port's last node (stopped) or none yet is starting.
    const Case cases[] = {
        {"running 200 ms ago", NODE_RUNNING, 200, true, true, "", ""},
        {"starting 100 ms ago", NODE_STARTING, 100, false, false, "is still starting", "is still starting"},
        {"running 600 ms ago", NODE_RUNNING, 600, true, true, "", ""},
        {"running 6 s ago", NODE_RUNNING, 6000, true, false, "", "does not respond"},
        {"stopped", NODE_STOPPED, 10, false, false, "is still starting", "has stopped"},
        {"claimed, no status yet", NODE_NONE, 10, false, false, "is still starting", "no node runs"},
    };
    for (const Case& c : cases) {
        for (bool named : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (named ? "" : ", no process named"));
            // A connect needs the regions; a running node provides them.
            MemoryManager holder;
            ASSERT_TRUE(CreateNode(holder, PORT_STALE));
            holder.shouldContinue = false;  // stop the heartbeat
            while (holder.isRunning)
                utils::Sleep(5);
            if (!named) {
                ASSERT_TRUE(ForgetNodeProcess(PORT_STALE));
            }
            ASSERT_TRUE(PokeIndex(PORT_STALE, c.status, GetTimeNow() - c.ageMS * 1000));
            {
                MemoryManager space;
                EXPECT_EQ(space.connect(PORT_STALE, false), named ? c.connectOK : c.connectOKWithoutProcess);
                const std::string why = named ? c.why : c.whyWithoutProcess;
                if (why.empty()) {
                    EXPECT_EQ(space.connectFailure(), "");
                } else {
                    EXPECT_NE(space.connectFailure().find(why), std::string::npos) << space.connectFailure();
                }
            }
            MemoryManager second;
            EXPECT_FALSE(CreateNode(second, PORT_STALE));
            EXPECT_EQ(second.portOwner(), static_cast<uint32_t>(getpid()));
        }
    }
    // Once the holder is gone the port is free at once.
    MemoryManager third;
    EXPECT_TRUE(CreateNode(third, PORT_STALE));
}

// A process that is no node holding the port's lock file (a read lock, as
// any reader of the file may take) is named as what it is, with the file's
// owner: a node is refused, but not told that a node runs on the port,
// since the port's record names none. Once it lets go the node starts.
TEST(MemoryManagerTest, ALockFileHeldByAProcessThatIsNoNodeIsNamedAsSuch) {
    ShmPortGuard guard(PORT_READLOCK);
    const std::string path = utils::PortLockFile(PORT_READLOCK);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Children children;
    pid_t reader = children.start([&]() {
        close(ready[0]);
        int f = open(path.c_str(), O_RDONLY);
        struct flock fl;
        std::memset(&fl, 0, sizeof(fl));
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        if (f < 0 || fcntl(f, F_SETLK, &fl) != 0 || write(ready[1], "r", 1) != 1)
            return 1;
        for (;;)
            pause();
    });
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    {
        MemoryManager node;
        EXPECT_FALSE(node.create(PORT_READLOCK, 1000, 2, 1024, 65536, 2000000, 20000000, false));
        const std::string why = node.connectFailure();
        EXPECT_EQ(why.find("another node runs"), std::string::npos) << why;
        EXPECT_NE(why.find(path + " (of user "), std::string::npos) << why;
        EXPECT_NE(why.find("held by process " + std::to_string(reader)), std::string::npos) << why;
        EXPECT_NE(why.find("does not name as its node"), std::string::npos) << why;
        EXPECT_EQ(node.portOwner(), 0u);
    }
    children.kill9(reader);
    MemoryManager node;
    EXPECT_TRUE(CreateTestNode(node, PORT_READLOCK)) << node.connectFailure();
}

TEST(MemoryManagerTest, NamesUsageAndIds) {
    ShmPortGuard guard(PORT_NAMES);
    MemoryManager idle;
    EXPECT_EQ(idle.typeToText(NOTYPE), "");
    uint64_t a = 0, b = 0, c = 0, d = 0;
    EXPECT_FALSE(idle.getMemoryUsage(a, b, c, d));
    EXPECT_EQ(idle.retrieveAllSystemIDs(), nullptr);

    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_NAMES));
    uint16_t existing16 = 0;
    ASSERT_TRUE(node.dataMapsMemory->createNewTypeLevel(5, "Five", 0, existing16));
    ASSERT_TRUE(node.dataMapsMemory->confirmTypeLevelID(5));
    ASSERT_TRUE(node.dataMapsMemory->createNewContextLevel(6, "Six", 0, existing16));
    ASSERT_TRUE(node.dataMapsMemory->confirmContextLevelID(6));
    MyrType t = NOTYPE;
    t.setLevel(0, 5);
    t.setLevel(1, 0xFFFF);
    EXPECT_EQ(node.typeToText(t), "Five.*");
    EXPECT_EQ(node.typeToText(CTRL_PING), "MyrControlMessage 10003.0");
    EXPECT_EQ(node.typeToText(NOTYPE), "NOTYPE");
    MyrContext ctx = NOCONTEXT;
    ctx.setLevel(0, 6);
    EXPECT_EQ(node.contextToText(ctx), "Six");
    EXPECT_EQ(node.contextToText(NOCONTEXT), "NOCONTEXT");
    EXPECT_EQ(node.subTypeToText(0), "-");
    EXPECT_EQ(node.subTypeToText(4321), "");

    uint64_t sysAlloc = 0, sysUsage = 0, dataAlloc = 0, dataUsage = 0;
    ASSERT_TRUE(node.getMemoryUsage(sysAlloc, sysUsage, dataAlloc, dataUsage));
    uint64_t expectAlloc = 144, expectUsage = 144;
    node.processMemory->getMemoryUsage(a, b);
    expectAlloc += a;
    expectUsage += b;
    node.componentMemory->getMemoryUsage(a, b);
    expectAlloc += a;
    expectUsage += b;
    node.dataMapsMemory->getMemoryUsage(a, b);
    expectAlloc += a;
    expectUsage += b;
    EXPECT_EQ(sysAlloc, expectAlloc);
    EXPECT_EQ(sysUsage, expectUsage);
    EXPECT_NE(dataAlloc, 0u);

    uint32_t existing = 0;
    ASSERT_TRUE(node.componentMemory->createComponent(3, COMP_MODULE, 0, 0, "Named", 0, 0, 0, 0,
                                                      existing));
    DataMessage* ids = node.retrieveAllSystemIDs();
    ASSERT_NE(ids, nullptr);
    const char* name = ids->getString(3, "component");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "Named");
    delete ids;

    EXPECT_TRUE(node.setNodeID(7));
    EXPECT_EQ(node.getNodeID(), 7);
    DataMessage msg(CTRL_TEST, 1);
    msg.setEOL(GetTimeNow() + 10000000);
    uint64_t id = 0;
    ASSERT_TRUE(node.insertMessage(&msg, id));
    DataMessage* back = node.getCopyOfMessage(id);
    ASSERT_NE(back, nullptr);
    delete back;
}

namespace {

// A node index of the test's own (the machine's stays untouched), removed
// when the test ends, also on failure.
struct PrivateIndex {
    PrivateIndex() : name("MyrantexIndexTest." + std::to_string(getpid())) {
        MyrantexIndex::SetSegmentName(name.c_str());
        map = utils::CreateSharedMemorySegment(name.c_str(), MYRANTEXINDEXSIZE, true);
        if (map) {
            std::memset(map, 0, MYRANTEXINDEXSIZE);
            MyrantexIndexStruct* head = reinterpret_cast<MyrantexIndexStruct*>(map);
            head->size = static_cast<uint32_t>(MYRANTEXINDEXSIZE);
            head->cid = MYRANTEXINDEXID;
        }
    }
    ~PrivateIndex() {
        if (map)
            utils::DestroySharedMemorySegment(map, MYRANTEXINDEXSIZE);
        MyrantexIndex::SetSegmentName(nullptr);
    }
    MyrantexIndexEntry* at(uint32_t n) {
        return reinterpret_cast<MyrantexIndexEntry*>(map + 12 + 24 * n);
    }
    void set(uint32_t n, uint16_t port, uint8_t status, uint64_t heartbeat) {
        MyrantexIndexEntry* e = at(n);
        e->port = port;
        e->status = status;
        e->heartbeat = heartbeat;
        e->instanceID = 1;
    }
    // Every entry held by a node that runs (ports 30000 + n, fresh heartbeats).
    void fillRunning() {
        for (uint32_t n = 0; n < MYRANTEXINDEXENTRIES; n++)
            set(n, static_cast<uint16_t>(30000 + n), NODE_RUNNING, GetTimeNow());
    }
    std::string name;
    char* map = nullptr;
};

const uint16_t PORT_FULLINDEX = TestPort(47020);

}  // namespace

// On a full index a new port takes over the entry of a node that stopped or
// has been silent for longer than spaces wait, never a running node's.
TEST(NodeIndex, FullIndexTakesOnlyEntriesOfNodesThatNoLongerRun) {
    ShmPortGuard guard(PORT_FULLINDEX);
    PrivateIndex index;
    ASSERT_NE(index.map, nullptr);
    struct Case {
        const char* name;
        uint8_t status;
        int64_t ageMS;  // -1: no heartbeat was ever written
        bool taken;
    };
    const Case cases[] = {
        {"stopped a second ago", NODE_STOPPED, 1000, true},
        {"running, silent for 10 s", NODE_RUNNING, 10000, true},
        {"starting, silent for 10 s", NODE_STARTING, 10000, true},
        {"claimed, never written", NODE_NONE, -1, true},
        {"running, heartbeat 1 s old", NODE_RUNNING, 1000, false},
        {"starting 100 ms ago", NODE_STARTING, 100, false},
    };
    const uint32_t k = 77;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        index.fillRunning();
        index.set(k, 30000 + k, c.status, c.ageMS < 0 ? 0 : GetTimeNow() - c.ageMS * 1000);
        MemoryManager* node = new MemoryManager();
        bool started = CreateNode(*node, PORT_FULLINDEX);
        EXPECT_EQ(started, c.taken);
        for (uint32_t n = 0; n < MYRANTEXINDEXENTRIES; n++) {
            uint16_t port = index.at(n)->port;
            EXPECT_EQ(port, n == k && c.taken ? PORT_FULLINDEX : 30000 + n) << "entry " << n;
        }
        uint8_t status = 0;
        uint64_t heartbeat = 0;
        EXPECT_EQ(MyrantexIndex::GetStatus(PORT_FULLINDEX, status, heartbeat), c.taken);
        EXPECT_EQ(status, c.taken ? NODE_RUNNING : 0);
        delete node;
        if (c.taken) {
            ASSERT_TRUE(MyrantexIndex::GetStatus(PORT_FULLINDEX, status, heartbeat));
            EXPECT_EQ(status, NODE_STOPPED);
        }
    }

    // Reusing an entry is the usual event on a machine where many ports
    // have had a node, and is said as such (an entry not taken above, so
    // that the line is no repeat of one just written).
    {
        LogCollector log;
        index.fillRunning();
        index.set(33, 30033, NODE_STOPPED, GetTimeNow() - 1000000);
        MemoryManager node;
        ASSERT_TRUE(CreateNode(node, PORT_FULLINDEX));
        EXPECT_EQ(index.at(33)->port, PORT_FULLINDEX);
        EXPECT_EQ(log.count("Port " + std::to_string(PORT_FULLINDEX) +
                            " reuses the node index entry of port 30033, whose node has ended"),
                  1);
        EXPECT_EQ(log.count("is full"), 0);
    }

    // Of two such entries the one silent for longer goes.
    index.fillRunning();
    index.set(10, 30010, NODE_STOPPED, GetTimeNow() - 2000000);
    index.set(90, 30090, NODE_STOPPED, GetTimeNow() - 20000000);
    {
        MemoryManager node;
        ASSERT_TRUE(CreateNode(node, PORT_FULLINDEX));
        EXPECT_EQ(index.at(90)->port, PORT_FULLINDEX);
        EXPECT_EQ(index.at(10)->port, 30010);
    }

    // A node that lost its entry while it was silent (taken over by another
    // port) writes no more into it: it claims another entry, or fails when
    // none can be had.
    index.fillRunning();
    index.set(5, 0, NODE_NONE, 0);
    MyrantexIndex lost;
    ASSERT_TRUE(lost.init(PORT_FULLINDEX, GetTimeNow()));
    ASSERT_EQ(reinterpret_cast<char*>(lost.entry) - reinterpret_cast<char*>(lost.index), 12 + 24 * 5);
    const uint64_t takerBeat = GetTimeNow();
    index.set(5, 30005, NODE_RUNNING, takerBeat);
    EXPECT_FALSE(lost.setStatus(NODE_STOPPED));
    index.set(6, 0, NODE_NONE, 0);
    EXPECT_TRUE(lost.setStatus(NODE_RUNNING));
    EXPECT_EQ(index.at(6)->port, PORT_FULLINDEX);
    EXPECT_EQ(index.at(6)->status, NODE_RUNNING);
    EXPECT_EQ(index.at(5)->port, 30005);
    EXPECT_EQ(index.at(5)->status, NODE_RUNNING);
    uint64_t untouched = index.at(5)->heartbeat;
    EXPECT_EQ(untouched, takerBeat);

    // An entry just claimed shows a fresh heartbeat at once, so a node of
    // another port that finds the index full does not take it as silent
    // before the claimer's first status write.
    index.fillRunning();
    index.set(40, 0, NODE_NONE, 0);
    MyrantexIndex claimer;
    ASSERT_TRUE(claimer.init(PORT_FULLINDEX, GetTimeNow()));
    ASSERT_EQ(reinterpret_cast<char*>(claimer.entry) - reinterpret_cast<char*>(claimer.index), 12 + 24 * 40);
    uint64_t claimedBeat = index.at(40)->heartbeat;
    EXPECT_NE(claimedBeat, 0u);
    EXPECT_LT(GetTimeAgeMS(claimedBeat), 5000);
    MyrantexIndex other;
    EXPECT_FALSE(other.init(static_cast<uint16_t>(PORT_FULLINDEX + 1), GetTimeNow()));
    EXPECT_EQ(index.at(40)->port, PORT_FULLINDEX);
}

// Nodes started at one moment on a machine without a node index: each
// opens or makes the index, and one that opens it after another made it,
// but before that one wrote its head, waits for the head and goes on.
// Every round has an index of its own, removed when the round ends.
namespace {

// A node index name of the test's own, used by the index while this lives:
// its object (and any others named in `also`) is removed first and when the
// test ends, also on failure.
struct OwnIndexName {
    std::string name, object;
    std::vector<std::string> also;
    explicit OwnIndexName(const std::string& base) : name(base), object("/Shmem_" + base) {
        shm_unlink(object.c_str());
        MyrantexIndex::SetSegmentName(name.c_str());
    }
    ~OwnIndexName() {
        shm_unlink(object.c_str());
        for (const std::string& o : also)
            shm_unlink(o.c_str());
        MyrantexIndex::SetSegmentName(nullptr);
    }
};

}  // namespace

TEST(NodeIndex, NodesStartedAtOnceAllTakeAnEntryOfANewIndex) {
    const int kNodes = 6;
    const int kRounds = 100;
    int failedStarts = 0;
    for (int round = 0; round < kRounds; round++) {
        OwnIndexName own("MyrantexIndexRace." + std::to_string(getpid()) + "." + std::to_string(round));
        const std::string& name = own.name;
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        Children children;
        std::vector<pid_t> pids;
        for (int k = 0; k < kNodes; k++) {
            const uint16_t port = static_cast<uint16_t>(40001 + k);
            pids.push_back(children.start([&, port]() {
                close(gate[1]);
                char c;
                if (read(gate[0], &c, 1) != 0)
                    return 3;
                MyrantexIndex index;
                if (!index.init(port, GetTimeNow()))
                    return 1;
                return index.entry && index.entry->port == port && index.setStatus(NODE_RUNNING) ? 0 : 2;
            }));
        }
        close(gate[0]);
        close(gate[1]);  // all go at once
        for (pid_t p : pids) {
            int rc = children.collect(p);
            if (rc != 0)
                failedStarts++;
            EXPECT_EQ(rc, 0) << "round " << round;
        }
        // Each took an entry of its own in one index with a valid head.
        char* map = utils::OpenSharedMemorySegment(name.c_str(), MYRANTEXINDEXSIZE);
        EXPECT_NE(map, nullptr);
        if (map) {
            const MyrantexIndexStruct* head = reinterpret_cast<const MyrantexIndexStruct*>(map);
            EXPECT_EQ(head->cid, MYRANTEXINDEXID);
            EXPECT_EQ(head->size, MYRANTEXINDEXSIZE);
            std::set<uint16_t> ports;
            for (uint32_t n = 0; n < MYRANTEXINDEXENTRIES; n++) {
                uint16_t port = reinterpret_cast<MyrantexIndexEntry*>(map + 12 + 24 * n)->port;
                if (port) {
                    EXPECT_TRUE(ports.insert(port).second) << "port " << port << " twice";
                }
            }
            EXPECT_EQ(ports.size(), static_cast<size_t>(kNodes));
            utils::DetachSharedMemorySegment(map, MYRANTEXINDEXSIZE);
        }
    }
    EXPECT_EQ(failedStarts, 0) << "of " << kNodes * kRounds << " starts";
}

// An index whose maker has not written its head yet (the object is there,
// all zero) is waited for: the head comes, and the node goes on.
TEST(NodeIndex, AnIndexWhoseHeadComesLateIsWaitedFor) {
    OwnIndexName own("MyrantexIndexLate." + std::to_string(getpid()));
    const std::string& object = own.object;
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, MYRANTEXINDEXSIZE), 0);
    char* map = static_cast<char*>(mmap(nullptr, MYRANTEXINDEXSIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    ASSERT_NE(map, MAP_FAILED);
    Children children;
    pid_t node = children.start([]() {
        MyrantexIndex index;
        return index.init(40001, GetTimeNow()) && index.entry && index.entry->port == 40001 ? 0 : 1;
    });
    usleep(300000);
    MyrantexIndexStruct* head = reinterpret_cast<MyrantexIndexStruct*>(map);
    head->size = static_cast<uint32_t>(MYRANTEXINDEXSIZE);
    __atomic_store_n(&head->cid, MYRANTEXINDEXID, __ATOMIC_RELEASE);
    EXPECT_EQ(children.collect(node), 0);
    munmap(map, MYRANTEXINDEXSIZE);
}

// An index its maker never finished (killed between making the object and
// sizing it, or between sizing it and writing its head) is finished by the
// next node once the maker has had its moment, rather than keeping every
// node of the machine from starting; what such an index holds is kept.
// Something else under the index's name is still refused.
TEST(NodeIndex, AnIndexItsMakerNeverFinishedIsFinishedByTheNextNode) {
    struct Case {
        const char* what;
        uint64_t size;      // of the object left
        uint32_t headCid;   // written at its head
        bool starts;
    };
    const Case cases[] = {
        {"made, never sized", 0, 0, true},
        {"sized, no head", MYRANTEXINDEXSIZE, 0, true},
        {"something else of the index's size", MYRANTEXINDEXSIZE, 0x5A5A5A5Au, false},
        {"something larger without a head", MYRANTEXINDEXSIZE * 2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnIndexName own("MyrantexIndexLeft." + std::to_string(getpid()));
        const std::string& object = own.object;
        int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.size)), 0);
        if (c.size) {
            // An entry another node wrote before its maker's end stays.
            char bytes[MYRANTEXINDEXSIZE * 2] = {0};
            std::memcpy(bytes + 4, &c.headCid, 4);
            const uint16_t other = 40009;
            std::memcpy(bytes + 12 + 24 * 5, &other, 2);
            ASSERT_EQ(pwrite(fd, bytes, c.size, 0), static_cast<ssize_t>(c.size));
        }
        close(fd);
        Children children;
        pid_t node = children.start([]() {
            MyrantexIndex index;
            return index.init(40001, GetTimeNow()) && index.entry && index.entry->port == 40001 ? 0 : 1;
        });
        EXPECT_EQ(children.collect(node), c.starts ? 0 : 1);
        if (!c.starts) {
            // Left as it was found.
            struct stat st;
            ASSERT_EQ(stat(("/dev/shm" + object).c_str(), &st), 0);
            EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.size);
            continue;
        }
        char* map = utils::OpenSharedMemorySegment(own.name.c_str(), MYRANTEXINDEXSIZE);
        ASSERT_NE(map, nullptr);
        const MyrantexIndexStruct* head = reinterpret_cast<const MyrantexIndexStruct*>(map);
        EXPECT_EQ(head->cid, MYRANTEXINDEXID);
        EXPECT_EQ(head->size, MYRANTEXINDEXSIZE);
        int ports = 0;
        for (uint32_t n = 0; n < MYRANTEXINDEXENTRIES; n++) {
            uint16_t port = reinterpret_cast<MyrantexIndexEntry*>(map + 12 + 24 * n)->port;
            ports += port == 40001 || (c.size && port == 40009 && n == 5) ? 1 : port ? 100 : 0;
        }
        EXPECT_EQ(ports, c.size ? 2 : 1);
        utils::DetachSharedMemorySegment(map, MYRANTEXINDEXSIZE);
    }
}

// Body of a node that is killed while it makes the node index; it only
// runs when started by the test below.
TEST(NodeIndex, MakerKilledBeforeTheName) {
    const char* name = std::getenv("ZULTA_INDEX_MAKER");
    if (!name)
        GTEST_SKIP() << "started by NodeIndex.AMakerKilledWhileMakingTheIndexLeavesNothingForLong";
    MyrantexIndex::SetSegmentName(name);
    MyrantexIndex index;
    index.init(40001, GetTimeNow());
    _exit(3);  // not reached when the crash point ends the process
}

#ifdef ZULTA_CRASH_POINTS
// A node killed while it makes the node index leaves the object it made
// under its temporary name; the next node removes it (its maker has
// ended), and one of a process that runs is left alone.
TEST(NodeIndex, AMakerKilledWhileMakingTheIndexLeavesNothingForLong) {
    OwnIndexName own("MyrantexIndexKilled." + std::to_string(getpid()));
    const std::string& name = own.name;
    const std::string& object = own.object;
    const std::string running = object + "_t" + std::to_string(getpid()) + "x77";
    own.also.push_back(running);
    int fd = shm_open(running.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ZULTA_INDEX_MAKER", name.c_str(), 1);
        setenv("ZULTA_CRASH_AT", "shared-object-ready", 1);
        execl("/proc/self/exe", "test_memorymanager", "--gtest_filter=NodeIndex.MakerKilledBeforeTheName",
              static_cast<char*>(nullptr));
        _exit(98);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    own.also.push_back(object + "_t" + std::to_string(pid) + "x0");
    const std::string leftover = "/dev/shm" + own.also.back();
    EXPECT_EQ(access(leftover.c_str(), F_OK), 0);
    EXPECT_NE(access(("/dev/shm" + object).c_str(), F_OK), 0);

    MyrantexIndex::SetSegmentName(name.c_str());
    {
        MyrantexIndex index;
        EXPECT_TRUE(index.init(40001, GetTimeNow()));
    }
    EXPECT_NE(access(leftover.c_str(), F_OK), 0);
    EXPECT_EQ(access(("/dev/shm" + running).c_str(), F_OK), 0);
}
#endif

// A region lock that cannot be taken for a reason other than a holder (a
// lock record another process wrote over) ends the wait at once with one
// log line, rather than trying again and again until the time-out.
TEST(RegionLock, ALockThatFailsOtherThanByTimeOutIsNotTriedAgain) {
    ShmPortGuard guard(PORT_BADLOCK);
    utils::Mutex lock(utils::StringFormat(PROCESSMEMORYLOCKFORMAT, static_cast<unsigned>(PORT_BADLOCK)).c_str(),
                      true);
    ASSERT_NE(lock.mutex, nullptr);
    const int kind = lock.mutex->__data.__kind;
    lock.mutex->__data.__kind = 0x7F;  // no kind of lock the C library knows
    LogCollector log;
    uint64_t start = GetTimeNow();
    bool took = shm::EnterLock(&lock, 3000, "test", nullptr);
    uint64_t tookMS = GetTimeAgeMS(start);
    lock.mutex->__data.__kind = kind;
    EXPECT_FALSE(took);
    // (Threads of earlier tests may log about their own locks meanwhile.)
    const std::string name = utils::StringFormat(PROCESSMEMORYLOCKFORMAT, static_cast<unsigned>(PORT_BADLOCK));
    EXPECT_GE(log.count(name), 1);
    EXPECT_LE(log.count(name), 2) << (log.lines.empty() ? "" : log.lines.front());
    // Before giving up it would spin for the whole 3 s.
    EXPECT_LT(tookMS, 1500u);
}

// A stop asked for by a signal (a bound of 1) still takes a lock that is
// only busy for a moment, as a message being routed then needs it, and
// gives up within a short grace on one a stopped process holds.
TEST(RegionLock, AnInterruptedWaitStillTakesABusyLockButNotAHeldOne) {
    ThreadManager::Shutdown();  // no registry threads across the fork
    ShmPortGuard guard(PORT_BADLOCK);
    std::string name = utils::StringFormat(PROCESSMEMORYLOCKFORMAT, static_cast<unsigned>(PORT_BADLOCK));
    utils::Mutex lock(name.c_str(), true);
    ASSERT_NE(lock.mutex, nullptr);
    for (bool stops : {false, true}) {
        std::atomic<uint64_t> interrupted{1};
        SCOPED_TRACE(stops ? "holder stops" : "holder busy for 150 ms");
        int fd[2];
        ASSERT_EQ(pipe(fd), 0);
        Children holder;
        pid_t pid = holder.start([&] {
            close(fd[0]);
            utils::Mutex held(name.c_str(), false);
            if (!held.mutex || !held.enter(5000, "holder"))
                return 2;
            if (write(fd[1], "1", 1) != 1)
                return 3;
            if (stops)
                raise(SIGSTOP);
            else
                utils::Sleep(150);
            held.leave();
            return 0;
        });
        close(fd[1]);
        char b = 0;
        ASSERT_EQ(read(fd[0], &b, 1), 1);
        close(fd[0]);
        uint64_t start = GetTimeNow();
        bool took = shm::EnterLock(&lock, 5000, "test", &interrupted);
        uint64_t tookMS = GetTimeAgeMS(start);
        if (took)
            lock.leave();
        EXPECT_EQ(took, !stops);
        // Given up within the grace, not the 5 s wait.
        EXPECT_LT(tookMS, 3000u);
        if (!stops) {
            EXPECT_EQ(holder.collect(pid), 0);
        }
    }
}

// A manager whose management thread is gone (ended from outside, or never
// run) does not wait for it for ever when it is deleted: each case runs in a
// child, which must end well within its time.
TEST(MemoryManagerTest, DeletionDoesNotWaitForAManagementThreadThatIsGone) {
    const uint16_t port = TestPort(47098);
    ShmPortGuard guard(port);
    struct Case {
        const char* name;
        bool node;  // a node's manager whose thread is ended from outside
    };
    const Case cases[] = {{"management thread cancelled", true}, {"flag up, no thread", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Children children;
        pid_t pid = children.start([&c, port] {
            MemoryManager* m = new MemoryManager();
            if (c.node) {
                if (!CreateTestNode(*m, port) || !m->managementThreadID)
                    return 2;
                if (!ThreadManager::TerminateThread(m->managementThreadID))
                    return 3;
            } else {
                m->isRunning = true;
            }
            delete m;
            return 0;
        });
        ASSERT_GT(pid, 0);
        int status = 0;
        if (!children.collectWithin(pid, 60000, &status))
            FAIL() << "the deletion did not return within 60 s";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

namespace {
// Holds the management thread inside a pass (where it cannot be cancelled)
// until the test lets it go.
HeldStep g_heldPass;

void HoldManagementPass(const char* step) {
    if (std::strcmp(step, "MemoryManager.passed") == 0)
        g_heldPass.holdIfArmed(120000);
}

// Deletes a manager on a thread of its own, so that a test can watch
// whether the deletion returns while something holds it up.
class DeletionOnAThread {
public:
    explicit DeletionOnAThread(MemoryManager* m)
        : thread_([m, this] {
              delete m;
              done_ = true;
          }) {}
    ~DeletionOnAThread() { join(); }
    // Whether the deletion returned within us microseconds.
    bool returnedWithin(uint64_t us) {
        const uint64_t until = GetMonotonicTime() + us;
        while (!done_ && GetMonotonicTime() < until)
            utils::Sleep(5);
        return done_;
    }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;  // after done_, which it sets
};

// Starts a child that makes a node's manager on `port` and runs `body` on
// it once its management thread runs; the child ends with 2 if either
// failed, else with what `body` returns.
pid_t StartWithANode(Children& children, uint16_t port, const std::function<int(MemoryManager*)>& body) {
    return children.start([port, &body] {
        MemoryManager* m = new MemoryManager();
        if (!CreateTestNode(*m, port) || !m->managementThreadID)
            return 2;
        return body(m);
    });
}

// Waits up to ms for a child of the test to end, and checks that it exited
// with 0; an exit with 4 is the fault it looks for, told as `fault`.
void ExpectChildExitsWell(Children& children, pid_t pid, int ms, const char* fault) {
    ASSERT_GT(pid, 0);
    int status = 0;
    if (!children.collectWithin(pid, ms, &status))
        FAIL() << "the child did not end within " << ms / 1000 << " s";
    ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 4) << fault;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
}  // namespace

// A shutdown of the thread registry that gave up on a management thread
// still inside a pass leaves it running (its slot released): deleting the
// manager waits for that pass to end rather than free what it works on.
TEST(MemoryManagerTest, DeletionWaitsForAManagementThreadTheRegistryLeftRunning) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "needs the step points of a test build";
#endif
    const uint16_t port = TestPort(47099);
    ShmPortGuard guard(port);
    Children children;
    pid_t pid = StartWithANode(children, port, [](MemoryManager* m) {
        utils::SetStepHook(HoldManagementPass);
        g_heldPass.armed = true;
        const uint64_t heldBy = GetMonotonicTime() + 30000000u;
        while (!g_heldPass.inside && GetMonotonicTime() < heldBy)
            utils::Sleep(1);
        if (!g_heldPass.inside)
            return 3;
        // Gives up on the held thread after its join time and leaves it
        // running; its slot is released.
        ThreadManager::Shutdown();
        DeletionOnAThread deleter(m);
        // The pass is still under way: the deletion must not have returned.
        const bool early = deleter.returnedWithin(2000000u);
        g_heldPass.letGo = true;
        deleter.join();
        utils::SetStepHook(nullptr);
        return early ? 4 : 0;
    });
    ExpectChildExitsWell(children, pid, 90000, "the deletion returned while the management thread was in its pass");
}

namespace {
void* WaitForRelease(void* gate) {
    static_cast<utils::Semaphore*>(gate)->wait(120000);
    return nullptr;
}
}  // namespace

// The registry was shut down (ending the management thread) and made again,
// and a thread of somebody else got the management thread's slot number:
// deleting the manager does not join that thread.
TEST(MemoryManagerTest, DeletionJoinsOnlyItsOwnManagementThread) {
    const uint16_t port = TestPort(47092);
    ShmPortGuard guard(port);
    Children children;
    pid_t pid = StartWithANode(children, port, [](MemoryManager* m) {
        const uint32_t managementID = m->managementThreadID;
        ThreadManager::Shutdown();
        utils::Semaphore gate(0);
        uint32_t other = 0;
        if (!ThreadManager::CreateThread(WaitForRelease, &gate, other, 0) || other != managementID)
            return 3;
        DeletionOnAThread deleter(m);
        // The other thread waits until it is released: a deletion that
        // joined it would not return meanwhile.
        const bool returned = deleter.returnedWithin(60000000u);
        gate.signal();
        deleter.join();
        ThreadManager::JoinThread(other);
        return returned ? 0 : 4;
    });
    ExpectChildExitsWell(children, pid, 120000, "the deletion joined a thread that was not its own");
}
