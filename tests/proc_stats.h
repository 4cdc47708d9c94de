// What /proc tells about a process, for tests that watch another process.
#ifndef ZULTA_TESTS_PROC_STATS_H
#define ZULTA_TESTS_PROC_STATS_H

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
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

// A size of the process's status in bytes ("VmRSS:", "VmSize:"); -1 when
// unknown.
inline long long ProcessStatusBytes(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::atoll(line.c_str() + key.size()) * 1024;
    return -1;
}

// Resident memory of the process in bytes (VmRSS); -1 when unknown.
inline long long ProcessRSS(pid_t pid) { return ProcessStatusBytes(pid, "VmRSS:"); }

// Mappings of the process's address space (those whose line holds `part`).
inline size_t MappingCount(pid_t pid, const std::string& part = "") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    size_t n = 0;
    std::string line;
    while (std::getline(in, line))
        n += line.find(part) != std::string::npos;
    return n;
}

// The fields of /proc/<pid>/stat after the program's name (the state
// first); empty when unknown.
inline std::string StatFields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return std::string();
    return stat.substr(close + 2);
}

// The process's state letter ('R', 'S', 'T' for stopped, ...); 0 when unknown.
inline char ProcessState(pid_t pid) {
    const std::string fields = StatFields(pid);
    return fields.empty() ? 0 : fields[0];
}

// CPU time (user + system) the process has used, in seconds; -1 when unknown.
inline double ProcessCPU(pid_t pid) {
    const std::string stat = StatFields(pid);
    if (stat.empty())
        return -1;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name: state is the 3rd, utime the 14th, stime the 15th.
    if (sscanf(stat.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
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

// Waits for the forked child pid for at most wallSeconds of real time (it
// is killed then) and tells how it ended.
inline BoundedRun WaitBounded(pid_t pid, int wallSeconds) {
    BoundedRun r;
    if (pid <= 0)
        return r;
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

// Ends the calling process once it has used `seconds` of CPU time in all
// (RLIMIT_CPU, whole seconds, rounded up).
inline void LimitCpuTo(double seconds) {
    rlimit lim;
    lim.rlim_cur = static_cast<rlim_t>(std::ceil(seconds));
    lim.rlim_max = lim.rlim_cur + 1;
    setrlimit(RLIMIT_CPU, &lim);
}

// Runs fn in a forked child that may use at most cpuSeconds of CPU time
// (RLIMIT_CPU ends it beyond that) and, as a guard for a child that waits
// instead of working, at most wallSeconds of real time.  The child exits with
// fn's result.  For work that must stay bounded: a fault that makes it run
// for minutes fails fast instead of holding the suite.
inline BoundedRun RunCpuBounded(const std::function<int()>& fn, int cpuSeconds,
                                int wallSeconds = 120) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return BoundedRun();
    if (pid == 0) {
        LimitCpuTo(cpuSeconds);
        int rc = fn();
        fflush(nullptr);
        _exit(rc);
    }
    return WaitBounded(pid, wallSeconds);
}

// CPU time this process has used, in seconds.
inline double ProcessCPUNow() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Work done once and then ten times over (see RunTenfold).  `smallOk`: every
// run of the small work did it; `smallCPU`: the least CPU time it took and
// `largeCPU` the time the tenfold work took, in seconds, both measured in
// the same child process; `large`: how that child ended.
struct TenfoldRun {
    bool smallOk = false;
    double smallCPU = 0;
    double largeCPU = 0;
    BoundedRun large;
    // The tenfold work may take this many times the small work's CPU time.
    static constexpr double kRatio = 20;
    // ... and at least this long: a small run of a few milliseconds says
    // little about the time the large one's allocations take.
    static constexpr double kFloor = 2;
    double bound() const { return std::max(kFloor, kRatio * smallCPU); }
    bool largeOk() const { return large.finished && large.code == 0 && largeCPU <= bound(); }
    std::string describe() const {
        return large.describe() + "; the tenfold work took " + std::to_string(largeCPU) + " s, a tenth of it " +
               std::to_string(smallCPU) + " s, at most " + std::to_string(bound()) + " s allowed";
    }
};

// For work that must take time in proportion to its size: in a forked
// child, `small` runs a few times (the first runs warm the allocator; the
// least CPU time counts), then `large`, ten times the work, which may take
// at most 20 times that CPU time (at least 2 s): RLIMIT_CPU ends the child
// there, so work that grows with the square of its size fails after 20
// times the small run, not after a hundred.  Both are measured in the same
// process, build and conditions: a busy machine or a sanitizer slows both
// alike, and only their ratio counts.  Each returns whether it did its
// work; `large` runs only when every run of `small` did.
inline TenfoldRun RunTenfold(const std::function<bool()>& small,
                             const std::function<bool()>& large) {
    TenfoldRun r;
    // The child's times, in memory the parent shares
    // (the small run's time, the large one's, and the CPU time the child
    // had used when the large one began).
    void* mem = mmap(nullptr, 3 * sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return r;
    volatile double* times = static_cast<volatile double*>(mem);
    times[0] = -1;
    times[1] = -1;
    times[2] = -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        double least = 1e9;
        for (int i = 0; i < 3 && least > 0.05; i++) {
            double t0 = ProcessCPUNow();
            if (!small())
                _exit(2);
            least = std::min(least, ProcessCPUNow() - t0);
        }
        times[0] = least;
        TenfoldRun limits;
        limits.smallCPU = least;
        double t0 = ProcessCPUNow();
        times[2] = t0;
        LimitCpuTo(t0 + limits.bound());
        bool ok = large();
        times[1] = ProcessCPUNow() - t0;
        fflush(nullptr);
        _exit(ok ? 0 : 1);
    }
    if (pid > 0) {
        // A guard for a child that waits instead of working; its CPU limit
        // ends it long before on any machine that gives it a core now and then.
        r.large = WaitBounded(pid, 600);
        r.smallCPU = times[0];
        r.largeCPU = times[1];
        r.smallOk = times[0] >= 0;
        if (r.large.finished && r.large.code == 2)
            r.smallOk = false;
        // Stopped by its limit: what it used since the large work began.
        if (r.largeCPU < 0 && times[2] >= 0)
            r.largeCPU = r.large.cpu - times[2];
    }
    munmap(mem, 3 * sizeof(double));
    return r;
}

#endif  // ZULTA_TESTS_PROC_STATS_H
