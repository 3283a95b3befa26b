/*
 * Keeps the last-values table current. Each incoming record is tested against an in-memory map of
 * the last value per sensor and tag, and a changed one becomes a queued operation (upsert, blank
 * for tag 99 with "-1", or reload then upsert) run through the step runner. The runner's outcome
 * decides the record's fate in the ledger: written, refused (logged, discarded and forgotten from
 * the map), or outage, which leaves the operation queued for the next write call. Upserts are
 * collapsed to one row per key and sent in batches. The map is shared under
 * fLockDictionaryDadosPlus and emptied on the first test after 12 hours.
 */
#include "persistence/last_values_writer.h"

#include <algorithm>
#include <span>

#include "common/uRegisterLog.h"
#include "persistence/row_ledger.h"

namespace dadosbrutos {

namespace {

namespace rs = raw_statements;
using platform::pg_error;

// Changed last values per statement: bounds its array texts after a long outage, and keeps its plan under the
// server's default cost for optimised JIT, whose compilation (100-200 ms at 100,000 values) gains this statement
// nothing.
constexpr std::size_t kMaxLastValues = 50'000;

// Key of the change map: sensor and tag with a NUL between them (no queued text holds one), so that sensor S1 with
// tag 23 and sensor S12 with tag 3 stay apart.
void make_key(std::string& key, std::string_view sensor, std::string_view tag) {
    key.assign(sensor);
    key.push_back('\0');
    key.append(tag);
}

}  // namespace

// The reset clock starts at construction, so the map is first emptied 12 hours later; the map's
// cap comes from o.max_last_values.
last_values_writer::last_values_writer(options o, const clock_fn& clock, step_runner& steps, row_ledger& ledger)
    : opts_(o),
      clock_(clock),
      steps_(steps),
      ledger_(ledger),
      fLimiteDadosPlus(sensor_map::ultimos_valores, "últimos valores (sensor e tag)", PackageLogLabel,
                       o.max_last_values),
      fDictionaryDadosPlusLastReset(clock_()) {}

// Returns refused when the key is new and the cap does not admit it, changed when the key is new
// or its value differs (the map then holds the new value), and unchanged when the value is the
// same.
auto last_values_writer::valorDadosPlusAlterado(const std::string& key, std::string_view sensor,
                                                std::string_view value) -> change {
    std::lock_guard lock(fLockDictionaryDadosPlus);
    const time_point now = clock_();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - fDictionaryDadosPlusLastReset).count();
    // Whole hours only: 43,199,999 ms gives 11 and keeps the map, 43,200,000 gives 12 and empties
    // it. After that every key is new, so the next value of each is written again.
    if (elapsed / 3'600'000 >= 12) {
        // Swapping with an empty map releases its buckets too, which clear() would keep.
        std::unordered_map<std::string, std::string>().swap(fDictionaryDadosPlus);
        fDictionaryDadosPlusLastReset = now;
    }
    const auto it = fDictionaryDadosPlus.find(key);
    if (it == fDictionaryDadosPlus.end()) {
        if (!fLimiteDadosPlus.admits(fDictionaryDadosPlus.size(), sensor)) return change::refused;
        fDictionaryDadosPlus.emplace(key, std::string(value));
        return change::changed;
    }
    if (it->second == value) return change::unchanged;
    it->second.assign(value);
    return change::changed;
}

// Erases only when the map still holds this very value, so a newer value that replaced it
// meanwhile stays. Used after a failed write, so that the same value is not taken as already in
// the table next time.
void last_values_writer::forget_value(std::string_view sensor, std::string_view tag, std::string_view value) {
    std::lock_guard lock(fLockDictionaryDadosPlus);
    make_key(key_buf_, sensor, tag);
    const auto it = fDictionaryDadosPlus.find(key_buf_);
    if (it != fDictionaryDadosPlus.end() && it->second == value) fDictionaryDadosPlus.erase(it);
}

