// Child processes: exit statuses, output capture, the stdin-wait probe,
// pseudo-terminal children, the parent-death signal and the signal mask of
// children started from the kit's threads or by a program with a signal
// thread; children of threads that end; terminal handles and other children.
#include <zulta/ThreadManager.h>
#include <zulta/Utils.h>
#include <zulta/xml_parser.h>
#include "signal_masks.h"
#include "wait_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace tevaku::utils;

namespace {

// Waits up to timeoutMs and kills the child when it is still running.
int Finish(uint32_t pid, uint32_t timeoutMs = 5000) {
    int rc = -1000;
    if (WaitForProcess(pid, timeoutMs, rc) != PROC_TERMINATED) {
        EndProcess(pid);
        WaitForProcess(pid, 2000, rc);
        ADD_FAILURE() << "child " << pid << " did not end in time";
        return -1000;
    }
    return rc;
}

uint32_t Shell(const char* line, bool capture = false, int32_t deathSig = 0,
               std::map<std::string, std::string>* env = nullptr, const char* dir = nullptr) {
    return NewProcessEx(line, dir, nullptr, env, capture, false, false, deathSig, true);
}

}  // namespace

TEST(Process, ExitStatuses) {
    struct Case {
        const char* name;
        uint32_t pid;
        int expected;
    } cases[] = {
        {"exit 0", NewProcess("true"), 0},
        {"exit 3", Shell("exit 3"), 3},
        {"own SIGKILL", Shell("kill -9 $$"), -SIGKILL},
        {"launcher child exit 5", Shell("exit 5", false, SIGKILL), 5},
        {"program not found", NewProcess("/nonexistent/program"), 127},
        {"start dir missing", NewProcess("true", "/nonexistent-dir"), 127},
        {"ex: program not found",
         NewProcessEx("/nonexistent/program", nullptr, nullptr, nullptr, false, true, false), 127},
        {"ex: start dir missing", Shell("true", false, 0, nullptr, "/nonexistent-dir"), 127},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.pid, 0u);
        EXPECT_EQ(Finish(c.pid), c.expected);
    }

    uint32_t sleeper = NewProcess("sleep 30");
    ASSERT_NE(sleeper, 0u);
    int rc = -1;
    EXPECT_EQ(GetProcessStatus(sleeper, rc), PROC_RUNNING);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(WaitForProcess(sleeper, 0, rc), PROC_RUNNING);
    EXPECT_TRUE(EndProcess(sleeper));
    EXPECT_EQ(Finish(sleeper), -SIGKILL);
    // Already reaped: its status can no longer be known.
    EXPECT_EQ(GetProcessStatus(sleeper, rc), PROC_TERMINATED);
    EXPECT_EQ(rc, PROC_STATUS_UNKNOWN);

    EXPECT_EQ(NewProcess(""), 0u);
    EXPECT_EQ(NewProcess(nullptr), 0u);
    EXPECT_EQ(Shell(""), 0u);
    EXPECT_EQ(NewProcessTerminal(""), 0u);
    EXPECT_FALSE(EndProcess(0));
    EXPECT_FALSE(SendProcessBreak((uint32_t)-1, SIGTERM));
}

TEST(Process, StatusOfPidZeroReapsNoOtherChild) {
    uint32_t pid = Shell("exit 7");
    ASSERT_NE(pid, 0u);
    usleep(200000);
    int rc = -1;
    EXPECT_EQ(GetProcessStatus(0, rc), PROC_TERMINATED);
    EXPECT_EQ(rc, PROC_STATUS_UNKNOWN);
    EXPECT_EQ(Finish(pid), 7);
}

