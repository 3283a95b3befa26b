/*
 * Runs pg_connection against a live PostgreSQL server: lazy opening and reopening, parameters and
 * results, statement errors versus connection errors, recovery after outages and frozen backends,
 * COPY input, pipelined batches, the quoting helpers and TLS checks. The fixture tests share one
 * server, and SetUp recreates the table pgc_texto before each of them. Row counts and other checks
 * go through that server's own session, so they see only what the connection under test committed.
 * The outage test stops and restarts the shared server, and a guard restarts it on every exit
 * path.
 */
#include "platform/pg_connection.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <string>
#include <vector>

#include "support/helpers.h"
#include "support/servers.h"

namespace {

using dadosbrutos::platform::copy_escape;
using dadosbrutos::platform::copy_null;
using dadosbrutos::platform::pg_connection;
using dadosbrutos::platform::pg_error;
using dadosbrutos::platform::pg_params;
using dadosbrutos::platform::sql_literal;
namespace dt = dadosbrutos::testing;

// Every fixture test and helper goes through this accessor, so stopping or restarting it here
// affects the server that all later tests use.
dt::pg_server& server() { return dt::pg_server::shared(); }

// Tests copy this value and change single fields (password, port, database, response_timeout) to
// build failing variants.
pg_params test_params() { return dt::params_of(server(), 2); }

// Runs f, which must throw pg_error, and returns the error.
template <class F>
pg_error error_of(F&& f) {
    try {
        f();
    } catch (const pg_error& e) {
        return e;
    }
    // Reached only when f returned without throwing: the test is marked failed but keeps running.
    ADD_FAILURE() << "no pg_error";
    // A statement error with empty texts, so the caller's sqlstate and message checks fail visibly
    // instead of reading garbage.
    return pg_error(pg_error::kind::statement, "", "");
}

// Texts that break naive quoting or encoding.
const std::vector<std::string> awkward_texts = {
    "O'Brien",
    "C:\\pasta\\arquivo\\",
    "'; drop table pgc_texto; --",
    "\\'",
    "ação, coração, 日本語, 🚀",
    "tab\there, line\nbreak, cr\rend",
    "\\N",
    "\\.",
    "$$99$$ :sensor $1",
    "",
};

class PgConnection : public ::testing::Test {
protected:
    void SetUp() override {
        // Dropping before creating gives every test an empty two-column table, even after a test
        // that aborted midway and left rows behind.
        server().exec("drop table if exists pgc_texto; create table pgc_texto (id integer primary key, valor text)");
    }
    // Counted through the server's own session, so uncommitted or rolled-back rows of the tested
    // connection never show up.
    std::string count() const { return server().scalar("select count(*) from pgc_texto"); }
};

TEST_F(PgConnection, OpensOnFirstUseWithItsSettings) {
    pg_connection conn(test_params());
    // Construction alone does not connect; the first query opens the connection.
    EXPECT_FALSE(conn.is_open());
    const auto rows = conn.query(
        "select current_setting('application_name') as app, current_setting('client_encoding') as enc");
    EXPECT_TRUE(conn.is_open());
    ASSERT_EQ(rows.size(), 1u);
    // pg_connection sets application_name and client_encoding when it opens, and the server
    // reports them back.
    EXPECT_EQ(rows.value(0, "app"), "TarvoDadosBrutos");
    EXPECT_EQ(rows.value(0, "enc"), "UTF8");

    conn.close();
    EXPECT_FALSE(conn.is_open());
    EXPECT_EQ(conn.query("select 1").value(0, 0), "1");  // reopened by itself
}

TEST_F(PgConnection, CopyOfParamsMakesANewConnection) {
    pg_connection main(test_params());
    pg_connection own(main.params());
    const auto a = main.query("select pg_backend_pid()");
    const auto b = own.query("select pg_backend_pid()");
    // Distinct backend pids prove that the copied params produced a second, separate session.
    EXPECT_NE(a.value(0, 0), b.value(0, 0));
}

TEST_F(PgConnection, ExecutesTwoStatementsInOneText) {
    pg_connection conn(test_params());
    conn.execute("insert into pgc_texto values (1, 'a'); insert into pgc_texto values (2, 'b');");
    EXPECT_EQ(count(), "2");
    // One text runs as one transaction: a failing second statement undoes the first.
    const auto e = error_of([&] { conn.execute("insert into pgc_texto values (3, 'c'); insert into pgc_texto values (1, 'x')"); });
    // 23505 is the unique violation from reusing primary key 1, so row 3 must be gone as well.
    EXPECT_EQ(e.sqlstate(), "23505");
    EXPECT_EQ(count(), "2");
}

TEST_F(PgConnection, ParametersRoundTripExactly) {
    pg_connection conn(test_params());
    int id = 0;
    for (const auto& text : awkward_texts) {
        SCOPED_TRACE(text);
        // Ids follow the order of awkward_texts, 1 to 10, so id 5 is the mixed-script text checked
        // below.
        const std::string key = std::to_string(++id);
        conn.execute("insert into pgc_texto (id, valor) values ($1, $2)", {key, text});
        const auto rows = conn.query("select valor, length(valor) as n from pgc_texto where id = $1", {key});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.value(0, "valor"), text);
    }
    // The server saw characters, not bytes: UTF-8 arrived as UTF-8.
    EXPECT_EQ(server().scalar("select length(valor) from pgc_texto where id = 5"), "21");
}

