// Stats: the most recent samples of a value (bounded list) with count, sum,
// average, population variance, standard deviation and median.
#ifndef ZULTA_STATS_H
#define ZULTA_STATS_H

#include <cstdint>
#include <list>

#include "Utils.h"

namespace tevaku {

class Stats {
public:
    explicit Stats(uint32_t maxcount = 10000);
    ~Stats();

    bool add(double val);
    bool clear();
    uint32_t getCount();
    double getSum();
    // sum / count; not a number for an empty list.
    double getAverage();
    // Population variance; 0 for fewer than 2 samples.
    double getVariance();
    double getStdDev();
    // Sorts the list ascending in place for 3 or more samples.
    double getMedian();

    static bool UnitTest();

    uint32_t maxCount;
    utils::Mutex mutex;
    std::list<double> entries;

private:
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;
};

// Registers the "stats" self-test.
void Register_Stats_Tests();

}  // namespace tevaku

#endif
