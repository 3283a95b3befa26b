/*
 * Relays TCP bytes between loopback clients and a PostgreSQL test server on one thread, which
 * polls an eventfd for stopping, the listener for new clients and both sockets of every link. The
 * constructor binds a free port and starts the thread; the destructor signals the eventfd and
 * joins. When armed, the first chunk from a client that contains "COMMIT" marks its link, and the
 * server's next chunk on that link is counted as lost and closes the link instead of being
 * forwarded. A link is also dropped when either side closes or errors, or a send fails.
 */
#include "support/pg_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "support/loopback.h"

namespace dadosbrutos::testing {

namespace {

// Loops because send may write only part of the bytes; MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE.
bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

struct link {
    platform::fd_owner client, server;
    bool cut_at_answer = false;  // a COMMIT went through: its answer is dropped with the connection
};

}  // namespace

pg_relay::pg_relay(int server_port) : server_port_(server_port) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("pg_relay: no listening socket");
    // Binding port 0 lets the kernel pick a free port, so the real one is read back through
    // getsockname.
    port_ = ntohs(a.sin_port);
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { run(); });
}

// The eventfd write makes poll report fds[0], so run returns; the join comes before any member the
// thread uses is destroyed.
pg_relay::~pg_relay() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

void pg_relay::run() noexcept {
    std::vector<std::unique_ptr<link>> links;
    char buf[1 << 16];
    for (;;) {
        std::vector<pollfd> fds{{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        for (const auto& l : links) {
            fds.push_back({l->client.get(), POLLIN, 0});
            fds.push_back({l->server.get(), POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) return;
        const std::size_t polled = links.size();  // a link accepted now has no entry in fds yet
        if (fds[1].revents & POLLIN) {
            auto l = std::make_unique<link>();
            l->client.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            l->server.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in to = loopback(server_port_);
            // On a failed connect the link is discarded and its fd_owners close both sockets, so
            // the client sees its connection closed.
            if (l->client && l->server &&
                ::connect(l->server.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
                links.push_back(std::move(l));
        }
        std::vector<link*> gone;
        for (std::size_t i = 0; i < polled; ++i) {
            link& l = *links[i];
            for (const bool from_client : {true, false}) {
                // Link i has its client at 2 + 2i and its server at 3 + 2i; with i = 1 that is
                // entries 4 and 5. Hangups and errors count too, so recv reports them and the link
                // is dropped.
                if (!(fds[2 + 2 * i + (from_client ? 0 : 1)].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int from = from_client ? l.client.get() : l.server.get();
                const ssize_t n = ::recv(from, buf, sizeof buf, 0);
                bool ok = n > 0;
                const std::string_view bytes(buf, ok ? std::size_t(n) : 0);
                // The exchange lets a single link take each arming, and the check comes before
                // forwarding, so the COMMIT still reaches the server.
                if (from_client && bytes.find("COMMIT") != std::string_view::npos && armed_.exchange(false))
                    l.cut_at_answer = true;
                if (ok && !from_client && l.cut_at_answer) {
                    ++lost_;
                    ok = false;
                }
                if (ok) ok = send_all(from_client ? l.server.get() : l.client.get(), buf, std::size_t(n));
                if (!ok) {
                    // Skips the link's other direction, which is closed anyway.
                    gone.push_back(&l);
                    break;
                }
            }
        }
        // Removal waits until after the loop so fds indices and the pointers in gone stay valid;
        // destroying a link closes both its sockets.
        std::erase_if(links, [&](const auto& l) {
            for (const link* g : gone)
                if (g == l.get()) return true;
            return false;
        });
    }
}

}  // namespace dadosbrutos::testing
