// Time-binned moving averages.
#include <zulta/MovingAverage.h>

#include <cstring>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/UnitTestFramework.h>

namespace tevaku {

namespace {
// Timeout for each mutex.enter below. add and the queries return false when the lock is not taken
// in time, while the constructor and destructor go on regardless.
const uint32_t LOCK_MS = 200;

// Bins between the current bin's start and t, rounded down, so that a time
// before the start lies in the bin it belongs to (-1 for up to one bin
// width before the start).
int64_t FloorShift(uint64_t t, uint64_t start, uint32_t binTime) {
    int64_t d = (int64_t)(t - start);
    int64_t q = d / (int64_t)binTime;
    // Integer division truncates toward zero, so a negative remainder needs one more step down.
    // With 100000 us bins, a t 50000 us before the start gives d -50000 and q 0, corrected to -1;
    // exactly 100000 us before gives -1 with no correction.
    if (d % (int64_t)binTime != 0 && d < 0) q--;
    return q;
}
}  // namespace

// The bin width is given in ms but stored in microseconds, the unit of GetTimeNow and of the time
// arguments. A currentBinStart of 0 marks a series that has never had a sample.
MovingAverage::MovingAverage(uint32_t binTimeMS, uint16_t bincount)
    : entries(nullptr),
      binTime(binTimeMS * 1000),
      binCount(bincount),
      currentBin(0),
      currentBinStart(0),
      totalValue(0),
      totalCount(0) {
    mutex.enter(LOCK_MS, "MovingAverage");
    // With zero bins one entry is still allocated, so add can always write entries[currentBin]
    // with currentBin 0.
    entries = new StatEntry[binCount ? binCount : 1];
    memset(entries, 0, sizeof(StatEntry) * (binCount ? binCount : 1));
    mutex.leave();
}

MovingAverage::~MovingAverage() {
    mutex.enter(LOCK_MS, "~MovingAverage");
    delete[] entries;
    entries = nullptr;
    mutex.leave();
}

// Advances the ring so that currentBin is the bin holding now, clearing each bin it enters;
// callers hold the mutex. A time at or before the current bin's start changes nothing.
void MovingAverage::shiftBins(uint64_t now) {
    if (binTime == 0 || binCount == 0) return;
    int64_t shift = FloorShift(now, currentBinStart, binTime);
    if (shift <= 0) return;
    // A gap longer than the whole ring leaves no bin worth keeping, so all are cleared and the
    // grid restarts at now itself rather than a whole number of bins from the old start. A shift
    // of exactly binCount still goes through the loop and clears every bin once.
    if (shift > (int64_t)binCount) {
        memset(entries, 0, sizeof(StatEntry) * binCount);
        currentBin = 0;
        currentBinStart = now;
        return;
    }
    // Example: with 100 ms bins, currentBin 5 and now 320 ms past the start, shift is 3. Bins 6, 7
    // and 8 are cleared, currentBin becomes 8 and the start moves on 300 ms, so now lies 20 ms
    // into the new bin.
    for (int64_t i = 0; i < shift; i++) {
        currentBin = (currentBin + 1) % binCount;
        entries[currentBin].count = 0;
        entries[currentBin].value = 0;
        currentBinStart += binTime;
    }
}

// A time of 0 means now. A sample goes into the bin that holds its time and always into the
// running totals.
bool MovingAverage::add(double val, uint64_t count, uint64_t time) {
    if (time == 0) time = GetTimeNow();
    if (!mutex.enter(LOCK_MS, "add")) return false;
    // The first sample anchors the bin grid at its own time.
    if (currentBinStart == 0) {
        currentBinStart = time;
    } else {
        int64_t shift = FloorShift(time, currentBinStart, binTime);
        // A sample older than the current bin does not move the ring. It goes into its own bin
        // while that bin is still kept (back below binCount), and otherwise only into the totals.
        // Example: currentBin 5 of 600 with back 2 gives bin 3; currentBin 1 with back 2 gives (1
        // + 600 - 2) % 600 = 599.
        if (shift < 0) {
            uint64_t back = (uint64_t)(-shift);
            if (back < binCount) {
                uint32_t bin = (uint32_t)((currentBin + binCount - back) % binCount);
                entries[bin].value += val;
                entries[bin].count += count;
            }
            totalValue += val;
            totalCount += count;
            mutex.leave();
            return true;
        }
        shiftBins(time);
    }
    entries[currentBin].value += val;
    entries[currentBin].count += count;
    totalValue += val;
    totalCount += count;
    mutex.leave();
    return true;
}

// Converts a window in ms to a number of completed bins, at least 1 and at most binCount - 1,
// because the current, still filling bin is never summed. Example with 100 ms bins: 1000 ms gives
// 10, 50 ms gives 1, and 120000 ms on 600 bins gives 599.
uint32_t MovingAverage::windowBins(uint32_t ms) const {
    uint64_t b = binTime ? (uint64_t)ms * 1000ULL / binTime : 0;
    if (b == 0) return 1;
    if (binCount > 0 && b > binCount - 1) b = binCount - 1;
    return (uint32_t)b;
}

// Outputs are zeroed first, so a failed lock or a series without samples reports a sum and count
// of 0.
bool MovingAverage::getSum(uint32_t ms, double& val, uint64_t& count, uint64_t now) {
    val = 0;
    count = 0;
    if (now == 0) now = GetTimeNow();
    uint32_t b = windowBins(ms);
    if (!mutex.enter(LOCK_MS, "getSum")) return false;
    if (currentBinStart != 0) {
        // A query also moves the ring to now, so bins that have aged out are cleared rather than
        // counted.
        shiftBins(now);
        if (b > binCount - 1) b = binCount - 1;
        // n starts at 1 to skip the current bin. With currentBin 2 of 600 and b 3, bins 1, 0 and
        // 599 are read.
        for (uint32_t n = 1; n <= b; n++) {
            const StatEntry& e = entries[(currentBin + binCount - n) % binCount];
            val += e.value;
            count += e.count;
        }
    }
    mutex.leave();
    return true;
}

bool MovingAverage::getAverage(uint32_t ms, double& val, uint64_t& count, uint64_t now) {
    if (!getSum(ms, val, count, now)) return false;
    // With a zero count val stays the sum, which is nonzero only if samples were added with a
    // count of 0.
    if (count != 0) val = val / (double)count;
    return true;
}

bool MovingAverage::getThroughput(uint32_t ms, double& valPerSec, double& countPerSec,
                                  uint64_t now) {
    // A zero window returns true without writing either rate.
    if (ms == 0) return true;
    double val;
    uint64_t count;
    if (!getSum(ms, val, count, now)) {
        valPerSec = countPerSec = 0;
        return false;
    }
    // Rates divide by the requested window, not by the span actually summed. A 150 ms window on
    // 100 ms bins sums one bin but divides by 0.15 s, and a window longer than the ring divides
    // the capped sum by its full length.
    double secs = ms / 1000.0;
    valPerSec = val / secs;
    countPerSec = (double)count / secs;
    return true;
}

// Sums three windows in one locked pass, so all three see the same state of the ring. The walk
// covers the largest window, and each sum takes the first b bins of it.
bool MovingAverage::getSumMulti(uint32_t ms1, uint32_t ms2, uint32_t ms3, double& sum1,
                                uint64_t& count1, double& sum2, uint64_t& count2, double& sum3,
                                uint64_t& count3, uint64_t now) {
    sum1 = sum2 = sum3 = 0;
    count1 = count2 = count3 = 0;
    if (now == 0) now = GetTimeNow();
    uint32_t b1 = windowBins(ms1), b2 = windowBins(ms2), b3 = windowBins(ms3);
    if (!mutex.enter(LOCK_MS, "getSumMulti")) return false;
    if (currentBinStart != 0) {
        shiftBins(now);
        uint32_t most = b1 > b2 ? b1 : b2;
        if (b3 > most) most = b3;
        if (most > binCount - 1) most = binCount - 1;
        for (uint32_t n = 0; n < most; n++) {
            // Here n 0 is the bin just behind the current one, the same bin getSum reads with n 1.
            const StatEntry& e = entries[(currentBin + binCount - 1 - n) % binCount];
            if (n < b1) {
                sum1 += e.value;
                count1 += e.count;
            }
            if (n < b2) {
                sum2 += e.value;
                count2 += e.count;
            }
            if (n < b3) {
                sum3 += e.value;
                count3 += e.count;
            }
        }
    }
    mutex.leave();
    return true;
}

bool MovingAverage::getAverageMulti(uint32_t ms1, uint32_t ms2, uint32_t ms3, double& avg1,
                                    uint64_t& count1, double& avg2, uint64_t& count2,
                                    double& avg3, uint64_t& count3, uint64_t now) {
    if (!getSumMulti(ms1, ms2, ms3, avg1, count1, avg2, count2, avg3, count3, now)) return false;
    // Unlike getAverage, a window with a zero count gets an average of 0.
    avg1 = count1 ? avg1 / (double)count1 : 0;
    avg2 = count2 ? avg2 / (double)count2 : 0;
    avg3 = count3 ? avg3 / (double)count3 : 0;
    return true;
}

bool MovingAverage::getThroughputMulti(uint32_t ms1, uint32_t ms2, uint32_t ms3,
                                       double& valPerSec1, double& countPerSec1,
                                       double& valPerSec2, double& countPerSec2,
                                       double& valPerSec3, double& countPerSec3, uint64_t now) {
    double s1, s2, s3;
    uint64_t c1, c2, c3;
    if (!getSumMulti(ms1, ms2, ms3, s1, c1, s2, c2, s3, c3, now)) return false;
    // A zero window leaves its pair of rates unwritten, and a failed lock above leaves all six
    // unwritten.
    if (ms1) {
        valPerSec1 = s1 / (ms1 / 1000.0);
        countPerSec1 = (double)c1 / (ms1 / 1000.0);
    }
    if (ms2) {
        valPerSec2 = s2 / (ms2 / 1000.0);
        countPerSec2 = (double)c2 / (ms2 / 1000.0);
    }
    if (ms3) {
        valPerSec3 = s3 / (ms3 / 1000.0);
        countPerSec3 = (double)c3 / (ms3 / 1000.0);
    }
    return true;
}

// The totals include samples too old for any kept bin, and moving the ring never clears them.
bool MovingAverage::getTotal(double& val, uint64_t& count) {
    if (!mutex.enter(LOCK_MS, "getTotal")) {
        val = 0;
        count = 0;
        return false;
    }
    val = totalValue;
    count = totalCount;
    mutex.leave();
    return true;
}

// Appends to periods the sums of consecutive groups of g bins, most recent first, walking back
// from the bin before the current one over binNum groups capped at the ring size. Example: 100 ms
// bins with binMS 1000 and binNum 5 give g 10 and t 50, so five periods of ten bins each.
bool MovingAverage::perfPeriods(uint32_t binMS, uint32_t binNum, const char* lockName,
                                std::vector<StatEntry>& periods) {
    uint64_t now = GetTimeNow();
    uint64_t g = binTime ? (uint64_t)binMS * 1000ULL / binTime : 0;
    uint64_t t = (uint64_t)binNum * g;
    if (t == 0) t = 1;
    if (binCount > 0 && t > binCount - 1) t = binCount - 1;
    if (!mutex.enter(LOCK_MS, lockName)) return false;
    if (currentBinStart != 0) shiftBins(now);
    StatEntry acc = {0, 0};
    uint64_t inPeriod = 0;
    for (uint64_t n = 1; n <= t; n++) {
        const StatEntry& e = entries[(currentBin + binCount - (uint32_t)(n % binCount)) % binCount];
        acc.value += e.value;
        acc.count += e.count;
        inPeriod++;
        // When binMS is shorter than one bin, g is 0 and t becomes 1, so there is a single period
        // of one bin.
        if (g == 0 || inPeriod == g) {
            periods.push_back(acc);
            acc = {0, 0};
            inPeriod = 0;
        }
    }
    mutex.leave();
    // A trailing group cut short by the ring size is appended only when it holds samples.
    if (acc.count != 0) periods.push_back(acc);
    return true;
}

// Each period is one element: "<period count=.. avg=.. total=.. />".
std::string MovingAverage::getPerfXML(uint32_t binMS, uint32_t binNum) {
    std::vector<StatEntry> periods;
    // The result of perfPeriods is not checked. If the lock is not taken, periods stays empty and
    // the padding below reports binNum zero periods.
    perfPeriods(binMS, binNum, "getPerfXML", periods);
    while (periods.size() < binNum) periods.push_back({0, 0});
    std::string body;
    for (const StatEntry& p : periods) {
        if (p.count)
            body += utils::StringFormat("<period count=\"%llu\" avg=\"%.6f\" total=\"%.6f\" />\n",
                                        (unsigned long long)p.count, p.value / (double)p.count,
                                        p.value);
        else
            body += "<period count=\"0\" avg=\"0\" total=\"0\" />\n";
    }
    return "<performance>" + body + "</performance>";
}

// A period whose samples hold NaN or an infinity has null for the average
// and total that JSON cannot hold.
std::string MovingAverage::getPerfJSON(uint32_t binMS, uint32_t binNum) {
    std::vector<StatEntry> periods;
    perfPeriods(binMS, binNum, "getPerfJSON", periods);
    while (periods.size() < binNum) periods.push_back({0, 0});
    std::string body;
    // Every entry after the first is preceded by a comma.
    bool first = true;
    for (const StatEntry& p : periods) {
        const char* sep = first ? "" : ",";
        first = false;
        if (p.count)
            body += utils::StringFormat("%s{\"count\":%llu ,\"avg\":%s, \"total\":%s}", sep,
                                        (unsigned long long)p.count,
                                        utils::JSONNumber(p.value / (double)p.count).c_str(),
                                        utils::JSONNumber(p.value).c_str());
        else
            body += utils::StringFormat("%s{\"count\":0 ,\"avg\":0, \"total\":0}", sep);
    }
    return "[" + body + "]";
}

bool MovingAverage::UnitTest() {
    // Six hundred bins of 100 ms hold 60 s.
    MovingAverage ma(100, 600);

    unittest::progress(10, "timed add throughput");
    // The test makes 3,000,000 adds of value 1024 at synthetic times 10 us apart, starting from
    // the real clock. The samples therefore span 30 s however fast the loop runs, and each 100 ms
    // bin gets 10000 of them.
    const uint32_t passes = 30, perPass = 100000;
    uint64_t t = GetTimeNow();
    uint64_t lastT = t;
    uint64_t elapsedUs = 0;
    for (uint32_t p = 0; p < passes; p++) {
        uint64_t t0 = GetTimeNow();
        for (uint32_t i = 0; i < perPass; i++) {
            ma.add(1024, 1, t);
            lastT = t;
            t += 10;
        }
        uint64_t d = GetTimeNow() - t0;
        elapsedUs += d;
        unittest::detail("Time per timed add: %.3fus", (double)d / perPass);
    }
    double adds = (double)passes * perPass;
    // Guards the division when the clock showed no elapsed time.
    double secs = elapsedUs ? elapsedUs / 1e6 : 1e-6;
    unittest::metric("add_throughput", adds / secs, "ops/s", true);
    unittest::metric("avg_add_latency", (double)elapsedUs / adds, "us", false);

    unittest::progress(45, "verify totals");
    double totalVal = 0;
    uint64_t totalCnt = 0;
    if (!ma.getTotal(totalVal, totalCnt)) {
        unittest::fail("MovingAverage test: getTotal failed\n");
        return false;
    }
    // Each add carried a count of 1, so the total count must equal the number of adds.
    if (totalCnt != 3000000ULL) {
        unittest::fail("MovingAverage test: getTotal count %llu != expected %llu\n",
                       (unsigned long long)totalCnt, 3000000ULL);
        return false;
    }
    double expected = 3000000.0 * 1024.0;
    if (totalVal < expected * 0.999 || totalVal > expected * 1.001) {
        unittest::fail("MovingAverage test: getTotal value %f != expected %f\n", totalVal,
                       expected);
        return false;
    }

    unittest::progress(60, "average query");
    double val = 0;
    uint64_t count = 0;
    uint64_t q0 = GetTimeNow();
    for (int i = 0; i < 30; i++) {
        // Querying at the last synthetic time makes the 1 s window the ten full bins just before
        // it, each averaging exactly 1024.
        if (!ma.getAverage(1000, val, count, lastT)) {
            unittest::fail("MovingAverage test: getAverage failed\n");
            return false;
        }
    }
    unittest::metric("getaverage_latency", (GetTimeNow() - q0) / 30.0, "us", false);
    if (count == 0) {
        unittest::fail("MovingAverage test: getAverage returned zero count\n");
        return false;
    }
    if (val < 1023 || val > 1025) {
        unittest::fail("MovingAverage test: getAverage value %f not ~1024\n", val);
        return false;
    }
    unittest::detail("Average %f count: %llu", val, (unsigned long long)count);

    unittest::progress(75, "sum query");
    q0 = GetTimeNow();
    for (int i = 0; i < 30; i++) {
        // Without a time argument these queries use the real clock. While it is at or behind the
        // current bin's start, nothing shifts and the window is still the bins behind the last
        // synthetic sample.
        if (!ma.getSum(1000, val, count)) {
            unittest::fail("MovingAverage test: getSum failed\n");
            return false;
        }
    }
    unittest::metric("getsum_latency", (GetTimeNow() - q0) / 30.0, "us", false);
    if (count == 0 || val <= 0) {
        unittest::fail("MovingAverage test: getSum returned empty window\n");
        return false;
    }
    double avg = val / (double)count;
    if (avg < 1023 || avg > 1025) {
        unittest::fail("MovingAverage test: getSum avg %f not ~1024\n", avg);
        return false;
    }
    unittest::detail("Sum %f count: %llu", val, (unsigned long long)count);

    unittest::progress(85, "throughput query");
    double vps = 0, cps = 0;
    q0 = GetTimeNow();
    for (int i = 0; i < 30; i++) {
        if (!ma.getThroughput(1000, vps, cps)) {
            unittest::fail("MovingAverage test: getThroughput failed\n");
            return false;
        }
    }
    unittest::metric("getthroughput_latency", (GetTimeNow() - q0) / 30.0, "us", false);
    if (vps <= 0 || cps <= 0) {
        unittest::fail("MovingAverage test: getThroughput non-positive rate\n");
        return false;
    }
    unittest::detail("1sec %s %.3f msg/s", utils::BytifyRate(vps).c_str(), cps);

    unittest::progress(95, "multi throughput query");
    double v1 = 0, c1 = 0, v2 = 0, c2 = 0, v3 = 0, c3 = 0;
    q0 = GetTimeNow();
    for (int i = 0; i < 30; i++) {
        if (!ma.getThroughputMulti(1000, 10000, 30000, v1, c1, v2, c2, v3, c3)) {
            unittest::fail("MovingAverage test: getThroughputMulti failed\n");
            return false;
        }
    }
    unittest::metric("getthroughputmulti_latency", (GetTimeNow() - q0) / 30.0, "us", false);
    if (v1 <= 0 || v2 <= 0 || v3 <= 0) {
        unittest::fail("MovingAverage test: getThroughputMulti non-positive rate\n");
        return false;
    }
    unittest::detail("1sec %s %.3f msg/s 10sec %s %.3f msg/s 30sec %s %.3f msg/s",
                     utils::BytifyRate(v1).c_str(), c1, utils::BytifyRate(v2).c_str(), c2,
                     utils::BytifyRate(v3).c_str(), c3);
    unittest::progress(100, "done");
    return true;
}

namespace {
bool Test_MovingAverage() { return MovingAverage::UnitTest(); }
}  // namespace

// Registers the test with the runner under the name movingaverage in the core group.
void Register_MovingAverage_Tests() {
    UnitTestRunner::instance().registerTest(
        "movingaverage", Test_MovingAverage,
        "Moving average bin stats: add, sum, average, throughput", "core", true);
}

}  // namespace tevaku
