/*
 * Tests the time kit: a clock reading in microseconds since year 0, made of a monotonic reading
 * plus a stored offset (CurrentTMC) and a net adjustment, that re-measures the offset in master
 * mode and keeps an adopted one in slave mode; then date breakdown, text output, parsing, HTTP
 * dates, name tables and the registered self-test. Checks that change the process-wide clock state
 * run through InChild, so the forked child alters its own copy and the parent's clock stays as it
 * was. ZoneGuard pins TZ for zone-dependent checks. UTC, WallNow and MonoNow give expected values
 * in the kit's units, independent of the code under test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zulta/MyrTime.h>
#include <zulta/UnitTestFramework.h>
#include <zulta/Utils.h>

using namespace tevaku;

namespace {

// Pins the process time zone for one test and restores it afterwards.
class ZoneGuard {
public:
    // Whether TZ was set is recorded separately from its value, so the destructor can tell whether
    // to restore the old value or remove the variable. tzset makes the C library re-read TZ at
    // once, so the following local-time conversions use the new zone.
    explicit ZoneGuard(const char* zone) {
        const char* old = getenv("TZ");
        hadOld = old != nullptr;
        if (old)
            oldValue = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Undoes the constructor in the same two steps. The second tzset is needed so later tests see
    // the restored zone rather than the pinned one.
    ~ZoneGuard() {
        if (hadOld)
            setenv("TZ", oldValue.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Separates an absent TZ from a set one; oldValue is only meaningful when this is true.
    bool hadOld = false;
    std::string oldValue;
};

// Time value of a UTC calendar date.
uint64_t UTC(int y, int mo, int d, int h, int mi, int s, uint64_t us = 0) {
    // timegm reads the fields as UTC whatever TZ says, and normalises out-of-range fields, so
    // expected values do not depend on ZoneGuard. The Unix seconds are scaled to microseconds and
    // shifted by USEC_YEAR_0_TO_1970 onto the kit's year-0 base; for example, UTC(1970,1,1,0,0,0)
    // is exactly USEC_YEAR_0_TO_1970.
    tm parts{};
    parts.tm_year = y - 1900;
    parts.tm_mon = mo - 1;
    parts.tm_mday = d;
    parts.tm_hour = h;
    parts.tm_min = mi;
    parts.tm_sec = s;
    return static_cast<uint64_t>(timegm(&parts)) * 1000000ULL + USEC_YEAR_0_TO_1970 + us;
}

// Wall clock in kit units, including the year-0 shift, used to bound readings of GetTimeNow.
uint64_t WallNow() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + tv.tv_usec + USEC_YEAR_0_TO_1970;
}

// Monotonic clock in microseconds with no epoch shift; the slave and sync checks expect the kit's
// offset to be added to this.
uint64_t MonoNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + ts.tv_nsec / 1000;
}

// Runs body in a forked child so that changes to the process-wide clock
// state stay there; the child's exit code is the number of failed checks.
template <typename F>
int InChild(F body) {
    // The child leaves through _exit, which skips atexit handlers and stdio flushing. A child that
    // does not exit normally, for example one killed by a signal, reports 100, which fails every
    // caller's check that the result is 0.
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

// The year-0 offset is 719529 days of 86400 s in microseconds. FTime2MyrTime maps Unix seconds
// onto it: 0 gives 62167305600 s = 719529 × 86400 s scaled to microseconds, and 1 adds 10^6.
TEST(MyrTimeClock, Constants) {
    EXPECT_EQ(USEC_YEAR_0_TO_1970, 0xDCDCD5C6EE6000ULL);
    EXPECT_EQ(TIME_YEAR_1970, USEC_YEAR_0_TO_1970);
    EXPECT_EQ(USEC_YEAR_0_TO_1970, 719529ULL * 86400ULL * 1000000ULL);
    EXPECT_EQ(SECS_PER_MONTH, 2629744u);
    EXPECT_EQ(SECS_PER_YEAR, 31536000u);
    EXPECT_EQ(FTime2MyrTime(0), 62167305600000000ULL);
    EXPECT_EQ(FTime2MyrTime(1), 62167305601000000ULL);
    EXPECT_EQ(EstNextTMCWrap(), 18446744073709551615ULL);
    EXPECT_EQ(GetTimeOffsetGMT(), 0u);
}

TEST(MyrTimeClock, FirstReadingFollowsWallClock) {
    // A fresh process state: measured at the first reading.
    int failures = InChild([] {
        int bad = 0;
        // Zeroing the offset, the last sync time and the adjustment gives the state of a process
        // that has never read the clock.
        CurrentTMC = 0;
        LastTMCSync = 0;
        NetTimeAdjust = 0;
        CurrentTMCMode = TMC_MASTER;
        uint64_t tmc = 1;
        int64_t adj = 1;
        GetCurrentTimeSyncData(tmc, adj);
        // The sentinel values of 1 must be overwritten with 0, showing that no offset or
        // adjustment exists yet.
        bad += (tmc != 0 || adj != 0);  // nothing measured before the first reading
        uint64_t before = WallNow();
        uint64_t now = GetTimeNow();
        uint64_t after = WallNow();
        // 5 ms of slack on each side of the two wall-clock readings.
        bad += (now + 5000 < before || now > after + 5000);
        bad += (CurrentTMCMode != TMC_MASTER);
        bad += (CurrentTMC == 0 || LastTMCSync == 0);
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

// 10000 back-to-back readings must never decrease. The 10 ms sleep must then advance the clock by
// at least 8 ms.
TEST(MyrTimeClock, MonotonicAndSleep) {
    uint64_t prev = GetTimeNow();
    for (int i = 0; i < 10000; i++) {
        uint64_t t = GetTimeNow();
        ASSERT_GE(t, prev);
        prev = t;
    }
    uint64_t t0 = GetTimeNow();
    usleep(10000);
    uint64_t t1 = GetTimeNow();
    EXPECT_GE(t1 - t0, 8000u);
    EXPECT_LE(t1 - t0, 1000000u);  // room for a busy machine
}

TEST(MyrTimeClock, Ages) {
    // A zero time value yields age 0, not the age since year 0.
    EXPECT_EQ(GetTimeAge(0), 0);
    EXPECT_EQ(GetTimeAgeMS(0), 0);
    // Starting 5000 us in the future, the age is -5 ms at once. Once, say, 200 us have passed,
    // -4800 us truncates to -4.
    uint64_t future = GetTimeNow() + 5000;
    int32_t ms = GetTimeAgeMS(future);
    // truncation toward zero makes this -4 once a little time has passed
    EXPECT_GE(ms, -5);
    EXPECT_LE(ms, -3);
    EXPECT_LT(GetTimeAge(GetTimeNow() + 5000), 0);
    uint64_t past = GetTimeNow() - 2000000;
    EXPECT_GE(GetTimeAgeMS(past), 2000);
    EXPECT_LT(GetTimeAgeMS(past), 12000);  // room for a busy machine
    EXPECT_GE(GetTimeAge(past), 2000000);
}

TEST(MyrTimeClock, SlaveModeKeepsAdoptedOffset) {
    int failures = InChild([] {
        int bad = 0;
        uint64_t tmc = 0;
        int64_t adj = 0;
        GetTimeNow();
        GetCurrentTimeSyncData(tmc, adj);
        // Adopt an offset one hour off the measured one; the clock must keep
        // it instead of re-measuring.
        uint64_t adopted = tmc + 3600000000ULL;
        // Adopting an offset returns true and switches the clock to slave mode.
        bad += !SetCurrentTimeSyncData(adopted, 250);
        bad += (CurrentTMCMode != TMC_SLAVE);
        uint64_t t = 0, back = 0;
        int64_t backAdj = 0;
        GetCurrentTimeSyncData(back, backAdj);
        bad += (back != adopted || backAdj != 250);
        // pretend the last measurement is long ago: a slave still does not re-measure
        LastTMCSync = 0;
        uint64_t m0 = MonoNow();
        t = GetTimeNow();
        uint64_t m1 = MonoNow();
        // The reading must equal monotonic time plus the adopted offset plus the 250 us
        // adjustment, bracketed by the monotonic readings taken before and after it.
        bad += (t < m0 + adopted + 250 || t > m1 + adopted + 250);
        bad += (CurrentTMC != adopted);
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

TEST(MyrTimeClock, SlaveWithZeroOffsetMeasuresOnce) {
    int failures = InChild([] {
        int bad = 0;
        // In slave mode a zero offset still triggers one measurement, so the reading tracks the
        // wall clock, yet the mode stays slave.
        SetCurrentTimeSyncData(0, 0);
        uint64_t before = WallNow();
        uint64_t t = GetTimeNow();
        bad += (t + 5000 < before || t > WallNow() + 5000);
        bad += (CurrentTMC == 0);
        bad += (CurrentTMCMode != TMC_SLAVE);
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

TEST(MyrTimeClock, MasterRemeasuresAfterInterval) {
    int failures = InChild([] {
        int bad = 0;
        GetTimeNow();
        // A bogus offset is replaced once the re-measurement interval has passed.
        CurrentTMC = 12345;
        uint64_t stale = GetTimeNow();
        bad += (stale > 1000000000000000ULL);  // still the bogus offset
        // Moving the last sync back by the interval plus 1 ms makes the next reading re-measure;
        // LastTMCSync is compared in monotonic microseconds.
        LastTMCSync = MonoNow() - TMC_SYNC_INTERVAL - 1000;
        uint64_t t = GetTimeNow();
        bad += (t + 5000 < WallNow() || t > WallNow() + 5000);
        bad += (CurrentTMCMode != TMC_MASTER);
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

TEST(MyrTimeClock, NetSyncDifAdds) {
    int failures = InChild([] {
        int bad = 0;
        uint64_t base = GetTimeNow();
        // The adjustments accumulate: two calls of 5 s give 10 s, not 5 s.
        SetCurrentNetSyncDif(5000000);
        SetCurrentNetSyncDif(5000000);
        uint64_t tmc = 0;
        int64_t adj = 0;
        GetCurrentTimeSyncData(tmc, adj);
        bad += (adj != 10000000);
        uint64_t shifted = GetTimeNow();
        // Shifted by the 10 s, plus at most 50 ms for the time spent between the readings.
        bad += (shifted < base + 10000000 || shifted > base + 10050000);
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

TEST(MyrTimeClock, SyncToHardwareClock) {
    int failures = InChild([] {
        int bad = 0;
        LastTMCSync = 0;
        // Returns the new offset and stores it in CurrentTMC, but leaves LastTMCSync alone. The
        // offset is the wall clock minus the monotonic clock, year-0 shift included.
        uint64_t off = SyncToHardwareClock();
        bad += (off == 0 || CurrentTMC != off);
        bad += (LastTMCSync != 0);  // not touched
        uint64_t expect = WallNow() - MonoNow();
        bad += (off + 5000 < expect || off > expect + 5000);
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

TEST(MyrTimeClock, WallClockHelpers) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    // utils::GetTime is in Unix-epoch microseconds, without the year-0 shift, so it is compared
    // with gettimeofday directly.
    uint64_t wall = static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + tv.tv_usec;
    uint64_t got = utils::GetTime();
    EXPECT_GE(got, wall);
    EXPECT_LT(got, wall + 1000000);

    for (uint32_t ms : {0u, 1u, 999u, 1000u, 1500u, 123456u}) {
        timespec ts{};
        uint64_t before = utils::GetTime();
        // CalcTimeout turns a relative timeout in ms into an absolute deadline. Its nanoseconds
        // must stay in [0, 1e9), so 1500 ms carries one second into tv_sec.
        ASSERT_TRUE(utils::CalcTimeout(ts, ms));
        uint64_t after = utils::GetTime();
        EXPECT_GE(ts.tv_nsec, 0);
        EXPECT_LT(ts.tv_nsec, 1000000000L);
        // Converted to GetTime units, so the deadline must lie between the two surrounding
        // readings plus the timeout.
        uint64_t deadline = static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + ts.tv_nsec / 1000;
        EXPECT_GE(deadline, before + ms * 1000ULL) << ms;
        EXPECT_LE(deadline, after + ms * 1000ULL) << ms;
    }
}

TEST(MyrTimeDate, BreakdownUTC) {
    MyrDateAndTime d = GetDateAndTime(USEC_YEAR_0_TO_1970, false);
    EXPECT_EQ(d.year, 1970);
    EXPECT_EQ(d.mon, 1);
    EXPECT_EQ(d.day, 1);
    EXPECT_EQ(d.hour, 0);
    // wday 4 for Thursday 1 January 1970 means weekdays count from Sunday as 0; yday 1 means days
    // of the year count from 1.
    EXPECT_EQ(d.wday, 4);
    EXPECT_EQ(d.yday, 1);
    EXPECT_FALSE(d.dst);

    d = GetDateAndTimeUTC(UTC(2024, 2, 29, 23, 59, 58, 123456));
    EXPECT_EQ(d.year, 2024);
    EXPECT_EQ(d.mon, 2);
    EXPECT_EQ(d.day, 29);
    EXPECT_EQ(d.hour, 23);
    EXPECT_EQ(d.min, 59);
    EXPECT_EQ(d.sec, 58);
    EXPECT_EQ(d.usec, 123456u);
    // msec is usec truncated: 123456 gives 123. yday 60 is 31 days of January plus 29 of February.
    EXPECT_EQ(d.msec, 123u);
    EXPECT_EQ(d.wday, 4);
    EXPECT_EQ(d.yday, 60);
}

TEST(MyrTimeDate, BeforeEpochIsAllZero) {
    MyrDateAndTime zero;
    std::memset(&zero, 0, sizeof(zero));
    // Every value below the 1970 base, in local time and in UTC, gives a struct that is zero byte
    // for byte.
    for (uint64_t t : {uint64_t(0), uint64_t(1), USEC_YEAR_0_TO_1970 - 1}) {
        for (bool local : {true, false}) {
            MyrDateAndTime d = GetDateAndTime(t, local);
            EXPECT_EQ(std::memcmp(&d, &zero, sizeof(d)), 0) << t;
        }
    }
    EXPECT_EQ(PrintTimeString(0), "00/00/0000 00:00:00.000.000");
    EXPECT_EQ(PrintDateString(0), "00/00/0000");
}

TEST(MyrTimeDate, LocalZoneWithDaylightSaving) {
    ZoneGuard zone("Europe/Berlin");
    // Summer: CEST, two hours ahead
    MyrDateAndTime d = GetDateAndTime(UTC(2024, 7, 1, 10, 0, 0));
    EXPECT_EQ(d.hour, 12);
    EXPECT_TRUE(d.dst);
    EXPECT_EQ(d.dstsec, 3600);
    // tzsec is seconds west of UTC for the standard zone, and zonename is the standard name "CET"
    // even in summer.
    EXPECT_EQ(d.tzsec, -3600);
    EXPECT_STREQ(d.zonename, "CET");
    // Winter: CET, one hour ahead
    d = GetDateAndTime(UTC(2024, 1, 15, 23, 30, 0));
    EXPECT_EQ(d.hour, 0);
    EXPECT_EQ(d.day, 16);
    EXPECT_FALSE(d.dst);
    // UTC breakdown still reports the process zone's values
    d = GetDateAndTime(UTC(2024, 7, 1, 10, 0, 0), false);
    EXPECT_EQ(d.hour, 10);
    EXPECT_FALSE(d.dst);
    EXPECT_EQ(d.tzsec, -3600);

    // Read back as local standard time: daylight saving never applied.
    MyrDateAndTime in;
    std::memset(&in, 0, sizeof(in));
    in.year = 2024;
    in.mon = 7;
    in.day = 1;
    in.hour = 12;
    in.dst = true;
    // GetTimeFromMyrDateAndTime reads the fields as local standard time and ignores dst: 12:00
    // gives 11:00 UTC, not the 10:00 UTC that summer time would give.
    EXPECT_EQ(GetTimeFromMyrDateAndTime(in), UTC(2024, 7, 1, 11, 0, 0));
    in.mon = 2;
    in.day = 31;  // normalised to 2 March in a leap year
    in.hour = 1;
    // 31 February 2024 normalises to 2 March, and 01:00 CET is 00:00 UTC.
    EXPECT_EQ(GetTimeFromMyrDateAndTime(in), UTC(2024, 3, 2, 0, 0, 0));

    // Local time is the default; false selects UTC. 7008 us prints as the millisecond group 007
    // and the microsecond group 008.
    EXPECT_EQ(PrintTimeString(UTC(2024, 7, 1, 10, 0, 0, 7008)), "01/07/2024 12:00:00.007.008");
    EXPECT_EQ(PrintTimeString(UTC(2024, 7, 1, 10, 0, 0, 7008), false), "01/07/2024 10:00:00.007.008");
}

TEST(MyrTimeDate, UTCZone) {
    ZoneGuard zone("UTC");
    MyrDateAndTime d = GetDateAndTime(UTC(2024, 7, 1, 10, 0, 0));
    EXPECT_EQ(d.hour, 10);
    EXPECT_FALSE(d.dst);
    EXPECT_EQ(d.dstsec, 0);
    EXPECT_EQ(d.tzsec, 0);
    EXPECT_STREQ(d.zonename, "UTC");
    MyrDateAndTime in = d;
    // In the UTC zone all offsets are zero, so the breakdown converts back to the exact input.
    EXPECT_EQ(GetTimeFromMyrDateAndTime(in), UTC(2024, 7, 1, 10, 0, 0));
}

TEST(MyrTimeDate, Durations) {
    // A signed duration gives its magnitude plus a negative flag: -1.5 s becomes sec 1, usec
    // 500000.
    MyrDateAndTime d = GetTimeDifference(int64_t(-1500000));
    EXPECT_TRUE(d.negative);
    EXPECT_EQ(d.sec, 1);
    EXPECT_EQ(d.usec, 500000u);
    EXPECT_EQ(d.msec, 500u);

    // With 365-day years (SECS_PER_YEAR) and SECS_PER_MONTH months, 400 days = 34560000 s; less
    // one year leaves 3024000 s, less one month leaves 394256 s = 4 days 13:30:56, while yday
    // keeps the total of 400.
    d = GetTimeDifference(int64_t(400) * 86400 * 1000000);
    EXPECT_FALSE(d.negative);
    EXPECT_EQ(d.yday, 400);
    EXPECT_EQ(d.year, 1);
    EXPECT_EQ(d.mon, 1);
    EXPECT_EQ(d.day, 4);
    EXPECT_EQ(d.hour, 13);
    EXPECT_EQ(d.min, 30);
    EXPECT_EQ(d.sec, 56);
    EXPECT_EQ(d.wday, 0);
    EXPECT_EQ(d.zonename[0], 0);

    // The two-argument form is first minus second: 1000 - 3000001000 us = -3000 s, exactly 50
    // minutes, marked negative.
    d = GetTimeDifference(uint64_t(1000), uint64_t(3000001000));
    EXPECT_TRUE(d.negative);
    EXPECT_EQ(d.sec, 0);
    EXPECT_EQ(d.min, 50);

    // Its magnitude 9223372036854775808 us leaves a microsecond remainder of 775808.
    d = GetTimeDifference(INT64_MIN);  // no overflow on negation
    EXPECT_TRUE(d.negative);
    EXPECT_EQ(d.usec, 775808u);
}

TEST(MyrTimeText, Formats) {
    ZoneGuard zone("UTC");
    uint64_t t = UTC(2023, 3, 5, 4, 7, 9, 12345);
    struct Case {
        std::string got;
        const char* want;
    } cases[] = {
        {PrintTimeString(t), "05/03/2023 04:07:09.012.345"},
        {PrintTimeString(t, true, false), "05/03/2023 04:07:09.012"},
        {PrintTimeString(t, true, false, false), "05/03/2023 04:07:09"},
        {PrintTimeOnlyString(t), "04:07:09.012.345"},
        {PrintTimeOnlyString(t, true, false), "04:07:09.012"},
        {PrintTimeOnlyString(t, true, false, false), "04:07:09"},
        {PrintDateString(t), "05/03/2023"},
        {PrintTimeSortableString(t), "20230305-040709"},
        {PrintTimeSortableMillisecString(t), "20230305-040709.012"},
        {PrintTimeSortableMicrosecString(t), "20230305-040709.012.345"},
        {PrintDateStringSortable(t), "20230305"},
        {PrintDateStringSortableDelimiter(t, "-"), "2023-03-05"},
        {PrintDateStringSortableDelimiter(t, ""), "20230305"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want);

    // Returns a buffer allocated with new[], which the caller releases with delete[].
    char* arr = PrintTimeSortableMicrosec(t, false);
    ASSERT_NE(arr, nullptr);
    EXPECT_STREQ(arr, "20230305-040709.012.345");
    delete[] arr;

    // Only the length is checked, since the current time is unknown; it must match the full
    // format.
    std::string now = PrintTimeNowString();
    EXPECT_EQ(now.size(), std::string("05/03/2023 04:07:09.012.345").size());
}

TEST(MyrTimeText, DurationTexts) {
    const uint64_t S = 1000000ULL;
    struct Case {
        uint64_t t;
        bool us, ms;
        const char* want;
    } cases[] = {
        {0, true, true, "0us"},
        {0, false, true, "0ms"},
        {0, false, false, "0s"},
        {999, true, true, "999us"},
        {499, false, true, "0ms"},
        {500, false, true, "1ms"},
        {999, false, false, "0s"},
        {1500, true, true, "1.500ms"},
        {1500, false, true, "2ms"},
        {600000, false, false, "1s"},
        {1500000, true, true, "1.500000s"},
        {1500000, false, true, "1.500s"},
        {1500000, false, false, "2s"},
        {90 * S, true, true, "1m 30s"},
        {90 * S + 250, true, true, "1m 30s 000250us"},
        {90 * S + 250000, false, true, "1m 30s 250ms"},
        {90 * S + 400, false, true, "1m 30s"},
        {3723 * S + 500, true, true, "01:02:03.000500us"},
        {3723 * S + 500, false, true, "01:02:03.001ms"},
        {3723 * S + 500, false, false, "01:02:03"},
        {86400 * S, true, true, "1 day 00:00:00"},
        {(86400 + 3661) * S, true, true, "1 day 01:01:01"},
        {40 * 86400 * S, true, true, "40 days 00:00:00"},
        {(364 * 86400 + 5) * S, true, true, "364 days 00:00:05"},
        {400 * 86400 * S, true, true, "1 year(s) 1 month(s) 4 day(s) 13:30:56"},
        {400 * 86400 * S + 7, true, true, "1 year(s) 1 month(s) 4 day(s) 13:30:56.000007us"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PrintTimeDifString(c.t, c.us, c.ms), c.want) << c.t;
}

TEST(MyrTimeText, ParseForms) {
    ZoneGuard zone("Europe/Berlin");  // the result must not depend on the zone
    uint64_t want = UTC(1994, 11, 6, 8, 49, 37);
    // All forms give the same second: fractions of the sortable form are dropped, case is ignored,
    // full month names and extra spaces are accepted, trailing text is ignored, and the Berlin
    // zone has no effect.
    const char* same[] = {
        "Sun, 06 Nov 1994 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37 GMT",
        "Sun Nov 6 08:49:37 1994",
        "19941106-084937",
        "19941106-084937.123",
        "19941106-084937.123.456",
        "941106084937",
        "sun, 06 nov 1994 08:49:37 gmt",
        "Sun, 06 November 1994 08:49:37 GMT and more",
        "Sun,  06   Nov 1994 08:49:37GMT",
    };
    for (const char* s : same)
        EXPECT_EQ(GetTimeFromString(s), want) << s;

    struct Case {
        const char* text;
        uint64_t want;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 CET", 0},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", 0},
        {"Sun, 06 Dec 1994 08:49:37 GMT", UTC(1994, 12, 6, 8, 49, 37)},
        {"Sun, 06 December 1994 08:49:37 GMT", UTC(1994, 12, 6, 8, 49, 37)},
        {"Mon, 01 Jan 79 00:00:00 GMT", UTC(2079, 1, 1, 0, 0, 0)},
        {"Mon, 01 Jan 80 00:00:00 GMT", UTC(1980, 1, 1, 0, 0, 0)},
        {"19940006-084937", 0},
        {"20240231-000000", UTC(2024, 3, 2, 0, 0, 0)},
        {"", 0},
        {"hello", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetTimeFromString(c.text), c.want) << c.text;
    EXPECT_EQ(GetTimeFromString(nullptr), 0u);
}

// Reference for fields a text can carry: the platform's conversion of the
// date (fields that fit its int fields) plus the clock fields, in wide
// arithmetic; 0 when the time value does not fit in 64 bits or lies before
// the kit's epoch.
uint64_t WideUTC(long long y, long long mo, long long d, __int128 h, __int128 mi, __int128 s) {
    tm parts{};
    parts.tm_year = static_cast<int>(y - 1900);
    parts.tm_mon = static_cast<int>(mo - 1);
    parts.tm_mday = static_cast<int>(d);
    __int128 secs = static_cast<__int128>(timegm(&parts)) + h * 3600 + mi * 60 + s;
    __int128 us = secs * 1000000 + USEC_YEAR_0_TO_1970;
    return us <= 0 || us > static_cast<__int128>(UINT64_MAX) ? 0 : static_cast<uint64_t>(us);
}

// Years, days and clock fields far beyond any calendar: a time value that
// does not fit gives 0, one that fits is exact, nothing wraps.  The whole
// table takes a moment of CPU time.
TEST(MyrTimeText, LargeFieldsGiveZeroOrTheExactTime) {
    timespec t0{}, t1{};
    // Process CPU time bounds the whole check, both the table and the 960 generated texts, to
    // under 2 s.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
    struct Case {
        const char* text;
        uint64_t want;
    } cases[] = {
        {"Sun, 06 Nov 600000 08:49:37 GMT", 0},
        {"Sun, 06 Nov 294000 08:49:37 GMT", WideUTC(294000, 11, 6, 8, 49, 37)},
        {"Sun, 06 Nov 584000 08:49:37 GMT", WideUTC(584000, 11, 6, 8, 49, 37)},
        {"Sun, 06 Nov 585000 08:49:37 GMT", 0},
        {"Sun Nov 6 08:49:37 2147483648", 0},
        {"Sun, 06 Nov 4294967295 08:49:37 GMT", 0},
        {"Sun, 06 Nov 4294969296 08:49:37 GMT", 0},  // not 2000 cut from 2^32 + 2000
        {"Sun, 06 Nov 99999999999999999999999 08:49:37 GMT", 0},
        {"Sunday, 06-Nov-18446744073709551615 08:49:37 GMT", 0},
        {"Sun, 4294967295 Nov 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 4294967295:00:00 GMT", WideUTC(1994, 11, 6, 4294967295LL, 0, 0)},
        {"Sun, 06 Nov 1994 0:0:18446744073709551615 GMT", 0},
        {"Sun, 06 Nov 1994 99999999999999:0:0 GMT", 0},
        {"Sun, 06 Nov 1994 0:4294967295:4294967295 GMT",
         WideUTC(1994, 11, 6, 0, 4294967295LL, 4294967295LL)},
        {"99991231-235959", WideUTC(9999, 12, 31, 23, 59, 59)},
        {"00000101-000000", WideUTC(2000, 1, 1, 0, 0, 0)},  // a two-digit year
        {"01000100-000000", WideUTC(100, 1, 0, 0, 0, 0)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetTimeFromString(c.text), c.want) << c.text;
    // Out-of-range fields of the numeric forms carry over as the platform's
    // conversion does.
    for (int y : {100, 1600, 1969, 1970, 2000, 2038, 2100, 9999})
        for (int mo : {1, 2, 12, 13, 25, 99})
            for (int d : {0, 1, 29, 31, 99})
                for (int h : {0, 23, 24, 99}) {
                    char text[32];
                    // Seconds 99, hours 24 and months up to 99 must carry into larger fields
                    // exactly as timegm does.
                    snprintf(text, sizeof(text), "%04d%02d%02d-%02d%02d%02d", y, mo, d, h, 59, 99);
                    ASSERT_EQ(GetTimeFromString(text), WideUTC(y, mo, d, h, 59, 99)) << text;
                }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
    double cpu = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                 static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    EXPECT_LT(cpu, 2.0);
}

TEST(MyrTimeText, HTTPTime) {
    char buf[64];
    uint64_t t = UTC(1994, 11, 6, 8, 49, 37, 654321);
    // The day of the month is not zero-padded. The microseconds are dropped, so parsing the text
    // back gives t without its 654321 us.
    ASSERT_EQ(GetHTTPTime(t, buf, sizeof(buf)), strlen("Sun, 6 Nov 1994 08:49:37 GMT"));
    EXPECT_STREQ(buf, "Sun, 6 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(GetTimeFromString(buf), t - 654321);

    char small[63];
    memset(small, 'x', sizeof(small));
    // A 63-byte buffer is refused with 0 and left untouched, as is a null buffer of 64 bytes.
    EXPECT_EQ(GetHTTPTime(t, small, sizeof(small)), 0u);
    EXPECT_EQ(small[0], 'x');
    EXPECT_EQ(GetHTTPTime(t, nullptr, 64), 0u);

    uint64_t sat = UTC(2024, 6, 15, 12, 0, 0);
    ASSERT_GT(GetHTTPTime(sat, buf, sizeof(buf)), 0u);
    EXPECT_STREQ(buf, "Sat, 15 Jun 2024 12:00:00 GMT");
}

TEST(MyrTimeText, NameTables) {
    // Index 0 is the placeholder "None", so the weekday names run from 1 to 7, Sunday last, and
    // months from 1 to 12.
    EXPECT_STREQ(MyrDays[0], "None");
    EXPECT_STREQ(MyrDays[7], "Sun");
    EXPECT_STREQ(MyrDaysFull[3], "Wednesday");
    EXPECT_STREQ(MyrMonths[12], "Dec");
    EXPECT_STREQ(MyrMonthsFull[9], "September");
    // The tables are arrays of fixed-size char arrays: 10 bytes fit "Wednesday" with its
    // terminator.
    EXPECT_EQ(sizeof(MyrDaysFull[0]), 10u);
    EXPECT_EQ(sizeof(MyrMonths[0]), 5u);
}

TEST(MyrTimeSelfTest, RegistersAndReportsLatency) {
    Register_MyrTime_Tests();
    UnitTestRunner& runner = UnitTestRunner::instance();
    ASSERT_TRUE(runner.hasTest("myrtime"));
    for (const UnitTestRecord& r : runner.tests) {
        if (r.name != "myrtime")
            continue;
        EXPECT_EQ(r.description, "Time now, date breakdown, and sleep timing accuracy");
        EXPECT_EQ(r.category, "core");
        EXPECT_TRUE(r.inDefaultRun);
        EXPECT_EQ(r.func, &MyrTime_UnitTest);
    }

    // The sleep accuracy check needs a quiet machine; a busy one gets
    // a few tries.
    UnitTestRecord record;
    bool ok = false;
    for (int attempt = 0; attempt < 5 && !ok; attempt++) {
        // The record is reset on each try so that metrics and log lines from a failed attempt do
        // not add up.
        record = UnitTestRecord();
        record.name = "myrtime";
        // The self-test reports into runner.current, so it must point at the record during the
        // call; it is cleared afterwards so the runner does not keep a pointer to this local
        // record.
        runner.current = &record;
        ok = MyrTime_UnitTest();
        runner.current = nullptr;
    }
    EXPECT_TRUE(ok) << record.failReason;
    ASSERT_EQ(record.metrics.size(), 1u);
    EXPECT_EQ(record.metrics[0].name, "avg_sleep10_latency");
    EXPECT_EQ(record.metrics[0].unit, "us");
    EXPECT_FALSE(record.metrics[0].higherIsBetter);
    EXPECT_GT(record.metrics[0].value, 10000.0);
    // A 10 ms sleep must show an average latency above 10 ms and below 30 ms.
    EXPECT_LT(record.metrics[0].value, 30000.0);
    ASSERT_GE(record.detailLog.size(), 3u);
    EXPECT_EQ(record.detailLog[0].rfind("Time0: ", 0), 0u);
    EXPECT_EQ(record.detailLog[2].rfind("Dif:   +00:00:00.0", 0), 0u) << record.detailLog[2];
}
