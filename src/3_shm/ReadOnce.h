// Reading a field of a shared record exactly once.
//
// Another process may rewrite a shared record at any moment, so a size,
// count or offset is copied into a local once, checked, and only the local
// is used. Records may be byte-packed: the field is copied out, never bound
// to a reference.
#ifndef ZULTA_SHM_READONCE_H
#define ZULTA_SHM_READONCE_H

#include <cstring>
#include <type_traits>

namespace tevaku {

template <typename T>
inline T ReadOnceAt(const void* field) {
    T v;
    std::memcpy(&v, field, sizeof(v));
    return v;
}

}  // namespace tevaku

#define ZULTA_READ_ONCE(field)                                                               \
    ::tevaku::ReadOnceAt<std::remove_cv_t<std::remove_reference_t<decltype(field)>>>(       \
        static_cast<const void*>(&(field)))

#endif
