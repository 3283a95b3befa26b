/*
 * An HTTP server built on libmicrohttpd and driven by a thread of its own. bind opens the
 * listening socket, and start hands it to an epoll daemon, then starts the worker threads and the
 * server thread. The server thread polls the daemon's epoll descriptor and an eventfd, resumes
 * suspended connections, shuts down sockets past their deadline, and runs the daemon. Each request
 * passes from on_request through dispatch to the filter, then a route or the fallback; its handler
 * runs inline, or on a worker while the connection sleeps. Streamed bodies also suspend when they
 * have nothing to send and are resumed through the eventfd. stop asks for an end, allows a grace
 * period, joins the threads and stops the daemon, in that order.
 */
#include "platform/http_listener.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "platform/fd_owner.h"

namespace dadosbrutos::platform {

namespace {

using clock = std::chrono::steady_clock;
// The "no deadline" value: next_due takes minimums, so it never shortens the poll wait.
constexpr auto never = clock::time_point::max();
// After stop(): how long the streams may take to send what they already hold.
constexpr auto stop_grace = std::chrono::seconds(2);
// The chunk a stream is asked for at most; the connection's own buffer may make it smaller.
constexpr std::size_t stream_block = 4096;
constexpr const char* text_plain = "text/plain; charset=utf-8";

// Folds ASCII letters only, so header names compare case-insensitively: "Content-Length" equals
// "content-length". The four-iterator std::equal returns false when the lengths differ.
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
    });
}

// The local port of a socket, or -1.
int local_port(int fd) {
    // sockaddr_storage is large enough for either family, so IPv4 and IPv6 sockets share one path.
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    return -1;
}

// Deleters, so that the daemon and responses are released by unique_ptr on every return path.
struct daemon_deleter {
    void operator()(MHD_Daemon* d) const noexcept { MHD_stop_daemon(d); }
};
struct response_deleter {
    void operator()(MHD_Response* r) const noexcept { MHD_destroy_response(r); }
};
using response_ptr = std::unique_ptr<MHD_Response, response_deleter>;

// A prefix route matches any path that starts with path; a slow one has its handler run on a
// worker thread.
struct route_entry {
    std::string method;
    std::string path;  // without the '*' of a prefix
    bool prefix;
    http_listener::handler fn;
    bool slow;
};

// The descriptor is kept so that enforce_times can shut the socket down when the deadline passes.
struct connection_entry {
    int fd;
    clock::time_point deadline;  // never: a stream, or a handler on a worker
};

}  // namespace

http_response http_response::text(int status, std::string body, std::string content_type) {
    http_response r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

// The first matching header wins. A header present without a value yields an empty view rather
// than nullopt, so presence stays distinguishable.
std::optional<std::string_view> http_request::header(std::string_view name) const {
    for (const auto& f : fields_)
        if (f.is_header && iequals(f.key, name)) return f.value.value_or(std::string_view{});
    return std::nullopt;
}

// Every value of a repeated header, in the order libmicrohttpd reported them.
std::vector<std::string_view> http_request::headers(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& f : fields_)
        if (f.is_header && iequals(f.key, name)) out.push_back(f.value.value_or(std::string_view{}));
    return out;
}

// Query keys compare exactly, case included, and only GET arguments are searched.
std::optional<std::string_view> http_request::query(std::string_view name) const {
    for (const auto& f : fields_)
        if (!f.is_header && f.key == name) return f.value.value_or(std::string_view{});
    return std::nullopt;
}

struct http_listener::state {
    explicit state(http_settings s) : settings(std::move(s)) {}

    const http_settings settings;
    std::vector<route_entry> routes;
    filter_fn filter;
    handler otherwise;
    fd_owner listen_fd;  // ours until the daemon takes it
    int port = -1;
    fd_owner wake_fd;    // an eventfd: stop() wakes the server's thread with it
    std::unique_ptr<MHD_Daemon, daemon_deleter> daemon;
    std::atomic<bool> stop_requested{false};

    // The server's thread only (and stop() once that thread has ended).
    std::unordered_map<MHD_Connection*, connection_entry> connections;
    // Holding the shared_ptr keeps each attached stream alive until stream_free removes it.
    std::vector<std::shared_ptr<http_stream>> streams;
    // While this is nonzero, run does not end during the grace period, short of the grace running
    // out.
    int on_workers = 0;  // requests whose handler runs on a worker

