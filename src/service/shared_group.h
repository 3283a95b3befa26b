#pragma once
// Several instances behind one broker share the data topics through an MQTT shared subscription
// ("$share/<group>/<filter>": the broker hands each message to one member of the group). What needs one machine's
// messages in order on one instance (the H1 summary tracker) goes to a single leader per group, chosen with a
// PostgreSQL session advisory lock: the lock ends with the session, so a dead leader frees it by itself.
// group_role holds the policy (what to subscribe, what to accept, who leads); the package only tells it when a
// connection begins and ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "handlers/uMQTTReqHandler.h"
#include "platform/mqtt_client.h"
#include "platform/mqtt_session.h"
#include "platform/pg_connection.h"

namespace dadosbrutos {

class main_loop;
class TH1HardwareHandler;

// A group name is one topic level (topics::valid_level).
bool valid_share_group(std::string_view group) noexcept;
// "$share/<group>/" followed by the filter (a filter that starts with '/' keeps it: "$share/g//IoT/+/C1").
std::string share_filter(std::string_view group, std::string_view filter);
// The advisory lock key of a group's leadership: a 64-bit hash of the group name, the same in every process.
std::int64_t leadership_key(std::string_view group) noexcept;
// Eight hex digits from the base folder: two instances on one computer run from different folders.
std::string folder_tag(const std::filesystem::path& baseFolder);

// A session that subscribes and unsubscribes through the group: the persistence thread's per-sensor topics are
// data topics like the standing ones. Publishing and the connection state go to the wrapped session unchanged.
// Borrows the session (must outlive this one).
class shared_subscription_session : public platform::mqtt_session {
public:
    shared_subscription_session(platform::mqtt_session& inner, std::string group);

    void subscribe(std::span<const std::string> topics) override;
    void unsubscribe(std::span<const std::string> topics) override;
    void publish(std::string_view topic, std::string_view payload, int qos, bool retain) override;
    bool is_connected() const override;

private:
    std::vector<std::string> shared(std::span<const std::string> topics) const;

    platform::mqtt_session& inner_;
    const std::string group_;
};

// Holds a session advisory lock while it can, on a connection of its own and a thread of its own: tries to take it
// every interval, and while it holds it checks every interval that the session (and with it the lock) is still
// there. gained runs on that thread with the connection that holds the lock, right after taking it (work that
// needs the database before leading belongs there); when it throws, the lock is given back and taken again later.
// lost runs on that thread when the lock went with its session. Neither runs after stop was asked. Stopping ends
// the session, which gives the lock back; the destructor stops and joins.
class advisory_leadership {
public:
    struct callbacks {
        std::function<void(platform::pg_connection&)> gained;
        std::function<void()> lost;
    };

    advisory_leadership(platform::pg_params params, std::int64_t key, std::chrono::milliseconds interval,
                        callbacks events);
    ~advisory_leadership();
    advisory_leadership(const advisory_leadership&) = delete;
    advisory_leadership& operator=(const advisory_leadership&) = delete;

    // Asks the thread to end without waiting for it (the destructor waits).
    void request_stop() noexcept { thread_.request_stop(); }

private:
    void run(std::stop_token stop) noexcept;
    // Takes the lock when it is free; false when another session holds it. Throws on a database failure.
    bool try_take();
    // Whether this session still holds the lock. Throws on a database failure.
    bool still_held();

    platform::pg_connection conn_;
    const std::int64_t key_;
    const std::chrono::milliseconds interval_;
    const callbacks events_;
    std::jthread thread_;  // last: runs on the members above
};

// group_role: what this instance subscribes and accepts, alone or as one member of a group, and in a group the
// leadership of H1: the leader subscribes H1, feeds the summary tracker and publishes the summaries; a follower
// drops whatever H1 still reaches it. Leadership lasts one connection: a leader cut off from the broker hands the
// summaries on.
//
// Threads: configure and the connection events run on the package's threads (the host's for a start, the main
// loop for connections); accepts runs on the main loop for every message and reads an atomic; the leadership's own
// thread posts what it decided to the main loop, where it is dropped when a later connection made it stale.
class group_role {
public:
    explicit group_role(main_loop& loop);
    ~group_role();  // stops leading
    group_role(const group_role&) = delete;
    group_role& operator=(const group_role&) = delete;

    // At each start, before any connection: the group (empty: alone; must be valid_share_group) and the base
    // folder that names this instance in it.
    void configure(std::string group, const std::filesystem::path& baseFolder);
    bool in_group() const noexcept { return in_group_.load(std::memory_order_relaxed); }
    const std::string& group() const noexcept { return group_; }
    // The instance's name in a group: the computer's, and a tag of the base folder for instances on one computer.
    const std::string& instance() const noexcept { return instance_; }
    // ServiceStatusTopic alone, followed by "/" and the instance's name in a group: instances must not overwrite
    // each other's retained status.
    const std::string& status_topic() const noexcept { return status_topic_; }
    // The settings as this role connects: the status topic as the will, and in a group a persistent session's client
    // id tagged with the base folder (instances on one computer share its name; a session the broker keeps must be
    // each one's own).
    void adjust(platform::mqtt_client::settings& s, const std::filesystem::path& baseFolder) const;

    // The session the persistence thread subscribes its per-sensor topics through: in a group they are data topics
    // like the standing ones. Null alone (the client itself). Borrows the client.
    std::unique_ptr<platform::mqtt_session> data_session(platform::mqtt_session& client) const;
    // In a group a kept last value may be another instance's: the persistence thread must not filter unchanged ones.
    bool filters_unchanged_values() const noexcept { return !in_group(); }

    // Subscribes what this role takes at a new connection: the standing filters alone; in a group the control
    // topics plain (every instance holds the whole switch state) and the data topics shared, after dropping the
    // plain data filters a kept session may still hold. Throws mqtt_error.
    void subscribe(platform::mqtt_client& client, bool persistent_session) const;
    // After the connection was announced: in a group, sends the summaries stored while the broker was away (another
    // instance may be leading meanwhile) and competes for the leadership of this connection.
    void connected(platform::mqtt_client& client, const std::shared_ptr<IMQTTReqHandler>& chain,
                   const platform::pg_params& database);
    // The connection ended: leadership with it.
    void disconnected();
    // Before a new chain is made: the competition of the last connection ends (its thread is joined).
    void stop_leading();

    // Whether a message is this instance's to count and store: in a group H1 belongs to the leader alone (what still
    // reaches a follower comes from a kept session or was in flight while the lead moved). Main loop.
    bool accepts(std::string_view topic) const noexcept;

private:
    // Leadership as the message thread sees it; shared with the work that the leadership's thread posts, which may
    // arrive after the connection (or the package) it was meant for.
    struct leadership_state {
        std::atomic<bool> leader{false};
        std::atomic<std::uint64_t> term{0};  // bumped at each connection's start and end: older posts are void
    };
    advisory_leadership::callbacks leadership_events(std::uint64_t term, std::weak_ptr<TH1HardwareHandler> handler,
                                                     std::weak_ptr<platform::mqtt_client> client) const;

    main_loop& loop_;
    std::string group_;
    std::atomic<bool> in_group_{false};
    std::string instance_;
    std::string status_topic_;
    std::shared_ptr<leadership_state> leadership_ = std::make_shared<leadership_state>();
    std::unique_ptr<advisory_leadership> competition_;  // last: its thread posts into the above
};

}  // namespace dadosbrutos
