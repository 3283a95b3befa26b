#pragma once
// Child processes that the operator page starts: a program run to completion with its output captured, and the
// desktop's opener for the page's address.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace dadosbrutos {

struct program_outcome {
    bool started = false;    // false: the program could not be started (error says why)
    int exit_status = -1;    // 128 + the signal when a signal ended it
    bool timed_out = false;  // killed after the bound
    std::string output;      // standard output and error together, at most output_limit bytes
    std::string error;
};

inline constexpr std::size_t output_limit = 64 * 1024;

// Runs argv[0] (a path) in workdir (empty: the current folder) with stdin from /dev/null, an empty signal mask
// and default dispositions (the parent blocks its stop signals), and waits for it at most `bound`, then kills it.
// Never throws for the child's sake.
program_outcome run_program(const std::vector<std::string>& argv, const std::filesystem::path& workdir,
                            std::chrono::milliseconds bound);

// Asks xdg-open to show the address and returns at once; failures are ignored. Does nothing when the
// environment variable DADOSBRUTOS_NO_BROWSER is set and not "0" (tests, servers without a desktop).
void open_in_browser(const std::string& address) noexcept;

}  // namespace dadosbrutos