TEST_F(PgConnection, NullParameterStoresNull) {
    pg_connection conn(test_params());
    // std::nullopt binds as SQL NULL, not as an empty string.
    conn.execute("insert into pgc_texto (id, valor) values ($1, $2)", {"1", std::nullopt});
    EXPECT_EQ(server().scalar("select valor is null from pgc_texto where id = 1"), "t");
    const auto rows = conn.query("select valor from pgc_texto");
    ASSERT_EQ(rows.size(), 1u);
    // A NULL column reads back as std::nullopt.
    EXPECT_EQ(rows.value(0, 0), std::nullopt);
}

TEST_F(PgConnection, RowsAndColumnLookup) {
    pg_connection conn(test_params());
    const auto rows = conn.query("select * from (values (1, null::text, 'x'), (2, 'y', '')) as t(um, nada, xis)");
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows.columns(), 3u);
    // column returns the zero-based position, so xis, the third column, is 2.
    EXPECT_EQ(rows.column("xis"), 2u);
    EXPECT_EQ(rows.value(0, "nada"), std::nullopt);
    EXPECT_EQ(rows.value(1, "nada"), "y");
    EXPECT_EQ(rows.value(1, "xis"), "");  // empty text is not NULL
    EXPECT_EQ(rows.value(1, 0), "2");
    // An unknown column name and a row past the end both throw std::out_of_range.
    EXPECT_THROW(rows.column("falta"), std::out_of_range);
    EXPECT_THROW(rows.value(2, 0), std::out_of_range);
    EXPECT_TRUE(conn.query("select 1 where false").empty());
    // A query with no rows and a statement that returns none both give an empty result.
    EXPECT_TRUE(conn.query("insert into pgc_texto values (9, 'z')").empty());
}

struct StatementErrorCase {
    const char* sql;
    const char* sqlstate;
    const char* in_message;
};

// Each case is a different server error class; after each one the same connection must still
// answer a plain query.
TEST_F(PgConnection, StatementErrorCarriesSqlstateAndConnectionStaysUsable) {
    server().exec("insert into pgc_texto values (1, 'a')");
    const StatementErrorCase cases[] = {
        {"select * from pgc_nao_existe", "42P01", "relation \"pgc_nao_existe\" does not exist"},
        {"selec 1", "42601", "syntax error"},
        {"insert into pgc_texto values (1, 'b')", "23505", "Key (id)=(1) already exists"},
        {"insert into pgc_texto values ('um', 'b')", "22P02", "invalid input syntax for type integer"},
    };
    pg_connection conn(test_params());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto e = error_of([&] { conn.execute(c.sql); });
        EXPECT_EQ(e.error_kind(), pg_error::kind::statement);
        EXPECT_FALSE(e.connection_lost());
        EXPECT_EQ(e.sqlstate(), c.sqlstate);
        EXPECT_NE(std::string(e.what()).find(c.in_message), std::string::npos) << e.what();
        // Multi-line server messages are folded into one line.
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line for the log";
        EXPECT_TRUE(conn.is_open());
        EXPECT_EQ(conn.query("select 1").value(0, 0), "1");
    }
    // Parameters take the same road.
    const auto e = error_of([&] { conn.query("select * from pgc_nao_existe where id = $1", {"1"}); });
    // A parameterised query reports the failure through the same pg_error path with the same
    // SQLSTATE.
    EXPECT_EQ(e.sqlstate(), "42P01");
}

