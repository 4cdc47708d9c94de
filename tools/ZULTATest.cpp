// ZULTATest: runs the kit's embedded self-tests.
//
//   ZULTATest                 run the default set
//   ZULTATest test=zulta      the same
//   ZULTATest test=NAME       run one test (any test, also one outside the default set);
//                             test=A test=B runs both
//   ZULTATest list            list the registered tests
// Options: retries=N, verbose, outdir=DIR, output=FILE, nojson, compare=FILE; --help
#include <zulta/Base64.h>
#include <zulta/Bitmap.h>
#include <zulta/ComponentMemory.h>
#include <zulta/DataMessage.h>
#include <zulta/HTML.h>
#include <zulta/MathClasses.h>
#include <zulta/MemoryManager.h>
#include <zulta/MessageIndex.h>
#include <zulta/MovingAverage.h>
#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>
#include <zulta/Stats.h>
#include <zulta/Subscriptions.h>
#include <zulta/TemporalMemory.h>
#include <zulta/ThreadManager.h>
#include <zulta/UnitTestFramework.h>
#include <zulta/Utils.h>
#include <zulta/xml_parser.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

void registerAll() {
    using namespace tevaku;
    void (*const fns[])() = {
        Register_ComponentMemory_Tests, Register_DataMessage_Tests,  Register_HTML_Tests,
        Register_MemoryManager_Tests,   Register_ProcessMemory_Tests, Register_MyrTime_Tests,
        Register_Subscriptions_Tests,   Register_ThreadManager_Tests, Register_MovingAverage_Tests,
        Register_Utils_Tests,           Register_Stats_Tests,         Register_XMLParser_Tests,
        Register_MessageIndex_Tests,    Register_Bitmap_Tests,        Register_Base64_Tests,
        Register_MathClasses_Tests,     Register_TemporalMemory_Tests,
    };
    for (auto fn : fns) fn();
}

const char* const kUsage =
    "usage: ZULTATest [test=NAME] [list] [retries=N] [verbose] [outdir=DIR]\n"
    "                 [output=FILE] [nojson] [compare=FILE]\n"
    "  (none), test=zulta  run the default set\n"
    "  test=NAME           run one test (also one outside the default set); each\n"
    "                      test= given adds one, and they run together\n"
    "  list                list the registered tests\n"
    "  retries=N           runs again a test that failed, up to N times (0 to 100,\n"
    "                      default 2)\n"
    "  verbose             the tests' log lines and details on standard output\n"
    "  outdir=DIR          where each run writes zulta_perf_<time>.json and\n"
    "                      zulta_perf_latest.json (a folder that is there;\n"
    "                      default: the current folder)\n"
    "  output=FILE         write the results to FILE instead\n"
    "  nojson              write no results file\n"
    "  compare=FILE        print each metric beside its value in an earlier results file\n"
    "  --help              print this and exit\n";

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

const char* valueOf(const char* arg, const char* key) {
    size_t n = strlen(key);
    if (strncasecmp(arg, key, n) == 0 && arg[n] == '=') return arg + n + 1;
    return nullptr;
}

// A bad argument is refused before anything runs, naming it: exit 2.
int refuse(const char* arg, const std::string& why) {
    fprintf(stderr, "ZULTATest: %s: %s\n%s", arg, why.c_str(), kUsage);
    return 2;
}

// retries=N: a whole number from 0 to 100.
bool readRetries(const char* text, int& retries) {
    if (!*text || strspn(text, "0123456789") != strlen(text) || strlen(text) > 3) return false;
    int n = atoi(text);
    if (n > 100) return false;
    retries = n;
    return true;
}

