// The kit's own threads and the signal mask of the program behind them.
//
// A thread the kit starts for itself blocks the asynchronous signals
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1/2, SIGALRM, SIGCHLD and the
// like), so that the kernel hands a signal sent to the process
// to one of the program's threads. Such a thread remembers the mask of the
// program's thread that started it (through any chain of kit threads): a
// child process started from it gets that mask, not the kit thread's.
#ifndef ZULTA_SRC_KITTHREADS_H
#define ZULTA_SRC_KITTHREADS_H

#include <csignal>

#include <zulta/Utils.h>

namespace tevaku {
namespace utils {

// As CreateThread, for a thread of the kit's own: it blocks the
// asynchronous signals from its first instruction on.
bool CreateKitThread(THREAD_FUNCTION func, void* args, pthread_t& thread, uint32_t& osID);

// The mask a child process started from the calling thread is given: the
// program's thread's behind a kit thread, the caller's own mask otherwise.
void ProgramSignalMask(sigset_t& mask);

// Marks the calling thread as one working for the program's thread whose
// mask is given (a thread the C library started for the kit, such as a
// timer's notification thread, which blocks every signal).
void WorkForProgram(const sigset_t& mask);

}  // namespace utils
}  // namespace tevaku

#endif
