// Process queues when a process is killed in the middle of a change: a
// writer ends itself (SIGKILL) at each named step of setting up, growing and
// deleting queues, appending and reading, while another process's messages
// sit in the queues behind the ones that move; then the survivors check that
// nothing of theirs was lost, duplicated or damaged, every queue still
// works and new processes can register.  Plus random kills under traffic.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>
#include "shm_port_guard.h"

using namespace tevaku;

namespace {

const uint16_t PORT_STEPS = TestPort(47161);
const uint16_t PORT_RANDOM = TestPort(47162);

DataMessage* Msg(uint32_t size, int64_t serial, const char* tag) {
    DataMessage* m = new DataMessage(CTRL_TEST, 1);
    m->setInt("s", serial);
    m->setString("t", tag);
    uint32_t base = m->getSize() + 18;
    if (size > base) {
        std::vector<char> fill(size - base, static_cast<char>('a' + serial % 26));
        m->setData("d", fill.data(), static_cast<uint32_t>(fill.size()));
    }
    return m;
}

bool Put(ProcessMemory& pm, uint16_t slot, uint8_t kind, uint32_t size, int64_t serial,
         const char* tag) {
    DataMessage* m = Msg(size, serial, tag);
    bool ok = false;
    switch (kind) {
        case QUEUE_COMMAND: ok = pm.addToCmdQ(slot, m); break;
        case QUEUE_MESSAGE: ok = pm.addToMsgQ(slot, m); break;
        case QUEUE_SIGNAL: ok = pm.addToSigQ(slot, m); break;
        default: ok = pm.addToReqQ(slot, m); break;
    }
    delete m;
    return ok;
}

DataMessage* Get(ProcessMemory& pm, uint16_t slot, uint8_t kind, uint32_t timeout = 0) {
    switch (kind) {
        case QUEUE_COMMAND: return pm.waitForCmdQ(slot, timeout);
        case QUEUE_MESSAGE: return pm.waitForMsgQ(slot, timeout);
        case QUEUE_SIGNAL: return pm.waitForSigQ(slot, timeout);
        default: return pm.waitForReqQ(slot, timeout);
    }
}

std::string Tag(DataMessage* m) {
    const char* t = m->getString("t");
    return t ? t : "";
}

// Body of a message is intact: its fill matches its serial.
bool Intact(DataMessage* m) {
    int64_t s = m->getInt("s");
    uint32_t n = 0;
    const char* d = m->getData("d", n);
    for (uint32_t i = 0; d && i < n; i++)
        if (d[i] != static_cast<char>('a' + s % 26))
            return false;
    return true;
}

// Reads a queue empty; returns the serials of messages tagged `tag` and
// counts others and damaged ones.
std::vector<int64_t> Drain(ProcessMemory& pm, uint16_t slot, uint8_t kind, const char* tag,
                           int& others, int& damaged) {
    std::vector<int64_t> got;
    while (DataMessage* m = Get(pm, slot, kind)) {
        if (!Intact(m))
            damaged++;
        else if (Tag(m) == tag)
            got.push_back(m->getInt("s"));
        else
            others++;
        delete m;
    }
    return got;
}

std::vector<int64_t> Range(int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t i = from; i <= to; i++)
        v.push_back(i);
    return v;
}

