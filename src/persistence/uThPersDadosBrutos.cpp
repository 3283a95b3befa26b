#include "persistence/uThPersDadosBrutos.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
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

#include "common/lock_order.h"
#include "common/main_loop.h"
#include "common/uRegisterLog.h"
#include "domain/collector_metrics.h"
#include "domain/sensor_bound.h"
#include "domain/topics.h"
#include "persistence/raw_statements.h"
#include "persistence/row_ledger.h"
#include "persistence/spool.h"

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
// While idle, how often the thread checks that the database still answers (readiness and the metrics say so).
constexpr std::chrono::seconds kIdleProbe{5};
constexpr std::size_t kBisectLeaf = 16;  // below this, the rows of a refused COPY or upsert are retried one by one
constexpr std::size_t kMaxBatchStatements = 10'000;  // statements per pipelined transaction
// Changed last values per statement: bounds its array texts after a long outage, and keeps its plan under the
// server's default cost for optimised JIT, whose compilation (100-200 ms at 100,000 values) gains this statement
// nothing.
constexpr std::size_t kMaxLastValues = 50'000;
constexpr std::size_t kSpareCapacity = 1 << 16;  // queue buffers larger than this are released after a burst
constexpr std::size_t kSpareTextCapacity = kSpareCapacity << 6;  // the same for the COPY and array texts

// Versions of switch tables, never the same twice in the process: a reader that saw one table knows a new
// thread's table from it.
std::uint64_t nova_versao_chaves() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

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

// Lock order of this unit (ranks of common/lock_order.h, checked in debug and sanitizer builds):
//   fLockSalvarSensores  the persistence switch; a sensor's topics are subscribed and unsubscribed under it, so the
//                        MQTT client's locks (ranks 1 to 4) come after it
//   queues[q].lock       rank queue_rank + q: taken in queue order (lock_all); the spool's locks come after them,
//                        an append runs under one
//   evt_mutex            the wake flag, set under all the queue locks; nothing is taken under it
//   fLockDictionaryDadosPlus  the last values seen; nothing is taken under it
enum lock_rank : int { switch_rank = 0, queue_rank = 10, dictionary_rank = 30 };
using queue_mutex = ranked_mutex<std::mutex, queue_rank>;

