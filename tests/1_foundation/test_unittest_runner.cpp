// The self-test runner: forked children that pass, fail, crash and hang,
// result files, performance files and comparison bases.
#include <gtest/gtest.h>
#include <cmath>

#include <zulta/UnitTestFramework.h>
#include <zulta/Utils.h>
#include <zulta/jsmn.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using tevaku::UnitTestRecord;
using tevaku::UnitTestRunner;
namespace ut = tevaku::unittest;

namespace {

// The second unit holds a tab, a literal backslash-n, CR and LF. Passing it from the forked child
// back to the parent must keep these bytes exactly, as checked in PassingChildCarriesMetricsBack.
bool PassingTest() {
    ut::metric("throughput", 123.5, "MB/s", true);
    ut::metric("latency", 0.1, "u\t\\n\r\ns", false);
    return true;
}

// Logs one detail before failing with a reason that holds a tab and line ends. The record later
// holds a folded form of the reason, while the printout keeps the original.
bool FailingTest() {
    ut::detail("first detail %d", 1);
    ut::fail("bad\tvalue %d\nsecond line\n", 7);
    return false;
}

// Resets the handler to the default before raising, so the child is killed by the signal whatever
// handler was set before.
bool CrashingTest() {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    return true;
}

// Reports a progress phase, then sleeps 40 s, far past the 1 s limit the hang test sets. The
// runner must end the child and quote that phase.
bool HangingTest() {
    ut::progress(40, "waiting");
    sleep(40);
    return true;
}

// Pipes of a test that says it started and then waits for the gate.
int gStarted[2] = {-1, -1}, gGate[2] = {-1, -1};

// Writes one byte to gStarted so the parent knows the test is running, then blocks until the
// parent writes to gGate. It fails if either transfer fails.
bool WaitsForGate() {
    char c = 's';
    if (write(gStarted[1], &c, 1) != 1) return false;
    return read(gGate[0], &c, 1) == 1;
}

// True when a byte can be read from fd within ms.
bool Readable(int fd, int ms) {
    // With a single descriptor, poll returns 1 when it is readable, 0 on timeout and -1 on error.
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Fails at its first run and passes at its second (its runs are children:
// the mark is a file of the test's folder).
std::string gFlakyMark;

// Reports its metric before the check, so the failing first run carries a metric too. The mark
// must be a file because each run is a separate child, and a global set in one child is lost.
bool FlakyTest() {
    ut::metric("rate", 5, "1/s", true);
    if (tevaku::utils::DoesAFileExist(gFlakyMark.c_str())) return true;
    tevaku::utils::WriteAFile(gFlakyMark.c_str(), "1", 1);
    ut::fail("first run");
    return false;
}

// Logs 70 details, six more than the 64 an in-process run keeps.
bool ManyDetails() {
    for (int i = 0; i < 70; i++) ut::detail("line %d", i);
    ut::metric("count", 70, "lines", true);
    return true;
}

// The runner is a process-wide singleton shared by every test. SetUp registers the same names each
// time, and registration replaces by exact name, so nothing piles up. It points output at a fresh
// temporary folder, turns JSON files off and forks each test. TearDown undoes every setting a test
// may change and deletes the folder.
class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zulta_runner_XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl then holds the created folder's
        // name.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        UnitTestRunner& r = UnitTestRunner::instance();
        r.registerTest("pass_one", PassingTest, "passes", "t", false);
        r.registerTest("fail_one", FailingTest, "fails", "t", false);
        r.registerTest("crash_one", CrashingTest, "crashes", "t", false);
        r.registerTest("hang_one", HangingTest, "hangs", "t", false);
        r.registerTest("details", ManyDetails, "details", "t", false);
        r.registerTest("flaky_one", FlakyTest, "fails once", "t", false);
        // Set before any run, so forked children inherit the path.
        gFlakyMark = dir + "/flaky.mark";
        r.setOutputDir(dir.c_str());
        r.setWriteJSON(false);
        r.setForkPerTest(true);
        r.setVerbose(false);
    }
    void TearDown() override {
        UnitTestRunner& r = UnitTestRunner::instance();
        r.setOutputDir(".");
        r.setOutputFile("");
        // HangIsInterruptedWithLastPhaseAndTrace lowers the limit to 1 s, so the default is
        // restored for later tests.
        r.testTimeoutUs = tevaku::UT_TEST_TIMEOUT_US;
        tevaku::utils::DeleteADir(dir.c_str(), true);
    }
    // Finds a record by exact name, and throws when none exists, so a test fails instead of using
    // a bad reference.
    UnitTestRecord& rec(const char* name) {
        for (UnitTestRecord& r : UnitTestRunner::instance().tests)
            if (r.name == name) return r;
        throw std::runtime_error("no record");
    }
    // Runs one test and returns what it printed.
    std::string run(const char* name, bool expect) {
        // Captures stdout around runOne, and prints the output when the result differs from the
        // expected one.
        testing::internal::CaptureStdout();
        bool ok = UnitTestRunner::instance().runOne(name);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, expect) << out;
        return out;
    }
    // count starts at 99, so a call that never sets it cannot pass. After a forked run, nothing
    // the child and runner used may remain in the folder.
    bool noLeftovers() {
        uint32_t count = 99;
        char* list = tevaku::utils::GetFileList(dir.c_str(), nullptr, count, false);
        delete[] list;
        return count == 0;
    }
    std::string dir;
};

