// MovingAverage: timed samples sorted into a ring of fixed-width time bins;
// sums, averages and rates over recent windows, all-time totals and a
// per-period history as XML or JSON.
#ifndef ZULTA_MOVINGAVERAGE_H
#define ZULTA_MOVINGAVERAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "Utils.h"

namespace tevaku {

struct StatEntry {
    uint64_t count;
    double value;
};

// Every `now` or `time` argument of 0 stands for GetTimeNow() at the call.
// An operation that cannot take the lock within 200 ms returns false with
// its outputs zeroed.
class MovingAverage {
public:
    explicit MovingAverage(uint32_t binTimeMS = 100, uint16_t bincount = 600);
    ~MovingAverage();

    bool add(double val, uint64_t count = 1, uint64_t time = 0);
    bool getSum(uint32_t ms, double& val, uint64_t& count, uint64_t now = 0);
    bool getAverage(uint32_t ms, double& val, uint64_t& count, uint64_t now = 0);
    bool getThroughput(uint32_t ms, double& valPerSec, double& countPerSec, uint64_t now = 0);
    bool getSumMulti(uint32_t ms1, uint32_t ms2, uint32_t ms3, double& sum1, uint64_t& count1,
                     double& sum2, uint64_t& count2, double& sum3, uint64_t& count3,
                     uint64_t now = 0);
    bool getAverageMulti(uint32_t ms1, uint32_t ms2, uint32_t ms3, double& avg1,
                         uint64_t& count1, double& avg2, uint64_t& count2, double& avg3,
                         uint64_t& count3, uint64_t now = 0);
    bool getThroughputMulti(uint32_t ms1, uint32_t ms2, uint32_t ms3, double& valPerSec1,
                            double& countPerSec1, double& valPerSec2, double& countPerSec2,
                            double& valPerSec3, double& countPerSec3, uint64_t now = 0);
    bool getTotal(double& val, uint64_t& count);
    std::string getPerfXML(uint32_t binMS = 1000, uint32_t binNum = 60);
    std::string getPerfJSON(uint32_t binMS = 1000, uint32_t binNum = 60);

    static bool UnitTest();

    StatEntry* entries;
    utils::Mutex mutex;
    uint32_t binTime;  // microseconds
    uint32_t binCount;
    uint32_t currentBin;
    uint64_t currentBinStart;
    double totalValue;
    uint64_t totalCount;

private:
    // Advances the ring to `now` (lock held).
    void shiftBins(uint64_t now);
    uint32_t windowBins(uint32_t ms) const;
    // Walks the history periods newest first (lock taken inside).
    bool perfPeriods(uint32_t binMS, uint32_t binNum, const char* lockName,
                     std::vector<StatEntry>& periods);

    MovingAverage(const MovingAverage&) = delete;
    MovingAverage& operator=(const MovingAverage&) = delete;
};

// Registers the "movingaverage" self-test.
void Register_MovingAverage_Tests();

}  // namespace tevaku

#endif