struct raw_queue {
    queue_mutex lock{"TThPersDadosBrutos::queues[].lock"};
    std::vector<raw_record> items;
    std::uint64_t away_end = 0;  // past the spool number of every row queued that the spool turned away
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

// The table a queue's rows end in (both enums list them in the same order).
stored_table table_of_queue(queue_index q) { return static_cast<stored_table>(q); }
static_assert(static_cast<std::size_t>(stored_table::alarme) == qAlarme &&
              static_cast<std::size_t>(stored_table::ultimos_valores) == qDadosPlus);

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

// The last spool record among the rows (a row turned away by the spool has none); 0 when none has one.
std::uint64_t last_seq_of(std::span<const raw_record> rows) {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (it->seq != 0) return it->seq;
    return 0;
}

std::uint64_t first_seq_of(std::span<const raw_record> rows) {
    for (const auto& r : rows)
        if (r.seq != 0) return r.seq;
    return 0;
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

    // The MQTT requests are made while it is held; the *_locked steps run under it.
    ranked_mutex<std::mutex, switch_rank> fLockSalvarSensores{"TThPersDadosBrutos::fLockSalvarSensores"};
    std::map<std::string, time_point, std::less<>> fSalvarSensores;  // sensor and the end of its persistence
    sensor_bound fLimiteSalvarSensores;
    std::atomic<std::uint64_t> fVersaoSalvarSensores{nova_versao_chaves()};  // changes with fSalvarSensores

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
    std::deque<dp_op> dp_ops;  // accepted changes not yet written
    ranked_mutex<std::mutex, dictionary_rank> fLockDictionaryDadosPlus{"TThPersDadosBrutos::fLockDictionaryDadosPlus"};
    std::unordered_map<std::string, std::string> fDictionaryDadosPlus;  // last value per sensor and tag
    sensor_bound fLimiteDadosPlus;
    time_point fDictionaryDadosPlusLastReset;
    std::string key_buf;
    std::string text_buf;
    rs::last_values_batch lv_batch;
    // The leading upserts of dp_ops being written, by sensor and tag, then receive time and queue order; each key's
    // run ends at an entry of lv_key_ends, and its last entry (the newest value) is the one written.
    std::vector<std::uint32_t> lv_order;
    std::vector<std::uint32_t> lv_key_ends;
    std::vector<char> lv_settled;
    std::size_t lv_rows = 0;  // last values written in the current pass
    std::vector<platform::pg_connection::statement> stmts;
    rs::stamp_cache stamps;
    bool outage = false;
    std::size_t reported_end = 0;   // what the thread could not write at its end, already logged
    std::size_t reported_lost = 0;  // ... of which the spool does not keep
    std::optional<spool::reader> journal_reader;  // while backlog
    row_ledger ledger;                             // every row that leaves; released after the current drain
    enum class positions_state : std::uint8_t { unknown, kept, absent };
    positions_state positions = positions_state::unknown;  // unknown again after every outage
    // Per spool identity and queue: the last sequence number committed (as read, or written since) and the last one
    // this thread tried to write.
    struct identity_positions {
        std::array<std::uint64_t, qCount> committed{};
        std::array<std::uint64_t, qCount> attempted{};
        bool read = false;
    };
    std::map<std::string, identity_positions, std::less<>> positions_of;
    std::vector<std::pair<identity_positions*, std::uint64_t>> moving;  // by mark_attempted
    std::vector<std::array<std::string, 3>> moving_params;              // id, queue, number of each
    std::uint64_t positions_connection = 0;  // the database connection they were read on
    // The commit gate: rows taken reach up to gate_needed (a spool number past theirs), and every row below
    // gate_open may be committed. gate_held: this pass stopped at a closed gate (its wait was the pause).
    std::uint64_t gate_needed = 0;
    std::uint64_t gate_open = 0;
    bool gate_held = false;
    bool gate_behind = false;  // said in the log and the gauge
    std::uint64_t gate_unlogged = 0;
    steady_clock::time_point gate_logged{};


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
    bool enabled_locked(std::string_view sensor, bool& found);
    bool gate_locked(std::string_view sensor, bool quiet);
    void disable_locked(std::string_view sensor);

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
    // The gate must pass these rows (and those queued ones the spool turned away, below away_end).
    void need_gate(std::span<const raw_record> rows, std::uint64_t away_end = 0);
    // Rows go to the database only once their messages are released (commit_gate): a message that the receive
    // journal hands to the next process after a kill, or that the broker sends again, then has no row committed
    // already. Waits at most a second; false while the spool's disk holds them back (counted, logged): nothing is
    // committed then, not even older rows, and the pass ends.
    bool may_commit();
    void release_committed() { ledger.release(); }
    // The positions table (read once per thread, and again after every outage or new connection); false on an
    // outage.
    bool load_positions();
    // A position of the spool's identity that its history cannot explain (a folder restored from a copy, a cloned
    // one): its new numbers take a new identity. Otherwise the identity is confirmed.
    void check_identity(const std::map<std::string, std::array<std::uint64_t, qCount>, std::less<>>& stored);
    void positions_unusable(const pg_error& e);
    // Drops (as committed) the leading rows, left by an earlier process, that the positions table says are in the
    // database already.
    void skip_committed(queue_index q, std::vector<raw_record>& rows);
    // The positions a write of queue q's records first_seq..last_seq moves: the last number of each identity
    // among them (a restart or a detour of the spool starts a new one), marked as attempted.
    void mark_attempted(queue_index q, std::uint64_t first_seq, std::uint64_t last_seq);
    void mark_committed(queue_index q);
    // Runs a write of queue q's rows first_seq..last_seq; with the positions table, in one transaction with the
    // new positions.
    template <class Write>
    void write_at(queue_index q, std::uint64_t first_seq, std::uint64_t last_seq, Write&& write);

    // ---- outages and the retention bound ----
    // Runs one database step. A transient pg_error is an outage: noted, and the step's rows stay for the next pass.
    // Any other pg_error is a refusal, handed to on_refused first. Other exceptions go on to the loop's trap.
    template <class Step, class OnRefused = ignore_refusal>
    step_outcome run_step(Step&& step, OnRefused&& on_refused = {});
    // Writes items [first, last) with one statement (write_range, which settles them when written); when the
    // server refuses it, halves the range until the offending items stand alone, and writes kBisectLeaf items or
    // fewer one by one (write_one: false on an outage). `done` advances over items written or given up, in order.
    // False on an outage.
    template <class WriteRange, class WriteOne>
    bool write_halving(std::size_t first, std::size_t last, std::size_t& done, WriteRange& write_range,
                       WriteOne& write_one);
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

    // ---- last values (persistirDadosPlus) ----
    // The change test: changed (and remembered) when the value differs from the last one of its sensor and tag;
    // refused for a new sensor and tag past the bound of the dictionary.
    enum class change { unchanged, changed, refused };
    change valorDadosPlusAlterado(const std::string& key, std::string_view sensor, std::string_view value);
    // A value that did not reach the table is forgotten, so that it is written again when it comes again.
    void forget_value(std::string_view sensor, std::string_view tag, std::string_view value);
    void forget_sensor(std::string_view sensor);
    void forget_op(const dp_op& op);
    static void log_upsert_error(const pg_error& e, const std::string& sql);
    // Sorts the first n ops of dp_ops (all upserts) into lv_order and lv_key_ends.
    void collapse_upserts(std::size_t n);
    std::size_t key_begin(std::size_t k) const { return k == 0 ? 0 : lv_key_ends[k - 1]; }
    dp_op& newest_of_key(std::size_t k) { return dp_ops[lv_order[lv_key_ends[k] - 1]]; }
    // Every value of key k, the older ones it replaced included, is done with.
    void settle_key(std::size_t k, bool written);
    // Key k's newest value on its own; false on an outage. A refused value is logged and forgotten.
    bool upsert_key(std::size_t k);
    // Keys [first, last) with one statement; on a refusal, halves the range until the offending values stand
    // alone. `done` advances over the keys settled, in order. False on an outage.
    bool upsert_keys(std::size_t first, std::size_t last, std::size_t& done);
    // The n leading upserts of dp_ops, several values of one sensor and tag collapsed to the newest.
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
    : fMqttClient(mqtt),
      opts(o),
      clock(c ? std::move(c) : clock_fn([] { return std::chrono::system_clock::now(); })),
      fLimiteSalvarSensores(sensor_map::persistencia, "sensores com persistência ligada", PackageLogLabel,
                            o.max_switched_sensors),
      fDBConn(params),
      fLimiteDadosPlus(sensor_map::ultimos_valores, "últimos valores (sensor e tag)", PackageLogLabel, o.max_last_values),
      fDictionaryDadosPlusLastReset(clock()),
      ledger(opts.journal) {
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
    if (!d.verificarPersDados(pSensorID, false)) return collector().refused(discard_reason::desligado);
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
            if (!d.verificarPersDados(pSensorID, false)) return collector().refused(discard_reason::desligado);
            if (rs::ignorarValor("ok", pValor)) return collector().refused(discard_reason::ignorado);
            d.push(qD1, pSensorID, {}, pValor, "D1");
            break;
        case TTipoDadosBrutos::h1:
            if (!d.verificarPersDados(pSensorID, true)) return collector().refused(discard_reason::desligado);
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

bool TThPersDadosBrutos::impl::persDadosHabilitado(std::string_view sensor, bool& found) {
    std::lock_guard lock(fLockSalvarSensores);
    return enabled_locked(sensor, found);
}

bool TThPersDadosBrutos::impl::verificarPersDados(std::string_view sensor, bool quiet) {
    std::lock_guard lock(fLockSalvarSensores);
    return gate_locked(sensor, quiet);
}

bool TThPersDadosBrutos::impl::enabled_locked(std::string_view sensor, bool& found) {
    const auto it = fSalvarSensores.find(sensor);
    found = it != fSalvarSensores.end();
    if (!found) return false;
    return it->second == no_end || clock() <= it->second;
}

bool TThPersDadosBrutos::impl::gate_locked(std::string_view sensor, bool quiet) {
    bool found = false;
    if (enabled_locked(sensor, found)) return true;
    if (!quiet || found) disable_locked(sensor);
    return false;
}

void TThPersDadosBrutos::impl::disable_locked(std::string_view sensor) {
    if (auto it = fSalvarSensores.find(sensor); it != fSalvarSensores.end()) {
        fSalvarSensores.erase(it);
        fVersaoSalvarSensores = nova_versao_chaves();
    }
    cancelarTopicosDoSensor(sensor);
}

std::array<std::string, 2> TThPersDadosBrutos::impl::topicosDoSensor(std::string_view sensor) {
    return {topics::of_sensor(sensor, topics::Dados), topics::of_sensor(sensor, topics::D1)};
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
    else if (fLimiteSalvarSensores.admits(fSalvarSensores.size(), sensor))
        fSalvarSensores.emplace(std::string(sensor), ttl);
    else
        return;
    fVersaoSalvarSensores = nova_versao_chaves();
    if (gate_locked(sensor, false)) assinarTopicosDoSensor(sensor);
}

void TThPersDadosBrutos::impl::desabilitarPersDadosPara(std::string_view sensor) {
    std::lock_guard lock(fLockSalvarSensores);
    disable_locked(sensor);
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

std::vector<std::pair<std::string, TThPersDadosBrutos::time_point>> TThPersDadosBrutos::persDadosLigados() const {
    std::lock_guard lock(impl_->fLockSalvarSensores);
    return {impl_->fSalvarSensores.begin(), impl_->fSalvarSensores.end()};
}

std::uint64_t TThPersDadosBrutos::versaoPersDados() const noexcept { return impl_->fVersaoSalvarSensores.load(); }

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
    need_gate(std::span(into).subspan(before), away_end);
}

void TThPersDadosBrutos::impl::need_gate(std::span<const raw_record> rows, std::uint64_t away_end) {
    if (!opts.journal) return;
    // Within a queue numbers grow: the last row with a record has the highest.
    std::uint64_t end = away_end;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (it->seq != 0) {
            end = std::max(end, it->seq + 1);
            break;
        }
    gate_needed = std::max(gate_needed, end);
}

bool TThPersDadosBrutos::impl::may_commit() {
    if (gate_needed <= gate_open) return true;
    constexpr auto bound = std::chrono::seconds(1);
    const auto deadline = steady_clock::now() + bound;
    const std::uint64_t end = gate_needed;
    const bool open = opts.commit_gate ? opts.commit_gate(end, deadline) : opts.journal->wait_written(end, deadline);
    const auto now = steady_clock::now();
    if (open) {
        gate_open = end;
        if (std::exchange(gate_behind, false)) {
            collector().spool_behind.set(0);
            TRegisterLog::Log(PackageLogLabel, "Spool: o disco voltou a acompanhar; gravação no banco retomada.",
                              false);
        }
        return true;
    }
    gate_held = true;
    collector().commits_held.inc();
    ++gate_unlogged;
    if (!std::exchange(gate_behind, true)) collector().spool_behind.set(1);
    if (now - gate_logged >= std::chrono::minutes(1)) {
        gate_logged = now;
        TRegisterLog::Log(PackageLogLabel,
                          "Spool: o disco não gravou a tempo (" + std::to_string(std::exchange(gate_unlogged, 0)) +
                              " espera(s) de 1 s esgotada(s)); a gravação no banco aguarda a cópia em disco",
                          true);
    }
    return false;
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
            gate_needed = std::max(gate_needed, r.seq + 1);  // written, but its message may wait for a later write
            place(static_cast<queue_index>(r.kind), std::move(*row));
        }
    }
    update_held();
}

void TThPersDadosBrutos::impl::positions_unusable(const pg_error& e) {
    positions = positions_state::absent;
    TRegisterLog::Log(PackageLogLabel,
                      "Tabela dadosbrutos_spool_posicao indisponível (" + message_of(e) +
                          "): após uma queda, o lote que estava sendo gravado (até " +
                          std::to_string(opts.max_retained_rows) + " linhas de uma fila) pode ser gravado de novo",
                      true);
}

bool TThPersDadosBrutos::impl::load_positions() {
    if (!opts.journal) return true;
    // A connection made since they were read: the server went away meanwhile, perhaps unnoticed between two writes.
    if (positions == positions_state::kept) {
        if (run_step([&] { fDBConn.open(); }) == step_outcome::outage) return false;
        if (fDBConn.connections() != positions_connection) positions = positions_state::unknown;
    }
    if (positions != positions_state::unknown) return true;
    const auto read = [&] {
        std::map<std::string, std::array<std::uint64_t, qCount>, std::less<>> stored;
        for (const auto& id : opts.journal->ids()) {
            auto& seqs = stored[id];
            const auto rows = fDBConn.query(rs::spool_positions_query, {id});
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const auto fila = rows.value(i, 0);
                const auto seq = rows.value(i, 1);
                if (!fila || !seq) continue;
                const auto q = static_cast<std::size_t>(std::stoul(std::string(*fila)));
                if (q < qCount) seqs[q] = std::stoull(std::string(*seq));
            }
        }
        check_identity(stored);
        for (const auto& [id, seqs] : stored) {
            auto& p = positions_of[id];
            p.committed = seqs;
            p.read = true;
        }
        positions = positions_state::kept;
        positions_connection = fDBConn.connections();
    };
    return run_step(read, [&](const pg_error& e) { positions_unusable(e); }) != step_outcome::outage;
}

