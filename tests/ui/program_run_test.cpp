/*
 * Tests run_program, which starts argv in a given folder under a time bound. It reports whether
 * the program started, its exit status, whether it timed out, and stdout and stderr merged into
 * one string. A child ended by a signal reports 128 plus the signal number. A failed start reports
 * its reason in error.
 */
#include "ui/program_run.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "support/servers.h"

namespace {

using namespace std::chrono_literals;

struct RunCase {
    const char* name;
    std::vector<std::string> argv;
    bool started;
    int exit_status;
    bool timed_out;
    std::string output;
};

class RunProgram : public ::testing::TestWithParam<RunCase> {};

// The program blocks its stop signals in every thread; so does the caller here.
class blocked_stop_signals {
public:
    // Blocks SIGTERM and SIGINT on the calling thread and saves the previous mask for the
    // destructor to restore.
    blocked_stop_signals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~blocked_stop_signals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

TEST_P(RunProgram, ReportsTheOutcome) {
    const auto& c = GetParam();
    // Held across the call, so the child is launched from a thread with both signals blocked.
    blocked_stop_signals blocked;
    const auto r = dadosbrutos::run_program(c.argv, {}, 10s);
    EXPECT_EQ(r.started, c.started) << r.error;
    if (!c.started) {
        EXPECT_FALSE(r.error.empty());
        return;
    }
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.output, c.output);
}

// In default_signals, the shell's kill of itself ending it with 128+SIGTERM shows the child's mask
// was not inherited.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunProgram,
    ::testing::Values(
        RunCase{"output_and_status", {"/bin/sh", "-c", "echo saida; echo erro >&2; exit 3"}, true, 3, false, "saida\nerro\n"},
        // The caller blocks its stop signals; the child must not inherit that.
        RunCase{"default_signals", {"/bin/sh", "-c", "kill -TERM $$; sleep 5"}, true, 128 + SIGTERM, false, ""},
        RunCase{"missing_program", {"/nao/existe/programa"}, false, 0, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunProgramBound, AChildThatOutlivesTheBoundIsKilled) {
    // exec makes the sleep replace the shell, so the 300 ms bound kills it with SIGKILL; output
    // written before the kill is kept.
    const auto r = dadosbrutos::run_program({"/bin/sh", "-c", "echo antes; exec sleep 30"}, {}, 300ms);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_status, 128 + SIGKILL);
    EXPECT_EQ(r.output, "antes\n");
}

TEST(RunProgramFolder, RunsInTheGivenFolder) {
    dadosbrutos::testing::temp_dir dir;
    // The other cases pass an empty folder; here pwd echoes the folder the child ran in.
    const auto r = dadosbrutos::run_program({"/bin/sh", "-c", "pwd"}, dir.path(), 10s);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, dir.path().string() + "\n");
}

}  // namespace
