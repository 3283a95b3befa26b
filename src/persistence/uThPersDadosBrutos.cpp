#include "persistence/uThPersDadosBrutos.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/lock_order.h"
#include "common/main_loop.h"
#include "common/uRegisterLog.h"
#include "domain/collector_metrics.h"
#include "domain/topics.h"
#include "persistence/last_values_writer.h"
#include "persistence/persistence_switch.h"
#include "persistence/raw_record.h"
#include "persistence/raw_statements.h"
#include "persistence/row_ledger.h"
#include "persistence/spool.h"
#include "persistence/spool_commit_gate.h"
#include "persistence/spool_positions.h"
#include "persistence/step_runner.h"

namespace dadosbrutos {

namespace {

namespace rs = raw_statements;
using platform::pg_error;
using std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRetryPause{1000};
constexpr std::chrono::milliseconds kStopRetryPause{200};
// While idle, how often the thread checks that the database still answers (readiness and the metrics say so).
constexpr std::chrono::seconds kIdleProbe{5};
constexpr std::size_t kMaxBatchStatements = 10'000;  // statements per pipelined transaction

static_assert(TThPersDadosBrutos::no_end == persistence_switch::no_end);
// The units borrow the clock and the gate by reference: of another type, a temporary would be bound instead.
static_assert(std::is_same_v<TThPersDadosBrutos::clock_fn, persistence_switch::clock_fn> &&
              std::is_same_v<TThPersDadosBrutos::clock_fn, last_values_writer::clock_fn> &&
              std::is_same_v<decltype(TThPersDadosBrutos::options::commit_gate), spool_commit_gate::gate_fn>);

// Lock order of this unit (ranks of common/lock_order.h, checked in debug and sanitizer builds):
//   fLockSalvarSensores  the persistence switch (persistence_switch); a sensor's topics are subscribed and
//                        unsubscribed under it, so the MQTT client's locks (ranks 1 to 4) come after it
//   queues[q].lock       rank queue_rank + q: taken in queue order (lock_all); the spool's locks come after them,
//                        an append runs under one
//   evt_mutex            the wake flag, set under all the queue locks; nothing is taken under it
//   fLockDictionaryDadosPlus  the last values seen (last_values_writer); nothing is taken under it
enum lock_rank : int {
    switch_rank = persistence_switch::switch_rank,
    queue_rank = 10,
    dictionary_rank = last_values_writer::dictionary_rank
};
using queue_mutex = ranked_mutex<std::mutex, queue_rank>;

struct raw_queue {
    queue_mutex lock{"TThPersDadosBrutos::queues[].lock"};
    std::vector<raw_record> items;
    std::uint64_t away_end = 0;  // past the spool number of every row queued that the spool turned away
};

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

// Times one drain for the per-table histograms.
class drain_timer {
public:
    explicit drain_timer(stored_table t) : table_(t) {}
    ~drain_timer() {
        if (rows_ == 0) return;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
        collector().drained(table_, took.count(), rows_);
    }
    drain_timer(const drain_timer&) = delete;
    drain_timer& operator=(const drain_timer&) = delete;
    void add(std::size_t rows) noexcept { rows_ += rows; }

private:
    stored_table table_;
    std::size_t rows_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::int64_t micros_of(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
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

// A row in the spool: the lengths of sensor and tag (host order, 4 bytes each), then its text. The record's kind
// is the row's queue.
constexpr std::size_t kJournalHeader = 8;

std::optional<raw_record> row_from_journal(const spool_record& r) {
    if (r.payload.size() < kJournalHeader) return std::nullopt;
    std::uint32_t sensor_len = 0;
    std::uint32_t tag_len = 0;
    std::memcpy(&sensor_len, r.payload.data(), 4);
    std::memcpy(&tag_len, r.payload.data() + 4, 4);
    const std::string_view text = r.payload.substr(kJournalHeader);
    if (std::size_t{sensor_len} + tag_len > text.size()) return std::nullopt;
    return raw_record(text.substr(0, sensor_len), text.substr(sensor_len, tag_len),
                      text.substr(std::size_t{sensor_len} + tag_len), r.stamp_us, r.seq);
}

}  // namespace

// The thread's state. The first group is shared with the callers (handlers, package) under the locks named; the
// second belongs to the persistence thread alone (the owner reads it only after the thread has ended).
struct TThPersDadosBrutos::impl {
    impl(const platform::pg_params& params, platform::mqtt_session& mqtt, options o, clock_fn c);

