/*
 * Integration tests of TThPersDadosBrutos against the shared PostgreSQL server and a recording
 * MQTT session. Each test starts the thread with a controllable clock, enqueues values of each
 * kind, then checks the tables, the recorded log lines and the subscribe and unsubscribe calls.
 * Writes happen on the thread, so tests wait with sync(), which queues marker alarms and relies on
 * alarms being drained last in a pass. in_one_drain and table_lock keep the thread blocked on a
 * table locked from another session, so that items queued meanwhile go out together. SetUp resets
 * the database and installs a fresh log recorder; TearDown destroys the thread before its spool
 * and restarts a stopped server.
 */
#include "persistence/uThPersDadosBrutos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/main_loop.h"
#include "common/uRegisterLog.h"
#include "domain/collector_metrics.h"
#include "persistence/raw_statements.h"
#include "persistence/spool.h"
#include "platform/mqtt_error.h"
#include "platform/pg_connection.h"
#include "support/helpers.h"
#include "support/recorders.h"
#include "support/servers.h"

namespace {

namespace db = dadosbrutos;
namespace rs = dadosbrutos::raw_statements;
using namespace std::chrono_literals;
using db::TTipoDadosBrutos;
using db::platform::pg_connection;
using db::testing::pg_server;
using db::testing::recording_log;
using db::testing::recording_session;
using db::testing::subscribed;
using db::testing::wait_for;
using Th = db::TThPersDadosBrutos;

// One server instance shared by every test and helper in this file.
pg_server& pg() { return pg_server::shared(); }

db::platform::pg_params test_params() { return db::testing::params_of(pg(), 2); }

// Recorded calls the tests expect when S1234 is subscribed or unsubscribed.
const recording_session::call sub_s1234 = db::testing::subscribed("S1234");
const recording_session::call unsub_s1234 = db::testing::unsubscribed("S1234");

// Real time shifted by the test, or frozen at an instant.
class test_clock {
public:
    // A zero frozen_ means real time; either way the accumulated offset is added. For example,
    // freezing at t and then shift(1s) gives t + 1s.
    Th::time_point now() const {
        const auto frozen = frozen_.load();
        const auto base = frozen != 0 ? Th::time_point(std::chrono::microseconds(frozen))
                                      : std::chrono::system_clock::now();
        return base + std::chrono::microseconds(offset_.load());
    }
    // Shifts accumulate, so two shift(1min) calls move the clock two minutes.
    void shift(std::chrono::microseconds d) { offset_ += d.count(); }
    // Freezing clears every earlier shift, so later shifts count from the frozen instant.
    void freeze(Th::time_point t) {
        offset_ = 0;
        frozen_ = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    }
    // The lambda captures this, so the clock must outlive the thread; TearDown resets th first,
    // and members are destroyed in reverse order, with clock declared before th.
    Th::clock_fn fn() {
        return [this] { return now(); };
    }

private:
    // Atomic because the persistence thread reads the clock while the test thread moves it.
    std::atomic<std::int64_t> offset_{0};
    std::atomic<std::int64_t> frozen_{0};
};

// 2024-01-31 14:05:09 local time.
Th::time_point local_instant(int sec = 9) { return db::testing::local_time(2024, 1, 31, 14, 5, sec); }

// Microseconds since the epoch, the same unit last_value returns, so the two can be compared as
// strings.
std::int64_t micros(Th::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Value and time stamp (microseconds since the epoch) of a last value; empty when there is no row.
std::vector<std::string> last_value(const std::string& sensor, const std::string& tag) {
    // Casting the stamp to timestamptz before taking the epoch gives an instant for either column
    // type; multiplying by 1000000 and casting to bigint makes it comparable with micros().
    const auto rows = pg().query("select valor, (extract(epoch from timestamp::timestamptz) * 1000000)::bigint from "
                                 "resumo_ultimosvalores where sensorid = '" +
                                 sensor + "' and tagmtconnect_id = '" + tag + "'");
    // With no row the result is empty, so any comparison with a value and stamp fails.
    return rows.empty() ? std::vector<std::string>{} : rows[0];
}

// Returns the count as the server's text, which is why tests compare it with strings such as "0".
std::string count(const std::string& table, const std::string& where = "true") {
    return pg().scalar("select count(*) from " + table + " where " + where);
}

std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    for (auto& row : pg().query(sql)) out.push_back(row.at(0));
    return out;
}

// Half-open range [from, to) as strings; numbers(3, 8) gives "3" to "7".
std::vector<std::string> numbers(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
    return out;
}

// Holds a table locked from another session, so that the thread's write to it waits.
class table_lock {
public:
    // Opens its own session and starts a transaction holding an access exclusive lock; the lock
    // lasts until release rolls the transaction back.
    explicit table_lock(const std::string& table) : conn_(test_params()) {
        conn_.execute("begin; lock table " + table + " in access exclusive mode");
    }
    // The destructor swallows exceptions, so a test that stopped the server can still unwind.
    ~table_lock() {
        try {
            release();
        } catch (const std::exception&) {  // the server may be down by now: the lock went with it
        }
    }
    // held_ makes release idempotent: an explicit release followed by the destructor sends
    // rollback only once.
    void release() {
        if (held_) conn_.execute("rollback");
        held_ = false;
    }
    // Somebody waits for the lock.
    static bool waited_on() { return pg().scalar("select count(*) from pg_locks where not granted") != "0"; }

private:
    pg_connection conn_;
    bool held_ = true;
};

class TThPersDadosBrutos : public ::testing::Test {
protected:
    // The database reset gives every test empty tables, and a fresh recorder captures only this
    // test's log lines.
    void SetUp() override {
        pg().reset_database();
        log = recording_log::install();
    }
    void TearDown() override {
        // The thread goes first: options hold a raw pointer to journal, so the spool must outlive
        // the thread. The server is restarted for tests that stopped it.
        th.reset();
        journal.reset();
        recording_log::uninstall();
        if (!pg().running()) pg().start();
    }

    Th& start(Th::options o = {}) {
        // The thread gets the connection parameters, the recording session, the options and this
        // fixture's clock.
        th = std::make_unique<Th>(test_params(), mqtt, o, clock.fn());
        return *th;
    }

    // A thread with the process's spool in `folder`.
    Th& start_with_spool(const std::filesystem::path& folder) {
        // The fixture owns the spool and passes only a raw pointer, so start_with_spool must
        // precede every use of journal.
        db::spool::options so;
        so.folder = folder;
        journal = std::make_unique<db::spool>(so);
        Th::options o;
        o.journal = journal.get();
        return start(o);
    }
    // Waits up to 30 s for the spool to hold no unreleased records; it dereferences journal, so it
    // is valid only after start_with_spool.
    bool all_released() const {
        return wait_for([&] { return journal->read_gauges().unreleased_records == 0; }, 30s);
    }

    // Holds the thread inside a pass (h1 locked elsewhere) while `queue` runs, so that everything it queues goes
    // out in one drain once the lock is let go.
    template <class Queue>
    void in_one_drain(Queue&& queue) {
        // S1234 is enabled so its h1 value passes the gate; with h1 locked elsewhere the thread
        // blocks on that insert, and waited_on confirms the block in pg_locks before queue runs.
        th->habilitarPersDadosPara("S1234", Th::no_end);
        table_lock busy("h1");
        th->CDH1_HorimetroEnqueue("S1234", "0", TTipoDadosBrutos::h1);
        ASSERT_TRUE(wait_for(table_lock::waited_on));
        queue();
        // Freeing the lock lets the blocked pass go on and drain everything queued meanwhile at
        // once.
        busy.release();
    }

