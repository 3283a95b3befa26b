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

// Deliberately not PackageLogLabel: the loop's catch-all logs under a label of its own, so that a failed pass
// stands apart from the package's lines.
constexpr std::string_view kLoopLabel = "CncDadosBruto";
constexpr std::chrono::milliseconds kRetryPause{1000};
constexpr std::chrono::milliseconds kStopRetryPause{200};
constexpr std::size_t kBisectLeaf = 16;          // below this, failed COPY rows are retried as single inserts
constexpr std::size_t kMaxBatchStatements = 10'000;  // statements per pipelined transaction
constexpr std::size_t kSpareCapacity = 1 << 16;  // queue buffers larger than this are released after a burst
constexpr std::size_t kSpareTextCapacity = kSpareCapacity << 6;  // the same for the COPY text buffer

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

// The history kinds in the order they are drained, each with its queue. A kind's position here also indexes the
// rows of that kind which the thread has taken and not yet written.
struct history_drain {
    rs::history_kind kind;
    queue_index queue;
};
constexpr std::array<history_drain, rs::history_kind_count> kHistoryDrains{{
    {rs::history_kind::h1, qH1},
    {rs::history_kind::c1, qC1},
    {rs::history_kind::d1, qD1},
    {rs::history_kind::horimetro, qHorimetro},
    {rs::history_kind::dados, qDados},
}};

// Where items wait while the database is away, as the retention bound sees them: one lane per history drain (at
// its position in kHistoryDrains), then the alarms, the accepted DADOSPLUS changes and the DADOSPLUS items not yet
// change-tested. Of two items of the same age, the one in the earlier lane is dropped first.
enum retained_lane : std::size_t {
    lane_alarms = rs::history_kind_count,
    lane_dp_ops,
    lane_dp_items,
    lane_count
};

// An accepted DADOSPLUS change: the change test has run and remembered the value, so it must reach the table.
struct dp_op {
    enum class kind : std::uint8_t { upsert, reload_then_upsert, blank };
    kind what;
    raw_record rec;
};

// What became of one database step.
enum class step_outcome : std::uint8_t {
    written,
    outage,   // the database could not be reached (noted): the step's rows stay for the next pass
    refused,  // the server refused the statement for its data: retrying it would fail again
};

struct ignore_refusal {
    void operator()(const pg_error&) const noexcept {}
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

template <class Container>
void erase_first(Container& items, std::size_t n) {
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
}

void release_spare(std::vector<raw_record>& v) {
    if (v.empty() && v.capacity() > kSpareCapacity) std::vector<raw_record>().swap(v);
}

// Drops the first n rows, written or given up; an emptied buffer that grew in a burst is released.
void drop_first(std::vector<raw_record>& rows, std::size_t n) {
    erase_first(rows, n);
    release_spare(rows);
}

}  // namespace

// The thread's state. The first group is shared with the callers (handlers, package) under the locks named; the
// second belongs to the persistence thread alone (the owner reads it only after the thread has ended).
struct TThPersDadosBrutos::impl {
    impl(const platform::pg_params& params, platform::mqtt_session& mqtt, options o, clock_fn c);

    // ---- shared with the callers ----
    platform::mqtt_session& fMqttClient;
    const options opts;
    const clock_fn clock;

    // Re-entrant: enabling runs the gate, which may disable; the MQTT requests are made while it is held.
    std::recursive_mutex fLockSalvarSensores;
    std::map<std::string, time_point, std::less<>> fSalvarSensores;  // sensor and the end of its persistence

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
    std::array<std::vector<raw_record>, rs::history_kind_count> history_pending;  // retained over outages
    std::vector<raw_record> alarm_pending;
    std::vector<raw_record> dp_items;  // DADOSPLUS items not yet change-tested, from dp_head on
    std::size_t dp_head = 0;
    std::deque<dp_op> dp_ops;  // accepted changes not yet written
    std::mutex fLockDictionaryDadosPlus;
    std::unordered_map<std::string, std::string> fDictionaryDadosPlus;  // last value per sensor and tag
    time_point fDictionaryDadosPlusLastReset;
    std::string key_buf;
    std::string text_buf;
    std::vector<platform::pg_connection::statement> stmts;
    rs::stamp_cache stamps;
    bool outage = false;
    std::size_t reported_lost = 0;  // what the thread could not write at its end, already logged

