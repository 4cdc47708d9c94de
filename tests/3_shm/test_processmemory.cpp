// Process table and queues: ring arithmetic, block moves, slot handling and
// traffic between real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/ProcessMemory.h>
#include "shm_port_guard.h"
#include "wait_helpers.h"

using namespace tevaku;

namespace {

const uint16_t PORT_RING = TestPort(47013);
const uint16_t PORT_SLOTS = TestPort(47014);
const uint16_t PORT_CROSS = TestPort(47015);
const uint16_t PORT_KILL = TestPort(47016);
const uint16_t PORT_POLL = TestPort(47093);
const uint16_t PORT_LOGGED = TestPort(47087);
const uint16_t PORT_DEADHOLDER = TestPort(47088);

// A message of exactly `size` bytes carrying `serial` in "s".
DataMessage* Msg(uint32_t size, int64_t serial) {
    DataMessage* m = new DataMessage(CTRL_TEST, 1);
    m->setInt("s", serial);
    uint32_t base = m->getSize() + 18;  // an empty data entry "d"
    if (size >= base) {
        std::vector<char> fill(size - base, 'x');
        m->setData("d", fill.data(), static_cast<uint32_t>(fill.size()));
    }
    return m;
}

// Rewrites the start time recorded with a slot's process id (40 bits,
// little-endian).
void SetRecordedStart(ProcessInfoStruct& p, uint64_t start) {
    for (size_t i = 0; i < sizeof(p.osStart); i++)
        p.osStart[i] = static_cast<uint8_t>(start >> (8 * i));
}

struct Node {
    explicit Node(uint16_t port) : guard(port) {
        ok = master.create(port) && pm.create(16);
    }
    ShmPortGuard guard;
    MasterMemory master;
    ProcessMemory pm{&master};
    bool ok = false;
};

// Space side of a forked child: its own master record and region objects.
struct Space {
    explicit Space(uint16_t port) { ok = master.open(port) && pm.open(); }
    MasterMemory master;
    ProcessMemory pm{&master};
    bool ok = false;
};

bool Append(ProcessMemory& pm, uint32_t size, int64_t serial) {
    DataMessage* m = Msg(size, serial);
    EXPECT_EQ(m->getSize(), size);
    bool ok = pm.addToMsgQ(0, m);
    delete m;
    return ok;
}

int64_t Take(ProcessMemory& pm, uint32_t timeout = 0) {
    DataMessage* m = pm.waitForMsgQ(0, timeout);
    if (!m)
        return -1;
    int64_t s = m->getInt("s");
    delete m;
    return s;
}

}  // namespace

TEST(ProcessMemoryTest, NewRegionLayout) {
    Node node(PORT_RING);
    ASSERT_TRUE(node.ok);
    uint64_t alloc = 0, usage = 0;
    ASSERT_TRUE(node.pm.getMemoryUsage(alloc, usage));
    EXPECT_EQ(alloc, 5378856u);
    EXPECT_EQ(usage, 5365800u + 4 * 2352u);
    char name[16];
    ASSERT_TRUE(node.pm.getProcessName(0, name, sizeof(name)));
    EXPECT_STREQ(name, "Node");
    uint64_t lastseen = 0;
    EXPECT_EQ(node.pm.getProcessStatus(0, lastseen), PROCESS_RUNNING);
    const ProcessInfoStruct& s0 = node.pm.header->processes[0];
    EXPECT_EQ(s0.cmdQID, 0);
    EXPECT_EQ(s0.msgQID, 1);
    EXPECT_EQ(s0.sigQID, 2);
    EXPECT_EQ(s0.reqQID, 3);
}

// Each case: appends (positive sizes) and reads (0) on a fresh 2,048-byte
// ring, then the expected ring state; the remaining messages must come out
// in the order they went in.
struct RingCase {
    const char* name;
    std::vector<uint32_t> ops;
    uint64_t blockSize, startPos, endPos, padding;
    uint32_t count;
};

TEST(ProcessMemoryTest, RingStates) {
    const RingCase cases[] = {
        {"exact fit", {2048}, 2352, 0, 2048, 0, 1},
        {"one byte over doubles", {2049}, 4704, 0, 2049, 0, 1},
        {"wraps when the tail is short and S > L", {301, 1457, 0, 300}, 2352, 301, 300, 290, 2},
        {"doubles when S == L", {300, 1458, 0, 300}, 4704, 300, 2058, 0, 2},
        {"empty at the ring's end restarts at 0", {1000, 1048, 0, 0, 500}, 2352, 0, 500, 0, 1},
        {"growth while wrapped keeps order", {1000, 900, 0, 800, 600}, 4704, 3352, 1400, 148, 3},
        {"reader passes the padding", {301, 1457, 0, 300, 0}, 2352, 0, 300, 0, 1},
    };
    for (const RingCase& c : cases) {
        SCOPED_TRACE(c.name);
        Node node(PORT_RING);
        ASSERT_TRUE(node.ok);
        int64_t next = 1, expect = 1;
        for (uint32_t op : c.ops) {
            if (op)
                ASSERT_TRUE(Append(node.pm, op, next++));
            else
                ASSERT_EQ(Take(node.pm), expect++);
        }
        MessageQueueHeader* q = node.pm.fuzzPeekQHeader(0, QUEUE_MESSAGE);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->size, c.blockSize);
        EXPECT_EQ(q->startPos, c.startPos);
        EXPECT_EQ(q->endPos, c.endPos);
        EXPECT_EQ(q->padding, c.padding);
        EXPECT_EQ(q->count, c.count);
        while (expect < next)
            ASSERT_EQ(Take(node.pm), expect++);
        EXPECT_EQ(node.pm.getMsgQCount(0), 0u);
        q = node.pm.fuzzPeekQHeader(0, QUEUE_MESSAGE);
        EXPECT_EQ(q->startPos, q->endPos);
    }
}