// The second "Reg_Case" call replaces the first in place: new function, null texts stored as
// empty, flag cleared. "reg_case" differs in case, so it adds a record. A null name or function
// registers nothing, giving before + 2. hasTest ignores case and is false for null and
// unregistered names.
TEST_F(RunnerTest, RegistrationReplacesByExactNameAndFindsAnyCase) {
    UnitTestRunner& r = UnitTestRunner::instance();
    size_t before = r.tests.size();
    r.registerTest("Reg_Case", PassingTest, "first", "a", true);
    r.registerTest("Reg_Case", FailingTest, nullptr, nullptr, false);
    r.registerTest("reg_case", PassingTest, "other", "b", false);
    r.registerTest(nullptr, PassingTest, "x", "x", false);
    r.registerTest("nofunc", nullptr, "x", "x", false);
    ASSERT_EQ(r.tests.size(), before + 2);
    UnitTestRecord& a = rec("Reg_Case");
    EXPECT_EQ(a.func, &FailingTest);
    EXPECT_EQ(a.description, "");
    EXPECT_EQ(a.category, "");
    EXPECT_FALSE(a.inDefaultRun);
    EXPECT_TRUE(r.hasTest("REG_CASE"));
    EXPECT_FALSE(r.hasTest(nullptr));
    EXPECT_FALSE(r.hasTest("nofunc"));
}

// Every registration in SetUp passes false for the default run, so runAll finds nothing to run,
// prints this line and returns false.
TEST_F(RunnerTest, RunAllWithNothingInTheDefaultRun) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(UnitTestRunner::instance().runAll());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No ZULTA unit tests are registered.\n");
}

TEST_F(RunnerTest, UnknownNameListsTheCatalogue) {
    std::string out = run("no_such_test", false);
    EXPECT_NE(out.find("No ZULTA unit test named 'no_such_test'.\n"), std::string::npos);
    EXPECT_NE(out.find("Available ZULTA unit tests"), std::string::npos);
    // A test outside the default run is marked, and the last line says how
    // many the default run holds.
    EXPECT_NE(out.find("  * pass_one               passes\n"), std::string::npos) << out;
    // Zero tests are in the default run, as every registration passes false.
    EXPECT_NE(out.find("Run the default set (0 of "), std::string::npos) << out;
}

