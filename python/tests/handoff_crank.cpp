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
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tevaku {
class MyrAPI;
}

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
