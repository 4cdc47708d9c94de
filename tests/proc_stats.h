// What /proc tells about a process, for tests that watch another process.
#ifndef ZULTA_TESTS_PROC_STATS_H
#define ZULTA_TESTS_PROC_STATS_H

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

#endif  // ZULTA_TESTS_PROC_STATS_H
