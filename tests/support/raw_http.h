#pragma once
// A raw TCP client on loopback for what no well-behaved HTTP client sends: endless request lines and header
// blocks, idle or trickling connections. Every wait is bounded.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fd_owner.h"

namespace dadosbrutos::testing {

class raw_http {
public:
    using clock = std::chrono::steady_clock;

    // Connects to 127.0.0.1:port. With wait false the connect is left under way (the server may never accept
    // it); connected() tells whether a socket exists at all.
    explicit raw_http(int port, bool wait = true)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0)) {
        if (!fd_) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) fd_.reset();
    }

    bool connected() const { return static_cast<bool>(fd_); }

    bool send_all(std::string_view data) {
        while (!data.empty()) {
            const auto n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Sends head, then filler over and over until limit bytes went out, the server answered or closed, or the
    // bound passed. Returns the number of bytes sent.
    std::size_t flood(std::string_view head, std::string_view filler, std::size_t limit,
                      std::chrono::milliseconds bound) {
        const auto end = clock::now() + bound;
        if (!send_all(head)) return 0;
        std::size_t sent = head.size();
        std::size_t at = 0;
        while (sent < limit && clock::now() < end) {
            pollfd p{fd_.get(), POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;  // an answer, or the end
            const auto n = ::send(fd_.get(), filler.data() + at, filler.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                at = (at + static_cast<std::size_t>(n)) % filler.size();
            }
        }
        return sent;
    }

    // What the server sends until it closes the connection or the bound passes (at most max bytes).
    std::string answer(std::chrono::milliseconds bound, std::size_t max = 64 * 1024) {
        std::string out;
        const auto end = clock::now() + bound;
        char buf[4096];
        while (out.size() < max) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            const auto n = ::recv(fd_.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    // True once the server has closed the connection (end of stream or reset), waiting at most bound; what it
    // sends meanwhile is read and dropped.
    bool closed_within(std::chrono::milliseconds bound) {
        const auto end = clock::now() + bound;
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            const auto n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        }
    }

private:
    platform::fd_owner fd_;
};

}  // namespace dadosbrutos::testing
