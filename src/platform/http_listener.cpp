#include "platform/http_listener.h"

#include <sys/socket.h>

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <latch>

#include "platform/thread_name.h"

namespace dadosbrutos::platform {

namespace {

// httplib's pool with named threads: each worker takes one naming job and waits at the latch until every worker
// has taken one, so none is left unnamed.
class named_pool final : public httplib::ThreadPool {
public:
    named_pool(std::size_t threads, const std::string& name)
        : httplib::ThreadPool(threads), named_(static_cast<std::ptrdiff_t>(threads)) {
        for (std::size_t i = 0; i < threads; ++i)
            enqueue([this, name] {
                name_this_thread(name);
                named_.arrive_and_wait();
            });
        named_.wait();
    }

private:
    std::latch named_;  // outlives the workers' use of it: the server shuts the pool down before deleting it
};

}  // namespace

http_listener::http_listener(std::string_view name, std::size_t threads, std::size_t max_payload)
    : name_(name), server_(std::make_unique<httplib::Server>()) {
    // httplib owns and deletes the queue it gets here.
    server_->new_task_queue = [threads, pool = name_ + "-pool"] { return new named_pool(threads, pool); };
    server_->set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // A client that keeps its connection open holds a pool thread; it gives it back quickly.
    server_->set_keep_alive_timeout(2);
    server_->set_read_timeout(5, 0);
    server_->set_write_timeout(5, 0);
    server_->set_payload_max_length(max_payload);
}

http_listener::~http_listener() { stop(); }

int http_listener::bind(const std::string& address, int port) {
    if (port == 0) return server_->bind_to_any_port(address);
    return server_->bind_to_port(address, port) ? port : -1;
}

void http_listener::start() {
    listener_ = std::thread([this] {
        name_this_thread(name_ + "-http");
        server_->listen_after_bind();
    });
    // stop() only reaches a server that runs; the flag is set as soon as the thread enters its loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void http_listener::stop() {
    if (!listener_.joinable()) return;
    server_->stop();
    listener_.join();
}

}  // namespace dadosbrutos::platform
