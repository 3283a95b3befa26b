/*
 * Tests an alarm and message handler that is one link of a handler chain. A topic it claims has
 * its payload trimmed, values that stand for no alarm dropped, and the rest handed to a
 * persistence thread that writes talarme rows; unclaimed topics pass to the next link. Tests run
 * against a shared PostgreSQL test server and call Terminate then WaitFor on the thread before
 * reading rows, so pending writes are flushed first.
 */
#include "handlers/AlarmeHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "handler_test_support.h"
#include "persistence/uThPersDadosBrutos.h"

namespace dadosbrutos {
namespace {

using testing::passing_link;
using testing::pg_server;

class TAlarmeHandlerTest : public testing::database_handler_test {
protected:
    TAlarmeHandlerTest() : database_handler_test("talarme") {}

    // Every talarme row as "sensor|text|tipo", in insertion order.
    static std::vector<std::string> alarm_rows() {
        return joined_rows("select tsensor_id, talarme_desc, talarme_tipo from talarme order by talarme_id");
    }
};

struct AlarmCase {
    std::string_view name;
    std::string_view topic;
    std::string_view payload;
    bool claimed;
    std::vector<std::string> rows;
};

class AlarmPayloads : public TAlarmeHandlerTest, public ::testing::WithParamInterface<AlarmCase> {};

TEST_P(AlarmPayloads, StoresTrimmedTextOrNothing) {
    const AlarmCase& c = GetParam();
    TThPersDadosBrutos thread(testing::params_of(pg_server::shared()), session_);
    auto handler = std::make_shared<TAlarmeHandler>(nullptr, &thread, std::vector<std::string>{"/IoT/+/ALARME"});
    auto next = std::make_shared<passing_link>();
    handler->setNext(next);

    // handle returns true when the topic is claimed; a claimed message never reaches the next
    // link, an unclaimed one reaches it exactly once.
    EXPECT_EQ(handler->handle(c.topic, c.payload), c.claimed);
    EXPECT_EQ(next->seen().size(), c.claimed ? 0u : 1u);

    thread.Terminate();  // writes what it holds before it ends
    thread.WaitFor();
    EXPECT_EQ(alarm_rows(), c.rows);
    // None of these payloads may log a persistence error.
    EXPECT_TRUE(log_->containing("alarme/mensagem").empty());
}

// Blanks and control characters go from both ends while inner spaces stay; NORMAL, normal,
// Unavailable, -1 and empty text are claimed yet write nothing, while -10 and "normally" are
// stored. Quotes and semicolons are stored verbatim, and lower-case alarme, ALARMES and a
// three-character sensor id are not claimed.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlarmPayloads,
    ::testing::Values(
        AlarmCase{"trimmed", "/IoT/M0012/ALARME", "  Falha no fuso\r\n", true, {"M0012|Falha no fuso|ALARME"}},
        AlarmCase{"message", "/IoT/M0012/MENSAGEM", "Troca de ferramenta", true,
                  {"M0012|Troca de ferramenta|MENSAGEM"}},
        AlarmCase{"control_chars_trimmed", "/IoT/M0012/ALARME", "\t\x01Pressão baixa\x1F ", true,
                  {"M0012|Pressão baixa|ALARME"}},
        AlarmCase{"inner_blanks_kept", "/IoT/M0012/ALARME", " a  b ", true, {"M0012|a  b|ALARME"}},
        AlarmCase{"upper_normal", "/IoT/M0012/ALARME", "NORMAL", true, {}},
        AlarmCase{"blank_normal", "/IoT/M0012/ALARME", " normal ", true, {}},
        AlarmCase{"unavailable", "/IoT/M0012/MENSAGEM", "Unavailable", true, {}},
        AlarmCase{"minus_one", "/IoT/M0012/ALARME", "-1", true, {}},
        AlarmCase{"empty", "/IoT/M0012/ALARME", "", true, {}},
        AlarmCase{"only_blanks", "/IoT/M0012/ALARME", " \r\n", true, {}},
        AlarmCase{"minus_ten", "/IoT/M0012/ALARME", "-10", true, {"M0012|-10|ALARME"}},
        AlarmCase{"normally", "/IoT/M0012/ALARME", "normally", true, {"M0012|normally|ALARME"}},
        AlarmCase{"quote_kept", "/IoT/M0012/ALARME", "O'Brien; 50%", true, {"M0012|O'Brien; 50%|ALARME"}},
        AlarmCase{"lower_case_kind", "/IoT/M0012/alarme", "Falha", false, {}},
        AlarmCase{"longer_kind", "/IoT/M0012/ALARMES", "Falha", false, {}},
        AlarmCase{"three_char_id", "/IoT/M01/ALARME", "Falha", false, {}}),
    [](const ::testing::TestParamInfo<AlarmCase>& info) { return std::string(info.param.name); });

TEST_F(TAlarmeHandlerTest, PayloadNotUtf8IsLoggedAndDropped) {
    TThPersDadosBrutos thread(testing::params_of(pg_server::shared()), session_);
    TAlarmeHandler handler(nullptr, &thread, {"/IoT/+/ALARME"});
    // A payload that is not UTF-8 is still claimed but writes no row; the single log line ends
    // right after "payload: ", so the bad bytes are not copied into the log.
    EXPECT_TRUE(handler.handle("/IoT/M0012/ALARME", "Temperatura \xE9levada"));
    thread.Terminate();
    thread.WaitFor();
    EXPECT_TRUE(alarm_rows().empty());
    const auto lines = log_->containing("alarme/mensagem");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(
        "[TCncDadosBruto] Erro ao persistir alarme/mensagem: No mapping for the Unicode character exists in the "
        "target multi-byte code page. Tópico: /IoT/M0012/ALARME; payload: "))
        << lines[0];
}

// The row is the thread's to write: an alarm handed over while the database is away is written once it is back.
TEST_F(TAlarmeHandlerTest, AlarmSurvivesADatabaseOutage) {
    pg_server& pg = pg_server::shared();
    TThPersDadosBrutos thread(testing::params_of(pg), session_);
    TAlarmeHandler handler(nullptr, &thread, {"/IoT/+/ALARME"});
    // With the server stopped, handle still returns true at once; the thread holds the row and
    // writes it after the restart, waited for up to 30 seconds.
    pg.stop();
    EXPECT_TRUE(handler.handle("/IoT/M0012/ALARME", "Porta aberta"));
    pg.start();
    EXPECT_TRUE(testing::wait_for([] { return !alarm_rows().empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(alarm_rows(), std::vector<std::string>{"M0012|Porta aberta|ALARME"});
    thread.Terminate();
    thread.WaitFor();
}

}  // namespace
}  // namespace dadosbrutos
