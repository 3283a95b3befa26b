/*
 * Checks each test server against real use: temp_dir removal, mosquitto message flow, credentials,
 * TLS and outages, aedes persistent sessions and outages, and the PostgreSQL schema, statements,
 * authentication and restart. The PostgreSQL and mosquitto from shared() outlive each test, so a
 * test that stops one starts it again before it ends, PostgreSQL tests call reset_database()
 * before relying on table contents, and a retained message is cleared after use. Tests that need
 * other settings, or aedes, build a server of their own, which the destructor stops at the end of
 * the test.
 */
#include "support/servers.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "support/mqtt_probe.h"

namespace dadosbrutos::testing {
namespace {

// Lets a connection close on every exit path, including a failed ASSERT that returns early from
// the test.
struct pg_conn_deleter {
    void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using pg_conn_ptr = std::unique_ptr<PGconn, pg_conn_deleter>;

// PQconnectdb returns a connection object even when the connection fails, so callers check
// PQstatus instead of testing for null.
pg_conn_ptr connect(const std::string& conninfo) { return pg_conn_ptr(PQconnectdb(conninfo.c_str())); }

// Binary mode keeps the file's bytes as they are, so a SQL script reaches exec() exactly as
// written.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(temp_dir, IsRemovedWithItsContents) {
    std::filesystem::path kept;
    {
        // The nested folders and the file check that destruction removes a whole tree, not just an
        // empty folder.
        temp_dir dir;
        kept = dir.path();
        std::filesystem::create_directories(dir.path() / "a" / "b");
        std::ofstream(dir.path() / "a" / "b" / "f.txt") << "x";
        // Checked inside the scope, so that the later "does not exist" can only come from the
        // destructor.
        ASSERT_TRUE(std::filesystem::is_directory(kept));
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

// The listener subscribes before anything is published, so both messages must arrive, in publish
// order, including the one with an empty payload.
TEST(mqtt_broker, RoundtripBetweenTwoProbes) {
    auto& broker = mqtt_broker::shared();
    mqtt_probe listener(broker);
    mqtt_probe talker(broker);
    listener.subscribe("/teste/roundtrip/#");

    talker.publish("/teste/roundtrip/a", "olá|1");
    talker.publish("/teste/roundtrip/b", "", 1);
    ASSERT_TRUE(listener.wait_for_count(2));
    const auto got = listener.messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].topic, "/teste/roundtrip/a");
    EXPECT_EQ(got[0].payload, "olá|1");
    EXPECT_FALSE(got[0].retain);
    EXPECT_EQ(got[1].topic, "/teste/roundtrip/b");
    EXPECT_EQ(got[1].payload, "");

