#include "platform/mqtt_client.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/main_loop.h"
#include "common/uRegisterLog.h"
#include "platform/thread_name.h"

namespace dadosbrutos::platform {

namespace {

constexpr std::string_view log_label = "mqtt_client";
constexpr const char* system_ca_path = "/etc/ssl/certs";
// How long disconnect() lets the DISCONNECT packet leave before it cuts the connection.
constexpr auto disconnect_grace = std::chrono::seconds(2);
// Packets read in one burst before the loop polls again (and so sends what is queued, pings, etc.).
constexpr int read_burst = 4096;
// A delivery buffer that grew beyond this during a burst is given back instead of kept.
constexpr std::size_t kept_batch_bytes = std::size_t(64) << 20;
// Received messages wait for the main loop until there are this many, or the oldest has waited hand_over_delay: a
// wake of the loop thread costs more than handling a message, and handing over one message at a time wakes it for
// every message whenever it keeps up with the broker.
constexpr std::size_t hand_over_records = 1024;
constexpr auto hand_over_delay = std::chrono::milliseconds(1);
// While messages stream in, the socket wakes the network thread once this much has arrived, not at every message.
constexpr int stream_bytes = 4096;
// How long the network thread waits for room in a full queue before it sends what is queued and looks at the
// keepalive and at a stop request again.
constexpr auto room_slice = std::chrono::milliseconds(10);
// How often a wait of the opening looks at a stop request.
constexpr auto opening_slice = std::chrono::milliseconds(100);
// Filters per SUBSCRIBE when everything is subscribed again.
constexpr std::size_t resubscribe_chunk = 256;

std::once_flag lib_once;

void ensure_library() {
    std::call_once(lib_once, [] { mosquitto_lib_init(); });
}

std::string make_client_id() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::mt19937_64 generator((std::uint64_t(device()) << 32) ^ device());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
    std::string id(23, '0');
    for (char& c : id) c = alphabet[pick(generator)];
    return id;
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void report_callback_failure(std::string_view where, const char* what) noexcept {
    std::string text;
    try {
        text.append("Erro interno no cliente MQTT (").append(where).append("): ").append(what ? what : "desconhecido");
    } catch (...) {
        return;
    }
    TRegisterLog::Log(log_label, text, true);
}

std::string not_connected_text(std::string_view action) {
    std::string text("Cliente MQTT não conectado: não foi possível ");
    text.append(action).append(".");
    return text;
}

// Why a libmosquitto call failed, empty when it did not: errno's text when the library says errno holds the cause,
// else the library's. The reading for callers that must not throw (the network loop) or that report a failure
// instead (a connection attempt); pass errno as the call left it.
std::string mosq_failure(int rc, int saved_errno) {
    if (rc == MOSQ_ERR_SUCCESS) return {};
    if (rc == MOSQ_ERR_ERRNO && saved_errno != 0) return std::system_category().message(saved_errno);
    return mosquitto_strerror(rc);
}

template <class Text>
std::string text_of(const Text& text) {
    if constexpr (std::is_invocable_v<const Text&>) {
        return text();
    } else {
        return std::string(text);
    }
}

// The one way a libmosquitto return code becomes an exception: nothing on success, else mqtt_error "<what>: <why>".
// A request given its action and refused for want of a connection (lost after our own check) gets the same error
// as that check. Texts may be callables, built only on failure, so that a request that succeeds allocates nothing.
// Reads errno: call it straight after the library call.
template <class What, class Action = std::string_view>
void check_mosq(int rc, const What& what, const Action& action = {}) {
    if (rc == MOSQ_ERR_SUCCESS) [[likely]] return;
    const int saved_errno = errno;
    if (rc == MOSQ_ERR_NO_CONN) {
        if (const std::string act = text_of(action); !act.empty()) throw mqtt_error(not_connected_text(act));
    }
    std::string text = text_of(what);
    throw mqtt_error(text.append(": ").append(mosq_failure(rc, saved_errno)));
}

std::string timeout_text(std::chrono::milliseconds bound) {
    return "tempo esgotado ao conectar (" + std::to_string((bound.count() + 999) / 1000) + " s)";
}

// A name lookup that an attempt can give up on: getaddrinfo cannot be interrupted, so it runs on a detached thread
// of its own that owns everything it touches, and ends by itself whenever the resolver answers.
class host_lookup {
public:
    static std::shared_ptr<host_lookup> start(const std::string& host) {
        auto lookup = std::make_shared<host_lookup>();
        std::thread([lookup, host] {
            name_this_thread("mqtt-dns");
            lookup->run(host);
        }).detach();
        return lookup;
    }
    // Waits at most until the bound; true once the lookup has ended.
    bool wait(std::chrono::steady_clock::time_point bound) {
        std::unique_lock lock(mutex_);
        return done_cv_.wait_until(lock, bound, [this] { return done_; });
    }
    // After an ended lookup: the numeric addresses in the resolver's order, or why there are none.
    const std::vector<std::string>& addresses() const noexcept { return addresses_; }
    const std::string& error() const noexcept { return error_; }

private:
    struct addrinfo_deleter {
        void operator()(addrinfo* a) const noexcept { freeaddrinfo(a); }
    };

    void run(const std::string& host) noexcept {
        std::vector<std::string> found;
        std::string why;
        try {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_ADDRCONFIG;
            addrinfo* raw = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
            const std::unique_ptr<addrinfo, addrinfo_deleter> list(raw);
            if (rc != 0) {
                why = rc == EAI_SYSTEM ? std::system_category().message(errno) : ::gai_strerror(rc);
            }
            for (const addrinfo* a = list.get(); a; a = a->ai_next) {
                char text[NI_MAXHOST];
                if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
                    std::find(found.begin(), found.end(), text) == found.end())
                    found.emplace_back(text);
            }
            if (found.empty() && why.empty()) why = "nenhum endereço para " + host;
        } catch (const std::exception& e) {
            why = e.what();
        }
        {
            std::lock_guard lock(mutex_);
            addresses_ = std::move(found);
            error_ = std::move(why);
            done_ = true;
        }
        done_cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::vector<std::string> addresses_;
    std::string error_;
};

}  // namespace

TTMSMQTTConnectionStatus connack_status(int return_code) noexcept {
    using enum TTMSMQTTConnectionStatus;
    switch (return_code) {
        case 0: return csConnected;
        case 1: return csConnectionRejected_InvalidProtocolVersion;
        case 2: return csConnectionRejected_InvalidIdentifier;
        case 3: return csConnectionRejected_ServerUnavailable;
        case 4: return csConnectionRejected_InvalidCredentials;
        case 5: return csConnectionRejected_ClientNotAuthorized;
        default: return csNotConnected;
    }
}

void mqtt_client::mosq_deleter::operator()(mosquitto* m) const noexcept { mosquitto_destroy(m); }

void mqtt_client::message_batch::clear() noexcept {
    records.clear();
    bytes.clear();
}

mqtt_client::mqtt_client(dadosbrutos::main_loop& loop) : loop_(loop), client_id_(make_client_id()) {
    ensure_library();
    mosq_.reset(mosquitto_new(client_id_.c_str(), true, this));
    if (!mosq_) {
        throw mqtt_error("Não foi possível criar o cliente MQTT: " + std::system_category().message(errno));
    }
    wake_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_fd_) throw mqtt_error("Não foi possível criar o cliente MQTT: " + std::system_category().message(errno));
}

