#include "platform/redelivery_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dadosbrutos::platform {
namespace {

// One QoS 1 delivery: identifier, payload (one topic for all) and the broker's DUP flag.
struct delivery {
    int mid;
    std::string payload;
    bool dup = false;
};

struct MatcherCase {
    const char* name;
    std::vector<delivery> before;  // taken on the first connection
    bool session_present;
    std::vector<delivery> after;  // the next connection's deliveries
    std::vector<bool> dropped;    // per delivery after
};

std::vector<delivery> many_taken() {
    std::vector<delivery> out;
    for (int i = 1; i <= 3000; ++i) out.push_back({i, std::string("v").append(std::to_string(i))});
    return out;
}

class RedeliveryMatcher : public ::testing::TestWithParam<MatcherCase> {};

TEST_P(RedeliveryMatcher, DropsOnlyResendsOfWhatWasTaken) {
    const MatcherCase& c = GetParam();
    redelivery_matcher m;
    const auto feed = [&m](const delivery& d) {
        return m.redelivered(std::uint16_t(d.mid), redelivery_matcher::digest("/IoT/M1/C1", d.payload), d.dup);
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
        // The last two acknowledgements were lost: both come again, marked, then new messages.
        MatcherCase{"LostAcknowledgements", {{1, "a"}, {2, "b"}, {3, "c"}}, true,
                    {{2, "b", true}, {3, "c", true}, {4, "d"}}, {true, true, false}},
        // A broker that numbers from 1 on every connection, a sensor that repeats its value: new, never dropped.
        MatcherCase{"NumberingStartsOverWithTheSameValue", {{1, "7"}, {2, "7"}}, true, {{1, "7"}, {2, "7"}},
                    {false, false}},
        // A broker rewound to an older autosave: the same identifiers and values again, unmarked, are new.
        MatcherCase{"RewoundNumbering", {{5, "a"}, {6, "b"}, {7, "a"}}, true, {{6, "b"}, {7, "a"}}, {false, false}},
        // A resend under an identifier given to another message since: not ours, taken (and counted).
        MatcherCase{"IdentifierReusedSince", {{1, "a"}, {2, "b"}, {1, "c"}}, true, {{1, "a", true}}, {false}},
        // The newest message under the identifier is the one resent, even when an older one had its payload.
        MatcherCase{"NewestUnderTheIdentifier", {{1, "7"}, {1, "8"}, {1, "7"}}, true, {{1, "7", true}}, {true}},
        // Marked as a resend but never read here (lost with the connection): taken.
        MatcherCase{"ResendNeverRead", {{1, "a"}, {2, "b"}}, true, {{3, "c", true}}, {false}},
        // Same identifier, another payload: not the same message.
        MatcherCase{"OtherPayload", {{1, "a"}, {2, "b"}}, true, {{2, "B", true}}, {false}},
        // Without the session the broker sends nothing again: all new.
        MatcherCase{"NoSession", {{1, "a"}, {2, "b"}}, false, {{1, "a", true}, {2, "b"}}, {false, false}},
        // However many the broker held unacknowledged: every resend of a message taken is known.
        MatcherCase{"ManyUnacknowledged", many_taken(), true, {{1, "v1", true}, {3000, "v3000", true}}, {true, true}},
        // Identifiers wrap at 65535.
        MatcherCase{"AcrossTheWrap", {{65534, "a"}, {65535, "b"}, {1, "c"}}, true,
                    {{65535, "b", true}, {1, "c", true}, {2, "d"}}, {true, true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two reconnections in a row: the second resumes with what the first remembered, including what came after it;
// the counters start over with each connection.
TEST(RedeliveryMatcherSessions, RemembersAcrossConnectionsAndCounts) {
    redelivery_matcher m;
    const auto d = [](const char* p) { return redelivery_matcher::digest("/t", p); };
    m.connected(false);
    EXPECT_FALSE(m.redelivered(1, d("a"), false));
    m.connected(true);
    EXPECT_TRUE(m.redelivered(1, d("a"), true));
    EXPECT_FALSE(m.redelivered(2, d("b"), false));
    EXPECT_FALSE(m.redelivered(3, d("z"), true));
    EXPECT_EQ(m.dropped(), 1u);
    EXPECT_EQ(m.dup_taken(), 1u);
    m.connected(true);
    EXPECT_EQ(m.dropped(), 0u);
    EXPECT_TRUE(m.redelivered(2, d("b"), true));
    EXPECT_TRUE(m.redelivered(3, d("z"), true));
}

// What an earlier process took is known to the first connection.
TEST(RedeliveryMatcherSessions, RemembersWhatAnEarlierProcessTook) {
    redelivery_matcher m;
    const auto d = [](const char* p) { return redelivery_matcher::digest("/t", p); };
    const delivery_id taken[] = {{9, d("x")}, {10, d("y")}};
    m.remember_taken(taken);
    m.connected(true);
    EXPECT_TRUE(m.redelivered(10, d("y"), true));
    EXPECT_FALSE(m.redelivered(10, d("y"), false));
}

}  // namespace
}  // namespace dadosbrutos::platform