    std::mutex jobs_mutex;
    std::condition_variable jobs_cv;
    std::deque<std::function<void()>> jobs;
    // Filled by workers under jobs_mutex and swapped out by the server thread in resume_answered.
    std::vector<MHD_Connection*> answered;  // by a worker; the server's thread resumes them
    bool jobs_closed = false;
    std::vector<std::thread> workers;

    std::thread thread;  // last: runs with everything above
};

// What libmicrohttpd calls back, and the server's loop. All on the server's thread, except notify() and the
// workers' jobs; libmicrohttpd itself is only ever called there.
struct http_dispatch {
    using state = http_listener::state;

    // One request's own data, from its first call to its completion.
    struct request_context {
        // Collects the upload until it passes max_body; after that it is emptied and stays empty.
        std::string body;
        bool too_large = false;
        bool dispatched = false;
        // Written by a worker without a lock. The worker then takes jobs_mutex, and the server
        // thread takes it in resume_answered, so the write is visible before on_request reads it.
        std::optional<http_response> result;  // a worker's answer
        http_request request;
    };

    struct stream_holder {
        state* st;
        std::shared_ptr<http_stream> stream;
    };

    // Any thread. libmicrohttpd's own wake-up does not exist when we drive its loop, so ours does it.
    static void wake_server(state& st) {
        // Adds one to the eventfd counter, which makes it readable for poll; run clears it with a
        // single read. The result is ignored: a failed write only means a wake-up is already
        // pending.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto w = ::write(st.wake_fd.get(), &one, sizeof one);
    }

    // Swapped out under the lock, so MHD_resume_connection runs without holding the mutex that
    // workers need.
    static void resume_answered(state& st) {
        std::vector<MHD_Connection*> list;
        {
            std::lock_guard lock(st.jobs_mutex);
            list.swap(st.answered);
        }
        for (auto* c : list) MHD_resume_connection(c);
    }

    static http_response error_response(int status) {
        return http_response::text(status, status == 500 ? "Erro interno.\n" : "Pedido recusado.\n", text_plain);
    }

    static void set_deadline(state& st, MHD_Connection* c, clock::time_point when) {
        if (auto it = st.connections.find(c); it != st.connections.end()) it->second.deadline = when;
    }

    // Takes back the string that make_response handed to libmicrohttpd once the response is
    // destroyed.
    static void free_string(void* cls) { std::unique_ptr<std::string>(static_cast<std::string*>(cls)); }

    // Three kinds of body: a stream, pulled through stream_read with an unknown size; an owned
    // string, freed by free_string; or fixed_body, passed as persistent memory that is never
    // copied. Default headers go on first, then the content type, then the response's own headers.
    static response_ptr make_response(state& st, http_response& r, MHD_Connection* c) {
        response_ptr resp;
        if (r.stream) {
            auto holder = std::make_unique<stream_holder>(stream_holder{&st, r.stream});
            resp.reset(MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, stream_block, &stream_read, holder.get(),
                                                         &stream_free));
            if (!resp) {
                r.stream->closed();  // never attached: its owner lets it go here
                return resp;
            }
            holder.release();  // the response frees it
            // wake_fd_ is set under the stream's mutex because notify reads it from any thread.
            // Until it is set, notify only records woken_.
            r.stream->connection_ = c;
            std::lock_guard lock(r.stream->mutex_);
            r.stream->wake_fd_ = st.wake_fd.get();
        } else if (!r.body.empty()) {
            auto owned = std::make_unique<std::string>(std::move(r.body));
            resp.reset(MHD_create_response_from_buffer_with_free_callback_cls(owned->size(), owned->data(),
                                                                              &free_string, owned.get()));
            if (!resp) return resp;
            owned.release();  // the response frees it
        } else {
            resp.reset(MHD_create_response_from_buffer(r.fixed_body.size(), const_cast<char*>(r.fixed_body.data()),
                                                       MHD_RESPMEM_PERSISTENT));
            if (!resp) return resp;
        }
        for (const auto& [k, v] : st.settings.default_headers)
            MHD_add_response_header(resp.get(), k.c_str(), v.c_str());
        if (!r.content_type.empty())
            MHD_add_response_header(resp.get(), MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
        for (const auto& [k, v] : r.headers) MHD_add_response_header(resp.get(), k.c_str(), v.c_str());
        return resp;
    }

