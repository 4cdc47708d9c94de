// Linked into every test program of the thread sanitizer build, so that a
// report fails the test it came in, and only that test.
// - The sanitizer counts its reports per process, and a forked child
//   inherits the count: a child of a process that has reported would end
//   with the sanitizer's exit code whatever it did. A process here ends
//   with that code only for reports of its own.
// - A report fails the test that runs when it comes.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> g_reports{0};
// The process that made the last report (a forked child inherits it).
std::atomic<pid_t> g_reporter{0};

class ReportsFailTheirTest : public testing::EmptyTestEventListener {
    int before = 0;
    void OnTestStart(const testing::TestInfo&) override { before = g_reports.load(); }
    void OnTestEnd(const testing::TestInfo&) override {
        int n = g_reports.load() - before;
        if (n > 0)
            ADD_FAILURE() << "ThreadSanitizer reported " << n << " warning(s) during this test";
    }
};

// Test end events reach the listeners in the reverse order of their
// adding: this one comes before the result printer, which then shows a test
// failed here as failed.
const bool g_listening = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ReportsFailTheirTest);
    return true;
}();

}  // namespace

extern "C" {

// Called by the sanitizer for every report it prints.
__attribute__((visibility("default"))) void __tsan_on_report(const void*) {
    g_reporter.store(getpid());
    g_reports.fetch_add(1);
}

// The sanitizer's say on the exit status of an ending process: nonzero (its
// exit code) once it has reported; only reports of this process count.
__attribute__((visibility("default"))) int __tsan_on_finalize(int failed) {
    return failed && g_reporter.load() == getpid() ? failed : 0;
}

}  // extern "C"