mqtt_client::~mqtt_client() {
    std::lock_guard op(op_mutex_);
    generation_.fetch_add(1);  // whatever is still posted is stale
    stop_network();
}

void mqtt_client::configure(settings s) {
    std::lock_guard lock(settings_mutex_);
    settings_ = std::move(s);
}

mqtt_client::settings mqtt_client::current_settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

std::string mqtt_client::last_error() const {
    std::lock_guard lock(last_error_mutex_);
    return last_error_;
}

void mqtt_client::set_last_error(std::string text) {
    std::lock_guard lock(last_error_mutex_);
    last_error_ = std::move(text);
}

void mqtt_client::set_status_handler(status_handler h) {
    auto shared = h ? std::make_shared<const status_handler>(std::move(h)) : nullptr;
    std::lock_guard lock(status_mutex_);
    status_handler_ = std::move(shared);
}

void mqtt_client::set_publish_handler(publish_handler h) {
    auto shared = h ? std::make_shared<const publish_handler>(std::move(h)) : nullptr;
    {
        std::lock_guard lock(publish_handler_mutex_);
        publish_handler_ = std::move(shared);
    }
    publish_handler_version_.fetch_add(1, std::memory_order_release);
}

void mqtt_client::set_oversize_handler(oversize_handler h) {
    auto shared = h ? std::make_shared<const oversize_handler>(std::move(h)) : nullptr;
    std::lock_guard lock(publish_handler_mutex_);
    oversize_handler_ = std::move(shared);
}

std::size_t mqtt_client::queued_bytes() const {
    std::lock_guard lock(incoming_mutex_);
    return incoming_.held_bytes();
}

bool mqtt_client::is_connected() const { return connected_.load(); }

// ---- connection ------------------------------------------------------------------------------------------------

void mqtt_client::prepare_handle(const settings& s) {
    std::unique_lock lock(handle_mutex_);
    mosquitto* m = mosq_.get();
    // A fresh handle for every attempt, so that nothing of the last settings (TLS above all) stays behind.
    if (s.persistent_session && s.client_id.empty()) throw mqtt_error("Sessão persistente MQTT sem identificação do cliente");
    const std::string& id = s.persistent_session ? s.client_id : client_id_;
    check_mosq(mosquitto_reinitialise(m, id.c_str(), !s.persistent_session, this), "Falha ao preparar o cliente MQTT");
    subscription_qos_ = s.persistent_session ? 1 : 0;
    mosquitto_connect_with_flags_callback_set(m, &mqtt_client::on_connect_cb);
    mosquitto_disconnect_callback_set(m, &mqtt_client::on_disconnect_cb);
    mosquitto_message_callback_set(m, &mqtt_client::on_message_cb);
    mosquitto_subscribe_callback_set(m, &mqtt_client::on_subscribe_cb);
    // Only while the connection opens: the library formats a line for every packet once a log callback is set.
    mosquitto_log_callback_set(m, &mqtt_client::on_log_cb);
    {
        std::lock_guard tls(tls_error_mutex_);
        tls_error_.clear();
    }
    {
        std::lock_guard pending(subscriptions_mutex_);
        awaiting_suback_.clear();  // ids of an ended connection
        session_filters_.clear();  // a clean session starts without subscriptions
    }
    check_mosq(mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "Versão de protocolo MQTT");
    // Requests from other threads are queued and written by the network thread.
    check_mosq(mosquitto_threaded_set(m, true), "Falha ao preparar o cliente MQTT");
    if (!s.username.empty()) {
        check_mosq(mosquitto_username_pw_set(m, s.username.c_str(), s.password.empty() ? nullptr : s.password.c_str()),
                   "Usuário MQTT inválido");
    }
    if (!s.will_topic.empty()) {
        if (s.will_payload.size() > std::size_t(INT_MAX)) throw mqtt_error("Last will MQTT grande demais");
        check_mosq(mosquitto_will_set(m, s.will_topic.c_str(), int(s.will_payload.size()), s.will_payload.data(), 0,
                                      s.will_retain),
                   [&] { return "Last will MQTT inválido (" + s.will_topic + ")"; });
    }
    if (s.use_ssl) {
        const bool own_ca = !s.ca_file.empty();
        check_mosq(mosquitto_tls_set(m, own_ca ? s.ca_file.c_str() : nullptr, own_ca ? nullptr : system_ca_path,
                                     nullptr, nullptr, nullptr),
                   [&] {
                       return "Certificado CA do broker MQTT inválido (" +
                              (own_ca ? s.ca_file : std::string(system_ca_path)) + ")";
                   });
        check_mosq(mosquitto_tls_opts_set(m, s.tls_insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr, nullptr),
                   "Falha ao configurar TLS do MQTT");
        check_mosq(mosquitto_tls_insecure_set(m, s.tls_insecure), "Falha ao configurar TLS do MQTT");
    }
}

void mqtt_client::connect() {
    using enum TTMSMQTTConnectionStatus;
    const settings s = current_settings();
    // Nothing to try: an error of the caller's, not an attempt that failed (which would trigger a restart).
    if (s.host.empty()) throw mqtt_error("Nenhum broker MQTT configurado (broker_hostname vazio ou config/conf.json ausente).");
    const auto started = std::chrono::steady_clock::now();
    const std::string where = "Falha ao conectar ao broker MQTT " + s.host + ":" + std::to_string(s.port) + ": ";
    const attempt_start attempt = begin_attempt(s, where);
    if (attempt.blocked) {
        report_now(csConnecting, attempt.generation);
        report_now(csConnectionRejected_ServerUnavailable, attempt.generation);
        return;
    }
    struct in_progress_guard {
        mqtt_client& c;
        ~in_progress_guard() {
            std::lock_guard op(c.op_mutex_);
            c.connect_in_progress_ = false;
        }
    } guard{*this};

    report_now(csConnecting, attempt.generation);
    if (!start_network(s, started, attempt.generation)) return;  // a disconnect() came in between and has reported
    wait_for_opening(s.connect_timeout);
    if (opening_failed(s.connect_timeout, where, attempt.generation))
        report_now(csConnectionRejected_ServerUnavailable, attempt.generation);
}

