// Named lock and semaphore costs across processes, and the slot run search.
#include <benchmark/benchmark.h>

#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <zulta/Utils.h>

using namespace tevaku::utils;

namespace {

std::string Unique(const char* base) {
    return std::string("zb_") + base + "_p" + std::to_string(getpid());
}

void BM_NamedMutexUncontended(benchmark::State& state) {
    std::string name = Unique("mx");
    {
        Mutex m(name.c_str(), true);
        for (auto _ : state) {
            m.enter(1000, "bench");
            m.leave();
        }
    }
    shm_unlink(("/Shmem_Mutex_" + name).c_str());
}
BENCHMARK(BM_NamedMutexUncontended);

// A child process hammers the same lock while the benchmark enters it.
void BM_NamedMutexContendedTwoProcesses(benchmark::State& state) {
    std::string name = Unique("mxc");
    Mutex m(name.c_str(), true);
    pid_t pid = fork();
    if (pid == 0) {
        Mutex c(name.c_str(), false);
        for (;;) {
            c.enter(1000, "child");
            c.leave();
        }
    }
    for (auto _ : state) {
        m.enter(1000, "bench");
        m.leave();
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    shm_unlink(("/Shmem_Mutex_" + name).c_str());
}
BENCHMARK(BM_NamedMutexContendedTwoProcesses)->UseRealTime();

// Ping-pong: the parent posts "ping", the child waits and posts "pong"; one
// iteration is a round trip, so the wake latency is half of it.
void BM_NamedSemaphoreWakeRoundTrip(benchmark::State& state) {
    std::string ping = Unique("ping"), pong = Unique("pong");
    Semaphore* a = GetSemaphore(ping.c_str(), true);
    Semaphore* b = GetSemaphore(pong.c_str(), true);
    a->wait(0);
    b->wait(0);
    pid_t pid = fork();
    if (pid == 0) {
        Semaphore ca(ping.c_str(), 1), cb(pong.c_str(), 1);
        for (;;) {
            if (ca.wait(5000)) cb.signal();
        }
    }
    for (auto _ : state) {
        a->signal();
        b->wait(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    DestroySemaphore(ping.c_str());
    DestroySemaphore(pong.c_str());
}
BENCHMARK(BM_NamedSemaphoreWakeRoundTrip)->UseRealTime();

// Worst case for the run search over 100,000 slots: short free gaps
// everywhere and the only long enough run at the end.
void BM_FirstFreeRun100k(benchmark::State& state) {
    const uint32_t slots = 100000;
    std::vector<char> f(Calc32BitFieldSize(slots));
    Reset32BitField(f.data(), (uint32_t)f.size());
    for (uint32_t i = 0; i + 64 < slots - 200; i += 50) SetBit(i, false, f.data(), (uint32_t)f.size());
    uint32_t loc = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            GetFirstFreeBitLocN(f.data(), (uint32_t)f.size(), (uint32_t)state.range(0), loc));
    }
}
BENCHMARK(BM_FirstFreeRun100k)->Arg(1)->Arg(64);

}  // namespace
