// Region growth killed at every step and at random instants: the node and a
// freshly connecting space still open every region, find what was stored
// before, register, and grow the region again.
//
// The growing process is this test binary started again (exec) with the
// crash step in its environment, so the step is read afresh.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <zulta/ComponentMemory.h>
#include <zulta/DataMapsMemory.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>
#include <zulta/TemporalMemory.h>
#include "shm_port_guard.h"

using namespace tevaku;

namespace {

const uint16_t PORT_STEPS = TestPort(47041);
const uint16_t PORT_RANDOM = TestPort(47042);

enum RegionKind { TEMPORAL, PROCESS, COMPONENT, DATAMAPS, KINDS };
const char* const KIND_NAMES[KINDS] = {"Temporal", "Process", "Component", "DataMaps"};

const uint32_t KEEPER = 5;
const char* const KEPT_KEY = "kept";

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

DataMessage* Filler(uint32_t bytes, uint64_t ttl) {
    DataMessage* msg = new DataMessage(CTRL_TEST, 0, 0, ttl, 0);
    std::string payload = Pattern(bytes);
    msg->setData("Data", payload.data(), bytes);
    return msg;
}

// The region objects of one process, over one master record.
struct Regions {
    MasterMemory* master;
    TemporalMemory* temporal;
    ProcessMemory* process;
    ComponentMemory* component;
    DataMapsMemory* maps;
};

// Grows one region once from this process; true when its size moved.
bool GrowOnce(Regions& r, int kind) {
    switch (kind) {
    case TEMPORAL: {
        uint64_t before = r.temporal->memorySize;
        for (int i = 0; i < 200 && r.temporal->memorySize == before; i++) {
            DataMessage* msg = Filler(3000, 2000000);
            uint64_t id = 0;
            bool ok = r.temporal->insertMessage(msg, id);
            delete msg;
            if (!ok)
                return false;
        }
        return r.temporal->memorySize != before;
    }
    case PROCESS: {
        RegionFrame frame(r.process, "growTest");
        return frame && r.process->resize(r.process->memorySize + 4096);
    }
    case COMPONENT: {
        RegionFrame frame(r.component, "growTest");
        if (!frame)
            return false;
        // Private data larger than the free room makes the table double.
        uint64_t before = r.component->memorySize;
        std::string data = Pattern(before - r.component->header->usage + 4096);
        std::string key = "filler" + std::to_string(before);
        return r.component->setPrivateData(KEEPER + 1, key.c_str(), data.data(), data.size(),
                                           "application/octet-stream") &&
               r.component->memorySize != before;
    }
    case DATAMAPS: {
        RegionFrame frame(r.maps, "growTest");
        if (!frame)
            return false;
        uint32_t caps[DATAMAP_COUNT];
        for (int m = 0; m < DATAMAP_COUNT; m++)
            caps[m] = r.maps->header->maps[m].maxCount + 1;
        return r.maps->resize(r.maps->port, r.master->getDataMapsShmemSerial() + 1, caps[0],
                              caps[1], caps[2], caps[3], caps[4]);
    }
    }
    return false;
}

// A node made of its parts, with small regions so that they grow soon.
struct Node {
    explicit Node(uint16_t p) : guard(p), port(p) {}
    ~Node() {
        delete process;
        delete maps;
        delete component;
        delete temporal;
        delete master;
    }
    bool create() {
        master = new MasterMemory();
        temporal = new TemporalMemory(master);
        component = new ComponentMemory(master);
        maps = new DataMapsMemory(master);
        process = new ProcessMemory(master);
        if (!index.init(port, GetTimeNow()) || !master->create(port) ||
            !temporal->create(64, 1, 1024, 1024, 100000, 64000000, 8) || !component->create(8) ||
            !maps->create(16, 16, 16, 16, 16) || !process->create(4))
            return false;
        beat();
        return true;
    }
    // Stores what every check later looks for.
    bool store() {
        uint32_t existing = 0;
        uint16_t typeID = 0, procID = 0;
        std::string data = Pattern(5000);
        DataMessage* msg = Filler(2000, 600000000);
        bool ok = component->createComponent(KEEPER, COMP_MODULE, 0, 0, "Keeper", 256, 0, 0, 0,
                                             existing) &&
                  component->confirmComponentID(KEEPER) &&
                  component->createComponent(KEEPER + 1, COMP_MODULE, 0, 0, "Filler", 256, 0, 0,
                                             0, existing) &&
                  component->confirmComponentID(KEEPER + 1) &&
                  component->setPrivateData(KEEPER, KEPT_KEY, data.data(), data.size(),
                                            "text/plain") &&
                  maps->createNewTypeLevel(77, "KeptType", 0, typeID) &&
                  maps->confirmTypeLevelID(77) && process->createNewProcess("Bystander", procID) &&
                  temporal->insertMessage(msg, keptMessage);
        delete msg;
        return ok;
    }
    void beat() { index.setStatus(NODE_RUNNING); }
    Regions regions() { return Regions{master, temporal, process, component, maps}; }

