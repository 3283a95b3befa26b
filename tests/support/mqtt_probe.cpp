/*
 * Drives a libmosquitto client for tests. The constructor blocks until a CONNACK, a refusal or a
 * logged error. Subscribe, unsubscribe and publish each block until their acknowledgement.
 * Received messages are appended to a list that tests read or wait on. The library's network
 * thread runs the static callbacks, which reach the probe through the userdata pointer and share
 * one mutex and condition variable with the test thread. Acknowledgements are matched by message
 * id through pending_ and acked_. After a reconnection, on_connect subscribes every remembered
 * filter again before the probe counts as connected.
 */
#include "support/mqtt_probe.h"

#include <mosquitto.h>

#include <cstdio>
#include <stdexcept>

#include "support/servers.h"

namespace dadosbrutos::testing {

namespace {

std::runtime_error failure(const std::string& what) { return std::runtime_error("mqtt_probe: " + what); }

void check(int rc, const char* what) {
    if (rc != MOSQ_ERR_SUCCESS) throw failure(std::string(what) + ": " + mosquitto_strerror(rc));
}

void init_library() {
    // Initialised once and never cleaned up: other clients in the test process use the library too.
    static const int rc = mosquitto_lib_init();
    // Every construction checks the stored result, so a failed initialisation fails each probe,
    // not only the first.
    check(rc, "mosquitto_lib_init");
}

}  // namespace

void mqtt_probe::mosq_deleter::operator()(mosquitto* m) const noexcept { mosquitto_destroy(m); }

mqtt_probe::mqtt_probe(const broker_process& broker, probe_options options)
    : mqtt_probe(broker.host(), broker.port(), std::move(options)) {}

mqtt_probe::mqtt_probe(const std::string& host, int port, probe_options options) : options_(std::move(options)) {
    init_library();
    // A null id lets the library choose one. `this` is the userdata that every callback receives
    // as `self`.
    mosq_.reset(mosquitto_new(options_.client_id.empty() ? nullptr : options_.client_id.c_str(),
                              options_.clean_session, this));
    if (!mosq_) throw failure("mosquitto_new failed");
    mosquitto* m = mosq_.get();
    mosquitto_connect_callback_set(m, &mqtt_probe::on_connect);
    mosquitto_disconnect_callback_set(m, &mqtt_probe::on_disconnect);
    mosquitto_message_callback_set(m, &mqtt_probe::on_message);
    mosquitto_subscribe_callback_set(m, &mqtt_probe::on_subscribe);
    mosquitto_unsubscribe_callback_set(m, &mqtt_probe::on_unsubscribe);
    mosquitto_publish_callback_set(m, &mqtt_probe::on_publish);
    mosquitto_log_callback_set(m, &mqtt_probe::on_log);
    // Reconnects after one second each time, with no growing backoff.
    mosquitto_reconnect_delay_set(m, 1, 1, false);
    if (!options_.user.empty())
        check(mosquitto_username_pw_set(m, options_.user.c_str(),
                                       options_.password.empty() ? nullptr : options_.password.c_str()),
              "username_pw_set");
    if (!options_.ca_file.empty()) {
        check(mosquitto_tls_set(m, options_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr), "tls_set");
        if (options_.tls_insecure) check(mosquitto_tls_insecure_set(m, true), "tls_insecure_set");
    }
    // The connect call is synchronous; its error message includes the last error line on_log
    // recorded.
    if (const int rc = mosquitto_connect(m, host.c_str(), port, options_.keepalive_s); rc != MOSQ_ERR_SUCCESS) {
        std::scoped_lock lock(mutex_);
        throw failure("connect to " + host + ":" + std::to_string(port) + ": " + mosquitto_strerror(rc) +
                      (last_error_.empty() ? std::string() : " (" + last_error_ + ")"));
    }
    const int rc = mosquitto_loop_start(m);
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_disconnect(m);
        throw failure(std::string("loop_start: ") + mosquitto_strerror(rc));
    }
    // Waits until on_connect stores a code, or a disconnect or error log comes first. The values
    // are copied and the lock is released before close(). close() stops the library's thread,
    // which could be blocked on this mutex inside a callback, and holding the lock there would
    // deadlock.
    std::unique_lock lock(mutex_);
    const bool answered =
        changed_.wait_for(lock, options_.bound, [this] { return connack_ >= 0 || closed_before_connack_; });
    const int code = connack_;
    const std::string detail = last_error_.empty() ? std::string() : " (" + last_error_ + ")";
    lock.unlock();
    // connack_ stays -1 when the connection closed first, so a negative code means no CONNACK and
    // a positive one means a refusal.
    if (!answered || code != 0) {
        close();
        if (!answered) throw failure("no CONNACK in time" + detail);
        if (code < 0) throw failure("connection closed before CONNACK" + detail);
        throw failure(std::string("connection refused: ") + mosquitto_connack_string(code));
    }
}