    // A retained message reaches a later subscriber with the retain flag set.
    talker.publish("/teste/retido", "1PC", 1, true);
    // This probe connects only after the retained publish, so the broker's retained copy is the
    // only way the message can reach it.
    mqtt_probe late(broker);
    late.subscribe("/teste/retido");
    ASSERT_TRUE(late.wait_for_message_on("/teste/retido"));
    EXPECT_EQ(late.messages_on("/teste/retido").front().payload, "1PC");
    EXPECT_TRUE(late.messages_on("/teste/retido").front().retain);
    // The shared broker outlives this test; a retained message left here would reach subscribers
    // in later tests.
    talker.publish("/teste/retido", "", 1, true);  // clears it
}

// A broker of its own, because the shared one accepts anonymous clients.
TEST(mqtt_broker, CredentialsAreRequiredWhenSet) {
    broker_options options;
    options.allow_anonymous = false;
    options.credentials = std::make_pair(std::string("coletor"), std::string("s3nha"));
    mqtt_broker broker(options);

    probe_options good;
    good.user = "coletor";
    good.password = "s3nha";
    EXPECT_NO_THROW(mqtt_probe(broker, good));

    probe_options wrong = good;
    wrong.password = "errada";
    // A refused connection shows up as an exception from the probe's constructor; empty
    // probe_options below send no user at all.
    EXPECT_THROW(mqtt_probe(broker, wrong), std::runtime_error);
    EXPECT_THROW(mqtt_probe(broker, probe_options{}), std::runtime_error);
}

// Certificates in a private folder (a key readable by its owner only) still load in the broker, and the probe
// verifies the broker against the CA.
TEST(mqtt_broker, TlsListenerFromExtraConfig) {
    temp_dir dir;
    const auto certs = make_test_certificates(dir.path());
    // temp_dir makes the folder 0755; narrowing it to owner-only and the key to 0600 checks that
    // the broker still loads certificates kept private.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(certs.key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The TLS listener gets its own port from free_tcp_port(); the broker's plain port is chosen
    // separately when it starts.
    const int tls_port = free_tcp_port();
    broker_options options;
    options.extra_config = tls_listener_config(tls_port, certs);
    mqtt_broker broker(options);

    probe_options tls;
    tls.ca_file = certs.ca_file.string();
    mqtt_probe secure("127.0.0.1", tls_port, tls);
    secure.subscribe("/teste/tls");
    // Publishing over the plain listener and receiving over TLS shows that both listeners serve
    // the same broker.
    mqtt_probe plain(broker);
    plain.publish("/teste/tls", "cifrado");
    ASSERT_TRUE(secure.wait_for_message_on("/teste/tls"));

    // A CA from a separate folder has not signed the broker's certificate, so verification must
    // fail; the catch checks the message so that an unrelated connection error would not pass.
    temp_dir other;
    probe_options foreign;
    foreign.ca_file = make_test_certificates(other.path()).ca_file.string();
    try {
        mqtt_probe refused("127.0.0.1", tls_port, foreign);
        ADD_FAILURE() << "a broker certificate from another CA was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
    }
}

// Uses the shared broker and leaves it running again at the end, since later tests reuse it.
TEST(mqtt_broker, StopAndStartInTheMiddleOfATest) {
    auto& broker = mqtt_broker::shared();
    const int port = broker.port();
    mqtt_probe listener(broker);
    listener.subscribe("/teste/queda");
    // Kept as a pointer so that it can be destroyed while the broker is down.
    auto orphan = std::make_unique<mqtt_probe>(broker);

    broker.stop();
    EXPECT_FALSE(broker.running());
    ASSERT_TRUE(listener.wait_disconnected());
    // After stop() nothing listens on the old port, so a fresh connection is refused.
    EXPECT_THROW(mqtt_probe(broker.host(), port), std::runtime_error);
    orphan.reset();  // a probe whose broker is gone closes without hanging

    broker.start();
    EXPECT_TRUE(broker.running());
    EXPECT_EQ(broker.port(), port);
    // The probe reconnects by itself and subscribes again.
    ASSERT_TRUE(listener.wait_connected(std::chrono::seconds(15)));
    mqtt_probe talker(broker);
    talker.publish("/teste/queda", "de volta");
    ASSERT_TRUE(listener.wait_for_message_on("/teste/queda"));
    EXPECT_EQ(listener.messages_on("/teste/queda").front().payload, "de volta");
}

// The second broker runs wherever scripts/setup.sh did; elsewhere its tests say why they did not.
#define SKIP_WITHOUT_AEDES()                                                        \
    do {                                                                            \
        if (const std::string why = aedes_broker::unavailable(); !why.empty())     \
            GTEST_SKIP() << why;                                                    \
    } while (false)

// What a persistent session needs of a broker: the subscription and the QoS 1 messages published while the
// client was away are there when it comes back under the same client id.
TEST(aedes_broker, KeepsAPersistentSessionWhileItsClientIsAway) {
    // Skips before constructing the broker, whose start would fail where aedes is unavailable.
    SKIP_WITHOUT_AEDES();
    aedes_broker broker;
    probe_options session;
    session.client_id = "sessao-aedes";
    // A fixed client id and clean_session off make the broker keep the subscription and queue QoS
    // 1 messages for this client.
    session.clean_session = false;
    {
        mqtt_probe subscriber(broker, session);
        subscriber.subscribe("/teste/sessao", 1);
    }
    // The subscriber was destroyed at the end of the block, so these three messages are published
    // while its session has no connection.
    mqtt_probe talker(broker);
    for (int i = 0; i < 3; ++i) talker.publish("/teste/sessao", std::to_string(i), 1);
    mqtt_probe back(broker, session);
    // The queued messages arrive on reconnect in publish order, each still QoS 1.
    ASSERT_TRUE(back.wait_for_count(3));
    const auto got = back.messages();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].payload, std::to_string(i));
        EXPECT_EQ(got[i].qos, 1);
    }
}

