#pragma once
// flow_history: the last ten minutes of the collector's flow as the control page charts it, one sample a second.
// Turns the cumulative counters into rates (differences per second of elapsed time) and keeps the levels and
// connection states as they are. A fixed ring: adding never allocates.
//
// Not thread-safe: its owner (the page's event hub) guards it with its own lock.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "domain/collector_metrics.h"

namespace dadosbrutos {

struct flow_sample {
    // The chart's time axis: milliseconds of the steady clock, so that a change of the wall clock neither folds
    // nor stretches the chart.
    std::int64_t time_ms = 0;
    std::optional<double> received_per_s;    // empty when unknown: the first sample, or a counter that went back
    std::optional<double> written_per_s;
    std::int64_t pending = 0;                // rows queued, memory and spool
    std::int64_t spool_records = 0;
    bool broker_connected = false;
    bool database_connected = false;
};

class flow_history {
public:
    static constexpr std::size_t capacity = 600;  // ten minutes at one sample a second

    // Adds the sample for a snapshot taken at `at` (rates use the time elapsed since the previous one, not the
    // nominal second, so a late tick does not show as a spike) and returns it.
    const flow_sample& add(const flow_snapshot& s, std::chrono::steady_clock::time_point at);

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Oldest first.
    const flow_sample& operator[](std::size_t k) const noexcept { return ring_[(first_ + k) % capacity]; }

private:
    struct baseline {
        std::uint64_t received;
        std::uint64_t written;
        std::chrono::steady_clock::time_point at;
    };

    std::array<flow_sample, capacity> ring_{};
    std::size_t first_ = 0;
    std::size_t size_ = 0;
    std::optional<baseline> previous_;
};

}  // namespace dadosbrutos
