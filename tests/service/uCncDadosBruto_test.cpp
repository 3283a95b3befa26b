#include "service/uCncDadosBruto.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "persistence/receive_journal.h"
#include "service/service_harness.h"
#include "support/mqtt_probe.h"

namespace dadosbrutos::testing {
namespace {

using namespace std::chrono_literals;

class TCncDadosBrutoTest : public ::testing::Test {
protected:
    void SetUp() override { pg_server::shared().reset_database(); }
    std::string count(const std::string& table) { return pg_server::shared().scalar("select count(*) from " + table); }
    bool wait_rows(const std::string& table, int n) {
        return wait_for([&] { return count(table) == std::to_string(n); }, 15s);
    }
};

TEST_F(TCncDadosBrutoTest, ConnectsSubscribesAndAnnouncesItself) {
    mqtt_probe probe(mqtt_broker::shared());
    probe.subscribe("/IoT/SRV/DADOSBRUTOS");
    package_harness h;
    h.start();
    ASSERT_TRUE(h.wait_connected());
    EXPECT_TRUE(probe.wait_for_message([](auto& m) { return m.payload == "1PC01"; }));
    {
        mqtt_probe late(mqtt_broker::shared());  // a late subscriber gets the retained status
        late.subscribe("/IoT/SRV/DADOSBRUTOS");
        EXPECT_TRUE(late.wait_for_message([](auto& m) { return m.payload == "1PC01" && m.retain; }));
    }
    for (const char* line : {"Mqtt configured to 127.0.0.1:", "[GetStatusMessage] mudança de status:",
                             "(MQTT) Conectando...", "(MQTT) Conectado.", "[StartMQTTHandlers] Iniciado com sucesso!"})
        EXPECT_TRUE(h.log->wait_for(line)) << line;
    EXPECT_TRUE(h.log->containing("(using SSL)").empty());

    // The stop announces "0", retained, before it disconnects.
    h.stop();
    EXPECT_TRUE(probe.wait_for_message([](auto& m) { return m.payload == "0"; }));
    EXPECT_TRUE(wait_for([&] { return !h.connected(); }));
    mqtt_probe late(mqtt_broker::shared());
    late.subscribe("/IoT/SRV/DADOSBRUTOS");
    EXPECT_TRUE(late.wait_for_message([](auto& m) { return m.payload == "0" && m.retain; }));
    EXPECT_FALSE(h.log->containing("[StopService] parando...").empty());
}

TEST_F(TCncDadosBrutoTest, EveryMessageKindEndsInItsTableOrTopic) {
    auto& db = pg_server::shared();
    db.exec("insert into tsensor (tsensor_id, tsensor_dadosbrutos_ignore_flag) values ('M0012', false);"
            "insert into ttagmtconnect (ttagmtconnect_id, ttagmtconnect_descricao) values ('12', 'Rotação')");
    package_harness h;
    h.start();
    ASSERT_TRUE(h.wait_connected());
    mqtt_probe probe(mqtt_broker::shared());
    probe.subscribe("/IoT/+/RESUMO");
    probe.subscribe("/IoT/DADOSBRUTOS/RESPONSE");

    // DADOS and D1 arrive only once persistence is switched on for the sensor.
    probe.publish("/IoT/M0012/DADOS", "1|10");
    probe.publish("/IoT/M0012/PERSISTIRDADOSBRUTOS", "1");
    ASSERT_TRUE(h.log->wait_for("Iniciado com sucesso"));
    ASSERT_TRUE(wait_for([&] {
        probe.publish("/IoT/M0012/D1", "7");
        return count("d1") != "0";
    }));
    probe.publish("/IoT/M0012/DADOS", "12|300");
    probe.publish("/IoT/M0012/C1", "5");
    probe.publish("/IoT/M0012/HORIMETRO", "1234");
    probe.publish("/IoT/M0012/H1", "1");
    probe.publish("/IoT/M0012/H1", "0");
    probe.publish("/IoT/M0012/DADOSPLUS", "12|800");
    probe.publish("/IoT/M0012/ALARME", "  Falha no eixo X\r\n");
    probe.publish("/IoT/M0012/MENSAGEM", "Troca de ferramenta");
    probe.publish("/IoT/DADOSBRUTOS/ISALIVE", "?");

    EXPECT_TRUE(wait_rows("dados", 1));
    EXPECT_EQ(db.scalar("select tag || '=' || valor from dados"), "12=300");
    EXPECT_TRUE(wait_rows("c1", 1));
    EXPECT_TRUE(wait_rows("horimetro", 1));
    EXPECT_TRUE(wait_rows("h1", 2));
    EXPECT_TRUE(wait_rows("talarme", 2));
    EXPECT_EQ(db.scalar("select talarme_desc from talarme where talarme_tipo = 'ALARME'"), "Falha no eixo X");
    EXPECT_TRUE(wait_for([&] {
        return db.scalar("select valor || '/' || coalesce(tagmtconnect_descricao, '') from resumo_ultimosvalores") ==
               "800/Rotação";
    }));
    // The machine changed state (seeded as powered off, then 1, then 0): the last summary goes from ACTIVE to STOP.
    ASSERT_TRUE(wait_for([&] { return probe.messages_on("/IoT/M0012/RESUMO").size() == 2; }));
    const auto resumo = probe.messages_on("/IoT/M0012/RESUMO").back().payload;
    EXPECT_EQ(resumo.rfind("M0012|", 0), 0u) << resumo;
    EXPECT_NE(resumo.find("|H1|99|STOP|"), std::string::npos) << resumo;
    EXPECT_EQ(resumo.substr(resumo.size() - 9), "|1|ACTIVE") << resumo;
    // The is-alive request is answered, and then logged as claimed by nobody.
    EXPECT_TRUE(probe.wait_for_message([](auto& m) { return m.payload == "ISALIVE|YES" && !m.retain; }));
    EXPECT_TRUE(h.log->wait_for("Tópico ou payload desconhecido: /IoT/DADOSBRUTOS/ISALIVE / ?"));

    // Switching off unsubscribes: later DADOS values of the sensor do not arrive.
    probe.publish("/IoT/M0012/PERSISTIRDADOSBRUTOS", "0");
    probe.publish("/IoT/M0012/C1", "6");
    ASSERT_TRUE(wait_rows("c1", 2));  // the switch went before this C1 and was handled first
    probe.publish("/IoT/M0012/DADOS", "12|301");
    probe.publish("/IoT/M0012/C1", "7");
    ASSERT_TRUE(wait_rows("c1", 3));
    EXPECT_EQ(count("dados"), "1");
}

TEST_F(TCncDadosBrutoTest, UnknownTopicIsLoggedAsUtf8WithInvalidBytesReplaced) {
    package_harness h;
    h.start();
    ASSERT_TRUE(h.wait_connected());
    mqtt_probe probe(mqtt_broker::shared());
    // A three-character sensor id: no handler claims it.
    probe.publish("/IoT/AB1/H1", "ação\xff");
    EXPECT_TRUE(h.log->wait_for("Tópico ou payload desconhecido: /IoT/AB1/H1 / ação\xEF\xBF\xBD"))
        << ::testing::PrintToString(h.log->lines());
}

TEST_F(TCncDadosBrutoTest, ReloadOfTheIgnoreListReadsTheFlagsAgain) {
    auto& db = pg_server::shared();
    db.exec("insert into tsensor (tsensor_id, tsensor_dadosbrutos_ignore_flag) values ('M0012', false), ('S0001', false)");
    package_harness h;
    h.start();
    ASSERT_TRUE(h.wait_connected());
    ASSERT_TRUE(h.log->wait_for("0 hardwares ignored"));
    db.exec("update tsensor set tsensor_dadosbrutos_ignore_flag = true");
    mqtt_probe probe(mqtt_broker::shared());
    probe.publish("/IoT/DADOSBRUTOS/RELOAD_IGNORE_LIST", "");
    EXPECT_TRUE(h.log->wait_for("2 hardwares ignored"));
}

TEST_F(TCncDadosBrutoTest, RefusedDatabaseVersionEndsTheStartWithoutBrokerConnection) {
    pg_server::shared().exec("insert into versao (id) values (11)");
    package_harness h;
    h.start();
    EXPECT_TRUE(h.log->wait_for("A versão esperada não é a mesma do banco de dados"));
    EXPECT_TRUE(h.log->containing("(MQTT) Conectando...").empty());
    EXPECT_FALSE(h.connected());
}

// Without a configuration there is no broker to try: the reason is logged once and no restart is asked for.
TEST_F(TCncDadosBrutoTest, MissingConfigurationIsLoggedWithTheReasonAndRestartsNothing) {
    package_harness h;
    std::filesystem::remove(h.base.path() / "config" / "conf.json");
    const auto marker = h.base.path() / "reiniciado";
    h.write_ini("ComandoReinicio", "touch '" + marker.string() + "'");
    h.start();
    EXPECT_TRUE(h.log->wait_for("[PreStartService] gere um arquivo de configuração pelo VelmoraRC primeiro"));
    ASSERT_TRUE(h.log->wait_for("[ConectarComServico] Nenhum broker MQTT configurado"));
    const auto line = h.log->containing("[ConectarComServico] Nenhum broker MQTT configurado");
    ASSERT_EQ(line.size(), 1u) << ::testing::PrintToString(h.log->lines());
    EXPECT_TRUE(h.log->containing("Servidor indisponível").empty());
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(h.connected());
}

TEST_F(TCncDadosBrutoTest, AStartAfterAStopBehavesLikeTheFirst) {
    package_harness h;
    h.start();
    ASSERT_TRUE(h.wait_connected());
    h.stop();
    ASSERT_TRUE(wait_for([&] { return !h.connected(); }));
    h.log->clear();
    h.start();
    ASSERT_TRUE(h.wait_connected());
    EXPECT_TRUE(h.log->wait_for("(MQTT) Conectado."));
    EXPECT_TRUE(h.log->wait_for("[StartMQTTHandlers] Iniciado com sucesso!"));
    mqtt_probe probe(mqtt_broker::shared());
    probe.publish("/IoT/M0012/C1", "1");
    EXPECT_TRUE(wait_rows("c1", 1));
}

// QoS 0 messages an earlier process read and did not get into the spool wait in its receive journal: the next start
// stores them with their first receive time, ahead of new messages, once.
TEST_F(TCncDadosBrutoTest, MessagesLeftInTheReceiveJournalAreStoredWithTheirReceiveTime) {
    package_harness h;
    std::tm when{};
    when.tm_year = 2021 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 4;
    when.tm_hour = 5;
    when.tm_min = 6;
    when.tm_sec = 7;
    when.tm_isdst = -1;
    const std::int64_t received_us = std::int64_t(std::mktime(&when)) * 1'000'000 + 250'000;
    std::filesystem::create_directories(h.base.path() / "spool");
    {
        receive_journal left(h.base.path() / "spool" / "entrada");
        ASSERT_TRUE(left.open());
        left.keep("/IoT/M0012/C1", "77", received_us);
        left.keep("/IoT/DADOSBRUTOS/ISALIVE", "", received_us);  // long gone: not answered
    }
    mqtt_probe probe(mqtt_broker::shared());
    probe.subscribe("/IoT/DADOSBRUTOS/RESPONSE");
    probe.subscribe("/IoT/SRV/DADOSBRUTOS");
    const auto announced = [&] {
        return probe.wait_for_message([](auto& m) { return m.payload == "1PC01"; });  // subscribed by then
    };
    h.start();
    ASSERT_TRUE(announced());
    probe.clear();
    probe.publish("/IoT/M0012/C1", "78");
    ASSERT_TRUE(wait_rows("c1", 2));
    auto& db = pg_server::shared();
    EXPECT_EQ(db.scalar("select to_char(data, 'YYYY-MM-DD HH24:MI:SS') from c1 where valor = '77'"),
              "2021-03-04 05:06:07");
    EXPECT_EQ(db.scalar("select string_agg(valor, ',' order by id) from c1"), "77,78");
    EXPECT_FALSE(h.log->containing("1 mensagem(ns) QoS 0 lida(s) antes da última parada").empty());
    EXPECT_TRUE(probe.messages_on("/IoT/DADOSBRUTOS/RESPONSE").empty());
    h.stop();
    ASSERT_TRUE(wait_for([&] { return !h.connected(); }));
    h.log->clear();
    probe.clear();
    h.start();  // what was stored is released: nothing comes again
    ASSERT_TRUE(announced());
    probe.publish("/IoT/M0012/C1", "79");
    ASSERT_TRUE(wait_rows("c1", 3));
    EXPECT_TRUE(h.log->containing("lida(s) antes da última parada").empty());
}

TEST_F(TCncDadosBrutoTest, ReconnectsAfterTheBrokerRestartsAndRunsTheRestartCommand) {
    mqtt_broker broker;  // a broker of its own: this test restarts it
    package_harness h(broker.port());
    const auto marker = h.base.path() / "reiniciado";
    h.write_ini("ComandoReinicio", "touch '" + marker.string() + "'");
    h.start();
    ASSERT_TRUE(h.wait_connected());
    broker.restart();
    EXPECT_TRUE(h.log->wait_for("(MQTT) Conexão perdida, reniciando..."));
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(marker); }));
    // The reconnection timer tries again 5 seconds later and the chain is rebuilt.
    h.log->clear();
    EXPECT_TRUE(h.log->wait_for("[StartMQTTHandlers] Iniciado com sucesso!", 20s));
    mqtt_probe probe(broker);
    probe.publish("/IoT/M0012/C1", "1");
    EXPECT_TRUE(wait_rows("c1", 1));
}