TEST_F(RunnerTest, PassingChildCarriesMetricsBack) {
    // The name is given in upper case, and the lookup ignores case.
    std::string out = run("PASS_ONE", true);
    UnitTestRecord& r = rec("pass_one");
    EXPECT_TRUE(r.ran);
    EXPECT_TRUE(r.passed);
    ASSERT_EQ(r.metrics.size(), 2u);
    EXPECT_EQ(r.metrics[0].name, "throughput");
    EXPECT_DOUBLE_EQ(r.metrics[0].value, 123.5);
    EXPECT_TRUE(r.metrics[0].higherIsBetter);
    EXPECT_EQ(r.metrics[1].value, 0.1);  // exact through "%.10g"
    EXPECT_EQ(r.metrics[1].unit, "u\t\\n\r\ns");  // tabs, line ends and backslashes come back
    EXPECT_FALSE(r.metrics[1].higherIsBetter);
    EXPECT_NE(out.find("Running ZULTA unit test 'pass_one'...\n\n"), std::string::npos);
    // "[ PASS ] " is 9 characters and "pass_one" 8, padded with 20 spaces plus one, so the
    // duration starts at column 9 + 8 + 20 + 1 = 38.
    size_t at = out.find("[ PASS ] pass_one" + std::string(20, ' ') + " ");
    ASSERT_NE(at, std::string::npos) << out;
    double ms = -1;
    char unit[8] = "";
    EXPECT_EQ(sscanf(out.c_str() + at + 38, "%lf %7s", &ms, unit), 2) << out;
    // " ms\n" at column 48 means the duration fills a 10-character field, columns 38 to 47.
    EXPECT_EQ(out.substr(at + 48, 4), " ms\n") << out;
    EXPECT_STREQ(unit, "ms");
    EXPECT_GE(ms, 0.0);
    EXPECT_NE(out.find("throughput"), std::string::npos);
    EXPECT_NE(out.find("ZULTA tests: 1 passed, 0 failed, 1 total in "), std::string::npos);
    EXPECT_TRUE(noLeftovers());
}

// Names that cannot stand in a file name as they are still bring their
// metrics back from the child.
TEST_F(RunnerTest, MetricsComeBackWhateverTheName) {
    // A slash, 300 characters, "..", and a tab with a non-UTF-8 byte and "/../" all arrive intact.
    // Bringing metrics back must not depend on the name being a usable file name.
    UnitTestRunner& r = UnitTestRunner::instance();
    const std::string names[] = {"a/b", std::string(300, 'n'), "..", "x\ty\xff/../z"};
    for (const std::string& name : names) {
        r.registerTest(name.c_str(), PassingTest, "passes", "t", false);
        run(name.c_str(), true);
        UnitTestRecord& got = rec(name.c_str());
        EXPECT_TRUE(got.passed) << name;
        ASSERT_EQ(got.metrics.size(), 2u) << name;
        EXPECT_EQ(got.metrics[0].name, "throughput") << name;
        EXPECT_TRUE(noLeftovers()) << name;
    }
}

// Every name is written as JSON text: control characters as escapes,
// characters as they are, bytes that are no UTF-8 as U+FFFD, and a metric
// value that JSON cannot hold as null.
TEST_F(RunnerTest, PerformanceFileEscapesEveryName) {
    // The name ends with a lone 0xff and the two-byte start of a three-byte sequence. Each of
    // those three bytes becomes its own U+FFFD, while the complete é is kept.
    UnitTestRecord a;
    a.name = std::string("t\x01\x1f\"\\caf\xc3\xa9\xff\xe6\x97", 13);
    a.passed = true;
    a.metrics.push_back({"m\x7f\b\xc3", 1.0, "u\x02\xf0\x9f\x98\x80", true});
    // A NaN value is written as null, both under the test and in the flat section (the "/n" key).
    a.metrics.push_back({"n", std::nan(""), "u", true});
    std::vector<UnitTestRecord*> list{&a};
    std::string json = UnitTestRunner::buildResultsJSON(list, 1000, 1, 1, 0);
    const std::string fffd = "\xef\xbf\xbd";
    EXPECT_NE(json.find("\"t\\u0001\\u001f\\\"\\\\caf\xc3\xa9" + fffd + fffd + fffd + "\": {"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"m\x7f\\b" + fffd + "\": { \"value\": 1.000000, \"unit\": "
                        "\"u\\u0002\xf0\x9f\x98\x80\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"n\": { \"value\": null, \"unit\": \"u\""), std::string::npos) << json;
    EXPECT_NE(json.find("/n\": null"), std::string::npos) << json;
    // No raw control byte other than the layout's line ends may remain in the output.
    for (char c : json) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << json;
}