    ShmPortGuard guard;
    uint16_t port;
    MyrantexIndex index;
    MasterMemory* master = nullptr;
    TemporalMemory* temporal = nullptr;
    ComponentMemory* component = nullptr;
    DataMapsMemory* maps = nullptr;
    ProcessMemory* process = nullptr;
    uint64_t keptMessage = 0;
};

// 0 when everything stored by Node::store is readable through r.
int CheckContents(Regions& r, uint64_t keptMessage) {
    uint64_t size = 0;
    char* data = r.component->getPrivateDataCopy(KEEPER, KEPT_KEY, size);
    bool same = data && size == 5000 && std::memcmp(data, Pattern(5000).data(), 5000) == 0;
    delete[] data;
    if (!same)
        return 10;
    char name[64] = {0};
    if (!r.maps->getTypeLevelName(77, name, sizeof(name)) || std::strcmp(name, "KeptType") != 0)
        return 11;
    uint16_t procID = 0;
    if (!r.process->getProcessID("Bystander", procID))
        return 12;
    DataMessage* msg = r.temporal->getCopyOfMessage(keptMessage);
    uint32_t bytes = 0;
    const char* payload = msg ? msg->getData("Data", bytes) : nullptr;
    bool good = payload && bytes == 2000 && std::memcmp(payload, Pattern(2000).data(), 2000) == 0;
    delete msg;
    return good ? 0 : 13;
}

// A space that connects now: every region opens, the contents are there, it
// registers, and the region of the given kind grows once more.
int FreshSpace(uint16_t port, uint64_t keptMessage, int kind, int round) {
    MemoryManager space;
    if (!space.connect(port, false))
        return 20;
    Regions r{space.masterMemory, space.temporalMemory, space.processMemory,
              space.componentMemory, space.dataMapsMemory};
    if (int rc = CheckContents(r, keptMessage))
        return rc;
    uint16_t id = 0;
    std::string name = "Fresh" + std::to_string(round);
    if (!r.process->createNewProcess(name.c_str(), id) || !r.process->deleteProcess(id))
        return 21;
    if (kind >= 0 && !GrowOnce(r, kind))
        return 22;
    return CheckContents(r, keptMessage);
}

// Segments of one region kind of a port that exist by name.
int SegmentCount(uint16_t port, int kind) {
    std::string prefix = "Shmem_Myrantex" + std::string(KIND_NAMES[kind]) + "Memory_" +
                         std::to_string(port) + "_";
    int n = 0;
    if (DIR* dir = opendir("/dev/shm")) {
        while (struct dirent* e = readdir(dir))
            n += std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0;
        closedir(dir);
    }
    return n;
}

// Starts this binary again as a grower of `kind` on `port`: with a step it
// dies there, with loop it grows the regions in turn until killed and
// writes one byte per growth to notify.
pid_t StartGrower(uint16_t port, int kind, const char* step, bool loop, int notify) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    setenv("ZULTA_GROWER_PORT", std::to_string(port).c_str(), 1);
    setenv("ZULTA_GROWER_KIND", std::to_string(kind).c_str(), 1);
    setenv("ZULTA_GROWER_NOTIFY", std::to_string(notify).c_str(), 1);
    if (loop)
        setenv("ZULTA_GROWER_LOOP", "1", 1);
    if (step)
        setenv("ZULTA_CRASH_AT", step, 1);
    else
        unsetenv("ZULTA_CRASH_AT");
    execl("/proc/self/exe", "test_crash_regions", "--gtest_filter=RegionGrower.Run", nullptr);
    _exit(98);
}

}  // namespace

