// Thread primitives, CPU time, priorities, the shutdown-signal thread and
// small platform helpers.
#include <zulta/Utils.h>

#include "KitThreads.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <memory>
#include <mutex>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZULTA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(ZULTA_ASAN)
#define ZULTA_ASAN 1
#endif
#ifndef ZULTA_ASAN
#define ZULTA_ASAN 0
#endif
#if ZULTA_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tevaku {
namespace utils {

namespace {

// Book-keeping for threads started through CreateThread: the entry
// trampoline flags the record when the thread function returns or the thread
// is cancelled, so a finished but not yet joined thread is told apart from a
// running one without touching a handle that may already be gone.
struct ThreadTrack {
    THREAD_FUNCTION func = nullptr;
    void* args = nullptr;
    std::atomic<bool> finished{false};
    // Whether the thread works for a program's thread whose mask it keeps
    // (a kit thread, or a thread started from one), and that mask.
    bool forProgram = false;
    sigset_t programMask;
};

// The asynchronous signals a program may handle. The threads the kit starts
// keep them blocked from their first instruction on, so that the kernel
// hands a process-directed one to a thread of the program's own (where, for
// example, an interpreter's main thread waits to be interrupted), never to a
// pool, main loop, manager or monitor thread of the kit. Signals that a
// thread's own action raises (faults, SIGPIPE, SIGXFSZ), SIGPROF and the
// real-time signals stay as the program set them.
void FillAsyncSignals(sigset_t& set) {
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGCHLD, SIGCONT,
                    SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH, SIGIO, SIGPWR})
        sigaddset(&set, sig);
}

// A thread that works for the program's thread behind it keeps that
// thread's mask here: a kit thread, a thread started from one, a timer's
// notification thread running a beat.
thread_local bool t_forProgram = false;
thread_local sigset_t t_programMask;

// A child forked from such a thread is a program of its own: its only
// thread takes the signals again as the program's thread did.
void ChildTakesSignalsAgain() {
    if (!t_forProgram) return;
    t_forProgram = false;
    pthread_sigmask(SIG_SETMASK, &t_programMask, nullptr);
}
struct ForkUnblocks {
    ForkUnblocks() { pthread_atfork(nullptr, nullptr, ChildTakesSignalsAgain); }
} forkUnblocks;

std::mutex& TrackLock() {
    static std::mutex* m = new std::mutex();
    return *m;
}

std::map<pthread_t, std::shared_ptr<ThreadTrack>>& TrackMap() {
    static auto* m = new std::map<pthread_t, std::shared_ptr<ThreadTrack>>();
    return *m;
}

// A fork waits until no thread is between taking a record and adding it,
// holding the lock across the fork. The child has none of the parent's
// threads: it starts with no records.
void TrackBeforeFork() { TrackLock().lock(); }
void TrackAfterForkParent() { TrackLock().unlock(); }
void TrackAfterForkChild() {
    TrackMap().clear();
    TrackLock().unlock();
}
struct TrackForkHook {
    TrackForkHook() { pthread_atfork(TrackBeforeFork, TrackAfterForkParent, TrackAfterForkChild); }
} g_trackForkHook;

std::shared_ptr<ThreadTrack> FindTrack(pthread_t thread) {
    std::lock_guard<std::mutex> g(TrackLock());
    auto it = TrackMap().find(thread);
    if (it == TrackMap().end()) return nullptr;
    return it->second;
}

// Drops the record of a joined thread. Only the record that was the
// thread's own goes: once the join returned, a new thread may have been
// given the same handle, and its record stays.
void ForgetTrack(pthread_t thread, const std::shared_ptr<ThreadTrack>& own) {
    std::lock_guard<std::mutex> g(TrackLock());
    auto it = TrackMap().find(thread);
    if (it != TrackMap().end() && own && it->second == own)
        TrackMap().erase(it);
}

thread_local void* t_nextStack = nullptr;
thread_local size_t t_nextStackSize = 0;

void MarkFinished(void* p) {
    static_cast<std::shared_ptr<ThreadTrack>*>(p)->get()->finished.store(true);
}

// Runs only when the thread is cancelled (or calls pthread_exit): the
// unwinding skips the normal return.
void MarkCancelled(void* p) {
#if ZULTA_ASAN
    // The frames the cancellation unwound never returned, so AddressSanitizer
    // still marks the guard zones around their locals. As the unwinding goes
    // on (the holder below is released on the way), the sanitizer's own
    // no-return handling calls sigaltstack with a local that lands on those
    // stale marks, and reports a stack-buffer-overflow that is none. Clear the
    // marks below this frame before that happens.
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
            char* low = static_cast<char*>(addr);
            char* here = static_cast<char*>(__builtin_frame_address(0));
            if (here > low && here <= low + size)
                ASAN_UNPOISON_MEMORY_REGION(low, static_cast<size_t>(here - low));
        }
        pthread_attr_destroy(&attr);
    }
