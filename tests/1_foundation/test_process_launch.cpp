// Children at the edges of their launch: a caller cancelled while it waits
// for the launcher thread, the scheduling a child starts with, a child whose
// status someone else collects, the process group a child leads, and signals
// a host ignores. Tests that change process-wide state (the launcher thread,
// SIGCHLD, thread cancellation) run in a fresh copy of this test program.
#include <zulta/Utils.h>
#include "signal_masks.h"
#include "wait_helpers.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

using namespace tevaku::utils;

namespace {

const char* const kProgramEnv = "ZULTA_LAUNCH_PROGRAM";
const int kProgramFd = 100;

void WriteLine(const std::string& line) {
    std::string l = line + "\n";
    if (write(kProgramFd, l.data(), l.size()) != (ssize_t)l.size()) _exit(9);
}

std::string SelfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// What a fresh copy of this program, running test `test` as `role`, wrote
// (lines) and how it ended. One that has not ended within limitMs is killed
// and reported as hung.
struct ProgramRun {
    bool hung = false;
    int status = -1;
    std::string text;
};

ProgramRun RunProgram(const std::string& test, const std::string& role, int limitMs) {
    ProgramRun run;
    const std::string self = SelfPath();
    std::vector<std::string> env{std::string(kProgramEnv) + "=" + role};
    for (char** e = environ; *e; e++) env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test;
    char arg0[] = "launch-program";
    char* argv[] = {arg0, &filter[0], nullptr};
    int up[2];
    if (self.empty() || pipe2(up, O_CLOEXEC) != 0) return run;
    pid_t program = fork();
    if (program < 0) {
        close(up[0]);
        close(up[1]);
        return run;
    }
    if (program == 0) {
        if (dup2(up[1], kProgramFd) != kProgramFd) _exit(2);
        execve(self.c_str(), argv, envp.data());
        _exit(127);
    }
    close(up[1]);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    char buf[512];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.hung = true;
            kill(program, SIGKILL);  // program > 0: a child of ours
            break;
        }
        pollfd p{up[0], POLLIN, 0};
        if (poll(&p, 1, (int)left.count()) <= 0) continue;
        ssize_t n = read(up[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.text.append(buf, (size_t)n);
    }
    close(up[0]);
    waitpid(program, &run.status, 0);
    return run;
}

// The role this copy of the program plays, null in the test program itself.
const char* Role() { return getenv(kProgramEnv); }

std::map<std::string, std::string> Lines(const std::string& text) {
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t sp = line.find(' ');
        m[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return m;
}

// ---- a caller cancelled while it waits for the launcher ----

struct Launching {
    bool deathSignal = false;
    bool capture = false;  // NewProcessEx with a parent-death signal, output captured
    std::atomic<int> launched{0};
};

// The pipes open in this process, by descriptor.
std::vector<int> OpenPipes() {
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return fds;
    while (dirent* e = readdir(d)) {
        char link[64] = {0};
        if (e->d_name[0] == '.') continue;
        if (readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), link, sizeof link - 1) > 0 &&
            strncmp(link, "pipe:", 5) == 0)
            fds.push_back(atoi(e->d_name));
    }
    closedir(d);
    return fds;
}

void* LaunchForever(void* arg) {
    auto* l = static_cast<Launching*>(arg);
    for (;;) {
        uint32_t pid = l->capture       ? NewProcessEx("true", nullptr, nullptr, nullptr, true, false, false, SIGKILL)
                       : l->deathSignal ? NewProcessEx("true", nullptr, nullptr, nullptr, false, true, false, SIGKILL)
                                        : NewProcess("true");
        if (pid) l->launched++;
        if (pid && l->capture) {
            // Its output is not wanted: its pipes go (not cancelled here).
            int old = 0;
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
            auto it = ProcessInformationMap->find(pid);
            if (it != ProcessInformationMap->end()) {
                close(it->second->outFD);
                close(it->second->errFD);
                delete it->second;
                ProcessInformationMap->erase(it);
            }
            pthread_setcancelstate(old, nullptr);
        }
        pthread_testcancel();
    }
    return nullptr;
}

