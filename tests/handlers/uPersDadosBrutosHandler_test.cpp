/*
 * Tests the switch that turns raw-data persistence on or off for one sensor, and the ISO 8601 UTC
 * reader behind its end time. The fixture builds a persistence thread over unreachable database
 * parameters, with a zero stop flush bound and a clock read from now_, so a test can move time.
 * The switch then changes only the thread's table and the recording session's subscribe and
 * unsubscribe calls. Each SwitchCase sets the state before, sends one payload to the switch topic
 * and checks the calls made, the state after and the single log line. TearDown stops and joins the
 * thread before removing the log recorder.
 */
#include "handlers/uPersDadosBrutosHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "handler_test_support.h"
#include "persistence/uThPersDadosBrutos.h"

namespace dadosbrutos {
namespace {

using namespace std::chrono;
using testing::passing_link;
using testing::recording_log;
using testing::recording_session;
using call = recording_session::call;

constexpr std::string_view Topic = "/IoT/S1234/PERSISTIRDADOSBRUTOS";

// The switch changes only the thread's table and subscriptions: no database is needed.
class TPersDadosBrutosHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = recording_log::install();
        TThPersDadosBrutos::options opts;
        opts.stop_flush_bound = milliseconds(0);
        thread_ = std::make_unique<TThPersDadosBrutos>(testing::unreachable_params(), session_, opts,
                                                       [this] { return now_.load(); });
        handler_ = std::make_shared<TPersDadosBrutosHandler>(nullptr, thread_.get(),
                                                             std::vector<std::string>{"/IoT/+/PERSISTIRDADOSBRUTOS"});
    }
    void TearDown() override {
        thread_->Terminate();
        thread_->WaitFor();
        recording_log::uninstall();
    }

    // A UTC time point from a civil date and time; system_clock counts from the UTC epoch.
    static system_clock::time_point utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
        return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
    }

    // A fixed "now", so the cases' past and future ends are always judged against the same
    // instant.
    std::atomic<system_clock::time_point> now_{utc(2029, 6, 1, 12)};
    recording_session session_;
    std::shared_ptr<recording_log> log_;
    std::unique_ptr<TThPersDadosBrutos> thread_;
    std::shared_ptr<TPersDadosBrutosHandler> handler_;
};

struct SwitchCase {
    std::string_view name;
    std::string_view payload;
    bool enabledBefore;
    std::vector<call> calls;  // after the state before was set up
    bool enabledAfter;
    std::string logged;  // the end of the line, "" for none
};

// A payload is read line by line, and the first line that is a valid switch decides; a trailing CR
// is accepted. "1|0" is on with no end. An end must carry milliseconds and Z. Other shapes are
// logged as invalid and change nothing, even for a sensor already on. A stamp that passes the
// shape check but is not a real date is logged as a failed change. An end already past
// unsubscribes, and "0" unsubscribes even when the sensor was off.
std::vector<SwitchCase> switch_cases() {
    const call sub = testing::subscribed("S1234");
    const call unsub = testing::unsubscribed("S1234");
    const std::string invalid = "[TCNCDadosBrutos] [PERSISTIRDADOSBRUTOS] Payload inválido: ";
    const std::string failed =
        "[TCncDadosBruto] [PERSISTIRDADOSBRUTOS] Erro ao alterar a persistência de dados brutos: "
        "Data/hora inválida: ";
    const std::string where = ". Tópico /IoT/S1234/PERSISTIRDADOSBRUTOS; payload ";
    // Builds the full expected line. For month_13, for example: the failure prefix, the stamp, the
    // topic, and the payload "1|" plus the stamp.
    auto bad_date = [&](std::string stamp) { return failed + stamp + where + "1|" + stamp; };
    return {
        {"on", "1", false, {sub}, true, ""},
        {"on_bar_zero", "1|0", false, {sub}, true, ""},
        {"on_until", "1|2030-01-01T00:00:00.000Z", false, {sub}, true, ""},
        {"on_until_compact_time", "1|2030-01-01T00:00:00:.000Z", false, {}, false,
         bad_date("2030-01-01T00:00:00:.000Z")},
        {"on_until_past", "1|2020-01-01T00:00:00.000Z", false, {unsub}, false, ""},
        {"on_until_year_9999", "1|9999-12-31T23:59:59.999Z", false, {sub}, true, ""},
        {"on_until_year_0001", "1|0001-01-01T00:00:00.000Z", true, {unsub}, false, ""},
        {"off", "0", true, {unsub}, false, ""},
        {"off_when_not_enabled", "0", false, {unsub}, false, ""},
        {"second_line_on", "x\n1", false, {sub}, true, ""},
        {"line_ending_crlf", "1\r\n", false, {sub}, true, ""},
        {"second_line_on_after_crlf", "abc\r\n1", false, {sub}, true, ""},
        {"first_matching_line_counts", "0\n1", true, {unsub}, false, ""},
        {"basic_date_form", "1|20300101T000000.000Z", false, {}, false, invalid + "1|20300101T000000.000Z"},
        {"bar_without_end", "1|", false, {}, false, invalid + "1|"},
        {"ten", "10", false, {}, false, invalid + "10"},
        {"two", "2", false, {}, false, invalid + "2"},
        {"leading_blank", " 1", false, {}, false, invalid + " 1"},
        {"no_milliseconds", "1|2030-01-01T00:00:00Z", false, {}, false, invalid + "1|2030-01-01T00:00:00Z"},
        {"no_zone", "1|2030-01-01T00:00:00.000", false, {}, false, invalid + "1|2030-01-01T00:00:00.000"},
        {"empty", "", false, {}, false, invalid},
        {"invalid_keeps_enabled", "2", true, {}, true, invalid + "2"},
        {"not_utf8", "1\xFF", false, {}, false, invalid + "1\xEF\xBF\xBD"},
        {"month_13", "1|2030-13-01T00:00:00.000Z", false, {}, false, bad_date("2030-13-01T00:00:00.000Z")},
        {"february_30", "1|2030-02-30T00:00:00.000Z", false, {}, false, bad_date("2030-02-30T00:00:00.000Z")},
        {"mixed_separators", "1|2030-0101T00:00:00.000Z", true, {}, true, bad_date("2030-0101T00:00:00.000Z")},
    };
}

