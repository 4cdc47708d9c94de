// The node program among other users of a machine, and what it says at its
// start: /dev/shm (mode 1777) lets any user make any name there, and a
// ready file's folder may be shared. A node refuses to start, naming the
// object and its owner, when another user's object holds a name it needs
// (it never runs without its queue semaphores) and leaves nothing of its
// own behind; its ready file follows no link and exists only while the node
// that wrote it runs; a space that cannot connect says why in words that
// fit the cause.
//
// Each test runs in a mount namespace of its own with a /dev/shm of its
// own, where objects are planted as another user; where no namespace can
// be made (not root, no CAP_SYS_ADMIN), it is skipped. A node run as
// another user runs from a copy of the program in a folder that user can
// enter: the build tree may sit in one only its owner can (as root's home).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zulta/DataMessage.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrSpace.h>
#include <zulta/ObjectIDs.h>
#include <zulta/Utils.h>
#include "log_collector.h"
#include "private_shm.h"
#include "shm_port_guard.h"
#include "wait_helpers.h"

using namespace tevaku;

namespace {

// The user who plants objects, and the ordinary user a node runs as.
const uid_t kPlanter = 65534;
const uid_t kNodeUser = 65533;

// Becomes user uid (with that group and no other); false when it cannot.
bool BecomeUser(uid_t uid) {
    return uid == 0 || (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0);
}

// Runs body in a child as user uid; its exit code (-1: it did not exit).
int AsUser(uid_t uid, const std::function<int()>& body) {
    return RunInChild([&]() { return BecomeUser(uid) ? body() : 90; });
}

// Exit code of a started node whose program could not be run (it says why
// on its standard error).
const int kNotRun = 127;

// Starts the node program (its copy at program, or the built one) as user
// uid (0: as this process's), its output and errors in files.
pid_t StartNode(uid_t uid, const std::vector<std::string>& args, const std::string& out, const std::string& err,
                const std::string& program = MYRNODE_PATH) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || !BecomeUser(uid))
            _exit(126);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execv(program.c_str(), argv.data());
        fprintf(stderr, "cannot run %s as uid %u: %s\n", program.c_str(), static_cast<unsigned>(uid), strerror(errno));
        _exit(kNotRun);
    }
    return pid;
}

// The exit code of node pid once it ended within ms; -1 when it ran on (it
// is killed then) or did not exit.
int NodeExit(pid_t pid, int ms) {
    int status = 0;
    return WaitChildWithin(pid, ms, &status) && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Stops node pid (SIGTERM) and returns its exit code.
int StopNode(pid_t pid) {
    if (pid > 0)
        kill(pid, SIGTERM);
    return NodeExit(pid, 30000);
}

// The names in this namespace's /dev/shm other than the node index.
std::set<std::string> ShmNames() {
    std::set<std::string> names;
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != "Shmem_MyrantexIndex")
                names.insert(n);
        }
        closedir(d);
    }
    return names;
}