TEST_F(PgConnection, ServerOutageIsConnectionErrorAndHealsItself) {
    pg_connection conn(test_params());
    // connections() counts sessions opened so far: 0 before first use, 1 after it.
    EXPECT_EQ(conn.connections(), 0u);
    ASSERT_EQ(conn.query("select 1").value(0, 0), "1");
    EXPECT_EQ(conn.connections(), 1u);

    struct restart_guard {
        // The destructor restarts the shared server even when an ASSERT leaves the test early, so
        // later tests do not find it stopped.
        ~restart_guard() { server().start(); }
    } guard;
    server().stop();
    for (int attempt = 0; attempt < 2; ++attempt) {  // every call while the server is down
        const auto e = error_of([&] { conn.execute("insert into pgc_texto values (1, 'a')"); });
        EXPECT_EQ(e.error_kind(), pg_error::kind::connection);
        EXPECT_TRUE(e.connection_lost());
        // A connection error still carries a SQLSTATE, never an empty one.
        EXPECT_FALSE(e.sqlstate().empty());
        EXPECT_FALSE(conn.is_open());
    }
    server().start();
    // Once the server is back, the next call reconnects without any explicit open.
    conn.execute("insert into pgc_texto values (1, 'a')");
    EXPECT_EQ(count(), "1");

    // After a restart or a session ended by the server (57P01 on the wire) the idle check normally heals the
    // connection before the next call. A break it cannot see yet costs that one call a connection error (the
    // statement is never sent twice); the call after it works.
    auto after_break = [&](const std::function<void()>& call) {
        // Retries exactly once, and only when the first failure was a lost connection; any other
        // error fails the test.
        try {
            call();
        } catch (const pg_error& e) {
            ASSERT_TRUE(e.connection_lost()) << e.what();
            call();
        }
    };
    // Either way the connection is a new one, which the caller can tell.
    std::uint64_t made = conn.connections();
    // A restart ends the current session on the server side.
    server().restart();
    after_break([&] { conn.execute("insert into pgc_texto values (2, 'b')"); });
    EXPECT_EQ(count(), "2");
    // Whether the idle check or the retry reconnected, the counter has grown.
    EXPECT_GT(conn.connections(), made);

    made = conn.connections();
    const std::string pid(conn.query("select pg_backend_pid()").value(0, 0).value());
    // Ends the tested session from the server's other session.
    server().exec("select pg_terminate_backend(" + pid + ")");
    // Waits until the backend is really gone, so the next call meets a broken session and not one
    // about to close.
    ASSERT_TRUE(dt::wait_for(
        [&] { return server().scalar("select count(*) from pg_stat_activity where pid = " + pid) == "0"; }));
    after_break([&] { EXPECT_EQ(conn.query("select 1").value(0, 0), "1"); });
    EXPECT_GT(conn.connections(), made);
}

TEST_F(PgConnection, RefusedLoginIsConnectionErrorWithoutThePassword) {
    const std::string wrong = "senha-Errada-9z";
    pg_params bad_password = test_params();
    bad_password.password = wrong;
    pg_params no_server = test_params();
    no_server.port = dt::free_tcp_port();
    pg_params no_database = test_params();
    no_database.database = "pgc_banco_inexistente";

    // A wrong password, a port with nothing listening and a missing database must all surface as
    // connection errors with 08001.
    for (const auto& p : {bad_password, no_server, no_database}) {
        // The port tells the no_server case apart in the trace; the other two share the test port.
        SCOPED_TRACE(p.port);
        pg_connection conn(p);
        const auto e = error_of([&] { conn.open(); });
        EXPECT_EQ(e.error_kind(), pg_error::kind::connection);
        EXPECT_EQ(e.sqlstate(), "08001");
        const std::string msg = e.what();
        EXPECT_FALSE(msg.empty());
        EXPECT_EQ(msg.find(p.password), std::string::npos) << msg;
        EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
        EXPECT_FALSE(conn.is_open());
    }
    pg_connection conn(bad_password);
    const std::string msg = error_of([&] { conn.execute("select 1"); }).what();
    // Through execute, the lazy open reports libpq's own reason for the refusal.
    EXPECT_NE(msg.find("password authentication failed"), std::string::npos) << msg;
}