void TThPersDadosBrutos::impl::check_identity(
    const std::map<std::string, std::array<std::uint64_t, qCount>, std::less<>>& stored) {
    spool& j = *opts.journal;
    const std::uint64_t unchecked = j.unchecked_from();
    const std::string checked_id = unchecked != 0 ? j.identity_of(unchecked).id : std::string();
    for (const auto& [id, seqs] : stored) {
        const auto known = positions_of.find(id);
        for (std::size_t q = 0; q < qCount; ++q) {
            // Unchecked numbers: nobody but another history of this folder wrote them. Later (this process wrote
            // some): a position past anything it committed or tried to.
            const bool foreign =
                unchecked != 0 ? id == checked_id && seqs[q] >= unchecked
                               : known != positions_of.end() && known->second.read && seqs[q] >= j.first_new_seq() &&
                                     seqs[q] > std::max(known->second.committed[q], known->second.attempted[q]);
            if (!foreign) continue;
            const auto fresh = j.replace_identity();
            TRegisterLog::Log(PackageLogLabel,
                              "Spool: o banco de dados tem a posição " + std::to_string(seqs[q]) + " da fila " +
                                  std::to_string(q) + " da identidade " + id + ", que " +
                                  (unchecked != 0 ? "alcança os números desta pasta a partir de " +
                                                        std::to_string(unchecked)
                                                  : std::string("este processo não gravou")) +
                                  " (pasta restaurada de uma cópia ou clonada?): os registros a partir de " +
                                  std::to_string(fresh.from) + " passam à identidade " + fresh.id +
                                  " e os anteriores seguem conferidos pelas posições",
                              true);
            return;
        }
    }
    if (unchecked != 0) j.confirm_identity();
}

