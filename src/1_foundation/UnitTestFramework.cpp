// Self-test registry and runner: forked test children, result files,
// progress reporting and performance files.
#include <zulta/UnitTestFramework.h>

#include <zulta/MyrTime.h>
#include <zulta/Utils.h>
#include <zulta/jsmn.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tevaku {

namespace {

// Ports on which the self-tests create their shared-memory objects.
const unsigned kSelfTestPorts[] = {0, 12000};

uint64_t nowUs() { return GetTimeNow(); }

// Microseconds from t0 until now; never negative.
uint64_t since(uint64_t t0) {
    uint64_t now = GetTimeNow();
    // A clock reading earlier than t0 gives 0 instead of letting the unsigned difference wrap to a
    // huge duration.
    return now > t0 ? now - t0 : 0;
}

// Turns a time in microseconds counted from year 0 into local calendar parts; times before 1970
// are held at the epoch, and the return value tells whether localtime_r filled out.
bool localParts(uint64_t t, struct tm& out) {
    // The fraction of a second is dropped by the division: t = USEC_YEAR_0_TO_1970 + 2500000 gives
    // secs = 2.
    time_t secs = (time_t)((t >= USEC_YEAR_0_TO_1970 ? t - USEC_YEAR_0_TO_1970 : 0) / 1000000ULL);
    return localtime_r(&secs, &out) != nullptr;
}

// Formats into a string of exactly the needed size. The first vsnprintf runs on a copy of ap only
// to measure, because a va_list can be walked once; the second writes into a buffer one byte
// longer for the terminating zero, which resize then drops.
std::string vformat(const char* format, va_list ap) {
    // A null format gives an empty string instead of reaching vsnprintf.
    if (!format) return std::string();
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, format, ap2);
    va_end(ap2);
    // A negative count is vsnprintf's error result, so nothing is written and the string is empty.
    if (n < 0) return std::string();
    // For "%d" with 42, n = 2, so the buffer holds 3 bytes and ends as "42".
    std::string s((size_t)n + 1, '\0');
    vsnprintf(&s[0], s.size(), format, ap);
    s.resize((size_t)n);
    return s;
}

// The attribute lets the compiler check the arguments against the format, as it does for printf.
std::string sformat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string sformat(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string s = vformat(format, ap);
    va_end(ap);
    return s;
}

// The test's name as part of a file name: a name of the safe characters
// (letters, digits, "_", "-", ".") up to 128 bytes stands as it is; any other
// is cut to 64 bytes with every other byte as "_", followed by a hash of the
// whole name, so that neither a "/" nor the length keeps the file from
// being made and two names give two files.
std::string fileNamePart(const std::string& name) {
    auto safe = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    };
    // "." and ".." consist of allowed characters but name folders, so they take the hashed form
    // like any other unusual name.
    bool plain = !name.empty() && name.size() <= 128 && name != "." && name != ".." &&
                 std::all_of(name.begin(), name.end(), safe);
    if (plain) return name;
    std::string out;
    // Only the first 64 bytes are kept: a 200-byte name becomes 64 bytes, "~" and 16 hex digits,
    // 81 bytes in all.
    for (size_t i = 0; i < name.size() && i < 64; i++) out += safe(name[i]) ? name[i] : '_';
    uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (char c : name) {
        h ^= (unsigned char)c;
        h *= 1099511628211ULL;
    }
    // The hash covers every byte, including those cut off, so two long names sharing their first
    // 64 bytes still get different files unless their hashes collide.
    return out + sformat("~%016llx", (unsigned long long)h);
}

// Splits on sep and keeps empty fields: "a\t\tb" gives "a", "", "b", and "" gives one empty field.
// The result therefore always has at least one element, and readResultFile can read f[0] without a
// check.
std::vector<std::string> splitKeepEmpty(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t next = s.find(sep, pos);
        if (next == std::string::npos) {
            out.push_back(s.substr(pos));
            break;
        }
        out.push_back(s.substr(pos, next - pos));
        pos = next + 1;
    }
    return out;
}

// Reads a file through utils::ReadAFile, copies the bytes and frees the returned buffer with
// delete[]. A null buffer gives an empty string, and maxBytes 0 means no limit.
std::string readWhole(const std::string& path, size_t maxBytes = 0) {
    uint32_t len = 0;
    char* data = utils::ReadAFile(path.c_str(), len, true);
    if (!data) return std::string();
    std::string s(data, len);
    delete[] data;
    if (maxBytes && s.size() > maxBytes) s.resize(maxBytes);
    return s;
}

// True when the first all-digit field of name (a run of digits right after
// an underscore) is the decimal number port.
bool portFieldIs(const char* name, unsigned port) {
    // Visits each underscore in turn. A field that does not start with a digit, or whose digits
    // run into anything but the end or another underscore, is skipped.
    for (const char* p = strchr(name, '_'); p; p = strchr(p + 1, '_')) {
        const char* d = p + 1;
        if (*d < '0' || *d > '9') continue;
        const char* e = d;
        while (*e >= '0' && *e <= '9') e++;
        if (*e != 0 && *e != '_') continue;
        std::string digits(d, (size_t)(e - d));
        // The first all-digit field decides alone. "Shmem_12000_3" matches port 12000; for port 0
        // it does not, even though a later field is "3". "Shmem_012000" does not match 12000,
        // since the text compare keeps the leading zero.
        return digits == std::to_string(port);
    }
    return false;
}

