#pragma once
// Signals and child processes. The process blocks its stop signals (SIGTERM, SIGINT) in every thread and waits
// for them in one place; a signal mask survives fork and exec, so every child is started here, with an empty mask
// and default dispositions, so that a child that should be stoppable is.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dadosbrutos::platform {

// Blocks SIGTERM and SIGINT in the calling thread; first thing in main, so that every later thread inherits it.
void block_stop_signals();
// Waits in the calling thread for SIGTERM or SIGINT (blocked by block_stop_signals) and returns the signal.
int wait_for_stop_signal();
// The same, at most for the bound: the signal, or nothing when none came.
std::optional<int> wait_for_stop_signal(std::chrono::milliseconds bound);

// A stop of this process that asks to be started again: raises SIGTERM (the shell stops gracefully) and makes
// restart_requested() true, so that the shell ends with a failure status the service manager restarts on.
void request_restart() noexcept;
bool restart_requested() noexcept;

struct program_outcome {
    bool started = false;    // false: the program could not be started (error says why)
    int exit_status = -1;    // 128 + the signal when a signal ended it
    bool timed_out = false;  // killed after the bound
    std::string output;      // standard output and error together, at most output_limit bytes
    std::string error;
};

inline constexpr std::size_t output_limit = 64 * 1024;

// Runs argv[0] (a path, or a name looked up in PATH) in workdir (empty: the current folder) with stdin from
// /dev/null, and waits for it at most `bound`, then kills it. Never throws for the child's sake.
program_outcome run_program(const std::vector<std::string>& argv, const std::filesystem::path& workdir,
                            std::chrono::milliseconds bound);

// Runs argv[0] (a path, or a name looked up in PATH) in a session of its own with stdin from /dev/null and
// returns once it is started, without waiting for it; it outlives this process. quiet: its output goes to
// /dev/null instead of this process's. Throws std::system_error when the program cannot be started (not found,
// not executable).
void run_detached(const std::vector<std::string>& argv, bool quiet = false);

}  // namespace dadosbrutos::platform
