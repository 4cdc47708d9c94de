// Shared-memory segments, named locks, semaphores and events, exercised
// across real processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <zulta/Utils.h>
#include "shm_port_guard.h"

using namespace tevaku::utils;

namespace {

// Unique per test process so parallel runs never share a name.
std::string Unique(const char* base) {
    return std::string("zt_") + base + "_p" + std::to_string(getpid());
}

// Removes every object a test made, even when the test fails.
struct NameGuard {
    std::vector<std::string> segments;  // segment names (without "Shmem_")
    std::vector<std::string> semaphores;
    ~NameGuard() {
        for (auto& s : segments) shm_unlink(("/Shmem_" + s).c_str());
        for (auto& s : semaphores) sem_unlink(("/Semaphore_" + s).c_str());
    }
};

// A per-process semaphore name that the guard removes.
std::string GuardedSemaphore(NameGuard& g, const char* base) {
    g.semaphores.push_back(Unique(base));
    return g.semaphores.back();
}

bool ShmExists(const std::string& segment) {
    return access(("/dev/shm/Shmem_" + segment).c_str(), F_OK) == 0;
}

// Exit code of a child, or 128 + the signal that ended it.
int ExitOrSignal(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

long ElapsedMs(std::chrono::steady_clock::time_point t0) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - t0)
        .count();
}

// Pipe used by a child to say "ready".
struct ReadyPipe {
    int fd[2];
    ReadyPipe() { EXPECT_EQ(pipe(fd), 0); }
    ~ReadyPipe() {
        close(fd[0]);
        close(fd[1]);
    }
    void signal() {
        char c = 1;
        (void)!write(fd[1], &c, 1);
    }
    bool wait() {
        char c;
        return read(fd[0], &c, 1) == 1;
    }
};

}  // namespace

// ---------- segments ----------

TEST(SharedSegments, CreateOpenAndLengths) {
    NameGuard g;
    std::string name = Unique("seg");
    g.segments.push_back(name);

    EXPECT_EQ(OpenSharedMemorySegment(name.c_str(), 64), nullptr);  // missing

    char* a = CreateSharedMemorySegment(name.c_str(), 4096, false);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[0], 0);
    strcpy(a, "hello");

    // Size 0 maps the whole object; a larger size than the object is refused.
    char* b = OpenSharedMemorySegment(name.c_str(), 0);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b, "hello");
    b[4095] = 'z';
    EXPECT_EQ(OpenSharedMemorySegment(name.c_str(), 8192), nullptr);

    // Re-creating an existing name keeps its contents.
    char* c = CreateSharedMemorySegment(name.c_str(), 8192, false);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "hello");
    EXPECT_EQ(c[4095], 'z');
    EXPECT_EQ(c[8191], 0);

    EXPECT_TRUE(CloseSharedMemorySegment(nullptr, 64));
    EXPECT_TRUE(CloseSharedMemorySegment(a, 0));
    EXPECT_TRUE(DetachSharedMemorySegment(b, 4096));
    EXPECT_TRUE(DetachSharedMemorySegment(a, 4096));
    EXPECT_TRUE(ShmExists(name));
    EXPECT_TRUE(CloseSharedMemorySegment(c, 8192));  // the creator's close removes the name
    EXPECT_FALSE(ShmExists(name));
}

TEST(SharedSegments, OpenerKeepsNameDestroyRemovesIt) {
    NameGuard g;
    std::string name = Unique("own");
    g.segments.push_back(name);
    char* a = CreateSharedMemorySegment(name.c_str(), 128, false);
    ASSERT_NE(a, nullptr);
    strcpy(a, "from parent");

    ReadyPipe ready;
    pid_t pid = fork();
    if (pid == 0) {
        char* b = OpenSharedMemorySegment(name.c_str(), 128);
        if (!b || strcmp(b, "from parent") != 0) _exit(1);
        strcpy(b + 64, "from child");
        CloseSharedMemorySegment(b, 128);  // only attached: keeps the name
        _exit(0);
    }
    ASSERT_EQ(ExitOrSignal(pid), 0);
    EXPECT_STREQ(a + 64, "from child");
    EXPECT_TRUE(ShmExists(name));

    // An attachment can still remove the name explicitly; the creator's
    // mapping stays usable.
    char* c = OpenSharedMemorySegment(name.c_str(), 128);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(DestroySharedMemorySegment(c, 128));
    EXPECT_FALSE(ShmExists(name));
    EXPECT_EQ(OpenSharedMemorySegment(name.c_str(), 128), nullptr);
    strcpy(a, "still mapped");
    EXPECT_STREQ(a, "still mapped");
    CloseSharedMemorySegment(a, 128);
}