// Threads that launch children without a pause are cancelled, over and
// over, while they wait for the launcher; then every kind of launch still
// works.
void RunCancelledLaunches() {
    const std::vector<int> pipesBefore = OpenPipes();
    for (int round = 0; round < 60; round++) {
        Launching l;
        l.deathSignal = round % 3 == 1;
        l.capture = round % 3 == 2;
        pthread_t h;
        uint32_t id = 0;
        if (!CreateThread(LaunchForever, &l, h, id)) _exit(3);
        const int atLeast = 1 + round % 3;
        if (!WaitUntil([&] { return l.launched.load() >= atLeast; }, 30000)) _exit(4);
        if (!TerminateThread(h)) _exit(5);
    }
    const uint32_t plain = NewProcess("true");
    const uint32_t ex = NewProcessEx("true", nullptr, nullptr, nullptr, false, true, false, SIGKILL);
    WriteLine(std::string("launched ") + (plain && ex ? "both" : "not all"));
    // No launch a cancelled caller made kept pipes nobody holds.
    WriteLine("stray pipes " + std::to_string(OpenPipes().size() - pipesBefore.size()));
    _exit(plain && ex ? 0 : 1);
}

// ---- the scheduling a child starts with ----

struct Sched {
    int policy = -1;
    int priority = -1;
    int nice = 99;
    std::string cpus;
    std::string str() const {
        return "policy=" + std::to_string(policy) + " prio=" + std::to_string(priority) +
               " nice=" + std::to_string(nice) + " cpus=" + cpus;
    }
};

// pid 0: the calling thread.
Sched SchedOf(pid_t pid) {
    Sched s;
    s.policy = sched_getscheduler(pid) & ~SCHED_RESET_ON_FORK;
    sched_param p{};
    if (sched_getparam(pid, &p) == 0) s.priority = p.sched_priority;
    errno = 0;
    s.nice = getpriority(PRIO_PROCESS, (id_t)pid);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(pid, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set)) s.cpus += std::to_string(c) + ",";
    return s;
}

struct SchedCase {
    const char* name;
    int cpu;       // pinned to it; -1 keeps the thread's
    int nice;      // set on the thread
    int fifo;      // SCHED_FIFO priority; 0 keeps the default policy
    bool deathSignalEx;  // NewProcessEx with a parent-death signal, else NewProcess
};

struct SchedRun {
    const SchedCase* c;
    std::string line;
};

void* LaunchWithSched(void* arg) {
    auto* r = static_cast<SchedRun*>(arg);
    const SchedCase& c = *r->c;
    if (c.cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(c.cpu, &set);
        if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) return nullptr;
    }
    if (setpriority(PRIO_PROCESS, 0, c.nice) != 0) return nullptr;
    if (c.fifo) {
        sched_param p{};
        p.sched_priority = c.fifo;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) return nullptr;
    }
    const Sched caller = SchedOf(0);
    const uint32_t pid =
        c.deathSignalEx ? NewProcessEx("sleep 30", nullptr, nullptr, nullptr, false, true, false, SIGKILL)
                        : NewProcess("sleep 30");
    if (pid == 0 || pid > (uint32_t)INT32_MAX) return nullptr;
    const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    if (!WaitUntil([&] { return ReadProc(comm) == "sleep\n"; }, 30000)) return nullptr;
    const Sched child = SchedOf((pid_t)pid);
    kill((pid_t)pid, SIGKILL);
    int rc = 0;
    WaitForProcess(pid, 30000, rc);
    r->line = caller.str() + " | " + child.str();
    return nullptr;
}

const SchedCase kSchedCases[] = {
    // The first launch starts the launcher thread, from a thread the program
    // raised, pinned and niced: none of it reaches later children.
    {"first-raised-pinned-niced", 0, 9, 20, false},
    {"default-thread", -1, 0, 0, false},
    {"pinned-cpu1-nice7", 1, 7, 0, false},
    {"raised-ex", -1, 3, 10, true},
    {"niced-ex", 1, 12, 0, true},
};