// A broker of its own: aedes has no shared instance.
TEST(aedes_broker, StopAndStartInTheMiddleOfATest) {
    SKIP_WITHOUT_AEDES();
    aedes_broker broker;
    const int port = broker.port();
    mqtt_probe listener(broker);
    listener.subscribe("/teste/queda");

    broker.stop();
    EXPECT_FALSE(broker.running());
    ASSERT_TRUE(listener.wait_disconnected());
    EXPECT_THROW(mqtt_probe(broker.host(), port), std::runtime_error);

    broker.start();
    EXPECT_TRUE(broker.running());
    EXPECT_EQ(broker.port(), port);
    ASSERT_TRUE(listener.wait_connected(std::chrono::seconds(15)));
    mqtt_probe talker(broker);
    talker.publish("/teste/queda", "de volta", 1);
    ASSERT_TRUE(listener.wait_for_message_on("/teste/queda"));
    EXPECT_EQ(listener.messages_on("/teste/queda").front().payload, "de volta");

    // kill() after a normal restart checks that the listener also sees a crash as a disconnection.
    broker.kill();  // no SIGTERM handler runs
    EXPECT_FALSE(broker.running());
    ASSERT_TRUE(listener.wait_disconnected());
}

// The query orders by table_name, so the expected list below is written in that order.
TEST(pg_server, ResetDatabaseLoadsTheSchema) {
    auto& pg = pg_server::shared();
    pg.reset_database();
    const auto tables = pg.query(
        "select table_name from information_schema.tables where table_schema = 'public' order by table_name");
    std::vector<std::string> names;
    for (const auto& row : tables) names.push_back(row.at(0));
    // The plant's schema and, beside it, the service's own spool positions.
    const std::vector<std::string> expected{"c1",      "d1",       "dados",         "dadosbrutos_spool_posicao", "h1",
                                            "horimetro", "resumo_ultimosvalores", "resumodetalhes",
                                            "talarme", "tsensor",  "ttagmtconnect", "versao"};
    EXPECT_EQ(names, expected);
    // The schema's own version row, and the tables owned by the test role rather than the cluster
    // superuser.
    EXPECT_EQ(pg.scalar("select max(id) from versao;"), "2");
    EXPECT_EQ(pg.scalar("select tableowner from pg_tables where tablename = 'h1'"), pg_server::user);

    // A reset is a clean slate, even while a test still holds a connection.
    pg.exec("insert into h1 (data, sensor, valor) values ('2024-01-31 14:05:09', 'S1234', '1')");
    // Held open across the reset, which must end this connection before dropping the database.
    auto held = connect(pg.conninfo());
    ASSERT_EQ(PQstatus(held.get()), CONNECTION_OK);
    pg.reset_database();
    // The row inserted just before is gone, so the database was recreated and not merely kept.
    EXPECT_EQ(pg.scalar("select count(*) from h1"), "0");

    // Sample data marks exactly one sensor as ignored and gives tag 12 a description.
    pg.exec(read_file(sample_data_file()));
    EXPECT_EQ(pg.scalar("select count(*) from tsensor where tsensor_dadosbrutos_ignore_flag"), "1");
    EXPECT_EQ(pg.scalar("select ttagmtconnect_descricao from ttagmtconnect where ttagmtconnect_id = '12'"),
              "Velocidade do fuso");
}

