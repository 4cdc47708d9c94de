// UnitTestFramework: the kit's embedded self-test registry and runner.
//
// Every module registers its self-tests with UnitTestRunner::instance().
// The runner executes each test in a forked child process with a time
// limit, collects the outcome through a small result file, prints status
// and metric lines and writes a JSON performance file.  Running tests report
// back through the free functions of namespace tevaku::unittest.
#ifndef ZULTA_UNITTESTFRAMEWORK_H
#define ZULTA_UNITTESTFRAMEWORK_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tevaku {

typedef bool (*UnitTestFunc)();

// Number of diagnostic lines kept per test (the oldest are dropped first).
static const uint32_t UT_DETAIL_KEEP = 64;

// Time a forked test may run before it is interrupted, in microseconds.
static const uint64_t UT_TEST_TIMEOUT_US = 30000000ULL;

struct UnitTestMetric {
    std::string name;
    double value = 0.0;
    std::string unit;
    bool higherIsBetter = false;
};

struct UnitTestRecord {
    std::string name;
    std::string description;
    std::string category;
    UnitTestFunc func = nullptr;
    bool inDefaultRun = true;
    bool ran = false;
    bool passed = false;
    uint64_t durationUs = 0;
    std::string failReason;
    std::string endNote;
    std::vector<UnitTestMetric> metrics;
    std::vector<std::string> detailLog;
};

class UnitTestRunner {
public:
    static UnitTestRunner& instance();

    void registerTest(const char* name, UnitTestFunc func, const char* description,
                      const char* category, bool inDefaultRun = true);

    void setVerbose(bool on) { verboseFlag = on; }
    void setWriteJSON(bool on) { writeJSONFlag = on; }
    void setForkPerTest(bool on) { forkPerTest = on; }
    void setCompareFile(const char* path);
    void setOutputFile(const char* path);
    void setOutputDir(const char* path);

    bool hasTest(const char* name) const;
    std::vector<std::string> testNames() const;
    void listTests();
    // Run the default set, or one test by name (any case). A test that
    // fails is run again up to retries times (see runRecords).
    bool runAll(int retries = 0);
    bool runOne(const char* name, int retries = 0);

    // Back ends of the unittest hooks.
    void hookProgress(int percent, const char* action);
    void hookMetric(const char* name, double value, const char* unit, bool higherIsBetter);
    void hookDetail(const char* text);
    void hookFail(const char* text);
    bool hookVerbose() const { return verboseFlag; }

    // Run steps.
    void beginTest(UnitTestRecord& record);
    void finishTest(UnitTestRecord& record);
    bool executeRecord(UnitTestRecord& record);
    // Runs the tests of list in order, then each that failed again, up to
    // retries more times, until it passes; one summary and one results file
    // for the whole run, with each test's last run in it.
    bool runRecords(std::vector<UnitTestRecord*>& list, int retries = 0);
    void printStatusLine(const UnitTestRecord& record);
    void printMetricLines(const UnitTestRecord& record);
    void clearProgressLine();

    // Result and performance files.
    bool comparisonValue(const std::string& key, double& value) const;
    bool loadComparison();
    bool writeResults(const std::vector<UnitTestRecord*>& records, uint64_t totalUs,
                      int passed, int failed);
    static std::string timestampForFilename(uint64_t time);

    // Builds the performance JSON text for a run ending at time endTime.
    static std::string buildResultsJSON(const std::vector<UnitTestRecord*>& records,
                                        uint64_t endTime, uint64_t totalUs,
                                        int passed, int failed);
    // Result file of a test child: write (child side) and read back (runner side).
    static bool writeResultFile(const std::string& path, const UnitTestRecord& record);
    static bool readResultFile(const std::string& path, UnitTestRecord& record);

    // Removes stale shared-memory objects left by self-tests, except those
    // of a port on which a node runs (see SetPortInUseCheck).
    static void ClearStaleTestSegments();

    // Tells whether a node runs on a port (and, when it does, why it is
    // taken to run); set by the layer that knows the node index. The runner
    // never clears the objects of such a port.
    typedef bool (*PortInUseCheck)(unsigned port, std::string& why);
    static void SetPortInUseCheck(PortInUseCheck check);
    static bool PortInUse(unsigned port, std::string& why);

    std::vector<UnitTestRecord> tests;
    UnitTestRecord* current = nullptr;
    bool verboseFlag = false;
    bool writeJSONFlag = true;
    bool forkPerTest = true;
    bool isTTY = false;
    int32_t lastProgressLen = 0;
    std::string progressPath;
    std::string compareFile;
    std::string outputFile;
    std::string outputDir = ".";
    bool compareLoaded = false;
    std::map<std::string, double> compareMetrics;
    std::mutex lock;

    // Time limit for one forked test (normally UT_TEST_TIMEOUT_US).
    uint64_t testTimeoutUs = UT_TEST_TIMEOUT_US;

private:
    UnitTestRunner();
    UnitTestRunner(const UnitTestRunner&) = delete;
    UnitTestRunner& operator=(const UnitTestRunner&) = delete;
};

// Holds the self-tests' fixed ports for as long as it lives: another
// runner on the machine waits for them meanwhile; runs in this process (and
// the test children it forks) share the hold.
class SelfTestPortHold {
public:
    SelfTestPortHold();
    ~SelfTestPortHold();
    SelfTestPortHold(const SelfTestPortHold&) = delete;
    SelfTestPortHold& operator=(const SelfTestPortHold&) = delete;

private:
    bool counted = false;
};

namespace unittest {

void progress(int percent, const char* action);
void progressf(int percent, const char* format, ...) __attribute__((format(printf, 2, 3)));
void metric(const char* name, double value, const char* unit, bool higherIsBetter);
void detail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool verbose();

}  // namespace unittest

}  // namespace tevaku

#endif
