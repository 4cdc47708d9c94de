// Space: connecting to a node (played here with the node-side functions),
// process registration and its commands to the node, the main loop and its
// shutdown command, crank dispatch of triggers and direct messages, posting,
// signals and requests across processes, and the time queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zulta/ComponentMemory.h>
#include <zulta/DataMapsMemory.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrInternal.h>
#include <zulta/MyrSpace.h>
#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/ProcessMemory.h>
#include <zulta/Subscriptions.h>
#include <zulta/TemporalMemory.h>
#include <zulta/ThreadManager.h>
#include "log_collector.h"
#include "node_record.h"
#include "proc_stats.h"
#include "shm_port_guard.h"
#include "signal_masks.h"
#include "wait_helpers.h"

using namespace tevaku;

namespace {

const uint16_t PORT_LIFE = TestPort(47021);
const uint16_t PORT_DISPATCH = TestPort(47022);
const uint16_t PORT_SIGNALS = TestPort(47023);
const uint16_t PORT_REQUESTS = TestPort(47024);
const uint16_t PORT_CONNECT = TestPort(47025);
const uint16_t PORT_LAUNCHED = TestPort(47096);
const uint16_t PORT_FORK = TestPort(47026);
const uint16_t PORT_LEFTQUERY = TestPort(47027);
const uint16_t PORT_SELFRESET = TestPort(47028);
const uint16_t PORT_LEFTSUB = TestPort(47099);
const uint16_t PORT_HOSTDRAIN = TestPort(47433);
const uint16_t PORT_FORKDROPS = TestPort(47091);
const uint16_t PORT_STANDIN = TestPort(47441);
const uint16_t PORT_CRANKCHILD = TestPort(47439);
const uint16_t PORT_HELDEND = TestPort(47444);
const uint16_t PORT_DROPLINES = TestPort(47446);
const uint16_t PORT_LIBRARIES = TestPort(47447);
const uint16_t PORT_REPOOL = TestPort(47448);
const uint16_t PORT_SIGNALWAY = TestPort(47449);
const uint16_t PORT_EXITREPORT = TestPort(47450);
const uint16_t PORT_KEPTGOES = TestPort(47482);
const uint16_t PORT_KEPTEXIT = TestPort(47483);

// Rewrites the heartbeat of a port's node index entry.
bool PokeHeartbeat(uint16_t port, uint64_t heartbeat) {
    char* map = utils::OpenSharedMemorySegment("MyrantexIndex", MYRANTEXINDEXSIZE);
    if (!map)
        return false;
    bool found = false;
    for (uint32_t n = 0; n < MYRANTEXINDEXENTRIES && !found; n++) {
        MyrantexIndexEntry* e = reinterpret_cast<MyrantexIndexEntry*>(map + 12 + 24 * n);
        if (e->port == port) {
            e->heartbeat = heartbeat;
            found = true;
        }
    }
    utils::DetachSharedMemorySegment(map, MYRANTEXINDEXSIZE);
    return found;
}

// Waits in a forked child until the node of the port shows a fresh heartbeat.
bool WaitForNode(uint16_t port) {
    for (int i = 0; i < 800; i++) {
        uint8_t status = 0;
        uint64_t heartbeat = 0;
        if (MyrantexIndex::GetStatus(port, status, heartbeat) && status == NODE_RUNNING &&
            heartbeat && GetTimeAge(heartbeat) < 400000) {
            utils::Sleep(100);
            return true;
        }
        utils::Sleep(10);
    }
    return false;
}

template <typename F>
bool WaitUntil(F cond, uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 10) {
        if (cond())
            return true;
        utils::Sleep(10);
    }
    return cond();
}

bool AddComponent(MemoryManager& node, uint32_t id, const char* name, uint16_t nodeID,
                  uint16_t procID) {
    uint32_t existing = 0;
    return node.componentMemory->createComponent(id, COMP_MODULE, 0, 0, name, 0, nodeID, procID,
                                                 0, existing) &&
           node.componentMemory->confirmComponentID(id);
}

bool AddCrank(MemoryManager& node, uint16_t id, uint32_t compID, const char* name,
              const char* function = "", const char* library = "",
              const char* language = "") {
    uint16_t existing = 0;
    return node.dataMapsMemory->createNewCrank(id, compID, name, function, library, language, "",
                                               0, existing) &&
           node.dataMapsMemory->confirmCrankID(id);
}

MyrType T(uint16_t a, uint16_t b) {
    MyrType t = NOTYPE;
    t.setLevel(0, a);
    t.setLevel(1, b);
    return t;
}

// A CTRL_TRIGGER for component `to` running crank `crankID`, with the input
// attached unless it is null.
DataMessage* MakeTrigger(uint32_t to, uint16_t crankID, DataMessage* input) {
    uint64_t size = TriggerSpec::CalcSize(0, 0, 0, 0, 0);
    std::vector<char> block(size, 0);
    TriggerSpec* subRec = reinterpret_cast<TriggerSpec*>(block.data());
    subRec->reset(static_cast<uint32_t>(size));
    subRec->crankID = crankID;
    subRec->componentID = to;
    std::strcpy(subRec->name, "trig");
    DataMessage* msg = new DataMessage(CTRL_TRIGGER, 0);
    msg->setTo(to);
    msg->setData(CTRLKEY_TRIGGERSPEC, block.data(), static_cast<uint32_t>(size));
    if (input)
        msg->setAttachedMessage(CTRLKEY_MESSAGE, input);
    return msg;
}

// Messages of the node's command queue, oldest first, until it is empty.
std::vector<std::unique_ptr<DataMessage>> DrainNodeCommands(MemoryManager& node, uint32_t waitMS) {
    std::vector<std::unique_ptr<DataMessage>> out;
    while (DataMessage* m = node.processMemory->waitForCmdQ(0, waitMS))
        out.emplace_back(m);
    return out;
}

}  // namespace

TEST(MyrSpaceTest, NamesAndConnectRefusals) {
    ShmPortGuard guard(PORT_LIFE);
    MyrSpace quoted("\"Quoted Space\"", true, 0, true);
    EXPECT_EQ(quoted.name, "Quoted Space");
    MyrSpace unnamed(nullptr, true, 0, true);
    ASSERT_EQ(unnamed.name.rfind("Unnamed_Space_", 0), 0u);
    std::string digits = unnamed.name.substr(14);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(quoted.internalCranks.size(), 15u);
    EXPECT_EQ(quoted.loadCrankFromLibrary("Ping", ""), quoted.internalCranks["Ping"]);
    EXPECT_EQ(quoted.loadCrankFromLibrary("NoSuchCrank", ""), nullptr);
    EXPECT_EQ(quoted.loadCrankFromLibrary("Ping", "NoSuchLibraryHere"), nullptr);

    // No node on the port.
    EXPECT_FALSE(quoted.connect(PORT_LIFE));
    EXPECT_EQ(quoted.manager, nullptr);
    EXPECT_FALSE(quoted.isConnected());
    LogEntry* entry = static_cast<LogEntry*>(std::malloc(40));
    entry->size = 40;
    EXPECT_FALSE(quoted.logEntry(entry));  // freed without a node
    EXPECT_FALSE(quoted.logEntry(nullptr));

    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_LIFE));
    uint16_t gammaSlot = 0, deltaSlot = 0;
    ASSERT_TRUE(node.processMemory->createNewProcess("gamma", gammaSlot));
    ASSERT_TRUE(node.processMemory->createNewProcess("delta", deltaSlot));
    uint64_t lastseen = 0;
    uint8_t deltaStatus = node.processMemory->getProcessStatus(deltaSlot, lastseen);
    uint8_t nodeStatus = node.processMemory->getProcessStatus(0, lastseen);

    // A space that is not ad hoc needs its slot, with a matching id; one
    // that failed so leaves the node and other slots alone when it resets.
    MyrSpace stranger("nobody", false, 0, true);
    EXPECT_FALSE(stranger.connect(PORT_LIFE));
    MyrSpace wrongID("gamma", false, deltaSlot, true);
    EXPECT_FALSE(wrongID.connect(PORT_LIFE));
    stranger.reset();
    wrongID.reset();
    EXPECT_EQ(node.processMemory->getProcessStatus(deltaSlot, lastseen), deltaStatus);
    EXPECT_EQ(node.processMemory->getProcessStatus(0, lastseen), nodeStatus);
    EXPECT_EQ(node.processMemory->getCmdQCount(0), 0u);
    MyrSpace gamma("gamma", false, 0, true);
    ASSERT_TRUE(gamma.connect(PORT_LIFE));
    EXPECT_EQ(gamma.getID(), gammaSlot);
    EXPECT_TRUE(gamma.isConnected());
    gamma.reset();
    EXPECT_EQ(gamma.manager, nullptr);

    // A connected space that sees a stale heartbeat resets itself.
    MyrSpace watcher("watcher", true, 0, true);
    ASSERT_TRUE(watcher.connect(PORT_LIFE));
    node.shouldContinue = false;  // the node stops renewing its heartbeat
    ASSERT_TRUE(WaitUntil([&] { return !node.isRunning; }, 2000));
    // The node's process runs (it is this one): only where its record names
    // no process does its heartbeat decide.
    ASSERT_TRUE(ForgetNodeProcess(PORT_LIFE));
    ASSERT_TRUE(PokeHeartbeat(PORT_LIFE, GetTimeNow() - 6000000));
    EXPECT_TRUE(watcher.isConnected(10000));
    EXPECT_FALSE(watcher.isConnected());
    EXPECT_EQ(watcher.manager, nullptr);
    // ... and a new space refuses to connect to it.
    MyrSpace late("late", true, 0, true);
    EXPECT_FALSE(late.connect(PORT_LIFE));
}

// A launcher (here the node's own process) makes the slot of a space that
// is not ad hoc; the space, started in another process, connects at its
// first try while the launcher runs and takes that slot. From then on the
// space owns the slot: the launcher's process cannot take it by name.
TEST(MyrSpaceTest, SpaceTakesTheSlotItsLauncherMadeWhileTheLauncherRuns) {
    ThreadManager::Shutdown();  // no registry threads across the fork
    ShmPortGuard guard(PORT_LAUNCHED);
    int made[2], done[2];
    ASSERT_EQ(pipe(made), 0);
    ASSERT_EQ(pipe(done), 0);
    Children children;
    pid_t child = children.start([&] {
        close(made[1]);
        close(done[0]);
        uint16_t slot = 0;
        if (read(made[0], &slot, sizeof(slot)) != sizeof(slot))
            return 10;
        MyrSpace launched("Launched", false, 0, true);
        int rc = !launched.connect(PORT_LAUNCHED) ? 11 : launched.getID() != slot ? 12 : 0;
        // Connected until the launcher has tried the name.
        char b = static_cast<char>(rc);
        if (write(done[1], &b, 1) != 1 || read(made[0], &b, 1) != 1)
            return 13;
        launched.reset();
        return rc;
    });
    close(made[0]);
    close(done[1]);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_LAUNCHED));
    uint16_t slot = 0;
    ASSERT_TRUE(node.processMemory->createNewProcess("Launched", slot));
    ASSERT_EQ(write(made[1], &slot, sizeof(slot)), static_cast<ssize_t>(sizeof(slot)));
    char rc = -1;
    ASSERT_EQ(read(done[0], &rc, 1), 1);
    EXPECT_EQ(rc, 0);
    uint16_t again = 0;
    uint64_t claim = 0;
    EXPECT_EQ(node.processMemory->claimProcess("Launched", false, static_cast<uint32_t>(getpid()), again,
                                               claim),
              CLAIM_HELD);
    EXPECT_EQ(node.processMemory->getProcessOSID(slot), static_cast<uint32_t>(child));
    ASSERT_EQ(write(made[1], "x", 1), 1);
    EXPECT_EQ(children.collect(child), 0);
    close(made[1]);
    close(done[0]);
}

// A host that calls connect until its node is up learns why each try fails,
// but once per cause, not once per try; so do posts and a start without a
// connection.
TEST(MyrSpaceTest, ConnectFailuresSayWhyOncePerCause) {
    ShmPortGuard guard(PORT_CONNECT);
    LogCollector log;
    const std::string port = std::to_string(PORT_CONNECT);
    auto tries = [](MyrSpace& space, int n) {
        int refused = 0;
        for (int i = 0; i < n; i++)
            refused += !space.connect(PORT_CONNECT);
        return refused;
    };

    // The test program that held the port before may have left a node
    // killed less than 5 s ago: its index entry still looks alive, so a
    // connect would get past the index and fail on the records the guard
    // removed. It has aged within a few seconds.
    ASSERT_TRUE(WaitUntil(
        [] {
            uint8_t status = 0;
            uint64_t heartbeat = 0;
            return !MyrantexIndex::GetStatus(PORT_CONNECT, status, heartbeat) ||
                   (status != NODE_RUNNING && status != NODE_STARTING) || !heartbeat ||
                   GetTimeAge(heartbeat) > 5000000;
        },
        15000))
        << "a node still renews the index entry of port " << port;

    MyrSpace hopeful("hopeful", true, 0, true);
    EXPECT_EQ(tries(hopeful, 40), 40);
    // No node runs on the port; the index may still hold the entry of an
    // earlier one, stopped or silent, which is the cause then.
    EXPECT_EQ(log.count("MyrSpace 'hopeful' cannot connect to port " + port + ": "), 1);
    EXPECT_EQ(log.count(": no node runs on port " + port) + log.count(": the node of port " + port + " has stopped") +
                  log.count(": the node of port " + port + " does not respond") +
                  log.count(": the node of port " + port + " has ended"),
              1);
    DataMessage msg(T(130, 1), 0);
    for (int i = 0; i < 20; i++)
        EXPECT_FALSE(hopeful.postMessage(&msg));
    EXPECT_EQ(log.count("MyrSpace 'hopeful' is not connected to a node"), 1);
    {
        MyrSpace early("early", true, 0, true);
        EXPECT_TRUE(early.start(1));
        EXPECT_EQ(log.count("MyrSpace 'early' is not connected: its pool threads wait"), 1);
    }

    // A node that stopped renewing its heartbeat.
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_CONNECT));
    node.shouldContinue = false;
    ASSERT_TRUE(WaitUntil([&] { return !node.isRunning; }, 30000));
    ASSERT_TRUE(ForgetNodeProcess(PORT_CONNECT));
    ASSERT_TRUE(PokeHeartbeat(PORT_CONNECT, GetTimeNow() - 6000000));
    EXPECT_EQ(tries(hopeful, 40), 40);
    EXPECT_EQ(log.count("cannot connect to port " + port + ": the node of port " + port + " does not respond"), 1);

    // Its heartbeat fresh again: the space connects and says so once.
    ASSERT_TRUE(PokeHeartbeat(PORT_CONNECT, GetTimeNow()));
    ASSERT_TRUE(hopeful.connect(PORT_CONNECT));
    EXPECT_EQ(log.count("MyrSpace 'hopeful' connected to port " + port), 1);
    hopeful.reset();
    LogSystem::SetLogReceiver(&log);  // a space that is not master leaves the log on reset

    // A space that must find its slot by name, and a full process table.
    MyrSpace named("unknown", false, 0, true);
    ASSERT_TRUE(PokeHeartbeat(PORT_CONNECT, GetTimeNow()));
    EXPECT_EQ(tries(named, 20), 20);
    EXPECT_EQ(log.count("Could not find process 'unknown'"), 1);
    EXPECT_EQ(log.count("cannot connect to port " + port + ": the node has no process slot named 'unknown'"), 1);
    for (int i = 0;; i++) {
        uint16_t id = 0;
        if (!node.processMemory->createNewProcess(("filler" + std::to_string(i)).c_str(), id))
            break;
        ASSERT_LT(i, MAXPROCESSES);
    }
    MyrSpace late("late", true, 0, true);
    ASSERT_TRUE(PokeHeartbeat(PORT_CONNECT, GetTimeNow()));
    EXPECT_EQ(tries(late, 20), 20);
    EXPECT_EQ(log.count("MyrSpace couldn't connect to local Node " + port), 1);
    EXPECT_EQ(log.count("MyrSpace 'late' cannot connect to port " + port + ": no process slot could be claimed"), 1);
}

static size_t ThreadCount() { return ThreadCount(getpid()); }

// A started space owns pool threads whether or not it ever reached a node:
// deleting it ends them before its memory goes, and the process lives on.
TEST(MyrSpaceTest, StartedSpaceDeletedInAnyStateEndsItsThreadsFirst) {
    const uint16_t port = TestPort(47200);
    ShmPortGuard guard(port);
    struct Case {
        const char* what;
        bool tryConnect;
    } cases[] = {{"never connected", false}, {"after a failed connect", true}};
    // The thread manager's own thread lives as long as the process.
    ASSERT_TRUE(ThreadManager::CreateThreadManager());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = ThreadCount();
        MyrSpace* space = new MyrSpace("unconnected", true, 0, true);
        if (c.tryConnect) {
            EXPECT_FALSE(space->connect(port));  // no node on the port
        }
        ASSERT_TRUE(space->start(5));
        ASSERT_TRUE(WaitUntil([&] { return ThreadCount() > before; }, 5000));
        delete space;
        // Pool threads that outlived the object would read freed memory here
        // (the sanitizer build reports it); they are gone instead.
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; }, 5000));
    }
}

TEST(MyrSpaceTest, SpaceDeletedAtOnceWaitsForItsContinuousComponentThreads) {
    ASSERT_TRUE(ThreadManager::CreateThreadManager());
    // A component the space finds (5, once started) and one it looks for
    // until it gives up (0).
    for (uint32_t comp : {5u, 0u}) {
        SCOPED_TRACE(comp);
        size_t before = ThreadCount();
        MyrSpace* space = new MyrSpace("continuous", true, 0, true);
        ASSERT_TRUE(space->startContinuousComponent(comp));
        // Deleted before its thread has looked it up: the thread would read
        // freed memory (the sanitizer build reports it).
        delete space;
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; }, 5000));
    }
}