// The broker connection comes back while the database is down: the chain is built all the same, the service
// announces itself, rows wait for the database, and the H1 hardware handler is seeded once it answers.
TEST_F(TCncDadosBrutoTest, AConnectionWhileTheDatabaseIsDownStoresEverythingOnceItReturns) {
    mqtt_broker broker;
    pg_server db;
    db.reset_database();
    package_harness h(broker.port(), db.port());
    h.write_ini("ComandoReinicio", "true");
    h.start();
    ASSERT_TRUE(h.wait_connected());
    mqtt_probe status(broker);
    status.subscribe("/IoT/SRV/DADOSBRUTOS");
    ASSERT_TRUE(status.wait_for_message([](auto& m) { return m.payload == "1PC01"; }));

    db.stop();
    status.clear();
    broker.restart();
    ASSERT_TRUE(h.log->wait_for("Sensores de hardware não carregados", 20s));
    ASSERT_TRUE(h.wait_connected());
    EXPECT_TRUE(status.wait_for_message([](auto& m) { return m.payload == "1PC01"; }, 15s));
    mqtt_probe probe(broker);
    for (int i = 0; i < 3; ++i) probe.publish("/IoT/M0012/C1", std::to_string(i));

    db.start();
    EXPECT_TRUE(wait_for([&] { return db.scalar("select count(*) from c1") == "3"; }, 30s));
    EXPECT_TRUE(wait_for([&] { return h.log->containing("hardware sensors loaded").size() >= 2; }, 20s));
}

