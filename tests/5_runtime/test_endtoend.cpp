// End-to-end: the node stand-in and the test child program as real
// processes on their own ports, talking through shared memory.
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zulta/DataMessage.h>
#include <zulta/ComponentMemory.h>
#include <zulta/DataMapsMemory.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrSpace.h>
#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>
#include <zulta/TemporalMemory.h>
#include <zulta/UnitTestFramework.h>
#include <zulta/Utils.h>
#include <zulta/xml_parser.h>
#include "MyrNodeCore.h"
#include "log_collector.h"
#include "proc_stats.h"
#include "shm_port_guard.h"
#include "wait_helpers.h"

using namespace tevaku;

namespace {

// Starts the end-to-end roles program in a role (env: more "NAME=value"
// for it); the role is its first argument and in ZE2E_ROLE.
pid_t StartRole(const char* role, uint16_t port, const std::string& out, const char* lock = nullptr,
                const std::vector<std::string>& env = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        if (lock)
            setenv("ZE2E_LOCK", lock, 1);
        for (const std::string& e : env)
            setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
        setenv("ZE2E_ROLE", role, 1);
        setenv("ZE2E_PORT", std::to_string(port).c_str(), 1);
        setenv("ZE2E_OUT", out.c_str(), 1);
        execl(ENDTOEND_ROLES_PATH, "endtoend_roles", role, static_cast<char*>(nullptr));
        _exit(98);
    }
    return pid;
}

// Exit code of a started role process, -1 when it did not end normally
// within ms (it is killed then).
int WaitRole(pid_t pid, int ms) {
    if (pid <= 0)
        return -1;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);;) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The pid of a role started in the test, reaped (and killed first, also
// when stopped) when the test ends.
struct Reaped {
    pid_t pid;
    ~Reaped() {
        if (pid > 0) {
            kill(pid, SIGCONT);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Exit code within ms (-1: killed, or did not end normally).
    int wait(int ms) {
        int rc = WaitRole(pid, ms);
        pid = -1;
        return rc;
    }
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zulta_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        child.reset();
        if (node && node->running()) {
            if (node->pid > 0)
                kill(node->pid, SIGTERM);
            node->waitExit(10000);
        }
        node.reset();
        guard.reset();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // A restart keeps what the port holds, as a node started again after a
    // crash finds it.
    void startNode(uint16_t port, const std::string& setupXml, bool restart = false) {
        if (!restart)
            guard.reset(new ShmPortGuard(port));
        std::string setup = dir + "/setup.xml";
        ASSERT_TRUE(utils::WriteAFile(setup.c_str(), setupXml.c_str(),
                                      static_cast<uint32_t>(setupXml.size())));
        std::string ready = dir + "/node.ready";
        unlink(ready.c_str());
        // A node refuses a port another node still holds (that of a test
        // program that is ending, say); try again after that.
        for (int attempt = 0; attempt < 4; attempt++) {
            std::string tag = dir + "/node" + std::to_string(++nodeStarts);
            node.reset(new Proc(MYRNODE_PATH,
                                {"port=" + std::to_string(port), "setup=" + setup,
                                 "readyfile=" + ready},
                                {}, tag + ".out", tag + ".err"));
            // A generous bound: a busy machine or a sanitizer build starts
            // the node slowly.
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < end && node->running() &&
                   ReadAll(ready).empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!ReadAll(ready).empty() || node->running())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
        ASSERT_TRUE(WaitForText(ready, "READY", 100)) << ReadAll(node->out);
    }

    // A child that attaches is given a port of the test's own: without one
    // it would attach to whatever node runs on the default port.
    void startChild(const std::vector<std::string>& args, const char* var = nullptr) {
        bool ported = false, attaches = true;
        for (const auto& a : args) {
            if (a.rfind("port=", 0) == 0 && !ported) {
                unsigned p = static_cast<unsigned>(std::atoi(a.c_str() + 5));
                ported = p >= kTestPortPoolFirst && p < kTestPortPoolFirst + kTestPortPoolSize;
            }
            attaches = attaches && a.rfind("mode=noconnect", 0) != 0;
        }
        ASSERT_TRUE(ported || !attaches) << "a child that attaches needs a pool port";
        // A fresh output file per start, so no earlier child's lines are read.
        std::string tag = dir + "/child" + std::to_string(++starts);
        child.reset(new Proc(MYRTESTCHILD_PATH, args,
                             {var ? std::string("T14_VAR=") + var : std::string("T14_VAR")},
                             tag + ".out", tag + ".err"));
    }

    // Starts a node whose one component, `component`, the answerer role
    // hosts (writing to `out`, answering each request delayMS after it took
    // it), and connects `asker` to that node; *id is the component's id.
    void startAnswerer(uint16_t port, const std::string& component, int delayMS, const std::string& out,
                       Reaped& answerer, MyrSpace& asker, uint32_t* id) {
        startNode(port, "<node id=\"1\"><component name=\"" + component + "\" crank=\"" + component +
                            "ComponentCrank\" space=\"AnswerHost\" /></node>");
        answerer.pid = StartRole("answerer", port, out, nullptr,
                                 {"ZE2E_NAME=" + component, "ZE2E_DELAY=" + std::to_string(delayMS)});
        ASSERT_TRUE(WaitForText(out + ".n", "1", 30000)) << "the answerer of " << component << " did not start";
        ASSERT_TRUE(asker.connect(port, false, nullptr));
        *id = asker.getComponentID(component.c_str());
        ASSERT_NE(*id, 0u) << component;
    }

    // Posts a message into the node's message queue as a component would.
    void post(uint16_t port, DataMessage& msg) {
        MemoryManager mm;
        ASSERT_TRUE(mm.connect(port, false));
        ASSERT_TRUE(mm.processMemory->addToMsgQ(0, &msg));
    }

    std::string dir;
    std::unique_ptr<Proc> node, child;
    std::unique_ptr<ShmPortGuard> guard;
    int starts = 0;
    int nodeStarts = 0;
};

TEST_F(EndToEnd, ChildArgumentsAndEnvironment) {
    // Defaults, with T14_VAR unset; the port is the test's own.
    const std::string port = std::to_string(TestPort(47032));
    startChild({"port=" + port});
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD started", 5000));
    std::string first = ReadAll(child->out);
    std::string expect = "T14CHILD started space=Ext1 port=" + port + " mode=run cwd=" +
                         utils::GetCurrentDir() + " T14_VAR=(unset) pid=" +
                         std::to_string(child->pid) + "\n";
    EXPECT_EQ(first.substr(0, expect.size()), expect);
    EXPECT_TRUE(WaitForText(child->err, "T14CHILD stderr-check space=Ext1\n", 2000));
    child->kill9();

    // The default port, in the mode that never attaches.
    startChild({"mode=noconnect"});
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD started", 5000));
    EXPECT_NE(ReadAll(child->out).find("space=Ext1 port=10000 mode=noconnect"), std::string::npos)
        << ReadAll(child->out);
    child->kill9();

    // First matching key wins, a longer key is not the key, modes compare
    // exactly ("Hang" runs), and "noconnect" never attaches.
    startChild({"portx=5", "port=47033", "port=47034", "space=Other", "mode=noconnect",
                "mode=Hang"},
               "hello");
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD started", 5000));
    EXPECT_NE(ReadAll(child->out).find(
                  "space=Other port=47033 mode=noconnect cwd="),
              std::string::npos)
        << ReadAll(child->out);
    EXPECT_NE(ReadAll(child->out).find("T14_VAR=hello"), std::string::npos) << ReadAll(child->out);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(child->running());
    EXPECT_EQ(ReadAll(child->out).find("waiting to connect"), std::string::npos);
}

// The node program prints its usage on --help and refuses what it does not
// know; either way it ends at once without making anything for the port.
TEST_F(EndToEnd, NodeProgramHelpAndBadArguments) {
    const std::string port = std::to_string(TestPort(47039));
    guard.reset(new ShmPortGuard(TestPort(47039)));
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* out;  // expected on standard output ("" for none)
        std::string err;  // expected on standard error
    };
    const Case cases[] = {
        {{"port=" + port, "--help"}, 0, "usage: MyrNode [port=N]", ""},
        {{"-h"}, 0, "usage: MyrNode", ""},
        {{"port=" + port, "bogus=1"}, 2, "", "unknown argument 'bogus=1'\nusage: MyrNode"},
        {{"port=" + port, "--port", port}, 2, "", "unknown argument '--port'"},
        {{"port=70000"}, 2, "", "port must be a number from 1 to 65535, not '70000'"},
        {{"port=" + port + "x"}, 2, "", "port must be a number"},
        {{"port=0"}, 2, "", "port must be a number"},
        // Which of two would be meant cannot be told.
        {{"port=" + port, "port=" + port + "1"}, 2, "",
         "argument 'port' given more than once ('port=" + port + "' and 'port=" + port + "1')\nusage: MyrNode"},
        {{"setup=a.xml", "port=" + port, "setup=b.xml"}, 2, "", "argument 'setup' given more than once"},
        {{"readyfile=" + dir + "/r1", "readyfile=" + dir + "/r2"}, 2, "", "argument 'readyfile' given more than once"},
        // A ready file that cannot be written would keep a script waiting.
        {{"port=" + port, "readyfile=" + dir + "/no/such/folder"}, 2, "",
         "cannot write the ready file " + dir + "/no/such/folder: No such file or directory"},
        {{"port=" + port, "readyfile=" + dir}, 2, "", "cannot write the ready file " + dir + ": Is a directory"},
        // An empty value (an unset variable in a script) is refused: an
        // empty ready file name would keep a script waiting for ever, an
        // empty setup would start a node without its components.
        {{"port=" + port, "readyfile="}, 2, "", "argument 'readyfile' is empty"},
        {{"port=" + port, "setup="}, 2, "", "argument 'setup' is empty"},
        {{"port="}, 2, "", "argument 'port' is empty"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string tag = dir + "/args" + std::to_string(n++);
        Proc p(MYRNODE_PATH, c.args, {}, tag + ".out", tag + ".err");
        ASSERT_EQ(p.waitExit(20000), c.exit) << c.args.back();
        if (*c.out) {
            EXPECT_NE(ReadAll(p.out).find(c.out), std::string::npos) << ReadAll(p.out);
        }
        EXPECT_NE(ReadAll(p.err).find(c.err), std::string::npos) << ReadAll(p.err);
        std::string made = "ls /dev/shm | grep -qE '_" + port + "(_|$)'";
        EXPECT_NE(system(made.c_str()), 0) << "objects made for the port: " << c.args.back();
    }
}

TEST_F(EndToEnd, CrashAfterExitsWithThreeWithoutShuttingDown) {
    startNode(TestPort(47034), "<node id=\"1\"></node>");
    std::string ready = dir + "/child.ready";
    startChild({"port=" + std::to_string(TestPort(47034)), "space=Crashy", "mode=crashafter", "ms=500", "readyfile=" + ready});
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD connected space=Crashy", 10000))
        << ReadAll(child->out);
    auto connected = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadAll(ready), "READY\n");
    EXPECT_EQ(child->waitExit(5000), 3);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - connected)
                    .count();
    EXPECT_GE(took, 400);
    EXPECT_NE(ReadAll(child->out).find("T14CHILD crashing now (exit 3)\n"), std::string::npos);
    // The node saw the greeting but never a process shutdown; it frees the
    // slot once the status goes stale.
    EXPECT_TRUE(WaitForText(node->out, "greeting from slot", 2000));
    EXPECT_TRUE(WaitForText(node->out, "freeing slot", 8000)) << ReadAll(node->out);
    EXPECT_EQ(ReadAll(node->out).find("shutdown from slot"), std::string::npos);
}

TEST_F(EndToEnd, HangShutsSpaceDownAndKeepsRunning) {
    startNode(TestPort(47035), "<node id=\"1\"></node>");
    startChild({"port=" + std::to_string(TestPort(47035)), "space=Hanger", "mode=hang"});
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD connected space=Hanger", 10000))
        << ReadAll(child->out);
    EXPECT_TRUE(WaitForText(node->out, "shutdown from slot", 5000)) << ReadAll(node->out);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(child->running());
    EXPECT_EQ(ReadAll(child->out).find("alive"), std::string::npos);
}

TEST_F(EndToEnd, RunReportsAliveAndNodeStopEndsSpace) {
    startNode(TestPort(47036), "<node id=\"1\"></node>");
    startChild({"port=" + std::to_string(TestPort(47036)), "space=Runner"});
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD alive 1\n", 10000)) << ReadAll(child->out);
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD alive 2\n", 3000));
    if (node->pid > 0)
        kill(node->pid, SIGTERM);
    EXPECT_EQ(node->waitExit(10000), 0);
    // Routine events print nothing: a clean start clears nothing and the
    // space's queues grow without a line; the space's last line names no
    // address.
    ASSERT_TRUE(WaitForText(child->out, "MyrSpace 'Runner' has shut down (", 5000));
    std::string childOut = ReadAll(child->out);
    EXPECT_EQ(ReadAll(node->out).find("Cleared"), std::string::npos) << ReadAll(node->out);
    EXPECT_EQ(childOut.find("SetupQ"), std::string::npos) << childOut;
    size_t last = childOut.find("has shut down (");
    std::string lastLine = childOut.substr(last, childOut.find('\n', last) - last);
    EXPECT_EQ(lastLine.find("0x"), std::string::npos) << lastLine;
    // The space got CTRL_SYSTEM_SHUTDOWN and said goodbye before the node left.
    EXPECT_NE(ReadAll(node->out).find("shutdown from slot"), std::string::npos)
        << ReadAll(node->out);
    // The node removed its regions and locks (the still running child may
    // re-open its own queue semaphore, which is not the node's to remove).
    std::string left = "ls /dev/shm | grep -qE '^Shmem_.*_" + std::to_string(TestPort(47036)) + "(_|$)'";
    EXPECT_NE(system(left.c_str()), 0) << "shared-memory regions of the port remain";
}

// A second node on a port where one runs is refused on standard error,
// naming the first one's process and what to do; the first runs on.
TEST_F(EndToEnd, SecondNodeOnAPortIsRefusedNamingTheFirst) {
    const uint16_t port = TestPort(47045);
    startNode(port, "<node id=\"1\"/>");
    std::string tag = dir + "/second";
    Proc second(MYRNODE_PATH, {"port=" + std::to_string(port)}, {}, tag + ".out", tag + ".err");
    ASSERT_EQ(second.waitExit(20000), 2) << ReadAll(second.out);
    std::string pid = std::to_string(node->pid);
    EXPECT_NE(ReadAll(second.err).find("MyrNode: cannot start on port " + std::to_string(port) +
                                       ": another node runs on port " + std::to_string(port) +
                                       " (pid " + pid + "); stop it first (kill " + pid +
                                       ") or choose another port="),
              std::string::npos)
        << ReadAll(second.err);
    EXPECT_TRUE(node->running());
    MemoryManager mm;
    EXPECT_TRUE(mm.connect(port, false)) << mm.connectFailure();
}

// The ready file says a node runs: it goes when the node stops (SIGTERM or
// SIGINT), and a start removes one left behind before anything else, so a
// start that fails (a bad setup, a bad port) leaves none. A start refused
// because a node runs on its port leaves that node's file alone.
TEST_F(EndToEnd, ReadyFileGoesWhenTheNodeStopsOrAStartFails) {
    const uint16_t port = TestPort(47054);
    const std::string ready = dir + "/node.ready";
    for (int sig : {SIGTERM, SIGINT}) {
        startNode(port, "<node id=\"1\"/>");
        if (node->pid > 0)
            kill(node->pid, sig);
        EXPECT_EQ(node->waitExit(20000), 0) << sig;
        EXPECT_NE(access(ready.c_str(), F_OK), 0) << "left after signal " << sig;
    }
    std::string bad = dir + "/bad.xml";
    const std::string badText = "<node>\n<component/>\n</node>\n";
    ASSERT_TRUE(utils::WriteAFile(bad.c_str(), badText.c_str(), static_cast<uint32_t>(badText.size())));
    startNode(port, "<node id=\"1\"/>");
    const std::string stale = dir + "/stale.ready";
    const std::vector<std::string> failing[] = {
        {"port=" + std::to_string(TestPort(47055)), "setup=" + bad},
        {"port=0"},
    };
    int n = 0;
    for (const auto& args : failing) {
        ASSERT_TRUE(utils::WriteAFile(stale.c_str(), "READY\n", 6, false));
        std::vector<std::string> withReady = args;
        withReady.push_back("readyfile=" + stale);
        std::string tag = dir + "/failing" + std::to_string(n++);
        Proc p(MYRNODE_PATH, withReady, {}, tag + ".out", tag + ".err");
        EXPECT_EQ(p.waitExit(20000), 2) << args[0] << "\n" << ReadAll(p.err);
        EXPECT_NE(access(stale.c_str(), F_OK), 0) << "stale ready file left by " << args.back();
    }
    std::string tag = dir + "/second";
    Proc second(MYRNODE_PATH, {"port=" + std::to_string(port), "readyfile=" + ready}, {},
                tag + ".out", tag + ".err");
    EXPECT_EQ(second.waitExit(20000), 2) << ReadAll(second.err);
    EXPECT_TRUE(node->running());
    EXPECT_EQ(ReadAll(ready), "READY\n");
}

// A node removes only the ready file it wrote, and before it releases its
// port: a file written in its place (as a node started on the port right
// after it writes its own) stays when it stops; and a node started at once
// after a SIGTERM, with the same ready file, keeps its fresh file however
// the old one's end is timed.
TEST_F(EndToEnd, AStoppingNodeLeavesTheReadyFileOfTheNodeAfterIt) {
    const uint16_t port = TestPort(47430);
    const std::string ready = dir + "/node.ready";
    startNode(port, "<node id=\"1\"/>");
    ASSERT_EQ(unlink(ready.c_str()), 0);
    ASSERT_TRUE(utils::WriteAFile(ready.c_str(), "READY\n", 6, false));
    node->signal(SIGTERM);
    EXPECT_EQ(node->waitExit(20000), 0);
    EXPECT_EQ(ReadAll(ready), "READY\n") << "a file not its own was removed";
    unlink(ready.c_str());

    startNode(port, "<node id=\"1\"/>");
    int kept = 0;
    const int rounds = 20;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        std::unique_ptr<Proc> old = std::move(node);
        old->signal(SIGTERM);
        // Started at once; refused (exit 2) while the old node still holds
        // the port past the start's grace, and started again then.
        std::string tag = dir + "/next" + std::to_string(round);
        for (int attempt = 0; attempt < 20; attempt++) {
            node.reset(new Proc(MYRNODE_PATH, {"port=" + std::to_string(port), "readyfile=" + ready}, {},
                                tag + ".out", tag + ".err"));
            ASSERT_TRUE(WaitUntil(
                [&] { return !node->running() || ReadAll(tag + ".out").find("MYRNODE ready") != std::string::npos; },
                30000));
            if (node->running())
                break;
        }
        ASSERT_TRUE(node->running()) << ReadAll(tag + ".err");
        EXPECT_EQ(old->waitExit(20000), 0);
        kept += ReadAll(ready) == "READY\n";
    }
    EXPECT_EQ(kept, rounds) << "the new node's ready file was removed by the node before it";
}

TEST_F(EndToEnd, GiveUpWithoutNode) {
    guard.reset(new ShmPortGuard(TestPort(47037)));
    startChild({"port=" + std::to_string(TestPort(47037)), "space=Lonely"});
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD waiting to connect to " + std::to_string(TestPort(47037)) + "...\n", 3000));
    // Gives up after 30 s; one more connect attempt may still be under way.
    EXPECT_EQ(child->waitExit(70000), 2);
    std::string out = ReadAll(child->out);
    EXPECT_NE(out.find("T14CHILD giving up connecting\n"), std::string::npos);
    size_t waits = 0;
    for (size_t p = out.find("waiting to connect"); p != std::string::npos;
         p = out.find("waiting to connect", p + 1))
        waits++;
    EXPECT_GT(waits, 20u);  // about every 250 ms for 30 s
}

TEST_F(EndToEnd, TriggerGroupJoinsDriverPosts) {
    std::string result = dir + "/groups.txt";
    startNode(TestPort(47038),
              "<node id=\"1\">"
              "<component name=\"Drv\" crank=\"TGDriver\" space=\"Ext1\">"
              "<parameter name=\"Steps\" value=\"A=2, B\" />"
              "<trigger name=\"go\" type=\"100.1\">"
              "<post name=\"A\" type=\"100.2\" /><post name=\"B\" type=\"100.3\" />"
              "</trigger></component>"
              "<component name=\"Sink\" crank=\"TGSink\" space=\"Ext1\">"
              "<parameter name=\"ResultFile\" value=\"" + result + "\" />"
              "<trigger name=\"A\" type=\"100.2\" /><trigger name=\"B\" type=\"100.3\" />"
              "<group name=\"G\"><member name=\"A\" /><member name=\"B\" /></group>"
              "</component></node>");
    startChild({"port=" + std::to_string(TestPort(47038))});
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD connected", 10000)) << ReadAll(child->out);
    DataMessage go(MyrType{{100, 1}}, 0);
    post(TestPort(47038), go);
    ASSERT_TRUE(WaitForText(result, "G|2|A,B\n", 5000)) << ReadAll(node->out);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ReadAll(result), "G|2|A,B\n");  // three posts, one join
    // Crank log lines reach the node as log entries.
    EXPECT_TRUE(WaitForText(node->out, "[Drv] Started running, 2 steps...", 2000))
        << ReadAll(node->out);
    EXPECT_TRUE(WaitForText(node->out, "[Sink] TGSink 'G' recorded join 'A,B' with 2 members",
                            2000));
}