    // Alarms are drained last in a pass. A first marker alarm may be written by a pass whose earlier drains had
    // already taken their queues; once a second marker, queued after the first was stored, is stored too, a whole
    // pass has run over everything queued before the call.
    void sync() {
        for (int round = 0; round < 2; ++round) {
            // The marks counter makes each marker text unique, so a count of exactly 1 identifies
            // this round's marker; other queries exclude the SYNC sensor's rows.
            const std::string mark = "marca " + std::to_string(++marks);
            th->alarmeEnqueue("SYNC", mark, "MENSAGEM");
            ASSERT_TRUE(wait_for([&] { return count("talarme", "talarme_desc = '" + mark + "'") == "1"; }, 30s))
                << "the thread did not drain";
        }
    }

    recording_session mqtt;
    test_clock clock;
    std::shared_ptr<recording_log> log;
    db::testing::temp_dir dir;
    std::unique_ptr<db::spool> journal;
    std::unique_ptr<Th> th;
    int marks = 0;
};

// ---- the persistence switch and the gate ----

TEST_F(TThPersDadosBrutos, GateOfSensorNeverEnabled) {
    // Values for a sensor that was never enabled: DADOS and D1 unsubscribe even when the value is
    // -1, while H1 stays silent.
    struct gated {
        const char* kind;
        const char* value;
        bool unsubscribes;
    } const cases[] = {
        {"DADOS", "5", true}, {"D1", "5", true}, {"D1", "-1", true}, {"H1", "5", false}, {"H1", "-1", false},
    };
    auto& t = start();
    for (const auto& c : cases) {
        const std::string kind = c.kind;
        if (kind == "DADOS") t.dadosEnqueue("S1234", "X", c.value);
        if (kind == "D1") t.CDH1_HorimetroEnqueue("S1234", c.value, TTipoDadosBrutos::d1);
        if (kind == "H1") t.CDH1_HorimetroEnqueue("S1234", c.value, TTipoDadosBrutos::h1);
        // Calls are collected straight after each enqueue, which shows the gate's unsubscribe
        // happens synchronously inside the enqueue call.
        const auto calls = mqtt.take_calls();
        if (c.unsubscribes)
            EXPECT_EQ(calls, std::vector{unsub_s1234}) << kind << " " << c.value;
        else
            EXPECT_TRUE(calls.empty()) << kind << " " << c.value;
    }
    // After a full pass none of the gated values reached any table.
    sync();
    EXPECT_EQ(count("dados"), "0");
    EXPECT_EQ(count("d1"), "0");
    EXPECT_EQ(count("h1"), "0");
}

TEST_F(TThPersDadosBrutos, EnableUntilAnEndTime) {
    clock.freeze(local_instant());
    auto& t = start();

    // No end: enabled whatever the time.
    t.habilitarPersDadosPara("S1234", Th::no_end);
    EXPECT_EQ(mqtt.take_calls(), std::vector{sub_s1234});
    // Shifting 1000 days still leaves a sensor with no end enabled.
    clock.shift(std::chrono::hours(24 * 1000));
    EXPECT_TRUE(t.persDadosHabilitado("S1234"));

    // One minute ahead: values are queued until the minute has passed, the end itself included.
    clock.freeze(local_instant());
    const auto end = clock.now() + 1min;
    t.habilitarPersDadosPara("S1234", end);
    EXPECT_EQ(mqtt.take_calls(), std::vector{sub_s1234});
    t.dadosEnqueue("S1234", "X", "1");
    // The end instant itself still counts as enabled; one second later it does not, so value 2 is
    // stored and value 3 is not.
    clock.freeze(end);
    EXPECT_TRUE(t.persDadosHabilitado("S1234"));
    t.dadosEnqueue("S1234", "X", "2");
    clock.freeze(end + 1s);
    EXPECT_FALSE(t.persDadosHabilitado("S1234"));
    EXPECT_TRUE(mqtt.take_calls().empty());  // expiry is noticed by the next gated message only
    t.dadosEnqueue("S1234", "X", "3");
    EXPECT_EQ(mqtt.take_calls(), std::vector{unsub_s1234});
    sync();
    EXPECT_EQ(column("select valor from dados order by id"), (std::vector<std::string>{"1", "2"}));

    // An H1 value of an expired sensor disables it (quiet only for sensors never enabled).
    t.habilitarPersDadosPara("S1234", clock.now() + 1min);
    // Discards the subscribe of this renewal so that only the gate's calls are checked next.
    mqtt.take_calls();
    clock.shift(2min);
    t.CDH1_HorimetroEnqueue("S1234", "5", TTipoDadosBrutos::h1);
    EXPECT_EQ(mqtt.take_calls(), std::vector{unsub_s1234});
    // The first H1 past expiry removed the entry, so this second one behaves as for a sensor never
    // enabled and sends nothing.
    t.CDH1_HorimetroEnqueue("S1234", "5", TTipoDadosBrutos::h1);
    EXPECT_TRUE(mqtt.take_calls().empty());

    // An end time already past leaves the sensor disabled with an unsubscribe, not a subscribe.
    t.habilitarPersDadosPara("S1234", clock.now() - 1s);
    EXPECT_EQ(mqtt.take_calls(), std::vector{unsub_s1234});
    EXPECT_FALSE(t.persDadosHabilitado("S1234"));

    // Disabling unsubscribes, also a sensor that is not enabled.
    t.habilitarPersDadosPara("S1234", Th::no_end);
    mqtt.take_calls();
    t.desabilitarPersDadosPara("S1234");
    // Disabling twice unsubscribes twice: no check that the sensor is still enabled.
    t.desabilitarPersDadosPara("S1234");
    EXPECT_EQ(mqtt.take_calls(), (std::vector{unsub_s1234, unsub_s1234}));
    EXPECT_FALSE(t.persDadosHabilitado("S1234"));
    sync();
    // Both H1 values arrived past expiry, so h1 stays empty.
    EXPECT_EQ(count("h1"), "0");
}

TEST_F(TThPersDadosBrutos, FailedSubscribePropagatesAndReleasesTheSwitch) {
    auto& t = start();
    // From here the recording session throws on subscribe and unsubscribe, and both calls must let
    // mqtt_error propagate to the caller.
    mqtt.fail_subscriptions(true);
    EXPECT_THROW(t.habilitarPersDadosPara("S1234", Th::no_end), db::platform::mqtt_error);
    EXPECT_THROW(t.dadosEnqueue("S9999", "X", "1"), db::platform::mqtt_error);  // gate unsubscribes, refused
    mqtt.fail_subscriptions(false);
    // The switch is free again, from another thread too.
    std::async(std::launch::async, [&] { t.desabilitarPersDadosPara("S1234"); }).get();
    EXPECT_FALSE(t.persDadosHabilitado("S1234"));
}

// ---- what is queued ----

TEST_F(TThPersDadosBrutos, SkippedValuesPerKind) {
    // Per kind: DADOS drops tags starting with "_" and the value -1; DADOSPLUS, C1 and HORIMETRO
    // keep -1; H1 and D1 drop -1 and keep other values.
    struct skip_case {
        const char* kind;
        const char* tag;
        const char* value;
        bool stored;
    } const cases[] = {
        {"DADOS", "_x", "4", false}, {"DADOS", "X", "-1", false},  {"DADOS", "X", "5", true},
        {"DADOS", "", "6", true},    {"DADOSPLUS", "_x", "-1", true}, {"C1", "", "-1", true},
        {"HORIMETRO", "", "-1", true}, {"H1", "", "-1", false},     {"D1", "", "-1", false},
        {"H1", "", "7", true},       {"D1", "", "8", true},
    };
    auto& t = start();
    t.habilitarPersDadosPara("S1234", Th::no_end);
    for (const auto& c : cases) {
        const std::string kind = c.kind;
        if (kind == "DADOS") t.dadosEnqueue("S1234", c.tag, c.value);
        if (kind == "DADOSPLUS") t.dadosPlusEnqueue("S1234", c.tag, c.value);
        if (kind == "C1") t.CDH1_HorimetroEnqueue("S1234", c.value, TTipoDadosBrutos::c1);
        if (kind == "HORIMETRO") t.CDH1_HorimetroEnqueue("S1234", c.value, TTipoDadosBrutos::horimetro);
        if (kind == "H1") t.CDH1_HorimetroEnqueue("S1234", c.value, TTipoDadosBrutos::h1);
        if (kind == "D1") t.CDH1_HorimetroEnqueue("S1234", c.value, TTipoDadosBrutos::d1);
    }
    sync();
    for (const auto& c : cases) {
        const std::string kind = c.kind;
        // DADOSPLUS lands in resumo_ultimosvalores and is looked up by tag; the other kinds use
        // the kind as the table name, which PostgreSQL folds to lower case, so "H1" reaches h1.
        const std::string table = kind == "DADOSPLUS" ? "resumo_ultimosvalores" : kind;
        const std::string where = kind == "DADOSPLUS" ? std::string("tagmtconnect_id = '") + c.tag + "'"
                                                      : std::string("valor = '") + c.value + "'";
        EXPECT_EQ(count(table, where), c.stored ? "1" : "0") << kind << " tag " << c.tag << " value " << c.value;
    }
}

TEST_F(TThPersDadosBrutos, HistoryRowsInQueueOrderWithTheirStamp) {
    // The clock starts frozen at 14:05:09 and moves 1 s per round, so the three rounds carry :09,
    // :10 and :11.
    clock.freeze(local_instant(9));
    auto& t = start();
    t.habilitarPersDadosPara("S1234", Th::no_end);
    for (int i = 0; i < 3; ++i) {
        t.CDH1_HorimetroEnqueue("S1234", std::to_string(i), TTipoDadosBrutos::h1);
        t.CDH1_HorimetroEnqueue("S1234", std::to_string(10 + i), TTipoDadosBrutos::c1);
        t.CDH1_HorimetroEnqueue("S1234", std::to_string(20 + i), TTipoDadosBrutos::d1);
        t.CDH1_HorimetroEnqueue("S1234", std::to_string(30 + i), TTipoDadosBrutos::horimetro);
        t.dadosEnqueue("S1234", "T" + std::to_string(i), std::to_string(40 + i));
        clock.shift(1s);
    }
    sync();
    const std::vector<std::string> stamps = {"2024-01-31 14:05:09", "2024-01-31 14:05:10", "2024-01-31 14:05:11"};
    struct {
        const char* table;
        int first;
    } const tables[] = {{"h1", 0}, {"c1", 10}, {"d1", 20}, {"horimetro", 30}, {"dados", 40}};
    // Each of the five tables must hold three rows in id order, with the round's stamp and values
    // first, first+1, first+2.
    for (const auto& tb : tables) {
        const auto rows = pg().query(std::string("select to_char(data, 'YYYY-MM-DD HH24:MI:SS'), sensor, valor from ") +
                                     tb.table + " order by id");
        ASSERT_EQ(rows.size(), 3u) << tb.table;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(rows[i][0], stamps[i]) << tb.table;
            EXPECT_EQ(rows[i][1], "S1234");
            EXPECT_EQ(rows[i][2], std::to_string(tb.first + i)) << tb.table;
        }
    }
    EXPECT_EQ(column("select tag from dados order by id"), (std::vector<std::string>{"T0", "T1", "T2"}));
}