void last_values_writer::forget_sensor(std::string_view sensor) {
    std::lock_guard lock(fLockDictionaryDadosPlus);
    // The prefix "S1" plus NUL matches every tag of sensor S1 and none of sensor S12.
    make_key(key_buf_, sensor, "");
    std::erase_if(fDictionaryDadosPlus, [&](const auto& kv) { return kv.first.starts_with(key_buf_); });
}

void last_values_writer::forget_op(const dp_op& op) {
    if (op.what == dp_op::kind::reload_then_upsert) forget_sensor(op.rec.sensor());
    forget_value(op.rec.sensor(), op.rec.tag(), op.rec.value());
}

// n must not exceed the queue's size; the oldest operations leave from the front, each forgotten
// from the map and recorded as dropped for the memory limit.
void last_values_writer::discard_oldest(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        forget_op(dp_ops_.front());
        ledger_.discarded(discard_reason::limite_memoria, dp_ops_.front().rec);
        dp_ops_.pop_front();
    }
}

void last_values_writer::log_upsert_error(const pg_error& e, const std::string& sql) {
    TRegisterLog::Log(PackageLogLabel, "Erro ao persistir último valor: " + message_of(e) + ". Query: " + sql,
                      false);
}

// Fills lv_order_ with indexes of the first n operations sorted by sensor, tag, time stamp and
// queue position, and lv_key_ends_ with the exclusive end of each key's group. Example: ops S1/1
// at 5, S2/1 at 3, S1/1 at 2 give order 2, 0, 1 and ends 2, 3.
void last_values_writer::collapse_upserts(std::size_t n) {
    lv_order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) lv_order_[i] = static_cast<std::uint32_t>(i);
    // Sorted by key, the statement also locks rows in one order, whoever else writes them the same way.
    std::sort(lv_order_.begin(), lv_order_.end(), [this](std::uint32_t a, std::uint32_t b) {
        const raw_record& x = dp_ops_[a].rec;
        const raw_record& y = dp_ops_[b].rec;
        if (const int c = x.sensor().compare(y.sensor()); c != 0) return c < 0;
        if (const int c = x.tag().compare(y.tag()); c != 0) return c < 0;
        if (x.stamp_us != y.stamp_us) return x.stamp_us < y.stamp_us;
        return a < b;
    });
    lv_key_ends_.clear();
    // i runs up to n inclusive so that the last group gets its end too.
    for (std::size_t i = 1; i <= n; ++i) {
        if (i < n) {
            const raw_record& prev = dp_ops_[lv_order_[i - 1]].rec;
            const raw_record& next = dp_ops_[lv_order_[i]].rec;
            if (prev.sensor() == next.sensor() && prev.tag() == next.tag()) continue;
        }
        lv_key_ends_.push_back(static_cast<std::uint32_t>(i));
    }
}

// Marks each of the key's operations in lv_settled_, so that run_upserts can tell which ones leave
// the queue.
void last_values_writer::settle_key(std::size_t k, bool written) {
    // One row per key: the key's last change is the row, the ones before it were replaced.
    const std::size_t last = lv_key_ends_[k] - 1;
    for (std::size_t i = key_begin(k); i < last; ++i) {
        ledger_.discarded(discard_reason::substituido, dp_ops_[lv_order_[i]].rec);
        lv_settled_[lv_order_[i]] = 1;
    }
    const raw_record& row = dp_ops_[lv_order_[last]].rec;
    lv_settled_[lv_order_[last]] = 1;
    if (written) {
        ledger_.written(stored_table::ultimos_valores, row);
        ++lv_rows_;
    } else {
        ledger_.discarded(discard_reason::erro_dados, row);
    }
}