TEST_F(EndToEnd, FilteredTriggersReachSink) {
    std::string result = dir + "/filt.txt";
    std::string debug = dir + "/debug.txt";
    startNode(TestPort(47033),
              "<node id=\"1\">"
              "<component name=\"FDrv\" crank=\"FiltDriver\" space=\"Ext1\">"
              "<parameter name=\"Values\" value=\"x,y\" />"
              "<parameter name=\"PostNames\" value=\"P1,P2\" />"
              "<parameter name=\"DebugFile\" value=\"" + debug + "\" />"
              "<trigger name=\"go\" type=\"101.1\">"
              "<post name=\"P1\" type=\"101.2\" /><post name=\"P2\" type=\"101.3\" />"
              "</trigger></component>"
              "<component name=\"FSink\" crank=\"FiltSink\" space=\"Ext1\">"
              "<parameter name=\"ResultFile\" value=\"" + result + "\" />"
              "<trigger name=\"onlyx\" type=\"101.2\">"
              "<filter filter=\"2\" time=\"0\" key=\"k\" value=\"x\" /></trigger>"
              "<trigger name=\"all\" type=\"101.3\" />"
              "</component></node>");
    startChild({"port=" + std::to_string(TestPort(47033))});
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD connected", 10000)) << ReadAll(child->out);
    DataMessage go(MyrType{{101, 1}}, 0);
    post(TestPort(47033), go);
    ASSERT_TRUE(WaitForText(result, "all|y\n", 5000)) << ReadAll(node->out);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ReadAll(result), "onlyx|x\nall|x\nall|y\n");
    EXPECT_EQ(ReadAll(debug), "POST|P1|x|1\nPOST|P2|x|1\nPOST|P1|y|1\nPOST|P2|y|1\n");
    EXPECT_TRUE(WaitForText(node->out, "[FDrv] FiltDriver posting 2 values on 2 posts...", 2000))
        << ReadAll(node->out);
    EXPECT_TRUE(WaitForText(node->out, "[FSink] FiltSink fired trigger 'onlyx' k='x'", 2000));
}

// Many inputs for one component, handed out by a pool of many threads: the
// sink receives them in the order the driver posted them.
TEST_F(EndToEnd, ManyInputsKeepTheirOrderAcrossPoolThreads) {
    std::string result = dir + "/order.txt";
    std::string values, expected;
    for (int i = 0; i < 300; i++) {
        values += (i ? "," : "") + std::string("v") + std::to_string(i);
        expected += "seq|v" + std::to_string(i) + "\n";
    }
    startNode(TestPort(47041),
              "<node id=\"1\">"
              "<component name=\"ODrv\" crank=\"FiltDriver\" space=\"Ext1\">"
              "<parameter name=\"Values\" value=\"" + values + "\" />"
              "<parameter name=\"PostNames\" value=\"P\" />"
              "<trigger name=\"go\" type=\"104.1\"><post name=\"P\" type=\"104.2\" /></trigger>"
              "</component>"
              "<component name=\"OSink\" crank=\"FiltSink\" space=\"Ext1\">"
              "<parameter name=\"ResultFile\" value=\"" + result + "\" />"
              "<trigger name=\"seq\" type=\"104.2\" />"
              "</component></node>");
    startChild({"port=" + std::to_string(TestPort(47041))});
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD connected", 10000)) << ReadAll(child->out);
    DataMessage go(MyrType{{104, 1}}, 0);
    post(TestPort(47041), go);
    ASSERT_TRUE(WaitForText(result, "seq|v299\n", 60000)) << ReadAll(result) << ReadAll(node->out);
    EXPECT_EQ(ReadAll(result), expected);
}

// Several posters stream inputs of two kinds at once: every input arrives,
// each once, and in the order its poster posted it, whichever pool thread
// took it off the space's queue.
TEST_F(EndToEnd, InputsFromSeveralPostersArriveWholeAndInOrder) {
    const int POSTERS = 4, EACH = 150;
    std::string sink = dir + "/sink.txt";
    const uint16_t port = TestPort(47043);
    startNode(port,
              "<node id=\"1\">"
              "<component name=\"Sink\" crank=\"FiltSink\" space=\"Ext1\">"
              "<parameter name=\"ResultFile\" value=\"" + sink + "\" />"
              "<trigger name=\"a\" type=\"105.2\" /><trigger name=\"b\" type=\"105.3\" />"
              "</component>"
              "<component name=\"Drv\" crank=\"FiltDriver\" space=\"Ext1\" />"
              "</node>");
    startChild({"port=" + std::to_string(port)});
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD connected", 10000)) << ReadAll(child->out);
    MemoryManager mm;
    ASSERT_TRUE(mm.connect(port, false));
    std::atomic<int> refused{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < POSTERS; p++)
        posters.emplace_back([&mm, &refused, p] {
            for (int i = 0; i < EACH; i++) {
                DataMessage m(MyrType{{105, static_cast<uint16_t>(i % 2 ? 3 : 2)}}, 0);
                m.setString("k", ("p" + std::to_string(p) + "-" + std::to_string(i)).c_str());
                if (!mm.processMemory->addToMsgQ(0, &m))
                    refused++;
            }
        });
    for (auto& t : posters)
        t.join();
    ASSERT_EQ(refused.load(), 0);
    for (int p = 0; p < POSTERS; p++)
        ASSERT_TRUE(WaitForText(sink, "b|p" + std::to_string(p) + "-" + std::to_string(EACH - 1) + "\n",
                                60000))
            << ReadAll(sink) << ReadAll(node->out);
    std::string text = ReadAll(sink);
    std::vector<int> next(POSTERS, 0);
    size_t lines = 0;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        int p = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "%*c|p%d-%d", &p, &i), 2) << line;
        ASSERT_TRUE(p >= 0 && p < POSTERS) << line;
        EXPECT_EQ(line[0], i % 2 ? 'b' : 'a') << line;
        EXPECT_EQ(i, next[p]) << "poster " << p;
        next[p] = i + 1;
        lines++;
    }
    EXPECT_EQ(lines, static_cast<size_t>(POSTERS * EACH));
}

// A space whose node is killed and started again on the same port finds its
// queues given up; its loops then wait out their passes instead of spinning,
// and its pool does not grow.
TEST_F(EndToEnd, SpaceOfARestartedNodeStaysQuiet) {
    const uint16_t port = TestPort(47044);
    const std::string setup =
        "<node id=\"1\">"
        "<component name=\"Sink\" crank=\"FiltSink\" space=\"Ext1\">"
        "<parameter name=\"ResultFile\" value=\"" + dir + "/sink.txt\" /></component>"
        "<component name=\"Drv\" crank=\"FiltDriver\" space=\"Ext1\" /></node>";
    startNode(port, setup);
    startChild({"port=" + std::to_string(port)});
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD connected", 10000)) << ReadAll(child->out);
    ASSERT_GT(child->pid, 0);
    // The pool grows to its working size after the start; wait until its
    // size has held for a second.
    size_t threads = ThreadCount(child->pid);
    auto steady = std::chrono::steady_clock::now();
    WaitUntil([&] {
        size_t now = ThreadCount(child->pid);
        if (now != threads) {
            threads = now;
            steady = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - steady > std::chrono::seconds(1);
    }, 30000);
    ASSERT_GT(node->pid, 0);
    node->kill9();
    startNode(port, setup, true);
    ASSERT_TRUE(WaitForText(child->out, "was restarted", 10000)) << ReadAll(child->out);
    // The window: two more of the child's once-a-second "alive" lines.
    std::string out = ReadAll(child->out);
    size_t at = out.rfind("T14CHILD alive ");
    int alive = at == std::string::npos ? 0 : atoi(out.c_str() + at + 15);
    double before = ProcessCPU(child->pid);
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD alive " + std::to_string(alive + 2) + "\n", 30000));
    double used = ProcessCPU(child->pid) - before;
    ASSERT_GE(before, 0);
    EXPECT_LT(used, 0.2) << "seconds of CPU in a window of about 2 s";
    EXPECT_LE(ThreadCount(child->pid), threads);
}

// Step counts: "=3" posts three times, "=0" and "=x" once each; an empty
// step list posts nothing.
TEST_F(EndToEnd, DriverStepCounts) {
    std::string result = dir + "/count.txt";
    startNode(TestPort(47042),
              "<node id=\"1\">"
              "<component name=\"Drv\" crank=\"TGDriver\" space=\"Ext1\">"
              "<parameter name=\"Steps\" value=\"A=3,A=0,A=x\" />"
              "<trigger name=\"go\" type=\"103.1\"><post name=\"A\" type=\"103.2\" /></trigger>"
              "</component>"
              "<component name=\"Sink\" crank=\"FiltSink\" space=\"Ext1\">"
              "<parameter name=\"ResultFile\" value=\"" + result + "\" />"
              "<trigger name=\"cnt\" type=\"103.2\" />"
              "</component></node>");
    startChild({"port=" + std::to_string(TestPort(47042))});
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD connected", 12000)) << ReadAll(child->out);
    DataMessage go(MyrType{{103, 1}}, 0);
    post(TestPort(47042), go);
    const std::string five = "cnt|\ncnt|\ncnt|\ncnt|\ncnt|\n";
    ASSERT_TRUE(WaitForText(result, five, 5000)) << ReadAll(result) << ReadAll(node->out);

    // The driver reads its steps afresh for every input.
    {
        MemoryManager mm;
        ASSERT_TRUE(mm.connect(TestPort(47042), false));
        ASSERT_TRUE(mm.componentMemory->setParameter(1, "Steps", ""));
        ASSERT_TRUE(mm.processMemory->addToMsgQ(0, &go));
    }
    ASSERT_TRUE(WaitForText(node->out, "[Drv] Started running, 0 steps...", 5000))
        << ReadAll(node->out);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ReadAll(result), five);
}

// A host program's space pulls a component's data from the node and adds a
// subscription for it; the node answers both requests, and the new trigger
// then reaches the component in the test child.
// The body of the next test's child process (run only there): a host that
// leaves a started space running, neither shut down nor deleted, and ends
// the process the normal way, through the exit-time teardown.
TEST(LeftSpaceChild, ExitsWithTheSpaceRunning) {
    const char* port = getenv("ZULTA_E2E_LEFT_SPACE_PORT");
    if (!port)
        GTEST_SKIP() << "runs only as the child of EndToEnd.ProcessEndsWithASpaceLeftRunning";
    // The process-exit teardown is part of this program (asking for its
    // count links it in, as a host that uses it does).
    ASSERT_GE(utils::CleanShutdownInstanceCount, 1);
    // Kept reachable (a leak checker at exit is not what is tested here).
    static MyrSpace* space = nullptr;
    space = new MyrSpace("Left", true, 0, false);
    bool connected = false;
    for (int i = 0; i < 100 && !(connected = space->connect(static_cast<uint16_t>(atoi(port)), false, nullptr)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(connected);
    ASSERT_TRUE(space->start(5));
    // Until the pool has grown past the threads that wait on the queues
    // themselves, so that some stand by for a seat as well.
    ASSERT_TRUE(WaitUntil([] { return ThreadCount(getpid()) >= 12; }, 20000)) << ThreadCount(getpid());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    printf("LEAVING with %zu threads\n", ThreadCount(getpid()));
    fflush(stdout);
    exit(0);
}

TEST_F(EndToEnd, ProcessEndsWithASpaceLeftRunning) {
    startNode(TestPort(47038), "<node id=\"1\"></node>");
    // The child is this test program again, running only the body above.
    std::string port = std::to_string(TestPort(47038));
    child.reset(new Proc("/proc/self/exe", {"--gtest_filter=LeftSpaceChild.ExitsWithTheSpaceRunning"},
                         {"ZULTA_E2E_LEFT_SPACE_PORT=" + port}, dir + "/left.out", dir + "/left.err"));
    ASSERT_TRUE(WaitForText(child->out, "LEAVING", 60000)) << ReadAll(child->out) << ReadAll(child->err);
    auto left = std::chrono::steady_clock::now();
    // The teardown gives the threads it cannot end a few seconds in all;
    // the pool's threads all end.
    EXPECT_EQ(child->waitExit(30000), 0) << ReadAll(child->out);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - left)
                    .count();
    EXPECT_LT(took, 10000) << ReadAll(child->out);
    EXPECT_EQ(ReadAll(child->out).find("didn't terminate"), std::string::npos) << ReadAll(child->out);
}

TEST_F(EndToEnd, HostPullsComponentAndAddsSubscription) {
    std::string result = dir + "/late.txt";
    startNode(TestPort(47037),
              "<node id=\"1\">"
              "<component name=\"FSink\" crank=\"FiltSink\" space=\"Ext1\">"
              "<parameter name=\"ResultFile\" value=\"" + result + "\" />"
              "</component></node>");
    startChild({"port=" + std::to_string(TestPort(47037))});
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD connected", 10000)) << ReadAll(child->out);
    // The host runs in this process: a forked child of this threaded process
    // could not start threads under the thread sanitizer.
    int rc = [] {
        MyrSpace host("Host", true, 0, false);
        if (!host.connect(TestPort(47037), false, nullptr))
            return 1;
        MyrAPI* api = host.getCrankAPI("FiltSink");
        if (!api)
            return 2;
        // Unreadable subscription text is refused by the node.
        if (api->addSubscription("<nothing />"))
            return 3;
        if (!api->addSubscription("<trigger name=\"late\" type=\"102.1\" />"))
            return 4;
        host.shutdown();
        return 0;
    }();
    ASSERT_EQ(rc, 0) << ReadAll(node->out);
    DataMessage late(MyrType{{102, 1}}, 0);
    late.setString("k", "z");
    post(TestPort(47037), late);
    EXPECT_TRUE(WaitForText(result, "late|z\n", 5000)) << ReadAll(node->out);
}

namespace {

std::atomic<uint32_t> gHandOffSinkFrom{0};

// Leaves every input queued for the host thread that waits on the API.
int8_t HandOffCrank(MyrAPI*) { return -1; }

int8_t HandOffSink(MyrAPI* api) {
    while (DataMessage* in = api->waitForNewMessage(0))
        gHandOffSinkFrom = in->getFrom();
    return 0;
}

}  // namespace

// The hand-off pattern: a crank leaves its input to a host thread that waits
// on the component's API from getCrankAPI. Once the run that queued the
// input has ended, the API still acts for its component: parameters,
// private data, the name, a post's sender and the output statistics.
TEST_F(EndToEnd, HostThreadActsForItsComponentAfterTheRun) {
    const uint16_t port = TestPort(47056);
    startNode(port,
              "<node id=\"1\">"
              "<component name=\"Scaler\" crank=\"HandOff\" space=\"HandOffHost\">"
              "<parameter name=\"Factor\" value=\"10\" type=\"integer\" />"
              "<parameter name=\"Mode\" value=\"fast\" />"
              "<trigger name=\"in\" type=\"141.1\"><post name=\"out\" type=\"141.2\" /></trigger>"
              "</component>"
              "<component name=\"Feeder\" crank=\"Feeder\" space=\"HandOffHost\" />"
              "<component name=\"Sink\" crank=\"HandOffSink\" space=\"HandOffHost\">"
              "<trigger name=\"out\" type=\"141.2\" /></component>"
              "</node>");
    MyrSpace host("HandOffHost", true, 0, false);
    ASSERT_TRUE(host.connect(port, false, nullptr));
    ASSERT_TRUE(host.registerCrankCallback("HandOff", HandOffCrank));
    ASSERT_TRUE(host.registerCrankCallback("HandOffSink", HandOffSink));
    ASSERT_TRUE(host.start(2));
    MyrAPI* api = host.getCrankAPI("HandOff");
    MyrAPI* feeder = host.getCrankAPI("Feeder");
    ASSERT_TRUE(api && feeder);
    uint16_t crank = 0;
    ASSERT_TRUE(host.manager->dataMapsMemory->getCrankID("HandOff", crank));
    const uint32_t scaler = host.manager->dataMapsMemory->getCrankCompID(crank);
    ASSERT_NE(scaler, 0u);
    EXPECT_EQ(api->getParameterInt("Factor"), 10);

    std::atomic<int> finished{0};
    std::thread worker([&] {
        for (int round = 0; round < 2; round++) {
            DataMessage* in = api->waitForNewMessage(20000);
            ASSERT_NE(in, nullptr) << round;
            // The run that queued the input ends at once (the crank returns
            // -1); what follows happens outside it.
            for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                 api->isRunning() && std::chrono::steady_clock::now() < end;)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_FALSE(api->isRunning());
            EXPECT_TRUE(api->hasParameter("Factor")) << round;
            EXPECT_EQ(api->getParameterInt("Factor"), 10) << round;
            EXPECT_EQ(api->getParameterString("Mode"), "fast") << round;
            EXPECT_EQ(api->getModuleName(), "Scaler") << round;
            EXPECT_TRUE(api->setPrivateData("state", "abc", 4)) << round;
            EXPECT_EQ(api->getPrivateDataSize("state"), 4u) << round;
            uint64_t outBefore = host.manager->componentMemory->getComponentStats(scaler).msgOutCount;
            gHandOffSinkFrom = 0;
            DataMessage* out = new DataMessage();
            out->setInt("value", in->getInt("value") * api->getParameterInt("Factor"));
            EXPECT_EQ(api->postOutputMessage("out", out), 1) << round;
            for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                 gHandOffSinkFrom == 0 && std::chrono::steady_clock::now() < end;)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(gHandOffSinkFrom.load(), scaler) << round;
            EXPECT_EQ(host.manager->componentMemory->getComponentStats(scaler).msgOutCount,
                      outBefore + 1) << round;
            finished++;
        }
    });
    MyrType in;
    in.fromString("141.1");
    for (int round = 0; round < 2; round++) {
        DataMessage* msg = new DataMessage();
        msg->setInt("value", 5);
        EXPECT_EQ(feeder->postOutputMessage(in, msg), 1);
        // The next input once the worker has handled this one.
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             finished <= round && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    EXPECT_EQ(finished.load(), 2);
    host.shutdown();
}

// A node reads its setup as UTF-8: a character reference in a parameter's
// value gives the character's UTF-8 bytes, as the literal character does, and
// a space reads the parameter so.
TEST_F(EndToEnd, SetupReferencesGiveUTF8ToTheSpace) {
    const uint16_t port = TestPort(47761);
    startNode(port,
              "<node id=\"1\">\n"
              "<component name=\"Ref\" crank=\"RefReader\" space=\"RefHost\">\n"
              "<parameter name=\"Coded\" value=\"&#233;&#x4E2D;&#65;\" />\n"
              "<parameter name=\"Literal\" value=\"\xc3\xa9\xe4\xb8\xad" "A\" />\n"
              "</component></node>");
    EXPECT_EQ(ReadAll(node->err), "");
    MyrSpace host("RefHost", true, 0, false);
    ASSERT_TRUE(host.connect(port, false, nullptr));
    ASSERT_TRUE(host.start(1));
    MyrAPI* api = host.getCrankAPI("RefReader");
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->getParameterString("Coded"), "\xc3\xa9\xe4\xb8\xad" "A");
    EXPECT_EQ(api->getParameterString("Coded"), api->getParameterString("Literal"));
    host.shutdown();
}

namespace {

// What the sink of the "Caf\xc3\xa9" test got: the text entries of each input.
std::mutex gCafeLock;
std::vector<std::map<std::string, std::string>> gCafeGot;

// Posts each input on through its post "out", which gives the message the
// post's content.
int8_t CafeRelay(MyrAPI* api) {
    while (api->waitForNewMessage(0))
        api->postOutputMessage("out", new DataMessage());
    return 0;
}

int8_t CafeSink(MyrAPI* api) {
    while (DataMessage* in = api->waitForNewMessage(0)) {
        std::map<std::string, std::string> got;
        for (const char* key : {"city", "\xc3\xa9t\xc3\xa9", "t", "a_-|01|-_"})
            if (const char* v = in->getString(key))
                got[key] = v;
        std::lock_guard<std::mutex> hold(gCafeLock);
        gCafeGot.push_back(got);
    }
    return 0;
}

}  // namespace

// A space named "Caf\xc3\xa9" keeps that name, so the node hosts there the
// components its setup gives to "Caf\xc3\xa9"; a post's content from the
// setup reaches the messages whole, and a key that messages refuse is named
// by the node as it reads the setup and by the space as the post runs.
TEST_F(EndToEnd, ASpaceNamedInUTF8HostsItsComponentsAndPostContentStaysWhole) {
    const uint16_t port = TestPort(47762);
    startNode(port,
              "<node id=\"1\">\n"
              "<component name=\"Relay\" crank=\"CafeRelay\" space=\"Caf\xc3\xa9\">\n"
              "<trigger name=\"in\" type=\"144.1\">\n"
              "<post name=\"out\" type=\"144.2\">\n"
              "<content type=\"string\" key=\"city\" value=\"caf\xc3\xa9\"/>\n"
              "<content type=\"string\" key=\"\xc3\xa9t\xc3\xa9\" value=\"\xe6\x97\xa5\xe6\x9c\xac\"/>\n"
              "<content type=\"string\" key=\"a_-|01|-_\" value=\"refused\"/>\n"
              "</post></trigger></component>\n"
              "<component name=\"Sink\" crank=\"CafeSink\" space=\"Caf\xc3\xa9\">"
              "<trigger name=\"out\" type=\"144.2\"/></component>\n"
              "</node>\n");
    EXPECT_TRUE(WaitForText(node->out,
                            "line 4: <post> post 'out': content key 'a_-|01|-_' is refused as a "
                            "message key",
                            5000))
        << ReadAll(node->out);
    {
        std::lock_guard<std::mutex> hold(gCafeLock);
        gCafeGot.clear();
    }
    MyrSpace host("Caf\xc3\xa9", true, 0, false);
    EXPECT_EQ(host.name, "Caf\xc3\xa9");
    ASSERT_TRUE(host.connect(port, false, nullptr));
    LogCollector log;  // after the connect
    ASSERT_TRUE(host.registerCrankCallback("CafeRelay", CafeRelay));
    ASSERT_TRUE(host.registerCrankCallback("CafeSink", CafeSink));
    ASSERT_TRUE(host.start(2));
    for (int i = 0; i < 2; i++) {
        DataMessage in(MyrType{{144, 1}}, 0);
        post(port, in);
    }
    EXPECT_TRUE(WaitUntil(
        [] {
            std::lock_guard<std::mutex> hold(gCafeLock);
            return gCafeGot.size() == 2;
        },
        20000))
        << ReadAll(node->out);
    host.shutdown();
    std::lock_guard<std::mutex> hold(gCafeLock);
    ASSERT_EQ(gCafeGot.size(), 2u) << ReadAll(node->out);
    const std::map<std::string, std::string> want = {
        {"city", "caf\xc3\xa9"}, {"\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac"}};
    for (const auto& got : gCafeGot)
        EXPECT_EQ(got, want);
    EXPECT_EQ(log.count("Post 'out': content key 'a_-|01|-_' is refused"), 1);
    EXPECT_EQ(ReadAll(node->out).find("no process hosts the component"), std::string::npos)
        << ReadAll(node->out);
}

