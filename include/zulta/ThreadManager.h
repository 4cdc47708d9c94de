// Thread registry: every thread the kit starts for itself runs in a numbered
// slot of the process-wide ThreadManager, which keeps its handle, entry
// function, state and CPU statistics and reaps it when it ends.
#ifndef ZULTA_THREADMANAGER_H
#define ZULTA_THREADMANAGER_H

#include <atomic>
#include <cstdint>

#include "Utils.h"

namespace tevaku {

const uint32_t THREAD_NONE = 0;
const uint32_t THREAD_TERMINATED = 1;
const uint32_t THREAD_INIT = 2;
const uint32_t THREAD_RUNNING = 3;
const uint32_t THREAD_PAUSED = 4;
const uint32_t THREAD_INTERRUPTED = 5;

// Base of an object that owns a loop thread: the loop runs while
// shouldContinue is true and keeps isRunning true while it runs.
class Runnable {
public:
    Runnable();
    virtual ~Runnable();
    // Clears shouldContinue and waits up to timeoutMS for isRunning to drop.
    virtual bool stop(uint32_t timeoutMS);

    uint32_t threadID;
    std::atomic<bool> shouldContinue;
    std::atomic<bool> isRunning;
};

struct ThreadDataHeader {
    uint32_t size;
    uint32_t count;
    uint32_t activeCount;
    uint32_t statColPolicy;
    uint64_t time[10];
    uint64_t currentCPUTicks[10];
    uint32_t bitFieldSize;
};

struct ThreadStats {
    uint32_t id;
    uint64_t created;
    uint32_t status;
    uint32_t osID;
    pthread_t hThread;
    utils::THREAD_FUNCTION func;
    void* args;
    uint64_t time[10];
    uint64_t currentCPUTicks[10];
    // Number of the start that filled the slot, unique in the process; the
    // thread itself holds it too, which is how it finds its slot (never by
    // its handle, which a later thread may be given once it was joined).
    uint64_t start;
    // Started by CreateKitThread (a restart after InterruptThread is too).
    bool kit;
};

class ThreadManager : public Runnable {
public:
    static ThreadManager* Singleton;

    static bool CreateThreadManager();
    // Starts func(args) in a registry slot (slot reqID when not 0, otherwise
    // the lowest free one). The thread starts with the caller's signal mask,
    // as utils::CreateThread gives it: a program that puts a worker of its
    // own in the registry decides which signals the worker takes.
    static bool CreateThread(utils::THREAD_FUNCTION func, void* args, uint32_t& newID,
                             uint32_t reqID = 0);
    // The same for the kit's own threads (the memory manager's, a space's
    // main loop, pool and continuous-component threads, the registry's
    // monitor): the thread blocks the asynchronous signals (SIGINT, SIGTERM,
    // SIGHUP, SIGQUIT, SIGUSR1/2, SIGALRM, SIGCHLD and the like) from its
    // first instruction on, so that a signal sent to the process reaches a
    // thread of the program's own. A child process started from it through
    // the kit's launchers (utils::RunOSCommand, NewProcess, NewProcessEx,
    // NewProcessTerminal) or forked from it gets the mask of the program's
    // thread that started the kit's thread.
    static bool CreateKitThread(utils::THREAD_FUNCTION func, void* args, uint32_t& newID);
    static bool PauseThread(uint32_t id);
    static bool ContinueThread(uint32_t id);
    static bool InterruptThread(uint32_t id);
    static bool TerminateThread(uint32_t id);
    static bool JoinThread(uint32_t id);
    static bool IsThreadRunning(uint32_t id);
    static bool GetThreadHandle(uint32_t id, uint64_t& out);
    static ThreadStats GetThreadStats(uint32_t id);
    // Copies of the live slots (array new; release with delete[]).
    static ThreadStats* GetAllThreadStats(uint32_t& count);
    // The calling thread's slot: only a thread that the registry started
    // and whose slot it still holds has one.
    static bool GetLocalThreadID(uint32_t& id);
    static ThreadStats GetLocalThreadStats();
    static bool AddLocalThreadStats();
    // Ends the registry's threads and deletes the registry (the next static
    // operation makes a new one). A static operation that another thread
    // has under way on it meanwhile (a thread the registry did not start,
    // say, inside the kit while the process exits) ends on the registry it
    // took: the registry is deleted once no operation holds it, or kept
    // for the process's life when one still does after a few seconds.
    static bool Shutdown();

    ThreadManager();
    virtual ~ThreadManager();

private:
    friend void* ThreadMonitoring(void* arg);
    // A static operation's hold on the registry it works on.
    class Hold;

    bool resize(uint32_t n);
    bool createThread(utils::THREAD_FUNCTION func, void* args, uint32_t& newID, uint32_t reqID, bool kit);
    bool terminateThread(uint32_t id);
    bool joinThread(uint32_t id);
    bool interruptThread(uint32_t id);
    bool pauseThread(uint32_t id, bool pause);
    void finaliseSlot(uint32_t id);
    bool findLocalSlot(uint32_t& id);
    bool isCallersSlot(uint32_t id);
    bool shutdown();
    void monitorPass();

    ThreadDataHeader* header() { return (ThreadDataHeader*)data; }
    char* bitField() { return data + sizeof(ThreadDataHeader); }
    ThreadStats* slots() {
        size_t off = sizeof(ThreadDataHeader) + header()->bitFieldSize;
        return (ThreadStats*)(data + ((off + 7) & ~(size_t)7));
    }

    utils::Mutex mutex;
    char* data;
    // Set (under mutex) when shutdown begins: from then on no thread is
    // registered, so none starts after the threads to end were counted.
    bool closing = false;
    // Wakes the monitor from its pause between passes when it must stop.
    utils::Semaphore monitorWake{0};
    // Static operations holding this registry (changed under the holds'
    // lock, ThreadManager.cpp).
    uint32_t holds = 0;
};

// Registers the "threadmanager" and "threadslots" self-tests.
void Register_ThreadManager_Tests();

}  // namespace tevaku

#endif