namespace {
// In a child with a thread registry of its own: makes a space named `name`,
// sets it going with `start`, ends the registry (which cancels the space's
// threads) and deletes the space. Checks that the child ends within a
// minute with 0 (10: no registry, 11: `start` failed, 12: the registry's
// end failed).
void ExpectDeletionAfterTheRegistryEndedEnds(const char* name, const std::function<bool(MyrSpace*)>& start) {
    ThreadManager::Shutdown();  // no registry threads across the fork
    Children children;
    const pid_t child = children.start([&] {
        if (!ThreadManager::CreateThreadManager())
            return 10;
        MyrSpace* space = new MyrSpace(name, true, 0, true);
        if (!start(space))
            return 11;
        if (!ThreadManager::Shutdown())
            return 12;
        delete space;
        return 0;
    });
    ASSERT_GT(child, 0) << name;
    int status = 0;
    ASSERT_TRUE(children.collectWithin(child, 60000, &status))
        << "the deletion of space " << name << " did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "the child of space " << name << " ended by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child of space " << name;
}
}  // namespace

// The thread registry's shutdown (a program's teardown, a local node's end)
// cancels a continuous-component thread still looking its component up: the
// space deleted after that is not held up by the thread it lost.
TEST(MyrSpaceTest, SpaceDeletedAfterItsContinuousThreadWasCancelledEnds) {
    // Component 0: the thread looks for it for half a second, asleep
    // between its looks, where the shutdown cancels it.
    ExpectDeletionAfterTheRegistryEndedEnds("continuous",
                                            [](MyrSpace* space) { return space->startContinuousComponent(0); });
}

TEST(MyrSpaceTest, RegistrationCommandsStatusAndShutdown) {
    ShmPortGuard guard(PORT_LIFE);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_LIFE));
    ProcessMemory* pm = node.processMemory;

    MyrSpace alpha("alpha", true, 0, true);
    ASSERT_TRUE(alpha.connect(PORT_LIFE, false, "prog arg=1"));
    uint16_t id = alpha.getID();
    ASSERT_NE(id, 0);
    auto cmds = DrainNodeCommands(node, 200);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0]->getType(), CTRL_PROCESS_INITIALISE);
    EXPECT_EQ(cmds[1]->getType(), CTRL_PROCESS_GREETING);
    EXPECT_EQ(cmds[0]->getFrom(), id);
    EXPECT_EQ(cmds[1]->getFrom(), id);
    char cmdline[64] = {0};
    ASSERT_TRUE(pm->getProcessCommandLine(id, cmdline, sizeof(cmdline)));
    EXPECT_STREQ(cmdline, "prog arg=1");

    // The main loop runs and keeps the slot fresh.
    uint64_t lastseen = 0;
    ASSERT_TRUE(WaitUntil([&] { return pm->getProcessStatus(id, lastseen) == PROCESS_RUNNING; }, 1000));
    uint64_t mark = GetTimeNow();
    EXPECT_TRUE(WaitUntil([&] {
        pm->getProcessStatus(id, lastseen);
        return lastseen > mark;
    }, 5000));

    // A second ad hoc space takes another slot; the first name keeps its own.
    MyrSpace beta("beta", true, 0, true);
    ASSERT_TRUE(beta.connect(PORT_LIFE));
    EXPECT_NE(beta.getID(), id);
    // Connecting a running space again ends its threads before the old
    // attachment goes.
    ASSERT_TRUE(beta.start(1));
    uint16_t betaID = beta.getID();
    ASSERT_TRUE(beta.connect(PORT_LIFE));
    EXPECT_EQ(beta.getID(), betaID);
    EXPECT_FALSE(beta.hasShutdown());
    EXPECT_TRUE(WaitUntil([&] { return pm->getProcessStatus(betaID, lastseen) == PROCESS_RUNNING; }, 1000));
    DrainNodeCommands(node, 100);

    // Log entries travel to the node whole.
    const char text[] = "hello node";
    uint32_t size = 24 + sizeof(text);
    LogEntry* entry = static_cast<LogEntry*>(std::malloc(size));
    std::memset(entry, 0, size);
    entry->size = size;
    entry->cid = LOGENTRYID;
    entry->level = 1;
    entry->setText(text, sizeof(text) - 1);
    ASSERT_TRUE(alpha.logEntry(entry));
    std::unique_ptr<DataMessage> logMsg(pm->waitForCmdQ(0, 500));
    ASSERT_TRUE(logMsg);
    EXPECT_EQ(logMsg->getType(), CTRL_LOGPRINT);
    uint32_t dataSize = 0;
    const char* data = logMsg->getData(CTRLKEY_LOGENTRY, dataSize);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(dataSize, size);
    EXPECT_STREQ(data + 24, "hello node");
    // As the log receiver the space forwards the process's own log lines.
    LogSystem::SetLogReceiver(&alpha);
    LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0, "line %d for the node", 7);
    LogSystem::SetLogReceiver(nullptr);
    bool forwarded = false;
    for (auto& m : DrainNodeCommands(node, 200)) {
        data = m->getData(CTRLKEY_LOGENTRY, dataSize);
        if (m->getType() == CTRL_LOGPRINT && data && dataSize > 24 &&
            std::string(data + 24) == "line 7 for the node")
            forwarded = true;
    }
    EXPECT_TRUE(forwarded);

    // Another command is consumed unread; the shutdown command ends the space.
    DataMessage other(CTRL_TEST, 0);
    ASSERT_TRUE(pm->addToCmdQ(id, &other));
    EXPECT_TRUE(WaitUntil([&] { return pm->getCmdQCount(id) == 0; }, 1000));
    utils::Sleep(150);
    EXPECT_FALSE(alpha.hasShutdown());
    EXPECT_EQ(pm->getCmdQCount(0), 0u);

    DataMessage stop(CTRL_SYSTEM_SHUTDOWN, 0);
    uint64_t sent = GetTimeNow();
    ASSERT_TRUE(pm->addToCmdQ(id, &stop));
    ASSERT_TRUE(WaitUntil([&] { return alpha.hasShutdown(); }, 10000));
    EXPECT_LT(GetTimeAge(sent), 5000000);  // promptly, with room for a busy machine
    std::unique_ptr<DataMessage> bye(pm->waitForCmdQ(0, 500));
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->getType(), CTRL_PROCESS_SHUTDOWN);
    EXPECT_EQ(bye->getFrom(), id);
    EXPECT_TRUE(WaitUntil([&] { return pm->getProcessStatus(id, lastseen) == PROCESS_STOPPED; }, 1000));
    EXPECT_TRUE(alpha.shutdown());  // at once, nothing sent
    EXPECT_EQ(pm->getCmdQCount(0), 0u);

    // After a reset the same name gets its slot back and runs again.
    alpha.reset();
    ASSERT_TRUE(alpha.connect(PORT_LIFE));
    EXPECT_EQ(alpha.getID(), id);
    EXPECT_FALSE(alpha.hasShutdown());
    EXPECT_TRUE(WaitUntil([&] { return pm->getProcessStatus(id, lastseen) == PROCESS_RUNNING; }, 1000));
    alpha.reset();
    beta.reset();
}

namespace {

std::atomic<int> gEchoCalls{0};
std::atomic<int> gDirectCalls{0};

// Reposts its input with a time to live as a stored message.
int8_t EchoCrank(MyrAPI* api) {
    DataMessage* in = api->waitForNewMessage(100);
    if (!in)
        return -1;
    gEchoCalls++;
    DataMessage out(T(7, 1), api->currentCompID);
    out.setString("echo", in->getString("word") ? in->getString("word") : "");
    out.setTTL(5000000);
    api->space->postMessage(&out);
    return -1;
}

int8_t DirectCrank(MyrAPI* api) {
    DataMessage* in = api->waitForNewMessage(100);
    if (in && in->getString("direct"))
        gDirectCalls++;
    return -1;
}

std::atomic<int> gSlowCalls{0};
std::atomic<int> gSlowRunning{0};
std::atomic<int> gSlowMaxRunning{0};
std::atomic<int> gInternalCalls{0};

// Takes one input per call, slowly, and asks to be called again.
int8_t SlowCrank(MyrAPI* api) {
    int running = ++gSlowRunning;
    int seen = gSlowMaxRunning.load();
    while (running > seen && !gSlowMaxRunning.compare_exchange_weak(seen, running)) {
    }
    DataMessage* in = api->waitForNewMessage(100);
    if (in)
        gSlowCalls++;
    utils::Sleep(60);
    gSlowRunning--;
    return 0;
}

int8_t CountingInternalCrank(MyrAPI* api) {
    if (api->waitForNewMessage(100))
        gInternalCalls++;
    return -1;
}

int8_t ThrowingCrank(MyrAPI* api) {
    api->waitForNewMessage(100);
    throw std::runtime_error("crank failure");
}

}  // namespace

// A crank that cannot be registered says why in the log.
TEST(MyrSpaceTest, RefusedCrankRegistrationSaysWhy) {
    ShmPortGuard guard(PORT_DISPATCH);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_DISPATCH));
    ASSERT_TRUE(AddComponent(node, 21, "Echo", 0, 1));
    ASSERT_TRUE(AddCrank(node, 31, 21, "EchoCrank"));
    MyrSpace unconnected("early", true, 0, true), space("registrar", true, 0, true);
    ASSERT_TRUE(space.connect(PORT_DISPATCH));
    struct Case {
        MyrSpace* space;
        const char* name;
        CrankFunction function;
        const char* why;
    };
    const Case cases[] = {
        {&unconnected, "EchoCrank", EchoCrank, "Crank EchoCrank not registered: the space is not connected"},
        {&space, "UnknownCrank", EchoCrank,
         "Crank UnknownCrank not registered: the node's crank map does not know it"},
        {&space, "EchoCrank", nullptr, "Crank EchoCrank not registered: no crank name or function"},
        {&space, nullptr, EchoCrank, "Crank (none) not registered: no crank name or function"},
    };
    for (const Case& c : cases) {
        LogCollector log;
        EXPECT_FALSE(c.space->registerCrankCallback(c.name, c.function)) << c.why;
        EXPECT_EQ(log.count(c.why), 1) << c.why;
    }
    LogCollector log;
    EXPECT_TRUE(space.registerCrankCallback("EchoCrank", EchoCrank));
    EXPECT_EQ(log.count("not registered"), 0);

    // An API a host cannot have says why too.
    struct ApiCase {
        MyrSpace* space;
        const char* name;
        const char* why;
    };
    const ApiCase apis[] = {
        {&unconnected, "EchoCrank", "No API for crank EchoCrank: the space is not connected"},
        {&space, "UnknownCrank", "No API for crank UnknownCrank: the node's crank map does not know it"},
        {&space, nullptr, "No API for crank (none): no crank name"},
    };
    for (const ApiCase& c : apis) {
        LogCollector none;
        EXPECT_EQ(c.space->getCrankAPI(c.name), nullptr) << c.why;
        EXPECT_EQ(none.count(c.why), 1) << c.why;
    }
}

TEST(MyrSpaceTest, TriggersAndDirectMessagesRunCranksAndPostsReachTheNode) {
    ShmPortGuard guard(PORT_DISPATCH);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_DISPATCH));
    MyrSpace space("dispatch", true, 0, true);
    ASSERT_TRUE(space.connect(PORT_DISPATCH));
    uint16_t proc = space.getID();
    ASSERT_TRUE(AddComponent(node, 21, "Echo", 0, proc));
    ASSERT_TRUE(AddComponent(node, 22, "Foo", 0, proc));
    ASSERT_TRUE(AddComponent(node, 23, "Thrower", 0, proc));
    ASSERT_TRUE(AddCrank(node, 31, 21, "EchoCrank"));
    ASSERT_TRUE(AddCrank(node, 32, 22, "FooComponentCrank"));
    ASSERT_TRUE(AddCrank(node, 33, 23, "ThrowCrank"));
    EXPECT_FALSE(space.registerCrankCallback("UnknownCrank", EchoCrank));
    ASSERT_TRUE(space.registerCrankCallback("EchoCrank", EchoCrank));
    ASSERT_TRUE(space.registerCrankCallback("FooComponentCrank", DirectCrank));
    ASSERT_TRUE(space.registerCrankCallback("ThrowCrank", ThrowingCrank));
    ASSERT_TRUE(AddComponent(node, 24, "Slow", 0, proc));
    ASSERT_TRUE(AddComponent(node, 25, "Inner", 0, proc));
    ASSERT_TRUE(AddComponent(node, 26, "Scripted", 0, proc));
    ASSERT_TRUE(AddCrank(node, 34, 24, "SlowCrank"));
    ASSERT_TRUE(AddCrank(node, 35, 25, "InnerCrank", "CountingInternal", ""));
    ASSERT_TRUE(AddCrank(node, 36, 26, "ScriptCrank", "", "", "nosuchlanguage"));
    ASSERT_TRUE(space.registerCrankCallback("SlowCrank", SlowCrank));
    EXPECT_FALSE(space.registerInternalCrank("", CountingInternalCrank));
    ASSERT_TRUE(space.registerInternalCrank("CountingInternal", CountingInternalCrank));
    ASSERT_TRUE(space.start(2));
    DrainNodeCommands(node, 50);
    ProcessMemory* pm = node.processMemory;

    // Inputs that cannot run are dropped: no receiver, no record, crank id
    // 0, a trigger without its input, an unknown component.
    DataMessage word(T(5, 5), 0);
    word.setString("word", "first");
    std::vector<DataMessage*> bad;
    bad.push_back(MakeTrigger(0, 31, &word));
    DataMessage* noRecord = new DataMessage(CTRL_TRIGGER, 0);
    noRecord->setTo(21);
    noRecord->setAttachedMessage(CTRLKEY_MESSAGE, &word);
    bad.push_back(noRecord);
    bad.push_back(MakeTrigger(21, 0, &word));
    bad.push_back(MakeTrigger(21, 31, nullptr));
    DataMessage* unknown = new DataMessage(T(5, 5), 0);
    unknown->setTo(99);
    bad.push_back(unknown);
    DataMessage* thrown = MakeTrigger(23, 33, &word);  // caught, the pool goes on
    bad.push_back(thrown);
    bad.push_back(MakeTrigger(26, 36, &word));  // its link library is missing
    for (DataMessage* m : bad) {
        ASSERT_TRUE(pm->addToMsgQ(proc, m));
        delete m;
    }
    word.setString("word", "second");
    std::unique_ptr<DataMessage> good(MakeTrigger(21, 31, &word));
    ASSERT_TRUE(pm->addToMsgQ(proc, good.get()));

    std::unique_ptr<DataMessage> posted(pm->waitForMsgQ(0, 3000));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->getType(), T(7, 1));
    EXPECT_STREQ(posted->getString("echo"), "second");
    EXPECT_EQ(posted->getFrom(), 21u);
    ASSERT_NE(posted->getMemID(), 0u);
    std::unique_ptr<DataMessage> stored(node.temporalMemory->getCopyOfMessage(posted->getMemID()));
    ASSERT_TRUE(stored);
    EXPECT_STREQ(stored->getString("echo"), "second");
    EXPECT_EQ(gEchoCalls.load(), 1);

    // A direct message runs the crank named after its component.
    DataMessage direct(T(6, 6), 0);
    direct.setTo(22);
    direct.setString("direct", "yes");
    ASSERT_TRUE(pm->addToMsgQ(proc, &direct));
    EXPECT_TRUE(WaitUntil([] { return gDirectCalls.load() == 1; }, 2000));

    // Inputs that arrive together for one crank run on one thread, one
    // after the other, while the crank asks to go on.
    for (int i = 0; i < 3; i++) {
        std::unique_ptr<DataMessage> t(MakeTrigger(24, 34, &word));
        ASSERT_TRUE(pm->addToMsgQ(proc, t.get()));
    }
    EXPECT_TRUE(WaitUntil([] { return gSlowCalls.load() == 3; }, 3000));
    EXPECT_EQ(gSlowMaxRunning.load(), 1);

    // A crank map entry naming a function without a library runs the
    // built-in crank of that name.
    std::unique_ptr<DataMessage> inner(MakeTrigger(25, 35, &word));
    ASSERT_TRUE(pm->addToMsgQ(proc, inner.get()));
    EXPECT_TRUE(WaitUntil([] { return gInternalCalls.load() == 1; }, 2000));

    // Posting without a time to live stores nothing; one long dead is refused.
    DataMessage plain(T(7, 2), 21);
    ASSERT_TRUE(space.postMessage(&plain));
    EXPECT_EQ(plain.getMemID(), 0u);
    DataMessage dead(T(7, 3), 21);
    dead.setCreatedTime(GetTimeNow());
    dead.setTTL(static_cast<uint64_t>(-20000));  // end of life 20 ms before creation
    EXPECT_FALSE(space.postMessage(&dead));
    std::unique_ptr<DataMessage> plainOut(pm->waitForMsgQ(0, 500));
    ASSERT_TRUE(plainOut);
    EXPECT_EQ(plainOut->getType(), T(7, 2));
    EXPECT_EQ(pm->getMsgQCount(0), 0u);

    // The idle pool grows past its requested size.
    space.threadPoolMutex.enter();
    size_t poolSize = space.threadPool.size();
    space.threadPoolMutex.leave();
    EXPECT_GT(poolSize, 2u);

    space.reset();
    EXPECT_TRUE(space.threadPool.empty());
    EXPECT_TRUE(space.myrAPIs.empty());
    EXPECT_TRUE(space.cranks.empty());
}

