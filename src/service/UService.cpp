#include "service/UService.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/main_loop.h"
#include "common/uRegisterLog.h"
#include "config/uMQTTCfgFormData.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "service/uCncDadosBruto.h"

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

// What tells that the configuration file changed: its modification time and size (nothing when it is missing).
std::pair<std::filesystem::file_time_type, std::uintmax_t> configuration_version(const std::filesystem::path& file) {
    std::error_code ec;
    const auto when = std::filesystem::last_write_time(file, ec);
    const auto size = std::filesystem::file_size(file, ec);
    return {ec ? std::filesystem::file_time_type{} : when, ec ? 0 : size};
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

}  // namespace

int RunServiceMode() {
    main_loop loop;
    TRegisterLog::i();
    TRegisterLog::SetProperties(nullptr, platform::base_folder() / "Log", "DadosBrutos", 30);
    LoadShippedDefaults();

    auto package = std::make_unique<TCncDadosBruto>(loop);

    std::mutex mutex;
    std::condition_variable cv;
    bool stop_requested = false;
    int exit_status = 0;

    // Waits for SIGTERM or SIGINT; a second signal during the stop changes nothing.
    std::thread signals([&] {
        platform::wait_for_stop_signal();
        {
            std::lock_guard lock(mutex);
            stop_requested = true;
        }
        cv.notify_all();
    });

    // The service's own thread: start (retried while the database cannot be opened), then stop on request.
    std::thread service([&] {
        try {
            TRegisterLog::Log("Iniciando serviço ...", clBlack);
            package->StartService();
            std::unique_lock lock(mutex);
            // A database that cannot be opened is tried again every 5 s; a configuration without a broker once
            // the file has changed (what to fill in was logged once).
            auto version = configuration_version(package->conf.filename);
            while ((package->UltimoInicioFalhouNoBanco() || package->UltimoInicioSemBroker()) && !stop_requested) {
                if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return stop_requested; })) break;
                if (package->UltimoInicioSemBroker()) {
                    const auto now = configuration_version(package->conf.filename);
                    if (now == version) continue;
                    version = now;
                }
                lock.unlock();
                package->StartService();
                lock.lock();
            }
            cv.wait(lock, [&] { return stop_requested; });
            lock.unlock();
            TRegisterLog::Log("Parando serviço...", clRed);
            package->StopService();
        } catch (const std::exception& e) {
            TRegisterLog::Log(PackageLogLabel, std::string("[StartService] ") + e.what(), true);
            exit_status = 1;
        }
        loop.quit();
    });

    loop.run();
    service.join();
    if (exit_status != 0) {
        // The start failed before the stop signal: end the signal thread too.
        ::kill(::getpid(), SIGTERM);
    }
    signals.join();
    package.reset();  // ends the persistence thread after it wrote what it holds
    TRegisterLog::myFree();
    return exit_status;
}

std::filesystem::path UnitFolder() {
    if (const char* dir = std::getenv("DADOSBRUTOS_UNIT_DIR"); dir && *dir) return dir;
    return "/etc/systemd/system";
}

std::string UnitText(const std::filesystem::path& executable, const std::filesystem::path& baseFolder) {
    return "[Unit]\n"
           "Description=" + std::string(ServiceDisplayName) + "\n"
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "Environment=" + unit_quoted("DADOSBRUTOS_HOME=" + baseFolder.string(), false) + "\n"
           "ExecStart=" + unit_quoted(executable.string(), true) + "\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "KillSignal=SIGTERM\n"
           "TimeoutStopSec=30\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

int InstallService(bool silent) {
    const bool real = is_real_unit_folder();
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
