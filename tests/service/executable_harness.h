#pragma once
// The real executable as a child process, and what it leaves in its base folder, for the tests that start, signal
// and kill it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "service/service_harness.h"
#include "support/helpers.h"
#include "support/mqtt_probe.h"
#include "support/servers.h"

namespace dadosbrutos::testing {

using namespace std::chrono_literals;

// The executable as a child process with its own environment; killed at the end if still running.
class child_process {
public:
    child_process(std::vector<std::string> args, std::vector<std::string> env) {
        out_ = std::filesystem::temp_directory_path() / ("dadosbrutos-child-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(counter_++) + ".out");
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv{const_cast<char*>(DADOSBRUTOS_EXE)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : env) ::putenv(e.data());
            std::freopen(out_.c_str(), "w", stdout);
            std::freopen(out_.c_str(), "a", stderr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execv(DADOSBRUTOS_EXE, argv.data());
            ::_exit(127);
        }
    }
    ~child_process() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove(out_, ec);
    }
    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    // The exit status, or -1 when it has not ended within the bound.
    int wait_exit(std::chrono::milliseconds bound = 20s) {
        int status = 0;
        const bool ended = wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
        if (!ended) return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string output() const {
        std::ifstream in(out_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    static inline int counter_ = 0;
    pid_t pid_ = -1;
    bool exited_ = false;
    std::filesystem::path out_;
};

// Today's log file of a base folder, or "" while there is none.
inline std::string todays_log(const std::filesystem::path& base) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base / "Log", ec))
        if (e.path().extension() == ".log") return read_file(e.path());
    return {};
}

// The real executable on `broker` and the shared database, base folder `base`, metrics on
// `metrics_port`, further INI lines in `ini`; started() once it announced itself on the broker.
class collector_process {
public:
    collector_process(const mqtt_broker& broker, const std::filesystem::path& base, int metrics_port,
                      const std::string& ini = "")
        : status_(broker) {
        write_conf_json(base, broker.port(), pg_server::shared().port());
        std::ofstream(base / "config" / "TCncDadosBruto.ini")
            << "[Geral]\r\nEsperaGravacaoMs=200\r\nPortaMetricas=" << metrics_port << "\r\n" << ini;
        status_.subscribe("/IoT/SRV/DADOSBRUTOS");
        child_ = std::make_unique<child_process>(std::vector<std::string>{},
                                                 std::vector<std::string>{"DADOSBRUTOS_HOME=" + base.string(),
                                                                          "COMPUTERNAME=PC01"});
    }
    bool started() {
        return status_.wait_for_message([](auto& m) { return m.payload == "1PC01"; }, std::chrono::seconds(30));
    }
    child_process& child() { return *child_; }

private:
    mqtt_probe status_;
    std::unique_ptr<child_process> child_;
};

}  // namespace dadosbrutos::testing
