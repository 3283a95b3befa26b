#pragma once
// raw_record: one value queued for the persistence thread, the queues it waits in and the helpers of its row
// buffers. Shared by the thread (uThPersDadosBrutos.cpp) and the units it writes through.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/collector_metrics.h"

namespace dadosbrutos {

// One queued value. Sensor, tag and value share one buffer, so a short item (the common case) fits the string's
// inline storage and costs no allocation of its own.
struct raw_record {
    std::string buf;
    std::uint32_t sensor_len = 0;
    std::uint32_t tag_len = 0;
    std::int64_t stamp_us = 0;  // clock at enqueue, microseconds since the epoch
    std::uint64_t seq = 0;      // its record in the spool; 0 without one

    raw_record(std::string_view sensor, std::string_view tag, std::string_view value, std::int64_t stamp,
               std::uint64_t spool_seq = 0)
        : sensor_len(static_cast<std::uint32_t>(sensor.size())),
          tag_len(static_cast<std::uint32_t>(tag.size())),
          stamp_us(stamp),
          seq(spool_seq) {
        buf.reserve(sensor.size() + tag.size() + value.size());
        buf.append(sensor).append(tag).append(value);
    }
    std::string_view sensor() const noexcept { return {buf.data(), sensor_len}; }
    std::string_view tag() const noexcept { return {buf.data() + sensor_len, tag_len}; }
    std::string_view value() const noexcept {
        const std::size_t off = std::size_t{sensor_len} + tag_len;
        return {buf.data() + off, buf.size() - off};
    }
    std::int64_t seconds() const noexcept {
        return stamp_us >= 0 ? stamp_us / 1'000'000 : -((-stamp_us + 999'999) / 1'000'000);
    }
};

// Queue indexes; also the order in which the loop takes all queue locks, and a record's kind in the spool.
enum queue_index : std::size_t { qH1, qC1, qD1, qHorimetro, qDados, qDadosPlus, qAlarme, qCount };

// The table a queue's rows end in (both enums list them in the same order).
inline stored_table table_of_queue(queue_index q) { return static_cast<stored_table>(q); }
static_assert(static_cast<std::size_t>(stored_table::alarme) == qAlarme &&
              static_cast<std::size_t>(stored_table::ultimos_valores) == qDadosPlus);

inline constexpr std::size_t kSpareCapacity = 1 << 16;  // queue buffers larger than this are released after a burst
inline constexpr std::size_t kSpareTextCapacity = kSpareCapacity << 6;  // the same for the COPY and array texts

// The last spool record among the rows (a row turned away by the spool has none); 0 when none has one.
inline std::uint64_t last_seq_of(std::span<const raw_record> rows) {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (it->seq != 0) return it->seq;
    return 0;
}

inline std::uint64_t first_seq_of(std::span<const raw_record> rows) {
    for (const auto& r : rows)
        if (r.seq != 0) return r.seq;
    return 0;
}

template <class Container>
void erase_first(Container& items, std::size_t n) {
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
}

inline void release_spare(std::vector<raw_record>& v) {
    if (v.empty() && v.capacity() > kSpareCapacity) std::vector<raw_record>().swap(v);
}

// Drops the first n rows, written or given up; an emptied buffer that grew in a burst is released.
inline void drop_first(std::vector<raw_record>& rows, std::size_t n) {
    erase_first(rows, n);
    release_spare(rows);
}

}  // namespace dadosbrutos