// Quotes, backslashes and ";" are data, in every field, whatever standard_conforming_strings says; both the
// fast path (COPY) and the row-by-row path (a bad row in the same batch) store them exactly.
class TThPersDadosBrutosText : public TThPersDadosBrutos, public ::testing::WithParamInterface<bool> {};

TEST_P(TThPersDadosBrutosText, ValuesStoredAsSent) {
    const bool conforming = GetParam();
    // Set at database level, so the thread's new sessions pick the setting up; it is reset at the
    // end of the test.
    pg().exec(std::string("alter database ") + pg_server::database + " set standard_conforming_strings = " +
              (conforming ? "on" : "off"));
    const std::vector<std::string> values = {"O'Brien", "C:\\dir\\n", "a;b;c", "tab\there", "line\nbreak",
                                             "\\N",     "ação ✓",    "",      "'); drop table c1; --"};
    // The sensor itself holds ";", a quote and a backslash, so quoting is tested in the sensor
    // column too.
    const std::string sensor = "S;'\\1";
    // One value too long for the column makes its c1 batch fail and fall back to row-by-row
    // inserts.
    const std::string bad_sensor(26, 'L');  // longer than the sensor columns allow
    auto& t = start();
    t.habilitarPersDadosPara(sensor, Th::no_end);
    // The thread waits on h1 while everything else is queued, so each kind goes out in one drain.
    table_lock busy("h1");
    t.CDH1_HorimetroEnqueue(sensor, "0", TTipoDadosBrutos::h1);
    ASSERT_TRUE(wait_for(table_lock::waited_on));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& v = values[i];
        t.CDH1_HorimetroEnqueue(sensor, v, TTipoDadosBrutos::c1);
        t.CDH1_HorimetroEnqueue(sensor, v, TTipoDadosBrutos::horimetro);
        t.dadosEnqueue(sensor, "t;'\\", v);
        t.dadosPlusEnqueue(sensor, "t" + std::to_string(i) + ";'\\", v);
        t.alarmeEnqueue(sensor, v, "ALARME");
    }
    // Queued last, so the whole c1 batch, with all the tricky values, goes through the row-by-row
    // path.
    t.CDH1_HorimetroEnqueue(bad_sensor, "x", TTipoDadosBrutos::c1);
    busy.release();
    sync();

    for (const char* table : {"c1", "horimetro", "dados"}) {
        EXPECT_EQ(column(std::string("select valor from ") + table + " order by id"), values) << table;
        // In the C++ source "\\\\" is two backslashes, which an E'' literal reads as one, and ''
        // is one quote, so the literal equals the sensor S;'\1.
        EXPECT_EQ(count(table, "sensor = E'S;''\\\\1'"), std::to_string(values.size())) << table;
    }
    EXPECT_EQ(count("dados", "tag = E't;''\\\\'"), std::to_string(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(pg().scalar("select valor from resumo_ultimosvalores where sensorid = E'S;''\\\\1' and "
                              "tagmtconnect_id = E't" +
                              std::to_string(i) + ";''\\\\'"),
                  values[i]);
    // Alarms come back in talarme_id order, with the sync markers left out.
    EXPECT_EQ(column("select talarme_desc from talarme where tsensor_id <> 'SYNC' order by talarme_id"), values);
    pg().exec(std::string("alter database ") + pg_server::database + " reset standard_conforming_strings");
}

INSTANTIATE_TEST_SUITE_P(StandardConformingStrings, TThPersDadosBrutosText, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "on" : "off"; });

