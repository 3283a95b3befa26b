/*
 * Copies at most 15 bytes of the name into a zeroed 16-byte buffer, so the call always gets a
 * terminated name.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace dadosbrutos::platform {

void name_this_thread(std::string_view name) noexcept {
    std::array<char, 16> text{};
    const std::size_t n = std::min(name.size(), text.size() - 1);
    std::copy_n(name.data(), n, text.data());
    ::pthread_setname_np(::pthread_self(), text.data());
}

}  // namespace dadosbrutos::platform