// A folder of this run for files of the test, removed with what is in it.
struct TempFolder {
    std::string path;
    TempFolder() {
        char name[] = "/tmp/zulta-neighbours-XXXXXX";
        if (mkdtemp(name))
            path = name;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
};

const char* const kSkip = "this test needs a mount namespace of its own (root or CAP_SYS_ADMIN)";

// The node program where user uid can run it: a copy in a folder of its own
// under /tmp (mode 0755), removed with it. The built one may sit in a tree
// that only its owner can enter. The program loads nothing from the build
// tree (the kit's libraries are linked in; a sanitizer's runtime is the
// system's), so the copy runs as the built one does. why says why there is
// no copy that uid can run (path is empty then).
struct NodeCopy {
    TempFolder folder;
    std::string path, why;
    explicit NodeCopy(uid_t uid) {
        std::error_code ec;
        const std::string copy = folder.path + "/MyrNode";
        if (folder.path.empty() || chmod(folder.path.c_str(), 0755) != 0 ||
            !std::filesystem::copy_file(MYRNODE_PATH, copy, ec) || chmod(copy.c_str(), 0755) != 0) {
            why = "cannot copy " + std::string(MYRNODE_PATH) + " to a folder under /tmp" +
                  (ec ? ": " + ec.message() : std::string());
            return;
        }
        // Whether uid can start it at all (/tmp may not let programs run).
        const std::string said = folder.path + "/help.err";
        pid_t help = StartNode(uid, {"--help"}, "/dev/null", said, copy);
        if (NodeExit(help, 30000) == kNotRun) {
            why = "the node program runs as uid " + std::to_string(uid) + " here, and cannot: " + ReadAll(said);
            return;
        }
        path = copy;
    }
};

// Starts the node program as user uid on port with the ready file
// folder/stem.ready (its output in folder/stem.out and .err) and waits
// until it is ready; -1 (the node stopped) when it did not get there.
pid_t StartReadyNode(uid_t uid, uint16_t port, const std::string& folder, const std::string& stem,
                     const std::string& program = MYRNODE_PATH) {
    const std::string ready = folder + "/" + stem + ".ready";
    pid_t node = StartNode(uid, {"port=" + std::to_string(port), "readyfile=" + ready}, folder + "/" + stem + ".out",
                           folder + "/" + stem + ".err", program);
    if (WaitUntil([&] { return ReadAll(ready) == "READY\n"; }, 30000))
        return node;
    StopNode(node);
    return -1;
}

// Connects an ad hoc space of that name to port and writes the log lines
// that came meanwhile to file; 0 when the connect failed, 1 when it
// succeeded.
int ConnectAndKeepLog(const char* name, uint16_t port, const std::string& file) {
    LogCollector log;
    MyrSpace space(name, true, 0, true);
    bool connected = space.connect(port);
    std::string text;
    for (const auto& l : log.lines)
        text += l + "\n";
    utils::WriteAFile(file.c_str(), text.c_str(), text.size(), false);
    return connected ? 1 : 0;
}

}  // namespace

// An object of another user where the node makes one of its own: a queue
// semaphore (a folder there, or a file that the node's user may not use),
// a region lock, the master record. The node refuses to start (exit 2) with
// a line on standard error naming the object and its owner, removes what
// it made, and never runs without its semaphores (it used to start and
// spin a core in its loop).
TEST(NodeNeighbours, AnotherUsersObjectAtANodeNameRefusesTheStart) {
    const uint16_t port = TestPort(47401);
    const std::string p = std::to_string(port);
    struct Case {
        std::string name;  // in /dev/shm
        enum { Folder, File } shape;
        mode_t mode;
        uid_t nodeUser;
    };
    const Case cases[] = {
        {"sem.Semaphore_MyrantexProcessMemoryQueue_" + p + "_1", Case::Folder, 0755, 0},
        {"sem.Semaphore_MyrantexProcessMemoryQueue_" + p + "_1", Case::Folder, 0755, kNodeUser},
        {"sem.Semaphore_MyrantexProcessMemoryQueue_" + p + "_1", Case::File, 0666, kNodeUser},
        {"sem.Semaphore_MyrantexProcessMemoryQueue_" + p + "_3", Case::File, 0600, kNodeUser},
        {"Shmem_Mutex_MyrantexNodeMutex_" + p, Case::File, 0600, kNodeUser},
        {"Shmem_Mutex_MyrantexProcessMemoryMutex_" + p, Case::File, 0666, kNodeUser},
        {"Shmem_MyrantexNode_" + p, Case::File, 0600, kNodeUser},
    };
    TempFolder tmp;
    ASSERT_FALSE(tmp.path.empty());
    const NodeCopy node(kNodeUser);
    if (node.path.empty())
        GTEST_SKIP() << node.why;
    int n = 0;
    for (const Case& c : cases) {
        const std::string tag = c.name + (c.shape == Case::Folder ? " (a folder" : " (a file") + ", node user " +
                                std::to_string(c.nodeUser) + ")";
        const std::string out = tmp.path + "/node" + std::to_string(n) + ".out";
        const std::string err = tmp.path + "/node" + std::to_string(n++) + ".err";
        std::string end = InSmallShm(256, [&]() {
            const std::string path = "/dev/shm/" + c.name;
            int planted = AsUser(kPlanter, [&]() {
                umask(0);
                if (c.shape == Case::Folder)
                    return mkdir(path.c_str(), c.mode) == 0 ? 0 : 1;
                int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, c.mode);
                return fd >= 0 && close(fd) == 0 ? 0 : 1;
            });
            if (planted != 0)
                return 10;
            const int rc = NodeExit(StartNode(c.nodeUser, {"port=" + p}, out, err, node.path), 30000);
            if (rc != 2) {
                fprintf(stderr, "%s: the node %s\n", tag.c_str(),
                        rc < 0 ? "started and ran (it was killed after 30 s)" : ("exited " + std::to_string(rc)).c_str());
                return 11;
            }
            // Nothing of the node's own is left: only what was planted.
            const std::set<std::string> left = ShmNames();
            if (left != std::set<std::string>{c.name}) {
                for (const auto& l : left)
                    fprintf(stderr, "%s: left in /dev/shm: %s\n", tag.c_str(), l.c_str());
                return 12;
            }
            return 0;
        });
        if (end == "skip")
            GTEST_SKIP() << kSkip;
        EXPECT_EQ(end, "exit 0") << tag;
        const std::string said = ReadAll(err);
        for (const std::string& part :
             {"MyrNode: cannot start on port " + p + ": ", "'/dev/shm/" + c.name + "'", std::string("uid 65534")})
            EXPECT_NE(said.find(part), std::string::npos) << tag << ": " << part << "\n" << said;
    }
}

