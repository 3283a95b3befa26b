#pragma once
// mqtt_client: the broker connection, MQTT 3.1.1 of our own (platform/mqtt_wire for the packets,
// platform/mqtt_transport for TCP and TLS): a clean session under a random client id with QoS 0 subscriptions, or a
// persistent session with QoS 1 ones.
//
// While a connection exists one network thread of its own runs it (one thread per connection; it ends when the
// connection ends). The network thread also opens the connection (name lookup, TCP connect, TLS handshake), so that
// a host that never answers cannot hold the caller: an attempt that has no broker answer within
// settings::connect_timeout is abandoned and reported as failed. Threads:
// - connect() and disconnect() report their statuses synchronously on the calling thread: csConnecting, an attempt
//   that failed before the connection was open (csConnectionRejected_ServerUnavailable), csNotConnected after a
//   requested disconnection;
// - the broker's answer, a connection lost and an attempt that dies (or times out) before the broker answered are
//   posted to the main loop;
// - received publishes are copied into a batch by the network thread and delivered on the main loop, in order.
// Status handler calls never overlap and come in order; a status that a later connect() or disconnect() made
// stale (a lost connection not yet delivered when the next attempt began) is dropped. Nothing that is posted
// holds the client: a destroyed client is never touched. Made with std::make_shared.
//
// Acknowledgements: a QoS 1 message's PUBACK is written only once the durability hooks say its handling lasts, in
// delivery order, many in one write. The client never holds more than max_unacknowledged QoS 1 messages taken and
// unacknowledged (what the spool folder remembers across a kill): with the window full it reads nothing until
// acknowledgements leave, and the broker holds its backlog. A resend is known by the broker's DUP flag (see
// redelivery_matcher); a message without it is never dropped.
//
// Lock order (ranks of common/lock_order.h, checked in debug and sanitizer builds):
//   the status turn  held while a status handler runs, which may connect or disconnect: taken before any lock
//   1 op_mutex_      serialises connect() and disconnect(); held while the network thread is joined, so that
//                    thread never takes it
//   2 subscriptions_mutex_  held across a SUBSCRIBE so that its SUBACK finds the filters filed
//   3 the leaves     settings_mutex_, last_error_mutex_, attempt_mutex_, status_mutex_, publish_handler_mutex_,
//                    incoming_mutex_, durability_mutex_, outbox_mutex_: a few fields each, never held while taking
//                    another
//
// Memory: the read buffer has a fixed bound (a whole publish of settings::max_message_bytes with the longest
// topic). A larger publish is never held: once its topic is read it reaches the main loop as its topic and size
// only, and its payload is dropped as it arrives. The received bytes waiting for the main loop are bounded by
// settings::max_queued_bytes: once they reach it, the network thread stops reading from the socket (it still sends
// what is queued and keeps the connection alive) until the loop has taken them, so the broker holds the rest under
// its own limits. Nothing is posted to the main loop, nor waited for there, under any of these locks.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/lock_order.h"
#include "common/metrics.h"
#include "platform/fd_owner.h"
#include "platform/mqtt_error.h"
#include "platform/mqtt_session.h"
#include "platform/mqtt_wire.h"
#include "platform/redelivery_matcher.h"

namespace dadosbrutos {
class main_loop;
}

