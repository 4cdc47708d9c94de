// The kit's clock, date breakdowns and time texts.
#include <zulta/MyrTime.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>
#include <sys/time.h>

#include <zulta/Utils.h>

namespace tevaku {

// Rereading the zone (tzset) replaces the C library's zone texts and the
// globals daylight, timezone and tzname; conversions that use them take this
// lock, so a conversion never reads them while another thread rereads.
static std::mutex& ZoneLock() {
    // The mutex is allocated and never deleted, so it outlives static destruction, and conversions
    // made while the program exits still have a lock to take.
    static std::mutex* m = new std::mutex();
    return *m;
}

// Offset in microseconds added to CLOCK_MONOTONIC to give kit time, counted from year 0 as
// USEC_YEAR_0_TO_1970 implies. A value of 0 means not yet synced and forces a sync on the next
// GetTimeNow.
uint64_t CurrentTMC = 0;
// In master mode GetTimeNow resyncs the offset from the wall clock every TMC_SYNC_INTERVAL.
// SetCurrentTimeSyncData switches to slave mode, which keeps an offset set from outside.
uint8_t CurrentTMCMode = TMC_MASTER;
// Monotonic time of the last resync, the reference for TMC_SYNC_INTERVAL.
uint64_t LastTMCSync = 0;
// Signed correction added to every GetTimeNow reading. SetCurrentTimeSyncData sets it outright and
// SetCurrentNetSyncDif accumulates it.
int64_t NetTimeAdjust = 0;
// Added to every reading of the wall clock (tests step the wall clock with it).
static int64_t WallClockStepForTests = 0;

// Index 0 holds a placeholder so that the tables are indexed from 1: days 1 (Monday) to 7 (Sunday)
// and months 1 to 12.
const char MyrDays[8][5] = {"None", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char MyrDaysFull[8][10] = {"None",     "Monday", "Tuesday",  "Wednesday",
                                 "Thursday", "Friday", "Saturday", "Sunday"};
const char MyrMonths[13][5] = {"None", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul",  "Aug", "Sep", "Oct", "Nov", "Dec"};
const char MyrMonthsFull[13][10] = {"None",   "January",   "February", "March",   "April",
                                    "May",    "June",      "July",     "August",  "September",
                                    "October", "November", "December"};

namespace {

// Size of every buffer the Print functions return.
const uint32_t TEXTSIZE = 1024;
// Upper bound on wall-clock reads while SyncToHardwareClock waits for the reading to change.
const uint32_t SYNC_MAX_WAIT = 1000000;

// Relaxed atomics keep each shared value from tearing but give no order between values, so a
// reader can pair an offset with an adjustment from a different update.
template <typename T>
inline T LoadRelaxed(const T& v) {
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

template <typename T>
inline void StoreRelaxed(T& v, T value) {
    __atomic_store_n(&v, value, __ATOMIC_RELAXED);
}

// CLOCK_MONOTONIC in microseconds; false when the clock cannot be read.
inline bool MonotonicNow(uint64_t& us) {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return false;
    // Example: 5 s and 123456789 ns give 5123456 us; the part below a microsecond is dropped.
    us = static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
    return true;
}

// Rounds half up: RoundDiv(1500, 1000) is 2 and RoundDiv(1499, 1000) is 1.
inline uint64_t RoundDiv(uint64_t value, uint64_t by) {
    return (value + by / 2) / by;
}

// The Print functions return these buffers. The caller owns each one and must free it with
// delete[], which TakeText does after copying.
char* NewText() {
    char* buf = new char[TEXTSIZE];
    buf[0] = 0;
    return buf;
}

std::string TakeText(char* buf) {
    if (!buf)
        return std::string();
    std::string s(buf);
    delete[] buf;
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Clock

static int WallNow(timeval* tv) {
    // The step is applied only to a successful read. Example: 10 s and 900000 us with a step of
    // 200000 give 11 s and 100000 us.
    int rc = gettimeofday(tv, nullptr);
    int64_t step = __atomic_load_n(&WallClockStepForTests, __ATOMIC_RELAXED);
    if (rc == 0 && step) {
        int64_t us = static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec + step;
        tv->tv_sec = static_cast<time_t>(us / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    }
    return rc;
}

// Returns 0 when the monotonic clock cannot be read.
uint64_t GetMonotonicTime() {
    uint64_t now = 0;
    return MonotonicNow(now) ? now : 0;
}

void SetWallClockStepForTests(int64_t us) { __atomic_store_n(&WallClockStepForTests, us, __ATOMIC_RELAXED); }

uint64_t SyncToHardwareClock() {
    // This first monotonic read only checks that the clock works; it returns 0 when the clock
    // cannot be read.
    uint64_t mono = 0;
    if (!MonotonicNow(mono))
        return 0;
    timeval w0, w1;
    WallNow(&w0);
    w1 = w0;
    bool edge = false;
    // The wall clock may tick coarsely, so this spins until its reading changes and takes the
    // monotonic reading right at that edge. The pair then agrees to within one loop turn rather
    // than one tick. After SYNC_MAX_WAIT reads without a change, the last pair is used as it is.
    for (uint32_t round = 0; round < SYNC_MAX_WAIT; round++) {
        WallNow(&w1);
        if (w1.tv_sec != w0.tv_sec || w1.tv_usec != w0.tv_usec) {
            MonotonicNow(mono);
            edge = true;
            break;
        }
    }
    if (!edge)
        MonotonicNow(mono);
    uint64_t wall = static_cast<uint64_t>(w1.tv_sec) * 1000000ULL + static_cast<uint64_t>(w1.tv_usec);
    // Wall time plus the epoch minus monotonic time, so adding the offset to a later monotonic
    // reading gives kit time. The stepped wall clock is read, so a test step moves the offset too.
    uint64_t offset = wall + USEC_YEAR_0_TO_1970 - mono;
    StoreRelaxed(CurrentTMC, offset);
    return offset;
}

// Kit time in microseconds: monotonic time plus the offset plus the net adjustment. Between
// resyncs it follows the monotonic clock and ignores changes to the wall clock. Returns 0 when the
// monotonic clock cannot be read.
uint64_t GetTimeNow() {
    uint64_t now;
    if (!MonotonicNow(now))
        return 0;
    uint64_t tmc = LoadRelaxed(CurrentTMC);
    // Resyncs when there is no offset yet, or in master mode once TMC_SYNC_INTERVAL has passed
    // since the last resync. In slave mode a nonzero offset set from outside is kept indefinitely.
    // Two threads can resync at once, and each stores a complete offset.
    if (tmc == 0 || (LoadRelaxed(CurrentTMCMode) == TMC_MASTER &&
                     now - LoadRelaxed(LastTMCSync) > TMC_SYNC_INTERVAL)) {
        tmc = SyncToHardwareClock();
        StoreRelaxed(CurrentTMC, tmc);
        StoreRelaxed(LastTMCSync, now);
    }
    // The signed adjustment is added through wrapping unsigned arithmetic, so a negative value
    // subtracts: -500 lowers the result by 500 us.
    return now + tmc + static_cast<uint64_t>(LoadRelaxed(NetTimeAdjust));
}

// Returns the microseconds since t, negative for a t in the future, and 0 for a t of 0, which
// marks an unset time.
int64_t GetTimeAge(uint64_t t) {
    if (t == 0)
        return 0;
    return static_cast<int64_t>(GetTimeNow() - t);
}

// Returns the age in whole milliseconds, truncated, and 0 for a t of 0.
int32_t GetTimeAgeMS(uint64_t t) {
    if (t == 0)
        return 0;
    // Ages beyond the int32 range wrap.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(GetTimeAge(t) / 1000)));
}

// Adopts an offset and adjustment from elsewhere and switches to slave mode, so GetTimeNow no
// longer replaces them. An offset of 0 still forces a local sync on the next reading.
bool SetCurrentTimeSyncData(uint64_t tmc, int64_t netTimeAdjust) {
    StoreRelaxed(CurrentTMC, tmc);
    StoreRelaxed(NetTimeAdjust, netTimeAdjust);
    StoreRelaxed(CurrentTMCMode, TMC_SLAVE);
    return true;
}

bool GetCurrentTimeSyncData(uint64_t& tmc, int64_t& netTimeAdjust) {
    tmc = LoadRelaxed(CurrentTMC);
    netTimeAdjust = LoadRelaxed(NetTimeAdjust);
    return true;
}

// Adds to the adjustment instead of replacing it. The atomic add keeps concurrent calls from
// losing one another's steps.
bool SetCurrentNetSyncDif(int64_t netTimeDif) {
    __atomic_fetch_add(&NetTimeAdjust, netTimeDif, __ATOMIC_RELAXED);
    return true;
}

// Returns the largest value, so no wrap is ever reported.
uint64_t EstNextTMCWrap() {
    return UINT64_MAX;
}

// Converts seconds since 1970 to kit microseconds.
uint64_t FTime2MyrTime(uint64_t t) {
    return t * 1000000ULL + USEC_YEAR_0_TO_1970;
}

namespace utils {

// Gives an absolute wall-clock deadline ms from now, for waits measured against the wall clock.
bool CalcTimeout(timespec& timeout, uint32_t ms) {
    timeval tv;
    if (WallNow(&tv) != 0)  // a reading of the wall clock, which the test seam steps
        return false;
    // Whole seconds of ms and any carry from the nanoseconds go into tv_sec. Example: tv_usec
    // 900000 and ms 1250 give 1150000000 ns, so the deadline is 2 s later with 150000000 ns.
    uint64_t nsec = static_cast<uint64_t>(tv.tv_usec) * 1000ULL + static_cast<uint64_t>(ms % 1000) * 1000000ULL;
    timeout.tv_sec = tv.tv_sec + static_cast<time_t>(ms / 1000) + static_cast<time_t>(nsec / 1000000000ULL);
    timeout.tv_nsec = static_cast<long>(nsec % 1000000000ULL);
    return true;
}

// Gives the same deadline against CLOCK_MONOTONIC, for waits on that clock; the test step does not
// affect it.
bool CalcMonotonicTimeout(timespec& timeout, uint32_t ms) {
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return false;
    uint64_t nsec = static_cast<uint64_t>(now.tv_nsec) + static_cast<uint64_t>(ms % 1000) * 1000000ULL;
    timeout.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000) + static_cast<time_t>(nsec / 1000000000ULL);
    timeout.tv_nsec = static_cast<long>(nsec % 1000000000ULL);
    return true;
}

// Raw wall clock in microseconds since 1970, with no test step, no offset and no year-0 epoch,
// unlike GetTimeNow.
uint64_t GetTime() {
    timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    return static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + static_cast<uint64_t>(tv.tv_usec);
}

}  // namespace utils

// ---------------------------------------------------------------------------
// Breakdowns

MyrDateAndTime GetDateAndTime(uint64_t t, bool local) {
    MyrDateAndTime tad;
    std::memset(&tad, 0, sizeof(tad));
    // Any time before 1970 gives an all-zero breakdown.
    if (t < USEC_YEAR_0_TO_1970)
        return tad;
    uint64_t u = t - USEC_YEAR_0_TO_1970;
    time_t seconds = static_cast<time_t>(u / 1000000ULL);
    tm parts;
    std::memset(&parts, 0, sizeof(parts));
    // tzset and the reads of daylight, timezone and tzname stay under one lock, so all three come
    // from the same reading of the zone.
    std::unique_lock<std::mutex> zone(ZoneLock());
    tzset();
    tm* ok = local ? localtime_r(&seconds, &parts) : gmtime_r(&seconds, &parts);
    if (!ok)
        return tad;  // a failed conversion leaves the whole breakdown zero
    // dstsec is 3600 whenever the zone has summer time at all, tzsec is the standard offset in
    // seconds west of UTC, and zonename is the standard name. Only dst says whether this date is
    // in summer time. These fields describe the local zone even for a UTC breakdown.
    tad.dstsec = daylight ? 3600 : 0;
    tad.tzsec = static_cast<int32_t>(timezone);
    if (tzname[0])
        utils::strcpyavail(tad.zonename, tzname[0], sizeof(tad.zonename), true);
    zone.unlock();
    tad.usec = static_cast<uint32_t>(u % 1000000ULL);
    tad.msec = tad.usec / 1000;
    tad.sec = static_cast<uint16_t>(parts.tm_sec);
    tad.min = static_cast<uint16_t>(parts.tm_min);
    tad.hour = static_cast<uint16_t>(parts.tm_hour);
    tad.day = static_cast<uint16_t>(parts.tm_mday);
    // Months become 1-12 and yday counts from 1, but wday stays 0 for Sunday, as in tm.
    tad.mon = static_cast<uint16_t>(parts.tm_mon + 1);
    tad.year = static_cast<uint16_t>(parts.tm_year + 1900);
    tad.wday = static_cast<uint16_t>(parts.tm_wday);
    tad.yday = static_cast<uint16_t>(parts.tm_yday + 1);
    tad.dst = parts.tm_isdst > 0;
    return tad;
}

MyrDateAndTime GetDateAndTimeUTC(uint64_t t) {
    return GetDateAndTime(t, false);
}

namespace {

// Calendar fields (16 bits each) to a time value, read as local standard time.
uint64_t LocalFieldsToTime(int year, int mon, int day, int hour, int min, int sec) {
    // mktime normalizes out-of-range fields. The result is 0 when mktime fails or the time does
    // not lie after year 0.
    tm parts;
    std::memset(&parts, 0, sizeof(parts));
    parts.tm_year = year - 1900;
    parts.tm_mon = mon - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = min;
    parts.tm_sec = sec;
    // Setting 0 rather than -1 stops mktime from choosing summer time by itself.
    parts.tm_isdst = 0;
    time_t result;
    {
        std::lock_guard<std::mutex> zone(ZoneLock());
        tzset();
        result = mktime(&parts);
    }
    if (result == static_cast<time_t>(-1))
        return 0;
    int64_t us = static_cast<int64_t>(result) * 1000000LL + static_cast<int64_t>(USEC_YEAR_0_TO_1970);
    if (us <= 0)
        return 0;
    return static_cast<uint64_t>(us);
}

}  // namespace

// Uses only the calendar fields down to the second, always read as local time; usec and msec are
// dropped.
uint64_t GetTimeFromMyrDateAndTime(MyrDateAndTime& tad) {
    return LocalFieldsToTime(tad.year, tad.mon, tad.day, tad.hour, tad.min, tad.sec);
}

// Splits a duration into fixed-length years, months and days from the SECS_PER_ constants, not
// calendar ones, while yday holds the total whole days. Example: 3723.5 s gives hour 1, min 2, sec
// 3, msec 500 and zero days.
MyrDateAndTime GetTimeDifference(int64_t dif) {
    MyrDateAndTime tad;
    std::memset(&tad, 0, sizeof(tad));
    uint64_t d = static_cast<uint64_t>(dif);
    if (dif < 0) {
        tad.negative = true;
        // Negating in unsigned arithmetic gives the magnitude even for the most negative int64.
        d = 0 - d;
    }
    tad.usec = static_cast<uint32_t>(d % 1000000ULL);
    tad.msec = tad.usec / 1000;
    uint64_t s = d / 1000000ULL;
    tad.yday = static_cast<uint16_t>(s / SECS_PER_DAY);
    uint64_t years = s / SECS_PER_YEAR;
    tad.year = static_cast<uint16_t>(years);
    s -= years * SECS_PER_YEAR;
    uint64_t months = s / SECS_PER_MONTH;
    tad.mon = static_cast<uint16_t>(months);
    s -= months * SECS_PER_MONTH;
    tad.day = static_cast<uint16_t>(s / SECS_PER_DAY);
    uint64_t r = s % SECS_PER_DAY;
    tad.hour = static_cast<uint16_t>(r / 3600);
    tad.min = static_cast<uint16_t>((r % 3600) / 60);
    tad.sec = static_cast<uint16_t>(r % 60);
    return tad;
}

MyrDateAndTime GetTimeDifference(uint64_t t2, uint64_t t1) {
    // The wrapping difference is read as signed, so a t1 later than t2 gives a negative
    // difference.
    return GetTimeDifference(static_cast<int64_t>(t2 - t1));
}

// Always returns 0.
uint32_t GetTimeOffsetGMT() {
    return 0;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

// Matches short and full names, ignoring case. An unknown name gives 0, which UTCFieldsToTime
// rejects.
int MonthFromName(const char* name) {
    for (int i = 1; i <= 12; i++) {
        if (strcasecmp(name, MyrMonths[i]) == 0 || strcasecmp(name, MyrMonthsFull[i]) == 0)
            return i;
    }
    return 0;
}

// Days from 1970-01-01 to the first of month m (1-12) of year y in the
// proleptic Gregorian calendar; wide enough for any year of 64 bits.
__int128 DaysFromCivil(__int128 y, unsigned m) {
    // Counting years from March puts the leap day last, so January and February belong to the year
    // before. Example: year 1970, month 1 becomes 1969 with mp 10, era 4, yoe 369, doy 306 and doe
    // 135080, and 4*146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    __int128 era = (y >= 0 ? y : y - 399) / 400;
    __int128 yoe = y - era * 400;                                  // 0-399
    unsigned mp = m > 2 ? m - 3 : m + 9;                           // March = 0
    __int128 doy = (153 * mp + 2) / 5;                             // day 1 of month m
    __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // 0-146096
    return era * 146097 + doe - 719468;
}

// UTC calendar fields to a time value, out-of-range fields carried over as
// the platform's calendar conversion does (month 13 is January of the next
// year, day 0 the last day of the month before, hour 24 the next day).  The
// arithmetic is wide enough for any field a text can hold, so a time value
// that does not fit in 64 bits, or lies before the kit's epoch, gives 0
// instead of a wrapped one.
uint64_t UTCFieldsToTime(unsigned long long year, unsigned long long mon, unsigned long long day,
                         unsigned long long hour, unsigned long long min,
                         unsigned long long sec) {
    // Month 0 cannot be carried back and gives 0.
    if (mon == 0)
        return 0;
    // Months past 12 carry into the year, so month 13 becomes month 1 of the next year. Days count
    // from 1, so day 0 is one day before the first of the month.
    __int128 y = (__int128)year + (__int128)((mon - 1) / 12);
    unsigned m = (unsigned)((mon - 1) % 12) + 1;
    __int128 secs = (DaysFromCivil(y, m) + (__int128)day - 1) * 86400 + (__int128)hour * 3600 +
                    (__int128)min * 60 + (__int128)sec;
    __int128 us = secs * 1000000 + (__int128)USEC_YEAR_0_TO_1970;
    if (us <= 0 || us > (__int128)UINT64_MAX)
        return 0;
    return (uint64_t)us;
}

}  // namespace

// Accepts three named forms in GMT and four numeric forms matching PrintTimeSortable and its
// variants. Any other text, or any zone but GMT, gives 0. Milliseconds and microseconds are read,
// but the result is in whole seconds.
uint64_t GetTimeFromString(const char* str) {
    if (!str)
        return 0;
    char weekday[64] = {0}, monthName[64] = {0}, zone[64] = {0};
    // Number fields are read 64 bits wide (a longer number saturates), so a
    // year or day beyond 32 bits is not cut to a small one.
    unsigned long long year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0, msec = 0, usec = 0;
    bool named = true;

    // Reads weekday, day, month name, year, time and zone, the form GetHTTPTime writes. The
    // weekday token keeps its comma and is not checked.
    if (sscanf(str, "%63s %llu %63s %llu %llu:%llu:%llu %63s", weekday, &day, monthName, &year,
               &hour, &min, &sec, zone) == 8) {
    } else if (sscanf(str, "%63s %llu-%63[^-]-%llu %llu:%llu:%llu %63s", weekday, &day, monthName,
                      &year, &hour, &min, &sec, zone) == 8) {
    } else if (sscanf(str, "%63s %63s %llu %llu:%llu:%llu %llu", weekday, monthName, &day, &hour,
                      &min, &sec, &year) == 7) {
        std::strcpy(zone, "GMT");
    } else {
        named = false;
        std::strcpy(zone, "GMT");
        // Numeric forms are read as UTC. They are tried from most fields to fewest, because a
        // shorter pattern would also match the start of a longer text and drop its fraction.
        if (sscanf(str, "%04llu%02llu%02llu-%02llu%02llu%02llu.%03llu.%03llu", &year, &mon, &day,
                   &hour, &min, &sec, &msec, &usec) == 8) {
        } else if (sscanf(str, "%04llu%02llu%02llu-%02llu%02llu%02llu.%03llu", &year, &mon, &day,
                          &hour, &min, &sec, &msec) == 7) {
        } else if (sscanf(str, "%04llu%02llu%02llu-%02llu%02llu%02llu", &year, &mon, &day, &hour,
                          &min, &sec) == 6) {
        } else if (sscanf(str, "%02llu%02llu%02llu%02llu%02llu%02llu", &year, &mon, &day, &hour,
                          &min, &sec) == 6) {
        } else {
            return 0;
        }
    }

    if (strcasecmp(zone, "GMT") != 0)
        return 0;
    // Years below 100 count as two-digit: 80-99 become 1980-1999 and 0-79 become 2000-2079.
    if (year < 100)
        year += (year >= 80) ? 1900 : 2000;
    if (named)
        mon = static_cast<unsigned>(MonthFromName(monthName));
    return UTCFieldsToTime(year, mon, day, hour, min, sec);
}

uint32_t GetHTTPTime(uint64_t time, char* buffer, uint32_t size) {
    // Needs at least 64 bytes. Writes the UTC time in the first named form GetTimeFromString
    // reads, with the day unpadded.
    if (!buffer || size < 64)
        return 0;
    MyrDateAndTime tad = GetDateAndTime(time, false);
    // tm's Sunday 0 maps to entry 7. A time before 1970 has a zero breakdown and prints as Sun
    // with the month None.
    const char* dayName = MyrDays[tad.wday == 0 ? 7 : (tad.wday <= 7 ? tad.wday : 0)];
    const char* monName = MyrMonths[tad.mon <= 12 ? tad.mon : 0];
    int n = snprintf(buffer, size, "%s, %u %s %u %02u:%02u:%02u GMT", dayName, tad.day, monName,
                     tad.year, tad.hour, tad.min, tad.sec);
    if (n < 0)
        return 0;
    // Returns the length written, or size - 1 when snprintf cut the text.
    return static_cast<uint32_t>(n) < size ? static_cast<uint32_t>(n) : size - 1;
}

// ---------------------------------------------------------------------------
// Texts

char* PrintTime(uint64_t t, bool local, bool us, bool ms) {
    // Prints in day/month/year order, and every field prints as zeros for a time before 1970. The
    // caller owns the returned buffer.
    MyrDateAndTime d = GetDateAndTime(t, local);
    char* buf = NewText();
    if (us)
        snprintf(buf, TEXTSIZE, "%02u/%02u/%04u %02u:%02u:%02u.%03u.%03u", d.day, d.mon, d.year,
                 d.hour, d.min, d.sec, d.msec, d.usec % 1000);
    else if (ms)
        snprintf(buf, TEXTSIZE, "%02u/%02u/%04u %02u:%02u:%02u.%03u", d.day, d.mon, d.year, d.hour,
                 d.min, d.sec, d.msec);
    else
        snprintf(buf, TEXTSIZE, "%02u/%02u/%04u %02u:%02u:%02u", d.day, d.mon, d.year, d.hour,
                 d.min, d.sec);
    return buf;
}

std::string PrintTimeString(uint64_t t, bool local, bool us, bool ms) {
    return TakeText(PrintTime(t, local, us, ms));
}

std::string PrintTimeNowString(bool local, bool us, bool ms) {
    return PrintTimeString(GetTimeNow(), local, us, ms);
}

char* PrintTimeOnly(uint64_t t, bool local, bool us, bool ms) {
    MyrDateAndTime d = GetDateAndTime(t, local);
    char* buf = NewText();
    if (us)
        snprintf(buf, TEXTSIZE, "%02u:%02u:%02u.%03u.%03u", d.hour, d.min, d.sec, d.msec,
                 d.usec % 1000);
    else if (ms)
        snprintf(buf, TEXTSIZE, "%02u:%02u:%02u.%03u", d.hour, d.min, d.sec, d.msec);
    else
        snprintf(buf, TEXTSIZE, "%02u:%02u:%02u", d.hour, d.min, d.sec);
    return buf;
}

std::string PrintTimeOnlyString(uint64_t t, bool local, bool us, bool ms) {
    return TakeText(PrintTimeOnly(t, local, us, ms));
}

char* PrintDate(uint64_t t, bool local) {
    MyrDateAndTime d = GetDateAndTime(t, local);
    char* buf = NewText();
    snprintf(buf, TEXTSIZE, "%02u/%02u/%04u", d.day, d.mon, d.year);
    return buf;
}

std::string PrintDateString(uint64_t t, bool local) {
    return TakeText(PrintDate(t, local));
}

char* PrintTimeSortable(uint64_t t, bool local) {
    MyrDateAndTime d = GetDateAndTime(t, local);
    char* buf = NewText();
    // Puts the year first with fixed widths, so the texts sort as the times do. GetTimeFromString
    // reads them back as UTC, so a local text shifts by the zone's offset.
    snprintf(buf, TEXTSIZE, "%04u%02u%02u-%02u%02u%02u", d.year, d.mon, d.day, d.hour, d.min, d.sec);
    return buf;
}

std::string PrintTimeSortableString(uint64_t t, bool local) {
    return TakeText(PrintTimeSortable(t, local));
}

char* PrintTimeSortableMillisec(uint64_t t, bool local) {
    MyrDateAndTime d = GetDateAndTime(t, local);
    char* buf = NewText();
    snprintf(buf, TEXTSIZE, "%04u%02u%02u-%02u%02u%02u.%03u", d.year, d.mon, d.day, d.hour, d.min,
             d.sec, d.msec);
    return buf;
}

std::string PrintTimeSortableMillisecString(uint64_t t, bool local) {
    return TakeText(PrintTimeSortableMillisec(t, local));
}

char* PrintTimeSortableMicrosec(uint64_t t, bool local) {
    MyrDateAndTime d = GetDateAndTime(t, local);
    char* buf = NewText();
    snprintf(buf, TEXTSIZE, "%04u%02u%02u-%02u%02u%02u.%03u.%03u", d.year, d.mon, d.day, d.hour,
             d.min, d.sec, d.msec, d.usec % 1000);
    return buf;
}

std::string PrintTimeSortableMicrosecString(uint64_t t, bool local) {
    return TakeText(PrintTimeSortableMicrosec(t, local));
}

char* PrintDateSortable(uint64_t t, bool local) {
    MyrDateAndTime d = GetDateAndTime(t, local);
    char* buf = NewText();
    snprintf(buf, TEXTSIZE, "%04u%02u%02u", d.year, d.mon, d.day);
    return buf;
}

std::string PrintDateStringSortable(uint64_t t, bool local) {
    return TakeText(PrintDateSortable(t, local));
}

char* PrintDateSortableDelimiter(uint64_t t, const char* del, bool local) {
    MyrDateAndTime d = GetDateAndTime(t, local);
    // A null delimiter means none; with "-" the date reads year-month-day.
    if (!del)
        del = "";
    char* buf = NewText();
    snprintf(buf, TEXTSIZE, "%04u%s%02u%s%02u", d.year, del, d.mon, del, d.day);
    return buf;
}

std::string PrintDateStringSortableDelimiter(uint64_t t, const char* del, bool local) {
    return TakeText(PrintDateSortableDelimiter(t, del, local));
}

char* PrintTimeDif(uint64_t t, bool us, bool ms) {
    // Formats a duration in microseconds, choosing the unit by its size; us and ms say how much of
    // the fraction to show.
    char* buf = NewText();
    if (t == 0) {
        snprintf(buf, TEXTSIZE, "%s", us ? "0us" : (ms ? "0ms" : "0s"));
        return buf;
    }
    // Under 1 ms the ms and s forms round, so 499 us shows 0ms and 500 us shows 1ms.
    if (t < 1000) {
        if (us)
            snprintf(buf, TEXTSIZE, "%uus", static_cast<unsigned>(t));
        else if (ms)
            snprintf(buf, TEXTSIZE, "%ums", static_cast<unsigned>(RoundDiv(t, 1000)));
        else
            snprintf(buf, TEXTSIZE, "%us", static_cast<unsigned>(RoundDiv(t, 1000000)));
        return buf;
    }
    if (t < 1000000) {
        // Under 1 s, 1500 us with us shows 1.500ms, and the s form rounds to 0s or 1s.
        if (us)
            snprintf(buf, TEXTSIZE, "%.3fms", static_cast<double>(t) / 1000.0);
        else if (ms)
            snprintf(buf, TEXTSIZE, "%ums", static_cast<unsigned>(RoundDiv(t, 1000)));
        else
            snprintf(buf, TEXTSIZE, "%us", static_cast<unsigned>(RoundDiv(t, 1000000)));
        return buf;
    }
    // Under a minute the s form rounds, so 59.6 s shows 60s.
    if (t < 60000000) {
        if (us)
            snprintf(buf, TEXTSIZE, "%.6fs", static_cast<double>(t) / 1000000.0);
        else if (ms)
            snprintf(buf, TEXTSIZE, "%.3fs", static_cast<double>(t) / 1000000.0);
        else
            snprintf(buf, TEXTSIZE, "%us", static_cast<unsigned>(RoundDiv(t, 1000000)));
        return buf;
    }

    uint64_t s = t / 1000000ULL;
    MyrDateAndTime d = GetTimeDifference(static_cast<int64_t>(t));
    // The fraction follows hh:mm:ss after a dot, or the minutes form after a space. Example: with
    // ms, 90.25 s gives 1m 30s 250ms and 3723.5 s gives 01:02:03.500ms.
    const char* sep = s >= 3600 ? "." : " ";
    char suffix[64] = {0};
    if (us && d.usec != 0) {
        snprintf(suffix, sizeof(suffix), "%s%06uus", sep, d.usec);
    } else if (ms) {
        unsigned m = static_cast<unsigned>(RoundDiv(d.usec, 1000));
        if (m != 0)
            snprintf(suffix, sizeof(suffix), "%s%03ums", sep, m);
    }
    // Whole days up to 364 are counted directly from the seconds. Longer durations use the
    // fixed-length year and month split of GetTimeDifference.
    uint64_t n = s / SECS_PER_DAY;
    uint64_t r = s % SECS_PER_DAY;
    unsigned rh = static_cast<unsigned>(r / 3600), rm = static_cast<unsigned>((r % 3600) / 60),
             rs = static_cast<unsigned>(r % 60);
    if (s < 3600)
        snprintf(buf, TEXTSIZE, "%um %us%s", d.min, d.sec, suffix);
    else if (s < SECS_PER_DAY)
        snprintf(buf, TEXTSIZE, "%02u:%02u:%02u%s", d.hour, d.min, d.sec, suffix);
    else if (n == 1)
        snprintf(buf, TEXTSIZE, "%u day %02u:%02u:%02u%s", 1u, rh, rm, rs, suffix);
    else if (n <= 364)
        snprintf(buf, TEXTSIZE, "%u days %02u:%02u:%02u%s", static_cast<unsigned>(n), rh, rm, rs,
                 suffix);
    else
        snprintf(buf, TEXTSIZE, "%u year(s) %u month(s) %u day(s) %02u:%02u:%02u%s", d.year, d.mon,
                 d.day, d.hour, d.min, d.sec, suffix);
    return buf;
}

std::string PrintTimeDifString(uint64_t t, bool us, bool ms) {
    return TakeText(PrintTimeDif(t, us, ms));
}

}  // namespace tevaku
