#include "platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/helpers.h"
#include "support/servers.h"

namespace dadosbrutos::platform {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::temp_dir;
using testing::wait_for;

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
    blocked_stop_signals blocked;
    const auto r = run_program(c.argv, {}, 10s);
    EXPECT_EQ(r.started, c.started) << r.error;
    if (!c.started) {
        EXPECT_FALSE(r.error.empty());
        return;
    }
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunProgram,
    ::testing::Values(
        RunCase{"output_and_status", {"/bin/sh", "-c", "echo saida; echo erro >&2; exit 3"}, true, 3, false, "saida\nerro\n"},
        // The caller blocks its stop signals; the child must not inherit that.
        RunCase{"default_signals", {"/bin/sh", "-c", "kill -TERM $$; sleep 5"}, true, 128 + SIGTERM, false, ""},
        RunCase{"interrupt_too", {"/bin/sh", "-c", "kill -INT $$; sleep 5"}, true, 128 + SIGINT, false, ""},
        RunCase{"found_in_path", {"sh", "-c", "exit 0"}, true, 0, false, ""},
        RunCase{"missing_program", {"/nao/existe/programa"}, false, 0, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunProgramBound, AChildThatOutlivesTheBoundIsKilled) {
    const auto r = run_program({"/bin/sh", "-c", "echo antes; exec sleep 30"}, {}, 300ms);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_status, 128 + SIGKILL);
    EXPECT_EQ(r.output, "antes\n");
}

TEST(RunProgramFolder, RunsInTheGivenFolder) {
    temp_dir dir;
    const auto r = run_program({"/bin/sh", "-c", "pwd"}, dir.path(), 10s);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, dir.path().string() + "\n");
}

// "Z" or "" when the process has ended (a zombie nobody reaped yet, or gone), else its state letter.
std::string process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

// A detached program (the restart command, the restart script) runs in a session of its own with no signal
// blocked or ignored, although this process blocks its stop signals and ignores others; it ends on SIGTERM and is
// reaped without anybody waiting for it.
TEST(RunDetached, StartsInASessionOfItsOwnAndEndsOnSigterm) {
    blocked_stop_signals blocked;
    struct ignored_quit {
        ignored_quit() { ::signal(SIGQUIT, SIG_IGN); }
        ~ignored_quit() { ::signal(SIGQUIT, SIG_DFL); }
    } ignored;
    temp_dir dir;
    const auto pid_file = dir.path() / "pid";
    run_detached({"/bin/sh", "-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 30",
                  pid_file.string()});
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(pid_file); }, 10s));
    const pid_t child = std::stoi(read_file(pid_file));
    ASSERT_TRUE(wait_for([&] { return read_file("/proc/" + std::to_string(child) + "/comm") == "sleep\n"; }, 10s));

    EXPECT_NE(::getsid(child), ::getsid(0));
    const std::string status = read_file("/proc/" + std::to_string(child) + "/status");
    EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    EXPECT_TRUE(wait_for([&] { return process_state(child).empty(); }, 10s));
}

TEST(RunDetached, AMissingProgramIsAnError) {
    EXPECT_THROW(run_detached({"/nao/existe/programa"}, true), std::system_error);
}

}  // namespace
}  // namespace dadosbrutos::platform
