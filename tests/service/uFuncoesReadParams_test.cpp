/*
 * Checks ParamExists against command lines given to SetCommandLine, one table row per case: each
 * row's args follow a fixed program path, and the expected results show that a match needs the
 * whole argument, ignores case, treats a leading "/" or "-" as part of the text, and never counts
 * the program path.
 */
#include "service/uFuncoesReadParams.h"

#include <gtest/gtest.h>

#include <vector>

namespace dadosbrutos {
namespace {

struct SwitchCase {
    std::vector<const char*> args;  // after the program's path
    const char* sw;
    bool expected;
};

class ParamExistsTable : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(ParamExistsTable, MatchesWholeParameterIgnoringCase) {
    const auto& c = GetParam();
    std::vector<const char*> argv{"/opt/dadosbrutos/TarvoDadosBrutos"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Each row sets its own argv before asking, so no row sees the arguments of the one before it.
    SetCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(ParamExists(c.sw), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, ParamExistsTable,
    ::testing::Values(SwitchCase{{"cfg"}, "cfg", true}, SwitchCase{{"CFG"}, "cfg", true},
                      SwitchCase{{"/cfg"}, "cfg", false}, SwitchCase{{"-cfg"}, "cfg", false},
                      SwitchCase{{"logtela", "cfg"}, "cfg", true}, SwitchCase{{"logtela", "cfg"}, "logtela", true},
                      SwitchCase{{"cfgx"}, "cfg", false}, SwitchCase{{}, "cfg", false},
                      SwitchCase{{"/INSTALL", "/Silent"}, "/silent", true},
                      // the program's own path never counts
                      SwitchCase{{}, "/opt/dadosbrutos/TarvoDadosBrutos", false}));

}  // namespace
}  // namespace dadosbrutos