void TThPersDadosBrutos::impl::skip_committed(queue_index q, std::vector<raw_record>& rows) {
    if (positions != positions_state::kept) return;
    // Records an earlier process left, and this process's own whose commit went unanswered (the connection ended
    // between the COMMIT and its answer): the positions read since then tell whether it took.
    spool::identity_range range{{}, 0, 0};
    const identity_positions* p = nullptr;
    std::size_t n = 0;
    for (; n < rows.size(); ++n) {
        const std::uint64_t seq = rows[n].seq;
        if (seq == 0) break;
        if (seq < range.from || seq >= range.end) {
            range = opts.journal->identity_of(seq);
            const auto it = positions_of.find(range.id);
            p = it == positions_of.end() ? nullptr : &it->second;
        }
        if (!p || seq > p->committed[q]) break;
    }
    if (n == 0) return;
    // Committed already: by an earlier process whose end came before its release, or by an unanswered commit.
    ledger.written(table_of_queue(q), std::span(rows).first(n));
    erase_first(rows, n);
}

void TThPersDadosBrutos::impl::mark_attempted(queue_index q, std::uint64_t first_seq, std::uint64_t last_seq) {
    moving.clear();
    moving_params.clear();
    // Within a queue records are written in order: every record of an earlier identity is in this write or before.
    for (std::uint64_t seq = last_seq;;) {
        const auto range = opts.journal->identity_of(seq);
        auto& p = positions_of[range.id];
        p.attempted[q] = std::max(p.attempted[q], seq);
        moving.emplace_back(&p, seq);
        moving_params.push_back({range.id, std::to_string(static_cast<int>(q)), std::to_string(seq)});
        if (range.from <= first_seq || range.from == 0) break;
        seq = range.from - 1;
    }
}

