// The real executable under a service manager: the notifications it sends, and a broker outage of a minute that
// heals without a restart storm.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <vector>

#include "service/executable_harness.h"
#include "service/service_harness.h"
#include "support/mqtt_probe.h"
#include "support/notify_receiver.h"

namespace dadosbrutos::testing {
namespace {

using namespace std::chrono_literals;

class Supervision : public ::testing::Test {
protected:
    void SetUp() override {
        pg_server::shared().reset_database();
        write_conf_json(base.path(), broker.port(), pg_server::shared().port());
        std::ofstream(base.path() / "config" / "TCncDadosBruto.ini") << "[Geral]\r\nEsperaGravacaoMs=1000\r\n";
    }
    std::vector<std::string> env(std::vector<std::string> more) const {
        more.push_back("DADOSBRUTOS_HOME=" + base.path().string());
        more.push_back("COMPUTERNAME=PC01");
        return more;
    }
    mqtt_broker broker;
    temp_dir base;
};

// READY once the first attempt is made, WATCHDOG while the main loop turns, STOPPING (with more time) at the stop.
TEST_F(Supervision, NotificationsArriveInOrder) {
    const std::string address = (base.path() / "notify").string();
    notify_receiver manager(address);
    child_process service({}, env({"NOTIFY_SOCKET=" + address, "WATCHDOG_USEC=200000"}));
    std::vector<std::string> seen;
    auto saw = [&](std::string_view state) {
        return wait_for([&] {
            while (auto d = manager.next(10ms)) seen.push_back(*d);
            for (const auto& d : seen)
                if (d.find(state) != std::string::npos) return true;
            return false;
        }, 20s);
    };
    ASSERT_TRUE(saw("READY=1")) << service.output();
    ASSERT_TRUE(saw("WATCHDOG=1"));
    ASSERT_TRUE(saw("STATUS=Broker conectado, banco conectado; "));
    EXPECT_TRUE(saw(" linhas/s gravadas; 0 pendentes"));
    service.signal(SIGTERM);
    ASSERT_TRUE(saw("STOPPING=1"));
    EXPECT_EQ(service.wait_exit(), 0) << todays_log(base.path()) << service.output();
    const auto index_of = [&](std::string_view state) {
        for (std::size_t i = 0; i < seen.size(); ++i)
            if (seen[i].find(state) != std::string::npos) return i;
        return seen.size();
    };
    EXPECT_LT(index_of("READY=1"), index_of("WATCHDOG=1"));
    EXPECT_LT(index_of("WATCHDOG=1"), index_of("STOPPING=1"));
    EXPECT_NE(seen[index_of("STOPPING=1")].find("EXTEND_TIMEOUT_USEC="), std::string::npos);
}

// /metrics counts what arrives; /readyz follows the broker; /livez answers while the main loop turns.
TEST_F(Supervision, MetricsAndHealthOnLoopback) {
    const int port = free_tcp_port();
    std::ofstream(base.path() / "config" / "TCncDadosBruto.ini", std::ios::app)
        << "PortaMetricas=" << port << "\r\nMinutosSilencio=0.05\r\n";
    mqtt_probe status(broker);
    status.subscribe("/IoT/SRV/DADOSBRUTOS");
    child_process service({}, env({}));
    ASSERT_TRUE(status.wait_for_message([](auto& m) { return m.payload == "1PC01"; }, 30s)) << service.output();
    httplib::Client http("127.0.0.1", port);
    auto code = [&](const char* path) {
        const auto r = http.Get(path);
        return r ? r->status : -1;
    };
    EXPECT_EQ(code("/livez"), 200);
    EXPECT_EQ(code("/readyz"), 200);
    EXPECT_EQ(code("/"), 404);

    mqtt_probe publisher(broker);
    for (int i = 0; i < 25; ++i) publisher.publish("/IoT/M0012/C1", std::to_string(i));
    EXPECT_TRUE(wait_for([&] {
        const auto r = http.Get("/metrics");
        return r && r->body.find("dadosbrutos_mensagens_recebidas_total{tipo=\"C1\"} 25\n") != std::string::npos;
    }, 20s));
    const auto metrics = http.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->get_header_value("Content-Type").find("version=0.0.4"), std::string::npos);
    for (const char* name : {"process_resident_memory_bytes ", "dadosbrutos_build_info{", "dadosbrutos_segundos_desde_ultima_mensagem{tipo=\"C1\"} "})
        EXPECT_NE(metrics->body.find(name), std::string::npos) << name;
    // The machine heard, then quiet for longer than MinutosSilencio (3 s here).
    EXPECT_NE(metrics->body.find("dadosbrutos_maquinas_conhecidas "), std::string::npos);
    EXPECT_TRUE(wait_for([&] {
        const auto r = http.Get("/metrics");
        return r && r->body.find("dadosbrutos_maquinas_conhecidas 1\n") != std::string::npos &&
               r->body.find("dadosbrutos_maquinas_silenciosas 1\n") != std::string::npos;
    }, 20s));