// A setup file with typos: the node starts, and its log names each thing it
// left out or could not read with the line it stands on.  A file that is not
// well formed is refused: the node exits 2, says why on standard error, and
// makes nothing for the port.
TEST_F(EndToEnd, NodeNamesSetupTyposWithTheirLines) {
    const uint16_t port = TestPort(47051);
    startNode(port,
              "<node id=\"one\">\n"                                                   // 1
              "<componnt name=\"Lost\" crank=\"FiltSink\"/>\n"                        // 2
              "<component name=\"Sink\" crank=\"FiltSink\" space=\"Ext1\">\n"         // 3
              "  <parameter name=\"N\" value=\"five\" type=\"integer\"/>\n"           // 4
              "  <parameter name=\"M\" value=\"5\" type=\"integr\"/>\n"               // 5
              "  <triger name=\"t\" type=\"101.2\"/>\n"                               // 6
              "  <trigger name=\"u\" type=\"101.3\" from=\"x\"/>\n"                   // 7
              "</component>\n"
              "</node>\n");
    const char* want[] = {
        "line 1: <node> id 'one' is not a number from 1 to 65535; node id 1 taken",
        "line 2: <componnt> is not an element of <node>; ignored",
        "line 4: <parameter> parameter 'N': value 'five' is not an integer; parameter left out",
        "line 5: <parameter> parameter 'M': type 'integr' is none of integer, float and text",
        "line 6: <triger> is not an element of <component>; ignored",
        "line 7: <trigger> from 'x' is not a number",
    };
    std::string out = ReadAll(node->out);
    for (const char* w : want)
        EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;

    struct Refused {
        std::string text;
        const char* err;
    } refused[] = {
        {"<node>\n<component name=\"A\" crank=\"X\"/>\n",
         "not well-formed XML: line 1: <node> is not closed where the text ends"},
        {"<node>\n<component name=\"A\" crank=\"X\">\n</node>\n", "not well-formed XML"},
        {"", "the file is empty"},
        {"<node/>\n<node/>\n", "line 2: <node> is a second element at the top"},
        {"<node>\n<component crank=\"X\"/>\n</node>\n", "line 2: <component> a component needs a name"},
        {"<node>\n<component name=\"A\" crank=\"X\">\n<trigger name=\"t\" type=\"zero\"/>\n"
         "</component>\n</node>\n",
         "line 3: <trigger> a trigger needs a name and a valid type"},
        // A typo in a trigger's type would widen it to every 140 message.
        {"<node>\n<component name=\"A\" crank=\"X\">\n\n<trigger name=\"t\" type=\"140.x\"/>\n"
         "</component>\n</node>\n",
         "line 4: <trigger> trigger 't': type '140.x' is not a dotted number"},
    };
    int n = 0;
    for (const Refused& r : refused) {
        std::string file = dir + "/bad" + std::to_string(n) + ".xml";
        ASSERT_TRUE(utils::WriteAFile(file.c_str(), r.text.c_str(),
                                      static_cast<uint32_t>(r.text.size())));
        std::string tag = dir + "/bad" + std::to_string(n++);
        Proc p(MYRNODE_PATH, {"port=" + std::to_string(TestPort(47052)), "setup=" + file}, {},
               tag + ".out", tag + ".err");
        ASSERT_EQ(p.waitExit(20000), 2) << r.text;
        std::string err = ReadAll(p.err);
        EXPECT_NE(err.find("MyrNode: bad setup file " + file + ": "), std::string::npos) << err;
        EXPECT_NE(err.find(r.err), std::string::npos) << r.text << "\nwanted: " << r.err
                                                      << "\ngot: " << err;
        std::string made =
            "ls /dev/shm | grep -qE '_" + std::to_string(TestPort(47052)) + "(_|$)'";
        EXPECT_NE(system(made.c_str()), 0) << "objects made for the port: " << r.text;
    }
    // A file that is not there, or a folder, is refused with the system's
    // reason.
    const std::string missing = dir + "/missing.xml";
    const std::pair<std::string, std::string> unreadable[] = {
        {missing, "cannot open it: " + std::string(std::strerror(ENOENT))},
        {dir, "cannot read it: " + std::string(std::strerror(EISDIR))},
    };
    for (const auto& u : unreadable) {
        std::string tag = dir + "/bad" + std::to_string(n++);
        Proc p(MYRNODE_PATH, {"port=" + std::to_string(TestPort(47052)), "setup=" + u.first}, {},
               tag + ".out", tag + ".err");
        ASSERT_EQ(p.waitExit(20000), 2) << u.first;
        std::string err = ReadAll(p.err);
        EXPECT_NE(err.find("MyrNode: bad setup file " + u.first + ": " + u.second + "\n"),
                  std::string::npos)
            << err;
    }
}

// A setup written by the kit's own XML writer, which begins the file with a
// UTF-8 byte-order mark, is read by the node: its component runs and gets
// what its trigger matches.
TEST_F(EndToEnd, NodeReadsASetupWrittenByTheXMLWriter) {
    const uint16_t port = TestPort(47750);
    std::string result = dir + "/written.txt";
    XMLNode top = XMLNode::createXMLTopNode("xml", true);
    top.addAttribute("version", "1.0");
    top.addAttribute("encoding", "UTF-8");
    XMLNode root = top.addChild("node");
    root.addAttribute("id", "1");
    XMLNode comp = root.addChild("component");
    comp.addAttribute("name", "Sink");
    comp.addAttribute("crank", "FiltSink");
    comp.addAttribute("space", "Ext1");
    XMLNode param = comp.addChild("parameter");
    param.addAttribute("name", "ResultFile");
    param.addAttribute("value", result.c_str());
    XMLNode trig = comp.addChild("trigger");
    trig.addAttribute("name", "all");
    trig.addAttribute("type", "101.3");
    std::string file = dir + "/written.xml";
    ASSERT_EQ(top.writeToFile(file.c_str()), eXMLErrorNone);
    std::string text = ReadAll(file);
    ASSERT_EQ(text.compare(0, 3, "\xEF\xBB\xBF"), 0) << "the writer no longer writes the mark";
    startNode(port, text);
    EXPECT_EQ(ReadAll(node->err), "");
    startChild({"port=" + std::to_string(port)});
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD connected", 10000)) << ReadAll(child->out);
    DataMessage m(MyrType{{101, 3}}, 0);
    m.setString("k", "w");
    post(port, m);
    EXPECT_TRUE(WaitForText(result, "all|w\n", 5000)) << ReadAll(node->out);
}

// A space asks the node for a subscription whose trigger has more signals,
// filters or posts than the trigger's record can count (the request any
// space can send): the node refuses it with a log line and keeps running,
// and a sound subscription still goes through.
TEST_F(EndToEnd, NodeRefusesSubscriptionsBeyondTheRecordAndLives) {
    const uint16_t port = TestPort(47053);
    std::string result = dir + "/late.txt";
    startNode(port,
              "<node id=\"1\">"
              "<component name=\"FSink\" crank=\"FiltSink\" space=\"Ext1\">"
              "<parameter name=\"ResultFile\" value=\"" + result + "\" />"
              "</component></node>");
    startChild({"port=" + std::to_string(port)});
    ASSERT_TRUE(WaitForText(child->out, "T14CHILD connected", 10000)) << ReadAll(child->out);
    std::string huge = "<trigger name=\"big\" type=\"102.1\">";
    for (int i = 0; i < 65536; i++)
        huge += "<signal type=\"7.1\" name=\"s\"/>";
    huge += "</trigger>";
    // The host runs in this process (see HostPullsComponentAndAddsSubscription).
    int rc = [&] {
        MyrSpace host("Host", true, 0, false);
        if (!host.connect(port, false, nullptr))
            return 1;
        MyrAPI* api = host.getCrankAPI("FiltSink");
        if (!api)
            return 2;
        if (api->addSubscription(huge.c_str()))
            return 3;
        if (!api->addSubscription("<trigger name=\"late\" type=\"102.1\" />"))
            return 4;
        host.shutdown();
        return 0;
    }();
    EXPECT_EQ(rc, 0) << ReadAll(node->out);
    EXPECT_TRUE(node->running()) << ReadAll(node->out);
    EXPECT_TRUE(WaitForText(node->out,
                            "refused: line 1: <trigger> trigger 'big' has 0 filters, 0 posts and "
                            "65536 signals; its record holds at most 65535 of each",
                            5000))
        << ReadAll(node->out);
    DataMessage late(MyrType{{102, 1}}, 0);
    late.setString("k", "z");
    post(port, late);
    EXPECT_TRUE(WaitForText(result, "late|z\n", 5000)) << ReadAll(node->out);
}

// The exit code of p once it ended, -1 when it used cpuSeconds of CPU time
// first (a busy machine slows a program's wall time, not its CPU time) or
// ran for wallCapMs.
int WaitExitOnCPU(Proc& p, double cpuSeconds, int wallCapMs) {
    int code = -1;
    const pid_t pid = p.pid;
    WaitUntil([&] {
        code = p.waitExit(0);
        return p.pid <= 0 || ProcessCPU(pid) >= cpuSeconds;
    }, wallCapMs);
    return code;
}

// Setups that the node could never enter or run are refused at start-up:
// exit 2 and a line on standard error that names the setup's line and the
// reason (names given twice stopped the node with only "cannot create
// component" on standard output; a trigger of a megabyte took 600 MB).
TEST_F(EndToEnd, NodeRefusesSetupsItCannotEnterNamingTheLine) {
    auto components = [](int n) {
        std::string t = "<node>\n";
        for (int i = 0; i < n; i++)
            t += "<component name=\"C" + std::to_string(i) + "\" crank=\"X\"/>\n";
        return t + "</node>\n";
    };
    std::string posts;
    for (int i = 0; i < 65535; i++)
        posts += "<post name=\"p" + std::to_string(i) + "\"/>";
    struct Refused {
        std::string text;
        const char* err;
    } refused[] = {
        {"<node>\n<component name=\"A\" crank=\"X\"/>\n<component name=\"a\" crank=\"Y\"/>\n"
         "</node>\n",
         "line 3: <component> component 'a' given again (first at line 2)"},
        {"<node>\n<component name=\"A\" crank=\"X\">\n<parameter name=\"p\" value=\"1\"/>\n"
         "<parameter name=\"p\" value=\"2\"/>\n</component>\n</node>\n",
         "line 4: <parameter> parameter 'p' given again in component A (first at line 3)"},
        // The component table holds 573 components of the node's size.
        {components(600),
         "line 575: <component> component 'C573' does not fit the component table ("},
        {"<node>\n<component name=\"A\" crank=\"X\">\n<parameter name=\"big\" value=\"" +
             std::string(50000000, 'v') + "\"/>\n</component>\n</node>\n",
         "line 3: <parameter> parameter 'big' of component A (a value of 50000000 characters) "
         "does not fit the component table ("},
        {"<node>\n<component name=\"A\" crank=\"X\">\n<trigger name=\"t\" type=\"1\">" + posts +
             "</trigger>\n</component>\n</node>\n",
         "line 3: <trigger> trigger 't' takes 299888576 bytes as a packed record; the node holds "
         "at most 67108864 bytes of trigger records"},
    };
    const uint16_t port = TestPort(47371);
    ShmPortGuard portGuard(port);
    int n = 0;
    for (const Refused& r : refused) {
        std::string file = dir + "/refused" + std::to_string(n) + ".xml";
        ASSERT_TRUE(utils::WriteAFile(file.c_str(), r.text.c_str(),
                                      static_cast<uint32_t>(r.text.size())));
        std::string tag = dir + "/refused" + std::to_string(n++);
        Proc p(MYRNODE_PATH, {"port=" + std::to_string(port), "setup=" + file}, {}, tag + ".out",
               tag + ".err");
        // Reading a setup of 50 MB takes a few seconds of CPU time.
        ASSERT_EQ(WaitExitOnCPU(p, 60, 300000), 2) << r.err << "\n" << ReadAll(p.out);
        std::string err = ReadAll(p.err);
        EXPECT_NE(err.find("MyrNode: bad setup file " + file + ": " + r.err), std::string::npos)
            << "wanted: " << r.err << "\ngot: " << err;
        std::string made = "ls /dev/shm | grep -qE '_" + std::to_string(port) + "(_|$)'";
        EXPECT_NE(system(made.c_str()), 0) << "objects left for the port: " << r.err;
    }
}

// A space asks for subscriptions, again and again: a request of a megabyte
// (65,535 posts of 16 characters) grew the node by about 286 MB, and the
// ninth ended it (out of memory).  The node holds at most 64 MB of trigger
// records: it takes requests until that bound and refuses the rest with a
// log line naming the cause, stays up, and its memory grows with what it
// took (a packed record of 1000 posts is 4,576,416 bytes).
TEST_F(EndToEnd, NodeBoundsTheMemoryThatSubscriptionsTake) {
    const uint16_t port = TestPort(47372);
    startNode(port,
              "<node id=\"1\"><component name=\"FSink\" crank=\"FiltSink\" space=\"Ext1\"/>"
              "</node>");
    auto trigger = [](const std::string& name, int posts) {
        std::string t = "<trigger name=\"" + name + "\" type=\"102.1\">";
        for (int i = 0; i < posts; i++)
            t += "<post name=\"p" + std::to_string(i) + "\"/>";
        return t + "</trigger>";
    };
    const long long recordBytes = 416 + 1000 * 4576;
    const std::string megabyte = trigger("huge", 65535);
    ASSERT_GT(megabyte.size(), 1000000u);
    MyrSpace host("Host", true, 0, false);
    ASSERT_TRUE(host.connect(port, false, nullptr));
    MyrAPI* api = host.getCrankAPI("FiltSink");
    ASSERT_NE(api, nullptr);
    ASSERT_TRUE(api->addSubscription(trigger("warm", 1).c_str()));
    const long long base = ProcessRSS(node->pid);
    ASSERT_GT(base, 0);
    // The megabyte request is refused whole.
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(api->addSubscription(megabyte.c_str()));
    long long afterHuge = ProcessRSS(node->pid);
    int accepted = 0, refused = 0;
    for (int i = 0; i < 20; i++) {
        bool ok = api->addSubscription(trigger("s" + std::to_string(i), 1000).c_str());
        // Once refused, every later one is refused too.
        EXPECT_TRUE(!ok || refused == 0) << i;
        (ok ? accepted : refused)++;
    }
    long long grown = ProcessRSS(node->pid) - base;
    host.shutdown();
    EXPECT_TRUE(node->running()) << ReadAll(node->out);
    // Of the bound, the "warm" trigger holds 4,992 bytes.
    EXPECT_EQ(accepted, (67108864 - (416 + 4576)) / recordBytes);
    EXPECT_TRUE(WaitForText(node->out,
                            "refused: line 1: <trigger> trigger 'huge' takes 299888576 bytes as "
                            "a packed record; the node holds at most 67108864 bytes of trigger "
                            "records",
                            5000))
        << ReadAll(node->out);
    EXPECT_TRUE(WaitForText(node->out, "refused: line 1: <trigger> trigger 's" +
                                           std::to_string(accepted) + "' takes 4576416 bytes",
                            5000));
    // Memory in proportion to what was taken: the refused requests add no
    // more than the reading of their text (a sanitizer build keeps freed
    // memory a while), the accepted ones their records.
    EXPECT_LT(afterHuge - base, 48ll << 20) << "the refused megabyte requests grew the node";
#ifndef __SANITIZE_THREAD__
    // (The thread sanitizer's shadow memory grows with what the node holds,
    // several times over.)
    EXPECT_LT(grown, accepted * recordBytes * 5 / 4 + (48ll << 20))
        << accepted << " requests of " << recordBytes << " bytes grew the node by " << grown;
#else
    (void)grown;
#endif
}

}  // namespace

// A node stopped (SIGTERM) under a space that posts as fast as it can: every
// post the space was told went through reached the node, and none went
// through once the space had shut down on the node's command.  A node
// started again on the port takes the space back, and a fresh one.
TEST_F(EndToEnd, PostsDuringANodeStopArriveOrFail) {
    const uint16_t port = TestPort(47225);
    startNode(port, "<node id=\"1\"/>");
    std::string out = dir + "/poster.txt";
    pid_t poster = StartRole("poster", port, out);
    ASSERT_TRUE(WaitUntil([&] { return !ReadAll(out + ".posting").empty(); }, 30000))
        << ReadAll(node->out);
    if (node->pid > 0)
        kill(node->pid, SIGTERM);
    EXPECT_EQ(node->waitExit(30000), 0);
    std::string nodeOut = ReadAll(node->out);
    ASSERT_TRUE(WaitUntil([&] { return !ReadAll(out).empty(); }, 30000));
    startNode(port, "<node id=\"1\"/>", true);
    MyrSpace fresh("Fresh", true, 0, true);
    EXPECT_TRUE(fresh.connect(port));
    EXPECT_TRUE(fresh.isConnected());
    fresh.reset();
    EXPECT_EQ(WaitRole(poster, 60000), 0);
    unsigned long long accepted = 0, late = 0, taken = 0;
    ASSERT_EQ(sscanf(ReadAll(out).c_str(), "accepted=%llu late=%llu", &accepted, &late), 2)
        << ReadAll(out);
    size_t at = nodeOut.find("MYRNODE stopped, ");
    ASSERT_NE(at, std::string::npos) << nodeOut;
    ASSERT_EQ(sscanf(nodeOut.c_str() + at, "MYRNODE stopped, %llu messages taken", &taken), 1);
    std::printf("posts accepted %llu, taken by the node %llu, accepted after the shutdown %llu\n",
                accepted, taken, late);
    EXPECT_EQ(late, 0u);
    EXPECT_EQ(accepted, taken);
}

namespace {

// Whether the lock of the port's master record can be had within 200 ms.
bool NodeLockFree(uint16_t port) {
    utils::Mutex lock(utils::StringFormat("MyrantexNodeMutex_%u", static_cast<unsigned>(port)).c_str(), false,
                      false);
    if (!lock.enter(200, "test"))
        return false;
    lock.leave();
    return true;
}

// Whether the process table lock of a port can be had now (a space stopped
// while it held the lock for a moment would hold up the node's stop).
bool ProcessLockFree(uint16_t port) {
    utils::Mutex lock(utils::StringFormat(PROCESSMEMORYLOCKFORMAT, static_cast<unsigned>(port)).c_str(),
                      false, false);
    if (!lock.enter(200, "test"))
        return false;
    lock.leave();
    return true;
}

}  // namespace

// Posts and connects during every phase of a node's stop: a space that
// posts and connects again as soon as its space has shut down, one that
// begins to connect only after the stop began, and a stalled space that
// keeps the node waiting for it until its stop's bound.  Every post any of
// them was told went through was taken by the node.
TEST_F(EndToEnd, PostsAndConnectsDuringEveryPhaseOfAStopAreTakenOrRefused) {
    const uint16_t port = TestPort(47241);
    startNode(port, "<node id=\"1\"/>");
    std::string idleReady = dir + "/idler.ready";
    Reaped idler{StartRole("idler", port, idleReady)};
    ASSERT_TRUE(WaitUntil([&] { return !ReadAll(idleReady).empty(); }, 30000)) << ReadAll(node->out);
    ASSERT_GT(idler.pid, 0);
    // Stopped between two of its brief turns at the process table's lock.
    for (int i = 0; i < 20; i++) {
        kill(idler.pid, SIGSTOP);
        if (ProcessLockFree(port))
            break;
        kill(idler.pid, SIGCONT);
    }
    ASSERT_TRUE(ProcessLockFree(port));
    std::string early = dir + "/early", late = dir + "/late";
    Reaped reconnecting{StartRole("stopposter", port, early)};
    ASSERT_TRUE(WaitUntil([&] { return !ReadAll(early + ".posting").empty(); }, 30000))
        << ReadAll(node->out);
    if (node->pid > 0)
        kill(node->pid, SIGTERM);
    Reaped fresh{StartRole("stopposter", port, late)};
    EXPECT_EQ(node->waitExit(30000), 0);
    std::string nodeOut = ReadAll(node->out);
    utils::WriteAFile((early + ".stop").c_str(), "1", 1, false);
    utils::WriteAFile((late + ".stop").c_str(), "1", 1, false);
    EXPECT_EQ(reconnecting.wait(60000), 0);
    EXPECT_EQ(fresh.wait(60000), 0);
    unsigned long long accepted = 0, taken = 0;
    for (const std::string& out : {early, late}) {
        unsigned long long n = 0;
        ASSERT_EQ(sscanf(ReadAll(out).c_str(), "accepted=%llu", &n), 1) << out << ": " << ReadAll(out);
        accepted += n;
    }
    size_t at = nodeOut.find("MYRNODE stopped, ");
    ASSERT_NE(at, std::string::npos) << nodeOut;
    ASSERT_EQ(sscanf(nodeOut.c_str() + at, "MYRNODE stopped, %llu messages taken", &taken), 1);
    std::printf("posts accepted %llu, taken by the node %llu\n", accepted, taken);
    EXPECT_EQ(accepted, taken) << nodeOut;
    // The stalled space kept the node waiting until the stop's bound.
    EXPECT_NE(nodeOut.find("did not end in time"), std::string::npos) << nodeOut;
}

// A node stopped while another process holds one of the port's locks and
// is stopped itself ends within its stop's bound, and says which lock it
// gave up on.
TEST_F(EndToEnd, StopWithALockHeldByAStoppedProcessIsBounded) {
    const uint16_t port = TestPort(47242);
    const char* const locks[] = {PROCESSMEMORYLOCKFORMAT, COMPONENTMEMORYLOCKFORMAT, DATAMAPSMEMORYLOCKFORMAT,
                                 TEMPORALMEMORYLOCKFORMAT, "MyrantexNodeMutex_%u"};
    bool first = true;
    for (const char* format : locks) {
        std::string lock = utils::StringFormat(format, static_cast<unsigned>(port));
        SCOPED_TRACE(lock);
        startNode(port, "<node id=\"1\"/>", !first);
        first = false;
        std::string ready = dir + "/" + lock + ".held";
        Reaped locker{StartRole("locker", port, ready, lock.c_str())};
        int st = 0;
        ASSERT_EQ(waitpid(locker.pid, &st, WUNTRACED), locker.pid);
        ASSERT_TRUE(WIFSTOPPED(st)) << "locker status " << st;
        ASSERT_FALSE(ReadAll(ready).empty());
        auto began = std::chrono::steady_clock::now();
        if (node->pid > 0)
            kill(node->pid, SIGTERM);
        int rc = node->waitExit(30000);
        auto tookMS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                          .count();
        std::string nodeOut = ReadAll(node->out) + ReadAll(node->err);
        std::printf("%s held: the node's stop took %lld ms\n", lock.c_str(), static_cast<long long>(tookMS));
        EXPECT_EQ(rc, 0) << nodeOut;
        // The bound is 5 s; the rest is room for a busy machine.
        EXPECT_LT(tookMS, 9000) << nodeOut;
        EXPECT_NE(nodeOut.find("Gave up waiting for lock 'Mutex_" + lock + "'"), std::string::npos) << nodeOut;
        EXPECT_NE(nodeOut.find("- held by process " + std::to_string(locker.pid) + " (thread "), std::string::npos)
            << nodeOut;
        EXPECT_NE(nodeOut.find("MYRNODE stopped, "), std::string::npos) << nodeOut;
    }
}