    // ---- shared with the callers ----
    const options opts;
    const clock_fn clock;
    persistence_switch pers_switch;  // fSalvarSensores, under its own lock

    std::array<raw_queue, qCount> queues;
    std::atomic<bool> idle{false};  // the thread found every queue empty and may be waiting for fEvtTh
    std::atomic<bool> terminated{false};
    std::mutex evt_mutex;  // fEvtTh: a flag under a mutex and a condition
    std::condition_variable evt;
    bool signalled = false;
    std::atomic<std::size_t> held{0};  // items the thread has taken and not yet written or dropped
    std::atomic<bool> finished{false};
    // Rows wait on disk only (the spool's), the thread reads them back; switched with every queue lock held, so
    // that each row is either queued or read back, never both.
    std::atomic<bool> backlog{false};

    // ---- persistence thread only ----
    platform::pg_connection fDBConn;
    std::array<std::vector<raw_record>, rs::history_kind_count> history_pending;  // retained over outages
    std::vector<raw_record> alarm_pending;
    std::vector<raw_record> dp_items;  // DADOSPLUS items not yet change-tested, from dp_head on
    std::size_t dp_head = 0;
    std::string text_buf;
    std::vector<platform::pg_connection::statement> stmts;
    rs::stamp_cache stamps;
    bool outage = false;
    std::size_t reported_end = 0;   // what the thread could not write at its end, already logged
    std::size_t reported_lost = 0;  // ... of which the spool does not keep
    std::optional<spool::reader> journal_reader;  // while backlog
    row_ledger ledger;                             // every row that leaves; released after the current drain
    step_runner steps{fDBConn, [this](const pg_error& e) { note_outage(e); }};
    spool_positions positions;       // the positions table: which spool records the database holds
    last_values_writer last_values;  // the change test and the accepted DADOSPLUS changes
    spool_commit_gate gate;          // rows are committed once their messages are released

    std::thread thread;  // last: starts once everything above exists

    // ---- enqueue (any thread) ----
    // Stamps and queues one item, waking the thread when it sleeps; an item holding a NUL is refused and logged.
    void push(queue_index q, std::string_view sensor, std::string_view tag, std::string_view value,
              std::string_view what);

    // ---- queue plumbing ----
    // Moves a queue's items to the end of `into` and counts them as held.
    void take(queue_index q, std::vector<raw_record>& into);
    void take_dadosplus();
    void take_all();
    std::size_t held_now() const;
    void update_held();
    // The spool's figures for the metrics, at most once a second unless `now`.
    bool has_held_work() const;
    // travarFilas: every queue lock, in queue order.
    std::array<std::unique_lock<queue_mutex>, qCount> lock_all();
    // travarFilas + emptiness test: true (and idle) when every queue is empty.
    bool all_empty_then_idle();
    // Queued and held items, all queues together.
    std::size_t queued_count();

    // ---- the spool ----
    // Appends the row and returns its sequence number; under the row's queue lock.
    // sole_copy: in backlog, where a row the spool takes is read back from disk, not kept in memory.
    std::uint64_t append_to_journal(queue_index q, const raw_record& r, bool& buffered, bool sole_copy);
    // From `from` on (the next row appended, without it), new rows wait on disk only and are read back in order.
    void enter_backlog(std::optional<std::uint64_t> from = std::nullopt);
    // Reads rows back while memory has room; leaves backlog once everything appended has been read.
    void refill_from_journal();
    // Rows appended in backlog (on disk only) whose write failed: nothing is left of them but a count.
    void count_lost_sole_copies();
    void place(queue_index q, raw_record&& r);
    void release_committed() { ledger.release(); }

    // ---- outages and the retention bound ----
    // An outage of any step (steps): noted once, and the positions are read again once the database is back.
    void note_outage(const pg_error& e);
    void note_recovered();
    // Stamp of the item at `pos` of a lane, or nothing past the lane's end.
    std::optional<std::int64_t> retained_stamp(std::size_t lane, std::size_t pos) const;
    // Drops the oldest retained items, across every lane, down to options::max_retained_rows.
    void enforce_bound();