mqtt_client::attempt_start mqtt_client::begin_attempt(const settings& s, const std::string& where) {
    std::lock_guard op(op_mutex_);
    // An abandoned attempt still inside the library (its own name lookup) holds the handle: this attempt fails at
    // once, and a later one finds the handle free.
    const bool blocked = !connect_in_progress_ && net_running_.load() && stop_requested_.load();
    if (!blocked && (connect_in_progress_ || net_running_.load())) {
        throw mqtt_error("Já existe uma conexão MQTT ativa ou em andamento.");
    }
    if (blocked) {
        set_last_error(where + "a tentativa anterior ainda não terminou");
    } else {
        if (network_.joinable()) network_.join();  // its connection has ended
        prepare_handle(s);
        connect_in_progress_ = true;
        connected_ = false;
        connack_rc_ = -1;
    }
    return {generation_.fetch_add(1) + 1, blocked};
}

bool mqtt_client::start_network(const settings& s, std::chrono::steady_clock::time_point started,
                                std::uint64_t generation) {
    std::lock_guard op(op_mutex_);
    if (generation_.load() != generation) return false;
    {
        std::lock_guard attempt(attempt_mutex_);
        attempt_phase_ = attempt_phase::opening;
        attempt_failure_.clear();
        stop_requested_ = false;
    }
    net_generation_ = generation;
    persistent_session_ = s.persistent_session;
    max_message_bytes_ = s.max_message_bytes;
    max_queued_bytes_ = s.max_queued_bytes > 0 ? s.max_queued_bytes
                                               : std::max(min_queued_bytes, 4 * s.max_message_bytes);
    net_running_ = true;
    try {
        attempt_target target{
            s.host, s.port, s.keepalive_s, s.use_ssl, s.connect_timeout, started + s.connect_timeout, generation};
        network_ = std::thread([this, target = std::move(target)] { network_main(target); });
    } catch (const std::exception& e) {
        net_running_ = false;
        decide_attempt(attempt_phase::failed, e.what());
    }
    return true;
}

void mqtt_client::wait_for_opening(std::chrono::milliseconds timeout) {
    // The network thread decides by the deadline (it looks every opening_slice); the margin only covers a
    // scheduler that is late.
    const auto decided = [this] {
        std::lock_guard attempt(attempt_mutex_);
        return attempt_phase_ != attempt_phase::opening;
    };
    const auto bound = timeout + std::chrono::seconds(1);
    if (loop_.is_loop_thread()) {
        loop_.wait_until(decided, bound);
    } else {
        std::unique_lock attempt(attempt_mutex_);
        attempt_cv_.wait_for(attempt, bound, [this] { return attempt_phase_ != attempt_phase::opening; });
    }
}

bool mqtt_client::opening_failed(std::chrono::milliseconds timeout, const std::string& where,
                                 std::uint64_t generation) {
    std::lock_guard op(op_mutex_);
    if (generation_.load() != generation) return false;  // a disconnect() came meanwhile and has reported
    std::string failure;
    {
        std::lock_guard attempt(attempt_mutex_);
        if (attempt_phase_ == attempt_phase::open) return false;  // the broker's answer comes on the main loop
        if (attempt_phase_ == attempt_phase::opening) {
            // Stuck where it cannot look at the clock (the library's own name lookup): told to end, not joined.
            stop_requested_ = true;
            attempt_phase_ = attempt_phase::failed;
            attempt_failure_ = timeout_text(timeout);
        }
        failure = attempt_failure_;
    }
    if (!net_running_.load() && network_.joinable()) network_.join();  // it has ended
    set_last_error(where + failure);
    return true;
}

void mqtt_client::disconnect() {
    std::uint64_t generation = 0;
    bool had_connection = false;
    {
        std::lock_guard op(op_mutex_);
        // A thread not yet joined stands for a connection whose end may not have been delivered yet.
        had_connection = connect_in_progress_ || network_.joinable();
        generation = generation_.fetch_add(1) + 1;
        stop_network();
    }
    if (had_connection) report_now(TTMSMQTTConnectionStatus::csNotConnected, generation);
}

void mqtt_client::stop_network() noexcept {
    if (!network_.joinable()) return;
    // Before the broker accepted there is no session to close politely: cut at once.
    stop_deadline_ns_ =
        steady_ns() + (connected_.load() ? std::chrono::nanoseconds(disconnect_grace).count() : 0);
    bool in_loop;
    {
        std::lock_guard attempt(attempt_mutex_);
        stop_requested_ = true;
        in_loop = attempt_phase_ == attempt_phase::open;
    }
    attempt_cv_.notify_all();
    room_cv_.notify_all();
    {
        std::lock_guard lock(durability_mutex_);  // a waiter between its test and its sleep hears the stop
    }
    durability_cv_.notify_all();
    // While the connection is being opened the handle is the network thread's alone: it sees the request within an
    // opening slice. Once the broker accepted, the network thread queues the DISCONNECT itself.
    if (in_loop) {
        if (connected_.load()) {
            wake_network();
        } else {
            std::shared_lock lock(handle_mutex_);
            mosquitto_disconnect(mosq_.get());  // queued; wakes the network thread, which sends it and ends
        }
    }
    network_.join();
    stop_requested_ = false;
    connected_ = false;
}

void mqtt_client::decide_attempt(attempt_phase phase, std::string failure) noexcept {
    {
        std::lock_guard attempt(attempt_mutex_);
        attempt_phase_ = phase;
        attempt_failure_ = std::move(failure);
    }
    attempt_cv_.notify_all();
    loop_.wake();
}

