// The real executable against brokers that misbehave without closing the connection (a relay in front of the real
// broker drops deliveries or refuses subscriptions) and against hosts that never answer a connection attempt.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fd_owner.h"
#include "service/executable_harness.h"
#include "service/service_harness.h"
#include "support/mqtt_probe.h"
#include "support/mqtt_relay.h"
#include "support/notify_receiver.h"

namespace dadosbrutos::testing {
namespace {

using namespace std::chrono_literals;

std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The service's settings: a heartbeat every second, metrics on a port of its own, restarts that do nothing.
void write_settings(const std::filesystem::path& base, int metrics_port) {
    std::ofstream(base / "config" / "TCncDadosBruto.ini")
        << "[Geral]\r\nEsperaGravacaoMs=1000\r\nComandoReinicio=true\r\nIntervaloBatimento=1\r\nPortaMetricas="
        << metrics_port << "\r\n";
}

// The service connected to the broker through the relay, a probe that hears its announcements and one that
// publishes machine data.
class Watchdog : public ::testing::Test {
protected:
    void SetUp() override {
        pg_server::shared().reset_database();
        write_conf_json(base.path(), relay.port(), pg_server::shared().port());
        write_settings(base.path(), metrics_port);
        status.subscribe("/IoT/SRV/DADOSBRUTOS");
    }
    std::unique_ptr<child_process> start_service() {
        return std::make_unique<child_process>(
            std::vector<std::string>{},
            std::vector<std::string>{"DADOSBRUTOS_HOME=" + base.path().string(), "COMPUTERNAME=PC01"});
    }
    bool announced() {
        return status.wait_for_message([](auto& m) { return m.payload == "1PC01"; }, 30s);
    }
    std::string log() const { return todays_log(base.path()); }
    bool logged(std::string_view what, std::chrono::milliseconds bound = 30s) const {
        return wait_for([&] { return log().find(what) != std::string::npos; }, bound);
    }
    std::string metrics() {
        httplib::Client http("127.0.0.1", metrics_port);
        const auto r = http.Get("/metrics");
        return r ? r->body : std::string();
    }
    // A C1 value published now reaches the database.
    bool data_flows(const std::string& value) {
        publisher.publish("/IoT/M0012/C1", value);
        return wait_for([&] {
            return pg_server::shared().scalar("select count(*) from c1 where valor = '" + value + "'") == "1";
        }, 20s);
    }
    void stop(child_process& service) {
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait_exit(30s), 0) << log();
    }

    static constexpr std::string_view kMissed = "Batimento próprio não voltou em 3 s";
    static constexpr std::string_view kResubscribed = "s: assinaturas refeitas";
    static constexpr std::string_view kReconnected = "depois de refazer as assinaturas: conexão refeita";

