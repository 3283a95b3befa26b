#include "persistence/uThPersDadosBrutos.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/main_loop.h"
#include "common/uRegisterLog.h"
#include "persistence/raw_statements.h"

namespace dadosbrutos {

namespace {

namespace rs = raw_statements;
using platform::pg_error;
using std::chrono::steady_clock;

constexpr std::string_view kLabel = "TCncDadosBruto";
constexpr std::string_view kLoopLabel = "CncDadosBruto";  // the loop's catch-all keeps its own label
constexpr std::chrono::milliseconds kRetryPause{1000};
constexpr std::chrono::milliseconds kStopRetryPause{200};
constexpr std::size_t kBisectLeaf = 16;          // below this, failed COPY rows are retried as single inserts
constexpr std::size_t kMaxBatchStatements = 10'000;  // statements per pipelined transaction
constexpr std::size_t kSpareCapacity = 1 << 16;  // queue buffers larger than this are released after a burst

// One queued value. Sensor, tag and value share one buffer, so a short item (the common case) fits the string's
// inline storage and costs no allocation of its own.
struct raw_record {
    std::string buf;
    std::uint32_t sensor_len = 0;
    std::uint32_t tag_len = 0;
    std::int64_t stamp_us = 0;  // clock at enqueue, microseconds since the epoch

