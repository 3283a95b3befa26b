#pragma once
// http_listener: one HTTP server of the process, a libmicrohttpd daemon driven by one thread of its own, set up the
// same way for every server so that no client can take more than its share:
// - at most max_connections at once; the rest wait in a small kernel backlog, never in our descriptors;
// - a fixed memory per connection, which bounds the request line and the header block (414 or 431 beyond it);
// - a bounded body (413 beyond it);
// - an idle timeout, and a deadline for receiving a whole request and for sending its answer (a slow client is
//   cut off however it trickles);
// - no SO_REUSEPORT (which would let another process share the port and its requests).
//
// Routes (method and path) are installed before start(). Handlers run on the server's thread and must be quick; a
// route marked slow runs on a small pool of workers while its connection waits. A response may be a stream: its
// connection sleeps while the stream has nothing to send and wakes on notify() or at the time the stream asks for.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct MHD_Connection;

namespace dadosbrutos::platform {

using http_headers = std::vector<std::pair<std::string, std::string>>;

struct http_settings {
    std::string name;                    // of the server's thread (at most 13 characters); workers add "-<k>"
    unsigned max_connections = 64;
    std::size_t connection_memory = 16 * 1024;  // the request line and the header block fit in part of it
    std::size_t max_body = 4 * 1024;
    std::chrono::seconds idle_timeout{5};
    std::chrono::seconds request_deadline{10};
    int backlog = 16;
    unsigned workers = 0;                // threads for the slow routes
    http_headers default_headers;        // on every answer of our own
};

// A request as the handler sees it. Valid during the handler call only.
class http_request {
public:
    std::string_view method() const noexcept { return method_; }
    std::string_view path() const noexcept { return path_; }
    // What follows the route's prefix (a route "/x/*" matched by "/x/abc" gives "abc"); empty for exact routes.
    std::string_view tail() const noexcept { return tail_; }
    std::string_view body() const noexcept { return body_; }
    // First value of a header (name case-insensitive); nullopt when absent.
    std::optional<std::string_view> header(std::string_view name) const;
    // Every value of a header, in the order received.
    std::vector<std::string_view> headers(std::string_view name) const;
    // A query parameter; "" when present without a value, nullopt when absent.
    std::optional<std::string_view> query(std::string_view name) const;

private:
    friend struct http_dispatch;
    struct field {
        bool is_header;
        std::string_view key;
        std::optional<std::string_view> value;
    };
    std::string_view method_;
    std::string_view path_;
    std::string_view tail_;
    std::string_view body_;
    std::vector<field> fields_;
};

class http_stream;

struct http_response {
    int status = 200;
    std::string content_type;
    std::string body;
    // Used instead of body when body is empty: text that outlives the server (no copy is made).
    std::string_view fixed_body;
    http_headers headers;
    // When set, the body is this stream (sent chunked); body and fixed_body are not used.
    std::shared_ptr<http_stream> stream;

    static http_response text(int status, std::string body, std::string content_type);
};

// The body of a streamed answer. The server reads it on its own thread; the owner feeds it from any thread and
// calls notify() when there is something new.
class http_stream {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::ptrdiff_t end_of_stream = -1;

    virtual ~http_stream() = default;

    // Wakes the connection if it sleeps. Any thread; also fine once the connection is gone.
    void notify();

    // Server's thread. Copies up to max bytes into buf and returns how many; 0 puts the connection to sleep until
    // notify() or until wake_at (left as it is: no timed wake); end_of_stream ends the answer.
    virtual std::ptrdiff_t read(char* buf, std::size_t max, clock::time_point& wake_at) = 0;
    // The connection is done with the stream (ended, dropped or the server stopped). Server's thread, once.
    virtual void closed() noexcept {}

private:
    friend struct http_dispatch;
    std::mutex mutex_;
    int wake_fd_ = -1;      // the server's wake-up; under mutex_
    bool woken_ = false;    // under mutex_: a notify() came since the last read
    bool gone_ = false;     // under mutex_
    // The server's thread only: every call into libmicrohttpd stays there.
    MHD_Connection* connection_ = nullptr;
    bool sleeping_ = false;
    bool ending_ = false;   // the server stops: end once nothing is ready
    clock::time_point wake_at_ = clock::time_point::max();
};

class http_listener {
public:
    using handler = std::function<http_response(const http_request&)>;
    // An answer ends the request before routing; nullopt lets it through.
    using filter_fn = std::function<std::optional<http_response>(const http_request&)>;

    explicit http_listener(http_settings settings);
    ~http_listener();
    http_listener(const http_listener&) = delete;
    http_listener& operator=(const http_listener&) = delete;

    // path: exact, or a prefix when it ends with '*'. GET routes also answer HEAD (headers only). A slow route
    // runs on a worker. Install before start().
    void route(std::string method, std::string path, handler h, bool slow = false);
    void filter(filter_fn f);
    // Answers what no route matched (default: 404, no body).
    void otherwise(handler h);

    // Binds address:port (port 0: any free port) and returns the port, or -1 when it cannot be bound.
    int bind(const std::string& address, int port);
    // Serves on the server's thread; throws std::runtime_error when the server cannot start.
    void start();
    // Stops accepting, lets the streams send what they hold (bounded), waits for the workers and the server's
    // thread, closes every connection. Idempotent.
    void stop();

private:
    friend struct http_dispatch;
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace dadosbrutos::platform