// A chain that cannot be built (here the summaries' folder is a file) is never announced: the service leaves
// and tries a new connection 5 s later.
TEST_F(TCncDadosBrutoTest, WithoutAChainTheServiceDoesNotAnnounceItself) {
    mqtt_probe status(mqtt_broker::shared());
    status.subscribe("/IoT/SRV/DADOSBRUTOS");
    package_harness h;
    std::ofstream(h.base.path() / "Velmora_SMPSensor") << "x";
    h.start();
    ASSERT_TRUE(wait_for([&] { return h.log->containing("sem cadeia de handlers").size() >= 2; }, 20s));
    EXPECT_FALSE(status.wait_for_message([](auto& m) { return m.payload == "1PC01"; }, 1s));
}

// A broker with a TLS listener whose certificate (for 127.0.0.1) comes from a throwaway authority.
struct tls_broker {
    temp_dir certs_dir;
    test_certificates certs = make_test_certificates(certs_dir.path(), "127.0.0.1");
    int port = free_tcp_port();
    mqtt_broker broker{options()};
    broker_options options() const {
        broker_options o;
        o.extra_config = tls_listener_config(port, certs);
        return o;
    }
};

TEST_F(TCncDadosBrutoTest, TlsVerifiesTheBrokerAgainstTheConfiguredAuthority) {
    tls_broker tls;
    const int tls_port = tls.port;
    package_harness h(tls_port, pg_server::shared().port(), true);
    h.write_ini("CertificadoCA", tls.certs.ca_file.string());
    h.start();
    ASSERT_TRUE(h.wait_connected()) << ::testing::PrintToString(h.log->lines());
    EXPECT_FALSE(h.log->containing("Mqtt configured to 127.0.0.1:" + std::to_string(tls_port) + " (using SSL)").empty());
    EXPECT_TRUE(h.log->containing("TLSInseguro").empty());
}