TEST(SharedSegments, AccessModeIsNotNarrowedByUmask) {
    NameGuard g;
    std::string n1 = Unique("mode1"), n2 = Unique("mode2"), s1 = Unique("modesem");
    g.segments = {n1, n2};
    g.semaphores = {s1};
    mode_t old = umask(077);
    char* a = CreateSharedMemorySegment(n1.c_str(), 64, false);
    Semaphore sem(s1.c_str(), 1);
    uint32_t prev = SetSharedObjectMode(0600);
    char* b = CreateSharedMemorySegment(n2.c_str(), 64, false);
    SetSharedObjectMode(prev);
    umask(old);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm/Shmem_" + n1).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(stat(("/dev/shm/sem.Semaphore_" + s1).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(stat(("/dev/shm/Shmem_" + n2).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    CloseSharedMemorySegment(a, 64);
    CloseSharedMemorySegment(b, 64);
}

TEST(SharedSegments, ClearStaleMatchesOnlyThePortField) {
    NameGuard g;
    unsigned port = TestPort(47046);
    std::string P = std::to_string(port), tag = "ztclr" + std::to_string(getpid());
    struct Case {
        std::string segment;
        bool removed;
    };
    std::vector<Case> cases = {
        {tag + "_" + P, true},                // port at the end
        {tag + "_" + P + "_3", true},         // port field followed by a serial
        {tag + "_5000_" + P, false},          // another port's serial equal to our port
        {tag + "_" + P + "0", false},         // longer number
        {tag + "_1" + P, false},              // longer number
        {tag + "_x" + P, false},              // digits that are not a field
        {tag + "_nonumber", false},
    };
    for (auto& c : cases) {
        g.segments.push_back(c.segment);
        char* p = CreateSharedMemorySegment(c.segment.c_str(), 16, false);
        ASSERT_NE(p, nullptr);
        DetachSharedMemorySegment(p, 16);
    }
    std::string semHit = tag + "sem_" + P + "_1", semMiss = tag + "sem_9_" + P;
    g.semaphores = {semHit, semMiss};
    { Semaphore a(semHit.c_str(), 1), b(semMiss.c_str(), 1); }
    // An object that starts with neither prefix is never touched.
    std::string other = "/" + tag + "_" + P;
    int fd = shm_open(other.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    close(fd);

    ClearStaleSharedSegments((uint16_t)port);

    for (auto& c : cases) EXPECT_EQ(!ShmExists(c.segment), c.removed) << c.segment;
    EXPECT_NE(access(("/dev/shm/sem.Semaphore_" + semHit).c_str(), F_OK), 0);
    EXPECT_EQ(access(("/dev/shm/sem.Semaphore_" + semMiss).c_str(), F_OK), 0);
    EXPECT_EQ(access(("/dev/shm" + other).c_str(), F_OK), 0);
    shm_unlink(other.c_str());
}

// ---------- named locks across processes ----------

TEST(NamedMutex, SecondProcessTimesOutAndLogsLabel) {
    NameGuard g;
    std::string lock = Unique("lock");
    g.segments.push_back("Mutex_" + lock);
    Mutex owner(lock.c_str(), true);
    ASSERT_TRUE(owner.created);

    ReadyPipe ready, release;
    pid_t pid = fork();
    if (pid == 0) {
        Mutex m(lock.c_str(), false);
        if (m.created || !m.enter(1000, "child")) _exit(1);
        ready.signal();
        release.wait();
        m.leave();
        _exit(0);
    }
    ASSERT_TRUE(ready.wait());
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    bool got = owner.enter(100, "parent-label");
    long ms = ElapsedMs(t0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(got);
    EXPECT_GE(ms, 90);
    EXPECT_LT(ms, 10000);
    EXPECT_NE(out.find("Mutex enter timeout 100: 'parent-label'"), std::string::npos) << out;
    EXPECT_NE(out.find("held by 0"), std::string::npos) << out;  // holder is in another process
    release.signal();
    EXPECT_EQ(ExitOrSignal(pid), 0);
    EXPECT_TRUE(owner.enter(1000, "parent"));
    EXPECT_TRUE(owner.leave());
}

TEST(NamedMutex, RecoveredAfterHolderIsKilled) {
    NameGuard g;
    std::string lock = Unique("robust");
    g.segments.push_back("Mutex_" + lock);
    Mutex owner(lock.c_str(), true);

    ReadyPipe ready;
    pid_t pid = fork();
    if (pid == 0) {
        Mutex m(lock.c_str(), false);
        m.enter();
        m.enter();  // held twice when it dies
        ready.signal();
        pause();
        _exit(0);
    }
    ASSERT_TRUE(ready.wait());
    EXPECT_FALSE(owner.enter(50, "while held"));
    kill(pid, SIGKILL);
    EXPECT_EQ(ExitOrSignal(pid), 128 + SIGKILL);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(owner.enter(1000, "after kill"));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(owner.leave());
    // The lock is usable again from another process.
    pid = fork();
    if (pid == 0) {
        Mutex m(lock.c_str(), false);
        _exit(m.enter(1000, "next") && m.leave() ? 0 : 1);
    }
    EXPECT_EQ(ExitOrSignal(pid), 0);
}

// A waiter already asleep on the lock when its holder (another process)
// is killed takes it over from its wait, holds it once, and gives it back
// for others to take.
TEST(NamedMutex, AWaiterTakesOverFromAHolderKilledDuringItsWait) {
    NameGuard g;
    std::string lock = Unique("robustwait");
    g.segments.push_back("Mutex_" + lock);
    Mutex owner(lock.c_str(), true);

    ReadyPipe ready;
    pid_t pid = fork();
    if (pid == 0) {
        Mutex m(lock.c_str(), false);
        m.enter();
        ready.signal();
        pause();
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ready.wait());
    std::atomic<long> tid{0};
    std::atomic<int> taken{-1}, left{-1};
    std::thread waiter([&] {
        tid = syscall(SYS_gettid);
        bool in = owner.enter(120000, "waiter");
        taken = in;
        left = in && owner.leave();
    });
    // The waiter sleeps in the lock's wait (the kernel's view of its thread)
    // when the holder goes.
    const std::string futex = std::to_string(SYS_futex);
    auto asleep = [&] {
        std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
        std::string call;
        in >> call;
        return call == futex;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int seen = 0;
    while (seen < 5 && taken.load() < 0 && std::chrono::steady_clock::now() < until) {
        seen = tid.load() != 0 && asleep() ? seen + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen, 5) << "the waiter never slept on the lock";
    kill(pid, SIGKILL);
    EXPECT_EQ(ExitOrSignal(pid), 128 + SIGKILL);
    waiter.join();
    EXPECT_EQ(taken.load(), 1);
    EXPECT_EQ(left.load(), 1);
    pid = fork();
    if (pid == 0) {
        Mutex m(lock.c_str(), false);
        _exit(m.enter(1000, "next") && m.leave() ? 0 : 1);
    }
    EXPECT_EQ(ExitOrSignal(pid), 0);
}

TEST(NamedMutex, AttachedProcessKeepsTheNameCreatorRemovesIt) {
    NameGuard g;
    std::string lock = Unique("keep");
    std::string seg = "Mutex_" + lock;
    g.segments.push_back(seg);
    auto* owner = new Mutex(lock.c_str(), true);
    pid_t pid = fork();
    if (pid == 0) {
        {
            Mutex m(lock.c_str(), false);
            if (m.created || !m.enter(100, "c") || !m.leave()) _exit(1);
        }
        // Registry objects follow the same rule at exit.
        if (!EnterMutex(lock.c_str(), 100, true) || !LeaveMutex(lock.c_str())) _exit(2);
        ClearMutexRegistry();
        _exit(0);
    }
    EXPECT_EQ(ExitOrSignal(pid), 0);
    EXPECT_TRUE(ShmExists(seg));
    Mutex other(lock.c_str(), false);
    EXPECT_FALSE(other.created);
    EXPECT_TRUE(other.detach());
    EXPECT_FALSE(other.enter(0, "detached"));
    EXPECT_TRUE(ShmExists(seg));
    delete owner;
    EXPECT_FALSE(ShmExists(seg));
}

// ---------- semaphores and events across processes ----------

TEST(NamedSemaphore, StartsAtOneAndWakesAcrossProcesses) {
    NameGuard g;
    std::string name = GuardedSemaphore(g, "sem");
    Semaphore* s = GetSemaphore(name.c_str(), true);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->wait(0));
    EXPECT_FALSE(s->wait(0));

    pid_t pid = fork();
    if (pid == 0) {
        usleep(50000);
        _exit(SignalSemaphore(name.c_str()) ? 0 : 1);
    }
    EXPECT_TRUE(WaitForSemaphore(name.c_str(), 3000, false));
    EXPECT_EQ(ExitOrSignal(pid), 0);
    // The child's exit did not remove the name.
    sem_t* probe = sem_open(("/Semaphore_" + name).c_str(), 0);
    ASSERT_NE(probe, SEM_FAILED);
    sem_close(probe);

    EXPECT_TRUE(DestroySemaphore(name.c_str()));
    EXPECT_FALSE(DestroySemaphore(name.c_str()));
    EXPECT_EQ(sem_open(("/Semaphore_" + name).c_str(), 0), SEM_FAILED);
    EXPECT_EQ(GetSemaphore(name.c_str(), false), nullptr);
}

// A node restarted on a port removes the port's semaphores and makes new
// ones of the same names: a process's registry entry then follows the one
// that bears the name, so its waits meet the posts of processes that opened
// the name afresh.
TEST(NamedSemaphore, RegistryFollowsTheSemaphoreThatBearsTheNameNow) {
    NameGuard g;
    std::string name = GuardedSemaphore(g, "semnew");
    Semaphore* old = GetSemaphore(name.c_str(), true);
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(old->wait(0));
    EXPECT_TRUE(old->bearsName());
    ASSERT_EQ(sem_unlink(("/Semaphore_" + name).c_str()), 0);
    EXPECT_FALSE(old->bearsName());

    pid_t pid = fork();
    if (pid == 0) {
        ClearSemaphoreRegistry();  // a process that never saw the old one
        _exit(SignalSemaphore(name.c_str()) ? 0 : 1);
    }
    EXPECT_EQ(ExitOrSignal(pid), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitForSemaphore(name.c_str(), 3000, true));
    EXPECT_LT(ElapsedMs(t0), 2000);
    Semaphore* now = GetSemaphore(name.c_str(), true);
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE(now->bearsName());
}

// Body of a process that makes a named semaphore and is killed before its
// name appears; it only runs when started by the test below.
TEST(NamedSemaphore, MakerKilledBeforeTheName) {
    const char* name = std::getenv("ZULTA_SEM_MAKER");
    if (!name)
        GTEST_SKIP() << "started by NamedSemaphore.KillInsideCreationLeavesOnlyNamedLeftovers";
    Semaphore s(name, 1);
    _exit(3);  // not reached when the crash point ends the process
}

#ifdef ZULTA_CRASH_POINTS
// A process killed while making a named semaphore leaves no object without
// a name of the kit's own: its leftover carries the semaphore's name (and so
// its port), the port's stale clearing removes it, and the name can be made.
TEST(NamedSemaphore, KillInsideCreationLeavesOnlyNamedLeftovers) {
    const uint16_t port = TestPort(47204);
    ShmPortGuard guard(port);
    std::string name = "ztsem_" + std::to_string(port) + "_" + std::to_string(getpid());
    NameGuard g;
    g.semaphores.push_back(name);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ZULTA_SEM_MAKER", name.c_str(), 1);
        setenv("ZULTA_CRASH_AT", "shared-object-ready", 1);
        execl("/proc/self/exe", "test_shm_locks", "--gtest_filter=NamedSemaphore.MakerKilledBeforeTheName",
              static_cast<char*>(nullptr));
        _exit(98);
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(ExitOrSignal(pid), 128 + SIGKILL);
    std::string path = "/dev/shm/sem.Semaphore_" + name;
    std::string leftover = path + "_t" + std::to_string(pid) + "x0";
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(access(leftover.c_str(), F_OK), 0);
    ClearStaleSharedSegments(port);
    EXPECT_NE(access(leftover.c_str(), F_OK), 0);
    unlink(leftover.c_str());

    Semaphore made(name.c_str(), 1);
    EXPECT_TRUE(made.created);
    EXPECT_TRUE(made.wait(0));
    EXPECT_FALSE(made.wait(0));
}
#endif

TEST(NamedEvent, SignalReachesWaiterInAnotherProcess) {
    NameGuard g;
    std::string name = Unique("ev");
    g.segments.push_back("Event_" + name);
    ReadyPipe ready;
    pid_t pid = fork();
    if (pid == 0) {
        ready.signal();
        _exit(WaitForNextEvent(name.c_str(), 5000, true) ? 0 : 1);
    }
    ASSERT_TRUE(ready.wait());
    // The child may not wait yet; a signal without a waiter is lost, so keep
    // signalling until it has seen one.
    int rc = -1;
    for (int i = 0; i < 250; i++) {
        Event e(name.c_str());
        e.signal();
        e.detach();
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            rc = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
            break;
        }
        usleep(20000);
    }
    if (rc == -1) {
        kill(pid, SIGKILL);
        ExitOrSignal(pid);
    }
    EXPECT_EQ(rc, 0);
}

// ---------- local forms and registries ----------

TEST(LocalLocks, RecursionAndZeroTimeout) {
    Mutex m;
    ASSERT_TRUE(m.enter(0, "free"));
    ASSERT_TRUE(m.enter());
    ASSERT_TRUE(m.enter(10, "again"));
    auto tryOther = [&] {
        bool got = false;
        std::thread t([&] {
            got = m.enter(0, "other");
            if (got) m.leave();
        });
        t.join();
        return got;
    };
    testing::internal::CaptureStdout();
    EXPECT_FALSE(tryOther());
    m.leave();
    m.leave();
    EXPECT_FALSE(tryOther());
    testing::internal::GetCapturedStdout();
    m.leave();
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(m.osid, 0u);
    EXPECT_TRUE(tryOther());
}

TEST(LocalLocks, SemaphoreAndEventWaits) {
    Semaphore s(10);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.wait(50));
    EXPECT_GE(ElapsedMs(t0), 45);
    EXPECT_TRUE(s.signal());
    EXPECT_TRUE(s.wait(0));

    Event e;
    EXPECT_TRUE(e.signal());  // no waiter: lost
    EXPECT_FALSE(e.waitNext(50));
    std::thread t([&] {
        usleep(30000);
        e.signal();
    });
    EXPECT_TRUE(e.waitNext(2000));
    t.join();
}