void TThPersDadosBrutos::impl::mark_committed(queue_index q) {
    for (const auto& [p, seq] : moving) p->committed[q] = std::max(p->committed[q], seq);
}

template <class Write>
void TThPersDadosBrutos::impl::write_at(queue_index q, std::uint64_t first_seq, std::uint64_t last_seq,
                                        Write&& write) {
    if (positions != positions_state::kept || last_seq == 0) {
        write();
        return;
    }
    mark_attempted(q, first_seq, last_seq);
    fDBConn.begin();
    try {
        write();
    } catch (...) {
        fDBConn.rollback();
        throw;
    }
    try {
        for (const auto& [id, fila, seq] : moving_params) fDBConn.execute(rs::spool_position_upsert, {id, fila, seq});
        fDBConn.commit();
    } catch (const pg_error& e) {
        fDBConn.rollback();
        if (is_transient(e)) throw;
        positions_unusable(e);  // the table went away or is not ours to write: the rows go alone
        write();
        return;
    }
    mark_committed(q);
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

template <class WriteRange, class WriteOne>
bool TThPersDadosBrutos::impl::write_halving(std::size_t first, std::size_t last, std::size_t& done,
                                             WriteRange& write_range, WriteOne& write_one) {
    switch (write_range(first, last)) {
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
            if (!write_one(i)) return false;
            done = i + 1;
        }
        return true;
    }
    const std::size_t mid = first + (last - first) / 2;
    return write_halving(first, mid, done, write_range, write_one) &&
           write_halving(mid, last, done, write_range, write_one);
}

