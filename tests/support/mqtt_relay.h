#pragma once
// A TCP relay in front of a test broker that reads MQTT packet framing in both directions and, switched at run
// time, misbehaves the way a broker can: it keeps a connection up (pings and all) while dropping every PUBLISH
// towards the client, or it turns SUBACK return codes into refusals (0x80) for some filters. It can also lose the
// client's acknowledgements (PUBACK), as a connection that dies with them in flight does. Listens on a free
// loopback port; one thread of its own relays every connection.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd_owner.h"

namespace dadosbrutos::testing {

class mqtt_relay {
public:
    explicit mqtt_relay(int broker_port);
    ~mqtt_relay();
    mqtt_relay(const mqtt_relay&) = delete;
    mqtt_relay& operator=(const mqtt_relay&) = delete;

    int port() const noexcept { return port_; }

    // PUBLISH packets from the broker are dropped on the connections open now; later connections pass them.
    void drop_publishes_on_open_connections();
    // As above, until the client of a connection sends its next SUBSCRIBE.
    void drop_publishes_until_subscribe();
    // PUBACK packets from the client are dropped on the connections open now; later connections pass them.
    void drop_acks_on_open_connections();
    std::size_t acks_dropped() const;
    // Closes the connections open now, both ways, as a network that fails would; later connections pass.
    void cut_open_connections();
    // SUBACK return codes for filters that contain `fragment` become 0x80; empty: every code passes as sent.
    void refuse_filters_containing(std::string fragment);

    bool dropping() const;  // some connection drops PUBLISH packets now
    std::size_t connections() const;  // accepted since the start
    std::size_t publishes_passed() const;  // broker to client, once in the client's socket
    std::size_t publishes_dropped() const;
    std::size_t granted(const std::string& filter) const;  // SUBACK codes that reached the client, by filter
    std::size_t refused(const std::string& filter) const;   // of those, rewritten to 0x80

private:
    struct connection;

    void run() noexcept;
    void accept_one();
    // Reads what one side sent and forwards every whole packet to the other; false once either side is gone.
    bool relay(connection& c, bool from_client);
    // Applies the switches to one whole packet; false when it is dropped.
    bool on_client_packet(connection& c, std::string& packet);   // under mutex_
    bool on_broker_packet(connection& c, std::string& packet);   // under mutex_

    const int broker_port_;
    int port_ = 0;
    platform::fd_owner listener_;
    platform::fd_owner wake_read_, wake_write_;

    mutable std::mutex mutex_;
    bool stop_ = false;
    std::vector<std::unique_ptr<connection>> connections_;
    std::string refuse_fragment_;
    std::size_t accepted_ = 0;
    std::size_t passed_ = 0;
    std::size_t dropped_ = 0;
    std::size_t acks_dropped_ = 0;
    std::map<std::string, std::size_t> granted_, refused_;

    std::thread thread_;  // last: it runs over everything above
};

}  // namespace dadosbrutos::testing
