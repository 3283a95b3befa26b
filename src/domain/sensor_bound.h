#pragma once
// sensor_bound: the bound of a map that holds one entry per sensor heard of (the persistence switches, the last
// values, the H1 machines), so that a publisher inventing sensor ids cannot grow it without end. Past the bound a
// new sensor is refused: counted in dadosbrutos_sensores_recusados_total and logged at most once a minute, with how
// many were refused since the last line. Entries already held are never refused. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "domain/collector_metrics.h"

namespace dadosbrutos {

class sensor_bound {
public:
    static constexpr std::size_t default_limit = 100'000;
    static constexpr auto log_interval = std::chrono::minutes(1);

    // what names the map in the log line; log_label is the unit that logs it.
    sensor_bound(sensor_map map, std::string_view what, std::string_view log_label, std::size_t limit = default_limit);

    // True when a map holding `size` entries may take a new one; else counts and logs the refusal of `sensor`.
    bool admits(std::size_t size, std::string_view sensor) noexcept {
        if (size < limit_) [[likely]] return true;
        refuse(sensor);
        return false;
    }
    std::size_t limit() const noexcept { return limit_; }

private:
    void refuse(std::string_view sensor) noexcept;

    const sensor_map map_;
    const std::string what_;
    const std::string log_label_;
    const std::size_t limit_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point logged_{};  // the last line; none yet when zero
    std::uint64_t unlogged_ = 0;                      // refusals since that line
};

}  // namespace dadosbrutos
