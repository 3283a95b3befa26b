// The program's entry for configuration mode and the install switches, standing alone so that the browser tests
// run the operator page exactly as the executable does (signals blocked first, the page until Sair or SIGTERM).

#include <cstdio>

#include "app/modes.h"
#include "platform/process.h"
#include "service/uFuncoesReadParams.h"

int main(int argc, char** argv) {
    using namespace dadosbrutos;
    platform::block_stop_signals();
    SetCommandLine(argc, argv);
    if (const auto status = RunSwitchedMode()) return *status;
    std::fprintf(stderr, "uso: %s cfg [logtela]\n", argv[0]);
    return 2;
}