// A node killed with drops counted and not reported, and messages left in
// its queue; the next node's start is refused by another user's object
// (after it has cleared the killed node's regions). The refused node still
// says what the killed one dropped: it has cleared them, and no later node
// can count them any more.
TEST(NodeNeighbours, ARefusedStartAfterAKilledNodeStillCountsItsDrops) {
    const uint16_t port = TestPort(47407);
    const std::string p = std::to_string(port);
    const std::string planted = "sem.Semaphore_MyrantexProcessMemoryQueue_" + p + "_200";
    TempFolder tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string out = tmp.path + "/refused.out", err = tmp.path + "/refused.err";
    std::string end = InSmallShm(256, [&]() {
        int fds[2];
        if (pipe(fds) != 0)
            return 10;
        Children children;
        pid_t killed = children.start([&]() {
            close(fds[0]);
            MemoryManager mm;
            if (!mm.create(port, 1000, 2, 1024, 65536, 2000000, 20000000, false))
                return 1;
            mm.masterMemory->keepUnreportedDrops(4321);
            std::unique_ptr<DataMessage> m(new DataMessage(CTRL_TEST, 0));
            for (int i = 0; i < 3; i++)
                if (!mm.processMemory->addToMsgQ(0, m.get()))
                    return 2;
            char c = 1;
            if (write(fds[1], &c, 1) != 1)
                return 3;
            for (;;)
                pause();
        });
        close(fds[1]);
        char c = 0;
        pollfd pf{fds[0], POLLIN, 0};
        const bool ready = poll(&pf, 1, 60000) == 1 && read(fds[0], &c, 1) == 1;
        close(fds[0]);
        if (!ready)
            return 11;
        children.kill9(killed);
        const std::string path = "/dev/shm/" + planted;
        if (AsUser(kPlanter, [&]() { return mkdir(path.c_str(), 0755) == 0 ? 0 : 1; }) != 0)
            return 12;
        pid_t node = StartNode(0, {"port=" + p}, out, err);
        return NodeExit(node, 30000) == 2 ? 0 : 13;
    });
    if (end == "skip")
        GTEST_SKIP() << kSkip;
    ASSERT_EQ(end, "exit 0") << ReadAll(err);
    const std::string said = ReadAll(out);
    EXPECT_NE(said.find("MYRNODE dropped 4324 message(s)"), std::string::npos) << said;
    EXPECT_NE(said.find("counted as dropped by it and not reported yet: 4321"), std::string::npos) << said;
    EXPECT_NE(ReadAll(err).find("'/dev/shm/" + planted + "'"), std::string::npos) << ReadAll(err);
}

