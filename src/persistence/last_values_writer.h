#pragma once
// last_values_writer: the last values of DADOSPLUS (persistirDadosPlus). It runs the change test against the last
// value seen per sensor and tag (fDictionaryDadosPlus), keeps the accepted changes until the table has them, and
// writes them to ultimos_valores: the upserts of a run collapsed to the newest value per sensor and tag and written
// with one statement (halved on a refusal), a blanking (tag 99 at -1) and the reload of a sensor leaving it in
// order. A value that does not reach the table is forgotten, so that it is written again when it comes again.
//
// Persistence thread only. Borrows the thread's clock, step runner (its connection) and row ledger, which must
// outlive it. Its one lock, fLockDictionaryDadosPlus, has the rank dictionary_rank in the thread's lock order
// (uThPersDadosBrutos.cpp): nothing is taken under it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/lock_order.h"
#include "domain/sensor_bound.h"
#include "persistence/raw_record.h"
#include "persistence/raw_statements.h"
#include "persistence/step_runner.h"

namespace dadosbrutos {

class row_ledger;

class last_values_writer {
public:
    using time_point = std::chrono::system_clock::time_point;
    using clock_fn = std::function<time_point()>;
    static constexpr int dictionary_rank = 30;

    struct options {
        // False when other instances receive part of the same sensors' values: every value goes to the statement.
        bool local_change_filter = true;
        // Sensor-and-tag last values remembered; past it a new one is refused (counted, logged once a minute).
        std::size_t max_last_values = 250'000;
    };

    last_values_writer(options o, const clock_fn& clock, step_runner& steps, row_ledger& ledger);
    last_values_writer(const last_values_writer&) = delete;
    last_values_writer& operator=(const last_values_writer&) = delete;

    // Writes the changes accepted before (an outage), then change-tests items from `head` on, advancing it, and
    // writes what changed. A blanking ends the call: the items behind it wait for the next one. False on an
    // outage: the accepted changes not written stay, in order, for the next call.
    bool write(std::vector<raw_record>& items, std::size_t& head);
    // Last values written by the last call to write.
    std::size_t rows_written() const noexcept { return lv_rows_; }
    // Frees the buffers a burst grew.
    void release_spare();

    // The accepted changes not yet written, oldest first (for the retention bound and the counts).
    bool has_accepted() const noexcept { return !dp_ops_.empty(); }
    std::size_t accepted_count() const noexcept { return dp_ops_.size(); }
    std::optional<std::int64_t> accepted_stamp(std::size_t pos) const {
        if (pos >= dp_ops_.size()) return std::nullopt;
        return dp_ops_[pos].rec.stamp_us;
    }
    template <class Pred>
    std::size_t count_accepted_if(Pred&& pred) const {
        std::size_t n = 0;
        for (const auto& op : dp_ops_) n += pred(op.rec) ? 1 : 0;
        return n;
    }
    // Gives up the n oldest accepted changes (limite_memoria); their values are forgotten.
    void discard_oldest(std::size_t n);

private:
    // An accepted DADOSPLUS change: the change test has run and remembered the value, so it must reach the table.
    struct dp_op {
        enum class kind : std::uint8_t { upsert, reload_then_upsert, blank };
        kind what;
        raw_record rec;
    };
    // The change test: changed (and remembered) when the value differs from the last one of its sensor and tag;
    // refused for a new sensor and tag past the bound of the dictionary.
    enum class change { unchanged, changed, refused };
    change valorDadosPlusAlterado(const std::string& key, std::string_view sensor, std::string_view value);
    // A value that did not reach the table is forgotten, so that it is written again when it comes again.
    void forget_value(std::string_view sensor, std::string_view tag, std::string_view value);
    void forget_sensor(std::string_view sensor);
    void forget_op(const dp_op& op);
    static void log_upsert_error(const platform::pg_error& e, const std::string& sql);
    // Sorts the first n ops of dp_ops_ (all upserts) into lv_order_ and lv_key_ends_.
    void collapse_upserts(std::size_t n);
    std::size_t key_begin(std::size_t k) const { return k == 0 ? 0 : lv_key_ends_[k - 1]; }
    dp_op& newest_of_key(std::size_t k) { return dp_ops_[lv_order_[lv_key_ends_[k] - 1]]; }
    // Every value of key k, the older ones it replaced included, is done with.
    void settle_key(std::size_t k, bool written);
    // Key k's newest value on its own; false on an outage. A refused value is logged and forgotten.
    bool upsert_key(std::size_t k);
    // Keys [first, last) with one statement; on a refusal, halves the range until the offending values stand
    // alone. `done` advances over the keys settled, in order. False on an outage.
    bool upsert_keys(std::size_t first, std::size_t last, std::size_t& done);
    // The n leading upserts of dp_ops_, several values of one sensor and tag collapsed to the newest.
    bool run_upserts(std::size_t n);
    // The sensor's tags leave the change map, so that their next values are written again.
    bool run_reload(const raw_record& r);
    bool run_blank(const raw_record& r);
    // Writes the accepted changes in order. False on an outage: what is left stays for the next pass.
    bool execute_ops();

    const options opts_;
    const clock_fn& clock_;
    step_runner& steps_;
    row_ledger& ledger_;
    std::deque<dp_op> dp_ops_;  // accepted changes not yet written
    ranked_mutex<std::mutex, dictionary_rank> fLockDictionaryDadosPlus{"TThPersDadosBrutos::fLockDictionaryDadosPlus"};
    std::unordered_map<std::string, std::string> fDictionaryDadosPlus;  // last value per sensor and tag
    sensor_bound fLimiteDadosPlus;
    time_point fDictionaryDadosPlusLastReset;
    std::string key_buf_;
    raw_statements::last_values_batch lv_batch_;
    // The leading upserts of dp_ops_ being written, by sensor and tag, then receive time and queue order; each key's
    // run ends at an entry of lv_key_ends_, and its last entry (the newest value) is the one written.
    std::vector<std::uint32_t> lv_order_;
    std::vector<std::uint32_t> lv_key_ends_;
    std::vector<char> lv_settled_;
    std::size_t lv_rows_ = 0;  // last values written in the current call
};

}  // namespace dadosbrutos
