// Two instances of the real executable behind one broker in a shared group, and one database: the group's data is
// split between them with no row lost or doubled, the switch state reaches both, one instance carries the load
// when the other dies, and the H1 summaries come from one leader, neither lost nor doubled across a hand-over.
#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/pg_connection.h"
#include "service/executable_harness.h"
#include "service/service_harness.h"
#include "service/shared_group.h"
#include "support/mqtt_probe.h"

namespace dadosbrutos::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStatus = "/IoT/SRV/DADOSBRUTOS";

// The rows an instance wrote to one table, from its own /metrics; -1 when it does not answer.
long long written(int port, std::string_view table) {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(5, 0);
    const auto r = http.Get("/metrics");
    if (!r || r->status != 200) return -1;
    const std::string key = "dadosbrutos_linhas_gravadas_total{tabela=\"" + std::string(table) + "\"} ";
    const auto at = r->body.find(key);
    return at == std::string::npos ? 0 : std::stoll(r->body.substr(at + key.size()));
}

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> parts(1);
    for (const char c : line) {
        if (c == sep) parts.emplace_back();
        else parts.back() += c;
    }
    return parts;
}

std::string state_name(const std::string& h1) { return h1 == "-1" ? "POWER_OFF" : h1 == "0" ? "STOP" : "ACTIVE"; }

class ScaleOut : public ::testing::Test {
protected:
    struct instance {
        temp_dir base;
        int metrics_port = 0;
        std::unique_ptr<child_process> process;
        std::string status_topic;
    };

    void SetUp() override {
        db().reset_database();
        for (auto& i : inst) {
            write_conf_json(i.base.path(), broker.port(), db().port());
            i.metrics_port = free_tcp_port();
            std::ofstream(i.base.path() / "config" / "TCncDadosBruto.ini")
                << "[Geral]\r\nGrupoCompartilhado=coleta\r\nEsperaGravacaoMs=1000\r\nPortaMetricas=" << i.metrics_port
                << "\r\n";
        }
        // Also matches the plain status topic, which no instance of a group may use.
        status.subscribe(std::string(kStatus) + "/#");
    }

    static pg_server& db() { return pg_server::shared(); }
    std::vector<std::string> env(const instance& i) const {
        return {"DADOSBRUTOS_HOME=" + i.base.path().string(), "COMPUTERNAME=PC01"};
    }
    std::string diagnostics() const {
        std::string text;
        for (const auto& i : inst) text += "---- " + i.status_topic + "\n" + todays_log(i.base.path());
        return text;
    }

    std::set<std::string> announced() const {
        std::set<std::string> topics;
        for (const auto& m : status.messages())
            if (m.payload == "1PC01") topics.insert(m.topic);
        return topics;
    }
    // Starts instance n and waits until it announced itself on a status topic that no other instance uses.
    void start(std::size_t n) {
        auto& i = inst[n];
        const auto before = announced();
        i.process = std::make_unique<child_process>(std::vector<std::string>{}, env(i));
        ASSERT_TRUE(wait_for([&] {
            for (const auto& t : announced())
                if (!before.count(t)) i.status_topic = t;
            return !i.status_topic.empty();
        }, 30s)) << i.process->output() << diagnostics();
    }
    // SIGTERM: the instance ends cleanly (the leadership's thread and session with it).
    void stop(std::size_t n) {
        auto& i = inst[n];
        i.process->signal(SIGTERM);
        EXPECT_EQ(i.process->wait_exit(), 0) << i.process->output() << diagnostics();
    }
    // kill -9, then wait until the broker has seen it go (its will): nothing published later is handed to it.
    void kill(std::size_t n) {
        auto& i = inst[n];
        i.process->signal(SIGKILL);
        ASSERT_EQ(i.process->wait_exit(), 128 + SIGKILL);
        ASSERT_TRUE(status.wait_for_message([&](auto& m) { return m.topic == i.status_topic && m.payload == "0"; }, 30s));
    }

    void publish(const std::string& sensor, const std::string& kind, const std::string& payload) {
        publisher.publish("/IoT/" + sensor + "/" + kind, payload);
    }
    long long rows(const std::string& sql) { return std::stoll(db().scalar(sql)); }

