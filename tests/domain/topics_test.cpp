/*
 * Table-driven checks of the topic helpers: kind_of_topic classifies a topic by its last level,
 * valid_level and as_level judge and repair a single topic level, and the builders produce
 * per-sensor topics, wildcard filters, the heartbeat topic and the standing subscription list.
 */
#include "domain/topics.h"

#include <gtest/gtest.h>

#include <string>

#include "domain/collector_metrics.h"

namespace dadosbrutos {
namespace {

struct KindCase {
    std::string_view topic;
    message_kind kind;
};

class KindOfTopic : public ::testing::TestWithParam<KindCase> {};

// Only the text after the last '/' decides, case-sensitively: "h1" and RESUMO are outro, a bare
// "H1" with no slash is h1, and several different control topics all map to controle.
TEST_P(KindOfTopic, ByTheLastLevel) { EXPECT_EQ(kind_of_topic(GetParam().topic), GetParam().kind); }

INSTANTIATE_TEST_SUITE_P(
    Topics, KindOfTopic,
    ::testing::Values(KindCase{"/IoT/M0012/H1", message_kind::h1}, KindCase{"/IoT/M0012/C1", message_kind::c1},
                      KindCase{"/IoT/S0001/D1", message_kind::d1},
                      KindCase{"/IoT/S0001/HORIMETRO", message_kind::horimetro},
                      KindCase{"/IoT/S0001/DADOS", message_kind::dados},
                      KindCase{"/IoT/M0012/DADOSPLUS", message_kind::dadosplus},
                      KindCase{"/IoT/M0012/ALARME", message_kind::alarme},
                      KindCase{"/IoT/M0012/MENSAGEM", message_kind::mensagem},
                      KindCase{"/IoT/M0012/PERSISTIRDADOSBRUTOS", message_kind::controle},
                      KindCase{"/IoT/DADOSBRUTOS/RELOAD_IGNORE_LIST", message_kind::controle},
                      KindCase{"/IoT/DADOSBRUTOS/ISALIVE", message_kind::controle},
                      KindCase{"/IoT/DADOSBRUTOS/PC01/BATIMENTO", message_kind::controle},
                      KindCase{"/IoT/M0012/RESUMO", message_kind::outro},
                      KindCase{"/IoT/M0012/h1", message_kind::outro},
                      KindCase{"H1", message_kind::h1}, KindCase{"", message_kind::outro}));

struct LevelCase {
    std::string_view text;
    bool valid;
    std::string_view as_level;
};

class TopicLevel : public ::testing::TestWithParam<LevelCase> {};

// One rule for group names, instance names and the heartbeat's client id.
TEST_P(TopicLevel, NoSeparatorWildcardOrControlCharacter) {
    // as_level replaces '/', '+', '#', tab, NUL and DEL with '_' one for one and leaves other text
    // as is; an empty name stays empty yet invalid.
    EXPECT_EQ(topics::valid_level(GetParam().text), GetParam().valid);
    EXPECT_EQ(topics::as_level(GetParam().text), GetParam().as_level);
}

INSTANTIATE_TEST_SUITE_P(
    Names, TopicLevel,
    ::testing::Values(LevelCase{"coleta", true, "coleta"}, LevelCase{"coleta-2_ç", true, "coleta-2_ç"},
                      LevelCase{"", false, ""}, LevelCase{"a/b", false, "a_b"}, LevelCase{"a+b", false, "a_b"},
                      LevelCase{"a#", false, "a_"}, LevelCase{"a\tb", false, "a_b"},
                      LevelCase{std::string_view("a\0b", 3), false, "a_b"}, LevelCase{"a\x7f", false, "a_"},
                      LevelCase{"\xff", false, "\xff"}));  // invalid UTF-8 is no name, but no level breaker either

TEST(Topics, FiltersAndTheServiceOwnTopics) {
    EXPECT_EQ(topics::every_sensor(topics::C1), "/IoT/+/C1");
    EXPECT_EQ(topics::of_sensor("M0012", topics::Resumo), "/IoT/M0012/RESUMO");
    // The client id goes through as_level first, so each '/', '#' and '+' becomes '_' before it is
    // placed between DADOSBRUTOS and BATIMENTO.
    EXPECT_EQ(topics::heartbeat_topic("Tarvo/PC#1+"), "/IoT/DADOSBRUTOS/Tarvo_PC_1_/BATIMENTO");
    // Compared as an ordered vector, so a reordering of the standing filters fails this test.
    EXPECT_EQ(topics::standing_filters(),
              (std::vector<std::string>{"/IoT/+/PERSISTIRDADOSBRUTOS", "/IoT/+/ALARME", "/IoT/+/MENSAGEM", "/IoT/+/H1",
                                        "/IoT/+/C1", "/IoT/+/HORIMETRO", "/IoT/+/DADOSPLUS",
                                        "/IoT/DADOSBRUTOS/RELOAD_IGNORE_LIST"}));
}

}  // namespace
}  // namespace dadosbrutos
