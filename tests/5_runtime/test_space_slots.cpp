// Process slots across real processes: a space that stalled long enough for
// the node to free its slot takes nothing from the space that claimed the
// slot after it, and two live processes never share one space name.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zulta/DataMessage.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrSpace.h>
#include <zulta/ProcessMemory.h>
#include <zulta/Utils.h>
#include "shm_port_guard.h"
#include "wait_helpers.h"

using namespace tevaku;

namespace {

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// ---- the space process (this program run again) ----

std::atomic<int> g_inputs{0};
std::atomic<bool> g_end{false};  // lock-free, so a signal handler may set it

void OnTerm(int) { g_end = true; }

int8_t CountInputs(MyrAPI* api) {
    while (api->shouldContinue()) {
        if (!api->waitForNewMessage(100))
            break;
        g_inputs++;
    }
    return 0;
}

void Say(const std::string& line) {
    std::printf("SLOTSPACE %s\n", line.c_str());
    std::fflush(stdout);
}

int ServeUntilTerm(MyrSpace* space);

// Connects once as an ad hoc space (exit 4 when refused), counts the inputs
// of its crank, asks isConnected every 20 ms and says when that turns false.
// SIGTERM shuts the space down and ends the process (exit 0).
int RunSpace(const char* name, uint16_t port, const char* crank) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
    MyrSpace* space = new MyrSpace(name, true, 0, false);
    if (!space->connect(port, false, nullptr)) {
        Say("refused");
        return 4;
    }
    Say("slot=" + std::to_string(space->getID()));
    bool registered = false;
    for (int i = 0; i < 500 && !(registered = space->registerCrankCallback(crank, CountInputs)); i++)
        utils::Sleep(20);
    if (!registered || !space->start(3)) {
        Say("could not register or start");
        return 5;
    }
    Say("ready");
    return ServeUntilTerm(space);
}

// Reports the crank's count and a lost connection until SIGTERM, then shuts
// the space down and ends the process (exit 0).
int ServeUntilTerm(MyrSpace* space) {
    bool connected = true;
    int said = -1;
    while (!g_end) {
        if (connected && !space->isConnected()) {
            connected = false;
            Say("disconnected");
        }
        int n = g_inputs.load();
        if (n != said) {
            said = n;
            Say("count=" + std::to_string(n));
        }
        utils::Sleep(20);
    }
    space->shutdown();
    delete space;
    Say("ended");
    return 0;
}

// A host that starts its pool before it connects and retries connect until
// it succeeds: its first connect must be refused (a live process holds the
// name; exit 6 when not). It says whether the refused space counts itself
// connected, waits for the file `go`, retries every 100 ms, says the size of
// its pool once connected, then registers its crank and serves as above.
int RunRetryingSpace(const char* name, uint16_t port, const char* crank, const char* go) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
    MyrSpace* space = new MyrSpace(name, true, 0, false);
    space->start(5);
    if (space->connect(port, false, nullptr)) {
        Say("connected at the first try");
        return 6;
    }
    Say(space->isConnected() ? "refused but connected" : "refused, not connected");
    while (!g_end && access(go, F_OK) != 0)
        utils::Sleep(5);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!space->connect(port, false, nullptr)) {
        if (g_end || std::chrono::steady_clock::now() > until) {
            Say("never connected");
            return 7;
        }
        utils::Sleep(100);
    }
    space->threadPoolMutex.enter();
    const size_t threads = space->threadPool.size();
    space->threadPoolMutex.leave();
    Say("retried pool=" + std::to_string(threads));
    bool registered = false;
    for (int i = 0; i < 500 && !(registered = space->registerCrankCallback(crank, CountInputs)); i++)
        utils::Sleep(20);
    if (!registered) {
        Say("could not register");
        return 5;
    }
    Say("ready");
    return ServeUntilTerm(space);
}

