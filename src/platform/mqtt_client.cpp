#include "platform/mqtt_client.h"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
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
#include "platform/mqtt_transport.h"
#include "platform/thread_name.h"
#include "platform/utf8.h"

namespace dadosbrutos::platform {

namespace {

constexpr std::string_view log_label = "mqtt_client";
// How long disconnect() lets the DISCONNECT packet leave before it cuts the connection.
constexpr auto disconnect_grace = std::chrono::seconds(2);
// Bytes read in one turn before the thread looks at its other work (writes, pings, a stop).
constexpr std::size_t read_burst_bytes = std::size_t(1) << 20;
// A delivery buffer that grew beyond this during a burst is given back instead of kept.
constexpr std::size_t kept_batch_bytes = std::size_t(64) << 20;
// Received messages wait for the main loop until there are this many, or the oldest has waited hand_over_delay: a
// wake of the loop thread costs more than handling a message, and handing over one message at a time wakes it for
// every message whenever it keeps up with the broker.
constexpr std::size_t hand_over_records = 1024;
constexpr auto hand_over_delay = std::chrono::milliseconds(1);
// While messages stream in, the socket wakes the network thread once this much has arrived, not at every message.
constexpr int stream_bytes = 4096;
// How often a wait of the opening looks at a stop request.
constexpr auto opening_slice = std::chrono::milliseconds(100);
// Filters per SUBSCRIBE when everything is subscribed again.
constexpr std::size_t resubscribe_chunk = 256;
// Acknowledgements held by a disk that hangs are logged once a minute, from the first minute on.
constexpr auto held_log_every = std::chrono::minutes(1);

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

int ms_until(std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now) {
    if (when <= now) return 0;
    return int(std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(when - now).count(), INT_MAX));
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

std::string timeout_text(std::chrono::milliseconds bound) {
    return "tempo esgotado ao conectar (" + std::to_string((bound.count() + 999) / 1000) + " s)";
}

// A topic a broker takes in a PUBLISH (a will's included): not empty, UTF-8 without NUL, no wildcard. A broker ends
// the connection on anything else, so it is refused here, before it is sent.
bool valid_topic(std::string_view topic) {
    return !topic.empty() && topic.size() <= 65535 && topic.find_first_of(std::string_view("+#\0", 3)) == topic.npos &&
           is_valid_utf8(topic);
}

// A subscription filter: '+' alone in its level, '#' alone in the last one.
bool valid_filter(std::string_view filter) {
    if (filter.empty() || filter.size() > 65535 || filter.find('\0') != filter.npos || !is_valid_utf8(filter))
        return false;
    for (std::size_t i = 0; i < filter.size(); ++i) {
        const char c = filter[i];
        if (c != '+' && c != '#') continue;
        const bool starts_level = i == 0 || filter[i - 1] == '/';
        const bool ends_level = i + 1 == filter.size() || filter[i + 1] == '/';
        if (!starts_level || !ends_level || (c == '#' && i + 1 != filter.size())) return false;
    }
    return true;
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

void mqtt_client::message_batch::clear() noexcept {
    records.clear();
    bytes.clear();
}

mqtt_client::mqtt_client(dadosbrutos::main_loop& loop) : loop_(loop), client_id_(make_client_id()) {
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

mqtt_client::attempt_target mqtt_client::prepare_target(const settings& s) {
    if (s.persistent_session && s.client_id.empty()) throw mqtt_error("Sessão persistente MQTT sem identificação do cliente");
    attempt_target t;
    t.host = s.host;
    t.port = s.port;
    t.client_id = s.persistent_session ? s.client_id : client_id_;
    t.clean_session = !s.persistent_session;
    if (s.username.size() > 65535 || s.password.size() > 65535 || t.client_id.size() > 65535)
        throw mqtt_error("Usuário MQTT inválido");
    t.username = s.username;
    if (!s.username.empty()) t.password = s.password;
    if (!s.will_topic.empty()) {
        if (!valid_topic(s.will_topic)) throw mqtt_error("Last will MQTT inválido (" + s.will_topic + ")");
        if (s.will_payload.size() > 65535) throw mqtt_error("Last will MQTT grande demais");
        t.will_topic = s.will_topic;
        t.will_payload = s.will_payload;
        t.will_retain = s.will_retain;
    }
    t.keepalive_s = std::uint16_t(std::clamp(s.keepalive_s, 0, 65535));
    if (s.use_ssl) t.tls = std::make_shared<const tls_context>(s.ca_file, s.tls_insecure);
    t.timeout = s.connect_timeout;
    return t;
}

void mqtt_client::connect() {
    using enum TTMSMQTTConnectionStatus;
    const settings s = current_settings();
    // Nothing to try: an error of the caller's, not an attempt that failed (which would trigger a restart).
    if (s.host.empty()) throw mqtt_error("Nenhum broker MQTT configurado (broker_hostname vazio ou config/conf.json ausente).");
    const auto started = std::chrono::steady_clock::now();
    const std::string where = "Falha ao conectar ao broker MQTT " + s.host + ":" + std::to_string(s.port) + ": ";
    attempt_target target = prepare_target(s);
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
    target.deadline = started + s.connect_timeout;
    target.generation = attempt.generation;
    if (!start_network(s, std::move(target), attempt.generation)) return;  // a disconnect() came in between
    wait_for_opening(s.connect_timeout);
    if (opening_failed(s.connect_timeout, where, attempt.generation))
        report_now(csConnectionRejected_ServerUnavailable, attempt.generation);
}

mqtt_client::attempt_start mqtt_client::begin_attempt(const settings& s, const std::string& where) {
    std::lock_guard op(op_mutex_);
    // An abandoned attempt that has not seen its stop yet: this attempt fails at once, a later one finds it gone.
    const bool blocked = !connect_in_progress_ && net_running_.load() && stop_requested_.load();
    if (!blocked && (connect_in_progress_ || net_running_.load())) {
        throw mqtt_error("Já existe uma conexão MQTT ativa ou em andamento.");
    }
    if (blocked) {
        set_last_error(where + "a tentativa anterior ainda não terminou");
    } else {
        if (network_.joinable()) network_.join();  // its connection has ended
        subscription_qos_ = s.persistent_session ? 1 : 0;
        {
            std::lock_guard pending(subscriptions_mutex_);
            awaiting_suback_.clear();  // ids of an ended connection
            session_filters_.clear();  // a clean session starts without subscriptions
        }
        connect_in_progress_ = true;
        connected_ = false;
        connack_rc_ = -1;
    }
    return {generation_.fetch_add(1) + 1, blocked};
}

bool mqtt_client::start_network(const settings& s, attempt_target target, std::uint64_t generation) {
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
        network_ = std::thread([this, t = std::move(target)]() mutable { network_main(std::move(t)); });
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
            // Not decided by the deadline (a scheduler that is late): told to end, not joined.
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
    {
        std::lock_guard attempt(attempt_mutex_);
        stop_requested_ = true;
    }
    attempt_cv_.notify_all();
    wake_network();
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
    const auto stopping = [this] { return stop_requested_.load(); };
    auto lookup = host_lookup::start(target.host);
    while (!lookup->wait(std::min(target.deadline, std::chrono::steady_clock::now() + opening_slice))) {
        if (stopping()) return {};
        if (std::chrono::steady_clock::now() >= target.deadline) return timeout_text(target.timeout);
    }
    if (!lookup->error().empty()) return lookup->error();
    // Each address in the resolver's order until one takes the connection; TLS checks the name asked for.
    std::string failure;
    for (const auto& address : lookup->addresses()) {
        tcp_attempt tcp = connect_tcp(address, target.port, target.deadline, stopping);
        if (tcp.socket) {
            transport_ = std::make_unique<mqtt_transport>(std::move(tcp.socket), target.tls, target.host);
            return {};
        }
        if (tcp.failure.empty()) return {};  // a stop
        failure = tcp.failure == "tempo esgotado" ? timeout_text(target.timeout) : tcp.failure;
        if (std::chrono::steady_clock::now() >= target.deadline) break;
    }
    return failure;
}

void mqtt_client::network_main(attempt_target target) noexcept {
    name_this_thread("mqtt-net");
    // A TLS write to a socket the broker closed raises SIGPIPE in this thread; the write's error says enough.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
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
        proceed = failure.empty() && transport_ && !stop_requested_.load();
        if (proceed) attempt_phase_ = attempt_phase::open;
    }
    if (!proceed) {
        transport_.reset();
        net_running_ = false;  // before the verdict: whoever hears it may connect again at once
        decide_attempt(attempt_phase::failed, std::move(failure));
        return false;
    }
    attempt_cv_.notify_all();
    loop_.wake();
    return true;
}

mqtt_client::connection_end mqtt_client::run_connection(const attempt_target& target) noexcept {
    connection_end end;
    output_.clear();
    output_sent_ = 0;
    unacked_.clear();
    disconnect_sent_ = false;
    paused_ = false;
    streaming_ = false;
    ping_outstanding_ = false;
    resends_logged_ = dup_taken_logged_ = 0;
    try {
        decoder_ = std::make_unique<mqtt_wire::decoder>(max_message_bytes_);
        // The TLS handshake, then CONNECT; the broker's answer comes through turn().
        while (!transport_->handshake()) {
            if (stop_requested_.load()) return end;
            const auto now = std::chrono::steady_clock::now();
            if (now >= target.deadline) {
                end.timed_out = true;
                return end;
            }
            pollfd p{transport_->fd(), transport_->wanted_events(true, false), 0};
            const int wait_ms = std::min(ms_until(target.deadline, now), int(opening_slice.count()));
            if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR)
                throw transport_error(std::system_category().message(errno));
        }
        mqtt_wire::connect_fields f;
        f.client_id = target.client_id;
        f.clean_session = target.clean_session;
        f.keepalive_s = target.keepalive_s;
        f.username = target.username;
        f.password = target.password;
        f.will_topic = target.will_topic;
        f.will_payload = target.will_payload;
        f.will_retain = target.will_retain;
        mqtt_wire::encode_connect(output_, f);
        last_sent_ = std::chrono::steady_clock::now();
        for (;;) {
            // A broker that took the connection but does not answer: the attempt is over at its deadline.
            if (!stop_requested_.load() && connack_rc_.load() < 0 &&
                std::chrono::steady_clock::now() >= target.deadline) {
                end.timed_out = true;
                break;
            }
            if (!turn(target)) break;
        }
    } catch (const std::exception& e) {
        try {
            end.why = e.what();
        } catch (...) {
        }
    }
    log_resends();
    return end;
}

bool mqtt_client::turn(const attempt_target& target) {
    auto now = std::chrono::steady_clock::now();
    {
        // What keeps the messages of this turn: looked up once a turn, not once a message.
        std::lock_guard lock(durability_mutex_);
        if (turn_durability_ != durability_) turn_durability_ = durability_;
    }
    const bool stopping = stop_requested_.load();
    if (stopping && !disconnect_sent_) {
        if (!connected_.load(std::memory_order_relaxed)) return false;  // no session to close politely
        settle_for_stop();
        disconnect_sent_ = true;
    }
    if (stopping && steady_ns() > stop_deadline_ns_.load()) return false;  // the DISCONNECT did not leave in time
    {
        std::lock_guard lock(outbox_mutex_);
        if (!outbox_.empty()) {
            output_.append(outbox_);
            outbox_.clear();
        }
    }
    if (!disconnect_sent_) {
        take_decoded();
        release_acks(paused_ ? now + held_slice : now);
        take_decoded();  // the acknowledgements made room
        now = std::chrono::steady_clock::now();
        const auto keepalive = std::chrono::seconds(target.keepalive_s);
        if (connack_rc_.load(std::memory_order_relaxed) == 0 && target.keepalive_s > 0) {
            // A broker that does not answer a ping within the keepalive is gone; while this thread reads nothing
            // (the window is full) its answer waits behind the messages, so that says nothing.
            if (ping_outstanding_ && !paused_ && now - ping_sent_ > keepalive)
                throw transport_error("o broker não respondeu ao PINGREQ em " + std::to_string(target.keepalive_s) +
                                      " s");
            if (!ping_outstanding_ && now - last_sent_ >= keepalive) {
                mqtt_wire::encode_pingreq(output_);
                ping_outstanding_ = true;
                ping_sent_ = now;
            }
        }
    }
    flush();
    if (disconnect_sent_ && output_.empty()) {
        linger_after_disconnect();
        return false;
    }

    const bool taking = may_take();
    if (!taking) {
        if (!paused_) reading_pauses_.fetch_add(1, std::memory_order_relaxed);
        hand_over(true);  // the loop may not have been told yet
    }
    paused_ = !taking;
    const bool reading = !disconnect_sent_ && taking;
    // While messages stream in, the socket wakes this thread once stream_bytes have arrived instead of once a
    // message: one wake reads many, and the wake is the data's, so a reader that fell behind is woken at once. A
    // pause in the stream (a turn without a message) goes back to waking on the first byte, so that a lone message
    // still arrives at once.
    const bool arrived = received_ != seen_;
    seen_ = received_;
    if (arrived != streaming_ && !stopping) {
        streaming_ = arrived;
        const int lowat = streaming_ ? stream_bytes : 1;
        ::setsockopt(transport_->fd(), SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
    }
    int timeout = 1000;
    if (const int waiting = hand_over(false); waiting >= 0) timeout = std::max(waiting, 1);
    if (streaming_ || stopping) timeout = std::min(timeout, stopping ? 100 : 1);
    if (!unacked_.empty()) timeout = std::min(timeout, 1);  // their handling may last any moment now
    if (connack_rc_.load(std::memory_order_relaxed) < 0) timeout = std::min(timeout, ms_until(target.deadline, now) + 1);
    if (target.keepalive_s > 0) {
        const auto keepalive = std::chrono::seconds(target.keepalive_s);
        timeout = std::min(timeout, ms_until(ping_outstanding_ ? ping_sent_ + keepalive : last_sent_ + keepalive, now) + 1);
    }
    if (reading && transport_->buffered()) timeout = 0;
    pollfd p[2] = {{transport_->fd(), transport_->wanted_events(reading, !output_.empty()), 0},
                   {wake_fd_.get(), POLLIN, 0}};
    if (::poll(p, 2, timeout) < 0 && errno != EINTR) throw transport_error(std::system_category().message(errno));
    if (p[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] const auto drained = ::read(wake_fd_.get(), &count, sizeof count);
    }
    if (reading && (p[0].revents != 0 || transport_->buffered())) read_burst();
    if (!output_.empty() && (p[0].revents & (POLLOUT | POLLIN))) flush();
    return true;
}

void mqtt_client::read_burst() {
    std::size_t got = 0;
    while (got < read_burst_bytes && may_take()) {
        const std::span<char> space = decoder_->read_space();
        const std::size_t n = transport_->read(space);
        if (n == 0) break;
        got += n;
        decoder_->commit(n);
        take_decoded();
    }
}

void mqtt_client::flush() {
    while (!output_.empty()) {
        const std::size_t n = transport_->write(std::span<const char>(output_).subspan(output_sent_));
        if (n == 0) return;
        last_sent_ = std::chrono::steady_clock::now();
        output_sent_ += n;
        if (output_sent_ == output_.size()) {
            output_.clear();
            output_sent_ = 0;
        }
    }
}

bool mqtt_client::may_take() const noexcept {
    return unacked_.size() < max_unacknowledged && !queue_full_.load(std::memory_order_relaxed);
}

void mqtt_client::take_decoded() {
    mqtt_wire::packet p;
    while (may_take() && decoder_->next(p)) take_packet(p);
}

void mqtt_client::take_packet(const mqtt_wire::packet& p) {
    ping_outstanding_ = false;  // any packet says the broker is there
    if (const auto* m = std::get_if<mqtt_wire::publish>(&p)) [[likely]] {
        take_publish(m->topic, m->payload, m->payload.size(), false, m->qos, m->dup, m->packet_id);
    } else if (const auto* o = std::get_if<mqtt_wire::oversize_publish>(&p)) {
        take_publish(o->topic, {}, o->payload_bytes, true, o->qos, o->dup, o->packet_id);
    } else if (const auto* c = std::get_if<mqtt_wire::connack>(&p)) {
        on_connack(*c);
    } else if (const auto* s = std::get_if<mqtt_wire::suback>(&p)) {
        on_suback(*s);
    }  // UNSUBACK, PUBACK (of our QoS 1 publishes) and PINGRESP need nothing more
}

void mqtt_client::take_publish(std::string_view topic, std::string_view payload, std::size_t payload_size,
                               bool refused, std::uint8_t qos, bool dup, std::uint16_t packet_id) {
    if (connack_rc_.load(std::memory_order_relaxed) != 0) throw mqtt_wire::protocol_error("PUBLISH antes do CONNACK");
    if (qos > 1) throw mqtt_wire::protocol_error("PUBLISH com QoS 2, que nenhuma assinatura pediu");
    if (payload_size > UINT32_MAX) payload_size = UINT32_MAX;  // only its size travels
    // Without durability hooks an acknowledgement leaves at once; with them, once everything taken so far lasts.
    const auto acknowledge = [this, durable = turn_durability_ != nullptr](std::uint16_t id) {
        if (!durable) return queue_ack(id);
        if (unacked_.empty()) held_since_ = std::chrono::steady_clock::now();
        unacked_.push_back({taken_, id});
    };
    delivery_id id;
    if (qos == 1) {
        id.mid = packet_id;
        id.digest = refused ? redelivery_matcher::digest(topic, std::to_string(payload_size))
                            : redelivery_matcher::digest(topic, payload);
        if (matcher_.redelivered(packet_id, id.digest, dup)) {
            // Taken before: acknowledged behind everything taken so far, the first copy included.
            if (auto* counter = redelivery_counter_.load(std::memory_order_relaxed)) counter->inc();
            acknowledge(packet_id);
            return;
        }
        if (dup) {
            if (auto* counter = resend_counter_.load(std::memory_order_relaxed)) counter->inc();
        }
        if (matcher_.dropped() > resends_logged_) log_resends();
    }
    const std::uint64_t kept = qos == 0 && !refused ? keep(topic, payload) : 0;
    bool full;
    {
        std::lock_guard lock(incoming_mutex_);
        auto& batch = incoming_;
        ++received_;
        if (batch.records.empty()) incoming_since_ns_ = steady_ns();
        const std::size_t offset = batch.bytes.size();
        batch.bytes.append(topic);
        if (!refused) batch.bytes.append(payload);
        batch.records.push_back({offset, std::uint32_t(payload_size), std::uint16_t(topic.size()), refused, qos, id,
                                 kept});
        ++taken_;
        const bool no_room = batch.held_bytes() >= max_queued_bytes_;
        if (no_room) queue_full_.store(true, std::memory_order_relaxed);
        full = (no_room || batch.records.size() >= hand_over_records) && !incoming_posted_;
    }
    if (qos == 1) acknowledge(packet_id);
    if (full) hand_over(true);
}

std::uint64_t mqtt_client::keep(std::string_view topic, std::string_view payload) {
    const auto* d = turn_durability_.get();
    if (!d || !d->keep) return 0;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return d->keep(topic, payload, std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

void mqtt_client::log_resends() noexcept {
    try {
        if (const auto dropped = matcher_.dropped(); dropped > resends_logged_) {
            TRegisterLog::Log(log_label,
                              std::to_string(dropped - resends_logged_) +
                                  " mensagens que o broker entregou de novo na sessão retomada já tinham sido "
                                  "recebidas: descartadas",
                              false);
            resends_logged_ = dropped;
        }
        if (const auto taken = matcher_.dup_taken(); taken > dup_taken_logged_) {
            TRegisterLog::Log(log_label,
                              std::to_string(taken - dup_taken_logged_) +
                                  " mensagens que o broker reenviou (DUP) não constam entre as recebidas: gravadas",
                              false);
            dup_taken_logged_ = taken;
        }
    } catch (...) {
    }
}

void mqtt_client::on_connack(const mqtt_wire::connack& c) {
    if (connack_rc_.load() >= 0) throw mqtt_wire::protocol_error("CONNACK repetido");
    const bool accepted = c.return_code == 0;
    // The session present flag: the broker kept the session and sends again what we did not acknowledge. A refusal
    // says nothing about the session: what was taken stays remembered for the next acceptance.
    if (accepted) matcher_.connected(persistent_session_ && c.session_present);
    connack_rc_ = c.return_code;
    if (accepted) {
        {
            std::lock_guard lock(outbox_mutex_);
            outbox_open_ = true;
        }
        connected_ = true;
    } else {
        net_running_ = false;  // refused: the connection ends here; a new attempt may begin
    }
    post_status(connack_status(c.return_code), net_generation_);
    if (!accepted) throw transport_error("conexão recusada pelo broker (código " + std::to_string(c.return_code) + ")");
}

void mqtt_client::on_suback(const mqtt_wire::suback& s) {
    std::vector<std::string> refused;
    {
        std::lock_guard lock(subscriptions_mutex_);
        const auto it = awaiting_suback_.find(s.packet_id);
        if (it == awaiting_suback_.end()) return;
        for (std::size_t i = 0; i < s.return_codes.size() && i < it->second.size(); ++i)
            if (s.return_codes[i] >= 0x80) refused.push_back(std::move(it->second[i]));
        awaiting_suback_.erase(it);
    }
    if (refused.empty()) return;
    loop_.post([w = weak_from_this(), refused = std::move(refused)] {
        auto c = w.lock();
        if (!c) return;
        refused_handler h;
        {
            std::lock_guard lock(c->subscriptions_mutex_);
            h = c->refused_handler_;
        }
        if (h) h(refused);
    });
}

void mqtt_client::queue_ack(std::uint16_t packet_id) { mqtt_wire::encode_puback(output_, packet_id); }

void mqtt_client::release_acks(std::chrono::steady_clock::time_point until) {
    const durability* d = turn_durability_.get();
    if (unacked_.empty()) {
        // Nothing waits: the marks filed so far serve no acknowledgement to come but the newest one.
        std::lock_guard lock(durability_mutex_);
        while (marks_.size() > 1) marks_.pop_front();
        return;
    }
    if (!d || !d->wait) {
        for (; !unacked_.empty(); unacked_.pop_front()) queue_ack(unacked_.front().packet_id);
        return;
    }
    const std::uint64_t needed = unacked_.front().after;
    for (;;) {
        handled_mark mark;
        {
            std::lock_guard lock(durability_mutex_);
            if (marks_.empty()) break;
            mark = marks_.front();
        }
        if (mark.handled > settled_handled_) {
            bool lasting = false;
            try {
                lasting = d->wait(mark.point, mark.handled >= needed ? until : std::chrono::steady_clock::now());
            } catch (const std::exception& e) {
                report_callback_failure("durabilidade", e.what());
            }
            if (!lasting) break;
            settled_handled_ = mark.handled;
        }
        std::lock_guard lock(durability_mutex_);
        marks_.pop_front();  // only the main loop adds, at the back
    }
    const auto now = std::chrono::steady_clock::now();
    bool released = false;
    while (!unacked_.empty() && unacked_.front().after <= settled_handled_) {
        queue_ack(unacked_.front().packet_id);
        unacked_.pop_front();
        released = true;
    }
    if (released || unacked_.empty()) {
        held_since_ = now;
        return;
    }
    // A disk that hangs holds the acknowledgements back: the broker keeps what it sent until they leave.
    if (now - held_since_ >= held_log_every && now - held_logged_ >= held_log_every) {
        held_logged_ = now;
        TRegisterLog::Log(log_label,
                          std::to_string(unacked_.size()) +
                              " confirmação(ões) retida(s): a gravação em disco das mensagens não terminou",
                          true);
    }
}

void mqtt_client::settle_for_stop() {
    release_acks(std::chrono::steady_clock::now());
    if (!unacked_.empty()) {
        // A stop does not wait: the DISCONNECT leaves behind the acknowledgements, and the database is what keeps
        // their messages now.
        std::optional<std::uint64_t> point;
        metrics::counter* counter;
        {
            std::lock_guard lock(durability_mutex_);
            if (handled_ >= taken_ && !marks_.empty()) point = marks_.back().point;
            counter = unsettled_counter_;
        }
        try {
            if (const auto* d = turn_durability_.get(); d && d->gave_up) d->gave_up(point.value_or(0));
        } catch (const std::exception& e) {
            report_callback_failure("durabilidade", e.what());
        }
        if (counter) counter->inc(unacked_.size());
        TRegisterLog::Log(log_label,
                          std::to_string(unacked_.size()) +
                              " confirmação(ões) enviada(s) ao broker na parada antes de a gravação em disco "
                              "terminar",
                          true);
        for (; !unacked_.empty(); unacked_.pop_front()) queue_ack(unacked_.front().packet_id);
    }
    mqtt_wire::encode_disconnect(output_);
}

void mqtt_client::linger_after_disconnect() noexcept {
    const int fd = transport_->fd();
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
}

void mqtt_client::wake_network() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto woke = ::write(wake_fd_.get(), &one, sizeof one);
}

void mqtt_client::report_end(const attempt_target& target, const connection_end& end) noexcept {
    hand_over(true);  // what arrived before the end goes out ahead of the status that reports it
    {
        std::lock_guard lock(outbox_mutex_);
        outbox_open_ = false;
        outbox_.clear();
    }
    transport_.reset();
    decoder_.reset();
    connected_ = false;
    // Before the report, so that whoever hears it may connect again at once (connect() joins this thread).
    net_running_ = false;
    if (stop_requested_.load()) return;
    const int ack = connack_rc_.load();
    try {
        if (ack < 0) {
            set_last_error("Falha ao conectar ao broker MQTT " + target.host + ":" + std::to_string(target.port) +
                           ": " + (end.timed_out ? timeout_text(target.timeout) : end.why));
        } else {
            set_last_error("Conexão MQTT encerrada: " + end.why);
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
    if (!point) return;
    try {
        std::lock_guard lock(durability_mutex_);
        marks_.push_back({handled_, *point});
    } catch (const std::exception& e) {
        report_callback_failure("durabilidade", e.what());
    }
    wake_network();  // acknowledgements may leave
}

void mqtt_client::durability_point_changed() noexcept { note_handled({}); }

void mqtt_client::remember_taken(std::span<const delivery_id> ids) {
    std::lock_guard op(op_mutex_);
    if (network_.joinable()) throw mqtt_error("mensagens já recebidas só podem ser lembradas antes da conexão");
    matcher_.remember_taken(ids);
}

void mqtt_client::set_refused_handler(refused_handler h) {
    std::lock_guard lock(subscriptions_mutex_);
    refused_handler_ = std::move(h);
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
    bool made_room;
    {
        std::lock_guard lock(incoming_mutex_);
        std::swap(incoming_, delivering_);
        incoming_posted_ = false;
        made_room = queue_full_.exchange(false, std::memory_order_relaxed);
    }
    if (made_room) wake_network();  // it stopped taking until the loop took these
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
    const auto fail = [&](const char* why) {
        return mqtt_error(failure + topics.front() + (topics.size() > 1 ? ", ...)" : ")") + ": " + why);
    };
    // A broker ends the connection on a malformed filter: refused here, before anything is sent.
    for (const auto& t : topics)
        if (!valid_filter(t)) throw fail("filtro inválido");
    {
        // Held until the identifier is filed: the SUBACK, read by the network thread, waits for it.
        std::lock_guard pending(subscriptions_mutex_);
        std::lock_guard out(outbox_mutex_);
        if (!outbox_open_) throw mqtt_error(not_connected_text(what));
        if (++last_packet_id_ == 0) last_packet_id_ = 1;
        const std::size_t before = outbox_.size();
        try {
            if (subscribe) {
                mqtt_wire::encode_subscribe(outbox_, last_packet_id_, topics, std::uint8_t(subscription_qos_.load()));
            } else {
                mqtt_wire::encode_unsubscribe(outbox_, last_packet_id_, topics);
            }
        } catch (const std::length_error&) {
            outbox_.resize(before);
            throw fail("pedido grande demais");
        }
        if (subscribe) {
            awaiting_suback_[last_packet_id_].assign(topics.begin(), topics.end());
            session_filters_.insert(topics.begin(), topics.end());
        } else {
            for (const auto& t : topics) {
                if (const auto it = session_filters_.find(t); it != session_filters_.end()) session_filters_.erase(it);
            }
        }
    }
    wake_network();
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
    if (!valid_topic(topic)) throw mqtt_error("Falha ao publicar em " + std::string(topic) + ": tópico inválido");
    const std::uint8_t level = qos > 0 ? 1 : 0;  // nothing here needs QoS 2's exchange
    {
        std::lock_guard out(outbox_mutex_);
        if (!outbox_open_) throw mqtt_error(not_connected_text("publicar em " + std::string(topic)));
        std::uint16_t id = 0;
        if (level > 0) {
            if (++last_packet_id_ == 0) last_packet_id_ = 1;
            id = last_packet_id_;
        }
        const std::size_t before = outbox_.size();
        try {
            mqtt_wire::encode_publish(outbox_, topic, payload, level, retain, false, id);
        } catch (const std::length_error&) {
            outbox_.resize(before);
            throw mqtt_error("Mensagem MQTT grande demais");
        }
    }
    wake_network();
}

}  // namespace dadosbrutos::platform
