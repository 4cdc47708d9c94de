// What the component benchmarks share: a node stand-in started as a process
// of its own, a space process that hosts cranks, and the ping and pong sides
// of a round trip between two cranks (the looping ping's timed batch, the
// pong that posts each ping back).
#ifndef ZULTA_BENCH_PINGPONG_H
#define ZULTA_BENCH_PINGPONG_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <zulta/DataMessage.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrSpace.h>
#include <zulta/Utils.h>
#include "proc_usage.h"
#include "shm_ring.h"
#include "sized_message.h"

namespace bench {

// Starts the node stand-in at `node` on `port` with the setup text `xml`,
// its files (setup.xml, node.ready, node.out) in dir; returns its pid once
// it is ready (or after 10 s).
inline pid_t StartNode(const std::string& node, const std::string& dir, const std::string& xml, unsigned port,
                       const std::vector<int>& cores) {
    const std::string setup = dir + "/setup.xml", ready = dir + "/node.ready", log = dir + "/node.out";
    tevaku::utils::WriteAFile(setup.c_str(), xml.c_str(), static_cast<uint32_t>(xml.size()));
    const std::string portArg = "port=" + std::to_string(port), setupArg = "setup=" + setup,
                      readyArg = "readyfile=" + ready;
    const pid_t pid = fork();
    if (pid == 0) {
        PinTo(cores);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(node.c_str(), node.c_str(), portArg.c_str(), setupArg.c_str(), readyArg.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    const uint64_t until = NowNS() + 10000000000ULL;
    while (pid > 0 && tevaku::utils::ReadAFileString(ready).find("READY") == std::string::npos && NowNS() < until)
        tevaku::utils::Sleep(20);
    return pid;
}

// A space process: connects `space` to the node on `port`, registers each of
// `cranks` as `fn`, starts 5 pool threads, counts itself in *ready and
// runs until *quit is set. 0, or the step that failed (2 connect, 3
// register, 4 start).
inline int SpaceProcess(const char* space, const std::vector<std::string>& cranks, tevaku::CrankFunction fn,
                        uint16_t port, const std::vector<int>& cores, int* ready, const int* quit) {
    PinTo(cores);
    tevaku::MyrSpace s(space, true, 0, false);
    for (int i = 0; !s.connect(port, false, nullptr); i++) {
        if (i > 100)
            return 2;
        tevaku::utils::Sleep(50);
    }
    for (const std::string& crank : cranks)
        for (int i = 0; !s.registerCrankCallback(crank.c_str(), fn); i++) {
            if (i > 100)
                return 3;
            tevaku::utils::Sleep(50);
        }
    if (!s.start(5))
        return 4;
    __atomic_add_fetch(ready, 1, __ATOMIC_SEQ_CST);
    while (!__atomic_load_n(quit, __ATOMIC_SEQ_CST))
        tevaku::utils::Sleep(50);
    s.shutdown();
    return 0;
}

// The looping ping's batch: n round trips of `size` bytes (post "ping",
// wait for the reply inside the crank), each timed into samples (the first
// maxSamples). A wake-up left over from an earlier input returns nothing at
// once; a wait that runs its full 100 ms is a stall, and twenty of them end
// the batch. Returns the round trips done.
inline uint32_t TimedRoundTrips(tevaku::MyrAPI* api, uint32_t n, uint32_t size, double* samples,
                                uint32_t maxSamples, uint32_t& stalls) {
    tevaku::DataMessage* msg = Sized(size);
    uint32_t got = 0;
    stalls = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint64_t t = NowNS();
        api->postOutputMessage("ping", msg);
        msg = nullptr;
        int timeouts = 0;
        while (!msg && timeouts < 20) {
            const uint64_t w = NowNS();
            msg = api->waitForNewMessage(100);
            if (!msg && NowNS() - w >= 90000000ULL)
                timeouts++;
        }
        if (!msg)
            break;
        if (i < maxSamples)
            samples[i] = (NowNS() - t) / 1000.0;
        stalls += timeouts > 0 ? 1 : 0;
        got++;
    }
    delete msg;
    return got;
}

// Answers every "ping" with the same message on post "pong": in a loop that
// waits for the next one, or one at a time in the one-shot style.
inline int8_t AnswerPings(tevaku::MyrAPI* api, const int* oneShot) {
    api->setAutoDelete(false);
    while (api->shouldContinue()) {
        tevaku::DataMessage* msg = api->waitForNewMessage(*oneShot ? 0 : 100);
        if (!msg)
            break;
        api->postOutputMessage("pong", msg);
        if (*oneShot)
            break;
    }
    return 0;
}

}  // namespace bench

#endif  // ZULTA_BENCH_PINGPONG_H