    raw_record(std::string_view sensor, std::string_view tag, std::string_view value, std::int64_t stamp)
        : sensor_len(static_cast<std::uint32_t>(sensor.size())),
          tag_len(static_cast<std::uint32_t>(tag.size())),
          stamp_us(stamp) {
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

struct raw_queue {
    std::mutex lock;
    std::vector<raw_record> items;
};

// Queue indexes; also the order in which the loop takes all queue locks.
enum queue_index : std::size_t { qH1, qC1, qD1, qHorimetro, qDados, qDadosPlus, qAlarme, qCount };

constexpr std::array<rs::history_kind, 5> kHistoryOrder{rs::history_kind::h1, rs::history_kind::c1,
                                                         rs::history_kind::d1, rs::history_kind::horimetro,
                                                         rs::history_kind::dados};
constexpr std::array<queue_index, 5> kHistoryQueue{qH1, qC1, qD1, qHorimetro, qDados};

// An accepted DADOSPLUS change: the change test has run and remembered the value, so it must reach the table.
struct dp_op {
    enum class kind : std::uint8_t { upsert, reload_then_upsert, blank };
    kind what;
    raw_record rec;
};

std::int64_t micros_of(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Errors after which the same write may succeed later: the connection, the server's resources or state, a
// cancelled or conflicting statement. Anything else is an error in the data and fails again.
bool is_transient(const pg_error& e) {
    if (e.connection_lost()) return true;
    const std::string& s = e.sqlstate();
    if (s.size() < 2) return false;
    const std::string_view cls(s.data(), 2);
    return cls == "08" || cls == "40" || cls == "53" || cls == "55" || cls == "57" || cls == "58";
}

std::string message_of(const std::exception& e) {
    std::string m = e.what();
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
    return m;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string printable(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\0')
            out.append("\\0");
        else
            out.push_back(c);
    }
    return out;
}

// Key of the change map: sensor and tag with a NUL between them (no queued text holds one), so that sensor S1 with
// tag 23 and sensor S12 with tag 3 stay apart.
void make_key(std::string& key, std::string_view sensor, std::string_view tag) {
    key.assign(sensor);
    key.push_back('\0');
    key.append(tag);
}

}  // namespace

struct TThPersDadosBrutos::impl {
    impl(const platform::pg_params& params, platform::mqtt_session& mqtt, options o, clock_fn c)
        : fMqttClient(mqtt),
          opts(o),
          clock(c ? std::move(c) : clock_fn([] { return std::chrono::system_clock::now(); })),
          fDBConn(params),
          fDictionaryDadosPlusLastReset(clock()) {}

    // ---- caller side (handlers, package) ----
    platform::mqtt_session& fMqttClient;
    const options opts;
    const clock_fn clock;

    std::recursive_mutex fLockSalvarSensores;
    std::map<std::string, time_point, std::less<>> fSalvarSensores;

    std::array<raw_queue, qCount> queues;
    std::atomic<bool> idle{false};  // the thread found every queue empty and may be waiting for fEvtTh
    std::atomic<bool> terminated{false};
    std::mutex evt_mutex;  // fEvtTh: a flag under a mutex and a condition
    std::condition_variable evt;
    bool signalled = false;
    std::atomic<std::size_t> held{0};  // items the thread has taken and not yet written or dropped
    std::atomic<bool> finished{false};

    // ---- persistence thread only ----
    platform::pg_connection fDBConn;
    std::array<std::vector<raw_record>, 5> history_pending;  // taken, not yet written; retained over outages
    std::vector<raw_record> alarm_pending;
    std::vector<raw_record> dp_items;  // DADOSPLUS items not yet change-tested, from dp_head on
    std::size_t dp_head = 0;
    std::deque<dp_op> dp_ops;  // accepted changes not yet written
    std::mutex fLockDictionaryDadosPlus;
    std::unordered_map<std::string, std::string> fDictionaryDadosPlus;
    time_point fDictionaryDadosPlusLastReset;
    std::string key_buf;
    std::string text_buf;
    std::vector<platform::pg_connection::statement> stmts;
    rs::stamp_cache stamps;
    bool outage = false;
    std::size_t reported_lost = 0;  // what the thread could not write at its end, already logged

    std::thread thread;  // last: starts once everything above exists

    // ---- enqueue ----
    void push(queue_index q, std::string_view sensor, std::string_view tag, std::string_view value,
              std::string_view what) {
        if (has_nul(sensor) || has_nul(tag) || has_nul(value)) {
            std::string m = "Dado bruto recusado (contém caractere nulo): ";
            m.append(what).append(" do sensor ").append(printable(sensor));
            TRegisterLog::Log(kLabel, m, false);
            return;
        }
        raw_record rec(sensor, tag, value, micros_of(clock()));
        bool wake = false;
        {
            std::lock_guard lock(queues[q].lock);
            queues[q].items.push_back(std::move(rec));
            wake = idle.load(std::memory_order_relaxed) && idle.exchange(false);
        }
        if (wake) {
            {
                std::lock_guard lock(evt_mutex);
                signalled = true;
            }
            evt.notify_one();
        }
    }

    // ---- persistence switch ----
    bool persDadosHabilitado(std::string_view sensor, bool& found) {
        std::lock_guard lock(fLockSalvarSensores);
        const auto it = fSalvarSensores.find(sensor);
        found = it != fSalvarSensores.end();
        if (!found) return false;
        return it->second == no_end || clock() <= it->second;
    }

    bool verificarPersDados(std::string_view sensor, bool quiet) {
        std::lock_guard lock(fLockSalvarSensores);
        bool found = false;
        if (persDadosHabilitado(sensor, found)) return true;
        if (!quiet || found) desabilitarPersDadosPara(sensor);
        return false;
    }

    static std::array<std::string, 2> topicosDoSensor(std::string_view sensor) {
        std::array<std::string, 2> topics;
        topics[0].append("/IoT/").append(sensor).append("/DADOS");
        topics[1].append("/IoT/").append(sensor).append("/D1");
        return topics;
    }

    void assinarTopicosDoSensor(std::string_view sensor) { fMqttClient.subscribe(topicosDoSensor(sensor)); }
    void cancelarTopicosDoSensor(std::string_view sensor) { fMqttClient.unsubscribe(topicosDoSensor(sensor)); }

    void habilitarPersDadosPara(std::string_view sensor, time_point ttl) {
        std::lock_guard lock(fLockSalvarSensores);
        if (auto it = fSalvarSensores.find(sensor); it != fSalvarSensores.end())
            it->second = ttl;
        else
            fSalvarSensores.emplace(std::string(sensor), ttl);
        if (verificarPersDados(sensor, false)) assinarTopicosDoSensor(sensor);
    }

    void desabilitarPersDadosPara(std::string_view sensor) {
        std::lock_guard lock(fLockSalvarSensores);
        if (auto it = fSalvarSensores.find(sensor); it != fSalvarSensores.end()) fSalvarSensores.erase(it);
        cancelarTopicosDoSensor(sensor);
    }

    // ---- queue plumbing ----
    void take(queue_index q, std::vector<raw_record>& into) {
        std::lock_guard lock(queues[q].lock);
        auto& items = queues[q].items;
        if (items.empty()) return;
        held.fetch_add(items.size(), std::memory_order_relaxed);
        if (into.empty()) {
            // Swap buffers: the queue gets the thread's emptied one, capacity and all.
            into.swap(items);
        } else {
            into.insert(into.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
            items.clear();
        }
    }

    void take_dadosplus() {
        if (dp_head == dp_items.size()) {
            dp_items.clear();
            dp_head = 0;
        }
        take(qDadosPlus, dp_items);
    }

    void take_all() {
        for (std::size_t i = 0; i < kHistoryQueue.size(); ++i) take(kHistoryQueue[i], history_pending[i]);
        take_dadosplus();
        take(qAlarme, alarm_pending);
    }

    static void release_spare(std::vector<raw_record>& v) {
        if (v.empty() && v.capacity() > kSpareCapacity) std::vector<raw_record>().swap(v);
    }

    std::size_t held_now() const {
        std::size_t n = alarm_pending.size() + (dp_items.size() - dp_head) + dp_ops.size();
        for (const auto& p : history_pending) n += p.size();
        return n;
    }
    void update_held() { held.store(held_now(), std::memory_order_relaxed); }

    // travarFilas + emptiness test: when every queue is empty the thread declares itself idle while it still
    // holds all the locks, so a push that follows always sees the flag and signals.
    bool all_empty_then_idle() {
        std::array<std::unique_lock<std::mutex>, qCount> locks;
        for (std::size_t i = 0; i < qCount; ++i) locks[i] = std::unique_lock(queues[i].lock);
        for (const auto& q : queues)
            if (!q.items.empty()) return false;
        {
            std::lock_guard lock(evt_mutex);
            signalled = false;
        }
        idle.store(true);
        return true;
    }

    std::size_t queued_count() {
        std::array<std::unique_lock<std::mutex>, qCount> locks;
        for (std::size_t i = 0; i < qCount; ++i) locks[i] = std::unique_lock(queues[i].lock);
        std::size_t n = 0;
        for (const auto& q : queues) n += q.items.size();
        return n + held.load(std::memory_order_relaxed);
    }

    // ---- outage bookkeeping ----
    void note_outage(const pg_error& e) {
        if (outage) return;
        outage = true;
        TRegisterLog::Log(kLabel,
                          "Banco de dados indisponível; os dados brutos ficam retidos para nova tentativa: " +
                              message_of(e),
                          true);
    }

    void note_recovered() {
        if (!outage) return;
        outage = false;
        TRegisterLog::Log(kLabel, "Banco de dados disponível de novo; gravação dos dados brutos retomada.", false);
    }

    // Drops the oldest retained items, across every kind, down to the bound.
    void enforce_bound() {
        const std::size_t total = held_now();
        if (total <= opts.max_retained_rows) return;
        std::size_t excess = total - opts.max_retained_rows;
        const std::size_t dropped = excess;

        std::array<std::size_t, 5> hcut{};
        std::size_t acut = 0, dcut = dp_head, ocut = 0;
        while (excess > 0) {
            std::int64_t best = INT64_MAX;
            int which = -1;
            for (std::size_t i = 0; i < 5; ++i)
                if (hcut[i] < history_pending[i].size() && history_pending[i][hcut[i]].stamp_us < best) {
                    best = history_pending[i][hcut[i]].stamp_us;
                    which = static_cast<int>(i);
                }
            if (acut < alarm_pending.size() && alarm_pending[acut].stamp_us < best) {
                best = alarm_pending[acut].stamp_us;
                which = 5;
            }
            if (ocut < dp_ops.size() && dp_ops[ocut].rec.stamp_us < best) {
                best = dp_ops[ocut].rec.stamp_us;
                which = 6;
            }
            if (dcut < dp_items.size() && dp_items[dcut].stamp_us < best) which = 7;
            if (which < 0) break;
            if (which < 5)
                ++hcut[static_cast<std::size_t>(which)];
            else if (which == 5)
                ++acut;
            else if (which == 6)
                ++ocut;
            else
                ++dcut;
            --excess;
        }
        for (std::size_t i = 0; i < 5; ++i)
            history_pending[i].erase(history_pending[i].begin(),
                                     history_pending[i].begin() + static_cast<std::ptrdiff_t>(hcut[i]));
        alarm_pending.erase(alarm_pending.begin(), alarm_pending.begin() + static_cast<std::ptrdiff_t>(acut));
        for (std::size_t i = 0; i < ocut; ++i) {
            forget_op(dp_ops.front());
            dp_ops.pop_front();
        }
        dp_head = dcut;
        TRegisterLog::Log(kLabel,
                          "Limite de dados brutos retidos atingido (" + std::to_string(opts.max_retained_rows) +
                              "): " + std::to_string(dropped) + " dados mais antigos descartados",
                          true);
        update_held();
    }

    // ---- history drains (persistirFila, persistirDados) ----
    static bool is_dados(rs::history_kind k) { return k == rs::history_kind::dados; }

    void log_history_error(rs::history_kind k, const pg_error& e, const std::string& sql) {
        if (is_dados(k)) {
            TRegisterLog::Log(kLabel, "Erro ao persistir dados: " + message_of(e) + ". Query: " + sql, true);
        } else {
            std::string m = "Erro ao persistir um dado bruto: ";
            m.append(message_of(e)).append(". Query: ").append(rs::first_chars(sql, 128));
            TRegisterLog::Log(kLabel, m, false);
        }
    }

    // One row as its own insert; false when the database could not be reached (the row stays).
    bool insert_row(rs::history_kind k, const raw_record& r) {
        const auto& t = rs::table_of(k);
        const std::string sql = rs::history_insert(t, stamps.local(r.seconds()), r.sensor(), r.tag(), r.value());
        try {
            fDBConn.execute(sql);
        } catch (const pg_error& e) {
            if (is_transient(e)) {
                note_outage(e);
                return false;
            }
            log_history_error(k, e, sql);  // this row is lost, the others are not
        }
        return true;
    }

    // Writes rows [first, last) with one COPY; on an error in the data, halves the range until the offending
    // rows stand alone. `done` advances over rows written or dropped, in order. False on an outage.
    bool copy_range(rs::history_kind k, std::span<const raw_record> rows, std::size_t first, std::size_t last,
                    std::size_t& done) {
        const auto& t = rs::table_of(k);
        text_buf.clear();
        for (std::size_t i = first; i < last; ++i) {
            const auto& r = rows[i];
            rs::append_copy_row(text_buf, t, stamps.local(r.seconds()), r.sensor(), r.tag(), r.value());
        }
        try {
            fDBConn.copy_in(t.table, t.columns, text_buf);
            done = last;
            return true;
        } catch (const pg_error& e) {
            if (is_transient(e)) {
                note_outage(e);
                return false;
            }
        }
        if (last - first <= kBisectLeaf) {
            for (std::size_t i = first; i < last; ++i) {
                if (!insert_row(k, rows[i])) return false;
                done = i + 1;
            }
            return true;
        }
        const std::size_t mid = first + (last - first) / 2;
        return copy_range(k, rows, first, mid, done) && copy_range(k, rows, mid, last, done);
    }

    bool drain_history(std::size_t i) {
        auto& pending = history_pending[i];
        take(kHistoryQueue[i], pending);
        if (pending.empty()) return true;
        std::size_t done = 0;
        const bool ok = copy_range(kHistoryOrder[i], pending, 0, pending.size(), done);
        if (done == pending.size()) {
            pending.clear();
            release_spare(pending);
        } else {
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
        }
        if (text_buf.capacity() > (kSpareCapacity << 6)) std::string().swap(text_buf);
        update_held();
        return ok;
    }

    // ---- DADOSPLUS drain (persistirDadosPlus) ----
    bool valorDadosPlusAlterado(const std::string& key, std::string_view value) {
        std::lock_guard lock(fLockDictionaryDadosPlus);
        const time_point now = clock();
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - fDictionaryDadosPlusLastReset).count();
        if (elapsed / 3'600'000 >= 12) {
            std::unordered_map<std::string, std::string>().swap(fDictionaryDadosPlus);
            fDictionaryDadosPlusLastReset = now;
        }
        const auto it = fDictionaryDadosPlus.find(key);
        if (it == fDictionaryDadosPlus.end()) {
            fDictionaryDadosPlus.emplace(key, std::string(value));
            return true;
        }
        if (it->second == value) return false;
        it->second.assign(value);
        return true;
    }

    // A value that did not reach the table is forgotten, so that it is written again when it comes again.
    void forget_value(std::string_view sensor, std::string_view tag, std::string_view value) {
        std::lock_guard lock(fLockDictionaryDadosPlus);
        make_key(key_buf, sensor, tag);
        const auto it = fDictionaryDadosPlus.find(key_buf);
        if (it != fDictionaryDadosPlus.end() && it->second == value) fDictionaryDadosPlus.erase(it);
    }

    void forget_sensor(std::string_view sensor) {
        std::lock_guard lock(fLockDictionaryDadosPlus);
        make_key(key_buf, sensor, "");
        std::erase_if(fDictionaryDadosPlus, [&](const auto& kv) { return kv.first.starts_with(key_buf); });
    }

    void forget_op(const dp_op& op) {
        if (op.what == dp_op::kind::reload_then_upsert) forget_sensor(op.rec.sensor());
        forget_value(op.rec.sensor(), op.rec.tag(), op.rec.value());
    }

    void log_loop_error(const std::string& message) {
        TRegisterLog::Log(kLoopLabel, "[persDadosBrutos] Erro: " + message, true);
    }

    // Up to n leading upserts of dp_ops in one pipelined transaction; one by one when that fails for the data.
    bool run_upserts(std::size_t n) {
        stmts.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& r = dp_ops[i].rec;
            stmts[i].sql = rs::upsert_last_value(r.sensor(), r.tag(), r.value());
            stmts[i].params.clear();
        }
        try {
            if (n == 1)
                fDBConn.execute(stmts[0].sql);
            else
                fDBConn.execute_batch(std::span<const platform::pg_connection::statement>(stmts.data(), n));
            dp_ops.erase(dp_ops.begin(), dp_ops.begin() + static_cast<std::ptrdiff_t>(n));
            return true;
        } catch (const pg_error& e) {
            if (is_transient(e)) {
                note_outage(e);
                return false;
            }
            if (n == 1) {
                log_upsert_error(e, stmts[0].sql);
                forget_op(dp_ops.front());
                dp_ops.pop_front();
                return true;
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            try {
                fDBConn.execute(stmts[i].sql);
            } catch (const pg_error& e) {
                if (is_transient(e)) {
                    note_outage(e);
                    return false;
                }
                log_upsert_error(e, stmts[i].sql);
                forget_op(dp_ops.front());
            }
            dp_ops.pop_front();
        }
        return true;
    }

    static void log_upsert_error(const pg_error& e, const std::string& sql) {
        TRegisterLog::Log(kLabel, "Erro ao persistir último valor: " + message_of(e) + ". Query: " + sql, false);
    }

    // The sensor's tags leave the change map, so that their next values are written again.
    bool run_reload(const raw_record& r) {
        try {
            const auto rows = fDBConn.query(rs::reload_tags_query(r.sensor()));
            std::lock_guard lock(fLockDictionaryDadosPlus);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const auto tag = rows.value(i, 0);
                if (!tag) continue;
                make_key(key_buf, r.sensor(), *tag);
                fDictionaryDadosPlus.erase(key_buf);
            }
        } catch (const pg_error& e) {
            if (is_transient(e)) {
                note_outage(e);
                return false;
            }
            log_loop_error(message_of(e));
            forget_sensor(r.sensor());  // same effect without the table: forget every tag of the sensor
        }
        return true;
    }

    bool run_blank(const raw_record& r) {
        try {
            fDBConn.execute(rs::blank_last_values(r.sensor(), r.tag(), r.value()));
        } catch (const pg_error& e) {
            if (is_transient(e)) {
                note_outage(e);
                return false;
            }
            log_loop_error(message_of(e));
            forget_value(r.sensor(), r.tag(), r.value());
        }
        return true;
    }

    // Writes the accepted changes in order. False on an outage: what is left stays for the next pass.
    bool execute_ops() {
        while (!dp_ops.empty()) {
            auto& op = dp_ops.front();
            switch (op.what) {
                case dp_op::kind::reload_then_upsert:
                    if (!run_reload(op.rec)) return false;
                    op.what = dp_op::kind::upsert;
                    break;
                case dp_op::kind::blank:
                    if (!run_blank(op.rec)) return false;
                    dp_ops.pop_front();
                    break;
                case dp_op::kind::upsert: {
                    std::size_t n = 1;
                    while (n < dp_ops.size() && n < kMaxBatchStatements && dp_ops[n].what == dp_op::kind::upsert)
                        ++n;
                    if (!run_upserts(n)) return false;
                    break;
                }
            }
        }
        return true;
    }

    bool persistirDadosPlus() {
        take_dadosplus();
        bool ok = execute_ops();  // changes accepted before an outage go first
        bool ended = false;
        while (ok && !ended && dp_head < dp_items.size()) {
            raw_record& rec = dp_items[dp_head];
            const bool tag99 = rec.tag() == "99";
            const bool minus1 = rec.value() == "-1";
            bool leaving_minus1 = false;
            if (tag99 && !minus1) {
                make_key(key_buf, rec.sensor(), "99");
                std::lock_guard lock(fLockDictionaryDadosPlus);
                const auto it = fDictionaryDadosPlus.find(key_buf);
                leaving_minus1 = it != fDictionaryDadosPlus.end() && it->second == "-1";
            }
            make_key(key_buf, rec.sensor(), rec.tag());
            const bool changed = valorDadosPlusAlterado(key_buf, rec.value());
            ++dp_head;
            if (!changed) continue;
            if (tag99 && minus1) {
                // The blanking ends this pass; the items behind it wait for the next one, ahead of newer items.
                dp_ops.push_back({dp_op::kind::blank, std::move(rec)});
                ended = true;
            } else if (leaving_minus1) {
                dp_ops.push_back({dp_op::kind::reload_then_upsert, std::move(rec)});
                ok = execute_ops();  // the reload must act before the next change tests
            } else {
                dp_ops.push_back({dp_op::kind::upsert, std::move(rec)});
            }
        }
        if (ok) ok = execute_ops();
        if (dp_head == dp_items.size()) {
            dp_items.clear();
            dp_head = 0;
            release_spare(dp_items);
        } else if (dp_head > 0 && dp_head * 2 >= dp_items.size()) {
            dp_items.erase(dp_items.begin(), dp_items.begin() + static_cast<std::ptrdiff_t>(dp_head));
            dp_head = 0;
        }
        update_held();
        return ok;
    }

    // ---- alarms ----
    void log_alarm_error(const pg_error& e, const raw_record& r) {
        std::string m = "Erro ao persistir alarme/mensagem: ";
        m.append(message_of(e)).append(". Tópico: /IoT/").append(r.sensor()).append("/").append(r.tag());
        m.append("; payload: ").append(r.value());
        TRegisterLog::Log(kLabel, m, false);
    }

    void alarm_statement(platform::pg_connection::statement& s, const raw_record& r) {
        s.sql.assign(rs::alarm_insert);
        s.params.clear();
        s.params.emplace_back(rs::utc_timestamp(r.stamp_us));
        s.params.emplace_back(std::string(r.sensor()));
        s.params.emplace_back(std::string(r.value()));
        s.params.emplace_back(std::string(r.tag()));
    }

    // One alarm on its own; false on an outage.
    bool insert_alarm(const raw_record& r) {
        const std::string when = rs::utc_timestamp(r.stamp_us);
        const std::array<std::optional<std::string_view>, 4> params{when, r.sensor(), r.value(), r.tag()};
        try {
            fDBConn.execute(rs::alarm_insert, params);
        } catch (const pg_error& e) {
            if (is_transient(e)) {
                note_outage(e);
                return false;
            }
            log_alarm_error(e, r);
        }
        return true;
    }

    bool write_alarms(std::size_t first, std::size_t n, std::size_t& done) {
        if (n == 1) {
            if (!insert_alarm(alarm_pending[first])) return false;
            done = first + 1;
            return true;
        }
        stmts.resize(n);
        for (std::size_t i = 0; i < n; ++i) alarm_statement(stmts[i], alarm_pending[first + i]);
        try {
            fDBConn.execute_batch(std::span<const platform::pg_connection::statement>(stmts.data(), n));
            done = first + n;
            return true;
        } catch (const pg_error& e) {
            if (is_transient(e)) {
                note_outage(e);
                return false;
            }
        }
        for (std::size_t i = first; i < first + n; ++i) {
            if (!insert_alarm(alarm_pending[i])) return false;
            done = i + 1;
        }
        return true;
    }

    bool drain_alarms() {
        take(qAlarme, alarm_pending);
        std::size_t done = 0;
        bool ok = true;
        while (ok && done < alarm_pending.size())
            ok = write_alarms(done, std::min(alarm_pending.size() - done, kMaxBatchStatements), done);
        alarm_pending.erase(alarm_pending.begin(), alarm_pending.begin() + static_cast<std::ptrdiff_t>(done));
        release_spare(alarm_pending);
        update_held();
        return ok;
    }

    // ---- the loop ----
    bool has_held_work() const { return held_now() > 0; }

    // One pass over every drain in the fixed order. False when the database could not be reached (or a drain
    // failed in an unexpected way): the caller pauses before the next pass.
    bool run_pass() {
        bool ok = true;
        try {
            for (std::size_t i = 0; ok && i < kHistoryOrder.size(); ++i) ok = drain_history(i);
            if (ok) ok = persistirDadosPlus();
            if (ok) ok = drain_alarms();
        } catch (const std::exception& e) {
            log_loop_error(message_of(e));
            ok = false;
        }
        if (ok) {
            note_recovered();
        } else {
            try {
                take_all();  // what arrives during an outage counts against the bound too
                enforce_bound();
            } catch (const std::exception& e) {
                log_loop_error(message_of(e));
            }
        }
        update_held();
        return ok;
    }

    void pause_for_retry() {
        std::unique_lock lock(evt_mutex);
        evt.wait_for(lock, kRetryPause, [&] { return terminated.load(); });
    }

    // After Terminate: write what is held within the bound, then count what could not be written.
    void flush_on_stop() {
        const auto deadline = steady_clock::now() + opts.stop_flush_bound;
        for (;;) {
            if (!has_held_work() && queued_count() == 0) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
            if (left.count() <= 0) break;
            bool ok = true;
            try {
                // A statement that hangs (a locked table) must not outlive the bound.
                fDBConn.execute("SET statement_timeout = " + std::to_string(std::max<long long>(1, left.count())));
            } catch (const pg_error& e) {
                if (is_transient(e)) note_outage(e);
                ok = false;
            } catch (const std::exception& e) {
                log_loop_error(message_of(e));
                ok = false;
            }
            if (ok) ok = run_pass();
            if (!ok) {
                try {
                    take_all();
                    enforce_bound();
                } catch (...) {
                }
                const auto rest =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
                std::this_thread::sleep_for(std::clamp(rest, std::chrono::milliseconds(0), kStopRetryPause));
            }
        }
        reported_lost = queued_count();
        if (reported_lost > 0) log_lost(reported_lost);
    }

    static void log_lost(std::size_t n) {
        TRegisterLog::Log(kLabel, "Persistência encerrada sem gravar " + std::to_string(n) + " dados brutos", true);
    }

    void Execute() {
        pthread_setname_np(pthread_self(), "persDadosBrutos");
        try {
            while (!terminated.load()) {
                if (!has_held_work() && all_empty_then_idle()) {
                    std::unique_lock lock(evt_mutex);
                    evt.wait(lock, [&] { return signalled || terminated.load(); });
                }
                if (terminated.load()) break;
                if (!run_pass()) pause_for_retry();
            }
            flush_on_stop();
        } catch (const std::exception& e) {
            log_loop_error(message_of(e));
        } catch (...) {
            log_loop_error("exceção desconhecida");
        }
        fDBConn.close();
        finished.store(true);
    }

    void Terminate() {
        {
            std::lock_guard lock(evt_mutex);
            terminated.store(true);
        }
        evt.notify_all();
    }
};

TThPersDadosBrutos::TThPersDadosBrutos(const platform::pg_params& dbParams, platform::mqtt_session& pMqttClient)
    : TThPersDadosBrutos(dbParams, pMqttClient, options{}, {}) {}

TThPersDadosBrutos::TThPersDadosBrutos(const platform::pg_params& dbParams, platform::mqtt_session& pMqttClient,
                                       options opts, clock_fn clock)
    : impl_(std::make_unique<impl>(dbParams, pMqttClient, opts, std::move(clock))) {
    impl_->thread = std::thread([d = impl_.get()] { d->Execute(); });
}

TThPersDadosBrutos::~TThPersDadosBrutos() {
    Terminate();
    WaitFor();
    // Values queued after the thread had ended are lost with it: say so.
    const std::size_t late = impl_->queued_count();
    if (late > impl_->reported_lost) impl::log_lost(late - impl_->reported_lost);
}

void TThPersDadosBrutos::dadosEnqueue(std::string_view pSensorID, std::string_view pTag, std::string_view pValor) {
    auto& d = *impl_;
    if (!d.verificarPersDados(pSensorID, false)) return;
    if (rs::ignorarValor(pTag, pValor)) return;
    d.push(qDados, pSensorID, pTag, pValor, "DADOS");
}

void TThPersDadosBrutos::dadosPlusEnqueue(std::string_view pSensorID, std::string_view pTag,
                                          std::string_view pValor) {
    impl_->push(qDadosPlus, pSensorID, pTag, pValor, "DADOSPLUS");
}

void TThPersDadosBrutos::CDH1_HorimetroEnqueue(std::string_view pSensorID, std::string_view pValor,
                                               TTipoDadosBrutos pTipo) {
    auto& d = *impl_;
    switch (pTipo) {
        case TTipoDadosBrutos::c1:
            d.push(qC1, pSensorID, {}, pValor, "C1");
            break;
        case TTipoDadosBrutos::horimetro:
            d.push(qHorimetro, pSensorID, {}, pValor, "HORIMETRO");
            break;
        case TTipoDadosBrutos::d1:
            if (!d.verificarPersDados(pSensorID, false) || rs::ignorarValor("ok", pValor)) return;
            d.push(qD1, pSensorID, {}, pValor, "D1");
            break;
        case TTipoDadosBrutos::h1:
            if (!d.verificarPersDados(pSensorID, true) || rs::ignorarValor("ok", pValor)) return;
            d.push(qH1, pSensorID, {}, pValor, "H1");
            break;
    }
}

void TThPersDadosBrutos::alarmeEnqueue(std::string_view pSensorID, std::string_view pTexto,
                                       std::string_view pTipo) {
    impl_->push(qAlarme, pSensorID, pTipo, pTexto, pTipo);
}

void TThPersDadosBrutos::habilitarPersDadosPara(std::string_view pSensorID, time_point ttl) {
    impl_->habilitarPersDadosPara(pSensorID, ttl);
}

void TThPersDadosBrutos::desabilitarPersDadosPara(std::string_view pSensorID) {
    impl_->desabilitarPersDadosPara(pSensorID);
}

bool TThPersDadosBrutos::persDadosHabilitado(std::string_view pSensorID) {
    bool found = false;
    return impl_->persDadosHabilitado(pSensorID, found);
}

void TThPersDadosBrutos::Terminate() { impl_->Terminate(); }

void TThPersDadosBrutos::WaitFor(main_loop* loop) {
    auto& d = *impl_;
    if (!d.thread.joinable()) return;
    if (loop && loop->is_loop_thread()) {
        // The thread may be waiting for this loop to mirror a log line: keep running posted work meanwhile.
        while (!loop->wait_until([&] { return d.finished.load(); }, std::chrono::seconds(1))) {
        }
    }
    d.thread.join();
}

std::size_t TThPersDadosBrutos::pendingCount() const { return impl_->queued_count(); }

}  // namespace dadosbrutos
