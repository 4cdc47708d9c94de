// Self-test registry and runner.
#include "UnitTestFramework.h"

#include <cstdarg>
#include <cstdio>
#include <strings.h>
#include <unistd.h>

namespace tevaku {

UnitTestRunner::UnitTestRunner() { isTTY = isatty(STDOUT_FILENO) == 1; }

UnitTestRunner& UnitTestRunner::instance() {
    static UnitTestRunner runner;
    return runner;
}

void UnitTestRunner::registerTest(const char* name, UnitTestFunc func, const char* description,
                                  const char* category, bool inDefaultRun) {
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

}  // namespace tevaku