TEST(MyrSpaceTest, SignalsReachWaitersHereAndInAnotherProcess) {
    ThreadManager::Shutdown();  // no registry threads across the fork
    ShmPortGuard guard(PORT_SIGNALS);
    const MyrType ping = T(40, 1);
    const MyrType pong = T(40, 2);
    pid_t child = StartChild([&] {
        if (!WaitForNode(PORT_SIGNALS))
            return 10;
        MyrSpace other("signalchild", true, 0, true);
        if (!other.connect(PORT_SIGNALS) || !other.start(1))
            return 11;
        DataMessage* got = nullptr;
        for (int i = 0; i < 80 && !got; i++)
            got = other.waitForSignal(ping, 100, 1);
        if (!got)
            return 12;
        int64_t n = 0;
        bool ok = got->getInt("n", n);
        delete got;
        if (!ok || n != 41)
            return 13;
        DataMessage* answer = new DataMessage(pong, 0);
        answer->setInt("n", n + 1);
        if (!other.emitSignal(pong, answer))
            return 14;
        utils::Sleep(300);
        other.reset();
        return 0;
    });
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_SIGNALS));
    MyrSpace space("signalparent", true, 0, true);
    ASSERT_TRUE(space.connect(PORT_SIGNALS));
    ASSERT_TRUE(space.start(1));

    // Local waiters: all of them wake on one signal.
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++)
        waiters.emplace_back([&] {
            DataMessage* m = space.waitForSignal(T(41, 1), 2000);
            if (m && m->getType() == T(41, 1))
                woken++;
            delete m;
        });
    utils::Sleep(200);
    space.emitSignal(T(41, 1), new DataMessage(T(41, 1), 0));
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 3);
    // A wait with an older last-received time gets the stored signal at
    // once; one with a newer time waits for the next.
    std::unique_ptr<DataMessage> stored(space.waitForSignal(T(41, 1), 10, 1));
    EXPECT_TRUE(stored);
    std::unique_ptr<DataMessage> none(space.waitForSignal(T(41, 1), 100, GetTimeNow()));
    EXPECT_FALSE(none);

    // Across processes: ping until the child answers with pong.
    DataMessage* answer = nullptr;
    for (int i = 0; i < 100 && !answer; i++) {
        DataMessage* sig = new DataMessage(ping, 0);
        sig->setInt("n", 41);
        space.emitSignal(ping, sig);
        answer = space.waitForSignal(pong, 100, 1);
    }
    ASSERT_NE(answer, nullptr);
    int64_t n = 0;
    EXPECT_TRUE(answer->getInt("n", n));
    EXPECT_EQ(n, 42);
    delete answer;
    EXPECT_EQ(WaitChild(child), 0);
    space.reset();
}

namespace {

// Answers each request it is handed with a reply that names the request.
int8_t AnswerCrank(MyrAPI* api) {
    DataMessage* in = api->waitForNewMessage(100);
    if (!in)
        return -1;
    DataMessage* reply = new DataMessage(T(8, 1), api->currentCompID);
    reply->setString("answer", in->getString("question") ? in->getString("question") : "");
    api->space->queryReply(static_cast<uint32_t>(in->getReference()), QUERY_SUCCESS, reply);
    return -1;
}

std::atomic<bool> gLateRelease{false};
std::atomic<bool> gLateHolding{false};
std::atomic<int> gLateReplied{0};

// Answers its request only once the test lets it; gLateHolding says it
// holds one.
int8_t LateCrank(MyrAPI* api) {
    DataMessage* in = api->waitForNewMessage(100);
    if (!in)
        return -1;
    gLateHolding = true;
    while (!gLateRelease)
        utils::Sleep(5);
    api->space->queryReply(static_cast<uint32_t>(in->getReference()), QUERY_SUCCESS,
                           new DataMessage(T(8, 4), api->currentCompID));
    gLateReplied++;
    return -1;
}

// 1 while the crank below is inside its query, 2 once the query returned.
std::atomic<int> gQueryStage{0};

// Asks the node with a long timeout for each input it takes.
int8_t QueryingCrank(MyrAPI* api) {
    DataMessage* in = api->waitForNewMessage(100);
    if (!in)
        return -1;
    RetrieveSpec* request = new RetrieveSpec();
    std::memset(request, 0, sizeof(*request));
    std::list<DataMessage*> got;
    gQueryStage = 1;
    api->retrieve(got, request, 20000);
    for (DataMessage* m : got)
        delete m;
    gQueryStage = 2;
    return -1;
}

// What the crank below found after it reset or deleted its own space: 1
// its wait for more input returned null, 2 its post was refused, 4 it
// returned.
std::atomic<int> gSelfEnd{0};
// How the crank ends its space: 0 reset, 1 deletion, 2 shutdown (then the
// program resets the space while the crank still runs: gSelfGo).
std::atomic<int> gSelfHow{0};
std::atomic<int> gSelfGo{0};

// Ends its own space in its run, then goes on using its API.
int8_t SelfEndingCrank(MyrAPI* api) {
    DataMessage* in = api->waitForNewMessage(100);
    if (!in)
        return -1;
    if (gSelfHow == 1) {
        delete api->space;
    } else if (gSelfHow == 2) {
        api->space->shutdown();
        gSelfGo = 1;
        while (gSelfGo != 2)
            utils::Sleep(1);
    } else {
        api->space->reset();
    }
    int found = api->waitForNewMessage(200) == nullptr ? 1 : 0;
    if (api->postOutputMessage("out", new DataMessage(T(7, 7), 0)) == POST_FAILED)
        found |= 2;
    api->logPrint(0, "after the end of its space");
    gSelfEnd = found | 4;
    return -1;
}

// 1 while the crank below is adding subscriptions, 2 once it returned.
std::atomic<int> gSubStage{0};
std::atomic<bool> gSubscribing{true};

// Adds subscriptions (which the node never answers) on its first input
// until the test lets it return.
int8_t SubscribingCrank(MyrAPI* api) {
    DataMessage* in = api->waitForNewMessage(100);
    if (!in)
        return -1;
    gSubStage = 1;
    while (gSubscribing)
        if (api->addSubscription("<trigger name=\"late\" type=\"102.1\" />"))
            break;
        else
            utils::Sleep(1);
    gSubStage = 2;
    return -1;
}

// Inputs the crank below has run on.
std::atomic<int> gNoted{0};
int8_t NotingCrank(MyrAPI* api) {
    while (api->waitForNewMessage(0))
        gNoted++;
    return 0;
}

// What the drop lines among lines count in all.
long long DroppedIn(const std::vector<std::string>& lines) {
    long long n = 0;
    for (const std::string& l : lines) {
        const size_t at = l.find(") dropped ");
        long long k = 0;
        if (at != std::string::npos && std::sscanf(l.c_str() + at, ") dropped %lld input(s)", &k) == 1)
            n += k;
    }
    return n;
}

}  // namespace

// A child forked while a space runs (its pool, its main thread and the
// thread registry's monitor at work, any of them maybe holding a registry
// lock at the fork) connects and shuts down a space of its own; the space
// it inherited holds none of the parent's threads or its slot, so ending it
// there ends nothing of the parent's.
TEST(MyrSpaceTest, ForkedChildOfARunningSpaceConnectsItsOwn) {
    ShmPortGuard guard(PORT_FORK);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_FORK));
    MyrSpace space("forkparent", true, 0, true);
    ASSERT_TRUE(space.connect(PORT_FORK));
    ASSERT_TRUE(space.start(6));
    const uint16_t parentID = space.getID();
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        BoundedRun run = RunCpuBounded(
            [&] {
                MyrSpace own("forkchild", true, 0, true);
                if (!own.connect(PORT_FORK) || own.getID() == parentID)
                    return 11;
                if (!own.start(2))
                    return 12;
                own.shutdown();
                own.reset();
                if (!space.threadPool.empty() || !space.hasShutdown() || space.isConnected(500))
                    return 10;
                space.shutdown();
                space.reset();
                return ThreadManager::Shutdown() ? 0 : 13;
            },
            20, 60);
        EXPECT_TRUE(run.finished) << "signal " << run.signal;
        EXPECT_EQ(run.code, 0);
    }
    // The parent's space kept its slot and its threads.
    EXPECT_TRUE(space.isConnected());
    EXPECT_FALSE(space.hasShutdown());
    space.threadPoolMutex.enter();
    EXPECT_FALSE(space.threadPool.empty());
    space.threadPoolMutex.leave();
    space.reset();
}

namespace {

// The system call a thread of this process waits in ("running" or a
// number), read from the kernel's view of it.
std::string SyscallOf(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    in >> first;
    return first;
}

}  // namespace

// A child forked while another thread resets a space finds the space's APIs
// as before the reset or after it, never halfway: here the reset has deleted
// the first API and waits for the lock of the next when the process forks.
// A reset that finds several APIs held waits for them all within one API's
// wait, under the pool lock, which the fork waits for only so long before
// it goes on without it. Ending the inherited space in the child deletes
// nothing twice.
TEST(MyrSpaceTest, ForkedChildFindsAResetWhole) {
    ThreadManager::Shutdown();  // no registry threads across the fork
    const struct {
        const char* name;
        uint32_t apis;
        bool heldPastTheFork;  // else let go as soon as the fork waits
    } cases[] = {{"one API held until the fork waits", 2, false},
                 {"several APIs held past the fork", 4, true}};
    const std::string futex = std::to_string(SYS_futex);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MyrSpace space("forkreset", true, 0, true);
        std::vector<MyrAPI*> held;
        for (uint32_t id = 1; id <= c.apis; id++) {
            space.myrAPIs[id] = new MyrAPI(&space);
            if (id > 1)
                held.push_back(space.myrAPIs[id]);
        }
        std::atomic<long> mainTid{static_cast<long>(syscall(SYS_gettid))};
        std::atomic<size_t> holding{0};
        std::atomic<bool> forking{false}, forked{false};
        // Hold the later APIs' locks until the fork has happened or (unless
        // held past it) waits for the reset (a fork that waits blocks on a
        // lock the reset holds): a thread each, as two API locks are never
        // held together.
        std::vector<std::thread> holders;
        for (MyrAPI* api : held)
            holders.emplace_back([&, api] {
                api->apiMutex.enter();
                holding++;
                while (!forked && (c.heldPastTheFork || !(forking && SyscallOf(mainTid) == futex)))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                api->apiMutex.leave();
            });
        while (holding < held.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::atomic<long> resetTid{0};
        std::thread resetter([&] {
            resetTid = static_cast<long>(syscall(SYS_gettid));
            space.reset();
        });
        // The reset waits for the second API's lock: the first API is gone.
        const bool waiting = WaitUntil([&] { return resetTid != 0 && SyscallOf(resetTid) == futex; }, 20000);

        forking = true;
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            const bool whole = space.myrAPIs.empty();
            space.reset();
            _exit(whole && space.myrAPIs.empty() ? 0 : 1);
        }
        forked = true;
        for (std::thread& h : holders)
            h.join();
        resetter.join();
        ASSERT_TRUE(waiting);
        ASSERT_GT(pid, 0);
        int status = 0;
        EXPECT_TRUE(WaitChildWithin(pid, 60000, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the child found the reset halfway (status " << status << ")";
        EXPECT_TRUE(space.myrAPIs.empty());
    }
}

// A thread that holds a space's pool lock while it waits for the thread
// that forks (a shutdown ending a pool thread whose crank forks) does not
// hold the fork forever: the fork goes on without that lock.
TEST(MyrSpaceTest, ForkOfAThreadAPoolLockHolderWaitsForEnds) {
    ThreadManager::Shutdown();  // no registry threads across the fork
    BoundedRun run = RunCpuBounded(
        [] {
            MyrSpace space("forkjoin", true, 0, true);
            std::atomic<long> forkerTid{0};
            std::atomic<int> forked{-1};
            space.threadPoolMutex.enter();
            std::thread forker([&] {
                forkerTid = static_cast<long>(syscall(SYS_gettid));
                pid_t pid = fork();
                if (pid == 0)
                    _exit(0);
                int status = 0;
                forked = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? 0 : 1;
            });
            const std::string futex = std::to_string(SYS_futex);
            if (!WaitUntil([&] { return forkerTid != 0 && SyscallOf(forkerTid) == futex; }, 20000))
                return 2;
            forker.join();  // with the pool lock held
            space.threadPoolMutex.leave();
            return forked.load();
        },
        20, 60);
    EXPECT_TRUE(run.finished) << run.describe();
    EXPECT_EQ(run.code, 0);
}

// A thread that holds a space's pool lock and starts a child through the
// launcher thread is not kept waiting for its own lock: the launch takes no
// longer than one made without the lock (the fork once waited 3 s for it).
TEST(MyrSpaceTest, ALaunchByAPoolLockHolderDoesNotWaitForItsOwnLock) {
    // In a child of its own: the launcher thread the launches start stays
    // for the process's life, and the tests after this one fork.
    ThreadManager::Shutdown();  // no registry threads across the fork
    const int code = RunInChild([] {
        MyrSpace space("launching", true, 0, true);
        struct Case {
            const char* name;
            uint32_t (*launch)();
        } cases[] = {
            {"NewProcess", [] { return utils::NewProcess("true"); }},
            {"NewProcessEx with a parent-death signal",
             [] { return utils::NewProcessEx("true", nullptr, nullptr, nullptr, false, true, false, SIGKILL); }},
        };
        int failed = 0;
        for (const Case& c : cases) {
            auto timed = [&c, &failed] {
                auto t0 = std::chrono::steady_clock::now();
                uint32_t pid = c.launch();
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
                int rc = 0;
                if (pid == 0 || utils::WaitForProcess(pid, 30000, rc) != utils::PROC_TERMINATED) {
                    fprintf(stderr, "%s: the child was not launched or did not end\n", c.name);
                    failed = 1;
                }
                return static_cast<long>(ms.count());
            };
            const long control = timed();
            // The quickest of a few: a wait for the lock would be in each of
            // them, a busy machine's stall hardly.
            if (!space.threadPoolMutex.enter())
                return 2;
            long held = timed();
            for (int i = 0; i < 2; i++) held = std::min(held, timed());
            space.threadPoolMutex.leave();
            if (held >= control + 2000) {
                fprintf(stderr, "%s: %ld ms with the pool lock held, control %ld ms\n", c.name, held, control);
                failed = 1;
            }
        }
        return failed;
    });
    EXPECT_EQ(code, 0) << "see the child's lines above";
}

TEST(MyrSpaceTest, RequestsRoutedAnsweredAndTimedOut) {
    ThreadManager::Shutdown();  // no registry threads across the fork
    ShmPortGuard guard(PORT_REQUESTS);
    pid_t child = StartChild([] {
        if (!WaitForNode(PORT_REQUESTS))
            return 10;
        // The node makes the slot; the space must find it by name.
        MyrSpace answerer("answerer", false, 0, true);
        bool connected = false;
        for (int i = 0; i < 300 && !connected; i++) {
            connected = answerer.connect(PORT_REQUESTS);
            if (!connected)
                utils::Sleep(10);
        }
        if (!connected)
            return 11;
        // The node has entered the component and crank before the slot
        // exists; wait until the crank is known.
        bool registered = false;
        for (int i = 0; i < 300 && !registered; i++) {
            registered = answerer.registerCrankCallback("AnswererComponentCrank", AnswerCrank);
            if (!registered)
                utils::Sleep(10);
        }
        if (!registered || !answerer.start(1))
            return 12;
        utils::Sleep(3000);
        answerer.reset();
        return 0;
    });
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_REQUESTS));
    uint16_t answererSlot = 0;
    ASSERT_TRUE(node.processMemory->createNewProcess("answerer", answererSlot));
    ASSERT_TRUE(AddComponent(node, 11, "Answerer", 0, answererSlot));
    ASSERT_TRUE(AddComponent(node, 12, "Faraway", 7, 3));
    ASSERT_TRUE(AddCrank(node, 41, 11, "AnswererComponentCrank"));
    MyrSpace space("asker", true, 0, true);
    ASSERT_TRUE(space.connect(PORT_REQUESTS));
    DataMapsMemory* maps = node.dataMapsMemory;

    // A request to a component of another process is answered there.
    DataMessage question(CTRL_QUERY, 10);
    question.setTo(11);
    question.setString("question", "why");
    DataMessage* reply = nullptr;
    EXPECT_EQ(space.query(&question, &reply, 4000), QUERY_SUCCESS);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply->getString("answer"), "why");
    delete reply;
    EXPECT_EQ(maps->getRequestCount(), 0u);
    EXPECT_EQ(WaitChild(child), 0);

    // Requests for the node: the test answers as the node does.
    struct Case {
        uint32_t to;
        uint8_t routed;     // status the node sees on arrival
        uint8_t answer;     // 0: no answer
        bool withReply;
        uint8_t expected;
    } cases[] = {
        {0, REQUEST_ROUTED_LOCAL, REQUEST_SUCCESS_RESULT, true, QUERY_SUCCESS},
        {0, REQUEST_ROUTED_LOCAL, REQUEST_SUCCESS, false, QUERY_SUCCESS},
        {12, REQUEST_ROUTED_NODE, REQUEST_FAILED_RESULT, true, QUERY_FAILED},
        {0, REQUEST_ROUTED_LOCAL, REQUEST_FAILED, false, QUERY_FAILED},
        {0, REQUEST_ROUTED_LOCAL, REQUEST_UNREACHABLE, false, QUERY_NOT_REACHABLE},
        {0, REQUEST_ROUTED_LOCAL, 0, false, QUERY_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        std::atomic<uint8_t> seenStatus{0};
        std::thread nodeSide([&] {
            std::unique_ptr<DataMessage> req(node.processMemory->waitForReqQ(0, 2000));
            if (!req)
                return;
            uint32_t id = static_cast<uint32_t>(req->getReference());
            uint8_t status = 0;
            uint64_t time = 0, msgID = 0, eol = 0;
            maps->getRequestStatus(id, status, time, msgID, eol);
            seenStatus = status;
            if (!c.answer)
                return;
            if (c.withReply) {
                DataMessage r(T(9, 9), 0);
                r.setString("from", "node");
                r.setTTL(5000000);
                node.temporalMemory->insertMessage(&r, msgID);
                eol = r.getEOL();
            }
            maps->setRequestStatus(id, c.answer, msgID, eol);
        });
        DataMessage ask(CTRL_QUERY, 10);
        ask.setTo(c.to);
        DataMessage* result = nullptr;
        EXPECT_EQ(space.query(&ask, &result, 600), c.expected);
        nodeSide.join();
        EXPECT_EQ(seenStatus.load(), c.routed);
        if (c.expected == QUERY_SUCCESS && c.withReply) {
            ASSERT_NE(result, nullptr);
            EXPECT_STREQ(result->getString("from"), "node");
        } else {
            EXPECT_EQ(result, nullptr);
        }
        delete result;
        EXPECT_EQ(maps->getRequestCount(), 0u);
    }
    // An unknown receiver fails at once and leaves no entry.
    DataMessage lost(CTRL_QUERY, 10);
    lost.setTo(999);
    EXPECT_EQ(space.query(&lost, nullptr, 100), QUERY_FAILED);
    EXPECT_EQ(maps->getRequestCount(), 0u);

    // Answers to requests made here: stored replies and plain statuses.
    for (bool withReply : {false, true}) {
        uint32_t id = 0;
        ASSERT_TRUE(maps->createNewRequest(10, 11, 0, id));
        DataMessage* r = nullptr;
        if (withReply) {
            r = new DataMessage(T(8, 2), 11);
            r->setString("k", "v");
        }
        ASSERT_TRUE(space.queryReply(id, QUERY_SUCCESS, r));
        uint8_t status = 0;
        uint64_t time = 0, msgID = 0, eol = 0;
        ASSERT_TRUE(maps->getRequestStatus(id, status, time, msgID, eol));
        EXPECT_EQ(status, withReply ? REQUEST_SUCCESS_RESULT : REQUEST_SUCCESS);
        if (withReply) {
            std::unique_ptr<DataMessage> kept(node.temporalMemory->getCopyOfMessage(msgID));
            ASSERT_TRUE(kept);
            EXPECT_STREQ(kept->getString("k"), "v");
            EXPECT_GT(static_cast<int64_t>(eol - GetTimeNow()), 9000000);
        }
        maps->deleteRequest(id);
    }
    EXPECT_FALSE(space.queryReply(12345, QUERY_SUCCESS, new DataMessage(T(8, 3), 0)));

    // A late answer never completes a later request in the same entry slot.
    ASSERT_TRUE(AddComponent(node, 13, "Late", 0, space.getID()));
    ASSERT_TRUE(AddCrank(node, 42, 13, "LateComponentCrank"));
    gLateRelease = false;  // fresh for every run of the test (--gtest_repeat)
    gLateHolding = false;
    gLateReplied = 0;
    ASSERT_TRUE(space.registerCrankCallback("LateComponentCrank", LateCrank));
    ASSERT_TRUE(space.start(1));
    uint32_t first = 0, second = 0;
    ASSERT_TRUE(maps->createNewRequest(10, 13, 0, first));
    DataMessage lateAsk(CTRL_QUERY, 10);
    lateAsk.setTo(13);
    lateAsk.setReference(first);
    ASSERT_TRUE(node.processMemory->addToReqQ(space.getID(), &lateAsk));
    // Once the crank holds the request (its space saw it arrive before the
    // crank got it), the asker gives up.
    ASSERT_TRUE(WaitUntil([] { return gLateHolding.load(); }, 30000));
    ASSERT_TRUE(maps->deleteRequest(first));  // the asker gave up
    utils::Sleep(2);
    ASSERT_TRUE(maps->createNewRequest(10, 13, 0, second));
    // The freed slot is taken again, under another id.
    ASSERT_EQ(second & 0xFFFFu, first & 0xFFFFu);
    ASSERT_NE(second, first);
    gLateRelease = true;
    ASSERT_TRUE(WaitUntil([] { return gLateReplied.load() == 1; }, 30000));
    uint8_t status = 0;
    uint64_t time = 0, msgID = 0, eol = 0;
    ASSERT_TRUE(maps->getRequestStatus(second, status, time, msgID, eol));
    EXPECT_LE(status, 5);
    maps->deleteRequest(second);

    // The custom page command carries its name and template.
    ASSERT_TRUE(space.addMyrProbeCustomView(11, "page", ""));
    std::unique_ptr<DataMessage> page;
    for (auto& m : DrainNodeCommands(node, 100))
        if (m->getType() == CTRL_CREATECUSTOMPAGE)
            page = std::move(m);
    ASSERT_TRUE(page);
    EXPECT_STREQ(page->getString(CTRLKEY_NAME), "page");
    EXPECT_STREQ(page->getString(CTRLKEY_TEMPLATE), "");
    space.reset();
}