// A stopped node (Ctrl-Z, a debugger) still holds its port: its process
// runs. A second node is refused at once, naming it, however long it has
// been stopped; resumed, it serves on and stops as usual. After its stop, a
// failed connect makes no lock object, and a third node starts on the port
// at once and takes a space.
TEST_F(EndToEnd, StoppedNodeKeepsItsPortAndLeavesItUsableAfterItsStop) {
    const uint16_t port = TestPort(47243);
    startNode(port, "<node id=\"1\"/>");
    ASSERT_GT(node->pid, 0);
    const std::string pid = std::to_string(node->pid);
    // Stopped between two of its turns at the port's locks: a second node's
    // refusal is what is tried here, not a wait for a lock it holds. A stop
    // takes effect a moment after the signal is sent: the locks are judged
    // once the node shows itself stopped, and it is left stopped only then.
    bool stoppedClear = false;
    int tries = 0;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !stoppedClear && std::chrono::steady_clock::now() < end; tries++) {
        kill(node->pid, SIGSTOP);
        ASSERT_TRUE(WaitUntil([&] { return ProcessState(node->pid) == 'T'; }, 10000)) << ProcessState(node->pid);
        stoppedClear = ProcessLockFree(port) && NodeLockFree(port);
        if (!stoppedClear) {
            kill(node->pid, SIGCONT);
            ASSERT_TRUE(WaitUntil([&] { return ProcessState(node->pid) != 'T'; }, 10000));
            // On, a little further each time, past the lock it held.
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + tries % 7));
        }
    }
    ASSERT_TRUE(stoppedClear) << "never stopped with the port's locks free in " << tries << " tries";
    std::printf("the node stopped with the port's locks free at try %d\n", tries);
    uint8_t status = 0;
    uint64_t heartbeat = 0;
    // Past the 5 s after which a heartbeat alone would call it gone.
    ASSERT_TRUE(WaitUntil([&] {
        return MyrantexIndex::GetStatus(port, status, heartbeat) && GetTimeAgeMS(heartbeat) > 5500;
    }, 30000)) << "heartbeat age " << GetTimeAgeMS(heartbeat) << " ms, node state " << ProcessState(node->pid);
    {
        std::string tag = dir + "/second";
        Proc second(MYRNODE_PATH, {"port=" + std::to_string(port)}, {}, tag + ".out", tag + ".err");
        ASSERT_EQ(second.waitExit(20000), 2) << ReadAll(second.out);
        EXPECT_NE(ReadAll(second.err).find("another node runs on port " + std::to_string(port) + " (pid " + pid +
                                           "); stop it first (kill " + pid + ")"),
                  std::string::npos)
            << ReadAll(second.err);
        // A SIGTERM would wait until it goes on: the line says so.
        EXPECT_NE(ReadAll(second.err).find("; pid " + pid + " is stopped (Ctrl-Z or a debugger) and ends only once "
                                           "it goes on (kill -CONT " + pid + ") or at kill -9 " + pid),
                  std::string::npos)
            << ReadAll(second.err);
    }
    kill(node->pid, SIGCONT);
    {
        MyrSpace space("Second", true, 0, true);
        ASSERT_TRUE(space.connect(port));
        EXPECT_TRUE(space.isConnected());
        space.reset();
    }
    if (node->pid > 0)
        kill(node->pid, SIGTERM);
    ASSERT_EQ(node->waitExit(30000), 0) << ReadAll(node->out);
    EXPECT_EQ(ReadAll(node->out).find("was taken over by a newer node"), std::string::npos) << ReadAll(node->out);
    ASSERT_TRUE(MyrantexIndex::GetStatus(port, status, heartbeat));
    EXPECT_EQ(status, NODE_STOPPED);
    // The stopped entry stays as it is: nobody renews it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(MyrantexIndex::GetStatus(port, status, heartbeat));
    EXPECT_EQ(status, NODE_STOPPED);
    // The node removed its port's lock file with the rest of the port.
    EXPECT_NE(access(utils::PortLockFile(port).c_str(), F_OK), 0);
    std::string lockObject = "/dev/shm/Shmem_Mutex_MyrantexNodeMutex_" + std::to_string(port);
    {
        MyrSpace space("Late", true, 0, true);
        EXPECT_FALSE(space.connect(port));
        MemoryManager mm;
        EXPECT_FALSE(mm.connect(port, false));
        MasterMemory master;
        EXPECT_FALSE(master.open(port));
    }
    EXPECT_NE(access(lockObject.c_str(), F_OK), 0) << lockObject << " was made by a failed connect";
    startNode(port, "<node id=\"1\"/>", true);
    MyrSpace space("Third", true, 0, true);
    EXPECT_TRUE(space.connect(port));
    EXPECT_TRUE(space.isConnected());
    space.reset();
}

// Whether a thread of process pid holds the lock named name (the holder's
// thread id is in the lock record).
bool ProcessHoldsLock(const std::string& name, pid_t pid) {
    utils::Mutex lock(name.c_str(), false, false);
    if (!lock.mutex)
        return false;
    int owner = __atomic_load_n(&lock.mutex->__data.__owner, __ATOMIC_ACQUIRE) & 0x3fffffff;
    return owner > 0 && access(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(owner)).c_str(), F_OK) == 0;
}

// A process stopped while it holds the process table's lock, longer than
// a heartbeat may be silent (a locker stopped holding it, then a poster
// stopped inside a post), costs no live space its slot: nobody could write
// a heartbeat meanwhile, and the node does not count that time. After the
// holder goes on (or dies), every idle space keeps its slot and the node
// frees none.
TEST_F(EndToEnd, LiveSpacesKeepTheirSlotsWhileAStoppedProcessHoldsTheProcessTable) {
    const uint16_t port = TestPort(47246);
    startNode(port, "<node id=\"1\"/>");
    const int SPACES = 6;
    std::vector<std::unique_ptr<Reaped>> idlers;
    std::vector<std::string> names;
    for (int i = 0; i < SPACES; i++) {
        names.push_back("Idle" + std::to_string(i));
        std::string ready = dir + "/" + names.back() + ".ready";
        idlers.emplace_back(new Reaped{StartRole("idlenamed", port, ready, nullptr, {"ZE2E_NAME=" + names.back()})});
        ASSERT_TRUE(WaitForText(ready, "1", 30000)) << names.back();
    }
    MemoryManager probe;
    ASSERT_TRUE(probe.connect(port, false));
    std::vector<uint16_t> ids(SPACES);
    std::vector<uint64_t> claims(SPACES);
    for (int i = 0; i < SPACES; i++) {
        ProcessSlotView v;
        ASSERT_TRUE(probe.processMemory->getProcessID(names[i].c_str(), ids[i]));
        ASSERT_TRUE(probe.processMemory->getProcessSlotView(ids[i], v));
        claims[i] = v.createdTime;
    }
    const std::string tableLock = utils::StringFormat(PROCESSMEMORYLOCKFORMAT, static_cast<unsigned>(port));
    for (const char* holder : {"locker", "poster"}) {
        SCOPED_TRACE(holder);
        std::unique_ptr<Reaped> stopped;
        std::string out = dir + "/" + holder;
        if (std::string(holder) == "locker") {
            stopped.reset(new Reaped{StartRole("locker", port, out, tableLock.c_str())});
            int st = 0;
            ASSERT_EQ(waitpid(stopped->pid, &st, WUNTRACED), stopped->pid);
            ASSERT_TRUE(WIFSTOPPED(st)) << st;
        } else {
            stopped.reset(new Reaped{StartRole("stopposter", port, out)});
            ASSERT_TRUE(WaitForText(out + ".posting", "1", 30000));
            // Stopped until it is caught inside a post, holding the lock.
            bool caught = false;
            for (int tries = 0; tries < 20000 && !caught; tries++) {
                ASSERT_GT(stopped->pid, 0);
                kill(stopped->pid, SIGSTOP);
                int st = 0;
                ASSERT_EQ(waitpid(stopped->pid, &st, WUNTRACED), stopped->pid);
                caught = ProcessHoldsLock(tableLock, stopped->pid);
                if (!caught) {
                    kill(stopped->pid, SIGCONT);
                    usleep(200);
                }
            }
            ASSERT_TRUE(caught) << "the poster was never stopped inside a post";
        }
        // Held past the 4.9 s lock waits and the 3 s a heartbeat may be
        // silent: this is the stall itself, not a wait for anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(6500));
        std::vector<uint64_t> before(SPACES);
        if (std::string(holder) == "locker") {
            stopped.reset();  // killed: the lock's next taker recovers it
        } else {
            ASSERT_GT(stopped->pid, 0);
            kill(stopped->pid, SIGCONT);
        }
        // Every space writes its heartbeat again, and the node sweeps its
        // table a few times after that.
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (int i = 0; i < SPACES; i++) {
                    ProcessSlotView v;
                    if (!probe.processMemory->getProcessSlotView(ids[i], v) || v.createdTime != claims[i])
                        return true;  // freed: judged below
                    if (v.status != PROCESS_RUNNING || GetTimeAgeMS(v.lastseen) > 500)
                        return false;
                }
                return true;
            },
            30000));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        for (int i = 0; i < SPACES; i++) {
            ProcessSlotView v;
            ASSERT_TRUE(probe.processMemory->getProcessSlotView(ids[i], v));
            EXPECT_EQ(v.createdTime, claims[i]) << names[i] << " lost its slot";
        }
        EXPECT_EQ(ReadAll(node->out).find("MYRNODE freeing slot"), std::string::npos) << ReadAll(node->out);
        if (std::string(holder) == "poster") {
            utils::WriteAFile((out + ".stop").c_str(), "1", 1, false);
            EXPECT_EQ(WaitRole(stopped->pid, 30000), 0);
            stopped->pid = -1;
        }
    }
}

// Idle spaces in real processes on a port whose node is this process,
// sweeping as MyrNode does: the set-up of the tests of what the sweep
// judges live. Each space is named prefix0, prefix1, ...
class SweptSpaces {
public:
    SweptSpaces(const std::string& prefix, int count) : prefix(prefix), count(count) {}

    // Makes the port's regions and starts the spaces; a space that does
    // not connect fails the test.
    void start(uint16_t port, const std::string& dir) {
        ASSERT_TRUE(mm.create(port, 1000, 2, 1024, 65536, 4000000, 64000000, false));
        for (int i = 0; i < count; i++) {
            std::string name = prefix + std::to_string(i);
            std::string ready = dir + "/" + name + ".ready";
            spaces.emplace_back(new Reaped{StartRole("idlenamed", port, ready, nullptr, {"ZE2E_NAME=" + name})});
            ASSERT_TRUE(WaitForText(ready, "1", 30000)) << name;
        }
    }

    // One sweep; the slots it freed are added to `freed`.
    void sweep() {
        for (uint16_t id : node::SweepSlots(*mm.processMemory, node::SweepLimits(), &silence))
            freed.push_back(id);
    }

    // Sweeps every 100 ms for ms.
    void sweepFor(int ms) {
        for (uint64_t end = GetMonotonicTime() + ms * 1000ull; GetMonotonicTime() < end;) {
            sweep();
            utils::Sleep(100);
        }
    }

    // Kills space 0 and sweeps until a slot is freed (10 s at most): the
    // slots freed are its own alone. The time from the kill to the free,
    // in ms.
    uint64_t killFirstAndExpectItsSlotFreed() {
        uint16_t id = 0;
        EXPECT_TRUE(mm.processMemory->getProcessID((prefix + "0").c_str(), id));
        EXPECT_GT(spaces[0]->pid, 0);
        if (spaces[0]->pid > 0) {
            kill(spaces[0]->pid, SIGKILL);
            waitpid(spaces[0]->pid, nullptr, 0);
        }
        spaces[0]->pid = -1;
        freed.clear();
        uint64_t killed = GetMonotonicTime();
        while (freed.empty() && GetMonotonicTime() - killed < 10000000)
            sweepFor(100);
        EXPECT_EQ(freed, std::vector<uint16_t>{id});
        return (GetMonotonicTime() - killed) / 1000;
    }

    MemoryManager mm;
    std::vector<uint16_t> freed;

private:
    std::string prefix;
    int count;
    std::vector<std::unique_ptr<Reaped>> spaces;
    node::SlotSilence silence;
};

// The node itself stopped (Ctrl-Z, a debugger) right after a sweep while
// it holds the process table's lock, longer than a heartbeat may be silent:
// no space could write meanwhile, so none loses its slot when the node goes
// on and sweeps at once, before any space's wait takes the lock. A space
// killed after that is freed as usual.
TEST_F(EndToEnd, LiveSpacesKeepTheirSlotsThroughANodeStoppedHoldingTheProcessTable) {
    const uint16_t port = TestPort(47250);
    guard.reset(new ShmPortGuard(port));
    SweptSpaces swept("Held", 4);
    ASSERT_NO_FATAL_FAILURE(swept.start(port, dir));
    swept.sweepFor(500);
    ASSERT_TRUE(swept.freed.empty());
    utils::Mutex* table = swept.mm.processMemory->mutex;
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(table->enter());
    // A sweep, and the node stops (routing a message, say) before any
    // space could write again, past the 3 s a heartbeat may be silent (the
    // spaces' waits, 4.9 s, are still under way when it goes on); its next
    // sweep, overdue, reads the table before any space's wait takes the lock.
    swept.sweep();
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    swept.sweep();
    table->leave();
    swept.sweepFor(1500);
    EXPECT_TRUE(swept.freed.empty()) << swept.freed.size() << " live space(s) freed";
    swept.killFirstAndExpectItsSlotFreed();
}

// Steps this process's wall clock (as NTP or a resumed VM steps the
// machine's) and re-measures the clock's offset at once, as the periodic
// re-measure would; undone when the object goes.
struct WallClockStep {
    explicit WallClockStep(int64_t us) { set(us); }
    ~WallClockStep() { set(0); }
    static void set(int64_t us) {
        SetWallClockStepForTests(us);
        SyncToHardwareClock();
    }
};

// A step of the node's wall clock, forward or back, frees no live space's
// slot (every process's time jumps with the node's, and with it the
// heartbeats they write), and a space killed after it is freed at the next
// sweep.
TEST_F(EndToEnd, AStepOfTheWallClockFreesNoLiveSpaceAndHoldsNoDeadOne) {
    const uint16_t port = TestPort(47247);
    guard.reset(new ShmPortGuard(port));
    SweptSpaces swept("Step", 4);
    ASSERT_NO_FATAL_FAILURE(swept.start(port, dir));
    swept.sweepFor(500);
    ASSERT_TRUE(swept.freed.empty());
    for (int64_t step : {10000000ll, -30000000ll}) {
        SCOPED_TRACE(step);
        WallClockStep stepped(step);
        // Past the 3 s a heartbeat may be silent.
        swept.sweepFor(3500);
        EXPECT_TRUE(swept.freed.empty()) << swept.freed.size() << " live space(s) freed";
    }
    WallClockStep stepped(-30000000ll);
    swept.sweepFor(300);
    uint64_t ms = swept.killFirstAndExpectItsSlotFreed();
    printf("a killed space's slot was freed %llu ms after the kill\n", static_cast<unsigned long long>(ms));
}

// A lock wait under way when the wall clock steps forward neither gives up
// early nor, stepped back, waits longer than asked: it runs on the
// monotonic clock.
TEST_F(EndToEnd, LockWaitsRunOnTheMonotonicClock) {
    const uint16_t port = TestPort(47248);
    guard.reset(new ShmPortGuard(port));
    std::string name = "MyrantexStepLock_" + std::to_string(port);
    utils::Mutex* lock = shm::MakeLock(name.c_str(), true);
    ASSERT_NE(lock, nullptr);
    struct Drop {
        utils::Mutex*& l;
        ~Drop() { shm::DropLock(l, true); }
    } drop{lock};
    for (int64_t step : {10000000ll, -30000000ll}) {
        SCOPED_TRACE(step);
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            lock->enter();
            held = true;
            while (!release)
                utils::Sleep(5);
            lock->leave();
        });
        ASSERT_TRUE(WaitUntil([&] { return held.load(); }, 10000));
        std::atomic<int> result{-1};
        uint64_t began = GetMonotonicTime();
        std::atomic<uint64_t> tookUS{0};
        std::thread waiter([&] {
            bool ok = shm::EnterLock(lock, 2000, "step test", nullptr);
            tookUS = GetMonotonicTime() - began;
            if (ok)
                lock->leave();
            result = ok ? 1 : 0;
        });
        utils::Sleep(300);
        {
            WallClockStep stepped(step);
            if (step > 0) {
                // Freed well within the wait's 2 s: the waiter takes it.
                utils::Sleep(700);
                release = true;
                waiter.join();
                EXPECT_EQ(result.load(), 1);
            } else {
                // Held past the 2 s: the waiter gives up after 2 s, not 32.
                waiter.join();
                release = true;
                EXPECT_EQ(result.load(), 0);
                EXPECT_LT(tookUS.load(), 10000000u);
            }
        }
        holder.join();
    }
}

// Entries of a port in the machine's node index.
int IndexEntriesOf(uint16_t port) {
    char* map = utils::OpenSharedMemorySegment("MyrantexIndex", MYRANTEXINDEXSIZE);
    if (!map)
        return -1;
    int n = 0;
    for (uint32_t i = 0; i < MYRANTEXINDEXENTRIES; i++) {
        uint16_t owner = 0;
        std::memcpy(&owner, map + 12 + 24 * i, sizeof(owner));
        n += owner == port;
    }
    utils::DetachSharedMemorySegment(map, MYRANTEXINDEXSIZE);
    return n;
}

