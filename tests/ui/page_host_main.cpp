// The program's entry for configuration mode and the install switches, standing alone so that the browser tests
// run the operator page exactly as the executable does (signals blocked first, the page until Sair or SIGTERM).

#include <cstdio>

#include "platform/process.h"
#include "service/UService.h"
#include "service/uFuncoesReadParams.h"
#include "ui/uMainForm.h"

int main(int argc, char** argv) {
    using namespace dadosbrutos;
    platform::block_stop_signals();
    SetCommandLine(argc, argv);
    // cfg wins over the install switches when both are given.
    if (ParamExists("cfg")) return RunConfigMode();
    const bool silent = ParamExists("/silent") || ParamExists("-silent");
    if (ParamExists("/install") || ParamExists("-install")) return InstallService(silent);
    if (ParamExists("/uninstall") || ParamExists("-uninstall")) return UninstallService(silent);
    std::fprintf(stderr, "uso: %s cfg [logtela]\n", argv[0]);
    return 2;
}
