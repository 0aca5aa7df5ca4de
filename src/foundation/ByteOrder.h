#pragma once
// Little-endian loads and stores at any address. Every byte layout of this system (session
// frames, device records, client records, device writes) is little-endian, as is every host the
// server runs on, so a value is copied as it is; memcpy keeps unaligned access defined and
// compiles to a single move.
//
// The stores name their width at the call (storeLE<uint16_t>(p, v)): it is never deduced from
// the argument, so an int literal cannot widen a field by accident.
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace talvo {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "wire values are copied as little-endian host values");

namespace impl {
template <class T>
struct WireValue {
    static_assert(std::is_arithmetic<T>::value, "wire values are integers or floating point");
    using type = T;
};
}  // namespace impl

// The T stored at p.
template <class T>
inline T loadLE(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Writes v to the sizeof(T) bytes at p.
template <class T>
inline void storeLE(void* p, typename impl::WireValue<T>::type v) {
    std::memcpy(p, &v, sizeof(T));
}

// Appends the sizeof(T) bytes of v.
template <class T>
inline void appendLE(std::vector<uint8_t>& out, typename impl::WireValue<T>::type v) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

}  // namespace talvo