// Deletes the entries of dir whose names start with prefix and whose port field names one of
// ports. The names are gathered first and unlinked only after closedir, so the directory is not
// changed while readdir walks it. A missing folder or an empty ports list deletes nothing.
void clearDirEntries(const char* dir, const char* prefix, const std::vector<unsigned>& ports) {
    DIR* d = opendir(dir);
    if (!d) return;
    std::vector<std::string> victims;
    size_t pl = strlen(prefix);
    while (struct dirent* e = readdir(d)) {
        if (strncmp(e->d_name, prefix, pl) != 0) continue;
        for (unsigned port : ports) {
            if (portFieldIs(e->d_name, port)) {
                victims.push_back(std::string(dir) + "/" + e->d_name);
                break;
            }
        }
    }
    closedir(d);
    // A failed unlink is ignored; the entry simply stays.
    for (const std::string& v : victims) unlink(v.c_str());
}

// The self-tests' ports are fixed, so two runners on one machine (two test
// runs side by side) take turns: a runner holds an exclusive lock on one
// lock file per port while it clears and while each test runs, and a second
// runner waits for it. Nested holds in one process share the lock; a forked
// test child inherits it. The queue stress test's re-executed child works
// on its parent's node and must not wait for its parent's lock.
// The folder the test runs keep their lock files in (/tmp/zulta_locks,
// sticky, for every user of the machine, as the test suite makes it); a
// folder of that name that is a link, or another user's without the sticky
// bit, is not used: the files then go into /tmp itself.
static std::string LockFolder() {
    const char* folder = "/tmp/zulta_locks";
    // mkdir's mode is reduced by the umask, so chmod sets the sticky, world-writable mode on a
    // newly made folder. A folder that already exists is left as it is.
    if (mkdir(folder, 01777) == 0) chmod(folder, 01777);  // past the umask
    struct stat st;
    // lstat does not follow links, so a link with the folder's name is not a directory and leads
    // to the fallback. Another user's folder is used only when all the bits of 01777 are set.
    if (lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_uid != geteuid() && (st.st_mode & 01777) != 01777))
        return "/tmp/zulta_";
    return std::string(folder) + "/";
}

// Scoped hold on the port lock files. The constructor takes a hold, and the destructor gives it
// back only when Take counted one.
class SelfTestPortLock {
public:
    SelfTestPortLock() { counted = Take(); }
    ~SelfTestPortLock() {
        if (counted) Give();
    }
    SelfTestPortLock(const SelfTestPortLock&) = delete;
    SelfTestPortLock& operator=(const SelfTestPortLock&) = delete;

    // True when a hold was taken (and must be given back).
    static bool Take() {
        const char* child = getenv("MYR_CONC_CHILD");
        // With MYR_CONC_CHILD set to anything non-empty, no hold is taken, and false tells the
        // caller to give none back.
        if (child && *child) return false;
        // The mutex guards depth and the descriptor table for every thread of the process.
        std::lock_guard<std::mutex> hold(mutex());
        // Only the first hold of the process opens and locks the files. A nested hold only raises
        // depth (to 2, say), and the files stay locked until Give brings depth back to 0.
        if (depth()++ > 0) return true;
        // i fills two slots per port: slot 2k holds port k's lock file and slot 2k+1 its older
        // counterpart, so the two ports fill all four slots.
        size_t i = 0;
        for (unsigned port : kSelfTestPorts) {
            std::string path = sformat("%sselftest_port_%u.lock", LockFolder().c_str(), port);
            // Never through a link another user planted in /tmp.
            int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
            // Any other open failure leaves -1 in the slot without a message.
            if (fd < 0 && errno == ELOOP)
                fprintf(stderr, "Refusing to open '%s': it is a link\n", path.c_str());
            if (fd >= 0) {
                // flock blocks while another runner holds the file, and a call interrupted by a
                // signal is retried. On any other error the descriptor is still stored and later
                // closed by Give.
                while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
                }
            }
            fds()[i++] = fd;
            // Runners of earlier checkouts lock a file per port in /tmp
            // itself: where one is there, it is held too (none is made).
            std::string legacy = sformat("/tmp/zulta_selftest_port_%u.lock", port);
            // There is no O_CREAT, so the older file is locked only where it already exists. When
            // the fallback path equals it, it is not opened a second time: a second open
            // description would wait on this process's own lock.
            int lfd = legacy == path ? -1 : open(legacy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (lfd >= 0) {
                while (flock(lfd, LOCK_EX) != 0 && errno == EINTR) {
                }
            }
            fds()[i++] = lfd;
        }
        return true;
    }
    static void Give() {
        std::lock_guard<std::mutex> hold(mutex());
        // Only the Give that brings depth to 0 closes the files. Closing the descriptors drops
        // their flock locks unless a forked child still shares them.
        if (--depth() > 0) return;
        for (int& fd : fds()) {
            if (fd >= 0) close(fd);
            // Resetting to -1 lets the next first Take fill the table from scratch.
            fd = -1;
        }
    }

private:
    // Function-local statics are built on first use, so any caller can reach them without
    // depending on the order in which static objects are built.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static int& depth() {
        static int d = 0;
        return d;
    }
    // A lock file and the one of earlier checkouts per port.
    static int (&fds())[2 * sizeof(kSelfTestPorts) / sizeof(kSelfTestPorts[0])] {
        // Two slots per port, sized from kSelfTestPorts; the four -1 values fill it for the two
        // ports listed. -1 marks a slot with nothing to close.
        static int f[2 * sizeof(kSelfTestPorts) / sizeof(kSelfTestPorts[0])] = {-1, -1, -1, -1};
        return f;
    }
    // Set from Take in the constructor; it keeps a lock made in the re-executed child from giving
    // back a hold it never took.
    bool counted = false;
};

