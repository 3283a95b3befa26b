/*
 * Tests CheckDBVersion against the shared PostgreSQL server, checking the returned flag and the
 * currVer and err fields it fills in. A parameterised suite rewrites the versao table for each
 * case and expects the highest id to be accepted only inside the range 2 to 10. Separate tests
 * rename the table, give it a text column, or point the connection at a port where nothing
 * listens, and expect currVer -1 with err built from a fixed prefix. Every test shares one
 * database, so each table change is undone by a guard's destructor, and the suite resets the
 * database when it ends.
 */
#include "persistence/uDBVersionControl.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/pg_connection.h"
#include "support/helpers.h"
#include "support/servers.h"

namespace {

using dadosbrutos::CheckDBVersion;
using dadosbrutos::TDBVersion;
using dadosbrutos::platform::pg_connection;
using dadosbrutos::platform::pg_error;
using dadosbrutos::platform::pg_params;
namespace dt = dadosbrutos::testing;

// Exact err expected whenever the highest id is outside the accepted range, including when the
// table is empty.
constexpr const char* refused = "A versão esperada não é a mesma do banco de dados";
// Prefix of err on any query failure; the server's own message follows it unchanged.
constexpr const char* query_failed = "Erro ao consultar tabela de versão: ";

dt::pg_server& server() { return dt::pg_server::shared(); }

pg_params test_params() { return dt::params_of(server(), 2); }

// Compile-time check that CheckDBVersion is noexcept, so every failure must come back through the
// return value and out rather than as an exception.
static_assert(noexcept(CheckDBVersion(std::declval<pg_connection&>(), 2, 10, std::declval<TDBVersion&>())));

// One case: the ids inserted into versao, the expected return value, and the expected currVer and
// err.
struct VersionCase {
    std::vector<int> ids;  // rows of versao
    bool accepted;
    int currVer;
    const char* err;
};

class CheckDBVersionTest : public ::testing::TestWithParam<VersionCase> {
protected:
    // The schema's own versao comes back for whoever runs next.
    static void TearDownTestSuite() { server().reset_database(); }
};

TEST_P(CheckDBVersionTest, HighestIdAgainstTheRangeTwoToTen) {
    const auto& c = GetParam();
    // Each case first empties versao, so only its own ids are present; the empty case leaves the
    // table with no rows.
    std::string sql = "delete from versao;";
    for (const int id : c.ids) sql += " insert into versao (id) values (" + std::to_string(id) + ");";
    server().exec(sql);

    pg_connection conn(test_params());
    // out starts with junk in both fields, so each case proves CheckDBVersion overwrites currVer
    // and also clears err on success.
    TDBVersion out{-7, "lixo de antes"};
    EXPECT_EQ(CheckDBVersion(conn, 2, 10, out), c.accepted);
    EXPECT_EQ(out.currVer, c.currVer);
    EXPECT_EQ(out.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, CheckDBVersionTest,
    ::testing::Values(VersionCase{{2}, true, 2, ""},             // lowest end
                      VersionCase{{10}, true, 10, ""},           // highest end
                      VersionCase{{3, 9, 7}, true, 9, ""},       // the highest id counts, whatever the order
                      VersionCase{{1}, false, 1, refused},
                      VersionCase{{2, 11}, false, 11, refused},
                      VersionCase{{-3}, false, -3, refused},
                      VersionCase{{}, false, 0, refused}));      // max over no rows is NULL, read as 0

TEST(CheckDBVersion, MissingTableGivesMinusOneAndTheServersMessage) {
    // Renaming the table makes the query fail; the guard's destructor renames it back even when an
    // assertion returns early.
    server().exec("alter table versao rename to versao_guardada");
    struct restore {
        ~restore() { server().exec("alter table versao_guardada rename to versao"); }
    } guard;

    pg_connection conn(test_params());
    std::string server_message;
    // Runs the same query directly to capture the server's exact message, so the expected err can
    // be built from it byte for byte.
    try {
        conn.query("select max(id) from versao;");
    } catch (const pg_error& e) {
        server_message = e.what();
    }
    // ASSERT, not EXPECT: without the server's message the final comparison would check nothing
    // useful.
    ASSERT_NE(server_message.find("relation \"versao\" does not exist"), std::string::npos) << server_message;

    TDBVersion out;
    EXPECT_FALSE(CheckDBVersion(conn, 2, 10, out));
    EXPECT_EQ(out.currVer, -1);
    EXPECT_EQ(out.err, query_failed + server_message);
}

TEST(CheckDBVersion, UnreachableServerGivesMinusOne) {
    pg_params p = test_params();
    // A port where nothing listens, so the connection attempt itself fails.
    p.port = dt::free_tcp_port();
    pg_connection conn(p);
    TDBVersion out;
    EXPECT_FALSE(CheckDBVersion(conn, 2, 10, out));
    EXPECT_EQ(out.currVer, -1);
    // err must hold more than the prefix, must start with it (rfind at position 0 returns 0 only
    // for a prefix), and must not contain the server password.
    ASSERT_GT(out.err.size(), std::string(query_failed).size());
    EXPECT_EQ(out.err.rfind(query_failed, 0), 0u) << out.err;
    EXPECT_EQ(out.err.find(dt::pg_server::password), std::string::npos);
}

TEST(CheckDBVersion, NotAnIntegerIsAQueryError) {
    // versao.id of another type than the one relied on: refused as unreadable, not read as some number.
    server().exec("alter table versao rename to versao_guardada; create table versao (id text)");
    struct restore {
        ~restore() { server().exec("drop table versao; alter table versao_guardada rename to versao"); }
    } guard;
    server().exec("insert into versao values ('9x')");
    pg_connection conn(test_params());
    TDBVersion out;
    EXPECT_FALSE(CheckDBVersion(conn, 2, 10, out));
    EXPECT_EQ(out.currVer, -1);
    EXPECT_EQ(out.err.rfind(query_failed, 0), 0u) << out.err;
}

}  // namespace