std::string mqtt_client::open_connection(const attempt_target& target) {
    mosquitto* m = mosq_.get();
    const auto stopping = [this] { return stop_requested_.load(); };
    auto lookup = host_lookup::start(target.host);
    while (!lookup->wait(std::min(target.deadline, std::chrono::steady_clock::now() + opening_slice))) {
        if (stopping()) return {};
        if (std::chrono::steady_clock::now() >= target.deadline) return timeout_text(target.timeout);
    }
    if (!lookup->error().empty()) return lookup->error();
    // Each address in the resolver's order until one takes the connection. TLS needs the host name itself (the
    // server name sent and the certificate checked): the library looks it up again, straight after ours answered,
    // and takes its first address.
    std::vector<std::string> candidates = lookup->addresses();
    if (target.use_ssl) candidates.assign(1, target.host);
    std::string failure;
    for (const auto& address : candidates) {
        errno = 0;
        // Non-blocking: the TCP connect goes on while this thread watches the clock.
        int rc = mosquitto_connect_async(m, address.c_str(), target.port, target.keepalive_s);
        if (rc != MOSQ_ERR_SUCCESS) {
            // A connection that opens at once may end its TLS handshake here, before the loop ever runs.
            failure = opening_failure(rc, errno);
            continue;
        }
        const int fd = mosquitto_socket(m);
        if (fd < 0) return "sem socket";
        for (;;) {
            if (stopping()) return {};
            const auto now = std::chrono::steady_clock::now();
            if (now >= target.deadline) return timeout_text(target.timeout);
            pollfd p{fd, POLLOUT, 0};
            const auto slice = std::min<std::chrono::steady_clock::duration>(target.deadline - now, opening_slice);
            const int ready = ::poll(&p, 1, int(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
            if (ready < 0 && errno != EINTR) return std::system_category().message(errno);
            if (ready > 0) break;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error == 0) return {};
        failure = std::system_category().message(error);
    }
    return failure;
}

void mqtt_client::network_main(attempt_target target) noexcept {
    name_this_thread("mqtt-net");
    if (!finish_opening(target)) return;
    const connection_end end = run_connection(target);
    turn_durability_.reset();  // its owner may go once the connection has ended
    report_end(target, end);
}

bool mqtt_client::finish_opening(const attempt_target& target) noexcept {
    std::string failure;
    try {
        failure = open_connection(target);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    bool proceed = false;
    {
        std::lock_guard attempt(attempt_mutex_);
        proceed = failure.empty() && !stop_requested_.load();
        if (proceed) attempt_phase_ = attempt_phase::open;
    }
    if (!proceed) {
        if (const int fd = mosquitto_socket(mosq_.get()); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        net_running_ = false;  // before the verdict: whoever hears it may connect again at once
        decide_attempt(attempt_phase::failed, std::move(failure));
        return false;
    }
    attempt_cv_.notify_all();
    loop_.wake();
    return true;
}

mqtt_client::connection_end mqtt_client::run_connection(const attempt_target& target) noexcept {
    mosquitto* m = mosq_.get();
    bool cut = false;
    // The library's loop protocol: each call answers MOSQ_ERR_SUCCESS while the connection lives; anything else
    // ends it, and why is read once the loop is left.
    connection_end end;
    std::uint64_t seen = 0;  // received_ at the last look
    bool streaming = false;  // the socket wakes this thread per stream_bytes, not per byte
    bool paused = false;     // the queue is full: nothing is read
    const int fd = mosquitto_socket(m);
    const auto set_lowat = [fd](int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes); };
    disconnect_sent_ = false;
    acks_held_ = false;
    left_with_broker_ = 0;
    for (;;) {
        {
            // What keeps the messages of this turn: looked up once a turn, not once a message.
            std::lock_guard lock(durability_mutex_);
            if (turn_durability_ != durability_) turn_durability_ = durability_;
        }
        const bool stopping = stop_requested_.load();
        if (stopping && !disconnect_sent_ && connected_.load(std::memory_order_relaxed)) send_disconnect();
        // While messages stream in, the socket wakes this thread once stream_bytes have arrived instead of once a
        // message: one wake reads many, and the wake is the data's, so a reader that fell behind is woken at once.
        // A pause in the stream (a millisecond without a message) goes back to waking on the first byte, so that a
        // lone message still arrives at once.
        const bool arrived = received_ != seen;
        seen = received_;
        if (arrived != streaming && !stopping) {
            streaming = arrived;
            set_lowat(streaming ? stream_bytes : 1);
        }
        if (queue_full_.load(std::memory_order_relaxed)) {
            if (!paused) reading_pauses_.fetch_add(1, std::memory_order_relaxed);
            paused = true;
            end.rc = wait_for_room();
            if (end.rc != MOSQ_ERR_SUCCESS) break;
            if (stopping && steady_ns() > stop_deadline_ns_.load()) break;  // the DISCONNECT did not leave in time
            continue;
        }
        paused = false;
        // A batch waiting for its hand-over bounds the wait (the library counts in milliseconds).
        const int waiting = hand_over(false);
        const int timeout = stopping ? 100 : streaming ? 1 : waiting >= 0 ? std::max(waiting, 1) : 1000;
        // Until the broker accepts, the library's own loop (it also drives the TLS handshake).
        end.rc = connected_.load(std::memory_order_relaxed) ? poll_connected(timeout) : mosquitto_loop(m, timeout, 1);
        if (end.rc != MOSQ_ERR_SUCCESS) break;
        // A broker that took the connection but does not answer (or a TLS handshake that does not end): the
        // attempt is over at its deadline.
        if (!stopping && connack_rc_.load() < 0 && std::chrono::steady_clock::now() >= target.deadline) {
            end.timed_out = true;
            break;
        }
        end.rc = read_waiting();
        if (end.rc != MOSQ_ERR_SUCCESS) break;
        if (stopping && !cut && steady_ns() > stop_deadline_ns_.load()) {
            // The DISCONNECT did not leave in time: cut the connection; the next read ends it.
            cut = true;
            if (const int now = mosquitto_socket(m); now >= 0) ::shutdown(now, SHUT_RDWR);
        }
    }
    end.saved_errno = errno;  // before shutdown() overwrites it
    linger_after_disconnect();
    return end;
}

int mqtt_client::read_waiting() noexcept {
    // The loop reads one packet per poll; read everything already waiting before polling again, so that the socket
    // is emptied as fast as the broker fills it.
    if (!connected_.load(std::memory_order_relaxed) || disconnect_sent_) return MOSQ_ERR_SUCCESS;
    int rc = MOSQ_ERR_SUCCESS;
    for (int i = 0; i < read_burst && !queue_full_.load(std::memory_order_relaxed); ++i) {
        errno = 0;
        rc = mosquitto_loop_read(mosq_.get(), 1);
        // A read that succeeded with EAGAIN found the socket empty.
        if (rc != MOSQ_ERR_SUCCESS || errno == EAGAIN || errno == EWOULDBLOCK) break;
    }
    return rc;
}

int mqtt_client::poll_connected(int timeout_ms) noexcept {
    mosquitto* m = mosq_.get();
    const int fd = mosquitto_socket(m);
    if (fd < 0) return MOSQ_ERR_NO_CONN;
    // Once the DISCONNECT is queued nothing is read: the library answers a PUBLISH read then with a protocol error
    // and closes the socket before the DISCONNECT and the last acknowledgements leave.
    const bool reading = !disconnect_sent_;
    pollfd p[2] = {{fd, short(reading ? POLLIN : 0), 0}, {wake_fd_.get(), POLLIN, 0}};
    if (mosquitto_want_write(m) && !acks_held_) p[0].events |= POLLOUT;
    errno = 0;
    if (::poll(p, 2, timeout_ms) < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
    if (p[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] const auto drained = ::read(wake_fd_.get(), &count, sizeof count);
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (reading && (p[0].revents & (POLLIN | POLLERR | POLLHUP))) rc = mosquitto_loop_read(m, 1);
    // The acknowledgements of what was read leave here, once its handling lasts: whatever else the socket holds
    // first, so that one wait covers all of it.
    if (rc == MOSQ_ERR_SUCCESS && unsettled_ > 0) rc = read_waiting();
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m) && acks_may_leave(ack_deadline()))
        rc = mosquitto_loop_write(m, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m);
    return rc;
}

void mqtt_client::send_disconnect() noexcept {
    disconnect_sent_ = true;
    std::shared_lock lock(handle_mutex_);
    if (const int fd = mosquitto_socket(mosq_.get()); fd >= 0) lingering_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    mosquitto_disconnect(mosq_.get());
}

void mqtt_client::linger_after_disconnect() noexcept {
    if (!lingering_) return;
    const int fd = lingering_.get();
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    // No shutdown of the sending side: a broker that sees the end of our stream may drop the connection before it
    // has read what came ahead of it (the last acknowledgements, the DISCONNECT). It closes once it read them.
    // What the broker still sends is dropped: it was not acknowledged and comes again with the session.
    std::array<char, 16384> sink;
    for (;;) {
        const std::int64_t left_ns = stop_deadline_ns_.load() - steady_ns();
        if (left_ns <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left_ns / 1'000'000) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;  // the broker closed its side
    }
    lingering_.reset();
}

void mqtt_client::wake_network() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto woke = ::write(wake_fd_.get(), &one, sizeof one);
}

int mqtt_client::wait_for_room() noexcept {
    hand_over(true);  // the loop may not have been told yet
    {
        std::unique_lock lock(incoming_mutex_);
        room_cv_.wait_for(lock, room_slice, [this] { return !queue_full_.load() || stop_requested_.load(); });
    }
    mosquitto* m = mosq_.get();
    errno = 0;
    int rc = mosquitto_loop_misc(m);  // keepalive
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m) && acks_may_leave(ack_deadline()))
        rc = mosquitto_loop_write(m, 1);
    return rc;
}