    mqtt_broker broker;
    mqtt_relay relay{broker.port()};
    temp_dir base;
    const int metrics_port = free_tcp_port();
    mqtt_probe status{broker};
    mqtt_probe publisher{broker};
};

// The broker keeps the connection (pings answered) but delivers nothing on it: the missing heartbeat is noticed,
// the subscriptions made again without effect, and the new connection heals it.
TEST_F(Watchdog, SilentDeliveryIsHealedByANewConnection) {
    auto service = start_service();
    ASSERT_TRUE(announced()) << service->output();
    ASSERT_TRUE(data_flows("1"));
    relay.drop_publishes_on_open_connections();
    ASSERT_TRUE(logged(kResubscribed)) << log() << service->output();
    ASSERT_TRUE(logged(kReconnected)) << log();
    status.clear();
    ASSERT_TRUE(announced()) << log();
    EXPECT_TRUE(data_flows("2")) << log();
    EXPECT_EQ(relay.connections(), 2u);
    EXPECT_GT(relay.publishes_dropped(), 0u);
    const auto text = log();
    EXPECT_EQ(occurrences(text, kResubscribed), 1u) << text;
    EXPECT_EQ(occurrences(text, kReconnected), 1u) << text;
    EXPECT_NE(metrics().find("dadosbrutos_recuperacoes_watchdog_total 2\n"), std::string::npos) << metrics();
    stop(*service);
}

// Where subscribing again is what brings delivery back, the connection stays.
TEST_F(Watchdog, SilentDeliveryIsHealedBySubscribingAgain) {
    auto service = start_service();
    ASSERT_TRUE(announced()) << service->output();
    relay.drop_publishes_until_subscribe();
    ASSERT_TRUE(logged(kResubscribed)) << log() << service->output();
    ASSERT_TRUE(logged("batimento próprio voltou depois de refazer as assinaturas")) << log();
    EXPECT_FALSE(relay.dropping());
    EXPECT_TRUE(data_flows("3")) << log();
    EXPECT_EQ(relay.connections(), 1u);
    const auto text = log();
    EXPECT_EQ(occurrences(text, kMissed), 1u) << text;
    EXPECT_EQ(text.find(kReconnected), std::string::npos) << text;
    EXPECT_NE(metrics().find("dadosbrutos_recuperacoes_watchdog_total 1\n"), std::string::npos) << metrics();
    stop(*service);
}

// A machine that publishes nothing for many heartbeat intervals is no reason for alarm: the heartbeat is the
// service's own, and it is not handed to the handlers.
TEST_F(Watchdog, QuietBrokerNeverTripsIt) {
    mqtt_probe heartbeats(broker);
    heartbeats.subscribe("/IoT/DADOSBRUTOS/+/BATIMENTO");
    auto service = start_service();
    ASSERT_TRUE(announced()) << service->output();
    ASSERT_TRUE(heartbeats.wait_for_count(8, 30s)) << log() << service->output();  // over twice three intervals
    const auto text = log();
    EXPECT_EQ(text.find("Batimento próprio não voltou"), std::string::npos) << text;
    EXPECT_EQ(text.find("Tópico ou payload desconhecido"), std::string::npos) << text;
    const auto m = metrics();
    EXPECT_NE(m.find("dadosbrutos_recuperacoes_watchdog_total 0\n"), std::string::npos) << m;
    EXPECT_EQ(m.find("dadosbrutos_mensagens_recebidas_total{tipo=\"controle\"} 0\n"), std::string::npos) << m;
    EXPECT_NE(m.find("dadosbrutos_broker_conectado 1\n"), std::string::npos) << m;
    const auto topic = heartbeats.messages().front().topic;
    EXPECT_EQ(topic.find_first_of("+#", 0), std::string::npos) << topic;
    stop(*service);
}

// A broker that refuses a subscription in its SUBACK: said in the log, and the filter is subscribed again.
TEST_F(Watchdog, RefusedSubscriptionIsLoggedAndMadeAgain) {
    const std::string filter = "/IoT/+/C1";
    relay.refuse_filters_containing(filter);
    auto service = start_service();
    ASSERT_TRUE(announced()) << service->output();
    ASSERT_TRUE(logged("Assinatura recusada pelo broker: " + filter)) << log();
    EXPECT_GE(relay.refused(filter), 1u);
    relay.refuse_filters_containing("");
    ASSERT_TRUE(wait_for([&] { return relay.granted(filter) >= 1; }, 30s)) << log();
    EXPECT_TRUE(data_flows("4")) << log();
    stop(*service);
}

// Hosts that never complete an attempt: one that never answers the TCP handshake (a listener whose queue is full
// drops it) and one that takes the connection but never answers MQTT. Each attempt ends after 10 s with its reason,
// the next follows, and meanwhile the main loop keeps turning (the service manager's pulse and /livez).
struct SilentHostCase {
    const char* name;
    bool handshake_answered;
};

class ConnectBound : public ::testing::TestWithParam<SilentHostCase> {};

TEST_P(ConnectBound, AnAttemptWithoutAnswerIsAbandonedWhileTheLoopTurns) {
    platform::fd_owner listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0 queues one connection; with that one taken by the filler, every further SYN is dropped.
    ASSERT_EQ(::listen(listener.get(), GetParam().handshake_answered ? 16 : 0), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    platform::fd_owner filler;
    if (!GetParam().handshake_answered) {
        filler.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(filler.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }

    temp_dir base;
    const int metrics_port = free_tcp_port();
    write_conf_json(base.path(), ntohs(address.sin_port), pg_server::shared().port());
    write_settings(base.path(), metrics_port);
    const std::string notify = (base.path() / "notify").string();
    notify_receiver manager(notify);
    child_process service({}, {"DADOSBRUTOS_HOME=" + base.path().string(), "COMPUTERNAME=PC01",
                               "NOTIFY_SOCKET=" + notify, "WATCHDOG_USEC=1000000"});

    // Three attempts begun: the first (from the service's start) and the second (from the reconnection timer, on
    // the main loop) have both run out their time.
    httplib::Client http("127.0.0.1", metrics_port);
    std::size_t pulses = 0;
    std::size_t livez_failures = 0;
    std::size_t livez_answers = 0;
    const bool three_attempts = wait_for([&] {
        while (auto d = manager.next(0ms)) pulses += d->find("WATCHDOG=1") != std::string::npos;
        if (const auto r = http.Get("/livez")) {
            ++livez_answers;
            livez_failures += r->status != 200;
        }
        return occurrences(todays_log(base.path()), "(MQTT) Conectando...") >= 3;
    }, 60s);
    const auto text = todays_log(base.path());
    ASSERT_TRUE(three_attempts) << text << service.output();
    EXPECT_NE(text.find("tempo esgotado ao conectar (10 s)"), std::string::npos) << text;
    EXPECT_EQ(text.find("(MQTT) Conectado."), std::string::npos) << text;
    EXPECT_GT(livez_answers, 0u);
    EXPECT_EQ(livez_failures, 0u);
    EXPECT_GE(pulses, 20u);  // the pulse comes every half second; 25 s of attempts hold about 50
    service.signal(SIGTERM);
    // The manager goes on reading, as the real one does: a full notification socket would hold the sender.
    int exit_status = -1;
    EXPECT_TRUE(wait_for([&] {
        while (manager.next(0ms)) {
        }
        exit_status = service.wait_exit(0ms);
        return exit_status != -1;
    }, 30s)) << todays_log(base.path());
    EXPECT_EQ(exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ConnectBound,
                         ::testing::Values(SilentHostCase{"HandshakeNeverAnswered", false},
                                           SilentHostCase{"MqttNeverAnswered", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dadosbrutos::testing