// An object of another user planted, once the node runs, where the queue
// semaphores of the next space go: that space's connect fails, naming the
// object and its owner, rather than connect a space that would spin in its
// waits.
TEST(NodeNeighbours, AnotherUsersObjectAtASpaceQueueNameRefusesTheConnect) {
    const uint16_t port = TestPort(47406);
    const std::string p = std::to_string(port);
    TempFolder tmp;
    ASSERT_FALSE(tmp.path.empty());
    ASSERT_EQ(chmod(tmp.path.c_str(), 0777), 0);
    const NodeCopy copy(kNodeUser);
    if (copy.path.empty())
        GTEST_SKIP() << copy.why;
    const std::string said = tmp.path + "/said";
    std::string end = InSmallShm(256, [&]() {
        pid_t node = StartReadyNode(kNodeUser, port, tmp.path, "node", copy.path);
        if (node < 0)
            return 10;
        // The node's own queues are 1 to 4; the next ones are the space's.
        int planted = AsUser(kPlanter, [&]() {
            for (int id = 5; id <= 8; id++) {
                std::string path = "/dev/shm/sem.Semaphore_MyrantexProcessMemoryQueue_" + p + "_" + std::to_string(id);
                int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
                if (fd < 0 || close(fd) != 0)
                    return 1;
            }
            return 0;
        });
        int rc = planted != 0 ? 11 : AsUser(kNodeUser, [&]() { return ConnectAndKeepLog("Neighbour", port, said); });
        int nodeRC = StopNode(node);
        if (rc != 0 || nodeRC != 0) {
            fprintf(stderr, "space: %d, node's stop: %d\n%s", rc, nodeRC, ReadAll(tmp.path + "/node.out").c_str());
            return 12;
        }
        return 0;
    });
    if (end == "skip")
        GTEST_SKIP() << kSkip;
    EXPECT_EQ(end, "exit 0");
    const std::string text = ReadAll(said);
    EXPECT_NE(text.find("MyrSpace 'Neighbour' cannot connect to port " + p +
                        ": a semaphore of its queues cannot be made: '/dev/shm/sem.Semaphore_MyrantexProcessMemoryQueue_" +
                        p + "_"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("uid 65534"), std::string::npos) << text;
}

// A second start on a port whose node runs, given a ready file that another
// user made a link (in a folder that anyone may write to and that is not
// sticky, where the kernel follows links for everybody): the link leads
// nowhere new, and a start with no node running replaces the link by its
// own file rather than write where it points.
TEST(NodeNeighbours, ReadyFileLinkIsNeverFollowed) {
    const uint16_t port = TestPort(47402);
    const std::string p = std::to_string(port);
    TempFolder tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string shared = tmp.path + "/shared", guarded = tmp.path + "/guarded";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(guarded.c_str(), 0755), 0);
    ASSERT_EQ(chmod(tmp.path.c_str(), 0755), 0);
    const std::string link = shared + "/second.ready", target = guarded + "/made";
    std::string end = InSmallShm(256, [&]() {
        if (AsUser(kPlanter, [&]() { return symlink(target.c_str(), link.c_str()) == 0 ? 0 : 1; }) != 0)
            return 10;
        pid_t first = StartReadyNode(0, port, tmp.path, "first");
        if (first < 0)
            return 11;
        pid_t second = StartNode(0, {"port=" + p, "readyfile=" + link}, tmp.path + "/second.out",
                                 tmp.path + "/second.err");
        int secondRC = NodeExit(second, 30000);
        struct stat st;
        bool made = lstat(target.c_str(), &st) == 0;
        int firstRC = StopNode(first);
        if (secondRC != 2 || made || firstRC != 0) {
            fprintf(stderr, "second start: %d, the link's target %s, first node's stop: %d\n", secondRC,
                    made ? "was made" : "was not made", firstRC);
            return 12;
        }
        // No node runs now: the start writes its own file at the name.
        const std::string thirdOut = tmp.path + "/third.out";
        pid_t third = StartNode(0, {"port=" + p, "readyfile=" + link}, thirdOut, tmp.path + "/third.err");
        bool ready = WaitUntil([&] { return lstat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode); }, 30000);
        std::string content = ReadAll(link);
        made = lstat(target.c_str(), &st) == 0;
        int thirdRC = StopNode(third);
        bool gone = lstat(link.c_str(), &st) != 0;
        if (!ready || content != "READY\n" || made || thirdRC != 0 || !gone) {
            fprintf(stderr, "third start: ready file %s ('%s'), target %s, stop %d, file %s after the stop\n",
                    ready ? "written" : "not written", content.c_str(), made ? "made" : "not made", thirdRC,
                    gone ? "gone" : "left");
            return 13;
        }
        return 0;
    });
    if (end == "skip")
        GTEST_SKIP() << kSkip;
    EXPECT_EQ(end, "exit 0");
}