bool mqtt_client::acks_may_leave(std::chrono::steady_clock::time_point until) noexcept {
    if (unsettled_ == 0) return true;
    std::shared_ptr<const durability> d;
    {
        std::lock_guard lock(durability_mutex_);
        d = durability_;
    }
    if (!d) {
        unsettled_ = 0;
        return true;
    }
    const auto stopping = [this] { return stop_requested_.load(); };
    const std::uint64_t target = taken_;
    hand_over(true);  // now, not after the hand-over delay
    std::optional<std::uint64_t> point;
    {
        std::unique_lock lock(durability_mutex_);
        durability_cv_.wait_until(lock, until, [&] { return stopping() || (handled_ >= target && handled_point_); });
        if (handled_ >= target) point = handled_point_;
    }
    bool lasting = false;
    try {
        // A stop does not wait: the DISCONNECT leaves behind the acknowledgements.
        if (point) lasting = d->wait(*point, stopping() ? std::chrono::steady_clock::now() : until);
        if (!lasting && stopping() && d->gave_up) d->gave_up(point.value_or(0));
    } catch (const std::exception& e) {
        report_callback_failure("durabilidade", e.what());
    }
    if (!lasting && !stopping()) {
        // A disk that hangs holds the acknowledgements back: the broker keeps what it sent until they leave.
        if (!acks_held_) {
            acks_held_ = true;
            held_logged_ = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - held_logged_ >= std::chrono::minutes(1)) {
            held_logged_ = std::chrono::steady_clock::now();
            TRegisterLog::Log(log_label,
                              std::to_string(unsettled_) +
                                  " confirmação(ões) retida(s): a gravação em disco das mensagens não terminou",
                              true);
        }
        return false;
    }
    if (!lasting) {
        if (unsettled_counter_) unsettled_counter_->inc(unsettled_);
        TRegisterLog::Log(log_label,
                          std::to_string(unsettled_) +
                              " confirmação(ões) enviada(s) ao broker na parada antes de a gravação em disco "
                              "terminar",
                          true);
    }
    acks_held_ = false;
    unsettled_ = 0;
    return true;
}

std::chrono::steady_clock::time_point mqtt_client::ack_deadline() const noexcept {
    // At first as long as a write takes at worst; then in slices, so that reading goes on while a disk hangs.
    return std::max(unsettled_since_ + settle_bound, std::chrono::steady_clock::now() + held_slice);
}

void mqtt_client::set_durability(std::shared_ptr<const durability> d, metrics::counter* unsettled) {
    std::lock_guard lock(durability_mutex_);
    durability_ = std::move(d);
    unsettled_counter_ = unsettled;
}

void mqtt_client::note_handled(std::span<const message_batch::record> records) noexcept {
    std::shared_ptr<const durability> d;
    {
        std::lock_guard lock(durability_mutex_);
        handled_ += records.size();
        d = durability_;
    }
    std::optional<std::uint64_t> point;
    try {
        if (d) {
            for (const auto& r : records) {
                if (r.qos > 0 && !r.refused) handled_ids_.push_back(r.id);
                if (r.kept != 0) handled_kept_ = r.kept;
            }
            point = d->point();
            if (point && d->handled) d->handled(*point, handled_ids_, handled_kept_);
        }
    } catch (const std::exception& e) {
        report_callback_failure("durabilidade", e.what());
    }
    if (point || !d) {
        handled_ids_.clear();
        handled_kept_ = 0;
    }
    {
        std::lock_guard lock(durability_mutex_);
        handled_point_ = point;
    }
    durability_cv_.notify_all();
}

void mqtt_client::durability_point_changed() noexcept { note_handled({}); }

void mqtt_client::remember_taken(std::span<const delivery_id> ids) {
    std::lock_guard op(op_mutex_);
    if (network_.joinable()) throw mqtt_error("mensagens já recebidas só podem ser lembradas antes da conexão");
    matcher_.remember_taken(ids);
}

