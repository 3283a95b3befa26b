/*
 * Tests for the machine registry: rows built from message topics, the quiet mark, the last-minute
 * count, the machine limit, memory per machine, paging through the board, and facts read from the
 * persistence thread and the H1 handler. clocked_registry replaces real time with numbered
 * seconds, so each test can place its messages and ticks exactly. Messages are counted through
 * on_message, and a test runs a tick with at() before it reads a row, the count or the board. The
 * fixture for the last test builds the real persistence thread and H1 handler over a freshly reset
 * test database.
 */
#include "service/machine_registry.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "handlers/uH1HardwareHandler.h"
#include "persistence/uThPersDadosBrutos.h"
#include "platform/pg_connection.h"
#include "support/helpers.h"
#include "support/recorders.h"
#include "support/servers.h"

namespace dadosbrutos {
namespace {

using namespace std::chrono_literals;
using dadosbrutos::testing::recording_log;
using dadosbrutos::testing::recording_session;

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the heap figure from mallinfo2 is only printed as not measured, and only
// the registry's own byte count is held to the bound.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A registry on a clock of its own: at(s) runs the tick that opens second s (the stamp of what comes next).
class clocked_registry {
public:
    // Both clocks are read once, here; every later tick is an offset from them, so no test depends
    // on how much real time passes.
    explicit clocked_registry(std::size_t max = machine_registry::default_max_machines)
        : reg(max, start_, wall_start_) {}