#endif
    MarkFinished(p);
}

void* ThreadTrampoline(void* p) {
    std::unique_ptr<std::shared_ptr<ThreadTrack>> holder(
        static_cast<std::shared_ptr<ThreadTrack>*>(p));
    void* result = nullptr;
    t_forProgram = (*holder)->forProgram;
    t_programMask = (*holder)->programMask;
    pthread_cleanup_push(MarkCancelled, holder.get());
    result = (*holder)->func((*holder)->args);
    pthread_cleanup_pop(0);
    MarkFinished(holder.get());
    return result;
}

// Starts func(args) on a new joinable thread. A kit thread blocks the
// asynchronous signals from its first instruction on (they are blocked in
// the creating thread for the moment of its creation, and the new thread
// inherits them); any other thread starts with its creator's mask, as a
// plain POSIX thread does.
bool StartThread(THREAD_FUNCTION func, void* args, pthread_t& thread, uint32_t& osID, bool kit) {
    if (!func) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
    if (t_nextStack) {
        pthread_attr_setstack(&attr, t_nextStack, t_nextStackSize);
        t_nextStack = nullptr;
        t_nextStackSize = 0;
    }

    auto track = std::make_shared<ThreadTrack>();
    track->func = func;
    track->args = args;
    auto* arg = new std::shared_ptr<ThreadTrack>(track);

    sigset_t callerMask;
    if (kit) {
        sigset_t async;
        FillAsyncSignals(async);
        pthread_sigmask(SIG_BLOCK, &async, &callerMask);
    } else {
        pthread_sigmask(SIG_SETMASK, nullptr, &callerMask);
    }
    track->forProgram = kit || t_forProgram;
    track->programMask = t_forProgram ? t_programMask : callerMask;

    pthread_t h;
    int rc;
    {
        // Hold the lock across creation so the record exists before anyone
        // can ask about the new handle.
        std::lock_guard<std::mutex> g(TrackLock());
        rc = pthread_create(&h, &attr, ThreadTrampoline, arg);
        if (rc == 0) TrackMap()[h] = track;
    }
    if (kit) pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return false;
    }
    thread = h;
    osID = (uint32_t)(uint64_t)h;
    Sleep(0);
    return true;
}

uint64_t TimespecToMicros(const timespec& ts) {
    return (uint64_t)ts.tv_sec * 1000000ULL + (uint64_t)ts.tv_nsec / 1000ULL;
}

}  // namespace

bool CreateThread(THREAD_FUNCTION func, void* args, pthread_t& thread, uint32_t& osID) {
    return StartThread(func, args, thread, osID, false);
}

bool CreateKitThread(THREAD_FUNCTION func, void* args, pthread_t& thread, uint32_t& osID) {
    return StartThread(func, args, thread, osID, true);
}

namespace {

// The shutdown signals BlockShutdownSignals blocked that the program's
// thread had not blocked itself (one bit per signal number), for the whole
// process: they are blocked only so that the signal thread receives them,
// and no child process is meant to start with them blocked.
std::atomic<uint64_t> g_kitBlockedSignals{0};

// The mask of the program's thread behind the calling thread, as it is.
void OwnProgramMask(sigset_t& mask) {
    if (t_forProgram)
        mask = t_programMask;
    else
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
}

}  // namespace

void ProgramSignalMask(sigset_t& mask) {
    OwnProgramMask(mask);
    const uint64_t kit = g_kitBlockedSignals.load();
    for (int sig = 1; sig < 64; sig++)
        if (kit & (1ULL << sig)) sigdelset(&mask, sig);
}

void WorkForProgram(const sigset_t& mask) {
    t_programMask = mask;
    t_forProgram = true;
}

void UseStackForNextThread(void* stack, size_t size) {
    t_nextStack = stack;
    t_nextStackSize = stack ? size : 0;
}

bool IsThreadRunning(pthread_t thread) {
    if (thread == 0) return false;
    if (auto t = FindTrack(thread)) return !t->finished.load();
    return pthread_kill(thread, 0) == 0;
}

bool CheckForThreadFinished(pthread_t thread) {
    return !IsThreadRunning(thread);
}