// ---- the writer, run as a fresh program so that its crash point is read
// ---- from its own environment
int WriterMain(const char* action) {
    uint16_t port = static_cast<uint16_t>(std::atoi(getenv("ZQ_PORT")));
    MasterMemory master;
    if (!master.open(port))
        return 10;
    ProcessMemory pm(&master);
    if (!pm.open())
        return 11;
    uint16_t a = 0, b = 0;
    pm.getProcessID("A", a);
    pm.getProcessID("B", b);
    std::string act = action;
    if (act == "grow") {
        // One byte more than the node's message queue holds: it doubles, and
        // it lies before every other queue.
        MessageQueueHeader* q = pm.fuzzPeekQHeader(0, QUEUE_MESSAGE);
        uint32_t size = q ? static_cast<uint32_t>(q->size - PROCESSQUEUEHEADSIZE + 1) : 3000;
        return Put(pm, 0, QUEUE_MESSAGE, size, 1, "w") ? 0 : 12;
    }
    if (act == "append")
        return Put(pm, b, QUEUE_MESSAGE, 400, 1, "w") ? 0 : 13;
    if (act == "read") {
        DataMessage* m = pm.waitForMsgQ(0, 0);
        delete m;
        return m ? 0 : 14;
    }
    if (act == "register") {
        uint16_t id = 0;
        return pm.createNewProcess("late", id) ? 0 : 15;
    }
    if (act == "unregister")
        return pm.deleteProcess(a) ? 0 : 16;
    if (act == "traffic") {
        // Random changes until killed.
        std::mt19937 rng(static_cast<uint32_t>(getpid()));
        for (int64_t n = 1;; n++) {
            switch (rng() % 6) {
                case 0: Put(pm, 0, QUEUE_MESSAGE, 200 + rng() % 5000, n, "w"); break;
                case 1: Put(pm, 0, QUEUE_COMMAND, 200 + rng() % 3000, n, "w"); break;
                case 2: {
                    uint16_t id = 0;
                    if (pm.createNewProcess("late", id))
                        Put(pm, id, QUEUE_MESSAGE, 200 + rng() % 6000, n, "w");
                    break;
                }
                case 3: {
                    uint16_t id = 0;
                    if (pm.getProcessID("late", id))
                        pm.deleteProcess(id);
                    break;
                }
                case 4: delete pm.waitForMsgQ(0, 0); break;
                default: Put(pm, b, QUEUE_SIGNAL, 200 + rng() % 300, n, "w"); break;
            }
        }
    }
    return 17;
}

const int g_role = [] {
    if (const char* action = getenv("ZQ_ROLE")) {
        int rc = 99;
        try {
            rc = WriterMain(action);
        } catch (...) {
        }
        _exit(rc);
    }
    return 0;
}();

pid_t StartWriter(uint16_t port, const char* action, const char* step, int count) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ZQ_ROLE", action, 1);
        setenv("ZQ_PORT", std::to_string(port).c_str(), 1);
        if (step) {
            setenv("ZULTA_CRASH_AT", step, 1);
            setenv("ZULTA_CRASH_COUNT", std::to_string(count).c_str(), 1);
        }
        execl("/proc/self/exe", "test_queue_crash", static_cast<char*>(nullptr));
        _exit(98);
    }
    return pid;
}

struct Node {
    explicit Node(uint16_t port) : guard(port) {
        ok = master.create(port) && pm.create(16) && pm.createNewProcess("A", a) &&
             pm.createNewProcess("B", b);
    }
    ShmPortGuard guard;
    MasterMemory master;
    ProcessMemory pm{&master};
    uint16_t a = 0, b = 0;
    bool ok = false;
};

// What the bystander B and the node hold before the writer starts.
const int BMSG = 60, BCMD = 12, BSIG = 6, NODEMSG = 20;

void Fill(Node& n) {
    for (int i = 1; i <= BMSG; i++) {
        ASSERT_TRUE(Put(n.pm, n.b, QUEUE_MESSAGE, 200 + (i * 97) % 700, i, "b"));
    }
    for (int i = 1; i <= BCMD; i++) {
        ASSERT_TRUE(Put(n.pm, n.b, QUEUE_COMMAND, 300 + i * 40, i, "b"));
    }
    for (int i = 1; i <= BSIG; i++) {
        ASSERT_TRUE(Put(n.pm, n.b, QUEUE_SIGNAL, 250, i, "b"));
    }
    // The node's message queue is left wrapped: one old message near the
    // ring's end, the newer ones running on from offset 0.
    for (int i = 1; i <= 10; i++) {
        ASSERT_TRUE(Put(n.pm, 0, QUEUE_MESSAGE, 1000, i, "x"));
    }
    for (int i = 1; i <= 9; i++)
        delete n.pm.waitForMsgQ(0, 0);
    for (int i = 1; i <= NODEMSG; i++) {
        ASSERT_TRUE(Put(n.pm, 0, QUEUE_MESSAGE, 220 + i * 30, i, "n"));
    }
    MessageQueueHeader* q = n.pm.fuzzPeekQHeader(0, QUEUE_MESSAGE);
    ASSERT_TRUE(q && q->startPos > q->endPos);
}

// The blocks are packed in id order from the head up to usage, the index
// names each, and no change is left journalled.
void CheckTable(ProcessMemory& pm) {
    const char* base = reinterpret_cast<const char*>(pm.header);
    uint32_t journal;
    std::memcpy(&journal, base + 12, 4);
    EXPECT_EQ(journal, 0u);
    uint64_t pos = PROCESSMEMORYHEADSIZE;
    for (uint32_t id = 0; id < MAXQUEUES; id++) {
        uint64_t off = pm.header->qIndex[id];
        if (!off)
            continue;
        ASSERT_EQ(off, pos) << "queue " << id;
        const MessageQueueHeader* q = reinterpret_cast<const MessageQueueHeader*>(base + off);
        ASSERT_EQ(q->id, id);
        pos += q->size;
    }
    EXPECT_EQ(pos, pm.header->usage);
}

