#pragma once
// The collector's own metrics in the process's registry (metrics::default_registry), registered once, on first
// use. Counting costs one relaxed increment on a cache line of its own; nothing on the message path locks or
// allocates.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/metrics.h"

namespace dadosbrutos {

// The kind of a received message, from its topic's last level.
enum class message_kind : std::uint8_t { h1, c1, d1, horimetro, dados, dadosplus, alarme, mensagem, controle, outro };
inline constexpr std::size_t message_kind_count = static_cast<std::size_t>(message_kind::outro) + 1;
message_kind kind_of_topic(std::string_view topic) noexcept;

class collector_metrics {
public:
    // One received message: counted by kind, and the kind's last arrival stamped.
    void on_message(std::string_view topic) noexcept;
    metrics::counter& reconnections;
    metrics::counter& restarts;

    collector_metrics();

private:
    std::array<metrics::counter*, message_kind_count> received_{};
    std::array<std::atomic<std::int64_t>, message_kind_count> last_ms_{};  // coarse monotonic clock; 0: none yet
};

collector_metrics& collector();

}  // namespace dadosbrutos
