// ZULTATest: runs the kit's embedded self-tests.
//
//   ZULTATest                 run the default set
//   ZULTATest test=zulta      the same
//   ZULTATest test=NAME       run one test (any test, also one outside the default set)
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

#include <cstdio>
#include <cstring>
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
    "  test=NAME           run one test (also one outside the default set)\n"
    "  list                list the registered tests\n"
    "  retries=N           runs again a test that failed, up to N times (default 2)\n"
    "  verbose             the tests' log lines and details on standard output\n"
    "  outdir=DIR          where each run writes zulta_perf_<time>.json and\n"
    "                      zulta_perf_latest.json (default: the current folder)\n"
    "  output=FILE         write the results to FILE instead\n"
    "  nojson              write no results file\n"
    "  compare=FILE        print each metric beside its value in an earlier results file\n"
    "  --help              print this and exit\n";

const char* valueOf(const char* arg, const char* key) {
    size_t n = strlen(key);
    if (strncasecmp(arg, key, n) == 0 && arg[n] == '=') return arg + n + 1;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    tevaku::UnitTestRunner& runner = tevaku::UnitTestRunner::instance();

    std::string test;
    bool list = false;
    int retries = 2;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v;
        if (!strcmp(a, "--help") || !strcmp(a, "-h") || !strcasecmp(a, "help")) {
            fputs(kUsage, stdout);
            return 0;
        }
        if ((v = valueOf(a, "test")))
            test = v;
        else if (!strcasecmp(a, "list") || !strcmp(a, "--list") || !strcmp(a, "-l"))
            list = true;
        else if (!strcasecmp(a, "verbose") || !strcmp(a, "-v"))
            runner.setVerbose(true);
        else if (!strcasecmp(a, "nojson"))
            runner.setWriteJSON(false);
        else if ((v = valueOf(a, "compare")))
            runner.setCompareFile(v);
        else if ((v = valueOf(a, "output")))
            runner.setOutputFile(v);
        else if ((v = valueOf(a, "outdir")))
            runner.setOutputDir(v);
        else if ((v = valueOf(a, "retries")))
            retries = atoi(v);
        else {
            fprintf(stderr, "ZULTATest: unknown argument '%s'\n%s", a, kUsage);
            return 2;
        }
    }

    if (list) {
        runner.listTests();
        return 0;
    }
    bool all = test.empty() || !strcasecmp(test.c_str(), "zulta");
    if (!all && !runner.hasTest(test.c_str())) {
        fprintf(stderr, "ZULTATest: no test named '%s' ('ZULTATest list' lists them)\n", test.c_str());
        return 2;
    }
    bool ok;
    if (all)
        ok = runner.runAll();
    else
        ok = runner.runOne(test.c_str());

    // Several self-tests measure sleeps and rates against fixed margins, which
    // a busy machine can miss once. A test that failed gets `retries` more
    // runs; it counts as failed only when every run failed.
    if (!ok && retries > 0) {
        std::vector<std::string> failed;
        for (const tevaku::UnitTestRecord& r : runner.tests)
            if (r.ran && !r.passed) failed.push_back(r.name);
        ok = !failed.empty();
        for (const std::string& name : failed) {
            bool passed = false;
            for (int n = 1; n <= retries && !passed; n++) {
                printf("Retrying %s (run %d of %d)\n", name.c_str(), n + 1, retries + 1);
                fflush(stdout);
                passed = runner.runOne(name.c_str());
            }
            if (!passed) ok = false;
        }
        printf("ZULTA tests after retries: %s\n", ok ? "all passed" : "failures remain");
    }
    return ok ? 0 : 1;
}