// A process `name` with the component `id` named `comp`, which runs the
// crank `id` named comp + "ComponentCrank"; the process's slot in `slot`.
bool AddCrankProcess(MemoryManager& node, const std::string& name, uint32_t id, const std::string& comp,
                     uint16_t& slot) {
    return node.processMemory->createNewProcess(name.c_str(), slot) &&
           AddComponent(node, id, comp.c_str(), 0, slot) &&
           AddCrank(node, static_cast<uint16_t>(id), id, (comp + "ComponentCrank").c_str());
}

// In a child: connects `space` to the node on `port`, registers `crank` as
// `crankName` and starts `threads` pool threads. 0, or the child's exit
// code for the step that failed (11: connect, 12: register or start).
int ConnectAndStart(MyrSpace& space, uint16_t port, const std::string& crankName, CrankFunction crank,
                    uint16_t threads) {
    if (!WaitUntil([&] { return space.connect(port); }, 10000))
        return 11;
    if (!WaitUntil([&] { return space.registerCrankCallback(crankName.c_str(), crank); }, 10000) ||
        !space.start(threads))
        return 12;
    return 0;
}

// Posts `direct` to the process in `slot` once its queue has room.
bool PostWhenRoom(MemoryManager& node, uint16_t slot, DataMessage& direct) {
    return WaitUntil([&] { return node.processMemory->addToMsgQ(slot, &direct); }, 10000);
}

// The next request the node takes from its queue (null if none came in 30 s).
std::unique_ptr<DataMessage> WaitForRequest(MemoryManager& node) {
    std::unique_ptr<DataMessage> req;
    WaitUntil(
        [&] {
            req.reset(node.processMemory->waitForReqQ(0, 100));
            return req != nullptr;
        },
        30000);
    return req;
}

// A crank still inside a query when its program resets or deletes its
// space is left behind; the answer that comes after the space's end (the
// node answers as it would for another process) reaches the crank through
// what the space kept for it, never through the space itself. The program
// lives on and ends normally.
TEST(MyrSpaceTest, ACrankLeftBehindInsideAQueryOutlivesItsSpace) {
    ThreadManager::Shutdown();  // no registry threads across the fork
    ShmPortGuard guard(PORT_LEFTQUERY);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_LEFTQUERY));
    DataMapsMemory* maps = node.dataMapsMemory;
    int n = 0;
    for (bool deleteSpace : {false, true}) {
        SCOPED_TRACE(deleteSpace ? "space deleted" : "space reset");
        n++;
        const std::string name = "querier" + std::to_string(n);
        const std::string comp = "Querier" + std::to_string(n);
        uint16_t slot = 0;
        ASSERT_TRUE(AddCrankProcess(node, name, 60 + n, comp, slot));
        int ended[2];
        ASSERT_EQ(pipe(ended), 0);
        ThreadManager::Shutdown();
        pid_t child = StartChild([&] {
            close(ended[0]);
            std::unique_ptr<MyrSpace> space(new MyrSpace(name.c_str(), false, 0, true));
            if (int rc = ConnectAndStart(*space, PORT_LEFTQUERY, comp + "ComponentCrank", QueryingCrank, 1))
                return rc;
            if (!WaitUntil([] { return gQueryStage.load() == 1; }, 30000))
                return 13;
            if (deleteSpace)
                space.reset();
            else
                space->reset();
            char c = 1;
            if (write(ended[1], &c, 1) != 1)
                return 14;
            // The crank returns by itself once it has its answer.
            if (!WaitUntil([] { return gQueryStage.load() == 2; }, 30000))
                return 15;
            return 0;
        });
        close(ended[1]);
        ASSERT_GT(child, 0);
        DataMessage direct(T(6, 7), 0);
        direct.setTo(60 + n);
        ASSERT_TRUE(PostWhenRoom(node, slot, direct));
        std::unique_ptr<DataMessage> req = WaitForRequest(node);
        ASSERT_TRUE(req);
        // The program has ended its space while the crank waits.
        char c = 0;
        EXPECT_EQ(read(ended[0], &c, 1), 1);
        close(ended[0]);
        const uint32_t id = static_cast<uint32_t>(req->getReference());
        uint8_t status = 0;
        uint64_t time = 0, msgID = 0, eol = 0;
        ASSERT_TRUE(maps->getRequestStatus(id, status, time, msgID, eol));
        DataMessage answer(T(9, 9), 0);
        answer.setTTL(5000000);
        ASSERT_TRUE(node.temporalMemory->insertMessage(&answer, msgID));
        ASSERT_TRUE(maps->setRequestStatus(id, REQUEST_SUCCESS_RESULT, msgID, answer.getEOL()));
        EXPECT_EQ(WaitChild(child), 0);
    }
}

namespace {

// Queries that the crank below began and that returned.
std::atomic<int> gShortIn{0}, gShortOut{0};

// Asks the node (which never answers) for each input it takes, waiting 3 s:
// longer than a reset waits for the calls under way of a crank it leaves
// behind.
int8_t ShortQueryCrank(MyrAPI* api) {
    DataMessage* in = api->waitForNewMessage(100);
    if (!in)
        return -1;
    RetrieveSpec* request = new RetrieveSpec();
    std::memset(request, 0, sizeof(*request));
    std::list<DataMessage*> got;
    gShortIn++;
    api->retrieve(got, request, 3000);
    for (DataMessage* m : got)
        delete m;
    gShortOut++;
    return -1;
}

// What a process holds, as /proc tells it.
struct Holdings {
    long long threads = 0, mappings = 0, shared = 0, vmSize = 0, rss = 0;
};

Holdings HoldingsOf(pid_t pid) {
    Holdings h;
    h.threads = static_cast<long long>(ThreadCount(pid));
    h.mappings = static_cast<long long>(MappingCount(pid));
    h.shared = static_cast<long long>(MappingCount(pid, "/dev/shm/"));
    h.vmSize = ProcessStatusBytes(pid, "VmSize:");
    h.rss = ProcessRSS(pid);
    return h;
}

}  // namespace

// Resets of a space whose crank is inside a query each time, past the wait
// a reset gives the calls under way: each reset keeps the space's shared
// memory for the crank it leaves behind, and lets it go (the memory
// manager's thread and mappings) once that crank has returned. However many
// resets there were, the process then holds what it held before them.
// (Kept for good, each reset would add a thread, some twenty mappings and
// some hundred MB of address space.)
TEST(MyrSpaceTest, WhatAResetKeepsForACrankInsideAQueryGoesOnceItReturns) {
    const int RESETS = 6;
    ThreadManager::Shutdown();  // no registry threads across the fork
    ShmPortGuard guard(PORT_KEPTGOES);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_KEPTGOES));
    uint16_t slot = 0;
    ASSERT_TRUE(AddCrankProcess(node, "keptgoes", 81, "Keeper", slot));
    int counts[2];
    ASSERT_EQ(pipe(counts), 0);
    ThreadManager::Shutdown();
    pid_t child = StartChild([&] {
        close(counts[0]);
        MemoryManager poster;
        if (!WaitUntil([&] { return poster.connect(PORT_KEPTGOES, false); }, 10000))
            return 11;
        MyrSpace space("keptgoes", false, 0, true);
        // Connected and started, given an input (when `query`), and reset
        // once its crank is inside its query.
        auto cycle = [&](bool query) {
            if (int rc = ConnectAndStart(space, PORT_KEPTGOES, "KeeperComponentCrank", ShortQueryCrank, 2))
                return rc;
            const int in = gShortIn.load();
            DataMessage direct(T(6, 7), 0);
            direct.setTo(81);
            if (query && !PostWhenRoom(poster, slot, direct))
                return 13;
            if (query && !WaitUntil([&] { return gShortIn.load() == in + 1; }, 30000))
                return 14;
            space.reset();
            return 0;
        };
        // The first cycles load what stays for the process's life (the log,
        // the thread registry, the poster's hold on the space's queue); the
        // counts are taken after the first crank left behind has returned
        // and its thread (with what it kept) has gone.
        const pid_t self = getpid();
        if (int rc = cycle(false))
            return rc;
        const size_t settled = ThreadCount(self);
        if (int rc = cycle(true))
            return rc;
        if (!WaitUntil([&] { return gShortOut.load() == 1; }, 30000))
            return 15;
        WaitUntil([&] { return ThreadCount(self) <= settled; }, 10000);
        const Holdings before = HoldingsOf(self);
        for (int i = 0; i < RESETS; i++)
            if (int rc = cycle(true))
                return rc;
        if (!WaitUntil([&] { return gShortOut.load() == RESETS + 1; }, 60000))
            return 16;
        Holdings after;
        WaitUntil([&] { return (after = HoldingsOf(self)).threads <= before.threads; }, 10000);
        const long long values[10] = {before.threads, before.mappings, before.shared, before.vmSize, before.rss,
                                      after.threads,  after.mappings,  after.shared,  after.vmSize,  after.rss};
        return write(counts[1], values, sizeof(values)) == static_cast<ssize_t>(sizeof(values)) ? 0 : 17;
    });
    close(counts[1]);
    ASSERT_GT(child, 0);
    long long v[10] = {};
    const bool readAll = read(counts[0], v, sizeof(v)) == static_cast<ssize_t>(sizeof(v));
    close(counts[0]);
    ASSERT_EQ(WaitChild(child), 0);
    ASSERT_TRUE(readAll);
    const long long* before = v;
    const long long* after = v + 5;
    std::printf("after %d resets, each leaving a crank inside a query: threads %lld -> %lld, mappings %lld -> %lld "
                "(of shared memory %lld -> %lld), VmSize %.0f -> %.0f MB, RSS %.1f -> %.1f MB\n",
                RESETS, before[0], after[0], before[1], after[1], before[2], after[2], before[3] / 1048576.0,
                after[3] / 1048576.0, before[4] / 1048576.0, after[4] / 1048576.0);
    EXPECT_LE(after[0], before[0]) << "threads";
    EXPECT_LE(after[2], before[2]) << "mappings of shared memory";
    // The other mappings that come are the C library's, bounded by it: the
    // malloc arenas of threads that used the heap at once, and the stacks
    // it keeps for threads to come.
}

namespace {

// Set once the crank below is inside its query.
std::atomic<bool> gLongIn{false};

// Asks the node (which never answers) for each input it takes, waiting
// longer than any test runs.
int8_t LongQueryCrank(MyrAPI* api) {
    DataMessage* in = api->waitForNewMessage(100);
    if (!in)
        return -1;
    RetrieveSpec* request = new RetrieveSpec();
    std::memset(request, 0, sizeof(*request));
    std::list<DataMessage*> got;
    gLongIn = true;
    api->retrieve(got, request, 600000);
    for (DataMessage* m : got)
        delete m;
    return -1;
}

}  // namespace

// A program that ends (exit) while a crank its space left behind is still
// inside a query, the space's memory kept for that crank: the process's end
// ends that thread too, and with it what was kept, and the program exits
// normally and at once.
TEST(MyrSpaceTest, AProgramEndsWhileACrankLeftBehindStillWaitsInAQuery) {
    ThreadManager::Shutdown();  // no registry threads across the fork
    ShmPortGuard guard(PORT_KEPTEXIT);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_KEPTEXIT));
    int n = 0;
    for (bool deleteSpace : {false, true}) {
        SCOPED_TRACE(deleteSpace ? "space deleted" : "space reset");
        n++;
        const std::string name = "keptexit" + std::to_string(n);
        const std::string comp = "KeptExit" + std::to_string(n);
        uint16_t slot = 0;
        ASSERT_TRUE(AddCrankProcess(node, name, 90 + n, comp, slot));
        ThreadManager::Shutdown();
        pid_t child = StartChild([&] {
            std::unique_ptr<MyrSpace> space(new MyrSpace(name.c_str(), false, 0, true));
            if (int rc = ConnectAndStart(*space, PORT_KEPTEXIT, comp + "ComponentCrank", LongQueryCrank, 1))
                return rc;
            if (!WaitUntil([] { return gLongIn.load(); }, 30000))
                return 13;
            if (deleteSpace)
                space.reset();
            else
                space->reset();
            std::exit(0);
        });
        ASSERT_GT(child, 0);
        DataMessage direct(T(6, 7), 0);
        direct.setTo(90 + n);
        ASSERT_TRUE(PostWhenRoom(node, slot, direct));
        int status = 0;
        ASSERT_TRUE(WaitChildWithin(child, 60000, &status)) << "the program did not end";
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A crank that resets or deletes its own space, or shuts it down and goes on
// while its program resets the space, goes on in its run as one left
// behind: its API stays (every kit call returns at once) until the run
// returns, and the program lives on.
TEST(MyrSpaceTest, ACrankThatEndsItsOwnSpaceGoesOnAsOneLeftBehind) {
    ThreadManager::Shutdown();  // no registry threads across the fork
    ShmPortGuard guard(PORT_SELFRESET);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_SELFRESET));
    int n = 0;
    for (int how : {0, 1, 2}) {
        SCOPED_TRACE(how == 0 ? "space reset" : how == 1 ? "space deleted" : "space shut down, then reset");
        n++;
        const std::string name = "selfender" + std::to_string(n);
        const std::string comp = "Selfender" + std::to_string(n);
        uint16_t slot = 0;
        ASSERT_TRUE(AddCrankProcess(node, name, 70 + n, comp, slot));
        ThreadManager::Shutdown();
        pid_t child = StartChild([&] {
            gSelfHow = how;
            MyrSpace* space = new MyrSpace(name.c_str(), false, 0, true);
            if (int rc = ConnectAndStart(*space, PORT_SELFRESET, comp + "ComponentCrank", SelfEndingCrank, 2))
                return rc;
            if (how == 2) {
                if (!WaitUntil([] { return gSelfGo.load() == 1; }, 30000))
                    return 16;
                space->reset();
                gSelfGo = 2;
            }
            if (!WaitUntil([] { return gSelfEnd.load() != 0; }, 30000))
                return 13;
            if (gSelfEnd.load() != 7)
                return 20 + gSelfEnd.load();
            if (how != 1)
                delete space;
            return 0;
        });
        ASSERT_GT(child, 0);
        DataMessage direct(T(6, 8), 0);
        direct.setTo(70 + n);
        ASSERT_TRUE(PostWhenRoom(node, slot, direct));
        EXPECT_EQ(WaitChild(child), 0);
    }
}

