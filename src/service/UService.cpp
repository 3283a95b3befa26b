#include "service/UService.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/paths.h"
#include "platform/process.h"

namespace dadosbrutos {

namespace {

// Runs systemctl with the arguments and returns its exit status (127 when it could not run).
int systemctl(std::initializer_list<std::string> args) {
    std::vector<std::string> argv{"systemctl"};
    argv.insert(argv.end(), args);
    const auto outcome = platform::run_program(argv, {}, std::chrono::seconds(90));
    if (!outcome.output.empty()) std::fputs(outcome.output.c_str(), stderr);
    return outcome.started ? outcome.exit_status : 127;
}

// A value in double quotes as systemd reads it in a unit file: specifiers (%) doubled, quotes and backslashes
// escaped; inside ExecStart, $ also starts a variable and is doubled.
std::string unit_quoted(std::string_view value, bool in_command) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        if (c == '$' && in_command) out += '$';
        out += c;
    }
    return out += '"';
}

bool systemd_runs() { return std::filesystem::is_directory("/run/systemd/system"); }

bool is_real_unit_folder() {
    const char* dir = std::getenv("DADOSBRUTOS_UNIT_DIR");
    return dir == nullptr || *dir == '\0';
}

// Whether the real unit folder may be changed here; says why not. verb: "instalar" or "desinstalar".
bool may_change_unit(bool real, const char* verb) {
    const char* reason = nullptr;
    if (real && ::geteuid() != 0) reason = "é preciso ser root";
    else if (real && !systemd_runs()) reason = "o systemd não está em execução";
    if (reason) std::fprintf(stderr, "Não foi possível %s o serviço %s: %s.\n", verb, ServiceName, reason);
    return reason == nullptr;
}

std::filesystem::path unit_file() { return UnitFolder() / (std::string(ServiceName) + ".service"); }

constexpr const char* PackageUnitName = "tarvo-dados-brutos";

// The unit that the Debian package ships, when the package is installed: $DADOSBRUTOS_PACKAGE_UNIT when set,
// otherwise the distribution's unit folders, looked at only for the real unit folder (a unit written elsewhere, as
// the tests do, clashes with nothing).
std::optional<std::filesystem::path> installed_package_unit(bool real) {
    std::vector<std::filesystem::path> candidates;
    if (const char* file = std::getenv("DADOSBRUTOS_PACKAGE_UNIT"); file && *file) {
        candidates.emplace_back(file);
    } else if (real) {
        const std::string name = std::string(PackageUnitName) + ".service";
        for (const char* folder : {"/lib/systemd/system", "/usr/lib/systemd/system"})
            candidates.push_back(std::filesystem::path(folder) / name);
    }
    for (auto& candidate : candidates) {
        std::error_code ec;
        if (std::filesystem::exists(candidate, ec)) return std::move(candidate);
    }
    return std::nullopt;
}

// A second unit beside the package's would run a second collector: point at the package's unit instead.
// command: the systemctl verb that does what was asked ("enable" or "disable").
bool package_owns_the_service(bool real, const char* command) {
    const auto unit = installed_package_unit(real);
    if (!unit) return false;
    std::fprintf(stderr,
                 "O pacote %s está instalado e já traz o serviço (%s): use \"systemctl %s --now %s\". Nada foi "
                 "alterado.\n",
                 PackageUnitName, unit->c_str(), command, PackageUnitName);
    return true;
}

}  // namespace

std::filesystem::path UnitFolder() {
    if (const char* dir = std::getenv("DADOSBRUTOS_UNIT_DIR"); dir && *dir) return dir;
    return "/etc/systemd/system";
}

std::string UnitText(const std::filesystem::path& executable, const std::filesystem::path& baseFolder) {
    return "[Unit]\n"
           "Description=" + std::string(ServiceDisplayName) + "\n"
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "StartLimitIntervalSec=0\n"  // a broker that stays away is waited for: never give up restarting
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "NotifyAccess=main\n"
           "WatchdogSec=30\n"
           "Environment=" + unit_quoted("DADOSBRUTOS_HOME=" + baseFolder.string(), false) + "\n"
           "ExecStart=" + unit_quoted(executable.string(), true) + "\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "KillSignal=SIGTERM\n"
           "TimeoutStopSec=60\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

int InstallService(bool silent) {
    const bool real = is_real_unit_folder();
    if (package_owns_the_service(real, "enable")) return 1;
    if (!may_change_unit(real, "instalar")) return 1;
    const auto file = unit_file();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << UnitText(platform::executable_path(), platform::base_folder());
        if (!out) {
            std::fprintf(stderr, "Não foi possível gravar %s.\n", file.c_str());
            return 1;
        }
    }
    if (real) {
        if (systemctl({"daemon-reload"}) != 0 ||
            systemctl({"enable", std::string(ServiceName) + ".service"}) != 0) {
            std::fprintf(stderr, "Não foi possível habilitar o serviço %s no systemd.\n", ServiceName);
            return 1;
        }
    }
    if (!silent) std::printf("Serviço %s instalado com sucesso.\n", ServiceName);
    return 0;
}

int UninstallService(bool silent) {
    const bool real = is_real_unit_folder();
    if (package_owns_the_service(real, "disable")) return 1;
    if (!may_change_unit(real, "desinstalar")) return 1;
    const auto file = unit_file();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        std::fprintf(stderr, "O serviço %s não está instalado (%s não existe).\n", ServiceName, file.c_str());
        return 1;
    }
    if (real) systemctl({"disable", "--now", std::string(ServiceName) + ".service"});
    if (!std::filesystem::remove(file, ec)) {
        std::fprintf(stderr, "Não foi possível remover %s: %s.\n", file.c_str(), ec.message().c_str());
        return 1;
    }
    if (real) systemctl({"daemon-reload"});
    if (!silent) std::printf("Serviço %s desinstalado com sucesso.\n", ServiceName);
    return 0;
}

}  // namespace dadosbrutos