// A start refused (another node runs on the port) never shows its ready
// file, not even for a moment: a script that waits for the file would take
// such a start for a running node. The file is watched without a pause
// across repeated refused starts.
TEST(NodeNeighbours, RefusedStartsNeverShowTheirReadyFile) {
    const uint16_t port = TestPort(47403);
    const std::string p = std::to_string(port);
    TempFolder tmp;
    ASSERT_FALSE(tmp.path.empty());
    std::string end = InSmallShm(256, [&]() {
        const std::string watched = tmp.path + "/refused.ready";
        pid_t first = StartReadyNode(0, port, tmp.path, "first");
        if (first < 0)
            return 10;
        std::atomic<bool> watching{true};
        std::atomic<int> seen{0};
        std::thread watcher([&] {
            struct stat st;
            while (watching.load())
                if (lstat(watched.c_str(), &st) == 0)
                    seen++;
        });
        int wrong = 0;
        for (int i = 0; i < 12; i++) {
            pid_t again = StartNode(0, {"port=" + p, "readyfile=" + watched}, tmp.path + "/again.out",
                                    tmp.path + "/again.err");
            wrong += NodeExit(again, 30000) != 2;
        }
        watching = false;
        watcher.join();
        int firstRC = StopNode(first);
        if (seen.load() || wrong || firstRC != 0) {
            fprintf(stderr, "the refused starts' ready file was seen %d times; %d starts did not exit 2; the "
                    "running node's stop: %d\n", seen.load(), wrong, firstRC);
            return 11;
        }
        return 0;
    });
    if (end == "skip")
        GTEST_SKIP() << kSkip;
    EXPECT_EQ(end, "exit 0");
}

// Another user's file at the ready file's name, in a sticky folder that
// anyone may write to (as /tmp): this user may make names there but not
// replace that one. The start is refused before the node makes anything,
// rather than run (taking spaces) and end once it finds it cannot write
// its ready file; the other user's file stays.
TEST(NodeNeighbours, AReadyFileThatCannotBeReplacedRefusesTheStartBeforeAnythingIsMade) {
    const uint16_t port = TestPort(47408);
    const std::string p = std::to_string(port);
    TempFolder tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string sticky = tmp.path + "/sticky";
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chmod(tmp.path.c_str(), 0755), 0);
    const std::string ready = sticky + "/node.ready", out = tmp.path + "/node.out", err = tmp.path + "/node.err";
    const NodeCopy copy(kNodeUser);
    if (copy.path.empty())
        GTEST_SKIP() << copy.why;
    std::string end = InSmallShm(256, [&]() {
        if (AsUser(kPlanter, [&]() { return utils::WriteAFile(ready.c_str(), "READY\n", 6, false) ? 0 : 1; }) != 0)
            return 10;
        pid_t node = StartNode(kNodeUser, {"port=" + p, "readyfile=" + ready}, out, err, copy.path);
        const int rc = NodeExit(node, 30000);
        struct stat st;
        const bool kept = lstat(ready.c_str(), &st) == 0 && st.st_uid == kPlanter;
        // Nothing made in /dev/shm, not even the node index.
        std::set<std::string> left = ShmNames();
        if (access("/dev/shm/Shmem_MyrantexIndex", F_OK) == 0)
            left.insert("Shmem_MyrantexIndex");
        for (const auto& l : left)
            fprintf(stderr, "left in /dev/shm: %s\n", l.c_str());
        return rc == 2 && kept && left.empty() ? 0 : 11;
    });
    if (end == "skip")
        GTEST_SKIP() << kSkip;
    EXPECT_EQ(end, "exit 0") << ReadAll(out) << ReadAll(err);
    const std::string said = ReadAll(err);
    EXPECT_NE(said.find("MyrNode: cannot write the ready file " + ready), std::string::npos) << said;
    EXPECT_EQ(ReadAll(out).find("MYRNODE ready"), std::string::npos) << ReadAll(out);
}