TEST_F(PgConnection, CopyInRoundTripsEscapedText) {
    std::string data;
    for (std::size_t i = 0; i < awkward_texts.size(); ++i) {
        data += std::to_string(i + 1);
        data += '\t';
        // Each row is "id<TAB>escaped value<LF>"; copy_escape appends the escaped form to data.
        copy_escape(data, awkward_texts[i]);
        data += '\n';
    }
    data += "100\t";
    // Row 100 holds copy_null, which COPY stores as NULL.
    data += copy_null;
    data += '\n';

    pg_connection conn(test_params());
    conn.copy_in("pgc_texto", "id, valor", data);
    const auto rows = conn.query("select valor from pgc_texto order by id");
    ASSERT_EQ(rows.size(), awkward_texts.size() + 1);
    for (std::size_t i = 0; i < awkward_texts.size(); ++i) EXPECT_EQ(rows.value(i, 0), awkward_texts[i]) << i;
    // The last row in id order is 100, the NULL one.
    EXPECT_EQ(rows.value(awkward_texts.size(), 0), std::nullopt);

    // Large enough to travel in several pieces.
    std::string big;
    // Ids 1000 to 59999 give 59000 rows, clear of ids 1 to 10 and 100 already in the table.
    for (int i = 1000; i < 60000; ++i) big += std::to_string(i) + "\tlinha com algum texto para ocupar espaço\n";
    conn.copy_in("pgc_texto", "id, valor", big);
    // 10 awkward texts + the NULL row + 59000 = 59011.
    EXPECT_EQ(count(), std::to_string(awkward_texts.size() + 1 + 59000));
}

TEST_F(PgConnection, CopyInWithOneBadRowWritesNothing) {
    pg_connection conn(test_params());
    // The second row's id "um" is not an integer (22P02), so the whole COPY is undone and row 1
    // never lands.
    const auto e = error_of([&] { conn.copy_in("pgc_texto", "id, valor", "1\ta\num\tb\n3\tc\n"); });
    EXPECT_EQ(e.error_kind(), pg_error::kind::statement);
    EXPECT_EQ(e.sqlstate(), "22P02");
    EXPECT_EQ(count(), "0");

    // An empty column list is accepted; the missing table gives 42P01.
    const auto missing = error_of([&] { conn.copy_in("pgc_nao_existe", "", "1\n"); });
    EXPECT_EQ(missing.sqlstate(), "42P01");

    // The connection is out of COPY and usable.
    conn.copy_in("pgc_texto", "id, valor", "1\ta\n");
    EXPECT_EQ(count(), "1");
    // Table and column texts that would smuggle extra SQL are rejected with std::invalid_argument,
    // not sent as statements.
    EXPECT_THROW(conn.copy_in("pgc_texto; drop table pgc_texto", "", ""), std::invalid_argument);
    EXPECT_THROW(conn.copy_in("pgc_texto", "id) from program 'x'; --", ""), std::invalid_argument);
}

TEST_F(PgConnection, BatchCommitsAllOrNothing) {
    using stmt = pg_connection::statement;
    pg_connection conn(test_params());
    // An empty batch is accepted and must not throw.
    conn.execute_batch({});  // nothing to send

    // A statement pairs SQL text with its parameter list; std::nullopt again means NULL.
    const std::vector<stmt> good = {
        {"insert into pgc_texto (id, valor) values ($1, $2)", {"1", "O'Brien"}},
        {"insert into pgc_texto (id, valor) values ($1, $2)", {"2", std::nullopt}},
        {"update pgc_texto set valor = $1 where id = $2", {"a\\b", "2"}},
    };
    conn.execute_batch(good);
    EXPECT_EQ(count(), "2");
    // The C++ literal "a\\b" is a, backslash, b; the server stores it unchanged.
    EXPECT_EQ(server().scalar("select valor from pgc_texto where id = 2"), "a\\b");

    const std::vector<stmt> failing = {
        {"insert into pgc_texto (id, valor) values ($1, $2)", {"3", "c"}},
        {"insert into pgc_texto (id, valor) values ($1, $2)", {"1", "duplicado"}},
        {"insert into pgc_texto (id, valor) values ($1, $2)", {"4", "d"}},
    };
    // The second statement repeats id 1 (23505); rows 3 and 4 are undone with it, so the count
    // stays 2.
    const auto e = error_of([&] { conn.execute_batch(failing); });
    EXPECT_EQ(e.error_kind(), pg_error::kind::statement);
    EXPECT_EQ(e.sqlstate(), "23505");
    EXPECT_EQ(count(), "2");

    // Out of pipeline mode and out of the failed transaction: the next call commits on its own.
    EXPECT_TRUE(conn.is_open());
    conn.execute("insert into pgc_texto values (5, 'e')");
    EXPECT_EQ(count(), "3");
    // A single-statement batch after a failed one commits normally.
    conn.execute_batch(std::vector<stmt>{{"insert into pgc_texto (id) values ($1)", {"6"}}});
    EXPECT_EQ(count(), "4");
}

