// Child processes and pseudo-terminals.
//
// Everything a child needs (argument array, environment, pipe ends, signal
// mask) is prepared before fork: between fork and exec a child only makes
// system calls, so a multi-threaded parent cannot leave it stuck on a lock
// held by a thread that does not exist in the child.
//
// Every child starts with the program's signal mask (ProgramSignalMask),
// set explicitly before its exec: a child started from a kit thread would
// otherwise keep the asynchronous signals that thread blocks, across the
// exec, and neither Ctrl-C, SIGTERM nor a parent-death signal would end it.
// The shutdown signals the kit blocked for its signal thread are not part
// of that mask either.
//
// A child with a parent-death signal is forked by the launcher thread,
// which lives as long as the process: the signal follows the death of the
// thread that forked, and a pool thread may end long before the process.
// Such a child takes its caller's scheduling policy and priority, CPU
// affinity and nice value, set before its exec, as a fork from the caller
// would give it: never the launcher's, which runs with the defaults.
// A caller waiting for the launcher cannot be cancelled meanwhile; a
// cancellation asked for then takes effect at its next cancellation point.
#include <zulta/Utils.h>

#include "KitThreads.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace tevaku {
namespace utils {

std::map<uint32_t, ProcessData*>* ProcessInformationMap = nullptr;
std::map<uint32_t, int32_t>* TerminalMasterMap = nullptr;

namespace {

// Launcher hand-over.  The condition variable is deliberately never
// destroyed: the launcher thread waits on it until the process ends, and
// destroying a condition variable that has a waiter blocks the exit.
pthread_mutex_t gLaunchSerialMx = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gLaunchMx = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gLaunchCv = PTHREAD_COND_INITIALIZER;
PosixLaunchRequest* gLaunchReq = nullptr;
bool gLauncherStarted = false;

// A forked copy of this process has no launcher thread: it starts its own
// when it needs one.
void LauncherAfterForkChild() {
    static const pthread_mutex_t mxInit = PTHREAD_MUTEX_INITIALIZER;
    static const pthread_cond_t cvInit = PTHREAD_COND_INITIALIZER;
    gLaunchSerialMx = mxInit;
    gLaunchMx = mxInit;
    gLaunchCv = cvInit;
    gLaunchReq = nullptr;
    gLauncherStarted = false;
}

struct LauncherForkHook {
    LauncherForkHook() { pthread_atfork(nullptr, nullptr, LauncherAfterForkChild); }
} gLauncherForkHook;

bool IsValidPid(uint32_t pid) { return pid != 0 && (int32_t)pid > 0; }

// The complete environment of a child: the current one with `env` laid over it.
struct EnvBlock {
    std::vector<std::string> items;
    std::vector<char*> ptrs;
    char** build(std::map<std::string, std::string>* env) {
        if (!env || env->empty()) return nullptr;
        for (char** e = environ; e && *e; e++) {
            const char* eq = strchr(*e, '=');
            std::string key = eq ? std::string(*e, (size_t)(eq - *e)) : std::string(*e);
            if (env->find(key) == env->end()) items.push_back(*e);
        }
        for (auto& kv : *env) items.push_back(kv.first + "=" + kv.second);
        for (auto& s : items) ptrs.push_back(&s[0]);
        ptrs.push_back(nullptr);
        return ptrs.data();
    }
};

void CloseFd(int32_t& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The signals a child may have inherited ignored (a Python host ignores
// both) are reset to their defaults, as a program expects to start with.
const int RESET_TO_DEFAULT[] = {SIGPIPE, SIGXFSZ};

// Signal state of a freshly forked child before its exec: the program's
// mask and the defaults above. System calls only.
void EnterChildSignals(const sigset_t& mask) {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig : RESET_TO_DEFAULT) sigaction(sig, &dfl, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

// The calling thread's scheduling, affinity and nice, as a child forked
// from it would start with them (a policy that resets on fork gives the
// default policy and no raised nice).
void NoteCallerScheduling(PosixLaunchRequest& r) {
    r.carryScheduling = false;
    GetCurrentThreadOSID(r.callerOSID);
    int policy = sched_getscheduler(0);
    if (policy < 0 || sched_getparam(0, &r.schedParam) != 0) return;
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    if (nice == -1 && errno != 0) return;
    CPU_ZERO(&r.affinity);
    r.carryAffinity = sched_getaffinity(0, sizeof r.affinity, &r.affinity) == 0;
    if (policy & SCHED_RESET_ON_FORK) {
        policy = SCHED_OTHER;
        r.schedParam.sched_priority = 0;
        if (nice < 0) nice = 0;
    }
    r.schedPolicy = policy & ~SCHED_RESET_ON_FORK;
    r.niceValue = nice;
    r.carryScheduling = true;
}

// Child side: takes the scheduling noted for its caller. Lowering the nice
// value below the launcher's needs the privilege to do so; without it the
// child keeps the launcher's. System calls only.
void TakeCallerScheduling(const PosixLaunchRequest* r) {
    if (!r->carryScheduling) return;
    if (r->carryAffinity) sched_setaffinity(0, sizeof r->affinity, &r->affinity);
    sched_setscheduler(0, r->schedPolicy, &r->schedParam);
    setpriority(PRIO_PROCESS, 0, r->niceValue);
}

// Child side of NewProcessEx: system calls only, then exec.
[[noreturn]] void RunLaunchChild(const PosixLaunchRequest* r, pid_t parentPid) {
    EnterChildSignals(r->signalMask);
    TakeCallerScheduling(r);
    if (r->captureOutput) {
        dup2(r->outPipe1, STDOUT_FILENO);
        dup2(r->errPipe1, STDERR_FILENO);
        close(r->outPipe0);
        close(r->outPipe1);
        close(r->errPipe0);
        close(r->errPipe1);
    } else if (r->ignoreOutput) {
        int fd = open("/dev/null", O_WRONLY);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            if (fd > 2) close(fd);
        }
    }
    if (r->newProcessGroup) setpgid(0, 0);
    if (r->initdir && r->initdir[0] && chdir(r->initdir) != 0) _exit(127);
    if (r->posixParentDeathSig) {
        if (prctl(PR_SET_PDEATHSIG, (unsigned long)r->posixParentDeathSig) != 0) _exit(1);
        if (getppid() != parentPid) _exit(1);
    }
    if (r->posixUseShell) {
        const char* args[] = {"sh", "-c", r->cmdline, nullptr};
        if (r->envp) execve("/bin/sh", (char* const*)args, r->envp);
        else execv("/bin/sh", (char* const*)args);
    } else if (r->envp) {
        execvpe(r->argv[0], r->argv, r->envp);
    } else {
        execvp(r->argv[0], r->argv);
    }
    _exit(127);
}

// On the launcher thread: the thread its fork under way is made for (its OS
// id); 0 when none, and on every other thread.
thread_local uint32_t tForkingFor = 0;

void ForkRequest(PosixLaunchRequest* r) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) RunLaunchChild(r, parent);
    // The group is made on both sides, so that it exists when the caller
    // gets the pid (a child that already ran its exec made it itself).
    if (pid > 0 && r->newProcessGroup) setpgid(pid, pid);
    r->pid = pid < 0 ? -1 : (int32_t)pid;
}

// The launcher runs with the default scheduling whoever started it: its
// children take their callers' (TakeCallerScheduling), and one whose
// caller's cannot be carried gets these.
void TakeDefaultScheduling() {
    sched_param none;
    memset(&none, 0, sizeof none);
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &none);
    // The CPUs and nice value of the process's first thread (a program
    // started pinned keeps its pinning), every CPU where that cannot be read;
    // the nice value where this thread may take it.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity((pid_t)getpid(), sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) CPU_SET(cpu, &cpus);
    sched_setaffinity(0, sizeof cpus, &cpus);
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, (id_t)getpid());
    if (!(nice == -1 && errno != 0)) setpriority(PRIO_PROCESS, 0, nice);
}