bool ReapThread(pthread_t& thread) {
    if (thread != 0) {
        auto own = FindTrack(thread);
        pthread_join(thread, nullptr);
        ZULTA_STEP_POINT("utils.joined");
        ForgetTrack(thread, own);
        thread = 0;
    }
    return true;
}

bool TryReapThread(pthread_t& thread) {
    if (thread == 0) return true;
    auto own = FindTrack(thread);
    if (pthread_tryjoin_np(thread, nullptr) != 0) return false;
    ForgetTrack(thread, own);
    thread = 0;
    return true;
}

bool WaitForThreadToFinish(pthread_t thread, uint32_t timeoutMS) {
    if (thread == 0) return false;
    auto own = FindTrack(thread);
    int rc;
    if (timeoutMS == 0) {
        rc = pthread_join(thread, nullptr);
    } else {
        // On the monotonic clock. ThreadSanitizer does not see a join by
        // pthread_clockjoin_np, so its builds wait on the wall clock.
        timespec ts;
#if defined(__SANITIZE_THREAD__)
        if (!CalcTimeout(ts, timeoutMS)) return false;
        rc = pthread_timedjoin_np(thread, nullptr, &ts);
#else
        if (!CalcMonotonicTimeout(ts, timeoutMS)) return false;
        rc = pthread_clockjoin_np(thread, nullptr, CLOCK_MONOTONIC, &ts);
#endif
    }
    if (rc != 0) return false;
    ForgetTrack(thread, own);
    return true;
}

bool TerminateThread(pthread_t thread) {
    if (thread == 0) return true;
    auto own = FindTrack(thread);
    pthread_cancel(thread);
    int rc = pthread_join(thread, nullptr);
    ForgetTrack(thread, own);
    return rc == 0;
}

// Stopping a single thread is not possible on this platform without stopping
// the whole process, so these report failure instead.
bool PauseThread(pthread_t) { return false; }
bool ContinueThread(pthread_t) { return false; }

bool SignalThread(pthread_t, int32_t) { return false; }

bool GetCurrentThread(pthread_t& thread) {
    thread = pthread_self();
    return true;
}

bool GetCurrentThreadUniqueID(uint32_t& id) {
    id = (uint32_t)(uint64_t)pthread_self();
    return true;
}

// The kernel thread id is asked for once per thread: a system call costs
// more than a whole uncontended lock, and every lock enter records its
// holder. A forked child starts with a fresh id, so the cache is cleared in
// the child (the forking thread is the only one there).
namespace {
thread_local uint32_t t_osThreadID = 0;
void ClearCachedThreadID() { t_osThreadID = 0; }
struct ThreadIDForkHook {
    ThreadIDForkHook() { pthread_atfork(nullptr, nullptr, ClearCachedThreadID); }
} g_threadIDForkHook;
}  // namespace

bool GetCurrentThreadOSID(uint32_t& id) {
    if (t_osThreadID == 0) {
        long tid = syscall(SYS_gettid);
        if (tid <= 0) return false;
        t_osThreadID = (uint32_t)tid;
    }
    id = t_osThreadID;
    return true;
}

uint32_t GetThreadStatColAbility() { return THREAD_STATS_ADHOC; }

bool GetCPUTicks(pthread_t thread, uint64_t& ticks) {
    ticks = 0;
    clockid_t cid;
    if (pthread_getcpuclockid(thread, &cid) != 0) return false;
    timespec ts;
    if (clock_gettime(cid, &ts) != 0) return false;
    ticks = TimespecToMicros(ts);
    return true;
}

bool GetCPUTicks(uint64_t& ticks) {
    ticks = 0;
    timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return false;
    ticks = TimespecToMicros(ts);
    return true;
}

bool GetProcessCPUTicks(uint32_t pid, uint64_t& ticks) {
    ticks = 0;
    clockid_t cid;
    if (clock_getcpuclockid((pid_t)pid, &cid) != 0) return false;
    timespec ts;
    if (clock_gettime(cid, &ts) != 0) return false;
    ticks = TimespecToMicros(ts);
    return true;
}

bool GetProcessCPUTicks(uint64_t& ticks) {
    ticks = 0;
    timespec ts;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return false;
    ticks = TimespecToMicros(ts);
    return true;
}

