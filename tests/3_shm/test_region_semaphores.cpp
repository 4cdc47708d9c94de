// The semaphores a region object holds for its queues and requests: one
// handle per key, closed with the holder while their names stay, following
// a name that leads to another semaphore and never making a removed name
// again; queue appends pay for that check without reading the clock each.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <zulta/MemoryController.h>
#include <zulta/ProcessMemory.h>
#include <zulta/Utils.h>
#include "shm_port_guard.h"

using namespace tevaku;

// Every reading of the clock in this program passes here and is counted for
// the thread that made it.
static thread_local uint64_t t_clockReads = 0;

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
    using Real = int (*)(clockid_t, struct timespec*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
    t_clockReads++;
    return real(id, ts);
}

namespace {

const uint16_t PORT_APPENDS = TestPort(47121);
const uint16_t PORT_FOLLOW = TestPort(47122);

struct Name {
    Name() : name("RegionSemTest_" + std::to_string(getpid())) { unlink(); }
    ~Name() { unlink(); }
    void unlink() { sem_unlink(("/Semaphore_" + name).c_str()); }
    bool exists() const {
        struct stat st;
        return stat(("/dev/shm/sem.Semaphore_" + name).c_str(), &st) == 0;
    }
    std::string name;
};

// Past the time after which a holder checks a handle against its name.
void PastRecheck() { utils::Sleep(static_cast<uint32_t>(RegionSemaphores::RECHECKUS / 1000 + 100)); }

}  // namespace

TEST(RegionSemaphores, OneHandlePerKeyNamesOutliveTheHolder) {
    Name n;
    RegionSemaphores* held = new RegionSemaphores();
    EXPECT_EQ(held->fresh(3), nullptr);
    utils::Semaphore* s = held->get(3, n.name.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(n.exists());
    EXPECT_EQ(held->get(3, n.name.c_str()), s);
    EXPECT_EQ(held->fresh(3), s);
    EXPECT_EQ(held->handleCount(), 1u);
    EXPECT_EQ(held->get(1u << 24, n.name.c_str()), nullptr);
    // A new named semaphore holds one count.
    EXPECT_TRUE(s->wait(0));
    EXPECT_FALSE(s->wait(0));
    EXPECT_TRUE(s->signal());
    delete held;
    EXPECT_TRUE(n.exists());
    // The next holder opens the same semaphore, with its count.
    RegionSemaphores again;
    utils::Semaphore* t = again.get(0, n.name.c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->wait(0));
    EXPECT_FALSE(t->wait(0));
}

TEST(RegionSemaphores, FollowsTheNameButMakesNoRemovedNameAgain) {
    Name n;
    RegionSemaphores held;
    utils::Semaphore* s = held.get(7, n.name.c_str());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->wait(0));

    // Removed (the port is being given up): the handle stays, no new name.
    n.unlink();
    PastRecheck();
    EXPECT_EQ(held.get(7, n.name.c_str()), s);
    EXPECT_FALSE(n.exists());

    // The name now leads to another semaphore: the holder's posts reach it.
    utils::Semaphore other(n.name.c_str(), 100);
    ASSERT_TRUE(other.wait(0));
    EXPECT_EQ(held.get(7, n.name.c_str()), s) << "checked again only after a while";
    PastRecheck();
    utils::Semaphore* now = held.get(7, n.name.c_str());
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, s);
    EXPECT_TRUE(now->signal());
    EXPECT_TRUE(other.wait(0));
    // The replaced handle stays usable for a thread that still holds it.
    EXPECT_TRUE(s->signal());
    EXPECT_TRUE(s->wait(0));
    EXPECT_EQ(held.handleCount(), 2u);
}

namespace {

// A node's process region on its own port.
struct Region {
    explicit Region(uint16_t port) : guard(port) { ok = master.create(port) && pm.create(16); }
    ShmPortGuard guard;
    MasterMemory master;
    ProcessMemory pm{&master};
    bool ok = false;
};

// A new semaphore under the name of the node's message queue, with no count
// (the name's old semaphore is removed first).
utils::Semaphore* ReplaceQueueSemaphore(Region& r) {
    std::string name = "MyrantexProcessMemoryQueue_" + std::to_string(r.guard.port) + "_" +
                       std::to_string(r.pm.header->processes[0].msgQID);
    sem_unlink(("/Semaphore_" + name).c_str());
    utils::Semaphore* s = new utils::Semaphore(name.c_str(), 100);
    while (s->wait(0)) {
    }
    return s;
}

}  // namespace

TEST(RegionSemaphores, QueueAppendsReadTheClockOnlyNowAndThen) {
    Region r(PORT_APPENDS);
    ASSERT_TRUE(r.ok);
    DataMessage m(CTRL_TEST, 1);
    ASSERT_TRUE(r.pm.addToMsgQ(0, &m));
    delete r.pm.waitForMsgQ(0, 1000);
    const uint32_t N = 1000;
    uint64_t before = t_clockReads;
    for (uint32_t i = 0; i < N; i++) {
        ASSERT_TRUE(r.pm.addToMsgQ(0, &m));
        std::unique_ptr<DataMessage> back(r.pm.waitForMsgQ(0, 1000));
        ASSERT_NE(back, nullptr);
    }
    uint64_t reads = t_clockReads - before;
    EXPECT_LE(reads, N / RegionSemaphores::CLOCKUSES + 2) << "clock readings over " << N << " appends and reads";
}

// The name of a queue's semaphore comes to lead to another one: an append
// for a reader that waits posts to the new one at once, any other append
// within CLOCKUSES appends.
TEST(RegionSemaphores, QueueAppendsFollowTheName) {
    Region r(PORT_FOLLOW);
    ASSERT_TRUE(r.ok);
    DataMessage m(CTRL_TEST, 1);
    ASSERT_TRUE(r.pm.addToMsgQ(0, &m));
    delete r.pm.waitForMsgQ(0, 1000);
    // A wait that finds the queue empty tells appends that a reader waits.
    EXPECT_EQ(r.pm.waitForMsgQ(0, 1), nullptr);
    std::unique_ptr<utils::Semaphore> other(ReplaceQueueSemaphore(r));
    PastRecheck();
    ASSERT_TRUE(r.pm.addToMsgQ(0, &m));
    EXPECT_TRUE(other->wait(0)) << "the append for a waiting reader posted to the old semaphore";

    // Read without a wait: the appends below find nobody waiting.
    delete r.pm.waitForMsgQ(0, 1000);
    other.reset(ReplaceQueueSemaphore(r));
    PastRecheck();
    for (uint32_t i = 0; i < RegionSemaphores::CLOCKUSES; i++) {
        ASSERT_TRUE(r.pm.addToMsgQ(0, &m));
        delete r.pm.waitForMsgQ(0, 1000);
    }
    EXPECT_TRUE(other->wait(0)) << RegionSemaphores::CLOCKUSES << " appends all posted to the old semaphore";
}
