#pragma once
// What the persistence thread, the summary tracker and the package need of a broker connection. The client over
// libmosquitto implements it; tests may record the calls. Every call may come from any thread.

#include <span>
#include <string>
#include <string_view>

namespace dadosbrutos::platform {

class mqtt_session {
public:
    virtual ~mqtt_session() = default;

    // One SUBSCRIBE request for all topics, each at QoS 0. Throws mqtt_error when the request cannot be sent.
    virtual void subscribe(std::span<const std::string> topics) = 0;
    // One UNSUBSCRIBE request for all topics. Throws mqtt_error when the request cannot be sent.
    virtual void unsubscribe(std::span<const std::string> topics) = 0;
    // Publishes a payload (already UTF-8 text). Throws mqtt_error when it cannot be queued for sending.
    virtual void publish(std::string_view topic, std::string_view payload, int qos, bool retain) = 0;
    virtual bool is_connected() const = 0;
};

}  // namespace dadosbrutos::platform
