// Native cranks for the Python component tests.
//
// HandToPython: a host's crank for a Python component. It does not take the
// input, so every input stays queued on the component's API, and ends the
// run at once. The Python component waits for that input on its own thread.
//
// ForkAndExit: a crank that forks on each of its runs, as a native crank of
// a Python program may, on a thread of the space's pool that holds no
// interpreter lock. The child ends at once through exit(0), so that its
// exit handlers and the destructors of static objects run in it; the crank
// waits for the child (and kills it when it has not ended within 60 s) and
// counts how it ended, which the test reads with ForkResults (through
// ctypes, from the same library). It leaves its input queued, as
// HandToPython does.
//
// Locks held for a while, for the tests of what a call does when its timed
// lock is not had (called through ctypes, which lets the interpreter lock
// go meanwhile): HoldApiLock takes an API's lock on a thread of its own and
// keeps it until ReleaseApiLock; ArmForkHold makes the next fork wait in its
// prepare step until ReleaseForkHold (or 60 s), and ForkHeld forks (the
// child ends at once). The library's fork handler is registered when it is
// loaded: loaded after the module and before the first space is made, its
// prepare step runs after the spaces' own, which takes every space's pool
// lock, so the pool locks are held while it waits, and before the module's
// own (the log's lock is free meanwhile).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zulta/MyrAPI.h>

extern "C" int8_t HandToPython(tevaku::MyrAPI*) { return -1; }

namespace {

std::atomic<int> forksClean{0};
std::atomic<int> forksFailed{0};
std::atomic<int> lastFailure{0};  // the wait status of the last child that failed (-1: hung, -2: no fork)

void Failed(int status) {
    lastFailure = status;
    forksFailed++;
}

}  // namespace

extern "C" int8_t ForkAndExit(tevaku::MyrAPI*) {
    const pid_t pid = fork();
    if (pid == 0)
        exit(0);
    if (pid < 0) {
        Failed(-2);
        return -1;
    }
    timespec pause{0, 1000000};
    for (int waited = 0;; waited++) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                forksClean++;
            else
                Failed(status);
            return -1;
        }
        if (waited >= 60000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            Failed(-1);
            return -1;
        }
        nanosleep(&pause, nullptr);
    }
}

extern "C" void ForkResults(int* clean, int* failed, int* last) {
    *clean = forksClean;
    *failed = forksFailed;
    *last = lastFailure;
}

namespace {

// Waits up to 60 s while flag holds value.
void WaitWhile(std::atomic<int>& flag, int value) {
    timespec pause{0, 1000000};
    for (int i = 0; i < 60000 && flag.load() == value; i++)
        nanosleep(&pause, nullptr);
}

std::atomic<int> apiLock{0};  // 0 free, 1 taking, 2 held, 3 let go
std::thread* apiLockHolder = nullptr;

std::atomic<int> forkHold{0};  // 0 idle, 1 armed, 2 holding, 3 let go
void HoldFork() {
    int armed = 1;
    if (forkHold.compare_exchange_strong(armed, 2))
        WaitWhile(forkHold, 2);
}
struct ForkHoldHook {
    ForkHoldHook() { pthread_atfork(HoldFork, nullptr, nullptr); }
} forkHoldHook;

}  // namespace

// Takes the lock of the API at address and keeps it until ReleaseApiLock;
// true once it is held.
extern "C" int HoldApiLock(uint64_t address) {
    if (apiLockHolder)
        return 0;
    pthread_mutex_t* lock = reinterpret_cast<tevaku::MyrAPI*>(address)->apiMutex.mutex;
    apiLock = 1;
    apiLockHolder = new std::thread([lock] {
        pthread_mutex_lock(lock);
        apiLock = 2;
        WaitWhile(apiLock, 2);
        pthread_mutex_unlock(lock);
    });
    WaitWhile(apiLock, 1);
    return apiLock == 2;
}

extern "C" void ReleaseApiLock() {
    apiLock = 3;
    if (apiLockHolder) {
        apiLockHolder->join();
        delete apiLockHolder;
        apiLockHolder = nullptr;
    }
    apiLock = 0;
}

extern "C" void ArmForkHold() { forkHold = 1; }
extern "C" int ForkHoldHolding() { return forkHold == 2; }
extern "C" void ReleaseForkHold() { forkHold = 3; }

// Forks; the child ends at once. The child's wait status, or -1.
extern "C" int ForkHeld() {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}