void TThPersDadosBrutos::impl::note_outage(const pg_error& e) {
    collector().database_connected.set(0);
    if (opts.on_database) opts.on_database(false);
    // Read again once it is back: an ambiguous commit, or another process, may have moved them meanwhile.
    if (positions == positions_state::kept) positions = positions_state::unknown;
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
    for (std::size_t i = 0; i < cut[lane_dp_ops]; ++i) {
        forget_op(dp_ops.front());
        ledger.discarded(discard_reason::limite_memoria, dp_ops.front().rec);
        dp_ops.pop_front();
    }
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
    const auto outcome = run_step([&] { write_at(drain.queue, r.seq, r.seq, [&] { fDBConn.execute(sql); }); },
                                  [&](const pg_error& e) { log_history_error(drain.kind, e, sql); });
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
            run_step([&] { write_at(drain.queue, first_seq_of(range), last_seq_of(range), copy); });
        if (outcome == step_outcome::written) ledger.written(table_of_queue(drain.queue), range);
        return outcome;
    };
    auto write_one = [&](std::size_t i) { return insert_row(drain, rows[i]); };
    return write_halving(first, last, done, write_range, write_one);
}

bool TThPersDadosBrutos::impl::drain_history(const history_drain& drain, std::vector<raw_record>& pending) {
    take(drain.queue, pending);
    if (pending.empty()) return true;
    if (!may_commit() || !load_positions()) return false;
    skip_committed(drain.queue, pending);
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

auto TThPersDadosBrutos::impl::valorDadosPlusAlterado(const std::string& key, std::string_view sensor,
                                                      std::string_view value) -> change {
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
        if (!fLimiteDadosPlus.admits(fDictionaryDadosPlus.size(), sensor)) return change::refused;
        fDictionaryDadosPlus.emplace(key, std::string(value));
        return change::changed;
    }
    if (it->second == value) return change::unchanged;
    it->second.assign(value);
    return change::changed;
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

void TThPersDadosBrutos::impl::collapse_upserts(std::size_t n) {
    lv_order.resize(n);
    for (std::size_t i = 0; i < n; ++i) lv_order[i] = static_cast<std::uint32_t>(i);
    // Sorted by key, the statement also locks rows in one order, whoever else writes them the same way.
    std::sort(lv_order.begin(), lv_order.end(), [this](std::uint32_t a, std::uint32_t b) {
        const raw_record& x = dp_ops[a].rec;
        const raw_record& y = dp_ops[b].rec;
        if (const int c = x.sensor().compare(y.sensor()); c != 0) return c < 0;
        if (const int c = x.tag().compare(y.tag()); c != 0) return c < 0;
        if (x.stamp_us != y.stamp_us) return x.stamp_us < y.stamp_us;
        return a < b;
    });
    lv_key_ends.clear();
    for (std::size_t i = 1; i <= n; ++i) {
        if (i < n) {
            const raw_record& prev = dp_ops[lv_order[i - 1]].rec;
            const raw_record& next = dp_ops[lv_order[i]].rec;
            if (prev.sensor() == next.sensor() && prev.tag() == next.tag()) continue;
        }
        lv_key_ends.push_back(static_cast<std::uint32_t>(i));
    }
}

void TThPersDadosBrutos::impl::settle_key(std::size_t k, bool written) {
    // One row per key: the key's last change is the row, the ones before it were replaced.
    const std::size_t last = lv_key_ends[k] - 1;
    for (std::size_t i = key_begin(k); i < last; ++i) {
        ledger.discarded(discard_reason::substituido, dp_ops[lv_order[i]].rec);
        lv_settled[lv_order[i]] = 1;
    }
    const raw_record& row = dp_ops[lv_order[last]].rec;
    lv_settled[lv_order[last]] = 1;
    if (written) {
        ledger.written(stored_table::ultimos_valores, row);
        ++lv_rows;
    } else {
        ledger.discarded(discard_reason::erro_dados, row);
    }
}

bool TThPersDadosBrutos::impl::upsert_key(std::size_t k) {
    const dp_op& op = newest_of_key(k);
    const raw_record& r = op.rec;
    const std::string sql = rs::upsert_last_value(r.sensor(), r.tag(), r.value(), rs::utc_timestamp(r.stamp_us));
    const auto outcome = run_step([&] { fDBConn.execute(sql); },
                                  [&](const pg_error& e) {
                                      log_upsert_error(e, sql);
                                      forget_op(op);
                                  });
    if (outcome == step_outcome::outage) return false;
    settle_key(k, outcome == step_outcome::written);  // with it go the older values it replaced
    return true;
}

bool TThPersDadosBrutos::impl::upsert_keys(std::size_t first, std::size_t last, std::size_t& done) {
    auto write_one = [&](std::size_t k) { return upsert_key(k); };
    if (last - first == 1) {  // one value: its own statement
        if (!write_one(first)) return false;
        done = last;
        return true;
    }
    auto write_range = [&](std::size_t from, std::size_t to) {
        lv_batch.clear();
        for (std::size_t k = from; k < to; ++k) {
            const raw_record& r = newest_of_key(k).rec;
            lv_batch.add(r.sensor(), r.tag(), r.value(), r.stamp_us);
        }
        const auto params = lv_batch.params();
        const auto outcome = run_step([&] { fDBConn.execute(rs::last_values_upsert, params); });
        if (outcome == step_outcome::written)
            for (std::size_t k = from; k < to; ++k) settle_key(k, true);
        return outcome;
    };
    return write_halving(first, last, done, write_range, write_one);
}

bool TThPersDadosBrutos::impl::run_upserts(std::size_t n) {
    collapse_upserts(n);
    lv_settled.assign(n, 0);
    std::size_t done = 0;
    const bool ok = upsert_keys(0, lv_key_ends.size(), done);
    if (done == lv_key_ends.size()) {
        erase_first(dp_ops, n);
    } else {
        // An outage in the middle: what was settled leaves, the rest stays in its order for the next pass.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (lv_settled[i]) continue;
            if (kept != i) dp_ops[kept] = std::move(dp_ops[i]);
            ++kept;
        }
        const auto begin = dp_ops.begin();
        dp_ops.erase(begin + static_cast<std::ptrdiff_t>(kept), begin + static_cast<std::ptrdiff_t>(n));
    }
    return ok;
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
    const std::string sql = rs::blank_last_values(r.sensor(), r.tag(), r.value(), rs::utc_timestamp(r.stamp_us));
    switch (run_step([&] { fDBConn.execute(sql); }, refused)) {
        case step_outcome::written:
            ledger.written(stored_table::ultimos_valores, r);
            ++lv_rows;
            return true;
        case step_outcome::refused:
            ledger.discarded(discard_reason::erro_dados, r);
            return true;
        case step_outcome::outage:
            break;
    }
    return false;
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
                while (n < dp_ops.size() && n < kMaxLastValues && dp_ops[n].what == dp_op::kind::upsert) ++n;
                if (!run_upserts(n)) return false;
                break;
            }
        }
    }
    return true;
}