    // The stream pointer is copied before make_response, and it enters st.streams only once the
    // response is queued. MHD_NO makes libmicrohttpd close the connection.
    static MHD_Result answer(state& st, MHD_Connection* c, http_response r) {
        auto stream = r.stream;
        auto resp = make_response(st, r, c);
        if (!resp) return MHD_NO;
        const auto queued = MHD_queue_response(c, static_cast<unsigned>(r.status), resp.get());
        if (queued != MHD_YES) return queued;  // resp goes with this scope, and with it the stream's holder
        if (stream) {
            st.streams.push_back(std::move(stream));
            set_deadline(st, c, never);  // a stream lives as long as its page; the idle timeout catches dead peers
        } else {
            set_deadline(st, c, clock::now() + st.settings.request_deadline);
        }
        return MHD_YES;
    }

    // The views point into libmicrohttpd's memory for this connection. A key given without a value
    // arrives with a null value and is stored as nullopt.
    static MHD_Result collect_field(void* cls, MHD_ValueKind kind, const char* key, std::size_t key_size,
                                    const char* value, std::size_t value_size) {
        auto& fields = *static_cast<std::vector<http_request::field>*>(cls);
        std::optional<std::string_view> v;
        if (value) v = std::string_view(value, value_size);
        fields.push_back({kind == MHD_HEADER_KIND, std::string_view(key, key_size), v});
        return MHD_YES;
    }

    static const route_entry* find_route(const state& st, std::string_view method, std::string_view path) {
        const std::string_view as = method == "HEAD" ? std::string_view("GET") : method;
        for (const auto& r : st.routes) {
            if (r.method != as) continue;
            if (r.prefix ? path.substr(0, r.path.size()) == r.path : path == r.path) return &r;
        }
        return nullptr;
    }

    // Any exception from a handler becomes a 500 response instead of leaving the callback.
    static http_response run_handler(const http_listener::handler& fn, const http_request& req) {
        try {
            return fn(req);
        } catch (...) {
            return error_response(500);
        }
    }

    // Runs once per request, on its final call. The order is: filter, route, fallback handler,
    // 404. The request holds views into url and ctx.body, both of which last until on_completed.
    static MHD_Result dispatch(state& st, MHD_Connection* c, request_context& ctx, const char* url,
                               const char* method) {
        ctx.dispatched = true;
        auto& req = ctx.request;
        req.method_ = method;
        req.path_ = url;
        req.body_ = ctx.body;
        MHD_get_connection_values_n(c, static_cast<MHD_ValueKind>(MHD_HEADER_KIND | MHD_GET_ARGUMENT_KIND),
                                    &collect_field, &req.fields_);
        if (st.filter) {
            std::optional<http_response> early;
            try {
                early = st.filter(req);
            } catch (...) {
                early = error_response(500);
            }
            if (early) return answer(st, c, std::move(*early));
        }
        const route_entry* route = find_route(st, req.method_, req.path_);
        if (!route) {
            if (st.otherwise) return answer(st, c, run_handler(st.otherwise, req));
            http_response none;
            none.status = 404;
            return answer(st, c, std::move(none));
        }
        // For the stored prefix "/api/" and the path "/api/x/y", tail_ becomes "x/y".
        if (route->prefix) req.tail_ = req.path_.substr(route->path.size());
        if (!route->slow) return answer(st, c, run_handler(route->fn, req));

        // The connection sleeps while a worker runs the handler; the worker's answer wakes it. Suspended first:
        // the job may end before this thread gets back here.
        MHD_suspend_connection(c);
        set_deadline(st, c, never);
        ++st.on_workers;
        {
            std::lock_guard lock(st.jobs_mutex);
            // The worker writes its result, then, under the mutex, queues the connection for
            // resumption and wakes the server thread.
            st.jobs.push_back([&st, &ctx, c, fn = &route->fn] {
                ctx.result = run_handler(*fn, ctx.request);
                std::lock_guard done_lock(st.jobs_mutex);
                st.answered.push_back(c);
                wake_server(st);
            });
        }
        st.jobs_cv.notify_one();
        return MHD_YES;
    }

