// What /proc tells about a process, for tests that watch another process.
#ifndef ZULTA_TESTS_PROC_STATS_H
#define ZULTA_TESTS_PROC_STATS_H

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

// Threads of the process.
inline size_t ThreadCount(pid_t pid) {
    size_t n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Resident memory of the process in bytes (VmRSS); -1 when unknown.
inline long long ProcessRSS(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atoll(line.c_str() + 6) * 1024;
    return -1;
}

// CPU time (user + system) the process has used, in seconds; -1 when unknown.
inline double ProcessCPU(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return -1;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name: state is the 3rd, utime the 14th, stime the 15th.
    if (sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
               &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// How a bounded child ended: `finished` when it exited by itself with its
// code in `code`; otherwise it was stopped (by the CPU limit or the wall
// bound) or crashed, with the signal in `signal`.  `cpu` is the child's CPU
// time in seconds.
struct BoundedRun {
    bool finished = false;
    int code = -1;
    int signal = 0;
    double cpu = 0;
    std::string describe() const {
        return finished ? "exit " + std::to_string(code) + ", " + std::to_string(cpu) + " s CPU"
                        : "stopped by signal " + std::to_string(signal) + " after " +
                              std::to_string(cpu) + " s CPU";
    }
};

// Runs fn in a forked child that may use at most cpuSeconds of CPU time
// (RLIMIT_CPU ends it beyond that) and, as a guard for a child that waits
// instead of working, at most wallSeconds of real time.  The child exits with
// fn's result.  For work that must stay bounded: a fault that makes it run
// for minutes fails fast instead of holding the suite.
inline BoundedRun RunCpuBounded(const std::function<int()>& fn, int cpuSeconds,
                                int wallSeconds = 120) {
    BoundedRun r;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        rlimit lim;
        lim.rlim_cur = static_cast<rlim_t>(cpuSeconds);
        lim.rlim_max = static_cast<rlim_t>(cpuSeconds) + 1;
        setrlimit(RLIMIT_CPU, &lim);
        int rc = fn();
        fflush(nullptr);
        _exit(rc);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(wallSeconds);
    int st = 0;
    rusage ru{};
    for (;;) {
        pid_t w = wait4(pid, &st, WNOHANG, &ru);
        if (w == pid)
            break;
        if (w < 0)
            return r;
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);  // pid > 0: a child of ours
            wait4(pid, &st, 0, &ru);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    if (WIFEXITED(st)) {
        r.finished = true;
        r.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signal = WTERMSIG(st);
    }
    return r;
}

// CPU time this process has used, in seconds.
inline double ProcessCPUNow() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Work done once and then ten times over (see RunTenfold).  `smallOk`: every
// run of the small work did it; `smallCPU`: the least CPU time it took, in
// seconds; `large`: how the tenfold work ended.
struct TenfoldRun {
    bool smallOk = false;
    double smallCPU = 0;
    BoundedRun large;
    bool largeOk() const { return large.finished && large.code == 0; }
    std::string describe() const {
        return large.describe() + "; a tenth of it took " + std::to_string(smallCPU) +
               " s, so all of it takes about " + std::to_string(10 * smallCPU) + " s";
    }
};

// For work that must take time in proportion to its size: `small` runs here
// a few times (the first runs warm the allocator; the least CPU time
// counts), then `large`, ten times the work, in a child (RunCpuBounded)
// bounded to 20 times that CPU time: at least 2 s, so that a busy or
// sanitizer build has room, at most 10 s, so that a slow one fails soon.
// Each returns whether it did its work; `large` runs only when every run of
// `small` did.
inline TenfoldRun RunTenfold(const std::function<bool()>& small,
                             const std::function<bool()>& large) {
    TenfoldRun r;
    r.smallCPU = 1e9;
    for (int i = 0; i < 3 && r.smallCPU > 0.05; i++) {
        double t0 = ProcessCPUNow();
        if (!small())
            return r;
        r.smallCPU = std::min(r.smallCPU, ProcessCPUNow() - t0);
    }
    r.smallOk = true;
    int bound = std::min(10, std::max(2, static_cast<int>(std::ceil(20 * r.smallCPU))));
    r.large = RunCpuBounded([&] { return large() ? 0 : 1; }, bound);
    return r;
}

#endif  // ZULTA_TESTS_PROC_STATS_H