TEST(Registries, LookupRules) {
    NameGuard g;
    std::string sem = Unique("regsem"), ev = Unique("regev"), mx = Unique("regmx");
    g.semaphores.push_back(sem);
    g.segments = {"Event_" + ev, "Mutex_" + mx};

    EXPECT_FALSE(SignalEvent(ev.c_str()));  // never creates
    EXPECT_FALSE(WaitForNextEvent(ev.c_str(), 0, false));
    EXPECT_FALSE(DestroyEvent(ev.c_str()));
    EXPECT_FALSE(ShmExists("Event_" + ev));

    EXPECT_EQ(GetSemaphore(sem.c_str(), false), nullptr);
    EXPECT_TRUE(SignalSemaphore(sem.c_str()));  // creates and registers
    Semaphore* s = GetSemaphore(sem.c_str(), false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(GetSemaphore(sem.c_str(), true), s);
    EXPECT_TRUE(s->wait(0));
    EXPECT_TRUE(s->wait(0));  // initial count 1 plus the signal
    EXPECT_TRUE(DestroySemaphore(sem.c_str()));

    EXPECT_FALSE(DestroyMutex(mx.c_str()));
    EXPECT_FALSE(EnterMutex(mx.c_str(), 0, false));
    EXPECT_FALSE(LeaveMutex(mx.c_str()));
    // The registry stays usable from another thread after the failures.
    bool ok = false;
    std::thread t([&] { ok = EnterMutex(mx.c_str(), 100, true) && LeaveMutex(mx.c_str()); });
    t.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(DestroyMutex(mx.c_str()));
    EXPECT_FALSE(ShmExists("Mutex_" + mx));
}

// A port is held by one process at a time, taken or refused in one step; a
// refusal names the holder; the hold ends with the holder's process however
// it ends (here SIGKILL), and a forked child of the holder holds nothing
// (it is refused naming its parent, and its release removes nothing).
TEST(PortLocks, OneHolderNamedAndFreedWithItsProcess) {
    const uint16_t port = TestPort(47960);
    ShmPortGuard guard(port);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        uint32_t other = 0;
        char ok = ClaimPort(port, other) ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    ASSERT_GT(holder, 0);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    uint32_t seen = 0;
    EXPECT_FALSE(ClaimPort(port, seen));
    EXPECT_EQ(seen, static_cast<uint32_t>(holder));
    EXPECT_EQ(PortHolder(port), static_cast<uint32_t>(holder));
    // Nobody removes the file of a held port.
    ClearStaleSharedSegments(port);
    EXPECT_EQ(access(PortLockFile(port).c_str(), F_OK), 0);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(PortHolder(port), 0u);
    ASSERT_TRUE(ClaimPort(port, seen));
    EXPECT_FALSE(ClaimPort(port, seen));  // held by this process already
    EXPECT_EQ(seen, static_cast<uint32_t>(getpid()));
    pid_t child = fork();
    if (child == 0) {
        uint32_t other = 0;
        bool refused = !ClaimPort(port, other) && other == static_cast<uint32_t>(getppid());
        ReleasePort(port, true);
        _exit(refused && PortHolder(port) == static_cast<uint32_t>(getppid()) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_EQ(access(PortLockFile(port).c_str(), F_OK), 0);
    EXPECT_EQ(PortHolder(port), static_cast<uint32_t>(getpid()));
    ReleasePort(port, true);
    EXPECT_NE(access(PortLockFile(port).c_str(), F_OK), 0);
    EXPECT_EQ(PortHolder(port), 0u);
    close(ready[0]);
    close(ready[1]);
}

// A port's lock file has the mode of the port's other objects, whatever the
// umask: a process of another user (nobody, where this test runs as root)
// can neither open it nor keep the port from every node by holding a read
// lock on it. A lock file left over with a wider mode is narrowed by its
// owner's next claim.
TEST(PortLocks, LockFileHasThePortObjectsMode) {
    const uint16_t port = TestPort(47961);
    ShmPortGuard guard(port);
    const std::string path = PortLockFile(port);
    for (mode_t mask : {022, 0}) {
        SCOPED_TRACE(mask);
        if (mask == 0) {  // a leftover, world-readable and writable
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fchmod(fd, 0666), 0);
            close(fd);
        }
        mode_t old = umask(mask);
        uint32_t holder = 0;
        bool claimed = ClaimPort(port, holder);
        umask(old);
        ASSERT_TRUE(claimed);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, GetSharedObjectMode() & 0777);
        ReleasePort(port, false);
    }
    if (geteuid() != 0)
        return;
    // Another user tries to hold the free port's file.
    pid_t other = fork();
    if (other == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            _exit(0);
        struct flock fl;
        std::memset(&fl, 0, sizeof(fl));
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &fl) != 0)
            _exit(0);
        pause();  // holds it until killed
        _exit(1);
    }
    ASSERT_GT(other, 0);
    uint32_t holder = 0;
    bool claimed = false;
    // Whatever the child got to, a claim made now must succeed.
    for (int i = 0; i < 200 && !claimed; i++) {
        int st = 0;
        if (waitpid(other, &st, WNOHANG) == other) {
            other = -1;
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
            break;
        }
        usleep(10000);
    }
    claimed = ClaimPort(port, holder);
    if (other > 0) {
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    }
    EXPECT_TRUE(claimed) << "held by " << holder;
    if (claimed)
        ReleasePort(port, true);
}

