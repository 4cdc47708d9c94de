// What /proc tells about a process, for tests that watch another process.
#ifndef ZULTA_TESTS_PROC_STATS_H
#define ZULTA_TESTS_PROC_STATS_H

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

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

#endif  // ZULTA_TESTS_PROC_STATS_H