namespace dadosbrutos::platform {

class mqtt_transport;
class tls_context;

enum class TTMSMQTTConnectionStatus {
    csNotConnected,
    csConnectionRejected_InvalidProtocolVersion,
    csConnectionRejected_InvalidIdentifier,
    csConnectionRejected_ServerUnavailable,
    csConnectionRejected_InvalidCredentials,
    csConnectionRejected_ClientNotAuthorized,
    csConnectionLost,
    csConnecting,
    csReconnecting,
    csConnected
};

// The status that a CONNACK return code stands for: 0 accepted, 1 to 5 the refusals, anything else not connected.
TTMSMQTTConnectionStatus connack_status(int return_code) noexcept;

class mqtt_client : public mqtt_session, public std::enable_shared_from_this<mqtt_client> {
public:
    struct settings {
        std::string host;
        int port = 1883;
        std::string username, password;  // no credentials are sent when username is empty
        bool use_ssl = false;
        std::string ca_file;        // empty: the system's CA store
        bool tls_insecure = false;  // no check of the broker's certificate nor of its host name
        std::string will_topic, will_payload;  // no will when will_topic is empty; always QoS 0
        bool will_retain = true;
        int keepalive_s = 120;
        // Off: a clean session under a random client id, subscriptions at QoS 0. On: the session outlives the
        // connection under client_id (required), subscriptions at QoS 1, so that a broker set to queue keeps what
        // arrives while the process is away.
        bool persistent_session = false;
        std::string client_id;
        // From the start of an attempt to the broker's answer (name lookup, TCP connect, TLS handshake, CONNACK).
        std::chrono::milliseconds connect_timeout{10'000};
        // A larger payload is refused: the refusal handler gets its topic and size, the payload is never copied.
        std::size_t max_message_bytes = std::size_t(1) << 20;
        // Received bytes (topics, payloads, records) waiting for the main loop before the network thread stops reading;
        // 0: four times max_message_bytes, at least min_queued_bytes.
        std::size_t max_queued_bytes = 0;
    };
    static constexpr std::size_t min_queued_bytes = std::size_t(16) << 20;
    using status_handler = std::function<void(bool AConnected, TTMSMQTTConnectionStatus AStatus)>;
    // The views are valid during the call only.
    using publish_handler = std::function<void(std::string_view ATopic, std::string_view APayload)>;
    // A publish refused for its size (payload bytes); on the main loop, in order with the others. The view is valid
    // during the call only.
    using oversize_handler = std::function<void(std::string_view ATopic, std::size_t APayloadBytes)>;
    // Filters that the broker refused in a SUBACK; on the main loop.
    using refused_handler = std::function<void(const std::vector<std::string>& filters)>;

    explicit mqtt_client(dadosbrutos::main_loop& loop);
    ~mqtt_client() override;  // ends the connection without reporting a status
    mqtt_client(const mqtt_client&) = delete;
    mqtt_client& operator=(const mqtt_client&) = delete;

    void configure(settings s);  // applies at the next connect
    settings current_settings() const;

    // Empty = detached. Thread-safe; a call already running finishes.
    void set_status_handler(status_handler h);
    void set_publish_handler(publish_handler h);
    void set_oversize_handler(oversize_handler h);
    void set_refused_handler(refused_handler h);
    // Main loop: hands what was received so far to the publish handler now, instead of at the posted delivery. A
    // stop calls it after disconnect(), before detaching the handler: the broker holds those messages as
    // delivered.
    void deliver_received() noexcept { deliver_messages(); }

    // Starts a connection attempt: reports csConnecting and has the network thread open the connection and send
    // CONNECT; the broker's answer comes on the main loop. Waits until the connection is open or has failed, at most
    // connect_timeout; on the main loop the wait keeps running posted work, so the loop never stalls on a host that
    // does not answer. A failed attempt is reported, not thrown. Throws mqtt_error when a connection is already
    // active or being made, or when the settings cannot be applied (an unreadable CA file, an invalid will topic).
    // Errors of a status handler called here reach the caller.
    void connect();
    // Ends the connection (or the attempt) and waits for the network thread; reports csNotConnected when there
    // was one. Does nothing when there was none.
    void disconnect();

    bool is_connected() const override;
    void subscribe(std::span<const std::string> topics) override;
    void unsubscribe(std::span<const std::string> topics) override;
    void publish(std::string_view topic, std::string_view payload, int qos, bool retain) override;
    // Subscribes again every filter subscribed (and not unsubscribed) on the current connection, whoever asked for
    // it: for a broker that keeps the connection but stopped delivering. Throws mqtt_error without a connection.
    void resubscribe_all();

    // The client id that the next connection presents (the configured one for a persistent session).
    std::string session_client_id() const;

