/*
 * Picks and runs the mode named by the command-line switches, checking cfg before install and
 * uninstall.
 */
#include "app/modes.h"

#include "service/UService.h"
#include "service/uFuncoesReadParams.h"

namespace dadosbrutos {

std::optional<int> RunSwitchedMode() {
    if (ParamExists("cfg")) return RunConfigMode();
    // Read before either unit switch, so both honour it.
    const bool silent = ParamExists("/silent") || ParamExists("-silent");
    if (ParamExists("/install") || ParamExists("-install")) return InstallService(silent);
    if (ParamExists("/uninstall") || ParamExists("-uninstall")) return UninstallService(silent);
    return std::nullopt;
}

}  // namespace dadosbrutos