    std::thread thread;  // last: starts once everything above exists

    // ---- enqueue (any thread) ----
    // Stamps and queues one item, waking the thread when it sleeps; an item holding a NUL is refused and logged.
    void push(queue_index q, std::string_view sensor, std::string_view tag, std::string_view value,
              std::string_view what);

    // ---- persistence switch (any thread, under fLockSalvarSensores) ----
    bool persDadosHabilitado(std::string_view sensor, bool& found);
    // The gate: false for a sensor that is not enabled, which is then disabled unless quiet and never enabled.
    bool verificarPersDados(std::string_view sensor, bool quiet);
    static std::array<std::string, 2> topicosDoSensor(std::string_view sensor);
    void assinarTopicosDoSensor(std::string_view sensor);
    void cancelarTopicosDoSensor(std::string_view sensor);
    void habilitarPersDadosPara(std::string_view sensor, time_point ttl);
    void desabilitarPersDadosPara(std::string_view sensor);

    // ---- queue plumbing ----
    // Moves a queue's items to the end of `into` and counts them as held.
    void take(queue_index q, std::vector<raw_record>& into);
    void take_dadosplus();
    void take_all();
    std::size_t held_now() const;
    void update_held();
    bool has_held_work() const;
    // travarFilas + emptiness test: true (and idle) when every queue is empty.
    bool all_empty_then_idle();
    // Queued and held items, all queues together.
    std::size_t queued_count();

    // ---- outages and the retention bound ----
    // Runs one database step. A transient pg_error is an outage: noted, and the step's rows stay for the next pass.
    // Any other pg_error is a refusal, handed to on_refused first. Other exceptions go on to the loop's trap.
    template <class Step, class OnRefused = ignore_refusal>
    step_outcome run_step(Step&& step, OnRefused&& on_refused = {});
    void note_outage(const pg_error& e);
    void note_recovered();
    // Stamp of the item at `pos` of a lane, or nothing past the lane's end.
    std::optional<std::int64_t> retained_stamp(std::size_t lane, std::size_t pos) const;
    // Drops the oldest retained items, across every lane, down to options::max_retained_rows.
    void enforce_bound();

    // ---- history drains (persistirFila, persistirDados) ----
    void log_history_error(rs::history_kind k, const pg_error& e, const std::string& sql);
    // One row as its own insert; false on an outage (the row stays). A refused row is logged and lost alone.
    bool insert_row(rs::history_kind k, const raw_record& r);
    // Writes rows [first, last) with one COPY; on a refusal, halves the range until the offending rows stand
    // alone. `done` advances over rows written or dropped, in order. False on an outage.
    bool copy_range(rs::history_kind k, std::span<const raw_record> rows, std::size_t first, std::size_t last,
                    std::size_t& done);
    bool drain_history(const history_drain& drain, std::vector<raw_record>& pending);

    // ---- last values (persistirDadosPlus) ----
    // The change test: true (and remembered) when the value differs from the last one of its sensor and tag.
    bool valorDadosPlusAlterado(const std::string& key, std::string_view value);
    // A value that did not reach the table is forgotten, so that it is written again when it comes again.
    void forget_value(std::string_view sensor, std::string_view tag, std::string_view value);
    void forget_sensor(std::string_view sensor);
    void forget_op(const dp_op& op);
    static void log_upsert_error(const pg_error& e, const std::string& sql);
    // The front change of dp_ops on its own; false on an outage. A refused change is logged and forgotten.
    bool upsert_front(const std::string& sql);
    // Up to n leading upserts of dp_ops in one pipelined transaction; one by one when that is refused.
    bool run_upserts(std::size_t n);
    // The sensor's tags leave the change map, so that their next values are written again.
    bool run_reload(const raw_record& r);
    bool run_blank(const raw_record& r);
    // Writes the accepted changes in order. False on an outage: what is left stays for the next pass.
    bool execute_ops();
    bool persistirDadosPlus();