// The record's reason has each run of tab and line ends folded to one space, and the trailing one
// dropped. The printout keeps the reason as given and lists the detail captured before the
// failure.
TEST_F(RunnerTest, FailureReasonComesBackCleaned) {
    std::string out = run("fail_one", false);
    UnitTestRecord& r = rec("fail_one");
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.failReason, "bad value 7 second line");
    EXPECT_TRUE(r.endNote.empty());
    EXPECT_NE(out.find("--- diagnostics (1 detail line(s) captured before failure) ---\n"
                       "             first detail 1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("           reason: bad\tvalue 7\nsecond line\n"), std::string::npos);
    EXPECT_NE(out.find("1 failed"), std::string::npos);
    EXPECT_TRUE(noLeftovers());
}

// SIGSEGV is signal 11 on Linux. A crash is a failure with the signal in the note.
TEST_F(RunnerTest, CrashIsAFailureWithSignalNote) {
    run("crash_one", false);
    UnitTestRecord& r = rec("crash_one");
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.endNote, "crashed (signal 11)");
    EXPECT_TRUE(noLeftovers());
}

// 1000000 us is 1 s. The note gives the limit in seconds and the last progress phase. A duration
// under 30 s against the 40 s sleep shows the child was stopped.
TEST_F(RunnerTest, HangIsInterruptedWithLastPhaseAndTrace) {
    UnitTestRunner::instance().testTimeoutUs = 1000000;
    std::string out = run("hang_one", false);
    UnitTestRecord& r = rec("hang_one");
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.endNote, "timed out after 1s (last phase: 40% \"waiting\")");
    EXPECT_LT(r.durationUs, 30000000u);  // interrupted, not left to hang
    EXPECT_NE(out.find("stack trace where the test hung:\n             "), std::string::npos)
        << out;
    EXPECT_NE(out.find("ms   timed out after 1s"), std::string::npos);
    EXPECT_TRUE(noLeftovers());
}

// With SIGCHLD ignored, POSIX has exited children reaped at once, so the runner cannot get the
// wait status. It must report a failure with a note, not a pass. The old action is restored before
// the checks.
TEST_F(RunnerTest, LostWaitStatusIsNotAPass) {
    struct sigaction ign = {}, old = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ign, &old);
    run("pass_one", false);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_FALSE(rec("pass_one").passed);
    EXPECT_FALSE(rec("pass_one").endNote.empty());
}

TEST_F(RunnerTest, InProcessRunKeepsLast64Details) {
    UnitTestRunner& r = UnitTestRunner::instance();
    r.setForkPerTest(false);
    run("details", true);
    UnitTestRecord& d = rec("details");
    ASSERT_EQ(d.detailLog.size(), 64u);
    EXPECT_EQ(d.detailLog.front(), "line 6");
    EXPECT_EQ(d.detailLog.back(), "line 69");
    ASSERT_EQ(d.metrics.size(), 1u);
    EXPECT_EQ(r.current, nullptr);
}

// Outside a test, the hooks print nothing, and no record takes the failure reason.
TEST_F(RunnerTest, HooksOutsideATestDoNothing) {
    testing::internal::CaptureStdout();
    ut::progress(50, "x");
    ut::metric("m", 1, "u", true);
    ut::detail("d");
    ut::fail("f");
    EXPECT_FALSE(ut::verbose());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    for (const UnitTestRecord& r : UnitTestRunner::instance().tests) EXPECT_NE(r.failReason, "f");
}

