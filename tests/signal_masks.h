// Signal masks as tests see them: a program's thread that takes the
// asynchronous signals, and the mask the kernel shows for a thread or process.
#ifndef ZULTA_TESTS_SIGNAL_MASKS_H
#define ZULTA_TESTS_SIGNAL_MASKS_H

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>

// The asynchronous signals the kit's own threads block (a sample of them).
const int kAsyncSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD};

// Sets the calling thread's mask as a program that takes the asynchronous
// signals (an earlier case may have blocked some) and blocks SIGPWR of its
// own accord; gives the mask it had.
inline sigset_t TakeAsyncSignalsBlockSigpwr() {
    sigset_t program, before;
    pthread_sigmask(SIG_SETMASK, nullptr, &program);
    for (int sig : kAsyncSignals) sigdelset(&program, sig);
    sigaddset(&program, SIGPWR);
    pthread_sigmask(SIG_SETMASK, &program, &before);
    return before;
}

// A /proc file's text (its size reads as 0, so it is read to its end).
inline std::string ReadProc(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    close(fd);
    return text;
}

// The SigBlk line of a /proc status file ("" when it cannot be read).
inline std::string SigBlk(const std::string& status) {
    std::string text = ReadProc(status);
    size_t at = text.find("SigBlk:");
    if (at == std::string::npos) return "";
    size_t end = text.find('\n', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

#endif