TEST_F(TThPersDadosBrutos, ValueWithNulIsRefusedAtEnqueue) {
    auto& t = start();
    using namespace std::string_view_literals;
    // string_view literals keep the embedded NUL, which a plain const char* would cut off; sensor,
    // tag and value are each tried once.
    t.CDH1_HorimetroEnqueue("S1234", "a\0b"sv, TTipoDadosBrutos::c1);
    t.dadosPlusEnqueue("S1234", "1\0"sv, "5");
    t.alarmeEnqueue("S\0"sv, "texto", "ALARME");
    EXPECT_EQ(log->records_containing("[TCncDadosBruto] Dado bruto recusado (contém caractere nulo): ").size(), 3u);
    // Nothing pending confirms that the values were refused before being queued, not during the
    // write.
    EXPECT_EQ(t.pendingCount(), 0u);
    sync();
    EXPECT_EQ(count("c1"), "0");
    EXPECT_EQ(count("resumo_ultimosvalores"), "0");
}

// ---- last values ----

TEST_F(TThPersDadosBrutos, LastValuesChangeMapAndTag99) {
    auto& t = start();
    const auto value_of = [](const std::string& sensor, const std::string& tag) {
        // coalesce turns NULL into 'NULL', so a missing value is told apart from the empty string
        // that blanking writes.
        return pg().scalar("select coalesce(valor, 'NULL') from resumo_ultimosvalores where sensorid = '" + sensor +
                           "' and tagmtconnect_id = '" + tag + "'");
    };
    // A foreign write shows whether the next value was sent: only an upsert overwrites it.
    const auto mark = [](const std::string& sensor, const std::string& tag) {
        pg().exec("update resumo_ultimosvalores set valor = 'marcado' where sensorid = '" + sensor +
                  "' and tagmtconnect_id = '" + tag + "'");
    };
    // A description for tag 12, which the upsert copies into tagmtconnect_descricao.
    pg().exec("insert into ttagmtconnect values ('12', 'Velocidade do fuso')");

    t.dadosPlusEnqueue("S1234", "12", "300");
    t.dadosPlusEnqueue("S1234", "13", "7");
    sync();
    EXPECT_EQ(value_of("S1234", "12"), "300");
    EXPECT_EQ(pg().scalar("select tagmtconnect_descricao from resumo_ultimosvalores where tagmtconnect_id = '12'"),
              "Velocidade do fuso");
    mark("S1234", "12");
    t.dadosPlusEnqueue("S1234", "12", "300");  // unchanged: nothing sent
    sync();
    EXPECT_EQ(value_of("S1234", "12"), "marcado");
    t.dadosPlusEnqueue("S1234", "12", "301");
    sync();
    EXPECT_EQ(value_of("S1234", "12"), "301");

    // Tag 99 turning -1 blanks the sensor's other tags, once.
    t.dadosPlusEnqueue("S1234", "99", "1");
    sync();
    t.dadosPlusEnqueue("S1234", "99", "-1");
    ASSERT_TRUE(wait_for([&] { return value_of("S1234", "99") == "-1"; }));
    EXPECT_EQ(value_of("S1234", "12"), "");
    EXPECT_EQ(value_of("S1234", "13"), "");
    // A second -1 is no change: nothing is blanked or sent, so the mark survives.
    mark("S1234", "12");
    t.dadosPlusEnqueue("S1234", "99", "-1");
    sync();
    EXPECT_EQ(value_of("S1234", "12"), "marcado");

    // Leaving -1 reloads the sensor's tags: their next values are written even if unchanged.
    t.dadosPlusEnqueue("S1234", "99", "1");
    t.dadosPlusEnqueue("S1234", "12", "301");
    t.dadosPlusEnqueue("S1234", "13", "7");
    sync();
    EXPECT_EQ(value_of("S1234", "99"), "1");
    EXPECT_EQ(value_of("S1234", "12"), "301");
    EXPECT_EQ(value_of("S1234", "13"), "7");

    // A first tag 99 value (nothing remembered) runs no reload.
    t.dadosPlusEnqueue("S5678", "12", "300");
    sync();
    mark("S5678", "12");
    // S5678 had no remembered tag 99, so 1 is not a move out of -1 and the unchanged 300 is not
    // sent; the mark stays.
    t.dadosPlusEnqueue("S5678", "99", "1");
    t.dadosPlusEnqueue("S5678", "12", "300");
    sync();
    EXPECT_EQ(value_of("S5678", "12"), "marcado");

    // Items behind a blanking wait for the next pass, in order, ahead of newer ones.
    t.dadosPlusEnqueue("S5678", "99", "-1");
    t.dadosPlusEnqueue("S5678", "12", "400");
    t.dadosPlusEnqueue("S5678", "12", "500");
    // 400 and 500 drain in order on the next pass, so the final value is 500; 600 queued
    // afterwards then arrives too.
    ASSERT_TRUE(wait_for([&] { return value_of("S5678", "12") == "500"; }));
    t.dadosPlusEnqueue("S5678", "12", "600");
    ASSERT_TRUE(wait_for([&] { return value_of("S5678", "12") == "600"; }));
    EXPECT_EQ(value_of("S5678", "99"), "-1");
}

// Past their bounds the switch map and the last-value dictionary refuse new sensors: counted, logged once a minute
// per map; what they already hold goes on.
TEST_F(TThPersDadosBrutos, PerSensorMapsRefuseNewSensorsPastTheirBound) {
    Th::options o;
    // Bounds of two entries: two sensors for the switch map, and two sensor-and-tag pairs for the
    // last-value dictionary.
    o.max_switched_sensors = 2;
    o.max_last_values = 2;
    auto& t = start(o);
    // The collector is process-wide, so counts are read as differences from the values at the
    // start of the test.
    auto& metrics = db::collector();
    const auto switched = metrics.sensors_refused(db::sensor_map::persistencia);
    const auto values = metrics.sensors_refused(db::sensor_map::ultimos_valores);
    const auto discarded = metrics.discarded_total();

    // Four enables: only S0001 and S0002 subscribe, while S0003 and S0004 are refused and counted
    // as 2.
    for (const char* sensor : {"S0001", "S0002", "S0003", "S0004"}) t.habilitarPersDadosPara(sensor, Th::no_end);
    EXPECT_EQ(mqtt.take_calls(), (std::vector{subscribed("S0001"), subscribed("S0002")}));
    EXPECT_FALSE(t.persDadosHabilitado("S0003"));
    EXPECT_EQ(metrics.sensors_refused(db::sensor_map::persistencia) - switched, 2u);
    t.habilitarPersDadosPara("S0001", Th::no_end);  // held already: renewed
    EXPECT_EQ(mqtt.take_calls(), std::vector{subscribed("S0001")});

    // S0001/1 and S0001/2 fill the dictionary, so S0002/1 and S0003/1 are refused: 2 refused
    // sensors and 2 discarded values.
    t.dadosPlusEnqueue("S0001", "1", "a");
    t.dadosPlusEnqueue("S0001", "2", "b");
    t.dadosPlusEnqueue("S0002", "1", "c");
    t.dadosPlusEnqueue("S0003", "1", "d");
    sync();
    t.dadosPlusEnqueue("S0001", "1", "e");  // held: its change is written
    sync();
    EXPECT_EQ(column("select sensorid || '/' || tagmtconnect_id || '=' || valor from resumo_ultimosvalores order by 1"),
              (std::vector<std::string>{"S0001/1=e", "S0001/2=b"}));
    EXPECT_EQ(metrics.sensors_refused(db::sensor_map::ultimos_valores) - values, 2u);
    EXPECT_EQ(metrics.discarded_total() - discarded, 2u);  // the refused values; a switch carries no data

    // One line per map: the switch line is written at its first refusal, so it counts one and
    // names S0003, and S0004's refusal in the same minute adds no line.
    const auto lines = log->containing("Limite de ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("sensores com persistência ligada atingido (2 entradas): 1 sensor novo recusado, o último "
                            "S0003"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("últimos valores (sensor e tag) atingido (2 entradas)"), std::string::npos) << lines[1];
}