TEST(ProcessMemoryTest, SetupAndDeletionMoveLaterBlocks) {
    Node node(PORT_SLOTS);
    ASSERT_TRUE(node.ok);
    uint16_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(node.pm.createNewProcess("A", a));
    ASSERT_TRUE(node.pm.createNewProcess("B", b));
    const ProcessInfoStruct& pb = node.pm.header->processes[b];
    EXPECT_EQ(pb.cmdQID, 8);
    // Messages of B survive A's removal (B's blocks move down) and the next
    // claim (which takes A's ids and moves B's blocks up again).
    for (int i = 0; i < 3; i++) {
        DataMessage* m = Msg(700, i);
        ASSERT_TRUE(node.pm.addToSigQ(b, m));
        delete m;
    }
    uint64_t alloc = 0, before = 0, after = 0;
    node.pm.getMemoryUsage(alloc, before);
    ASSERT_TRUE(node.pm.deleteProcess(a));
    node.pm.getMemoryUsage(alloc, after);
    EXPECT_EQ(before - after, 4 * 2352u);
    ASSERT_TRUE(node.pm.createNewProcess("C", c));
    EXPECT_EQ(c, a);
    EXPECT_EQ(node.pm.header->processes[c].cmdQID, 4);
    for (int i = 0; i < 3; i++) {
        DataMessage* m = node.pm.waitForSigQ(b, 0);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->getInt("s"), i);
        delete m;
    }
}

TEST(ProcessMemoryTest, SlotRulesAndRefusals) {
    Node node(PORT_SLOTS);
    ASSERT_TRUE(node.ok);
    ProcessMemory& pm = node.pm;
    DataMessage* m = Msg(300, 1);
    ASSERT_TRUE(pm.addToCmdQ(0, m));
    // A free slot's queue ids read 0 (the node's command queue): deleting
    // it must not touch that queue.  Ids above 63 are refused everywhere.
    EXPECT_FALSE(pm.deleteProcess(5));
    EXPECT_FALSE(pm.deleteProcess(64));
    EXPECT_FALSE(pm.addToCmdQ(64, m));
    EXPECT_EQ(pm.waitForCmdQ(64, 0), nullptr);
    EXPECT_EQ(pm.getCmdQCount(64), 0u);
    EXPECT_FALSE(pm.addToCmdQ(5, m));
    EXPECT_EQ(pm.getCmdQCount(0), 1u);
    // Not a message: refused, nothing queued.
    EXPECT_FALSE(pm.addToCmdQ(0, nullptr));
    DataMessage* damaged = Msg(300, 2);
    uint16_t badVersion = 0x7777;
    std::memcpy(const_cast<char*>(damaged->getRawData()) + 8, &badVersion, 2);
    EXPECT_FALSE(pm.addToCmdQ(0, damaged));
    delete damaged;
    EXPECT_EQ(pm.getCmdQCount(0), 1u);
    delete m;

    std::string longName(300, 'n');
    uint16_t id = 0, found = 0;
    ASSERT_TRUE(pm.createNewProcess(longName.c_str(), id));
    EXPECT_FALSE(pm.getProcessID(longName.c_str(), found));
    std::string stored(255, 'N');
    ASSERT_TRUE(pm.getProcessID(stored.c_str(), found));
    EXPECT_EQ(found, id);
    std::string cmd(1023, 'c');
    EXPECT_TRUE(pm.setProcessCommandLine(id, cmd.c_str()));
    EXPECT_TRUE(pm.setProcessCommandLine(id, (cmd + "c").c_str()));
    char buf[2048];
    ASSERT_TRUE(pm.getProcessCommandLine(id, buf, sizeof(buf)));
    EXPECT_EQ(std::string(buf), cmd);

    // The 63rd claim succeeds (the region grows on the way), the 64th fails.
    uint16_t last = 0;
    for (int i = 2; i <= 63; i++)
        ASSERT_TRUE(pm.createNewProcess(("P" + std::to_string(i)).c_str(), last)) << i;
    EXPECT_EQ(last, 63);
    EXPECT_FALSE(pm.createNewProcess("full", last));
    EXPECT_EQ(last, 0);
}

// Writes slot id's heartbeat under claim every 50 ms while it lives, as the
// space owning the slot does (claim 0: none is written).
struct OwnerHeartbeat {
    OwnerHeartbeat(ProcessMemory& pm, uint16_t id, uint64_t claim, uint8_t status) {
        if (claim)
            beats = std::thread([&pm, id, claim, status, this] {
                while (!stop.load()) {
                    pm.setClaimedStatus(id, claim, status, 0);
                    usleep(50000);
                }
            });
    }
    ~OwnerHeartbeat() {
        stop.store(true);
        if (beats.joinable())
            beats.join();
    }
    std::atomic<bool> stop{false};
    std::thread beats;
};

