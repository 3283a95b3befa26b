#pragma once
// Several instances behind one broker share the data topics through an MQTT shared subscription
// ("$share/<group>/<filter>": the broker hands each message to one member of the group). What needs one machine's
// messages in order on one instance (the H1 summary tracker) goes to a single leader per group, chosen with a
// PostgreSQL session advisory lock: the lock ends with the session, so a dead leader frees it by itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mqtt_session.h"
#include "platform/pg_connection.h"

namespace dadosbrutos {

// A group name is one topic level: not empty, no '/', '+', '#' nor control characters, valid UTF-8.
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

}  // namespace dadosbrutos
