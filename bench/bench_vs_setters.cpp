// Element and map writers of the data message, timed across builds of the
// kit: an array element set, a map element set, a whole map and a whole
// array of ten, a single entry set by its key (plain, and an element's key
// given whole) and a ten-entry message built with plain keys.
//
// The same source is built against each tree to compare (it uses only calls
// every build has), and one driver runs the programs one after another on
// one core, each pass in a rotating order, so that every build sees the same
// machine; it prints, per operation and build, the median and the 99th
// percentile of the per-operation batch times, the median CPU time per
// operation, and each build's ratios to the first one given:
//
//   tree=/path/to/other/tree   (configured with -DCMAKE_BUILD_TYPE=Release)
//   ninja -C $tree/build-rel zulta_messages zulta_foundation
//   g++ -std=gnu++17 -O3 -DNDEBUG -I bench -I $tree/include bench/bench_vs_setters.cpp
//       $tree/build-rel/libzulta_messages.a $tree/build-rel/libzulta_foundation.a
//       -lpthread -o /tmp/setters-old
//   taskset -c 5 build-rel/bench/bench_vs_setters --build old=/tmp/setters-old
//       --build this=build-rel/bench/bench_vs_setters
//
// Without --build the program times its own build alone.
#include "compare.h"
#include "ten_entries.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <zulta/DataMessage.h>

using namespace tevaku;

namespace {

const int kElements = 10;

void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "%s failed\n", what);
        exit(1);
    }
}

// Three messages, each timed write overwriting in place: ten plain entries;
// an integer array "arr" of ten elements; an integer map "map" of ten names.
struct Subject {
    DataMessage plain{CTRL_TEST, 1}, array{CTRL_TEST, 1}, map{CTRL_TEST, 1};
    std::vector<std::string> names;
    std::map<std::string, int64_t> mapValues;
    std::map<int64_t, int64_t> arrayValues;
    int64_t v = 0;

    Subject() {
        bench::FillTenEntries(plain);
        for (int i = 0; i < kElements; i++) {
            names.push_back("name" + std::to_string(i));
            mapValues[names.back()] = i;
            arrayValues[i] = i;
        }
        Check(array.setIntArray("arr", arrayValues), "setIntArray");
        Check(map.setIntMap("map", mapValues), "setIntMap");
    }
};

struct Op {
    const char* name;
    std::function<void(int)> run;
};

std::vector<Op> Ops(Subject& s) {
    return {
        {"array element set", [&s](int n) {
             for (int i = 0; i < n; i++) Check(s.array.setInt(i % kElements, "arr", s.v++), "setInt(i)");
         }},
        {"map element set", [&s](int n) {
             for (int i = 0; i < n; i++)
                 Check(s.map.setInt(s.names[i % kElements], "map", s.v++), "setInt(name)");
         }},
        {"setIntMap, 10 names", [&s](int n) {
             for (int i = 0; i < n; i++) Check(s.map.setIntMap("map", s.mapValues), "setIntMap");
         }},
        {"setIntArray, 10 indexes", [&s](int n) {
             for (int i = 0; i < n; i++) Check(s.array.setIntArray("arr", s.arrayValues), "setIntArray");
         }},
        {"plain key set", [&s](int n) {
             for (int i = 0; i < n; i++) Check(s.plain.setInt("count", s.v++), "setInt(key)");
         }},
        {"element key given whole", [&s](int n) {
             for (int i = 0; i < n; i++) Check(s.array.setInt("arr_-|7|-_", s.v++), "setInt(key)");
         }},
        {"build, 10 plain entries", [](int n) {
             for (int i = 0; i < n; i++) {
                 DataMessage m(CTRL_TEST, 1);
                 bench::FillTenEntries(m);
                 bench::Keep(m.data);
             }
         }},
    };
}