    mqtt_broker broker;
    mqtt_probe status{broker};
    mqtt_probe publisher{broker};
    std::array<instance, 2> inst;
};

// ---- the data of the group ----

TEST_F(ScaleOut, TwoInstancesShareTheLoadAndOneCarriesItAlone) {
    const std::vector<std::string> sensors{"M0001", "M0002", "S0003", "P0004"};
    ASSERT_NO_FATAL_FAILURE(start(0));
    ASSERT_NO_FATAL_FAILURE(start(1));
    EXPECT_NE(inst[0].status_topic, inst[1].status_topic);
    EXPECT_EQ(inst[0].status_topic.rfind(std::string(kStatus) + "/", 0), 0u) << inst[0].status_topic;
    EXPECT_TRUE(status.messages_on(std::string(kStatus)).empty());

    // The switch is a control topic: both instances take it, and each subscribes the sensors' DADOS through the
    // group. The subscriptions of one instance reach the broker in order, so once both store DADOS of the last
    // sensor switched on, both hold every sensor's.
    for (const auto& s : sensors) publish(s, "PERSISTIRDADOSBRUTOS", "1");
    int probe = 0;
    ASSERT_TRUE(wait_for([&] {
        if (probe++ % 10 == 0) publish(sensors.back(), "DADOS", "sonda|" + std::to_string(probe));
        return written(inst[0].metrics_port, "dados") > 0 && written(inst[1].metrics_port, "dados") > 0;
    }, 30s)) << diagnostics();

    constexpr int n = 400;
    const auto load = [&](int from, int to) {
        for (int v = from; v < to; ++v)
            for (const auto& s : sensors) {
                publish(s, "C1", std::to_string(v));
                publish(s, "DADOS", "t1|" + std::to_string(v));
                publish(s, "DADOSPLUS", "10|" + std::to_string(v));
                if (v % 10 == 0) publish(s, "ALARME", "Falha " + std::to_string(v));
            }
    };
    const long long per_kind = n * static_cast<long long>(sensors.size());
    const long long alarms = n / 10 * static_cast<long long>(sensors.size());
    load(0, n);
    ASSERT_TRUE(wait_for([&] {
        return rows("select count(*) from c1") == per_kind &&
               rows("select count(*) from dados where tag = 't1'") == per_kind &&
               rows("select count(*) from talarme") == alarms;
    }, 60s)) << rows("select count(*) from c1") << " " << rows("select count(*) from dados where tag = 't1'") << " "
             << rows("select count(*) from talarme") << "\n" << diagnostics();
    EXPECT_EQ(rows("select count(distinct (sensor, valor)) from c1"), per_kind);
    EXPECT_EQ(rows("select count(distinct (sensor, valor)) from dados where tag = 't1'"), per_kind);
    for (const auto* table : {"c1", "dados", "talarme"})
        for (const auto& i : inst) EXPECT_GT(written(i.metrics_port, table), 0) << table << " " << i.status_topic;
    EXPECT_EQ(written(inst[0].metrics_port, "c1") + written(inst[1].metrics_port, "c1"), per_kind);

    // One tag's values one at a time: the group hands consecutive messages to alternate instances, so each
    // instance sees a value come back that it already stored, after the other stored a different one. Every step
    // must reach the table.
    for (const auto* value : {"A", "B", "A", "B", "A"}) {
        publish(sensors.front(), "DADOSPLUS", std::string("20|") + value);
        ASSERT_TRUE(wait_for([&] {
            return db().scalar("select valor from resumo_ultimosvalores where sensorid = '" + sensors.front() +
                               "' and tagmtconnect_id = '20'") == value;
        }, 20s)) << value;
    }

    // One instance dies: the other takes every message from then on (and, alone, stores each tag's last value).
    const long long before = written(inst[1].metrics_port, "c1");
    ASSERT_NO_FATAL_FAILURE(kill(0));
    load(n, 2 * n);
    EXPECT_TRUE(wait_for([&] {
        return rows("select count(*) from c1") == 2 * per_kind &&
               rows("select count(*) from dados where tag = 't1'") == 2 * per_kind;
    }, 60s)) << rows("select count(*) from c1") << "\n" << diagnostics();
    EXPECT_EQ(rows("select count(distinct (sensor, valor)) from c1"), 2 * per_kind);
    EXPECT_EQ(written(inst[1].metrics_port, "c1") - before, per_kind);
    for (const auto& s : sensors)
        EXPECT_EQ(db().scalar("select valor from resumo_ultimosvalores where sensorid = '" + s + "' and tagmtconnect_id = '10'"),
                  std::to_string(2 * n - 1));
    stop(1);
}