// A crank left behind while it adds a subscription: the inputs queued for
// it behind the one it runs on are in its space's drop line (its API is not
// held locked through the wait for the node's answer).
TEST(MyrSpaceTest, InputsQueuedForACrankLeftBehindInASubscriptionAreCounted) {
    ThreadManager::Shutdown();  // no registry threads across the fork
    ShmPortGuard guard(PORT_LEFTSUB);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_LEFTSUB));
    uint16_t slot = 0;
    ASSERT_TRUE(AddCrankProcess(node, "subscriber", 81, "Subscriber", slot));
    int posted[2];
    ASSERT_EQ(pipe(posted), 0);
    ThreadManager::Shutdown();
    pid_t child = StartChild([&] {
        close(posted[1]);
        MyrSpace space("subscriber", false, 0, true);
        if (int rc = ConnectAndStart(space, PORT_LEFTSUB, "SubscriberComponentCrank", SubscribingCrank, 2))
            return rc;
        // The node has posted three more inputs for the crank.
        char c = 0;
        if (read(posted[0], &c, 1) != 1 || gSubStage.load() != 1)
            return 13;
        int rc = 0;
        {
            LogCollector log;
            space.shutdown();
            if (log.count("leaves the crank on thread") != 1)
                rc = 14;
            else if (log.count("dropped 3 input(s)") != 1)
                rc = 15;
            else if (log.count("Mutex enter timeout") != 0)
                rc = 16;
        }
        gSubscribing = false;
        if (!WaitUntil([] { return gSubStage.load() == 2; }, 30000))
            return 17;
        space.reset();
        return rc;
    });
    ASSERT_GT(child, 0);
    DataMessage direct(T(6, 9), 0);
    direct.setTo(81);
    ASSERT_TRUE(PostWhenRoom(node, slot, direct));
    std::unique_ptr<DataMessage> req = WaitForRequest(node);
    ASSERT_TRUE(req);
    close(posted[0]);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(node.processMemory->addToMsgQ(slot, &direct));
    // The space moves them onto the crank's queue (it has room for them).
    EXPECT_TRUE(WaitUntil([&] { return node.processMemory->getMsgQCount(slot) == 0; }, 10000));
    char c = 1;
    EXPECT_EQ(write(posted[1], &c, 1), 1);
    close(posted[1]);
    EXPECT_EQ(WaitChild(child), 0);
}

namespace {

// Takes an input per run, then waits for a byte on g_gateFD before it
// returns; counts what it took in gGated.
int g_gateFD = -1;
std::atomic<int> gGated{0};
int8_t GatedCrank(MyrAPI* api) {
    while (api->waitForNewMessage(100)) {
        gGated++;
        char b = 0;
        if (read(g_gateFD, &b, 1) != 1)
            return 0;
    }
    return -1;
}

}  // namespace

// The node tells a space to end while its host's own shutdown drains what
// was queued for it: the space's slot shows it running (its status kept
// fresh) until that drain is done, since a node ends as soon as the slots
// it told show their spaces ended, and everything still queued then is
// lost. Whether the drain still ran while the slot was looked at is told
// by the crank: it got every input once let go; a round on a machine too
// busy to keep the drain open that long is run again.
TEST(MyrSpaceTest, ASpaceToldToEndWhileItsHostShutsItDownShowsRunningUntilItsDrainIsDone) {
    ThreadManager::Shutdown();  // no registry threads across the fork
    ShmPortGuard guard(PORT_HOSTDRAIN);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_HOSTDRAIN));
    ProcessMemory* pm = node.processMemory;
    const int inputs = 3;
    bool judged = false;
    for (int round = 1; round <= 5 && !judged; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "drainer" + std::to_string(round);
        const std::string comp = "Drainer" + std::to_string(round);
        uint16_t slot = 0;
        ASSERT_TRUE(AddCrankProcess(node, name, 90 + round, comp, slot));
        int gate[2], begin[2], told[2];
        ASSERT_EQ(pipe(gate), 0);
        ASSERT_EQ(pipe(begin), 0);
        ASSERT_EQ(pipe(told), 0);
        ThreadManager::Shutdown();
        pid_t child = StartChild([&] {
            g_gateFD = gate[0];
            MyrSpace space(name.c_str(), false, 0, true);
            if (int rc = ConnectAndStart(space, PORT_HOSTDRAIN, comp + "ComponentCrank", GatedCrank, 1))
                return rc;
            char b = 0;
            if (read(begin[0], &b, 1) != 1)
                return 13;
            std::thread watch([&] {
                while (!space.hasShutdown())
                    utils::Sleep(1);
                char c = 1;
                if (write(told[1], &c, 1) != 1)
                    std::abort();
            });
            space.shutdown();
            watch.join();
            return 100 + gGated.load();
        });
        ASSERT_GT(child, 0);
        close(gate[0]);
        close(begin[0]);
        close(told[1]);
        DataMessage direct(T(6, 10), 0);
        direct.setTo(90 + round);
        for (int i = 0; i < inputs; i++)
            ASSERT_TRUE(PostWhenRoom(node, slot, direct));
        // The crank holds the first input.
        uint64_t lastseen = 0;
        ASSERT_TRUE(WaitUntil([&] { return pm->getMsgQCount(slot) < static_cast<uint32_t>(inputs); }, 30000));
        char b = 1;
        ASSERT_EQ(write(begin[1], &b, 1), 1);
        ASSERT_EQ(read(told[0], &b, 1), 1);
        // The host's shutdown drains; the node tells the space to end.
        DataMessage stop(CTRL_SYSTEM_SHUTDOWN, 0);
        ASSERT_TRUE(pm->addToCmdQ(slot, &stop));
        ASSERT_TRUE(WaitUntil([&] { return pm->getCmdQCount(slot) == 0; }, 30000));
        const uint64_t mark = GetTimeNow();
        ASSERT_TRUE(WaitUntil(
            [&] {
                const uint8_t status = pm->getProcessStatus(slot, lastseen);
                return status != PROCESS_RUNNING || lastseen > mark;
            },
            30000));
        const uint8_t seen = pm->getProcessStatus(slot, lastseen);
        for (int i = 0; i < inputs; i++)
            ASSERT_EQ(write(gate[1], &b, 1), 1);
        const int rc = WaitChild(child);
        close(gate[1]);
        close(begin[1]);
        close(told[0]);
        ASSERT_GE(rc, 100) << "the space's child failed at step " << rc;
        if (rc - 100 < inputs)
            continue;  // the drain ended before the slot was looked at
        judged = true;
        EXPECT_EQ(static_cast<int>(seen), static_cast<int>(PROCESS_RUNNING)) << "the slot showed the space ended while its drain still ran";
        // Once the drain is done the space ends and says so.
        bool bye = false;
        for (auto& m : DrainNodeCommands(node, 200))
            bye = bye || (m->getType() == CTRL_PROCESS_SHUTDOWN && m->getFrom() == slot);
        EXPECT_TRUE(bye);
        EXPECT_GE(pm->getProcessStatus(slot, lastseen), PROCESS_STOPPED);
    }
    if (!judged)
        GTEST_SKIP() << "the machine was too busy to keep a drain open while the slot was looked at";
}

TEST(TimeQueueTest, SchedulesProduceTypedMessages) {
    TimeQueue queue;
    // Nothing armed: the wait times out.
    uint64_t before = GetTimeNow();
    EXPECT_EQ(queue.waitForNextEvent(100), nullptr);
    EXPECT_GE(GetTimeAge(before), 90000);

    struct Case {
        uint32_t id;
        uint32_t tag;
        MyrType type;
    } cases[] = {{1, 0, T(3, 1)}, {2, 77, T(3, 2)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        TimeQueue own;
        TimeQueueSchedule* s = new TimeQueueSchedule(20, 0, 0);
        s->id = c.id;
        s->msgType = c.type;
        s->msgTag = c.tag;
        ASSERT_TRUE(own.addSchedule(s));
        for (int i = 0; i < 3; i++) {
            std::unique_ptr<DataMessage> m(own.waitForNextEvent(1000));
            ASSERT_TRUE(m);
            EXPECT_EQ(m->getType(), c.type);
            EXPECT_EQ(m->getTag(), c.tag);
            EXPECT_EQ(m->getFrom(), 0u);
        }
        ASSERT_TRUE(own.removeSchedule(c.id));
    }
    // A second schedule of the same id is refused and stays the caller's.
    TimeQueueSchedule* first = new TimeQueueSchedule(1000, 0, 0);
    first->id = 5;
    first->msgType = T(3, 5);
    ASSERT_TRUE(queue.addSchedule(first));
    TimeQueueSchedule second(1000, 0, 0);
    second.id = 5;
    EXPECT_FALSE(queue.addSchedule(&second));
    EXPECT_EQ(queue.schedules[5], first);
    // An expiry of a schedule removed before the wait gives no message.
    utils::Sleep(50);
    EXPECT_TRUE(queue.removeSchedule(5));
    EXPECT_TRUE(queue.removeSchedule(5));
    EXPECT_EQ(queue.waitForNextEvent(100), nullptr);
}

// A child forked from a host whose space has counted drops it has not
// reported yet, and which connects that space again, reports its own drops
// only: the parent's are the parent's to report.
TEST(MyrSpaceTest, AForkedChildReportsOnlyItsOwnDrops) {
    ThreadManager::Shutdown();  // no registry threads across the fork
    ShmPortGuard guard(PORT_FORKDROPS);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_FORKDROPS));
    uint16_t slot = 0;
    ASSERT_TRUE(AddCrankProcess(node, "forkdrops", 86, "Forkdrops", slot));
    int again[2];  // the forked child: connected again
    ASSERT_EQ(pipe(again), 0);
    pid_t host = StartChild([&] {
        close(again[0]);
        MyrSpace space("forkdrops", false, 0, true);
        if (int rc = ConnectAndStart(space, PORT_FORKDROPS, "ForkdropsComponentCrank", NotingCrank, 1))
            return rc;
        // Two inputs no crank takes: the first is reported at once, the
        // second waits for the report of the next second.
        if (!WaitUntil([] { return gNoted.load() == 2; }, 30000))
            return 13;
        int go[2];
        if (pipe(go) != 0)
            return 14;
        fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            close(go[1]);
            char c = 0;
            if (read(go[0], &c, 1) != 1)
                _exit(30);
            space.reset();
            if (int rc = ConnectAndStart(space, PORT_FORKDROPS, "ForkdropsComponentCrank", NotingCrank, 1))
                _exit(30 + rc);
            LogCollector log;  // (after the connect, which sets the space's own receiver)
            if (write(again[1], &c, 1) != 1)
                _exit(40);
            const int rc = WaitUntil([] { return gNoted.load() == 3; }, 30000) ? 0 : 41;
            space.shutdown();
            const long long dropped = DroppedIn(log.lines);
            space.reset();
            if (rc == 0 && dropped == 1)
                _exit(0);
            for (const std::string& l : log.lines)
                std::fprintf(stderr, "forked child: %s\n", l.c_str());
            _exit(rc ? rc : 50 + static_cast<int>(dropped < 9 ? dropped : 9));
        }
        if (child < 0)
            return 15;
        // The parent lets go of the slot for the child.
        space.reset();
        char c = 1;
        if (write(go[1], &c, 1) != 1)
            return 16;
        return WaitChild(child);
    });
    ASSERT_GT(host, 0);
    close(again[1]);
    DataMessage lost(T(6, 10), 0);
    lost.setTo(99);
    DataMessage direct(T(6, 10), 0);
    direct.setTo(86);
    for (DataMessage* m : {&lost, &direct, &lost, &direct})
        ASSERT_TRUE(PostWhenRoom(node, slot, *m));
    // The forked child, connected again, drops one of its own.
    char c = 0;
    if (read(again[0], &c, 1) == 1) {
        lost.setTo(98);  // (a line of its own: the log holds back repeats)
        EXPECT_TRUE(PostWhenRoom(node, slot, lost));
        EXPECT_TRUE(PostWhenRoom(node, slot, direct));
    }
    close(again[0]);
    EXPECT_EQ(WaitChild(host), 0) << "5N: the forked child's drop lines counted N";
}

