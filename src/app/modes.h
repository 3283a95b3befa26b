#pragma once
// The executable's ways to run, chosen by its switches: the service in the foreground (no switch), the operator
// page (cfg) and the install and uninstall of the systemd unit. The top of the house: it reaches into service and
// ui, and nothing reaches into it.
//
// Every mode expects SIGTERM and SIGINT blocked in every thread (platform::block_stop_signals, first thing in main).

#include <optional>

namespace dadosbrutos {

// Runs the package in the foreground until SIGTERM or SIGINT, then stops it, releases it and returns 0.
int RunServiceMode();
// The exit status of a service mode that ended to be restarted (EX_TEMPFAIL): Restart=on-failure starts it again.
inline constexpr int ExitStatusReinicio = 75;

// Configuration mode: serves the operator page until Sair, SIGTERM or SIGINT, and returns the exit status.
// SIGTERM and SIGINT are waited for on a thread of their own; either runs the close rule (PARAR first) and ends
// the loop.
int RunConfigMode();

// The mode that the command line's switches ask for, run to its end: cfg (which wins over the others), then
// /install and /uninstall (also with "-", any case, with /silent). Nothing when no switch names one: the caller
// runs the service. SetCommandLine must have been called.
std::optional<int> RunSwitchedMode();

}  // namespace dadosbrutos