// ---- the H1 summaries of the group ----

struct summary {
    std::string serial, valor, anterior;
    bool operator==(const summary&) const = default;
};
std::ostream& operator<<(std::ostream& o, const summary& s) { return o << s.serial << ":" << s.anterior << "->" << s.valor; }

class ScaleOutSummaries : public ScaleOut {
protected:
    void SetUp() override {
        ScaleOut::SetUp();
        db().exec("insert into tsensor (tsensor_id) values ('M0001'), ('M0002'), ('M0003'), ('P9999')");
        resumos.subscribe("/IoT/+/RESUMO");
    }

    // Whether instance n's log says it took the lead.
    bool led(std::size_t n) const {
        return todays_log(inst[n].base.path()).find("[Liderança] assumida") != std::string::npos;
    }
    std::vector<summary> received(bool probe) const {
        std::vector<summary> out;
        for (const auto& m : resumos.messages()) {
            std::string line = m.payload;
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
            const auto f = split(line, '|');
            if (f.size() != 8 || (f[0] == "P9999") != probe) continue;
            EXPECT_EQ(f[6], "1") << m.payload;
            out.push_back({f[0], f[4], f[7]});
        }
        return out;
    }
    // A probe machine changes its state until a summary of it comes back: the leader holds the H1 filter, and
    // every message published before has been through it.
    bool through_the_leader() {
        const std::size_t seen = received(true).size();
        int k = 0;
        return wait_for([&] {
            if (k++ % 20 == 0) {
                probe_value = probe_value == "1" ? "0" : "1";
                publish("P9999", "H1", probe_value);
            }
            return received(true).size() > seen;
        }, 30s);
    }
    // Publishes the values (machine by machine interleaved) and adds the summaries they must give to `expected`,
    // from each machine's state as the leader knows it.
    void feed(const std::map<std::string, std::vector<std::string>>& values) {
        std::size_t longest = 0;
        for (const auto& [serial, list] : values) longest = std::max(longest, list.size());
        for (std::size_t k = 0; k < longest; ++k)
            for (const auto& [serial, list] : values) {
                if (k >= list.size()) continue;
                publish(serial, "H1", list[k]);
                auto& state = known[serial];
                if (list[k] != state) expected.push_back({serial, state_name(list[k]), state_name(state)});
                state = list[k];
                if (list[k] != "-1") ++h1_rows;
            }
    }
    // Every expected summary came, once, in order per machine; and the H1 history holds each value once.
    void check() {
        EXPECT_TRUE(wait_for([&] { return received(false).size() >= expected.size(); }, 30s)) << diagnostics();
        ASSERT_TRUE(through_the_leader());
        std::map<std::string, std::vector<summary>> want, got;
        for (const auto& s : expected) want[s.serial].push_back(s);
        for (const auto& s : received(false)) got[s.serial].push_back(s);
        EXPECT_EQ(got, want);
        EXPECT_TRUE(wait_for([&] { return rows("select count(*) from h1") == h1_rows; }, 30s))
            << rows("select count(*) from h1") << " of " << h1_rows;
    }

    mqtt_probe resumos{broker};
    std::string probe_value = "0";
    std::map<std::string, std::string> known{{"M0001", "-1"}, {"M0002", "-1"}, {"M0003", "-1"}};
    std::vector<summary> expected;
    long long h1_rows = 0;
};

