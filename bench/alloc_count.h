// Counts the heap calls of the whole process (malloc, calloc, realloc) by
// wrapping the C library's functions.  Include in exactly one file of a
// benchmark program.
#ifndef ZULTA_BENCH_ALLOC_COUNT_H
#define ZULTA_BENCH_ALLOC_COUNT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace bench {
struct AllocCounts {
    uint64_t mallocs = 0;
    uint64_t reallocs = 0;
};
inline AllocCounts g_allocs;
}  // namespace bench

// Sanitizer builds bring their own allocator: the counts stay 0 there.
#if defined(__SANITIZE_ADDRESS__)
#define ZULTA_BENCH_NO_ALLOC_COUNT
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define ZULTA_BENCH_NO_ALLOC_COUNT
#endif
#endif

#ifndef ZULTA_BENCH_NO_ALLOC_COUNT
extern "C" {
void* malloc(size_t n) noexcept {
    bench::g_allocs.mallocs++;
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) noexcept {
    bench::g_allocs.mallocs++;
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) noexcept {
    bench::g_allocs.reallocs++;
    return __libc_realloc(p, n);
}
}
#endif

#endif