// buildResultsJSON takes the records, a timestamp, the total duration, and the pass and fail
// counts. Tests are listed in order, each with its status, duration and metrics. The "flat"
// section maps "name/metric" and "name/__duration_us" to numbers printed with six decimals.
TEST_F(RunnerTest, PerformanceFileLayoutAndComparison) {
    UnitTestRunner& r = UnitTestRunner::instance();
    UnitTestRecord a, b;
    a.name = "first";
    a.passed = true;
    a.durationUs = 1500;
    b.name = "sec\"ond";
    b.durationUs = 42;
    b.metrics.push_back({"throughput", 10.0, "MB/s", true});
    b.metrics.push_back({"latency", 2.5, "us", false});
    std::vector<UnitTestRecord*> list{&a, &b};
    std::string json = UnitTestRunner::buildResultsJSON(list, 1000, 1542, 1, 1);
    const std::string expectTail =
        "  \"tests\": {\n"
        "    \"first\": {\n"
        "      \"status\": \"pass\",\n"
        "      \"duration_us\": 1500,\n"
        "      \"metrics\": {\n"
        "      }\n"
        "    },\n"
        "    \"sec\\\"ond\": {\n"
        "      \"status\": \"fail\",\n"
        "      \"duration_us\": 42,\n"
        "      \"metrics\": {\n"
        "        \"throughput\": { \"value\": 10.000000, \"unit\": \"MB/s\", \"higher_is_better\": true },\n"
        "        \"latency\": { \"value\": 2.500000, \"unit\": \"us\", \"higher_is_better\": false }\n"
        "      }\n"
        "    }\n"
        "  },\n"
        "  \"flat\": {\n"
        "    \"first/__duration_us\": 1500,\n"
        "    \"sec\\\"ond/__duration_us\": 42,\n"
        "    \"sec\\\"ond/throughput\": 10.000000,\n"
        "    \"sec\\\"ond/latency\": 2.500000\n"
        "  }\n"
        "}\n";
    ASSERT_GE(json.size(), expectTail.size());
    EXPECT_EQ(json.substr(json.size() - expectTail.size()), expectTail);
    // rfind from position 0 returns 0 only when the text starts with this meta header.
    EXPECT_EQ(json.rfind("{\n  \"meta\": {\n    \"version\": 1,\n    \"timestamp_us\": 1000,\n", 0), 0u);
    EXPECT_NE(json.find("    \"platform\": \"linux64\",\n    \"total\": 2,\n    \"passed\": 1,\n"
                        "    \"failed\": 1,\n    \"duration_us\": 1542\n  },\n"),
              std::string::npos);

    // Written to the output file only, then read back as a comparison base.
    std::string out = dir + "/perf.json";
    // With an output file set, only that one file is written and named.
    r.setOutputFile(out.c_str());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(r.writeResults(list, 1542, 1, 1));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Performance data written to " + out + "\n");
    uint32_t count = 0;
    delete[] tevaku::utils::GetFileList(dir.c_str(), nullptr, count, false);
    EXPECT_EQ(count, 1u);

    // The flat section gives four entries. Their keys keep the JSON escapes as they stand in the
    // file, so the lookup uses sec\"ond with the backslash.
    r.setCompareFile(out.c_str());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(r.loadComparison());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.compareMetrics.size(), 4u);
    double v = 0;
    EXPECT_TRUE(r.comparisonValue("sec\\\"ond/latency", v));
    EXPECT_DOUBLE_EQ(v, 2.5);

    // Metric lines compare against the base.
    UnitTestRecord c;
    // The name is given in the escaped form, so its metric keys hit the loaded entries.
    c.name = "sec\\\"ond";
    c.metrics.push_back({"throughput", 12.0, "MB/s", true});
    c.metrics.push_back({"latency", 3.0, "us", false});
    testing::internal::CaptureStdout();
    r.printMetricLines(c);
    std::string lines = testing::internal::GetCapturedStdout();
    // 10 to 12 is +20%, which is better for a higher-is-better metric. 2.5 to 3.0 is also +20%,
    // but worse for a lower-is-better one.
    EXPECT_NE(lines.find("   prev 10.000   +20.0% (better)\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("   prev 2.500   +20.0% (worse)\n"), std::string::npos) << lines;

    // A file that is not JSON leaves no comparison values.
    std::string bad = dir + "/bad.json";
    // An unterminated string, so the parse fails. The load must then leave no values and no loaded
    // flag.
    ASSERT_TRUE(tevaku::utils::WriteAFile(bad.c_str(), "\"open", 5));
    r.setCompareFile(bad.c_str());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(r.loadComparison());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: comparison file '" + bad + "' is not valid JSON\n");
    EXPECT_TRUE(r.compareMetrics.empty());
    EXPECT_FALSE(r.compareLoaded);
    r.setCompareFile("");
}

// With JSON on, one run writes a time-stamped file and the "latest" file.
TEST_F(RunnerTest, RunWritesStampedAndLatestFiles) {
    UnitTestRunner& r = UnitTestRunner::instance();
    r.setWriteJSON(true);
    run("pass_one", true);
    r.setWriteJSON(false);
    uint32_t count = 0;
    char* list = tevaku::utils::GetFileList(dir.c_str(), ".json", count, false);
    ASSERT_EQ(count, 2u);
    // GetFileList packs names in 257-byte slots, so list and list + 257 are the first two names.
    std::vector<std::string> names{list, list + 257};
    delete[] list;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names[0].size(), strlen("zulta_perf_YYYYMMDD-hhmmss.json")) << names[0];
    EXPECT_EQ(names[0].rfind("zulta_perf_", 0), 0u);
    EXPECT_EQ(names[0][19], '-');
    // Digits fill columns 11 to 18 and 20 to 25 around the dash, and the '.' of ".json" is at 26.
    EXPECT_EQ(names[0].find_first_not_of("0123456789", 11), 19u);
    EXPECT_EQ(names[0].find_first_not_of("0123456789", 20), 26u);
    EXPECT_EQ(names[1], "zulta_perf_latest.json");
    std::string latest = tevaku::utils::ReadAFileString(dir + "/zulta_perf_latest.json");
    EXPECT_NE(latest.find("\"pass_one/throughput\": 123.500000"), std::string::npos);
}

