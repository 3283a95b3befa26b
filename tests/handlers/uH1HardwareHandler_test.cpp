/*
 * Tests the hardware H1 handler. It tracks the H1 state of hardware sensors, publishes a summary
 * when a state changes, and rereads the ignore list on a dedicated topic. For every test, SetUp
 * resets the database, seeds sensors with their last resumodetalhes rows and points the log at a
 * temporary directory. Make builds the handler over that connection, a recording MQTT session and
 * a base directory, with next_handler after it. Except for the reload topic, every message is
 * passed on, and the handler returns whatever next_handler answers, whatever the tracker did with
 * the message.
 */
#include "handlers/uH1HardwareHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/uRegisterLog.h"
#include "platform/pg_connection.h"
#include "support/helpers.h"
#include "support/recorders.h"
#include "support/servers.h"

namespace dadosbrutos {
namespace {

using dadosbrutos::testing::params_of;
using dadosbrutos::testing::pg_server;
using dadosbrutos::testing::recording_log;
using dadosbrutos::testing::recording_session;
using dadosbrutos::testing::temp_dir;
using dadosbrutos::testing::unreachable_params;

// The handler after the one under test: records what reaches it and answers as told.
class next_handler : public TMQTTReqHandler {
public:
    // No connection and no filters: it only records messages and answers.
    next_handler() : TMQTTReqHandler(nullptr, {}) {}
    bool handle(std::string_view pTopic, std::string_view pPayload) override {
        seen.emplace_back(pTopic, pPayload);
        // Returns whatever the test put in answer, which shows that the handler's result is its
        // successor's.
        return answer;
    }
    bool answer = true;
    std::vector<std::pair<std::string, std::string>> seen;
};

// The H1 filter and the reload topic: the two filters this handler is given.
const std::vector<std::string> kTopics = {"/IoT/+/H1", std::string(ReloadIgnoreListTopic)};

class TH1HardwareHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TRegisterLog::SetProperties(log, logs.path(), "DadosBrutos", 5);
        pg_server& pg = pg_server::shared();
        pg.reset_database();
        // Hardware: S, M and P (upper case). Others are not hardware.
        pg.exec(
            "insert into tsensor (tsensor_id, tsensor_dadosbrutos_ignore_flag) values "
            "('S0001', false), ('M0002', false), ('P0003', false), ('M0004', false), ('M0005', true), "
            "('X0006', false), ('m0007', false);"
            "insert into resumodetalhes (sensor_id, tagmtconnectid, valor, datahora) values "
            "('M0002', '99', 'ACTIVE', '2024-03-05 10:00:00'), ('M0002', '99', 'POWER_OFF', '2024-03-05 11:00:00'),"
            "('P0003', '99', 'STOP', '2024-03-05 10:00:00'), ('P0003', '99', 'ACTIVE', '2024-03-05 11:00:00'),"
            "('M0004', '99', 'STOP', '2024-03-05 10:00:00'), ('M0004', '5', 'ACTIVE', '2024-03-05 11:00:00'),"
            "('M0005', '99', 'ACTIVE', '2024-03-05 10:00:00')");
        conn = std::make_unique<platform::pg_connection>(params_of(pg));
    }
    void TearDown() override {
        next.reset();
        handler.reset();
        TRegisterLog::SetProperties(nullptr, {}, "", 0);
    }

    // Kept out of SetUp so a test can change the connection first, as the unreachable-database
    // test does.
    void Make() {
        handler = std::make_shared<TH1HardwareHandler>(conn.get(), kTopics, mqtt, base.path());
        next = std::make_shared<next_handler>();
        handler->setNext(next);
    }

    temp_dir base;
    temp_dir logs;
    std::shared_ptr<recording_log> log = std::make_shared<recording_log>();
    recording_session mqtt;
    std::unique_ptr<platform::pg_connection> conn;
    std::shared_ptr<TH1HardwareHandler> handler;
    std::shared_ptr<next_handler> next;
};