namespace {

bool ReadFirstLine(const char* path, char* buf, size_t len) {
    FILE* f = fopen(path, "re");
    if (!f) return false;
    bool ok = fgets(buf, (int)len, f) != nullptr;
    fclose(f);
    return ok && buf[0] != 0 && buf[0] != '\n';
}

bool ReadMachineTicks(uint64_t& total, uint64_t& idle) {
    char line[1024];
    if (!ReadFirstLine("/proc/stat", line, sizeof(line))) return false;
    unsigned long long v[10];
    int n = sscanf(line, "cpu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                   &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
    if (n < 10) return false;
    total = 0;
    for (int i = 0; i < 10; i++) total += v[i];
    idle = v[3];
    return true;
}

bool ReadProcessTicks(uint32_t pid, uint64_t& total) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
    char line[4096];
    if (!ReadFirstLine(path, line, sizeof(line))) return false;
    // The command name is in parentheses and may itself contain blanks.
    const char* p = strrchr(line, ')');
    if (!p) return false;
    p++;
    // Skip state and the ten numbers that follow it.
    char state;
    unsigned long long skip[10];
    unsigned long long ut, st, cut, cst;
    int n = sscanf(p, " %c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
                   &state, &skip[0], &skip[1], &skip[2], &skip[3], &skip[4], &skip[5], &skip[6],
                   &skip[7], &skip[8], &skip[9], &ut, &st, &cut, &cst);
    if (n < 15) return false;
    total = ut + st + cut + cst;
    return true;
}

}  // namespace

bool GetOSCPUUsage(double& percentUse) {
    static uint64_t PreviousTotalTicks = 0;
    static uint64_t PreviousIdleTicks = 0;
    percentUse = 0.0;
    uint64_t total, idle;
    if (!ReadMachineTicks(total, idle)) return false;
    uint64_t totalDelta = total - PreviousTotalTicks;
    uint64_t idleDelta = idle - PreviousIdleTicks;
    double q = totalDelta ? (double)idleDelta / (double)totalDelta : 0.0;
    percentUse = 1.0 - q;
    PreviousTotalTicks = total;
    PreviousIdleTicks = idle;
    return true;
}

bool GetProcAndOSCPUUsage(uint32_t pid, double& procPercentUse, double& osPercentUse,
                          uint64_t& prevOSTicks, uint64_t& prevOSIdleTicks,
                          uint64_t& prevProcTicks) {
    procPercentUse = 0.0;
    osPercentUse = 0.0;
    uint64_t total, idle, proc;
    if (!ReadMachineTicks(total, idle)) return false;
    if (!ReadProcessTicks(pid, proc)) return false;
    uint64_t totalDelta = total - prevOSTicks;
    uint64_t idleDelta = idle - prevOSIdleTicks;
    uint64_t procDelta = proc - prevProcTicks;
    double q = totalDelta ? (double)idleDelta / (double)totalDelta : 0.0;
    osPercentUse = 1.0 - q;
    procPercentUse = totalDelta ? (double)procDelta / (double)totalDelta : 0.0;
    prevOSTicks = total;
    prevOSIdleTicks = idle;
    prevProcTicks = proc;
    return true;
}

bool GetProcAndOSCPUUsage(double& procPercentUse, double& osPercentUse, uint64_t& prevOSTicks,
                          uint64_t& prevOSIdleTicks, uint64_t& prevProcTicks) {
    return GetProcAndOSCPUUsage(GetLocalProcessID(), procPercentUse, osPercentUse, prevOSTicks,
                                prevOSIdleTicks, prevProcTicks);
}

int ToOSPriority(int pri) {
    if (pri == 0) return 40;
    if (pri >= 90) return 60;
    if (pri >= 80) return 55;
    if (pri >= 70) return 40;
    if (pri >= 60) return 35;
    if (pri >= 50) return 30;
    if (pri >= 40) return 25;
    if (pri >= 30) return 20;
    if (pri >= 20) return 15;
    if (pri >= 10) return 10;
    return 5;
}

int FromOSPriority(int pri) { return pri; }

bool SetThreadPriority(pthread_t thread, uint16_t priority) {
    sched_param sp;
    memset(&sp, 0, sizeof(sp));
    sp.sched_priority = ToOSPriority(priority);
    return pthread_setschedparam(thread, SCHED_FIFO, &sp) == 0;
}

bool GetThreadPriority(pthread_t thread, uint16_t& priority) {
    if (sched_getscheduler(0) < 0) return false;
    int policy;
    sched_param sp;
    if (pthread_getschedparam(thread, &policy, &sp) != 0) return false;
    priority = (uint16_t)FromOSPriority(sp.sched_priority);
    return true;
}

// ---- shutdown-signal thread ----

