// Embedded self-test of the clock and date breakdowns.
#include <zulta/MyrTime.h>
#include <zulta/UnitTestFramework.h>
#include <zulta/Utils.h>

namespace tevaku {

namespace {

// Prints a time difference as a sign followed by hours, minutes, seconds and microseconds, with
// the microseconds padded to six digits.
void DetailDif(const char* label, const MyrDateAndTime& d) {
    unittest::detail("%s%c%02u:%02u:%02u.%06u", label, d.negative ? '-' : '+', d.hour, d.min,
                     d.sec, d.usec);
}

}  // namespace

bool MyrTime_UnitTest() {
    unittest::progress(10, "time now and date breakdown");
    // The two readings sit on either side of a 10 ms sleep. The bounds further down treat readings
    // as microseconds, so about 10000 should lie between them.
    uint64_t t0 = GetTimeNow();
    utils::Sleep(10);
    uint64_t t1 = GetTimeNow();
    // A zero reading is taken as a clock failure and ends the test before any breakdown is done.
    if (t0 == 0 || t1 == 0) {
        unittest::fail("MyrTime test: GetTimeNow returned 0\n");
        return false;
    }
    // Equal readings also fail: the clock must strictly advance across the sleep.
    if (t0 >= t1) {
        unittest::fail("MyrTime test: time did not advance across Sleep\n");
        return false;
    }

    MyrDateAndTime d0 = GetDateAndTime(t0);
    MyrDateAndTime d1 = GetDateAndTime(t1);
    // The later time is passed first. Its `negative` flag carries the sign, which `DetailDif`
    // prints.
    MyrDateAndTime dif = GetTimeDifference(t1, t0);
    unittest::detail("Time0: %02u:%02u:%02u.%06u (%d + %d)", d0.hour, d0.min, d0.sec, d0.usec,
                     d0.tzsec, d0.dstsec);
    unittest::detail("Time1: %02u:%02u:%02u.%06u (%d + %d)", d1.hour, d1.min, d1.sec, d1.usec,
                     d1.tzsec, d1.dstsec);
    DetailDif("Dif:   ", dif);

    unittest::progress(30, "repeated sleep timing");
    const int rounds = 100;
    uint64_t loopStart = GetTimeNow();
    // A sleep that ends early is a fault of the clock or the sleep. One that
    // ends late can be the machine's doing (another process had the CPU), so
    // a late round is measured again a few times before it counts.
    const int LATE_RETRIES = 5;
    for (int i = 0; i < rounds; i++) {
        uint64_t a = 0, b = 0;
        int64_t us = 0;
        // Runs at most `LATE_RETRIES` + 1 = 6 attempts. Only a late wake (over 30000 us) is
        // retried. An early one breaks out at once and is judged below.
        for (int attempt = 0; attempt <= LATE_RETRIES; attempt++) {
            a = GetTimeNow();
            utils::Sleep(10);
            b = GetTimeNow();
            // The unsigned difference is cast to signed, so a clock that stepped backwards gives a
            // negative value that fails the lower bound.
            us = static_cast<int64_t>(b - a);
            if (us <= 30000)
                break;
            unittest::detail("round %d woke late (%lld us), measured again", i, static_cast<long long>(us));
        }
        // The accepted window is 8000 to 30000 us around the 10 ms sleep. For example, 7999 us
        // fails on the first try, and 31000 us fails only after all six attempts were late.
        if (us < 8000 || us > 30000) {
            MyrDateAndTime d = GetTimeDifference(b, a);
            unittest::detail("Dif [%d]:   %c%02u:%02u:%02u.%06u (%llu - %llu = %lld)", i,
                             d.negative ? '-' : '+', d.hour, d.min, d.sec, d.usec,
                             static_cast<unsigned long long>(b), static_cast<unsigned long long>(a),
                             static_cast<long long>(us));
            unittest::fail("MyrTime test: sleep timing out of range at iteration %d (dif=%lld us)\n",
                           i, static_cast<long long>(us));
            return false;
        }
        // Integer arithmetic: the last round, i = 99, reports 30 + 5940/100 = 89.
        unittest::progress(30 + 60 * i / rounds, "repeated sleep timing");
    }
    // The total includes retries and logging, so the reported average can exceed the sleep time
    // alone.
    uint64_t loopTime = GetTimeNow() - loopStart;
    unittest::metric("avg_sleep10_latency", static_cast<double>(loopTime) / rounds, "us", false);
    unittest::progress(100, "done");
    return true;
}

void Register_MyrTime_Tests() {
    UnitTestRunner::instance().registerTest("myrtime", MyrTime_UnitTest,
                                            "Time now, date breakdown, and sleep timing accuracy",
                                            "core", true);
}

}  // namespace tevaku