// Exactly one of many MyrNode started on one port at the same moment (each
// waits on one pipe and runs the node as soon as it closes, microseconds
// apart) runs: the others exit 2 naming it. The index holds one entry for
// the port, a space connects to the one that runs, and that one stops
// cleanly.
TEST_F(EndToEnd, OneOfManyNodesStartedTogetherOnAPortRuns) {
    const uint16_t port = TestPort(47244);
    guard.reset(new ShmPortGuard(port));
    const int COUNT = 30;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < COUNT; i++) {
        std::string tag = dir + "/racer" + std::to_string(i);
        std::string portArg = "port=" + std::to_string(port);
        std::string readyArg = "readyfile=" + tag + ".ready";
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            int o = open((tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open((tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            char b;
            if (read(go[0], &b, 1) != 0)
                _exit(97);
            execl(MYRNODE_PATH, "MyrNode", portArg.c_str(), readyArg.c_str(), static_cast<char*>(nullptr));
            _exit(98);
        }
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);  // every racer starts now
    // Each racer ends (refused) or says it is ready; the one that runs is
    // ended at the end, however the test goes.
    struct Racers {
        std::vector<pid_t>& pids;
        ~Racers() {
            for (pid_t p : pids)
                if (p > 0) {
                    kill(p, SIGKILL);
                    waitpid(p, nullptr, 0);
                }
        }
    } reap{pids};
    int refused = 0, other = 0;
    std::vector<int> ready;
    for (int i = 0; i < COUNT; i++) {
        std::string tag = dir + "/racer" + std::to_string(i);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            int st = 0;
            if (waitpid(pids[i], &st, WNOHANG) == pids[i]) {
                pids[i] = -1;
                bool no = WIFEXITED(st) && WEXITSTATUS(st) == 2 &&
                          ReadAll(tag + ".err").find("another node runs on port " + std::to_string(port)) !=
                              std::string::npos;
                refused += no;
                other += !no;
                if (!no)
                    ADD_FAILURE() << "racer " << i << " status " << st << ": " << ReadAll(tag + ".err");
                break;
            }
            if (!ReadAll(tag + ".ready").empty()) {
                ready.push_back(i);
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "racer " << i << " neither ended nor got ready";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_EQ(ready.size(), 1u) << refused << " refused, " << other << " otherwise";
    EXPECT_EQ(refused, COUNT - 1);
    const pid_t winner = pids[ready[0]];
    // Every refusal names the one that runs.
    for (int i = 0; i < COUNT; i++) {
        if (i == ready[0])
            continue;
        EXPECT_NE(ReadAll(dir + "/racer" + std::to_string(i) + ".err").find("(pid " + std::to_string(winner) + ")"),
                      std::string::npos)
            << ReadAll(dir + "/racer" + std::to_string(i) + ".err");
    }
    // A racer that was refused late must not have made an entry of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(IndexEntriesOf(port), 1);
    {
        MyrSpace space("Racer", true, 0, true);
        ASSERT_TRUE(space.connect(port));
        DataMessage m(CTRL_TEST, space.getID());
        EXPECT_TRUE(space.postMessage(&m));
        space.reset();
    }
    ASSERT_GT(winner, 0);
    kill(winner, SIGTERM);
    int st = 0;
    ASSERT_EQ(waitpid(winner, &st, 0), winner);
    pids[ready[0]] = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_NE(ReadAll(dir + "/racer" + std::to_string(ready[0]) + ".out").find("MYRNODE stopped, "), std::string::npos);
}

// A node killed with SIGKILL holds its port no longer: one started right
// after (no wait, no second try) runs, and takes spaces.
TEST_F(EndToEnd, NodeStartedRightAfterAKilledOneRuns) {
    const uint16_t port = TestPort(47245);
    startNode(port, "<node id=\"1\"/>");
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        node->kill9();
        std::string tag = dir + "/after" + std::to_string(round);
        std::string ready = tag + ".ready";
        node.reset(new Proc(MYRNODE_PATH, {"port=" + std::to_string(port), "readyfile=" + ready}, {}, tag + ".out",
                            tag + ".err"));
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end && node->running() && ReadAll(ready).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(WaitForText(ready, "READY", 100)) << ReadAll(tag + ".err");
        MyrSpace space("AfterKill", true, 0, true);
        ASSERT_TRUE(space.connect(port));
        EXPECT_TRUE(space.isConnected());
        space.reset();
    }
}

// As a user restarts a node: kill -9, and at once (kill returns before the
// process has ended, and nobody has reaped it) a new node on the port. Each
// of 100 such starts runs; none is refused for the process being killed.
TEST_F(EndToEnd, NodeStartedAtOnceAfterKillDashNineIsNotRefused) {
    const uint16_t port = TestPort(47249);
    startNode(port, "<node id=\"1\"/>");
    int refused = 0;
    for (int round = 0; round < 100; round++) {
        std::unique_ptr<Proc> killed = std::move(node);
        ASSERT_GT(killed->pid, 0);
        kill(killed->pid, SIGKILL);
        std::string tag = dir + "/atonce" + std::to_string(round);
        std::string ready = tag + ".ready";
        node.reset(new Proc(MYRNODE_PATH, {"port=" + std::to_string(port), "readyfile=" + ready}, {}, tag + ".out",
                            tag + ".err"));
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end && node->running() && ReadAll(ready).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        killed->kill9();
        if (!WaitForText(ready, "READY", 100)) {
            ADD_FAILURE() << "round " << round << ": " << ReadAll(tag + ".err");
            refused++;
            break;
        }
    }
    EXPECT_EQ(refused, 0);
}

// A slot made for a space that has not claimed it yet, whose maker still
// runs, does not hold up a node's stop: a space that claims it later finds
// the node stopping and leaves by itself.
TEST_F(EndToEnd, StopDoesNotWaitForASlotNoSpaceHasClaimed) {
    const uint16_t port = TestPort(47244);
    startNode(port, "<node id=\"1\"/>");
    std::string slowReady = dir + "/made.ready";
    Reaped maker{StartRole("slow", port, slowReady)};
    ASSERT_TRUE(WaitUntil([&] { return !ReadAll(slowReady).empty(); }, 30000)) << ReadAll(node->out);
    if (node->pid > 0)
        kill(node->pid, SIGTERM);
    EXPECT_EQ(node->waitExit(30000), 0);
    std::string nodeOut = ReadAll(node->out);
    EXPECT_NE(nodeOut.find("MYRNODE stopped, "), std::string::npos) << nodeOut;
    EXPECT_EQ(nodeOut.find("did not end in time"), std::string::npos) << nodeOut;
}

// Processes that die right after claiming a slot (status 1) give their
// slots back: 80 of them in a row, more than the table holds, and then a
// space connects.  A live process that holds a slot in status 1 for longer
// than the node's heartbeat limit keeps it.
TEST_F(EndToEnd, SlotsOfProcessesThatDiedRightAfterClaimingAreFreed) {
    const uint16_t port = TestPort(47226);
    startNode(port, "<node id=\"1\"/>");
    std::string slowReady = dir + "/slow.ready";
    Reaped reapSlow{StartRole("slow", port, slowReady)};
    const pid_t slow = reapSlow.pid;
    ASSERT_TRUE(WaitUntil([&] { return !ReadAll(slowReady).empty(); }, 30000));
    uint64_t slowSince = GetTimeNow();
    // Past the node's heartbeat limit for the slow one (3 s), well before
    // the 30 s after which a slot that never connects is freed whoever
    // holds it: still its own.
    while (GetTimeAge(slowSince) < 4000000)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    MemoryManager mm;
    ASSERT_TRUE(mm.connect(port, false));
    uint16_t id = 0;
    ASSERT_TRUE(mm.processMemory->getProcessID("Slow", id));
    uint64_t lastseen = 0, created = 0;
    EXPECT_EQ(mm.processMemory->getProcessStatus(id, lastseen, created), PROCESS_CREATED);
    EXPECT_EQ(mm.processMemory->getProcessOSID(id), static_cast<uint32_t>(slow));
    for (int i = 0; i < 80; i++)
        ASSERT_EQ(WaitRole(StartRole("claimer", port, ""), 60000), 0) << "claimer " << i;
    // A space connects and runs.
    MyrSpace space("Late", true, 0, true);
    ASSERT_TRUE(space.connect(port));
    EXPECT_TRUE(space.isConnected());
    space.reset();
}

// The self-tests' port 12000 is fixed; a node a user runs there is left
// alone: the self-test that would make its record there fails saying why,
// and the node keeps every object and still takes spaces. The self-tests'
// ports are held meanwhile, so no other runner on the machine uses them.
TEST_F(EndToEnd, SelfTestLeavesANodeOnItsFixedPortAlone) {
    SelfTestPortHold hold;
    const uint16_t port = 12000;
    {
        // A node of someone else's there is theirs: this test leaves it too.
        uint8_t status = 0;
        uint64_t heartbeat = 0;
        if (MyrantexIndex::GetStatus(port, status, heartbeat) && status == NODE_RUNNING && heartbeat &&
            GetTimeAge(heartbeat) < 5000000)
            GTEST_SKIP() << "a node runs on port 12000";
    }
    // Stopped before the hold ends, also when the test fails.
    struct Finally {
        std::function<void()> f;
        ~Finally() { f(); }
    } stop{[this] {
        if (node && node->running()) {
            node->signal(SIGTERM);
            node->waitExit(10000);
        }
        node.reset();
        guard.reset();
    }};
    startNode(port, "<node id=\"1\"/>");
    // The port's objects in /dev/shm (the node makes some more as it runs),
    // less those still under their temporary name (the node is making them).
    auto objects = [&] {
        std::string list = dir + "/objects";
        std::string cmd = "ls /dev/shm | grep -E '_" + std::to_string(port) + "(_|$)' | grep -vE '_t[0-9]+x[0-9]+$' > " + list;
        std::vector<std::string> names;
        if (system(cmd.c_str()) < 0)
            return names;
        std::string text = ReadAll(list);
        for (size_t p = 0, e; (e = text.find('\n', p)) != std::string::npos; p = e + 1)
            names.push_back(text.substr(p, e - p));
        return names;
    };
    const std::vector<std::string> before = objects();
    ASSERT_FALSE(before.empty());

    Register_TemporalMemory_Tests();
    UnitTestRunner& runner = UnitTestRunner::instance();
    runner.setWriteJSON(false);
    runner.setOutputDir(dir.c_str());
    EXPECT_FALSE(runner.runOne("temporalmemory"));
    std::string reason;
    for (const UnitTestRecord& r : runner.tests)
        if (r.name == "temporalmemory")
            reason = r.failReason;
    EXPECT_NE(reason.find("a node runs on port 12000"), std::string::npos) << reason;

    const std::vector<std::string> after = objects();
    for (const std::string& name : before)
        EXPECT_NE(std::find(after.begin(), after.end(), name), after.end()) << name << " was removed";
    EXPECT_TRUE(node->running());
    MyrSpace space("AfterSelfTest", true, 0, false);
    EXPECT_TRUE(space.connect(port));
    space.reset();
}

// A receiver that does not keep up: once its queue cannot grow, the node
// drops what it routes there. It counts the drops per destination and
// names the cause, at most once a second, not once per message.
TEST_F(EndToEnd, DropsForAReceiverThatDoesNotKeepUpAreCountedAndNamed) {
    const uint16_t port = TestPort(47046);
    startNode(port, "<node id=\"1\"><component name=\"Sink\" crank=\"Sink\" space=\"Idle\">"
                    "<trigger name=\"t\" type=\"130.1\"/></component></node>");
    std::string idleReady = dir + "/idle.ready";
    Reaped reapIdle{StartRole("idle", port, idleReady)};
    ASSERT_TRUE(WaitUntil([&] { return !ReadAll(idleReady).empty(); }, 30000));

    MemoryManager mm;
    ASSERT_TRUE(mm.connect(port, false));
    MyrType type;
    type.fromString("130.1");
    const std::string payload(64 * 1024 - 400, 'x');
    // Posts until drops have been reported for three seconds.
    uint64_t firstDrop = 0, start = GetTimeNow();
    for (uint64_t n = 1; GetTimeAge(start) < 120000000; n++) {
        DataMessage m(type, 0);
        m.setString("d", payload.c_str());
        if (!mm.processMemory->addToMsgQ(0, &m))
            utils::Sleep(1);
        if (n % 50 == 0 && !firstDrop && ReadAll(node->out).find("MYRNODE dropped") != std::string::npos)
            firstDrop = GetTimeNow();
        if (firstDrop && GetTimeAge(firstDrop) > 3000000)
            break;
    }
    ASSERT_NE(firstDrop, 0u) << ReadAll(node->out);
    node->signal(SIGTERM);
    ASSERT_EQ(node->waitExit(20000), 0);
    double seconds = static_cast<double>(GetTimeAge(firstDrop)) / 1e6;

    std::string out = ReadAll(node->out);
    EXPECT_EQ(out.find("no process for component"), std::string::npos);
    EXPECT_EQ(out.find("no process hosts"), std::string::npos);
    int lines = 0;
    unsigned long long sum = 0, inAll = 0;
    for (size_t p = out.find("MYRNODE dropped "); p != std::string::npos;
         p = out.find("MYRNODE dropped ", p + 1)) {
        std::string line = out.substr(p, out.find('\n', p) - p);
        // While the node stops, the space ends: what comes for it then is
        // dropped for that cause; and what the stop had no time left to
        // route (a slow build on a busy machine) for that one. Both are
        // counted at the stop, not in the once-a-second report.
        if (line.find("the receiving process has ended") != std::string::npos ||
            line.find("the node's stop ran out of time before routing it") != std::string::npos)
            continue;
        lines++;
        unsigned long long recent = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "MYRNODE dropped %llu", &recent), 1) << line;
        sum += recent;
        EXPECT_NE(line.find("the receiver's message queue is full"), std::string::npos) << line;
        // The destination is named as the setup names it, with its space.
        size_t dest = line.find(": component 1 'Sink' of space 'Idle' in slot ");
        ASSERT_NE(dest, std::string::npos) << line;
        unsigned proc = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + dest, ": component 1 'Sink' of space 'Idle' in slot %u: %llu (%llu in all)", &proc,
                              &recent, &inAll),
                  3)
            << line;
    }
    // The region's refusal names the node and the limit it reached.
    const std::string limit = "Memory Error: Process Memory of the node on port " + std::to_string(port) +
                              ": requested size ";
    size_t at = out.find(limit);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find(" denied, above the limit of " + utils::BytifySize(100000000.0) +
                           " a region may take (a receiver does not keep up with its inputs)",
                       at),
              std::string::npos)
        << out.substr(at, 300);
    // One line a second at most, with a final one at the stop.
    EXPECT_GE(lines, 2);
    EXPECT_LE(lines, static_cast<int>(seconds) + 3) << out;
    EXPECT_EQ(inAll, sum);
    EXPECT_GT(sum, static_cast<unsigned long long>(lines));
}