TEST_F(TCncDadosBrutoTest, TlsRefusesAForeignCertificateUnlessVerificationIsTurnedOff) {
    tls_broker tls;
    const int tls_port = tls.port;
    {
        // The system's authorities do not know the test's own authority.
        package_harness h(tls_port, pg_server::shared().port(), true);
        h.write_ini("ComandoReinicio", "true");
        h.start();
        EXPECT_TRUE(h.log->wait_for("(MQTT) Conexão rejeitada: Servidor indisponível..."));
        EXPECT_FALSE(h.connected());
    }
    package_harness h(tls_port, pg_server::shared().port(), true);
    h.write_ini("TLSInseguro", "1");
    h.start();
    ASSERT_TRUE(h.wait_connected());
    EXPECT_TRUE(h.log->wait_for("TLS sem verificação do certificado do broker (TLSInseguro=1)"));
}

// Another client that connects with the service's persistent client id throws it off right after each acceptance
// (and takes the messages queued for the session): said once, as a likely takeover, and from then on retried with a
// growing pause instead of the restart that a lost connection brings.
TEST_F(TCncDadosBrutoTest, ASessionTakenOverIsSaidOnceAndRetriedWithoutRestarts) {
    mqtt_broker broker;  // of its own: a service thrown off leaves its retained status behind
    package_harness h(broker.port());
    h.write_ini("SessaoPersistente", "1");
    h.start();
    ASSERT_TRUE(h.wait_connected());
    probe_options same_id;
    same_id.client_id = "TarvoDadosBrutos-PC01";  // the service's, from the computer name
    same_id.clean_session = false;
    mqtt_probe other(broker, same_id);  // connects again a second after each time it is thrown off
    constexpr std::string_view kTakeover = "provavelmente outro cliente conecta com o mesmo client id";
    ASSERT_TRUE(h.log->wait_for(kTakeover, 60s)) << ::testing::PrintToString(h.log->lines());
    const auto restarts = h.log->containing("Conexão perdida, reniciando").size();
    const auto accepted = h.log->containing("(MQTT) Conectado.").size();
    // The next acceptance, after the pause, and its loss to the other client.
    ASSERT_TRUE(wait_for([&] { return h.log->containing("(MQTT) Conectado.").size() > accepted && !h.connected(); },
                         60s));
    EXPECT_TRUE(other.wait_connected(10s));
    EXPECT_EQ(h.log->containing("Conexão perdida, reniciando").size(), restarts);
    EXPECT_EQ(h.log->containing(kTakeover).size(), 1u);
}