TEST_F(TThPersDadosBrutos, ChangeMapResetsAfterTwelveHours) {
    auto& t = start();
    // After the first write the change map holds 300 for tag 12; the test then overwrites the row
    // itself.
    t.dadosPlusEnqueue("S1234", "12", "300");
    sync();
    pg().exec("update resumo_ultimosvalores set valor = 'marcado'");
    // At 11 h 59 min the unchanged 300 is still skipped; one more minute reaches 12 hours, the map
    // is reset and 300 is written again.
    clock.shift(11h + 59min);
    t.dadosPlusEnqueue("S1234", "12", "300");
    sync();
    EXPECT_EQ(pg().scalar("select valor from resumo_ultimosvalores"), "marcado");
    clock.shift(1min);
    t.dadosPlusEnqueue("S1234", "12", "300");
    sync();
    EXPECT_EQ(pg().scalar("select valor from resumo_ultimosvalores"), "300");
}

// A value that did not reach the table is forgotten, so the same value is sent again.
TEST_F(TThPersDadosBrutos, FailedLastValueIsLoggedAndSentAgain) {
    auto& t = start();
    // The constraint makes the server refuse only 'ruim', so tags 11 and 13 of the same drain are
    // stored.
    pg().exec("alter table resumo_ultimosvalores add constraint sem_ruim check (valor <> 'ruim')");
    t.dadosPlusEnqueue("S1234", "11", "1");
    t.dadosPlusEnqueue("S1234", "12", "ruim");
    t.dadosPlusEnqueue("S1234", "13", "3");
    sync();
    EXPECT_EQ(column("select valor from resumo_ultimosvalores order by tagmtconnect_id"),
              (std::vector<std::string>{"1", "3"}));
    const auto failed = log->records_containing("[TCncDadosBruto] Erro ao persistir último valor: ");
    ASSERT_EQ(failed.size(), 1u);
    // The logged text carries the statement sent, with every field as an E'' literal.
    EXPECT_NE(failed[0].text.find(". Query:  INSERT INTO resumo_ultimosvalores (sensorid, tagmtconnect_id, valor, "
                                  "timestamp, tagmtconnect_descricao) VALUES (E'S1234', E'12', E'ruim', "),
              std::string::npos)
        << failed[0].text;
    pg().exec("alter table resumo_ultimosvalores drop constraint sem_ruim");
    // With the constraint gone the same value goes out again, because the failed one was not
    // remembered.
    t.dadosPlusEnqueue("S1234", "12", "ruim");
    sync();
    EXPECT_EQ(count("resumo_ultimosvalores", "valor = 'ruim'"), "1");

    // The blanking too: a failure is logged by the loop's trap and the next -1 blanks again.
    pg().exec("alter table resumo_ultimosvalores add constraint sem_vazio check (valor <> '')");
    t.dadosPlusEnqueue("S1234", "99", "-1");
    ASSERT_TRUE(log->wait_for("[CncDadosBruto] [persDadosBrutos] Erro: "));
    EXPECT_EQ(log->records_containing("[CncDadosBruto] [persDadosBrutos] Erro: ")[0].color, db::clDanger);
    pg().exec("alter table resumo_ultimosvalores drop constraint sem_vazio");
    t.dadosPlusEnqueue("S1234", "99", "-1");
    ASSERT_TRUE(wait_for([&] { return count("resumo_ultimosvalores", "valor = ''") == "3"; }));
}

// Several values of one sensor and tag in one drain: the table takes the newest (by receive time, then by queue
// order), and every one of them leaves the spool.
TEST_F(TThPersDadosBrutos, LastValuesOfOneDrainCollapseToTheNewest) {
    struct sent {
        const char* value;
        // Each value's receive time as an offset from base, applied by freezing the clock before
        // it is queued.
        int at;  // seconds after the first instant
    };
    struct collapse_case {
        const char* tag;
        std::vector<sent> values;
        sent stored;
    };
    // Tag 4 sends "a" twice, so the stored "a" must carry the later stamp of 3 s, not 1 s.
    const std::vector<collapse_case> cases = {
        {"1", {{"a", 1}, {"b", 2}, {"c", 3}}, {"c", 3}},
        {"2", {{"a", 1}, {"b", 3}, {"c", 2}}, {"b", 3}},  // queued last, received earlier (a clock set back)
        {"3", {{"a", 2}, {"b", 2}}, {"b", 2}},            // the same instant: the later in the queue
        {"4", {{"a", 1}, {"b", 2}, {"a", 3}}, {"a", 3}},
        {"5", {{"a", 1}}, {"a", 1}},
    };
    const auto base = local_instant();
    clock.freeze(base);
    // With a spool in place, all_released can check that every collapsed value also left the
    // spool.
    start_with_spool(dir.path() / "spool");
    in_one_drain([&] {
        // Round-robin order: the i-th value of every tag is queued before any (i+1)-th value.
        for (std::size_t i = 0; i < 3; ++i)
            for (const auto& c : cases) {
                if (i >= c.values.size()) continue;
                clock.freeze(base + std::chrono::seconds(c.values[i].at));
                th->dadosPlusEnqueue("S1234", c.tag, c.values[i].value);
            }
    });
    sync();
    for (const auto& c : cases)
        EXPECT_EQ(last_value("S1234", c.tag),
                  (std::vector<std::string>{c.stored.value,
                                            std::to_string(micros(base + std::chrono::seconds(c.stored.at)))}))
            << "tag " << c.tag;
    EXPECT_EQ(pg().scalar("select count(distinct xmin::text) from resumo_ultimosvalores"), "1");  // one statement
    EXPECT_TRUE(all_released());
}

// A value written again after a crash (the spool offers it once more), or sent late by another instance, never
// replaces a newer one; nor does an older blanking.
TEST_F(TThPersDadosBrutos, OlderLastValuesNeverReplaceNewerOnes) {
    // The live spool folder and a copy of it taken while a record is still unreleased.
    const auto live = dir.path() / "spool";
    const auto snapshot = dir.path() / "copia";
    clock.freeze(local_instant(10));
    start_with_spool(live);
    // With the server down, "velho" stays unreleased in the spool.
    pg().stop();
    th->dadosPlusEnqueue("S1234", "12", "velho");
    ASSERT_TRUE(log->wait_for("[TCncDadosBruto] Banco de dados indisponível"));
    // Flushing first puts the record on disk before the folder is copied.
    journal->flush();
    std::filesystem::copy(live, snapshot, std::filesystem::copy_options::recursive);  // the disk as a crash leaves it
    // Without the copied lock file, a new spool may open the snapshot folder.
    std::filesystem::remove(snapshot / "spool.lock");
    pg().start();
    ASSERT_TRUE(wait_for(
        [] {
            const auto v = last_value("S1234", "12");
            return !v.empty() && v[0] == "velho";
        },
        30s));

    // The newer values carry 20 s, after the replayed "velho" stamped 10 s.
    clock.freeze(local_instant(20));
    th->dadosPlusEnqueue("S1234", "12", "novo");
    th->dadosPlusEnqueue("S1234", "13", "novo");
    th->dadosPlusEnqueue("S1234", "99", "1");
    sync();
    // The thread goes before its spool; both are replaced by ones reading the snapshot.
    th.reset();
    journal.reset();

    start_with_spool(snapshot);  // writes "velho" again, received at 10 s
    sync();
    // A blanking stamped 15 s is older than the tags at 20 s, so tags 12, 13 and 99 must all keep
    // their values and stamps.
    clock.freeze(local_instant(15));
    th->dadosPlusEnqueue("S1234", "99", "-1");
    sync();
    const std::string newer = std::to_string(micros(local_instant(20)));
    EXPECT_EQ(last_value("S1234", "12"), (std::vector<std::string>{"novo", newer}));
    EXPECT_EQ(last_value("S1234", "13"), (std::vector<std::string>{"novo", newer}));
    EXPECT_EQ(last_value("S1234", "99"), (std::vector<std::string>{"1", newer}));
    EXPECT_TRUE(all_released());
}

