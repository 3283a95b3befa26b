#pragma once
// A small MQTT test client on libmosquitto: connects (waiting for CONNACK), subscribes (waiting for SUBACK),
// publishes (waiting until the message is on the wire, or acknowledged for QoS 1 and 2) and records every
// message it receives. The library's own thread delivers messages; the record is guarded, and tests wait on it
// with a bound. After a lost connection the library reconnects and the probe subscribes its filters again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace dadosbrutos::testing {

class broker_process;

struct probe_options {
    std::string user;      // no credentials when empty
    std::string password;
    std::string ca_file;   // TLS when set, verified against this CA
    bool tls_insecure = false;  // TLS without host name check
    std::string client_id;      // random when empty
    bool clean_session = true;
    int keepalive_s = 30;
    std::chrono::milliseconds bound = std::chrono::seconds(10);  // for CONNACK, SUBACK, publish completion
};

class mqtt_probe {
public:
    struct message {
        std::string topic;
        std::string payload;
        int qos = 0;
        bool retain = false;
    };

    // Throws std::runtime_error when the broker cannot be reached or refuses the connection.
    mqtt_probe(const std::string& host, int port, probe_options options = {});
    explicit mqtt_probe(const broker_process& broker, probe_options options = {});
    ~mqtt_probe();
    mqtt_probe(const mqtt_probe&) = delete;
    mqtt_probe& operator=(const mqtt_probe&) = delete;

    void subscribe(const std::string& filter, int qos = 0);  // returns after SUBACK
    void unsubscribe(const std::string& filter);             // returns after UNSUBACK
    void publish(const std::string& topic, const std::string& payload, int qos = 0, bool retain = false);

    // Connected, with every filter subscribed again after a reconnection.
    bool connected() const;
    bool wait_connected(std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    bool wait_disconnected(std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

    // Received messages, oldest first.
    std::vector<message> messages() const;
    std::vector<message> messages_on(const std::string& topic) const;
    std::size_t count() const;
    void clear();
    bool wait_for_count(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    // Waits until some received message satisfies the predicate.
    bool wait_for_message(const std::function<bool(const message&)>& match,
                          std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    bool wait_for_message_on(const std::string& topic, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

private:
    static void on_connect(mosquitto*, void* self, int rc) noexcept;
    static void on_disconnect(mosquitto*, void* self, int rc) noexcept;
    static void on_message(mosquitto*, void* self, const mosquitto_message* m) noexcept;
    static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted) noexcept;
    static void on_unsubscribe(mosquitto*, void* self, int mid) noexcept;
    static void on_publish(mosquitto*, void* self, int mid) noexcept;
    static void on_log(mosquitto*, void* self, int level, const char* text) noexcept;

    // Callers hold the lock while sending, so the acknowledgement cannot be recorded before the wait knows its id.
    void wait_ack(std::unique_lock<std::mutex>& lock, int mid, const char* what);
    void close() noexcept;

    struct mosq_deleter {
        void operator()(mosquitto* m) const noexcept;
    };

    probe_options options_;
    std::unique_ptr<mosquitto, mosq_deleter> mosq_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool connected_ = false;
    int connack_ = -1;
    bool closed_before_connack_ = false;  // closed, or an error logged, before any CONNACK (e.g. TLS refused)
    std::string last_error_;              // the library's last error log line, for failure messages
    std::set<int> pending_;                // mids sent by a caller that waits for their acknowledgement
    std::set<int> acked_;                  // of those, the acknowledged ones
    std::map<std::string, int> filters_;   // subscribed again after a reconnection
    std::set<int> resubscribing_;          // mids of those subscriptions, until their SUBACK
    std::vector<message> messages_;
};

}  // namespace dadosbrutos::testing