namespace {

// What a child forked from the calling thread gives: with exec, the mask of
// the program it runs; without, its own thread's, read in the child.
std::string SigBlkOfForkedChild(bool exec) {
    int p[2];
    if (pipe(p) != 0)
        return "no pipe";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        if (exec) {
            dup2(p[1], STDOUT_FILENO);
            execl("/bin/grep", "grep", "SigBlk", "/proc/self/status", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string line = SigBlk("/proc/thread-self/status") + "\n";
        _exit(write(p[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    close(p[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
    return out;
}

struct CrankChildren {
    std::string crank, run, launched, forkExec, forked, system;
    std::atomic<bool> done{false};
};
CrankChildren gCrankChildren;

// Notes, once, the crank's own mask and the masks of the children it starts
// every way a crank may start one.
int8_t ChildStartingCrank(MyrAPI* api) {
    DataMessage* in = api->waitForNewMessage(100);
    if (!in || gCrankChildren.done)
        return -1;
    CrankChildren& c = gCrankChildren;
    c.crank = SigBlk("/proc/thread-self/status");
    utils::RunOSCommand("exec grep SigBlk /proc/self/status", nullptr, 0, &c.run);
    uint32_t pid = utils::NewProcessEx("exec grep SigBlk /proc/self/status", nullptr, nullptr, nullptr, true,
                                       false, false, 0, true);
    int rc = 0;
    if (pid != 0 && utils::WaitForProcess(pid, 30000, rc) == utils::PROC_TERMINATED) {
        std::string err;
        utils::ReadProcessOutput(pid, c.launched, err);
    }
    if (pid != 0)
        utils::ReleaseProcessCapture(pid);
    c.forkExec = SigBlkOfForkedChild(true);
    c.forked = SigBlkOfForkedChild(false);
    char path[] = "/tmp/zulta_crank_system_XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) {
        close(fd);
        std::string line = std::string("exec grep SigBlk /proc/self/status > ") + path;
        if (system(line.c_str()) == 0) {
            std::ifstream f(path);
            std::getline(f, c.system);
        }
        unlink(path);
    }
    c.done = true;
    return -1;
}

}  // namespace

// A crank runs on a pool thread, which blocks the asynchronous signals; a
// child it starts through the kit's launchers or with fork() has the mask
// of the program's thread that started the space (here it takes SIGTERM and
// the like and blocks SIGPWR), while system() keeps the crank's own.
TEST(MyrSpaceTest, ChildrenOfACrankTakeTheProgramsSignals) {
    sigset_t before = TakeAsyncSignalsBlockSigpwr();
    const std::string expected = SigBlk("/proc/thread-self/status");
    ASSERT_FALSE(expected.empty());
    {
        ShmPortGuard guard(PORT_CRANKCHILD);
        MemoryManager node;
        ASSERT_TRUE(CreateTestNode(node, PORT_CRANKCHILD));
        MyrSpace space("crankchild", true, 0, true);
        ASSERT_TRUE(space.connect(PORT_CRANKCHILD));
        uint16_t proc = space.getID();
        ASSERT_TRUE(AddComponent(node, 41, "Starter", 0, proc));
        ASSERT_TRUE(AddCrank(node, 51, 41, "ChildStartingCrank"));
        ASSERT_TRUE(space.registerCrankCallback("ChildStartingCrank", ChildStartingCrank));
        ASSERT_TRUE(space.start(2));
        DataMessage word(T(5, 5), 0);
        std::unique_ptr<DataMessage> trigger(MakeTrigger(41, 51, &word));
        ASSERT_TRUE(node.processMemory->addToMsgQ(proc, trigger.get()));
        EXPECT_TRUE(WaitUntil([] { return gCrankChildren.done.load(); }, 60000));
        space.reset();
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    const CrankChildren& c = gCrankChildren;
    ASSERT_FALSE(c.crank.empty());
    EXPECT_NE(c.crank, expected);  // the pool thread blocks more
    EXPECT_EQ(c.run, expected + "\n");
    EXPECT_EQ(c.launched, expected + "\n");
    EXPECT_EQ(c.forkExec, expected + "\n");
    EXPECT_EQ(c.forked, expected + "\n");
    EXPECT_EQ(c.system, c.crank);
}

namespace {

// Takes its input and keeps its thread while gHolding is set.
std::atomic<bool> gHolding{false};
std::atomic<int> gHeldRuns{0};
int8_t HoldingCrank(MyrAPI* api) {
    if (api->waitForNewMessage(100)) {
        gHeldRuns++;
        WaitUntil([] { return !gHolding.load(); }, 60000);
    }
    return -1;
}

std::atomic<int> gBesideCalls{0};
int8_t BesideCrank(MyrAPI* api) {
    if (api->waitForNewMessage(100))
        gBesideCalls++;
    return -1;
}

// While armed, holds every pool thread that comes to its step, counted.
struct PoolStepHold {
    const char* step;
    std::atomic<bool> armed{false};
    std::atomic<int> held{0};
};
// Pool threads that start, before their first pass; pool threads that
// retire (found above the pool's target), before they leave its tables.
PoolStepHold gHoldStarts{"MyrSpace.pool-thread-starts"};
PoolStepHold gHoldRetiring{"MyrSpace.pool-thread-retires"};
void HoldPoolSteps(const char* step) {
    for (PoolStepHold* h : {&gHoldStarts, &gHoldRetiring})
        if (h->armed && std::strcmp(step, h->step) == 0) {
            h->held++;
            WaitUntil([h] { return !h->armed.load(); }, 60000);
        }
}

uint32_t WaitingOn(MyrSpace& space, int queue) {
    space.threadPoolMutex.enter();
    const uint32_t n = space.waitCounters[queue];
    space.threadPoolMutex.leave();
    return n;
}

// The pool holds n threads, each counted as waiting on a queue: all have
// made their first pass, and none is between an input and its crank.
bool AllPlaced(MyrSpace& space, uint32_t n) {
    space.threadPoolMutex.enter();
    const uint32_t waiting = space.waitCounters[0] + space.waitCounters[1] + space.waitCounters[2];
    const bool all = waiting == n && space.threadPool.size() == n;
    space.threadPoolMutex.leave();
    return all;
}

// Holds pool threads at the start of a pass (before they pick a queue)
// while armed; counts the passes begun while not.
PoolStepHold gHoldPasses{"MyrSpace.pool-thread-passes"};
std::atomic<int> gFreePasses{0};
void HoldPasses(const char* step) {
    if (std::strcmp(step, gHoldPasses.step) != 0)
        return;
    if (!gHoldPasses.armed) {
        gFreePasses++;
        return;
    }
    gHoldPasses.held++;
    WaitUntil([] { return !gHoldPasses.armed.load(); }, 60000);
}

}  // namespace

// A pool thread leaving its queue for a crank starts one that waits there in
// its place, counted on that queue from its start. When the space stops
// before that thread's first pass, the thread ends without waiting, and its
// count must go with it: the space, connected again, would otherwise take a
// queue nobody waits on for one that is served, and no thread would come
// for its inputs. (Growth at the start of a pass is off here, so the pool
// grows only for a queue left without a waiter.)
TEST(MyrSpaceTest, AThreadStartedForAQueueThatEndsBeforeWaitingLeavesNoCountBehind) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "needs the step points of a test build";
#endif
    ShmPortGuard guard(PORT_STANDIN);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_STANDIN));
    MyrSpace space("standin", true, 0, true);
    ASSERT_TRUE(space.connect(PORT_STANDIN));
    const uint16_t proc = space.getID();
    ASSERT_TRUE(AddComponent(node, 61, "Holder", 0, proc));
    ASSERT_TRUE(AddComponent(node, 62, "Beside", 0, proc));
    ASSERT_TRUE(AddCrank(node, 71, 61, "HolderCrank"));
    ASSERT_TRUE(AddCrank(node, 72, 62, "BesideCrank"));
    ASSERT_TRUE(space.registerCrankCallback("HolderCrank", HoldingCrank));
    ASSERT_TRUE(space.registerCrankCallback("BesideCrank", BesideCrank));
    space.threadPoolWaitLowerThreshold = 0;
    ProcessMemory* pm = node.processMemory;
    DataMessage word(T(5, 5), 0);
    std::unique_ptr<DataMessage> toHolder(MakeTrigger(61, 71, &word));
    std::unique_ptr<DataMessage> toBeside(MakeTrigger(62, 72, &word));

    utils::SetStepHook(HoldPoolSteps);
    gHoldStarts.armed = true;
    gHolding = true;
    gHeldRuns = 0;
    gHoldStarts.held = 0;
    // The one thread of the pool starts (held, then let go) and waits on the
    // message queue.
    ASSERT_TRUE(space.start(1));
    ASSERT_TRUE(WaitUntil([] { return gHoldStarts.held.load() == 1; }, 30000));
    gHoldStarts.armed = false;
    ASSERT_TRUE(WaitUntil([&] { return WaitingOn(space, PROCMESSAGE) == 1; }, 30000));
    // It takes the holder's input and starts a thread for the queue, held
    // before its first pass.
    gHoldStarts.armed = true;
    ASSERT_TRUE(pm->addToMsgQ(proc, toHolder.get()));
    const bool started = WaitUntil([] { return gHeldRuns.load() == 1 && gHoldStarts.held.load() == 2; }, 30000);
    gHolding = false;  // the holder returns; its thread goes on with the pool
    std::thread stopper([&] { space.shutdown(); });
    const bool stopped = WaitUntil([&] { return !space.shouldContinue.load(); }, 30000);
    gHoldStarts.armed = false;  // the held thread finds the space stopped
    stopper.join();
    utils::SetStepHook(nullptr);
    ASSERT_TRUE(started) << "no thread was started for the message queue";
    ASSERT_TRUE(stopped);
    space.threadPoolMutex.enter();
    EXPECT_TRUE(space.threadPool.empty());
    space.threadPoolMutex.leave();
    for (int q = 0; q < 3; q++)
        EXPECT_EQ(WaitingOn(space, q), 0u) << "queue " << q;

    // Connected again, the pool's thread waits on the message queue, and a
    // crank's inputs are taken while its sibling keeps its thread.
    ASSERT_TRUE(space.connect(PORT_STANDIN));
    ASSERT_EQ(space.getID(), proc);
    gHolding = true;
    gHeldRuns = 0;
    gBesideCalls = 0;
    ASSERT_TRUE(space.start(1));
    ASSERT_TRUE(pm->addToMsgQ(proc, toHolder.get()));
    EXPECT_TRUE(WaitUntil([] { return gHeldRuns.load() == 1; }, 30000)) << "the holder's input was not taken";
    ASSERT_TRUE(pm->addToMsgQ(proc, toBeside.get()));
    EXPECT_TRUE(WaitUntil([] { return gBesideCalls.load() == 1; }, 30000))
        << "the input beside a crank that keeps its thread was not taken";
    gHolding = false;
    space.reset();
}

namespace {

const uint16_t PORT_FULLRUN = TestPort(47442);
const uint16_t PORT_APILOCK = TestPort(47443);

// Ends its run without taking an input while gRefusing is set (what it was
// given stays queued on its API); once it is cleared, takes all that is
// queued. Counts its runs and what it took.
std::atomic<bool> gRefusing{true};
std::atomic<int> gRefusingRuns{0};
std::atomic<int> gRefusedTaken{0};
int8_t RefusingCrank(MyrAPI* api) {
    gRefusingRuns++;
    if (gRefusing)
        return -1;
    while (api->waitForNewMessage(0))
        gRefusedTaken++;
    return 0;
}

// Makes a node of this process on `port` and connects `space` to it.
void ConnectToTestNode(MemoryManager& node, MyrSpace& space, uint16_t port = PORT_HELDEND) {
    ASSERT_TRUE(CreateTestNode(node, port));
    ASSERT_TRUE(space.connect(port));
}

// Makes a node of this process on `port`, connects `space` to it with one
// component `comp` (id compID) whose crank `comp`Crank (id crankID) the
// pool runs as fn, and starts two pool threads.
void StartOneCrank(MemoryManager& node, MyrSpace& space, uint16_t port, uint32_t compID, uint16_t crankID,
                   const std::string& comp, CrankFunction fn) {
    ASSERT_NO_FATAL_FAILURE(ConnectToTestNode(node, space, port));
    const std::string crank = comp + "Crank";
    ASSERT_TRUE(AddComponent(node, compID, comp.c_str(), 0, space.getID()));
    ASSERT_TRUE(AddCrank(node, crankID, compID, crank.c_str()));
    ASSERT_TRUE(space.registerCrankCallback(crank.c_str(), fn));
    ASSERT_TRUE(space.start(2));
}

// A node played here and a started space of the port that hosts one
// component, `comp`, whose crank `comp`Crank is `fn`.
struct OneCrankSpace {
    explicit OneCrankSpace(uint16_t port) : guard(port), port(port) {}
    void start(const char* spaceName, uint32_t compID, uint16_t crankID, const std::string& comp, CrankFunction fn) {
        space.reset(new MyrSpace(spaceName, true, 0, true));
        ASSERT_NO_FATAL_FAILURE(StartOneCrank(node, *space, port, compID, crankID, comp, fn));
        proc = space->getID();
    }
    // Puts a copy of m on the space's message queue, as the node does.
    bool post(DataMessage* m) { return node.processMemory->addToMsgQ(proc, m); }
    ShmPortGuard guard;
    const uint16_t port;
    MemoryManager node;
    std::unique_ptr<MyrSpace> space;
    uint16_t proc = 0;
};

// The space's API of a crank id (null when it has none).
MyrAPI* APIOf(MyrSpace& space, uint16_t crank) {
    space.threadPoolMutex.enter();
    auto it = space.myrAPIs.find(crank);
    MyrAPI* api = it == space.myrAPIs.end() ? nullptr : it->second;
    space.threadPoolMutex.leave();
    return api;
}

// The space's pool threads, as its tables hold them.
size_t PoolSize(MyrSpace& space) {
    space.threadPoolMutex.enter();
    const size_t n = space.threadPool.size();
    space.threadPoolMutex.leave();
    return n;
}

// Ends its run (returns -1) each time; the first time only once another
// thread holds its API's lock.
std::atomic<MyrAPI*> gEndingAPI{nullptr};
std::atomic<bool> gLockTaken{false};
std::atomic<int> gEndingCalls{0};
int8_t EndingCrank(MyrAPI* api) {
    if (api->waitForNewMessage(100) && gEndingCalls.fetch_add(1) == 0) {
        gEndingAPI = api;
        WaitUntil([] { return gLockTaken.load(); }, 60000);
    }
    return -1;
}

}  // namespace

// A crank that ends its run while another thread holds its API's lock past
// the end's wait, while its space runs or as it stops (the lock held on
// through the reconnect that follows, past its own wait to forget the run):
// the run must still end, or every later input is queued for a run that
// nobody runs (after the stop, the space keeps the API for its next
// connection).
TEST(MyrSpaceTest, ARunWhoseEndMissesItsAPIsLockStillEnds) {
    const struct {
        const char* name;
        bool stopping;
        bool heldThroughReconnect;
    } cases[] = {{"while the space runs", false, false},
                 {"as the space stops", true, false},
                 {"as the space stops, held through its reconnect", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gEndingAPI = nullptr;
        gLockTaken = false;
        gEndingCalls = 0;
        LogCollector endMissed;  // (outlives every thread that logs)
        ShmPortGuard guard(PORT_HELDEND);
        MemoryManager node;
        MyrSpace space("heldend", true, 0, true);
        ASSERT_NO_FATAL_FAILURE(StartOneCrank(node, space, PORT_HELDEND, 63, 73, "Ender", EndingCrank));
        const uint16_t proc = space.getID();
        ProcessMemory* pm = node.processMemory;
        DataMessage word(T(5, 5), 0);
        std::unique_ptr<DataMessage> input(MakeTrigger(63, 73, &word));
        ASSERT_TRUE(pm->addToMsgQ(proc, input.get()));
        ASSERT_TRUE(WaitUntil([] { return gEndingAPI.load() != nullptr; }, 30000));
        MyrAPI* api = gEndingAPI;

        std::thread stopper;
        if (c.stopping)
            stopper = std::thread([&] { space.shutdown(); });
        const bool stopped = !c.stopping || WaitUntil([&] { return !space.shouldContinue.load(); }, 30000);
        // The run ends now, with its API's lock held here until its end has
        // waited for it in vain. (After the connect, which makes the space
        // the log's receiver.)
        // The lock is held by a thread of its own (a reconnect takes the
        // pool lock, which comes before an API's), until it is let go.
        utils::LogSystem::SetLogReceiver(&endMissed);
        struct Holder {
            std::atomic<bool> go{false};
            std::thread thread;
            void letGo() {
                go = true;
                if (thread.joinable())
                    thread.join();
            }
            ~Holder() { letGo(); }
        } holder;
        holder.thread = std::thread([&] {
            api->apiMutex.enter();
            gLockTaken = true;
            while (!holder.go)
                utils::Sleep(1);
            api->apiMutex.leave();
        });
        const bool missed = WaitUntil([&] { return endMissed.count("'finish'") > 0; }, 30000);
        if (!c.heldThroughReconnect)
            holder.letGo();
        if (stopper.joinable())
            stopper.join();
        utils::LogSystem::SetLogReceiver(nullptr);
        ASSERT_TRUE(stopped);
        ASSERT_TRUE(missed) << "the run's end never waited for the lock";
        if (c.stopping) {
            ASSERT_EQ(APIOf(space, 73), api) << "the crank was left behind (held up past the space's end)";
            const bool connected = space.connect(PORT_HELDEND);
            holder.letGo();
            ASSERT_TRUE(connected);
            ASSERT_EQ(space.getID(), proc);
            ASSERT_TRUE(space.start(2));
        } else {
            EXPECT_TRUE(WaitUntil([&] { return !api->isRunning(); }, 30000)) << "the run never ended";
        }

        ASSERT_TRUE(pm->addToMsgQ(proc, input.get()));
        EXPECT_TRUE(WaitUntil([] { return gEndingCalls.load() == 2; }, 30000))
            << "the next input was queued for a run nobody runs";
        space.reset();
    }
}


// A host may size the pool while its threads come and go (threads above the
// target retire as they finish a pass).
TEST(MyrSpaceTest, APoolSizedByItsHostWhileItsThreadsRetireStaysWhole) {
    ShmPortGuard guard(PORT_HELDEND);
    MemoryManager node;
    MyrSpace space("resized", true, 0, true);
    ASSERT_NO_FATAL_FAILURE(ConnectToTestNode(node, space));
    space.threadPoolWaitLowerThreshold = 0;
    ASSERT_TRUE(space.start(2));
    // Sized up once all have started, and down again once the first has
    // retired: each resize meets threads that are starting or retiring.
    for (int i = 0; i < 40; i++) {
        const bool up = i % 2 == 0;
        ASSERT_TRUE(space.setThreadPoolSize(up ? 12 : 2));
        ASSERT_TRUE(WaitUntil([&] { return up ? PoolSize(space) >= 12 : PoolSize(space) < 12; }, 30000))
            << "resize " << i << ": the pool holds " << PoolSize(space) << " threads";
    }
    ASSERT_TRUE(space.setThreadPoolSize(3));
    EXPECT_TRUE(WaitUntil([&] { return PoolSize(space) == 3; }, 30000))
        << "the pool holds " << PoolSize(space) << " threads for a target of 3";
    space.reset();
    EXPECT_TRUE(space.threadPool.empty());
}

// Threads that retire from a pool sized down are on their way out until
// they have left its tables: no more of them retire than the pool has above
// its target, and a pool sized up meanwhile starts threads in their place.
TEST(MyrSpaceTest, APoolSizedUpWhileItsThreadsRetireGetsItsThreads) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "needs the step points of a test build";
#endif
    ShmPortGuard guard(PORT_HELDEND);
    MemoryManager node;
    MyrSpace space("retiring", true, 0, true);
    ASSERT_NO_FATAL_FAILURE(ConnectToTestNode(node, space));
    space.threadPoolWaitLowerThreshold = 0;  // (the pool grows only when sized)
    gHoldRetiring.held = 0;
    utils::SetStepHook(HoldPoolSteps);
    ASSERT_TRUE(space.start(4));
    gHoldRetiring.armed = true;
    ASSERT_TRUE(space.setThreadPoolSize(1));
    const bool retired = WaitUntil([] { return gHoldRetiring.held.load() >= 3; }, 30000);
    // Three threads are on their way out, one stays: the pool is sized up
    // again before they have left.
    const bool sized = space.setThreadPoolSize(4);
    gHoldRetiring.armed = false;
    const bool settled = WaitUntil([&] { return PoolSize(space) == 4; }, 30000);
    utils::SetStepHook(nullptr);
    ASSERT_TRUE(retired);
    ASSERT_TRUE(sized);
    EXPECT_TRUE(settled) << "the pool holds " << PoolSize(space) << " threads for a target of 4";
    EXPECT_EQ(gHoldRetiring.held.load(), 3) << "more threads retired than the pool had above its target";
    space.reset();
}

// An idle pool whose threads are all held up between two passes at once
// (a reconnect holding the pool lock, or a busy machine that schedules them
// late) has as many waiting threads as before: it must not grow. Threads
// between two passes that took nothing are still waiters; once stopped,
// they take their counts with them.
TEST(MyrSpaceTest, AnIdlePoolHeldUpBetweenItsPassesDoesNotGrow) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "needs the step points of a test build";
#endif
    ShmPortGuard guard(PORT_HELDEND);
    MemoryManager node;
    MyrSpace space("heldup", true, 0, true);
    ASSERT_NO_FATAL_FAILURE(ConnectToTestNode(node, space));
    ASSERT_TRUE(space.start(8));
    ASSERT_TRUE(WaitUntil([&] { return AllPlaced(space, 8); }, 30000));
    // Every thread ends its pass and is held before its next one; then all
    // go on at once, and one has picked its queue once a pass has begun.
    gHoldPasses.held = 0;
    utils::SetStepHook(HoldPasses);
    gHoldPasses.armed = true;
    const bool held = WaitUntil([] { return gHoldPasses.held.load() == 8; }, 30000);
    gFreePasses = 0;
    gHoldPasses.armed = false;
    const bool picked = WaitUntil([] { return gFreePasses.load() > 0; }, 30000);
    utils::SetStepHook(nullptr);
    ASSERT_TRUE(held) << gHoldPasses.held.load() << " of 8 threads came to the end of their pass";
    ASSERT_TRUE(picked);
    space.threadPoolMutex.enter();
    const uint16_t target = space.threadTarget;
    space.threadPoolMutex.leave();
    EXPECT_EQ(target, 8u) << "the pool grew while no input came";
    space.reset();
    for (int q = 0; q < 3; q++)
        EXPECT_EQ(WaitingOn(space, q), 0u) << "queue " << q;
}

// The threads counted as waiting at a pass's growth check are the others:
// an idle pool whose threads have all made their first pass grows once its
// threshold is its size.
TEST(MyrSpaceTest, AnIdlePoolOfAsManyThreadsAsItsThresholdGrows) {
    ShmPortGuard guard(PORT_HELDEND);
    MemoryManager node;
    MyrSpace space("atthreshold", true, 0, true);
    ASSERT_NO_FATAL_FAILURE(ConnectToTestNode(node, space));
    ASSERT_TRUE(space.start(8));
    ASSERT_TRUE(WaitUntil([&] { return AllPlaced(space, 8); }, 30000));
    space.threadPoolMutex.enter();
    space.threadPoolWaitLowerThreshold = 8;
    space.threadPoolMutex.leave();
    EXPECT_TRUE(WaitUntil([&] { return PoolSize(space) >= 13; }, 30000))
        << "the pool holds " << PoolSize(space) << " threads, 7 of them waiting besides the one that checks";
    space.reset();
}

// A reset while a host's thread is inside a call of one of the space's APIs,
// holding its lock: the API must outlive the call, which leaves the lock
// when it returns.
TEST(MyrSpaceTest, AResetWhileAHostThreadIsInsideAnAPICallLeavesThatAPIWhole) {
    ShmPortGuard guard(PORT_HELDEND);
    MemoryManager node;
    MyrSpace space("heldreset", true, 0, true);
    ASSERT_NO_FATAL_FAILURE(StartOneCrank(node, space, PORT_HELDEND, 64, 74, "Hosted", BesideCrank));
    gBesideCalls = 0;
    DataMessage word(T(5, 5), 0);
    std::unique_ptr<DataMessage> input(MakeTrigger(64, 74, &word));
    ASSERT_TRUE(node.processMemory->addToMsgQ(space.getID(), input.get()));
    ASSERT_TRUE(WaitUntil([] { return gBesideCalls.load() == 1; }, 30000));
    MyrAPI* api = APIOf(space, 74);
    ASSERT_NE(api, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return !api->isRunning(); }, 30000));
    std::atomic<bool> held{false}, resetDone{false};
    std::thread holder([&] {
        api->apiMutex.enter();
        held = true;
        WaitUntil([&] { return resetDone.load(); }, 60000);
        // Still the API's own lock, in the API's own memory.
        EXPECT_EQ(api->getInputQueueSize(), 0u);
        api->apiMutex.leave();
    });
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }, 30000));
    space.reset();
    resetDone = true;
    holder.join();
    EXPECT_TRUE(space.myrAPIs.empty());
}