    // 23 letters and digits, made once per client object.
    const std::string& client_id() const noexcept { return client_id_; }
    // Why the last attempt failed or the last connection ended (for the log); empty when nothing failed yet.
    std::string last_error() const;
    // How many times the network thread stopped reading because the main loop had not taken what it received.
    std::uint64_t reading_pauses() const noexcept { return reading_pauses_.load(std::memory_order_relaxed); }
    // Received bytes not yet taken by the main loop (with their records).
    std::size_t queued_bytes() const;
    // Counts the messages a resumed session sent again that had been taken already (and were dropped). The counter
    // lives as long as the process.
    void set_redelivery_counter(metrics::counter* c) noexcept { redelivery_counter_.store(c); }
    // Counts the resends (DUP) taken because they match no message taken: stored, and stored twice when the broker
    // resent under a new identifier. The counter lives as long as the process.
    void set_resend_counter(metrics::counter* c) noexcept { resend_counter_.store(c); }

    // What the handlers did with the messages delivered so far, made to last (in the kernel, or on the disk) before
    // the acknowledgements of QoS 1 messages leave: a process killed after an acknowledgement left has not lost the
    // message.
    struct durability {
        // Main loop, after a batch was handled: a token for the work done so far; nothing while handled messages
        // still wait in memory (durability_point_changed() tells when they no longer do).
        std::function<std::optional<std::uint64_t>()> point;
        // Network thread: true once the token's work lasts; false at the deadline.
        std::function<bool(std::uint64_t token, std::chrono::steady_clock::time_point deadline)> wait;
        // Main loop, with each token: the QoS 1 messages handled since the last token (none is allowed), and the
        // mark keep() gave the last QoS 0 message among them (0: none was kept).
        std::function<void(std::uint64_t token, std::span<const delivery_id> ids, std::uint64_t kept)> handled;
        // Network thread, for each QoS 0 message as it is read (it has no acknowledgement to hold back): keeps it
        // where a killed process leaves it, with its receive time in microseconds. A mark, or 0 when not kept.
        std::function<std::uint64_t(std::string_view topic, std::string_view payload, std::int64_t stamp_us)> keep;
        // Network thread: the acknowledgements of the work up to the token (0: of messages not handled yet) leave
        // before it lasts (a stop while the disk hangs): the database is then the only place that can keep it.
        std::function<void(std::uint64_t token)> gave_up;
    };
    // Empty: acknowledgements leave as soon as their message is read. Otherwise they leave only once the handling
    // lasts: while a disk hangs they are held (logged once a minute after the first minute) and the broker keeps
    // what it sent. Only a stop sends them without waiting, counted in `unsettled` (which lives as long as the
    // process).
    void set_durability(std::shared_ptr<const durability> d, metrics::counter* unsettled = nullptr);
    // Main loop: the messages point() said were waiting are handled now (or dropped).
    void durability_point_changed() noexcept;
    // QoS 1 messages an earlier process took (their rows last), oldest first: a resumed session's repeats of them
    // are dropped. Before the first connect().
    void remember_taken(std::span<const delivery_id> ids);
    static constexpr auto settle_bound = std::chrono::seconds(2);
    static constexpr auto held_slice = std::chrono::milliseconds(50);

private:
    // One SUBSCRIBE (subscribe true) or UNSUBSCRIBE request for all topics; what names it in error texts.
    void topic_request(std::span<const std::string> topics, bool subscribe, const char* what, const char* failure);

    // Received publishes: topic and payload bytes back to back in one buffer. Two instances are swapped between
    // the network thread and the main loop, so that their capacity is reused.
    struct message_batch {
        struct record {
            std::size_t offset;
            std::uint32_t payload_size;  // of a refused one: its size, its bytes not in the buffer
            std::uint16_t topic_size;    // MQTT's own bound
            bool refused;
            std::uint8_t qos;
            delivery_id id;      // of a QoS 1 message
            std::uint64_t kept;  // of a QoS 0 message: its mark from durability::keep, 0 when not kept
        };
        std::vector<record> records;
        std::string bytes;
        void clear() noexcept;
        std::size_t held_bytes() const noexcept { return bytes.size() + records.size() * sizeof(record); }
    };

    struct pending_status {
        TTMSMQTTConnectionStatus status;
        std::uint64_t generation;
    };

