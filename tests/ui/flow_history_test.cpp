/*
 * Tests flow_history, which turns timestamped counter snapshots into per-second rates and keeps a
 * bounded window of the results. Each add stores a sample and returns it. A rate is the counter
 * difference divided by the elapsed seconds. It is absent on the first sample, after a counter
 * drops, or when no time has passed. Other levels pass through unchanged. Once capacity is
 * reached, the oldest samples are dropped and indexing runs oldest first.
 */
#include "ui/flow_history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;
using dadosbrutos::flow_history;
using dadosbrutos::flow_snapshot;
using clock_type = std::chrono::steady_clock;

// A fixed steady-clock instant, so every expected time_ms can be computed exactly from it.
const clock_type::time_point t0{std::chrono::hours(1)};

// Only the two counters are set; every other field keeps its default, which is why
// database_connected reads false below.
flow_snapshot counters(std::uint64_t received, std::uint64_t written) {
    flow_snapshot s;
    s.received = received;
    s.written = written;
    return s;
}

// Two snapshots in a row and the rates the second one shows.
struct RateCase {
    const char* name;
    std::uint64_t received_before, written_before;
    std::uint64_t received_now, written_now;
    std::chrono::milliseconds elapsed;
    std::optional<double> received_rate, written_rate;
};

class FlowHistoryRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(FlowHistoryRates, DifferencePerSecondOfElapsedTime) {
    const auto& c = GetParam();
    flow_history h;
    h.add(counters(c.received_before, c.written_before), t0);
    const auto& s = h.add(counters(c.received_now, c.written_now), t0 + c.elapsed);
    EXPECT_EQ(s.received_per_s, c.received_rate);
    EXPECT_EQ(s.written_per_s, c.written_rate);
}

// Traces: 1250-1000 over 1 s gives 250. 300 over 1.5 s gives 200, because the rate uses the real
// elapsed time rather than an assumed second. A received counter falling to 10 gives no rate while
// written still gives 100. Zero elapsed gives neither rate.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlowHistoryRates,
    ::testing::Values(RateCase{"one_second", 1000, 500, 1250, 540, 1000ms, 250.0, 40.0},
                      RateCase{"late_tick_is_no_spike", 0, 0, 300, 30, 1500ms, 200.0, 20.0},
                      RateCase{"idle", 7, 7, 7, 7, 1000ms, 0.0, 0.0},
                      RateCase{"counter_went_back", 1000, 500, 10, 600, 1000ms, std::nullopt, 100.0},
                      RateCase{"same_instant", 0, 0, 5, 5, 0ms, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlowHistory, FirstSampleHasLevelsButNoRates) {
    flow_history h;
    flow_snapshot s = counters(123456, 789);
    s.pending = 42;
    s.spool_records = 40;
    s.broker_connected = true;
    const auto& first = h.add(s, t0);
    EXPECT_FALSE(first.received_per_s);
    EXPECT_FALSE(first.written_per_s);
    EXPECT_EQ(first.pending, 42);
    EXPECT_EQ(first.spool_records, 40);
    EXPECT_TRUE(first.broker_connected);
    EXPECT_FALSE(first.database_connected);
    EXPECT_EQ(first.time_ms, std::chrono::duration_cast<std::chrono::milliseconds>(t0.time_since_epoch()).count());
}

TEST(FlowHistory, AfterACounterWentBackRatesResumeFromTheNewValue) {
    flow_history h;
    h.add(counters(1000, 0), t0);
    // The drop from 1000 to 5 yields no rate, but 5 becomes the new baseline, so 25 a second later
    // gives 20.
    EXPECT_FALSE(h.add(counters(5, 0), t0 + 1s).received_per_s);
    EXPECT_EQ(h.add(counters(25, 0), t0 + 2s).received_per_s, 20.0);
}

TEST(FlowHistory, KeepsTheNewestTenMinutesInOrder) {
    flow_history h;
    const std::size_t total = flow_history::capacity + 75;
    // The counter rises by 10 each second, so every kept sample shows 10/s, and the 75 extra
    // samples push out the oldest 75.
    for (std::size_t k = 0; k < total; ++k) h.add(counters(k * 10, 0), t0 + std::chrono::seconds(k));
    ASSERT_EQ(h.size(), flow_history::capacity);
    const auto ms = [](std::size_t k) {
        return std::chrono::duration_cast<std::chrono::milliseconds>((t0 + std::chrono::seconds(k)).time_since_epoch())
            .count();
    };
    EXPECT_EQ(h[0].time_ms, ms(75));
    EXPECT_EQ(h[h.size() - 1].time_ms, ms(total - 1));
    for (std::size_t k = 1; k < h.size(); ++k) {
        ASSERT_EQ(h[k].time_ms - h[k - 1].time_ms, 1000) << k;
        ASSERT_EQ(h[k].received_per_s, 10.0) << k;
    }
}

}  // namespace