    void at(std::uint32_t second, const machine_sources& from = {}) {
        // Second s is s - 1 seconds after the start on both clocks, so at(1) ticks at the start
        // itself and at(5) four seconds later.
        reg.tick_at(start_ + std::chrono::seconds(second - 1), wall_start_ + std::chrono::seconds(second - 1), from);
    }
    void publish(const std::string& topic, int n = 1) {
        // Only the topic and its kind reach the registry; n repeats count n times against the same
        // machine.
        for (int k = 0; k < n; ++k) reg.on_message(topic, kind_of_topic(topic));
    }
    std::chrono::system_clock::time_point wall(std::uint32_t second) const {
        // The same offset as at(), so a wall time built here falls on the tick at that second.
        return wall_start_ + std::chrono::seconds(second - 1);
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point wall_start_ = std::chrono::system_clock::now();

public:
    machine_registry reg;  // after the clocks it starts from
};

struct TopicCase {
    std::string topic;
    std::string machine;  // "" = not a machine's message
};

class MachineRegistryTopics : public ::testing::TestWithParam<TopicCase> {};

TEST_P(MachineRegistryTopics, OnlyDataKindsOfIdsTheHandlersTakeMakeRows) {
    const auto& c = GetParam();
    clocked_registry r;
    r.publish(c.topic);
    // The row appears or is refused only at the tick after the message; before it, known() would
    // not reflect the publish.
    r.at(2);
    EXPECT_EQ(r.reg.known(), c.machine.empty() ? 0u : 1u);
    if (c.machine.empty()) return;
    const machine_row* row = r.reg.row(c.machine);
    ASSERT_NE(row, nullptr);
    // A message sent before the first tick carries second 1, and that is what the row keeps for
    // the topic's kind.
    EXPECT_EQ(row->last[static_cast<std::size_t>(kind_of_topic(c.topic))], 1u);
    EXPECT_EQ(row->per_minute, 1u);
}

// A 25-character id makes a row, while 26 or 3 characters, a hyphen, an extra level, a missing
// leading slash and the control topics do not.
INSTANTIATE_TEST_SUITE_P(
    Topics, MachineRegistryTopics,
    ::testing::Values(TopicCase{"/IoT/M0012/H1", "M0012"}, TopicCase{"/IoT/S_01x/ALARME", "S_01x"},
                      TopicCase{"/IoT/ABCDEFGHIJKLMNOPQRSTUVWXY/DADOSPLUS", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
                      TopicCase{"/IoT/ABCDEFGHIJKLMNOPQRSTUVWXYZ/C1", ""},  // 26 characters
                      TopicCase{"/IoT/AB1/H1", ""},                          // 3 characters
                      TopicCase{"/IoT/M-012/H1", ""}, TopicCase{"/IoT/M0012/X/H1", ""}, TopicCase{"IoT/M0012/H1", ""},
                      TopicCase{"/IoT/M0012/PERSISTIRDADOSBRUTOS", ""}, TopicCase{"/IoT/M0012/RESUMO", ""},
                      TopicCase{"/IoT/DADOSBRUTOS/RELOAD_IGNORE_LIST", ""}));

// Quiet: heard, then nothing for longer than the interval; a message brings it back at the next tick.
struct QuietCase {
    std::uint32_t silence;
    std::vector<std::uint32_t> heard;  // seconds with a message
    std::uint32_t tick;
    bool quiet;
};

class MachineRegistryQuiet : public ::testing::TestWithParam<QuietCase> {};

TEST_P(MachineRegistryQuiet, MarksAMachineSilentPastTheInterval) {
    const auto& c = GetParam();
    clocked_registry r;
    r.reg.set_silence(std::chrono::seconds(c.silence));
    // Each second runs its tick first, so a message sent in the loop carries that second.
    for (std::uint32_t s = 1; s <= c.tick; ++s) {
        // Example for silence 3 heard at 1: the tick at 4 is 3 s after, not longer, so the machine
        // is not quiet; the tick at 5 is 4 s after, so it is.
        r.at(s);
        if (std::find(c.heard.begin(), c.heard.end(), s) != c.heard.end()) {
            r.publish("/IoT/M0012/C1");
        }
        r.publish("/IoT/M0099/C1");  // one that never stops
    }
    EXPECT_EQ(r.reg.row("M0012")->quiet, c.quiet);
    EXPECT_FALSE(r.reg.row("M0099")->quiet);
    EXPECT_EQ(r.reg.quiet(), c.quiet ? 1u : 0u);
    // The collector's gauges follow the registry: one quiet or none, and two machines known.
    EXPECT_EQ(collector().machines_quiet.value(), c.quiet ? 1 : 0);
    EXPECT_EQ(collector().machines_known.value(), 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, MachineRegistryQuiet,
                         ::testing::Values(QuietCase{3, {1}, 4, false}, QuietCase{3, {1}, 5, true},
                                           QuietCase{3, {1, 4}, 7, false}, QuietCase{3, {1, 4}, 8, true},
                                           QuietCase{3, {1, 9}, 11, false},  // quiet from 5 to 9, then back
                                           QuietCase{600, {1}, 600, false}, QuietCase{600, {1}, 603, true}));

// Messages in the last minute, counted in 5 s steps: a tick at second t counts what was stamped from the start of
// the step eleven steps back.
struct MinuteCase {
    std::string name;
    std::vector<std::pair<std::uint32_t, int>> sent;  // second, messages
    std::uint32_t tick;
    std::uint32_t per_minute;
};

class MachineRegistryMinute : public ::testing::TestWithParam<MinuteCase> {};

TEST_P(MachineRegistryMinute, CountsTheLastMinute) {
    const auto& c = GetParam();
    clocked_registry r;
    std::uint32_t s = 1;
    for (const auto& [second, n] : c.sent) {
        for (; s <= second; ++s) r.at(s);
        r.publish("/IoT/M0012/DADOSPLUS", n);
    }
    // The ticks may also be late: a second skipped does not lose or keep anything it should not.
    for (; s <= c.tick; s += (s % 7 == 0 ? 2 : 1)) r.at(s);
    // The stride may jump past c.tick (7 to 9), so the tick at exactly c.tick is run here; when it
    // already ran, running it again must not change the count.
    r.at(c.tick);
    EXPECT_EQ(r.reg.row("M0012")->per_minute, c.per_minute);
}

std::vector<std::pair<std::uint32_t, int>> every_second(std::uint32_t from, std::uint32_t to) {
    std::vector<std::pair<std::uint32_t, int>> out;
    for (std::uint32_t s = from; s <= to; ++s) out.emplace_back(s, 1);
    return out;
}

// Steps start at multiples of 5. For steady, 121 lies in the step from 120, and eleven steps back
// is 65, so seconds 65 to 120 give 56; at 125 the count starts at 70, giving 51. A burst at second
// 2 is kept at tick 59 (count from 0) and gone at 60 (count from 5). A count of 70,000 saturates
// at 65,535.
INSTANTIATE_TEST_SUITE_P(
    Cases, MachineRegistryMinute,
    ::testing::Values(MinuteCase{"burst", {{2, 100}}, 30, 100}, MinuteCase{"burst_kept", {{2, 100}}, 59, 100},
                      MinuteCase{"burst_gone", {{2, 100}}, 60, 0}, MinuteCase{"steady", every_second(1, 120), 121, 56},
                      MinuteCase{"steady_step", every_second(1, 120), 125, 51},
                      MinuteCase{"two_bursts", {{10, 7}, {50, 9}}, 70, 9},
                      MinuteCase{"saturated", {{3, 70'000}}, 4, 65'535},
                      MinuteCase{"long_gap", {{3, 5}}, 500, 0}),
    [](const auto& info) { return info.param.name; });

TEST(MachineRegistry, BeyondTheLimitMessagesAreCountedAndTheRefusalLoggedOnceAMinute) {
    auto log = recording_log::install();
    // Limit of three machines. At the first tick M0000 to M0002 become rows, and M0003 and M0004
    // are refused, 2 messages each, so 4 refused. Then 3 more from M0004 and 2 from M0005 bring
    // the total to 9.
    clocked_registry r(3);
    r.at(1);
    for (int m = 0; m < 5; ++m) r.publish("/IoT/M000" + std::to_string(m) + "/H1", 2);
    r.at(2);
    EXPECT_EQ(r.reg.known(), 3u);
    EXPECT_EQ(r.reg.refused(), 4u);
    EXPECT_EQ(r.reg.row("M0003"), nullptr);
    EXPECT_EQ(r.reg.row("M0000")->per_minute, 2u);
    r.publish("/IoT/M0004/H1", 3);
    r.at(30);  // within the minute: counted, not logged
    r.publish("/IoT/M0005/H1", 2);
    r.at(63);
    EXPECT_EQ(r.reg.refused(), 9u);
    // The log line for the first refusal comes at the tick of second 2 and reports 4. The next one
    // waits until the tick at 63, more than a minute later, and reports the 5 refused since.
    ASSERT_TRUE(testing::wait_for([&] { return log->containing("além do limite").size() >= 2; }, 10s));
    const auto lines = log->containing("além do limite");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("4 mensagem(ns) de máquinas além do limite de 3 máquinas"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("5 mensagem(ns)"), std::string::npos) << lines[1];
    // The board shows the count beyond.
    EXPECT_EQ(r.reg.board().snapshot().refused, 9u);
    recording_log::uninstall();
}

TEST(MachineRegistry, AHundredThousandMachinesCostLessThan256BytesEach) {
    constexpr std::size_t n = machine_registry::default_max_machines;
    // uordblks is the heap's bytes in use, so the difference after the fill divided by n gives the
    // heap cost per machine.
    const std::size_t heap_before = ::mallinfo2().uordblks;
    {
        clocked_registry r;
        r.at(1);
        std::string topic = "/IoT/M000000/H1";
        // m runs up to n inclusive, one machine more than the limit, and that last one is the
        // single refusal.
        for (std::size_t m = 0; m <= n; ++m) {
            const std::string id = std::to_string(1'000'000 + m).substr(1);  // six digits
            topic.replace(6, 6, id);
            r.publish(topic);
        }
        const auto t0 = std::chrono::steady_clock::now();
        // Only this first tick, which takes every new row at once, is timed.
        r.at(2);
        const auto tick = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(r.reg.known(), n);
        EXPECT_EQ(r.reg.refused(), 1u);
        const double per_machine = static_cast<double>(r.reg.memory_bytes()) / static_cast<double>(n);
        EXPECT_LE(per_machine, 256.0);
        const double heap = static_cast<double>(::mallinfo2().uordblks - heap_before) / static_cast<double>(n);
        if (!kSanitized) {
            EXPECT_LE(heap, 256.0);
        }
        const machine_batch all = r.reg.board().snapshot();
        EXPECT_EQ(all.rows.size(), n);
        EXPECT_EQ(all.rows.back().id, "M099999");
        char heap_text[64] = "the heap not measured under the sanitizer";
        if (!kSanitized) std::snprintf(heap_text, sizeof heap_text, "%.1f by the heap", heap);
        std::printf("[ figures  ] %zu machines: %.1f bytes each by the registry's count, %s; first tick over all "
                    "of them %.2f ms\n",
                    n, per_machine, heap_text, std::chrono::duration<double, std::milli>(tick).count());
    }
}

TEST(MachineRegistry, PagesTakeStateChangesFirstThenTheRestInTurn) {
    clocked_registry r;
    // With silence at 2 s, M0010, heard only at second 1, is quiet by the tick at 6.
    r.reg.set_silence(2s);
    r.at(1);
    for (int m = 0; m < 10; ++m) r.publish("/IoT/M00" + std::to_string(10 + m) + "/C1");
    r.at(2);
    machine_board& board = r.reg.board();
    // The ten new rows come out four at a time: 4, 4, then 2.
    machine_batch first = board.take_changes(4);
    EXPECT_EQ(first.seq, 1u);
    EXPECT_EQ(first.rows.size(), 4u);
    EXPECT_EQ(first.known, 10u);
    EXPECT_EQ(board.take_changes(4).rows.size(), 4u);
    EXPECT_EQ(board.take_changes(4).rows.size(), 2u);
    const machine_batch none = board.take_changes(4);
    EXPECT_TRUE(none.rows.empty());
    // An empty take leaves seq where the last page put it.
    EXPECT_EQ(none.seq, 3u);

    // Every machine talks again but one: its silence goes out first, whatever the others' turn.
    for (std::uint32_t s = 3; s <= 5; ++s) {
        r.at(s);
        for (int m = 1; m < 10; ++m) r.publish("/IoT/M00" + std::to_string(10 + m) + "/C1");
    }
    r.at(6);
    ASSERT_TRUE(r.reg.row("M0010")->quiet);
    const machine_batch next = board.take_changes(3);
    EXPECT_EQ(next.seq, 4u);
    ASSERT_FALSE(next.rows.empty());
    // M0010's change of state to quiet comes before any row whose turn it would otherwise be.
    EXPECT_EQ(next.rows[0].id, "M0010");
    EXPECT_TRUE(next.rows[0].quiet);
    EXPECT_EQ(next.quiet, 1u);
    // A snapshot holds every row as it stands, with the last batch taken.
    const machine_batch all = board.snapshot();
    EXPECT_EQ(all.seq, 4u);
    EXPECT_EQ(all.rows.size(), 10u);
    EXPECT_EQ(all.rows[0].id, "M0010");
    EXPECT_TRUE(all.rows[0].quiet);
    // rows[5] is M0015, whose last C1 came after the tick of second 5.
    EXPECT_EQ(all.rows[5].last[static_cast<std::size_t>(message_kind::c1)], 5u);
}

// The chain's facts, from the real persistence thread and H1 hardware handler over the test database.
class MachineRegistryFacts : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = recording_log::install();
        auto& pg = testing::pg_server::shared();
        pg.reset_database();
        pg.exec(
            "insert into tsensor (tsensor_id, tsensor_dadosbrutos_ignore_flag) values "
            "('S0001', false), ('M0002', true), ('P0003', false);"
            "insert into resumodetalhes (sensor_id, tagmtconnectid, valor, datahora) values "
            "('S0001', '99', 'ACTIVE', '2024-03-05 10:00:00'), ('P0003', '99', 'STOP', '2024-03-05 10:00:00')");
        conn_ = std::make_unique<platform::pg_connection>(testing::params_of(pg));
        // The thread gets parameters that reach no server; the test uses only its switches for
        // each sensor.
        thread_ = std::make_unique<TThPersDadosBrutos>(testing::unreachable_params(), session_);
        hardware_ =
            std::make_shared<TH1HardwareHandler>(conn_.get(), std::vector<std::string>{}, session_, base_.path());
    }
    void TearDown() override {
        // The handler is released before the thread is stopped and waited for.
        hardware_.reset();
        thread_->Terminate();
        thread_->WaitFor();
        recording_log::uninstall();
    }
    machine_sources sources() const { return {thread_.get(), hardware_.get()}; }

    std::shared_ptr<recording_log> log_;
    testing::temp_dir base_{"dadosbrutos-maquinas-"};
    recording_session session_;
    std::unique_ptr<platform::pg_connection> conn_;
    std::unique_ptr<TThPersDadosBrutos> thread_;
    std::shared_ptr<TH1HardwareHandler> hardware_;
};

TEST_F(MachineRegistryFacts, HardwareSwitchesAndIgnoreListShowAndFollowTheirChanges) {
    clocked_registry r;
    r.reg.set_silence(3s);
    // At the first tick, with sources, the database's three tsensor entries become rows although
    // none has spoken.
    r.at(1, sources());
    // The database's hardware machines, never heard: rows with their last state, never quiet.
    ASSERT_EQ(r.reg.known(), 3u);
    EXPECT_EQ(r.reg.row("S0001")->h1, h1_state::active);
    EXPECT_EQ(r.reg.row("P0003")->h1, h1_state::stop);
    EXPECT_EQ(r.reg.row("M0002")->h1, h1_state::power_off);  // no state stored
    EXPECT_TRUE(r.reg.row("M0002")->ignored);
    EXPECT_FALSE(r.reg.row("S0001")->ignored);
    EXPECT_TRUE(r.reg.row("S0001")->hardware);

    // A state change through the handler, as the package delivers it.
    const auto deliver = [&](const std::string& topic, const std::string& payload) {
        r.publish(topic);
        hardware_->handle(topic, payload);
    };
    r.at(2, sources());
    deliver("/IoT/S0001/H1", "0");
    deliver("/IoT/X0009/C1", "5");
    r.at(3, sources());
    EXPECT_EQ(r.reg.row("S0001")->h1, h1_state::stop);
    // The state is stamped with the tick that read the change from the handler, 3, not with the
    // second the message came in.
    EXPECT_EQ(r.reg.row("S0001")->h1_since, 3u);
    EXPECT_FALSE(r.reg.row("X0009")->hardware);
    EXPECT_EQ(r.reg.row("X0009")->h1, h1_state::none);

    // The switch: on with no end, on until a time, off; a sensor switched on that never spoke is a row too.
    thread_->habilitarPersDadosPara("X0009", TThPersDadosBrutos::no_end);
    const auto until = r.wall(6);
    thread_->habilitarPersDadosPara("Q0010", until);
    r.at(4, sources());
    EXPECT_EQ(r.reg.row("X0009")->persistence, 0);
    // persistence reads -1 while off, 0 when on with no end, and otherwise the end time in epoch
    // milliseconds.
    EXPECT_EQ(r.reg.row("Q0010")->persistence,
              std::chrono::duration_cast<std::chrono::milliseconds>(until.time_since_epoch()).count());
    // Five rows: the three from tsensor plus X0009 and Q0010.
    EXPECT_EQ(r.reg.known(), 5u);
    thread_->desabilitarPersDadosPara("X0009");
    r.at(5, sources());
    EXPECT_EQ(r.reg.row("X0009")->persistence, -1);
    // The tick at 6 reaches the end set by r.wall(6), so the switch reads off.
    r.at(6, sources());  // the end has come
    EXPECT_EQ(r.reg.row("Q0010")->persistence, -1);

    // The ignore list reloaded from the database.
    testing::pg_server::shared().exec(
        "update tsensor set tsensor_dadosbrutos_ignore_flag = (tsensor_id = 'S0001')");
    hardware_->handle(std::string(ReloadIgnoreListTopic), "");
    r.at(7, sources());
    EXPECT_TRUE(r.reg.row("S0001")->ignored);
    EXPECT_FALSE(r.reg.row("M0002")->ignored);

    // Only what was heard goes quiet: S0001 and X0009 spoke at second 2.
    r.at(9, sources());
    // With silence at 3 s, S0001 and X0009, last heard at 2, are 7 s silent at 9; the rows never
    // heard stay not quiet.
    EXPECT_EQ(r.reg.quiet(), 2u);
    EXPECT_TRUE(r.reg.row("S0001")->quiet);
    EXPECT_FALSE(r.reg.row("P0003")->quiet);
    EXPECT_FALSE(r.reg.row("Q0010")->quiet);

    // Without a chain (between connections) the rows keep what they showed.
    r.at(10);
    EXPECT_TRUE(r.reg.row("S0001")->ignored);
    EXPECT_EQ(r.reg.row("P0003")->h1, h1_state::stop);
}

}  // namespace
}  // namespace dadosbrutos
