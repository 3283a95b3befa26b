#pragma once
// An MQTT session that is connected, accepts every request and keeps nothing: for benchmarks and fuzz targets that
// make millions of calls and look at none of them (tests that look use recording_session).

#include <span>
#include <string>
#include <string_view>

#include "platform/mqtt_session.h"

namespace dadosbrutos::testing {

class null_session : public platform::mqtt_session {
public:
    void subscribe(std::span<const std::string>) override {}
    void unsubscribe(std::span<const std::string>) override {}
    void publish(std::string_view, std::string_view, int, bool) override {}
    bool is_connected() const override { return true; }
};

}  // namespace dadosbrutos::testing