uint64_t CpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// One contender's share of a pass: `rounds` batches of every operation, the
// order rotating, each printed as "op wall-ns-per-op cpu-ns-per-op".
int Child(int rounds) {
    Subject s;
    std::vector<Op> ops = Ops(s);
    const double batchNs = 100000;
    std::vector<int> batch(ops.size(), 1);
    for (size_t k = 0; k < ops.size(); k++) {
        ops[k].run(100);  // warm up
        for (int n = 1;; n *= 2) {
            uint64_t t0 = bench::NowNs();
            ops[k].run(n);
            double dt = static_cast<double>(bench::NowNs() - t0);
            if (dt > batchNs / 4 || n >= (1 << 24)) {
                batch[k] = std::max(1, static_cast<int>(n * batchNs / std::max(dt, 1.0)));
                break;
            }
        }
    }
    for (int r = 0; r < rounds; r++)
        for (size_t j = 0; j < ops.size(); j++) {
            size_t k = (j + static_cast<size_t>(r)) % ops.size();
            uint64_t c0 = CpuNs(), t0 = bench::NowNs();
            ops[k].run(batch[k]);
            uint64_t t1 = bench::NowNs(), c1 = CpuNs();
            printf("%zu %.3f %.3f\n", k, static_cast<double>(t1 - t0) / batch[k],
                   static_cast<double>(c1 - c0) / batch[k]);
        }
    return 0;
}

struct Build {
    std::string name, path;
    std::vector<std::vector<double>> wall, cpu;  // per operation
};

// Runs one build's child and adds its batches.
bool RunChild(Build& b, int rounds) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::string r = std::to_string(rounds);
        execl(b.path.c_str(), b.path.c_str(), "--child", r.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    const char* p = out.c_str();
    size_t k;
    double w, c;
    int used;
    while (sscanf(p, "%zu %lf %lf\n%n", &k, &w, &c, &used) == 3) {
        if (k >= b.wall.size()) return false;
        b.wall[k].push_back(w);
        b.cpu[k].push_back(c);
        p += used;
    }
    return true;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double P99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--child") == 0) return Child(atoi(argv[2]));
    std::vector<Build> builds;
    int passes = 30, rounds = 30;
    for (int a = 1; a < argc; a++) {
        std::string arg = argv[a];
        if (arg == "--build" && a + 1 < argc) {
            std::string v = argv[++a];
            size_t eq = v.find('=');
            if (eq == std::string::npos) {
                fprintf(stderr, "--build NAME=PATH\n");
                return 2;
            }
            builds.push_back({v.substr(0, eq), v.substr(eq + 1), {}, {}});
        } else if (arg == "--passes" && a + 1 < argc) {
            passes = atoi(argv[++a]);
        } else if (arg == "--rounds" && a + 1 < argc) {
            rounds = atoi(argv[++a]);
        } else {
            fprintf(stderr,
                    "usage: %s [--build NAME=PATH]... [--passes N] [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    if (builds.empty()) builds.push_back({"this build", "/proc/self/exe", {}, {}});
    bench::PinToCore();  // the children keep the core

    Subject names;
    const std::vector<Op> ops = Ops(names);
    for (Build& b : builds) {
        b.wall.resize(ops.size());
        b.cpu.resize(ops.size());
    }
    for (int p = 0; p < passes; p++)
        for (size_t j = 0; j < builds.size(); j++) {
            Build& b = builds[(j + static_cast<size_t>(p)) % builds.size()];
            if (!RunChild(b, rounds)) {
                fprintf(stderr, "%s (%s) failed\n", b.name.c_str(), b.path.c_str());
                return 1;
            }
        }

    printf("\n%d passes of %d batches per build; ns per operation: median, p99, CPU median\n",
           passes, rounds);
    printf("%-26s", "operation");
    for (const Build& b : builds) printf(" | %-24s", b.name.c_str());
    for (size_t j = 1; j < builds.size(); j++)
        printf(" | %s/%s time, CPU", builds[j].name.c_str(), builds[0].name.c_str());
    printf("\n");
    for (size_t k = 0; k < ops.size(); k++) {
        printf("%-26s", ops[k].name);
        for (const Build& b : builds)
            printf(" | %7.1f %7.1f %7.1f", Median(b.wall[k]), P99(b.wall[k]), Median(b.cpu[k]));
        for (size_t j = 1; j < builds.size(); j++)
            printf(" | %5.2fx %5.2fx", Median(builds[j].wall[k]) / Median(builds[0].wall[k]),
                   Median(builds[j].cpu[k]) / Median(builds[0].cpu[k]));
        printf("\n");
    }
    return 0;
}