TEST_F(ScaleOutSummaries, OneLeaderMakesThemAndTheOtherTakesOverWhenItDies) {
    // A summary that one instance stored while the broker was away goes out when it connects, leader or not.
    const auto pending = inst[1].base.path() / "Velmora_SMPSensor" / "resumos";
    std::filesystem::create_directories(pending);
    std::ofstream(pending / "S00091700000000") << "S0009|2024-03-05T14:07:09.123-03:00|H1|99|STOP|3600|1|ACTIVE\r\n";
    expected.push_back({"S0009", "STOP", "ACTIVE"});

    ASSERT_NO_FATAL_FAILURE(start(0));
    ASSERT_NO_FATAL_FAILURE(start(1));
    ASSERT_TRUE(wait_for([&] { return led(0) || led(1); }, 30s)) << diagnostics();
    const std::size_t first = led(0) ? 0 : 1;
    const std::size_t other = 1 - first;
    EXPECT_TRUE(wait_for([&] { return std::filesystem::is_empty(pending); }, 30s)) << diagnostics();
    for (const auto* s : {"M0001", "M0002", "M0003"}) publish(s, "PERSISTIRDADOSBRUTOS", "1");
    ASSERT_TRUE(through_the_leader()) << diagnostics();

    feed({{"M0001", {"1", "1", "0", "0", "1", "-1", "1"}}, {"M0002", {"0", "1", "0", "1"}}, {"M0003", {"1", "2", "1"}}});
    ASSERT_NO_FATAL_FAILURE(check());
    EXPECT_FALSE(led(other));

    // What the summaries' consumer stores: the next leader starts from it.
    for (const auto& [serial, state] : known)
        db().exec("insert into resumodetalhes (sensor_id, tagmtconnectid, valor) values ('" + serial + "', '99', '" +
                  state_name(state) + "')");
    for (auto& [serial, state] : known) state = state == "-1" ? "-1" : state == "0" ? "0" : "1";

    ASSERT_NO_FATAL_FAILURE(kill(first));
    ASSERT_TRUE(wait_for([&] { return led(other); }, 30s)) << diagnostics();
    ASSERT_TRUE(through_the_leader()) << diagnostics();
    // M0001 repeats its stored state first: no summary, the new leader knew it from the database.
    feed({{"M0001", {"1", "0"}}, {"M0002", {"0", "1"}}, {"M0003", {"-1", "1"}}});
    ASSERT_NO_FATAL_FAILURE(check());
    stop(other);
}

// ---- the lock behind the leadership ----

TEST(AdvisoryLeadership, OneHolderAtATimeAndTheLockOutlivesNoSession) {
    pg_server::shared().reset_database();
    platform::pg_params params;
    params.host = "127.0.0.1";
    params.port = pg_server::shared().port();
    params.user = pg_server::user;
    params.password = pg_server::password;
    params.database = pg_server::database;
    struct counts {
        std::atomic<int> gained{0}, lost{0};
    };
    std::array<counts, 2> c;
    const auto make = [&](std::size_t i) {
        advisory_leadership::callbacks events;
        events.gained = [&c, i](platform::pg_connection&) { ++c[i].gained; };
        events.lost = [&c, i] { ++c[i].lost; };
        return std::make_unique<advisory_leadership>(params, leadership_key("teste"), 50ms, std::move(events));
    };
    const auto gains = [&] { return c[0].gained + c[1].gained; };
    const auto holders = [&] {
        return pg_server::shared().scalar("select count(*) from pg_locks where locktype = 'advisory' and granted");
    };

    std::array<std::unique_ptr<advisory_leadership>, 2> l{make(0), nullptr};
    ASSERT_TRUE(wait_for([&] { return c[0].gained == 1; }));
    l[1] = make(1);

    // The server ends the holder's session: it says so, and one of the two holds the lock again.
    pg_server::shared().exec(
        "select pg_terminate_backend(pid) from pg_locks where locktype = 'advisory' and granted");
    ASSERT_TRUE(wait_for([&] { return c[0].lost == 1 && gains() == 2; }));
    EXPECT_EQ(holders(), "1");

    // The holder stops: its session ends and the other takes over.
    const std::size_t holder = c[1].gained == 1 ? 1 : 0;
    l[holder].reset();
    ASSERT_TRUE(wait_for([&] { return gains() == 3; }));
    EXPECT_EQ(c[1 - holder].gained, holder == 1 ? 2 : 1);
    EXPECT_EQ(holders(), "1");
    EXPECT_EQ(c[0].lost + c[1].lost, 1);
}

}  // namespace
}  // namespace dadosbrutos::testing