class SpaceSlots : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zulta_slots_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        spaces.clear();
        if (node && node->running()) {
            node->signal(SIGTERM);
            node->waitExit(10000);
        }
        node.reset();
        guard.reset();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    void startNode(uint16_t nodePort, const std::string& setupXml) {
        port = nodePort;
        guard.reset(new ShmPortGuard(port));
        std::string setup = dir + "/setup.xml";
        ASSERT_TRUE(utils::WriteAFile(setup.c_str(), setupXml.c_str(),
                                      static_cast<uint32_t>(setupXml.size())));
        std::string ready = dir + "/node.ready";
        // A node refuses a port whose index entry still looks alive for half
        // a second after an earlier node there; try again after that.
        for (int attempt = 0; attempt < 4; attempt++) {
            node.reset(new Proc(MYRNODE_PATH,
                                {"port=" + std::to_string(port), "setup=" + setup, "readyfile=" + ready},
                                {}, dir + "/node" + std::to_string(attempt) + ".out"));
            WaitUntil([&] { return !node->running() || !ReadAll(ready).empty(); }, 30000);
            if (!ReadAll(ready).empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
        ASSERT_TRUE(WaitForText(ready, "READY", 100)) << ReadAll(node->out);
    }

    // (retryGo: the space is a retrying one, which retries once that file is there.)
    Proc* startSpace(const std::string& name, const std::string& crank, const std::string& retryGo = "") {
        std::string out = dir + "/space" + std::to_string(spaces.size()) + ".out";
        std::vector<std::string> env = {"ZULTA_SLOT_SPACE=" + name, "ZULTA_SLOT_PORT=" + std::to_string(port),
                                        "ZULTA_SLOT_CRANK=" + crank};
        if (!retryGo.empty())
            env.push_back("ZULTA_SLOT_RETRY_GO=" + retryGo);
        spaces.emplace_back(new Proc("/proc/self/exe", {"--gtest_filter=SlotSpace.Run"}, env, out));
        return spaces.back().get();
    }

    // Slot number a space reported once ready; 0 when it did not get ready.
    int readySlot(Proc* p) {
        if (!WaitForText(p->out, "SLOTSPACE ready", 30000))
            return 0;
        std::string text = ReadAll(p->out);
        size_t at = text.find("SLOTSPACE slot=");
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 15);
    }

    static int lastCount(Proc* p) {
        std::string text = ReadAll(p->out);
        size_t at = text.rfind("SLOTSPACE count=");
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 16);
    }

    std::string dir;
    uint16_t port = 0;
    std::unique_ptr<Proc> node;
    std::vector<std::unique_ptr<Proc>> spaces;
    std::unique_ptr<ShmPortGuard> guard;
};

}  // namespace

// The space process's body; it runs only when a test starts it.
TEST(SlotSpace, Run) {
    const char* name = std::getenv("ZULTA_SLOT_SPACE");
    if (!name)
        GTEST_SKIP() << "started by the slot tests only";
    const char* port = std::getenv("ZULTA_SLOT_PORT");
    const char* crank = std::getenv("ZULTA_SLOT_CRANK");
    if (const char* go = std::getenv("ZULTA_SLOT_RETRY_GO"))
        _exit(RunRetryingSpace(name, static_cast<uint16_t>(std::atoi(port ? port : "0")), crank ? crank : "", go));
    _exit(RunSpace(name, static_cast<uint16_t>(std::atoi(port ? port : "0")), crank ? crank : ""));
}

