#pragma once
// metrics_server: a small read-only HTTP server for the machines that watch the service. GET /metrics renders a
// metrics registry; GET /livez and GET /readyz ask the owner's checks. Nothing else is served: other paths get
// 404, other methods 405. No token: it is meant for loopback and shows nothing secret.
//
// Threads: the HTTP server's one thread; the registry is rendered and the checks run there, so the checks must be
// safe there and quick (read atomics, never wait on the main loop).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/metrics.h"

namespace dadosbrutos::platform {
class http_listener;
}

namespace dadosbrutos {

// Where the server listens; port 0 means not at all.
struct metrics_endpoint {
    std::string address = "127.0.0.1";
    int port = 9108;
};

// One check's answer; motivo says why not, for a person reading the body.
struct health_status {
    bool ok = true;
    std::string motivo;
};

class metrics_server {
public:
    using check = std::function<health_status()>;

    // The registry must outlive the server. A check left empty always answers ok.
    metrics_server(const metrics::registry& registry, check liveness, check readiness);
    ~metrics_server();
    metrics_server(const metrics_server&) = delete;
    metrics_server& operator=(const metrics_server&) = delete;

    // Binds address:port (port 1 to 65535) and serves on threads of its own. Throws std::runtime_error, with a
    // line fit for the log, when the port cannot be bound; the server is then simply not running.
    void start(const std::string& address, int port);
    // Stops serving and waits for its threads. Idempotent.
    void stop();

    int port() const noexcept { return port_; }

private:
    void install_routes();

    const metrics::registry& registry_;
    const check liveness_;
    const check readiness_;
    int port_ = 0;
    std::unique_ptr<platform::http_listener> listener_;  // last: serves with everything above
};

// The main loop's sign of life for /livez: the loop stamps it (a periodic task posted to it), the check compares
// the stamp with the clock. Lock-free; beat and check from any thread.
class loop_heartbeat {
public:
    using clock = std::chrono::steady_clock;

    void beat(clock::time_point now = clock::now()) noexcept { last_.store(now.time_since_epoch().count()); }
    // Not ok when no beat came within max_silence before now (also when none ever came).
    health_status check(clock::duration max_silence, clock::time_point now = clock::now()) const;

private:
    std::atomic<clock::rep> last_{clock::time_point::min().time_since_epoch().count()};
};

}  // namespace dadosbrutos
