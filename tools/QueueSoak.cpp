// QueueSoak: processes posting through a node's queues while random ones are
// killed with SIGKILL and started again.
//
//   QueueSoak [--seconds S] [--kills K] [--procs N] [--port P] [--reserve MB]
//
// Without --port it runs on a port of the test pool (tests/shm_port_guard.h).
//
// The program is the node: it creates the port's regions, reads its message
// queue on a thread of its own and gives back the slots of killed
// processes.  N posting processes each claim a slot and post numbered
// messages (200 to 6,000 bytes) to the node's message queue, fan signals out
// to the others and read their own signal queue.  Every few milliseconds a
// random one is killed and a new one started, until S seconds or K kills.
// The node's reader pauses now and then, so its queue keeps growing and the
// blocks behind it keep moving while processes die.
//
// Printed at the end: kills survived, messages lost (for processes that ran
// to the end, and for killed ones), duplicated or damaged, and regions left
// unusable (a new process cannot open the region, claim a slot and pass a
// message through every queue).  Exit code 0 when all of those are 0.
//
// --reserve grows the region once at the start so that the traffic fits
// without growing the region again (0: no reserve).  In builds with crash
// points (test builds), every third restarted process is also told to end
// itself at a random named step of a queue change (--steps 0 turns that
// off), so that kills inside those changes are not left to chance.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>

#include "../tests/shm_port_guard.h"

using namespace tevaku;