// The node index and the regions are their owner's (mode 0660): a program
// of another user is told whose they are and what to do, not that no node
// runs, and a node of that user is refused saying the same.
TEST_F(EndToEnd, AnotherUserIsToldTheObjectsAreNotItsOwn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    const uint16_t port = TestPort(47047);
    startNode(port, "<node id=\"1\"/>");
    int fd[2];
    ASSERT_EQ(pipe(fd), 0);
    int rc = RunInChild([&] {
        close(fd[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            return 2;
        MemoryManager mm;
        bool ok = mm.connect(port, false);
        const std::string& why = mm.connectFailure();
        return write(fd[1], why.data(), why.size()) == static_cast<ssize_t>(why.size()) && !ok ? 0 : 3;
    });
    close(fd[1]);
    std::string why;
    char buf[512];
    for (ssize_t n; (n = read(fd[0], buf, sizeof(buf))) > 0;)
        why.append(buf, static_cast<size_t>(n));
    close(fd[0]);
    EXPECT_EQ(rc, 0);
    for (const char* part : {"the node index '/dev/shm/Shmem_MyrantexIndex' belongs to user root (uid 0",
                             "this user (uid 65534) may not open it", "run this program as that user"})
        EXPECT_NE(why.find(part), std::string::npos) << why;

    const char* setpriv = "/usr/bin/setpriv";
    if (access(setpriv, X_OK) != 0)
        GTEST_SKIP() << "no setpriv to start a node as another user";
    const uint16_t otherPort = TestPort(47048);
    std::string tag = dir + "/other";
    Proc other(setpriv,
               {"--reuid=65534", "--regid=65534", "--clear-groups", MYRNODE_PATH,
                "port=" + std::to_string(otherPort)},
               {}, tag + ".out", tag + ".err");
    EXPECT_EQ(other.waitExit(20000), 2) << ReadAll(other.out);
    std::string err = ReadAll(other.err);
    for (const char* part : {"MyrNode: cannot start on port ", ": the node index '/dev/shm/Shmem_MyrantexIndex' belongs to user root",
                             "run MyrNode as that user"})
        EXPECT_NE(err.find(part), std::string::npos) << err;
    EXPECT_EQ(ReadAll(other.out).find("(err: 13)"), std::string::npos) << ReadAll(other.out);
}

// A program whose space name has a typo: its registration of the crank of
// a component that the setup gives to another space, and the API it takes
// of another such component, are logged naming the crank, both spaces and
// the component; the node's line about the message it could not deliver
// names the component and the space it waits for.
TEST_F(EndToEnd, ASpaceNameTypoIsNamedByTheSpaceAndTheNode) {
    const uint16_t port = TestPort(47057);
    startNode(port,
              "<node id=\"1\">"
              "<component name=\"Reader\" crank=\"TypoReader\" space=\"TypoDemo\">"
              "<trigger name=\"news\" type=\"142.1\" /></component>"
              "<component name=\"Writer\" crank=\"TypoWriter\" space=\"TypoDemmo\" />"
              "<component name=\"Logger\" crank=\"TypoLogger\" space=\"TypoDemo\" />"
              "</node>");
    const std::string out = dir + "/typo.log";
    Reaped reap{StartRole("typo", port, out)};
    ASSERT_GT(reap.pid, 0);
    EXPECT_TRUE(WaitForText(out, "typo: posted", 30000)) << ReadAll(out);
    EXPECT_TRUE(WaitForText(node->out, "MYRNODE dropped 1 message(s), no process hosts the component", 10000))
        << ReadAll(node->out);
    utils::WriteAFile((out + ".stop").c_str(), "1", 1, false);
    EXPECT_EQ(reap.wait(30000), 0) << ReadAll(out);
    EXPECT_NE(ReadAll(out).find("Crank TypoReader is registered in space 'TypoDemmo', but the node's "
                                "setup gives its component 'Reader' to space 'TypoDemo': its inputs "
                                "go there, not here"),
              std::string::npos)
        << ReadAll(out);
    EXPECT_NE(ReadAll(node->out).find(": component 1 'Reader' of space 'TypoDemo': 1 (1 in all)"),
              std::string::npos)
        << ReadAll(node->out);
    EXPECT_NE(ReadAll(out).find("The API of crank TypoLogger is taken in space 'TypoDemmo', but the "
                                "node's setup gives its component 'Logger' to space 'TypoDemo': its "
                                "inputs go there, not here"),
              std::string::npos)
        << ReadAll(out);
    // The writer's own component is in the space that takes its API: nothing
    // of the sort is said of it.
    EXPECT_EQ(ReadAll(out).find("TypoWriter is registered"), std::string::npos) << ReadAll(out);
    EXPECT_EQ(ReadAll(out).find("crank TypoWriter is taken"), std::string::npos) << ReadAll(out);
}

namespace {

const char kSinkSetup[] =
    "<node id=\"1\">"
    "<component name=\"Sink\" crank=\"SinkCrank\" space=\"Sink\"><trigger name=\"in\" type=\"130.1\"/></component>"
    "<component name=\"Poster\" crank=\"PosterCrank\" space=\"Poster\"/>"
    "</node>";

int ReadCount(const std::string& path) { return std::atoi(ReadAll(path).c_str()); }

// Posts through "countposter" (env: its settings, with ZE2E_N) until all its
// posts are accepted, then lets it end. nodeOut: the node's output, shown
// on failure.
void PostAll(uint16_t port, const std::string& postOut, const std::vector<std::string>& env,
             const std::string& nodeOut) {
    Reaped poster{StartRole("countposter", port, postOut, nullptr, env)};
    ASSERT_TRUE(WaitUntil([&] { return !ReadAll(postOut + ".posted").empty(); }, 120000)) << ReadAll(nodeOut);
    utils::WriteAFile((postOut + ".stop").c_str(), "1", 1, false);
    ASSERT_EQ(poster.wait(60000), 0);
}

// Per poster connection: posts accepted ("A epoch n" lines) and messages
// received ("R epoch seq" lines, each pair once).
std::map<int64_t, int64_t> Accepted(const std::string& text) {
    std::map<int64_t, int64_t> a;
    long long e = 0, n = 0;
    for (size_t at = 0; (at = text.find("A ", at)) != std::string::npos; at++)
        if (std::sscanf(text.c_str() + at, "A %lld %lld", &e, &n) == 2)
            a[e] = n;
    return a;
}

std::map<int64_t, int64_t> Received(const std::string& text, int64_t& duplicates) {
    std::map<int64_t, std::vector<int64_t>> seqs;
    long long e = 0, q = 0;
    for (size_t at = 0; (at = text.find("R ", at)) != std::string::npos; at++)
        if (std::sscanf(text.c_str() + at, "R %lld %lld", &e, &q) == 2)
            seqs[e].push_back(q);
    std::map<int64_t, int64_t> r;
    duplicates = 0;
    for (auto& s : seqs) {
        std::sort(s.second.begin(), s.second.end());
        size_t before = s.second.size();
        s.second.erase(std::unique(s.second.begin(), s.second.end()), s.second.end());
        duplicates += static_cast<int64_t>(before - s.second.size());
        r[s.first] = static_cast<int64_t>(s.second.size());
    }
    return r;
}

}  // namespace

// A receiver that is behind when its node stops: everything the node
// accepted was routed to it while it ran, and its crank gets all of it
// during the stop (its space lets the crank take what is queued before its
// waits end); the stop stays within its bound.
TEST_F(EndToEnd, ReceiverBehindAtANodeStopGetsEverythingAccepted) {
    const uint16_t port = TestPort(47420);
    startNode(port, kSinkSetup);
    const std::string sinkOut = dir + "/sink.txt", postOut = dir + "/poster.txt";
    // A backlog of 300 inputs of 1 ms: well within the 2 s its space's
    // drain may take, on a busy machine too (800 of them, 0.8 s of sleeps
    // that a busy machine stretches, could outlast the drain).
    Reaped sink{StartRole("countsink", port, sinkOut, nullptr, {"ZE2E_SINK_US=1000"})};
    ASSERT_TRUE(WaitUntil([&] { return ReadCount(sinkOut + ".n") == 1; }, 30000)) << ReadAll(node->out);
    Reaped poster{StartRole("countposter", port, postOut, nullptr, {"ZE2E_N=300"})};
    ASSERT_TRUE(WaitUntil([&] { return !ReadAll(postOut + ".posted").empty(); }, 30000)) << ReadAll(node->out);
    auto began = std::chrono::steady_clock::now();
    node->signal(SIGTERM);
    ASSERT_EQ(node->waitExit(30000), 0);
    auto tookMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    const std::string nodeOut = ReadAll(node->out);
    utils::WriteAFile((postOut + ".stop").c_str(), "1", 1, false);
    utils::WriteAFile((sinkOut + ".stop").c_str(), "1", 1, false);
    ASSERT_EQ(poster.wait(60000), 0);
    ASSERT_EQ(sink.wait(60000), 0);
    int64_t duplicates = 0;
    auto accepted = Accepted(ReadAll(postOut));
    auto received = Received(ReadAll(sinkOut), duplicates);
    std::printf("accepted %lld, received %lld, the stop took %lld ms\n", static_cast<long long>(accepted[1]),
                static_cast<long long>(received[1]), static_cast<long long>(tookMS));
    EXPECT_EQ(accepted[1], 300);
    EXPECT_EQ(received[1], accepted[1]) << nodeOut;
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(nodeOut.find("MYRNODE dropped"), std::string::npos) << nodeOut;
    EXPECT_LT(tookMS, 9000) << nodeOut;
}

// The messages a node's output counts as dropped ("MYRNODE dropped N ...").
int64_t CountedDrops(const std::string& out) {
    int64_t n = 0;
    for (size_t at = out.find("MYRNODE dropped "); at != std::string::npos; at = out.find("MYRNODE dropped ", at + 1))
        n += std::atoll(out.c_str() + at + std::strlen("MYRNODE dropped "));
    return n;
}

// Posts 130.1 messages to the node's queue until the node's output (the
// file `nodeOut`) says it freed a process slot and more than 200 were taken
// (or 30 s have passed); returns how many its queue took.
uint64_t PostUntilASlotIsFreed(MemoryManager& mm, const std::string& nodeOut) {
    MyrType type;
    type.fromString("130.1");
    uint64_t posted = 0;
    for (uint64_t start = GetTimeNow(); GetTimeAge(start) < 30000000;) {
        DataMessage m(type, 0);
        posted += mm.processMemory->addToMsgQ(0, &m);
        if (ReadAll(nodeOut).find("MYRNODE freeing slot") != std::string::npos && posted > 200)
            break;
        utils::Sleep(1);
    }
    return posted;
}

// Node restarts (a signal, then a new node on the port) under a poster and
// a receiver that connect again whenever isConnected() says false, the
// poster once the receiver's space is in the node's table. After SIGTERM
// every post accepted reaches the receiver's crank, in every epoch. After
// SIGKILL what the killed node's queue and its receiver's queue still held
// is counted by the next node, which clears them: accepted = received +
// counted, but for a post being routed at a kill.
TEST_F(EndToEnd, NodeRestartsLoseNothingAcceptedWhileTheReceiverWasThere) {
    struct Case {
        int sig;
        uint16_t port;
    };
    for (const Case& c : {Case{SIGTERM, 47421}, Case{SIGKILL, 47428}}) {
        SCOPED_TRACE(c.sig == SIGTERM ? "SIGTERM" : "SIGKILL");
#if defined(__SANITIZE_THREAD__)
        // A node killed while it holds a lock of its port's regions hands the
        // lock to the receiver or poster that waits for it: its timed wait
        // returns EOWNERDEAD and the lock is recovered, held once by that
        // thread and left once. ThreadSanitizer records a lock taken so only
        // from pthread_mutex_lock and pthread_mutex_trylock, not from
        // pthread_mutex_timedlock (the wait the lock code uses), so it
        // reports the release as "unlock of an unlocked mutex" and ends the
        // process. The other builds run this case.
        if (c.sig == SIGKILL)
            continue;
#endif
        const uint16_t port = TestPort(c.port);
        const int restarts = c.sig == SIGTERM ? 12 : 8;
        startNode(port, kSinkSetup);
        const std::string sinkOut = dir + "/sink" + std::to_string(c.sig) + ".txt";
        const std::string postOut = dir + "/poster" + std::to_string(c.sig) + ".txt";
        Reaped sink{StartRole("countsink", port, sinkOut)};
        Reaped poster{StartRole("countposter", port, postOut, nullptr, {"ZE2E_US=20"})};
        std::string nodeOuts;
        for (int round = 1; round <= restarts; round++) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(WaitUntil(
                [&] { return ReadCount(sinkOut + ".n") >= round && ReadCount(postOut + ".n") >= round; }, 30000))
                << "receiver connections " << ReadCount(sinkOut + ".n") << ", poster connections "
                << ReadCount(postOut + ".n") << "\n"
                << ReadAll(node->out);
            utils::Sleep(200);
            if (c.sig == SIGKILL) {
                node->kill9();
            } else {
                node->signal(c.sig);
                ASSERT_EQ(node->waitExit(30000), 0);
            }
            nodeOuts += ReadAll(node->out);
            startNode(port, kSinkSetup, true);
        }
        ASSERT_TRUE(WaitUntil([&] { return ReadCount(postOut + ".n") > restarts; }, 30000));
        utils::WriteAFile((postOut + ".stop").c_str(), "1", 1, false);
        ASSERT_EQ(poster.wait(60000), 0);
        // The receiver takes what is still on its way before it is told to end.
        utils::Sleep(500);
        node->signal(SIGTERM);
        ASSERT_EQ(node->waitExit(30000), 0);
        nodeOuts += ReadAll(node->out);
        utils::WriteAFile((sinkOut + ".stop").c_str(), "1", 1, false);
        ASSERT_EQ(sink.wait(60000), 0);
        int64_t duplicates = 0;
        auto accepted = Accepted(ReadAll(postOut));
        auto received = Received(ReadAll(sinkOut), duplicates);
        int64_t all = 0, lost = 0;
        std::string losses;
        for (auto& a : accepted) {
            all += a.second;
            int64_t missing = a.second - received[a.first];
            lost += missing;
            if (missing)
                losses += " epoch " + std::to_string(a.first) + ": " + std::to_string(missing) + " of " +
                          std::to_string(a.second);
        }
        const int64_t counted = CountedDrops(nodeOuts);
        std::printf("%s: %zu epochs, %lld posts accepted, %lld not received%s, %lld counted as dropped\n",
                    c.sig == SIGTERM ? "SIGTERM" : "SIGKILL", accepted.size(), static_cast<long long>(all),
                    static_cast<long long>(lost), losses.c_str(), static_cast<long long>(counted));
        EXPECT_GT(static_cast<int>(accepted.size()), restarts);
        if (c.sig == SIGTERM) {
            EXPECT_EQ(lost, 0) << losses << "\n" << nodeOuts;
            EXPECT_EQ(lost, counted) << losses << "\n" << nodeOuts;
        } else {
            // The one post a killed node may have been routing at its kill
            // is in no queue and goes uncounted: at most one per kill.
            EXPECT_LE(counted, lost) << losses << "\n" << nodeOuts;
            EXPECT_LE(lost - counted, restarts) << losses << "\n" << nodeOuts;
        }
        EXPECT_EQ(duplicates, 0);
        node.reset();
        guard.reset();
    }
}

// Nodes killed under a flood of drops (the receiving space never started, so
// the node drops every post it routes): each killed node had counted drops
// it had not reported yet, kept in its port's record, and the next node
// reports them with what its queues held. Accepted = counted, but for the
// post being routed at each kill.
TEST_F(EndToEnd, NodesKilledUnderADropFloodLeaveTheirUnreportedDropsCounted) {
    const uint16_t port = TestPort(47436);
    const int kills = 5;
    startNode(port, kSinkSetup);
    const std::string postOut = dir + "/poster.txt";
    Reaped poster{StartRole("countposter", port, postOut, nullptr, {"ZE2E_US=20", "ZE2E_WAITFOR="})};
    std::string nodeOuts;
    uint64_t keptAtKills = 0;
    for (int round = 1; round <= kills; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(WaitUntil([&] { return ReadCount(postOut + ".n") >= round; }, 30000)) << ReadAll(node->out);
        // Killed while it holds drops it has counted and not reported.
        uint64_t kept = 0;
        ASSERT_TRUE(WaitUntil(
            [&] {
                MasterMemory record;
                return record.open(port) && record.readUnreportedDrops(kept) && kept >= 300;
            },
            30000))
            << ReadAll(node->out);
        keptAtKills += kept;
        node->kill9();
        nodeOuts += ReadAll(node->out);
        startNode(port, kSinkSetup, true);
    }
    ASSERT_TRUE(WaitUntil([&] { return ReadCount(postOut + ".n") > kills; }, 30000));
    utils::WriteAFile((postOut + ".stop").c_str(), "1", 1, false);
    ASSERT_EQ(poster.wait(60000), 0);
    node->signal(SIGTERM);
    ASSERT_EQ(node->waitExit(30000), 0);
    nodeOuts += ReadAll(node->out);
    int64_t accepted = 0;
    for (auto& a : Accepted(ReadAll(postOut)))
        accepted += a.second;
    const int64_t counted = CountedDrops(nodeOuts);
    std::printf("%d kills, %lld posts accepted, %lld counted as dropped (%llu held unreported at the kills)\n", kills,
                static_cast<long long>(accepted), static_cast<long long>(counted),
                static_cast<unsigned long long>(keptAtKills));
    EXPECT_NE(nodeOuts.find("counted as dropped by it and not reported yet: "), std::string::npos) << nodeOuts;
    EXPECT_EQ(nodeOuts.find("was damaged"), std::string::npos) << nodeOuts;
    EXPECT_LE(counted, accepted) << nodeOuts;
    EXPECT_LE(accepted - counted, kills) << nodeOuts;
}

// A space that connects while its node starts meets the whole setup: the
// node's port shows it starting until the catalogue is entered, so the last
// component and crank of a long setup are there once connect succeeds.
TEST_F(EndToEnd, ASpaceConnectingWhileTheNodeStartsFindsTheWholeSetup) {
    const uint16_t port = TestPort(47422);
    std::string xml = "<node id=\"1\">";
    const int components = 400;
    for (int i = 1; i <= components; i++) {
        xml += "<component name=\"C" + std::to_string(i) + "\" crank=\"K" + std::to_string(i) + "\" space=\"S\">";
        for (int p = 0; p < 4; p++)
            xml += "<parameter name=\"p" + std::to_string(p) + "\" value=\"" + std::string(40, 'v') + "\"/>";
        xml += "<trigger name=\"t\" type=\"130.1\"/></component>";
    }
    xml += "</node>";
    guard.reset(new ShmPortGuard(port));
    const std::string setup = dir + "/setup.xml";
    ASSERT_TRUE(utils::WriteAFile(setup.c_str(), xml.c_str(), static_cast<uint32_t>(xml.size())));
    const std::string last = "C" + std::to_string(components), lastCrank = "K" + std::to_string(components);
    for (int start = 0; start < 3; start++) {
        SCOPED_TRACE(start);
        node.reset(new Proc(MYRNODE_PATH, {"port=" + std::to_string(port), "setup=" + setup}, {},
                            dir + "/early" + std::to_string(start) + ".out"));
        MyrSpace space("Early", true, 0, true);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool connected = false;
        while (!(connected = space.connect(port)) && node->running() && std::chrono::steady_clock::now() < end) {
        }
        ASSERT_TRUE(connected) << ReadAll(node->out);
        EXPECT_NE(space.getComponentID(last.c_str()), 0u);
        EXPECT_TRUE(space.registerCrankCallback(lastCrank.c_str(), [](MyrAPI* api) -> int8_t {
            while (api->waitForNewMessage(0)) {
            }
            return 0;
        }));
        space.reset();
        node->signal(SIGTERM);
        ASSERT_EQ(node->waitExit(30000), 0);
    }
}

// Messages the node routes to a receiver whose space has ended, before its
// slot is freed, are counted in the drop report with those routed after:
// each drop names one of two true causes, "the receiving process has ended"
// for one routed while the ended space still held its slot, "no process
// hosts the component" for one routed after the slot was freed. Which came
// first depends on when the node handles the space's end, so either is
// taken; none is lost and none is named for another cause.
TEST_F(EndToEnd, DropsAtAReceiverThatHasEndedAreCounted) {
    const uint16_t port = TestPort(47423);
    startNode(port, "<node id=\"1\"><component name=\"Sink\" crank=\"SinkCrank\" space=\"Ender\">"
                    "<trigger name=\"t\" type=\"130.1\"/></component></node>");
    const std::string out = dir + "/ender";
    Reaped ender{StartRole("ender", port, out)};
    ASSERT_TRUE(WaitUntil([&] { return !ReadAll(out).empty(); }, 30000)) << ReadAll(node->out);
    utils::WriteAFile((out + ".end").c_str(), "1", 1, false);
    ASSERT_TRUE(WaitUntil([&] { return !ReadAll(out + ".ended").empty(); }, 30000));
    MemoryManager mm;
    ASSERT_TRUE(mm.connect(port, false));
    // Until the node has freed the slot, and a little after.
    const uint64_t posted = PostUntilASlotIsFreed(mm, node->out);
    utils::Sleep(100);
    node->signal(SIGTERM);
    ASSERT_EQ(node->waitExit(30000), 0);
    const std::string nodeOut = ReadAll(node->out);
    uint64_t dropped = 0;
    for (size_t at = 0; (at = nodeOut.find("MYRNODE dropped ", at)) != std::string::npos; at++) {
        unsigned long long n = 0;
        ASSERT_EQ(std::sscanf(nodeOut.c_str() + at, "MYRNODE dropped %llu", &n), 1);
        dropped += n;
        const std::string line = nodeOut.substr(at, nodeOut.find('\n', at) - at);
        EXPECT_TRUE(line.find("the receiving process has ended") != std::string::npos ||
                    line.find("no process hosts the component") != std::string::npos)
            << line;
    }
    std::printf("posted %llu after the receiver ended, the node counted %llu dropped\n",
                static_cast<unsigned long long>(posted), static_cast<unsigned long long>(dropped));
    EXPECT_EQ(dropped, posted) << nodeOut;
}

// A receiver whose process is stopped (SIGSTOP) past the 3 s a heartbeat
// may be silent loses its slot: what the node had routed to it and what it
// routes after is counted, named for the silence (the process has not
// ended). A later command of that space, which names the slot it no longer
// holds, is not taken for one of the slot's new owner: its end is not
// logged as the new owner's, while the new owner's own greeting is.
TEST_F(EndToEnd, DropsAtASilentReceiverAreNamedForTheSilenceAndItsLaterCommandsForNoOtherSpace) {
    const uint16_t port = TestPort(47431);
    startNode(port, "<node id=\"1\"><component name=\"Sink\" crank=\"SinkCrank\" space=\"Quiet\">"
                    "<trigger name=\"t\" type=\"130.1\"/></component></node>");
    const std::string ready = dir + "/quiet.ready";
    Reaped quiet{StartRole("idlenamed", port, ready, nullptr, {"ZE2E_NAME=Quiet"})};
    ASSERT_TRUE(WaitForText(ready, "1", 30000)) << ReadAll(node->out);
    MemoryManager mm;
    ASSERT_TRUE(mm.connect(port, false));
    uint16_t quietID = 0;
    ProcessSlotView quietSlot;
    ASSERT_TRUE(mm.processMemory->getProcessID("Quiet", quietID) && quietID);
    ASSERT_TRUE(mm.processMemory->getProcessSlotView(quietID, quietSlot));
    ASSERT_GT(quiet.pid, 0);
    ASSERT_EQ(kill(quiet.pid, SIGSTOP), 0);
    // Until the node has freed the slot.
    const uint64_t posted = PostUntilASlotIsFreed(mm, node->out);
    ASSERT_NE(ReadAll(node->out).find("MYRNODE freeing slot"), std::string::npos);

    // Another space takes the freed slot; the silent one's end, sent with
    // the claim it held, comes after.
    MyrSpace newcomer("Newcomer", true, 0, true);
    ASSERT_TRUE(newcomer.connect(port));
    uint16_t newID = 0;
    ASSERT_TRUE(mm.processMemory->getProcessID("Newcomer", newID) && newID);
    EXPECT_EQ(newID, quietID) << "the newcomer took another slot; the stale end still names a freed slot";
    const std::string greeting = "MYRNODE greeting from slot " + std::to_string(newID) + "\n";
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(node->out).find(greeting) != std::string::npos; }, 30000))
        << ReadAll(node->out);
    DataMessage staleEnd(CTRL_PROCESS_SHUTDOWN, quietID);
    staleEnd.setInt(CTRLKEY_CLAIM, static_cast<int64_t>(quietSlot.createdTime));
    ASSERT_TRUE(mm.processMemory->addToCmdQ(0, &staleEnd));
    const std::string wrongEnd = "MYRNODE shutdown from slot " + std::to_string(quietID) + "\n";
    const std::string ignored = "no longer holds process slot " + std::to_string(quietID);
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::string o = ReadAll(node->out);
            return o.find(wrongEnd) != std::string::npos || o.find(ignored) != std::string::npos;
        },
        30000));
    EXPECT_EQ(ReadAll(node->out).find(wrongEnd), std::string::npos) << ReadAll(node->out);
    newcomer.reset();
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(node->out).find(wrongEnd) != std::string::npos; }, 30000))
        << "the newcomer's own end is logged as its slot's";

    node->signal(SIGTERM);
    ASSERT_EQ(node->waitExit(30000), 0);
    const std::string nodeOut = ReadAll(node->out);
    std::printf("posted %llu to a silent receiver, the node counted %lld dropped\n",
                static_cast<unsigned long long>(posted), static_cast<long long>(CountedDrops(nodeOut)));
    EXPECT_NE(nodeOut.find("stopped refreshing its status"), std::string::npos) << nodeOut;
    EXPECT_EQ(nodeOut.find("the receiving process has ended"), std::string::npos) << nodeOut;
    EXPECT_EQ(CountedDrops(nodeOut), static_cast<int64_t>(posted)) << nodeOut;
}

// A node stopped while three posters flood it and one slow receiver hosts
// 40 components: routing what is queued is bounded, every space is told to
// end (the receiver says it shuts down), and the stop keeps its bound.
TEST_F(EndToEnd, StopUnderAFloodKeepsItsBoundAndTellsEverySpace) {
    const uint16_t port = TestPort(47424);
    std::string xml = "<node id=\"1\">";
    for (int i = 1; i <= 40; i++)
        xml += "<component name=\"S" + std::to_string(i) +
               "\" crank=\"SinkCrank\" space=\"Sink\"><trigger name=\"in\" type=\"130.1\"/></component>";
    xml += "</node>";
    startNode(port, xml);
    const std::string sinkOut = dir + "/sink.txt";
    Reaped sink{StartRole("countsink", port, sinkOut, nullptr, {"ZE2E_SINK_US=1000"})};
    ASSERT_TRUE(WaitUntil([&] { return ReadCount(sinkOut + ".n") == 1; }, 30000)) << ReadAll(node->out);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> accepted{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; t++)
        posters.emplace_back([&] {
            MemoryManager mm;
            if (!mm.connect(port, false))
                return;
            MyrType type;
            type.fromString("130.1");
            while (!stop) {
                DataMessage m(type, 0);
                m.setString("pad", std::string(512, 'p').c_str());
                if (mm.processMemory->addToMsgQ(0, &m))
                    accepted++;
            }
        });
    ASSERT_TRUE(WaitUntil([&] { return accepted > 20000; }, 60000));
    utils::Sleep(1000);
    auto began = std::chrono::steady_clock::now();
    node->signal(SIGTERM);
    int rc = node->waitExit(60000);
    auto tookMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    stop = true;
    for (auto& t : posters)
        t.join();
    const std::string nodeOut = ReadAll(node->out);
    std::printf("%llu posts accepted; the stop took %lld ms\n", static_cast<unsigned long long>(accepted.load()),
                static_cast<long long>(tookMS));
    EXPECT_EQ(rc, 0);
    EXPECT_LT(tookMS, 7000) << nodeOut;
    EXPECT_NE(nodeOut.find("MYRNODE shutdown from slot"), std::string::npos) << nodeOut;
    EXPECT_EQ(nodeOut.find("did not end in time"), std::string::npos) << nodeOut;
    utils::WriteAFile((sinkOut + ".stop").c_str(), "1", 1, false);
    EXPECT_EQ(sink.wait(60000), 0);
}

// A space shut down while another process holds the port's process table
// lock and is stopped: the drain cannot read its queues, so it ends at its
// bound; a host thread waiting on an API with nothing queued returns within
// it, and the whole shutdown ends in bounded time, not after a full lock
// wait for each queue it reads.
TEST_F(EndToEnd, ShutdownWithTheProcessLockHeldByAStoppedProcessIsBounded) {
    const uint16_t port = TestPort(47425);
    startNode(port,
              "<node id=\"1\">"
              "<component name=\"Held\" crank=\"HeldCrank\" space=\"HeldHost\">"
              "<trigger name=\"in\" type=\"142.1\" /></component>"
              "</node>");
    MyrSpace host("HeldHost", true, 0, false);
    ASSERT_TRUE(host.connect(port, false, nullptr));
    ASSERT_TRUE(host.registerCrankCallback("HeldCrank", [](MyrAPI*) -> int8_t { return -1; }));
    ASSERT_TRUE(host.start(2));
    MyrAPI* api = host.getCrankAPI("HeldCrank");
    ASSERT_NE(api, nullptr);
    using Clock = std::chrono::steady_clock;
    std::atomic<int64_t> waitEndedMS{-1};
    Clock::time_point began;
    std::atomic<bool> shutdownBegun{false};
    std::thread waiter([&] {
        // Nothing is ever queued: the wait ends with the space's shutdown.
        DataMessage* m = api->waitForNewMessage(60000);
        EXPECT_EQ(m, nullptr);
        if (shutdownBegun)
            waitEndedMS = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    });
    std::string lock = utils::StringFormat(PROCESSMEMORYLOCKFORMAT, static_cast<unsigned>(port));
    Reaped locker{StartRole("locker", port, dir + "/locker.held", lock.c_str())};
    int st = 0;
    ASSERT_EQ(waitpid(locker.pid, &st, WUNTRACED), locker.pid);
    ASSERT_TRUE(WIFSTOPPED(st)) << "locker status " << st;
    began = Clock::now();
    shutdownBegun = true;
    host.shutdown();
    const int64_t shutdownMS = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    waiter.join();
    std::printf("lock held: the wait ended after %lld ms, the shutdown took %lld ms\n",
                static_cast<long long>(waitEndedMS.load()), static_cast<long long>(shutdownMS));
    // The drain's bound is 2 s; the rest is room for a busy machine. A full
    // lock wait (5 s) per queue read is far beyond both.
    EXPECT_GE(waitEndedMS.load(), 0);
    EXPECT_LT(waitEndedMS.load(), 4500);
    EXPECT_LT(shutdownMS, 9000);
}

// A receiver that is behind and whose host shuts its space down just before
// the node stops: the node's stop command reaches a space already draining
// its queue, and its cranks still take everything that was routed to it;
// the node counts nothing as dropped. What the space drains is what was
// routed to it: the host's shutdown begins once the node has taken every
// accepted post from its queue (it routes each as it takes it); one a busy
// node still held would rightly be counted for an ended process. The
// receiver's backlog (300 inputs of 2 ms) fits well in the space's drain
// bound of 2 s on a busy machine too.
TEST_F(EndToEnd, NodeStopDuringAHostsShutdownLetsTheDrainFinish) {
    const uint16_t port = TestPort(47426);
    startNode(port, kSinkSetup);
    const std::string sinkOut = dir + "/sink.txt", postOut = dir + "/poster.txt";
    Reaped sink{StartRole("countsink", port, sinkOut, nullptr, {"ZE2E_SINK_US=2000"})};
    ASSERT_TRUE(WaitUntil([&] { return ReadCount(sinkOut + ".n") == 1; }, 30000)) << ReadAll(node->out);
    ASSERT_NO_FATAL_FAILURE(PostAll(port, postOut, {"ZE2E_N=300"}, node->out));
    {
        MemoryManager mm;
        ASSERT_TRUE(mm.connect(port, false));
        ASSERT_TRUE(WaitUntil([&] { return mm.processMemory->getMsgQCount(0) == 0; }, 30000))
            << ReadAll(node->out);
    }
    utils::WriteAFile((sinkOut + ".shutdown").c_str(), "1", 1, false);
    ASSERT_TRUE(WaitUntil([&] { return !ReadAll(sinkOut + ".shuttingdown").empty(); }, 30000));
    node->signal(SIGTERM);
    ASSERT_EQ(node->waitExit(30000), 0);
    const std::string nodeOut = ReadAll(node->out);
    ASSERT_EQ(sink.wait(60000), 0);
    int64_t duplicates = 0;
    auto accepted = Accepted(ReadAll(postOut));
    auto received = Received(ReadAll(sinkOut), duplicates);
    std::printf("accepted %lld, received %lld\n", static_cast<long long>(accepted[1]),
                static_cast<long long>(received[1]));
    EXPECT_EQ(accepted[1], 300);
    EXPECT_EQ(received[1], accepted[1]) << nodeOut;
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(nodeOut.find("MYRNODE dropped"), std::string::npos) << nodeOut;
}

namespace {

// What a space's drop lines count ("dropped N input(s) its cranks did not
// take"), and what the node's drop lines count ("MYRNODE dropped N").
long long CountedBy(const std::string& text, const char* head) {
    long long sum = 0;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        long long n = 0;
        const char* p = text.c_str() + at + strlen(head);
        if (std::sscanf(p, "%lld", &n) == 1)
            sum += n;
    }
    return sum;
}
long long SpaceDrops(const std::string& log) {
    // "MyrSpace 'Sink' (1) dropped N input(s) ..."
    long long sum = 0;
    for (size_t at = log.find(") dropped "); at != std::string::npos; at = log.find(") dropped ", at + 1)) {
        long long n = 0;
        if (std::sscanf(log.c_str() + at, ") dropped %lld input(s)", &n) == 1)
            sum += n;
    }
    return sum;
}
long long NodeDrops(const std::string& out) { return CountedBy(out, "MYRNODE dropped "); }

long long Sum(const std::map<int64_t, int64_t>& m) {
    long long s = 0;
    for (auto& e : m)
        s += e.second;
    return s;
}

// Resident anonymous memory of a process in kB (0 once it is gone).
long RssAnonKB(pid_t pid) {
    if (pid <= 0)
        return 0;
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof(line), f))
        if (std::sscanf(line, "RssAnon: %ld", &kb) == 1)
            break;
    std::fclose(f);
    return kb;
}

}  // namespace