// A seed maps the last tag 99 row to a value: ACTIVE gives 1, STOP gives 0, and POWER_OFF or no
// row gives -1.
TEST_F(TH1HardwareHandlerTest, SeedsEveryHardwareSensorWithItsLastState) {
    Make();
    const THwdH1Summary& summary = handler->summary();
    // Five sensors: S0001, M0002, P0003, M0004 and M0005. X0006 and lower-case m0007 are not
    // hardware.
    EXPECT_EQ(summary.countMachines(), 5u);
    const std::pair<const char*, const char*> seeded[] = {
        {"S0001", "-1"},  // no row
        {"M0002", "-1"},  // last row POWER_OFF
        {"P0003", "1"},   // last row ACTIVE
        {"M0004", "0"},   // the newer row of another tag does not count
        {"M0005", "1"},   // seeded even though ignored
    };
    for (const auto& [id, value] : seeded) {
        SCOPED_TRACE(id);
        ASSERT_NE(summary.machine(id), nullptr);
        EXPECT_EQ(summary.machine(id)->valor(), value);
    }
    EXPECT_EQ(summary.machine("X0006"), nullptr);
    EXPECT_EQ(summary.machine("m0007"), nullptr);
    // Seeding publishes nothing; only changes heard later publish.
    EXPECT_TRUE(mqtt.published().empty());
    EXPECT_TRUE(std::filesystem::is_directory(base.path() / "Velmora_SMPSensor" / "resumos"));

    // The sensors are loaded before the ignore list, and each step logs its count.
    EXPECT_EQ(log->messages("TCncDadosBruto"),
              (std::vector<std::string>{"Loading hardware sensors", "5 hardware sensors loaded", "Loading ignore list...",
                                        "1 hardwares ignored"}));
    EXPECT_TRUE(handler->ignored("M0005"));
    EXPECT_EQ(handler->ignoredCount(), 1u);
}

// Without the database the chain is still built: messages feed the tracker, and a seed read later gives the
// tracker only the machines it has not heard of meanwhile.
TEST_F(TH1HardwareHandlerTest, WithoutTheDatabaseItStartsUnseededAndIsSeededLater) {
    // Broken before Make, so the constructor's reads fail.
    conn->set_params(unreachable_params());
    ASSERT_NO_THROW(Make());
    EXPECT_FALSE(handler->seeded());
    EXPECT_EQ(log->records_containing("Sensores de hardware não carregados").size(), 1u);
    EXPECT_EQ(handler->summary().countMachines(), 0u);

    EXPECT_TRUE(handler->handle("/IoT/P0003/H1", "0"));  // the database says ACTIVE; this message is newer
    EXPECT_TRUE(handler->handle("/IoT/M0005/H1", "1"));  // ignored once the list is known
    EXPECT_EQ(next->seen.size(), 2u);

    platform::pg_connection other(params_of(pg_server::shared()));
    // The seed is read on a separate connection and applied afterwards.
    const auto seed = TH1HardwareHandler::LoadSeed(other);
    EXPECT_EQ(seed.lastStates.size(), 5u);
    handler->ApplySeed(seed);
    EXPECT_TRUE(handler->seeded());
    EXPECT_EQ(handler->summary().countMachines(), 5u);
    // P0003 keeps the 0 heard before the seed rather than the seed's 1. M0002, never heard of,
    // takes the seed's -1.
    EXPECT_EQ(handler->summary().machine("P0003")->valor(), "0");
    EXPECT_EQ(handler->summary().machine("M0002")->valor(), "-1");
    EXPECT_TRUE(handler->ignored("M0005"));
}