bool TThPersDadosBrutos::impl::persistirDadosPlus() {
    take_dadosplus();
    if ((!dp_ops.empty() || dp_head < dp_items.size()) && !may_commit()) return false;
    lv_rows = 0;
    drain_timer timer(stored_table::ultimos_valores);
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
        // Another instance may have written a newer value since: then only the statement's guard can tell.
        const change verdict = valorDadosPlusAlterado(key_buf, rec.sensor(), rec.value());
        ++dp_head;
        if (verdict == change::refused) [[unlikely]] {
            ledger.discarded(discard_reason::limite_sensores, rec);
            continue;
        }
        if (verdict == change::unchanged && opts.local_change_filter) {
            ledger.discarded(discard_reason::inalterado, rec);  // the table holds it already
            continue;
        }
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
    timer.add(lv_rows);
    release_committed();
    lv_batch.release_spare(kSpareTextCapacity);
    if (lv_order.capacity() > kSpareCapacity) {
        std::vector<std::uint32_t>().swap(lv_order);
        std::vector<std::uint32_t>().swap(lv_key_ends);
        std::vector<char>().swap(lv_settled);
    }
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
    const auto outcome = run_step([&] { write_at(qAlarme, r.seq, r.seq, [&] { fDBConn.execute(rs::alarm_insert, params); }); },
                                  [&](const pg_error& e) { log_alarm_error(e, r); });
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
        const bool positioned = positions == positions_state::kept && last_seq != 0;
        if (positioned) {  // one transaction: the positions go with them
            mark_attempted(qAlarme, first_seq_of(batch), last_seq);
            for (const auto& params : moving_params) {
                auto& p = stmts.emplace_back();
                p.sql.assign(rs::spool_position_upsert);
                p.params.assign(params.begin(), params.end());
            }
        }
        switch (run_step([&] { fDBConn.execute_batch(std::span<const platform::pg_connection::statement>(stmts)); })) {
            case step_outcome::written:
                if (positioned) mark_committed(qAlarme);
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
    if (!may_commit() || !load_positions()) return false;
    skip_committed(qAlarme, alarm_pending);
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

void TThPersDadosBrutos::impl::log_loop_error(const std::string& message) {
    TRegisterLog::Log(kLoopLabel, "[persDadosBrutos] Erro: " + message, true);
}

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
    for (const auto& op : dp_ops) n += unkept(op.rec) ? 1 : 0;
    const auto locks = lock_all();
    for (const auto& q : queues) n += count(q.items.begin(), q.items.end());
    return n;
}

bool TThPersDadosBrutos::impl::run_pass() {
    gate_held = false;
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
        if (run_step([&] { fDBConn.execute("SELECT 1"); }) == step_outcome::written) note_recovered();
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
            if (!run_pass() && !gate_held) pause_for_retry();
        }
        flush_on_stop();
        if (gate_behind) collector().spool_behind.set(0);  // the next thread says so again if the disk still hangs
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
