#include "platform/crc32c.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <climits>

namespace dadosbrutos::platform {

std::uint32_t crc32c(const void* data, std::size_t n, std::uint32_t crc) noexcept {
    // The library keeps the register uninverted and takes an int length: invert at both ends, feed in slices.
    auto* p = static_cast<unsigned char*>(const_cast<void*>(data));  // it only reads
    unsigned int reg = ~crc;
    while (n > 0) {
        const std::size_t slice = std::min<std::size_t>(n, INT_MAX);
        reg = crc32_iscsi(p, static_cast<int>(slice), reg);
        p += slice;
        n -= slice;
    }
    return ~reg;
}

}  // namespace dadosbrutos::platform
