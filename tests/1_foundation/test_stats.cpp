// Stats and MovingAverage: the documented examples, bin placement of late
// samples, windows, rates and history texts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <zulta/MovingAverage.h>
#include <zulta/MyrTime.h>
#include <zulta/Stats.h>

using namespace tevaku;

namespace {
// Copies the stored samples in their stored order, so tests can check both which samples remain
// and whether a call has sorted them.
std::vector<double> Contents(Stats& s) { return {s.entries.begin(), s.entries.end()}; }
}  // namespace

// Sorted, the samples are -5,1,1,3,8,10,10,100, so the median is (3+8)/2 = 5.5. The squared
// deviations from 16 sum to 8252, and 8252/8 = 1031.5, so the variance divides by the count, not
// count-1.
TEST(Stats, SampleFigures) {
    Stats s(10000);
    for (double v : {1.0, 3.0, 10.0, -5.0, 8.0, 100.0, 10.0, 1.0}) s.add(v);
    EXPECT_EQ(s.getCount(), 8u);
    EXPECT_EQ(s.getSum(), 128);
    EXPECT_EQ(s.getAverage(), 16);
    EXPECT_EQ(s.getMedian(), 5.5);
    EXPECT_EQ(s.getVariance(), 1031.5);
    EXPECT_NEAR(s.getStdDev(), 32.11697, 0.0001);
    EXPECT_TRUE(s.clear());
    EXPECT_EQ(s.getCount(), 0u);
}

TEST(Stats, BoundAndMedianOrder) {
    // With room for three samples, adding 4 to {1,2,3} drops the oldest and leaves {2,3,4}.
    Stats s(3);
    for (double v : {1.0, 2.0, 3.0, 4.0}) s.add(v);
    EXPECT_EQ(Contents(s), (std::vector<double>{2, 3, 4}));

    Stats m(3);
    for (double v : {5.0, 1.0, 3.0}) m.add(v);
    // getMedian sorts the store in place, so a later drop removes the first sorted entry rather
    // than the earliest arrival.
    EXPECT_EQ(m.getMedian(), 3);
    EXPECT_EQ(Contents(m), (std::vector<double>{1, 3, 5}));
    m.add(7);  // the smallest, now first, is dropped
    EXPECT_EQ(Contents(m), (std::vector<double>{3, 5, 7}));
}

TEST(Stats, SmallCounts) {
    Stats s;
    // With no samples the median and variance are 0, but the average is NaN, as 0/0 gives.
    EXPECT_EQ(s.getMedian(), 0);
    EXPECT_TRUE(std::isnan(s.getAverage()));
    EXPECT_EQ(s.getVariance(), 0);
    s.add(4);
    EXPECT_EQ(s.getVariance(), 0);
    EXPECT_EQ(s.getMedian(), 4);
    s.add(2);
    // The median of two is their mean, (4+2)/2 = 3, found without sorting them.
    EXPECT_EQ(s.getMedian(), 3);
    EXPECT_EQ(Contents(s), (std::vector<double>{4, 2}));  // two samples are not sorted
}

namespace {
const uint64_t T = 63000000000000000ULL;
// Converts milliseconds into the time unit that add and getSum take, so 100 * MS is one bin of a
// MovingAverage(100, 600).
const uint64_t MS = 1000;
}  // namespace

// Bins are 100 ms and the ring holds 600 of them, 60 s. The sample's bin still counts as current
// at T and only becomes visible 100 ms later. At T+70 s every bin is older than the ring, yet the
// totals keep the sample.
TEST(MovingAverage, WindowSeesCompletedBinsOnly) {
    MovingAverage ma(100, 600);
    ASSERT_TRUE(ma.add(5, 1, T));
    double v;
    uint64_t c;
    ASSERT_TRUE(ma.getSum(1000, v, c, T));
    EXPECT_EQ(v, 0);
    EXPECT_EQ(c, 0u);
    ASSERT_TRUE(ma.getSum(1000, v, c, T + 100 * MS));
    EXPECT_EQ(v, 5);
    EXPECT_EQ(c, 1u);
    ASSERT_TRUE(ma.getSum(1000, v, c, T + 70000 * MS));
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(ma.currentBinStart, T + 70000 * MS);  // grid restarts at the query time
    ASSERT_TRUE(ma.getTotal(v, c));
    EXPECT_EQ(v, 5);
    EXPECT_EQ(c, 1u);
}

TEST(MovingAverage, LateSamplesLandInTheirOwnBin) {
    MovingAverage ma(100, 600);
    ma.add(1, 1, T);
    ma.add(10, 1, T + 250 * MS);
    // The sample at T+250 ms opens the bin that starts at T+200 ms.
    EXPECT_EQ(ma.currentBinStart, T + 200 * MS);
    uint32_t cur = ma.currentBin;
    ma.add(100, 1, T);             // two bins back: the first sample's bin
    ma.add(1000, 1, T + 150 * MS);  // 50 ms before the current bin: one bin back
    // This time lies 61 s before the current bin, past the 60 s ring. The totals are
    // 1+10+100+1000+5000 = 6111 over five samples.
    ma.add(5000, 1, T + 200 * MS - 61000 * MS);  // older than the ring: totals only
    EXPECT_EQ(ma.entries[(cur + 600 - 2) % 600].value, 101);
    EXPECT_EQ(ma.entries[(cur + 600 - 1) % 600].value, 1000);
    EXPECT_EQ(ma.entries[cur].value, 10);
    double v;
    uint64_t c;
    ma.getTotal(v, c);
    EXPECT_EQ(v, 6111);
    EXPECT_EQ(c, 5u);
}