// A refused statement is logged, and its value is forgotten so that the map does not claim a row
// the table lacks; the key is then settled as a data error. An outage returns false and leaves the
// key unsettled.
bool last_values_writer::upsert_key(std::size_t k) {
    const dp_op& op = newest_of_key(k);
    const raw_record& r = op.rec;
    const std::string sql = rs::upsert_last_value(r.sensor(), r.tag(), r.value(), rs::utc_timestamp(r.stamp_us));
    const auto outcome = steps_.run([&] { steps_.conn().execute(sql); },
                                    [&](const pg_error& e) {
                                        log_upsert_error(e, sql);
                                        forget_op(op);
                                    });
    if (outcome == step_outcome::outage) return false;
    settle_key(k, outcome == step_outcome::written);  // with it go the older values it replaced
    return true;
}

// A single key goes through upsert_key. A range is sent as one parameterised batch, and only a
// written outcome settles its keys; write_halving gets both writers and reports in done how many
// keys were finished.
bool last_values_writer::upsert_keys(std::size_t first, std::size_t last, std::size_t& done) {
    auto write_one = [&](std::size_t k) { return upsert_key(k); };
    if (last - first == 1) {  // one value: its own statement
        if (!write_one(first)) return false;
        done = last;
        return true;
    }
    auto write_range = [&](std::size_t from, std::size_t to) {
        lv_batch_.clear();
        for (std::size_t k = from; k < to; ++k) {
            const raw_record& r = newest_of_key(k).rec;
            lv_batch_.add(r.sensor(), r.tag(), r.value(), r.stamp_us);
        }
        const auto params = lv_batch_.params();
        const auto outcome = steps_.run([&] { steps_.conn().execute(rs::last_values_upsert, params); });
        if (outcome == step_outcome::written)
            for (std::size_t k = from; k < to; ++k) settle_key(k, true);
        return outcome;
    };
    return write_halving(first, last, done, write_range, write_one);
}

// After an outage the unsettled operations are packed to the front in their order. Example: n 4,
// settled 1, 0, 1, 0: ops 1 and 3 move to places 0 and 1, and places 2 to 4 are erased.
bool last_values_writer::run_upserts(std::size_t n) {
    collapse_upserts(n);
    lv_settled_.assign(n, 0);
    std::size_t done = 0;
    const bool ok = upsert_keys(0, lv_key_ends_.size(), done);
    if (done == lv_key_ends_.size()) {
        erase_first(dp_ops_, n);
    } else {
        // An outage in the middle: what was settled leaves, the rest stays in its order for the next pass.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (lv_settled_[i]) continue;
            if (kept != i) dp_ops_[kept] = std::move(dp_ops_[i]);
            ++kept;
        }
        const auto begin = dp_ops_.begin();
        dp_ops_.erase(begin + static_cast<std::ptrdiff_t>(kept), begin + static_cast<std::ptrdiff_t>(n));
    }
    return ok;
}

// Erases the map entries of the tags the query returns for the sensor, so that the values that
// follow are counted as changes. Returns false only on an outage.
bool last_values_writer::run_reload(const raw_record& r) {
    const auto reload = [&] {
        const auto rows = steps_.conn().query(rs::reload_tags_query(r.sensor()));
        std::lock_guard lock(fLockDictionaryDadosPlus);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto tag = rows.value(i, 0);
            if (!tag) continue;
            make_key(key_buf_, r.sensor(), *tag);
            fDictionaryDadosPlus.erase(key_buf_);
        }
    };
    const auto refused = [&](const pg_error& e) {
        log_loop_error(message_of(e));
        forget_sensor(r.sensor());  // same effect without the table: forget every tag of the sensor
    };
    return steps_.run(reload, refused) != step_outcome::outage;
}

// Written or refused both finish the operation; only an outage returns false and keeps it at the
// front of the queue.
bool last_values_writer::run_blank(const raw_record& r) {
    const auto refused = [&](const pg_error& e) {
        log_loop_error(message_of(e));
        forget_value(r.sensor(), r.tag(), r.value());
    };
    const std::string sql = rs::blank_last_values(r.sensor(), r.tag(), r.value(), rs::utc_timestamp(r.stamp_us));
    switch (steps_.run([&] { steps_.conn().execute(sql); }, refused)) {
        case step_outcome::written:
            ledger_.written(stored_table::ultimos_valores, r);
            ++lv_rows_;
            return true;
        case step_outcome::refused:
            ledger_.discarded(discard_reason::erro_dados, r);
            return true;
        case step_outcome::outage:
            break;
    }
    return false;
}

