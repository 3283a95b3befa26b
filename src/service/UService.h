#pragma once
// The Linux service shell: the service mode that systemd runs, and the install and uninstall switches that write
// or remove the unit TarvoDadosBrutosSvc.service.

#include <filesystem>
#include <string>

namespace dadosbrutos {

inline constexpr const char* ServiceName = "TarvoDadosBrutosSvc";
inline constexpr const char* ServiceDisplayName = "Tarvo Dados Brutos Svc";

// Runs the package in the foreground until SIGTERM or SIGINT, then stops it, releases it and returns 0.
// SIGTERM and SIGINT must already be blocked in every thread (BlockStopSignals, first thing in main).
int RunServiceMode();
void BlockStopSignals();
// Waits in the calling thread for SIGTERM or SIGINT (blocked by BlockStopSignals) and returns the signal.
int WaitForStopSignal();
// Loads the shipped defaults (the MQTT section's default credentials) from config/ beside the configuration
// or beside the executable.
void LoadShippedDefaults();

// The unit folder: $DADOSBRUTOS_UNIT_DIR when set, otherwise /etc/systemd/system.
std::filesystem::path UnitFolder();
std::string UnitText(const std::filesystem::path& executable);
// Write or remove the unit and enable or disable it; print a confirmation unless silent. Return the exit status.
int InstallService(bool silent);
int UninstallService(bool silent);

}  // namespace dadosbrutos
