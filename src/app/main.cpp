// TarvoDadosBrutos: without a switch, the service (foreground until SIGTERM/SIGINT); with cfg, the operator page;
// with /install or /uninstall (any case, "-" or "/", optionally /silent), the systemd unit.

#include "app/modes.h"
#include "platform/process.h"
#include "service/uFuncoesReadParams.h"

int main(int argc, char** argv) {
    using namespace dadosbrutos;
    platform::block_stop_signals();  // before any thread exists, so that only the shell's waiter receives them
    SetCommandLine(argc, argv);
    if (const auto status = RunSwitchedMode()) return *status;
    return RunServiceMode();
}