void RunSchedulingProgram() {
    for (const SchedCase& c : kSchedCases) {
        SchedRun r{&c, ""};
        pthread_t h;
        // A plain thread of the program's, with the process's defaults.
        if (pthread_create(&h, nullptr, LaunchWithSched, &r) != 0) _exit(3);
        pthread_join(h, nullptr);
        WriteLine(std::string(c.name) + " " + (r.line.empty() ? "failed" : r.line));
    }
    _exit(0);
}

// The program's first thread pinned to one CPU starts the launcher thread:
// every thread of the process then stays on that CPU, the launcher too.
void RunPinnedProgram() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(1, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(3);
    const uint32_t pid = NewProcess("true");
    if (pid == 0) _exit(4);
    int rc = 0;
    WaitForProcess(pid, 30000, rc);
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) _exit(5);
    while (dirent* d = readdir(tasks)) {
        if (d->d_name[0] == '.') continue;
        std::istringstream status(ReadProc(std::string("/proc/self/task/") + d->d_name + "/status"));
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Cpus_allowed_list:", 0) == 0)
                WriteLine(std::string("task-") + d->d_name + " " + line.substr(line.find_first_not_of(" \t", 18)));
    }
    closedir(tasks);
    _exit(0);
}

// ---- a child's status collected by someone else ----

std::atomic<int> g_reapedPid{0};

void ReapAny(int) {
    int saved = errno;
    pid_t p;
    while ((p = waitpid(-1, nullptr, WNOHANG)) > 0) g_reapedPid.store((int)p);
    errno = saved;
}

// Mode "ignore": SIGCHLD set to be ignored; "handler": a handler of the
// program's own collects every child that ends.
void RunCollectedProgram(const std::string& mode) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = mode == "ignore" ? SIG_IGN : ReapAny;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);
    auto gone = [&](uint32_t pid) {
        if (mode == "handler") return WaitUntil([&] { return g_reapedPid.load() == (int)pid; }, 30000);
        ProcessWaitInfo info;
        return WaitUntil([&] { return ProbeProcessWait(pid, info) && !info.alive; }, 30000);
    };
    struct Case {
        const char* name;
        std::function<uint32_t()> start;
    } cases[] = {
        {"exit5", [] { return NewProcessEx("exit 5", nullptr, nullptr, nullptr, false, true, false, 0, true); }},
        {"exit5-launcher",
         [] { return NewProcessEx("exit 5", nullptr, nullptr, nullptr, false, true, false, SIGKILL, true); }},
        {"killed",
         [] {
             uint32_t p = NewProcessEx("exec sleep 30", nullptr, nullptr, nullptr, false, true, false, 0, true);
             if (p && p <= (uint32_t)INT32_MAX) kill((pid_t)p, SIGKILL);
             return p;
         }},
    };
    for (auto& c : cases) {
        const uint32_t pid = c.start();
        if (pid == 0 || !gone(pid)) {
            WriteLine(std::string(c.name) + " failed");
            continue;
        }
        int rc = 0, waited = 0;
        const uint8_t st = GetProcessStatus(pid, rc);
        const uint8_t wst = WaitForProcess(pid, 1000, waited);
        WriteLine(std::string(c.name) + " " + std::to_string(st) + " " + std::to_string(rc) + " " +
                  std::to_string(wst) + " " + std::to_string(waited));
    }
    WriteLine("command " + std::to_string(RunOSCommand("exit 7")));
    _exit(0);
}

// Runs this copy's part when it is one.
void PlayRole() {
    const char* role = Role();
    if (!role) return;
    const std::string r = role;
    if (r == "cancel") RunCancelledLaunches();
    if (r == "sched") RunSchedulingProgram();
    if (r == "pinned") RunPinnedProgram();
    if (r == "ignore" || r == "handler") RunCollectedProgram(r);
    _exit(8);
}

}  // namespace

