// Shared objects that already exist are used only when they belong to this
// user (or root) and grant other users nothing: segments, named locks and
// semaphores made by someone else, or opened up to everyone, are refused
// with a log line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <zulta/Utils.h>
#include "log_collector.h"

using namespace tevaku::utils;

namespace {

// A name of this test process, removed in every form at the end.
struct Names {
    Names() : base("OwnerTest_" + std::to_string(getpid())) { clear(); }
    ~Names() {
        clear();
    }
    void clear() {
        for (const char* kind : {"Shmem_", "Shmem_Mutex_", "sem.Semaphore_"})
            unlink(("/dev/shm/" + std::string(kind) + base).c_str());
    }
    std::string base;
};

// How an object is made untrustworthy: open to everyone, given to another
// user, or open to the group while this process hands out owner access only.
enum Spoil { OPEN_TO_OTHERS, OTHER_OWNER, GROUP_BEYOND_MODE };

void SpoilFile(const std::string& path, Spoil how) {
    if (how == OTHER_OWNER)
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    else
        ASSERT_EQ(chmod(path.c_str(), how == OPEN_TO_OTHERS ? 0666 : 0660), 0);
}

// The mode this process gives its shared objects, for one scope.
struct ModeScope {
    explicit ModeScope(uint32_t mode) : previous(SetSharedObjectMode(mode)) {}
    ~ModeScope() { SetSharedObjectMode(previous); }
    uint32_t previous;
};

}  // namespace

TEST(SharedObjectOwner, RefusesForeignOrOpenSegmentsLocksAndSemaphores) {
    for (Spoil how : {OPEN_TO_OTHERS, OTHER_OWNER, GROUP_BEYOND_MODE}) {
        SCOPED_TRACE(how == OPEN_TO_OTHERS ? "mode 0666"
                     : how == OTHER_OWNER  ? "owned by uid 65534"
                                           : "mode 0660 where 0600 is handed out");
        if (how == OTHER_OWNER && geteuid() != 0)
            continue;  // only root can give a file away
        ModeScope mode(how == GROUP_BEYOND_MODE ? 0600 : GetSharedObjectMode());
        Names n;
        LogCollector log;
        const char* name = n.base.c_str();

        // A segment: sound it opens, spoiled neither open nor create use it.
        char* seg = CreateSharedMemorySegment(name, 4096, true);
        ASSERT_NE(seg, nullptr);
        char* again = OpenSharedMemorySegment(name, 4096);
        ASSERT_NE(again, nullptr);
        DetachSharedMemorySegment(again, 4096);
        DetachSharedMemorySegment(seg, 4096);
        SpoilFile("/dev/shm/Shmem_" + n.base, how);
        EXPECT_EQ(OpenSharedMemorySegment(name, 4096), nullptr);
        EXPECT_EQ(CreateSharedMemorySegment(name, 4096, true), nullptr);
        EXPECT_GT(log.count("Refusing shared object '/Shmem_" + n.base + "'"), 0);

        // A named lock whose segment is spoiled cannot be taken.
        {
            Mutex made(name, true);
            ASSERT_TRUE(made.enter(1000, "test"));
            made.leave();
            made.detach();
        }
        SpoilFile("/dev/shm/Shmem_Mutex_" + n.base, how);
        Mutex opened(name, false);
        EXPECT_FALSE(opened.enter(100, "test"));

        // A named semaphore that exists is only opened when sound.
        Semaphore* first = new Semaphore(name, 1);
        ASSERT_TRUE(first->signal());
        Semaphore second(name, 1);
        EXPECT_TRUE(second.signal());
        SpoilFile("/dev/shm/sem.Semaphore_" + n.base, how);
        Semaphore third(name, 1);
        EXPECT_FALSE(third.signal());
        delete first;
        EXPECT_GT(log.count("Refusing shared object '/sem.Semaphore_" + n.base + "'"), 0);
    }
}
