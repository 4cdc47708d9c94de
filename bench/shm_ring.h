// The anchor of the queue comparisons: a single-producer single-consumer
// byte ring in shared memory with a process-shared semaphore, and the clock
// the comparisons read.
#ifndef ZULTA_BENCH_SHM_RING_H
#define ZULTA_BENCH_SHM_RING_H

#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace bench {

inline uint64_t NowNS() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// ---------------------------------------------------------------------------
// The anchor: a single-producer single-consumer byte ring in shared memory,
// length-prefixed messages, one semaphore post per message.
// ---------------------------------------------------------------------------
constexpr uint64_t RINGBYTES = 1 << 22;

struct Ring {
    alignas(64) std::atomic<uint64_t> head;  // bytes written
    alignas(64) std::atomic<uint64_t> tail;  // bytes read
    alignas(64) sem_t sem;
    char data[RINGBYTES];
};

inline void RingInit(Ring* r) {
    r->head.store(0);
    r->tail.store(0);
    sem_init(&r->sem, 1, 0);
}

inline void RingCopyIn(Ring* r, uint64_t pos, const char* src, uint64_t n) {
    uint64_t at = pos % RINGBYTES, first = std::min(n, RINGBYTES - at);
    std::memcpy(r->data + at, src, first);
    std::memcpy(r->data, src + first, n - first);
}

inline void RingCopyOut(Ring* r, uint64_t pos, char* dst, uint64_t n) {
    uint64_t at = pos % RINGBYTES, first = std::min(n, RINGBYTES - at);
    std::memcpy(dst, r->data + at, first);
    std::memcpy(dst + first, r->data, n - first);
}

inline void RingWrite(Ring* r, const char* msg, uint32_t len) {
    uint64_t need = 8 + ((len + 7) & ~7u);
    uint64_t h = r->head.load(std::memory_order_relaxed);
    while (RINGBYTES - (h - r->tail.load(std::memory_order_acquire)) < need)
        __builtin_ia32_pause();
    uint64_t l = len;
    RingCopyIn(r, h, reinterpret_cast<const char*>(&l), 8);
    RingCopyIn(r, h + 8, msg, len);
    r->head.store(h + need, std::memory_order_release);
    sem_post(&r->sem);
}

inline void RingWait(Ring* r, bool spin) {
    if (spin) {
        uint64_t until = NowNS() + 20000;
        do {
            for (int i = 0; i < 64; i++) {
                if (sem_trywait(&r->sem) == 0)
                    return;
                __builtin_ia32_pause();
            }
        } while (NowNS() < until);
    }
    while (sem_wait(&r->sem) != 0) {
    }
}

// A message of its own (malloc'd), as the kit's reader gets one.
inline char* RingRead(Ring* r, bool spin, uint32_t& len) {
    RingWait(r, spin);
    uint64_t t = r->tail.load(std::memory_order_relaxed);
    uint64_t l = 0;
    RingCopyOut(r, t, reinterpret_cast<char*>(&l), 8);
    len = static_cast<uint32_t>(l);
    char* m = static_cast<char*>(malloc(len));
    RingCopyOut(r, t + 8, m, len);
    r->tail.store(t + 8 + ((len + 7) & ~7u), std::memory_order_release);
    return m;
}

}  // namespace bench

#endif  // ZULTA_BENCH_SHM_RING_H