// In a drain of many values, the ones the server refuses are logged with their own statement and lost alone.
TEST_F(TThPersDadosBrutos, RefusedLastValuesLoseOnlyThemselves) {
    const std::string bad(26, 'L');  // sensor columns hold 25 characters
    clock.freeze(local_instant());
    start_with_spool(dir.path() / "spool");
    in_one_drain([&] {
        // Bad rows at the first, middle and last positions of one drain; the other 997 must be
        // stored, each with its value equal to its tag.
        for (int i = 0; i < 1000; ++i) {
            const bool is_bad = i == 0 || i == 500 || i == 999;
            th->dadosPlusEnqueue(is_bad ? bad : "S1234", std::to_string(i), std::to_string(i));
        }
    });
    sync();
    EXPECT_EQ(count("resumo_ultimosvalores"), "997");
    EXPECT_EQ(count("resumo_ultimosvalores", "sensorid = 'S1234' and valor = tagmtconnect_id"), "997");
    const auto failed = log->records_containing("[TCncDadosBruto] Erro ao persistir último valor: ");
    ASSERT_EQ(failed.size(), 3u);
    // The expected statement is built with the same raw_statements functions and the frozen stamp,
    // so exactly one logged failure must end with the statement for item 500.
    const std::string sent =
        ". Query: " + rs::upsert_last_value(bad, "500", "500", rs::utc_timestamp(micros(clock.now())));
    EXPECT_EQ(std::count_if(failed.begin(), failed.end(), [&](const auto& l) { return l.text.ends_with(sent); }), 1)
        << failed[0].text;
    EXPECT_EQ(failed[0].color, db::clBlack);
    EXPECT_TRUE(all_released());
}

// Over an outage the changed values stay, in memory and in the spool, until written; an unchanged one costs nothing.
TEST_F(TThPersDadosBrutos, LastValuesKeptOverAnOutageAreReleasedOnceWritten) {
    // "a" is written once; after the server stops, the same "a" is unchanged and costs no record.
    auto& t = start_with_spool(dir.path() / "spool");
    t.dadosPlusEnqueue("S1234", "1", "a");
    sync();
    pg().stop();
    t.dadosPlusEnqueue("S1234", "1", "a");
    // Ten tags times two values give 20 unreleased records; only "y" ends in the table for each
    // tag, which together with "a" makes 11 rows.
    for (int i = 2; i < 12; ++i) {
        t.dadosPlusEnqueue("S1234", std::to_string(i), "x");
        t.dadosPlusEnqueue("S1234", std::to_string(i), "y");
    }
    ASSERT_TRUE(log->wait_for("[TCncDadosBruto] Banco de dados indisponível"));
    journal->flush();
    EXPECT_TRUE(wait_for([&] { return journal->read_gauges().unreleased_records == 20; }))
        << journal->read_gauges().unreleased_records;
    pg().start();
    ASSERT_TRUE(wait_for([&] { return count("resumo_ultimosvalores", "valor = 'y'") == "10"; }, 30s));
    EXPECT_EQ(count("resumo_ultimosvalores"), "11");
    EXPECT_TRUE(all_released());
}

// ---- history writes that fail ----

TEST_F(TThPersDadosBrutos, BadRowLosesOnlyItself) {
    // c1 gets 1000 rows with bad ones at 0, 500 and 999; dados gets three rows with the bad one in
    // the middle.
    clock.freeze(local_instant());
    const std::string bad(26, 'L');  // sensor columns hold 25 characters
    auto& t = start();
    t.habilitarPersDadosPara(bad, Th::no_end);
    t.habilitarPersDadosPara("S1234", Th::no_end);
    std::vector<std::string> expected;
    for (int i = 0; i < 1000; ++i) {
        const bool is_bad = i == 0 || i == 500 || i == 999;
        t.CDH1_HorimetroEnqueue(is_bad ? bad : "S1234", std::to_string(i), TTipoDadosBrutos::c1);
        if (!is_bad) expected.push_back(std::to_string(i));
    }
    t.dadosEnqueue("S1234", "t", "0");
    t.dadosEnqueue(bad, "t", "1");
    t.dadosEnqueue("S1234", "t", "2");
    sync();
    EXPECT_EQ(column("select valor from c1 order by id"), expected);
    EXPECT_EQ(column("select valor from dados order by id"), (std::vector<std::string>{"0", "2"}));

    const auto single = log->records_containing("[TCncDadosBruto] Erro ao persistir um dado bruto: ");
    ASSERT_EQ(single.size(), 3u);
    // The log keeps only the first 128 characters of the statement; single[1] is the failure of
    // the row at 500.
    const std::string stmt = "insert into c1 (data, sensor, valor) values (E'2024-01-31 14:05:09', E'" + bad +
                             "', E'500');";
    const std::string cut = ". Query: " + stmt.substr(0, 128);
    EXPECT_TRUE(single[1].text.ends_with(cut)) << single[1].text;
    EXPECT_EQ(single[1].color, db::clBlack);

    // A failed dados row is logged under another message and with clDanger, while the single c1
    // failures use clBlack.
    const auto dados = log->records_containing("[TCncDadosBruto] Erro ao persistir dados: ");
    ASSERT_EQ(dados.size(), 1u);
    EXPECT_TRUE(dados[0].text.ends_with(". Query: insert into dados (data, sensor, tag, valor) values (E'2024-01-31 "
                                        "14:05:09', E'" +
                                        bad + "', E't', E'1');"))
        << dados[0].text;
    EXPECT_EQ(dados[0].color, db::clDanger);
}

TEST_F(TThPersDadosBrutos, DatabaseOutageLosesNothing) {
    auto& t = start();
    t.habilitarPersDadosPara("S1234", Th::no_end);
    // Each i queues all five kinds, so every table can be checked for the same 100 values in
    // order.
    const auto enqueue = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            const auto v = std::to_string(i);
            t.CDH1_HorimetroEnqueue("S1234", v, TTipoDadosBrutos::h1);
            t.CDH1_HorimetroEnqueue("S1234", v, TTipoDadosBrutos::c1);
            t.dadosEnqueue("S1234", "t", v);
            t.dadosPlusEnqueue("S1234", "T" + v, v);
            t.alarmeEnqueue("S1234", "alarme " + v, "ALARME");
        }
    };
    // Four phases: before the stop, during the outage before and after its log line, and after the
    // restart.
    enqueue(0, 10);
    sync();
    pg().stop();
    enqueue(10, 60);
    ASSERT_TRUE(log->wait_for("[TCncDadosBruto] Banco de dados indisponível"));
    enqueue(60, 80);
    pg().start();
    enqueue(80, 100);
    // Alarms drain last, so waiting for all 100 of them, then sync, covers every other kind.
    ASSERT_TRUE(wait_for([&] { return count("talarme", "tsensor_id = 'S1234'") == "100"; }, 30s));
    sync();
    const auto all = numbers(0, 100);
    EXPECT_EQ(column("select valor from h1 order by id"), all);
    EXPECT_EQ(column("select valor from c1 order by id"), all);
    EXPECT_EQ(column("select valor from dados order by id"), all);
    EXPECT_EQ(count("resumo_ultimosvalores"), "100");
    std::vector<std::string> alarms;
    for (const auto& v : all) alarms.push_back("alarme " + v);
    EXPECT_EQ(column("select talarme_desc from talarme where tsensor_id = 'S1234' order by talarme_id"), alarms);
    // Stamped when received, not when written.
    EXPECT_EQ(count("talarme a join talarme b on b.talarme_id = a.talarme_id + 1",
                    "a.tsensor_id = 'S1234' and b.tsensor_id = 'S1234' and b.talarme_data < a.talarme_data"),
              "0");
    EXPECT_FALSE(log->containing("[TCncDadosBruto] Banco de dados disponível de novo").empty());
}