// Runs the queue from the front and stops at the first outage, leaving the rest for the next call.
// A reload becomes an upsert in place, so the next turn of the loop sends it with the upserts
// behind it.
bool last_values_writer::execute_ops() {
    while (!dp_ops_.empty()) {
        auto& op = dp_ops_.front();
        switch (op.what) {
            case dp_op::kind::reload_then_upsert:
                if (!run_reload(op.rec)) return false;
                op.what = dp_op::kind::upsert;
                break;
            case dp_op::kind::blank:
                if (!run_blank(op.rec)) return false;
                dp_ops_.pop_front();
                break;
            case dp_op::kind::upsert: {
                std::size_t n = 1;
                while (n < dp_ops_.size() && n < kMaxLastValues && dp_ops_[n].what == dp_op::kind::upsert) ++n;
                if (!run_upserts(n)) return false;
                break;
            }
        }
    }
    return true;
}

// Consumes items from head on, moving head past each one taken; returns false on an outage, with
// the operations queued and head at the first item not read.
bool last_values_writer::write(std::vector<raw_record>& items, std::size_t& head) {
    lv_rows_ = 0;
    bool ok = execute_ops();  // changes accepted before an outage go first
    bool ended = false;
    while (ok && !ended && head < items.size()) {
        raw_record& rec = items[head];
        const bool tag99 = rec.tag() == "99";
        const bool minus1 = rec.value() == "-1";
        bool leaving_minus1 = false;
        // The tag 99 entry must be read before valorDadosPlusAlterado below overwrites it, since
        // leaving "-1" is told by the old value.
        if (tag99 && !minus1) {
            make_key(key_buf_, rec.sensor(), "99");
            std::lock_guard lock(fLockDictionaryDadosPlus);
            const auto it = fDictionaryDadosPlus.find(key_buf_);
            leaving_minus1 = it != fDictionaryDadosPlus.end() && it->second == "-1";
        }
        make_key(key_buf_, rec.sensor(), rec.tag());
        // Another instance may have written a newer value since: then only the statement's guard can tell.
        const change verdict = valorDadosPlusAlterado(key_buf_, rec.sensor(), rec.value());
        // head moves on before the verdict, so a refused or unchanged item is consumed as well.
        ++head;
        if (verdict == change::refused) [[unlikely]] {
            ledger_.discarded(discard_reason::limite_sensores, rec);
            continue;
        }
        // With local_change_filter off, an unchanged value is still queued and written.
        if (verdict == change::unchanged && opts_.local_change_filter) {
            ledger_.discarded(discard_reason::inalterado, rec);  // the table holds it already
            continue;
        }
        if (tag99 && minus1) {
            // The blanking ends this pass; the items behind it wait for the next one, ahead of newer items.
            dp_ops_.push_back({dp_op::kind::blank, std::move(rec)});
            ended = true;
        } else if (leaving_minus1) {
            dp_ops_.push_back({dp_op::kind::reload_then_upsert, std::move(rec)});
            ok = execute_ops();  // the reload must act before the next change tests
        } else {
            dp_ops_.push_back({dp_op::kind::upsert, std::move(rec)});
        }
    }
    // Sends the upserts queued by the loop.
    if (ok) ok = execute_ops();
    return ok;
}

// Judged only by lv_order_'s capacity: when a large pass has grown it past kSpareCapacity, the
// three index buffers are all given back.
void last_values_writer::release_spare() {
    lv_batch_.release_spare(kSpareTextCapacity);
    if (lv_order_.capacity() > kSpareCapacity) {
        std::vector<std::uint32_t>().swap(lv_order_);
        std::vector<std::uint32_t>().swap(lv_key_ends_);
        std::vector<char>().swap(lv_settled_);
    }
}

}  // namespace dadosbrutos
