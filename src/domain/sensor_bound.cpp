/*
 * Implements the refusal path of sensor_bound: each refused sensor is counted in the collector
 * metrics at once, while the log line is rate-limited under the mutex. At most one line per
 * log_interval reports how many refusals piled up since the last one.
 */
#include "domain/sensor_bound.h"

#include "common/uRegisterLog.h"
#include "platform/utf8.h"

namespace dadosbrutos {

sensor_bound::sensor_bound(sensor_map map, std::string_view what, std::string_view log_label, std::size_t limit)
    : map_(map), what_(what), log_label_(log_label), limit_(limit) {}

void sensor_bound::refuse(std::string_view sensor) noexcept {
    collector().sensor_refused(map_);
    try {
        std::uint64_t refused;
        {
            std::lock_guard lock(mutex_);
            ++unlogged_;
            const auto now = std::chrono::steady_clock::now();
            // A zero logged_ means no line yet, so the first refusal always logs. Example: after a
            // line, five refusals inside the minute stay only in unlogged_, and the sixth, past
            // the minute, logs "6 sensores novos recusados".
            if (logged_ != std::chrono::steady_clock::time_point{} && now - logged_ < log_interval) return;
            logged_ = now;
            refused = unlogged_;
            unlogged_ = 0;
        }
        // The line is built after the lock is released, so other refusals do not wait on the log.
        std::string line = "Limite de ";
        line.append(what_).append(" atingido (").append(std::to_string(limit_)).append(" entradas): ");
        line.append(std::to_string(refused)).append(refused == 1 ? " sensor novo recusado" : " sensores novos recusados");
        line.append(", o último ");
        platform::append_outside_text(line, sensor);
        TRegisterLog::Log(log_label_, line, true);
    } catch (...) {
        // the count above stands; the line is lost with the memory that failed
    }
}

}  // namespace dadosbrutos