TEST_F(TThPersDadosBrutos, RetainedRowsAreBounded) {
    Th::options o;
    // Only five rows may be held while the server is down: eight c1 values drop the three oldest.
    o.max_retained_rows = 5;
    auto& t = start(o);
    pg().stop();
    for (int i = 0; i < 8; ++i) t.CDH1_HorimetroEnqueue("S1234", std::to_string(i), TTipoDadosBrutos::c1);
    ASSERT_TRUE(wait_for([&] { return t.pendingCount() == 5; }));
    int dropped = 0;
    const std::string head = "[TCncDadosBruto] Limite de dados brutos retidos atingido (5): ";
    for (const auto& l : log->records_containing(head)) {
        // The number follows the head, and stoi stops at the space after it; counts from several
        // lines are summed.
        const auto at = l.text.find(head) + head.size();
        ASSERT_TRUE(l.text.ends_with(" dados mais antigos descartados")) << l.text;
        dropped += std::stoi(l.text.substr(at));
    }
    EXPECT_EQ(dropped, 3);
    pg().start();
    ASSERT_TRUE(wait_for([&] { return count("c1") == "5"; }, 30s));
    // After the restart only the five newest, 3 to 7, are stored.
    EXPECT_EQ(column("select valor from c1 order by id"), numbers(3, 8));
}

// ---- alarms ----

TEST_F(TThPersDadosBrutos, AlarmsKeepTheirReceiveTime) {
    // The 123456 µs offset on a whole second checks that the fraction survives, and it keeps six
    // digits, so the text matches numeric(20,6) with no zero padding.
    clock.freeze(local_instant() + 123456us);
    const std::string bad(26, 'L');
    auto& t = start();
    t.alarmeEnqueue("M0012", "Porta aberta", "ALARME");
    t.alarmeEnqueue(bad, "texto ruim", "ALARME");
    t.alarmeEnqueue("M0012", "Troca de ferramenta", "MENSAGEM");
    sync();
    const auto rows = pg().query(
        "select extract(epoch from talarme_data)::numeric(20,6), tsensor_id, talarme_desc, talarme_tipo from talarme "
        "where tsensor_id <> 'SYNC' order by talarme_id");
    const auto epoch = std::chrono::duration_cast<std::chrono::microseconds>(clock.now().time_since_epoch()).count();
    const std::string expected_epoch = std::to_string(epoch / 1000000) + "." + std::to_string(epoch % 1000000);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{expected_epoch, "M0012", "Porta aberta", "ALARME"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{expected_epoch, "M0012", "Troca de ferramenta", "MENSAGEM"}));
    const auto failed = log->records_containing("[TCncDadosBruto] Erro ao persistir alarme/mensagem: ");
    ASSERT_EQ(failed.size(), 1u);
    // A refused alarm is logged with its topic /IoT/<sensor>/<kind> and its payload, in clBlack.
    EXPECT_TRUE(failed[0].text.ends_with(". Tópico: /IoT/" + bad + "/ALARME; payload: texto ruim")) << failed[0].text;
    EXPECT_EQ(failed[0].color, db::clBlack);
}