class SwitchPayloads : public TPersDadosBrutosHandlerTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchPayloads, SwitchOrReject) {
    const SwitchCase& c = GetParam();
    // The state before is set first, then the session is cleared, so only the switch's own calls
    // are compared.
    if (c.enabledBefore) thread_->habilitarPersDadosPara("S1234", TThPersDadosBrutos::no_end);
    session_.clear();
    auto next = std::make_shared<passing_link>();
    handler_->setNext(next);

    // The switch topic is always claimed, even for a rejected payload, and is never passed on.
    EXPECT_TRUE(handler_->handle(Topic, c.payload));
    EXPECT_TRUE(next->seen().empty());
    EXPECT_EQ(session_.calls(), c.calls);
    EXPECT_EQ(thread_->persDadosHabilitado("S1234"), c.enabledAfter);

    // Only the switch's lines contain this text.
    const auto lines = log_->containing("PERSISTIRDADOSBRUTOS]");
    if (c.logged.empty()) {
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(c.logged)) << lines[0] << "\nexpected: " << c.logged;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchPayloads, ::testing::ValuesIn(switch_cases()),
                         [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

TEST_F(TPersDadosBrutosHandlerTest, EndTimeIsTheUtcInstantWritten) {
    EXPECT_EQ(LerDataHoraISO8601UTC("2030-01-01T00:00:00.000Z"), utc(2030, 1, 1));
    EXPECT_EQ(LerDataHoraISO8601UTC("2024-02-29T18:30:15.250Z"), utc(2024, 2, 29, 18, 30, 15) + milliseconds(250));
    // Rejected: that year has no February 29th, and hour 24 is not accepted.
    EXPECT_THROW(LerDataHoraISO8601UTC("2023-02-29T00:00:00.000Z"), std::invalid_argument);
    EXPECT_THROW(LerDataHoraISO8601UTC("2030-01-01T24:00:00.000Z"), std::invalid_argument);
    // The epoch is a time long past, never "no end".
    EXPECT_NE(LerDataHoraISO8601UTC("1970-01-01T00:00:00.000Z"), TThPersDadosBrutos::no_end);

    // The end is inclusive: the sensor is still on one millisecond before the end and at the end
    // itself, and off one millisecond after it.
    ASSERT_TRUE(handler_->handle(Topic, "1|2030-01-01T00:00:00.000Z"));
    now_ = utc(2030, 1, 1) - milliseconds(1);
    EXPECT_TRUE(thread_->persDadosHabilitado("S1234"));
    now_ = utc(2030, 1, 1);
    EXPECT_TRUE(thread_->persDadosHabilitado("S1234"));  // the end itself still counts
    now_ = utc(2030, 1, 1) + milliseconds(1);
    EXPECT_FALSE(thread_->persDadosHabilitado("S1234"));
}

// Years 0000 to 9999 fit the payload; the clock holds 1677 to 2262. Converting overflowed before (undefined
// behaviour: in practice an end in 9999 landed in the past and switched the sensor off; see on_until_year_9999).
TEST_F(TPersDadosBrutosHandlerTest, EndsBeyondTheClockStayOnTheirSide) {
    // Ends after the clock's range clamp to max and ends before it clamp to min, so they stay on
    // the correct side of any "now".
    EXPECT_EQ(LerDataHoraISO8601UTC("9999-12-31T23:59:59.999Z"), system_clock::time_point::max());
    EXPECT_EQ(LerDataHoraISO8601UTC("2262-04-12T00:00:00.000Z"), system_clock::time_point::max());
    EXPECT_EQ(LerDataHoraISO8601UTC("0000-01-01T00:00:00.000Z"), system_clock::time_point::min());
    EXPECT_EQ(LerDataHoraISO8601UTC("1677-09-21T00:00:00.000Z"), system_clock::time_point::min());
    // Just inside the range, stamps come through exactly, including milliseconds.
    EXPECT_EQ(LerDataHoraISO8601UTC("2262-04-11T00:00:00.500Z"), utc(2262, 4, 11) + milliseconds(500));
    EXPECT_EQ(LerDataHoraISO8601UTC("1677-09-22T00:00:00.000Z"), utc(1677, 9, 22));
}

TEST_F(TPersDadosBrutosHandlerTest, ShortSensorIdIsNotASwitchTopic) {
    // With no successor, a three-character id is not claimed and returns false.
    EXPECT_FALSE(handler_->handle("/IoT/S12/PERSISTIRDADOSBRUTOS", "1"));
    auto next = std::make_shared<passing_link>();
    handler_->setNext(next);
    // With a successor, the message is passed on with its payload unchanged, and no subscription
    // call is made.
    EXPECT_FALSE(handler_->handle("/IoT/S12/PERSISTIRDADOSBRUTOS", "1"));
    ASSERT_EQ(next->seen().size(), 1u);
    EXPECT_EQ(next->seen()[0].second, "1");
    EXPECT_TRUE(session_.calls().empty());
    // No end anchor: anything after the kind still switches.
    EXPECT_TRUE(handler_->handle("/IoT/S1234/PERSISTIRDADOSBRUTOS/x", "1"));
    EXPECT_TRUE(thread_->persDadosHabilitado("S1234"));
}

}  // namespace
}  // namespace dadosbrutos