TEST(Process, OutputCaptureAndCommands) {
    std::map<std::string, std::string> env{{"ZULTA_PROC_VAR", "v1"}};
    uint32_t pid = Shell("echo out$ZULTA_PROC_VAR; echo err >&2; pwd", true, 0, &env, "/tmp");
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(Finish(pid), 0);
    std::string out, err;
    EXPECT_TRUE(ReadProcessOutput(pid, out, err));
    EXPECT_EQ(out, "outv1\n/tmp\n");
    EXPECT_EQ(err, "err\n");
    EXPECT_TRUE(ReleaseProcessCapture(pid));
    EXPECT_FALSE(ReadProcessOutput(pid, out, err));

    // Larger than one pipe buffer, read while the child runs.
    uint32_t big = NewProcessEx("seq 1 20000", nullptr, nullptr, nullptr, true, false, true);
    ASSERT_NE(big, 0u);
    std::string all;
    int rc = -1;
    for (int i = 0; i < 500; i++) {
        ReadProcessOutput(big, all, err);
        if (GetProcessStatus(big, rc) == PROC_TERMINATED) break;
        usleep(10000);
    }
    ReadProcessOutput(big, all, err);
    EXPECT_EQ(all.size(), 108894u);
    EndProcess(big);

    std::string s;
    EXPECT_EQ(RunOSCommand("exit 3", nullptr, 0, &s), 3);
    EXPECT_EQ(s, "");
    EXPECT_EQ(RunOSCommand("echo word", nullptr, 0, &s), 0);
    EXPECT_EQ(s, "word\n");
    EXPECT_EQ(RunOSCommand("", nullptr, 0, &s), -1);
    EXPECT_FALSE(WriteProcessInput(pid, "x", 1));
    // Through the shell, more than a pipe's buffer, and a signal's end.
    s.clear();
    EXPECT_EQ(RunOSCommand("seq 1 20000 | cat", nullptr, 0, &s), 0);
    EXPECT_EQ(s.size(), 108894u);
    EXPECT_EQ(RunOSCommand("kill -9 $$", nullptr, 0, nullptr), 128 + SIGKILL);
}

namespace {

// A shell fragment setting var to y when the shell holds handle fd, n otherwise.
std::string ShellHolds(int fd, const char* var) {
    return "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && " + var + "=y || " + var + "=n; ";
}

// Open handles of this process.
int OpenHandles() {
    int n = 0;
    for (int fd = 0; fd < 1024; fd++) n += fcntl(fd, F_GETFD) >= 0;
    return n;
}

}  // namespace

