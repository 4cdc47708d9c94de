// A full /dev/shm: regions reserve their pages when they are made or grown,
// so a node whose regions do not fit refuses to start (saying what it needs
// and what /dev/shm has), and a growth that does not fit fails like one at
// the region's limit; no process dies of SIGBUS. Each test runs in a mount
// namespace of its own with a small /dev/shm; where the test may not make
// one (not root, no CAP_SYS_ADMIN), it is skipped.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zulta/DataMessage.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>
#include "private_shm.h"
#include "shm_port_guard.h"

using namespace tevaku;

namespace {

const uint16_t PORT_REFUSE = TestPort(47301);
const uint16_t PORT_FLOOD = TestPort(47302);

// Starts body in a child of the calling process (in its namespace).
pid_t Start(const std::function<int()>& body) {
    fflush(stdout);
    fflush(stderr);
    return StartChild([&body]() {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        return body();
    });
}

DataMessage* Filled(uint32_t bytes, uint32_t n) {
    DataMessage* m = new DataMessage(CTRL_TEST, n);
    std::string fill(bytes, static_cast<char>('a' + n % 26));
    m->setData("d", fill.data(), bytes);
    return m;
}

}  // namespace

// A node whose first regions (about 100 MB) do not fit a 64 MB /dev/shm,
// Docker's default, refuses to start with exit code 2, naming what it needs
// and what /dev/shm has; the memory manager says the same.
TEST(FullShm, NodeWhoseRegionsDoNotFitRefusesToStart) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::string end = InSmallShm(64, [&]() {
        close(out[0]);
        bool made = false;
        std::string said;
        {
            MemoryManager mm;
            made = mm.create(PORT_REFUSE, 1000, 2, 1024, 65536, 4000000, 64000000, false);
            said = "manager: " + mm.connectFailure() + "\n";
        }
        // The node program, as a user starts it.
        int err[2];
        if (pipe(err) != 0)
            return 10;
        pid_t node = fork();
        if (node == 0) {
            dup2(err[1], 2);
            close(err[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execl(MYRNODE_PATH, MYRNODE_PATH, ("port=" + std::to_string(PORT_REFUSE)).c_str(), nullptr);
            _exit(127);
        }
        close(err[1]);
        // A node that started would run on: it is given 60 s to end.
        std::string nodeEnd = "still running after 60 s";
        const uint64_t until = GetMonotonicTime() + 60000000ULL;
        int status = 0;
        while (node > 0 && GetMonotonicTime() < until) {
            if (waitpid(node, &status, WNOHANG) == node) {
                nodeEnd = Ended(status);
                node = 0;
                break;
            }
            usleep(10000);
        }
        if (node > 0) {
            kill(node, SIGKILL);
            waitpid(node, nullptr, 0);
        }
        char buf[4096];
        ssize_t got;
        said += "node: ";
        while ((got = read(err[0], buf, sizeof(buf))) > 0)
            said.append(buf, static_cast<size_t>(got));
        close(err[0]);
        said += "node end: " + nodeEnd + "\n";
        if (write(out[1], said.data(), said.size()) != static_cast<ssize_t>(said.size()))
            return 11;
        close(out[1]);
        return made ? 12 : 0;
    });
    close(out[1]);
    std::string said;
    char buf[4096];
    ssize_t got;
    while ((got = read(out[0], buf, sizeof(buf))) > 0)
        said.append(buf, static_cast<size_t>(got));
    close(out[0]);
    if (end == "skip")
        GTEST_SKIP() << "this test needs a mount namespace of its own (root or CAP_SYS_ADMIN)";
    EXPECT_EQ(end, "exit 0") << said;
    EXPECT_NE(said.find("node end: exit 2"), std::string::npos) << said;
    // Both say what the regions need and what /dev/shm has, and what to do.
    for (const std::string& part : std::vector<std::string>{"manager: /dev/shm has too little room: the node's regions need about ",
                             "MyrNode: cannot start on port " + std::to_string(PORT_REFUSE) + ": /dev/shm has too little room",
                             " free of 64.00 MB", "--shm-size"}) {
        EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
    }
}

// Growth under a flood: once the node runs, a file takes all but 24 MB of
// /dev/shm; the node fills a receiver's queue that nobody reads and a
// poster (another process) fills the node's queue and the message store,
// until /dev/shm has no room for the next grown region.
// Each growth that does not fit fails (the add or insert returns false,
// as at the region's limit), both go on working, and neither dies.
TEST(FullShm, GrowthThatDoesNotFitFailsAndNobodyDies) {
    std::string end = InSmallShm(160, [&]() {
        int ready[2], done[2];
        if (pipe(ready) != 0 || pipe(done) != 0)
            return 10;
        pid_t node = Start([&]() {
            close(ready[0]);
            close(done[1]);
            MemoryManager mm;
            if (!CreateTestNode(mm, PORT_FLOOD)) {
                fprintf(stderr, "node: %s\n", mm.connectFailure().c_str());
                return 20;
            }
            uint16_t sink = 0;
            if (!mm.processMemory->createNewProcess("sink", sink))
                return 21;
            if (write(ready[1], "r", 1) != 1)
                return 22;
            // As the node's routing does: into the receiver's queue until
            // adds fail for want of room, and a few more after.
            uint32_t added = 0, refused = 0;
            for (uint32_t n = 0; refused < 40 && n < 200000; n++) {
                DataMessage* m = Filled(60000, n);
                (mm.processMemory->addToMsgQ(sink, m) ? added : refused)++;
                delete m;
            }
            fprintf(stderr, "node: %u added, %u refused\n", added, refused);
            // Still working: a small command goes into its own queue.
            DataMessage small(CTRL_TEST, 1);
            bool works = mm.processMemory->addToCmdQ(0, &small);
            char c;
            while (read(done[0], &c, 1) > 0) {
            }
            return refused && added && works ? 0 : 23;
        });
        close(ready[1]);
        close(done[0]);
        char c;
        if (read(ready[0], &c, 1) != 1) {
            close(done[1]);
            fprintf(stderr, "node ended: %s\n", Collect(node).c_str());
            return 11;
        }
        // Most of what is left goes to a file of the test's own, so that
        // the flood meets a full /dev/shm (whether or not the node's pages
        // were reserved at its start) long before the regions' limit.
        struct statvfs vfs;
        if (statvfs("/dev/shm", &vfs) != 0) {
            close(done[1]);
            Collect(node);
            return 13;
        }
        const uint64_t left = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        const uint64_t keep = 24ULL << 20;
        int filler = open("/dev/shm/test_filler", O_RDWR | O_CREAT | O_EXCL, 0600);
        if (filler < 0 || left <= keep || posix_fallocate(filler, 0, static_cast<off_t>(left - keep)) != 0) {
            close(done[1]);
            Collect(node);
            return 14;
        }
        close(filler);
        pid_t poster = Start([&]() {
            MemoryManager space;
            if (!space.connect(PORT_FLOOD, false)) {
                fprintf(stderr, "poster: %s\n", space.connectFailure().c_str());
                return 30;
            }
            uint32_t posted = 0, refused = 0, stored = 0, unstored = 0;
            for (uint32_t n = 0; (refused < 40 || unstored < 40) && n < 200000; n++) {
                DataMessage* m = Filled(60000, n);
                if (refused < 40)
                    (space.processMemory->addToMsgQ(0, m) ? posted : refused)++;
                m->setEOL(GetTimeNow() + 600000000ULL);
                uint64_t id = 0;
                if (unstored < 40)
                    (space.insertMessage(m, id) ? stored : unstored)++;
                delete m;
            }
            fprintf(stderr, "poster: %u posted, %u refused, %u stored, %u not stored\n", posted, refused,
                    stored, unstored);
            return refused && unstored ? 0 : 31;
        });
        std::string posterEnd = Collect(poster);
        close(done[1]);
        std::string nodeEnd = Collect(node);
        fprintf(stderr, "poster: %s, node: %s\n", posterEnd.c_str(), nodeEnd.c_str());
        return posterEnd == "exit 0" && nodeEnd == "exit 0" ? 0 : 12;
    });
    if (end == "skip")
        GTEST_SKIP() << "this test needs a mount namespace of its own (root or CAP_SYS_ADMIN)";
    EXPECT_EQ(end, "exit 0");
}

// Making a segment again, longer, on an object that is there: when /dev/shm
// has no room for the longer one, the make fails and the object keeps the
// length (and the pages) it had, so a process that maps it by its length
// and touches its last page does not die of SIGBUS.
TEST(FullShm, FailedMakeOnAnExistingSegmentLeavesItsLength) {
    std::string end = InSmallShm(16, [&]() {
        const char* name = "FullShmLongerMake_1";
        const uint64_t small = 1u << 20, large = 32u << 20;
        char* first = utils::CreateSharedMemorySegment(name, small, false);
        if (!first)
            return 10;
        std::memset(first, 'a', small);
        char* again = utils::CreateSharedMemorySegment(name, large, false);
        if (again) {
            fprintf(stderr, "a make of 32 MB in a 16 MB /dev/shm succeeded\n");
            return 11;
        }
        struct stat st;
        if (stat((std::string("/dev/shm/Shmem_") + name).c_str(), &st) != 0)
            return 12;
        if (static_cast<uint64_t>(st.st_size) != small) {
            fprintf(stderr, "the object's length is %lld after the failed make, not %llu\n",
                    static_cast<long long>(st.st_size), static_cast<unsigned long long>(small));
            return 13;
        }
        // /dev/shm full, then a reader that maps it by its length and
        // touches the last page.
        int filler = open("/dev/shm/FullShmLongerMake_filler", O_RDWR | O_CREAT | O_EXCL, 0600);
        if (filler < 0)
            return 15;
        for (off_t at = 0; posix_fallocate(filler, at, 1 << 16) == 0; at += 1 << 16) {
        }
        close(filler);
        pid_t reader = Start([&]() {
            char* p = utils::OpenSharedMemorySegment(name, 0);
            if (!p)
                return 20;
            struct stat now;
            if (stat((std::string("/dev/shm/Shmem_") + name).c_str(), &now) != 0)
                return 21;
            volatile char* last = p + now.st_size - 1;
            *last = 'b';
            return p[0] == 'a' ? 0 : 22;
        });
        std::string readerEnd = Collect(reader);
        if (readerEnd != "exit 0") {
            fprintf(stderr, "the reader: %s\n", readerEnd.c_str());
            return 14;
        }
        utils::DestroySharedMemorySegment(first, small);
        return 0;
    });
    if (end == "skip")
        GTEST_SKIP() << "this test needs a mount namespace of its own (root or CAP_SYS_ADMIN)";
    EXPECT_EQ(end, "exit 0");
}
