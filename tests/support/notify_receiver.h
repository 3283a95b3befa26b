#pragma once
// A datagram socket standing in for the service manager in tests: NOTIFY_SOCKET names its address.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "platform/fd_owner.h"

namespace dadosbrutos::testing {

// A datagram socket standing in for the service manager; address is what NOTIFY_SOCKET names.
class notify_receiver {
public:
    explicit notify_receiver(const std::string& address) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, address.data(), address.size());
        if (address[0] == '@') addr.sun_path[0] = '\0';
        const auto len =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (address[0] == '@' ? 0 : 1));
        if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0)
            ADD_FAILURE() << "bind " << address << ": " << std::strerror(errno);
    }
    // The next datagram, or nullopt when none comes within the bound.
    std::optional<std::string> next(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

private:
    platform::fd_owner fd_;
};

}  // namespace dadosbrutos::testing