    // What the network thread needs of the settings, made on the caller's thread (a bad setting is its error).
    struct attempt_target {
        std::string host;
        int port = 0;
        std::string client_id, username, password, will_topic, will_payload;
        bool will_retain = false;
        bool clean_session = true;
        std::uint16_t keepalive_s = 0;
        std::shared_ptr<const tls_context> tls;  // null: plain TCP
        std::chrono::milliseconds timeout{};
        std::chrono::steady_clock::time_point deadline;
        std::uint64_t generation = 0;
    };
    // How far the attempt of the running network thread got; under attempt_mutex_.
    enum class attempt_phase { opening, open, failed };

    // Checks the settings and makes what the network thread needs; throws mqtt_error.
    attempt_target prepare_target(const settings& s);

    // The steps of connect(). begin_attempt checks the settings (blocked: an abandoned attempt is still running,
    // and this one fails at once); start_network starts the network thread (false when a disconnect() came first);
    // wait_for_opening waits for its verdict; opening_failed reads it, true when the attempt failed (its reason is
    // then the last error).
    struct attempt_start {
        std::uint64_t generation;
        bool blocked;
    };
    attempt_start begin_attempt(const settings& s, const std::string& where);
    bool start_network(const settings& s, attempt_target target, std::uint64_t generation);
    void wait_for_opening(std::chrono::milliseconds timeout);
    bool opening_failed(std::chrono::milliseconds timeout, const std::string& where, std::uint64_t generation);

    // The network thread: it opens the connection, runs it while it lives and reports how it ended.
    struct connection_end {
        std::string why;         // empty after a requested stop
        bool timed_out = false;  // no broker answer by the attempt's deadline
    };
    void network_main(attempt_target target) noexcept;
    bool finish_opening(const attempt_target& target) noexcept;  // false: the attempt failed (reported)
    connection_end run_connection(const attempt_target& target) noexcept;
    // One turn of a connection: polls, reads and hands over, acknowledges, writes, pings. Throws transport_error or
    // protocol_error when the connection fails; false once it ended as asked (a stop).
    bool turn(const attempt_target& target);
    // Packets already read, while the window and the queue have room.
    void take_decoded();
    void take_packet(const mqtt_wire::packet& p);
    void take_publish(std::string_view topic, std::string_view payload, std::size_t payload_size, bool refused,
                      std::uint8_t qos, bool dup, std::uint16_t packet_id);
    void on_connack(const mqtt_wire::connack& c);
    void on_suback(const mqtt_wire::suback& s);
    // May the network thread take more messages now (window and queue below their bounds)?
    bool may_take() const noexcept;
    // The acknowledgements whose handling lasts join the output; waits at most until `until` for the first.
    void release_acks(std::chrono::steady_clock::time_point until);
    // A stop: every acknowledgement leaves now, those whose handling does not last yet counted, then DISCONNECT.
    void settle_for_stop();
    void queue_ack(std::uint16_t packet_id);
    // Network thread: a QoS 0 message handed to durability::keep; its mark, or 0.
    std::uint64_t keep(std::string_view topic, std::string_view payload);
    // Reads what the socket holds (a bounded amount a turn) and takes it.
    void read_burst();
    // Writes what the socket takes of the output.
    void flush();
    // Logs the resends of this connection dropped and taken since the last log, if any.
    void log_resends() noexcept;
    // After the DISCONNECT left: a close with unread bytes in the socket resets the connection, so that the broker
    // may drop what it had not read yet (the last acknowledgements, the DISCONNECT itself). Reads and drops what
    // the broker still sends until it closes its side (bounded by the stop's grace).
    void linger_after_disconnect() noexcept;
    // Wakes the network thread out of its poll: a request was queued, a batch handled, room made, or a stop.
    void wake_network() noexcept;
    // Main loop: these records (of delivering_) handled; takes the durability point.
    void note_handled(std::span<const message_batch::record> records) noexcept;
    void report_end(const attempt_target& target, const connection_end& end) noexcept;
    // Name lookup and TCP connect (network thread): empty when open, else why not. Gives up at the deadline or when
    // a stop is requested.
    std::string open_connection(const attempt_target& target);
    // The network thread's verdict on the opening, heard by connect().
    void decide_attempt(attempt_phase phase, std::string failure) noexcept;
    void stop_network() noexcept;  // under op_mutex_: ends the connection and joins the thread