    // ---- history drains (persistirFila, persistirDados) ----
    void log_history_error(rs::history_kind k, const pg_error& e, const std::string& sql);
    // One row as its own insert; false on an outage (the row stays). A refused row is logged and lost alone.
    bool insert_row(const history_drain& drain, const raw_record& r);
    // Writes rows [first, last) with one COPY; on a refusal, halves the range until the offending rows stand
    // alone. `done` advances over rows written or dropped, in order. False on an outage.
    bool copy_range(const history_drain& drain, std::span<const raw_record> rows, std::size_t first,
                    std::size_t last, std::size_t& done);
    bool drain_history(const history_drain& drain, std::vector<raw_record>& pending);

    // ---- last values (persistirDadosPlus, through last_values) ----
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
    // What the thread could not write at its end: kept in the spool for the next thread or start, else lost.
    void log_unwritten(std::size_t n, std::size_t lost) const;
    // Of the rows held and queued, those the spool does not keep.
    std::size_t unkept_count();
    // One pass over every drain in the fixed order. False when the database could not be reached (or a drain
    // failed in an unexpected way): the caller pauses before the next pass.
    bool run_pass();
    void pause_for_retry();
    // One trivial statement: notes an outage, or the database's return.
    void probe_database();
    // After Terminate: write what is held within the bound, then count what could not be written.
    void flush_on_stop();
    void Execute();
    void Terminate();
};

// ---- construction ----

TThPersDadosBrutos::impl::impl(const platform::pg_params& params, platform::mqtt_session& mqtt, options o,
                               clock_fn c)
    : opts(o),
      clock(c ? std::move(c) : clock_fn([] { return std::chrono::system_clock::now(); })),
      pers_switch(mqtt, clock, o.max_switched_sensors),
      fDBConn(params),
      ledger(opts.journal),
      positions(opts.journal, opts.max_retained_rows, steps, ledger),
      last_values({opts.local_change_filter, opts.max_last_values}, clock, steps, ledger),
      gate(opts.journal, opts.commit_gate) {
    for (std::size_t q = 0; q < qCount; ++q) queues[q].lock.set_rank(queue_rank + static_cast<int>(q));
}

TThPersDadosBrutos::TThPersDadosBrutos(const platform::pg_params& dbParams, platform::mqtt_session& pMqttClient)
    : TThPersDadosBrutos(dbParams, pMqttClient, options{}, {}) {}

TThPersDadosBrutos::TThPersDadosBrutos(const platform::pg_params& dbParams, platform::mqtt_session& pMqttClient,
                                       options opts, clock_fn clock)
    : impl_(std::make_unique<impl>(dbParams, pMqttClient, opts, std::move(clock))) {
    if (spool* j = impl_->opts.journal) {
        // What an earlier thread or process left unwritten goes first, in order, ahead of anything new.
        const bool earlier_process = j->first_take_over();
        if (const std::uint64_t from = j->oldest_unreleased(); from < j->next_seq()) {
            impl_->enter_backlog(from);
            const std::uint64_t left = j->read_gauges().unreleased_records;
            if (earlier_process) {  // an earlier thread of this process counted its own as pending already
                collector().recovered.inc(left);
                collector().queued(left);
            }
            TRegisterLog::Log(PackageLogLabel,
                              "Spool: " + std::to_string(left) + " dados brutos pendentes serão gravados antes dos novos",
                              false);
        }
    }
    impl_->thread = std::thread([d = impl_.get()] { d->Execute(); });
}

// ---- enqueue ----

void TThPersDadosBrutos::impl::push(queue_index q, std::string_view sensor, std::string_view tag,
                                    std::string_view value, std::string_view what) {
    raw_record rec(sensor, tag, value, micros_of(clock()));
    if (has_nul(rec.buf)) {  // one scan of the three texts, side by side in the record
        std::string m = "Dado bruto recusado (contém caractere nulo): ";
        m.append(what).append(" do sensor ").append(printable(sensor));
        TRegisterLog::Log(PackageLogLabel, m, false);
        collector().refused(discard_reason::nulo_recusado);
        return;
    }
    collector().queued();
    bool wake = false;
    {
        std::lock_guard lock(queues[q].lock);
        bool keep = true;
        if (opts.journal) {
            bool buffered = false;
            const bool on_disk_only = backlog.load(std::memory_order_relaxed);  // the thread reads it back from disk
            rec.seq = append_to_journal(q, rec, buffered, on_disk_only);
            if (!buffered) {  // turned away: a row of memory alone, with no position to keep
                queues[q].away_end = std::max(queues[q].away_end, rec.seq + 1);
                rec.seq = 0;
            }
            keep = !buffered || !on_disk_only;
        }
        if (keep) queues[q].items.push_back(std::move(rec));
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
    if (!d.pers_switch.verificarPersDados(pSensorID, false)) return collector().refused(discard_reason::desligado);
    if (rs::ignorarValor(pTag, pValor)) return collector().refused(discard_reason::ignorado);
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
            if (!d.pers_switch.verificarPersDados(pSensorID, false))
                return collector().refused(discard_reason::desligado);
            if (rs::ignorarValor("ok", pValor)) return collector().refused(discard_reason::ignorado);
            d.push(qD1, pSensorID, {}, pValor, "D1");
            break;
        case TTipoDadosBrutos::h1:
            if (!d.pers_switch.verificarPersDados(pSensorID, true))
                return collector().refused(discard_reason::desligado);
            if (rs::ignorarValor("ok", pValor)) return collector().refused(discard_reason::ignorado);
            d.push(qH1, pSensorID, {}, pValor, "H1");
            break;
    }
}

void TThPersDadosBrutos::alarmeEnqueue(std::string_view pSensorID, std::string_view pTexto,
                                       std::string_view pTipo) {
    impl_->push(qAlarme, pSensorID, pTipo, pTexto, pTipo);
}

// ---- persistence switch ----

void TThPersDadosBrutos::habilitarPersDadosPara(std::string_view pSensorID, time_point ttl) {
    impl_->pers_switch.habilitarPersDadosPara(pSensorID, ttl);
}

void TThPersDadosBrutos::desabilitarPersDadosPara(std::string_view pSensorID) {
    impl_->pers_switch.desabilitarPersDadosPara(pSensorID);
}

bool TThPersDadosBrutos::persDadosHabilitado(std::string_view pSensorID) {
    return impl_->pers_switch.persDadosHabilitado(pSensorID);
}

std::vector<std::pair<std::string, TThPersDadosBrutos::time_point>> TThPersDadosBrutos::persDadosLigados() const {
    return impl_->pers_switch.persDadosLigados();
}

std::uint64_t TThPersDadosBrutos::versaoPersDados() const noexcept {
    return impl_->pers_switch.versaoPersDados();
}

// ---- queue plumbing ----

void TThPersDadosBrutos::impl::take(queue_index q, std::vector<raw_record>& into) {
    std::size_t before;
    std::uint64_t away_end;
    {
        std::lock_guard lock(queues[q].lock);
        auto& items = queues[q].items;
        away_end = std::exchange(queues[q].away_end, 0);
        if (items.empty() && away_end == 0) return;
        held.fetch_add(items.size(), std::memory_order_relaxed);
        before = into.size();
        if (into.empty()) {
            // Swap buffers: the queue gets the thread's emptied one, capacity and all.
            into.swap(items);
        } else {
            into.insert(into.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
            items.clear();
        }
    }
    gate.need(std::span(into).subspan(before), away_end);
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
    std::size_t n = alarm_pending.size() + (dp_items.size() - dp_head) + last_values.accepted_count();
    for (const auto& p : history_pending) n += p.size();
    return n;
}

void TThPersDadosBrutos::impl::update_held() {
    const std::size_t n = held_now();
    held.store(n, std::memory_order_relaxed);
    collector().pending_memory.set(static_cast<std::int64_t>(n));
}

bool TThPersDadosBrutos::impl::has_held_work() const { return held_now() > 0; }

// The thread declares itself idle while it still holds all the locks, so a push that follows always sees the flag
// and signals.
std::array<std::unique_lock<queue_mutex>, qCount> TThPersDadosBrutos::impl::lock_all() {
    std::array<std::unique_lock<queue_mutex>, qCount> locks;
    for (std::size_t i = 0; i < qCount; ++i) locks[i] = std::unique_lock(queues[i].lock);
    return locks;
}

bool TThPersDadosBrutos::impl::all_empty_then_idle() {
    const auto locks = lock_all();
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
    const auto locks = lock_all();
    std::size_t n = 0;
    for (const auto& q : queues) n += q.items.size();
    return n + held.load(std::memory_order_relaxed);
}

// ---- the spool ----

std::uint64_t TThPersDadosBrutos::impl::append_to_journal(queue_index q, const raw_record& r, bool& buffered,
                                                          bool sole_copy) {
    char header[kJournalHeader];
    std::memcpy(header, &r.sensor_len, 4);
    std::memcpy(header + 4, &r.tag_len, 4);
    const std::string_view parts[] = {std::string_view(header, sizeof header), r.buf};
    return opts.journal->append(static_cast<std::uint8_t>(q), r.stamp_us, parts, buffered, sole_copy);
}

void TThPersDadosBrutos::impl::enter_backlog(std::optional<std::uint64_t> from) {
    const auto locks = lock_all();
    // Read under the locks: a row appended before is queued, one appended after is read back, none both.
    journal_reader.emplace(opts.journal->read_from(from ? *from : opts.journal->next_seq()));
    backlog.store(true);
}

void TThPersDadosBrutos::impl::place(queue_index q, raw_record&& r) {
    switch (q) {
        case qDadosPlus:
            dp_items.push_back(std::move(r));
            return;
        case qAlarme:
            alarm_pending.push_back(std::move(r));
            return;
        default:
            for (std::size_t i = 0; i < kHistoryDrains.size(); ++i)
                if (kHistoryDrains[i].queue == q) history_pending[i].push_back(std::move(r));
            return;
    }
}

void TThPersDadosBrutos::impl::count_lost_sole_copies() {
    const std::uint64_t lost = opts.journal->lost_sole_copies();
    if (lost == 0) return;
    ledger.lost(discard_reason::limite_memoria, lost);
    TRegisterLog::Log(PackageLogLabel,
                      "Spool: " + std::to_string(lost) +
                          " dados brutos perdidos: a gravação em disco falhou com a memória cheia e o banco "
                          "indisponível",
                      true);
}

void TThPersDadosBrutos::impl::refill_from_journal() {
    if (!backlog.load()) return;
    count_lost_sole_copies();
    take_all();  // rows queued before the switch are older than any on disk only
    if (held_now() > opts.max_retained_rows / 2) return;
    while (held_now() < opts.max_retained_rows) {
        const std::uint64_t appended = opts.journal->next_seq();
        const auto rows = journal_reader->next();
        if (rows.empty()) {
            // Everything appended before the read is in memory now; unless a row came meanwhile, leave.
            const auto locks = lock_all();
            if (opts.journal->next_seq() == appended) {
                backlog.store(false);
                journal_reader.reset();
            }
            break;
        }
        for (const auto& r : rows) {
            auto row = row_from_journal(r);
            if (!row || r.kind >= qCount) {
                TRegisterLog::Log(PackageLogLabel,
                                  "Spool: registro " + std::to_string(r.seq) + " ilegível descartado", true);
                ledger.unreadable(r.seq);
                continue;
            }
            gate.need_read_back(r.seq);
            place(static_cast<queue_index>(r.kind), std::move(*row));
        }
    }
    update_held();
}

// ---- outages and the retention bound ----

void TThPersDadosBrutos::impl::note_outage(const pg_error& e) {
    collector().database_connected.set(0);
    if (opts.on_database) opts.on_database(false);
    // Read again once it is back: an ambiguous commit, or another process, may have moved them meanwhile.
    positions.read_again();
    if (outage) return;
    outage = true;
    TRegisterLog::Log(PackageLogLabel,
                      "Banco de dados indisponível; os dados brutos ficam retidos para nova tentativa: " +
                          message_of(e),
                      true);
}

void TThPersDadosBrutos::impl::note_recovered() {
    collector().database_connected.set(1);
    if (opts.on_database) opts.on_database(true);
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
            return last_values.accepted_stamp(pos);
        case lane_dp_items:
            return stamp_at(dp_items);
        default:
            return stamp_at(history_pending[lane]);
    }
}

void TThPersDadosBrutos::impl::enforce_bound() {
    const std::size_t total = held_now();
    if (total <= opts.max_retained_rows) return;
    if (opts.journal && opts.journal->durable()) {
        // Memory is full, the disk is not: new rows wait there only and are read back as room comes.
        if (!backlog.load()) {
            enter_backlog();
            TRegisterLog::Log(PackageLogLabel,
                              "Limite de dados brutos em memória atingido (" + std::to_string(opts.max_retained_rows) +
                                  "): os novos aguardam no spool em disco",
                              false);
        }
        return;
    }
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
    // Given up: their spool records are released with them.
    const auto give_up = [&](std::vector<raw_record>& rows, std::size_t n) {
        ledger.discarded(discard_reason::limite_memoria, std::span(rows).first(n));
        erase_first(rows, n);
    };
    for (std::size_t i = 0; i < history_pending.size(); ++i) give_up(history_pending[i], cut[i]);
    give_up(alarm_pending, cut[lane_alarms]);
    last_values.discard_oldest(cut[lane_dp_ops]);
    ledger.discarded(discard_reason::limite_memoria,
                     std::span(dp_items).subspan(dp_head, cut[lane_dp_items] - dp_head));
    dp_head = cut[lane_dp_items];
    release_committed();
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

bool TThPersDadosBrutos::impl::insert_row(const history_drain& drain, const raw_record& r) {
    const auto& t = rs::table_of(drain.kind);
    const std::string sql = rs::history_insert(t, stamps.local(r.seconds()), r.sensor(), r.tag(), r.value());
    const auto write = [&] { positions.write_at(drain.queue, r.seq, r.seq, [&] { fDBConn.execute(sql); }); };
    const auto outcome = steps.run(write, [&](const pg_error& e) { log_history_error(drain.kind, e, sql); });
    if (outcome == step_outcome::outage) return false;
    if (outcome == step_outcome::written)
        ledger.written(table_of_queue(drain.queue), r);
    else
        ledger.discarded(discard_reason::erro_dados, r);  // refused and given up
    return true;
}

bool TThPersDadosBrutos::impl::copy_range(const history_drain& drain, std::span<const raw_record> rows,
                                          std::size_t first, std::size_t last, std::size_t& done) {
    const auto& t = rs::table_of(drain.kind);
    auto write_range = [&](std::size_t from, std::size_t to) {
        text_buf.clear();
        for (std::size_t i = from; i < to; ++i) {
            const auto& r = rows[i];
            rs::append_copy_row(text_buf, t, stamps.local(r.seconds()), r.sensor(), r.tag(), r.value());
        }
        const auto copy = [&] { fDBConn.copy_in(t.table, t.columns, text_buf); };
        const auto range = rows.subspan(from, to - from);
        const auto outcome =
            steps.run([&] { positions.write_at(drain.queue, first_seq_of(range), last_seq_of(range), copy); });
        if (outcome == step_outcome::written) ledger.written(table_of_queue(drain.queue), range);
        return outcome;
    };
    auto write_one = [&](std::size_t i) { return insert_row(drain, rows[i]); };
    return write_halving(first, last, done, write_range, write_one);
}

bool TThPersDadosBrutos::impl::drain_history(const history_drain& drain, std::vector<raw_record>& pending) {
    take(drain.queue, pending);
    if (pending.empty()) return true;
    if (!gate.may_commit() || !positions.load()) return false;
    positions.skip_committed(drain.queue, pending);
    std::size_t done = 0;
    drain_timer timer(table_of_queue(drain.queue));
    const bool ok = pending.empty() || copy_range(drain, pending, 0, pending.size(), done);
    timer.add(done);
    drop_first(pending, done);
    if (text_buf.capacity() > kSpareTextCapacity) std::string().swap(text_buf);
    release_committed();
    update_held();
    return ok;
}

// ---- last values ----

bool TThPersDadosBrutos::impl::persistirDadosPlus() {
    take_dadosplus();
    if ((last_values.has_accepted() || dp_head < dp_items.size()) && !gate.may_commit()) return false;
    drain_timer timer(stored_table::ultimos_valores);
    const bool ok = last_values.write(dp_items, dp_head);
    timer.add(last_values.rows_written());
    release_committed();
    last_values.release_spare();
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
    m.append(message_of(e)).append(". Tópico: ").append(topics::of_sensor(r.sensor(), r.tag()));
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
    const auto write = [&] {
        positions.write_at(qAlarme, r.seq, r.seq, [&] { fDBConn.execute(rs::alarm_insert, params); });
    };
    const auto outcome = steps.run(write, [&](const pg_error& e) { log_alarm_error(e, r); });
    if (outcome == step_outcome::outage) return false;
    if (outcome == step_outcome::written)
        ledger.written(stored_table::alarme, r);
    else
        ledger.discarded(discard_reason::erro_dados, r);
    return true;
}

bool TThPersDadosBrutos::impl::write_alarms(std::size_t first, std::size_t n, std::size_t& done) {
    if (n > 1) {
        stmts.resize(n);
        for (std::size_t i = 0; i < n; ++i) alarm_statement(stmts[i], alarm_pending[first + i]);
        const auto batch = std::span(alarm_pending).subspan(first, n);
        const std::uint64_t last_seq = last_seq_of(batch);
        const bool positioned = positions.kept() && last_seq != 0;
        if (positioned) {  // one transaction: the positions go with them
            for (const auto& params : positions.mark_attempted(qAlarme, first_seq_of(batch), last_seq)) {
                auto& p = stmts.emplace_back();
                p.sql.assign(rs::spool_position_upsert);
                p.params.assign(params.begin(), params.end());
            }
        }
        switch (steps.run([&] { fDBConn.execute_batch(std::span<const platform::pg_connection::statement>(stmts)); })) {
            case step_outcome::written:
                if (positioned) positions.mark_committed(qAlarme);
                ledger.written(stored_table::alarme, batch);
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
    if (alarm_pending.empty()) return true;
    if (!gate.may_commit() || !positions.load()) return false;
    positions.skip_committed(qAlarme, alarm_pending);
    std::size_t done = 0;
    bool ok = true;
    drain_timer timer(stored_table::alarme);
    while (ok && done < alarm_pending.size())
        ok = write_alarms(done, std::min(alarm_pending.size() - done, kMaxBatchStatements), done);
    timer.add(done);
    drop_first(alarm_pending, done);
    release_committed();
    update_held();
    return ok;
}

// ---- the loop, its errors and its end ----

void TThPersDadosBrutos::impl::log_unwritten(std::size_t n, std::size_t lost) const {
    lost = std::min(lost, n);  // counted a moment apart
    if (n > lost) {  // still pending: the next thread takes them over
        TRegisterLog::Log(PackageLogLabel,
                          "Persistência encerrada: " + std::to_string(n - lost) +
                              " dados brutos ainda não gravados ficam no spool para a próxima gravação",
                          false);
    }
    if (lost == 0) return;
    TRegisterLog::Log(PackageLogLabel, "Persistência encerrada sem gravar " + std::to_string(lost) + " dados brutos",
                      true);
    ledger.lost(discard_reason::interrompido, lost);
}

std::size_t TThPersDadosBrutos::impl::unkept_count() {
    const auto unkept = [&](const raw_record& r) { return !opts.journal || !opts.journal->kept(r.seq); };
    const auto count = [&](auto begin, auto end) {
        return static_cast<std::size_t>(std::count_if(begin, end, unkept));
    };
    std::size_t n = count(alarm_pending.begin(), alarm_pending.end());
    for (const auto& rows : history_pending) n += count(rows.begin(), rows.end());
    n += count(dp_items.begin() + static_cast<std::ptrdiff_t>(dp_head), dp_items.end());
    n += last_values.count_accepted_if(unkept);
    const auto locks = lock_all();
    for (const auto& q : queues) n += count(q.items.begin(), q.items.end());
    return n;
}

bool TThPersDadosBrutos::impl::run_pass() {
    gate.start_pass();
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

void TThPersDadosBrutos::impl::probe_database() {
    try {
        if (steps.run([&] { fDBConn.execute("SELECT 1"); }) == step_outcome::written) note_recovered();
    } catch (const std::exception& e) {
        log_loop_error(message_of(e));
    }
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
            ok = steps.run([&] { fDBConn.execute(sql); }) == step_outcome::written;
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
    if (opts.journal) count_lost_sole_copies();
    reported_end = queued_count();
    reported_lost = reported_end > 0 ? unkept_count() : 0;
    if (reported_end > 0) log_unwritten(reported_end, reported_lost);
}

void TThPersDadosBrutos::impl::Execute() {
    pthread_setname_np(pthread_self(), "persDadosBrutos");
    try {
        probe_database();
        while (!terminated.load()) {
            refill_from_journal();
            if (!has_held_work() && !backlog.load() && all_empty_then_idle()) {
                bool woken = false;
                while (!woken) {
                    std::unique_lock lock(evt_mutex);
                    woken = evt.wait_for(lock, kIdleProbe, [&] { return signalled || terminated.load(); });
                    lock.unlock();
                    if (!woken) probe_database();
                }
            }
            if (terminated.load()) break;
            if (!run_pass() && !gate.held()) pause_for_retry();
        }
        flush_on_stop();
        gate.end_thread();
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
    if (late > impl_->reported_end) {
        const std::size_t lost = impl_->unkept_count();
        impl_->log_unwritten(late - impl_->reported_end, lost > impl_->reported_lost ? lost - impl_->reported_lost : 0);
    }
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
