// Waiting for conditions and for text in files, and programs started with
// their output in files, for tests that watch other processes.
#ifndef ZULTA_TESTS_WAIT_HELPERS_H
#define ZULTA_TESTS_WAIT_HELPERS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <zulta/Utils.h>

inline std::string ReadAll(const std::string& file) {
    return tevaku::utils::ReadAFileString(file);
}

// Polls until cond holds, or the time runs out.
template <typename F>
bool WaitUntil(F cond, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// A place where a test holds one thread until it lets it go: once armed,
// the first thread that comes by marks itself inside and waits there.
struct HeldStep {
    std::atomic<bool> armed{false};
    std::atomic<bool> inside{false};
    std::atomic<bool> letGo{false};

    void reset() {
        armed = false;
        inside = false;
        letGo = false;
    }
    // Holds the calling thread when armed (the first to come only), until
    // the test lets it go or ms have passed.
    void holdIfArmed(int ms) {
        if (!armed.exchange(false))
            return;
        inside = true;
        WaitUntil([this] { return letGo.load(); }, ms);
    }
};

// Polls until the file holds text, or the time runs out.
inline bool WaitForText(const std::string& file, const std::string& text, int ms) {
    return WaitUntil([&] { return ReadAll(file).find(text) != std::string::npos; }, ms);
}

// A started program with its output in files; killed and collected when the
// object goes. Its environment is this process's with `env` applied: an
// entry "NAME=VALUE" sets NAME, an entry "NAME" removes it. Standard error
// goes to errFile, or with the output when errFile is empty. Everything is
// made before the fork, so the child only redirects its output and runs the
// program.
struct Proc {
    pid_t pid = -1;
    std::string out, err;

    Proc(const std::string& path, const std::vector<std::string>& args,
         const std::vector<std::string>& env, const std::string& outFile,
         const std::string& errFile = "")
        : out(outFile), err(errFile.empty() ? outFile : errFile) {
        auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        std::vector<std::string> envText;
        for (char** e = environ; *e; e++) {
            bool replaced = false;
            for (const auto& x : env)
                replaced = replaced || name(x) == name(*e);
            if (!replaced)
                envText.push_back(*e);
        }
        for (const auto& x : env)
            if (x.find('=') != std::string::npos)
                envText.push_back(x);
        std::vector<char*> argv, envp;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : envText)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        bool oneFile = err == out;
        pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = oneFile ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            execve(path.c_str(), argv.data(), envp.data());
            _exit(127);
        }
    }
    ~Proc() { kill9(); }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    void signal(int sig) {
        if (pid > 0)
            kill(pid, sig);
    }
    // Killed also when it is stopped.
    void kill9() {
        if (pid > 0) {
            kill(pid, SIGCONT);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // Exit code when the program ended within ms, -1 otherwise (or when it
    // did not exit normally).
    int waitExit(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (pid > 0) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            if (std::chrono::steady_clock::now() >= end)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    bool running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
};

// Owners for checks of whether a recorded process runs: one child that runs
// (until the object goes), one that ended and is not collected, and one that
// ended and was collected. The first two are ended and collected when the
// object goes, however the test ends.
struct OwnerChildren {
    pid_t live = -1, zombie = -1, gone = -1;
    OwnerChildren() {
        live = fork();
        if (live == 0) {
            pause();
            _exit(0);
        }
        zombie = fork();
        if (zombie == 0)
            _exit(0);
        gone = fork();
        if (gone == 0)
            _exit(0);
        if (gone > 0)
            waitpid(gone, nullptr, 0);
        // The zombie has ended once it can be collected (it is not).
        for (int i = 0; zombie > 0 && i < 500; i++) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == zombie)
                break;
            usleep(10000);
        }
    }
    OwnerChildren(const OwnerChildren&) = delete;
    OwnerChildren& operator=(const OwnerChildren&) = delete;
    ~OwnerChildren() {
        for (pid_t p : {live, zombie})
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
    }
    bool ok() const { return live > 0 && zombie > 0 && gone > 0; }
};

#endif  // ZULTA_TESTS_WAIT_HELPERS_H
