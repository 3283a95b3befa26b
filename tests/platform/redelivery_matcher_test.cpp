#include "platform/redelivery_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dadosbrutos::platform {
namespace {

// One delivery: identifier and payload (one topic for all), or a QoS 0 message.
struct delivery {
    int mid;
    std::string payload;
    bool qos0 = false;
};

struct MatcherCase {
    const char* name;
    std::vector<delivery> before;  // taken on the first connection
    bool session_present;
    std::vector<delivery> after;  // the resumed connection's deliveries
    std::vector<bool> dropped;    // per delivery after
};

class RedeliveryMatcher : public ::testing::TestWithParam<MatcherCase> {};

TEST_P(RedeliveryMatcher, DropsOnlyWhatTheResumedSessionRepeats) {
    const MatcherCase& c = GetParam();
    redelivery_matcher m(4);
    const auto feed = [&m](const delivery& d) {
        if (d.qos0) {
            m.ordinary();
            return false;
        }
        return m.redelivered(std::uint16_t(d.mid), redelivery_matcher::digest("/IoT/M1/C1", d.payload));
    };
    m.connected(false);
    for (const auto& d : c.before) ASSERT_FALSE(feed(d));
    m.connected(c.session_present);
    std::vector<bool> dropped;
    for (const auto& d : c.after) dropped.push_back(feed(d));
    EXPECT_EQ(dropped, c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedeliveryMatcher,
    ::testing::Values(
        // The last two acknowledgements were lost: both come again, then new messages.
        MatcherCase{"LostAcknowledgements", {{1, "a"}, {2, "b"}, {3, "c"}}, true, {{2, "b"}, {3, "c"}, {4, "d"}},
                    {true, true, false}},
        // The same values again as new messages: new identifiers, kept.
        MatcherCase{"RepeatedValuesAreNew", {{1, "7"}, {2, "7"}}, true, {{3, "7"}, {4, "7"}}, {false, false}},
        // A repeated value right after a redelivery: the run ended with the last message taken.
        MatcherCase{"RepeatedValueAfterTheRun", {{1, "7"}, {2, "7"}}, true, {{2, "7"}, {3, "7"}}, {true, false}},
        // Without the session the broker sends nothing again: identifiers start over and are all new.
        MatcherCase{"NoSession", {{1, "a"}, {2, "b"}}, false, {{1, "a"}, {2, "b"}}, {false, false}},
        // Sent again, then sent never read (not remembered): matching ends at the first one not taken.
        MatcherCase{"SentButNeverRead", {{1, "a"}, {2, "b"}}, true, {{2, "b"}, {3, "c"}, {2, "b"}}, {true, false, false}},
        // A QoS 0 message first: the broker had nothing to send again.
        MatcherCase{"Qos0First", {{1, "a"}}, true, {{0, "x", true}, {1, "a"}}, {false, false}},
        // Same identifier, another payload: not the same message.
        MatcherCase{"OtherPayload", {{1, "a"}, {2, "b"}}, true, {{2, "B"}}, {false}},
        // Older than the window (4): forgotten, so stored again rather than risk dropping a new one.
        MatcherCase{"OlderThanTheWindow", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}}, true,
                    {{1, "a"}, {2, "b"}}, {false, false}},
        // Identifiers wrap at 65535.
        MatcherCase{"AcrossTheWrap", {{65534, "a"}, {65535, "b"}, {1, "c"}}, true, {{65535, "b"}, {1, "c"}, {2, "d"}},
                    {true, true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two reconnections in a row: the second resumes with what the first remembered, including what came after it.
TEST(RedeliveryMatcherSessions, RemembersAcrossConnections) {
    redelivery_matcher m(8);
    const auto d = [](const char* p) { return redelivery_matcher::digest("/t", p); };
    m.connected(false);
    EXPECT_FALSE(m.redelivered(1, d("a")));
    m.connected(true);
    EXPECT_TRUE(m.redelivered(1, d("a")));
    EXPECT_FALSE(m.redelivered(2, d("b")));
    EXPECT_EQ(m.dropped(), 1u);
    m.connected(true);
    EXPECT_EQ(m.dropped(), 0u);
    EXPECT_TRUE(m.redelivered(2, d("b")));
    EXPECT_FALSE(m.matching());
}

}  // namespace
}  // namespace dadosbrutos::platform