// What reaches the tracker, what goes on down the chain and what the chain answers.
TEST_F(TH1HardwareHandlerTest, MessagesFeedTheTrackerAndGoOn) {
    struct message_case {
        std::string topic;
        std::string payload;
        bool fed;  // a summary for the sensor comes out
    };
    // Twenty-six characters, which the handler does not take as a sensor id.
    const std::string id26(26, 'M');
    const message_case cases[] = {
        {"/IoT/M0002/H1", "1", true},                 // seeded -1: a change
        {"/IoT/S0001/H1", "0", true},
        {"/IoT/M0005/H1", "0", false},                // ignored
        {"/IoT/M01/H1", "0", false},                  // three characters
        {"/IoT/" + id26 + "/H1", "0", false},         // 26 characters
        {"/IoT/M0004/h1", "1", false},                // case-sensitive
        {"/IoT/M0004/H1/x", "1", false},              // anchored at the end
        {"/IoT/M0004/DADOSPLUS", "12|300", false},
    };
    Make();
    // Two rounds: the successor first answers true, then false. The second round repeats the first
    // round's values.
    for (bool answer : {true, false}) {
        next->answer = answer;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.topic);
            mqtt.clear();
            next->seen.clear();
            // The handler's return is always next_handler's answer, and the message reaches it
            // exactly once.
            EXPECT_EQ(handler->handle(c.topic, c.payload), answer);
            ASSERT_EQ(next->seen.size(), 1u);
            EXPECT_EQ(next->seen[0], std::make_pair(c.topic, c.payload));
            if (answer && c.fed) {  // the second round repeats the value: no change
                ASSERT_EQ(mqtt.published().size(), 1u);
                // substr(5, 5) takes the five-character id after "/IoT/", so /IoT/M0002/H1
                // publishes on /IoT/M0002/RESUMO.
                EXPECT_EQ(mqtt.published()[0].topic, "/IoT/" + c.topic.substr(5, 5) + "/RESUMO");
            } else {
                EXPECT_TRUE(mqtt.published().empty());
            }
        }
    }
    // M0002 still holds the 1 from the first round.
    EXPECT_EQ(handler->summary().machine("M0002")->valor(), "1");
}

TEST_F(TH1HardwareHandlerTest, LowerCaseSerialMatchesButIsNotTracked) {
    Make();
    // The lower-case id matches the filter and is passed on, but it is not a hardware sensor, so
    // it is not tracked.
    EXPECT_TRUE(handler->handle("/IoT/m0012/H1", "1"));
    EXPECT_EQ(next->seen.size(), 1u);
    EXPECT_EQ(handler->summary().machine("m0012"), nullptr);
    EXPECT_EQ(handler->summary().countMachines(), 5u);
}

TEST_F(TH1HardwareHandlerTest, PayloadGoesToTheTrackerAsItIs) {
    Make();
    handler->handle("/IoT/P0003/H1", " 1 ");  // no trimming: a value of its own
    EXPECT_EQ(handler->summary().machine("P0003")->valor(), " 1 ");
    // An empty payload is a value too. P0003 goes from its seeded 1 to " 1 " and then to "", which
    // is two changes and two publishes.
    handler->handle("/IoT/P0003/H1", "");
    EXPECT_EQ(handler->summary().machine("P0003")->valor(), "");
    EXPECT_EQ(mqtt.published().size(), 2u);
}

