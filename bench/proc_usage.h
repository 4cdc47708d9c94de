// What the cross-process benchmarks share: pinning a process to cores,
// forking a body, the CPU time and context switches of a process's threads
// (read from /proc) and the quantiles of a set of samples.
#ifndef ZULTA_BENCH_PROC_USAGE_H
#define ZULTA_BENCH_PROC_USAGE_H

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline void PinTo(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores)
        CPU_SET(c, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

inline pid_t Spawn(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

// CPU time (ns) and context switches of all threads of a process so far.
struct Usage {
    uint64_t cpu = 0, switches = 0;
    Usage& operator+=(const Usage& o) {
        cpu += o.cpu;
        switches += o.switches;
        return *this;
    }
};

// A /proc file (its size reads as 0, so it is read to its end).
inline std::string ProcText(const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    return text;
}

inline Usage UsageOf(pid_t pid) {
    Usage u;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::vector<std::string> ids;
    if (DIR* d = opendir(tasks.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ids.push_back(e->d_name);
        closedir(d);
    }
    for (const std::string& id : ids) {
        std::string base = tasks + "/" + id;
        unsigned long long run = 0;
        if (sscanf(ProcText(base + "/schedstat").c_str(), "%llu", &run) == 1)
            u.cpu += run;
        std::string st = ProcText(base + "/status");
        for (const char* k : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            size_t at = st.find(k);
            if (at != std::string::npos)
                u.switches += strtoull(st.c_str() + at + strlen(k), nullptr, 10);
        }
    }
    return u;
}

inline Usage UsageOf(const std::vector<pid_t>& pids) {
    Usage u;
    for (pid_t p : pids)
        u += UsageOf(p);
    return u;
}

struct Samples {
    std::vector<double> values;
    double at(double q) {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        return values[std::min(values.size() - 1, static_cast<size_t>(values.size() * q))];
    }
};

}  // namespace bench

#endif  // ZULTA_BENCH_PROC_USAGE_H