    // ---- alarms ----
    void log_alarm_error(const pg_error& e, const raw_record& r);
    void alarm_statement(platform::pg_connection::statement& s, const raw_record& r);
    // One alarm on its own; false on an outage. A refused alarm is logged and lost alone.
    bool insert_alarm(const raw_record& r);
    // Alarms [first, first + n) of alarm_pending; `done` advances over those written or dropped.
    bool write_alarms(std::size_t first, std::size_t n, std::size_t& done);
    bool drain_alarms();

    // ---- the loop and its end ----
    void log_loop_error(const std::string& message);
    static void log_lost(std::size_t n);
    // One pass over every drain in the fixed order. False when the database could not be reached (or a drain
    // failed in an unexpected way): the caller pauses before the next pass.
    bool run_pass();
    void pause_for_retry();
    // After Terminate: write what is held within the bound, then count what could not be written.
    void flush_on_stop();
    void Execute();
    void Terminate();
};

// ---- construction ----

TThPersDadosBrutos::impl::impl(const platform::pg_params& params, platform::mqtt_session& mqtt, options o,
                               clock_fn c)
    : fMqttClient(mqtt),
      opts(o),
      clock(c ? std::move(c) : clock_fn([] { return std::chrono::system_clock::now(); })),
      fDBConn(params),
      fDictionaryDadosPlusLastReset(clock()) {}

TThPersDadosBrutos::TThPersDadosBrutos(const platform::pg_params& dbParams, platform::mqtt_session& pMqttClient)
    : TThPersDadosBrutos(dbParams, pMqttClient, options{}, {}) {}

TThPersDadosBrutos::TThPersDadosBrutos(const platform::pg_params& dbParams, platform::mqtt_session& pMqttClient,
                                       options opts, clock_fn clock)
    : impl_(std::make_unique<impl>(dbParams, pMqttClient, opts, std::move(clock))) {
    impl_->thread = std::thread([d = impl_.get()] { d->Execute(); });
}

// ---- enqueue ----