    // libmicrohttpd calls this several times per request. The first call, with a null con_cls,
    // sees the headers only. The next calls bring body chunks. A call with no upload marks the end
    // of the body. After a worker's answer, one more call arrives once the connection is resumed.
    static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                 const char* upload, std::size_t* upload_size, void** con_cls) noexcept {
        auto& st = *static_cast<state*>(cls);
        try {
            if (!*con_cls) {
                auto ctx = std::make_unique<request_context>();
                // A declared body beyond the bound is refused before a byte of it is read.
                if (const char* len = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
                    std::size_t n = 0;
                    const std::string_view s(len);
                    // A Content-Length that does not parse fails with neither error tested here,
                    // so it is not refused at this step. With max_body 1024, "2048" gets a 413 at
                    // once.
                    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
                    ctx->too_large =
                        ec == std::errc::result_out_of_range || (ec == std::errc() && n > st.settings.max_body);
                }
                const bool refuse = ctx->too_large;
                *con_cls = ctx.release();  // on_completed frees it
                return refuse ? answer(st, c, error_response(413)) : MHD_YES;
            }
            auto& ctx = *static_cast<request_context*>(*con_cls);
            if (*upload_size) {
                // A body without a length (chunked) that grows past the bound is read and dropped.
                if (!ctx.too_large && ctx.body.size() + *upload_size > st.settings.max_body) {
                    ctx.too_large = true;
                    std::string().swap(ctx.body);
                }
                if (!ctx.too_large) ctx.body.append(upload, *upload_size);
                *upload_size = 0;
                return MHD_YES;
            }
            // This is the call after a worker's answer resumed the connection.
            if (ctx.result) {
                --st.on_workers;
                auto r = std::move(*ctx.result);
                ctx.result.reset();
                return answer(st, c, std::move(r));
            }
            // Already dispatched but without a result: the call came while a worker runs, so there
            // is nothing to do yet.
            if (ctx.dispatched) return MHD_YES;
            if (ctx.too_large) return answer(st, c, error_response(413));
            return dispatch(st, c, ctx, url, method);
        } catch (...) {
            return MHD_NO;  // the connection is closed
        }
    }

    // Frees the context made on the request's first call, so each request on a keep-alive
    // connection starts fresh.
    static void on_completed(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode) noexcept {
        std::unique_ptr<request_context>(static_cast<request_context*>(*con_cls));
        *con_cls = nullptr;
        // The next request on this connection gets a deadline of its own.
        set_deadline(*static_cast<state*>(cls), c, clock::now() + static_cast<state*>(cls)->settings.request_deadline);
    }

    // Keeps st.connections in step with open connections, so enforce_times and next_due see
    // exactly the live ones.
    static void on_connection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) noexcept {
        auto& st = *static_cast<state*>(cls);
        try {
            if (code == MHD_CONNECTION_NOTIFY_STARTED) {
                const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
                st.connections[c] = {info ? info->connect_fd : -1, clock::now() + st.settings.request_deadline};
            } else {
                st.connections.erase(c);
            }
        } catch (...) {
            // Without an entry the connection only has the idle timeout.
        }
    }

    // s.read returns a byte count above zero, zero when it has nothing yet (setting wake to when
    // it should be asked again), or a negative value for the end. Before sleeping, a woken_ set
    // since the read makes the loop read again, so a notify that lands between the two steps is
    // not lost.
    static ssize_t stream_read(void* cls, std::uint64_t, char* buf, std::size_t max) noexcept {
        auto& s = *static_cast<stream_holder*>(cls)->stream;
        try {
            for (;;) {
                auto wake = never;
                const auto n = s.read(buf, max, wake);
                if (n > 0) return std::min<ssize_t>(n, static_cast<ssize_t>(max));
                if (n < 0 || s.ending_) return MHD_CONTENT_READER_END_OF_STREAM;
                {
                    std::lock_guard lock(s.mutex_);
                    if (std::exchange(s.woken_, false)) continue;
                }
                // A notify() from now on wakes the server's thread, which resumes the connection.
                s.sleeping_ = true;
                // enforce_times resumes the connection once woken_ is set or this time is reached.
                s.wake_at_ = wake;
                MHD_suspend_connection(s.connection_);
                return 0;
            }
        } catch (...) {
            return MHD_CONTENT_READER_END_WITH_ERROR;
        }
    }

    // libmicrohttpd calls this when the response is destroyed. Setting gone_ under the mutex stops
    // notify from writing to the eventfd afterwards. The holder keeps the stream alive until this
    // function returns, even after its entry leaves st.streams.
    static void stream_free(void* cls) noexcept {
        std::unique_ptr<stream_holder> holder(static_cast<stream_holder*>(cls));
        auto& s = *holder->stream;
        {
            std::lock_guard lock(s.mutex_);
            s.gone_ = true;  // no notify() reaches the server from now on
        }
        s.connection_ = nullptr;
        s.sleeping_ = false;
        s.closed();
        auto& list = holder->st->streams;
        list.erase(std::remove(list.begin(), list.end(), holder->stream), list.end());
    }

    // Any thread. The server's thread does the waking: libmicrohttpd is never called from elsewhere.
    static void notify(http_stream& s) {
        std::lock_guard lock(s.mutex_);
        s.woken_ = true;
        if (s.gone_ || s.wake_fd_ < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto w = ::write(s.wake_fd_, &one, sizeof one);
    }

    static void resume(http_stream& s) {
        if (!s.sleeping_) return;
        s.sleeping_ = false;
        s.wake_at_ = never;
        MHD_resume_connection(s.connection_);
    }

    // Cuts off the connections past their deadline and wakes the streams that were notified or whose time has come.
    static void enforce_times(state& st, clock::time_point now) {
        // A connection past its deadline is shut down once: its deadline then becomes never.
        // Checking the port keeps a reused descriptor number from being shut down.
        for (auto& [c, e] : st.connections) {
            if (e.deadline > now) continue;
            // libmicrohttpd sees the end of the socket and closes the connection itself. The port is checked
            // first: a descriptor that is not one of our connections is never touched.
            if (e.fd >= 0 && local_port(e.fd) == st.port) ::shutdown(e.fd, SHUT_RDWR);
            e.deadline = never;
        }
        for (auto& sp : st.streams) {
            if (!sp->sleeping_) continue;
            bool woken = false;
            {
                std::lock_guard lock(sp->mutex_);
                woken = std::exchange(sp->woken_, false);
            }
            // Resumes a sleeping stream that was notified or whose wake time has come.
            if (woken || sp->wake_at_ <= now) resume(*sp);
        }
    }

    // The poll wait is bounded at 60 seconds. For example, a library timeout of 250 ms with a
    // deadline 3 s away gives a 250 ms wait.
    static clock::time_point next_due(state& st, clock::time_point now) {
        auto next = now + std::chrono::seconds(60);
        MHD_UNSIGNED_LONG_LONG ms = 0;
        if (MHD_get_timeout(st.daemon.get(), &ms) == MHD_YES)
            next = std::min(next, now + std::chrono::milliseconds(std::min<MHD_UNSIGNED_LONG_LONG>(ms, 60000)));
        for (const auto& [c, e] : st.connections) next = std::min(next, e.deadline);
        for (const auto& sp : st.streams)
            if (sp->sleeping_) next = std::min(next, sp->wake_at_);
        return next;
    }

    // Quiescing stops new connections from being accepted, and the returned listening socket is
    // closed here. Streams are marked as ending and resumed, so their next read ends them.
    static void begin_stop(state& st) {
        if (const MHD_socket fd = MHD_quiesce_daemon(st.daemon.get()); fd != MHD_INVALID_SOCKET) ::close(fd);
        for (auto& sp : st.streams) {
            sp->ending_ = true;
            resume(*sp);
        }
    }

    // Each pass waits, drains the eventfd, resumes connections answered by workers, enforces
    // deadlines and wake times, and then runs the daemon, so connections resumed in a pass are
    // served in that same pass.
    static void run(state& st) {
        pthread_setname_np(pthread_self(), st.settings.name.c_str());
        const auto* info = MHD_get_daemon_info(st.daemon.get(), MHD_DAEMON_INFO_EPOLL_FD);
        const int epoll_fd = info ? info->epoll_fd : -1;
        auto grace_end = never;
        for (;;) {
            auto now = clock::now();
            const auto next = std::min(next_due(st, now), grace_end);
            // Rounded up to whole milliseconds, so the thread does not wake just before a due time
            // and spin.
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, clock::duration::zero()));
            pollfd fds[2] = {{epoll_fd, POLLIN, 0}, {st.wake_fd.get(), POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(wait.count()));
            if (fds[1].revents & POLLIN) {
                std::uint64_t n;
                [[maybe_unused]] const auto r = ::read(st.wake_fd.get(), &n, sizeof n);
            }
            now = clock::now();
            resume_answered(st);
            enforce_times(st, now);
            if (st.stop_requested.load() && grace_end == never) {
                grace_end = now + stop_grace;
                begin_stop(st);
            }
            MHD_run(st.daemon.get());
            // The loop ends only after stop, once no stream or worker request remains, or when the
            // grace period runs out.
            if (grace_end != never && ((st.streams.empty() && st.on_workers == 0) || now >= grace_end)) return;
        }
    }

    // A worker leaves only when the queue is both closed and empty, so jobs queued before stop
    // still run.
    static void work(state& st, std::size_t k) {
        const std::string name = st.settings.name + "-" + std::to_string(k);
        pthread_setname_np(pthread_self(), name.c_str());
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(st.jobs_mutex);
                st.jobs_cv.wait(lock, [&] { return st.jobs_closed || !st.jobs.empty(); });
                if (st.jobs.empty()) return;  // closed, and nothing left to answer
                job = std::move(st.jobs.front());
                st.jobs.pop_front();
            }
            job();
        }
    }
};

