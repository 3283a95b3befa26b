#pragma once
// http_listener: one httplib server on a thread of its own, set up the same way for every server of the process:
// a small pool, bounded timeouts and payload, and no SO_REUSEPORT (which would let another process share the port
// and its requests).
//
// Owns the server and its listening thread ("<name>-http"), and through the server its pool ("<name>-pool"). Routes
// are installed on server() before start(); stop() (or the destructor) ends the listening and joins the threads.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
}

namespace dadosbrutos::platform {

class http_listener {
public:
    // name: up to 10 characters, the start of the threads' names.
    http_listener(std::string_view name, std::size_t threads, std::size_t max_payload);
    ~http_listener();
    http_listener(const http_listener&) = delete;
    http_listener& operator=(const http_listener&) = delete;

    httplib::Server& server() noexcept { return *server_; }

    // Binds address:port (port 0: any free port) and returns the port, or -1 when it cannot be bound.
    int bind(const std::string& address, int port);
    // Serves on the listening thread; returns once the server runs.
    void start();
    // Idempotent.
    void stop();

private:
    const std::string name_;
    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;  // last: started after everything it uses
};

}  // namespace dadosbrutos::platform