TEST_F(PgConnection, SqlLiteralIsSafeWhateverStandardConformingStrings) {
    pg_connection conn(test_params());
    int id = 0;
    // Ids keep growing across both modes, 1 to 10 with "on" and 11 to 20 with "off".
    for (const char* mode : {"on", "off"}) {
        conn.execute(std::string("set standard_conforming_strings = ") + mode);
        for (const auto& text : awkward_texts) {
            SCOPED_TRACE(std::string(mode) + ": " + text);
            std::string sql = "insert into pgc_texto (id, valor) values (" + std::to_string(++id) + ", ";
            // sql_literal appends a quoted literal to sql; reading back through a parameter checks
            // that the exact text arrived.
            sql_literal(sql, text);
            sql += ")";
            conn.execute(sql);
            EXPECT_EQ(conn.query("select valor from pgc_texto where id = $1", {std::to_string(id)}).value(0, 0), text);
        }
    }
    // Ten texts in each of two modes = 20 rows.
    EXPECT_EQ(count(), std::to_string(2 * awkward_texts.size()));
}

TEST(PgText, LiteralAndCopyForms) {
    std::string out = "x=";
    sql_literal(out, "O'Brien \\ fim");
    // The E'' form doubles the quote and the backslash, which reads the same under either
    // standard_conforming_strings setting.
    EXPECT_EQ(out, "x=E'O''Brien \\\\ fim'");
    out.clear();
    copy_escape(out, "a\tb\nc\rd\\e");
    // Tab, newline and carriage return become \t, \n and \r, and a backslash is doubled.
    EXPECT_EQ(out, "a\\tb\\nc\\rd\\\\e");
}

TEST(PgText, NulIsRefusedAndLeavesTheOutputAlone) {
    const std::string with_nul("ab\0c", 4);
    std::string out = "antes";
    EXPECT_THROW(sql_literal(out, with_nul), std::invalid_argument);
    // A throwing call leaves out exactly as it was.
    EXPECT_EQ(out, "antes");
    // Even with an escapable backslash before the NUL, nothing partial is appended.
    EXPECT_THROW(copy_escape(out, "a\\" + with_nul), std::invalid_argument);
    EXPECT_EQ(out, "antes");

    // Bound as a C string it would be cut short silently: refused before anything is sent.
    pg_connection conn(test_params());
    const std::optional<std::string_view> param = std::string_view(with_nul);
    // Parameter, statement text and batch all refuse a NUL with statement kind and 22021
    // (character_not_in_repertoire).
    for (const auto& e : {error_of([&] { conn.execute("select $1::text", {param}); }),
                          error_of([&] { conn.execute("select 1; " + with_nul); }),
                          error_of([&] {
                              conn.execute_batch(std::vector<pg_connection::statement>{{"select $1::text", {with_nul}}});
                          })}) {
        EXPECT_EQ(e.error_kind(), pg_error::kind::statement);
        EXPECT_EQ(e.sqlstate(), "22021");
    }
}

