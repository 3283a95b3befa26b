#pragma once
// The collector's own metrics in the process's registry (metrics::default_registry), registered once, on first
// use. Counting costs one relaxed increment on a cache line of its own; nothing on the message path locks or
// allocates.
//
// The accounting is exact: every received message of a data kind is, at any moment, written (a row of one table),
// discarded (for one reason, before or after it was queued) or pending (queued in memory or in the spool). With
// the items an earlier process left in the spool counted as recovered:
//     received + recovered = written + discarded + pending

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "common/metrics.h"

namespace dadosbrutos {

// The kind of a received message, from its topic's last level.
enum class message_kind : std::uint8_t { h1, c1, d1, horimetro, dados, dadosplus, alarme, mensagem, controle, outro };
inline constexpr std::size_t message_kind_count = static_cast<std::size_t>(message_kind::outro) + 1;
// The kinds whose messages become rows (the accounting's "received").
inline constexpr std::size_t data_kind_count = static_cast<std::size_t>(message_kind::mensagem) + 1;
message_kind kind_of_topic(std::string_view topic) noexcept;

// The tables rows are written to; the history kinds first, in their own order.
enum class stored_table : std::uint8_t { h1, c1, d1, horimetro, dados, ultimos_valores, alarme };
inline constexpr std::size_t stored_table_count = static_cast<std::size_t>(stored_table::alarme) + 1;

// Why a message or a queued item was not written. The first group is intended (configuration or design), the
// rest is a loss someone should look at.
enum class discard_reason : std::uint8_t {
    desligado,         // the sensor's persistence is switched off
    ignorado,          // the value is on the ignore list
    inalterado,        // a last value equal to the one already stored
    substituido,       // a last value superseded by a newer one of the same sensor and tag in the same write
    vazio,             // an empty payload of a bare-value kind
    payload_invalido,  // a payload that cannot be decoded
    nao_tratado,       // a data topic no handler claims
    sem_cadeia,        // delivered while no handler chain was in place
    erro_dados,        // the database refused the row for its data
    nulo_recusado,     // a NUL character, which a text column cannot hold
    spool_ilegivel,    // a spool record that cannot be read back
    limite_memoria,    // the oldest items past the retention bound while the database is away
    interrompido,      // still queued when persistence ended, and not in the spool to be kept
    payload_grande,    // a payload larger than MaxBytesMensagem, refused before it was copied
    limite_sensores,   // a new sensor past the bound of a per-sensor map
};
inline constexpr std::size_t discard_reason_count = static_cast<std::size_t>(discard_reason::limite_sensores) + 1;
bool intended(discard_reason r) noexcept;

// The per-sensor maps that hold one entry per sensor heard of, each bounded (domain/sensor_bound.h).
enum class sensor_map : std::uint8_t { persistencia, ultimos_valores, resumo_h1 };
inline constexpr std::size_t sensor_map_count = static_cast<std::size_t>(sensor_map::resumo_h1) + 1;

// What the control page charts.
struct flow_snapshot {
    std::uint64_t received = 0;  // data messages
    std::uint64_t written = 0;   // rows, every table
    std::uint64_t discarded = 0;
    std::int64_t pending = 0;         // queued, memory and spool
    std::int64_t pending_memory = 0;  // of which held in memory
    std::int64_t spool_records = 0;   // records in the spool not yet released
    bool broker_connected = false;
    bool database_connected = false;
};

class collector_metrics {
public:
    // Counting is on unless turned off before any thread counts (the chain benchmark compares both).
    static void set_counting(bool on) noexcept { counting_ = on; }

    // One received message, counted by kind.
    message_kind on_message(std::string_view topic) noexcept;
    // Stamps the kinds whose count moved since the last tick: "seconds since the last message" resolves to the
    // ticks (the main loop's pulse, each second, and every scrape), which keeps the clock off the message path.
    void tick() noexcept;
    // A message that reached no handler: discarded when its kind carries data.
    void unhandled(message_kind k, discard_reason r) noexcept {
        if (static_cast<std::size_t>(k) < data_kind_count) refused(r);
    }