// Why an attempt failed is in the log, whatever the reason: nobody listening, a name that does not resolve, a broker
// that refuses the credentials, a certificate that does not verify.
TEST_F(TCncDadosBrutoTest, EveryFailedAttemptLogsItsReason) {
    tls_broker tls;
    broker_options locked;
    locked.allow_anonymous = false;
    locked.credentials = {{"coletor", "certa"}};
    mqtt_broker guarded(locked);
    const int nobody = free_tcp_port();
    const auto failed = [](const std::string& where) { return "[ConectarComServico] Falha ao conectar ao broker MQTT " + where + ": "; };
    struct Case {
        const char* name;
        std::string host;
        int port;
        bool use_ssl;
        std::string user;
        std::string reason;  // what the log must say
    };
    const Case cases[] = {
        {"ninguém escuta", "127.0.0.1", nobody, false, "", failed("127.0.0.1:" + std::to_string(nobody))},
        {"nome que não resolve", "broker.inexistente.invalid", 1883, false, "", failed("broker.inexistente.invalid:1883")},
        {"credenciais recusadas", "127.0.0.1", guarded.port(), false, "coletor", "(MQTT) Conexão rejeitada: Cliente não autorizado."},
        {"certificado não verificado", "127.0.0.1", tls.port, true, "", "certificate verify failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        package_harness h;
        h.write_ini("ComandoReinicio", "true");
        std::ofstream(h.base.path() / "config" / "conf.json", std::ios::binary)
            << R"({"mqtt":{"broker_hostname":")" << c.host << R"(","port":)" << c.port << R"(,"username":")" << c.user
            << R"(","password":"errada","client_id":"","auto_reconnect":true,"auto_reconnect_interval":10,"use_ssl":)"
            << (c.use_ssl ? "true" : "false") << R"(},"database":{"server":"127.0.0.1","database":")"
            << pg_server::database << R"(","username":")" << pg_server::user << R"(","password":")"
            << pg_server::password << R"(","port":)" << pg_server::shared().port() << "}}\r\n";
        h.start();
        ASSERT_TRUE(h.log->wait_for(c.reason)) << ::testing::PrintToString(h.log->lines());
        // A failure names its cause after the broker's address, not only that it failed.
        const auto line = h.log->containing(c.reason).front();
        if (c.reason.ends_with(": ")) {
            EXPECT_GT(line.size(), line.find(c.reason) + c.reason.size() + 3) << line;
        }
        EXPECT_FALSE(h.connected());
    }
}

TEST_F(TCncDadosBrutoTest, DescriptionAndVersionOfTheFactoryObject) {
    main_loop loop;
    auto package = Factory(loop);
    EXPECT_EQ(package->Versao(), DADOSBRUTOS_VERSION);
    EXPECT_FALSE(package->Online());
    const auto text = package->Descricao();
    EXPECT_EQ(text.rfind("Serviço para persistir em banco os \"Dados Brutos\" recebidos via MQTT:\r\n", 0), 0u);
    EXPECT_NE(text.find("\r\n  publicar:  /IoT/sensor/PERSISTIRDADOSBRUTOS  com payload: 1 =>ativar e 0 =>desativar\r\n"),
              std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 21), "\r\n    /IoT/+/MENSAGEM");
}

}  // namespace
}  // namespace dadosbrutos::testing
