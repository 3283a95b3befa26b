/*
 * status_timer_enabled is true only when the first parameter equals cfg, ignoring case and
 * surrounding spaces. Later parameters do not matter, and an empty list gives false.
 */
#include "ui/uMainForm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TimerCase {
    std::vector<std::string> params;
    bool enabled;
};

class StatusTimer : public ::testing::TestWithParam<TimerCase> {};

TEST_P(StatusTimer, OnlyWhenTheFirstParameterIsCfg) {
    EXPECT_EQ(dadosbrutos::status_timer_enabled(GetParam().params), GetParam().enabled);
}

// A prefix, suffix or extra letter on cfg disables the timer.
INSTANTIATE_TEST_SUITE_P(Cases, StatusTimer,
                         ::testing::Values(TimerCase{{"cfg"}, true}, TimerCase{{"CFG", "logtela"}, true},
                                           TimerCase{{"  Cfg "}, true},
                                           TimerCase{{"logtela", "cfg"}, false},  // the mode, but no status text
                                           TimerCase{{"/cfg"}, false}, TimerCase{{"cfgx"}, false},
                                           TimerCase{{}, false}));

}  // namespace