TEST(MovingAverage, WindowSizesAndRates) {
    MovingAverage ma(100, 600);
    // One sample of value 2 in each of 700 consecutive bins.
    for (uint64_t i = 0; i < 700; i++) ma.add(2, 1, T + i * 100 * MS);
    // At now = T+70 s, the last bin, which starts at T+69.9 s, is complete. A 0 or 50 ms window
    // rounds up to one bin, 1000 ms spans ten, and any longer window stops at 599, the ring less
    // its current bin.
    uint64_t now = T + 700 * 100 * MS;
    double v;
    uint64_t c;
    struct Case {
        uint32_t ms;
        uint64_t bins;
    } cases[] = {{0, 1}, {50, 1}, {100, 1}, {1000, 10}, {1000000, 599}};
    for (const Case& k : cases) {
        ASSERT_TRUE(ma.getSum(k.ms, v, c, now));
        EXPECT_EQ(c, k.bins) << k.ms;
        EXPECT_EQ(v, 2.0 * k.bins) << k.ms;
    }
    ASSERT_TRUE(ma.getAverage(1000, v, c, now));
    EXPECT_EQ(v, 2);

    double vps = -1, cps = -1;
    // A zero window leaves the outputs untouched. Over 2000 ms there are 20 bins, so 20 events and
    // a value of 40 per 2 s give 10 and 20 per second.
    ASSERT_TRUE(ma.getThroughput(0, vps, cps, now));
    EXPECT_EQ(vps, -1);
    EXPECT_EQ(cps, -1);
    ASSERT_TRUE(ma.getThroughput(2000, vps, cps, now));
    EXPECT_DOUBLE_EQ(cps, 10);
    EXPECT_DOUBLE_EQ(vps, 20);

    double s1, s2, s3;
    uint64_t c1, c2, c3;
    ASSERT_TRUE(ma.getSumMulti(100, 1000, 100000, s1, c1, s2, c2, s3, c3, now));
    EXPECT_EQ(c1, 1u);
    EXPECT_EQ(c2, 10u);
    EXPECT_EQ(c3, 599u);
    double r1 = -1, q1 = -1, r2, q2, r3, q3;
    ASSERT_TRUE(ma.getThroughputMulti(0, 1000, 100000, r1, q1, r2, q2, r3, q3, now));
    EXPECT_EQ(r1, -1);
    EXPECT_DOUBLE_EQ(q2, 10);
    EXPECT_DOUBLE_EQ(q3, 5.99);  // divided by the requested window
    double a1, a2, a3;
    // An empty average gives 0 for each window, never NaN.
    MovingAverage empty;
    ASSERT_TRUE(empty.getAverageMulti(100, 1000, 5000, a1, c1, a2, c2, a3, c3, now));
    EXPECT_EQ(a1 + a2 + a3, 0);
}

TEST(MovingAverage, HistoryTexts) {
    MovingAverage ma(100, 600);
    // A fresh average reports sixty empty periods by default, each written as the zero text below.
    std::string json = ma.getPerfJSON();
    std::string zero = "{\"count\":0 ,\"avg\":0, \"total\":0}";
    std::string expect = "[" + zero;
    for (int i = 1; i < 60; i++) expect += "," + zero;
    expect += "]";
    EXPECT_EQ(json, expect);

    // Events only in the last completed second.
    MovingAverage h(100, 600);
    uint64_t now = GetTimeNow();
    h.add(4, 2, now - 1000 * MS);
    h.add(2, 1, now - 500 * MS);
    // Counting value 4 over two events and value 2 over one, the first period holds 3 events with
    // total 6 and average 2. The empty second period prints plain 0s.
    std::string xml = h.getPerfXML(1000, 2);
    EXPECT_EQ(xml, "<performance><period count=\"3\" avg=\"2.000000\" total=\"6.000000\" />\n"
                   "<period count=\"0\" avg=\"0\" total=\"0\" />\n</performance>");
}

TEST(MovingAverage, HistoryOfNonFiniteSamplesIsJSON) {
    // JSON has no NaN or infinities: such an average or total is null.
    const struct {
        double sample;
        const char* period;
    } cases[] = {
        {std::nan(""), "{\"count\":1 ,\"avg\":null, \"total\":null}"},
        {INFINITY, "{\"count\":1 ,\"avg\":null, \"total\":null}"},
        {-INFINITY, "{\"count\":1 ,\"avg\":null, \"total\":null}"},
        {3, "{\"count\":1 ,\"avg\":3.000000, \"total\":3.000000}"},
    };
    for (const auto& c : cases) {
        MovingAverage h(100, 600);
        h.add(c.sample, 1, GetTimeNow() - 500 * MS);
        // The period that holds the sample depends on how long the call
        // takes to come: any of the three.
        const std::string json = h.getPerfJSON(1000, 3);
        EXPECT_NE(json.find(c.period), std::string::npos) << c.sample << ": " << json;
        // The output must not contain printf's lowercase text for non-finite doubles.
        EXPECT_EQ(json.find("nan"), std::string::npos) << json;
        EXPECT_EQ(json.find("inf"), std::string::npos) << json;
    }
}
