#pragma once
// machine_registry: the machines the collector hears, for the control page's machines view and the
// dadosbrutos_maquinas_* gauges. One row per sensor heard since the process started, per hardware machine the H1
// hardware handler was seeded with, and per sensor switched on for raw-data persistence: the second of its last
// message of each kind, its messages in the last minute, its persistence switch, whether it is on the ignore list,
// its H1 state and since when, and whether it has gone quiet.
//
// Threads: owned by the main loop. on_message runs for every message and costs a hash look-up and two stores: the
// stamp is the second the last tick set (no clock read), and a known machine allocates nothing. tick() runs once a
// second: it reads the chain's facts, marks the quiet machines, sets the gauges and copies the changed rows to the
// board, which any thread reads.
//
// Bounded: at most max_machines rows, each a fixed size (memory_bytes() tells the whole); messages of machines beyond
// are counted and the refusal logged at most once a minute. Rows are never removed while the process lives.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/lock_order.h"
#include "domain/collector_metrics.h"

namespace dadosbrutos {

class TThPersDadosBrutos;
class TH1HardwareHandler;

// The H1 state of a hardware machine, as its summary names it.
enum class h1_state : std::int8_t { none = -2, power_off = -1, stop = 0, active = 1 };
std::string_view h1_state_name(h1_state s) noexcept;  // "ACTIVE", "STOP", "POWER_OFF"; "" for none

// One row as the page shows it. Seconds are the registry's clock: 1 is its first second, 0 means never.
struct machine_row {
    std::string_view id;  // into the registry's id store: valid while the registry lives
    std::array<std::uint32_t, data_kind_count> last{};  // last message of each kind, in message_kind order
    std::uint32_t known_since = 0;
    std::uint32_t per_minute = 0;  // messages in the last minute, counted in 5 s steps
    std::uint32_t h1_since = 0;    // when the registry saw the H1 state take its value
    std::int64_t persistence = -1;  // -1 off; 0 on with no end; else on until these ms since the epoch
    h1_state h1 = h1_state::none;
    bool hardware = false;  // tracked by the H1 summaries
    bool ignored = false;   // on the H1 hardware handler's ignore list
    bool quiet = false;     // heard, then nothing for longer than the silence interval
};

// Elements in chunks of 1024 that never move: growing allocates one chunk at a time, with no slack beyond it.
template <class T>
class chunked_array {
public:
    static constexpr std::size_t chunk_bits = 10;
    static constexpr std::size_t chunk = std::size_t{1} << chunk_bits;

    T& operator[](std::size_t i) noexcept { return chunks_[i >> chunk_bits][i & (chunk - 1)]; }
    const T& operator[](std::size_t i) const noexcept { return chunks_[i >> chunk_bits][i & (chunk - 1)]; }
    std::size_t size() const noexcept { return size_; }
    // Grows to n elements, value-initialised; throws std::bad_alloc, leaving the size as it was.
    void resize_up(std::size_t n) {
        while (chunks_.size() * chunk < n) chunks_.push_back(std::make_unique<T[]>(chunk));
        if (n > size_) size_ = n;
    }
    std::size_t memory_bytes() const noexcept {
        return chunks_.size() * chunk * sizeof(T) + chunks_.capacity() * sizeof(std::unique_ptr<T[]>);
    }

private:
    std::vector<std::unique_ptr<T[]>> chunks_;
    std::size_t size_ = 0;
};

// A set of rows and the figures of the tick that published them.
struct machine_batch {
    std::uint64_t seq = 0;       // the change batch this is, or for a snapshot the last one taken before it
    std::uint32_t now = 0;       // the registry's second at that tick
    std::int64_t epoch_s = 0;    // wall-clock seconds of the registry's second 0
    std::uint32_t silence_s = 0;
    std::size_t known = 0;
    std::size_t quiet = 0;
    std::size_t limit = 0;
    std::uint64_t refused = 0;  // messages of machines beyond the limit
    std::vector<machine_row> rows;
};

// The rows as the last tick left them, shared with the page's threads. Every changed row waits in the board until
// a page takes it; a row that changes again meanwhile is taken once.
class machine_board {
public:
    // Up to max_rows changed rows (a machine that went quiet or came back, a switch or state, a new machine first;
    // new message times and counts after, in turn), each then no longer changed. No rows, and the same seq, when
    // nothing changed.
    machine_batch take_changes(std::size_t max_rows);
    // Every row, with the seq of the last batch taken: changes taken up to it are in the rows.
    machine_batch snapshot() const;

private:
    friend class machine_registry;
    enum : std::uint8_t { unchanged = 0, routine = 1, urgent = 2 };

    machine_batch header_locked() const;

