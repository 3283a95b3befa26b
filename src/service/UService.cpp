#include "service/UService.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "common/main_loop.h"
#include "common/uRegisterLog.h"
#include "config/uConfigIni.h"
#include "config/uMQTTCfgFormData.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/systemd_notify.h"
#include "common/collector_metrics.h"
#include "service/metrics_server.h"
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

// One line for the service manager's status: the broker connection.
std::string service_status(TCncDadosBruto& package) {
    return package.Online() ? "MQTT conectado" : "MQTT desconectado";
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

namespace {

// The service manager's one-line status (systemctl status): connections, rows written per second, rows pending.
// Sent every few seconds from the main loop's pulse.
class status_line {
public:
    void update() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::seconds(5)) return;
        const flow_snapshot s = collector().snapshot();
        const double seconds = std::chrono::duration<double>(now - last_).count();
        const bool first = last_ == std::chrono::steady_clock::time_point{};
        last_ = now;
        const auto rate = first ? 0 : static_cast<long long>(static_cast<double>(s.written - written_) / seconds + 0.5);
        written_ = s.written;
        std::string text = "STATUS=Broker ";
        text.append(s.broker_connected ? "conectado" : "desconectado")
            .append(", banco ")
            .append(s.database_connected ? "conectado" : "indisponível")
            .append("; ")
            .append(std::to_string(rate))
            .append(" linhas/s gravadas; ")
            .append(std::to_string(s.pending))
            .append(" pendentes");
        platform::systemd::notify(text);
    }

private:
    std::chrono::steady_clock::time_point last_{};
    std::uint64_t written_ = 0;
};

}  // namespace

int RunServiceMode() {
    main_loop loop;
    TRegisterLog::i();
    TRegisterLog::SetProperties(nullptr, platform::base_folder() / "Log", "DadosBrutos", 30);
    LoadShippedDefaults();

    auto package = std::make_unique<TCncDadosBruto>(loop);
    package->DefinirServicoGerenciado(true);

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
            // Taken before the start reads the file: a file filled in while the start runs is a change.
            auto version = configuration_version(package->conf.filename);
            package->StartService();
            platform::systemd::notify("READY=1\nSTATUS=" + service_status(*package));
            std::unique_lock lock(mutex);
            // A database that cannot be opened is tried again every 5 s; a configuration without a broker once
            // the file has changed (what to fill in was logged once).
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
            // The stop may wait EsperaGravacaoMs for the database: ask for that much more time.
            const auto flush = std::chrono::milliseconds(package->ConfigIni().ReadInteger("EsperaGravacaoMs", 10'000));
            platform::systemd::notify("STOPPING=1\nEXTEND_TIMEOUT_USEC=" +
                                      std::to_string((flush + std::chrono::seconds(15)).count() * 1000));
            TRegisterLog::Log("Parando serviço...", clRed);
            package->StopService();
        } catch (const std::exception& e) {
            TRegisterLog::Log(PackageLogLabel, std::string("[StartService] ") + e.what(), true);
            exit_status = 1;
        }
        loop.quit();
    });

    // The main loop's pulse: a task posted every second (or at half the service manager's watchdog period) that
    // only a turning loop runs; it feeds /livez and the watchdog. The posted work holds nothing of the package:
    // it may run while the package is being released.
    loop_heartbeat heartbeat;
    heartbeat.beat();
    const auto watchdog = platform::systemd::watchdog_interval();
    status_line status;
    std::jthread pulse([&loop, &heartbeat, &status, watchdog](std::stop_token stop) {
        const auto period = std::min<std::chrono::microseconds>(std::chrono::seconds(1),
                                                                watchdog ? *watchdog / 2 : std::chrono::seconds(1));
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        for (;;) {
            cv.wait_for(lock, stop, period, [] { return false; });
            if (stop.stop_requested()) return;
            loop.post([&heartbeat, &status, watchdog] {
                heartbeat.beat();
                if (watchdog) platform::systemd::notify("WATCHDOG=1");
                collector().tick();
                status.update();
            });
        }
    });

    // Metrics and health for the machines that watch the service (PortaMetricas=0 turns it off).
    metrics_server health(
        metrics::default_registry(), [&heartbeat] { return heartbeat.check(std::chrono::seconds(10)); },
        [&package] { return package->Prontidao(); });
    collector();
    // Readiness as a sample too, for alert rules (a scrape cannot read /readyz).
    auto& registry = metrics::default_registry();
    constexpr std::string_view ready_help = "1 quando /readyz responde 200.";
    registry.add_callback_gauge("dadosbrutos_pronto", ready_help,
                                [&package] { return package->Prontidao().ok ? 1.0 : 0.0; });
    const int metrics_port = package->ConfigIni().ReadInteger("PortaMetricas", DefaultMetricsPort);
    if (metrics_port != 0) {
        try {
            health.start(package->ConfigIni().ReadString("EnderecoMetricas", std::string(DefaultMetricsAddress)),
                         metrics_port);
        } catch (const std::exception& e) {
            TRegisterLog::Log(PackageLogLabel, e.what(), true);
        }
    }

    loop.run();
    health.stop();
    registry.add_callback_gauge("dadosbrutos_pronto", ready_help, [] { return 0.0; });  // the package goes away below
    pulse = {};
    service.join();
    if (exit_status != 0) {
        // The start failed before the stop signal: end the signal thread too.
        ::kill(::getpid(), SIGTERM);
    }
    signals.join();
    package.reset();  // ends the persistence thread after it wrote what it holds
    // A restart asked for (the broker lost): a failure status, so that the service manager starts it again.
    if (exit_status == 0 && platform::restart_requested()) {
        TRegisterLog::Log(PackageLogLabel, "[StopService] encerrado para reinício pelo gerenciador de serviços", false);
        exit_status = ExitStatusReinicio;
    }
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