void* LauncherThread(void*) {
    TakeDefaultScheduling();
    pthread_mutex_lock(&gLaunchMx);
    for (;;) {
        while (!gLaunchReq) pthread_cond_wait(&gLaunchCv, &gLaunchMx);
        tForkingFor = gLaunchReq->callerOSID;
        ForkRequest(gLaunchReq);
        tForkingFor = 0;
        gLaunchReq->done = true;
        gLaunchReq = nullptr;
        pthread_cond_broadcast(&gLaunchCv);
    }
    return nullptr;
}

// The calling thread is not cancelled while one lives; a cancellation asked
// for meanwhile takes effect at its next cancellation point after it.
struct NoCancellation {
    int old = 0;
    NoCancellation() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old); }
    ~NoCancellation() { pthread_setcancelstate(old, nullptr); }
    NoCancellation(const NoCancellation&) = delete;
    NoCancellation& operator=(const NoCancellation&) = delete;
};

// Forks the request on the launcher thread, so that a parent-death signal is
// tied to the life of the process rather than of the calling thread. The
// caller cannot be cancelled meanwhile: it holds the launcher's locks, and
// the launcher writes its answer into the caller's request.
void SubmitToLauncher(PosixLaunchRequest* r) {
    NoCancellation noCancel;
    NoteCallerScheduling(*r);
    pthread_mutex_lock(&gLaunchSerialMx);
    pthread_mutex_lock(&gLaunchMx);
    if (!gLauncherStarted) {
        pthread_t th;
        uint32_t osID = 0;
        if (!CreateKitThread(LauncherThread, nullptr, th, osID)) {
            pthread_mutex_unlock(&gLaunchMx);
            r->carryScheduling = false;  // forked here: it inherits them
            ForkRequest(r);
            pthread_mutex_unlock(&gLaunchSerialMx);
            return;
        }
        gLauncherStarted = true;
    }
    r->done = false;
    gLaunchReq = r;
    pthread_cond_broadcast(&gLaunchCv);
    while (!r->done) pthread_cond_wait(&gLaunchCv, &gLaunchMx);
    pthread_mutex_unlock(&gLaunchMx);
    pthread_mutex_unlock(&gLaunchSerialMx);
}

