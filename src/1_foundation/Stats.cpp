// Bounded sample statistics.
#include <zulta/Stats.h>

#include <cmath>

#include <zulta/UnitTestFramework.h>

namespace tevaku {

// `maxCount` caps how many values are kept; `add` trims to it.
Stats::Stats(uint32_t maxcount) : maxCount(maxcount) {}

Stats::~Stats() {
    mutex.enter();
    entries.clear();
    mutex.leave();
}

// Pushes the value and then drops from the front until the size is within the cap, so with no
// reordering the newest `maxCount` values remain. A cap of 0 leaves the list empty after each
// call. It always returns true.
bool Stats::add(double val) {
    mutex.enter();
    entries.push_back(val);
    while (entries.size() > maxCount) entries.pop_front();
    mutex.leave();
    return true;
}

bool Stats::clear() {
    mutex.enter();
    entries.clear();
    mutex.leave();
    return true;
}

uint32_t Stats::getCount() {
    mutex.enter();
    uint32_t n = (uint32_t)entries.size();
    mutex.leave();
    return n;
}

double Stats::getSum() {
    mutex.enter();
    double sum = 0;
    for (double v : entries) sum += v;
    mutex.leave();
    return sum;
}

// `getSum` is called while the lock is already held, so the same thread enters the mutex twice.
// With no entries, the division is 0/0, which gives NaN.
double Stats::getAverage() {
    mutex.enter();
    double avg = getSum() / (double)entries.size();
    mutex.leave();
    return avg;
}

// Population variance, dividing by n rather than n-1. Fewer than two entries give 0. For the test
// sample, the mean is 16, the squared deviations sum to 8252, and 8252/8 = 1031.5.
double Stats::getVariance() {
    mutex.enter();
    double var = 0;
    size_t n = entries.size();
    if (n >= 2) {
        double avg = getSum() / (double)n;
        double sq = 0;
        for (double v : entries) sq += (v - avg) * (v - avg);
        var = sq / (double)n;
    }
    mutex.leave();
    return var;
}

// For the test sample, sqrt(1031.5) ≈ 32.11697.
double Stats::getStdDev() { return std::sqrt(getVariance()); }

// An empty list gives 0. One or two entries need no sort.
double Stats::getMedian() {
    mutex.enter();
    double median = 0;
    size_t n = entries.size();
    if (n == 1) {
        median = entries.front();
    } else if (n == 2) {
        median = (entries.front() + entries.back()) / 2.0;
    } else if (n >= 3) {
        // The sort reorders the stored entries themselves, so later trimming in `add` pops from
        // the front of the sorted order.
        entries.sort();
        auto it = entries.begin();
        // Even n steps to the lower of the two middle entries. For n = 8 the step is 4 - 1 = 3,
        // and the sorted test sample {-5,1,1,3,8,10,10,100} gives (3+8)/2 = 5.5. Odd n = 7 steps
        // to index 3.
        std::advance(it, n / 2 - ((n % 2) ? 0 : 1));
        if (n % 2) {
            median = *it;
        } else {
            double a = *it;
            ++it;
            median = (a + *it) / 2.0;
        }
    }
    mutex.leave();
    return median;
}

// The exact comparisons on doubles hold because 128, 16, 5.5 and 1031.5 are exactly representable
// and reached without rounding.
bool Stats::UnitTest() {
    unittest::progress(10, "populate sample");
    Stats stats(10000);
    // The cap of 10000 is far above 8, so no value is trimmed.
    const double sample[] = {1, 3, 10, -5, 8, 100, 10, 1};
    for (double v : sample) stats.add(v);

    unittest::progress(30, "count and sum");
    if (stats.getCount() != 8) {
        unittest::fail("Stats test: getCount expected 8, got %u", stats.getCount());
        return false;
    }
    double sum = stats.getSum();
    if (sum != 128) {
        unittest::fail("Stats test: getSum expected 128, got %f", sum);
        return false;
    }
    unittest::progress(50, "average");
    double avg = stats.getAverage();
    if (avg != 16) {
        unittest::fail("Stats test: getAverage expected 16, got %f", avg);
        return false;
    }
    unittest::progress(65, "median");
    double median = stats.getMedian();
    if (median != 5.5) {
        unittest::fail("Stats test: getMedian expected 5.5, got %f", median);
        return false;
    }
    unittest::progress(80, "variance");
    double var = stats.getVariance();
    if (var != 1031.5) {
        unittest::fail("Stats test: getVariance expected 1031.5, got %f", var);
        return false;
    }
    unittest::progress(90, "standard deviation");
    double sd = stats.getStdDev();
    // The square root is irrational, so only this check uses a tolerance.
    if (std::fabs(sd - 32.11697) > 0.0001) {
        unittest::fail("Stats test: getStdDev expected ~32.11697, got %f", sd);
        return false;
    }
    unittest::progress(100, "done");
    return true;
}

namespace {
bool Test_Stats() { return Stats::UnitTest(); }
}  // namespace

void Register_Stats_Tests() {
    UnitTestRunner::instance().registerTest(
        "stats", Test_Stats, "Statistics: count, sum, average, median, variance, standard deviation",
        "core", true);
}

}  // namespace tevaku
