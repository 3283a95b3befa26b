/*
 * Checks the SQL texts and parameter texts built by raw_statements, first as exact strings and
 * then by running them on the shared PostgreSQL server. Literals are embedded as E'...' strings,
 * set-based upserts take four array texts built by last_values_batch, and bulk rows use COPY text
 * format. The database tests run with standard_conforming_strings both on and off, and with the
 * last-value stamp column as timestamp and as timestamptz in a zone three hours behind UTC. Every
 * value must come back exactly. The time stamp guard must hold the same way for the single upsert
 * and the set-based one.
 */
#include "persistence/raw_statements.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/pg_connection.h"
#include "support/servers.h"

namespace {

namespace rs = dadosbrutos::raw_statements;
using dadosbrutos::platform::pg_connection;
using dadosbrutos::platform::pg_params;
using dadosbrutos::testing::pg_server;

// Connection settings for pg_connection, taken from the shared test server; a new connection picks
// up database-level settings altered before it opens.
pg_params test_params() {
    auto& pg = pg_server::shared();
    pg_params p;
    p.host = pg.host();
    p.port = pg.port();
    p.user = pg_server::user;
    p.password = pg_server::password;
    p.database = pg_server::database;
    return p;
}

// The expected text shows the rules of the single upsert. Every literal is E'...', so escaping
// does not depend on standard_conforming_strings. The description is looked up in ttagmtconnect on
// both insert and update. The stamp changes only when valor changes, and the WHERE clause drops a
// value whose stamp is older than the stored one.
TEST(raw_statements, UpsertReadsAsTheStatementWithSafeLiterals) {
    EXPECT_EQ(rs::upsert_last_value("S1234", "12", "300", "2024-01-31 14:05:09.123456+00"),
              " INSERT INTO resumo_ultimosvalores (sensorid, tagmtconnect_id, valor, timestamp, "
              "tagmtconnect_descricao) VALUES (E'S1234', E'12', E'300', E'2024-01-31 14:05:09.123456+00'::timestamptz, (select "
              "ttagmtconnect.ttagmtconnect_descricao from ttagmtconnect where ttagmtconnect.ttagmtconnect_id = "
              "E'12')) ON CONFLICT (sensorid, tagmtconnect_id) DO UPDATE SET valor = EXCLUDED.valor, "
              "tagmtconnect_descricao = (select ttagmtconnect.ttagmtconnect_descricao from ttagmtconnect where "
              "ttagmtconnect.ttagmtconnect_id = E'12'), timestamp = CASE WHEN resumo_ultimosvalores.valor <> "
              "EXCLUDED.valor THEN EXCLUDED.timestamp ELSE resumo_ultimosvalores.timestamp END WHERE "
              "resumo_ultimosvalores.timestamp <= EXCLUDED.timestamp;");
}

TEST(raw_statements, BlankingHoldsTwoUpdates) {
    // Two statements in one text: the given tag gets the given value, and every other tag of the
    // sensor is set to ''. Each touches only rows whose value differs and whose stamp is not
    // newer.
    EXPECT_EQ(rs::blank_last_values("S1234", "99", "-1", "2024-01-31 14:05:09.000000+00"),
              "update resumo_ultimosvalores set valor = E'-1', timestamp = E'2024-01-31 14:05:09.000000+00'::timestamptz "
              "where (sensorid = E'S1234') and (tagmtconnect_id = E'99') and (valor <> E'-1') and (timestamp <= "
              "E'2024-01-31 14:05:09.000000+00'::timestamptz); update resumo_ultimosvalores set valor = E'', "
              "timestamp = E'2024-01-31 14:05:09.000000+00'::timestamptz where (sensorid = E'S1234') and "
              "(tagmtconnect_id <> E'99') and (valor <> E'') and (timestamp <= "
              "E'2024-01-31 14:05:09.000000+00'::timestamptz);");
    // A single quote is doubled: S1'4 becomes E'S1''4'.
    EXPECT_EQ(rs::reload_tags_query("S1'4"),
              "select tagmtconnect_id from resumo_ultimosvalores where sensorid = E'S1''4'");
}

TEST(raw_statements, LastValuesBatchBuildsArrayTexts) {
    rs::last_values_batch batch;
    // An empty batch still yields array texts, here "{}", so the set-based statement can run with
    // no rows.
    EXPECT_EQ(batch.params()[0], "{}");
    batch.add("S1", "1", "a\"b\\c", 1'706'709'909'000'001);
    batch.add("S\"2", "", "{x, NULL}", 1'706'709'909'999'999);
    // -1 µs renders as 1969-12-31 23:59:59.999999, one microsecond before the epoch, so negative
    // stamps are floored to the earlier second rather than truncated toward zero.
    batch.add("S3", "3", "", -1);
    const auto p = batch.params();
    EXPECT_EQ(batch.size(), 3u);
    EXPECT_EQ(p[0], R"({"S1","S\"2","S3"})");
    EXPECT_EQ(p[1], R"({"1","","3"})");
    EXPECT_EQ(p[2], R"({"a\"b\\c","{x, NULL}",""})");
    EXPECT_EQ(p[3], R"({"2024-01-31 14:05:09.000001+00","2024-01-31 14:05:09.999999+00",)"
                    R"("1969-12-31 23:59:59.999999+00"})");
    // clear() empties the batch; the next params() shows only the row added after it, at the
    // epoch.
    batch.clear();
    batch.add("S4", "4", "4", 0);
    EXPECT_EQ(batch.params()[3], R"({"1970-01-01 00:00:00.000000+00"})");
}

TEST(raw_statements, HistoryInsertOfOneRow) {
    EXPECT_EQ(rs::history_insert(rs::table_of(rs::history_kind::c1), "2024-01-31 14:05:09", "S1234", "", "12"),
              "insert into c1 (data, sensor, valor) values (E'2024-01-31 14:05:09', E'S1234', E'12');");
    EXPECT_EQ(rs::history_insert(rs::table_of(rs::history_kind::dados), "2024-01-31 14:05:09", "S1234", "7",
                                 "O'Brien\\"),
              "insert into dados (data, sensor, tag, valor) values (E'2024-01-31 14:05:09', E'S1234', E'7', "
              "E'O''Brien\\\\');");
}

TEST(raw_statements, CopyRowsEscapeTheTextFormat) {
    std::string out;
    rs::append_copy_row(out, rs::table_of(rs::history_kind::h1), "2024-01-31 14:05:09", "S;1", "ignored",
                        "a\tb\\N\n");
    rs::append_copy_row(out, rs::table_of(rs::history_kind::dados), "2024-01-31 14:05:10", "S1", "t", "");
    EXPECT_EQ(out, "2024-01-31 14:05:09\tS;1\ta\\tb\\\\N\\n\n2024-01-31 14:05:10\tS1\tt\t\n");
}

TEST(raw_statements, StampsAndCuts) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 31;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    // mktime reads tm as local time, and tm_isdst = -1 lets it work out daylight saving, so local
    // is the instant whose local rendering is the stamp expected below.
    tm.tm_isdst = -1;
    const std::int64_t local = std::mktime(&tm);
    rs::stamp_cache cache;
    EXPECT_EQ(cache.local(local), "2024-01-31 14:05:09");
    // The next second must give a new string, not the cached one for the previous second.
    EXPECT_EQ(cache.local(local + 1), "2024-01-31 14:05:10");
    EXPECT_EQ(rs::utc_timestamp(1'706'709'909'123'456), "2024-01-31 14:05:09.123456+00");
    EXPECT_EQ(rs::utc_timestamp(-1), "1969-12-31 23:59:59.999999+00");

    EXPECT_EQ(rs::first_chars("abc", 2), "ab");
    // first_chars counts characters, not bytes: "aç" is 2 characters but 3 bytes in UTF-8.
    EXPECT_EQ(rs::first_chars("ação", 2), "aç");  // never half of a character
    EXPECT_EQ(rs::first_chars("ab", 128), "ab");
}

TEST(raw_statements, IgnorarValor) {
    struct {
        const char* tag;
        const char* value;
        bool ignored;
    } const cases[] = {
        {"_x", "5", true}, {"X", "-1", true}, {"X", "5", false}, {"", "5", false},
        {"x_", "5", false}, {"X", "-10", false}, {"", "-1", true},
    };
    // From the cases: a tag starting with '_' is ignored whatever the value, and a value of
    // exactly "-1" is ignored for any tag. A trailing underscore or "-10" is not ignored.
    for (const auto& c : cases)
        EXPECT_EQ(rs::ignorarValor(c.tag, c.value), c.ignored) << "tag " << c.tag << " value " << c.value;
}

// The texts run against the real server store every value exactly, with standard_conforming_strings on or off.
class raw_statements_db : public ::testing::TestWithParam<bool> {};

TEST_P(raw_statements_db, ValuesAreStoredExactly) {
    auto& pg = pg_server::shared();
    pg.reset_database();
    const bool conforming = GetParam();
    // The setting applies only to sessions opened afterwards, so conn is created after it and its
    // show check proves which mode is under test.
    pg.exec(std::string("alter database ") + pg_server::database + " set standard_conforming_strings = " +
            (conforming ? "on" : "off"));
    pg_connection conn(test_params());
    ASSERT_EQ(conn.query("show standard_conforming_strings").value(0, 0).value(), conforming ? "on" : "off");

    // The values cover quotes, backslashes, separators, tab, newline, COPY's \N, non-ASCII text,
    // the empty string, an injection-shaped text, the word NULL and array syntax.
    const std::vector<std::string> values = {"O'Brien", "C:\\dir\\n", "a;b;c", "tab\there", "line\nbreak",
                                             "\\N",     "ação ✓",    "",      "'; drop table c1; --",
                                             "NULL",    "{\"a\",b}"};
    const std::string stamp = "2024-01-31 14:05:09";
    // Each table gets every value twice, first through single inserts and then through COPY.
    // Ordered by id, row i therefore holds values[i % size].
    for (const auto kind : {rs::history_kind::c1, rs::history_kind::dados}) {
        const auto& t = rs::table_of(kind);
        std::string copy;
        for (const auto& v : values) conn.execute(rs::history_insert(t, stamp, "S;'\\1", "t;'\\", v));
        for (const auto& v : values) rs::append_copy_row(copy, t, stamp, "S;'\\1", "t;'\\", v);
        conn.copy_in(t.table, t.columns, copy);
        // For a table without a tag, '' is selected in its place so valor stays in column 3.
        const auto rows = pg.query(std::string("select to_char(data, 'YYYY-MM-DD HH24:MI:SS'), sensor, ") +
                                   (t.has_tag ? "tag" : "''") + ", valor from " + std::string(t.table) +
                                   " order by id");
        ASSERT_EQ(rows.size(), 2 * values.size()) << t.table;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i][0], stamp);
            EXPECT_EQ(rows[i][1], "S;'\\1");
            if (t.has_tag) {
                EXPECT_EQ(rows[i][2], "t;'\\");
            }
            EXPECT_EQ(rows[i][3], values[i % values.size()]) << t.table << " row " << i;
        }
    }

    // One sensor's tags through the single upsert, another's through the set-based one.
    const std::string written = rs::utc_timestamp(1'706'709'909'000'000);
    rs::last_values_batch batch;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Tags carry a quote, a backslash, a double quote, a brace and a comma, stressing both E''
        // literals and array elements.
        const std::string tag = "t" + std::to_string(i) + "'\\\"{,";
        conn.execute(rs::upsert_last_value("S;'\\1", tag, values[i], written));
        batch.add("S;'\\\"2", tag, values[i], 1'706'709'909'000'000);
    }
    conn.execute(rs::last_values_upsert, batch.params());
    // Adds tag "99" with value "1" for the first sensor, so the blanking below has a tag to keep.
    conn.execute(rs::upsert_last_value("S;'\\1", "99", "1", written));
    // These are the E'' forms of S;'\1 and S;'\"2, with quote and backslash doubled, as are the
    // tag literals.
    for (const char* sensor : {"E'S;''\\\\1'", "E'S;''\\\\\"2'"})
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(pg.scalar(std::string("select valor from resumo_ultimosvalores where sensorid = ") + sensor +
                                " and tagmtconnect_id = E't" + std::to_string(i) + "''\\\\\"{,'"),
                      values[i])
                << sensor << " " << i;
    // One second later: tag 99 becomes "-1" and the sensor's 11 other tags become ''. The tag
    // already holding "" is not updated but still counts toward the 11.
    conn.execute(rs::blank_last_values("S;'\\1", "99", "-1", rs::utc_timestamp(1'706'709'910'000'000)));
    EXPECT_EQ(pg.scalar("select count(*) from resumo_ultimosvalores where valor = '' and sensorid = E'S;''\\\\1'"),
              std::to_string(values.size()));
    EXPECT_EQ(pg.scalar("select valor from resumo_ultimosvalores where tagmtconnect_id = '99'"), "-1");

    const auto tags = conn.query(rs::reload_tags_query("S;'\\1"));
    // The 11 value tags plus "99".
    EXPECT_EQ(tags.size(), values.size() + 1);

    // Restores the server default so other suites see the standard setting.
    pg.exec(std::string("alter database ") + pg_server::database + " reset standard_conforming_strings");
}

INSTANTIATE_TEST_SUITE_P(StandardConformingStrings, raw_statements_db, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "on" : "off"; });

// The time stamp guard, the same through the single upsert and the set-based one: an older value never replaces a
// newer one, and the time stamp moves only with the value. Plants declare the stamp column `timestamp` as often as
// `timestamptz`, in zones other than UTC: the column then holds the local time of the instant, as current_timestamp
// would give it, and the guard compares instants.
class raw_statements_guard : public ::testing::TestWithParam<const char*> {
protected:
    // '<-03>3' is a POSIX zone named -03, three hours behind UTC. The stamp column is retyped to
    // the parameter, and the connection opened in the test sees the zone.
    void SetUp() override {
        auto& pg = pg_server::shared();
        pg.reset_database();
        pg.exec(std::string("alter database ") + pg_server::database + " set timezone to '<-03>3'");
        pg.exec(std::string("alter table resumo_ultimosvalores alter column timestamp type ") + GetParam());
    }
};

// Microseconds since the epoch of the stamp column, whatever its type (a `timestamp` read in the session's zone).
constexpr const char* stamp_micros = "(extract(epoch from timestamp::timestamptz) * 1000000)::bigint";

TEST_P(raw_statements_guard, OlderValueNeverReplacesANewerOne) {
    // t0 is 2024-01-31 14:05:09 UTC in microseconds.
    constexpr std::int64_t t0 = 1'706'709'909'000'000;
    constexpr std::int64_t second = 1'000'000;
    struct guard_case {
        const char* name;
        const char* stored;  // nullptr: no row yet
        std::int64_t stored_at;
        const char* sent;
        std::int64_t sent_at;
        const char* value;  // the row afterwards
        std::int64_t at;
        const char* description;
    } const cases[] = {
        {"newer replaces", "a", t0, "b", t0 + second, "b", t0 + second, "Velocidade"},
        {"older is ignored", "a", t0, "b", t0 - second, "a", t0, "antiga"},
        {"equal value keeps the old time stamp", "a", t0, "a", t0 + second, "a", t0, "Velocidade"},
        {"same instant replaces", "a", t0, "b", t0, "b", t0, "Velocidade"},
        {"first value", nullptr, 0, "b", t0, "b", t0, "Velocidade"},
    };
    auto& pg = pg_server::shared();
    pg.exec("insert into ttagmtconnect values ('12', 'Velocidade')");
    pg_connection conn(test_params());
    // Both paths run every case and must end in the same row.
    for (const bool set_based : {false, true}) {
        for (const auto& c : cases) {
            pg.exec("truncate resumo_ultimosvalores");
            // The seed row's description is 'antiga'. An ignored older value keeps it, while any
            // accepted write looks up 'Velocidade' for tag 12, even when the value is equal and
            // the stamp stays.
            if (c.stored)
                conn.execute("insert into resumo_ultimosvalores (sensorid, tagmtconnect_id, valor, timestamp, "
                             "tagmtconnect_descricao) values ('S1', '12', $1, $2::timestamptz, 'antiga')",
                             {c.stored, rs::utc_timestamp(c.stored_at)});
            if (set_based) {
                rs::last_values_batch batch;
                batch.add("S1", "12", c.sent, c.sent_at);
                conn.execute(rs::last_values_upsert, batch.params());
            } else {
                conn.execute(rs::upsert_last_value("S1", "12", c.sent, rs::utc_timestamp(c.sent_at)));
            }
            const auto rows = pg.query(std::string("select valor, ") + stamp_micros +
                                       ", tagmtconnect_descricao from resumo_ultimosvalores");
            ASSERT_EQ(rows.size(), 1u) << c.name;
            EXPECT_EQ(rows[0], (std::vector<std::string>{c.value, std::to_string(c.at), c.description}))
                << c.name << (set_based ? " (set-based)" : " (single)");
        }
    }

    // The blanking moves only rows whose own time stamp is not newer than its own, and only when they change.
    struct blank_row {
        const char* sensor;
        const char* tag;
        const char* stored;
        std::int64_t stored_at;
        const char* value;
        std::int64_t at;
    } const rows[] = {
        {"S1", "99", "1", t0 - second, "-1", t0},
        {"S1", "12", "x", t0 - second, "", t0},
        {"S1", "13", "y", t0 + second, "y", t0 + second},  // newer than the blanking
        {"S1", "14", "", t0 - second, "", t0 - second},    // blank already
        {"S1", "15", "z", t0, "", t0},
        {"S2", "12", "w", t0 - second, "w", t0 - second},  // another sensor
    };
    // Blanking at t0 with tag 99: rows stamped at t0 or earlier change if their value differs, tag
    // 13 (newer) stays, tag 14 is already blank and S2 is untouched.
    pg.exec("truncate resumo_ultimosvalores");
    for (const auto& r : rows)
        conn.execute("insert into resumo_ultimosvalores (sensorid, tagmtconnect_id, valor, timestamp) values ($1, $2, "
                     "$3, $4::timestamptz)",
                     {r.sensor, r.tag, r.stored, rs::utc_timestamp(r.stored_at)});
    conn.execute(rs::blank_last_values("S1", "99", "-1", rs::utc_timestamp(t0)));
    // Each row is read on its own so a wrong one is reported by sensor and tag.
    for (const auto& r : rows)
        EXPECT_EQ(pg.query(std::string("select valor, ") + stamp_micros +
                           " from resumo_ultimosvalores where sensorid = '" +
                           r.sensor + "' and tagmtconnect_id = '" + r.tag + "'"),
                  (std::vector<std::vector<std::string>>{{r.value, std::to_string(r.at)}}))
            << r.sensor << " " << r.tag;

    // Read as text in the session's zone, the column shows the instant three hours behind UTC.
    EXPECT_EQ(pg.scalar("select to_char(timestamp, 'YYYY-MM-DD HH24:MI:SS') from resumo_ultimosvalores where "
                        "sensorid = 'S1' and tagmtconnect_id = '99'"),
              "2024-01-31 11:05:09");
}

// Instances are named timestamp or timestamptz after the column type.
INSTANTIATE_TEST_SUITE_P(StampColumn, raw_statements_guard,
                         ::testing::Values("timestamp with time zone", "timestamp without time zone"),
                         [](const auto& info) { return std::string(info.param).ends_with("without time zone")
                                                           ? "timestamp" : "timestamptz"; });

}  // namespace