bool ReadSmallFile(const char* path, char* buf, size_t size, size_t& len) {
    len = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    while (len + 1 < size && (n = read(fd, buf + len, size - 1 - len)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        len += (size_t)n;
    }
    close(fd);
    buf[len] = 0;
    return true;
}

struct StatFields {
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    unsigned long utime = 0;
    unsigned long stime = 0;
};

bool ReadStat(const char* path, StatFields& f) {
    char buf[1024];
    size_t len;
    if (!ReadSmallFile(path, buf, sizeof buf, len) || len == 0) return false;
    const char* p = strrchr(buf, ')');
    if (!p) return false;
    int n = sscanf(p + 1, " %c %ld %ld %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &f.state,
                   &f.ppid, &f.pgrp, &f.utime, &f.stime);
    return n == 5;
}

bool IsNumeric(const char* s) { return s[0] >= '0' && s[0] <= '9'; }

const long PPW_SYS_read = 0;

}  // namespace

uint32_t ForkRequesterOSID() { return tForkingFor; }

int RunOSCommand(const char* cmdline, const char* initdir, uint32_t timeout,
                 std::string* stdoutString, std::string* stderrString) {
    (void)initdir;
    (void)timeout;
    (void)stderrString;
    if (!cmdline || !cmdline[0]) return -1;
    fflush(nullptr);
    // "/bin/sh -c cmdline" with its standard output on a pipe, as popen
    // would start it, but with the program's signal mask.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    sigset_t mask;
    ProgramSignalMask(mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    sigset_t dfl;
    sigemptyset(&dfl);
    for (int sig : RESET_TO_DEFAULT) sigaddset(&dfl, sig);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const char* args[] = {"sh", "-c", cmdline, nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, (char* const*)args, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    char buf[PROCBUFSIZE];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (stdoutString) stdoutString->append(buf, (size_t)n);
    }
    close(out[0]);
    int st = 0;
    pid_t w;
    do {
        w = waitpid(pid, &st, 0);
    } while (w < 0 && errno == EINTR);
    // Collected by someone else (the program's own handler, or SIGCHLD
    // ignored): the command ran, its status is not known.
    if (w != pid) return PROC_STATUS_UNKNOWN;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return PROC_STATUS_UNKNOWN;
}

uint32_t NewProcess(const char* cmdline, const char* initdir, const char* title, int16_t x,
                    int16_t y, int16_t w, int16_t h) {
    (void)title;
    (void)x;
    (void)y;
    (void)w;
    (void)h;
    if (!cmdline || !cmdline[0]) return 0;
    int argc = 0;
    char** argv = SplitCommandline(cmdline, argc);
    if (!argv || argc == 0) {
        DeleteCommandline(argv, argc);
        return 0;
    }
    // The child ends with the process (SIGTERM), whichever thread asked for
    // it: the launcher thread forks it, and lives as long as the process.
    PosixLaunchRequest req;
    req.cmdline = cmdline;
    req.initdir = initdir;
    req.argv = argv;
    req.posixParentDeathSig = SIGTERM;
    ProgramSignalMask(req.signalMask);
    SubmitToLauncher(&req);
    DeleteCommandline(argv, argc);
    return req.pid < 0 ? 0 : (uint32_t)req.pid;
}

uint32_t NewProcessEx(const char* cmdline, const char* initdir, const char* title,
                      std::map<std::string, std::string>* env, bool captureOutput,
                      bool ignoreOutput, bool newProcessGroup, int32_t posixParentDeathSig,
                      bool posixUseShell) {
    (void)title;
    if (!cmdline || !cmdline[0]) return 0;
    if (!ProcessInformationMap) ProcessInformationMap = new std::map<uint32_t, ProcessData*>();

    PosixLaunchRequest req;
    req.cmdline = cmdline;
    req.initdir = initdir;
    req.env = env;
    req.captureOutput = captureOutput;
    req.ignoreOutput = ignoreOutput;
    req.newProcessGroup = newProcessGroup;
    req.posixUseShell = posixUseShell;
    req.posixParentDeathSig = posixParentDeathSig;
    ProgramSignalMask(req.signalMask);

    if (captureOutput) {
        int outp[2], errp[2];
        if (pipe2(outp, O_CLOEXEC) != 0) {
            LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0,
                                      "NewProcessEx: could not create output pipes for '%s'",
                                      cmdline);
            return 0;
        }
        if (pipe2(errp, O_CLOEXEC) != 0) {
            close(outp[0]);
            close(outp[1]);
            LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0,
                                      "NewProcessEx: could not create output pipes for '%s'",
                                      cmdline);
            return 0;
        }
        req.outPipe0 = outp[0];
        req.outPipe1 = outp[1];
        req.errPipe0 = errp[0];
        req.errPipe1 = errp[1];
    }
    auto closePipes = [&req]() {
        CloseFd(req.outPipe0);
        CloseFd(req.outPipe1);
        CloseFd(req.errPipe0);
        CloseFd(req.errPipe1);
    };

    int argc = 0;
    if (!posixUseShell) {
        req.argv = SplitCommandline(cmdline, argc);
        if (!req.argv || argc == 0) {
            DeleteCommandline(req.argv, argc);
            closePipes();
            return 0;
        }
    }
    EnvBlock envBlock;
    req.envp = envBlock.build(env);

    // From the fork on, until the child's pipes are handed over or closed,
    // a cancelled caller leaves nothing half done.
    NoCancellation noCancel;
    if (posixParentDeathSig) SubmitToLauncher(&req);
    else ForkRequest(&req);

    DeleteCommandline(req.argv, argc);
    req.argv = nullptr;
    if (req.pid < 0) {
        closePipes();
        return 0;
    }
    uint32_t pid = (uint32_t)req.pid;
    if (captureOutput) {
        CloseFd(req.outPipe1);
        CloseFd(req.errPipe1);
        fcntl(req.outPipe0, F_SETFL, fcntl(req.outPipe0, F_GETFL) | O_NONBLOCK);
        fcntl(req.errPipe0, F_SETFL, fcntl(req.errPipe0, F_GETFL) | O_NONBLOCK);
        if (ProcessInformationMap->find(pid) == ProcessInformationMap->end()) {
            ProcessData* pd = new ProcessData();
            pd->outFD = req.outPipe0;
            pd->errFD = req.errPipe0;
            (*ProcessInformationMap)[pid] = pd;
        } else {
            closePipes();
        }
    }
    return pid;
}