namespace {

const int MAXPROCS = 32;

// Shared between the node and the posting processes (segment
// "QueueSoakBoard_<port>").
struct Board {
    std::atomic<int> stop;
    struct Poster {
        std::atomic<int> pid;
        // Number of the run (one per started poster): pids come round again
        // in a long run, run numbers never do.
        std::atomic<int64_t> run;
        std::atomic<int64_t> confirmed;  // last serial whose append returned true
    } posters[MAXPROCS];
};

Board* g_board = nullptr;

char FillByte(int64_t pid, int64_t serial) { return static_cast<char>('A' + (pid * 31 + serial) % 53); }

DataMessage* Numbered(int index, int64_t pid, int64_t serial, uint32_t size, int64_t run = 0) {
    DataMessage* m = new DataMessage(CTRL_TEST, static_cast<uint32_t>(index));
    m->setInt("i", index);
    m->setInt("p", pid);
    m->setInt("g", run);
    m->setInt("n", serial);
    uint32_t base = m->getSize() + 18;
    if (size > base) {
        std::vector<char> fill(size - base, FillByte(pid, serial));
        m->setData("d", fill.data(), static_cast<uint32_t>(fill.size()));
    }
    return m;
}

bool Intact(DataMessage* m) {
    int64_t pid = m->getInt("p"), serial = m->getInt("n");
    uint32_t n = 0;
    const char* d = m->getData("d", n);
    for (uint32_t i = 0; d && i < n; i++)
        if (d[i] != FillByte(pid, serial))
            return false;
    return m->getInt("i") >= 0 && pid > 0 && serial > 0;
}

std::string PosterName(int index, int pid) { return utils::StringFormat("soak%d-%d", index, pid); }
std::string ExtraName(int pid) { return utils::StringFormat("soakx-%d", pid); }

int PosterMain(uint16_t port, int index) {
    MasterMemory master;
    if (!master.open(port))
        return 1;
    ProcessMemory pm(&master);
    int pid = getpid();
    uint16_t slot = 0;
    if (!pm.open() || !pm.createNewProcess(PosterName(index, pid).c_str(), slot))
        return 2;
    pm.setProcessOSID(slot, static_cast<uint32_t>(pid));
    Board::Poster& me = g_board->posters[index];
    int64_t run = me.run.load();
    std::mt19937 rng(static_cast<uint32_t>(pid));
    for (int64_t serial = 1; !g_board->stop.load(); serial++) {
        uint32_t size = rng() % 8 == 0 ? 2000 + rng() % 4000 : 200 + rng() % 800;
        DataMessage* m = Numbered(index, pid, serial, size, run);
        bool ok = pm.addToMsgQ(0, m);
        delete m;
        if (!ok) {
            serial--;
            usleep(1000);
            continue;
        }
        me.confirmed.store(serial);
        if (rng() % 16 == 0) {
            DataMessage* s = Numbered(index, pid, serial, 200 + rng() % 600);
            pm.addToAllSignalQsExcept(s, slot);
            delete s;
        }
        while (DataMessage* s = pm.waitForSigQ(slot, 0))
            delete s;
        if (rng() % 8 == 0) {
            // The own message queue starts small on a new slot and grows,
            // moving every block behind it.
            DataMessage* own = Numbered(index, pid, serial, 200 + rng() % 9000);
            bool queued = pm.addToMsgQ(slot, own);
            delete own;
            DataMessage* back = queued ? pm.waitForMsgQ(slot, 0) : nullptr;
            if (queued && (!back || !Intact(back) || back->getInt("n") != serial))
                return 4;
            delete back;
        }
        if (rng() % 32 == 0) {
            // A second slot claimed and given back: queue blocks set up
            // and deleted in the middle of the table.
            uint16_t extra = 0;
            if (pm.createNewProcess(ExtraName(pid).c_str(), extra))
                pm.deleteProcess(extra);
        }
        if (rng() % 4 == 0)
            usleep(rng() % 200);
    }
    return 0;
}

std::string BoardName(unsigned port) { return utils::StringFormat("QueueSoakBoard_%u", port); }

// The node runs a reader thread, so its children start as fresh programs.
// -1 when no process could be started.
pid_t Spawn(const char* role, unsigned port, int index, const char* step = nullptr, int count = 1) {
    pid_t pid = fork();
    if (pid < 0)
        perror("QueueSoak: fork");
    if (pid == 0) {
        if (step) {
            setenv("ZULTA_CRASH_AT", step, 1);
            setenv("ZULTA_CRASH_COUNT", std::to_string(count).c_str(), 1);
        }
        std::string p = std::to_string(port), i = std::to_string(index);
        execl("/proc/self/exe", "QueueSoak", role, p.c_str(), i.c_str(), static_cast<char*>(nullptr));
        _exit(97);
    }
    return pid;
}

const char* const STEPS[] = {
    "queue-setup-begin",  "queue-setup-move",  "queue-setup-moved",  "queue-setup-index",
    "queue-setup-end",    "queue-grow-begin",  "queue-grow-move",    "queue-grow-moved",
    "queue-grow-head",    "queue-grow-index",  "queue-grow-end",     "queue-delete-begin",
    "queue-delete-move",  "queue-delete-moved", "queue-delete-index", "queue-delete-end",
    "queue-append-copied", "queue-append-counted", "queue-read-moved", "queue-read-counted",
    "queue-register-queues", "queue-unregister-slot"};

pid_t StartPoster(uint16_t port, int index, const char* step = nullptr, int count = 1) {
    static int64_t runs = 0;
    g_board->posters[index].run.store(++runs);
    g_board->posters[index].confirmed.store(0);
    pid_t pid = Spawn("--poster", port, index, step, count);
    g_board->posters[index].pid.store(pid);
    return pid;
}

// A new process opens the region, claims a slot, passes a message through
// each of its queues and the node's command queue, and gives the slot back.
int CheckMain(uint16_t port) {
    {
        MasterMemory master;
        if (!master.open(port))
            _exit(1);
        ProcessMemory pm(&master);
        uint16_t slot = 0;
        if (!pm.open() || !pm.createNewProcess("soak-check", slot))
            _exit(2);
        int rc = 0;
        for (int kind = 0; kind < 4 && rc == 0; kind++) {
            DataMessage* m = Numbered(0, getpid(), kind + 1, 300 + 1000 * kind);
            bool ok = kind == 0 ? pm.addToCmdQ(slot, m)
                      : kind == 1 ? pm.addToMsgQ(slot, m)
                      : kind == 2 ? pm.addToSigQ(slot, m)
                                  : pm.addToReqQ(slot, m);
            delete m;
            DataMessage* back = !ok ? nullptr
                                : kind == 0 ? pm.waitForCmdQ(slot, 1000)
                                : kind == 1 ? pm.waitForMsgQ(slot, 1000)
                                : kind == 2 ? pm.waitForSigQ(slot, 1000)
                                            : pm.waitForReqQ(slot, 1000);
            // Signals fanned out by the posters may come first.
            while (back && back->getInt("p") != getpid()) {
                delete back;
                back = pm.waitForSigQ(slot, 1000);
            }
            if (!back || !Intact(back) || back->getInt("n") != kind + 1)
                rc = 3 + kind;
            delete back;
        }
        if (rc == 0 && !pm.deleteProcess(slot))
            rc = 8;
        _exit(rc);
    }
}

// Ends a child and collects it; nothing is signalled for a pid that is not
// a started child (kill and waitpid would reach every process or child).
bool EndChild(pid_t pid, bool hard, int& status) {
    status = 0;
    if (pid <= 0)
        return false;
    if (hard)
        kill(pid, SIGKILL);
    return waitpid(pid, &status, 0) == pid;
}

// Gives back every slot of that name, the way the node frees the slots of
// processes that died holding them.
void Reclaim(ProcessMemory& pm, const std::string& name) {
    uint16_t slot = 0;
    for (int i = 0; i < 4 && pm.getProcessID(name.c_str(), slot); i++)
        if (!pm.deleteProcess(slot))
            break;
}

bool RegionUsable(ProcessMemory& pm, uint16_t port) {
    int status = 0;
    bool ok = EndChild(Spawn("--check", port, 0), false, status) && WIFEXITED(status) &&
              WEXITSTATUS(status) == 0;
    // A check that failed half way leaves its slot behind.
    Reclaim(pm, "soak-check");
    return ok;
}

struct Tally {
    std::map<int64_t, int64_t> lastSeen;  // per poster run: last serial read
    uint64_t received = 0, duplicated = 0, gaps = 0, damaged = 0;
};

void ReadNode(ProcessMemory* pm, Tally* t, std::atomic<bool>* stop, std::atomic<bool>* paused) {
    while (!stop->load()) {
        if (paused->load()) {
            usleep(500);
            continue;
        }
        DataMessage* m = pm->waitForMsgQ(0, 5);
        if (!m)
            continue;
        if (!Intact(m)) {
            t->damaged++;
        } else {
            int64_t serial = m->getInt("n");
            int64_t& last = t->lastSeen[m->getInt("g")];
            if (serial <= last)
                t->duplicated++;
            else if (serial > last + 1)
                t->gaps += static_cast<uint64_t>(serial - last - 1);
            if (serial > last)
                last = serial;
            t->received++;
        }
        delete m;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && (std::strcmp(argv[1], "--poster") == 0 || std::strcmp(argv[1], "--check") == 0)) {
        unsigned p = static_cast<unsigned>(atoi(argv[2]));
        if (argv[1][2] == 'c')
            return CheckMain(static_cast<uint16_t>(p));
        g_board = reinterpret_cast<Board*>(utils::OpenSharedMemorySegment(BoardName(p).c_str(), sizeof(Board)));
        int index = atoi(argv[3]);
        if (!g_board || index < 0 || index >= MAXPROCS)
            return 3;
        return PosterMain(static_cast<uint16_t>(p), index);
    }
    double seconds = 20;
    long maxKills = 0;
    int procs = 6;
    unsigned port = 0;
    bool portGiven = false;
    unsigned reserveMB = 40;
#ifdef ZULTA_CRASH_POINTS
    bool useSteps = true;
#else
    bool useSteps = false;
#endif
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds") seconds = atof(argv[i + 1]);
        else if (a == "--kills") maxKills = atol(argv[i + 1]);
        else if (a == "--procs") procs = atoi(argv[i + 1]);
        else if (a == "--port") {
            port = static_cast<unsigned>(atoi(argv[i + 1]));
            portGiven = true;
        }
        else if (a == "--reserve") reserveMB = static_cast<unsigned>(atoi(argv[i + 1]));
        else if (a == "--steps") useSteps = atoi(argv[i + 1]) != 0;
        else {
            fprintf(stderr,
                    "usage: %s [--seconds S] [--kills K] [--procs N] [--port P] [--reserve MB] [--steps 0|1]\n",
                    argv[0]);
            return 2;
        }
    }
    // Without --port the soak takes a port of the test pool, so that it can
    // run beside other tests and other runs.
    if (!portGiven)
        port = TestPort(47164);
    if (procs < 1 || procs > MAXPROCS || port == 0 || port > 65535) {
        fprintf(stderr, "procs must be 1 to %d, port 1 to 65535\n", MAXPROCS);
        return 2;
    }
    utils::ClearStaleSharedSegments(static_cast<uint16_t>(port));
    char* mem = utils::CreateSharedMemorySegment(BoardName(port).c_str(), sizeof(Board), true);
    if (!mem)
        return 2;
    std::memset(mem, 0, sizeof(Board));
    g_board = reinterpret_cast<Board*>(mem);
    int rc = 0;
    {
        MasterMemory master;
        ProcessMemory pm(&master);
        if (!master.create(static_cast<uint16_t>(port)) || !pm.create(16)) {
            fprintf(stderr, "cannot create the node's regions on port %u\n", port);
            utils::ClearStaleSharedSegments(static_cast<uint16_t>(port));
            return 2;
        }
        if (reserveMB) {
            uint16_t tmp = 0;
            DataMessage* big = Numbered(0, 1, 1, reserveMB * 1000000 / 3);
            if (pm.createNewProcess("reserve", tmp)) {
                pm.addToReqQ(tmp, big);
                pm.deleteProcess(tmp);
            }
            delete big;
        }
        uint64_t alloc = 0, usage = 0;
        pm.getMemoryUsage(alloc, usage);
        uint32_t firstSerial = pm.serial;

        Tally tally;
        std::atomic<bool> stopReader{false}, paused{false};
        std::thread reader(ReadNode, &pm, &tally, &stopReader, &paused);
        for (int i = 0; i < procs; i++)
            StartPoster(static_cast<uint16_t>(port), i);

        std::map<int64_t, int64_t> confirmedOfKilled;
        std::mt19937 rng(12345);
        long kills = 0, unusable = 0, checks = 0, stepKills = 0, failedPosters = 0;
        uint64_t start = GetTimeNow();
        uint64_t lastPause = start;
        while (GetTimeAge(start) < static_cast<int64_t>(seconds * 1e6) && (maxKills == 0 || kills < maxKills)) {
            usleep(2000 + rng() % 8000);
            // Let the node's queue fill up and grow now and then.
            if (GetTimeAge(lastPause) > 200000) {
                paused.store(true);
                usleep(5000 + rng() % 15000);
                paused.store(false);
                lastPause = GetTimeNow();
            }
            int victim = static_cast<int>(rng() % static_cast<unsigned>(procs));
            pid_t pid = g_board->posters[victim].pid.load();
            int status = 0;
            if (!EndChild(pid, true, status)) {
                // Never started (fork failed): try again.
                StartPoster(static_cast<uint16_t>(port), victim);
                continue;
            }
            kills++;
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
                fprintf(stderr, "poster %d (pid %d) failed with exit code %d\n", victim, pid,
                        WEXITSTATUS(status));
                failedPosters++;
            }
            confirmedOfKilled[g_board->posters[victim].run.load()] = g_board->posters[victim].confirmed.load();
            // Both slots a poster may hold when it dies: its own and the one
            // it claims and gives back now and then.
            Reclaim(pm, PosterName(victim, pid));
            Reclaim(pm, ExtraName(pid));
            const char* step = nullptr;
            if (useSteps && rng() % 3 == 0) {
                step = STEPS[rng() % (sizeof(STEPS) / sizeof(STEPS[0]))];
                stepKills++;
            }
            StartPoster(static_cast<uint16_t>(port), victim, step, 1 + static_cast<int>(rng() % 3));
            if (kills % 25 == 0) {
                checks++;
                if (!RegionUsable(pm, static_cast<uint16_t>(port)))
                    unusable++;
            }
        }