// A crank that ended its run with inputs still queued, on an API that holds
// its most: an input past the bound is dropped, and the thread that dropped
// it runs the crank for what the API holds, since nothing else would make
// room. Each input here runs the crank once, whether it was queued or past
// the bound; the crank, once it takes again, gets everything queued.
TEST(MyrSpaceTest, ACrankThatEndedItsRunWithItsAPIFullIsRunForWhatItHolds) {
    OneCrankSpace at(PORT_FULLRUN);
    ASSERT_NO_FATAL_FAILURE(at.start("fullrun", 41, 51, "Refuser", RefusingCrank));
    MyrSpace& space = *at.space;
    // Inputs of 1 MB: the API holds its most (32 MB) after some 30.
    const std::string bytes(1u << 20, 'x');
    DataMessage big(T(5, 5), 0);
    big.setData("bytes", bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::unique_ptr<DataMessage> trigger(MakeTrigger(41, 51, &big));
    const int inputs = 40;
    for (int i = 0; i < inputs; i++) {
        ASSERT_TRUE(at.post(trigger.get()));
        // One run for it, ended before the next input comes.
        ASSERT_TRUE(WaitUntil([&] {
            MyrAPI* api = APIOf(space, 51);
            return gRefusingRuns.load() == i + 1 && api && !api->isRunning();
        }, 30000)) << "input " << i << ": runs " << gRefusingRuns.load();
    }
    MyrAPI* api = APIOf(space, 51);
    ASSERT_TRUE(api);
    const uint32_t held = api->getInputQueueSize();
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, static_cast<uint32_t>(inputs)) << "no input went past the API's bound";
    // One more, past the bound: the crank runs and takes what is queued.
    gRefusing = false;
    ASSERT_TRUE(at.post(trigger.get()));
    EXPECT_TRUE(WaitUntil([&] { return gRefusedTaken.load() == static_cast<int>(held); }, 30000))
        << "taken " << gRefusedTaken.load() << " of " << held;
    EXPECT_EQ(gRefusingRuns.load(), inputs + 1);
    EXPECT_EQ(api->getInputQueueSize(), 0u);
    space.reset();
}

namespace {

std::atomic<int> gCountedTaken{0};
int8_t CountingTakingCrank(MyrAPI* api) {
    while (api->waitForNewMessage(0))
        gCountedTaken++;
    return 0;
}

}  // namespace

// An input whose crank's API lock is not had within its wait (another
// thread keeps it) is not queued: the thread that took it off the queue
// drops it, counts it once in the space's drop report and goes on; the
// crank's next input runs it as before.
TEST(MyrSpaceTest, AnInputWhoseAPILockIsNotHadIsDroppedOnceAndThePoolGoesOn) {
    OneCrankSpace at(PORT_APILOCK);
    ASSERT_NO_FATAL_FAILURE(at.start("apilock", 42, 52, "Locked", CountingTakingCrank));
    MyrSpace& space = *at.space;
    DataMessage word(T(5, 5), 0);
    std::unique_ptr<DataMessage> trigger(MakeTrigger(42, 52, &word));
    ASSERT_TRUE(at.post(trigger.get()));
    ASSERT_TRUE(WaitUntil([] { return gCountedTaken.load() == 1; }, 30000));
    MyrAPI* api = APIOf(space, 52);
    ASSERT_TRUE(api);
    ASSERT_TRUE(WaitUntil([&] { return !api->isRunning(); }, 30000));

    LogCollector log;
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        api->apiMutex.enter();
        holding = true;
        WaitUntil([&] { return release.load(); }, 120000);
        api->apiMutex.leave();
    });
    const bool held = WaitUntil([&] { return holding.load(); }, 30000);
    const bool posted = held && at.post(trigger.get());
    // Reported in the pool's next pass.
    const bool reported = posted && WaitUntil([&] { return log.count("dropped 1 input(s)") == 1; }, 60000);
    release = true;
    holder.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(posted);
    ASSERT_TRUE(reported);
    EXPECT_EQ(api->getInputQueueSize(), 0u);
    EXPECT_EQ(gCountedTaken.load(), 1);
    ASSERT_TRUE(at.post(trigger.get()));
    EXPECT_TRUE(WaitUntil([] { return gCountedTaken.load() == 2; }, 30000));
    space.shutdown();
    EXPECT_EQ(log.count(") dropped "), 1);
    space.reset();
}

// A pool started on a space that has stopped: each thread finds the run
// flag down before its first pass and leaves at once, taking itself out of
// the space's tables (its id, written by its creator under the pool lock, is
// read under it), so that none stays counted as a live pool thread.
TEST(MyrSpaceTest, PoolThreadsStartedOnAStoppedSpaceLeaveItsTables) {
    MyrSpace space("stopped", true, 0, true);
    ASSERT_TRUE(space.shutdown());
    ASSERT_FALSE(space.shouldContinue.load());
    const uint16_t threads = 16;
    ASSERT_TRUE(space.start(threads));
    EXPECT_TRUE(WaitUntil([&] {
        space.threadPoolMutex.enter();
        const bool gone = space.threadPool.empty();
        space.threadPoolMutex.leave();
        return gone;
    }, 30000));
    space.reset();
}

// Every input a space drops is in a written line by the time the space has
// shut down, however quickly it shuts down and connects again (each end's
// report is a line of the same shape), and by the time its process has
// ended, also when it exits without shutting the space down while a count
// waits for the report's next line.
TEST(MyrSpaceTest, EveryDroppedInputIsInAWrittenLineThroughQuickReconnectsAndAtExit) {
    ThreadManager::Shutdown();  // no registry threads across the fork
    ShmPortGuard guard(PORT_DROPLINES);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_DROPLINES));
    uint16_t slot = 0;
    ASSERT_TRUE(AddCrankProcess(node, "droplines", 89, "Droplines", slot));
    DataMessage lost(T(6, 11), 0);
    lost.setTo(97);  // no component of that id: dropped as it is taken
    DataMessage direct(T(6, 11), 0);
    direct.setTo(89);

    const int CYCLES = 12, PER = 3;
    int ready[2], posted[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(posted), 0);
    pid_t cycler = StartChild([&] {
        close(ready[0]);
        close(posted[1]);
        LogCollector log;
        MyrSpace space("droplines", false, 0, true);
        for (int i = 0; i < CYCLES; i++) {
            if (!WaitUntil([&] { return space.connect(PORT_DROPLINES); }, 10000))
                return 11;
            if (!space.start(1))
                return 12;
            char c = 0;
            if (write(ready[1], &c, 1) != 1 || read(posted[0], &c, 1) != 1)
                return 13;
            space.shutdown();
        }
        const long long dropped = DroppedIn(log.lines);
        space.reset();
        if (dropped == CYCLES * PER)
            return 0;
        for (const std::string& l : log.lines)
            std::fprintf(stderr, "cycling space: %s\n", l.c_str());
        return 50 + static_cast<int>(dropped);
    });
    ASSERT_GT(cycler, 0);
    close(ready[1]);
    close(posted[0]);
    for (int i = 0; i < CYCLES; i++) {
        char c = 0;
        if (read(ready[0], &c, 1) != 1)
            break;
        for (int k = 0; k < PER; k++)
            EXPECT_TRUE(PostWhenRoom(node, slot, lost));
        EXPECT_EQ(write(posted[1], &c, 1), 1);
    }
    close(ready[0]);
    close(posted[1]);
    EXPECT_EQ(WaitChild(cycler), 0) << "50+N: the lines of the quick cycles counted N of "
                                    << CYCLES * PER;

    // A process that exits with its space up: the first drop is written at
    // once, the next ones wait for the report's next second when it ends.
    char logPath[] = "/tmp/zulta_droplines_XXXXXX";
    const int logFD = mkstemp(logPath);
    ASSERT_GE(logFD, 0);
    close(logFD);
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    pid_t ender = StartChild([&] {
        close(started[0]);
        LogSystem::SetLogFileOutput(logPath, false);
        gNoted = 0;
        MyrSpace* space = new MyrSpace("droplines", false, 0, true);  // never deleted nor shut down
        if (int rc = ConnectAndStart(*space, PORT_DROPLINES, "DroplinesComponentCrank", NotingCrank, 1))
            return rc;
        char c = 0;
        if (write(started[1], &c, 1) != 1)
            return 13;
        // The direct input, posted after the lost ones, is taken after they
        // were counted (one take at a time off the queue).
        if (!WaitUntil([] { return gNoted.load() == 1; }, 30000))
            return 14;
        std::exit(0);
    });
    ASSERT_GT(ender, 0);
    close(started[1]);
    auto logLines = [&] {
        std::vector<std::string> lines;
        std::ifstream in(logPath);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    };
    char c = 0;
    if (read(started[0], &c, 1) == 1) {
        EXPECT_TRUE(PostWhenRoom(node, slot, lost));
        EXPECT_TRUE(WaitUntil([&] { return DroppedIn(logLines()) == 1; }, 30000));
        for (int k = 0; k < 4; k++)
            EXPECT_TRUE(PostWhenRoom(node, slot, lost));
        EXPECT_TRUE(PostWhenRoom(node, slot, direct));
    }
    close(started[0]);
    EXPECT_EQ(WaitChild(ender), 0);
    const std::vector<std::string> lines = logLines();
    EXPECT_EQ(DroppedIn(lines), 5) << [&] {
        std::string all;
        for (const std::string& l : lines)
            all += l + "\n";
        return all;
    }();
    unlink(logPath);
}

// A host's calls and the space's own threads share what the pool lock
// guards: a host loads crank libraries while the pool resolves the crank
// of a library that cannot be loaded (each input tries it again), and a
// host thread posts while another connects the space again (which lets go
// of its memory manager and attaches a new one).
TEST(MyrSpaceTest, AHostsCallsShareThePoolsTablesWithItsThreads) {
    ShmPortGuard guard(PORT_LIBRARIES);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_LIBRARIES));
    uint16_t slot = 0;
    ASSERT_TRUE(node.processMemory->createNewProcess("libraries", slot));
    ASSERT_TRUE(AddComponent(node, 90, "Unloadable", 0, slot));
    ASSERT_TRUE(AddCrank(node, 90, 90, "UnloadableComponentCrank", "zlt_variant", "/nonexistent/libzlt_none.so"));
    MyrSpace space("libraries", false, 0, true);
    ASSERT_TRUE(WaitUntil([&] { return space.connect(PORT_LIBRARIES); }, 10000));
    ASSERT_TRUE(space.start(4));
    const int LOADS = 200;
    std::atomic<int> loaded{0};
    std::thread host([&] {
        // Each key is a new entry of the table (one file, named anew).
        for (int i = 1; i <= LOADS; i++) {
            const std::string key = std::string(static_cast<size_t>(i), '/') + ZLT_RELEASE;
            loaded += space.loadCrankFromLibrary("zlt_variant", key.c_str()) != nullptr;
        }
    });
    DataMessage direct(T(6, 12), 0);
    direct.setTo(90);
    for (int i = 0; i < 400; i++)
        EXPECT_TRUE(PostWhenRoom(node, slot, direct));
    host.join();
    EXPECT_EQ(loaded.load(), LOADS);
    EXPECT_TRUE(WaitUntil([&] { return node.processMemory->getMsgQCount(slot) == 0; }, 30000));
    std::vector<std::pair<std::string, const utils::Library*>> libs;
    ASSERT_TRUE(space.heldLibraries(libs, 5000));
    EXPECT_EQ(libs.size(), static_cast<size_t>(LOADS));

    std::atomic<bool> reconnecting{true};
    std::atomic<int> posts{0};
    std::thread poster([&] {
        DataMessage msg(T(6, 12), 0);
        while (reconnecting) {
            space.postMessage(&msg);
            posts++;
        }
    });
    for (int i = 0; i < 5; i++) {
        const int before = posts.load();
        EXPECT_TRUE(WaitUntil([&] { return space.connect(PORT_LIBRARIES); }, 10000));
        EXPECT_TRUE(WaitUntil([&] { return posts.load() > before; }, 10000));
    }
    reconnecting = false;
    poster.join();
    space.reset();
}

// A connect made while the space is connected ends that connection's pool
// threads; once connected again the space runs the pool its host started.
TEST(MyrSpaceTest, AConnectThatEndsAnEarlierConnectionsPoolStartsItAgain) {
    ShmPortGuard guard(PORT_REPOOL);
    MemoryManager node;
    MyrSpace space("repool", true, 0, true);
    gNoted = 0;
    ASSERT_NO_FATAL_FAILURE(StartOneCrank(node, space, PORT_REPOOL, 91, 91, "Repool", NotingCrank));
    ASSERT_TRUE(space.connect(PORT_REPOOL));  // again, without a reset
    space.threadPoolMutex.enter();
    const size_t threads = space.threadPool.size();
    space.threadPoolMutex.leave();
    EXPECT_GE(threads, 2u);
    DataMessage input(T(6, 13), 0);
    std::unique_ptr<DataMessage> trigger(MakeTrigger(91, 91, &input));
    ASSERT_TRUE(PostWhenRoom(node, space.getID(), *trigger));
    EXPECT_TRUE(WaitUntil([] { return gNoted.load() == 1; }, 10000)) << gNoted.load();
    space.reset();
}

namespace {

const uint16_t PORT_POOLLOCK = TestPort(47471);
const uint16_t PORT_STARVED = TestPort(47472);

// Lets the first pool thread start and holds every later one before its
// first pass until gStartsLetGo (as a starved machine leaves threads it
// has started unscheduled); counts the passes of the threads that run.
std::atomic<int> gStartsSeen{0};
std::atomic<bool> gStartsLetGo{false};
std::atomic<int> gPasses{0};
void HoldLaterStarts(const char* step) {
    if (std::strcmp(step, "MyrSpace.pool-thread-starts") == 0) {
        if (gStartsSeen++ >= 1)
            WaitUntil([] { return gStartsLetGo.load(); }, 60000);
    } else if (std::strcmp(step, "MyrSpace.pool-thread-passes") == 0) {
        gPasses++;
    }
}

}  // namespace

// A crank's API lock may be held a while (a host's call on the API, a post
// of the crank's under way): the pool thread that hands that crank an input
// waits for it, but holds none of the pool's tables meanwhile, which every
// other pool thread and the host's calls need.
TEST(MyrSpaceTest, AnInputWaitingForItsCranksAPIHoldsNoPoolLock) {
    OneCrankSpace s(PORT_POOLLOCK);
    ASSERT_NO_FATAL_FAILURE(s.start("poollock", 64, 74, "Waited", BesideCrank));
    gBesideCalls = 0;
    DataMessage word(T(5, 5), 0);
    std::unique_ptr<DataMessage> input(MakeTrigger(64, 74, &word));
    ASSERT_TRUE(s.post(input.get()));
    ASSERT_TRUE(WaitUntil([] { return gBesideCalls.load() == 1; }, 30000));
    MyrAPI* api = APIOf(*s.space, 74);
    ASSERT_NE(api, nullptr);
    ProcessMemory* pm = s.node.processMemory;
    // The next input is taken off the queue and waits for the API's lock,
    // held meanwhile by a thread of the test's own (the pool lock comes
    // before an API's: one thread does not take it while holding this one).
    std::atomic<bool> holding{false}, letGo{false};
    std::thread holder([&] {
        api->apiMutex.enter();
        holding = true;
        WaitUntil([&] { return letGo.load(); }, 60000);
        api->apiMutex.leave();
    });
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }, 30000));
    const bool posted = s.post(input.get());
    const bool taken = posted && WaitUntil([&] { return pm->getMsgQCount(s.proc) == 0; }, 30000);
    const bool had = taken && s.space->threadPoolMutex.enter(500, "test");
    if (had)
        s.space->threadPoolMutex.leave();
    letGo = true;
    holder.join();
    ASSERT_TRUE(posted);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(had) << "the pool lock was held while an input waited for its crank's API";
    s.space->reset();
}

namespace {

const uint16_t PORT_INHAND = TestPort(47481);

// While armed, holds each pool thread that has just taken an input; counts
// the passes that got past their input once let go.
std::atomic<bool> gInHandArmed{false};
std::atomic<int> gInHand{0};
std::atomic<int> gPastInput{0};
void HoldInputInHand(const char* step) {
    if (gInHandArmed.load() && std::strcmp(step, "MyrSpace.input-in-hand") == 0) {
        gInHand++;
        WaitUntil([] { return !gInHandArmed.load(); }, 60000);
    } else if (!gInHandArmed.load() && gInHand.load() && std::strcmp(step, "MyrSpace.drop-report") == 0) {
        gPastInput++;
    }
}

bool ManagerGone(MyrSpace& space) {
    space.threadPoolMutex.enter();
    const bool gone = space.manager == nullptr;
    space.threadPoolMutex.leave();
    return gone;
}

}  // namespace

