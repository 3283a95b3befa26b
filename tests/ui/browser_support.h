#pragma once
// Support for the operator page's browser tests: child processes started and ended by PID, and a small WebDriver
// client that drives the system's headless Chromium through chromedriver's HTTP interface.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace dadosbrutos::testing {

// A child process: stdin from /dev/null, stdout and stderr into a file, an empty signal mask, killed when the test
// process dies. Ended by the destructor (SIGTERM, then SIGKILL after a bound).
class child_process {
public:
    struct options {
        std::vector<std::string> argv;  // argv[0] is a path
        std::vector<std::pair<std::string, std::string>> env;  // set on top of the test's environment
        std::filesystem::path output;
        std::filesystem::path workdir;  // empty: the test's
        bool own_group = false;         // a process group of its own, ended as a whole (a browser and its helpers)
    };

    explicit child_process(options o);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // True once the child has ended (reaped here).
    bool exited();
    bool wait_exit(std::chrono::milliseconds bound);
    // The exit status, or 128 + the signal; empty while it runs.
    std::optional<int> exit_status() const noexcept { return status_; }
    void signal(int sig);
    void terminate(std::chrono::milliseconds bound) noexcept;

private:
    pid_t pid_ = -1;
    bool own_group_ = false;
    std::optional<int> status_;
};

// Standard base64 (the screenshot's encoding).
std::string base64_decode(const std::string& text);

// One chromedriver on a free loopback port with one headless Chromium session.
class webdriver {
public:
    // profile: the browser's user data folder; log: chromedriver's output file.
    webdriver(const std::filesystem::path& profile, const std::filesystem::path& log);
    ~webdriver();
    webdriver(const webdriver&) = delete;
    webdriver& operator=(const webdriver&) = delete;

    void navigate(const std::string& url);
    void set_window_size(int width, int height);
    // The element id of the first match; throws std::runtime_error when there is none.
    std::string find(const std::string& css);
    void click(const std::string& element);
    std::string text(const std::string& element);
    bool enabled(const std::string& element);
    std::string attribute(const std::string& element, const std::string& name);
    std::string css(const std::string& element, const std::string& property);
    // Runs a script in the page (a function body; arguments as `arguments`) and returns its value.
    nlohmann::json execute(const std::string& script, nlohmann::json args = nlohmann::json::array());
    bool alert_open();
    // PNG bytes of the viewport.
    std::string screenshot();

private:
    // An HTTP exchange with chromedriver; the answer's "value". Throws with the driver's message on an error.
    nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                        int* http_status = nullptr);
    std::string session_path(const std::string& rest) const { return "/session/" + session_ + rest; }

    int port_ = 0;
    std::optional<child_process> driver_;
    std::string session_;
};

}  // namespace dadosbrutos::testing