        // The survivors stop on their own; then the node reads what is left.
        g_board->stop.store(true);
        std::map<int64_t, int64_t> confirmedOfSurvivors;
        for (int i = 0; i < procs; i++) {
            pid_t pid = g_board->posters[i].pid.load();
            int status = 0;
            if (!EndChild(pid, false, status)) {
                failedPosters++;
                continue;
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "poster %d (pid %d) ended with status %d\n", i, pid, status);
                if (!WIFSIGNALED(status))
                    failedPosters++;
            }
            confirmedOfSurvivors[g_board->posters[i].run.load()] = g_board->posters[i].confirmed.load();
        }
        while (pm.getMsgQCount(0) > 0)
            usleep(1000);
        stopReader.store(true);
        reader.join();
        checks++;
        if (!RegionUsable(pm, static_cast<uint16_t>(port)))
            unusable++;

        auto lostOf = [&](const std::map<int64_t, int64_t>& confirmed) {
            uint64_t lost = 0;
            for (const auto& c : confirmed) {
                auto it = tally.lastSeen.find(c.first);
                int64_t seen = it == tally.lastSeen.end() ? 0 : it->second;
                if (c.second > seen)
                    lost += static_cast<uint64_t>(c.second - seen);
            }
            return lost;
        };
        uint64_t lostSurvivors = lostOf(confirmedOfSurvivors), lostKilled = lostOf(confirmedOfKilled);
        pm.getMemoryUsage(alloc, usage);
        printf("queue soak: %.1f s, %d posting processes, port %u\n", GetTimeAge(start) / 1e6, procs, port);
        printf("  kills survived:                      %ld\n", kills);
        printf("  messages received by the node:       %llu\n", static_cast<unsigned long long>(tally.received));
        printf("  of them sent to die at a named step: %ld\n", stepKills);
        printf("  posters that failed a check:         %ld\n", failedPosters);
        printf("  lost, processes that ran to the end: %llu\n", static_cast<unsigned long long>(lostSurvivors));
        printf("  lost, killed processes (confirmed):  %llu\n", static_cast<unsigned long long>(lostKilled));
        printf("  gaps in a sender's sequence:         %llu\n", static_cast<unsigned long long>(tally.gaps));
        printf("  duplicated:                          %llu\n", static_cast<unsigned long long>(tally.duplicated));
        printf("  damaged:                             %llu\n", static_cast<unsigned long long>(tally.damaged));
        printf("  regions left unusable:               %ld (of %ld checks)\n", unusable, checks);
        printf("  region growths during the run:       %u (region now %llu bytes, %llu in use)\n",
               pm.serial - firstSerial, static_cast<unsigned long long>(alloc),
               static_cast<unsigned long long>(usage));
        if (lostSurvivors || lostKilled || tally.gaps || tally.duplicated || tally.damaged || unusable ||
            failedPosters || kills == 0)
            rc = 1;
    }
    utils::ClearStaleSharedSegments(static_cast<uint16_t>(port));
    utils::DestroySharedMemorySegment(mem, sizeof(Board));
    return rc;
}