// What is planted at a port's lock file is never followed nor changed: a
// link (to a file of this user, or to a name where none is) and what is no
// plain file are refused, and so (as root) is a file of another user, each
// with a reason naming the owner; the target keeps its mode, and nothing
// is made where a link points.
TEST(PortLocks, PlantedLockFilesAreRefusedAndNothingElsewhereChanges) {
    const uint16_t port = TestPort(47962);
    ShmPortGuard guard(port);
    const std::string path = PortLockFile(port);
    char dirTemplate[] = "/tmp/zulta_portlink_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string target = dir + "/target";
    const std::string nowhere = dir + "/nowhere";
    struct Cleanup {
        std::string path, target, nowhere, dir;
        ~Cleanup() {
            unlink(path.c_str());
            unlink(target.c_str());
            unlink(nowhere.c_str());
            rmdir(dir.c_str());
        }
    } cleanup{path, target, nowhere, dir};
    int fd = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0600), 0);
    close(fd);

    const bool root = geteuid() == 0;
    struct Case {
        const char* name;
        std::function<bool()> plant;  // false: cannot be made here
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a link to a file of this user",
         [&] { return symlink(target.c_str(), path.c_str()) == 0 && (!root || lchown(path.c_str(), 65534, 65534) == 0); },
         "is a symbolic link (to '" },
        {"a link to a name where nothing is",
         [&] { return symlink(nowhere.c_str(), path.c_str()) == 0 && (!root || lchown(path.c_str(), 65534, 65534) == 0); },
         "is a symbolic link (to '"},
        {"a named pipe", [&] { return mkfifo(path.c_str(), 0600) == 0; }, "is not a plain file"},
        {"a file of another user",
         [&] {
             int f = root ? open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600) : -1;
             bool ok = f >= 0 && fchown(f, 65534, 65534) == 0 && fchmod(f, 0660) == 0;
             if (f >= 0)
                 close(f);
             return ok;
         },
         "belongs to user "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path.c_str());
        if (!c.plant()) {
            ASSERT_FALSE(root) << "root could not plant it: " << strerror(errno);
            continue;  // a file of another user needs root
        }
        uint32_t holder = 0;
        errno = 0;
        EXPECT_FALSE(ClaimPort(port, holder));
        EXPECT_EQ(holder, 0u);
        EXPECT_EQ(PortHolder(port), 0u);
        const std::string why = PortLockProblem();
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_NE(why.find(path), std::string::npos) << why;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        if (!S_ISLNK(st.st_mode) && !S_ISFIFO(st.st_mode)) {
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(st.st_mode & 07777, 0660u);
            EXPECT_NE(why.find("65534"), std::string::npos) << why;
        }
        // Where a link points nothing was made or changed.
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_NE(access(nowhere.c_str(), F_OK), 0);
        // The stale clearing of the port leaves what it did not make.
        ClearStaleSharedSegments(port);
    }
    unlink(path.c_str());
    uint32_t holder = 0;
    ASSERT_TRUE(ClaimPort(port, holder));
    EXPECT_EQ(PortLockProblem(), "");
    ReleasePort(port, true);
}