uint8_t GetProcessStatus(uint32_t pid, int& returncode) {
    returncode = PROC_STATUS_UNKNOWN;
    // pid 0 or a negative value would wait for other children.
    if (!IsValidPid(pid)) return PROC_TERMINATED;
    int st = 0;
    pid_t r;
    do {
        r = waitpid((pid_t)pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        returncode = 0;
        return PROC_RUNNING;
    }
    if (r == (pid_t)pid) {
        if (WIFEXITED(st)) returncode = WEXITSTATUS(st);
        else if (WIFSIGNALED(st)) returncode = -WTERMSIG(st);
    }
    return PROC_TERMINATED;
}

uint8_t WaitForProcess(uint32_t pid, uint32_t timeout, int& returncode) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (GetProcessStatus(pid, returncode) == PROC_TERMINATED) return PROC_TERMINATED;
        usleep(10000);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t ms = (uint64_t)(now.tv_sec - start.tv_sec) * 1000 +
                      (uint64_t)((now.tv_nsec - start.tv_nsec) / 1000000);
        if (ms >= timeout) {
            returncode = 0;
            return PROC_RUNNING;
        }
    }
}

bool EndProcess(uint32_t pid) {
    if (!IsValidPid(pid)) return false;
    bool sent = kill((pid_t)pid, SIGKILL) == 0;
    ReleaseProcessCapture(pid);
    return sent;
}