// Claiming a slot by name: a slot whose owner is another live process is
// left alone; any other named slot is taken over with a new claim, after
// which the former owner's claim reads nothing and writes nothing there.
TEST(ProcessMemoryTest, ClaimsByNameAndWhatAnOldClaimMayStillDo) {
    Node node(PORT_SLOTS);
    ASSERT_TRUE(node.ok);
    ProcessMemory& pm = node.pm;
    const uint32_t me = static_cast<uint32_t>(getpid());
    uint16_t id = 0, other = 0;
    uint64_t claim = 0;
    EXPECT_EQ(pm.claimProcess("T", false, me, id, claim), CLAIM_MISSING);
    ASSERT_EQ(pm.claimProcess("T", true, me, id, claim), CLAIM_NEW);
    EXPECT_EQ(pm.getProcessOSID(id), me);
    EXPECT_EQ(pm.getProcessCreateTime(id), claim);
    ASSERT_EQ(pm.claimProcess("U", true, me, other, claim), CLAIM_NEW);
    EXPECT_NE(other, id);

    // Owners: a live process, one that ended but was not collected, one
    // that ended and was collected.
    OwnerChildren owners;
    ASSERT_TRUE(owners.ok());
    const pid_t live = owners.live, zombie = owners.zombie, gone = owners.gone;

    struct Case {
        const char* what;
        uint32_t owner;
        uint8_t status;
        int64_t ageMS;
        SlotClaim expect;
        int64_t startShift;  // the owner's recorded start time is off by this
        bool made;           // made for a space (its maker's pid), no space's claim yet
        bool beats = false;  // its owner writes its heartbeat while the claim looks
    };
    const uint32_t L = static_cast<uint32_t>(live);
    const Case cases[] = {
        {"live owner, running", L, PROCESS_RUNNING, 0, CLAIM_HELD, 0, false, true},
        {"live owner, just claimed", L, PROCESS_CREATED, 0, CLAIM_HELD, 0, false, true},
        {"live owner, ended", L, PROCESS_ENDED, 0, CLAIM_REUSED, 0, false},
        {"live owner, stopped", L, PROCESS_STOPPED, 0, CLAIM_REUSED, 0, false},
        {"live owner, silent (its heartbeat 4 s old)", L, PROCESS_RUNNING, 4000, CLAIM_REUSED, 0, false},
        {"live owner, silent (its heartbeat fresh)", L, PROCESS_RUNNING, 0, CLAIM_REUSED, 0, false},
        {"owner's pid now another process's", L, PROCESS_RUNNING, 0, CLAIM_REUSED, -1, false},
        {"owner ended, not collected", static_cast<uint32_t>(zombie), PROCESS_RUNNING, 0, CLAIM_REUSED, 0, false},
        {"owner gone", static_cast<uint32_t>(gone), PROCESS_RUNNING, 0, CLAIM_REUSED, 0, false},
        {"no owner yet", 0, PROCESS_CREATED, 0, CLAIM_REUSED, 0, true},
        {"made for a space, its maker lives", L, PROCESS_CREATED, 0, CLAIM_REUSED, 0, true},
        {"owned by the claimer", me, PROCESS_RUNNING, 0, CLAIM_REUSED, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessInfoStruct& p = pm.header->processes[id];
        ASSERT_TRUE(pm.setProcessOSID(id, c.owner));
        if (c.startShift)
            SetRecordedStart(p, utils::GetProcessStartTime(c.owner) + c.startShift);
        p.spaceClaimed = c.made ? 0 : 1;
        p.status = c.status;
        p.lastseen = GetTimeNow() - static_cast<uint64_t>(c.ageMS) * 1000;
        const uint64_t before = p.createdTime;
        DataMessage* m = Msg(300, 7);
        ASSERT_TRUE(pm.addToMsgQ(id, m));
        delete m;

        uint16_t got = 0;
        uint64_t now = 0;
        {
            OwnerHeartbeat beat(pm, id, c.beats ? before : 0, c.status);
            ASSERT_EQ(pm.claimProcess("t", true, me, got, now), c.expect);
        }
        EXPECT_EQ(got, id);
        if (c.expect == CLAIM_HELD) {
            EXPECT_EQ(p.createdTime, before);
            EXPECT_EQ(p.osID, c.owner);
            EXPECT_EQ(p.status, c.status);
            EXPECT_EQ(pm.checkClaim(id, before), SLOT_HELD);
            DataMessage* kept = pm.waitForMsgQ(id, 0, before);
            ASSERT_NE(kept, nullptr);
            delete kept;
            continue;
        }
        EXPECT_EQ(p.osID, me);
        EXPECT_EQ(p.status, PROCESS_CREATED);
        EXPECT_EQ(p.createdTime, now);
        EXPECT_EQ(pm.checkClaim(id, now), SLOT_HELD);
        if (c.made) {
            EXPECT_EQ(now, before);  // nobody held the slot before
        } else {
            EXPECT_GT(now, before);
            // The old claim: no status write, no wait and no take; the
            // message stays for the new one.
            EXPECT_EQ(pm.checkClaim(id, before), SLOT_LOST);
            EXPECT_EQ(pm.setClaimedStatus(id, before, PROCESS_RUNNING, 0), SLOT_LOST);
            EXPECT_EQ(p.status, PROCESS_CREATED);
            EXPECT_FALSE(pm.waitForPost(id, QUEUE_MESSAGE, 0, before));
            EXPECT_EQ(pm.waitForMsgQ(id, 0, before), nullptr);
            EXPECT_EQ(pm.waitForMsgQ(id, 20, before), nullptr);
            EXPECT_EQ(pm.getMsgQCount(id), 1u);
        }
        EXPECT_EQ(pm.setClaimedStatus(id, now, PROCESS_RUNNING, 0), SLOT_HELD);
        EXPECT_EQ(p.status, PROCESS_RUNNING);
        DataMessage* taken = pm.waitForMsgQ(id, 0, now);
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(taken->getInt("s"), 7);
        delete taken;
    }

    // A freed slot, claimed anew under another name, is lost to the claim
    // made before.
    uint64_t held = pm.getProcessCreateTime(id);
    ASSERT_TRUE(pm.deleteProcess(id));
    EXPECT_EQ(pm.checkClaim(id, held), SLOT_LOST);
    uint16_t again = 0;
    ASSERT_EQ(pm.claimProcess("V", true, me, again, claim), CLAIM_NEW);
    EXPECT_EQ(again, id);
    EXPECT_EQ(pm.checkClaim(id, held), SLOT_LOST);
    EXPECT_EQ(pm.setClaimedStatus(id, held, PROCESS_ENDED, 0), SLOT_LOST);
    EXPECT_EQ(pm.getProcessStatus(id, held), PROCESS_CREATED);
}

// A slot made for a space (by its launcher) is nobody's: a space of that
// name in another process takes it while the maker lives, keeping its
// creation time, and from then on that space is the live owner.
TEST(ProcessMemoryTest, SlotMadeForASpaceIsTakenByItWhileTheMakerLives) {
    Node node(PORT_SLOTS);
    ASSERT_TRUE(node.ok);
    ProcessMemory& pm = node.pm;
    uint16_t made = 0;
    ASSERT_TRUE(pm.createNewProcess("Launched", made));
    EXPECT_EQ(pm.getProcessOSID(made), static_cast<uint32_t>(getpid()));
    const uint64_t createdTime = pm.getProcessCreateTime(made);

    pid_t space = fork();
    if (space == 0) {
        pause();
        _exit(0);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{space};
    ASSERT_GT(space, 0);
    const uint32_t spacePid = static_cast<uint32_t>(space);
    uint16_t got = 0;
    uint64_t claim = 0;
    ASSERT_EQ(pm.claimProcess("launched", false, spacePid, got, claim), CLAIM_REUSED);
    EXPECT_EQ(got, made);
    EXPECT_EQ(claim, createdTime);
    EXPECT_EQ(pm.getProcessOSID(made), spacePid);
    ProcessSlotView v{};
    ASSERT_TRUE(pm.getProcessSlotView(made, v));
    EXPECT_EQ(v.osStart, utils::GetProcessStartTime(spacePid));
    // Another process of the name, this one, is refused while the space
    // lives (and writes its heartbeat).
    uint64_t other = 0;
    {
        OwnerHeartbeat beat(pm, made, claim, PROCESS_RUNNING);
        EXPECT_EQ(pm.claimProcess("Launched", false, static_cast<uint32_t>(getpid()), got, other),
                  CLAIM_HELD);
    }
    EXPECT_EQ(pm.getProcessOSID(made), spacePid);
}

// A step of the wall clock changes nothing in who keeps a slot: a second
// process of a slot's name whose clock reads an hour ahead (or behind) is
// refused while the slot's owner runs and writes its heartbeat, and takes
// the slot of an owner that runs but has gone silent only after that
// silence has lasted PROCESSLIVEMS, as the node's sweep counts it. The
// step is the clock's test seam, in the newcomer's process.
TEST(ProcessMemoryTest, AClockStepNeitherTakesALiveOwnersSlotNorKeepsASilentOnes) {
    Node node(PORT_SLOTS);
    ASSERT_TRUE(node.ok);
    ProcessMemory& pm = node.pm;
    const uint32_t me = static_cast<uint32_t>(getpid());
    struct Case {
        const char* what;
        int64_t stepS;  // of the newcomer's wall clock
        bool beats;     // the owner writes its heartbeat
        SlotClaim expect;
    };
    const Case cases[] = {
        {"newcomer an hour ahead, owner alive", 3600, true, CLAIM_HELD},
        {"newcomer an hour behind, owner alive", -3600, true, CLAIM_HELD},
        {"newcomer an hour behind, owner silent", -3600, false, CLAIM_REUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint16_t id = 0;
        uint64_t claim = 0;
        ASSERT_EQ(pm.claimProcess("Stepped", true, me, id, claim), CLAIM_NEW);
        ASSERT_EQ(pm.setClaimedStatus(id, claim, PROCESS_RUNNING, 0), SLOT_HELD);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        Children children;
        // Forked before the heartbeat thread starts.
        pid_t newcomer = children.start([&]() {
            close(go[1]);
            const uint64_t before = GetTimeNow();
            SetWallClockStepForTests(c.stepS * 1000000);
            SyncToHardwareClock();
            const int64_t moved = static_cast<int64_t>(GetTimeNow() - before) / 1000000;
            if (moved < c.stepS - 60 || moved > c.stepS + 60)
                return 20;  // the seam did not move the clock
            char x;
            if (read(go[0], &x, 1) != 1)
                return 21;
            uint16_t got = 0;
            uint64_t mine = 0;
            return static_cast<int>(pm.claimProcess("stepped", true, static_cast<uint32_t>(getpid()), got, mine));
        });
        close(go[0]);
        {
            OwnerHeartbeat beat(pm, id, c.beats ? claim : 0, PROCESS_RUNNING);
            const uint64_t began = GetMonotonicTime();
            ASSERT_EQ(write(go[1], "g", 1), 1);
            EXPECT_EQ(children.collect(newcomer), static_cast<int>(c.expect));
            if (c.expect == CLAIM_REUSED) {
                EXPECT_GE(GetMonotonicTime() - began, PROCESSLIVEMS * 1000ULL - 100000);
            }
        }
        close(go[1]);
        EXPECT_EQ(pm.checkClaim(id, claim), c.expect == CLAIM_HELD ? SLOT_HELD : SLOT_LOST);
        ASSERT_TRUE(pm.deleteProcess(id));
    }
}

// Two processes of a silent owner's name that claim its slot at once both
// watch the silence, but only one takes the slot: the other finds it taken
// (by a live owner that writes its heartbeat, as a space does) when it
// looks again and is refused, however their looks interleave.
TEST(ProcessMemoryTest, OfTwoClaimsOfASilentOwnersSlotOneTakesIt) {
    Node node(PORT_SLOTS);
    ASSERT_TRUE(node.ok);
    ProcessMemory& pm = node.pm;
    const uint32_t me = static_cast<uint32_t>(getpid());
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        uint16_t id = 0;
        uint64_t claim = 0;
        // This process owns the slot, runs, and never writes its heartbeat.
        ASSERT_EQ(pm.claimProcess("Twin", true, me, id, claim), CLAIM_NEW);
        ASSERT_EQ(pm.setClaimedStatus(id, claim, PROCESS_RUNNING, 0), SLOT_HELD);
        int go[2], said[2], end[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(said), 0);
        ASSERT_EQ(pipe(end), 0);
        Children children;
        for (int k = 0; k < 2; k++) {
            children.start([&]() {
                close(go[1]);
                close(said[0]);
                close(end[1]);
                char x;
                if (read(go[0], &x, 1) != 0)
                    return 21;
                uint16_t got = 0;
                uint64_t mine = 0;
                SlotClaim r = pm.claimProcess("twin", true, static_cast<uint32_t>(getpid()), got, mine);
                char result = static_cast<char>(got == id ? r : 22);
                if (write(said[1], &result, 1) != 1)
                    return 23;
                // The winner lives on as the slot's owner until the test ends.
                fcntl(end[0], F_SETFL, O_NONBLOCK);
                while (read(end[0], &x, 1) != 0) {
                    if (r == CLAIM_REUSED)
                        pm.setClaimedStatus(id, mine, PROCESS_RUNNING, 0);
                    usleep(50000);
                }
                return 0;
            });
        }
        close(go[0]);
        close(said[1]);
        close(end[0]);
        close(go[1]);  // both go at once
        char results[2] = {0, 0};
        for (char& r : results)
            EXPECT_EQ(read(said[0], &r, 1), 1);
        const uint32_t owner = pm.getProcessOSID(id);
        close(end[1]);
        close(said[0]);
        for (pid_t c : std::vector<pid_t>(children.pids))
            EXPECT_EQ(children.collect(c), 0);
        const int reused = (results[0] == CLAIM_REUSED) + (results[1] == CLAIM_REUSED);
        const int held = (results[0] == CLAIM_HELD) + (results[1] == CLAIM_HELD);
        EXPECT_EQ(reused, 1) << int(results[0]) << " " << int(results[1]);
        EXPECT_EQ(held, 1) << int(results[0]) << " " << int(results[1]);
        EXPECT_NE(owner, me);
        EXPECT_EQ(pm.checkClaim(id, claim), SLOT_LOST);
        ASSERT_TRUE(pm.deleteProcess(id));
    }
}

// The silence of a slot's owner is not counted across a time another
// process held the process table's lock (nobody could write then): a claim
// that waited for the lock counts PROCESSLIVEMS from the lock's release.
TEST(ProcessMemoryTest, AClaimDoesNotCountSilenceWhileAnotherHeldTheTable) {
    Node node(PORT_SLOTS);
    ASSERT_TRUE(node.ok);
    ProcessMemory& pm = node.pm;
    int go[2], released[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(released), 0);
    Children children;
    // The owner: a live process that writes nothing.
    pid_t owner = children.start([]() {
        for (;;)
            pause();
        return 0;
    });
    // Holds the table's lock for 2 s once told to.
    pid_t holder = children.start([&]() {
        close(go[1]);
        close(released[0]);
        char x;
        if (read(go[0], &x, 1) != 1 || !pm.mutex->enter(5000, "test"))
            return 1;
        usleep(2000000);
        const uint64_t at = GetMonotonicTime();
        pm.mutex->leave();
        return write(released[1], &at, sizeof(at)) == static_cast<ssize_t>(sizeof(at)) ? 0 : 2;
    });
    close(go[0]);
    close(released[1]);
    uint16_t id = 0;
    uint64_t claim = 0;
    ASSERT_EQ(pm.claimProcess("Quiet", true, static_cast<uint32_t>(getpid()), id, claim), CLAIM_NEW);
    ASSERT_TRUE(pm.setProcessOSID(id, static_cast<uint32_t>(owner)));
    SetRecordedStart(pm.header->processes[id], utils::GetProcessStartTime(static_cast<uint32_t>(owner)));
    ASSERT_EQ(pm.setClaimedStatus(id, claim, PROCESS_RUNNING, 0), SLOT_HELD);
    // The hold begins while the claim below watches the owner.
    std::thread tell([&] {
        usleep(300000);
        if (write(go[1], "g", 1) != 1)
            ADD_FAILURE() << "holder not told";
    });
    uint16_t got = 0;
    uint64_t mine = 0;
    const SlotClaim result = pm.claimProcess("quiet", true, static_cast<uint32_t>(getpid()), got, mine);
    const uint64_t end = GetMonotonicTime();
    tell.join();
    uint64_t releasedAt = 0;
    ASSERT_EQ(read(released[0], &releasedAt, sizeof(releasedAt)), static_cast<ssize_t>(sizeof(releasedAt)));
    EXPECT_EQ(children.collect(holder), 0);
    EXPECT_EQ(result, CLAIM_REUSED);
    EXPECT_GE(end, releasedAt + PROCESSLIVEMS * 1000ULL - 100000) << "counted across the hold";
    close(go[1]);
    close(released[0]);
}

TEST(ProcessMemoryTest, HeartbeatsStatisticsAndSamples) {
    Node node(PORT_SLOTS);
    ASSERT_TRUE(node.ok);
    ProcessMemory& pm = node.pm;
    uint16_t ids[4];
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(pm.createNewProcess(("S" + std::to_string(i)).c_str(), ids[i]));
    pm.setProcessStatus(ids[0], PROCESS_RUNNING, 0);
    pm.setProcessStatus(ids[1], PROCESS_STOPPED, 0);
    pm.setProcessStatus(ids[2], PROCESS_CONNECTING, 0);
    pm.setProcessStatus(ids[3], PROCESS_RUNNING, 0);
    pm.header->processes[ids[0]].lastseen = GetTimeNow() - 6000000;
    pm.header->processes[ids[2]].lastseen = GetTimeNow() - 6000000;
    pm.header->processes[ids[3]].nodeID = 9;  // another node's slot
    pm.header->processes[ids[3]].lastseen = GetTimeNow() - 6000000;
    std::list<ProcessInfoStruct> issues;
    EXPECT_FALSE(pm.checkProcessHeartbeats(5000, issues));
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues.front().id, ids[0]);
    EXPECT_EQ(issues.back().id, ids[1]);

    // Eleven inputs: the 11th overwrites ring slot 0; a 10,000-byte message
    // counts whole but is stored as a bounded draft.
    uint64_t bytes = 0;
    for (int i = 0; i < 10; i++) {
        DataMessage* m = Msg(300, i);
        pm.addToProcessStats(ids[0], m, nullptr);
        bytes += m->getSize();
        delete m;
    }
    DataMessage* big = Msg(10000, 99);
    ASSERT_TRUE(pm.addToProcessStats(ids[0], big, big));
    delete big;
    const ProcessStats& st = pm.header->processes[ids[0]].stats;
    EXPECT_EQ(st.msgInCount, 11u);
    EXPECT_EQ(st.msgInBytes, bytes + 10000);
    EXPECT_EQ(st.recentInPos, 1u);
    ASSERT_TRUE(RecentMessageReadable(st.recentInMsg));
    DataMessage draft(st.recentInMsg);
    EXPECT_LE(draft.getSize(), 4096u);
    EXPECT_EQ(draft.getInt("s"), 99);

    pm.setProcessType(ids[0], 1);
    pm.setProcessStatus(ids[0], PROCESS_RUNNING, 777);
    DataMessage* q = Msg(500, 1);
    pm.addToMsgQ(ids[0], q);
    delete q;
    std::list<PerfStats> samples;
    ASSERT_TRUE(pm.addLocalPerformanceStats(samples));
    ASSERT_EQ(samples.size(), 3u);  // the other node's slot is left out
    EXPECT_EQ(samples.front().spaceID, ids[0]);
    EXPECT_EQ(samples.front().currentCPUTicks, 0u);
    EXPECT_EQ(samples.front().totalQueueCount, 1u);
    EXPECT_EQ(samples.front().totalQueueBytes, 500u);
}

TEST(ProcessMemoryTest, SignalFanOutAndWaits) {
    Node node(PORT_SLOTS);
    ASSERT_TRUE(node.ok);
    ProcessMemory& pm = node.pm;
    uint16_t id = 0;
    std::vector<uint16_t> slots;
    for (int i = 1; i <= 63; i++) {
        ASSERT_TRUE(pm.createNewProcess("x", id));
        slots.push_back(id);
    }
    for (uint16_t s : slots)
        if (s != 1 && s != 3 && s != 63)
            pm.deleteProcess(s);
    DataMessage* m = Msg(300, 5);
    ASSERT_TRUE(pm.addToAllSignalQsExcept(m, 3));
    delete m;
    EXPECT_EQ(pm.getSigQCount(0), 0u);
    EXPECT_EQ(pm.getSigQCount(1), 1u);
    EXPECT_EQ(pm.getSigQCount(3), 0u);
    EXPECT_EQ(pm.getSigQCount(63), 1u);

    uint64_t t = GetTimeNow();
    EXPECT_EQ(pm.waitForMsgQ(1, 0), nullptr);
    EXPECT_LT(GetTimeAge(t), 1000000);  // no wait, even on a busy machine
    // A surplus post wakes the reader to an empty queue; it waits again.
    utils::SignalSemaphore(pm.fuzzPeekQHeader(1, QUEUE_MESSAGE)->name);
    utils::SignalSemaphore(pm.fuzzPeekQHeader(1, QUEUE_MESSAGE)->name);
    t = GetTimeNow();
    EXPECT_EQ(pm.waitForMsgQ(1, 300), nullptr);
    EXPECT_GE(GetTimeAge(t), 285000);
}

TEST(ProcessMemoryTest, CorruptQueueIsResetNotReadPast) {
    Node node(PORT_SLOTS);
    ASSERT_TRUE(node.ok);
    ASSERT_TRUE(Append(node.pm, 400, 1));
    ASSERT_TRUE(Append(node.pm, 400, 2));
    MessageQueueHeader* q = node.pm.fuzzPeekQHeader(0, QUEUE_MESSAGE);
    char* ring = reinterpret_cast<char*>(q) + 304;
    uint32_t huge = 1u << 30;
    std::memcpy(ring, &huge, 4);  // first message claims to be 1 GiB
    EXPECT_EQ(Take(node.pm), -1);
    EXPECT_EQ(node.pm.getMsgQCount(0), 0u);
    ASSERT_TRUE(Append(node.pm, 400, 3));
    EXPECT_EQ(Take(node.pm), 3);
    // Positions outside the ring are caught before any read.
    ASSERT_TRUE(Append(node.pm, 400, 4));
    q = node.pm.fuzzPeekQHeader(0, QUEUE_MESSAGE);
    q->startPos = 1u << 20;
    EXPECT_EQ(node.pm.getMsgQCount(0), 0u);
    EXPECT_EQ(Take(node.pm), -1);
}

// Sends each log line to the node's command queue, as a space that receives
// the node's log does (a line logged while one is being sent is dropped).
struct LinesToNode : LogReceiver {
    explicit LinesToNode(ProcessMemory& p) : pm(p) {}
    bool logEntry(LogEntry* entry) override {
        bool sent = false;
        if (!sending) {
            sending = true;
            DataMessage msg(CTRL_LOGPRINT, 1);
            msg.setData(CTRLKEY_LOGENTRY, reinterpret_cast<const char*>(entry), entry->size);
            sent = pm.addToCmdQ(0, &msg);
            sending = false;
        }
        free(entry);
        return sent;
    }
    ProcessMemory& pm;
    bool sending = false;
};

// A process whose log goes into the node's command queue posts to a queue
// that a killed writer left with its positions apart: the repair's line
// grows the command queue, which moves the queue being posted to (and, when
// the region is full, grows and remaps the region). The post still lands in
// its queue, and the line arrives after it.
TEST(ProcessMemoryTest, ALineLoggedUnderTheTableLockIsSentAfterTheLockIsLeft) {
    struct Case {
        const char* name;
        std::vector<uint32_t> fill;  // messages on the node's command queue first
    };
    const Case cases[] = {
        // 8 bytes left in a 2,048-byte ring: the line grows the queue, the
        // region has room for that.
        {"queue grows", {2040}},
        // The second message already grew it to 4,400 bytes: the next growth
        // needs a larger region.
        {"queue and region grow", {2040, 2352}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node node(PORT_LOGGED);
        ASSERT_TRUE(node.ok);
        for (size_t i = 0; i < c.fill.size(); i++) {
            std::unique_ptr<DataMessage> m(Msg(c.fill[i], static_cast<int64_t>(i)));
            ASSERT_TRUE(node.pm.addToCmdQ(0, m.get()));
        }
        uint32_t serialBefore = node.pm.serial;
        MessageQueueHeader* q = node.pm.fuzzPeekQHeader(0, QUEUE_MESSAGE);
        ASSERT_NE(q, nullptr);
        q->count = 0;
        q->startPos = 0;
        q->endPos = 400;
        int rc = RunInChild([] {
            Space space(PORT_LOGGED);
            if (!space.ok)
                return 1;
            LinesToNode lines(space.pm);
            LogSystem::SetLogReceiver(&lines);
            DataMessage* m = Msg(400, 77);
            bool posted = space.pm.addToMsgQ(0, m);
            delete m;
            LogSystem::SetLogReceiver(nullptr);
            return posted ? 0 : 2;
        });
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(Take(node.pm), 77);
        EXPECT_EQ(Take(node.pm), -1);
        for (size_t i = 0; i < c.fill.size(); i++) {
            std::unique_ptr<DataMessage> m(node.pm.waitForCmdQ(0, 0));
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->getInt("s"), static_cast<int64_t>(i));
        }
        // Everything after them is a log line; the repair's is among them
        // (the child may have logged others of its own).
        int repairs = 0;
        for (;;) {
            std::unique_ptr<DataMessage> line(node.pm.waitForCmdQ(0, 0));
            if (!line)
                break;
            ASSERT_TRUE(line->getType() == CTRL_LOGPRINT);
            uint32_t size = 0;
            const char* raw = line->getData(CTRLKEY_LOGENTRY, size);
            ASSERT_GT(size, 24u);
            std::string text(raw + 24, size - 24);
            repairs += text.find("positions apart") != std::string::npos;
        }
        EXPECT_EQ(repairs, 1);
        if (c.fill.size() > 1) {
            EXPECT_GT(node.pm.serial, serialBefore);
        }
    }
}

// A process that died holding the process table's lock leaves it to the next
// taker, which logs its recovery while it holds the lock: that line, too,
// reaches a receiver that posts it into the same region only once the lock
// is left.
TEST(ProcessMemoryTest, TheRecoveryLineOfALockWhoseHolderDiedIsSentAfterTheLockIsLeft) {
    Node node(PORT_DEADHOLDER);
    ASSERT_TRUE(node.ok);
    int rc = RunInChild([] {
        Space space(PORT_DEADHOLDER);
        if (!space.ok)
            return 1;
        // Another process takes the lock and ends without leaving it.
        pid_t holder = fork();
        if (holder == 0) {
            Space other(PORT_DEADHOLDER);
            _exit(other.ok && other.pm.mutex->enter() ? 0 : 1);
        }
        if (WaitChild(holder) != 0)
            return 2;
        // Each line is sent on; whether the lock was free meanwhile is
        // asked from another thread (this one may hold it recursively).
        struct Receiver : LinesToNode {
            using LinesToNode::LinesToNode;
            bool logEntry(LogEntry* entry) override {
                uint32_t len = 0;
                const char* at = entry->getText(len);
                std::string text(at ? at : "", at ? strnlen(at, len) : 0);
                bool free = false;
                std::thread asker([&] {
                    free = pm.mutex->tryEnter(0);
                    if (free)
                        pm.mutex->leave();
                });
                asker.join();
                if (!free)
                    underLock.push_back(text);
                if (text.find("lock recovered") != std::string::npos)
                    recovered = true;
                return LinesToNode::logEntry(entry);
            }
            std::vector<std::string> underLock;
            bool recovered = false;
        } lines(space.pm);
        LogSystem::SetLogReceiver(&lines);
        DataMessage* m = Msg(400, 78);
        bool posted = space.pm.addToMsgQ(0, m);
        delete m;
        LogSystem::SetLogReceiver(nullptr);
        for (const std::string& t : lines.underLock)
            fprintf(stderr, "received under the lock: %s\n", t.c_str());
        if (!posted)
            return 3;
        if (!lines.recovered)
            return 4;
        return lines.underLock.empty() ? 0 : 5;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(Take(node.pm), 78);
    DataMessage* line = node.pm.waitForCmdQ(0, 0);
    ASSERT_NE(line, nullptr);
    uint32_t size = 0;
    const char* raw = line->getData(CTRLKEY_LOGENTRY, size);
    ASSERT_GT(size, 24u);
    std::string text(raw + 24, size - 24);
    EXPECT_NE(text.find("lock recovered"), std::string::npos) << text;
    delete line;
}

// A forked space claims a slot and trades messages with the node both ways;
// it then grows the node's queue (and the region) while the node waits.
TEST(ProcessMemoryTest, CrossProcessTraffic) {
    Node node(PORT_CROSS);
    ASSERT_TRUE(node.ok);
    pid_t child = StartChild([] {
        Space space(PORT_CROSS);
        uint16_t id = 0;
        if (!space.ok || !space.pm.createNewProcess("child", id))
            return 1;
        DataMessage* hello = Msg(300, id);
        bool sent = space.pm.addToCmdQ(0, hello);
        delete hello;
        if (!sent)
            return 2;
        DataMessage* reply = space.pm.waitForMsgQ(id, 5000);
        if (!reply || reply->getInt("s") != 4242)
            return 3;
        delete reply;
        utils::Sleep(200);  // the node is waiting on its message queue now
        for (int i = 0; i < 2; i++) {
            DataMessage* big = Msg(6000000, 100 + i);
            sent = space.pm.addToMsgQ(0, big);
            delete big;
            if (!sent)
                return 4;
        }
        return 0;
    });
    DataMessage* hello = node.pm.waitForCmdQ(0, 5000);
    ASSERT_NE(hello, nullptr);
    uint16_t id = static_cast<uint16_t>(hello->getInt("s"));
    delete hello;
    EXPECT_EQ(id, 1);
    DataMessage* reply = Msg(300, 4242);
    ASSERT_TRUE(node.pm.addToMsgQ(id, reply));
    delete reply;
    uint32_t serialBefore = node.pm.serial;
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(Take(node.pm, 5000), 100 + i);
    EXPECT_GT(node.pm.serial, serialBefore);  // re-attached to the grown region
    EXPECT_EQ(WaitChild(child), 0);
}

TEST(ProcessMemoryTest, NodeFreesSlotOfKilledProcess) {
    Node node(PORT_KILL);
    ASSERT_TRUE(node.ok);
    uint64_t alloc = 0, usageBefore = 0, usageAfter = 0;
    node.pm.getMemoryUsage(alloc, usageBefore);
    pid_t child = StartChild([] {
        Space space(PORT_KILL);
        uint16_t id = 0;
        if (!space.ok || !space.pm.createNewProcess("victim", id))
            return 1;
        space.pm.setProcessStatus(id, PROCESS_RUNNING, 1);
        for (;;)
            utils::Sleep(1000);
    });
    uint16_t id = 0;
    for (int i = 0; i < 200 && !node.pm.getProcessID("victim", id); i++)
        utils::Sleep(10);
    ASSERT_EQ(id, 1);
    uint64_t lastseen = 0;
    for (int i = 0; i < 200 && node.pm.getProcessStatus(id, lastseen) != PROCESS_RUNNING; i++)
        utils::Sleep(10);
    kill(child, SIGKILL);
    WaitChild(child);
    utils::Sleep(20);
    std::list<ProcessInfoStruct> issues;
    EXPECT_FALSE(node.pm.checkProcessHeartbeats(10, issues));
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_TRUE(node.pm.deleteProcess(id));
    EXPECT_EQ(node.pm.getProcessCreateTime(id), 0u);
    node.pm.getMemoryUsage(alloc, usageAfter);
    EXPECT_EQ(usageAfter, usageBefore);
    EXPECT_TRUE(node.pm.createNewProcess("next", id));
    EXPECT_EQ(id, 1);
}

// A claim whose queues cannot all be set up (the region would pass its
// limit) gives back the queues it made and leaves the slot free.
TEST(ProcessMemoryTest, FailedClaimRemovesWhatItMade) {
    Node node(PORT_SLOTS);
    ASSERT_TRUE(node.ok);
    ProcessMemory& pm = node.pm;
    // Grow the node's four queues to 2352 x 2^10, 2^15, 2^9 and 2^2 bytes:
    // the region ends at 86,061,696 bytes with 3,480 bytes free, room for
    // one new queue but not two, and cannot double again.
    const uint8_t kinds[4] = {QUEUE_COMMAND, QUEUE_MESSAGE, QUEUE_SIGNAL, QUEUE_REQUEST};
    const int powers[4] = {10, 15, 9, 2};
    for (int k = 0; k < 4; k++) {
        uint32_t len = 2352u * (1u << (powers[k] - 1)) - 303;
        DataMessage* m = Msg(len, k);
        bool ok = kinds[k] == QUEUE_COMMAND   ? pm.addToCmdQ(0, m)
                  : kinds[k] == QUEUE_MESSAGE ? pm.addToMsgQ(0, m)
                  : kinds[k] == QUEUE_SIGNAL  ? pm.addToSigQ(0, m)
                                              : pm.addToReqQ(0, m);
        delete m;
        ASSERT_TRUE(ok) << k;
    }
    uint64_t alloc = 0, before = 0, after = 0;
    ASSERT_TRUE(pm.getMemoryUsage(alloc, before));
    ASSERT_EQ(alloc, 86061696u);
    ASSERT_EQ(alloc - before, 3480u);
    uint16_t id = 99;
    EXPECT_FALSE(pm.createNewProcess("doomed", id));
    EXPECT_EQ(id, 0);
    ASSERT_TRUE(pm.getMemoryUsage(alloc, after));
    EXPECT_EQ(after, before);
    uint16_t found = 0;
    EXPECT_FALSE(pm.getProcessID("doomed", found));
    EXPECT_EQ(pm.getProcessCreateTime(1), 0u);
    EXPECT_EQ(pm.header->qIndex[4], 0u);
    EXPECT_EQ(pm.getMsgQCount(0), 1u);
}

namespace {

// CPU time of the calling thread, in microseconds.
uint64_t ThreadCPU() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

// A reader whose queue stays quiet, or whose messages come far apart, blocks
// at once instead of polling: its CPU time over the window stays a small
// part of the window.
TEST(ProcessMemoryTest, QuietReaderBlocksAtOnce) {
    Node node(PORT_POLL);
    ASSERT_TRUE(node.ok);
    struct Case {
        const char* name;
        int messages;  // posted by another process, gapMS apart (0: none)
        uint32_t gapMS;
    };
    const Case cases[] = {{"quiet", 0, 0}, {"far apart", 60, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t child = StartChild([&] {
            Space space(PORT_POLL);
            if (!space.ok)
                return 1;
            for (int i = 0; i < c.messages; i++) {
                utils::Sleep(c.gapMS);
                DataMessage* m = Msg(300, i);
                bool ok = space.pm.addToMsgQ(0, m);
                delete m;
                if (!ok)
                    return 2;
            }
            return 0;
        });
        uint64_t wall = GetTimeNow(), cpu = ThreadCPU();
        int got = 0;
        if (c.messages == 0) {
            for (int i = 0; i < 15; i++)
                got += Take(node.pm, 20) >= 0;
        } else {
            while (got < c.messages && Take(node.pm, 10000) >= 0)
                got++;
        }
        cpu = ThreadCPU() - cpu;
        wall = GetTimeAge(wall);
        EXPECT_EQ(got, c.messages);
        EXPECT_EQ(WaitChild(child), 0);
        EXPECT_LT(cpu * 10, wall) << cpu << " us of CPU in " << wall << " us";
    }
}

