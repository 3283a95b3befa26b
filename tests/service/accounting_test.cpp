// The metrics account for every message: at a quiet moment what was received is what was written plus what was
// discarded (by reason), and what was written is what the database holds. Real executable, broker and database.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "service/executable_harness.h"
#include "service/service_harness.h"
#include "support/mqtt_probe.h"

namespace dadosbrutos::testing {
namespace {

using namespace std::chrono_literals;

// The samples of a text exposition, by name and labels as written ("name{a=\"x\"}").
std::map<std::string, double> parse_metrics(const std::string& body) {
    std::map<std::string, double> out;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t end = body.find('\n', at);
        const std::string line = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // A last line with no newline is still read, and at moves to the end so the loop stops.
        at = end == std::string::npos ? body.size() : end + 1;
        // Comment lines and lines without a space are skipped.
        if (line.empty() || line.front() == '#') continue;
        // The value is taken after the last space, because label values can contain spaces.
        const std::size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return out;
}

// Adds every labelled sample of a name; an unlabelled sample is not counted, because the key must
// continue with '{'.
double sum_of(const std::map<std::string, double>& m, const std::string& name) {
    double total = 0;
    for (const auto& [key, value] : m)
        if (key.starts_with(name + "{")) total += value;
    return total;
}

class Accounting : public ::testing::Test {
protected:
    void SetUp() override {
        pg_server::shared().reset_database();
        write_conf_json(base.path(), broker.port(), pg_server::shared().port());
        // The service's ini file, with CR LF line ends, points the metrics endpoint at the port
        // that scrape() reads.
        std::ofstream(base.path() / "config" / "TCncDadosBruto.ini")
            << "[Geral]\r\nEsperaGravacaoMs=200\r\nPortaMetricas=" << port << "\r\n";
    }
    std::map<std::string, double> scrape() {
        httplib::Client http("127.0.0.1", port);
        const auto r = http.Get("/metrics");
        // A failed or non-200 request gives an empty map, so the waits below simply try again.
        return r && r->status == 200 ? parse_metrics(r->body) : std::map<std::string, double>{};
    }
    void publish(const std::string& topic, const std::string& payload) {
        publisher.publish(topic, payload, 1);
        // published counts data messages only, so control messages sent through here leave it
        // unchanged.
        if (topic.ends_with("/PERSISTIRDADOSBRUTOS")) return;
        ++published;
    }

