#pragma once
// A TCP relay in front of a test PostgreSQL server that, switched at run time, loses the answer to a COMMIT: the
// COMMIT reaches the server (which commits), then the connection is cut before its answer reaches the client, as a
// network that fails at that moment would. Listens on a free loopback port; one thread of its own relays every
// connection.

#include <atomic>
#include <cstddef>
#include <thread>

#include "platform/fd_owner.h"

namespace dadosbrutos::testing {

class pg_relay {
public:
    explicit pg_relay(int server_port);
    ~pg_relay();
    pg_relay(const pg_relay&) = delete;
    pg_relay& operator=(const pg_relay&) = delete;

    int port() const noexcept { return port_; }
    // The next COMMIT a client sends goes through; its connection is cut once the server answers it.
    void lose_next_commit_answer() noexcept { armed_.store(true); }
    std::size_t answers_lost() const noexcept { return lost_.load(); }

private:
    void run() noexcept;

    const int server_port_;
    int port_ = 0;
    platform::fd_owner listener_;
    platform::fd_owner stop_;  // eventfd
    std::atomic<bool> armed_{false};
    std::atomic<std::size_t> lost_{0};
    std::thread thread_;
};

}  // namespace dadosbrutos::testing
