#pragma once
#include <span>
#include <string>
#include <string_view>

namespace dadosbrutos {

// Remembers the process's command line for ParamExists (argv[0] is the program's own path).
void SetCommandLine(int argc, const char* const* argv);
// The parameters after the program's own path.
std::span<const std::string> CommandLineParams();
// True when one of the parameters equals the switch as a whole, compared case-insensitively.
bool ParamExists(std::string_view pSwitch);

}  // namespace dadosbrutos