mqtt_probe::~mqtt_probe() { close(); }

void mqtt_probe::close() noexcept {
    // The constructor's failure path and the destructor may both call this; mosq_ is null after
    // the first call, so the second does nothing.
    if (!mosq_) return;
    // The library's order: disconnect, stop its thread, destroy.
    mosquitto_disconnect(mosq_.get());
    // Not forced: the thread ends on its own after handling the disconnect.
    mosquitto_loop_stop(mosq_.get(), false);
    mosq_.reset();
}

void mqtt_probe::subscribe(const std::string& filter, int qos) {
    std::unique_lock lock(mutex_);
    int mid = 0;
    check(mosquitto_subscribe(mosq_.get(), &mid, filter.c_str(), qos), ("subscribe " + filter).c_str());
    // Recorded before the wait, so a reconnection during the wait subscribes again. Not recorded
    // when the send itself throws.
    filters_[filter] = qos;
    wait_ack(lock, mid, "SUBACK");
}

void mqtt_probe::unsubscribe(const std::string& filter) {
    std::unique_lock lock(mutex_);
    int mid = 0;
    check(mosquitto_unsubscribe(mosq_.get(), &mid, filter.c_str()), ("unsubscribe " + filter).c_str());
    filters_.erase(filter);
    wait_ack(lock, mid, "UNSUBACK");
}

void mqtt_probe::publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
    std::unique_lock lock(mutex_);
    int mid = 0;
    check(mosquitto_publish(mosq_.get(), &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                            retain),
          ("publish " + topic).c_str());
    // For QoS 0 the library reports the publish once it is written, and that is all wait_ack then
    // waits for.
    wait_ack(lock, mid, qos == 0 ? "the send" : "PUBACK");
}

void mqtt_probe::wait_ack(std::unique_lock<std::mutex>& lock, int mid, const char* what) {
    pending_.insert(mid);
    // wait_for releases the mutex while sleeping, so mark_acked can record the id. Both sets drop
    // the id either way, so an acknowledgement that arrives after a timeout finds no waiter and is
    // ignored.
    const bool ok = changed_.wait_for(lock, options_.bound, [&] { return acked_.count(mid) != 0; });
    pending_.erase(mid);
    acked_.erase(mid);
    if (!ok) throw failure(std::string("no ") + what + " in time");
}

bool mqtt_probe::connected() const {
    std::scoped_lock lock(mutex_);
    return connected_;
}

bool mqtt_probe::wait_connected(std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return connected_; });
}

bool mqtt_probe::wait_disconnected(std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return !connected_; });
}

std::vector<mqtt_probe::message> mqtt_probe::messages() const {
    std::scoped_lock lock(mutex_);
    return messages_;
}

std::vector<mqtt_probe::message> mqtt_probe::messages_on(const std::string& topic) const {
    std::scoped_lock lock(mutex_);
    std::vector<message> out;
    for (const auto& m : messages_)
        if (m.topic == topic) out.push_back(m);
    return out;
}

std::size_t mqtt_probe::count() const {
    std::scoped_lock lock(mutex_);
    return messages_.size();
}

void mqtt_probe::clear() {
    std::scoped_lock lock(mutex_);
    messages_.clear();
}

bool mqtt_probe::wait_for_count(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return messages_.size() >= n; });
}

bool mqtt_probe::wait_for_message(const std::function<bool(const message&)>& match,
                                  std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // seen survives across wake-ups, so each message is tested once and a wake-up only checks
    // messages appended since the last one.
    std::size_t seen = 0;
    return changed_.wait_for(lock, bound, [&] {
        for (; seen < messages_.size(); ++seen)
            if (match(messages_[seen])) return true;
        return false;
    });
}

bool mqtt_probe::wait_for_message_on(const std::string& topic, std::chrono::milliseconds bound) const {
    return wait_for_message([&](const message& m) { return m.topic == topic; }, bound);
}

// ---- callbacks, on the library's thread ----

