// Test helper: a child process with a /dev/shm of its own (a new tmpfs in a
// private mount namespace), so that a test can fill it or have other users
// plant objects in it without touching the machine's. Where no namespace
// can be made (not root, no CAP_SYS_ADMIN) the caller skips.
#ifndef ZULTA_TESTS_PRIVATE_SHM_H
#define ZULTA_TESTS_PRIVATE_SHM_H

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "shm_port_guard.h"

// Exit code of a namespace child that could not set its /dev/shm up.
const int kNoNamespace = 77;

// How a child ended, as text ("exit N" or "signal N").
inline std::string Ended(int status) {
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

// Waits for child pid (pid > 0 only) and returns how it ended.
inline std::string Collect(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid)
        return "not collected";
    return Ended(status);
}

// Runs body in a child whose /dev/shm is a new tmpfs of sizeMB (mode 1777,
// as the machine's), private to it and its children (it goes, with all in
// it, when they have ended). The child's end ("exit N"), or "skip" when no
// namespace could be made.
inline std::string InSmallShm(unsigned sizeMB, const std::function<int()>& body) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = StartChild([sizeMB, &body]() {
        // Private first: nothing mounted here may reach the machine's tree.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            fprintf(stderr, "no mount namespace: %s\n", strerror(errno));
            return kNoNamespace;
        }
        const std::string options = "size=" + std::to_string(sizeMB) + "m,mode=1777";
        if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            fprintf(stderr, "no tmpfs on /dev/shm: %s\n", strerror(errno));
            return kNoNamespace;
        }
        return body();
    });
    std::string end = Collect(pid);
    return end == "exit " + std::to_string(kNoNamespace) ? "skip" : end;
}

#endif  // ZULTA_TESTS_PRIVATE_SHM_H
