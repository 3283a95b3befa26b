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
    mqtt_broker broker;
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

}  // namespace
}  // namespace dadosbrutos::testing
