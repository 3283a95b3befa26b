#pragma once
// The Linux service shell: the service mode that systemd runs, and the install and uninstall switches that write
// or remove the unit TarvoDadosBrutosSvc.service.

#include <filesystem>
#include <string>

namespace dadosbrutos {

inline constexpr const char* ServiceName = "TarvoDadosBrutosSvc";
inline constexpr const char* ServiceDisplayName = "Tarvo Dados Brutos Svc";

// Runs the package in the foreground until SIGTERM or SIGINT, then stops it, releases it and returns 0.
// SIGTERM and SIGINT must already be blocked in every thread (platform::block_stop_signals, first thing in main).
int RunServiceMode();
// The exit status of a service mode that ended to be restarted (EX_TEMPFAIL): Restart=on-failure starts it again.
inline constexpr int ExitStatusReinicio = 75;

// The unit folder: $DADOSBRUTOS_UNIT_DIR when set, otherwise /etc/systemd/system.
std::filesystem::path UnitFolder();
// The unit that runs the executable with the base folder it was installed with.
std::string UnitText(const std::filesystem::path& executable, const std::filesystem::path& baseFolder);
// Write or remove the unit and enable or disable it; print a confirmation unless silent. Return the exit status.
int InstallService(bool silent);
int UninstallService(bool silent);

}  // namespace dadosbrutos