// A test run again after a failure (retries) is one run with the others:
// one summary and one stamped and one latest file, which hold every test of
// the run, each with its last run's outcome and metrics; the counts are
// the outcomes after the retries.
TEST_F(RunnerTest, RetriesKeepTheRunsResultsInOneFile) {
    UnitTestRunner& r = UnitTestRunner::instance();
    struct Case {
        const char* second;  // the test run after pass_one
        int retries;
        bool ok;
        const char* after;   // the line after the retries ("" when none)
        const char* meta;    // the counts in the files
        std::vector<std::string> status;
        std::vector<std::string> flat;
    };
    // flaky_one with two retries passes on run 2. fail_one uses all three runs. flaky_one without
    // retries stays failed and prints no retry lines.
    const Case cases[] = {
        {"flaky_one", 2, true, "ZULTA tests after retries: all passed\n",
         "    \"total\": 2,\n    \"passed\": 2,\n    \"failed\": 0,\n",
         {"pass", "pass"}, {"\"pass_one/throughput\": 123.500000", "\"flaky_one/rate\": 5.000000"}},
        {"fail_one", 2, false, "ZULTA tests after retries: failures remain\n",
         "    \"total\": 2,\n    \"passed\": 1,\n    \"failed\": 1,\n",
         {"pass", "fail"}, {"\"pass_one/throughput\": 123.500000", "\"fail_one/__duration_us\": "}},
        {"flaky_one", 0, false, "",
         "    \"total\": 2,\n    \"passed\": 1,\n    \"failed\": 1,\n",
         {"pass", "fail"}, {"\"pass_one/throughput\": 123.500000", "\"flaky_one/rate\": 5.000000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.second) + " retries=" + std::to_string(c.retries));
        // Removes the mark, so flaky_one fails its first run again in every case.
        unlink(gFlakyMark.c_str());
        std::vector<UnitTestRecord*> list{&rec("pass_one"), &rec(c.second)};
        r.setWriteJSON(true);
        testing::internal::CaptureStdout();
        bool ok = r.runRecords(list, c.retries);
        std::string out = testing::internal::GetCapturedStdout();
        r.setWriteJSON(false);
        EXPECT_EQ(ok, c.ok) << out;
        // pass_one runs once; the second test at most 1 + retries times.
        EXPECT_EQ(out.find("Retrying pass_one"), std::string::npos) << out;
        const std::string retry = "Retrying " + std::string(c.second) + " (run 2 of 3)\n";
        EXPECT_EQ(out.find(retry) != std::string::npos, c.retries > 0) << out;
        // Run 3 happens only for fail_one, because flaky_one passes on its second run.
        EXPECT_EQ(out.find("(run 3 of 3)") != std::string::npos, !strcmp(c.second, "fail_one")) << out;
        // The summary appears once and counts the first-pass outcomes, 1 passed and 1 failed, even
        // when a retry later passes.
        EXPECT_EQ(out.find("ZULTA tests: 1 passed, 1 failed, 2 total in "), out.rfind("ZULTA tests: ")) << out;
        if (*c.after)
            EXPECT_NE(out.find(c.after), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("after retries"), std::string::npos) << out;
        // One pair of files, written once, after the retries.
        size_t written = 0;
        // Counts the "written" lines: one for the stamped file and one for latest.
        for (size_t at = 0; (at = out.find("Performance data written to ", at)) != std::string::npos; at++) written++;
        EXPECT_EQ(written, 2u) << out;
        // The files are written after the last result row, so after any retry.
        EXPECT_GT(out.find("Performance data written to "), out.rfind("[ ")) << out;
        uint32_t count = 0;
        char* names = tevaku::utils::GetFileList(dir.c_str(), ".json", count, false);
        std::vector<std::string> files;
        // Name i starts at byte 257 * i of the packed list.
        for (uint32_t i = 0; i < count; i++) files.push_back(names + 257 * i);
        delete[] names;
        ASSERT_EQ(count, 2u);
        std::sort(files.begin(), files.end());
        ASSERT_EQ(files[1], "zulta_perf_latest.json");
        const std::string latest = tevaku::utils::ReadAFileString(dir + "/" + files[1]);
        // The stamped and latest files hold the same text.
        EXPECT_EQ(tevaku::utils::ReadAFileString(dir + "/" + files[0]), latest);
        EXPECT_NE(latest.find(c.meta), std::string::npos) << latest;
        size_t at = latest.find("    \"pass_one\": {\n      \"status\": \"" + c.status[0] + "\"");
        EXPECT_NE(at, std::string::npos) << latest;
        EXPECT_NE(latest.find("    \"" + std::string(c.second) + "\": {\n      \"status\": \"" + c.status[1] + "\"", at),
                  std::string::npos)
            << latest;
        for (const std::string& key : c.flat)
            EXPECT_NE(latest.find(key), std::string::npos) << key << "\n" << latest;
        // Deletes this case's files, so the next case counts only its own pair.
        for (const std::string& f : files) unlink((dir + "/" + f).c_str());
    }
}

// Without an output folder the files go into the current one, and the
// lines name it in full: a script that changes folder before it runs the
// driver (scripts/main.sh) says where they are.
TEST_F(RunnerTest, DefaultFolderIsNamedInFull) {
    UnitTestRunner& r = UnitTestRunner::instance();
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    char here[4096];
    // The expected path is read back with getcwd after the change, so it matches what the runner
    // itself sees.
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    r.setOutputDir("");
    std::vector<UnitTestRecord*> none;
    testing::internal::CaptureStdout();
    bool written = r.writeResults(none, 1, 0, 0);
    std::string printed = testing::internal::GetCapturedStdout();
    // The old folder is restored before any check can fail, so the process does not stay in a
    // folder that TearDown deletes.
    ASSERT_EQ(chdir(before), 0);
    EXPECT_TRUE(written);
    EXPECT_NE(printed.find("Performance data written to " + std::string(here) + "/zulta_perf_latest.json\n"),
              std::string::npos)
        << printed;
}

// A link planted under the "latest" name is refused and its target kept;
// the time-stamped file is still written.
TEST_F(RunnerTest, PlantedLatestLinkIsNotFollowed) {
    // writeResults returns false and warns for the latest path. The link and its target stay as
    // they were. The stamped file is still written, which gives two ".json" entries.
    UnitTestRunner& r = UnitTestRunner::instance();
    std::string target = dir + "/target.txt", latest = dir + "/zulta_perf_latest.json";
    ASSERT_TRUE(tevaku::utils::WriteAFile(target.c_str(), "precious", 8));
    ASSERT_EQ(symlink(target.c_str(), latest.c_str()), 0);
    UnitTestRecord a;
    a.name = "first";
    a.passed = true;
    std::vector<UnitTestRecord*> list{&a};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(r.writeResults(list, 10, 1, 0));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Warning: could not write performance data to " + latest + "\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(tevaku::utils::ReadAFileString(target), "precious");
    struct stat st;
    ASSERT_EQ(lstat(latest.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    uint32_t count = 0;
    delete[] tevaku::utils::GetFileList(dir.c_str(), ".json", count, false);
    EXPECT_EQ(count, 2u);  // the stamped file and the link
}

// A runner on the fixed self-test ports makes a runner of another process
// wait until its test has ended, instead of clearing that test's objects.
TEST_F(RunnerTest, SecondRunnerWaitsForTheSelfTestPorts) {
    // The pipes are made before forking, so both children and the parent share them.
    ASSERT_EQ(pipe(gStarted), 0);
    ASSERT_EQ(pipe(gGate), 0);
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    UnitTestRunner::instance().registerTest("gate_one", WaitsForGate, "waits", "t", false);
    pid_t first = fork();
    if (first == 0) {
        // The child's output is captured so it does not mix with the parent's. _exit skips the
        // exit handlers and destructors the child inherited.
        testing::internal::CaptureStdout();
        _exit(UnitTestRunner::instance().runOne("gate_one") ? 0 : 1);
    }
    ASSERT_GT(first, 0);
    // Waits until the first child's test is running, so the second runner starts while those ports
    // are in use.
    ASSERT_TRUE(Readable(gStarted[0], 30000));
    pid_t second = fork();
    if (second == 0) {
        UnitTestRunner::ClearStaleTestSegments();
        char c = 'd';
        _exit(write(done[1], &c, 1) == 1 ? 0 : 1);
    }
    ASSERT_GT(second, 0);
    // Nothing arrives within 500 ms while the gate is closed, which shows ClearStaleTestSegments
    // is blocking.
    EXPECT_FALSE(Readable(done[0], 500)) << "the second runner did not wait";
    char c = 'g';
    ASSERT_EQ(write(gGate[1], &c, 1), 1);
    EXPECT_TRUE(Readable(done[0], 30000));
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {gStarted[0], gStarted[1], gGate[0], gGate[1], done[0], done[1]}) close(fd);
}

// Stale objects are cleared only for the ports the self-tests use, matched as
// the port field of a name, and never inside the queue stress test's child.
TEST(RunnerSegments, ClearsOnlySelfTestPorts) {
    // The names follow the pattern prefix, port and pid. Ports 0 and 12000 are cleared. "other"
    // has an extra "_0" after 5000, and "inside" has 120000, which contains 12000 without being
    // it; both stay.
    const std::string pid = std::to_string(getpid());
    const std::string port0 = "/dev/shm/Shmem_zultaRunnerProbe_0_" + pid;
    const std::string port12000 = "/dev/shm/Shmem_zultaRunnerProbe_12000_" + pid;
    const std::string other = "/dev/shm/Shmem_zultaRunnerProbe_5000_0_" + pid;
    const std::string inside = "/dev/shm/Shmem_zultaRunnerProbe_120000_" + pid;
    // The destructor removes every probe even when an ASSERT leaves the test early.
    struct Guard {
        std::vector<std::string> names;
        ~Guard() {
            for (const std::string& n : names) unlink(n.c_str());
        }
    } guard{{port0, port12000, other, inside}};
    // An ASSERT inside the lambda returns only from the lambda, not from the test.
    auto make = [&]() {
        for (const std::string& n : guard.names) ASSERT_TRUE(tevaku::utils::WriteAFile(n.c_str(), "x", 1));
    };
    make();
    // With MYR_CONC_CHILD set, nothing is cleared, and all four probes remain.
    setenv("MYR_CONC_CHILD", "1", 1);
    UnitTestRunner::ClearStaleTestSegments();
    unsetenv("MYR_CONC_CHILD");
    for (const std::string& n : guard.names) EXPECT_TRUE(tevaku::utils::DoesAFileExist(n.c_str())) << n;

    UnitTestRunner::ClearStaleTestSegments();
    EXPECT_FALSE(tevaku::utils::DoesAFileExist(port0.c_str()));
    EXPECT_FALSE(tevaku::utils::DoesAFileExist(port12000.c_str()));
    EXPECT_TRUE(tevaku::utils::DoesAFileExist(other.c_str()));
    EXPECT_TRUE(tevaku::utils::DoesAFileExist(inside.c_str()));
}

}  // namespace
