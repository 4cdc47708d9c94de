// Side-by-side timing of contenders in one process: pinned to one core,
// contenders alternate batch by batch, and each reports the median and the
// 99th percentile of its per-operation batch times.
#ifndef ZULTA_BENCH_COMPARE_H
#define ZULTA_BENCH_COMPARE_H

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Pins the process to the core in ZULTA_BENCH_CPU, else to the core it runs on.
inline void PinToCore() {
    const char* env = getenv("ZULTA_BENCH_CPU");
    int cpu = env ? atoi(env) : sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof(set), &set) == 0) printf("pinned to core %d\n", cpu);
}

struct Stat {
    double median = 0;
    double p99 = 0;
};

// One contender: `run(n)` performs the operation n times.
struct Contender {
    std::string name;
    std::function<void(int)> run;
};

// Times every contender in `rounds` rounds; in each round every contender runs
// one batch, the order rotating from round to round.  The batch length is set
// per contender so that one batch takes about `batchNs`.
inline std::vector<Stat> Compare(const std::vector<Contender>& cs, int rounds = 200,
                                 double batchNs = 200000) {
    std::vector<int> batch(cs.size(), 1);
    for (size_t c = 0; c < cs.size(); c++) {
        cs[c].run(1);  // warm up
        int n = 1;
        for (;;) {
            uint64_t t0 = NowNs();
            cs[c].run(n);
            double dt = static_cast<double>(NowNs() - t0);
            if (dt > batchNs / 4 || n >= (1 << 24)) {
                batch[c] = std::max(1, static_cast<int>(n * batchNs / std::max(dt, 1.0)));
                break;
            }
            n *= 2;
        }
    }
    std::vector<std::vector<double>> per(cs.size());
    for (int r = 0; r < rounds; r++) {
        for (size_t k = 0; k < cs.size(); k++) {
            size_t c = (k + static_cast<size_t>(r)) % cs.size();
            uint64_t t0 = NowNs();
            cs[c].run(batch[c]);
            per[c].push_back(static_cast<double>(NowNs() - t0) / batch[c]);
        }
    }
    std::vector<Stat> out(cs.size());
    for (size_t c = 0; c < cs.size(); c++) {
        std::vector<double>& v = per[c];
        std::sort(v.begin(), v.end());
        out[c].median = v[v.size() / 2];
        out[c].p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    }
    return out;
}

// Keeps a value alive against the optimiser.
template <class T>
inline void Keep(const T& v) {
    asm volatile("" : : "r,m"(v) : "memory");
}

}  // namespace bench

#endif