// A thread cancelled while it waits for the launcher thread (it holds the
// launcher's locks then) leaves no launch half done: every later launch,
// plain or with a parent-death signal, still starts its child.
TEST(ProcessLaunch, CancelledCallersLeaveTheLauncherWorking) {
    PlayRole();
    ProgramRun run = RunProgram("ProcessLaunch.CancelledCallersLeaveTheLauncherWorking", "cancel", 120000);
    ASSERT_FALSE(run.hung) << "a launch hung after callers were cancelled\n" << run.text;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.text;
    EXPECT_EQ(run.text, "launched both\nstray pipes 0\n");
}

// A child the launcher thread forks starts with its caller's scheduling
// policy and priority, CPU affinity and nice value, whichever thread
// started the launcher thread.
TEST(ProcessLaunch, ChildTakesItsCallersScheduling) {
    PlayRole();
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "needs two CPUs to tell affinities apart";
    // Raising a policy and lowering a nice value need the privilege to.
    struct Probe {
        static void* run(void* ok) {
            sched_param q{};
            q.sched_priority = 1;
            *static_cast<bool*>(ok) = pthread_setschedparam(pthread_self(), SCHED_FIFO, &q) == 0 &&
                                      setpriority(PRIO_PROCESS, 0, 1) == 0 && setpriority(PRIO_PROCESS, 0, 0) == 0;
            return nullptr;
        }
    };
    bool privileged = false;
    pthread_t h;
    ASSERT_EQ(pthread_create(&h, nullptr, Probe::run, &privileged), 0);
    pthread_join(h, nullptr);
    if (!privileged) GTEST_SKIP() << "needs the privilege to raise a thread's policy and lower its nice value";
    ProgramRun run = RunProgram("ProcessLaunch.ChildTakesItsCallersScheduling", "sched", 120000);
    ASSERT_FALSE(run.hung) << run.text;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.text;
    auto lines = Lines(run.text);
    ASSERT_EQ(lines.size(), sizeof kSchedCases / sizeof kSchedCases[0]) << run.text;
    for (const SchedCase& c : kSchedCases) {
        const std::string& l = lines[c.name];
        size_t bar = l.find(" | ");
        ASSERT_NE(bar, std::string::npos) << c.name << ": " << l;
        EXPECT_EQ(l.substr(bar + 3), l.substr(0, bar)) << c.name << " (child, then its caller)";
    }
}

// The launcher thread runs on the CPUs of the program's first thread,
// whichever thread started it: a program started pinned stays pinned.
TEST(ProcessLaunch, LauncherKeepsTheProgramsCPUs) {
    PlayRole();
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "needs two CPUs to tell affinities apart";
    ProgramRun run = RunProgram("ProcessLaunch.LauncherKeepsTheProgramsCPUs", "pinned", 120000);
    ASSERT_FALSE(run.hung) << run.text;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.text;
    auto lines = Lines(run.text);
    EXPECT_GE(lines.size(), 2u) << "the first thread and the launcher\n" << run.text;
    for (const auto& l : lines) EXPECT_EQ(l.second, "1") << l.first;
}

// A program that collects its children itself, or ignores SIGCHLD, gets
// PROC_STATUS_UNKNOWN for a kit child whose status it took, never "ended
// with 0"; a command run through RunOSCommand gives its status or that.
TEST(ProcessLaunch, StatusCollectedElsewhereIsReportedUnknown) {
    PlayRole();
    for (const char* mode : {"ignore", "handler"}) {
        SCOPED_TRACE(mode);
        ProgramRun run = RunProgram("ProcessLaunch.StatusCollectedElsewhereIsReportedUnknown", mode, 120000);
        ASSERT_FALSE(run.hung) << run.text;
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.text;
        auto lines = Lines(run.text);
        const std::string unknown = std::to_string(PROC_TERMINATED) + " " + std::to_string(PROC_STATUS_UNKNOWN);
        for (const char* c : {"exit5", "exit5-launcher", "killed"})
            EXPECT_EQ(lines[c], unknown + " " + unknown) << c;
        const int command = atoi(lines["command"].c_str());
        EXPECT_TRUE(command == 7 || command == PROC_STATUS_UNKNOWN) << lines["command"];
    }
}