    // A leaf: taken by the tick and by the page's threads, nothing is called under it.
    mutable ranked_mutex<std::mutex, lock_order::leaf_rank> mutex_{"machine_board::mutex_"};
    chunked_array<machine_row> rows_;  // by slot
    std::vector<std::uint8_t> marks_;  // by slot: unchanged, routine, urgent
    std::size_t cursor_ = 0;           // where the next routine scan starts: every row gets its turn
    std::uint64_t seq_ = 0;
    machine_batch figures_;            // the header of the last tick (rows empty)
};

// The chain's facts the tick reads; either may be null (no chain now: the rows keep what they showed).
struct machine_sources {
    const TThPersDadosBrutos* persistence = nullptr;  // the persistence switch
    const TH1HardwareHandler* hardware = nullptr;  // the ignore list and the H1 summaries
};

class machine_registry {
public:
    static constexpr std::size_t default_max_machines = 100'000;
    static constexpr auto default_silence = std::chrono::minutes(10);

    explicit machine_registry(std::size_t max_machines = default_max_machines,
                              std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now(),
                              std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::now());
    machine_registry(const machine_registry&) = delete;
    machine_registry& operator=(const machine_registry&) = delete;
    ~machine_registry();

    // One received message (its kind as the collector counted it). Topics /IoT/<id>/<kind> of a data kind, with
    // an id of 4 to 25 word characters as the handlers take them, count; anything else is not a machine's.
    void on_message(std::string_view topic, message_kind kind) noexcept;

    // The second's work: facts, quiet marks, gauges, the board. Reads the clocks itself; tick_at is for tests.
    void tick(const machine_sources& from);
    void tick_at(std::chrono::steady_clock::time_point now, std::chrono::system_clock::time_point wall,
                 const machine_sources& from);

    // From the next tick on; any thread. Below one second counts as one.
    void set_silence(std::chrono::seconds s) noexcept;
    std::chrono::seconds silence() const noexcept {
        return std::chrono::seconds(silence_s_.load(std::memory_order_relaxed));
    }

    std::size_t known() const noexcept { return count_; }
    std::size_t quiet() const noexcept { return quiet_; }
    std::uint64_t refused() const noexcept { return refused_; }
    // The row of a machine as the last tick left it; null when unknown. Main loop.
    const machine_row* row(std::string_view id) const;
    machine_board& board() noexcept { return board_; }
    // Everything the rows take: records, board rows and marks, the index, the ids' blocks. Main loop.
    std::size_t memory_bytes() const;

    // "/IoT/<id>/<last level>" → id, when it is one a handler takes (4 to 25 word characters); else empty.
    static std::string_view sensor_of(std::string_view topic) noexcept;

private:
    struct record {
        machine_row row;
        std::uint32_t pending = 0;   // messages since the last tick
        std::uint32_t last_any = 0;  // the newest of row.last, kept by the tick
        std::array<std::uint16_t, 12> buckets{};  // messages per 5 s of the last minute, saturating
        std::uint8_t change = 0;     // machine_board::routine or urgent, until the tick publishes
        bool fresh = true;           // made since the last tick: its facts are looked up there
    };
    static constexpr std::uint32_t npos = ~std::uint32_t{0};

    std::uint32_t find(std::string_view id) const noexcept;
    std::uint32_t add(std::string_view id) noexcept;  // npos beyond the limit or without memory (counted)
    std::uint32_t find_or_add(std::string_view id) noexcept;
    std::string_view store_id(std::string_view id);
    void grow_index();
    static void mark(record& r, std::uint8_t change) noexcept {
        if (change > r.change) r.change = change;
    }
    void set_h1(record& r, h1_state s) noexcept;

    // The switch table and the hardware handler's machines and list, when they changed since the last tick.
    void read_facts(const machine_sources& from, std::int64_t wall_ms);
    // The scan: minute counts, H1 states of the machines just heard, quiet marks; changed rows go to the board.
    void publish(std::uint32_t second, std::uint32_t previous, std::int64_t wall_ms,
                 const TH1HardwareHandler* hardware);
    void log_refusals(std::chrono::steady_clock::time_point now);

    const std::size_t max_machines_;
    const std::chrono::steady_clock::time_point start_;
    const std::int64_t epoch_s_;
    std::uint32_t now_ = 1;  // the second the last tick set; stamps the messages until the next
    std::atomic<std::uint32_t> silence_s_;  // set by the start's thread
    std::size_t count_ = 0;
    std::size_t quiet_ = 0;
    std::uint64_t refused_ = 0;

    chunked_array<record> records_;
    std::vector<std::uint64_t> index_;  // open addressing: hash's high half << 32 | slot + 1; 0 is empty
    std::vector<std::unique_ptr<char[]>> ids_;  // id characters, in blocks that never move
    std::size_t ids_used_ = 0;  // in the last block

    std::uint64_t persistence_version_ = 0;
    std::uint64_t hardware_version_ = 0;
    std::uint64_t refused_logged_ = 0;
    std::chrono::steady_clock::time_point refusal_logged_at_{};

    machine_board board_;
};

}  // namespace dadosbrutos
