// Crash points for tests of crash recovery.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <zulta/Utils.h>

namespace tevaku {
namespace utils {

#ifdef ZULTA_CRASH_POINTS
namespace {
// The step to die at, read once from the environment.
struct CrashTarget {
    const char* step = nullptr;
    std::atomic<long> passesLeft{1};
    CrashTarget() {
        step = std::getenv("ZULTA_CRASH_AT");
        if (step && !*step)
            step = nullptr;
        if (const char* n = std::getenv("ZULTA_CRASH_COUNT")) {
            long v = std::strtol(n, nullptr, 10);
            passesLeft = v > 0 ? v : 1;
        }
    }
};
CrashTarget& Target() {
    static CrashTarget target;
    return target;
}
}  // namespace

void CrashPoint(const char* step) {
    CrashTarget& t = Target();
    if (!t.step || !step || std::strcmp(t.step, step) != 0)
        return;
    if (t.passesLeft.fetch_sub(1) == 1)
        ::kill(::getpid(), SIGKILL);
}

namespace {
std::atomic<StepHook> g_stepHook{nullptr};
}  // namespace

void SetStepHook(StepHook hook) { g_stepHook.store(hook); }

void StepPoint(const char* step) {
    if (StepHook hook = g_stepHook.load())
        hook(step);
}
#else
// Without crash points nothing is read from the environment and no step ends
// the process.
void CrashPoint(const char*) {}
void SetStepHook(StepHook) {}
void StepPoint(const char*) {}
#endif

}  // namespace utils
}  // namespace tevaku