// Every queue of every slot takes a message and gives it back, and new
// processes (another process's) can register and use their queues.
void CheckUsable(Node& n, int registrations = 1) {
    for (uint16_t s = 0; s < MAXPROCESSES; s++) {
        uint64_t seen = 0;
        if (!n.pm.getProcessStatus(s, seen))
            continue;
        for (uint8_t k = QUEUE_COMMAND; k <= QUEUE_REQUEST; k++) {
            int others = 0, damaged = 0;
            Drain(n.pm, s, k, "-", others, damaged);
            ASSERT_TRUE(Put(n.pm, s, k, 5000, 7, "probe")) << "slot " << s << " kind " << int(k);
            DataMessage* m = Get(n.pm, s, k);
            ASSERT_NE(m, nullptr) << "slot " << s << " kind " << int(k);
            EXPECT_EQ(Tag(m), "probe");
            delete m;
        }
    }
    uint16_t port = n.master.getID();
    int rc = RunInChild([port, registrations] {
        MasterMemory master;
        if (!master.open(port))
            return 1;
        ProcessMemory pm(&master);
        if (!pm.open())
            return 2;
        std::vector<uint16_t> ids;
        for (int i = 0; i < registrations; i++) {
            uint16_t id = 0;
            if (!pm.createNewProcess(("fresh" + std::to_string(i)).c_str(), id))
                return 10 + i;
            if (!Put(pm, id, QUEUE_REQUEST, 900, i, "f"))
                return 30 + i;
            DataMessage* m = pm.waitForReqQ(id, 0);
            bool ok = m && Tag(m) == "f";
            delete m;
            if (!ok)
                return 50 + i;
            ids.push_back(id);
        }
        for (uint16_t id : ids)
            if (!pm.deleteProcess(id))
                return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

struct StepCase {
    const char* step;
    int count;
    const char* action;
};

TEST(QueueCrashTest, WriterKilledAtEveryStep) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "built without crash points";
#endif
    const StepCase cases[] = {
        {"queue-grow-begin", 1, "grow"},      {"queue-grow-move", 1, "grow"},
        {"queue-grow-move", 3, "grow"},       {"queue-grow-moved", 1, "grow"},
        {"queue-grow-head", 1, "grow"},       {"queue-grow-index", 1, "grow"},
        {"queue-grow-index", 6, "grow"},      {"queue-grow-end", 1, "grow"},
        {"queue-setup-begin", 1, "register"}, {"queue-setup-move", 2, "register"},
        {"queue-setup-move", 9, "register"},  {"queue-setup-moved", 1, "register"},
        {"queue-setup-index", 3, "register"}, {"queue-setup-end", 1, "register"},
        {"queue-setup-move", 30, "register"}, {"queue-register-queues", 1, "register"},
        {"queue-delete-begin", 1, "unregister"}, {"queue-delete-move", 1, "unregister"},
        {"queue-delete-move", 7, "unregister"},  {"queue-delete-moved", 1, "unregister"},
        {"queue-delete-index", 2, "unregister"}, {"queue-delete-end", 1, "unregister"},
        {"queue-delete-end", 3, "unregister"},   {"queue-unregister-slot", 1, "unregister"},
        {"queue-append-copied", 1, "append"},    {"queue-append-counted", 1, "append"},
        {"queue-read-moved", 1, "read"},         {"queue-read-counted", 1, "read"},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " #" + std::to_string(c.count));
        Node n(PORT_STEPS);
        ASSERT_TRUE(n.ok);
        if (std::string(c.action) == "register") {
            ASSERT_TRUE(n.pm.deleteProcess(n.a));  // the new slot's queues go before B's
        }
        Fill(n);
        int status = 0;
        pid_t pid = StartWriter(PORT_STEPS, c.action, c.step, c.count);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writer did not reach its step (exit " << WEXITSTATUS(status) << ")";

        // B's messages: all there, once, in order, undamaged; only the
        // writer's own message may have been added.
        int others = 0, damaged = 0;
        EXPECT_EQ(Drain(n.pm, n.b, QUEUE_MESSAGE, "b", others, damaged), Range(1, BMSG));
        EXPECT_LE(others, 1);
        EXPECT_EQ(Drain(n.pm, n.b, QUEUE_COMMAND, "b", others, damaged), Range(1, BCMD));
        EXPECT_EQ(Drain(n.pm, n.b, QUEUE_SIGNAL, "b", others, damaged), Range(1, BSIG));
        EXPECT_EQ(damaged, 0);
        // The node's messages: a killed reader may have taken the first.
        std::vector<int64_t> node = Drain(n.pm, 0, QUEUE_MESSAGE, "n", others, damaged);
        std::vector<int64_t> all = Range(1, NODEMSG), rest = Range(2, NODEMSG);
        if (std::string(c.action) == "read")
            EXPECT_TRUE(node == all || node == rest);
        else
            EXPECT_EQ(node, all);
        EXPECT_EQ(damaged, 0);
        CheckTable(n.pm);
        CheckUsable(n);
        CheckTable(n.pm);
    }
}

TEST(QueueCrashTest, RandomKillsUnderTraffic) {
    Node n(PORT_RANDOM);
    ASSERT_TRUE(n.ok);
    // Room for all the traffic below without growing the region itself.
    ASSERT_TRUE(Put(n.pm, n.a, QUEUE_REQUEST, 12000000, 1, "room"));
    ASSERT_TRUE(n.pm.deleteProcess(n.a));
    const int ROUNDS = 40;
    std::mt19937 rng(20261214);
    int64_t nextB = 1, expectB = 1;
    for (int round = 0; round < ROUNDS; round++) {
        // The bystander keeps a backlog that every move has to carry along.
        for (int i = 0; i < 20; i++, nextB++) {
            ASSERT_TRUE(Put(n.pm, n.b, QUEUE_MESSAGE, 200 + (nextB * 131) % 1500, nextB, "b"));
        }
        pid_t w[3];
        for (pid_t& p : w)
            p = StartWriter(PORT_RANDOM, "traffic", nullptr, 0);
        usleep(2000 + rng() % 20000);
        for (pid_t p : w) {
            if (p <= 0)
                continue;
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        // Take half of the backlog; the rest stays for the next round.
        for (int i = 0; i < 10; i++, expectB++) {
            DataMessage* m = n.pm.waitForMsgQ(n.b, 0);
            ASSERT_NE(m, nullptr) << "round " << round;
            EXPECT_EQ(m->getInt("s"), expectB) << "round " << round;
            EXPECT_TRUE(Intact(m));
            delete m;
        }
        CheckTable(n.pm);
    }
    int others = 0, damaged = 0;
    EXPECT_EQ(Drain(n.pm, n.b, QUEUE_MESSAGE, "b", others, damaged), Range(expectB, nextB - 1));
    EXPECT_EQ(damaged, 0);
    CheckUsable(n);
}

}  // namespace

namespace {

const uint16_t PORT_HOSTILE = TestPort(47163);

// A peer that writes random values into queue heads, the region head and
// the rings of the current segment, as fast as it can, until killed.
int HostilePeer(uint16_t port) {
    MasterMemory master;
    if (!master.open(port))
        return 1;
    std::mt19937_64 rng(static_cast<uint64_t>(getpid()));
    char* map = nullptr;
    uint64_t size = 0;
    uint32_t serial = 0;
    for (uint64_t n = 0;; n++) {
        if (n % 256 == 0 && master.getProcessShmemSerial() != serial) {
            if (map)
                utils::DetachSharedMemorySegment(map, size);
            serial = master.getProcessShmemSerial();
            size = master.getProcessShmemSize();
            std::string name = utils::StringFormat("MyrantexProcessMemory_%u_%u",
                                                   static_cast<unsigned>(port), serial);
            map = utils::OpenSharedMemorySegment(name.c_str(), size);
            if (!map) {
                serial = 0;
                continue;
            }
        }
        if (!map)
            continue;
        ProcessMemoryStruct* h = reinterpret_cast<ProcessMemoryStruct*>(map);
        uint64_t value = rng();
        switch (rng() % 5) {
            case 0: value %= 8; break;          // small
            case 1: value %= 100000000; break;  // plausible size or offset
            case 2: value = (value % 300) * 8; break;
            default: break;                     // anything
        }
        uint64_t at;
        switch (rng() % 8) {
            case 0: at = 12 + 4 * (rng() % 6); break;  // head fields and padding
            case 1: at = offsetof(ProcessMemoryStruct, usage); break;
            case 2: at = offsetof(ProcessMemoryStruct, qIndex) + 8 * (rng() % 16); break;
            case 3:  // queue ids and creation time of a slot
                at = offsetof(ProcessMemoryStruct, processes) + sizeof(ProcessInfoStruct) * (rng() % 4) +
                     (rng() % 2 ? offsetof(ProcessInfoStruct, cmdQID) + 2 * (rng() % 4)
                                : offsetof(ProcessInfoStruct, createdTime));
                break;
            default: {  // a field of a queue head, or the first bytes of its ring
                uint64_t off = 0;
                std::memcpy(&off, map + offsetof(ProcessMemoryStruct, qIndex) + 8 * (rng() % 16), 8);
                if (off < PROCESSMEMORYHEADSIZE || off > size - 1024)
                    continue;
                at = off + (rng() % 2 ? 8 * (rng() % 5) : PROCESSQUEUEHEADSIZE + rng() % 512);
                break;
            }
        }
        if (at + 8 > size)
            continue;
        int width = 1 << (rng() % 4);
        std::memcpy(map + at, &value, width);
        (void)h;
        if (n % 64 == 0)
            usleep(50);
    }
}

TEST(QueueCrashTest, HostilePeerWritingGarbage) {
    Node n(PORT_HOSTILE);
    ASSERT_TRUE(n.ok);
    ASSERT_TRUE(Put(n.pm, n.a, QUEUE_REQUEST, 6000000, 1, "room"));
    ASSERT_TRUE(n.pm.deleteProcess(n.a));
    pid_t peer = StartChild([] { return HostilePeer(PORT_HOSTILE); });
    ASSERT_GT(peer, 0);
    std::mt19937 rng(7);
    // The operations below meet garbage at every turn: they must refuse it
    // (false, null, a repaired or reset queue) and never fault.
    auto cpuUS = [] {
        timespec ts;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    };
    uint64_t cpuStart = cpuUS();
    int ops = 0;
    for (; ops < 40000 && cpuUS() - cpuStart < 6000000; ops++) {
        uint16_t s = static_cast<uint16_t>(rng() % 4);
        uint8_t k = static_cast<uint8_t>(1 + rng() % 4);
        switch (rng() % 6) {
            case 0:
            case 1: Put(n.pm, s, k, 200 + rng() % 3000, ops, "h"); break;
            case 2:
            case 3: delete Get(n.pm, s, k); break;
            case 4: {
                uint64_t bytes = 0;
                uint32_t count = 0;
                n.pm.getQueueSizes(s, bytes, count);
                n.pm.getMsgQCount(s);
                break;
            }
            default: {
                uint16_t id = 0;
                if (rng() % 2)
                    n.pm.createNewProcess("late", id);
                else if (n.pm.getProcessID("late", id))
                    n.pm.deleteProcess(id);
                break;
            }
        }
    }
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    EXPECT_GT(ops, 1000);
}

}  // namespace

namespace {

// A message whose bytes were damaged in the ring is passed over; the ones
// before and after it are still delivered in order.
TEST(QueueCrashTest, DamagedMessagePassedOver) {
    Node n(PORT_HOSTILE);
    ASSERT_TRUE(n.ok);
    for (int i = 1; i <= 3; i++) {
        ASSERT_TRUE(Put(n.pm, n.b, QUEUE_MESSAGE, 400, i, "b"));
    }
    MessageQueueHeader* q = n.pm.fuzzPeekQHeader(n.b, QUEUE_MESSAGE);
    ASSERT_NE(q, nullptr);
    char* second = reinterpret_cast<char*>(q) + PROCESSQUEUEHEADSIZE + 400;
    std::memset(second + 200, 0xEE, 100);  // the entry area, not the size
    int others = 0, damaged = 0;
    EXPECT_EQ(Drain(n.pm, n.b, QUEUE_MESSAGE, "b", others, damaged), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(n.pm.getMsgQCount(n.b), 0u);
    ASSERT_TRUE(Put(n.pm, n.b, QUEUE_MESSAGE, 400, 4, "b"));
    EXPECT_EQ(Drain(n.pm, n.b, QUEUE_MESSAGE, "b", others, damaged), (std::vector<int64_t>{4}));
}

}  // namespace

namespace {

const uint16_t PORT_FORGED = TestPort(47220);

// Journal words of the region head (see the queue code): A names the change,
// B holds its step and value.
const uint64_t JOURNAL_A = 12, JOURNAL_B = 28;
uint32_t JournalWord(uint32_t kind, uint32_t id, uint32_t step) {
    return kind | id << 8 | step << 16 | 0xA7u << 24;
}

struct Forgery {
    uint64_t at;
    uint64_t value;
    int width;
};

// Writes the values into the current process region from a process of its
// own, without the region lock, as a faulty peer would.
int ForgeFromPeer(uint16_t port, const std::vector<Forgery>& writes) {
    return RunInChild([&] {
        MasterMemory master;
        if (!master.open(port))
            return 1;
        uint64_t size = master.getProcessShmemSize();
        std::string name = utils::StringFormat("MyrantexProcessMemory_%u_%u",
                                               static_cast<unsigned>(port),
                                               master.getProcessShmemSerial());
        char* map = utils::OpenSharedMemorySegment(name.c_str(), size);
        if (!map)
            return 2;
        for (const Forgery& w : writes)
            std::memcpy(map + w.at, &w.value, static_cast<size_t>(w.width));
        utils::DetachSharedMemorySegment(map, size);
        return 0;
    });
}

// One bad write into the queue table: the bystander keeps its messages, its
// queues take new ones and new processes can still register.
TEST(QueueCrashTest, ForgedJournalOrBlockSizeStaysLocal) {
    const int BYSTANDER = 100;
    // What is forged: a journal record (kind, queue, step, word B), the size
    // in the head of a queue (doubled), or a queue's index entry (set to b).
    enum Target { JOURNAL, HEAD_SIZE, INDEX };
    struct Case {
        const char* what;
        Target target;
        uint32_t kind, id, step;
        uint64_t b;
    };
    const uint32_t SETUP = 1, GROW = 2, MOVE = 1, HEAD = 2;
    const Case cases[] = {
        {"set-up record naming an existing queue", JOURNAL, SETUP, 1, MOVE, MOVE << 28},
        {"set-up record naming an existing queue, move half done", JOURNAL, SETUP, 5, MOVE,
         MOVE << 28 | 2352},
        {"growth record at its head step with a bogus size", JOURNAL, GROW, 4, HEAD,
         HEAD << 28 | 100000},
        {"growth record at its head step with a plausible size", JOURNAL, GROW, 1, HEAD,
         HEAD << 28 | 3 * 2352},
        {"growth record at its move step, bytes done past the move", JOURNAL, GROW, 4, MOVE,
         MOVE << 28 | 0x0FFFFFF8},
        {"doubled block size of the first queue", HEAD_SIZE, 0, 0, 0, 0},
        {"doubled block size of the queue before the bystander's", HEAD_SIZE, 0, 7, 0, 0},
        {"index entry of the bystander's queue cleared", INDEX, 0, 9, 0, 0},
        {"index entry of the bystander's queue on the next block", INDEX, 0, 9, 0,
         PROCESSMEMORYHEADSIZE + 10 * 2352},
    };
    auto forge = [](ProcessMemory& pm, const Case& c) {
        uint64_t index = offsetof(ProcessMemoryStruct, qIndex) + 8 * c.id;
        uint64_t off = pm.header->qIndex[c.id];
        auto* q = reinterpret_cast<MessageQueueHeader*>(reinterpret_cast<char*>(pm.header) + off);
        switch (c.target) {
            case JOURNAL:
                return std::vector<Forgery>{{JOURNAL_B, c.b, 4},
                                            {JOURNAL_A, JournalWord(c.kind, c.id, c.step), 4}};
            case HEAD_SIZE: return std::vector<Forgery>{{off, 2 * q->size, 8}};
            default: return std::vector<Forgery>{{index, c.b, 8}};
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Node n(PORT_FORGED);
        ASSERT_TRUE(n.ok);
        for (int i = 1; i <= BYSTANDER; i++) {
            ASSERT_TRUE(Put(n.pm, n.b, QUEUE_MESSAGE, 200 + (i * 89) % 900, i, "b"));
        }
        ASSERT_EQ(ForgeFromPeer(PORT_FORGED, forge(n.pm, c)), 0);

        int others = 0, damaged = 0;
        EXPECT_EQ(Drain(n.pm, n.b, QUEUE_MESSAGE, "b", others, damaged), Range(1, BYSTANDER));
        EXPECT_EQ(others + damaged, 0);
        CheckUsable(n, 5);
        CheckTable(n.pm);
    }
}

}  // namespace