// Set through SetPortInUseCheck. While it is null, PortInUse reports every port as free.
UnitTestRunner::PortInUseCheck gPortInUseCheck = nullptr;

// Trace file of a forked test child, written by the SIGUSR1 handler.
int gTraceFd = -1;

// Runs in a forked test child when the parent sends SIGUSR1 after a timeout. It writes the raw
// frames to the trace file with backtrace_symbols_fd, which needs no memory allocation, then
// leaves through _exit(3), so no atexit handler or stdio flush runs inside the handler.
void traceHandler(int) {
    void* frames[128];
    int n = backtrace(frames, 128);
    if (gTraceFd >= 0) backtrace_symbols_fd(frames, n, gTraceFd);
    _exit(3);
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry

UnitTestRunner::UnitTestRunner() { isTTY = isatty(STDOUT_FILENO) == 1; }

// Built on first use. Every hook and every function in unittest reaches the same runner through
// it.
UnitTestRunner& UnitTestRunner::instance() {
    static UnitTestRunner runner;
    return runner;
}

// A name registered again updates the earlier record in place and keeps its position. Names
// compare exactly here, while hasTest and runOne ignore case, so "Foo" and "foo" can both be
// registered, but runOne finds only the one registered first.
void UnitTestRunner::registerTest(const char* name, UnitTestFunc func, const char* description,
                                  const char* category, bool inDefaultRun) {
    // A null name or function is ignored without a message.
    if (!name || !func) return;
    for (UnitTestRecord& r : tests) {
        if (r.name == name) {
            r.func = func;
            r.description = description ? description : "";
            r.category = category ? category : "";
            r.inDefaultRun = inDefaultRun;
            return;
        }
    }
    UnitTestRecord r;
    r.name = name;
    r.func = func;
    r.description = description ? description : "";
    r.category = category ? category : "";
    r.inDefaultRun = inDefaultRun;
    tests.push_back(r);
}

// Each setter ignores a null path and keeps the earlier value.
void UnitTestRunner::setCompareFile(const char* path) {
    if (path) compareFile = path;
}
void UnitTestRunner::setOutputFile(const char* path) {
    if (path) outputFile = path;
}
void UnitTestRunner::setOutputDir(const char* path) {
    if (path) outputDir = path;
}

// The match ignores case, as runOne does.
bool UnitTestRunner::hasTest(const char* name) const {
    if (!name) return false;
    for (const UnitTestRecord& r : tests)
        if (strcasecmp(r.name.c_str(), name) == 0) return true;
    return false;
}

std::vector<std::string> UnitTestRunner::testNames() const {
    std::vector<std::string> names;
    for (const UnitTestRecord& r : tests) names.push_back(r.name);
    return names;
}

void UnitTestRunner::listTests() {
    printf("\nAvailable ZULTA unit tests (%u):\n\n", (unsigned)tests.size());
    // One heading per category, in the order the categories first appear;
    // under it the category's tests in the order they were registered
    // (modules register tests of several categories, interleaved).
    std::vector<std::string> categories;
    for (const UnitTestRecord& r : tests)
        if (std::find(categories.begin(), categories.end(), r.category) == categories.end())
            categories.push_back(r.category);
    for (const std::string& category : categories) {
        printf("  [%s]\n", category.empty() ? "general" : category.c_str());
        for (const UnitTestRecord& r : tests)
            if (r.category == category)
                printf("  %c %-22s %s\n", r.inDefaultRun ? ' ' : '*', r.name.c_str(), r.description.c_str());
    }
    unsigned inDefault = 0;
    for (const UnitTestRecord& r : tests) inDefault += r.inDefaultRun ? 1u : 0u;
    printf("\nRun the default set (%u of %u) with: test=zulta    Run one, also one marked * (outside the "
           "default set), with: test=<name>\n\n",
           inDefault, (unsigned)tests.size());
    fflush(stdout);
}

// Collects only the tests with inDefaultRun, in registration order, and counts the rest for the
// message. With none selected it prints a note and returns false, so an empty run never counts as
// success.
bool UnitTestRunner::runAll(int retries) {
    std::vector<UnitTestRecord*> list;
    int excluded = 0;
    for (UnitTestRecord& r : tests) {
        if (r.inDefaultRun)
            list.push_back(&r);
        else
            excluded++;
    }
    if (list.empty()) {
        printf("No ZULTA unit tests are registered.\n");
        fflush(stdout);
        return false;
    }
    printf("\nRunning %u ZULTA unit tests", (unsigned)list.size());
    if (excluded > 0) printf(" (%d excluded from the default run; run them by name)", excluded);
    printf("...\n\n");
    return runRecords(list, retries);
}

// Runs the first record whose name matches ignoring case. An unknown name prints the list of tests
// and returns false.
bool UnitTestRunner::runOne(const char* name, int retries) {
    if (!name) return false;
    for (UnitTestRecord& r : tests) {
        if (strcasecmp(r.name.c_str(), name) == 0) {
            printf("\nRunning ZULTA unit test '%s'...\n\n", r.name.c_str());
            std::vector<UnitTestRecord*> list{&r};
            return runRecords(list, retries);
        }
    }
    printf("No ZULTA unit test named '%s'.\n", name);
    listTests();
    return false;
}

// ---------------------------------------------------------------------------
// Hooks

void UnitTestRunner::hookProgress(int percent, const char* action) {
    // Outside a running test, progress is not reported.
    if (!current) return;
    // The percentage is clamped to 0..100: -5 shows as 0 and 150 as 100.
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    const char* act = action ? action : "";
    // progressPath is set only in a forked child. Each call rewrites the file whole as
    // "percent<TAB>action", so after a hang the parent finds only the latest phase.
    if (!progressPath.empty()) {
        std::string line = sformat("%d\t%s", percent, act);
        utils::WriteANewFile(progressPath.c_str(), line.data(), (uint32_t)line.size());
    }
    if (!isTTY) return;
    // The test name is padded or cut to exactly 28 columns.
    std::string line = sformat("  [%3d%%] %-*.*s %s", percent, 28, 28, current->name.c_str(), act);
    int len = (int)line.size();
    fputs("\r", stdout);
    fputs(line.c_str(), stdout);
    // A line shorter than the last would leave old characters behind the carriage return, so the
    // surplus is blanked and the cursor sent back. A last length of 60 and a new one of 50 writes
    // 10 blanks.
    if (lastProgressLen > len) {
        fputs(std::string((size_t)(lastProgressLen - len), ' ').c_str(), stdout);
        fputs("\r", stdout);
    }
    fflush(stdout);
    lastProgressLen = len;
}

void UnitTestRunner::hookMetric(const char* name, double value, const char* unit,
                                bool higherIsBetter) {
    if (!name) return;
    // The runner's lock guards the check of current and the append to metrics. In a forked child
    // the metrics live in the child's copy until writeResultFile carries them to the parent.
    std::lock_guard<std::mutex> g(lock);
    if (!current) return;
    UnitTestMetric m;
    m.name = name;
    m.value = value;
    m.unit = unit ? unit : "";
    m.higherIsBetter = higherIsBetter;
    current->metrics.push_back(m);
}

void UnitTestRunner::hookDetail(const char* text) {
    if (!current) return;
    current->detailLog.push_back(text ? text : "");
    // Only the last UT_DETAIL_KEEP lines are kept, the oldest dropped first, so a failure shows
    // the lines closest to it.
    while (current->detailLog.size() > UT_DETAIL_KEEP)
        current->detailLog.erase(current->detailLog.begin());
    if (verboseFlag) {
        // The progress line is cleared first so the detail does not print over it.
        clearProgressLine();
        printf("           %s\n", text ? text : "");
        fflush(stdout);
    }
}

// Trailing blanks and line ends are trimmed. A reason that is empty after trimming clears
// failReason and prints nothing.
void UnitTestRunner::hookFail(const char* text) {
    if (!current) return;
    std::string reason = text ? text : "";
    while (!reason.empty() && strchr(" \t\r\n", reason.back())) reason.pop_back();
    current->failReason = reason;
    if (reason.empty()) return;
    clearProgressLine();
    // In verbose mode each detail was already printed as it came, so the captured lines are
    // replayed only when not verbose.
    if (!verboseFlag && !current->detailLog.empty()) {
        printf("           --- diagnostics (%u detail line(s) captured before failure) ---\n",
               (unsigned)current->detailLog.size());
        for (const std::string& l : current->detailLog) printf("             %s\n", l.c_str());
    }
    printf("           reason: %s\n", reason.c_str());
    fflush(stdout);
}

namespace unittest {

namespace {

// Formats a message of the running test and hands it to hook(runner, text);
// without a running test it does nothing.
template <typename Hook>
void hookFormatted(const char* format, va_list ap, Hook hook) {
    UnitTestRunner& r = UnitTestRunner::instance();
    if (!r.current) return;
    // Formatting happens only after the check for a running test, so calls made outside a test
    // cost no formatting.
    std::string s = vformat(format, ap);
    hook(r, s.c_str());
}

}  // namespace

void progress(int percent, const char* action) {
    UnitTestRunner::instance().hookProgress(percent, action);
}

void progressf(int percent, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    hookFormatted(format, ap,
                  [&](UnitTestRunner& r, const char* text) { r.hookProgress(percent, text); });
    va_end(ap);
}

void metric(const char* name, double value, const char* unit, bool higherIsBetter) {
    UnitTestRunner::instance().hookMetric(name, value, unit, higherIsBetter);
}

void detail(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    hookFormatted(format, ap, [](UnitTestRunner& r, const char* text) { r.hookDetail(text); });
    va_end(ap);
}

void fail(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    hookFormatted(format, ap, [](UnitTestRunner& r, const char* text) { r.hookFail(text); });
    va_end(ap);
}

bool verbose() {
    UnitTestRunner& r = UnitTestRunner::instance();
    // Outside a running test this is always false, whatever the runner's flag.
    return r.current ? r.hookVerbose() : false;
}

}  // namespace unittest

// ---------------------------------------------------------------------------
// Run steps

void UnitTestRunner::clearProgressLine() {
    // Nothing is printed when no progress line is on screen; otherwise as many blanks as the last
    // line had overwrite it.
    if (lastProgressLen <= 0) return;
    fputs("\r", stdout);
    fputs(std::string((size_t)lastProgressLen, ' ').c_str(), stdout);
    fputs("\r", stdout);
    fflush(stdout);
    lastProgressLen = 0;
}

// Clears the results of an earlier run of the same record, so a retry starts from a pass flag of
// false with no metrics, reason or note.
void UnitTestRunner::beginTest(UnitTestRecord& record) {
    current = &record;
    lastProgressLen = 0;
    record.ran = true;
    record.passed = false;
    record.metrics.clear();
    record.failReason.clear();
    record.endNote.clear();
}

void UnitTestRunner::finishTest(UnitTestRecord& record) {
    clearProgressLine();
    printStatusLine(record);
    printMetricLines(record);
    // current goes back to null, so hooks called between tests do nothing.
    current = nullptr;
}

void UnitTestRunner::printStatusLine(const UnitTestRecord& record) {
    double ms = (double)record.durationUs / 1000.0;
    // The end note (timeout, crash, lost status) is shown only for a failed test.
    if (!record.passed && !record.endNote.empty())
        printf("[ %s ] %-*s %10.2f ms   %s\n", "FAIL", 28, record.name.c_str(), ms,
               record.endNote.c_str());
    else
        printf("[ %s ] %-*s %10.2f ms\n", record.passed ? "PASS" : "FAIL", 28,
               record.name.c_str(), ms);
    fflush(stdout);
}

void UnitTestRunner::printMetricLines(const UnitTestRecord& record) {
    for (const UnitTestMetric& m : record.metrics) {
        printf("           %-*s %14.3f %-8s", 26, m.name.c_str(), m.value, m.unit.c_str());
        double prev = 0;
        // The key is "test/metric", as written in the "flat" section of a results file.
        if (comparisonValue(record.name + "/" + m.name, prev)) {
            if (prev != 0) {
                // A previous value of 200 and a value of 150 give -25.0%, which reads "worse" when
                // higher is better and "better" otherwise.
                double change = (m.value - prev) / prev * 100.0;
                const char* dir = "same";
                if (m.value > prev) dir = m.higherIsBetter ? "better" : "worse";
                else if (m.value < prev) dir = m.higherIsBetter ? "worse" : "better";
                printf("   prev %.3f   %+.1f%% (%s)", prev, change, dir);
            } else {
                // With a previous value of 0, no percentage is printed, since it would divide by
                // zero.
                printf("   prev %.3f", prev);
            }
        }
        printf("\n");
    }
    fflush(stdout);
}

void UnitTestRunner::SetPortInUseCheck(PortInUseCheck check) { gPortInUseCheck = check; }

bool UnitTestRunner::PortInUse(unsigned port, std::string& why) {
    why.clear();
    PortInUseCheck check = gPortInUseCheck;
    // Without a check set, every port counts as free.
    return check && check(port, why);
}

// Removes shared-memory files of the self-test ports left by earlier runs. It holds the port lock,
// so a second runner's live test keeps its files, and it does nothing in the re-executed child.
void UnitTestRunner::ClearStaleTestSegments() {
    const char* child = getenv("MYR_CONC_CHILD");
    if (child && *child) return;
    SelfTestPortLock ports;
    // The objects of a port where a node runs are that node's, not a
    // self-test's leftovers.
    std::vector<unsigned> stale;
    for (unsigned port : kSelfTestPorts) {
        std::string why;
        // Ports reported as in use are left out, so the objects of a node running there stay.
        if (!PortInUse(port, why)) stale.push_back(port);
    }
    clearDirEntries("/tmp", "Myrantex_Shmem_", stale);
    clearDirEntries("/dev/shm", "Shmem_", stale);
    clearDirEntries("/dev/shm", "sem.Semaphore_", stale);
}

// The same counted, process-wide hold as SelfTestPortLock, so code outside this file can keep the
// ports locked over a span of its own.
SelfTestPortHold::SelfTestPortHold() { counted = SelfTestPortLock::Take(); }

SelfTestPortHold::~SelfTestPortHold() {
    if (counted) SelfTestPortLock::Give();
}

bool UnitTestRunner::executeRecord(UnitTestRecord& record) {
    // The port lock is held for the whole test, including the child's run and the wait for it.
    SelfTestPortLock ports;
    // In-process, the hooks write straight into record, and the function's return value is the
    // result.
    if (!forkPerTest) {
        current = &record;
        lastProgressLen = 0;
        if (isTTY) hookProgress(0, "starting...");
        uint64_t t0 = nowUs();
        bool result = record.func ? record.func() : false;
        record.durationUs = since(t0);
        if (!record.func) record.endNote = "no test function registered";
        return result;
    }

    // Clearing again before each test removes objects that an earlier test left after a crash.
    ClearStaleTestSegments();
    std::string dir = outputDir.empty() ? "." : outputDir;
    // The name goes through fileNamePart: "net/io" becomes "net_io~" plus 16 hex digits.
    std::string resultPath = dir + "/.zulta_result_" + fileNamePart(record.name);
    std::string progPath = resultPath + ".progress";
    std::string tracePath = resultPath + ".trace";
    // Files of an earlier run are removed, so they are never read as this run's result and the
    // O_EXCL open of the trace can succeed.
    unlink(resultPath.c_str());
    unlink(progPath.c_str());
    unlink(tracePath.c_str());
    // Flushing before fork keeps buffered output from being printed twice, once by each process.
    fflush(stdout);
    fflush(stderr);
    uint64_t t0 = nowUs();
    pid_t pid = fork();

    // When fork fails, the test runs in this process instead, without a timeout.
    if (pid < 0) {
        bool result = record.func ? record.func() : false;
        record.durationUs = since(t0);
        return result;
    }

    if (pid == 0) {
        current = &record;
        // Setting progressPath only in the child means only the child writes the progress file.
        progressPath = progPath;
        // Removed above: made anew, never through a link planted meanwhile.
        gTraceFd = open(tracePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0644);
        {
            // Load the unwinder now so that the signal handler need not.
            void* frames[2];
            backtrace(frames, 2);
        }
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = traceHandler;
        sigemptyset(&sa.sa_mask);
        // SIGUSR1 from the parent's timeout makes the child dump its stack and exit.
        sigaction(SIGUSR1, &sa, nullptr);
        lastProgressLen = 0;
        if (isTTY) hookProgress(0, "starting...");
        bool result = false;
        if (record.func)
            result = record.func();
        else
            record.failReason = "no test function registered";
        clearProgressLine();
        // The child's memory is lost when it exits, so its reason and metrics travel to the parent
        // through this file.
        writeResultFile(resultPath, record);
        fflush(stdout);
        fflush(stderr);
        // _exit skips the atexit handlers and static destructors copied from the parent; the exit
        // code, 0 or 1, carries pass or fail.
        _exit(result ? 0 : 1);
    }

    int status = 0;
    bool ended = false, lost = false, timedOut = false;
    // Reaps the child if it has ended; true once it has ended or is lost.
    auto reaped = [&]() {
        // WNOHANG only looks. An error other than EINTR, such as no such child, marks the child as
        // lost rather than looping forever.
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            ended = true;
        else if (w < 0 && errno != EINTR)
            lost = true;
        return ended || lost;
    };
    for (;;) {
        if (reaped())
            break;
        // On timeout, SIGUSR1 asks for a stack trace, and the child gets up to about 2 s, polled
        // every 15 ms, to write it and exit. After that SIGKILL follows, with a blocking wait that
        // is retried on EINTR.
        if (since(t0) > testTimeoutUs) {
            kill(pid, SIGUSR1);
            uint64_t g0 = nowUs();
            while (since(g0) <= 1999999ULL && !reaped())
                usleep(15000);
            if (!ended && !lost) {
                kill(pid, SIGKILL);
                pid_t w;
                while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
                }
                ended = (w == pid);
            }
            timedOut = true;
            break;
        }
        usleep(15000);
    }
    // The duration runs from just before fork, so it includes the timeout grace period.
    record.durationUs = since(t0);

    bool passed = false;
    if (timedOut) {
        // A 60 s limit and a progress file of "40\tloading" give "timed out after 60s (last phase:
        // 40% "loading")".
        record.endNote = sformat("timed out after %llus",
                                 (unsigned long long)(testTimeoutUs / 1000000ULL));
        // The progress file is read only up to 511 bytes, keeping the note short.
        std::string prog = readWhole(progPath, 511);
        if (!prog.empty()) {
            size_t tab = prog.find('\t');
            std::string note = tab == std::string::npos
                                   ? prog
                                   : prog.substr(0, tab) + "% \"" + prog.substr(tab + 1) + "\"";
            record.endNote += " (last phase: " + note + ")";
        }
        // A killed child has usually not written its result file; readResultFile then returns
        // false and the record keeps what it had.
        readResultFile(resultPath, record);
        std::string trace = readWhole(tracePath);
        if (!trace.empty()) {
            printf("           stack trace where the test hung:\n");
            for (const std::string& l : splitKeepEmpty(trace, '\n'))
                if (!l.empty()) printf("             %s\n", l.c_str());
            printf("\n");
        }
    } else if (lost || !ended) {
        // The child's exit status is unknown: never count that as a pass.
        record.endNote = "exit status lost";
        readResultFile(resultPath, record);
    } else if (WIFSIGNALED(status)) {
        record.endNote = sformat("crashed (signal %d)", WTERMSIG(status));
        readResultFile(resultPath, record);
    } else {
        // Only a normal exit with code 0 passes. The result file supplies the reason and metrics
        // in either case.
        readResultFile(resultPath, record);
        passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // The files are removed after every outcome, so the output folder keeps none of them.
    unlink(resultPath.c_str());
    unlink(progPath.c_str());
    unlink(tracePath.c_str());
    return passed;
}

bool UnitTestRunner::runRecords(std::vector<UnitTestRecord*>& list, int retries) {
    ClearStaleTestSegments();
    // The comparison file is loaded once per runner, on the first run that has one set.
    if (!compareFile.empty() && !compareLoaded) loadComparison();
    // While tests run, log lines would disturb the test output.
    bool logChanged = false, logToStdout = true;
    // Unless verbose, the log receiver is removed and printing to stdout is turned off. The old
    // print flag is restored at the end.
    if (!verboseFlag) {
        utils::LogSystem::SetLogReceiver(nullptr);
        if (utils::LogSystem::LogSingleton) {
            logToStdout = utils::LogSystem::LogSingleton->printToStdOut;
            utils::LogSystem::LogSingleton->printToStdOut = false;
            logChanged = true;
        }
    }
    uint64_t start = nowUs();
    auto runRecord = [&](UnitTestRecord& r) {
        beginTest(r);
        r.passed = executeRecord(r);
        finishTest(r);
    };
    auto failures = [&]() {
        return (int)std::count_if(list.begin(), list.end(), [](const UnitTestRecord* r) { return !r->passed; });
    };
    // Every selected test runs once, in list order, before any retry.
    for (UnitTestRecord* r : list) runRecord(*r);
    int failed = failures();
    printf("\n%s\n", std::string(64, '-').c_str());
    printf("ZULTA tests: %d passed, %d failed, %d total in %.2f ms\n", (int)list.size() - failed, failed,
           (int)list.size(), (double)since(start) / 1000.0);
    // Several self-tests measure sleeps and rates against fixed margins,
    // which a busy machine can miss once. A test that failed is run again,
    // up to retries times; it counts as failed only when every run failed.
    // Its last run is what the results file of this run holds.
    if (failed > 0 && retries > 0) {
        for (UnitTestRecord* r : list) {
            for (int n = 1; n <= retries && !r->passed; n++) {
                // With retries = 2, a failing test prints "run 2 of 3" and, if it fails again,
                // "run 3 of 3".
                printf("Retrying %s (run %d of %d)\n", r->name.c_str(), n + 1, retries + 1);
                fflush(stdout);
                runRecord(*r);
            }
        }
        failed = failures();
        printf("ZULTA tests after retries: %s\n", failed == 0 ? "all passed" : "failures remain");
    }
    // The counts written are the ones after retries.
    if (writeJSONFlag) writeResults(list, since(start), (int)list.size() - failed, failed);
    printf("\n");
    fflush(stdout);
    if (logChanged && utils::LogSystem::LogSingleton)
        utils::LogSystem::LogSingleton->printToStdOut = logToStdout;
    return failed == 0;
}

// ---------------------------------------------------------------------------
// Result and performance files

bool UnitTestRunner::writeResultFile(const std::string& path, const UnitTestRecord& record) {
    // The failure reason is one line, its tabs and line ends as blanks;
    // metric names and units are written as the inside of JSON strings, so
    // that tabs and line ends in them neither split a field nor are lost.
    std::string reason = record.failReason;
    for (char& c : reason)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    // The first line is always "fail<TAB>reason", even with an empty reason, which the reader then
    // restores as an empty failReason.
    std::string text = "fail\t" + reason + "\n";
    for (const UnitTestMetric& m : record.metrics) {
        // %.10g keeps ten significant digits: 1234.5678901 is written as 1234.56789.
        text += "metric\t" + utils::EncodeJSON(m.name) + "\t" + sformat("%.10g", m.value) + "\t" +
                utils::EncodeJSON(m.unit) + "\t" + (m.higherIsBetter ? "1" : "0") + "\n";
    }
    return utils::WriteANewFile(path.c_str(), text.data(), (uint32_t)text.size());
}

// An empty or missing file returns false and leaves record as it was. Otherwise each "fail" line
// replaces failReason, and each "metric" line is appended to the metrics that beginTest cleared.
bool UnitTestRunner::readResultFile(const std::string& path, UnitTestRecord& record) {
    std::string text = readWhole(path);
    if (text.empty()) return false;
    for (const std::string& line : splitKeepEmpty(text, '\n')) {
        if (line.empty()) continue;
        std::vector<std::string> f = splitKeepEmpty(line, '\t');
        // Lines with too few fields or an unknown first field are skipped.
        if (f[0] == "fail" && f.size() >= 2) {
            record.failReason = f[1];
        } else if (f[0] == "metric" && f.size() >= 5) {
            UnitTestMetric m;
            m.name = utils::DecodeJSON(f[1]);
            m.value = utils::Ascii2Float64(f[2].c_str(), 0, 0);
            m.unit = utils::DecodeJSON(f[3]);
            m.higherIsBetter = f[4] == "1";
            record.metrics.push_back(m);
        }
    }
    return true;
}

// Gives local time as YYYYMMDD-HHMMSS, or an empty string when the conversion fails.
std::string UnitTestRunner::timestampForFilename(uint64_t time) {
    struct tm t;
    if (!localParts(time, t)) return std::string();
    return sformat("%04u%02u%02u-%02u%02u%02u", (unsigned)t.tm_year + 1900,
                   (unsigned)t.tm_mon + 1, (unsigned)t.tm_mday, (unsigned)t.tm_hour,
                   (unsigned)t.tm_min, (unsigned)t.tm_sec);
}

// Builds three sections: "meta" with counts and times, "tests" with each record's status, duration
// and metrics, and "flat", which maps "test/metric" keys to numbers. loadComparison reads back
// only the keys holding a '/'.
std::string UnitTestRunner::buildResultsJSON(const std::vector<UnitTestRecord*>& records,
                                             uint64_t endTime, uint64_t totalUs, int passed,
                                             int failed) {
    std::string j = "{\n";
    struct tm t;
    memset(&t, 0, sizeof(t));
    // If localParts fails, the zeroed fields from memset are printed instead of garbage.
    localParts(endTime, t);
    j += "  \"meta\": {\n";
    j += "    \"version\": 1,\n";
    j += sformat("    \"timestamp_us\": %llu,\n", (unsigned long long)endTime);
    j += sformat("    \"datetime\": \"%04u-%02u-%02u %02u:%02u:%02u\",\n",
                 (unsigned)t.tm_year + 1900, (unsigned)t.tm_mon + 1, (unsigned)t.tm_mday,
                 (unsigned)t.tm_hour, (unsigned)t.tm_min, (unsigned)t.tm_sec);
    j += "    \"platform\": \"linux64\",\n";
    j += sformat("    \"total\": %d,\n", passed + failed);
    j += sformat("    \"passed\": %d,\n", passed);
    j += sformat("    \"failed\": %d,\n", failed);
    j += sformat("    \"duration_us\": %llu\n", (unsigned long long)totalUs);
    j += "  },\n";
    j += "  \"tests\": {\n";
    for (size_t i = 0; i < records.size(); i++) {
        const UnitTestRecord& r = *records[i];
        j += "    \"" + utils::EncodeJSON(r.name) + "\": {\n";
        j += sformat("      \"status\": \"%s\",\n", r.passed ? "pass" : "fail");
        j += sformat("      \"duration_us\": %llu,\n", (unsigned long long)r.durationUs);
        j += "      \"metrics\": {\n";
        for (size_t k = 0; k < r.metrics.size(); k++) {
            const UnitTestMetric& m = r.metrics[k];
            j += "        \"" + utils::EncodeJSON(m.name) + "\": { \"value\": " +
                 utils::JSONNumber(m.value) + ", \"unit\": \"" + utils::EncodeJSON(m.unit) +
                 "\", \"higher_is_better\": " + (m.higherIsBetter ? "true" : "false") + " }";
            // The comma is left off after the last metric, so the output stays valid JSON.
            j += (k + 1 < r.metrics.size()) ? ",\n" : "\n";
        }
        j += "      }\n";
        j += (i + 1 < records.size()) ? "    },\n" : "    }\n";
    }
    j += "  },\n";
    j += "  \"flat\": {\n";
    std::vector<std::string> flat;
    for (const UnitTestRecord* r : records) {
        // Each test's duration appears in flat under "name/__duration_us", so it too can be
        // compared with an earlier run.
        flat.push_back("    \"" + utils::EncodeJSON(r->name + "/__duration_us") + "\": " +
                       sformat("%llu", (unsigned long long)r->durationUs));
        for (const UnitTestMetric& m : r->metrics)
            flat.push_back("    \"" + utils::EncodeJSON(r->name + "/" + m.name) + "\": " +
                           utils::JSONNumber(m.value));
    }
    for (size_t i = 0; i < flat.size(); i++) j += flat[i] + (i + 1 < flat.size() ? ",\n" : "\n");
    j += "  }\n";
    j += "}\n";
    return j;
}

bool UnitTestRunner::writeResults(const std::vector<UnitTestRecord*>& records, uint64_t totalUs,
                                  int passed, int failed) {
    uint64_t now = nowUs();
    std::string json = buildResultsJSON(records, now, totalUs, passed, failed);
    std::vector<std::string> paths;
    // A file named by the caller replaces the two files made by default: a timestamped one and
    // zulta_perf_latest.json, which is overwritten on each run.
    if (!outputFile.empty()) {
        paths.push_back(outputFile);
    } else {
        // The current folder by its full name: a script that changes folder
        // before it runs the driver still says where the files are.
        std::string dir = outputDir;
        if (dir.empty()) {
            char cwd[4096];
            // If getcwd fails, "." is used and the printed path is relative.
            dir = getcwd(cwd, sizeof(cwd)) ? cwd : ".";
        }
        paths.push_back(dir + "/zulta_perf_" + timestampForFilename(now) + ".json");
        paths.push_back(dir + "/zulta_perf_latest.json");
    }
    // The result is false if any one of the files could not be written.
    bool all = true;
    for (const std::string& p : paths) {
        // A file named by the caller is written as named; the runner's own
        // files in the output directory replace what is there whole and
        // never follow a link planted under their names.
        bool written =
            outputFile.empty()
                ? utils::ReplaceAFile(p.c_str(), json.data(), (uint32_t)json.size(), true)
                : utils::WriteAFile(p.c_str(), json.data(), (uint32_t)json.size(), false);
        if (written) {
            printf("Performance data written to %s\n", p.c_str());
        } else {
            printf("Warning: could not write performance data to %s\n", p.c_str());
            all = false;
        }
    }
    fflush(stdout);
    return all;
}

// Returns false and leaves value unchanged when the key is not in the comparison data.
bool UnitTestRunner::comparisonValue(const std::string& key, double& value) const {
    auto it = compareMetrics.find(key);
    if (it == compareMetrics.end()) return false;
    value = it->second;
    return true;
}

bool UnitTestRunner::loadComparison() {
    compareLoaded = false;
    compareMetrics.clear();
    std::string text = readWhole(compareFile);
    if (text.empty()) {
        printf("Warning: could not read comparison file '%s'\n", compareFile.c_str());
        return false;
    }
    jsmn_parser p;
    jsmn_init(&p);
    // The first parse only counts tokens (no array is passed); the second fills a vector of that
    // size plus one.
    int count = jsmn_parse(&p, text.c_str(), text.size(), nullptr, 0);
    if (count <= 0) {
        printf("Warning: comparison file '%s' is not valid JSON\n", compareFile.c_str());
        return false;
    }
    std::vector<jsmntok_t> tokens((size_t)count + 1);
    jsmn_init(&p);
    int n = jsmn_parse(&p, text.c_str(), text.size(), tokens.data(), (unsigned)tokens.size());
    if (n <= 0) {
        printf("Warning: failed to parse comparison file '%s'\n", compareFile.c_str());
        return false;
    }
    // Each string token directly followed by a primitive is read as a key and value, wherever it
    // sits. Keys without a '/' are skipped, so the "flat" entries are kept while "meta" fields and
    // the "value" fields inside "tests" are not.
    for (int i = 0; i + 1 < n; i++) {
        const jsmntok_t& k = tokens[(size_t)i];
        const jsmntok_t& v = tokens[(size_t)i + 1];
        // Keys whose value is an object, array or string are skipped.
        if (k.type != JSMN_STRING || k.end - k.start < 1 || v.type != JSMN_PRIMITIVE) continue;
        std::string key(text, (size_t)k.start, (size_t)(k.end - k.start));
        if (key.find('/') == std::string::npos) continue;
        std::string val(text, (size_t)v.start, (size_t)(v.end - v.start));
        // A key seen twice keeps its last value.
        compareMetrics[key] = utils::Ascii2Float64(val.c_str(), 0, 0);
    }
    // compareLoaded is set only after a full parse, so a file that fails to load is tried again on
    // the next run.
    compareLoaded = true;
    printf("Comparing against '%s' (%u recorded metrics)\n\n", compareFile.c_str(),
           (unsigned)compareMetrics.size());
    return true;
}

}  // namespace tevaku
