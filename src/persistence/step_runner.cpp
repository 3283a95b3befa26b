#include "persistence/step_runner.h"

#include <string_view>

#include "common/uRegisterLog.h"

namespace dadosbrutos {

namespace {

// Deliberately not PackageLogLabel: the loop's catch-all logs under a label of its own, so that a failed pass
// stands apart from the package's lines.
constexpr std::string_view kLoopLabel = "CncDadosBruto";

}  // namespace

bool is_transient(const platform::pg_error& e) {
    if (e.connection_lost()) return true;
    const std::string& s = e.sqlstate();
    if (s.size() < 2) return false;
    const std::string_view cls(s.data(), 2);
    return cls == "08" || cls == "40" || cls == "53" || cls == "55" || cls == "57" || cls == "58";
}

std::string message_of(const std::exception& e) {
    std::string m = e.what();
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
    return m;
}

void log_loop_error(const std::string& message) {
    TRegisterLog::Log(kLoopLabel, "[persDadosBrutos] Erro: " + message, true);
}

}  // namespace dadosbrutos