    // Before the item was queued (handlers, the enqueue checks).
    void refused(discard_reason r, std::uint64_t n = 1) noexcept {
        if (counting_) discarded_[index(r)]->inc(n);
    }
    // Items taken into the queue (also those read back from an earlier process's spool).
    void queued(std::uint64_t n = 1) noexcept {
        if (counting_) pending.add(static_cast<std::int64_t>(n));
    }
    // Queued items that left the queue.
    void written(stored_table t, std::uint64_t n = 1) noexcept {
        if (!counting_) return;
        written_[static_cast<std::size_t>(t)]->inc(n);
        pending.sub(static_cast<std::int64_t>(n));
    }
    void discarded(discard_reason r, std::uint64_t n = 1) noexcept {
        if (!counting_) return;
        discarded_[index(r)]->inc(n);
        pending.sub(static_cast<std::int64_t>(n));
    }
    // A new sensor refused by a per-sensor map at its bound.
    void sensor_refused(sensor_map m) noexcept { sensors_refused_[static_cast<std::size_t>(m)]->inc(); }
    std::uint64_t sensors_refused(sensor_map m) const noexcept {
        return sensors_refused_[static_cast<std::size_t>(m)]->value();
    }
    // One drain of a table: its duration and rows.
    void drained(stored_table t, double seconds, std::size_t rows) noexcept;
    // The oldest record in the spool not yet released, in microseconds since the epoch; 0 when there is none.
    void spool_oldest(std::int64_t micros) noexcept { spool_oldest_us_.store(micros, std::memory_order_relaxed); }

    std::uint64_t received_total() const noexcept;  // data kinds
    std::uint64_t written_total() const noexcept;
    std::uint64_t discarded_total() const noexcept;
    flow_snapshot snapshot() const noexcept;

    metrics::counter& reconnections;
    metrics::counter& restarts;
    metrics::counter& watchdog_recoveries;
    metrics::counter& recovered;  // items an earlier process left in the spool
    metrics::counter& summaries_published;
    metrics::counter& summaries_stored;
    metrics::counter& redeliveries;  // sent again by a resumed session, taken already: dropped
    metrics::counter& resends_taken;  // marked as resent, matching nothing taken: stored
    metrics::counter& early_acks;    // QoS 1 acknowledgements that left at a stop before the spool had the rows
    metrics::counter& unjournaled;   // QoS 0 messages the receive journal had no room for
    metrics::counter& resumed;       // QoS 0 messages an earlier process read, taken from its receive journal
    metrics::counter& commits_held;  // waits of the persistence thread for the spool that ran out (1 s each)
    metrics::gauge& pending;
    metrics::gauge& pending_memory;
    metrics::gauge& spool_records;
    metrics::gauge& spool_bytes;
    metrics::gauge& spool_behind;  // 1 while rows wait for the spool's disk before they may be committed
    metrics::gauge& broker_connected;
    metrics::gauge& database_connected;
    metrics::gauge& machines_known;  // set by the machine registry's tick
    metrics::gauge& machines_quiet;

    collector_metrics();

private:
    static std::size_t index(discard_reason r) noexcept { return static_cast<std::size_t>(r); }
    static inline bool counting_ = true;

    std::array<metrics::counter*, message_kind_count> received_{};
    std::mutex tick_mutex_;
    std::array<std::uint64_t, message_kind_count> seen_{};   // counts at the last tick, under tick_mutex_
    std::array<std::int64_t, message_kind_count> last_ms_{};  // coarse monotonic clock; 0: none yet; same lock
    std::array<metrics::counter*, stored_table_count> written_{};
    std::array<metrics::counter*, discard_reason_count> discarded_{};
    std::array<metrics::counter*, sensor_map_count> sensors_refused_{};
    std::array<metrics::histogram*, stored_table_count> drain_seconds_{};
    std::array<metrics::histogram*, stored_table_count> drain_rows_{};
    std::atomic<std::int64_t> spool_oldest_us_{0};
};

collector_metrics& collector();

}  // namespace dadosbrutos