// RunOSCommand starts the shell as popen did: with the caller's environment,
// directory and handles, less those closed on exec (the pipe's read end
// among them: the shell holds the pipe once, as its output); its output is
// collected when the caller's own output or input is closed too; a command
// that cannot be started gives -1 and leaves no handle open.
TEST(Process, RunOSCommandGivesTheShellWhatPopenGave) {
    int closed = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int passed = open("/dev/null", O_RDONLY);
    ASSERT_GE(closed, 0);
    ASSERT_GE(passed, 0);
    ASSERT_EQ(setenv("ZULTA_RUN_VAR", "v2", 1), 0);
    const std::string line =
        "p=$(readlink /proc/$$/fd/1); n=0; for f in /proc/$$/fd/*; do "
        "[ \"$(readlink $f)\" = \"$p\" ] && n=$((n+1)); done; " +
        ShellHolds(closed, "c") + ShellHolds(passed, "q") + "echo \"$n $c $q $PWD $ZULTA_RUN_VAR\"";
    std::string out;
    EXPECT_EQ(RunOSCommand(line.c_str(), nullptr, 0, &out), 0);
    EXPECT_EQ(out, "1 n y " + GetCurrentDir() + " v2\n");
    unsetenv("ZULTA_RUN_VAR");
    close(closed);
    close(passed);

    struct Case {
        const char* name;
        std::function<int()> run;  // in a forked child: 0 when it holds
    } cases[] = {
        {"standard output closed",
         [] {
             close(STDOUT_FILENO);
             std::string o;
             return RunOSCommand("echo word", nullptr, 0, &o) == 0 && o == "word\n" ? 0 : 1;
         }},
        {"standard input and output closed",
         [] {
             close(STDIN_FILENO);
             close(STDOUT_FILENO);
             std::string o;
             return RunOSCommand("echo word", nullptr, 0, &o) == 0 && o == "word\n" ? 0 : 1;
         }},
        {"no process may be started",
         [] {
             if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
             struct rlimit none = {0, 0};
             if (setrlimit(RLIMIT_NPROC, &none) != 0) return 3;
             int before = OpenHandles();
             std::string o;
             int rc = RunOSCommand("echo word", nullptr, 0, &o);
             return rc == -1 && o.empty() && OpenHandles() == before ? 0 : 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(c.run());
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST(Process, ProbeStdinWaitAndBusyChild) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        dup2(p[0], 0);
        close(p[0]);
        close(p[1]);
        execl("/bin/sh", "sh", "-c", "read x", (char*)nullptr);
        _exit(127);
    }
    close(p[0]);
    ProcessWaitInfo info;
    bool seen = false;
    for (int i = 0; i < 40 && !seen; i++) {
        usleep(50000);
        ASSERT_TRUE(ProbeProcessWait((uint32_t)reader, info));
        seen = info.alive && info.waitingStdin;
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(info.waitExact);
    kill(reader, SIGKILL);
    close(p[1]);
    waitpid(reader, nullptr, 0);
    ASSERT_TRUE(ProbeProcessWait((uint32_t)reader, info));
    EXPECT_FALSE(info.alive);
    EXPECT_FALSE(ProbeProcessWait(0, info));

    uint32_t busy = NewProcessEx("i=0; while [ $i -lt 100000000 ]; do i=$((i+1)); done", nullptr,
                                 nullptr, nullptr, true, false, true, 9, true);
    ASSERT_NE(busy, 0u);
    usleep(200000);
    ProcessWaitInfo a, b;
    ASSERT_TRUE(ProbeProcessWait(busy, a));
    usleep(400000);
    ASSERT_TRUE(ProbeProcessWait(busy, b));
    EndProcess(busy);
    Finish(busy);
    EXPECT_TRUE(a.alive);
    EXPECT_FALSE(a.waitingStdin);
    EXPECT_FALSE(b.waitingStdin);
    EXPECT_GT(b.cpuTimeMs, a.cpuTimeMs);
}

TEST(Process, PseudoTerminalChild) {
    uint32_t pid = NewProcessTerminal("stty size; read x; echo got:$x:$ZULTA_TTY_VAR", nullptr,
                                      nullptr, 100, 30);
    ASSERT_NE(pid, 0u);
    std::string screen;
    bool eof = false;
    auto waitFor = [&](const char* what) {
        for (int i = 0; i < 500 && screen.find(what) == std::string::npos && !eof; i++) {
            EXPECT_TRUE(ReadProcessTerminal(pid, screen, eof));
            usleep(10000);
        }
        return screen.find(what) != std::string::npos;
    };
    EXPECT_TRUE(waitFor("30 100"));
    EXPECT_TRUE(ResizeProcessTerminal(pid, 0, 0));
    EXPECT_TRUE(WriteProcessTerminal(pid, "abc\n", 4));
    EXPECT_TRUE(waitFor("got:abc:"));
    EXPECT_EQ(Finish(pid), 0);
    for (int i = 0; i < 100 && !eof; i++) {
        ReadProcessTerminal(pid, screen, eof);
        usleep(10000);
    }
    EXPECT_TRUE(eof);
    EXPECT_TRUE(CloseProcessTerminal(pid));
    EXPECT_FALSE(ReadProcessTerminal(pid, screen, eof));
    EXPECT_FALSE(eof);
    EXPECT_FALSE(WriteProcessTerminal(pid, "x", 1));

    // The size set by a resize is what the child sees.
    std::map<std::string, std::string> env{{"ZULTA_TTY_VAR", "e"}};
    uint32_t p2 = NewProcessTerminal("read x; stty size; echo v=$ZULTA_TTY_VAR", "/", &env);
    ASSERT_NE(p2, 0u);
    pid = p2;
    screen.clear();
    eof = false;
    EXPECT_TRUE(ResizeProcessTerminal(p2, 0, 0));
    EXPECT_TRUE(WriteProcessTerminal(p2, "\n", 1));
    EXPECT_TRUE(waitFor("25 80"));
    EXPECT_TRUE(waitFor("v=e"));
    EXPECT_EQ(Finish(p2), 0);
    CloseProcessTerminal(p2);
}

// A process that started a child with a parent-death signal ends normally
// (the launcher does not hold up its exit), and the child is then signalled.
TEST(Process, ParentDeathSignal) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t mid = fork();
    ASSERT_GE(mid, 0);
    if (mid == 0) {
        close(p[0]);
        uint32_t g = NewProcessEx("sleep 60", nullptr, nullptr, nullptr, false, true, false,
                                  SIGKILL);
        if (write(p[1], &g, sizeof g) != (ssize_t)sizeof g) _exit(2);
        close(p[1]);
        exit(g ? 0 : 3);  // normal exit, running the process's exit handlers
    }
    close(p[1]);
    uint32_t grandchild = 0;
    ASSERT_EQ(read(p[0], &grandchild, sizeof grandchild), (ssize_t)sizeof grandchild);
    close(p[0]);
    ASSERT_NE(grandchild, 0u);
    EXPECT_EQ(Finish((uint32_t)mid, 10000), 0);

    ProcessWaitInfo info;
    bool gone = false;
    for (int i = 0; i < 200 && !gone; i++) {
        ASSERT_TRUE(ProbeProcessWait(grandchild, info));
        gone = !info.alive;
        if (!gone) usleep(20000);
    }
    EXPECT_TRUE(gone);
    if (!gone) kill((pid_t)grandchild, SIGKILL);
}

// Whether a recorded process still runs: by its pid and the start time
// recorded with it. A process that has ended runs no more even while its
// parent has not collected it; a pid taken by a process that started at
// another time is not the recorded process.
TEST(Process, RecordedProcessRunsByPidAndStartTime) {
    OwnerChildren owners;
    ASSERT_TRUE(owners.ok());
    const pid_t live = owners.live, zombie = owners.zombie, gone = owners.gone;
    // Its first thread ends, another one runs on: the system shows the
    // process as a zombie until its last thread ends. (The thread sanitizer
    // ends a child forked from a process with threads that starts a thread.)
#ifndef __SANITIZE_THREAD__
    const bool withLeaderEnded = true;
#else
    const bool withLeaderEnded = false;
#endif
    pid_t leaderEnded = withLeaderEnded ? fork() : getpid();
    if (leaderEnded == 0) {
        pthread_t t;
        if (pthread_create(&t, nullptr, [](void*) -> void* {
                for (;;)
                    pause();
            }, nullptr) != 0)
            _exit(1);
        syscall(SYS_exit, 0);  // ends this thread only
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reapLeaderEnded{withLeaderEnded ? leaderEnded : 0};
    ASSERT_GT(leaderEnded, 0);
    // The state of a process as /proc shows it (0: not readable).
    auto stateOf = [](pid_t pid) {
        char path[64], line[512] = {0};
        snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        FILE* f = fopen(path, "r");
        if (!f)
            return '\0';
        size_t n = fread(line, 1, sizeof line - 1, f);
        fclose(f);
        line[n] = 0;
        const char* close = strrchr(line, ')');
        return close && close[1] == ' ' ? close[2] : '\0';
    };
    for (int i = 0; withLeaderEnded && i < 500 && stateOf(leaderEnded) != 'Z'; i++)
        usleep(10000);
    if (withLeaderEnded) {
        ASSERT_EQ(stateOf(leaderEnded), 'Z') << "the first thread of the child did not end";
        ASSERT_EQ(waitpid(leaderEnded, nullptr, WNOHANG), 0) << "the child ended";
    }
    const uint32_t me = static_cast<uint32_t>(getpid());
    const uint64_t myStart = GetProcessStartTime(me);
    const uint64_t liveStart = GetProcessStartTime(static_cast<uint32_t>(live));
    ASSERT_NE(myStart, 0u);
    ASSERT_NE(liveStart, 0u);
    EXPECT_EQ(GetProcessStartTime(static_cast<uint32_t>(gone)), 0u);
    EXPECT_EQ(GetProcessStartTime(0), 0u);

    struct Case {
        const char* what;
        uint32_t pid;
        uint64_t start;
        bool runs;
    };
    const Case cases[] = {
        {"this process", me, myStart, true},
        {"this process, start not known", me, 0, true},
        {"live child", static_cast<uint32_t>(live), liveStart, true},
        {"pid taken by a process started later", static_cast<uint32_t>(live), liveStart - 1, false},
        {"pid taken by a process started earlier", static_cast<uint32_t>(live), liveStart + 1, false},
        {"ended, not collected", static_cast<uint32_t>(zombie), 0, false},
        {"first thread ended, another runs", static_cast<uint32_t>(leaderEnded),
         GetProcessStartTime(static_cast<uint32_t>(leaderEnded)), true},
        {"ended and collected", static_cast<uint32_t>(gone), 0, false},
        {"pid 0", 0, 0, false},
        {"negative as a signed pid", 0x80000001u, 0, false},
        {"all ones", 0xFFFFFFFFu, 0, false},
        // pid 1 belongs to another user where the tests do not run as root.
        {"first process", 1, GetProcessStartTime(1), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RecordedProcessRuns(c.pid, c.start), c.runs) << c.what;
}

// ---- children started from the kit's threads ----

namespace {

// A launcher run on a kit thread (a space's pool thread, say), which stays
// until the test lets it go: a parent-death signal is tied to the thread
// that started the child.
struct KitLaunch {
    std::function<uint32_t()> start;
    uint32_t pid = 0;
    sigset_t kitMask;
    std::atomic<bool> started{false};
    std::atomic<bool> letGo{false};
};

void* LaunchOnKitThread(void* arg) {
    auto* k = static_cast<KitLaunch*>(arg);
    pthread_sigmask(SIG_SETMASK, nullptr, &k->kitMask);
    k->pid = k->start();
    k->started = true;
    while (!k->letGo) usleep(1000);
    return nullptr;
}

}  // namespace

// Every launcher, called on a kit thread, starts its child with the mask of
// the program's thread behind that thread (it takes SIGINT, SIGTERM and the
// like, and blocks SIGPWR as the program does), never with the kit
// thread's: SIGTERM ends it.
TEST(Process, ChildrenOfKitThreadsTakeTheProgramsSignals) {
    sigset_t before = TakeAsyncSignalsBlockSigpwr();
    const std::string expected = SigBlk("/proc/thread-self/status");
    ASSERT_FALSE(expected.empty());

    struct Case {
        const char* name;
        std::function<uint32_t()> start;
        bool ownChild;  // false: the shell's background child, not ours to reap
    } cases[] = {
        {"RunOSCommand",
         [] {
             std::string out;
             RunOSCommand("sleep 60 >/dev/null 2>&1 & echo $!", nullptr, 0, &out);
             return (uint32_t)strtoul(out.c_str(), nullptr, 10);
         },
         false},
        {"NewProcess", [] { return NewProcess("sleep 60"); }, true},
        {"NewProcessEx", [] { return Shell("exec sleep 60"); }, true},
        {"NewProcessEx through the launcher", [] { return Shell("exec sleep 60", false, SIGKILL); }, true},
        {"NewProcessTerminal", [] { return NewProcessTerminal("exec sleep 60"); }, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        KitLaunch k;
        k.start = c.start;
        uint32_t id = 0;
        ASSERT_TRUE(tevaku::ThreadManager::CreateKitThread(LaunchOnKitThread, &k, id));
        ASSERT_TRUE(WaitUntil([&] { return k.started.load(); }, 30000));
        EXPECT_TRUE(sigismember(&k.kitMask, SIGTERM));  // the kit thread blocks it
        ASSERT_NE(k.pid, 0u);
        ASSERT_LE(k.pid, (uint32_t)INT32_MAX);
        const std::string proc = "/proc/" + std::to_string(k.pid);
        // The child has become the program it runs.
        EXPECT_TRUE(WaitUntil([&] { return ReadProc(proc + "/comm") == "sleep\n"; }, 30000));
        EXPECT_EQ(SigBlk(proc + "/status"), expected);
        EXPECT_EQ(kill((pid_t)k.pid, SIGTERM), 0);
        if (c.ownChild) {
            int rc = 0;
            EXPECT_EQ(WaitForProcess(k.pid, 30000, rc), PROC_TERMINATED);
            EXPECT_EQ(rc, -SIGTERM);
            if (rc != -SIGTERM) EndProcess(k.pid);
            WaitForProcess(k.pid, 5000, rc);
        } else {
            ProcessWaitInfo info;
            bool gone = WaitUntil([&] { return ProbeProcessWait(k.pid, info) && !info.alive; }, 30000);
            EXPECT_TRUE(gone) << "SIGTERM did not end the command's child";
            if (!gone) kill((pid_t)k.pid, SIGKILL);
        }
        CloseProcessTerminal(k.pid);
        k.letGo = true;
        tevaku::ThreadManager::JoinThread(id);
    }

    // A command reads its own mask: the program's.
    KitLaunch k;
    std::string out;
    k.start = [&out] { return (uint32_t)RunOSCommand("exec grep SigBlk /proc/self/status", nullptr, 0, &out) + 1; };
    k.letGo = true;
    uint32_t id = 0;
    ASSERT_TRUE(tevaku::ThreadManager::CreateKitThread(LaunchOnKitThread, &k, id));
    tevaku::ThreadManager::JoinThread(id);
    EXPECT_EQ(k.pid, 1u);  // status 0
    EXPECT_EQ(out, expected + "\n");
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// ---- a program with a signal thread ----

namespace {

// Lines "name pid SigBlk" written by a forked copy of this process that
// blocked the shutdown signals for its signal thread and started children.
struct Report {
    std::map<std::string, std::pair<uint32_t, std::string>> children;
    std::string programMask, mainMask, terminalEnd;
};

std::string ReadLink(const char* path) {
    char buf[4096];
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

void* StartOnKitThread(void* arg) {
    *static_cast<uint32_t*>(arg) = NewProcess("sleep 60");
    return nullptr;
}

void WriteLine(int fd, const std::string& line) {
    std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) != (ssize_t)l.size()) _exit(9);
}

// The program of ChildrenOfAProgramWithASignalThreadTakeTheShutdownSignals:
// this test program run anew for that test alone (a forked copy of a
// process with threads may not start threads of its own under every
// runtime), which reports on the handle it is given.
void RunSignalThreadProgram(int fd) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);  // for this program alone
    TakeAsyncSignalsBlockSigpwr();
    WriteLine(fd, "program " + SigBlk("/proc/thread-self/status"));
    if (!StartSignalThread(nullptr)) _exit(3);
    WriteLine(fd, "main " + SigBlk("/proc/thread-self/status"));
    std::string out;
    RunOSCommand("sleep 60 >/dev/null 2>&1 & echo $!", nullptr, 0, &out);
    uint32_t kit = 0;
    uint32_t id = 0;
    if (!tevaku::ThreadManager::CreateKitThread(StartOnKitThread, &kit, id)) _exit(4);
    tevaku::ThreadManager::JoinThread(id);
    std::pair<const char*, uint32_t> kids[] = {
        {"NewProcess", NewProcess("sleep 60")},
        {"NewProcessEx", Shell("exec sleep 60")},
        {"NewProcessEx-death", Shell("exec sleep 60", false, SIGTERM)},
        {"RunOSCommand", (uint32_t)strtoul(out.c_str(), nullptr, 10)},
        {"NewProcess-kit", kit},
        {"NewProcessTerminal", NewProcessTerminal("exec sleep 60")},
    };
    for (auto& k : kids) {
        const std::string proc = "/proc/" + std::to_string(k.second);
        if (k.second == 0 || k.second > (uint32_t)INT32_MAX ||
            !WaitUntil([&] { return ReadProc(proc + "/comm") == "sleep\n"; }, 30000))
            _exit(5);
        WriteLine(fd, std::string(k.first) + " " + std::to_string(k.second) + " " +
                             SigBlk(proc + "/status"));
    }
    // The terminal child's hang-up ends it.
    const uint32_t term = kids[5].second;
    CloseProcessTerminal(term);
    int rc = 0;
    WriteLine(fd, std::string("terminal ") +
                         (WaitForProcess(term, 30000, rc) == PROC_TERMINATED ? std::to_string(rc)
                                                                              : "running"));
    if (rc == 0) kill((pid_t)term, SIGKILL);
    close(fd);
    _exit(0);  // the children with a parent-death signal end with it
}


}  // namespace

// A program that starts the kit's signal thread (which blocks the shutdown
// signals in the program's thread) still gives every child the mask it
// had of its own: the children take SIGTERM, SIGINT and SIGHUP, a terminal
// child ends when its terminal is closed, and the parent-death signal ends
// the children when the program ends.
TEST(Process, ChildrenOfAProgramWithASignalThreadTakeTheShutdownSignals) {
    if (const char* fd = getenv("ZULTA_SIGNAL_THREAD_PROGRAM_FD")) RunSignalThreadProgram(atoi(fd));
    // Everything the child needs is made before the fork.
    const int kProgramFd = 100;
    const std::string self = ReadLink("/proc/self/exe");
    ASSERT_FALSE(self.empty());
    std::vector<std::string> env{"ZULTA_SIGNAL_THREAD_PROGRAM_FD=" + std::to_string(kProgramFd)};
    for (char** e = environ; *e; e++) env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    char arg1[] = "--gtest_filter=Process.ChildrenOfAProgramWithASignalThreadTakeTheShutdownSignals";
    char arg0[] = "signal-thread-program";
    char* argv[] = {arg0, arg1, nullptr};
    int up[2];
    ASSERT_EQ(pipe2(up, O_CLOEXEC), 0);
    pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        if (dup2(up[1], kProgramFd) != kProgramFd) _exit(2);
        execve(self.c_str(), argv, envp.data());
        _exit(127);
    }
    close(up[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(up[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    close(up[0]);
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;

    Report r;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string name, rest;
        f >> name;
        if (name == "program" || name == "main" || name == "terminal") {
            std::getline(f >> std::ws, rest);
            (name == "program" ? r.programMask : name == "main" ? r.mainMask : r.terminalEnd) = rest;
            continue;
        }
        uint32_t pid = 0;
        f >> pid;
        std::getline(f >> std::ws, rest);
        r.children[name] = {pid, rest};
    }
    ASSERT_FALSE(r.programMask.empty());
    EXPECT_NE(r.mainMask, r.programMask);  // the signal thread's signals are blocked there
    EXPECT_EQ(r.children.size(), 6u) << text;
    for (auto& kv : r.children) EXPECT_EQ(kv.second.second, r.programMask) << kv.first;
    EXPECT_EQ(r.terminalEnd, std::to_string(-SIGHUP));

    // Every child ends: those with a parent-death signal with the program,
    // the others at Ctrl-C's SIGINT or at SIGTERM (a shell's background
    // command ignores SIGINT of its own accord).
    const std::map<std::string, int> sigs = {{"NewProcessEx", SIGINT}, {"RunOSCommand", SIGTERM}};
    for (auto& kv : r.children) {
        const uint32_t pid = kv.second.first;
        if (pid == 0 || pid > (uint32_t)INT32_MAX || kv.first == "NewProcessTerminal") continue;
        const bool deathSignal = kv.first == "NewProcess" || kv.first == "NewProcess-kit" ||
                                 kv.first == "NewProcessEx-death";
        if (!deathSignal) kill((pid_t)pid, sigs.at(kv.first));
        ProcessWaitInfo info;
        bool gone = WaitUntil([&] { return ProbeProcessWait(pid, info) && !info.alive; }, 30000);
        EXPECT_TRUE(gone) << kv.first;
        if (!gone) kill((pid_t)pid, SIGKILL);
    }
}

// A child started by a thread that then ends (a pool thread retired or
// ended at a reset) lives on: its parent-death signal follows the process.
TEST(Process, ChildOfAThreadThatEndsLivesOn) {
    struct Start {
        uint32_t pid = 0;
        pid_t tid = 0;
    };
    for (bool kit : {true, false}) {
        SCOPED_TRACE(kit ? "kit thread" : "program's thread");
        Start st;
        auto run = [](void* arg) -> void* {
            auto* s = static_cast<Start*>(arg);
            s->tid = (pid_t)syscall(SYS_gettid);
            s->pid = NewProcess("sleep 60");
            // Ends only once the child runs its program.
            const std::string comm = "/proc/" + std::to_string(s->pid) + "/comm";
            if (s->pid) WaitUntil([&] { return ReadProc(comm) == "sleep\n"; }, 30000);
            return nullptr;
        };
        uint32_t id = 0;
        pthread_t h;
        if (kit)
            ASSERT_TRUE(tevaku::ThreadManager::CreateKitThread(run, &st, id));
        else
            ASSERT_TRUE(CreateThread(run, &st, h, id));
        if (kit)
            tevaku::ThreadManager::JoinThread(id);
        else
            pthread_join(h, nullptr);
        ASSERT_NE(st.pid, 0u);
        // The thread is gone from the process once its task is.
        const std::string task = "/proc/self/task/" + std::to_string(st.tid);
        EXPECT_TRUE(WaitUntil([&] { return access(task.c_str(), F_OK) != 0; }, 30000));
        int rc = 0;
        EXPECT_EQ(WaitForProcess(st.pid, 300, rc), PROC_RUNNING) << "ended with " << rc;
        EndProcess(st.pid);
        Finish(st.pid);
    }
}

// A terminal opened while another thread starts children reaches none of
// them: its handle is closed on exec from the moment it is opened.
TEST(Process, TerminalHandlesReachNoOtherChild) {
    std::atomic<bool> stop{false};
    std::vector<uint32_t> started;
    std::thread terminals([&] {
        while (!stop) {
            uint32_t pid = NewProcessTerminal("exit 0");
            if (!pid) continue;
            CloseProcessTerminal(pid);
            started.push_back(pid);
            int rc = 0;
            started.erase(std::remove_if(started.begin(), started.end(),
                                         [&](uint32_t p) { return GetProcessStatus(p, rc) == PROC_TERMINATED; }),
                          started.end());
        }
    });
    int holding = 0, runs = 0;
    for (; runs < 100; runs++) {
        std::string out;
        RunOSCommand("for f in /proc/$$/fd/*; do readlink $f; done | grep -c ptmx", nullptr, 0, &out);
        holding += atoi(out.c_str()) > 0;
    }
    stop = true;
    terminals.join();
    for (uint32_t pid : started) Finish(pid);
    EXPECT_EQ(holding, 0) << "of " << runs;
}

// Files the kit writes (its log file, an XML document) while another thread
// starts children reach none of them: each is closed on exec from the
// moment it is opened.
TEST(Process, FilesTheKitWritesReachNoChild) {
    char dir[] = "/tmp/zulta_handles_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string logPath = std::string(dir) + "/kit.log";
    const std::string xmlPath = std::string(dir) + "/kit.xml";
    // Long writes: each file is open a good part of the time.
    const std::string line(1 << 20, 'x');
    tevaku::XMLNode doc = tevaku::XMLNode::createXMLTopNode("kit");
    for (int i = 0; i < 20000; i++) doc.addChild("part");
    struct Case {
        const char* what;
        std::string path;
        std::function<void()> write;
    } cases[] = {
        {"log file", logPath,
         [&, n = 0u]() mutable {
             n++;  // lines of sources of their own: none is held back as a repeat
             LogSystem::LogSystemPrint(n, LOG_SYSTEM, 0, "%u %s", n, line.c_str());
             if (n % 16 == 0 && truncate(logPath.c_str(), 0) != 0) ADD_FAILURE() << "cannot empty the log";
         }},
        {"XML document", xmlPath, [&] { doc.writeToFile(xmlPath.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c == &cases[0]) {
            ASSERT_TRUE(LogSystem::SetLogFileOutput(logPath.c_str(), false));
        }
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            while (!stop) c.write();
        });
        const std::string count = "for f in /proc/$$/fd/*; do readlink $f; done | grep -c '^" + c.path + "$'";
        int holding = 0, runs = 0;
        for (; runs < 200; runs++) {
            std::string out;
            RunOSCommand(count.c_str(), nullptr, 0, &out);
            holding += atoi(out.c_str()) > 0;
        }
        stop = true;
        writer.join();
        if (&c == &cases[0]) LogSystem::SetLogFileOutput("", true);
        EXPECT_EQ(holding, 0) << "of " << runs;
    }
    unlink(logPath.c_str());
    unlink(xmlPath.c_str());
    rmdir(dir);
}