// A crank still in a long run when its space ends, one that sleeps and one
// that computes (it reaches no point where a thread could be cancelled),
// at its node's stop and at its own program's reset(): the crank is left
// to return by itself with its API ended, never cancelled. The process
// lives on and ends normally, the end keeps its bound, no lock is left
// held, and every accepted input is received or counted.
TEST_F(EndToEnd, ACrankStillRunningAtItsSpacesEndIsLeftBehindAndNothingIsLost) {
    // With `outlive` the program waits for the crank to return after its
    // hold (and its calls then return at once); without, it ends while the
    // crank still runs.
    struct Case {
        const char* hold;
        int holdMS;
        const char* end;
        bool outlive;
    };
    const Case cases[] = {{"sleep", 10000, "node", true},
                          {"spin", 12000, "node", true},
                          {"sleep", 10000, "reset", false},
                          {"spin", 12000, "reset", false}};
    const uint16_t port = TestPort(47430);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hold) + " crank, end by " + c.end);
        startNode(port, kSinkSetup);
        const std::string sinkOut = dir + "/hold" + std::to_string(++n), postOut = dir + "/post" + std::to_string(n);
        Reaped sink{StartRole("holdsink", port, sinkOut, nullptr,
                              {std::string("ZE2E_HOLD=") + c.hold, "ZE2E_HOLD_MS=" + std::to_string(c.holdMS),
                               std::string("ZE2E_END=") + c.end,
                               c.outlive ? "ZE2E_HOLD_WAIT=1" : "ZE2E_HOLD_NOWAIT=1"})};
        ASSERT_TRUE(WaitUntil([&] { return ReadCount(sinkOut + ".n") == 1; }, 30000)) << ReadAll(node->out);
        ASSERT_NO_FATAL_FAILURE(PostAll(port, postOut, {"ZE2E_N=20"}, node->out));
        ASSERT_TRUE(WaitUntil([&] { return !ReadAll(sinkOut + ".held").empty(); }, 30000));
        long long stopMS = 0;
        if (std::string(c.end) != "node")
            utils::WriteAFile((sinkOut + ".end").c_str(), "1", 1, false);
        ASSERT_TRUE(WaitUntil([&] { return !ReadAll(sinkOut + ".took").empty() || std::string(c.end) == "node"; },
                              60000));
        auto began = std::chrono::steady_clock::now();
        node->signal(SIGTERM);
        ASSERT_EQ(node->waitExit(30000), 0);
        stopMS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                     .count();
        const std::string nodeOut = ReadAll(node->out);
        EXPECT_EQ(sink.wait(90000), 0) << ReadAll(sinkOut + ".log");
        const std::string log = ReadAll(sinkOut + ".log");
        long long tookMS = -1, afterEnd = -1;
        ASSERT_EQ(std::sscanf(ReadAll(sinkOut + ".took").c_str(), "%lld %lld", &tookMS, &afterEnd), 2) << log;
        int64_t duplicates = 0;
        const long long accepted = Sum(Accepted(ReadAll(postOut)));
        const long long received = Sum(Received(ReadAll(sinkOut), duplicates));
        const long long byTheSpace = SpaceDrops(log), byTheNode = NodeDrops(nodeOut);
        std::printf("%s crank, end by %s: the end took %lld ms, the node's stop %lld ms; accepted %lld, "
                    "received %lld, counted %lld by the space and %lld by the node\n",
                    c.hold, c.end, tookMS, stopMS, accepted, received, byTheSpace, byTheNode);
        EXPECT_EQ(accepted, 20);
        EXPECT_EQ(received + byTheSpace + byTheNode, accepted) << log << nodeOut;
        EXPECT_EQ(duplicates, 0);
        EXPECT_LT(tookMS, 6000) << log;
        EXPECT_LT(stopMS, 9000) << nodeOut;
        EXPECT_NE(log.find("leaves the crank on thread"), std::string::npos) << log;
        if (c.outlive) {
            long long waitedMS = -1, more = -1, posted = 0;
            ASSERT_EQ(std::sscanf(ReadAll(sinkOut + ".afterhold").c_str(), "%lld %lld %lld", &waitedMS, &more,
                                  &posted),
                      3);
            EXPECT_LT(waitedMS, 1000);
            EXPECT_EQ(more, 0);
            EXPECT_EQ(posted, POST_FAILED);
        }
        for (const char* bad : {"Mutex holder died", "Mutex enter timeout", "killed thread", "FATAL"}) {
            EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
            EXPECT_EQ(nodeOut.find(bad), std::string::npos) << bad << "\n" << nodeOut;
        }
        EXPECT_EQ(nodeOut.find("did not end in time"), std::string::npos) << nodeOut;
        // The node frees the slot of a space that told it it stops: no news.
        EXPECT_EQ(log.find("no longer holds process slot"), std::string::npos) << log;
    }
}

// A shutdown() that a program calls while its node's stop has already begun
// the space's shutdown returns once that one has ended: the crank takes
// nothing more after it returns.
TEST_F(EndToEnd, AShutdownCalledDuringTheNodesStopReturnsOnceTheDrainHasEnded) {
    const uint16_t port = TestPort(47431);
    startNode(port, kSinkSetup);
    const std::string sinkOut = dir + "/sink.txt", postOut = dir + "/poster.txt";
    Reaped sink{StartRole("holdsink", port, sinkOut, nullptr, {"ZE2E_SINK_US=1000", "ZE2E_END=node"})};
    ASSERT_TRUE(WaitUntil([&] { return ReadCount(sinkOut + ".n") == 1; }, 30000)) << ReadAll(node->out);
    Reaped poster{StartRole("countposter", port, postOut, nullptr, {"ZE2E_N=1000"})};
    ASSERT_TRUE(WaitUntil([&] { return !ReadAll(postOut + ".posted").empty(); }, 30000)) << ReadAll(node->out);
    node->signal(SIGTERM);
    ASSERT_EQ(node->waitExit(30000), 0);
    const std::string nodeOut = ReadAll(node->out);
    utils::WriteAFile((postOut + ".stop").c_str(), "1", 1, false);
    ASSERT_EQ(poster.wait(60000), 0);
    ASSERT_EQ(sink.wait(60000), 0);
    const std::string log = ReadAll(sinkOut + ".log");
    long long tookMS = -1, afterEnd = -1;
    ASSERT_EQ(std::sscanf(ReadAll(sinkOut + ".took").c_str(), "%lld %lld", &tookMS, &afterEnd), 2) << log;
    int64_t duplicates = 0;
    const long long accepted = Sum(Accepted(ReadAll(postOut)));
    const long long received = Sum(Received(ReadAll(sinkOut), duplicates));
    std::printf("accepted %lld, received %lld, of which %lld by the time shutdown() returned (after %lld ms)\n",
                accepted, received, afterEnd, tookMS);
    EXPECT_EQ(accepted, 1000);
    EXPECT_EQ(afterEnd, received) << log;
    EXPECT_EQ(received + SpaceDrops(log) + NodeDrops(nodeOut), accepted) << log << nodeOut;
    EXPECT_EQ(duplicates, 0);
}

// A receiver that takes 20 ms an input under a flood of 60 KB messages from
// four threads: what its space holds privately stays within the API's
// bound (past it the space drops the crank's inputs and counts them; what
// the space has not taken yet waits in the node's queue, whose limit the
// node meets with a counted drop), and every accepted message is received
// or counted.
TEST_F(EndToEnd, ASlowReceiversMemoryStaysBoundedUnderAFlood) {
    const uint16_t port = TestPort(47432);
    startNode(port, kSinkSetup);
    const std::string sinkOut = dir + "/sink.txt";
    Reaped sink{StartRole("holdsink", port, sinkOut, nullptr, {"ZE2E_SINK_US=20000", "ZE2E_END=node"})};
    ASSERT_TRUE(WaitUntil([&] { return ReadCount(sinkOut + ".n") == 1; }, 30000)) << ReadAll(node->out);
    const pid_t sinkPid = sink.pid;
    const long idleKB = RssAnonKB(sinkPid);
    MyrType type;
    type.fromString("130.1");
    const std::string payload(60 * 1024, 'x');
    std::atomic<bool> flood{true};
    std::atomic<long long> accepted{0};
    std::vector<std::thread> posters;
    for (int t = 1; t <= 4; t++)
        posters.emplace_back([&, t] {
            MemoryManager mm;
            if (!mm.connect(port, false))
                return;
            for (int64_t seq = 0; flood;) {
                DataMessage m(type, 0);
                m.setInt("epoch", t);
                m.setInt("seq", seq);
                m.setString("d", payload.c_str());
                if (mm.processMemory->addToMsgQ(0, &m)) {
                    accepted++;
                    seq++;
                } else {
                    utils::Sleep(1);
                }
            }
        });
    long peakKB = 0;
    // A flood of a few seconds, and on a busy machine (or in a sanitizer's
    // build) until the posters have had their turn: well past the API's
    // bound (some 550 of these messages), within a bound of its own.
    const auto begun = std::chrono::steady_clock::now();
    for (auto until = begun + std::chrono::seconds(4), last = begun + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < last && (std::chrono::steady_clock::now() < until || accepted < 1500);) {
        peakKB = std::max(peakKB, RssAnonKB(sinkPid));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    flood = false;
    for (auto& t : posters)
        t.join();
    peakKB = std::max(peakKB, RssAnonKB(sinkPid));
    node->signal(SIGTERM);
    ASSERT_EQ(node->waitExit(30000), 0);
    const std::string nodeOut = ReadAll(node->out);
    ASSERT_EQ(sink.wait(60000), 0);
    const std::string log = ReadAll(sinkOut + ".log");
    int64_t duplicates = 0;
    const long long received = Sum(Received(ReadAll(sinkOut), duplicates));
    const long long byTheSpace = SpaceDrops(log), byTheNode = NodeDrops(nodeOut);
    std::printf("accepted %lld, received %lld, counted %lld by the space and %lld by the node; the receiver's "
                "anonymous memory peaked at %ld kB (%ld kB before the flood)\n",
                accepted.load(), received, byTheSpace, byTheNode, peakKB, idleKB);
    EXPECT_GT(accepted.load(), 1000);
    EXPECT_EQ(received + byTheSpace + byTheNode, accepted.load()) << log;
    // Each poster's messages reached the crank in the order it posted them.
    std::map<long long, long long> lastSeq;
    int outOfOrder = 0;
    const std::string got = ReadAll(sinkOut);
    long long e = 0, q = 0;
    for (size_t at = 0; (at = got.find("R ", at)) != std::string::npos; at++)
        if (std::sscanf(got.c_str() + at, "R %lld %lld", &e, &q) == 2) {
            if (lastSeq.count(e) && q <= lastSeq[e])
                outOfOrder++;
            lastSeq[e] = q;
        }
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(duplicates, 0);
    // The API's bound (32 MB of messages) and what the process needs
    // besides, with room for the allocator (and, in a sanitizer's build, for
    // the sanitizer's own memory of each byte).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const long limitKB = 4 * 192 * 1024;
#else
    const long limitKB = 192 * 1024;
#endif
    EXPECT_LT(peakKB - idleKB, limitKB) << "idle " << idleKB << " kB";
}

namespace {

const char kPairSetup[] =
    "<node id=\"1\">"
    "<component name=\"A\" crank=\"ACrank\" space=\"Sink\"><trigger name=\"in\" type=\"130.1\"/></component>"
    "<component name=\"B\" crank=\"BCrank\" space=\"Sink\"><trigger name=\"in\" type=\"130.1\"/></component>"
    "<component name=\"Poster\" crank=\"PosterCrank\" space=\"Poster\"/>"
    "</node>";

// What the drop lines of a text (a space's "... dropped N input(s) ...: "
// and the node's "MYRNODE dropped N message(s) ...: ") count for the
// component of that name: each names it "component ID 'NAME'" followed, after
// the space or process it is in, by ": N".
long long DropsFor(const std::string& text, const std::string& comp) {
    long long sum = 0;
    const std::string tag = " '" + comp + "'";
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        const std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (line.find(" dropped ") == std::string::npos)
            continue;
        for (size_t at = line.find("component "); at != std::string::npos; at = line.find("component ", at + 1)) {
            size_t p = at + std::strlen("component ");
            while (p < line.size() && isdigit(static_cast<unsigned char>(line[p])))
                p++;
            if (line.compare(p, tag.size(), tag) != 0)
                continue;
            const size_t colon = line.find(": ", p);
            long long n = 0;
            if (colon != std::string::npos && std::sscanf(line.c_str() + colon + 2, "%lld", &n) == 1)
                sum += n;
        }
    }
    return sum;
}

// What a pair sink's run came to, once its node and the sink have ended:
// the posts accepted, and for each of A and B what its crank received and
// what the space's and the node's drop reports counted against it.
struct PairRun {
    std::string log, nodeOut;
    long long accepted = 0, gotA = 0, countedA = 0, gotB = 0, countedB = 0;
    int64_t duplicates = 0;
};

PairRun ReadPairRun(const std::string& sinkOut, const std::string& postOut, const std::string& nodeOut) {
    PairRun r;
    r.nodeOut = nodeOut;
    r.log = ReadAll(sinkOut + ".log");
    r.accepted = Sum(Accepted(ReadAll(postOut)));
    r.gotB = Sum(Received(ReadAll(sinkOut), r.duplicates));
    r.gotA = ReadCount(sinkOut + ".a");
    r.countedA = DropsFor(r.log, "A") + DropsFor(nodeOut, "A");
    r.countedB = DropsFor(r.log, "B") + DropsFor(nodeOut, "B");
    return r;
}

}  // namespace

// One crank's backlog is its own. Beside a healthy crank B of the same
// space, a crank A that is stuck in its first input for a while, one that
// never takes an input, and one the program never registered: B gets its
// inputs (nothing of it waits behind A's), and for both every accepted post
// is received or counted, A's in the space's drop report with their cause.
// The poster keeps to the receiver's pace: what is judged is B beside A,
// not whether the machine drains 80 MB a second.
TEST_F(EndToEnd, OneCranksBacklogIsItsOwnBesideAStuckNeverTakingOrUnregisteredCrank) {
    struct Case {
        const char* mode;
        int posts;
        int bytes;
        const char* cause;  // of A's drops in the space's report
    };
    // 8 KB posts: A's API holds its most after some thousands of them.
    const Case cases[] = {{"hold", 6000, 8192, "whose crank is behind"},
                          {"never", 6000, 8192, "whose crank is behind"},
                          {"none", 300, 0, "whose crank is not registered"}};
    const uint16_t port = TestPort(47433);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("crank A: ") + c.mode);
        startNode(port, kPairSetup);
        const std::string sinkOut = dir + "/pair" + std::to_string(++n), postOut = dir + "/post" + std::to_string(n);
        Reaped sink{StartRole("pairsink", port, sinkOut, nullptr, {std::string("ZE2E_A=") + c.mode})};
        ASSERT_TRUE(WaitUntil([&] { return ReadCount(sinkOut + ".n") == 1; }, 30000)) << ReadAll(node->out);
        ASSERT_NO_FATAL_FAILURE(PostAll(port, postOut,
                                        {"ZE2E_N=" + std::to_string(c.posts), "ZE2E_US=100",
                                         "ZE2E_BYTES=" + std::to_string(c.bytes), "ZE2E_PACE=1000"},
                                        node->out));
        // Every post has gone past A's bound (or A is not there): the space's
        // report says so within its second.
        ASSERT_TRUE(WaitUntil([&] { return ReadAll(sinkOut + ".log").find(c.cause) != std::string::npos; }, 60000))
            << ReadAll(sinkOut + ".log");
        utils::WriteAFile((sinkOut + ".release").c_str(), "1", 1, false);
        node->signal(SIGTERM);
        ASSERT_EQ(node->waitExit(30000), 0);
        const std::string nodeOut = ReadAll(node->out);
        ASSERT_EQ(sink.wait(90000), 0) << ReadAll(sinkOut + ".log");
        const PairRun r = ReadPairRun(sinkOut, postOut, nodeOut);
        const std::string& log = r.log;
        const int64_t duplicates = r.duplicates;
        const long long accepted = r.accepted, gotA = r.gotA, gotB = r.gotB, countedA = r.countedA,
                        countedB = r.countedB;
        std::printf("crank A %s: accepted %lld; B received %lld, counted %lld; A received %lld, counted %lld (by "
                    "the node %lld)\n",
                    c.mode, accepted, gotB, countedB, gotA, countedA, DropsFor(nodeOut, "A"));
        EXPECT_EQ(accepted, c.posts);
        EXPECT_GE(gotB * 100, accepted * 99) << log << nodeOut;
        EXPECT_EQ(gotB + countedB, accepted) << log << nodeOut;
        EXPECT_EQ(gotA + countedA, accepted) << log << nodeOut;
        EXPECT_EQ(duplicates, 0);
        // A failure to resolve a crank is logged once, not once per input.
        size_t notFound = 0;
        for (size_t at = log.find("Couldn't find crank"); at != std::string::npos;
             at = log.find("Couldn't find crank", at + 1))
            notFound++;
        EXPECT_LE(notFound, 1u) << log;
        EXPECT_EQ(log.find("no longer holds process slot"), std::string::npos) << log;
    }
}

// A burst of 5,000 small inputs to a crank that takes 20 us each (briefly
// behind) is received whole: nothing of it is past the crank's bound.
TEST_F(EndToEnd, ABurstToACrankBrieflyBehindIsReceivedWhole) {
    const uint16_t port = TestPort(47434);
    startNode(port, kSinkSetup);
    const std::string sinkOut = dir + "/sink.txt", postOut = dir + "/poster.txt";
    Reaped sink{StartRole("holdsink", port, sinkOut, nullptr, {"ZE2E_SINK_US=20", "ZE2E_END=node"})};
    ASSERT_TRUE(WaitUntil([&] { return ReadCount(sinkOut + ".n") == 1; }, 30000)) << ReadAll(node->out);
    ASSERT_NO_FATAL_FAILURE(PostAll(port, postOut, {"ZE2E_N=5000", "ZE2E_BYTES=200"}, node->out));
    // Until the crank has all of it, or the space reports a drop.
    ASSERT_TRUE(WaitUntil([&] {
        return ReadCount(sinkOut + ".got") >= 5000 || ReadAll(sinkOut + ".log").find(") dropped ") != std::string::npos;
    }, 120000));
    node->signal(SIGTERM);
    ASSERT_EQ(node->waitExit(30000), 0);
    const std::string nodeOut = ReadAll(node->out);
    ASSERT_EQ(sink.wait(60000), 0);
    const std::string log = ReadAll(sinkOut + ".log");
    int64_t duplicates = 0;
    const long long accepted = Sum(Accepted(ReadAll(postOut)));
    const long long received = Sum(Received(ReadAll(sinkOut), duplicates));
    std::printf("accepted %lld, received %lld\n", accepted, received);
    EXPECT_EQ(accepted, 5000);
    EXPECT_EQ(received, accepted) << log << nodeOut;
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(SpaceDrops(log) + NodeDrops(nodeOut), 0) << log << nodeOut;
}

// A crank that shuts its own space down: the other cranks of the space take
// what was queued for them first, as at the host's shutdown (only the
// calling crank's thread is left out of the drain); every accepted post is
// received or counted; and the crank, going on after the shutdown, reaches
// the node with a few log lines, not with all it logs.
TEST_F(EndToEnd, ACrankThatShutsDownItsOwnSpaceLetsItsSiblingsDrain) {
    const uint16_t port = TestPort(47435);
    startNode(port, kPairSetup);
    const std::string sinkOut = dir + "/pair", postOut = dir + "/post";
    Reaped sink{StartRole("pairsink", port, sinkOut, nullptr,
                          {"ZE2E_A=shutter", "ZE2E_SINK_US=5000", "ZE2E_LINES=5000"})};
    ASSERT_TRUE(WaitUntil([&] { return ReadCount(sinkOut + ".n") == 1; }, 30000)) << ReadAll(node->out);
    ASSERT_NO_FATAL_FAILURE(PostAll(port, postOut, {"ZE2E_N=200"}, node->out));
    utils::WriteAFile((sinkOut + ".shutnow").c_str(), "1", 1, false);
    ASSERT_EQ(sink.wait(90000), 0) << ReadAll(sinkOut + ".log");
    node->signal(SIGTERM);
    ASSERT_EQ(node->waitExit(30000), 0);
    const std::string nodeOut = ReadAll(node->out);
    const PairRun r = ReadPairRun(sinkOut, postOut, nodeOut);
    const std::string& log = r.log;
    const int64_t duplicates = r.duplicates;
    const long long accepted = r.accepted, gotA = r.gotA, gotB = r.gotB, countedA = r.countedA,
                    countedB = r.countedB;
    long long lines = 0;
    for (size_t at = nodeOut.find("after the shutdown"); at != std::string::npos;
         at = nodeOut.find("after the shutdown", at + 1))
        lines++;
    std::printf("accepted %lld; B received %lld, counted %lld; A received %lld, counted %lld; %lld of A's 5000 "
                "lines after the shutdown reached the node\n",
                accepted, gotB, countedB, gotA, countedA, lines);
    EXPECT_EQ(accepted, 200);
    EXPECT_GE(gotB, 195) << log;
    EXPECT_EQ(gotB + countedB, accepted) << log << nodeOut;
    EXPECT_EQ(gotA + countedA, accepted) << log << nodeOut;
    EXPECT_EQ(duplicates, 0);
    EXPECT_LT(lines, 500) << nodeOut.substr(0, 4000);
    EXPECT_EQ(log.find("no longer holds process slot"), std::string::npos) << log;
}

namespace {

// A node of two spaces, each with a healthy crank and `siblings` siblings,
// all triggered by the same posts: "Crowd" (H, S<j>) and "Control" (C, T<j>).
std::string CrowdSetup(int siblings) {
    std::string xml = "<node id=\"1\">";
    auto component = [&](const std::string& name, const char* space) {
        xml += "<component name=\"" + name + "\" crank=\"" + name + "Crank\" space=\"" + space +
               "\"><trigger name=\"in\" type=\"130.1\"/></component>";
    };
    component("H", "Crowd");
    component("C", "Control");
    for (int j = 0; j < siblings; j++) {
        component("S" + std::to_string(j), "Crowd");
        component("T" + std::to_string(j), "Control");
    }
    return xml + "<component name=\"Poster\" crank=\"PosterCrank\" space=\"Poster\"/></node>";
}

}  // namespace