static pthread_t g_signalThread = 0;
static bool g_signalThreadRunning = false;
static volatile sig_atomic_t g_signalThreadStop = 0;
static ShutdownSignalCallback g_shutdownCallback = nullptr;
static uint32_t g_shutdownSignalCount = 0;

static void FillShutdownSet(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR2);
}

static void* SignalThreadMain(void*) {
    sigset_t set;
    FillShutdownSet(set);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGUSR2 || g_signalThreadStop) break;
        g_shutdownSignalCount++;
        if (g_shutdownCallback) g_shutdownCallback(sig, (int)g_shutdownSignalCount);
    }
    return nullptr;
}

bool BlockShutdownSignals() {
    sigset_t set, before;
    FillShutdownSet(set);
    OwnProgramMask(before);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    uint64_t added = 0;
    for (int sig = 1; sig < 64; sig++)
        if (sigismember(&set, sig) == 1 && sigismember(&before, sig) != 1) added |= 1ULL << sig;
    g_kitBlockedSignals.fetch_or(added);
    return true;
}

// A forked copy of the process has no signal thread: it starts its own
// when it asks for one.
static void SignalThreadAfterForkChild() {
    g_signalThreadRunning = false;
    g_signalThread = 0;
}
static const int g_signalThreadForkHook =
    pthread_atfork(nullptr, nullptr, SignalThreadAfterForkChild);

bool StartSignalThread(ShutdownSignalCallback callback) {
    (void)g_signalThreadForkHook;
    if (g_signalThreadRunning) return true;
    g_shutdownCallback = callback;
    g_signalThreadStop = 0;
    g_shutdownSignalCount = 0;
    BlockShutdownSignals();
    if (pthread_create(&g_signalThread, nullptr, SignalThreadMain, nullptr) != 0) return false;
    g_signalThreadRunning = true;
    return true;
}

bool StopSignalThread() {
    if (!g_signalThreadRunning) return true;
    g_signalThreadStop = 1;
    pthread_kill(g_signalThread, SIGUSR2);
    pthread_join(g_signalThread, nullptr);
    g_signalThreadRunning = false;
    g_shutdownCallback = nullptr;
    g_signalThread = 0;
    return true;
}

// ---- other ----

// A sleep is where a cancelled thread usually is: its unwind leaves this
// frame without its epilogue, so under the address sanitizer the poisoned
// guard zones of its locals would stay on a stack that the unwind's later
// frames reuse. Its one local is therefore left unguarded.
#if defined(__SANITIZE_ADDRESS__)
__attribute__((no_sanitize_address))
#endif
bool Sleep(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return true;
    }
    // The whole time asked, however many signal handlers run meanwhile.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += (time_t)(ms / 1000u);
    deadline.tv_nsec += (long)(ms % 1000u) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    return true;
}

std::list<std::string> GetProgramTrace() {
    std::list<std::string> lines;
    void* frames[200];
    int n = backtrace(frames, 200);
    char** syms = backtrace_symbols(frames, n);
    if (!syms) return lines;
    for (int i = 0; i < n; i++) lines.push_back(syms[i] ? syms[i] : "");
    free(syms);
    return lines;
}

std::string PrintProgramTrace(uint32_t startLine, uint32_t endLine) {
    std::list<std::string> lines = GetProgramTrace();
    std::string out;
    uint32_t num = 0;
    for (const auto& l : lines) {
        num++;
        if (num > startLine && (endLine == 0 || num <= endLine)) {
            out += " -";
            out += l;
            out += "\n";
        }
    }
    return out;
}

int32_t AtomicIncrement32(volatile int32_t& value) {
    return __atomic_add_fetch(&value, 1, __ATOMIC_SEQ_CST);
}
int32_t AtomicDecrement32(volatile int32_t& value) {
    return __atomic_sub_fetch(&value, 1, __ATOMIC_SEQ_CST);
}
int64_t AtomicIncrement64(volatile int64_t& value) {
    return __atomic_add_fetch(&value, 1, __ATOMIC_SEQ_CST);
}
int64_t AtomicDecrement64(volatile int64_t& value) {
    return __atomic_sub_fetch(&value, 1, __ATOMIC_SEQ_CST);
}

uint32_t GetLocalProcessID() { return (uint32_t)getpid(); }

bool GetDesktopSize(uint32_t& width, uint32_t& height) {
    width = 0;
    height = 0;
    return false;
}

bool RenameConsoleWindow(const char*, bool) { return false; }
bool MoveConsoleWindow(int32_t, int32_t, int32_t, int32_t) { return false; }

}  // namespace utils
}  // namespace tevaku