// A node that has room for its regions but not for the process table's
// first growth: a space's connect says that /dev/shm has no room, not that
// the node hosts its most spaces.
TEST(NodeNeighbours, ConnectWithoutRoomForTheQueuesSaysSo) {
    const uint16_t port = TestPort(47404);
    const std::string p = std::to_string(port);
    TempFolder tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string said = tmp.path + "/said";
    std::string end = InSmallShm(160, [&]() {
        pid_t node = StartReadyNode(0, port, tmp.path, "node");
        if (node < 0)
            return 10;
        // All but 1 MB of /dev/shm taken.
        struct statvfs vfs;
        int filler = open("/dev/shm/filler", O_RDWR | O_CREAT | O_EXCL, 0600);
        if (statvfs("/dev/shm", &vfs) != 0 || filler < 0 ||
            posix_fallocate(filler, 0, static_cast<off_t>(vfs.f_bavail * vfs.f_frsize) - (1 << 20)) != 0) {
            StopNode(node);
            return 11;
        }
        close(filler);
        int rc = RunInChild([&]() { return ConnectAndKeepLog("Crowded", port, said); });
        int nodeRC = StopNode(node);
        return rc == 0 && nodeRC == 0 ? 0 : 12;
    });
    if (end == "skip")
        GTEST_SKIP() << kSkip;
    EXPECT_EQ(end, "exit 0");
    const std::string text = ReadAll(said);
    EXPECT_NE(text.find("MyrSpace 'Crowded' cannot connect to port " + p + ": no room in /dev/shm"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("63 spaces"), std::string::npos) << text;
}

// A node killed with kill -9 whose objects were then removed by hand (as at
// every node's ordinary stop for a moment, its record is gone while its
// index entry still says it runs): a space's connect says that no node
// runs on the port, not that a record cannot be opened.
TEST(NodeNeighbours, ConnectAfterTheRecordIsGoneSaysNoNodeRuns) {
    const uint16_t port = TestPort(47405);
    const std::string p = std::to_string(port);
    TempFolder tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string said = tmp.path + "/said";
    std::string end = InSmallShm(256, [&]() {
        int up[2];
        if (pipe(up) != 0)
            return 10;
        pid_t node = StartChild([&]() {
            close(up[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            MemoryManager mm;
            if (!CreateTestNode(mm, port))
                return 1;
            char b = 1;
            if (write(up[1], &b, 1) != 1)
                return 2;
            for (;;)
                pause();
        });
        close(up[1]);
        char b = 0;
        bool up1 = read(up[0], &b, 1) == 1;
        close(up[0]);
        if (node > 0)
            kill(node, SIGKILL);
        Collect(node);
        if (!up1)
            return 11;
        utils::RemovePortObjects(port);
        return ConnectAndKeepLog("Late", port, said) ? 12 : 0;
    });
    if (end == "skip")
        GTEST_SKIP() << kSkip;
    EXPECT_EQ(end, "exit 0");
    const std::string text = ReadAll(said);
    EXPECT_NE(text.find("MyrSpace 'Late' cannot connect to port " + p + ": no node runs on port " + p),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("master record"), std::string::npos) << text;
}
