// What a broken or hostile publisher can do to the daily log, against the real executable: no forged line, and a
// flood of unknown messages costs a bounded amount of log while the collection keeps its pace.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "service/executable_harness.h"
#include "service/service_harness.h"
#include "support/mqtt_probe.h"

namespace dadosbrutos::testing {
namespace {

using namespace std::chrono_literals;

std::uintmax_t log_bytes(const std::filesystem::path& base) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base / "Log", ec))
        if (e.path().extension() == ".log") total += e.file_size(ec);
    return total;
}

// A sample of the exposition ("name{labels}" as written), or -1 when absent.
double metric(int port, const std::string& sample) {
    httplib::Client http("127.0.0.1", port);
    const auto r = http.Get("/metrics");
    if (!r || r->status != 200) return -1;
    std::istringstream in(r->body);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(sample + " ")) return std::stod(line.substr(sample.size() + 1));
    return -1;
}

TEST(HostileInput, PayloadsNeitherForgeLinesNorFloodTheLog) {
    auto& db = pg_server::shared();
    db.reset_database();
    // While the collector's queue is full it stops reading and the broker holds the rest: here all of it (its
    // default keeps 1,000 QoS 0 messages a client and drops the others).
    broker_options holds_everything;
    holds_everything.extra_config = {"max_queued_messages 0"};
    mqtt_broker broker(holds_everything);
    temp_dir base;
    const int port = free_tcp_port();
    collector_process service(broker, base.path(), port);
    ASSERT_TRUE(service.started()) << service.child().output();
    mqtt_probe publisher(broker);

    // An H1 of a sensor nobody switched on is an unknown message: its payload goes to the log.
    const std::string forged = "x\r\n01/01 00:00:00  Serviço parado\n\x1b[2J";
    publisher.publish("/IoT/AB1/H1", forged, 1);
    ASSERT_TRUE(wait_for([&] { return todays_log(base.path()).find("Serviço parado") != std::string::npos; }, 20s));
    const std::string text = todays_log(base.path());
    EXPECT_EQ(text.find("\r\n01/01 00:00:00"), std::string::npos) << text;
    EXPECT_NE(text.find("x\\r\\n01/01 00:00:00  Serviço parado\\n\\x1b[2J"), std::string::npos) << text;

    const auto before = log_bytes(base.path());
    constexpr int flood = 20000;
    std::string payload(10 * 1024, 'p');
    for (int i = 0; i < flood; ++i) {
        payload.replace(0, 8, std::to_string(10000000 + i));  // each one different: none is a repeat
        publisher.publish("/IoT/AB1/H1", payload, 1);
    }
    const std::string h1 = "dadosbrutos_mensagens_recebidas_total{tipo=\"H1\"}";
    ASSERT_TRUE(wait_for([&] { return metric(port, h1) >= flood + 1; }, 120s)) << metric(port, h1);
    publisher.publish("/IoT/S0001/C1", "depois", 1);
    EXPECT_TRUE(wait_for([&] { return db.scalar("select count(*) from c1 where valor = 'depois'") == "1"; }, 20s));
    const auto grown = log_bytes(base.path()) - before;
    std::printf("log grown by %.1f MB for %d unknown 10 KB messages\n", static_cast<double>(grown) / 1e6, flood);
    EXPECT_LE(grown, 16u << 20);
}

// A payload over MaxBytesMensagem (default 1 MB) is refused: one line with its topic and size, counted as received
// and discarded, never stored; one just under the bound is stored whole.
TEST(HostileInput, APayloadOverTheBoundIsRefusedWithOneLine) {
    auto& db = pg_server::shared();
    db.reset_database();
    mqtt_broker broker;
    temp_dir base;
    const int port = free_tcp_port();
    collector_process service(broker, base.path(), port);
    ASSERT_TRUE(service.started()) << service.child().output();
    mqtt_probe publisher(broker);

    const std::string topic = "/IoT/S0001/C1";
    const std::string c1 = "dadosbrutos_mensagens_recebidas_total{tipo=\"C1\"}";
    const std::string refused = "dadosbrutos_descartados_total{motivo=\"payload_grande\",intencional=\"false\"}";
    EXPECT_EQ(metric(port, refused), 0);
    publisher.publish(topic, std::string(2 << 20, 'g'), 1);
    publisher.publish(topic, std::string((1 << 20) - 64, 'p'), 1);
    ASSERT_TRUE(wait_for([&] {
        return db.scalar("select count(*) from c1 where length(valor) = " + std::to_string((1 << 20) - 64)) == "1";
    }, 20s));
    EXPECT_EQ(metric(port, refused), 1);
    EXPECT_EQ(metric(port, c1), 2);
    EXPECT_EQ(db.scalar("select count(*) from c1"), "1");

    const std::string text = todays_log(base.path());
    std::size_t lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        EXPECT_LT(line.size(), 2048u);
        if (line.find("grande demais") == std::string::npos) continue;
        ++lines;
        EXPECT_NE(line.find(topic + " (2097152 bytes"), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1u) << text;
}