// A space stopped past the node's reclaim time loses its slot; a second
// space claims the same slot number and gets a stream of messages while the
// first runs again: the second gets every message, and the first reports
// itself disconnected without taking any of them.
TEST_F(SpaceSlots, StalledSpaceTakesNothingFromTheNextOwnerOfItsSlot) {
    startNode(TestPort(47051),
              "<node id=\"1\">"
              "<component name=\"SinkA\" crank=\"CountA\" space=\"SpaceA\">"
              "<trigger name=\"a\" type=\"110.1\" /></component>"
              "<component name=\"SinkB\" crank=\"CountB\" space=\"SpaceB\">"
              "<trigger name=\"b\" type=\"110.2\" /></component>"
              "</node>");
    Proc* a = startSpace("SpaceA", "CountA");
    int slotA = readySlot(a);
    ASSERT_GT(slotA, 0) << ReadAll(a->out);

    // The stop must outlast the node's reclaim time (its status goes stale
    // after 3 s). A process stopped while it holds the region lock holds up
    // the node as well: then it runs again for a moment and is stopped anew.
    const std::string freeing = "freeing slot " + std::to_string(slotA) + "\n";
    bool freed = false;
    for (int attempt = 0; attempt < 3 && !freed; attempt++) {
        size_t before = Occurrences(ReadAll(node->out), freeing);
        a->signal(SIGSTOP);
        freed = WaitUntil([&] { return Occurrences(ReadAll(node->out), freeing) > before; }, 20000);
        if (!freed) {
            a->signal(SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    ASSERT_TRUE(freed) << ReadAll(node->out);

    Proc* b = startSpace("SpaceB", "CountB");
    ASSERT_EQ(readySlot(b), slotA) << ReadAll(b->out);

    // A stream for the second space; the first runs again a third of the
    // way through, while messages wait in the slot's queue.
    const int N = 3000;
    MemoryManager mm;
    ASSERT_TRUE(mm.connect(port, false));
    int refused = 0;
    for (int i = 0; i < N; i++) {
        if (i == N / 3)
            a->signal(SIGCONT);
        DataMessage m(MyrType{{110, 2}}, 0);
        m.setInt("i", i);
        refused += !mm.processMemory->addToMsgQ(0, &m);
    }
    ASSERT_EQ(refused, 0);
    EXPECT_TRUE(WaitUntil([&] { return lastCount(b) == N; }, 30000))
        << "the second space got " << lastCount(b) << " of " << N;
    EXPECT_TRUE(WaitForText(a->out, "SLOTSPACE disconnected", 20000)) << ReadAll(a->out);
    std::string outA = ReadAll(a->out);
    const std::string lost = "no longer holds process slot " + std::to_string(slotA) +
                             " (freed, or claimed by another process)";
    EXPECT_NE(outA.find(lost), std::string::npos) << outA;
    EXPECT_EQ(outA.find("Couldn't find crank"), std::string::npos) << outA;
    // The second space keeps its slot.
    std::string outB = ReadAll(b->out);
    EXPECT_EQ(outB.find("SLOTSPACE disconnected"), std::string::npos) << outB;
    EXPECT_EQ(lastCount(b), N);
}

// While a space's process is alive, a second process with the same space
// name is refused with a line that says why; once the first has ended
// (shut down, or killed), the name connects again and gets its slot.
TEST_F(SpaceSlots, SecondLiveProcessOfANameIsRefusedAndTheNameReusedAfterwards) {
    startNode(TestPort(47052),
              "<node id=\"1\">"
              "<component name=\"TwinSink\" crank=\"CountT\" space=\"Twin\">"
              "<trigger name=\"t\" type=\"111.1\" /></component>"
              "</node>");
    struct Case {
        const char* how;
        bool kill;
    };
    const Case cases[] = {{"shut down", false}, {"killed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Proc* first = startSpace("Twin", "CountT");
        int slot = readySlot(first);
        ASSERT_GT(slot, 0) << ReadAll(first->out);

        Proc* second = startSpace("Twin", "CountT");
        // It ends of itself (exit 4, or a sanitizer's own code after a
        // report about something else).
        EXPECT_NE(second->waitExit(30000), -1) << ReadAll(second->out);
        EXPECT_NE(ReadAll(second->out).find("SLOTSPACE refused"), std::string::npos)
            << ReadAll(second->out);
        std::string said = "refused: process slot " + std::to_string(slot) +
                           " of that name belongs to the running process " +
                           std::to_string(first->pid);
        EXPECT_NE(ReadAll(second->out).find(said), std::string::npos) << ReadAll(second->out);

        // The first still has its slot and its inputs.
        {
            MemoryManager mm;
            ASSERT_TRUE(mm.connect(port, false));
            DataMessage m(MyrType{{111, 1}}, 0);
            ASSERT_TRUE(mm.processMemory->addToMsgQ(0, &m));
        }
        EXPECT_TRUE(WaitUntil([&] { return lastCount(first) == 1; }, 20000)) << ReadAll(first->out);

        if (c.kill) {
            first->kill9();
        } else {
            first->signal(SIGTERM);
            EXPECT_TRUE(WaitForText(first->out, "SLOTSPACE ended", 30000)) << ReadAll(first->out);
            first->waitExit(30000);
        }
        Proc* again = startSpace("Twin", "CountT");
        EXPECT_EQ(readySlot(again), slot) << ReadAll(again->out);
        again->signal(SIGTERM);
        EXPECT_TRUE(WaitForText(again->out, "SLOTSPACE ended", 30000)) << ReadAll(again->out);
        again->waitExit(30000);
    }
}

// A space started before it connects whose connect is refused (a live
// process holds its name) touches no queue: every one of a stream of posts
// reaches the space that holds the name, and the refused space does not
// count itself connected. Once the holder has ended, the retry connects with
// the pool the host started, and its crank gets every input.
TEST_F(SpaceSlots, ARefusedConnectServesNoQueueAndItsRetryHasItsPool) {
    startNode(TestPort(47053),
              "<node id=\"1\">"
              "<component name=\"HeldSink\" crank=\"CountH\" space=\"Held\">"
              "<trigger name=\"h\" type=\"112.1\" /></component>"
              "</node>");
    Proc* holder = startSpace("Held", "CountH");
    ASSERT_GT(readySlot(holder), 0) << ReadAll(holder->out);
    const std::string go = dir + "/retry.go";
    Proc* retrying = startSpace("Held", "CountH", go);
    ASSERT_TRUE(WaitForText(retrying->out, "SLOTSPACE refused", 30000)) << ReadAll(retrying->out);
    EXPECT_NE(ReadAll(retrying->out).find("SLOTSPACE refused, not connected"), std::string::npos)
        << ReadAll(retrying->out);

    auto post = [&](int n) {
        MemoryManager mm;
        if (!mm.connect(port, false))
            return -1;
        int refused = 0;
        for (int i = 0; i < n; i++) {
            DataMessage m(MyrType{{112, 1}}, 0);
            m.setInt("i", i);
            refused += !mm.processMemory->addToMsgQ(0, &m);
        }
        return refused;
    };
    const int N = 500;
    ASSERT_EQ(post(N), 0);
    EXPECT_TRUE(WaitUntil([&] { return lastCount(holder) == N; }, 30000))
        << "the holder got " << lastCount(holder) << " of " << N << "\n"
        << ReadAll(retrying->out);

    holder->signal(SIGTERM);
    EXPECT_TRUE(WaitForText(holder->out, "SLOTSPACE ended", 30000)) << ReadAll(holder->out);
    holder->waitExit(30000);
    ASSERT_TRUE(utils::WriteAFile(go.c_str(), "go", 2));
    ASSERT_TRUE(WaitForText(retrying->out, "SLOTSPACE ready", 60000)) << ReadAll(retrying->out);
    std::string said = ReadAll(retrying->out);
    size_t at = said.find("SLOTSPACE retried pool=");
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_GE(std::atoi(said.c_str() + at + 23), 5) << said;

    const int M = 200;
    ASSERT_EQ(post(M), 0);
    EXPECT_TRUE(WaitUntil([&] { return lastCount(retrying) == M; }, 30000))
        << "the retried space got " << lastCount(retrying) << " of " << M << "\n"
        << ReadAll(retrying->out);
    retrying->signal(SIGTERM);
    EXPECT_TRUE(WaitForText(retrying->out, "SLOTSPACE ended", 30000)) << ReadAll(retrying->out);
    retrying->waitExit(30000);
}
