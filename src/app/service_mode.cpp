// Service mode: what the systemd unit runs. The package in the foreground until SIGTERM or SIGINT, beside the
// main loop's pulse (liveness, the service manager's watchdog and status line) and the metrics endpoint.
//
// Threads of its own: the main thread runs the main loop; the service thread starts the package (retried while
// the database cannot be opened or no broker is configured), waits for the stop signal and stops the package.
// Nothing else here sleeps: the pulse is a timer on the loop.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/modes.h"
#include "common/loop_timer.h"
#include "common/main_loop.h"
#include "common/uRegisterLog.h"
#include "config/uMQTTCfgFormData.h"
#include "domain/collector_metrics.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/systemd_notify.h"
#include "platform/thread_name.h"
#include "service/metrics_server.h"
#include "service/uCncDadosBruto.h"

namespace dadosbrutos {

namespace {

using namespace std::chrono_literals;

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

// The service manager's one-line status (systemctl status): connections, rows written per second, rows pending.
// Sent every few seconds from the main loop's pulse.
class status_line {
public:
    void update(bool broker, bool database) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::seconds(5)) return;
        const flow_snapshot s = collector().snapshot();
        const double seconds = std::chrono::duration<double>(now - last_).count();
        const bool first = last_ == std::chrono::steady_clock::time_point{};
        last_ = now;
        const auto rate = first ? 0 : static_cast<long long>(static_cast<double>(s.written - written_) / seconds + 0.5);
        written_ = s.written;
        std::string text = "STATUS=Broker ";
        text.append(broker ? "conectado" : "desconectado")
            .append(", banco ")
            .append(database ? "conectado" : "indisponível")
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

// What watches the running service from the main loop: a pulse every second (or at half the service manager's
// watchdog period) that only a turning loop runs, feeding /livez, the watchdog, the "seconds since the last
// message" clock and the status line; and the metrics endpoint with its readiness. Made before the service thread
// starts the package (it reads the package's settings), released once the loop has returned and before the package
// goes. The pulse holds nothing of the package.
class service_watch {
public:
    service_watch(main_loop& loop, TCncDadosBruto& package)
        : package_(package),
          watchdog_(platform::systemd::watchdog_interval()),
          pulse_(loop, pulse_period(watchdog_), [this] { beat(); }, true),
          health_(metrics::default_registry(), [this] { return heartbeat_.check(10s); },
                  [&package] { return package.Prontidao(); }) {
        heartbeat_.beat();
        pulse_.start();
        collector();
        // Readiness as a sample too, for alert rules (a scrape cannot read /readyz).
        metrics::default_registry().add_callback_gauge("dadosbrutos_pronto", ready_help,
                                                       [&package] { return package.Prontidao().ok ? 1.0 : 0.0; });
        serve(package.Configuracoes().metrics);
    }
    ~service_watch() {
        health_.stop();
        // The package goes away after this.
        metrics::default_registry().add_callback_gauge("dadosbrutos_pronto", ready_help, [] { return 0.0; });
    }
    service_watch(const service_watch&) = delete;
    service_watch& operator=(const service_watch&) = delete;

private:
    static constexpr std::string_view ready_help = "1 quando /readyz responde 200.";

    static std::chrono::milliseconds pulse_period(const std::optional<std::chrono::microseconds>& watchdog) {
        const auto period = std::min<std::chrono::microseconds>(1s, watchdog ? *watchdog / 2 : 1s);
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(period), 1ms);
    }

    void beat() {
        heartbeat_.beat();
        if (watchdog_) platform::systemd::notify("WATCHDOG=1");
        collector().tick();
        status_.update(package_.BrokerConectado(), package_.BancoConectado());
    }

    // Metrics and health for the machines that watch the service (PortaMetricas=0 turns it off).
    void serve(const metrics_endpoint& at) {
        if (at.port == 0) return;
        try {
            health_.start(at.address, at.port);
        } catch (const std::exception& e) {
            TRegisterLog::Log(PackageLogLabel, e.what(), true);
        }
    }

    TCncDadosBruto& package_;
    const std::optional<std::chrono::microseconds> watchdog_;
    loop_heartbeat heartbeat_;
    status_line status_;
    loop_timer pulse_;
    metrics_server health_;  // last: serves with everything above
};

// The start, tried again every 5 s while the database cannot be opened, and once the configuration file changed
// while it names no broker (what to fill in was logged once). False when a stop signal came first.
bool start_until_running(TCncDadosBruto& package) {
    TRegisterLog::Log("Iniciando serviço ...", clBlack);
    // Taken before the start reads the file: a file filled in while the start runs is a change.
    auto version = configuration_version(package.conf.filename);
    package.StartService();
    platform::systemd::notify("READY=1\nSTATUS=" + service_status(package));
    while (package.UltimoInicioFalhouNoBanco() || package.UltimoInicioSemBroker()) {
        if (platform::wait_for_stop_signal(5s)) return false;
        if (package.UltimoInicioSemBroker()) {
            const auto now = configuration_version(package.conf.filename);
            if (now == version) continue;
            version = now;
        }
        package.StartService();
    }
    return true;
}

void stop_package(TCncDadosBruto& package) {
    // The stop may wait EsperaGravacaoMs for the database: ask for that much more time.
    const auto flush = package.Configuracoes().persistence.stop_flush_bound;
    platform::systemd::notify("STOPPING=1\nEXTEND_TIMEOUT_USEC=" +
                              std::to_string((flush + std::chrono::seconds(15)).count() * 1000));
    TRegisterLog::Log("Parando serviço...", clRed);
    package.StopService();
}

// The service thread: start, wait for SIGTERM or SIGINT (a second one during the stop changes nothing), stop;
// then the main loop ends. Returns the exit status.
int run_service_thread(TCncDadosBruto& package, main_loop& loop) {
    platform::name_this_thread("service");
    int status = 0;
    try {
        if (start_until_running(package)) platform::wait_for_stop_signal();
        stop_package(package);
    } catch (const std::exception& e) {
        TRegisterLog::Log(PackageLogLabel, std::string("[StartService] ") + e.what(), true);
        status = 1;
    }
    loop.quit();
    return status;
}

}  // namespace

int RunServiceMode() {
    main_loop loop;
    TRegisterLog::i();
    TRegisterLog::SetProperties(nullptr, platform::base_folder() / "Log", "DadosBrutos", 30);
    LoadShippedDefaults();

    auto package = std::make_unique<TCncDadosBruto>(loop);
    package->DefinirServicoGerenciado(true);

    std::optional<service_watch> watch;
    watch.emplace(loop, *package);
    int exit_status = 0;
    std::thread service([&] { exit_status = run_service_thread(*package, loop); });
    loop.run();
    watch.reset();
    service.join();
    package.reset();  // ends the persistence thread after it wrote what it holds
    // A restart asked for (the broker lost): a failure status, so that the service manager starts it again.
    if (exit_status == 0 && platform::restart_requested()) {
        TRegisterLog::Log(PackageLogLabel, "[StopService] encerrado para reinício pelo gerenciador de serviços",
                          false);
        exit_status = ExitStatusReinicio;
    }
    TRegisterLog::myFree();
    return exit_status;
}

}  // namespace dadosbrutos
