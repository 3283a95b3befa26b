#pragma once
// The IPv4 loopback address at a port, for the test relays.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace dadosbrutos::testing {

inline sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace dadosbrutos::testing