    // Status delivery: whoever calls the status handler holds a status_turn.
    class status_turn;
    void report_now(TTMSMQTTConnectionStatus status, std::uint64_t generation);  // caller's thread; may throw
    void post_status(TTMSMQTTConnectionStatus status, std::uint64_t generation) noexcept;
    void post_status_drain() noexcept;
    void deliver_statuses() noexcept;  // main loop
    void deliver_messages() noexcept;  // main loop
    void deliver_refused(std::string_view topic, std::size_t payload_size) noexcept;  // main loop
    // Network thread: hands the received batch to the main loop once it is large or old enough (or at once with
    // force), so that a stream of messages wakes the loop a bounded number of times a second, not once a message.
    // Returns how long the network thread may wait before it must look again (-1: no batch waiting).
    int hand_over(bool force) noexcept;
    void set_last_error(std::string text);

    // The lock order above.
    enum lock_rank : int { op_rank = 1, subscriptions_rank, leaf_rank };
    using leaf_mutex = ranked_mutex<std::mutex, leaf_rank>;

    dadosbrutos::main_loop& loop_;
    const std::string client_id_;

    mutable leaf_mutex settings_mutex_{"mqtt_client::settings_mutex_"};
    settings settings_;
    mutable leaf_mutex last_error_mutex_{"mqtt_client::last_error_mutex_"};
    std::string last_error_;

    // Serialises connect() and disconnect(); never held while a handler runs.
    ranked_mutex<std::mutex, op_rank> op_mutex_{"mqtt_client::op_mutex_"};
    bool connect_in_progress_ = false;
    std::uint64_t net_generation_ = 0;  // generation of the running network thread

    std::atomic<std::uint64_t> generation_{0};  // bumped by every connect() and disconnect()
    std::atomic<bool> connected_{false};
    std::atomic<int> subscription_qos_{0};  // of the current connection's session
    std::atomic<int> connack_rc_{-1};  // -1 until the broker answered
    std::atomic<bool> net_running_{false};
    std::atomic<bool> stop_requested_{false};  // written under attempt_mutex_
    std::atomic<std::int64_t> stop_deadline_ns_{0};

    leaf_mutex attempt_mutex_{"mqtt_client::attempt_mutex_"};
    std::condition_variable_any attempt_cv_;
    attempt_phase attempt_phase_ = attempt_phase::failed;
    std::string attempt_failure_;

    leaf_mutex status_mutex_{"mqtt_client::status_mutex_"};
    std::condition_variable_any status_cv_;  // the turn was released
    std::thread::id status_owner_{};     // holder of the status turn; none when free
    int status_depth_ = 0;               // nested turns of the holder
    std::deque<pending_status> pending_statuses_;
    std::shared_ptr<const status_handler> status_handler_;

    leaf_mutex publish_handler_mutex_{"mqtt_client::publish_handler_mutex_"};
    std::shared_ptr<const publish_handler> publish_handler_;
    std::shared_ptr<const oversize_handler> oversize_handler_;
    // Subscriptions waiting for their SUBACK, by packet identifier; the handler of refusals.
    ranked_mutex<std::mutex, subscriptions_rank> subscriptions_mutex_{"mqtt_client::subscriptions_mutex_"};
    std::map<std::uint16_t, std::vector<std::string>> awaiting_suback_;
    std::set<std::string, std::less<>> session_filters_;  // subscribed on the current connection
    refused_handler refused_handler_;
    std::atomic<std::uint64_t> publish_handler_version_{0};

    // Packets other threads asked for, written by the network thread; open while a connection is accepted.
    leaf_mutex outbox_mutex_{"mqtt_client::outbox_mutex_"};
    std::string outbox_;
    bool outbox_open_ = false;
    std::uint16_t last_packet_id_ = 0;  // of our requests; 0 is never used

    mutable leaf_mutex incoming_mutex_{"mqtt_client::incoming_mutex_"};
    message_batch incoming_;        // filled by the network thread
    bool incoming_posted_ = false;  // a delivery of incoming_ is on its way to the main loop; under incoming_mutex_
    std::int64_t incoming_since_ns_ = 0;  // when incoming_ got its first record; under incoming_mutex_
    std::uint64_t received_ = 0;          // messages received; network thread