// A server that stops answering without closing (its backend frozen) is given up at the response bound, as an
// outage, whatever the call; once it answers again the connection opens anew.
TEST_F(PgConnection, AServerThatStopsAnsweringIsGivenUpAtTheBound) {
    auto params = test_params();
    // The expected message below shows this 1500 ms bound as "1 s".
    params.response_timeout = std::chrono::milliseconds(1500);
    pg_connection conn(params);
    const std::vector<pg_connection::statement> batch{{"insert into pgc_texto (id, valor) values (3, 'c')", {}}};
    const std::vector<std::pair<const char*, std::function<void()>>> calls{
        {"execute", [&] { conn.execute("insert into pgc_texto (id, valor) values (1, 'a')"); }},
        {"copy_in", [&] { conn.copy_in("pgc_texto", "id, valor", "2\tb\n"); }},
        {"execute_batch", [&] { conn.execute_batch(batch); }},
        {"commit", [&] {
             conn.begin();
             conn.commit();
         }},
    };
    for (const auto& [name, call] : calls) {
        // Each round first queries to get the pid, which also reopens the connection the previous
        // round dropped.
        const pid_t pid = std::stoi(std::string(conn.query("select pg_backend_pid()").value(0, 0).value()));
        // SIGSTOP freezes the backend: the socket stays open but no reply ever comes.
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        const auto started = std::chrono::steady_clock::now();
        const auto e = error_of(call);
        const auto took = std::chrono::steady_clock::now() - started;
        ::kill(pid, SIGCONT);
        EXPECT_TRUE(e.connection_lost()) << name << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find("não respondeu em 1 s"), std::string::npos) << name << ": " << e.what();
        // Well under 5 s shows the call gave up near the bound instead of waiting indefinitely.
        EXPECT_LT(took, std::chrono::seconds(5)) << name;
        EXPECT_FALSE(conn.is_open()) << name;
        // Called after every case, including those without begin; the test expects it not to throw
        // on a closed connection.
        conn.rollback();
    }
    // A fresh session works and commits once the server answers again.
    conn.execute("insert into pgc_texto (id, valor) values (4, 'd')");
    EXPECT_EQ(server().scalar("select count(*) from pgc_texto where id = 4"), "1");
}

// TLS to a private server with a certificate of a private CA: verify-full takes it, a wrong CA or host name is
// refused with libpq's reason, and libpq's environment still chooses when the settings leave it.
TEST(PgConnectionTls, VerifyFullChecksTheCertificateAndTheHostName) {
    dt::temp_dir dir;
    std::filesystem::create_directories(dir.path() / "certo");
    std::filesystem::create_directories(dir.path() / "outro");
    // Two independent certificate sets; the CA in other did not sign the server's certificate.
    const auto certs = dt::make_test_certificates(dir.path() / "certo");
    const auto other = dt::make_test_certificates(dir.path() / "outro");
    // A dedicated server, so enabling TLS leaves the shared one untouched.
    dt::pg_server tls_server;
    tls_server.enable_tls(certs);

    struct tls_case {
        const char* name;
        std::string host;
        std::string mode;
        std::string root;
        const char* refusal;  // nullptr: connects with TLS
    } const cases[] = {
        {"verified", "127.0.0.1", "verify-full", certs.ca_file.string(), nullptr},
        {"wrong CA", "127.0.0.1", "verify-full", other.ca_file.string(), "certificate verify failed"},
        {"wrong host name", "localhost", "verify-full", certs.ca_file.string(), "does not match host name"},
        {"no root certificate", "127.0.0.1", "verify-full", (dir.path() / "nenhum.crt").string(), "root certificate"},
    };
    for (const auto& c : cases) {
        auto p = dt::params_of(tls_server, 5);
        p.host = c.host;
        p.ssl_mode = c.mode;
        p.ssl_root_cert = c.root;
        pg_connection conn(p);
        if (!c.refusal) {
            // pg_stat_ssl confirms that the server sees this very session as encrypted.
            EXPECT_EQ(conn.query("select ssl from pg_stat_ssl where pid = pg_backend_pid()").value(0, 0), "t")
                << c.name;
            continue;
        }
        const auto e = error_of([&] { conn.open(); });
        EXPECT_TRUE(e.connection_lost()) << c.name;
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << c.name << ": " << e.what();
    }

    // Settings left empty: PGSSLMODE and PGSSLROOTCERT decide, as libpq's users expect.
    ::setenv("PGSSLMODE", "verify-full", 1);
    ::setenv("PGSSLROOTCERT", other.ca_file.c_str(), 1);
    // params_of leaves the TLS settings empty here, so libpq reads verify-full and the wrong CA
    // from the environment, and the environment is cleared right after the call.
    const auto e = error_of([&] { pg_connection(dt::params_of(tls_server, 5)).open(); });
    ::unsetenv("PGSSLMODE");
    ::unsetenv("PGSSLROOTCERT");
    EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
}

}  // namespace