// Plants declare the stamp columns `timestamp` as often as `timestamptz`, and run the server and the service in a
// zone other than UTC. Every path (set-based upsert, single upserts, blanking, alarms) stores the receive time as
// current_timestamp would, and a value replayed after a newer one never wins.
class TThPersDadosBrutosZone : public TThPersDadosBrutos, public ::testing::WithParamInterface<const char*> {
protected:
    // After the base SetUp, the process and the database both move to a fixed zone three hours
    // behind UTC, and both stamp columns take the parameter's type; the saved TZ is restored in
    // TearDown.
    void SetUp() override {
        TThPersDadosBrutos::SetUp();
        if (const char* tz = std::getenv("TZ")) saved_zone = tz;
        ::setenv("TZ", "<-03>3", 1);
        ::tzset();
        pg().exec(std::string("alter database ") + db::testing::pg_server::database + " set timezone to '<-03>3'");
        pg().exec(std::string("alter table resumo_ultimosvalores alter column timestamp type ") + GetParam() +
                  "; alter table talarme alter column talarme_data type " + GetParam());
    }
    void TearDown() override {
        // The base TearDown first stops the thread, so it never sees TZ change under it.
        TThPersDadosBrutos::TearDown();
        if (saved_zone) ::setenv("TZ", saved_zone->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    std::optional<std::string> saved_zone;
};

TEST_P(TThPersDadosBrutosZone, StampsAreInstantsWhateverTheColumnType) {
    const std::string bad(26, 'L');  // refused by the server: its drain goes down to single upserts
    // Expected stamp, as microseconds since the epoch, of the frozen local instant at sec.
    const auto at = [](int sec) { return std::to_string(micros(local_instant(sec))); };
    clock.freeze(local_instant(20));
    auto& t = start();
    t.dadosPlusEnqueue("S1234", "12", "novo");
    t.dadosPlusEnqueue("S1234", "99", "1");
    t.alarmeEnqueue("S1234", "Porta aberta", "ALARME");
    // S5678 shares a drain with the bad sensor, so its value goes through the single-upsert path.
    in_one_drain([&] {
        t.dadosPlusEnqueue("S5678", "12", "a");
        t.dadosPlusEnqueue(bad, "12", "b");
    });
    sync();
    EXPECT_EQ(last_value("S1234", "12"), (std::vector<std::string>{"novo", at(20)}));
    EXPECT_EQ(last_value("S5678", "12"), (std::vector<std::string>{"a", at(20)}));
    // For both column types the stored time reads 14:05:20 in the database zone.
    EXPECT_EQ(pg().scalar("select to_char(timestamp, 'HH24:MI:SS') from resumo_ultimosvalores where sensorid = "
                          "'S1234' and tagmtconnect_id = '12'"),
              "14:05:20");
    EXPECT_EQ(pg().scalar("select (extract(epoch from talarme_data::timestamptz) * 1000000)::bigint from talarme "
                          "where tsensor_id = 'S1234'"),
              at(20));

    // Values received earlier, replayed after the newer ones, through both statements: none of them wins.
    clock.freeze(local_instant(10));
    // Replays stamped 10 s through both paths: S1234 alone, S5678 beside the bad sensor.
    t.dadosPlusEnqueue("S1234", "12", "velho");
    in_one_drain([&] {
        t.dadosPlusEnqueue("S5678", "12", "velho");
        t.dadosPlusEnqueue(bad, "12", "c");
    });
    t.dadosPlusEnqueue("S1234", "99", "-1");  // an older blanking leaves the newer tags alone
    sync();
    EXPECT_EQ(last_value("S1234", "12"), (std::vector<std::string>{"novo", at(20)}));
    EXPECT_EQ(last_value("S5678", "12"), (std::vector<std::string>{"a", at(20)}));
    EXPECT_EQ(last_value("S1234", "99"), (std::vector<std::string>{"1", at(20)}));

    // A newer blanking moves them, to its own instant.
    clock.freeze(local_instant(30));
    t.dadosPlusEnqueue("S1234", "99", "1");
    sync();
    t.dadosPlusEnqueue("S1234", "99", "-1");
    sync();
    EXPECT_EQ(last_value("S1234", "99"), (std::vector<std::string>{"-1", at(30)}));
    EXPECT_EQ(last_value("S1234", "12"), (std::vector<std::string>{"", at(30)}));
}

INSTANTIATE_TEST_SUITE_P(StampColumn, TThPersDadosBrutosZone,
                         ::testing::Values("timestamp with time zone", "timestamp without time zone"),
                         [](const auto& info) {
                             // Gives each instantiation a short name from its column type.
                             return std::string(info.param).ends_with("without time zone") ? "timestamp"
                                                                                            : "timestamptz";
                         });

// ---- the thread's end ----

// The thread is busy writing (a table locked elsewhere) while more items arrive; then it is told to end, by
// Terminate and WaitFor or by its destruction, and replaced. Nothing that was queued is lost.
class TThPersDadosBrutosEnd : public TThPersDadosBrutos, public ::testing::WithParamInterface<bool> {};

TEST_P(TThPersDadosBrutosEnd, EndingWritesWhatIsQueued) {
    const bool by_destruction = GetParam();
    auto& t = start();
    t.habilitarPersDadosPara("S1234", Th::no_end);
    // With h1 locked the thread blocks on the first h1 value while 99 more h1 values and 100 of
    // each other kind are queued.
    table_lock busy("h1");
    t.CDH1_HorimetroEnqueue("S1234", "0", TTipoDadosBrutos::h1);
    ASSERT_TRUE(wait_for(table_lock::waited_on));
    for (int i = 1; i < 100; ++i) t.CDH1_HorimetroEnqueue("S1234", std::to_string(i), TTipoDadosBrutos::h1);
    for (int i = 0; i < 100; ++i) {
        const auto v = std::to_string(i);
        t.CDH1_HorimetroEnqueue("S1234", v, TTipoDadosBrutos::c1);
        t.dadosEnqueue("S1234", "t", v);
        t.dadosPlusEnqueue("S1234", "T" + v, v);
        t.alarmeEnqueue("S1234", "alarme " + v, "ALARME");
    }
    std::future<void> ended;
    // The end is requested while the thread is still blocked; the lock is released only
    // afterwards, so ending must still write everything queued.
    if (by_destruction) {
        ended = std::async(std::launch::async, [&] { th.reset(); });
    } else {
        t.Terminate();
        ended = std::async(std::launch::async, [&] { th->WaitFor(); });
    }
    busy.release();
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
    ended.get();
    // Destroys the thread on the Terminate path; after destruction th is already empty.
    th.reset();

    // The replacement writes after what its predecessor held.
    auto& next = start();
    next.habilitarPersDadosPara("S1234", Th::no_end);
    next.CDH1_HorimetroEnqueue("S1234", "100", TTipoDadosBrutos::h1);
    sync();
    EXPECT_EQ(column("select valor from h1 order by id"), numbers(0, 101));
    EXPECT_EQ(column("select valor from c1 order by id"), numbers(0, 100));
    EXPECT_EQ(column("select valor from dados order by id"), numbers(0, 100));
    EXPECT_EQ(count("resumo_ultimosvalores"), "100");
    EXPECT_EQ(count("talarme", "tsensor_id = 'S1234'"), "100");
    EXPECT_TRUE(log->containing("Persistência encerrada sem gravar").empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, TThPersDadosBrutosEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Destruction" : "TerminateWaitFor"; });

TEST_F(TThPersDadosBrutos, TerminateWhileDatabaseIsDownEndsWithinTheBound) {
    Th::options o;
    // With the server down, ending gives up writing after one second.
    o.stop_flush_bound = 1s;
    auto& t = start(o);
    pg().stop();
    for (int i = 0; i < 3; ++i) t.CDH1_HorimetroEnqueue("S1234", std::to_string(i), TTipoDadosBrutos::c1);
    ASSERT_TRUE(log->wait_for("Banco de dados indisponível"));
    t.Terminate();
    auto ended = std::async(std::launch::async, [&] { th->WaitFor(); });
    ASSERT_EQ(ended.wait_for(15s), std::future_status::ready);
    // The three queued values are reported lost in one clDanger line.
    const auto lost = log->records_containing("[TCncDadosBruto] Persistência encerrada sem gravar 3 dados brutos");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].color, db::clDanger);
}

// The owner waits on the main loop while the thread's last log lines need that loop (a mirror that hands every
// line to the loop and waits for it).
TEST_F(TThPersDadosBrutos, WaitForOnTheMainLoopKeepsItRunning) {
    // A main loop running on its own thread; every log line is handed to it through invoke.
    db::main_loop loop;
    class loop_mirror : public db::log_mirror {
    public:
        explicit loop_mirror(db::main_loop& l) : loop_(l) {}
        void append_line(std::string_view, db::TColor, bool) override { loop_.invoke([] {}); }

    private:
        db::main_loop& loop_;
    };
    std::thread runner([&] { loop.run(); });
    // Installs the loop mirror as the log's output, so each line the thread logs needs the loop to
    // run.
    db::TRegisterLog::SetProperties(std::make_shared<loop_mirror>(loop), {}, "DadosBrutos", 10);
    Th::options o;
    o.stop_flush_bound = 300ms;
    auto& t = start(o);
    pg().stop();
    t.CDH1_HorimetroEnqueue("S1234", "1", TTipoDadosBrutos::c1);
    std::atomic<bool> done{false};
    // WaitFor(&loop) runs inside a task on the loop itself, so the thread's outage and loss lines
    // need the loop while it waits.
    loop.post([&] {
        t.Terminate();
        t.WaitFor(&loop);  // the thread logs its outage and its loss through this very loop meanwhile
        done = true;
    });
    const bool ended = wait_for([&] { return done.load(); }, 20s);
    // The loop is stopped and the recording log restored even when the wait timed out, before the
    // result is checked.
    loop.quit();
    runner.join();
    db::TRegisterLog::SetProperties(log, {}, "DadosBrutos", 10);
    EXPECT_TRUE(ended);
}

// ---- handlers never wait ----

TEST_F(TThPersDadosBrutos, DadosPlusEnqueueDoesNotWaitForASlowDrain) {
    auto& t = start();
    // Locking resumo_ultimosvalores makes the drain block on its first upsert.
    table_lock busy("resumo_ultimosvalores");
    t.dadosPlusEnqueue("S1234", "12", "1");
    ASSERT_TRUE(wait_for(table_lock::waited_on));
    // The second enqueue runs on another thread and must return within 10 s while the drain is
    // still blocked.
    auto enqueued = std::async(std::launch::async, [&] { t.dadosPlusEnqueue("S1234", "12", "2"); });
    const bool returned = enqueued.wait_for(10s) == std::future_status::ready;  // while the drain still waits
    busy.release();
    EXPECT_TRUE(returned);
    // Once the lock goes, the newer value 2 reaches the table.
    ASSERT_TRUE(wait_for([&] { return pg().scalar("select valor from resumo_ultimosvalores") == "2"; }));
}

}  // namespace
