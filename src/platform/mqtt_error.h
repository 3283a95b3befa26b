#pragma once
#include <stdexcept>
#include <string>

namespace dadosbrutos::platform {

// A broker operation that failed; the message is meant for the log.
class mqtt_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace dadosbrutos::platform
