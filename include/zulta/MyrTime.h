// MyrTime: the kit's microsecond clock, date breakdowns and time texts.
//
// A time value is an unsigned 64-bit count of microseconds since an epoch
// lying USEC_YEAR_0_TO_1970 microseconds before 1970-01-01 00:00:00 UTC;
// 0 means "no time". The clock counts on CLOCK_MONOTONIC plus a process-wide
// offset that maps it onto the wall clock. All processes of one node share
// the master's offset, so they read the same time.
#ifndef ZULTA_MYRTIME_H
#define ZULTA_MYRTIME_H

#include <cstdint>
#include <string>

namespace tevaku {

const uint64_t USEC_YEAR_0_TO_1970 = 62167305600000000ULL;
const uint64_t TIME_YEAR_1970 = 62167305600000000ULL;

const uint8_t TMC_MASTER = 0;  // measures its own offset, re-measures periodically
const uint8_t TMC_SLAVE = 1;   // offset handed in from outside
const uint64_t TMC_SYNC_INTERVAL = 60000000ULL;

const uint32_t SECOND_MS = 1000;
const uint32_t MINUTE_MS = 60000;
const uint32_t HOUR_MS = 3600000;
const uint32_t DAY_MS = 86400000;
const uint32_t WEEK_MS = 604800000;
const uint32_t SECS_PER_MIN = 60;
const uint32_t SECS_PER_HOUR = 3600;
const uint32_t SECS_PER_DAY = 86400;
const uint32_t SECS_PER_WEEK = 604800;
const uint32_t SECS_PER_MONTH = 2629744;
const uint32_t SECS_PER_YEAR = 31536000;

// Process-wide clock state. Plain fields so that other layers can view them;
// the kit itself reads and writes each one whole with atomic loads and stores.
extern uint64_t CurrentTMC;     // offset added to the monotonic reading; 0 = not synchronised
extern uint8_t CurrentTMCMode;  // TMC_MASTER or TMC_SLAVE
extern uint64_t LastTMCSync;    // monotonic reading of the last re-measurement
extern int64_t NetTimeAdjust;   // network correction added to every reading

uint64_t GetTimeNow();
// CLOCK_MONOTONIC in microseconds (0 when it cannot be read): one clock
// for every process of the machine that no step of the wall clock moves.
// Every age that decides whether a process, space or node is gone, and
// every lock wait, is measured on it; stored and message times stay
// GetTimeNow.
uint64_t GetMonotonicTime();
// Test seam: every later reading of the wall clock by this process (the
// re-measure of the offset, SyncToHardwareClock, and a wall-clock deadline
// of utils::CalcTimeout) is moved by us, as a step of the machine's clock
// would move it; 0 restores the real clock.
void SetWallClockStepForTests(int64_t us);
int64_t GetTimeAge(uint64_t t);
int32_t GetTimeAgeMS(uint64_t t);
uint64_t SyncToHardwareClock();
bool SetCurrentTimeSyncData(uint64_t tmc, int64_t netTimeAdjust);
bool GetCurrentTimeSyncData(uint64_t& tmc, int64_t& netTimeAdjust);
bool SetCurrentNetSyncDif(int64_t netTimeDif);
uint64_t EstNextTMCWrap();
uint64_t FTime2MyrTime(uint64_t t);

struct MyrDateAndTime {
    uint32_t usec;   // microseconds within the second
    uint32_t msec;   // milliseconds within the second
    uint16_t sec;
    uint16_t min;
    uint16_t hour;
    uint16_t day;    // 1-31
    uint16_t mon;    // 1-12
    uint16_t year;   // full year
    uint16_t wday;   // 0 = Sunday
    uint16_t yday;   // 1-366
    bool negative;   // durations only
    bool dst;
    int32_t dstsec;  // 3600 when the zone has daylight-saving rules
    int32_t tzsec;   // zone offset in seconds west of UTC
    char zonename[64];
};

// Name tables; row 0 is "None" so that 1-based numbers index them. The day
// tables run Monday = 1 to Sunday = 7.
extern const char MyrDays[8][5];
extern const char MyrDaysFull[8][10];
extern const char MyrMonths[13][5];
extern const char MyrMonthsFull[13][10];

MyrDateAndTime GetDateAndTime(uint64_t t, bool local = true);
MyrDateAndTime GetDateAndTimeUTC(uint64_t t);
uint64_t GetTimeFromMyrDateAndTime(MyrDateAndTime& tad);
MyrDateAndTime GetTimeDifference(int64_t dif);
MyrDateAndTime GetTimeDifference(uint64_t t2, uint64_t t1);
uint32_t GetTimeOffsetGMT();
uint64_t GetTimeFromString(const char* str);
uint32_t GetHTTPTime(uint64_t time, char* buffer, uint32_t size);

// The Print... functions return a new char[1024] released with delete[];
// the ...String twins return the same text as a string.
char* PrintTime(uint64_t t, bool local = true, bool us = true, bool ms = true);
std::string PrintTimeString(uint64_t t, bool local = true, bool us = true, bool ms = true);
std::string PrintTimeNowString(bool local = true, bool us = true, bool ms = true);
char* PrintTimeOnly(uint64_t t, bool local = true, bool us = true, bool ms = true);
std::string PrintTimeOnlyString(uint64_t t, bool local = true, bool us = true, bool ms = true);
char* PrintDate(uint64_t t, bool local = true);
std::string PrintDateString(uint64_t t, bool local = true);
char* PrintTimeSortable(uint64_t t, bool local);
std::string PrintTimeSortableString(uint64_t t, bool local = true);
char* PrintTimeSortableMillisec(uint64_t t, bool local);
std::string PrintTimeSortableMillisecString(uint64_t t, bool local = true);
char* PrintTimeSortableMicrosec(uint64_t t, bool local);
std::string PrintTimeSortableMicrosecString(uint64_t t, bool local = true);
char* PrintDateSortable(uint64_t t, bool local = true);
std::string PrintDateStringSortable(uint64_t t, bool local = true);
char* PrintDateSortableDelimiter(uint64_t t, const char* del, bool local = true);
std::string PrintDateStringSortableDelimiter(uint64_t t, const char* del, bool local = true);
char* PrintTimeDif(uint64_t t, bool us = true, bool ms = true);
std::string PrintTimeDifString(uint64_t t, bool us = true, bool ms = true);

// Self-test of this module.
bool MyrTime_UnitTest();
void Register_MyrTime_Tests();

}  // namespace tevaku

#endif  // ZULTA_MYRTIME_H