    // Acknowledgements wait for durability. The main loop files, after each batch, how many records were handled
    // so far and the durability point after them; the network thread acknowledges the QoS 1 messages among the
    // first `handled` records once the point lasts.
    struct handled_mark {
        std::uint64_t handled;
        std::uint64_t point;
    };
    leaf_mutex durability_mutex_{"mqtt_client::durability_mutex_"};
    std::shared_ptr<const durability> durability_;
    metrics::counter* unsettled_counter_ = nullptr;
    std::uint64_t handled_ = 0;
    std::deque<handled_mark> marks_;  // not yet lasting, oldest first
    std::vector<delivery_id> handled_ids_;  // main loop: QoS 1 messages handled since the last point
    std::uint64_t handled_kept_ = 0;        // main loop: the last QoS 0 message's mark since then

    // Network thread. taken_: records put in a batch so far (they are handled in that order). unacked_: QoS 1
    // messages taken (or dropped as resends) whose PUBACK waits, with the count of records that must be handled
    // and last before it leaves.
    struct unacked {
        std::uint64_t after;
        std::uint16_t packet_id;
    };
    std::shared_ptr<const durability> turn_durability_;  // durability_ as of this loop turn
    std::uint64_t taken_ = 0;
    // At most max_unacknowledged, in the order taken: a ring of its own, so that the network thread allocates
    // nothing for them.
    class unacked_queue {
    public:
        bool empty() const noexcept { return size_ == 0; }
        std::size_t size() const noexcept { return size_; }
        const unacked& front() const noexcept { return slots_[head_]; }
        void push_back(unacked u) noexcept { slots_[(head_ + size_++) % slots_.size()] = u; }  // callers bound it
        void pop_front() noexcept {
            head_ = (head_ + 1) % slots_.size();
            --size_;
        }
        void clear() noexcept { head_ = size_ = 0; }

    private:
        std::array<unacked, max_unacknowledged> slots_{};
        std::size_t head_ = 0, size_ = 0;
    };
    unacked_queue unacked_;
    std::uint64_t settled_handled_ = 0;  // records whose handling lasts, as far as the network thread knows
    std::chrono::steady_clock::time_point held_since_{};  // the oldest unacknowledged message's wait began
    std::chrono::steady_clock::time_point held_logged_{};
    std::string output_;            // bytes to write, in order
    std::size_t output_sent_ = 0;   // of output_, already written
    std::unique_ptr<mqtt_transport> transport_;
    std::unique_ptr<mqtt_wire::decoder> decoder_;
    bool disconnect_sent_ = false;
    std::uint64_t seen_ = 0;       // received_ at the last turn
    bool streaming_ = false;       // the socket wakes this thread per stream_bytes, not per byte
    bool paused_ = false;          // nothing is taken: the window or the queue is full
    std::chrono::steady_clock::time_point last_sent_{}, ping_sent_{};
    bool ping_outstanding_ = false;
    bool persistent_session_ = false;  // of the running connection: set before its network thread starts
    redelivery_matcher matcher_;       // network thread; lives across connections
    std::atomic<metrics::counter*> redelivery_counter_{nullptr};
    std::atomic<metrics::counter*> resend_counter_{nullptr};
    std::uint64_t resends_logged_ = 0, dup_taken_logged_ = 0;  // of the matcher's counts, this connection
    fd_owner wake_fd_;                 // eventfd; see wake_network()
    // The limits of the running connection: set before its network thread starts.
    std::size_t max_message_bytes_ = 0;
    std::size_t max_queued_bytes_ = 0;
    std::atomic<bool> queue_full_{false};  // incoming_ reached max_queued_bytes_: the network thread takes nothing
    std::atomic<std::uint64_t> reading_pauses_{0};
    message_batch delivering_;      // emptied on the main loop
    std::atomic<bool> delivering_now_{false};
    std::atomic<bool> drain_skipped_{false};

    std::thread network_;  // last: started after everything it uses
};

}  // namespace dadosbrutos::platform