void mqtt_client::report_end(const attempt_target& target, const connection_end& end) noexcept {
    hand_over(true);  // what arrived before the end goes out ahead of the status that reports it
    if (left_with_broker_ > 0) {
        try {
            TRegisterLog::Log(log_label,
                              std::to_string(left_with_broker_) +
                                  " mensagens lidas depois do pedido de desconexão ficam com o broker, que as entrega "
                                  "de novo na próxima conexão da sessão",
                              false);
        } catch (...) {
        }
    }
    if (const int fd = mosquitto_socket(mosq_.get()); fd >= 0) ::shutdown(fd, SHUT_RDWR);  // the loop gave up on it
    connected_ = false;
    // Before the report, so that whoever hears it may connect again at once (connect() joins this thread).
    net_running_ = false;
    if (stop_requested_.load()) return;
    const int ack = connack_rc_.load();
    try {
        if (ack < 0) {
            set_last_error("Falha ao conectar ao broker MQTT " + target.host + ":" + std::to_string(target.port) +
                           ": " +
                           (end.timed_out ? timeout_text(target.timeout) : opening_failure(end.rc, end.saved_errno)));
        } else {
            set_last_error("Conexão MQTT encerrada: " + mosq_failure(end.rc, end.saved_errno));
        }
    } catch (...) {
    }
    if (ack == 0) {
        post_status(TTMSMQTTConnectionStatus::csConnectionLost, target.generation);
    } else if (ack < 0) {
        // The connection ended before the broker answered (TLS handshake refused, socket closed).
        post_status(TTMSMQTTConnectionStatus::csConnectionRejected_ServerUnavailable, target.generation);
    }  // a refusal has already been reported with its own status
}

// ---- library callbacks (network thread) ---------------------------------------------------------------------

std::string mqtt_client::opening_failure(int rc, int saved_errno) {
    std::string text = mosq_failure(rc, saved_errno);
    std::lock_guard tls(tls_error_mutex_);
    if (rc == MOSQ_ERR_TLS && !tls_error_.empty()) text.append(" (").append(tls_error_).append(")");
    return text;
}

void mqtt_client::on_log_cb(mosquitto*, void* self, int level, const char* text) noexcept {
    if ((level & MOSQ_LOG_ERR) == 0 || !text || std::strncmp(text, "OpenSSL Error", 13) != 0) return;
    auto& c = *static_cast<mqtt_client*>(self);
    try {
        std::lock_guard tls(c.tls_error_mutex_);
        if (c.tls_error_.empty()) c.tls_error_ = text;
    } catch (...) {
    }
}

void mqtt_client::on_connect_cb(mosquitto* m, void* self, int rc, int flags) noexcept {
    auto& c = *static_cast<mqtt_client*>(self);
    mosquitto_log_callback_set(m, nullptr);
    // The session present flag: the broker kept the session and sends first what we did not acknowledge. A refusal
    // says nothing about the session: what was taken stays remembered for the next acceptance.
    if (rc == 0) c.matcher_.connected(c.persistent_session_ && (flags & 1) != 0);
    c.connack_rc_ = rc;
    if (rc == 0) {
        c.connected_ = true;
    } else {
        c.net_running_ = false;  // refused: the library closes the connection; a new attempt may begin
    }
    c.post_status(connack_status(rc), c.net_generation_);
}

void mqtt_client::on_subscribe_cb(mosquitto*, void* self, int mid, int count, const int* granted) noexcept {
    auto& c = *static_cast<mqtt_client*>(self);
    try {
        std::vector<std::string> refused;
        {
            std::lock_guard lock(c.subscriptions_mutex_);
            const auto it = c.awaiting_suback_.find(mid);
            if (it == c.awaiting_suback_.end()) return;
            for (int i = 0; i < count && std::size_t(i) < it->second.size(); ++i)
                if (granted[i] >= 0x80) refused.push_back(std::move(it->second[std::size_t(i)]));
            c.awaiting_suback_.erase(it);
        }
        if (refused.empty()) return;
        c.loop_.post([w = c.weak_from_this(), refused = std::move(refused)] {
            auto s = w.lock();
            if (!s) return;
            refused_handler h;
            {
                std::lock_guard lock(s->subscriptions_mutex_);
                h = s->refused_handler_;
            }
            if (h) h(refused);
        });
    } catch (const std::exception& e) {
        report_callback_failure("subscribe", e.what());
    } catch (...) {
        report_callback_failure("subscribe", nullptr);
    }
}

void mqtt_client::set_refused_handler(refused_handler h) {
    std::lock_guard lock(subscriptions_mutex_);
    refused_handler_ = std::move(h);
}

void mqtt_client::on_disconnect_cb(mosquitto*, void* self, int) noexcept {
    static_cast<mqtt_client*>(self)->connected_ = false;
}

void mqtt_client::on_message_cb(mosquitto*, void* self, const mosquitto_message* m) noexcept {
    auto& c = *static_cast<mqtt_client*>(self);
    // Its acknowledgement was queued behind the DISCONNECT and never leaves: the broker keeps the message for the
    // session and sends it again, so taking it now would store it twice.
    if (c.disconnect_sent_ && c.persistent_session_ && m->qos > 0) {
        ++c.left_with_broker_;
        return;
    }
    try {
        // MQTT bounds a topic to 65,535 bytes and a packet to 256 MB.
        const std::size_t topic_size = std::strlen(m->topic);
        const std::size_t payload_size = m->payloadlen > 0 ? std::size_t(m->payloadlen) : 0;
        const std::string_view payload(static_cast<const char*>(m->payload), payload_size);
        delivery_id id;
        if (m->qos > 0) {
            id.mid = std::uint16_t(m->mid);
            id.digest = redelivery_matcher::digest({m->topic, topic_size}, payload);
        }
        if ((m->qos > 0 || c.matcher_.matching()) && c.sent_again(*m, id)) return;
        const bool refused = payload_size > c.max_message_bytes_;
        const std::uint64_t kept = m->qos == 0 && !refused ? c.keep({m->topic, topic_size}, payload) : 0;
        bool full;
        {
            std::lock_guard lock(c.incoming_mutex_);
            auto& batch = c.incoming_;
            ++c.received_;
            if (batch.records.empty()) c.incoming_since_ns_ = steady_ns();
            const std::size_t offset = batch.bytes.size();
            batch.bytes.append(m->topic, topic_size);
            if (!refused) batch.bytes.append(payload);
            batch.records.push_back({offset, std::uint32_t(payload_size), std::uint16_t(topic_size), refused,
                                     std::uint8_t(m->qos), id, kept});
            ++c.taken_;
            const bool no_room = batch.held_bytes() >= c.max_queued_bytes_;
            if (no_room) c.queue_full_.store(true, std::memory_order_relaxed);
            full = (no_room || batch.records.size() >= hand_over_records) && !c.incoming_posted_;
        }
        if (m->qos > 0 && c.unsettled_++ == 0) c.unsettled_since_ = std::chrono::steady_clock::now();
        if (full) c.hand_over(true);
    } catch (const std::exception& e) {
        report_callback_failure("mensagem recebida", e.what());
    } catch (...) {
        report_callback_failure("mensagem recebida", nullptr);
    }
}

