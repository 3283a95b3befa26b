// TarvoDadosBrutos: without a switch, the service (foreground until SIGTERM/SIGINT); with cfg, the operator page;
// with /install or /uninstall (any case, "-" or "/", optionally /silent), the systemd unit.

#include "platform/process.h"
#include "service/UService.h"
#include "service/uFuncoesReadParams.h"
#include "ui/uMainForm.h"

int main(int argc, char** argv) {
    using namespace dadosbrutos;
    platform::block_stop_signals();  // before any thread exists, so that only the shell's waiter receives them
    SetCommandLine(argc, argv);

    // cfg wins over the install switches when both are given.
    if (ParamExists("cfg")) return RunConfigMode();
    const bool silent = ParamExists("/silent") || ParamExists("-silent");
    if (ParamExists("/install") || ParamExists("-install")) return InstallService(silent);
    if (ParamExists("/uninstall") || ParamExists("-uninstall")) return UninstallService(silent);
    return RunServiceMode();
}