    mqtt_broker broker;
    temp_dir base;
    // port is set when the fixture is constructed, so SetUp can already write it into the ini
    // file.
    const int port = free_tcp_port();
    mqtt_probe publisher{broker};
    int published = 0;  // data messages
};

TEST_F(Accounting, ReceivedIsWrittenPlusDiscardedAndWrittenIsWhatTheDatabaseHolds) {
    auto& db = pg_server::shared();
    // The check constraint gives the erro_dados discards counted below a real database failure.
    db.exec("alter table c1 add constraint c1_valor_aceito check (valor <> 'RUIM')");
    mqtt_probe status(broker);
    status.subscribe("/IoT/SRV/DADOSBRUTOS");
    child_process service({}, {"DADOSBRUTOS_HOME=" + base.path().string(), "COMPUTERNAME=PC01"});
    // Nothing is published until the service announces itself on the status topic; the payload
    // carries the COMPUTERNAME given to it.
    ASSERT_TRUE(status.wait_for_message([](auto& m) { return m.payload == "1PC01"; }, 30s)) << service.output();

    // S0001's persistence on (its DADOS and D1 are subscribed then; H1 of a sensor switched off is not kept).
    // The switch has acted once a DADOS value of S0001 is stored; the marks sent before it never came.
    publish("/IoT/S0001/PERSISTIRDADOSBRUTOS", "1");
    int mark = 0;
    // Each round publishes a new mark and waits up to 500 ms for a stored row; the outer wait
    // allows 20 s in all.
    ASSERT_TRUE(wait_for([&] {
        publisher.publish("/IoT/S0001/DADOS", "marca|" + std::to_string(mark++), 1);
        return wait_for([&] { return db.scalar("select count(*) from dados") != "0"; }, 500ms);
    }, 20s)) << todays_log(base.path());
    std::map<std::string, double> m;
    // Only data messages: control and other messages are taken off the total, so the figure
    // compares with published.
    const auto received = [&] { return sum_of(m, "dadosbrutos_mensagens_recebidas_total") -
                                       m["dadosbrutos_mensagens_recebidas_total{tipo=\"controle\"}"] -
                                       m["dadosbrutos_mensagens_recebidas_total{tipo=\"outro\"}"]; };
    ASSERT_TRUE(wait_for([&] {
        m = scrape();
        return received() > 0 && m["dadosbrutos_itens_pendentes"] == 0;
    }, 20s));
    // The marks that arrived count as published, so the balance starts from what the service
    // really received, not from how many marks were sent.
    published = static_cast<int>(received());

    std::map<std::string, int> expected_discards;
    // Each round sends four data messages. Every 20th round, 10 of the 200, adds eight more, so 10
    // discards each are expected for erro_dados, payload_invalido, vazio and nulo_recusado, and 20
    // for ignorado.
    for (int i = 0; i < 200; ++i) {
        publish("/IoT/S0001/C1", std::to_string(i));
        publish("/IoT/S0001/DADOS", std::string("t").append(std::to_string(i % 7)).append("|").append(std::to_string(i)));
        // DADOSPLUS cycles over 10 keys, with value a for the first 100 rounds and b after, so the
        // summary table must end with 10 rows, all b.
        publish("/IoT/S0001/DADOSPLUS", std::to_string(i % 10) + "|" + (i < 100 ? "a" : "b"));
        publish("/IoT/S0002/H1", "1");  // switched off
        if (i % 20 == 0) {
            publish("/IoT/S0001/ALARME", "alarme " + std::to_string(i));
            publish("/IoT/S0001/MENSAGEM", "mensagem " + std::to_string(i));
            publish("/IoT/S0001/C1", "RUIM");  // the database refuses it
            ++expected_discards["erro_dados"];
            publish("/IoT/S0001/DADOS", "sem barra");
            ++expected_discards["payload_invalido"];
            publish("/IoT/S0001/C1", "");
            ++expected_discards["vazio"];
            publish("/IoT/S0001/DADOS", "_interno|1");  // on the ignore list
            publish("/IoT/S0001/ALARME", "normal");
            expected_discards["ignorado"] += 2;
            publish("/IoT/S0001/C1", std::string("n\0l", 3));
            ++expected_discards["nulo_recusado"];
        }
    }

    ASSERT_TRUE(wait_for([&] {
        m = scrape();
        return received() == published && m["dadosbrutos_itens_pendentes"] == 0;
    }, 60s)) << "recebidas " << received() << " de " << published << ", pendentes "
             << m["dadosbrutos_itens_pendentes"] << "\n" << todays_log(base.path());

    const double written = sum_of(m, "dadosbrutos_linhas_gravadas_total");
    const double discarded = sum_of(m, "dadosbrutos_descartados_total");
    // Items recovered from the spool are also written or discarded, so they join received on the
    // left side for the balance to hold.
    EXPECT_EQ(received() + m["dadosbrutos_itens_recuperados_spool_total"], written + discarded);

    const auto written_to = [&](const char* table) {
        return m[std::string("dadosbrutos_linhas_gravadas_total{tabela=\"") + table + "\"}"];
    };
    // Each table's write counter must equal the rows actually in that table.
    for (const char* table : {"c1", "dados", "talarme"})
        EXPECT_EQ(std::to_string(static_cast<long>(written_to(table))),
                  db.scalar(std::string("select count(*) from ") + table)) << table;
    // All 200 numeric C1 values are stored; the RUIM, empty and NUL values are not.
    EXPECT_EQ(db.scalar("select count(*) from c1"), "200");
    EXPECT_EQ(db.scalar("select string_agg(distinct valor, ',') from resumo_ultimosvalores where sensorid = 'S0001'"),
              "b");
    EXPECT_EQ(db.scalar("select count(*) from resumo_ultimosvalores where sensorid = 'S0001'"), "10");

    const auto discarded_for = [&](const std::string& reason, bool intended) {
        return m["dadosbrutos_descartados_total{motivo=\"" + reason + "\",intencional=\"" +
                 (intended ? "true" : "false") + "\"}"];
    };
    // Every H1 of S0002 is discarded as switched off, one per round.
    expected_discards["desligado"] = 200;
    for (const auto& [reason, n] : expected_discards) {
        // Only these three reasons are labelled intentional; every other reason is expected with
        // intencional="false".
        const bool intended = reason == "desligado" || reason == "ignorado" || reason == "vazio";
        EXPECT_EQ(discarded_for(reason, intended), n) << reason;
    }
    // Every DADOSPLUS value is written, unchanged, or replaced by a newer one in the same write.
    EXPECT_EQ(written_to("resumo_ultimosvalores") + discarded_for("inalterado", true) +
                  discarded_for("substituido", true),
              200);
    EXPECT_EQ(m["dadosbrutos_banco_conectado"], 1);
    EXPECT_EQ(m["dadosbrutos_broker_conectado"], 1);
    EXPECT_GT(m["dadosbrutos_gravacao_linhas_count{tabela=\"c1\"}"], 0);

    // SIGTERM must lead to a clean exit with status 0.
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
}

}  // namespace
}  // namespace dadosbrutos::testing