void http_stream::notify() { http_dispatch::notify(*this); }

http_listener::http_listener(http_settings settings) : state_(std::make_unique<state>(std::move(settings))) {}

http_listener::~http_listener() { stop(); }

// A trailing '*' makes the route a prefix route; the star itself is not stored.
void http_listener::route(std::string method, std::string path, handler h, bool slow) {
    const bool prefix = !path.empty() && path.back() == '*';
    if (prefix) path.pop_back();
    state_->routes.push_back({std::move(method), std::move(path), prefix, std::move(h), slow});
}

void http_listener::filter(filter_fn f) { state_->filter = std::move(f); }

void http_listener::otherwise(handler h) { state_->otherwise = std::move(h); }

// Tries each resolved address in turn and keeps the first one that binds and listens. It returns
// the port the socket actually got, so port 0 yields the kernel-chosen port, or -1 if none worked.
int http_listener::bind(const std::string& address, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    for (const addrinfo* a = found; a; a = a->ai_next) {
        fd_owner fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!fd) continue;
        // Reuse of an address in TIME_WAIT only; no SO_REUSEPORT.
        const int yes = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0) continue;
        // A small backlog: past it the kernel holds the clients back, not our descriptors.
        if (::listen(fd.get(), state_->settings.backlog) != 0) continue;
        const int p = local_port(fd.get());
        if (p <= 0) continue;
        state_->listen_fd = std::move(fd);
        state_->port = p;
        return p;
    }
    return -1;
}