bool SendProcessBreak(uint32_t pid, int signal) {
    if (!IsValidPid(pid)) return false;
    return kill((pid_t)pid, signal) == 0;
}

bool ReleaseProcessCapture(uint32_t pid) {
    if (!ProcessInformationMap) return false;
    auto it = ProcessInformationMap->find(pid);
    if (it == ProcessInformationMap->end()) return false;
    ProcessData* pd = it->second;
    if (pd) {
        if (pd->outFD >= 0) close(pd->outFD);
        if (pd->errFD >= 0) close(pd->errFD);
        delete pd;
    }
    ProcessInformationMap->erase(it);
    return true;
}

bool ReadProcessOutput(uint32_t pid, std::string& out, std::string& err) {
    if (!ProcessInformationMap) return false;
    auto it = ProcessInformationMap->find(pid);
    if (it == ProcessInformationMap->end() || !it->second) return false;
    char buf[PROCBUFSIZE];
    int32_t fds[2] = {it->second->outFD, it->second->errFD};
    std::string* dst[2] = {&out, &err};
    for (int i = 0; i < 2; i++) {
        if (fds[i] < 0) continue;
        for (;;) {
            ssize_t n = read(fds[i], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            dst[i]->append(buf, (size_t)n);
        }
    }
    return true;
}

bool WriteProcessInput(uint32_t pid, const char* data, uint32_t len) {
    (void)pid;
    (void)data;
    (void)len;
    return false;
}

bool CloseProcessInput(uint32_t pid) {
    (void)pid;
    return false;
}

bool ProbeProcessWait(uint32_t pid, ProcessWaitInfo& info) {
    info = ProcessWaitInfo();
    if (pid == 0) return false;
    char path[512];
    StatFields target;
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    if (!ReadStat(path, target) || target.state == 'Z' || target.state == 'X') return true;
    info.alive = true;
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) ticks = 100;

    bool unreadable = false;
    bool stdinRead = false;
    uint64_t total = 0;
    DIR* proc = opendir("/proc");
    if (!proc) {
        unreadable = true;
    } else {
        struct dirent* e;
        while ((e = readdir(proc)) != nullptr) {
            if (!IsNumeric(e->d_name)) continue;
            unsigned long id = strtoul(e->d_name, nullptr, 10);
            StatFields f;
            snprintf(path, sizeof path, "/proc/%lu/stat", id);
            if (!ReadStat(path, f)) continue;
            if (f.pgrp != target.pgrp && id != pid) continue;
            total += (uint64_t)f.utime + f.stime;
            char taskDir[128];
            snprintf(taskDir, sizeof taskDir, "/proc/%lu/task", id);
            DIR* tasks = opendir(taskDir);
            if (!tasks) {
                unreadable = true;
                continue;
            }
            struct dirent* t;
            while ((t = readdir(tasks)) != nullptr) {
                if (!IsNumeric(t->d_name)) continue;
                StatFields tf;
                snprintf(path, sizeof path, "%s/%s/stat", taskDir, t->d_name);
                if (ReadStat(path, tf) && tf.state != 'S') continue;
                snprintf(path, sizeof path, "%s/%s/syscall", taskDir, t->d_name);
                char sc[256];
                size_t len;
                long nr = -1;
                unsigned long arg0 = 0;
                if (!ReadSmallFile(path, sc, sizeof sc, len) ||
                    sscanf(sc, "%ld %lx", &nr, &arg0) < 1) {
                    unreadable = true;
                    continue;
                }
                if (nr == PPW_SYS_read && arg0 == 0) stdinRead = true;
            }
            closedir(tasks);
        }
        closedir(proc);
    }
    info.cpuTimeMs = total * 1000 / (uint64_t)ticks;
    if (stdinRead) {
        info.waitingStdin = true;
        info.waitExact = true;
    } else {
        info.waitExact = !unreadable;
    }
    return true;
}

