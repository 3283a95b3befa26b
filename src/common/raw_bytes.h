#pragma once
// Host-order values at any address of a byte buffer: the layouts of our own files, read and written in place.

#include <cstring>

namespace dadosbrutos {

template <class T>
T load_raw(const char* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void store_raw(char* p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace dadosbrutos
