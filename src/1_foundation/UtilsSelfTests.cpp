// Registration of the utilities module's self-tests.
#include <zulta/UnitTestFramework.h>
#include <zulta/Utils.h>

namespace tevaku {

namespace {

// Wrappers with internal linkage that pass each utils unit test to the runner as a plain
// bool-returning function, returning its result unchanged.
bool Test_Utils() { return utils::UnitTest_Utils(); }
bool Test_Timer() { return utils::UnitTest_Timer(); }
bool Test_ProbeProcessWait() { return utils::UnitTest_ProbeProcessWait(); }

}  // namespace

void Register_Utils_Tests() {
    // All three tests are registered on the one runner instance, each under the group "util" with
    // its last argument set to true.
    UnitTestRunner& r = UnitTestRunner::instance();
    r.registerTest("utils", Test_Utils,
                   "Bitfield slot allocation: SetBit/SetBitN, first-free and last-occupied searches",
                   "util", true);
    r.registerTest("timer", Test_Timer, "Timer scheduling and trigger delivery via waitForTimer",
                   "util", true);
    r.registerTest("utils_probe_wait", Test_ProbeProcessWait,
                   "ProbeProcessWait: stdin-blocked child detected, busy child not flagged, cpuTimeMs grows",
                   "util", true);
}

}  // namespace tevaku