// A child asked to lead a new process group leads it by the time its
// launch returns: the group can be signalled at once.
TEST(ProcessLaunch, NewGroupExistsWhenTheLaunchReturns) {
    for (int32_t deathSig : {0, SIGKILL}) {
        SCOPED_TRACE(deathSig);
        int missed = 0;
        for (int i = 0; i < 50; i++) {
            const uint32_t pid = NewProcessEx("sleep 30", nullptr, nullptr, nullptr, false, true, true, deathSig);
            ASSERT_NE(pid, 0u);
            ASSERT_LE(pid, (uint32_t)INT32_MAX);
            if (getpgid((pid_t)pid) != (pid_t)pid || kill(-(pid_t)pid, SIGKILL) != 0) {
                missed++;
                kill((pid_t)pid, SIGKILL);
            }
            int rc = 0;
            EXPECT_EQ(WaitForProcess(pid, 30000, rc), PROC_TERMINATED);
        }
        EXPECT_EQ(missed, 0);
    }
}

namespace {

// Whether the SigIgn line of a /proc status text has sig set.
bool Ignores(const std::string& status, int sig) {
    size_t at = status.find("SigIgn:");
    if (at == std::string::npos) return false;
    unsigned long long bits = strtoull(status.c_str() + at + 7, nullptr, 16);
    return (bits >> (sig - 1)) & 1;
}

// Ignores SIGPIPE and SIGXFSZ for a test's time, as a Python host does.
struct IgnoredByHost {
    struct sigaction before[2];
    const int sigs[2] = {SIGPIPE, SIGXFSZ};
    IgnoredByHost() {
        struct sigaction ign;
        memset(&ign, 0, sizeof ign);
        ign.sa_handler = SIG_IGN;
        for (int i = 0; i < 2; i++) sigaction(sigs[i], &ign, &before[i]);
    }
    ~IgnoredByHost() {
        for (int i = 0; i < 2; i++) sigaction(sigs[i], &before[i], nullptr);
    }
};

}  // namespace

// Every launcher starts its child with SIGPIPE and SIGXFSZ at their default
// actions even where the host ignores them.
TEST(ProcessLaunch, ChildrenStartWithPipeAndFileSizeSignalsAtDefault) {
    IgnoredByHost host;
    ASSERT_TRUE(Ignores(ReadProc("/proc/self/status"), SIGPIPE));
    struct Case {
        const char* name;
        std::function<uint32_t()> start;
    } cases[] = {
        {"NewProcess", [] { return NewProcess("sleep 30"); }},
        {"NewProcessEx", [] { return NewProcessEx("exec sleep 30", nullptr, nullptr, nullptr, false, true, false, 0, true); }},
        {"NewProcessEx through the launcher",
         [] { return NewProcessEx("exec sleep 30", nullptr, nullptr, nullptr, false, true, false, SIGKILL, true); }},
        {"NewProcessTerminal", [] { return NewProcessTerminal("exec sleep 30"); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t pid = c.start();
        ASSERT_NE(pid, 0u);
        ASSERT_LE(pid, (uint32_t)INT32_MAX);
        const std::string proc = "/proc/" + std::to_string(pid);
        EXPECT_TRUE(WaitUntil([&] { return ReadProc(proc + "/comm") == "sleep\n"; }, 30000));
        const std::string status = ReadProc(proc + "/status");
        EXPECT_FALSE(Ignores(status, SIGPIPE));
        EXPECT_FALSE(Ignores(status, SIGXFSZ));
        EndProcess(pid);
        int rc = 0;
        WaitForProcess(pid, 30000, rc);
        CloseProcessTerminal(pid);
    }
    std::string out;
    EXPECT_EQ(RunOSCommand("exec grep SigIgn /proc/self/status", nullptr, 0, &out), 0);
    EXPECT_FALSE(Ignores(out, SIGPIPE)) << out;
    EXPECT_FALSE(Ignores(out, SIGXFSZ)) << out;
}
