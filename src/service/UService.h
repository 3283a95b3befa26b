#pragma once
// The Linux service shell: the install and uninstall switches that write or remove the unit
// TarvoDadosBrutosSvc.service. The service mode that the unit runs is app/modes.h's RunServiceMode.

#include <filesystem>
#include <string>

namespace dadosbrutos {

inline constexpr const char* ServiceName = "TarvoDadosBrutosSvc";
inline constexpr const char* ServiceDisplayName = "Tarvo Dados Brutos Svc";

// The unit folder: $DADOSBRUTOS_UNIT_DIR when set, otherwise /etc/systemd/system.
std::filesystem::path UnitFolder();
// The unit that runs the executable with the base folder it was installed with.
std::string UnitText(const std::filesystem::path& executable, const std::filesystem::path& baseFolder);
// Write or remove the unit and enable or disable it; print a confirmation unless silent. Return the exit status.
int InstallService(bool silent);
int UninstallService(bool silent);

}  // namespace dadosbrutos