// The database frozen (every process stopped, connections left open) while an ignore-list reload arrives: the
// main loop keeps turning (/livez answers within 5 s all along, past its 10 s staleness bound), and once the
// database thaws the list is applied and every value published meanwhile is stored.
TEST(HostileInput, AFrozenDatabaseNeverHoldsTheMainLoop) {
    auto& db = pg_server::shared();
    db.reset_database();
    db.exec("insert into tsensor (tsensor_id, tsensor_dadosbrutos_ignore_flag) values ('M0001', false)");
    mqtt_broker broker;
    temp_dir base;
    const int port = free_tcp_port();
    collector_process service(broker, base.path(), port);
    ASSERT_TRUE(service.started()) << service.child().output();
    mqtt_probe publisher(broker);
    mqtt_probe summaries(broker);
    summaries.subscribe("/IoT/+/RESUMO");
    const auto summaries_of = [&](const std::string& serial) {
        return summaries.messages_on("/IoT/" + serial + "/RESUMO").size();
    };
    // One round of H1 changes for both machines, closed by M0003's summary (never ignored; its first value, before
    // the seed, makes none): whether M0001 made one too, or nothing when the round did not close.
    enum class outcome { open, ignored, summarised };
    int round = 0;
    const auto h1_round = [&] {
        const auto before = summaries_of("M0001");
        const auto control = summaries_of("M0003");
        const std::string value = ++round % 2 ? "1" : "0";
        publisher.publish("/IoT/M0001/H1", value, 1);
        publisher.publish("/IoT/M0003/H1", value, 1);
        if (!wait_for([&] { return summaries_of("M0003") > control; }, 5s)) return outcome::open;
        return summaries_of("M0001") > before ? outcome::summarised : outcome::ignored;
    };
    ASSERT_TRUE(wait_for([&] { return h1_round() == outcome::summarised; }, 40s));  // seeded, M0001 not ignored

    db.exec("update tsensor set tsensor_dadosbrutos_ignore_flag = true where tsensor_id = 'M0001'");
    const std::string control = "dadosbrutos_mensagens_recebidas_total{tipo=\"controle\"}";
    const double reloads = metric(port, control);
    db.freeze();
    struct thaw_at_exit {
        pg_server& db;
        ~thaw_at_exit() { db.thaw(); }
    } thaw{db};
    publisher.publish(std::string(ReloadIgnoreListTopic), "", 1);
    constexpr int during = 5;
    for (int i = 0; i < during; ++i) publisher.publish("/IoT/S0001/C1", "durante " + std::to_string(i), 1);
    ASSERT_TRUE(wait_for([&] { return metric(port, control) > reloads; }, 10s));  // taken by the main loop

    httplib::Client http("127.0.0.1", port);
    http.set_connection_timeout(5);
    http.set_read_timeout(5);
    const auto window = std::chrono::steady_clock::now() + 15s;
    int probes = 0;
    while (std::chrono::steady_clock::now() < window) {
        const auto r = http.Get("/livez");
        ASSERT_TRUE(r) << "no answer within 5 s after " << probes << " probes";
        ASSERT_EQ(r->status, 200) << r->body;
        ++probes;
        std::this_thread::sleep_for(250ms);  // the pace of the probes, not a wait for anything
    }
    EXPECT_NE(todays_log(base.path()).find("Loading ignore list..."), std::string::npos);

    db.thaw();
    EXPECT_TRUE(wait_for([&] { return db.scalar("select count(*) from c1 where valor like 'durante %'") ==
                                      std::to_string(during); }, 90s));
    EXPECT_TRUE(wait_for([&] { return h1_round() == outcome::ignored; }, 60s));  // the reloaded list ignores it
}

}  // namespace
}  // namespace dadosbrutos::testing
