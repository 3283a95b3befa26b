/*
 * Keeps the command line, minus the program path, in a function-local static list that ParamExists
 * searches case-insensitively; before SetCommandLine runs the list is empty, so every switch reads
 * as absent.
 */
#include "service/uFuncoesReadParams.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace dadosbrutos {

namespace {
std::vector<std::string>& params() {
    static std::vector<std::string> p;
    return p;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
    // std::min skips argv[0] only when it exists: argc 3 keeps two parameters, argc 0 keeps none.
    params().assign(argv + std::min(argc, 1), argv + argc);
}

std::span<const std::string> CommandLineParams() { return params(); }

bool ParamExists(std::string_view pSwitch) {
    return std::any_of(params().begin(), params().end(),
                       [&](const std::string& p) { return equals_ignoring_case(p, pSwitch); });
}

}  // namespace dadosbrutos