// The service's own statement texts run against the reference schema.
TEST(pg_server, SchemaAcceptsTheServiceStatements) {
    auto& pg = pg_server::shared();
    pg.reset_database();
    pg.exec(read_file(sample_data_file()));

    // The doubled quote is the SQL escape for a single quote, read back below as O'Brien.
    pg.exec("insert into c1 (data, sensor, valor) values ('2024-01-31 14:05:09', 'S1234', '12'), "
            "('2024-01-31 14:05:10', 'S1234', 'O''Brien');");
    pg.exec("insert into dados (data, sensor, tag, valor) values ('2024-01-31 14:05:09', 'M0012', '12', '300');");
    EXPECT_EQ(pg.scalar("select valor from c1 order by data desc limit 1"), "O'Brien");
    // Text that is not a date is rejected by the column type, and exec() turns that into an
    // exception.
    EXPECT_THROW(pg.exec("insert into h1 (data, sensor, valor) values ('não é data', 'S1234', '1');"),
                 std::runtime_error);

    // Builds the upsert by concatenating its values into the SQL; the test feeds it only fixed
    // values.
    const auto upsert = [](const std::string& sensor, const std::string& tag, const std::string& value) {
        return " INSERT INTO resumo_ultimosvalores (sensorid, tagmtconnect_id, valor, timestamp, "
               "tagmtconnect_descricao) VALUES ('" + sensor + "', '" + tag + "', '" + value +
               "', current_timestamp, (select ttagmtconnect.ttagmtconnect_descricao from ttagmtconnect where "
               "ttagmtconnect.ttagmtconnect_id = '" + tag + "')) ON CONFLICT (sensorid, tagmtconnect_id) DO UPDATE "
               "SET valor = EXCLUDED.valor, tagmtconnect_descricao = (select ttagmtconnect.ttagmtconnect_descricao "
               "from ttagmtconnect where ttagmtconnect.ttagmtconnect_id = '" + tag + "'), timestamp = CASE WHEN "
               "resumo_ultimosvalores.valor <> EXCLUDED.valor THEN current_timestamp ELSE "
               "resumo_ultimosvalores.timestamp END;";
    };
    // Tag 12 is inserted with 300 and then updated to 310; since the value differs, its timestamp
    // is renewed. Tags abc and 99 add two more rows.
    pg.exec(upsert("M0012", "12", "300"));
    pg.exec(upsert("M0012", "12", "310"));
    pg.exec(upsert("M0012", "abc", "x"));
    pg.exec(upsert("M0012", "99", "1"));
    EXPECT_EQ(pg.query("select valor, tagmtconnect_descricao from resumo_ultimosvalores where tagmtconnect_id = '12'"),
              (std::vector<std::vector<std::string>>{{"310", "Velocidade do fuso"}}));
    // Exactly one of the tags abc and 99 has no ttagmtconnect row in the sample data, so its
    // description stays null.
    EXPECT_EQ(pg.scalar("select count(*) from resumo_ultimosvalores where tagmtconnect_descricao is null"), "1");

    // Tag 99 becomes -1 and every other row of M0012 becomes empty; the valor <> conditions leave
    // rows already at that value, and their timestamps, untouched.
    pg.exec("update resumo_ultimosvalores set valor = '-1', timestamp = current_timestamp where (sensorid = "
            "'M0012') and (tagmtconnect_id = '99') and (valor <> '-1'); update resumo_ultimosvalores set valor = "
            "'', timestamp = current_timestamp where (sensorid = 'M0012') and (tagmtconnect_id <> '99') and (valor "
            "<> '');");
    EXPECT_EQ(pg.query("select tagmtconnect_id, valor from resumo_ultimosvalores order by tagmtconnect_id"),
              (std::vector<std::vector<std::string>>{{"12", ""}, {"99", "-1"}, {"abc", ""}}));

    // Booleans come back as text t or f; the dollar quoting keeps single quotes out of the
    // literal.
    EXPECT_EQ(pg.query("select tsensor_id, tsensor_dadosbrutos_ignore_flag from tsensor where tsensor_id like $$S%$$ "
                       "or tsensor_id like $$M%$$ or tsensor_id like $$P%$$ order by tsensor_id"),
              (std::vector<std::vector<std::string>>{{"M0012", "f"}, {"M0099", "t"}, {"P0100", "f"}, {"S0001", "f"}}));
    EXPECT_EQ(pg.scalar("select valor from resumodetalhes where sensor_id = 'M0012' and tagmtconnectid = $$99$$ "
                        "order by datahora desc limit 1"),
              "STOP");
    pg.exec("insert into talarme (talarme_data, tsensor_id, talarme_desc, talarme_tipo) values (current_timestamp, "
            "'Q9999', 'Falha no eixo', 'ALARME')");
    EXPECT_EQ(pg.scalar("select talarme_desc from talarme where tsensor_id = 'Q9999'"), "Falha no eixo");
}

