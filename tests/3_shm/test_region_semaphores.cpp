// The semaphores a region object holds for its queues and requests: one
// handle per key, closed with the holder while their names stay, following
// a name that leads to another semaphore and never making a removed name
// again.
#include <gtest/gtest.h>

#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <zulta/MemoryController.h>
#include <zulta/Utils.h>

using namespace tevaku;

namespace {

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
