// Reading a field of a shared record exactly once.
//
// Another process may rewrite a shared record at any moment, so a size,
// count or offset is copied into a local once, checked, and only the local
// is used. Records may be byte-packed: the field is copied out, never bound
// to a reference.
#ifndef ZULTA_SHM_READONCE_H
#define ZULTA_SHM_READONCE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tevaku {

template <typename T>
inline T ReadOnceAt(const void* field) {
    T v;
    std::memcpy(&v, field, sizeof(v));
    return v;
}

// A value kept little-endian in N spare bytes of a record: one too wide for
// them is kept as 0 (not known).
template <size_t N>
inline void StoreInBytes(uint8_t (&bytes)[N], uint64_t v) {
    static_assert(N > 0 && N < 8, "a field narrower than 64 bits");
    if (v >> (8 * N))
        v = 0;
    for (size_t i = 0; i < N; i++)
        bytes[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <size_t N>
inline uint64_t LoadFromBytes(const uint8_t (&bytes)[N]) {
    uint64_t v = 0;
    for (size_t i = 0; i < N; i++)
        v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return v;
}

}  // namespace tevaku

#define ZULTA_READ_ONCE(field)                                                               \
    ::tevaku::ReadOnceAt<std::remove_cv_t<std::remove_reference_t<decltype(field)>>>(       \
        static_cast<const void*>(&(field)))

#endif
