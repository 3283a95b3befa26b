/*
 * Drives each raw-data handler on its own against the test database. Each case builds one handler
 * with one filter, puts a recording link after it and handles one message. It then terminates the
 * persistence thread so the queue is written, and reads the tables back. A case gives whether the
 * handler claims the topic, every raw row expected afterwards and the single error line expected
 * in the log. Claimed messages never reach the next link, and unclaimed ones reach it unchanged. A
 * last test shows that gated kinds store nothing for a sensor whose persistence is off.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "handler_test_support.h"
#include "handlers/uC1Handler.h"
#include "handlers/uD1Handler.h"
#include "handlers/uDadosBrutosHandler.h"
#include "handlers/uDadosPlusHandler.h"
#include "handlers/uH1Handler.h"
#include "handlers/uHorimetroHandler.h"
#include "persistence/uThPersDadosBrutos.h"

namespace dadosbrutos {
namespace {

using testing::passing_link;
using testing::pg_server;
using testing::recording_session;

enum class Kind { dados, dadosplus, h1, c1, d1, horimetro };

// Builds one handler of the given kind over the given thread, with no connection and a single
// filter. The final return is reached only for a value that is not one of the enumerators.
std::shared_ptr<TMQTTReqHandler> make_handler(Kind kind, TThPersDadosBrutos* th) {
    switch (kind) {
        case Kind::dados:
            return std::make_shared<TDadosBrutosHandler>(nullptr, th, std::vector<std::string>{"/IoT/+/DADOS"});
        case Kind::dadosplus:
            return std::make_shared<TDadosPlusHandler>(nullptr, th, std::vector<std::string>{"/IoT/+/DADOSPLUS"});
        case Kind::h1: return std::make_shared<TH1Handler>(nullptr, th, std::vector<std::string>{"/IoT/+/H1"});
        case Kind::c1: return std::make_shared<TC1Handler>(nullptr, th, std::vector<std::string>{"/IoT/+/C1"});
        case Kind::d1: return std::make_shared<TD1Handler>(nullptr, th, std::vector<std::string>{"/IoT/+/D1"});
        case Kind::horimetro:
            return std::make_shared<THorimetroHandler>(nullptr, th, std::vector<std::string>{"/IoT/+/HORIMETRO"});
    }
    return nullptr;
}

// One handler case. name becomes the test name, so every name must be distinct.
struct RawCase {
    std::string_view name;
    Kind kind;
    std::string_view topic;
    std::string_view payload;
    bool claimed;
    std::vector<std::string> rows;  // every raw row afterwards, as "table|sensor|tag|valor"
    std::string logged;             // the handler's error line, "" for none
};

// The conversion error text expected inside the log line when a payload is not valid UTF-8.
constexpr std::string_view NoMapping =
    "No mapping for the Unicode character exists in the target multi-byte code page";

// DADOS wants a "tag|value" payload. Without a bar, or with an empty payload, the message is
// claimed but nothing is stored, and a third part is dropped. DADOSPLUS lands in
// resumo_ultimosvalores, even with an empty value. C1 stores a three-character id that H1 does not
// match. A missing or empty sensor field is claimed and logged, never passed on.
std::vector<RawCase> raw_cases() {
    const std::string nm(NoMapping);
    return {
        {"dados_tag_value", Kind::dados, "/IoT/S1234/DADOS", "12|300", true, {"dados|S1234|12|300"}, ""},
        {"dados_without_bar", Kind::dados, "/IoT/S1234/DADOS", "300", true, {}, ""},
        {"dados_empty", Kind::dados, "/IoT/S1234/DADOS", "", true, {}, ""},
        {"dados_further_parts_ignored", Kind::dados, "/IoT/S1234/DADOS", "12|300|x", true, {"dados|S1234|12|300"}, ""},
        {"dados_not_taken_for_dadosplus", Kind::dados, "/IoT/S1234/DADOSPLUS", "12|300", false, {}, ""},
        {"dados_without_sensor_field", Kind::dados, "x/DADOS", "12|300", true, {},
         "Erro ao enfileirar dados: tópico sem identificador de sensor. Tópico x/DADOS; payload "},
        {"dadosplus_further_parts_ignored", Kind::dadosplus, "/IoT/S1234/DADOSPLUS", "12|300|x", true,
         {"resumo|S1234|12|300"}, ""},
        {"dadosplus_empty_value", Kind::dadosplus, "/IoT/S1234/DADOSPLUS", "12|", true, {"resumo|S1234|12|"}, ""},
        {"dadosplus_not_utf8", Kind::dadosplus, "/IoT/S1234/DADOSPLUS", "12|\xC3", true, {},
         "Erro ao enfileirar Dados Plus: " + nm + ". Tópico /IoT/S1234/DADOSPLUS; payload "},
        {"h1_value", Kind::h1, "/IoT/S1234/H1", "1", true, {"h1|S1234||1"}, ""},
        {"h1_empty_is_minus_one", Kind::h1, "/IoT/S1234/H1", "", true, {}, ""},
        {"h1_three_char_id_not_matched", Kind::h1, "/IoT/S12/H1", "1", false, {}, ""},
        {"h1_not_utf8", Kind::h1, "/IoT/S1234/H1", "\xFF", true, {},
         "Erro ao enfileirar H1: " + nm + ". Tópico /IoT/S1234/H1; payload "},
        {"c1_value", Kind::c1, "/IoT/S1234/C1", "5", true, {"c1|S1234||5"}, ""},
        {"c1_utf8_text", Kind::c1, "/IoT/S1234/C1", "Ação", true, {"c1|S1234||Ação"}, ""},
        {"c1_empty", Kind::c1, "/IoT/S1234/C1", "", true, {}, ""},
        {"c1_three_char_id", Kind::c1, "/IoT/S12/C1", "5", true, {"c1|S12||5"}, ""},
        {"c1_without_sensor_field", Kind::c1, "/C1", "5", true, {},
         "Erro ao enfileirar C1: tópico sem identificador de sensor. Tópico /C1; payload "},
        {"c1_other_kind_passed_on", Kind::c1, "/IoT/S1234/C2", "5", false, {}, ""},
        {"d1_value", Kind::d1, "/IoT/S1234/D1", "7", true, {"d1|S1234||7"}, ""},
        {"d1_not_utf8", Kind::d1, "/IoT/S1234/D1", "\xFF", true, {},
         "Erro ao enfileirar D1: " + nm + ". Tópico /IoT/S1234/D1; payload "},
        {"horimetro_value", Kind::horimetro, "/IoT/S1234/HORIMETRO", "1234.5", true, {"horimetro|S1234||1234.5"}, ""},
        {"horimetro_empty_sensor_id", Kind::horimetro, "/IoT//HORIMETRO", "5", true, {},
         "Erro ao enfileirar Horímetro: tópico sem identificador de sensor. Tópico /IoT//HORIMETRO; payload "},
    };
}

class RawHandlersTest : public testing::database_handler_test {
protected:
    // Each test truncates these six tables, which are exactly the ones raw_rows reads.
    RawHandlersTest() : database_handler_test("h1, c1, d1, horimetro, dados, resumo_ultimosvalores") {}

    // Unions the six tables into "table|sensor|tag|valor" rows, with an empty tag where a table
    // has none. The rows are sorted so insertion order does not matter. Example: DADOSPLUS
    // "12|300" for S1234 reads back as resumo|S1234|12|300.
    static std::vector<std::string> raw_rows() {
        return joined_rows(
            "select 'h1', sensor, '', valor from h1 union all select 'c1', sensor, '', valor from c1 "
            "union all select 'd1', sensor, '', valor from d1 "
            "union all select 'horimetro', sensor, '', valor from horimetro "
            "union all select 'dados', sensor, tag, valor from dados "
            "union all select 'resumo', sensorid, tagmtconnect_id, valor from resumo_ultimosvalores "
            "order by 1, 2, 3, 4");
    }
};

class RawHandlers : public RawHandlersTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawHandlers, HandleQueuesOrRejects) {
    const RawCase& c = GetParam();
    // A thread per case, on the live test database, so the rows it writes can be read back
    // afterwards.
    TThPersDadosBrutos thread(testing::params_of(pg_server::shared()), session_);
    // DADOS, D1 and H1 are stored only for sensors whose persistence is on.
    thread.habilitarPersDadosPara("S1234", TThPersDadosBrutos::no_end);
    // Both ids used by the cases are enabled with no end, so a missing row points at the handler
    // and not at the gate.
    thread.habilitarPersDadosPara("S12", TThPersDadosBrutos::no_end);

    auto handler = make_handler(c.kind, &thread);
    auto next = std::make_shared<passing_link>();
    handler->setNext(next);

    // The handler's return must equal claimed. Only unclaimed messages may reach the next link,
    // and they must arrive unchanged.
    EXPECT_EQ(handler->handle(c.topic, c.payload), c.claimed);
    if (c.claimed) {
        EXPECT_TRUE(next->seen().empty());
    } else {
        ASSERT_EQ(next->seen().size(), 1u);
        EXPECT_EQ(next->seen()[0].first, c.topic);
        EXPECT_EQ(next->seen()[0].second, c.payload);
    }

    thread.Terminate();  // writes what it holds before it ends
    thread.WaitFor();
    // Read only after WaitFor, once the thread has written its queue and stopped.
    EXPECT_EQ(raw_rows(), c.rows);

    // Only the handlers' error lines carry this text, so other log output from the thread does not
    // affect the count.
    const auto lines = log_->containing("Erro ao enfileirar");
    if (c.logged.empty()) {
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        ASSERT_EQ(lines.size(), 1u);
        // ends_with compares just the tag and the message, so whatever the log writes before the
        // tag is left out.
        const std::string expected = "[TCncDadosBruto] " + c.logged;
        EXPECT_TRUE(lines[0].ends_with(expected)) << lines[0] << "\nexpected: " << expected;
    }
}

// Uses each case's name as the test name instead of a running index.
INSTANTIATE_TEST_SUITE_P(Cases, RawHandlers, ::testing::ValuesIn(raw_cases()),
                         [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

// DADOS and D1 of a sensor whose persistence is off queue nothing, and the thread's gate drops its topics.
TEST_F(RawHandlersTest, GatedKindsOfDisabledSensorQueueNothing) {
    // No sensor is enabled here, so M0099 is off for every kind.
    TThPersDadosBrutos thread(testing::params_of(pg_server::shared()), session_);
    auto dados = make_handler(Kind::dados, &thread);
    auto d1 = make_handler(Kind::d1, &thread);
    auto h1 = make_handler(Kind::h1, &thread);
    // Each handler claims the message even though nothing is stored.
    EXPECT_TRUE(dados->handle("/IoT/M0099/DADOS", "12|300"));
    EXPECT_TRUE(d1->handle("/IoT/M0099/D1", "7"));
    EXPECT_TRUE(h1->handle("/IoT/M0099/H1", "1"));  // quiet gate: no unsubscribe
    thread.Terminate();
    thread.WaitFor();
    EXPECT_EQ(raw_rows(), std::vector<std::string>{});
    // Exactly two unsubscribes, one from DADOS and one from D1. H1's gate drops its message
    // without touching the subscriptions.
    EXPECT_EQ(session_.calls(),
              (std::vector<recording_session::call>{testing::unsubscribed("M0099"), testing::unsubscribed("M0099")}));
    EXPECT_TRUE(log_->containing("Erro ao enfileirar").empty());
}

}  // namespace
}  // namespace dadosbrutos