// Throws if already started or not yet bound. The eventfd must exist before the server thread
// runs, and the daemon before the workers and thread that use it.
void http_listener::start() {
    auto& st = *state_;
    if (st.daemon) throw std::logic_error("http_listener already started");
    if (!st.listen_fd) throw std::logic_error("http_listener not bound");
    st.wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!st.wake_fd) throw std::runtime_error("eventfd failed");
    const MHD_socket listen_fd = st.listen_fd.release();  // the daemon closes it from here on
    st.daemon.reset(MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &http_dispatch::on_request, &st,
        MHD_OPTION_LISTEN_SOCKET, listen_fd,                                                  //
        MHD_OPTION_CONNECTION_LIMIT, st.settings.max_connections,                             //
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, st.settings.connection_memory,                    //
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(st.settings.idle_timeout.count()),  //
        MHD_OPTION_NOTIFY_COMPLETED, &http_dispatch::on_completed, &st,                       //
        MHD_OPTION_NOTIFY_CONNECTION, &http_dispatch::on_connection, &st,                     //
        MHD_OPTION_END));
    if (!st.daemon) throw std::runtime_error("libmicrohttpd did not start");
    // Workers are numbered from 1; the number only goes into the thread name.
    for (unsigned k = 1; k <= st.settings.workers; ++k)
        st.workers.emplace_back([&st, k] { http_dispatch::work(st, k); });
    st.thread = std::thread([&st] { http_dispatch::run(st); });
}

// Without a daemon, only the listening socket is closed, so a second call (and the destructor
// after stop) does nothing more. The server thread is joined first, after its grace period. Then
// the job queue closes and the workers finish and join. Then remaining connections are resumed and
// run once, before the daemon stops.
void http_listener::stop() {
    auto& st = *state_;
    if (!st.daemon) {
        st.listen_fd.reset();
        return;
    }
    st.stop_requested = true;
    http_dispatch::wake_server(st);
    if (st.thread.joinable()) st.thread.join();
    {
        std::lock_guard lock(st.jobs_mutex);
        st.jobs_closed = true;
    }
    st.jobs_cv.notify_all();
    for (auto& t : st.workers) t.join();
    st.workers.clear();
    // Takes in what the workers resumed; no connection may be left asleep when the daemon stops.
    http_dispatch::resume_answered(st);
    for (auto& sp : st.streams) http_dispatch::resume(*sp);
    MHD_run(st.daemon.get());
    st.daemon.reset();
}

}  // namespace dadosbrutos::platform