namespace {

// State (field 3), thread count (field 20) and start time (field 22) of a
// process from its /proc stat line; false when the line cannot be read.
bool ReadStateAndStart(uint32_t pid, char& state, long& threads, uint64_t& start) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    char buf[1024];
    size_t len = 0;
    if (!ReadSmallFile(path, buf, sizeof buf, len) || len == 0) return false;
    // The command name is in parentheses and may itself hold parentheses.
    const char* p = strrchr(buf, ')');
    if (!p) return false;
    unsigned long long st = 0;
    int n = sscanf(p + 1,
                   " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %ld %*d %llu",
                   &state, &threads, &st);
    if (n != 3) return false;
    start = st;
    return true;
}

}  // namespace

uint64_t GetProcessStartTime(uint32_t pid) {
    if (pid == 0 || pid > (uint32_t)INT32_MAX) return 0;
    char state = 0;
    long threads = 0;
    uint64_t start = 0;
    return ReadStateAndStart(pid, state, threads, start) ? start : 0;
}

bool RecordedProcessRuns(uint32_t pid, uint64_t startTime) {
    if (pid == 0 || pid > (uint32_t)INT32_MAX) return false;
    char state = 0;
    long threads = 0;
    uint64_t start = 0;
    if (ReadStateAndStart(pid, state, threads, start)) {
        // The first thread of a process that ended while others run on is
        // shown as a zombie; the process has ended once it has one thread left.
        const bool ended = state == 'X' || (state == 'Z' && threads <= 1);
        return !ended && (startTime == 0 || start == startTime);
    }
    // No readable /proc entry: the process table answers whether the pid
    // exists (signal 0 sends nothing; EPERM: it exists, owned by another user).
    return kill((pid_t)pid, 0) == 0 || errno == EPERM;
}