    broker.stop();
    EXPECT_TRUE(wait_for([&] { return code("/readyz") == 503; }, 10s));
    const auto why = http.Get("/readyz");
    ASSERT_TRUE(why);
    EXPECT_NE(why->body.find("broker desconectado"), std::string::npos) << why->body;
    EXPECT_EQ(code("/livez"), 200);
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
}

// Under the service manager a lost broker never restarts the process within its first minute: it reconnects by
// itself every 5 s, and when the broker comes back within that minute it carries on.
TEST_F(Supervision, ABrokerOutageHealsInProcess) {
    mqtt_probe status(broker);
    status.subscribe("/IoT/SRV/DADOSBRUTOS");
    child_process service({}, env({"INVOCATION_ID=teste"}));
    ASSERT_TRUE(status.wait_for_message([](auto& m) { return m.payload == "1PC01"; }, 30s)) << service.output();
    broker.stop();
    ASSERT_TRUE(wait_for([&] { return todays_log(base.path()).find("reinício adiado") != std::string::npos; }, 20s))
        << todays_log(base.path());
    // Several failed attempts later it still runs, and it has not asked for a restart.
    ASSERT_TRUE(wait_for([&] {
        const auto log = todays_log(base.path());
        std::size_t n = 0;
        for (auto at = log.find("Servidor indisponível"); at != std::string::npos; at = log.find("Servidor indisponível", at + 1)) ++n;
        return n >= 3;
    }, 30s));
    EXPECT_EQ(service.wait_exit(0ms), -1);
    {
        // Why the attempts fail is said, once a minute for the same reason.
        const auto log = todays_log(base.path());
        const std::string why = "[ConectarComServico] Falha ao conectar ao broker MQTT 127.0.0.1:" + std::to_string(broker.port());
        const auto first = log.find(why);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(why, first + 1), std::string::npos) << log;
    }
    broker.start();
    status.clear();
    ASSERT_TRUE(status.wait_connected(30s));
    EXPECT_TRUE(status.wait_for_message([](auto& m) { return m.payload == "1PC01"; }, 30s)) << todays_log(base.path());
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
}

// After its first minute, a process under the service manager that cannot reach the broker ends with the restart
// status (the manager starts it again), having stopped gracefully.
TEST_F(Supervision, AfterAMinuteTheRestartGoesThroughTheServiceManager) {
    mqtt_probe status(broker);
    status.subscribe("/IoT/SRV/DADOSBRUTOS");
    child_process service({}, env({"INVOCATION_ID=teste"}));
    ASSERT_TRUE(status.wait_for_message([](auto& m) { return m.payload == "1PC01"; }, 30s)) << service.output();
    broker.stop();
    EXPECT_EQ(service.wait_exit(120s), 75) << todays_log(base.path());
    EXPECT_NE(todays_log(base.path()).find("encerrado para reinício"), std::string::npos);
}

// Readiness follows the database: with no spool a database away means nothing can be stored (503 with the
// reason); with the spool rows are safe on disk meanwhile, so the service stays ready and only the gauge says it.
TEST_F(Supervision, ReadinessFollowsTheDatabaseUnlessTheSpoolTakesTheRows) {
    for (const bool with_spool : {false, true}) {
        SCOPED_TRACE(with_spool ? "com spool" : "sem spool");
        pg_server db;
        db.reset_database();
        temp_dir home;
        write_conf_json(home.path(), broker.port(), db.port());
        const int port = free_tcp_port();
        std::ofstream(home.path() / "config" / "TCncDadosBruto.ini")
            << "[Geral]\r\nEsperaGravacaoMs=200\r\nPortaMetricas=" << port << "\r\nMaxSpoolMB="
            << (with_spool ? 64 : 0) << "\r\n";
        child_process service({}, {"DADOSBRUTOS_HOME=" + home.path().string(), "COMPUTERNAME=PC01"});
        httplib::Client http("127.0.0.1", port);
        const auto get = [&](const char* path) {
            const auto r = http.Get(path);
            return r ? std::to_string(r->status) + " " + r->body : std::string("-1");
        };
        ASSERT_TRUE(wait_for([&] { return get("/readyz").starts_with("200"); }, 30s)) << service.output();
        db.stop();
        ASSERT_TRUE(wait_for([&] { return get("/metrics").find("\ndadosbrutos_banco_conectado 0\n") != std::string::npos; }, 15s));
        EXPECT_NE(get("/metrics").find(with_spool ? "\ndadosbrutos_pronto 1\n" : "\ndadosbrutos_pronto 0\n"),
                  std::string::npos);
        if (with_spool) {
            EXPECT_TRUE(get("/readyz").starts_with("200"));
        } else {
            const auto why = get("/readyz");
            EXPECT_TRUE(why.starts_with("503")) << why;
            EXPECT_NE(why.find("banco de dados"), std::string::npos) << why;
        }
        db.start();
        EXPECT_TRUE(wait_for([&] { return get("/readyz").starts_with("200"); }, 15s)) << todays_log(home.path());
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait_exit(), 0);
    }
}

}  // namespace
}  // namespace dadosbrutos::testing