// A pool thread that has taken an input and is held up before handing it on
// is one the space's end goes on without; a reset then lets go of the
// space's shared memory, but not of what that thread read before: it hands
// its input on (dropped now, its crank not run) and only then does the
// memory go. (A use of the freed memory shows in the address sanitizer's
// build.)
TEST(MyrSpaceTest, AResetKeepsTheMemoryAThreadItWentOnWithoutStillUses) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "needs the step points of a test build";
#endif
    OneCrankSpace s(PORT_INHAND);
    ASSERT_NO_FATAL_FAILURE(s.start("inhand", 64, 74, "Waited", BesideCrank));
    gBesideCalls = 0;
    gInHand = 0;
    gPastInput = 0;
    gInHandArmed = true;
    utils::SetStepHook(HoldInputInHand);
    DataMessage word(T(5, 5), 0);
    std::unique_ptr<DataMessage> input(MakeTrigger(64, 74, &word));
    const bool posted = s.post(input.get());
    const bool held = posted && WaitUntil([] { return gInHand.load() == 1; }, 30000);
    std::thread resetter([&] { s.space->reset(); });
    // The space's end gives up on the held thread, then the reset lets go
    // of the manager; the thread goes on after that.
    const bool dropped = held && WaitUntil([&] { return ManagerGone(*s.space); }, 60000);
    gInHandArmed = false;
    resetter.join();
    // The thread is done with its input, and leaves the space's tables
    // before the space goes.
    const bool past = held && WaitUntil([] { return gPastInput.load() > 0; }, 30000);
    const bool left = past && WaitUntil([&] { return PoolSize(*s.space) == 0; }, 30000);
    utils::SetStepHook(nullptr);
    ASSERT_TRUE(posted);
    ASSERT_TRUE(held);
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(past);
    EXPECT_TRUE(left);
    EXPECT_EQ(gBesideCalls.load(), 0) << "a crank ran after its space was reset";
}

// Threads the pool has started but the machine has not run yet will wait on
// the queues: a pass that finds few threads waiting counts them, or on a
// starved machine every pass would grow the pool again, for good.
TEST(MyrSpaceTest, ThreadsStartedButNotRunYetCountAsWaiting) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "needs the step points of a test build";
#endif
    ShmPortGuard guard(PORT_STARVED);
    MemoryManager node;
    MyrSpace space("starved", true, 0, true);
    ASSERT_NO_FATAL_FAILURE(ConnectToTestNode(node, space, PORT_STARVED));
    gStartsSeen = 0;
    gStartsLetGo = false;
    gPasses = 0;
    utils::SetStepHook(HoldLaterStarts);
    // The one thread that runs grows the pool by 5 at its first pass; those
    // 5 are held before theirs while it makes ten more.
    ASSERT_TRUE(space.start(1));
    const bool grown = WaitUntil([] { return gStartsSeen.load() >= 6; }, 30000);
    const int passes = gPasses.load();
    const bool passed = WaitUntil([&] { return gPasses.load() >= passes + 10; }, 30000);
    const int started = gStartsSeen.load();
    const size_t pool = PoolSize(space);
    gStartsLetGo = true;
    space.reset();
    utils::SetStepHook(nullptr);
    ASSERT_TRUE(grown);
    ASSERT_TRUE(passed);
    EXPECT_EQ(started, 6) << "the pool grew again for threads it had started";
    EXPECT_EQ(pool, 6u);
}

// A signal emitted while the space connects again (which lets go of its
// memory manager) ends with the manager it read before that manager goes:
// the emit reads it, then waits for the signal's own lock; the reconnect
// must not delete it meanwhile. (A use of the deleted manager shows in the
// address sanitizer's build.)
TEST(MyrSpaceTest, ASignalOnItsWayKeepsTheManagerThatAReconnectLetsGo) {
    ShmPortGuard guard(PORT_SIGNALWAY);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_SIGNALWAY));
    MyrSpace space("signalway", true, 0, true);
    ASSERT_TRUE(WaitUntil([&] { return space.connect(PORT_SIGNALWAY); }, 10000));
    MemoryManager* const first = __atomic_load_n(&space.manager, __ATOMIC_SEQ_CST);
    ASSERT_NE(first, nullptr);
    const MyrType type{{6, 14}};
    space.signalsMutex.enter();
    SignalStruct*& slot = space.signalList[type];
    if (!slot)
        slot = new SignalStruct();
    SignalStruct* entry = slot;
    space.signalsMutex.leave();

    entry->mutex.enter();
    std::atomic<bool> emitting{false}, emitted{false};
    std::thread emitter([&] {
        emitting = true;
        space.emitSignal(type, new DataMessage(type, 0));
        emitted = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return emitting.load(); }, 10000));
    std::atomic<bool> reconnected{false};
    std::thread reconnect([&] { reconnected = WaitUntil([&] { return space.connect(PORT_SIGNALWAY); }, 20000); });
    // The emit waits at most 3 s for the signal's lock before it gives up
    // without the manager: the lock is left well before that. A reconnect
    // that deletes the manager under the emit has a new one by then (on a
    // machine busy enough that it has not, this run shows nothing).
    WaitUntil([&] {
        MemoryManager* now = __atomic_load_n(&space.manager, __ATOMIC_SEQ_CST);
        return now && now != first;
    }, 2000);
    entry->mutex.leave();
    emitter.join();
    reconnect.join();
    EXPECT_TRUE(emitted.load());
    EXPECT_TRUE(reconnected.load());
    space.reset();
}

namespace {
MyrSpace* gExitSpace = nullptr;
std::atomic<bool> gExiting{false};
// At the report a process's end writes, on the exiting thread: whether this
// thread holds the space's pool lock (the lock's record names its holder),
// then the end.
void ProbePoolLockAtExitReport(const char* step) {
    if (!gExiting || std::strcmp(step, "MyrSpace.drop-report") != 0 || syscall(SYS_gettid) != getpid())
        return;
    const int holder = __atomic_load_n(&gExitSpace->threadPoolMutex.mutex->__data.__owner, __ATOMIC_RELAXED);
    _exit(holder == static_cast<int>(syscall(SYS_gettid)) ? 0 : 21);
}
}  // namespace

// A process that ends with a space up writes the space's drop report with
// the space's pool lock held: a reset on another thread, which deletes the
// memory manager the report names components through, waits for it.
TEST(MyrSpaceTest, TheReportWrittenAtTheProcesssEndHoldsTheSpacesPoolLock) {
    ThreadManager::Shutdown();  // no registry threads across the fork
    ShmPortGuard guard(PORT_EXITREPORT);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_EXITREPORT));
    pid_t child = StartChild([] {
        gExitSpace = new MyrSpace("exitreport", true, 0, true);  // never deleted nor shut down
        if (!WaitUntil([] { return gExitSpace->connect(PORT_EXITREPORT); }, 10000))
            return 11;
        if (!gExitSpace->start(1))
            return 12;
        utils::SetStepHook(ProbePoolLockAtExitReport);
        gExiting = true;
        std::exit(30);  // the probe ends the process before this code is its exit status
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(WaitChild(child), 0) << "21: the report read the space's memory manager without its pool lock; "
                                      "30: no report at the end";
}

namespace {
const uint16_t PORT_BUSYEND = TestPort(47451);
const uint16_t PORT_RESTART = TestPort(47452);

// Runs of a looping crank under way, and runs begun.
std::atomic<int> gLoopsIn{0};
std::atomic<int> gLoopRuns{0};
// Loops as the docs suggest until its space stops it.
int8_t LoopingCrank(MyrAPI* api) {
    gLoopRuns++;
    gLoopsIn++;
    while (api->shouldContinue())
        api->waitForNewMessage(200);
    gLoopsIn--;
    return 0;
}
// The built-in loop crank, counted the same way.
int8_t CountedBuiltInLoop(MyrAPI* api) {
    gLoopRuns++;
    gLoopsIn++;
    const int8_t result = Internal_Pong(api);
    gLoopsIn--;
    return result;
}
}  // namespace

// A crank that loops while its API says to go on ends with its space's
// shutdown however busy the space is: no run begins once the space's stop
// has begun (one that did would see the flag set for good while every wait
// returns nothing at once, and spin past the space's end).
TEST(MyrSpaceTest, ALoopingCrankEndsWithTheShutdownOfABusySpace) {
    const struct {
        const char* what;
        CrankFunction fn;
    } cranks[] = {{"a crank looping on shouldContinue", LoopingCrank},
                  {"a built-in loop crank", CountedBuiltInLoop}};
    for (const auto& c : cranks) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < 3; round++) {
            OneCrankSpace s(PORT_BUSYEND);
            gLoopsIn = 0;
            gLoopRuns = 0;
            ASSERT_NO_FATAL_FAILURE(s.start("busyend", 65, 75, "Busy", c.fn));
            // Posts keep coming (a few thousand a second) through the shutdown.
            std::atomic<bool> posting{true};
            std::thread poster([&] {
                DataMessage word(T(5, 5), 0);
                std::unique_ptr<DataMessage> input(MakeTrigger(65, 75, &word));
                while (posting) {
                    s.post(input.get());
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            });
            EXPECT_TRUE(WaitUntil([] { return gLoopRuns.load() >= 1; }, 10000));
            s.space->shutdown();
            // Every run ends, the ones begun during the shutdown too.
            EXPECT_TRUE(WaitUntil([] { return gLoopsIn.load() == 0; }, 30000))
                << gLoopsIn.load() << " run(s) still looping, " << gLoopRuns.load() << " begun";
            posting = false;
            poster.join();
            s.space.reset();
            EXPECT_EQ(gLoopsIn.load(), 0);
        }
    }
}

// A space started again after its reset or shutdown, then deleted, ends
// every thread it has, however it got them: no thread outlives the space.
// A start on a space that has shut down starts its pool at the next
// connect. Each order runs a few times in a child of its own, which must
// end normally.
TEST(MyrSpaceTest, ASpaceStartedAgainAfterItsEndEndsEveryThreadItHas) {
    ShmPortGuard guard(PORT_RESTART);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, PORT_RESTART));
    auto connected = [](MyrSpace& space) { return WaitUntil([&] { return space.connect(PORT_RESTART); }, 10000); };
    const struct {
        const char* what;
        std::function<int(MyrSpace&)> steps;
    } cases[] = {
        {"connect, start, reset, start, delete",
         [&](MyrSpace& space) {
             if (!connected(space) || !space.start(2))
                 return 11;
             space.reset();
             return space.start(2) ? 0 : 12;
         }},
        {"connect, start, shutdown, start, delete",
         [&](MyrSpace& space) {
             if (!connected(space) || !space.start(2))
                 return 11;
             space.shutdown();
             return space.start(2) ? 0 : 12;
         }},
        {"shutdown, setThreadPoolSize, delete (no node)",
         [&](MyrSpace& space) {
             space.shutdown();
             return space.setThreadPoolSize(4) ? 0 : 12;
         }},
        {"start (no node), reset, start, delete",
         [&](MyrSpace& space) {
             if (!space.start(2))
                 return 11;
             space.reset();
             return space.start(2) ? 0 : 12;
         }},
        {"connect, start, reset, start, connect: the pool runs at the size started",
         [&](MyrSpace& space) {
             if (!connected(space) || !space.start(2))
                 return 11;
             space.reset();
             if (!space.start(3))
                 return 12;
             if (PoolSize(space) != 0)
                 return 13;  // a shut-down space starts no thread
             if (!connected(space))
                 return 14;
             return WaitUntil([&] { return PoolSize(space) >= 3; }, 10000) ? 0 : 15;
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        n++;
        ThreadManager::Shutdown();  // no registry threads across the fork
        pid_t child = StartChild([&] {
            for (int round = 0; round < 4; round++) {
                std::unique_ptr<MyrSpace> space(
                    new MyrSpace(("restart" + std::to_string(n)).c_str(), true, 0, true));
                if (int rc = c.steps(*space))
                    return rc;
            }
            return 0;
        });
        ASSERT_GT(child, 0);
        EXPECT_EQ(WaitChild(child), 0);
    }
}

namespace {
// Signal waits that stepped into their wait.
std::atomic<int> gSignalWaits{0};
void NoteSignalWaits(const char* step) {
    if (std::strcmp(step, "MyrSpace.signal-wait") == 0)
        gSignalWaits++;
}
}  // namespace

// A reset wakes and fails every signal wait under way before it deletes the
// entries they wait on, and waits for the stores under way: the waiter's
// call returns null at once rather than at its time-out, nothing freed is
// touched, and the space's signals work again after the reset. No node is
// needed.
TEST(MyrSpaceTest, AResetFailsTheSignalWaitsUnderWayBeforeItDeletesTheirEntries) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "needs the step points of a test build";
#endif
    const MyrType type = T(7, 7);
    LogCollector log;
    utils::SetStepHook(NoteSignalWaits);
    for (int round = 0; round < 6; round++) {
        // Every other round signals are stored beside the reset.
        const bool storing = round % 2 == 1;
        SCOPED_TRACE(storing ? "with stores beside the reset" : "a wait alone");
        MyrSpace space("signalreset", true, 0, true);
        gSignalWaits = 0;
        std::atomic<int> got{0}, failed{0};
        std::atomic<bool> going{true}, done{false};
        std::thread waiter([&] {
            while (going) {
                if (DataMessage* m = space.waitForSignal(type, 120000)) {
                    got++;
                    delete m;
                } else {
                    failed++;
                }
            }
            done = true;
        });
        ASSERT_TRUE(WaitUntil(
            [&] {
                space.emitSignal(type, new DataMessage(type, 0));
                return got.load() >= 1;
            },
            10000));
        // The waiter is in a wait once it stepped into more waits than
        // it got signals from (each call steps in once; read in this order).
        ASSERT_TRUE(WaitUntil([&] { return gSignalWaits.load() > got.load(); }, 10000));
        std::atomic<bool> emitting{storing};
        std::thread emitter([&] {
            while (emitting)
                space.emitSignal(type, new DataMessage(type, 0));
        });
        space.reset();
        emitting = false;
        emitter.join();
        // With no signal beside it, the wait under way ends only by the
        // reset's failing it (it is two minutes long).
        if (!storing) {
            EXPECT_TRUE(WaitUntil([&] { return failed.load() >= 1; }, 30000));
        }
        going = false;
        // The waits after the reset end with the next signal.
        EXPECT_TRUE(WaitUntil(
            [&] {
                space.emitSignal(type, new DataMessage(type, 0));
                return done.load();
            },
            30000));
        waiter.join();
    }
    utils::SetStepHook(nullptr);
    // Every wait and store left in time: no entry was kept for one.
    EXPECT_EQ(log.count("signal entries are kept"), 0);
}

namespace {
// The first main loop to start is held at its start until let go; its
// start number in the thread registry is noted.
std::atomic<int> gLoopsHeld{0};
std::atomic<bool> gLoopHeld{false};
std::atomic<uint64_t> gHeldLoopStart{0};
void HoldFirstMainLoop(const char* step) {
    if (std::strcmp(step, "MyrSpace.main-loop-starts") != 0 || gLoopsHeld.fetch_add(1) != 0)
        return;
    gHeldLoopStart = ThreadManager::GetLocalThreadStats().start;
    gLoopHeld = true;
    WaitUntil([] { return !gLoopHeld.load(); }, 120000);
}
bool ThreadLive(uint64_t start) {
    uint32_t count = 0;
    ThreadStats* all = ThreadManager::GetAllThreadStats(count);
    bool live = false;
    for (uint32_t i = 0; i < count; i++)
        live = live || all[i].start == start;
    delete[] all;
    return live;
}
}  // namespace

// A main loop whose thread starts only after its space connected again (a
// busy machine; its reconnect's wait for it ran out) serves the connection
// it was started for, which has ended: it leaves at once, and never runs
// as a second loop of the new connection, whose end would then clear the
// new loop's running mark (the space would let go of the memory that loop
// still reads).
TEST(MyrSpaceTest, AMainLoopStartedLateLeavesTheNextConnectionToItsOwnLoop) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "needs the step points of a test build";
#endif
    const uint16_t port = TestPort(47458);
    ShmPortGuard guard(port);
    MemoryManager node;
    MyrSpace space("lateloop", true, 0, true);
    gLoopsHeld = 0;
    gLoopHeld = false;
    utils::SetStepHook(HoldFirstMainLoop);
    // However the test ends, the held loop goes on (before the space goes).
    struct LetGo {
        ~LetGo() {
            gLoopHeld = false;
            utils::SetStepHook(nullptr);
        }
    } letGo;
    ASSERT_NO_FATAL_FAILURE(ConnectToTestNode(node, space, port));
    const bool held = WaitUntil([] { return gLoopHeld.load(); }, 30000);
    const bool again = held && space.connect(port);
    gLoopHeld = false;
    const bool left = held && WaitUntil([] { return !ThreadLive(gHeldLoopStart.load()); }, 30000);
    ASSERT_TRUE(held) << "the first main loop did not start";
    ASSERT_NE(gHeldLoopStart.load(), 0u);
    ASSERT_TRUE(again);
    EXPECT_TRUE(left) << "the first connection's loop runs on in the second connection";
    space.reset();
}

// The thread registry's end (a program's teardown, a local node's end)
// cancels a connected space's main loop between its passes; the space
// deleted after that, and one whose loop of an earlier connection outlived
// its reconnect's wait, is not held up by a loop it lost, nor freed under
// one still running.
TEST(MyrSpaceTest, ASpaceDeletedAfterItsMainLoopWasCancelledEnds) {
    const uint16_t port = TestPort(47457);
    ShmPortGuard guard(port);
    MemoryManager node;
    ASSERT_TRUE(CreateTestNode(node, port));
    ExpectDeletionAfterTheRegistryEndedEnds("mainloopcancelled", [port](MyrSpace* space) {
        return WaitUntil([&] { return space->connect(port); }, 10000);
    });
}