void TThPersDadosBrutos::impl::push(queue_index q, std::string_view sensor, std::string_view tag,
                                    std::string_view value, std::string_view what) {
    if (has_nul(sensor) || has_nul(tag) || has_nul(value)) {
        std::string m = "Dado bruto recusado (contém caractere nulo): ";
        m.append(what).append(" do sensor ").append(printable(sensor));
        TRegisterLog::Log(PackageLogLabel, m, false);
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

// ---- persistence switch ----

bool TThPersDadosBrutos::impl::persDadosHabilitado(std::string_view sensor, bool& found) {
    std::lock_guard lock(fLockSalvarSensores);
    const auto it = fSalvarSensores.find(sensor);
    found = it != fSalvarSensores.end();
    if (!found) return false;
    return it->second == no_end || clock() <= it->second;
}

bool TThPersDadosBrutos::impl::verificarPersDados(std::string_view sensor, bool quiet) {
    std::lock_guard lock(fLockSalvarSensores);
    bool found = false;
    if (persDadosHabilitado(sensor, found)) return true;
    if (!quiet || found) desabilitarPersDadosPara(sensor);
    return false;
}

std::array<std::string, 2> TThPersDadosBrutos::impl::topicosDoSensor(std::string_view sensor) {
    std::array<std::string, 2> topics;
    topics[0].append("/IoT/").append(sensor).append("/DADOS");
    topics[1].append("/IoT/").append(sensor).append("/D1");
    return topics;
}

void TThPersDadosBrutos::impl::assinarTopicosDoSensor(std::string_view sensor) {
    fMqttClient.subscribe(topicosDoSensor(sensor));
}

void TThPersDadosBrutos::impl::cancelarTopicosDoSensor(std::string_view sensor) {
    fMqttClient.unsubscribe(topicosDoSensor(sensor));
}

void TThPersDadosBrutos::impl::habilitarPersDadosPara(std::string_view sensor, time_point ttl) {
    std::lock_guard lock(fLockSalvarSensores);
    if (auto it = fSalvarSensores.find(sensor); it != fSalvarSensores.end())
        it->second = ttl;
    else
        fSalvarSensores.emplace(std::string(sensor), ttl);
    if (verificarPersDados(sensor, false)) assinarTopicosDoSensor(sensor);
}

void TThPersDadosBrutos::impl::desabilitarPersDadosPara(std::string_view sensor) {
    std::lock_guard lock(fLockSalvarSensores);
    if (auto it = fSalvarSensores.find(sensor); it != fSalvarSensores.end()) fSalvarSensores.erase(it);
    cancelarTopicosDoSensor(sensor);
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

// ---- queue plumbing ----

void TThPersDadosBrutos::impl::take(queue_index q, std::vector<raw_record>& into) {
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

void TThPersDadosBrutos::impl::take_dadosplus() {
    if (dp_head == dp_items.size()) {
        dp_items.clear();
        dp_head = 0;
    }
    take(qDadosPlus, dp_items);
}

void TThPersDadosBrutos::impl::take_all() {
    for (std::size_t i = 0; i < kHistoryDrains.size(); ++i) take(kHistoryDrains[i].queue, history_pending[i]);
    take_dadosplus();
    take(qAlarme, alarm_pending);
}

std::size_t TThPersDadosBrutos::impl::held_now() const {
    std::size_t n = alarm_pending.size() + (dp_items.size() - dp_head) + dp_ops.size();
    for (const auto& p : history_pending) n += p.size();
    return n;
}

void TThPersDadosBrutos::impl::update_held() { held.store(held_now(), std::memory_order_relaxed); }

bool TThPersDadosBrutos::impl::has_held_work() const { return held_now() > 0; }

// The thread declares itself idle while it still holds all the locks, so a push that follows always sees the flag
// and signals.
bool TThPersDadosBrutos::impl::all_empty_then_idle() {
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

std::size_t TThPersDadosBrutos::impl::queued_count() {
    std::array<std::unique_lock<std::mutex>, qCount> locks;
    for (std::size_t i = 0; i < qCount; ++i) locks[i] = std::unique_lock(queues[i].lock);
    std::size_t n = 0;
    for (const auto& q : queues) n += q.items.size();
    return n + held.load(std::memory_order_relaxed);
}

// ---- outages and the retention bound ----

template <class Step, class OnRefused>
step_outcome TThPersDadosBrutos::impl::run_step(Step&& step, OnRefused&& on_refused) {
    try {
        step();
        return step_outcome::written;
    } catch (const pg_error& e) {
        if (is_transient(e)) {
            note_outage(e);
            return step_outcome::outage;
        }
        on_refused(e);
        return step_outcome::refused;
    }
}

void TThPersDadosBrutos::impl::note_outage(const pg_error& e) {
    if (outage) return;
    outage = true;
    TRegisterLog::Log(PackageLogLabel,
                      "Banco de dados indisponível; os dados brutos ficam retidos para nova tentativa: " +
                          message_of(e),
                      true);
}

void TThPersDadosBrutos::impl::note_recovered() {
    if (!outage) return;
    outage = false;
    TRegisterLog::Log(PackageLogLabel, "Banco de dados disponível de novo; gravação dos dados brutos retomada.",
                      false);
}

std::optional<std::int64_t> TThPersDadosBrutos::impl::retained_stamp(std::size_t lane, std::size_t pos) const {
    const auto stamp_at = [pos](const std::vector<raw_record>& rows) -> std::optional<std::int64_t> {
        if (pos >= rows.size()) return std::nullopt;
        return rows[pos].stamp_us;
    };
    switch (lane) {
        case lane_alarms:
            return stamp_at(alarm_pending);
        case lane_dp_ops:
            if (pos >= dp_ops.size()) return std::nullopt;
            return dp_ops[pos].rec.stamp_us;
        case lane_dp_items:
            return stamp_at(dp_items);
        default:
            return stamp_at(history_pending[lane]);
    }
}

void TThPersDadosBrutos::impl::enforce_bound() {
    const std::size_t total = held_now();
    if (total <= opts.max_retained_rows) return;
    const std::size_t dropped = total - opts.max_retained_rows;

    // Each lane's cut moves over its oldest item while that is the oldest of all, until enough are cut.
    std::array<std::size_t, lane_count> cut{};
    cut[lane_dp_items] = dp_head;
    for (std::size_t excess = dropped; excess > 0; --excess) {
        std::int64_t best = INT64_MAX;
        std::optional<std::size_t> oldest;
        for (std::size_t lane = 0; lane < lane_count; ++lane) {
            const auto stamp = retained_stamp(lane, cut[lane]);
            if (stamp && *stamp < best) {
                best = *stamp;
                oldest = lane;
            }
        }
        if (!oldest) break;
        ++cut[*oldest];
    }
    for (std::size_t i = 0; i < history_pending.size(); ++i) erase_first(history_pending[i], cut[i]);
    erase_first(alarm_pending, cut[lane_alarms]);
    for (std::size_t i = 0; i < cut[lane_dp_ops]; ++i) {
        forget_op(dp_ops.front());
        dp_ops.pop_front();
    }
    dp_head = cut[lane_dp_items];
    TRegisterLog::Log(PackageLogLabel,
                      "Limite de dados brutos retidos atingido (" + std::to_string(opts.max_retained_rows) +
                          "): " + std::to_string(dropped) + " dados mais antigos descartados",
                      true);
    update_held();
}

// ---- history drains ----

void TThPersDadosBrutos::impl::log_history_error(rs::history_kind k, const pg_error& e, const std::string& sql) {
    if (k == rs::history_kind::dados) {
        TRegisterLog::Log(PackageLogLabel, "Erro ao persistir dados: " + message_of(e) + ". Query: " + sql, true);
    } else {
        std::string m = "Erro ao persistir um dado bruto: ";
        m.append(message_of(e)).append(". Query: ").append(rs::first_chars(sql, 128));
        TRegisterLog::Log(PackageLogLabel, m, false);
    }
}

bool TThPersDadosBrutos::impl::insert_row(rs::history_kind k, const raw_record& r) {
    const auto& t = rs::table_of(k);
    const std::string sql = rs::history_insert(t, stamps.local(r.seconds()), r.sensor(), r.tag(), r.value());
    return run_step([&] { fDBConn.execute(sql); },
                    [&](const pg_error& e) { log_history_error(k, e, sql); }) != step_outcome::outage;
}

bool TThPersDadosBrutos::impl::copy_range(rs::history_kind k, std::span<const raw_record> rows, std::size_t first,
                                          std::size_t last, std::size_t& done) {
    const auto& t = rs::table_of(k);
    text_buf.clear();
    for (std::size_t i = first; i < last; ++i) {
        const auto& r = rows[i];
        rs::append_copy_row(text_buf, t, stamps.local(r.seconds()), r.sensor(), r.tag(), r.value());
    }
    switch (run_step([&] { fDBConn.copy_in(t.table, t.columns, text_buf); })) {
        case step_outcome::written:
            done = last;
            return true;
        case step_outcome::outage:
            return false;
        case step_outcome::refused:
            break;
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

bool TThPersDadosBrutos::impl::drain_history(const history_drain& drain, std::vector<raw_record>& pending) {
    take(drain.queue, pending);
    if (pending.empty()) return true;
    std::size_t done = 0;
    const bool ok = copy_range(drain.kind, pending, 0, pending.size(), done);
    drop_first(pending, done);
    if (text_buf.capacity() > kSpareTextCapacity) std::string().swap(text_buf);
    update_held();
    return ok;
}

// ---- last values ----

bool TThPersDadosBrutos::impl::valorDadosPlusAlterado(const std::string& key, std::string_view value) {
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

void TThPersDadosBrutos::impl::forget_value(std::string_view sensor, std::string_view tag, std::string_view value) {
    std::lock_guard lock(fLockDictionaryDadosPlus);
    make_key(key_buf, sensor, tag);
    const auto it = fDictionaryDadosPlus.find(key_buf);
    if (it != fDictionaryDadosPlus.end() && it->second == value) fDictionaryDadosPlus.erase(it);
}

void TThPersDadosBrutos::impl::forget_sensor(std::string_view sensor) {
    std::lock_guard lock(fLockDictionaryDadosPlus);
    make_key(key_buf, sensor, "");
    std::erase_if(fDictionaryDadosPlus, [&](const auto& kv) { return kv.first.starts_with(key_buf); });
}

void TThPersDadosBrutos::impl::forget_op(const dp_op& op) {
    if (op.what == dp_op::kind::reload_then_upsert) forget_sensor(op.rec.sensor());
    forget_value(op.rec.sensor(), op.rec.tag(), op.rec.value());
}

void TThPersDadosBrutos::impl::log_upsert_error(const pg_error& e, const std::string& sql) {
    TRegisterLog::Log(PackageLogLabel, "Erro ao persistir último valor: " + message_of(e) + ". Query: " + sql,
                      false);
}

bool TThPersDadosBrutos::impl::upsert_front(const std::string& sql) {
    const auto outcome = run_step([&] { fDBConn.execute(sql); },
                                  [&](const pg_error& e) {
                                      log_upsert_error(e, sql);
                                      forget_op(dp_ops.front());
                                  });
    if (outcome == step_outcome::outage) return false;
    dp_ops.pop_front();
    return true;
}

bool TThPersDadosBrutos::impl::run_upserts(std::size_t n) {
    stmts.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& r = dp_ops[i].rec;
        stmts[i].sql = rs::upsert_last_value(r.sensor(), r.tag(), r.value());
        stmts[i].params.clear();
    }
    if (n == 1) return upsert_front(stmts[0].sql);
    switch (run_step([&] {
        fDBConn.execute_batch(std::span<const platform::pg_connection::statement>(stmts.data(), n));
    })) {
        case step_outcome::written:
            erase_first(dp_ops, n);
            return true;
        case step_outcome::outage:
            return false;
        case step_outcome::refused:
            break;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!upsert_front(stmts[i].sql)) return false;
    return true;
}

bool TThPersDadosBrutos::impl::run_reload(const raw_record& r) {
    const auto reload = [&] {
        const auto rows = fDBConn.query(rs::reload_tags_query(r.sensor()));
        std::lock_guard lock(fLockDictionaryDadosPlus);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto tag = rows.value(i, 0);
            if (!tag) continue;
            make_key(key_buf, r.sensor(), *tag);
            fDictionaryDadosPlus.erase(key_buf);
        }
    };
    const auto refused = [&](const pg_error& e) {
        log_loop_error(message_of(e));
        forget_sensor(r.sensor());  // same effect without the table: forget every tag of the sensor
    };
    return run_step(reload, refused) != step_outcome::outage;
}

bool TThPersDadosBrutos::impl::run_blank(const raw_record& r) {
    const auto refused = [&](const pg_error& e) {
        log_loop_error(message_of(e));
        forget_value(r.sensor(), r.tag(), r.value());
    };
    return run_step([&] { fDBConn.execute(rs::blank_last_values(r.sensor(), r.tag(), r.value())); }, refused) !=
           step_outcome::outage;
}

bool TThPersDadosBrutos::impl::execute_ops() {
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
                while (n < dp_ops.size() && n < kMaxBatchStatements && dp_ops[n].what == dp_op::kind::upsert) ++n;
                if (!run_upserts(n)) return false;
                break;
            }
        }
    }
    return true;
}

bool TThPersDadosBrutos::impl::persistirDadosPlus() {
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
        erase_first(dp_items, dp_head);
        dp_head = 0;
    }
    update_held();
    return ok;
}

// ---- alarms ----

void TThPersDadosBrutos::impl::log_alarm_error(const pg_error& e, const raw_record& r) {
    std::string m = "Erro ao persistir alarme/mensagem: ";
    m.append(message_of(e)).append(". Tópico: /IoT/").append(r.sensor()).append("/").append(r.tag());
    m.append("; payload: ").append(r.value());
    TRegisterLog::Log(PackageLogLabel, m, false);
}

void TThPersDadosBrutos::impl::alarm_statement(platform::pg_connection::statement& s, const raw_record& r) {
    s.sql.assign(rs::alarm_insert);
    s.params.clear();
    s.params.emplace_back(rs::utc_timestamp(r.stamp_us));
    s.params.emplace_back(std::string(r.sensor()));
    s.params.emplace_back(std::string(r.value()));
    s.params.emplace_back(std::string(r.tag()));
}

bool TThPersDadosBrutos::impl::insert_alarm(const raw_record& r) {
    const std::string when = rs::utc_timestamp(r.stamp_us);
    const std::array<std::optional<std::string_view>, 4> params{when, r.sensor(), r.value(), r.tag()};
    return run_step([&] { fDBConn.execute(rs::alarm_insert, params); },
                    [&](const pg_error& e) { log_alarm_error(e, r); }) != step_outcome::outage;
}

bool TThPersDadosBrutos::impl::write_alarms(std::size_t first, std::size_t n, std::size_t& done) {
    if (n > 1) {
        stmts.resize(n);
        for (std::size_t i = 0; i < n; ++i) alarm_statement(stmts[i], alarm_pending[first + i]);
        switch (run_step([&] {
            fDBConn.execute_batch(std::span<const platform::pg_connection::statement>(stmts.data(), n));
        })) {
            case step_outcome::written:
                done = first + n;
                return true;
            case step_outcome::outage:
                return false;
            case step_outcome::refused:
                break;
        }
    }
    // One by one: a single alarm, or a batch the server refused, so that only the offending alarms are lost.
    for (std::size_t i = first; i < first + n; ++i) {
        if (!insert_alarm(alarm_pending[i])) return false;
        done = i + 1;
    }
    return true;
}

bool TThPersDadosBrutos::impl::drain_alarms() {
    take(qAlarme, alarm_pending);
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < alarm_pending.size())
        ok = write_alarms(done, std::min(alarm_pending.size() - done, kMaxBatchStatements), done);
    drop_first(alarm_pending, done);
    update_held();
    return ok;
}

// ---- the loop, its errors and its end ----

void TThPersDadosBrutos::impl::log_loop_error(const std::string& message) {
    TRegisterLog::Log(kLoopLabel, "[persDadosBrutos] Erro: " + message, true);
}

void TThPersDadosBrutos::impl::log_lost(std::size_t n) {
    TRegisterLog::Log(PackageLogLabel, "Persistência encerrada sem gravar " + std::to_string(n) + " dados brutos",
                      true);
}

bool TThPersDadosBrutos::impl::run_pass() {
    bool ok = true;
    try {
        for (std::size_t i = 0; ok && i < kHistoryDrains.size(); ++i)
            ok = drain_history(kHistoryDrains[i], history_pending[i]);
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

void TThPersDadosBrutos::impl::pause_for_retry() {
    std::unique_lock lock(evt_mutex);
    evt.wait_for(lock, kRetryPause, [&] { return terminated.load(); });
}

void TThPersDadosBrutos::impl::flush_on_stop() {
    const auto deadline = steady_clock::now() + opts.stop_flush_bound;
    for (;;) {
        if (!has_held_work() && queued_count() == 0) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) break;
        bool ok = true;
        try {
            // A statement that hangs (a locked table) must not outlive the bound.
            const std::string sql = "SET statement_timeout = " + std::to_string(std::max<long long>(1, left.count()));
            ok = run_step([&] { fDBConn.execute(sql); }) == step_outcome::written;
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
            const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
            std::this_thread::sleep_for(std::clamp(rest, std::chrono::milliseconds(0), kStopRetryPause));
        }
    }
    reported_lost = queued_count();
    if (reported_lost > 0) log_lost(reported_lost);
}

void TThPersDadosBrutos::impl::Execute() {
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

void TThPersDadosBrutos::impl::Terminate() {
    {
        std::lock_guard lock(evt_mutex);
        terminated.store(true);
    }
    evt.notify_all();
}

TThPersDadosBrutos::~TThPersDadosBrutos() {
    Terminate();
    WaitFor();
    // Values queued after the thread had ended are lost with it: say so.
    const std::size_t late = impl_->queued_count();
    if (late > impl_->reported_lost) impl::log_lost(late - impl_->reported_lost);
}

void TThPersDadosBrutos::Terminate() { impl_->Terminate(); }

void TThPersDadosBrutos::WaitFor(main_loop* loop) {
    auto& d = *impl_;
    if (!d.thread.joinable()) return;
    if (loop && loop->is_loop_thread()) {
        // The flush may take up to the stop bound, and posted work (received messages, statuses, a log mirror that
        // hands its lines to this loop) must not wait behind it: keep running it meanwhile.
        while (!loop->wait_until([&] { return d.finished.load(); }, std::chrono::seconds(1))) {
        }
    }
    d.thread.join();
}

std::size_t TThPersDadosBrutos::pendingCount() const { return impl_->queued_count(); }

}  // namespace dadosbrutos
