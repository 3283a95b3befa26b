/*
 * Turns bytes from the kernel's getrandom into lowercase hexadecimal, two digits per byte, high
 * nibble first; zero bytes gives an empty string.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace dadosbrutos::platform {

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t got = 0;
    // getrandom may fill fewer bytes than asked or fail with EINTR, so the loop retries from where
    // it stopped until every byte is filled.
    while (got < raw.size()) {
        const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char b : raw) {
        // Byte 0xA7 appends 'a' then '7'.
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0F]);
    }
    return out;
}

}  // namespace dadosbrutos::platform
