// How the queue code (ProcessQueues.cpp, ProcessQueueRing.cpp,
// ProcessQueueJournal.cpp) reads and writes the fields of the process
// region, which other processes change at any time and may be killed while
// changing: every field loaded once into a local, every store ordered
// against a kill of the storing process.
#ifndef ZULTA_SHM_PROCESSQUEUEFIELDS_H
#define ZULTA_SHM_PROCESSQUEUEFIELDS_H

#include <atomic>
#include <cstdint>
#include <cstring>

#include <zulta/ProcessMemory.h>

namespace tevaku {

#define PQ_LOG(level, ...) utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, level, __VA_ARGS__)

// The head of a message (DataMessageHeader): no queued message is shorter.
static const uint32_t MSGHEAD = 200;

static inline uint32_t Rd32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Stores before this point reach the mapping before stores after it, also
// when the process is killed in between (the kill acts like a signal).
static inline void Ordered() { std::atomic_signal_fence(std::memory_order_seq_cst); }

template <class T>
static inline T Load(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <class T>
static inline void Store(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
    Ordered();
}

}  // namespace tevaku

#endif