// The folder that outdir= names must be there; the empty text is refused.
std::string folderProblem(const char* path) {
    if (!*path) return "names no folder";
    struct stat st;
    if (stat(path, &st) != 0) return std::string("cannot be used: ") + strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    if (access(path, W_OK | X_OK) != 0) return std::string("cannot be written: ") + strerror(errno);
    return std::string();
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    tevaku::UnitTestRunner& runner = tevaku::UnitTestRunner::instance();

    // Each test= names one test (or "zulta", the default set); several run
    // together, in the order given. No argument is given twice: no option
    // (in any of its spellings), no test name (in any case).
    std::vector<std::string> tests;
    std::set<std::string> given;
    bool list = false;
    int retries = 2;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v;
        if (!strcmp(a, "--help") || !strcmp(a, "-h") || !strcasecmp(a, "help")) {
            fputs(kUsage, stdout);
            return 0;
        }
        std::string key = lower(std::string(a, strcspn(a, "=")));
        if (strchr(a, '=') && key != "test" && !given.insert(key + "=").second)
            return refuse(a, key + "= is given twice");
        if ((v = valueOf(a, "test"))) {
            if (!*v) return refuse(a, "names no test");
            if (!given.insert("test=" + lower(v)).second) return refuse(a, "this test is named twice");
            tests.push_back(v);
        } else if (!strcasecmp(a, "list") || !strcmp(a, "--list") || !strcmp(a, "-l")) {
            if (!given.insert("list").second) return refuse(a, "list is given twice");
            list = true;
        } else if (!strcasecmp(a, "verbose") || !strcmp(a, "-v")) {
            if (!given.insert("verbose").second) return refuse(a, "verbose is given twice");
            runner.setVerbose(true);
        } else if (!strcasecmp(a, "nojson")) {
            if (!given.insert("nojson").second) return refuse(a, "nojson is given twice");
            runner.setWriteJSON(false);
        } else if ((v = valueOf(a, "compare"))) {
            if (!*v) return refuse(a, "names no file");
            runner.setCompareFile(v);
        } else if ((v = valueOf(a, "output"))) {
            if (!*v) return refuse(a, "names no file");
            runner.setOutputFile(v);
        } else if ((v = valueOf(a, "outdir"))) {
            std::string why = folderProblem(v);
            if (!why.empty()) return refuse(a, "the folder " + why);
            runner.setOutputDir(v);
        } else if ((v = valueOf(a, "retries"))) {
            if (!readRetries(v, retries)) return refuse(a, "retries must be a whole number from 0 to 100");
        } else {
            fprintf(stderr, "ZULTATest: unknown argument '%s'\n%s", a, kUsage);
            return 2;
        }
    }

    if (list) {
        runner.listTests();
        return 0;
    }
    for (const std::string& t : tests) {
        if (strcasecmp(t.c_str(), "zulta") != 0 && !runner.hasTest(t.c_str())) {
            fprintf(stderr, "ZULTATest: no test named '%s' ('ZULTATest list' lists them)\n", t.c_str());
            return 2;
        }
    }
    // A test that failed gets `retries` more runs; the run's one results
    // file holds each test's last run.
    bool ok;
    if (tests.empty() || (tests.size() == 1 && !strcasecmp(tests[0].c_str(), "zulta"))) {
        ok = runner.runAll(retries);
    } else if (tests.size() == 1) {
        ok = runner.runOne(tests[0].c_str(), retries);
    } else {
        // Several in one run: one summary and one results file. A test
        // also in the default set that "zulta" brings runs once.
        std::vector<tevaku::UnitTestRecord*> run;
        auto add = [&](tevaku::UnitTestRecord& r) {
            if (std::find(run.begin(), run.end(), &r) == run.end()) run.push_back(&r);
        };
        for (const std::string& t : tests)
            for (tevaku::UnitTestRecord& r : runner.tests)
                if (!strcasecmp(t.c_str(), "zulta") ? r.inDefaultRun : !strcasecmp(t.c_str(), r.name.c_str()))
                    add(r);
        printf("\nRunning %u ZULTA unit tests:", static_cast<unsigned>(run.size()));
        for (const tevaku::UnitTestRecord* r : run) printf(" %s", r->name.c_str());
        printf("\n\n");
        ok = runner.runRecords(run, retries);
    }
    return ok ? 0 : 1;
}