// A healthy crank beside many siblings of its space that block at once,
// each keeping the thread that handed it its first input: the healthy
// crank's inputs are taken as they come, about as soon as those of a
// healthy crank beside siblings that keep up (the control, in another
// space of the same run, so a busy machine slows both), and it gets every
// post. (Were the pool to grow only when few threads wait, the healthy
// crank's inputs would wait for its siblings' threads, a fraction of a
// second for each few of them.)
TEST_F(EndToEnd, AHealthyCrankIsNotHeldUpByManySiblingsThatBlockAtOnce) {
    const int siblings = 150;
    const uint16_t port = TestPort(47439);
    startNode(port, CrowdSetup(siblings));
    const std::string crowdOut = dir + "/crowd", controlOut = dir + "/control", postOut = dir + "/post";
    const std::string n = "ZE2E_SIBLINGS=" + std::to_string(siblings);
    Reaped crowd{StartRole("crowdsink", port, crowdOut, nullptr,
                           {"ZE2E_NAME=Crowd", "ZE2E_H=HCrank", "ZE2E_PREFIX=S", "ZE2E_MODE=block", n})};
    Reaped control{StartRole("crowdsink", port, controlOut, nullptr,
                             {"ZE2E_NAME=Control", "ZE2E_H=CCrank", "ZE2E_PREFIX=T", "ZE2E_MODE=fast", n,
                              "ZE2E_CHAIN=" + std::to_string(siblings)})};
    ASSERT_TRUE(WaitUntil([&] { return ReadCount(crowdOut + ".n") == 1 && ReadCount(controlOut + ".n") == 1; },
                          30000))
        << ReadAll(node->out);
    // 300 posts, 100 a second.
    ASSERT_NO_FATAL_FAILURE(PostAll(port, postOut, {"ZE2E_N=300", "ZE2E_US=10000", "ZE2E_STAMP=1", "ZE2E_WAITFOR=Crowd"},
                                    node->out));
    const long long accepted = Sum(Accepted(ReadAll(postOut)));
    ASSERT_EQ(accepted, 300);
    EXPECT_TRUE(WaitUntil([&] { return ReadCount(crowdOut + ".got") >= accepted && ReadCount(controlOut + ".got") >= accepted; },
                          60000));
    utils::WriteAFile((crowdOut + ".stop").c_str(), "1", 1, false);
    utils::WriteAFile((controlOut + ".stop").c_str(), "1", 1, false);
    ASSERT_EQ(crowd.wait(60000), 0) << ReadAll(crowdOut + ".log");
    ASSERT_EQ(control.wait(60000), 0) << ReadAll(controlOut + ".log");
    long gotH = 0, gotC = 0, threadsH = 0, threadsC = 0;
    long long worstH = 0, worstC = 0, siblingsH = 0, chainC = 0;
    const char* form = "received=%ld max_us=%lld threads=%ld siblings_us=%lld worst_at=%*d chain_us=%lld";
    long long unused = 0;
    ASSERT_EQ(std::sscanf(ReadAll(crowdOut).c_str(), form, &gotH, &worstH, &threadsH, &siblingsH, &unused), 5);
    ASSERT_EQ(std::sscanf(ReadAll(controlOut).c_str(), form, &gotC, &worstC, &threadsC, &unused, &chainC), 5);
    std::printf("beside %d blocked siblings H got %ld of %lld, its largest latency %.1f ms (%ld threads, the siblings "
                "all running %.1f ms after the first post); beside %d fast ones %ld, %.1f ms (%ld threads); %d "
                "threads started one after another meanwhile in %.1f ms\n",
                siblings, gotH, accepted, worstH / 1000.0, threadsH, siblingsH / 1000.0, siblings, gotC,
                worstC / 1000.0, threadsC, siblings, chainC / 1000.0);
    EXPECT_EQ(gotH, accepted);
    EXPECT_EQ(gotC, accepted);
    // The siblings' threads all start at the first post, and the healthy
    // crank's next inputs may wait for them, but only as long as this
    // machine needs now to bring them up: the control is a chain of as many
    // bare threads started in the same window, each pool thread costing a
    // pass through the pool's and the queue's locks more. A pool that grows
    // only now and then (a fraction of a second for each few threads) takes
    // far longer.
    ASSERT_GE(chainC, 0) << ReadAll(controlOut);
    EXPECT_LE(worstH, 3 * worstC + 10 * chainC + 400000) << ReadAll(crowdOut + ".log");
    // Each blocked sibling holds a thread; the pool keeps a few more.
    EXPECT_GE(threadsH, siblings);
}

// Cranks that block a while on each input and return, all triggered by the
// same posts: each post needs a thread per crank at once, and between posts
// those threads wait. The pool holds about a thread per crank and a few
// more: the threads that come back from their cranks wait where the inputs
// come, so the next post finds them there and starts none (were they spread
// over the process's three queues, each post would start threads for the
// message queue again, until it alone held one per crank).
TEST_F(EndToEnd, CranksThatBlockAndReturnKeepAboutAThreadEach) {
    const int siblings = 60;
    const uint16_t port = TestPort(47474);
    startNode(port, CrowdSetup(siblings));
    const std::string crowdOut = dir + "/crowd", postOut = dir + "/post";
    Reaped crowd{StartRole("crowdsink", port, crowdOut, nullptr,
                           {"ZE2E_NAME=Crowd", "ZE2E_H=HCrank", "ZE2E_PREFIX=S", "ZE2E_MODE=return",
                            "ZE2E_SIBLINGS=" + std::to_string(siblings)})};
    ASSERT_TRUE(WaitUntil([&] { return ReadCount(crowdOut + ".n") == 1; }, 30000)) << ReadAll(node->out);
    // 24 posts, 4 a second.
    ASSERT_NO_FATAL_FAILURE(PostAll(port, postOut, {"ZE2E_N=24", "ZE2E_US=250000", "ZE2E_STAMP=1", "ZE2E_WAITFOR=Crowd"},
                                    node->out));
    const long long accepted = Sum(Accepted(ReadAll(postOut)));
    ASSERT_EQ(accepted, 24);
    EXPECT_TRUE(WaitUntil([&] { return ReadCount(crowdOut + ".got") >= accepted; }, 60000));
    utils::WriteAFile((crowdOut + ".stop").c_str(), "1", 1, false);
    ASSERT_EQ(crowd.wait(60000), 0) << ReadAll(crowdOut + ".log");
    long got = 0, threads = 0;
    long long worst = 0;
    ASSERT_EQ(std::sscanf(ReadAll(crowdOut).c_str(), "received=%ld max_us=%lld threads=%ld", &got, &worst, &threads), 3);
    std::printf("%d cranks that block 50 ms an input and return: the process's most threads %ld\n", siblings, threads);
    EXPECT_EQ(got, accepted);
    // The pool: a thread per crank and some 20 more; the process's own 5.
    EXPECT_LE(threads, siblings + 30);
}

// An input not guaranteed (MESSAGE_NON_GUARANTEED) that its crank finds with
// more than 100 inputs queued behind it when it takes its next one is
// thrown away unread and counted against its component, with its own
// cause, in the space's drop report: every accepted post is received or
// counted.
TEST_F(EndToEnd, NotGuaranteedInputsThrownAwayUnreadAreCounted) {
    const uint16_t port = TestPort(47440);
    startNode(port, kPairSetup);
    const std::string sinkOut = dir + "/pair", postOut = dir + "/post";
    // A takes its first input and holds on it until B has had all 1000
    // posts: 999 are queued behind it then.
    Reaped sink{StartRole("pairsink", port, sinkOut, nullptr, {"ZE2E_A=hold", "ZE2E_RELEASE_AT=1000"})};
    ASSERT_TRUE(WaitUntil([&] { return ReadCount(sinkOut + ".n") == 1; }, 30000)) << ReadAll(node->out);
    ASSERT_NO_FATAL_FAILURE(PostAll(port, postOut, {"ZE2E_N=1000", "ZE2E_US=100", "ZE2E_POLICY=1"}, node->out));
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(sinkOut + ".log").find("not guaranteed") != std::string::npos; }, 60000))
        << ReadAll(sinkOut + ".log");
    node->signal(SIGTERM);
    ASSERT_EQ(node->waitExit(30000), 0);
    const std::string nodeOut = ReadAll(node->out);
    ASSERT_EQ(sink.wait(90000), 0) << ReadAll(sinkOut + ".log");
    const PairRun r = ReadPairRun(sinkOut, postOut, nodeOut);
    const std::string& log = r.log;
    const long long accepted = r.accepted, gotA = r.gotA, gotB = r.gotB, countedA = r.countedA,
                    countedB = r.countedB;
    std::printf("accepted %lld; A received %lld, counted %lld; B received %lld, counted %lld\n", accepted, gotA,
                countedA, gotB, countedB);
    EXPECT_EQ(accepted, 1000);
    EXPECT_EQ(gotA + countedA, accepted) << log << nodeOut;
    EXPECT_EQ(gotB + countedB, accepted) << log << nodeOut;
    // A took its first, then the one with 100 behind it, then those 100.
    EXPECT_GE(countedA, 850) << log;
    EXPECT_LE(gotA, 150) << log;
    EXPECT_EQ(r.duplicates, 0);
}

// A crank that posts the very message its wait handed it: the post sends a
// copy and the API keeps its own, which the crank can still read and the
// next wait frees once (not twice: the crank's process lives on).
std::atomic<int> gForwardedCount{0};
std::mutex gForwardedLock;
std::vector<std::pair<int64_t, uint32_t>> gForwarded;  // n, sender

int8_t ForwardedSink(MyrAPI* api) {
    while (DataMessage* in = api->waitForNewMessage(0)) {
        std::lock_guard<std::mutex> hold(gForwardedLock);
        gForwarded.emplace_back(in->getInt("n"), in->getFrom());
        gForwardedCount++;
    }
    return 0;
}

TEST_F(EndToEnd, ACrankForwardsTheMessageItsWaitGaveItAndLivesOn) {
    const uint16_t port = TestPort(47058);
    startNode(port,
              "<node id=\"1\">"
              "<component name=\"Relay\" crank=\"Forwarder\" space=\"Forward\">"
              "<trigger name=\"in\" type=\"152.1\"><post name=\"out\" type=\"152.2\" /></trigger>"
              "</component>"
              "<component name=\"Feed\" crank=\"FwdFeeder\" space=\"FwdHost\" />"
              "<component name=\"End\" crank=\"FwdSink\" space=\"FwdHost\">"
              "<trigger name=\"out\" type=\"152.2\" /></component>"
              "</node>");
    const std::string out = dir + "/forwarder";
    Reaped forwarder{StartRole("forwarder", port, out)};
    ASSERT_TRUE(WaitForText(out + ".n", "1", 30000));

    MyrSpace host("FwdHost", true, 0, false);
    ASSERT_TRUE(host.connect(port, false, nullptr));
    ASSERT_TRUE(host.registerCrankCallback("FwdSink", ForwardedSink));
    ASSERT_TRUE(host.start(2));
    MyrAPI* feeder = host.getCrankAPI("FwdFeeder");
    ASSERT_NE(feeder, nullptr);
    // Before its API has taken a triggered input, a post by name has no post
    // records to go by: refused, and the node's log names the post and what
    // would make it go.
    EXPECT_EQ(feeder->postOutputMessage("reply", new DataMessage()), POST_OUTOFCONTEXT);
    EXPECT_TRUE(WaitForText(node->out,
                            "[Feed] Posting none - out of context: post 'reply': no current trigger", 30000))
        << ReadAll(node->out);
    EXPECT_TRUE(WaitForText(node->out, "give it a type (postOutputMessage by type) or a receiver (setTo)", 30000));
    MyrType in;
    in.fromString("152.1");
    for (int n = 1; n <= 3; n++) {
        DataMessage* msg = new DataMessage();
        msg->setInt("n", n);
        EXPECT_EQ(feeder->postOutputMessage(in, msg), 1) << n;
    }
    EXPECT_TRUE(WaitUntil([] { return gForwardedCount.load() >= 3; }, 30000)) << gForwardedCount.load();
    ASSERT_TRUE(WaitForText(out, "read=", 30000)) << ReadAll(out);
    EXPECT_EQ(ReadAll(out), "posted=1,1,1 read=3\n");
    {
        std::lock_guard<std::mutex> hold(gForwardedLock);
        ASSERT_EQ(gForwarded.size(), 3u);
        uint16_t crank = 0;
        ASSERT_TRUE(host.manager->dataMapsMemory->getCrankID("Forwarder", crank));
        const uint32_t relay = host.manager->dataMapsMemory->getCrankCompID(crank);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(gForwarded[i].first, i + 1);
            EXPECT_EQ(gForwarded[i].second, relay);
        }
    }
    // Its next waits free the kept message once; the process ends cleanly.
    ASSERT_TRUE(utils::WriteAFile((out + ".stop").c_str(), "1", 1));
    EXPECT_EQ(forwarder.wait(30000), 0);
    host.shutdown();
}

// A request reaches the crank named after its component with
// "ComponentCrank" appended, which answers it; one for a component whose
// space has no crank of that name is answered at once as failed, rather
// than left to the asker's time-out.
int8_t AnsweringCrank(MyrAPI* api) {
    while (DataMessage* request = api->waitForNewMessage(0)) {
        DataMessage* reply = new DataMessage();
        reply->setInt("twice", request->getInt("n") * 2);
        api->queryReply(static_cast<uint32_t>(request->getReference()), QUERY_SUCCESS, reply);
    }
    return 0;
}

int8_t IdleCrank(MyrAPI*) { return 0; }

TEST_F(EndToEnd, ARequestIsAnsweredByItsComponentCrankOrFailsAtOnce) {
    const uint16_t port = TestPort(47059);
    startNode(port,
              "<node id=\"1\">"
              "<component name=\"Doubler\" crank=\"DoublerComponentCrank\" space=\"ReqHost\" />"
              "<component name=\"Lone\" crank=\"LoneCrank\" space=\"ReqHost\" />"
              "</node>");
    MyrSpace host("ReqHost", true, 0, false);
    ASSERT_TRUE(host.connect(port, false, nullptr));
    ASSERT_TRUE(host.registerCrankCallback("DoublerComponentCrank", AnsweringCrank));
    ASSERT_TRUE(host.registerCrankCallback("LoneCrank", IdleCrank));
    ASSERT_TRUE(host.start(2));
    MyrSpace asker("ReqAsker", true, 0, false);
    ASSERT_TRUE(asker.connect(port, false, nullptr));

    DataMessage request;
    request.setTo(asker.getComponentID("Doubler"));
    request.setInt("n", 21);
    DataMessage* reply = nullptr;
    EXPECT_EQ(asker.query(&request, &reply, 30000), QUERY_SUCCESS);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->getInt("twice"), 42);
    EXPECT_NE(request.getReference(), 0u);
    delete reply;
    reply = nullptr;

    DataMessage lone;
    lone.setTo(asker.getComponentID("Lone"));
    ASSERT_NE(lone.getTo(), 0u);
    // Its minute would otherwise run out first: QUERY_TIMEOUT.
    EXPECT_EQ(asker.query(&lone, &reply, 60000), QUERY_FAILED);
    EXPECT_EQ(reply, nullptr);
    asker.shutdown();
    host.shutdown();
}

// A request still queued when its asker gave up (its entry deleted) is not
// answered as failed once its space drops it: the entry's id may belong to a
// later request by then, which its own answer must reach.
TEST_F(EndToEnd, ADroppedStaleRequestLeavesTheLaterRequestOfItsIdAlone) {
    const uint16_t port = TestPort(47060);
    startNode(port,
              "<node id=\"1\">"
              "<component name=\"Svc\" crank=\"SvcComponentCrank\" space=\"StaleHost\" />"
              "<component name=\"Lone\" crank=\"LoneCrank\" space=\"StaleHost\" />"
              "</node>");
    // Connected with its cranks registered, not started: the requests wait
    // in its queue.
    MyrSpace host("StaleHost", true, 0, false);
    ASSERT_TRUE(host.connect(port, false, nullptr));
    ASSERT_TRUE(host.registerCrankCallback("SvcComponentCrank", AnsweringCrank));
    ASSERT_TRUE(host.registerCrankCallback("LoneCrank", IdleCrank));
    MyrSpace asker("StaleAsker", true, 0, false);
    ASSERT_TRUE(asker.connect(port, false, nullptr));

    DataMessage stale;
    stale.setTo(asker.getComponentID("Lone"));
    ASSERT_NE(stale.getTo(), 0u);
    EXPECT_EQ(asker.query(&stale, nullptr, 1), QUERY_TIMEOUT);
    const uint64_t staleID = stale.getReference();
    ASSERT_NE(staleID, 0u);

    DataMessage later;
    later.setTo(asker.getComponentID("Svc"));
    later.setInt("n", 4);
    DataMessage* reply = nullptr;
    uint8_t code = 0;
    std::thread ask([&] { code = asker.query(&later, &reply, 60000); });
    ProcessMemory* pm = host.manager->processMemory;
    EXPECT_TRUE(WaitUntil([&] { return pm->getReqQCount(host.procID) == 2; }, 30000));
    ASSERT_TRUE(host.start(2));
    ask.join();
    // Its entry's slot is taken again, under another id.
    EXPECT_NE(later.getReference(), staleID);
    EXPECT_EQ(code, QUERY_SUCCESS);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->getInt("twice"), 8);
    delete reply;
    asker.shutdown();
    host.shutdown();
}

// "ok=N refused=M" of the answerer role, as two numbers (-1 before any).
std::pair<int, int> AnswererCounts(const std::string& out) {
    int ok = -1, refused = -1;
    if (sscanf(ReadAll(out).c_str(), "ok=%d refused=%d", &ok, &refused) != 2)
        return {-1, -1};
    return {ok, refused};
}

// An answerer slower than its askers' time-out: each request that timed out
// is answered late, and that reply is refused (the answerer's queryReply
// gives false and says why); no request ever gets another one's answer,
// although each next request takes the entry slot the last one freed.
TEST_F(EndToEnd, ALateReplyIsRefusedAndNeverAnswersALaterRequest) {
    const uint16_t port = TestPort(47061);
    const std::string out = dir + "/slow";
    Reaped answerer{-1};
    MyrSpace asker("LateAsker", true, 0, false);
    uint32_t slow = 0;
    ASSERT_NO_FATAL_FAILURE(startAnswerer(port, "Slow", 300, out, answerer, asker, &slow));

    const int requests = 12;
    int answered = 0, timedOut = 0;
    std::vector<std::string> wrong;
    std::vector<uint64_t> ids;
    for (int seq = 0; seq < requests; seq++) {
        DataMessage request;
        request.setTo(slow);
        request.setInt("seq", seq);
        DataMessage* reply = nullptr;
        const uint8_t code = asker.query(&request, &reply, 100);
        ids.push_back(request.getReference());
        if (code == QUERY_SUCCESS) {
            answered++;
            if (!reply || reply->getInt("seq") != seq)
                wrong.push_back(std::to_string(seq) + "<-" + (reply ? std::to_string(reply->getInt("seq")) : "none"));
        } else {
            EXPECT_EQ(code, QUERY_TIMEOUT) << seq;
            timedOut++;
        }
        delete reply;
    }
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "a request id was handed out twice";
    // Each request is answered in the end: the late ones refused.
    ASSERT_TRUE(WaitUntil([&] { auto c = AnswererCounts(out); return c.first + c.second == requests; }, 60000))
        << ReadAll(out);
    const auto counts = AnswererCounts(out);
    EXPECT_EQ(counts.first, answered);
    EXPECT_EQ(counts.second, timedOut);
    EXPECT_GT(timedOut, 0);
    ASSERT_TRUE(utils::WriteAFile((out + ".stop").c_str(), "1", 1));
    EXPECT_EQ(answerer.wait(30000), 0);
    asker.shutdown();
}

// The answering process killed while it holds a request: that request and
// one sent right after the kill fail as soon as the node's sweep sees the
// process gone (well before their minute), with QUERY_NOT_REACHABLE and a
// node line naming the component and why; a request sent once the node
// freed the slot fails at once.
TEST_F(EndToEnd, ADeadAnswererFailsItsRequestsAtOnce) {
    const uint16_t port = TestPort(47062);
    const std::string out = dir + "/held";
    Reaped answerer{-1};
    MyrSpace asker("DeadAsker", true, 0, false);
    uint32_t held = 0;
    ASSERT_NO_FATAL_FAILURE(startAnswerer(port, "Held", 600000, out, answerer, asker, &held));

    const uint32_t minute = 60000;
    auto ask = [&](uint8_t& code, int64_t& tookMS) {
        DataMessage request;
        request.setTo(held);
        DataMessage* reply = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        code = asker.query(&request, &reply, minute);
        tookMS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        delete reply;
    };
    uint8_t underWay = 0, sentAfter = 0, afterFree = 0;
    int64_t underWayMS = 0, sentAfterMS = 0, afterFreeMS = 0;
    std::thread first([&] { ask(underWay, underWayMS); });
    // No early return while the asking threads run: the kill ends them.
    EXPECT_TRUE(WaitForText(out + ".taken", "1", 30000));
    EXPECT_GT(answerer.pid, 0);
    if (answerer.pid > 0) {
        EXPECT_EQ(kill(answerer.pid, SIGKILL), 0);
    }
    std::thread second([&] { ask(sentAfter, sentAfterMS); });
    first.join();
    second.join();
    // Half the time-out: the sweep runs twice a second, and a busy machine
    // may hold it up, but never near a minute.
    EXPECT_EQ(underWay, QUERY_NOT_REACHABLE);
    EXPECT_LT(underWayMS, minute / 2);
    // Sent after the kill, it meets the slot either before the sweep freed
    // it (failed with it) or after (refused by the node): a busy machine
    // may start the thread late.
    EXPECT_TRUE(sentAfter == QUERY_NOT_REACHABLE || sentAfter == QUERY_FAILED) << static_cast<int>(sentAfter);
    EXPECT_LT(sentAfterMS, minute / 2);
    EXPECT_TRUE(WaitForText(node->out, "to component " + std::to_string(held) + " 'Held' failed after", 30000))
        << ReadAll(node->out);
    EXPECT_NE(ReadAll(node->out).find("its process has ended"), std::string::npos);

    ASSERT_TRUE(WaitForText(node->out, "freeing slot", 30000));
    ask(afterFree, afterFreeMS);
    EXPECT_EQ(afterFree, QUERY_FAILED);
    EXPECT_LT(afterFreeMS, minute / 2);
    EXPECT_TRUE(WaitForText(node->out, "'Held' failed: no running space hosts it", 30000)) << ReadAll(node->out);
    answerer.wait(0);
    asker.shutdown();
}
