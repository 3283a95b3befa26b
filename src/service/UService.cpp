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
#include "service/uCncDadosBruto.h"

namespace dadosbrutos {

namespace {

constexpr std::string_view Label = "TCncDadosBruto";

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Runs a program with arguments and waits for it; returns its exit status (127 when it could not run).
int run_program(std::initializer_list<std::string> args) {
    std::vector<std::string> copy(args);
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool systemd_runs() { return std::filesystem::is_directory("/run/systemd/system"); }

bool is_real_unit_folder() {
    const char* dir = std::getenv("DADOSBRUTOS_UNIT_DIR");
    return dir == nullptr || *dir == '\0';
}

std::filesystem::path unit_file() { return UnitFolder() / (std::string(ServiceName) + ".service"); }

}  // namespace

void LoadShippedDefaults() {
    for (const auto& folder : {platform::base_folder(), platform::executable_path().parent_path()}) {
        const auto file = folder / "config" / "mqtt-defaults.ini";
        std::error_code ec;
        if (std::filesystem::exists(file, ec)) {
            LoadDefaultCredentials(file);
            return;
        }
    }
}

void BlockStopSignals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
    const sigset_t set = stop_signals();
    int sig = 0;
    sigwait(&set, &sig);
    return sig;
}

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
        WaitForStopSignal();
        {
            std::lock_guard lock(mutex);
            stop_requested = true;
        }
        cv.notify_all();
    });

    // The service's own thread: start (retried while the database cannot be opened), then stop on request.
    std::thread service([&] {
        try {
            package->StartService();
            std::unique_lock lock(mutex);
            while (package->UltimoInicioFalhouNoBanco() && !stop_requested) {
                if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return stop_requested; })) break;
                lock.unlock();
                package->StartService();
                lock.lock();
            }
            cv.wait(lock, [&] { return stop_requested; });
            lock.unlock();
            package->StopService();
        } catch (const std::exception& e) {
            TRegisterLog::Log(Label, std::string("[StartService] ") + e.what(), true);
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

std::string UnitText(const std::filesystem::path& executable) {
    std::string exe = executable.string();
    std::string quoted;
    for (char c : exe) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return "[Unit]\n"
           "Description=" + std::string(ServiceDisplayName) + "\n"
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=\"" + quoted + "\"\n"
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
    if (real && ::geteuid() != 0) {
        std::fprintf(stderr, "Não foi possível instalar o serviço %s: é preciso ser root.\n", ServiceName);
        return 1;
    }
    if (real && !systemd_runs()) {
        std::fprintf(stderr, "Não foi possível instalar o serviço %s: o systemd não está em execução.\n", ServiceName);
        return 1;
    }
    const auto file = unit_file();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << UnitText(platform::executable_path());
        if (!out) {
            std::fprintf(stderr, "Não foi possível gravar %s.\n", file.c_str());
            return 1;
        }
    }
    if (real) {
        if (run_program({"systemctl", "daemon-reload"}) != 0 ||
            run_program({"systemctl", "enable", std::string(ServiceName) + ".service"}) != 0) {
            std::fprintf(stderr, "Não foi possível habilitar o serviço %s no systemd.\n", ServiceName);
            return 1;
        }
    }
    if (!silent) std::printf("Serviço %s instalado com sucesso.\n", ServiceName);
    return 0;
}

int UninstallService(bool silent) {
    const bool real = is_real_unit_folder();
    if (real && ::geteuid() != 0) {
        std::fprintf(stderr, "Não foi possível desinstalar o serviço %s: é preciso ser root.\n", ServiceName);
        return 1;
    }
    if (real && !systemd_runs()) {
        std::fprintf(stderr, "Não foi possível desinstalar o serviço %s: o systemd não está em execução.\n",
                     ServiceName);
        return 1;
    }
    const auto file = unit_file();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        std::fprintf(stderr, "O serviço %s não está instalado (%s não existe).\n", ServiceName, file.c_str());
        return 1;
    }
    if (real) run_program({"systemctl", "disable", "--now", std::string(ServiceName) + ".service"});
    if (!std::filesystem::remove(file, ec)) {
        std::fprintf(stderr, "Não foi possível remover %s: %s.\n", file.c_str(), ec.message().c_str());
        return 1;
    }
    if (real) run_program({"systemctl", "daemon-reload"});
    if (!silent) std::printf("Serviço %s desinstalado com sucesso.\n", ServiceName);
    return 0;
}

}  // namespace dadosbrutos