TEST_F(TH1HardwareHandlerTest, ReloadRereadsTheListAndEndsTheChain) {
    Make();
    // The flags change in the database after Make, so only a reload can pick them up.
    pg_server::shared().exec(
        "update tsensor set tsensor_dadosbrutos_ignore_flag = (tsensor_id in ('S0001', 'P0003', 'X0006'))");
    // The reload topic is sent twice with different payloads. The payload is not read, and the
    // second reload yields the same set instead of adding to it.
    for (const char* payload : {"", "qualquer coisa"}) {
        SCOPED_TRACE(payload);
        EXPECT_TRUE(handler->handle(ReloadIgnoreListTopic, payload));
        EXPECT_TRUE(next->seen.empty());
        EXPECT_TRUE(handler->ignored("S0001"));
        EXPECT_TRUE(handler->ignored("P0003"));
        EXPECT_FALSE(handler->ignored("M0005"));
        EXPECT_EQ(handler->ignoredCount(), 2u);  // X0006 is not hardware
    }
    // Each reload logs its own count.
    EXPECT_EQ(log->containing("2 hardwares ignored").size(), 2u);

    // M0005, seeded 1, now receives 0, which is a change and publishes. S0001 is ignored, so its
    // message publishes nothing.
    handler->handle("/IoT/M0005/H1", "0");  // no longer ignored
    handler->handle("/IoT/S0001/H1", "1");  // now ignored
    ASSERT_EQ(mqtt.published().size(), 1u);
    EXPECT_EQ(mqtt.published()[0].topic, "/IoT/M0005/RESUMO");

    // Only the exact topic reloads.
    next->seen.clear();
    // The successor answers false, so the handler's false shows that the lower-case topic was
    // passed on instead of reloading.
    next->answer = false;
    EXPECT_FALSE(handler->handle("/IoT/DADOSBRUTOS/reload_ignore_list", ""));
    EXPECT_EQ(next->seen.size(), 1u);
}

TEST_F(TH1HardwareHandlerTest, ReloadWithTheDatabaseDownIgnoresNobody) {
    Make();
    ASSERT_TRUE(handler->ignored("M0005"));
    // The database goes away after Make, so the reload's read fails.
    conn->set_params(unreachable_params());
    EXPECT_TRUE(handler->handle(ReloadIgnoreListTopic, ""));
    const auto failed = log->records_containing("Cannot load ignore list: ");
    ASSERT_EQ(failed.size(), 1u);
    // A failed reload is logged in the danger colour.
    EXPECT_EQ(failed[0].color, clDanger);
    // The prefix is 25 characters long, so a longer text proves the error's own message follows
    // it.
    EXPECT_GT(failed[0].text.size(), failed[0].text.find("Cannot load ignore list: ") + 25);  // the error's text
    // A failed reload leaves nobody ignored instead of keeping the earlier list.
    EXPECT_EQ(handler->ignoredCount(), 0u);

    // M0005 is tracked again: seeded 1, it receives 0 and publishes.
    handler->handle("/IoT/M0005/H1", "0");
    ASSERT_EQ(mqtt.published().size(), 1u);
    EXPECT_EQ(mqtt.published()[0].topic, "/IoT/M0005/RESUMO");
}

TEST_F(TH1HardwareHandlerTest, TrackerErrorsAreLoggedAndTheMessageGoesOn) {
    Make();
    // A payload that is not UTF-8.
    EXPECT_TRUE(handler->handle("/IoT/M0002/H1", "\xC3\x28"));
    // A publish that fails: the summary is kept on disk.
    mqtt.fail_publishes_after(0);
    // fail_publishes_after(0) makes the first publish fail.
    EXPECT_TRUE(handler->handle("/IoT/S0001/H1", "1"));

    // Both messages went on down the chain despite the tracker's errors.
    EXPECT_EQ(next->seen.size(), 2u);
    const auto errors = log->records_containing("Erro ao processar H1: ");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].text.find(". Tópico /IoT/M0002/H1; payload "), std::string::npos);
    // The publish failure reports the missing connection and is logged in black, not in the danger
    // colour.
    EXPECT_NE(errors[1].text.find("sem conexão. Tópico /IoT/S0001/H1; payload 1"), std::string::npos);
    EXPECT_EQ(errors[1].color, clBlack);
    // The bad payload left M0002 at its seeded value.
    EXPECT_EQ(handler->summary().machine("M0002")->valor(), "-1");
    int stored = 0;
    // Counts regular files in the summaries directory: exactly one, the summary whose publish
    // failed.
    for (const auto& e : std::filesystem::directory_iterator(handler->summary().resumosPath())) stored += e.is_regular_file();
    EXPECT_EQ(stored, 1);
}

}  // namespace
}  // namespace dadosbrutos