// The grower's body; it only runs when started by StartGrower.
TEST(RegionGrower, Run) {
    const char* portText = std::getenv("ZULTA_GROWER_PORT");
    if (!portText)
        GTEST_SKIP() << "started by the crash tests only";
    uint16_t port = static_cast<uint16_t>(std::atoi(portText));
    int kind = std::atoi(std::getenv("ZULTA_GROWER_KIND"));
    int notify = std::atoi(std::getenv("ZULTA_GROWER_NOTIFY"));
    bool loop = std::getenv("ZULTA_GROWER_LOOP") != nullptr;
    MasterMemory master;
    if (!master.open(port))
        _exit(30);
    TemporalMemory temporal(&master);
    ProcessMemory process(&master);
    ComponentMemory component(&master);
    DataMapsMemory maps(&master);
    if (!temporal.open() || !process.open() || !component.open() || !maps.open())
        _exit(31);
    Regions r{&master, &temporal, &process, &component, &maps};
    if (!loop)
        _exit(GrowOnce(r, kind) ? 3 : 32);
    for (uint32_t n = 0;; n++) {
        int k = static_cast<int>(n % KINDS);
        // The component table doubles each time, the temporal store stops
        // at its maximum: keep both well below their limits.
        if ((k == COMPONENT && component.memorySize > 4000000) ||
            (k == TEMPORAL && temporal.memorySize > 16000000))
            continue;
        GrowOnce(r, k);
        char b = 1;
        if (notify >= 0 && write(notify, &b, 1) != 1)
            _exit(33);
    }
}

TEST(RegionCrash, GrowerKilledAtEveryStep) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "built without crash points";
#endif
    const char* const steps[] = {"region-grow-begin",     "region-grow-created",
                                 "region-grow-filled",    "region-grow-serial-published",
                                 "region-grow-published", "region-grow-old-removed"};
    int round = 0;
    for (int kind = 0; kind < KINDS; kind++) {
        for (const char* step : steps) {
            SCOPED_TRACE(std::string(KIND_NAMES[kind]) + " at " + step);
            round++;
            Node node(PORT_STEPS);
            ASSERT_TRUE(node.create());
            ASSERT_TRUE(node.store());
            int status = 0;
            pid_t pid = StartGrower(PORT_STEPS, kind, step, false, -1);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            // Dying by SIGKILL shows the step was reached.
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            // The node itself goes on with every region.
            Regions own = node.regions();
            EXPECT_EQ(CheckContents(own, node.keptMessage), 0);
            // A new space connects, registers and grows the region further;
            // its growth also sweeps what the dead grower left behind.
            node.beat();
            uint64_t kept = node.keptMessage;
            EXPECT_EQ(RunInChild([&] { return FreshSpace(PORT_STEPS, kept, kind, round); }), 0);
            EXPECT_EQ(SegmentCount(PORT_STEPS, kind), 1);
            // The node follows to the newest segment too, and grows it.
            EXPECT_TRUE(GrowOnce(own, kind));
            EXPECT_EQ(CheckContents(own, node.keptMessage), 0);
        }
    }
}

TEST(RegionCrash, GrowerKilledAtRandomInstants) {
    Node node(PORT_RANDOM);
    ASSERT_TRUE(node.create());
    ASSERT_TRUE(node.store());
    const char* roundsText = std::getenv("ZULTA_CRASH_ROUNDS");
    int rounds = roundsText ? std::atoi(roundsText) : 25;
    std::mt19937 rng(static_cast<uint32_t>(GetTimeNow()));
    int survived = 0;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        node.beat();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = StartGrower(PORT_RANDOM, 0, nullptr, true, fds[1]);
        close(fds[1]);
        // Killed after a random number of growths, a random moment into the
        // next one.
        int growths = 1 + static_cast<int>(rng() % 6);
        char b;
        for (int g = 0; g < growths && read(fds[0], &b, 1) == 1; g++) {
        }
        usleep(rng() % 3000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "grower ended by itself: " << WEXITSTATUS(status);
        Regions own = node.regions();
        ASSERT_EQ(CheckContents(own, node.keptMessage), 0);
        node.beat();
        uint64_t kept = node.keptMessage;
        // The table and the maps can always grow once more.
        int kind = round % 2 ? PROCESS : DATAMAPS;
        ASSERT_EQ(RunInChild([&] { return FreshSpace(PORT_RANDOM, kept, kind, round); }), 0);
        survived++;
    }
    std::printf("random kills of a grower survived: %d of %d\n", survived, rounds);
}