uint32_t NewProcessTerminal(const char* cmdline, const char* initdir,
                            std::map<std::string, std::string>* env, uint16_t cols,
                            uint16_t rows) {
    if (!cmdline || !cmdline[0]) return 0;
    // Close-on-exec from the start: a child another thread starts meanwhile
    // must not hold the terminal open.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0, "NewProcessTerminal: posix_openpt failed (%d) for '%s'",
                                  errno, cmdline);
        return 0;
    }
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0,
                                  "NewProcessTerminal: grantpt/unlockpt failed (%d) for '%s'",
                                  errno, cmdline);
        close(master);
        return 0;
    }
    char slaveName[256];
    if (ptsname_r(master, slaveName, sizeof slaveName) != 0) {
        close(master);
        return 0;
    }
    struct winsize ws;
    memset(&ws, 0, sizeof ws);
    ws.ws_col = cols ? cols : 80;
    ws.ws_row = rows ? rows : 25;
    ioctl(master, TIOCSWINSZ, &ws);

    EnvBlock envBlock;
    char** envp = envBlock.build(env);
    sigset_t mask;
    ProgramSignalMask(mask);
    pid_t pid = fork();
    if (pid < 0) {
        close(master);
        return 0;
    }
    if (pid == 0) {
        EnterChildSignals(mask);
        close(master);
        setsid();
        int slave = open(slaveName, O_RDWR);
        if (slave < 0) _exit(127);
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        if (slave > 2) close(slave);
        if (initdir && initdir[0] && chdir(initdir) != 0) _exit(126);
        const char* args[] = {"sh", "-c", cmdline, nullptr};
        if (envp) execve("/bin/sh", (char* const*)args, envp);
        else execv("/bin/sh", (char* const*)args);
        _exit(127);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    if (!TerminalMasterMap) TerminalMasterMap = new std::map<uint32_t, int32_t>();
    auto it = TerminalMasterMap->find((uint32_t)pid);
    if (it != TerminalMasterMap->end()) close(it->second);
    (*TerminalMasterMap)[(uint32_t)pid] = master;
    return (uint32_t)pid;
}

static bool TerminalMaster(uint32_t pid, int& fd) {
    if (!TerminalMasterMap) return false;
    auto it = TerminalMasterMap->find(pid);
    if (it == TerminalMasterMap->end()) return false;
    fd = it->second;
    return true;
}

bool ReadProcessTerminal(uint32_t pid, std::string& out, bool& eof) {
    eof = false;
    int fd;
    if (!TerminalMaster(pid, fd)) return false;
    char buf[PROCBUFSIZE];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        eof = true;  // end of file, or the child side hung up (EIO)
        return true;
    }
}

bool WriteProcessTerminal(uint32_t pid, const char* data, uint32_t len) {
    int fd;
    if (!data || len == 0 || !TerminalMaster(pid, fd)) return false;
    uint32_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n > 0) {
            done += (uint32_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            usleep(2000);
            continue;
        }
        return false;
    }
    return true;
}

bool ResizeProcessTerminal(uint32_t pid, uint16_t cols, uint16_t rows) {
    int fd;
    if (!TerminalMaster(pid, fd)) return false;
    struct winsize ws;
    memset(&ws, 0, sizeof ws);
    ws.ws_col = cols ? cols : 80;
    ws.ws_row = rows ? rows : 25;
    if (ioctl(fd, TIOCSWINSZ, &ws) != 0) return false;
    pid_t pg = getpgid((pid_t)pid);
    if (pg > 0 && pg != getpgrp()) kill(-pg, SIGWINCH);
    else kill((pid_t)pid, SIGWINCH);  // not yet in a session of its own
    return true;
}

bool CloseProcessTerminal(uint32_t pid) {
    if (!TerminalMasterMap) return false;
    auto it = TerminalMasterMap->find(pid);
    if (it == TerminalMasterMap->end()) return false;
    close(it->second);
    TerminalMasterMap->erase(it);
    return true;
}

}  // namespace utils
}  // namespace tevaku