// conninfo() must reach the test role by password, which PQconnectionUsedPassword confirms.
TEST(pg_server, PasswordAuthentication) {
    auto& pg = pg_server::shared();
    auto good = connect(pg.conninfo());
    ASSERT_EQ(PQstatus(good.get()), CONNECTION_OK) << PQerrorMessage(good.get());
    EXPECT_STREQ(PQuser(good.get()), pg_server::user);
    EXPECT_EQ(PQconnectionUsedPassword(good.get()), 1);

    struct bad_case {
        const char* name;
        std::string conninfo;
    };
    // Built by hand rather than from conninfo(), so each case below can change only the user and
    // the password.
    const std::string base = "host=127.0.0.1 port=" + std::to_string(pg.port()) + " dbname=dadosbrutos";
    // The superuser has no access over TCP even with an empty password; admin_conninfo() reaches
    // it over the unix socket instead.
    const bad_case cases[] = {
        {"wrong password", base + " user=dadosbrutos password=errada"},
        {"no password", base + " user=dadosbrutos password=''"},
        {"superuser over TCP", base + " user=postgres password=''"},
    };
    for (const auto& c : cases) {
        auto bad = connect(c.conninfo);
        EXPECT_NE(PQstatus(bad.get()), CONNECTION_OK) << c.name;
    }
}

TEST(pg_server, StopAndStartInTheMiddleOfATest) {
    auto& pg = pg_server::shared();
    pg.reset_database();
    // After reset_database() the highest id is 2; 7 becomes the highest, so reading 7 after the
    // restart proves the data directory was kept.
    pg.exec("insert into versao (id) values (7)");
    auto before = connect(pg.conninfo());
    ASSERT_EQ(PQstatus(before.get()), CONNECTION_OK);
    const int port = pg.port();

    pg.stop();
    EXPECT_FALSE(pg.running());
    EXPECT_THROW(pg.exec("select 1"), std::runtime_error);
    {
        // The connection made before stop() is not restored by start(); queries on it keep
        // failing.
        std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(before.get(), "select 1"), &PQclear);
        EXPECT_NE(PQresultStatus(r.get()), PGRES_TUPLES_OK);  // that session ended with the server
    }

    pg.start();
    EXPECT_TRUE(pg.running());
    EXPECT_EQ(pg.port(), port);
    // A new connection is needed after the restart; it works on the same port.
    auto after = connect(pg.conninfo());
    ASSERT_EQ(PQstatus(after.get()), CONNECTION_OK);
    EXPECT_EQ(pg.scalar("select max(id) from versao"), "7");  // same data
}

// A death test's forked child that exits normally runs the static destructors: it must leave the parent's
// servers and folders alone.
TEST(servers, ForkedChildLeavesTheServersAlone) {
    // Both shared servers already exist in the parent, so the forked child inherits them and its
    // shared() calls return those instances.
    auto& pg = pg_server::shared();
    auto& broker = mqtt_broker::shared();
    temp_dir dir;
    EXPECT_EXIT(
        {
            mqtt_broker::shared();
            pg_server::shared();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // std::exit in the child ran the static destructors; the folder, PostgreSQL and the broker
    // must all still be there for the parent.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
    EXPECT_EQ(pg.scalar("select 1"), "1");
    EXPECT_NO_THROW(mqtt_probe{broker});
}

}  // namespace
}  // namespace dadosbrutos::testing
