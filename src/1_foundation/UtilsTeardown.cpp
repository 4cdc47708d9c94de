// Process-exit teardown of the OS layer's process-wide registries, and the
// process-probing self-test.
#include <zulta/Utils.h>
#include <zulta/MyrTime.h>
#include <zulta/ThreadManager.h>
#include <zulta/UnitTestFramework.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tevaku {

// Threads the thread registry's shutdowns could not end (ThreadManager.cpp).
uint32_t ThreadsLeftRunningAtShutdown();

namespace utils {

// Takes the log away without freeing it (UtilsLog.cpp).
void RetireLog();

int CleanShutdownInstanceCount = 0;

CleanShutdown::CleanShutdown() { CleanShutdownInstanceCount++; }

CleanShutdown::~CleanShutdown() {
    CleanShutdownInstanceCount--;
    // Threads first, so that none of them uses a registry while it goes.
    // A thread the registry did not start may still be inside the kit (a
    // program's own thread, while the process exits): the thread registry
    // and the log, which the kit's code reaches from any thread, are not
    // freed under it (Shutdown waits for the registry's calls under way; the
    // log is taken away but kept).
    ThreadManager::Shutdown();
    // A thread left running (blocked for good) could still reach a registry:
    // the registries then stay, and the process's end releases them.
    if (CleanShutdownInstanceCount <= 0 && ThreadsLeftRunningAtShutdown() == 0) {
        ClearUtilsMaps();
        RetireLog();
    }
}

namespace {

// Removes the names of the registered named semaphores that this process
// created. The registry is found through its public lookup: every POSIX
// semaphore of the kit's naming scheme is checked against it.
void UnlinkCreatedSemaphores() {
    const char* prefix = "sem.Semaphore_";
    size_t plen = strlen(prefix);
    DIR* d = opendir("/dev/shm");
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, prefix, plen) == 0) names.push_back(e->d_name + plen);
    }
    closedir(d);
    for (const std::string& n : names) {
        Semaphore* s = GetSemaphore(n.c_str(), false);
        if (s && s->created && s->name) sem_unlink((std::string("/Semaphore_") + s->name).c_str());
    }
}

}  // namespace

bool ClearUtilsMaps() {
    UnlinkCreatedSemaphores();
    ClearSemaphoreRegistry();
    ClearEventRegistry();
    ClearMutexRegistry();
    ClearDrumBeats();
    ClearSharedMemoryRecords();
    ClearTimerRegistry();
    delete CommandLineInfo::CommandLineInfoSingleton;
    CommandLineInfo::CommandLineInfoSingleton = nullptr;
    return true;
}

namespace {
// Constructed when the module is loaded, destroyed at normal process exit.
CleanShutdown CleanShutdownInstance;
}  // namespace

}  // namespace utils
}  // namespace tevaku

// Every program that links the kit names this symbol as undefined (a link
// option of the foundation library and of zulta.pc), so this file, and with
// it the teardown above, is linked whatever else the program uses.
extern "C" void zulta_exit_teardown() {}

namespace tevaku {
namespace utils {

// ---------------------------------------------------------------- self-test

bool UnitTest_ProbeProcessWait() {
    unittest::progress(10, "spawn stdin-blocked child: sh -c 'read x' on a pipe");
    int fds[2];
    if (pipe(fds) != 0) {
        unittest::fail("pipe() failed");
        return false;
    }
    pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        unittest::fail("fork() failed");
        return false;
    }
    if (child == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        execl("/bin/sh", "sh", "-c", "read x", (char*)nullptr);
        _exit(127);
    }
    close(fds[0]);

    ProcessWaitInfo info;
    bool detected = false;
    bool probeFailed = false;
    for (int i = 0; i < 40; i++) {
        if (!ProbeProcessWait((uint32_t)child, info)) {
            probeFailed = true;
            break;
        }
        if (info.alive && info.waitingStdin) {
            detected = true;
            break;
        }
        Sleep(50);
    }
    kill(child, SIGKILL);
    close(fds[1]);
    waitpid(child, nullptr, 0);
    if (probeFailed) {
        unittest::fail("ProbeProcessWait returned false");
        return false;
    }
    if (!detected) {
        unittest::fail("stdin-blocked child not detected (alive=%d waitingStdin=%d waitExact=%d)",
                       (int)info.alive, (int)info.waitingStdin, (int)info.waitExact);
        return false;
    }
    if (!info.waitExact) {
        unittest::fail("Linux should report waitExact");
        return false;
    }

    unittest::progress(55, "spawn CPU-busy child, expect no stdin-wait + growing cpuTimeMs");
    uint32_t pid = NewProcessEx("i=0; while [ $i -lt 100000000 ]; do i=$((i+1)); done", nullptr,
                                nullptr, nullptr, true, false, true, 9, true);
    if (pid == 0) {
        unittest::fail("NewProcessEx(busy loop) failed");
        return false;
    }
    ProcessWaitInfo p1, p2;
    Sleep(200);
    bool ok1 = ProbeProcessWait(pid, p1) && p1.alive;
    bool ok2 = false;
    if (ok1) {
        Sleep(400);
        ok2 = ProbeProcessWait(pid, p2) && p2.alive;
    }
    int rc = 0;
    EndProcess(pid);
    WaitForProcess(pid, 2000, rc);
    if (!ok1) {
        unittest::fail("busy child probe 1 failed");
        return false;
    }
    if (!ok2) {
        unittest::fail("busy child probe 2 failed");
        return false;
    }
    if (p1.waitingStdin || p2.waitingStdin) {
        unittest::fail("busy child wrongly flagged waitingStdin");
        return false;
    }
    if (p2.cpuTimeMs <= p1.cpuTimeMs) {
        unittest::fail("cpuTimeMs did not grow (%llu -> %llu)", (unsigned long long)p1.cpuTimeMs,
                       (unsigned long long)p2.cpuTimeMs);
        return false;
    }
    unittest::detail("cpu delta %llu ms over 400 ms window",
                     (unsigned long long)(p2.cpuTimeMs - p1.cpuTimeMs));
    unittest::progress(100, "done");
    return true;
}

}  // namespace utils
}  // namespace tevaku