void mqtt_probe::on_connect(mosquitto* m, void* self, int rc) noexcept {
    auto& p = *static_cast<mqtt_probe*>(self);
    try {
        // A clean session loses its subscriptions with the connection: subscribe again, and count as connected
        // only once they are back, so a test that waits for the connection does not race the SUBACKs. Callbacks
        // run one at a time on the library's thread, so no SUBACK is handled before this returns.
        std::scoped_lock lock(p.mutex_);
        p.connack_ = rc;
        // Mids left over from an earlier connection's resubscriptions are dropped, so they cannot
        // keep connected_ false.
        p.resubscribing_.clear();
        if (rc == 0) {
            for (const auto& [filter, qos] : p.filters_) {
                int mid = 0;
                // A failed send is not tracked, so it does not hold back connected_. With no
                // filters the probe counts as connected at once.
                if (mosquitto_subscribe(m, &mid, filter.c_str(), qos) == MOSQ_ERR_SUCCESS) p.resubscribing_.insert(mid);
            }
        }
        p.connected_ = rc == 0 && p.resubscribing_.empty();
        p.changed_.notify_all();
    } catch (...) {
        std::fputs("mqtt_probe: cannot handle a connection\n", stderr);
    }
}

void mqtt_probe::on_disconnect(mosquitto*, void* self, int) noexcept {
    auto& p = *static_cast<mqtt_probe*>(self);
    {
        std::scoped_lock lock(p.mutex_);
        p.connected_ = false;
        // Ends the constructor's wait when the connection drops before any CONNACK.
        if (p.connack_ < 0) p.closed_before_connack_ = true;
    }
    p.changed_.notify_all();
}

void mqtt_probe::on_log(mosquitto*, void* self, int level, const char* text) noexcept {
    // Only error-level lines are kept.
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
    auto& p = *static_cast<mqtt_probe*>(self);
    try {
        {
            std::scoped_lock lock(p.mutex_);
            p.last_error_ = text;
            // The library keeps retrying a failed TLS handshake without a disconnect callback: an error before
            // CONNACK ends the constructor's wait.
            if (p.connack_ < 0) p.closed_before_connack_ = true;
        }
        p.changed_.notify_all();
    } catch (...) {
    }
}

void mqtt_probe::on_message(mosquitto*, void* self, const mosquitto_message* m) noexcept {
    auto& p = *static_cast<mqtt_probe*>(self);
    try {
        // The record owns copies of the topic and payload. payloadlen bytes are taken, so a
        // payload that contains zero bytes is kept whole.
        message msg{m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
                    m->qos, m->retain};
        {
            std::scoped_lock lock(p.mutex_);
            p.messages_.push_back(std::move(msg));
        }
        p.changed_.notify_all();
    } catch (...) {
        std::fputs("mqtt_probe: cannot record a message\n", stderr);  // never unwind into C
    }
}

namespace {
// Records an acknowledgement only for a mid that a caller is waiting on in wait_ack. Mids with no
// waiter are ignored, such as a resubscription or a publish whose waiter already timed out.
void mark_acked(std::mutex& mutex, std::set<int>& pending, std::set<int>& acked, std::condition_variable& cv,
                int mid) noexcept {
    try {
        {
            std::scoped_lock lock(mutex);
            if (pending.count(mid) == 0) return;  // a resubscription nobody waits for
            acked.insert(mid);
        }
        cv.notify_all();
    } catch (...) {
        std::fputs("mqtt_probe: cannot record an acknowledgement\n", stderr);
    }
}
}  // namespace

void mqtt_probe::on_subscribe(mosquitto*, void* self, int mid, int, const int*) noexcept {
    auto& p = *static_cast<mqtt_probe*>(self);
    try {
        std::scoped_lock lock(p.mutex_);
        // The last outstanding resubscription completes a reconnection. No caller sent it, so it
        // skips mark_acked. Other resubscription mids fall through, and mark_acked ignores them.
        if (p.resubscribing_.erase(mid) != 0 && p.resubscribing_.empty()) {
            p.connected_ = true;
            p.changed_.notify_all();
            return;
        }
    } catch (...) {
        std::fputs("mqtt_probe: cannot record a SUBACK\n", stderr);
    }
    // Called after the lock above is released, because mark_acked takes the same mutex.
    mark_acked(p.mutex_, p.pending_, p.acked_, p.changed_, mid);
}

void mqtt_probe::on_unsubscribe(mosquitto*, void* self, int mid) noexcept {
    auto& p = *static_cast<mqtt_probe*>(self);
    mark_acked(p.mutex_, p.pending_, p.acked_, p.changed_, mid);
}

void mqtt_probe::on_publish(mosquitto*, void* self, int mid) noexcept {
    auto& p = *static_cast<mqtt_probe*>(self);
    mark_acked(p.mutex_, p.pending_, p.acked_, p.changed_, mid);
}

}  // namespace dadosbrutos::testing