std::uint64_t mqtt_client::keep(std::string_view topic, std::string_view payload) {
    const auto* d = turn_durability_.get();
    if (!d || !d->keep) return 0;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return d->keep(topic, payload, std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

bool mqtt_client::sent_again(const mosquitto_message& m, const delivery_id& id) {
    const bool was_matching = matcher_.matching();
    bool again = false;
    if (m.qos == 0) {
        matcher_.ordinary();
    } else {
        again = matcher_.redelivered(id.mid, id.digest);
    }
    if (was_matching && !matcher_.matching() && matcher_.dropped() > 0) {
        TRegisterLog::Log(log_label,
                          std::to_string(matcher_.dropped()) +
                              " mensagens que o broker entregou de novo na sessão retomada já tinham sido recebidas: "
                              "descartadas",
                          false);
    }
    if (again) {
        if (auto* counter = redelivery_counter_.load(std::memory_order_relaxed)) counter->inc();
    }
    return again;
}

// ---- status delivery --------------------------------------------------------------------------------------------

// The right to call the status handler: one thread at a time, its calls nested when a handler reports again.
// Held from construction (when it converts to true) to destruction; on the main loop the wait keeps running posted
// work, so that the holder can still hand work to the loop. Its release drains what arrived meanwhile.
class mqtt_client::status_turn {
public:
    enum class nested { join, refuse };  // what a thread that holds the turn already gets

    status_turn(mqtt_client& c, nested when_nested);
    ~status_turn();
    status_turn(const status_turn&) = delete;
    status_turn& operator=(const status_turn&) = delete;

    explicit operator bool() const noexcept { return held_; }

private:
    mqtt_client& c_;
    bool held_ = false;
};

mqtt_client::status_turn::status_turn(mqtt_client& c, nested when_nested) : c_(c) {
    const auto me = std::this_thread::get_id();
    const bool on_loop = c_.loop_.is_loop_thread();
    std::unique_lock lock(c_.status_mutex_);
    if (c_.status_owner_ == me) {
        if (when_nested == nested::refuse) return;
        ++c_.status_depth_;
        held_ = true;
        return;
    }
    if (on_loop && c_.status_owner_ != std::thread::id{}) {
        // Whoever holds the turn may be handing work to this loop: keep running it while waiting.
        lock.unlock();
        auto take = [this, me] {
            std::lock_guard guard(c_.status_mutex_);
            if (c_.status_owner_ != std::thread::id{}) return false;
            c_.status_owner_ = me;
            c_.status_depth_ = 1;
            return true;
        };
        while (!c_.loop_.wait_until(take, std::chrono::seconds(1))) {
        }
        held_ = true;
        return;
    }
    c_.status_cv_.wait(lock, [this] { return c_.status_owner_ == std::thread::id{}; });
    c_.status_owner_ = me;
    c_.status_depth_ = 1;
    held_ = true;
}

mqtt_client::status_turn::~status_turn() {
    if (!held_) return;
    bool repost = false;
    {
        std::lock_guard lock(c_.status_mutex_);
        if (--c_.status_depth_ > 0) return;
        c_.status_owner_ = std::thread::id{};
        repost = !c_.pending_statuses_.empty();
    }
    c_.status_cv_.notify_all();
    c_.loop_.wake();
    // Statuses that arrived while this thread held the turn (a drain refused as nested) still need a drain.
    if (repost) c_.post_status_drain();
}

void mqtt_client::report_now(TTMSMQTTConnectionStatus status, std::uint64_t generation) {
    const status_turn turn(*this, status_turn::nested::join);
    std::shared_ptr<const status_handler> handler;
    {
        std::lock_guard lock(status_mutex_);
        if (generation_.load() != generation) return;  // superseded by a later connect() or disconnect()
        handler = status_handler_;
    }
    if (handler) (*handler)(status == TTMSMQTTConnectionStatus::csConnected, status);
}

void mqtt_client::post_status(TTMSMQTTConnectionStatus status, std::uint64_t generation) noexcept {
    try {
        bool first;
        {
            std::lock_guard lock(status_mutex_);
            first = pending_statuses_.empty();
            pending_statuses_.push_back({status, generation});
        }
        if (first) post_status_drain();
    } catch (const std::exception& e) {
        report_callback_failure("status", e.what());
    }
}

void mqtt_client::post_status_drain() noexcept {
    try {
        loop_.post([w = weak_from_this()] {
            if (auto client = w.lock()) client->deliver_statuses();
        });
    } catch (const std::exception& e) {
        report_callback_failure("status", e.what());
    }
}

void mqtt_client::deliver_statuses() noexcept {
    try {
        const status_turn turn(*this, status_turn::nested::refuse);
        if (!turn) return;  // nested in a status call on this thread: its release reposts
        for (;;) {
            pending_status next;
            std::shared_ptr<const status_handler> handler;
            {
                std::lock_guard lock(status_mutex_);
                if (pending_statuses_.empty()) break;
                next = pending_statuses_.front();
                pending_statuses_.pop_front();
                if (next.generation != generation_.load()) continue;
                handler = status_handler_;
            }
            if (!handler) continue;
            try {
                (*handler)(next.status == TTMSMQTTConnectionStatus::csConnected, next.status);
            } catch (const std::exception& e) {
                TRegisterLog::Log(log_label, std::string("Erro tratando o status da conexão MQTT: ") + e.what(),
                                  true);
            } catch (...) {
                TRegisterLog::Log(log_label, "Erro tratando o status da conexão MQTT", true);
            }
        }
    } catch (const std::exception& e) {
        report_callback_failure("status", e.what());
    }
}

// ---- message delivery (main loop) -------------------------------------------------------------------------------

int mqtt_client::hand_over(bool force) noexcept {
    try {
        {
            std::lock_guard lock(incoming_mutex_);
            if (incoming_.records.empty() || incoming_posted_) return -1;
            const std::int64_t waited = steady_ns() - incoming_since_ns_;
            const std::int64_t delay = std::chrono::nanoseconds(hand_over_delay).count();
            if (!force && waited < delay) return int((delay - waited + 999'999) / 1'000'000);
            incoming_posted_ = true;
        }
        loop_.post([w = weak_from_this()] {
            if (auto client = w.lock()) client->deliver_messages();
        });
    } catch (const std::exception& e) {
        report_callback_failure("entrega de mensagens", e.what());
    }
    return -1;
}

void mqtt_client::deliver_messages() noexcept {
    // A handler that waits on the loop may run a drain nested in this one; it leaves the batch to this one, so
    // that the order holds.
    if (delivering_now_.exchange(true)) {
        drain_skipped_ = true;
        return;
    }
    {
        std::lock_guard lock(incoming_mutex_);
        std::swap(incoming_, delivering_);
        incoming_posted_ = false;
        queue_full_.store(false, std::memory_order_relaxed);
    }
    room_cv_.notify_one();
    std::uint64_t version = publish_handler_version_.load(std::memory_order_acquire);
    std::shared_ptr<const publish_handler> handler;
    auto load_handler = [this] {
        std::lock_guard lock(publish_handler_mutex_);
        return publish_handler_;
    };
    handler = load_handler();
    const char* base = delivering_.bytes.data();
    for (const auto& r : delivering_.records) {
        if (const auto now = publish_handler_version_.load(std::memory_order_acquire); now != version) {
            version = now;
            handler = load_handler();
        }
        const std::string_view topic(base + r.offset, r.topic_size);
        if (r.refused) [[unlikely]] {
            deliver_refused(topic, r.payload_size);
            continue;
        }
        if (!handler) continue;
        try {
            (*handler)(topic, std::string_view(base + r.offset + r.topic_size, r.payload_size));
        } catch (const std::exception& e) {
            TRegisterLog::Log(log_label,
                              "Erro tratando mensagem MQTT em " + std::string(topic) + ": " + e.what(), true);
        } catch (...) {
            TRegisterLog::Log(log_label, "Erro tratando mensagem MQTT em " + std::string(topic), true);
        }
    }
    note_handled(delivering_.records);
    if (delivering_.bytes.capacity() > kept_batch_bytes) {
        delivering_ = message_batch{};
    } else {
        delivering_.clear();
    }
    delivering_now_ = false;
    if (drain_skipped_.exchange(false)) {
        try {
            loop_.post([w = weak_from_this()] {
                if (auto client = w.lock()) client->deliver_messages();
            });
        } catch (const std::exception& e) {
            report_callback_failure("entrega de mensagens", e.what());
        }
    }
}

void mqtt_client::deliver_refused(std::string_view topic, std::size_t payload_size) noexcept {
    std::shared_ptr<const oversize_handler> handler;
    {
        std::lock_guard lock(publish_handler_mutex_);
        handler = oversize_handler_;
    }
    if (!handler) return;
    try {
        (*handler)(topic, payload_size);
    } catch (const std::exception& e) {
        report_callback_failure("mensagem grande demais", e.what());
    } catch (...) {
        report_callback_failure("mensagem grande demais", nullptr);
    }
}

// ---- requests ---------------------------------------------------------------------------------------------------

void mqtt_client::subscribe(std::span<const std::string> topics) {
    topic_request(topics, true, "assinar tópicos", "Falha ao assinar tópicos MQTT (");
}

void mqtt_client::unsubscribe(std::span<const std::string> topics) {
    topic_request(topics, false, "cancelar assinaturas", "Falha ao cancelar assinaturas MQTT (");
}

void mqtt_client::topic_request(std::span<const std::string> topics, bool subscribe, const char* what,
                                const char* failure) {
    if (topics.empty()) return;
    std::vector<char*> list;
    list.reserve(topics.size());
    for (const auto& t : topics) list.push_back(const_cast<char*>(t.c_str()));
    int rc;
    {
        std::shared_lock lock(handle_mutex_);
        if (!connected_.load()) throw mqtt_error(not_connected_text(what));
        errno = 0;
        if (subscribe) {
            // Held until the id is filed: the SUBACK, read by the network thread, waits for it.
            std::lock_guard pending(subscriptions_mutex_);
            int mid = 0;
            rc = mosquitto_subscribe_multiple(mosq_.get(), &mid, int(list.size()), list.data(),
                                              subscription_qos_.load(), 0, nullptr);
            if (rc == MOSQ_ERR_SUCCESS) {
                awaiting_suback_[mid].assign(topics.begin(), topics.end());
                session_filters_.insert(topics.begin(), topics.end());
            }
        } else {
            rc = mosquitto_unsubscribe_multiple(mosq_.get(), nullptr, int(list.size()), list.data(), nullptr);
            if (rc == MOSQ_ERR_SUCCESS) {
                std::lock_guard filed(subscriptions_mutex_);
                for (const auto& t : topics) {
                    if (const auto it = session_filters_.find(t); it != session_filters_.end()) session_filters_.erase(it);
                }
            }
        }
    }
    if (rc == MOSQ_ERR_SUCCESS) wake_network();
    check_mosq(rc, [&] { return failure + topics.front() + (topics.size() > 1 ? ", ...)" : ")"); }, what);
}

void mqtt_client::resubscribe_all() {
    std::vector<std::string> filters;
    {
        std::lock_guard lock(subscriptions_mutex_);
        filters.assign(session_filters_.begin(), session_filters_.end());
    }
    if (!connected_.load()) throw mqtt_error(not_connected_text("assinar tópicos"));
    const std::span<const std::string> all(filters);
    for (std::size_t at = 0; at < all.size(); at += resubscribe_chunk)
        subscribe(all.subspan(at, std::min(resubscribe_chunk, all.size() - at)));
}

std::string mqtt_client::session_client_id() const {
    std::lock_guard lock(settings_mutex_);
    return settings_.persistent_session ? settings_.client_id : client_id_;
}

void mqtt_client::publish(std::string_view topic, std::string_view payload, int qos, bool retain) {
    if (payload.size() > std::size_t(INT_MAX)) throw mqtt_error("Mensagem MQTT grande demais");
    thread_local std::string topic_z;  // the library wants a terminated topic; reused, no allocation per call
    topic_z.assign(topic);
    const auto action = [topic] { return "publicar em " + std::string(topic); };
    int rc;
    {
        std::shared_lock lock(handle_mutex_);
        if (!connected_.load()) throw mqtt_error(not_connected_text(action()));
        errno = 0;
        rc = mosquitto_publish(mosq_.get(), nullptr, topic_z.c_str(), int(payload.size()), payload.data(), qos,
                               retain);
    }
    if (rc == MOSQ_ERR_SUCCESS) wake_network();
    check_mosq(rc, [topic] { return "Falha ao publicar em " + std::string(topic); }, action);
}

}  // namespace dadosbrutos::platform
